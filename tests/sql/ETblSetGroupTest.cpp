// Set operations, grouping and computed select items, run over a folder
// database, a database file and memory and compared with SQLite's rows for
// the same statement over the same rows (as multisets unless the statement
// orders them).
//
// Left out on purpose, because the dialects differ there:
// - INTERSECT ALL and EXCEPT ALL, which SQLite lacks (and whose multiplicity
//   here is the left row's: checked on their own below);
// - precedence: INTERSECT binds tighter here, SQLite reads compound
//   operators left to right, so its statement nests the INTERSECT;
// - CORRESPONDING, which SQLite lacks: its statement names the pairs;
// - empty texts (stored here as NULL) and text order (the locale's
//   collation here): the texts are lower-case ASCII words or NULL;
// - the column order of *: here the stored fields first, the record id last.

#include "SelectTestUtil.h"

#include "sql/ETblAOGroupBy.h"
#include "sql/ETblAOUnion.h"
#include "support/ErrorCode.h"

#include <gtest/gtest.h>

namespace {

using namespace seltest;

struct Row {
    std::optional<int> g, n;
    const char* w;  // nullptr: NULL
    std::optional<double> f;
};

// Small values with NULLs and repeats, so that groups, duplicates and
// NULL-only groups all occur.
std::vector<Row> MakeRows(int count, std::uint32_t seed) {
    auto next = [&seed](std::uint32_t mod) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>(((seed >> 16) & 0x7fff) % mod);
    };
    const char* words[] = {"ant", "bee", "cat"};
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) {
        Row r{};
        if (next(6) != 0) r.g = next(4);
        if (next(5) != 0) r.n = next(5);
        r.w = next(5) != 0 ? words[next(3)] : nullptr;
        if (next(4) != 0) r.f = next(6) * 0.5;
        rows.push_back(r);
    }
    return rows;
}

class SetGroupTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        store_ = std::make_unique<Store>(GetParam());
        context_ = std::make_unique<TestQueryContext>(*store_);
        left_ = TableNameFor("SgLeft", GetParam());
        right_ = TableNameFor("SgRight", GetParam());
        Fill(left_, MakeRows(30, 7));
        Fill(right_, MakeRows(24, 99));
    }
    void TearDown() override {
        for (const std::string& name : {left_, right_}) DeleteTableIfThere(*store_, name);
        context_.reset();
        store_.reset();
    }
    void Fill(const std::string& table, const std::vector<Row>& rows) {
        CreateTable(*store_, table, [](rtl::TFieldDefs& f, rtl::TIndexDefs&) {
            f.Add("ID", rtl::ftAutoInc);
            f.Add("G", rtl::ftInteger);
            f.Add("N", rtl::ftInteger);
            f.Add("W", rtl::ftString, 6);
            f.Add("F", rtl::ftFloat);
        });
        auto t = OpenTable(*store_, table);
        lite_.Exec("CREATE TABLE " + table + " (G INTEGER, N INTEGER, W TEXT, F REAL, ID INTEGER)");
        auto text = [](const auto& v) { return v ? FloatText(static_cast<double>(*v)) : std::string("NULL"); };
        int id = 0;
        for (const Row& r : rows) {
            t->Append();
            if (r.g) t->FieldByName("G")->SetAsInteger(*r.g);
            if (r.n) t->FieldByName("N")->SetAsInteger(*r.n);
            if (r.w != nullptr) t->FieldByName("W")->SetAsString(r.w);
            if (r.f) t->FieldByName("F")->SetAsFloat(*r.f);
            t->Post();
            lite_.Exec("INSERT INTO " + table + " VALUES (" + text(r.g) + ", " + text(r.n) + ", " +
                       (r.w != nullptr ? std::string("'") + r.w + "'" : std::string("NULL")) + ", " + text(r.f) +
                       ", " + std::to_string(++id) + ")");
        }
    }
    // "L" and "R" stand for the two tables.
    std::string Q(const std::string& text) const {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const bool word = (c == 'L' || c == 'R') && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) &&
                              (i + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 1])));
            out += word ? (c == 'L' ? left_ : right_) : std::string(1, c);
        }
        return out;
    }

    struct Case {
        std::string ember;
        std::string sqlite = {};  // empty: the same text
        bool ordered = false;
    };
    void Compare(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const std::string ember = Q(c.ember);
            Rows expected = lite_.Query(Q(c.sqlite.empty() ? c.ember : c.sqlite));
            Rows actual;
            try {
                actual = RunQuery(*context_, ember);
            } catch (const std::exception& e) {
                ADD_FAILURE() << c.ember << ": " << e.what();
                continue;
            }
            if (!c.ordered) {
                expected = Sorted(expected);
                actual = Sorted(actual);
            }
            EXPECT_EQ(actual, expected) << c.ember;
        }
    }

    std::unique_ptr<Store> store_;
    std::unique_ptr<TestQueryContext> context_;
    std::string left_, right_;
    SQLite lite_;
};

TEST_P(SetGroupTest, SetOperationsMatchSQLite) {
    Compare({
        {"SELECT G FROM L UNION SELECT G FROM R"},
        {"SELECT G, W FROM L UNION ALL SELECT N, W FROM R"},
        {"SELECT G, W FROM L INTERSECT SELECT G, W FROM R"},
        {"SELECT N FROM L INTERSECT SELECT N FROM R"},
        {"SELECT N, W FROM L EXCEPT SELECT G, W FROM R"},
        {"SELECT N FROM L MINUS SELECT G FROM R", "SELECT N FROM L EXCEPT SELECT G FROM R"},
        {"SELECT G, N FROM L WHERE F > 1 UNION SELECT G, N FROM R WHERE W = 'ant'"},
        {"SELECT G FROM L UNION SELECT N FROM R INTERSECT SELECT G FROM R",
         "SELECT G FROM L UNION SELECT * FROM (SELECT N FROM R INTERSECT SELECT G FROM R)"},
        {"SELECT G FROM L EXCEPT SELECT N FROM R UNION ALL SELECT G FROM R"},
        {"(SELECT G FROM L UNION SELECT N FROM R) EXCEPT SELECT G FROM R WHERE G > 1",
         "SELECT G FROM L UNION SELECT N FROM R EXCEPT SELECT G FROM R WHERE G > 1"},
        // A record id pairs with an Integer.
        {"SELECT ID FROM L UNION SELECT N FROM R"},
        {"SELECT ID FROM L INTERSECT SELECT N FROM R"},
        {"SELECT N FROM L EXCEPT SELECT ID FROM R"},
        {"SELECT G, N FROM L UNION CORRESPONDING SELECT N, G FROM R",
         "SELECT G, N FROM L UNION SELECT G, N FROM R"},
        {"SELECT G, N, W FROM L UNION ALL CORRESPONDING BY (N) SELECT W, N FROM R",
         "SELECT N FROM L UNION ALL SELECT N FROM R"},
        {"SELECT G AS X, W FROM L EXCEPT CORRESPONDING SELECT N AS X, F FROM R",
         "SELECT G FROM L EXCEPT SELECT N FROM R"},
        {"SELECT * FROM L UNION SELECT * FROM R"},
        {"SELECT W FROM L WHERE G > 100 UNION SELECT W FROM R"},
        {"SELECT W FROM L WHERE G > 100 INTERSECT SELECT W FROM R"},
        {"SELECT W FROM L WHERE G > 100 UNION ALL SELECT W FROM R WHERE G > 100"},
        {"SELECT G, COUNT(*) FROM L GROUP BY G UNION ALL SELECT G, COUNT(*) FROM R GROUP BY G"},
        {"SELECT G FROM L UNION SELECT N FROM R ORDER BY G DESC", "", true},
        {"SELECT DISTINCT G FROM L UNION ALL SELECT G FROM R WHERE N > 2"},
        {"SELECT G + 1, W FROM L UNION SELECT N, W FROM R"},
        {"SELECT G AS X, N AS X FROM L UNION SELECT N, G FROM R"},
    });
}

TEST_P(SetGroupTest, GroupingAndComputedItemsMatchSQLite) {
    Compare({
        {"SELECT G, COUNT(*) FROM L GROUP BY G", "", false},
        {"SELECT G, COUNT(*) FROM L GROUP BY G ORDER BY G", "", true},
        {"SELECT G, COUNT(N), SUM(N), MIN(W), MAX(F) FROM L GROUP BY G"},
        {"SELECT G, AVG(F), AVG(N) FROM L GROUP BY G"},
        {"SELECT G, N, COUNT(*), MAX(W) FROM L GROUP BY G, N"},
        {"SELECT W, COUNT(DISTINCT N), SUM(DISTINCT G) FROM L GROUP BY W"},
        {"SELECT COUNT(*), COUNT(W), SUM(N), MIN(N), MAX(W), AVG(F) FROM L"},
        {"SELECT COUNT(*), SUM(N), MAX(W) FROM L WHERE G > 100"},
        // No row to read the plain columns from: they are NULL.
        {"SELECT COUNT(*), N + 1, UPPER(W) FROM L WHERE G > 100", "SELECT COUNT(*), NULL, NULL FROM L WHERE G > 100"},
        {"SELECT G, COUNT(*) FROM L WHERE G > 100 GROUP BY G"},
        {"SELECT G, COUNT(*) FROM L GROUP BY G HAVING COUNT(*) > 7"},
        {"SELECT G, SUM(N) FROM L WHERE F IS NOT NULL GROUP BY G HAVING SUM(N) >= 5 AND MIN(N) < 2"},
        {"SELECT W, MAX(N) FROM L GROUP BY W HAVING W > 'ant'"},
        // HAVING without GROUP BY: the whole input is one group.
        {"SELECT COUNT(*) FROM L HAVING COUNT(*) > 5"},
        {"SELECT COUNT(*) FROM L HAVING COUNT(*) > 500"},
        {"SELECT G, COUNT(*) AS C FROM L GROUP BY G ORDER BY C DESC, G", "", true},
        {"SELECT DISTINCT G FROM L GROUP BY G"},
        {"SELECT G * 10 + 1, COUNT(*) FROM L GROUP BY G"},
        {"SELECT G, COUNT(*) AS C FROM L GROUP BY G HAVING C > 6"},
        {"SELECT TOP 2 G, COUNT(*) FROM L GROUP BY G ORDER BY G DESC",
         "SELECT G, COUNT(*) FROM L GROUP BY G ORDER BY G DESC LIMIT 2", true},
        {"SELECT G, COUNT(*) * 2, SUM(N) + 1 FROM L GROUP BY G"},
        {"SELECT N + 1, G * 2 FROM L"},
        {"SELECT UPPER(W), N FROM L WHERE G = 1"},
        {"SELECT N * F AS P FROM L WHERE P > 1"},
        {"SELECT N - G, W FROM L ORDER BY N, W", "", false},
    });
}

// A name in a select list, WHERE, GROUP BY or an aggregate is the input's
// column before it is an alias of the select list; ORDER BY names the
// output, so there an alias comes first (as in SQLite).
TEST_P(SetGroupTest, ColumnNamesComeBeforeAliasesMatchSQLite) {
    Compare({
        {"SELECT G AS N, N FROM L"},
        {"SELECT N AS G, G FROM L"},
        {"SELECT N, G AS N FROM L"},
        {"SELECT G AS N, N FROM L UNION SELECT G, N FROM R"},
        {"SELECT G AS N, N FROM L UNION ALL SELECT N, G FROM R"},
        {"SELECT G AS N, N FROM L EXCEPT SELECT N, N FROM R"},
        {"SELECT W AS G, G FROM L UNION SELECT W, N FROM R"},
        {"SELECT G AS N, N FROM L WHERE N = 1"},
        {"SELECT N * 2 AS G, G FROM L WHERE G > 1"},
        {"SELECT G AS N, COUNT(N) FROM L GROUP BY G"},
        {"SELECT L.G AS N, R.N FROM L INNER JOIN R ON L.ID = R.ID WHERE R.N > 1"},
        {"SELECT G AS N, N, ID FROM L ORDER BY N, ID", "", true},
        {"SELECT N AS G, ID FROM L ORDER BY G DESC, ID", "", true},
        {"SELECT N, G AS N, ID FROM L ORDER BY N, ID", "", true},
        {"SELECT G AS N, COUNT(*) AS C FROM L GROUP BY G HAVING C > 3 ORDER BY N", "", true},
        // An alias still answers a name no column has.
        {"SELECT N * 2 AS D, ID FROM L WHERE D > 2 ORDER BY D, ID", "", true},
    });
}

// Random statements of a small grammar: set operations of two or three
// filtered selects, and groupings with aggregates and HAVING.
TEST_P(SetGroupTest, RandomStatementsMatchSQLite) {
    std::uint32_t seed = 2026;
    auto pick = [&seed](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    const char* columns[] = {"G", "N", "ID"};
    const char* tables[] = {"L", "R"};
    const char* comparisons[] = {"=", "<>", "<", ">=", "IS NULL", "IS NOT NULL"};
    auto condition = [&](const std::string& column) {
        const std::string op = comparisons[pick(6)];
        return column + " " + op + (op.find("NULL") != std::string::npos ? "" : " " + std::to_string(pick(5)));
    };
    auto leaf = [&](int width) {
        std::string sql = "SELECT ";
        for (int i = 0; i < width; ++i) sql += std::string(i > 0 ? ", " : "") + columns[pick(3)];
        sql += std::string(" FROM ") + tables[pick(2)];
        if (pick(2) == 0) sql += " WHERE " + condition(columns[pick(3)]);
        return sql;
    };
    const char* setOps[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
    const char* aggregates[] = {"COUNT(*)", "COUNT(%)", "SUM(%)", "MIN(%)", "MAX(%)", "COUNT(DISTINCT %)", "AVG(%)"};
    auto aggregate = [&] {
        std::string a = aggregates[pick(7)];
        if (const auto at = a.find('%'); at != std::string::npos) a.replace(at, 1, pick(2) == 0 ? "N" : "G");
        return a;
    };
    std::vector<Case> cases;
    for (int k = 0; k < 60; ++k) {
        const int width = 1 + static_cast<int>(pick(2));
        const std::string a = leaf(width), b = leaf(width);
        const std::string op1 = setOps[pick(4)];
        if (pick(2) == 0) {
            cases.push_back({a + " " + op1 + " " + b});
            continue;
        }
        const std::string c = leaf(width);
        const std::string op2 = setOps[pick(4)];
        // INTERSECT binds tighter here; SQLite reads left to right.
        const bool nest = op2 == "INTERSECT" && op1 != "INTERSECT";
        cases.push_back({a + " " + op1 + " " + b + " " + op2 + " " + c,
                         nest ? a + " " + op1 + " SELECT * FROM (" + b + " " + op2 + " " + c + ")" : std::string()});
    }
    for (int k = 0; k < 60; ++k) {
        const bool two = pick(3) == 0;
        const std::string groups = two ? "G, W" : (pick(2) == 0 ? "G" : "W");
        std::string sql = "SELECT " + groups + ", " + aggregate();
        if (pick(2) == 0) sql += ", " + aggregate();
        sql += std::string(" FROM ") + tables[pick(2)];
        if (pick(3) == 0) sql += " WHERE " + condition("N");
        sql += " GROUP BY " + groups;
        if (pick(2) == 0) sql += " HAVING " + aggregate() + " > " + std::to_string(pick(4));
        cases.push_back({sql});
    }
    Compare(cases);
}

TEST_P(SetGroupTest, AllKeepsTheLeftMultiplicity) {
    // INTERSECT ALL keeps every left row that has an equal right row, EXCEPT
    // ALL every left row that has none (NULLs equal each other).
    const std::string l = Q("SELECT N FROM L");
    const std::string r = Q("SELECT G FROM R");
    Rows intersect, except;
    const Rows right = Sorted(lite_.Query(Q("SELECT DISTINCT G FROM R")));
    for (const std::string& v : lite_.Query(Q("SELECT N FROM L")))
        (std::binary_search(right.begin(), right.end(), v) ? intersect : except).push_back(v);
    EXPECT_EQ(Sorted(RunQuery(*context_, l + " INTERSECT ALL " + r)), Sorted(intersect));
    EXPECT_EQ(Sorted(RunQuery(*context_, l + " EXCEPT ALL " + r)), Sorted(except));
}

TEST_P(SetGroupTest, OperatorTreesAndTheirWorkTables) {
    std::string workTable;
    {
        Executed e = Execute(*context_, Q("SELECT G FROM L UNION SELECT N FROM R"));
        auto* root = dynamic_cast<TEmberAOUnion*>(e.cursor->GetRoot());
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->Kind, ukUnion);
        EXPECT_TRUE(root->Materialized);
        // The inputs went with their rows copied.
        EXPECT_EQ(root->LeftChild, nullptr);
        EXPECT_EQ(root->RightChild, nullptr);
        workTable = root->Result->TableName();
        EXPECT_TRUE(MemoryTableExists(workTable));
        EXPECT_EQ(ResultColumns(e), std::vector<std::string>{"G"});
    }
    EXPECT_FALSE(MemoryTableExists(workTable));

    // Built, not opened: the shapes below the root are still there.
    struct Shape {
        std::string sql;
        bool grouping;
        bool tableExprBelow;  // else a table operator
    };
    for (const Shape& s : std::vector<Shape>{{"SELECT G, COUNT(*) FROM L GROUP BY G", true, false},
                                            {"SELECT COUNT(*) FROM L", true, false},
                                            {"SELECT N + 1 FROM L", false, true}}) {
        TEmberLexer lexer(Q(s.sql), nullptr);
        lexer.NextCommand();
        auto command = ParseSQLCommand(&lexer);
        auto* cursor = dynamic_cast<TEmberSQLCursorCommand*>(command.get());
        ASSERT_NE(cursor, nullptr);
        cursor->Context = context_.get();
        std::unique_ptr<TEmberAO> root = cursor->BuildAO(nullptr);
        if (s.grouping) {
            auto* g = dynamic_cast<TEmberAOGroupBy*>(root.get());
            ASSERT_NE(g, nullptr) << s.sql;
            EXPECT_EQ(g->WholeInput, s.sql.find("GROUP") == std::string::npos);
            EXPECT_NE(dynamic_cast<TEmberAOTable*>(g->LeftChild.get()), nullptr) << s.sql;
        } else {
            auto* t = dynamic_cast<TEmberAOTableExpr*>(root.get());
            ASSERT_NE(t, nullptr) << s.sql;
            EXPECT_NE(dynamic_cast<TEmberAOTable*>(t->LeftChild.get()), nullptr) << s.sql;
        }
        root->Open(false);
        workTable = root->Result->TableName();
        EXPECT_TRUE(MemoryTableExists(workTable)) << s.sql;
        root.reset();
        EXPECT_FALSE(MemoryTableExists(workTable)) << s.sql;
    }
}

TEST_P(SetGroupTest, FaultsRaiseTheirCodes) {
    struct Case {
        std::string sql;
        int code;
    };
    const Case cases[] = {
        // Positional pairing needs equal column counts, on either side.
        {"SELECT G, N FROM L UNION SELECT G FROM R", 35},
        {"SELECT G FROM L INTERSECT SELECT G, N FROM R", 35},
        // Columns of different types are refused, not left out.
        {"SELECT W FROM L UNION SELECT G FROM R", 38},
        {"SELECT G, W FROM L EXCEPT SELECT G, F FROM R", 38},
        {"SELECT W AS G FROM L UNION CORRESPONDING SELECT G FROM R", 38},
        {"SELECT G AS X FROM L UNION CORRESPONDING SELECT N AS Y FROM R", 36},
        {"SELECT G FROM L UNION CORRESPONDING BY (Nope) SELECT G FROM R", 36},
        {"SELECT G, N FROM L GROUP BY G", 49},
        {"SELECT N, COUNT(*) FROM L", 49},
        {"SELECT Nope FROM L GROUP BY G", 48},
        {"SELECT G FROM L GROUP BY Nope", 46},
        {"SELECT G FROM L UNION SELECT N FROM R ORDER BY Nope", 1051},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorCode([&] { Execute(*context_, Q(c.sql)); }), c.code) << c.sql;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SetGroupTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
