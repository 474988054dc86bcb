// SELECT over one table, compiled to operators and run over a folder
// database, a database file and memory, with the rows compared against
// SQLite's for the same statement over the same rows.
//
// Left out on purpose, because the dialects differ there:
// - empty texts: stored here as NULL, so the tables hold none;
// - the column order of *: here the stored fields come first and a visible
//   record id last, so the SQLite table declares its columns in that order;
// - text order: here the locale's collation, in SQLite bytes, so the texts
//   are lower-case ASCII words, ordered alike by both;
// - TOP n, m: here m is the 1-based first row, SQLite writes LIMIT n
//   OFFSET m - 1;
// - a column named twice in one select list, which this dialect refuses.

#include "SelectTestUtil.h"

#include "support/ErrorCode.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

using namespace seltest;

// Integer K (unique, inserted out of order), A (small, with NULLs and
// repeats), S (a few words and NULLs), F (halves and NULLs), and the
// visible record id ID.
void CreateItems(const Store& s, const std::string& table) {
    CreateTable(s, table, [](rtl::TFieldDefs& f, rtl::TIndexDefs& d) {
        f.Add("ID", rtl::ftAutoInc);
        f.Add("K", rtl::ftInteger);
        f.Add("A", rtl::ftInteger);
        f.Add("S", rtl::ftString, 10);
        f.Add("F", rtl::ftFloat);
        d.Add("ByA", "A", {});
    });
}

struct Item {
    int k;
    std::optional<int> a;
    std::string s;  // "" is NULL
    std::optional<double> f;
};

std::vector<Item> MakeItems(int n) {
    std::vector<Item> items;
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    const char* words[] = {"ant", "bee", "cat", "dog"};
    for (int i = 0; i < n; ++i) {
        Item it;
        it.k = (i * 17) % n + 1;  // a permutation of 1..n (n prime to 17)
        if (next() % 5 != 0) it.a = static_cast<int>(next() % 6);
        if (next() % 6 != 0) it.s = words[next() % 4];
        if (next() % 4 != 0) it.f = static_cast<double>(next() % 8) * 0.5;
        items.push_back(it);
    }
    return items;
}

void FillBoth(const Store& s, const std::string& table, SQLite& lite, const std::vector<Item>& items) {
    auto t = OpenTable(s, table);
    lite.Exec("CREATE TABLE " + table + " (K INTEGER, A INTEGER, S TEXT, F REAL, ID INTEGER)");
    int id = 0;
    for (const Item& it : items) {
        t->Append();
        t->FieldByName("K")->SetAsInteger(it.k);
        if (it.a) t->FieldByName("A")->SetAsInteger(*it.a);
        if (!it.s.empty()) t->FieldByName("S")->SetAsString(it.s);
        if (it.f) t->FieldByName("F")->SetAsFloat(*it.f);
        t->Post();
        ++id;
        lite.Exec("INSERT INTO " + table + " VALUES (" + std::to_string(it.k) + ", " +
                  (it.a ? std::to_string(*it.a) : "NULL") + ", " + (it.s.empty() ? "NULL" : "'" + it.s + "'") +
                  ", " + (it.f ? FloatText(*it.f) : "NULL") + ", " + std::to_string(id) + ")");
    }
}

// The tables of one test in one kind of database; memory tables are
// deleted at the end, as the store outlives the test.
class SelectTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        store_ = std::make_unique<Store>(GetParam());
        context_ = std::make_unique<TestQueryContext>(*store_);
        table_ = TableNameFor("Items", GetParam());
        CreateItems(*store_, table_);
        FillBoth(*store_, table_, lite_, MakeItems(41));
    }
    void TearDown() override {
        for (const std::string& name : tables_) DeleteIfThere(name);
        DeleteIfThere(table_);
        context_.reset();
        store_.reset();
    }
    void DeleteIfThere(const std::string& name) {
        DeleteTableIfThere(*store_, name);
    }
    // Text with "T" standing for the test's table name.
    std::string Q(const std::string& text) const {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool word = text[i] == 'T' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) &&
                              (i + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 1])));
            out += word ? table_ : std::string(1, text[i]);
        }
        return out;
    }

    std::unique_ptr<Store> store_;
    std::unique_ptr<TestQueryContext> context_;
    std::string table_;
    std::vector<std::string> tables_;
    SQLite lite_;
};

TEST_P(SelectTest, RowsMatchSQLite) {
    struct Case {
        std::string ember;
        std::string sqlite;  // empty: the same text
        bool ordered;        // the order is part of the result
    };
    const Case cases[] = {
        {"SELECT * FROM T", "", false},
        {"SELECT K, A FROM T WHERE A > 2", "", false},
        {"SELECT S AS Name, K FROM T WHERE S = 'bee' OR A IS NULL", "", false},
        {"SELECT K FROM T WHERE A BETWEEN 1 AND 3 AND S LIKE 'b%'", "", false},
        // LIKE over the stored texts: runs between '%' signs, '_' mixes, NULLs.
        {"SELECT K, S FROM T WHERE S LIKE '%e%'", "", false},
        {"SELECT K FROM T WHERE S LIKE '%at'", "", false},
        {"SELECT K FROM T WHERE S LIKE 'd%g'", "", false},
        {"SELECT K FROM T WHERE S LIKE '%n%t%'", "", false},
        {"SELECT K FROM T WHERE S LIKE '_o_'", "", false},
        {"SELECT K FROM T WHERE S LIKE '%a_'", "", false},
        {"SELECT K FROM T WHERE S LIKE 'bee'", "", false},
        {"SELECT K FROM T WHERE S LIKE '%E%'", "", false},
        {"SELECT K FROM T WHERE S NOT LIKE '%e%' OR S IS NULL", "", false},
        {"SELECT K FROM T WHERE S LIKE '%'", "", false},
        // A pattern that changes from row to row, or is the row's own text;
        // a fixed pattern over texts read through a join.
        {"SELECT K FROM T WHERE 'beetle' LIKE S || '%'", "", false},
        {"SELECT K FROM T WHERE S LIKE S", "", false},
        {"SELECT K FROM T WHERE S NOT LIKE '%' || S", "", false},
        {"SELECT x.K, y.K FROM T x JOIN T y ON x.A = y.A WHERE y.S LIKE '%e%' AND x.K < 8", "", false},
        {"SELECT K FROM T WHERE S IN ('ant', 'dog') AND NOT A = 3", "", false},
        {"SELECT K, F FROM T WHERE F * 2 > 3 OR F IS NULL", "", false},
        {"SELECT K AS Kx FROM T WHERE Kx > 30", "", false},
        {"SELECT x.K, x.S FROM T x WHERE x.A = 2", "", false},
        {"SELECT T.* FROM T WHERE K < 5", "", false},
        {"SELECT K, A FROM T ORDER BY A, K", "", true},
        {"SELECT K, A FROM T ORDER BY A DESC, K", "", true},
        {"SELECT K, S FROM T ORDER BY S DESC, K DESC", "", true},
        {"SELECT K FROM T ORDER BY F, K", "", true},
        {"SELECT K AS Kx, A FROM T WHERE A < 4 ORDER BY Kx DESC", "", true},
        {"SELECT TOP 5 K, A FROM T ORDER BY K", "SELECT K, A FROM T ORDER BY K LIMIT 5", true},
        {"SELECT TOP 5, 3 K FROM T ORDER BY K", "SELECT K FROM T ORDER BY K LIMIT 5 OFFSET 2", true},
        {"SELECT TOP 4, 2 K, S FROM T WHERE A >= 1 ORDER BY K DESC",
         "SELECT K, S FROM T WHERE A >= 1 ORDER BY K DESC LIMIT 4 OFFSET 1", true},
        {"SELECT TOP 0 K FROM T ORDER BY K", "SELECT K FROM T ORDER BY K LIMIT 0", true},
        {"SELECT TOP 10, 39 K FROM T ORDER BY K", "SELECT K FROM T ORDER BY K LIMIT 10 OFFSET 38", true},
        {"SELECT DISTINCT A FROM T", "", false},
        {"SELECT DISTINCT S, A FROM T WHERE F IS NOT NULL", "", false},
        {"SELECT DISTINCT A FROM T ORDER BY A", "", true},
        {"SELECT DISTINCT TOP 3 S FROM T ORDER BY S DESC", "SELECT DISTINCT S FROM T ORDER BY S DESC LIMIT 3", true},
        {"SELECT ALL A FROM T WHERE A = 1", "", false},
        {"SELECT K, ID FROM T WHERE ID > 30 ORDER BY ID", "", true},
        // The record id sorts both ways (descending over a copy of the rows).
        {"SELECT TOP 3 K, ID FROM T ORDER BY ID", "SELECT K, ID FROM T ORDER BY ID LIMIT 3", true},
        {"SELECT K, ID FROM T ORDER BY ID DESC", "", true},
        {"SELECT TOP 5 K, ID FROM T ORDER BY ID DESC", "SELECT K, ID FROM T ORDER BY ID DESC LIMIT 5", true},
        {"SELECT TOP 4, 3 K FROM T WHERE A > 1 ORDER BY ID DESC",
         "SELECT K FROM T WHERE A > 1 ORDER BY ID DESC LIMIT 4 OFFSET 2", true},
        {"SELECT TOP 3 ID AS R, K FROM T ORDER BY R DESC", "SELECT ID AS R, K FROM T ORDER BY R DESC LIMIT 3", true},
        {"SELECT TOP 3 * FROM T ORDER BY ID DESC", "SELECT * FROM T ORDER BY ID DESC LIMIT 3", true},
        {"SELECT K FROM T ORDER BY A, ID DESC", "", true},
        {"SELECT K, S FROM T WHERE S = 'bee' ORDER BY S, T.ID DESC", "", true},
        {"SELECT K, A AS A1, A AS A2, K AS K2 FROM T WHERE A < 2", "", false},
    };
    for (const Case& c : cases) {
        const std::string ember = Q(c.ember);
        const std::string lite = Q(c.sqlite.empty() ? c.ember : c.sqlite);
        Rows expected = lite_.Query(lite);
        Rows actual;
        try {
            actual = RunQuery(*context_, ember);
        } catch (const std::exception& e) {
            ADD_FAILURE() << ember << ": " << e.what();
            continue;
        }
        if (!c.ordered) {
            expected = Sorted(expected);
            actual = Sorted(actual);
        }
        EXPECT_EQ(actual, expected) << ember;
    }
}

// Random single-table queries from a small grammar.
class QueryGenerator {
public:
    explicit QueryGenerator(std::uint32_t seed) : rng_(seed) {}

    // The statement in this dialect and in SQLite's, and whether the rows
    // come in a defined order.
    struct Query {
        std::string ember, sqlite;
        bool ordered = false;
    };

    Query Next() {
        Query q;
        const bool distinct = Pick(10) < 3;
        std::vector<std::string> columns;
        std::string list;
        if (Pick(10) == 0 && !distinct) {
            list = "*";
        } else {
            const char* all[] = {"K", "A", "S", "F"};
            const int n = 1 + Pick(3);
            for (int i = 0; i < n; ++i) {
                const std::string c = all[Pick(4)];
                if (std::find(columns.begin(), columns.end(), c) != columns.end()) continue;
                columns.push_back(c);
                list += (list.empty() ? "" : ", ") + c;
            }
        }
        std::string where;
        if (Pick(10) < 7) where = " WHERE " + Condition(2);
        std::string order;
        bool unique = false;
        if (Pick(10) < 5) {
            if (distinct) {
                // Every selected column, so that the distinct rows are in one order.
                for (const std::string& c : columns) order += (order.empty() ? "" : ", ") + c + (Pick(2) ? " DESC" : "");
                unique = true;
            } else {
                if (Pick(2)) order = std::string(Pick(2) ? "A" : "S") + (Pick(2) ? " DESC" : "") + ", ";
                order += std::string("K") + (Pick(2) ? " DESC" : "");
                unique = true;
            }
            order = " ORDER BY " + order;
        }
        std::string top, limit;
        if (unique && Pick(2)) {
            const int n = Pick(12);
            if (Pick(2)) {
                const int m = 1 + Pick(20);
                top = "TOP " + std::to_string(n) + ", " + std::to_string(m) + " ";
                limit = " LIMIT " + std::to_string(n) + " OFFSET " + std::to_string(m - 1);
            } else {
                top = "TOP " + std::to_string(n) + " ";
                limit = " LIMIT " + std::to_string(n);
            }
        }
        const std::string head = std::string("SELECT ") + (distinct ? "DISTINCT " : "");
        q.ember = head + top + list + " FROM T" + where + order;
        q.sqlite = head + list + " FROM T" + where + order + limit;
        q.ordered = unique;
        return q;
    }

private:
    int Pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
    std::string Condition(int depth) {
        if (depth > 0 && Pick(3) == 0) {
            switch (Pick(3)) {
            case 0: return "(" + Condition(depth - 1) + " AND " + Condition(depth - 1) + ")";
            case 1: return "(" + Condition(depth - 1) + " OR " + Condition(depth - 1) + ")";
            default: return "NOT (" + Condition(depth - 1) + ")";
            }
        }
        const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
        const char* words[] = {"'ant'", "'bee'", "'cat'", "'dog'", "'cow'"};
        switch (Pick(9)) {
        case 0: return "A " + std::string(ops[Pick(6)]) + " " + std::to_string(Pick(6));
        case 1: return "F " + std::string(ops[Pick(6)]) + " " + std::to_string(Pick(8)) + ".5";
        case 2: return "S " + std::string(ops[Pick(6)]) + " " + words[Pick(5)];
        case 3: return std::string("S LIKE '") + "abcd"[Pick(4)] + "%'";
        case 4: return std::string(Pick(2) ? "A" : "S") + (Pick(2) ? " IS NULL" : " IS NOT NULL");
        case 5: return "A BETWEEN " + std::to_string(Pick(3)) + " AND " + std::to_string(2 + Pick(4));
        case 6: return "A IN (" + std::to_string(Pick(6)) + ", " + std::to_string(Pick(6)) + ")";
        case 7: return "K " + std::string(ops[Pick(6)]) + " " + std::to_string(Pick(45));
        default: return "F * 2 + A > " + std::to_string(Pick(12));
        }
    }
    std::mt19937 rng_;
};

TEST_P(SelectTest, RandomQueriesMatchSQLite) {
    QueryGenerator gen(20261212u + static_cast<std::uint32_t>(GetParam()));
    for (int i = 0; i < 150; ++i) {
        const QueryGenerator::Query q = gen.Next();
        Rows expected = lite_.Query(Q(q.sqlite));
        Rows actual;
        try {
            actual = RunQuery(*context_, Q(q.ember));
        } catch (const std::exception& e) {
            ADD_FAILURE() << q.ember << ": " << e.what();
            continue;
        }
        if (!q.ordered) {
            expected = Sorted(expected);
            actual = Sorted(actual);
        }
        ASSERT_EQ(actual, expected) << q.ember;
    }
}

TEST_P(SelectTest, ProjectionShowsTheSelectListUnderItsNames) {
    struct Case {
        std::string sql;
        std::vector<std::string> columns;
    };
    const Case cases[] = {
        {"SELECT * FROM T", {"K", "A", "S", "F", "ID"}},
        {"SELECT S AS Name, K FROM T", {"Name", "K"}},
        {"SELECT x.A AS K2, ID FROM T x", {"K2", "ID"}},
        {"SELECT T.*, K FROM T", {"K", "A", "S", "F", "ID"}},
        {"SELECT K FROM T ORDER BY A", {"K"}},
        {"SELECT A, A, A AS B FROM T", {"A", "A_1", "B"}},
    };
    for (const Case& c : cases) {
        Executed e = Execute(*context_, Q(c.sql));
        EXPECT_EQ(ResultColumns(e), c.columns) << c.sql;
    }
}

TEST_P(SelectTest, TopWithDistinctCountsDistinctRows) {
    // Without ORDER BY the rows are any three distinct ones, but three.
    const Rows all = Sorted(lite_.Query(Q("SELECT DISTINCT A FROM T")));
    for (const std::string sql : {"SELECT DISTINCT TOP 3 A FROM T", "SELECT DISTINCT TOP 2, 3 A FROM T"}) {
        const Rows rows = RunQuery(*context_, Q(sql));
        ASSERT_EQ(rows.size(), sql.find(", 3") == std::string::npos ? 3u : 2u) << sql;
        EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), rows.size()) << sql;
        for (const std::string& r : rows) EXPECT_TRUE(std::binary_search(all.begin(), all.end(), r)) << sql << ": " << r;
    }
}

TEST_P(SelectTest, SingleTableCompilesToOneTableOperatorHoldingTheCondition) {
    Executed e = Execute(*context_, Q("SELECT K, A AS Amount FROM T x WHERE A = 2 AND K > 3 ORDER BY K DESC"));
    TEmberAO* root = e.cursor->GetRoot();
    ASSERT_NE(dynamic_cast<TEmberAOTable*>(root), nullptr);
    EXPECT_EQ(root->LeftChild, nullptr);
    ASSERT_NE(root->Filter, nullptr);
    std::string text;
    root->Filter->GetText(root, text);
    EXPECT_EQ(text, "A = 2 AND K > 3");
    // The cursor is on the stored table itself, sorted and filtered.
    EXPECT_EQ(root->Result->TableName(), table_);
    EXPECT_EQ(root->Result->SQLCondition(), root->Filter.get());
    EXPECT_EQ(root->SortFields, "K");
    EXPECT_EQ(root->DescFields, "K");
    std::string session, database;
    GetDbInfo(root, session, database);
    EXPECT_EQ(database, GetParam() == Kind::Memory ? "MEMORY" : store_->Database()->DatabaseName());
}

TEST_P(SelectTest, OnlyASingleTableResultIsEditable) {
    struct Case {
        const char* sql;
        bool requestLive;
        bool readOnly;
    };
    const Case cases[] = {
        {"SELECT K, A FROM T WHERE A = 2", true, false},
        {"SELECT K, A FROM T WHERE A = 2", false, true},
        {"SELECT K + 1 FROM T", true, true},
        {"SELECT A, COUNT(*) FROM T GROUP BY A", true, true},
    };
    for (const Case& c : cases) {
        context_->requestLive = c.requestLive;
        context_->readOnly = !c.readOnly;
        Executed e = Execute(*context_, Q(c.sql), true);
        EXPECT_EQ(context_->readOnly, c.readOnly) << c.sql << " live " << c.requestLive;
    }
    // A live table result leaves the condition to the query that shows it.
    Executed e = Execute(*context_, Q("SELECT K FROM T WHERE A = 2"), true);
    EXPECT_EQ(e.cursor->GetResultDataset()->SQLCondition(), nullptr);
    EXPECT_NE(e.cursor->GetRoot()->Filter, nullptr);
}

TEST_P(SelectTest, StatementsDropTheirWorkTablesWhenFreed) {
    std::vector<std::string> names;
    {
        std::vector<Executed> statements;
        for (const char* sql : {"SELECT A, COUNT(*) FROM T GROUP BY A", "SELECT K + 1 AS N FROM T ORDER BY N",
                                "SELECT A, COUNT(*) FROM T GROUP BY A"}) {
            statements.push_back(Execute(*context_, Q(sql)));
            TEmberTable* result = statements.back().cursor->GetResultDataset();
            ASSERT_TRUE(result->WorkTable()) << sql;
            names.push_back(result->TableName());
            EXPECT_TRUE(MemoryTableExists(names.back()));
        }
        // Names never repeat while their tables live.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    }
    for (const std::string& name : names) EXPECT_FALSE(MemoryTableExists(name)) << name;
}

TEST_P(SelectTest, SelectIntoMakesATableOfTheRows) {
    const std::string target = TableNameFor("Copy", GetParam());
    tables_.push_back(target);
    const std::string into = GetParam() == Kind::Memory ? "INTO MEMORY " + target : "INTO " + target;
    Execute(*context_, Q("SELECT K, S AS Word " + into + " FROM T WHERE A = 2 ORDER BY K"));
    auto t = OpenTable(*store_, target);
    EXPECT_EQ(Sorted(ReadRows(*t)), Sorted(lite_.Query(Q("SELECT K, S FROM T WHERE A = 2"))));
    EXPECT_NE(t->FieldDefs().IndexOf("Word"), -1);
    t->Close();
    // An existing table is never replaced, least of all the one being read.
    for (const std::string& existing : {target, table_})
        EXPECT_EQ(ErrorCode([&] { Execute(*context_, Q("SELECT K " + into.substr(0, into.size() - target.size()) +
                                                        existing + " FROM T")); }),
                  2117)
            << existing;
    EXPECT_EQ(RunQuery(*context_, Q("SELECT K FROM T")).size(), 41u);
}

TEST_P(SelectTest, FaultsRaiseTheirCodes) {
    struct Case {
        std::string sql;
        int code;
    };
    const Case cases[] = {
        {"SELECT Nope FROM T", 33},
        {"SELECT Z.K FROM T", 14},
        {"SELECT Z.* FROM T", 14},
        {"SELECT K FROM T ORDER BY Nope", 1051},
        {"SELECT K FROM T WHERE Nope = 1", 1052},
        {"SELECT K FROM T WHERE Z.K = 1", 1052},
        {"SELECT K FROM NoSuchTable", 4},
    };
    for (const Case& c : cases) EXPECT_EQ(ErrorCode([&] { Execute(*context_, Q(c.sql)); }), c.code) << c.sql;
}

TEST_P(SelectTest, JoinsOfTheTableWithItselfRun) {
    // Under two pseudonyms the table joins itself: every pair for a comma
    // list, the pairs of equal non-NULL keys for a key join.
    const Rows keys = RunQuery(*context_, Q("SELECT K FROM T"));
    std::map<std::string, std::size_t> perKey;
    for (const std::string& k : keys)
        if (k != "NULL") ++perKey[k];
    std::size_t equalPairs = 0;
    for (const auto& [key, count] : perKey) equalPairs += count * count;
    EXPECT_EQ(RunQuery(*context_, Q("SELECT a.K FROM T a, T b")).size(), keys.size() * keys.size());
    EXPECT_EQ(RunQuery(*context_, Q("SELECT a.K FROM T a JOIN T b ON a.K = b.K")).size(), equalPairs);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SelectTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
