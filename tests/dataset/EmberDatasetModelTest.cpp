// Random inserts, edits and deletes through one dataset against a model:
// after every step the list patched in place equals a fresh rebuild, and
// every field reads back what the model holds.

#include "dataset/DatasetTestUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

using namespace dstest;

// Drives one dataset and a std::map keyed by record ID through the same random steps and compares
// them after each step. A step changes the dataset, then the map; it then copies the patched list
// and cursor position, rebuilds, compares both, and finally walks the records. That order matters,
// because a rebuild would replace the patched list and the walk moves the cursor.
struct Person {
    std::string Name;
    std::optional<int> Age;
    double Score = 0;
    // Score is compared exactly, which works because the test stores only multiples of 0.25, and
    // binary floating point holds these without rounding.
    bool operator==(const Person&) const = default;
};

// Returns a copy in list order, so the patched entries can still be compared after a rebuild.
std::vector<std::int32_t> ListEntries(TEmberDataset& t) {
    std::vector<std::int32_t> out;
    for (std::int32_t i = 0; i < t.RecordsCount(); ++i) out.push_back(t.GetRecordsListItem(i));
    return out;
}

// Leaves the cursor at the end. The map sorts by ID, so this checks contents only; record order is
// checked through ListEntries.
std::map<int, Person> ReadAll(TEmberDataset& t) {
    std::map<int, Person> out;
    t.First();
    while (!t.Eof()) {
        Person p;
        p.Name = t.FieldByName("Name")->AsString();
        if (!t.FieldByName("Age")->IsNull()) p.Age = t.FieldByName("Age")->AsInteger();
        p.Score = t.FieldByName("Score")->AsFloat();
        const int id = t.FieldByName("ID")->AsInteger();
        // emplace refuses an ID it already holds, so a record listed twice is reported instead of
        // overwriting the first.
        EXPECT_TRUE(out.emplace(id, p).second) << "id " << id << " twice";
        t.Next();
    }
    return out;
}

// How the dataset is restricted: not at all, Filtered without a text (every
// record, yet the list counts as restricted), or by a Filter text.
enum class Restriction { None, FlagOnly, Text };

const char* RestrictionName(Restriction r) {
    return r == Restriction::None ? "Unfiltered" : r == Restriction::FlagOnly ? "FilteredBlank" : "FilteredText";
}

class DatasetModelTest : public ::testing::TestWithParam<std::tuple<Kind, Restriction>> {};

TEST_P(DatasetModelTest, PatchedListEqualsARebuildAndFieldsMatchTheModel) {
    const auto [kind, restriction] = GetParam();
    Store s(kind);
    const std::string table = TableNameFor(std::string("Model") + RestrictionName(restriction), kind);
    CreateTable(s, table, [](rtl::TFieldDefs& f, rtl::TIndexDefs& d) {
        CatalogFields(f);
        d.Add("ByName", "Name", {});
        d.Add("ByAgeDesc", "Age", {}).SetDescFields("Age");
        d.Add("ByScoreName", "Score;Name", {});
    });
    auto t = OpenTable(s, table);
    if (restriction == Restriction::Text) t->SetFilter("[Age] >= 2 or [Name] = 'anna'");
    t->SetFiltered(restriction != Restriction::None);
    // Restates the Filter text in C++, so the two must change together. With the text set, Bert
    // aged 1 is hidden, while anna with a NULL Age is visible.
    auto visible = [&](const Person& p) {
        return restriction != Restriction::Text || (p.Age && *p.Age >= 2) || p.Name == "anna";
    };
    auto other = OpenTable(s, table);
    // The seeds are 11, 12 and 13 by restriction, so a failing step can be repeated and both
    // stores get the same draws.
    std::mt19937 rng(static_cast<unsigned>(restriction) + 11);
    // Yields 0 to n - 1; n must be positive, which is why an empty list never reaches the edit or
    // delete branch.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* names[] = {"anna", "Bert", "carl", "Dora", "anna", "eve"};
    const char* indexes[] = {"", "ByName", "ByAgeDesc", "ByScoreName"};
    auto fill = [&](Person& p) {
        p.Name = names[pick(6)];
        p.Age.reset();
        if (pick(5) != 0) p.Age = pick(6);
        p.Score = pick(4) * 0.25;
        t->FieldByName("Name")->SetAsString(p.Name);
        if (p.Age) t->FieldByName("Age")->SetAsInteger(*p.Age);
        else t->FieldByName("Age")->Clear();
        t->FieldByName("Score")->SetAsFloat(p.Score);
    };
    std::map<int, Person> model;
    for (int step = 0; step < 250; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Of 20 values, 0 switches the index, 1 to 8 insert, 9 to 15 edit and 16 to 19 delete, so
        // the table tends to grow.
        const int op = pick(20);
        const int count = t->RecordCount();
        if (op == 0) {
            t->SetIndexName(indexes[pick(4)]);
        } else if (op < 9 || count == 0) {
            Person p;
            // Insert and Append differ only in where the window puts the
            // new buffer; the list decides the record's place.
            if (pick(2) == 0) t->Append();
            else t->Insert();
            fill(p);
            // Read before Post, since a new record that the filter hides cannot be read at the
            // cursor afterwards.
            const int id = t->FieldByName("ID")->AsInteger();
            t->Post();
            model[id] = p;
        } else if (op < 16) {
            t->SetRecNo(1 + pick(count));
            const int id = t->FieldByName("ID")->AsInteger();
            Person p;
            t->Edit();
            fill(p);
            t->Post();
            if (visible(p)) {
                ASSERT_EQ(t->FieldByName("ID")->AsInteger(), id) << "the cursor stays on the edited record";
            }
            model[id] = p;
        } else {
            t->SetRecNo(1 + pick(count));
            // The ID has to be taken before Delete, while the cursor is still on the record.
            model.erase(t->FieldByName("ID")->AsInteger());
            t->Delete();
        }
        const std::vector<std::int32_t> patched = ListEntries(*t);
        const std::int32_t current = t->CurrentRec();
        t->RebuildRecordList();
        ASSERT_EQ(patched, ListEntries(*t));
        ASSERT_EQ(current, t->CurrentRec());
        std::map<int, Person> shown;
        for (const auto& [id, p] : model)
            if (visible(p)) shown[id] = p;
        ASSERT_EQ(ReadAll(*t), shown);
    }
    // The other dataset sees the whole table after its rebuild.
    EXPECT_EQ(ReadAll(*other), model);
}

INSTANTIATE_TEST_SUITE_P(Stores, DatasetModelTest,
                         ::testing::Combine(::testing::Values(Kind::Folder, Kind::Memory),
                                            ::testing::Values(Restriction::None, Restriction::FlagOnly,
                                                              Restriction::Text)),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, Restriction>>& i) {
                             return std::string(KindName(std::get<0>(i.param))) + RestrictionName(std::get<1>(i.param));
                         });

}  // namespace
