// The tables a query keeps open for its statements: a script and the
// repeated runs of one parameterised statement change exactly what the same
// statements run one by one change; closing the query keeps the tables and
// makes the changes durable; the tables are let go before statements that
// need them closed, when a run fails, on UnPrepare and when another
// component's table operation needs them.

#include "QueryTestUtil.h"
#include "support/ErrorCode.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace dstest;
using Rows = std::vector<std::string>;

// Replaces {T} by the table name.
std::string On(std::string sql, const std::string& table) {
    for (std::size_t at; (at = sql.find("{T}")) != std::string::npos;) sql.replace(at, 3, table);
    return sql;
}

class StatementTablesTest : public ::testing::TestWithParam<Kind> {
protected:
    StatementTablesTest() : s(GetParam()) {}
    ~StatementTablesTest() override {
        for (const char* table : {"pa", "pb", "pc", "d"}) DeleteTableIfThere(s, table);
    }
    void Create(const std::string& table) {
        auto q = NewQuery(s);
        Exec(*q, "CREATE TABLE " + table + " (id AUTOINC, a INTEGER, c INTEGER, b STRING(10))");
    }

    Store s;
};

// Statements and the rows each changes, run on an empty table.
const struct Step {
    const char* sql;
    int rows;
} kSteps[] = {
    {"INSERT INTO {T} (a, c, b) VALUES (1, 10, 'x')", 1},
    {"INSERT INTO {T} (a, c, b) VALUES (2, 20, 'y')", 1},
    {"UPDATE {T} SET c = c + 1 WHERE a = 1", 1},
    {"INSERT INTO {T} (a, c, b) VALUES (1, 30, 'z')", 1},
    {"INSERT INTO {T} (c, a) SELECT c, a FROM {T} WHERE a = 1", 2},
    {"DELETE FROM {T} WHERE c = 20", 1},
    {"UPDATE {T} SET b = 'q' WHERE a < 3", 4},
    {"INSERT INTO {T} (a, c, b) VALUES (3, 40, 'w')", 1},
    {"DELETE FROM {T} WHERE a = 9", 0},
    {"INSERT INTO {T} VALUES (4, 50, 'v')", 1},
};

TEST_P(StatementTablesTest, AScriptChangesWhatItsStatementsRunOneByOneChange) {
    Create("pa");
    Create("pb");
    Create("pc");
    std::string script, scriptB;
    auto same = NewQuery(s);
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.sql);
        // One query per statement: nothing is kept between them.
        {
            auto q = NewQuery(s);
            Exec(*q, On(step.sql, "pa"));
            EXPECT_EQ(q->RowsAffected, step.rows);
        }
        // One query for all, a new text each time.
        Exec(*same, On(step.sql, "pb"));
        EXPECT_EQ(same->RowsAffected, step.rows);
        EXPECT_EQ(IdACBRows(s, "pb"), IdACBRows(s, "pa"));
        script += On(step.sql, "pc") + ";\n";
        scriptB += On(step.sql, "pb") + ";\n";
    }
    auto q = NewQuery(s);
    Exec(*q, script);
    EXPECT_EQ(q->RowsAffected, std::end(kSteps)[-1].rows);
    EXPECT_EQ(q->StatementTableCount(), 1);
    EXPECT_EQ(IdACBRows(s, "pc"), IdACBRows(s, "pa"));
    // The same script run again, by the query that keeps its table and by
    // one that starts afresh, makes the same rows.
    q->ExecSQL();
    Exec(*same, scriptB);
    EXPECT_EQ(IdACBRows(s, "pc"), IdACBRows(s, "pb"));
    EXPECT_GT(IdACBRows(s, "pc").size(), IdACBRows(s, "pa").size());
    same->Close();
    q->Close();
    EXPECT_EQ(q->StatementTableCount(), 1);
    q->UnPrepare();
    EXPECT_EQ(q->StatementTableCount(), 0);
}

TEST_P(StatementTablesTest, RepeatedRunsWithNewParametersEqualSingleStatements) {
    Create("pa");
    Create("pb");
    struct Run {
        const char* sql;  // :a, :c, :b; the literal form fills them in
        int a, c;
        const char* b;
        int rows;
    } runs[] = {
        {"INSERT INTO {T} (a, c, b) VALUES (:a, :c, :b)", 1, 10, "x", 1},
        {"INSERT INTO {T} (a, c, b) VALUES (:a, :c, :b)", 2, 20, "y", 1},
        {"INSERT INTO {T} (a, c, b) VALUES (:a, :c, :b)", 1, 30, "z", 1},
        {"INSERT INTO {T} (a, c, b) VALUES (:a, :c, :b)", 3, 40, "", 1},
        {"UPDATE {T} SET c = c + :c, b = :b WHERE a = :a", 1, 5, "u", 2},
        {"UPDATE {T} SET c = c + :c, b = :b WHERE a = :a", 7, 5, "u", 0},
        {"UPDATE {T} SET c = c + :c, b = :b WHERE a = :a", 2, 1, "v", 1},
        {"DELETE FROM {T} WHERE a = :a AND c > :c AND b <> :b", 1, 20, "-", 1},
        {"DELETE FROM {T} WHERE a = :a AND c > :c AND b <> :b", 2, 0, "-", 1},
        {"INSERT INTO {T} (a, c, b) VALUES (:a, :c, :b)", 4, 50, "w", 1},
    };
    auto prepared = NewQuery(s);
    std::string text;
    for (const Run& r : runs) {
        SCOPED_TRACE(r.sql);
        const std::string literal = On(r.sql, "pa");
        std::string filled = literal;
        for (auto [name, value] : {std::pair<std::string, std::string>{":a", std::to_string(r.a)},
                                   {":c", std::to_string(r.c)},
                                   {":b", std::string("'") + r.b + "'"}})
            filled.replace(filled.find(name), name.size(), value);
        auto single = NewQuery(s);
        Exec(*single, filled);
        EXPECT_EQ(single->RowsAffected, r.rows);

        // The text is set only when it changes: runs of one text share it.
        if (On(r.sql, "pb") != text) {
            text = On(r.sql, "pb");
            prepared->SetSQLText(text);
        }
        prepared->ParamByName("a").SetAsInteger(r.a);
        prepared->ParamByName("c").SetAsInteger(r.c);
        prepared->ParamByName("b").SetAsString(r.b);
        prepared->ExecSQL();
        EXPECT_EQ(prepared->RowsAffected, r.rows);
        EXPECT_EQ(IdACBRows(s, "pb"), IdACBRows(s, "pa"));
    }
    EXPECT_EQ(IdACBRows(s, "pb"), (Rows{"1|1|15|u", "4|3|40|NULL", "5|4|50|w"}));
}

TEST_P(StatementTablesTest, StatementsOnTablesDefinitionsFollowDataChangesInOneScript) {
    auto q = NewQuery(s);
    Exec(*q,
         "CREATE TABLE d (id AUTOINC, a INTEGER, c INTEGER, b STRING(10));"
         "INSERT INTO d (a, c) VALUES (1, 10); INSERT INTO d (a, c) VALUES (2, 20);"
         "ALTER TABLE d ADD (x INTEGER);"
         "INSERT INTO d (a, c, x) VALUES (3, 30, 7); UPDATE d SET b = 'k' WHERE a < 3;"
         "CREATE UNIQUE INDEX dc ON d (c);"
         "DELETE FROM d WHERE a = 1;"
         "DROP INDEX d.dc;"
         "INSERT INTO d (a, c) VALUES (4, 20)");
    EXPECT_EQ(IdACBRows(s, "d"), (Rows{"2|2|20|k", "3|3|30|NULL", "4|4|20|NULL"}));
    EXPECT_EQ(q->StatementTableCount(), 1);
    // The table written a moment ago goes in the same script.
    Exec(*q, "INSERT INTO d (a, c) VALUES (5, 50); UPDATE d SET c = 0; DROP TABLE d");
    EXPECT_FALSE(NewTable(s, "d")->Exists());
    EXPECT_EQ(q->StatementTableCount(), 0);

    // Another component's table operation waits only for the query to let go.
    Create("pa");
    Exec(*q, "INSERT INTO pa (a) VALUES (1)");
    q->UnPrepare();
    NewTable(s, "pa")->DeleteTable();
    EXPECT_FALSE(NewTable(s, "pa")->Exists());
}

TEST_P(StatementTablesTest, OtherDatasetsSeeWhatTheKeptTablesChange) {
    Create("pa");
    auto other = OpenTable(s, "pa");
    auto q = NewQuery(s);
    q->SetSQLText("INSERT INTO pa (a, c) VALUES (:a, 0)");
    for (int a = 1; a <= 3; ++a) {
        q->ParamByName("a").SetAsInteger(a);
        q->ExecSQL();
        other->First();
        EXPECT_EQ(other->RecordCount(), a);
        other->Last();
        EXPECT_EQ(other->FieldByName("a")->AsInteger(), a);
    }
    // The other dataset writes; the kept table's next statement sees it.
    other->Append();
    other->FieldByName("a")->SetAsInteger(9);
    other->Post();
    q->ParamByName("a").SetAsInteger(4);
    q->ExecSQL();
    EXPECT_EQ(IdACBRows(s, "pa"), (Rows{"1|1|0|NULL", "2|2|0|NULL", "3|3|0|NULL", "4|9|NULL|NULL", "5|4|0|NULL"}));
    Exec(*q, "UPDATE pa SET c = a * 2 WHERE a > 2; DELETE FROM pa WHERE a = 1");
    other->First();
    EXPECT_EQ(other->RecordCount(), 4);
    ASSERT_TRUE(other->Locate("a", 9, {}));
    EXPECT_EQ(other->FieldByName("c")->AsInteger(), 18);
    // A cursor of the same query in the same script sees the rows too.
    q->SetSQLText("INSERT INTO pa (a, c) VALUES (10, 1); SELECT * FROM pa WHERE c = 1");
    q->Open();
    EXPECT_EQ(q->RecordCount(), 1);
    EXPECT_EQ(q->FieldByName("a")->AsInteger(), 10);
    q->Close();
    EXPECT_EQ(q->StatementTableCount(), 1);
}

TEST_P(StatementTablesTest, AFailingStatementEndsTheRunWithNothingKeptOpen) {
    Create("pa");
    auto q = NewQuery(s);
    Exec(*q, "CREATE UNIQUE INDEX ac ON pa (a)");
    const Rows rows12 = {"1|1|NULL|NULL", "2|2|NULL|NULL"};
    // The third statement repeats a key: the two before it stay.
    EXPECT_ANY_THROW(Exec(*q, "INSERT INTO pa (a) VALUES (1); INSERT INTO pa (a) VALUES (2);"
                              "INSERT INTO pa (a) VALUES (1); INSERT INTO pa (a) VALUES (4)"));
    EXPECT_EQ(q->StatementTableCount(), 0);
    EXPECT_EQ(IdACBRows(s, "pa"), rows12);
    // A repeated statement that fails once goes on working afterwards.
    q->SetSQLText("INSERT INTO pa (a) VALUES (:a)");
    for (int a : {3, 2, 4}) {
        SCOPED_TRACE(a);
        q->ParamByName("a").SetAsInteger(a);
        if (a == 2) {
            EXPECT_ANY_THROW(q->ExecSQL());
            EXPECT_EQ(q->StatementTableCount(), 0);
        } else {
            q->ExecSQL();
            EXPECT_EQ(q->StatementTableCount(), 1);
        }
    }
    // An update that fails part-way puts its rows back.
    q->SetSQLText("UPDATE pa SET a = 9 WHERE a > :a");
    q->ParamByName("a").SetAsInteger(1);
    EXPECT_ANY_THROW(q->ExecSQL());
    q->ParamByName("a").SetAsInteger(3);
    q->ExecSQL();
    EXPECT_EQ(IdACBRows(s, "pa"), (Rows{"1|1|NULL|NULL", "2|2|NULL|NULL", "3|3|NULL|NULL", "4|9|NULL|NULL"}));
    // The table is not left busy.
    q->UnPrepare();
    Exec(*q, "DROP TABLE pa");
    EXPECT_FALSE(NewTable(s, "pa")->Exists());
}

TEST_P(StatementTablesTest, ClosingTheQueryKeepsItsTablesAndMakesItsChangesDurable) {
    if (GetParam() == Kind::Memory) GTEST_SKIP() << "nothing of memory reaches a file";
    Create("pa");
    auto q = NewQuery(s);
    q->SetSQLText("INSERT INTO pa (a, c) VALUES (:a, 1)");
    for (int a = 1; a <= 20; ++a) {
        q->ParamByName("a").SetAsInteger(a);
        q->ExecSQL();
    }
    Exec(*q, "UPDATE pa SET c = 2 WHERE a > 10");
    // Held open by the query alone (the pool's table and the UPDATE's
    // cursor), the table stays open for the next run; the close flushes it.
    EXPECT_EQ(s.Dm("pa")->DatasetCount(), 2);
    EXPECT_EQ(q->ParkedCursorCount(), 1);
    q->Close();
    EXPECT_EQ(s.Dm("pa")->DatasetCount(), 2);
    // Another database on the same files reads what reached them while
    // this one stays open.
    TEmberDatabase* fresh = rtl::CreateComponent<TEmberDatabase>(nullptr);
    std::unique_ptr<TEmberDatabase> owner(fresh);
    fresh->SetDatabaseName("Fresh" + std::string(KindName(GetParam())));
    if (GetParam() == Kind::Folder) fresh->SetDirectory(s.Folder());
    else fresh->SetDatabaseFileName(s.Folder() + "/data.edb");
    fresh->Open();
    TEmberTable t(nullptr);
    t.SetDatabaseName(fresh->DatabaseName());
    t.SetTableName("pa");
    t.Open();
    int rows = 0, sum = 0;
    for (t.First(); !t.Eof(); t.Next(), ++rows) sum += t.FieldByName("c")->AsInteger();
    EXPECT_EQ(rows, 20);
    EXPECT_EQ(sum, 30);
}

TEST_P(StatementTablesTest, ClosingTheDatabaseClosesTheKeptTablesAndTheQueryOpensThemAgain) {
    if (GetParam() == Kind::Memory) GTEST_SKIP() << "closing the memory store drops its tables";
    Create("pa");
    auto q = NewQuery(s);
    q->SetSQLText("INSERT INTO pa (a) VALUES (:a)");
    q->ParamByName("a").SetAsInteger(1);
    q->ExecSQL();
    EXPECT_EQ(s.Dm("pa")->DatasetCount(), 1);
    s.Database()->Close();
    s.Database()->Open();
    EXPECT_EQ(s.Dm("pa")->DatasetCount(), 0);
    q->ParamByName("a").SetAsInteger(2);
    q->ExecSQL();
    EXPECT_EQ(q->StatementTableCount(), 1);
    EXPECT_EQ(IdACBRows(s, "pa"), (Rows{"1|1|NULL|NULL", "2|2|NULL|NULL"}));
}

TEST_P(StatementTablesTest, AnOwnerFreesTheQueryAndItsTablesInEitherOrder) {
    Create("pa");
    for (bool queryFirst : {true, false}) {
        SCOPED_TRACE(queryFirst);
        auto owner = std::make_unique<rtl::TComponent>(nullptr);
        auto* q = rtl::CreateComponent<TEmberQuery>(owner.get());
        q->SetDatabaseName(s.Database()->DatabaseName());
        q->SetInMemory(s.kind() == Kind::Memory);
        q->SetSQLText("INSERT INTO pa (a) VALUES (1)");
        q->ExecSQL();
        ASSERT_EQ(q->StatementTableCount(), 1);
        ASSERT_EQ(owner->ComponentCount(), 2);
        // The owner frees its components last first: the table before the
        // query, unless the query is deleted on its own first.
        if (queryFirst) delete q;
        owner.reset();
        EXPECT_EQ(s.Dm("pa")->DatasetCount(), 0);
    }
    EXPECT_EQ(IdACBRows(s, "pa"), (Rows{"1|1|NULL|NULL", "2|1|NULL|NULL"}));
}

TEST_P(StatementTablesTest, ASelectRunAgainFindsItsTableOpen) {
    Create("pa");
    auto q = NewQuery(s);
    Exec(*q, "INSERT INTO pa (a, c) VALUES (1, 10); INSERT INTO pa (a, c) VALUES (2, 20)");
    q->UnPrepare();
    q->SetSQLText("SELECT c FROM pa WHERE a = :a");
    for (int a : {1, 2, 1}) {
        SCOPED_TRACE(a);
        q->ParamByName("a").SetAsInteger(a);
        q->Open();
        EXPECT_EQ(q->RecordCount(), 1);
        EXPECT_EQ(q->FieldByName("c")->AsInteger(), a * 10);
        q->Close();
        // The pool's table and the statement's cursor stay open for the
        // next run.
        EXPECT_EQ(q->StatementTableCount(), 1);
        EXPECT_EQ(q->ParkedCursorCount(), 1);
        EXPECT_EQ(s.Dm("pa")->DatasetCount(), 2);
    }
    // What another component changes in between, the next run sees.
    auto other = NewQuery(s);
    Exec(*other, "UPDATE pa SET c = 11 WHERE a = 1");
    q->ParamByName("a").SetAsInteger(1);
    q->Open();
    EXPECT_EQ(q->FieldByName("c")->AsInteger(), 11);
    q->Close();
}

// The rows of a query's result, each as name=value fields; opens and closes it.
std::string Show(TEmberQuery& q) {
    std::string out;
    q.Open();
    for (q.First(); !q.Eof(); q.Next()) {
        for (int i = 0; i < q.FieldCount(); ++i) {
            rtl::TField* f = q.Fields()[i];
            out += f->FieldName() + "=" + (f->IsNull() ? std::string("NULL") : f->AsString()) + " ";
        }
        out += "\n";
    }
    q.Close();
    return out;
}

// A SELECT run again takes the cursor its last run left and gives what a
// new query of the same text gives, whatever changed in between: the
// parameter's type, the rows, the table's structure, its emptying, its drop.
TEST_P(StatementTablesTest, ASelectRunAgainReusesItsCursorAndShowsWhatANewQueryShows) {
    for (const char* text : {"SELECT * FROM pa WHERE a = :a", "SELECT c AS k, b FROM pa WHERE a >= :a"}) {
        SCOPED_TRACE(text);
        Create("pa");
        auto q = NewQuery(s);
        Exec(*q, "INSERT INTO pa (a, c, b) VALUES (1, 10, 'x'); INSERT INTO pa (a, c, b) VALUES (2, 20, 'y');"
                 "CREATE INDEX pa_a ON pa (a)");
        q->SetSQLText(text);
        auto other = NewQuery(s);
        const auto same = [&](const std::function<void(rtl::TParam&)>& bind, const std::string& what) {
            SCOPED_TRACE(what);
            auto fresh = NewQuery(s);
            fresh->SetSQLText(text);
            bind(q->ParamByName("a"));
            bind(fresh->ParamByName("a"));
            EXPECT_EQ(Show(*q), Show(*fresh));
            fresh.reset();
        };
        const auto integer = [](int v) { return [v](rtl::TParam& p) { p.SetAsInteger(v); }; };
        q->ParamByName("a").SetAsInteger(2);
        EXPECT_EQ(Show(*q), std::string(text).find('*') != std::string::npos ? "a=2 c=20 b=y id=2 \n" : "k=20 b=y \n");
        EXPECT_EQ(q->ParkedCursorCount(), 1);
        same(integer(1), "another value");
        same([](rtl::TParam& p) { p.SetAsString("2"); }, "a text");
        same([](rtl::TParam& p) { p.Clear(); }, "NULL");
        EXPECT_EQ(q->ParkedCursorCount(), 1);
        Exec(*other, "INSERT INTO pa (a, c, b) VALUES (2, 21, 'z'); UPDATE pa SET b = 'w' WHERE a = 1");
        same(integer(1), "rows changed");
        // A new structure lets the kept cursor go.
        Exec(*other, "ALTER TABLE pa ADD (e INTEGER)");
        EXPECT_EQ(q->ParkedCursorCount(), 0);
        same(integer(2), "a column added");
        EXPECT_EQ(q->ParkedCursorCount(), 1);
        // So does a restructure through a table component.
        {
            auto t = NewTable(s, "pa");
            t->Open();
            t->Close();
            t->FieldDefs().Add("f", rtl::ftInteger);
            t->RestructureTable(false, "", 1024, clDefault);
            EXPECT_NE(OpenTable(s, "pa")->FindField("f"), nullptr);
        }
        EXPECT_EQ(q->ParkedCursorCount(), 0);
        same(integer(2), "restructured");
        NewTable(s, "pa")->EmptyTable();
        same(integer(2), "emptied");
        Exec(*other, "INSERT INTO pa (a, c, b) VALUES (2, 22, 'v')");
        same(integer(2), "filled again");
        Exec(*other, "DROP TABLE pa");
        EXPECT_EQ(q->ParkedCursorCount(), 0);
        auto fresh = NewQuery(s);
        fresh->SetSQLText(text);
        fresh->ParamByName("a").SetAsInteger(2);
        EXPECT_EQ(MessageOf([&] { q->Open(); }), MessageOf([&] { fresh->Open(); }));
        EXPECT_FALSE(q->Active());
    }
}

// An UPDATE or DELETE run again takes the cursor its last run left and
// changes what a new query of the same text changes, whatever changed in
// between: the parameters' values and types, rows changed or deleted by
// other components, the table emptied, restructured or dropped.
TEST_P(StatementTablesTest, AChangeRunAgainReusesItsCursorAndChangesWhatANewQueryChanges) {
    for (const char* text : {"UPDATE {T} SET c = c + :d, b = 'u' WHERE a = :a",
                             "UPDATE {T} SET a = c, c = a WHERE a >= :a AND c < :d",
                             "UPDATE {T} SET c = c + :d WHERE id = :a",
                             "DELETE FROM {T} WHERE a = :a OR c = :d"}) {
        SCOPED_TRACE(text);
        Create("pa");
        Create("pb");
        auto other = NewQuery(s);
        // The kept query works on pa, a new query of each run on pb; every
        // other change goes to both.
        const auto both = [&](const std::string& sql) {
            Exec(*other, On(sql, "pa"));
            Exec(*other, On(sql, "pb"));
        };
        const auto fill = [&] {
            both("INSERT INTO {T} (a, c, b) VALUES (1, 10, 'x'); INSERT INTO {T} (a, c, b) VALUES (2, 20, 'y');"
                 "INSERT INTO {T} (a, c, b) VALUES (2, 5, 'z'); INSERT INTO {T} (a, c, b) VALUES (3, 30, 'w')");
        };
        fill();
        both("CREATE INDEX {T}_a ON {T} (a)");
        auto kept = NewQuery(s);
        kept->SetSQLText(On(text, "pa"));
        using Bind = std::function<void(rtl::TParam&)>;
        const auto integer = [](int v) { return Bind([v](rtl::TParam& p) { p.SetAsInteger(v); }); };
        const auto same = [&](const Bind& a, const Bind& d, const std::string& what) {
            SCOPED_TRACE(what);
            auto fresh = NewQuery(s);
            fresh->SetSQLText(On(text, "pb"));
            for (TEmberQuery* q : {kept.get(), fresh.get()}) {
                a(q->ParamByName("a"));
                d(q->ParamByName("d"));
                q->ExecSQL();
            }
            EXPECT_EQ(kept->RowsAffected, fresh->RowsAffected);
            EXPECT_EQ(IdACBRows(s, "pa"), IdACBRows(s, "pb"));
        };
        same(integer(2), integer(25), "first run");
        EXPECT_EQ(kept->ParkedCursorCount(), 1);
        fill();
        same(integer(1), integer(10), "other values");
        same(integer(1), integer(10), "the same values again");
        same([](rtl::TParam& p) { p.SetAsString("3"); }, [](rtl::TParam& p) { p.SetAsFloat(30.5); }, "other types");
        same([](rtl::TParam& p) { p.Clear(); }, integer(5), "NULL");
        EXPECT_EQ(kept->ParkedCursorCount(), 1);
        fill();
        both("UPDATE {T} SET a = 2 WHERE c = 30; DELETE FROM {T} WHERE c = 5");
        same(integer(2), integer(40), "rows changed and deleted by another query");
        fill();
        for (const char* table : {"pa", "pb"}) {
            auto t = OpenTable(s, table);
            t->First();
            t->Edit();
            t->FieldByName("a")->SetAsInteger(3);
            t->Post();
            t->Last();
            t->Delete();
        }
        same(integer(3), integer(20), "rows changed and deleted through a table component");
        EXPECT_EQ(kept->ParkedCursorCount(), 1);
        for (const char* table : {"pa", "pb"}) NewTable(s, table)->EmptyTable();
        same(integer(2), integer(20), "emptied");
        fill();
        same(integer(2), integer(20), "filled again");
        both("ALTER TABLE {T} ADD (e INTEGER)");
        EXPECT_EQ(kept->ParkedCursorCount(), 0);
        fill();
        same(integer(1), integer(30), "a column added");
        EXPECT_EQ(kept->ParkedCursorCount(), 1);
        Exec(*other, "DROP TABLE pa; DROP TABLE pb");
        EXPECT_EQ(kept->ParkedCursorCount(), 0);
        auto fresh = NewQuery(s);
        fresh->SetSQLText(On(text, "pa"));
        for (TEmberQuery* q : {kept.get(), fresh.get()}) {
            q->ParamByName("a").SetAsInteger(2);
            q->ParamByName("d").SetAsInteger(2);
        }
        EXPECT_EQ(MessageOf([&] { kept->ExecSQL(); }), MessageOf([&] { fresh->ExecSQL(); }));
    }
}

// Another component's table operation on a table that queries only keep
// open for their next runs makes them let it go; an open cursor on the table
// keeps it busy.
TEST_P(StatementTablesTest, TableOperationsReleaseKeptTablesButNotOpenCursors) {
    Create("pa");
    auto q = NewQuery(s);
    Exec(*q, "INSERT INTO pa (a) VALUES (1); INSERT INTO pa (a) VALUES (2); CREATE INDEX pa_a ON pa (a)");
    auto keeper = NewQuery(s);
    keeper->SetSQLText("SELECT * FROM pa");
    keeper->Open();
    keeper->Close();
    Exec(*q, "INSERT INTO pa (a) VALUES (3)");
    ASSERT_EQ(q->StatementTableCount(), 1);
    ASSERT_EQ(keeper->StatementTableCount(), 1);

    // Emptying works beside kept tables and keeps them.
    NewTable(s, "pa")->EmptyTable();
    EXPECT_EQ(IdACBRows(s, "pa").size(), 0u);
    EXPECT_EQ(keeper->StatementTableCount(), 1);
    // Dropping an index through another query lets both go.
    auto other = NewQuery(s);
    Exec(*other, "DROP INDEX pa.pa_a");
    EXPECT_EQ(q->StatementTableCount(), 0);
    EXPECT_EQ(keeper->StatementTableCount(), 0);
    // So does a rename through a table component, after new runs.
    Exec(*q, "INSERT INTO pa (a) VALUES (4)");
    keeper->Open();
    keeper->Close();
    NewTable(s, "pa")->RenameTable("pb");
    EXPECT_EQ(q->StatementTableCount(), 0);
    EXPECT_EQ(keeper->StatementTableCount(), 0);
    NewTable(s, "pb")->RenameTable("pa");
    EXPECT_EQ(IdACBRows(s, "pa").size(), 1u);

    // An open cursor keeps the table busy, with a clear error.
    keeper->Open();
    EXPECT_EQ(MessageOf([&] { Exec(*other, "DROP TABLE pa"); }),
              "Error dropping table: 'TEmberDataSet.InternalDeleteTable - Table is busy, table pa' - Native error: "
              "02033");
    EXPECT_TRUE(NewTable(s, "pa")->Exists());
    // Closed, it is only kept: the drop goes through.
    keeper->Close();
    Exec(*other, "DROP TABLE pa");
    EXPECT_FALSE(NewTable(s, "pa")->Exists());
    EXPECT_EQ(keeper->StatementTableCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, StatementTablesTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(KindName(info.param)); });

}  // namespace
