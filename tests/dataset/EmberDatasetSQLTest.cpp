// The operations the SQL engine uses on a dataset: the column projection,
// typed field values, the SQL insert buffer, the row condition, row limits,
// DISTINCT, the list-update bracket and the last record id.

#include "dataset/DatasetTestUtil.h"
#include "support/ErrorCode.h"
#include "storage/ETblValueOps.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace {

using namespace dstest;

// A row condition made of a function over the dataset's typed field access.
class TestCondition final : public TETblRowCondition {
public:
    explicit TestCondition(std::function<void(TEmberDataset&, TETblValue&)> f) : f_(std::move(f)) {}
    const TETblValue& GetValue(TEmberDataset* rowSource) override {
        ++Evaluations;
        f_(*rowSource, result_);
        return result_;
    }
    int Evaluations = 0;

private:
    std::function<void(TEmberDataset&, TETblValue&)> f_;
    TETblValue result_;
};

// Field numbers of the People table (CatalogFields).
constexpr std::int32_t kName = 0, kAge = 1;

// "Age < limit" with SQL's NULL: a NULL Age gives a NULL Boolean.
std::unique_ptr<TestCondition> AgeBelow(int limit) {
    return std::make_unique<TestCondition>([limit](TEmberDataset& ds, TETblValue& r) {
        TETblValue age;
        ds.GetFieldValue(age, kAge, false);
        if (age.IsNull) SetNullValue(r, rtl::ftBoolean);
        else SetBooleanValue(r, GetIntegerValue(age) < limit);
    });
}

std::vector<std::string> Aliases(TEmberDataset& t) {
    std::vector<std::string> out;
    for (rtl::TField* f : t.Fields()) out.push_back(f->FieldName());
    return out;
}

rtl::TStringList Lines(std::initializer_list<const char*> items) {
    rtl::TStringList l;
    for (const char* s : items) l.Add(s);
    return l;
}

class DatasetSQLTest : public ::testing::TestWithParam<Kind> {
protected:
    std::string Table(const std::string& base) const { return TableNameFor(base, GetParam()); }

    std::unique_ptr<TEmberTable> People(const Store& s, const std::string& base) { return OpenSixPeople(s, Table(base)); }
};

TEST_P(DatasetSQLTest, ProjectionMakesUniqueAliasesAndReadsTheMappedColumns) {
    Store s(GetParam());
    auto t = People(s, "Proj");
    struct Case {
        rtl::TStringList names, aliases;
        std::vector<std::string> columns;
    };
    const Case cases[] = {
        {Lines({"Name", "Name"}), Lines({}), {"Name", "Name_1"}},
        {Lines({"Name", "Age"}), Lines({"X", "X"}), {"X", "X_1"}},
        {Lines({"Age", "Name", "Name", "Name"}), Lines({"", "", "", ""}), {"Age", "Name", "Name_1", "Name_2"}},
        {Lines({"age", "ID"}), Lines({"", "Key"}), {"age", "Key"}},
    };
    for (const Case& c : cases) {
        t->SetFieldList(c.names, c.aliases, false);
        EXPECT_TRUE(t->Active());
        EXPECT_TRUE(t->FieldListApplied());
        EXPECT_EQ(Aliases(*t), c.columns);
    }
    // The last projection: Age under "age", the record id under "Key".
    EXPECT_EQ(t->FieldByName("Key")->DataType(), rtl::ftAutoInc);
    t->First();
    EXPECT_EQ(t->FieldByName("age")->AsInteger(), 25);
    EXPECT_EQ(t->FieldByName("Key")->AsInteger(), 1);
    t->Last();
    EXPECT_EQ(t->FieldByName("Key")->AsInteger(), 6);
    EXPECT_EQ(t->FieldByName("age")->AsInteger(), 31);
    // Editing through a projected column writes the stored field.
    t->Edit();
    t->FieldByName("age")->SetAsInteger(32);
    t->Post();
    t->SetFieldList(Lines({"Name", "Age"}), Lines({}), false);
    t->Last();
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "anna");
    EXPECT_EQ(t->FieldByName("Age")->AsInteger(), 32);

    // A close drops the projection; ReapplyFieldList brings it back.
    t->Close();
    t->Open();
    EXPECT_FALSE(t->FieldListApplied());
    EXPECT_EQ(Aliases(*t), (std::vector<std::string>{"Name", "Age", "Score", "ID"}));
    t->ReapplyFieldList();
    EXPECT_EQ(Aliases(*t), (std::vector<std::string>{"Name", "Age"}));

    // An unknown column raises 13 and leaves the dataset unopened anew.
    std::string message;
    EXPECT_EQ(ErrorCode([&] { t->SetFieldList(Lines({"Name", "Nope"}), Lines({}), false); }, &message), 13);
    EXPECT_NE(message.find("Field name = 'Nope'"), std::string::npos) << message;
    t->Close();

    // A closed dataset is opened by its projection and lets its table go on close.
    auto u = NewTable(s, Table("Proj"));
    u->SetFieldList(Lines({"ID", "Name"}), Lines({}), false);
    EXPECT_TRUE(u->Active());
    EXPECT_EQ(Aliases(*u), (std::vector<std::string>{"ID", "Name"}));
    EXPECT_EQ(u->RecordCount(), 6);
    // With keepOnly only the lists change.
    u->SetFieldList(Lines({"Age"}), Lines({}), true);
    EXPECT_EQ(Aliases(*u), (std::vector<std::string>{"ID", "Name"}));
    u->Close();
    EXPECT_EQ(u->DMHandle(), nullptr);
    EXPECT_EQ(u->Database(), nullptr);
}

TEST_P(DatasetSQLTest, TypedValuesReadAndWriteEveryKindOfField) {
    Store s(GetParam());
    CreateTable(s, Table("Typed"), [](rtl::TFieldDefs& f, rtl::TIndexDefs&) {
        f.Add("ID", rtl::ftAutoInc);
        f.Add("S", rtl::ftString, 10);
        f.Add("Small", rtl::ftSmallint);
        f.Add("D", rtl::ftDate);
        f.Add("DT", rtl::ftDateTime);
        f.Add("W", rtl::ftWideString, 8);
        f.Add("M", rtl::ftMemo);
    });
    auto t = OpenTable(s, Table("Typed"));
    enum { S, Small, D, DT, W, M };
    t->Append();
    TETblValue v;
    SetStringValue(v, "abcdefghij");
    t->SetFieldValue(v, S);
    SetStringValue(v, "xy");  // shorter: no tail of the former text remains
    t->SetFieldValue(v, S);
    SetIntegerValue(v, -3);  // an Integer into a SmallInt field
    t->SetFieldValue(v, Small);
    SetDateValue(v, rtl::EncodeDate(2026, 12, 13));
    t->SetFieldValue(v, D);
    SetWideStringValue(v, u"\u00e9t\u00e9");
    t->SetFieldValue(v, W);
    SetStringValue(v, "a memo text");
    t->SetFieldValue(v, M);
    // Read back from the unposted buffer, the memo from the BLOB cache.
    t->GetFieldValue(v, S, true);
    EXPECT_EQ(GetStringValue(v), "xy");
    t->GetFieldValue(v, M, true);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Data), static_cast<std::size_t>(v.DataSize)), "a memo text");
    t->Post();

    struct Case {
        std::int32_t field;
        std::uint8_t type;
        bool isNull;
        std::string text;  // the value converted to String
    };
    const Case cases[] = {
        {-1, rtl::ftAutoInc, false, "1"},
        {S, rtl::ftString, false, "xy"},
        {Small, rtl::ftSmallint, false, "-3"},
        {D, rtl::ftDate, false, ""},
        {DT, rtl::ftDateTime, true, ""},  // never set: NULL
        {M, rtl::ftMemo, false, ""},
    };
    for (const bool copy : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.field);
            TETblValue r;
            t->GetFieldValue(r, c.field, copy);
            EXPECT_EQ(r.DataType, c.type);
            EXPECT_EQ(r.IsNull, c.isNull);
            EXPECT_EQ(r.DataNotOwned, !copy && c.type != rtl::ftMemo);
            if (!c.text.empty()) {
                ConvertValue(r, rtl::ftString);
                EXPECT_EQ(GetStringValue(r), c.text);
            }
        }
    }
    TETblValue r;
    t->GetFieldValue(r, D, true);
    EXPECT_EQ(GetDateTimeValue(r), rtl::EncodeDate(2026, 12, 13));
    t->GetFieldValue(r, W, true);
    EXPECT_EQ(GetWideStringValue(r), u"\u00e9t\u00e9");
    t->GetFieldValue(r, M, false);
    EXPECT_FALSE(r.DataNotOwned) << "a BLOB value is always a copy";
    EXPECT_EQ(r.DataSize, 11);

    // Empty texts and day-0 dates store NULL; so does a NULL.
    t->Edit();
    SetStringValue(v, "");
    t->SetFieldValue(v, S);
    std::int32_t day0 = 0;
    TETblValue zero;
    BorrowValue(zero, rtl::ftDate, reinterpret_cast<std::uint8_t*>(&day0), 4);
    t->SetFieldValue(zero, D);
    SetNullValue(v, rtl::ftSmallint);
    t->SetFieldValue(v, Small);
    t->Post();
    for (const std::int32_t f : {S, D, Small}) {
        t->GetFieldValue(r, f, true);
        EXPECT_TRUE(r.IsNull) << f;
        EXPECT_TRUE(t->Fields()[f]->IsNull()) << f;
    }

    // Field numbers out of range and a closed table.
    EXPECT_EQ(ErrorCode([&] { t->GetFieldValue(r, 7, true); }), 9);
    EXPECT_EQ(ErrorCode([&] { t->GetFieldValue(r, -2, true); }), 9);
    t->Close();
    EXPECT_EQ(ErrorCode([&] { t->GetFieldValue(r, 0, true); }), 7);
}

TEST_P(DatasetSQLTest, SQLInsertWritesRowsWithFreshOrGivenIds) {
    Store s(GetParam());
    auto t = People(s, "Ins");
    TETblValue v;
    auto insert = [&](const char* name, std::optional<int> id) {
        t->BeginSQLInsert();
        EXPECT_EQ(t->State(), rtl::dsInsert);
        SetStringValue(v, name);
        t->SetFieldValue(v, kName);
        if (id) {
            SetIntegerValue(v, *id);
            t->SetFieldValue(v, -1);
        }
        t->EndSQLInsert();
        EXPECT_EQ(t->State(), rtl::dsBrowse);
    };
    insert("sql1", std::nullopt);
    insert("sql2", std::nullopt);
    insert("given", 50);
    insert("after", std::nullopt);
    // A row cancelled half-way writes nothing.
    t->BeginSQLInsert();
    SetStringValue(v, "cancelled");
    t->SetFieldValue(v, kName);
    t->Cancel();
    EXPECT_FALSE(t->InSQLInsert());

    std::map<std::string, int> ids;
    t->First();
    while (!t->Eof()) {
        ids[t->FieldByName("Name")->AsString()] = t->FieldByName("ID")->AsInteger();
        t->Next();
    }
    EXPECT_EQ(ids.count("cancelled"), 0u);
    EXPECT_EQ(ids["sql1"], 7);
    EXPECT_EQ(ids["sql2"], 8);
    EXPECT_EQ(ids["given"], 50);
    EXPECT_EQ(ids["after"], 51);
    EXPECT_EQ(t->RecordCount(), 10);
    EXPECT_EQ(t->GetLastRecordId(), 51);

    // The next appended record takes the id SetLastRecordId names.
    t->SetLastRecordId(100);
    AppendPerson(*t, "hundred", 1);
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 100);
}

// An edit may give the record a free record id: the post finds the record
// by the id it had, every index follows, and a taken id is a key violation.
TEST_P(DatasetSQLTest, AnEditMayGiveTheRecordAFreeId) {
    Store s(GetParam());
    auto t = People(s, "NewId");
    t->AddIndex("UniqueName", "Name;Age", rtl::TIndexOptions{rtl::ixUnique});
    TETblValue v;
    auto moveTo = [&](int from, int to) {
        ASSERT_TRUE(t->Locate("ID", from, {}));
        t->Edit();
        SetIntegerValue(v, to);
        t->SetFieldValue(v, -1);
        t->Post();
    };
    moveTo(3, 40);
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 40);
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "carl");
    EXPECT_LT(t->PhysRecNoOfRecordId(3), 0);
    EXPECT_GE(t->PhysRecNoOfRecordId(40), 0);
    EXPECT_EQ(t->RecordCount(), 6);
    std::string message = ErrorText([&] { moveTo(40, 1); });
    EXPECT_EQ(message.rfind("TEmberDataSet.InternalPost - key violation.", 0), 0u) << message;
    t->Cancel();
    // The record-id order and the secondary indexes hold the moved record.
    t->Close();
    t->Open();
    std::vector<int> ids;
    for (t->First(); !t->Eof(); t->Next()) ids.push_back(t->FieldByName("ID")->AsInteger());
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 4, 5, 6, 40}));
    ExpectIndexesInOrder(*s.Dm(Table("NewId")));
    AppendPerson(*t, "next", 1);
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 41);
}

TEST_P(DatasetSQLTest, RowConditionLimitsAndDistinctShapeTheList) {
    Store s(GetParam());
    auto t = People(s, "Cond");
    const auto below31 = AgeBelow(31);  // anna 25, Dora 30, Emil 20; NULL hides Bert
    t->SetSQLCondition(below31.get());
    t->Refresh();
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"anna", "Dora", "Emil"}));

    // Row limits count matching rows only.
    struct Limits {
        int first, count;
        std::vector<std::string> names;
    };
    const Limits limits[] = {
        {2, 1, {"Dora"}}, {1, 2, {"anna", "Dora"}}, {3, 5, {"Emil"}}, {-1, 0, {}}, {4, -1, {}}, {0, -1, {"anna", "Dora", "Emil"}},
    };
    for (const Limits& l : limits) {
        t->SetRowLimits(l.first, l.count);
        t->Refresh();
        EXPECT_EQ(t->RecordCount(), static_cast<int>(l.names.size()));
        EXPECT_EQ(Names(*t), l.names) << l.first << "," << l.count;
    }
    t->SetRowLimits(-1, -1);

    // A record posted through the dataset follows the condition in place.
    AppendPerson(*t, "Fred", 10);
    AppendPerson(*t, "Gina", 60);
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"anna", "Dora", "Emil", "Fred"}));
    t->First();
    t->Edit();
    t->FieldByName("Age")->SetAsInteger(70);
    t->Post();
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"Dora", "Emil", "Fred"}));

    // Without the condition, DISTINCT on Name keeps one row per name.
    t->SetSQLCondition(nullptr);
    t->SetDistinctFields("Name");
    EXPECT_EQ(t->RecordCount(), 7);
    // DISTINCT after a condition that hides a duplicate's neighbour keeps
    // the combination that is still visible.
    const auto below50 = AgeBelow(50);  // hides anna 70, keeps anna 31
    t->SetSQLCondition(below50.get());
    t->Refresh();
    const std::vector<std::string> names = Names(*t);
    EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
              (std::multiset<std::string>{"anna", "carl", "Dora", "Emil", "Fred"}));
    t->SetDistinctFields("");
    t->SetSQLCondition(nullptr);
    t->Refresh();
    EXPECT_EQ(t->RecordCount(), 8);
}

TEST_P(DatasetSQLTest, ANonBooleanConditionFailsTheRebuildUntilItIsRemoved) {
    Store s(GetParam());
    auto t = People(s, "Bad");
    TestCondition integer([](TEmberDataset&, TETblValue& r) { SetIntegerValue(r, 1); });
    t->SetSQLCondition(&integer);
    std::string message;
    EXPECT_EQ(ErrorCode([&] { t->Refresh(); }, &message), 54);
    EXPECT_NE(message.find("Filter type = 3"), std::string::npos) << message;
    EXPECT_EQ(ErrorCode([&] { t->RecordCount(); }), 54) << "the next access tries again";
    t->SetSQLCondition(nullptr);
    t->Refresh();
    EXPECT_EQ(t->RecordCount(), 6);
    // The one-record test of a posted record raises 1071.
    t->SetSQLCondition(&integer);
    EXPECT_EQ(ErrorCode([&] { AppendPerson(*t, "x", 1); }), 1071);
    t->Cancel();
    t->SetSQLCondition(nullptr);
    t->Refresh();
    EXPECT_EQ(t->RecordCount(), 6) << "a refused record is not written";
}

TEST_P(DatasetSQLTest, TheListUpdateBracketDefersRebuildsAndRefusesPositions) {
    Store s(GetParam());
    auto t = People(s, "Bracket");
    auto other = OpenTable(s, Table("Bracket"));
    const auto below31 = AgeBelow(31);
    t->SetSQLCondition(below31.get());
    t->BeginListUpdate();
    t->BeginListUpdate();
    EXPECT_TRUE(t->InListUpdate());
    EXPECT_EQ(ErrorCode([&] { t->FindListPositionByRecordId(1, false, false); }), 1089);
    // Changes meanwhile are seen once the outermost bracket closes.
    AppendPerson(*other, "Hugo", 5);
    t->EndListUpdate(false);
    EXPECT_TRUE(t->InListUpdate());
    below31->Evaluations = 0;
    t->EndListUpdate(false);
    EXPECT_FALSE(t->InListUpdate());
    EXPECT_EQ(below31->Evaluations, 7) << "one rebuild over the table's 7 records";
    EXPECT_EQ(t->RecordCount(), 4);
    EXPECT_GE(t->FindListPositionByRecordId(7, false, false), 0);
    // Force closes every level.
    t->BeginListUpdate();
    t->BeginListUpdate();
    t->EndListUpdate(true);
    EXPECT_FALSE(t->InListUpdate());

    // The visible ids as a snapshot: an update loop over it reaches every
    // row, even those its changes hide.
    const std::vector<std::int32_t> ids = t->VisibleRecordIds();
    EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 4, 5, 7}));
    for (const std::int32_t id : ids) {
        ASSERT_TRUE(t->Locate("ID", id, {}));
        t->Edit();
        t->FieldByName("Age")->SetAsInteger(t->FieldByName("Age")->AsInteger() + 100);
        t->Post();
    }
    EXPECT_EQ(t->RecordCount(), 0);
    t->SetSQLCondition(nullptr);
    t->Refresh();
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"anna", "Bert", "carl", "Dora", "Emil", "anna", "Hugo"}));
    t->First();
    EXPECT_EQ(t->FieldByName("Age")->AsInteger(), 125);
}

TEST_P(DatasetSQLTest, WorkTablesLiveInMemoryAsLongAsTheirDataset) {
    Store s(GetParam());
    auto exists = [](const std::string& name) {
        auto probe = std::make_unique<TEmberTable>(nullptr);
        probe->SetDatabaseName("MEMORY");
        probe->SetInMemory(true);
        probe->SetTableName(name);
        return probe->TableExists();
    };
    auto work = NewTable(s, Table("NotThis"));
    work->FieldDefs().Add("Name", rtl::ftString, 10);
    work->FieldDefs().Add("N", rtl::ftInteger);
    work->CreateWorkTable(50);
    const std::string name = work->TableName();
    EXPECT_TRUE(work->WorkTable());
    EXPECT_EQ(name.rfind("@TABLE", 0), 0u) << name;
    EXPECT_LE(name.size(), 11u);
    EXPECT_TRUE(exists(name));
    EXPECT_FALSE(exists(Table("NotThis"))) << "the dataset's former table is not made";
    work->Open();
    TETblValue v;
    for (int i = 0; i < 3; ++i) {
        work->BeginSQLInsert();
        SetIntegerValue(v, i);
        work->SetFieldValue(v, 1);
        work->EndSQLInsert();
    }
    EXPECT_EQ(work->RecordCount(), 3);
    // An explicit drop, then a second work table that goes with its dataset.
    work->DropWorkTable();
    EXPECT_FALSE(work->Active());
    EXPECT_FALSE(work->WorkTable());
    EXPECT_FALSE(exists(name));
    work->CreateWorkTable(50);
    const std::string second = work->TableName();
    EXPECT_NE(second, name);
    work->Open();
    work.reset();
    EXPECT_FALSE(exists(second));
}

INSTANTIATE_TEST_SUITE_P(Stores, DatasetSQLTest, ::testing::Values(Kind::Folder, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
