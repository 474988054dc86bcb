// The script processor and the query dataset: a script is parsed whole
// before anything runs, statements run in order, and the query shows (or,
// with ExecSQL, discards) the result of the last one.

#include "sql/ETblQuery.h"
#include "sql/ETblScriptProcessor.h"

#include "QueryTestUtil.h"
#include "platform/Filer.h"
#include "dataset/DatasetTestUtil.h"
#include "support/ErrorCode.h"
#include "support/SessionDatabases.h"

#include <gtest/gtest.h>

namespace {

using namespace dstest;
using ember_test::ErrorCode;

// Asks through a table object of its own that is never opened, so the check does not depend on the
// state of the query under test.
bool TableExists(const Store& s, const std::string& name) { return NewTable(s, name)->Exists(); }

// Empty statements do not count: "CREATE ...;; ;DROP ..." has two. A script with nothing but
// blanks, semicolons and comments has none, and already the constructor raises 1001 for it.
TEST(ScriptProcessor, CountsStatementsAndRefusesBlankScripts) {
    struct Case {
        const char* script;
        int statements;  // 0: raises 1001
    } cases[] = {
        {"CREATE TABLE a (x INTEGER);", 1},
        {"CREATE TABLE a (x INTEGER);; ;DROP TABLE a", 2},
        {"", 0},
        {" ;; -- a comment\n ;", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        if (c.statements == 0) {
            EXPECT_EQ(ErrorCode([&] { TSQLScriptProcessor p(c.script, nullptr); }), 1001);
        } else {
            TSQLScriptProcessor p(c.script, nullptr);
            EXPECT_EQ(p.StatementCount(), c.statements);
        }
    }
}

TEST(ScriptProcessor, ASyntaxErrorAnywhereRunsNoStatement) {
    Store s(Kind::Folder);
    auto q = NewQuery(s);
    std::string message;
    EXPECT_EQ(ErrorCode([&] {
                  Exec(*q, "CREATE TABLE a (x INTEGER);\nCREATE TABLE b (x INTEGER);\nCREATE TABLE c (x INTEGR)");
              },
              &message),
              2007);
    EXPECT_EQ(message, "Unknown field type 'INTEGR' at line 3, column 19 - Native error: 02007");
    EXPECT_FALSE(TableExists(s, "a"));
    EXPECT_FALSE(TableExists(s, "b"));
    // An error while running stops the script there; what ran stays.
    EXPECT_EQ(ErrorCode([&] { Exec(*q, "CREATE TABLE a (x INTEGER); CREATE TABLE a (y INTEGER); CREATE TABLE b (x INTEGER)"); }),
              2117);
    EXPECT_TRUE(TableExists(s, "a"));
    EXPECT_FALSE(TableExists(s, "b"));
}

TEST(ScriptProcessor, StatementsWithoutResultGiveNoCursor) {
    Store s(Kind::Memory);
    auto q = NewQuery(s);
    TSQLScriptProcessor p("CREATE TABLE t (x INTEGER); DROP TABLE t", nullptr);
    p.ExecuteAll(q.get());
    // The two ways to ask differ: GetResultDataset answers null when no statement gave a result,
    // while GetCursor raises 1068.
    EXPECT_EQ(p.GetResultDataset(), nullptr);
    std::string message;
    EXPECT_EQ(ErrorCode([&] { p.GetCursor(); }, &message), 1068);
    EXPECT_EQ(message, "No cursor in query. - Native error: 01068");
}

// Open cannot know beforehand that no rows will come, so the statement has run by the time 1088 is
// raised. The table exists, while the query is left closed and without a script processor.
TEST(Query, OpenOnAScriptWithoutResultRunsItAndRaises1088) {
    Store s(Kind::Folder);
    auto q = NewQuery(s);
    q->SetSQLText("CREATE TABLE t (x INTEGER)");
    std::string message;
    EXPECT_EQ(ErrorCode([&] { q->Open(); }, &message), 1088);
    EXPECT_EQ(message, "Error creating cursor handle. Try to use ExecSQL instead of Open method - Native error: 01088");
    EXPECT_FALSE(q->Active());
    EXPECT_EQ(q->ScriptProcessor(), nullptr);
    EXPECT_TRUE(TableExists(s, "t"));
    // An empty script is blank.
    q->SetSQLText("");
    EXPECT_EQ(ErrorCode([&] { q->Open(); }), 1001);
    EXPECT_EQ(ErrorCode([&] { q->ExecSQL(); }), 1001);
}

// The query's own stream properties: ParamData carries the parameters,
// Data a block that comes back byte for byte; a damaged stream raises a
// read error and leaves the parameters alone.
TEST(Query, DataAndParamDataComeBackFromTheirStream) {
    auto write = [](TEmberQuery& q) {
        rtl::TMemoryStream m;
        rtl::TPropertyWriter w(m);
        // DefineProperties hands the properties to the writer and End closes the list. A query
        // with nothing to store therefore gives just the closing zero byte.
        q.DefineProperties(w);
        w.End();
        return std::string(reinterpret_cast<const char*>(m.Memory()), static_cast<std::size_t>(m.Size()));
    };
    auto read = [](TEmberQuery& q, const std::string& bytes) {
        rtl::TMemoryStream m;
        m.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        // Writing leaves the stream at its end, so it has to be set back to the start before the
        // reader can find anything.
        m.SetPosition(0);
        rtl::TPropertyReader r(m);
        // The query must name its properties to the reader before Read goes through the stream,
        // for that is how the reader knows what to do with each of them.
        q.DefineProperties(r);
        r.Read();
    };
    TEmberQuery q(nullptr);
    EXPECT_EQ(write(q), std::string(1, '\0'));  // nothing to store
    q.SetSQLText("SELECT * FROM t WHERE a = :a AND b = :b");
    q.ParamByName("a").SetAsInteger(3);
    const std::string stream = write(q);
    // A property name is stored with its length in front: 9, then the nine letters of ParamData,
    // ten bytes together.
    EXPECT_EQ(stream.substr(0, 10), "\x09ParamData");

    TEmberQuery back(nullptr);
    read(back, stream);
    ASSERT_EQ(back.Params().Count(), 2);
    EXPECT_EQ(back.ParamByName("a").AsInteger(), 3);
    EXPECT_TRUE(back.ParamByName("a").Bound());
    // A parameter that was never given a value comes back unbound. The stream keeps that
    // difference and does not turn it into an empty value.
    EXPECT_FALSE(back.ParamByName("b").Bound());
    EXPECT_EQ(back.ParamData(), nullptr);

    // A Data block ahead of the parameters, as an older form holds it.
    const std::string block("\x01\x02\x00\xff", 4);
    rtl::TMemoryStream withData;
    {
        // Only the Data property is written here, without a list end. The bytes of the earlier
        // stream follow it and bring their own closing zero.
        rtl::TWriter w(withData);
        w.WritePropName("Data");
        w.WriteBinary([&](rtl::TStream& s) { s.WriteBuffer(block.data(), 4); });
    }
    withData.WriteBuffer(stream.data(), static_cast<std::int64_t>(stream.size()));
    const std::string full(reinterpret_cast<const char*>(withData.Memory()), static_cast<std::size_t>(withData.Size()));
    read(back, full);
    ASSERT_NE(back.ParamData(), nullptr);
    EXPECT_EQ(std::string(back.ParamData()->begin(), back.ParamData()->end()), block);
    // Data is written ahead of ParamData, in the order of the stream built by hand, so the bytes
    // match exactly.
    EXPECT_EQ(write(back), full);
    back.SetSQLText("SELECT * FROM t WHERE c = :c");
    // The block belongs to the text it was loaded with, and setting a new SQL text drops it.
    EXPECT_EQ(back.ParamData(), nullptr);

    // Cut anywhere before the list's end: a read error, the parameters as
    // they were.
    for (std::size_t n = 0; n + 1 < stream.size(); ++n) {
        TEmberQuery damaged(nullptr);
        // A new query for each cut, with the one parameter x, which must still be there after the
        // error. A list read halfway must not take its place.
        damaged.SetSQLText("SELECT * FROM t WHERE x = :x");
        EXPECT_THROW(read(damaged, stream.substr(0, n)), rtl::EReadError) << n;
        ASSERT_EQ(damaged.Params().Count(), 1);
        EXPECT_EQ(damaged.Params()[0].Name(), "x");
    }
}

TEST(Query, ParamCheckMakesParametersFromTheTextAndKeepsValuesOfNamesThatStay) {
    TEmberQuery q(nullptr);
    q.SetSQLText("SELECT * FROM t WHERE id = :id AND name = :name");
    ASSERT_EQ(q.Params().Count(), 2);
    EXPECT_EQ(q.Params()[0].Name(), "id");
    EXPECT_EQ(q.Params()[1].Name(), "name");
    q.ParamByName("id").SetAsInteger(7);
    // The new text keeps id, drops name and adds other. The :id inside the quoted string makes no
    // parameter, so the count is two and the value 7 is carried over.
    q.SetSQLText("SELECT * FROM t WHERE id = :id OR x = ':id in a string' OR y = :other");
    ASSERT_EQ(q.Params().Count(), 2);
    EXPECT_EQ(q.ParamByName("id").AsInteger(), 7);
    EXPECT_TRUE(q.ParamByName("id").Bound());
    EXPECT_EQ(q.Params()[1].Name(), "other");
    // Without ParamCheck the list stays as it is.
    q.SetParamCheck(false);
    q.SetSQLText("SELECT * FROM t WHERE z = :z");
    EXPECT_EQ(q.Params().Count(), 2);
    EXPECT_EQ(q.Params().FindParam("z"), nullptr);
}

// t(id AUTOINC, a INTEGER, b STRING(10)) with rows (a, b): (1,'e') (2,'d')
// (1,'c') (3,'b') (1,'a') (1,'f').
class QueryCursorTest : public ::testing::TestWithParam<Kind> {
protected:
    // Runs before each test, so changes to t do not carry over from one test to the next. The rows
    // go in with b out of order, which makes the order of entry (e, d, c, b, a, f) differ from a
    // sort on b.
    QueryCursorTest() : s(GetParam()), q(NewQuery(s)) {
        Exec(*q, "CREATE TABLE t (id AUTOINC, a INTEGER, b STRING(10))");
        auto t = OpenTable(s, "t");
        const std::pair<int, const char*> rows[] = {{1, "e"}, {2, "d"}, {1, "c"}, {3, "b"}, {1, "a"}, {1, "f"}};
        for (const auto& [a, b] : rows) {
            t->Append();
            t->FieldByName("a")->SetAsInteger(a);
            t->FieldByName("b")->SetAsString(b);
            t->Post();
        }
    }
    ~QueryCursorTest() override {
        // A test may leave the query open on t, so it is closed before the table is dropped.
        q->Close();
        if (s.kind() == Kind::Memory) {
            q->SetSQLText("DROP TABLE t");
            q->ExecSQL();
        }
    }
    // Opens the query on Sql and gives the values of Field in cursor order.
    std::vector<std::string> Column(const std::string& sql, const std::string& field) {
        // Closes whatever result an earlier call has left open. The new result stays open on
        // return, so the tests can go on to ask for its record count, fields or result table.
        q->Close();
        q->SetSQLText(sql);
        q->Open();
        std::vector<std::string> out;
        for (q->First(); !q->Eof(); q->Next()) out.push_back(q->FieldByName(field)->AsString());
        return out;
    }
    using V = std::vector<std::string>;

    Store s;
    // Declared after s because the order matters both ways: the query is built from the finished
    // store and destroyed before it.
    std::unique_ptr<TEmberQuery> q;
};

TEST_P(QueryCursorTest, ASingleTableSelectIsACursorOnTheTable) {
    EXPECT_EQ(Column("SELECT * FROM t WHERE a = 1", "b"), (V{"e", "c", "a", "f"}));
    EXPECT_EQ(q->RecordCount(), 4);
    EXPECT_EQ(q->ResultTable()->TableName(), "t");
    // The query keeps its own database names.
    EXPECT_EQ(q->DatabaseName(), s.Database()->DatabaseName());
    EXPECT_EQ(Column("SELECT b AS bee, id FROM t WHERE a > 1 ORDER BY b", "bee"), (V{"b", "d"}));
    EXPECT_EQ(q->FieldCount(), 2);
    EXPECT_EQ(q->Fields()[0]->FieldName(), "bee");
    EXPECT_EQ(Column("SELECT * FROM t ORDER BY b DESC", "b"), (V{"f", "e", "d", "c", "b", "a"}));
    // TOP n, m: n rows from the m-th matching one, in sort order when sorted.
    EXPECT_EQ(Column("SELECT TOP 2, 3 * FROM t WHERE a = 1", "b"), (V{"a", "f"}));
    EXPECT_EQ(Column("SELECT TOP 2, 3 * FROM t ORDER BY b", "b"), (V{"c", "d"}));
    EXPECT_EQ(Column("SELECT TOP 2 * FROM t", "b"), (V{"e", "d"}));
    // Of two SELECT statements the second one's result is shown.
    EXPECT_EQ(Column("SELECT * FROM t WHERE a = 2; SELECT * FROM t WHERE a = 3", "b"), (V{"b"}));
    // A table made by the script itself.
    EXPECT_EQ(Column("CREATE TABLE u (x INTEGER); SELECT * FROM u", "x"), V{});
    // The query still has its cursor on u and must let go of it before the table can be dropped.
    q->Close();
    Exec(*q, "DROP TABLE u");
}

// A grouped result does not exist as rows of t, so it is copied into a work table in memory. It
// stays read-only even though a live result was asked for, because an edit there would never reach
// t.
TEST_P(QueryCursorTest, ACopiedResultIsReadOnlyAndItsWorkTableGoesWithTheQuery) {
    const ember_test::SessionDatabases cleanup;
    q->SetRequestLive(true);
    EXPECT_EQ(Column("SELECT a, COUNT(*) AS n FROM t GROUP BY a ORDER BY a", "n"), (V{"4", "1", "1"}));
    EXPECT_TRUE(q->ReadOnly());
    const std::string work = q->ResultTable()->TableName();
    EXPECT_EQ(work.rfind("@TABLE", 0), 0u) << work;
    // A separate table object looks for the work table by name, so its existence can be checked
    // after the query has let go of it.
    auto probe = std::make_unique<TEmberTable>(nullptr);
    probe->SetDatabaseName("MEMORY");
    probe->SetInMemory(true);
    probe->SetTableName(work);
    EXPECT_TRUE(probe->Exists());
    // TOP over a copied result counts the rows the query shows.
    EXPECT_EQ(Column("SELECT TOP 2, 2 a FROM t GROUP BY a ORDER BY a", "a"), (V{"2", "3"}));
    EXPECT_EQ(Column("SELECT TOP 1, 2 a FROM t GROUP BY a", "a").size(), 1u);
    q->Close();
    EXPECT_FALSE(probe->Exists());
    EXPECT_EQ(Column("SELECT b FROM t WHERE a = 3 UNION SELECT b FROM t WHERE a = 2", "b"), (V{"b", "d"}));
}

TEST_P(QueryCursorTest, OnlyARequestLiveQueryEditsItsTable) {
    Column("SELECT * FROM t WHERE b = 'd'", "b");
    EXPECT_TRUE(q->ReadOnly());
    EXPECT_ANY_THROW(q->Edit());
    q->Close();
    // Set while the query is closed, so that it holds for the next Open.
    q->SetRequestLive(true);
    Column("SELECT * FROM t WHERE b = 'd'", "b");
    EXPECT_FALSE(q->ReadOnly());
    q->Edit();
    q->FieldByName("a")->SetAsInteger(20);
    q->Post();
    q->Close();
    // Reads the row back through a table of its own, which shows that the edit went into t itself
    // and not into a copy held by the query.
    auto t = OpenTable(s, "t");
    ASSERT_TRUE(t->Locate("b", rtl::Variant(std::string("d")), {}));
    EXPECT_EQ(t->FieldByName("a")->AsInteger(), 20);
}

TEST_P(QueryCursorTest, ChangingTheSQLClosesTheQueryAndParametersReachTheStatement) {
    q->SetSQLText("SELECT * FROM t WHERE a = :a");
    q->ParamByName("a").SetAsInteger(3);
    q->Open();
    EXPECT_EQ(q->RecordCount(), 1);
    ASSERT_NE(q->ScriptProcessor(), nullptr);
    // Setting the text is enough to close the query and free its script processor, with no call to
    // Close. The parameter a stays in the list because the new text names it too.
    q->SetSQLText("SELECT * FROM t WHERE a = :a AND b < 'c'");
    EXPECT_FALSE(q->Active());
    EXPECT_EQ(q->ScriptProcessor(), nullptr);
    q->ParamByName("a").SetAsInteger(1);
    q->Open();
    EXPECT_EQ(q->RecordCount(), 1);
    // The record count alone would not show that the new value was used: the old value 3 would
    // also give one row, b = 'b'. With 1 the only match below 'c' is 'a'.
    EXPECT_EQ(q->FieldByName("b")->AsString(), "a");
    // ExecSQL on an open query leaves its cursor alone.
    q->First();
    // The statement runs a second time and its result is thrown away, while the open cursor keeps
    // its row.
    q->ExecSQL();
    EXPECT_TRUE(q->Active());
    EXPECT_EQ(q->FieldByName("b")->AsString(), "a");
}

TEST_P(QueryCursorTest, AMasterMovesTheDetailQuery) {
    Exec(*q, "CREATE TABLE m (id AUTOINC, name STRING(10))");
    {
        // Lives in a block of its own, so this table object is gone before the master opens the
        // same table.
        auto m = OpenTable(s, "m");
        for (const char* name : {"one", "two", "three"}) {
            m->Append();
            m->FieldByName("name")->SetAsString(name);
            m->Post();
        }
    }
    auto master = OpenTable(s, "m");
    rtl::TDataSource source(nullptr);
    source.SetDataSet(master.get());
    auto detail = NewQuery(s);
    detail->SetSQLText("SELECT * FROM t WHERE a = :id");
    detail->SetDataSource(&source);
    // A query cannot be its own master: linking it to a source on itself raises 1056. The earlier
    // link stays in force, as the steps below follow the master through it.
    EXPECT_EQ(ErrorCode([&] {
                  rtl::TDataSource own(nullptr);
                  own.SetDataSet(detail.get());
                  detail->SetDataSource(&own);
              }),
              1056);
    // The parameter :id takes its value from the master's field of that name. The master's rows
    // have the ids 1, 2 and 3, which match four rows, one row and one row of t in column a.
    master->First();
    detail->Open();
    EXPECT_EQ(detail->RecordCount(), 4);
    master->Next();
    // The detail is not opened again by hand: moving the master is enough to run it with the new
    // id.
    EXPECT_EQ(detail->RecordCount(), 1);
    EXPECT_EQ(detail->FieldByName("b")->AsString(), "d");
    master->Next();
    EXPECT_EQ(detail->FieldByName("b")->AsString(), "b");
    rtl::TList<rtl::TField> masterFields, detailFields;
    detail->GetDetailLinkFields(masterFields, detailFields);
    ASSERT_EQ(masterFields.Count(), 1);
    EXPECT_EQ(masterFields[0]->FieldName(), "id");
    EXPECT_EQ(detailFields.Count(), 1);
    // Closed from the detail upwards, so that nothing follows the master or holds m open when the
    // table is dropped.
    detail->Close();
    detail->SetDataSource(nullptr);
    master->Close();
    Exec(*q, "DROP TABLE m");
}

// The tests above run once for each of the three kinds of store, and the name of the kind is
// appended to the test name in place of a number.
INSTANTIATE_TEST_SUITE_P(Stores, QueryCursorTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(KindName(info.param)); });

}  // namespace
