// A table filled and read through a cursor, as a new user of the engine
// would, against SQLite: the peak memory of each and its time.
//
// The table: an AutoInc key, a name of up to 60 characters, a text of up to
// 100, a count, a value and a date (about 200 bytes a record), no index but
// the key's. Phases, each in a fresh child process (bench/PeakMemory.h),
// which gives its peak resident memory:
//   fill   records appended one by one through a TEmberTable (Append, the
//          fields, Post), the table closed at the end / one prepared INSERT
//          per row in one transaction, committed;
//   read   a new process opens the table and walks every record through a
//          TEmberTable, reading every field / SELECT * over the table.
// At 100,000, 500,000 and 1,000,000 records: past the record cache's budget
// the memory of either phase grows only by what every record costs in the
// table's index and the cursor's record list (a few bytes). Ember works on a folder database; SQLite on a file with
// its default cache and synchronous=OFF. Both sides fold what they read into
// a checksum; a mismatch fails the run. 3 runs per size, the engines taking
// turns; medians are printed.
//
// --quick (or EMBER_BENCH_QUICK=1) runs 100,000 records only.

#include "dataset/EmberDatabase.h"
#include "dataset/EmberDataset.h"
#include "dataset/EmberStartup.h"
#include "platform/DataSet.h"
#include "platform/SysUtils.h"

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
const char* const kPhases[] = {"fill", "read"};

// The row r of the table, made on the fly so that no process holds them all.
struct Row {
    std::string name, text;
    int count;
    double value;
    int day;
};

Row MakeRow(int r) {
    // A small generator per row (splitmix64): seeding a larger one for
    // every row would cost more than the row's insert.
    std::uint64_t state = static_cast<std::uint64_t>(r) * 0x9E3779B97F4A7C15ull + 17u;
    auto rng = [&state] {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 16);
    };
    auto text = [&rng](std::size_t minLen, std::size_t maxLen) {
        const std::size_t n = minLen + rng() % (maxLen - minLen + 1);
        std::string s(n, ' ');
        for (char& c : s) c = static_cast<char>('a' + rng() % 26);
        return s;
    };
    Row row;
    row.name = text(20, 60);
    row.text = text(40, 100);
    row.count = static_cast<int>(rng() % 100000);
    row.value = static_cast<double>(rng() % 1000000) / 100.0;
    row.day = 40000 + static_cast<int>(rng() % 10000);
    return row;
}

// What both sides read, folded.
struct Checksum {
    std::uint64_t rows = 0, sum = 1469598103934665603ull;
    void Add(const std::string& s) {
        for (const unsigned char c : s) sum = (sum ^ c) * 1099511628211ull;
        sum = (sum ^ s.size()) * 1099511628211ull;
    }
    void Add(std::int64_t v) { sum = (sum ^ static_cast<std::uint64_t>(v)) * 1099511628211ull; }
    std::string Text() const { return std::to_string(rows) + ":" + std::to_string(sum); }
};

// ---------------------------------------------------------------------------
// Ember

std::string EmberFill(const std::string& folder, int count) {
    ember::EmberStartup();
    std::string out;
    {
        auto db = OpenScratchDatabase("Cursor", folder);
        ember::TEmberTable t(nullptr);
        t.SetDatabaseName(db->DatabaseName());
        t.SetTableName("tRecords");
        t.FieldDefs().Add("fKey", rtl::ftAutoInc);
        t.FieldDefs().Add("fName", rtl::ftString, 60);
        t.FieldDefs().Add("fText", rtl::ftString, 100);
        t.FieldDefs().Add("fCount", rtl::ftInteger);
        t.FieldDefs().Add("fValue", rtl::ftFloat);
        t.FieldDefs().Add("fDay", rtl::ftInteger);
        t.CreateTable();
        const auto start = Clock::now();
        t.Open();
        rtl::TField* name = t.FieldByName("fName");
        rtl::TField* text = t.FieldByName("fText");
        rtl::TField* cnt = t.FieldByName("fCount");
        rtl::TField* value = t.FieldByName("fValue");
        rtl::TField* day = t.FieldByName("fDay");
        for (int r = 0; r < count; ++r) {
            const Row row = MakeRow(r);
            t.Append();
            name->SetAsString(row.name);
            text->SetAsString(row.text);
            cnt->SetAsInteger(row.count);
            value->SetAsFloat(row.value);
            day->SetAsInteger(row.day);
            t.Post();
        }
        t.Close();
        out = std::to_string(Since(start));
    }
    ember::EmberShutdown();
    return out;
}

std::string EmberRead(const std::string& folder) {
    ember::EmberStartup();
    std::string out;
    {
        auto db = OpenScratchDatabase("Cursor", folder);
        const auto start = Clock::now();
        ember::TEmberTable t(nullptr);
        t.SetDatabaseName(db->DatabaseName());
        t.SetTableName("tRecords");
        t.Open();
        rtl::TField* name = t.FieldByName("fName");
        rtl::TField* text = t.FieldByName("fText");
        rtl::TField* cnt = t.FieldByName("fCount");
        rtl::TField* value = t.FieldByName("fValue");
        rtl::TField* day = t.FieldByName("fDay");
        Checksum c;
        t.First();
        while (!t.Eof()) {
            ++c.rows;
            c.Add(name->AsString());
            c.Add(text->AsString());
            c.Add(cnt->AsInteger());
            c.Add(static_cast<std::int64_t>(value->AsFloat() * 100.0 + 0.5));
            c.Add(day->AsInteger());
            t.Next();
        }
        t.Close();
        out = std::to_string(Since(start)) + " " + c.Text();
    }
    ember::EmberShutdown();
    return out;
}

// ---------------------------------------------------------------------------
// SQLite

void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

std::string SqliteFill(const std::string& file, int count) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db), db, "open");
    Check(sqlite3_exec(db,
                       "PRAGMA synchronous=OFF; CREATE TABLE tRecords (fKey INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "fName VARCHAR(60), fText VARCHAR(100), fCount INTEGER, fValue REAL, fDay INTEGER)",
                       nullptr, nullptr, nullptr),
          db, "create");
    const auto start = Clock::now();
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    Check(sqlite3_prepare_v2(db, "INSERT INTO tRecords (fName, fText, fCount, fValue, fDay) VALUES (?, ?, ?, ?, ?)", -1,
                             &s, nullptr),
          db, "prepare");
    for (int r = 0; r < count; ++r) {
        const Row row = MakeRow(r);
        sqlite3_bind_text(s, 1, row.name.data(), static_cast<int>(row.name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, row.text.data(), static_cast<int>(row.text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 3, row.count);
        sqlite3_bind_double(s, 4, row.value);
        sqlite3_bind_int(s, 5, row.day);
        Check(sqlite3_step(s), db, "insert");
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    return std::to_string(Since(start));
}

std::string SqliteRead(const std::string& file) {
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db), db, "open");
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT fName, fText, fCount, fValue, fDay FROM tRecords ORDER BY fKey", -1, &s,
                             nullptr),
          db, "prepare");
    Checksum c;
    while (sqlite3_step(s) == SQLITE_ROW) {
        ++c.rows;
        c.Add(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))));
        c.Add(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 1))));
        c.Add(sqlite3_column_int64(s, 2));
        c.Add(static_cast<std::int64_t>(sqlite3_column_double(s, 3) * 100.0 + 0.5));
        c.Add(sqlite3_column_int64(s, 4));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return std::to_string(Since(start)) + " " + c.Text();
}

// ---------------------------------------------------------------------------

struct Measure {
    std::vector<double> seconds;
    std::vector<double> peakMB;
};
// size -> engine -> phase
std::map<int, std::map<std::string, std::map<std::string, Measure>>> g_all;

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One run of one engine at one size: fill, then read in a new process.
// Returns the checksum the read saw.
std::string RunEngine(const std::string& engine, int count) {
    ScratchFolder folder;
    const std::string file = folder.Path() + "/peer.db";
    const ChildRun fill = RunInChild([&] { return engine == "ember" ? EmberFill(folder.Path(), count) : SqliteFill(file, count); });
    const ChildRun read = RunInChild([&] { return engine == "ember" ? EmberRead(folder.Path()) : SqliteRead(file); });
    auto& phases = g_all[count][engine];
    phases["fill"].seconds.push_back(std::stod(fill.Output));
    phases["fill"].peakMB.push_back(fill.PeakKiB / 1024.0);
    const std::size_t space = read.Output.find(' ');
    phases["read"].seconds.push_back(std::stod(read.Output.substr(0, space)));
    phases["read"].peakMB.push_back(read.PeakKiB / 1024.0);
    return read.Output.substr(space + 1);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = InitializeQuick(argc, argv);
    const std::vector<int> sizes = quick ? std::vector<int>{100000} : std::vector<int>{100000, 500000, 1000000};
    bool agree = true;
    for (const int size : sizes) {
        std::string seen;
        for (int run = 0; run < kRuns; ++run)
            for (int k = 0; k < 2; ++k) {
                // The engines take turns, the first one alternating.
                const std::string engine = ((run + k) % 2 == 0) ? "ember" : "sqlite";
                const std::string sum = RunEngine(engine, size);
                if (seen.empty()) seen = sum;
                if (sum != seen) {
                    std::fprintf(stderr, "%s at %d records read %s, expected %s\n", engine.c_str(), size, sum.c_str(),
                                 seen.c_str());
                    agree = false;
                }
            }
    }
    std::printf("\nrecords filled and read through a cursor (medians of %d runs, each phase in a fresh process)\n", kRuns);
    std::printf("%-8s %-6s %12s %12s %8s %14s %14s\n", "records", "phase", "ember ms", "sqlite ms", "ratio", "ember peak MB",
                "sqlite peak MB");
    for (const int size : sizes)
        for (const char* phase : kPhases) {
            const Measure& e = g_all[size]["ember"][phase];
            const Measure& s = g_all[size]["sqlite"][phase];
            const double em = Median(e.seconds) * 1e3, sm = Median(s.seconds) * 1e3;
            std::printf("%-8d %-6s %12.1f %12.1f %8.2f %14.1f %14.1f\n", size, phase, em, sm, sm > 0 ? em / sm : 0.0,
                        Median(e.peakMB), Median(s.peakMB));
        }
    if (!agree) {
        std::printf("\nthe engines read different records\n");
        return 2;
    }
    std::printf("\nBoth engines read the same records in every run.\n");
    return 0;
}
