#pragma once
// TEmberDataset: the engine's one cursor class. It implements the dataset
// framework's contract (rtl::TDataSet) over one table's TEmberDataManager,
// which every dataset on that table shares, and is the TEmberDatasetView
// through which the data manager and the database manager see it.
// TEmberTable is its published table component.
//
// What a dataset shows is its visible records list (TemRecordsList): the
// physical record numbers of its table in the order of its current index,
// after its restrictions. The list is rebuilt when another writer changed the
// table (its change stamp moved) and patched in place after the dataset's own
// inserts, edits and deletes.
//
// Record buffer: the table's record image (recordSize bytes: field data, the
// 4-byte record id, the null bitmap, the CRC text), then an 8-byte bookmark
// area (the record id, then the bookmark flag byte), then the calculated
// fields (a presence byte and the value of each, at the field's Offset).
// Each dataset sizes its buffers from the table's layout and its own
// calculated fields; nothing it does changes what another dataset allocates.
//
// The bookmark is the record id. Whenever the dataset must find "its" record
// again after the table changed (posting an edit, deleting, a BLOB value), it
// looks the record id up, never a remembered physical number, because
// deleting a record moves the table's last record into the freed place.
//
// Locking: every public operation, and every slot the framework calls, runs
// under the session lock of the dataset's session (TEmberSession::Lock,
// re-entrant on one thread). The data manager locks itself inside each call.
//
// Errors: plain rtl::Exception with the "TEmberDataSet.<method> - ..." texts,
// EDatabaseError for key violations, ETblException for the numbered engine
// errors (1085 outside edit mode, 1089 record lookups inside a list-update
// bracket).

#include "dataset/EmberDatabase.h"
#include "dataset/EmberMasterLink.h"
#include "dataset/EmberRecordsList.h"
#include "dataset/ETblRowCondition.h"
#include "engine/ETblSearchParser.h"
#include "engine/EmberTable.h"
#include "platform/Classes.h"
#include "platform/DB.h"
#include "platform/DataSet.h"
#include "storage/ETblCompress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ember {

class TEmberDataManager;
class TEmberDatabase;
class TEmberDatabaseManager;
class TEmberSession;
class TETblRowCondition;
class TEmberDataset;

using TemProgressEvent = std::function<void(TEmberDataset* Sender, double PercentDone, TemProgressProcess process)>;
using TBuildIndexesProgressEvent =
    std::function<void(TEmberDataset* Sender, double PercentDone, bool bStart, bool bFinish)>;

// DB flags: while any is set the dataset is attached to its database.
inline constexpr int emDBFlagCursor = 0;
// The table is connected for one call without an open cursor (reading field
// or index definitions of a closed dataset).
inline constexpr int emDBFlagTableInfo = 1;
inline constexpr int emDBFlagExecSQL = 2;
inline constexpr int emDBFlagTableOperation = 3;
inline constexpr int emDBFlagDeleteTable = 12;
// Held while a projection change closes and reopens the cursor, so that the
// database stays attached in between.
inline constexpr int emDBFlagReopen = 4;

// What keeps a dataset open only so that the next statement finds its table
// open (a query's kept tables): a table operation that needs the table to
// itself asks it to let the dataset go. ReleaseKeptTable closes the dataset
// (and may free it); it raises what the close raises.
class TemKeptTableHolder {
public:
    virtual ~TemKeptTableHolder() = default;
    virtual void ReleaseKeptTable(TEmberDataset& table) = 0;
};

class TEmberDataset : public rtl::TDataSet,
                      public TEmberDatasetView,
                      private TemRecordsListOwner,
                      private TemSearchTarget {
public:
    explicit TEmberDataset(rtl::TComponent* owner);
    ~TEmberDataset() override;

    // ---- properties ------------------------------------------------------
    const std::string& TableName() const { return tableName_; }
    void SetTableName(const std::string& value);
    const std::string& SessionNameProp() const { return sessionName_; }
    const std::string& DatabaseName() const { return databaseName_; }
    void SetDatabaseName(const std::string& value);
    const std::string& DatabaseFileName() const { return databaseFileName_; }
    void SetDatabaseFileName(const std::string& value);
    // Always "5.51 "; setting it changes nothing.
    std::string CurrentVersion() const { return "5.51 "; }
    void SetCurrentVersion(const std::string&) {}
    bool ReadOnly() const { return readOnly_; }
    // An open dataset is closed first.
    void SetReadOnlyProp(bool value);
    bool InMemory() const { return inMemory_; }
    // On an open table: switching off saves the in-memory table to the
    // database's own store first; the dataset is reopened in the new mode.
    void SetInMemory(bool value);
    // The open table's encryption, else the stored value.
    bool Encrypted() const;
    void SetEncrypted(bool value) { encrypted_ = value; }
    const std::string& Password() const { return password_; }
    void SetPassword(const std::string& value) { password_ = value; }
    std::int32_t RecordCacheSize() const { return recordCacheSize_; }
    void SetRecordCacheSize(std::int32_t value) { recordCacheSize_ = value; }
    bool CacheEnabled() const { return !cacheDisabled_; }
    void SetCacheEnabled(bool value) { cacheDisabled_ = !value; }
    rtl::TIndexDefs& IndexDefs() { return indexDefs_; }
    // The user indexes only (names not beginning with "@" or "$").
    rtl::TIndexDefs& UserIndexDefs() { return userIndexDefs_; }
    // Setting either clears the other. A name that no index has raises and
    // leaves the former index in force; a field list that no index serves
    // raises after the record-id index was made current (the list stays).
    const std::string& IndexName() const { return indexName_; }
    void SetIndexName(const std::string& value);
    const std::string& IndexFieldNames() const { return indexFieldNames_; }
    void SetIndexFieldNames(const std::string& value);
    TBuildIndexesProgressEvent OnBuildIndexesProgress;

    // ---- attachment ------------------------------------------------------
    TEmberSession* GetSession();
    TEmberDatabase* Database() const { return database_; }
    TEmberDataManager* DMHandle() const { return dm_; }
    // The holder that keeps this dataset open for reuse (nullptr: none; not
    // owned). Deleting, renaming or restructuring its table, or deleting an
    // index, through another dataset asks the holder to let it go first
    // instead of finding the table busy.
    void SetKeptBy(TemKeptTableHolder* holder) { keptBy_ = holder; }
    TemKeptTableHolder* KeptBy() const { return keptBy_; }
    bool TableOpen() const { return tableOpen_; }
    virtual void SetDBFlag(int flag, bool value);
    bool DBFlag(int flag) const { return (dbFlags_ >> flag & 1u) != 0; }

    // ---- visible records list -----------------------------------------------
    void RebuildRecordList();
    void SyncRecordList();
    void BeginListUpdate();
    void EndListUpdate(bool force);
    // Writes every change of the table (made through any dataset) to its
    // files and makes it durable against a power loss, as the table's close
    // does, while the table stays open. Nothing for a closed dataset; write
    // errors raise.
    void FlushBuffers();
    // Opens the cursor without reading its visible records: the list is
    // built at its first use, after the caller has set the row condition,
    // the row limits and the distinct fields (building it now would read
    // the whole table for nothing). Raises what Open raises.
    void OpenWithoutList();
    // Makes a cursor opened without its list ready for another statement
    // without reopening it: the row condition, the row limits, the distinct
    // fields, a projection only stored, the list-update bracket and a list
    // built for the last statement go, so that it stands as OpenWithoutList
    // left it. False, with nothing changed, when that is not so cheap: the
    // cursor is closed or editing, or it has an index, an applied
    // projection, a filter or a master selected. Raises nothing.
    bool ResetUnlistedCursor() noexcept;
    std::int32_t GetRecordsListItem(std::int32_t index);
    std::int32_t RecordsCount() const { return list_.Count(); }
    // The list position of a record id (-1: not visible); raises 1089 while
    // the list update is deferred.
    std::int32_t FindListPositionByRecordId(std::int32_t recordId, bool useIdIndex, bool indexPosition);
    std::int32_t FindPositionByPhysRecNo(std::int32_t recNo);
    // The list position of a record id in the list as it stands (the caller
    // brought it up to date), trying the current position first.
    std::int32_t ListPositionOf(std::int32_t recordId);
    // Makes a physical record current; raises when it is not in the list.
    void SetTablePositionByPhysRecNo(std::int32_t recNo);
    // The physical record number of a record id in the table, -1 when the
    // table holds no such record.
    std::int32_t PhysRecNoOfRecordId(std::int32_t recordId);
    int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, std::int32_t keyFieldCount, std::int32_t indexNo);
    std::int32_t SearchIndex(const std::uint8_t* key, std::int32_t indexNo, std::int32_t keyFieldCount, bool last,
                             bool mustMatch);
    std::int32_t SearchRecordsList(const std::uint8_t* key, std::int32_t keyFieldCount, bool last, bool mustMatch);
    // The list position of the current record (-1 before the first).
    std::int32_t CurrentRec() const { return list_.CurrentRec; }

    // ---- index selection -------------------------------------------------------
    std::int32_t CurrentIndex() const { return list_.CurrentIndex; }
    void OpenIndex(const std::string& indexName, std::int32_t indexNo);
    void ResetIndex();
    std::int32_t FindIndexByFields(const std::string& fields, const std::string& descFields, bool caseSensitive);
    void ReadIndexDefs();
    std::int32_t GetIndexFieldCount();
    rtl::TField* GetIndexField(std::int32_t index);
    void CopyIndexFieldValue(std::int32_t index, const rtl::TField* source);
    void GetIndexNames(rtl::TStrings& list);
    void EnsureIndexBuilt(std::int32_t indexNo);

    // ---- field data and BLOBs ----------------------------------------------------
    // The buffer field operations work on in the current state, nullptr when
    // there is none.
    std::uint8_t* GetActiveRecBuf();
    bool GetFieldData(rtl::TField* field, void* buffer) override;
    void SetFieldData(rtl::TField* field, const void* buffer) override;
    std::unique_ptr<rtl::TStream> CreateBlobStream(rtl::TField* field, rtl::TBlobStreamMode mode) override;
    void CloseBlob(rtl::TField* field) override;
    // The cached value of a BLOB field of the current record (shared with the
    // streams that use it); nullptr without a record buffer.
    std::shared_ptr<rtl::TMemoryStream> InternalCreateBLOBStream(rtl::TField* field, rtl::TBlobStreamMode mode);
    void FreeBLOBCache();
    // The stored field number a field addresses: 0 .. FieldCount - 1, the
    // table's FieldCount for the record-id field, -1 for none. Without a
    // projection a field's number is its own (asked for every value a
    // statement sets, so it costs no call).
    std::int32_t StoredFieldNo(const rtl::TField* field) const {
        if (field == nullptr || field->FieldNo() <= 0) return -1;
        return fieldListApplied_ ? ProjectedFieldNo(field) : field->FieldNo() - 1;
    }
    // Import and restructuring keep record ids given through the record-id
    // field.
    bool KeepRecordIds = false;

    // ---- searches by condition -------------------------------------------------------
    // The filter language's view of the dataset (see ETblSearchParser.h).
    std::int32_t SearchFieldNo(const std::string& fieldName) override;
    std::int32_t SearchRecordCount() override;
    // A value image of a constant for a field (-1: the record id); a null
    // test becomes "=" or "<>" with a NULL constant.
    void PrepareValueBuffer(std::int32_t fieldNo, std::uint8_t& op, std::vector<std::uint8_t>& buffer,
                            const std::string& text) override;
    void ApplySearchCondition(const TSearchOperation& operation, std::uint8_t flags, TBitsArray& bits) override;
    bool IsRecordMatches(const TSearchOperation& operation, std::uint8_t flags, const std::uint8_t* record) override;
    // The index whose first key field is the condition's field, ascending,
    // with the search's case rule for strings; -1 when none.
    std::int32_t FindConditionIndex(const TSearchOperation& operation, std::uint8_t flags);
    // The physical records that satisfy a condition (index order through a
    // fitting index, else physical order); countOnly leaves the result empty.
    std::vector<std::int32_t> GetMatchedRecordsArray(const TSearchOperation& operation, std::uint8_t flags,
                                                     bool countOnly, std::int32_t& count);
    // The physical number of the first visible record whose key fields hold
    // the key values, -1 when none (or when a key value is Null).
    std::int32_t PrepareAndLocate(const std::string& keyFields, const rtl::Variant& keyValues, std::uint8_t op,
                                  std::uint8_t flags);
    std::int32_t LocateRecord(const std::vector<TSearchOperation>& conditions, std::uint8_t flags);
    bool Locate(const std::string& keyFields, const rtl::Variant& keyValues, rtl::TLocateOptions options) override;
    // Reads the values without moving the cursor.
    rtl::Variant Lookup(const std::string& keyFields, const rtl::Variant& keyValues,
                        const std::string& resultFields) override;
    // Filtered with a Filter text that is not blank.
    bool IsFilterActive() const;
    // FindFirst and its kin move plainly while this is set and the dataset
    // is not filtered.
    bool BDELikeFilter = false;

    // ---- navigation and editing ----------------------------------------------------
    void RereadCurrentRecord();
    bool BookmarkValid(const rtl::TBookmark& bookmark) override;
    int CompareBookmarks(const rtl::TBookmark& bookmark1, const rtl::TBookmark& bookmark2) override;
    void Post() override;
    void SetRecNo(int value) override;
    void SetFiltered(bool value) override;
    void CheckRequiredFields(const std::uint8_t* buffer);

    // ---- table and index operations ----------------------------------------
    // Each table operation (create, delete, rename, import, restructure)
    // needs a closed dataset and a table no other dataset has open ("Table
    // is busy"), attaches the dataset to its database for its duration and
    // leaves it closed (import leaves it open on the new table).
    TCompressionLevel BLOBCompression() const;
    // Ignored while the table is open.
    void SetBLOBCompression(TCompressionLevel value);
    std::int32_t BLOBBlockSize() const;
    void SetBLOBBlockSize(std::int32_t value);
    // While open: whether the table has more than one automatic index ("@").
    bool AutoIndexes();
    void SetAutoIndexes(bool value) { autoIndexes_ = value; }
    // The IndexDefs property setter takes a copy of the definitions.
    void SetIndexDefs(const rtl::TIndexDefs& value) { indexDefs_.Assign(value); }
    bool StoreDefs() const { return storeDefs_; }
    void SetStoreDefs(bool value) { storeDefs_ = value; }
    bool Exclusive() const { return exclusive_; }
    void SetExclusive(bool value);
    // The store a table operation asks for: 4 temporary, 3 in memory, 0 the
    // database's own.
    std::uint8_t GetFileStoreMode() const;
    TemProgressEvent OnProgress;
    void DoProgress(double percentDone);

    // Table operations. A table name (the dataset's or the new one) that is
    // a path raises ETblException 55 before any file is touched.
    // Creates the table from FieldDefs and IndexDefs, replacing a table of
    // that name.
    void CreateTable();
    void DeleteTable();
    // Deletes every record; an open dataset stays open.
    void EmptyTable();
    // The table files take the new name and so does the dataset.
    void RenameTable(const std::string& newName);
    void InternalCreateTable();
    void InternalDeleteTable();
    void InternalRenameTable(const std::string& newName);
    // Writes an open in-memory table to the database's own store.
    void InternalSaveTable();
    // Makes this dataset's table a copy of Source's dataset (the given
    // index definitions with it) and leaves it open; problems that do not
    // stop the import are added to Log (each line ending in CR LF) and make
    // the result false.
    bool ImportTable(rtl::TDataSource* source, const rtl::TIndexDefs* indexDefs, std::string& log);
    // Rebuilds the table from FieldDefs and IndexDefs, keeping the record
    // ids and the values of fields kept by name. ChangePassword false keeps
    // the table's encryption and password. A failure puts the original
    // table back.
    void RestructureTable(bool changePassword, const std::string& newPassword, std::int32_t blobBlockSize,
                          TCompressionLevel blobCompression);
    // Open the dataset for the call when it is closed.
    void AddIndex(const std::string& name, const std::string& fields, rtl::TIndexOptions options,
                  const std::string& descFields = std::string(), const std::string& caseInsFields = std::string());
    void DeleteIndex(const std::string& name);
    void InternalAddIndex(const std::string& name, const std::string& fields, rtl::TIndexOptions options,
                          const std::string& descFields, const std::string& caseInsFields);
    void InternalDeleteIndex(const std::string& name);
    // An index kept only while the table is open ("$_IDX_" and a number).
    void CreateTemporaryIndex(const std::string& fields, const std::string& descFields,
                              const std::string& caseInsFields, std::string& indexName);
    // Whether the table exists (an open dataset's does).
    bool TableExists();

    // ---- SQL-facing operations ----
    // What the SQL engine uses beyond the framework's contract. Field
    // numbers here are the data manager's (0 .. FieldCount - 1); -1 and
    // FieldCount stand for the record id.
    //
    // The column projection: the dataset shows the stored columns Names
    // (one per line) under Aliases (line i belongs to name i; empty: the
    // name), the record id among them as an AutoInc column. A repeated
    // alias becomes alias_1, alias_2, ... The cursor is reopened with the
    // table kept connected. With keepOnly the lists are only stored. An
    // unknown name raises ETblException 13 and leaves the dataset with the
    // definitions made so far, not reopened.
    void SetFieldList(const rtl::TStrings& names, const rtl::TStrings& aliases, bool keepOnly);
    // Applies the stored projection again (after a close dropped it).
    void ReapplyFieldList();
    bool FieldListApplied() const { return fieldListApplied_; }
    // The projection's names and aliases as given (empty: no projection).
    const rtl::TStrings& FieldListNames() const { return fieldNames_; }
    const rtl::TStrings& FieldListAliases() const { return fieldAliases_; }
    // The data manager's field number of projected column i (FieldNo - 1),
    // -1 for the record id.
    const std::vector<std::int32_t>& FieldMap() const { return fieldMap_; }
    // ";"-separated columns whose duplicate combinations the list drops;
    // an active dataset is refreshed.
    void SetDistinctFields(const std::string& fields);
    const std::string& DistinctFields() const { return distinctFields_; }
    // A stored field of the current record (the record under evaluation
    // while a row condition runs). Copy: Value owns its bytes; otherwise
    // it borrows the record's, valid until the next record access. BLOB
    // values are always owned copies. A Date of day 0 or a DateTime of date
    // part 0 reads as NULL. Raises ETblException 7 (no table), 8 (no
    // record), 9 (field number), 10 (field header).
    void GetFieldValue(TETblValue& value, std::int32_t fieldIndex, bool copy);
    // Writes a stored field of the active record buffer (the SQL insert
    // buffer during an SQL insert); a value of another type is converted to
    // the field's first. Empty texts and day-0 dates store NULL; a NULL
    // BLOB's stored value is deleted when the record is posted. A text
    // longer than its field is cut at the last whole UTF-8 character that
    // fits (bytes that are no UTF-8 are cut where the field ends). Setting the
    // record id above the table's last one moves the last one up. Raises
    // ETblException 18/19 without a buffer or data, the conversion errors.
    void SetFieldValue(const TETblValue& value, std::int32_t fieldIndex);
    // One SQL insert: a zero-filled record buffer receives the values
    // (SetFieldValue), EndSQLInsert posts it. A row whose record id was not
    // set gets the next free one. Cancel ends it without writing.
    void BeginSQLInsert();
    void EndSQLInsert();
    bool InSQLInsert() const { return sqlInsert_; }
    // The row condition (not owned; nullptr removes it): a record is visible
    // only when it evaluates to True. Takes effect at the next rebuild.
    void SetSQLCondition(TETblRowCondition* expression) { sqlCondition_ = expression; }
    TETblRowCondition* SQLCondition() const { return sqlCondition_; }
    // How many records the last list rebuild read for the row condition
    // through an index range that its comparisons of key fields with
    // constants allowed; -1 when it read every record.
    std::int32_t LastKeyCandidates() const { return lastKeyCandidates_; }
    // The list keeps matching rows from the 1-based firstRow on, at most
    // rowCount of them (-1: no limit). Takes effect at the next rebuild.
    void SetRowLimits(std::int32_t firstRow, std::int32_t rowCount);
    bool InListUpdate() const { return list_.ListUpdateDeferred(); }
    // 0 when the table is not open.
    std::int32_t GetLastRecordId();
    // The next new record gets nextId.
    void SetLastRecordId(std::int32_t nextId);
    // The record ids of the visible records in list order: a snapshot for
    // row loops whose changes may move or hide the records they visit.
    std::vector<std::int32_t> VisibleRecordIds();
    // A table of a new name "@TABLE<n>" in the in-memory store, made from
    // FieldDefs and IndexDefs; dropped by DropWorkTable or when the dataset
    // is freed.
    void CreateWorkTable(std::int32_t recordCacheSize);
    void DropWorkTable();
    bool WorkTable() const { return workTable_; }

    // ---- master-detail -------------------------------------------------------
    // A detail shows only the records whose leading key fields of its
    // current index hold the master's current values of the master fields.
    TEmberMasterDataLink& MasterLink();
    // The link's data source, nullptr without one.
    rtl::TDataSource* GetDataSource() override;
    // The master moved or changed a linked value; the link stopped.
    void MasterChanged();
    void MasterDisabled();
    // Whether the master condition applies: the link is active with fields,
    // and the current index has a key field for each whose type can hold
    // the master's values.
    bool IsMasterDetailActive();
    // The condition text for the master's current values, e.g.
    // ([CustNo] = 1001) and ([Region] = 'North').
    std::string BuildMasterCondition(const rtl::TList<rtl::TField>& masterFields);

    // ---- TEmberDatasetView ------------------------------------------------
    bool GetActive() const override { return Active(); }
    void SetActive(bool value) override;
    TEmberDatabaseView* GetDatabase() const override;
    bool GetInMemory() const override { return inMemory_; }
    bool GetReadOnly() const override { return readOnly_; }
    void SetReadOnly(bool value) override { readOnly_ = value; }
    std::string GetPassword() const override { return password_; }
    bool GetEncrypted() const override { return encrypted_; }
    std::int32_t GetRecordCacheSize() const override { return recordCacheSize_; }
    bool GetCacheDisabled() const override { return cacheDisabled_; }
    rtl::TIndexDefs& GetIndexDefs() override { return indexDefs_; }
    void DoBuildIndexesProgress(bool start, bool finish, double percentDone) override;
    void Disconnect() override;
    std::string GetSessionName() const override { return sessionName_; }
    void SetSessionName(const std::string& value) override;
    void SetSessionNameDirect(const std::string& value) override { sessionName_ = value; }

protected:
    // ---- the framework's slots ---------------------------------------------
    void ClearCalcFields(rtl::TRecordBuffer buffer) override;
    void OpenCursor(bool infoQuery) override;
    void CloseCursor() override;
    bool FindRecord(bool restart, bool goForward) override;
    bool GetCanModify() override { return !readOnly_; }
    bool GetIsIndexField(rtl::TField* field) override;
    int GetRecordCount() override;
    int GetRecNo() override;
    void InternalCancel() override;
    void InternalInsert() override;
    void InternalEdit() override;
    void InternalRefresh() override;
    void UpdateIndexDefs() override;
    rtl::TRecordBuffer AllocRecordBuffer() override;
    void FreeRecordBuffer(rtl::TRecordBuffer& buffer) override;
    void GetBookmarkData(rtl::TRecordBuffer buffer, void* data) override;
    rtl::TBookmarkFlag GetBookmarkFlag(rtl::TRecordBuffer buffer) override;
    int GetRecordSize() override;
    void InternalAddRecord(rtl::TRecordBuffer buffer, bool append) override;
    void InternalDelete() override;
    void InternalFirst() override;
    void InternalGotoBookmark(const void* bookmark) override;
    void InternalInitRecord(rtl::TRecordBuffer buffer) override;
    void InternalLast() override;
    void InternalPost() override;
    void InternalSetToRecord(rtl::TRecordBuffer buffer) override;
    void SetBookmarkFlag(rtl::TRecordBuffer buffer, rtl::TBookmarkFlag value) override;
    void SetBookmarkData(rtl::TRecordBuffer buffer, const void* data) override;
    rtl::TGetResult GetRecord(rtl::TRecordBuffer buffer, rtl::TGetMode getMode, bool doCheck) override;
    void InternalClose() override;
    // Hands the exception being handled to the application's exception
    // handler (rtl::ApplicationHandleException).
    void InternalHandleException() override;
    void InternalInitFieldDefs() override;
    void InternalOpen() override;
    bool IsCursorOpen() override { return tableOpen_; }

    // Connects to and disconnects from the table's data manager.
    void OpenTable();
    void CloseTable();
    // Detaches from the database manager, which the registry frees when
    // nothing else uses it.
    void LeaveDatabaseManager();
    // Whether the framework's OnFilterRecord accepts a record buffer.
    bool FilterRecordAccepted(rtl::TRecordBuffer buffer);
    // The close and open around a projection change; a dataset whose open
    // does more than connect the table (a query) reopens only the cursor.
    virtual void CloseForFieldList() { Close(); }
    virtual void OpenForFieldList() { Open(); }
    // A query takes the place of the table a statement left as its result
    // (and gives it back after opening): the names change without the
    // property setters' close.
    void SetTableLocation(const std::string& databaseName, const std::string& databaseFileName,
                          const std::string& tableName, bool inMemory) {
        databaseName_ = databaseName;
        databaseFileName_ = databaseFileName;
        tableName_ = tableName;
        inMemory_ = inMemory;
    }

private:
    // TemRecordsListOwner: the Filter text restricts the list; the
    // master-detail condition, the SQL row condition and the DISTINCT step
    // come with the master link and the SQL-facing operations.
    bool ApplyRecordConditions(TBitsArray& flags) override;
    bool ApplyDistinct(TBitsArray& flags) override;
    bool IsRecordVisible(const std::uint8_t* image) override;
    bool HasRecordRestrictions() override;
    bool NarrowedRecords(std::vector<std::int32_t>& recNos) override;
    bool RangeRecordsOnly(std::int32_t recordCount, std::vector<std::int32_t>& recNos) override;

    // The TableName and SessionName setters: only a closed dataset changes them.
    void SetNameProperty(std::string& property, const std::string& value);
    void CheckDBSessionName();
    // One condition's order of the constant against a record's value.
    int CompareCondition(const TSearchOperation& operation, std::uint8_t flags, const std::uint8_t* record,
                         bool partial) const;
    // The parser of the Filter text, given the text again when it changed.
    TSearchParser& FilterParser();
    // The record conditions and OnFilterRecord.
    bool IsRecordAccepted(const std::uint8_t* image);
    void SelectFoundRecords();
    bool FindByFilterText(bool restart, bool goForward);
    void ApplyIndexProperties();
    std::int32_t RecordIdOf(const std::uint8_t* buffer) const;
    std::int32_t RecordSizeOfTable() const;
    bool HasBLOBs() const;
    void ReadBLOBValue(std::int32_t fieldNo, rtl::TMemoryStream& stream);
    void WriteBLOBValue(std::int32_t fieldNo, std::uint8_t* buffer);
    void WriteBLOBCache(std::uint8_t* buffer);
    // The checks and the write of a new record (posting and adding).
    void CheckKeys(std::uint8_t* buffer, bool isNew, bool fixRecordId, const char* method);
    void WriteNewRecord(std::uint8_t* buffer);
    // The list position of the record an edit or delete works on, found by
    // its record id after the list was brought up to date; raises when
    // another writer deleted it.
    std::int32_t PositionForChange(std::int32_t recordId, const char* method);

    // Master-detail.
    TSearchParser& MasterParser();
    bool ApplyMasterCondition(TBitsArray& flags);
    bool MasterConditionAccepts(const std::uint8_t* image);
    // After the master condition changed: the list is rebuilt and the
    // cursor stays on its record when it is still shown, else goes to the
    // first one.
    void ApplyMasterChange();
    void DestroyMasterLink() noexcept;

    // Table operations.
    class TemTableOperation;
    TemDataManagerRef IdleDataManager(const char* method);
    // Asks the holders of the other datasets of dm that are only kept open
    // to let them go.
    void ReleaseKeptDatasets(TEmberDataManager& dm);
    TemKeptTableHolder* keptBy_ = nullptr;
    bool TableFileExists(TEmberDatabaseManager* manager) const;
    bool ImportRecords(rtl::TDataSet& source, std::string& log);
    void CopyRecords(TEmberDataset& source);
    void CopyFieldValue(rtl::TField* target, const rtl::TField* source);

    // Field access reads a buffer of the dataset's choosing under the filter
    // state for a scope; the state and the buffer are restored on every path.
    class TemFilterBuffer {
    public:
        TemFilterBuffer(TEmberDataset& ds, rtl::TRecordBuffer buffer);
        ~TemFilterBuffer();
        TemFilterBuffer(const TemFilterBuffer&) = delete;
        TemFilterBuffer& operator=(const TemFilterBuffer&) = delete;

    private:
        TEmberDataset& ds_;
        rtl::TDataSetState savedState_;
        rtl::TRecordBuffer savedBuffer_;
    };

    struct BLOBCacheEntry {
        std::shared_ptr<rtl::TMemoryStream> Stream;
        rtl::TBlobStreamMode Mode = rtl::bmRead;
    };

    TemRecordsList list_;
    // The data manager while the table is connected, and the share of it
    // that keeps it alive meanwhile.
    TEmberDataManager* dm_ = nullptr;
    TemDataManagerRef dmHandle_;
    TEmberDatabaseManager* databaseManager_ = nullptr;
    TEmberDatabase* database_ = nullptr;
    std::uint32_t dbFlags_ = 0;
    bool tableOpen_ = false;
    bool reopening_ = false;
    bool indexSelected_ = false;
    bool newRecord_ = false;
    // The record id of the record an edit began on: the post finds the
    // record by it, so that the edit may give the record another free id.
    std::int32_t editRecordId_ = 0;
    bool rereading_ = false;
    // Set while the dataset opens or closes its cursor or connects its
    // table, so that a manager's request to deactivate it is not taken for
    // a second close.
    int transition_ = 0;
    std::int32_t gotoRecordId_ = -1;
    std::int32_t bufferSize_ = 0;
    std::vector<BLOBCacheEntry> blobCache_;
    rtl::TRecordBuffer filterBuffer_ = nullptr;
    std::unique_ptr<TSearchParser> filterParser_;
    // The find state of FindFirst and its kin.
    std::unique_ptr<TSearchParser> findParser_;
    std::vector<std::int32_t> foundRecords_;
    std::int32_t foundPos_ = 0;

    std::string tableName_;
    std::string sessionName_;
    std::string databaseName_;
    std::string databaseFileName_;
    std::string indexName_;
    std::string indexFieldNames_;
    std::string password_;
    bool readOnly_ = false;
    bool inMemory_ = false;
    bool encrypted_ = false;
    bool cacheDisabled_ = false;
    std::int32_t recordCacheSize_ = 1000;
    rtl::TIndexDefs indexDefs_;
    rtl::TIndexDefs userIndexDefs_;
    // Table operations.
    TCompressionLevel blobCompression_ = clNone;
    std::int32_t blobBlockSize_ = 512;
    bool autoIndexes_ = false;
    bool storeDefs_ = false;
    bool exclusive_ = false;
    bool temporary_ = false;
    TemProgressProcess progressProcess_ = aappImport;
    // Master-detail.
    std::unique_ptr<TEmberMasterDataLink> masterLink_;
    std::unique_ptr<TSearchParser> masterParser_;
    // Filled alongside FieldDefs.
    rtl::TFieldDefs storedFieldDefs_;

    // ---- SQL-facing state ----
    // The SQL row condition over the whole table (clears the flags of the
    // records it does not accept) and over one record image.
    bool ApplySQLCondition(TBitsArray& flags);
    // The records, in the order of the index chosen, of the narrowest index
    // range that holds every record the row condition's key comparisons
    // allow; false when no index helps (every record must then be read).
    bool SQLKeyCandidates(std::int32_t recordCount, std::vector<std::int32_t>& out);
    // The records of that range that pass the whole condition (those whose
    // flag is clear, when flags are given, are skipped); false when no index
    // helps, with nothing evaluated.
    bool SQLRangeRecords(std::int32_t recordCount, const TBitsArray* flags, std::vector<std::int32_t>& passed);
    bool SQLConditionAccepts(const std::uint8_t* image);
    // The index whose fields are exactly the distinct fields, made as a
    // temporary index when there is none.
    std::int32_t DistinctIndex();
    // The BLOB cache entry of stored field n for the active record.
    std::shared_ptr<rtl::TMemoryStream> BLOBCacheStream(std::int32_t n, rtl::TBlobStreamMode mode);
    rtl::TStringList fieldNames_;
    rtl::TStringList fieldAliases_;
    std::vector<std::int32_t> fieldMap_;
    bool fieldListApplied_ = false;
    // StoredFieldNo of a field (FieldNo() >= 1) of a projected column.
    std::int32_t ProjectedFieldNo(const rtl::TField* field) const;
    std::string distinctFields_;
    std::int32_t distinctIndex_ = -1;
    TETblRowCondition* sqlCondition_ = nullptr;
    std::int32_t lastKeyCandidates_ = -1;
    // The records the row condition passed when it read an index range.
    bool sqlNarrowed_ = false;
    std::vector<std::int32_t> sqlPassed_;
    // The SQL insert buffer, and whether its record id was set.
    std::vector<std::uint8_t> sqlBuffer_;
    bool sqlInsert_ = false;
    bool sqlRecordIdSet_ = false;
    // While the row condition runs over the whole table: the physical
    // record it reads; over one record image: that image.
    bool evalAllRecords_ = false;
    std::int32_t evalRecNo_ = -1;
    const std::uint8_t* evalBuffer_ = nullptr;
    bool workTable_ = false;

    friend class TEmberBlobStream;
};

// The published table component.
class TEmberTable : public TEmberDataset {
public:
    explicit TEmberTable(rtl::TComponent* owner) : TEmberDataset(owner) {}

    // ---- table and index operations ----------------------------------------
    bool Exists() { return TableExists(); }

    // ---- master-detail -------------------------------------------------------
    rtl::TDataSource* MasterSource() { return GetDataSource(); }
    // A data source of this table itself, or one whose chain of masters
    // leads back to it, is refused.
    void SetMasterSource(rtl::TDataSource* value);
    const std::string& MasterFields() { return MasterLink().FieldNames(); }
    void SetMasterFields(const std::string& value) { MasterLink().SetFieldNames(value); }

protected:
    // A new detail record takes the master's values in its leading key
    // fields before OnNewRecord runs.
    void DoOnNewRecord() override;
};

// A stream on a BLOB field's value in the current record. It works on the
// dataset's cached copy of the value, which it shares, so the stream stays
// valid even when the dataset drops its cache; the table is written only
// when the record is posted.
class TEmberBlobStream : public rtl::TStream {
public:
    TEmberBlobStream(rtl::TField* field, rtl::TBlobStreamMode mode);
    ~TEmberBlobStream() override;

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, rtl::TSeekOrigin origin) override;
    void SetSize(std::int64_t size) override;
    // The value ends at the position.
    void Truncate();

private:
    rtl::TField* field_;
    TEmberDataset* dataset_;
    rtl::TBlobStreamMode mode_;
    std::shared_ptr<rtl::TMemoryStream> cached_;
    bool modified_ = false;
    bool opened_ = false;
};

}  // namespace ember
