/*
 * Binds a database component to a session and to an engine-side manager, which handle_ points to
 * while the database is open. Opening first settles the session, then either borrows a shared
 * manager or attaches one of its own, creating a missing database file and testing the password on
 * the way. Closing disconnects the datasets before it gives the manager up, by the route that
 * handleBorrowed_ records. Most property setters only store their value while the component is
 * being streamed in, and Loaded then acts on the result. Database name, folder and in-memory mode
 * can change only while closed, whereas a new file name closes the database itself.
 */
#include "dataset/EmberDatabase.h"

#include "dataset/EmberSession.h"
#include "engine/EmberDatabaseManager.h"
#include "platform/Files.h"
#include "storage/ESFSContainerStore.h"
#include "storage/ESingleFileSystem.h"
#include "storage/ETblError.h"

#include <cerrno>

namespace ember {

namespace {

// Whether the file is an encrypted container; a file that cannot be read as
// a container is not one (opening it then reports the damage).
bool FileIsEncryptedContainer(const std::string& file) {
    if (!rtl::FileExists(file)) return false;
    try {
        return IsESFSFileEncrypted(file);
    } catch (const std::exception&) {
        return false;
    }
}

// Another process holds the container file for writing (see TPFSManager).
bool ContainerWrittenElsewhere(const std::string& file) {
    rtl::FileLock probe;
    // Only EBUSY counts as held elsewhere; success or any other error answers false.
    return probe.Lock(file, false) == EBUSY;
}

}  // namespace

// An owner that is a session becomes this database's session; any other owner, or none, falls back
// to the default session.
TEmberDatabase::TEmberDatabase(rtl::TComponent* owner) : rtl::TComponent(owner) {
    TEmberSession* session = dynamic_cast<TEmberSession*>(owner);
    if (session == nullptr) session = emGetDefaultSession();
    session_ = session;
    sessionName_ = session->SessionName();
    session->AddDatabase(this);
    keepConnection_ = true;
    handle_ = nullptr;
    databaseFileMode_ = dfmNormal;
}

TEmberDatabase::~TEmberDatabase() {
    // Marks the component as being destroyed first, so that code reached from here does not look
    // up a new session for it. Errors from Close are swallowed because a destructor must not
    // throw, and the session is left only after closing, which may still need it.
    Destroying();
    try {
        Close();
    } catch (...) {
    }
    if (session_ != nullptr) session_->RemoveDatabase(this);
    session_ = nullptr;
}

// ---------------------------------------------------------------------------
// Properties.

void TEmberDatabase::SetConnected(bool value) {
    if (ComponentState().Contains(rtl::csReading)) {
        // The other properties may not have been read yet, so the wish to connect is only noted
        // and Loaded opens the database later.
        streamedConnected_ = value;
        return;
    }
    if (value == Connected()) return;
    if (value)
        Open();
    else
        Close();
}

void TEmberDatabase::SetDatabaseName(const std::string& value) {
    if (ComponentState().Contains(rtl::csReading)) {
        databaseName_ = value;
        return;
    }
    if (value == databaseName_) return;
    CheckInactive();
    // This can delete another database: an idle temporary one that holds the same name gives way
    // to this one.
    CheckDuplicateName(value);
    databaseName_ = value;
}

void TEmberDatabase::SetDatabaseFileName(const std::string& value) {
    if (ComponentState().Contains(rtl::csReading)) {
        databaseFileName_ = value;
        return;
    }
    if (value == databaseFileName_) return;
    SetConnected(false);
    databaseFileName_ = value;
    // A file and a folder exclude each other. The database is already closed here, so SetDirectory
    // passes its inactive check, and an empty folder does not make it clear the file name just
    // stored.
    if (!value.empty()) SetDirectory(std::string());
}

void TEmberDatabase::SetDirectory(const std::string& value) {
    if (value == directory_) return;
    CheckInactive();
    if (!value.empty()) databaseFileName_.clear();
    directory_ = value;
}

void TEmberDatabase::SetInMemory(bool value) {
    if (ComponentState().Contains(rtl::csReading)) {
        inMemory_ = value;
        return;
    }
    if (value == inMemory_) return;
    CheckInactive();
    inMemory_ = value;
}

void TEmberDatabase::SetKeepConnection(bool value) {
    if (value == keepConnection_) return;
    keepConnection_ = value;
    // With no users left, nothing else would trigger the close, so it happens at once.
    if (!value && useCount_ == 0) Close();
}

void TEmberDatabase::SetSessionName(const std::string& value) {
    if (ComponentState().Contains(rtl::csReading)) {
        sessionName_ = value;
        return;
    }
    CheckInactive();
    if (value == sessionName_) return;
    sessionName_ = value;
    // An unknown session name is accepted for now: the database stays with its current session,
    // and Open looks the name up again.
    if (!ComponentState().Contains(rtl::csDestroying)) CheckSessionName(false);
}

bool TEmberDatabase::Encrypted() {
    // A folder takes precedence over a file name, and a folder database is never reported as
    // encrypted.
    if (databaseFileName_.empty() || !directory_.empty()) return false;
    std::string file = emCanonicalFileName(databaseFileName_);
    if (Connected()) {
        // While connected, the open store answers, which also covers an in-memory container that
        // has no file on disk. If no such store is found, the file itself is examined.
        if (auto* store = dynamic_cast<TESFSPlainFileSystem*>(emPFSManager().FindPFS(file, fsmContainer, inMemory_)))
            return store->Container().IsEncrypted();
    }
    return FileIsEncryptedContainer(file);
}

bool TEmberDatabase::DatabaseExists() {
    if (handle_ != nullptr) return handle_->DatabaseExists();
    if (databaseFileName_.empty()) return !directory_.empty() && rtl::DirectoryExists(directory_);
    std::string file = emCanonicalFileName(databaseFileName_);
    // An in-memory database exists as long as its container is registered with the file system
    // manager; the disk is not consulted.
    if (inMemory_) return emPFSManager().FindPFS(file, fsmContainer, true) != nullptr;
    return rtl::FileExists(file);
}

// ---------------------------------------------------------------------------
// Checks.

void TEmberDatabase::CheckInactive() {
    if (Connected()) throw ETblException(1080, Name());
}

void TEmberDatabase::CheckDatabaseName() {
    if (databaseName_.empty() && !temporary_) throw ETblException(1081, Name());
}

void TEmberDatabase::CheckDuplicateName(const std::string& name) {
    if (name.empty() || session_ == nullptr) return;
    TEmberDatabase* other = session_->FindDatabase(name, databaseFileName_);
    if (other == nullptr || other == this) return;
    // Two databases may carry the same name when both share their handle, since the second one
    // borrows the manager of the first.
    if (handleShared_ && other->handleShared_) return;
    if (other->temporary_ && other->useCount_ == 0) {
        // The destructor takes the other database out of the session, which frees the name.
        delete other;
        return;
    }
    throw ETblException(1082, {name}, Name());
}

void TEmberDatabase::CheckSessionName(bool required) {
    TEmberSessionList& sessions = emSessions();
    TEmberSession* session = required ? sessions.GetSession(sessionName_) : sessions.FindSession(sessionName_);
    if (session != nullptr && session != session_) {
        // Leaves the old session before joining the new one, so the database is never listed in
        // both. The free notification lets Notification react if the new session is destroyed.
        if (session_ != nullptr) session_->RemoveDatabase(this);
        session_ = session;
        session->FreeNotification(this);
        session->AddDatabase(this);
        try {
            CheckDuplicateName(databaseName_);
        } catch (...) {
            // On a name clash the database stays in the new session but loses its name, so two
            // databases there do not answer to the same one.
            databaseName_.clear();
            throw;
        }
    }
    if (required && session != nullptr) session->SetActive(true);
}

// ---------------------------------------------------------------------------
// Opening and closing.

void TEmberDatabase::Open() {
    if (handle_ != nullptr) return;
    CheckDatabaseName();
    CheckSessionName(true);
    // Locked only now, because CheckSessionName may have replaced session_.
    TemSessionLock lock(session_);
    if (handleShared_) {
        // A borrowed manager is already open, so the file creation and password test in DoOpen are
        // skipped. If none is found, this database opens its own.
        if (TEmberDatabaseManager* shared = session_->FindSharedHandle(databaseName_)) {
            shared->AddBorrower();
            handle_ = shared;
            handleBorrowed_ = true;
            return;
        }
    }
    DoOpen();
}

void TEmberDatabase::DoOpen() {
    // Through the setter: a folder named by the database name replaces a
    // database file, so the store and the manager's key name one folder.
    if (emIsPathName(databaseName_)) SetDirectory(databaseName_);
    if (!directory_.empty()) {
        if (!rtl::DirectoryExists(emCanonicalFolder(directory_)))
            throw rtl::Exception("TEmberDatabase.Open - Directory \"" + directory_ + "\" doesn't exist.");
        AttachHandle();
        return;
    }
    if (databaseFileName_.empty()) {
        AttachHandle();
        return;
    }
    if (inMemory_) {
        // Creating attaches a manager and detaches it again, so handle_ is null afterwards and
        // AttachHandle below is needed in either case.
        if (!DatabaseExists()) CreateDatabaseAs(databaseFileName_);
    } else if (!rtl::FileExists(emCanonicalFileName(databaseFileName_))) {
        CreateDatabaseAs(databaseFileName_);
    }
    AttachHandle();
    bool opened = false;
    try {
        // An unencrypted container needs no password, so a leftover one is dropped before the
        // store compares it.
        if (!Encrypted()) password_.clear();
        // The container may be open already for another database: its store
        // is handed out again only for the password it was opened with.
        auto* store = dynamic_cast<TESFSPlainFileSystem*>(handle_->GetFileSystem(fsmContainer));
        opened = store != nullptr && store->AcceptsPassword(password_);
    } catch (...) {
        // A failed open leaves the database closed.
        DetachHandle();
        throw;
    }
    if (!opened) {
        DetachHandle();
        // A file that another process writes is neither damaged nor locked
        // by a password: say so, or the user may think it lost.
        if (!inMemory_ && ContainerWrittenElsewhere(emCanonicalFileName(databaseFileName_)))
            throw rtl::Exception("TEmberDatabase.Open - Database file \"" + databaseFileName_ +
                                 "\" is opened by other application.");
        throw rtl::Exception("TEmberDatabase.Open - Invalid password or corrupted database file.");
    }
}

TEmberSessionManager* TEmberDatabase::GetSessionHandle() {
    TEmberSession* session = session_ != nullptr ? session_ : emGetDefaultSession();
    return session->GetHandle();
}

void TEmberDatabase::AttachHandle() {
    // DetachHandle takes these two locks in the same order; keep it so, or two threads could
    // deadlock.
    TemSessionSectionGuard section;
    TemLockGuard guard(emDatabaseManagersLock());
    TEmberDatabaseManager* manager = emGetDatabaseManager(this);
    try {
        manager->ConnectDatabase(this);
    } catch (...) {
        // A manager made for this database alone must not stay registered.
        emFreeDatabaseManagerIfUnused(manager);
        throw;
    }
    // Set only after the connection succeeded, so a failed attach leaves the database closed.
    handle_ = manager;
    handleBorrowed_ = false;
}

void TEmberDatabase::DetachHandle() {
    TemSessionSectionGuard section;
    TemLockGuard guard(emDatabaseManagersLock());
    TEmberDatabaseManager* manager = handle_;
    // Cleared before disconnecting, so the database counts as closed even if a later step throws.
    handle_ = nullptr;
    if (manager == nullptr) return;
    manager->DisconnectDatabase(this);
    emFreeDatabaseManagerIfUnused(manager);
}

void TEmberDatabase::DisconnectDataSets() {
    // Count and last entry are read afresh on each pass because Disconnect may shorten the list.
    // With two datasets, a last one that leaves makes the count 1 and nothing is deleted; one that
    // stays is removed at index 1.
    while (!dataSets_.Empty()) {
        int count = dataSets_.Count();
        TEmberDatasetView* last = dataSets_.Last();
        last->Disconnect();
        // A dataset that did not leave the list is taken off, so this ends.
        if (dataSets_.Count() == count && dataSets_.Last() == last) dataSets_.Delete(count - 1);
    }
}

void TEmberDatabase::Close() {
    // closing_ makes a nested call, for example from a dataset being disconnected, return at once.
    if (handle_ == nullptr || closing_) return;
    if (!EmberStarted()) {
        // The engine is gone and took every manager with it.
        handle_ = nullptr;
        handleBorrowed_ = false;
        useCount_ = 0;
        return;
    }
    TemSessionSectionGuard section;
    closing_ = true;
    try {
        DisconnectDataSets();
        // An own manager is disconnected from this database; a borrowed one was never connected to
        // it and only has its borrower count lowered.
        if (!handleBorrowed_) {
            DetachHandle();
        } else {
            TEmberDatabaseManager* manager = handle_;
            handle_ = nullptr;
            handleBorrowed_ = false;
            manager->ReleaseBorrower();
            emFreeDatabaseManagerIfUnused(manager);
        }
    } catch (...) {
        // Reset so that Close can be tried again after the failure.
        closing_ = false;
        throw;
    }
    closing_ = false;
    handle_ = nullptr;
    useCount_ = 0;
}

void TEmberDatabase::CreateDatabase() {
    if (databaseFileName_.empty()) throw rtl::Exception("DatabaseFileName property is blank.");
    if (Connected()) throw rtl::Exception("CreateDatabase error. Database is connected.");
    TemSessionSectionGuard section;
    // The manager is attached only for the creation and detached on success and failure alike, so
    // the database is closed on return.
    AttachHandle();
    try {
        handle_->CreateDatabase();
    } catch (...) {
        DetachHandle();
        throw;
    }
    DetachHandle();
}

void TEmberDatabase::CreateDatabaseAs(const std::string& fileName) {
    // Stored without the setter (no close); like the setter, a file name
    // replaces a folder, so the file is what gets created.
    databaseFileName_ = fileName;
    if (!fileName.empty() && !Connected()) directory_.clear();
    CreateDatabase();
}

void TEmberDatabase::SetHandle(TEmberDatabaseManager* handle) {
    if (Connected()) Close();
    // A null handle just closes the database.
    if (handle == nullptr) return;
    CheckDatabaseName();
    CheckSessionName(true);
    TemSessionSectionGuard section;
    // A manager belongs to one session manager, so a handle from another session is refused before
    // it is borrowed.
    if (session_->Handle() != handle->sessionManager) throw ETblException(1084, Name());
    handle->AddBorrower();
    handle_ = handle;
    handleBorrowed_ = true;
}

// ---------------------------------------------------------------------------
// Datasets, sessions, notifications.

void TEmberDatabase::AddDataSet(TEmberDatasetView* dataSet) {
    // A dataset is listed once however often it is added, so a single removal is enough.
    if (dataSet != nullptr && dataSets_.IndexOf(dataSet) < 0) dataSets_.Add(dataSet);
}

void TEmberDatabase::RemoveDataSet(TEmberDatasetView* dataSet) { dataSets_.Remove(dataSet); }

// Moves to the given session without closing, so an open handle and its datasets stay as they are.
// The session name follows the new session.
void TEmberDatabase::TakeSession(TEmberSession* session) {
    if (session == nullptr || session == session_) return;
    if (session_ != nullptr) session_->RemoveDatabase(this);
    session_ = session;
    sessionName_ = session->SessionName();
    session->AddDatabase(this);
}

void TEmberDatabase::SessionGone(TEmberSession* session) {
    if (session == nullptr || session != session_) return;
    // Cleared first, so the rebinding below does not call back into the session that is going
    // away.
    session_ = nullptr;
    if (!EmberStarted() || emGetDefaultSession() == nullptr || emGetDefaultSession() == session) {
        // The default session goes last, at engine shut-down: nothing to bind to.
        handle_ = nullptr;
        handleBorrowed_ = false;
        return;
    }
    Close();
    sessionName_.clear();
    if (!ComponentState().Contains(rtl::csDestroying)) CheckSessionName(false);
}

void TEmberDatabase::Loaded() {
    rtl::TComponent::Loaded();
    // All streamed properties are in place by now, so opening sees the complete configuration.
    // Otherwise only the session is bound, if it can be found.
    if (streamedConnected_)
        Open();
    else
        CheckSessionName(false);
}

void TEmberDatabase::Notification(rtl::TComponent* component, rtl::TOperation operation) {
    rtl::TComponent::Notification(component, operation);
    // The session's destructor hands its databases on itself; this catches
    // a session freed by other means. A session that only changes owner
    // keeps its databases.
    if (operation == rtl::opRemove && component != nullptr && component == session_ &&
        component->ComponentState().Contains(rtl::csDestroying))
        SessionGone(session_);
}

}  // namespace ember
