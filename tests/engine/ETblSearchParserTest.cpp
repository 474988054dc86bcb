// The filter language: what a text parses into, its exact error texts, and
// that both evaluations (whole table, one record) agree with a direct
// evaluation of the condition.

#include "engine/ETblSearchParser.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ember;

// An empty optional is NULL, which differs from a present but empty string: the null tests look at
// has_value() and not at the text.
struct Row {
    std::optional<std::string> Name;
    std::optional<int> Age;
};

// A table of two fields, Name (String) and Age (Integer), plus the record
// id (its position + 1). A "record image" is a pointer to its Row; a value
// buffer holds a null flag and the constant's text.
class FakeTable : public TemSearchTarget {
public:
    // Record images point straight into this vector, so adding rows can move the storage and leave
    // earlier image pointers dangling.
    std::vector<Row> Rows;

    // Field names compare without regard to case. Name is 0, Age is 1 and the record id is -1, and
    // Matches picks its branch from these numbers. The text thrown for an unknown name is compared
    // word for word in the error tests.
    std::int32_t SearchFieldNo(const std::string& name) override {
        if (rtl::SameText(name, "Name")) return 0;
        if (rtl::SameText(name, "Age")) return 1;
        if (rtl::SameText(name, "RecordId")) return -1;
        throw rtl::Exception("Error in TEmberDataManager.InternalGetFieldNo - field \"" + name + "\" not found!");
    }
    std::int32_t SearchRecordCount() override { return static_cast<std::int32_t>(Rows.size()); }

    // Besides filling the buffer this rewrites op in place: the two null operators are folded into
    // soEqual and soNotEqual with a flag, so Matches has to deal with NULL for those two alone.
    // For example, Age is not null arrives as soIsNotNull and leaves as soNotEqual with a first
    // byte of 1.
    void PrepareValueBuffer(std::int32_t fieldNo, std::uint8_t& op, std::vector<std::uint8_t>& buffer,
                            const std::string& text) override {
        if ((op == soLike || op == soNotLike) && fieldNo != 0)
            throw rtl::Exception("'like / not like' operation call with not string field!");
        bool isNull = false;
        // An equality test against an empty text counts as a null test, so [Name] = '' finds the
        // rows without a name.
        if (op == soIsNull || (op == soEqual && text.empty())) {
            op = soEqual;
            isNull = true;
        } else if (op == soIsNotNull || (op == soNotEqual && text.empty())) {
            op = soNotEqual;
            isNull = true;
        }
        // The converted number is dropped; the call is here for its exception, which makes a
        // malformed constant fail while the text is parsed and not later during evaluation.
        if (!isNull && fieldNo != 0) (void)rtl::StrToInt(text);  // raises on a bad number
        // assign cuts the buffer to the flag byte and discards what it held before, so the text
        // appended next starts at index 1, where Matches reads it.
        buffer.assign(1, isNull ? 1 : 0);
        buffer.insert(buffer.end(), text.begin(), text.end());
    }

    // Bits are set for matching rows but not cleared for the others, so the caller has to pass in
    // an array whose bits start at zero. Row i owns bit i and has record id i + 1.
    void ApplySearchCondition(const TSearchOperation& op, std::uint8_t flags, TBitsArray& bits) override {
        ++ConditionPasses;
        for (std::size_t i = 0; i < Rows.size(); ++i)
            if (Matches(op, flags, Rows[i], static_cast<int>(i) + 1)) bits.SetBit(static_cast<std::int32_t>(i), 1);
    }

    bool IsRecordMatches(const TSearchOperation& op, std::uint8_t flags, const std::uint8_t* record) override {
        // The record id is worked out from the distance to the start of Rows, so the pointer must
        // refer to an element of Rows. A pointer to a Row copied elsewhere would make the
        // subtraction meaningless.
        const Row* row = reinterpret_cast<const Row*>(record);
        return Matches(op, flags, *row, static_cast<int>(row - Rows.data()) + 1);
    }

    int ConditionPasses = 0;

private:
    static std::string Lower(std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    }

    // Tests one row against one condition, and serves both the whole-table pass and the
    // single-record check. The null constant is handled first, then a NULL field, and the values
    // are compared last.
    static bool Matches(const TSearchOperation& op, std::uint8_t flags, const Row& row, int recordId) {
        const bool constNull = op.ValueBuffer.at(0) != 0;
        const std::string text(op.ValueBuffer.begin() + 1, op.ValueBuffer.end());
        if (op.FieldNo == 0) {
            // With = this is true for a missing name, with <> for a present one: comparing the two
            // booleans covers both operators in one line.
            if (constNull) return (op.Operator == soEqual) == !row.Name.has_value();
            // A NULL name fails every comparison with a real constant, including <> and not like.
            if (!row.Name) return false;
            std::string v = *row.Name, c = text;
            if (flags & emSearchCaseInsensitive) {
                v = Lower(v);
                c = Lower(c);
            }
            if (op.Operator == soLike || op.Operator == soNotLike) {
                const bool like = v.find(c) != std::string::npos;  // a crude LIKE: contains
                return (op.Operator == soLike) == like;
            }
            // A partial compare cuts the row's value to the length of the constant: with 'Jo' the
            // value John becomes Jo and counts as equal. A value shorter than the constant stays
            // whole and so remains different.
            if (op.Partial && v.size() > c.size()) v.resize(c.size());
            const int cmp = v.compare(c);
            return Compare(op.Operator, cmp);
        }
        // The record id is wrapped in an optional that is always filled, so is null can't match
        // it.
        std::optional<int> v = op.FieldNo == 1 ? row.Age : std::optional<int>(recordId);
        if (constNull) return (op.Operator == soEqual) == !v.has_value();
        if (!v) return false;
        const int c = rtl::StrToInt(text);
        // The order is found by comparing and not by subtracting, since a difference of two ints
        // could overflow.
        return Compare(op.Operator, *v < c ? -1 : (*v > c ? 1 : 0));
    }

    // Turns a three-way result (negative, zero, positive) into the answer for one operator. Like
    // and not like are decided before a string gets here; an operator without a case counts as no
    // match.
    static bool Compare(std::uint8_t op, int cmp) {
        switch (op) {
        case soEqual: return cmp == 0;
        case soNotEqual: return cmp != 0;
        case soLessEqual: return cmp <= 0;
        case soGreaterEqual: return cmp >= 0;
        case soLess: return cmp < 0;
        case soGreater: return cmp > 0;
        default: return false;
        }
    }
};

// The parsed operations as a short text: C(field op partial 'constant')
// for conditions, NOT/AND/OR/( /) for the rest; null constants as NULL.
std::string Describe(const TSearchOperations& ops) {
    // Indexed by the operator's value, so the order must follow the operator constants. The null
    // operators need no entry because PrepareValueBuffer has already turned them into = or <>.
    static const char* const kOps[] = {"=", "<>", "<=", ">=", "<", ">", "like", "not like"};
    std::string out;
    for (const TSearchOperation& op : ops) {
        if (!out.empty()) out += ' ';
        switch (op.Kind) {
        case sokNot: out += "NOT"; break;
        case sokAnd: out += "AND"; break;
        case sokOr: out += "OR"; break;
        case sokOpenBracket: out += "("; break;
        case sokCloseBracket: out += ")"; break;
        case sokCondition: {
            // The letter p marks a partial compare. It is printed for null constants as well,
            // which is why [Name] = '' gives p NULL unless whole values are asked for.
            out += "C(" + op.FieldName + " " + kOps[op.Operator] + (op.Partial ? " p " : " ");
            if (op.ValueBuffer.at(0) != 0)
                out += "NULL";
            else
                out += "'" + std::string(op.ValueBuffer.begin() + 1, op.ValueBuffer.end()) + "'";
            out += ")";
            break;
        }
        }
    }
    return out;
}

// Options goes into FilterOptions before the text is parsed, and Expected is the output of
// Describe.
struct ParseCase {
    const char* Text;
    std::uint8_t Options;
    const char* Expected;
};

TEST(SearchParser, ParsesIntoOperations) {
    // Brackets around a lone condition vanish from the operations, even when doubled, while
    // brackets around a not or an or are kept. A trailing star is dropped from a string constant
    // in partial mode but is an ordinary character with emSearchWholeValue. Integer conditions do
    // not become partial under either setting.
    const ParseCase cases[] = {
        {"[Name] = 'Jo'", 0, "C(Name = p 'Jo')"},
        {"[Name] = 'Jo*'", 0, "C(Name = p 'Jo')"},
        {"[Name] = 'Jo*'", emSearchWholeValue, "C(Name = 'Jo*')"},
        {"[Name] = ''", 0, "C(Name = p NULL)"},
        {"[Name] <> ''", 0, "C(Name <> p NULL)"},
        {"[Name] = ''", emSearchWholeValue, "C(Name = NULL)"},
        {"[Name] = 'O''Neil'", emSearchWholeValue, "C(Name = 'O'Neil')"},
        {"[Name] = \"it's\"", emSearchWholeValue, "C(Name = 'it's')"},
        {"Age>=30", 0, "C(Age >= '30')"},
        {"[ Age ] < = -3", 0, "C(Age <= '-3')"},
        {"Age is   NOT null", 0, "C(Age <> NULL)"},
        {"age IS NULL", 0, "C(age = NULL)"},
        {"[Name] NOT LIKE 'x'", emSearchWholeValue, "C(Name not like 'x')"},
        {"((Age = 1))", 0, "C(Age = '1')"},
        {"(not Age = 1)", 0, "( NOT C(Age = '1') )"},
        {"(Age = 1 or Age = 2) AND Age <> 3", 0, "( C(Age = '1') OR C(Age = '2') ) AND C(Age <> '3')"},
        {"not not Age > 1", 0, "NOT NOT C(Age > '1')"},
        {"[Age] = 1 ", 0, "C(Age = '1')"},  // one trailing character is not examined
        {"RecordId = 7", 0, "C(RecordId = '7')"},
    };
    FakeTable table;
    TSearchParser parser(table, '.');
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.Text);
        // The options must be set before the text, because parsing already uses them to decide on
        // the partial flag and the trailing star.
        parser.FilterOptions = c.Options;
        parser.SetExpression(c.Text);
        EXPECT_EQ(Describe(parser.Operations()), c.Expected);
        EXPECT_EQ(parser.Expression(), c.Text);
    }
}

TEST(SearchParser, ReportsErrorsWithTheLanguagesTexts) {
    // The unterminated-string messages join the text decoded so far to the raw rest of the input.
    // For 'a''b the decoded part is a'b and the raw part is 'a''b, which together give a'b'a''b.
    const std::pair<const char*, const char*> cases[] = {
        {"[Age] = 1  ", "End of line expected, but \"  \" found"},
        {"[Age] = 1 xy", "End of line expected, but \" xy\" found"},
        {"([Age] = 1", "Closing bracket \")\" expected, but \"\" found"},
        {"[Age = 1", "Closing square bracket \"]\" expected, but not found in \"[Age = 1\""},
        {"[  ] = 1", "Invalid field name \"  \""},
        {"[Age] ~ 1", "Operator expected, but \" ~ 1\"  found"},
        {"[Age] = ", "Number expected, but \"\"  found"},
        {"[Age] = tru", "Unexpected meet of \"tru\"  found"},
        {"[Name] = 'abc", "Unterminated string abc'abc"},
        {"[Name] = 'a''b", "Unterminated string a'b'a''b"},
        {"[Nope] = 1", "Error in TEmberDataManager.InternalGetFieldNo - field \"Nope\" not found!"},
        {"= 1", "Error in TEmberDataManager.InternalGetFieldNo - field \"\" not found!"},
    };
    FakeTable table;
    TSearchParser parser(table, '.');
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        // A valid filter is loaded first, so that the checks for emptiness below prove the failed
        // parse cleared it and don't just see a parser that was never filled.
        parser.SetExpression("[Age] = 5");
        try {
            parser.SetExpression(text);
            ADD_FAILURE() << "parsed";
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(e.Message(), message);
        }
        // A failed parse leaves nothing behind, so the next comparison of the
        // text with the parser's expression parses again.
        EXPECT_TRUE(parser.Empty());
        EXPECT_EQ(parser.Expression(), "");
    }
    // A constant the field cannot take fails the parse too.
    EXPECT_THROW(parser.SetExpression("[Age] = 1.5.5"), rtl::EConvertError);
    // The fake table accepts like for Name alone, so a like on Age is refused even though the
    // constant is quoted.
    EXPECT_THROW(parser.SetExpression("[Age] like '1'"), rtl::Exception);
}

// Extreme nesting has to end in an ordinary exception and not exhaust the stack. The flat chain at
// the end shows that a limit must count depth and not the number of conditions.
TEST(SearchParser, HostileTextsFailCleanly) {
    FakeTable table;
    TSearchParser parser(table, '.');
    EXPECT_THROW(parser.SetExpression(std::string(100000, '(') + "Age = 1"), rtl::Exception);
    std::string nots;
    for (int i = 0; i < 100000; ++i) nots += "not ";
    EXPECT_THROW(parser.SetExpression(nots + "Age = 1"), rtl::Exception);
    // Long flat chains are not nesting and parse.
    std::string chain = "Age = 0";
    // Together with the starting text this covers the ages 0 to 4999, so age 4999 is matched by
    // the last link alone and age 5000 by none.
    for (int i = 1; i < 5000; ++i) chain += " or Age = " + std::to_string(i);
    parser.SetExpression(chain);
    table.Rows = {{"a", 4999}, {"b", 5000}};
    const TBitsArray& bits = parser.Parse();
    EXPECT_EQ(bits.GetBit(0), 1);
    EXPECT_EQ(bits.GetBit(1), 0);
}

TEST(SearchParser, BlankTextHoldsNoOperations) {
    FakeTable table;
    TSearchParser parser(table, '.');
    // Blank text is accepted here without an exception; it is Parse that refuses to run without
    // operations.
    parser.SetExpression("   ");
    EXPECT_TRUE(parser.Empty());
    try {
        parser.Parse();
        ADD_FAILURE();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TSearchParser.Parse - Expression is blank.");
    }
}

TEST(SearchParser, KeywordsNeedAWordBoundary) {
    FakeTable table;
    // Field names that begin like a keyword are fields, not keywords.
    struct T : FakeTable {
        // The three names begin with not, or and and. They map to field 0, a string field, which
        // is why the expected conditions carry the partial mark.
        std::int32_t SearchFieldNo(const std::string& name) override {
            if (name == "notes" || name == "order" || name == "android") return 0;
            return FakeTable::SearchFieldNo(name);
        }
    } t;
    TSearchParser parser(t, '.');
    parser.SetExpression("notes = 'x' and android = 'y' or order = 'z'");
    EXPECT_EQ(Describe(parser.Operations()), "C(notes = p 'x') AND C(android = p 'y') OR C(order = p 'z')");
}

TEST(SearchParser, PartialAndWholeStringCompare) {
    FakeTable table;
    // Age serves as a label, so a result such as 1234 names the rows found. The rows differ in one
    // respect each: a longer name, a literal star, NULL and lower case.
    table.Rows = {{"Jo", 1}, {"John", 2}, {"Joe", 3}, {"Jo*", 4}, {std::nullopt, 5}, {"jo", 6}};
    TSearchParser parser(table, '.');
    // Returns the ages of the matching rows in row order. It reads Age without a check, so each
    // row here needs one.
    auto matches = [&](const char* text, std::uint8_t options) {
        parser.FilterOptions = options;
        parser.SetExpression(text);
        std::string ids;
        const TBitsArray& bits = parser.Parse();
        for (std::size_t i = 0; i < table.Rows.size(); ++i)
            if (bits.GetBit(static_cast<std::int32_t>(i))) ids += std::to_string(*table.Rows[i].Age);
        return ids;
    };
    // Cut to two characters, the first four names all read Jo; the lower-case jo stays out because
    // the compare respects case.
    EXPECT_EQ(matches("[Name] = 'Jo'", 0), "1234");
    EXPECT_EQ(matches("[Name] = 'Jo*'", 0), "1234");
    EXPECT_EQ(matches("[Name] = 'Jo'", emSearchWholeValue), "1");
    EXPECT_EQ(matches("[Name] = 'Jo*'", emSearchWholeValue), "4");
    // Ignoring case adds row 6, while whole-value mode still keeps out John, Joe and Jo*.
    EXPECT_EQ(matches("[Name] = 'jo'", emSearchCaseInsensitive | emSearchWholeValue), "16");
    EXPECT_EQ(matches("[Name] = ''", 0), "5");
    EXPECT_EQ(matches("[Name] <> ''", 0), "12346");
    EXPECT_EQ(matches("not [Age] > 3", 0), "123");
}

// Random conditions over random rows: Parse and MatchRecord both agree with
// a direct evaluation of the condition tree the text was written from.
struct Node {
    enum { Cond, Not, And, Or } Kind;
    std::string Text;
    // Empty for a condition, one entry for Not, two for And and Or. Evaluate indexes by these
    // counts without checking them.
    std::vector<Node> Kids;
    // For conditions: a direct test.
    std::function<bool(const Row&)> Test;
};

// Builds a random condition tree along with its filter text. From depth 4 on the range shrinks to
// 0, which forces a condition, so the recursion ends and a tree holds at most 16 conditions.
Node RandomNode(std::mt19937& rng, int depth) {
    std::uniform_int_distribution<int> pick(0, depth > 3 ? 0 : 3);
    const int kind = pick(rng);
    if (kind == 0) {
        std::uniform_int_distribution<int> which(0, 5);
        const int age = std::uniform_int_distribution<int>(0, 5)(rng);
        const std::string name(1, static_cast<char>('a' + std::uniform_int_distribution<int>(0, 2)(rng)));
        switch (which(rng)) {
        // The lambdas capture their constants by value because the node outlives this call.
        case 0: return {Node::Cond, "[Age] = " + std::to_string(age), {}, [age](const Row& r) { return r.Age && *r.Age == age; }};
        case 1: return {Node::Cond, "Age < " + std::to_string(age), {}, [age](const Row& r) { return r.Age && *r.Age < age; }};
        case 2: return {Node::Cond, "Age >= " + std::to_string(age), {}, [age](const Row& r) { return r.Age && *r.Age >= age; }};
        case 3: return {Node::Cond, "[Age] is null", {}, [](const Row& r) { return !r.Age; }};
        case 4: return {Node::Cond, "[Name] = '" + name + "'", {}, [name](const Row& r) { return r.Name && *r.Name == name; }};
        default: return {Node::Cond, "Name <> ''", {}, [](const Row& r) { return r.Name.has_value(); }};
        }
    }
    if (kind == 1) {
        Node n{Node::Not, "", {RandomNode(rng, depth + 1)}, {}};
        // No brackets are needed: the child's text is a single condition, another not, or an
        // already bracketed pair, so the not covers exactly that child.
        n.Text = "not " + n.Kids[0].Text;
        return n;
    }
    Node n{kind == 2 ? Node::And : Node::Or, "", {RandomNode(rng, depth + 1), RandomNode(rng, depth + 1)}, {}};
    // The brackets tie the grouping of the text to the tree, so the comparison does not depend on
    // the precedence of and and or.
    n.Text = "(" + n.Kids[0].Text + (kind == 2 ? " and " : " OR ") + n.Kids[1].Text + ")";
    return n;
}

// Plain two-valued logic: a condition on a NULL field is false, and a Not above it makes it true.
// So not Age < 3 holds for a row without an age, and the parser's result has to agree.
bool Evaluate(const Node& n, const Row& r) {
    switch (n.Kind) {
    case Node::Cond: return n.Test(r);
    case Node::Not: return !Evaluate(n.Kids[0], r);
    case Node::And: return Evaluate(n.Kids[0], r) && Evaluate(n.Kids[1], r);
    default: return Evaluate(n.Kids[0], r) || Evaluate(n.Kids[1], r);
    }
}

TEST(SearchParser, BothEvaluationsAgreeWithTheConditionOnRandomRecords) {
    std::mt19937 rng(12345);
    FakeTable table;
    for (int i = 0; i < 60; ++i) {
        Row r;
        // About one age in five is left NULL, and a quarter of the names below. The values come
        // from the same small ranges as the constants in RandomNode, so matches are frequent.
        if (rng() % 5) r.Age = static_cast<int>(rng() % 6);
        if (rng() % 4) r.Name = std::string(1, static_cast<char>('a' + rng() % 3));
        table.Rows.push_back(r);
    }
    TSearchParser parser(table, '.');
    parser.FilterOptions = emSearchWholeValue;
    for (int round = 0; round < 300; ++round) {
        const Node tree = RandomNode(rng, 0);
        SCOPED_TRACE(tree.Text);
        parser.SetExpression(tree.Text);
        const TBitsArray bits = parser.Parse();
        for (std::size_t i = 0; i < table.Rows.size(); ++i) {
            const bool expected = Evaluate(tree, table.Rows[i]);
            ASSERT_EQ(bits.GetBit(static_cast<std::int32_t>(i)) != 0, expected) << "row " << i;
            // The address of the element itself is passed, as the fake derives the record id from
            // its place in Rows.
            ASSERT_EQ(parser.MatchRecord(reinterpret_cast<const std::uint8_t*>(&table.Rows[i])), expected);
        }
    }
}

}  // namespace
