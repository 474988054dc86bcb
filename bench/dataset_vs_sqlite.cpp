// The dataset layer against SQLite, the same work in one run, at 10,000 and
// 100,000 records of a catalog-shaped table (an AutoInc key, a directory, a
// file name, a title, a genre, a year and two integers):
//   open    opening the table as a TEmberTable (its index on Title loaded) /
//           opening the database file and preparing the statements;
//   scan    walking every record in Title order through the dataset, reading
//           three fields / SELECT ... ORDER BY Title over the whole table;
//   index   making an index on Year and switching the dataset to it /
//           CREATE INDEX on Year;
//   find    1,000 searches by Title, each placing the cursor and reading a
//           field / 1,000 keyed SELECTs;
//   locate  1,000 Locates by Title (through its index) / 1,000 keyed SELECTs
//           with LIMIT 1;
//   lscan   100 Locates by file name, which no index serves / 100 SELECTs by
//           file name with LIMIT 1 (no index either);
//   filter  a Filter text that keeps 10% of the records (by running time,
//           no index), the kept records walked / the same SELECT ... WHERE;
//   filterx the same with a condition on Year that its index serves / the
//           SELECT served by the index on Year;
//   edit    1,000 records edited through the dataset (Edit, a field, Post) /
//           1,000 UPDATEs by rowid in one transaction.
//   restr   a field added to the table: RestructureTable, which copies
//           every record into the new structure keeping its id / ALTER TABLE
//           ADD COLUMN, which changes only SQLite's schema.
// The tables are filled beforehand (not timed) through the data manager and
// by one SQLite transaction. Both sides read the same values and fold them
// into a checksum; a mismatch fails the run. SQLite runs with
// synchronous=OFF on a temporary file.
//
// Every benchmark runs once (timed by hand); a summary with the Ember/SQLite
// ratio of each phase follows the run. --quick (or EMBER_BENCH_QUICK=1) runs
// only the 10,000-record size.

#include "dataset/EmberDatabase.h"
#include "dataset/EmberDataset.h"
#include "dataset/EmberStartup.h"
#include "engine/EmberDataManager.h"
#include "platform/SysUtils.h"

#include "QuickArgs.h"
#include "ScratchDatabase.h"
#include "ScratchFolder.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ember;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kSearches = 1000;
constexpr int kEdits = 1000;
constexpr int kScanLocates = 100;
// About a tenth of the records: running times are below 20000 seconds, years
// run from 1950 to 2024.
constexpr int kShortSeconds = 2000;
constexpr const char* kRecentYear = "2017";

struct Row {
    std::string directory, fileName, title, genre, year;
    std::int32_t fileSize = 0, seconds = 0;
};

std::string Word(std::mt19937& rng, std::size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

std::vector<Row> MakeRows(int count) {
    std::mt19937 rng(4242u + static_cast<unsigned>(count));
    std::vector<Row> rows(static_cast<std::size_t>(count));
    int serial = 0;
    for (Row& r : rows) {
        r.directory = "/home/user/Videos/";
        r.directory += Word(rng, 8);
        r.fileName = Word(rng, 12) + ".avi";
        // Unique titles: a search by title finds one record on both sides.
        r.title = Word(rng, 4 + rng() % 20);
        r.title += ' ';
        r.title += rtl::IntToStr(++serial);
        r.genre = Word(rng, 6);
        r.year = rtl::IntToStr(static_cast<int>(1950 + rng() % 75));
        r.fileSize = static_cast<std::int32_t>(rng() % 2000000000);
        r.seconds = static_cast<std::int32_t>(rng() % 20000);
    }
    return rows;
}

struct Checksum {
    std::uint64_t sum = 0;
    void Add(const std::string& s) {
        sum = sum * 1099511628211ull + s.size();
        if (!s.empty()) sum += static_cast<unsigned char>(s.front()) * 131u + static_cast<unsigned char>(s.back());
    }
    void Add(std::int64_t v) { sum = sum * 1099511628211ull + static_cast<std::uint64_t>(v); }
};


using Phases = std::map<std::string, double>;

struct Result {
    Phases seconds;
    Checksum scan, find, locate;
    // The kept records of each filter: their number and the sum of their
    // sizes (the orders differ, the sets must not).
    std::int64_t filtered[2][2] = {{0, 0}, {0, 0}};
};

// The searches and edits of a size: which titles, which records.
struct Work {
    std::vector<Row> rows;
    std::vector<int> searchRows;  // 0-based row numbers
    std::vector<int> editRows;
    std::vector<int> scanLocateRows;
};

Work MakeWork(int count) {
    Work w;
    w.rows = MakeRows(count);
    std::mt19937 rng(99);
    for (int k = 0; k < kSearches; ++k) w.searchRows.push_back(static_cast<int>(rng() % static_cast<unsigned>(count)));
    for (int k = 0; k < kEdits; ++k) w.editRows.push_back(static_cast<int>(rng() % static_cast<unsigned>(count)));
    for (int k = 0; k < kScanLocates; ++k)
        w.scanLocateRows.push_back(static_cast<int>(rng() % static_cast<unsigned>(count)));
    return w;
}

// ---------------------------------------------------------------------------
// Ember through TEmberTable.

Result RunEmber(const Work& w) {
    Result r;
    ScratchFolder folder;
    auto db = OpenScratchDatabase("DsBench", folder.Path());
    {
        rtl::TFieldDefs f;
        f.Add("fKey", rtl::ftAutoInc);
        f.Add("fDirectory", rtl::ftString, 256);
        f.Add("fFileName", rtl::ftString, 256);
        f.Add("fFileSize", rtl::ftInteger);
        f.Add("fTitle", rtl::ftString, 256);
        f.Add("fSeconds", rtl::ftInteger);
        f.Add("fGenre", rtl::ftString, 128);
        f.Add("fYear", rtl::ftString, 4);
        rtl::TIndexDefs d;
        d.Add("ByTitle", "fTitle", {});
        std::static_pointer_cast<TEmberDataManager>(emGetDataManager("tMedia", db->Handle()))
            ->CreateTable(f, d, false, 1000);
        // Filled through a dataset-less path: the fill is not measured.
        TEmberTable fill(nullptr);
        fill.SetDatabaseName(db->DatabaseName());
        fill.SetTableName("tMedia");
        fill.Open();
        TEmberDataManager& m = *fill.DMHandle();
        const TTableDefinition& t = m.Table();
        std::vector<std::uint8_t> image(static_cast<std::size_t>(t.recordSize));
        auto put = [&](int field, const void* p, std::size_t n) {
            std::memcpy(image.data() + t.fieldOffsets[static_cast<std::size_t>(field)], p, n);
        };
        for (const Row& row : w.rows) {
            std::memset(image.data(), 0, image.size());
            put(0, row.directory.data(), row.directory.size());
            put(1, row.fileName.data(), row.fileName.size());
            put(2, &row.fileSize, 4);
            put(3, row.title.data(), row.title.size());
            put(4, &row.seconds, 4);
            put(5, row.genre.data(), row.genre.size());
            put(6, row.year.data(), row.year.size());
            m.AssignNewRecordId(image.data());
            m.InsertRecord(image.data(), 0);
        }
        fill.Close();
    }
    auto start = Clock::now();
    TEmberTable t(nullptr);
    t.SetDatabaseName(db->DatabaseName());
    t.SetTableName("tMedia");
    t.SetIndexName("ByTitle");
    t.Open();
    r.seconds["open"] = Since(start);

    rtl::TField* title = t.FieldByName("fTitle");
    rtl::TField* size = t.FieldByName("fFileSize");
    rtl::TField* dir = t.FieldByName("fDirectory");
    start = Clock::now();
    t.First();
    while (!t.Eof()) {
        r.scan.Add(title->AsString());
        r.scan.Add(size->AsInteger());
        r.scan.Add(dir->AsString());
        t.Next();
    }
    r.seconds["scan"] = Since(start);

    start = Clock::now();
    t.DMHandle()->AddIndex("ByYear", "fYear", {}, "", "", true);
    t.ReadIndexDefs();
    t.SetIndexName("ByYear");
    r.seconds["index"] = Since(start);
    t.SetIndexName("ByTitle");

    start = Clock::now();
    const TTableDefinition& def = t.DMHandle()->Table();
    std::vector<std::uint8_t> key(static_cast<std::size_t>(def.recordSize));
    const std::int32_t titleNo = t.DMHandle()->InternalGetFieldNo("fTitle", true);
    for (int k : w.searchRows) {
        const std::string& wanted = w.rows[static_cast<std::size_t>(k)].title;
        std::memset(key.data(), 0, key.size());
        std::memcpy(key.data() + def.fieldOffsets[static_cast<std::size_t>(titleNo)], wanted.data(), wanted.size());
        const std::int32_t pos = t.SearchRecordsList(key.data(), 1, false, true);
        if (pos < 0) throw std::runtime_error("Ember did not find a title");
        t.SetRecNo(pos + 1);
        r.find.Add(size->AsInteger());
    }
    r.seconds["find"] = Since(start);

    start = Clock::now();
    for (int k : w.searchRows) {
        if (!t.Locate("fTitle", w.rows[static_cast<std::size_t>(k)].title, {}))
            throw std::runtime_error("Ember did not locate a title");
        r.locate.Add(size->AsInteger());
    }
    r.seconds["locate"] = Since(start);

    start = Clock::now();
    for (int k : w.scanLocateRows) {
        if (!t.Locate("fFileName", w.rows[static_cast<std::size_t>(k)].fileName, {}))
            throw std::runtime_error("Ember did not locate a file name");
        r.locate.Add(size->AsInteger());
    }
    r.seconds["lscan"] = Since(start);

    const std::string filters[2] = {"[fSeconds] < " + rtl::IntToStr(kShortSeconds),
                                    std::string("[fYear] >= '") + kRecentYear + "'"};
    for (int f = 0; f < 2; ++f) {
        start = Clock::now();
        t.SetFilter(filters[f]);
        t.SetFiltered(true);
        t.First();
        while (!t.Eof()) {
            ++r.filtered[f][0];
            r.filtered[f][1] += size->AsInteger();
            t.Next();
        }
        r.seconds[f == 0 ? "filter" : "filterx"] = Since(start);
        t.SetFiltered(false);
    }

    start = Clock::now();
    t.SetIndexName("");
    rtl::TField* seconds = t.FieldByName("fSeconds");
    for (int k : w.editRows) {
        t.SetRecNo(k + 1);
        t.Edit();
        seconds->SetAsInteger(k);
        t.Post();
    }
    t.Close();
    r.seconds["edit"] = Since(start);

    start = Clock::now();
    t.UpdateFieldDefs();
    t.FieldDefs().Add("fNew", rtl::ftInteger);
    t.RestructureTable(false, "", 512, clNone);
    r.seconds["restr"] = Since(start);
    t.Open();
    const int kept = t.RecordCount();
    t.Close();
    if (kept != static_cast<int>(w.rows.size())) throw std::runtime_error("Ember lost records in the restructure");
    return r;
}

// ---------------------------------------------------------------------------
// SQLite.

void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    Check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql);
    return s;
}

std::string Text(sqlite3_stmt* s, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

Result RunSQLite(const Work& w) {
    Result r;
    ScratchFolder folder;
    const std::string file = folder.Path() + "/media.db";
    {
        sqlite3* db = nullptr;
        Check(sqlite3_open(file.c_str(), &db), db, "open");
        Exec(db, "PRAGMA synchronous=OFF");
        Exec(db,
             "CREATE TABLE tMedia (fKey INTEGER PRIMARY KEY AUTOINCREMENT, fDirectory TEXT, fFileName TEXT, "
             "fFileSize INTEGER, fTitle TEXT, fSeconds INTEGER, fGenre TEXT, fYear TEXT)");
        Exec(db, "CREATE INDEX ByTitle ON tMedia (fTitle)");
        Exec(db, "BEGIN");
        sqlite3_stmt* ins = Prepare(db,
                                    "INSERT INTO tMedia (fDirectory, fFileName, fFileSize, fTitle, fSeconds, fGenre, "
                                    "fYear) VALUES (?, ?, ?, ?, ?, ?, ?)");
        for (const Row& row : w.rows) {
            sqlite3_bind_text(ins, 1, row.directory.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 2, row.fileName.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(ins, 3, row.fileSize);
            sqlite3_bind_text(ins, 4, row.title.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(ins, 5, row.seconds);
            sqlite3_bind_text(ins, 6, row.genre.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 7, row.year.c_str(), -1, SQLITE_STATIC);
            Check(sqlite3_step(ins), db, "insert");
            sqlite3_reset(ins);
        }
        sqlite3_finalize(ins);
        Exec(db, "COMMIT");
        sqlite3_close(db);
    }
    auto start = Clock::now();
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db), db, "open");
    Exec(db, "PRAGMA synchronous=OFF");
    sqlite3_stmt* scan = Prepare(db, "SELECT fTitle, fFileSize, fDirectory FROM tMedia ORDER BY fTitle");
    sqlite3_stmt* find = Prepare(db, "SELECT fFileSize FROM tMedia WHERE fTitle = ? LIMIT 1");
    sqlite3_stmt* edit = Prepare(db, "UPDATE tMedia SET fSeconds = ? WHERE rowid = ?");
    sqlite3_stmt* byName = Prepare(db, "SELECT fFileSize FROM tMedia WHERE fFileName = ? LIMIT 1");
    const std::string filterSQL[2] = {
        "SELECT fFileSize FROM tMedia WHERE fSeconds < " + std::to_string(kShortSeconds),
        std::string("SELECT fFileSize FROM tMedia WHERE fYear >= '") + kRecentYear + "'"};
    r.seconds["open"] = Since(start);

    start = Clock::now();
    while (sqlite3_step(scan) == SQLITE_ROW) {
        r.scan.Add(Text(scan, 0));
        r.scan.Add(sqlite3_column_int(scan, 1));
        r.scan.Add(Text(scan, 2));
    }
    r.seconds["scan"] = Since(start);

    start = Clock::now();
    Exec(db, "CREATE INDEX ByYear ON tMedia (fYear)");
    r.seconds["index"] = Since(start);

    start = Clock::now();
    for (int k : w.searchRows) {
        const std::string& wanted = w.rows[static_cast<std::size_t>(k)].title;
        sqlite3_bind_text(find, 1, wanted.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(find) != SQLITE_ROW) throw std::runtime_error("SQLite did not find a title");
        r.find.Add(sqlite3_column_int(find, 0));
        sqlite3_reset(find);
    }
    r.seconds["find"] = Since(start);

    start = Clock::now();
    for (int k : w.searchRows) {
        const std::string& wanted = w.rows[static_cast<std::size_t>(k)].title;
        sqlite3_bind_text(find, 1, wanted.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(find) != SQLITE_ROW) throw std::runtime_error("SQLite did not find a title");
        r.locate.Add(sqlite3_column_int(find, 0));
        sqlite3_reset(find);
    }
    r.seconds["locate"] = Since(start);

    start = Clock::now();
    for (int k : w.scanLocateRows) {
        const std::string& wanted = w.rows[static_cast<std::size_t>(k)].fileName;
        sqlite3_bind_text(byName, 1, wanted.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(byName) != SQLITE_ROW) throw std::runtime_error("SQLite did not find a file name");
        r.locate.Add(sqlite3_column_int(byName, 0));
        sqlite3_reset(byName);
    }
    r.seconds["lscan"] = Since(start);

    for (int f = 0; f < 2; ++f) {
        start = Clock::now();
        sqlite3_stmt* q = Prepare(db, filterSQL[f].c_str());
        while (sqlite3_step(q) == SQLITE_ROW) {
            ++r.filtered[f][0];
            r.filtered[f][1] += sqlite3_column_int(q, 0);
        }
        sqlite3_finalize(q);
        r.seconds[f == 0 ? "filter" : "filterx"] = Since(start);
    }

    start = Clock::now();
    Exec(db, "BEGIN");
    for (int k : w.editRows) {
        sqlite3_bind_int(edit, 1, k);
        sqlite3_bind_int(edit, 2, k + 1);
        Check(sqlite3_step(edit), db, "update");
        sqlite3_reset(edit);
    }
    Exec(db, "COMMIT");
    const double editing = Since(start);

    start = Clock::now();
    Exec(db, "ALTER TABLE tMedia ADD COLUMN fNew INTEGER");
    r.seconds["restr"] = Since(start);

    start = Clock::now();
    sqlite3_finalize(scan);
    sqlite3_finalize(find);
    sqlite3_finalize(edit);
    sqlite3_finalize(byName);
    sqlite3_close(db);
    r.seconds["edit"] = editing + Since(start);
    return r;
}

// ---------------------------------------------------------------------------

std::map<int, std::map<std::string, Phases>>& Times() {
    static auto* times = new std::map<int, std::map<std::string, Phases>>;
    return *times;
}

void BM_Dataset(benchmark::State& state, bool ember) {
    const int count = static_cast<int>(state.range(0));
    const Work w = MakeWork(count);
    for (auto _ : state) {
        const Result r = ember ? RunEmber(w) : RunSQLite(w);
        Times()[count][ember ? "Ember" : "SQLite"] = r.seconds;
        // Both engines must scan and find the same values (titles are unique,
        // so both orders agree).
        static std::map<int, std::vector<std::uint64_t>> seen;
        const std::vector<std::uint64_t> sums{r.scan.sum,
                                              r.find.sum,
                                              r.locate.sum,
                                              static_cast<std::uint64_t>(r.filtered[0][0]),
                                              static_cast<std::uint64_t>(r.filtered[0][1]),
                                              static_cast<std::uint64_t>(r.filtered[1][0]),
                                              static_cast<std::uint64_t>(r.filtered[1][1])};
        if (!seen.emplace(count, sums).second && seen[count] != sums)
            state.SkipWithError("the engines read different values");
        for (const auto& [phase, s] : r.seconds) state.counters[phase] = s;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = InitializeQuick(argc, argv);
    EmberStartup();
    for (int size : {10000, 100000}) {
        if (quick && size > 10000) continue;
        benchmark::RegisterBenchmark("SQLite/dataset", BM_Dataset, false)->Arg(size)->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Ember/dataset", BM_Dataset, true)->Arg(size)->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nEmber/SQLite time ratio per phase\n%-8s", "rows");
    const char* phases[] = {"open", "scan", "index", "find", "locate", "lscan", "filter", "filterx", "edit", "restr"};
    for (const char* p : phases) std::printf("%10s", p);
    std::printf("\n");
    for (auto& [size, engines] : Times()) {
        std::printf("%-8d", size);
        for (const char* p : phases) {
            const double e = engines["Ember"][p], s = engines["SQLite"][p];
            std::printf("%10.2f", s > 0 ? e / s : 0.0);
        }
        std::printf("\n");
    }
    EmberShutdown();
    benchmark::Shutdown();
    return 0;
}
