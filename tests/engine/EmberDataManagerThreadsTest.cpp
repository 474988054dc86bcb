// Data managers shared by threads that do not hold the session lock: the
// registry's handles keep an instance alive for every holder, so one thread
// closing the table never frees what another has just been handed.

#include "engine/DataManagerTestUtil.h"
#include "engine/ETblRecordCache.h"
#include "platform/ScopedHook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dmtest;

void CreateThreadTable(const Store& s, const std::string& table) {
    rtl::TFieldDefs fields;
    CatalogFields(fields);
    rtl::TIndexDefs defs;
    defs.Add("ByName", "Name", {});
    auto dm = s.Dm(table);
    dm->CreateTable(fields, defs, false, 1000);
}

TEST(DataManagerThreads, OpenAndCloseWithoutTheSessionLock) {
    Store s(Kind::Folder);
    CreateThreadTable(s, "T");
    {
        Cursor c(s, "T");
        ASSERT_EQ(c.status, 0);
        for (int i = 1; i <= 5; ++i) c->InsertRecord(MakeImage(*c.dm, Row{i, "n", i, 0}).data(), 0);
    }
    constexpr int kRounds = 60;
    std::atomic<int> failures{0};
    auto worker = [&] {
        for (int round = 0; round < kRounds; ++round) {
            try {
                std::shared_ptr<TEmberDataManager> dm = s.Dm("T");
                FakeDataset ds;
                if (dm->ConnectDataset(&ds) != emOpenOk) {
                    ++failures;
                    continue;
                }
                dm->Lock();
                const std::int32_t count = dm->Table().tableHeader.RecordCount;
                dm->Unlock();
                if (count != 5) ++failures;
                dm->DisconnectDataset(&ds);
            } catch (...) {
                ++failures;
            }
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(emDataManagers().Empty());
    EXPECT_TRUE(s.FileSystem()->OpenFiles().empty());
}

TEST(DataManagerThreads, AHandleOutlivesTheLastDatasetOfAnotherThread) {
    Store s(Kind::Folder);
    CreateThreadTable(s, "T");
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    std::shared_ptr<TEmberDataManager> held;
    std::thread other([&] { held = s.Dm("T"); });
    other.join();
    c.Close();  // the last dataset leaves; the other thread's handle remains
    ASSERT_EQ(emDataManagers().Count(), 1);
    FakeDataset ds;
    EXPECT_EQ(held->ConnectDataset(&ds), emOpenOk);
    held->DisconnectDataset(&ds);
    std::thread release([&] { held.reset(); });
    release.join();
    EXPECT_TRUE(emDataManagers().Empty());
}

}  // namespace

namespace {

// Two tables on two threads share a record-cache budget smaller than both:
// each cache takes the other's pages while the other's lock is free, and
// every record each thread reads, under its table's lock, is the one it
// wrote. (The tables are of two databases: opening and writing tables of
// one database on two threads takes the session lock, which this test
// does without.)
TEST(DataManagerThreads, TablesOnTwoThreadsShareTheCacheBudget) {
    const rtl::ScopedHook<&ember::emSetRecordCacheBudget> budget(std::size_t{256} << 10);
    constexpr int kRecords = 3000;
    Store stores[2] = {Store(Kind::Folder), Store(Kind::Folder)};
    std::unique_ptr<Cursor> cursors[2];
    for (int which = 0; which < 2; ++which) {
        CreateThreadTable(stores[which], "T");
        cursors[which] = std::make_unique<Cursor>(stores[which], "T");
        ASSERT_EQ(cursors[which]->status, 0);
    }
    std::atomic<int> failures{0};
    auto worker = [&](int which) {
        Cursor& c = *cursors[which];
        const std::string prefix = "n" + std::to_string(which) + "_";
        try {
            for (int i = 1; i <= kRecords; ++i)
                c->InsertRecord(MakeImage(*c.dm, Row{i, prefix + std::to_string(i), i, 0}).data(), 0);
            for (int round = 0; round < 3; ++round)
                for (std::int32_t r = 0; r < kRecords; r += 7) {
                    c->Lock();
                    const Row row = ReadRow(*c.dm, c->GetRecord(r));
                    c->Unlock();
                    if (row.Name != prefix + std::to_string(row.Id) || row.Age != row.Id) ++failures;
                }
        } catch (...) {
            ++failures;
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto& c : cursors) c.reset();
    EXPECT_EQ(ember::emRecordCacheBytes(), 0u);
}

}  // namespace
