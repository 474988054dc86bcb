#include "engine/ETblRecordCache.h"

#include "engine/ETblBufferLog.h"
#include "engine/EngineTestDoubles.h"
#include "platform/LargePages.h"
#include "support/BackgroundFaults.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace {

using ember::TemBufferLogArray;
using ember::TemRecordsArray;
using enginetest::MakeImage;
using enginetest::MessageOf;
using enginetest::Stored;
using enginetest::Tag;
using enginetest::TagOf;

class RecordCacheTest : public ::testing::Test {
protected:
    RecordCacheTest() {
        table.File = &file;
        log = std::make_unique<TemBufferLogArray>(&file, nullptr, 0, table.HeaderSize, 0);
        table.Log = log.get();
    }

    // A record file with n records of the version given.
    void Fill(std::int32_t n, std::int32_t version = 0) {
        file.Data.assign(static_cast<std::size_t>(table.HeaderSize), 'H');
        for (std::int32_t r = 0; r < n; ++r) {
            auto image = Stored(MakeImage(r, version, table.RecordSize), table.Encrypted);
            file.Data.insert(file.Data.end(), image.begin(), image.end());
        }
        table.RecordCount = n;
    }

    // What the data manager does for a new record and for a change.
    void Append(TemRecordsArray& cache, std::int32_t version) {
        auto image = MakeImage(table.RecordCount, version, table.RecordSize);
        cache.AppendRecord(image.data());
        auto stored = Stored(image, table.Encrypted);
        log->AddEntry(ember::emLogRecord, stored.data(), table.RecordSize, table.RecordCount, 0, {}, 0);
        ++table.RecordCount;
    }
    void Update(TemRecordsArray& cache, std::int32_t recNo, std::int32_t version) {
        auto image = MakeImage(recNo, version, table.RecordSize);
        std::memcpy(cache.GetRecord(recNo), image.data(), image.size());
        auto stored = Stored(image, table.Encrypted);
        log->AddEntry(ember::emLogRecord, stored.data(), table.RecordSize, recNo, 0, {}, 0);
    }

    Tag Read(TemRecordsArray& cache, std::int32_t recNo) { return TagOf(cache.GetRecord(recNo)); }

    enginetest::EnvironmentGuard env;
    enginetest::TTestFile file;
    enginetest::TTestTable table;
    std::unique_ptr<TemBufferLogArray> log;
};

// --- sizing ------------------------------------------------------------------

struct SizingCase {
    const char* Name;
    std::int32_t Records;
    std::int32_t RecordSize;
    std::int32_t RecordCacheSize;
    bool CacheDisabled;
    std::uint32_t Available;
    bool WholeTable;
    std::int32_t RecordsPerPage;
    std::int32_t PageCount;
};

TEST_F(RecordCacheTest, SizingTable) {
    const SizingCase cases[] = {
        {"small table cached whole", 10000, 100, 1000, false, 0xFFFFFFFFu, true, 334, 50},
        {"exactly 50 pages of 334", 16700, 100, 1000, false, 0xFFFFFFFFu, true, 334, 50},
        // Past 50 pages of the asked size, a table that fits a third of the
        // memory keeps the page size and gets pages for twice the table ...
        {"one record past 50 pages", 16701, 100, 1000, false, 0xFFFFFFFFu, true, 334, 101},
        {"large table", 20000, 100, 1000, false, 0xFFFFFFFFu, true, 334, 120},
        // ... or as many as the memory allows, at least the table's.
        {"more pages held to a third of memory", 20000, 100, 1000, false, 9000000, true, 334, 89},
        {"a third of memory holds just the table", 20000, 100, 1000, false, 6000000, true, 334, 60},
        {"one record past a third of memory", 20001, 100, 1000, false, 6000000, false, 1, 25},
        {"cache size -1 gives 1000 a page", 50000, 100, -1, false, 0xFFFFFFFFu, true, 1000, 50},
        {"cache size -1, one too many", 50001, 100, -1, false, 0xFFFFFFFFu, true, 1000, 101},
        {"cache disabled", 10, 100, 1000, true, 0xFFFFFFFFu, false, 1, 25},
        {"empty table", 0, 100, 1000, false, 0xFFFFFFFFu, true, 334, 50},
        {"a third of memory holds the table", 1000, 100, 1000, false, 300000, true, 334, 50},
        {"a third of memory is too small", 1001, 100, 1000, false, 300000, false, 1, 25},
        {"negative cache size still one record a page", 10, 100, -4, false, 0xFFFFFFFFu, true, 1, 50},
    };
    for (const SizingCase& c : cases) {
        SCOPED_TRACE(c.Name);
        enginetest::TestMemory::Available = c.Available;
        table.RecordCount = c.Records;
        table.RecordSize = c.RecordSize;
        table.RecordCacheSize = c.RecordCacheSize;
        TemRecordsArray cache(&table, c.CacheDisabled);
        EXPECT_EQ(cache.WholeTable, c.WholeTable);
        EXPECT_EQ(cache.RecordsPerPage, c.RecordsPerPage);
        EXPECT_EQ(cache.PageCount, c.PageCount);
        EXPECT_EQ(static_cast<std::int32_t>(cache.Pages.size()), c.PageCount);
        EXPECT_EQ(cache.CurrentPage, -1);
    }
}

// Once a whole-table cache had to replace a page, and nothing is pinned, it
// is sized again: more pages while a third of the memory holds the table,
// else pages of one record.
TEST_F(RecordCacheTest, WholeTableCacheIsSizedAgainOnceItMustReplaceAPage) {
    struct Case {
        const char* Name;
        std::uint32_t Available;
        bool WholeTable;
        std::int32_t RecordsPerPage;
        std::int32_t PageCount;
    };
    const Case cases[] = {
        {"the memory holds the table: more pages", 0xFFFFFFFFu, true, 1, 104},
        {"it does not: one record a page", 40u * 3u * 100u, false, 1, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        table.RecordCacheSize = 2;  // one record a page, 50 pages
        log = std::make_unique<TemBufferLogArray>(&file, nullptr, 0, table.HeaderSize, 0);
        table.Log = log.get();
        Fill(0);
        TemRecordsArray cache(&table, false);
        ASSERT_TRUE(cache.WholeTable);
        ASSERT_EQ(cache.RecordsPerPage, 1);
        for (int i = 0; i < 50; ++i) {
            Append(cache, 1);
            enginetest::TestClock::Now += 200;
        }
        EXPECT_TRUE(cache.WholeTable);
        EXPECT_FALSE(cache.NeedResetup);

        // The 51st record replaces a page; while a page is pinned the sizing stays.
        cache.LockRecordPage(10);
        Append(cache, 1);
        EXPECT_TRUE(cache.NeedResetup);
        Append(cache, 1);
        EXPECT_TRUE(cache.WholeTable);
        EXPECT_EQ(cache.RecordsPerPage, 1);
        cache.UnlockRecordPage(10);
        enginetest::TestMemory::Available = c.Available;
        const ember::TRecordsPage* made = cache.Pages[3].get();
        Append(cache, 1);
        // The pages made before are used again, at the new size (at the same
        // size they keep their records).
        EXPECT_EQ(cache.Pages[3].get(), made);
        EXPECT_EQ(cache.Pages[3]->MaxRecordCount, c.RecordsPerPage);
        EXPECT_EQ(cache.WholeTable, c.WholeTable);
        EXPECT_EQ(cache.PageCount, c.PageCount);
        EXPECT_EQ(cache.RecordsPerPage, c.RecordsPerPage);
        if (c.WholeTable) {
            EXPECT_FALSE(cache.NeedResetup) << "the new pages hold the table";
        }

        // Everything still reads back, from the log, and again from the file
        // once the log is written.
        for (std::int32_t r = 0; r < table.RecordCount; ++r) EXPECT_EQ(Read(cache, r), (Tag{r, 1})) << r;
        log->FlushBuffers();
        for (std::int32_t r = table.RecordCount - 1; r >= 0; --r) EXPECT_EQ(Read(cache, r), (Tag{r, 1})) << r;
        enginetest::TestMemory::Available = 0xFFFFFFFFu;
    }
}

// A whole-table cache that its appends outgrow again and again gets more
// pages of the same size: every page it held keeps its memory and its
// records, so nothing appended before is read from the file again.
TEST_F(RecordCacheTest, AGrowingTableKeepsItsCachedPages) {
    table.RecordSize = 1237;
    table.RecordCacheSize = 6;  // 3 records a page, 50 pages
    Fill(0);
    TemRecordsArray cache(&table, false);
    for (std::int32_t r = 0; r < 60; ++r) Append(cache, 1);
    log->FlushBuffers();
    ASSERT_EQ(cache.PageCount, 50);
    const std::uint8_t* second = cache.Pages[1]->Buffer;
    const std::int32_t secondPage = cache.Pages[1]->PageNo;
    while (table.RecordCount < 2000) {
        Append(cache, 2);
        ASSERT_GE(cache.FindPageSlot(0), 0) << "page 0 replaced at " << table.RecordCount;
        if (table.RecordCount % 97 == 0) log->FlushBuffers();
    }
    log->FlushBuffers();
    EXPECT_TRUE(cache.WholeTable);
    EXPECT_EQ(cache.RecordsPerPage, 3);
    EXPECT_GE(std::int64_t{cache.PageCount} * 3, 2000);
    EXPECT_EQ(cache.Pages[1]->Buffer, second);
    EXPECT_EQ(cache.Pages[1]->PageNo, secondPage);
    file.FailReads = true;
    for (std::int32_t r = 0; r < table.RecordCount; ++r) ASSERT_EQ(Read(cache, r), (Tag{r, r < 60 ? 1 : 2})) << r;
    file.FailReads = false;
}

// The large pages of a whole-table cache lie side by side in blocks shared
// by several slots (1, 2, 4... of them), made as slots are first used; every
// record reads back whole, and a second cache does the same after the first
// handed its blocks back.
TEST_F(RecordCacheTest, LargePagesLieSideBySideInSharedBlocks) {
    table.RecordSize = 1237;       // over 1 MB a page: mapped blocks
    table.RecordCacheSize = 2700;  // 901 records a page
    constexpr std::int32_t kPerPage = 901;
    const std::size_t pageBytes = std::size_t{kPerPage} * 1237u;
    Fill(4 * kPerPage - 1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TemRecordsArray cache(&table, false);
        ASSERT_TRUE(cache.WholeTable);
        ASSERT_EQ(cache.RecordsPerPage, kPerPage);
        for (std::int32_t r = 0; r < table.RecordCount; ++r) ASSERT_EQ(Read(cache, r), (Tag{r, 0})) << r;
        for (std::int32_t r = table.RecordCount - 1; r >= 0; r -= 97) {
            const auto image = MakeImage(r, 0, table.RecordSize);
            ASSERT_EQ(0, std::memcmp(cache.GetRecord(r), image.data(), image.size())) << r;
        }
        ASSERT_NE(cache.Pages[3], nullptr);
        EXPECT_EQ(cache.Pages[4], nullptr);
        EXPECT_EQ(cache.Pages[2]->Buffer, cache.Pages[1]->Buffer + pageBytes);
        EXPECT_EQ(cache.Pages[3]->MaxRecordCount, kPerPage);
        // Appending past the last page fills the next slot of the same block.
        Append(cache, 1);
        Append(cache, 1);
        ASSERT_NE(cache.Pages[4], nullptr);
        EXPECT_EQ(cache.Pages[4]->Buffer, cache.Pages[3]->Buffer + pageBytes);
        EXPECT_EQ(Read(cache, table.RecordCount - 1), (Tag{table.RecordCount - 1, 1}));
        EXPECT_EQ(Read(cache, 0), (Tag{0, 0}));
        log->FlushBuffers();
        table.RecordCount -= 2;
        file.Data.resize(file.Data.size() - 2 * static_cast<std::size_t>(table.RecordSize));
    }
}

// A closed cache leaves its blocks to the next cache that asks for blocks of
// about their size: the table opened again fills the same memory, and reads
// only what its own file and log hold, never what the closed cache left.
TEST_F(RecordCacheTest, AClosedCacheLeavesItsMemoryToTheNextOne) {
    table.RecordSize = 1237;  // over 1 MB a page of 901 records: mapped blocks
    const std::int32_t records = 4 * 901 - 1;
    struct Round {
        const char* Name;
        std::int32_t Version;
        std::int32_t Records;
        std::int32_t RecordCacheSize;
        // The new cache's second page lies where the closed one's did.
        bool SameMemory;
    };
    const Round rounds[] = {
        {"first open", 0, records, 2700, false},
        {"the same table again, changed", 1, records, 2700, true},
        {"fewer records, pages of the same size", 2, records - 1000, 2700, true},
        {"pages far smaller than the blocks left", 3, 700, 300, false},
    };
    const std::uint8_t* before = nullptr;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.Name);
        table.RecordCacheSize = round.RecordCacheSize;
        Fill(round.Records, round.Version);
        // One record comes from the log, the others from the file.
        std::int32_t logged = round.Records / 2;
        log->AddEntry(ember::emLogRecord, Stored(MakeImage(logged, 9, table.RecordSize), table.Encrypted).data(),
                      table.RecordSize, logged, 0, {}, 0);
        {
            TemRecordsArray cache(&table, false);
            ASSERT_TRUE(cache.WholeTable);
            for (std::int32_t r = 0; r < table.RecordCount; ++r)
                ASSERT_EQ(Read(cache, r), (Tag{r, r == logged ? 9 : round.Version})) << r;
            ASSERT_NE(cache.Pages[1], nullptr);
            if (before != nullptr) {
                EXPECT_EQ(cache.Pages[1]->Buffer == before, round.SameMemory);
            }
            before = cache.Pages[1]->Buffer;
        }
        log->FlushBuffers();
    }
    // The engine lets that memory go when it stops; a cache opened after
    // reads as before.
    ember::emReleaseClosedCacheMemory();
    Fill(records, 4);
    TemRecordsArray cache(&table, false);
    for (std::int32_t r = 0; r < table.RecordCount; ++r) ASSERT_EQ(Read(cache, r), (Tag{r, 4})) << r;
}

// Caches laid out otherwise one after another (pages of other sizes, a table
// that grows past its layout) are built from the memory the caches before
// them handed back: each reads exactly what its file and log hold, never
// what the memory held, and the kept memory stays within what the last
// cache filled; the engine's stop lets it go.
TEST_F(RecordCacheTest, CachesLaidOutOtherwiseReuseTheMemoryOfEarlierOnes) {
    ember::emReleaseClosedCacheMemory();
    table.RecordSize = 1237;
    struct Round {
        const char* Name;
        std::int32_t Records;
        std::int32_t RecordCacheSize;
        // Records appended while open (the cache is laid out anew past its pages).
        std::int32_t Appended;
    };
    const Round rounds[] = {
        {"pages of 901 records", 4000, 2700, 0},
        {"pages of 2001 records", 4000, 6000, 0},
        {"pages of 334 records", 3000, 1000, 0},
        {"grown past its pages", 1000, 60, 2000},
        {"pages of 1201 records again", 5000, 3600, 0},
    };
    for (std::int32_t v = 0; v < static_cast<std::int32_t>(std::size(rounds)); ++v) {
        const Round& round = rounds[v];
        SCOPED_TRACE(round.Name);
        table.RecordCacheSize = round.RecordCacheSize;
        Fill(round.Records, v);
        const std::int32_t logged = round.Records / 3;
        log->AddEntry(ember::emLogRecord, Stored(MakeImage(logged, 99, table.RecordSize), table.Encrypted).data(),
                      table.RecordSize, logged, 0, {}, 0);
        const std::size_t keptBefore = rtl::KeptLargeBufferBytes();
        {
            TemRecordsArray cache(&table, false);
            ASSERT_TRUE(cache.WholeTable);
            for (std::int32_t r = 0; r < round.Appended; ++r) Append(cache, 50 + v);
            for (std::int32_t r = 0; r < table.RecordCount; ++r) {
                const std::int32_t version = r == logged ? 99 : r >= round.Records ? 50 + v : v;
                ASSERT_EQ(Read(cache, r), (Tag{r, version})) << r;
            }
            // Memory kept from the caches before serves this one.
            if (keptBefore > 0) {
                EXPECT_LT(rtl::KeptLargeBufferBytes(), keptBefore);
            }
        }
        // What the cache filled, rounded to large pages per block, and at
        // most the blocks of the cache.
        const std::size_t filled = static_cast<std::size_t>(table.RecordCount) * static_cast<std::size_t>(table.RecordSize);
        EXPECT_GT(rtl::KeptLargeBufferBytes(), 0u);
        EXPECT_LE(rtl::KeptLargeBufferBytes(), 2 * filled + 6 * (std::size_t{2} << 20));
        log->FlushBuffers();
    }
    ember::emReleaseClosedCacheMemory();
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 0u);
}

// A cache laid out anew while its table grows (an insert) keeps the memory
// the caches before it handed back, and a closing cache leaves room for its
// whole table: the next cache that reads the whole table finds that much
// memory kept and is built from it, reading exactly what file and log hold.
TEST_F(RecordCacheTest, ClosingCacheLeavesRoomForItsWholeTable) {
    ember::emReleaseClosedCacheMemory();
    table.RecordSize = 8000;
    table.RecordCacheSize = 60;
    constexpr std::int32_t kRecords = 1500;
    const std::size_t tableBytes = std::size_t{kRecords} * 8000;
    Fill(kRecords, 1);
    {
        TemRecordsArray cache(&table, false);
        for (std::int32_t r = 0; r < kRecords; ++r) ASSERT_EQ(Read(cache, r), (Tag{r, 1})) << r;
    }
    // A small table filled up to the same size through pages of 3 records:
    // each layout is outgrown, and the one laid out anew keeps its pages and
    // adds more.
    Fill(10, 2);
    table.RecordCacheSize = 6;
    {
        TemRecordsArray cache(&table, false);
        while (table.RecordCount < kRecords) Append(cache, 3);
        ASSERT_TRUE(cache.WholeTable);
        ASSERT_EQ(cache.RecordsPerPage, 3);
        ASSERT_GT(cache.PageCount, 50);
    }
    table.RecordCacheSize = 60;
    const std::size_t kept = rtl::KeptLargeBufferBytes();
    EXPECT_GE(kept, tableBytes / 10 * 9);
    {
        TemRecordsArray cache(&table, false);
        for (std::int32_t r = 0; r < kRecords; ++r) ASSERT_EQ(Read(cache, r), (Tag{r, r < 10 ? 2 : 3})) << r;
        EXPECT_LE(rtl::KeptLargeBufferBytes() + tableBytes / 10 * 9, kept);
    }
    ember::emReleaseClosedCacheMemory();
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 0u);
}

// A cache reading its table has the pages it fills next faulted in ahead
// (in the background, a block ahead), but never memory past the table's
// last record: the last block, which the table fills one page of, keeps its
// other large pages untouched. Every record reads as stored.
TEST_F(RecordCacheTest, PagesAreFaultedAheadOnlyAsFarAsTheTableFillsThem) {
    ember::emReleaseClosedCacheMemory();
    table.RecordSize = 1237;
    table.RecordCacheSize = 2700;  // 901 records a page: slot 3 opens a block of 4
    Fill(4 * 901 - 1, 2);
    {
        TemRecordsArray cache(&table, false);
        for (std::int32_t r = 0; r < table.RecordCount; ++r) ASSERT_EQ(Read(cache, r), (Tag{r, 2})) << r;
        ASSERT_TRUE(ember_test::WaitForBackgroundFaults());
        ASSERT_NE(cache.Pages[3], nullptr);
        EXPECT_EQ(cache.Pages[4], nullptr);
        // The block of slots 3 to 6 spans 4.4 MB; its one page fills the
        // first large page.
        constexpr std::size_t kLargePage = std::size_t{2} << 20;
        std::vector<unsigned char> resident(kLargePage / 4096);
        ASSERT_EQ(0, mincore(cache.Pages[3]->Buffer + kLargePage, kLargePage, resident.data()));
        for (std::size_t k = 0; k < resident.size(); ++k) ASSERT_EQ(resident[k] & 1, 0) << k;
    }
    ember::emReleaseClosedCacheMemory();
}

// --- pinning -----------------------------------------------------------------

// Replacement takes the least recently accessed page that was not accessed
// within the last 100 ms, else the first candidate; every access stamps its
// page with the clock, and an append counts two accesses.
TEST_F(RecordCacheTest, ReplacementFollowsTheAccessTicks) {
    using enginetest::TestClock;
    Fill(60);
    TemRecordsArray cache(&table, true);
    auto slotOf = [&cache](std::int32_t recNo) { return cache.FindPageSlot(cache.PageOf(recNo)); };
    // The append page (59) takes slot 0; records 0..23 the others, 10 ms apart.
    for (std::int32_t r = 0; r < 24; ++r) {
        Read(cache, r);
        TestClock::Now += 10;
    }
    ASSERT_EQ(cache.CurrentPage, 0);
    const std::int32_t slot0 = slotOf(0), slot5 = slotOf(5);
    // Page 0 is the oldest and more than 100 ms old.
    TestClock::Now += 500;
    Read(cache, 30);
    EXPECT_EQ(slotOf(0), -1);
    ASSERT_EQ(slotOf(30), slot0);
    EXPECT_EQ(cache.Pages[slot0]->LastAccessTick, TestClock::Now);
    EXPECT_EQ(cache.Pages[slot0]->AccessCount, 1);
    // Pages 1..4 read again now: page 5 is the oldest.
    for (std::int32_t r = 1; r < 5; ++r) Read(cache, r);
    TestClock::Now += 200;
    Read(cache, 31);
    EXPECT_EQ(slotOf(5), -1);
    EXPECT_EQ(slotOf(31), slot5);
    // Everything accessed within 100 ms: the first candidate in slot order.
    for (std::int32_t r : {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 30, 31})
        Read(cache, r);
    TestClock::Now += 50;
    Read(cache, 32);
    EXPECT_EQ(slotOf(32), 1);
    // An append counts two accesses and stamps the new append page.
    TestClock::Now += 7;
    Append(cache, 1);
    ASSERT_NE(cache.CurrentPage, 0);
    EXPECT_EQ(cache.Pages[cache.CurrentPage]->PageNo, 60);
    EXPECT_EQ(cache.Pages[cache.CurrentPage]->AccessCount, 2);
    EXPECT_EQ(cache.Pages[cache.CurrentPage]->LastAccessTick, TestClock::Now);
}

TEST_F(RecordCacheTest, PinningAllOtherPagesLeavesNoFreePage) {
    Fill(40);
    TemRecordsArray cache(&table, true);
    for (std::int32_t r = 0; r < 24; ++r) cache.LockRecordPage(r);  // 24 pins besides the append page
    EXPECT_EQ(MessageOf([&] { cache.GetRecord(30); }), "TemRecordsArray.GetPageToUse - There are no free pages.");
    // The pinned pages are intact and a pinned record stays readable.
    EXPECT_EQ(Read(cache, 5), (Tag{5, 0}));
    EXPECT_EQ(Read(cache, 39), (Tag{39, 0}));

    cache.UnlockRecordPage(5);
    EXPECT_EQ(Read(cache, 30), (Tag{30, 0}));
    // Record 5's page made room for 30; unpinning it again finds no page.
    EXPECT_EQ(MessageOf([&] { cache.UnlockRecordPage(5); }),
              "TemRecordsArray.UnlockRecordPage - Page is already unloaded.");
}

// --- replacement --------------------------------------------------------------

// The first unpinned page is the provisional choice; a later one takes its
// place only when it is older and idle for more than 100 ms.
TEST_F(RecordCacheTest, ReplacementTakesTheOldestIdlePageAfterTheFirstCandidate) {
    Fill(40);
    TemRecordsArray cache(&table, true);
    // Slot 0 holds the append page (39); slots 1..24 records 0..23, read 200 ms apart.
    for (std::int32_t r = 0; r < 24; ++r) {
        EXPECT_EQ(Read(cache, r), (Tag{r, 0}));
        enginetest::TestClock::Now += 200;
    }
    // Record 0 (the first candidate) is read again just now: record 1's page,
    // older and idle, goes; record 0 stays.
    EXPECT_EQ(Read(cache, 0), (Tag{0, 0}));
    EXPECT_EQ(Read(cache, 30), (Tag{30, 0}));
    EXPECT_EQ(cache.FindPageSlot(1), -1);
    EXPECT_EQ(cache.FindPageSlot(30), 2);
    EXPECT_NE(cache.FindPageSlot(0), -1);
    // Pinned pages are passed over: record 2 is pinned, record 3 goes next.
    enginetest::TestClock::Now += 50;
    cache.LockRecordPage(2);
    EXPECT_EQ(Read(cache, 31), (Tag{31, 0}));
    EXPECT_NE(cache.FindPageSlot(2), -1);
    EXPECT_EQ(cache.FindPageSlot(3), -1);
    // Everything touched within the last 100 ms: the first candidate goes
    // (record 0's slot, the first unpinned one after the append page), even
    // though it was read last.
    for (std::int32_t r : {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 30, 31})
        EXPECT_EQ(Read(cache, r), (Tag{r, 0}));
    enginetest::TestClock::Now += 10;
    EXPECT_EQ(Read(cache, 0), (Tag{0, 0}));
    EXPECT_EQ(Read(cache, 32), (Tag{32, 0}));
    EXPECT_EQ(cache.FindPageSlot(0), -1);
    EXPECT_EQ(cache.FindPageSlot(32), 1);
    // The append page is never taken.
    EXPECT_EQ(cache.FindPageSlot(39), 0);
    EXPECT_EQ(cache.CurrentPage, 0);
}

// --- the log's images ---------------------------------------------------------

TEST_F(RecordCacheTest, LoggedImageWinsOverTheFile) {
    Fill(1000);  // whole table: pages of 334 records
    {
        TemRecordsArray cache(&table, false);
        Update(cache, 5, 1);
        Update(cache, 5, 2);
        Update(cache, 7, 1);
        Update(cache, 333, 4);
    }
    // A fresh cache reads the newest logged image and the file around it.
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "one record a page" : "whole table");
        TemRecordsArray cache(&table, disabled);
        for (std::int32_t r = 0; r < 340; ++r) {
            std::int32_t version = r == 5 ? 2 : r == 7 ? 1 : r == 333 ? 4 : 0;
            ASSERT_EQ(Read(cache, r), (Tag{r, version})) << r;
        }
    }

    // Once flushed the file holds the newest images and the log none.
    log->FlushBuffers();
    const std::uint8_t* logged = nullptr;
    std::int32_t size = 0;
    EXPECT_FALSE(log->FindRecordBuffer(5, logged, size));
    EXPECT_EQ(TagOf(file.Data.data() + table.HeaderSize + 5 * table.RecordSize), (Tag{5, 2}));
    TemRecordsArray cache(&table, false);
    EXPECT_EQ(Read(cache, 5), (Tag{5, 2}));
    EXPECT_EQ(Read(cache, 333), (Tag{333, 4}));
}

TEST_F(RecordCacheTest, EncryptedImagesAreDecodedFromFileAndLog) {
    table.Encrypted = true;
    Fill(20);
    {
        TemRecordsArray cache(&table, false);
        Update(cache, 3, 1);
    }
    TemRecordsArray cache(&table, false);
    EXPECT_EQ(Read(cache, 3), (Tag{3, 1}));
    EXPECT_EQ(Read(cache, 4), (Tag{4, 0}));
    EXPECT_EQ(table.Decodes, 20 + 20);
}

// A record that fails its check fails alone: its page neighbours read, and
// the page is decoded once however often the damaged record is asked for.
// Moving the damaged record into a hole moves its damage along.
TEST_F(RecordCacheTest, DamagedEncryptedRecordFailsAloneAndOnce) {
    table.Encrypted = true;
    for (bool onePerPage : {false, true}) {
        SCOPED_TRACE(onePerPage ? "one record a page" : "whole table");
        Fill(20);
        file.Data[static_cast<std::size_t>(table.HeaderSize + 12 * table.RecordSize + 8)] ^= 0xFF;
        table.Decodes = 0;
        TemRecordsArray cache(&table, onePerPage);
        for (int round = 0; round < 3; ++round) {
            for (std::int32_t r = 0; r < 19; ++r) {
                if (r == 12) {
                    EXPECT_EQ(MessageOf([&] { cache.GetRecord(12); }), "decode failed");
                } else if (!onePerPage) {
                    EXPECT_EQ(Read(cache, r), (Tag{r, 0})) << r;
                }
            }
        }
        if (!onePerPage) {
            EXPECT_EQ(table.Decodes, 20);
        }
        if (onePerPage) {
            EXPECT_EQ(Read(cache, 11), (Tag{11, 0}));
            EXPECT_EQ(Read(cache, 13), (Tag{13, 0}));
        }
        // Record 12 deleted the engine's way: the last record moves in.
        table.RecordCount = 19;
        cache.DeleteRecord(12);
        EXPECT_EQ(Read(cache, 12), (Tag{19, 0}));
        // And the damaged record moving into a hole stays damaged there.
        if (!onePerPage) {
            file.Data[static_cast<std::size_t>(table.HeaderSize + 18 * table.RecordSize + 8)] ^= 0xFF;
            TemRecordsArray again(&table, false);
            EXPECT_EQ(Read(again, 0), (Tag{0, 0}));
            table.RecordCount = 18;
            again.DeleteRecord(3);
            EXPECT_EQ(MessageOf([&] { again.GetRecord(3); }), "decode failed");
            EXPECT_EQ(Read(again, 4), (Tag{4, 0}));
        }
    }
}

// --- faults ------------------------------------------------------------------

// A page that was loaded but never read (the append page before the table
// grew past it) and then replaced must not stay listed under its old number.
TEST_F(RecordCacheTest, ReusedPageLeavesNoStaleIndexEntry) {
    Fill(30);
    TemRecordsArray cache(&table, true);
    Append(cache, 1);  // loads page 29 as append page, then moves on to page 30
    ASSERT_EQ(cache.FindPageSlot(29), 0);
    ASSERT_EQ(cache.Pages[0]->AccessCount, 0);

    // Fill every slot; the clock stands still, so the first candidate (slot 0,
    // page 29) is the one replaced.
    for (std::int32_t r = 0; r < 24; ++r) EXPECT_EQ(Read(cache, r), (Tag{r, 0}));
    EXPECT_EQ(cache.FindPageSlot(29), -1);
    EXPECT_EQ(cache.PageIndex.Count, 25);
    EXPECT_EQ(Read(cache, 29), (Tag{29, 0}));
    EXPECT_EQ(Read(cache, 30), (Tag{30, 1}));
}

TEST_F(RecordCacheTest, ShortOrFailedReadRaisesAndCachesNothing) {
    Fill(12);
    file.Data.resize(file.Data.size() - static_cast<std::size_t>(table.RecordSize) - 10);  // record 11 cut short
    TemRecordsArray cache(&table, true);
    EXPECT_EQ(MessageOf([&] { cache.GetRecord(11); }).rfind("TRecordsPage.ReadRecords - error reading data from record file", 0), 0u);
    EXPECT_EQ(cache.CurrentPage, -1);
    EXPECT_EQ(cache.PageIndex.Count, 0);

    Fill(12);
    file.FailReads = true;
    EXPECT_NE(MessageOf([&] { cache.GetRecord(3); }), "");
    file.FailReads = false;
    EXPECT_EQ(Read(cache, 3), (Tag{3, 0}));
    EXPECT_EQ(Read(cache, 11), (Tag{11, 0}));

    // Past the table's end nothing is read or cached.
    EXPECT_EQ(MessageOf([&] { cache.GetRecord(12); }), "TRecordsPage.GetRecordPtr - Cannot find record");
    EXPECT_EQ(MessageOf([&] { cache.GetRecord(-1); }), "TRecordsPage.GetRecordPtr - Cannot find record");
    EXPECT_EQ(cache.FindPageSlot(12), -1);
}

// --- one page ------------------------------------------------------------------

TEST_F(RecordCacheTest, APageHoldsConsecutiveRecordsAndRefusesWhatItCannotHold) {
    ember::TRecordsPage page(3, &table);
    page.Reset(2);  // records 6..8
    EXPECT_EQ(page.StartRecNo, 6);
    for (std::int32_t r = 6; r < 9; ++r) {
        auto image = MakeImage(r, 1, table.RecordSize);
        EXPECT_EQ(page.AppendRecord(image.data()), page.Buffer + (r - 6) * table.RecordSize);
    }
    EXPECT_EQ(TagOf(page.GetRecordPtr(8)), (Tag{8, 1}));
    std::vector<std::uint8_t> two(static_cast<std::size_t>(2 * table.RecordSize));
    page.CopyRecords(7, two.data(), 2);
    EXPECT_EQ(TagOf(two.data() + table.RecordSize), (Tag{8, 1}));

    const struct {
        const char* Message;
        std::function<void()> Call;
    } cases[] = {
        {"TRecordsPage.AppendRecord - Page overflow.", [&] { page.AppendRecord(nullptr); }},
        {"TRecordsPage.CopyRecords - StartRecNo is not in this page.", [&] { page.CopyRecords(5, two.data(), 1); }},
        {"TRecordsPage.CopyRecords - Copy more records than available.", [&] { page.CopyRecords(6, two.data(), 4); }},
        {"TRecordsPage.GetRecordPtr - Cannot find record", [&] { page.GetRecordPtr(9); }},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageOf(c.Call), c.Message);
    for (int k = 0; k < 3; ++k) page.DeleteLastRecord();
    EXPECT_EQ(MessageOf([&] { page.DeleteLastRecord(); }), "TRecordsPage.DeleteLastRecord - Page is already empty.");
    EXPECT_EQ(MessageOf([&] { page.ReadRecords(0, 4); }), "TRecordsPage.ReadRecords - Cannot read so many records.");
}

// --- deletes -----------------------------------------------------------------

TEST_F(RecordCacheTest, DeleteMovesTheLastRecordIntoTheGap) {
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled ? "one record a page" : "whole table");
        log->SetSize(0);
        Fill(10);
        TemRecordsArray cache(&table, disabled);
        EXPECT_EQ(Read(cache, 3), (Tag{3, 0}));
        table.RecordCount = 9;
        cache.DeleteRecord(3);
        EXPECT_EQ(Read(cache, 3), (Tag{9, 0}));
        EXPECT_EQ(Read(cache, 8), (Tag{8, 0}));
        if (disabled) {
            EXPECT_EQ(cache.Pages[cache.CurrentPage]->PageNo, 8);
        }
        // The next record appended takes number 9 again.
        Append(cache, 5);
        EXPECT_EQ(Read(cache, 9), (Tag{9, 5}));
    }
}

TEST_F(RecordCacheTest, DeletingTheLastRecordOfTheLastPageMakesThePreviousPageCurrent) {
    Fill(5);
    TemRecordsArray cache(&table, true);
    EXPECT_EQ(Read(cache, 4), (Tag{4, 0}));
    table.RecordCount = 4;
    cache.DeleteRecord(4);
    ASSERT_NE(cache.CurrentPage, -1);
    EXPECT_EQ(cache.Pages[cache.CurrentPage]->PageNo, 3);
    // The slot freed (the first, which page 4 had) is the first one free again.
    EXPECT_EQ(cache.CurrentPage, 0);
    EXPECT_EQ(cache.FindPageSlot(4), -1);
    EXPECT_EQ(Read(cache, 3), (Tag{3, 0}));
}

}  // namespace
