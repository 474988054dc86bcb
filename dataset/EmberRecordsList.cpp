#include "dataset/EmberRecordsList.h"

#include "engine/EmberDataManager.h"
#include "engine/ETblIndexOrder.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace ember {

namespace {

// Spare entries a rebuilt list may keep past its count.
constexpr std::size_t kListSlack = 1000;

// Moves the entry at from so that it ends at position to, the others
// keeping their order.
void MoveEntry(TemIntArray& a, std::int32_t from, std::int32_t to) {
    auto items = a.Items.begin();
    if (to < from) std::rotate(items + to, items + from, items + from + 1);
    else if (to > from) std::rotate(items + from, items + from + 1, items + to + 1);
}

}  // namespace

TemRecordsList::TemRecordsList(TemRecordsListOwner& owner) : owner_(owner), list_(0, 1000, 10000) {}

void TemRecordsList::Attach(TEmberDataManager* dm) {
    dm_ = dm;
    list_.SetSize(0);
    Built = false;
    Changed = false;
    CurrentRec = -1;
    CurrentIndex = 0;
    ChangeStamp = dm != nullptr ? TableStamp() : 0;
}

std::int32_t TemRecordsList::TableStamp() const { return dm_->Table().tableHeader.ChangeStamp; }

std::int32_t TemRecordsList::RecordCount() const { return std::max(dm_->Table().tableHeader.RecordCount, 0); }

std::vector<std::uint8_t> TemRecordsList::CopyRecord(std::int32_t recNo) const {
    const std::uint8_t* p = dm_->GetRecord(recNo);
    return std::vector<std::uint8_t>(p, p + dm_->Table().recordSize);
}

std::int32_t TemRecordsList::GetRecordsListItem(std::int32_t index) {
    SyncRecordList();
    if (!Built) RebuildRecordList();
    return Item(index);
}

void TemRecordsList::SetRecordList(const TemIntArray& source) { list_.Assign(source); }

void TemRecordsList::Forget() {
    list_.SetSize(0);
    Built = false;
    Changed = false;
    CurrentRec = -1;
}

bool TemRecordsList::IsRecordsListRestricted() {
    return owner_.HasRecordRestrictions() || FirstRow > 1 || RowCount != -1;
}

void TemRecordsList::RebuildRecordList() {
    if (dm_ == nullptr || listUpdateCount_ > 0) return;
    const std::int32_t remembered =
        (list_.Count > 0 && CurrentRec >= 0 && CurrentRec < list_.Count) ? Item(CurrentRec) : -1;
    list_.SetSize(0);
    Built = true;
    const std::int32_t n = RecordCount();
    // A condition that fails leaves the list empty and not built, so the
    // next access tries again.
    std::vector<std::int32_t> narrowed;
    bool rangeOnly = false;
    try {
        rangeOnly = owner_.RangeRecordsOnly(n, narrowed);
    } catch (...) {
        Built = false;
        throw;
    }
    // A few records of an index range are put in order by themselves: the
    // list costs what the range holds, not what the table holds.
    if (rangeOnly && narrowed.size() < static_cast<std::size_t>(n / 16) && SortByIndex(narrowed, CurrentIndex)) {
        FillList(narrowed.data(), static_cast<std::int32_t>(narrowed.size()), nullptr, remembered);
        return;
    }
    // Without any condition every record of the index is listed: no flags
    // to make and test (a table opened to be kept, a query's whole table).
    if (!rangeOnly && !owner_.HasRecordRestrictions()) {
        const TemIntArray& index = dm_->IndexArray(CurrentIndex);
        FillList(index.Items.data(), std::min(index.Count, n), nullptr, remembered);
        return;
    }
    TBitsArray flags(n);
    if (rangeOnly) {
        flags.SetAllBits(0);
        for (const std::int32_t r : narrowed)
            if (r >= 0 && r < n) flags.SetBit(r, 1);
    } else {
        flags.SetAllBits(1);
        try {
            owner_.ApplyRecordConditions(flags);
            owner_.ApplyDistinct(flags);
        } catch (...) {
            Built = false;
            throw;
        }
        narrowed.clear();
        if (owner_.NarrowedRecords(narrowed) && narrowed.size() < static_cast<std::size_t>(n / 16) &&
            SortByIndex(narrowed, CurrentIndex)) {
            FillList(narrowed.data(), static_cast<std::int32_t>(narrowed.size()), &flags, remembered);
            return;
        }
    }
    // Otherwise the whole index is walked.
    const TemIntArray& index = dm_->IndexArray(CurrentIndex);
    FillList(index.Items.data(), std::min(index.Count, n), &flags, remembered);
}

void TemRecordsList::FillList(const std::int32_t* items, std::int32_t entries, const TBitsArray* flags,
                              std::int32_t remembered) {
    const std::int32_t n = RecordCount();
    // Room for the entries that can match and no more: the array's growth
    // step would give a point statement's one row thousands of zeroed
    // entries, and more at each rebuild of a dataset kept open.
    std::vector<std::int32_t> kept;
    kept.reserve(static_cast<std::size_t>(std::max(entries, 0)));
    bool rememberedKept = false;
    if (flags == nullptr && FirstRow <= 1 && RowCount < 0) {
        // Every entry in range is kept: copied whole, the rare stray ones
        // taken out after.
        kept.assign(items, items + std::max(entries, 0));
        const auto stray = [n](std::int32_t recNo) { return recNo < 0 || recNo >= n; };
        if (std::any_of(kept.begin(), kept.end(), stray)) std::erase_if(kept, stray);
        rememberedKept = remembered >= 0 && std::find(kept.begin(), kept.end(), remembered) != kept.end();
    } else {
        std::int32_t match = 0;
        for (std::int32_t k = 0; k < entries; ++k) {
            const std::int32_t recNo = items[k];
            if (recNo < 0 || recNo >= n || (flags != nullptr && flags->GetBit(recNo) == 0)) continue;
            ++match;
            if (FirstRow > -1 && match < FirstRow) continue;
            if (RowCount > -1 && static_cast<std::int32_t>(kept.size()) >= RowCount) break;
            if (recNo == remembered) rememberedKept = true;
            kept.push_back(recNo);
        }
    }
    // A list much shorter than what it was picked from keeps no slack.
    if (kept.capacity() - kept.size() > kListSlack) kept.shrink_to_fit();
    const auto count = static_cast<std::int32_t>(kept.size());
    // The little slack left is room for the inserts of a list kept open.
    kept.resize(kept.capacity());
    list_.Items = std::move(kept);
    list_.Count = count;
    list_.Capacity = static_cast<std::int32_t>(list_.Items.size());
    ChangeStamp = TableStamp();
    CurrentRec = -1;
    if (rememberedKept) CurrentRec = FindPositionByPhysRecNo(remembered);
}

bool TemRecordsList::SortByIndex(std::vector<std::int32_t>& recNos, std::int32_t indexNo) const {
    const std::vector<IndexHeaderType>& indexes = dm_->IndexList();
    if (indexNo < 0 || static_cast<std::size_t>(indexNo) >= indexes.size()) return false;
    const IndexHeaderType& def = indexes[static_cast<std::size_t>(indexNo)];
    const auto keyFields = static_cast<std::size_t>(std::max(def.FieldCount, 0));
    if (def.FieldNos.size() < keyFields ||
        std::find(def.FieldNos.begin(), def.FieldNos.begin() + static_cast<std::ptrdiff_t>(keyFields), -1) ==
            def.FieldNos.begin() + static_cast<std::ptrdiff_t>(keyFields))
        return false;
    const TIndexKey order(dm_->Table(), def);
    // Record images live only until the next read: each is copied once.
    const auto size = static_cast<std::size_t>(dm_->Table().recordSize);
    std::vector<std::uint8_t> images(recNos.size() * size);
    std::vector<std::size_t> at(recNos.size());
    for (std::size_t i = 0; i < recNos.size(); ++i) {
        const std::uint8_t* p = dm_->GetRecord(recNos[i]);
        std::copy(p, p + size, images.begin() + static_cast<std::ptrdiff_t>(i * size));
        at[i] = i;
    }
    std::sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) {
        return order.Compare(images.data() + a * size, images.data() + b * size, -1) < 0;
    });
    std::vector<std::int32_t> sorted(recNos.size());
    for (std::size_t i = 0; i < at.size(); ++i) sorted[i] = recNos[at[i]];
    recNos = std::move(sorted);
    return true;
}

void TemRecordsList::SyncRecordList() {
    if (dm_ == nullptr) return;
    if (!Built || ChangeStamp != TableStamp()) RebuildRecordList();
}

void TemRecordsList::EndListUpdate(bool force) {
    if (force) listUpdateCount_ = 0;
    else if (listUpdateCount_ > 0) --listUpdateCount_;
    if (listUpdateCount_ == 0) RebuildRecordList();
}

// ---------------------------------------------------------------------------
// Comparison and searches.

int TemRecordsList::CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::int32_t keyFieldCount,
                                std::int32_t indexNo) const {
    const TIndexKey key(dm_->Table(), dm_->IndexList().at(static_cast<std::size_t>(indexNo)));
    return key.Compare(a, b, keyFieldCount);
}

std::int32_t TemRecordsList::Search(const TemIntArray& array, std::int32_t n, const std::uint8_t* key,
                                    std::int32_t indexNo, std::int32_t keyFieldCount, bool last, bool mustMatch) {
    const TIndexKey order(dm_->Table(), dm_->IndexList().at(static_cast<std::size_t>(indexNo)));
    auto probe = [&](std::int32_t i) {
        return order.Compare(key, dm_->GetRecord(array.Items[static_cast<std::size_t>(i)]), keyFieldCount);
    };
    const std::int32_t p = emHalvingSearch(n, probe);
    if (p >= n) return mustMatch ? -1 : n - 1;
    if (probe(p) != 0) return mustMatch ? -1 : p;
    // The run of equal keys: its last or its first position.
    const std::int32_t step = last ? 1 : -1;
    std::int32_t q = p;
    while (q + step >= 0 && q + step < n && probe(q + step) == 0) q += step;
    return q;
}

std::int32_t TemRecordsList::SearchIndex(const std::uint8_t* key, std::int32_t indexNo, std::int32_t keyFieldCount,
                                         bool last, bool mustMatch) {
    const TemIntArray& array = dm_->IndexArray(indexNo);
    return Search(array, std::min(array.Count, RecordCount()), key, indexNo, keyFieldCount, last, mustMatch);
}

std::int32_t TemRecordsList::SearchRecordsList(const std::uint8_t* key, std::int32_t keyFieldCount, bool last,
                                               bool mustMatch) {
    SyncRecordList();
    return Search(list_, list_.Count, key, CurrentIndex, keyFieldCount, last, mustMatch);
}

std::int32_t TemRecordsList::FindPositionByPhysRecNo(std::int32_t recNo) {
    SyncRecordList();
    const std::int32_t n = list_.Count;
    if (dm_ == nullptr || n == 0 || recNo < 0 || recNo >= RecordCount()) return -1;
    const std::vector<std::uint8_t> target = CopyRecord(recNo);
    const TIndexKey order(dm_->Table(), dm_->IndexList().at(static_cast<std::size_t>(CurrentIndex)));
    auto equalAt = [&](std::int32_t i) { return order.Compare(target.data(), dm_->GetRecord(Item(i))) == 0; };
    const std::int32_t p = emHalvingSearch(
        n, [&](std::int32_t i) { return order.Compare(target.data(), dm_->GetRecord(Item(i))); });
    if (p < n && Item(p) == recNo) return p;
    // The record stands in the run of entries whose key equals its own; the
    // search ends on that run or just after it. Walk the run both ways.
    std::int32_t start = -1;
    if (p < n && equalAt(p)) start = p;
    else if (p > 0 && equalAt(p - 1)) start = p - 1;
    if (start < 0) return -1;
    for (std::int32_t i = start; i >= 0 && (i == start || equalAt(i)); --i)
        if (Item(i) == recNo) return i;
    for (std::int32_t i = start + 1; i < n && equalAt(i); ++i)
        if (Item(i) == recNo) return i;
    return -1;
}

std::int32_t TemRecordsList::FindListPositionByRecordId(std::int32_t recordId, bool useIdIndex, bool indexPosition,
                                                        bool sync) {
    if (sync) SyncRecordList();
    if (dm_ == nullptr) return -1;
    const IndexHeaderType& current = dm_->IndexList().at(static_cast<std::size_t>(CurrentIndex));
    if (current.FieldCount > 0 && current.FieldNos[0] == -1 && !useIdIndex && !indexPosition) {
        // The list ascends by record id (compared unsigned): the last entry
        // below the next id is the record's, if it is in the list.
        const std::int32_t n = list_.Count;
        const auto idAt = [&](std::int32_t k) {
            return std::uint64_t{static_cast<std::uint32_t>(dm_->Table().GetRecordId(dm_->GetRecord(Item(k))))};
        };
        const std::uint64_t id = static_cast<std::uint32_t>(recordId);
        const std::int32_t p = emRecordIdBound(0, n, id + 1, idAt) - 1;
        return p >= 0 && idAt(p) == id ? p : -1;
    }
    const std::int32_t p = IdIndexPosition(recordId);
    if (p < 0 || indexPosition) return p;
    return FindPositionByPhysRecNo(dm_->IndexArray(0).Items[static_cast<std::size_t>(p)]);
}

std::int32_t TemRecordsList::IdIndexPosition(std::int32_t recordId) {
    if (dm_ == nullptr) return -1;
    std::vector<std::uint8_t> key(static_cast<std::size_t>(dm_->Table().recordSize));
    dm_->Table().SetRecordId(key.data(), recordId);
    const std::int32_t past = dm_->KeyBound(0, key.data(), 1, 0, std::numeric_limits<std::int32_t>::max(), true, false);
    const TemIntArray& index = dm_->IndexArray(0);
    if (past <= 0 || past > index.Count) return -1;
    const std::int32_t recNo = index.Items[static_cast<std::size_t>(past - 1)];
    return dm_->Table().GetRecordId(dm_->GetRecord(recNo)) == recordId ? past - 1 : -1;
}

std::int32_t TemRecordsList::ListInsertPosition(const std::uint8_t* image, std::int32_t recNo) {
    // The entries whose key equals image's form one run [lo, hi) of the list.
    const TIndexKey order(dm_->Table(), dm_->IndexList().at(static_cast<std::size_t>(CurrentIndex)));
    auto firstWhere = [&](auto pred) {
        std::int32_t lo = 0, hi = list_.Count;
        while (lo < hi) {
            const std::int32_t mid = lo + (hi - lo) / 2;
            if (pred(order.Compare(image, dm_->GetRecord(Item(mid))))) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    };
    const std::int32_t lo = firstWhere([](int c) { return c <= 0; });
    const std::int32_t hi = firstWhere([](int c) { return c < 0; });
    if (lo == hi) return lo;
    // Within the run the index decides: the record goes after the list's
    // entries that stand before it in the index's run of equal keys, so the
    // list stays what a rebuild would make.
    const TemIntArray& index = dm_->IndexArray(CurrentIndex);
    const std::int32_t n = std::min(index.Count, RecordCount());
    std::int32_t k = 0, top = n;
    while (k < top) {
        const std::int32_t mid = k + (top - k) / 2;
        if (order.Compare(image, dm_->GetRecord(index.Items[static_cast<std::size_t>(mid)])) <= 0) top = mid;
        else k = mid + 1;
    }
    std::unordered_set<std::int32_t> before;
    for (; k < n; ++k) {
        const std::int32_t r = index.Items[static_cast<std::size_t>(k)];
        if (r == recNo || order.Compare(image, dm_->GetRecord(r)) != 0) break;
        before.insert(r);
    }
    std::int32_t q = lo;
    for (std::int32_t j = lo; j < hi; ++j)
        if (before.count(Item(j)) != 0) q = j + 1;
    return q;
}

// ---------------------------------------------------------------------------
// In-place upkeep.

void TemRecordsList::DoInsertRecord(const std::uint8_t* image) {
    const bool restricted = IsRecordsListRestricted();
    // The record conditions are asked before the write: one that fails
    // leaves the table as it was.
    const bool visible = restricted && owner_.IsRecordVisible(image);
    std::int32_t p = dm_->InsertRecord(image, CurrentIndex);
    const std::int32_t recNo = RecordCount() - 1;
    if (!restricted) {
        p = std::clamp(p, 0, list_.Count);
        list_.Insert(p, recNo);
        CurrentRec = p;
    } else if (visible) {
        const std::int32_t q = ListInsertPosition(image, recNo);
        list_.Insert(q, recNo);
        CurrentRec = q;
    }
    Changed = true;
    ChangeStamp = TableStamp();
}

void TemRecordsList::DoModifyRecord(const std::uint8_t* image, std::int32_t pos) {
    const bool restricted = IsRecordsListRestricted();
    const std::int32_t recNo = Item(pos);
    const bool visible = restricted && owner_.IsRecordVisible(image);
    const std::int32_t p = dm_->UpdateRecord(image, CurrentIndex, recNo);
    if (!restricted) {
        // The list is the whole index and pos the record's old index position.
        const std::int32_t n = std::clamp(p > pos ? p - 1 : p, 0, list_.Count - 1);
        MoveEntry(list_, pos, n);
        CurrentRec = n;
    } else if (!visible) {
        list_.Delete(pos);
        CurrentRec = pos >= list_.Count ? pos - 1 : pos;
    } else {
        // The entry is moved, not deleted and inserted again: a list of a
        // few rows would give back its room on the delete and take a whole
        // growth step, zeroed, on the insert.
        MoveEntry(list_, pos, list_.Count - 1);
        --list_.Count;
        std::int32_t q = 0;
        try {
            q = ListInsertPosition(image, recNo);
        } catch (...) {
            // The stamp stays behind the table's: the next use rebuilds.
            ++list_.Count;
            throw;
        }
        ++list_.Count;
        MoveEntry(list_, list_.Count - 1, q);
        CurrentRec = q;
    }
    Changed = true;
    ChangeStamp = TableStamp();
}

void TemRecordsList::DoDeleteRecord(std::int32_t pos) {
    const bool restricted = IsRecordsListRestricted();
    const std::int32_t recNo = Item(pos);
    const std::int32_t last = RecordCount() - 1;
    // The table's last record moves into the freed place: find its entry first.
    std::int32_t moved = -1;
    if (restricted && last > recNo) {
        const std::vector<std::uint8_t> image = CopyRecord(last);
        if (owner_.IsRecordVisible(image.data())) moved = FindPositionByPhysRecNo(last);
    }
    const std::int32_t i = dm_->emDeleteRecord(CurrentIndex, recNo);
    if (last > recNo) {
        if (!restricted) moved = i;
        if (moved >= 0 && moved < list_.Count) list_.Items[static_cast<std::size_t>(moved)] = recNo;
    }
    list_.Delete(pos);
    CurrentRec = pos;
    if (list_.Count == 0) CurrentRec = -1;
    else if (CurrentRec >= list_.Count) CurrentRec = list_.Count - 1;
    Changed = true;
    ChangeStamp = TableStamp();
}

}  // namespace ember
