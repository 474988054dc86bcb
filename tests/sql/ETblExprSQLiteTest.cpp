// Differential test: expressions of the subset both dialects share, evaluated
// by this engine over a row double and by SQLite over the same row.
//
// Left out on purpose, because the dialects differ there:
// - "/" on two integers: SQLite divides integers, this dialect always gives a
//   Float;
// - "||" and "+" with numbers: here 1 || 2 adds (3) and 'a' + 'b' joins;
// - UPPER, LOWER, TRIM and LENGTH of NULL: here the empty string and 0, in
//   SQLite NULL;
// - comparisons between a text and a number: SQLite orders by storage
//   class, this dialect converts to the common type;
// - integer overflow: here integers wrap at 32 bits, SQLite has 64;
// - SUBSTRING with a start below 1 (SQLite counts the characters before the
//   string), and POS, which SQLite writes instr(string, part);
// - CASE and COALESCE, which this dialect does not have: NULL handling is
//   compared through the operators instead.
// LIKE is compared with SQLite's case_sensitive_like on, as this dialect's
// LIKE is case-sensitive.
#include "sql/ETblExpr.h"
#include "sql/ETblLexer.h"

#include "ExprTestUtil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

using namespace ember;
using namespace ember_test;

// A result in a form both engines can give: NULL, a number or a text.
struct Result {
    enum { Null, Number, Text } kind = Null;
    double number = 0;
    std::string text;

    bool operator==(const Result& o) const {
        if (kind != o.kind) return false;
        if (kind == Number) return std::fabs(number - o.number) <= 1e-9 * std::max(1.0, std::fabs(number));
        return kind == Null || text == o.text;
    }
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
    if (r.kind == Result::Null) return os << "NULL";
    if (r.kind == Result::Number) return os << r.number;
    return os << "'" << r.text << "'";
}

Result FromValue(const TETblValue& v) {
    Result r;
    if (v.IsNull) return r;
    if (v.DataType == rtl::ftString) {
        r.kind = Result::Text;
        r.text = GetStringValue(v);
        return r;
    }
    TETblValue f(v);
    ConvertValue(f, rtl::ftFloat);  // Booleans become 1 and 0, as in SQLite
    r.kind = Result::Number;
    std::memcpy(&r.number, f.Data, sizeof(double));
    return r;
}

class SQLiteDifferential : public ExprTest {
protected:
    void SetUp() override {
        ExprTest::SetUp();
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        Exec("PRAGMA case_sensitive_like = ON");
        Exec("CREATE TABLE t (i INTEGER, j INTEGER, f REAL, g REAL, s TEXT, u TEXT, n INTEGER, ns TEXT, w TEXT)");
        Exec("INSERT INTO t VALUES (3, -2, 2.5, 0.25, 'abc', 'Ab_x', NULL, NULL, 'caf\xC3\xA9 \xE2\x82\xAC')");
        row_.Add("t", "i", Int(3)).Add("t", "j", Int(-2)).Add("t", "f", Flt(2.5)).Add("t", "g", Flt(0.25));
        row_.Add("t", "s", Str("abc")).Add("t", "u", Str("Ab_x")).Add("t", "n", Null(rtl::ftInteger));
        row_.Add("t", "ns", Null(rtl::ftString));
        row_.Add("t", "w", Str("caf\xC3\xA9 \xE2\x82\xAC"));  // UTF-8 text
    }
    void TearDown() override {
        sqlite3_close(db_);
        ExprTest::TearDown();
    }
    void Exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

    Result SQLite(const std::string& expr) {
        Result r;
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT " + expr + " FROM t";
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_) << ": " << sql;
        if (st == nullptr) return r;
        if (sqlite3_step(st) == SQLITE_ROW) {
            switch (sqlite3_column_type(st, 0)) {
            case SQLITE_INTEGER:
            case SQLITE_FLOAT:
                r.kind = Result::Number;
                r.number = sqlite3_column_double(st, 0);
                break;
            case SQLITE_TEXT:
                r.kind = Result::Text;
                r.text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                break;
            default: break;
            }
        }
        sqlite3_finalize(st);
        return r;
    }

    Result Ember(const std::string& expr, bool condition) {
        TEmberLexer lexer(expr, nullptr);
        lexer.NextCommand();
        TETblExpression e(&lexer);
        if (condition) e.ParseCondition();
        else e.ParseValueExpression();
        TToken rest;
        EXPECT_FALSE(lexer.GetCurrentToken(rest)) << expr << ": stopped at " << rest.Text;
        e.BindSource(&row_);
        return FromValue(e.Evaluate());
    }

    sqlite3* db_ = nullptr;
    TestRow row_;
};

TEST_F(SQLiteDifferential, CommonExpressionsAgree) {
    struct Case {
        char kind;          // 'c' condition, 'v' value expression
        const char* ember;
        const char* sqlite; // nullptr: the same text
    } cases[] = {
        // arithmetic on small integers and floats, NULL operands
        {'v', "i + j * 2", nullptr},
        {'v', "i - j - 1", nullptr},
        {'v', "-i + -(j)", nullptr},
        {'v', "(i + 1) * (j - 1)", nullptr},
        {'v', "f * 2 + g", nullptr},
        {'v', "f / g", nullptr},
        {'v', "i / f", nullptr},
        {'v', "i * f - j", nullptr},
        {'v', "i + n", nullptr},
        {'v', "n * 2", nullptr},
        {'v', "f / 2.0 + 1", nullptr},
        // comparisons
        {'c', "i > j", nullptr},
        {'c', "i >= 3", nullptr},
        {'c', "f < i", nullptr},
        {'c', "j <> -2", nullptr},
        {'c', "s < u", nullptr},
        {'c', "s = 'abc'", nullptr},
        {'c', "s <= 'ab'", nullptr},
        {'c', "n = 1", nullptr},
        {'c', "n <> n", nullptr},
        {'c', "ns = 'x'", nullptr},
        // BETWEEN and IN with NULLs
        {'c', "i BETWEEN 1 AND 3", nullptr},
        {'c', "i NOT BETWEEN 4 AND 5", nullptr},
        {'c', "f BETWEEN 2.5 AND g", nullptr},
        {'c', "i BETWEEN 1 AND n", nullptr},
        {'c', "i BETWEEN 4 AND n", nullptr},
        {'c', "n BETWEEN 1 AND 2", nullptr},
        {'c', "i IN (1, 2, 3)", nullptr},
        {'c', "i IN (1, n)", nullptr},
        {'c', "i NOT IN (1, n)", nullptr},
        {'c', "i IN (n, 3)", nullptr},
        {'c', "s IN ('x', 'abc')", nullptr},
        {'c', "n IN (1)", nullptr},
        {'c', "f IN (2.5)", nullptr},
        // LIKE with ASCII
        {'c', "s LIKE 'a%'", nullptr},
        {'c', "s LIKE 'A%'", nullptr},
        {'c', "s LIKE '_b_'", nullptr},
        {'c', "u LIKE 'Ab%x'", nullptr},
        {'c', "s NOT LIKE '%c'", nullptr},
        {'c', "ns LIKE '%'", nullptr},
        {'c', "s LIKE ns", nullptr},
        {'c', "w LIKE '%\xC3\xA9%'", nullptr},
        {'c', "w LIKE 'caf%\xE2\x82\xAC%'", nullptr},
        {'c', "w LIKE '%\xE2\x82\xAC'", nullptr},
        {'c', "w LIKE '%\xC3\x89%'", nullptr},
        {'c', "w NOT LIKE 'Caf%'", nullptr},
        // IS NULL and three-valued logic
        {'c', "n IS NULL", nullptr},
        {'c', "ns IS NOT NULL", nullptr},
        {'c', "i + n IS NULL", nullptr},
        {'c', "n = 1 AND i = 4", nullptr},
        {'c', "i = 4 AND n = 1", nullptr},
        {'c', "n = 1 OR i = 3", nullptr},
        {'c', "n = 1 OR i = 4", nullptr},
        {'c', "NOT n = 1", nullptr},
        {'c', "NOT (i = 3 AND n = 1)", nullptr},
        {'c', "(n = 1) IS TRUE", nullptr},
        {'c', "(n = 1) IS NOT FALSE", nullptr},
        {'c', "(i = 3) IS NOT TRUE", nullptr},
        {'c', "NOT (i IN (1, n)) OR s = 'abc'", nullptr},
        // string functions
        {'v', "UPPER(s) || LOWER(u)", nullptr},
        {'v', "TRIM('  a b  ') || '|'", nullptr},
        {'v', "LTRIM('  a ') || '|'", nullptr},
        {'v', "RTRIM('  a ') || '|'", nullptr},
        {'v', "LENGTH(u)", nullptr},
        {'v', "LENGTH('')", nullptr},
        {'v', "SUBSTRING(s FROM 2 FOR 1)", "substr(s, 2, 1)"},
        {'v', "SUBSTRING(u, 2)", "substr(u, 2)"},
        {'v', "SUBSTRING(s, 4)", "substr(s, 4)"},
        {'v', "POS('c' IN s)", "instr(s, 'c')"},
        {'v', "POS('z', s)", "instr(s, 'z')"},
        {'v', "s || ns", nullptr},
        {'v', "s || '-' || u", nullptr},
        {'c', "UPPER(s) = 'ABC'", nullptr},
        // casts
        {'v', "CAST('12' AS INTEGER) + 1", nullptr},
        {'v', "CAST(i AS FLOAT) / 2", "CAST(i AS REAL) / 2"},
        {'v', "CAST(n AS INTEGER)", nullptr},
    };
    for (const auto& c : cases) {
        const std::string sqliteText = c.sqlite ? c.sqlite : c.ember;
        EXPECT_EQ(Ember(c.ember, c.kind == 'c'), SQLite(sqliteText)) << c.ember;
    }
}

}  // namespace
