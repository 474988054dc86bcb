#include "storage/ETblArrays.h"

#include "platform/Exceptions.h"
#include "platform/Format.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace ember {

namespace {

// Index faults are the caller's; they are refused instead of touching memory
// outside the storage.
[[noreturn]] void RaiseIndexError(const char* routine, std::int32_t index) {
    throw rtl::Exception(rtl::Format("%s - index out of bounds: %d", {routine, index}));
}

// Gives storage exactly newLength entries: kept entries first, zeros after.
// Unlike vector::resize this never keeps spare memory around.
template <typename T>
void Reallocate(std::vector<T>& storage, std::int32_t newLength) {
    std::vector<T> resized(static_cast<std::size_t>(newLength));
    std::copy_n(storage.begin(), std::min(storage.size(), resized.size()), resized.begin());
    storage.swap(resized);
}

// The same for an array that grows a step at a time (an index gaining a
// record per insert): its memory at least doubles when it must move, so it
// moves into fresh memory a few times in all rather than at every step (a
// million-entry index would otherwise touch hundreds of megabytes of fresh
// memory on its way up). New entries are zero; shrinking keeps no spare.
template <typename T>
void Regrow(std::vector<T>& storage, std::int32_t newLength) {
    const auto n = static_cast<std::size_t>(newLength);
    if (n < storage.size()) {
        Reallocate(storage, newLength);
        return;
    }
    if (n > storage.capacity()) storage.reserve(std::max(n, 2 * storage.capacity()));
    storage.resize(n);
}

std::int32_t Doubled(std::int32_t delta, std::int32_t maxDelta) {
    return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{delta} * 2, maxDelta));
}

// Opens a gap at index by moving items index..count-2 up one place; the
// storage already holds count items.
void OpenGap(std::vector<std::int32_t>& items, std::int32_t index, std::int32_t count) {
    auto first = items.begin() + index;
    std::move_backward(first, items.begin() + (count - 1), items.begin() + count);
}

// Closes the gap at index by moving items index+1..count-1 down one place.
void CloseGap(std::vector<std::int32_t>& items, std::int32_t index, std::int32_t count) {
    std::move(items.begin() + index + 1, items.begin() + count, items.begin() + index);
}

}  // namespace

// ---------------------------------------------------------------------------
// Lock wrappers

PRTLCriticalSection AllocCriticalSection() {
    return new rtl::TRTLCriticalSection;
}

void InitCriticalSection(PRTLCriticalSection cs) {
    rtl::InitializeCriticalSection(*cs);
}

void EnterCriticalSectionWrapper(PRTLCriticalSection cs) {
    rtl::EnterCriticalSection(*cs);
}

void LeaveCriticalSectionWrapper(PRTLCriticalSection cs) {
    rtl::LeaveCriticalSection(*cs);
}

void DoneCriticalSection(PRTLCriticalSection cs) {
    rtl::DeleteCriticalSection(*cs);
}

void FreeCriticalSection(PRTLCriticalSection& cs) {
    delete cs;
    cs = nullptr;
}

// ---------------------------------------------------------------------------
// TBitsArray

TBitsArray::TBitsArray(std::int32_t aCount) {
    SetSize(aCount);
}

void TBitsArray::SetSize(std::int32_t n) {
    if (n < 0) RaiseIndexError("TBitsArray.SetSize", n);
    Reallocate(Bits, n);
    Count = n;
}

void TBitsArray::SetAllBits(std::uint8_t value) {
    std::fill(Bits.begin(), Bits.end(), value);
}

void TBitsArray::NotBits() {
    for (std::uint8_t& bit : Bits) bit = bit == 0 ? 1 : 0;
}

void TBitsArray::AndBits(const TBitsArray& other) {
    if (other.Count < Count) RaiseIndexError("TBitsArray.AndBits", other.Count);
    for (std::int32_t i = 0; i < Count; ++i) Bits[i] &= other.Bits[i];
}

void TBitsArray::OrBits(const TBitsArray& other) {
    if (other.Count < Count) RaiseIndexError("TBitsArray.OrBits", other.Count);
    for (std::int32_t i = 0; i < Count; ++i) Bits[i] |= other.Bits[i];
}

// ---------------------------------------------------------------------------
// Growth policy

bool TemGrowthPolicy::Apply(std::int32_t newCount, std::int32_t count) {
    if (newCount == 0) {
        Capacity = 0;
        return true;
    }
    if (newCount > Capacity) {
        GrowDelta = Doubled(GrowDelta, MaxDelta);
        std::int64_t grown = std::max<std::int64_t>(std::int64_t{Capacity} + GrowDelta, newCount);
        Capacity = static_cast<std::int32_t>(std::min<std::int64_t>(grown, std::numeric_limits<std::int32_t>::max()));
        return true;
    }
    if (newCount < count && Capacity - newCount > ShrinkDelta) {
        ShrinkDelta = Doubled(ShrinkDelta, MaxDelta);
        Capacity = newCount;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// TemIntArray

TemIntArray::TemIntArray(std::int32_t aCount, std::int32_t aDelta, std::int32_t aMaxDelta) {
    GrowDelta = aDelta;
    ShrinkDelta = aDelta;
    MaxDelta = aMaxDelta;
    Capacity = 0;
    SetSize(aCount);
}

void TemIntArray::SetSize(std::int32_t newCount) {
    if (newCount < 0) RaiseIndexError("TemIntArray.SetSize", newCount);
    if (Apply(newCount, Count)) Regrow(Items, Capacity);
    Count = newCount;
}

void TemIntArray::Add(std::int32_t value) {
    SetSize(Count + 1);
    Items[Count - 1] = value;
}

void TemIntArray::Insert(std::int32_t index, std::int32_t value) {
    if (index < 0) RaiseIndexError("TemIntArray.Insert", index);
    std::int32_t oldCount = Count;
    Count = oldCount + 1;
    SetSize(Count);
    if (Count == 1) {
        Items[0] = value;
    } else if (index < oldCount) {
        OpenGap(Items, index, Count);
        Items[index] = value;
    } else {
        Items[Count - 1] = value;
    }
}

void TemIntArray::Delete(std::int32_t index) {
    if (index < 0) RaiseIndexError("TemIntArray.Delete", index);
    // Deleting from an empty array would leave a negative count.
    if (Count == 0) return;
    if (index < Count - 1) CloseGap(Items, index, Count);
    Count = Count - 1;
    SetSize(Count);
}

void TemIntArray::Move(std::int32_t curIndex, std::int32_t newIndex) {
    if (curIndex == newIndex) return;
    if (curIndex < 0 || curIndex >= Count) RaiseIndexError("TemIntArray.Move", curIndex);
    // newIndex is an insertion position and may equal Count, except for a
    // swap, which needs a real item there.
    std::int32_t limit = (newIndex == curIndex + 1 || newIndex == curIndex - 1) ? Count - 1 : Count;
    if (newIndex < 0 || newIndex > limit) RaiseIndexError("TemIntArray.Move", newIndex);

    auto items = Items.begin();
    if (newIndex == curIndex + 1 || newIndex == curIndex - 1) {
        std::swap(Items[curIndex], Items[newIndex]);
    } else if (newIndex < curIndex) {
        // Items newIndex..curIndex-1 move up one place.
        std::rotate(items + newIndex, items + curIndex, items + curIndex + 1);
    } else {
        // Items curIndex+1..newIndex-1 move down one place; the item lands
        // in front of the one that was at newIndex.
        std::rotate(items + curIndex, items + curIndex + 1, items + newIndex);
    }
}

void TemIntArray::Assign(const TemIntArray& source) {
    SetSize(source.Count);
    std::copy_n(source.Items.begin(), source.Count, Items.begin());
}

void TemIntArray::CopyTo(std::span<std::int32_t> dest, std::int32_t startIndex, std::int32_t aCount) const {
    if (Count == 0) return;
    if (startIndex < 0 || aCount < 0 || aCount > Count - startIndex ||
        static_cast<std::size_t>(aCount) > dest.size()) {
        RaiseIndexError("TemIntArray.CopyTo", startIndex);
    }
    std::copy_n(Items.begin() + startIndex, aCount, dest.begin());
}

bool TemIntArray::Contains(std::int32_t value) const {
    return std::find(Items.begin(), Items.begin() + Count, value) != Items.begin() + Count;
}

// ---------------------------------------------------------------------------
// TemSortedIntArray

TemSortedIntArray::TemSortedIntArray(std::int32_t aCount) {
    GrowDelta = 1000;
    ShrinkDelta = 1000;
    MaxDelta = 10000;
    Capacity = 0;
    SetSize(aCount);
}

void TemSortedIntArray::SetSize(std::int32_t newCount) {
    if (newCount < 0) RaiseIndexError("TemSortedIntArray.SetSize", newCount);
    if (Apply(newCount, Count)) {
        Regrow(Keys, Capacity);
        Regrow(Values, Capacity);
    }
    Count = newCount;
}

std::int32_t TemSortedIntArray::FindPosition(std::int32_t key) const {
    // The first key not below the search key: an equal key when there is
    // one, else the insertion position.
    auto first = Keys.begin();
    return static_cast<std::int32_t>(std::lower_bound(first, first + Count, key) - first);
}

std::int32_t TemSortedIntArray::IndexOf(std::int32_t key) const {
    std::int32_t position = FindPosition(key);
    return position >= 0 && position < Count && Keys[position] == key ? position : -1;
}

std::int32_t TemSortedIntArray::GetValue(std::int32_t key) const {
    std::int32_t index = IndexOf(key);
    return index < 0 ? -1 : Values[index];
}

void TemSortedIntArray::InsertAt(std::int32_t index, std::int32_t key, std::int32_t value) {
    if (index < 0) RaiseIndexError("TemSortedIntArray.InsertAt", index);
    std::int32_t oldCount = Count;
    Count = oldCount + 1;
    SetSize(Count);
    std::int32_t at = Count - 1;
    if (Count > 1 && index < oldCount) {
        OpenGap(Keys, index, Count);
        OpenGap(Values, index, Count);
        at = index;
    }
    Keys[at] = key;
    Values[at] = value;
}

void TemSortedIntArray::Add(std::int32_t key, std::int32_t value) {
    if (Count == 0) {
        InsertAt(0, key, value);
    } else if (Count == 1) {
        InsertAt(Keys[0] <= key ? 1 : 0, key, value);
    } else {
        InsertAt(FindPosition(key), key, value);
    }
}

void TemSortedIntArray::DeleteAt(std::int32_t index) {
    if (index < 0) RaiseIndexError("TemSortedIntArray.DeleteAt", index);
    // Deleting from an empty array would leave a negative count.
    if (Count == 0) return;
    if (index < Count - 1) {
        CloseGap(Keys, index, Count);
        CloseGap(Values, index, Count);
    }
    Count = Count - 1;
    SetSize(Count);
}

void TemSortedIntArray::Delete(std::int32_t key) {
    if (Count == 0) throw rtl::Exception("TemSortedIntArray.Delete - no elements in array!");
    std::int32_t index = IndexOf(key);
    if (index < 0) {
        throw rtl::Exception(
            rtl::Format("TemSortedIntArray.Delete - element not found, key = %d, itemCount = %d!", {key, Count}));
    }
    DeleteAt(index);
}

}  // namespace ember
