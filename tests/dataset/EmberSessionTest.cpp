// Sessions: the session lock, activation, automatic names, and the
// databases a session opens for its datasets.

#include "dataset/EmberSession.h"
#include "storage/ETblError.h"
#include "support/ErrorCode.h"
#include "support/FakeDataset.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace ember;
using namespace ember_test;

std::unique_ptr<TEmberSession> NewSession(const std::string& sessionName, rtl::TComponent* owner = nullptr) {
    std::unique_ptr<TEmberSession> s(rtl::CreateComponent<TEmberSession>(owner));
    if (!sessionName.empty()) s->SetSessionName(sessionName);
    return s;
}

// ---------------------------------------------------------------------------
// The session lock.

// Polls a condition for at most the bound. The bound only keeps a broken
// lock from hanging the run; no assertion depends on how long anything takes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

constexpr std::chrono::milliseconds kChance{50};    // time a waiting thread gets to (wrongly) get in
constexpr std::chrono::milliseconds kBound{10000};  // upper bound of a wait that must end

// A second thread that takes a session's lock, reports what it saw only
// once it holds it, and keeps it until told to let go. Shared, so that a
// thread stuck in a broken lock can be left behind without a dangling state.
struct LockTaker {
    std::atomic<bool> started{false}, acquired{false}, release{false}, done{false};
    std::atomic<int> depthSeen{-1};
    std::atomic<bool> ownerSeen{false};

    static std::thread Run(const std::shared_ptr<LockTaker>& t, TEmberSession* session) {
        return std::thread([t, session] {
            t->started = true;
            session->Lock();
            t->depthSeen = session->LockDepth();
            t->ownerSeen = session->LockedByThisThread();
            t->acquired = true;
            WaitUntil([&] { return t->release.load(); }, kBound);
            session->Unlock();
            t->done = true;
        });
    }
};

// Joins a thread that ended, or leaves behind one that did not (the test
// has failed then) instead of hanging the run.
void Finish(std::thread& th, LockTaker& t) {
    t.release = true;
    if (WaitUntil([&] { return t.done.load(); }, kBound))
        th.join();
    else
        th.detach();
}

TEST(SessionLockThreads, NestedLockOnOneThreadMakesEveryOtherThreadWait) {
    TEmberSession* def = emGetDefaultSession();
    auto other = NewSession("LockOther");
    // The second thread asks for the same session, then for another one:
    // both wait, as there is one section for the whole process.
    for (TEmberSession* asked : {def, other.get()}) {
        SCOPED_TRACE(asked->SessionName());
        def->Lock();
        def->Lock();
        EXPECT_EQ(def->LockDepth(), 2);
        EXPECT_TRUE(def->LockedByThisThread());

        auto taker = std::make_shared<LockTaker>();
        std::thread second = LockTaker::Run(taker, asked);
        ASSERT_TRUE(WaitUntil([&] { return taker->started.load(); }, kBound));
        EXPECT_FALSE(WaitUntil([&] { return taker->acquired.load(); }, kChance)) << "got in while held twice";

        def->Unlock();
        EXPECT_EQ(def->LockDepth(), 1);
        EXPECT_TRUE(def->LockedByThisThread());
        EXPECT_FALSE(WaitUntil([&] { return taker->acquired.load(); }, kChance))
            << "released before the outermost Unlock";
        // The holder enters again while the other thread waits.
        def->Lock();
        EXPECT_EQ(def->LockDepth(), 2);
        def->Unlock();
        EXPECT_FALSE(WaitUntil([&] { return taker->acquired.load(); }, kChance));

        def->Unlock();
        EXPECT_EQ(def->LockDepth(), 0);
        EXPECT_FALSE(def->LockedByThisThread());
        const bool acquired = WaitUntil([&] { return taker->acquired.load(); }, kBound);
        EXPECT_TRUE(acquired) << "the outermost Unlock did not release the section";
        if (acquired) {
            EXPECT_EQ(taker->depthSeen, 1) << "the depth is counted per thread";
            EXPECT_TRUE(taker->ownerSeen);
            EXPECT_FALSE(asked->LockedByThisThread());
            // Now this thread is the one that waits.
            auto third = std::make_shared<LockTaker>();
            std::thread th = LockTaker::Run(third, def);
            EXPECT_FALSE(WaitUntil([&] { return third->acquired.load(); }, kChance));
            Finish(second, *taker);
            EXPECT_TRUE(WaitUntil([&] { return third->acquired.load(); }, kBound));
            Finish(th, *third);
        } else {
            Finish(second, *taker);
        }
    }
}

TEST(SessionLockThreads, UnlockFromAnotherThreadIsIgnored) {
    TEmberSession* def = emGetDefaultSession();
    def->Lock();
    std::thread([&] { def->Unlock(); }).join();
    EXPECT_EQ(def->LockDepth(), 1);
    EXPECT_TRUE(def->LockedByThisThread());
    def->Unlock();
}

TEST(SessionLockThreads, FailedActivationReleasesTheLock) {
    auto nameless = NewSession("");
    nameless->SetName("Session9");
    std::string message;
    EXPECT_EQ(ErrorCode([&] { nameless->Lock(); }, &message), 1076);
    EXPECT_EQ(message, "Session9: Session name missing - Native error: 01076");
    EXPECT_FALSE(nameless->Active());
    EXPECT_EQ(nameless->LockDepth(), 0);
    EXPECT_FALSE(nameless->LockedByThisThread());
    // Another thread gets the section at once.
    auto taker = std::make_shared<LockTaker>();
    std::thread th = LockTaker::Run(taker, emGetDefaultSession());
    EXPECT_TRUE(WaitUntil([&] { return taker->acquired.load(); }, kBound)) << "the section was left held";
    Finish(th, *taker);

    // Failing inside an outer Lock leaves the section exactly once: the
    // outer Lock still holds it, and its Unlock releases it.
    TEmberSession* def = emGetDefaultSession();
    def->Lock();
    EXPECT_EQ(ErrorCode([&] { nameless->Lock(); }), 1076);
    EXPECT_EQ(def->LockDepth(), 1);
    auto waiting = std::make_shared<LockTaker>();
    std::thread th2 = LockTaker::Run(waiting, def);
    EXPECT_FALSE(WaitUntil([&] { return waiting->acquired.load(); }, kChance)) << "the failed Lock left too often";
    def->Unlock();
    EXPECT_TRUE(WaitUntil([&] { return waiting->acquired.load(); }, kBound));
    Finish(th2, *waiting);
}

// ---------------------------------------------------------------------------
// Activation, names and errors.

TEST(Sessions, ActivationTakesHandlesAndDeactivationFreesThem) {
    TEmberSession* def = emGetDefaultSession();
    auto s = NewSession("Private");
    def->SetActive(false);
    int started = 0;
    s->OnStartup = [&](rtl::TObject* sender) {
        EXPECT_EQ(sender, s.get());
        ++started;
    };
    TEmberSessionManager* handle = s->GetHandle();
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(handle, s->Handle());
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(def->Active()) << "the default session activates first";
    EXPECT_EQ(def->Handle(), emGetSharedSessionManager());
    EXPECT_NE(s->Handle(), def->Handle());
    s->GetHandle();  // an active session's handle becomes current
    EXPECT_EQ(emGetCurrentSessionManager(), s->Handle());
    s->SetActive(false);
    EXPECT_EQ(s->Handle(), nullptr);
    EXPECT_EQ(emGetCurrentSessionManager(), def->Handle());
    s->Lock();  // the first Lock activates
    EXPECT_TRUE(s->Active());
    s->Unlock();
    EXPECT_EQ(started, 2);
}

TEST(Sessions, NameRules) {
    auto s = NewSession("");
    s->SetName("Session2");
    std::string message;
    EXPECT_EQ(ErrorCode([&] { s->SetSessionName("default"); }, &message), 1075);
    EXPECT_EQ(message, "Session2: Duplicate session name 'default' - Native error: 01075");
    s->SetSessionName("Mine");
    EXPECT_EQ(emSessions().FindSession("MINE"), s.get());
    EXPECT_EQ(emSessions().GetSession("mine"), s.get());
    EXPECT_EQ(ErrorCode([] { emSessions().GetSession("nope"); }, &message), 1072);
    EXPECT_EQ(message, "Invalid session name 'nope' - Native error: 01072");
    s->SetActive(true);
    EXPECT_EQ(ErrorCode([&] { s->SetSessionName("Other"); }), 1073);
    EXPECT_EQ(ErrorCode([&] { s->SetAutoSessionName(true); }), 1073);
}

TEST(Sessions, AutomaticNamesAndNumberReuse) {
    rtl::TComponent form1(nullptr), form2(nullptr), form3(nullptr);
    TEmberSession* s1 = rtl::CreateComponent<TEmberSession>(&form1);
    s1->SetName("Session1");
    // A database and a dataset of the form follow the session's name.
    TEmberDatabase* db = rtl::CreateComponent<TEmberDatabase>(&form1);
    FakeDataset* ds = rtl::CreateComponent<FakeDataset>(&form1);
    s1->SetAutoSessionName(true);
    EXPECT_EQ(s1->SessionName(), "Session1_1");
    EXPECT_EQ(db->SessionName(), "Session1_1");
    EXPECT_EQ(db->Session(), s1);
    EXPECT_EQ(ds->sessionName, "Session1_1");

    TEmberSession* s2 = rtl::CreateComponent<TEmberSession>(&form2);
    s2->SetName("Session1");
    s2->SetAutoSessionName(true);
    EXPECT_EQ(s2->SessionName(), "Session1_2");
    // Components added later take the name at once.
    TEmberDatabase* late = rtl::CreateComponent<TEmberDatabase>(&form2);
    EXPECT_EQ(late->Session(), s2);
    EXPECT_EQ(late->SessionName(), "Session1_2");
    FakeDataset* lateDs = rtl::CreateComponent<FakeDataset>(&form2);
    EXPECT_EQ(lateDs->sessionName, "Session1_2");

    EXPECT_EQ(ErrorCode([&] { s2->SetSessionName("x"); }), 1074);
    std::string message;
    EXPECT_EQ(ErrorCode([&] { rtl::CreateComponent<TEmberSession>(&form2); }, &message), 1079);
    EXPECT_EQ(message,
              "Cannot add a session to the form or data-module while session 'Session1' has AutoSessionName "
              "enabled - Native error: 01079");
    EXPECT_EQ(form2.ComponentCount(), 3) << "the refused session is gone";

    // Renaming the component renames the session.
    s2->SetName("Sess");
    EXPECT_EQ(s2->SessionName(), "Sess_2");

    s1->SetAutoSessionName(false);
    s1->SetSessionName("Renamed");
    TEmberSession* s3 = rtl::CreateComponent<TEmberSession>(&form3);
    s3->SetName("Session1");
    s3->SetAutoSessionName(true);
    EXPECT_EQ(s3->SessionName(), "Session1_1") << "number 0 is free again";

    // Enabling with another session on the same owner.
    rtl::TComponent form4(nullptr);
    TEmberSession* a = rtl::CreateComponent<TEmberSession>(&form4);
    rtl::CreateComponent<TEmberSession>(&form4);
    EXPECT_EQ(ErrorCode([&] { a->SetAutoSessionName(true); }), 1078);

    s2->SetAutoSessionName(false);
    s3->SetAutoSessionName(false);
}

// ---------------------------------------------------------------------------
// Databases of a session.

TEST(SessionDatabases, OpenDatabaseMemoryIsSharedAndFreedByTheLastClose) {
    auto s = NewSession("MemSession");
    s->SetKeepConnections(false);
    TEmberDatabase* db = s->OpenDatabase("memory", "", nullptr);
    EXPECT_TRUE(db->Temporary());
    EXPECT_TRUE(db->InMemory());
    EXPECT_TRUE(db->Connected());
    EXPECT_FALSE(db->KeepConnection());
    EXPECT_EQ(db->Owner(), s.get());
    EXPECT_EQ(db->UseCount(), 1);
    EXPECT_EQ(s->OpenDatabase("MEMORY", "", nullptr), db);
    EXPECT_EQ(db->UseCount(), 2);
    EXPECT_EQ(emDatabaseManagers().Count(), 1);
    s->CloseDatabase(db);
    EXPECT_EQ(s->DatabaseCount(), 1);
    EXPECT_TRUE(db->Connected());
    s->CloseDatabase(db);
    EXPECT_EQ(s->DatabaseCount(), 0);
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(SessionDatabases, APermanentDatabaseIsCountedAndClosedNeverFreed) {
    TempFolder tmp;
    auto s = NewSession("PermSession");
    s->SetKeepConnections(false);  // only databases the session makes take it
    TEmberDatabase* perm = rtl::CreateComponent<TEmberDatabase>(s.get());
    perm->SetDatabaseName("Perm");
    perm->SetDirectory(tmp.Path());
    EXPECT_TRUE(perm->KeepConnection());
    EXPECT_EQ(s->OpenDatabase("PERM", "", nullptr), perm);
    EXPECT_EQ(s->OpenDatabase("perm", "", nullptr), perm);
    EXPECT_FALSE(perm->Temporary());
    EXPECT_EQ(perm->UseCount(), 2);
    s->CloseDatabase(perm);
    s->CloseDatabase(perm);
    EXPECT_EQ(perm->UseCount(), 0);
    EXPECT_TRUE(perm->Connected()) << "KeepConnection keeps it open";
    s->CloseDatabase(perm);  // never below 0
    EXPECT_EQ(perm->UseCount(), 0);

    EXPECT_EQ(s->OpenDatabase("Perm", "", nullptr), perm);
    perm->SetKeepConnection(false);
    EXPECT_TRUE(perm->Connected()) << "still in use";
    s->CloseDatabase(perm);
    EXPECT_FALSE(perm->Connected());
    EXPECT_EQ(s->DatabaseCount(), 1) << "closed, not freed";
    EXPECT_TRUE(emDatabaseManagers().Empty());

    // A failed open of an existing database leaves it in place.
    perm->SetDirectory(tmp.Path() + "/gone");
    EXPECT_THROW(s->OpenDatabase("Perm", "", nullptr), rtl::Exception);
    EXPECT_EQ(s->DatabaseCount(), 1);
    EXPECT_EQ(perm->UseCount(), 0);
    EXPECT_FALSE(s->LockedByThisThread());
}

TEST(SessionDatabases, KeptConnectionsCloseWithTheSession) {
    auto s = NewSession("KeepSession");
    TEmberDatabase* db = s->OpenDatabase("memory", "", nullptr);
    s->CloseDatabase(db);
    EXPECT_EQ(s->DatabaseCount(), 1);
    EXPECT_TRUE(db->Connected());
    s->SetActive(false);  // frees its temporary databases
    EXPECT_EQ(s->DatabaseCount(), 0);
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(SessionDatabases, FailedOpenFreesTheDatabaseItMade) {
    TempFolder tmp;
    auto s = NewSession("FailSession");
    try {
        s->OpenDatabase(tmp.Path() + "/missing", "", nullptr);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TEmberDatabase.Open - Directory \"" + tmp.Path() + "/missing\" doesn't exist.");
    }
    EXPECT_EQ(s->DatabaseCount(), 0);
    EXPECT_EQ(s->ComponentCount(), 0);
    EXPECT_FALSE(s->LockedByThisThread());
    EXPECT_TRUE(s->Active());
}

TEST(SessionDatabases, FindDatabaseCaseRules) {
    auto s = NewSession("FindSession");
    TEmberDatabase* named = rtl::CreateComponent<TEmberDatabase>(s.get());
    named->SetDatabaseName("Sales");
    TEmberDatabase* permanent = rtl::CreateComponent<TEmberDatabase>(s.get());
    permanent->SetDatabaseFileName("a.edb");
    TEmberDatabase* upper = rtl::CreateComponent<TEmberDatabase>(s.get());
    upper->SetTemporary(true);
    upper->SetDatabaseFileName("A.edb");
    TEmberDatabase* lower = rtl::CreateComponent<TEmberDatabase>(s.get());
    lower->SetTemporary(true);
    lower->SetDatabaseFileName("a.edb");

    EXPECT_EQ(s->FindDatabase("SALES", ""), named);
    EXPECT_EQ(s->FindDatabase("sales", "whatever"), named);
    EXPECT_EQ(s->FindDatabase("", "a.edb"), lower);
    EXPECT_EQ(s->FindDatabase("", "A.edb"), upper);
    EXPECT_EQ(s->FindDatabase("", "b.edb"), nullptr);
    EXPECT_EQ(s->FindDatabase("Other", ""), nullptr);

    // For an owner: only its shared databases of that name, else any.
    rtl::TComponent form(nullptr);
    TEmberDatabase* mine = rtl::CreateComponent<TEmberDatabase>(&form);
    mine->SetSessionName("FindSession");
    mine->SetHandleShared(true);
    EXPECT_EQ(mine->Session(), s.get());
    named->SetHandleShared(true);
    mine->SetDatabaseName("sales");
    EXPECT_EQ(s->FindDatabaseForOwner("SALES", "", &form), mine);
    EXPECT_EQ(s->FindDatabaseForOwner("SALES", "", nullptr), named);
    mine->SetHandleShared(false);
    EXPECT_EQ(s->FindDatabaseForOwner("SALES", "", &form), named);
}

}  // namespace
