#pragma once
// TEmberDatabaseManager: the engine object of one database store (a single
// database file, the in-memory store "MEMORY" or a folder of table files).
// Every database (TEmberDatabaseView) naming the same store shares one instance (found or
// made by emGetDatabaseManager), and every dataset of those databases
// attaches to it. It is the only way by which the table engine opens, tests,
// deletes and renames table files: each request picks its file store from
// emPFSManager() by the manager's path and a file store mode.
//
// The registry (emDatabaseManagers) owns every manager: the callers of
// DisconnectDatabase, DisconnectDataset and ReleaseBorrower hand it back with
// emFreeDatabaseManagerIfUnused, which frees it once no database, no dataset
// and no database borrowing its handle is left; a manager never frees
// itself. emDatabaseManagersLock() guards its lists; the file operations take
// it only to read the password.

#include "engine/ETblIndexOrder.h"
#include "engine/ETblJournal.h"
#include "engine/EmberTable.h"
#include "storage/ETblFileManage.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ember {

class TEmberDatabaseManager {
public:
    // Takes path and modes from the database (its folder, else its file
    // name, else "MEMORY"; paths canonical), registers itself, and records
    // the handle of the database's session. The database is not attached yet.
    explicit TEmberDatabaseManager(TEmberDatabaseView* database);
    // Releases its container store and leaves the registry.
    ~TEmberDatabaseManager();
    TEmberDatabaseManager(const TEmberDatabaseManager&) = delete;
    TEmberDatabaseManager& operator=(const TEmberDatabaseManager&) = delete;

    // Whether Key (from emDatabaseKey) names this store: a canonical path
    // equals path exactly; any other key equals path, or the DatabaseName
    // of an attached database, without regard to ASCII case.
    bool MatchesName(const std::string& key);
    // The Password of the first attached database; when none is attached
    // but borrowers remain, the password of the last one that left (the
    // container stays open with it); otherwise empty.
    std::string GetPassword();
    // Whether a database, a dataset or a borrower still uses the manager
    // (read under the registry lock).
    bool InUse() const;

    void ConnectDatabase(TEmberDatabaseView* database);
    // Closes the attached datasets of that database and detaches it; nothing
    // when it is not attached.
    void DisconnectDatabase(TEmberDatabaseView* database);
    void ConnectDataset(TEmberDatasetView* dataset);
    // Detaches the dataset and sets it inactive.
    void DisconnectDataset(TEmberDatasetView* dataset);

    // A database that uses this manager's handle without being attached
    // (HandleShared or SetHandle) keeps the manager alive until it lets go.
    void AddBorrower();
    void ReleaseBorrower();
    int BorrowerCount() const { return borrowers_; }

    // The store of a request (0 = the database's own store, or a
    // FileStoreMode); nullptr when it cannot be made (a missing container).
    TAbstractPlainFileSystem* GetFileSystem(std::uint8_t fileStoreMode);
    void AcquireFileSystem();
    void ReleaseFileSystem() noexcept;

    // Store errors pass to the caller unchanged.
    TAbstractFile* OpenFile(const std::string& name, std::uint8_t fileStoreMode, bool create, bool exclusive,
                            bool readOnly);
    void CloseFile(TAbstractFile* file);
    // The store's hold on a file against other processes
    // (TAbstractPlainFileSystem::HoldFile); raises when the store cannot be
    // made (a container that another process writes).
    int HoldFile(const std::string& name, std::uint8_t fileStoreMode, bool exclusive, rtl::FileLock& hold);
    bool FileExists(const std::string& name, std::uint8_t fileStoreMode);
    bool DeleteFile(const std::string& name, std::uint8_t fileStoreMode);
    // TAbstractPlainFileSystem::DiscardFile of the store of the mode.
    bool DiscardFile(const std::string& name, std::uint8_t fileStoreMode);
    // TAbstractPlainFileSystem::FlushesAtomically of the store of the mode
    // (false when there is none).
    bool FlushesAtomically(std::uint8_t fileStoreMode);
    bool RenameFile(const std::string& oldName, const std::string& newName, std::uint8_t fileStoreMode);
    // Copies a table file from the in-memory store into the database's own
    // store: to a temporary name first, then in place of the old file.
    // Raises on any failure; the old file stays as it was until the copy is
    // complete. Nothing to do when the own store is that memory store.
    // holdCopy: the copy is held shared (rtl::FileLock) before it takes the
    // file's name, so that a caller holding the old file never stops
    // holding the table.
    void SaveFileToStore(const std::string& name, rtl::FileLock* holdCopy = nullptr);
    // The table journal's way to the files of the store of mode.
    TemJournalStore JournalStore(std::uint8_t fileStoreMode);
    // Journals of redo records that closed tables of this store left
    // (TemTableJournal::Keep), by journal name: an open of the table takes
    // its state back (TakeRedoJournal) to go on with the journal. The rest
    // are checkpointed (emCheckpointRedoJournal, with the table held
    // exclusively; left for the next open when another process holds it)
    // before a file of the table is deleted, renamed or made anew through
    // this manager, and when the manager goes (at the engine's stop at the
    // latest). Thread-safe.
    void KeepRedoJournal(const std::string& journalName, std::uint8_t fileStoreMode, const TemRedoState& state);
    bool TakeRedoJournal(const std::string& journalName, TemRedoState& state);
    void CheckpointRedoJournals() noexcept;
    // The key prefixes a closed table's indexes had made (TEmberIndexes::
    // TakePrefixes), for the next open of the table through this manager:
    // it adopts them only when its header still has the stamp, record count
    // and record size they were made under (any change of the records,
    // whoever makes it, raises the stamp). Kept by .dat name, at most
    // kKeptPrefixBytes in all (the oldest go first; larger sets are not
    // kept), and dropped when a file of the table is deleted, renamed or
    // made anew through this manager. Take hands them over and forgets
    // them. Thread-safe; Keep raises nothing (what cannot be kept is not).
    struct TKeptPrefixes {
        std::uint8_t Mode = 0;
        std::int32_t Stamp = 0;
        std::int32_t RecordCount = 0;
        std::int32_t RecordSize = 0;
        std::vector<TEmberIndexes::TPrefixColumn> Columns;
    };
    static constexpr std::size_t kKeptPrefixBytes = std::size_t{16} << 20;
    void KeepKeyPrefixes(const std::string& datName, TKeptPrefixes&& kept) noexcept;
    bool TakeKeyPrefixes(const std::string& datName, TKeptPrefixes& kept) noexcept;
    // Creates the single database file (nothing for folders and "MEMORY").
    void CreateDatabase();
    bool DatabaseExists();

    // Attached databases and datasets (read them under the registry lock).
    const rtl::TList<TEmberDatabaseView>& DatabaseList() const { return databaseList; }
    const rtl::TList<TEmberDatasetView>& DatasetList() const { return datasetList; }

    rtl::TList<TEmberDatabaseView> databaseList;
    rtl::TList<TEmberDatasetView> datasetList;
    bool readOnly = false;
    bool inMemory = false;
    TDatabaseFileMode databaseFileMode = dfmNormal;
    TEmberSessionManager* sessionManager = nullptr;
    bool singleFile = false;
    // The key: the canonical database file name, the name "MEMORY" as the
    // database gave it, or the canonical folder.
    std::string path;
    std::uint8_t fileStoreMode = fsmFolder;

private:
    // Step 1 of the store choice: an in-memory single database file keeps
    // its in-memory tables in its own memory-resident container.
    std::uint8_t AdjustMemoryMode(std::uint8_t mode) const;

    // Checkpoints the kept journal of the table that file belongs to.
    void CheckpointRedoJournalOf(const std::string& file) noexcept;
    void CheckpointRedoJournal(const std::string& journalName, std::uint8_t mode, const TemRedoState& state) noexcept;

    struct TKeptJournal {
        std::string Name;
        std::uint8_t Mode = 0;
        TemRedoState State;
    };
    std::mutex redoLock_;
    std::map<std::string, TKeptJournal> redoJournals_;  // by lower-case journal name
    // Kept key prefixes by lower-case .dat name, oldest first; under redoLock_.
    std::vector<std::pair<std::string, TKeptPrefixes>> keptPrefixes_;
    // Drops the kept prefixes of the table that file belongs to.
    void DropKeyPrefixesOf(const std::string& file) noexcept;
    int borrowers_ = 0;
    // Kept for the borrowers when the last attached database leaves.
    std::string borrowersPassword_;
};

}  // namespace ember
