#include "engine/EmberDataManager.h"

#include "engine/ETblBLOBStorage.h"
#include "engine/EmberDatabaseManager.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "storage/ESFSPassword.h"
#include "storage/ETblCipher.h"
#include "storage/ETblFileManage.h"
#include "storage/ETblHash.h"
#include "storage/ETblValue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace ember {

namespace {

// Plain function pointers: no construction at start-up.
TemNotifier gNotifier = nullptr;
TemBLOBStoreFactory gBLOBStoreFactory = nullptr;

void Notify(const std::string& message) noexcept {
    try {
        if (gNotifier != nullptr) {
            gNotifier(message);
            return;
        }
    } catch (...) {
    }
    std::fputs(message.c_str(), stderr);
    std::fputs("\n", stderr);
}

[[noreturn]] void Raise(const std::string& message) { throw rtl::Exception(message); }

std::string Bit(bool b) { return b ? "1" : "0"; }

// The four table files in the order they are deleted and renamed.
constexpr const char* kTableExtensions[] = {".bdf", ".bif", ".idx", ".dat"};

// A stamp for the .idx file that the .dat file cannot hold until the .idx
// file is written again: half the stamp range away from the one written into
// it. The .dat header may lag behind that stamp (an index saved while
// records wait in the log), so no nearby value, lower or higher, is safe.
std::int32_t UnmatchableStamp(std::int32_t written) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(written) + 0x80000000u);
}

}  // namespace

// The engine's own BLOB storage behind the data manager's call points. The
// table's settings and files are handed over before every call, so a table
// reopened read-write or given another log is always seen as it is now.
class TemBLOBStorageAdapter : public TemBLOBStore {
public:
    explicit TemBLOBStorageAdapter(TEmberDataManager& dm) : dm_(dm) {
        storage_.Callbacks.AutoFlush = [this] { dm_.AutoFlush(); };
        storage_.Callbacks.WriteLog = [this] { dm_.WriteLogNow(); };
        storage_.Callbacks.RaiseChangeStamp = [this] {
            TableHeaderType& h = dm_.table.tableHeader;
            h.ChangeStamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(h.ChangeStamp) + 1u);
        };
        storage_.Callbacks.FlushTable = [this] { dm_.FlushBuffers(); };
    }

    void CreateEmpty() override {
        Bind();
        storage_.InitDirectory(dm_.blobBlockSize);
        storage_.SaveBLOBHeaders(true);
        changed_ = false;
    }
    void Load() override {
        Bind();
        storage_.LoadBLOBHeaders(dm_.table.tableHeader.Version, dm_.table.tableHeader.RecordCount);
        // Changes statement commits appended are written in at the next flush.
        changed_ = storage_.LoadedChanges();
    }
    void SaveHeaders(bool force) override {
        Sync().SaveBLOBHeaders(force);
        if (force || !dm_.readOnly) changed_ = false;
    }
    std::int32_t RecordCount() const override { return storage_.RecordCount(); }
    std::int32_t BlockSize() const override { return storage_.BlockSize(); }
    // Marked before the call: a change that fails half-way is saved too.
    void AddRecord() override {
        changed_ = true;
        Sync().emAddBLOBRecord();
    }
    void DeleteRecord(std::int32_t recNo) override {
        changed_ = true;
        Sync().DeleteBLOBRecord(recNo);
    }
    // Deleting a value that is not there changes nothing (a record posted
    // with its BLOB fields null): the storage then names no changed record.
    void DeleteValue(std::int32_t fieldNo, std::int32_t recNo) override {
        Sync().DeleteBLOBValue(fieldNo, recNo);
        if (storage_.RecordsChanged()) changed_ = true;
    }
    void ReadValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo) override {
        Sync().ReadBLOBValue(&stream, fieldNo, recNo);
    }
    void WriteValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo) override {
        if (stream.Size() > 0) changed_ = true;
        Sync().WriteBLOBValue(&stream, fieldNo, recNo);
        if (storage_.RecordsChanged()) changed_ = true;
    }
    bool Changed() const override { return changed_; }
    bool OnlyEmptyRecordsChanged() const override { return !storage_.RecordsChanged(); }
    // Saved, but not whole and packed: Changed() stays for the next flush.
    void SaveHeadersForStatement() override { Sync().SaveDirectoryChanges(); }

private:
    TemBLOBSettings Settings() const {
        TemBLOBSettings s;
        s.Compression = static_cast<TCompressionLevel>(dm_.table.tableHeader.BLOBCompression);
        s.Encrypted = dm_.table.tableHeader.Encrypted;
        s.Password = dm_.password;
        s.ReadOnly = dm_.readOnly;
        return s;
    }
    void Bind() {
        storage_.Bind(dm_.bifFile, dm_.bdfFile, dm_.table.fieldHeaderList, Settings());
        storage_.SetBufferLog(dm_.bufferLog.get());
    }
    TemBLOBStorage& Sync() {
        storage_.Settings = Settings();
        storage_.SetFiles(dm_.bifFile, dm_.bdfFile);
        storage_.SetBufferLog(dm_.bufferLog.get());
        return storage_;
    }

    TEmberDataManager& dm_;
    TemBLOBStorage storage_;
    bool changed_ = true;
};

namespace {

// A table's password check: a marker, a random salt and the salt with a
// fixed text enciphered under the password (the table's own cipher), cut to
// ten bytes. A wrong password matches with a chance of 2^-80.
std::string PasswordCheckFor(const std::string& password, std::string_view salt) {
    std::uint8_t block[16] = {};
    std::memcpy(block, salt.data(), std::min<std::size_t>(salt.size(), 4));
    std::memcpy(block + 4, "Ember tables", 12);
    TCipher_Rijndael(password).EncodeBuffer(block, block, sizeof block);
    std::string check = "PC";
    check.append(salt.substr(0, 4));
    check.append(reinterpret_cast<const char*>(block), emPasswordCheckSize - check.size());
    return check;
}

std::string NewPasswordCheck(const std::string& password) {
    std::random_device random;
    std::string salt(4, '\0');
    for (char& c : salt) c = static_cast<char>(random() & 0xFF);
    return PasswordCheckFor(password, salt);
}

bool PasswordMatchesCheck(const std::string& password, const std::string& check) {
    return check.size() == emPasswordCheckSize && PasswordCheckFor(password, std::string_view(check).substr(2, 4)) == check;
}

std::unique_ptr<TemBLOBStore> MakeBLOBStore(TEmberDataManager& dm) {
    if (gBLOBStoreFactory != nullptr) return gBLOBStoreFactory(dm);
    return std::make_unique<TemBLOBStorageAdapter>(dm);
}

}  // namespace

bool emReplaceFile(const TemFileOps& ops, const std::string& target, const std::string& replacement,
                   const std::string& backup) {
    // A backup beside an existing target is stale (target is complete).
    if (ops.Exists(backup)) ops.Delete(backup);
    if (!ops.Rename(target, backup)) return false;
    if (!ops.Rename(replacement, target)) {
        // Should this fail too, the next open restores the backup.
        ops.Rename(backup, target);
        return false;
    }
    // A backup left here is harmless: target exists.
    ops.Delete(backup);
    return true;
}

void emRecoverReplacedFile(const TemFileOps& ops, const std::string& target, const std::string& backup,
                           bool readOnly) {
    if (!ops.Exists(backup)) return;
    if (!ops.Exists(target)) {
        ops.Rename(backup, target);
    } else if (!readOnly) {
        ops.Delete(backup);
    }
}

TemNotifier emSetDataManagerNotifier(TemNotifier notifier) {
    TemNotifier before = gNotifier;
    gNotifier = notifier;
    return before;
}

TemBLOBStoreFactory emSetBLOBStoreFactory(TemBLOBStoreFactory factory) {
    TemBLOBStoreFactory before = gBLOBStoreFactory;
    gBLOBStoreFactory = factory;
    return before;
}

// ---------------------------------------------------------------------------
// Creation, destruction, lock.

TEmberDataManager::TEmberDataManager(const std::string& aTableName, TEmberDatabaseManager* aDatabaseManager)
    : TEmberDataManagerBase(aTableName, aDatabaseManager), indexes(table, indexList, *this) {
    indexes.lastChangeTick = rtl::GetTickCount();
    // Every direct use of the arrays below settles them first.
    indexes.GatherChanges(true);
    indexes.OnIndexesRebuilt = [this](bool start, bool finish, double percent) { NotifyRebuilt(start, finish, percent); };
}

TEmberDataManager::~TEmberDataManager() {
    // Out of the registry first, so that no lookup finds a table that is
    // closing; the base class's own removal then finds nothing to do.
    if (emEngineStarted()) {
        try {
            TemLockGuard listGuard(emDataManagersLock());
            emDataManagers().Remove(this);
        } catch (...) {
        }
    }
    CloseTable();
    datasetList.Clear();
}

std::unique_ptr<TEmberDataManagerBase> TEmberDataManager::Make(const std::string& tableName,
                                                               TEmberDatabaseManager* databaseManager) {
    return std::make_unique<TEmberDataManager>(tableName, databaseManager);
}

void TEmberDataManager::Lock() { lock_.Enter(); }
void TEmberDataManager::Unlock() { lock_.Leave(); }

void TEmberDataManager::NotifyRebuilt(bool start, bool finish, double percent) {
    std::vector<TEmberDatasetView*> targets(datasetList.begin(), datasetList.end());
    for (TEmberDatasetView* ds : targets) ds->DoBuildIndexesProgress(start, finish, percent);
}

void TEmberDataManager::RequireOpen(const char* method) const {
    if (!isOpen) Raise(std::string("Error in TEmberDataManager.") + method + " - table is not opened.");
}

// ---------------------------------------------------------------------------
// Datasets.

std::uint8_t TEmberDataManager::DetectFileStoreMode() {
    if (datasetList.Empty()) {
        Raise("TEmberDataManager.DetectFileStoreMode - there is no datasets, datasetList.count = " +
              rtl::IntToStr(datasetList.Count()));
    }
    bool memory = false, disk = false;
    for (TEmberDatasetView* ds : datasetList) (ds->GetInMemory() ? memory : disk) = true;
    if (memory && disk)
        Raise("TEmberDataManager.DetectFileStoreMode - Cannot open table in both InMemory and not InMemory modes.");
    return memory ? emMemoryStore : emOwnStore;
}

int TEmberDataManager::ConnectDataset(TEmberDatasetView* dataset) {
    TemLockGuard guard(lock_);
    if (datasetList.IndexOf(dataset) >= 0) return emOpenOk;
    if (!datasetList.Empty()) {
        if (dataset->GetInMemory() != (fileStoreMode == emMemoryStore))
            Raise("TEmberDataManager.ConnectDataset - Cannot open dataset in both InMemory and other modes.");
        // The table's own flag decides: a dataset that does not know the
        // table is encrypted must still bring its password.
        if (isOpen && table.tableHeader.Encrypted && password != dataset->GetPassword())
            Raise("TEmberDataManager.ConnectDataset - Inavlid password for table \"" + tableName + "\"");
        if (isOpen && readOnly && !dataset->GetReadOnly() && !readOnlyFallback) ReopenFilesReadWrite();
        // Files that stay read-only make every dataset read-only, so that no
        // write is accepted and then lost.
        if (readOnly || readOnlyFallback) dataset->SetReadOnly(true);
        datasetList.Add(dataset);
        return emOpenOk;
    }
    datasetList.Add(dataset);
    int result;
    try {
        recordCacheSize = dataset->GetRecordCacheSize();
        password = dataset->GetPassword().substr(0, 255);
        cacheDisabled = dataset->GetCacheDisabled();
        fileStoreMode = DetectFileStoreMode();
        readOnly = dataset->GetReadOnly();
        readOnlyFallback = false;
        result = Open();
    } catch (...) {
        // Nothing half-open stays behind: the next open starts from the files.
        ReleaseOpenState();
        datasetList.Remove(dataset);
        throw;
    }
    if (result != emOpenOk) {
        datasetList.Remove(dataset);
        return result;
    }
    if (readOnlyFallback) {
        dataset->SetReadOnly(true);
        readOnly = true;
    }
    return emOpenOk;
}

void TEmberDataManager::ReopenFilesReadWrite() {
    // Writing needs the table to itself: while another process reads it,
    // it stays read-only here.
    if (fileStoreMode != emMemoryStore && tableHold_.Held() && tableHold_.Change(true) != 0) {
        readOnlyFallback = true;
        return;
    }
    // Nothing was written while the table was read-only: the open files only
    // change their mode.
    TAbstractFile* files[] = {datFile, idxFile, bifFile, bdfFile};
    try {
        for (TAbstractFile* f : files)
            if (f != nullptr) f->SetReadOnly(false);
        readOnly = false;
        for (TAbstractFile* f : files)
            if (f != nullptr && f->ReadOnly()) readOnlyFallback = true;
    } catch (...) {
        readOnlyFallback = true;
    }
    if (readOnlyFallback) {
        readOnly = true;
        if (tableHold_.Exclusive()) tableHold_.Change(false);
        for (TAbstractFile* f : files) {
            try {
                if (f != nullptr) f->SetReadOnly(true);
            } catch (...) {
            }
        }
    }
}

void TEmberDataManager::DisconnectDataset(TEmberDatasetView* dataset) {
    TemLockGuard guard(lock_);
    if (datasetList.IndexOf(dataset) < 0) return;
    if (datasetList.Count() > 1) {
        datasetList.Remove(dataset);
        fileStoreMode = DetectFileStoreMode();
        return;
    }
    // The last dataset closes the table; the instance itself goes with the
    // last handle to it.
    datasetList.Clear();
    CloseTable();
}

// ---------------------------------------------------------------------------
// Files.

TemFileOps TEmberDataManager::StoreOps(std::uint8_t mode) const {
    TEmberDatabaseManager* dbm = databaseManager;
    TemFileOps ops;
    ops.Exists = [dbm, mode](const std::string& name) { return dbm->FileExists(name, mode); };
    ops.Delete = [dbm, mode](const std::string& name) { return dbm->DeleteFile(name, mode); };
    ops.Rename = [dbm, mode](const std::string& from, const std::string& to) { return dbm->RenameFile(from, to, mode); };
    return ops;
}

void TEmberDataManager::HoldTableFiles(bool creating) {
    const bool copy = fileStoreMode == emMemoryStore;
    const std::uint8_t mode = copy ? emOwnStore : fileStoreMode;
    auto hold = [&](bool exclusive) {
        int err = databaseManager->HoldFile(FileName(".dat"), mode, exclusive, tableHold_);
        // A conversion interrupted between its renames left the table in its
        // backup, which is the file that becomes the .dat.
        if (err == ENOENT) err = databaseManager->HoldFile(FileName(".$bk"), mode, exclusive, tableHold_);
        return err;
    };
    int err = hold(!readOnly && !copy);
    if (!creating && !readOnly && !copy && (err == EBUSY || err == EACCES || err == EROFS || err == EPERM)) {
        // Another process reads the table, or its file cannot be written:
        // this one reads it too.
        err = hold(false);
        if (err == 0) readOnlyFallback = true;
    }
    if (err == EBUSY)
        Raise("TEmberDataManager.OpenFiles - table \"" + tableName + "\" is locked by another process.");
    // Any other failure (no such file) is met by the steps that follow.
}

bool TEmberDataManager::OpenFiles(bool created) {
    TEmberDatabaseManager& dbm = *databaseManager;
    HoldTableFiles(created);
    if (!created) {
        // A conversion interrupted between its renames left the table in
        // its backup.
        emRecoverReplacedFile(StoreOps(fileStoreMode), FileName(".dat"), FileName(".$bk"), readOnly);
        if (fileStoreMode == emMemoryStore)
            emRecoverReplacedFile(StoreOps(emOwnStore), FileName(".dat"), FileName(".$bk"), readOnly);
    }
    StartJournal(created);
    // An in-memory table is copied from the own store when it is not in
    // memory yet: missing from both, it does not exist.
    if (!created && !dbm.FileExists(FileName(".dat"), fileStoreMode) &&
        (fileStoreMode != emMemoryStore || !dbm.FileExists(FileName(".dat"), emOwnStore)))
        return false;
    auto refuse = [&](const char* ext) {
        Raise("TEmberDataManager.OpenFiles - can not open file \"" + FileName(ext) + "\", bCreated = " +
              Bit(created) + ", ReadOnly = " + Bit(readOnly));
    };
    auto open = [&](const char* ext, bool create) -> TAbstractFile* {
        TAbstractFile* f = nullptr;
        try {
            f = dbm.OpenFile(FileName(ext), fileStoreMode, create, false, readOnly);
        } catch (...) {
            f = nullptr;
        }
        if (f == nullptr) refuse(ext);
        if (!readOnly && f->ReadOnly()) readOnlyFallback = true;
        return f;
    };
    datFile = JournalView(open(".dat", created), emJournalDat);
    try {
        idxFile = dbm.OpenFile(FileName(".idx"), fileStoreMode, created, false, readOnly);
    } catch (...) {
        idxFile = nullptr;
    }
    if (idxFile == nullptr) {
        // A read-only table cannot write a new index file.
        if (readOnly) refuse(".idx");
        idxFile = open(".idx", true);
    } else if (!readOnly && idxFile->ReadOnly()) {
        readOnlyFallback = true;
    }
    idxFile = JournalView(idxFile, emJournalIdx);
    if (!created && table.tableHeader.FieldCount == 0 && table.fieldHeaderList.empty()) {
        table.OpenTable(*datFile, tableName);
        encrypted = table.tableHeader.Encrypted;
        blobCompression = table.tableHeader.BLOBCompression;
    }
    if (created || table.hasBLOBs) {
        bifFile = JournalView(open(".bif", created), emJournalBif);
        bdfFile = JournalView(open(".bdf", created), emJournalBdf);
    }
    if (bufferLog) {
        bufferLog->RecordFile = datFile;
        bufferLog->BLOBFile = bdfFile;
    }
    // A new table's file exists only now.
    if (!tableHold_.Held()) HoldTableFiles(created);
    return true;
}

void TEmberDataManager::StartJournal(bool created) {
    TEmberDatabaseManager& dbm = *databaseManager;
    if (created) {
        // A journal left beside an older table of that name must never be
        // replayed into the new one.
        if (dbm.FileExists(FileName(".$jr"), fileStoreMode) && !dbm.DeleteFile(FileName(".$jr"), fileStoreMode))
            Raise("TEmberDataManager.OpenFiles - " + FileName(".$jr") + " file cannot be deleted.");
    } else {
        // A save interrupted by a crash is rolled back before anything reads
        // the files; an in-memory table is copied from its own store, whose
        // files must be whole before that.
        auto fileName = [this](std::uint8_t no) { return TableFileName(no); };
        if (fileStoreMode == emMemoryStore) RecoverOwnStoreJournal();
        // Redo records an earlier open in this process left are in place:
        // an open that may write goes on with them.
        TemRedoState kept;
        bool continued = false;
        if (dbm.TakeRedoJournal(FileName(".$jr"), kept)) {
            if (!readOnly && tableHold_.Exclusive()) {
                journal_ = std::make_unique<TemTableJournal>(FileName(".$jr"), JournalStore(fileStoreMode));
                continued = journal_->Continue(kept);
            }
            if (!continued) dbm.KeepRedoJournal(FileName(".$jr"), fileStoreMode, kept);
        }
        if (!continued)
            emRecoverTableJournal(FileName(".$jr"), JournalStore(fileStoreMode), fileName, readOnly, tableName);
    }
    // A database file's own journal makes a save of all the table's files
    // one step; other stores get the table's journal.
    if (!journal_ && !dbm.FlushesAtomically(fileStoreMode))
        journal_ = std::make_unique<TemTableJournal>(FileName(".$jr"), JournalStore(fileStoreMode));
}

void TEmberDataManager::RecoverOwnStoreJournal() {
    const std::string journal = FileName(".$jr");
    if (!databaseManager->FileExists(journal, emOwnStore)) return;
    // Rolling back writes the files that other in-memory openers share:
    // only while no other process holds them.
    const bool shared = tableHold_.Held() && !tableHold_.Exclusive();
    if (shared && tableHold_.Change(true) != 0)
        Raise("TEmberDataManager.OpenFiles - table \"" + tableName + "\" is locked by another process.");
    try {
        emRecoverTableJournal(journal, JournalStore(emOwnStore), [this](std::uint8_t no) { return TableFileName(no); },
                              readOnly, tableName);
    } catch (...) {
        if (shared) tableHold_.Change(false);
        throw;
    }
    if (shared) tableHold_.Change(false);
}

void TEmberDataManager::CloseFiles() noexcept {
    // A journal of redo records stays for the next open of the table in
    // this process (or the database manager's checkpoint); where none can
    // follow, it is checkpointed now.
    if (journal_ && journal_->Deferring()) {
        bool kept = false;
        TemRedoState state;
        if (tableHold_.Exclusive() && journal_->Keep(state)) {
            try {
                databaseManager->KeepRedoJournal(FileName(".$jr"), fileStoreMode, state);
                kept = true;
            } catch (...) {
            }
        }
        if (!kept) {
            try {
                journal_->Checkpoint();
            } catch (...) {
                // The next open replays the records.
            }
        }
    }
    for (TAbstractFile** f : {&datFile, &idxFile, &bdfFile, &bifFile}) CloseTableFile(*f);
    // Every commit completed or was rolled back: the journal is empty, or
    // holds redo records that are in place.
    journal_.reset();
    tableHold_.Unlock();
}

void TEmberDataManager::CloseTableFile(TAbstractFile*& file) noexcept {
    if (file == nullptr) return;
    TAbstractFile* inner = journal_ ? journal_->Detach(file) : file;
    file = nullptr;
    try {
        databaseManager->CloseFile(inner);
    } catch (...) {
    }
}

TAbstractFile* TEmberDataManager::JournalView(TAbstractFile* inner, std::uint8_t fileNo) {
    return journal_ ? journal_->Attach(inner, fileNo) : inner;
}

std::string TEmberDataManager::TableFileName(std::uint8_t fileNo) const {
    static constexpr const char* names[] = {".dat", ".idx", ".bif", ".bdf"};
    return FileName(names[fileNo & 3]);
}

TemJournalStore TEmberDataManager::JournalStore(std::uint8_t mode) const { return databaseManager->JournalStore(mode); }

void TEmberDataManager::CommitFiles(const char* method, bool durable, bool statement) {
    if (commitsDeferred_ || datFile == nullptr) return;
    try {
        if (!journal_) {
            // A database file: one commit of the container for all files.
            if (statement)
                datFile->FlushToSystem();
            else if (durable)
                datFile->Flush();
            return;
        }
        // Redo records only while no other process sees the files.
        journal_->SetRedo(fileStoreMode != emMemoryStore && tableHold_.Exclusive());
        if (statement)
            journal_->CommitStatement();
        else if (durable)
            journal_->Commit();
        else
            journal_->Spill();
    } catch (const std::exception& e) {
        // The files may be as they were before this save's writes.
        ForgetWrittenHeader();
        Raise(std::string("Error in TEmberDataManager.") + method + " - the changes of table " + tableName +
              " cannot be saved: " + e.what() + ". The table files keep their state before this save.");
    } catch (...) {
        ForgetWrittenHeader();
        throw;
    }
}

void TEmberDataManager::InitHeaders() {
    const std::string idName = table.tableHeader.RecordIdFieldName;
    table = TTableDefinition();
    table.tableHeader.RecordIdFieldName = idName;
    table.tableHeader.FieldCount = 0;
    table.tableHeader.RecordCount = 0;
    table.tableHeader.Version = emCurrentVersion;
    table.tableHeader.AutoIncFlag = emAutoIncHidden;
    table.tableHeader.ChangeStamp = 0;
    table.tableHeader.LastRecordId = 0;
    table.tableHeader.Encrypted = encrypted;
    table.tableHeader.BLOBCompression = blobCompression;
    indexList.clear();
    indexes.DropGathered();
    indexes.indexArrays.clear();
    indexes.indexBuilt.clear();
    indexFileHeader = IndexFileHeaderType{0, 0, emCurrentVersion};
    if (blobBlockSize < 1) blobBlockSize = 512;
    blobStore.reset();
    idxStampTrusted_ = false;
    ForgetWrittenHeader();
}

// ---------------------------------------------------------------------------
// Open and close.

int TEmberDataManager::Open() {
    TemLockGuard guard(lock_);
    if (isOpen) return emOpenOk;
    openCompleted = false;
    InitHeaders();
    // Key prefixes the last close of the table in this process left: taken
    // before the files are opened (making one anew drops them), adopted at
    // the end if the records are still those they were made of.
    TEmberDatabaseManager::TKeptPrefixes kept;
    const bool prefixesKept = databaseManager->TakeKeyPrefixes(FileName(".dat"), kept);
    try {
        if (!OpenFiles(false)) {
            CloseFiles();
            return emOpenNoTable;
        }
    } catch (const ETblJournalKept&) {
        // Not a missing or locked file: the caller hears why.
        CloseFiles();
        table = TTableDefinition();
        throw;
    } catch (...) {
        CloseFiles();
        table = TTableDefinition();
        return emOpenFailed;
    }
    // A file that came back read-only makes the whole table read-only.
    if (readOnlyFallback) readOnly = true;
    recordsArray = std::make_unique<TemRecordsArray>(this, false);
    if (table.hasBLOBs) {
        blobStore = MakeBLOBStore(*this);
        blobStore->Load();
        blobBlockSize = blobStore->BlockSize();
    }
    if (table.tableHeader.Encrypted && !IsPasswordValid()) {
        CloseFiles();
        recordsArray.reset();
        blobStore.reset();
        table = TTableDefinition();
        return emOpenBadPassword;
    }
    // A table from before the password check gets one once its first record
    // confirmed the password; the next header save stores it.
    if (table.tableHeader.Encrypted && table.tableHeader.PasswordCheck.empty() && table.tableHeader.RecordCount > 0 &&
        !readOnly)
        table.tableHeader.PasswordCheck = NewPasswordCheck(password);
    isOpen = true;
    bufferLog = NewBufferLog();
    LoadIndexes();
    if (cacheDisabled != recordsArray->CacheDisabled) recordsArray = std::make_unique<TemRecordsArray>(this, cacheDisabled);
    if (table.tableHeader.AutoIncFlag != emAutoIncVisible && table.tableHeader.AutoIncFlag != emAutoIncHidden)
        table.tableHeader.AutoIncFlag = emAutoIncVisible;
    const bool converted = table.tableHeader.Version < 2.199;
    if (converted) ConvertToCurrentTable();
    if (blobStore && blobStore->RecordCount() != table.tableHeader.RecordCount) {
        // RepairBLOBRecords
        while (blobStore->RecordCount() > table.tableHeader.RecordCount)
            blobStore->DeleteRecord(blobStore->RecordCount() - 1);
        while (blobStore->RecordCount() < table.tableHeader.RecordCount) blobStore->AddRecord();
        table.tableHeader.ChangeStamp += 1;
        FlushBuffers();
    }
    // What the open itself changed (a .dat longer than its records is cut).
    if (!readOnly) CommitFiles("Open");
    const TableHeaderType& h = table.tableHeader;
    if (prefixesKept && !converted && !h.Encrypted && kept.Mode == fileStoreMode && kept.Stamp == h.ChangeStamp &&
        kept.RecordCount == h.RecordCount && kept.RecordSize == table.recordSize)
        indexes.AdoptPrefixes(std::move(kept.Columns));
    openCompleted = true;
    return emOpenOk;
}

void TEmberDataManager::ReleaseOpenState() noexcept {
    bufferLog.reset();
    indexList.clear();
    indexFileHeader.IndexCount = 0;
    indexes.DropGathered();
    indexes.indexArrays.clear();
    indexes.indexBuilt.clear();
    recordsArray.reset();
    blobStore.reset();
    CloseFiles();
    isOpen = false;
    openCompleted = false;
    idxStampTrusted_ = false;
    ForgetWrittenHeader();
    // The next open reads the definition from the file again.
    const std::string idName = table.tableHeader.RecordIdFieldName;
    table = TTableDefinition();
    table.tableHeader.RecordIdFieldName = idName;
}

void TEmberDataManager::CloseTable() noexcept {
    try {
        TemLockGuard guard(lock_);
        // The files as saved are what the key prefixes describe.
        bool saved = openCompleted && isOpen;
        if (!readOnly && openCompleted && isOpen) {
            try {
                if (blobStore && blobStore->RecordCount() != table.tableHeader.RecordCount) {
                    // Reported, but the records are flushed all the same.
                    Notify("TEmberDataManager.CloseTable - tableHeader.RecordCount <> blobFileHeader.RecordCount");
                }
                SaveChanges("CloseTable", true);
            } catch (const std::exception& e) {
                saved = false;
                Notify(std::string(emCloseFlushFailedMessage) + " " + e.what());
            } catch (...) {
                saved = false;
                Notify(emCloseFlushFailedMessage);
            }
        }
        // The next open of the table in this process need not read every
        // record to make its key prefixes again (an enciphered table's stay
        // no longer than it is open).
        TEmberDatabaseManager::TKeptPrefixes kept;
        if (saved && !table.tableHeader.Encrypted) {
            kept.Mode = fileStoreMode;
            kept.Stamp = table.tableHeader.ChangeStamp;
            kept.RecordCount = table.tableHeader.RecordCount;
            kept.RecordSize = table.recordSize;
            kept.Columns = indexes.TakePrefixes();
        }
        ReleaseOpenState();
        // After the files are closed: closing may delete the journal, which
        // drops what is kept for the table.
        if (!kept.Columns.empty()) databaseManager->KeepKeyPrefixes(FileName(".dat"), std::move(kept));
    } catch (...) {
        // Only the lock itself could raise here; nothing else to release.
    }
}

void TEmberDataManager::SaveChanges(const char* method, bool fitDataFile) {
    TemLockGuard guard(lock_);
    // One commit for all of it: the journal makes it one step anyway, and
    // every commit costs syncs of the journal and of each file it changes.
    struct TDefer {
        bool& deferred;
        explicit TDefer(bool& d) : deferred(d) { deferred = true; }
        ~TDefer() { deferred = false; }
    };
    {
        TDefer defer(commitsDeferred_);
        FlushBuffers();
        try {
            SaveIndexesIfStale();
            if (fitDataFile && datFile->GetSize() != table.DataFileSize())
                datFile->SetSize(static_cast<std::int32_t>(table.DataFileSize()));
        } catch (...) {
            // The records are saved all the same, as when they had their own
            // commit before the index file was written.
            commitsDeferred_ = false;
            CommitFiles(method);
            throw;
        }
    }
    CommitFiles(method);
}

void TEmberDataManager::SaveIndexesIfStale() {
    TemLockGuard guard(lock_);
    if (idxFile == nullptr) return;
    if (ReadIndexFileStamp(*idxFile) != table.tableHeader.ChangeStamp) SaveIndexesToDisk();
}

void TEmberDataManager::ConvertToCurrentTable() {
    TemLockGuard guard(lock_);
    RequireOpen("ConvertToCurrentTable");
    table.CheckConvertible(readOnly);
    if (table.tableHeader.Version < 2.099) {
        // The indexes are added under the version the table is converted to:
        // the .idx file is written in its layout, whose name slots hold
        // "@@" + a field name of up to 20 characters. The old version comes
        // back before anything reads or writes the old layout.
        const double oldVersion = table.tableHeader.Version;
        table.tableHeader.Version = emCurrentVersion;
        try {
            for (const FieldHeaderType& f : std::vector<FieldHeaderType>(table.fieldHeaderList)) {
                if (f.FieldType != rtl::ftString && f.FieldType != rtl::ftWideString) continue;
                if (FindIndexByName(indexList, "@@" + f.Name) >= 0) continue;
                AddIndex("@@" + f.Name, f.Name, rtl::ixCaseInsensitive, "", "", true);
            }
        } catch (...) {
            table.tableHeader.Version = oldVersion;
            throw;
        }
        table.tableHeader.Version = oldVersion;
        // Date and time keys were ordered differently before.
        for (std::size_t i = 0; i < indexList.size(); ++i) {
            for (std::int32_t no : indexList[i].FieldNos) {
                if (no < 0) continue;
                const rtl::TFieldType t = table.GetFieldType(no);
                if (t == rtl::ftDate || t == rtl::ftTime || t == rtl::ftDateTime) {
                    indexes.indexBuilt[i] = 0;
                    BuildIndex(static_cast<std::int32_t>(i));
                    break;
                }
            }
        }
    }
    // Pending record images belong to the old layout: write them first.
    FlushBuffers();
    const TTableDefinition to = table.ConvertedToCurrent(tableName);
    const std::string temporary = FileName(".$cv");
    if (databaseManager->FileExists(temporary, fileStoreMode)) databaseManager->DeleteFile(temporary, fileStoreMode);
    TAbstractFile* dst = databaseManager->OpenFile(temporary, fileStoreMode, true, false, false);
    try {
        WriteConvertedTableFile(*datFile, table, *dst, to);
    } catch (...) {
        databaseManager->CloseFile(dst);
        databaseManager->DeleteFile(temporary, fileStoreMode);
        throw;
    }
    databaseManager->CloseFile(dst);
    // The converted file is held before it takes the table's name, so that
    // every file of that name stays held throughout.
    rtl::FileLock next;
    if (tableHold_.Held()) databaseManager->HoldFile(temporary, fileStoreMode, true, next);
    CloseTableFile(datFile);
    if (!emReplaceFile(StoreOps(fileStoreMode), FileName(".dat"), temporary, FileName(".$bk"))) {
        databaseManager->DeleteFile(temporary, fileStoreMode);
        Raise("Error in TEmberDataManager.ConvertToCurrentTable - the converted file " + temporary +
              " cannot take the place of " + FileName(".dat"));
    }
    if (next.Held()) tableHold_ = std::move(next);
    datFile = JournalView(databaseManager->OpenFile(FileName(".dat"), fileStoreMode, false, false, readOnly), emJournalDat);
    table = to;
    ForgetWrittenHeader();
    indexFileHeader.Version = emCurrentVersion;
    // The layout changed: a new cache and log over the new file.
    recordsArray = std::make_unique<TemRecordsArray>(this, cacheDisabled);
    bufferLog = NewBufferLog();
    SaveIndexesToDisk();
    if (blobStore) blobStore->SaveHeaders(false);
    CommitFiles("ConvertToCurrentTable");
}

bool TEmberDataManager::IsValidName(const std::string& name) {
    if (name.empty()) return true;
    if (name.find_first_of(".[]") != std::string::npos) return false;
    if (static_cast<unsigned char>(name.front()) <= 32 || static_cast<unsigned char>(name.back()) <= 32) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Table operations.

void TEmberDataManager::CreateTable(const rtl::TFieldDefs& fieldDefs, const rtl::TIndexDefs& indexDefs,
                                    bool autoIndexes, std::int32_t aRecordCacheSize) {
    TemLockGuard guard(lock_);
    if (isOpen) Raise("Error in TEmberDataManager.CreateTable - table " + tableName + " is open.");
    const std::string limit = "253";
    for (int i = 0; i < fieldDefs.Count(); ++i) {
        const std::string& n = fieldDefs[i].Name();
        if (n.size() > 253)
            Raise("Field name must have <= " + limit + " chars. Please shorten field name \"" + n + "\"");
    }
    for (int i = 0; i < indexDefs.Count(); ++i) {
        const std::string& n = indexDefs[i].Name();
        if (n.size() > 253)
            Raise("Index name must have <= " + limit + " chars. Please shorten index name \"" + n + "\"");
        if (n.empty()) Raise("Index name cannot be not blank. Please set non-blank index name.");
    }
    const std::string invalidTail = "Make sure that the name doen't contain a period (.),"
                                    "bracket ([]) leading or trailing space, or non-printable "
                                    "character such as a carriage return";
    for (int i = 0; i < fieldDefs.Count(); ++i)
        if (!IsValidName(fieldDefs[i].Name()))
            Raise("Invalid field name \"" + fieldDefs[i].Name() + "\". " + invalidTail);
    for (int i = 0; i < indexDefs.Count(); ++i)
        if (!IsValidName(indexDefs[i].Name()))
            Raise("Invalid index name \"" + indexDefs[i].Name() + "\". " + invalidTail);

    recordCacheSize = aRecordCacheSize;
    InitHeaders();
    TableHeaderType& h = table.tableHeader;
    int idField = -1;
    for (int i = 0; i < fieldDefs.Count(); ++i) {
        if (fieldDefs[i].DataType() == rtl::ftAutoInc) {
            idField = i;
            break;
        }
    }
    if (idField >= 0) {
        h.AutoIncFlag = emAutoIncVisible;
        h.RecordIdFieldName = fieldDefs[idField].Name();
    } else {
        h.RecordIdFieldName = MakeUniqueName("id");
    }
    for (int i = 0; i < fieldDefs.Count(); ++i) {
        if (i == idField) continue;
        const rtl::TFieldDef& d = fieldDefs[i];
        FieldHeaderType f;
        f.Name = d.Name();
        if (f.Name.empty()) Raise("TEmberDataManager.CreateTable - field name is empty.");
        f.FieldType = d.DataType() == rtl::ftAutoInc ? rtl::ftInteger : d.DataType();
        f.Required = d.Required();
        const std::int64_t size = d.Size();
        switch (f.FieldType) {
        case rtl::ftString:
            if (size + 1 < 1 || size + 1 > emMaxRecordSize) Raise("Error in TEmberDataManager.CreateTable - illegal string size !");
            f.Size = static_cast<std::int32_t>(size + 1);
            break;
        case rtl::ftBytes:
            if (size < 1 || size > emMaxRecordSize) Raise("Error in TEmberDataManager.CreateTable - illegal ftBytes size !");
            f.Size = static_cast<std::int32_t>(size);
            break;
        case rtl::ftWideString:
            if (size + 2 < 1 || size + 2 > emMaxRecordSize)
                Raise("Error in TEmberDataManager.CreateTable - illegal wide string size !");
            f.Size = static_cast<std::int32_t>(size + 2);
            break;
        default: {
            // Fixed-size types take the table file's size; BLOB types keep 0
            // bytes in the record.
            const std::int32_t fixed = emMinimumFieldSize(f.FieldType);
            if (fixed < 0) Raise("Error in TEmberDataManager.CreateTable - Unsupported DB type!");
            f.Size = fixed;
        }
        }
        table.fieldHeaderList.push_back(std::move(f));
    }
    h.FieldCount = static_cast<std::int32_t>(table.fieldHeaderList.size());
    // An empty encrypted table proves its password through the check alone.
    if (h.Encrypted && !password.empty()) h.PasswordCheck = NewPasswordCheck(password);
    table.ComputeLayout("CreateTable", tableName);

    try {
        OpenFiles(true);
        ForgetWrittenHeader();
        table.SaveTableHeaders(*datFile);
        if (!table.hasBLOBs) {
            for (TAbstractFile** f : {&bdfFile, &bifFile}) CloseTableFile(*f);
            for (const char* ext : {".bdf", ".bif"})
                if (databaseManager->FileExists(FileName(ext), fileStoreMode)) databaseManager->DeleteFile(FileName(ext), fileStoreMode);
        } else {
            blobStore = MakeBLOBStore(*this);
            blobStore->CreateEmpty();
        }
        // The definitions are added to a table without records: every
        // index builds as an empty array.
        isOpen = true;
        CreateDefaultIndexes(autoIndexes);
        for (int i = 0; i < indexDefs.Count(); ++i) {
            const rtl::TIndexDef& d = indexDefs[i];
            if (!d.Name().empty() && d.Name()[0] == '@') continue;
            AddIndex(d.Name(), d.Fields(), d.Options(), d.DescFields(), d.CaseInsFields(), true);
        }
        SaveIndexesToDisk();
        CommitFiles("CreateTable");
    } catch (...) {
        ReleaseOpenState();
        throw;
    }
    // Nothing to flush: the table was never opened for a dataset.
    ReleaseOpenState();
}

void TEmberDataManager::DeleteTable() {
    TemLockGuard guard(lock_);
    for (const char* ext : kTableExtensions) {
        const std::string name = FileName(ext);
        if (!databaseManager->FileExists(name, fileStoreMode)) continue;
        if (!databaseManager->DeleteFile(name, fileStoreMode))
            Raise("Error in TEmberDataManager.DeleteTable - " + name + " file cannot be deleted.");
    }
    // A backup left by an interrupted conversion would bring the deleted
    // table back at the next open.
    const std::string journal = FileName(".$jr");
    if (databaseManager->FileExists(journal, fileStoreMode) && !databaseManager->DeleteFile(journal, fileStoreMode))
        Raise("Error in TEmberDataManager.DeleteTable - " + journal + " file cannot be deleted.");
    const std::string backup = FileName(".$bk");
    if (databaseManager->FileExists(backup, fileStoreMode) && !databaseManager->DeleteFile(backup, fileStoreMode))
        Raise("Error in TEmberDataManager.DeleteTable - " + backup + " file cannot be deleted.");
}

void TEmberDataManager::RenameTable(const std::string& newName) {
    emCheckTableName(newName);
    TemLockGuard guard(lock_);
    for (const char* ext : kTableExtensions) {
        const std::string oldFile = FileName(ext);
        const std::string newFile = newName + ext;
        if (!databaseManager->FileExists(oldFile, fileStoreMode)) continue;
        if (!rtl::SameText(oldFile, newFile) && databaseManager->FileExists(newFile, fileStoreMode)) {
            if (!databaseManager->DeleteFile(newFile, fileStoreMode))
                Raise("Error in TEmberDataManager.RenameTable - " + oldFile + " file cannot be overwritten");
        }
        if (oldFile == newFile) continue;
        if (!databaseManager->RenameFile(oldFile, newFile, fileStoreMode))
            Raise("Error in TEmberDataManager.RenameTable - " + oldFile + " file cannot be renamed.");
    }
    // A journal left by an interrupted save goes with its files.
    const std::string oldJournal = FileName(".$jr");
    const std::string newJournal = newName + ".$jr";
    if (oldJournal != newJournal && databaseManager->FileExists(oldJournal, fileStoreMode)) {
        if (databaseManager->FileExists(newJournal, fileStoreMode)) databaseManager->DeleteFile(newJournal, fileStoreMode);
        databaseManager->RenameFile(oldJournal, newJournal, fileStoreMode);
    }
    tableName = newName;
}

void TEmberDataManager::SaveTable() {
    TemLockGuard guard(lock_);
    RequireOpen("SaveTable");
    SaveChanges("SaveTable", false);
    // A table kept in its own store is saved by the flush itself.
    if (fileStoreMode != emMemoryStore) return;
    if (table.hasBLOBs) {
        databaseManager->SaveFileToStore(FileName(".bdf"));
        databaseManager->SaveFileToStore(FileName(".bif"));
    }
    databaseManager->SaveFileToStore(FileName(".idx"));
    // The new .dat is held before it takes the old one's place, so that the
    // table stays held by this process throughout.
    rtl::FileLock next;
    databaseManager->SaveFileToStore(FileName(".dat"), tableHold_.Held() ? &next : nullptr);
    if (next.Held()) tableHold_ = std::move(next);
}

// ---------------------------------------------------------------------------
// Indexes.

void TEmberDataManager::LoadIndexes() {
    TIndexFileContents c = LoadIndexFile(*idxFile, table);
    indexList.clear();
    indexes.DropGathered();
    indexes.indexArrays.clear();
    indexes.indexBuilt.clear();
    idxStampTrusted_ = false;
    if (c.State == TIndexFileContents::ifsInvalid) {
        indexFileHeader = IndexFileHeaderType{table.tableHeader.ChangeStamp, 0, table.tableHeader.Version};
        CreateDefaultIndexes(c.AtNameCount >= 2);
        RebuildAllIndexes();
        if (!readOnly) SaveIndexesToDisk();
        return;
    }
    indexFileHeader = c.indexFileHeader;
    indexList = std::move(c.indexList);
    indexFileHeader.IndexCount = static_cast<std::int32_t>(indexList.size());
    if (c.State == TIndexFileContents::ifsValid) {
        indexes.indexArrays = std::move(c.indexArrays);
        indexes.indexBuilt.assign(indexList.size(), 1);
        idxStampTrusted_ = indexFileHeader.ChangeStamp == table.tableHeader.ChangeStamp;
        return;
    }
    RebuildAllIndexes();
    if (c.ArraysDamaged && !readOnly) SaveIndexesToDisk();
}

void TEmberDataManager::SaveIndexesToDisk() {
    TemLockGuard guard(lock_);
    if (idxFile == nullptr) Raise("Error in TEmberDataManager.SaveIndexesToDisk - table is not opened.");
    if (table.tableHeader.RecordCount > 0) indexes.BuildAllIndexes();
    indexes.Settle();
    ember::SaveIndexesToDisk(*idxFile, indexFileHeader, indexList, indexes.indexArrays, table);
    CommitFiles("SaveIndexesToDisk");
    idxStampTrusted_ = true;
}

void TEmberDataManager::InvalidateIndexFileStamp() {
    if (!idxStampTrusted_ || idxFile == nullptr || readOnly) return;
    const std::int32_t stamp = UnmatchableStamp(indexFileHeader.ChangeStamp);
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(stamp) >> (8 * i));
    // Saved with the next commit, which is the first to carry record changes.
    idxFile->SetPosition(0);
    idxFile->WriteBuffer(bytes, 4);
    idxStampTrusted_ = false;
}

void TEmberDataManager::CreateDefaultIndexes(bool autoIndexes) {
    TemLockGuard guard(lock_);
    std::vector<IndexHeaderType> defaults;
    if (HasShortNameSlots(table.tableHeader.Version)) {
        // Old-layout index files keep 20 characters of a name, and a table
        // whose index file is rebuilt must still open: automatic names that
        // do not fit are cut to what the file keeps, and one that then
        // repeats an earlier name is left out (the record-id index comes
        // first and always stays).
        TTableDefinition current = table;
        current.tableHeader.Version = emCurrentVersion;
        for (IndexHeaderType& d : DefaultIndexDefinitions(current, autoIndexes)) {
            if (d.Name.size() > emOldNameLength) d.Name.resize(emOldNameLength);
            if (FindIndexByName(defaults, d.Name) < 0) defaults.push_back(std::move(d));
        }
    } else {
        defaults = DefaultIndexDefinitions(table, autoIndexes);
    }
    for (IndexHeaderType& d : defaults) {
        if (FindIndexByName(indexList, d.Name) >= 0)
            Raise("Error in TEmberDataManager.InternalAddIndex - index \"" + d.Name + "\" already exists!");
        indexList.push_back(std::move(d));
        indexes.indexArrays.push_back(NewIndexArray());
        indexes.indexBuilt.push_back(0);
        indexFileHeader.IndexCount = static_cast<std::int32_t>(indexList.size());
        BuildIndex(static_cast<std::int32_t>(indexList.size()) - 1);
    }
}

void TEmberDataManager::AddIndex(const std::string& indexName, const std::string& fields, rtl::TIndexOptions options,
                                 const std::string& descFields, const std::string& caseInsFields, bool doNotSave) {
    TemLockGuard guard(lock_);
    IndexHeaderType d = MakeIndexDefinition(table, indexList, indexName, fields, options, descFields, caseInsFields);
    indexList.push_back(std::move(d));
    indexes.indexArrays.push_back(NewIndexArray());
    indexes.indexBuilt.push_back(0);
    indexFileHeader.IndexCount = static_cast<std::int32_t>(indexList.size());
    try {
        const auto indexNo = static_cast<std::int32_t>(indexList.size()) - 1;
        BuildIndex(indexNo);
        const rtl::TIndexOptions o = indexList.back().Options;
        if (o.Contains(rtl::ixUnique) || o.Contains(rtl::ixPrimary)) CheckIndexUnique(indexNo);
    } catch (...) {
        indexList.pop_back();
        indexes.indexArrays.pop_back();
        indexes.indexBuilt.pop_back();
        indexFileHeader.IndexCount = static_cast<std::int32_t>(indexList.size());
        throw;
    }
    if (!doNotSave) SaveIndexesToDisk();
}

void TEmberDataManager::CheckIndexUnique(std::int32_t indexNo) {
    const TemIntArray& a = indexes.IndexArray(indexNo);
    const std::int32_t n = std::min(a.Count, table.tableHeader.RecordCount);
    const TIndexKey key(table, indexList[static_cast<std::size_t>(indexNo)]);
    // Equal keys stand next to each other in the built array. The previous
    // record is copied: the page cache may drop it when the next is read.
    std::vector<std::uint8_t> previous;
    for (std::int32_t k = 0; k < n; ++k) {
        const std::uint8_t* r = recordsArray->GetRecord(a.Items[static_cast<std::size_t>(k)]);
        if (k > 0 && key.Compare(previous.data(), r) == 0)
            throw rtl::EDatabaseError("TEmberDataManager.AddIndex - key violation.\r\nTable name = " +
                                      rtl::AnsiQuotedStr(TableName(), '"') + ".\r\nUnique index name = " +
                                      rtl::AnsiQuotedStr(indexList[static_cast<std::size_t>(indexNo)].Name, '"') + ".");
        previous.assign(r, r + table.recordSize);
    }
}

void TEmberDataManager::AddTemporaryIndex(const std::string& fields, const std::string& descFields,
                                          const std::string& caseInsFields, std::string& indexName) {
    TemLockGuard guard(lock_);
    std::string name;
    do {
        name = MakeUniqueName("$_IDX_");
    } while (FindIndexByName(indexList, name) >= 0);
    AddIndex(name, fields, {}, descFields, caseInsFields, true);
    indexName = name;
}

std::int32_t TEmberDataManager::DeleteIndex(const std::string& indexName, bool doNotSave) {
    TemLockGuard guard(lock_);
    indexes.Settle();
    const std::int32_t no = DeleteIndexDefinition(isOpen, indexList, indexFileHeader, indexes.indexArrays,
                                                  indexes.indexBuilt, indexName);
    if (!doNotSave) SaveIndexesToDisk();
    return no;
}

void TEmberDataManager::BuildIndex(std::int32_t indexNo, bool showProgress) {
    TemLockGuard guard(lock_);
    indexes.BuildIndex(indexNo, showProgress);
}

void TEmberDataManager::BuildAllIndexes() {
    TemLockGuard guard(lock_);
    indexes.BuildAllIndexes();
}

void TEmberDataManager::RebuildAllIndexes() {
    TemLockGuard guard(lock_);
    indexes.RebuildAllIndexes();
}

const TemIntArray& TEmberDataManager::IndexArray(std::int32_t indexNo) {
    TemLockGuard guard(lock_);
    return indexes.IndexArray(indexNo);
}

void TEmberDataManager::MarkIndexStale(std::int32_t indexNo) {
    TemLockGuard guard(lock_);
    if (indexNo < 0 || static_cast<std::size_t>(indexNo) >= indexes.indexBuilt.size())
        Raise("Error in TEmberDataManager.MarkIndexStale - invalid index number " + rtl::IntToStr(indexNo));
    indexes.indexBuilt[static_cast<std::size_t>(indexNo)] = 0;
    indexes.indexArrays[static_cast<std::size_t>(indexNo)].SetSize(0);
}

// ---------------------------------------------------------------------------
// Records.

const std::uint8_t* TEmberDataManager::GetRecord(std::int32_t recNo) {
    TemLockGuard guard(lock_);
    return IndexRecordImage(recNo);
}

const std::uint8_t* TEmberDataManager::IndexRecordImage(std::int32_t recNo) { return IndexImage(recNo, false); }

const std::uint8_t* TEmberDataManager::SearchRecordImage(std::int32_t recNo) { return IndexImage(recNo, true); }

const std::uint8_t* TEmberDataManager::IndexImage(std::int32_t recNo, bool alone) {
    // GetRecord without taking the lock: the index code runs under it and
    // reads many records per change.
    RequireOpen("GetRecord");
    if (recNo < 0 || recNo >= table.tableHeader.RecordCount)
        Raise("Error in TEmberDataManager.GetRecord - invalid record number " + rtl::IntToStr(recNo));
    return recordsArray->GetRecord(recNo, alone);
}

const std::uint8_t* TEmberDataManager::ResidentRecordImage(std::int32_t recNo) {
    // Called by the index code, which runs under the lock.
    if (!recordsArray || recNo < 0 || recNo >= table.tableHeader.RecordCount) return nullptr;
    const std::int32_t slot = recordsArray->FindPageSlot(recordsArray->PageOf(recNo));
    if (slot < 0) return nullptr;
    const TRecordsPage& page = *recordsArray->Pages[static_cast<std::size_t>(slot)];
    return page.ContainsRecord(recNo) ? page.ImageOf(recNo) : nullptr;
}

TIndexRecordSource::TResidentRun TEmberDataManager::ResidentRun(std::int32_t recNo) {
    // Called by the index code, which runs under the lock: the records the
    // cache page of recNo holds, up to the table's last record.
    if (!recordsArray || recNo < 0 || recNo >= table.tableHeader.RecordCount) return {};
    const std::int32_t slot = recordsArray->FindPageSlot(recordsArray->PageOf(recNo));
    if (slot < 0) return {};
    const TRecordsPage& page = *recordsArray->Pages[static_cast<std::size_t>(slot)];
    // A damaged record is read only to raise its error.
    if (!page.ContainsRecord(recNo) || !page.Damaged.empty() || page.Buffer == nullptr) return {};
    std::int32_t from = 0, to = 0;
    page.HeldRun(recNo, from, to);
    const std::int32_t count = std::min(to, table.tableHeader.RecordCount) - from;
    return {from, count, page.ImageOf(from), static_cast<std::size_t>(page.RecordSize)};
}

std::unique_ptr<TemBufferLogArray> TEmberDataManager::NewBufferLog() {
    auto log = std::make_unique<TemBufferLogArray>(datFile, table.hasBLOBs ? bdfFile : nullptr,
                                                   table.hasBLOBs ? blobBlockSize : 0, table.headerSize, 0);
    log->KnownRecordBytes = [this](std::int64_t position, std::int64_t count, std::uint8_t* out,
                                   std::map<std::int64_t, std::int64_t>& pending) {
        return KnownRecordBytes(position, count, out, pending);
    };
    return log;
}

bool TEmberDataManager::KnownRecordBytes(std::int64_t position, std::int64_t count, std::uint8_t* out,
                                         std::map<std::int64_t, std::int64_t>& pending) noexcept {
    try {
        return CopyKnownRecords(position, count, out, pending);
    } catch (...) {
        return false;
    }
}

bool TEmberDataManager::CopyKnownRecords(std::int64_t position, std::int64_t count, std::uint8_t* out,
                                         std::map<std::int64_t, std::int64_t>& pending) {
    // The cache holds plain images: an enciphered table's stored bytes differ.
    if (encrypted || !recordsArray || !bufferLog || datFile == nullptr || bufferLog->BLOBFile == datFile) return false;
    const std::int64_t size = table.recordSize, header = table.headerSize;
    if (size <= 0 || position < header || count < 0 ||
        position + count > header + std::int64_t{table.tableHeader.RecordCount} * size)
        return false;
    for (std::int64_t at = position; at < position + count;) {
        const auto recNo = static_cast<std::int32_t>((at - header) / size);
        const std::int64_t start = header + std::int64_t{recNo} * size;
        const std::int64_t n = std::min(start + size, position + count) - at;
        const std::uint8_t* image = nullptr;
        std::int32_t logged = 0;
        if (bufferLog->FindRecordBuffer(recNo, image, logged)) {
            // Written by this flush, or later in it.
            if (logged != size) return false;
            bufferLog->RecordChanges(recNo, logged, start, pending);
        } else {
            const std::int32_t slot = recordsArray->FindPageSlot(recordsArray->PageOf(recNo));
            if (slot < 0) return false;
            const TRecordsPage& page = *recordsArray->Pages[static_cast<std::size_t>(slot)];
            if (!page.ContainsRecord(recNo) || page.Buffer == nullptr || page.DamageOf(recNo) != nullptr) return false;
            image = page.ImageOf(recNo);
        }
        std::memcpy(out + (at - position), image + (at - start), static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

void TEmberDataManager::AssignNewRecordId(std::uint8_t* buffer) const {
    table.SetRecordId(buffer, static_cast<std::int32_t>(static_cast<std::uint32_t>(table.tableHeader.LastRecordId) + 1u));
}

void TEmberDataManager::SetLastRecordId(std::int32_t nextId) {
    TemLockGuard guard(lock_);
    RequireOpen("SetLastRecordId");
    if (readOnly) Raise("Error in TEmberDataManager.SetLastRecordId - table is in ReadOnly mode!");
    InvalidateIndexFileStamp();
    TableHeaderType& h = table.tableHeader;
    h.LastRecordId = static_cast<std::int32_t>(static_cast<std::uint32_t>(nextId) - 1u);
    h.ChangeStamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(h.ChangeStamp) + 1u);
    AutoFlush();
}

void TEmberDataManager::LogRecord(std::int32_t recNo, const std::uint8_t* image) {
    if (table.tableHeader.Encrypted) {
        std::vector<std::uint8_t> copy(image, image + table.recordSize);
        ChangeBufferEncryption(copy.data(), true);
        bufferLog->AddEntry(emLogRecord, std::move(copy), recNo, 0, {}, 0);
    } else {
        bufferLog->AddEntry(emLogRecord, image, table.recordSize, recNo, 0, {}, 0);
    }
}

std::int32_t TEmberDataManager::InsertRecord(const std::uint8_t* buffer, std::int32_t currentIndex) {
    TemLockGuard guard(lock_);
    RequireOpen("InsertRecord");
    if (readOnly) Raise("Error in TEmberDataManager.InsertRecord - table is in ReadOnly mode!");
    indexes.PrepareChange(currentIndex);
    InvalidateIndexFileStamp();
    TableHeaderType& h = table.tableHeader;
    // The stored image, enciphered when the table is, is made before anything
    // changes (the caller's buffer may be a cached record that the index
    // search below replaces).
    std::vector<std::uint8_t>& stored = insertImage_;
    stored.assign(buffer, buffer + table.recordSize);
    if (h.Encrypted) ChangeBufferEncryption(stored.data(), true);
    const std::int32_t id = table.GetRecordId(buffer);
    const std::int32_t lastIdBefore = h.LastRecordId;
    if (id >= h.LastRecordId) h.LastRecordId = id;
    h.ChangeStamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(h.ChangeStamp) + 1u);
    const std::int32_t newRecNo = h.RecordCount;
    recordsArray->AppendRecord(buffer);
    h.RecordCount += 1;
    std::int32_t pos = 0;
    try {
        // The index searches read stored records, and one may fail to read;
        // the arrays are then unchanged, and so must the record count be, or
        // a flush would count a record that was never logged.
        pos = indexes.InsertRecord(buffer, newRecNo, currentIndex);
        bufferLog->AddEntry(emLogRecord, stored.data(), table.recordSize, newRecNo, 0, {}, 0);
    } catch (...) {
        h.RecordCount = newRecNo;
        h.LastRecordId = lastIdBefore;
        try {
            recordsArray->DeleteRecord(newRecNo);
        } catch (...) {
            // The cache cannot give the page back: start it afresh.
            recordsArray = std::make_unique<TemRecordsArray>(this, cacheDisabled);
        }
        // An entry noted for the record taken back counts too.
        for (std::size_t i = 0; i < indexes.indexArrays.size(); ++i)
            if (indexes.EntryCount(i) > newRecNo) indexes.indexBuilt[i] = 0;
        throw;
    }
    AutoFlush();
    return pos;
}

std::int32_t TEmberDataManager::UpdateRecord(const std::uint8_t* buffer, std::int32_t currentIndex, std::int32_t recNo) {
    TemLockGuard guard(lock_);
    RequireOpen("UpdateRecord");
    if (readOnly) Raise("Error in TEmberDataManager.UpdateRecord - table is in ReadOnly mode!");
    if (recNo < 0 || recNo >= table.tableHeader.RecordCount)
        Raise("TEmberDataManager.UpdateRecord - invalid record Number, recPos = " + rtl::IntToStr(recNo));
    indexes.PrepareChange(currentIndex);
    InvalidateIndexFileStamp();
    // Every step that can fail (record reads, searches, logging) comes
    // before anything changes: a failed update leaves the record, the
    // indexes, the record id and the stamp as they were.
    const TEmberIndexes::TUpdatePlan plan = indexes.PlanUpdate(buffer, recNo, currentIndex);
    recordsArray->LockRecordPage(recNo);
    std::uint8_t* cached = nullptr;
    try {
        cached = recordsArray->GetRecord(recNo);
        // The cached image is the stored one: the file gets only the bytes
        // that change (an enciphered record changes throughout).
        if (table.tableHeader.Encrypted)
            LogRecord(recNo, buffer);
        else
            bufferLog->AddRecordChange(cached, buffer, table.recordSize, recNo);
    } catch (...) {
        recordsArray->UnlockRecordPage(recNo);
        throw;
    }
    std::memcpy(cached, buffer, static_cast<std::size_t>(table.recordSize));
    indexes.ApplyUpdate(plan);
    TableHeaderType& h = table.tableHeader;
    const std::int32_t id = table.GetRecordId(buffer);
    if (id >= h.LastRecordId) h.LastRecordId = id;
    h.ChangeStamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(h.ChangeStamp) + 1u);
    recordsArray->UnlockRecordPage(recNo);
    AutoFlush();
    return plan.Result;
}

std::int32_t TEmberDataManager::emDeleteRecord(std::int32_t currentIndex, std::int32_t recNo) {
    TemLockGuard guard(lock_);
    RequireOpen("emDeleteRecord");
    if (readOnly) Raise("Error in TEmberDataManager.emDeleteRecord - table is in ReadOnly mode!");
    TableHeaderType& h = table.tableHeader;
    if (recNo < 0 || recNo >= h.RecordCount)
        Raise("TEmberDataManager.emDeleteRecord - invalid record Number, recPos = " + rtl::IntToStr(recNo));
    indexes.PrepareChange(currentIndex);
    InvalidateIndexFileStamp();
    const std::int32_t last = h.RecordCount - 1;
    // The last record moves into the hole: read before anything changes, so
    // that a record that cannot be read fails the delete cleanly.
    std::vector<std::uint8_t> moved;
    if (recNo < last) {
        const std::uint8_t* p = recordsArray->GetRecord(last);
        moved.assign(p, p + table.recordSize);
    }
    h.ChangeStamp = static_cast<std::int32_t>(static_cast<std::uint32_t>(h.ChangeStamp) + 1u);
    const std::int32_t pos = indexes.DeleteRecord(recNo, currentIndex);
    h.RecordCount = last;
    if (recNo < last) {
        try {
            LogRecord(recNo, moved.data());
        } catch (...) {
            // Nothing is half done: the records stay as they are, and the
            // indexes, which no longer know the record, are built from them
            // again when next used.
            h.RecordCount = last + 1;
            indexes.DropGathered();
            for (std::size_t i = 0; i < indexes.indexBuilt.size(); ++i) {
                indexes.indexBuilt[i] = 0;
                indexes.indexArrays[i].SetSize(0);
            }
            throw;
        }
    }
    recordsArray->DeleteRecord(recNo);
    AutoFlush();
    return pos;
}

std::int32_t TEmberDataManager::FindRecordPosInIndex(std::int32_t indexNo, std::int32_t recNo, std::int32_t count) {
    TemLockGuard guard(lock_);
    return indexes.FindRecordPosInIndex(indexNo, recNo, count);
}

std::int32_t TEmberDataManager::KeyBound(std::int32_t indexNo, const std::uint8_t* key, std::int32_t keyFieldCount,
                                        std::int32_t from, std::int32_t to, bool strict, bool nearFrom) {
    TemLockGuard guard(lock_);
    RequireOpen("KeyBound");
    return indexes.KeyBound(indexNo, key, keyFieldCount, from, to, strict, nearFrom);
}

std::int32_t TEmberDataManager::FindKeyViolation(const std::uint8_t* buffer, std::int32_t indexNo) {
    TemLockGuard guard(lock_);
    RequireOpen("FindKeyViolation");
    // Built before it is searched: a stale array would hide a duplicate.
    const TemIntArray& a = indexes.IndexArray(indexNo);
    const std::int32_t n = std::min(a.Count, table.tableHeader.RecordCount);
    if (n == 0) return -1;
    const TIndexKey key(table, indexList[static_cast<std::size_t>(indexNo)]);
    const std::vector<std::uint8_t> image(buffer, buffer + table.recordSize);
    const std::int32_t id = table.GetRecordId(image.data());
    // Equal keys stand together around the position the search gives.
    const std::int32_t p = indexes.PositionSearch(indexNo, image.data(), n);
    for (std::int32_t k = std::min(p, n - 1); k >= 0; --k) {
        const std::int32_t recNo = a.Items[static_cast<std::size_t>(k)];
        const std::uint8_t* r = recordsArray->GetRecord(recNo);
        if (key.Compare(image.data(), r) != 0) {
            if (k < p) break;
            continue;
        }
        if (table.GetRecordId(r) != id) return recNo;
    }
    for (std::int32_t k = p + 1; k < n; ++k) {
        const std::int32_t recNo = a.Items[static_cast<std::size_t>(k)];
        const std::uint8_t* r = recordsArray->GetRecord(recNo);
        if (key.Compare(image.data(), r) != 0) break;
        if (table.GetRecordId(r) != id) return recNo;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// BLOB call points.

void TEmberDataManager::RefuseReadOnly(const char* method) const {
    // Nothing of a read-only table reaches its files: a change is refused
    // rather than kept in memory and lost.
    if (readOnly) Raise(std::string("Error in TEmberDataManager.") + method + " - table is in ReadOnly mode!");
}

namespace {
[[noreturn]] void NoBLOBs(const char* method) {
    Raise(std::string("Error in TEmberDataManager.") + method + " - the table has no BLOB storage.");
}
}  // namespace

void TEmberDataManager::emAddBLOBRecord() {
    TemLockGuard guard(lock_);
    if (!blobStore) NoBLOBs("emAddBLOBRecord");
    RefuseReadOnly("emAddBLOBRecord");
    blobStore->AddRecord();
}

void TEmberDataManager::DeleteBLOBRecord(std::int32_t recNo) {
    TemLockGuard guard(lock_);
    if (!blobStore) NoBLOBs("DeleteBLOBRecord");
    RefuseReadOnly("DeleteBLOBRecord");
    blobStore->DeleteRecord(recNo);
}

void TEmberDataManager::DeleteBLOBValue(std::int32_t fieldNo, std::int32_t recNo) {
    TemLockGuard guard(lock_);
    if (!blobStore) NoBLOBs("DeleteBLOBValue");
    RefuseReadOnly("DeleteBLOBValue");
    blobStore->DeleteValue(fieldNo, recNo);
}

void TEmberDataManager::ReadBLOBValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo) {
    TemLockGuard guard(lock_);
    if (!blobStore) NoBLOBs("emReadBLOBValue");
    blobStore->ReadValue(stream, fieldNo, recNo);
}

void TEmberDataManager::WriteBLOBValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo) {
    TemLockGuard guard(lock_);
    if (!blobStore) NoBLOBs("emWriteBLOBValue");
    blobStore->WriteValue(stream, fieldNo, recNo);
}

// ---------------------------------------------------------------------------
// Protection.

void TEmberDataManager::CountBufferCrc(const std::uint8_t* buffer, std::int32_t size, std::uint8_t* dest) {
    std::string text;
    try {
        text = THash::CalcBuffer(THash_CRC32::Class(), buffer, static_cast<std::size_t>(std::max(size, 0)));
    } catch (...) {
        Raise("Error in TEmberDataManager.CountBufferCrc - crc calc error, encoding");
    }
    if (text.size() > 12) text.resize(12);
    std::memset(dest, 0, emCrcTextSize);
    dest[0] = static_cast<std::uint8_t>(text.size());
    std::memcpy(dest + 1, text.data(), text.size());
}

bool TEmberDataManager::CheckBufferCrc(const std::uint8_t* buffer, std::int32_t size, const std::uint8_t* stored) {
    std::uint8_t fresh[emCrcTextSize];
    CountBufferCrc(buffer, size, fresh);
    const std::uint8_t n = stored[0];
    if (n == 0 || n > 12) return false;
    for (std::uint8_t i = 1; i <= n; ++i)
        if (i > fresh[0] || stored[i] != fresh[i]) return false;
    return true;
}

void TEmberDataManager::ChangeBufferEncryption(std::uint8_t* buffer, bool encode) {
    if (buffer == nullptr) Raise("Error in TEmberDataManager.ChangeBufferEncryption - buffer 0 pointer.");
    const auto size = static_cast<std::size_t>(table.fieldDataSize);
    if (encode) {
        CountBufferCrc(buffer, table.fieldDataSize, buffer + table.crcOffset);
        try {
            TCipher_Rijndael cipher(password);
            cipher.EncodeBuffer(buffer, buffer, size);
        } catch (...) {
            Raise("Error in TEmberDataManager.ChangeBufferEncryption - encoding error.");
        }
        return;
    }
    try {
        TCipher_Rijndael cipher(password);
        cipher.DecodeBuffer(buffer, buffer, size);
    } catch (...) {
        Raise("Error in TEmberDataManager.ChangeBufferEncryption - decoding error.");
    }
    bool ok = false;
    try {
        ok = CheckBufferCrc(buffer, table.fieldDataSize, buffer + table.crcOffset);
    } catch (...) {
        ok = false;
    }
    if (!ok) Raise("Error in TEmberDataManager.ChangeBufferEncryption - crc calc error, decoding 2");
}

bool TEmberDataManager::IsPasswordValid() {
    TemLockGuard guard(lock_);
    if (password.empty()) return false;
    bool opened = false;
    if (datFile == nullptr) {
        try {
            if (!OpenFiles(false)) return false;
        } catch (...) {
            CloseFiles();
            return false;
        }
        opened = true;
    }
    bool result = true;
    try {
        if (table.tableHeader.Encrypted) {
            // A deliberate delay per password tried: the engine's password
            // check delay, 256 ms unless set otherwise.
            const auto delay = static_cast<std::uint32_t>(PasswordVerifyDelay());
            const std::uint32_t start = rtl::GetTickCount();
            std::vector<std::uint8_t> scratch(static_cast<std::size_t>(std::max(table.recordBufferSize, 1)));
            do {
                std::fill(scratch.begin(), scratch.end(), std::uint8_t{0});
                TCipher_Rijndael(password).EncodeBuffer(scratch.data(), scratch.data(), static_cast<std::size_t>(table.fieldDataSize));
                TCipher_Rijndael(password).DecodeBuffer(scratch.data(), scratch.data(), static_cast<std::size_t>(table.fieldDataSize));
            } while (rtl::GetTickCount() - start < delay);
            if (!table.tableHeader.PasswordCheck.empty()) {
                // The check decides, also for a table without records.
                result = PasswordMatchesCheck(password, table.tableHeader.PasswordCheck);
            } else if (table.tableHeader.RecordCount > 0) {
                std::vector<std::uint8_t> record(static_cast<std::size_t>(table.recordSize));
                datFile->SetPosition(table.headerSize);
                datFile->ReadBuffer(record.data(), table.recordSize);
                try {
                    ChangeBufferEncryption(record.data(), false);
                } catch (...) {
                    result = false;
                }
            }
        }
    } catch (...) {
        result = false;
    }
    if (opened) CloseFiles();
    return result;
}

// ---------------------------------------------------------------------------
// Flushing.

void TEmberDataManager::WriteHeaderAndSize(bool statement) {
    std::size_t stampAt = 0;
    std::string bytes = table.EncodeTableHeaders(&stampAt);
    // The bytes from the first to the last that differ from the header as
    // written: a record count and a stamp rather than every field's definition.
    std::size_t from = 0, to = bytes.size();
    if (writtenHeader_.size() == bytes.size())
        NarrowToDifference(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           reinterpret_cast<const std::uint8_t*>(writtenHeader_.data()), from, to);
    const bool stampOnly = from >= stampAt && to <= stampAt + emStampBytes;
    if (from < to && !(statement && stampMovedOnDisk_ && stampOnly)) {
        ForgetWrittenHeader();  // until the write went through
        datFile->SetPosition(static_cast<std::int32_t>(from));
        datFile->WriteBuffer(bytes.data() + from, static_cast<std::int32_t>(to - from));
        writtenHeader_ = std::move(bytes);
        stampMovedOnDisk_ = statement;
    } else if (!statement) {
        stampMovedOnDisk_ = false;
    }
    const std::int64_t size = table.DataFileSize();
    if (datFile->GetSize() != size) datFile->SetSize(static_cast<std::int32_t>(size));
}

void TEmberDataManager::ForgetWrittenHeader() noexcept {
    writtenHeader_.clear();
    stampMovedOnDisk_ = false;
}

void TEmberDataManager::AutoFlush() {
    TemLockGuard guard(lock_);
    if (!autoFlush || readOnly || !bufferLog || bufferLog->Count == 0) return;
    InvalidateIndexFileStamp();
    const bool old = bufferLog->OldestIsOld();
    if (!bufferLog->FlushIfNeeded()) return;
    SaveBLOBDirectory(false);
    WriteHeaderAndSize();
    // A log that filled up promises nothing durable: its changes go to the
    // files without the commit's flushes (or wait in the journal's memory,
    // see TemTableJournal::Spill), and the next commit (an explicit flush,
    // the close) makes them durable. A change that waited longer
    // than the log's age limit is committed: changes made now and then
    // (a user's edits) do not wait for the close to become durable.
    CommitFiles("AutoFlush", old);
}

void TEmberDataManager::SaveBLOBDirectory(bool statement) {
    // Rewriting the directory costs its whole size, whatever changed.
    if (!blobStore || !blobStore->Changed()) return;
    if (!statement) blobStore->SaveHeaders(false);
    else if (!blobStore->OnlyEmptyRecordsChanged()) blobStore->SaveHeadersForStatement();
}

bool TEmberDataManager::WriteChanges(bool statement) {
    // The header on disk is read only when nothing else says there is work:
    // a statement that logged records costs no read of it.
    const bool logged = bufferLog && bufferLog->Count > 0;
    if (!logged && !(blobStore && blobStore->Changed())) {
        TableHeaderType stored;
        table.ReadTableHeader(*datFile, stored);
        if (stored.ChangeStamp == table.tableHeader.ChangeStamp) return false;
    }
    InvalidateIndexFileStamp();
    // Records first, then the BLOB directory, then the header that counts
    // them: a crash part-way never leaves a header counting unwritten records.
    if (bufferLog) bufferLog->FlushBuffers();
    SaveBLOBDirectory(statement);
    WriteHeaderAndSize(statement);
    return true;
}

void TEmberDataManager::FlushBuffers() {
    TemLockGuard guard(lock_);
    if (readOnly || datFile == nullptr) return;
    // What automatic flushes wrote is in the files, not yet durable, or
    // still held by the journal (a database file's: always asked).
    if (WriteChanges() || !journal_ || journal_->Spilled() || journal_->Pending() || journal_->Holding())
        CommitFiles("FlushBuffers");
}

void TEmberDataManager::CommitStatement() {
    TemLockGuard guard(lock_);
    // Nothing of a table in memory outlives the process.
    if (readOnly || datFile == nullptr || fileStoreMode == emMemoryStore) return;
    WriteChanges(true);
    CommitFiles("CommitStatement", true, true);
}

void TEmberDataManager::WriteLogNow() {
    TemLockGuard guard(lock_);
    if (!bufferLog || bufferLog->Count == 0 || readOnly) return;
    InvalidateIndexFileStamp();
    bufferLog->FlushBuffers();
}

void TEmberDataManager::EnableAutoFlush(bool checkNow) {
    autoFlush = true;
    if (checkNow) AutoFlush();
}

}  // namespace ember
