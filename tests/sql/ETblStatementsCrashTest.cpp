// Crash safety of the data change statements. A workload of parameterised
// INSERTs and UPDATEs executed again and again with new values and of
// scripts of UPDATE, DELETE and INSERT statements runs against a table with
// two secondary indexes; now and then every query is freed, which closes
// the table. The run is cut short two ways: a child process killed with
// SIGKILL at sampled points, and a file layer that stops after the N-th
// write, for a sample of N. The reopened table, compared row by row with a
// model of the workload, must be the state after some prefix of the
// executed statements: after a kill at least through the last statement
// that returned (each commits its table, which the query keeps open), after
// a stopped disk at least through the last statement before the queries
// were last freed; its indexes must agree with its rows.
//
// A statement that changes several rows may meet a flush of the table half
// way (the engine flushes an open table when its log is full or old), so a
// kill inside it may leave some of its rows changed and others not: every
// row is then as before the statement or as after it.

#include "sql/ETblQuery.h"

#include "dataset/DatasetTestUtil.h"
#include "platform/ScopedHook.h"
#include "support/SessionDatabases.h"
#include "support/StoppingDisk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <random>
#include <set>

namespace {

using namespace dstest;

using Model = std::map<std::int32_t, Row>;

constexpr const char* kInsert = "INSERT INTO T (ID, Name, Age, Score) VALUES (:id, :name, :age, :score)";
constexpr const char* kUpdate = "UPDATE T SET Name = :name, Age = :age WHERE ID = :id";

// One ExecSQL: of the parameterised INSERT or UPDATE with Values, or of a
// script; then, with FreeAfter, every query is freed.
struct Run {
    enum TQuery { Insert, Update, Script } Query = Insert;
    Row Values;
    std::string Text;
    int Statements = 1;
    bool FreeAfter = false;
};

struct Workload {
    std::vector<Run> Runs;
    // States[0] before the workload, States[i] after its i-th statement.
    std::vector<Model> States;
};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

std::string AgeText(const std::optional<std::int32_t>& age) { return age ? rtl::IntToStr(*age) : "NULL"; }

// A number as an SQL literal, whatever the locale.
std::string Number(double v) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}

// The rows before the workload, by record id 1 to 8.
Model Baseline() {
    Model m;
    const char* names[] = {"anna", "bert", "carl", "dora", "emil", "fred", "gina", "hank"};
    for (std::int32_t id = 1; id <= 8; ++id)
        m[id] = Row{id, names[id - 1], id == 4 ? std::nullopt : std::optional<std::int32_t>(18 + 4 * id), id + 0.5};
    return m;
}

// The same workload every time: a fixed seed.
Workload MakeWorkload() {
    Workload w;
    w.States.push_back(Baseline());
    std::mt19937 rng(20261213);
    const char* names[] = {"ivy", "jo", "kim", "lea", "max", "nils"};
    std::int32_t nextId = 20;
    auto pick = [&](const Model& m) {
        auto it = m.begin();
        std::advance(it, static_cast<long>(rng() % m.size()));
        return it->first;
    };
    for (int r = 0; r < 18; ++r) {
        Run run;
        Model m = w.States.back();
        const unsigned choice = rng() % 10;
        if (choice < 4 || m.size() < 4) {
            run.Query = Run::Insert;
            run.Values = Row{nextId++, names[rng() % 6], static_cast<std::int32_t>(15 + rng() % 40), r + 0.25};
            m[run.Values.Id] = run.Values;
            w.States.push_back(m);
        } else if (choice < 7) {
            run.Query = Run::Update;
            const std::int32_t id = pick(m);
            run.Values = Row{id, names[rng() % 6], static_cast<std::int32_t>(15 + rng() % 40), 0};
            m[id].Name = run.Values.Name;
            m[id].Age = run.Values.Age;
            w.States.push_back(m);
        } else {
            run.Query = Run::Script;
            run.Statements = 2 + static_cast<int>(rng() % 2);
            for (int s = 0; s < run.Statements; ++s) {
                switch (m.size() < 2 ? 3 : rng() % 4) {
                case 0: {  // several rows
                    const std::int32_t age = static_cast<std::int32_t>(25 + rng() % 20);
                    run.Text += "UPDATE T SET Score = Score + 1 WHERE Age >= " + rtl::IntToStr(age) + ";\n";
                    for (auto& [id, row] : m)
                        if (row.Age && *row.Age >= age) row.Score += 1;
                    break;
                }
                case 1: {
                    const std::int32_t id = pick(m);
                    run.Text += "DELETE FROM T WHERE ID = " + rtl::IntToStr(id) + ";\n";
                    m.erase(id);
                    break;
                }
                case 2: {  // a few rows at most
                    const std::int32_t age = static_cast<std::int32_t>(15 + rng() % 8);
                    run.Text += "DELETE FROM T WHERE Age < " + rtl::IntToStr(age) + ";\n";
                    std::erase_if(m, [&](const auto& e) { return e.second.Age && *e.second.Age < age; });
                    break;
                }
                default: {
                    const Row row{nextId++, names[rng() % 6],
                                  rng() % 3 == 0 ? std::nullopt : std::optional<std::int32_t>(15 + rng() % 40), r + 0.75};
                    run.Text += "INSERT INTO T (ID, Name, Age, Score) VALUES (" + rtl::IntToStr(row.Id) + ", " +
                                Quoted(row.Name) + ", " + AgeText(row.Age) + ", " + Number(row.Score) + ");\n";
                    m[row.Id] = row;
                    break;
                }
                }
                w.States.push_back(m);
            }
        }
        run.FreeAfter = r % 5 == 4;
        w.Runs.push_back(std::move(run));
    }
    return w;
}

// How far the workload got: the last statement that may have run, the last
// one that completed, and the last one before all queries were freed.
struct Progress {
    int Started = 0;
    int Done = 0;
    int Freed = 0;
    bool Finished = false;
};

// The workload's queries on a database: the parameterised two, made once
// and executed again and again, and one for the scripts.
class Queries {
public:
    explicit Queries(std::string database) : database_(std::move(database)) { Make(); }

    void Exec(const Run& run) {
        if (run.Query == Run::Script) {
            q_[2]->SetSQLText(run.Text);
            q_[2]->ExecSQL();
            return;
        }
        TEmberQuery& q = *q_[run.Query];
        q.ParamByName("id").SetAsInteger(run.Values.Id);
        q.ParamByName("name").SetAsString(run.Values.Name);
        q.ParamByName("age").SetAsInteger(*run.Values.Age);
        if (run.Query == Run::Insert) q.ParamByName("score").SetAsFloat(run.Values.Score);
        q.ExecSQL();
    }
    // Frees every query (and with them whatever they hold open).
    void Free() {
        for (auto& q : q_) q.reset();
        Make();
    }

private:
    void Make() {
        for (auto& q : q_) {
            q = std::make_unique<TEmberQuery>(nullptr);
            q->SetDatabaseName(database_);
        }
        q_[0]->SetSQLText(kInsert);
        q_[1]->SetSQLText(kUpdate);
    }
    std::string database_;
    std::unique_ptr<TEmberQuery> q_[3];
};

// Runs the workload on the database, telling each step; stops at the first
// error (a refused write).
void RunWorkload(const std::string& database, const Workload& w, const std::function<void(const Progress&)>& tell) {
    Progress p;
    Queries queries(database);
    for (const Run& run : w.Runs) {
        p.Started = p.Done + run.Statements;
        tell(p);
        queries.Exec(run);
        p.Done = p.Started;
        tell(p);
        if (run.FreeAfter) {
            queries.Free();
            p.Freed = p.Done;
            tell(p);
        }
    }
    queries.Free();
    p.Freed = p.Done;
    p.Finished = true;
    tell(p);
}

std::string Describe(const Model& m) {
    std::string out;
    for (const auto& [id, r] : m)
        out += " " + rtl::IntToStr(id) + "=" + r.Name + "/" + AgeText(r.Age) + "/" + Number(r.Score);
    return out;
}

// The state the table shows: k when it equals States[k], k + 0.5 when it
// lies between States[k] and States[k + 1] (each row as in one or the
// other), for k from First to the last started statement; -1 when none
// fits.
double Match(const Model& got, const Workload& w, const Progress& p, int first) {
    for (int k = first; k <= p.Started; ++k)
        if (got == w.States[static_cast<std::size_t>(k)]) return k;
    for (int k = first; k < p.Started; ++k) {
        const Model& before = w.States[static_cast<std::size_t>(k)];
        const Model& after = w.States[static_cast<std::size_t>(k + 1)];
        std::set<std::int32_t> ids;
        for (const Model* m : {&got, &before, &after})
            for (const auto& e : *m) ids.insert(e.first);
        auto at = [](const Model& m, std::int32_t id) {
            auto it = m.find(id);
            return it == m.end() ? std::optional<Row>() : std::optional<Row>(it->second);
        };
        bool fits = true;
        for (std::int32_t id : ids) fits = fits && (at(got, id) == at(before, id) || at(got, id) == at(after, id));
        if (fits) return k + 0.5;
    }
    return -1;
}

void CreateT(const TEmberDatabaseManager* manager) {
    rtl::TFieldDefs fields;
    CatalogFields(fields);
    rtl::TIndexDefs defs;
    defs.Add("ByName", "Name", {});
    defs.Add("ByAge", "Age;Name", {});
    auto dm = std::static_pointer_cast<TEmberDataManager>(emGetDataManager("T", const_cast<TEmberDatabaseManager*>(manager)));
    dm->CreateTable(fields, defs, false, 1000);
}

// Fills the new table with the baseline rows through a query.
void FillBaseline(const std::string& database) {
    TEmberQuery q(nullptr);
    q.SetDatabaseName(database);
    std::string script;
    for (const auto& [id, r] : Baseline())
        script += "INSERT INTO T (ID, Name, Age, Score) VALUES (" + rtl::IntToStr(id) + ", " + Quoted(r.Name) + ", " +
                  AgeText(r.Age) + ", " + Number(r.Score) + ");";
    q.SetSQLText(script);
    q.ExecSQL();
}

// Reads the whole table T of a database manager and checks its indexes.
Model ReadT(TEmberDatabaseManager* manager, bool inMemory = false) {
    Cursor t(std::static_pointer_cast<TEmberDataManager>(emGetDataManager("T", manager)), inMemory);
    EXPECT_EQ(t.status, emOpenOk);
    if (t.status != emOpenOk) return {};
    ExpectIndexesInOrder(*t.dm);
    EXPECT_EQ(t->IndexCount(), 3);
    return ReadTable(*t.dm);
}

// Tallies which states the crashes left, for the trace of a run.
struct Seen {
    std::set<double> States;
    int Partial = 0;
    int Runs = 0;
    std::string Text() const {
        std::string out = rtl::IntToStr(Runs) + " runs, " + rtl::IntToStr(static_cast<std::int64_t>(States.size())) +
                          " distinct states (" + rtl::IntToStr(Partial) + " inside a statement):";
        for (double s : States) out += " " + Number(s);
        return out;
    }
};

// First: the statement the state must have reached at least.
void Check(const Model& got, const Workload& w, const Progress& p, int first, Seen& seen) {
    const double k = Match(got, w, p, first);
    EXPECT_GE(k, 0) << "at least " << first << ", freed through " << p.Freed << ", started " << p.Started << ":"
                    << Describe(got)
                    << "\n last freed:" << Describe(w.States[static_cast<std::size_t>(p.Freed)])
                    << "\n last started:" << Describe(w.States[static_cast<std::size_t>(p.Started)]);
    ++seen.Runs;
    seen.States.insert(k);
    if (k != static_cast<int>(k)) ++seen.Partial;
}

// ---------------------------------------------------------------------------
// A child process killed with SIGKILL.

class StatementsKilled : public ::testing::TestWithParam<Kind> {};

// Forks a child that runs the workload on the database in folder and tells
// its progress through a pipe; kills it once it has started statement
// killAt, after a further delay; what the child told.
Progress RunAndKill(Kind kind, const std::string& folder, const Workload& w, int killAt, unsigned delayMicroseconds) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        int code = 0;
        try {
            Store s(kind, folder);
            RunWorkload(s.Database()->DatabaseName(), w, [&](const Progress& p) {
                if (::write(pipeFds[1], &p, sizeof p) != sizeof p) ::_exit(2);
            });
            // Waits for the kill.
            for (;;) ::pause();
        } catch (...) {
            code = 3;
        }
        // No test framework or static destructors in the child.
        ::_exit(code);
    }
    ::close(pipeFds[1]);
    Progress last, p;
    bool killed = false;
    while (::read(pipeFds[0], &p, sizeof p) == sizeof p) {
        last = p;
        if (!killed && (p.Started >= killAt || p.Finished)) {
            ::usleep(delayMicroseconds);
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    ::close(pipeFds[0]);
    if (!killed) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
    return last;
}

// A killed process leaves its writes in the system's file cache, so the
// folders may live in memory: /dev/shm where there is one, which spares the
// runs the disk's syncs.
std::filesystem::path KillFolderParent() {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

TEST_P(StatementsKilled, TheReopenedTableIsAPrefixOfTheStatements) {
    const Kind kind = GetParam();
    const Workload w = MakeWorkload();
    const int total = static_cast<int>(w.States.size()) - 1;
    TempFolder base(KillFolderParent());
    {
        Store s(kind, base.Path());
        CreateT(s.Manager());
        FillBaseline(s.Database()->DatabaseName());
    }
    std::mt19937 rng(kind == Kind::Folder ? 7 : 11);
    Seen seen;
    for (int kill = 0; kill < 6; ++kill) {
        TempFolder folder(KillFolderParent());
        std::filesystem::copy(base.Path(), folder.Path(), std::filesystem::copy_options::recursive);
        const int killAt = static_cast<int>(rng() % static_cast<unsigned>(total + 1));
        const unsigned delay = static_cast<unsigned>(rng() % 3000);
        SCOPED_TRACE("kill " + rtl::IntToStr(kill) + " at statement " + rtl::IntToStr(killAt) + " + " +
                     rtl::IntToStr(delay) + " us");
        const Progress p = RunAndKill(kind, folder.Path(), w, killAt, delay);
        Store s(kind, folder.Path());
        // A killed process keeps every statement that returned.
        Check(ReadT(s.Manager()), w, p, p.Done, seen);
        if (HasFailure()) return;
    }
    RecordProperty("states", seen.Text());
    std::printf("%s: %s\n", KindName(kind), seen.Text().c_str());
}

// One change of each kind through queries the child keeps open: killed
// once they returned, the child leaves every one of them in the table.
TEST_P(StatementsKilled, EveryReturnedChangeOfAKeptQueryStays) {
    const Kind kind = GetParam();
    TempFolder folder(KillFolderParent());
    {
        Store s(kind, folder.Path());
        CreateT(s.Manager());
        FillBaseline(s.Database()->DatabaseName());
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        try {
            Store s(kind, folder.Path());
            auto query = [&](const std::string& sql) {
                auto q = std::make_unique<TEmberQuery>(nullptr);
                q->SetDatabaseName(s.Database()->DatabaseName());
                q->SetSQLText(sql);
                return q;
            };
            auto update = query("UPDATE T SET Name = :name WHERE ID = :id");
            auto erase = query("DELETE FROM T WHERE ID = :id");
            auto insert = query("INSERT INTO T (ID, Name, Age, Score) VALUES (:id, 'zoe', 30, 1.25)");
            auto live = query("SELECT * FROM T WHERE ID = :id");
            update->ParamByName("name").SetAsString("changed");
            update->ParamByName("id").SetAsInteger(2);
            update->ExecSQL();
            erase->ParamByName("id").SetAsInteger(5);
            erase->ExecSQL();
            insert->ParamByName("id").SetAsInteger(30);
            insert->ExecSQL();
            live->SetRequestLive(true);
            live->ParamByName("id").SetAsInteger(7);
            live->Open();
            live->Edit();
            live->FieldByName("Name")->SetAsString("posted");
            live->Post();
            const char done = 1;
            if (::write(fds[1], &done, 1) != 1) ::_exit(2);
            // Waits for the kill with every query and table still open.
            for (;;) ::pause();
        } catch (...) {
            ::_exit(3);
        }
    }
    ::close(fds[1]);
    char done = 0;
    const bool told = ::read(fds[0], &done, 1) == 1;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(told) << "the child ended with " << status;
    Model want = Baseline();
    want[2].Name = "changed";
    want.erase(5);
    want[30] = Row{30, "zoe", 30, 1.25};
    want[7].Name = "posted";
    Store s(kind, folder.Path());
    EXPECT_EQ(Describe(ReadT(s.Manager())), Describe(want));
}

INSTANTIATE_TEST_SUITE_P(Stores, StatementsKilled, ::testing::Values(Kind::Folder, Kind::File),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// ---------------------------------------------------------------------------
// A file layer that stops after the N-th write.

// A database on a disk, open in the default session under its own name.
class DiskDatabase {
public:
    explicit DiskDatabase(Disk& disk) {
        static int serial = 0;
        const std::string path = tmp_.Path() + "/db.edb";
        WriteAll(path, "");  // the store checks that the database file exists
        CurrentDisk() = &disk;
        db_.reset(rtl::CreateComponent<TEmberDatabase>(nullptr));
        db_->SetDatabaseName("SQLCrash" + rtl::IntToStr(++serial));
        db_->SetDatabaseFileName(path);
        db_->Open();
        // Make the store now, while CurrentDisk() names this disk.
        EXPECT_NE(db_->Handle()->GetFileSystem(0), nullptr);
    }
    std::string Name() const { return db_->DatabaseName(); }
    TEmberDatabaseManager* Manager() const { return db_->Handle(); }

private:
    TempFolder tmp_;
    std::unique_ptr<TEmberDatabase> db_;
};

// A disk holding the table with its baseline rows.
Disk BaselineDisk() {
    Disk disk;
    disk.Container = true;
    DiskDatabase db(disk);
    CreateT(db.Manager());
    FillBaseline(db.Name());
    return disk;
}

// Runs the workload on the disk with a budget of writes that starts once
// the database is open; the queries and the database are then dropped as a
// crash drops them: whatever their close still writes is refused.
Progress RunOnDisk(Disk& disk, long budget, const Workload& w) {
    Progress last;
    DiskDatabase db(disk);
    disk.Writes = 0;
    disk.Crash.Left = budget;
    try {
        RunWorkload(db.Name(), w, [&](const Progress& p) {
            const int freed = last.Freed;
            last = p;
            // A table closed after the disk stopped could not save.
            if (disk.Crash.Stopped) last.Freed = freed;
        });
    } catch (const std::exception&) {
        EXPECT_TRUE(disk.Crash.Stopped);
    }
    return last;
}

// In a database file: the real container over the disk's bytes, whose page
// writes stop. (A database opens only a container store, so the folder's
// plain files are met by the kills above and by the engine's own sweep.)
TEST(StatementsStopped, TheReopenedDatabaseFileIsAPrefixOfTheStatements) {
    const rtl::ScopedHook<&emSetDataManagerNotifier> quiet([](const std::string&) {});
    const DiskStoreFactoryScope factory;
    const Workload w = MakeWorkload();
    const Disk base = BaselineDisk();
    // The writes of the whole workload.
    long total = 0;
    {
        Disk disk = base.Copy();
        const Progress p = RunOnDisk(disk, -1, w);
        ASSERT_TRUE(p.Finished);
        total = disk.Writes;
        Disk copy = disk.Copy();
        DiskDatabase reopened(copy);
        ASSERT_EQ(ReadT(reopened.Manager()), w.States.back());
    }
    ASSERT_GT(total, 25);
    // About 12 samples over all writes, with an odd stride so that every
    // position within the engine's write patterns is met.
    const long stride = total / 12 | 1;
    Seen seen;
    for (long n = 0; n < total; n += stride) {
        SCOPED_TRACE("stop before write " + rtl::IntToStr(static_cast<std::int64_t>(n + 1)) + " of " +
                     rtl::IntToStr(static_cast<std::int64_t>(total)));
        Disk disk = base.Copy();
        const Progress p = RunOnDisk(disk, n, w);
        Disk copy = disk.Copy();
        DiskDatabase reopened(copy);
        Check(ReadT(reopened.Manager()), w, p, p.Freed, seen);
        if (HasFailure()) return;
    }
    std::printf("database file: %ld writes, %s\n", total, seen.Text().c_str());
}

}  // namespace
