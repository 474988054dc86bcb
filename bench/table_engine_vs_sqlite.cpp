// The table engine's data manager against SQLite, the same work in one run:
// a catalog-shaped table (an AutoInc key, six strings of up to 256 bytes,
// three integers) filled with 10,000 and 100,000 records with no extra
// index, with one and with three; every record read back; 10% updated; 10%
// deleted; and 1,000 BLOBs of 50 KB stored and read back.
//
// Ember works on a table in a temporary folder through its data manager
// (no dataset layer): every write phase ends by closing the table, which
// writes the log, the header and the index file and flushes them to the
// device. SQLite works on a temporary file with one transaction per phase
// and prepared statements, twice: with the default rollback journal and
// synchronous=OFF (nothing flushed), and with journal_mode=WAL and
// synchronous=NORMAL (which, like Ember's close, makes the data durable); a
// write phase ends with COMMIT and closing the connection. Both sides read
// the same values and fold them into a checksum; a mismatch fails the run.
//
// Each run starts on fresh memory: the heap is trimmed before it, and a
// small untimed round of every engine comes first, so that no run pays the
// process's or another engine's warm-up. A 1,000,000-record insert without
// index runs last (not with --quick).
//
// Ember addresses a record by its physical number (as a dataset positioned
// on it does); SQLite finds it by its rowid.
//
// Every benchmark runs once (fixed iteration count, timed by hand); the
// phase times are its counters, and a summary with the Ember/SQLite ratios
// and their growth from 10,000 to 100,000 records follows the run.
// --quick (or EMBER_BENCH_QUICK=1) runs only the 10,000-record size.
// The summary also prints how Ember's time per record grows from 10,000 to
// 100,000 records, against the logarithmic bound log(100000)/log(10000),
// and the peak resident memory each run added to the process, beside
// SQLite's (SQLite with its default cache). The runs share one process, so
// memory an earlier run left for reuse (the record caches' range, freed heap)
// is not counted again: the figures compare the engines' working memory, and
// bench_cursor_table_vs_sqlite and bench_catalog_sql_vs_sqlite give the peak
// of a fresh process.

#include "dataset/EmberDatabase.h"
#include "dataset/EmberStartup.h"
#include "engine/EmberDataManager.h"
#include "engine/EmberDatabaseManager.h"
#include "engine/EmberTable.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

#include "PeakMemory.h"
#include "ScratchFolder.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <cmath>
#include <map>
#include <malloc.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ember;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---------------------------------------------------------------------------
// The work, generated once per size and shared by both engines.

constexpr int kStrings = 6;
constexpr int kInts = 3;
constexpr int kStringSize = 256;

struct CatalogRow {
    std::array<std::string, kStrings> s;
    std::array<std::int32_t, kInts> i;
};

struct Workload {
    std::vector<CatalogRow> rows;  // record id = position + 1
    // Every tenth record changes its first string and first integer (both
    // are index keys) ...
    std::vector<std::int32_t> updateIds;
    std::vector<std::string> updateTitles;
    std::vector<std::int32_t> updateYears;
    // ... and another tenth is deleted.
    std::vector<std::int32_t> deleteIds;
};

std::string RandomText(std::mt19937& rng, std::size_t minLen, std::size_t maxLen) {
    std::uniform_int_distribution<std::size_t> len(minLen, maxLen);
    std::uniform_int_distribution<int> letter(0, 51);
    std::string s(len(rng), ' ');
    for (char& c : s) {
        const int l = letter(rng);
        c = static_cast<char>(l < 26 ? 'a' + l : 'A' + (l - 26));
    }
    return s;
}

// Catalog-like strings: mostly short, up to the field's 256 bytes.
Workload MakeWorkload(std::int32_t count) {
    std::mt19937 rng(20261212u + static_cast<unsigned>(count));
    constexpr std::array<std::size_t, kStrings> maxLen{64, 48, 32, 24, 128, 256};
    Workload w;
    w.rows.resize(static_cast<std::size_t>(count));
    for (CatalogRow& r : w.rows) {
        for (int k = 0; k < kStrings; ++k) r.s[static_cast<std::size_t>(k)] = RandomText(rng, 4, maxLen[static_cast<std::size_t>(k)]);
        r.i[0] = static_cast<std::int32_t>(1900 + rng() % 126);  // year
        r.i[1] = static_cast<std::int32_t>(rng() % 100);          // rating
        r.i[2] = static_cast<std::int32_t>(rng() % 20000);        // length in seconds
    }
    for (std::int32_t id = 1; id <= count; ++id) {
        if (id % 10 == 5) {
            w.updateIds.push_back(id);
            w.updateTitles.push_back(RandomText(rng, 4, 64));
            w.updateYears.push_back(static_cast<std::int32_t>(1900 + rng() % 126));
        }
        if (id % 10 == 3) w.deleteIds.push_back(id);
    }
    // Highest first: an Ember delete moves the table's last record into the
    // freed place, which then never holds a record still to be deleted.
    std::reverse(w.deleteIds.begin(), w.deleteIds.end());
    return w;
}

// An order-free checksum of what a reader saw: record id, every string's
// length and end bytes, every integer.
struct Checksum {
    std::uint64_t sum = 0;
    std::int64_t records = 0;
    void AddString(const char* p, std::size_t n) {
        sum += n * 7u;
        if (n > 0) sum += static_cast<unsigned char>(p[0]) * 131u + static_cast<unsigned char>(p[n - 1]) * 137u;
    }
    void AddInt(std::int64_t v) { sum += static_cast<std::uint64_t>(v) * 2654435761u; }
    bool operator==(const Checksum&) const = default;
};

// The value of BLOB number k: 50 KB of incompressible bytes.
constexpr int kBLOBCount = 1000;
constexpr std::size_t kBLOBSize = 50 * 1024;

std::vector<std::vector<std::uint8_t>> MakeBLOBs() {
    std::mt19937_64 rng(77);
    std::vector<std::vector<std::uint8_t>> v(kBLOBCount, std::vector<std::uint8_t>(kBLOBSize));
    for (auto& b : v)
        for (std::size_t k = 0; k < b.size(); k += 8) {
            const std::uint64_t x = rng();
            std::memcpy(b.data() + k, &x, std::min<std::size_t>(8, b.size() - k));
        }
    return v;
}

void AddBLOB(Checksum& c, const std::uint8_t* p, std::size_t n) {
    c.AddString(reinterpret_cast<const char*>(p), n);
    if (n > 4096) c.AddInt(p[4096]);
    ++c.records;
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Ember: a database on a folder, and a dataset stand-in that connects
// straight to a table's data manager.

class BenchView : public TEmberDatasetView {
public:
    bool GetActive() const override { return true; }
    void SetActive(bool) override {}
    TEmberDatabase* GetDatabase() const override { return nullptr; }
    bool GetInMemory() const override { return false; }
    bool GetReadOnly() const override { return readOnly_; }
    void SetReadOnly(bool value) override { readOnly_ = value; }
    std::string GetPassword() const override { return std::string(); }
    bool GetEncrypted() const override { return false; }
    std::int32_t GetRecordCacheSize() const override { return 1000; }
    bool GetCacheDisabled() const override { return false; }
    rtl::TIndexDefs& GetIndexDefs() override { return indexDefs_; }
    void DoBuildIndexesProgress(bool, bool, double) override {}
    void Disconnect() override {}
    std::string GetSessionName() const override { return std::string(); }
    void SetSessionName(const std::string&) override {}
    void SetSessionNameDirect(const std::string&) override {}

private:
    bool readOnly_ = false;
    rtl::TIndexDefs indexDefs_;
};

class EmberFolder {
public:
    EmberFolder() {
        static int serial = 0;
        db_ = rtl::CreateComponent<TEmberDatabase>(nullptr);
        db_->SetDatabaseName("Bench" + rtl::IntToStr(++serial));
        db_->SetDirectory(folder_.Path());
        db_->Open();
    }
    ~EmberFolder() { delete db_; }
    EmberFolder(const EmberFolder&) = delete;
    EmberFolder& operator=(const EmberFolder&) = delete;

    std::shared_ptr<TEmberDataManager> Dm(const std::string& table) const {
        return std::static_pointer_cast<TEmberDataManager>(emGetDataManager(table, db_->Handle()));
    }

private:
    ScratchFolder folder_;
    TEmberDatabase* db_ = nullptr;
};

// An open table; Close() flushes and closes it (the last dataset leaves).
class EmberCursor {
public:
    EmberCursor(const EmberFolder& folder, const std::string& table) {
        dm_ = folder.Dm(table);
        const int status = dm_->ConnectDataset(&view_);
        if (status != emOpenOk) {
            dm_.reset();
            throw std::runtime_error("Ember table " + table + " did not open: " + rtl::IntToStr(status));
        }
    }
    ~EmberCursor() { Close(); }
    EmberCursor(const EmberCursor&) = delete;
    EmberCursor& operator=(const EmberCursor&) = delete;
    void Close() {
        if (dm_ == nullptr) return;
        std::shared_ptr<TEmberDataManager> dm = std::move(dm_);
        dm->DisconnectDataset(&view_);
    }
    TEmberDataManager& operator*() const { return *dm_; }
    TEmberDataManager* operator->() const { return dm_.get(); }

private:
    BenchView view_;
    std::shared_ptr<TEmberDataManager> dm_;
};

void EmberCreate(const EmberFolder& folder, const std::string& table, const rtl::TFieldDefs& fields,
                 const rtl::TIndexDefs& indexDefs) {
    auto dm = folder.Dm(table);
    dm->CreateTable(fields, indexDefs, false, 1000);
    dm.reset();
}

void EmberCatalogDefs(int indexCount, rtl::TFieldDefs& fields, rtl::TIndexDefs& indexDefs) {
    fields.Add("ID", rtl::ftAutoInc);
    // Names built by appending: "S" + std::string trips a false -Wrestrict in g++ 12.
    auto name = [](char prefix, int k) { std::string n(1, prefix); n += rtl::IntToStr(k); return n; };
    for (int k = 1; k <= kStrings; ++k) fields.Add(name('S', k), rtl::ftString, kStringSize);
    for (int k = 1; k <= kInts; ++k) fields.Add(name('I', k), rtl::ftInteger);
    if (indexCount >= 1) indexDefs.Add("ByS1", "S1", {});
    if (indexCount >= 3) {
        indexDefs.Add("ByI1", "I1", {});
        indexDefs.Add("ByS2I2", "S2;I2", {});
    }
}

// Field numbers: the AutoInc is the record id; S1..S6 are 0..5, I1..I3 6..8.
void EmberFill(const TTableDefinition& t, std::uint8_t* image, const CatalogRow& r) {
    std::memset(image, 0, static_cast<std::size_t>(t.recordSize));
    for (int k = 0; k < kStrings; ++k) {
        const std::string& s = r.s[static_cast<std::size_t>(k)];
        std::memcpy(image + t.fieldOffsets[static_cast<std::size_t>(k)], s.data(), s.size());
    }
    for (int k = 0; k < kInts; ++k)
        std::memcpy(image + t.fieldOffsets[static_cast<std::size_t>(kStrings + k)], &r.i[static_cast<std::size_t>(k)], 4);
}

void EmberRead(const TTableDefinition& t, const std::uint8_t* p, Checksum& c) {
    c.AddInt(t.GetRecordId(p));
    for (int k = 0; k < kStrings; ++k) {
        const auto* s = reinterpret_cast<const char*>(p + t.fieldOffsets[static_cast<std::size_t>(k)]);
        c.AddString(s, strnlen(s, kStringSize));
    }
    for (int k = 0; k < kInts; ++k) {
        std::int32_t v;
        std::memcpy(&v, p + t.fieldOffsets[static_cast<std::size_t>(kStrings + k)], 4);
        c.AddInt(v);
    }
    ++c.records;
}

// The phase times of one run, in seconds.
struct PhaseTimes {
    std::map<std::string, double> seconds;
    // The part of each write phase Ember spends closing the table (writing
    // and flushing the log, the header and the index file).
    std::map<std::string, double> closeSeconds;
    Checksum afterInsert, afterChanges;
    // The most resident memory the run added to the process (its peak less
    // what the process held when it started), in MB.
    double peakMB = 0;
};

PhaseTimes EmberRecords(const Workload& w, int indexCount, bool insertOnly = false) {
    PhaseTimes r;
    EmberFolder folder;
    {
        rtl::TFieldDefs fields;
        rtl::TIndexDefs indexDefs;
        EmberCatalogDefs(indexCount, fields, indexDefs);
        EmberCreate(folder, "Catalog", fields, indexDefs);
    }
    std::vector<std::uint8_t> image;
    {
        EmberCursor c(folder, "Catalog");
        const TTableDefinition& t = c->Table();
        image.resize(static_cast<std::size_t>(t.recordSize));
        const auto start = Clock::now();
        for (const CatalogRow& row : w.rows) {
            EmberFill(t, image.data(), row);
            c->AssignNewRecordId(image.data());
            c->InsertRecord(image.data(), 0);
        }
        const auto closing = Clock::now();
        c.Close();
        r.seconds["insert"] = Since(start);
        r.closeSeconds["insert"] = Since(closing);
    }
    if (insertOnly) {
        EmberCursor c(folder, "Catalog");
        const TTableDefinition& t = c->Table();
        for (std::int32_t k = 0; k < t.tableHeader.RecordCount; ++k) EmberRead(t, c->GetRecord(k), r.afterInsert);
        return r;
    }
    {
        EmberCursor c(folder, "Catalog");
        const TTableDefinition& t = c->Table();
        const auto start = Clock::now();
        const std::int32_t n = t.tableHeader.RecordCount;
        for (std::int32_t k = 0; k < n; ++k) EmberRead(t, c->GetRecord(k), r.afterInsert);
        r.seconds["read"] = Since(start);
    }
    {
        EmberCursor c(folder, "Catalog");
        const TTableDefinition& t = c->Table();
        const auto start = Clock::now();
        for (std::size_t k = 0; k < w.updateIds.size(); ++k) {
            // No delete ran yet: record id n stands at physical number n - 1.
            const std::int32_t recNo = w.updateIds[k] - 1;
            std::memcpy(image.data(), c->GetRecord(recNo), image.size());
            if (t.GetRecordId(image.data()) != w.updateIds[k]) throw std::runtime_error("Ember: record out of place");
            const std::string& title = w.updateTitles[k];
            std::uint8_t* f = image.data() + t.fieldOffsets[0];
            std::memset(f, 0, kStringSize);
            std::memcpy(f, title.data(), title.size());
            std::memcpy(image.data() + t.fieldOffsets[kStrings], &w.updateYears[k], 4);
            c->UpdateRecord(image.data(), 0, recNo);
        }
        const auto closing = Clock::now();
        c.Close();
        r.seconds["update"] = Since(start);
        r.closeSeconds["update"] = Since(closing);
    }
    {
        EmberCursor c(folder, "Catalog");
        const TTableDefinition& t = c->Table();
        const auto start = Clock::now();
        for (const std::int32_t id : w.deleteIds) {
            if (t.GetRecordId(c->GetRecord(id - 1)) != id) throw std::runtime_error("Ember: record out of place");
            c->emDeleteRecord(0, id - 1);
        }
        const auto closing = Clock::now();
        c.Close();
        r.seconds["delete"] = Since(start);
        r.closeSeconds["delete"] = Since(closing);
    }
    {
        EmberCursor c(folder, "Catalog");
        const TTableDefinition& t = c->Table();
        for (std::int32_t k = 0; k < t.tableHeader.RecordCount; ++k) EmberRead(t, c->GetRecord(k), r.afterChanges);
    }
    return r;
}

PhaseTimes EmberBLOBs(const std::vector<std::vector<std::uint8_t>>& blobs) {
    PhaseTimes r;
    EmberFolder folder;
    {
        rtl::TFieldDefs fields;
        fields.Add("ID", rtl::ftAutoInc);
        fields.Add("Data", rtl::ftBlob);
        EmberCreate(folder, "Pictures", fields, rtl::TIndexDefs());
    }
    constexpr std::int32_t kData = 0;
    {
        EmberCursor c(folder, "Pictures");
        std::vector<std::uint8_t> image(static_cast<std::size_t>(c->Table().recordSize));
        rtl::TMemoryStream stream;
        const auto start = Clock::now();
        for (const auto& b : blobs) {
            std::fill(image.begin(), image.end(), std::uint8_t{0});
            c->AssignNewRecordId(image.data());
            c->InsertRecord(image.data(), 0);
            c->emAddBLOBRecord();
            stream.Clear();
            stream.WriteBuffer(b.data(), static_cast<std::int64_t>(b.size()));
            c->WriteBLOBValue(stream, kData, c->Table().tableHeader.RecordCount - 1);
        }
        const auto closing = Clock::now();
        c.Close();
        r.seconds["store"] = Since(start);
        r.closeSeconds["store"] = Since(closing);
    }
    {
        EmberCursor c(folder, "Pictures");
        rtl::TMemoryStream stream;
        const auto start = Clock::now();
        for (std::int32_t k = 0; k < c->Table().tableHeader.RecordCount; ++k) {
            c->ReadBLOBValue(stream, kData, k);
            AddBLOB(r.afterInsert, stream.Memory(), static_cast<std::size_t>(stream.Size()));
        }
        r.seconds["read"] = Since(start);
    }
    return r;
}

// ---------------------------------------------------------------------------
// SQLite.

class SqliteDb {
public:
    // wal: journal_mode=WAL with synchronous=NORMAL; otherwise the rollback
    // journal with synchronous=OFF.
    SqliteDb(const std::string& path, bool wal) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            const std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw std::runtime_error("sqlite3_open_v2: " + msg);
        }
        if (wal) {
            Exec("PRAGMA journal_mode=WAL");
            Exec("PRAGMA synchronous=NORMAL");
        } else {
            Exec("PRAGMA synchronous=OFF");
        }
    }
    ~SqliteDb() { Close(); }
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void Close() {
        if (db_ != nullptr && sqlite3_close(db_) == SQLITE_OK) db_ = nullptr;
    }
    void Exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string msg = err != nullptr ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(std::string("sqlite: ") + sql + ": " + msg);
        }
    }
    void Check(int rc, const char* what) const {
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw std::runtime_error(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db_));
    }
    sqlite3* Handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement(SqliteDb& db, const char* sql) : db_(db) {
        db.Check(sqlite3_prepare_v2(db.Handle(), sql, -1, &stmt_, nullptr), sql);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* operator*() const { return stmt_; }
    void Text(int col, const std::string& s) {
        db_.Check(sqlite3_bind_text(stmt_, col, s.data(), static_cast<int>(s.size()), SQLITE_STATIC), "bind");
    }
    void Int(int col, std::int32_t v) { db_.Check(sqlite3_bind_int(stmt_, col, v), "bind"); }
    // One statement without rows.
    void Run() {
        db_.Check(sqlite3_step(stmt_), "step");
        sqlite3_reset(stmt_);
    }
    bool Step() {
        const int rc = sqlite3_step(stmt_);
        db_.Check(rc, "step");
        return rc == SQLITE_ROW;
    }

private:
    SqliteDb& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void SqliteCatalogDefs(SqliteDb& db, int indexCount) {
    db.Exec("CREATE TABLE catalog (id INTEGER PRIMARY KEY AUTOINCREMENT, s1 TEXT, s2 TEXT, s3 TEXT, s4 TEXT, "
            "s5 TEXT, s6 TEXT, i1 INTEGER, i2 INTEGER, i3 INTEGER)");
    if (indexCount >= 1) db.Exec("CREATE INDEX by_s1 ON catalog (s1)");
    if (indexCount >= 3) {
        db.Exec("CREATE INDEX by_i1 ON catalog (i1)");
        db.Exec("CREATE INDEX by_s2_i2 ON catalog (s2, i2)");
    }
}

void SqliteReadAll(SqliteDb& db, Checksum& c) {
    Statement sel(db, "SELECT id, s1, s2, s3, s4, s5, s6, i1, i2, i3 FROM catalog");
    while (sel.Step()) {
        c.AddInt(sqlite3_column_int(*sel, 0));
        for (int k = 0; k < kStrings; ++k) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(*sel, 1 + k));
            c.AddString(p, static_cast<std::size_t>(sqlite3_column_bytes(*sel, 1 + k)));
        }
        for (int k = 0; k < kInts; ++k) c.AddInt(sqlite3_column_int(*sel, 1 + kStrings + k));
        ++c.records;
    }
}

PhaseTimes SqliteRecords(const Workload& w, int indexCount, bool wal, bool insertOnly = false) {
    PhaseTimes r;
    ScratchFolder folder;
    const std::string path = folder.Path() + "/catalog.db";
    {
        SqliteDb db(path, wal);
        SqliteCatalogDefs(db, indexCount);
    }
    {
        SqliteDb db(path, wal);
        const auto start = Clock::now();
        db.Exec("BEGIN");
        {
            Statement ins(db, "INSERT INTO catalog (s1, s2, s3, s4, s5, s6, i1, i2, i3) VALUES (?,?,?,?,?,?,?,?,?)");
            for (const CatalogRow& row : w.rows) {
                for (int k = 0; k < kStrings; ++k) ins.Text(1 + k, row.s[static_cast<std::size_t>(k)]);
                for (int k = 0; k < kInts; ++k) ins.Int(1 + kStrings + k, row.i[static_cast<std::size_t>(k)]);
                ins.Run();
            }
        }
        const auto closing = Clock::now();
        db.Exec("COMMIT");
        db.Close();
        r.seconds["insert"] = Since(start);
        r.closeSeconds["insert"] = Since(closing);
    }
    if (insertOnly) {
        SqliteDb db(path, wal);
        SqliteReadAll(db, r.afterInsert);
        return r;
    }
    {
        SqliteDb db(path, wal);
        const auto start = Clock::now();
        SqliteReadAll(db, r.afterInsert);
        r.seconds["read"] = Since(start);
    }
    {
        SqliteDb db(path, wal);
        const auto start = Clock::now();
        db.Exec("BEGIN");
        {
            Statement upd(db, "UPDATE catalog SET s1 = ?1, i1 = ?2 WHERE id = ?3");
            for (std::size_t k = 0; k < w.updateIds.size(); ++k) {
                upd.Text(1, w.updateTitles[k]);
                upd.Int(2, w.updateYears[k]);
                upd.Int(3, w.updateIds[k]);
                upd.Run();
                if (sqlite3_changes(db.Handle()) != 1) throw std::runtime_error("SQLite: record missing");
            }
        }
        const auto closing = Clock::now();
        db.Exec("COMMIT");
        db.Close();
        r.seconds["update"] = Since(start);
        r.closeSeconds["update"] = Since(closing);
    }
    {
        SqliteDb db(path, wal);
        const auto start = Clock::now();
        db.Exec("BEGIN");
        {
            Statement del(db, "DELETE FROM catalog WHERE id = ?1");
            for (const std::int32_t id : w.deleteIds) {
                del.Int(1, id);
                del.Run();
                if (sqlite3_changes(db.Handle()) != 1) throw std::runtime_error("SQLite: record missing");
            }
        }
        const auto closing = Clock::now();
        db.Exec("COMMIT");
        db.Close();
        r.seconds["delete"] = Since(start);
        r.closeSeconds["delete"] = Since(closing);
    }
    {
        SqliteDb db(path, wal);
        SqliteReadAll(db, r.afterChanges);
    }
    return r;
}

PhaseTimes SqliteBLOBs(const std::vector<std::vector<std::uint8_t>>& blobs, bool wal) {
    PhaseTimes r;
    ScratchFolder folder;
    const std::string path = folder.Path() + "/pictures.db";
    {
        SqliteDb db(path, wal);
        db.Exec("CREATE TABLE pictures (id INTEGER PRIMARY KEY AUTOINCREMENT, data BLOB)");
    }
    {
        SqliteDb db(path, wal);
        const auto start = Clock::now();
        db.Exec("BEGIN");
        {
            Statement ins(db, "INSERT INTO pictures (data) VALUES (?1)");
            for (const auto& b : blobs) {
                db.Check(sqlite3_bind_blob(*ins, 1, b.data(), static_cast<int>(b.size()), SQLITE_STATIC), "bind");
                ins.Run();
            }
        }
        const auto closing = Clock::now();
        db.Exec("COMMIT");
        db.Close();
        r.seconds["store"] = Since(start);
        r.closeSeconds["store"] = Since(closing);
    }
    {
        SqliteDb db(path, wal);
        const auto start = Clock::now();
        Statement sel(db, "SELECT data FROM pictures");
        while (sel.Step()) {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(*sel, 0));
            AddBLOB(r.afterInsert, p, static_cast<std::size_t>(sqlite3_column_bytes(*sel, 0)));
        }
        r.seconds["read"] = Since(start);
    }
    return r;
}

// ---------------------------------------------------------------------------
// Registration, the run and the summary.

struct Results {
    // Keyed by "records:<n>/indexes:<k>" or "blobs", then "Ember"/"SQLite".
    std::map<std::string, std::map<std::string, PhaseTimes>> runs;
};

void RunOnce(benchmark::State& state, const std::function<PhaseTimes()>& work, PhaseTimes& out) {
    for (auto _ : state) {
        // Fresh memory: what earlier runs left in the heap goes back first.
        malloc_trim(0);
        // The run's peak is measured from what the process holds now (the
        // workloads of every size, shared by the engines).
        const bool peakKnown = ResetPeakRss();
        const long before = PeakRssKiB();
        try {
            out = work();
            if (peakKnown && before > 0) out.peakMB = static_cast<double>(PeakRssKiB() - before) / 1024.0;
        } catch (const rtl::Exception& e) {
            state.SkipWithError(e.Message().c_str());
            return;
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        double total = 0;
        for (const auto& [phase, s] : out.seconds) {
            total += s;
            state.counters[phase + "_ms"] = s * 1000;
        }
        state.SetIterationTime(total);
    }
}

const char* const kRecordPhases[] = {"insert", "read", "update", "delete"};
const char* const kBLOBPhases[] = {"store", "read"};

double Ratio(const PhaseTimes& ember, const PhaseTimes& sqlite, const std::string& phase) {
    const auto e = ember.seconds.find(phase), s = sqlite.seconds.find(phase);
    if (e == ember.seconds.end() || s == sqlite.seconds.end() || s->second <= 0) return 0;
    return e->second / s->second;
}

// The engines of a run, as keyed in Results.
const char* const kEmber = "Ember";
const char* const kSqlite = "SQLite";
const char* const kSqliteWAL = "SQLite WAL";

const PhaseTimes* Find(const Results& results, const std::string& key, const char* engine) {
    const auto it = results.runs.find(key);
    if (it == results.runs.end()) return nullptr;
    const auto e = it->second.find(engine);
    return e == it->second.end() ? nullptr : &e->second;
}

std::string RecordsKey(std::int32_t n, int idx) { return "records:" + rtl::IntToStr(n) + "/indexes:" + rtl::IntToStr(idx); }

bool PrintSummary(const Results& results, const std::vector<std::int32_t>& sizes, std::int32_t bigSize) {
    bool ok = true;
    std::printf("\nEmber data manager vs SQLite (times in ms; Ember's close = writing and flushing the log, header and index file;\n"
                "SQLite = rollback journal, synchronous=OFF; SQLite WAL = journal_mode=WAL, synchronous=NORMAL)\n");
    std::printf("%-9s %8s %7s %11s %11s %11s %9s %11s %9s\n", "phase", "records", "indexes", "Ember", "of it close", "SQLite",
                "ratio", "SQLite WAL", "ratio WAL");
    auto row = [&](const std::string& key, const char* phase, const std::string& records, const std::string& idx) {
        const PhaseTimes* e = Find(results, key, kEmber);
        const PhaseTimes* s = Find(results, key, kSqlite);
        const PhaseTimes* wal = Find(results, key, kSqliteWAL);
        if (e == nullptr || s == nullptr || e->seconds.count(phase) == 0 || s->seconds.count(phase) == 0) return;
        const auto close = e->closeSeconds.find(phase);
        std::printf("%-9s %8s %7s %11.1f ", phase, records.c_str(), idx.c_str(), e->seconds.at(phase) * 1000);
        if (close != e->closeSeconds.end())
            std::printf("%11.1f ", close->second * 1000);
        else
            std::printf("%11s ", "");
        std::printf("%11.1f %9.2f", s->seconds.at(phase) * 1000, Ratio(*e, *s, phase));
        if (wal != nullptr && wal->seconds.count(phase) != 0)
            std::printf(" %11.1f %9.2f", wal->seconds.at(phase) * 1000, Ratio(*e, *wal, phase));
        std::printf("\n");
    };
    for (const char* phase : kRecordPhases)
        for (const int idx : {0, 1, 3})
            for (const std::int32_t n : sizes)
                row(RecordsKey(n, idx), phase, rtl::IntToStr(n), rtl::IntToStr(idx));
    if (bigSize > 0) row(RecordsKey(bigSize, 0), "insert", rtl::IntToStr(bigSize), "0");
    for (const char* phase : kBLOBPhases) row("blobs", phase, "1000x50KB", "-");

    if (sizes.size() > 1) {
        const double bound = std::log(double(sizes.back())) / std::log(double(sizes.front()));
        std::printf("\nGrowth from %d to %d records: the Ember/SQLite ratios, and Ember's time per record\n"
                    "(logarithmic growth would be at most %.2fx)\n", sizes.front(), sizes.back(), bound);
        std::printf("%-9s %7s %9s %10s %8s %12s %13s %12s\n", "phase", "indexes", "ratio@10k", "ratio@100k", "growth",
                    "WAL ratio@10k", "WAL ratio@100k", "per record");
        for (const char* phase : kRecordPhases)
            for (const int idx : {0, 1, 3}) {
                const std::string ka = RecordsKey(sizes.front(), idx), kb = RecordsKey(sizes.back(), idx);
                const PhaseTimes *ea = Find(results, ka, kEmber), *eb = Find(results, kb, kEmber);
                const PhaseTimes *sa = Find(results, ka, kSqlite), *sb = Find(results, kb, kSqlite);
                if (!ea || !eb || !sa || !sb || ea->seconds.count(phase) == 0 || eb->seconds.count(phase) == 0) continue;
                const double ra = Ratio(*ea, *sa, phase), rb = Ratio(*eb, *sb, phase);
                const PhaseTimes *wa = Find(results, ka, kSqliteWAL), *wb = Find(results, kb, kSqliteWAL);
                const double wra = wa ? Ratio(*ea, *wa, phase) : 0, wrb = wb ? Ratio(*eb, *wb, phase) : 0;
                const double perRecord = (eb->seconds.at(phase) / sizes.back()) / (ea->seconds.at(phase) / sizes.front());
                std::printf("%-9s %7d %9.2f %10.2f %7.2fx %12.2f %13.2f %11.2fx%s\n", phase, idx, ra, rb,
                            ra > 0 ? rb / ra : 0.0, wra, wrb, perRecord, perRecord > bound ? " (above the bound)" : "");
            }
    }
    std::printf("\nPeak resident memory a run added, MB (Ember / SQLite / SQLite WAL)\n");
    for (const auto& [key, byEngine] : results.runs) {
        const PhaseTimes* e = Find(results, key, kEmber);
        const PhaseTimes* s = Find(results, key, kSqlite);
        const PhaseTimes* wal = Find(results, key, kSqliteWAL);
        if (e == nullptr) continue;
        std::printf("%-28s %9.1f %9.1f %9.1f\n", key.c_str(), e->peakMB, s ? s->peakMB : 0.0, wal ? wal->peakMB : 0.0);
    }
    // Every engine must have seen the same data.
    for (const auto& [key, byEngine] : results.runs) {
        const PhaseTimes* e = Find(results, key, kEmber);
        if (e == nullptr) continue;
        for (const char* other : {kSqlite, kSqliteWAL}) {
            const PhaseTimes* s = Find(results, key, other);
            if (s == nullptr) continue;
            if (!(e->afterInsert == s->afterInsert) || !(e->afterChanges == s->afterChanges)) {
                std::printf("CHECKSUM MISMATCH in %s: Ember read %lld/%lld records, %s %lld/%lld\n", key.c_str(),
                            static_cast<long long>(e->afterInsert.records), static_cast<long long>(e->afterChanges.records),
                            other, static_cast<long long>(s->afterInsert.records),
                            static_cast<long long>(s->afterChanges.records));
                ok = false;
            }
        }
    }
    if (ok) std::printf("\nAll engines read back the same values in every run.\n");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    if (const char* env = std::getenv("EMBER_BENCH_QUICK"); env != nullptr && env[0] != '\0' && env[0] != '0')
        quick = true;
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) {
        if (std::strcmp(argv[k], "--quick") == 0)
            quick = true;
        else
            args.push_back(argv[k]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;

    EmberStartup();
    int rc = 0;
    try {
        const std::vector<std::int32_t> sizes = quick ? std::vector<std::int32_t>{10000}
                                                      : std::vector<std::int32_t>{10000, 100000};
        const std::int32_t bigSize = quick ? 0 : 1000000;
        std::map<std::int32_t, Workload> workloads;
        for (const std::int32_t size : sizes) workloads.emplace(size, MakeWorkload(size));
        if (bigSize > 0) workloads.emplace(bigSize, MakeWorkload(bigSize));
        const auto blobs = MakeBLOBs();
        // An untimed small round of every engine first: no timed run pays the
        // process's first use of the engines.
        {
            const Workload warm = MakeWorkload(1000);
            EmberRecords(warm, 1);
            SqliteRecords(warm, 1, false);
            SqliteRecords(warm, 1, true);
        }
        Results results;
        auto registerRun = [&](const std::string& name, PhaseTimes& out, std::function<PhaseTimes()> work) {
            benchmark::RegisterBenchmark(name.c_str(), [&out, work](benchmark::State& st) { RunOnce(st, work, out); })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        };
        for (const std::int32_t size : sizes)
            for (const int idx : {0, 1, 3}) {
                const std::string key = RecordsKey(size, idx);
                const Workload& w = workloads.at(size);
                auto& runs = results.runs[key];
                registerRun("Records/Ember/" + key, runs[kEmber], [&w, idx] { return EmberRecords(w, idx); });
                registerRun("Records/SQLite/" + key, runs[kSqlite], [&w, idx] { return SqliteRecords(w, idx, false); });
                registerRun("Records/SQLiteWAL/" + key, runs[kSqliteWAL], [&w, idx] { return SqliteRecords(w, idx, true); });
            }
        auto& blobRuns = results.runs["blobs"];
        registerRun("BLOBs/Ember/1000x50KB", blobRuns[kEmber], [&blobs] { return EmberBLOBs(blobs); });
        registerRun("BLOBs/SQLite/1000x50KB", blobRuns[kSqlite], [&blobs] { return SqliteBLOBs(blobs, false); });
        registerRun("BLOBs/SQLiteWAL/1000x50KB", blobRuns[kSqliteWAL], [&blobs] { return SqliteBLOBs(blobs, true); });
        if (bigSize > 0) {
            const Workload& w = workloads.at(bigSize);
            auto& runs = results.runs[RecordsKey(bigSize, 0)];
            registerRun("Insert/Ember/" + RecordsKey(bigSize, 0), runs[kEmber], [&w] { return EmberRecords(w, 0, true); });
            registerRun("Insert/SQLite/" + RecordsKey(bigSize, 0), runs[kSqlite],
                        [&w] { return SqliteRecords(w, 0, false, true); });
            registerRun("Insert/SQLiteWAL/" + RecordsKey(bigSize, 0), runs[kSqliteWAL],
                        [&w] { return SqliteRecords(w, 0, true, true); });
        }

        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        // Runs left out by a filter have no times and are not compared.
        for (auto& [key, byEngine] : results.runs)
            for (auto it = byEngine.begin(); it != byEngine.end();)
                it = it->second.seconds.empty() ? byEngine.erase(it) : std::next(it);
        if (!PrintSummary(results, sizes, bigSize)) rc = 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        rc = 1;
    }
    EmberShutdown();
    return rc;
}
