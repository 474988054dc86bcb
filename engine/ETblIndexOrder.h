#pragma once
// The key order of a table's indexes and the upkeep of its index arrays.
//
// An index array holds the physical record numbers of a table sorted by the
// index's key: NULL lowest, each field by its type, ascending or descending by
// its flag, strings with or without case, and the record id always ascending.
// TIndexKey is that one comparison; the dataset layer's key searches must use
// it too, so that a search never disagrees with the arrays it searches.
//
// DateTime keys are ordered by their stored milliseconds taken to the nearest
// whole millisecond, which is the order of time. (The date-time number runs
// backwards within a day before 1899-12-30, so ordering by it would disagree
// with the arrays for such values with a time part.) NaN doubles, which no
// order of numbers covers, sort above every number and equal to each other,
// so that the comparison stays a total order and a sort always ends.
//
// TEmberIndexes holds the arrays and does everything the data manager's
// record changes need on the index side; the data manager keeps the records,
// the record count, the change stamp and the log. Records are read through
// TIndexRecordSource. Nothing here locks: the data manager's lock is held.
//
// The data manager's three changes call it in this order:
//   insert: PrepareChange(cur); record id, stamp; append the image to the
//           cache and raise RecordCount; p := InsertRecord(image, count - 1,
//           cur); log; AutoFlush.
//   update: PrepareChange(cur); plan := PlanUpdate(image, recNo, cur)
//           while the cache still holds the old image; log; copy the image
//           into the cache; ApplyUpdate(plan); record id, stamp; AutoFlush.
//   delete: PrepareChange(cur); stamp; p := DeleteRecord(recNo, cur) while
//           RecordCount is still the old count; lower RecordCount; log the
//           moved last record under recNo; delete recNo from the cache;
//           AutoFlush.

#include "engine/ETblIndexFile.h"
#include "engine/ETblTableFile.h"
#include "platform/ByteOrder.h"
#include "platform/Exceptions.h"
#include "storage/ETblArrays.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ember {

// What the index code reads of its table.
class TIndexRecordSource {
public:
    virtual ~TIndexRecordSource() = default;
    // The plain image (recordSize bytes) of physical record recNo, valid until
    // the next call. The index code copies an image it needs longer, so no
    // page is ever pinned on its behalf.
    virtual const std::uint8_t* IndexRecordImage(std::int32_t recNo) = 0;
    // IndexRecordImage for a record a search reads only to compare its key,
    // its neighbours not wanted (a point search whose kept prefixes could
    // not tell): the source may read less around it. The default reads it
    // as IndexRecordImage does.
    virtual const std::uint8_t* SearchRecordImage(std::int32_t recNo) { return IndexRecordImage(recNo); }
    // The image of recNo when it is in memory now, else nullptr; without any
    // side effect (no read, no cache bookkeeping, no error). Searches use it
    // only to warm the processor cache for probes that may follow.
    virtual const std::uint8_t* ResidentRecordImage(std::int32_t /*recNo*/) { return nullptr; }
    // The images in memory now of a run of neighbouring records holding
    // recNo (what the read of one of them brought in): record First + k at
    // Images + k * Stride, for k below Count. Without any side effect, as
    // ResidentRecordImage; Count 0 when recNo's image is not in memory or
    // a record of the run cannot be read. Valid until the next call.
    struct TResidentRun {
        std::int32_t First = 0;
        std::int32_t Count = 0;
        const std::uint8_t* Images = nullptr;
        std::size_t Stride = 0;
    };
    virtual TResidentRun ResidentRun(std::int32_t /*recNo*/) { return {}; }
};

// The order of two present values of one stored field: -1 when a is lower, 0
// equal, 1 higher. size is the field's stored size; a and b hold size bytes.
// Types that do not order (BCD, Bytes, BLOB types, ...) always give 0.
int emCompareFieldValues(rtl::TFieldType type, const std::uint8_t* a, const std::uint8_t* b, std::int32_t size,
                         bool caseInsensitive);

// The order an index's array is built in: items[l .. r] (of count items)
// sorted by Hoare partitions around the middle item. setPivot(item) is told
// each pivot before compareToPivot(item) gives an item's order against it
// (-1, 0, 1). The order of equal items is the algorithm's own, not the
// order they came in: whoever must reproduce an index's order of equal keys
// sorts with this. An inconsistent comparison raises "... - Sorting error"
// with where in front.
template <class SetPivot, class CompareToPivot>
void emIndexSort(std::int32_t* items, std::int32_t count, std::int32_t l, std::int32_t r, const SetPivot& setPivot,
                 const CompareToPivot& compareToPivot, const char* where) {
    const std::int32_t last = count - 1;
    // The smaller part is sorted by recursion and the larger one by the
    // loop, which keeps the depth logarithmic; the parts are disjoint, so
    // the result is the same.
    while (l < r) {
        std::int32_t i = l, j = r;
        setPivot(items[l + (r - l) / 2]);
        do {
            while (i < last && compareToPivot(items[i]) < 0) ++i;
            while (j > 0 && compareToPivot(items[j]) > 0) --j;
            if (i <= j) {
                std::swap(items[i], items[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        // A part as large as the whole range would never end; only an
        // inconsistent comparison can leave one.
        if ((l < j && j == r) || (i < r && i == l)) throw rtl::Exception(std::string(where) + " - Sorting error");
        if (j - l < r - i) {
            if (l < j) emIndexSort(items, count, l, j, setPivot, compareToPivot, where);
            l = i;
        } else {
            if (i < r) emIndexSort(items, count, i, r, setPivot, compareToPivot, where);
            r = j;
        }
    }
}

// The key of one index, checked against the table's layout once and then
// applied to record images.
class TIndexKey {
public:
    // A key field that is neither the record id (-1) nor a field of the table
    // raises "TEmberDataManager.CompareKeys - index "<name>" has an invalid
    // key field".
    TIndexKey(const TTableDefinition& table, const IndexHeaderType& index);

    // The order of record image a against b by the first keyFieldCount key
    // fields (-1: all): -1 a sorts first, 1 b sorts first, 0 equal keys.
    int Compare(const std::uint8_t* a, const std::uint8_t* b, std::int32_t keyFieldCount = -1) const;

    std::int32_t FieldCount() const { return static_cast<std::int32_t>(fields_.size()); }
    // The key orders by the record id first (as the record-id index does).
    bool LeadsWithRecordId() const { return !fields_.empty() && fields_.front().FieldNo == -1; }
    // Asks the processor to fetch the bytes of an image that a compare reads
    // first (the NULL flags and the leading key field).
    void Prefetch(const std::uint8_t* image) const {
        __builtin_prefetch(image + nullBitmapOffset_);
        if (!fields_.empty()) __builtin_prefetch(image + fields_.front().Offset);
    }
    // The record id of an image, as the key compares it.
    std::uint32_t RecordIdOf(const std::uint8_t* image) const { return rtl::GetLE32(image + recordIdOffset_); }

    // Key prefixes: 64 bits made from an image's leading key field, so that
    // most compares of a search decide without reading the record. Its
    // highest byte tells NULL (0) from a value (1), the next six hold the
    // start of an order-preserving form of the value, and the lowest byte
    // counts the leading bytes that hold. Where two prefixes differ within
    // the bytes that hold for both, they order their images as the leading
    // field does (ascending); equal fields give equal prefixes; anything else
    // leaves the order to Compare.
    static constexpr std::uint64_t kUnknownPrefix = ~std::uint64_t{0};
    // What a prefix depends on besides the image; prefixes made under equal
    // specs are interchangeable.
    struct TPrefixSpec {
        std::int32_t FieldNo = 0, Offset = 0, Size = 0, NullBitmapOffset = 0;
        rtl::TFieldType FieldType{};
        bool CaseInsensitive = false;
        std::uint32_t Collation = 0;
        bool operator==(const TPrefixSpec&) const = default;
    };
    // False for a key led by the record id (searched from the id) and for a
    // leading field type or collation without an order-preserving form.
    bool HasLeadingPrefix() const;
    TPrefixSpec LeadingPrefixSpec() const;
    // The prefix of an image's field under a spec.
    static std::uint64_t PrefixOf(const TPrefixSpec& spec, const std::uint8_t* image);
    std::uint64_t LeadingPrefix(const std::uint8_t* image) const { return PrefixOf(LeadingPrefixSpec(), image); }
    // A string field's next seven bytes of the same order-preserving form,
    // laid out as a prefix (the lowest byte counts the bytes that hold, here
    // from 0 to 7): of two images whose prefixes are equal and full, their
    // tails order them by PrefixOrder wherever it tells. 0 (nothing holds)
    // for other types, NULL and values whose form ends within the prefix.
    static std::uint64_t TailOf(const TPrefixSpec& spec, const std::uint8_t* image);
    // True when the key is its leading field alone and that field's prefix
    // holds the whole value: equal full prefixes (6 bytes that hold, or
    // NULL) are then equal keys, which Compare need not confirm.
    bool PrefixIsWholeKey() const;
    static bool FullPrefix(std::uint64_t prefix) { return (prefix & 0xFF) == 7 || prefix == 1; }
    // The order of two known prefixes by the leading field as Compare
    // applies it (descending reverses it): -1, 1, or 0 when they cannot tell.
    int PrefixOrder(std::uint64_t a, std::uint64_t b) const {
        const std::uint64_t m = std::min(a & 0xFF, b & 0xFF);
        if (m == 0) return 0;
        const std::uint64_t mask = ~std::uint64_t{0} << (64 - 8 * m);
        a &= mask;
        b &= mask;
        if (a == b) return 0;
        return (a < b) == fields_.front().Ascending ? -1 : 1;
    }

private:
    struct Field {
        std::int32_t FieldNo;
        std::int32_t Offset;
        std::int32_t Size;
        rtl::TFieldType FieldType;
        bool Ascending;
        bool CaseInsensitive;
    };
    std::vector<Field> fields_;
    std::int32_t recordIdOffset_ = 0;
    std::int32_t nullBitmapOffset_ = 0;
};

// The halving search over n sorted entries. probe(i) is the order of the key
// against entry i (-1 key lower, 0 equal, 1 higher). The result is the
// position of an equal entry the probes met, else the number of entries
// below the key (where the key is inserted), from 0 to n. Should the entries
// not be in order (a damaged array), the search still ends with a position
// from 0 to n.
std::int32_t emHalvingSearch(std::int32_t n, const std::function<int(std::int32_t)>& probe);
// emHalvingSearch with two probes first: a key above the last entry gives n,
// one below the first gives 0. On entries in order every probe of the
// halving search then gives that same sign, and it walks to the same end,
// so the result is the same; an ascending record id (every insert into
// index 0) costs one probe instead of about log2(n).
std::int32_t emPositionSearch(std::int32_t n, const std::function<int(std::int32_t)>& probe);

// emHalvingSearch and emPositionSearch for any callable probe, so that the
// index upkeep's probes are inlined rather than called through a
// std::function; the same searches, probe for probe.
//
// hint(k) is told of the entries the next probe may take (only a hint: it
// must not change what any probe answers), so that their data can be on
// its way while the current probe runs.
inline void emNoSearchHint(std::int32_t) {}

// emHalvingSearchWith a round of probes at a time (one, or two near its
// end), so that two searches can take turns: the processor then waits for
// the data of both at once. Start, call Step until Done, read Result.
class TemHalvingSearch {
public:
    explicit TemHalvingSearch(std::int32_t n) : n_(n), pos_(n / 2), step_(n / 2), answer_(n), done_(n <= 0) {}
    bool Done() const { return done_; }
    std::int32_t Result() const { return static_cast<std::int32_t>(answer_ > 0 ? answer_ : 0); }

    template <class Probe, class Hint>
    void Step(Probe&& probe, Hint&& hint) {
        if (done_) return;
        const auto sign = [&probe](std::int32_t k) {
            const int v = probe(k);
            return v < 0 ? -1 : (v > 0 ? 1 : 0);
        };
        // A sorted array needs about log2(n) probes plus a short walk; the
        // bound only stops a damaged (unsorted) array from keeping the
        // search going, which then ends with a plain binary search for the
        // first entry not below the key.
        constexpr int kProbeLimit = 256;
        if (++probes_ > kProbeLimit) {
            std::int32_t lo = 0, hi = n_;
            while (lo < hi) {
                const std::int32_t mid = lo + (hi - lo) / 2;
                if (probe(mid) > 0) lo = mid + 1;
                else hi = mid;
            }
            Finish(lo);
            return;
        }
        step_ = step_ / 2 > 1 ? step_ / 2 : 1;
        const int prev = r_;
        if (pos_ - step_ >= 0) hint(static_cast<std::int32_t>(pos_ - step_));
        if (pos_ + step_ <= n_ - 1) hint(static_cast<std::int32_t>(pos_ + step_));
        r_ = sign(static_cast<std::int32_t>(pos_));
        if (r_ == 0) return Finish(pos_);
        pos_ += r_ > 0 ? step_ : -step_;
        if (pos_ < 0 && step_ == 1) return Finish(0);
        if (pos_ > n_ - 1 && step_ == 1) return Finish(n_);
        pos_ = pos_ < 0 ? 0 : (pos_ > n_ - 1 ? n_ - 1 : pos_);
        if (step_ == 1 && strikes_ >= 2) {
            ++probes_;
            r_ = sign(static_cast<std::int32_t>(pos_));
            // An equal entry met here is a position like any other equal one.
            if (r_ == 0) return Finish(pos_);
            if (r_ < 0 && prev > 0) return Finish(pos_);
            if (r_ > 0 && prev < 0) return Finish(pos_ + 1);
            return;  // r equals prev
        }
        if (r_ != prev && step_ == 1 && prev != 2) ++strikes_;
    }

private:
    void Finish(std::int64_t answer) {
        answer_ = answer;
        done_ = true;
    }
    std::int32_t n_;
    std::int64_t pos_, step_, answer_;
    int probes_ = 0;
    int strikes_ = 0;
    int r_ = 2;  // no probe yet
    bool done_;
};

template <class Probe, class Hint = void (*)(std::int32_t)>
std::int32_t emHalvingSearchWith(std::int32_t n, Probe&& probe, Hint&& hint = emNoSearchHint) {
    TemHalvingSearch search(n);
    while (!search.Done()) search.Step(probe, hint);
    return search.Result();
}

template <class Probe, class Hint = void (*)(std::int32_t)>
std::int32_t emPositionSearchWith(std::int32_t n, Probe&& probe, Hint&& hint = emNoSearchHint) {
    if (n > 0) {
        if (probe(n - 1) > 0) return n;
        if (probe(0) < 0) return 0;
    }
    return emHalvingSearchWith(n, probe, hint);
}

// The first position k in from..to-1 whose record id idAt(k) is at or above
// target, else to, over entries in ascending order of their record ids
// (std::uint64_t). Record ids are unique and mostly dense, so the first
// probes guess the place from the id itself (a few record reads where a
// halving search makes about log2(n)); later ones halve. Entries out of
// order (a damaged array) still end the search, with some position in the
// range. Raises what idAt raises.
template <class IdAt>
std::int32_t emRecordIdBound(std::int32_t from, std::int32_t to, std::uint64_t target, const IdAt& idAt) {
    if (from >= to) return std::max(from, to);
    std::uint64_t low = idAt(from);
    if (low >= target) return from;
    std::uint64_t high = idAt(to - 1);
    if (high < target) return to;
    // The answer lies in (below, above]: entry below is below target, entry
    // above is not.
    std::int32_t below = from, above = to - 1;
    for (int step = 0; step < 4 && above - below > 1; ++step) {
        // high > low here.
        const auto span = static_cast<std::uint64_t>(above - below);
        const auto guess = static_cast<std::int64_t>((target - low) * span / (high - low));
        const std::int32_t k = below + static_cast<std::int32_t>(std::clamp<std::int64_t>(guess, 1, span - 1));
        const std::uint64_t at = idAt(k);
        if (at >= target) {
            above = k;
            high = at;
        } else {
            below = k;
            low = at;
        }
    }
    while (above - below > 1) {
        const std::int32_t k = below + (above - below) / 2;
        if (idAt(k) >= target) above = k;
        else below = k;
    }
    return above;
}

// The entries an index array stands for while changes to it are gathered:
// its first BaseCount slots less the removed places (ascending, each below
// BaseCount; a removed place still holds the record it held), with the
// inserted entries at their positions among the entries (ascending,
// side by side with their records). Nothing is checked: the lists are the
// index upkeep's own.
struct TGatheredEntries {
    const std::int32_t* Items = nullptr;
    std::int32_t BaseCount = 0;
    std::span<const std::int32_t> Removed;
    std::span<const std::int32_t> InsertedPos;
    std::span<const std::int32_t> InsertedRecNo;

    std::int32_t Count() const {
        return BaseCount - static_cast<std::int32_t>(Removed.size()) + static_cast<std::int32_t>(InsertedPos.size());
    }
    // Entry k (0 <= k < Count()).
    std::int32_t At(std::int32_t k) const;
    // The slot of Items that holds entry k, or -1 for an inserted entry.
    std::int32_t PlaceOf(std::int32_t k) const;
    // The first (Last: the last) position in lo..hi-1 (0 <= lo <= hi <=
    // Count()) of an entry holding value, else -1; read in blocks.
    std::int32_t First(std::int32_t lo, std::int32_t hi, std::int32_t value) const;
    std::int32_t Last(std::int32_t lo, std::int32_t hi, std::int32_t value) const;
};

// The position nearest to p of an entry holding value, the lower one of two
// equally near, -1 when none does: a walk outward from p, one entry either
// side at a time, ends there. A record's entry stands among those of equal
// keys, which can be a large part of an index; this reads them in blocks.
// Only positions from lo to hi - 1 count (hi -1: to the last entry).
std::int32_t emNearestEntry(const TGatheredEntries& entries, std::int32_t p, std::int32_t value, std::int32_t lo = 0,
                            std::int32_t hi = -1);

// The data manager's progress report to its datasets (bStart, bFinish,
// PercentDone), the arguments of the dataset's DoBuildIndexesProgress.
using TBuildIndexesProgress = std::function<void(bool bStart, bool bFinish, double PercentDone)>;

// The limits of the index upkeep on small tables.
inline constexpr std::int32_t emSmallTableLimit = 10;
inline constexpr std::uint32_t emChangeInterval = 1000;  // milliseconds
inline constexpr std::int32_t emChangeLimit = 100;

class TEmberIndexes {
public:
    // table and indexList are the data manager's and must outlive this
    // object; the record count is table.tableHeader.RecordCount.
    TEmberIndexes(const TTableDefinition& table, const std::vector<IndexHeaderType>& indexList,
                  TIndexRecordSource& records);
    TEmberIndexes(const TEmberIndexes&) = delete;
    TEmberIndexes& operator=(const TEmberIndexes&) = delete;

    // Parallel to indexList. A definition appended to indexList gets an empty
    // array that is not built when the next operation runs;
    // DeleteIndexDefinition and the index file loader work on these members
    // directly. Whoever reads indexArrays[i] calls BuildIndex(i) first (or
    // uses IndexArray(i)): an array whose flag is 0 is stale.
    std::vector<TemIntArray> indexArrays;
    std::vector<std::uint8_t> indexBuilt;

    // Sent once, with (false, true, 100), after RebuildAllIndexes rebuilt a
    // table of at least two indexes; the data manager passes it on to every
    // connected dataset.
    TBuildIndexesProgress OnIndexesRebuilt;

    // Builds the array of an index that is not current. A single build
    // reports no progress, whatever showProgress says. An error (a record
    // that cannot be read, "TEmberDataManager.BuildIndex - Sorting error")
    // leaves the index not built.
    void BuildIndex(std::int32_t indexNo, bool showProgress = false);
    void BuildAllIndexes();
    // Builds every index anew, then reports completion (OnIndexesRebuilt).
    void RebuildAllIndexes();
    // Sorts the whole array, or entries l..r of it.
    void SortIndex(std::int32_t indexNo);
    void QuickSort(std::int32_t indexNo, std::int32_t l, std::int32_t r);
    // The array of an index, built first when it is stale.
    const TemIntArray& IndexArray(std::int32_t indexNo);

    // The throttle's verdict for one change (reads the tick count).
    bool ShouldMaintainIndexes();
    // The first step of every record change: decides which indexes the
    // change maintains. Afterwards exactly the maintained indexes are built;
    // the others are stale. Index 0, unique and primary indexes and the
    // current index are always maintained (built first when stale), so key
    // checks and record-id searches never meet a stale array.
    void PrepareChange(std::int32_t currentIndex);

    // Index upkeep of the three record changes, each after PrepareChange.
    // Each either changes every maintained array or (on an error) none.
    //
    // After the data manager appended record newRecNo (= the new record
    // count - 1, the arrays still holding newRecNo entries): inserts it into
    // every maintained index at its position for image. The result is its
    // position in currentIndex, 0 when that index is not maintained.
    std::int32_t InsertRecord(const std::uint8_t* image, std::int32_t newRecNo, std::int32_t currentIndex);
    // Before the data manager replaces the cached image of recNo by image:
    // moves recNo in every maintained index whose key changed. The result for
    // currentIndex is the record's position when its key there is unchanged,
    // else its insertion position counted while the record still stands at
    // its old place (it ends at that position minus 1 when that is above the
    // old one); 0 when currentIndex is not maintained.
    std::int32_t UpdateRecord(const std::uint8_t* image, std::int32_t recNo, std::int32_t currentIndex);
    // UpdateRecord in two halves, so that the caller can do its own fallible
    // steps (logging the image) in between: the plan reads records and finds
    // every move without changing an array; applying it cannot fail.
    struct TUpdatePlan {
        struct Step {
            std::size_t Index;
            std::int32_t OldPos;
            std::int32_t NewPos;
        };
        std::vector<Step> Steps;
        std::int32_t Result = 0;
        // The record's new key prefix for each prefix column.
        std::int32_t RecNo = -1;
        std::vector<std::uint64_t> Prefixes;
        // Its tail for each column (kept only by columns that keep tails).
        std::vector<std::uint64_t> Tails;
    };
    TUpdatePlan PlanUpdate(const std::uint8_t* image, std::int32_t recNo, std::int32_t currentIndex);
    void ApplyUpdate(const TUpdatePlan& plan);
    // Before the data manager lowers the record count and moves its last
    // record into recNo: removes recNo from every maintained index and renames
    // the last record's entry to recNo. The result is the position the last
    // record had in currentIndex before the removal, 0 when recNo is the last
    // record or currentIndex is not maintained. An index that lacks a record
    // raises "TEmberDataManager.emDeleteRecord - invalid record Number,
    // recPos = <recNo>" (or "..., last = <last>").
    std::int32_t DeleteRecord(std::int32_t recNo, std::int32_t currentIndex);

    // Gathering changes. A flat array shifts half its entries for every
    // entry inserted or removed at a random place, which at a hundred
    // thousand records costs more than the search. Gathered, InsertRecord
    // notes each new entry with its position in a short list per index, and
    // DeleteRecord notes the place of each removed entry; the searches read
    // the array and its list as the one array they stand for, and Settle
    // puts the noted changes in with one pass over the array. The entries
    // and their order are the same as without gathering.
    //
    // Inserts, deletes and updates gather side by side; an update moves an
    // entry in the array itself while nothing is gathered for that index
    // and the entry moves by at most UpdateMoveLimit places, and gathers it
    // as a removal and an insert otherwise. Every member that reads or changes an
    // array settles it first, except InsertRecord, DeleteRecord and
    // PrepareChange; whoever works on indexArrays or indexBuilt directly
    // calls Settle (or DropGathered, when the arrays are about to be
    // cleared) before. Off unless switched on.
    void GatherChanges(bool on);
    void Settle();
    // The farthest an update moves an entry within the array itself while
    // gathering (kUpdateMoveLimit unless changed).
    static constexpr std::int32_t kUpdateMoveLimit = 16384;
    void SetUpdateMoveLimit(std::int32_t places) { updateMoveLimit_ = places; }
    // Also forgets the key prefixes of the records (the records are about
    // to be replaced too).
    void DropGathered() noexcept {
        gathered_.clear();
        columns_.clear();
        prefixesRead_ = 0;
    }
    // Key prefixes: the searches of indexes not led by the record id compare
    // prefixes kept per record before they read a record (on unless
    // switched off). A prefix is made when a change hands over an image or
    // a search first reads the record; once searches have read records from
    // outside memory for an eighth of a table's prefixes, the rest are made
    // in one pass over the records in order. The three changes keep them; a
    // change of the record count not made through them drops them.
    void UseKeyPrefixes(bool on) {
        usePrefixes_ = on;
        columns_.clear();
        prefixesRead_ = 0;
    }
    // The key prefixes of every record for one leading field, by physical
    // record number; kUnknownPrefix where not made yet. A string field's
    // column also keeps tails (TIndexKey::TailOf), made when a search meets
    // an equal full prefix, so that keys alike in their first bytes (titles
    // that share a word) are told apart without reading their records. Tails
    // follow every change of Prefixes; empty when the field has none.
    struct TPrefixColumn {
        TIndexKey::TPrefixSpec Spec;
        std::vector<std::uint64_t> Prefixes;
        std::vector<std::uint64_t> Tails;
        // Tails are kept for this column and in step with Prefixes.
        bool HasTails() const noexcept { return !Tails.empty() && Tails.size() == Prefixes.size(); }
    };
    // The prefixes made so far, taken out of the indexes (which then keep
    // none): a later open of the same table may adopt them while its
    // records are as they are now (a table's records are read again at
    // every open otherwise, to make them anew).
    std::vector<TPrefixColumn> TakePrefixes() noexcept {
        prefixesRead_ = 0;
        return std::exchange(columns_, {});
    }
    // Takes over prefixes TakePrefixes gave for records exactly as the
    // table's are now (the same layout, count and bytes); columns of another
    // record count are dropped. Replaces what the indexes keep.
    void AdoptPrefixes(std::vector<TPrefixColumn>&& columns) noexcept;
    // The memory such columns hold.
    static std::size_t PrefixBytes(const std::vector<TPrefixColumn>& columns) noexcept;

    // The entries index indexNo stands for: its array's with the gathered
    // changes counted in.
    std::int32_t EntryCount(std::size_t indexNo) const {
        return indexNo < indexArrays.size()
                   ? indexArrays[indexNo].Count + GatheredCount(indexNo) - RemovedCount(indexNo)
                   : 0;
    }

    // The position of record recNo among the first count entries (-1: all
    // records) of a built index, -1 when absent.
    std::int32_t FindRecordPosInIndex(std::int32_t indexNo, std::int32_t recNo, std::int32_t count = -1);
    // The halving search of the first n entries of a built index for a key
    // image.
    std::int32_t PositionSearch(std::int32_t indexNo, const std::uint8_t* key, std::int32_t n);
    // A bound of a key among positions from .. to - 1 of an index (its
    // array as IndexArray gives it; to is cut to the entries there are),
    // compared by the first keyFieldCount key fields (below 1: all): the
    // first position whose record is not below key (strict: above key), to
    // when there is none. NearFrom: the bound is likely a few entries past
    // from (the end of a run of equal keys that starts there), so the search
    // walks out from there before it halves. Reads as few records as the
    // index lets it: a key led by the record id guesses the place from the
    // id, one led by a field with kept prefixes compares them before it
    // reads a record. The index is built first when stale.
    std::int32_t KeyBound(std::int32_t indexNo, const std::uint8_t* key, std::int32_t keyFieldCount,
                          std::int32_t from, std::int32_t to, bool strict, bool nearFrom);

    // Throttle state.
    std::uint32_t lastChangeTick = 0;
    std::int32_t changeCount = 0;

private:
    std::int32_t RecordCount() const;
    void MatchIndexList();
    void CheckIndexNo(std::int32_t indexNo, const char* context) const;
    bool AlwaysMaintained(std::int32_t indexNo, std::int32_t currentIndex) const;
    // ends: try the two ends first (emPositionSearch); worth it only for a
    // key that is not in the array yet. self: a record whose stored image
    // image is (-1: none), whose entry then compares equal unread.
    std::int32_t Search(const TIndexKey& key, const TGatheredEntries& entries, const std::uint8_t* image,
                        std::int32_t n, bool ends = false, std::int32_t self = -1);
    // Two searches (without ends) of the same entries, in turns.
    std::pair<std::int32_t, std::int32_t> SearchTwo(const TIndexKey& key, const TGatheredEntries& entries,
                                                    const std::uint8_t* imageA, std::int32_t selfA,
                                                    const std::uint8_t* imageB, std::int32_t selfB, std::int32_t n);
    // The position of recNo's entry, -1 when none; image is recNo's stored
    // image.
    std::int32_t FindPos(const TIndexKey& key, const TGatheredEntries& entries, std::int32_t recNo,
                         const std::uint8_t* image, std::int32_t count);
    // FindPos of two records, their searches in turns.
    std::pair<std::int32_t, std::int32_t> FindTwo(const TIndexKey& key, const TGatheredEntries& entries,
                                                  std::int32_t recA, const std::uint8_t* imageA, std::int32_t recB,
                                                  const std::uint8_t* imageB, std::int32_t count);
    // The entries index indexNo stands for, with its gathered changes; while
    // nothing is gathered, only the array's first count.
    TGatheredEntries EntriesOf(std::size_t indexNo, std::int32_t count = INT32_MAX) const;
    // The position of recNo in an index led by the record id, found from
    // the id; false leaves it to FindPos's search. itemAt(k) is entry k;
    // near(g) the position of an entry holding recNo within a few hundred
    // entries of position g, found by reading entries only, else -1.
    template <class ItemAt, class Near>
    bool RecordIdSearch(const TIndexKey& key, const ItemAt& itemAt, const Near& near, std::int32_t recNo,
                        const std::uint8_t* image, std::int32_t count, std::int32_t& found);
    void Sort(const TIndexKey& key, TemIntArray& array, std::int32_t l, std::int32_t r);
    // Calls use(itemAt, hintAt) for entries: itemAt(k) is entry k, hintAt(k)
    // a record whose image may be fetched ahead for entry k (itemAt(k) or a
    // guess that costs less).
    template <class Use>
    static auto WithEntries(const TGatheredEntries& entries, Use&& use);
    // Calls use(probe, hint) with the probe of a halving search for image
    // (self as in Search) over entries itemAt and its hint; column is
    // ColumnFor(key).
    template <class ItemAt, class HintAt, class Use>
    auto WithProbe(const TIndexKey& key, TPrefixColumn* column, const ItemAt& itemAt, const HintAt& hintAt,
                   const std::uint8_t* image, std::int32_t self, Use&& use);
    // The changes gathered for one index (TGatheredEntries tells what they
    // stand for): the places of the array removed, ascending, and the
    // entries inserted, by their positions among the entries, ascending.
    // Valid while the array holds BaseCount entries and stays built.
    struct TGathered {
        std::int32_t BaseCount = 0;
        // Inserted entries: their positions and records, side by side.
        std::vector<std::int32_t> Pos;
        std::vector<std::int32_t> RecNo;
        std::vector<std::int32_t> Removed;
    };
    // The number of gathered inserts of an index.
    std::int32_t GatheredCount(std::size_t indexNo) const;
    // The number of gathered removals of an index.
    std::int32_t RemovedCount(std::size_t indexNo) const;
    bool Gathering(std::size_t indexNo) const;
    std::size_t GatheredTotal(std::size_t indexNo) const;
    // Gathered changes of one index at positions among its entries: an
    // entry inserted at pos, the entry at pos removed, the record of the
    // entry at pos replaced.
    void InsertEntry(std::size_t indexNo, std::int32_t pos, std::int32_t recNo);
    void RemoveEntry(std::size_t indexNo, std::int32_t pos);
    void SetEntry(std::size_t indexNo, std::int32_t pos, std::int32_t recNo);
    void SettleIndex(std::size_t indexNo);

    bool gather_ = false;
    std::int32_t updateMoveLimit_ = kUpdateMoveLimit;
    std::vector<TGathered> gathered_;

    // The tail a column keeps for an image whose prefix is prefix.
    static std::uint64_t TailFor(const TIndexKey::TPrefixSpec& spec, std::uint64_t prefix, const std::uint8_t* image);
    // The order of image (its prefix mine, its tail myTail) against record
    // recNo of column whose prefix equals mine, by their tails: -1, 1, or 0
    // when they cannot tell. Makes the record's tail when missing (reading it).
    int TailOrder(const TIndexKey& key, TPrefixColumn& column, std::uint64_t mine, std::uint64_t myTail,
                  std::int32_t recNo);
    // The column of a key's leading field, made when missing and emptied when
    // it is not of the record count; nullptr when the key has no prefix.
    TPrefixColumn* ColumnFor(const TIndexKey& key);
    // Makes the missing prefixes of the records in memory around recNo,
    // whose prefix a search just had to read the record for; the result is
    // the number of records made where the read brought in several.
    std::int64_t MakeNearbyPrefixes(TPrefixColumn& column, std::int32_t recNo);
    // MakeNearbyPrefixes after a search read recNo for its prefix or tail;
    // resident: the record was in memory before, and its read cost nothing.
    void NotePrefixRead(TPrefixColumn& column, std::int32_t recNo, bool resident);
    // The missing prefixes (and tails) of every column of records from .. to
    // - 1 of a run in memory; records is the record count the columns hold.
    void FillPrefixes(const TIndexRecordSource::TResidentRun& run, std::int32_t from, std::int32_t to,
                      std::size_t records);
    // Makes every missing prefix (and tail) of every column in one pass over
    // the records in order (ColumnFor calls it once searches have read
    // records for prefixes of a set part of the table). Records that cannot be read
    // keep theirs unknown; raises only what the records' memory does.
    void SweepPrefixes();
    bool usePrefixes_ = true;
    // Records whose prefixes searches made by reading them from outside
    // memory, since the last sweep or since the columns were dropped.
    std::int64_t prefixesRead_ = 0;
    std::vector<TPrefixColumn> columns_;

    const TTableDefinition& table_;
    const std::vector<IndexHeaderType>& indexList_;
    // Copies of the images a change works on, kept between changes.
    std::vector<std::uint8_t> changedImage_;
    std::vector<std::uint8_t> movedImage_;
    TIndexRecordSource& records_;
};

}  // namespace ember
