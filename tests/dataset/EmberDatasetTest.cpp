// TEmberDataset over real tables: opening, field definitions, navigation,
// bookmarks and editing, in a folder, in a database file and in memory.

#include "dataset/DatasetTestUtil.h"
#include "platform/ScopedHook.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

using namespace dstest;

// The parameter is the store kind, so each test body runs once for each kind listed at the bottom
// of the file. A test must therefore hold for a folder, a database file and memory alike, and
// takes its table names from Table().
class DatasetTest : public ::testing::TestWithParam<Kind> {
protected:
    std::string Table(const std::string& base) const { return TableNameFor(base, GetParam()); }
};

TEST_P(DatasetTest, OpensWithFieldDefinitionsOfTheStoredFields) {
    Store s(GetParam());
    CreateTable(s, Table("Defs"), [](rtl::TFieldDefs& f, rtl::TIndexDefs&) {
        f.Add("ID", rtl::ftAutoInc);
        f.Add("Title", rtl::ftString, 30, true);
        f.Add("Wide", rtl::ftWideString, 64);
        f.Add("Code", rtl::ftBytes, 4);
        f.Add("Born", rtl::ftDate);
    });
    // No ftAutoInc field is defined here, unlike in Defs. The single definition counted at the end
    // of the test shows that the record id then adds none of its own.
    CreateTable(s, Table("Hidden"), [](rtl::TFieldDefs& f, rtl::TIndexDefs&) { f.Add("Title", rtl::ftString, 10); });
    auto t = OpenTable(s, Table("Defs"));
    const rtl::TFieldDefs& d = t->FieldDefs();
    ASSERT_EQ(d.Count(), 5);
    struct Want {
        const char* name;
        rtl::TFieldType type;
        int size;
        bool required;
    };
    // The expected order is not the order of the Add calls: ID was added first but comes back
    // last, after the four data fields. Title alone was added with the required flag, and the date
    // and auto-increment fields report size 0.
    const Want want[] = {{"Title", rtl::ftString, 30, true},
                         {"Wide", rtl::ftWideString, 64, false},
                         {"Code", rtl::ftBytes, 4, false},
                         {"Born", rtl::ftDate, 0, false},
                         {"ID", rtl::ftAutoInc, 0, false}};
    // The ASSERT on the count ends the test when it is not 5, so d[i] stays within the definitions
    // here.
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(d[i].Name(), want[i].name);
        EXPECT_EQ(d[i].DataType(), want[i].type);
        EXPECT_EQ(d[i].Size(), want[i].size);
        EXPECT_EQ(d[i].Required(), want[i].required);
    }
    EXPECT_EQ(t->FieldCount(), 5);
    EXPECT_EQ(t->RecordCount(), 0);
    EXPECT_TRUE(t->Eof());
    EXPECT_EQ(t->CurrentVersion(), "5.51 ");
    // A hidden record id shows only the stored fields.
    auto h = OpenTable(s, Table("Hidden"));
    ASSERT_EQ(h->FieldDefs().Count(), 1);
    EXPECT_EQ(h->FieldDefs()[0].Name(), "Title");
}

TEST_P(DatasetTest, AFailedOpenLeavesTheDatasetClosedDetachedAndUsable) {
    Store s(GetParam());
    auto t = NewTable(s, Table("Missing"));
    EXPECT_EQ(ErrorText([&] { t->Open(); }),
              "TEmberDataset.OpenTable - table \"" + Table("Missing") + "\" does not exist.");
    EXPECT_FALSE(t->Active());
    // A failed open must also undo the connection, seen from both sides: the dataset has no
    // database, and the database counts no dataset.
    EXPECT_EQ(t->Database(), nullptr);
    EXPECT_EQ(s.Database()->DataSetCount(), 0);
    // An invalid stored index name fails after the table was connected.
    CreatePeople(s, Table("Later"));
    // The same object is used again rather than a new one, so anything the first failure left
    // behind would show in the second open.
    t->SetTableName(Table("Later"));
    t->SetIndexName("NoSuchIndex");
    EXPECT_EQ(ErrorText([&] { t->Open(); }), "TEmberDataSet.InternalOpen - Invalid index name 'NoSuchIndex'");
    EXPECT_FALSE(t->Active());
    EXPECT_EQ(s.Database()->DataSetCount(), 0);
    // Nothing of the failed opens stays behind: the next one works.
    t->SetIndexName("");
    t->Open();
    AppendPerson(*t, "anna", 3);
    EXPECT_EQ(t->RecordCount(), 1);
    EXPECT_EQ(t->RecNo(), 1);
}

// What the application's exception handler was last given.
rtl::TObject* handledSender = nullptr;
std::string handledMessage;
// Rethrows the exception being handled in order to read its text, so it must be called from within
// a catch block; with no exception in flight the bare throw would end the program. An exception
// not derived from std::exception passes on to the caller.
void RecordHandled(rtl::TObject* sender) {
    handledSender = sender;
    try {
        throw;
    } catch (const std::exception& e) {
        handledMessage = e.what();
    }
}

// An open that a form's reading starts cannot raise to anyone while the form
// is designed: the dataset hands the error to the application's exception
// handler. A running program gets it raised.
TEST_P(DatasetTest, AFailedOpenWhileDesigningGoesToTheApplicationsHandler) {
    Store s(GetParam());
    // A named object, so the hook spans both halves of the test: the second half needs it in place
    // to show that the handler is not called.
    rtl::ScopedHook<&rtl::SetApplicationExceptionHandler> handler(&RecordHandled);
    auto t = NewTable(s, Table("Missing"));
    // The sender is a file-level variable that outlives a single run of the test, so it is cleared
    // before each half; a value from an earlier run could otherwise pass for a new call.
    handledSender = nullptr;
    t->SetDesigning(true);
    t->BeginLoading();
    // Between BeginLoading and EndLoading this request does not open the table. The error comes
    // from EndLoading, which is why the second half wraps that call alone in ErrorText.
    t->SetActive(true);
    t->EndLoading();
    EXPECT_EQ(handledSender, t.get());
    EXPECT_EQ(handledMessage, "TEmberDataset.OpenTable - table \"" + Table("Missing") + "\" does not exist.");
    EXPECT_FALSE(t->Active());
    t->SetDesigning(false);
    t->BeginLoading();
    t->SetActive(true);
    // Cleared just before EndLoading, so the null check at the end proves that this error was
    // raised to the caller and not handed to the handler as well.
    handledSender = nullptr;
    EXPECT_EQ(ErrorText([&] { t->EndLoading(); }),
              "TEmberDataset.OpenTable - table \"" + Table("Missing") + "\" does not exist.");
    EXPECT_EQ(handledSender, nullptr);
}

TEST_P(DatasetTest, ReadingDefinitionsOfAClosedDatasetLeavesNothingAttached) {
    Store s(GetParam());
    CreatePeople(s, Table("Info"));
    auto t = NewTable(s, Table("Info"));
    t->UpdateFieldDefs();
    EXPECT_EQ(t->FieldDefs().Count(), 4);
    rtl::TStringList names;
    t->GetIndexNames(names);
    // The same number that the index-order test finds in IndexDefs() for a people table: the
    // record-id index @ID and two user indexes.
    EXPECT_EQ(names.Count(), 3);
    EXPECT_FALSE(t->TableOpen());
    EXPECT_EQ(t->Database(), nullptr);
    // Both registrations are checked, the manager's dataset list and the database's own count,
    // since a dataset left in either would still be attached after the read.
    EXPECT_EQ(s.Manager()->DatasetList().Count(), 0);
    EXPECT_EQ(s.Database()->DataSetCount(), 0);
}

TEST_P(DatasetTest, ClosingTheDatabaseClosesItsDatasets) {
    Store s(GetParam());
    CreatePeople(s, Table("Shut"));
    auto a = OpenTable(s, Table("Shut"));
    auto b = OpenTable(s, Table("Shut"));
    AppendPerson(*a, "x", 1);
    EXPECT_EQ(s.Database()->DataSetCount(), 2);
    s.Database()->Close();
    EXPECT_FALSE(a->Active());
    EXPECT_FALSE(b->Active());
    EXPECT_EQ(s.Database()->DataSetCount(), 0);
    // Opening again reopens the database; the record was kept.
    a->Open();
    // This holds for the memory kind too, so closing a database must not drop the records of its
    // in-memory tables.
    EXPECT_EQ(a->RecordCount(), 1);
}

TEST_P(DatasetTest, AppendGivesRecordIdsAndWalksInIndexOrder) {
    Store s(GetParam());
    CreatePeople(s, Table("Walk"));
    auto t = OpenTable(s, Table("Walk"));
    const char* names[] = {"dora", "anna", "carl", "bert", "emil", "fred", "gust", "hans", "ida", "jan"};
    // Ages fall from 10 for dora to 1 for jan. Descending Age thus gives the same sequence as the
    // record ids, while order by name changes the first four: dora, anna, carl, bert become anna,
    // bert, carl, dora.
    for (int i = 0; i < 10; ++i) AppendPerson(*t, names[i], 10 - i);
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 10);
    EXPECT_EQ(t->RecordCount(), 10);
    t->First();
    EXPECT_EQ(t->FieldByName("ID")->AsInteger(), 1);
    EXPECT_EQ(t->FieldByName("ID")->AsString(), "1");
    t->Last();
    EXPECT_EQ(t->RecNo(), 10);
    t->SetRecNo(3);
    EXPECT_EQ(t->RecNo(), 3);
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "carl");
    // Next past the last record sets Eof and keeps the last record current.
    t->Last();
    t->Next();
    EXPECT_TRUE(t->Eof());
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "jan");

    t->SetIndexName("byname");  // another letter case selects it
    EXPECT_EQ(t->IndexName(), "byname");
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "jan") << "the cursor stays on its record";
    EXPECT_EQ(t->RecNo(), 10);
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"anna", "bert", "carl", "dora", "emil", "fred", "gust", "hans",
                                                   "ida", "jan"}));
    EXPECT_EQ(ErrorText([&] { t->SetIndexName("Nope"); }),
              "Error in TEmberDataSet.OpenIndex - index \"Nope\" not found!");
    EXPECT_EQ(t->IndexName(), "byname");
    // Position 0 is the record-id index, so ByName stands at 1. The refused name changed neither
    // the selected index nor the name, which keeps the spelling the caller gave.
    EXPECT_EQ(t->CurrentIndex(), 1);
    t->SetIndexFieldNames("Age");
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "jan");
    EXPECT_EQ(t->RecNo(), 10) << "descending Age: jan's 1 comes last";
    t->First();
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "dora");
    t->SetIndexFieldNames("Name");
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "dora");
    // A refused field list behaves differently from a refused index name. SetIndexName keeps the
    // previous index, whereas this call falls back to index 0 and still returns the refused text
    // from IndexFieldNames().
    EXPECT_EQ(ErrorText([&] { t->SetIndexFieldNames("Score"); }), "Index for fields \"Score\" does not exist.");
    // A refused field list leaves the record-id index in force.
    EXPECT_EQ(t->IndexFieldNames(), "Score");
    EXPECT_EQ(t->IndexName(), "");
    EXPECT_EQ(t->CurrentIndex(), 0);
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "dora") << "the cursor stays on its record";
    EXPECT_EQ(Names(*t), (std::vector<std::string>{"dora", "anna", "carl", "bert", "emil", "fred", "gust", "hans",
                                                   "ida", "jan"}));
    EXPECT_EQ(t->IndexDefs().Count(), 3);
    EXPECT_EQ(t->IndexDefs()[0].Name(), "@ID");
    EXPECT_EQ(t->UserIndexDefs().Count(), 2);
    // The table has three indexes, numbered 0 to 2, so 3 is the first number out of range. With an
    // empty name the lookup goes by number.
    EXPECT_EQ(ErrorText([&] { t->OpenIndex("", 3); }),
              "Error in TEmberDataSet.OpenIndex - index number \"3\" not found!");
}

TEST_P(DatasetTest, BookmarksAreRecordIdsOrderedByListPosition) {
    Store s(GetParam());
    CreatePeople(s, Table("Marks"));
    auto t = OpenTable(s, Table("Marks"));
    // The ids are c = 1, a = 2 and b = 3, chosen so that id order and name order disagree.
    for (const char* n : {"c", "a", "b"}) AppendPerson(*t, n, 1);
    t->SetIndexName("ByName");
    t->First();
    const rtl::TBookmark a = t->GetBookmark();
    t->Last();
    const rtl::TBookmark c = t->GetBookmark();
    // Bookmark a holds id 2 and c holds id 1, so comparing the ids would give the opposite sign.
    // By name, a is at position 1 and c at position 3, hence -1.
    EXPECT_EQ(t->CompareBookmarks(a, c), -1);
    EXPECT_EQ(t->CompareBookmarks(c, a), 1);
    // An empty bookmark sorts after a real one, and two empty ones are equal.
    EXPECT_EQ(t->CompareBookmarks(a, {}), -1);
    EXPECT_EQ(t->CompareBookmarks({}, {}), 0);
    t->GotoBookmark(a);
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "a");
    EXPECT_TRUE(t->BookmarkValid(c));
    // Another dataset deletes the record: its bookmark is no longer valid.
    auto other = OpenTable(s, Table("Marks"));
    other->Last();  // id 3, "b", in record-id order
    other->Delete();
    t->SetRecNo(1);
    t->Last();
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "c");
    // With "b" deleted the name order is a, c, so First followed by Next lands on "c". This
    // bookmark therefore marks the same record as c above.
    const rtl::TBookmark b = [&] {
        t->First();
        t->Next();
        return t->GetBookmark();
    }();
    EXPECT_TRUE(t->BookmarkValid(b));
    auto third = OpenTable(s, Table("Marks"));
    third->First();  // id 1, "c"
    third->Delete();
    // t has not moved since the other dataset's delete, so BookmarkValid itself has to notice the
    // change to the table.
    EXPECT_FALSE(t->BookmarkValid(c));
    EXPECT_EQ(t->RecordCount(), 1);
}

TEST_P(DatasetTest, KeyRequiredAndReadOnlyChecksComeBeforeAnyWrite) {
    Store s(GetParam());
    CreateTable(s, Table("Keys"), [](rtl::TFieldDefs& f, rtl::TIndexDefs& d) {
        f.Add("ID", rtl::ftAutoInc);
        f.Add("Code", rtl::ftString, 8, true);
        f.Add("Note", rtl::ftString, 8);
        d.Add("UCode", "Code", rtl::ixUnique);
    });
    auto t = OpenTable(s, Table("Keys"));
    t->Append();
    t->FieldByName("Code")->SetAsString("A");
    t->Post();
    t->Append();
    t->FieldByName("Code")->SetAsString("A");
    // The refused post leaves the dataset in its insert, so Cancel has to follow before the next
    // step. The count of 1 afterwards shows that nothing was written.
    EXPECT_EQ(ErrorText([&] { t->Post(); }), "TEmberDataSet.InternalPost - key violation.\r\nTable name = \"" +
                                                 Table("Keys") + "\".\r\nUnique index name = \"UCode\".");
    t->Cancel();
    EXPECT_EQ(t->RecordCount(), 1);
    // Editing a record without changing its key passes.
    t->First();
    // The unique check has to leave out the record being edited; otherwise its own stored "A"
    // would count as a duplicate and no record of this table could be edited.
    t->Edit();
    t->FieldByName("Note")->SetAsString("x");
    t->Post();
    t->Append();
    t->FieldByName("Note")->SetAsString("y");
    EXPECT_EQ(ErrorText([&] { t->Post(); }), "Field 'Code' must have a value");
    t->Cancel();
    // An empty string is null.
    t->First();
    t->Edit();
    t->FieldByName("Note")->SetAsString("");
    // Checked before and after the post: the assignment itself makes the field null, and the null
    // survives being stored and read back.
    EXPECT_TRUE(t->FieldByName("Note")->IsNull());
    t->Post();
    EXPECT_TRUE(t->FieldByName("Note")->IsNull());

    t->Delete();
    EXPECT_EQ(t->RecordCount(), 0);
    EXPECT_TRUE(t->IsEmpty());

    auto r = NewTable(s, Table("Keys"));
    r->SetReadOnlyProp(true);
    r->Open();
    EXPECT_FALSE(r->CanModify());
}

TEST_P(DatasetTest, PostingANewRecordWhoseIdAnotherDatasetTookGetsTheNextId) {
    Store s(GetParam());
    CreatePeople(s, Table("Ids"));
    auto a = OpenTable(s, Table("Ids"));
    auto b = OpenTable(s, Table("Ids"));
    // The table is empty when this insert begins, so the next id is 1. The other dataset posts
    // first and takes it, and Post must then move on to 2 instead of reporting a violation of the
    // record-id index.
    a->Append();
    a->FieldByName("Name")->SetAsString("a");
    AppendPerson(*b, "b", 1);  // takes id 1
    a->Post();
    EXPECT_EQ(a->FieldByName("ID")->AsInteger(), 2);
    EXPECT_EQ(a->RecordCount(), 2);
}

// Another dataset moves or deletes the record one dataset is editing.
TEST_P(DatasetTest, EditingARecordAnotherDatasetMovedOrDeletedNeverHitsAnotherRecord) {
    Store s(GetParam());
    CreatePeople(s, Table("Race"));
    auto a = OpenTable(s, Table("Race"));
    for (const char* n : {"r1", "r2", "r3", "r4"}) AppendPerson(*a, n, 1);
    auto b = OpenTable(s, Table("Race"));
    // B deletes r2: r4, the last record, moves into r2's physical place.
    a->First();
    a->Next();
    a->Next();
    a->Next();  // r4
    // At this point r4 is physical record 3. Deleting r2 moves it to place 1 and leaves three
    // records, 0 to 2, so the place known at Edit no longer exists when Post runs. The record has
    // to be found again by its id.
    a->Edit();
    a->FieldByName("Age")->SetAsInteger(44);
    b->First();
    b->Next();  // r2
    b->Delete();
    a->Post();
    std::map<std::string, int> ages;
    b->Refresh();
    b->First();
    while (!b->Eof()) {
        ages[b->FieldByName("Name")->AsString()] = b->FieldByName("Age")->AsInteger();
        b->Next();
    }
    EXPECT_EQ(ages, (std::map<std::string, int>{{"r1", 1}, {"r3", 1}, {"r4", 44}}));

    // B deletes the record A edits: the post fails and nothing else changes.
    a->First();  // r1
    a->Edit();
    a->FieldByName("Age")->SetAsInteger(99);
    b->First();
    b->Delete();
    // Just the word "deleted" is looked for, so the rest of the message is free to change.
    EXPECT_NE(ErrorText([&] { a->Post(); }).find("deleted"), std::string::npos);
    a->Cancel();
    EXPECT_EQ(Names(*a), (std::vector<std::string>{"r3", "r4"}));
    a->First();
    // The second delete moved r3 into the physical place r1 had. A post that wrote by place would
    // have left 99 here instead of 1.
    EXPECT_EQ(a->FieldByName("Age")->AsInteger(), 1);
    // A deletes a record B already deleted: refused, nothing else goes.
    b->First();  // r3
    a->First();  // r3
    b->Delete();
    // After B's delete, r4 has moved into the place r3 held. Deleting by place would remove r4, so
    // the refusal is what keeps it in the table.
    EXPECT_NE(ErrorText([&] { a->Delete(); }).find("deleted"), std::string::npos);
    EXPECT_EQ(Names(*a), (std::vector<std::string>{"r4"}));
}

// Record ids with gaps, and records moved by deletes: every id is found at
// the physical record that holds it, and an id no record holds is not.
TEST_P(DatasetTest, ARecordIdIsFoundAtItsPhysicalRecord) {
    Store s(GetParam());
    CreatePeople(s, Table("PhysIds"));
    auto t = OpenTable(s, Table("PhysIds"));
    for (int k = 0; k < 300; ++k) {
        // Runs at k = 49, 99, 149 and so on, and opens a growing gap in the ids. At k = 49 the
        // last id is 49 and is set to 49 + 1 + 49 = 99, so the next record gets id 100 and ids 50
        // to 99 belong to no record.
        if (k % 50 == 49) t->SetLastRecordId(t->GetLastRecordId() + 1 + k);
        AppendPerson(*t, "p" + std::to_string(k), k);
    }
    // Deleting a record moves the last one into its place.
    for (int k = 0; k < 30; ++k) {
        t->First();
        // The offsets stay below 200 while at least 271 records remain, so the move always ends on
        // a record and each pass deletes exactly one.
        t->MoveBy(k * 7 % 200);
        t->Delete();
    }
    TEmberDataManager* dm = t->DMHandle();
    const std::int32_t count = dm->Table().tableHeader.RecordCount;
    ASSERT_EQ(count, 270);
    std::map<std::int32_t, std::int32_t> where;
    // The reference is built by reading the physical records one by one, without a search. Its
    // size of 270 also proves that no id occurs twice.
    for (std::int32_t r = 0; r < count; ++r) where[dm->Table().GetRecordId(dm->GetRecord(r))] = r;
    ASSERT_EQ(where.size(), 270u);
    // The range takes in -1 and 0, ids in the gaps, deleted ids and two ids past the highest; for
    // an id that no record holds the result must be -1.
    for (std::int32_t id = -1; id <= t->GetLastRecordId() + 2; ++id) {
        const auto it = where.find(id);
        ASSERT_EQ(t->PhysRecNoOfRecordId(id), it == where.end() ? -1 : it->second) << "id " << id;
    }
}

TEST_P(DatasetTest, SetRecNoPostsPendingChangesAndMovesTheCursor) {
    Store s(GetParam());
    CreatePeople(s, Table("RecNo"));
    auto t = OpenTable(s, Table("RecNo"));
    for (const char* n : {"a", "b", "c", "d"}) AppendPerson(*t, n, 1);
    t->First();
    t->Edit();
    t->FieldByName("Name")->SetAsString("A");
    // The move happens while an edit is pending. Browse state alone would also fit a cancelled
    // edit, so the test later goes back to record 1 and expects the new "A".
    t->SetRecNo(3);
    EXPECT_EQ(t->State(), rtl::dsBrowse);
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "c");
    EXPECT_EQ(t->RecNo(), 3);
    t->SetRecNo(1);
    EXPECT_EQ(t->FieldByName("Name")->AsString(), "A");
    t->SetRecNo(99);  // ignored
    EXPECT_EQ(t->RecNo(), 1);
}

// A table that exposes the whole-record insert the framework leaves to its
// descendants.
class AddingTable : public TEmberTable {
public:
    using TEmberTable::TEmberTable;
    // The order matters: InternalInitRecord prepares the whole buffer, and only then may fill put
    // in its values. A fill that sets no record id leaves it to the insert, as the id 2 at the end
    // of the test below shows.
    void Add(const std::function<void(std::uint8_t*, const TTableDefinition&)>& fill) {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(RecordSize()));
        InternalInitRecord(buffer.data());
        fill(buffer.data(), DMHandle()->Table());
        InternalAddRecord(buffer.data(), true);
    }
};

TEST_P(DatasetTest, AddingAWholeRecordChecksEveryUniqueKeyFirst) {
    Store s(GetParam());
    CreateTable(s, Table("Add"), [](rtl::TFieldDefs& f, rtl::TIndexDefs& d) {
        f.Add("ID", rtl::ftAutoInc);
        f.Add("Code", rtl::ftString, 8);
        d.Add("UCode", "Code", rtl::ixUnique);
    });
    AddingTable t(nullptr);
    // This table is of its own class, so it is connected by hand here instead of through NewTable.
    // It is declared after the store and is thus destroyed before it.
    t.SetDatabaseName(s.Database()->DatabaseName());
    t.SetInMemory(GetParam() == Kind::Memory);
    t.SetTableName(Table("Add"));
    t.Open();
    // Returns a filler for Add. It copies the characters without their terminator to the first
    // stored field, which is Code because ID is stored apart, and then clears the null flag, which
    // is kept separately from the bytes.
    auto code = [](const char* c) {
        return [c](std::uint8_t* b, const TTableDefinition& d) {
            std::memcpy(b + d.fieldOffsets[0], c, std::strlen(c));
            d.SetFieldNull(b, 0, false);
        };
    };
    t.Add(code("A"));
    const std::string violation = "TEmberDataSet.InternalAddRecord - key violation.\r\nTable name = \"" + Table("Add");
    EXPECT_EQ(ErrorText([&] { t.Add(code("A")); }), violation + "\".\r\nUnique index name = \"UCode\".");
    // A record id the table holds already is a violation of the record-id index.
    EXPECT_EQ(ErrorText([&] {
                  // The code "B" is new, so UCode has nothing to object to, and id 1 already
                  // belongs to "A". That leaves @ID as the index named in the message.
                  t.Add([&](std::uint8_t* b, const TTableDefinition& d) {
                      code("B")(b, d);
                      d.SetRecordId(b, 1);
                  });
              }),
              violation + "\".\r\nUnique index name = \"@ID\".");
    t.Add(code("B"));
    EXPECT_EQ(t.RecordCount(), 2);
    t.Last();
    EXPECT_EQ(t.FieldByName("Code")->AsString(), "B");
    // Two adds were refused in between, yet this record gets id 2 directly after "A" with 1: a
    // refused add uses up no id.
    EXPECT_EQ(t.FieldByName("ID")->AsInteger(), 2);
}

// The generator turns each kind into the suffix of the test names. GoogleTest requires these
// suffixes to be unique and to consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, DatasetTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(KindName(i.param)); });

}  // namespace
