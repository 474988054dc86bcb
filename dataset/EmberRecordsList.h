#pragma once
// The visible records list of a dataset and the key searches over it and
// over the table's indexes.
//
// The list holds the physical record numbers of the records a dataset shows,
// in the order of its current index, after the dataset's record conditions
// (master-detail, Filter text, SQL row condition), the DISTINCT step and the
// row limits. It is rebuilt from the index when the table's change stamp
// differs from the list's copy (another dataset, an SQL row loop or an index
// rebuild changed the table) and patched in place after a change the dataset
// makes itself, so that posting a record costs one search, not a rebuild.
//
// Key order: every comparison here is the data manager's own (TIndexKey), so
// that a search never disagrees with the arrays it searches. In particular
// DateTime keys order by their stored milliseconds, whatever the day.
//
// The list does not lock: the dataset calls it under its session lock, and
// the data manager takes its own lock inside each of its calls. Records are
// read through TEmberDataManager::GetRecord (whose image lives only until
// the next call; the list copies what it keeps) and index arrays only through
// TEmberDataManager::IndexArray, which builds a stale array first.

#include "storage/ETblArrays.h"

#include <cstdint>
#include <vector>

namespace ember {

class TEmberDataManager;

// What the list asks of the dataset that owns it.
class TemRecordsListOwner {
public:
    virtual ~TemRecordsListOwner() = default;
    // Clears the flag (one per physical record) of every record that the
    // dataset's record conditions hide: master-detail, the Filter text and
    // the SQL row condition. False when no condition is active (the flags are
    // then untouched).
    virtual bool ApplyRecordConditions(TBitsArray& flags) = 0;
    // The DISTINCT step: clears the flag of every record whose distinct key
    // equals its neighbour's; false when the dataset has no distinct fields.
    virtual bool ApplyDistinct(TBitsArray& flags) = 0;
    // Whether one complete record image passes the record conditions.
    virtual bool IsRecordVisible(const std::uint8_t* image) = 0;
    // Whether any record condition or distinct fields are set (the list may
    // then hold fewer records than the index).
    virtual bool HasRecordRestrictions() = 0;
    // When the last ApplyRecordConditions read only some records through an
    // index range: those it kept (any order; every record whose flag it left
    // set is among them). False when any record may have passed.
    virtual bool NarrowedRecords(std::vector<std::int32_t>& recNos) {
        (void)recNos;
        return false;
    }
    // When the only restriction is a record condition that reads an index
    // range (no Filter, master-detail or distinct fields): the records of
    // the range that pass it (any order) and true; false otherwise, having
    // evaluated nothing. Raises what the condition raises.
    virtual bool RangeRecordsOnly(std::int32_t recordCount, std::vector<std::int32_t>& recNos) {
        (void)recordCount;
        (void)recNos;
        return false;
    }
};

class TemRecordsList {
public:
    explicit TemRecordsList(TemRecordsListOwner& owner);
    TemRecordsList(const TemRecordsList&) = delete;
    TemRecordsList& operator=(const TemRecordsList&) = delete;

    // The table the list shows (nullptr: closed). Attaching empties the list
    // and marks it not built; the current index starts at 0.
    void Attach(TEmberDataManager* dm);
    TEmberDataManager* DataManager() const { return dm_; }

    // ---- the list ----------------------------------------------------------
    std::int32_t Count() const { return list_.Count; }
    // The physical record number at a list position (the caller keeps it in
    // range); rebuilds first when the table changed or the list was never
    // built.
    std::int32_t GetRecordsListItem(std::int32_t index);
    // The entry as it stands, without any rebuild.
    std::int32_t Item(std::int32_t index) const { return list_.Items[static_cast<std::size_t>(index)]; }
    const TemIntArray& Items() const { return list_; }
    // Replaces the entries (the current position and the stamp stay).
    void SetRecordList(const TemIntArray& source);
    // Empties the list and marks it not built, as Attach leaves it (the
    // table, the current index and the row limits stay): its next use
    // builds it anew.
    void Forget();

    // Rebuilds the list from the current index (nothing while the table is
    // closed or the list update is deferred). The current record stays
    // current when it is still in the list, else CurrentRec is -1. A failed
    // condition leaves the list empty and the stamp unchanged, so the next
    // access tries again.
    void RebuildRecordList();
    // Rebuilds when the table's change stamp differs from the list's copy.
    void SyncRecordList();
    // The list-update bracket: rebuilds are deferred while it is open; the
    // closing call (or one with force, which closes every level) rebuilds.
    void BeginListUpdate() { ++listUpdateCount_; }
    void EndListUpdate(bool force);
    // Closes one level of the bracket without rebuilding: a list never
    // built is then built at its first use.
    void LeaveListUpdate() {
        if (listUpdateCount_ > 0) --listUpdateCount_;
    }
    bool ListUpdateDeferred() const { return listUpdateCount_ > 0; }
    // Whether the list may hold fewer records than the table: a record
    // condition, distinct fields, a first row above 1 or a row count. The
    // in-place upkeep treats an unrestricted list as the whole index.
    bool IsRecordsListRestricted();

    // ---- positions ---------------------------------------------------------
    // The list position of a physical record number, -1 when it is not in the
    // list: one halving search by the current index, then a walk over the
    // entries whose key equals the record's.
    std::int32_t FindPositionByPhysRecNo(std::int32_t recNo);
    // The list position of a record id, -1 when it is not in the list; with
    // indexPosition its position in the record-id index (index 0) instead.
    // sync: bring the list up to date first. The caller refuses the call
    // while the list update is deferred. A list in record-id order and the
    // record-id index are searched from the id itself (emRecordIdBound: a
    // few record reads); other lists by FindPositionByPhysRecNo.
    std::int32_t FindListPositionByRecordId(std::int32_t recordId, bool useIdIndex, bool indexPosition, bool sync);
    // The position in the record-id index (index 0) of the record with
    // recordId, -1 when no record has it (or no table is open). Raises what
    // a record read raises.
    std::int32_t IdIndexPosition(std::int32_t recordId);

    // ---- key comparison and searches ----------------------------------------
    // The order of key image a against record image b by the first
    // keyFieldCount key fields of index indexNo (-1, 0 or 1).
    int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::int32_t keyFieldCount, std::int32_t indexNo) const;
    // A position in index indexNo for a key image: with a match, the last
    // (last) or first position of the run of equal keys; without one, -1
    // when mustMatch, else the insertion position kept inside 0 .. n - 1.
    std::int32_t SearchIndex(const std::uint8_t* key, std::int32_t indexNo, std::int32_t keyFieldCount, bool last,
                             bool mustMatch);
    // The same over the visible records list by the current index.
    std::int32_t SearchRecordsList(const std::uint8_t* key, std::int32_t keyFieldCount, bool last, bool mustMatch);

    // ---- in-place upkeep after the dataset's own changes ----------------------
    // Each performs the change through the data manager and patches the list;
    // the stamp then matches the table again.
    // Inserts a new record; CurrentRec becomes its position when it is
    // visible.
    void DoInsertRecord(const std::uint8_t* image);
    // Rewrites the record at list position pos (CurrentRec follows it).
    void DoModifyRecord(const std::uint8_t* image, std::int32_t pos);
    // Deletes the record at list position pos.
    void DoDeleteRecord(std::int32_t pos);

    // ---- state the dataset reads and sets --------------------------------------
    std::int32_t CurrentIndex = 0;
    // List position of the current record; -1 before the first.
    std::int32_t CurrentRec = -1;
    // The 1-based number of the first matching row kept (-1: no skip) and
    // the most rows kept (-1: no limit).
    std::int32_t FirstRow = -1;
    std::int32_t RowCount = -1;
    bool Built = false;
    // Set by the in-place upkeep; the find state of the dataset clears it.
    bool Changed = false;
    std::int32_t ChangeStamp = 0;

private:
    std::int32_t TableStamp() const;
    std::int32_t RecordCount() const;
    std::vector<std::uint8_t> CopyRecord(std::int32_t recNo) const;
    // Fills the list from records in list order, applying the row limits,
    // and makes the remembered record current when it is among them.
    void FillList(const std::int32_t* items, std::int32_t entries, const TBitsArray* flags, std::int32_t remembered);
    // The records of recNos in the order of index indexNo, when that
    // index's key holds the record id (so the order is total and sorting
    // gives the array's own order); false otherwise.
    bool SortByIndex(std::vector<std::int32_t>& recNos, std::int32_t indexNo) const;
    // The insertion position of image, the image of record recNo, among the
    // list's first Count entries (all key fields of the current index).
    std::int32_t ListInsertPosition(const std::uint8_t* image, std::int32_t recNo);
    std::int32_t Search(const TemIntArray& array, std::int32_t n, const std::uint8_t* key, std::int32_t indexNo,
                        std::int32_t keyFieldCount, bool last, bool mustMatch);

    TemRecordsListOwner& owner_;
    TEmberDataManager* dm_ = nullptr;
    TemIntArray list_;
    std::int32_t listUpdateCount_ = 0;
};

}  // namespace ember
