/*
 * Presents one table of an Ember database as a dataset in the framework's sense: it attaches to a
 * database, opens the table's data manager, and turns fetches, field access and edits into
 * operations on stored records. Opening runs from the database link through the table to
 * definitions, bound fields, buffer size and index, and closing undoes that. Navigation works on a
 * list of visible records (list_) whose position runs from -1, before the first, to Count(), past
 * the last. Records are identified by record id rather than position, because the list may be
 * rebuilt under the cursor. BLOB values wait in a stream cache for one record and reach the table
 * when the record is posted.
 */
#include "dataset/EmberDataset.h"

#include "dataset/EmberDatabase.h"
#include "dataset/EmberSession.h"
#include "engine/EmberDataManager.h"
#include "engine/EmberDatabaseManager.h"
#include "platform/DateUtils.h"
#include "platform/SysUtils.h"
#include "storage/ETblError.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ember {

namespace {

// Callers rely on this not returning: the cases of the switch in OpenTable have no break, and
// GetIndexField ends with a call to it instead of a return.
[[noreturn]] void Raise(const std::string& message) { throw rtl::Exception(message); }

// The offsets of the bookmark area within a record buffer.
constexpr std::int32_t kBookmarkFlagOffset = 4;
// The first four bytes hold the record id, which is the bookmark, and the byte at offset 4 holds
// the flag. The area follows the stored record and precedes the calculated fields: with a
// recordSize of 100 the id is at 100, the flag at 104 and the calculated fields start at 108.
constexpr std::int32_t kBookmarkAreaSize = 8;

// A DateTime value (stored milliseconds) whose date part is day 0 reads as
// null, as a Date whose day number is 0 does.
bool IsZeroDate(rtl::TFieldType type, const std::uint8_t* p) {
    // The value is copied out instead of read through a cast pointer, since a field may start at
    // any offset of the record and need not be aligned.
    if (type == rtl::ftDate) {
        std::int32_t day;
        std::memcpy(&day, p, 4);
        return day == 0;
    }
    if (type == rtl::ftDateTime) {
        double ms;
        std::memcpy(&ms, p, 8);
        // Rounding to a 64-bit integer has no defined result for infinities, NaN or values beyond
        // its range (about 9.22e18), so these are sorted out first and count as values that are
        // not null.
        if (!std::isfinite(ms) || std::fabs(ms) >= 9.0e18) return false;
        // The time of day is not looked at, so a value with a time on day 0 is null as well.
        return rtl::MSecsToTimeStamp(static_cast<std::int64_t>(std::llround(ms))).Date == 0;
    }
    return false;
}

// Closes a list-update bracket on every path.
class TemListUpdate {
public:
    // Opening the bracket defers building the record list. Callers call End() on success, where an
    // error of the list build may reach them; the destructor covers the paths left by an
    // exception.
    explicit TemListUpdate(TEmberDataset& ds) : ds_(ds) { ds_.BeginListUpdate(); }
    ~TemListUpdate() {
        if (done_) return;
        // The destructor may run while another exception is unwinding, and a second one leaving it
        // would end the program.
        try {
            ds_.EndListUpdate(false);
        } catch (...) {
        }
    }
    void End() {
        // Marked before the call, so that a failing EndListUpdate is not repeated by the
        // destructor and the nesting count stays right.
        done_ = true;
        ds_.EndListUpdate(false);
    }
    TemListUpdate(const TemListUpdate&) = delete;
    TemListUpdate& operator=(const TemListUpdate&) = delete;

private:
    TEmberDataset& ds_;
    bool done_ = false;
};

// Raises a counter for a scope.
class TemCounterScope {
public:
    // A count and not a flag, because the steps nest: OpenCursor leads to InternalOpen and that to
    // OpenTable, and leaving the inner one must not end the outer one's transition.
    explicit TemCounterScope(int& n) : n_(n) { ++n_; }
    ~TemCounterScope() { --n_; }
    TemCounterScope(const TemCounterScope&) = delete;
    TemCounterScope& operator=(const TemCounterScope&) = delete;

private:
    int& n_;
};

}  // namespace


// ---------------------------------------------------------------------------
// Construction.

TEmberDataset::TEmberDataset(rtl::TComponent* owner) : rtl::TDataSet(owner), list_(*this) {}

TEmberDataset::~TEmberDataset() {
    // The master must not reach a dataset that is going.
    DestroyMasterLink();
    // The framework cannot reach this class's slots from its own destructor.
    try {
        // SetActive ignores a deactivation while the counter is above 0, so a raised counter would
        // turn this close into nothing.
        transition_ = 0;
        Close();
    } catch (...) {
    }
    try {
        // Releases the flags from the lowest bit up; with bits 0 and 2 set it clears flag 0, then
        // flag 2, and the last one detaches the dataset from its database. SetDBFlag clears the
        // bit before it releases anything.
        while (dbFlags_ != 0) {
            int flag = 0;
            while ((dbFlags_ >> flag & 1u) == 0) ++flag;
            SetDBFlag(flag, false);
        }
    } catch (...) {
        dbFlags_ = 0;
    }
    // A work table lives no longer than its dataset.
    try {
        DropWorkTable();
    } catch (...) {
    }
    FreeBLOBCache();
}

// Looks the session up by its name on each call and falls back to the default session when no
// session has that name. It does not go through database_, so the methods can take the session
// lock before a database is attached.
TEmberSession* TEmberDataset::GetSession() {
    TEmberSession* s = emSessions().FindSession(sessionName_);
    return s != nullptr ? s : emGetDefaultSession();
}

void TEmberDataset::SetNameProperty(std::string& property, const std::string& value) {
    // While the component is read, only the value is kept.
    if (ComponentState().Contains(rtl::csReading)) {
        property = value;
        return;
    }
    // Setting the present value again is allowed on an open dataset; a different value is refused
    // there by CheckInactive, before the property changes.
    if (value == property) return;
    CheckInactive();
    property = value;
    DataEvent(rtl::dePropertyChange, 0);
}

void TEmberDataset::SetTableName(const std::string& value) { SetNameProperty(tableName_, value); }

void TEmberDataset::SetSessionName(const std::string& value) { SetNameProperty(sessionName_, value); }

// Unlike the table and session names, this closes an open dataset instead of refusing the change.
// DatabaseName and DatabaseFileName exclude each other: a non-empty value clears the other one, an
// empty value clears just its own.
void TEmberDataset::SetDatabaseName(const std::string& value) {
    Close();
    if (!value.empty()) databaseFileName_.clear();
    databaseName_ = value;
}

void TEmberDataset::SetDatabaseFileName(const std::string& value) {
    Close();
    if (!value.empty()) databaseName_.clear();
    databaseFileName_ = value;
}

void TEmberDataset::SetActive(bool value) {
    // A manager deactivates its datasets while it lets them go; during the
    // dataset's own open or close that is part of the same step.
    if (!value && transition_ > 0) return;
    rtl::TDataSet::SetActive(value);
}

TEmberDatabaseView* TEmberDataset::GetDatabase() const { return database_; }

void TEmberDataset::DoBuildIndexesProgress(bool start, bool finish, double percentDone) {
    if (OnBuildIndexesProgress) OnBuildIndexesProgress(this, percentDone, start, finish);
}

void TEmberDataset::Disconnect() {
    const TemSessionLock lock(GetSession());
    // Close leads to CloseCursor, which gives up the cursor's flag and with it the database link.
    // A dataset that is not active can still be attached, for example while it reads definitions;
    // it has no cursor to close and is just taken off the database's list.
    if (Active()) {
        Close();
    } else if (TEmberDatabase* db = database_) {
        db->RemoveDataSet(this);
    }
}

// ---------------------------------------------------------------------------
// The database link.

void TEmberDataset::CheckDBSessionName() {
    // Moves a database component from the default session to the session this dataset names. This
    // happens when the named session exists but has no matching database while the default session
    // has one; in the other cases nothing changes. It runs before OpenDatabase, so that the named
    // session then finds the component.
    if (sessionName_.empty() || databaseName_.empty()) return;
    TEmberSession* named = emSessions().FindSession(sessionName_);
    if (named == nullptr || named->FindDatabaseForOwner(databaseName_, databaseFileName_, Owner()) != nullptr) return;
    TEmberSession* def = emGetDefaultSession();
    if (def == nullptr) return;
    if (TEmberDatabase* db = def->FindDatabaseForOwner(databaseName_, databaseFileName_, Owner())) {
        db->SetSessionName(sessionName_);
        db->CheckSessionName(true);
    }
}

// The flags are the reasons for which the dataset needs its database, used like a reference count.
// The first one set opens the database and joins its dataset list, the last one cleared leaves the
// list and releases the database. Setting a set flag or clearing a clear one does nothing, and
// numbers outside 0 to 15 are ignored.
void TEmberDataset::SetDBFlag(int flag, bool value) {
    if (flag < 0 || flag > 15) return;
    const std::uint32_t bit = 1u << flag;
    if (value) {
        if ((dbFlags_ & bit) != 0) return;
        if (dbFlags_ == 0) {
            databaseManager_ = nullptr;
            CheckDBSessionName();
            TEmberDatabase* db = emSessions().GetSession(sessionName_)->OpenDatabase(databaseName_, databaseFileName_,
                                                                                    Owner());
            database_ = db;
            db->AddDataSet(this);
            databaseManager_ = db->Handle();
        }
        // The bit is recorded after the attachment has worked. If OpenDatabase throws, dbFlags_ is
        // still 0 and the next attempt starts again from the beginning.
        dbFlags_ |= bit;
        return;
    }
    if ((dbFlags_ & bit) == 0) return;
    dbFlags_ &= ~bit;
    if (dbFlags_ != 0) return;
    // The fields are cleared before the database is told, so that code called back from
    // RemoveDataSet or ReleaseDatabase finds a dataset without a database and does not release it
    // twice.
    TEmberDatabase* db = database_;
    database_ = nullptr;
    databaseManager_ = nullptr;
    if (db != nullptr) {
        db->RemoveDataSet(this);
        if (TEmberSession* s = db->Session()) s->ReleaseDatabase(db);
    }
}

// ---------------------------------------------------------------------------
// Opening and closing.

void TEmberDataset::OpenCursor(bool infoQuery) {
    const TemSessionLock lock(GetSession());
    TemCounterScope t(transition_);
    // Must come before the base call, which leads to InternalOpen: OpenTable then finds
    // databaseManager_ set and does not attach under the table-info flag.
    SetDBFlag(emDBFlagCursor, true);
    rtl::TDataSet::OpenCursor(infoQuery);
}

void TEmberDataset::CloseCursor() {
    const TemSessionLock lock(GetSession());
    TemCounterScope t(transition_);
    // The flag goes after the base close on both paths. CloseTable still needs databaseManager_ to
    // sign off, and clearing the last flag sets that pointer to null.
    try {
        rtl::TDataSet::CloseCursor();
    } catch (...) {
        SetDBFlag(emDBFlagCursor, false);
        throw;
    }
    SetDBFlag(emDBFlagCursor, false);
}

// Signs the dataset off from the manager before asking whether the manager is unused, as the
// dataset would otherwise count as a user. The pointer itself is cleared by SetDBFlag when the
// last flag goes.
void TEmberDataset::LeaveDatabaseManager() {
    if (databaseManager_ == nullptr) return;
    databaseManager_->DisconnectDataset(this);
    // Freed by the registry when this was the last user (the database's
    // own attachment normally keeps it).
    emFreeDatabaseManagerIfUnused(databaseManager_);
}

void TEmberDataset::OpenTable() {
    const TemSessionLock lock(GetSession());
    TemCounterScope t(transition_);
    // A dataset without a cursor (reading definitions) attaches for the time
    // its table stays connected; CloseTable lets go again.
    if (databaseManager_ == nullptr) SetDBFlag(emDBFlagTableInfo, true);
    TemDataManagerRef handle;
    int result;
    // Two registrations are made, first with the database manager and then with the data manager
    // of the table. When a step throws they are undone from the inside out: the table handle, the
    // database manager, then the table-info flag. Clearing that flag does nothing when the table
    // was opened for a cursor.
    try {
        databaseManager_->ConnectDataset(this);
        handle = emGetDataManager(tableName_, databaseManager_);
        result = static_cast<TEmberDataManager*>(handle.get())->ConnectDataset(this);
    } catch (...) {
        handle.reset();
        LeaveDatabaseManager();
        SetDBFlag(emDBFlagTableInfo, false);
        throw;
    }
    // ConnectDataset reports the expected failures as a code and not as an exception. They need
    // the same undoing before the code is turned into a message.
    if (result != emOpenOk) {
        handle.reset();
        LeaveDatabaseManager();
        SetDBFlag(emDBFlagTableInfo, false);
        tableOpen_ = false;
        switch (result) {
        case emOpenNoTable: Raise("TEmberDataset.OpenTable - table \"" + tableName_ + "\" does not exist.");
        case emOpenBadPassword: Raise("TEmberDataset.OpenTable - invalid password.");
        case emOpenFailed:
            Raise("TEmberDataset.OpenTable - table \"" + tableName_ +
                  "\" does not exist or some files of table are missed or locked.");
        default: Raise("TEmberDataset.OpenTable - error.");
        }
    }
    TEmberDataManager* dm = static_cast<TEmberDataManager*>(handle.get());
    // dmHandle_ keeps the data manager alive; dm_ and the pointer given to list_ are plain copies
    // of it. CloseTable must therefore clear both before the handle goes.
    dmHandle_ = std::move(handle);
    dm_ = dm;
    tableOpen_ = true;
    SetBookmarkSize(kBookmarkAreaSize);
    list_.Attach(dm);
    newRecord_ = false;
    rereading_ = false;
    // One slot for each stored field, BLOB or not, so that a stored field number indexes the cache
    // directly. A table without BLOBs gets no slots, and the range checks of the BLOB methods then
    // refuse every field.
    blobCache_.assign(HasBLOBs() ? dm->Table().fieldHeaderList.size() : 0, BLOBCacheEntry{});
    // By now the dataset is fully connected, so a failure here is undone by CloseTable and not by
    // the steps used above.
    try {
        ReadIndexDefs();
    } catch (...) {
        CloseTable();
        throw;
    }
}

void TEmberDataset::CloseTable() {
    const TemSessionLock lock(GetSession());
    TemCounterScope t(transition_);
    FreeBLOBCache();
    blobCache_.clear();
    TEmberDataManager* dm = dm_;
    // The handle moves to a local and the fields are emptied before the data manager is told, so
    // that anything called back from DisconnectDataset sees a dataset whose table is already
    // closed.
    TemDataManagerRef handle = std::move(dmHandle_);
    dm_ = nullptr;
    list_.Attach(nullptr);
    indexSelected_ = false;
    tableOpen_ = false;
    // The last dataset closes the table; the handle keeps the instance
    // alive until it goes at the end of this call.
    if (dm != nullptr) dm->DisconnectDataset(this);
    LeaveDatabaseManager();
    // Comes after LeaveDatabaseManager, because clearing the last flag sets databaseManager_ to
    // null. When a cursor is open its own flag keeps the database attached until CloseCursor.
    SetDBFlag(emDBFlagTableInfo, false);
}

void TEmberDataset::InternalOpen() {
    const TemSessionLock lock(GetSession());
    gotoRecordId_ = -1;
    // The bracket ends on every path: a failed open must not leave the
    // list deferred for good.
    TemListUpdate bracket(*this);
    // During a reopen InternalClose left the table connected, so the same data manager is used
    // again and just the fields, buffers and index are set up anew.
    if (!reopening_) OpenTable();
    tableOpen_ = true;
    InternalInitFieldDefs();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    // Computed after the fields are bound, since binding fixes the size of the calculated part. A
    // 120-byte record with 24 bytes of calculated fields gives 120 + 8 + 24 = 152: record at 0,
    // bookmark area at 120, calculated fields at 128.
    bufferSize_ = RecordSizeOfTable() + kBookmarkAreaSize + CalcFieldsSize();
    indexSelected_ = true;
    // Runs inside the bracket, so OpenIndex just notes the index number. The list is built when
    // the bracket ends, in the order of the index finally chosen.
    ApplyIndexProperties();
    bracket.End();
}

void TEmberDataset::InternalClose() {
    const TemSessionLock lock(GetSession());
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    // With reopening_ set the table stays connected for the InternalOpen that follows.
    if (tableOpen_ && !reopening_) CloseTable();
    fieldListApplied_ = false;
}

void TEmberDataset::InternalHandleException() { rtl::ApplicationHandleException(this); }

// Fills the definitions from the table's stored field headers. On a closed dataset it connects the
// table, calls itself once with dm_ set, and disconnects again, also when the inner call throws.
void TEmberDataset::InternalInitFieldDefs() {
    const TemSessionLock lock(GetSession());
    // The projection made the definitions.
    if (fieldListApplied_) return;
    if (dm_ == nullptr) {
        // A closed dataset connects its table for the call.
        OpenTable();
        try {
            InternalInitFieldDefs();
        } catch (...) {
            CloseTable();
            throw;
        }
        CloseTable();
        return;
    }
    FieldDefs().Clear();
    storedFieldDefs_.Clear();
    const TTableDefinition& t = dm_->Table();
    for (const FieldHeaderType& f : t.fieldHeaderList) {
        // The stored size of a string includes its terminator, which the definition leaves out: a
        // string of 21 stored bytes is defined as 20, a wide string of 42 bytes as 40. Bytes
        // fields keep their full size, other types have 0.
        int size = 0;
        if (f.FieldType == rtl::ftString) size = f.Size - 1;
        else if (f.FieldType == rtl::ftWideString) size = f.Size - 2;
        else if (f.FieldType == rtl::ftBytes) size = f.Size;
        FieldDefs().Add(f.Name, f.FieldType, size, f.Required);
    }
    // A visible record id becomes the last column. Its number is thus the count of stored fields,
    // the value by which the field methods recognise it.
    if (t.tableHeader.AutoIncFlag == emAutoIncVisible)
        FieldDefs().Add(t.tableHeader.RecordIdFieldName, rtl::ftAutoInc, 0, false);
    // The same definitions, checked once.
    storedFieldDefs_.Assign(FieldDefs());
}

std::int32_t TEmberDataset::RecordSizeOfTable() const { return dm_ != nullptr ? dm_->Table().recordSize : 0; }

bool TEmberDataset::HasBLOBs() const { return dm_ != nullptr && dm_->Table().hasBLOBs; }

std::int32_t TEmberDataset::RecordIdOf(const std::uint8_t* buffer) const { return dm_->Table().GetRecordId(buffer); }

// ---------------------------------------------------------------------------
// Record buffers.

rtl::TRecordBuffer TEmberDataset::AllocRecordBuffer() {
    // bufferSize_ is set in InternalOpen, so no buffer can be made before the dataset has been
    // opened.
    if (bufferSize_ <= 0) Raise("Error in TEmberDataSet.AllocRecordBuffer - AllocMem returns 0 pointer.");
    // The trailing parentheses zero the memory, so a fresh buffer carries record id 0 and has no
    // calculated values set.
    return new std::uint8_t[static_cast<std::size_t>(bufferSize_)]();
}

void TEmberDataset::FreeRecordBuffer(rtl::TRecordBuffer& buffer) {
    delete[] buffer;
    buffer = nullptr;
}

// Gives the size of the whole buffer, bookmark area and calculated fields included, not the size
// of the record in the table.
int TEmberDataset::GetRecordSize() {
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataSet.GetRecordCount - no table was opened.");
    return bufferSize_;
}

int TEmberDataset::GetRecordCount() {
    const TemSessionLock lock(GetSession());
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataSet.GetRecordCount - no table was opened.");
    // Counts the visible records list, brought up to date first, and not the records stored in the
    // table.
    SyncRecordList();
    return list_.Count();
}

void TEmberDataset::InternalInitRecord(rtl::TRecordBuffer buffer) {
    // Makes an empty record: all bytes zero, every field null, and a provisional record id. A set
    // bit in the bitmap means null. With 10 fields and a 2-byte bitmap, bits 0 to 9 stay set and
    // 10 to 15 are cleared.
    const TemSessionLock lock(GetSession());
    if (dm_ == nullptr) return;
    const TTableDefinition& t = dm_->Table();
    std::memset(buffer, 0, static_cast<std::size_t>(t.recordSize));
    std::memset(buffer + t.nullBitmapOffset, 0xFF, static_cast<std::size_t>(t.nullBitmapSize));
    // Only the bits of the fields count; the rest of the bitmap stays clear.
    for (std::int32_t i = static_cast<std::int32_t>(t.fieldHeaderList.size()); i < t.nullBitmapSize * 8; ++i)
        t.SetFieldNull(buffer, i, false);
    // The provisional id is one above the last one given out, which is how GetRecord recognises a
    // record not yet stored. The sum is done unsigned because signed overflow is undefined; after
    // 2147483647 it wraps to the lowest negative number. CheckKeys replaces the id on posting if
    // it was taken meanwhile.
    t.SetRecordId(buffer, static_cast<std::int32_t>(static_cast<std::uint32_t>(t.tableHeader.LastRecordId) + 1u));
}

// A calculated value starts with a byte that tells whether it is set, so zeroing the area makes
// all of them null.
void TEmberDataset::ClearCalcFields(rtl::TRecordBuffer buffer) {
    if (CalcFieldsSize() > 0 && buffer != nullptr)
        std::memset(buffer + RecordSizeOfTable() + kBookmarkAreaSize, 0, static_cast<std::size_t>(CalcFieldsSize()));
}

// ---------------------------------------------------------------------------
// The visible records list.

void TEmberDataset::RebuildRecordList() {
    const TemSessionLock lock(GetSession());
    // The list takes its order from the index, so the index must be built first. While the list is
    // deferred this is skipped.
    if (dm_ != nullptr && !list_.ListUpdateDeferred()) EnsureIndexBuilt(list_.CurrentIndex);
    list_.RebuildRecordList();
}

void TEmberDataset::SyncRecordList() {
    const TemSessionLock lock(GetSession());
    list_.SyncRecordList();
}

void TEmberDataset::BeginListUpdate() {
    const TemSessionLock lock(GetSession());
    list_.BeginListUpdate();
}

void TEmberDataset::EndListUpdate(bool force) {
    const TemSessionLock lock(GetSession());
    list_.EndListUpdate(force);
}

void TEmberDataset::FlushBuffers() {
    const TemSessionLock lock(GetSession());
    if (dm_ != nullptr) dm_->FlushBuffers();
}

void TEmberDataset::OpenWithoutList() {
    const TemSessionLock lock(GetSession());
    // Open has its own list bracket inside this one, so the end of the inner bracket does not
    // build the list. Leaving with LeaveListUpdate instead of EndListUpdate then drops the
    // deferral without building it either.
    list_.BeginListUpdate();
    try {
        Open();
    } catch (...) {
        list_.LeaveListUpdate();
        throw;
    }
    list_.LeaveListUpdate();
}

bool TEmberDataset::ResetUnlistedCursor() noexcept {
    // Puts an open cursor back to its freshly opened state without closing it, so that another
    // statement can use it. It answers false, and the caller cannot reuse the cursor, when
    // something was set that it does not undo: an index choice, an applied projection, a filter or
    // a data source. Being noexcept, it also turns failures of its steps into false.
    if (!Active() || State() != rtl::dsBrowse || dm_ == nullptr) return false;
    if (!indexName_.empty() || !indexFieldNames_.empty() || fieldListApplied_) return false;
    if (Filtered() || GetDataSource() != nullptr) return false;
    try {
        // A projection only stored, never applied, changed nothing yet.
        fieldNames_.Clear();
        fieldAliases_.Clear();
    } catch (...) {
        return false;
    }
    // Everything that narrowed the last statement's rows goes: its condition, its row limits and
    // its distinct fields.
    sqlCondition_ = nullptr;
    list_.FirstRow = -1;
    list_.RowCount = -1;
    distinctFields_.clear();
    distinctIndex_ = -1;
    while (list_.ListUpdateDeferred()) list_.LeaveListUpdate();
    // A list that a statement built (the rows of an UPDATE or DELETE) goes:
    // the next statement's condition builds its own at its first use. The
    // cursor then stands before its first row, as an open on an unbuilt
    // list leaves it.
    list_.Forget();
    ClearBuffers();
    try {
        // As freshly allocated: a record id left in a buffer would pass for
        // the current row of the next statement's list.
        for (int i = 0; i <= BufferCount(); ++i)
            if (rtl::TRecordBuffer b = Buffers(i)) std::memset(b, 0, static_cast<std::size_t>(bufferSize_));
    } catch (...) {
        return false;
    }
    return true;
}

std::int32_t TEmberDataset::GetRecordsListItem(std::int32_t index) {
    const TemSessionLock lock(GetSession());
    return list_.GetRecordsListItem(index);
}

std::int32_t TEmberDataset::FindListPositionByRecordId(std::int32_t recordId, bool useIdIndex, bool indexPosition) {
    const TemSessionLock lock(GetSession());
    const bool editing = State() == rtl::dsEdit || State() == rtl::dsInsert;
    // During an edit or insert the list is left as it is, so that the search does not rebuild it
    // under a record still being changed.
    if (!editing) list_.SyncRecordList();
    // While the list is deferred there may be no list to search, and a position taken from an old
    // one would mislead the caller.
    if (list_.ListUpdateDeferred()) throw ETblException(1089, Name());
    return list_.FindListPositionByRecordId(recordId, useIdIndex, indexPosition, false);
}

std::int32_t TEmberDataset::ListPositionOf(std::int32_t recordId) {
    // Mostly the cursor still stands on that record: one read, no search.
    const std::int32_t p = list_.CurrentRec;
    // Both bounds are tested because the position is -1 before the first record and Count() past
    // the last one, and neither has a list item.
    if (p >= 0 && p < list_.Count() && RecordIdOf(dm_->GetRecord(list_.Item(p))) == recordId) return p;
    return list_.FindListPositionByRecordId(recordId, false, false, false);
}

std::int32_t TEmberDataset::FindPositionByPhysRecNo(std::int32_t recNo) {
    const TemSessionLock lock(GetSession());
    return list_.FindPositionByPhysRecNo(recNo);
}

void TEmberDataset::SetTablePositionByPhysRecNo(std::int32_t recNo) {
    const TemSessionLock lock(GetSession());
    const std::int32_t p = list_.FindPositionByPhysRecNo(recNo);
    if (p < 0)
        Raise("TEmberDataSet.SetTablePositionByPhysRecNo - record not found, physRecNo = " + rtl::IntToStr(recNo) +
              ", result = " + rtl::IntToStr(p) + ", recCount = " + rtl::IntToStr(list_.Count()));
    // Moves the list position alone; the framework's record buffers are not reloaded here.
    list_.CurrentRec = p;
}

std::int32_t TEmberDataset::PhysRecNoOfRecordId(std::int32_t recordId) {
    const TemSessionLock lock(GetSession());
    if (dm_ == nullptr) return -1;
    // The record-id index finds the place from the id itself: every insert
    // asks for a new id past the stored ones, which costs two reads there
    // where a halving search reads a record per step across the table.
    const std::int32_t p = list_.IdIndexPosition(recordId);
    // Index 0 is ordered by record id, and its entry at the found place is the physical record
    // number. A place below 0 means that no stored record has this id.
    return p < 0 ? -1 : dm_->IndexArray(0).Items[static_cast<std::size_t>(p)];
}

int TEmberDataset::CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::int32_t keyFieldCount,
                               std::int32_t indexNo) {
    return list_.CompareKeys(a, b, keyFieldCount, indexNo);
}

std::int32_t TEmberDataset::SearchIndex(const std::uint8_t* key, std::int32_t indexNo, std::int32_t keyFieldCount,
                                        bool last, bool mustMatch) {
    const TemSessionLock lock(GetSession());
    return list_.SearchIndex(key, indexNo, keyFieldCount, last, mustMatch);
}

std::int32_t TEmberDataset::SearchRecordsList(const std::uint8_t* key, std::int32_t keyFieldCount, bool last,
                                              bool mustMatch) {
    const TemSessionLock lock(GetSession());
    return list_.SearchRecordsList(key, keyFieldCount, last, mustMatch);
}

bool TEmberDataset::HasRecordRestrictions() {
    // A master link counts just while it is active and names linking fields; a link without fields
    // restricts nothing.
    return Filtered() || sqlCondition_ != nullptr || !distinctFields_.empty() ||
           (masterLink_ != nullptr && masterLink_->Active() && !masterLink_->Fields().Empty());
}

// ---------------------------------------------------------------------------
// Field data.

std::uint8_t* TEmberDataset::GetActiveRecBuf() {
    // A record image under the row condition's test is only read.
    if (evalBuffer_ != nullptr) return const_cast<std::uint8_t*>(evalBuffer_);
    // The order of these tests matters: a record under a row condition comes first, then the
    // buffer of an SQL insert, and after them the dataset state decides. The field and BLOB
    // methods get their record here and thus work the same in all these situations.
    if (sqlInsert_) return sqlBuffer_.data();
    switch (State()) {
    // On an empty dataset the active buffer holds no record, so null is returned; GetFieldData
    // then reports no value, and a BLOB stream stays unopened.
    case rtl::dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
    case rtl::dsEdit:
    case rtl::dsInsert: return ActiveBuffer();
    case rtl::dsCalcFields: return CalcBuffer();
    case rtl::dsFilter: return filterBuffer_;
    default: return nullptr;
    }
}

// Turns a column of the projection into a stored field number. With a map of {3, -1} over a table
// of 8 fields, column 1 gives 3, column 2 gives 8, the record id's number, and column 3 gives -1.
// A FieldNo of 0 becomes the largest unsigned number and fails the range test too.
std::int32_t TEmberDataset::ProjectedFieldNo(const rtl::TField* field) const {
    // A projected column: the map names the stored field (-1 the record id).
    const auto column = static_cast<std::size_t>(field->FieldNo() - 1);
    if (column >= fieldMap_.size()) return -1;
    const std::int32_t n = fieldMap_[column];
    if (n >= 0) return n;
    return dm_ != nullptr ? static_cast<std::int32_t>(dm_->Table().fieldHeaderList.size()) : -1;
}

// Returns whether the field has a value and copies it when a buffer is given. A null buffer is
// allowed and asks just whether the field is null.
bool TEmberDataset::GetFieldData(rtl::TField* field, void* buffer) {
    const TemSessionLock lock(GetSession());
    std::uint8_t* rec = GetActiveRecBuf();
    if (!tableOpen_ || dm_ == nullptr || rec == nullptr || field == nullptr) return false;
    const TTableDefinition& t = dm_->Table();
    if (field->FieldKind() != rtl::fkData) {
        // Fields that are not stored lie behind the bookmark area: one byte that tells whether a
        // value is set, followed by the value.
        const std::uint8_t* p = rec + t.recordSize + kBookmarkAreaSize + field->Offset();
        const bool has = p[0] != 0;
        if (has && buffer != nullptr) std::memcpy(buffer, p + 1, static_cast<std::size_t>(field->DataSize()));
        return has;
    }
    const std::int32_t n = StoredFieldNo(field);
    const std::int32_t fieldCount = static_cast<std::int32_t>(t.fieldHeaderList.size());
    if (n < 0 || n > fieldCount) return false;
    // The record id is stored behind the field data and is never null.
    if (n == fieldCount) {
        if (buffer != nullptr) std::memcpy(buffer, rec + t.fieldDataSize, 4);
        return true;
    }
    if (t.IsFieldNull(rec, n)) return false;
    const FieldHeaderType& h = t.fieldHeaderList[static_cast<std::size_t>(n)];
    // The value of a BLOB is not in the record buffer. Nothing is copied, and callers read it
    // through a stream.
    if (IsBLOBFieldType(h.FieldType)) return true;
    const std::uint8_t* p = rec + t.fieldOffsets[static_cast<std::size_t>(n)];
    if (IsZeroDate(h.FieldType, p)) return false;
    if (buffer != nullptr) {
        // Copies the smaller of the two sizes, so that neither the caller's buffer nor the stored
        // field is overrun: with a DataSize of 11 and 21 stored bytes, 11 are copied.
        const int size = field->DataSize() > 0 ? std::min(field->DataSize(), h.Size) : h.Size;
        std::memcpy(buffer, p, static_cast<std::size_t>(size));
    }
    return true;
}

// Writes a value into the active record buffer, not into the table; a null source pointer clears
// the field. States in which no record is being changed or calculated raise error 1085.
void TEmberDataset::SetFieldData(rtl::TField* field, const void* buffer) {
    const TemSessionLock lock(GetSession());
    const rtl::TDataSetState state = State();
    if (state != rtl::dsEdit && state != rtl::dsInsert && state != rtl::dsCalcFields && state != rtl::dsFilter &&
        state != rtl::dsNewValue && state != rtl::dsInternalCalc)
        throw ETblException(1085, Name());
    std::uint8_t* rec = GetActiveRecBuf();
    // Nothing is touched without a table and a record to write into.
    if (!tableOpen_ || dm_ == nullptr || rec == nullptr || field == nullptr) return;
    const TTableDefinition& t = dm_->Table();
    const auto* src = static_cast<const std::uint8_t*>(buffer);
    const std::int32_t fieldCount = static_cast<std::int32_t>(t.fieldHeaderList.size());
    bool changed = true;
    if (field->FieldKind() != rtl::fkData) {
        std::uint8_t* p = rec + t.recordSize + kBookmarkAreaSize + field->Offset();
        p[0] = src != nullptr ? 1 : 0;
        if (src != nullptr) std::memcpy(p + 1, src, static_cast<std::size_t>(field->DataSize()));
    } else {
        const std::int32_t n = StoredFieldNo(field);
        if (n < 0) return;
        if (n > fieldCount) Raise("Error in TEmberDataSet.SetFieldData - FieldNo > fieldCount.");
        if (n == fieldCount) {
            // The record id is the table's to give, except when an import
            // or restructuring keeps the old ones.
            if (!KeepRecordIds || src == nullptr) return;
            std::memcpy(rec + t.fieldDataSize, src, 4);
            // Without a visible record id column there is nothing whose change would have to be
            // shown, so no event is sent.
            changed = t.tableHeader.AutoIncFlag == emAutoIncVisible;
        } else {
            const FieldHeaderType& h = t.fieldHeaderList[static_cast<std::size_t>(n)];
            // Runs before the record is touched, so a validation that throws leaves the old value
            // in place.
            field->Validate(buffer);
            // Empty strings and dates of day 0 are stored as null, as GetFieldData reads such
            // dates. A required string field set to an empty string therefore fails
            // CheckRequiredFields on posting.
            bool isNull = src == nullptr;
            if (!isNull) {
                if (h.FieldType == rtl::ftString) isNull = src[0] == 0;
                else if (h.FieldType == rtl::ftWideString) isNull = src[0] == 0 && src[1] == 0;
                else if (h.FieldType == rtl::ftDate || h.FieldType == rtl::ftDateTime) isNull = IsZeroDate(h.FieldType, src);
            }
            t.SetFieldNull(rec, n, isNull);
            // A null BLOB keeps no value: the emptied cache stream deletes
            // the stored one when the record is posted.
            if (isNull && IsBLOBFieldType(h.FieldType)) BLOBCacheStream(n, rtl::bmWrite);
            // A null field keeps whatever bytes it had, as the null bit alone decides. A BLOB that
            // is not null gets its bytes through its stream and not from here.
            if (!isNull && !IsBLOBFieldType(h.FieldType)) {
                std::uint8_t* p = rec + t.fieldOffsets[static_cast<std::size_t>(n)];
                // Leaves room for the terminator: of a string field with 21 bytes at most 20 are
                // copied, and byte 20 is set to 0.
                std::int32_t size = h.Size;
                if (h.FieldType == rtl::ftString) size = h.Size - 1;
                else if (h.FieldType == rtl::ftWideString) size = h.Size - 2;
                if (field->DataSize() > 0) size = std::min(size, field->DataSize());
                std::memcpy(p, src, static_cast<std::size_t>(size));
                // Strings stay terminated whatever the caller's buffer held.
                if (h.FieldType == rtl::ftString) p[h.Size - 1] = 0;
                if (h.FieldType == rtl::ftWideString) p[h.Size - 2] = p[h.Size - 1] = 0;
            }
        }
    }
    // Values set while calculating or filtering are not edits of the record, so no change is
    // announced for them.
    if (changed && state != rtl::dsCalcFields && state != rtl::dsFilter && state != rtl::dsNewValue)
        DataEvent(rtl::deFieldChange, reinterpret_cast<std::intptr_t>(field));
}

// ---------------------------------------------------------------------------
// BLOB values.

void TEmberDataset::FreeBLOBCache() {
    // The streams go but the slots stay, so field numbers still fit. A TEmberBlobStream that is
    // still open shares ownership of its stream and can go on using it.
    for (BLOBCacheEntry& e : blobCache_) e.Stream.reset();
}

// Called when a BLOB stream is closed: makes the field's null bit agree with the cached value, an
// empty stream meaning null. The range check also turns away the record id column and tables
// without BLOBs, which have no slot.
void TEmberDataset::CloseBlob(rtl::TField* field) {
    const TemSessionLock lock(GetSession());
    std::uint8_t* rec = GetActiveRecBuf();
    const std::int32_t n = StoredFieldNo(field);
    if (rec == nullptr || dm_ == nullptr || n < 0 || n >= static_cast<std::int32_t>(blobCache_.size())) return;
    const auto& s = blobCache_[static_cast<std::size_t>(n)].Stream;
    if (s) dm_->Table().SetFieldNull(rec, n, s->Size() == 0);
}

std::unique_ptr<rtl::TStream> TEmberDataset::CreateBlobStream(rtl::TField* field, rtl::TBlobStreamMode mode) {
    const TemSessionLock lock(GetSession());
    if (mode != rtl::bmRead && readOnly_) Raise("Error in TEmberDataset.CreateBlobStream - Dataset is read only!");
    return std::make_unique<TEmberBlobStream>(field, mode);
}

void TEmberDataset::ReadBLOBValue(std::int32_t fieldNo, rtl::TMemoryStream& stream) {
    // A new record has nothing stored yet, so the stream stays empty. Asking the table by the
    // provisional id could otherwise find the value of a record that another dataset stored
    // meanwhile.
    if (State() == rtl::dsInsert || newRecord_) return;
    std::uint8_t* rec = GetActiveRecBuf();
    if (rec == nullptr) return;
    // A null field has no value, whatever a file written before nulls
    // deleted their stored values still holds.
    const std::int32_t recNo = PhysRecNoOfRecordId(RecordIdOf(rec));
    if (recNo >= 0 && !dm_->Table().IsFieldNull(rec, fieldNo)) dm_->ReadBLOBValue(stream, fieldNo, recNo);
    stream.SetPosition(0);
}

std::shared_ptr<rtl::TMemoryStream> TEmberDataset::InternalCreateBLOBStream(rtl::TField* field,
                                                                            rtl::TBlobStreamMode mode) {
    const TemSessionLock lock(GetSession());
    std::uint8_t* rec = GetActiveRecBuf();
    if (rec == nullptr) return nullptr;
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataSet.InternalCreateBLOBStream - table is not opened.");
    // During an edit the cache holds values not yet posted, so it is neither checked against the
    // list position nor dropped.
    const bool editing = State() == rtl::dsEdit || State() == rtl::dsInsert;
    if (!editing) {
        // The cache belongs to one record: another one's values go.
        const std::int32_t pos = FindListPositionByRecordId(RecordIdOf(rec), false, false);
        if (pos != list_.CurrentRec) {
            list_.CurrentRec = pos;
            FreeBLOBCache();
        }
    }
    const std::int32_t n = StoredFieldNo(field);
    if (n < 0 || n >= static_cast<std::int32_t>(blobCache_.size()) ||
        !IsBLOBFieldType(dm_->Table().fieldHeaderList[static_cast<std::size_t>(n)].FieldType))
        Raise("Error in TEmberDataSet.InternalCreateBLOBStream - field \"" + field->FieldName() + "\" is not a BLOB field.");
    return BLOBCacheStream(n, mode);
}

// Gives the cached stream of stored field n, which must have a slot. While editing, an existing
// stream is kept, so that a later read sees what was written before posting; while browsing it is
// read afresh each time. Write mode starts with an empty stream, the other modes with the stored
// or already edited value.
std::shared_ptr<rtl::TMemoryStream> TEmberDataset::BLOBCacheStream(std::int32_t n, rtl::TBlobStreamMode mode) {
    const bool editing = State() == rtl::dsEdit || State() == rtl::dsInsert;
    BLOBCacheEntry& e = blobCache_[static_cast<std::size_t>(n)];
    if (e.Stream && !editing) e.Stream.reset();
    if (e.Stream) {
        if (mode == rtl::bmWrite) e.Stream->SetSize(0);
    } else {
        e.Stream = std::make_shared<rtl::TMemoryStream>();
        if (mode != rtl::bmWrite) ReadBLOBValue(n, *e.Stream);
    }
    e.Mode = mode;
    e.Stream->SetPosition(0);
    return e.Stream;
}

void TEmberDataset::WriteBLOBValue(std::int32_t fieldNo, std::uint8_t* buffer) {
    rtl::TMemoryStream& s = *blobCache_[static_cast<std::size_t>(fieldNo)].Stream;
    std::int32_t recNo;
    // A new record will take the place after the last stored one, whose number equals the present
    // count: with 50 records numbered 0 to 49 the value goes to 50. This holds just until the
    // record is inserted.
    if (newRecord_) {
        recNo = dm_->Table().tableHeader.RecordCount;
    } else {
        recNo = PhysRecNoOfRecordId(RecordIdOf(buffer));
        if (recNo < 0)
            Raise("Error in TEmberDataSet.emWriteBLOBValue - error while detecting physical position, tPos = " +
                  rtl::IntToStr(recNo));
    }
    s.SetPosition(0);
    dm_->WriteBLOBValue(s, fieldNo, recNo);
    // Changes the record buffer, so the BLOBs must be written before the record itself, or the
    // stored null bit would be out of date.
    dm_->Table().SetFieldNull(buffer, fieldNo, s.Size() == 0);
}

void TEmberDataset::WriteBLOBCache(std::uint8_t* buffer) {
    // Slots without a stream belong to BLOBs not opened for this record; their stored values stay
    // as they are.
    for (std::size_t i = 0; i < blobCache_.size(); ++i)
        if (blobCache_[i].Stream) WriteBLOBValue(static_cast<std::int32_t>(i), buffer);
}

// ---------------------------------------------------------------------------
// TEmberBlobStream.

TEmberBlobStream::TEmberBlobStream(rtl::TField* field, rtl::TBlobStreamMode mode)
    : field_(field), dataset_(dynamic_cast<TEmberDataset*>(field != nullptr ? field->DataSet() : nullptr)),
      mode_(mode) {
    if (dataset_ == nullptr) Raise("Error in TEmberBlobStream.Create - the field has no dataset.");
    if (mode != rtl::bmRead && dataset_->ReadOnly()) Raise("Error in TEmberBlobStream.Create - Dataset is read only!");
    // Without a current record the stream stays unopened: reads, writes and seeks then return 0,
    // and changes of size do nothing.
    if (dataset_->GetActiveRecBuf() != nullptr) {
        rtl::TField* own = dataset_->FindField(field->FieldName());
        cached_ = dataset_->InternalCreateBLOBStream(own != nullptr ? own : field, mode);
        opened_ = cached_ != nullptr;
        if (opened_ && mode == rtl::bmWrite) cached_->SetSize(0);
    }
}

// Announces the changes once, when the stream is closed, and not at each write. Exceptions stop
// here, because leaving a destructor with one would end the program.
TEmberBlobStream::~TEmberBlobStream() {
    if (!opened_) return;
    try {
        if (modified_) {
            if (auto* blob = dynamic_cast<rtl::TBlobField*>(field_)) blob->SetModified(true);
            dataset_->DataEvent(rtl::deFieldChange, reinterpret_cast<std::intptr_t>(field_));
        }
        dataset_->CloseBlob(field_);
    } catch (...) {
    }
}

std::int64_t TEmberBlobStream::Read(void* buffer, std::int64_t count) {
    return opened_ ? cached_->Read(buffer, count) : 0;
}

std::int64_t TEmberBlobStream::Write(const void* buffer, std::int64_t count) {
    if (mode_ == rtl::bmRead) Raise("Error in TEmberBlobStream.Write - blob stream is read only!");
    if (!opened_) return 0;
    // Set before the write, so that a write which fails halfway still counts as a change.
    modified_ = true;
    return cached_->Write(buffer, count);
}

std::int64_t TEmberBlobStream::Seek(std::int64_t offset, rtl::TSeekOrigin origin) {
    return opened_ ? cached_->Seek(offset, origin) : 0;
}

void TEmberBlobStream::SetSize(std::int64_t size) {
    if (mode_ == rtl::bmRead) Raise("Error in TEmberBlobStream.Write - blob stream is read only!");
    if (!opened_) return;
    cached_->SetSize(size);
    modified_ = true;
}

void TEmberBlobStream::Truncate() {
    if (!opened_) return;
    // Cuts off what lies behind the current position: at position 10 of a 40-byte value, 10 bytes
    // remain.
    cached_->SetSize(cached_->Position());
    modified_ = true;
}

// ---------------------------------------------------------------------------
// Navigation.

rtl::TGetResult TEmberDataset::GetRecord(rtl::TRecordBuffer buffer, rtl::TGetMode getMode, bool doCheck) {
    const TemSessionLock lock(GetSession());
    // Fetches the current, next or previous record into the buffer. It first brings the list up to
    // date and finds the cursor's record in it again, then moves from there, and passes over
    // records that the filter handler rejects.
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataSet.GetRecord - no table was opened.");
    list_.SyncRecordList();
    if (list_.Count() == 0) {
        // A bookmark aimed at a record of a list that is now empty must not
        // pull a later fetch back to that record.
        gotoRecordId_ = -1;
        return rtl::grEOF;
    }
    // Re-anchor on the record the framework's cursor buffer holds, so that a
    // list rebuilt by another writer's change does not lose the cursor.
    if (!rereading_ && Active() && CurrentRecord() >= 0 && CurrentRecord() < BufferCount() + 1 &&
        Buffers(CurrentRecord()) != nullptr) {
        std::int32_t id = RecordIdOf(Buffers(CurrentRecord()));
        // A bookmark jump that is still pending takes precedence over the id in the buffer, which
        // is that of the record the cursor came from. It is used once and then forgotten.
        if (gotoRecordId_ != -1) {
            id = gotoRecordId_;
            gotoRecordId_ = -1;
        }
        // An id above the last one given out belongs to a record not yet stored, so the cursor is
        // put past the end: with a LastRecordId of 500, an id of 501 sets it to Count(). The
        // unsigned comparison treats a negative id the same way. A known id missing from the list
        // leaves the position as it was.
        if (static_cast<std::uint32_t>(id) <= static_cast<std::uint32_t>(dm_->Table().tableHeader.LastRecordId)) {
            const std::int32_t p = ListPositionOf(id);
            if (p >= 0) list_.CurrentRec = p;
        } else {
            list_.CurrentRec = list_.Count();
        }
    }
    // The fetch may reach another record, and the cached BLOBs belong to one. While editing they
    // hold unposted values and must stay.
    if (State() != rtl::dsEdit && State() != rtl::dsInsert) FreeBLOBCache();
    for (;;) {
        rtl::TGetResult result = rtl::grOK;
        switch (getMode) {
        case rtl::gmCurrent:
            if (list_.CurrentRec < 0 || list_.CurrentRec >= list_.Count()) result = rtl::grError;
            break;
        case rtl::gmNext:
            // From -1, where InternalFirst puts the position, this reaches item 0. At the last
            // item the position stays and the end is reported.
            if (list_.CurrentRec < list_.Count() - 1) ++list_.CurrentRec;
            else result = rtl::grEOF;
            break;
        case rtl::gmPrior:
            if (list_.CurrentRec < 1) {
                list_.CurrentRec = -1;
                result = rtl::grBOF;
            } else {
                --list_.CurrentRec;
            }
            break;
        }
        if (result == rtl::grOK) {
            // The stored image then overwrites the initialised record. Calculated fields come
            // after it because they read the stored fields, and the bookmark area is filled last
            // with the id and the flag.
            InternalInitRecord(buffer);
            const std::uint8_t* image = dm_->GetRecord(list_.Item(list_.CurrentRec));
            std::memcpy(buffer, image, static_cast<std::size_t>(dm_->Table().recordSize));
            ClearCalcFields(buffer);
            GetCalcFields(buffer);
            const std::int32_t id = RecordIdOf(buffer);
            std::memcpy(buffer + dm_->Table().recordSize, &id, 4);
            buffer[dm_->Table().recordSize + kBookmarkFlagOffset] = rtl::bfCurrent;
            // A rejected record makes a forward or backward fetch go round again until one is
            // accepted or the list ends. A fetch of the current record must not move, so it
            // reports an error instead.
            if (!Filtered() || FilterRecordAccepted(buffer)) return result;
            if (getMode == rtl::gmCurrent) result = rtl::grError;
            else continue;
        }
        if (result == rtl::grError && doCheck) Raise("TEmberDataSet.GetRecord - No records");
        return result;
    }
}

bool TEmberDataset::FilterRecordAccepted(rtl::TRecordBuffer buffer) {
    // Just the event handler is asked here; the Filter text is not tested. A handler that leaves
    // its argument alone accepts the record.
    if (!Filtered() || !OnFilterRecord) return true;
    const TemFilterBuffer scope(*this, buffer);
    bool accept = true;
    OnFilterRecord(this, accept);
    return accept;
}

// Makes field reads in the handler see the tested record: in state dsFilter GetActiveRecBuf
// returns filterBuffer_. The former state and buffer are kept and put back by the destructor, so
// such scopes can nest and an exception in the handler does no harm.
TEmberDataset::TemFilterBuffer::TemFilterBuffer(TEmberDataset& ds, rtl::TRecordBuffer buffer)
    : ds_(ds), savedState_(ds.SetTempState(rtl::dsFilter)), savedBuffer_(ds.filterBuffer_) {
    ds.filterBuffer_ = buffer;
}

TEmberDataset::TemFilterBuffer::~TemFilterBuffer() {
    ds_.filterBuffer_ = savedBuffer_;
    try {
        ds_.RestoreState(savedState_);
    } catch (...) {
    }
}

void TEmberDataset::InternalFirst() {
    // A pending bookmark would make the next GetRecord jump back to its record instead of starting
    // at the first one.
    gotoRecordId_ = -1;
    list_.CurrentRec = -1;
}

void TEmberDataset::InternalLast() {
    const TemSessionLock lock(GetSession());
    list_.SyncRecordList();
    gotoRecordId_ = -1;
    // One past the last item, so that a backward fetch reaches item Count() - 1.
    list_.CurrentRec = list_.Count();
}

void TEmberDataset::InternalSetToRecord(rtl::TRecordBuffer buffer) {
    // The bookmark area starts right behind the stored record and begins with the record id, so a
    // pointer to it serves as a bookmark.
    InternalGotoBookmark(buffer + RecordSizeOfTable());
}

void TEmberDataset::InternalGotoBookmark(const void* bookmark) {
    const TemSessionLock lock(GetSession());
    list_.SyncRecordList();
    if (bookmark == nullptr) Raise("Error in TEmberDataSet.InternalGoToBookmark - 0 pointer Bookmark");
    if (Bof() && Eof() && list_.Count() == 0) return;
    std::int32_t id;
    std::memcpy(&id, bookmark, 4);
    // Kept for the next GetRecord, which would otherwise return to the record still held in the
    // framework's cursor buffer.
    gotoRecordId_ = id;
    const std::int32_t before = list_.CurrentRec;
    const std::int32_t p = FindListPositionByRecordId(id, false, false);
    // A record that is not in the list leaves the cursor before the first record.
    list_.CurrentRec = p < 0 ? -1 : std::min(p, list_.Count() - 1);
    if (list_.CurrentRec != before && State() != rtl::dsInsert && State() != rtl::dsEdit) FreeBLOBCache();
}

void TEmberDataset::GetBookmarkData(rtl::TRecordBuffer buffer, void* data) {
    if (data == nullptr) Raise("Error in TEmberDataSet.GetBookmarkData - 0 pointer Data");
    if (buffer == nullptr) Raise("Error in TEmberDataSet.GetBookmarkData - 0 pointer Buffer");
    // A bookmark is the record id and not a position, so it still finds its record after the list
    // has been rebuilt or sorted differently.
    std::memcpy(data, buffer + RecordSizeOfTable(), 4);
}

void TEmberDataset::SetBookmarkData(rtl::TRecordBuffer buffer, const void* data) {
    if (buffer == nullptr) Raise("Error in TEmberDataSet.SetBookmarkData - 0 pointer to Buffer.");
    if (data != nullptr) std::memcpy(buffer + RecordSizeOfTable(), data, 4);
}

rtl::TBookmarkFlag TEmberDataset::GetBookmarkFlag(rtl::TRecordBuffer buffer) {
    if (buffer == nullptr) Raise("Error in TEmberDataSet.GetBookmarkFlag - 0 pointer Buffer");
    return static_cast<rtl::TBookmarkFlag>(buffer[RecordSizeOfTable() + kBookmarkFlagOffset]);
}

void TEmberDataset::SetBookmarkFlag(rtl::TRecordBuffer buffer, rtl::TBookmarkFlag value) {
    if (buffer == nullptr) Raise("Error in TEmberDataSet.SetBookmarkFlag - 0 pointer Buffer");
    buffer[RecordSizeOfTable() + kBookmarkFlagOffset] = static_cast<std::uint8_t>(value);
}

int TEmberDataset::CompareBookmarks(const rtl::TBookmark& bookmark1, const rtl::TBookmark& bookmark2) {
    const TemSessionLock lock(GetSession());
    // An empty bookmark sorts after any other, and two empty ones are equal.
    if (bookmark1.empty()) return bookmark2.empty() ? 0 : 1;
    if (bookmark2.empty()) return -1;
    if (bookmark1.size() < 4 || bookmark2.size() < 4) return 0;
    std::int32_t a, b;
    std::memcpy(&a, bookmark1.data(), 4);
    std::memcpy(&b, bookmark2.data(), 4);
    if (a == b || !tableOpen_) return 0;
    // The order is that of the visible list, not that of the ids: with id 7 at position 4 and id 9
    // at position 1, comparing 7 with 9 gives 1.
    const std::int32_t pa = FindListPositionByRecordId(a, true, false);
    const std::int32_t pb = FindListPositionByRecordId(b, true, false);
    return pa == pb ? 0 : (pa < pb ? -1 : 1);
}

bool TEmberDataset::BookmarkValid(const rtl::TBookmark& bookmark) {
    const TemSessionLock lock(GetSession());
    if (bookmark.size() < 4 || !tableOpen_) return false;
    list_.SyncRecordList();
    std::int32_t id;
    std::memcpy(&id, bookmark.data(), 4);
    // The record must be visible, so the bookmark of a stored record that the list leaves out is
    // not valid.
    const std::int32_t p = FindListPositionByRecordId(id, false, false);
    return p >= 0 && p < list_.Count();
}

int TEmberDataset::GetRecNo() {
    const TemSessionLock lock(GetSession());
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataSet.GetRecNo - no table was opened.");
    CheckActive();
    list_.SyncRecordList();
    if (list_.Count() == 0) return 0;
    std::uint8_t* rec = ActiveBuffer();
    if (rec == nullptr) return 1;
    const std::int32_t before = list_.CurrentRec;
    const std::int32_t p = ListPositionOf(RecordIdOf(rec));
    int answer;
    // Record numbers start at 1 while positions start at 0; an empty list gives 0. A record being
    // inserted is not in the list and is numbered after the stored ones, 51 in a table of 50.
    if (p >= 0) answer = p + 1;
    else answer = State() == rtl::dsInsert ? dm_->Table().tableHeader.RecordCount + 1 : 0;
    // An unposted BLOB value belongs to the record being edited: it stays.
    if (State() != rtl::dsEdit && State() != rtl::dsInsert) {
        // Asking for the number also moves the list position to the active record, so the BLOB
        // cache goes when that is a different one.
        list_.CurrentRec = p;
        if (p != before) FreeBLOBCache();
    }
    return answer;
}

void TEmberDataset::SetRecNo(int value) {
    const TemSessionLock lock(GetSession());
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataSet.SetRecNo - no table was opened.");
    // Unposted changes are posted first, never overwritten.
    CheckBrowseMode();
    list_.SyncRecordList();
    // Numbers outside the list are ignored without an error, as is the number of the present
    // record.
    if (list_.Count() == 0 || value < 1 || value > list_.Count() || !Active() || GetRecNo() == value) return;
    DoBeforeScroll();
    list_.CurrentRec = value - 1;
    // The framework's cursor buffer must not pull the position back.
    CursorPosChanged();
    // The filter handler may reject the record at this position. The number is then counted over
    // the accepted records: 5 means the first one and four steps on, or fewer if the end comes
    // earlier. The probe buffer has the full buffer size because the handler may also read the
    // calculated fields.
    if (Filtered() && OnFilterRecord) {
        std::vector<std::uint8_t> probe(static_cast<std::size_t>(bufferSize_));
        std::memcpy(probe.data(), dm_->GetRecord(list_.Item(list_.CurrentRec)), static_cast<std::size_t>(dm_->Table().recordSize));
        if (!FilterRecordAccepted(probe.data())) {
            DisableControls();
            try {
                First();
                for (int i = 1; i < value && !Eof(); ++i) Next();
            } catch (...) {
                EnableControls();
                throw;
            }
            EnableControls();
            DoAfterScroll();
            return;
        }
    }
    Resync({});
    DoAfterScroll();
}

bool TEmberDataset::FindRecord(bool restart, bool goForward) {
    const TemSessionLock lock(GetSession());
    CheckBrowseMode();
    DoBeforeScroll();
    SetFound(false);
    // First moves the list position to the active record, so that the search starts there, and
    // then makes the framework forget its own cursor position.
    UpdateCursorPos();
    CursorPosChanged();
    list_.SyncRecordList();
    // Without a Filter text (or BDE-like while not filtered) the Find
    // operations move plainly; otherwise the text selects the records.
    const std::string& text = Filter();
    // A text of blanks and control characters counts as no text.
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > ' '; }) ||
                       (BDELikeFilter && !Filtered());
    bool found;
    if (plain) {
        if (restart) {
            if (goForward) First();
            else Last();
        } else if (goForward) {
            Next();
        } else {
            Prior();
        }
        // After a plain move the end flag for its direction tells whether a record was reached.
        found = goForward ? !Eof() : !Bof();
    } else {
        found = FindByFilterText(restart, goForward);
        if (found && Active()) Resync({});
    }
    SetFound(found);
    if (found) DoAfterScroll();
    return found;
}

void TEmberDataset::SetFiltered(bool value) {
    const TemSessionLock lock(GetSession());
    rtl::TDataSet::SetFiltered(value);
    // The set of visible records changes, and the present record may no longer be among them. The
    // list is therefore rebuilt and the cursor goes to the first record.
    if (Active()) {
        if (value && IsFilterActive()) FilterParser();
        RebuildRecordList();
        First();
    }
}

void TEmberDataset::InternalRefresh() {
    const TemSessionLock lock(GetSession());
    if (tableOpen_ && Active()) {
        DataEvent(rtl::deDataSetChange, 0);
        RebuildRecordList();
    }
}

void TEmberDataset::RereadCurrentRecord() {
    if (ActiveBuffer() == nullptr) return;
    // While this is set, GetRecord does not look for the record held in the buffer but reads the
    // one at the list position. That matters after a delete or a change of index, when the buffer
    // still holds the former record. It is cleared on both paths, or later fetches would lose the
    // cursor.
    rereading_ = true;
    try {
        GetRecord(ActiveBuffer(), rtl::gmCurrent, false);
    } catch (...) {
        rereading_ = false;
        throw;
    }
    rereading_ = false;
}

// ---------------------------------------------------------------------------
// Editing.

void TEmberDataset::InternalInsert() {
    // A new record starts without values; what the cache held was another record's.
    FreeBLOBCache();
    // From here to the post or cancel, BLOB reads find nothing stored, and BLOB writes go to the
    // place after the last record.
    newRecord_ = true;
}

void TEmberDataset::InternalEdit() {
    const std::uint8_t* rec = ActiveBuffer();
    // The stored record is found by this id on posting, even if the edit gives the record another
    // one.
    editRecordId_ = rec != nullptr && dm_ != nullptr ? RecordIdOf(rec) : 0;
}

void TEmberDataset::InternalCancel() {
    const TemSessionLock lock(GetSession());
    // Edited BLOBs exist just in the cache until posting, so dropping it restores the stored
    // values.
    FreeBLOBCache();
    newRecord_ = false;
    // An SQL insert ends without writing.
    sqlInsert_ = false;
    sqlRecordIdSet_ = false;
    sqlBuffer_.clear();
}

void TEmberDataset::Post() {
    const TemSessionLock lock(GetSession());
    rtl::TDataSet::Post();
}

void TEmberDataset::CheckRequiredFields(const std::uint8_t* buffer) {
    const TTableDefinition& t = dm_->Table();
    // Stops at the first required field that is null. Both ways of writing a record call this
    // before anything is stored.
    for (std::size_t i = 0; i < t.fieldHeaderList.size(); ++i) {
        const FieldHeaderType& h = t.fieldHeaderList[i];
        if (h.Required && t.IsFieldNull(buffer, static_cast<std::int32_t>(i)))
            Raise("Field '" + h.Name + "' must have a value");
    }
}

// Raises a key violation if writing the buffer would duplicate a record id or a unique or primary
// key. When a new record's id is already taken, fixRecordId decides: InternalPost lets the buffer
// have a new id, while InternalAddRecord refuses the record.
void TEmberDataset::CheckKeys(std::uint8_t* buffer, bool isNew, bool fixRecordId, const char* method) {
    auto violation = [&](const std::string& indexName) {
        throw rtl::EDatabaseError(std::string("TEmberDataSet.") + method + " - key violation.\r\nTable name = " +
                                  rtl::AnsiQuotedStr(tableName_, '"') + ".\r\nUnique index name = " + rtl::AnsiQuotedStr(indexName, '"') +
                                  ".");
    };
    // The record-id index: for a new record, a stored record with its id is
    // another record.
    if (isNew && PhysRecNoOfRecordId(RecordIdOf(buffer)) >= 0) {
        // Another dataset took this record id meanwhile: take the next free one.
        if (fixRecordId) dm_->AssignNewRecordId(buffer);
        else violation(dm_->IndexList().at(0).Name);
    }
    // An edit that gives the record another id: the id must be free, and
    // the other keys are compared with every record but this one, which
    // still stands under its old id.
    const std::uint8_t* probe = buffer;
    // Example: record 7 is given id 12. No stored record may have 12, and the copy used for the
    // other keys carries 7, so that the record's own index entries are not taken for a conflict.
    // The caller's buffer keeps 12.
    std::vector<std::uint8_t> ownId;
    if (!isNew && RecordIdOf(buffer) != editRecordId_) {
        if (PhysRecNoOfRecordId(RecordIdOf(buffer)) >= 0) violation(dm_->IndexList().at(0).Name);
        ownId.assign(buffer, buffer + dm_->Table().recordSize);
        dm_->Table().SetRecordId(ownId.data(), editRecordId_);
        probe = ownId.data();
    }
    // Starts at 1, as index 0 is the record-id index handled above.
    for (std::int32_t i = 1; i < dm_->IndexCount(); ++i) {
        const IndexHeaderType& d = dm_->IndexList()[static_cast<std::size_t>(i)];
        if (!d.Options.Contains(rtl::ixUnique) && !d.Options.Contains(rtl::ixPrimary)) continue;
        if (dm_->FindKeyViolation(probe, i) >= 0) violation(d.Name);
    }
}

void TEmberDataset::WriteNewRecord(std::uint8_t* buffer) {
    // The BLOB record takes the place the new record will have; should the
    // insert fail, it goes again.
    if (HasBLOBs()) {
        const std::int32_t recNo = dm_->Table().tableHeader.RecordCount;
        dm_->emAddBLOBRecord();
        try {
            const bool wasNew = newRecord_;
            // Makes WriteBLOBValue use the place after the last record. The BLOBs must be written
            // before DoInsertRecord, because they set null bits in the buffer and the record count
            // still has to be the old one.
            newRecord_ = true;
            WriteBLOBCache(buffer);
            newRecord_ = wasNew;
            FreeBLOBCache();
            list_.DoInsertRecord(buffer);
        } catch (...) {
            try {
                // An unchanged count means that the record did not get its place. If the count has
                // grown, the BLOB record belongs to a stored record and must stay.
                if (dm_->Table().tableHeader.RecordCount == recNo) dm_->DeleteBLOBRecord(recNo);
            } catch (...) {
            }
            throw;
        }
        return;
    }
    list_.DoInsertRecord(buffer);
}

// Finds the record to change by its id after bringing the list up to date. A negative result means
// that it is still stored but not visible here, and the caller decides what follows: InternalPost
// writes it in place, InternalDelete refuses. A record that is gone raises an error.
std::int32_t TEmberDataset::PositionForChange(std::int32_t id, const char* method) {
    list_.SyncRecordList();
    const std::int32_t pos = list_.FindListPositionByRecordId(id, false, false, false);
    if (pos < 0 && PhysRecNoOfRecordId(id) < 0)
        Raise(std::string("TEmberDataSet.") + method + " - the record was deleted by another user, record id = " +
              rtl::IntToStr(id) + ".");
    return pos;
}

void TEmberDataset::InternalPost() {
    const TemSessionLock lock(GetSession());
    // The SQL insert buffer has no framework fields to check.
    if (!sqlInsert_) rtl::TDataSet::InternalPost();
    if (readOnly_) Raise("Error in TEmberDataSet.InternalPost - table is read only.");
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataSet.InternalPost - table is not open.");
    const rtl::TDataSetState state = State();
    if (state != rtl::dsEdit && state != rtl::dsInsert) Raise("Error in TEmberDataSet.InternalPost - invalid state.");
    std::uint8_t* buffer = GetActiveRecBuf();
    if (buffer == nullptr) Raise("Error in TEmberDataSet.InternalPost - 0 pointer to buffer.");
    std::int32_t pos = -1;
    if (state == rtl::dsEdit) pos = PositionForChange(editRecordId_, "InternalPost");
    else list_.SyncRecordList();
    // All checks come before the first write, so a refused post leaves the table as it was and the
    // edit can go on.
    CheckRequiredFields(buffer);
    CheckKeys(buffer, state == rtl::dsInsert, true, "InternalPost");
    // Spans the BLOB and the record writes, which belong together; Done() is reached when all of
    // them have worked.
    TemAutoFlushPause pause(*dm_);
    if (state == rtl::dsEdit) {
        if (HasBLOBs()) {
            // Before the record is written, since writing the BLOBs also updates their null bits
            // in this buffer.
            WriteBLOBCache(buffer);
            FreeBLOBCache();
        }
        if (pos >= 0) {
            list_.DoModifyRecord(buffer, pos);
        } else {
            // Still in the table but no longer in this dataset's list (another
            // writer changed it): write it where it stands.
            dm_->UpdateRecord(buffer, list_.CurrentIndex, PhysRecNoOfRecordId(editRecordId_));
            list_.RebuildRecordList();
        }
    } else {
        WriteNewRecord(buffer);
    }
    pause.Done();
    newRecord_ = false;
}

void TEmberDataset::InternalAddRecord(rtl::TRecordBuffer buffer, bool) {
    const TemSessionLock lock(GetSession());
    if (buffer == nullptr) Raise("Error in TEmberDataSet.InternalAddRecord - 0 pointer to Buffer.");
    if (readOnly_) Raise("Error in TEmberDataSet.InternalAddRecord - table is read only.");
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataSet.InternalAddRecord - table is not open.");
    list_.SyncRecordList();
    CheckRequiredFields(buffer);
    // The same checks as posting a new record, the primary key included.
    CheckKeys(buffer, true, false, "InternalAddRecord");
    TemAutoFlushPause pause(*dm_);
    const bool wasNew = newRecord_;
    // The buffer is written as a new record whatever the dataset itself is doing, so the former
    // value is put back afterwards, also after a failure.
    newRecord_ = true;
    try {
        WriteNewRecord(buffer);
    } catch (...) {
        newRecord_ = wasNew;
        throw;
    }
    newRecord_ = wasNew;
    pause.Done();
}

void TEmberDataset::InternalDelete() {
    const TemSessionLock lock(GetSession());
    if (readOnly_) Raise("Error in TEmberDataSet.InternalDelete - table is read only.");
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataSet.InternalDelete - table is not open.");
    list_.SyncRecordList();
    if (list_.Count() == 0) Raise("Error in TEmberDataSet.InternalDelete - no records in table.");
    std::uint8_t* rec = ActiveBuffer();
    std::int32_t pos = list_.CurrentRec;
    if (rec != nullptr) {
        // The active buffer's id decides which record goes, not the list position, which may be
        // out of date after another writer's change. The position is used as it stands just when
        // there is no buffer.
        pos = PositionForChange(RecordIdOf(rec), "InternalDelete");
        if (pos < 0)
            Raise("TEmberDataSet.InternalDelete - the record is not visible in this dataset, record id = " +
                  rtl::IntToStr(RecordIdOf(rec)) + ".");
    }
    if (pos < 0 || pos >= list_.Count()) Raise("Error in TEmberDataSet.InternalDelete - no records in table.");
    TemAutoFlushPause pause(*dm_);
    // Done first, because the physical number comes from the list item, which no longer stands for
    // this record once it has been deleted.
    if (HasBLOBs()) dm_->DeleteBLOBRecord(list_.Item(pos));
    list_.DoDeleteRecord(pos);
    pause.Done();
    // The buffer still shows the deleted record; this fills it with the one now at the list
    // position.
    if (ActiveBuffer() != nullptr) RereadCurrentRecord();
}

// ---------------------------------------------------------------------------
// Index selection.

void TEmberDataset::EnsureIndexBuilt(std::int32_t indexNo) {
    const TemSessionLock lock(GetSession());
    if (dm_ != nullptr) dm_->BuildIndex(indexNo, true);
}

void TEmberDataset::ReadIndexDefs() {
    const TemSessionLock lock(GetSession());
    indexDefs_.Clear();
    userIndexDefs_.Clear();
    if (dm_ == nullptr) {
        OpenTable();  // reads them
        return;
    }
    const TTableDefinition& t = dm_->Table();
    // Field number -1 in an index stands for the record id, which has no field header and gets its
    // name from the table header.
    auto name = [&t](std::int32_t fieldNo) {
        return fieldNo == -1 ? t.tableHeader.RecordIdFieldName : t.fieldHeaderList.at(static_cast<std::size_t>(fieldNo)).Name;
    };
    // Adds the definitions in the order of the table's own index list, so a position in indexDefs_
    // is also an index number. SetIndexFieldNames relies on this.
    for (const IndexHeaderType& d : dm_->IndexList()) {
        std::string fields, desc, caseIns;
        for (std::int32_t j = 0; j < d.FieldCount; ++j) {
            const std::int32_t f = d.FieldNos[static_cast<std::size_t>(j)];
            auto append = [&](std::string& list) {
                if (!list.empty()) list += ';';
                list += name(f);
            };
            // The lists are joined with semicolons. An index on City ascending and Name descending
            // gives the fields "City;Name" and the descending fields "Name". The record id is
            // listed among the fields alone.
            append(fields);
            if (f == -1) continue;
            if (!d.IsAscending(j)) append(desc);
            if (d.IsCaseInsensitive(j)) append(caseIns);
        }
        // Of the stored options just primary and unique are taken over; the other two are set when
        // they hold for the index as a whole.
        rtl::TIndexOptions options = rtl::TIndexOptions::FromBits(d.Options.Bits()) *
                                     rtl::TIndexOptions{rtl::ixPrimary, rtl::ixUnique};
        if (d.AllCaseInsensitive) options.Include(rtl::ixCaseInsensitive);
        if (d.AllDescending) options.Include(rtl::ixDescending);
        for (rtl::TIndexDefs* defs : {&indexDefs_, &userIndexDefs_}) {
            // Indexes whose names begin with @ or $ are left out of the user's list but stay in
            // indexDefs_.
            if (defs == &userIndexDefs_ && !d.Name.empty() && (d.Name[0] == '@' || d.Name[0] == '$')) continue;
            rtl::TIndexDef& def = defs->AddIndexDef();
            def.SetName(d.Name);
            def.SetFields(fields);
            def.SetDescFields(desc);
            def.SetCaseInsFields(caseIns);
            def.SetOptions(options);
        }
    }
}

void TEmberDataset::UpdateIndexDefs() {
    const TemSessionLock lock(GetSession());
    if (dm_ != nullptr) {
        ReadIndexDefs();
        return;
    }
    // OpenTable reads the definitions on its way, and CloseTable does not clear them, so they
    // remain after the table is disconnected.
    OpenTable();
    CloseTable();
}

void TEmberDataset::GetIndexNames(rtl::TStrings& list) {
    const TemSessionLock lock(GetSession());
    UpdateIndexDefs();
    list.Clear();
    for (int i = 0; i < indexDefs_.Count(); ++i) list.Add(indexDefs_[i].Name());
}

void TEmberDataset::OpenIndex(const std::string& indexName, std::int32_t indexNo) {
    const TemSessionLock lock(GetSession());
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataSet.OpenIndex - table is not opened.");
    if (dm_->IndexList().empty()) Raise("Error in TEmberDataSet.OpenIndex - empty index header list.");
    // A number other than -1 selects the index directly and the name is ignored; with -1 the index
    // is searched by name, without regard to case.
    if (indexNo != -1) {
        if (indexNo < 0 || indexNo > dm_->IndexCount() - 1)
            Raise("Error in TEmberDataSet.OpenIndex - index number \"" + rtl::IntToStr(indexNo) + "\" not found!");
        list_.CurrentIndex = indexNo;
    } else {
        const std::string wanted = indexName.substr(0, 255);
        std::int32_t found = -1;
        for (std::int32_t i = 0; i < dm_->IndexCount() && found < 0; ++i)
            if (rtl::SameText(dm_->IndexList()[static_cast<std::size_t>(i)].Name, wanted)) found = i;
        if (found < 0) Raise("Error in TEmberDataSet.OpenIndex - index \"" + indexName + "\" not found!");
        list_.CurrentIndex = found;
    }
    indexSelected_ = true;
    // While the dataset is being opened, or inside a list bracket, noting the index number is
    // enough and the list is built later. Otherwise the list is rebuilt in the new order and the
    // buffers are reloaded from it.
    if (Active() && !list_.ListUpdateDeferred()) {
        RebuildRecordList();
        RereadCurrentRecord();
        Resync({});
    }
}

void TEmberDataset::ResetIndex() {
    const TemSessionLock lock(GetSession());
    indexSelected_ = true;
    // Index 0 is the record-id index and stands for no choice of index.
    list_.CurrentIndex = 0;
    RebuildRecordList();
    if (Active() && !list_.ListUpdateDeferred()) {
        RereadCurrentRecord();
        Resync({});
    }
}

void TEmberDataset::SetIndexName(const std::string& value) {
    const TemSessionLock lock(GetSession());
    const std::string oldName = indexName_, oldFields = indexFieldNames_;
    // IndexName and IndexFieldNames exclude each other, so setting one clears the other. On a
    // closed table just the values are kept, and ApplyIndexProperties uses them at the next open.
    indexName_ = value;
    indexFieldNames_.clear();
    if (!tableOpen_ || dm_ == nullptr) return;
    // The wanted index is already in force, for example when it was chosen by its fields before;
    // the rebuild is spared.
    if (indexSelected_ && rtl::SameText(dm_->IndexList().at(static_cast<std::size_t>(list_.CurrentIndex)).Name, value))
        return;
    if (value.empty()) {
        ResetIndex();
        return;
    }
    const std::int32_t oldIndex = list_.CurrentIndex;
    {
        // Inside the bracket OpenIndex does not rebuild the list, so it is built once, at the end.
        // The bracket stands outside the try, so after a failure the former index and names are
        // back before it ends.
        TemListUpdate bracket(*this);
        try {
            list_.CurrentIndex = 0;
            OpenIndex(value, -1);
        } catch (...) {
            // The former index stays in force.
            list_.CurrentIndex = oldIndex;
            indexName_ = oldName;
            indexFieldNames_ = oldFields;
            throw;
        }
        bracket.End();
    }
    // The reload that OpenIndex skipped inside the bracket.
    if (Active() && !list_.ListUpdateDeferred()) {
        UpdateCursorPos();
        RereadCurrentRecord();
        Resync({});
    }
}

void TEmberDataset::SetIndexFieldNames(const std::string& value) {
    const TemSessionLock lock(GetSession());
    indexFieldNames_ = value;
    indexName_.clear();
    if (!tableOpen_ || dm_ == nullptr) return;
    if (value.empty()) {
        ResetIndex();
        return;
    }
    // The asterisk accepts an index whatever its descending fields are.
    const std::int32_t n = FindIndexByFields(value, "*", true);
    if (n < 0) {
        // Refused: the record-id index, not the former one, is in force.
        ResetIndex();
        Raise("Index for fields \"" + value + "\" does not exist.");
    }
    if (Active()) UpdateCursorPos();
    // The position found in indexDefs_ serves as the index number, since both lists have the same
    // order.
    OpenIndex("", n);
}

void TEmberDataset::ApplyIndexProperties() {
    // The index name takes precedence over the field names. A choice that does not exist raises an
    // error, and the open fails with it.
    if (!indexName_.empty()) {
        std::int32_t found = -1;
        for (int i = 0; i < indexDefs_.Count() && found < 0; ++i)
            if (rtl::SameText(indexDefs_[i].Name(), indexName_)) found = i;
        if (found < 0) Raise("TEmberDataSet.InternalOpen - Invalid index name '" + indexName_ + "'");
        OpenIndex(indexName_, -1);
    } else if (!indexFieldNames_.empty()) {
        SetIndexFieldNames(indexFieldNames_);
    } else {
        list_.CurrentIndex = 0;
    }
}

// Returns the first index whose leading fields are the wanted ones in the same order, or -1.
// "City" finds an index on "City;Name", but "Name" does not. An asterisk for descFields skips the
// comparison of the descending fields.
std::int32_t TEmberDataset::FindIndexByFields(const std::string& fields, const std::string& descFields,
                                              bool caseSensitive) {
    const TemSessionLock lock(GetSession());
    if (!tableOpen_ || dm_ == nullptr || fields.empty()) return -1;
    rtl::TStringList wanted;
    emSplitFieldNames(fields, wanted);
    for (int i = 0; i < indexDefs_.Count(); ++i) {
        const rtl::TIndexDef& d = indexDefs_[i];
        rtl::TStringList keys;
        emSplitFieldNames(d.Fields(), keys);
        if (wanted.Count() > keys.Count()) continue;
        bool match = true, allStrings = true;
        for (int j = 0; j < wanted.Count() && match; ++j) {
            match = rtl::SameText(wanted[j], keys[j]);
            const std::int32_t f = dm_->InternalGetFieldNo(keys[j], false);
            if (f < 0 || dm_->GetFieldType(f) != rtl::ftString) allStrings = false;
        }
        if (!match) continue;
        // A case-insensitive index is passed over when case matters, but just if all wanted fields
        // are strings; with another type among them it is accepted.
        if (allStrings && caseSensitive && d.Options().Contains(rtl::ixCaseInsensitive)) continue;
        if (descFields != "*" && !rtl::SameText(descFields, d.DescFields())) continue;
        return i;
    }
    return -1;
}

std::int32_t TEmberDataset::GetIndexFieldCount() {
    const TemSessionLock lock(GetSession());
    // Without a selected index there are no key fields, so GetIndexField then refuses every
    // number.
    if (!indexSelected_ || dm_ == nullptr) return 0;
    return dm_->IndexList().at(static_cast<std::size_t>(list_.CurrentIndex)).FieldCount;
}

rtl::TField* TEmberDataset::GetIndexField(std::int32_t index) {
    const TemSessionLock lock(GetSession());
    if (index < 0 || index >= GetIndexFieldCount())
        Raise("Error in TEmberDataSet.GetIndexField - invalid index, index = " + rtl::IntToStr(index) + ".");
    const IndexHeaderType& d = dm_->IndexList().at(static_cast<std::size_t>(list_.CurrentIndex));
    const std::int32_t f = d.FieldNos[static_cast<std::size_t>(index)];
    // Gives null when the record id is not a column of this dataset, which CopyIndexFieldValue
    // allows for.
    if (f == -1) return FindField(dm_->Table().tableHeader.RecordIdFieldName);
    // Compares stored field numbers, not column positions, because a projection may reorder or
    // leave out columns. A key field that has no column here ends in the error below.
    for (rtl::TField* field : Fields())
        if (field->FieldKind() == rtl::fkData && StoredFieldNo(field) == f) return field;
    Raise("Error in TEmberDataSet.GetIndexField - no such field, FieldNo = " + rtl::IntToStr(f) + ".");
}

bool TEmberDataset::GetIsIndexField(rtl::TField* field) {
    const TemSessionLock lock(GetSession());
    if (dm_ == nullptr || !indexSelected_ || field == nullptr || field->FieldKind() != rtl::fkData) return false;
    std::int32_t n = StoredFieldNo(field);
    const std::int32_t fieldCount = static_cast<std::int32_t>(dm_->Table().fieldHeaderList.size());
    const IndexHeaderType& d = dm_->IndexList().at(static_cast<std::size_t>(list_.CurrentIndex));
    for (std::int32_t j = 0; j < d.FieldCount; ++j) {
        const std::int32_t f = d.FieldNos[static_cast<std::size_t>(j)];
        // The index names the record id as -1, while the field methods number it as the count of
        // stored fields, so both forms are matched.
        if (f == n || (f == -1 && n == fieldCount)) return true;
    }
    return false;
}

void TEmberDataset::CopyIndexFieldValue(std::int32_t index, const rtl::TField* source) {
    rtl::TField* target = GetIndexField(index);
    if (target == nullptr) return;
    // A string key takes the source as text, so the source may have another type: an integer 42
    // becomes "42". A missing or null source clears such a key.
    if (target->DataType() != rtl::ftString) {
        target->Assign(source);
    } else if (source == nullptr || source->IsNull()) {
        target->Clear();
    } else {
        target->SetAsString(source->AsString());
    }
}

}  // namespace ember
