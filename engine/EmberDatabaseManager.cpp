/*
 * Ties one database store, a container file, a folder or memory, to the databases, datasets and
 * borrowers using it, and sends file requests to the file system object emPFSManager returns for
 * that store. Attaching and detaching run under the engine-wide emDatabaseManagersLock, and the
 * first arrivals settle the read-only and in-memory modes. Kept redo journals and key prefixes
 * have their own redoLock_, which is released before files are touched. Creating, deleting or
 * renaming a table file first checkpoints the journal kept for that table. On destruction the
 * journals are checkpointed while the store is still held; only then is it released and the
 * manager unregistered.
 */
#include "engine/EmberDatabaseManager.h"

#include "platform/Files.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace ember {

namespace {

// The comparison ignores case, so "memory" and "Memory" count too. SaveFileToStore applies it to
// path, which holds the database name itself for such a store.
bool IsMemoryName(const std::string& name) { return rtl::UpperCase(name) == "MEMORY"; }

// Being noreturn, it lets callers use the store pointer after their null check without another
// branch.
[[noreturn]] void RaiseNoStore(const char* method, const std::string& path) {
    throw rtl::Exception(std::string("TEmberDatabaseManager.") + method + " - the database store \"" + path +
                         "\" cannot be opened.");
}

}  // namespace

TEmberDatabaseManager::TEmberDatabaseManager(TEmberDatabaseView* database) {
    if (database == nullptr) throw rtl::Exception("TEmberDatabaseManager.Create - nil pointer to Database.");
    databaseFileMode = dfmNormal;
    // The store is chosen in the order the database opens it and the
    // registry keys it: a folder first, then the file, then "MEMORY".
    const std::string directory = database->GetDirectory();
    const bool hasFolder = !directory.empty();
    if (!hasFolder && !database->GetDatabaseFileName().empty()) {
        // The canonical form makes different spellings of one file give one path, which
        // MatchesName relies on.
        path = emCanonicalFileName(database->GetDatabaseFileName());
        singleFile = true;
        fileStoreMode = fsmContainer;
        databaseFileMode = database->GetDatabaseFileMode();
    } else if (!hasFolder && IsMemoryName(database->GetDatabaseName())) {
        path = database->GetDatabaseName();
        singleFile = false;
        fileStoreMode = fsmMemory;
        databaseFileMode = database->GetDatabaseFileMode();
    } else {
        // Also reached when there is no folder, no file name and the name is not "MEMORY"; the
        // folder is then made from an empty string.
        path = emCanonicalFolder(directory);
        singleFile = false;
        fileStoreMode = fsmFolder;
    }
    readOnly = database->GetReadOnly();
    inMemory = database->GetInMemory();
    // The handle first: a failure then leaves nothing registered.
    sessionManager = database->GetSessionHandle();
    // Registration comes last, so a thread walking the list under the lock meets only a manager
    // whose fields are set.
    TemLockGuard guard(emDatabaseManagersLock());
    emDatabaseManagers().Add(this);
}

TEmberDatabaseManager::~TEmberDatabaseManager() {
    // Checkpointing opens files through the store and asks for the password, so it must precede
    // both the release of the store and the clearing of the lists.
    CheckpointRedoJournals();
    ReleaseFileSystem();
    // Once the engine has stopped, the global lock and registry are left alone.
    if (!emEngineStarted()) return;
    try {
        TemLockGuard guard(emDatabaseManagersLock());
        databaseList.Clear();
        datasetList.Clear();
        emDatabaseManagers().Remove(this);
    } catch (...) {
    }
}

// A key may be the store's path or the name of a connected database. Except for keys starting with
// '/', which must equal the path exactly and never reach the name search, letter case is ignored.
bool TEmberDatabaseManager::MatchesName(const std::string& key) {
    TemLockGuard guard(emDatabaseManagersLock());
    // Paths were made canonical: on Linux two spellings of one folder are
    // equal strings and folders differing in letter case are different.
    if (!key.empty() && key.front() == '/') return key == path;
    if (rtl::SameText(path, key)) return true;
    for (TEmberDatabaseView* db : databaseList)
        if (rtl::SameText(db->GetDatabaseName(), key)) return true;
    return false;
}

// The first connected database supplies the password. With no database left, borrowers get the one
// saved by DisconnectDatabase. ConnectDatabase gets here through AcquireFileSystem while already
// holding this lock, so the lock has to be re-entrant.
std::string TEmberDatabaseManager::GetPassword() {
    TemLockGuard guard(emDatabaseManagersLock());
    if (databaseList.Empty()) return borrowers_ > 0 ? borrowersPassword_ : std::string();
    return databaseList.First()->GetPassword();
}

// Takes no lock itself, unlike the methods that change these three; a caller needing a stable
// answer must hold emDatabaseManagersLock.
bool TEmberDatabaseManager::InUse() const {
    return !databaseList.Empty() || !datasetList.Empty() || borrowers_ > 0;
}

// The first database sets the modes and attaches the store; later ones must share its in-memory
// mode and become read-only if the manager is. Connecting a database twice changes nothing.
void TEmberDatabaseManager::ConnectDatabase(TEmberDatabaseView* database) {
    TemLockGuard guard(emDatabaseManagersLock());
    if (databaseList.IndexOf(database) >= 0) return;
    if (databaseList.Empty()) {
        readOnly = database->GetReadOnly();
        inMemory = database->GetInMemory();
        databaseFileMode = database->GetDatabaseFileMode();
        // Added before the store is acquired, because GetPassword reads the password from the
        // first list entry. Adding it afterwards would open the container with an empty or
        // borrowed password.
        databaseList.Add(database);
        try {
            AcquireFileSystem();
        } catch (...) {
            // The database meets the failure when it asks for the store.
            databaseList.Remove(database);
            return;
        }
        // The two flags are brought into line: if either side is read-only, both end up so.
        if (readOnly) database->SetReadOnly(true);
        if (database->GetReadOnly()) readOnly = true;
        return;
    }
    // Read-only spreads one way here: a writable newcomer is restricted, but a read-only newcomer
    // leaves a writable manager writable.
    if (readOnly && !database->GetReadOnly()) database->SetReadOnly(true);
    if (inMemory != database->GetInMemory())
        throw rtl::Exception(
            "TEmberDatabaseManager.ConnectDatabase - database is already open with other in-memory mode value.");
    databaseList.Add(database);
}

void TEmberDatabaseManager::DisconnectDatabase(TEmberDatabaseView* database) {
    TemLockGuard guard(emDatabaseManagersLock());
    // A database whose attachment failed silently is not in the list; the
    // caller frees the manager all the same when nothing else uses it.
    if (databaseList.IndexOf(database) < 0) return;
    // Close the active datasets of this database; each close may change
    // the list, so every candidate is checked again before it is asked.
    // Closing never frees this manager: only the registry does.
    std::vector<TEmberDatasetView*> candidates(datasetList.begin(), datasetList.end());
    // The loop walks a copy, since closing one dataset may remove it or others from datasetList
    // and would upset an iterator over the list itself.
    for (TEmberDatasetView* ds : candidates) {
        if (datasetList.IndexOf(ds) < 0) continue;
        if (ds->GetDatabase() == database && ds->GetActive()) ds->SetActive(false);
    }
    // Borrowers keep using the container after its last owner left:
    // it stays open with that owner's password.
    if (databaseList.Count() == 1) borrowersPassword_ = borrowers_ > 0 ? database->GetPassword() : std::string();
    databaseList.Remove(database);
}

void TEmberDatabaseManager::ConnectDataset(TEmberDatasetView* dataset) {
    TemLockGuard guard(emDatabaseManagersLock());
    if (readOnly) dataset->SetReadOnly(true);
    // The first dataset decides for a store that is not a single file: if it is in memory,
    // fileStoreMode becomes fsmMemory, and requests with mode 0 then go to memory. Later datasets
    // don't change this while the list is non-empty. A single file stays fsmContainer.
    if (datasetList.Empty()) {
        if (dataset->GetReadOnly()) readOnly = true;
        if (!singleFile) {
            inMemory = dataset->GetInMemory();
            fileStoreMode = inMemory ? fsmMemory : fsmFolder;
        }
    }
    if (datasetList.IndexOf(dataset) < 0) datasetList.Add(dataset);
}

void TEmberDatabaseManager::DisconnectDataset(TEmberDatasetView* dataset) {
    TemLockGuard guard(emDatabaseManagersLock());
    if (datasetList.IndexOf(dataset) < 0) return;
    // Removed before it is deactivated, so if the closing leads back into this method, the search
    // above fails and the nested call returns at once.
    datasetList.Remove(dataset);
    dataset->SetActive(false);
}

// Borrowers are only counted, not listed. A count above zero keeps InUse true and the last owner's
// password available.
void TEmberDatabaseManager::AddBorrower() {
    TemLockGuard guard(emDatabaseManagersLock());
    ++borrowers_;
}

void TEmberDatabaseManager::ReleaseBorrower() {
    TemLockGuard guard(emDatabaseManagersLock());
    // The count stops at zero, so a surplus release cannot make it negative.
    if (borrowers_ > 0) --borrowers_;
}

// Mode 0 stands for the manager's own store. For an in-memory container, fsmMemory becomes 0,
// which GetFileSystem turns into fsmContainer, so in-memory tables live inside the container and
// not in a separate memory store.
std::uint8_t TEmberDatabaseManager::AdjustMemoryMode(std::uint8_t mode) const {
    if (mode == fsmMemory && inMemory && fileStoreMode == fsmContainer) return 0;
    return mode;
}

// The result can be null; callers here either raise an error or treat that as "not found". The
// file mode passed is dfmNormal, whatever databaseFileMode says; that field is used when the
// container is created.
TAbstractPlainFileSystem* TEmberDatabaseManager::GetFileSystem(std::uint8_t mode) {
    mode = AdjustMemoryMode(mode);
    if (mode == 0) mode = fileStoreMode;
    std::string password = GetPassword();
    return emPFSManager().GetPFSHandle(path, password, mode, readOnly, inMemory, dfmNormal);
}

// The handle is not kept: the call is made for its effect on emPFSManager, and later requests ask
// again. ReleaseFileSystem is the counterpart and tests the same two flags.
void TEmberDatabaseManager::AcquireFileSystem() {
    if (singleFile && !inMemory) GetFileSystem(fsmContainer);
}

void TEmberDatabaseManager::ReleaseFileSystem() noexcept {
    if (!singleFile || inMemory || !emEngineStarted()) return;
    try {
        emPFSManager().ReleasePFS(path, false);
    } catch (...) {
    }
}

TAbstractFile* TEmberDatabaseManager::OpenFile(const std::string& name, std::uint8_t mode, bool create,
                                               bool exclusive, bool readOnlyFile) {
    // Creating replaces old contents, so the table's pending journal is settled and its kept
    // prefixes dropped first.
    if (create) CheckpointRedoJournalOf(name);
    mode = AdjustMemoryMode(mode);
    TAbstractPlainFileSystem* store = GetFileSystem(mode);
    if (store == nullptr) RaiseNoStore("OpenFile", path);
    // Only the first open in memory copies. Once the memory store has the file open, later calls
    // fall through to the plain open below and share its contents.
    if (mode == fsmMemory && !create && store->FindOpenFile(name) == nullptr) {
        // A table opened in memory starts as a copy of its file in the own store.
        TAbstractPlainFileSystem* own = GetFileSystem(fileStoreMode);
        if (own == nullptr) RaiseNoStore("OpenFile", path);
        // When fileStoreMode is itself fsmMemory there is no separate file to copy from.
        if (own == store) return store->OpenFile(name, false, exclusive, readOnlyFile);
        // The source first, so a missing file leaves no empty memory file behind.
        TAbstractFile* source = own->OpenFile(name, false, false, true);
        TAbstractFile* file = nullptr;
        try {
            file = store->OpenFile(name, true, exclusive, readOnlyFile);
            std::int32_t size = source->GetSize();
            source->SetPosition(0);
            if (file->CopyFrom(*source, size) != size)
                throw rtl::Exception("TEmberDatabaseManager.OpenFile - cannot copy file \"" + name +
                                     "\" into memory.");
            file->SetPosition(0);
        } catch (...) {
            // A half-filled memory file must go, or the next open would find it and take it for a
            // complete copy.
            if (file != nullptr) store->DeleteFile(name);
            own->CloseFile(source);
            throw;
        }
        own->CloseFile(source);
        return file;
    }
    return store->OpenFile(name, create, exclusive, readOnlyFile);
}

void TEmberDatabaseManager::CloseFile(TAbstractFile* file) {
    if (file == nullptr) return;
    // A file belonging to a store is closed by that store, which may differ from the one this
    // manager would pick now; a file without an owner is simply deleted.
    TAbstractPlainFileSystem* owner = file->Owner();
    if (owner != nullptr)
        owner->CloseFile(file);
    else
        delete file;
}

// The result is an error number: CheckpointRedoJournal compares it with EBUSY to detect another
// holder.
int TEmberDatabaseManager::HoldFile(const std::string& name, std::uint8_t mode, bool exclusive, rtl::FileLock& hold) {
    TAbstractPlainFileSystem* store = GetFileSystem(mode);
    if (store == nullptr) RaiseNoStore("HoldFile", path);
    return store->HoldFile(name, exclusive, hold);
}

bool TEmberDatabaseManager::FileExists(const std::string& name, std::uint8_t mode) {
    TAbstractPlainFileSystem* store = GetFileSystem(mode);
    return store != nullptr && store->FileExists(name);
}

bool TEmberDatabaseManager::DeleteFile(const std::string& name, std::uint8_t mode) {
    CheckpointRedoJournalOf(name);
    TAbstractPlainFileSystem* store = GetFileSystem(mode);
    return store != nullptr && store->DeleteFile(name);
}

// Unlike DeleteFile, this neither checkpoints a kept journal nor drops kept prefixes.
bool TEmberDatabaseManager::DiscardFile(const std::string& name, std::uint8_t mode) {
    TAbstractPlainFileSystem* store = GetFileSystem(mode);
    return store != nullptr && store->DiscardFile(name);
}

bool TEmberDatabaseManager::FlushesAtomically(std::uint8_t mode) {
    TAbstractPlainFileSystem* store = GetFileSystem(mode);
    return store != nullptr && store->FlushesAtomically();
}

bool TEmberDatabaseManager::RenameFile(const std::string& oldName, const std::string& newName, std::uint8_t mode) {
    // Both tables are affected: the old name's journal would no longer find its files, and the new
    // name's would be applied to different ones.
    CheckpointRedoJournalOf(oldName);
    CheckpointRedoJournalOf(newName);
    TAbstractPlainFileSystem* store = GetFileSystem(mode);
    return store != nullptr && store->RenameFile(oldName, newName);
}

// The callbacks capture this manager and a copy of the mode, so the returned object must not
// outlive the manager. Open turns a null file into an exception, so journal code never receives
// null.
TemJournalStore TEmberDatabaseManager::JournalStore(std::uint8_t mode) {
    TemJournalStore store;
    store.Open = [this, mode](const std::string& name, bool create) {
        TAbstractFile* f = OpenFile(name, mode, create, false, false);
        if (f == nullptr) throw rtl::Exception("cannot open " + name);
        return f;
    };
    store.Close = [this](TAbstractFile* f) { CloseFile(f); };
    store.Exists = [this, mode](const std::string& name) { return FileExists(name, mode); };
    store.Delete = [this, mode](const std::string& name) { return DeleteFile(name, mode); };
    store.Discard = [this, mode](const std::string& name) { return DiscardFile(name, mode); };
    return store;
}

void TEmberDatabaseManager::KeepRedoJournal(const std::string& journalName, std::uint8_t mode,
                                            const TemRedoState& state) {
    std::lock_guard<std::mutex> guard(redoLock_);
    // Keeping a journal again under the same key replaces the earlier state. The name is also
    // stored as given, because the checkpoint opens files by it.
    redoJournals_[rtl::LowerFileName(journalName)] = TKeptJournal{journalName, mode, state};
}

// Hands the state over and forgets it, so a later checkpoint won't process it again. When nothing
// is kept, state is left unchanged.
bool TEmberDatabaseManager::TakeRedoJournal(const std::string& journalName, TemRedoState& state) {
    std::lock_guard<std::mutex> guard(redoLock_);
    auto it = redoJournals_.find(rtl::LowerFileName(journalName));
    if (it == redoJournals_.end()) return false;
    state = it->second.State;
    redoJournals_.erase(it);
    return true;
}

void TEmberDatabaseManager::KeepKeyPrefixes(const std::string& datName, TKeptPrefixes&& kept) noexcept {
    try {
        const std::string key = rtl::LowerFileName(datName);
        const std::size_t bytes = TEmberIndexes::PrefixBytes(kept.Columns);
        std::lock_guard<std::mutex> guard(redoLock_);
        // The previous entry goes even if the new one is then refused for being empty or too
        // large, so outdated prefixes never survive.
        std::erase_if(keptPrefixes_, [&key](const auto& k) { return k.first == key; });
        if (kept.Columns.empty() || bytes > kKeptPrefixBytes) return;
        // Entries stand in the order they were kept. If the limit were 100, with entries of 40, 30
        // and 20 and a new one of 50, the total of 140 falls to 100 after the first is dropped,
        // and the loop stops.
        std::size_t total = bytes;
        for (const auto& k : keptPrefixes_) total += TEmberIndexes::PrefixBytes(k.second.Columns);
        auto oldest = keptPrefixes_.begin();
        // The oldest go first.
        while (total > kKeptPrefixBytes && oldest != keptPrefixes_.end())
            total -= TEmberIndexes::PrefixBytes((oldest++)->second.Columns);
        keptPrefixes_.erase(keptPrefixes_.begin(), oldest);
        keptPrefixes_.emplace_back(key, std::move(kept));
    } catch (...) {
        // Not kept: the next open makes them again.
    }
}

bool TEmberDatabaseManager::TakeKeyPrefixes(const std::string& datName, TKeptPrefixes& kept) noexcept {
    try {
        const std::string key = rtl::LowerFileName(datName);
        std::lock_guard<std::mutex> guard(redoLock_);
        auto it = std::find_if(keptPrefixes_.begin(), keptPrefixes_.end(),
                               [&key](const auto& k) { return k.first == key; });
        if (it == keptPrefixes_.end()) return false;
        kept = std::move(it->second);
        keptPrefixes_.erase(it);
        return true;
    } catch (...) {
        return false;
    }
}

void TEmberDatabaseManager::DropKeyPrefixesOf(const std::string& file) noexcept {
    try {
        // Prefixes are kept under the .dat name, so any file of the table leads to them:
        // "orders.idx" looks up "orders.dat".
        const std::string key = rtl::LowerFileName(rtl::ChangeFileExt(file, ".dat"));
        std::lock_guard<std::mutex> guard(redoLock_);
        std::erase_if(keptPrefixes_, [&key](const auto& k) { return k.first == key; });
    } catch (...) {
    }
}

void TEmberDatabaseManager::CheckpointRedoJournals() noexcept {
    for (;;) {
        TKeptJournal kept;
        {
            std::lock_guard<std::mutex> guard(redoLock_);
            if (redoJournals_.empty()) return;
            kept = redoJournals_.begin()->second;
            // Each journal is taken out before it is processed, and the lock is freed first: the
            // checkpoint may delete the journal through DeleteFile, which locks redoLock_ again,
            // and a std::mutex must not be locked twice by one thread.
            redoJournals_.erase(redoJournals_.begin());
        }
        CheckpointRedoJournal(kept.Name, kept.Mode, kept.State);
    }
}

void TEmberDatabaseManager::CheckpointRedoJournalOf(const std::string& file) noexcept {
    // What the kept prefixes were made of goes too.
    DropKeyPrefixesOf(file);
    TKeptJournal kept;
    try {
        std::lock_guard<std::mutex> guard(redoLock_);
        if (redoJournals_.empty()) return;
        // A table's files share one journal, so "orders.idx" and "orders.dat" both lead to
        // "orders.$jr".
        auto it = redoJournals_.find(rtl::LowerFileName(rtl::ChangeFileExt(file, ".$jr")));
        if (it == redoJournals_.end()) return;
        kept = it->second;
        // Erasing first also ends the recursion: when the checkpoint deletes the journal file, the
        // nested call finds no entry and returns.
        redoJournals_.erase(it);
    } catch (...) {
        return;
    }
    CheckpointRedoJournal(kept.Name, kept.Mode, kept.State);
}

void TEmberDatabaseManager::CheckpointRedoJournal(const std::string& journalName, std::uint8_t mode,
                                                  const TemRedoState& state) noexcept {
    // Quietly: a journal left behind is replayed (or found complete) by the
    // next open of the table.
    try {
        // Cuts the four characters of ".$jr": "orders.$jr" has 10, leaving "orders". The name must
        // therefore end in a four-character extension.
        const std::string table = journalName.substr(0, journalName.size() - 4);
        // Another process that holds the table has recovered the journal at
        // its open already.
        rtl::FileLock hold;
        // Only EBUSY stops the work; other results let it go on. The hold is declared in this
        // block, so it lasts until the checkpoint has finished.
        if (HoldFile(table + ".dat", mode, true, hold) == EBUSY) return;
        static constexpr const char* kNames[] = {".dat", ".idx", ".bif", ".bdf"};
        // The mask keeps the index within the four names: 1 gives ".idx", and 5 would give ".idx"
        // as well.
        emCheckpointRedoJournal(journalName, JournalStore(mode), [&table](std::uint8_t no) { return table + kNames[no & 3]; },
                                state);
    } catch (...) {
    }
}

void TEmberDatabaseManager::SaveFileToStore(const std::string& name, rtl::FileLock* holdCopy) {
    // An in-memory single database file keeps its in-memory tables in its
    // own container: they are saved already.
    if (AdjustMemoryMode(fsmMemory) != fsmMemory) return;
    std::string password = GetPassword();
    bool ro = readOnly;
    TAbstractPlainFileSystem* memory = emPFSManager().GetPFSHandle(path, password, fsmMemory, ro, inMemory, dfmNormal);
    // The store the database names: a folder whose first dataset was in
    // memory reports the memory store as its mode, yet its tables are
    // saved into the folder.
    const std::uint8_t ownMode = singleFile ? fsmContainer : (IsMemoryName(path) ? fsmMemory : fsmFolder);
    TAbstractPlainFileSystem* own = GetFileSystem(ownMode);
    if (memory == nullptr || own == nullptr) RaiseNoStore("SaveFileToStore", path);
    // A pure memory database has nowhere else to save to.
    if (own == memory) return;
    TAbstractFile* source = memory->FindOpenFile(name);
    if (source == nullptr)
        throw rtl::Exception("TEmberDatabaseManager.SaveFileToStore - file \"" + name + "\" is not in memory.");

    // Copy into a new file beside the old one; only a complete copy takes
    // the old file's place.
    const std::string temporary = name + ".$sav";
    // The memory file stays open for its users, so their position is put back on success and on
    // failure alike.
    std::int32_t keepPosition = source->GetPosition();
    TAbstractFile* target = nullptr;
    try {
        target = own->OpenFile(temporary, true, false, false);
        std::int32_t size = source->GetSize();
        source->SetPosition(0);
        if (target->CopyFrom(*source, size) != size)
            throw rtl::Exception("TEmberDatabaseManager.SaveFileToStore - cannot copy file \"" + name + "\".");
        target->Flush();
        TAbstractFile* done = target;
        // Cleared before closing, so that if CloseFile throws, the handler does not close the same
        // file again.
        target = nullptr;
        own->CloseFile(done);
    } catch (...) {
        source->SetPosition(keepPosition);
        if (target != nullptr) own->CloseFile(target);
        own->DeleteFile(temporary);
        throw;
    }
    source->SetPosition(keepPosition);
    // Taken while the copy still has its temporary name, so the hold is requested before the table
    // appears under its final name.
    if (holdCopy != nullptr) own->HoldFile(temporary, false, *holdCopy);
    const bool hadOld = own->FileExists(name);
    if (hadOld && !own->DeleteFile(name)) {
        // The old file is still there, so the copy can be dropped without losing saved data.
        own->DeleteFile(temporary);
        throw rtl::Exception("TEmberDatabaseManager.SaveFileToStore - file \"" + name + "\" cannot be replaced.");
    }
    if (!own->RenameFile(temporary, name)) {
        // Once the old file is gone the copy is the only one on disk: keep it.
        if (!hadOld) own->DeleteFile(temporary);
        throw rtl::Exception("TEmberDatabaseManager.SaveFileToStore - file \"" + temporary +
                             "\" cannot be renamed to \"" + name + "\".");
    }
}

void TEmberDatabaseManager::CreateDatabase() {
    {
        TemLockGuard guard(emDatabaseManagersLock());
        if (!datasetList.Empty())
            throw rtl::Exception("TEmberDatabaseManager.CreateDatabase - Some datasets are connected.");
    }
    // Folder and memory stores need no creation step here; the call succeeds without doing
    // anything.
    if (!singleFile) return;
    std::string folder = rtl::ExtractFilePath(path);
    // A bare file name has no folder part and skips this check.
    if (!folder.empty() && !rtl::DirectoryExists(folder))
        throw rtl::Exception("TEmberDatabaseManager.CreateDatabase - Cannot create database file \"" + path +
                             "\" as the directory \"" + folder + "\" does not exist");
    if (!emPFSManager().CreateSingleFile(path, GetPassword(), inMemory, databaseFileMode))
        throw rtl::Exception("TEmberDatabaseManager.CreateDatabase - Cannot create database file \"" + path + "\"");
}

bool TEmberDatabaseManager::DatabaseExists() {
    if (singleFile) {
        // An in-memory container has no file to look for, so being able to get its store is the
        // test.
        if (inMemory) return GetFileSystem(fsmContainer) != nullptr;
        return rtl::FileExists(path);
    }
    if (inMemory) return true;
    return rtl::DirectoryExists(path);
}

}  // namespace ember
