// Importing a table from any dataset and restructuring a table in place.

#include "dataset/DatasetTestUtil.h"
#include "platform/ArrayDataSet.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace dstest;

// Every test of this fixture runs once for each kind of store listed at the end of the file.
// Table() turns a base name into the table name that suits the kind.
class TableImportTest : public ::testing::TestWithParam<Kind> {
protected:
    std::string Table(const std::string& base) const { return TableNameFor(base, GetParam()); }
};

// A source of every kind of field the import maps: kept, converted and
// skipped ones, with an index on a skipped field.
struct Source {
    Source() {
        rtl::TFieldDefs& d = data.FieldDefs();
        d.Add("ID", rtl::ftAutoInc);
        d.Add("Name", rtl::ftFixedChar, 20);
        d.Add("Price", rtl::ftCurrency);
        d.Add("Amount", rtl::ftBCD);
        d.Add("Wide", rtl::ftWideString, 40);
        d.Add("Raw", rtl::ftVarBytes, 8);
        d.Add("Notes", rtl::ftMemo);
        // At 260 characters this name exceeds the limit of 253, so the import cuts it and logs
        // that, but keeps the field.
        d.Add(std::string(260, 'L'), rtl::ftInteger);
        // Unique, so that a repeated name can make a single row fail.
        indexes.Add("ByName", "Name", {rtl::ixUnique});
        // One skipped field is enough to drop the whole index: Name is imported, but Raw is not.
        indexes.Add("ByRaw", "Raw;Name", {});
        link.SetDataSet(&data);
    }
    // Appends one row; the dataset must be open. Amount is stored as twice the price, and empty
    // notes leave the memo null. Raw and the long-named field are not set.
    void Add(std::int32_t id, const std::string& name, double price, const std::u16string& wide,
             const std::string& notes) {
        data.Append();
        data.FieldByName("ID")->SetAsInteger(id);
        data.FieldByName("Name")->SetAsString(name);
        data.FieldByName("Price")->SetAsFloat(price);
        data.FieldByName("Amount")->SetAsFloat(price * 2);
        data.FieldByName("Wide")->SetAsWideString(wide);
        if (!notes.empty()) data.FieldByName("Notes")->SetAsString(notes);
        data.Post();
    }
    ember_test::TArrayDataSet data;
    rtl::TIndexDefs indexes;
    // Declared after data, so it is destroyed first and does not outlive the dataset it points to.
    rtl::TDataSource link{nullptr};
};

TEST_P(TableImportTest, ImportMapsTypesLogsWhatItSkipsAndKeepsIdsAndWideText) {
    Store s(GetParam());
    Source src;
    src.data.Open();
    const std::u16string wide = u"\u65E5\u672C \u0416\u0438\u0437\u043D\u044C";
    src.Add(10, "anna", 1.25, wide, std::string(3000, 'n'));
    // The ids arrive as 10 and then 3, so continuing from the last imported id would give a
    // different result than continuing from the highest.
    src.Add(3, "bert", 2.5, u"plain", "");
    auto t = NewTable(s, Table("Import"));
    std::vector<double> progress;
    t->OnProgress = [&](TEmberDataset*, double percent, TemProgressProcess process) {
        EXPECT_EQ(process, aappImport);
        progress.push_back(percent);
    };
    std::string log;
    // Skipped fields and indexes are only logged and do not make the result false. The import
    // creates the table, fills it and leaves it open.
    EXPECT_TRUE(t->ImportTable(&src.link, &src.indexes, log));
    const std::string longName(253, 'L');
    EXPECT_EQ(log, "Field type not supported! FieldName = Raw. Field skipped.\r\n"
                   "Field name longer than 253 chars is not supported! FieldName = " + longName +
                       " is truncated.\r\n"
                       "Index contains skipped field! IndexName = ByRaw. Index skipped.\r\n");
    // Two rows give three reports, at 0, 50 and 100 percent.
    EXPECT_EQ(progress, (std::vector<double>{0, 50, 100}));
    ASSERT_TRUE(t->Active());
    struct Want {
        const char* name;
        rtl::TFieldType type;
    };
    // Two types change on the way: fixed-length text becomes a plain string and BCD becomes a
    // float. The others keep their type.
    for (const Want& w : {Want{"Name", rtl::ftString}, Want{"Price", rtl::ftCurrency}, Want{"Amount", rtl::ftFloat},
                          Want{"Wide", rtl::ftWideString}, Want{"Notes", rtl::ftMemo}, Want{"ID", rtl::ftAutoInc}}) {
        const rtl::TField* f = t->FindField(w.name);
        ASSERT_NE(f, nullptr) << w.name;
        EXPECT_EQ(f->DataType(), w.type) << w.name;
    }
    EXPECT_EQ(t->FindField("Raw"), nullptr);
    EXPECT_NE(t->FindField(longName), nullptr);
    EXPECT_GE(t->IndexDefs().IndexOf("ByName"), 0);
    EXPECT_LT(t->IndexDefs().IndexOf("ByRaw"), 0);

    ASSERT_EQ(t->RecordCount(), 2);
    ASSERT_TRUE(t->Locate("Name", rtl::Variant(std::string("anna")), {}));
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 10);
    // 1.25 and its double 2.5 are exact in binary, so comparing for equality is sound even after
    // the trip through currency and BCD fields.
    EXPECT_EQ(t->FieldByName("Price")->AsFloat(), 1.25);
    EXPECT_EQ(t->FieldByName("Amount")->AsFloat(), 2.5);
    EXPECT_EQ(t->FieldByName("Wide")->AsWideString(), wide);
    EXPECT_EQ(t->FieldByName("Notes")->AsString(), std::string(3000, 'n'));
    ASSERT_TRUE(t->Locate("Name", rtl::Variant(std::string("bert")), {}));
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 3);
    EXPECT_TRUE(t->FieldByName("Notes")->IsNull());
    // The next record continues after the highest imported id.
    t->Append();
    t->FieldByName("Name")->SetAsString("carl");
    t->Post();
    // The highest imported id is 10, so the new row gets 11.
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 11);
    t->Close();
    t->DeleteTable();
}

TEST_P(TableImportTest, ImportOfAnEmptySourceAndOfRowsThatFail) {
    Store s(GetParam());
    Source src;
    src.data.Open();
    auto t = NewTable(s, Table("ImportEmpty"));
    std::vector<double> progress;
    t->OnProgress = [&](TEmberDataset*, double percent, TemProgressProcess) { progress.push_back(percent); };
    std::string log;
    // An open source without rows still creates the table and counts as success. The index list
    // may be null.
    EXPECT_TRUE(t->ImportTable(&src.link, nullptr, log));
    // Without rows there is a single report, at 100.
    EXPECT_EQ(progress, std::vector<double>{100});
    EXPECT_EQ(t->RecordCount(), 0);
    t->Close();

    // A duplicate under a unique index fails that row alone.
    src.Add(1, "anna", 1, u"", "");
    src.Add(2, "anna", 2, u"", "");
    src.Add(3, "bert", 3, u"", "");
    log.clear();
    // Rows 1 and 2 are both "anna" and ByName is unique, so row 2 is refused. The import goes on
    // to row 3 and returns false, leaving two records.
    EXPECT_FALSE(t->ImportTable(&src.link, &src.indexes, log));
    // Searched for instead of compared whole, because the log also holds the lines about skipped
    // fields and the skipped index.
    EXPECT_NE(log.find("Insert records error, record number = !2\r\n"), std::string::npos) << log;
    EXPECT_EQ(t->RecordCount(), 2);
    t->Close();
    t->DeleteTable();
}

TEST_P(TableImportTest, ImportRefusals) {
    Store s(GetParam());
    auto t = NewTable(s, Table("ImportBad"));
    std::string log;
    // The refusals are checked from the outside in: the source pointer, then its dataset, then the
    // field definitions, then the fields that survive the mapping.
    EXPECT_EQ(ErrorText([&] { t->ImportTable(nullptr, nullptr, log); }),
              "Error in TEmberDataset.ImportTable - dataSource 0 pointer.");
    rtl::TDataSource empty(nullptr);
    EXPECT_EQ(ErrorText([&] { t->ImportTable(&empty, nullptr, log); }),
              "Error in TEmberDataset.ImportTable - dataSet 0 pointer.");
    // A dataset that defines no fields gets the same "0 pointer" wording as a missing one.
    ember_test::TArrayDataSet none;
    empty.SetDataSet(&none);
    EXPECT_EQ(ErrorText([&] { t->ImportTable(&empty, nullptr, log); }),
              "Error in TEmberDataset.ImportTable - dataSet.FieldDefs 0 pointer.");
    // A field list that is not empty passes the earlier check, but its only field has an
    // unsupported type, so nothing is left to create a table from.
    none.FieldDefs().Add("Raw", rtl::ftVarBytes, 4);
    none.Open();
    EXPECT_EQ(ErrorText([&] { t->ImportTable(&empty, nullptr, log); }), "Cannot create table without fields");
    EXPECT_EQ(log,
              "Field type not supported! FieldName = Raw. Field skipped.\r\n"
              "All fields in table were skipped, so table is also skipped.\r\n");
    // The refusals leave no table behind, and t is not left attached to a database.
    EXPECT_FALSE(t->Exists());
    EXPECT_EQ(t->Database(), nullptr);
}

// People rows by record id.
std::map<std::int32_t, std::string> Rows(TEmberDataset& t) {
    // Keyed by id, so two snapshots compare equal whatever order the rows are read in. Values are
    // taken as text, which lets an Age stored as a number match the same Age stored as a string.
    // Notes and Extra are added only where the table has them. The dataset must be open and is
    // left at its end.
    std::map<std::int32_t, std::string> out;
    t.First();
    while (!t.Eof()) {
        std::string row = t.FieldByName("Name")->AsString() + "|" + t.FieldByName("Age")->AsString();
        if (rtl::TField* f = t.FindField("Notes")) row += "|" + f->AsString();
        if (rtl::TField* f = t.FindField("Extra")) row += "|" + (f->IsNull() ? std::string("null") : f->AsString());
        out[t.FieldByName("ID")->AsInteger()] = row;
        t.Next();
    }
    return out;
}

// A People table with a memo field and holes in its record ids.
std::unique_ptr<TEmberTable> PeopleWithHoles(const Store& s, const std::string& name, const std::string& password) {
    // Builds six rows, p0 to p5 with ids 1 to 6, then deletes two, leaving ids 2, 3, 5 and 6. A
    // copy that numbered its rows afresh would give 1 to 4 and be noticed. The table is returned
    // closed.
    auto t = NewTable(s, name);
    CatalogFields(t->FieldDefs());
    t->FieldDefs().Add("Notes", rtl::ftMemo);
    t->IndexDefs().Add("ByName", "Name", {});
    // An empty password means a plain table. Encryption and password are set before CreateTable,
    // so the table is encrypted from the start.
    t->SetEncrypted(!password.empty());
    t->SetPassword(password);
    t->CreateTable();
    t->Open();
    for (int i = 0; i < 6; ++i) {
        AppendPerson(*t, "p" + std::to_string(i), i * 10);
        // AppendPerson takes no note, so the memo is written by a second edit of the row just
        // added.
        t->Edit();
        t->FieldByName("Notes")->SetAsString("note " + std::to_string(i));
        t->Post();
    }
    t->First();
    t->Delete();  // id 1
    t->Locate("Name", rtl::Variant(std::string("p3")), {});
    t->Delete();  // id 4
    t->Close();
    return t;
}

TEST_P(TableImportTest, RestructureKeepsRecordIdsAndValuesOfKeptFields) {
    Store s(GetParam());
    auto t = PeopleWithHoles(s, Table("Restr"), "");
    t->Open();
    const auto before = Rows(*t);
    t->Close();
    // Score goes, Extra comes, Age becomes a string.
    t->FieldDefs().Clear();
    // The new definitions describe the whole table, so fields to be kept are listed again under
    // their old names. Leaving a field out, as with Score, drops it.
    t->FieldDefs().Add("ID", rtl::ftAutoInc);
    t->FieldDefs().Add("Name", rtl::ftString, 20);
    t->FieldDefs().Add("Age", rtl::ftString, 10);
    t->FieldDefs().Add("Notes", rtl::ftMemo);
    t->FieldDefs().Add("Extra", rtl::ftInteger);
    t->IndexDefs().Clear();
    t->IndexDefs().Add("ByAge", "Age", {});
    std::vector<double> progress;
    t->OnProgress = [&](TEmberDataset*, double percent, TemProgressProcess process) {
        EXPECT_EQ(process, aappRestructure);
        progress.push_back(percent);
    };
    // The leading false leaves the password alone, so the empty string after it has no effect.
    // 1024 is the BLOB block size, which is read back after reopening.
    t->RestructureTable(false, "", 1024, clDefault);
    EXPECT_FALSE(t->Active());
    EXPECT_EQ(t->TableName(), Table("Restr"));
    // As in the import, there is one report more than there are rows: four rows, five reports,
    // ending at 100.
    EXPECT_EQ(progress.size(), 5u);
    EXPECT_EQ(progress.back(), 100);
    // The backup made during the work must be gone once the restructure has succeeded.
    EXPECT_FALSE(NewTable(s, Table("Restr") + "_backup")->Exists());
    t->Open();
    EXPECT_EQ(t->FindField("Score"), nullptr);
    EXPECT_EQ(t->FieldByName("Age")->DataType(), rtl::ftString);
    EXPECT_GE(t->IndexDefs().IndexOf("ByAge"), 0);
    EXPECT_EQ(t->BLOBBlockSize(), 1024);
    std::map<std::int32_t, std::string> want;
    // Old rows have no value for the new field, so each expected row is the old text followed by
    // "|null".
    for (const auto& [id, row] : before) want[id] = row + "|null";
    EXPECT_EQ(Rows(*t), want);
    t->Append();
    t->FieldByName("Name")->SetAsString("new");
    t->Post();
    // Only four rows are left, but the highest id is 6, so the next is 7. The counter follows the
    // kept ids and not the row count.
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 7);
    t->Close();
    t->DeleteTable();
}

TEST_P(TableImportTest, RestructureFailingHalfWayPutsTheOriginalTableBack) {
    Store s(GetParam());
    auto t = PeopleWithHoles(s, Table("RestrFail"), "");
    t->Open();
    const auto before = Rows(*t);
    t->Close();
    // A table named like the backup exists already: the backup takes the
    // next free name, and the stranger is left alone.
    auto stranger = NewTable(s, Table("RestrFail") + "_backup");
    stranger->FieldDefs().Add("X", rtl::ftInteger);
    stranger->CreateTable();

    // Each case adds one change that makes the restructure fail. error is the start of the
    // expected message; further detail may follow it.
    struct Case {
        const char* what;
        std::function<void(TEmberDataset&)> define;
        std::string error;
    };
    const Case cases[] = {
        {"a field the table cannot take",
         [](TEmberDataset& d) { d.FieldDefs().Add("Bad.Name", rtl::ftInteger); },
         "Error in TEmberDataset.RestructureTable - Invalid field name \"Bad.Name\". "},
        {"a new required field",
         [](TEmberDataset& d) { d.FieldDefs().Add("Must", rtl::ftInteger, 0, true); },
         "Error in TEmberDataset.RestructureTable - error while saving data. Restructure aborted. "
         "Field 'Must' must have a value"},
        {"a unique index the values break",
         [](TEmberDataset& d) {
             // Changes the existing definition in place. As an integer, Score does not hold
             // distinct values in these rows, so the unique index refuses one while the data is
             // saved.
             d.FieldDefs().Find("Score").SetDataType(rtl::ftInteger);
             d.IndexDefs().Add("ByScore", "Score", {rtl::ixUnique});
         },
         "Error in TEmberDataset.RestructureTable - error while saving data. Restructure aborted. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The definitions are rebuilt for each case, so a bad field or index from one case cannot
        // spoil the next.
        t->FieldDefs().Clear();
        CatalogFields(t->FieldDefs());
        t->FieldDefs().Add("Notes", rtl::ftMemo);
        t->IndexDefs().Clear();
        c.define(*t);
        const std::string error = ErrorText([&] { t->RestructureTable(false, "", 512, clNone); });
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        EXPECT_FALSE(t->Active());
        EXPECT_EQ(t->TableName(), Table("RestrFail"));
        // "_backup" is taken by the stranger, so the backup is named "_backup0". Once the original
        // is back, that name must be free again.
        EXPECT_FALSE(NewTable(s, Table("RestrFail") + "_backup0")->Exists());
        EXPECT_TRUE(stranger->Exists());
        // Reopening shows that the rollback restored the old rows under their old ids as well as
        // the old structure.
        t->Open();
        EXPECT_EQ(Rows(*t), before);
        EXPECT_EQ(t->FindField("Must"), nullptr);
        t->Close();
    }
    stranger->DeleteTable();
    t->DeleteTable();
}

TEST_P(TableImportTest, RestructureOfAnEncryptedTableKeepsOrChangesItsPassword) {
    Store s(GetParam());
    auto t = PeopleWithHoles(s, Table("RestrEnc"), "old");
    t->Open();
    const auto before = Rows(*t);
    t->Close();
    // True only if a fresh table object opens with this password, finds the original rows, and the
    // table is encrypted exactly when the password is not empty. So opens("") also proves that the
    // table was decrypted. The fresh object keeps the password held by t out of the result.
    auto opens = [&](const std::string& password) {
        auto r = NewTable(s, Table("RestrEnc"));
        r->SetPassword(password);
        try {
            r->Open();
        } catch (const std::exception&) {
            return false;
        }
        const bool same = Rows(*r) == before;
        const bool encrypted = r->Encrypted();
        r->Close();
        return same && encrypted == !password.empty();
    };
    // The password is not being changed: the table stays encrypted.
    t->FieldDefs().Clear();
    t->IndexDefs().Clear();
    // Reads the definitions back from the table itself, so the restructure keeps the same fields
    // and only the handling of the password is tested.
    t->UpdateFieldDefs();
    // With false in front, the empty password is ignored and "old" stays valid.
    t->RestructureTable(false, "", 512, clNone);
    EXPECT_TRUE(opens("old"));
    EXPECT_FALSE(opens("new"));
    EXPECT_FALSE(NewTable(s, Table("RestrEnc") + "_backup")->Exists());
    // A new password.
    t->RestructureTable(true, "new", 512, clNone);
    EXPECT_TRUE(opens("new"));
    EXPECT_FALSE(opens("old"));
    // An empty new password decrypts.
    t->SetPassword("new");
    // The same empty password as in the first call, but with true in front it counts as the new
    // one and removes the encryption.
    t->RestructureTable(true, "", 512, clNone);
    EXPECT_TRUE(opens(""));
    t->DeleteTable();
}

TEST_P(TableImportTest, RestructureAndImportRefuseABusyTable) {
    Store s(GetParam());
    auto t = PeopleWithHoles(s, Table("RestrBusy"), "");
    // A second object holds the table open while t is closed, which gives two different refusals:
    // t is told that the table is busy, other that it is itself opened.
    auto other = OpenTable(s, Table("RestrBusy"));
    const std::string busy = " - Table is busy, table " + Table("RestrBusy");
    EXPECT_EQ(ErrorText([&] { t->RestructureTable(false, "", 512, clNone); }),
              "TEmberDataSet.InternalRestructureTable" + busy);
    Source src;
    // The source is complete and open, so the refusal can only concern the target table.
    src.data.Open();
    std::string log;
    EXPECT_EQ(ErrorText([&] { t->ImportTable(&src.link, nullptr, log); }), "TEmberDataSet.InternalImportTable" + busy);
    EXPECT_EQ(ErrorText([&] { other->RestructureTable(false, "", 512, clNone); }),
              "Error in TEmberDataset.InternalRestructureTable - table is opened.");
    EXPECT_EQ(ErrorText([&] { other->ImportTable(&src.link, nullptr, log); }),
              "Error in TEmberDataset.InternalImportTable - table is opened.");
    // Releasing other gives up its hold on the table, so that t can delete it.
    other.reset();
    t->DeleteTable();
}

// Runs the whole suite for a folder, a single file and memory. KindName supplies the suffix of
// each test name, so its results must differ between kinds and suit a test name.
INSTANTIATE_TEST_SUITE_P(Stores, TableImportTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(KindName(i.param)); });

}  // namespace
