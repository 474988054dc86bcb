// Large statement texts through a query against SQLite: the peak memory of
// each and its time.
//
//   literal  one INSERT whose string literal is 10 MB long, then a SELECT
//            that reads the value back;
//   update   a row inserted, then an UPDATE that sets a 10 MB literal on it;
//   script   one script of 10 MB: 10,000 UPDATE statements, each setting a
//            string of about 1,000 characters on one row of a 1,000-row table.
//
// Each phase runs in a fresh child process (bench/PeakMemory.h), which
// gives its peak resident memory; what a statement holds should be
// proportional to its text, a few copies of it at most. Ember works on a
// folder database through a TEmberQuery; SQLite on a file (synchronous=OFF)
// through sqlite3_exec. Both sides end by reading the table's total text
// length; a mismatch fails the run. 3 runs, the engines taking turns;
// medians are printed.

#include "dataset/EmberDatabase.h"
#include "dataset/EmberDataset.h"
#include "dataset/EmberStartup.h"
#include "platform/DataSet.h"
#include "platform/SysUtils.h"
#include "sql/ETblQuery.h"

#include "PeakMemory.h"
#include "QuickArgs.h"
#include "ScratchDatabase.h"
#include "ScratchFolder.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kRuns = 3;
constexpr std::size_t kLiteral = std::size_t{10} << 20;
constexpr int kRows = 1000;
constexpr int kUpdates = 10000;
const char* const kPhases[] = {"literal", "update", "script"};

std::string Letters(std::size_t n, unsigned seed) {
    std::string s(n, ' ');
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>('a' + (k * 7 + seed) % 26);
    return s;
}

// The statements both engines run.
std::string CreateText() { return "CREATE TABLE T (K INTEGER, S MEMO)"; }
std::string LiteralInsert() { return "INSERT INTO T (K, S) VALUES (1, '" + Letters(kLiteral, 3) + "')"; }
// The literal as an UPDATE's new value.
std::string LiteralUpdate() {
    return "INSERT INTO T (K, S) VALUES (2, 'x'); UPDATE T SET S = '" + Letters(kLiteral, 5) + "' WHERE K = 2";
}
std::string RowsInsert() {
    std::string s;
    for (int k = 0; k < kRows; ++k) s += "INSERT INTO T (K, S) VALUES (" + std::to_string(k) + ", 'x');\n";
    return s;
}
std::string UpdateScript() {
    std::string s;
    for (int u = 0; u < kUpdates; ++u)
        s += "UPDATE T SET S = '" + Letters(980 + u % 40, static_cast<unsigned>(u)) + "' WHERE K = " +
             std::to_string((u * 37) % kRows) + ";\n";
    return s;
}

std::string PhaseText(const std::string& phase) {
    return phase == "literal" ? LiteralInsert() : phase == "update" ? LiteralUpdate() : UpdateScript();
}

// ---------------------------------------------------------------------------

std::string EmberRun(const std::string& folder, const char* phase) {
    ember::EmberStartup();
    std::string out;
    {
        auto db = OpenScratchDatabase("Text", folder);
        ember::TEmberQuery q(nullptr);
        q.SetDatabaseName(db->DatabaseName());
        q.SetSQLText(CreateText());
        q.ExecSQL();
        if (std::string(phase) == "script") {
            q.SetSQLText(RowsInsert());
            q.ExecSQL();
        }
        const std::string text = PhaseText(phase);
        const auto start = Clock::now();
        q.SetSQLText(text);
        q.ExecSQL();
        q.SetSQLText("SELECT S FROM T");
        q.Open();
        std::uint64_t total = 0;
        while (!q.Eof()) {
            total += q.Fields()[0]->AsString().size();
            q.Next();
        }
        q.Close();
        out = std::to_string(Since(start)) + " " + std::to_string(total);
    }
    ember::EmberShutdown();
    return out;
}

void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

std::string SqliteRun(const std::string& file, const char* phase) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db), db, "open");
    Check(sqlite3_exec(db, "PRAGMA synchronous=OFF; CREATE TABLE T (K INTEGER, S TEXT)", nullptr, nullptr, nullptr), db,
          "create");
    if (std::string(phase) == "script")
        Check(sqlite3_exec(db, ("BEGIN;" + RowsInsert() + "COMMIT").c_str(), nullptr, nullptr, nullptr), db, "rows");
    const std::string text = PhaseText(phase);
    const auto start = Clock::now();
    Check(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), db, "statement");
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT S FROM T", -1, &s, nullptr), db, "prepare");
    std::uint64_t total = 0;
    while (sqlite3_step(s) == SQLITE_ROW) total += static_cast<std::uint64_t>(sqlite3_column_bytes(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return std::to_string(Since(start)) + " " + std::to_string(total);
}

struct Measure {
    std::vector<double> seconds, peakMB;
};
std::map<std::string, std::map<std::string, Measure>> g_all;  // phase -> engine

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    InitializeQuick(argc, argv);
    bool agree = true;
    for (const char* phase : kPhases) {
        std::string seen;
        for (int run = 0; run < kRuns; ++run)
            for (int k = 0; k < 2; ++k) {
                const std::string engine = ((run + k) % 2 == 0) ? "ember" : "sqlite";
                ScratchFolder folder;
                const ChildRun r = RunInChild([&] {
                    return engine == "ember" ? EmberRun(folder.Path(), phase) : SqliteRun(folder.Path() + "/peer.db", phase);
                });
                const std::size_t space = r.Output.find(' ');
                g_all[phase][engine].seconds.push_back(std::stod(r.Output.substr(0, space)));
                g_all[phase][engine].peakMB.push_back(r.PeakKiB / 1024.0);
                const std::string sum = r.Output.substr(space + 1);
                if (seen.empty()) seen = sum;
                if (sum != seen) {
                    std::fprintf(stderr, "%s in %s read %s characters, expected %s\n", engine.c_str(), phase, sum.c_str(),
                                 seen.c_str());
                    agree = false;
                }
            }
    }
    std::printf("\nlarge statement texts (medians of %d runs, each in a fresh process; texts of %.0f MB)\n", kRuns,
                kLiteral / 1048576.0);
    std::printf("%-8s %12s %12s %8s %14s %14s\n", "phase", "ember ms", "sqlite ms", "ratio", "ember peak MB",
                "sqlite peak MB");
    for (const char* phase : kPhases) {
        const Measure& e = g_all[phase]["ember"];
        const Measure& s = g_all[phase]["sqlite"];
        const double em = Median(e.seconds) * 1e3, sm = Median(s.seconds) * 1e3;
        std::printf("%-8s %12.1f %12.1f %8.2f %14.1f %14.1f\n", phase, em, sm, sm > 0 ? em / sm : 0.0, Median(e.peakMB),
                    Median(s.peakMB));
    }
    if (!agree) {
        std::printf("\nthe engines read different values\n");
        return 2;
    }
    std::printf("\nBoth engines read the same values in every run.\n");
    return 0;
}
