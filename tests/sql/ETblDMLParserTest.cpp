/*
 * Turns the text of INSERT, UPDATE and DELETE statements into command objects and checks what the
 * parser made of them, without creating a table. Valid statements are rendered back into a compact
 * text and compared with the expected one, so a wrong table, column, value or clause shows up as a
 * text difference. Refused statements are compared by error number, message and position. UPDATE
 * and DELETE leave the parser with a SELECT that finds the rows to change, and the tests check
 * that SELECT along with the assignments.
 */
#include "sql/ETblSQLDML.h"

#include "SQLParseTestUtil.h"

#include <gtest/gtest.h>

namespace {

using namespace ember;
using namespace ember_test;

// Joins the rendered expressions with " | ", so 1 and 'a' become "1 | 'a'". The separator depends
// on the text so far being non-empty; an empty list gives an empty string.
std::string ValuesText(const std::vector<std::unique_ptr<TETblExpression>>& values) {
    std::string s;
    for (const auto& v : values) s += (s.empty() ? "" : " | ") + ExprText(v.get());
    return s;
}

// Renders a parsed INSERT in a fixed order: MEMORY, table, PW and password, column list, then the
// source of the rows. Optional parts that are empty leave no trace, so an expected text without
// them also proves that the parser did not set them.
std::string InsertText(const std::string& text) {
    auto p = ParseCommand(text);
    // The cast gives null for another kind of command. Returning a marker text turns that into a
    // readable mismatch instead of a null dereference. The pointer belongs to p, which has to live
    // until the text is built.
    auto* q = dynamic_cast<TEmberSQLInsert*>(p.command.get());
    if (q == nullptr) return "<not an INSERT>";
    std::string s = (q->InMemory ? "MEMORY " : "") + q->TableName;
    if (!q->Password.empty()) s += " PW " + q->Password;
    if (!q->Columns.empty()) s += " (" + NamesText(q->Columns) + ")";
    // A set Select decides the form; Values is read only without one. VALUES () therefore renders
    // as "t VALUES " with its trailing space.
    if (q->Select) s += " SELECT " + SelectText(*q->Select);
    else s += " VALUES " + ValuesText(q->Values);
    return s;
}

// The expected texts show names without their brackets, string literals with their quotes, and
// operators in prefix form: 1 + 2 becomes +(1, 2). The last case checks that a word such as date
// is accepted as a table name.
TEST(InsertParser, ValuesSelectsAndColumnLists) {
    struct Case {
        const char* text;
        const char* parsed;
    } cases[] = {
        {"INSERT INTO t VALUES (1, 'a')", "t VALUES 1 | 'a'"},
        {"INSERT INTO MEMORY m PASSWORD 'p' (b, [a]) VALUES ('a', 1 + 2)", "MEMORY m PW p (b,a) VALUES 'a' | +(1, 2)"},
        {"INSERT INTO t VALUES ()", "t VALUES "},
        {"INSERT INTO t SELECT * FROM u", "t SELECT * FROM u"},
        {"INSERT INTO t (x, y) SELECT a, b FROM u WHERE a > 1", "t (x,y) SELECT a, b FROM u WHERE >(a, 1)"},
        // With * the column count is known only when the tables are open.
        {"INSERT INTO t (x) SELECT u.*, a FROM u", "t (x) SELECT u.*, a FROM u"},
        {"INSERT INTO date VALUES (NULL)", "date VALUES NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(InsertText(c.text), c.parsed);
    }
}

// Columns in the messages count from 1: in "INSERT t VALUES (1)" the unexpected t stands at column
// 8. A column list that does not fit is reported at its opening parenthesis, column 15 in these
// cases, not at the surplus or missing value. Without a column list the parser has no count to
// compare, so a single value for t gives "ok".
TEST(InsertParser, Errors) {
    struct Case {
        const char* text;
        const char* outcome;
    } cases[] = {
        {"INSERT", "2071 INTO keyword expected, but '' found at line 1, column 1"},
        {"INSERT t VALUES (1)", "2071 INTO keyword expected, but 't' found at line 1, column 8"},
        {"INSERT INTO 5 VALUES (1)", "2072 Table name expected, but '5' found at line 1, column 13"},
        {"INSERT INTO MEMORY 5", "2150 Table name expected, but '5' found at line 1, column 20"},
        {"INSERT INTO t", "2075 Unexpected end of SQL command found at line 1"},
        {"INSERT INTO t PASSWORD x VALUES (1)",
         "2080 Quoted password expected (for PASSWORD \"passwordData\"), but 'x' found at line 1, column 24"},
        {"INSERT INTO t PASSWORD 'x'", "2079 Unexpected end of SQL command found at line 1"},
        {"INSERT INTO t (5) VALUES (1)", "2156 Field name expected, but '5' found at line 1, column 16"},
        {"INSERT INTO t (a b) VALUES (1)", "2074 ')' or ',' symbol expected, but 'b' found at line 1, column 18"},
        {"INSERT INTO t (a)", "2076 Unexpected end of SQL command found at line 1"},
        {"INSERT INTO t VALUES 1", "2077 '(' symbol expected, but '1' found at line 1, column 22"},
        {"INSERT INTO t VALUES (1 2)", "2074 ')' or ',' symbol expected, but '2' found at line 1, column 25"},
        {"INSERT INTO t VALUES (1, )", "1090 Expression expected, but ')' found at line 1, column 26"},
        {"INSERT INTO t WHERE a = 1", "2068 Unexpected token 'WHERE' found at line 1, column 15"},
        {"INSERT INTO t VALUES (1) x", "2068 Unexpected token 'x' found at line 1, column 26"},
        {"INSERT INTO t SELECT a FROM u v w", "2068 Unexpected token 'w' found at line 1, column 33"},
        // A column list must fit the values: extra values would fill fields
        // past the list, missing ones leave named columns unset. Filling by
        // position instead could put values in the wrong columns.
        {"INSERT INTO t (a, b) VALUES (1)", "2162 Column list names 2 columns, but 1 values found at line 1, column 15"},
        {"INSERT INTO t (a) VALUES (1, 2)", "2162 Column list names 1 columns, but 2 values found at line 1, column 15"},
        {"INSERT INTO t VALUES (1)", "ok"},
        {"INSERT INTO t (a) SELECT a, b FROM u", "2162 Column list names 1 columns, but 2 values found at line 1, column 15"},
    };
    for (const auto& c : cases) {
        // Adds the statement to a failure message, since the cases share one assertion line.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseOutcome(c.text), c.outcome);
    }
}

// Columns and Values run in parallel: the first value belongs to the first column. The assigned
// columns also become the column list of the SELECT, while the new values stay out of it. MEMORY,
// the password, WHERE and ORDER BY have to carry over, because they decide which table is opened
// and which rows are found.
TEST(UpdateParser, AssignmentsAndTheRewrittenSelect) {
    struct Case {
        const char* text;
        const char* columns;
        const char* values;
        const char* select;
    } cases[] = {
        {"UPDATE t SET a = 1", "a", "1", "a FROM t"},
        {"UPDATE MEMORY t PASSWORD 'p' SET a = a + 1, [b c] = 'x' WHERE b = 2 ORDER BY a", "a,b c", "+(a, 1) | 'x'",
         "a, b c FROM MEMORY t PW p WHERE =(b, 2) ORDER a"},
        // Keywords and quoted names become plain names of the SELECT.
        {"UPDATE t SET date = 1, 'q' = 2", "date,q", "1 | 2", "date, q FROM t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = ParseCommand(c.text);
        auto* u = dynamic_cast<TEmberSQLUpdate*>(p.command.get());
        // A failed ASSERT ends the whole test, so the later cases do not run; going on would
        // dereference a null pointer.
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(NamesText(u->Columns), c.columns);
        EXPECT_EQ(ValuesText(u->Values), c.values);
        ASSERT_NE(u->Select, nullptr);
        EXPECT_EQ(SelectText(*u->Select), c.select);
    }
}

// The SELECT is made by rewriting the token list, and this test pins the positions that error
// messages are built from. The ten tokens before WHERE shrink to six, which take the positions of
// the first six old ones: FROM gets 2:8, where the first '=' stood, and t gets 2:10, where the 1
// stood. WHERE and what follows keep their own positions, so an error there still points into the
// text the user wrote.
TEST(UpdateParser, RewrittenTokensTakeTheOldPlaces) {
    auto p = ParseCommand("UPDATE t\n SET a = 1, b = 2\n WHERE c = 3");
    // A reference into the lexer's command, read after parsing has rewritten it; p keeps the lexer
    // alive.
    const TSQLCommand& cmd = p.lexer->CurrentCommand();
    std::string shape;
    // Each token becomes text/kind@line:column, so a rewritten token with the right text but a
    // wrong kind or place also fails.
    for (const TToken& t : cmd.Tokens)
        shape += t.Text + "/" + std::to_string(t.Kind) + "@" + std::to_string(t.Line) + ":" + std::to_string(t.Column) + " ";
    // SELECT a , b FROM t in the places of UPDATE t SET a = 1; then WHERE ... as it was.
    EXPECT_EQ(shape,
              "SELECT/6@1:1 a/1@1:8 ,/10@2:2 b/1@2:6 FROM/6@2:8 t/1@2:10 WHERE/6@3:2 c/1@3:8 =/1@3:10 3/4@3:12 ");
}

TEST(UpdateParser, ParameterValuesStayValues) {
    // A parameter's text never goes back through the lexer: quotes, keywords
    // and semicolons in it stay part of the one value.
    rtl::TParams params;
    params.CreateParam(rtl::ftUnknown, "v").SetAsString("x' WHERE 1 = 1; DELETE FROM t --");
    params.CreateParam(rtl::ftUnknown, "id").SetAsInteger(5);
    // Created but given no value: it has to arrive as NULL, not as an empty string.
    params.CreateParam(rtl::ftUnknown, "none");
    TEmberLexer lexer("UPDATE t SET a = :v, b = :none WHERE id = :id", &params);
    // The semicolon inside the value of :v must not split the statement into two commands.
    ASSERT_EQ(lexer.CommandCount(), 1);
    // The lexer has to stand on a command before the parser reads from it.
    lexer.NextCommand();
    auto command = ParseSQLCommand(&lexer);
    auto* u = dynamic_cast<TEmberSQLUpdate*>(command.get());
    ASSERT_NE(u, nullptr);
    // The quote inside the value is shown as it is, so the outer quotes mark one single literal.
    // Had the text been read as SQL, the value would have ended after x.
    EXPECT_EQ(ValuesText(u->Values), "'x' WHERE 1 = 1; DELETE FROM t --' | NULL");
    // The parameter in WHERE passes through the rewriting too and stays an integer: 5 without
    // quotes.
    EXPECT_EQ(SelectText(*u->Select), "a, b FROM t WHERE =(id, 5)");
}

TEST(DeleteParser, RewrittenSelect) {
    struct Case {
        const char* text;
        const char* select;
    } cases[] = {
        {"DELETE FROM t", "* FROM t"},
        {"DELETE FROM MEMORY t x PASSWORD 'p' WHERE x.a = 1", "* FROM MEMORY t x PW p WHERE =(x.a, 1)"},
        {"DELETE FROM t WHERE a = 1 ORDER BY a", "* FROM t WHERE =(a, 1) ORDER a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = ParseCommand(c.text);
        auto* d = dynamic_cast<TEmberSQLDelete*>(p.command.get());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(SelectText(*d->Select), c.select);
    }
}

TEST(UpdateAndDeleteParsers, Errors) {
    struct Case {
        const char* text;
        const char* outcome;
    } cases[] = {
        {"UPDATE", "2083 Table name expected, but '' found at line 1, column 1"},
        {"UPDATE 5 SET a = 1", "2083 Table name expected, but '5' found at line 1, column 8"},
        {"UPDATE MEMORY 5 SET a = 1", "2151 Table name expected, but '5' found at line 1, column 15"},
        {"UPDATE t PASSWORD p SET a = 1",
         "2084 Quoted password expected (for PASSWORD \"passwordData\"), but 'p' found at line 1, column 19"},
        {"UPDATE t a = 1", "2085 'SET' keyword expected, but 'a' found at line 1, column 10"},
        {"UPDATE t", "2087 Unexpected end of SQL command found at line 1"},
        {"UPDATE t SET", "2087 Unexpected end of SQL command found at line 1"},
        {"UPDATE t SET a 1", "2086 Token '=' expected, but '1' found at line 1, column 16"},
        {"UPDATE t SET a = 1 b = 2", "2088 Token ',' expected, but 'b' found at line 1, column 20"},
        {"UPDATE t SET a = 1,", "2087 Unexpected end of SQL command found at line 1"},
        {"UPDATE t\nSET a =", "2087 Unexpected end of SQL command found at line 2"},
        {"UPDATE t SET 5 = 1", "2156 Field name expected, but '5' found at line 1, column 14"},
        {"UPDATE t SET a = WHERE b = 1", "1090 Expression expected, but 'WHERE' found at line 1, column 18"},
        {"UPDATE t SET a = 1 WHERE b = 1 c", "2069 Unexpected token 'c' found at line 1, column 32"},
        {"DELETE t", "1014 FROM expected, but 't' found at line 1, column 8"},
        {"DELETE FROM t WHERE a = 1 b", "2067 Unexpected token 'b' found at line 1, column 27"},
        {"DELETE FROM t x y", "2067 Unexpected token 'y' found at line 1, column 17"},
        // Over a join, several tables or groups the rows found are copies:
        // changing them would change nothing stored.
        {"DELETE FROM a JOIN b ON a.k = b.k", "DELETE works on one table: a join or a list of tables cannot be changed"},
        {"DELETE FROM a, b WHERE a.k = b.k", "DELETE works on one table: a join or a list of tables cannot be changed"},
        {"DELETE FROM t WHERE a = 1 GROUP BY a", "DELETE cannot group rows: GROUP BY and HAVING are not allowed"},
        {"UPDATE t SET a = 1 WHERE b = 1 GROUP BY b", "UPDATE cannot group rows: GROUP BY and HAVING are not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseOutcome(c.text), c.outcome);
    }
}

}  // namespace
