/*
 * Feeds SQL texts to two parsers, TEmberSQLSelect for one SELECT block and TEmberSQLUnion for
 * blocks joined by set operators, and checks what they build. Most tests walk a table of cases: a
 * good text is parsed, its tree is turned back into a compact string and compared, together with
 * the token where the parse stopped; a bad text must raise a given code and message. The rest look
 * at the parsed fields directly, or at very deep and very long inputs. The cases share no state,
 * as each parses its own text.
 */
#include "sql/ETblSQLSelect.h"

#include "support/ErrorCode.h"
#include "SQLParseTestUtil.h"

#include <gtest/gtest.h>

namespace {

using namespace ember;
using namespace ember_test;

// Joins n copies of s end to end, so Repeat("(", 3) gives "(((". A count of zero or less skips the
// loop and gives an empty string.
std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Covers accepted texts only. Optional words are normalised in the result: ALL and OUTER leave no
// trace, a bare JOIN reads INNER, and AS appears before a column alias even where the text omits
// it.
TEST(SelectParser, ClausesAndReferences) {
    struct Case {
        const char* text;
        // The tree as SelectText writes it. Braces mark computed items, operators stand before
        // their operands, and parentheses show how joins nest: "a + 1" becomes {+(a, 1)}. TOP
        // prints both numbers, with -1 for a second one not given, so "TOP 5" reads "TOP 5,-1". A
        // semicolon separates the entries of the FROM list.
        const char* parsed;
        // "<end>" means that the whole text was used up. Otherwise it is the first token not
        // taken, a quoted string without its quotes.
        const char* rest;  // where the parse stopped
    } cases[] = {
        {"SELECT * FROM t", "* FROM t", "<end>"},
        {"SELECT TOP 5 * FROM t", "TOP 5,-1 * FROM t", "<end>"},
        {"SELECT TOP 5, 10 a FROM t", "TOP 5,10 a FROM t", "<end>"},
        {"SELECT DISTINCT a, t.b AS x, c y, d 'z', [e f] FROM t", "DISTINCT a, t.b AS x, c AS y, d AS z, e f FROM t",
         "<end>"},
        {"SELECT ALL t.*, u.* v FROM t, u", "t.*, u.* AS v FROM t; u", "<end>"},
        {"SELECT UPPER(name) AS n, a + 1, COUNT(*) FROM t", "{UPPER(name)} AS n, {+(a, 1)}, {COUNT(*)()} FROM t",
         "<end>"},
        {"SELECT a INTO MEMORY db.x FROM t", "a INTO MEMORY db.x FROM t", "<end>"},
        {"SELECT a INTO x FROM t", "a INTO x FROM t", "<end>"},
        {"SELECT a FROM db.t x PASSWORD 'p'", "a FROM db.t x PW p", "<end>"},
        {"SELECT * FROM MEMORY m AS q, [my table] r", "* FROM MEMORY m q; my table r", "<end>"},
        // A quoted string after a table is no alias: the parse stops there.
        {"SELECT a FROM t 'x'", "a FROM t", "x"},
        {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k JOIN c USING (k, l)",
         "* FROM ((a LEFT b ON =(a.k, b.k)) INNER c USING k,l)", "<end>"},
        {"SELECT * FROM a LEFT JOIN b", "* FROM (a LEFT b)", "<end>"},
        {"SELECT * FROM a NATURAL JOIN b CROSS JOIN c", "* FROM ((a NATURAL INNER b) CROSS c)", "<end>"},
        // CROSS and NATURAL joins take no ON: the joins after them are left-deep.
        {"SELECT * FROM a NATURAL FULL OUTER JOIN b RIGHT JOIN c ON c.x = b.x INNER JOIN d ON 1 = 1",
         "* FROM (((a NATURAL FULL b) RIGHT c ON =(c.x, b.x)) INNER d ON =(1, 1))", "<end>"},
        {"SELECT * FROM a CROSS JOIN b LEFT JOIN c ON c.x = b.x", "* FROM ((a CROSS b) LEFT c ON =(c.x, b.x))",
         "<end>"},
        {"SELECT * FROM a NATURAL OUTER JOIN b", "* FROM (a NATURAL INNER b)", "<end>"},
        {"SELECT * FROM (a JOIN b ON a.x = b.x) JOIN c ON c.y = a.y",
         "* FROM ((a INNER b ON =(a.x, b.x)) INNER c ON =(c.y, a.y))", "<end>"},
        // The right operand of a join takes its own joins.
        {"SELECT * FROM a JOIN b JOIN c ON b.k = c.k ON a.k = b.k",
         "* FROM (a INNER (b INNER c ON =(b.k, c.k)) ON =(a.k, b.k))", "<end>"},
        {"SELECT a FROM t WHERE a > 1 AND b = 'x' GROUP BY a, t.b HAVING COUNT(*) > 2 ORDER BY t.name DESC, a ASC, b",
         "a FROM t WHERE AND(>(a, 1), =(b, 'x')) GROUP a t.b HAVING >(COUNT(*)(), 2) ORDER t.name DESC a b",
         "<end>"},
        // Conditions may name select-list aliases, unless the list is a lone *.
        {"SELECT name AS n, t.k kk FROM t JOIN u ON kk = u.k WHERE n = 'x' HAVING n > 'a'",
         "name AS n, t.k AS kk FROM (t INNER u ON =(t.k, u.k)) WHERE =(name, 'x') HAVING >(name, 'a')", "<end>"},
        {"SELECT * FROM t WHERE n = 1", "* FROM t WHERE =(n, 1)", "<end>"},
        // Keywords name tables and sort columns.
        {"SELECT a FROM [order] ORDER BY date", "a FROM order ORDER date", "<end>"},
        {"SELECT a FROM t UNION SELECT b FROM u", "a FROM t", "UNION"},
    };
    for (const auto& c : cases) {
        // Adds the SQL text to a failure report, which would otherwise show only the two differing
        // strings. The checks below do not stop the loop, so one run reports all the failing
        // cases.
        SCOPED_TRACE(c.text);
        auto p = ParseWith<TEmberSQLSelect>(c.text);
        EXPECT_EQ(SelectText(*p.statement), c.parsed);
        // An unknown token after a complete SELECT ends the parse without an error, so the tree
        // alone does not prove that the text was consumed. "SELECT a FROM t 'x'" and "SELECT a
        // FROM t UNION ..." both give "a FROM t" and differ only here.
        EXPECT_EQ(p.rest, c.rest);
    }
}

// One item of each kind: a star, a plain column with an alias, and a computed expression. The two
// flags tell them apart, and a plain column has both false.
TEST(SelectParser, ItemKindsAndOwnership) {
    auto p = ParseWith<TEmberSQLSelect>("SELECT t.*, a x, LOWER(b) FROM t");
    // A reference into the statement, not a copy, so the comparison after the expressions are
    // taken reads the items as they are then.
    const auto& items = p.statement->SelectItems;
    // Stops the test on a wrong count, since the lines below index up to items[2].
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].AllColumns);
    EXPECT_FALSE(items[0].IsExpression);
    EXPECT_FALSE(items[1].AllColumns);
    EXPECT_FALSE(items[1].IsExpression);
    // A plain column carries no expression object, so code that walks the items must test
    // IsExpression before following this pointer.
    EXPECT_EQ(items[1].Expression, nullptr);
    ASSERT_TRUE(items[2].IsExpression);
    // The compiler takes the expressions over; the items still point at them.
    auto taken = p.statement->TakeItemExpressions();
    // Three items but one expression: the star and the plain column contribute nothing, so
    // positions in this list do not match positions in SelectItems.
    ASSERT_EQ(taken.size(), 1u);
    // The same object, not a copy. The item holds a bare pointer, so it can be followed only as
    // long as the new owner keeps the expression alive.
    EXPECT_EQ(taken[0].get(), items[2].Expression);
    // A second call finds nothing left to hand over, so an expression cannot end up with two
    // owners.
    EXPECT_TRUE(p.statement->TakeItemExpressions().empty());
}

// The code tells which place in the grammar failed, even where the wording is the same: "Integer
// expected" is 1091 for the first number of TOP and 1092 for the second, and a missing table name
// has separate codes after INTO, FROM, a comma and JOIN.
TEST(SelectParser, ErrorsWithTheirTexts) {
    struct Case {
        const char* text;
        int code;
        // The text up to the native error suffix. Columns count from 1 and name the start of the
        // offending token: in "SELECT TOP x" the x is at column 12. For "GROUP BY a + 1" that is
        // the a, where the expression begins, not the plus sign. A text that ends too early has a
        // line but no column.
        const char* message;
    } cases[] = {
        {"UPDATE t", 1005, "SQL token expected, but 'UPDATE' found at line 1, column 1"},
        {"SELECT", 1008, "Unexpected end of SQL command found at line 1"},
        {"SELECT TOP x * FROM t", 1091, "Integer expected, but 'x' found at line 1, column 12"},
        {"SELECT TOP 5, y * FROM t", 1092, "Integer expected, but 'y' found at line 1, column 15"},
        {"SELECT TOP 99999999999 * FROM t", 1091, "Integer expected, but '99999999999' found at line 1, column 12"},
        {"SELECT , a FROM t", 1090, "Expression expected, but ',' found at line 1, column 8"},
        {"SELECT a AS FROM t", 1010, "Field pseudonym expected, but 'FROM' found at line 1, column 13"},
        {"SELECT a INTO (x) FROM t", 1012, "Table name expected, but '(' found at line 1, column 15"},
        {"SELECT a INTO d.(x) FROM t", 1012, "Table name expected, but '(' found at line 1, column 17"},
        {"SELECT a b c", 1014, "FROM expected, but 'c' found at line 1, column 12"},
        {"SELECT a\n  b", 1008, "Unexpected end of SQL command found at line 2"},
        {"SELECT a FROM 5", 1015, "Table name expected, but '5' found at line 1, column 15"},
        {"SELECT a FROM t, 5", 1016, "Table name expected, but '5' found at line 1, column 18"},
        {"SELECT a FROM t AS 5", 1018, "Field pseudonym expected, but '5' found at line 1, column 20"},
        {"SELECT a FROM t PASSWORD p", 1058,
         "Quoted password expected (for PASSWORD \"passwordData\"), but 'p' found at line 1, column 26"},
        {"SELECT * FROM (5)", 1022, "Field name expected, but '5' found at line 1, column 16"},
        {"SELECT * FROM a LEFT WHERE", 1024, "Token 'JOIN' expected, but 'WHERE' found at line 1, column 22"},
        {"SELECT * FROM a INNER OUTER JOIN b", 1024, "Token 'JOIN' expected, but 'OUTER' found at line 1, column 23"},
        {"SELECT * FROM a OUTER JOIN b", 1024, "Token 'JOIN' expected, but 'OUTER' found at line 1, column 17"},
        {"SELECT * FROM a NATURAL b", 1025, "Unexpected token 'b' found at line 1, column 25"},
        {"SELECT * FROM a CROSS b", 1026, "Unexpected token 'b' found at line 1, column 23"},
        {"SELECT * FROM a INNER b", 1027, "Unexpected token 'b' found at line 1, column 23"},
        {"SELECT * FROM a LEFT b", 1028, "Unexpected token 'b' found at line 1, column 22"},
        {"SELECT * FROM a RIGHT b", 1029, "Unexpected token 'b' found at line 1, column 23"},
        {"SELECT * FROM a FULL b", 1030, "Unexpected token 'b' found at line 1, column 22"},
        {"SELECT * FROM a LEFT OUTER b", 1031, "Unexpected token 'b' found at line 1, column 28"},
        {"SELECT * FROM a JOIN 5", 1032, "Table name expected, but '5' found at line 1, column 22"},
        {"SELECT * FROM a JOIN", 1008, "Unexpected end of SQL command found at line 1"},
        {"SELECT * FROM a JOIN b USING k", 1033, "Token '(' expected, but 'k' found at line 1, column 30"},
        {"SELECT * FROM a JOIN b USING (5)", 1036, "Field name expected, but '5' found at line 1, column 31"},
        {"SELECT * FROM a JOIN b USING (k, 5)", 1034, "Unexpected token '5' found at line 1, column 34"},
        {"SELECT a FROM t GROUP a", 1063, "Token 'BY' expected, but 'a' found at line 1, column 23"},
        {"SELECT a FROM t GROUP BY a + 1", 1066, "Field name expected, but 'a' found at line 1, column 26"},
        {"SELECT a FROM t GROUP BY 5", 1066, "Field name expected, but '5' found at line 1, column 26"},
        {"SELECT a FROM t GROUP BY a, 5", 1046, "Unexpected token '5' found at line 1, column 29"},
        {"SELECT a FROM t ORDER a", 1045, "Token 'BY' expected, but 'a' found at line 1, column 23"},
        {"SELECT a FROM t ORDER BY 1", 1049, "Field name expected, but '1' found at line 1, column 26"},
        {"SELECT a FROM t ORDER BY t., a", 1050, "Unexpected token ',' found at line 1, column 28"},
        {"SELECT a FROM t ORDER BY a, 5", 1046, "Unexpected token '5' found at line 1, column 29"},
        {"SELECT a FROM t WHERE", 1039, "Unexpected end of SQL command found at line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Declared inside the loop, so that no text from an earlier case can satisfy a later one.
        std::string message;
        EXPECT_EQ(ErrorCode([&] { ParseWith<TEmberSQLSelect>(c.text); }, &message), c.code);
        // The suffix repeats the code with a leading zero, so 1005 ends in "Native error: 01005".
        // The literal "0" fits because the codes in the table have four digits.
        EXPECT_EQ(message, std::string(c.message) + " - Native error: 0" + std::to_string(c.code));
    }
    // A statement without tokens.
    TEmberLexer empty(";", nullptr);
    empty.NextCommand();
    // A command that is empty from the start has its own code, 1004, unlike "SELECT" alone, which
    // breaks off after its first token and gives 1008.
    EXPECT_EQ(ErrorCode([&] { CreateSQLCommand<TEmberSQLSelect>(&empty); }), 1004);
}

// Without a bound, such input would exhaust the stack and take down the whole test program instead
// of failing one check. Only a part of the message is compared.
TEST(SelectParser, HostileNestingEndsInAnError) {
    // Parentheses and joins without ON nest by recursion; both are bounded.
    EXPECT_NE(MessageOf([&] { ParseWith<TEmberSQLSelect>("SELECT * FROM " + Repeat("(", 400) + "t" + Repeat(")", 400)); })
                  .find("nested too deeply"),
              std::string::npos);
    // A join's right operand reads the joins that follow it before its own ON, so with no ON in
    // between each further JOIN goes one level deeper. In the chain below, each ON closes its join
    // first, and the next JOIN takes the finished one as its left operand.
    EXPECT_NE(MessageOf([&] { ParseWith<TEmberSQLSelect>("SELECT * FROM t" + Repeat(" JOIN t", 400)); })
                  .find("nested too deeply"),
              std::string::npos);
    // A long left-deep chain of joins parses and is freed without deep recursion.
    auto p = ParseWith<TEmberSQLSelect>("SELECT * FROM t" + Repeat(" JOIN t ON a = b", 20000));
    // Commas, not joins, add entries to FromList: "t, u" gives two, while these 20000 joins form a
    // single tree.
    ASSERT_EQ(p.statement->FromList.size(), 1u);
    // The tree is released when p leaves scope, after this line, so a stack overflow while freeing
    // it would show up as a crash there and not as a failed check.
    EXPECT_TRUE(p.statement->FromList[0]->IsJoin);
}

// INTERSECT binds tighter than UNION, so "a UNION b INTERSECT c" groups as a UNION (b INTERSECT
// c). UNION and EXCEPT group from the left, and MINUS is read as EXCEPT. In the expected trees,
// square brackets enclose a SELECT block and round ones an operator with its operands.
TEST(QueryExpressionParser, SetOperationsAndTheirBinding) {
    struct Case {
        const char* text;
        const char* parsed;
        // Filled only where the sort order moved from the last operand up to the query; empty
        // where there is none or where it stayed inside its block.
        const char* orderBy;  // of the whole query
        const char* rest;
    } cases[] = {
        {"SELECT a FROM t", "[a FROM t]", "", "<end>"},
        {"SELECT a FROM t UNION ALL SELECT a FROM u", "([a FROM t] UNION ALL [a FROM u])", "", "<end>"},
        {"SELECT a FROM t UNION SELECT b FROM u INTERSECT SELECT c FROM v",
         "([a FROM t] UNION ([b FROM u] INTERSECT [c FROM v]))", "", "<end>"},
        {"SELECT a FROM t EXCEPT SELECT a FROM u MINUS SELECT a FROM v UNION SELECT a FROM w",
         "((([a FROM t] EXCEPT [a FROM u]) EXCEPT [a FROM v]) UNION [a FROM w])", "", "<end>"},
        {"(SELECT a FROM t UNION SELECT a FROM u) INTERSECT SELECT a FROM v",
         "(([a FROM t] UNION [a FROM u]) INTERSECT [a FROM v])", "", "<end>"},
        {"((SELECT a FROM t))", "[a FROM t]", "", "<end>"},
        {"SELECT a, b FROM t UNION CORRESPONDING BY (a, b) SELECT b, a FROM u",
         "([a, b FROM t] UNION CORR BY a,b [b, a FROM u])", "", "<end>"},
        {"SELECT a FROM t INTERSECT ALL CORRESPONDING SELECT a FROM u",
         "([a FROM t] INTERSECT ALL CORR [a FROM u])", "", "<end>"},
        // The ORDER BY after the last operand sorts the whole result ...
        {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u ORDER BY b DESC",
         "([a FROM t ORDER a] UNION [b FROM u])", "b DESC", "<end>"},
        // ... but not when the operand is parenthesised or chooses rows by TOP.
        {"SELECT a FROM t UNION (SELECT b FROM u ORDER BY b)", "([a FROM t] UNION [b FROM u ORDER b])", "", "<end>"},
        {"SELECT a FROM t UNION SELECT TOP 2 b FROM u ORDER BY b",
         "([a FROM t] UNION [TOP 2,-1 b FROM u ORDER b])", "", "<end>"},
        // A lone SELECT block keeps its ORDER BY.
        {"SELECT a FROM t ORDER BY a", "[a FROM t ORDER a]", "", "<end>"},
        {"SELECT a FROM t x y", "[a FROM t x]", "", "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = ParseWith<TEmberSQLUnion>(c.text);
        EXPECT_EQ(QueryText(*p.statement->QueryExpression), c.parsed);
        std::string order;
        // Names are appended without a separator, which is enough while a case has at most one
        // sort column here; "b" with Descending set gives "b DESC".
        for (const auto& o : p.statement->OrderBy) order += o.FieldName + (o.Descending ? " DESC" : "");
        // Together with the tree above, this shows that a sort order sits in one place: once moved
        // up to the query, it is gone from the operand's text.
        EXPECT_EQ(order, c.orderBy);
        EXPECT_EQ(p.rest, c.rest);
    }
}

// A lone SELECT passes its INTO target up to the query: table, database and the MEMORY flag.
TEST(QueryExpressionParser, IntoOnlyWithoutSetOperators) {
    auto one = ParseWith<TEmberSQLUnion>("SELECT a INTO MEMORY d.x FROM t");
    EXPECT_EQ(one.statement->IntoTableName, "x");
    EXPECT_EQ(one.statement->IntoDatabaseName, "d");
    EXPECT_TRUE(one.statement->InMemory);
    auto two = ParseWith<TEmberSQLUnion>("SELECT a INTO MEMORY x FROM t UNION SELECT a FROM u");
    // With a set operator the query reports no target, although the first operand names one, and
    // the text still parses without an error.
    EXPECT_EQ(two.statement->IntoTableName, "");
    EXPECT_FALSE(two.statement->InMemory);
}

// Faults in the syntax around set operators. A fault inside an operand keeps the code of the
// SELECT parser, as in the last case with 1090.
TEST(QueryExpressionParser, Errors) {
    struct Case {
        const char* text;
        int code;
        const char* message;
    } cases[] = {
        {"SELECT a FROM t UNION UPDATE", 1061, "Token 'SELECT' expected, but 'UPDATE' found at line 1, column 23"},
        {"SELECT a FROM t UNION", 1008, "Unexpected end of SQL command found at line 1"},
        {"SELECT a FROM t UNION CORRESPONDING BY a SELECT a FROM u", 1060,
         "Token '(' expected, but 'a' found at line 1, column 40"},
        {"SELECT a FROM t UNION CORRESPONDING BY (1) SELECT a FROM u", 1036,
         "Field name expected, but '1' found at line 1, column 41"},
        {"(UPDATE)", 1061, "Token 'SELECT' expected, but 'UPDATE' found at line 1, column 2"},
        {"SELECT a FROM t INTERSECT SELECT FROM u", 1090, "Expression expected, but 'FROM' found at line 1, column 34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string message;
        EXPECT_EQ(ErrorCode([&] { ParseWith<TEmberSQLUnion>(c.text); }, &message), c.code);
        // Cuts off the native error suffix before comparing. If the suffix is absent, find returns
        // npos and substr keeps the whole message.
        EXPECT_EQ(message.substr(0, message.find(" - Native error")), c.message);
    }
    // Parentheses around a query are legal, and two pairs parse above, so it is the depth of 400
    // that is refused here, not the form.
    EXPECT_NE(MessageOf([&] { ParseWith<TEmberSQLUnion>(Repeat("(", 400) + "SELECT a FROM t" + Repeat(")", 400)); })
                  .find("nested too deeply"),
              std::string::npos);
    // A long chain of operators is left-deep and freed without deep recursion.
    auto p = ParseWith<TEmberSQLUnion>("SELECT a FROM t" + Repeat(" UNION SELECT a FROM t", 20000));
    // The root is the last UNION of the chain, with the 19999 before it nested down its left side.
    // As with the joins, the tree is freed when p leaves scope after this check.
    EXPECT_EQ(p.statement->QueryExpression->Op, qeUnion);
}

}  // namespace
