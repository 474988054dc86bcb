/*
 * Checks the dataset engine through an in-memory descendant whose rows, cursor and fault switches
 * the tests can reach directly. Two kinds of evidence are compared: what the fields, flags and
 * window show, and the order of the virtual calls, which Log returns as one string counted from
 * the last Mark. Tests that compare calls therefore call Mark just before the action, or rely on
 * Fill, which ends with one. Event handlers and RecordingLink collect sequences of their own, so
 * the order of events and link notifications can be compared in the same way.
 */
#include "platform/DataSet.h"

#include "ArrayDataSet.h"

#include <gtest/gtest.h>

#include <random>

using namespace rtl;
using ember_test::TArrayDataSet;

namespace {

// A dataset with an Integer "Id" and a String(10) "Name", holding rows
// Id = 10, 20, ... and Name = N1, N2, ..., open on its first record.
void Fill(TArrayDataSet& ds, int rows) {
    // Definitions go in before Open, because opening builds the fields from them. Rows go in
    // afterwards, when the record layout is known.
    ds.FieldDefs().Add("Id", ftInteger);
    ds.FieldDefs().Add("Name", ftString, 10);
    ds.Open();
    for (int i = 1; i <= rows; ++i) ds.AddRow({std::to_string(i * 10), "N" + std::to_string(i)});
    // The dataset was opened empty and so stands at both ends. First fetches the newly added rows,
    // and Mark then drops the setup calls from the log.
    ds.First();
    ds.Mark();
}

// A data link that writes down the notifications it gets.
class RecordingLink : public TDataLink {
public:
    std::vector<std::string> log;

protected:
    // Reads the state at the moment of the call, so the entry tells what the link has become, not
    // what it was.
    void ActiveChanged() override { log.push_back(Active() ? "active" : "inactive"); }
    void DataSetChanged() override { log.push_back("changed"); }
    void DataSetScrolled(int distance) override { log.push_back("scrolled " + std::to_string(distance)); }
    void RecordChanged(TField* field) override {
        // A null field stands for the whole record and is logged as "-". A single changed field is
        // logged by its name.
        log.push_back(std::string("record ") + (field ? field->FieldName() : "-"));
    }
    void EditingChanged() override { log.push_back(Editing() ? "editing" : "not editing"); }
    void CheckBrowseMode() override { log.push_back("check"); }
    void UpdateData() override { log.push_back("update"); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing

TEST(DataSetOpen, OpensThroughTheVirtualsAndFetchesTheFirstRecord) {
    TArrayDataSet ds;
    std::vector<std::string> events;
    // Booleans and states are logged as numbers. In these tests state 0 is inactive, 1 is browse
    // and 2 is edit, so "AfterOpen 1" means that the handler already sees a browsing dataset.
    ds.BeforeOpen = [&](TDataSet* d) { events.push_back("BeforeOpen " + std::to_string(d->Active())); };
    ds.AfterOpen = [&](TDataSet* d) { events.push_back("AfterOpen " + std::to_string(d->State())); };
    ds.AfterScroll = [&](TDataSet*) { events.push_back("AfterScroll"); };
    ds.FieldDefs().Add("Id", ftInteger);
    ds.rows.push_back({});  // filled below, once the layout is known
    ds.rows.clear();
    ds.Open();
    // Opening tries to fetch one record at once. With no rows that fetch reports EOF, which is why
    // both end flags are set and no calculated fields are cleared.
    EXPECT_EQ(ds.Log(), "InternalOpen InternalInitFieldDefs GetRecord(Next)=EOF");
    EXPECT_TRUE(ds.Eof());
    EXPECT_TRUE(ds.Bof());
    EXPECT_TRUE(ds.IsEmpty());
    // An empty dataset does not scroll after opening.
    EXPECT_EQ(events, (std::vector<std::string>{"BeforeOpen 0", "AfterOpen 1"}));
    EXPECT_TRUE(ds.DefaultFields());
    ASSERT_EQ(ds.FieldCount(), 1);
    EXPECT_EQ(ds.Fields()[0]->FieldName(), "Id");

    // The row is kept by the descendant, not by the open cursor, so it is still there after Close
    // and the second Open finds it.
    ds.AddRow({"7"});
    ds.Close();
    ds.Mark();
    events.clear();
    ds.Open();
    EXPECT_EQ(ds.Log(), "InternalOpen InternalInitFieldDefs GetRecord(Next)=OK ClearCalcFields");
    EXPECT_FALSE(ds.Eof());
    EXPECT_TRUE(ds.Bof());
    // The field is called "Id" but is asked for as "id": the lookup ignores case.
    EXPECT_EQ(ds.FieldByName("id")->AsInteger(), 7);
    EXPECT_EQ(events, (std::vector<std::string>{"BeforeOpen 0", "AfterOpen 1", "AfterScroll"}));
}

TEST(DataSetOpen, ClosingSetsTheStateInactiveBeforeTheCursorCloses) {
    TArrayDataSet ds;
    Fill(ds, 2);
    std::vector<std::string> events;
    ds.BeforeClose = [&](TDataSet* d) { events.push_back("BeforeClose " + std::to_string(d->State())); };
    ds.AfterClose = [&](TDataSet* d) { events.push_back("AfterClose " + std::to_string(d->State())); };
    ds.Close();
    EXPECT_EQ(ds.Log(), "InternalClose");  // seen inactive by the descendant
    // BeforeClose still sees browse (1), while AfterClose sees inactive (0). A handler that needs
    // the record has to read it in BeforeClose.
    EXPECT_EQ(events, (std::vector<std::string>{"BeforeClose 1", "AfterClose 0"}));
    EXPECT_EQ(ds.FieldCount(), 0);  // default fields go with the cursor
    EXPECT_FALSE(ds.DefaultFields());
    EXPECT_EQ(ds.ActiveBuffer(), nullptr);
}

TEST(DataSetOpen, AFailedOpenClosesTheCursorAndLeavesTheDataSetInactive) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("Id", ftInteger);
    ds.failOpen = true;
    bool afterOpen = false;
    ds.AfterOpen = [&](TDataSet*) { afterOpen = true; };
    EXPECT_THROW(ds.Open(), EDatabaseError);
    // InternalClose runs although the open did not finish, so a descendant must cope with closing
    // a cursor that is half open. Field definitions are not initialised, since the failure comes
    // before that step.
    EXPECT_EQ(ds.Log(), "InternalOpen InternalClose");
    EXPECT_FALSE(ds.Active());
    EXPECT_FALSE(afterOpen);
    // The same object opens normally once the cause is gone, which shows that the failed attempt
    // left no state behind.
    ds.failOpen = false;
    ds.Open();
    EXPECT_TRUE(ds.Active());
}

TEST(DataSetOpen, DefaultFieldsIsDecidedBeforeInternalOpenAndPersistentFieldsStay) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("Id", ftInteger);
    ds.FieldDefs().Add("Name", ftString, 10);
    // A program-made field: the dataset uses it and makes no others.
    auto* name = CreateComponent<TStringField>(nullptr);
    name->SetFieldName("Name");
    name->SetSize(3);  // the definition's size wins, so reads cannot overrun
    // Attaching the field before Open is what turns default fields off: the choice is made from
    // the field list as it stands when opening begins.
    name->SetDataSet(&ds);
    ds.Open();
    EXPECT_FALSE(ds.DefaultFields());
    ASSERT_EQ(ds.FieldCount(), 1);
    // FieldNo is the position of the matching definition, counted from 1, not the place in the
    // field list. Name is the sole field here, yet gets 2 because it is the second definition.
    EXPECT_EQ(name->FieldNo(), 2);
    EXPECT_EQ(name->Size(), 10);
    ds.Close();
    EXPECT_EQ(ds.FieldCount(), 1);
    // Closing unbinds a persistent field by setting its number to 0, but keeps the object attached
    // for the next Open. It was created without an owner, so the test deletes it.
    EXPECT_EQ(name->FieldNo(), 0);
    delete name;  // leaves the dataset's list
    EXPECT_EQ(ds.FieldCount(), 0);
}

TEST(DataSetOpen, BindFieldsNumbersDataFieldsByDefinitionAndPlacesCalculatedOnes) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("A", ftInteger);
    ds.FieldDefs().Add("B", ftString, 5);
    ds.FieldDefs().Add("C", ftFloat);
    // Persistent fields in another order than the definitions.
    TField* c = CreateFieldOfType(ftFloat, &ds);
    c->SetFieldName("C");
    c->SetDataSet(&ds);
    TField* calc1 = CreateFieldOfType(ftInteger, &ds);
    calc1->SetFieldName("X");
    calc1->SetFieldKind(fkCalculated);
    calc1->SetDataSet(&ds);
    TField* a = CreateFieldOfType(ftInteger, &ds);
    a->SetFieldName("A");
    a->SetDataSet(&ds);
    TField* calc2 = CreateFieldOfType(ftString, &ds);
    calc2->SetFieldName("Y");
    calc2->SetSize(7);
    calc2->SetFieldKind(fkCalculated);
    calc2->SetDataSet(&ds);
    ds.Open();
    // Data fields are matched by name, so C gets 3 and A gets 1 whatever their order in the list.
    // Definition B has no field and is simply left out.
    EXPECT_EQ(c->FieldNo(), 3);
    EXPECT_EQ(a->FieldNo(), 1);
    // Calculated fields have no definition behind them and are marked with -1.
    EXPECT_EQ(calc1->FieldNo(), -1);
    EXPECT_EQ(calc2->FieldNo(), -1);
    // Calculated values lie one after another in field list order, each behind a presence byte. X
    // takes bytes 0 to 4, Y starts at 5 with its presence byte and needs 8 more for a size of 7,
    // which makes 14 in all.
    EXPECT_EQ(calc1->Offset(), 0);
    EXPECT_EQ(calc2->Offset(), 5);                 // 1 presence byte + 4
    EXPECT_EQ(ds.CalcFieldsSize(), 5 + 1 + 8);     // + 1 + (7 + 1)
}

TEST(DataSetOpen, BindingRefusesUnknownFieldsAndMismatchedTypes) {
    struct Case {
        TFieldType fieldType;
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {ftInteger, "Nope", "Field 'Nope' not found"},
        {ftString, "Id", "Type mismatch for field 'Id', expecting: String actual: Integer"},
    };
    for (const Case& c : cases) {
        // A new dataset for each case keeps a failed binding from influencing the next one.
        TArrayDataSet ds;
        ds.FieldDefs().Add("Id", ftInteger);
        TField* f = CreateFieldOfType(c.fieldType, &ds);
        f->SetFieldName(c.name);
        f->SetDataSet(&ds);
        try {
            ds.Open();
            // Reached when Open returns without throwing, so a binding that wrongly succeeds is
            // reported together with the field name.
            ADD_FAILURE() << c.name;
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        // Binding happens during Open, so a refusal has to take the dataset all the way back to
        // inactive.
        EXPECT_FALSE(ds.Active());
    }
}

// ---------------------------------------------------------------------------
// Navigation and the buffer window

TEST(DataSetNavigation, WalksBothWaysAndKeepsTheLastRecordPastTheEnd) {
    TArrayDataSet ds;
    Fill(ds, 3);
    EXPECT_TRUE(ds.Bof());
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 10);
    ds.Next();
    ds.Next();
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 30);
    EXPECT_FALSE(ds.Eof());
    ds.Mark();
    ds.Next();  // past the last row
    EXPECT_EQ(ds.Log(), "GetRecord(Next)=EOF");
    EXPECT_TRUE(ds.Eof());
    // The failed fetch moved the cursor off the rows, so no buffer matches its position and the
    // index is -1. The active buffer is kept, and the fields still read 30.
    EXPECT_EQ(ds.CurrentRecord(), -1);
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 30);
    ds.Mark();
    ds.Next();  // at Eof nothing is asked
    EXPECT_EQ(ds.Log(), "");
    // Prior puts the cursor back onto the active record first.
    ds.Prior();
    // Without InternalSetToRecord the cursor would still be behind the last row, and fetching
    // backwards would return row 30 again instead of 20.
    EXPECT_EQ(ds.Log(), "InternalSetToRecord GetRecord(Prior)=OK ClearCalcFields");
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 20);
    ds.Last();
    EXPECT_TRUE(ds.Eof());
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 30);
    ds.Prior();
    ds.Prior();
    ds.Prior();  // before the first row
    EXPECT_TRUE(ds.Bof());
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 10);
    // MoveBy returns the signed number of records really passed. From row 10 just two rows follow,
    // so a request for 5 gives 2 and sets Eof; the way back gives -2 and sets Bof.
    EXPECT_EQ(ds.MoveBy(5), 2);
    EXPECT_TRUE(ds.Eof());
    EXPECT_EQ(ds.MoveBy(-5), -2);
    EXPECT_TRUE(ds.Bof());
}

TEST(DataSetNavigation, FirstAndLastStartFromTheEndsWithAnUnknownCursor) {
    TArrayDataSet ds;
    Fill(ds, 3);
    ds.Next();
    ds.Mark();
    ds.First();
    // InternalFirst places the cursor before the first row, so the fetch that follows is a Next.
    // Last mirrors this with InternalLast and a Prior.
    EXPECT_EQ(ds.Log(), "InternalFirst GetRecord(Next)=OK ClearCalcFields");
    ds.Mark();
    ds.Last();
    EXPECT_EQ(ds.Log(), "InternalLast GetRecord(Prior)=OK ClearCalcFields");
    EXPECT_EQ(ds.CurrentRecord(), 0);
}

TEST(DataSetNavigation, SetCurrentRecordChoosesTheRepositioningByBookmarkFlag) {
    struct Case {
        TBookmarkFlag flag;
        const char* call;
    };
    const Case cases[] = {
        {bfCurrent, "InternalSetToRecord"},
        {bfInserted, "InternalSetToRecord"},
        {bfBOF, "InternalFirst"},
        {bfEOF, "InternalLast"},
    };
    for (const Case& c : cases) {
        TArrayDataSet ds;
        Fill(ds, 2);
        // Makes the dataset forget where the cursor is. Otherwise UpdateCursorPos would find
        // nothing to do and the log would stay empty.
        ds.CursorPosChanged();
        // Flag the active buffer directly, as an insert or append does.
        ds.ActiveBuffer()[ds.RecordSize() - 1] = c.flag;
        ds.Mark();
        ds.UpdateCursorPos();
        EXPECT_EQ(ds.Log(), c.call);
        EXPECT_EQ(ds.CurrentRecord(), 0);
        ds.Mark();
        ds.UpdateCursorPos();  // already there: nothing
        EXPECT_EQ(ds.Log(), "");
        // With the buffers cleared there is no record for the cursor to match, so the index falls
        // back to -1.
        ds.ClearBuffers();
        EXPECT_EQ(ds.CurrentRecord(), -1);
    }
}

// Random walk over nine rows, compared after each step with a single index that plays the part of
// the cursor. The size of the window must not change what the active record is.
TEST(DataSetNavigation, AWindowOfSeveralBuffersFollowsAModelOfTheCursor) {
    for (int window : {1, 2, 3, 5}) {
        TArrayDataSet ds;
        Fill(ds, 9);
        ds.SetBufferCount(window);
        // A fixed seed per window size makes a failing step repeatable, and the failure text names
        // both window and step.
        std::mt19937 rng(static_cast<unsigned>(window));
        int pos = 0;  // the model: index of the active row
        for (int step = 0; step < 300; ++step) {
            // Values 0 and 1 jump to the ends. The other four values lead to a relative move of -3
            // to 3, which includes a move by zero.
            int op = static_cast<int>(rng() % 6);
            if (op == 0) {
                ds.First();
                pos = 0;
            } else if (op == 1) {
                ds.Last();
                pos = 8;
            } else {
                int d = static_cast<int>(rng() % 7) - 3;
                int moved = ds.MoveBy(d);
                // The model stops at the ends. At index 7 a move by 3 is clamped to 8, so the
                // expected result is 1.
                int want = std::clamp(pos + d, 0, 8) - pos;
                if ((d > 0 && ds.Eof() && moved == 0) || (d < 0 && ds.Bof() && moved == 0)) want = moved;
                EXPECT_EQ(moved, want) << "window " << window << " step " << step;
                pos += moved;
                // The part of the request that was not served, added to the new position, tells
                // whether the move ran over the end. From index 7 with a move by 3, the new index
                // 8 plus the remaining 2 is 10, beyond 8, so Eof must be set.
                if (d > 0 && pos + (d - moved) > 8) {
                    EXPECT_TRUE(ds.Eof());
                }
                if (d < 0 && pos + (d - moved) < 0) {
                    EXPECT_TRUE(ds.Bof());
                }
            }
            // Fill gives index 0 the Id 10, hence the plus one and the factor of ten.
            ASSERT_EQ(ds.FieldByName("Id")->AsInteger(), (pos + 1) * 10) << "window " << window << " step " << step;
            ASSERT_LE(ds.WindowRecordCount(), window);
            // The window holds consecutive rows.
            for (int i = 1; i < ds.WindowRecordCount(); ++i) {
                std::int32_t a, b;
                // The four bytes before the flag byte hold a number that rises by one from row to
                // row. It is copied out with memcpy because that place in the buffer need not be
                // aligned for an integer.
                std::memcpy(&a, ds.Buffers(i - 1) + ds.RecordSize() - 5, 4);
                std::memcpy(&b, ds.Buffers(i) + ds.RecordSize() - 5, 4);
                ASSERT_EQ(b, a + 1);
            }
        }
    }
}

TEST(DataSetNavigation, ResyncRefetchesAroundTheCursorRecord) {
    TArrayDataSet ds;
    Fill(ds, 5);
    ds.SetBufferCount(3);
    ds.First();
    // Window lists the buffered rows by number, counted from 1, with a star before the active one.
    EXPECT_EQ(ds.Window(), "*1 2 3");
    ds.cursor = 3;  // the descendant moved to row 4
    ds.Mark();
    // The cursor index counts from 0, so 3 is row 4. With rmCenter that row goes to the middle of
    // the three buffers, between its two neighbours.
    ds.Resync({rmExact, rmCenter});
    EXPECT_EQ(ds.Window(), "3 *4 5");
    // The first 37 characters are exactly these two entries. The cursor's own record must be
    // fetched first; the fetches for its neighbours come later and are not compared.
    EXPECT_EQ(ds.Log().substr(0, 37), "GetRecord(Current)=OK ClearCalcFields");
    ds.cursor = 4;
    ds.Resync({rmExact});  // the active record stays at its place in the window
    // Nothing follows row 5, so the window is filled up with rows before it and the active record
    // ends up in the last buffer.
    EXPECT_EQ(ds.Window(), "3 4 *5");
    ds.cursor = 99;
    // Index 99 is far beyond the five rows, and rmExact accepts no substitute for the missing
    // record.
    EXPECT_THROW(ds.Resync({rmExact}), EDatabaseError);
    // Without rmExact a lost cursor falls back to the next or prior record.
    ds.cursor = 5;
    // Index 5 is one past the last row, so neither a current nor a next record exists. The prior
    // one, row 5 with Id 50, is taken.
    ds.Resync({});
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 50);
}

// ---------------------------------------------------------------------------
// Editing

TEST(DataSetEditing, InsertAndAppendInitialiseTheRecordAndCallInternalInsert) {
    TArrayDataSet ds;
    Fill(ds, 2);
    ds.Insert();
    // The flag is set before InternalInsert, so the descendant already finds a marked and
    // initialised buffer when it is called.
    EXPECT_EQ(ds.Log(),
              "InternalInitRecord ClearCalcFields SetBookmarkFlag(bfInserted) InternalInsert");
    EXPECT_EQ(ds.State(), dsInsert);
    EXPECT_TRUE(ds.FieldByName("Id")->IsNull());
    ds.Cancel();
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 10);
    ds.Mark();
    ds.Append();
    // Append sets bfEOF after bfInserted. The later flag is the one that counts for repositioning,
    // and it leads to InternalLast.
    EXPECT_EQ(ds.Log(),
              "InternalInitRecord ClearCalcFields SetBookmarkFlag(bfInserted) "
              "SetBookmarkFlag(bfEOF) InternalInsert");
    EXPECT_TRUE(ds.Eof());
    ds.Cancel();
    // Insert into an empty dataset flags the buffer as the beginning.
    TArrayDataSet empty;
    empty.FieldDefs().Add("Id", ftInteger);
    empty.Open();
    empty.Mark();
    empty.Insert();
    // With no record to insert before, the buffer is marked as the beginning, which leads to
    // InternalFirst when the cursor is repositioned.
    EXPECT_EQ(empty.Log(),
              "InternalInitRecord ClearCalcFields SetBookmarkFlag(bfInserted) "
              "SetBookmarkFlag(bfBOF) InternalInsert");
}

TEST(DataSetEditing, PostRunsInternalPostThenResyncs) {
    TArrayDataSet ds;
    Fill(ds, 2);
    std::vector<std::string> events;
    for (auto* e : {&ds.BeforePost, &ds.AfterPost, &ds.BeforeEdit, &ds.AfterEdit}) *e = nullptr;
    ds.BeforePost = [&](TDataSet* d) { events.push_back("BeforePost " + std::to_string(d->State())); };
    ds.AfterPost = [&](TDataSet* d) { events.push_back("AfterPost " + std::to_string(d->State())); };
    ds.BeforeEdit = [&](TDataSet*) { events.push_back("BeforeEdit"); };
    ds.AfterEdit = [&](TDataSet* d) { events.push_back("AfterEdit " + std::to_string(d->State())); };
    ds.Next();
    ds.Edit();
    ds.FieldByName("Name")->SetAsString("changed");
    EXPECT_TRUE(ds.Modified());
    ds.Mark();
    ds.Post();
    // After InternalPost the record is fetched again, so the buffer shows what the descendant
    // really stored and the calculated fields are made anew.
    EXPECT_EQ(ds.Log(), "InternalPost GetRecord(Current)=OK ClearCalcFields");
    // BeforePost still sees edit (2) and may change fields. AfterPost sees browse (1), when the
    // record is already stored.
    EXPECT_EQ(events, (std::vector<std::string>{"BeforeEdit", "AfterEdit 2", "BeforePost 2", "AfterPost 1"}));
    EXPECT_EQ(ds.State(), dsBrowse);
    // RowText reads the stored row by an index from 0, while the next check on the record reads
    // the buffer. Both have to agree.
    EXPECT_EQ(ds.RowText(1), "20|changed");
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "changed");
}

TEST(DataSetEditing, AppendAndInsertPostNewRows) {
    TArrayDataSet ds;
    Fill(ds, 2);
    ds.Append();
    ds.FieldByName("Id")->SetAsInteger(30);
    ds.FieldByName("Name")->SetAsString("N3");
    ds.Post();
    EXPECT_EQ(ds.RecordCount(), 3);
    EXPECT_EQ(ds.RowText(2), "30|N3");
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 30);
    ds.First();
    ds.Next();
    ds.Insert();  // before the second row
    ds.FieldByName("Id")->SetAsInteger(15);
    ds.Post();
    // Name was not set, so it stays null and its text is empty.
    EXPECT_EQ(ds.RowText(1), "15|");
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 15);
    // Moving on from the new row reaches 20, which shows that the row went in between 10 and 20
    // and that the cursor stands on it.
    ds.Next();
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 20);
}

TEST(DataSetEditing, CancelRestoresTheRecordAndCheckBrowseModePostsOnlyChanges) {
    TArrayDataSet ds;
    Fill(ds, 2);
    ds.Edit();
    ds.FieldByName("Name")->SetAsString("zzz");
    ds.Mark();
    ds.Cancel();
    // The old value comes back by fetching the record again, not from a saved copy of the buffer.
    EXPECT_EQ(ds.Log(), "InternalCancel GetRecord(Current)=OK ClearCalcFields");
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "N1");
    // Moving away from an edit posts it when something changed...
    ds.Edit();
    ds.FieldByName("Name")->SetAsString("yyy");
    // Next first brings the dataset back to browse, which posts the pending change to row 10
    // before the record is left.
    ds.Next();
    EXPECT_EQ(ds.RowText(0), "10|yyy");
    // ... and cancels it otherwise.
    ds.Edit();
    ds.Mark();
    ds.Prior();
    // Just the first entry is compared, 14 characters long, since the fetches caused by Prior
    // follow it. No InternalPost may come first, because nothing was changed.
    EXPECT_EQ(ds.Log().substr(0, 14), "InternalCancel");
}

TEST(DataSetEditing, DeletePutsTheCursorOnTheActiveRecordFirstThenResyncs) {
    TArrayDataSet ds;
    Fill(ds, 3);
    ds.Next();
    ds.CursorPosChanged();  // as after a fetch that failed
    ds.Mark();
    ds.Delete();
    // InternalDelete works on the row under the cursor. With the position unknown, leaving out
    // InternalSetToRecord could remove a different row from the one shown.
    EXPECT_EQ(ds.Log(), "InternalSetToRecord InternalDelete GetRecord(Current)=OK ClearCalcFields");
    // When 20 is gone, 30 moves up to its index and becomes current. Deleting 30 leaves no row at
    // or after the cursor, so the one before it, 10, is shown.
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 30);
    ds.Delete();
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 10);
    ds.Delete();
    EXPECT_TRUE(ds.IsEmpty());
    EXPECT_TRUE(ds.Eof());
    try {
        ds.Delete();
        ADD_FAILURE();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), "Cannot perform this operation on an empty dataset");
    }
    // Deleting in insert state cancels the insert.
    ds.Append();
    // The dataset is empty here, yet Delete does not raise: the insert state is handled before the
    // check for an empty dataset.
    ds.Delete();
    EXPECT_EQ(ds.State(), dsBrowse);
    EXPECT_EQ(ds.RecordCount(), 0);
}

TEST(DataSetEditing, ChecksStatesRequiredFieldsAndReadOnly) {
    TArrayDataSet ds;
    Fill(ds, 1);
    // Still browsing, so the write is refused by the state check before the value is looked at.
    try {
        ds.FieldByName("Name")->SetAsString("x");
        ADD_FAILURE();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), "Dataset not in edit or insert mode");
    }
    ds.FieldByName("Name")->SetRequired(true);
    ds.Append();
    ds.FieldByName("Id")->SetAsInteger(5);
    try {
        ds.Post();
        ADD_FAILURE();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), "Field 'Name' must have a value");
    }
    // A refused Post keeps the insert open, so the missing value can still be filled in or the
    // record cancelled.
    EXPECT_EQ(ds.State(), dsInsert);
    ds.Cancel();
    ds.FieldByName("Id")->SetReadOnly(true);
    ds.Edit();
    EXPECT_THROW(ds.FieldByName("Id")->SetAsInteger(1), EDatabaseError);
    ds.Cancel();
    ds.readOnly = true;
    // Read-only is checked before the state changes, so a refused Edit or Append leaves the
    // dataset browsing.
    EXPECT_THROW(ds.Edit(), EDatabaseError);
    EXPECT_THROW(ds.Append(), EDatabaseError);
    EXPECT_EQ(ds.State(), dsBrowse);
}

TEST(DataSetEditing, ErrorEventsCanRetryAbortOrFail) {
    TArrayDataSet ds;
    Fill(ds, 1);
    ds.FieldByName("Name")->SetRequired(true);
    int calls = 0;
    // The handler answers through the action parameter. On the first call it fills the required
    // field and asks for a retry, so the second attempt gets through without another call.
    ds.OnPostError = [&](TDataSet* d, EDatabaseError&, TDataAction& action) {
        ++calls;
        if (calls == 1) {
            d->FieldByName("Name")->SetAsString("fixed");
            action = daRetry;
        }
    };
    ds.Append();
    ds.FieldByName("Id")->SetAsInteger(2);
    ds.Post();  // fails once, the handler mends it, the retry succeeds
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ds.RowText(1), "2|fixed");
    ds.OnPostError = [](TDataSet*, EDatabaseError&, TDataAction& action) { action = daAbort; };
    ds.Append();
    // Name is required and empty again, so Post fails. The abort action replaces the database
    // error with EAbort and leaves the insert open, hence the Cancel after it.
    EXPECT_THROW(ds.Post(), EAbort);
    ds.Cancel();
}

TEST(DataSetEditing, OnNewRecordFillsDefaultsWithoutMarkingTheRecordModified) {
    TArrayDataSet ds;
    Fill(ds, 1);
    ds.OnNewRecord = [](TDataSet* d) { d->FieldByName("Name")->SetAsString("default"); };
    ds.Append();
    EXPECT_EQ(ds.FieldByName("Name")->AsString(), "default");
    // Defaults written by the handler do not count as a change by the user. If they did, leaving
    // the untouched record would post it.
    EXPECT_FALSE(ds.Modified());
    ds.Next();  // unmodified: cancelled by the browse-mode check
    EXPECT_EQ(ds.RecordCount(), 1);
    // A handler that raises leaves the dataset browsing on its record.
    ds.OnNewRecord = [](TDataSet*) { throw EDatabaseError("no"); };
    EXPECT_THROW(ds.Insert(), EDatabaseError);
    EXPECT_EQ(ds.State(), dsBrowse);
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 10);
}

// ---------------------------------------------------------------------------
// Calculated fields, filters, bookmarks, Locate

TEST(DataSetCalcFields, OnCalcFieldsRunsInTheCalculatingStateForEveryFetchAndChange) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("Id", ftInteger);
    // Once one field is made by hand no default fields are created, so Id has to be made as well
    // as the calculated one.
    TField* id = CreateFieldOfType(ftInteger, &ds);
    id->SetFieldName("Id");
    id->SetDataSet(&ds);
    TField* twice = CreateFieldOfType(ftInteger, &ds);
    twice->SetFieldName("Twice");
    twice->SetFieldKind(fkCalculated);
    twice->SetDataSet(&ds);
    std::vector<TDataSetState> states;
    // Writing Twice needs no Edit, since the calculating state allows it. The null check covers
    // records whose Id has no value yet.
    ds.OnCalcFields = [&](TDataSet* d) {
        states.push_back(d->State());
        if (!d->FieldByName("Id")->IsNull()) d->FieldByName("Twice")->SetAsInteger(2 * d->FieldByName("Id")->AsInteger());
    };
    ds.Open();
    ds.AddRow({"4"});
    ds.AddRow({"5"});
    ds.First();
    EXPECT_EQ(twice->AsInteger(), 8);
    ds.Next();
    EXPECT_EQ(twice->AsInteger(), 10);
    for (TDataSetState s : states) EXPECT_EQ(s, dsCalcFields);
    EXPECT_EQ(ds.State(), dsBrowse);
    // Changing a data field recalculates (AutoCalcFields).
    ds.Edit();
    // The handler runs again as part of the assignment, so 42 can be read before anything is
    // posted.
    id->SetAsInteger(21);
    EXPECT_EQ(twice->AsInteger(), 42);
    ds.Cancel();
    ds.SetAutoCalcFields(false);
    ds.Edit();
    id->SetAsInteger(1);
    // The record was fetched with Id 5, which gave 10. With automatic calculation off, that value
    // stays although Id is now 1.
    EXPECT_EQ(twice->AsInteger(), 10);
    ds.Cancel();
    // A calculated field without a value is null.
    ds.OnCalcFields = nullptr;
    ds.First();
    // The fetch clears the calculated part of the buffer, and with no handler to fill it the value
    // stays absent.
    EXPECT_TRUE(twice->IsNull());
}

TEST(DataSetFilter, OnFilterRecordRunsInTheFilterStateWhenFiltered) {
    TArrayDataSet ds;
    Fill(ds, 5);
    ds.OnFilterRecord = [](TDataSet* d, bool& accept) {
        EXPECT_EQ(d->State(), dsFilter);
        // Refuses multiples of 20, so 20 and 40 drop out and 10, 30 and 50 remain.
        accept = d->FieldByName("Id")->AsInteger() % 20 != 0;
    };
    EXPECT_FALSE(ds.Filtered());
    ds.SetFiltered(true);
    ds.First();
    std::string seen;
    // Eof is set when Next finds no further record, not on arrival at the last one, so 50 is still
    // collected.
    while (!ds.Eof()) {
        seen += ds.FieldByName("Id")->AsString() + " ";
        ds.Next();
    }
    EXPECT_EQ(seen, "10 30 50 ");
    ds.SetFilter("Id > 1");
    ds.SetFilterOptions({foCaseInsensitive});
    EXPECT_EQ(ds.Filter(), "Id > 1");
    EXPECT_TRUE(ds.FilterOptions().Contains(foCaseInsensitive));
}

TEST(DataSetBookmarks, BookmarksReturnToTheirRecordAndCompareByPosition) {
    TArrayDataSet ds;
    Fill(ds, 4);
    ds.Next();
    TBookmark second = ds.GetBookmark();
    ASSERT_EQ(second.size(), 4u);
    ds.Last();
    TBookmark last = ds.Bookmark();
    ds.Mark();
    ds.GotoBookmark(second);
    EXPECT_EQ(ds.Log(), "InternalGotoBookmark GetRecord(Current)=OK ClearCalcFields");
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 20);
    EXPECT_TRUE(ds.BookmarkValid(second));
    // The result is negative when the first bookmark lies nearer the beginning. An empty bookmark
    // sorts after a filled one, and two empty ones are equal.
    EXPECT_LT(ds.CompareBookmarks(second, last), 0);
    EXPECT_GT(ds.CompareBookmarks(last, second), 0);
    EXPECT_EQ(ds.CompareBookmarks(second, second), 0);
    EXPECT_EQ(ds.CompareBookmarks(second, {}), -1);
    EXPECT_EQ(ds.CompareBookmarks({}, second), 1);
    EXPECT_EQ(ds.CompareBookmarks({}, {}), 0);
    ds.Delete();  // the second record
    // Three rows are left and another one now stands second, yet the bookmark does not pass over
    // to it.
    EXPECT_FALSE(ds.BookmarkValid(second));
    ds.GotoBookmark({});  // an empty bookmark goes nowhere
    // No bookmark for a record being inserted.
    ds.Append();
    EXPECT_TRUE(ds.GetBookmark().empty());
    ds.Cancel();
}

TEST(DataSetLocate, LocateMovesToTheFoundRecordAndFieldValuesReadIt) {
    TArrayDataSet ds;
    Fill(ds, 5);
    int scrolls = 0;
    ds.AfterScroll = [&](TDataSet*) { ++scrolls; };
    EXPECT_TRUE(ds.Locate("Name", Variant("N4"), {}));
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 40);
    // A successful Locate counts as one scroll, however many rows are searched on the way.
    EXPECT_EQ(scrolls, 1);
    // A failed search leaves the active record where it was.
    EXPECT_FALSE(ds.Locate("Name", Variant("N9"), {}));
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 40);
    Variant both = ds.FieldValues("Id;Name");
    ASSERT_TRUE(both.IsArray());
    EXPECT_EQ(both[0].AsInteger(), 40);
    EXPECT_EQ(both[1].AsString(), "N4");
    ds.Edit();
    // Names may be separated by a comma as well as by the semicolon used above. Values are given
    // out in the order of the names, and the dataset must be in edit or insert state.
    ds.SetFieldValues("Id,Name", VarArrayOf({Variant(41), Variant("x")}));
    ds.Post();
    EXPECT_EQ(ds.RowText(3), "41|x");
}

// ---------------------------------------------------------------------------
// Data sources and links

TEST(DataSourceLinks, LinksFollowStateScrollingAndFieldChanges) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("Id", ftInteger);
    ds.FieldDefs().Add("Name", ftString, 10);
    TDataSource src(nullptr);
    RecordingLink link;
    // The link is attached to the source before the source gets its dataset, so Open has to reach
    // the link through both connections.
    link.SetDataSource(&src);
    src.SetDataSet(&ds);
    EXPECT_FALSE(link.Active());
    ds.Open();
    for (int i = 1; i <= 3; ++i) ds.AddRow({std::to_string(i), "n"});
    ds.First();
    link.log.clear();
    ds.Next();
    // The check comes before the move, which gives a link the chance to finish an edit while the
    // old record is still active.
    EXPECT_EQ(link.log, (std::vector<std::string>{"check", "scrolled 1"}));
    link.log.clear();
    ds.Edit();
    ds.FieldByName("Name")->SetAsString("v");
    ds.Post();
    // Edit gives the first three entries and the assignment gives "record Name". Post then asks
    // links for their pending input before it leaves the edit state, and reports the stored record
    // at the end.
    EXPECT_EQ(link.log, (std::vector<std::string>{"check", "editing", "record -", "record Name", "update",
                                                  "check", "not editing", "changed"}));
    link.log.clear();
    ds.Close();
    EXPECT_EQ(link.log, (std::vector<std::string>{"inactive"}));
    ds.Open();
    EXPECT_TRUE(link.Active());
    link.log.clear();
    // Both moves are kept from the link and are replaced by one "changed" when the controls are
    // enabled again.
    ds.DisableControls();
    ds.Next();
    ds.Next();
    EXPECT_TRUE(link.log.empty());
    ds.EnableControls();
    EXPECT_EQ(link.log, (std::vector<std::string>{"changed"}));
    src.SetEnabled(false);
    // The dataset is still open here: a disabled source is enough to make its links inactive.
    EXPECT_FALSE(link.Active());
}

TEST(DataSourceLinks, TheWindowGrowsToTheLargestLinkAndTheLinkSeesItsPart) {
    TArrayDataSet ds;
    Fill(ds, 6);
    TDataSource src(nullptr);
    src.SetDataSet(&ds);
    RecordingLink grid;
    grid.SetDataSource(&src);
    grid.SetBufferCount(4);
    EXPECT_EQ(ds.BufferCount(), 4);
    EXPECT_EQ(ds.Window(), "*1 2 3 4");
    EXPECT_EQ(grid.RecordCount(), 4);
    ds.MoveBy(4);
    // The window moves just far enough to take in row 5, which becomes its last record. The link
    // counts from 0 and so reports 3.
    EXPECT_EQ(ds.Window(), "2 3 4 *5");
    EXPECT_EQ(grid.ActiveRecord(), 3);
    grid.SetBufferCount(2);
    EXPECT_EQ(ds.BufferCount(), 2);
    // Shrinking drops rows 2 and 3 and keeps the active one. Without that the current record would
    // change when a control gets smaller.
    EXPECT_EQ(ds.Window(), "4 *5");
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 50);
    grid.SetDataSource(nullptr);
    // With no link left the dataset goes back to the single buffer that it needs for itself.
    EXPECT_EQ(ds.BufferCount(), 1);
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 50);
}

TEST(DataSourceLinks, CircularLinksAreRefusedAndDestructionUnhooksBothSides) {
    // A detail whose master source reaches back to it.
    class Detail : public TArrayDataSet {
    public:
        TDataSource* master = nullptr;

    protected:
        TDataSource* GetDataSource() override { return master; }
    };
    Detail a, b;
    TDataSource srcA(nullptr), srcB(nullptr);
    srcA.SetDataSet(&a);
    b.master = &srcA;  // b follows a
    EXPECT_TRUE(b.IsLinkedTo(nullptr) == false);
    // The chain is followed from the given source: srcA supplies a, so a is found. The source srcB
    // has no dataset yet, so b is not.
    EXPECT_TRUE(a.IsLinkedTo(&srcA));
    EXPECT_FALSE(b.IsLinkedTo(&srcB));
    srcB.SetDataSet(&b);
    EXPECT_TRUE(a.IsLinkedTo(&srcA));
    // Starting at b, its master is srcA, so srcA is part of the chain that b depends on.
    EXPECT_TRUE(srcA.IsLinkedTo(&b));
    // a following b would close the circle.
    try {
        // The source is detached first, since the circle is looked for when a dataset is assigned.
        // Assigning a would then lead from a to srcB, to b, to srcA and back to a.
        srcA.SetDataSet(nullptr);
        a.master = &srcB;
        srcA.SetDataSet(&a);
        ADD_FAILURE();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), "Circular datalinks are not allowed");
    }
    // The source srcB is destroyed before a, so a must not go on pointing to it.
    a.master = nullptr;
    {
        // Created on the heap so that it can be destroyed while the source and the link still
        // exist. Both have to let go of it.
        auto* ds = new TArrayDataSet;
        TDataSource src(nullptr);
        RecordingLink link;
        link.SetDataSource(&src);
        src.SetDataSet(ds);
        ds->FieldDefs().Add("Id", ftInteger);
        ds->Open();
        EXPECT_TRUE(link.Active());
        delete ds;
        EXPECT_EQ(src.DataSet(), nullptr);
        EXPECT_FALSE(link.Active());
    }
    {
        RecordingLink link;
        // The same check one step further along: the source goes first, and the link must not keep
        // a pointer to it.
        auto* src = new TDataSource(nullptr);
        link.SetDataSource(src);
        delete src;
        EXPECT_EQ(link.DataSource(), nullptr);
    }
}
