#include "engine/EmberTable.h"

#include "engine/EmberDataManager.h"
#include "engine/EmberDatabaseManager.h"
#include "engine/ETblBufferLog.h"
#include "engine/ETblFieldNames.h"
#include "engine/ETblRecordCache.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "storage/ESFSContainerStore.h"
#include "storage/ETblCipher.h"
#include "storage/ETblCollation.h"
#include "storage/ETblError.h"
#include "storage/ETblFileManage.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace ember {

namespace {

// Everything the engine keeps between start-up and shut-down.
struct TEmberEngineState {
    bool collationReady = false;
    bool cipherRegistryReady = false;

    // Members: made with the state, gone with it.
    TemCriticalSection sessionSection;
    TemCriticalSection databaseManagersLock;
    TemCriticalSection dataManagersLock;
    rtl::TList<TEmberDatabaseManager> databaseManagers;
    rtl::TList<TEmberDataManagerBase> dataManagers;

    std::unique_ptr<TPFSManager> pfsManager;

    // The shared handle (the default session's) and the handle last made
    // current are kept apart: the shared one is asked for and freed while
    // another session's handle may be current.
    TEmberSessionManager* sharedSessionManager = nullptr;
    TEmberSessionManager* currentSessionManager = nullptr;
    bool sessionManagerCreated = false;

    TEmberDataManagerFactory dataManagerFactory = nullptr;
};

// The one engine state; a plain pointer, set only by start-up and shut-down.
TEmberEngineState* gEngine = nullptr;

TEmberEngineState& Engine() {
    if (gEngine == nullptr) throw ETblException(1077);
    return *gEngine;
}

// Tears down in the order that keeps every dependency alive while it is
// used: data managers close their tables through their database managers and
// the store manager; database managers release their container stores
// through the store manager. (The sessions, which close their databases
// through the registries, are gone before this runs.)
void ReleaseState(TEmberEngineState& s) noexcept {
    // Data managers still held are freed all the same: the engine owns them,
    // and a handle let go after shut-down finds nothing to release.
    while (!s.dataManagers.Empty()) {
        TEmberDataManagerBase* dm = s.dataManagers.First();
        delete dm;  // a data manager removes itself from the list
        // A data manager that failed to unregister must not loop forever.
        if (!s.dataManagers.Empty() && s.dataManagers.First() == dm) s.dataManagers.Delete(0);
    }
    while (!s.databaseManagers.Empty()) {
        TEmberDatabaseManager* m = s.databaseManagers.First();
        delete m;
        if (!s.databaseManagers.Empty() && s.databaseManagers.First() == m) s.databaseManagers.Delete(0);
    }
    s.pfsManager.reset();
    emReleaseClosedCacheMemory();
    emReleaseKeptLogMemory();
    if (s.sessionManagerCreated) {
        delete s.sharedSessionManager;
        s.sessionManagerCreated = false;
    }
    s.sharedSessionManager = nullptr;
    s.currentSessionManager = nullptr;
    if (s.cipherRegistryReady) {
        DoneCipherRegistry();
        s.cipherRegistryReady = false;
    }
    if (s.collationReady) {
        DoneCollation();
        rtl::DoneUserLocale();
        s.collationReady = false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up and shut-down.

void emStartEngine() {
    if (gEngine != nullptr) throw rtl::Exception("EmberStartup - the engine is already started.");
    auto state = std::make_unique<TEmberEngineState>();
    gEngine = state.get();
    try {
        rtl::InitUserLocale();
        state->collationReady = true;
        InitCollation();
        // The text formats need no start-up: their registry is a constant table.
        InitCipherRegistry();
        state->cipherRegistryReady = true;

        state->pfsManager = std::make_unique<TPFSManager>(&CreateESFSContainerStore);
        state->dataManagerFactory = &TEmberDataManager::Make;
    } catch (...) {
        ReleaseState(*state);
        gEngine = nullptr;
        throw;
    }
    state.release();
}

void emStopEngine() noexcept {
    if (gEngine == nullptr) return;
    ReleaseState(*gEngine);
    delete gEngine;
    gEngine = nullptr;
}

bool emEngineStarted() noexcept { return gEngine != nullptr; }

// ---------------------------------------------------------------------------
// Engine-wide variables.

PRTLCriticalSection emSessionSection() { return Engine().sessionSection.Handle(); }

rtl::TList<TEmberDatabaseManager>& emDatabaseManagers() { return Engine().databaseManagers; }

PRTLCriticalSection emDatabaseManagersLock() { return Engine().databaseManagersLock.Handle(); }

rtl::TList<TEmberDataManagerBase>& emDataManagers() { return Engine().dataManagers; }

PRTLCriticalSection emDataManagersLock() { return Engine().dataManagersLock.Handle(); }

TPFSManager& emPFSManager() {
    TEmberEngineState& s = Engine();
    if (!s.pfsManager) throw ETblException(1077);
    return *s.pfsManager;
}

// ---------------------------------------------------------------------------
// Session handles.

void emCreateSharedSessionManager() {
    TEmberEngineState& s = Engine();
    if (s.sessionManagerCreated) return;
    s.sharedSessionManager = new TEmberSessionManager;
    s.currentSessionManager = s.sharedSessionManager;
    s.sessionManagerCreated = true;
}

void emFreeSharedSessionManager() {
    TEmberEngineState& s = Engine();
    if (!s.sessionManagerCreated) return;
    s.sessionManagerCreated = false;
    if (s.currentSessionManager == s.sharedSessionManager) s.currentSessionManager = nullptr;
    delete s.sharedSessionManager;
    s.sharedSessionManager = nullptr;
}

TEmberSessionManager* emGetSharedSessionManager() {
    TEmberEngineState& s = Engine();
    if (!s.sessionManagerCreated) throw ETblException(1077);
    return s.sharedSessionManager;
}

void emSetCurrentSessionManager(TEmberSessionManager* handle) { Engine().currentSessionManager = handle; }

TEmberSessionManager* emGetCurrentSessionManager() { return Engine().currentSessionManager; }

void emCreateSessionManager(TEmberSessionManager*& handle) { handle = new TEmberSessionManager; }

void emFreeSessionManager(TEmberSessionManager*& handle) {
    delete handle;
    handle = nullptr;
}

// ---------------------------------------------------------------------------
// Data managers.

TEmberDataManagerBase::TEmberDataManagerBase(const std::string& aTableName, TEmberDatabaseManager* aDatabaseManager)
    : tableName(aTableName), databaseManager(aDatabaseManager) {
    TemLockGuard guard(emDataManagersLock());
    emDataManagers().Add(this);
}

TEmberDataManagerBase::~TEmberDataManagerBase() {
    if (gEngine == nullptr) return;
    TemLockGuard guard(gEngine->dataManagersLock);
    gEngine->dataManagers.Remove(this);
}

TEmberDataManagerFactory emSetDataManagerFactory(TEmberDataManagerFactory factory) {
    TEmberEngineState& s = Engine();
    TEmberDataManagerFactory before = s.dataManagerFactory;
    s.dataManagerFactory = factory;
    return before;
}

// A holder lets go: the last one frees the data manager. Nothing when the
// engine has stopped (shut-down freed every data manager) or the manager is
// no longer registered.
void ReleaseDataManagerHold(TEmberDataManagerBase* dm) noexcept {
    if (gEngine == nullptr) return;
    try {
        {
            TemLockGuard guard(gEngine->dataManagersLock);
            if (gEngine->dataManagers.IndexOf(dm) < 0) return;
            if (--dm->holders_ > 0) return;
            // Out of the registry first: no look-up hands it out again.
            gEngine->dataManagers.Remove(dm);
        }
        delete dm;
    } catch (...) {
    }
}

TemDataManagerRef emGetDataManager(const std::string& tableName, TEmberDatabaseManager* databaseManager) {
    // Every table operation reaches the table's files through its data
    // manager, whose file names are the table name with an extension.
    emCheckTableName(tableName);
    TemLockGuard guard(emDataManagersLock());
    if (databaseManager == nullptr) throw rtl::Exception("emGetDataManager - nil pointer to DatabaseManager.");
    // Matched by the database manager object: two managers never share data
    // managers, whatever their keys look like.
    rtl::TList<TEmberDataManagerBase>& list = emDataManagers();
    TEmberDataManagerBase* found = nullptr;
    for (int i = list.Count() - 1; i >= 0 && found == nullptr; --i) {
        TEmberDataManagerBase* dm = list[i];
        if (dm->DatabaseManager() == databaseManager && rtl::SameText(dm->TableName(), tableName)) found = dm;
    }
    if (found == nullptr) {
        TEmberDataManagerFactory factory = Engine().dataManagerFactory;
        if (factory == nullptr) throw rtl::Exception("emGetDataManager - no data manager is available.");
        // The new instance registered itself; from here on the registry owns it.
        found = factory(tableName, databaseManager).release();
    }
    // Should making the handle fail, it lets go of this hold at once.
    ++found->holders_;
    return TemDataManagerRef(found, &ReleaseDataManagerHold);
}

// ---------------------------------------------------------------------------
// Database managers.

std::string emCanonicalFolder(const std::string& folder) {
    if (folder.empty()) return folder;
    std::string normal = folder;
    for (char& c : normal)
        if (c == '\\') c = '/';
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(normal), ec);
    if (ec) p = std::filesystem::path(normal);
    std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
    if (ec) c = p.lexically_normal();
    std::string result = c.string();
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    return result;
}

std::string emCanonicalFileName(const std::string& fileName) {
    if (fileName.empty()) return fileName;
    std::string normal = fileName;
    for (char& c : normal)
        if (c == '\\') c = '/';
    std::string::size_type slash = normal.rfind('/');
    std::string name = slash == std::string::npos ? normal : normal.substr(slash + 1);
    std::string folder = slash == std::string::npos ? std::string(".") : normal.substr(0, slash + 1);
    std::string canonical = emCanonicalFolder(folder);
    if (canonical.empty() || canonical.back() != '/') canonical += '/';
    return canonical + name;
}

std::string emDatabaseKey(const TEmberDatabaseView& database) {
    // The same order as the database manager takes its path, so a manager is
    // always found again by the key it was made for.
    const std::string directory = database.GetDirectory();
    if (!directory.empty()) return emCanonicalFolder(directory);
    const std::string fileName = database.GetDatabaseFileName();
    if (!fileName.empty()) return emCanonicalFileName(fileName);
    const std::string name = database.GetDatabaseName();
    if (rtl::UpperCase(name) == "MEMORY") return name;
    return std::string();
}

TEmberDatabaseManager* emGetDatabaseManager(TEmberDatabaseView* database) {
    if (database == nullptr) throw rtl::Exception("emGetDatabaseManager - nil pointer to Database.");
    // Making a manager asks the session for its handle, which may activate it
    // inside the session lock's section: take that section first.
    TemLockGuard section(emSessionSection());
    TemLockGuard guard(emDatabaseManagersLock());
    std::string key = emDatabaseKey(*database);
    if (!key.empty()) {
        rtl::TList<TEmberDatabaseManager>& list = emDatabaseManagers();
        for (int i = list.Count() - 1; i >= 0; --i)
            if (list[i]->MatchesName(key)) return list[i];
    }
    // The new manager entered the registry, which owns it from here on.
    auto manager = std::make_unique<TEmberDatabaseManager>(database);
    return manager.release();
}

bool emFreeDatabaseManagerIfUnused(TEmberDatabaseManager* manager) noexcept {
    if (manager == nullptr || gEngine == nullptr) return false;
    try {
        TemLockGuard guard(gEngine->databaseManagersLock);
        if (manager->InUse() || gEngine->databaseManagers.IndexOf(manager) < 0) return false;
        // Out of the registry first: no look-up hands it out again. Freed
        // under the lock, as a database may be looking for its store.
        gEngine->databaseManagers.Remove(manager);
        std::unique_ptr<TEmberDatabaseManager> owned(manager);
        owned.reset();
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Small routines.

void emCheckTableName(const std::string& tableName) {
    if (tableName.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || tableName == "." ||
        tableName == "..")
        throw ETblException(55, {tableName});
}

bool emIsPathName(const std::string& name) {
    if (name.empty()) return true;
    const rtl::TLocaleProvider& locale = rtl::UserLocale();
    const bool doubleByte = !locale.SingleByte() && !locale.Utf8();
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == ':' || c == '\\' || c == '/') return true;
        if (doubleByte && c >= 0x80) ++i;  // the trail byte is no separator
    }
    return false;
}

int emFindIndexDef(const rtl::TIndexDefs& indexDefs, const std::string& fields, const std::string& descFields,
                   const std::string& caseInsFields) {
    const std::string f = rtl::UpperCase(fields);
    const std::string d = rtl::UpperCase(descFields);
    const std::string c = rtl::UpperCase(caseInsFields);
    for (int i = 0; i < indexDefs.Count(); ++i) {
        const rtl::TIndexDef& def = indexDefs[i];
        if (rtl::UpperCase(def.Fields()) == f && rtl::UpperCase(def.CaseInsFields()) == c &&
            rtl::UpperCase(def.DescFields()) == d)
            return i;
    }
    return -1;
}

int emFindIndexDef(TEmberDatasetView& dataset, const std::string& fields, const std::string& descFields,
                   const std::string& caseInsFields) {
    return emFindIndexDef(dataset.GetIndexDefs(), fields, descFields, caseInsFields);
}

bool emFieldDefExists(const rtl::TFieldDefs& fieldDefs, const std::string& name) {
    for (int i = 0; i < fieldDefs.Count(); ++i)
        if (rtl::SameText(fieldDefs[i].Name(), name)) return true;
    return false;
}

int emSplitFieldNames(const std::string& text, rtl::TStrings& list) {
    const std::vector<std::string> names = emSplitFieldNameList(text);
    for (const std::string& n : names) list.Add(n);
    return static_cast<int>(names.size());
}

void emDateTimeToFieldBuffer(rtl::TFieldType fieldType, void* buffer, rtl::TDateTime value) {
    rtl::TTimeStamp ts = rtl::DateTimeToTimeStamp(value);
    if (fieldType == rtl::ftDate) {
        std::int32_t v = ts.Date;
        std::memcpy(buffer, &v, sizeof v);
    } else if (fieldType == rtl::ftTime) {
        std::int32_t v = ts.Time;
        std::memcpy(buffer, &v, sizeof v);
    } else {
        double v = static_cast<double>(ts.Date) * rtl::MSecsPerDay + static_cast<double>(ts.Time);
        std::memcpy(buffer, &v, sizeof v);
    }
}

bool emIsIndexableFieldType(rtl::TFieldType fieldType) {
    return (fieldType >= rtl::ftString && fieldType <= rtl::ftDateTime) || fieldType == rtl::ftWideString ||
           fieldType == rtl::ftLargeint;
}

bool emIsStreamGraphic(rtl::TStream& stream) {
    stream.SetPosition(0);
    if (stream.Size() < 10) return false;
    unsigned char head[10];
    std::int64_t got = stream.Read(head, 10);
    stream.SetPosition(0);
    if (got != 10) return false;
    return head[0] == 0x01 && head[1] == 0x00 && head[2] == 0x00 && head[3] == 0x01 && head[8] == 'B' &&
           head[9] == 'M';
}

}  // namespace ember
