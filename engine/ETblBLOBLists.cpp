/*
 * Keeps the block-run list and the BLOB directory as growable arrays whose storage reaches
 * Capacity while only the items below Count are in use. Deleting, appending and construction all
 * go through SetSize, which asks the inherited Apply whether the storage must change and sets
 * Count last. The directory keeps Headers and PartLists at equal length, so one index serves both.
 */
#include "engine/ETblBLOBLists.h"

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <string>

namespace ember {

namespace {

// The number reported is the rejected count, not an index, when SetSize or AddParts raises.
[[noreturn]] void RaiseIndexError(const char* routine, std::int32_t index) {
    throw rtl::Exception(std::string(routine) + " - index out of bounds: " + rtl::IntToStr(index));
}

// The run list used to grow one run at a time, a reallocation per run; the
// step now doubles up to this many runs, so appends are amortised.
constexpr std::int32_t kPartsMaxDelta = 65536;

}  // namespace

// ---------------------------------------------------------------------------
// TemBLOBPartsArray

TemBLOBPartsArray::TemBLOBPartsArray(std::int32_t aCount) {
    GrowDelta = 1;
    ShrinkDelta = 1;
    MaxDelta = kPartsMaxDelta;
    Capacity = 0;
    SetSize(aCount);
}

void TemBLOBPartsArray::SetSize(std::int32_t n) {
    if (n < 0) RaiseIndexError("TemBLOBPartsArray.SetSize", n);
    if (n == 0) {
        Items.clear();
        Items.shrink_to_fit();
        Capacity = 0;
        Count = 0;
        GrowDelta = 1;
        ShrinkDelta = 1;
        return;
    }
    // Apply may change Capacity, so the old value is kept to tell a shrink from a growth.
    const std::int32_t oldCapacity = Capacity;
    if (Apply(n, Count)) {
        Items.resize(static_cast<std::size_t>(Capacity));
        if (Capacity < oldCapacity) Items.shrink_to_fit();
    }
    Count = n;
}

void TemBLOBPartsArray::Delete(std::int32_t index) {
    if (index < 0 || index >= Count) RaiseIndexError("TemBLOBPartsArray.Delete", index);
    // The move ends at Count, not Items.end(), because spare slots follow. With Count 5 and index
    // 1, items 2 to 4 land on 1 to 3 and Count becomes 4.
    std::move(Items.begin() + index + 1, Items.begin() + Count, Items.begin() + index);
    SetSize(Count - 1);
}

void TemBLOBPartsArray::AddParts(std::span<const BLOBPartType> parts, std::int32_t aCount) {
    if (aCount <= 0) return;
    if (static_cast<std::size_t>(aCount) > parts.size()) RaiseIndexError("TemBLOBPartsArray.AddParts", aCount);
    // SetSize overwrites Count, so the append position is taken first. It may also reallocate
    // Items, so parts must not view this same list.
    std::int32_t at = Count;
    SetSize(Count + aCount);
    std::copy_n(parts.begin(), aCount, Items.begin() + at);
}

// ---------------------------------------------------------------------------
// TemBLOBHeadersArray

TemBLOBHeadersArray::TemBLOBHeadersArray(std::int32_t aCount) {
    GrowDelta = 1000;
    ShrinkDelta = 1000;
    MaxDelta = 10000;
    Capacity = 0;
    SetSize(aCount);
}

void TemBLOBHeadersArray::SetSize(std::int32_t n) {
    if (n < 0) RaiseIndexError("TemBLOBHeadersArray.SetSize", n);
    if (n == 0) {
        Headers.clear();
        Headers.shrink_to_fit();
        PartLists.clear();
        PartLists.shrink_to_fit();
        Capacity = 0;
        Count = 0;
        GrowDelta = 1000;
        ShrinkDelta = 1000;
        return;
    }
    const std::int32_t oldCapacity = Capacity;
    if (Apply(n, Count)) {
        Headers.resize(static_cast<std::size_t>(Capacity));
        PartLists.resize(static_cast<std::size_t>(Capacity));
        if (Capacity < oldCapacity) {
            Headers.shrink_to_fit();
            PartLists.shrink_to_fit();
        } else {
            // Count is still the old one here, so slots left stale by an earlier shrink are
            // emptied too. When Apply returns false nothing is cleared; emAddBLOBRecord therefore
            // resets its new slots itself.
            for (std::int32_t i = Count; i < Capacity; ++i) {
                Headers[i].PartCount = 0;
                Headers[i].StoredSize = 0;
                PartLists.Clear(static_cast<std::size_t>(i));
            }
        }
    }
    Count = n;
}

void TemBLOBHeadersArray::ClearHeader(std::int32_t index) {
    if (index < 0 || index >= Count) RaiseIndexError("TemBLOBHeadersArray.ClearHeader", index);
    BLOBHeaderType& h = Headers[index];
    h.PartCount = 0;
    h.StoredSize = 0;
    h.UncompressedSize = 0;
    // This frees the runs, so FreeValue copies them to the pending list before calling here.
    PartLists.Clear(static_cast<std::size_t>(index));
}

}  // namespace ember
