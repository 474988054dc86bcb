// The database manager: one per store, the store choice and the file
// operations, saving in-memory files back to the database's own store.

#include "engine/EmberDatabaseManager.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "support/FakeDataset.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using namespace ember;
using namespace ember_test;

// Reads straight from disk, past the manager, and in binary so that bytes compare unchanged. A
// file that cannot be opened gives an empty string, so a match with non-empty text also proves
// that the file exists.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces any earlier content. The stream closes when the function returns, so the bytes are on
// disk before the manager opens the file.
void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Reads through the engine's file object, whichever store it lives in. It starts from position 0
// and does not restore the old position, so a test that writes afterwards must set the position
// first.
std::string ReadFile(TAbstractFile& f) {
    std::string data(static_cast<std::size_t>(f.GetSize()), '\0');
    f.SetPosition(0);
    f.ReadBuffer(data.data(), static_cast<std::int32_t>(data.size()));
    return data;
}

// Databases made for one test and freed with it.
class Databases {
public:
    // The database is returned closed, so a test can still set its in-memory or read-only mode
    // before Open picks the manager.
    TEmberDatabase* Folder(const std::string& name, const std::string& directory) {
        TEmberDatabase* db = Add();
        db->SetDatabaseName(name);
        db->SetDirectory(directory);
        return db;
    }
    // With no directory set, the name alone can choose the store: a path name opens as that
    // folder, and MEMORY opens the memory store. Tests that need something else set it before
    // Open.
    TEmberDatabase* Named(const std::string& name) {
        TEmberDatabase* db = Add();
        db->SetDatabaseName(name);
        return db;
    }
    // Deletes newest first. Some tests leave databases open and rely on this to release their
    // managers. Tests declare the TempFolder before this holder, so the databases go while their
    // folder still exists.
    ~Databases() {
        for (auto it = dbs_.rbegin(); it != dbs_.rend(); ++it) delete *it;
    }

private:
    // The component is created without an owner, so nothing but this holder's destructor deletes
    // it. Tests must not delete what they get from here.
    TEmberDatabase* Add() {
        dbs_.push_back(rtl::CreateComponent<TEmberDatabase>(nullptr));
        return dbs_.back();
    }
    std::vector<TEmberDatabase*> dbs_;
};

// ---------------------------------------------------------------------------
// One manager per store.

TEST(DatabaseManagerRegistry, OneManagerPerFolderInAnySpelling) {
    TempFolder tmp;
    std::string data = tmp.Sub("Data");
    // The link must exist before the fourth database opens, since that database reaches the folder
    // only through it.
    std::filesystem::create_directory_symlink(data, tmp.Path() + "/link");
    Databases dbs;
    TEmberDatabase* spellings[] = {
        dbs.Folder("D1", data),
        dbs.Named(data + "/"),  // a path name opens as its folder
        dbs.Folder("D3", tmp.Path() + "/Data/../Data/."),
        dbs.Folder("D4", tmp.Path() + "/link"),
        dbs.Named(tmp.Path() + "\\Data"),
    };
    // All are opened before any comparison, so they hold the manager together. Opening and closing
    // them one by one would prove nothing about sharing.
    for (TEmberDatabase* db : spellings) db->Open();
    for (TEmberDatabase* db : spellings) EXPECT_EQ(db->Handle(), spellings[0]->Handle()) << db->Directory();
    EXPECT_EQ(emDatabaseManagers().Count(), 1);
    EXPECT_EQ(spellings[0]->Handle()->path, emCanonicalFolder(data));

    // A folder whose name differs in letter case is another folder on Linux.
    TEmberDatabase* lower = dbs.Folder("D6", tmp.Sub("data"));
    lower->Open();
    EXPECT_NE(lower->Handle(), spellings[0]->Handle());
    EXPECT_EQ(emDatabaseManagers().Count(), 2);

    // All five leave the shared manager, which goes with the last of them. The one manager still
    // counted belongs to the lower-case folder.
    for (TEmberDatabase* db : spellings) db->Close();
    EXPECT_EQ(emDatabaseManagers().Count(), 1);
    lower->Close();
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(DatabaseManagerRegistry, MemoryInAnyCaseSharesOneManager) {
    // One name per session: three sessions, three spellings.
    std::vector<std::unique_ptr<TEmberSession>> sessions;
    // Plain pointers: each database is owned by its session, so these dangle once the sessions are
    // cleared.
    std::vector<TEmberDatabase*> dbs;
    for (const char* name : {"memory", "MEMORY", "Memory"}) {
        sessions.emplace_back(rtl::CreateComponent<TEmberSession>(nullptr));
        // The session is already in the vector, so the names come out as S_memory1, S_MEMORY2 and
        // S_Memory3. The number keeps them distinct even when letter case is ignored, as session
        // lookup does.
        sessions.back()->SetSessionName(std::string("S_") + name + rtl::IntToStr(static_cast<std::int64_t>(sessions.size())));
        TEmberDatabase* db = rtl::CreateComponent<TEmberDatabase>(sessions.back().get());
        db->SetDatabaseName(name);
        // All three must ask for the same mode: a database whose in-memory value differs from the
        // open manager's is refused.
        db->SetInMemory(true);
        db->Open();
        dbs.push_back(db);
    }
    EXPECT_EQ(dbs[0]->Handle(), dbs[1]->Handle());
    EXPECT_EQ(dbs[0]->Handle(), dbs[2]->Handle());
    EXPECT_EQ(dbs[0]->Handle()->fileStoreMode, fsmMemory);
    EXPECT_EQ(dbs[0]->Handle()->DatabaseList().Count(), 3);
    EXPECT_EQ(emDatabaseManagers().Count(), 1);
    sessions.clear();  // each session frees its database
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(DatabaseManagerRegistry, OnlyTheRegistryFreesAManagerAndOnlyWhenUnused) {
    TempFolder tmp;
    Databases dbs;
    TEmberDatabase* db = dbs.Folder("Used", tmp.Path());
    // A null manager is accepted and simply reported as not freed.
    EXPECT_FALSE(emFreeDatabaseManagerIfUnused(nullptr));
    // Each kind of user keeps the manager alive; letting go does not free it
    // by itself, the registry does.
    enum Use { Database, Dataset, Borrower };
    for (Use use : {Database, Dataset, Borrower}) {
        SCOPED_TRACE(use);
        // Gets a manager without opening the database, so nothing uses it yet. Each round ends
        // with an empty registry, so each round starts with a new manager.
        TEmberDatabaseManager* m = emGetDatabaseManager(db);
        FakeDataset ds;
        if (use == Database) m->ConnectDatabase(db);
        if (use == Dataset) m->ConnectDataset(&ds);
        if (use == Borrower) m->AddBorrower();
        EXPECT_TRUE(m->InUse());
        EXPECT_FALSE(emFreeDatabaseManagerIfUnused(m));
        ASSERT_EQ(emDatabaseManagers().Count(), 1);
        if (use == Database) m->DisconnectDatabase(db);
        if (use == Dataset) m->DisconnectDataset(&ds);
        if (use == Borrower) m->ReleaseBorrower();
        EXPECT_FALSE(m->InUse());
        EXPECT_EQ(emDatabaseManagers().Count(), 1) << "a manager never frees itself";
        // This call frees the manager, so m must not be touched after it.
        EXPECT_TRUE(emFreeDatabaseManagerIfUnused(m));
        EXPECT_TRUE(emDatabaseManagers().Empty());
    }
    // A manager that left the registry is not the registry's to free.
    TEmberDatabaseManager* stray = new TEmberDatabaseManager(db);
    {
        // The constructor has already entered the manager in the registry, so it must be taken out
        // by hand, under the lock that guards the list.
        TemLockGuard guard(emDatabaseManagersLock());
        emDatabaseManagers().Remove(stray);
    }
    // False means that ownership stays with the caller, which is why the test deletes the object
    // itself on the next line.
    EXPECT_FALSE(emFreeDatabaseManagerIfUnused(stray));
    delete stray;
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(DatabaseManagerRegistry, InMemoryMismatchIsRefusedAndLeavesNothing) {
    Databases dbs;
    TEmberDatabase* a = dbs.Named("MEMORY");
    a->SetInMemory(true);
    a->Open();
    // The second database needs a session of its own, because its name differs from the first only
    // in letter case and a session holds a name once.
    TEmberSession* other = rtl::CreateComponent<TEmberSession>(nullptr);
    other->SetSessionName("Other");
    TEmberDatabase* c = rtl::CreateComponent<TEmberDatabase>(other);
    c->SetDatabaseName("memory");
    try {
        c->Open();
        // Reached only if Open did not throw.
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(),
                  "TEmberDatabaseManager.ConnectDatabase - database is already open with other in-memory mode value.");
    }
    EXPECT_FALSE(c->Connected());
    // The refused database must not stay on the manager's list, or the manager would count it as a
    // user and outlive the last real one.
    EXPECT_EQ(a->Handle()->DatabaseList().Count(), 1);
    // Frees c as well, since the session owns it.
    delete other;
    a->Close();
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(DatabaseManagerRegistry, ReadOnlyManagerMakesLaterDatabasesReadOnly) {
    TempFolder tmp;
    Databases dbs;
    TEmberDatabase* a = dbs.Folder("A", tmp.Path());
    // Must come before Open: the manager takes its mode from the first database, and later ones
    // are measured against it.
    a->SetReadOnly(true);
    a->Open();
    TEmberDatabase* b = dbs.Named(tmp.Path());
    EXPECT_FALSE(b->ReadOnly());
    // Opening is what changes b: its flag was false one line earlier and becomes true on joining
    // the read-only manager. The dataset below then takes the flag from b.
    b->Open();
    EXPECT_EQ(b->Handle(), a->Handle());
    EXPECT_TRUE(b->ReadOnly());

    FakeDataset ds;
    ds.Open(b);
    EXPECT_TRUE(ds.readOnly);
    ds.Close();
}

TEST(DatabaseManagerRegistry, ClosingTheDatabaseClosesItsDatasetsAndFreesTheManager) {
    TempFolder tmp;
    Databases dbs;
    TEmberDatabase* db = dbs.Folder("A", tmp.Path());
    db->Open();
    FakeDataset first, second;
    first.Open(db);
    second.Open(db);
    EXPECT_EQ(db->DataSetCount(), 2);
    EXPECT_EQ(db->Handle()->DatasetList().Count(), 2);
    // Closing works downwards: both datasets are closed, their entries leave the database and the
    // manager, and the manager, now without users, is freed.
    db->Close();
    EXPECT_FALSE(first.GetActive());
    EXPECT_FALSE(second.GetActive());
    EXPECT_EQ(db->DataSetCount(), 0);
    EXPECT_EQ(db->UseCount(), 0);
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(DatabaseManagerRegistry, ClosingOneDatabaseClosesOnlyItsOwnDatasets) {
    TempFolder tmp;
    Databases dbs;
    TEmberDatabase* a = dbs.Folder("A", tmp.Path());
    TEmberDatabase* b = dbs.Named(tmp.Path());
    a->Open();
    b->Open();
    ASSERT_EQ(a->Handle(), b->Handle());
    // Kept in a variable because a gives up its handle on closing. The object stays valid as long
    // as b is connected.
    TEmberDatabaseManager* m = a->Handle();
    FakeDataset onA, onB;
    onA.Open(a);
    onB.Open(b);
    a->Close();
    EXPECT_FALSE(onA.GetActive());
    EXPECT_TRUE(onB.GetActive());
    // An ASSERT, not an EXPECT, because the next lines dereference m, which would dangle if the
    // manager had been freed.
    ASSERT_EQ(emDatabaseManagers().Count(), 1);
    EXPECT_EQ(m->DatasetList().Count(), 1);
    EXPECT_EQ(m->DatabaseList().Count(), 1);
    // The last dataset leaving a manager that still has a database keeps it.
    onB.Close();
    EXPECT_EQ(emDatabaseManagers().Count(), 1);
    b->Close();
    EXPECT_TRUE(emDatabaseManagers().Empty());
}

TEST(DatabaseManagerRegistry, TheFirstDatasetChoosesMemoryOrFolder) {
    TempFolder tmp;
    Databases dbs;
    TEmberDatabase* db = dbs.Folder("A", tmp.Path());
    db->Open();
    TEmberDatabaseManager* m = db->Handle();
    FakeDataset inMemory, onDisk;
    // The flag is read when the dataset connects, so it is set before Open. The database itself
    // was opened as a folder.
    inMemory.inMemory = true;
    inMemory.Open(db);
    EXPECT_TRUE(m->inMemory);
    EXPECT_EQ(m->fileStoreMode, fsmMemory);
    onDisk.Open(db);  // a later dataset does not change the choice
    EXPECT_EQ(m->fileStoreMode, fsmMemory);
    // Store 0 means the database's own store, which is now memory. The third argument allows the
    // file to be created; without it a missing file is an error.
    TAbstractFile* f = m->OpenFile("t.dat", 0, true, false, false);
    EXPECT_EQ(f->Owner()->FileStoreMode(), fsmMemory);
    m->CloseFile(f);
    EXPECT_FALSE(rtl::FileExists(tmp.Path() + "/t.dat")) << "tables of this database live in memory";
    // Closing a memory file does not remove it, so it is deleted explicitly.
    EXPECT_TRUE(m->DeleteFile("t.dat", 0));
    inMemory.Close();
    onDisk.Close();

    // No dataset is connected at this point, so this one counts as the first again and switches
    // the manager back to the folder. The manager survived in between because the database is
    // still open.
    onDisk.Open(db);
    EXPECT_FALSE(m->inMemory);
    EXPECT_EQ(m->fileStoreMode, fsmFolder);
    f = m->OpenFile("t.dat", 0, true, false, false);
    m->CloseFile(f);
    EXPECT_TRUE(rtl::FileExists(tmp.Path() + "/t.dat"));
    onDisk.Close();
    db->Close();
}

TEST(DatabaseManagerRegistry, CreateDatabaseAndDatabaseExists) {
    TempFolder tmp;
    Databases dbs;
    TEmberDatabase* db = dbs.Folder("A", tmp.Path());
    db->Open();
    TEmberDatabaseManager* m = db->Handle();
    EXPECT_NO_THROW(m->CreateDatabase());  // nothing to do for a folder
    EXPECT_TRUE(m->DatabaseExists());
    FakeDataset ds;
    ds.Open(db);
    try {
        m->CreateDatabase();
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TEmberDatabaseManager.CreateDatabase - Some datasets are connected.");
    }
    ds.Close();

    // A folder database in memory exists even without its folder.
    TEmberDatabase* ghost = dbs.Folder("G", tmp.Path() + "/missing");
    ghost->SetInMemory(true);
    // Built directly and never connected, so it has no users and the registry can free it at the
    // end.
    TEmberDatabaseManager* gm = new TEmberDatabaseManager(ghost);
    EXPECT_TRUE(gm->DatabaseExists());
    // Flipping the field on the same manager isolates the cause: with memory mode off, the missing
    // folder decides the answer.
    gm->inMemory = false;
    EXPECT_FALSE(gm->DatabaseExists());
    EXPECT_TRUE(emFreeDatabaseManagerIfUnused(gm));
}

// ---------------------------------------------------------------------------
// File operations and the memory store.

class ManagerFiles : public ::testing::Test {
protected:
    // The manager belongs to the registry and lives only while db is open, so m is valid from here
    // until TearDown closes db.
    void SetUp() override {
        db = dbs.Folder("Files", tmp.Path());
        db->Open();
        m = db->Handle();
    }
    void TearDown() override { db->Close(); }

    // Declared before the databases and so destroyed after them, which keeps the folder in place
    // while they are deleted.
    TempFolder tmp;
    Databases dbs;
    TEmberDatabase* db = nullptr;
    TEmberDatabaseManager* m = nullptr;
};

TEST_F(ManagerFiles, OpenInMemoryCopiesFromTheOwnStoreOnce) {
    WriteAll(tmp.Path() + "/t.dat", "table bytes");
    TAbstractFile* f = m->OpenFile("t.dat", fsmMemory, false, false, false);
    EXPECT_EQ(f->GetPosition(), 0);
    EXPECT_EQ(ReadFile(*f), "table bytes");
    EXPECT_EQ(f->Owner()->FileStoreMode(), fsmMemory);
    f->SetPosition(0);
    f->WriteBuffer("TABLE", 5);
    // The file keeps its contents and its object after closing, which is what lets the pointer be
    // compared below.
    m->CloseFile(f);
    // The memory file is reused, not copied again.
    TAbstractFile* again = m->OpenFile("T.DAT", fsmMemory, false, false, false);
    EXPECT_EQ(again, f);
    EXPECT_EQ(ReadFile(*again), "TABLE bytes");
    // Changes in memory do not reach the disk by themselves; only SaveFileToStore writes them
    // back.
    EXPECT_EQ(ReadAll(tmp.Path() + "/t.dat"), "table bytes");
    EXPECT_TRUE(m->DeleteFile("t.dat", fsmMemory));
}

TEST_F(ManagerFiles, MissingSourceLeavesNoEmptyMemoryFile) {
    EXPECT_THROW(m->OpenFile("none.dat", fsmMemory, false, false, false), rtl::Exception);
    // The memory file has to be gone after the failed copy. Otherwise the next open would find an
    // empty file and take it for the table.
    EXPECT_FALSE(m->FileExists("none.dat", fsmMemory));
}

TEST_F(ManagerFiles, OwnStoreOperations) {
    TAbstractFile* f = m->OpenFile("a.idx", 0, true, false, false);
    f->WriteBuffer("idx", 3);
    m->CloseFile(f);
    EXPECT_TRUE(m->FileExists("a.idx", 0));
    EXPECT_TRUE(m->RenameFile("a.idx", "b.idx", 0));
    EXPECT_FALSE(m->FileExists("a.idx", 0));
    EXPECT_EQ(ReadAll(tmp.Path() + "/b.idx"), "idx");
    EXPECT_TRUE(m->DeleteFile("b.idx", 0));
    // A missing file is reported by false, not by an exception, for deleting and renaming alike.
    EXPECT_FALSE(m->DeleteFile("b.idx", 0));
    EXPECT_FALSE(m->RenameFile("b.idx", "c.idx", 0));
}

TEST_F(ManagerFiles, SaveFileToStoreReplacesTheOldFileWhole) {
    WriteAll(tmp.Path() + "/t.dat", "an old and much longer content");
    TAbstractFile* f = m->OpenFile("t.dat", fsmMemory, false, false, false);
    // The new content has 3 bytes and the old one 30, so a save that wrote over the old file
    // without shortening it would leave 27 stale bytes behind.
    f->SetSize(0);
    f->WriteBuffer("new", 3);
    // Position 1 catches two mistakes: a save that copied from the current position would write
    // "ew", and one that moved the position would fail the check below.
    f->SetPosition(1);
    m->SaveFileToStore("t.dat");
    EXPECT_EQ(ReadAll(tmp.Path() + "/t.dat"), "new");
    EXPECT_EQ(f->GetPosition(), 1);  // the table's own file object is left as it was
    EXPECT_EQ(rtl::FindFiles(tmp.Path(), "").size(), 1u) << "no temporary file left";

    // A file the store never had is created.
    TAbstractFile* g = m->OpenFile("u.dat", fsmMemory, true, false, false);
    g->WriteBuffer("u", 1);
    m->SaveFileToStore("u.dat");
    EXPECT_EQ(ReadAll(tmp.Path() + "/u.dat"), "u");
    m->DeleteFile("t.dat", fsmMemory);
    m->DeleteFile("u.dat", fsmMemory);
}

TEST_F(ManagerFiles, SaveFileToStoreReportsFailures) {
    try {
        m->SaveFileToStore("absent.dat");
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TEmberDatabaseManager.SaveFileToStore - file \"absent.dat\" is not in memory.");
    }
    // The target is a folder: it cannot be replaced, and the old one stays.
    std::filesystem::create_directory(tmp.Path() + "/busy.dat");
    // Creating the file in memory does not look at the disk, so the folder of the same name gets
    // in the way only when saving.
    TAbstractFile* f = m->OpenFile("busy.dat", fsmMemory, true, false, false);
    f->WriteBuffer("data", 4);
    EXPECT_THROW(m->SaveFileToStore("busy.dat"), rtl::Exception);
    EXPECT_TRUE(std::filesystem::is_directory(tmp.Path() + "/busy.dat"));
    // The save goes through a temporary file with this suffix, which must be removed on failure
    // too.
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "/busy.dat.$sav"));
    m->DeleteFile("busy.dat", fsmMemory);
}

TEST(MemoryDatabaseFiles, OwnStoreIsTheMemoryStore) {
    Databases dbs;
    TEmberDatabase* db = dbs.Named("MEMORY");
    db->SetInMemory(true);
    db->Open();
    TEmberDatabaseManager* m = db->Handle();
    // Opening a missing table file in memory does not invent an empty one.
    EXPECT_THROW(m->OpenFile("t.dat", fsmMemory, false, false, false), rtl::Exception);
    EXPECT_FALSE(m->FileExists("t.dat", fsmMemory));
    TAbstractFile* f = m->OpenFile("t.dat", fsmMemory, true, false, false);
    f->WriteBuffer("keep", 4);
    // Saving into the store the file already lives in keeps its contents.
    m->SaveFileToStore("t.dat");
    // Source and target are the same file here. A save that emptied its target before copying
    // would lose the four bytes.
    EXPECT_EQ(ReadFile(*f), "keep");
    // Store 0 reaches the file created under fsmMemory, because this database's own store is the
    // memory store.
    EXPECT_TRUE(m->DeleteFile("t.dat", 0));
    db->Close();
}

}  // namespace

namespace {

TEST(ContainerFiles, InMemoryCopiesAndSavesThroughTheContainer) {
    TempFolder tmp;
    Databases dbs;
    TEmberDatabase* db = dbs.Named("Box");
    db->SetDatabaseFileName(tmp.Path() + "/box.edb");
    db->Open();
    TEmberDatabaseManager* m = db->Handle();
    // Creates the table file inside the container, so that the memory open below has something to
    // copy.
    TAbstractFile* own = m->OpenFile("t.dat", 0, true, false, false);
    own->WriteBuffer("old and longer", 14);
    m->CloseFile(own);

    // A disk container keeps in-memory tables in a memory store of its own.
    TAbstractFile* mem = m->OpenFile("t.dat", fsmMemory, false, false, false);
    EXPECT_EQ(mem->Owner()->FileStoreMode(), fsmMemory);
    EXPECT_EQ(ReadFile(*mem), "old and longer");
    // Shrinks the content from 14 bytes to 3, so leftovers of the old file would show after the
    // save.
    mem->SetSize(0);
    mem->WriteBuffer("new", 3);
    m->SaveFileToStore("t.dat");
    EXPECT_FALSE(m->FileExists("t.dat.$sav", 0));
    // Opened again from the container itself, so the check reads what was saved and not the memory
    // copy.
    TAbstractFile* saved = m->OpenFile("t.dat", 0, false, false, true);
    EXPECT_EQ(ReadFile(*saved), "new");
    m->CloseFile(saved);
    EXPECT_TRUE(m->DeleteFile("t.dat", fsmMemory));
    db->Close();
}

}  // namespace
