// The database component: naming its store, opening and closing, duplicate
// names, borrowed handles and its binding to sessions.

#include "dataset/EmberDatabase.h"
#include "platform/Files.h"
#include "storage/ETblError.h"
#include "support/ErrorCode.h"
#include "support/FakeDataset.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

using namespace ember;
using namespace ember_test;

// The caller owns the result. With an empty name DatabaseName is not set at all, so a test can
// first set the component name, the session or the sharing flag that the naming step depends on.
std::unique_ptr<TEmberDatabase> NewDatabase(const std::string& name, rtl::TComponent* owner = nullptr) {
    std::unique_ptr<TEmberDatabase> db(rtl::CreateComponent<TEmberDatabase>(owner));
    if (!name.empty()) db->SetDatabaseName(name);
    return db;
}

TEST(Database, PathNameOpensItsFolder) {
    TempFolder tmp;
    auto db = NewDatabase(tmp.Path());
    EXPECT_EQ(db->Session(), emGetDefaultSession());
    EXPECT_EQ(db->SessionName(), "Default");
    db->Open();
    EXPECT_TRUE(db->Connected());
    // Nobody called SetDirectory: the folder was taken from the database name, because that name
    // is a path.
    EXPECT_EQ(db->Directory(), tmp.Path());
    EXPECT_EQ(db->Handle()->fileStoreMode, fsmFolder);
    EXPECT_TRUE(db->DatabaseExists());
    EXPECT_FALSE(db->Encrypted());
    db->SetConnected(false);
    EXPECT_FALSE(db->Connected());
    // The list of managers is shared by the whole process, so an empty list shows that the last
    // user's closing released the manager. Many tests below end with this check, and a database
    // left open by one of them would disturb the next.
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(Database, OpenFailures) {
    TempFolder tmp;
    auto unnamed = NewDatabase("");
    // The error text begins with the component's name, so the test gives it a known one.
    unnamed->SetName("Database1");
    std::string message;
    EXPECT_EQ(ErrorCode([&] { unnamed->Open(); }, &message), 1081);
    EXPECT_EQ(message, "Database1: Database name missing - Native error: 01081");

    auto missing = NewDatabase("Missing");
    missing->SetDirectory(tmp.Path() + "/nowhere");
    // This failure is checked by its text and not by a native error number, hence the try block in
    // place of ErrorCode.
    try {
        missing->Open();
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TEmberDatabase.Open - Directory \"" + tmp.Path() + "/nowhere\" doesn't exist.");
    }
    EXPECT_FALSE(missing->Connected());
    // A failed Open must also give up the session lock, or it would stay with this thread after
    // the exception.
    EXPECT_FALSE(emGetDefaultSession()->LockedByThisThread());

    auto lost = NewDatabase("Lost");
    // An unknown session name is accepted here and raises 1072 only when the database opens.
    lost->SetSessionName("NoSuchSession");
    EXPECT_EQ(ErrorCode([&] { lost->Open(); }), 1072);
}

TEST(Database, SettersWhileConnected) {
    TempFolder tmp;
    auto db = NewDatabase("Setters");
    db->SetDirectory(tmp.Path());
    db->Open();
    std::string message;
    // The name, the memory flag, the session and the folder are all refused with 1080 while the
    // database is connected.
    EXPECT_EQ(ErrorCode([&] { db->SetDatabaseName("Other"); }, &message), 1080);
    EXPECT_EQ(ErrorCode([&] { db->SetInMemory(true); }), 1080);
    EXPECT_EQ(ErrorCode([&] { db->SetSessionName("Default"); }), 1080);
    EXPECT_EQ(ErrorCode([&] { db->SetDirectory("/tmp"); }), 1080);
    db->SetReadOnly(true);  // a plain store, also while connected
    EXPECT_TRUE(db->ReadOnly());
    // A new database file closes the database and replaces the folder.
    db->SetDatabaseFileName("x.edb");
    EXPECT_FALSE(db->Connected());
    EXPECT_EQ(db->Directory(), "");
    // The folder and the database file exclude each other: setting the file above emptied the
    // folder, and setting the folder now empties the file.
    db->SetDirectory(tmp.Path());
    EXPECT_EQ(db->DatabaseFileName(), "");
}

TEST(Database, DuplicateNames) {
    auto a = NewDatabase("Sales");
    auto b = NewDatabase("");
    b->SetName("Database2");
    std::string message;
    // Names are compared without regard to case, so SALES collides with Sales. The message shows
    // the name as it was asked for.
    EXPECT_EQ(ErrorCode([&] { b->SetDatabaseName("SALES"); }, &message), 1082);
    EXPECT_EQ(message, "Database2: Duplicate database name 'SALES' - Native error: 01082");
    // Once both databases share their handles, the name refused above is accepted.
    a->SetHandleShared(true);
    b->SetHandleShared(true);
    EXPECT_NO_THROW(b->SetDatabaseName("SALES"));

    // A temporary database of that name that nobody uses gives way.
    TEmberSession* def = emGetDefaultSession();
    // Owned by the session and held here only as a plain pointer, which must not be used once the
    // new database has taken the name.
    TEmberDatabase* temp = rtl::CreateComponent<TEmberDatabase>(def);
    temp->SetTemporary(true);
    temp->SetDatabaseName("Scratch");
    int before = def->DatabaseCount();
    // Differs from Scratch only in case, which is enough to push the temporary database out. The
    // count stays level because one leaves and one arrives.
    auto c = NewDatabase("scratch");
    EXPECT_EQ(def->DatabaseCount(), before) << "the temporary one was freed, the new one added";
    EXPECT_EQ(def->FindDatabase("Scratch", ""), c.get());
}

// A manager lives as long as somebody uses it, whether an attached owner or a borrower. The test
// closes the two in both orders: owner first, where the borrower must keep the manager alive, then
// borrower first, where the owner must stay connected.
TEST(Database, SharedHandleOutlivesItsOwner) {
    TempFolder tmp;
    auto owner = NewDatabase("Shared");
    owner->SetHandleShared(true);
    owner->SetDirectory(tmp.Path());
    owner->Open();
    auto borrower = NewDatabase("");
    borrower->SetHandleShared(true);
    // The borrower sets no folder. It finds the owner's open manager by the shared name, again
    // without regard to case, and the sharing flag has to be set first or the name would be
    // refused as a duplicate.
    borrower->SetDatabaseName("SHARED");
    borrower->Open();
    EXPECT_TRUE(borrower->HandleBorrowed());
    EXPECT_EQ(borrower->Handle(), owner->Handle());
    EXPECT_EQ(owner->Handle()->DatabaseList().Count(), 1) << "a borrower is not attached";

    // Taken before the owner closes, to show that the surviving manager is the same object and not
    // a new one.
    TEmberDatabaseManager* manager = owner->Handle();
    owner->Close();
    // The borrower keeps the manager alive and usable.
    ASSERT_EQ(emDatabaseManagers().Count(), 1);
    EXPECT_EQ(emDatabaseManagers().First(), manager);
    // The folder is empty, so false is the right answer; the point is that the call still works
    // through the borrowed handle.
    EXPECT_FALSE(borrower->Handle()->FileExists("t.dat", 0));
    borrower->Close();
    EXPECT_FALSE(borrower->HandleBorrowed());
    EXPECT_TRUE(emDatabaseManagers().Empty());

    // Closing the borrower first leaves the owner connected.
    owner->Open();
    borrower->Open();
    borrower->Close();
    EXPECT_TRUE(owner->Connected());
    EXPECT_EQ(emDatabaseManagers().Count(), 1);
    owner->Close();
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(Database, PathNameTakesThePlaceOfADatabaseFile) {
    // A DatabaseName that is a path names a folder, so a database file set
    // before gives way: the database opens as a directory database and
    // shares the folder's manager.
    TempFolder tmp;
    auto db = NewDatabase("");
    db->SetDatabaseFileName(tmp.Path() + "/x.edb");
    db->SetDatabaseName(tmp.Path());
    db->Open();
    ASSERT_TRUE(db->Connected());
    EXPECT_EQ(db->Directory(), tmp.Path());
    EXPECT_EQ(db->DatabaseFileName(), "");
    TEmberDatabaseManager* m = db->Handle();
    EXPECT_FALSE(m->singleFile);
    EXPECT_EQ(m->fileStoreMode, fsmFolder);
    EXPECT_EQ(m->path, emCanonicalFolder(tmp.Path()));
    auto same = NewDatabase("SameFolder");
    same->SetDirectory(tmp.Path());
    same->Open();
    // Managers are found by folder and not by database name: two databases with different names
    // get the same one.
    EXPECT_EQ(same->Handle(), m);
    // Opening a database file that does not exist creates it, so its absence shows that the file
    // setting was dropped before the open.
    EXPECT_FALSE(rtl::FileExists(tmp.Path() + "/x.edb"));
    same->Close();
    db->Close();
}

TEST(Database, AFolderWinsOverTheNameMemory) {
    // A database with a folder is a directory database whatever its name:
    // its manager keeps that folder, and the next open finds it again.
    TempFolder tmp;
    // Without the folder this name would ask for a store in memory.
    auto first = NewDatabase("MEMORY");
    first->SetDirectory(tmp.Path());
    first->Open();
    TEmberDatabaseManager* m = first->Handle();
    EXPECT_EQ(m->fileStoreMode, fsmFolder);
    EXPECT_EQ(m->path, emCanonicalFolder(tmp.Path()));
    std::unique_ptr<TEmberSession> other(rtl::CreateComponent<TEmberSession>(nullptr));
    other->SetSessionName("FolderOther");
    // Owned by the other session, so it goes when that session is reset and needs no clean-up of
    // its own.
    TEmberDatabase* second = rtl::CreateComponent<TEmberDatabase>(other.get());
    second->SetDatabaseName("Other");
    second->SetDirectory(tmp.Path());
    second->Open();
    // A manager is shared across sessions when the folder is the same. Had the first open filed it
    // as a memory store, this open would have made a second manager for one folder.
    EXPECT_EQ(second->Handle(), m);
    other.reset();
    first->Close();
}

TEST(Database, SetHandleBorrowsOnlyFromItsOwnSession) {
    TempFolder tmp;
    auto source = NewDatabase("Source");
    source->SetDirectory(tmp.Path());
    source->Open();

    auto user = NewDatabase("User");
    // Setting a handle connects the database at once, without a folder and without a call to Open.
    user->SetHandle(source->Handle());
    EXPECT_TRUE(user->Connected());
    EXPECT_TRUE(user->HandleBorrowed());
    source->Close();
    // The source has closed, but the borrowed handle still holds the manager, so one is left in
    // the list.
    EXPECT_EQ(emDatabaseManagers().Count(), 1);
    user->SetHandle(nullptr);  // only closes
    EXPECT_FALSE(user->Connected());
    EXPECT_TRUE(emDatabaseManagers().Empty());

    source->Open();
    std::unique_ptr<TEmberSession> other(rtl::CreateComponent<TEmberSession>(nullptr));
    other->SetSessionName("Elsewhere");
    TEmberDatabase* stranger = rtl::CreateComponent<TEmberDatabase>(other.get());
    stranger->SetDatabaseName("Stranger");
    stranger->SetName("Database3");
    std::string message;
    // The handle is valid and its database is open; it is refused only because the source belongs
    // to the default session and the stranger to another. The refusal leaves the stranger closed.
    EXPECT_EQ(ErrorCode([&] { stranger->SetHandle(source->Handle()); }, &message), 1084);
    EXPECT_EQ(message, "Database3: Database handle owned by a different session - Native error: 01084");
    EXPECT_FALSE(stranger->Connected());
    source->Close();
}

TEST(Database, CloseWhileADatasetGivesTheDatabaseBack) {
    // A dataset that leaves while its temporary database closes hands the
    // database back to the session; the database must not be freed under
    // its own Close.
    std::unique_ptr<TEmberSession> s(rtl::CreateComponent<TEmberSession>(nullptr));
    s->SetSessionName("GiveBack");
    // Makes the session drop a temporary database as soon as its last dataset leaves, which is
    // what could free it in the middle of Close.
    s->SetKeepConnections(false);
    TEmberDatabase* db = s->OpenDatabase("memory", "", nullptr);
    FakeDataset ds;
    // The dataset returns its database through this session when it is closed, as a table would
    // that had asked the session to open it.
    ds.closeThrough = s.get();
    ds.inMemory = true;
    ds.Open(db);
    // Control goes round in a circle here: Close closes the dataset, the dataset hands the
    // database to the session, and the session sees a temporary database without users while Close
    // is still running.
    db->Close();
    EXPECT_FALSE(ds.GetActive());
    EXPECT_FALSE(db->Connected());
    EXPECT_EQ(db->UseCount(), 0);
    // The database is still in its session's list, so the reads of db above were made on a living
    // object.
    EXPECT_EQ(s->DatabaseCount(), 1);
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(Database, KeepConnectionFalseClosesAnUnusedDatabase) {
    auto db = NewDatabase("MEMORY");
    db->SetInMemory(true);
    db->Open();
    // No dataset uses the database, so clearing the flag closes it within the setter and no call
    // to Close is needed.
    db->SetKeepConnection(false);
    EXPECT_FALSE(db->Connected());
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(Database, LosingItsSessionBindsToTheDefaultSession) {
    TempFolder tmp;
    std::unique_ptr<TEmberSession> s(rtl::CreateComponent<TEmberSession>(nullptr));
    s->SetSessionName("Passing");
    auto db = NewDatabase("");
    // Session names are matched without regard to case: passing finds Passing. The database has no
    // owner, so it outlives the session that is reset below.
    db->SetSessionName("passing");
    EXPECT_EQ(db->Session(), s.get());
    db->SetDatabaseName("Bound");
    db->SetDirectory(tmp.Path());
    db->Open();
    // Opening the database also made its session active.
    EXPECT_TRUE(s->Active());
    // The session goes while a database bound to it is open. The database must be closed and bound
    // to the default session, or it would keep a pointer to a freed one.
    s.reset();
    EXPECT_FALSE(db->Connected());
    EXPECT_EQ(db->Session(), emGetDefaultSession());
    EXPECT_EQ(db->SessionName(), "");
    EXPECT_TRUE(emDatabaseManagers().Empty());
    // The name and the folder survived the change of session, so the database opens again without
    // being set up anew.
    db->Open();
    EXPECT_TRUE(db->Connected());
}

TEST(Database, StreamedConnectedOpensInLoaded) {
    TempFolder tmp;
    rtl::TComponent form(nullptr);
    // The form owns the database, so the form's loading state reaches it and the form frees it.
    TEmberDatabase* db = rtl::CreateComponent<TEmberDatabase>(&form);
    form.BeginLoading();
    db->SetDatabaseName(tmp.Path());
    // While properties are read, the folder may not have been set yet, so the wish to connect is
    // kept until loading ends.
    db->SetConnected(true);
    EXPECT_FALSE(db->Connected()) << "only recorded while reading";
    form.EndLoading();
    EXPECT_TRUE(db->Connected());
    db->Close();
}

}  // namespace

// ---------------------------------------------------------------------------
// Single database files.

namespace {

// Looks the container up by its canonical file name, the form in which it is registered, so
// callers may pass any spelling of the path.
bool ContainerRegistered(const std::string& file) {
    return emPFSManager().FindPFS(emCanonicalFileName(file), fsmContainer, false) != nullptr;
}

}  // namespace

TEST(DatabaseFile, OpeningAMissingFileCreatesIt) {
    TempFolder tmp;
    // Only the file is missing. Its folder is made here, because a missing folder is an error and
    // is not created.
    const std::string file = tmp.Sub("Data") + "/MyMedia.edb";
    auto db = NewDatabase("Catalog");
    db->SetDatabaseFileName(file);
    EXPECT_FALSE(db->DatabaseExists());
    db->Open();
    EXPECT_TRUE(db->Connected());
    EXPECT_TRUE(rtl::FileExists(file));
    EXPECT_TRUE(db->DatabaseExists());
    EXPECT_FALSE(db->Encrypted());
    TEmberDatabaseManager* m = db->Handle();
    EXPECT_TRUE(m->singleFile);
    EXPECT_EQ(m->fileStoreMode, fsmContainer);
    EXPECT_TRUE(ContainerRegistered(file)) << "kept open while attached";

    // Table files live inside the container.
    TAbstractFile* f = m->OpenFile("t.dat", 0, true, false, false);
    f->WriteBuffer("rows", 4);
    m->CloseFile(f);
    // Written as t.dat and found as T.DAT: names inside the container ignore case.
    EXPECT_TRUE(m->FileExists("T.DAT", 0));

    // Another spelling of the same file shares the manager.
    std::unique_ptr<TEmberSession> other(rtl::CreateComponent<TEmberSession>(nullptr));
    other->SetSessionName("FileOther");
    TEmberDatabase* same = rtl::CreateComponent<TEmberDatabase>(other.get());
    // The same name is no duplicate here, because the two databases belong to different sessions.
    same->SetDatabaseName("Catalog");
    same->SetDatabaseFileName(tmp.Path() + "/Data/../Data/./MyMedia.edb");
    same->Open();
    EXPECT_EQ(same->Handle(), m);
    other.reset();
    db->Close();
    EXPECT_FALSE(ContainerRegistered(file)) << "closed with the last database";
    EXPECT_TRUE(emDatabaseManagers().Empty());

    // Reopened, the table file is still there.
    db->Open();
    EXPECT_TRUE(db->Handle()->FileExists("t.dat", 0));
    db->Close();
}

TEST(DatabaseFile, MissingFolderOfANewFile) {
    TempFolder tmp;
    auto db = NewDatabase("NoFolder");
    db->SetDatabaseFileName(tmp.Path() + "/nowhere/x.edb");
    try {
        db->Open();
        FAIL();
    } catch (const rtl::Exception& e) {
        // The file's path stands in the middle of the message, so the start and the later part are
        // checked apart.
        EXPECT_EQ(e.Message().rfind("TEmberDatabaseManager.CreateDatabase - Cannot create database file \"", 0), 0u)
            << e.Message();
        EXPECT_NE(e.Message().find("\" does not exist"), std::string::npos) << e.Message();
    }
    EXPECT_FALSE(db->Connected());
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(DatabaseFile, CreateDatabaseAsMakesTheFileOfAFolderDatabase) {
    TempFolder tmp;
    auto db = NewDatabase(tmp.Path());
    db->Open();  // a directory database
    try {
        // Refused while connected, and refused before anything changes: the folder below is still
        // set.
        db->CreateDatabaseAs(tmp.Path() + "/early.edb");
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "CreateDatabase error. Database is connected.");
    }
    EXPECT_EQ(db->Directory(), tmp.Path()) << "an open database keeps its folder";
    db->Close();
    const std::string file = tmp.Path() + "/made.edb";
    // Creates the file and switches the database from its folder to that file, but leaves it
    // closed. A caller who wants to use it must still call Open.
    db->CreateDatabaseAs(file);
    EXPECT_TRUE(rtl::FileExists(file));
    EXPECT_EQ(db->DatabaseFileName(), file);
    EXPECT_EQ(db->Directory(), "") << "the database now names its file";
    EXPECT_FALSE(db->Connected());
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(DatabaseFile, PasswordsOfEncryptedFiles) {
    TempFolder tmp;
    const std::string file = tmp.Path() + "/secret.edb";
    auto maker = NewDatabase("Maker");
    maker->SetDatabaseFileName(file);
    maker->SetPassword("secret");
    maker->SetDatabaseFileMode(dfmCompact);
    maker->CreateDatabase();
    EXPECT_FALSE(maker->Connected());
    // The answer is read from the file, since the database is closed at this point.
    EXPECT_TRUE(maker->Encrypted());
    EXPECT_TRUE(emDatabaseManagers().Empty());

    auto wrong = NewDatabase("Wrong");
    wrong->SetDatabaseFileName(file);
    wrong->SetPassword("guess");
    try {
        wrong->Open();
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TEmberDatabase.Open - Invalid password or corrupted database file.");
    }
    EXPECT_FALSE(wrong->Connected());
    // The failed open must take back the manager it had begun with, or the right password below
    // would meet a leftover one.
    EXPECT_TRUE(emDatabaseManagers().Empty());

    auto right = NewDatabase("Right");
    right->SetDatabaseFileName(file);
    right->SetPassword("secret");
    right->Open();
    EXPECT_TRUE(right->Connected());
    EXPECT_TRUE(right->Encrypted());
    EXPECT_EQ(right->Password(), "secret");

    // The container is open already: a wrong password still gets nothing.
    EXPECT_THROW(wrong->Open(), rtl::Exception);
    EXPECT_FALSE(wrong->Connected());
    EXPECT_EQ(right->Handle()->DatabaseList().Count(), 1);
    right->Close();
    EXPECT_TRUE(emDatabaseManagers().Empty());

    // A password given for a file without one is dropped.
    auto plain = NewDatabase("Plain");
    plain->SetDatabaseFileName(tmp.Path() + "/plain.edb");
    plain->CreateDatabase();
    // Set after the file was created without a password. The open finds the file unencrypted and
    // empties the property.
    plain->SetPassword("unneeded");
    plain->Open();
    EXPECT_EQ(plain->Password(), "");
    plain->Close();
}

TEST(DatabaseFile, BorrowerKeepsTheEncryptedFileUsableAfterItsOwnerCloses) {
    TempFolder tmp;
    const std::string file = tmp.Path() + "/shared.edb";
    auto owner = NewDatabase("SharedBox");
    owner->SetDatabaseFileName(file);
    // Only the owner is given the password; the borrower has none of its own and relies on the one
    // the container was opened with.
    owner->SetPassword("secret");
    owner->SetHandleShared(true);
    owner->Open();
    ASSERT_TRUE(owner->Encrypted());
    auto borrower = NewDatabase("");
    borrower->SetHandleShared(true);
    borrower->SetDatabaseName("SharedBox");
    borrower->Open();
    ASSERT_TRUE(borrower->HandleBorrowed());
    owner->Close();

    // The container still opens with the password it was opened with.
    TEmberDatabaseManager* m = borrower->Handle();
    // The owner is closed at this point, so a file system that is found here comes through the
    // borrower's hold on the manager alone.
    EXPECT_NE(m->GetFileSystem(0), nullptr);
    TAbstractFile* f = m->OpenFile("t.dat", 0, true, false, false);
    f->WriteBuffer("rows", 4);
    m->CloseFile(f);
    EXPECT_TRUE(m->FileExists("t.dat", 0));
    borrower->Close();
    EXPECT_TRUE(emDatabaseManagers().Empty());
    EXPECT_FALSE(ContainerRegistered(file));

    // A later owner opens the file again with its own password.
    owner->Open();
    EXPECT_TRUE(owner->Handle()->FileExists("t.dat", 0));
    owner->Close();
}

TEST(DatabaseFile, ADamagedFileLeavesTheDatabaseClosed) {
    TempFolder tmp;
    struct Case {
        const char* what;
        std::string bytes;
        bool inMemory;
    };
    const Case cases[] = {
        {"not a container", std::string(5000, 'x'), false},
        {"a short file", std::string("EMMVHFSS", 8), false},
        {"not a container, in memory", std::string(5000, 'x'), true},
    };
    // The cases reuse one file name, so each must leave no manager or container behind, or the
    // next would meet the former one's state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = tmp.Path() + "/bad.edb";
        {
            std::FILE* f = std::fopen(file.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
            std::fclose(f);
        }
        auto db = NewDatabase("Damaged");
        db->SetDatabaseFileName(file);
        // Chooses the way the file is opened: the third case has the same bytes as the first, but
        // takes the path for stores in memory.
        db->SetInMemory(c.inMemory);
        try {
            db->Open();
            ADD_FAILURE() << "opened";
        } catch (const rtl::Exception& e) {
            // In memory the file is loaded by creating the container, which
            // refuses the damaged file.
            if (!c.inMemory) {
                EXPECT_EQ(e.Message(), "TEmberDatabase.Open - Invalid password or corrupted database file.");
            }
        }
        EXPECT_FALSE(db->Connected());
        EXPECT_TRUE(emDatabaseManagers().Empty());
        // The lock of the session must be released on this path too, whichever step of the open
        // failed.
        EXPECT_FALSE(emGetDefaultSession()->LockedByThisThread());
        EXPECT_FALSE(db->Encrypted()) << "not an encrypted container";
        std::FILE* f = std::fopen(file.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // The buffer is one byte larger than the file should be, so a file that has grown also
        // fails the comparison: with 5000 bytes written, up to 5001 are read.
        std::string kept(c.bytes.size() + 1, '\0');
        kept.resize(std::fread(kept.data(), 1, kept.size(), f));
        std::fclose(f);
        EXPECT_EQ(kept, c.bytes) << "the damaged file is left as it was";
    }
}

TEST(DatabaseFile, InMemoryDatabaseFile) {
    TempFolder tmp;
    const std::string file = tmp.Path() + "/mem.edb";
    auto db = NewDatabase("InMem");
    db->SetDatabaseFileName(file);
    db->SetInMemory(true);
    db->Open();
    EXPECT_TRUE(db->Connected());
    EXPECT_TRUE(db->DatabaseExists());
    TEmberDatabaseManager* m = db->Handle();
    // Tables opened in memory live in the memory-resident container itself.
    TAbstractFile* f = m->OpenFile("t.dat", fsmMemory, true, false, false);
    f->WriteBuffer("m", 1);
    m->CloseFile(f);
    EXPECT_TRUE(m->FileExists("t.dat", 0));
    // Every file operation asked of the memory store lands in the container.
    EXPECT_TRUE(m->FileExists("t.dat", fsmMemory));
    // The rename is asked of the memory store and checked with mode 0, then undone the other way
    // round. Both can succeed only if the two modes reach the same container.
    EXPECT_TRUE(m->RenameFile("t.dat", "u.dat", fsmMemory));
    EXPECT_TRUE(m->FileExists("u.dat", 0));
    EXPECT_TRUE(m->RenameFile("u.dat", "t.dat", 0));
    TAbstractFile* v = m->OpenFile("v.dat", 0, true, false, false);
    m->CloseFile(v);
    EXPECT_TRUE(m->DeleteFile("v.dat", fsmMemory));
    EXPECT_FALSE(m->FileExists("v.dat", 0));
    EXPECT_EQ(emPFSManager().FindPFS(m->path, fsmMemory, true), nullptr) << "no separate memory store";
    EXPECT_NO_THROW(m->SaveFileToStore("t.dat"));
    db->Close();
    EXPECT_TRUE(emDatabaseManagers().Empty());
    // The in-memory container stays registered while the process runs.
    auto again = NewDatabase("InMem2");
    // A new component with another name finds the first one's container because the file path is
    // the same. The t.dat stored above is still there, although every database had closed in
    // between.
    again->SetDatabaseFileName(file);
    again->SetInMemory(true);
    EXPECT_TRUE(again->DatabaseExists());
    again->Open();
    EXPECT_TRUE(again->Handle()->FileExists("t.dat", 0));
    again->Close();
}

TEST(DatabaseFile, InMemoryLoadsAnExistingFile) {
    TempFolder tmp;
    const std::string file = tmp.Path() + "/disk.edb";
    {
        // Closed and freed before the file is loaded below, so that the bytes come from disk and
        // not from a container that is still open.
        auto disk = NewDatabase("Disk");
        disk->SetDatabaseFileName(file);
        disk->Open();
        TAbstractFile* f = disk->Handle()->OpenFile("t.dat", 0, true, false, false);
        f->WriteBuffer("kept", 4);
        disk->Handle()->CloseFile(f);
        disk->Close();
    }
    auto mem = NewDatabase("Loaded");
    mem->SetDatabaseFileName(file);
    mem->SetInMemory(true);
    mem->Open();
    TEmberDatabaseManager* m = mem->Handle();
    ASSERT_TRUE(m->FileExists("t.dat", 0)) << "the file's contents, not a new container";
    TAbstractFile* f = m->OpenFile("t.dat", 0, false, false, true);
    // ReadBuffer writes straight into the string, so the string must already have the four bytes
    // that are asked for.
    std::string data(4, '\0');
    f->ReadBuffer(data.data(), 4);
    EXPECT_EQ(data, "kept");
    m->CloseFile(f);
    mem->Close();
}
