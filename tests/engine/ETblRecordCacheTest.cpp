#include "engine/ETblRecordCache.h"

#include "engine/ETblBufferLog.h"
#include "engine/EngineTestDoubles.h"
#include "platform/LargePages.h"
#include "platform/ScopedHook.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>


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

    // A second table of n records, each tagged 7, that lends its pages.
    void FillOther(std::int32_t n) {
        other.File = &otherFile;
        other.RecordCacheSize = 27;
        other.Lendable = true;
        otherFile.Data.assign(static_cast<std::size_t>(other.HeaderSize), 'H');
        for (std::int32_t r = 0; r < n; ++r) {
            const auto image = MakeImage(r, 7, other.RecordSize);
            otherFile.Data.insert(otherFile.Data.end(), image.begin(), image.end());
        }
        other.RecordCount = n;
    }

    enginetest::EnvironmentGuard env;
    enginetest::TTestFile file;
    enginetest::TTestTable table;
    std::unique_ptr<TemBufferLogArray> log;
    enginetest::TTestFile otherFile;
    enginetest::TTestTable other;
};

// --- sizing ------------------------------------------------------------------

struct SizingCase {
    const char* Name;
    std::int32_t Records;
    std::int32_t RecordSize;
    std::int32_t RecordCacheSize;
    bool CacheDisabled;
    std::size_t Budget;
    bool WholeTable;
    std::int32_t RecordsPerPage;
    std::int32_t PageCount;
};

// Pages of the asked size whatever the table's size (they share the
// budget), at most 32 KB and a sixteenth of the budget each; 25 pages of one
// record for a table that refuses whole-table caching. No page is made
// before use.
TEST_F(RecordCacheTest, SizingTable) {
    const std::size_t mb = std::size_t{1} << 20;
    const SizingCase cases[] = {
        {"small table", 10000, 90, 1000, false, 64 * mb, true, 334, 0},
        {"large table, same pages", 2000000, 90, 1000, false, 64 * mb, true, 334, 0},
        {"cache size -1 gives 1000 a page", 50000, 30, -1, false, 64 * mb, true, 1000, 0},
        {"empty table", 0, 90, 1000, false, 64 * mb, true, 334, 0},
        {"negative cache size still one record a page", 10, 100, -4, false, 64 * mb, true, 1, 0},
        {"a page holds at most 32 KB", 10000, 100, 1000, false, 64 * mb, true, 327, 0},
        {"and at most a sixteenth of the budget", 10000, 90, 1000, false, 16 * 9000, true, 100, 0},
        {"but one record at least", 10000, 40000, 1000, false, 64 * mb, true, 1, 0},
        {"cache disabled", 10, 100, 1000, true, 64 * mb, false, 1, 25},
    };
    for (const SizingCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const rtl::ScopedHook<&ember::emSetRecordCacheBudget> budget(c.Budget);
        table.RecordCount = c.Records;
        table.RecordSize = c.RecordSize;
        table.RecordCacheSize = c.RecordCacheSize;
        TemRecordsArray cache(&table, c.CacheDisabled);
        EXPECT_EQ(cache.WholeTable, c.WholeTable);
        EXPECT_EQ(cache.RecordsPerPage, c.RecordsPerPage);
        EXPECT_EQ(cache.PageCount, c.PageCount);
        EXPECT_EQ(static_cast<std::int32_t>(cache.Pages.size()), c.PageCount);
        EXPECT_EQ(cache.CurrentPage, -1);
        EXPECT_EQ(cache.HeldBytes(), 0u);
    }
}

// --- the budget ---------------------------------------------------------------

// The budget tests use pages of 10 records of 100 bytes (a record cache
// size of 27): budgets of a few dozen pages keep pages of the asked size.
constexpr std::int32_t kPerPage = 10;
constexpr std::size_t kPage = kPerPage * 100;

// A cache takes pages while the budget has room and then replaces its least
// recently used page: reading a table of 60 pages through a budget of 16
// holds 16 pages, re-reads what it dropped from the file and every record as
// stored, and a page it turned to again stays. Its pages go back at its close.
TEST_F(RecordCacheTest, ACacheHoldsNoMoreThanTheBudgetAndReplacesItsLeastRecentlyUsedPage) {
    const rtl::ScopedHook<&ember::emSetRecordCacheBudget> budget(16 * kPage);
    table.RecordCacheSize = 27;
    Fill(60 * kPerPage);
    const std::size_t before = ember::emRecordCacheBytes();
    {
        TemRecordsArray cache(&table, false);
        ASSERT_EQ(cache.RecordsPerPage, kPerPage);
        for (int round = 0; round < 2; ++round)
            for (std::int32_t r = 0; r < table.RecordCount; r += 7) {
                ASSERT_EQ(Read(cache, r), (Tag{r, 0}));
                ASSERT_LE(cache.HeldBytes(), 16 * kPage);
                // Page 0 is read again after every page: it is never the oldest.
                ASSERT_EQ(Read(cache, 5), (Tag{5, 0}));
            }
        EXPECT_EQ(cache.HeldBytes(), 16 * kPage);
        EXPECT_EQ(ember::emRecordCacheBytes(), before + 16 * kPage);
        EXPECT_EQ(cache.PageIndex.Count, 16);
        const int reads = file.ReadCalls;
        Read(cache, 5);
        Read(cache, table.RecordCount - 1);  // the append page
        Read(cache, 588);                    // read last but one
        EXPECT_EQ(file.ReadCalls, reads);
        // Appends fill new pages within the budget too, and read back.
        for (int k = 0; k < 3 * kPerPage; ++k) Append(cache, 1);
        EXPECT_EQ(cache.HeldBytes(), 16 * kPage);
        for (std::int32_t r = 0; r < table.RecordCount; r += 3)
            ASSERT_EQ(Read(cache, r), (Tag{r, r >= 60 * kPerPage ? 1 : 0}));
    }
    EXPECT_EQ(ember::emRecordCacheBytes(), before);
}

// A scan through a table larger than the budget, once the budget is full,
// reuses pages of its own (two, or those of the last group of pages it
// read ahead): a second scan finds the pages the first left and reads only
// the rest, and another table's pages stay. A table that fits takes pages as it is read.
TEST_F(RecordCacheTest, AScanOfATableLargerThanTheBudgetKeepsWhatTheCachesHold) {
    const rtl::ScopedHook<&ember::emSetRecordCacheBudget> budget(20 * kPage);
    table.RecordCacheSize = 27;
    Fill(60 * kPerPage);
    FillOther(4 * kPerPage);
    TemRecordsArray second(&other, false);
    for (std::int32_t r = 0; r < other.RecordCount; ++r) ASSERT_EQ(TagOf(second.GetRecord(r)), (Tag{r, 7}));
    ASSERT_EQ(second.HeldBytes(), 4 * kPage);

    {
    TemRecordsArray cache(&table, false);
    const int before = file.ReadCalls;
    for (std::int32_t r = 0; r < table.RecordCount; ++r) ASSERT_EQ(Read(cache, r), (Tag{r, 0}));
    EXPECT_EQ(file.ReadCalls - before, 60);
    EXPECT_EQ(cache.HeldBytes(), 16 * kPage);
    EXPECT_EQ(second.HeldBytes(), 4 * kPage);
    // Pages 0..2, 7..10 and the append page (59) stayed: 3..6 made room
    // for the scan's own pages, through which the others go again.
    for (std::int32_t page : {0, 1, 2, 7, 8, 9, 10, 59}) EXPECT_GE(cache.FindPageSlot(page), 0) << page;
    for (int round = 0; round < 2; ++round) {
        const int reads = file.ReadCalls;
        for (std::int32_t r = 0; r < table.RecordCount; ++r) ASSERT_EQ(Read(cache, r), (Tag{r, 0}));
        EXPECT_EQ(file.ReadCalls - reads, 48);
    }
    const int otherReads = otherFile.ReadCalls;
    for (std::int32_t r = 0; r < other.RecordCount; ++r) ASSERT_EQ(TagOf(second.GetRecord(r)), (Tag{r, 7}));
    EXPECT_EQ(otherFile.ReadCalls, otherReads);
    // Read at random, the table replaces the least recently used pages.
    for (std::int32_t page : {40, 20, 50, 30}) ASSERT_EQ(Read(cache, page * kPerPage), (Tag{page * kPerPage, 0}));
    EXPECT_EQ(cache.HeldBytes() + second.HeldBytes(), 20 * kPage);
    }

    // A table that fits the budget takes the pages of the others as it is read.
    table.RecordCount = 18 * kPerPage;
    TemRecordsArray small(&table, false);
    for (std::int32_t r = 0; r < table.RecordCount; ++r) ASSERT_EQ(Read(small, r), (Tag{r, 0}));
    EXPECT_EQ(small.HeldBytes(), 18 * kPage);
}

// A forward scan that has missed three pages in a row reads the pages after
// the one it wants with it in one call, up to the first cached page, the
// table's end or the last page the budget has room for; they read as
// page-by-page reads do, logged images included. Random reads, a backward
// scan and a record file that reads piece by piece read one page at a time,
// and a failed read leaves none of its pages cached.
TEST_F(RecordCacheTest, AForwardScanReadsTheFollowingPagesWithTheOneItMisses) {
    const rtl::ScopedHook<&ember::emSetRecordCacheBudget> budget(20 * kPage);
    table.RecordCacheSize = 27;
    Fill(60 * kPerPage);
    {
        TemRecordsArray cache(&table, false);
        for (std::int32_t r : {33, 34, 88, 152}) Update(cache, r, 3);
    }
    auto expected = [](std::int32_t r) { return Tag{r, r == 33 || r == 34 || r == 88 || r == 152 ? 3 : 0}; };

    {
        TemRecordsArray cache(&table, false);
        // Now and then the page after the one read before.
        for (std::int32_t page : {40, 7, 23, 22, 30, 31, 45, 46, 50, 51, 52})
            ASSERT_EQ(Read(cache, page * kPerPage + 3), expected(page * kPerPage + 3));
        EXPECT_EQ(file.PieceCalls, 0);
    }
    {
        TemRecordsArray cache(&table, false);
        for (std::int32_t page : {40, 7, 23, 22, 30})
            ASSERT_EQ(Read(cache, page * kPerPage + 3), expected(page * kPerPage + 3));
        // Pages 0, 1 and 2 are read alone; 3..6 in one call but for the
        // logged 33 and 34 (page 3's records before them are read alone);
        // 8..14 in one but for the logged 88 (likewise); the budget is then
        // full, and from 15 on each group goes to the pages of the one
        // before it.
        for (std::int32_t r = 0; r < table.RecordCount; ++r) {
            ASSERT_EQ(Read(cache, r), expected(r));
            ASSERT_LE(cache.HeldBytes(), 20 * kPage);
        }
        EXPECT_EQ(file.PieceCalls, 12);
        // The random reads' pages stayed.
        for (std::int32_t page : {7, 22, 23, 30, 40}) EXPECT_GE(cache.FindPageSlot(page), 0) << page;
        // Going back, past the pages the budget still holds, the misses read
        // the pages before them in groups as well.
        for (std::int32_t r = table.RecordCount - 1; r >= 0; --r) ASSERT_EQ(Read(cache, r), expected(r));
        EXPECT_EQ(file.PieceCalls, 20);
    }
    {
        // A record file that reads each piece with a call of its own.
        file.PiecesAtOnce = false;
        TemRecordsArray cache(&table, false);
        const int reads = file.ReadCalls;
        for (std::int32_t r = 0; r < table.RecordCount; ++r) ASSERT_EQ(Read(cache, r), expected(r));
        EXPECT_EQ(file.PieceCalls, 20);
        // A call a page (and one more for each logged record inside a page).
        EXPECT_EQ(file.ReadCalls - reads, 60 + 3);
        file.PiecesAtOnce = true;
    }

    // A failed read of a group caches none of its pages.
    TemRecordsArray cache(&table, false);
    for (std::int32_t page = 4; page < 7; ++page) ASSERT_EQ(Read(cache, page * kPerPage), expected(page * kPerPage));
    file.FailReads = true;
    EXPECT_NE(MessageOf([&] { cache.GetRecord(7 * kPerPage); }), "");
    EXPECT_EQ(file.PieceCalls, 21);
    for (std::int32_t page = 7; page < 14; ++page) EXPECT_EQ(cache.FindPageSlot(page), -1) << page;
    file.FailReads = false;
    for (std::int32_t r = 0; r < table.RecordCount; ++r) ASSERT_EQ(Read(cache, r), expected(r));
    EXPECT_EQ(cache.HeldBytes(), 20 * kPage);
}

// Records deleted from the last one down: each hole is read, then the
// table's last record, which moves into it, so that the misses come one page
// before another with the last page returned between them. Past the first
// three, the pages before the one missed are read with it in one call, into
// spare slots or, the budget full, those of the group before.
TEST_F(RecordCacheTest, MissesGoingBackReadThePrecedingPagesWithTheOneMissed) {
    const rtl::ScopedHook<&ember::emSetRecordCacheBudget> budget(20 * kPage);
    table.RecordCacheSize = 27;
    Fill(60 * kPerPage);
    const std::int32_t last = table.RecordCount - 1;
    auto holes = [&](TemRecordsArray& cache) {
        for (std::int32_t page = 58; page >= 0; --page) {
            ASSERT_EQ(Read(cache, page * kPerPage + 5), (Tag{page * kPerPage + 5, 0}));
            ASSERT_EQ(Read(cache, last), (Tag{last, 0}));
            ASSERT_LE(cache.HeldBytes(), 20 * kPage);
        }
    };
    {
        TemRecordsArray cache(&table, false);
        const int reads = file.ReadCalls;
        holes(cache);
        // 58, 57 and 56 alone, then 55..48, 47..40, ..., 7..0; each page
        // once (59, the last, first of all).
        EXPECT_EQ(file.PieceCalls, 7);
        EXPECT_EQ(file.ReadCalls - reads, 60);
    }
    {
        // A record file that reads each piece with a call of its own.
        file.PiecesAtOnce = false;
        TemRecordsArray cache(&table, false);
        holes(cache);
        EXPECT_EQ(file.PieceCalls, 7);
        file.PiecesAtOnce = true;
    }
}

// Caches of several tables share the budget: one short of memory takes the
// least recently used page of another whose table it may lock (and leaves
// the lock again), never that table's append page, the page it last
// returned or a pinned one; a table busy on another thread, or one that
// lends nothing, keeps its pages, and the cache then replaces its own. Every
// record of either table reads as stored throughout.
TEST_F(RecordCacheTest, TablesShareTheBudgetAndTakeEachOthersOldestPages) {
    const rtl::ScopedHook<&ember::emSetRecordCacheBudget> budget(20 * kPage);
    table.RecordCacheSize = 27;
    Fill(40 * kPerPage);
    const std::size_t before = ember::emRecordCacheBytes();
    FillOther(40 * kPerPage);
    auto readOther = [](TemRecordsArray& cache, std::int32_t page) {
        return TagOf(cache.GetRecord(page * kPerPage + 3)) == (Tag{page * kPerPage + 3, 7});
    };

    TemRecordsArray first(&table, false);
    TemRecordsArray second(&other, false);
    // The second fills the budget: its append page (39), pages 0..16, page 18
    // pinned and page 17 returned last.
    for (std::int32_t page = 0; page < 17; ++page) ASSERT_TRUE(readOther(second, page));
    second.LockRecordPage(18 * kPerPage);
    ASSERT_TRUE(readOther(second, 17));
    ASSERT_EQ(second.HeldBytes(), 20 * kPage);
    // The first takes the second's oldest pages, one for each of its own.
    // (Pages read out of order: a scan would reuse its own pages.)
    for (std::int32_t page : {0, 2, 4, 6, 8, 1, 3, 5, 7})
        ASSERT_EQ(Read(first, page * kPerPage + 1), (Tag{page * kPerPage + 1, 0}));
    EXPECT_EQ(first.HeldBytes(), 10 * kPage);  // with its append page
    EXPECT_EQ(second.HeldBytes(), 10 * kPage);
    EXPECT_EQ(ember::emRecordCacheBytes(), before + 20 * kPage);
    EXPECT_EQ(other.Locked, 0);
    for (std::int32_t page = 0; page < 10; ++page) EXPECT_EQ(second.FindPageSlot(page), -1) << page;
    for (std::int32_t page = 10; page < 19; ++page) EXPECT_NE(second.FindPageSlot(page), -1) << page;
    // Past the pages it may replace, the second's last page, append page and
    // pinned page stay.
    for (std::int32_t page : {9, 11, 13, 15, 17, 19, 21, 10, 12, 14, 16, 18, 20, 22})
        ASSERT_EQ(Read(first, page * kPerPage + 2), (Tag{page * kPerPage + 2, 0}));
    for (std::int32_t page : {17, 18, 39}) EXPECT_NE(second.FindPageSlot(page), -1) << page;
    EXPECT_EQ(second.HeldBytes(), 3 * kPage);
    EXPECT_EQ(first.HeldBytes(), 17 * kPage);
    EXPECT_EQ(other.Locked, 0);
    EXPECT_TRUE(readOther(second, 17));
    // Busy, or lending nothing, the second keeps what it has: the first
    // replaces its own oldest page.
    for (const bool busy : {true, false}) {
        other.Busy = busy;
        other.Lendable = !busy;
        const std::int32_t r = (23 + busy) * kPerPage;
        ASSERT_EQ(Read(first, r), (Tag{r, 0}));
        EXPECT_EQ(second.HeldBytes(), 3 * kPage);
        EXPECT_EQ(first.HeldBytes(), 17 * kPage);
    }
    second.UnlockRecordPage(18 * kPerPage);
    for (std::int32_t page = 0; page < 40; ++page) ASSERT_TRUE(readOther(second, page));
    for (std::int32_t r = 0; r < table.RecordCount; r += 3) ASSERT_EQ(Read(first, r), (Tag{r, 0}));
    EXPECT_LE(ember::emRecordCacheBytes(), before + 20 * kPage);
}

// When nothing may be replaced anywhere (every other page pinned, the other
// tables busy), a cache still gets the pages it works on, past the budget;
// memory that cannot be had raises the cache's memory error and leaves the
// cache as it was: its pages, its memory in the budget and what it reads.
TEST_F(RecordCacheTest, MemoryThatCannotBeHadRaisesAndLeavesTheCacheAsItWas) {
    const rtl::ScopedHook<&ember::emSetRecordCacheBudget> budget(16 * kPage);
    table.RecordCacheSize = 27;
    Fill(30 * kPerPage);
    const std::size_t before = ember::emRecordCacheBytes();
    TemRecordsArray cache(&table, false);
    for (std::int32_t page = 0; page < 15; ++page) cache.LockRecordPage(page * kPerPage);
    EXPECT_EQ(Read(cache, 15 * kPerPage), (Tag{15 * kPerPage, 0}));
    EXPECT_EQ(Read(cache, 16 * kPerPage), (Tag{16 * kPerPage, 0}));
    EXPECT_EQ(cache.HeldBytes(), 18 * kPage);  // past the budget: pins, append page, last page
    EXPECT_EQ(Read(cache, 17 * kPerPage), (Tag{17 * kPerPage, 0}));
    EXPECT_EQ(cache.HeldBytes(), 18 * kPage);  // page 15 replaced
    EXPECT_EQ(cache.FindPageSlot(15), -1);
    for (std::int32_t page = 0; page < 15; ++page) cache.UnlockRecordPage(page * kPerPage);

    const std::size_t held = cache.HeldBytes();
    const std::int32_t pages = cache.PageIndex.Count;
    {
        const rtl::ScopedHook<&ember::emSetRecordCacheBudget> more(100 * kPage);
        const rtl::ScopedHook<&rtl::SetLargeBufferFailFrom> failing(kPage);
        EXPECT_EQ(MessageOf([&] { cache.GetRecord(20 * kPerPage); }), "TRecordsPage.SetMaxRecordCount - Unable to realloc memory.");
        EXPECT_EQ(MessageOf([&] { Append(cache, 1); }), "TRecordsPage.SetMaxRecordCount - Unable to realloc memory.");
        EXPECT_EQ(cache.HeldBytes(), held);
        EXPECT_EQ(cache.PageIndex.Count, pages);
        EXPECT_EQ(ember::emRecordCacheBytes(), before + held);
        EXPECT_EQ(Read(cache, 17 * kPerPage + 1), (Tag{17 * kPerPage + 1, 0}));
    }
    EXPECT_EQ(table.RecordCount, 30 * kPerPage);
    for (std::int32_t r = 0; r < table.RecordCount; r += 7) ASSERT_EQ(Read(cache, r), (Tag{r, 0}));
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

// A record wanted alone (a search comparing its key) in a table larger than
// the budget is read with the records that lie wholly in the same spans of
// the file (a granule of 256 bytes: 100-byte records after a 64-byte
// header), logged images included; another one of its page wanted alone
// reads its own spans, any other read reads all the page lacks. The append
// page, and every page of a table that fits the budget, is read whole; a
// failed read of a part caches nothing, and a delete into a record the page
// lacks leaves it to the log.
TEST_F(RecordCacheTest, ARecordWantedAloneInALargeTableIsReadWithItsSpansOnly) {
    const rtl::ScopedHook<&ember::emSetRecordCacheBudget> budget(20 * kPage);
    table.RecordCacheSize = 27;
    Fill(60 * kPerPage);
    file.Granule = 256;
    {
        TemRecordsArray cache(&table, false);
        Update(cache, 404, 3);
    }
    auto expected = [](std::int32_t r) { return Tag{r, r == 404 ? 3 : 0}; };
    TemRecordsArray cache(&table, false);
    auto held = [&](std::int32_t r) {
        const std::int32_t slot = cache.FindPageSlot(cache.PageOf(r));
        return slot >= 0 && cache.Pages[static_cast<std::size_t>(slot)]->ContainsRecord(r);
    };
    // Read calls and bytes of one read.
    auto reads = [&](std::int32_t r, bool alone) {
        const int calls = file.ReadCalls;
        const std::int64_t bytes = file.BytesRead;
        EXPECT_EQ(TagOf(cache.GetRecord(r, alone)), expected(r)) << r;
        return std::pair<int, std::int64_t>{file.ReadCalls - calls, file.BytesRead - bytes};
    };
    using Cost = std::pair<int, std::int64_t>;
    // The append page is read whole.
    EXPECT_EQ(reads(593, true), (Cost{1, 1000}));
    // 403 lies in bytes 40364..40463, spans 40192..40703: records 402..405,
    // of which 404 comes from the log.
    EXPECT_EQ(reads(403, true), (Cost{2, 300}));
    for (std::int32_t r = 400; r < 410; ++r) EXPECT_EQ(held(r), r >= 402 && r <= 405) << r;
    // 408: spans 40704..41215, records 407..409 (the page ends there).
    EXPECT_EQ(reads(408, true), (Cost{1, 300}));
    EXPECT_EQ(reads(404, false), (Cost{0, 0}));
    // 406 read otherwise reads what the page lacks: 400..401 and 406.
    EXPECT_EQ(reads(406, false), (Cost{2, 300}));
    EXPECT_FALSE(cache.Pages[static_cast<std::size_t>(cache.FindPageSlot(40))]->Part);

    // A failed read of a part leaves no page.
    file.FailReads = true;
    EXPECT_NE(MessageOf([&] { cache.GetRecord(203, true); }), "");
    EXPECT_EQ(cache.FindPageSlot(20), -1);
    file.FailReads = false;

    // The last record moves into 203 of a page that lacks it: the moved image
    // is read from the log.
    EXPECT_EQ(reads(207, true), (Cost{1, 200}));
    ASSERT_FALSE(held(203));
    const std::int32_t last = table.RecordCount - 1;
    auto moved = MakeImage(last, 0, table.RecordSize);
    table.RecordCount = last;
    log->AddEntry(ember::emLogRecord, moved.data(), table.RecordSize, 203, 0, {}, 0);
    cache.DeleteRecord(203);
    EXPECT_EQ(Read(cache, 203), (Tag{last, 0}));
    for (std::int32_t r = 0; r < table.RecordCount; ++r)
        ASSERT_EQ(Read(cache, r), (r == 203 ? Tag{last, 0} : expected(r)));

    // A table that fits the budget is read in whole pages.
    table.RecordCount = 18 * kPerPage;
    TemRecordsArray small(&table, false);
    EXPECT_EQ(TagOf(small.GetRecord(179)), (Tag{179, 0}));
    const std::int64_t bytes = file.BytesRead;
    EXPECT_EQ(TagOf(small.GetRecord(123, true)), (Tag{123, 0}));
    EXPECT_EQ(file.BytesRead - bytes, 1000);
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
