// Master-detail links: a detail table follows its master's current record,
// keyed by the leading fields of its current index.

#include "dataset/DatasetTestUtil.h"
#include "platform/DateUtils.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace dstest;

// Gives each test an empty customer table and an empty order table, with a data source on the
// customers. The link itself is left to the tests, which choose the detail's index, master fields
// and master source.
class MasterDetailTest : public ::testing::TestWithParam<Kind> {
protected:
    std::string Table(const std::string& base) const { return TableNameFor(base, GetParam()); }

    void SetUp() override {
        store = std::make_unique<Store>(GetParam());
        master = NewTable(*store, Table("Cust"));
        master->FieldDefs().Add("CustNo", rtl::ftInteger);
        master->FieldDefs().Add("Region", rtl::ftString, 20);
        master->FieldDefs().Add("Since", rtl::ftDate);
        master->FieldDefs().Add("Stamp", rtl::ftDateTime);
        master->FieldDefs().Add("CodeText", rtl::ftString, 10);
        master->FieldDefs().Add("Rate", rtl::ftFloat);
        master->CreateTable();
        detail = NewTable(*store, Table("Orders"));
        detail->FieldDefs().Add("ID", rtl::ftAutoInc);
        detail->FieldDefs().Add("CustNo", rtl::ftInteger);
        detail->FieldDefs().Add("Region", rtl::ftString, 20);
        detail->FieldDefs().Add("Placed", rtl::ftDate);
        detail->FieldDefs().Add("Stamp", rtl::ftDateTime);
        detail->FieldDefs().Add("Rate", rtl::ftFloat);
        detail->FieldDefs().Add("Item", rtl::ftString, 20);
        // Two key fields, so one index serves links by CustNo alone and by CustNo with Region. The
        // other indexes have a single field each, so a link can be tried on a string, a date, a
        // date-time and a float key.
        detail->IndexDefs().Add("ByCust", "CustNo;Region", {});
        detail->IndexDefs().Add("ByRegion", "Region", {});
        detail->IndexDefs().Add("ByPlaced", "Placed", {});
        detail->IndexDefs().Add("ByStamp", "Stamp", {});
        detail->IndexDefs().Add("ByRate", "Rate", {});
        detail->CreateTable();
        source = std::make_unique<rtl::TDataSource>(nullptr);
        source->SetDataSet(master.get());
    }
    // The order matters: the data source goes first, both tables are closed before they are
    // deleted, and the store they were made on is released last.
    void TearDown() override {
        source.reset();
        detail->Close();
        master->Close();
        detail->DeleteTable();
        master->DeleteTable();
        detail.reset();
        master.reset();
        store.reset();
    }

    // An absent number, an empty string or a zero date leaves its field unset, and so null. Zero
    // dates can therefore not be stored through this helper, whereas Rate is written even when it
    // is 0.
    void AddCustomer(std::optional<int> no, const std::string& region, rtl::TDateTime since, rtl::TDateTime stamp,
                     const std::string& codeText, double rate) {
        master->Append();
        if (no) master->FieldByName("CustNo")->SetAsInteger(*no);
        if (!region.empty()) master->FieldByName("Region")->SetAsString(region);
        if (since != 0) master->FieldByName("Since")->SetAsDateTime(since);
        if (stamp != 0) master->FieldByName("Stamp")->SetAsDateTime(stamp);
        if (!codeText.empty()) master->FieldByName("CodeText")->SetAsString(codeText);
        master->FieldByName("Rate")->SetAsFloat(rate);
        master->Post();
    }
    // Skipped arguments follow the same rule as in AddCustomer. With a link in force Append fills
    // in the master's values, and a skipped field would keep them, so the tests add their orders
    // before they set up the link.
    void AddOrder(std::optional<int> no, const std::string& region, rtl::TDateTime placed, rtl::TDateTime stamp,
                  double rate, const std::string& item) {
        detail->Append();
        if (no) detail->FieldByName("CustNo")->SetAsInteger(*no);
        if (!region.empty()) detail->FieldByName("Region")->SetAsString(region);
        if (placed != 0) detail->FieldByName("Placed")->SetAsDateTime(placed);
        if (stamp != 0) detail->FieldByName("Stamp")->SetAsDateTime(stamp);
        detail->FieldByName("Rate")->SetAsFloat(rate);
        detail->FieldByName("Item")->SetAsString(item);
        detail->Post();
    }
    // Walks the detail as the link shows it and leaves the cursor at the end. The set ignores
    // order and would hide duplicates, so the orders within a test carry different items.
    std::set<std::string> Items() {
        std::set<std::string> out;
        detail->First();
        while (!detail->Eof()) {
            out.insert(detail->FieldByName("Item")->AsString());
            detail->Next();
        }
        return out;
    }
    // Moves the master to the customer with that CodeText.
    void MasterTo(const std::string& codeText) {
        // A failed ASSERT returns from this helper alone; the calling test carries on with the
        // master where it was.
        ASSERT_TRUE(master->Locate("CodeText", rtl::Variant(codeText), {})) << codeText;
    }

    std::unique_ptr<Store> store;
    std::unique_ptr<TEmberTable> master, detail;
    std::unique_ptr<rtl::TDataSource> source;
};

// Day 45000 and two instants of it a millisecond apart.
constexpr rtl::TDateTime kDay = 45000;
const rtl::TDateTime kNoon = 45000.5;
// A day has 86400000 milliseconds, so the fraction added is one millisecond. A double near 45000
// can tell far smaller steps apart, so the two instants stay distinct.
const rtl::TDateTime kNoonAndAMs = 45000.5 + 1.0 / 86400000;

TEST_P(MasterDetailTest, TheDetailFollowsTheMastersScrollByOneAndTwoKeyFields) {
    master->Open();
    AddCustomer(1001, "North", kDay, kNoon, "c1", 0.1);
    AddCustomer(1002, "South", kDay + 1, kNoonAndAMs, "c2", 0.2);
    AddCustomer(std::nullopt, "", 0, 0, "cnull", 0.3);
    detail->Open();
    AddOrder(1001, "North", kDay, kNoon, 0.1, "a");
    AddOrder(1001, "South", kDay, kNoon, 0.1, "b");
    AddOrder(1002, "South", kDay + 1, kNoonAndAMs, 0.2, "c");
    AddOrder(std::nullopt, "", 0, 0, 0.3, "d");
    detail->SetIndexName("ByCust");
    detail->SetMasterFields("CustNo");
    detail->SetMasterSource(source.get());
    EXPECT_EQ(detail->MasterSource(), source.get());

    struct Case {
        const char* customer;
        std::set<std::string> items;
    };
    // The master stands on "cnull" after the appends, so each case, the first included, makes it
    // scroll to another customer.
    for (const Case& c : {Case{"c2", {"c"}}, Case{"c1", {"a", "b"}}, Case{"cnull", {"d"}}}) {
        MasterTo(c.customer);
        // For "cnull" the key is null and the order with a null CustNo is expected: a null master
        // value selects null keys instead of nothing.
        EXPECT_EQ(Items(), c.items) << c.customer;
        EXPECT_EQ(detail->RecordCount(), static_cast<int>(c.items.size()));
    }
    // Two key fields.
    detail->SetMasterFields("CustNo;Region");
    MasterTo("c1");
    // Customer c1 is 1001 in North. Order b has the same number but lies in South, so the second
    // key field drops it.
    EXPECT_EQ(Items(), std::set<std::string>{"a"});
    EXPECT_EQ(detail->BuildMasterCondition(detail->MasterLink().Fields()),
              "([CustNo] = 1001) and ([Region] = 'North')");
    MasterTo("cnull");
    // The texts are compared exactly, including the blank before the first closing bracket, which
    // the string term does not have.
    EXPECT_EQ(detail->BuildMasterCondition(detail->MasterLink().Fields()),
              "([CustNo] IS NULL ) and ([Region] IS NULL)");
    EXPECT_EQ(Items(), std::set<std::string>{"d"});
    // A changed master value reaches the detail.
    MasterTo("c1");
    master->Edit();
    master->FieldByName("Region")->SetAsString("South");
    master->Post();
    // The customer is now 1001 in South, so the detail changes from a to b although the master
    // never left its record.
    EXPECT_EQ(Items(), std::set<std::string>{"b"});
    // Closing the master, or clearing the master fields, shows everything.
    master->Close();
    EXPECT_EQ(Items(), (std::set<std::string>{"a", "b", "c", "d"}));
    master->Open();
    // The master fields and source were not set again after the master was reopened; the link
    // resumes by itself.
    MasterTo("c2");
    EXPECT_EQ(Items(), std::set<std::string>{"c"});
    detail->SetMasterFields("");
    EXPECT_EQ(detail->RecordCount(), 4);
}

TEST_P(MasterDetailTest, DatesStringsAndNumbersAsKeys) {
    master->Open();
    AddCustomer(1001, "O'Neil", kDay, kNoon, "1002", 0.1);
    AddCustomer(1002, "North", kDay + 1, kNoonAndAMs, "abc", 0.2 + 0.1);
    detail->Open();
    AddOrder(1001, "O'Neil", kDay, kNoon, 0.1, "a");
    AddOrder(1002, "North", kDay + 1, kNoonAndAMs, 0.2 + 0.1, "b");
    // A near miss for several cases: "O'Ne" is the beginning of "O'Neil", and 0.3 differs from 0.2
    // + 0.1 in its last digits. A prefix match or a rounded comparison would add item c to the
    // results.
    AddOrder(1003, "O'Ne", kDay + 2, kNoon + 2, 0.3, "c");
    detail->SetMasterSource(source.get());
    master->First();

    struct Case {
        const char* index;
        const char* masterField;
        const char* customer;
        std::set<std::string> items;
    };
    const Case cases[] = {
        // A quote inside a string value; the value compares whole.
        {"ByRegion", "Region", "1002", {"a"}},
        // Dates and date-times compare exactly, milliseconds included.
        {"ByPlaced", "Since", "1002", {"a"}},
        {"ByPlaced", "Since", "abc", {"b"}},
        {"ByStamp", "Stamp", "1002", {"a"}},
        {"ByStamp", "Stamp", "abc", {"b"}},
        // A float keeps every digit (0.2 + 0.1 is not 0.3).
        {"ByRate", "Rate", "abc", {"b"}},
        // A text master value converted for a numeric key; text that is no
        // number matches nothing.
        {"ByCust", "CodeText", "1002", {"b"}},
        {"ByCust", "CodeText", "abc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.index) + " / " + c.masterField + " / " + c.customer);
        // Between these two calls the new index is paired with the previous case's master field,
        // such as ByPlaced with Region. Only the state after all three calls is checked.
        detail->SetIndexName(c.index);
        detail->SetMasterFields(c.masterField);
        MasterTo(c.customer);
        EXPECT_EQ(Items(), c.items);
    }
    // Changing the detail's index builds the condition for the new key field.
    detail->SetIndexName("ByCust");
    detail->SetMasterFields("CustNo");
    MasterTo("1002");
    // The customer whose CodeText is "1002" has CustNo 1001, so order a is expected here, where
    // the same customer gave b through CodeText.
    EXPECT_EQ(Items(), std::set<std::string>{"a"});
    // A number does not key a string field: the link does not apply.
    detail->SetIndexName("ByRegion");
    EXPECT_FALSE(detail->IsMasterDetailActive());
    EXPECT_EQ(detail->RecordCount(), 3);
    // Text that is no date keys no record of a date field.
    detail->SetIndexName("ByPlaced");
    detail->SetMasterFields("Region");
    // Compare with the case before. There the field types do not fit, so the link is off and all
    // three orders show; here the link applies, but "O'Neil" gives no date and no order matches.
    EXPECT_EQ(detail->RecordCount(), 0);
}

TEST_P(MasterDetailTest, AppendTakesTheMastersValuesAndAnEmptyMasterShowsNullKeys) {
    master->Open();
    detail->Open();
    // Added while no link exists, so Append has no master values to fill in and both keys really
    // stay null.
    AddOrder(std::nullopt, "", 0, 0, 0, "orphan");
    AddOrder(7, "", 0, 0, 0, "seven");
    detail->SetIndexName("ByCust");
    detail->SetMasterFields("CustNo;Region");
    detail->SetMasterSource(source.get());
    // An empty master: its values are null.
    EXPECT_EQ(Items(), std::set<std::string>{"orphan"});
    AddCustomer(1001, "North", kDay, kNoon, "c1", 0.1);
    std::string seenInOnNewRecord;
    // Records the keys as the event sees them. The result "1001/North" proves that the master's
    // values are in place before OnNewRecord runs, so a handler can read or replace them.
    detail->OnNewRecord = [&](rtl::TDataSet* ds) {
        seenInOnNewRecord = ds->FieldByName("CustNo")->AsString() + "/" + ds->FieldByName("Region")->AsString();
    };
    detail->Append();
    EXPECT_EQ(seenInOnNewRecord, "1001/North");
    detail->FieldByName("Item")->SetAsString("new");
    detail->Post();
    EXPECT_EQ(Items(), std::set<std::string>{"new"});
    // A data source of the detail itself, or one leading back to it, is refused.
    rtl::TDataSource own(nullptr);
    own.SetDataSet(detail.get());
    EXPECT_EQ(ErrorText([&] { detail->SetMasterSource(&own); }), "TEmberDataSet.SetDataSource - Invalid DataSource");
    // The refused source must not replace the one in force, so the link to the master is still
    // there.
    EXPECT_EQ(detail->MasterSource(), source.get());
}

// These tests run for the folder and memory kinds; the database file kind is not in the list.
INSTANTIATE_TEST_SUITE_P(Stores, MasterDetailTest, ::testing::Values(Kind::Folder, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(KindName(i.param)); });

}  // namespace
