// The visible records list and the key searches, over a real data manager.

#include "dataset/EmberRecordsList.h"
#include "dataset/DatasetTestUtil.h"
#include "platform/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <vector>

namespace {

using namespace dmtest;

// An owner whose only record condition is a predicate over record images.
class PredicateOwner : public TemRecordsListOwner {
public:
    std::function<bool(const std::uint8_t*)> visible;
    TEmberDataManager* dm = nullptr;
    bool distinct = false;

    // Bits are numbered by physical record. The loop clears the bits of records that fail and sets
    // none, so a bit cleared earlier stays cleared. The result tells whether a condition was
    // applied, even if it cleared nothing.
    bool ApplyRecordConditions(TBitsArray& flags) override {
        if (!visible) return false;
        for (std::int32_t r = 0; r < flags.Count; ++r)
            if (!visible(dm->GetRecord(r))) flags.SetBit(r, 0);
        return true;
    }
    bool ApplyDistinct(TBitsArray&) override { return false; }
    // Must give the same answer for an image as ApplyRecordConditions gives for the stored record.
    // The model test compares a list kept up change by change with a rebuilt one, and the two
    // would drift apart otherwise.
    bool IsRecordVisible(const std::uint8_t* image) override { return !visible || visible(image); }
    bool HasRecordRestrictions() override { return static_cast<bool>(visible) || distinct; }
};

// ID (record id), Name, Age, Score, with indexes on Name, Age descending and
// Score;Name.
void CreatePeople(const Store& s, const std::string& table) {
    dstest::CreateTable(s, table, [](rtl::TFieldDefs& fields, rtl::TIndexDefs& defs) {
        CatalogFields(fields);
        defs.Add("ByName", "Name", {});
        defs.Add("ByAgeDesc", "Age", {}).SetDescFields("Age");
        defs.Add("ByScoreName", "Score;Name", {});
    });
}

// An unknown name fails the test but still returns 0, the record-id index, so the caller goes on
// with a valid number instead of reading outside the index list.
std::int32_t IndexNo(TEmberDataManager& dm, const std::string& name) {
    for (std::int32_t i = 0; i < dm.IndexCount(); ++i)
        if (dm.IndexList()[static_cast<std::size_t>(i)].Name == name) return i;
    ADD_FAILURE() << "no index " << name;
    return 0;
}

// Copies the first Count() entries and no more, so elements of the array beyond the count never
// take part in a comparison.
std::vector<std::int32_t> Entries(const TemRecordsList& l) {
    return std::vector<std::int32_t>(l.Items().Items.begin(), l.Items().Items.begin() + l.Count());
}

std::vector<std::int32_t> IndexEntries(TEmberDataManager& dm, std::int32_t indexNo) {
    const TemIntArray& a = dm.IndexArray(indexNo);
    return std::vector<std::int32_t>(a.Items.begin(), a.Items.begin() + a.Count);
}

// Takes a new id from the table header, whatever id the row carries, and writes straight to the
// data manager. An attached list is not told, which makes this the "other writer" in the tests of
// list upkeep.
void Insert(TEmberDataManager& dm, const Row& r) {
    Row row = r;
    row.Id = dm.Table().tableHeader.LastRecordId + 1;
    const auto image = MakeImage(dm, row);
    dm.InsertRecord(image.data(), 0);
}

// A key image holding only an Age value (null when absent).
std::vector<std::uint8_t> AgeKey(TEmberDataManager& dm, std::optional<std::int32_t> age) {
    // The other fields are filler: the searches that use this image compare one key field, the
    // Age.
    return MakeImage(dm, Row{0, "", age, 0});
}

// A table of the People shape open in a store of the test's kind, with a
// list over it (no restriction until the test sets one); records named "n"
// with Ages 1 to ages.
struct Open {
    // The records go in before the list is attached, and the list is not built here. A test that
    // reads it sets its index and limits first and then calls RebuildRecordList.
    Open(Kind kind, const std::string& name, int ages = 0)
        : s(kind), table(name + KindName(kind)), created((CreatePeople(s, table), true)), c(s, table), dm(*c.dm),
          list(owner) {
        owner.dm = &dm;
        for (int i = 1; i <= ages; ++i) Insert(dm, Row{0, "n", i, 0});
        list.Attach(&dm);
    }
    Store s;
    std::string table;
    // Exists for its place in the order of members, which are initialised as declared: its
    // initialiser creates the table after the store and the name exist and before the cursor opens
    // it. Moving it below the cursor would open a table that is not there yet.
    bool created;
    Cursor c;
    TEmberDataManager& dm;
    PredicateOwner owner;
    TemRecordsList list;
};

class RecordsListTest : public ::testing::TestWithParam<Kind> {};

// ---------------------------------------------------------------------------

TEST_P(RecordsListTest, ModelBasedUpkeepEqualsARebuildAfterEveryChange) {
    Open o(GetParam(), "Model");
    TEmberDataManager& dm = o.dm;
    const char* names[] = {"anna", "Bert", "carl", "Dora", "anna"};
    // A fixed seed, and a generator whose output the C++ standard defines, so a failing step
    // number can be reproduced.
    std::mt19937 rng(20261212);
    // Gives 0 to n - 1 and must not be called with 0, hence the test for an empty list before a
    // position is picked.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Few distinct values on purpose: five names with one repeated and letter case mixed, ages 0
    // to 4 or null, and four scores. Long runs of equal keys are where a wrong insert position
    // would show.
    auto randomRow = [&] {
        Row r;
        r.Name = names[pick(5)];
        if (pick(6) != 0) r.Age = pick(5);
        r.Score = pick(4) * 0.5;
        return r;
    };
    // Lives across all eight rounds, as the table does. Only the list and its owner are new in
    // each round, so later rounds start from the records earlier ones left.
    std::map<std::int32_t, Row> model;

    for (const bool filtered : {false, true}) {
        for (const char* indexName : {"@ID", "ByName", "ByAgeDesc", "ByScoreName"}) {
            SCOPED_TRACE(std::string(indexName) + (filtered ? " filtered" : ""));
            PredicateOwner owner;
            owner.dm = &dm;
            // Visible: Age present and not 2.
            if (filtered) {
                owner.visible = [&dm](const std::uint8_t* p) {
                    // The null test has to come first, because the bytes of a null Age say nothing
                    // about its value. Age is stored field 1, after Name.
                    if (dm.Table().IsFieldNull(p, 1)) return false;
                    std::int32_t a;
                    std::memcpy(&a, p + dm.Table().fieldOffsets[1], 4);
                    return a != 2;
                };
            }
            TemRecordsList list(owner);
            list.Attach(&dm);
            list.CurrentIndex = IndexNo(dm, indexName);
            list.RebuildRecordList();
            for (int step = 0; step < 150; ++step) {
                const int op = pick(10);
                // Of ten draws four insert, four modify and two delete, so the table tends to
                // grow. An empty list forces an insert, since the other two need a position.
                if (op < 4 || list.Count() == 0) {
                    Row r = randomRow();
                    r.Id = dm.Table().tableHeader.LastRecordId + 1;
                    const auto image = MakeImage(dm, r);
                    list.DoInsertRecord(image.data());
                    model[r.Id] = r;
                    if (owner.IsRecordVisible(image.data())) {
                        ASSERT_EQ(dm.Table().GetRecordId(dm.GetRecord(list.Item(list.CurrentRec))), r.Id);
                    }
                } else if (op < 8) {
                    const std::int32_t pos = pick(list.Count());
                    Row r = randomRow();
                    // The new row takes over the id of the record at this position: a modify
                    // replaces the values but must keep the record's identity.
                    r.Id = dm.Table().GetRecordId(dm.GetRecord(list.Item(pos)));
                    const auto image = MakeImage(dm, r);
                    list.DoModifyRecord(image.data(), pos);
                    model[r.Id] = r;
                    // A modify can move the record outside the filter. It then has no place in the
                    // list, and there is no current record to compare.
                    if (owner.IsRecordVisible(image.data())) {
                        ASSERT_EQ(dm.Table().GetRecordId(dm.GetRecord(list.Item(list.CurrentRec))), r.Id);
                    }
                } else {
                    const std::int32_t pos = pick(list.Count());
                    // The id has to be read before the delete; afterwards the position belongs to
                    // another record or lies past the end.
                    model.erase(dm.Table().GetRecordId(dm.GetRecord(list.Item(pos))));
                    list.DoDeleteRecord(pos);
                }
                // The list must carry the table's stamp after its own change. If it lagged behind,
                // the next synchronisation would rebuild the list and hide a mistake in the
                // upkeep.
                ASSERT_EQ(list.ChangeStamp, dm.Table().tableHeader.ChangeStamp) << "step " << step;
                // The lower bound -1 means no current record. The max lets an empty list have 0 as
                // well.
                ASSERT_TRUE(list.CurrentRec >= -1 && list.CurrentRec < std::max(list.Count(), 1));
                // The reference is a new list with the same owner and index, built in one go.
                // Comparing the entries in order also checks the place of records with equal keys.
                TemRecordsList fresh(owner);
                fresh.Attach(&dm);
                fresh.CurrentIndex = list.CurrentIndex;
                fresh.RebuildRecordList();
                ASSERT_EQ(Entries(list), Entries(fresh)) << "step " << step;
            }
            // Reads the whole table, so records the filter hides are compared with the model too.
            ASSERT_EQ(ReadTable(dm), model);
            ExpectIndexesInOrder(dm);
        }
    }
}

TEST_P(RecordsListTest, RowLimitsCountMatchingRowsOnly) {
    Open o(GetParam(), "Limits", 10);
    TEmberDataManager& dm = o.dm;
    PredicateOwner& owner = o.owner;
    TemRecordsList& list = o.list;
    const std::vector<std::int32_t> all = IndexEntries(dm, 0);
    struct Case {
        std::int32_t first, count;
        std::vector<std::int32_t> positions;
    };
    // FirstRow counts from 1 and -1 means no limit. First row 3 with count 4 gives positions 2 to
    // 5; 9 with count 5 runs off the end of ten records and gives two; a first row of 0 acts like
    // 1, and a count of 0 gives an empty list.
    const Case cases[] = {{-1, -1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {3, 4, {2, 3, 4, 5}}, {9, 5, {8, 9}},
                          {0, 2, {0, 1}},       {1, 0, {}}};
    for (const Case& k : cases) {
        list.FirstRow = k.first;
        list.RowCount = k.count;
        list.RebuildRecordList();
        std::vector<std::int32_t> want;
        for (std::int32_t p : k.positions) want.push_back(all[static_cast<std::size_t>(p)]);
        EXPECT_EQ(Entries(list), want) << k.first << "/" << k.count;
    }
    // A filter matching Ages 2, 5, 7 and 9, then the second and third match.
    owner.visible = [&dm](const std::uint8_t* p) {
        std::int32_t a;
        std::memcpy(&a, p + dm.Table().fieldOffsets[1], 4);
        return a == 2 || a == 5 || a == 7 || a == 9;
    };
    list.FirstRow = 2;
    list.RowCount = 2;
    list.RebuildRecordList();
    // Age is position plus 1 here, so the matches 2, 5, 7 and 9 stand at positions 1, 4, 6 and 8,
    // and the second and third are 4 and 6. Counting rows before filtering would give other
    // records.
    EXPECT_EQ(Entries(list), (std::vector<std::int32_t>{all[4], all[6]}));

    // A first row alone makes the list partial: the upkeep must not take it
    // for the whole index.
    owner.visible = nullptr;
    list.RowCount = -1;
    list.FirstRow = 3;
    list.CurrentIndex = IndexNo(dm, "ByAgeDesc");
    EXPECT_TRUE(list.IsRecordsListRestricted());
    list.RebuildRecordList();
    // Descending order starts with 10 and 9, which the first row of 3 skips.
    ASSERT_EQ(list.Count(), 8);  // Ages 8 down to 1
    const auto image = MakeImage(dm, Row{dm.Table().tableHeader.LastRecordId + 1, "x", 5, 0});
    list.DoInsertRecord(image.data());
    ASSERT_EQ(list.Count(), 9);
    std::vector<std::int32_t> ages;
    for (std::int32_t i = 0; i < list.Count(); ++i) ages.push_back(*ReadRow(dm, dm.GetRecord(list.Item(i))).Age);
    // The new 5 joins the existing one, and 8 is still at the front: the upkeep adds the record to
    // the partial list without bringing back the two skipped rows.
    EXPECT_EQ(ages, (std::vector<std::int32_t>{8, 7, 6, 5, 5, 4, 3, 2, 1}));
    list.FirstRow = 1;
    // Starting at row 1 skips nothing, and the row count is still unlimited, so this is the whole
    // index again.
    EXPECT_FALSE(list.IsRecordsListRestricted());
}

TEST_P(RecordsListTest, RebuildKeepsTheCurrentRecordWhileItStaysVisible) {
    Open o(GetParam(), "Keep", 6);
    TEmberDataManager& dm = o.dm;
    PredicateOwner& owner = o.owner;
    TemRecordsList& list = o.list;
    list.CurrentIndex = IndexNo(dm, "ByAgeDesc");
    list.RebuildRecordList();
    list.CurrentRec = 2;  // Age 4
    const std::int32_t rec = list.Item(2);
    // Another writer changes the table: the next access rebuilds.
    Insert(dm, Row{0, "n", 9, 0});
    list.SyncRecordList();
    EXPECT_EQ(list.Item(list.CurrentRec), rec);
    // Age 9 sorts to the front and pushes Age 4 from position 2 to 3. The position changes so that
    // the record can stay the same.
    EXPECT_EQ(list.CurrentRec, 3);
    owner.visible = [&dm](const std::uint8_t* p) {
        std::int32_t a;
        std::memcpy(&a, p + dm.Table().fieldOffsets[1], 4);
        return a != 4;
    };
    list.RebuildRecordList();
    EXPECT_EQ(list.CurrentRec, -1);
    // Deferred: no rebuild inside the bracket, one at its end.
    list.BeginListUpdate();
    Insert(dm, Row{0, "n", 10, 0});
    list.SyncRecordList();
    // Seven records, Ages 1 to 6 and 9, less the hidden 4 make six. The new Age 10 is in the
    // table, but synchronising inside the bracket leaves the list as it was.
    EXPECT_EQ(list.Count(), 6);
    list.EndListUpdate(false);
    EXPECT_EQ(list.Count(), 7);
}

// ---------------------------------------------------------------------------
// Searches.

TEST_P(RecordsListTest, HalvingSearchOverAnIndexFollowsTheTable) {
    Open o(GetParam(), "Search");
    TEmberDataManager& dm = o.dm;
    for (int v : {50, 20, 80, 10, 40, 70, 30, 60}) Insert(dm, Row{0, "n", v, 0});
    TemRecordsList& list = o.list;
    // This is the number of the descending Age index; the ascending one is byAge below.
    const std::int32_t asc = IndexNo(dm, "ByAgeDesc");
    // An ascending Integer index made for the case table.
    dm.AddIndex("ByAge", "Age", {}, "", "", true);
    const std::int32_t byAge = IndexNo(dm, "ByAge");
    struct Case {
        int key;
        std::int32_t noMatch, mustMatch;
    };
    // Sorted, the keys are 10 to 80 in tens. Without a required match a missing key gives the
    // place of the next higher one, so 35 gives 3, where 40 stands, and 95 is held at the last
    // position, 7. With a required match both give -1.
    for (const Case& k : {Case{35, 3, -1}, Case{5, 0, -1}, Case{95, 7, -1}, Case{50, 4, 4}}) {
        const auto key = AgeKey(dm, k.key);
        // The list was never built in this test: SearchIndex works on the index it is given, and
        // the results are positions in that index.
        EXPECT_EQ(list.SearchIndex(key.data(), byAge, 1, false, false), k.noMatch) << k.key;
        EXPECT_EQ(list.SearchIndex(key.data(), byAge, 1, false, true), k.mustMatch) << k.key;
    }
    // The descending index: 50 stands at position 3.
    EXPECT_EQ(list.SearchIndex(AgeKey(dm, 50).data(), asc, 1, true, true), 3);
}

TEST_P(RecordsListTest, SearchesAgreeWithLowerBoundOnRunsOfEqualKeysAndNulls) {
    Open o(GetParam(), "Bound");
    TEmberDataManager& dm = o.dm;
    std::mt19937 rng(7);
    std::vector<std::optional<int>> ages;
    for (int i = 0; i < 300; ++i) {
        std::optional<int> a;
        // About one record in eight has no age. The values are even, 0 to 78, so each odd probe is
        // a key that is not there.
        if (rng() % 8 != 0) a = static_cast<int>(rng() % 40) * 2;  // even values only
        ages.push_back(a);
        Insert(dm, Row{0, "n", a, 0});
    }
    dm.AddIndex("ByAge", "Age", {}, "", "", true);
    const std::int32_t byAge = IndexNo(dm, "ByAge");
    const std::int32_t byAgeDesc = IndexNo(dm, "ByAgeDesc");
    TemRecordsList& list = o.list;
    list.CurrentIndex = byAge;
    list.RebuildRecordList();
    // NULL lowest ascending, so highest descending; keys as sortable numbers.
    auto rank = [](std::optional<int> a) { return a ? *a : -1; };
    std::vector<int> sortedAsc;
    for (auto a : ages) sortedAsc.push_back(rank(a));
    std::sort(sortedAsc.begin(), sortedAsc.end());
    const auto n = static_cast<std::int32_t>(sortedAsc.size());
    // The probe -1 stands for the null key, matching its rank in the sorted reference; the probes
    // above 78 lie past the highest value.
    for (int probe = -1; probe <= 81; ++probe) {
        std::optional<int> key;
        if (probe >= 0) key = probe;
        const auto image = AgeKey(dm, key);
        // The run of equal keys covers positions lo to hi - 1, and lo equals hi when the key is
        // absent.
        const auto lo = static_cast<std::int32_t>(std::lower_bound(sortedAsc.begin(), sortedAsc.end(), probe) - sortedAsc.begin());
        const auto hi = static_cast<std::int32_t>(std::upper_bound(sortedAsc.begin(), sortedAsc.end(), probe) - sortedAsc.begin());
        if (lo < hi) {
            EXPECT_EQ(list.SearchIndex(image.data(), byAge, 1, false, true), lo) << probe;
            EXPECT_EQ(list.SearchIndex(image.data(), byAge, 1, true, true), hi - 1) << probe;
            EXPECT_EQ(list.SearchRecordsList(image.data(), 1, false, true), lo) << probe;
            // Descending: the run of equal keys mirrors.
            EXPECT_EQ(list.SearchIndex(image.data(), byAgeDesc, 1, false, true), n - hi) << probe;
            EXPECT_EQ(list.SearchIndex(image.data(), byAgeDesc, 1, true, true), n - lo - 1) << probe;
        } else {
            EXPECT_EQ(list.SearchIndex(image.data(), byAge, 1, false, true), -1) << probe;
            // A key above all the others has its lower bound at n, which is no position, so the
            // last one is expected instead.
            EXPECT_EQ(list.SearchIndex(image.data(), byAge, 1, false, false), std::min(lo, n - 1)) << probe;
        }
    }
    // Every record is found by its physical number and by its record id.
    for (std::int32_t r = 0; r < n; r += 7) {
        const std::int32_t pos = list.FindPositionByPhysRecNo(r);
        ASSERT_GE(pos, 0);
        EXPECT_EQ(list.Item(pos), r);
        const std::int32_t id = dm.Table().GetRecordId(dm.GetRecord(r));
        EXPECT_EQ(list.FindListPositionByRecordId(id, false, false, true), pos);
    }
    EXPECT_EQ(list.FindListPositionByRecordId(100000, false, false, true), -1);
}

// A record id is found in the list, in the record-id index and as a
// physical number just where a scan finds it: lists in id order (whole and
// filtered) and in another index's order, over ids with gaps (deleted
// records, a record moved into a hole), ids outside the table and ids past
// the highest.
TEST_P(RecordsListTest, RecordIdLookupsAgreeWithAScan) {
    Open o(GetParam(), "IdLookup", 300);
    TEmberDataManager& dm = o.dm;
    // Each delete moves the last record into the hole, so the next number in this list applies to
    // the table as already changed. Six deletes and one insert leave 295 records, some of them out
    // of id order.
    for (const std::int32_t recNo : {0, 17, 18, 19, 150, 200}) dm.emDeleteRecord(0, recNo);
    Insert(dm, Row{0, "late", 5, 0});
    const std::int32_t n = dm.Table().tableHeader.RecordCount;
    const std::int32_t lastId = dm.Table().tableHeader.LastRecordId;
    auto scanList = [&](const TemRecordsList& l, std::int32_t id) {
        for (std::int32_t k = 0; k < l.Count(); ++k)
            if (dm.Table().GetRecordId(dm.GetRecord(l.Item(k))) == id) return k;
        return -1;
    };
    auto scanTable = [&](std::int32_t id) {
        for (std::int32_t r = 0; r < n; ++r)
            if (dm.Table().GetRecordId(dm.GetRecord(r)) == id) return r;
        return -1;
    };
    for (const char* indexName : {"@ID", "ByName", "ByAgeDesc"}) {
        for (const bool filtered : {false, true}) {
            SCOPED_TRACE(std::string(indexName) + (filtered ? " filtered" : ""));
            PredicateOwner owner;
            owner.dm = &dm;
            // The filter drops ids divisible by 3, so the list has holes that the record-id index
            // does not have.
            if (filtered)
                owner.visible = [&dm](const std::uint8_t* p) { return dm.Table().GetRecordId(p) % 3 != 0; };
            TemRecordsList list(owner);
            list.Attach(&dm);
            list.CurrentIndex = IndexNo(dm, indexName);
            list.RebuildRecordList();
            for (std::int32_t id = -2; id <= lastId + 3; ++id) {
                const std::int32_t pos = list.FindListPositionByRecordId(id, false, false, true);
                ASSERT_EQ(pos, scanList(list, id)) << "id " << id;
                // With the third argument true the answer is a position in the record-id index,
                // whatever order or filter the list has. It is therefore checked against a scan of
                // the whole table, through the physical number the index holds there.
                const std::int32_t indexPos = list.FindListPositionByRecordId(id, false, true, true);
                const std::int32_t recNo = scanTable(id);
                ASSERT_EQ(indexPos < 0 ? -1 : dm.IndexArray(0).Items[static_cast<std::size_t>(indexPos)], recNo)
                    << "id " << id;
                ASSERT_EQ(list.IdIndexPosition(id), indexPos) << "id " << id;
            }
        }
    }
}

TEST_P(RecordsListTest, DateTimeKeysOrderByTimeOnEveryDay) {
    Store s(GetParam());
    const std::string table = std::string("Times") + KindName(GetParam());
    dstest::CreateTable(s, table, [](rtl::TFieldDefs& fields, rtl::TIndexDefs& defs) {
        fields.Add("ID", rtl::ftAutoInc);
        fields.Add("At", rtl::ftDateTime);
        defs.Add("ByAt", "At", {});
    });
    Cursor c(s, table);
    TEmberDataManager& dm = *c.dm;
    // Builds a record by hand: the milliseconds go in as an eight-byte double at the first stored
    // field, At, and the record gets the next free id.
    auto image = [&](double ms) {
        std::vector<std::uint8_t> b(static_cast<std::size_t>(dm.Table().recordSize));
        std::memcpy(b.data() + dm.Table().fieldOffsets[0], &ms, 8);
        dm.Table().SetRecordId(b.data(), dm.Table().tableHeader.LastRecordId + 1);
        return b;
    };
    // Milliseconds of 1899-12-29 06:00 and 18:00 (day 693594 of the stored count).
    const double day = 693594.0 * 86400000.0;
    // This day lies before the zero day of TDateTime, where the fraction counts away from zero:
    // 06:00 is -1.25 and 18:00 is -1.75. Ordering by those numbers would put 18:00 first; the
    // stored milliseconds rise with time.
    const double six = day + 6 * 3600000.0, eighteen = day + 18 * 3600000.0;
    // 18:00 is inserted first, so physical order is not time order. Sorted, the physical records
    // are 1, 0, 2, which puts record 0 at position 1 in the last check.
    for (double ms : {eighteen, six, six + 86400000.0}) {
        const auto b = image(ms);
        dm.InsertRecord(b.data(), 0);
    }
    PredicateOwner owner;
    TemRecordsList list(owner);
    list.Attach(&dm);
    list.CurrentIndex = IndexNo(dm, "ByAt");
    list.RebuildRecordList();
    ASSERT_EQ(list.Count(), 3);
    double first;
    std::memcpy(&first, dm.GetRecord(list.Item(0)) + dm.Table().fieldOffsets[0], 8);
    EXPECT_EQ(first, six) << "06:00 before 18:00 of the same day";
    // 0.4 ms apart, the same nearest millisecond: equal keys.
    const auto key = image(eighteen + 0.4);
    EXPECT_EQ(list.SearchRecordsList(key.data(), 1, false, true), 1);
    EXPECT_EQ(list.FindPositionByPhysRecNo(0), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, RecordsListTest, ::testing::Values(Kind::Folder, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(KindName(i.param)); });

}  // namespace
