// Locate and Lookup against the visible records list: exact float and
// date-time keys, candidates that the row limits or DISTINCT leave out, and
// a Lookup that leaves the cursor and an unposted edit alone.

#include "dataset/DatasetTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace dstest;

class DatasetLocateTest : public ::testing::TestWithParam<Kind> {
protected:
    std::string Table(const std::string& base) const { return TableNameFor(base, GetParam()); }
};

TEST_P(DatasetLocateTest, FloatAndDateTimeKeysMatchExactly) {
    Store s(GetParam());
    CreateTable(s, Table("Exact"), [](rtl::TFieldDefs& f, rtl::TIndexDefs& d) {
        f.Add("ID", rtl::ftAutoInc);
        f.Add("Name", rtl::ftString, 10);
        f.Add("X", rtl::ftFloat);
        f.Add("At", rtl::ftDateTime);
        f.Add("Day", rtl::ftDate);
        d.Add("ByX", "X", {});
    });
    auto t = OpenTable(s, Table("Exact"));
    const rtl::TDateTime noon = rtl::EncodeDate(2026, 12, 13) + rtl::EncodeTime(12, 0, 0, 0);
    const rtl::TDateTime noon1ms = rtl::EncodeDate(2026, 12, 13) + rtl::EncodeTime(12, 0, 0, 1);
    struct Row {
        const char* name;
        double x;
        rtl::TDateTime at;
    };
    // Keys that 15 digits or a text without milliseconds cannot tell apart.
    const Row rows[] = {
        {"third", 0.3, noon},
        {"sum", 0.1 + 0.2, noon1ms},
        {"big", 1e20, noon + 1},
        {"bigger", std::nextafter(1e20, 1e21), noon + 1 + rtl::EncodeTime(0, 0, 0, 999)},
    };
    for (const Row& r : rows) {
        t->Append();
        t->FieldByName("Name")->SetAsString(r.name);
        t->FieldByName("X")->SetAsFloat(r.x);
        t->FieldByName("At")->SetAsDateTime(r.at);
        t->FieldByName("Day")->SetAsDateTime(r.at);
        t->Post();
    }
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Through the index on X and by a scan of At.
        ASSERT_TRUE(t->Locate("X", r.x, {}));
        EXPECT_EQ(t->FieldByName("Name")->AsString(), r.name);
        ASSERT_TRUE(t->Locate("At", rtl::Variant::Date(r.at), {}));
        EXPECT_EQ(t->FieldByName("Name")->AsString(), r.name);
        EXPECT_EQ(t->Lookup("X;At", rtl::VarArrayOf({r.x, rtl::Variant::Date(r.at)}), "Name").AsString(), r.name);
    }
    EXPECT_FALSE(t->Locate("X", 0.30000000000000016, {}));
    EXPECT_FALSE(t->Locate("At", rtl::Variant::Date(noon + rtl::EncodeTime(0, 0, 0, 2)), {}));
    // A Date field takes the day of a date-time key; a float key on a
    // String field is compared as its text.
    ASSERT_TRUE(t->Locate("Day", rtl::Variant::Date(noon1ms + 1), {}));
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "big");
    EXPECT_FALSE(t->Locate("Name", 0.5, {}));
}

TEST_P(DatasetLocateTest, CandidatesOutsideTheVisibleListAreNotFound) {
    Store s(GetParam());
    auto t = OpenSixPeople(s, Table("Cut"));
    for (int i = 0; i < 12; ++i) AppendPerson(*t, "z", 100 + i);  // ids 7 .. 18

    std::vector<int> z;
    for (int id = 7; id <= 18; ++id) z.push_back(id);
    struct Case {
        int first, count;
        const char* distinct;
        const char* fields;
        rtl::Variant key;
        std::vector<int> matching;  // the ids whose fields hold the key
        int found;                  // 1 found, 0 not found, -1 either
    };
    const Case cases[] = {
        // Fewer than 10 candidates (an index on Name drives the search).
        {1, 3, "", "Name", std::string("Emil"), {5}, 0},
        {1, 3, "", "Name", std::string("anna"), {1, 6}, 1},
        {3, -1, "", "Name", std::string("anna"), {1, 6}, 1},
        {1, 3, "", "Name;Age", rtl::VarArrayOf({std::string("anna"), 31}), {6}, 0},
        {-1, -1, "Name", "Name;Age", rtl::VarArrayOf({std::string("anna"), 31}), {6}, -1},
        {-1, -1, "Name", "Name;Age", rtl::VarArrayOf({std::string("anna"), 25}), {1}, -1},
        {-1, -1, "Name", "Name", std::string("anna"), {1, 6}, 1},
        {2, 1, "Name", "Name", std::string("anna"), {1, 6}, 0},
        // 10 candidates or more.
        {10, 4, "", "Name", std::string("z"), z, 1},
        {1, 6, "", "Name", std::string("z"), z, 0},
        {-1, -1, "Name", "Name", std::string("z"), z, 1},
        // One condition without an index walks the list.
        {3, 2, "", "Age", 31, {6}, 0},
        {4, 3, "", "Age", 30, {4}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fields) + " first " + std::to_string(c.first) + " count " +
                     std::to_string(c.count) + " distinct " + c.distinct);
        t->SetDistinctFields(c.distinct);
        t->SetRowLimits(c.first, c.count);
        t->Refresh();
        // The answer: the first visible record among the matching ones.
        int expected = 0;
        for (const std::int32_t id : t->VisibleRecordIds()) {
            if (std::find(c.matching.begin(), c.matching.end(), id) == c.matching.end()) continue;
            expected = id;
            break;
        }
        if (c.found >= 0) {
            EXPECT_EQ(expected != 0, c.found == 1);
        }
        t->First();
        const int before = t->IsEmpty() ? 0 : t->FieldByName("ID")->AsInteger();
        const bool found = t->Locate(c.fields, c.key, {});
        EXPECT_EQ(found, expected != 0);
        if (!t->IsEmpty()) {
            EXPECT_EQ(t->FieldByName("ID")->AsInteger(), found ? expected : before);
        }
        const rtl::Variant looked = t->Lookup(c.fields, c.key, "ID");
        EXPECT_EQ(looked.IsNull() ? 0 : looked.AsInteger(), expected);
    }
}

TEST_P(DatasetLocateTest, LookupLeavesTheCursorAndAnUnpostedEditAlone) {
    Store s(GetParam());
    CreatePeople(s, Table("Look"));
    auto t = OpenTable(s, Table("Look"));
    AppendPerson(*t, "anna", 25);
    AppendPerson(*t, "Bert", 33);
    AppendPerson(*t, "carl", 40);
    t->RecNo();
    t->SetRecNo(2);
    t->Edit();
    t->FieldByName("Age")->SetAsInteger(34);
    // The stored values are read; the edit stays pending.
    EXPECT_EQ(t->Lookup("Name", std::string("Bert"), "Age").AsInteger(), 33);
    EXPECT_EQ(t->Lookup("Name", std::string("carl"), "Name;Age")[1].AsInteger(), 40);
    EXPECT_TRUE(t->Lookup("Age", 34, "Name").IsNull());
    EXPECT_EQ(t->State(), rtl::dsEdit);
    EXPECT_EQ(t->FieldByName("Age")->AsInteger(), 34);
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "Bert");
    t->Cancel();
    EXPECT_EQ(t->FieldByName("Age")->AsInteger(), 33);
    EXPECT_EQ(t->RecNo(), 2);
    // A new record in the making stays in the making and posts afterwards.
    t->Append();
    t->FieldByName("Name")->SetAsString("dora");
    EXPECT_EQ(t->Lookup("Age", 25, "Name").AsString(), "anna");
    EXPECT_EQ(t->State(), rtl::dsInsert);
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "dora");
    t->Post();
    EXPECT_EQ(t->RecordCount(), 4);
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "dora");
}

INSTANTIATE_TEST_SUITE_P(Stores, DatasetLocateTest, ::testing::Values(Kind::Folder, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
