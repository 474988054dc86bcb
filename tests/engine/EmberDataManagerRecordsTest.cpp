// The data manager's records: insert, update and delete with several
// indexes kept in order, round trips through close and reopen in every kind
// of store, record ids and the change stamp, key checks, and crash copies of
// the table files taken before close.

#include "DataManagerTestUtil.h"

#include "engine/ETblByteOrder.h"
#include "platform/Files.h"
#include "platform/LargePages.h"
#include "platform/Random.h"
#include "platform/ScopedHook.h"
#include "platform/Ticks.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>

namespace {

using namespace dmtest;

// The start of a journal of redo records: the signature and kind 1.
const std::string kRedoStart = std::string("EmberJr3") + '\1';

void CreateIndexed(const Store& s, const std::string& table) {
    rtl::TFieldDefs fields;
    CatalogFields(fields);
    rtl::TIndexDefs defs;
    defs.Add("ByName", "Name", rtl::ixCaseInsensitive);
    defs.Add("ByAgeDesc", "Age", rtl::ixDescending);
    rtl::TIndexDef& both = defs.Add("AgeName", "Age;Name", {});
    both.SetDescFields("Name");
    auto dm = s.Dm(table);
    dm->CreateTable(fields, defs, false, 1000);
    dm.reset();
}

// Random changes with a model of the table by record id.
class Workload {
public:
    explicit Workload(unsigned seed) : rng_(seed) {}

    Row NewRow(std::int32_t id) {
        Row r;
        r.Id = id;
        // Many equal keys, both letter cases, NULL ages.
        const int n = static_cast<int>(rng_() % 50);
        r.Name = (rng_() % 2 ? "Name" : "NAME") + rtl::IntToStr(n);
        if (rng_() % 7 != 0) r.Age = static_cast<std::int32_t>(rng_() % 90) - 10;
        r.Score = static_cast<double>(rng_() % 1000) / 8;
        return r;
    }

    void Insert(TEmberDataManager& dm, int count) {
        for (int i = 0; i < count; ++i) {
            const std::int32_t id = dm.Table().tableHeader.LastRecordId + 1;
            Row r = NewRow(id);
            auto img = MakeImage(dm, r);
            const std::int32_t stamp = dm.Table().tableHeader.ChangeStamp;
            const std::int32_t pos = dm.InsertRecord(img.data(), static_cast<std::int32_t>(i % 4));
            EXPECT_EQ(dm.Table().tableHeader.ChangeStamp, stamp + 1);
            EXPECT_EQ(dm.Table().tableHeader.LastRecordId, id);
            // The position is where the new record stands in the current index.
            EXPECT_EQ(dm.IndexArray(i % 4).Items[static_cast<std::size_t>(pos)], dm.Table().tableHeader.RecordCount - 1);
            model[id] = r;
        }
    }

    void Update(TEmberDataManager& dm, int count) {
        for (int i = 0; i < count; ++i) {
            const std::int32_t recNo = static_cast<std::int32_t>(rng_() % static_cast<unsigned>(dm.Table().tableHeader.RecordCount));
            const Row old = ReadRow(dm, dm.GetRecord(recNo));
            Row r = NewRow(old.Id);
            auto img = MakeImage(dm, r);
            const std::int32_t stamp = dm.Table().tableHeader.ChangeStamp;
            const std::int32_t cur = static_cast<std::int32_t>(i % 4);
            const std::int32_t pos = dm.UpdateRecord(img.data(), cur, recNo);
            EXPECT_EQ(dm.Table().tableHeader.ChangeStamp, stamp + 1);
            // The record stands at the returned position, or just below it
            // when it was counted at its old place on the way up.
            const std::int32_t now = dm.FindRecordPosInIndex(cur, recNo);
            EXPECT_TRUE(pos == now || pos == now + 1) << "returned " << pos << ", stands at " << now;
            model[old.Id] = r;
        }
    }

    void Delete(TEmberDataManager& dm, int count) {
        for (int i = 0; i < count; ++i) {
            const std::int32_t n = dm.Table().tableHeader.RecordCount;
            const std::int32_t recNo = static_cast<std::int32_t>(rng_() % static_cast<unsigned>(n));
            const std::int32_t id = ReadRow(dm, dm.GetRecord(recNo)).Id;
            const std::int32_t lastId = ReadRow(dm, dm.GetRecord(n - 1)).Id;
            const std::int32_t stamp = dm.Table().tableHeader.ChangeStamp;
            const std::int32_t cur = static_cast<std::int32_t>(i % 4);
            // The result is where the last record stood before the removal.
            const std::int32_t lastPos = recNo < n - 1 ? dm.FindRecordPosInIndex(cur, n - 1) : 0;
            EXPECT_EQ(dm.emDeleteRecord(cur, recNo), lastPos);
            EXPECT_EQ(dm.Table().tableHeader.ChangeStamp, stamp + 1);
            ASSERT_EQ(dm.Table().tableHeader.RecordCount, n - 1);
            // The last record moved into the freed place.
            if (recNo < n - 1) {
                EXPECT_EQ(ReadRow(dm, dm.GetRecord(recNo)).Id, lastId);
            }
            model.erase(id);
        }
    }

    std::map<std::int32_t, Row> model;

private:
    std::mt19937 rng_;
};

class DataManagerRecords : public ::testing::TestWithParam<Kind> {};

TEST_P(DataManagerRecords, ThousandsOfChangesSurviveCloseAndReopen) {
    Store s(GetParam());
    const std::string table = std::string("Rec") + KindName(GetParam());
    CreateIndexed(s, table);
    Workload w(7);
    {
        Cursor c(s, table);
        ASSERT_EQ(c.status, 0);
        w.Insert(*c.dm, 3000);
        w.Update(*c.dm, 1000);
        w.Delete(*c.dm, 1000);
        ExpectIndexesInOrder(*c.dm);
        EXPECT_EQ(ReadTable(*c.dm), w.model);
    }
    {
        Cursor c(s, table);
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(c->Table().tableHeader.RecordCount, 2000);
        EXPECT_EQ(c->Table().tableHeader.LastRecordId, 3000);
        EXPECT_EQ(c->Table().tableHeader.ChangeStamp, 5000);
        EXPECT_EQ(ReadTable(*c.dm), w.model);
        ExpectIndexesInOrder(*c.dm);
        // The index file was trusted: its stamp is the table's.
        EXPECT_EQ(ReadIndexFileStamp(*c->IdxFile()), 5000);
        w.Insert(*c.dm, 10);
        w.Delete(*c.dm, 10);
    }
    Cursor c(s, table);
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(ReadTable(*c.dm), w.model);
    ExpectIndexesInOrder(*c.dm);
    if (GetParam() == Kind::Folder) {
        // A closed table's file holds exactly its records.
        EXPECT_EQ(std::filesystem::file_size(s.Folder() + "/" + table + ".dat"),
                  static_cast<std::uintmax_t>(c->Table().DataFileSize()));
    }
    c.Close();
    if (GetParam() == Kind::Memory) {
        auto dm = s.Dm(table);
        dm->DeleteTable();
        dm.reset();
    }
    EXPECT_TRUE(s.FileSystem()->OpenFiles().empty());
}

// A table larger than the record caches' budget reads the same records in a
// forward scan (several pages a read), a backward one and at random, with
// its changes in the log, written from the log but not committed, committed
// for the statement, and after close.
TEST_P(DataManagerRecords, ATableLargerThanTheBudgetReadsAlikeInEveryOrder) {
    const rtl::ScopedHook<&ember::emSetRecordCacheBudget> budget(std::size_t{64} << 10);
    Store s(GetParam());
    const std::string table = std::string("Scan") + KindName(GetParam());
    CreateIndexed(s, table);
    const std::string other = table + "Other";
    CreateIndexed(s, other);
    {
        Cursor o(s, other);
        ASSERT_EQ(o.status, 0);
        Workload(6).Insert(*o.dm, 1500);
    }
    Workload w(5);
    std::mt19937 rng(9);
    auto check = [&](TEmberDataManager& dm) {
        const std::int32_t n = dm.Table().tableHeader.RecordCount;
        ASSERT_GT(static_cast<std::size_t>(n) * static_cast<std::size_t>(dm.Table().recordSize), std::size_t{96} << 10);
        std::vector<Row> forward, backward(static_cast<std::size_t>(n)), random(static_cast<std::size_t>(n));
        for (std::int32_t r = 0; r < n; ++r) forward.push_back(ReadRow(dm, dm.GetRecord(r)));
        for (std::int32_t r = n - 1; r >= 0; --r) backward[static_cast<std::size_t>(r)] = ReadRow(dm, dm.GetRecord(r));
        std::vector<std::int32_t> order(static_cast<std::size_t>(n));
        for (std::int32_t r = 0; r < n; ++r) order[static_cast<std::size_t>(r)] = r;
        std::shuffle(order.begin(), order.end(), rng);
        for (const std::int32_t r : order) random[static_cast<std::size_t>(r)] = ReadRow(dm, dm.GetRecord(r));
        EXPECT_EQ(forward, backward);
        EXPECT_EQ(forward, random);
        std::map<std::int32_t, Row> byId;
        for (const Row& row : forward) byId[row.Id] = row;
        EXPECT_EQ(byId, w.model);
    };
    {
        Cursor c(s, table);
        ASSERT_EQ(c.status, 0);
        // Changes in the log, then held by the statement commit in front
        // of the files.
        w.Insert(*c.dm, 4000);
        check(*c.dm);
        c->CommitStatement();
        check(*c.dm);
    }
    for (int round = 0; round < 2; ++round) {
        Cursor c(s, table);
        ASSERT_EQ(c.status, 0);
        check(*c.dm);
        w.Update(*c.dm, 300);
        w.Delete(*c.dm, 300);
        check(*c.dm);
        c->WriteLogNow();
        // Another table read whole takes the budget's pages, and gives them
        // back as it closes: a scan then has room to read ahead into while
        // the changes written from the log wait in front of the files.
        {
            Cursor o(s, other);
            ASSERT_EQ(o.status, 0);
            for (std::int32_t r = 0; r < o->Table().tableHeader.RecordCount; ++r) o->GetRecord(r);
        }
        check(*c.dm);
        c->CommitStatement();
        check(*c.dm);
    }
    Cursor c(s, table);
    ASSERT_EQ(c.status, 0);
    check(*c.dm);
    c.Close();
    if (GetParam() == Kind::Memory) {
        for (const std::string& name : {table, other}) {
            auto dm = s.Dm(name);
            dm->DeleteTable();
            dm.reset();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DataManagerRecords, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// A table that outgrows its cache's pages many times over (one record a page
// asked for) reads back exactly what the model holds, before and after close.
TEST(DataManagerRecordsSmall, TableOutgrowingItsCachePagesReadsBackItsRecords) {
    Store s(Kind::Folder);
    CreateIndexed(s, "Grow");
    Workload w(11);
    {
        Cursor c(s, "Grow", std::string(), false, 2);
        ASSERT_EQ(c.status, 0);
        w.Insert(*c.dm, 1500);
        w.Update(*c.dm, 500);
        w.Delete(*c.dm, 500);
        ExpectIndexesInOrder(*c.dm);
        EXPECT_EQ(ReadTable(*c.dm), w.model);
    }
    Cursor c(s, "Grow", std::string(), false, 2);
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(ReadTable(*c.dm), w.model);
    w.Insert(*c.dm, 200);
    w.Delete(*c.dm, 100);
    EXPECT_EQ(ReadTable(*c.dm), w.model);
    ExpectIndexesInOrder(*c.dm);
}

// Memory that cannot be had while a table changes (its cache's next page,
// the log's buffers) raises and leaves the table as it was: the inserts
// that failed are not there, the indexes hold what the model holds, and
// once memory can be had again the table goes on, also after a reopen.
TEST(DataManagerRecordsSmall, MemoryThatCannotBeHadLeavesTheTableAsItWas) {
    Store s(Kind::Folder);
    CreateIndexed(s, "Short");
    Workload w(5);
    {
        Cursor c(s, "Short");
        ASSERT_EQ(c.status, 0);
        w.Insert(*c.dm, 300);
        const std::size_t page = static_cast<std::size_t>(c.dm->Table().recordSize) * 8;
        int failed = 0;
        {
            const rtl::ScopedHook<&rtl::SetLargeBufferFailFrom> failing(page);
            // Enough inserts to need new cache pages; each either goes in
            // whole or fails and changes nothing.
            for (int k = 0; k < 2000; ++k) {
                const std::size_t before = w.model.size();
                try {
                    w.Insert(*c.dm, 1);
                } catch (const std::exception&) {
                    ++failed;
                    ASSERT_EQ(w.model.size(), before);
                }
                ASSERT_EQ(c.dm->Table().tableHeader.RecordCount, static_cast<std::int32_t>(w.model.size()));
            }
        }
        EXPECT_GT(failed, 0);
        EXPECT_EQ(ReadTable(*c.dm), w.model);
        ExpectIndexesInOrder(*c.dm);
        w.Insert(*c.dm, 100);
        EXPECT_EQ(ReadTable(*c.dm), w.model);
    }
    Cursor c(s, "Short");
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(ReadTable(*c.dm), w.model);
    ExpectIndexesInOrder(*c.dm);
}

// The image the index searches warm up before probing: exactly the cached
// record when its page is in memory, nothing otherwise, and asking loads no
// page.
TEST(DataManagerRecordsSmall, ResidentImagesAreTheCachedRecords) {
    Store s(Kind::Folder);
    CreateIndexed(s, "Res");
    Workload w(5);
    {
        Cursor c(s, "Res");
        ASSERT_EQ(c.status, 0);
        w.Insert(*c.dm, 300);
    }
    Cursor c(s, "Res");
    ASSERT_EQ(c.status, 0);
    const std::int32_t n = c->Table().tableHeader.RecordCount;
    auto residents = [&] {
        std::int32_t count = 0;
        for (std::int32_t k = 0; k < n; ++k) {
            const std::uint8_t* p = c->ResidentRecordImage(k);
            if (p == nullptr) continue;
            ++count;
            const std::vector<std::uint8_t> seen(p, p + c->Table().recordSize);
            const std::uint8_t* r = c->GetRecord(k);
            EXPECT_EQ(seen, std::vector<std::uint8_t>(r, r + c->Table().recordSize)) << "record " << k;
        }
        return count;
    };
    // The runs of records in memory: each holds its record, and its images
    // are the cached ones.
    auto runs = [&] {
        std::int32_t count = 0;
        for (std::int32_t k = 0; k < n; ++k) {
            const TIndexRecordSource::TResidentRun run = c->ResidentRun(k);
            if (run.Count == 0) {
                EXPECT_EQ(c->ResidentRecordImage(k), nullptr) << "record " << k;
                continue;
            }
            ++count;
            EXPECT_TRUE(run.First <= k && k < run.First + run.Count && run.First + run.Count <= n) << "record " << k;
            for (std::int32_t j = 0; j < run.Count; ++j) {
                const std::uint8_t* p = run.Images + run.Stride * static_cast<std::size_t>(j);
                EXPECT_EQ(p, c->ResidentRecordImage(run.First + j)) << "record " << run.First + j;
            }
        }
        return count;
    };
    EXPECT_EQ(residents(), 0);  // nothing read since the open
    EXPECT_EQ(runs(), 0);
    EXPECT_EQ(residents(), 0);
    c->GetRecord(n / 2);
    EXPECT_EQ(residents(), n);  // one page holds the whole table
    EXPECT_EQ(runs(), n);
    EXPECT_EQ(c->ResidentRecordImage(-1), nullptr);
    EXPECT_EQ(c->ResidentRecordImage(n), nullptr);
    EXPECT_EQ(c->ResidentRun(-1).Count, 0);
    EXPECT_EQ(c->ResidentRun(n).Count, 0);
}

TEST(DataManagerRecordsSmall, PositionsAndRecordIds) {
    Store s(Kind::Folder);
    CreateIndexed(s, "T");
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    auto insert = [&c](std::int32_t id, const std::string& name, int age, std::int32_t cur) {
        auto img = MakeImage(*c.dm, Row{id, name, age, 0});
        return c->InsertRecord(img.data(), cur);
    };
    EXPECT_EQ(insert(1, "b", 5, 1), 0);
    EXPECT_EQ(insert(2, "c", 6, 1), 1);  // after every key: the new last position
    EXPECT_EQ(insert(3, "a", 7, 1), 0);
    // An id below LastRecordId leaves it; one above raises it.
    EXPECT_EQ(insert(10, "d", 1, 0), 3);
    EXPECT_EQ(insert(4, "e", 1, 0), 3);
    EXPECT_EQ(c->Table().tableHeader.LastRecordId, 10);
    std::vector<std::uint8_t> img(static_cast<std::size_t>(c->Table().recordSize));
    c->AssignNewRecordId(img.data());
    EXPECT_EQ(c->Table().GetRecordId(img.data()), 11);
    // Deleting the last physical record returns 0; another returns the
    // position the last record had.
    EXPECT_EQ(c->emDeleteRecord(0, 4), 0);
    EXPECT_EQ(c->emDeleteRecord(0, 0), 3);  // record id 10, the last record, stood at position 3
    ExpectIndexesInOrder(*c.dm);
}

TEST(DataManagerRecordsSmall, KeyChecksBuildTheIndexFirst) {
    Store s(Kind::Folder);
    rtl::TFieldDefs fields;
    CatalogFields(fields);
    rtl::TIndexDefs defs;
    defs.Add("UniqueName", "Name", rtl::ixUnique);
    auto dm = s.Dm("U");
    dm->CreateTable(fields, defs, false, 1000);
    dm.reset();
    Cursor c(s, "U");
    ASSERT_EQ(c.status, 0);
    for (int i = 1; i <= 5; ++i) {
        auto img = MakeImage(*c.dm, Row{i, "n" + rtl::IntToStr(i), i, 0});
        c->InsertRecord(img.data(), 0);
    }
    // A stale array must not hide the duplicate.
    c->MarkIndexStale(1);
    auto dup = MakeImage(*c.dm, Row{9, "n3", 1, 0});
    EXPECT_EQ(c->FindKeyViolation(dup.data(), 1), 2);
    // The record itself (same id) is no violation.
    auto same = MakeImage(*c.dm, Row{3, "n3", 1, 0});
    EXPECT_EQ(c->FindKeyViolation(same.data(), 1), -1);
    auto fresh = MakeImage(*c.dm, Row{9, "n9", 1, 0});
    EXPECT_EQ(c->FindKeyViolation(fresh.data(), 1), -1);
}

TEST(DataManagerRecordsSmall, AutoFlushPauseIsRestoredOnEveryPath) {
    Store s(Kind::Folder);
    CreateIndexed(s, "T");
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    try {
        TemAutoFlushPause pause(*c.dm);
        EXPECT_FALSE(c->AutoFlushEnabled());
        auto bad = MakeImage(*c.dm, Row{1, "x", 1, 0});
        c->UpdateRecord(bad.data(), 0, 5);  // no record 5: raises
    } catch (const rtl::Exception&) {
    }
    EXPECT_TRUE(c->AutoFlushEnabled());
    {
        TemAutoFlushPause pause(*c.dm);
        auto img = MakeImage(*c.dm, Row{1, "x", 1, 0});
        c->InsertRecord(img.data(), 0);
        pause.Done();
    }
    EXPECT_TRUE(c->AutoFlushEnabled());
}

TEST(DataManagerRecordsSmall, FlushWritesHeaderAfterRecordsAndOnlyWhenNeeded) {
    Store s(Kind::Folder);
    CreateIndexed(s, "T");
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    for (int i = 1; i <= 3; ++i) {
        auto img = MakeImage(*c.dm, Row{i, "n", i, 0});
        c->InsertRecord(img.data(), 0);
    }
    c->FlushBuffers();
    const std::string path = s.Folder() + "/T.dat";
    std::string dat = ReadAll(path);
    EXPECT_EQ(byteorder::GetInt32(dat, 264), 3);
    EXPECT_EQ(byteorder::GetInt32(dat, 280), 3);
    EXPECT_EQ(static_cast<std::int64_t>(dat.size()), c->Table().DataFileSize());
    EXPECT_EQ(c->BufferLog()->Count, 0);
    // Nothing changed: nothing is written.
    WriteAll(path, dat.substr(0, 10) + "X" + dat.substr(11));
    c->FlushBuffers();
    EXPECT_EQ(ReadAll(path)[10], 'X');
}

// The syncs a close costs. A session that changed records makes one commit
// for records, header and index file together: in a folder (the table held
// by this process alone) the journal only, to which the commit appends its
// redo record; the files and the emptied journal are synced once, when the
// database manager checkpoints the journal the table left; in a database
// file one commit of the container, whose journal alone holds all the
// table's files (a small commit syncs only that journal, which holds the
// commit's new bytes; the container file is synced later). A session that
// changed nothing syncs no file (in a database file the open committed the
// files' access times).
TEST(DataManagerRecordsSmall, CloseMakesOneCommitAndSyncsOnlyWhatChanged) {
    for (Kind kind : {Kind::Folder, Kind::File}) {
        SCOPED_TRACE(KindName(kind));
        Store s(kind);
        CreateIndexed(s, "T");
        struct Case {
            const char* what;
            std::function<void(TEmberDataManager&)> use;
            std::uint64_t folderSyncs, fileSyncs;
        };
        Workload w(3);
        const Case cases[] = {
            {"inserts", [&](TEmberDataManager& dm) { w.Insert(dm, 300); }, 1, 1},
            {"reads", [&](TEmberDataManager& dm) { EXPECT_EQ(ReadTable(dm), w.model); }, 0, 0},
            {"updates", [&](TEmberDataManager& dm) { w.Update(dm, 100); }, 1, 1},
            {"deletes", [&](TEmberDataManager& dm) { w.Delete(dm, 100); }, 1, 1},
        };
        for (const Case& c : cases) {
            Cursor cur(s, "T");
            ASSERT_EQ(cur.status, 0);
            cur->DisableAutoFlush();
            c.use(*cur.dm);
            const std::uint64_t before = rtl::FileSyncCount();
            cur.Close();
            EXPECT_EQ(rtl::FileSyncCount() - before, kind == Kind::Folder ? c.folderSyncs : c.fileSyncs) << c.what;
            EXPECT_EQ(s.Manager()->FileExists("T.$jr", 0), kind == Kind::Folder) << c.what;
        }
        const std::uint64_t before = rtl::FileSyncCount();
        s.Manager()->CheckpointRedoJournals();
        EXPECT_EQ(rtl::FileSyncCount() - before, kind == Kind::Folder ? 3u : 0u);
        EXPECT_FALSE(s.Manager()->FileExists("T.$jr", 0));
        Cursor cur(s, "T");
        EXPECT_EQ(ReadTable(*cur.dm), w.model);
        ExpectIndexesInOrder(*cur.dm);
        // The index file was saved with the records.
        EXPECT_EQ(ReadIndexFileStamp(*cur->IdxFile()), cur->Table().tableHeader.ChangeStamp);
    }
}

// A table in a folder keeps its journal of redo records from a close to the
// next open, which appends to it; a copy of the folder taken meanwhile (what
// a crash leaves when the system wrote its cache) opens with every change
// and no journal; renaming or deleting the table checkpoints the journal
// first, and what is left is checkpointed when the manager goes.
TEST(DataManagerRecordsSmall, RedoJournalGoesOnFromCloseToOpenAndIsCheckpointedBeforeFilesChange) {
    Store s(Kind::Folder);
    CreateIndexed(s, "T");
    TempFolder scratch;
    Workload w(23);
    const std::string journal = s.Folder() + "/T.$jr";
    std::uintmax_t length = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            Cursor c(s, "T");
            ASSERT_EQ(c.status, 0);
            w.Insert(*c.dm, 40);
            w.Update(*c.dm, 15);
            w.Delete(*c.dm, 5);
        }
        ASSERT_TRUE(std::filesystem::exists(journal));
        EXPECT_EQ(ReadAll(journal).substr(0, 9), kRedoStart);
        EXPECT_GT(std::filesystem::file_size(journal), length) << "the records follow each other";
        length = std::filesystem::file_size(journal);
        const std::string to = scratch.Sub("copy" + rtl::IntToStr(round));
        for (const char* ext : {".dat", ".idx", ".$jr"}) std::filesystem::copy_file(s.Folder() + "/T" + ext, to + "/T" + ext);
        Store copy(Kind::Folder, to);
        {
            Cursor back(copy, "T");
            ASSERT_EQ(back.status, 0);
            EXPECT_EQ(ReadTable(*back.dm), w.model);
            ExpectIndexesInOrder(*back.dm);
        }
        EXPECT_FALSE(std::filesystem::exists(to + "/T.$jr") && ReadAll(to + "/T.$jr").substr(0, 9) != kRedoStart);
    }
    // Renamed: the journal was checkpointed, none goes with the files.
    s.Dm("T")->RenameTable("U");
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_FALSE(std::filesystem::exists(s.Folder() + "/U.$jr"));
    {
        Cursor c(s, "U");
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(ReadTable(*c.dm), w.model);
        w.Update(*c.dm, 10);
    }
    EXPECT_TRUE(std::filesystem::exists(s.Folder() + "/U.$jr"));
    s.Manager()->CheckpointRedoJournals();
    EXPECT_FALSE(std::filesystem::exists(s.Folder() + "/U.$jr"));
    {
        Cursor c(s, "U");
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(ReadTable(*c.dm), w.model);
        w.Update(*c.dm, 10);
    }
    s.Dm("U")->DeleteTable();
    for (const char* ext : {".dat", ".idx", ".$jr"}) EXPECT_FALSE(std::filesystem::exists(s.Folder() + "/U" + ext)) << ext;
}

// Automatic flushes of a full log write the changes in place without a
// commit: the journal takes the before-images a rollback to the last commit
// needs, each region once, so inserts sync the journal only when it is first
// written and updates or deletes once per flush (a commit per flush cost
// three syncs: journal, file, emptied journal). A copy of the files taken
// meanwhile, journal included, opens at the last commit; an explicit flush
// makes everything durable in one commit.
TEST(DataManagerRecordsSmall, AutomaticFlushesHoldTheirChangesForTheNextCommit) {
    Store s(Kind::Folder);
    CreateIndexed(s, "T");
    TempFolder scratch;
    int copies = 0;
    auto copyOpensAs = [&](const std::map<std::int32_t, Row>& expected, const char* point) {
        SCOPED_TRACE(point);
        const std::string to = scratch.Sub("copy" + rtl::IntToStr(++copies));
        for (const char* ext : {".dat", ".idx", ".$jr"})
            if (std::filesystem::exists(s.Folder() + "/T" + ext))
                std::filesystem::copy_file(s.Folder() + "/T" + ext, to + "/T" + ext);
        Store copy(Kind::Folder, to);
        Cursor back(copy, "T");
        ASSERT_EQ(back.status, 0);
        EXPECT_EQ(ReadTable(*back.dm), expected);
        ExpectIndexesInOrder(*back.dm);
    };
    Workload w(17);
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    w.Insert(*c.dm, 100);
    c->FlushBuffers();
    c->BufferLog()->MaxEntries = 20;
    struct Phase {
        const char* what;
        std::function<void(TEmberDataManager&)> run;
        std::uint64_t syncs, flushSyncs;
    };
    // 20, 10 and 5 automatic flushes: their changes wait in memory for the
    // explicit flush, which syncs its redo record alone.
    const Phase phases[] = {
        {"400 inserts", [&](TEmberDataManager& dm) { w.Insert(dm, 400); }, 0, 1},
        {"200 updates", [&](TEmberDataManager& dm) { w.Update(dm, 200); }, 0, 1},
        {"100 deletes", [&](TEmberDataManager& dm) { w.Delete(dm, 100); }, 0, 1},
    };
    const std::string journal = s.Folder() + "/T.$jr";
    for (const Phase& p : phases) {
        const auto committed = w.model;
        const std::uint64_t before = rtl::FileSyncCount();
        p.run(*c.dm);
        EXPECT_EQ(rtl::FileSyncCount() - before, p.syncs) << p.what;
        copyOpensAs(committed, p.what);
        const std::uint64_t flush = rtl::FileSyncCount();
        c->FlushBuffers();
        EXPECT_EQ(rtl::FileSyncCount() - flush, p.flushSyncs) << p.what;
        // The journal holds redo records, never a rollback image.
        EXPECT_EQ(std::filesystem::exists(journal) ? ReadAll(journal).substr(0, 9) : kRedoStart, kRedoStart);
        copyOpensAs(w.model, "flushed");
    }
    c.Close();
    Cursor again(s, "T");
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(ReadTable(*again.dm), w.model);
}

TEST(DataManagerRecordsSmall, DisabledAutoFlushWritesNothingUntilEnabled) {
    Store s(Kind::Folder);
    CreateIndexed(s, "T");
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    c->BufferLog()->MaxEntries = 2;
    const std::string path = s.Folder() + "/T.dat";
    c->DisableAutoFlush();
    for (int i = 1; i <= 3; ++i) {
        auto img = MakeImage(*c.dm, Row{i, "n", i, 0});
        c->InsertRecord(img.data(), 0);
    }
    EXPECT_EQ(byteorder::GetInt32(ReadAll(path), 264), 0);
    EXPECT_EQ(c->BufferLog()->Count, 3);
    c->EnableAutoFlush(true);
    EXPECT_EQ(c->BufferLog()->Count, 0);
    // The log's changes wait in memory for the commit.
    c->FlushBuffers();
    const std::string dat = ReadAll(path);
    EXPECT_EQ(byteorder::GetInt32(dat, 264), 3);
    EXPECT_EQ(static_cast<std::int64_t>(dat.size()), c->Table().DataFileSize());
}

// ---------------------------------------------------------------------------
// Crash copies: the table files copied while the table is open, at points
// where a crash could leave them; the copies must open, and every record in
// them must be a version the table held, with indexes in order.

std::map<std::int32_t, std::vector<Row>> Versions(const std::vector<std::map<std::int32_t, Row>>& models) {
    std::map<std::int32_t, std::vector<Row>> all;
    for (const auto& m : models)
        for (const auto& [id, row] : m) all[id].push_back(row);
    return all;
}

void CheckCopy(const std::string& folder, const std::map<std::int32_t, std::vector<Row>>& versions,
               const std::string& point) {
    SCOPED_TRACE(point);
    Store copy(Kind::Folder, folder);
    Cursor c(copy, "T");
    ASSERT_EQ(c.status, 0);
    ExpectIndexesInOrder(*c.dm);
    // A record moved by a delete may show twice until the header is
    // written; every record is one of the versions the table held.
    for (std::int32_t k = 0; k < c->Table().tableHeader.RecordCount; ++k) {
        const Row row = ReadRow(*c.dm, c->GetRecord(k));
        const std::int32_t id = row.Id;
        auto it = versions.find(id);
        ASSERT_NE(it, versions.end()) << "record id " << id;
        EXPECT_NE(std::find(it->second.begin(), it->second.end(), row), it->second.end()) << "record id " << id;
    }
}

TEST(DataManagerCrash, CopiesTakenBeforeCloseTrustNothingStale) {
    TempFolder scratch;
    Store s(Kind::Folder);
    CreateIndexed(s, "T");
    Workload w(11);
    {
        Cursor c(s, "T");
        ASSERT_EQ(c.status, 0);
        w.Insert(*c.dm, 300);
    }
    std::vector<std::map<std::int32_t, Row>> models{w.model};
    int n = 0;
    auto copyNow = [&](const std::string& point) {
        const std::string to = scratch.Sub("copy" + rtl::IntToStr(++n));
        for (const char* ext : {".dat", ".idx"})
            std::filesystem::copy_file(s.Folder() + "/T" + ext, to + "/T" + ext);
        return std::make_pair(to, point);
    };
    std::vector<std::pair<std::string, std::string>> copies;
    {
        Cursor c(s, "T");
        ASSERT_EQ(c.status, 0);
        w.Update(*c.dm, 150);
        w.Insert(*c.dm, 40);
        w.Delete(*c.dm, 30);
        models.push_back(w.model);
        copies.push_back(copyNow("changes in the log"));
        // The records reach the file but the header does not yet: the
        // stamp in the .dat file is still the one the .idx file was saved with.
        c->BufferLog()->FlushBuffers();
        copies.push_back(copyNow("records written, header not"));
        c->FlushBuffers();
        copies.push_back(copyNow("flushed, index file not saved"));
        w.Update(*c.dm, 50);
        models.push_back(w.model);
        c->BufferLog()->FlushBuffers();
        copies.push_back(copyNow("second batch of records written"));
    }
    copies.push_back(copyNow("closed"));
    const auto versions = Versions(models);
    for (const auto& [folder, point] : copies) CheckCopy(folder, versions, point);
    // The closed table holds exactly the last model.
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(ReadTable(*c.dm), w.model);
}

}  // namespace

namespace {

using namespace dmtest;

// The index file saved while records wait in the log (an index added during
// a session) holds arrays for records the .dat file does not have yet. The
// stamp that then marks it untrusted must not be one the .dat file can hold,
// or a crash copy would trust arrays sorted for records never written.
TEST(DataManagerCrash, IndexFileSavedBeforeTheRecordsIsNeverTrusted) {
    TempFolder scratch;
    Store s(Kind::Folder);
    CreateIndexed(s, "T");
    {
        Cursor c(s, "T");
        ASSERT_EQ(c.status, 0);
        for (int i = 1; i <= 20; ++i) {
            auto img = MakeImage(*c.dm, Row{i, "a" + rtl::IntToStr(10 + i), i, 0});
            c->InsertRecord(img.data(), 0);
        }
    }
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    const std::int32_t stamp = c->Table().tableHeader.ChangeStamp;
    c->BufferLog()->MaxAge = 0xFFFFFFFFu;  // nothing leaves the log on its own
    // Record 0 ("a11") moves to the end of the name order, in memory only.
    auto moved = MakeImage(*c.dm, Row{1, "z", 1, 0});
    c->UpdateRecord(moved.data(), 1, 0);
    c->AddIndex("ByScore", "Score", {}, "", "", false);
    auto other = MakeImage(*c.dm, Row{2, "a12", 99, 0});
    c->UpdateRecord(other.data(), 0, 1);
    // A crash now: the .dat file still holds the old records and stamp.
    const std::string to = scratch.Sub("copy");
    for (const char* ext : {".dat", ".idx"}) std::filesystem::copy_file(s.Folder() + "/T" + ext, to + "/T" + ext);
    EXPECT_EQ(byteorder::GetInt32(ReadAll(to + "/T.dat"), 280), stamp);
    EXPECT_NE(byteorder::GetInt32(ReadAll(to + "/T.idx"), 0), stamp);
    Store copy(Kind::Folder, to);
    Cursor back(copy, "T");
    ASSERT_EQ(back.status, 0);
    EXPECT_EQ(ReadRow(*back.dm, back->GetRecord(0)).Name, "a11");
    ExpectIndexesInOrder(*back.dm);
}

}  // namespace

namespace {

using namespace dmtest;

// A record that cannot be read while a change searches its indexes fails
// the change, and the change leaves nothing behind: no record counted that
// was never logged, no index out of step.
TEST(DataManagerRecordsSmall, FailedChangesLeaveTheTableAsItWas) {
    Store s(Kind::Folder);
    {
        rtl::TFieldDefs fields;
        CatalogFields(fields);
        rtl::TIndexDefs defs;
        defs.Add("ByName", "Name", {});
        auto dm = s.Dm("E");
        dm->SetEncrypted(true);
        dm->SetPassword("pw");
        dm->CreateTable(fields, defs, false, 1000);
        dm.reset();
    }
    std::int32_t headerSize = 0, recordSize = 0;
    {
        Cursor c(s, "E", "pw");
        ASSERT_EQ(c.status, 0);
        for (int i = 0; i < 3; ++i) {
            auto img = MakeImage(*c.dm, Row{i + 1, std::string(1, static_cast<char>('b' + 2 * i)), i, 0});
            c->InsertRecord(img.data(), 0);
        }
        headerSize = c->Table().headerSize;
        recordSize = c->Table().recordSize;
    }
    // Record 1 ("d"), the middle of the name order, no longer deciphers.
    const std::string path = s.Folder() + "/E.dat";
    std::string dat = ReadAll(path);
    dat[static_cast<std::size_t>(headerSize + recordSize + 2)] ^= 0x10;
    WriteAll(path, dat);
    struct OneRecordPages : FakeDataset {
        bool GetCacheDisabled() const override { return true; }
    } onePerPage;
    // Cached whole, the damaged record shares its page with the records a
    // search reads first: their neighbours' key prefixes are made from the
    // page, but not the damaged one's, whose read fails the change.
    FakeDataset wholeTable;
    for (FakeDataset* ds : {static_cast<FakeDataset*>(&onePerPage), &wholeTable}) {
        ds->password = "pw";
        auto dm = s.Dm("E");
        ASSERT_EQ(dm->ConnectDataset(ds), 0);
        auto img = MakeImage(*dm, Row{4, "c", 9, 0});
        EXPECT_THROW(dm->InsertRecord(img.data(), 1), rtl::Exception);
        EXPECT_EQ(dm->Table().tableHeader.RecordCount, 3);
        EXPECT_EQ(dm->BufferLog()->Count, 0);
        EXPECT_EQ(dm->IndexArray(0).Count, 3);
        // A delete whose moved record cannot be read changes nothing either.
        EXPECT_THROW(dm->emDeleteRecord(0, 0), rtl::Exception);
        EXPECT_EQ(dm->Table().tableHeader.RecordCount, 3);
        EXPECT_EQ(dm->IndexArray(0).Count, 3);
        EXPECT_EQ(dm->Table().tableHeader.LastRecordId, 3);
        EXPECT_EQ(ReadRow(*dm, dm->GetRecord(2)).Name, "f");
        dm->DisconnectDataset(ds);
    }
    // Closed: the three records and nothing more.
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(path)), headerSize + 3 * std::int64_t{recordSize});
    EXPECT_EQ(byteorder::GetInt32(ReadAll(path), 264), 3);
}

// An update whose image cannot be logged leaves the record, every index,
// the record id and the stamp as they were.
TEST(DataManagerRecordsSmall, FailedUpdateLeavesRecordAndIndexesAsTheyWere) {
    Store s(Kind::Folder);
    CreateIndexed(s, "U");
    Cursor c(s, "U");
    ASSERT_EQ(c.status, 0);
    Workload w(7);
    w.Insert(*c.dm, 40);
    const std::int32_t recNo = 17;
    auto entries = [&c](std::int32_t i) {
        const TemIntArray& a = c->IndexArray(i);
        return std::vector<std::int32_t>(a.Items.begin(), a.Items.begin() + a.Count);
    };
    std::vector<std::vector<std::int32_t>> arrays;
    for (std::int32_t i = 0; i < c->IndexCount(); ++i) arrays.push_back(entries(i));
    const std::vector<std::uint8_t> before(c->GetRecord(recNo), c->GetRecord(recNo) + c->Table().recordSize);
    const TableHeaderType header = c->Table().tableHeader;
    const std::int32_t logged = c->BufferLog()->Count;

    Row changed = ReadRow(*c.dm, before.data());
    changed.Id = header.LastRecordId + 5;
    changed.Name = "zzz";
    changed.Age = -50;
    const auto img = MakeImage(*c.dm, changed);
    // The log refuses every record entry.
    const std::int32_t headerSize = c->BufferLog()->HeaderSize;
    c->BufferLog()->HeaderSize = std::numeric_limits<std::int32_t>::max() - 4;
    EXPECT_THROW(c->UpdateRecord(img.data(), 1, recNo), rtl::Exception);
    c->BufferLog()->HeaderSize = headerSize;

    for (std::int32_t i = 0; i < c->IndexCount(); ++i)
        EXPECT_EQ(entries(i), arrays[static_cast<std::size_t>(i)]) << "index " << i;
    EXPECT_EQ(std::vector<std::uint8_t>(c->GetRecord(recNo), c->GetRecord(recNo) + c->Table().recordSize), before);
    EXPECT_EQ(c->Table().tableHeader.LastRecordId, header.LastRecordId);
    EXPECT_EQ(c->Table().tableHeader.ChangeStamp, header.ChangeStamp);
    EXPECT_EQ(c->BufferLog()->Count, logged);
    ExpectIndexesInOrder(*c.dm);
    // The same update goes through once the log accepts it.
    c->UpdateRecord(img.data(), 1, recNo);
    EXPECT_EQ(c->Table().tableHeader.LastRecordId, changed.Id);
    EXPECT_EQ(ReadRow(*c.dm, c->GetRecord(recNo)), changed);
    ExpectIndexesInOrder(*c.dm);
}

// A delete whose moved record cannot be logged (after its index changes)
// leaves every record where it was and every index holding them all, in
// order.
TEST(DataManagerRecordsSmall, FailedDeleteLeavesRecordsAndIndexesAsTheyWere) {
    Store s(Kind::Folder);
    CreateIndexed(s, "D");
    Cursor c(s, "D");
    ASSERT_EQ(c.status, 0);
    Workload w(9);
    w.Insert(*c.dm, 30);
    const auto rows = ReadTable(*c.dm);
    const TableHeaderType header = c->Table().tableHeader;
    // The log refuses every record entry.
    const std::int32_t headerSize = c->BufferLog()->HeaderSize;
    c->BufferLog()->HeaderSize = std::numeric_limits<std::int32_t>::max() - 4;
    EXPECT_THROW(c->emDeleteRecord(1, 4), rtl::Exception);
    c->BufferLog()->HeaderSize = headerSize;
    EXPECT_EQ(c->Table().tableHeader.RecordCount, header.RecordCount);
    EXPECT_EQ(ReadTable(*c.dm), rows);
    for (std::int32_t i = 0; i < c->IndexCount(); ++i) EXPECT_EQ(c->IndexArray(i).Count, header.RecordCount) << i;
    ExpectIndexesInOrder(*c.dm);
    // The same delete goes through once the log accepts it.
    c->emDeleteRecord(1, 4);
    EXPECT_EQ(ReadTable(*c.dm).size(), rows.size() - 1);
    ExpectIndexesInOrder(*c.dm);
}

}  // namespace

namespace {

using namespace dmtest;

std::uint32_t gNow = 0;
std::uint32_t FrozenClock() { return gNow; }

// On a small table a burst of changes stops the upkeep of ordinary indexes,
// but never of index 0, unique indexes or the current index: key checks and
// record-id searches always meet built arrays.
TEST(DataManagerRecordsSmall, BurstOnASmallTableKeepsKeyIndexesBuilt) {
    Store s(Kind::Folder);
    {
        rtl::TFieldDefs fields;
        CatalogFields(fields);
        rtl::TIndexDefs defs;
        defs.Add("UniqueName", "Name", rtl::ixUnique);
        defs.Add("ByAge", "Age", {});
        auto dm = s.Dm("U");
        dm->CreateTable(fields, defs, false, 1000);
        dm.reset();
    }
    gNow = 5000;
    const rtl::ScopedHook<&rtl::SetTickSource> clock(&FrozenClock);
    {
        Cursor c(s, "U");
        ASSERT_EQ(c.status, 0);
        for (int i = 1; i <= 5; ++i) {
            auto img = MakeImage(*c.dm, Row{i, "n" + rtl::IntToStr(i), i, 0});
            c->InsertRecord(img.data(), 0);
        }
        for (int k = 0; k < 150; ++k) {
            auto img = MakeImage(*c.dm, Row{k % 5 + 1, "n" + rtl::IntToStr(k % 5 + 1), 100 - k, 0});
            c->UpdateRecord(img.data(), 0, k % 5);
        }
        EXPECT_EQ(c->Indexes().indexBuilt, (std::vector<std::uint8_t>{1, 1, 0}));
        auto dup = MakeImage(*c.dm, Row{9, "n4", 1, 0});
        EXPECT_EQ(c->FindKeyViolation(dup.data(), 1), 3);
        // A new record goes into every built index; the stale one is built
        // afresh when read.
        auto fresh = MakeImage(*c.dm, Row{6, "n0", -1, 0});
        EXPECT_EQ(c->InsertRecord(fresh.data(), 1), 0);
        EXPECT_EQ(c->Indexes().indexBuilt[2], 0);
        ExpectIndexesInOrder(*c.dm);
        // A pause of a second maintains every index again.
        gNow += 1000;
        auto later = MakeImage(*c.dm, Row{7, "n7", 50, 0});
        c->InsertRecord(later.data(), 0);
        EXPECT_EQ(c->Indexes().indexBuilt, (std::vector<std::uint8_t>{1, 1, 1}));
        ExpectIndexesInOrder(*c.dm);
    }
}

}  // namespace

namespace {

using namespace dmtest;

std::uint32_t gLogNow = 0;
std::uint32_t LogClock() { return gLogNow; }

// The check after each change flushes once the oldest logged change is more
// than a second old, and then writes the header and the file size with it.
TEST(DataManagerRecordsSmall, AutoFlushWritesOnceTheOldestChangeIsOld) {
    gLogNow = 20000;
    const rtl::ScopedHook<&rtl::SetTickSource> clock(&LogClock);
    Store s(Kind::Folder);
    CreateIndexed(s, "T");
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    const std::string path = s.Folder() + "/T.dat";
    const std::int64_t empty = static_cast<std::int64_t>(ReadAll(path).size());
    auto insert = [&c](std::int32_t id) {
        auto img = MakeImage(*c.dm, Row{id, "n", id, 0});
        c->InsertRecord(img.data(), 0);
    };
    insert(1);
    insert(2);
    gLogNow += 1000;  // a second old: not yet more than the limit
    insert(3);
    EXPECT_EQ(c->BufferLog()->Count, 3);
    EXPECT_EQ(byteorder::GetInt32(ReadAll(path), 264), 0);
    EXPECT_EQ(static_cast<std::int64_t>(ReadAll(path).size()), empty);
    gLogNow += 1;
    insert(4);
    EXPECT_EQ(c->BufferLog()->Count, 0);
    const std::string dat = ReadAll(path);
    EXPECT_EQ(byteorder::GetInt32(dat, 264), 4);
    EXPECT_EQ(byteorder::GetInt32(dat, 280), 4);
    EXPECT_EQ(static_cast<std::int64_t>(dat.size()), c->Table().DataFileSize());
    // That flush committed: edits made now and then do not wait for the
    // close. A log full by count leaves its changes to the next commit, in
    // memory. (Its redo record is the journal's only content.)
    const std::string journal = s.Folder() + "/T.$jr";
    auto journalStart = [&] { return std::filesystem::exists(journal) ? ReadAll(journal).substr(0, 9) : std::string(); };
    EXPECT_EQ(journalStart(), kRedoStart);
    c->BufferLog()->MaxEntries = 3;
    const std::string committed = ReadAll(path);
    for (std::int32_t id = 5; id <= 7; ++id) insert(id);
    EXPECT_EQ(c->BufferLog()->Count, 0);
    EXPECT_EQ(journalStart(), kRedoStart);
    EXPECT_EQ(ReadAll(path), committed);
    // The next commit (a change that waited too long) takes them along.
    insert(8);
    gLogNow += 1001;
    insert(9);
    EXPECT_EQ(byteorder::GetInt32(ReadAll(path), 264), 9);
}

}  // namespace
