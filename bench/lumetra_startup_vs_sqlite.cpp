// Lumetra's start-up with a large catalog: from the Movies view's
// initialisation to its icon list populated, with 10,000 catalogued movies
// (each with its poster on disk and its file present), through the
// program's own classes, against the same rows read through SQLite into the
// same list in the same run.
//
// Phases (seconds; Ember / SQLite):
//   start   the whole start of the view: a new TfraMedia and Initialize
//           (posters, purge, load) / a new TfraMedia, the same posters, the
//           same purge and load over SQLite;
//   posters every poster decoded into its thumbnail (the same code on both
//           sides; shown for the share it takes of the start);
//   purge   the catalog read for folder and file names, each file looked for
//           (PurgeMissing / SELECT + the same look-ups);
//   select  the catalog query opened and closed (SelectAll / prepared and
//           stepped once);
//   read    the query opened and every row read into the view's row type
//           (ReadCatalog / the same from SQLite);
//   fill    the icon list emptied and filled with the rows read (the same
//           code on both sides, FillMovies);
//   load    the rows read and the icon list filled (LoadMovies / the same
//           rows from SQLite through FillMovies).
// A per-row cost in microseconds follows, so a reader sees what dominates.
// Both sides must show the same titles in the same order; a mismatch fails
// the run.
//
// Then 1,000 new files are added at once to that catalog: "Add Movies..."
// (TfraMedia::AddFiles: a duplicate check and an insert per file, the new
// movies shown) / the same checks against the names read once and the
// inserts in one SQLite transaction.
//
// --quick (or EMBER_BENCH_QUICK=1) uses 1,000 movies and adds 100.

#include "app/uApplication.h"
#include "app/uFraMedia.h"
#include "app/uTMyMediaDB.h"
#include "dataset/EmberDataset.h"
#include "dataset/EmberStartup.h"
#include "platform/Threads.h"
#include "sql/ETblQuery.h"

#include "QuickArgs.h"
#include "ScratchFolder.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QListWidget>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so a change of the system time during a phase cannot distort the result;
// the value is in seconds.
double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using Phases = std::map<std::string, double>;

// Takes exactly n draws from the generator, so the order of calls decides every later word. Adding
// or removing a draw in MakeCatalog changes all names made after it.
std::string Word(std::mt19937& rng, std::size_t n) {
    std::string s(n, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// The catalog, its files and posters, made once for both sides.
struct Catalog {
    // Declared first and so destroyed last, since every path held by the other members lies below
    // this folder.
    ScratchFolder root;
    // The rows as generated, before any database has seen them: Key, Seconds, Duration and
    // SizeText are not filled in here.
    std::vector<TMediaRow> rows;
    std::string sqliteFile;
    // Each side gets files in a folder of its own, with different names but the same count and
    // name lengths, so both add equal amounts of work.
    std::vector<std::string> newFiles[2];  // for Ember, for SQLite
};

// Gives each k a picture of its own: the hue moves by 37 degrees per step and wraps at 360, so k =
// 10 gives 370 % 360 = 10, and the number is drawn on top. Painting is ended before the save, so
// the file holds the finished drawing.
void SavePoster(const std::string& path, int k) {
    QImage image(176, 250, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(k * 37 % 360, 160, 200));
    QPainter p(&image);
    p.drawText(10, 30, QString::number(k));
    p.end();
    if (!image.save(QString::fromStdString(path), "JPG", 85)) throw std::runtime_error("cannot write " + path);
}

// Accepts SQLITE_DONE and SQLITE_ROW besides SQLITE_OK, so the same check serves open, prepare,
// exec and step. Anything else becomes an exception carrying SQLite's message.
void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Builds everything both sides read: folders, empty movie files, posters, the Ember catalog, the
// SQLite table and the files to add later. None of it is timed as a phase. The caller owns the
// result and must keep it alive while the benchmarks run.
std::unique_ptr<Catalog> MakeCatalog(int count) {
    auto c = std::make_unique<Catalog>();
    SetAppPath(c->root.Path() + "/Lumetra");
    for (const std::string& f : {DataFolder(), PostersFolder(), TempFolder()}) CreateFolder(f);
    SavePoster(DefaultPosterPath(), 0);
    // The fixed seed makes the names and values the same in each run with the same count.
    std::mt19937 rng(1234);
    const char* genres[] = {"Drama", "Comedy", "Thriller", "Documentary", "Animation", "Western", "Horror", "Romance"};
    for (int k = 0; k < count; ++k) {
        TMediaRow r;
        // Spreads the movies over 40 folders: movie 85 goes to shelf5. From movie 40 on,
        // CreateFolder below is called for folders that already exist.
        r.Directory = c->root.Path() + "/movies/shelf" + std::to_string(k % 40);
        // The number after the space makes each file name unique, so ordering by fFileName has no
        // ties and the order of the list is fully determined. The title gets the same suffix.
        r.FileName = Word(rng, 6 + rng() % 14) + " " + std::to_string(k) + ".avi";
        r.Title = Word(rng, 4 + rng() % 16) + " " + std::to_string(k);
        // Sizes go up to just under 4,000,000,000, more than a signed 32-bit integer holds, which
        // is why both sides store and read this column as 64-bit.
        r.FileSize = static_cast<std::int64_t>(rng() % 4000000000u);
        r.Dimensions = "640 x 480";
        r.Genre = genres[rng() % 8];
        r.Year = std::to_string(1950 + rng() % 75);
        r.Director = Word(rng, 8);
        r.Poster = "poster" + std::to_string(k) + ".jpg";
        CreateFolder(r.Directory);
        // Opening the stream is what creates the file. It stays empty: the catalogued size is the
        // random one above, and the SQLite purge asks only whether the file exists.
        std::ofstream(JoinPath(r.Directory, r.FileName)) << "";
        // Numbered from 1, because 0 went to the default poster.
        SavePoster(JoinPath(PostersFolder(), r.Poster), k + 1);
        // Must stay last in the loop, as the lines above still read the row that is moved away
        // here.
        c->rows.push_back(std::move(r));
    }

    // Ember: the catalog made by the program, filled through a table cursor
    // (one statement per movie would take minutes).
    {
        // Lives in its own block, so this object is gone before the table cursor below opens the
        // same file.
        TMyMediaDB made;
        made.Open(DataFolder() + "/MyMedia.edb");
    }
    {
        ember::TEmberTable t(nullptr);
        t.SetDatabaseFileName(DataFolder() + "/MyMedia.edb");
        t.SetTableName("tMedia");
        t.Open();
        for (const TMediaRow& r : c->rows) {
            // One Append and Post per movie. The values have to match those bound for SQLite
            // further down, including the fixed 5400 in fSeconds, or the two sides would load
            // different rows.
            t.Append();
            t.FieldByName("fDirectory")->SetAsString(r.Directory);
            t.FieldByName("fFileName")->SetAsString(r.FileName);
            t.FieldByName("fFileSize")->SetAsLargeInt(r.FileSize);
            t.FieldByName("fTitle")->SetAsString(r.Title);
            t.FieldByName("fSeconds")->SetAsInteger(5400);
            t.FieldByName("fDimensions")->SetAsString(r.Dimensions);
            t.FieldByName("fGenre")->SetAsString(r.Genre);
            t.FieldByName("fYear")->SetAsString(r.Year);
            t.FieldByName("fDirector")->SetAsString(r.Director);
            t.FieldByName("fPoster")->SetAsString(r.Poster);
            t.Post();
        }
        t.Close();
    }

    // SQLite: the same table and rows.
    c->sqliteFile = c->root.Path() + "/MyMedia.sqlite";
    sqlite3* db = nullptr;
    Check(sqlite3_open(c->sqliteFile.c_str(), &db), db, "open");
    // Creates the table and opens the transaction in one call, so all inserts share a single
    // commit. The column order is a contract: the INSERT names no columns and ReadAll fetches them
    // by position. No index is made on fFileName.
    Check(sqlite3_exec(db,
                       "CREATE TABLE tMedia (fKey INTEGER PRIMARY KEY, fDirectory TEXT, fFileName TEXT, fFileSize "
                       "INTEGER, fTitle TEXT, fSeconds INTEGER, fDimensions TEXT, fGenre TEXT, fYear TEXT, "
                       "fDirector TEXT, fPoster TEXT); BEGIN",
                       nullptr, nullptr, nullptr),
          db, "create");
    sqlite3_stmt* ins = nullptr;
    // The NULL lets SQLite assign fKey. Since it takes column 0, parameter n lands in column n,
    // the same number ReadAll uses: parameter 3 is fFileSize in both places.
    Check(sqlite3_prepare_v2(db, "INSERT INTO tMedia VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &ins, nullptr),
          db, "prepare");
    for (const TMediaRow& r : c->rows) {
        const std::string* texts[] = {&r.Directory, &r.FileName};
        for (int i = 0; i < 2; ++i) sqlite3_bind_text(ins, i + 1, texts[i]->c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 3, r.FileSize);
        sqlite3_bind_text(ins, 4, r.Title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(ins, 5, 5400);
        const std::string* rest[] = {&r.Dimensions, &r.Genre, &r.Year, &r.Director, &r.Poster};
        // Continues after parameter 5: i = 0 binds fDimensions as 6 and i = 4 binds fPoster as 10.
        for (int i = 0; i < 5; ++i) sqlite3_bind_text(ins, i + 6, rest[i]->c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(ins), db, "insert");
        // A statement that has been stepped must be reset before it takes new values. All ten
        // parameters are bound again for the next row, so nothing carries over.
        sqlite3_reset(ins);
    }
    // sqlite3_close refuses to close a connection that still has open statements, so the insert is
    // finalized first.
    sqlite3_finalize(ins);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);

    for (int side = 0; side < 2; ++side) {
        const std::string folder = c->root.Path() + "/new" + std::to_string(side);
        CreateFolder(folder);
        // A tenth of the catalog: 1,000 files for 10,000 movies, 100 for 1,000. The max keeps at
        // least one file when count is below 10.
        for (int k = 0; k < std::max(count / 10, 1); ++k) {
            c->newFiles[side].push_back(folder + "/" + Word(rng, 10) + " " + std::to_string(k) + ".avi");
            std::ofstream(c->newFiles[side].back()) << "";
        }
    }
    return c;
}

// Does not own the catalog. It gives the run functions access to the object held by main, which
// sets it before the benchmarks are registered and clears it after the report.
Catalog* TheCatalog = nullptr;

// The titles in list order: both sides must show the same.
std::vector<std::string> ListTitles(const TfraMedia& view) {
    // Reads the widget's items and not the rows behind them, so the comparison in main covers what
    // the list really shows, in its order. An empty list gives an empty vector.
    std::vector<std::string> out;
    for (int i = 0; i < view.lvwMovies->count(); ++i) out.push_back(view.lvwMovies->item(i)->text().toStdString());
    return out;
}

// Replaces the view's measuring with a constant answer, so no time goes into examining the empty
// movie files. The SQLite side likewise inserts 0 for fSeconds.
void NoMeasure(const std::string&, bool, int& s, int& w, int& h, const std::atomic<bool>&) { s = w = h = 0; }

// Runs the Ember phases one after another on the same catalog and hands back the titles seen after
// the start. The database is opened before the clock starts, as on the SQLite side. The phases
// after "start" repeat parts of it on a view that is already loaded, so they overlap: "load" does
// again what "read" and "fill" do separately.
Phases RunEmber(std::vector<std::string>& titles) {
    Phases p;
    MyMediaDB = new TMyMediaDB;
    MyMediaDB->Open(DataFolder() + "/MyMedia.edb");
    {
        auto start = Clock::now();
        TfraMedia view;
        // Has to be set before Initialize, so that the view never runs with another measuring
        // function.
        view.Measure = NoMeasure;
        view.Initialize();
        p["start"] = Since(start);
        // Collected after the clock has stopped, so copying the titles is not counted.
        titles = ListTitles(view);

        start = Clock::now();
        view.PurgeMissing();
        p["purge"] = Since(start);

        ember::TEmberQuery q(nullptr);
        start = Clock::now();
        MyMediaDB->SelectAll(q);
        q.Close();
        p["select"] = Since(start);

        start = Clock::now();
        const std::vector<TMediaRow> rows = view.ReadCatalog();
        p["read"] = Since(start);

        start = Clock::now();
        // The list is still full from Initialize, so this time includes emptying it.
        view.FillMovies(rows);
        p["fill"] = Since(start);

        start = Clock::now();
        view.LoadMovies();
        p["load"] = Since(start);
        view.Finalize();
    }
    {
        // A second view, whose posters have not been loaded yet. It is built before the clock
        // starts, so this phase covers LoadPosters alone, whereas "start" includes the
        // construction.
        TfraMedia fresh;
        const auto start = Clock::now();
        fresh.LoadPosters();
        p["posters"] = Since(start);
    }
    // Deleted only after both blocks have ended, so no view outlives the database object.
    delete MyMediaDB;
    MyMediaDB = nullptr;
    return p;
}

// Uses lstat, which does not follow links: a symbolic link whose target is gone still counts as
// there.
bool FileThere(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
// Uses stat, which follows links, so a link to a folder counts as a folder and a plain file does
// not.
bool FolderThere(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A NULL column gives a null pointer, from which a std::string must not be built, so it becomes an
// empty string. The text is copied because SQLite's pointer is valid only until the statement
// moves on.
std::string Text(sqlite3_stmt* s, int column) {
    const unsigned char* t = sqlite3_column_text(s, column);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t));
}

// What LoadMovies does, with the rows from SQLite.
struct SqliteCatalog {
    sqlite3* db = nullptr;
    explicit SqliteCatalog(const std::string& file) { Check(sqlite3_open(file.c_str(), &db), db, "open"); }
    // Closing works only when every statement has been finalized, so users of Select must do that
    // before this object goes.
    ~SqliteCatalog() { sqlite3_close(db); }
    // The caller owns the returned statement and must finalize it. AddSQLite also prepares its
    // INSERT through this.
    sqlite3_stmt* Select(const char* sql) {
        sqlite3_stmt* s = nullptr;
        Check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db, "prepare");
        return s;
    }
    // Fetches columns by their position in CREATE TABLE, so a column inserted in the middle there
    // shifts every number here. Duration and SizeText are not stored; they are computed per row
    // from the seconds and the size, and that work belongs to the measured read.
    std::vector<TMediaRow> ReadAll() {
        sqlite3_stmt* s = Select("SELECT * FROM tMedia ORDER BY fFileName");
        std::vector<TMediaRow> rows;
        while (sqlite3_step(s) == SQLITE_ROW) {
            TMediaRow r;
            r.Key = sqlite3_column_int(s, 0);
            r.Directory = Text(s, 1);
            r.FileName = Text(s, 2);
            r.FileSize = sqlite3_column_int64(s, 3);
            r.Title = Text(s, 4);
            r.Seconds = sqlite3_column_int(s, 5);
            r.Duration = DurationText(r.Seconds);
            r.Dimensions = Text(s, 6);
            r.Genre = Text(s, 7);
            r.Year = Text(s, 8);
            r.Director = Text(s, 9);
            r.Poster = Text(s, 10);
            r.SizeText = SizeText(r.FileSize);
            rows.push_back(std::move(r));
        }
        sqlite3_finalize(s);
        return rows;
    }
    // Counts a movie as gone only if its folder exists and the file does not; with the folder
    // missing too, the row is passed over. Nothing is deleted: MakeCatalog created every file, so
    // a non-empty result means the setup is broken and the run is stopped. The statement is
    // finalized before the throw so the connection can still close.
    void Purge() {
        sqlite3_stmt* s = Select("SELECT * FROM tMedia ORDER BY fFileName");
        std::vector<std::pair<std::string, std::string>> gone;
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string dir = Text(s, 1), name = Text(s, 2);
            if (FolderThere(dir) && !FileThere(JoinPath(dir, name))) gone.emplace_back(dir, name);
        }
        sqlite3_finalize(s);
        if (!gone.empty()) throw std::runtime_error("the SQLite side found files gone");
    }
    void Load(TfraMedia& view) {
        const std::vector<TMediaRow> rows = ReadAll();
        view.FillMovies(rows);
    }
};

// Mirrors RunEmber phase by phase. The view is never initialized here and MyMediaDB is not set, so
// only LoadPosters and FillMovies are called on it, with the rows coming from SqliteCatalog.
Phases RunSQLite(std::vector<std::string>& titles) {
    Phases p;
    SqliteCatalog cat(TheCatalog->sqliteFile);
    {
        auto start = Clock::now();
        TfraMedia view;
        view.LoadPosters();
        cat.Purge();
        cat.Load(view);
        p["start"] = Since(start);
        titles = ListTitles(view);

        start = Clock::now();
        cat.Purge();
        p["purge"] = Since(start);

        start = Clock::now();
        sqlite3_stmt* s = cat.Select("SELECT * FROM tMedia ORDER BY fFileName");
        // One step is enough to pay for the ordering: with no index on fFileName, SQLite has to
        // read and sort the whole table before it can return the first row.
        Check(sqlite3_step(s), cat.db, "step");
        sqlite3_finalize(s);
        p["select"] = Since(start);

        start = Clock::now();
        const std::vector<TMediaRow> rows = cat.ReadAll();
        p["read"] = Since(start);

        start = Clock::now();
        view.FillMovies(rows);
        p["fill"] = Since(start);

        start = Clock::now();
        cat.Load(view);
        p["load"] = Since(start);
    }
    {
        TfraMedia fresh;
        const auto start = Clock::now();
        fresh.LoadPosters();
        p["posters"] = Since(start);
    }
    return p;
}

// Opening the database and initializing the view happen before the clock starts; only AddFiles is
// timed. The new files are all distinct and not yet catalogued, so the view must grow by exactly
// their number. A second call on the same catalog would not meet that condition.
double AddEmber() {
    MyMediaDB = new TMyMediaDB;
    MyMediaDB->Open(DataFolder() + "/MyMedia.edb");
    double seconds = 0;
    {
        TfraMedia view;
        view.Measure = NoMeasure;
        view.Initialize();
        const std::size_t before = view.Rows().size();
        const auto start = Clock::now();
        view.AddFiles(TheCatalog->newFiles[0]);
        seconds = Since(start);
        if (view.Rows().size() != before + TheCatalog->newFiles[0].size())
            throw std::runtime_error("Ember added too few");
    }
    delete MyMediaDB;
    MyMediaDB = nullptr;
    return seconds;
}

double AddSQLite() {
    // Opened before the clock starts, as in AddEmber. Reading the existing names is timed, because
    // it is this side's duplicate check.
    SqliteCatalog cat(TheCatalog->sqliteFile);
    const auto start = Clock::now();
    // Holds folder and name in lower case, joined by a zero character that no path can contain.
    // Without the separator, "a" + "bc" and "ab" + "c" would give the same key.
    std::unordered_set<std::string> names;
    sqlite3_stmt* s = cat.Select("SELECT fDirectory, fFileName FROM tMedia");
    while (sqlite3_step(s) == SQLITE_ROW) names.insert(SQLLower(Text(s, 0)) + '\0' + SQLLower(Text(s, 1)));
    sqlite3_finalize(s);
    Check(sqlite3_exec(cat.db, "BEGIN", nullptr, nullptr, nullptr), cat.db, "begin");
    sqlite3_stmt* ins = cat.Select("INSERT INTO tMedia (fDirectory, fFileName, fFileSize, fTitle, fSeconds) "
                                   "VALUES (?, ?, ?, ?, 0)");
    for (const std::string& path : TheCatalog->newFiles[1]) {
        if (FileTypeOf(path) != "Video") continue;
        const std::string dir = FolderOf(path), name = NameOf(path);
        // The insert both tests and records the name, so a file is skipped if it is in the catalog
        // or came earlier in this same list.
        if (!names.insert(SQLLower(dir) + '\0' + SQLLower(name)).second) continue;
        sqlite3_bind_text(ins, 1, dir.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ins, 3, FileSizeOf(path));
        // The title is a temporary that is gone before the step below, so SQLite must take its own
        // copy, which SQLITE_TRANSIENT asks for.
        sqlite3_bind_text(ins, 4, TitleFromFileName(path).c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(ins), cat.db, "insert");
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Check(sqlite3_exec(cat.db, "COMMIT", nullptr, nullptr, nullptr), cat.db, "commit");
    // Read after the COMMIT, so the cost of writing the transaction is included.
    return Since(start);
}

// Created on first use and never destroyed, so it stays usable until the process ends. A side that
// did not run reads as 0.
std::map<std::string, double>& AddTimes() {
    static auto* times = new std::map<std::string, double>;
    return *times;
}

void BM_Add(benchmark::State& state, bool ember) {
    for (auto _ : state) {
        const double s = ember ? AddEmber() : AddSQLite();
        AddTimes()[ember ? "Ember" : "SQLite"] = s;
        state.counters["add"] = s;
    }
}

std::map<std::string, Phases>& Times() {
    static auto* times = new std::map<std::string, Phases>;
    return *times;
}
std::map<std::string, std::vector<std::string>>& Titles() {
    static auto* titles = new std::map<std::string, std::vector<std::string>>;
    return *titles;
}

// Stores the times and titles under the side's name, since neither benchmark sees the other's
// result; main compares them afterwards. The size check compares against the generated rows, so it
// catches a short list even when both sides lose the same movies.
void BM_Startup(benchmark::State& state, bool ember) {
    const char* side = ember ? "Ember" : "SQLite";
    for (auto _ : state) {
        std::vector<std::string> titles;
        const Phases p = ember ? RunEmber(titles) : RunSQLite(titles);
        Times()[side] = p;
        Titles()[side] = titles;
        if (titles.size() != TheCatalog->rows.size()) state.SkipWithError("the list does not show every movie");
        for (const auto& [phase, s] : p) state.counters[phase] = s;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = InitializeQuick(argc, argv);
    // Must come before QApplication, which picks its platform when constructed. The last argument
    // 0 keeps a value the user has already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ember::EmberStartup();
    InitFileTypes();
    const int count = quick ? 1000 : 10000;
    int rc = 0;
    try {
        const auto made = Clock::now();
        auto catalog = MakeCatalog(count);
        TheCatalog = catalog.get();
        {
            // Qt's one-time costs (style, fonts, the first icon list) are
            // paid here, before either side is timed.
            TfraMedia warm;
            warm.LoadPosters();
            // Takes the generated rows directly, so the warm-up reads neither database.
            warm.FillMovies(catalog->rows);
        }
        // The printed time also includes the warm-up above, as the clock started before
        // MakeCatalog.
        std::printf("%d movies, posters and files made in %.1f s\n", count, Since(made));
        // The start-up pair must run before the add pair: adding files enlarges both catalogs, and
        // the list would no longer match the number of generated rows. One iteration each, for the
        // same reason.
        benchmark::RegisterBenchmark("SQLite/startup", BM_Startup, false)->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Ember/startup", BM_Startup, true)->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("SQLite/add", BM_Add, false)->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Ember/add", BM_Add, true)->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
        // A side that has not run has an empty list here, which counts as a difference.
        if (Titles()["Ember"] != Titles()["SQLite"]) {
            std::printf("the two lists differ\n");
            rc = 1;
        }
        const char* phases[] = {"start", "posters", "purge", "select", "read", "fill", "load"};
        std::printf("\n%d movies      ", count);
        for (const char* p : phases) std::printf("%10s", p);
        std::printf("\n");
        for (const char* side : {"Ember", "SQLite"}) {
            std::printf("%-6s ms       ", side);
            for (const char* p : phases) std::printf("%10.1f", Times()[side][p] * 1e3);
            std::printf("\n");
        }
        std::printf("%-6s us/row   ", "Ember");
        // Seconds to microseconds per movie: 0.5 s over 10,000 movies prints as 50.0.
        for (const char* p : phases) std::printf("%10.1f", Times()["Ember"][p] * 1e6 / count);
        std::printf("\n%-6s us/row   ", "SQLite");
        for (const char* p : phases) std::printf("%10.1f", Times()["SQLite"][p] * 1e6 / count);
        std::printf("\nEmber/SQLite   ");
        for (const char* p : phases) {
            const double e = Times()["Ember"][p], s = Times()["SQLite"][p];
            // Above 1 means Ember took longer. A SQLite time of 0 prints 0.00 in place of a
            // division by zero.
            std::printf("%10.2f", s > 0 ? e / s : 0.0);
        }
        std::printf("\n");
        // Both sides have the same number of new files, so one count serves for both per-file
        // figures: 0.2 s for 1,000 files is 200 us each.
        const std::size_t added = catalog->newFiles[0].size();
        const double addE = AddTimes()["Ember"], addS = AddTimes()["SQLite"];
        std::printf("\nadding %zu files to %d movies: Ember %.1f ms (%.1f us/file), SQLite %.1f ms (%.1f us/file), "
                    "Ember/SQLite %.2f\n",
                    added, count, addE * 1e3, addE * 1e6 / static_cast<double>(added), addS * 1e3,
                    addS * 1e6 / static_cast<double>(added), addS > 0 ? addE / addS : 0.0);
        // Cleared while the catalog still exists; the catalog itself is destroyed at the end of
        // this block.
        TheCatalog = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumetra_startup_vs_sqlite: %s\n", e.what());
        rc = 1;
    }
    // The shutdown calls stand outside the try block, so they run after a failure too, and only
    // once the catalog is gone.
    DoneFileTypes();
    ember::EmberShutdown();
    rtl::TThread::WaitForSelfFreeing();
    benchmark::Shutdown();
    return rc;
}
