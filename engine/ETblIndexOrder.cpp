#include "engine/ETblIndexOrder.h"

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "storage/ETblCollation.h"
#include "storage/ETblValueOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace ember {

using rtl::TFieldType;

namespace {

[[noreturn]] void Raise(const std::string& message) { throw rtl::Exception(message); }

double ReadDouble(const std::uint8_t* p) {
    double d;
    std::memcpy(&d, p, sizeof d);
    return d;
}

// Below this many entries the records a search probes stay in the
// processor cache, and hints would only cost.
constexpr std::int32_t kHintedSearchSize = 4096;

// Gathered changes per index before they are settled: settling moves the
// whole array once, and every probe of a search looks the gathered places
// up (a short halving search of its own), which a shorter list keeps cheap;
// measured at a hundred thousand records, 32 to 128 serve best.
constexpr std::size_t kGatherLimit = 64;

// The records whose key prefixes a search makes at once from the memory of
// a record it had to read: the neighbours are in memory with it, and read
// in order they cost a fraction of the reads of later probes that meet
// them one by one (after a table opens, most probes of the first thousands
// of searches would).
constexpr std::int32_t kPrefixBlock = 1024;

// Past the record cache's budget every record a search has to read for its
// prefix costs a page read at a random place. Once the prefixes made that
// way cover this fraction of a table, the rest are made in one pass in
// record order, which reads each page once, in order, and costs about what
// the random reads so far did: a few searches in a fresh table read only
// what they probe, while a run of changes stops paying a page per probe.
constexpr std::int64_t kSweepFraction = 8;

// The number of places i in 0..n-1 for which holds(i) is true, holds being
// true for a leading run of them; without the branches a halving search
// cannot predict (every probe of an index search asks this).
template <class Holds>
std::int32_t LeadingRun(std::size_t n, const Holds& holds) {
    if (n == 0) return 0;
    std::size_t at = 0;
    while (n > 1) {
        const std::size_t half = n / 2;
        at = holds(at + half) ? at + half : at;
        n -= half;
    }
    return static_cast<std::int32_t>(at + (holds(at) ? 1 : 0));
}

// The number of ascending positions below k.
std::int32_t CountBelow(std::span<const std::int32_t> pos, std::int32_t k) {
    const std::int32_t* p = pos.data();
    return LeadingRun(pos.size(), [p, k](std::size_t i) { return p[i] < k; });
}

// The place in an array of entry k of the array it stands for once the
// entries at the ascending places removed are taken out: k plus the number
// of removed places at or below the answer, which is the number of removed
// places whose distance from their own rank is at most k.
std::int32_t PlaceAfterRemovals(std::span<const std::int32_t> removed, std::int32_t k) {
    const std::int32_t* r = removed.data();
    return k + LeadingRun(removed.size(), [r, k](std::size_t i) { return r[i] - static_cast<std::int32_t>(i) <= k; });
}

// How far from a likely position (either way) the entries are read for a
// record's own entry before any record is read: a few kilobytes of the
// array cost less than one probe that misses the processor cache.
constexpr std::int32_t kNearEntries = 512;

// The first place in from..to-1 holding value, else -1; in blocks the
// compiler turns into vector compares.
std::int32_t FindValue(const std::int32_t* items, std::int32_t from, std::int32_t to, std::int32_t value) {
    constexpr std::int32_t kBlock = 16;
    std::int32_t k = std::max(from, 0);
    for (; k + kBlock <= to; k += kBlock) {
        int any = 0;
        for (std::int32_t j = 0; j < kBlock; ++j) any |= items[k + j] == value;
        if (any == 0) continue;
        for (std::int32_t j = 0; j < kBlock; ++j)
            if (items[k + j] == value) return k + j;
    }
    for (; k < to; ++k)
        if (items[k] == value) return k;
    return -1;
}

// The last place in from..to-1 holding value, else -1; FindValue from the
// other end.
std::int32_t FindLastValue(const std::int32_t* items, std::int32_t from, std::int32_t to, std::int32_t value) {
    constexpr std::int32_t kBlock = 16;
    from = std::max(from, 0);
    std::int32_t k = to;
    for (; k - kBlock >= from; k -= kBlock) {
        const std::int32_t* block = items + (k - kBlock);
        int any = 0;
        for (std::int32_t j = 0; j < kBlock; ++j) any |= block[j] == value;
        if (any == 0) continue;
        for (std::int32_t j = kBlock - 1; j >= 0; --j)
            if (block[j] == value) return k - kBlock + j;
    }
    for (; k > from; --k)
        if (items[k - 1] == value) return k - 1;
    return -1;
}

// A field's stored integer as the value layer reads it: at most the field's
// bytes, the rest zero.
template <typename T>
T ReadField(const std::uint8_t* p, std::int32_t size) {
    T out{};
    if (size > 0) std::memcpy(&out, p, std::min(sizeof(T), static_cast<std::size_t>(size)));
    return out;
}

template <typename T>
int Order(T x, T y) {
    return x == y ? 0 : (x < y ? -1 : 1);
}

// A stored string: its characters up to the first zero byte.
std::string_view StoredText(const std::uint8_t* p, std::int32_t size) {
    if (size <= 0) return {};
    const auto* c = reinterpret_cast<const char*>(p);
    const void* end = std::memchr(c, 0, static_cast<std::size_t>(size));
    return std::string_view(c, end ? static_cast<std::size_t>(static_cast<const char*>(end) - c)
                                   : static_cast<std::size_t>(size));
}

}  // namespace

int emCompareFieldValues(TFieldType type, const std::uint8_t* a, const std::uint8_t* b, std::int32_t size,
                         bool caseInsensitive) {
    switch (type) {
    case rtl::ftFloat:
    case rtl::ftCurrency:
    case rtl::ftDateTime: {
        if (size < 8) return 0;
        // NaN has no place among the numbers: it sorts above all of them.
        const bool na = std::isnan(ReadDouble(a)), nb = std::isnan(ReadDouble(b));
        if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
        break;
    }
    // The value layer would bring two Dates or two Times to DateTime, which
    // refuses day numbers below 1, and tells True bytes apart; these three
    // are compared here by the key order's own rule.
    case rtl::ftBoolean: {
        if (size < 1) return 0;
        const bool ta = a[0] != 0, tb = b[0] != 0;
        return ta == tb ? 0 : (ta ? 1 : -1);
    }
    case rtl::ftDate:
    case rtl::ftTime: {
        if (size < 4) return 0;
        std::int32_t x = static_cast<std::int32_t>(rtl::GetLE32(a)), y = static_cast<std::int32_t>(rtl::GetLE32(b));
        if (type == rtl::ftDate) {
            x = std::max(x, 1);
            y = std::max(y, 1);
        }
        return x == y ? 0 : (x < y ? -1 : 1);
    }
    // Strings and integers are compared here as the value layer compares
    // two values of one type (the same collation, the same widths), without
    // building the values: these are most keys, and a search compares often.
    case rtl::ftString: {
        const std::string_view x = StoredText(a, size), y = StoredText(b, size);
        const int c = caseInsensitive ? CollateStrIComp(x, y) : CollateStrComp(x, y);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case rtl::ftSmallint: return Order(ReadField<std::int16_t>(a, size), ReadField<std::int16_t>(b, size));
    case rtl::ftInteger: return Order(ReadField<std::int32_t>(a, size), ReadField<std::int32_t>(b, size));
    case rtl::ftWord: return Order(ReadField<std::uint16_t>(a, size), ReadField<std::uint16_t>(b, size));
    case rtl::ftLargeint: return Order(ReadField<std::int64_t>(a, size), ReadField<std::int64_t>(b, size));
    case rtl::ftWideString:
        break;
    default:
        return 0;
    }
    // The value layer orders DateTime by whole milliseconds, the same order
    // the dataset layer's searches use.
    TETblValue va, vb;
    const auto code = static_cast<std::uint8_t>(type);
    BorrowValue(va, code, const_cast<std::uint8_t*>(a), size);
    BorrowValue(vb, code, const_cast<std::uint8_t*>(b), size);
    switch (CompareValues(va, vb, caseInsensitive, false)) {
    case cmpLess: return -1;
    case cmpGreater: return 1;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------

TIndexKey::TIndexKey(const TTableDefinition& table, const IndexHeaderType& index)
    : recordIdOffset_(table.fieldDataSize), nullBitmapOffset_(table.nullBitmapOffset) {
    auto invalid = [&index]() -> void {
        Raise("TEmberDataManager.CompareKeys - index \"" + index.Name + "\" has an invalid key field");
    };
    const auto count = static_cast<std::size_t>(std::max(index.FieldCount, 0));
    const std::size_t bitBytes = (count + 7) / 8;
    if (index.FieldNos.size() < count || index.AscendingBits.size() < bitBytes ||
        index.CaseInsensitiveBits.size() < bitBytes) {
        invalid();
    }
    const auto fieldCount = static_cast<std::int32_t>(
        std::min({table.fieldHeaderList.size(), table.fieldOffsets.size()}));
    fields_.reserve(count);
    for (std::size_t j = 0; j < count; ++j) {
        const std::int32_t fieldNo = index.FieldNos[j];
        const auto jj = static_cast<std::int32_t>(j);
        if (fieldNo == -1) {
            fields_.push_back({-1, recordIdOffset_, 4, rtl::ftAutoInc, true, false});
            continue;
        }
        if (fieldNo < 0 || fieldNo >= fieldCount) invalid();
        const FieldHeaderType& header = table.fieldHeaderList[static_cast<std::size_t>(fieldNo)];
        const std::int32_t offset = table.fieldOffsets[static_cast<std::size_t>(fieldNo)];
        if (offset < 0 || header.Size < 0 || header.Size > table.fieldDataSize - offset) invalid();
        const bool ascending = index.IsAscending(jj) && !index.AllDescending;
        const bool caseInsensitive = index.IsCaseInsensitive(jj) || index.AllCaseInsensitive;
        fields_.push_back({fieldNo, offset, header.Size, header.FieldType, ascending, caseInsensitive});
    }
}

int TIndexKey::Compare(const std::uint8_t* a, const std::uint8_t* b, std::int32_t keyFieldCount) const {
    std::size_t count = fields_.size();
    if (keyFieldCount >= 0 && static_cast<std::size_t>(keyFieldCount) < count) {
        count = static_cast<std::size_t>(keyFieldCount);
    }
    for (std::size_t j = 0; j < count; ++j) {
        const Field& f = fields_[j];
        if (f.FieldNo == -1) {
            // The record id always ascends, compared as an unsigned number.
            const std::uint32_t ia = RecordIdOf(a), ib = RecordIdOf(b);
            if (ia != ib) return ia < ib ? -1 : 1;
            continue;
        }
        const std::int32_t byte = nullBitmapOffset_ + f.FieldNo / 8;
        const int bit = f.FieldNo % 8;
        const bool nullA = (a[byte] >> bit & 1) != 0, nullB = (b[byte] >> bit & 1) != 0;
        int raw;
        if (nullA || nullB) {
            if (nullA && nullB) continue;
            raw = nullA ? -1 : 1;  // NULL is lower than every value
        } else {
            raw = emCompareFieldValues(f.FieldType, a + f.Offset, b + f.Offset, f.Size, f.CaseInsensitive);
        }
        if (raw != 0) return f.Ascending ? raw : -raw;
    }
    return 0;
}

namespace {

// Types whose order has a byte form here; every other type keeps Compare.
bool PrefixedType(TFieldType type) {
    switch (type) {
    case rtl::ftString:
    case rtl::ftSmallint:
    case rtl::ftInteger:
    case rtl::ftWord:
    case rtl::ftLargeint:
    case rtl::ftBoolean:
    case rtl::ftDate:
    case rtl::ftTime:
    case rtl::ftFloat:
    case rtl::ftCurrency:
    case rtl::ftDateTime: return true;
    default: return false;
    }
}

// A double's order as an unsigned number (-0 as 0; NaN, above every number,
// as the highest).
std::uint64_t DoubleOrder(double d) {
    if (std::isnan(d)) return ~std::uint64_t{0};
    if (d == 0) d = 0;
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace

bool TIndexKey::HasLeadingPrefix() const {
    if (fields_.empty() || LeadsWithRecordId() || !PrefixedType(fields_.front().FieldType)) return false;
    if (fields_.front().FieldType != rtl::ftString) return true;
    std::uint8_t probe[1];
    return CollateKeyPrefix("a", fields_.front().CaseInsensitive, probe, 1) > 0;
}

bool TIndexKey::PrefixIsWholeKey() const {
    // Asked at every search: the types below always have a leading prefix
    // (only a string's depends on the collation, see HasLeadingPrefix), so
    // the type alone decides.
    if (fields_.size() != 1 || LeadsWithRecordId()) return false;
    // Values of at most 4 bytes fit the 6 bytes that hold; Date and Time
    // raise days below 1 to 1 in both the prefix and Compare.
    switch (fields_.front().FieldType) {
    case rtl::ftSmallint:
    case rtl::ftWord:
    case rtl::ftInteger:
    case rtl::ftBoolean:
    case rtl::ftDate:
    case rtl::ftTime: return true;
    default: return false;
    }
}

TIndexKey::TPrefixSpec TIndexKey::LeadingPrefixSpec() const {
    const Field& f = fields_.front();
    return {f.FieldNo, f.Offset, f.Size, nullBitmapOffset_, f.FieldType, f.CaseInsensitive,
            f.FieldType == rtl::ftString ? CollationGeneration() : 0u};
}

std::uint64_t TIndexKey::PrefixOf(const TPrefixSpec& f, const std::uint8_t* image) {
    if ((image[f.NullBitmapOffset + f.FieldNo / 8] >> (f.FieldNo % 8) & 1) != 0) return 1;  // NULL: only the flag
    const std::uint8_t* p = image + f.Offset;
    // The value's order as a number, its highest six bytes kept.
    std::uint64_t order = 0;
    std::uint64_t holds = 6;
    switch (f.FieldType) {
    case rtl::ftString: {
        std::uint8_t bytes[6];
        // The prefix needs no more of the string than its own bytes.
        holds = CollateKeyPrefix(StoredText(p, std::min<std::int32_t>(f.Size, sizeof bytes)), f.CaseInsensitive,
                                 bytes, sizeof bytes);
        for (const std::uint8_t b : bytes) order = order << 8 | b;
        order <<= 16;
        break;
    }
    case rtl::ftSmallint: order = std::uint64_t{static_cast<std::uint16_t>(ReadField<std::int16_t>(p, f.Size) ^ 0x8000)} << 48; break;
    case rtl::ftWord: order = std::uint64_t{ReadField<std::uint16_t>(p, f.Size)} << 48; break;
    case rtl::ftInteger:
        order = std::uint64_t{static_cast<std::uint32_t>(ReadField<std::int32_t>(p, f.Size)) ^ 0x80000000u} << 32;
        break;
    case rtl::ftLargeint:
        order = static_cast<std::uint64_t>(ReadField<std::int64_t>(p, f.Size)) ^ (std::uint64_t{1} << 63);
        break;
    case rtl::ftBoolean:
        if (f.Size < 1) holds = 0;
        else order = std::uint64_t{p[0] != 0} << 56;
        break;
    case rtl::ftDate:
    case rtl::ftTime: {
        if (f.Size < 4) {
            holds = 0;
            break;
        }
        std::int32_t v = static_cast<std::int32_t>(rtl::GetLE32(p));
        if (f.FieldType == rtl::ftDate) v = std::max(v, 1);
        order = std::uint64_t{static_cast<std::uint32_t>(v) ^ 0x80000000u} << 32;
        break;
    }
    case rtl::ftFloat:
    case rtl::ftCurrency:
    case rtl::ftDateTime: {
        if (f.Size < 8) {
            holds = 0;
            break;
        }
        double d = ReadDouble(p);
        // Date-times order by whole milliseconds.
        if (f.FieldType == rtl::ftDateTime && !std::isnan(d)) d = std::nearbyint(d);
        order = DoubleOrder(d);
        break;
    }
    default: holds = 0;
    }
    if (holds == 0) order = 0;
    return std::uint64_t{1} << 56 | (order >> 8 & 0x00FFFFFFFFFFFF00u) | (holds + 1);
}

std::uint64_t TIndexKey::TailOf(const TPrefixSpec& f, const std::uint8_t* image) {
    if (f.FieldType != rtl::ftString || (image[f.NullBitmapOffset + f.FieldNo / 8] >> (f.FieldNo % 8) & 1) != 0)
        return 0;
    const std::uint8_t* p = image + f.Offset;
    constexpr std::size_t kHead = 6, kBoth = 13;
    std::uint8_t head[kHead], both[kBoth];
    // The tail continues the prefix's bytes: the form of the longer text
    // must begin with the prefix's six.
    const std::size_t headHolds =
        CollateKeyPrefix(StoredText(p, std::min<std::int32_t>(f.Size, kHead)), f.CaseInsensitive, head, kHead);
    const std::size_t holds =
        CollateKeyPrefix(StoredText(p, std::min<std::int32_t>(f.Size, kBoth)), f.CaseInsensitive, both, kBoth);
    if (headHolds != kHead || holds <= kHead || std::memcmp(head, both, kHead) != 0) return 0;
    std::uint64_t tail = 0;
    for (std::size_t k = kHead; k < kBoth; ++k) tail = tail << 8 | both[k];
    return tail << 8 | (holds - kHead);
}

namespace {

// Puts gathered changes into an array in one pass: of its first base slots
// those at the removed places go, and the inserted records go to their
// positions among the total entries (the array has room for base and for
// total slots). Each run of kept slots between two changes moves once, by
// the inserted entries below it less the removed ones: one moving down goes
// at once, and one moving up waits until the next run that does not has
// moved out of its way; the waiting ones then go from the top down. False,
// with the array part changed, when the lists are not in order.
bool SettleEntries(std::int32_t* items, std::int32_t base, std::span<const std::int32_t> removed,
                   std::span<const std::int32_t> pos, std::span<const std::int32_t> recNo, std::int32_t total) {
    struct TRun {
        std::int32_t From, To, Length;
    };
    std::vector<TRun> waiting;
    const auto move = [items](const TRun& r) {
        std::memmove(items + r.To, items + r.From, static_cast<std::size_t>(r.Length) * sizeof *items);
    };
    const auto moveWaiting = [&] {
        for (auto r = waiting.rbegin(); r != waiting.rend(); ++r) move(*r);
        waiting.clear();
    };
    std::size_t i = 0, j = 0;
    std::int32_t from = 0, to = 0;
    while (to < total) {
        while (i < removed.size() && removed[i] == from) ++from, ++i;
        if (j < pos.size() && pos[j] == to) {
            ++to, ++j;
            continue;
        }
        const std::int32_t nextInserted = j < pos.size() ? pos[j] : total;
        const std::int32_t nextRemoved = i < removed.size() ? removed[i] : base;
        const std::int32_t length = std::min(nextInserted - to, nextRemoved - from);
        if (length <= 0 || from + length > base) return false;
        if (to > from) {
            waiting.push_back({from, to, length});
        } else {
            if (to < from) move({from, to, length});
            moveWaiting();
        }
        from += length;
        to += length;
    }
    while (i < removed.size() && removed[i] == from) ++from, ++i;
    if (from != base || i != removed.size() || j != pos.size()) return false;
    moveWaiting();
    for (std::size_t k = 0; k < pos.size(); ++k) items[pos[k]] = recNo[k];
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

// The entries less the inserted ones are the array's kept slots in order;
// "kept k" below counts among those.

namespace {

// TGatheredEntries::At, inlined where a search probes.
inline std::int32_t EntryAt(const TGatheredEntries& e, std::int32_t k) {
    std::int32_t kept = k;
    if (!e.InsertedPos.empty()) {
        const std::int32_t below = CountBelow(e.InsertedPos, k);
        const auto j = static_cast<std::size_t>(below);
        if (j < e.InsertedPos.size() && e.InsertedPos[j] == k) return e.InsertedRecNo[j];
        kept -= below;
    }
    return e.Items[e.Removed.empty() ? kept : PlaceAfterRemovals(e.Removed, kept)];
}

}  // namespace

std::int32_t TGatheredEntries::PlaceOf(std::int32_t k) const {
    std::int32_t kept = k;
    if (!InsertedPos.empty()) {
        const std::int32_t below = CountBelow(InsertedPos, k);
        if (static_cast<std::size_t>(below) < InsertedPos.size() && InsertedPos[static_cast<std::size_t>(below)] == k)
            return -1;
        kept -= below;
    }
    return Removed.empty() ? kept : PlaceAfterRemovals(Removed, kept);
}

std::int32_t TGatheredEntries::At(std::int32_t k) const { return EntryAt(*this, k); }

std::int32_t TGatheredEntries::First(std::int32_t lo, std::int32_t hi, std::int32_t value) const {
    if (lo >= hi) return -1;
    std::int32_t best = -1;
    // An inserted entry in range.
    for (std::size_t j = static_cast<std::size_t>(CountBelow(InsertedPos, lo)); j < InsertedPos.size() && InsertedPos[j] < hi; ++j) {
        if (InsertedRecNo[j] == value) {
            best = InsertedPos[j];
            break;
        }
    }
    // The kept slots of the range, removed places among them skipped.
    const std::int32_t keptLo = lo - CountBelow(InsertedPos, lo), keptHi = hi - CountBelow(InsertedPos, hi);
    if (keptLo >= keptHi) return best;
    const std::int32_t keptCount = BaseCount - static_cast<std::int32_t>(Removed.size());
    const std::int32_t to = keptHi < keptCount ? PlaceAfterRemovals(Removed, keptHi) : BaseCount;
    const std::int32_t stop = best >= 0 ? best : hi;  // only an entry below it counts
    for (std::int32_t from = PlaceAfterRemovals(Removed, keptLo);;) {
        const std::int32_t q = FindValue(Items, from, to, value);
        if (q < 0) return best;
        if (!std::binary_search(Removed.begin(), Removed.end(), q)) {
            const std::int32_t k = PlaceAfterRemovals(InsertedPos, q - CountBelow(Removed, q));
            return k < stop ? k : best;
        }
        from = q + 1;
    }
}

std::int32_t TGatheredEntries::Last(std::int32_t lo, std::int32_t hi, std::int32_t value) const {
    if (lo >= hi) return -1;
    std::int32_t best = -1;
    for (std::size_t j = static_cast<std::size_t>(CountBelow(InsertedPos, hi)); j > 0 && InsertedPos[j - 1] >= lo; --j) {
        if (InsertedRecNo[j - 1] == value) {
            best = InsertedPos[j - 1];
            break;
        }
    }
    const std::int32_t keptLo = lo - CountBelow(InsertedPos, lo), keptHi = hi - CountBelow(InsertedPos, hi);
    if (keptLo >= keptHi) return best;
    const std::int32_t keptCount = BaseCount - static_cast<std::int32_t>(Removed.size());
    const std::int32_t from = PlaceAfterRemovals(Removed, keptLo);
    for (std::int32_t to = keptHi < keptCount ? PlaceAfterRemovals(Removed, keptHi) : BaseCount;;) {
        const std::int32_t q = FindLastValue(Items, from, to, value);
        if (q < 0) return best;
        if (!std::binary_search(Removed.begin(), Removed.end(), q)) {
            const std::int32_t k = PlaceAfterRemovals(InsertedPos, q - CountBelow(Removed, q));
            return k > best ? k : best;
        }
        to = q;
    }
}

std::int32_t emNearestEntry(const TGatheredEntries& entries, std::int32_t p, std::int32_t value, std::int32_t lo,
                            std::int32_t hi) {
    const std::int64_t from = std::max(lo, 0);
    const std::int64_t to = hi < 0 ? entries.Count() : std::min(hi, entries.Count());
    if (p >= from && p < to && entries.At(p) == value) return p;
    // Rings of positions at distances d0..d1-1 on either side: the highest
    // one below and the lowest one above that hold the value are the
    // nearest of the ring on their side. The rings widen as they go out:
    // an entry far off costs few calls.
    std::int64_t ring = 64;
    for (std::int64_t d0 = 1;; d0 += ring, ring = std::min<std::int64_t>(ring * 2, 4096)) {
        const std::int64_t d1 = d0 + ring;
        const bool below = p - d0 >= from, above = p + d0 < to;
        if (!below && !above) return -1;
        const std::int64_t bLo = std::max(p - d1 + 1, from), bHi = std::min(p - d0 + 1, to);
        const std::int64_t aLo = std::max(p + d0, from), aHi = std::min(p + d1, to);
        const std::int32_t b =
            below && bLo < bHi ? entries.Last(static_cast<std::int32_t>(bLo), static_cast<std::int32_t>(bHi), value) : -1;
        const std::int32_t a =
            above && aLo < aHi ? entries.First(static_cast<std::int32_t>(aLo), static_cast<std::int32_t>(aHi), value) : -1;
        if (b >= 0 && (a < 0 || p - b <= a - p)) return b;
        if (a >= 0) return a;
    }
}

std::int32_t emHalvingSearch(std::int32_t n, const std::function<int(std::int32_t)>& probe) {
    return emHalvingSearchWith(n, probe);
}

std::int32_t emPositionSearch(std::int32_t n, const std::function<int(std::int32_t)>& probe) {
    return emPositionSearchWith(n, probe);
}

// ---------------------------------------------------------------------------

TEmberIndexes::TEmberIndexes(const TTableDefinition& table, const std::vector<IndexHeaderType>& indexList,
                             TIndexRecordSource& records)
    : table_(table), indexList_(indexList), records_(records) {}

std::int32_t TEmberIndexes::RecordCount() const { return std::max(table_.tableHeader.RecordCount, 0); }

void TEmberIndexes::MatchIndexList() {
    const std::size_t n = indexList_.size();
    if (indexArrays.size() > n) indexArrays.erase(indexArrays.begin() + static_cast<std::ptrdiff_t>(n), indexArrays.end());
    while (indexArrays.size() < n) indexArrays.push_back(NewIndexArray());
    indexBuilt.resize(n, 0);
    gathered_.resize(n);
}

void TEmberIndexes::CheckIndexNo(std::int32_t indexNo, const char* context) const {
    if (indexNo < 0 || static_cast<std::size_t>(indexNo) >= indexList_.size()) {
        Raise(std::string("TEmberDataManager.") + context + " - invalid index number " + rtl::IntToStr(indexNo));
    }
}

bool TEmberIndexes::AlwaysMaintained(std::int32_t indexNo, std::int32_t currentIndex) const {
    if (indexNo == 0 || indexNo == currentIndex) return true;
    const rtl::TIndexOptions o = indexList_[static_cast<std::size_t>(indexNo)].Options;
    return o.Contains(rtl::ixUnique) || o.Contains(rtl::ixPrimary);
}

void TEmberIndexes::BuildIndex(std::int32_t indexNo, bool /*showProgress*/) {
    MatchIndexList();
    CheckIndexNo(indexNo, "BuildIndex");
    const auto i = static_cast<std::size_t>(indexNo);
    if (indexBuilt[i] != 0) return;
    const TIndexKey key(table_, indexList_[i]);
    TemIntArray& a = indexArrays[i];
    if (i < gathered_.size()) gathered_[i] = TGathered{};
    try {
        const std::int32_t n = RecordCount();
        a.SetSize(n);
        for (std::int32_t k = 0; k < n; ++k) a.Items[static_cast<std::size_t>(k)] = k;
        if (n > 0) Sort(key, a, 0, n - 1);
    } catch (...) {
        // A half-sorted array must not be searched: leave it stale.
        indexBuilt[i] = 0;
        throw;
    }
    indexBuilt[i] = 1;
}

void TEmberIndexes::BuildAllIndexes() {
    MatchIndexList();
    for (std::size_t i = 0; i < indexList_.size(); ++i) BuildIndex(static_cast<std::int32_t>(i));
}

void TEmberIndexes::RebuildAllIndexes() {
    MatchIndexList();
    columns_.clear();
    for (std::size_t i = 0; i < indexList_.size(); ++i) {
        indexBuilt[i] = 0;
        BuildIndex(static_cast<std::int32_t>(i));
    }
    if (indexList_.size() >= 2 && OnIndexesRebuilt) OnIndexesRebuilt(false, true, 100.0);
}

void TEmberIndexes::SortIndex(std::int32_t indexNo) {
    MatchIndexList();
    CheckIndexNo(indexNo, "SortIndex");
    SettleIndex(static_cast<std::size_t>(indexNo));
    TemIntArray& a = indexArrays[static_cast<std::size_t>(indexNo)];
    const std::int32_t last = std::min(RecordCount(), a.Count) - 1;
    if (last > 0) Sort(TIndexKey(table_, indexList_[static_cast<std::size_t>(indexNo)]), a, 0, last);
}

void TEmberIndexes::QuickSort(std::int32_t indexNo, std::int32_t l, std::int32_t r) {
    MatchIndexList();
    CheckIndexNo(indexNo, "QuickSort");
    SettleIndex(static_cast<std::size_t>(indexNo));
    TemIntArray& a = indexArrays[static_cast<std::size_t>(indexNo)];
    l = std::max(l, 0);
    r = std::min(r, a.Count - 1);
    if (l < r) Sort(TIndexKey(table_, indexList_[static_cast<std::size_t>(indexNo)]), a, l, r);
}

void TEmberIndexes::Sort(const TIndexKey& key, TemIntArray& a, std::int32_t l, std::int32_t r) {
    std::vector<std::uint8_t> pivot(static_cast<std::size_t>(table_.recordSize));
    // The pivot's image is copied: the record source may reuse its buffer.
    emIndexSort(
        a.Items.data(), a.Count, l, r,
        [&](std::int32_t recNo) { std::memcpy(pivot.data(), records_.IndexRecordImage(recNo), pivot.size()); },
        [&](std::int32_t recNo) { return key.Compare(records_.IndexRecordImage(recNo), pivot.data()); },
        "TEmberDataManager.BuildIndex");
}

const TemIntArray& TEmberIndexes::IndexArray(std::int32_t indexNo) {
    BuildIndex(indexNo);
    SettleIndex(static_cast<std::size_t>(indexNo));
    return indexArrays[static_cast<std::size_t>(indexNo)];
}

// ---------------------------------------------------------------------------

bool TEmberIndexes::ShouldMaintainIndexes() {
    if (RecordCount() > emSmallTableLimit) return true;
    const std::uint32_t now = rtl::GetTickCount();
    bool yes;
    if (now - lastChangeTick >= emChangeInterval) {  // wraps with the tick count
        changeCount = 0;
        yes = true;
    } else {
        if (changeCount <= emChangeLimit) ++changeCount;  // saturates past the limit
        yes = changeCount <= emChangeLimit;
    }
    lastChangeTick = now;
    return yes;
}

void TEmberIndexes::PrepareChange(std::int32_t currentIndex) {
    MatchIndexList();
    const auto count = static_cast<std::int32_t>(indexList_.size());
    if (RecordCount() > emSmallTableLimit) {
        BuildAllIndexes();
    } else {
        for (std::int32_t i = 0; i < count; ++i) {
            if (indexBuilt[static_cast<std::size_t>(i)] == 0 && AlwaysMaintained(i, currentIndex)) BuildIndex(i);
        }
    }
    const bool maintainAll = ShouldMaintainIndexes();
    for (std::int32_t i = 0; i < count; ++i) {
        if (!maintainAll && !AlwaysMaintained(i, currentIndex)) indexBuilt[static_cast<std::size_t>(i)] = 0;
    }
}

TGatheredEntries TEmberIndexes::EntriesOf(std::size_t indexNo, std::int32_t count) const {
    const TemIntArray& a = indexArrays[indexNo];
    TGatheredEntries e;
    e.Items = a.Items.data();
    e.BaseCount = std::clamp(count, 0, a.Count);
    if (indexNo < gathered_.size() && Gathering(indexNo)) {
        const TGathered& g = gathered_[indexNo];
        e.BaseCount = a.Count;
        e.Removed = g.Removed;
        e.InsertedPos = g.Pos;
        e.InsertedRecNo = g.RecNo;
    }
    return e;
}

template <class ItemAt, class HintAt, class Use>
auto TEmberIndexes::WithProbe(const TIndexKey& key, TPrefixColumn* column, const ItemAt& itemAt, const HintAt& hintAt,
                              const std::uint8_t* image, std::int32_t self, Use&& use) {
    if (column == nullptr) {
        const auto probe = [&](std::int32_t k) {
            const std::int32_t recNo = itemAt(k);
            return recNo == self ? 0 : key.Compare(image, records_.IndexRecordImage(recNo));
        };
        // Deep in a large array every probe meets a record the processor cache
        // lacks; fetching both possible next ones meanwhile overlaps the waits.
        const auto hint = [&](std::int32_t k) {
            if (const std::uint8_t* p = records_.ResidentRecordImage(hintAt(k))) key.Prefetch(p);
        };
        return use(probe, hint);
    }
    // The prefixes decide most probes; a record is read where they cannot
    // tell, or where its prefix is not made yet (it is made then).
    std::uint64_t* prefixes = column->Prefixes.data();
    const auto size = static_cast<std::int32_t>(column->Prefixes.size());
    const TIndexKey::TPrefixSpec spec = column->Spec;
    const std::uint64_t mine = TIndexKey::PrefixOf(spec, image);
    // A key of few distinct values (a year) meets equal ones often; where
    // the prefix is the whole key, they need no read.
    const bool wholeKey = key.PrefixIsWholeKey() && TIndexKey::FullPrefix(mine);
    const std::uint64_t myTail = column->HasTails() && TIndexKey::FullPrefix(mine) ? TIndexKey::TailOf(spec, image) : 0;
    const auto probe = [&](std::int32_t k) {
        const std::int32_t recNo = itemAt(k);
        // The record itself: every compare would say equal. (A search for a
        // record's own entry ends there; a string key's prefix cannot tell.)
        if (recNo == self) return 0;
        // An entry beyond the records is left to the read, which refuses it.
        if (recNo < 0 || recNo >= size) return key.Compare(image, records_.IndexRecordImage(recNo));
        std::uint64_t& theirs = prefixes[recNo];
        if (theirs != TIndexKey::kUnknownPrefix) {
            if (const int r = key.PrefixOrder(mine, theirs); r != 0) return r;
            if (wholeKey && theirs == mine) return 0;
            if (myTail != 0 && theirs == mine)
                if (const int r = TailOrder(key, *column, mine, myTail, recNo); r != 0) return r;
            return key.Compare(image, records_.IndexRecordImage(recNo));
        }
        const bool resident = records_.ResidentRecordImage(recNo) != nullptr;
        const std::uint8_t* other = records_.IndexRecordImage(recNo);
        theirs = TIndexKey::PrefixOf(spec, other);
        const int r = key.Compare(image, other);
        NotePrefixRead(*column, recNo, resident);
        return r;
    };
    // A record whose prefix is missing is fetched ahead as without prefixes.
    const auto hint = [&](std::int32_t k) {
        const std::int32_t recNo = hintAt(k);
        if (recNo < 0 || recNo >= size || prefixes[recNo] != TIndexKey::kUnknownPrefix) return;
        if (const std::uint8_t* p = records_.ResidentRecordImage(recNo)) key.Prefetch(p);
    };
    return use(probe, hint);
}

template <class Use>
auto TEmberIndexes::WithEntries(const TGatheredEntries& e, Use&& use) {
    const std::int32_t* items = e.Items;
    if (e.Removed.empty() && e.InsertedPos.empty()) {
        const auto itemAt = [items](std::int32_t k) { return items[k]; };
        return use(itemAt, itemAt);
    }
    const auto itemAt = [&e](std::int32_t k) { return EntryAt(e, k); };
    // A hint may name a neighbour: the slot at k is off by the gathered
    // changes at most.
    const std::int32_t last = e.BaseCount - 1;
    const auto hintAt = [items, last](std::int32_t k) { return items[std::clamp(k, 0, last)]; };
    return use(itemAt, hintAt);
}

std::int32_t TEmberIndexes::Search(const TIndexKey& key, const TGatheredEntries& e, const std::uint8_t* image,
                                   std::int32_t n, bool ends, std::int32_t self) {
    n = std::clamp(n, 0, e.Count());
    return WithEntries(e, [&](const auto& itemAt, const auto& hintAt) {
        return WithProbe(key, ColumnFor(key), itemAt, hintAt, image, self, [n, ends](const auto& probe, const auto& hint) {
            if (n < kHintedSearchSize) return ends ? emPositionSearchWith(n, probe) : emHalvingSearchWith(n, probe);
            return ends ? emPositionSearchWith(n, probe, hint) : emHalvingSearchWith(n, probe, hint);
        });
    });
}

std::pair<std::int32_t, std::int32_t> TEmberIndexes::SearchTwo(const TIndexKey& key, const TGatheredEntries& e,
                                                               const std::uint8_t* imageA, std::int32_t selfA,
                                                               const std::uint8_t* imageB, std::int32_t selfB,
                                                               std::int32_t n) {
    n = std::clamp(n, 0, e.Count());
    TPrefixColumn* column = ColumnFor(key);
    return WithEntries(e, [&](const auto& itemAt, const auto& hintAt) {
        return WithProbe(key, column, itemAt, hintAt, imageA, selfA, [&](const auto& probeA, const auto& hintA) {
            return WithProbe(key, column, itemAt, hintAt, imageB, selfB, [&](const auto& probeB, const auto& hintB) {
                // In turns, a round of probes each: the data of both is on
                // its way at once.
                TemHalvingSearch a(n), b(n);
                const bool hinted = n >= kHintedSearchSize;
                while (!a.Done() || !b.Done()) {
                    if (hinted) {
                        a.Step(probeA, hintA);
                        b.Step(probeB, hintB);
                    } else {
                        a.Step(probeA, emNoSearchHint);
                        b.Step(probeB, emNoSearchHint);
                    }
                }
                return std::pair{a.Result(), b.Result()};
            });
        });
    });
}

TEmberIndexes::TPrefixColumn* TEmberIndexes::ColumnFor(const TIndexKey& key) {
    if (!usePrefixes_ || !key.HasLeadingPrefix()) return nullptr;
    const TIndexKey::TPrefixSpec spec = key.LeadingPrefixSpec();
    const auto records = static_cast<std::size_t>(RecordCount());
    auto it = std::find_if(columns_.begin(), columns_.end(), [&spec](const TPrefixColumn& c) { return c.Spec == spec; });
    if (it == columns_.end()) {
        // Columns of fields no index leads with any more (a deleted index, a
        // changed layout or collation) are dropped first.
        if (columns_.size() >= indexList_.size() + 1) columns_.clear();
        columns_.push_back({spec, {}, {}});
        it = columns_.end() - 1;
    }
    if (it->Prefixes.size() != records) it->Prefixes.assign(records, TIndexKey::kUnknownPrefix);
    if (spec.FieldType == rtl::ftString && it->Tails.size() != records)
        it->Tails.assign(records, TIndexKey::kUnknownPrefix);
    if (prefixesRead_ * kSweepFraction >= static_cast<std::int64_t>(records) && records > 0) {
        const std::size_t at = static_cast<std::size_t>(it - columns_.begin());
        SweepPrefixes();
        return &columns_[at];
    }
    return &*it;
}

void TEmberIndexes::AdoptPrefixes(std::vector<TPrefixColumn>&& columns) noexcept {
    const auto records = static_cast<std::size_t>(RecordCount());
    std::erase_if(columns, [records](const TPrefixColumn& c) {
        return c.Prefixes.size() != records || (!c.Tails.empty() && !c.HasTails());
    });
    columns_ = std::move(columns);
    prefixesRead_ = 0;
}

std::size_t TEmberIndexes::PrefixBytes(const std::vector<TPrefixColumn>& columns) noexcept {
    std::size_t bytes = 0;
    for (const TPrefixColumn& c : columns)
        bytes += (c.Prefixes.capacity() + c.Tails.capacity()) * sizeof(std::uint64_t);
    return bytes;
}

void TEmberIndexes::SweepPrefixes() {
    prefixesRead_ = 0;
    const std::int32_t n = RecordCount();
    // From the first record with a prefix missing to the last one, in order
    // (a gap skipped would make the reads look random to the record cache).
    std::int32_t from = n, to = 0;
    for (const TPrefixColumn& c : columns_) {
        if (c.Prefixes.size() != static_cast<std::size_t>(n)) continue;
        // A prefix missing, or a full one whose tail is.
        const bool tails = c.HasTails();
        const auto missing = [&c, tails](std::int32_t k) {
            const std::uint64_t p = c.Prefixes[static_cast<std::size_t>(k)];
            return p == TIndexKey::kUnknownPrefix ||
                   (tails && TIndexKey::FullPrefix(p) && c.Tails[static_cast<std::size_t>(k)] == TIndexKey::kUnknownPrefix);
        };
        std::int32_t first = 0;
        while (first < n && !missing(first)) ++first;
        if (first == n) continue;
        std::int32_t last = n - 1;
        while (last >= to && !missing(last)) --last;
        from = std::min(from, first);
        to = std::max(to, last + 1);
    }
    for (std::int32_t recNo = from; recNo < to;) {
        // A record that cannot be read keeps its prefix unknown: a search
        // that needs it reads it and reports the error there.
        try {
            records_.IndexRecordImage(recNo);
        } catch (const rtl::Exception&) {
            ++recNo;
            continue;
        }
        const TIndexRecordSource::TResidentRun run = records_.ResidentRun(recNo);
        if (run.Count <= 0 || run.Images == nullptr || recNo < run.First || recNo - run.First >= run.Count) {
            ++recNo;
            continue;
        }
        const std::int32_t end = std::min(run.First + run.Count, n);
        FillPrefixes(run, recNo, end, static_cast<std::size_t>(n));
        recNo = end;
    }
}

std::uint64_t TEmberIndexes::TailFor(const TIndexKey::TPrefixSpec& spec, std::uint64_t prefix,
                                     const std::uint8_t* image) {
    // Only full prefixes have tails worth comparing; the others stay unknown
    // as a search would leave them.
    return TIndexKey::FullPrefix(prefix) ? TIndexKey::TailOf(spec, image) : TIndexKey::kUnknownPrefix;
}

int TEmberIndexes::TailOrder(const TIndexKey& key, TPrefixColumn& column, std::uint64_t mine, std::uint64_t myTail,
                             std::int32_t recNo) {
    if (!column.HasTails() || !TIndexKey::FullPrefix(mine)) return 0;
    std::uint64_t& theirs = column.Tails[static_cast<std::size_t>(recNo)];
    if (theirs == TIndexKey::kUnknownPrefix) {
        const bool resident = records_.ResidentRecordImage(recNo) != nullptr;
        theirs = TIndexKey::TailOf(column.Spec, records_.IndexRecordImage(recNo));
        // The read brought the record's neighbours in too, as a prefix's does.
        NotePrefixRead(column, recNo, resident);
    }
    return key.PrefixOrder(myTail, theirs);
}

void TEmberIndexes::NotePrefixRead(TPrefixColumn& column, std::int32_t recNo, bool resident) {
    const std::int64_t made = MakeNearbyPrefixes(column, recNo);
    // Only a record that was not in memory cost a read.
    if (!resident) prefixesRead_ += made;
}

std::int64_t TEmberIndexes::MakeNearbyPrefixes(TPrefixColumn& column, std::int32_t recNo) {
    const TIndexRecordSource::TResidentRun run = records_.ResidentRun(recNo);
    if (run.Count <= 0 || run.Images == nullptr || recNo < run.First || recNo - run.First >= run.Count) return 0;
    // An aligned block of the run: a search that reads few records makes
    // few prefixes, and no block is made twice.
    const std::int32_t block = recNo - recNo % kPrefixBlock;
    const std::int32_t from = std::max(block, run.First);
    const std::int32_t to = static_cast<std::int32_t>(std::min<std::int64_t>(
        {std::int64_t{block} + kPrefixBlock, std::int64_t{run.First} + run.Count,
         static_cast<std::int64_t>(column.Prefixes.size())}));
    // Every column takes the prefixes of the records read: the searches of
    // a table's several indexes then read a record once between them, not
    // once each (a table larger than the record cache's budget is read
    // again where its records are wanted).
    FillPrefixes(run, from, to, column.Prefixes.size());
    // Where a read brings in one record (the cache off), a sweep would read
    // them one by one as well.
    return run.Count > 1 ? to - from : 0;
}

void TEmberIndexes::FillPrefixes(const TIndexRecordSource::TResidentRun& run, std::int32_t from, std::int32_t to,
                                 std::size_t records) {
    for (TPrefixColumn& c : columns_) {
        if (c.Prefixes.size() != records) continue;
        std::uint64_t* prefixes = c.Prefixes.data();
        const std::uint8_t* image = run.Images + static_cast<std::size_t>(from - run.First) * run.Stride;
        std::uint64_t* tails = c.HasTails() ? c.Tails.data() : nullptr;
        for (std::int32_t k = from; k < to; ++k, image += run.Stride) {
            if (prefixes[k] == TIndexKey::kUnknownPrefix) prefixes[k] = TIndexKey::PrefixOf(c.Spec, image);
            if (tails != nullptr && tails[k] == TIndexKey::kUnknownPrefix && TIndexKey::FullPrefix(prefixes[k]))
                tails[k] = TIndexKey::TailOf(c.Spec, image);
        }
    }
}

std::int32_t TEmberIndexes::FindPos(const TIndexKey& key, const TGatheredEntries& e, std::int32_t recNo,
                                    const std::uint8_t* image, std::int32_t count) {
    count = std::clamp(count, 0, e.Count());
    if (count <= 0) return -1;
    std::int32_t found = -1;
    if (key.LeadsWithRecordId()) {
        // Outward from g: the entry is most often right there.
        const auto near = [&e, count, recNo](std::int32_t g) {
            g = std::clamp(g, 0, count);
            return emNearestEntry(e, g, recNo, g - kNearEntries, std::min(g + kNearEntries + 1, count));
        };
        const bool plain = e.Removed.empty() && e.InsertedPos.empty();
        const std::int32_t* items = e.Items;
        const auto itemAt = [&e, items, plain](std::int32_t k) { return plain ? items[k] : EntryAt(e, k); };
        if (RecordIdSearch(key, itemAt, near, recNo, image, count, found)) return found;
    }
    // Equal keys stand together; the record is among them, on either side
    // of the one the search met.
    return emNearestEntry(e, Search(key, e, image, count, false, recNo), recNo);
}

std::pair<std::int32_t, std::int32_t> TEmberIndexes::FindTwo(const TIndexKey& key, const TGatheredEntries& e,
                                                             std::int32_t recA, const std::uint8_t* imageA,
                                                             std::int32_t recB, const std::uint8_t* imageB,
                                                             std::int32_t count) {
    if (key.LeadsWithRecordId()) return {FindPos(key, e, recA, imageA, count), FindPos(key, e, recB, imageB, count)};
    count = std::clamp(count, 0, e.Count());
    if (count <= 0) return {-1, -1};
    const auto [a, b] = SearchTwo(key, e, imageA, recA, imageB, recB, count);
    return {emNearestEntry(e, a, recA), emNearestEntry(e, b, recB)};
}

template <class ItemAt, class Near>
bool TEmberIndexes::RecordIdSearch(const TIndexKey& key, const ItemAt& itemAt, const Near& near, std::int32_t recNo,
                                   const std::uint8_t* image, std::int32_t count, std::int32_t& found) {
    // Record ids are unique and mostly dense, so the id itself tells where
    // the record stands: a few probes instead of a halving search. Only an
    // entry that holds the record is taken; anything unexpected (equal ids,
    // an id outside the range, ids out of order) leaves it to the search.
    // Each probe reads a record, which in a large table misses the
    // processor cache; the entries around a likely place are read first.
    auto idAt = [&](std::int32_t k) { return key.RecordIdOf(records_.IndexRecordImage(itemAt(k))); };
    const std::uint32_t id = key.RecordIdOf(image);
    std::int32_t lo = 0, hi = count - 1;
    if (itemAt(hi) == recNo) return found = hi, true;
    if (itemAt(lo) == recNo) return found = lo, true;
    // Records appended in id order and never moved stand at their physical
    // number, less the records deleted below them.
    if ((found = near(recNo)) >= 0) return true;
    std::uint32_t low = idAt(lo), high = idAt(hi);
    // The first steps interpolate; later ones halve, so that a skewed run of
    // ids still ends in about log2(n) probes.
    for (int step = 0; step < 64 && hi - lo >= 2 && low < id && id < high; ++step) {
        std::int32_t k = lo + (hi - lo) / 2;
        if (step < 4) {
            k = lo + static_cast<std::int32_t>(static_cast<std::uint64_t>(id - low) *
                                               static_cast<std::uint64_t>(hi - lo) / (high - low));
            k = std::clamp(k, lo + 1, hi - 1);
            if ((found = near(k)) >= 0) return true;
        } else if (itemAt(k) == recNo) {
            return found = k, true;
        }
        const std::uint32_t at = idAt(k);
        if (at < id) {
            lo = k;
            low = at;
        } else if (at > id) {
            hi = k;
            high = at;
        } else {
            break;
        }
    }
    return false;
}

std::int32_t TEmberIndexes::FindRecordPosInIndex(std::int32_t indexNo, std::int32_t recNo, std::int32_t count) {
    BuildIndex(indexNo);
    SettleIndex(static_cast<std::size_t>(indexNo));
    const std::int32_t n = RecordCount();
    if (count == -1) count = n;
    if (recNo < 0 || recNo >= n) return -1;
    const auto i = static_cast<std::size_t>(indexNo);
    const std::uint8_t* stored = records_.IndexRecordImage(recNo);
    const std::vector<std::uint8_t> image(stored, stored + table_.recordSize);
    return FindPos(TIndexKey(table_, indexList_[i]), EntriesOf(i, count), recNo, image.data(), count);
}

std::int32_t TEmberIndexes::PositionSearch(std::int32_t indexNo, const std::uint8_t* key, std::int32_t n) {
    BuildIndex(indexNo);
    SettleIndex(static_cast<std::size_t>(indexNo));
    const auto i = static_cast<std::size_t>(indexNo);
    const std::vector<std::uint8_t> image(key, key + table_.recordSize);
    return Search(TIndexKey(table_, indexList_[i]), EntriesOf(i), image.data(), n);
}

std::int32_t TEmberIndexes::KeyBound(std::int32_t indexNo, const std::uint8_t* key, std::int32_t keyFieldCount,
                                    std::int32_t from, std::int32_t to, bool strict, bool nearFrom) {
    BuildIndex(indexNo);
    const auto i = static_cast<std::size_t>(indexNo);
    SettleIndex(i);
    const TemIntArray& a = indexArrays[i];
    to = std::min({to, a.Count, RecordCount()});
    from = std::max(from, 0);
    if (from >= to) return std::max(from, to);
    const TIndexKey order(table_, indexList_[i]);
    const std::int32_t* items = a.Items.data();
    std::int32_t fields = order.FieldCount();
    if (keyFieldCount >= 1 && keyFieldCount < fields) fields = keyFieldCount;

    // The answer lies in (below, above]: entry below is known not to be past
    // the bound (from - 1: none known), entry above known to be (to: none).
    std::int32_t below = from - 1, above = to;
    const auto halve = [&](const auto& past) {
        while (above - below > 1) {
            const std::int32_t k = below + (above - below) / 2;
            if (past(k)) above = k;
            else below = k;
        }
        return above;
    };
    const auto walk = [&](const auto& past) {
        // Steps of 1, 2, 4, ... from from, then halving within the last one.
        for (std::int32_t step = 1; above - below > 1;) {
            const std::int32_t k = below + step;
            if (k >= above) break;
            if (past(k)) {
                above = k;
                break;
            }
            below = k;
            step = step < (1 << 29) ? step * 2 : step;
        }
        return halve(past);
    };

    if (order.LeadsWithRecordId()) {
        // Record ids are unique and mostly dense: the id tells where the
        // entry stands, and a few guesses find it where a halving search
        // reads about log2(n) records. Entries out of order (a damaged
        // array) still end the search, with some position in the range.
        const std::uint64_t target = std::uint64_t{order.RecordIdOf(key)} + (strict ? 1 : 0);
        const auto idAt = [&](std::int32_t k) { return order.RecordIdOf(records_.IndexRecordImage(items[k])); };
        if (fields > 1) {
            // The record id decides alone unless ids are equal (never in a
            // sound table); those few are compared whole.
            const auto past = [&](std::int32_t k) {
                const int c = order.Compare(key, records_.IndexRecordImage(items[k]), fields);
                return strict ? c < 0 : c <= 0;
            };
            return nearFrom ? walk(past) : halve(past);
        }
        const auto past = [&](std::int32_t k) { return std::uint64_t{idAt(k)} >= target; };
        if (nearFrom) return walk(past);
        return emRecordIdBound(from, to, target, [&](std::int32_t k) { return std::uint64_t{idAt(k)}; });
    }

    TPrefixColumn* column = ColumnFor(order);
    const std::uint64_t mine = column != nullptr ? TIndexKey::PrefixOf(column->Spec, key) : 0;
    const bool wholeKey = column != nullptr && order.PrefixIsWholeKey() && TIndexKey::FullPrefix(mine);
    const std::uint64_t myTail =
        column != nullptr && column->HasTails() && TIndexKey::FullPrefix(mine) ? TIndexKey::TailOf(column->Spec, key) : 0;
    // The order of key against entry k's record: -1 key first, 0 equal keys.
    const auto compare = [&](std::int32_t k) {
        const std::int32_t recNo = items[k];
        if (column == nullptr || recNo < 0 || static_cast<std::size_t>(recNo) >= column->Prefixes.size())
            return order.Compare(key, records_.IndexRecordImage(recNo), fields);
        std::uint64_t& theirs = column->Prefixes[static_cast<std::size_t>(recNo)];
        if (theirs != TIndexKey::kUnknownPrefix) {
            if (const int r = order.PrefixOrder(mine, theirs); r != 0) return r;
            if (wholeKey && theirs == mine) return 0;
            if (myTail != 0 && theirs == mine)
                if (const int r = TailOrder(order, *column, mine, myTail, recNo); r != 0) return r;
            return order.Compare(key, records_.SearchRecordImage(recNo), fields);
        }
        const bool resident = records_.ResidentRecordImage(recNo) != nullptr;
        const std::uint8_t* image = records_.IndexRecordImage(recNo);
        theirs = TIndexKey::PrefixOf(column->Spec, image);
        const int r = order.Compare(key, image, fields);
        NotePrefixRead(*column, recNo, resident);
        return r;
    };
    const auto past = [&](std::int32_t k) {
        const int c = compare(k);
        return strict ? c < 0 : c <= 0;
    };
    return nearFrom ? walk(past) : halve(past);
}

// ---------------------------------------------------------------------------

std::int32_t TEmberIndexes::InsertRecord(const std::uint8_t* image, std::int32_t newRecNo, std::int32_t currentIndex) {
    MatchIndexList();
    // The new record's prefixes; a column out of step is made afresh.
    for (TPrefixColumn& c : columns_) {
        if (newRecNo >= 0 && c.Prefixes.size() == static_cast<std::size_t>(newRecNo)) {
            const bool tails = c.HasTails();
            c.Prefixes.push_back(TIndexKey::PrefixOf(c.Spec, image));
            if (tails) c.Tails.push_back(TIndexKey::kUnknownPrefix);
            else c.Tails.clear();
        } else {
            c.Prefixes.clear();
            c.Tails.clear();
        }
    }
    struct Step {
        std::size_t Index;
        std::int32_t Pos;
    };
    std::vector<Step> steps;
    // Every position is found before any array changes, so that a failed
    // record read leaves the arrays as they were.
    for (std::size_t i = 0; i < indexList_.size(); ++i) {
        if (indexBuilt[i] == 0) continue;
        if (newRecNo < 0 || EntryCount(i) != newRecNo) {
            indexBuilt[i] = 0;  // out of step with the records: rebuild when read
            continue;
        }
        const TIndexKey key(table_, indexList_[i]);
        steps.push_back({i, Search(key, EntriesOf(i), image, newRecNo, true)});
    }
    std::int32_t result = 0;
    for (const Step& s : steps) {
        TemIntArray& a = indexArrays[s.Index];
        // An insert at the end shifts nothing and settles nothing.
        if (!gather_ || (!Gathering(s.Index) && s.Pos >= a.Count)) {
            a.Insert(s.Pos, newRecNo);
        } else {
            InsertEntry(s.Index, s.Pos, newRecNo);
            if (GatheredTotal(s.Index) >= kGatherLimit) SettleIndex(s.Index);
        }
        if (static_cast<std::int32_t>(s.Index) == currentIndex) result = s.Pos;
    }
    return result;
}

void TEmberIndexes::GatherChanges(bool on) {
    if (!on) Settle();
    gather_ = on;
}

std::int32_t TEmberIndexes::GatheredCount(std::size_t indexNo) const {
    return indexNo < gathered_.size() ? static_cast<std::int32_t>(gathered_[indexNo].Pos.size()) : 0;
}

std::int32_t TEmberIndexes::RemovedCount(std::size_t indexNo) const {
    return indexNo < gathered_.size() ? static_cast<std::int32_t>(gathered_[indexNo].Removed.size()) : 0;
}

bool TEmberIndexes::Gathering(std::size_t indexNo) const { return GatheredCount(indexNo) > 0 || RemovedCount(indexNo) > 0; }

std::size_t TEmberIndexes::GatheredTotal(std::size_t indexNo) const {
    return static_cast<std::size_t>(GatheredCount(indexNo)) + static_cast<std::size_t>(RemovedCount(indexNo));
}

void TEmberIndexes::InsertEntry(std::size_t indexNo, std::int32_t pos, std::int32_t recNo) {
    TGathered& g = gathered_[indexNo];
    if (!Gathering(indexNo)) g.BaseCount = indexArrays[indexNo].Count;
    const auto j = static_cast<std::ptrdiff_t>(CountBelow(g.Pos, pos));
    for (auto above = g.Pos.begin() + j; above != g.Pos.end(); ++above) ++*above;
    g.Pos.insert(g.Pos.begin() + j, pos);
    g.RecNo.insert(g.RecNo.begin() + j, recNo);
}

void TEmberIndexes::RemoveEntry(std::size_t indexNo, std::int32_t pos) {
    TGathered& g = gathered_[indexNo];
    if (!Gathering(indexNo)) g.BaseCount = indexArrays[indexNo].Count;
    const auto j = static_cast<std::size_t>(CountBelow(g.Pos, pos));
    if (j < g.Pos.size() && g.Pos[j] == pos) {
        // An inserted entry goes from the list.
        g.Pos.erase(g.Pos.begin() + static_cast<std::ptrdiff_t>(j));
        g.RecNo.erase(g.RecNo.begin() + static_cast<std::ptrdiff_t>(j));
    } else {
        const std::int32_t place = PlaceAfterRemovals(g.Removed, pos - static_cast<std::int32_t>(j));
        g.Removed.insert(std::lower_bound(g.Removed.begin(), g.Removed.end(), place), place);
    }
    for (auto above = g.Pos.begin() + static_cast<std::ptrdiff_t>(j); above != g.Pos.end(); ++above) --*above;
}

void TEmberIndexes::SetEntry(std::size_t indexNo, std::int32_t pos, std::int32_t recNo) {
    TemIntArray& a = indexArrays[indexNo];
    if (!Gathering(indexNo)) {
        a.Items[static_cast<std::size_t>(pos)] = recNo;
        return;
    }
    const std::int32_t place = EntriesOf(indexNo).PlaceOf(pos);
    if (place >= 0) {
        a.Items[static_cast<std::size_t>(place)] = recNo;
    } else {
        TGathered& g = gathered_[indexNo];
        g.RecNo[static_cast<std::size_t>(CountBelow(g.Pos, pos))] = recNo;
    }
}

void TEmberIndexes::Settle() {
    for (std::size_t i = 0; i < gathered_.size(); ++i) SettleIndex(i);
}

void TEmberIndexes::SettleIndex(std::size_t indexNo) {
    if (!Gathering(indexNo)) return;
    // The lists are empty again whatever happens below, and keep their
    // memory: an update's gathering must not allocate (see PlanUpdate).
    TGathered& g = gathered_[indexNo];
    struct TEmptied {
        TGathered& G;
        ~TEmptied() {
            G.Pos.clear();
            G.RecNo.clear();
            G.Removed.clear();
        }
    } emptied{g};
    const std::vector<std::int32_t>& notedPos = g.Pos;
    const std::vector<std::int32_t>& notedRecNo = g.RecNo;
    const std::vector<std::int32_t>& removed = g.Removed;
    // Entries noted for an array that was since rebuilt, dropped or replaced
    // no longer apply; a built array that lost them is out of step.
    if (indexNo >= indexArrays.size() || indexNo >= indexBuilt.size() || indexBuilt[indexNo] == 0) return;
    TemIntArray& a = indexArrays[indexNo];
    const std::int32_t base = g.BaseCount;
    if (a.Count != base) {
        indexBuilt[indexNo] = 0;
        return;
    }
    const std::int32_t total = base - static_cast<std::int32_t>(removed.size()) + static_cast<std::int32_t>(notedPos.size());
    try {
        if (total > base) a.SetSize(total);
        if (!SettleEntries(a.Items.data(), base, removed, notedPos, notedRecNo, total)) {
            indexBuilt[indexNo] = 0;  // lists out of order: rebuild when read
            return;
        }
        if (total < base) a.SetSize(total);
    } catch (...) {
        indexBuilt[indexNo] = 0;
        throw;
    }
}

std::int32_t TEmberIndexes::UpdateRecord(const std::uint8_t* image, std::int32_t recNo, std::int32_t currentIndex) {
    const TUpdatePlan plan = PlanUpdate(image, recNo, currentIndex);
    ApplyUpdate(plan);
    return plan.Result;
}

TEmberIndexes::TUpdatePlan TEmberIndexes::PlanUpdate(const std::uint8_t* image, std::int32_t recNo,
                                                     std::int32_t currentIndex) {
    MatchIndexList();
    const std::int32_t n = RecordCount();
    if (recNo < 0 || recNo >= n) {
        Raise("TEmberDataManager.UpdateRecord - invalid record Number, recPos = " + rtl::IntToStr(recNo));
    }
    const std::uint8_t* cached = records_.IndexRecordImage(recNo);
    std::vector<std::uint8_t>& stored = changedImage_;
    stored.assign(cached, cached + table_.recordSize);
    TUpdatePlan plan;
    for (std::size_t i = 0; i < indexList_.size(); ++i) {
        if (indexBuilt[i] == 0) continue;
        if (EntryCount(i) != n) {
            indexBuilt[i] = 0;
            continue;
        }
        const TIndexKey key(table_, indexList_[i]);
        const bool current = static_cast<std::int32_t>(i) == currentIndex;
        if (key.Compare(image, stored.data()) == 0) {
            if (current) plan.Result = FindPos(key, EntriesOf(i), recNo, stored.data(), n);
            continue;
        }
        // Room for the removal and the insert ApplyUpdate may gather, made
        // here: applying cannot fail.
        if (gather_) {
            if (GatheredTotal(i) + 2 > kGatherLimit) SettleIndex(i);
            TGathered& g = gathered_[i];
            g.Pos.reserve(kGatherLimit + 1);
            g.RecNo.reserve(kGatherLimit + 1);
            g.Removed.reserve(kGatherLimit + 1);
        }
        const TGatheredEntries e = EntriesOf(i);
        std::int32_t oldPos = 0, newPos = 0;
        if (key.LeadsWithRecordId()) {
            oldPos = FindPos(key, e, recNo, stored.data(), n);
            newPos = Search(key, e, image, n);
        } else {
            // FindPos's search for the old key and the new key's, in turns.
            const auto [met, at] = SearchTwo(key, e, stored.data(), recNo, image, -1, n);
            oldPos = emNearestEntry(e, met, recNo);
            newPos = at;
        }
        if (oldPos < 0) {
            Raise("TEmberDataManager.UpdateRecord - invalid record Number, recPos = " + rtl::IntToStr(recNo));
        }
        plan.Steps.push_back({i, oldPos, newPos});
        if (current) plan.Result = newPos;
    }
    plan.RecNo = recNo;
    plan.Prefixes.reserve(columns_.size());
    plan.Tails.reserve(columns_.size());
    for (const TPrefixColumn& c : columns_) {
        plan.Prefixes.push_back(TIndexKey::PrefixOf(c.Spec, image));
        plan.Tails.push_back(TailFor(c.Spec, plan.Prefixes.back(), image));
    }
    return plan;
}

void TEmberIndexes::ApplyUpdate(const TUpdatePlan& plan) {
    for (const TUpdatePlan::Step& s : plan.Steps) {
        if (s.NewPos == s.OldPos || s.NewPos == s.OldPos + 1) continue;
        // A near move shifts a few kilobytes of the array; a far one is
        // gathered as the removal and the insert it is, which the next
        // settle puts in with the pass it makes anyway.
        const std::int64_t distance = std::abs(std::int64_t{s.NewPos} - s.OldPos);
        if (!gather_ || s.Index >= gathered_.size() || (!Gathering(s.Index) && distance <= updateMoveLimit_)) {
            indexArrays[s.Index].Move(s.OldPos, s.NewPos);
            continue;
        }
        RemoveEntry(s.Index, s.OldPos);
        InsertEntry(s.Index, s.NewPos > s.OldPos ? s.NewPos - 1 : s.NewPos, plan.RecNo);
    }
    // The columns are those the plan saw: nothing else runs in between.
    const bool same = plan.Prefixes.size() == columns_.size();
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        std::vector<std::uint64_t>& p = columns_[c].Prefixes;
        std::vector<std::uint64_t>& t = columns_[c].Tails;
        if (same && plan.RecNo >= 0 && static_cast<std::size_t>(plan.RecNo) < p.size()) {
            p[static_cast<std::size_t>(plan.RecNo)] = plan.Prefixes[c];
            if (t.size() == p.size()) t[static_cast<std::size_t>(plan.RecNo)] = plan.Tails[c];
            else t.clear();
        } else {
            p.clear();
            t.clear();
        }
    }
}

std::int32_t TEmberIndexes::DeleteRecord(std::int32_t recNo, std::int32_t currentIndex) {
    MatchIndexList();
    const std::int32_t n = RecordCount();
    const std::int32_t last = n - 1;
    if (recNo < 0 || recNo > last) {
        Raise("TEmberDataManager.emDeleteRecord - invalid record Number, recPos = " + rtl::IntToStr(recNo));
    }
    // Copies: the record source may reuse its buffer. The memory is kept.
    auto copyOf = [this](std::int32_t k, std::vector<std::uint8_t>& into) {
        const std::uint8_t* p = records_.IndexRecordImage(k);
        into.assign(p, p + table_.recordSize);
    };
    std::vector<std::uint8_t>& deleted = changedImage_;
    std::vector<std::uint8_t>& moved = movedImage_;
    copyOf(recNo, deleted);
    if (recNo < last) copyOf(last, moved);
    struct Step {
        std::size_t Index;
        std::int32_t Pos;
        std::int32_t LastPos;
    };
    std::vector<Step> steps;
    std::int32_t result = 0;
    for (std::size_t i = 0; i < indexList_.size(); ++i) {
        if (indexBuilt[i] == 0) continue;
        if (EntryCount(i) != n) {
            indexBuilt[i] = 0;
            continue;
        }
        const TIndexKey key(table_, indexList_[i]);
        const TGatheredEntries e = EntriesOf(i);
        std::int32_t pos = 0, lastPos = 0;
        if (recNo < last) std::tie(pos, lastPos) = FindTwo(key, e, recNo, deleted.data(), last, moved.data(), n);
        else pos = FindPos(key, e, recNo, deleted.data(), n);
        if (pos < 0) {
            Raise("TEmberDataManager.emDeleteRecord - invalid record Number, recPos = " + rtl::IntToStr(recNo));
        }
        if (recNo < last && lastPos < 0) {
            Raise("TEmberDataManager.emDeleteRecord - invalid record Number, last = " + rtl::IntToStr(last));
        }
        steps.push_back({i, pos, lastPos});
        if (static_cast<std::int32_t>(i) == currentIndex) result = lastPos;
    }
    for (const Step& s : steps) {
        TemIntArray& a = indexArrays[s.Index];
        if (recNo < last) SetEntry(s.Index, s.LastPos, recNo);
        // A removal at the end shifts nothing and is not gathered.
        if (!gather_ || (!Gathering(s.Index) && s.Pos >= a.Count - 1)) {
            a.Delete(s.Pos);
            continue;
        }
        RemoveEntry(s.Index, s.Pos);
        if (GatheredTotal(s.Index) >= kGatherLimit) SettleIndex(s.Index);
    }
    // The last record takes recNo's place.
    for (TPrefixColumn& c : columns_) {
        if (c.Prefixes.size() != static_cast<std::size_t>(n)) {
            c.Prefixes.clear();
            c.Tails.clear();
            continue;
        }
        if (c.HasTails()) {
            c.Tails[static_cast<std::size_t>(recNo)] = c.Tails.back();
            c.Tails.pop_back();
        } else {
            c.Tails.clear();
        }
        c.Prefixes[static_cast<std::size_t>(recNo)] = c.Prefixes.back();
        c.Prefixes.pop_back();
    }
    return result;
}

}  // namespace ember
