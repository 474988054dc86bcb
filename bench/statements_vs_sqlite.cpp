// Data change statements through a query against SQLite, in one run:
//   insert_script    10,000 INSERT ... VALUES statements in one script
//   insert_params    one parameterised INSERT run 10,000 times with new values
//   update10         UPDATE T SET N = N + 1 WHERE G < 10      (10% of the rows)
//   delete10         DELETE FROM T WHERE G >= 90               (10% of the rows)
// The update and delete run at 10,000 and 100,000 rows of T (K a unique key,
// G 0..99, N 0..999, W one of 50 words), filled untimed. Ember works on a
// folder database; SQLite on a file with synchronous=OFF, each script or
// statement series in one transaction (Ember has none; its query is closed
// at the end of each phase, which makes the phase's changes durable, as
// SQLite's commit does). Both sides end with
// the row count and the sum of N, and a mismatch fails the run. A summary
// prints Ember/SQLite per phase and size. --quick (or EMBER_BENCH_QUICK=1)
// runs only the 10,000-row size.

#include "dataset/EmberDatabase.h"
#include "dataset/EmberDataset.h"
#include "dataset/EmberStartup.h"
#include "platform/SysUtils.h"
#include "sql/ETblQuery.h"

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
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ember;
using Clock = std::chrono::steady_clock;

// Runs the same data changes through both engines and times each phase under the names listed
// here. BM_Statements generates the rows outside the timed work and hands them to RunEmber or
// RunSQLite, which fill a fresh scratch table, run the phases in the same order and return an
// Outcome. The outcomes are kept per table size and engine, so the engine that finishes second can
// be compared with the first. Main then passes this list to the summary, so the keys the runners
// write into Outcome::seconds must be spelled as they are here.
const char* const kPhases[] = {"insert_script", "insert_params", "update10", "delete10"};
// The update and the delete pick disjoint ranges of G, so no updated row is deleted and the effect
// of the update stays visible in the final sum of N.
const char* const kUpdate = "UPDATE T SET N = N + 1 WHERE G < 10";
const char* const kDelete = "DELETE FROM T WHERE G >= 90";
// The two insert phases share this number: rows 0 to 4999 go into the script and rows 5000 to 9999
// through the parameterised statement.
constexpr int kInserts = 10000;

struct Row {
    int g, n;
    std::string w;
};

// The row count is part of the seed, so the 10,000 rows are not a prefix of the 100,000. Both
// engines get equal input because the result depends on nothing but the two arguments. The order
// of the three draws per row is part of the data.
std::vector<Row> MakeRows(int count, unsigned seed) {
    std::mt19937 rng(seed + static_cast<unsigned>(count));
    std::vector<Row> rows(static_cast<std::size_t>(count));
    for (Row& r : rows) {
        r.g = static_cast<int>(rng() % 100);
        r.n = static_cast<int>(rng() % 1000);
        r.w = std::string("w") + std::to_string(rng() % 50);
    }
    return rows;
}

// W is put between quotes without escaping, which holds because MakeRows yields only w0 to w49.
// The closing semicolon lets the texts be joined into one script.
std::string InsertText(int key, const Row& r) {
    return "INSERT INTO T (K, G, N, W) VALUES (" + std::to_string(key) + ", " + std::to_string(r.g) + ", " +
           std::to_string(r.n) + ", '" + r.w + "');\n";
}

struct Outcome {
    std::map<std::string, double> seconds;
    long long rows = 0, sumN = 0;
};

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The folder is declared first and so destroyed last, after the tables, the query and the database
// that use files in it.
Outcome RunEmber(const std::vector<Row>& rows, const std::vector<Row>& inserts) {
    Outcome out;
    ScratchFolder folder;
    auto db = OpenScratchDatabase("StBench", folder.Path());
    TEmberQuery q(nullptr);
    q.SetDatabaseName(db->DatabaseName());
    q.SetSQLText("CREATE TABLE T (K INTEGER, G INTEGER, N INTEGER, W STRING(8)); CREATE UNIQUE INDEX ByK ON T (K)");
    q.ExecSQL();
    {
        // The filling table lives in its own block, so it is destroyed before the first timed
        // phase begins.
        TEmberTable t(nullptr);
        t.SetDatabaseName(db->DatabaseName());
        t.SetTableName("T");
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
    }
    // Keys continue after the filled rows, as ByK allows no duplicates: with 10,000 rows the
    // script uses 10,001 to 15,000 and the parameterised inserts 15,001 to 20,000.
    int key = static_cast<int>(rows.size());
    {
        std::string script;
        // The text is built before the clock starts, so string building is not charged to the
        // engine.
        for (int i = 0; i < kInserts / 2; ++i) script += InsertText(++key, inserts[static_cast<std::size_t>(i)]);
        const auto start = Clock::now();
        q.SetSQLText(script);
        q.ExecSQL();
        q.Close();
        out.seconds["insert_script"] = Since(start);
    }
    {
        const auto start = Clock::now();
        // The text is set once, outside the loop; each round only replaces the four parameter
        // values and executes again.
        q.SetSQLText("INSERT INTO T (K, G, N, W) VALUES (:k, :g, :n, :w)");
        for (int i = kInserts / 2; i < kInserts; ++i) {
            const Row& r = inserts[static_cast<std::size_t>(i)];
            q.ParamByName("k").SetAsInteger(++key);
            q.ParamByName("g").SetAsInteger(r.g);
            q.ParamByName("n").SetAsInteger(r.n);
            q.ParamByName("w").SetAsString(r.w);
            q.ExecSQL();
        }
        q.Close();
        out.seconds["insert_params"] = Since(start);
    }
    // Both statements also see the rows inserted above: at size 10,000 the table holds 20,000 rows
    // here, so the update changes about 2,000 of them.
    for (const auto& [name, sql] : {std::pair{"update10", kUpdate}, std::pair{"delete10", kDelete}}) {
        const auto start = Clock::now();
        q.SetSQLText(sql);
        q.ExecSQL();
        q.Close();
        out.seconds[name] = Since(start);
    }
    TEmberTable t(nullptr);
    t.SetDatabaseName(db->DatabaseName());
    t.SetTableName("T");
    t.Open();
    // The read-back is untimed and walks the table itself instead of running a query.
    for (t.First(); !t.Eof(); t.Next()) {
        ++out.rows;
        out.sumN += t.FieldByName("N")->AsInteger();
    }
    return out;
}

// Accepts DONE and ROW besides OK because it is also given the result of sqlite3_step, which
// reports success with those two codes.
void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

Outcome RunSQLite(const std::vector<Row>& rows, const std::vector<Row>& inserts) {
    Outcome out;
    ScratchFolder folder;
    sqlite3* db = nullptr;
    Check(sqlite3_open((folder.Path() + "/t.db").c_str(), &db), db, "open");
    // The trailing BEGIN keeps the untimed fill in one transaction, which the COMMIT after the
    // loop ends.
    Check(sqlite3_exec(db, "PRAGMA synchronous=OFF; CREATE TABLE T (K INTEGER, G INTEGER, N INTEGER, W TEXT); "
                       "CREATE UNIQUE INDEX ByK ON T (K); BEGIN",
                       nullptr, nullptr, nullptr),
          db, "create");
    sqlite3_stmt* ins = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO T (K, G, N, W) VALUES (?, ?, ?, ?)", -1, &ins, nullptr), db, "prepare");
    auto insert = [&](int key, const Row& r) {
        sqlite3_bind_int(ins, 1, key);
        sqlite3_bind_int(ins, 2, r.g);
        sqlite3_bind_int(ins, 3, r.n);
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so r.w must stay alive
        // and unchanged until the step is done.
        sqlite3_bind_text(ins, 4, r.w.c_str(), -1, SQLITE_STATIC);
        Check(sqlite3_step(ins), db, "insert");
        // A stepped statement must be reset before new values can be bound to it, so this has to
        // run before the next call.
        sqlite3_reset(ins);
    };
    int key = 0;
    for (const Row& r : rows) insert(++key, r);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    {
        // The transaction is part of the script, so its begin and commit are parsed and timed with
        // the inserts.
        std::string script = "BEGIN;\n";
        for (int i = 0; i < kInserts / 2; ++i) script += InsertText(++key, inserts[static_cast<std::size_t>(i)]);
        script += "COMMIT;";
        const auto start = Clock::now();
        Check(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), db, "script");
        out.seconds["insert_script"] = Since(start);
    }
    {
        const auto start = Clock::now();
        Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
        for (int i = kInserts / 2; i < kInserts; ++i) insert(++key, inserts[static_cast<std::size_t>(i)]);
        Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
        out.seconds["insert_params"] = Since(start);
    }
    // An unfinalized statement would make sqlite3_close refuse with SQLITE_BUSY.
    sqlite3_finalize(ins);
    for (const auto& [name, sql] : {std::pair{"update10", kUpdate}, std::pair{"delete10", kDelete}}) {
        const auto start = Clock::now();
        // No BEGIN is open here, so SQLite wraps each statement in a transaction of its own and
        // the commit falls inside the measured time.
        Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
        out.seconds[name] = Since(start);
    }
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT COUNT(*), SUM(N) FROM T", -1, &s, nullptr), db, "sum");
    if (sqlite3_step(s) == SQLITE_ROW) {
        out.rows = sqlite3_column_int64(s, 0);
        // SUM over an empty table is NULL, which sqlite3_column_int64 returns as 0, matching the
        // start value on the Ember side.
        out.sumN = sqlite3_column_int64(s, 1);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

void BM_Statements(benchmark::State& state, bool ember) {
    const int size = static_cast<int>(state.range(0));
    const std::vector<Row> rows = MakeRows(size, 4242u);
    const std::vector<Row> inserts = MakeRows(kInserts, 99u);
    for (auto _ : state) {
        Outcome o = ember ? RunEmber(rows, inserts) : RunSQLite(rows, inserts);
        KeepPeerRun(state, size, ember, std::move(o));
    }
    auto& both = PeerOutcomes<Outcome>()[size];
    // The counts are tested first because operator[] would create an empty outcome for an engine
    // that has not run. With one engine filtered out, nothing is compared.
    if (both.count("Ember") != 0 && both.count("SQLite") != 0 &&
        (both["Ember"].rows != both["SQLite"].rows || both["Ember"].sumN != both["SQLite"].sumN))
        state.SkipWithError("the tables differ after the statements");
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = InitializeQuick(argc, argv);
    // The engine is started before any run and shut down only after the summary is printed.
    EmberStartup();
    RegisterPeerRuns("statements", BM_Statements, quick);
    benchmark::RunSpecifiedBenchmarks();
    PrintPeerPhases(PeerOutcomes<Outcome>(), std::vector<std::string>(std::begin(kPhases), std::end(kPhases)), "phase");
    EmberShutdown();
    benchmark::Shutdown();
    return 0;
}
