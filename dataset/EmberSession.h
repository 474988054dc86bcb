#pragma once
// Sessions: TEmberSession registers TEmberDatabase components by name and
// owns the session lock under which every dataset operation of the engine
// runs. TEmberSessionList (one per process, made by EmberStartup) holds all
// sessions; the one process-wide critical section of the session lock is the
// engine's session section (emSessionSection), which the engine's registry
// look-ups take first.
//
// The session lock is re-entrant: a thread that already holds a session's
// lock only raises that session's depth; any other thread waits in the
// critical section until the holder's outermost Unlock. Which thread holds a
// session's lock is recorded by thread id, so the depth is never shared
// between threads.
//
// Errors are ETblException with the session's Name as prefix (1072 and 1077
// name no component).

#include "dataset/EmberStartup.h"
#include "engine/EmberTable.h"
#include "platform/Classes.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace ember {

class TEmberSession;
class TEmberSessionList;
class TEmberDatabase;

// The session list and the session "Default" (made by EmberStartup). Each
// raises ETblException 1077 when the engine is not started.
TEmberSessionList& emSessions();
TEmberSession* emGetDefaultSession();

using TETblPasswordEvent = std::function<void(rtl::TObject* Sender, bool& Continue)>;

class TEmberSessionList {
public:
    // Takes the engine's session section (emSessionSection) as the critical
    // section of the session lock.
    TEmberSessionList();
    // Frees every session (the last first).
    ~TEmberSessionList();
    TEmberSessionList(const TEmberSessionList&) = delete;
    TEmberSessionList& operator=(const TEmberSessionList&) = delete;

    // The first session added takes the engine's shared handle.
    void AddSession(TEmberSession* session);
    void RemoveSession(TEmberSession* session);
    // An empty name gives the default session; otherwise the first session
    // of that name (ASCII case ignored), or nullptr.
    TEmberSession* FindSession(const std::string& sessionName);
    // As FindSession; nullptr becomes error 1072.
    TEmberSession* GetSession(const std::string& sessionName);
    void FreeSessions();
    int Count();
    TEmberSession* Sessions(int index);

    // The bare critical section of the session lock (re-entrant). Session
    // activation, the auto-session numbers and the engine's registry look-ups
    // run inside it.
    void EnterSessionSection();
    void LeaveSessionSection();

    // Numbers taken by sessions with AutoSessionName (guarded by the section).
    rtl::TBits& AutoSessionNumbers() { return autoNumbers_; }

private:
    rtl::TThreadList<TEmberSession> sessions_;
    rtl::TBits autoNumbers_;
    PRTLCriticalSection section_ = nullptr;
};

// Enters the bare critical section of the session lock for a scope.
class TemSessionSectionGuard {
public:
    TemSessionSectionGuard();
    ~TemSessionSectionGuard();
    TemSessionSectionGuard(const TemSessionSectionGuard&) = delete;
    TemSessionSectionGuard& operator=(const TemSessionSectionGuard&) = delete;

private:
    TEmberSessionList* list_;
};

class TEmberSession : public rtl::TComponent {
public:
    // Raises 1079 when the owner holds a session with AutoSessionName.
    explicit TEmberSession(rtl::TComponent* owner);
    ~TEmberSession() override;

    // Published properties.
    bool Active() const { return handle_ != nullptr; }
    void SetActive(bool value);
    bool AutoSessionName() const { return autoSessionName_; }
    void SetAutoSessionName(bool value);
    bool KeepConnections() const { return keepConnections_; }
    void SetKeepConnections(bool value) { keepConnections_ = value; }
    const std::string& SessionName() const { return sessionName_; }
    void SetSessionName(const std::string& value);
    TETblPasswordEvent OnPassword;
    rtl::TNotifyEvent OnStartup;

    TEmberSessionManager* Handle() const { return handle_; }
    bool UsesSharedHandle() const { return usesSharedHandle_; }
    int AutoSessionNumber() const { return autoSessionNumber_; }
    // The calling thread's depth of this session's lock (0 when another
    // thread holds it: only the holder ever reads or writes the count).
    int LockDepth() const { return LockedByThisThread() ? lockDepth_ : 0; }

    // The session lock (see the file comment). The outermost Lock makes the
    // session current (activating it when inactive); when that fails, the
    // lock is released and the error passes on.
    void Lock();
    // Only the holding thread releases; a call from any other thread is ignored.
    void Unlock();
    // Whether the calling thread holds this session's lock.
    bool LockedByThisThread() const;

    // Activates the session when it has no handle, otherwise makes its
    // handle current; the handle.
    TEmberSessionManager* GetHandle();

    // A database for a dataset: an existing one of that name (for the owner),
    // or a new temporary one owned by this session; opened; its UseCount
    // raised.
    TEmberDatabase* OpenDatabase(const std::string& databaseName, const std::string& databaseFileName,
                                 rtl::TComponent* owner);
    void CloseDatabase(TEmberDatabase* database);
    // CloseDatabase for a dataset that leaves its database: a temporary
    // "MEMORY" database is freed even when connections are kept, as the
    // in-memory store outlives it anyway and nothing else would free it.
    void ReleaseDatabase(TEmberDatabase* database);
    TEmberDatabase* FindDatabase(const std::string& databaseName, const std::string& databaseFileName);
    TEmberDatabase* FindDatabaseForOwner(const std::string& databaseName, const std::string& databaseFileName,
                                         rtl::TComponent* owner);
    TEmberDatabaseManager* FindSharedHandle(const std::string& databaseName);
    void AddDatabase(TEmberDatabase* database);
    void RemoveDatabase(TEmberDatabase* database);
    int DatabaseCount() const { return databases_.Count(); }
    TEmberDatabase* Databases(int index) const { return databases_[index]; }
    void CheckInactive();

    void Loaded() override;
    void Notification(rtl::TComponent* component, rtl::TOperation operation) override;
    void SetName(const std::string& newName) override;

private:
    friend class TEmberSessionList;

    void StartSession();
    void EndSession();
    void MakeCurrent();
    void MakeAutoSessionName();
    void UpdateSessionNames();
    void ValidateAutoSession(rtl::TComponent* owner, bool enabling);
    bool IsDefault() const;

    TEmberSessionManager* handle_ = nullptr;
    rtl::TList<TEmberDatabase> databases_;
    bool streamedActive_ = false;
    bool keepConnections_ = true;
    bool usesSharedHandle_ = false;
    bool autoSessionName_ = false;
    bool autoNaming_ = false;
    std::string sessionName_;
    int autoSessionNumber_ = -1;
    int lockDepth_ = 0;
    std::atomic<std::thread::id> lockOwner_{};
};

// Holds a session's lock for a scope (Lock in the constructor).
class TemSessionLock {
public:
    explicit TemSessionLock(TEmberSession* session) : session_(session) { session_->Lock(); }
    ~TemSessionLock() { session_->Unlock(); }
    TemSessionLock(const TemSessionLock&) = delete;
    TemSessionLock& operator=(const TemSessionLock&) = delete;

private:
    TEmberSession* session_;
};

}  // namespace ember
