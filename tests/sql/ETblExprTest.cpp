/*
 * Builds expression trees by hand and checks what their nodes answer: truth values, arithmetic,
 * types, sizes and texts, and how conditions are moved from one tree to another. Constants and
 * fields come from the helpers K and Fld, Show turns a value into text, and failures are compared
 * by number through ErrorCode. A tree that holds fields is first tied to a TestRow with
 * BindSource, or gets a row with GetValue; changing that row with Set then plays the part of a
 * scan. The later tests hand conditions to row sources that own filters and split join conditions
 * into pairs of fields.
 */
#include "sql/ETblExpr.h"

#include "support/ErrorCode.h"
#include "ExprTestUtil.h"

#include <gtest/gtest.h>

namespace {

using namespace ember;
using namespace ember_test;

// The three truth values as constants: TRUE, FALSE and a NULL Boolean.
NodePtr Truth(char t) { return t == 'N' ? K(Null(rtl::ftBoolean)) : K(Bool(t == 'T')); }
// A null row is enough for trees of constants and for trees already bound with BindSource; an
// unbound field needs the row passed here, or reading it fails.
std::string Eval(TETblExprNode& n, TETblRowSource* row = nullptr) { return Show(n.GetValue(row)); }
// Gives the text that Show prints for a truth value, so a cell of a truth table and an evaluated
// node compare as plain strings. A letter other than N and T reads as FALSE, so a mistyped cell
// would pass for an F.
std::string Name(char t) { return t == 'N' ? "NULL" : (t == 'T' ? "TRUE" : "FALSE"); }

// Adds nothing to ExprTest; the separate name groups these tests under ExprTree in the output and
// in test filters.
class ExprTree : public ExprTest {};

// --- three-valued logic -------------------------------------------------------------

TEST_F(ExprTree, AndOrTruthTablesAreCommutative) {
    // [a][b]: a AND b, a OR b, over TRUE, FALSE, NULL.
    const char* vals = "TFN";
    // The row is the left operand and the column the right one, both in the order T, F, N of vals.
    // Row F is FALSE throughout, since one FALSE decides AND even next to NULL, while T AND N (row
    // 0, column 2) stays NULL.
    const char* andTable[3] = {"TFN", "FFF", "NFN"};
    // Here TRUE is the deciding value: N OR T is orTable[2][0] and TRUE, but N OR F is
    // orTable[2][1] and NULL.
    const char* orTable[3] = {"TTT", "TFN", "TNN"};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            SCOPED_TRACE(Name(vals[i]) + " op " + Name(vals[j]));
            // Each tree gets Truth nodes of its own, because a parent takes over the children it
            // is given; the AND and the OR cannot share an operand.
            auto a = Make<TETblExprNodeBoolean>(eopAnd, Truth(vals[i]), Truth(vals[j]));
            auto o = Make<TETblExprNodeBoolean>(eopOr, Truth(vals[i]), Truth(vals[j]));
            EXPECT_EQ(Eval(*a), Name(andTable[i][j]));
            EXPECT_EQ(Eval(*o), Name(orTable[i][j]));
        }
    }
    // Many operands: a FALSE anywhere decides AND, a TRUE anywhere decides OR.
    auto a = Make<TETblExprNodeBoolean>(eopAnd, Truth('T'), Truth('N'), Truth('T'), Truth('F'));
    // Here, as in the AND above, a NULL stands before the operand that decides. An evaluation that
    // stopped at the first NULL would answer NULL instead of TRUE or FALSE.
    auto o = Make<TETblExprNodeBoolean>(eopOr, Truth('F'), Truth('N'), Truth('T'));
    // Without a FALSE among the operands the NULL decides, and the TRUE that follows it must not
    // overwrite it.
    auto n = Make<TETblExprNodeBoolean>(eopAnd, Truth('T'), Truth('N'), Truth('T'));
    EXPECT_EQ(Eval(*a), "FALSE");
    EXPECT_EQ(Eval(*o), "TRUE");
    EXPECT_EQ(Eval(*n), "NULL");
}

TEST_F(ExprTree, NotAndIsTestsTruthTable) {
    // operand: NOT, IS NULL, IS NOT NULL, IS TRUE, IS FALSE, IS NOT TRUE, IS NOT FALSE
    struct Row {
        char operand;
        // One letter per column in the order listed above, so a string needs seven letters. For N
        // they read N, T, F, F, F, T, T: only NOT passes the NULL on, while the IS tests turn it
        // into a plain TRUE or FALSE.
        const char* results;
    } rows[] = {{'T', "FFTTFFT"}, {'F', "TFTFTTF"}, {'N', "NTFFFTT"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(Name(r.operand));
        // IS NOT TRUE and IS NOT FALSE are built as a NOT around the IS test. For a NULL operand
        // IS TRUE gives FALSE first, and NOT makes that TRUE; a NOT set directly on the NULL would
        // stay NULL.
        NodePtr nodes[] = {
            Make<TETblExprNodeBoolean>(eopNot, Truth(r.operand)),
            Make<TETblExprNodeBoolean>(eopIsNull, Truth(r.operand)),
            Make<TETblExprNodeBoolean>(eopIsNotNull, Truth(r.operand)),
            Make<TETblExprNodeBoolean>(eopIsTrue, Truth(r.operand)),
            Make<TETblExprNodeBoolean>(eopIsFalse, Truth(r.operand)),
            Make<TETblExprNodeBoolean>(eopNot, Make<TETblExprNodeBoolean>(eopIsTrue, Truth(r.operand))),
            Make<TETblExprNodeBoolean>(eopNot, Make<TETblExprNodeBoolean>(eopIsFalse, Truth(r.operand))),
        };
        // The 7 matches the length of nodes and of each results string; a new column has to be
        // added in all three places.
        for (int i = 0; i < 7; ++i) EXPECT_EQ(Eval(*nodes[i]), Name(r.results[i])) << "column " << i;
    }
    // NOT of a number takes it as a truth value.
    EXPECT_EQ(Eval(*Make<TETblExprNodeBoolean>(eopNot, K(Int(5)))), "FALSE");
}

TEST_F(ExprTree, ComparisonsInBetweenLikeWithNulls) {
    struct Case {
        const char* what;
        NodePtr node;
        const char* expected;
    };
    auto cmp = [](std::uint8_t op, TETblValue a, TETblValue b) { return Make<TETblExprNodeComparison>(op, K(a), K(b)); };
    // The tested value becomes child 0 and the list items follow in their written order. They are
    // added one by one because their number differs from case to case. A negated test uses
    // eopNotIn, an operator of its own, not a NOT around IN.
    auto in = [](TETblValue x, std::vector<TETblValue> items, bool negated = false) {
        auto n = std::make_unique<TETblExprNodeBoolean>(negated ? eopNotIn : eopIn);
        n->Add(K(std::move(x)));
        for (auto& i : items) n->Add(K(std::move(i)));
        return NodePtr(std::move(n));
    };
    // The children are the tested value, the low bound and the high bound, in that order. The
    // range acts as two comparisons joined by AND: 5 BETWEEN NULL AND 4 is NULL AND FALSE, so
    // FALSE, while 5 BETWEEN 1 AND NULL is TRUE AND NULL, so NULL.
    auto between = [](TETblValue x, TETblValue lo, TETblValue hi) {
        return Make<TETblExprNodeBoolean>(eopBetween, K(x), K(lo), K(hi));
    };
    auto like = [](TETblValue x, TETblValue p) { return Make<TETblExprNodeBoolean>(eopLike, K(x), K(p)); };
    // IN acts as equalities joined by OR: 2 IN (1, NULL) is FALSE OR NULL, so NULL, and 1 IN
    // (NULL, 1) is NULL OR TRUE, so TRUE. NOT IN reverses that answer, so 2 NOT IN (1, NULL) is
    // still NULL, and a row is let through only when the list holds neither a match nor a NULL.
    // LIKE respects letter case, which is why 'abc' does not match 'A%'.
    Case cases[] = {
        {"1 = 1", cmp(eopEqual, Int(1), Int(1)), "TRUE"},
        {"1 <> 1", cmp(eopNotEqual, Int(1), Int(1)), "FALSE"},
        {"2 > 1.5", cmp(eopGreater, Int(2), Flt(1.5)), "TRUE"},
        {"'a' < 'b'", cmp(eopLess, Str("a"), Str("b")), "TRUE"},
        {"2 >= 2", cmp(eopGreaterEqual, Int(2), Int(2)), "TRUE"},
        {"3 <= 2", cmp(eopLessEqual, Int(3), Int(2)), "FALSE"},
        {"NULL = 1", cmp(eopEqual, Null(), Int(1)), "NULL"},
        {"1 <> NULL", cmp(eopNotEqual, Int(1), Null(rtl::ftInteger)), "NULL"},
        {"NULL = NULL", cmp(eopEqual, Null(), Null()), "NULL"},
        {"2 IN (1, NULL)", in(Int(2), {Int(1), Null()}), "NULL"},
        {"1 IN (1, NULL)", in(Int(1), {Int(1), Null()}), "TRUE"},
        {"1 IN (NULL, 1)", in(Int(1), {Null(), Int(1)}), "TRUE"},
        {"NULL IN (1)", in(Null(), {Int(1)}), "NULL"},
        {"2 NOT IN (1, NULL)", in(Int(2), {Int(1), Null()}, true), "NULL"},
        {"2 NOT IN (1, 3)", in(Int(2), {Int(1), Int(3)}, true), "TRUE"},
        // Each item meets the tested value in its own type: after the Float
        // item the Integer 1 still equals the String '1'.
        {"1 IN (1.5, '1')", in(Int(1), {Flt(1.5), Str("1")}), "TRUE"},
        {"'01' IN (1.0, '01')", in(Str("01"), {Flt(1.0), Str("01")}), "TRUE"},
        {"0 BETWEEN 1 AND NULL", between(Int(0), Int(1), Null()), "FALSE"},
        {"5 BETWEEN 1 AND NULL", between(Int(5), Int(1), Null()), "NULL"},
        {"5 BETWEEN NULL AND 4", between(Int(5), Null(), Int(4)), "FALSE"},
        {"2 BETWEEN 1 AND 3", between(Int(2), Int(1), Int(3)), "TRUE"},
        {"NULL BETWEEN 1 AND 3", between(Null(), Int(1), Int(3)), "NULL"},
        {"NULL LIKE 'a%'", like(Null(), Str("a%")), "NULL"},
        {"'abc' LIKE NULL", like(Str("abc"), Null()), "NULL"},
        {"5 LIKE '5%'", like(Int(5), Str("5%")), "TRUE"},
        {"'abc' LIKE 'a_c'", like(Str("abc"), Str("a_c")), "TRUE"},
        {"'abc' LIKE 'A%'", like(Str("abc"), Str("A%")), "FALSE"},
        {"w'abc' LIKE 'ab%'", like(Wide(u"abc"), Str("ab%")), "TRUE"},
        {"'abc' NOT LIKE 'b%'", Make<TETblExprNodeBoolean>(eopNotLike, K(Str("abc")), K(Str("b%"))), "TRUE"},
    };
    for (auto& c : cases) EXPECT_EQ(Eval(*c.node), c.expected) << c.what;
    // LIKE accepts a number as its left side, as 5 LIKE '5%' shows, but dates are refused with an
    // error instead of being compared as text.
    EXPECT_EQ(ErrorCode([&] { like(Date(40000), Date(40000))->GetValue(nullptr); }), 2114);
}

TEST_F(ExprTree, ArithmeticAndCastTypesAndNulls) {
    struct Case {
        const char* what;
        NodePtr node;
        const char* expected;
        // The type is checked along with the value because a NULL result still has one: 1 + NULL
        // is a NULL Integer, whichever side the untyped NULL is on.
        std::uint8_t type;
    };
    // Operands are taken from left to right: 1 + 2 is 3, and 3 + -3 is 0. Dividing two Integers
    // gives a Float, 7 / 2 = 3.5, and 2 * 1.5 is a Float too, although its text is just 3; only
    // the type column tells it from an Integer.
    Case cases[] = {
        {"1 + NULL", Make<TETblExprNodeArithmetic>(eopAdd, K(Int(1)), K(Null())), "NULL", rtl::ftInteger},
        {"NULL + 1", Make<TETblExprNodeArithmetic>(eopAdd, K(Null()), K(Int(1))), "NULL", rtl::ftInteger},
        {"1 + 2 + -3", Make<TETblExprNodeArithmetic>(eopAdd, K(Int(1)), K(Int(2)),
                                                     Make<TETblExprNodeArithmetic>(eopNegate, K(Int(3)))),
         "0", rtl::ftInteger},
        {"7 / 2", Make<TETblExprNodeArithmetic>(eopDivide, K(Int(7)), K(Int(2))), "3.5", rtl::ftFloat},
        {"2 * 3 * 4", Make<TETblExprNodeArithmetic>(eopMultiply, K(Int(2)), K(Int(3)), K(Int(4))), "24", rtl::ftInteger},
        {"2 * 1.5", Make<TETblExprNodeArithmetic>(eopMultiply, K(Int(2)), K(Flt(1.5))), "3", rtl::ftFloat},
        {"'a' + 'b'", Make<TETblExprNodeArithmetic>(eopAdd, K(Str("a")), K(Str("b"))), "'ab'", rtl::ftString},
        {"CAST('12' AS INTEGER)", Make<TETblExprNodeCast>(rtl::ftInteger, K(Str("12"))), "12", rtl::ftInteger},
        {"CAST(NULL AS INTEGER)", Make<TETblExprNodeCast>(rtl::ftInteger, K(Null())), "NULL", rtl::ftInteger},
        {"CAST(3 AS STRING)", Make<TETblExprNodeCast>(rtl::ftString, K(Int(3))), "'3'", rtl::ftString},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Eval(*c.node), c.expected) << c.what;
        EXPECT_EQ(c.node->GetDataType(), c.type) << c.what;
    }
    // Text that holds no number raises an error in the cast; it does not turn into NULL.
    EXPECT_EQ(ErrorCode([] { Make<TETblExprNodeCast>(rtl::ftInteger, K(Str("x")))->GetValue(nullptr); }), 2093);
}

TEST_F(ExprTree, DisplaySizesOfComputedColumns) {
    TestRow row;
    // The last argument is the declared size of the field. The values are one character long, so
    // the sizes expected below can only come from the declarations.
    row.Add("t", "name", Str("x"), 30).Add("t", "n", Int(1)).Add("t", "w", Wide(u"x"), 10);
    auto join = Make<TETblExprNodeArithmetic>(eopAdd, Fld("name"), K(Str("abc")), Fld("n"));
    auto wide = Make<TETblExprNodeStringFunction>(eopConcat, Fld("w"), K(Str("ab")));
    auto cast = Make<TETblExprNodeCast>(rtl::ftString, K(Flt(1.5)));
    auto sum = Make<TETblExprNodeArithmetic>(eopAdd, Fld("n"), K(Int(2)));
    // A field node learns its type and size from the row, so the trees are bound before they are
    // asked for a size.
    for (auto* n : {join.get(), wide.get(), cast.get(), sum.get()}) n->BindSource(&row);
    // The declared 30 of name, 3 for the literal 'abc' and 11 for the Integer n make 44. The
    // Integer counts with its full 11 although its present value, 1, needs a single character.
    EXPECT_EQ(join->GetDataSize(), 30 + 3 + 11);
    EXPECT_EQ(wide->GetDataSize(), 2 * (10 + 2));  // a WideString counts twice
    // The size does not follow the constant: 1.5 would need three characters, but the column is
    // given 26.
    EXPECT_EQ(cast->GetDataSize(), 26);
    // A number has no display size of its own, so the sum reports 0.
    EXPECT_EQ(sum->GetDataSize(), 0);

    // A NULL literal as a whole expression makes a String(1) column.
    auto e = TETblExpression::CreateFromNode(K(Null()));
    EXPECT_EQ(e->GetDataType(), rtl::ftString);
    EXPECT_EQ(e->GetDataSize(), 1);
}

// --- fields, binding, the facade ---------------------------------------------------------

TEST_F(ExprTree, FieldsReadTheBoundRowOrTheRowPassedIn) {
    TestRow row;
    row.Add("t", "a", Int(4)).Add("t", "b", Null(rtl::ftInteger)).Add("u", "a", Int(9));
    auto e = TETblExpression::CreateFromNode(
        Make<TETblExprNodeComparison>(eopEqual, Fld("a", "t"), K(Int(4))));
    // Evaluate takes no row, so it reads the one bound here. The row is read afresh at each call,
    // as the change from 4 to 5 below shows, and must therefore live as long as e is evaluated.
    e->BindSource(&row);
    EXPECT_EQ(Show(e->Evaluate()), "TRUE");
    row.Set("a", Int(5));
    EXPECT_EQ(Show(e->Evaluate()), "FALSE");
    // The answer comes back marked as not owning its bytes, so a caller who wants to keep it
    // beyond the next Evaluate has to make a copy.
    EXPECT_TRUE(e->Evaluate().DataNotOwned);

    std::string msg;
    auto unqualified = Fld("a");
    EXPECT_EQ(ErrorCode([&] { unqualified->BindSource(&row); }, &msg), 2108);  // two fields named a
    // The message spells a field as table, dot, name; with no table given, nothing stands before
    // the dot. A name found twice is reported with the same error as one that is not found.
    EXPECT_NE(msg.find("Field '.a' not found"), std::string::npos) << msg;
    EXPECT_EQ(ErrorCode([&] { Fld("zz")->GetValue(nullptr); }), 2108);       // nothing to read from

    // Unbound, with a row passed in: the row names the field.
    TestRow other;
    other.Add("", "b", Str("x"));
    EXPECT_EQ(Eval(*Fld("b"), &other), "'x'");

    // An expression around no node may be created and can be told by IsEmpty, but it must not be
    // evaluated or asked for a field name; each of these has its own error number.
    auto empty = TETblExpression::CreateFromNode(nullptr);
    EXPECT_EQ(ErrorCode([&] { empty->Evaluate(); }), 1070);
    EXPECT_EQ(ErrorCode([&] { std::string t, f; empty->GetFieldName(t, f); }), 1062);
    EXPECT_TRUE(empty->IsEmpty());
    EXPECT_EQ(ember_test::MessageOf([&] { empty->Parse(); }), "This Method is not supported");
}

TEST_F(ExprTree, MixedTypeComparisonsLeaveTheirOperandsAsTheyWere) {
    // One side is converted to the other's type for the comparison, never
    // in the operand itself: the next row compares the same values again.
    struct Case {
        // The pairs are chosen so that converting in the wrong direction changes the answer. 5 >=
        // 5.5 is FALSE when the Integer becomes a Float, but cutting 5.5 down to 5 would make it
        // TRUE; likewise 2.5 > 2 would be lost if the Float became a SmallInt.
        TETblValue a, b;
        std::uint8_t op;
        const char* expected;
    } cases[] = {{Large(5), Int(5), eopEqual, "TRUE"},         {Int(4), Large(5), eopLess, "TRUE"},
                 {Int(5), Flt(5.5), eopGreaterEqual, "FALSE"}, {Flt(2.5), Small(2), eopGreater, "TRUE"},
                 {Str("b"), Wide(u"a"), eopGreater, "TRUE"}};
    for (auto& c : cases) {
        SCOPED_TRACE(Show(c.a) + " " + std::string(OperatorName(c.op)) + " " + Show(c.b));
        auto n = Make<TETblExprNodeComparison>(c.op, K(c.a), K(c.b));
        // Run 1 compares whatever run 0 left in the operands, so a conversion done in place would
        // show as a changed type, a changed value or another answer.
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(Eval(*n), c.expected);
            EXPECT_EQ(n->Children[0]->Value.DataType, c.a.DataType);
            EXPECT_EQ(n->Children[1]->Value.DataType, c.b.DataType);
            EXPECT_EQ(Show(n->Children[0]->Value), Show(c.a));
        }
    }
}

TEST_F(ExprTree, ConditionsGiveEachRowItsOwnTruthValueInOneBlock) {
    // A scan asks the same nodes about row after row: each answer is the
    // row's own, whatever the one before was, and a node's truth value
    // keeps its one byte instead of a new block a row.
    TestRow row;
    // These values only set up the two fields; each step overwrites both before a condition is
    // evaluated.
    row.Add("t", "s", Str("x")).Add("t", "n", Int(0));
    auto like = Make<TETblExprNodeBoolean>(eopLike, Fld("s", "t"), K(Str("%b%")));
    auto less = Make<TETblExprNodeComparison>(eopLess, Fld("n", "t"), K(Int(5)));
    like->BindSource(&row);
    less->BindSource(&row);
    // The answers change between TRUE, FALSE and NULL from step to step, so one left over from the
    // row before would show. The nodes also disagree in steps 4 and 5, where 'ab' matches but 5 <
    // 5 does not, and then the other way round.
    struct Step {
        TETblValue s, n;
        const char* like;
        const char* less;
    } steps[] = {{Str("abc"), Int(1), "TRUE", "TRUE"},      {Str("xyz"), Int(9), "FALSE", "FALSE"},
                 {Null(rtl::ftString), Null(rtl::ftInteger), "NULL", "NULL"}, {Str("b"), Int(4), "TRUE", "TRUE"},
                 {Str("ab"), Int(5), "TRUE", "FALSE"},      {Str("a"), Int(-3), "FALSE", "TRUE"}};
    // The addresses of both truth bytes after the previous step. They are only compared, to see
    // whether a node took a new block.
    const std::uint8_t* likeByte = nullptr;
    const std::uint8_t* lessByte = nullptr;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        row.Set("s", steps[i].s);
        row.Set("n", steps[i].n);
        EXPECT_EQ(Eval(*like), steps[i].like);
        EXPECT_EQ(Eval(*less), steps[i].less);
        // Step 2 answers NULL, which has no truth byte to compare, so step 3 is left out as well.
        // From step 4 on, both the step and the one before it have a TRUE or FALSE.
        if (i >= 4) {
            // Two answers in a row: the byte of the first is the second's.
            EXPECT_EQ(like->Value.Data, likeByte);
            EXPECT_EQ(less->Value.Data, lessByte);
        }
        likeByte = like->Value.Data;
        lessByte = less->Value.Data;
    }
}

TEST_F(ExprTree, AFieldsValueIsTheRowsOwnCopyWhateverTheRowBefore) {
    // A row source that lends its bytes (a table's record): the field's
    // value is a copy that outlives them, read into one block row after row.
    TestRow row;
    row.Lends = true;
    row.Add("t", "s", Str("x"));
    auto f = Fld("s", "t");
    f->BindSource(&row);
    const TETblValue longer = Str("a text longer than the first");
    // The order matters: a long text is followed by a short one, then come NULL, an empty string
    // and a value of another type. The field has to take over type, size and content each time,
    // with nothing left of the longer value before.
    const TETblValue cases[] = {Str("abc"), longer, Str("x"), Null(rtl::ftString), Str(""), Int(7), Str("abc")};
    const std::uint8_t* block = nullptr;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        row.Set("s", cases[i]);
        // Bound by reference, so the checks made after the row has changed look at the returned
        // value itself and not at a copy taken here.
        const TETblValue& v = f->GetValue(nullptr);
        EXPECT_EQ(Show(v), Show(cases[i]));
        EXPECT_EQ(v.DataType, cases[i].DataType);
        EXPECT_EQ(v.DataSize, cases[i].DataSize);
        EXPECT_FALSE(v.DataNotOwned);
        // The row's bytes change under the value: it keeps its own.
        row.Set("s", Str("changed after the read"));
        EXPECT_EQ(Show(v), Show(cases[i]));
        // A value no larger than the one before takes its block.
        if (i == 2 || i == 6) {
            // Index 2 is 'x' after the long text, and index 6 is 'abc' after a four-byte Integer,
            // so both fit the block before them. The other steps promise nothing: index 1 needs
            // more room, and 3 to 5 pass through NULL and the empty string.
            EXPECT_EQ(v.Data, block);
        }
        block = v.Data;
    }
}

TEST_F(ExprTree, TextOfConditionsAndAliases) {
    TestRow row;
    row.Add("t", "order date", Int(1)).Add("t", "b", Int(2));
    auto cond = Make<TETblExprNodeBoolean>(
        eopAnd, Make<TETblExprNodeComparison>(eopEqual, Fld("order date"), K(Str("it's"))),
        Make<TETblExprNodeBoolean>(eopIsNull, Fld("b")), Make<TETblExprNodeBoolean>(eopNot, Fld("b")));
    std::string text;
    cond->GetText(&row, text);
    // A name with a blank is put in brackets, while b stays bare, and the quote inside the literal
    // is doubled. The two blanks on each side of the second AND are part of the expected text.
    EXPECT_EQ(text, "[order date] = 'it''s' AND b IS NULL  AND  NOT b");
    // An unknown name has another error number here than when its value is read, which gives 2108.
    EXPECT_EQ(ErrorCode([&] { Fld("zz")->GetText(&row, text); }), 1052);

    // The last matching alias decides; expression items are skipped.
    auto f = std::make_unique<TETblExprNodeField>("x", "");
    TETblFields items(3);
    // The name is followed through the list in one pass. x matches the alias X whatever its case
    // and becomes t.first; first matches item 1 and becomes second, whose empty table name
    // replaces t; item 2 would lead on to third but is an expression, so the walk ends at second.
    items[0].Alias = "X"; items[0].FieldName = "first"; items[0].TableName = "t";
    items[1].Alias = "first"; items[1].FieldName = "second";
    items[2].Alias = "second"; items[2].FieldName = "third"; items[2].IsExpression = true;
    f->ResolveSelectListAliases(items);
    EXPECT_EQ(f->FieldName, "second");
    EXPECT_EQ(f->TableName, "");
}

TEST_F(ExprTree, DumpListsOneLinePerNode) {
    auto tree = Make<TETblExprNodeBoolean>(
        eopAnd, Make<TETblExprNodeComparison>(eopEqual, Fld("a", "t"), K(Int(1))),
        Make<TETblExprNodeComparison>(eopLess, Make<TETblExprNodeStringFunction>(eopUpper, Fld("s")),
                                      NodePtr(std::make_unique<TETblExprNodeAggregated>(eopMax, false))));
    std::string text;
    tree->Dump(0, text);
    // Each level adds two blanks to the indent, starting from the 0 passed in, and each line ends
    // in a carriage return and a line feed. The MAX node was built without an operand, so no line
    // follows it.
    EXPECT_EQ(text,
              "(AND) TETblExprNodeBoolean\r\n"
              "  (=) TETblExprNodeComparison\r\n"
              "    (t.a)  [field]\r\n"
              "    (1)  Integer  <const>\r\n"
              "  (<) TETblExprNodeComparison\r\n"
              "    (UPPER)   <string function>\r\n"
              "      (s)  [field]\r\n"
              "    (MAX)   <group function>\r\n");
}

// --- pushing conditions down -----------------------------------------------------------

struct JoinTree {
    // The join refers to both tables, so they are declared before it and destroyed after it. Each
    // table has one field, which makes the name tell the side: a is in t1 and b in t2.
    TestRow t1, t2, join;
    JoinTree() {
        t1.Add("t1", "a", Int(1));
        t2.Add("t2", "b", Int(2));
        join.Join(t1, t2);
    }
};

NodePtr Eq(NodePtr a, NodePtr b) { return Make<TETblExprNodeComparison>(eopEqual, std::move(a), std::move(b)); }

std::string TextOf(TETblExpression* e, TETblRowSource* ao) {
    if (e == nullptr) return "<none>";
    std::string t;
    e->GetText(ao, t);
    return t;
}

TEST_F(ExprTree, DistributeConditionsPushesConjunctsToTheDeepestOperator) {
    for (bool outer : {false, true}) {
        SCOPED_TRACE(outer ? "LEFT join" : "CROSS join");
        JoinTree tree;
        // Set before the conditions are distributed, because it decides whether they may go below
        // the join.
        tree.join.Outer = outer;
        auto where = TETblExpression::CreateFromNode(Make<TETblExprNodeBoolean>(
            eopAnd, Eq(Fld("a", "t1"), K(Int(1))), Eq(Fld("b", "t2"), K(Int(2))), Eq(Fld("a", "t1"), Fld("b", "t2"))));
        where->DistributeConditions(&tree.join);
        // Nothing is left in the WHERE once each conjunct has found an operator, so no condition
        // is held in two places.
        EXPECT_TRUE(where->IsEmpty());
        // Under a LEFT join the conjuncts stay on the join. If b = 2 filtered t2 first, a t1 row
        // that lost its match would come back with NULLs for t2 instead of being dropped.
        if (outer) {
            EXPECT_EQ(TextOf(tree.t1.Filter.get(), &tree.t1), "<none>");
            EXPECT_EQ(TextOf(tree.join.Filter.get(), &tree.join), "a = 1 AND b = 2 AND a = b");
        } else {
            EXPECT_EQ(TextOf(tree.t1.Filter.get(), &tree.t1), "a = 1");
            EXPECT_EQ(TextOf(tree.t2.Filter.get(), &tree.t2), "b = 2");
            EXPECT_EQ(TextOf(tree.join.Filter.get(), &tree.join), "a = b");
        }
    }
    // A second distribution keeps what the operator already holds.
    JoinTree tree;
    auto first = TETblExpression::CreateFromNode(Eq(Fld("a"), K(Int(1))));
    first->DistributeConditions(&tree.t1);
    auto second = TETblExpression::CreateFromNode(Make<TETblExprNodeComparison>(eopGreater, Fld("a"), K(Int(0))));
    second->DistributeConditions(&tree.t1);
    EXPECT_EQ(TextOf(tree.t1.Filter.get(), &tree.t1), "a = 1 AND a > 0");
    // What fits nowhere stays.
    auto stray = TETblExpression::CreateFromNode(Eq(Fld("zz"), K(Int(1))));
    stray->DistributeConditions(&tree.join);
    // Since zz belongs to neither table, the condition is kept and not lost; IsEmpty tells the
    // caller that something is still to be placed.
    EXPECT_FALSE(stray->IsEmpty());
}

TEST_F(ExprTree, ExtractJoinFieldsTakesEqualitiesBetweenTheTwoSides) {
    JoinTree tree;
    auto on = TETblExpression::CreateFromNode(Make<TETblExprNodeBoolean>(
        eopAnd, Eq(Fld("b"), Fld("a")), Make<TETblExprNodeComparison>(eopGreater, Fld("a"), K(Int(1)))));
    TETblFields f1, f2;
    // The result is the number of pairs taken out. Only b = a qualifies; a > 1 is no equality and
    // stays in the condition.
    EXPECT_EQ(on->ExtractJoinFields(&tree.t1, &tree.t2, f1, f2), 1);
    ASSERT_EQ(f1.size(), 1u);
    // f1 receives the left operand and f2 the right one, whichever table they belong to: b is a
    // field of t2 and still lands in f1. Entries with the same index form a pair.
    EXPECT_EQ(f1[0].FieldName, "b");  // operands keep their order
    EXPECT_EQ(f2[0].FieldName, "a");
    ASSERT_FALSE(on->IsEmpty());
    // The AND stays as the root even with a single operand left, so code that walks the rest must
    // not expect two.
    EXPECT_EQ(on->Root->Op, eopAnd);
    EXPECT_EQ(on->Root->Children.size(), 1u);

    auto single = TETblExpression::CreateFromNode(Eq(Fld("a"), Fld("b")));
    EXPECT_EQ(single->ExtractJoinFields(&tree.t1, &tree.t2, f1, f2), 1);
    // Here the equality was the whole condition, so taking it leaves no root at all.
    EXPECT_TRUE(single->IsEmpty());
    // Both operands lie in t1, so the equality says nothing about how the two sides match and is
    // not taken.
    auto same = TETblExpression::CreateFromNode(Eq(Fld("a"), Fld("a")));
    EXPECT_EQ(same->ExtractJoinFields(&tree.t1, &tree.t2, f1, f2), 0);

    // This has to come after the checks above, which rely on a being found in t1 alone.
    tree.t2.Add("t2", "a", Int(3));  // now a is in both
    auto ambiguous = TETblExpression::CreateFromNode(Eq(Fld("a"), Fld("b")));
    // The error number tells which operand is ambiguous: 1054 for the left one, 1055 for the right
    // one in the next check.
    EXPECT_EQ(ErrorCode([&] { ambiguous->ExtractJoinFields(&tree.t1, &tree.t2, f1, f2); }), 1054);
    auto ambiguous2 = TETblExpression::CreateFromNode(Eq(Fld("b"), Fld("a")));
    EXPECT_EQ(ErrorCode([&] { ambiguous2->ExtractJoinFields(&tree.t1, &tree.t2, f1, f2); }), 1055);
}

TEST_F(ExprTree, DeepTreesAreReleasedWithoutRecursion) {
    NodePtr n = K(Bool(true));
    // Each turn wraps the tree so far in one more NOT, which ends in a chain of 200000 nodes, each
    // owning the next. Destructors that simply released their children would nest one call per
    // level.
    for (int i = 0; i < 200000; ++i) n = Make<TETblExprNodeBoolean>(eopNot, std::move(n));
    n.reset();  // must not exhaust the stack
    // Getting here is the whole check, since a stack overflow would end the process.
    SUCCEED();
}

}  // namespace
