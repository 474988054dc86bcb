#pragma once
// TEmberDataManager: the per-table engine object. One instance exists per
// table in use (table name without regard to case, and database manager);
// every dataset on the table connects to it. It owns the table's files, its
// definition, index definitions and arrays, the record page cache and the
// write-behind log while the table is open. The first dataset to connect
// opens the table; the last one to disconnect closes it. The registry owns
// the instance and frees it when the last handle to it (emGetDataManager) is
// let go. Table operations (create, delete, rename, save) run on an instance
// no dataset has opened.
//
// Every public operation runs under the instance's own re-entrant lock.
//
// BLOB values live in the .bif/.bdf files, kept by a separate component
// (TemBLOBStore; by default the engine's TemBLOBStorage) that the data
// manager calls at fixed points: open, create, flush, repair on open, and
// per record and value.
//
// Crash safety: the table files are seen through a rollback journal
// (ETblJournal.h). Every write waits in memory until a commit makes all of
// them reach the files in one step: at the end of each flush (automatic,
// full, at close), of an index save and of table creation. After a crash
// the next open rolls an interrupted commit back, so the files hold the
// state of the last complete flush or of the one in progress, records,
// BLOBs and index definitions alike. A failed commit (a full disk) leaves
// the files as they were and raises, naming the file and the reason; the
// changes stay pending, reads keep seeing them, and later flushes retry.
// The .idx stamp is also overwritten before the first record change after
// the .idx file was written, so that arrays which may no longer fit the
// records are rebuilt, never trusted.

#include "engine/ETblBufferLog.h"
#include "engine/ETblIndexFile.h"
#include "engine/ETblIndexOrder.h"
#include "engine/ETblJournal.h"
#include "engine/ETblRecordCache.h"
#include "engine/ETblTableFile.h"
#include "engine/EmberTable.h"
#include "platform/Classes.h"
#include "platform/DB.h"
#include "platform/Files.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ember {

class TAbstractFile;
class TEmberDataManager;

// Status codes of ConnectDataset and Open.
inline constexpr int emOpenOk = 0;
inline constexpr int emOpenNoTable = -1;
inline constexpr int emOpenBadPassword = -3;
inline constexpr int emOpenFailed = -4;

// Store modes a data manager asks its database manager for.
inline constexpr std::uint8_t emOwnStore = 0;
inline constexpr std::uint8_t emMemoryStore = 3;

// The message a failed flush at close gives. It goes through the notifier
// (by default standard error); the application shows it in a message box.
// The reason follows it.
inline constexpr const char* emCloseFlushFailedMessage = "TEmberDataManager.CloseTable - Cannot flush changes.";
using TemNotifier = void (*)(const std::string& message);
// Installs the notifier (nullptr: standard error) and returns the one before.
TemNotifier emSetDataManagerNotifier(TemNotifier notifier);

// The BLOB storage of a table with BLOB fields (.bif directory, .bdf data).
// The data manager calls it at these points, always under its own lock.
class TemBLOBStore {
public:
    virtual ~TemBLOBStore() = default;
    // A new table: write the empty directory to the .bif file.
    virtual void CreateEmpty() = 0;
    // The open sequence: read the directory; the next free block follows
    // from the .bdf file's size.
    virtual void Load() = 0;
    // Writes the directory (force: also for a table that is read-only).
    virtual void SaveHeaders(bool force) = 0;
    // The number of BLOB records in the directory.
    virtual std::int32_t RecordCount() const = 0;
    // Bytes per .bdf block (the write-behind log writes whole blocks).
    virtual std::int32_t BlockSize() const = 0;
    // One empty BLOB record for a new table record.
    virtual void AddRecord() = 0;
    // Frees the record's values; the last BLOB record moves into recNo.
    virtual void DeleteRecord(std::int32_t recNo) = 0;
    virtual void DeleteValue(std::int32_t fieldNo, std::int32_t recNo) = 0;
    virtual void ReadValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo) = 0;
    virtual void WriteValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo) = 0;
    // False only while the directory is known to equal the .bif file (no
    // BLOB record or value changed since it was loaded or saved), so that a
    // flush without any change writes nothing.
    virtual bool Changed() const { return true; }
    // True while the directory differs from the one last loaded or saved
    // (by any save) only by empty BLOB records added or dropped at its end
    // (records inserted without a BLOB value; deletes where neither the
    // deleted record nor the last one, which takes its place, holds one). A
    // statement commit then leaves the directory to the next flush: an open
    // that finds the directory out of step with the table's record count
    // appends or drops exactly those empty records.
    virtual bool OnlyEmptyRecordsChanged() const { return false; }
    // A statement commit's save: as SaveHeaders(false), or in a form that
    // is quicker to write and that the next SaveHeaders replaces (Changed()
    // stays true until then).
    virtual void SaveHeadersForStatement() { SaveHeaders(false); }
};
using TemBLOBStoreFactory = std::unique_ptr<TemBLOBStore> (*)(TEmberDataManager& dataManager);
// Installs another BLOB storage component (nullptr: the engine's own,
// TemBLOBStorage) and returns the one before.
TemBLOBStoreFactory emSetBLOBStoreFactory(TemBLOBStoreFactory factory);

// Replacing a table file by a new one without a moment in which no complete
// file exists. The rule: target is the file; while target is missing, backup
// holds it. emReplaceFile renames target to backup, replacement to target,
// then deletes backup; a failed rename puts back what it moved and the
// result is false. emRecoverReplacedFile, run before a table is opened,
// renames backup to target when target is missing (a crash between the two
// renames), and deletes a backup left beside a target (a crash before the
// deletion) unless readOnly.
struct TemFileOps {
    std::function<bool(const std::string&)> Exists;
    std::function<bool(const std::string&)> Delete;
    std::function<bool(const std::string&, const std::string&)> Rename;
};
bool emReplaceFile(const TemFileOps& ops, const std::string& target, const std::string& replacement,
                   const std::string& backup);
void emRecoverReplacedFile(const TemFileOps& ops, const std::string& target, const std::string& backup,
                           bool readOnly);

// Thread-safety: every operation below that reads or changes the table runs
// under the instance's own re-entrant lock (Lock/Unlock), so calls from
// several threads are serialised. The inline accessors read a member without
// taking it, and GetRecord, IndexArray and the references the accessors
// return stay valid only until the next call that changes the table: a caller
// on another thread than the table's other users holds Lock() across the call
// and its use of the result (the dataset layer does all of this inside the
// session lock). Construction and destruction are not synchronised: whoever
// frees the instance makes sure no other thread still uses it.
//
// Errors: failures raise rtl::Exception with the engine's message text
// ("Error in TEmberDataManager.<method> - ..."); the status codes emOpen*
// are returned only by ConnectDataset and Open, as documented there.
class TEmberDataManager : public TEmberDataManagerBase, public TemCacheTable, public TIndexRecordSource {
public:
    TEmberDataManager(const std::string& tableName, TEmberDatabaseManager* databaseManager);
    // Closes the table when open (flushing it; failures go to the notifier)
    // and leaves the registry. Never throws.
    ~TEmberDataManager() override;

    // The factory the engine's start-up installs.
    static std::unique_ptr<TEmberDataManagerBase> Make(const std::string& tableName,
                                                       TEmberDatabaseManager* databaseManager);

    // The instance's re-entrant lock, for a caller that keeps a result
    // (a record image, an index array) across several calls.
    void Lock();
    void Unlock();

    // ---- lifecycle -------------------------------------------------------
    int DatasetCount() const { return datasetList.Count(); }
    // Attaches a dataset; the first opens the table and returns emOpenOk,
    // emOpenNoTable (no .dat file), emOpenBadPassword or emOpenFailed (the
    // files cannot be opened or read); a later one returns emOpenOk. A
    // refused dataset is not attached. Raises when a later dataset's
    // in-memory mode differs from the table's or its password does not open
    // an encrypted table; an exception while opening closes the table again,
    // detaches the dataset and passes on. After a failed first connection no
    // dataset is attached and the caller frees the instance.
    int ConnectDataset(TEmberDatasetView* dataset);
    // Detaches a dataset; the last one frees the instance (this object is
    // gone afterwards). A dataset that is not attached changes nothing.
    void DisconnectDataset(TEmberDatasetView* dataset);
    // emMemoryStore when the attached datasets are in memory, emOwnStore
    // when not; raises when none is attached or they disagree.
    std::uint8_t DetectFileStoreMode();
    void SetFileStoreMode(std::uint8_t mode) { fileStoreMode = mode; }
    // Opens the table's files (created: makes new ones). False when the
    // table does not exist; raises "TEmberDataManager.OpenFiles - can not
    // open file ..." when a file cannot be opened, and the definition's
    // errors when the .dat header is damaged.
    bool OpenFiles(bool created);
    void CloseFiles() noexcept;
    // Resets the definition to an empty table of the current version.
    void InitHeaders();
    // Opens the table for the attached datasets: emOpenOk (also when already
    // open), emOpenNoTable, emOpenBadPassword, emOpenFailed. Damage found
    // after the files are open (indexes, BLOB directory) raises. Takes the
    // key prefixes the last close left with the database manager while the
    // records are those they were made of.
    int Open();
    // Flushes (when due), releases every open structure and closes the
    // files. A failed flush is reported through the notifier; never throws.
    // The indexes' key prefixes of a table saved whole (not enciphered) stay
    // with the database manager for the next open.
    void CloseTable() noexcept;
    // Writes the indexes when the .idx file's stamp is not the table's.
    void SaveIndexesIfStale();
    // Writes the logged records, the BLOB directory, the header and (when
    // stale) the index file, fitting the .dat file to its records with
    // fitDataFile, and commits them together as one step. Raises as
    // CommitFiles, naming method.
    void SaveChanges(const char* method, bool fitDataFile);
    // Brings an open table of a version below 2.199 to the current layout:
    // the .dat file is written anew under a temporary name (".$cv"), which
    // then takes the old file's place through emReplaceFile with the backup
    // name ".$bk"; OpenFiles recovers from a crash in between. Raises for a
    // read-only or unconvertible table and when the replacement fails.
    void ConvertToCurrentTable();
    // False for a field or index name with ".", "[" or "]", or a leading or
    // trailing space or control character; an empty name is valid here.
    static bool IsValidName(const std::string& name);

    // ---- table operations ------------------------------------------------
    // Set encrypted, password, blobCompression and blobBlockSize first (the
    // setters below). Raises for an open table, an invalid or too long name,
    // an unsupported field type or size, and file errors; a failure leaves
    // the table closed.
    void CreateTable(const rtl::TFieldDefs& fieldDefs, const rtl::TIndexDefs& indexDefs, bool autoIndexes,
                     std::int32_t recordCacheSize);
    // Deletes the table's files that exist (and a conversion backup);
    // raises when one cannot be deleted.
    void DeleteTable();
    // Renames the table's files that exist, replacing files of the new name;
    // raises when one cannot be replaced or renamed, and emCheckTableName's
    // error for a new name that is a path.
    void RenameTable(const std::string& newName);
    // Flushes the in-memory table and copies its files to the own store.
    // Raises when the table is not open or a copy fails.
    void SaveTable();

    // ---- indexes -----------------------------------------------------------
    // Reads the .idx file; damaged definitions or arrays are rebuilt (and
    // saved unless read-only) instead of raising.
    void LoadIndexes();
    // Writes every definition and built array with the table's stamp;
    // raises when the table is not open or the write fails.
    void SaveIndexesToDisk();
    void CreateDefaultIndexes(bool autoIndexes);
    // Raises for a duplicate or invalid name, unknown or unindexable fields
    // and a key violation of a unique index (the index is then not added).
    void AddIndex(const std::string& indexName, const std::string& fields, rtl::TIndexOptions options,
                  const std::string& descFields, const std::string& caseInsFields, bool doNotSave);
    // Adds an index of a new unique name ("$_IDX_...") and returns the name.
    void AddTemporaryIndex(const std::string& fields, const std::string& descFields, const std::string& caseInsFields,
                           std::string& indexName);
    // Returns the deleted index's number; raises for an unknown name or the
    // record-id index.
    std::int32_t DeleteIndex(const std::string& indexName, bool doNotSave);
    void BuildIndex(std::int32_t indexNo, bool showProgress = false);
    void BuildAllIndexes();
    void RebuildAllIndexes();
    // The array of an index, built first when it is stale.
    const TemIntArray& IndexArray(std::int32_t indexNo);
    // Drops the array of an index: the next use builds it anew.
    void MarkIndexStale(std::int32_t indexNo);
    std::int32_t IndexCount() const { return static_cast<std::int32_t>(indexList.size()); }

    // ---- records -----------------------------------------------------------
    // The plain image of physical record recNo (valid until the next call).
    // Raises for a closed table, a record number out of range, a record that
    // cannot be read or (encrypted) fails its check.
    const std::uint8_t* GetRecord(std::int32_t recNo);
    // Gives the image the next record id (LastRecordId + 1).
    void AssignNewRecordId(std::uint8_t* buffer) const;
    // The next new record gets nextId (LastRecordId := nextId - 1, wrapping);
    // the change stamp rises, so the header is written at the next flush.
    // Raises for a closed or read-only table.
    void SetLastRecordId(std::int32_t nextId);
    // Each returns the record's position in index currentIndex (see the
    // index upkeep in ETblIndexOrder.h). Each raises for a closed or
    // read-only table and a record number out of range; a failed change
    // leaves records and indexes as they were.
    std::int32_t InsertRecord(const std::uint8_t* buffer, std::int32_t currentIndex);
    std::int32_t UpdateRecord(const std::uint8_t* buffer, std::int32_t currentIndex, std::int32_t recNo);
    // The table's last record moves into recNo.
    std::int32_t emDeleteRecord(std::int32_t currentIndex, std::int32_t recNo);
    std::int32_t FindRecordPosInIndex(std::int32_t indexNo, std::int32_t recNo, std::int32_t count = -1);
    // A bound of a key in index indexNo (TEmberIndexes::KeyBound). Raises
    // for a closed table and an index number out of range.
    std::int32_t KeyBound(std::int32_t indexNo, const std::uint8_t* key, std::int32_t keyFieldCount,
                          std::int32_t from, std::int32_t to, bool strict, bool nearFrom);
    // The physical number of a record whose key in index indexNo equals the
    // buffer's and whose record id differs (a key violation), -1 when none.
    // The index is built first when stale.
    std::int32_t FindKeyViolation(const std::uint8_t* buffer, std::int32_t indexNo);

    // ---- BLOB call points -------------------------------------------------
    // Each raises for a table without BLOB storage; the changing ones also
    // for a read-only table; the store's own errors pass on.
    void emAddBLOBRecord();
    void DeleteBLOBRecord(std::int32_t recNo);
    void DeleteBLOBValue(std::int32_t fieldNo, std::int32_t recNo);
    void ReadBLOBValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo);
    void WriteBLOBValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo);
    // nullptr for a closed table or one without BLOB fields.
    TemBLOBStore* BLOBStore() const { return blobStore.get(); }

    // ---- protection and flushing ----------------------------------------
    // CRC-32 of size bytes as its 8-character Base64 text, stored as a
    // length-prefixed string in the 13 bytes at dest.
    static void CountBufferCrc(const std::uint8_t* buffer, std::int32_t size, std::uint8_t* dest);
    static bool CheckBufferCrc(const std::uint8_t* buffer, std::int32_t size, const std::uint8_t* stored);
    // Encode: CRC text, then the field data enciphered in place; decode:
    // deciphered in place, then checked (a mismatch raises).
    void ChangeBufferEncryption(std::uint8_t* buffer, bool encode);
    // Whether the password opens the table (an empty password never does).
    // Takes at least the password check delay on purpose (PasswordVerifyDelay,
    // 256 ms unless lowered). Never raises.
    bool IsPasswordValid();
    // Writes the log when it is due and automatic flushing is on.
    void AutoFlush();
    // After a data-changing statement on a table that stays open: every
    // change made to the table so far survives the end of the process
    // (a SIGKILL right after the call), without waiting for the device.
    // Writes what a flush writes (log, BLOB directory, header), then
    // commits it as a statement: in a folder, a redo record appended to the
    // table's journal unflushed, the changes held in memory until the next
    // flush or the close writes them in place (TemTableJournal::
    // CommitStatement); in a database file, the same in the container's
    // journal (TESFSJournaledStorage::CommitStatement). Its cost follows the
    // bytes written since the last commit, not the table's size. A power
    // loss may lose such commits since the last durable one (FlushBuffers,
    // the close), but the table then opens in the state of that commit or
    // of a later statement commit, never a mix. Held changes past a bound
    // (64 MB in memory, or a journal past 64 MB) are made durable at the
    // call. Nothing for a read-only, closed or in-memory table. Raises
    // "Error in TEmberDataManager.CommitStatement - the changes of table T
    // cannot be saved: ..." with the reason; the files are then as before
    // the call and the changes stay pending.
    void CommitStatement();
    // Writes the log entries, the BLOB directory, the header, then sets the
    // .dat size and flushes the files, whenever the table changed, the log
    // holds entries or the BLOB directory changed. Nothing for a read-only
    // or closed table; write errors raise.
    void FlushBuffers();
    void DisableAutoFlush() { autoFlush = false; }
    // Writes every log entry now (before a BLOB value is read).
    void WriteLogNow();
    void EnableAutoFlush(bool checkNow);

    // ---- lookups -----------------------------------------------------------
    std::int32_t InternalGetFieldNo(const std::string& fieldName, bool raiseIfNotFound) const {
        return table.InternalGetFieldNo(fieldName, raiseIfNotFound);
    }
    rtl::TFieldType GetFieldType(std::int32_t fieldNo) const { return table.GetFieldType(fieldNo); }

    // ---- state -------------------------------------------------------------
    // The attached datasets.
    const rtl::TList<TEmberDatasetView>& DatasetList() const { return datasetList; }
    // Header, field headers and record layout (tableHeader, fieldHeaderList,
    // headerSize, fieldDataSize, recordSize, ...) of the open table.
    const TTableDefinition& Table() const { return table; }
    const IndexFileHeaderType& IndexFileHeader() const { return indexFileHeader; }
    // The index definitions, parallel to the index numbers.
    const std::vector<IndexHeaderType>& IndexList() const { return indexList; }
    // The built flags of the indexes (parallel to IndexList). The arrays
    // are read through IndexArray, which settles gathered inserts first.
    const TEmberIndexes& Indexes() const { return indexes; }
    // True from a successful Open (or while CreateTable builds the indexes)
    // until CloseTable.
    bool IsOpen() const { return isOpen; }
    // True once Open finished every step (conversion, BLOB repair): only
    // such a table is flushed at close.
    bool OpenCompleted() const { return openCompleted; }
    bool ReadOnly() const { return readOnly; }
    // The table was asked for read-write but a file came back read-only.
    bool ReadOnlyFallback() const { return readOnlyFallback; }
    std::uint8_t FileStoreMode() const { return fileStoreMode; }
    bool AutoFlushEnabled() const { return autoFlush; }
    bool CacheDisabled() const { return cacheDisabled; }
    std::int32_t RecordCacheSize() const { return recordCacheSize; }
    // Settings of a table to create (the open table's come from its header).
    bool Encrypted() const { return encrypted; }
    const std::string& Password() const { return password; }
    std::uint8_t BLOBCompression() const { return blobCompression; }
    std::int32_t BLOBBlockSize() const { return blobBlockSize; }
    void SetEncrypted(bool value) { encrypted = value; }
    void SetPassword(const std::string& value) { password = value; }
    void SetBLOBCompression(std::uint8_t value) { blobCompression = value; }
    void SetBLOBBlockSize(std::int32_t value) { blobBlockSize = value; }
    // Opening files read-only (OpenFiles); ConnectDataset sets it from the
    // first dataset.
    void SetReadOnly(bool value) { readOnly = value; }
    // The write-behind log of the open table (nullptr when closed); its
    // limits (MaxEntries, MaxAge) may be tuned while the table is open.
    const TemBufferLogArray* BufferLog() const { return bufferLog.get(); }
    TemBufferLogArray* BufferLog() { return bufferLog.get(); }
    // The open table's files (nullptr when closed; the BLOB files only for a
    // table with BLOB fields).
    TAbstractFile* DatFile() const { return datFile; }
    TAbstractFile* IdxFile() const { return idxFile; }
    TAbstractFile* BdfFile() const { return bdfFile; }
    TAbstractFile* BifFile() const { return bifFile; }

    // ---- TemCacheTable -------------------------------------------------------
    std::int32_t CacheRecordCount() const override { return table.tableHeader.RecordCount; }
    std::int32_t CacheRecordSize() const override { return table.recordSize; }
    std::int32_t CacheHeaderSize() const override { return table.headerSize; }
    std::int32_t CacheRecordCacheSize() const override { return recordCacheSize; }
    TAbstractFile* CacheRecordFile() const override { return datFile; }
    TemBufferLogArray* CacheBufferLog() const override { return bufferLog.get(); }
    bool CacheEncrypted() const override { return table.tableHeader.Encrypted; }
    void CacheDecodeRecord(std::uint8_t* image) override { ChangeBufferEncryption(image, false); }
    // Another table's cache takes one of this table's pages only while it
    // holds this table's lock.
    bool CacheTryLock() noexcept override { return lock_.TryEnter(); }
    void CacheUnlock() noexcept override { lock_.Leave(); }

    // ---- TIndexRecordSource ------------------------------------------------
    // For the index code only, which calls them with the lock held.
    const std::uint8_t* IndexRecordImage(std::int32_t recNo) override;
    // The record read alone (TemRecordsArray::GetRecord's alone).
    const std::uint8_t* SearchRecordImage(std::int32_t recNo) override;
    const std::uint8_t* ResidentRecordImage(std::int32_t recNo) override;
    TResidentRun ResidentRun(std::int32_t recNo) override;
    // The record file's bytes from position as the table holds them, for
    // the log's writes (TemBufferLogArray::KnownRecordBytes): the records
    // the log holds (pending) and those the cache holds, of a table that is
    // not enciphered; false for anything else (the header, a record not in
    // memory or damaged). Called under the lock; never throws.
    bool KnownRecordBytes(std::int64_t position, std::int64_t count, std::uint8_t* out,
                          std::map<std::int64_t, std::int64_t>& pending) noexcept;

private:
    // The two record reads of the index code; alone as for
    // TemRecordsArray::GetRecord.
    const std::uint8_t* IndexImage(std::int32_t recNo, bool alone);
    // KnownRecordBytes, which may raise.
    bool CopyKnownRecords(std::int64_t position, std::int64_t count, std::uint8_t* out,
                          std::map<std::int64_t, std::int64_t>& pending);
    // A new log over the table's files, its known bytes from this table.
    std::unique_ptr<TemBufferLogArray> NewBufferLog();
    // Raises the key violation when two records of the built unique index
    // have equal keys.
    void CheckIndexUnique(std::int32_t indexNo);
    friend class TemBLOBStorageAdapter;
    friend class TemAutoFlushPause;

    // The .idx stamp no longer vouches for its arrays once the records start
    // to change: it is overwritten before the first change after the file
    // was written, and SaveIndexesToDisk writes the real stamp back.
    void InvalidateIndexFileStamp();
    // Makes the pending changes of the table files reach them as one step
    // (the rollback journal); a failure raises, naming the method, the file
    // and the reason, and leaves the files as they were.
    // durable false: a spill (TemTableJournal::Spill) that the next commit
    // makes durable.
    // statement: a statement commit (TemTableJournal::CommitStatement, or
    // the container's TAbstractFile::FlushToSystem).
    void CommitFiles(const char* method, bool durable = true, bool statement = false);
    // The writes of a flush: the log, the BLOB directory, the header and the
    // .dat size; false (nothing written) when nothing changed since. For a
    // statement commit the directory is written only when a reopen could
    // not rebuild it (see TemBLOBStore::OnlyEmptyRecordsChanged).
    bool WriteChanges(bool statement = false);
    // Writes the BLOB directory when it changed (for a statement commit:
    // unless only empty records were added or dropped).
    void SaveBLOBDirectory(bool statement);
    // A new table's stale journal is deleted; an existing table's journal
    // is recovered (or its redo records an earlier open left are continued)
    // before anything reads the files. Then the table gets its journal,
    // unless its store commits all its files as one.
    void StartJournal(bool created);
    // An in-memory table's own store may hold an interrupted save: it is
    // rolled back (with the table held exclusively for that moment) before
    // the files are copied into memory.
    void RecoverOwnStoreJournal();
    // The journal's way to the files of the store of mode.
    TemJournalStore JournalStore(std::uint8_t mode) const;
    // The name of a table file by its journal number.
    std::string TableFileName(std::uint8_t fileNo) const;
    // The table file (a journal view) made from an opened store file.
    TAbstractFile* JournalView(TAbstractFile* inner, std::uint8_t fileNo);
    // Closes a table file opened through JournalView (its pending changes dropped).
    void CloseTableFile(TAbstractFile*& file) noexcept;
    // Keeps other processes away from the table while its files are open:
    // they would write over this one's changes, and their rollback of an
    // interrupted save would undo this one's. Raises while another process
    // writes the table (or reads it, when this one would write and cannot
    // fall back to reading; a table being made never falls back).
    void HoldTableFiles(bool creating);
    void ReleaseOpenState() noexcept;
    void RequireOpen(const char* method) const;
    void RefuseReadOnly(const char* method) const;
    void LogRecord(std::int32_t recNo, const std::uint8_t* image);
    // statement: for a statement's commit (see writtenHeader_).
    void WriteHeaderAndSize(bool statement = false);
    // The header on disk is no longer known (see writtenHeader_).
    void ForgetWrittenHeader() noexcept;
    void ReopenFilesReadWrite();
    std::string FileName(const char* extension) const { return tableName + extension; }
    TemFileOps StoreOps(std::uint8_t mode) const;
    void NotifyRebuilt(bool start, bool finish, double percent);

    rtl::TList<TEmberDatasetView> datasetList;
    TTableDefinition table;
    IndexFileHeaderType indexFileHeader;
    std::vector<IndexHeaderType> indexList;
    // Index arrays, built flags and the upkeep throttle.
    TEmberIndexes indexes;
    bool isOpen = false;
    std::uint8_t blobCompression = 0;
    std::int32_t blobBlockSize = 512;
    bool encrypted = false;
    bool readOnly = false;
    bool readOnlyFallback = false;
    std::uint8_t fileStoreMode = emOwnStore;
    std::string password;
    bool autoFlush = true;
    std::unique_ptr<TemRecordsArray> recordsArray;
    // Held from before the journal's recovery until the files are closed:
    // exclusive while the table may be written, shared while it is read (a
    // memory table holds its own store's file shared, as the copy's source).
    rtl::FileLock tableHold_;
    // The table files' rollback journal; exists while files are open.
    std::unique_ptr<TemTableJournal> journal_;
    TAbstractFile* datFile = nullptr;
    TAbstractFile* idxFile = nullptr;
    TAbstractFile* bdfFile = nullptr;
    TAbstractFile* bifFile = nullptr;
    std::unique_ptr<TemBufferLogArray> bufferLog;
    std::unique_ptr<TemBLOBStore> blobStore;
    bool cacheDisabled = false;
    bool openCompleted = false;
    std::int32_t recordCacheSize = 1000;

    TemCriticalSection lock_;
    // The stamp stored in the .idx file matches the table's (the file was
    // written, or loaded valid, and no record changed since).
    bool idxStampTrusted_ = false;
    // The .dat header as last handed to the file (empty: not known), so
    // that a save writes only the bytes that differ. A statement that moved
    // nothing but the change stamp leaves the file alone once an earlier
    // statement since the last other save has moved the stored stamp
    // (stampMovedOnDisk_): it then already differs from every stamp an
    // index file or kept key prefixes carry, and the records are durable
    // without it; the next flush or the close stores the current stamp.
    std::string writtenHeader_;
    bool stampMovedOnDisk_ = false;
    // Set while SaveChanges gathers several writers' changes into its one
    // commit: CommitFiles leaves them pending meanwhile.
    bool commitsDeferred_ = false;
    // The stored image of the record being inserted; kept so that an insert
    // allocates nothing of its own.
    std::vector<std::uint8_t> insertImage_;
};

// Pauses the table's automatic flush for a scope (a post): the destructor
// turns it back on in every path; Done() turns it on and runs the flush
// check, and may raise.
class TemAutoFlushPause {
public:
    explicit TemAutoFlushPause(TEmberDataManager& dm) : dm_(dm), before_(dm.autoFlush) { dm_.DisableAutoFlush(); }
    ~TemAutoFlushPause() {
        if (!done_) dm_.autoFlush = before_;
    }
    void Done() {
        done_ = true;
        dm_.autoFlush = before_;
        if (before_) dm_.EnableAutoFlush(true);
    }
    TemAutoFlushPause(const TemAutoFlushPause&) = delete;
    TemAutoFlushPause& operator=(const TemAutoFlushPause&) = delete;

private:
    TEmberDataManager& dm_;
    bool before_;
    bool done_ = false;
};

}  // namespace ember
