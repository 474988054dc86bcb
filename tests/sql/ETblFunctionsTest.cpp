/*
 * Checks the functions SQL expressions can call: string functions, aggregates, the current date
 * and time, and the conversions TOSTRING and TODATE. String functions are built directly as nodes
 * over constants. Aggregates are driven as a grouped query would do it: ResetAggregates opens a
 * group, Accumulate takes in the bound row once per value, and GetValue gives the result. The date
 * conversions start from SQL text instead and go through a lexer and a parsed expression. Where a
 * case table expects a text such as error 2121, the failure is turned into that text, so values
 * and errors share one column.
 */
#include "sql/ETblLexer.h"
#include "support/ErrorCode.h"
#include "ExprTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace ember;
using namespace ember_test;

class Functions : public ExprTest {};

// COUNT(*) has no operand, so the node is then left without a child instead of being given a null
// one.
NodePtr Agg(std::uint8_t op, bool distinct, NodePtr operand = nullptr) {
    auto n = std::make_unique<TETblExprNodeAggregated>(op, distinct);
    if (operand) n->Add(std::move(operand));
    return n;
}

// The arguments become children in the order of the call: for POS the text looked for and then the
// text searched, for SUBSTRING the text, the start and an optional length.
NodePtr Fn(std::uint8_t op, std::vector<TETblValue> args) {
    auto n = std::make_unique<TETblExprNodeStringFunction>(op);
    for (auto& a : args) n->Add(K(std::move(a)));
    return n;
}

// NULL is treated in two ways here: the case and trim functions turn it into an empty string and
// LENGTH and POS into 0, while || passes it on. Without a text among its operands || adds, so 1 ||
// 2 is 3.
TEST_F(Functions, StringFunctionsOverATableOfCases) {
    struct Case {
        const char* what;
        std::uint8_t op;
        std::vector<TETblValue> args;
        const char* expected;  // or "error NNNN"
    };
    // Positions count from 1, and 0 means not found. A SUBSTRING start below 1 is taken as 1 and
    // the length is kept, so starts of 0 and -5 with length 2 both give 'ab'; a length beyond the
    // end is cut. The literals with \xdf are split in two because the e or E after it is a hex
    // digit and would be read as part of the escape.
    const Case cases[] = {
        {"UPPER('straße')", eopUpper, {Str("stra\xdf" "e")}, "'STRA\xdf" "E'"},
        {"UPPER('')", eopUpper, {Str("")}, "''"},
        {"UPPER(NULL)", eopUpper, {Null()}, "''"},
        {"UPPER(12)", eopUpper, {Int(12)}, "'12'"},
        {"LOWER('AbC')", eopLower, {Str("AbC")}, "'abc'"},
        {"LOWER(NULL)", eopLower, {Null(rtl::ftString)}, "''"},
        {"LOWER(w'ABC')", eopLower, {Wide(u"ABC")}, "'abc'"},
        {"TRIM(tabs and blanks)", eopTrim, {Str("\t  \t ")}, "''"},
        {"TRIM(' a b ')", eopTrim, {Str(" a b ")}, "'a b'"},
        {"LTRIM(' a ')", eopLTrim, {Str(" a ")}, "'a '"},
        {"RTRIM(' a ')", eopRTrim, {Str(" a ")}, "' a'"},
        {"RTRIM(NULL)", eopRTrim, {Null()}, "''"},
        {"LENGTH('')", eopLength, {Str("")}, "0"},
        {"LENGTH('abc')", eopLength, {Str("abc")}, "3"},
        {"LENGTH(NULL string)", eopLength, {Null(rtl::ftString)}, "0"},
        {"LENGTH(NULL)", eopLength, {Null()}, "0"},
        {"LENGTH(w'ab')", eopLength, {Wide(u"ab")}, "2"},
        {"LENGTH(5)", eopLength, {Int(5)}, "error 2121"},
        {"POS('b' IN 'abc')", eopPos, {Str("b"), Str("abc")}, "2"},
        {"POS('' IN 'abc')", eopPos, {Str(""), Str("abc")}, "0"},
        {"POS('x', 'abc')", eopPos, {Str("x"), Str("abc")}, "0"},
        {"POS('c', w'abc')", eopPos, {Str("c"), Wide(u"abc")}, "3"},
        {"POS(w'c', 'abc')", eopPos, {Wide(u"c"), Str("abc")}, "3"},
        {"POS(NULL, 'abc')", eopPos, {Null(), Str("abc")}, "0"},
        {"POS(1, 'abc')", eopPos, {Int(1), Str("abc")}, "error 2122"},
        {"POS(1, w'abc')", eopPos, {Int(1), Wide(u"abc")}, "error 2123"},
        {"POS('a', 1)", eopPos, {Str("a"), Int(1)}, "error 2124"},
        {"SUBSTRING('abcdef' FROM 2 FOR 3)", eopSubstring, {Str("abcdef"), Int(2), Int(3)}, "'bcd'"},
        {"SUBSTRING('abcdef', 4)", eopSubstring, {Str("abcdef"), Int(4)}, "'def'"},
        {"SUBSTRING('abc', 0, 2)", eopSubstring, {Str("abc"), Int(0), Int(2)}, "'ab'"},
        {"SUBSTRING('abc', -5, 2)", eopSubstring, {Str("abc"), Int(-5), Int(2)}, "'ab'"},
        {"SUBSTRING('abc', 5)", eopSubstring, {Str("abc"), Int(5)}, "''"},
        {"SUBSTRING('abc', 4)", eopSubstring, {Str("abc"), Int(4)}, "''"},
        {"SUBSTRING('abc', 1, 0)", eopSubstring, {Str("abc"), Int(1), Int(0)}, "''"},
        {"SUBSTRING('abc', 2, 99)", eopSubstring, {Str("abc"), Int(2), Int(99)}, "'bc'"},
        {"SUBSTRING('', 1)", eopSubstring, {Str(""), Int(1)}, "''"},
        {"SUBSTRING(w'abc', 2)", eopSubstring, {Wide(u"abc"), Int(2)}, "w'bc'"},
        {"SUBSTRING('abc', 2.0)", eopSubstring, {Str("abc"), Flt(2.0)}, "error 2107"},
        {"SUBSTRING('abc', NULL)", eopSubstring, {Str("abc"), Null(rtl::ftInteger)}, "error 2107"},
        {"SUBSTRING(5, 1)", eopSubstring, {Int(5), Int(1)}, "error 2125"},
        {"'a' || 1", eopConcat, {Str("a"), Int(1)}, "'a1'"},
        {"1 || 2", eopConcat, {Int(1), Int(2)}, "3"},
        {"'a' || NULL", eopConcat, {Str("a"), Null()}, "NULL"},
        {"'a' || '' || w'b'", eopConcat, {Str("a"), Str(""), Wide(u"b")}, "w'ab'"},
    };
    for (const auto& c : cases) {
        // Built outside ErrorCode, so an expected error can only come from evaluating the node,
        // not from putting it together.
        auto n = Fn(c.op, c.args);
        std::string got;
        const int code = ErrorCode([&] { got = Show(n->GetValue(nullptr)); });
        // When GetValue throws, got is still empty; the number takes its place and is compared
        // like any other result.
        if (code != 0) got = "error " + std::to_string(code);
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST_F(Functions, DeclaredTypesAndSizes) {
    TestRow row;
    row.Add("", "s", Str("x"), 20).Add("", "w", Wide(u"x"), 8).Add("", "i", Int(1));
    // The sizes follow the operands: s || i is 20 + 11 = 31, and SUBSTRING keeps the full 8 of w,
    // since its result may be the whole text. A SUM of Integers is declared as LargeInt and an AVG
    // as Float, whatever values come later.
    struct Case {
        NodePtr node;
        std::uint8_t type;
        std::int32_t size;
    } cases[] = {
        // UPPER and its kin always give a String, whatever the operand.
        {Make<TETblExprNodeStringFunction>(eopUpper, Fld("w")), rtl::ftString, 8},
        {Make<TETblExprNodeStringFunction>(eopTrim, Fld("i")), rtl::ftString, 0},
        {Make<TETblExprNodeStringFunction>(eopLower, Fld("s")), rtl::ftString, 20},
        {Make<TETblExprNodeStringFunction>(eopSubstring, Fld("w"), K(Int(1))), rtl::ftWideString, 8},
        {Make<TETblExprNodeStringFunction>(eopLength, Fld("s")), rtl::ftInteger, 0},
        {Make<TETblExprNodeStringFunction>(eopConcat, Fld("s"), Fld("i")), rtl::ftString, 31},
        {Agg(eopMax, false, Fld("s")), rtl::ftString, 20},
        {Agg(eopMin, false, Fld("i")), rtl::ftInteger, 0},
        {Agg(eopSum, false, Fld("i")), rtl::ftLargeint, 0},
        {Agg(eopAvg, false, Fld("i")), rtl::ftFloat, 0},
        {Agg(eopCountAll, false), rtl::ftInteger, 0},
        {Make<TETblExprNodeDateFunction>(eopCurrentDate), rtl::ftDate, 0},
    };
    for (auto& c : cases) {
        c.node->BindSource(&row);
        EXPECT_EQ(c.node->GetDataType(), c.type) << OperatorName(c.node->Op);
        EXPECT_EQ(c.node->GetDataSize(), c.size) << OperatorName(c.node->Op);
    }
}

// Runs an aggregate over a column of values; the result as text.
std::string Aggregate(std::uint8_t op, bool distinct, const std::vector<TETblValue>& column) {
    TestRow row;
    // The first value gives the field its type, from which the aggregate takes its own. An empty
    // column has no such value, so a NULL Integer provides the type and the aggregate can still be
    // asked for a result.
    row.Add("", "x", column.empty() ? Null(rtl::ftInteger) : column[0]);
    auto n = Agg(op, distinct, op == eopCountAll ? nullptr : Fld("x"));
    n->BindSource(&row);
    // Needed before the first row, and also when there is none: GetValue then follows directly and
    // answers NULL for a SUM but 0 for a COUNT.
    n->ResetAggregates();
    for (const auto& v : column) {
        // The row is changed first, because Accumulate takes no argument and reads the field from
        // the bound row.
        row.Set("x", v);
        n->Accumulate();
    }
    const TETblValue& r = n->GetValue(nullptr);
    // The result must have the declared type even when it is NULL or when the values added up were
    // of a smaller type.
    EXPECT_EQ(r.DataType, n->GetDataType());
    return Show(r);
}

TEST_F(Functions, AggregatesOverATableOfColumns) {
    struct Case {
        const char* what;
        std::uint8_t op;
        bool distinct;
        std::vector<TETblValue> column;
        const char* expected;
    };
    // NULLs count neither in the sum nor in the divisor: AVG(1, 2, NULL) is 3 / 2 = 1.5. The
    // SmallInts add up to -3 + 30000 + 30000 = 59997, more than a SmallInt holds, and the two
    // MaxInt values reach 4294967294 before AVG halves them. DISTINCT drops repeats that are not
    // next to each other: 1, 1, NULL, 3, 1 counts as 2.
    const Case cases[] = {
        {"SUM over no rows", eopSum, false, {}, "NULL"},
        {"SUM over NULLs", eopSum, false, {Null(rtl::ftInteger), Null(rtl::ftInteger)}, "NULL"},
        // The sum runs in the declared LargeInt: no 32-bit wrap, signs kept.
        {"SUM(MaxInt, 1)", eopSum, false, {Int(2147483647), Int(1)}, "2147483648"},
        {"SUM of SmallInts", eopSum, false, {Small(-3), Small(30000), Small(30000)}, "59997"},
        {"SUM(-3)", eopSum, false, {Small(-3)}, "-3"},
        {"SUM of Floats", eopSum, false, {Flt(0.5), Null(rtl::ftFloat), Flt(2)}, "2.5"},
        {"SUM DISTINCT", eopSum, true, {Int(2), Int(2), Int(3)}, "5"},
        {"AVG(1, 2, NULL)", eopAvg, false, {Int(1), Int(2), Null(rtl::ftInteger)}, "1.5"},
        {"AVG over no rows", eopAvg, false, {}, "NULL"},
        {"AVG(MaxInt, MaxInt)", eopAvg, false, {Int(2147483647), Int(2147483647)}, "2147483647"},
        {"COUNT(1, NULL, 3)", eopCount, false, {Int(1), Null(rtl::ftInteger), Int(3)}, "2"},
        {"COUNT(*) (1, NULL, 3)", eopCountAll, false, {Int(1), Null(rtl::ftInteger), Int(3)}, "3"},
        {"COUNT DISTINCT", eopCount, true, {Int(1), Int(1), Null(rtl::ftInteger), Int(3), Int(1)}, "2"},
        {"COUNT DISTINCT strings", eopCount, true, {Str("a"), Str("b"), Str("a")}, "2"},
        {"COUNT over no rows", eopCount, false, {}, "0"},
        {"MIN", eopMin, false, {Int(3), Null(rtl::ftInteger), Int(-2), Int(7)}, "-2"},
        {"MAX", eopMax, false, {Null(rtl::ftInteger), Int(3), Int(7), Int(-2)}, "7"},
        {"MAX of strings", eopMax, false, {Str("b"), Str("ab"), Str("ba")}, "'ba'"},
        {"MIN over NULLs", eopMin, false, {Null(rtl::ftInteger)}, "NULL"},
    };
    for (const auto& c : cases) EXPECT_EQ(Aggregate(c.op, c.distinct, c.column), c.expected) << c.what;

    // Groups start afresh.
    TestRow row;
    row.Add("", "x", Int(5));
    // DISTINCT makes the second group the harder one: if the values already seen outlived the
    // reset, its 5 would count as a repeat and the sum would be NULL.
    auto sum = Agg(eopSum, true, Fld("x"));
    sum->BindSource(&row);
    for (int group = 0; group < 2; ++group) {
        sum->ResetAggregates();
        sum->Accumulate();
        EXPECT_EQ(Show(sum->GetValue(nullptr)), "5");
    }
}

TEST_F(Functions, AggregatesRefuseNonNumericSums) {
    EXPECT_EQ(ErrorCode([] { Aggregate(eopSum, false, {Str("a")}); }), 2109);
    // The type matters here, not the NULL itself: NULLs of type Integer are summed without
    // complaint in the test above, while an untyped one is refused just like a String.
    EXPECT_EQ(ErrorCode([] { Aggregate(eopAvg, false, {Null()}); }), 2109);  // a column of NULL literals
    std::string msg;
    // The number was checked above, so it is ignored here; the call is repeated to get the
    // message, which names the function in lower case.
    ErrorCode([] { Aggregate(eopSum, false, {Str("a")}); }, &msg);
    EXPECT_NE(msg.find("'sum'"), std::string::npos) << msg;
}

TEST_F(Functions, DateFunctionsGiveTodayAndNow) {
    auto date = Make<TETblExprNodeDateFunction>(eopCurrentDate);
    auto time = Make<TETblExprNodeDateFunction>(eopCurrentTime);
    auto now = Make<TETblExprNodeDateFunction>(eopNow);
    // The three are read in this order on purpose: Now comes last, so it cannot lie before the
    // date even if midnight passes in between.
    const double d = GetDateTimeValue(date->GetValue(nullptr));
    const double t = GetDateTimeValue(time->GetValue(nullptr));
    const double n = GetDateTimeValue(now->GetValue(nullptr));
    EXPECT_EQ(d, std::floor(d));
    EXPECT_GT(d, 40000);  // after the year 2009
    // A time without a date is a fraction of a day, so noon is 0.5 and a full 1 is never reached.
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 1);
    EXPECT_GE(n, d);
    EXPECT_LT(n, d + 2);  // a run across midnight stays within the next day
}

TEST_F(Functions, DateConversionsThroughTheirFormats) {
    TestRow row;
    // Day 45356 is 2024-03-05, the same day as the text in s, so converting s must give a value
    // equal to d. The NULL in n has the type Date, unlike the bare NULL literal in some of the
    // texts.
    row.Add("", "d", Date(45356), 0).Add("", "s", Str("2024-03-05"), 10).Add("", "n", Null(rtl::ftDate));
    struct Case {
        const char* text;
        const char* expected;  // or "error NNNN"
    } cases[] = {
        {"TOSTRING(d, 'YYYY-MM-DD')", "'2024-03-05'"},
        {"TOSTRING(d FROM 'DD.MM.YYYY')", "'05.03.2024'"},
        {"TOSTRING(n, 'YYYY')", "NULL"},
        {"TOSTRING(NULL, 'YYYY')", "NULL"},
        {"TOSTRING(5, 'YYYY')", "error 2140"},
        {"TOSTRING(TODATE(s, 'YYYY-MM-DD'), 'YYYY-MM-DD')", "'2024-03-05'"},
        {"TODATE(NULL, 'YYYY')", "NULL"},
        {"TODATE(s, 'YYYY-MM-DD') = d", "TRUE"},
        {"'on ' || TOSTRING(d, 'DD')", "'on 05'"},
    };
    for (const auto& c : cases) {
        TEmberLexer lexer(c.text, nullptr);
        // Moves the lexer to the start of the text before an expression reads from it.
        lexer.NextCommand();
        TETblExpression e(&lexer);
        std::string got;
        // Parsing, binding and evaluating all run inside ErrorCode, so an expected error may come
        // from any of the three.
        const int code = ErrorCode([&] {
            std::string t(c.text);
            // A comparison has to go through ParseCondition. It is recognised by an equals sign
            // with a blank on each side, so a new case must be written that way.
            if (t.find(" = ") != std::string::npos) e.ParseCondition();
            else e.ParseValueExpression();
            // Binding follows parsing, because only then are there field nodes to tie to the row.
            e.BindSource(&row);
            got = Show(e.Evaluate());
        });
        if (code != 0) got = "error " + std::to_string(code);
        EXPECT_EQ(got, c.expected) << c.text;
    }

    // The texts break off at later and later points: no opening parenthesis, no operand, no comma,
    // a format that is no string literal, and something extra before the closing parenthesis. The
    // number tells how far the parser got; both functions share 2144 for a bad format.
    struct Error {
        const char* text;
        int code;
    } errors[] = {
        {"TODATE s", 2142}, {"TODATE()", 2141}, {"TODATE(s 'YYYY')", 2143}, {"TODATE(s, YYYY)", 2144},
        {"TODATE(s, 'YYYY' x)", 2145}, {"TOSTRING d", 2147}, {"TOSTRING()", 2148}, {"TOSTRING(d 'YYYY')", 2149},
        {"TOSTRING(d, 5)", 2144}, {"TOSTRING(d, 'YYYY' x)", 2131},
    };
    for (const auto& c : errors) {
        TEmberLexer lexer(c.text, nullptr);
        lexer.NextCommand();
        TETblExpression e(&lexer);
        std::string msg;
        // Only the parser runs here and no row is bound, so these mistakes must be found from the
        // text alone.
        EXPECT_EQ(ErrorCode([&] { e.ParseValueExpression(); }, &msg), c.code) << c.text << ": " << msg;
    }

    // A TOSTRING column is as wide as the longest text of its format.
    TEmberLexer lexer("TOSTRING(d, 'YYYY-MM-DD')", nullptr);
    lexer.NextCommand();
    TETblExpression e(&lexer);
    e.ParseValueExpression();
    // No row is bound, so d is still unknown; type and size have to follow from TOSTRING and its
    // format.
    EXPECT_EQ(e.GetDataType(), rtl::ftString);
    EXPECT_EQ(e.GetDataSize(), TDateFormater("YYYY-MM-DD").GetMaxLength());
}

}  // namespace
