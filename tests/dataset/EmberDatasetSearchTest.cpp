// Searches of TEmberDataset by condition: the Filter text over the list,
// Locate, Lookup, the Find operations and OnFilterRecord.

#include "dataset/DatasetTestUtil.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace dstest;

// Checks searches against a small table whose ages, letter case and NULLs decide which records
// should match. Each test has People build its table in the store under test, then sets a filter
// or handler, or searches directly, and compares the visible names or the record under the cursor.
// Most filter checks change the text, call Refresh and then walk the list with Visible.
class DatasetSearchTest : public ::testing::TestWithParam<Kind> {
protected:
    std::string Table(const std::string& base) const { return TableNameFor(base, GetParam()); }

    // People: (anna 25), (Bert NULL), (carl 40), (Dora 30), (NULL name 5).
    std::unique_ptr<TEmberTable> People(const Store& s, const std::string& base, bool ageIndex) {
        // ByName is there in both cases; ByAge is optional, so the same filters can run with and
        // without an index on the field they test.
        CreateTable(s, Table(base), [ageIndex](rtl::TFieldDefs& f, rtl::TIndexDefs& d) {
            CatalogFields(f);
            d.Add("ByName", "Name", {});
            if (ageIndex) d.Add("ByAge", "Age", {});
        });
        auto t = OpenTable(s, Table(base));
        AppendPerson(*t, "anna", 25);
        AppendPerson(*t, "Bert", std::nullopt);
        AppendPerson(*t, "carl", 40);
        AppendPerson(*t, "Dora", 30);
        AppendPerson(*t, "", 5);
        return t;
    }
};

// A set ignores order and merges equal names, so tests that care about the number of records check
// RecordCount as well. The walk leaves the cursor at the end.
std::set<std::string> Visible(TEmberDataset& t) {
    std::set<std::string> out;
    t.First();
    while (!t.Eof()) {
        out.insert(t.FieldByName("Name")->IsNull() ? "(null)" : t.FieldByName("Name")->AsString());
        t.Next();
    }
    return out;
}

TEST_P(DatasetSearchTest, FilterTextSelectsTheListWithAndWithoutAnIndex) {
    Store s(GetParam());
    for (const bool ageIndex : {false, true}) {
        SCOPED_TRACE(ageIndex ? "index on Age" : "no index");
        auto t = People(s, ageIndex ? "FiltIdx" : "FiltScan", ageIndex);
        struct Case {
            const char* filter;
            std::set<std::string> names;
        };
        // In these comparisons a NULL Age ranks below any number: Bert passes < 30 and <> 7 but
        // fails >= 30. A NULL Name, however, fails not like. In the last case not binds tighter
        // than and, so it keeps ages 25 and 5 and drops Bert.
        const Case cases[] = {
            {"[Age] < 30", {"anna", "Bert", "(null)"}},
            {"[Age] >= 30", {"carl", "Dora"}},
            {"[Age] <> 7", {"anna", "Bert", "carl", "Dora", "(null)"}},
            {"[Age] = 30 or [Name] = 'anna'", {"anna", "Dora"}},
            {"[Name] like 'd%'", {}},
            {"[Name] like 'D%'", {"Dora"}},
            {"[Name] not like 'D%'", {"anna", "Bert", "carl"}},
            {"[Age] is null", {"Bert"}},
            {"not [Age] is null and [Age] < 26", {"anna", "(null)"}},
        };
        t->SetFiltered(true);
        for (const Case& k : cases) {
            t->SetFilter(k.filter);
            t->Refresh();
            EXPECT_EQ(Visible(*t), k.names) << k.filter;
        }
        // Case-insensitive options.
        t->SetFilterOptions({rtl::foCaseInsensitive});
        // The same pattern matched nothing in the case table above; only the option makes it find
        // Dora.
        t->SetFilter("[Name] like 'd%'");
        t->Refresh();
        EXPECT_EQ(Visible(*t), (std::set<std::string>{"Dora"}));
        // The list stays right while the dataset changes records.
        t->SetFilterOptions({});
        t->SetFilter("[Age] >= 30");
        t->Refresh();
        AppendPerson(*t, "emil", 50);
        AppendPerson(*t, "fred", 10);  // hidden
        // No Refresh comes between the posts and this count, so Post itself must place the
        // records: carl 40, Dora 30 and emil 50 are in, fred 10 is out.
        EXPECT_EQ(t->RecordCount(), 3);
        t->First();
        t->Edit();
        t->FieldByName("Age")->SetAsInteger(1);  // leaves the filter
        t->Post();
        // The edit took the first record, carl, from 40 to 1, leaving Dora and emil.
        EXPECT_EQ(t->RecordCount(), 2);
        t->SetFiltered(false);
        // The five original records plus emil and fred.
        EXPECT_EQ(t->RecordCount(), 7);
        t->Close();
    }
}

TEST_P(DatasetSearchTest, ABadFilterTextFailsEveryAccessUntilItIsMended) {
    Store s(GetParam());
    auto t = People(s, "BadFilter", false);
    // The unknown field raises nothing here because the dataset is not filtered yet; the error
    // comes when filtering is switched on.
    t->SetFilter("[Nope] = 1");
    EXPECT_NE(ErrorText([&] { t->SetFiltered(true); }).find("Nope"), std::string::npos);
    EXPECT_NE(ErrorText([&] { t->Refresh(); }).find("Nope"), std::string::npos);
    // Filtered is not set again, yet only Dora shows below, so the failed SetFiltered call still
    // left filtering on.
    t->SetFilter("[Age] = 30");
    t->Refresh();
    EXPECT_EQ(Visible(*t), (std::set<std::string>{"Dora"}));
}

TEST_P(DatasetSearchTest, LocateAndLookup) {
    Store s(GetParam());
    auto t = People(s, "Locate", false);
    AppendPerson(*t, "John", 20);
    AppendPerson(*t, "Jo", 21);
    AppendPerson(*t, "JO", 22);
    t->First();
    // A partial key takes the first name that starts with Jo. John was added before Jo, so it wins
    // over the exact match.
    EXPECT_TRUE(t->Locate("Name", std::string("Jo"), {rtl::loPartialKey}));
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "John");
    EXPECT_TRUE(t->Locate("Name", std::string("Jo"), {}));
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "Jo");
    // Both Jo 21 and JO 22 match when case is ignored, while John does not, as the whole name must
    // match.
    EXPECT_TRUE(t->Locate("Name", std::string("jO"), {rtl::loCaseInsensitive}));
    EXPECT_EQ(t->FieldByName("Age")->AsInteger(), 21) << "the first by the current index";
    // A NULL key finds nothing, even though one record has a NULL Name.
    EXPECT_FALSE(t->Locate("Name", rtl::Variant::Null(), {}));
    EXPECT_FALSE(t->Locate("Name", std::string("nobody"), {}));
    EXPECT_EQ(t->FieldByName("Age")->AsInteger(), 21) << "a failed Locate does not move";
    // Key values pair with the field names by position. JO was the eighth record added, hence
    // RecNo 8 below.
    EXPECT_TRUE(t->Locate("Name;Age", rtl::VarArrayOf({std::string("JO"), 22}), {}));
    EXPECT_EQ(t->RecNo(), 8);

    // Lookup reads another record's values and leaves the cursor and its
    // pending state alone.
    t->First();
    // Several result fields come back as an array in the order they are named; a single field
    // comes back as a plain value.
    const rtl::Variant v = t->Lookup("Age", 40, "Name;Age");
    ASSERT_TRUE(v.IsArray());
    EXPECT_EQ(v[0].AsString(), "carl");
    EXPECT_EQ(v[1].AsInteger(), 40);
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "anna");
    EXPECT_EQ(t->RecNo(), 1);
    EXPECT_TRUE(t->Lookup("Age", 99, "Name").IsNull());
    EXPECT_EQ(t->Lookup("Name", std::string("Dora"), "Age").AsInteger(), 30);
    // An unposted edit stays pending; Lookup reads the stored record.
    t->Edit();
    t->FieldByName("Age")->SetAsInteger(26);
    // The edit buffer holds 26 while the stored record still has 25, and Lookup must return the
    // stored one without ending the edit.
    EXPECT_EQ(t->Lookup("Name", std::string("anna"), "Age").AsInteger(), 25);
    EXPECT_EQ(t->State(), rtl::dsEdit);
    EXPECT_EQ(t->FieldByName("Age")->AsInteger(), 26);
    t->Post();
}

TEST_P(DatasetSearchTest, FindOperationsFollowTheFilterTextAlsoWhenNotFiltered) {
    Store s(GetParam());
    auto t = People(s, "Find", false);
    AppendPerson(*t, "Alma", 1);
    AppendPerson(*t, "Abel", 2);
    t->SetIndexName("ByName");
    // The trailing * makes = a prefix match. It is case-sensitive, so Alma and Abel match but anna
    // does not.
    t->SetFilter("[Name] = 'A*'");
    ASSERT_FALSE(t->Filtered());
    EXPECT_TRUE(t->FindFirst());
    const std::string first = t->FieldByName("Name")->AsString();
    EXPECT_TRUE(first == "Abel" || first == "Alma") << first;
    EXPECT_TRUE(t->FindNext());
    EXPECT_NE(t->FieldByName("Name")->AsString(), first);
    EXPECT_EQ(t->FieldByName("Name")->AsString().substr(0, 1), "A");
    // An insert while the find state is held: FindNext still walks matches.
    AppendPerson(*t, "Axel", 3);
    t->FindFirst();
    // Starts at 1 because FindFirst already stands on a match; Axel brings the total to 3.
    int matches = 1;
    while (t->FindNext()) ++matches;
    EXPECT_EQ(matches, 3);
    EXPECT_TRUE(t->FindLast());
    EXPECT_FALSE(t->FindNext());
    // Without a Filter text the Find operations move plainly.
    t->SetFilter("");
    EXPECT_TRUE(t->FindFirst());
    EXPECT_EQ(t->RecNo(), 1);
}

TEST_P(DatasetSearchTest, OnFilterRecordSeesTheRecordUnderTestNotTheActiveOne) {
    Store s(GetParam());
    auto t = People(s, "OnFilter", false);
    std::vector<std::string> seen;
    t->OnFilterRecord = [&seen](rtl::TDataSet* ds, bool& accept) {
        const rtl::TField* age = ds->FieldByName("Age");
        seen.push_back(ds->FieldByName("Name")->AsString());
        // Testing for NULL first refuses Bert before his Age is read. Of the rest, 40 and 30 are
        // even, so carl and Dora pass, while 25 and 5 fail.
        accept = !age->IsNull() && age->AsInteger() % 2 == 0;
    };
    t->SetFiltered(true);
    EXPECT_EQ(Visible(*t), (std::set<std::string>{"carl", "Dora"}));
    t->First();
    // Drops the names gathered while the list was built and walked, so finding Dora in it below
    // shows that Locate itself called the handler.
    seen.clear();
    EXPECT_TRUE(t->Locate("Name", std::string("Dora"), {}));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Dora"), seen.end());
    EXPECT_FALSE(t->Locate("Name", std::string("anna"), {})) << "refused by OnFilterRecord";
    // The refused search must leave the cursor where the previous Locate put it.
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "Dora");
}

INSTANTIATE_TEST_SUITE_P(Stores, DatasetSearchTest, ::testing::Values(Kind::Folder, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(KindName(i.param)); });

}  // namespace
