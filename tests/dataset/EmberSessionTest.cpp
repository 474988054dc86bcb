// Sessions: activation, automatic names, and the
// databases a session opens for its datasets.

#include "dataset/EmberSession.h"
#include "storage/ETblError.h"
#include "support/ErrorCode.h"
#include "support/FakeDataset.h"
#include "support/SessionDatabases.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace ember;
using namespace ember_test;

// ---------------------------------------------------------------------------
// Activation, names and errors.

TEST(Sessions, ActivationTakesHandlesAndDeactivationFreesThem) {
    TEmberSession* def = emGetDefaultSession();
    auto s = NewSession("Private");
    // The default session is switched off first, so finding it active further down proves that the
    // GetHandle call brought it up and not some earlier test.
    def->SetActive(false);
    int started = 0;
    s->OnStartup = [&](rtl::TObject* sender) {
        EXPECT_EQ(sender, s.get());
        ++started;
    };
    // GetHandle on an inactive session activates it, which fires OnStartup once. The handle it
    // returns is the same one that Handle() reports afterwards.
    TEmberSessionManager* handle = s->GetHandle();
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(handle, s->Handle());
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(def->Active()) << "the default session activates first";
    // The default session works on the shared session manager, while a session made by the test
    // gets a manager of its own.
    EXPECT_EQ(def->Handle(), emGetSharedSessionManager());
    EXPECT_NE(s->Handle(), def->Handle());
    s->GetHandle();  // an active session's handle becomes current
    EXPECT_EQ(emGetCurrentSessionManager(), s->Handle());
    // Deactivation clears the session's handle. The session was the current one, so the current
    // manager has to fall back to the default session's handle and not keep pointing at the old
    // one.
    s->SetActive(false);
    EXPECT_EQ(s->Handle(), nullptr);
    EXPECT_EQ(emGetCurrentSessionManager(), def->Handle());
    s->Lock();  // the first Lock activates
    EXPECT_TRUE(s->Active());
    s->Unlock();
    // Two startups: one from the first GetHandle, one from Lock after the deactivation. The second
    // GetHandle met an active session and fired none.
    EXPECT_EQ(started, 2);
}

TEST(Sessions, NameRules) {
    auto s = NewSession("");
    // The component name is set because errors raised by the session itself start with it, as in
    // "Session2: Duplicate session name".
    s->SetName("Session2");
    std::string message;
    EXPECT_EQ(ErrorCode([&] { s->SetSessionName("default"); }, &message), 1075);
    EXPECT_EQ(message, "Session2: Duplicate session name 'default' - Native error: 01075");
    s->SetSessionName("Mine");
    // Lookup ignores case, so "MINE" and "mine" both reach the session named "Mine".
    EXPECT_EQ(emSessions().FindSession("MINE"), s.get());
    EXPECT_EQ(emSessions().GetSession("mine"), s.get());
    // GetSession raises for an unknown name. This error comes from the session list and not from a
    // session, so its message carries no component name in front.
    EXPECT_EQ(ErrorCode([] { emSessions().GetSession("nope"); }, &message), 1072);
    EXPECT_EQ(message, "Invalid session name 'nope' - Native error: 01072");
    // Once the session is active its name is fixed: setting a name and turning on automatic naming
    // are both refused with 1073.
    s->SetActive(true);
    EXPECT_EQ(ErrorCode([&] { s->SetSessionName("Other"); }), 1073);
    EXPECT_EQ(ErrorCode([&] { s->SetAutoSessionName(true); }), 1073);
}

TEST(Sessions, AutomaticNamesAndNumberReuse) {
    // Each form owns the components created on it and frees them when it goes out of scope.
    // Sessions with automatic names need separate forms, because such a session tolerates no
    // second session on its owner.
    rtl::TComponent form1(nullptr), form2(nullptr), form3(nullptr);
    TEmberSession* s1 = rtl::CreateComponent<TEmberSession>(&form1);
    s1->SetName("Session1");
    // A database and a dataset of the form follow the session's name.
    TEmberDatabase* db = rtl::CreateComponent<TEmberDatabase>(&form1);
    FakeDataset* ds = rtl::CreateComponent<FakeDataset>(&form1);
    s1->SetAutoSessionName(true);
    // The automatic name is the component name, an underscore and a number counted from 1. Here
    // "Session1" with the first number gives "Session1_1"; the session on the next form has the
    // same component name and gets "Session1_2".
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

    // While automatic naming is on, the name belongs to the session, so setting one by hand is
    // refused with 1074.
    EXPECT_EQ(ErrorCode([&] { s2->SetSessionName("x"); }), 1074);
    std::string message;
    EXPECT_EQ(ErrorCode([&] { rtl::CreateComponent<TEmberSession>(&form2); }, &message), 1079);
    EXPECT_EQ(message,
              "Cannot add a session to the form or data-module while session 'Session1' has AutoSessionName "
              "enabled - Native error: 01079");
    // The three are s2, late and lateDs. The creation that raised must not leave a half-added
    // component on the form.
    EXPECT_EQ(form2.ComponentCount(), 3) << "the refused session is gone";

    // Renaming the component renames the session.
    s2->SetName("Sess");
    // Only the part before the underscore follows the component name; the session keeps its number
    // 2.
    EXPECT_EQ(s2->SessionName(), "Sess_2");

    // With automatic naming off, a name can be set by hand again, and the session's number can be
    // given to another.
    s1->SetAutoSessionName(false);
    s1->SetSessionName("Renamed");
    TEmberSession* s3 = rtl::CreateComponent<TEmberSession>(&form3);
    s3->SetName("Session1");
    s3->SetAutoSessionName(true);
    // s2 still holds number 2, so s3 receives the freed 1 and not 3.
    EXPECT_EQ(s3->SessionName(), "Session1_1") << "number 0 is free again";

    // Enabling with another session on the same owner.
    rtl::TComponent form4(nullptr);
    TEmberSession* a = rtl::CreateComponent<TEmberSession>(&form4);
    rtl::CreateComponent<TEmberSession>(&form4);
    // The same conflict as 1079 seen from the other side: both sessions are there already, and it
    // is the switch to automatic naming that is refused, with 1078.
    EXPECT_EQ(ErrorCode([&] { a->SetAutoSessionName(true); }), 1078);

    s2->SetAutoSessionName(false);
    s3->SetAutoSessionName(false);
}

// ---------------------------------------------------------------------------
// Databases of a session.

TEST(SessionDatabases, OpenDatabaseMemoryIsSharedAndFreedByTheLastClose) {
    auto s = NewSession("MemSession");
    // With this off, a database the session makes is freed as soon as its use count reaches 0. The
    // test of kept connections below shows the opposite case.
    s->SetKeepConnections(false);
    // No database of that name exists yet, so the session creates a temporary one, owns it, opens
    // it and counts one use.
    TEmberDatabase* db = s->OpenDatabase("memory", "", nullptr);
    EXPECT_TRUE(db->Temporary());
    EXPECT_TRUE(db->InMemory());
    EXPECT_TRUE(db->Connected());
    EXPECT_FALSE(db->KeepConnection());
    EXPECT_EQ(db->Owner(), s.get());
    EXPECT_EQ(db->UseCount(), 1);
    // The name matches without regard to case, so the same object comes back and its count rises
    // from 1 to 2. Both uses share one database manager.
    EXPECT_EQ(s->OpenDatabase("MEMORY", "", nullptr), db);
    EXPECT_EQ(db->UseCount(), 2);
    EXPECT_EQ(emDatabaseManagers().Count(), 1);
    s->CloseDatabase(db);
    EXPECT_EQ(s->DatabaseCount(), 1);
    EXPECT_TRUE(db->Connected());
    // This close takes the count from 1 to 0 and frees the object. db is dangling from here on, so
    // only the session and the manager list are checked.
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
    // The existing database is found by name and opened, so no temporary one is made. Two opens
    // give a use count of 2.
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
    // Turning KeepConnection off does not disconnect at once while the count is 1; the close that
    // brings it to 0 does.
    perm->SetKeepConnection(false);
    EXPECT_TRUE(perm->Connected()) << "still in use";
    s->CloseDatabase(perm);
    EXPECT_FALSE(perm->Connected());
    EXPECT_EQ(s->DatabaseCount(), 1) << "closed, not freed";
    EXPECT_TRUE(emDatabaseManagers().Empty());

    // A failed open of an existing database leaves it in place.
    perm->SetDirectory(tmp.Path() + "/gone");
    // The folder "gone" was not created, so the open raises. The use count must stay 0 and the
    // session's lock must be released on the way out.
    EXPECT_THROW(s->OpenDatabase("Perm", "", nullptr), rtl::Exception);
    EXPECT_EQ(s->DatabaseCount(), 1);
    EXPECT_EQ(perm->UseCount(), 0);
    EXPECT_FALSE(s->LockedByThisThread());
}

TEST(SessionDatabases, KeptConnectionsCloseWithTheSession) {
    auto s = NewSession("KeepSession");
    TEmberDatabase* db = s->OpenDatabase("memory", "", nullptr);
    s->CloseDatabase(db);
    // The use count is back to 0, but this session keeps connections, so the database stays listed
    // and open.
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
        // Reached only if the open returns without raising, which would itself be the failure.
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TEmberDatabase.Open - Directory \"" + tmp.Path() + "/missing\" doesn't exist.");
    }
    // The temporary database has to leave both the session's database list and its owned
    // components. The session itself stays active.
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
    // This one has the same file name as lower and is created before it, but it is not temporary.
    // The search by file name below must pass over it.
    permanent->SetDatabaseFileName("a.edb");
    TEmberDatabase* upper = rtl::CreateComponent<TEmberDatabase>(s.get());
    upper->SetTemporary(true);
    upper->SetDatabaseFileName("A.edb");
    TEmberDatabase* lower = rtl::CreateComponent<TEmberDatabase>(s.get());
    lower->SetTemporary(true);
    lower->SetDatabaseFileName("a.edb");

    EXPECT_EQ(s->FindDatabase("SALES", ""), named);
    // A match by name is enough; the file name, which fits no database here, does not spoil it.
    EXPECT_EQ(s->FindDatabase("sales", "whatever"), named);
    // File names, unlike database names, are compared with case, so "a.edb" and "A.edb" lead to
    // two different temporary databases.
    EXPECT_EQ(s->FindDatabase("", "a.edb"), lower);
    EXPECT_EQ(s->FindDatabase("", "A.edb"), upper);
    EXPECT_EQ(s->FindDatabase("", "b.edb"), nullptr);
    EXPECT_EQ(s->FindDatabase("Other", ""), nullptr);

    // For an owner: only its shared databases of that name, else any.
    rtl::TComponent form(nullptr);
    TEmberDatabase* mine = rtl::CreateComponent<TEmberDatabase>(&form);
    // The form owns this database, so it joins the session through the session name and not
    // through ownership.
    mine->SetSessionName("FindSession");
    mine->SetHandleShared(true);
    EXPECT_EQ(mine->Session(), s.get());
    named->SetHandleShared(true);
    mine->SetDatabaseName("sales");
    // Both databases now answer to "sales". The owner decides: the form gets its own, and a null
    // owner gets the one the session owns.
    EXPECT_EQ(s->FindDatabaseForOwner("SALES", "", &form), mine);
    EXPECT_EQ(s->FindDatabaseForOwner("SALES", "", nullptr), named);
    mine->SetHandleShared(false);
    // No longer shared, mine is passed over even for its own form, and the search falls back to
    // named.
    EXPECT_EQ(s->FindDatabaseForOwner("SALES", "", &form), named);
}

}  // namespace
