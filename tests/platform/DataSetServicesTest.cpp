// Framework services around the buffer window: refresh, field definitions
// of a closed dataset, detail links, streamed activation and temporary states.

#include "platform/DataSet.h"
#include "platform/DBParams.h"

#include "ArrayDataSet.h"

#include <gtest/gtest.h>

using namespace rtl;
using ember_test::TArrayDataSet;

namespace {

// Reports a fixed dataset as its detail, which is what a master asks its links for when it
// collects its detail datasets. The link does not own that dataset.
class DetailLink : public TDetailDataLink {
public:
    explicit DetailLink(TDataSet* detail) : detail_(detail) {}
    TDataSet* GetDetailDataSet() override { return detail_; }

private:
    TDataSet* detail_;
};

class CountingDataSet : public TArrayDataSet {
public:
    int states = 0;
    TDataSetState seen = dsInactive;
    // Runs Body in a passing state and records what field access sees.
    void InState(TDataSetState s, const std::function<void()>& body) {
        // SetTempState returns the state it replaces, and RestoreState needs exactly that value to
        // bring it back.
        TDataSetState saved = SetTempState(s);
        // Read between the two calls, so it holds the temporary state and not the one before or
        // after.
        seen = State();
        body();
        RestoreState(saved);
    }
};

}  // namespace

TEST(DataSetServices, RefreshPostsPendingEditsRefetchesAndFiresItsEvents) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("Id", ftInteger);
    ds.Open();
    ds.AddRow({"1"});
    ds.AddRow({"2"});
    ds.First();
    // Moves to the second row, so the refresh has a position to keep that is not simply the start.
    ds.Next();
    std::vector<std::string> events;
    ds.BeforeRefresh = [&](TDataSet*) { events.push_back("before"); };
    ds.AfterRefresh = [&](TDataSet*) { events.push_back("after"); };
    ds.Edit();
    ds.FieldByName("Id")->SetAsInteger(22);
    // Writes to the stored row directly, so the dataset cannot know of it until it fetches the row
    // again.
    ds.rows[0].data[0] = 11;  // changed behind the dataset's back
    // Log then covers only what happens from here on, leaving out opening and moving.
    ds.Mark();
    // The pending 22 is posted before anything is fetched again, otherwise the refresh would
    // discard it. The current row is then read once after the post and once more after
    // InternalRefresh.
    ds.Refresh();
    EXPECT_EQ(ds.Log(),
              "InternalPost GetRecord(Current)=OK ClearCalcFields InternalRefresh "
              "GetRecord(Current)=OK ClearCalcFields");
    EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 22);
    ds.Prior();
    // The 11 proves that the row before the current one was read anew and did not come from an old
    // buffer.
    EXPECT_EQ(ds.FieldByName("Id")->AsInteger(), 11);
}

TEST(DataSetServices, FieldDefinitionsOfAClosedDataSetComeThroughAnInfoOpen) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("Id", ftInteger);
    // On a closed dataset the definitions are read and InternalClose follows at once, without the
    // dataset ever becoming active.
    ds.UpdateFieldDefs();
    EXPECT_EQ(ds.Log(), "InternalInitFieldDefs InternalClose");
    EXPECT_FALSE(ds.Active());
    ds.Open();
    ds.Mark();
    // An open dataset must not be closed by this, so InternalClose is missing from the log.
    ds.UpdateFieldDefs();
    EXPECT_EQ(ds.Log(), "InternalInitFieldDefs");
}

TEST(DataSetServices, DetailDataSetsAreFoundThroughDetailLinks) {
    TArrayDataSet master, detail;
    TDataSource src(nullptr);
    src.SetDataSet(&master);
    DetailLink link(&detail);
    TDataLink plain;
    link.SetDataSource(&src);
    plain.SetDataSource(&src);
    TList<TDataSet> details;
    // Both links hang on the same source, but only the DetailLink has a detail dataset to report;
    // the plain one is passed over.
    master.GetDetailDataSets(details);
    ASSERT_EQ(details.Count(), 1);
    EXPECT_EQ(details[0], &detail);
    EXPECT_EQ(src.DataLinkCount(), 2);
    EXPECT_EQ(link.DataSet(), &master);
    // Once fixed, the link refuses any change of its source, even to null.
    link.SetDataSourceFixed(true);
    EXPECT_THROW(link.SetDataSource(nullptr), EDatabaseError);
}

TEST(DataSetServices, AnActiveFlagReadFromAFormOpensWhenLoadingEnds) {
    TComponent form(nullptr);
    // The form has to own the dataset, because loading reaches it only through its owner.
    auto* ds = CreateComponent<TArrayDataSet>(&form);
    ds->FieldDefs().Add("Id", ftInteger);
    form.BeginLoading();
    ds->SetActive(true);  // only remembered while the form is read
    EXPECT_FALSE(ds->Active());
    // Ending the load on the form also ends it for the dataset, which then acts on the remembered
    // flag and opens.
    form.EndLoading();
    EXPECT_TRUE(ds->Active());
    ds->Close();
}

TEST(DataSetServices, TemporaryStatesKeepControlsQuietAndComeBack) {
    CountingDataSet ds;
    ds.FieldDefs().Add("Id", ftInteger);
    TDataSource src(nullptr);
    src.SetDataSet(&ds);
    int changes = 0;
    src.OnDataChange = [&](TObject*, TField*) { ++changes; };
    ds.Open();
    ds.AddRow({"1"});
    // Opening and adding a row may have fired events; counting starts afresh here.
    changes = 0;
    // The dataset itself reports dsCalcFields during the call, but the data source must not pass
    // that state on to its controls.
    ds.InState(dsCalcFields, [&] { EXPECT_FALSE(src.State() == dsCalcFields); });
    EXPECT_EQ(ds.seen, dsCalcFields);
    EXPECT_EQ(ds.State(), dsBrowse);
    EXPECT_FALSE(ds.ControlsDisabled());
    EXPECT_EQ(changes, 0);
    ds.DisableControls();
    // Disabling nests: after two calls the first EnableControls still leaves the controls
    // disabled, so the move to the first row stays unreported until the second.
    ds.DisableControls();
    ds.First();
    ds.EnableControls();
    EXPECT_EQ(changes, 0);
    ds.EnableControls();
    EXPECT_EQ(changes, 1);  // one change for everything that happened meanwhile
}

TEST(DataSetServices, AParameterTakesAFieldsTypeAndValueButStaysUnbound) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("Id", ftAutoInc);
    ds.FieldDefs().Add("Name", ftString, 10);
    ds.FieldDefs().Add("When", ftDate);
    ds.Open();
    ds.Append();
    ds.FieldByName("Id")->SetAsInteger(5);
    ds.FieldByName("Name")->SetAsString("Ann");
    ds.Post();
    struct Case {
        const char* field;
        TFieldType type;
        bool isNull;
        const char* text;
    };
    // An ftAutoInc field gives an ftInteger parameter. The date was never set, so its parameter is
    // null with an empty text but still takes the type ftDate.
    const Case cases[] = {
        {"Id", ftInteger, false, "5"},
        {"Name", ftString, false, "Ann"},
        {"When", ftDate, true, ""},
    };
    for (const Case& c : cases) {
        TParam p(c.field, ftUnknown, ptInput);
        p.AssignField(*ds.FieldByName(c.field));
        EXPECT_EQ(p.DataType(), c.type) << c.field;
        EXPECT_EQ(p.IsNull(), c.isNull) << c.field;
        EXPECT_EQ(p.AsString(), c.text) << c.field;
        // AssignField leaves the parameter unbound, unlike setters such as SetAsString, which bind
        // it.
        EXPECT_FALSE(p.Bound()) << c.field;
        EXPECT_EQ(p.Name(), c.field);
    }
}

TEST(DataSetServices, AFailingAfterOpenHandlerLeavesTheDataSetClosedAndItsLinksInactive) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("Id", ftInteger);
    TDataSource src(nullptr);
    src.SetDataSet(&ds);
    std::vector<TDataSetState> states;
    // Keeps the sequence of states the source passes on, not just the last one.
    src.OnStateChange = [&](TObject*) { states.push_back(src.State()); };
    // AfterOpen runs when the dataset is already browsing, so its error has to undo a finished
    // opening.
    ds.AfterOpen = [](TDataSet*) { throw EDatabaseError("refused"); };
    // The error still reaches the caller after the dataset has been closed again.
    EXPECT_THROW(ds.Open(), EDatabaseError);
    EXPECT_FALSE(ds.Active());
    // The source was told of the opening, so it must be told of the closing too; otherwise its
    // links would stay active on a closed dataset.
    EXPECT_EQ(states, (std::vector<TDataSetState>{dsBrowse, dsInactive}));
    EXPECT_EQ(ds.ActiveBuffer(), nullptr);
}
