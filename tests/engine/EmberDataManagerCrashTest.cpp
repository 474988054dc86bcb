// Crash safety of the table files: a file layer that stops after the N-th
// write (or writes half of it) for every N of a workload of inserts,
// updates, deletes (one of a record with a BLOB), BLOB writes and index
// changes; the reopened table must equal the state after the last complete
// flush or after the one in progress, field by field, BLOB by BLOB and
// index by index. The same layer fails writes with ENOSPC for the full-disk
// cases.

#include "DataManagerTestUtil.h"

#include "platform/ScopedHook.h"
#include "storage/ETblCompress.h"
#include "support/StoppingDisk.h"

#include <cerrno>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <tuple>

namespace {

using namespace dmtest;

// A database whose store is a disk: the engine sees it as a database file.
class DiskDatabase {
public:
    explicit DiskDatabase(Disk& disk) {
        static int serial = 0;
        const std::string path = tmp_.Path() + "/db" + rtl::IntToStr(++serial) + ".edb";
        WriteAll(path, "");  // the store checks that the database file exists
        CurrentDisk() = &disk;
        db_ = rtl::CreateComponent<TEmberDatabase>(nullptr);
        db_->SetDatabaseName("Crash" + rtl::IntToStr(serial));
        db_->SetDatabaseFileName(path);
        manager_ = new TEmberDatabaseManager(db_);
        // Make the store now, while CurrentDisk() names this disk.
        EXPECT_NE(manager_->GetFileSystem(0), nullptr);
    }
    ~DiskDatabase() {
        delete manager_;
        delete db_;
    }
    DiskDatabase(const DiskDatabase&) = delete;
    DiskDatabase& operator=(const DiskDatabase&) = delete;

    std::shared_ptr<TEmberDataManager> Dm(const std::string& table) const {
        return std::static_pointer_cast<TEmberDataManager>(emGetDataManager(table, manager_));
    }

private:
    TempFolder tmp_;
    TEmberDatabase* db_ = nullptr;
    TEmberDatabaseManager* manager_ = nullptr;
};

// The engine's container store factory is replaced by the disk's for a test.
class DiskStores : public ::testing::Test {
protected:
    void SetUp() override {
        factory_.emplace();
        notifier_.emplace([](const std::string& m) { Notes() += m + "\n"; });
        Notes().clear();
    }
    void TearDown() override {
        factory_.reset();
        notifier_.reset();
    }
    static std::string& Notes() {
        static std::string notes;
        return notes;
    }

private:
    std::optional<DiskStoreFactoryScope> factory_;
    std::optional<rtl::ScopedHook<&emSetDataManagerNotifier>> notifier_;
};

// ---------------------------------------------------------------------------
// The table: the catalog fields and a poster BLOB; its whole state.

constexpr std::int32_t kPoster = 3;

void CreateTable(const DiskDatabase& db) {
    rtl::TFieldDefs fields;
    CatalogFields(fields);
    fields.Add("Poster", rtl::ftBlob);
    rtl::TIndexDefs defs;
    defs.Add("ByName", "Name", {});
    auto dm = db.Dm("T");
    dm->SetBLOBCompression(clFastest);
    dm->SetBLOBBlockSize(64);
    dm->CreateTable(fields, defs, false, 1000);
}

// Bytes that do not compress, so that a poster takes its size on the disk.
// Made once each: the sweeps write the same posters run after run.
const std::string& Poster(int id, int version, std::size_t size) {
    static std::map<std::tuple<int, int, std::size_t>, std::string> made;
    std::string& v = made[{id, version, size}];
    if (v.size() == size) return v;
    std::mt19937 rng(static_cast<unsigned>(id * 100 + version));
    v.assign(size, '\0');
    for (char& c : v) c = static_cast<char>(rng() & 0xFF);
    return v;
}

std::string ReadPoster(TEmberDataManager& dm, std::int32_t recNo) {
    rtl::TMemoryStream m;
    dm.ReadBLOBValue(m, kPoster, recNo);
    return std::string(reinterpret_cast<const char*>(m.Memory()), static_cast<std::size_t>(m.Size()));
}

void WritePoster(TEmberDataManager& dm, std::int32_t recNo, const std::string& v) {
    rtl::TMemoryStream m;
    m.Write(v.data(), static_cast<std::int64_t>(v.size()));
    dm.WriteBLOBValue(m, kPoster, recNo);
}

struct TableState {
    std::map<std::int32_t, Row> Rows;
    std::map<std::int32_t, std::string> Posters;  // by record id
    std::vector<std::string> Indexes;             // name and key fields
    bool operator==(const TableState&) const = default;
};

std::string Describe(const TableState& s) {
    std::string out = rtl::IntToStr(static_cast<std::int64_t>(s.Rows.size())) + " rows:";
    for (const auto& [id, r] : s.Rows)
        out += " " + rtl::IntToStr(id) + "=" + r.Name + "/" + rtl::IntToStr(static_cast<std::int64_t>(s.Posters.at(id).size()));
    out += "; indexes:";
    for (const std::string& i : s.Indexes) out += " " + i;
    return out;
}

// Opens the table on a copy of the disk and reads all of it; every index
// must hold every record once, in key order.
TableState LoadOrThrow(const Disk& disk);
TableState Load(const Disk& disk) {
    // A table that cannot be read fails where the sweep's trace names the
    // write that left it.
    try {
        return LoadOrThrow(disk);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the reopened table cannot be read: " << e.what();
        return TableState{};
    }
}

TableState LoadOrThrow(const Disk& disk) {
    Disk copy = disk.Copy();
    DiskDatabase db(copy);
    Cursor t(db.Dm("T"));
    EXPECT_EQ(t.status, 0);
    TableState s;
    if (t.status != 0) return s;
    s.Rows = ReadTable(*t.dm);
    for (std::int32_t n = 0; n < t->Table().tableHeader.RecordCount; ++n)
        s.Posters[t->Table().GetRecordId(t->GetRecord(n))] = ReadPoster(*t.dm, n);
    for (const IndexHeaderType& i : t->IndexList()) {
        std::string d = i.Name + "(";
        for (std::int32_t no : i.FieldNos) d += rtl::IntToStr(no) + ",";
        s.Indexes.push_back(d + ")");
    }
    ExpectIndexesInOrder(*t.dm);
    return s;
}

std::int32_t RecNoOf(TEmberDataManager& dm, std::int32_t id) {
    for (std::int32_t n = 0; n < dm.Table().tableHeader.RecordCount; ++n)
        if (dm.Table().GetRecordId(dm.GetRecord(n)) == id) return n;
    ADD_FAILURE() << "no record " << id;
    return -1;
}

void Add(TEmberDataManager& dm, const Row& r, std::size_t posterSize) {
    auto img = MakeImage(dm, r);
    dm.InsertRecord(img.data(), 0);
    dm.emAddBLOBRecord();
    if (posterSize > 0) WritePoster(dm, dm.Table().tableHeader.RecordCount - 1, Poster(r.Id, 0, posterSize));
}

void Change(TEmberDataManager& dm, const Row& r) {
    auto img = MakeImage(dm, r);
    dm.UpdateRecord(img.data(), 0, RecNoOf(dm, r.Id));
}

void Remove(TEmberDataManager& dm, std::int32_t id) {
    const std::int32_t recNo = RecNoOf(dm, id);
    dm.DeleteBLOBRecord(recNo);
    dm.emDeleteRecord(0, recNo);
}

// The workload: each step ends with a flush (automatic flushes are off), so
// every step is one save.
using Step = std::function<void(TEmberDataManager&)>;
std::vector<Step> Workload() {
    return {
        [](TEmberDataManager& dm) {
            Add(dm, Row{7, "Gina", 27, 7.5}, 300);
            Add(dm, Row{8, "Hank", std::nullopt, 8.5}, 0);
            Add(dm, Row{9, "Ivy", 29, 9.5}, 90);
        },
        [](TEmberDataManager& dm) {
            Change(dm, Row{2, "Bert changed", 52, 2.25});
            Change(dm, Row{5, "Eve changed", std::nullopt, 5.25});
        },
        [](TEmberDataManager& dm) {
            WritePoster(dm, RecNoOf(dm, 1), Poster(1, 1, 700));
            WritePoster(dm, RecNoOf(dm, 4), Poster(4, 1, 40));
        },
        // A record with a BLOB goes; the last record and its BLOB move in.
        [](TEmberDataManager& dm) { Remove(dm, 2); },
        [](TEmberDataManager& dm) { dm.AddIndex("ByAge", "Age;Name", {}, "Age", "", false); },
        [](TEmberDataManager& dm) {
            Remove(dm, 9);
            Change(dm, Row{3, "Cleo changed", 33, 3.25});
            Add(dm, Row{10, "Jo", 30, 10.5}, 200);
            WritePoster(dm, RecNoOf(dm, 3), std::string());
        },
        [](TEmberDataManager& dm) { dm.DeleteIndex("ByName", false); },
        [](TEmberDataManager& dm) {
            Remove(dm, 1);
            Remove(dm, 10);
        },
    };
}

// A disk holding the table before the workload (in a database file: a
// container).
Disk Baseline(bool container = false, bool held = false, bool deferred = false, int moreRows = 0) {
    Disk disk;
    disk.Container = container;
    disk.Held = held;
    disk.Deferred = deferred;
    DiskDatabase db(disk);
    CreateTable(db);
    Cursor t(db.Dm("T"));
    EXPECT_EQ(t.status, 0);
    for (int id = 1; id <= 6; ++id)
        Add(*t.dm, Row{id, std::string(1, static_cast<char>('A' + id)) + "name", 20 + id, id + 0.5},
            id <= 3 ? static_cast<std::size_t>(100 * id) : 0);
    for (int id = 7; id < 7 + moreRows; ++id) Add(*t.dm, Row{id, "Row" + rtl::IntToStr(id), id, id + 0.5}, 0);
    return disk;
}

// How a step ends: with a flush, or (statements) with a statement commit,
// the last one with a flush.
void EndStep(TEmberDataManager& dm, bool statements, bool last) {
    if (statements && !last)
        dm.CommitStatement();
    else
        dm.FlushBuffers();
}

// Runs the steps on the disk, whose budget starts once the table is open,
// until a step fails; the number of steps that completed. The table is then
// dropped as a crash drops it: whatever the close still tries to write is
// refused by the exhausted disk.
std::size_t RunWorkload(Disk& disk, long budget, const std::vector<Step>& steps, bool statements = false) {
    DiskDatabase db(disk);
    Cursor t(db.Dm("T"));
    EXPECT_EQ(t.status, 0);
    if (t.status != 0) return 0;
    t->DisableAutoFlush();
    disk.Crash.Left = budget;
    std::size_t done = 0;
    for (const Step& step : steps) {
        try {
            step(*t.dm);
            EndStep(*t.dm, statements, done + 1 == steps.size());
        } catch (const std::exception&) {
            break;
        }
        ++done;
    }
    return done;
}

// Runs the steps on a copy of the base without a crash: states gets the
// base's state and the state after each step; returns the writes of each
// step (none when the table does not open).
std::vector<long> RecordStates(const Disk& base, const std::vector<Step>& steps, std::vector<TableState>& states,
                               bool statements = false) {
    states.assign(1, Load(base));
    std::vector<long> writes;
    Disk disk = base.Copy();
    DiskDatabase db(disk);
    Cursor t(db.Dm("T"));
    EXPECT_EQ(t.status, 0);
    if (t.status != 0) return writes;
    t->DisableAutoFlush();
    for (const Step& step : steps) {
        const long before = disk.Writes;
        step(*t.dm);
        EndStep(*t.dm, statements, writes.size() + 1 == steps.size());
        writes.push_back(disk.Writes - before);
        states.push_back(Load(disk));
    }
    return writes;
}

// A table reopened after a crash during step done + 1 holds the state saved
// by the steps before, or the state that step saves; false (with a failure)
// when it holds neither.
bool SavedOrNext(const TableState& after, const std::vector<TableState>& states, std::size_t done) {
    const TableState& saved = states[std::min(done, states.size() - 1)];
    const TableState& next = states[std::min(done + 1, states.size() - 1)];
    EXPECT_TRUE(after == saved || after == next)
        << "after " << done << " steps: " << Describe(after) << "\n saved: " << Describe(saved)
        << "\n next: " << Describe(next);
    return after == saved || after == next;
}

// Runs the workload stopped at write n + 1 (and, with tear, tearing it) for
// n from 0 to the workload's writes, every stride-th n, and checks each
// reopened table.
void SweepCrashes(bool container, long stride, bool tear, long& total, bool held = false) {
    const Disk base = Baseline(container, held);
    // The states after each step, and the writes of the whole workload.
    std::vector<TableState> states;
    const std::vector<Step> steps = Workload();
    const std::vector<long> writes = RecordStates(base, steps, states);
    ASSERT_EQ(writes.size(), steps.size());
    total = std::accumulate(writes.begin(), writes.end(), 0L);
    ASSERT_NE(states.back(), states.front());
    ASSERT_EQ(states[5].Indexes.size(), states[4].Indexes.size() + 1);
    // A database file writes pieces of its pages that lie close together
    // with one call: fewer writes for the same steps.
    ASSERT_GT(total, held || container ? 30 : 40);
    for (bool torn : {false, true}) {
        if (torn && !tear) break;
        for (long n = 0; n <= total; n = n < total && n + stride > total ? total : n + stride) {
            SCOPED_TRACE((torn ? "torn write " : "stop before write ") + rtl::IntToStr(static_cast<std::int64_t>(n + 1)));
            Disk disk = base.Copy();
            disk.Crash.Tear = torn;
            const std::size_t done = RunWorkload(disk, n, steps);
            if (!SavedOrNext(Load(disk), states, done)) return;
            if (n == total) break;
        }
    }
}

TEST_F(DiskStores, CrashAtEveryWriteLeavesTheLastSavedOrTheNextState) {
    long total = 0;
    SweepCrashes(false, 1, true, total);
}

// The same with the table held by this process alone, as a table in a
// folder is: commits go through redo records.
TEST_F(DiskStores, CrashAtEveryWriteOfAHeldTableLeavesTheLastSavedOrTheNextState) {
    long total = 0;
    SweepCrashes(false, 1, true, total, true);
}

// Statement commits end each step but the last, which flushes; a crash at
// any write, whole or torn, leaves the state of the statements that returned
// or of the one under way: in a held table, whose statement records wait in
// its journal, and in a database file committing as one on disk does.
void SweepStatements(bool container, const std::vector<Step>& steps = Workload(), int moreRows = 0) {
    const Disk base = Baseline(container, !container, container, moreRows);
    std::vector<TableState> states;
    const std::vector<long> writes = RecordStates(base, steps, states, true);
    ASSERT_EQ(writes.size(), steps.size());
    const long total = std::accumulate(writes.begin(), writes.end(), 0L);
    // The default workload's steps write several times each; a statement
    // at least once (its record: what it writes straight waits in memory).
    const bool given = moreRows > 0 || steps.size() != Workload().size();
    ASSERT_GT(total, given ? static_cast<long>(steps.size()) - 1 : container ? 10 : 20);
    for (bool torn : {false, true}) {
        for (long n = 0; n <= total; ++n) {
            SCOPED_TRACE((torn ? "torn write " : "stop before write ") + rtl::IntToStr(static_cast<std::int64_t>(n + 1)));
            Disk disk = base.Copy();
            disk.Crash.Tear = torn;
            const std::size_t done = RunWorkload(disk, n, steps, true);
            if (!SavedOrNext(Load(disk), states, done)) return;
        }
    }
}

TEST_F(DiskStores, CrashAtEveryWriteOfStatementCommitsOfAHeldTableLeavesTheLastOrTheNext) { SweepStatements(false); }

TEST_F(DiskStores, CrashAtEveryWriteOfStatementCommitsInADatabaseFileLeavesTheLastOrTheNext) { SweepStatements(true); }

// Records changed and moved in the container pages after the table's
// first, which a statement rewrites from the records the table holds
// without reading them: the same at every write.
TEST_F(DiskStores, CrashAtEveryWriteOfStatementsOverRecordsPastTheFirstPageLeavesTheLastOrTheNext) {
    const std::vector<Step> steps = {
        [](TEmberDataManager& dm) {
            for (int id = 7; id <= 160; id += 30) Change(dm, Row{id, "Row read " + rtl::IntToStr(id), id, 0.5});
        },
        [](TEmberDataManager& dm) {
            Change(dm, Row{70, "Row 70 changed", 12, 1.25});
            Change(dm, Row{95, "Row 95", std::nullopt, 95.5});
        },
        [](TEmberDataManager& dm) { Remove(dm, 60); },
        [](TEmberDataManager& dm) {
            Change(dm, Row{71, "Row 71 changed", 13, 1.75});
            Change(dm, Row{70, "Row 70 changed again", 14, 2.25});
        },
        [](TEmberDataManager& dm) { Change(dm, Row{50, "Row 50 changed", 9, 9.25}); },
    };
    SweepStatements(true, steps, 154);
}

// Rows appended by a statement fill the container's free pages (and then
// grow it); the statements after it write over those pages again before
// their own records: the same at every write.
TEST_F(DiskStores, CrashAtEveryWriteOfStatementsAfterAStatementThatAppendedRowsLeavesTheLastOrTheNext) {
    for (const int last : {160, 700}) {
        SCOPED_TRACE("rows appended up to " + rtl::IntToStr(last));
        const std::vector<Step> steps = {
            [last](TEmberDataManager& dm) {
                for (int id = 7; id <= last; ++id) Add(dm, Row{id, "Row" + rtl::IntToStr(id), id, id + 0.5}, 0);
            },
            [last](TEmberDataManager& dm) {
                Change(dm, Row{70, "Row 70 changed", 12, 1.25});
                Change(dm, Row{last - 65, "Row changed", std::nullopt, 95.5});
            },
            [](TEmberDataManager& dm) { Remove(dm, 60); },
            [last](TEmberDataManager& dm) { Change(dm, Row{last - 10, "Row changed again", 9, 9.25}); },
        };
        SweepStatements(true, steps);
    }
}

// The same in a database file: the real container over the disk's bytes
// and its journal's, whose writes stop or tear. A sample spread over all of
// its writes (a prime stride, so that every position within the container's
// own write patterns is met) keeps the run short. Each save is one commit
// of the container, whose journal alone keeps the table's files together.
TEST_F(DiskStores, CrashAtSampledWritesOfADatabaseFileLeavesTheLastSavedOrTheNextState) {
    long total = 0;
    SweepCrashes(true, 3, true, total);
    EXPECT_GT(total, 30);
}

// A table's save in a database file writes all its files and then commits
// the container once: a crash at any one of the container's writes, whole
// or torn, leaves the last saved state or the next.
TEST_F(DiskStores, CrashAtEveryWriteOfADatabaseFileLeavesTheLastSavedOrTheNextState) {
    long total = 0;
    SweepCrashes(true, 1, true, total);
}

// Automatic flushes inside each save: a log of three entries flushes on
// its own several times per step, writing in place without a commit. A crash
// at any write, whole or torn, still leaves the last saved state or the
// next, never one an automatic flush wrote nor a mix.
std::vector<Step> SpillingWorkload() {
    return {
        [](TEmberDataManager& dm) {
            for (int id = 7; id <= 16; ++id) Add(dm, Row{id, "Row" + rtl::IntToStr(id), id, id + 0.25}, id % 3 == 0 ? 150 : 0);
        },
        [](TEmberDataManager& dm) {
            for (int id = 1; id <= 12; id += 2) Change(dm, Row{id, "Changed" + rtl::IntToStr(id), 40 + id, id + 0.75});
            Remove(dm, 4);
            Remove(dm, 9);
            WritePoster(dm, RecNoOf(dm, 2), Poster(2, 1, 500));
        },
        [](TEmberDataManager& dm) {
            for (int id = 17; id <= 20; ++id) Add(dm, Row{id, "Late" + rtl::IntToStr(id), std::nullopt, 1.5}, 60);
            Remove(dm, 1);
        },
    };
}

// Opens the table on the disk with a log of three entries.
struct SpillingTable {
    explicit SpillingTable(Disk& disk) : db(disk), t(db.Dm("T")) {
        EXPECT_EQ(t.status, 0);
        if (t.status == 0) t->BufferLog()->MaxEntries = 3;
    }
    DiskDatabase db;
    Cursor t;
};

void SweepSpills(bool container, long stride, bool held = false) {
    const Disk base = Baseline(container, held);
    std::vector<TableState> states{Load(base)};
    long total = 0;
    {
        Disk disk = base.Copy();
        SpillingTable s(disk);
        ASSERT_EQ(s.t.status, 0);
        const long start = disk.Writes;
        for (const Step& step : SpillingWorkload()) {
            const long before = disk.Writes;
            step(*s.t.dm);
            // The automatic flushes wrote (or, in a database file and in a
            // held table's journal, hold their changes in memory); a crash
            // now opens at the last save.
            if (!container && !held) {
                EXPECT_GT(disk.Writes, before);
            }
            EXPECT_EQ(Load(disk), states.back());
            s.t->FlushBuffers();
            states.push_back(Load(disk));
        }
        total = disk.Writes - start;
        ASSERT_NE(states.back(), states.front());
    }
    for (long n = 0; n <= total; n = std::min(n + stride, total)) {
        for (bool torn : {false, true}) {
            SCOPED_TRACE((torn ? "torn write " : "stop before write ") + rtl::IntToStr(static_cast<std::int64_t>(n + 1)));
            Disk disk = base.Copy();
            disk.Crash.Tear = torn;
            std::size_t done = 0;
            {
                SpillingTable s(disk);
                if (s.t.status != 0) return;
                disk.Crash.Left = n;
                for (const Step& step : SpillingWorkload()) {
                    try {
                        step(*s.t.dm);
                        s.t->FlushBuffers();
                    } catch (const std::exception&) {
                        break;
                    }
                    ++done;
                }
            }
            if (!SavedOrNext(Load(disk), states, done)) return;
        }
        if (n == total) break;
    }
}

TEST_F(DiskStores, CrashWithAutomaticFlushesLeavesTheLastSavedOrTheNextState) { SweepSpills(false, 1); }

TEST_F(DiskStores, CrashWithAutomaticFlushesInADatabaseFileLeavesTheLastSavedOrTheNextState) { SweepSpills(true, 3); }

TEST_F(DiskStores, CrashWithAutomaticFlushesOfAHeldTableLeavesTheLastSavedOrTheNextState) { SweepSpills(false, 1, true); }

// BLOB data of several megabytes in one save: the log's flush writes it to
// the BLOB data file as it comes, before the save's commit (the journal
// holds the file's old size first). A crash at any write, whole or torn,
// still leaves the last saved state or the next. The first step appends
// every value, more than the log holds before it writes them out; the
// third also fills the runs the second freed. Every write of the first
// step is met, and every third of the later ones keeps the run short.
std::vector<Step> BulkBLOBWorkload() {
    constexpr std::size_t kSize = 60 * 1024;
    constexpr int kValues = 75;  // about 4.4 MB: more than a redo record takes
    static_assert(std::int64_t{kSize} * kValues > TemTableJournal::kRedoAppend);
    return {
        [](TEmberDataManager& dm) {
            for (int id = 7; id < 7 + kValues * 3 / 2; ++id) Add(dm, Row{id, "Bulk" + rtl::IntToStr(id), id, 0.5}, kSize);
        },
        [](TEmberDataManager& dm) {
            Change(dm, Row{2, "Bert changed", 52, 2.25});
            Remove(dm, 10);
            WritePoster(dm, RecNoOf(dm, 1), Poster(1, 1, 700));
        },
        [](TEmberDataManager& dm) {
            for (int id = 200; id < 200 + kValues; ++id) Add(dm, Row{id, "More" + rtl::IntToStr(id), id, 1.5}, kSize);
            Remove(dm, 3);
        },
    };
}

TEST_F(DiskStores, CrashWhileBulkBLOBDataIsWrittenLeavesTheLastSavedOrTheNextState) {
    const Disk base = Baseline();
    const std::vector<Step> steps = BulkBLOBWorkload();
    std::vector<TableState> states;
    const std::vector<long> writes = RecordStates(base, steps, states);
    ASSERT_EQ(writes.size(), steps.size());
    const long firstStep = writes.front();
    const long total = std::accumulate(writes.begin(), writes.end(), 0L);
    // Some crash leaves the BLOB data file grown while the record file is
    // as it was: the data went out before the commit wrote the records.
    bool aheadOfCommit = false;
    for (long n = 0;; n = std::min(total, n + (n < firstStep ? 1 : 3))) {
        SCOPED_TRACE("stop before write " + rtl::IntToStr(static_cast<std::int64_t>(n + 1)));
        for (bool torn : {false, true}) {
            Disk disk = base.Copy();
            disk.Crash.Tear = torn;
            const std::size_t done = RunWorkload(disk, n, steps);
            if (done == 0 && disk.Files.at("t.dat") == base.Files.at("t.dat") &&
                disk.Files.at("t.bdf").size() > base.Files.at("t.bdf").size())
                aheadOfCommit = true;
            if (!SavedOrNext(Load(disk), states, done)) return;
        }
        if (n == total) break;
    }
    EXPECT_TRUE(aheadOfCommit);
}

// A full disk: a delete, then a large BLOB that does not fit. The save that
// hits it fails with the file and the system's reason and leaves the files
// as they were; reads go on; a later save succeeds once there is room, and a
// close that still cannot save says why.
TEST_F(DiskStores, FullDiskFailsTheSaveAndKeepsTheFiles) {
    const Disk base = Baseline();
    const TableState before = Load(base);
    for (bool roomLater : {true, false}) {
        SCOPED_TRACE(roomLater ? "room later" : "still full at close");
        Notes().clear();
        Disk disk;
        disk.Files = base.Files;
        TableState expected;
        {
            DiskDatabase db(disk);
            Cursor t(db.Dm("T"));
            ASSERT_EQ(t.status, 0);
            std::int64_t used = 0;
            for (const auto& [name, bytes] : disk.Files) used += static_cast<std::int64_t>(bytes.size());
            disk.Capacity = used + 16 * 1024;
            std::string error;
            try {
                Remove(*t.dm, 2);
                WritePoster(*t.dm, RecNoOf(*t.dm, 1), Poster(1, 2, 200 * 1024));
                t->FlushBuffers();
            } catch (const std::exception& e) {
                error = e.what();
            }
            EXPECT_NE(error.find("T.bdf: No space left on device"), std::string::npos) << error;
            // Reads keep working and see the changes.
            EXPECT_EQ(ReadTable(*t.dm).count(2), 0u);
            EXPECT_EQ(ReadPoster(*t.dm, RecNoOf(*t.dm, 1)).size(), 200u * 1024);
            EXPECT_EQ(ReadPoster(*t.dm, RecNoOf(*t.dm, 3)), Poster(3, 0, 300));
            // The files were left as they were.
            EXPECT_EQ(Load(disk), before);
            if (roomLater) {
                disk.Capacity = -1;
                t->FlushBuffers();
                expected = before;
                expected.Rows.erase(2);
                expected.Posters.erase(2);
                expected.Posters[1] = Poster(1, 2, 200 * 1024);
            }
        }
        if (roomLater) {
            EXPECT_EQ(Load(disk), expected);
            EXPECT_EQ(Notes(), "");
        } else {
            EXPECT_EQ(Load(disk), before);
            EXPECT_NE(Notes().find(std::string(emCloseFlushFailedMessage) + " "), std::string::npos) << Notes();
            EXPECT_NE(Notes().find("No space left on device"), std::string::npos) << Notes();
        }
    }
}

}  // namespace
