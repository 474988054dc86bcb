/*
 * Checks expression parsing from text to result: a lexer feeds TETblExpression, which builds a
 * tree that is either printed by Shape or evaluated over a row. Most tests are tables of texts
 * with the expected shape, error or value, run through the Parse helper. The order of calls
 * matters: the lexer must be moved to a statement before parsing, and a row must be bound before
 * an expression with fields is evaluated. The last tests cover the bytes of text constants and the
 * limit on nesting depth.
 */
#include "sql/ETblExpr.h"
#include "sql/ETblLexer.h"

#include "support/ErrorCode.h"
#include "ExprTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace ember;
using namespace ember_test;

// A tree as text: constants as values, fields by name, other nodes as
// OP(operands).
std::string Shape(TETblExprNode& n) {
    if (auto* k = dynamic_cast<TETblExprNodeConst*>(&n)) return Show(k->Value);
    if (auto* f = dynamic_cast<TETblExprNodeField*>(&n)) return (f->TableName.empty() ? "" : f->TableName + ".") + f->FieldName;
    std::string s;
    switch (n.Op) {
    case eopIsTrue: s = "IS TRUE"; break;
    case eopIsFalse: s = "IS FALSE"; break;
    case eopConcat: s = "||"; break;
    case eopNegate: s = "NEG"; break;
    case eopIn: s = "IN"; break;
    case eopNotIn: s = "NOT IN"; break;
    case eopBetween: s = "BETWEEN"; break;
    case eopNotBetween: s = "NOT BETWEEN"; break;
    case eopCast: s = "CAST"; break;
    case eopSubstring: s = "SUBSTRING"; break;
    case eopPos: s = "POS"; break;
    case eopLength: s = "LENGTH"; break;
    case eopCurrentDate: s = "CURRENT_DATE"; break;
    case eopNow: s = "SYSDATE"; break;
    default: s = OperatorName(n.Op);
    }
    // DISTINCT and a cast's target type are kept in the node and not in Op, so they are added to
    // the name here; otherwise COUNT(x) and COUNT(DISTINCT x) would print alike.
    if (auto* a = dynamic_cast<TETblExprNodeAggregated*>(&n); a && a->Distinct) s += " DISTINCT";
    if (auto* c = dynamic_cast<TETblExprNodeCast*>(&n)) s += " " + std::string(FieldTypeName(c->TargetType));
    s += "(";
    for (std::size_t i = 0; i < n.Children.size(); ++i) s += (i ? ", " : "") + Shape(*n.Children[i]);
    // The brackets are printed even without operands, which is why COUNT(*) appears as COUNT(*)()
    // and CURRENT_DATE as CURRENT_DATE().
    return s + ")";
}

// Keeps the lexer together with the expression that was given a raw pointer to it. Members are
// destroyed in reverse order, so the expression goes before its lexer, and moving a Parsed leaves
// both objects at their addresses.
struct Parsed {
    std::unique_ptr<TEmberLexer> lexer;
    std::unique_ptr<TETblExpression> expr;
    std::string rest;  // the token the cursor was left on
};

Parsed Parse(const std::string& text, bool condition) {
    Parsed p;
    p.lexer = std::make_unique<TEmberLexer>(text, nullptr);
    p.lexer->NextCommand();
    p.expr = std::make_unique<TETblExpression>(p.lexer.get());
    if (condition) p.expr->ParseCondition();
    else p.expr->ParseValueExpression();
    TToken t;
    p.rest = p.lexer->GetCurrentToken(t) ? t.Text : "<end>";
    return p;
}

std::string ShapeOf(const std::string& text, bool condition = true) {
    Parsed p = Parse(text, condition);
    return (p.expr->Root ? Shape(*p.expr->Root) : "<none>") + (p.rest == "<end>" ? "" : " | " + p.rest);
}

class ExprParser : public ExprTest {};

TEST_F(ExprParser, PrecedenceAndShapes) {
    // Chains of one operator become a single node with many operands, even through brackets, while
    // a change of operator nests to the left: a * b / c is /(*(a, b), c). Subtraction is an
    // addition of negated terms, so a - b - c is +(a, NEG(b), NEG(c)). A + with a text operand
    // turns into ||. IS NOT TRUE is a NOT around IS TRUE, but IS UNKNOWN shares the node of IS
    // NULL. Commas in an IN list may be left out.
    struct Case {
        const char* text;
        const char* shape;
    } cases[] = {
        {"a = 1 OR b = 2 AND c = 3", "OR(=(a, 1), AND(=(b, 2), =(c, 3)))"},
        {"NOT a = 1 AND b = 2", "AND(NOT(=(a, 1)), =(b, 2))"},
        {"(a = 1 AND b = 2) AND (c = 3 AND d = 4)", "AND(=(a, 1), =(b, 2), =(c, 3), =(d, 4))"},
        {"((a = 1 AND b = 2)) AND c = 3", "AND(=(a, 1), =(b, 2), =(c, 3))"},
        {"a = 1 OR b = 2 OR c = 3", "OR(=(a, 1), =(b, 2), =(c, 3))"},
        {"x = NULL", "=(x, NULL)"},
        {"x IS NULL", "IS NULL(x)"},
        {"x IS NOT NULL", "IS NOT NULL(x)"},
        {"x IN (1 2, 3)", "IN(x, 1, 2, 3)"},
        {"x NOT IN ('a')", "NOT IN(x, 'a')"},
        {"x BETWEEN 1 AND 2 AND y = 1", "AND(BETWEEN(x, 1, 2), =(y, 1))"},
        {"x NOT BETWEEN 1 AND 2", "NOT BETWEEN(x, 1, 2)"},
        {"name NOT LIKE 'a%'", "NOT LIKE(name, 'a%')"},
        {"a - b - c > 0", ">(+(a, NEG(b), NEG(c)), 0)"},
        {"a * b / c = 1", "=(/(*(a, b), c), 1)"},
        {"a * b * c / d * e = 1", "=(*(/(*(a, b, c), d), e), 1)"},
        {"-a + 2 * 3 = +4", "=(+(NEG(a), *(2, 3)), 4)"},
        {"a + b > 3", ">(+(a, b), 3)"},
        {"(a + b) > 3", ">(+(a, b), 3)"},
        {"((a + b)) * 2 > (3)", ">(*(+(a, b), 2), 3)"},
        {"3 < (a + b)", "<(3, +(a, b))"},
        {"'ab' || name = 'x'", "=(||('ab', name), 'x')"},
        {"'ab' + name = 'x'", "=(||('ab', name), 'x')"},
        {"a || b + c = 'x'", "=(||(a, b, c), 'x')"},
        {"(a = 1) IS UNKNOWN", "IS NULL(=(a, 1))"},
        {"(a = 1) IS NOT UNKNOWN", "IS NOT NULL(=(a, 1))"},
        {"a = 1 IS TRUE", "IS TRUE(=(a, 1))"},
        {"a = 1 IS NOT TRUE", "NOT(IS TRUE(=(a, 1)))"},
        {"a = 1 IS FALSE", "IS FALSE(=(a, 1))"},
        {"a = 1 IS NOT FALSE", "NOT(IS FALSE(=(a, 1)))"},
        {"TRUE", "TRUE"},
        {"NOT FALSE OR flag = TRUE", "OR(NOT(FALSE), =(flag, TRUE))"},
        {"[order date] = t.[select]", "=(order date, t.select)"},
        {"t.a = u.b", "=(t.a, u.b)"},
        {"a = 1 ORDER BY a", "=(a, 1) | ORDER"},
        {"3000000000.0 = x", "=(3000000000, x)"},
        {"x = 1.5e2", "=(x, 150)"},
        {"COUNT(*) > 1", ">(COUNT(*)(), 1)"},
        {"COUNT DISTINCT (x) = 1", "=(COUNT DISTINCT(x), 1)"},
        {"COUNT(DISTINCT x) = 1", "=(COUNT DISTINCT(x), 1)"},
        {"SUM(a * 2) > AVG(b)", ">(SUM(*(a, 2)), AVG(b))"},
        {"CAST(x AS VARCHAR2) = '1'", "=(CAST String(x), '1')"},
        {"CAST(NULL, INTEGER) IS NULL", "IS NULL(CAST Integer(NULL))"},
        {"UPPER(a || 'x') = LOWER(b)", "=(UPPER(||(a, 'x')), LOWER(b))"},
        {"SUBSTRING(a FROM 2 FOR 3) = 'x'", "=(SUBSTRING(a, 2, 3), 'x')"},
        {"SUBSTRING(a, 2) = 'x'", "=(SUBSTRING(a, 2), 'x')"},
        {"POS('b' IN a) = 2", "=(POS('b', a), 2)"},
        {"POSITION('b', a) + LENGTH(a) = 2", "=(+(POS('b', a), LENGTH(a)), 2)"},
        {"d < CURRENT_DATE", "<(d, CURRENT_DATE())"},
    };
    for (const auto& c : cases) EXPECT_EQ(ShapeOf(c.text), c.shape) << c.text;

    // A value expression ends quietly at a token it can't use, such as a comma or AS, and leaves
    // it for the caller. With select as the first token there is no tree and no exception.
    struct ValueCase {
        const char* text;
        const char* shape;
    } values[] = {
        {"a + 1", "+(a, 1)"},
        {"NULL", "NULL"},
        {"'it''s'", "'it's'"},
        {"x AS alias", "x | AS"},
        {"a, b", "a | ,"},
        {"select", "<none> | select"},
        {"TRIM(name) || ' ' || UPPER(given)", "||(TRIM(name), ' ', UPPER(given))"},
        {"NOW", "SYSDATE()"},
    };
    for (const auto& c : values) EXPECT_EQ(ShapeOf(c.text, false), c.shape) << c.text;
}

TEST_F(ExprParser, ErrorsNameTheTokenAndItsPlace) {
    struct Case {
        // Positions count from 1 and point at the token named in the message. In the first case a
        // right operand is missing, so the message names the AND before the gap, which starts at
        // column 13.
        const char* text;
        int code;
        const char* message;  // a part of the message, or ""
    } cases[] = {
        {"(a + b) > 3 AND", 1041, "Boolean expression expected, but 'AND' found at line 1, column 13"},
        {"x IS UNKNOWN", 1041, ""},
        {"x IN ()", 1041, ""},
        {"a = 1 OR", 1041, "but 'OR' found at line 1, column 7"},
        {"a = 1 AND\n  NOT", 1041, "but 'NOT' found at line 2, column 3"},
        {"a = 1 IS SELECT", 1044, "Token 'TRUE, FALSE or UNKNOWN' expected, but 'SELECT' found"},
        {"a = 1 IS MAYBE", 1042, "Unexpected token 'MAYBE' found at line 1, column 10"},
        {"a = 1 IS 5", 1042, ""},
        {"a = 1 IS NOT 5", 1043, ""},
        {"a = 1 IS", 1008, "Unexpected end of SQL command found at line 1"},
        {"(a = 1 b)", 2111, "')' symbol expected, but 'b' found"},
        {"x = (1 + 2 3)", 2111, "but '3' found"},
        {"COUNT(* x) > 1", 2103, ""},
        {"SUM x > 1", 2104, ""},
        {"SUM() > 1", 2105, "Argument expected for function 'SUM' at line 1, column 5"},
        {"SUM(x 1) > 1", 2106, ""},
        {"UPPER x = 1", 2094, ""},
        {"UPPER() = 1", 2096, "String argument expected for function 'UPPER', but ')' found"},
        {"UPPER(x y) = 1", 2095, ""},
        {"SUBSTRING x", 2126, ""},
        {"SUBSTRING() = 1", 2127, "function 'SUBSTRING'"},
        {"SUBSTRING('abc' 2) = 1", 2128, "Token ',' or 'from' expected, but '2' found"},
        {"SUBSTRING('abc', ) = 1", 2129, ""},
        {"SUBSTRING('abc', 1 2) = 1", 2130, "Token ')' or ',' or 'FOR' expected, but '2' found"},
        {"SUBSTRING('abc', 1, 2 3) = 1", 2131, ""},
        {"LENGTH x = 1", 2137, ""},
        {"LENGTH() = 1", 2138, "function 'LENGTH'"},
        {"LENGTH(x y) = 1", 2139, ""},
        {"POS x = 1", 2132, ""},
        {"POS() = 1", 2134, "function 'POS'"},
        {"POS('a' 'b') = 1", 2135, "Token ',' or 'IN' expected, but 'b' found"},
        {"POS('a', ) = 1", 2136, ""},
        {"POS('a', 'b' c) = 1", 2133, ""},
        {"CAST(x AS AUTOINC) = 1", 2115, "Cannot convert an expression to specified type: 'AutoInc'"},
        {"CAST(x AS DOUBLE) = 1", 2115, "'unknown'"},
        {"CAST(x AS INTEGER y) = 1", 2116, ""},
    };
    for (const auto& c : cases) {
        std::string msg;
        EXPECT_EQ(ErrorCode([&] { Parse(c.text, true); }, &msg), c.code) << c.text << ": " << msg;
        // An empty expected message is found in any string, so those rows check the code alone.
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.text << ": " << msg;
    }
    // An empty statement and a value expression that is not one.
    TEmberLexer lexer("SELECT", nullptr);
    lexer.NextCommand();
    TToken t;
    // Steps past the only token, so both parse calls start with nothing left and give 1039. With
    // the cursor still on SELECT, ParseValueExpression would return without a tree, as the select
    // case above shows.
    lexer.GetNextToken(t);
    TETblExpression e(&lexer);
    EXPECT_EQ(ErrorCode([&] { e.ParseCondition(); }), 1039);
    EXPECT_EQ(ErrorCode([&] { e.ParseValueExpression(); }), 1039);
    // Beyond 32 bits a number is a LargeInt, beyond 64 bits no number.
    EXPECT_EQ(MessageOf([] { Parse("x = 9223372036854775808", true); }),
              "'9223372036854775808' is not a valid integer value");
}

TEST_F(ExprParser, ParsedConditionsEvaluateOverARow) {
    TestRow row;
    // The NULL in b drives the three-valued cases: b = 1 is NULL, but AND with a false operand is
    // FALSE and OR with a true one is TRUE, in either order for AND. For the numbers, a + f * 2 is
    // 1 + 5 = 6. The cast of 2.5 is tested against the range 2 to 3, so it accepts rounding either
    // way.
    row.Add("t", "a", Int(1)).Add("t", "b", Null(rtl::ftInteger)).Add("t", "s", Str("Abc")).Add("t", "f", Flt(2.5));
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a = 1", "TRUE"},
        {"b = 1", "NULL"},
        {"NOT b = 1", "NULL"},
        {"b = 1 AND a = 2", "FALSE"},
        {"a = 2 AND b = 1", "FALSE"},
        {"b = 1 OR a = 1", "TRUE"},
        {"b = 1 IS NOT TRUE", "TRUE"},
        {"b = 1 IS FALSE", "FALSE"},
        {"(b = 1) IS UNKNOWN", "TRUE"},
        {"a IN (3, NULL)", "NULL"},
        {"a - 1 - 1 = -1", "TRUE"},
        {"a + f * 2 = 6", "TRUE"},
        {"f / 2 > 1.2", "TRUE"},
        {"s || a = 'Abc1'", "TRUE"},
        {"UPPER(s) LIKE 'AB_'", "TRUE"},
        {"SUBSTRING(s FROM 2) = 'bc'", "TRUE"},
        {"POS('c' IN s) = LENGTH(s)", "TRUE"},
        {"CAST(f AS INTEGER) BETWEEN 2 AND 3", "TRUE"},
        {"b + 1 IS NULL", "TRUE"},
    };
    for (const auto& c : cases) {
        Parsed p = Parse(c.text, true);
        p.expr->BindSource(&row);
        EXPECT_EQ(Show(p.expr->Evaluate()), c.expected) << c.text;
    }
}

// A text literal, written or given as a parameter, becomes the String
// constant SetStringValue makes (embedded zeros and the closing zero
// included), which outlives the text it was read from; the parser's token
// past the statement's end still shows the literal.
TEST_F(ExprParser, TextLiteralsAreTheStringConstantsSetStringValueMakes) {
    const std::string big(100000, 'p');
    // The explicit length is needed, because a string built from the bare literal would end at the
    // embedded zero.
    const std::string zeros("a\0b", 3);
    rtl::TParams params;
    params.CreateParam(rtl::ftString, "big").SetAsString(big);
    params.CreateParam(rtl::ftString, "zeros").SetAsString(zeros);
    params.CreateParam(rtl::ftString, "empty").SetAsString("");
    struct Case {
        std::string text;
        std::string value;
        bool atEnd;  // the literal is the statement's last token
    } cases[] = {
        {"'it''s'", "it's", true},
        {"'x', y", "x", false},
        {":big", big, true},
        {":big AS b", big, false},
        {":zeros", zeros, true},
        {":empty", "", true},
    };
    // Declared outside the inner block, so that it is read only after the lexer, the text and the
    // tree have been destroyed.
    TETblValue kept;
    for (const Case& c : cases) {
        {
            TEmberLexer lexer(c.text, &params);
            lexer.NextCommand();
            TETblExpression e(&lexer);
            e.ParseValueExpression();
            auto* k = dynamic_cast<TETblExprNodeConst*>(e.Root.get());
            ASSERT_NE(k, nullptr) << c.text;
            const TETblValue expected = Str(c.value);
            ASSERT_FALSE(k->Value.IsNull) << c.text;
            EXPECT_EQ(k->Value.DataType, expected.DataType) << c.text;
            ASSERT_EQ(k->Value.DataSize, expected.DataSize) << c.text;
            // The bytes are compared over the full size, since a string comparison would stop at
            // an embedded zero. The sizes were asserted equal just before, which keeps the read
            // within both buffers.
            EXPECT_EQ(std::memcmp(k->Value.Data, expected.Data, static_cast<std::size_t>(expected.DataSize)), 0) << c.text;
            EXPECT_EQ(e.Token.Kind == tktNone, c.atEnd) << c.text;
            if (c.atEnd) {
                EXPECT_EQ(e.Token.Text, c.value) << c.text;
            }
            kept = k->Value;
        }
        // The copy is the value's own, the lexer and the tree gone.
        EXPECT_EQ(GetStringValue(kept), c.value.substr(0, c.value.find('\0'))) << c.text;
    }
    // Texts joined and compared read the constants as any other.
    EXPECT_EQ(ShapeOf("'ab' + 'c' = 'abc'"), "=(||('ab', 'c'), 'abc')");
    Parsed p = Parse("'ab' || 'c' = 'abc' AND 'b' > 'a'", true);
    EXPECT_EQ(Show(p.expr->Evaluate()), "TRUE");
}

TEST_F(ExprParser, DeepAndLongExpressionsStayBounded) {
    auto nested = [](int depth, const std::string& inner, const std::string& after) {
        return std::string(static_cast<std::size_t>(depth), '(') + inner + std::string(static_cast<std::size_t>(depth), ')') + after;
    };
    TestRow row;
    row.Add("", "a", Int(1)).Add("", "b", Int(2));
    // Fifty levels must still parse, with the brackets around a condition, around either side of a
    // comparison, and around a NOT. The parser can't tell from an opening bracket alone whether a
    // condition or a value follows.
    for (const std::string& text : {nested(50, "a = 1", ""), nested(50, "a + b", " > 2"), "4 > " + nested(50, "a + b", ""),
                                    nested(50, "NOT a = 2 AND b = 2", " OR a = 5")}) {
        Parsed p = Parse(text, true);
        p.expr->BindSource(&row);
        EXPECT_EQ(Show(p.expr->Evaluate()), "TRUE") << text.substr(0, 60);
    }

    struct Long {
        const char* separator;
        const char* term;
        const char* tail;
        const char* expected;
    } longs[] = {
        {" + ", "a", " = 10000", "TRUE"},
        {" * ", "a", " = 1", "TRUE"},
        {" / ", "a", " = 1", "TRUE"},
        {" - ", "a", " = -9998", "TRUE"},
        {" OR ", "a = 2", " OR b = 2", "TRUE"},
        {" AND ", "a = 1", "", "TRUE"},
        {" || ", "'x'", " = 'x'", "FALSE"},
    };
    for (const auto& l : longs) {
        std::string text = l.term;
        // Starting at 1 gives 10000 terms in all. With a = 1 the sum is 10000 and the difference
        // is 1 - 9999 = -9998. In the OR chain only the added b = 2 is true, so the result depends
        // on the very last operand.
        for (int i = 1; i < 10000; ++i) text += std::string(l.separator) + l.term;
        text += l.tail;
        SCOPED_TRACE(l.separator);
        if (std::string(l.separator) == " / ") {
            // A chain of divisions is as deep as it is long: refused cleanly.
            EXPECT_EQ(MessageOf([&] { Parse(text, true); }).rfind("Expression nested too deeply", 0), 0u);
            continue;
        }
        std::string msg;
        // Declared outside the lambda, so the parsed tree is still there for evaluation once
        // ErrorCode has returned.
        Parsed p;
        const int code = ErrorCode([&] { p = Parse(text, true); }, &msg);
        ASSERT_EQ(code, 0) << msg;
        p.expr->BindSource(&row);
        EXPECT_EQ(Show(p.expr->Evaluate()), l.expected);
    }

    // Far deeper than any real query: a clear error, not a stack overflow.
    for (const std::string& text : {nested(100000, "a = 1", ""), nested(100000, "a", " = 1"), "x = " + nested(100000, "1", ""),
                                    std::string(100000 * 4, ' ').replace(0, 0, "") + "a = 1"}) {
        const std::string msg = MessageOf([&] { Parse(text, true); });
        // The text of 400000 blanks is long but not deep, so it has to parse; this shows that the
        // limit depends on nesting and not on length.
        if (text.front() == ' ') {
            EXPECT_EQ(msg, "<no exception>");
            continue;
        }
        EXPECT_EQ(msg.rfind("Expression nested too deeply", 0), 0u) << msg.substr(0, 80);
    }
    // Each NOT nests the next one without any bracket, so the depth limit has to hold on this path
    // too.
    std::string nots;
    for (int i = 0; i < 100000; ++i) nots += "NOT ";
    EXPECT_EQ(MessageOf([&] { Parse(nots + "a = 1", true); }).rfind("Expression nested too deeply", 0), 0u);
}

}  // namespace
