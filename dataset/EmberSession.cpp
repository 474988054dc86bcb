/*
 * Registers sessions by name, gives each one an engine handle when it is first needed, and opens,
 * shares and frees databases for the datasets that use them. A dataset's request enters at
 * OpenDatabase, which takes the session lock; the outermost Lock activates an inactive session,
 * and a non-default session activates the default one before itself. Use counts later decide in
 * CloseDatabase and ReleaseDatabase whether a database stays open, closes or is freed. Activation,
 * deactivation, the session lock and the auto-session numbers all go through the same re-entrant
 * critical section, so a thread inside one of them can enter another.
 */
#include "dataset/EmberSession.h"

#include "dataset/EmberDatabase.h"
#include "engine/EmberDatabaseManager.h"
#include "platform/SysUtils.h"
#include "storage/ETblError.h"

#include <exception>
#include <vector>

namespace ember {

// ---------------------------------------------------------------------------
// TEmberSessionList

TEmberSessionList::TEmberSessionList() : section_(emSessionSection()) {}

TEmberSessionList::~TEmberSessionList() { FreeSessions(); }

// The emptiness test and the add share one hold of the list lock, so two sessions made at the same
// time cannot both take the shared handle. Adding a session twice leaves a single entry.
void TEmberSessionList::AddSession(TEmberSession* session) {
    auto list = sessions_.Lock();
    if (list->Empty()) session->usesSharedHandle_ = true;
    if (list->IndexOf(session) < 0) list->Add(session);
}

void TEmberSessionList::RemoveSession(TEmberSession* session) { sessions_.Remove(session); }

TEmberSession* TEmberSessionList::FindSession(const std::string& sessionName) {
    if (sessionName.empty()) return emGetDefaultSession();
    auto list = sessions_.Lock();
    for (TEmberSession* s : *list)
        if (rtl::SameText(s->SessionName(), sessionName)) return s;
    return nullptr;
}

TEmberSession* TEmberSessionList::GetSession(const std::string& sessionName) {
    TEmberSession* s = FindSession(sessionName);
    if (s == nullptr) throw ETblException(1072, {sessionName});
    return s;
}

void TEmberSessionList::FreeSessions() {
    // The list lock is not held while a session goes: its deactivation
    // enters the session section, which elsewhere is taken before this lock.
    for (;;) {
        TEmberSession* last = nullptr;
        {
            auto list = sessions_.Lock();
            if (list->Empty()) return;
            last = list->Last();
        }
        delete last;
        // The session's destructor normally takes itself off the list, but it swallows a failure
        // to do so, for example when emSessions() raises 1077. A leftover entry is dropped here by
        // comparing pointers only; otherwise the next pass would delete the same session again.
        auto list = sessions_.Lock();
        if (!list->Empty() && list->Last() == last) list->Delete(list->Count() - 1);
    }
}

int TEmberSessionList::Count() { return sessions_.Lock()->Count(); }

TEmberSession* TEmberSessionList::Sessions(int index) { return sessions_.Lock()->Items(index); }

void TEmberSessionList::EnterSessionSection() { EnterCriticalSectionWrapper(section_); }

void TEmberSessionList::LeaveSessionSection() { LeaveCriticalSectionWrapper(section_); }

// The list is remembered so that the destructor leaves the very section entered here and need not
// call emSessions(), which can raise.
TemSessionSectionGuard::TemSessionSectionGuard() : list_(&emSessions()) { list_->EnterSessionSection(); }

TemSessionSectionGuard::~TemSessionSectionGuard() { list_->LeaveSessionSection(); }

// ---------------------------------------------------------------------------
// TEmberSession

TEmberSession::TEmberSession(rtl::TComponent* owner) : rtl::TComponent(owner) {
    // This check comes before AddSession: if it raises, the destructor never runs, and a
    // registered pointer to the unfinished session would stay in the list.
    ValidateAutoSession(owner, false);
    emSessions().AddSession(this);
    keepConnections_ = true;
    handle_ = nullptr;
}

TEmberSession::~TEmberSession() {
    Destroying();
    try {
        EndSession();
    } catch (...) {
    }
    // Databases this session owns go with it; the others bound to it move to
    // the default session (or forget it when the default session goes).
    DestroyComponents();
    // The loop walks a copy because SessionGone may change databases_. Each pointer is looked up
    // again before use, so a database that has left in the meantime is not touched, and one whose
    // SessionGone raised is still removed.
    std::vector<TEmberDatabase*> left(databases_.begin(), databases_.end());
    for (auto it = left.rbegin(); it != left.rend(); ++it) {
        if (databases_.IndexOf(*it) < 0) continue;
        try {
            (*it)->SessionGone(this);
        } catch (...) {
        }
        databases_.Remove(*it);
    }
    try {
        emSessions().RemoveSession(this);
    } catch (...) {
    }
}

// EmberStarted is asked first because emGetDefaultSession raises 1077 when the engine is not
// started.
bool TEmberSession::IsDefault() const { return EmberStarted() && emGetDefaultSession() == this; }

void TEmberSession::SetActive(bool value) {
    // While properties are being read the value is only recorded; Loaded applies it, when the
    // session name StartSession insists on has been read too.
    if (ComponentState().Contains(rtl::csReading)) {
        streamedActive_ = value;
        return;
    }
    if (value == Active()) return;
    if (value)
        StartSession();
    else
        EndSession();
}

void TEmberSession::StartSession() {
    TemSessionSectionGuard guard;
    // Tested again inside the section: another thread may have activated the session while this
    // one waited.
    if (handle_ != nullptr) return;
    // OnStartup runs while the session is still inactive and before the name check, so a handler
    // can still supply the session name. An empty name after it raises 1076 and leaves the session
    // inactive.
    if (OnStartup) OnStartup(this);
    if (sessionName_.empty()) throw ETblException(1076, Name());
    // The recursion is one level deep, since IsDefault is true for the session started here.
    if (!IsDefault()) {
        TEmberSession* defaultSession = emGetDefaultSession();
        if (defaultSession != nullptr && !defaultSession->Active()) defaultSession->StartSession();
    }
    if (usesSharedHandle_) {
        emCreateSharedSessionManager();
        handle_ = emGetSharedSessionManager();
    } else {
        emCreateSessionManager(handle_);
    }
}

void TEmberSession::EndSession() {
    if (handle_ == nullptr) return;
    TemSessionSectionGuard guard;
    emSetCurrentSessionManager(handle_);
    // Temporary databases are freed, the others closed; every one is visited
    // even when one fails, and the first error passes on at the end.
    std::exception_ptr first;
    // Freeing or closing one database may take several out of the list, hence the bounds test on
    // each pass. With 4 entries, if handling index 3 leaves just 1, indexes 2 and 1 are skipped
    // and index 0 is still visited.
    for (int i = databases_.Count() - 1; i >= 0; --i) {
        if (i >= databases_.Count()) continue;
        TEmberDatabase* db = databases_[i];
        try {
            if (db->Temporary())
                delete db;
            else
                db->Close();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (usesSharedHandle_) {
        emFreeSharedSessionManager();
    } else {
        emFreeSessionManager(handle_);
        // The manager just freed must not remain the current one, so the default session's handle
        // replaces it, or nullptr when this session is itself the default.
        TEmberSession* defaultSession = emGetDefaultSession();
        emSetCurrentSessionManager(defaultSession != nullptr && defaultSession != this ? defaultSession->Handle()
                                                                                        : nullptr);
    }
    // Cleared before the rethrow, so the session counts as inactive even when a database failed to
    // close.
    handle_ = nullptr;
    if (first) std::rethrow_exception(first);
}

void TEmberSession::MakeCurrent() {
    if (handle_ == nullptr)
        StartSession();
    else
        emSetCurrentSessionManager(handle_);
}

TEmberSessionManager* TEmberSession::GetHandle() {
    MakeCurrent();
    return handle_;
}

// Needs no lock: other threads store only their own id or the empty id, so the answer cannot
// change under the calling thread.
bool TEmberSession::LockedByThisThread() const { return lockOwner_.load() == std::this_thread::get_id(); }

void TEmberSession::Lock() {
    if (LockedByThisThread()) {
        ++lockDepth_;
        return;
    }
    // Owner and depth are written only after the section is entered. Two nested Locks give depth 1
    // then 2, and the two Unlocks bring it to 1 then 0, where the section is left.
    emSessions().EnterSessionSection();
    lockOwner_.store(std::this_thread::get_id());
    lockDepth_ = 1;
    try {
        MakeCurrent();
    } catch (...) {
        Unlock();
        throw;
    }
}

void TEmberSession::Unlock() {
    if (!LockedByThisThread() || lockDepth_ <= 0) return;
    if (--lockDepth_ > 0) return;
    // The owner is cleared while the section is still held; done afterwards, it could wipe out the
    // id the next holder has just stored.
    lockOwner_.store(std::thread::id());
    emSessions().LeaveSessionSection();
}

void TEmberSession::CheckInactive() {
    if (Active()) throw ETblException(1073, Name());
}

void TEmberSession::SetSessionName(const std::string& value) {
    if (ComponentState().Contains(rtl::csReading)) {
        sessionName_ = value;
        return;
    }
    // An automatic name cannot be changed by hand; autoNaming_ lets MakeAutoSessionName through.
    if (autoSessionName_ && !autoNaming_) throw ETblException(1074, Name());
    CheckInactive();
    // An empty name skips the duplicate check because FindSession answers it with the default
    // session, which would make clearing a name fail with 1075.
    if (!value.empty()) {
        TEmberSession* other = emSessions().FindSession(value);
        if (other != nullptr && other != this) throw ETblException(1075, {value}, Name());
    }
    sessionName_ = value;
}

void TEmberSession::SetAutoSessionName(bool value) {
    if (value == autoSessionName_) return;
    if (value) {
        CheckInactive();
        ValidateAutoSession(Owner(), true);
        autoSessionNumber_ = -1;
        {
            // Finding a free number and marking it happen in one hold of the section, so two
            // sessions cannot take the same one.
            TemSessionSectionGuard guard;
            rtl::TBits& bits = emSessions().AutoSessionNumbers();
            int number = bits.OpenBit();
            bits.SetBit(number, true);
            autoSessionNumber_ = number;
        }
        autoSessionName_ = true;
        MakeAutoSessionName();
    } else {
        // Turning the option off frees the number for reuse but keeps the current session name,
        // which can then be edited by hand.
        if (autoSessionNumber_ >= 0) {
            TemSessionSectionGuard guard;
            emSessions().AutoSessionNumbers().SetBit(autoSessionNumber_, false);
        }
        autoSessionName_ = false;
    }
}

void TEmberSession::MakeAutoSessionName() {
    autoNaming_ = true;
    try {
        // Bits count from 0 and names from 1: a session called Session1 holding bit 0 becomes
        // Session1_1.
        SetSessionName(Name() + "_" + rtl::IntToStr(autoSessionNumber_ + 1));
    } catch (...) {
        autoNaming_ = false;
        throw;
    }
    autoNaming_ = false;
    UpdateSessionNames();
}

void TEmberSession::UpdateSessionNames() {
    rtl::TComponent* owner = Owner();
    if (owner == nullptr) return;
    for (int i = 0; i < owner->ComponentCount(); ++i) {
        rtl::TComponent* c = owner->Components(i);
        if (auto* ds = dynamic_cast<TEmberDatasetView*>(c)) {
            if (!rtl::SameText(ds->GetSessionName(), sessionName_)) ds->SetSessionName(sessionName_);
        } else if (auto* db = dynamic_cast<TEmberDatabase*>(c)) {
            if (!rtl::SameText(db->SessionName(), sessionName_)) db->SetSessionName(sessionName_);
        }
    }
}

// Keeps a session with an automatic name the only session of its owner, as its name is pushed to
// all of that owner's datasets and databases. Enabling fails with 1078 beside any other session; a
// new session fails with 1079 only beside an automatic one.
void TEmberSession::ValidateAutoSession(rtl::TComponent* owner, bool enabling) {
    if (owner == nullptr) return;
    for (int i = 0; i < owner->ComponentCount(); ++i) {
        auto* other = dynamic_cast<TEmberSession*>(owner->Components(i));
        if (other == nullptr || other == this) continue;
        if (enabling) throw ETblException(1078, Name());
        if (other->autoSessionName_) throw ETblException(1079, {other->Name()}, Name());
    }
}

void TEmberSession::Loaded() {
    rtl::TComponent::Loaded();
    if (autoSessionName_) UpdateSessionNames();
    if (streamedActive_) SetActive(true);
}

void TEmberSession::Notification(rtl::TComponent* component, rtl::TOperation operation) {
    rtl::TComponent::Notification(component, operation);
    if (operation == rtl::opRemove) {
        // Only a database that is being freed leaves; one that merely
        // changes owner stays bound to this session.
        if (auto* db = dynamic_cast<TEmberDatabase*>(component))
            if (db->ComponentState().Contains(rtl::csDestroying)) databases_.Remove(db);
        return;
    }
    if (!autoSessionName_ || component == nullptr) return;
    if (auto* ds = dynamic_cast<TEmberDatasetView*>(component))
        ds->SetSessionNameDirect(sessionName_);
    else if (auto* db = dynamic_cast<TEmberDatabase*>(component))
        db->TakeSession(this);
}

void TEmberSession::SetName(const std::string& newName) {
    // The new component name must be in place first, since the automatic session name is built
    // from it.
    rtl::TComponent::SetName(newName);
    if (autoSessionName_) MakeAutoSessionName();
}

void TEmberSession::AddDatabase(TEmberDatabase* database) {
    if (databases_.IndexOf(database) < 0) databases_.Add(database);
}

void TEmberSession::RemoveDatabase(TEmberDatabase* database) { databases_.Remove(database); }

TEmberDatabase* TEmberSession::FindDatabase(const std::string& databaseName, const std::string& databaseFileName) {
    for (TEmberDatabase* db : databases_) {
        // A given database name decides alone, ignoring case and the file name. Without one, only
        // a nameless temporary database with exactly the same file name matches, so differently
        // cased file names give separate databases.
        if (!databaseName.empty()) {
            if (rtl::SameText(db->DatabaseName(), databaseName)) return db;
        } else if (db->Temporary() && db->DatabaseName().empty() && db->DatabaseFileName() == databaseFileName) {
            return db;
        }
    }
    return nullptr;
}

TEmberDatabase* TEmberSession::FindDatabaseForOwner(const std::string& databaseName,
                                                    const std::string& databaseFileName, rtl::TComponent* owner) {
    // A shared-handle database with the same owner wins over an earlier one of that name, so two
    // forms that each hold such a database keep to their own.
    if (owner != nullptr) {
        for (TEmberDatabase* db : databases_)
            if (db->Owner() == owner && db->HandleShared() && rtl::SameText(db->DatabaseName(), databaseName))
                return db;
    }
    return FindDatabase(databaseName, databaseFileName);
}

TEmberDatabaseManager* TEmberSession::FindSharedHandle(const std::string& databaseName) {
    for (TEmberDatabase* db : databases_)
        if (db->Connected() && db->HandleShared() && rtl::SameText(db->DatabaseName(), databaseName))
            return db->Handle();
    return nullptr;
}

TEmberDatabase* TEmberSession::OpenDatabase(const std::string& databaseName, const std::string& databaseFileName,
                                            rtl::TComponent* owner) {
    TemSessionLock lock(this);
    TEmberDatabase* db = FindDatabaseForOwner(databaseName, databaseFileName, owner);
    // Set only for a database made by this call, so a failed open frees that one and leaves a
    // found database alone. The use count rises after Open succeeds and needs no undoing.
    TEmberDatabase* created = nullptr;
    try {
        if (db == nullptr) {
            created = rtl::CreateComponent<TEmberDatabase>(this);
            db = created;
            db->SetDatabaseName(databaseName);
            db->SetDatabaseFileName(databaseFileName);
            db->SetKeepConnection(keepConnections_);
            db->SetTemporary(true);
            if (rtl::UpperCase(databaseName) == "MEMORY") db->SetInMemory(true);
        }
        db->Open();
        db->SetUseCount(db->UseCount() + 1);
    } catch (...) {
        delete created;
        throw;
    }
    return db;
}

namespace {

// A temporary database the session made for "MEMORY". The in-memory store
// lives until the engine stops whether or not a database is connected to it,
// so keeping this database connected keeps nothing but the database itself.
bool IsTemporaryMemoryDatabase(const TEmberDatabase& database) {
    return database.Temporary() && database.InMemory() && database.DatabaseFileName().empty() &&
           rtl::SameText(database.DatabaseName(), "MEMORY");
}

}  // namespace

void TEmberSession::ReleaseDatabase(TEmberDatabase* database) {
    if (database == nullptr) return;
    // Without kept connections CloseDatabase may free it: ask nothing after.
    const bool kept = database->KeepConnection();
    CloseDatabase(database);
    // With kept false the pointer may already be dangling, so that test must stay first. With kept
    // true and a use count of 1, CloseDatabase only lowers it to 0, and the freeing is left to the
    // lines below.
    if (!kept || database->UseCount() != 0 || database->Closing()) return;
    if (database->ComponentState().Contains(rtl::csDestroying) || !IsTemporaryMemoryDatabase(*database)) return;
    delete database;
}

void TEmberSession::CloseDatabase(TEmberDatabase* database) {
    if (database == nullptr) return;
    // With two users the first call goes from 2 to 1 and returns; the second reaches 0 and closes
    // the database or, if it is temporary, frees it. The count never drops below 0, and
    // KeepConnection leaves the database open at 0.
    if (database->UseCount() > 0) database->SetUseCount(database->UseCount() - 1);
    if (database->UseCount() != 0 || database->KeepConnection()) return;
    // A dataset leaving while the database closes: that Close finishes the job.
    if (database->Closing()) return;
    if (!database->Temporary())
        database->Close();
    else if (!database->ComponentState().Contains(rtl::csDestroying))
        delete database;
}

}  // namespace ember
