// TEmberTable's operations on whole tables: create, delete, empty, rename,
// Exists, the properties that read the open table, and indexes.

#include "dataset/DatasetTestUtil.h"
#include "dataset/EmberSession.h"
#include "support/SessionDatabases.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace dstest;

class TableOpsTest : public ::testing::TestWithParam<Kind> {
protected:
    std::string Table(const std::string& base) const { return TableNameFor(base, GetParam()); }
};

// Defines the People structure on a table component.
void DefinePeople(TEmberDataset& t) {
    t.FieldDefs().Clear();
    CatalogFields(t.FieldDefs());
    t.IndexDefs().Clear();
    t.IndexDefs().Add("ByName", "Name", {});
}

std::vector<std::int32_t> Ids(TEmberDataset& t) {
    std::vector<std::int32_t> out;
    t.First();
    while (!t.Eof()) {
        out.push_back(t.FieldByName("ID")->AsInteger());
        t.Next();
    }
    return out;
}

TEST_P(TableOpsTest, CreateTableMakesTheTableAndReplacesAnExistingOne) {
    Store s(GetParam());
    auto t = NewTable(s, Table("Create"));
    EXPECT_FALSE(t->Exists());
    DefinePeople(*t);
    t->CreateTable();
    EXPECT_TRUE(t->Exists());
    t->Open();
    EXPECT_EQ(t->FieldCount(), 4);
    EXPECT_GE(t->IndexDefs().IndexOf("ByName"), 0);
    AppendPerson(*t, "anna", 25);
    AppendPerson(*t, "bert", 30);
    EXPECT_EQ(t->RecordCount(), 2);
    EXPECT_TRUE(t->Exists());  // open: true without asking the store
    t->Close();

    // Creating again replaces the table: new structure, no records.
    t->FieldDefs().Clear();
    t->FieldDefs().Add("Title", rtl::ftString, 10);
    t->IndexDefs().Clear();
    t->CreateTable();
    t->Open();
    EXPECT_EQ(t->FieldCount(), 1);
    EXPECT_EQ(t->RecordCount(), 0);
    EXPECT_LT(t->IndexDefs().IndexOf("ByName"), 0);
    t->Close();
    t->DeleteTable();
    EXPECT_FALSE(t->Exists());
}

TEST_P(TableOpsTest, TableOperationsRefuseAnOpenDatasetABusyTableAndABadBlockSize) {
    Store s(GetParam());
    auto t = NewTable(s, Table("Busy"));
    DefinePeople(*t);
    t->CreateTable();
    t->Open();
    EXPECT_EQ(ErrorText([&] { t->CreateTable(); }),
              "TEmberDataSet.InternalCreateTable - Cannot perform this operation on an open DataSet.");
    EXPECT_EQ(ErrorText([&] { t->DeleteTable(); }), "Error in TEmberDataset.InternalDeleteTable - table is opened.");
    EXPECT_EQ(ErrorText([&] { t->RenameTable("Other"); }),
              "Error in TEmberDataset.InternalRenameTable - table is opened.");

    // A second component on the same table while the first holds it open.
    auto other = NewTable(s, Table("Busy"));
    DefinePeople(*other);
    const std::string busy = " - Table is busy, table " + Table("Busy");
    EXPECT_EQ(ErrorText([&] { other->DeleteTable(); }), "TEmberDataSet.InternalDeleteTable" + busy);
    EXPECT_EQ(ErrorText([&] { other->CreateTable(); }), "TEmberDataSet.InternalCreateTable" + busy);
    EXPECT_EQ(ErrorText([&] { other->RenameTable("Other"); }), "TEmberDataSet.InternalRenameTable" + busy);
    // The refused operations changed nothing and left no attachment behind.
    AppendPerson(*t, "anna", 1);
    EXPECT_EQ(t->RecordCount(), 1);
    EXPECT_EQ(other->Database(), nullptr);
    t->Close();

    other->SetBLOBBlockSize(0);
    EXPECT_EQ(ErrorText([&] { other->CreateTable(); }), "TEmberDataSet.InternalCreateTable - BlobBlockSize must be > 0");
    other->DeleteTable();
}

TEST_P(TableOpsTest, EmptyTableDeletesEveryRecordAndRecordIdsGoOn) {
    Store s(GetParam());
    auto t = NewTable(s, Table("Empty"));
    DefinePeople(*t);
    t->FieldDefs().Add("Notes", rtl::ftMemo);
    t->CreateTable();
    t->Open();
    for (int i = 0; i < 5; ++i) {
        AppendPerson(*t, "p" + std::to_string(i), i);
        t->Edit();
        t->FieldByName("Notes")->SetAsString(std::string(700, static_cast<char>('a' + i)));
        t->Post();
    }
    // Open: the dataset stays open and empty.
    t->EmptyTable();
    EXPECT_TRUE(t->Active());
    EXPECT_EQ(t->RecordCount(), 0);
    EXPECT_TRUE(t->Eof());
    AppendPerson(*t, "new", 1);
    EXPECT_EQ(Ids(*t), std::vector<std::int32_t>{6});
    EXPECT_TRUE(t->FieldByName("Notes")->IsNull());
    // Closed: opened for the call and closed again.
    t->Close();
    t->EmptyTable();
    EXPECT_FALSE(t->Active());
    t->Open();
    EXPECT_EQ(t->RecordCount(), 0);
    t->Close();
    t->DeleteTable();
}

TEST_P(TableOpsTest, RenameTableMovesTheFilesAndTheComponentFollows) {
    Store s(GetParam());
    auto t = NewTable(s, Table("Old"));
    DefinePeople(*t);
    t->FieldDefs().Add("Notes", rtl::ftMemo);
    t->CreateTable();
    t->Open();
    AppendPerson(*t, "anna", 25);
    t->Close();
    t->RenameTable(Table("New"));
    EXPECT_EQ(t->TableName(), Table("New"));
    EXPECT_TRUE(t->Exists());
    auto old = NewTable(s, Table("Old"));
    EXPECT_FALSE(old->Exists());
    t->Open();
    EXPECT_EQ(Names(*t), std::vector<std::string>{"anna"});
    t->Close();
    t->DeleteTable();
}

TEST_P(TableOpsTest, PropertiesReadTheOpenTable) {
    Store s(GetParam());
    auto t = NewTable(s, Table("Props"));
    DefinePeople(*t);
    t->FieldDefs().Add("Notes", rtl::ftMemo);
    t->SetBLOBBlockSize(1024);
    t->SetBLOBCompression(clMax);
    t->SetEncrypted(true);
    t->SetPassword("secret");
    t->CreateTable();
    // A second component reads what the table holds once it is open.
    auto r = NewTable(s, Table("Props"));
    r->SetPassword("secret");
    EXPECT_EQ(r->BLOBBlockSize(), 512);
    EXPECT_FALSE(r->Encrypted());
    r->Open();
    EXPECT_EQ(r->BLOBBlockSize(), 1024);
    EXPECT_EQ(r->BLOBCompression(), clMax);
    EXPECT_TRUE(r->Encrypted());
    // Ignored while open.
    r->SetBLOBBlockSize(64);
    r->SetBLOBCompression(clNone);
    EXPECT_EQ(r->BLOBBlockSize(), 1024);
    EXPECT_EQ(r->BLOBCompression(), clMax);
    EXPECT_EQ(ErrorText([&] { r->SetExclusive(true); }).empty(), false);
    EXPECT_FALSE(r->Exclusive());
    // ReadOnly closes an open dataset first.
    r->SetReadOnlyProp(true);
    EXPECT_FALSE(r->Active());
    EXPECT_TRUE(r->ReadOnly());
    r->SetReadOnlyProp(false);
    EXPECT_FALSE(r->AutoIndexes());
    r.reset();
    t->DeleteTable();
}

TEST_P(TableOpsTest, AddAndDeleteIndexKeepTheCurrentIndexRight) {
    Store s(GetParam());
    auto t = NewTable(s, Table("Idx"));
    DefinePeople(*t);
    t->CreateTable();
    t->Open();
    AppendPerson(*t, "carl", 20);
    AppendPerson(*t, "anna", 30);
    AppendPerson(*t, "bert", 10);
    t->Close();
    // Closed: opened for the call and closed again.
    t->AddIndex("ByAge", "Age", {});
    EXPECT_FALSE(t->Active());
    t->Open();
    t->AddIndex("ByScoreName", "Score;Name", {});
    EXPECT_TRUE(t->Active());
    EXPECT_GE(t->IndexDefs().IndexOf("ByScoreName"), 0);
    // Current index ByAge; dropping an index after it keeps ByAge, dropping
    // one before it keeps ByAge too (its number moves down).
    t->SetIndexName("ByAge");
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"bert", "carl", "anna"}));
    t->DeleteIndex("ByScoreName");
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"bert", "carl", "anna"}));
    t->DeleteIndex("ByName");
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"bert", "carl", "anna"}));
    EXPECT_EQ(t->IndexName(), "ByAge");
    // Dropping the current index returns to record-id order.
    t->DeleteIndex("ByAge");
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"carl", "anna", "bert"}));
    EXPECT_EQ(t->IndexName(), "");
    t->Close();
    t->Open();  // no stale index name left behind
    EXPECT_EQ(t->RecordCount(), 3);

    // Another component on the table makes deleting an index refused.
    auto other = OpenTable(s, Table("Idx"));
    t->AddIndex("ByAge", "Age", {});
    EXPECT_EQ(ErrorText([&] { t->DeleteIndex("ByAge"); }),
              "TEmberDataSet.InternalDeleteTable - Table is busy, table " + Table("Idx"));
    other.reset();
    t->DeleteIndex("ByAge");

    // Temporary indexes exist only while the table is open.
    std::string name;
    t->CreateTemporaryIndex("Age", "", "", name);
    EXPECT_EQ(name.rfind("$_IDX_", 0), 0u);
    EXPECT_GE(t->IndexDefs().IndexOf(name), 0);
    t->Close();
    t->Open();
    EXPECT_LT(t->IndexDefs().IndexOf(name), 0);
    t->Close();
    auto closed = NewTable(s, Table("Idx"));
    EXPECT_EQ(ErrorText([&] { closed->InternalAddIndex("X", "Age", {}, "", ""); }),
              "Error in TEmberDataset.InternalAddIndex - table is not opened.");
    EXPECT_EQ(ErrorText([&] { closed->InternalDeleteIndex("X"); }),
              "Error in TEmberDataset.InternalDeleteIndex - table is not opened.");
    EXPECT_EQ(ErrorText([&] { closed->CreateTemporaryIndex("Age", "", "", name); }),
              "Error in TEmberDataset.CreateTemporaryIndex - table is not opened.");
    t->DeleteTable();
}

TEST_P(TableOpsTest, IndexFieldNamesRefusesACaseInsensitiveIndex) {
    Store s(GetParam());
    auto t = NewTable(s, Table("CaseIdx"));
    DefinePeople(*t);
    rtl::TIndexDefs defs;
    defs.Add("NameCI", "Name", {rtl::ixCaseInsensitive});
    defs.Add("AgeCI", "Age", {rtl::ixCaseInsensitive});
    t->SetIndexDefs(defs);
    t->CreateTable();
    t->Open();
    EXPECT_EQ(ErrorText([&] { t->SetIndexFieldNames("Name"); }), "Index for fields \"Name\" does not exist.");
    // Case does not matter for a key that is not a string.
    t->SetIndexFieldNames("Age");
    EXPECT_EQ(t->CurrentIndex(), t->IndexDefs().IndexOf("AgeCI"));
    // A case-sensitive index on the same field is taken.
    t->AddIndex("NameCS", "Name", {});
    t->SetIndexFieldNames("Name");
    EXPECT_EQ(t->CurrentIndex(), t->IndexDefs().IndexOf("NameCS"));
    t->Close();
    t->DeleteTable();
}

INSTANTIATE_TEST_SUITE_P(Stores, TableOpsTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(KindName(i.param)); });

// Stores named only by the table component. The session keeps the
// databases it makes for them; each test frees them at its end.

TEST(TableOpsStoreTest, CreateTableMakesAMissingDatabaseFile) {
    const SessionDatabases cleanup;
    TempFolder tmp;
    const std::string file = tmp.Path() + "/new.edb";
    auto t = std::make_unique<TEmberTable>(nullptr);
    t->SetDatabaseFileName(file);
    t->SetTableName("People");
    DefinePeople(*t);
    ASSERT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(t->Exists());
    t->CreateTable();
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(t->Exists());
    t->Open();
    AppendPerson(*t, "anna", 1);
    t->Close();
    t->DeleteTable();
    EXPECT_FALSE(t->Exists());
}

// No database component holds "MEMORY" open here: the table lives between
// its operations, and deleting it leaves no database behind.
TEST(TableOpsStoreTest, AnInMemoryTableWithoutDatabaseNamesGoesToMemory) {
    TEmberSession* session = emGetDefaultSession();
    const int databases = session->DatabaseCount();
    auto t = std::make_unique<TEmberTable>(nullptr);
    t->SetInMemory(true);
    t->SetTableName("NoNamesMem");
    DefinePeople(*t);
    t->CreateTable();
    EXPECT_EQ(t->DatabaseName(), "MEMORY");
    EXPECT_TRUE(t->Exists());
    t->Open();
    AppendPerson(*t, "anna", 1);
    EXPECT_EQ(t->RecordCount(), 1);
    t->Close();
    t->DeleteTable();
    EXPECT_FALSE(t->Exists());
    EXPECT_EQ(session->DatabaseCount(), databases);
    // A work table made and dropped the same way.
    t->CreateWorkTable(10);
    EXPECT_TRUE(t->Exists());
    t->DropWorkTable();
    EXPECT_EQ(session->DatabaseCount(), databases);
}

TEST(TableOpsStoreTest, ExistsLooksInTheFolderADatabaseNamePathNames) {
    const SessionDatabases cleanup;
    TempFolder tmp;
    {
        // The table is made through a database component that goes again.
        Store s(Kind::Folder, tmp.Path());
        CreatePeople(s, "People");
    }
    TempFolder elsewhere;
    auto t = std::make_unique<TEmberTable>(nullptr);
    t->SetDatabaseName(tmp.Path());
    t->SetTableName("People");
    EXPECT_TRUE(t->Exists());
    t->SetTableName("Nobody");
    EXPECT_FALSE(t->Exists());
    t->SetDatabaseName(elsewhere.Path());
    t->SetTableName("People");
    EXPECT_FALSE(t->Exists());
    // A folder that does not exist holds no table and is not made.
    t->SetDatabaseName(tmp.Path() + "/missing");
    EXPECT_FALSE(t->Exists());
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "/missing"));
}

TEST(TableOpsStoreTest, SettingInMemoryOffSavesTheTableToTheFolder) {
    TempFolder tmp;
    Store s(Kind::Folder, tmp.Path());
    auto t = NewTable(s, "Saved");
    t->SetInMemory(true);
    DefinePeople(*t);
    t->CreateTable();
    t->Open();
    AppendPerson(*t, "anna", 25);
    AppendPerson(*t, "bert", 30);
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "/Saved.dat"));
    t->SetInMemory(false);
    EXPECT_TRUE(t->Active());
    EXPECT_FALSE(t->InMemory());
    EXPECT_TRUE(std::filesystem::exists(tmp.Path() + "/Saved.dat"));
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"anna", "bert"}));
    t->Close();
    // The in-memory copy is gone.
    auto mem = NewTable(s, "Saved");
    mem->SetInMemory(true);
    EXPECT_FALSE(mem->Exists());
    EXPECT_EQ(ErrorText([&] { t->InternalSaveTable(); }), "TEmberDataset.InternalSaveTable - table is not opened.");
    t->Open();
    EXPECT_EQ(ErrorText([&] { t->InternalSaveTable(); }),
              "TEmberDataset.InternalSaveTable - table is not in in-memory mode.");
    t->Close();
}

}  // namespace

namespace {

TEST(TableOpsStoreTest, RebuildingAllIndexesReportsOneCompletionEvent) {
    TempFolder tmp, copy;
    {
        Store s(Kind::Folder, tmp.Path());
        auto t = NewTable(s, "People");
        DefinePeople(*t);
        t->CreateTable();
        t->Open();
        AppendPerson(*t, "bert", 2);
        AppendPerson(*t, "anna", 1);
        // The files as a crash would leave them: records written, the index
        // file not vouching for its arrays.
        t->DMHandle()->FlushBuffers();
        for (const char* ext : {".dat", ".idx"})
            std::filesystem::copy_file(tmp.Path() + "/People" + ext, copy.Path() + "/People" + ext);
        t->Close();
    }
    Store s(Kind::Folder, copy.Path());
    auto t = NewTable(s, "People");
    struct Event {
        double percent;
        bool start, finish;
    };
    std::vector<Event> events;
    t->OnBuildIndexesProgress = [&](TEmberDataset* sender, double percent, bool start, bool finish) {
        EXPECT_EQ(sender, t.get());
        events.push_back({percent, start, finish});
    };
    t->SetIndexName("ByName");
    t->Open();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].percent, 100);
    EXPECT_FALSE(events[0].start);
    EXPECT_TRUE(events[0].finish);
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"anna", "bert"}));
    t->Close();
}

}  // namespace
