// The script processor and the query dataset: a script is parsed whole
// before anything runs, statements run in order, and the query shows (or,
// with ExecSQL, discards) the result of the last one.

#include "sql/ETblQuery.h"
#include "sql/ETblScriptProcessor.h"

#include "dataset/DatasetTestUtil.h"
#include "support/ErrorCode.h"

#include <gtest/gtest.h>

namespace {

using namespace dstest;
using ember_test::ErrorCode;

// A query on the store's database.
std::unique_ptr<TEmberQuery> NewQuery(const Store& s) {
    auto q = std::make_unique<TEmberQuery>(nullptr);
    q->SetDatabaseName(s.Database()->DatabaseName());
    q->SetInMemory(s.kind() == Kind::Memory);
    return q;
}

void Exec(TEmberQuery& q, const std::string& sql) {
    q.SetSQLText(sql);
    q.ExecSQL();
}

bool TableExists(const Store& s, const std::string& name) { return NewTable(s, name)->Exists(); }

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
    EXPECT_EQ(p.GetResultDataset(), nullptr);
    std::string message;
    EXPECT_EQ(ErrorCode([&] { p.GetCursor(); }, &message), 1068);
    EXPECT_EQ(message, "No cursor in query. - Native error: 01068");
}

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

TEST(Query, ParamCheckMakesParametersFromTheTextAndKeepsValuesOfNamesThatStay) {
    TEmberQuery q(nullptr);
    q.SetSQLText("SELECT * FROM t WHERE id = :id AND name = :name");
    ASSERT_EQ(q.Params().Count(), 2);
    EXPECT_EQ(q.Params()[0].Name(), "id");
    EXPECT_EQ(q.Params()[1].Name(), "name");
    q.ParamByName("id").SetAsInteger(7);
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

}  // namespace
