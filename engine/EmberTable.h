#pragma once
// The engine-wide state of the table engine and the registry routines the
// engine and the layers above it call.
//
// Start-up and shut-down are explicit: emStartEngine() builds one engine
// state object (collation tables from the user's locale, the cipher
// registry, the registries of database and data managers with their locks,
// the session section, the one store manager); emStopEngine() releases it
// again (every data manager left, which closes its table, then every
// database manager left, the registries and their locks, the store manager,
// the memory closed tables' caches left, the cipher registry and the
// collation tables). The program and the test
// suite do not call these directly: EmberStartup/EmberShutdown of the
// dataset layer wrap them with the sessions. Every accessor below raises
// ETblException 1077 "EmberTable Engine is not initialized" outside that span.
//
// Lock order (outermost first): the session section (emSessionSection), the
// database-manager registry lock, the data-manager registry lock, a data
// manager's own lock, the store manager's lock. Every entry point that takes
// the database-manager registry lock enters the session section first
// (emGetDatabaseManager and TEmberDatabase do so themselves, dataset
// operations run inside the session lock), so the one nesting against that
// order (a data manager's lock, then the registry lock, when a table asks for
// its files) never meets another thread holding the reverse.
//
// Thread-safety: the registries are guarded by their locks as stated at each
// routine; start-up and shut-down run while no other thread uses the engine.

#include "platform/Classes.h"
#include "platform/DB.h"
#include "platform/DateUtils.h"
#include "storage/ETblArrays.h"
#include "storage/ETblFileManage.h"

#include <cstdint>
#include <memory>
#include <string>

namespace ember {

class TPFSManager;
class TEmberDatabaseManager;
class TEmberDataManagerBase;

// ---------------------------------------------------------------------------
// Start-up and shut-down.

// Builds the engine state; raises when the engine is already started. A
// failure part-way releases what was built and passes the error on.
void emStartEngine();
// Releases the engine state; nothing when it is not started. Never throws.
void emStopEngine() noexcept;
bool emEngineStarted() noexcept;

// ---------------------------------------------------------------------------
// Re-entrant engine locks held for a scope.

class TemLockGuard {
public:
    explicit TemLockGuard(PRTLCriticalSection cs) : cs_(cs) { EnterCriticalSectionWrapper(cs_); }
    explicit TemLockGuard(TemCriticalSection& lock) : cs_(lock.Handle()) { EnterCriticalSectionWrapper(cs_); }
    ~TemLockGuard() { LeaveCriticalSectionWrapper(cs_); }
    TemLockGuard(const TemLockGuard&) = delete;
    TemLockGuard& operator=(const TemLockGuard&) = delete;

private:
    PRTLCriticalSection cs_;
};

// ---------------------------------------------------------------------------
// The engine-wide variables. Each raises 1077 when the engine is not started.

// The bare re-entrant critical section of the session lock: session
// activation, the auto-session numbers and the registry look-ups that may
// activate a session run inside it.
PRTLCriticalSection emSessionSection();
rtl::TList<TEmberDatabaseManager>& emDatabaseManagers();
PRTLCriticalSection emDatabaseManagersLock();
rtl::TList<TEmberDataManagerBase>& emDataManagers();
PRTLCriticalSection emDataManagersLock();
TPFSManager& emPFSManager();

// ---------------------------------------------------------------------------
// Session handles.

// A session's engine handle. Only its identity matters: a database manager
// records the handle of its creating database's session, and a database
// compares handles to refuse a manager of another session.
class TEmberSessionManager {
public:
    rtl::TStringList Strings;
};

// The shared handle (the first session's) is kept apart from the current
// one: creating it makes it current; freeing it frees only the shared handle
// and clears the current one when that was the shared handle.
void emCreateSharedSessionManager();
void emFreeSharedSessionManager();
// The shared handle, whatever handle is current; raises 1077 when it does
// not exist.
TEmberSessionManager* emGetSharedSessionManager();
void emSetCurrentSessionManager(TEmberSessionManager* handle);
// The handle last made current (nullptr when none).
TEmberSessionManager* emGetCurrentSessionManager();
void emCreateSessionManager(TEmberSessionManager*& handle);
void emFreeSessionManager(TEmberSessionManager*& handle);

// ---------------------------------------------------------------------------
// What the table engine reads and sets of a database component. TEmberDatabase
// implements it; engine tests may implement it with small fakes. Called under
// the database-manager registry lock (or, for the key, the session section).

class TEmberDatabaseView {
public:
    virtual ~TEmberDatabaseView() = default;

    virtual std::string GetDatabaseName() const = 0;
    // The folder of table files (empty when none is named).
    virtual std::string GetDirectory() const = 0;
    // The single database file (empty when none is named).
    virtual std::string GetDatabaseFileName() const = 0;
    virtual TDatabaseFileMode GetDatabaseFileMode() const = 0;
    virtual bool GetReadOnly() const = 0;
    // A database joining a read-only store becomes read-only.
    virtual void SetReadOnly(bool value) = 0;
    virtual bool GetInMemory() const = 0;
    virtual std::string GetPassword() const = 0;
    // The engine handle of the database's session (the default session's when
    // it has none), activating the session when needed; may raise.
    virtual TEmberSessionManager* GetSessionHandle() = 0;
};

// ---------------------------------------------------------------------------
// What the table engine reads and sets of a dataset. TEmberDataset implements
// it; until it exists, tests implement it with small fakes.

class TEmberDatasetView {
public:
    virtual ~TEmberDatasetView() = default;

    virtual bool GetActive() const = 0;
    virtual void SetActive(bool value) = 0;
    // The database the dataset is attached to (nullptr when none).
    virtual TEmberDatabaseView* GetDatabase() const = 0;
    virtual bool GetInMemory() const = 0;
    virtual bool GetReadOnly() const = 0;
    virtual void SetReadOnly(bool value) = 0;
    virtual std::string GetPassword() const = 0;
    virtual bool GetEncrypted() const = 0;
    virtual std::int32_t GetRecordCacheSize() const = 0;
    virtual bool GetCacheDisabled() const = 0;
    virtual rtl::TIndexDefs& GetIndexDefs() = 0;
    // Index-build progress: the data manager reports completion (start
    // false, finish true, 100 percent) after rebuilding a table's indexes.
    virtual void DoBuildIndexesProgress(bool start, bool finish, double percentDone) = 0;

    // The database closes its datasets through this: an active dataset is
    // closed, an inactive one leaves the database's dataset list.
    virtual void Disconnect() = 0;
    // The session name as the dataset holds it; SetSessionName is the
    // property setter, SetSessionNameDirect stores without any check.
    virtual std::string GetSessionName() const = 0;
    virtual void SetSessionName(const std::string& value) = 0;
    virtual void SetSessionNameDirect(const std::string& value) = 0;
};

// ---------------------------------------------------------------------------
// Data managers. The registry knows a data manager by its table name and its
// database manager; TEmberDataManager derives from this base, which enters the
// instance into emDataManagers on construction and removes it on destruction
// (both under emDataManagersLock). emGetDataManager makes new instances
// through the factory installed with emSetDataManagerFactory.
//
// The registry owns its data managers and hands out reference-counted
// handles: an instance lives until the last handle to it is let go (or the
// engine stops), whichever thread lets go, so no thread can free a data
// manager another thread still holds. Datasets hold a handle while connected.

class TEmberDataManagerBase;
// A holder's share of a data manager (copies share it). Letting go of the
// last share of the last holder frees the instance, which closes its table.
using TemDataManagerRef = std::shared_ptr<TEmberDataManagerBase>;

class TEmberDataManagerBase {
public:
    TEmberDataManagerBase(const std::string& tableName, TEmberDatabaseManager* databaseManager);
    virtual ~TEmberDataManagerBase();
    TEmberDataManagerBase(const TEmberDataManagerBase&) = delete;
    TEmberDataManagerBase& operator=(const TEmberDataManagerBase&) = delete;

    const std::string& TableName() const { return tableName; }
    TEmberDatabaseManager* DatabaseManager() const { return databaseManager; }

protected:
    std::string tableName;
    TEmberDatabaseManager* databaseManager;

private:
    friend TemDataManagerRef emGetDataManager(const std::string&, TEmberDatabaseManager*);
    friend void ReleaseDataManagerHold(TEmberDataManagerBase*) noexcept;
    // The handles given out and not yet let go (under emDataManagersLock).
    int holders_ = 0;
};

using TEmberDataManagerFactory = std::unique_ptr<TEmberDataManagerBase> (*)(const std::string& tableName,
                                                                           TEmberDatabaseManager* databaseManager);
// Installs the factory (nullptr: none) and returns the one installed before.
TEmberDataManagerFactory emSetDataManagerFactory(TEmberDataManagerFactory factory);

// A handle to the registered data manager of that table (ASCII case ignored)
// and that database manager object, newest first; otherwise to a new one from
// the factory. Raises "emGetDataManager - nil pointer to DatabaseManager." for
// a null manager, when no factory is installed, and emCheckTableName's error
// for a table name that is a path. Thread-safe.
TemDataManagerRef emGetDataManager(const std::string& tableName, TEmberDatabaseManager* databaseManager);

// ---------------------------------------------------------------------------
// Database managers.

// The registry key of a database: its folder when set, else the name
// "MEMORY" (any case) as given, else its database file; folders and files
// are canonical absolute paths (see emCanonicalFolder / emCanonicalFileName).
std::string emDatabaseKey(const TEmberDatabaseView& database);
// The database manager whose key matches, newest first; otherwise a new one
// (an empty key always gets a new one).
// Enters the session section, then the registry lock.
TEmberDatabaseManager* emGetDatabaseManager(TEmberDatabaseView* database);
// The registry owns the managers it hands out: this is how one is freed once
// no database, dataset or borrower uses it (after a Disconnect... or
// ReleaseBorrower call, or a failed ConnectDatabase). True when it was freed
// (the pointer dangles then); false when it is still used, is no longer
// registered, or is nullptr. Takes the registry lock; nothing when the
// engine has stopped (shut-down freed every manager). Never raises.
bool emFreeDatabaseManagerIfUnused(TEmberDatabaseManager* manager) noexcept;

// A folder as an absolute path with every existing part resolved (symbolic
// links, "." and ".."), "\" taken as "/", no final "/" (except the root).
std::string emCanonicalFolder(const std::string& folder);
// A file name with its folder canonical as above; the name is kept.
std::string emCanonicalFileName(const std::string& fileName);

// ---------------------------------------------------------------------------
// Small routines.

// A table name becomes the names of its files in the database's store: it
// must be a name, not a path. Raises ETblException 55 for a name that holds
// "/" or "\" (the stores take both as separators), a zero byte, or that is
// "." or "..". Thread-safe.
void emCheckTableName(const std::string& tableName);
// True for an empty name and for a name holding ":", "\" or "/". In a
// multi-byte code page other than UTF-8 a byte from 0x80 up leads a
// two-byte character and skips the byte after it.
bool emIsPathName(const std::string& name);
// Position of the first index definition of the dataset whose fields,
// case-insensitive fields and descending fields equal the arguments after
// ASCII upper-casing; -1 when none.
int emFindIndexDef(TEmberDatasetView& dataset, const std::string& fields, const std::string& descFields,
                   const std::string& caseInsFields);
int emFindIndexDef(const rtl::TIndexDefs& indexDefs, const std::string& fields, const std::string& descFields,
                   const std::string& caseInsFields);
bool emFieldDefExists(const rtl::TFieldDefs& fieldDefs, const std::string& name);
// Appends the names of a field list separated by ";" or "," (trimmed) to
// list and returns how many it appended.
int emSplitFieldNames(const std::string& text, rtl::TStrings& list);
// The stored form of a date or time field: ftDate the day number and ftTime
// the milliseconds as a 32-bit integer, any other type day x 86400000 +
// milliseconds as a double. buffer holds at least 4 or 8 bytes.
void emDateTimeToFieldBuffer(rtl::TFieldType fieldType, void* buffer, rtl::TDateTime value);
bool emIsIndexableFieldType(rtl::TFieldType fieldType);
// The class library's graphic-field header (01 00 00 01, a size, "BM") at
// the start of the stream; the position is left at 0.
bool emIsStreamGraphic(rtl::TStream& stream);

}  // namespace ember
