// Joins of every kind, run over a folder database, a database file and memory
// and compared with SQLite's rows for the same statement over the same rows,
// as multisets.
//
// Left out on purpose, because the dialects differ there:
// - SELECT * over a join: here every column of both inputs (a USING or
//   NATURAL column twice, the record id last), so the statements name their
//   columns;
// - keys of different types: SQLite compares a text column with an integer
//   by affinity; here both are brought to their common type (checked on
//   its own below);
// - empty texts (stored here as NULL): the texts are lower-case words.

#include "SelectTestUtil.h"

#include "sql/ETblAOJoin.h"
#include "support/ErrorCode.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace seltest;

struct Row {
    std::optional<int> k, x;
    const char* w;  // nullptr: NULL
    const char* s;  // a number as text, nullptr: NULL
};

// Few distinct keys with NULLs and repeats, so that groups of equal keys,
// unmatched rows and NULL keys all occur on both sides.
std::vector<Row> MakeRows(int count, std::uint32_t seed) {
    auto next = [&seed](std::uint32_t mod) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>(((seed >> 16) & 0x7fff) % mod);
    };
    const char* words[] = {"ant", "bee", "cat"};
    // Sorted as texts and as numbers these come in different orders.
    const char* numbers[] = {"1", "2", "9", "10", "02", "30"};
    std::vector<Row> rows;
    for (int i = 0; i < count; ++i) {
        Row r{};
        if (next(6) != 0) r.k = next(5);
        if (next(5) != 0) r.x = next(4);
        r.w = next(5) != 0 ? words[next(3)] : nullptr;
        r.s = next(6) != 0 ? numbers[next(6)] : nullptr;
        rows.push_back(r);
    }
    return rows;
}

class JoinTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        store_ = std::make_unique<Store>(GetParam());
        context_ = std::make_unique<TestQueryContext>(*store_);
        const char* bases[] = {"JnA", "JnB", "JnC", "JnE"};
        const int sizes[] = {14, 11, 9, 0};
        for (int i = 0; i < 4; ++i) {
            names_.push_back(TableNameFor(bases[i], GetParam()));
            Fill(names_.back(), MakeRows(sizes[i], 17u + 31u * static_cast<std::uint32_t>(i)));
        }
    }
    void TearDown() override {
        for (const std::string& name : names_) DeleteTableIfThere(*store_, name);
        context_.reset();
        store_.reset();
    }
    void Fill(const std::string& table, const std::vector<Row>& rows) {
        CreateTable(*store_, table, [](rtl::TFieldDefs& f, rtl::TIndexDefs&) {
            f.Add("ID", rtl::ftAutoInc);
            f.Add("K", rtl::ftInteger);
            f.Add("X", rtl::ftInteger);
            f.Add("W", rtl::ftString, 6);
            f.Add("S", rtl::ftString, 4);
        });
        auto t = OpenTable(*store_, table);
        lite_.Exec("CREATE TABLE " + table + " (K INTEGER, X INTEGER, W TEXT, S TEXT, ID INTEGER)");
        auto number = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("NULL"); };
        auto text = [](const char* v) { return v != nullptr ? "'" + std::string(v) + "'" : std::string("NULL"); };
        int id = 0;
        for (const Row& r : rows) {
            t->Append();
            if (r.k) t->FieldByName("K")->SetAsInteger(*r.k);
            if (r.x) t->FieldByName("X")->SetAsInteger(*r.x);
            if (r.w != nullptr) t->FieldByName("W")->SetAsString(r.w);
            if (r.s != nullptr) t->FieldByName("S")->SetAsString(r.s);
            t->Post();
            lite_.Exec("INSERT INTO " + table + " VALUES (" + number(r.k) + ", " + number(r.x) + ", " + text(r.w) +
                       ", " + text(r.s) + ", " + std::to_string(++id) + ")");
        }
    }
    // "{a}", "{b}", "{c}" and "{e}" (empty) stand for the tables.
    std::string Q(std::string text) const {
        const char* marks[] = {"{a}", "{b}", "{c}", "{e}"};
        for (int i = 0; i < 4; ++i)
            for (std::size_t at; (at = text.find(marks[i])) != std::string::npos;)
                text.replace(at, 3, names_[static_cast<std::size_t>(i)]);
        return text;
    }

    struct Case {
        std::string ember;
        std::string sqlite = {};  // empty: the same text
    };
    void Compare(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const Rows expected = Sorted(lite_.Query(Q(c.sqlite.empty() ? c.ember : c.sqlite)));
            Rows actual;
            try {
                actual = Sorted(RunQuery(*context_, Q(c.ember)));
            } catch (const std::exception& e) {
                ADD_FAILURE() << c.ember << ": " << e.what();
                continue;
            }
            EXPECT_EQ(actual, expected) << c.ember;
        }
    }
    std::unique_ptr<TEmberAO> Build(const std::string& sql) {
        lexer_ = std::make_unique<TEmberLexer>(Q(sql), nullptr);
        lexer_->NextCommand();
        command_ = ParseSQLCommand(lexer_.get());
        auto* cursor = dynamic_cast<TEmberSQLCursorCommand*>(command_.get());
        if (cursor == nullptr) throw std::runtime_error("not a cursor statement: " + sql);
        cursor->Context = context_.get();
        return cursor->BuildAO(nullptr);
    }

    std::unique_ptr<Store> store_;
    std::unique_ptr<TestQueryContext> context_;
    std::vector<std::string> names_;
    SQLite lite_;
    std::unique_ptr<TEmberLexer> lexer_;
    std::unique_ptr<TEmberSQLCommand> command_;
};

TEST_P(JoinTest, KeyJoinsMatchSQLite) {
    Compare({
        {"SELECT a.ID, b.ID FROM {a} a JOIN {b} b ON a.K = b.K"},
        {"SELECT a.ID, b.ID FROM {a} a INNER JOIN {b} b ON b.K = a.K"},
        {"SELECT a.ID, b.ID, b.X FROM {a} a LEFT JOIN {b} b ON a.K = b.K"},
        {"SELECT a.ID, b.ID, a.W FROM {a} a RIGHT OUTER JOIN {b} b ON a.K = b.K"},
        {"SELECT a.ID, b.ID FROM {a} a FULL JOIN {b} b ON a.K = b.K"},
        {"SELECT a.ID, b.ID FROM {a} a FULL OUTER JOIN {b} b ON a.K = b.K AND a.X = b.X"},
        {"SELECT a.ID, b.ID FROM {a} a JOIN {b} b ON a.K = b.K AND b.X = a.X AND a.W = b.W"},
        {"SELECT a.ID, b.ID, a.K, b.X FROM {a} a JOIN {b} b USING (K)"},
        {"SELECT a.ID, b.ID FROM {a} a LEFT JOIN {b} b USING (K, X)"},
        {"SELECT a.ID, b.ID FROM {a} a NATURAL JOIN {b} b"},
        {"SELECT a.ID, b.ID FROM {a} a NATURAL LEFT JOIN {b} b"},
        {"SELECT a.K, b.K FROM {a} a JOIN {a} b ON a.K = b.K"},
        {"SELECT a.ID, b.ID FROM {a} a CROSS JOIN {b} b"},
        {"SELECT a.ID, b.ID FROM {a} a, {b} b"},
        {"SELECT a.ID, b.ID FROM {a} a, {b} b WHERE a.K = b.K"},
        {"SELECT a.ID, b.ID FROM {a} a, {b} b WHERE b.K = a.K AND a.W = 'ant'"},
        {"SELECT DISTINCT a.K, b.W FROM {a} a JOIN {b} b ON a.K = b.K"},
        {"SELECT a.X + b.X, a.W FROM {a} a JOIN {b} b ON a.K = b.K WHERE b.W <> 'cat'"},
        {"SELECT a.K, COUNT(*), SUM(b.X) FROM {a} a LEFT JOIN {b} b ON a.K = b.K GROUP BY a.K"},
        {"SELECT a.ID, b.ID FROM {a} a JOIN {b} b ON a.K = b.K WHERE a.X > 1 AND b.W IS NOT NULL"},
    });
}

// A grouping over a join sorts the joined rows in memory: groups of texts
// and integers from either side, NULL keys from unmatched rows, the join's
// own condition, HAVING, and the groups in the order of their keys.
TEST_P(JoinTest, GroupingOverJoinsMatchesSQLite) {
    Compare({
        {"SELECT b.W, COUNT(*), SUM(a.X), MIN(a.ID), MAX(b.ID) FROM {a} a JOIN {b} b ON a.K = b.K GROUP BY b.W"},
        {"SELECT a.W, b.X, COUNT(*) FROM {a} a JOIN {b} b ON a.K = b.K GROUP BY a.W, b.X"},
        {"SELECT b.S, COUNT(a.ID) FROM {a} a LEFT JOIN {b} b ON a.K = b.K GROUP BY b.S"},
        {"SELECT a.K, b.W, COUNT(*) FROM {a} a FULL JOIN {b} b ON a.K = b.K GROUP BY a.K, b.W"},
        {"SELECT a.W, COUNT(*) FROM {a} a JOIN {b} b ON a.K = b.K AND a.X < b.X GROUP BY a.W"},
        {"SELECT a.W, SUM(c.X) FROM {a} a, {b} b, {c} c WHERE a.K = b.K AND b.X = c.X GROUP BY a.W"},
        {"SELECT b.W, COUNT(*) FROM {a} a JOIN {b} b ON a.K = b.K GROUP BY b.W HAVING COUNT(*) > 2"},
        {"SELECT e.W, COUNT(*) FROM {a} a JOIN {e} e ON a.K = e.K GROUP BY e.W"},
        // Every aggregate reads its operand in the joined row, NULLs from
        // unmatched rows and empty inputs included.
        {"SELECT a.W, AVG(b.X), SUM(b.X), COUNT(b.X), MIN(b.X), MAX(b.X) FROM {a} a LEFT JOIN {b} b ON a.K = b.K "
         "GROUP BY a.W"},
        {"SELECT b.X, MIN(a.W), MAX(a.W), MIN(b.S), MAX(a.S) FROM {a} a JOIN {b} b ON a.K = b.K GROUP BY b.X"},
        {"SELECT a.K, AVG(a.X + b.X), COUNT(DISTINCT b.W) FROM {a} a JOIN {b} b ON a.K = b.K GROUP BY a.K"},
        {"SELECT COUNT(*), AVG(b.X), MIN(a.W), MAX(b.ID) FROM {a} a JOIN {b} b ON a.K = b.K"},
        {"SELECT COUNT(*), SUM(e.X), AVG(e.X), MIN(e.W) FROM {a} a JOIN {e} e ON a.K = e.K"},
        {"SELECT e.W, AVG(a.X), MAX(a.W) FROM {a} a LEFT JOIN {e} e ON a.K = e.K GROUP BY e.W"},
    });
    const Rows inOrder =
        RunQuery(*context_, Q("SELECT a.W, b.X, COUNT(*) FROM {a} a LEFT JOIN {b} b ON a.K = b.K GROUP BY a.W, b.X"));
    EXPECT_EQ(inOrder, lite_.Query(Q("SELECT a.W, b.X, COUNT(*) FROM {a} a LEFT JOIN {b} b ON a.K = b.K "
                                     "GROUP BY a.W, b.X ORDER BY a.W, b.X")));
}

// Conditions that are not keys: the filtered comma join, non-equi ON
// conditions, and what an outer join keeps.
TEST_P(JoinTest, ConditionsMatchSQLite) {
    Compare({
        // Pushed to a join that is not materialised, the condition must still hold.
        {"SELECT a.ID, b.ID FROM {a} a, {b} b WHERE a.X > b.X"},
        {"SELECT a.ID, b.ID, c.ID FROM {a} a, {b} b, {c} c WHERE a.X > b.X"},
        {"SELECT a.ID, b.ID, c.ID FROM {a} a, {b} b, {c} c WHERE a.K = b.K AND b.X < c.X AND a.W = c.W"},
        {"SELECT a.ID, b.ID, c.ID FROM {a} a, {b} b, {c} c WHERE a.X > b.X AND c.K = a.K AND c.W <> b.W"},
        {"SELECT a.ID, b.ID FROM {a} a JOIN {b} b ON a.X < b.X"},
        {"SELECT a.ID, b.ID FROM {a} a JOIN {b} b ON a.K = b.K AND a.X < b.X"},
        // The rest of an outer join's ON decides the matches, not the rows.
        {"SELECT a.ID, b.ID FROM {a} a LEFT JOIN {b} b ON a.K = b.K AND b.X > 1"},
        {"SELECT a.ID, b.ID FROM {a} a LEFT JOIN {b} b ON a.K = b.K AND a.X > 1"},
        {"SELECT a.ID, b.ID FROM {a} a RIGHT JOIN {b} b ON a.K = b.K AND a.W = 'ant'"},
        {"SELECT a.ID, b.ID FROM {a} a FULL JOIN {b} b ON a.K = b.K AND a.X < b.X"},
        {"SELECT a.ID, b.ID FROM {a} a LEFT JOIN {b} b ON a.X < b.X"},
        {"SELECT a.ID, b.ID FROM {a} a FULL JOIN {b} b ON a.X = b.K + 1"},
        // WHERE filters the outer join's rows; its equalities are no keys.
        {"SELECT a.ID, b.ID FROM {a} a LEFT JOIN {b} b ON a.X > b.X WHERE a.K = b.K"},
        {"SELECT a.ID FROM {a} a LEFT JOIN {b} b ON a.K = b.K WHERE b.K IS NULL"},
        {"SELECT a.ID, b.ID FROM {a} a RIGHT JOIN {b} b ON a.K = b.K WHERE a.W = 'bee' OR a.W IS NULL"},
        // Three tables.
        {"SELECT a.ID, b.ID, c.ID FROM {a} a JOIN {b} b ON a.K = b.K LEFT JOIN {c} c ON b.X = c.X"},
        {"SELECT a.ID, b.ID, c.ID FROM {a} a LEFT JOIN {b} b ON a.K = b.K JOIN {c} c ON a.X = c.X "
         "WHERE c.W IS NOT NULL"},
        {"SELECT a.ID, b.ID, c.ID FROM {a} a FULL JOIN {b} b ON a.K = b.K FULL JOIN {c} c ON b.K = c.K"},
        {"SELECT a.ID, b.ID, c.ID FROM {a} a JOIN {b} b ON a.K = b.K, {c} c WHERE c.X = b.X AND a.W < c.W"},
        {"SELECT a.ID, b.ID, c.ID FROM {a} a JOIN {b} b JOIN {c} c ON b.K = c.K ON a.X = b.X",
         "SELECT a.ID, b.ID, c.ID FROM {a} a JOIN ({b} b JOIN {c} c ON b.K = c.K) ON a.X = b.X"},
    });
}

TEST_P(JoinTest, EmptyInputsKeepThePreservedSide) {
    Compare({
        {"SELECT a.ID, e.ID FROM {a} a LEFT JOIN {e} e ON a.K = e.K"},
        {"SELECT a.ID, e.ID FROM {e} e RIGHT JOIN {a} a ON a.K = e.K"},
        {"SELECT a.ID, e.ID FROM {a} a FULL JOIN {e} e ON a.K = e.K"},
        {"SELECT a.ID, e.ID FROM {e} e FULL JOIN {a} a ON a.K = e.K"},
        {"SELECT a.ID, e.ID FROM {e} e LEFT JOIN {a} a ON a.K = e.K"},
        {"SELECT a.ID, e.ID FROM {a} a JOIN {e} e ON a.K = e.K"},
        {"SELECT a.ID, e.ID FROM {a} a, {e} e"},
        {"SELECT a.ID, e.ID FROM {a} a LEFT JOIN {e} e ON a.X < e.X"},
        // A filtered input with no rows left is as empty.
        {"SELECT a.ID, b.ID FROM {a} a LEFT JOIN {b} b ON a.K = b.K AND b.K > 100"},
    });
}

// Keys of different types are sorted and merged in their common type: the
// join finds what the comparison finds over every pair.
TEST_P(JoinTest, MixedTypeKeysMatchTheComparison) {
    for (const std::string& on : {std::string("a.K = b.S"), std::string("b.S = a.K"), std::string("a.S = b.X")}) {
        const Rows byKeys = Sorted(RunQuery(*context_, Q("SELECT a.ID, b.ID FROM {a} a JOIN {b} b ON " + on)));
        const Rows byPairs =
            Sorted(RunQuery(*context_, Q("SELECT a.ID, b.ID FROM {a} a CROSS JOIN {b} b WHERE " + on)));
        EXPECT_FALSE(byPairs.empty()) << on;
        EXPECT_EQ(byKeys, byPairs) << on;
    }
}

TEST_P(JoinTest, OperatorTreesAndTheirWorkTables) {
    struct Shape {
        std::string sql;
        std::uint8_t type;
        std::size_t keys;
        bool filter;  // a condition waits on the join
    };
    const Shape shapes[] = {
        {"SELECT a.K FROM {a} a JOIN {b} b ON a.K = b.K AND a.X = b.X", jtInner, 2, false},
        {"SELECT a.K FROM {a} a JOIN {b} b ON a.K = b.K AND a.X < b.X", jtInner, 1, true},
        {"SELECT a.K FROM {a} a, {b} b WHERE a.K = b.K", jtInner, 1, false},
        {"SELECT a.K FROM {a} a, {b} b WHERE a.X > b.X", jtCross, 0, true},
        {"SELECT a.K FROM {a} a CROSS JOIN {b} b", jtCross, 0, false},
        // WHERE equalities are no keys of an outer join, and stay above it.
        {"SELECT a.K FROM {a} a LEFT JOIN {b} b ON a.K = b.K WHERE a.X = b.X", jtLeft, 1, true},
        {"SELECT a.K FROM {a} a FULL JOIN {b} b USING (K)", jtFull, 1, false},
    };
    for (const Shape& s : shapes) {
        std::unique_ptr<TEmberAO> root = Build(s.sql);
        auto* join = dynamic_cast<TEmberAOJoin*>(root.get());
        ASSERT_NE(join, nullptr) << s.sql;
        EXPECT_EQ(join->JoinType, s.type) << s.sql;
        EXPECT_EQ(join->LeftKeyColumns.size(), s.keys) << s.sql;
        EXPECT_EQ(join->RightKeyColumns.size(), s.keys) << s.sql;
        EXPECT_EQ(join->Filter != nullptr, s.filter) << s.sql;
        EXPECT_TRUE(join->LeftChild->IsTableOperator) << s.sql;
        EXPECT_TRUE(join->RightChild->IsTableOperator) << s.sql;
        root->Open(false);
        const std::string workTable = root->Result->TableName();
        EXPECT_TRUE(MemoryTableExists(workTable)) << s.sql;
        root.reset();
        EXPECT_FALSE(MemoryTableExists(workTable)) << s.sql;
    }

    // A chain of joins is left-deep; only the root copies its rows.
    std::unique_ptr<TEmberAO> root = Build("SELECT a.K FROM {a} a, {b} b, {c} c WHERE a.K = c.K");
    auto* top = dynamic_cast<TEmberAOJoin*>(root.get());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->JoinType, jtInner);
    auto* below = dynamic_cast<TEmberAOJoin*>(top->LeftChild.get());
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(below->JoinType, jtCross);
    EXPECT_FALSE(below->MustMaterialize);
    root->Open(false);
    EXPECT_EQ(top->LeftChild, nullptr);
    const std::string workTable = root->Result->TableName();
    EXPECT_TRUE(MemoryTableExists(workTable));
    root.reset();
    EXPECT_FALSE(MemoryTableExists(workTable));
}

TEST_P(JoinTest, FaultsRaiseTheirCodes) {
    struct Case {
        std::string sql;
        int code;
    };
    const Case cases[] = {
        {"SELECT a.K FROM {a} a JOIN {b} b USING (Nope)", 20},
        {"SELECT a.K FROM {a} a JOIN {b} b ON a.K = b.K JOIN {c} c USING (K)", 20},
        {"SELECT a.K FROM {a} a, {a} a", 1093},
        {"SELECT a.K FROM {a} a LEFT JOIN {b} b ON a.K = b.K AND c.K = 1, {c} c", 1052},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorCode([&] { Execute(*context_, Q(c.sql)); }), c.code) << c.sql;

    // A long chain of joins is refused before anything recurses over it.
    std::string chain = "SELECT t0.K FROM {a} t0";
    for (int i = 1; i <= 300; ++i) chain += " JOIN {a} t" + std::to_string(i) + " ON t0.K = t" + std::to_string(i) + ".K";
    EXPECT_EQ(MessageOf([&] { Execute(*context_, Q(chain)); }), "Too many tables in the FROM clause: at most 256");
}

// The record count of a join that is not materialised: every pair for
// CROSS, the passing rows when a condition waits on it.
TEST_P(JoinTest, RecordCountBeforeMaterialising) {
    std::unique_ptr<TEmberAO> root = Build("SELECT a.K FROM {a} a, {b} b, {c} c WHERE a.X > b.X");
    auto* top = dynamic_cast<TEmberAOJoin*>(root.get());
    ASSERT_NE(top, nullptr);
    auto* below = dynamic_cast<TEmberAOJoin*>(top->LeftChild.get());
    ASSERT_NE(below, nullptr);
    top->LeftChild->Open(false);
    top->RightChild->Open(false);
    // As the join's own open would: the children's rows are ready to read.
    for (TEmberAO* child : {top->LeftChild.get(), top->RightChild.get()}) child->Result->EndListUpdate(true);
    const Rows pairs = lite_.Query(Q("SELECT 1 FROM {a} a, {b} b WHERE a.X > b.X"));
    EXPECT_EQ(below->RecordCount(), static_cast<std::int32_t>(pairs.size()));
    EXPECT_EQ(top->RecordCount(), static_cast<std::int32_t>(pairs.size()) * 9);
}

INSTANTIATE_TEST_SUITE_P(Kinds, JoinTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
