// Single-table selects, grouping and set operations against SQLite, the
// same statements in one run at 10,000 and 100,000 rows of a table T (K: a
// unique indexed key, G: 100 groups, N: 0..999, W: one of 50 words):
//   scan      SELECT G, N FROM T WHERE N < 100
//   orderby   SELECT N, W FROM T ORDER BY N        (N has no index)
//   lookup    SELECT N, W FROM T WHERE K = 4242    (K has an index)
//   range     SELECT N, W FROM T WHERE K BETWEEN 4200 AND 4299
//   distinct  SELECT DISTINCT W, G FROM T
//   group     SELECT G, COUNT(*) FROM T GROUP BY G
//   groupagg  SELECT W, COUNT(DISTINCT G), SUM(N), MAX(N) FROM T GROUP BY W
//   union     SELECT G, W FROM T UNION SELECT N, W FROM T
//   unionall  SELECT G FROM T UNION ALL SELECT N FROM T
//   except    SELECT N FROM T EXCEPT SELECT G FROM T
//   join      SELECT a.G, b.W FROM T a JOIN T b ON a.K = b.N   (an equi-join)
// Each statement is compiled, run and its rows read to the end; both sides
// fold the rows into an order-independent checksum, and a mismatch fails
// the run. The two keyed statements take microseconds: each runs 50 times
// and its time is the mean of one run. Ember reads a folder database, SQLite a file with
// synchronous=OFF. A summary prints Ember/SQLite per statement and size.
// --quick (or EMBER_BENCH_QUICK=1) runs only the 10,000-row size.

#include "dataset/EmberDatabase.h"
#include "dataset/EmberDataset.h"
#include "dataset/EmberStartup.h"
#include "platform/SysUtils.h"
#include "sql/ETblAO.h"
#include "sql/ETblSQLDispatch.h"
#include "sql/ETblSQLSelect.h"

#include "PeerPhases.h"
#include "QuickArgs.h"
#include "ScratchDatabase.h"
#include "ScratchFolder.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ember;
using Clock = std::chrono::steady_clock;

struct Statement {
    const char* name;
    const char* sql;
    int runs = 1;
};

const Statement kStatements[] = {
    {"scan", "SELECT G, N FROM T WHERE N < 100"},
    {"orderby", "SELECT N, W FROM T ORDER BY N"},
    {"lookup", "SELECT N, W FROM T WHERE K = 4242", 50},
    {"range", "SELECT N, W FROM T WHERE K BETWEEN 4200 AND 4299", 50},
    {"distinct", "SELECT DISTINCT W, G FROM T"},
    {"group", "SELECT G, COUNT(*) FROM T GROUP BY G"},
    {"groupagg", "SELECT W, COUNT(DISTINCT G), SUM(N), MAX(N) FROM T GROUP BY W"},
    {"union", "SELECT G, W FROM T UNION SELECT N, W FROM T"},
    {"unionall", "SELECT G FROM T UNION ALL SELECT N FROM T"},
    {"except", "SELECT N FROM T EXCEPT SELECT G FROM T"},
    {"join", "SELECT a.G, b.W FROM T a JOIN T b ON a.K = b.N"},
};

struct Row {
    int g, n;
    std::string w;
};

std::vector<Row> MakeRows(int count) {
    std::mt19937 rng(777u + static_cast<unsigned>(count));
    std::vector<Row> rows(static_cast<std::size_t>(count));
    for (Row& r : rows) {
        r.g = static_cast<int>(rng() % 100);
        r.n = static_cast<int>(rng() % 1000);
        r.w = std::string("w") + std::to_string(rng() % 50);
    }
    return rows;
}

// Order-independent: the rows are a multiset on both sides.
struct Checksum {
    std::uint64_t rows = 0, sum = 0;
    void AddRow(const std::string& text) {
        ++rows;
        sum += std::hash<std::string>{}(text);
    }
    bool operator==(const Checksum&) const = default;
};

using Phases = std::map<std::string, double>;
struct Outcome {
    Phases seconds;
    std::map<std::string, Checksum> sums;
};

class BenchContext final : public TEmberQueryContext {
public:
    explicit BenchContext(std::string database) : database_(std::move(database)) {}
    std::string QueryDatabaseName() const override { return database_; }
    std::string QueryDatabaseFileName() const override { return std::string(); }
    std::string QuerySessionName() const override { return std::string(); }
    bool QueryInMemory() const override { return false; }
    bool QueryRequestLive() const override { return false; }
    void SetQueryReadOnly(bool) override {}

private:
    std::string database_;
};

Outcome RunEmber(const std::vector<Row>& rows) {
    Outcome out;
    ScratchFolder folder;
    auto db = OpenScratchDatabase("SgBench", folder.Path());
    {
        TEmberTable t(nullptr);
        t.SetDatabaseName(db->DatabaseName());
        t.SetTableName("T");
        t.FieldDefs().Add("K", rtl::ftInteger);
        t.FieldDefs().Add("G", rtl::ftInteger);
        t.FieldDefs().Add("N", rtl::ftInteger);
        t.FieldDefs().Add("W", rtl::ftString, 8);
        t.IndexDefs().Add("ByK", "K", {});
        t.CreateTable();
        t.Open();
        int key = 0;
        for (const Row& r : rows) {
            t.Append();
            t.FieldByName("K")->SetAsInteger(++key);
            t.FieldByName("G")->SetAsInteger(r.g);
            t.FieldByName("N")->SetAsInteger(r.n);
            t.FieldByName("W")->SetAsString(r.w);
            t.Post();
        }
        t.Close();
    }
    BenchContext context(db->DatabaseName());
    for (const auto& [name, sql, runs] : kStatements) {
        const auto start = Clock::now();
        for (int run = 0; run < runs; ++run) {
            TEmberLexer lexer(sql, nullptr);
            lexer.NextCommand();
            std::unique_ptr<TEmberSQLCommand> command = ParseSQLCommand(&lexer);
            auto* cursor = dynamic_cast<TEmberSQLCursorCommand*>(command.get());
            if (cursor == nullptr) throw std::runtime_error("not a cursor statement");
            cursor->Context = &context;
            cursor->Execute(nullptr, false);
            cursor->GetRoot()->OpenResultView();
            TEmberTable& result = *cursor->GetResultDataset();
            Checksum& sum = out.sums[name];
            for (result.First(); !result.Eof(); result.Next()) {
                std::string text;
                for (int i = 0; i < result.FieldCount(); ++i) text += result.Fields()[i]->AsString() + "|";
                sum.AddRow(text);
            }
        }
        out.seconds[name] = std::chrono::duration<double>(Clock::now() - start).count() / runs;
    }
    return out;
}

void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

Outcome RunSQLite(const std::vector<Row>& rows) {
    Outcome out;
    ScratchFolder folder;
    sqlite3* db = nullptr;
    Check(sqlite3_open((folder.Path() + "/t.db").c_str(), &db), db, "open");
    Check(sqlite3_exec(db, "PRAGMA synchronous=OFF; CREATE TABLE T (K INTEGER, G INTEGER, N INTEGER, W TEXT); "
                       "CREATE INDEX ByK ON T (K); BEGIN", nullptr,
                       nullptr, nullptr),
          db, "create");
    sqlite3_stmt* ins = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO T VALUES (?, ?, ?, ?)", -1, &ins, nullptr), db, "prepare");
    int key = 0;
    for (const Row& r : rows) {
        sqlite3_bind_int(ins, 1, ++key);
        sqlite3_bind_int(ins, 2, r.g);
        sqlite3_bind_int(ins, 3, r.n);
        sqlite3_bind_text(ins, 4, r.w.c_str(), -1, SQLITE_STATIC);
        Check(sqlite3_step(ins), db, "insert");
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    for (const auto& [name, sql, runs] : kStatements) {
        const auto start = Clock::now();
        for (int run = 0; run < runs; ++run) {
            sqlite3_stmt* s = nullptr;
            Check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql);
            Checksum& sum = out.sums[name];
            while (sqlite3_step(s) == SQLITE_ROW) {
                std::string text;
                for (int i = 0; i < sqlite3_column_count(s); ++i) {
                    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                    text += (p != nullptr ? std::string(p) : std::string()) + "|";
                }
                sum.AddRow(text);
            }
            sqlite3_finalize(s);
        }
        out.seconds[name] = std::chrono::duration<double>(Clock::now() - start).count() / runs;
    }
    sqlite3_close(db);
    return out;
}

void BM_Statements(benchmark::State& state, bool ember) {
    const int size = static_cast<int>(state.range(0));
    const std::vector<Row> rows = MakeRows(size);
    for (auto _ : state) {
        Outcome o = ember ? RunEmber(rows) : RunSQLite(rows);
        KeepPeerRun(state, size, ember, std::move(o));
    }
    auto& both = PeerOutcomes<Outcome>()[size];
    if (both.count("Ember") != 0 && both.count("SQLite") != 0)
        for (const auto& st : kStatements)
            if (!(both["Ember"].sums[st.name] == both["SQLite"].sums[st.name]))
                state.SkipWithError((std::string("rows differ: ") + st.name).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = InitializeQuick(argc, argv);
    EmberStartup();
    RegisterPeerRuns("setgroup", BM_Statements, quick);
    benchmark::RunSpecifiedBenchmarks();
    std::vector<std::string> names;
    for (const auto& st : kStatements) names.push_back(st.name);
    PrintPeerPhases(PeerOutcomes<Outcome>(), names, "statement");
    EmberShutdown();
    benchmark::Shutdown();
    return 0;
}
