// The program's SQL path against SQLite: a catalog of movies in one database
// file, every statement parameterised, as a program would send them.
//
// Ember: a database file (single-file store), every statement through a
// TEmberQuery with parameters (a SELECT is closed, given new values and
// opened again; a data change runs ExecSQL), one query per statement text
// kept for the whole run as a program keeps its queries, closed at the end
// of each phase (which makes its changes durable). SQLite: a database file, prepared statements, one transaction
// per phase, once with synchronous=OFF ("off") and once in WAL mode with
// synchronous=NORMAL ("wal").
//
// Schema: tMedia with the folder, file name and title as the program
// declares them (String 256), the running time, width and height, the file
// size as LargeInt, the date added, a genre id and a poster BLOB of 20 KB of
// incompressible bytes on every tenth movie; indexes on title and file name;
// tGenres with 20 rows.
//
// Phases, at 10,000 and 100,000 movies:
//   insert        one INSERT per movie
//   select_key    1,000 point SELECTs by primary key (SELECT * ... fKey = :k)
//   select_title  1,000 point SELECTs by the indexed title
//   update        UPDATE of 10% of the movies, one statement per movie by key
//                 (new title and genre)
//   delete        DELETE of another 10%, one statement per movie by key
//   join_group    tMedia JOIN tGenres, GROUP BY genre with COUNT and AVG
//   like          10 SELECTs of titles LIKE '%word%'
//   range_order   20 SELECTs of a file-size range ORDER BY title
//   cold_open     the database closed, opened again and the program's list
//                 query (SELECT * ... ORDER BY fFileName) read to the end
//
// Each engine's run goes in a forked child (bench/PeakMemory.h), which gives
// its peak memory; 5 runs per size, the engines taking turns and the first
// engine rotating. Every phase's rows are hashed, and all runs of all
// engines must agree (a mismatch fails the program). Printed: median times,
// Ember/SQLite ratios against both SQLite modes, the time per statement of
// the keyed phases and its growth from 10,000 to 100,000 movies, the spread
// of Ember's runs and the peak memory of each engine, over the whole run and
// when the insert phase ends.
//
// --quick (or EMBER_BENCH_QUICK=1) runs 10,000 movies only, 3 runs;
// --movies=N runs N movies only.

#include "dataset/EmberDatabase.h"
#include "dataset/EmberDataset.h"
#include "dataset/EmberSession.h"
#include "dataset/EmberStartup.h"
#include "platform/DataSet.h"
#include "platform/SysUtils.h"
#include "sql/ETblQuery.h"

#include "PeakMemory.h"
#include "QuickArgs.h"
#include "ScratchFolder.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Seconds as a double, from a clock that does not jump when the system time is set.
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// These names are the keys under which RunEmber and RunSQLite store their times and hashes.
// MedianSeconds looks them up with at(), which throws on a missing key, so a name added here needs
// a phase in both functions.
const char* const kPhases[] = {"insert",     "select_key", "select_title", "update",   "delete",
                               "join_group", "like",       "range_order",  "cold_open"};
// BM_Catalog sends "ember" to RunEmber and the other two to RunSQLite, where "wal" selects the
// journal mode. PrintReport uses the same names to find the outcomes.
const char* const kEngines[] = {"ember", "off", "wal"};
constexpr int kPointSelects = 1000;
constexpr int kLikes = 10;
constexpr int kRanges = 20;
constexpr int kGenres = 20;
// At 10,000 movies this makes 1,000 posters, about 20 MB of blob data.
constexpr std::size_t kPosterBytes = 20 * 1024;
constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a TDateTime

// ---------------------------------------------------------------------------
// The catalog's rows and the statements' arguments, the same for every engine.

struct Movie {
    std::string dir, name, title;
    std::int64_t size = 0;
    int seconds = 0, width = 0, height = 0, genre = 0;
    std::int64_t added = 0;    // Unix seconds
    std::uint32_t poster = 0;  // seed of the poster's bytes; 0: none
};

// Takes the letters straight from the generator's output with a modulo, so one generator state
// gives one string.
std::string Letters(std::mt19937& rng, std::size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// Pads with zeros on the left and never cuts: Padded(7, 2) is "07" and Padded(123, 2) stays "123".
// The max keeps a negative difference from turning into a huge unsigned length.
std::string Padded(int n, int width) {
    std::string s = std::to_string(n);
    return std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(s.size()))), '0') + s;
}

// Incompressible bytes without a zero byte (an SQL text value ends at one).
std::string PosterBytes(std::uint32_t seed) {
    std::string out(kPosterBytes, '\1');
    // A xorshift generator stays at zero once its state is zero. The seed reaches only the low 32
    // bits and the constant has bits set above them, so the starting state cannot be zero.
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder is 0 to 254, so the stored byte is 1 to 255.
        c = static_cast<char>(1 + (x >> 24) % 255);
    }
    return out;
}

// Everything a run needs to know beforehand. The parent builds it once per size and the runs take
// it by const reference, so each engine gets the same rows and arguments in the same order.
struct Plan {
    int count = 0;
    std::vector<Movie> movies;        // fKey = position + 1
    std::vector<std::string> words;   // the titles' vocabulary
    std::vector<int> keys;            // point selects by key
    std::vector<std::string> titles;  // point selects by title
    std::vector<int> updated;         // keys updated
    // Shares no key with updated, so each UPDATE and each DELETE finds its row.
    std::vector<int> deleted;         // keys deleted
    std::vector<std::string> likes;   // LIKE patterns
    // Half-open file-size ranges: the first value is included, the second is not.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<std::string> genres;
};

// The title a movie gets in the update phase (unique as the first was).
std::string NewTitle(const Movie& m) { return "re " + m.title; }
// Moves the genre on by 8 places within 1 to 20, so it always changes: genre 1 becomes 9 and genre
// 13 becomes 1.
int NewGenre(const Movie& m) { return 1 + (m.genre + 7) % kGenres; }

// Builds the plan from one generator seeded by the count, so the same size gives the same plan on
// each start of the program. The draws share one sequence: a draw added or removed in the middle
// changes all the data after it.
Plan MakePlan(int count) {
    Plan p;
    p.count = count;
    std::mt19937 rng(20260101u + static_cast<unsigned>(count));
    // 400 words of 4 to 8 letters.
    for (int i = 0; i < 400; ++i) p.words.push_back(Letters(rng, 4 + rng() % 5));
    // The padded number keeps the genre names distinct even if the random letters repeat, so GROUP
    // BY on the name forms one group per genre.
    for (int g = 1; g <= kGenres; ++g) p.genres.push_back("genre " + Padded(g, 2) + " " + Letters(rng, 6));
    p.movies.resize(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        Movie& m = p.movies[static_cast<std::size_t>(k)];
        m.dir = "/home/user/movies/shelf" + Padded(k % 40, 2);
        // Fixed layout: the names' order is the same in every collation.
        m.name = Letters(rng, 8) + "-" + Padded(k, 6) + ".avi";
        // The number at the end makes each title unique, so a lookup by title finds one row and
        // ORDER BY fTitle has no ties. Three words of at most 8 letters, the blanks and six digits
        // make at most 33 characters, or 36 with the prefix from NewTitle.
        m.title = p.words[rng() % p.words.size()] + " " + p.words[rng() % p.words.size()] + " " +
                  p.words[rng() % p.words.size()] + " " + Padded(k, 6);
        // Sizes run from 100,000,000 to 1,999,999,999, the span the ranges below are cut from.
        m.size = 100000000 + static_cast<std::int64_t>(rng() % 1900000000u);
        m.seconds = 1800 + static_cast<int>(rng() % 9000);
        m.width = 320 * (1 + static_cast<int>(rng() % 6));
        m.height = 240 * (1 + static_cast<int>(rng() % 4));
        m.added = 1500000000 + static_cast<std::int64_t>(rng() % 200000000u);
        m.genre = 1 + static_cast<int>(rng() % kGenres);
        // The seed is k + 1 because 0 means no poster. Keys 1, 11, 21 and so on get one.
        m.poster = k % 10 == 0 ? 1 + static_cast<std::uint32_t>(k) : 0;
    }
    // Drawn with repetition, so a key may be looked up more than once. The point selects run
    // before the deletes, so each key still exists.
    for (int i = 0; i < kPointSelects; ++i) p.keys.push_back(1 + static_cast<int>(rng() % static_cast<unsigned>(count)));
    for (int i = 0; i < kPointSelects; ++i)
        p.titles.push_back(p.movies[rng() % static_cast<unsigned>(count)].title);
    // One shuffled list of all keys, cut into two neighbouring slices, gives random keys without
    // repetition and without overlap. At 10,000 movies the first 1,000 are updated and the next
    // 1,000 deleted; below 10 movies both slices are empty.
    std::vector<int> order(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) order[static_cast<std::size_t>(k)] = k + 1;
    std::shuffle(order.begin(), order.end(), rng);
    p.updated.assign(order.begin(), order.begin() + count / 10);
    p.deleted.assign(order.begin() + count / 10, order.begin() + 2 * (count / 10));
    // The words come from the titles' own vocabulary. With three words out of 400 in a title,
    // roughly 3 titles in 400 match a pattern, plus those where the word lies inside a longer one.
    for (int i = 0; i < kLikes; ++i) p.likes.push_back("%" + p.words[rng() % p.words.size()] + "%");
    for (int i = 0; i < kRanges; ++i) {
        // The highest possible lo is 1,979,999,999, so hi ends at 1,998,999,999 at most and each
        // range stays inside the span of sizes.
        const std::int64_t lo = 100000000 + static_cast<std::int64_t>(rng() % 1880000000u);
        p.ranges.emplace_back(lo, lo + 19000000);  // 1% of the sizes
    }
    return p;
}

// ---------------------------------------------------------------------------
// What each phase read, hashed; a run's outcome.

struct Hash {
    // The state after all values added so far. Each step depends on the one before, so two engines
    // agree only if they add equal values in equal order.
    std::uint64_t h = 1469598103934665603ull;
    void Bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
        // Closes each value with one more step, so that the boundaries count: "ab" then "c" hashes
        // otherwise than "a" then "bc", and an empty text still changes the state.
        h = (h ^ 0xFF) * 1099511628211ull;
    }
    void Text(const std::string& s) { Bytes(s.data(), s.size()); }
    // Hashes the decimal digits, so the result does not depend on the integer type an engine
    // delivers.
    void Int(std::int64_t v) { Text(std::to_string(v)); }
};

// One row of SELECT * of tMedia, as both engines give it.
struct MediaRow {
    // The defaults matter for a row without a poster, or read without it: length and hash then
    // stay 0 for both engines.
    std::int64_t key = 0, size = 0, added = 0;
    std::string dir, name, title;
    int seconds = 0, width = 0, height = 0, genre = 0;
    std::size_t posterLength = 0;
    std::uint64_t posterHash = 0;
    // The one place that fixes the order of a row's values in the hash; both engines go through
    // it.
    void AddTo(Hash& h) const {
        h.Int(key);
        h.Text(dir);
        h.Text(name);
        h.Int(size);
        h.Text(title);
        h.Int(seconds);
        h.Int(width);
        h.Int(height);
        h.Int(added);
        h.Int(genre);
        h.Int(static_cast<std::int64_t>(posterLength));
        h.Int(static_cast<std::int64_t>(posterHash));
    }
};

// Starts from a fresh state, so a row carries its poster as one number and not as 20 KB of bytes.
std::uint64_t PosterHash(const void* p, std::size_t n) {
    Hash h;
    h.Bytes(p, n);
    return h.h;
}

// What one run of one engine yields. The child fills it, sends it as text through Encode, and the
// parent rebuilds it with Decode.
struct Outcome {
    std::map<std::string, double> seconds;
    std::map<std::string, std::uint64_t> hashes;
    // Not part of the encoded text: the parent sets it from the kernel's figure once the child has
    // ended.
    long peakKiB = 0;
    long insertPeakKiB = 0;  // the process's peak when the insert phase ends
};

std::string Encode(const Outcome& o) {
    std::ostringstream out;
    for (const auto& [phase, s] : o.seconds) out << phase << ' ' << s << ' ' << o.hashes.at(phase) << '\n';
    // Uses the same three-part line as a phase, with 0 in the place of the seconds, so that Decode
    // can read all lines in one loop.
    out << "insert_peak_kib 0 " << o.insertPeakKiB << '\n';
    return out.str();
}

// The reverse of Encode. Reading ends at the first line that does not give a name, a number and an
// unsigned integer, and an empty text gives an empty outcome.
Outcome Decode(const std::string& text) {
    Outcome o;
    std::istringstream in(text);
    std::string phase;
    double s;
    std::uint64_t h;
    while (in >> phase >> s >> h) {
        if (phase == "insert_peak_kib") {
            o.insertPeakKiB = static_cast<long>(h);
            // Keeps the memory line out of seconds, where it would be printed and summed as a
            // phase.
            continue;
        }
        o.seconds[phase] = s;
        o.hashes[phase] = h;
    }
    return o;
}

// ---------------------------------------------------------------------------
// Ember

using namespace ember;

void SetText(TEmberQuery& q, const std::string& file, const std::string& sql) {
    q.SetDatabaseFileName(file);
    q.SetSQLText(sql);
}

// For a statement that needs no parameters and runs once. The schema passes several statements in
// one text, separated by semicolons.
void Exec(const std::string& file, const std::string& sql) {
    TEmberQuery q(nullptr);
    SetText(q, file, sql);
    q.ExecSQL();
}

// Reads the current row of a SELECT * of tMedia.
struct EmberMediaFields {
    // Looked up once per opening, so that reading a row costs no search by name. The struct does
    // not free these pointers; RunEmber builds it anew after each Open.
    rtl::TField *key, *dir, *name, *size, *title, *seconds, *width, *height, *added, *genre, *poster;
    explicit EmberMediaFields(TEmberQuery& q)
        : key(q.FieldByName("fKey")),
          dir(q.FieldByName("fDirectory")),
          name(q.FieldByName("fFileName")),
          size(q.FieldByName("fFileSize")),
          title(q.FieldByName("fTitle")),
          seconds(q.FieldByName("fSeconds")),
          width(q.FieldByName("fWidth")),
          height(q.FieldByName("fHeight")),
          added(q.FieldByName("fAdded")),
          genre(q.FieldByName("fGenreId")),
          poster(q.FieldByName("fPoster")) {}
    // With withPoster false the blob is not read at all. The cold_open phase does this for both
    // engines, so its time is that of the list without the pictures.
    MediaRow Read(bool withPoster = true) const {
        MediaRow r;
        r.key = key->AsInteger();
        r.dir = dir->AsString();
        r.name = name->AsString();
        r.size = size->AsLargeInt();
        r.title = title->AsString();
        r.seconds = seconds->AsInteger();
        r.width = width->AsInteger();
        r.height = height->AsInteger();
        // Turns a date in days back into Unix seconds. A day fraction is seldom exact in a double,
        // so the product may fall just below the whole second; rounding restores it where cutting
        // off would lose one. 1,500,000,000 seconds are stored as about 42930.1111 days and come
        // back as 1,500,000,000.
        r.added = std::llround((added->AsDateTime() - kUnixEpochDays) * 86400.0);
        r.genre = genre->AsInteger();
        if (withPoster && !poster->IsNull()) {
            const std::string bytes = poster->AsString();
            r.posterLength = bytes.size();
            r.posterHash = PosterHash(bytes.data(), bytes.size());
        }
        return r;
    }
};

// Deletes the session's temporary databases that stand for this file. Databases of another file,
// or not marked temporary, stay.
void CloseFileDatabases(const std::string& file) {
    TEmberSession* session = emGetDefaultSession();
    // Runs backwards, so that a database leaving the list when deleted does not shift those still
    // to be visited.
    for (int i = session->DatabaseCount() - 1; i >= 0; --i) {
        TEmberDatabase* d = session->Databases(i);
        if (d->Temporary() && d->DatabaseFileName() == file) delete d;
    }
}

// Runs the phases in the order of kPhases on one database file. The order is part of the test: the
// point selects need the first titles and all rows, and the phases after update and delete read
// what those two left. The caller must have called EmberStartup.
Outcome RunEmber(const Plan& p, const std::string& folder) {
    Outcome o;
    const std::string file = folder + "/Catalog.edb";
    {
        // Lives only in this block, so the object that created the file is gone before the queries
        // open it by name.
        TEmberDatabase db(nullptr);
        db.SetDatabaseFileName(file);
        db.CreateDatabase();
    }
    // The INSERT below leaves fKey out, so the keys follow the order of insertion. The plan counts
    // on this when it takes the movie with key k from position k - 1. Creating the tables is not
    // timed.
    Exec(file,
         "CREATE TABLE tMedia (fKey AUTOINC, fDirectory STRING(256), fFileName STRING(256), fFileSize LARGEINT, "
         "fTitle STRING(256), fSeconds INTEGER, fWidth INTEGER, fHeight INTEGER, fAdded DATETIME, fGenreId INTEGER, "
         "fPoster BLOB); CREATE INDEX ixTitle ON tMedia (fTitle); CREATE INDEX ixFileName ON tMedia (fFileName); "
         "CREATE TABLE tGenres (fGenreId INTEGER, fName STRING(32))");
    {
        // Filling the genre table is not timed either.
        TEmberQuery q(nullptr);
        SetText(q, file, "INSERT INTO tGenres (fGenreId, fName) VALUES (:id, :name)");
        for (int g = 1; g <= kGenres; ++g) {
            q.ParamByName("id").SetAsInteger(g);
            q.ParamByName("name").SetAsString(p.genres[static_cast<std::size_t>(g - 1)]);
            q.ExecSQL();
        }
        q.Close();
    }
    // One query per statement text, kept for the whole run as a program
    // keeps its queries (and as SQLite keeps its connection): a phase finds
    // the tables the one before it opened.
    std::vector<std::unique_ptr<TEmberQuery>> kept;
    // Returns a reference that stays valid while later phases add queries: when the vector grows,
    // it moves the pointers and not the queries they own.
    auto fresh = [&kept]() -> TEmberQuery& {
        kept.push_back(std::make_unique<TEmberQuery>(nullptr));
        return *kept.back();
    };

    {
        TEmberQuery& q = fresh();
        Hash h;
        // The clock starts before the statement text is set, so preparing it counts. The SQLite
        // side likewise prepares inside its timed part.
        const auto start = Clock::now();
        SetText(q, file,
                "INSERT INTO tMedia (fDirectory, fFileName, fFileSize, fTitle, fSeconds, fWidth, fHeight, fAdded, "
                "fGenreId, fPoster) VALUES (:dir, :name, :size, :title, :seconds, :width, :height, :added, :genre, "
                ":poster)");
        for (const Movie& m : p.movies) {
            q.ParamByName("dir").SetAsString(m.dir);
            q.ParamByName("name").SetAsString(m.name);
            q.ParamByName("size").SetAsLargeInt(m.size);
            q.ParamByName("title").SetAsString(m.title);
            q.ParamByName("seconds").SetAsInteger(m.seconds);
            q.ParamByName("width").SetAsInteger(m.width);
            q.ParamByName("height").SetAsInteger(m.height);
            // The stored date counts days, so the seconds are divided by 86,400 and shifted to the
            // day on which Unix time begins. EmberMediaFields::Read undoes this.
            q.ParamByName("added").SetAsDateTime(static_cast<double>(m.added) / 86400.0 + kUnixEpochDays);
            q.ParamByName("genre").SetAsInteger(m.genre);
            // The poster's bytes are made while the clock runs, as on the SQLite side, so this
            // cost is in both times.
            if (m.poster != 0) q.ParamByName("poster").SetAsString(PosterBytes(m.poster));
            else q.ParamByName("poster").Clear();
            q.ExecSQL();
            // Hashing the row count lets a statement that touched no row, or too many, show up as
            // a difference between the engines.
            h.Int(q.RowsAffected);
        }
        // Stands before the clock is read, so closing counts in the phase as COMMIT does for
        // SQLite.
        q.Close();
        o.seconds["insert"] = Since(start);
        o.hashes["insert"] = h.h;
        // Must be read here: the high-water mark does not fall by itself, and a later phase may
        // raise it.
        o.insertPeakKiB = PeakRssKiB();
    }
    // Both point-select phases run through here. bind puts the i-th argument into the query; the
    // query is then opened, read to the end and closed, so the next argument meets a closed query.
    // The text is set once, before the loop.
    auto pointSelects = [&](const char* phase, const char* sql, auto bind, std::size_t n) {
        TEmberQuery& q = fresh();
        Hash h;
        const auto start = Clock::now();
        SetText(q, file, sql);
        for (std::size_t i = 0; i < n; ++i) {
            bind(q, i);
            q.Open();
            // Made after each Open, as the row's fields are looked up for that opening.
            const EmberMediaFields f(q);
            for (q.First(); !q.Eof(); q.Next()) f.Read().AddTo(h);
            q.Close();
        }
        o.seconds[phase] = Since(start);
        o.hashes[phase] = h.h;
    };
    pointSelects(
        "select_key", "SELECT * FROM tMedia WHERE fKey = :k",
        [&](TEmberQuery& q, std::size_t i) { q.ParamByName("k").SetAsInteger(p.keys[i]); }, p.keys.size());
    pointSelects(
        "select_title", "SELECT * FROM tMedia WHERE fTitle = :t",
        [&](TEmberQuery& q, std::size_t i) { q.ParamByName("t").SetAsString(p.titles[i]); }, p.titles.size());
    {
        TEmberQuery& q = fresh();
        Hash h;
        const auto start = Clock::now();
        SetText(q, file, "UPDATE tMedia SET fTitle = :t, fGenreId = :g WHERE fKey = :k");
        for (int key : p.updated) {
            // Keys start at 1 and positions at 0.
            const Movie& m = p.movies[static_cast<std::size_t>(key - 1)];
            q.ParamByName("t").SetAsString(NewTitle(m));
            q.ParamByName("g").SetAsInteger(NewGenre(m));
            q.ParamByName("k").SetAsInteger(key);
            q.ExecSQL();
            h.Int(q.RowsAffected);
        }
        q.Close();
        o.seconds["update"] = Since(start);
        o.hashes["update"] = h.h;
    }
    {
        // Takes its keys from the slice that was not updated, so all changed titles and genres are
        // still there for the phases below.
        TEmberQuery& q = fresh();
        Hash h;
        const auto start = Clock::now();
        SetText(q, file, "DELETE FROM tMedia WHERE fKey = :k");
        for (int key : p.deleted) {
            q.ParamByName("k").SetAsInteger(key);
            q.ExecSQL();
            h.Int(q.RowsAffected);
        }
        q.Close();
        o.seconds["delete"] = Since(start);
        o.hashes["delete"] = h.h;
    }
    {
        TEmberQuery& q = fresh();
        const auto start = Clock::now();
        SetText(q, file,
                "SELECT g.fName, COUNT(*) AS n, AVG(m.fSeconds) AS s FROM tMedia m JOIN tGenres g ON m.fGenreId = "
                "g.fGenreId GROUP BY g.fName");
        q.Open();
        std::vector<std::string> lines;
        for (q.First(); !q.Eof(); q.Next()) {
            char avg[64];
            // Four decimals give both engines the same text even if their averages differ in the
            // last bits of the double.
            std::snprintf(avg, sizeof avg, "%.4f", q.Fields()[2]->AsFloat());
            lines.push_back(q.Fields()[0]->AsString() + "|" + q.Fields()[1]->AsString() + "|" + avg);
        }
        q.Close();
        o.seconds["join_group"] = Since(start);
        // GROUP BY promises no order of the groups, so the lines are sorted before hashing. This
        // happens after the time was taken and does not count.
        std::sort(lines.begin(), lines.end());
        Hash h;
        for (const std::string& l : lines) h.Text(l);
        o.hashes["join_group"] = h.h;
    }
    {
        TEmberQuery& q = fresh();
        Hash h;
        const auto start = Clock::now();
        SetText(q, file, "SELECT fKey, fTitle FROM tMedia WHERE fTitle LIKE :w");
        for (const std::string& w : p.likes) {
            q.ParamByName("w").SetAsString(w);
            q.Open();
            // Without ORDER BY the engines may deliver the matches in different orders. The rows
            // are gathered and sorted by key, so the hash depends on the set of rows alone. Here
            // the sorting and hashing lie inside the timed part, on both sides.
            std::vector<std::pair<std::int64_t, std::string>> rows;
            rtl::TField* key = q.FieldByName("fKey");
            rtl::TField* title = q.FieldByName("fTitle");
            for (q.First(); !q.Eof(); q.Next()) rows.emplace_back(key->AsInteger(), title->AsString());
            q.Close();
            std::sort(rows.begin(), rows.end());
            for (const auto& [k, t] : rows) {
                h.Int(k);
                h.Text(t);
            }
        }
        o.seconds["like"] = Since(start);
        o.hashes["like"] = h.h;
    }
    {
        TEmberQuery& q = fresh();
        Hash h;
        const auto start = Clock::now();
        // The order is part of what is checked here: rows go into the hash as they arrive, without
        // sorting. That works because titles are unique and both engines order them by bytes.
        SetText(q, file,
                "SELECT fKey, fTitle, fFileSize FROM tMedia WHERE fFileSize >= :lo AND fFileSize < :hi ORDER BY "
                "fTitle");
        for (const auto& [lo, hi] : p.ranges) {
            q.ParamByName("lo").SetAsLargeInt(lo);
            q.ParamByName("hi").SetAsLargeInt(hi);
            q.Open();
            rtl::TField* key = q.FieldByName("fKey");
            rtl::TField* title = q.FieldByName("fTitle");
            rtl::TField* size = q.FieldByName("fFileSize");
            for (q.First(); !q.Eof(); q.Next()) {
                h.Int(key->AsInteger());
                h.Text(title->AsString());
                h.Int(size->AsLargeInt());
            }
            q.Close();
        }
        o.seconds["range_order"] = Since(start);
        o.hashes["range_order"] = h.h;
    }
    // Every kept query is unprepared and destroyed before the file's databases are deleted, as the
    // queries work on them. Only then does the next phase start with the database closed.
    for (auto& k : kept) k->UnPrepare();
    kept.clear();
    CloseFileDatabases(file);
    {
        Hash h;
        // Starts before the query exists, so opening the database and its tables counts. The
        // operating system may still hold the file's pages in its cache.
        const auto start = Clock::now();
        TEmberQuery list(nullptr);
        SetText(list, file, "SELECT * FROM tMedia ORDER BY fFileName");
        list.Open();
        const EmberMediaFields f(list);
        for (list.First(); !list.Eof(); list.Next()) f.Read(false).AddTo(h);
        list.Close();
        // The time is taken while the query still exists; destroying it and closing the database
        // come after.
        o.seconds["cold_open"] = Since(start);
        o.hashes["cold_open"] = h.h;
    }
    // The list query ended with its block, so nothing uses the database now. The caller deletes
    // the folder afterwards.
    CloseFileDatabases(file);
    return o;
}

// ---------------------------------------------------------------------------
// SQLite

void Check(int rc, sqlite3* db, const char* what) {
    // Accepts DONE and ROW as well as OK, because Step passes its results through here too. Other
    // codes become an exception with the text from SQLite, which ends the child's run.
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Owns one prepared statement and finalizes it on destruction. The connection is only borrowed: a
// Statement must be gone before sqlite3_close, which refuses to close while one exists. The blocks
// in RunSQLite keep to this.
struct Statement {
    sqlite3* db;
    sqlite3_stmt* s = nullptr;
    Statement(sqlite3* d, const char* sql) : db(d) { Check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, sql); }
    ~Statement() { sqlite3_finalize(s); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a
    // temporary such as the result of NewTitle may be passed.
    void Text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void Int(int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }
    // True when a row is ready to be read, false when the statement has finished; an error throws.
    bool Step() {
        const int rc = sqlite3_step(s);
        Check(rc, db, "step");
        return rc == SQLITE_ROW;
    }
    // A statement must be reset before it is bound and run again. Clearing sets all parameters to
    // NULL, which the insert phase relies on for movies without a poster.
    void Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    // Columns count from 0, unlike parameters. NULL becomes an empty text.
    std::string ColumnText(int i) const {
        const unsigned char* t = sqlite3_column_text(s, i);
        return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
    }
    // Reads by position, so it fits only SELECT * of tMedia in the column order of the CREATE
    // TABLE in RunSQLite. A column added there in the middle shifts the numbers here.
    MediaRow Media(bool withPoster = true) const {
        MediaRow r;
        r.key = sqlite3_column_int64(s, 0);
        r.dir = ColumnText(1);
        r.name = ColumnText(2);
        r.size = sqlite3_column_int64(s, 3);
        r.title = ColumnText(4);
        r.seconds = sqlite3_column_int(s, 5);
        r.width = sqlite3_column_int(s, 6);
        r.height = sqlite3_column_int(s, 7);
        r.added = sqlite3_column_int64(s, 8);
        r.genre = sqlite3_column_int(s, 9);
        // Checked first, so that a NULL leaves length and hash at 0, as EmberMediaFields::Read
        // does.
        if (withPoster && sqlite3_column_type(s, 10) != SQLITE_NULL) {
            const void* b = sqlite3_column_blob(s, 10);
            r.posterLength = static_cast<std::size_t>(sqlite3_column_bytes(s, 10));
            // Hashed at once, since SQLite's pointer is valid only until the statement moves on.
            r.posterHash = PosterHash(b, r.posterLength);
        }
        return r;
    }
};

void Run(sqlite3* db, const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

// The synchronous setting belongs to the connection and is not stored in the file, so the
// cold_open phase goes through here again to get the same mode.
sqlite3* OpenSQLite(const std::string& file, bool wal) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(file.c_str(), &db), db, "open");
    Run(db, wal ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=OFF");
    return db;
}

// The counterpart of RunEmber: the same phases in the same order, with the same values added to
// each hash in the same sequence. A change to what one of them hashes must be made in the other
// too, or BM_Catalog reports a mismatch.
Outcome RunSQLite(const Plan& p, const std::string& folder, bool wal) {
    Outcome o;
    const std::string file = folder + "/catalog.sqlite";
    sqlite3* db = OpenSQLite(file, wal);
    // The INSERT omits fKey, an INTEGER PRIMARY KEY, so SQLite numbers the rows 1, 2, 3 in an
    // empty table, as the plan expects. fAdded holds the Unix seconds directly and needs no
    // conversion.
    Run(db,
        "CREATE TABLE tMedia (fKey INTEGER PRIMARY KEY, fDirectory TEXT, fFileName TEXT, fFileSize INTEGER, fTitle "
        "TEXT, fSeconds INTEGER, fWidth INTEGER, fHeight INTEGER, fAdded INTEGER, fGenreId INTEGER, fPoster BLOB); "
        "CREATE INDEX ixTitle ON tMedia (fTitle); CREATE INDEX ixFileName ON tMedia (fFileName); "
        "CREATE TABLE tGenres (fGenreId INTEGER, fName TEXT)");
    {
        Run(db, "BEGIN");
        Statement s(db, "INSERT INTO tGenres (fGenreId, fName) VALUES (?, ?)");
        for (int g = 1; g <= kGenres; ++g) {
            s.Int(1, g);
            s.Text(2, p.genres[static_cast<std::size_t>(g - 1)]);
            s.Step();
            s.Reset();
        }
        Run(db, "COMMIT");
    }
    {
        Hash h;
        const auto start = Clock::now();
        // Begins the one transaction around the whole phase. Without it SQLite would commit after
        // each statement.
        Run(db, "BEGIN");
        Statement s(db,
                    "INSERT INTO tMedia (fDirectory, fFileName, fFileSize, fTitle, fSeconds, fWidth, fHeight, "
                    "fAdded, fGenreId, fPoster) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (const Movie& m : p.movies) {
            s.Text(1, m.dir);
            s.Text(2, m.name);
            s.Int(3, m.size);
            s.Text(4, m.title);
            s.Int(5, m.seconds);
            s.Int(6, m.width);
            s.Int(7, m.height);
            s.Int(8, m.added);
            s.Int(9, m.genre);
            // Nothing is bound for a movie without a poster; the parameter is still NULL from the
            // last Reset, or from the start.
            if (m.poster != 0) {
                const std::string bytes = PosterBytes(m.poster);
                sqlite3_bind_blob(s.s, 10, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            }
            s.Step();
            s.Reset();
            // Counts the rows of the last data change, which Reset does not alter; it matches
            // RowsAffected on the other side.
            h.Int(sqlite3_changes(db));
        }
        // The commit comes before the clock is read, so writing the changes counts in the phase.
        Run(db, "COMMIT");
        o.seconds["insert"] = Since(start);
        o.hashes["insert"] = h.h;
        o.insertPeakKiB = PeakRssKiB();
    }
    // Same sequence as its namesake in RunEmber: one prepared statement, and for each argument
    // bind, read all rows, reset.
    auto pointSelects = [&](const char* phase, const char* sql, auto bind, std::size_t n) {
        Hash h;
        const auto start = Clock::now();
        Run(db, "BEGIN");
        Statement s(db, sql);
        for (std::size_t i = 0; i < n; ++i) {
            bind(s, i);
            while (s.Step()) s.Media().AddTo(h);
            s.Reset();
        }
        Run(db, "COMMIT");
        o.seconds[phase] = Since(start);
        o.hashes[phase] = h.h;
    };
    pointSelects(
        "select_key", "SELECT * FROM tMedia WHERE fKey = ?", [&](Statement& s, std::size_t i) { s.Int(1, p.keys[i]); },
        p.keys.size());
    pointSelects(
        "select_title", "SELECT * FROM tMedia WHERE fTitle = ?",
        [&](Statement& s, std::size_t i) { s.Text(1, p.titles[i]); }, p.titles.size());
    {
        Hash h;
        const auto start = Clock::now();
        Run(db, "BEGIN");
        Statement s(db, "UPDATE tMedia SET fTitle = ?, fGenreId = ? WHERE fKey = ?");
        for (int key : p.updated) {
            const Movie& m = p.movies[static_cast<std::size_t>(key - 1)];
            // Both texts and numbers come from the same helper functions as for Ember, so the two
            // tables stay equal.
            s.Text(1, NewTitle(m));
            s.Int(2, NewGenre(m));
            s.Int(3, key);
            s.Step();
            s.Reset();
            h.Int(sqlite3_changes(db));
        }
        Run(db, "COMMIT");
        o.seconds["update"] = Since(start);
        o.hashes["update"] = h.h;
    }
    {
        Hash h;
        const auto start = Clock::now();
        Run(db, "BEGIN");
        Statement s(db, "DELETE FROM tMedia WHERE fKey = ?");
        // These keys are all present, so a count of 1 goes into the hash for each.
        for (int key : p.deleted) {
            s.Int(1, key);
            s.Step();
            s.Reset();
            h.Int(sqlite3_changes(db));
        }
        Run(db, "COMMIT");
        o.seconds["delete"] = Since(start);
        o.hashes["delete"] = h.h;
    }
    {
        const auto start = Clock::now();
        Run(db, "BEGIN");
        std::vector<std::string> lines;
        {
            // The inner block finalizes the statement before the COMMIT that follows.
            Statement s(db,
                        "SELECT g.fName, COUNT(*) AS n, AVG(m.fSeconds) AS s FROM tMedia m JOIN tGenres g ON "
                        "m.fGenreId = g.fGenreId GROUP BY g.fName");
            while (s.Step()) {
                char avg[64];
                // Must keep the format used in RunEmber, as the text itself is hashed.
                std::snprintf(avg, sizeof avg, "%.4f", sqlite3_column_double(s.s, 2));
                lines.push_back(s.ColumnText(0) + "|" + std::to_string(sqlite3_column_int64(s.s, 1)) + "|" + avg);
            }
        }
        Run(db, "COMMIT");
        o.seconds["join_group"] = Since(start);
        std::sort(lines.begin(), lines.end());
        Hash h;
        for (const std::string& l : lines) h.Text(l);
        o.hashes["join_group"] = h.h;
    }
    {
        Hash h;
        const auto start = Clock::now();
        Run(db, "BEGIN");
        Statement s(db, "SELECT fKey, fTitle FROM tMedia WHERE fTitle LIKE ?");
        for (const std::string& w : p.likes) {
            s.Text(1, w);
            std::vector<std::pair<std::int64_t, std::string>> rows;
            while (s.Step()) rows.emplace_back(sqlite3_column_int64(s.s, 0), s.ColumnText(1));
            s.Reset();
            // Sorted by key for the same reason as in RunEmber, and likewise inside the timed
            // part.
            std::sort(rows.begin(), rows.end());
            for (const auto& [k, t] : rows) {
                h.Int(k);
                h.Text(t);
            }
        }
        Run(db, "COMMIT");
        o.seconds["like"] = Since(start);
        o.hashes["like"] = h.h;
    }
    {
        Hash h;
        const auto start = Clock::now();
        Run(db, "BEGIN");
        Statement s(db, "SELECT fKey, fTitle, fFileSize FROM tMedia WHERE fFileSize >= ? AND fFileSize < ? ORDER BY fTitle");
        for (const auto& [lo, hi] : p.ranges) {
            s.Int(1, lo);
            s.Int(2, hi);
            // Hashed in order of arrival, so the order by title is checked along with the rows.
            while (s.Step()) {
                h.Int(sqlite3_column_int64(s.s, 0));
                h.Text(s.ColumnText(1));
                h.Int(sqlite3_column_int64(s.s, 2));
            }
            s.Reset();
        }
        Run(db, "COMMIT");
        o.seconds["range_order"] = Since(start);
        o.hashes["range_order"] = h.h;
    }
    // All statements were finalized with their blocks, so the connection can close. In WAL mode
    // closing the last connection normally writes the log back into the database file; that work
    // falls between the phases and is in neither time.
    sqlite3_close(db);
    {
        Hash h;
        const auto start = Clock::now();
        sqlite3* again = OpenSQLite(file, wal);
        {
            Statement s(again, "SELECT * FROM tMedia ORDER BY fFileName");
            while (s.Step()) s.Media(false).AddTo(h);
        }
        // Taken after the statement was finalized but before the connection closes.
        o.seconds["cold_open"] = Since(start);
        o.hashes["cold_open"] = h.h;
        sqlite3_close(again);
    }
    return o;
}

// ---------------------------------------------------------------------------
// Runs and the report.

std::map<int, const Plan*>& Plans() {
    // Maps a size to its plan without owning it; main keeps the plans alive until the runs and the
    // report are done. The map is on the heap and never destroyed, so it stays usable until the
    // process ends.
    static auto* plans = new std::map<int, const Plan*>;
    return *plans;
}

// Outcomes by size, engine, in run order.
std::map<int, std::map<std::string, std::vector<Outcome>>>& Outcomes() {
    // Filled by BM_Catalog in the parent and read by PrintReport. Never destroyed, like the map in
    // Plans.
    static auto* outcomes = new std::map<int, std::map<std::string, std::vector<Outcome>>>;
    return *outcomes;
}

// Set by BM_Catalog when two runs disagree; main turns it into exit code 1 after the report.
bool& Mismatch() {
    static bool mismatch = false;
    return mismatch;
}

// Runs one engine once in a child, compares what it read with the earlier runs of this size and
// stores the outcome. The time reported to Google Benchmark is the sum of the phases, so forking,
// creating tables and clearing up are left out.
void BM_Catalog(benchmark::State& state, std::string engine) {
    const int size = static_cast<int>(state.range(0));
    const Plan& plan = *Plans().at(size);
    for (auto _ : state) {
        ChildRun run;
        try {
            // This lambda runs in the child, so what it changes in memory is lost to the parent;
            // only the returned text comes back. The child leaves through _exit, but the folder is
            // a local here and is removed when the lambda returns or throws.
            run = RunInChild([&] {
                ScratchFolder folder;
                Outcome o;
                if (engine == "ember") {
                    // The engine is started and stopped inside the child. It is shut down on both
                    // ways out, and before the folder goes, as folder was declared first.
                    EmberStartup();
                    try {
                        o = RunEmber(plan, folder.Path());
                    } catch (...) {
                        EmberShutdown();
                        // Passed on so that RunInChild sends the message to the parent and ends
                        // with a failure code.
                        throw;
                    }
                    EmberShutdown();
                } else {
                    o = RunSQLite(plan, folder.Path(), engine == "wal");
                }
                return Encode(o);
            });
        } catch (const std::exception& e) {
            // A failed run stores no outcome, so the medians rest on the runs that worked.
            state.SkipWithError(e.what());
            return;
        }
        Outcome o = Decode(run.Output);
        o.peakKiB = run.PeakKiB;
        double total = 0;
        for (const auto& [phase, s] : o.seconds) total += s;
        state.SetIterationTime(total);
        state.counters["peak_MB"] = static_cast<double>(o.peakKiB) / 1024.0;
        // Every run of every engine must read the same rows.
        for (const auto& [eng, runs] : Outcomes()[size])
            for (const Outcome& other : runs)
                for (const auto& [phase, h] : other.hashes)
                    if (o.hashes[phase] != h) {
                        // Each new run is held against all earlier ones of its size, so the first
                        // has nothing to compare with, and one deviating run may print several
                        // lines.
                        std::fprintf(stderr, "%s at %d rows: phase %s reads otherwise than %s\n", engine.c_str(), size,
                                     phase.c_str(), eng.c_str());
                        // The run is still stored and the remaining ones go on, so the report is
                        // complete before the program fails.
                        Mismatch() = true;
                    }
        // Stored after the comparison, so that a run is not compared with itself.
        Outcomes()[size][engine].push_back(std::move(o));
    }
}

// Sorts its own copy, so the caller's order stays. An even count gives the mean of the two middle
// values: 1, 2, 4, 10 gives 3. No values give 0, which the report's divisions check for.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// An engine without outcomes, such as one filtered out on the command line, gives 0.
double MedianSeconds(int size, const std::string& engine, const std::string& phase) {
    std::vector<double> v;
    for (const Outcome& o : Outcomes()[size][engine]) v.push_back(o.seconds.at(phase));
    return Median(v);
}

// The member pointer chooses which of the two peaks is read: the whole run by default, or the one
// at the end of the insert phase.
double MedianPeakMB(int size, const std::string& engine, long Outcome::* peak = &Outcome::peakKiB) {
    std::vector<double> v;
    for (const Outcome& o : Outcomes()[size][engine]) v.push_back(static_cast<double>(o.*peak) / 1024.0);
    return Median(v);
}

// Statements a keyed phase runs.
double StatementsOf(const Plan& p, const std::string& phase) {
    // The counts come from the plan: at 10,000 movies 1,000 each for the selects, update and
    // delete, and 10,000 for insert. Other phases give 0, which the caller takes as having no time
    // per statement.
    if (phase == "select_key") return static_cast<double>(p.keys.size());
    if (phase == "select_title") return static_cast<double>(p.titles.size());
    if (phase == "update") return static_cast<double>(p.updated.size());
    if (phase == "delete") return static_cast<double>(p.deleted.size());
    if (phase == "insert") return static_cast<double>(p.movies.size());
    return 0;
}

void PrintReport() {
    // The medians look engines up with [], which may add an empty entry for one that did not run.
    // That touches only the inner map of a size already present, so the loops over the sizes are
    // not disturbed.
    auto& all = Outcomes();
    std::printf("\nmedian milliseconds (ember / sqlite off / sqlite wal)\n%-14s", "phase");
    for (const auto& [size, e] : all) std::printf("%36d", size);
    std::printf("\n");
    for (const char* phase : kPhases) {
        std::printf("%-14s", phase);
        for (const auto& [size, e] : all) {
            char cell[96];
            std::snprintf(cell, sizeof cell, "%.2f / %.2f / %.2f", MedianSeconds(size, "ember", phase) * 1e3,
                          MedianSeconds(size, "off", phase) * 1e3, MedianSeconds(size, "wal", phase) * 1e3);
            std::printf("%36s", cell);
        }
        std::printf("\n");
    }
    std::printf("\nEmber/SQLite ratio of the medians (wal: WAL+NORMAL, off: synchronous=OFF)\n%-14s", "phase");
    // Twelve digits plus " wal" or " off" fill 16 characters, the width of the ratios printed
    // below.
    for (const auto& [size, e] : all) std::printf("%12d wal%12d off", size, size);
    std::printf("\n");
    for (const char* phase : kPhases) {
        std::printf("%-14s", phase);
        for (const auto& [size, e] : all) {
            const double ember = MedianSeconds(size, "ember", phase);
            const double wal = MedianSeconds(size, "wal", phase), off = MedianSeconds(size, "off", phase);
            // A median of 0 means no runs, or nothing measurable; 0.00 is printed then, without
            // dividing.
            std::printf("%16.2f%16.2f", wal > 0 ? ember / wal : 0.0, off > 0 ? ember / off : 0.0);
        }
        std::printf("\n");
    }
    std::printf("\nspread of Ember's runs (min .. max ms)\n");
    for (const char* phase : kPhases) {
        std::printf("%-14s", phase);
        for (const auto& [size, e] : all) {
            // Takes the single runs and not their median, to show how far the figures above can be
            // relied on.
            std::vector<double> v;
            for (const Outcome& o : all[size]["ember"]) v.push_back(o.seconds.at(phase) * 1e3);
            if (v.empty()) continue;
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.2f .. %.2f", *std::min_element(v.begin(), v.end()),
                          *std::max_element(v.begin(), v.end()));
            std::printf("%30s", cell);
        }
        std::printf("\n");
    }
    std::printf("\nmicroseconds per statement (median) and growth from the smallest to the largest size\n");
    std::printf("%-14s%8s", "phase", "engine");
    for (const auto& [size, e] : all) std::printf("%12d", size);
    std::printf("%12s\n", "growth");
    for (const char* phase : {"insert", "select_key", "select_title", "update", "delete"}) {
        for (const char* engine : kEngines) {
            std::printf("%-14s%8s", phase, engine);
            std::vector<double> per;
            for (const auto& [size, e] : all) {
                const double n = StatementsOf(*Plans().at(size), phase);
                // Seconds to microseconds, shared among the statements: a median of 50 ms for
                // 1,000 selects gives 50.
                per.push_back(n > 0 ? MedianSeconds(size, engine, phase) * 1e6 / n : 0.0);
                std::printf("%12.2f", per.back());
            }
            // The sizes come in rising order from the map, so this divides the largest by the
            // smallest: 40 and then 60 microseconds give 1.50. A single size has no growth to
            // show.
            if (per.size() >= 2 && per.front() > 0) std::printf("%12.2f", per.back() / per.front());
            std::printf("\n");
        }
    }
    std::printf("\npeak memory of a run, MB (median): ember / sqlite off / sqlite wal, and ember/wal\n");
    for (const auto& [size, e] : all) {
        // These peaks include what the child inherited from the parent; main prints that amount
        // below the table.
        const double ember = MedianPeakMB(size, "ember"), wal = MedianPeakMB(size, "wal");
        std::printf("%-8d%10.1f%10.1f%10.1f%10.2f\n", size, ember, MedianPeakMB(size, "off"), wal,
                    wal > 0 ? ember / wal : 0.0);
    }
    std::printf("\npeak memory when the insert phase ends, MB (median): ember / sqlite off / sqlite wal\n");
    for (const auto& [size, e] : all)
        std::printf("%-8d%10.1f%10.1f%10.1f\n", size, MedianPeakMB(size, "ember", &Outcome::insertPeakKiB),
                    MedianPeakMB(size, "off", &Outcome::insertPeakKiB),
                    MedianPeakMB(size, "wal", &Outcome::insertPeakKiB));
}

}  // namespace

int main(int argc, char** argv) {
    // --movies=N: that one size instead (the memory of a large catalog).
    std::vector<int> sizes{10000, 100000};
    // Keeps the program's name and the arguments not handled here. --movies is taken out first,
    // because InitializeQuick would hand it on to Google Benchmark.
    std::vector<char*> rest;
    for (int k = 0; k < argc; ++k) {
        // The number starts after the nine characters of "--movies=". It replaces both sizes, and
        // if given more than once, the last one counts.
        if (std::strncmp(argv[k], "--movies=", 9) == 0) sizes = {std::atoi(argv[k] + 9)};
        else rest.push_back(argv[k]);
    }
    argc = static_cast<int>(rest.size());
    // Points into rest, which lives until main returns.
    argv = rest.data();
    const bool quick = InitializeQuick(argc, argv);
    // Both engines then order texts by their bytes (SQLite's BINARY).
    setenv("LC_ALL", "C", 1);
    const int runs = quick ? 3 : 5;
    // Plans() keeps plain pointers to these, so each plan is a separate heap object that does not
    // move when the vector grows.
    std::vector<std::unique_ptr<Plan>> plans;
    for (int size : sizes) {
        // Applies to --movies too: with --quick, a size above 10,000 registers no runs.
        if (quick && size > 10000) continue;
        // All plans are built before the first run starts, so a child for 10,000 movies also
        // inherits the plan for 100,000 when both sizes run.
        plans.push_back(std::make_unique<Plan>(MakePlan(size)));
        Plans()[size] = plans.back().get();
        for (int r = 0; r < runs; ++r)
            for (int k = 0; k < 3; ++k) {
                // Shifts the starting engine by one per round: ember, off, wal, then off, wal,
                // ember, then wal, ember, off. A slow drift of the machine thus does not always
                // hit the same engine.
                const std::string engine = kEngines[(k + r) % 3];
                // Only registers the run; the lambda is called later, when the loop variables are
                // gone, so it holds its own copy of the engine's name.
                benchmark::RegisterBenchmark(
                    ("catalog/" + engine + "/run" + std::to_string(r + 1)).c_str(),
                    [engine](benchmark::State& st) { BM_Catalog(st, engine); })
                    ->Arg(size)
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
    }
    // Read after the plans are built and before the first fork, so it shows what the children
    // start with.
    const long parentKiB = CurrentRssKiB();
    benchmark::RunSpecifiedBenchmarks();
    PrintReport();
    // The plans (every movie's values) stay resident in the parent, and each
    // forked run's peak counts them alike for every engine.
    std::printf("of which the benchmark's own memory at the fork, MB: %.1f\n", static_cast<double>(parentKiB) / 1024.0);
    benchmark::Shutdown();
    // Checked last, so that the tables are printed even when the engines disagree.
    if (Mismatch()) {
        std::printf("\nthe engines read different rows\n");
        return 1;
    }
    return 0;
}
