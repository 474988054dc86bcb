// Parsed conditions evaluated over the records of a real table, as the row
// condition of its dataset: fields are read through the dataset's typed
// field access, NULLs follow SQL's three-valued logic.

#include "sql/ETblDatasetRowSource.h"
#include "sql/ETblExpr.h"
#include "sql/ETblLexer.h"

#include "dataset/DatasetTestUtil.h"
#include "support/ErrorCode.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace dstest;

// Owns the lexer the expression reads while it is parsed.
struct Condition {
    // Declared before expr and so destroyed after it: the expression was built with a pointer to
    // this lexer. Moving a Condition moves the pointers, not the lexer, so that address stays
    // valid.
    std::unique_ptr<TEmberLexer> lexer;
    std::unique_ptr<TETblExpression> expr;
};

// With condition false the text is parsed as a plain value expression. That lets a test hand
// something like Age + 1 to a dataset and see the error when rows are evaluated, not while
// parsing.
Condition ParseCondition(const std::string& text, bool condition = true) {
    Condition c;
    c.lexer = std::make_unique<TEmberLexer>(text, nullptr);
    c.lexer->NextCommand();
    c.expr = std::make_unique<TETblExpression>(c.lexer.get());
    if (condition) c.expr->ParseCondition();
    else c.expr->ParseValueExpression();
    return c;
}

// "name/age" of each visible record in index order; a NULL shows as "-".
std::vector<std::string> Rows(TEmberDataset& t) {
    // Walks the dataset's own cursor, so the caller's position is lost and the dataset ends at
    // Eof.
    std::vector<std::string> out;
    t.First();
    while (!t.Eof()) {
        rtl::TField* name = t.FieldByName("Name");
        rtl::TField* age = t.FieldByName("Age");
        out.push_back((name->IsNull() ? "-" : name->AsString()) + "/" + (age->IsNull() ? "-" : age->AsString()));
        t.Next();
    }
    return out;
}

// Adds nothing to the base class; it gives the tests their store kind through GetParam, and each
// test opens its own Store.
class DatasetConditionTest : public ::testing::TestWithParam<Kind> {};

TEST_P(DatasetConditionTest, ParsedConditionsSelectTheRowsOfATable) {
    Store s(GetParam());
    const std::string table = TableNameFor("Cond", GetParam());
    CreatePeople(s, table);
    auto t = OpenTable(s, table);
    AppendPerson(*t, "anna", 25, 1.5);
    AppendPerson(*t, "Bert", std::nullopt, 2.5);
    AppendPerson(*t, "carl", 40, 3.5);
    AppendPerson(*t, "", 30, 0);  // a NULL name
    AppendPerson(*t, "anna", 31, 4.5);

    struct Case {
        std::string condition;
        std::vector<std::string> rows;
    };
    // Bert's NULL age makes Age < 30 and also NOT (Age >= 30) unknown, and an unknown row is left
    // out, so neither finds him. (Age > 100) IS FALSE leaves him out as well, since unknown is not
    // false. The record ids are 1 to 5 in the order of appending, so ID IN (1, 3, 99) finds anna
    // and carl, and 99 matches nothing.
    const Case cases[] = {
        {"Age < 30", {"anna/25"}},
        {"Age IS NULL", {"Bert/-"}},
        {"NOT (Age >= 30)", {"anna/25"}},
        {"Age < 30 OR Age IS NULL", {"anna/25", "Bert/-"}},
        {"Name <> 'anna'", {"Bert/-", "carl/40"}},
        {"Name IS NULL OR Name LIKE 'c%'", {"carl/40", "-/30"}},
        {"UPPER(Name) = 'ANNA' AND Age BETWEEN 30 AND 40", {"anna/31"}},
        {"ID IN (1, 3, 99)", {"anna/25", "carl/40"}},
        {"Score * 2 > 6 AND NOT Name IS NULL", {"carl/40", "anna/31"}},
        {table + ".Age = 30", {"-/30"}},
        {"(Age > 100) IS FALSE", {"anna/25", "carl/40", "-/30", "anna/31"}},
        {"Name || '!' = 'Bert!'", {"Bert/-"}},
    };
    for (const Case& c : cases) {
        const Condition cond = ParseCondition(c.condition);
        t->SetSQLCondition(cond.expr.get());
        t->Refresh();
        EXPECT_EQ(Rows(*t), c.rows) << c.condition;
        // The dataset was given a bare pointer while cond owns the expression and dies at the end
        // of this pass, so the condition is taken off first.
        t->SetSQLCondition(nullptr);
        t->Refresh();
    }

    // The condition follows the dataset's own changes record by record.
    const Condition young = ParseCondition("Age < 35");
    t->SetSQLCondition(young.expr.get());
    t->Refresh();
    // There is no Refresh after the two appends: dora with 20 has to appear and emil with 50 has
    // to stay hidden by the condition already set.
    AppendPerson(*t, "dora", 20);
    AppendPerson(*t, "emil", 50);
    EXPECT_EQ(Rows(*t), (std::vector<std::string>{"anna/25", "-/30", "anna/31", "dora/20"}));

    // Errors: a field the table lacks, a value that is no Boolean.
    for (const auto& [text, code] : std::vector<std::pair<std::string, int>>{{"Nope = 1", 2108}, {"Age + 1", 54}}) {
        // The expected code also picks the way of parsing: "Nope = 1" is read as a condition, "Age
        // + 1" as a value. Both have to parse, because this call stands outside ErrorCode; an
        // unknown field is noticed only when the dataset evaluates it.
        const Condition bad = ParseCondition(text, code == 2108);
        t->SetSQLCondition(bad.expr.get());
        EXPECT_EQ(ErrorCode([&] { t->Refresh(); }), code) << text;
        // Cleared before the next Refresh, which would otherwise fail on the same condition again.
        t->SetSQLCondition(nullptr);
        t->Refresh();
    }
    // The five first rows plus dora and emil: the hidden row was stored, and the failed refreshes
    // lost nothing.
    EXPECT_EQ(t->RecordCount(), 7);
}

// Fields are found without regard to case, and the qualifier may be the alias "p" or the table's
// own name; "q" finds nothing. The record id comes after the stored fields: Name, Age and Score
// are 0 to 2, ID is 3.
TEST_P(DatasetConditionTest, TheRowSourceFindsStoredNamesAndTheRecordId) {
    Store s(GetParam());
    const std::string table = TableNameFor("RowSrc", GetParam());
    CreatePeople(s, table);
    auto t = OpenTable(s, table);
    AppendPerson(*t, "anna", 25);
    TETblDatasetRowSource row(*t, "p");
    struct Case {
        const char* field;
        const char* qualifier;
        int found;
        std::int32_t index;
        std::uint8_t type;
    };
    const Case cases[] = {
        {"name", "", 1, 0, rtl::ftString},   {"AGE", "p", 1, 1, rtl::ftInteger}, {"Score", table.c_str(), 1, 2, rtl::ftFloat},
        {"id", "", 1, 3, rtl::ftAutoInc},    {"Age", "q", 0, -1, 0},             {"Nope", "", 0, -1, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::int32_t> out;
        EXPECT_EQ(row.FindFields(c.field, c.qualifier, false, out, false), c.found) << c.field;
        // Without a match there is no index to read, and out.at(0) would throw.
        if (c.found == 0) continue;
        EXPECT_EQ(out.at(0), c.index);
        EXPECT_EQ(row.GetFieldDataType(c.index), c.type);
    }
    EXPECT_EQ(row.GetFieldSize(0), 20);
    // The name comes back as "ID", although the search above was written "id".
    EXPECT_EQ(row.GetFieldName(3, false), "ID");
    // Values are read from the record the dataset stands on, so it is placed on the first one,
    // whose id is 1.
    t->First();
    TETblValue v;
    row.GetFieldValue(v, 3, true, false);
    EXPECT_EQ(GetIntegerValue(v), 1);
    t->Close();
    std::vector<std::int32_t> out;
    // A closed dataset has no fields (a query's, while its statements run).
    EXPECT_EQ(row.FindFields("Age", "", false, out, false), 0);
    EXPECT_TRUE(out.empty());
}

// LASTAUTOINC may name the filtered table itself or another one, as a plain, bracketed or quoted
// name. In the third case the other table gives 40, so the condition is Age > 30 and the ages 40
// and 31 pass.
TEST_P(DatasetConditionTest, LastAutoIncReadsTheLastRecordIdOfATable) {
    Store s(GetParam());
    const std::string table = TableNameFor("Last", GetParam());
    const std::string other = TableNameFor("LastOther", GetParam());
    auto t = OpenSixPeople(s, table);
    auto o = OpenSixPeople(s, other);
    o->SetLastRecordId(41);  // its last id is 40
    struct Case {
        std::string condition;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"ID = LASTAUTOINC(" + table + ")", {"anna/31"}},
        {"ID = LASTAUTOINC([" + table + "]) - 1", {"Emil/20"}},
        {"Age > LASTAUTOINC('" + other + "') - 10", {"carl/40", "anna/31"}},
    };
    for (const Case& c : cases) {
        const Condition cond = ParseCondition(c.condition);
        t->SetSQLCondition(cond.expr.get());
        t->Refresh();
        EXPECT_EQ(Rows(*t), c.rows) << c.condition;
        t->SetSQLCondition(nullptr);
    }
    // The loop clears the condition without refreshing, since the next case refreshes anyway; this
    // call does it for the last one.
    t->Refresh();

    // Without a table or query to take the database from, a clear error.
    const Condition loose = ParseCondition("LASTAUTOINC(x) > 0");
    // Evaluated without a row source, so there is no dataset to lead to a database. The message
    // has to name the call that failed.
    EXPECT_NE(MessageOf([&] { loose.expr->Evaluate(nullptr); }).find("LASTAUTOINC(x)"), std::string::npos);
    // A table that cannot be opened fails the condition with the open error.
    const Condition missing = ParseCondition("LASTAUTOINC(NoSuchTable) > 0");
    // Parsing succeeds because the table is looked for only on evaluation; the error therefore
    // comes out of Refresh.
    t->SetSQLCondition(missing.expr.get());
    EXPECT_NE(MessageOf([&] { t->Refresh(); }).find("does not exist"), std::string::npos);
    t->SetSQLCondition(nullptr);
    t->Refresh();

    // The syntax and its errors.
    struct Syntax {
        const char* text;
        int code;
    };
    // Code 0 means that the text parses. MEMORY is taken as a prefix even directly before the
    // closing parenthesis, so LASTAUTOINC(MEMORY) still lacks a table name and gives 2152.
    const Syntax syntax[] = {
        {"LASTAUTOINC t > 0", 2155},          {"LASTAUTOINC() > 0", 2152},
        {"LASTAUTOINC(MEMORY 5) > 0", 2152},  {"LASTAUTOINC(t PASSWORD 5) > 0", 2153},
        {"LASTAUTOINC(t u) > 0", 2154},       {"LASTAUTOINC(MEMORY", 1}, {"LASTAUTOINC(MEMORY) > 0", 2152},
        {"LASTAUTOINC(MEMORY t PASSWORD 'pw') > 0", 0},
    };
    for (const Syntax& c : syntax) {
        std::string message;
        // The parse itself runs inside ErrorCode, as these errors arise before any row is
        // evaluated.
        EXPECT_EQ(ErrorCode([&] { ParseCondition(c.text); }, &message), c.code) << c.text << ": " << message;
    }
    const Condition full = ParseCondition("LASTAUTOINC(MEMORY [my table] PASSWORD \"secret\") > 0");
    // The root is the comparison and its first child the left side, the LASTAUTOINC call. The node
    // belongs to full. Table name and password have to arrive without brackets and quotes, and the
    // type is known although no table was opened.
    auto* node = dynamic_cast<TETblExprNodeSystem*>(full.expr->Root->Children.at(0).get());
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->InMemory);
    EXPECT_EQ(node->TableName, "my table");
    EXPECT_EQ(node->Password, "secret");
    EXPECT_EQ(node->GetDataType(), rtl::ftInteger);
}

INSTANTIATE_TEST_SUITE_P(Stores, DatasetConditionTest, ::testing::Values(Kind::Folder, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
