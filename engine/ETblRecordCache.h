#pragma once
// The record page cache of an open table. Every reader of record data goes
// through TemRecordsArray::GetRecord, which returns a pointer to the plain
// (deciphered) image of a physical record inside a page. Pages hold the
// asked number of consecutive records (1000, or a third of the record cache
// size plus one, as far as 32 KB holds them); their memory comes from one
// budget for the whole process (emRecordCacheBudget, 64 MB unless set
// otherwise), shared by every open table's cache: a cache takes pages while
// the budget has room, and then replaces the least recently used page of
// all caches, its own or another table's. A table's pages go back to the
// budget when its cache is closed. A scan (a page missed right after its
// neighbour was returned) of a table larger than the budget that finds the
// budget full reuses two pages of its own in turn instead: read through
// again and again, such a table keeps what the caches hold rather than
// replacing all of it with pages the scan reads only once. A scan forward
// that has missed several pages in a row, in a record file that reads
// several pieces with one call (a disk file), reads the uncached pages after
// the one it wants with it, as far as free slots or room left in the budget
// take them (never replacing a page for them); so does one that misses
// several pages in a row each before the page it missed last (records
// deleted from the last one down, each hole filled with the table's last
// record), reading the pages before the one it wants. A record wanted
// alone (GetRecord's alone: a search comparing its key) in a table larger
// than the budget is read with only the records that share its spans of the
// record file (see TAbstractFile::ReadGranule), not with its whole page:
// such a page is held in part, in blocks (a 64th of the page), and reads
// the blocks of another record wanted alone in the same way; any other
// record wanted of it, or its taking appended records, reads all it lacks.
// Pages lie in one range of
// memory of the budget's size, backed by large pages as it is filled (see
// rtl::TLargePageRegion), made with the first
// open cache and kept for the next ones until the engine stops; a page that
// does not fit there (past the budget) has memory of its own.
// A table that refuses whole-table caching uses 25 pages of one record,
// outside the budget, replaced as the sizing table says.
// Pages a caller works on can be pinned. Pages are filled from the record
// file, except that a record with an image in the write-behind log is taken
// from the log (the newest one). Memory that cannot be had raises the cache's
// memory error and leaves the cache (and the table) as it was.
//
// The cache sees its table through TemCacheTable, which the data manager
// implements. A cache's own calls run under its table's lock (the data
// manager's); the budget is shared under a process-wide lock of its own, and
// a cache takes another table's page only while it holds that table's lock
// too (tried, never waited for).

#include "platform/LargePages.h"
#include "storage/ETblArrays.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ember {

class TAbstractFile;
class TemBufferLogArray;

// What the record cache needs of its table. The record count is read live:
// the table calls AppendRecord before it raises its count and DeleteRecord
// after it lowered it.
class TemCacheTable {
public:
    virtual ~TemCacheTable() = default;
    // tableHeader.RecordCount
    virtual std::int32_t CacheRecordCount() const = 0;
    // Bytes of one record image; fixed while the cache lives.
    virtual std::int32_t CacheRecordSize() const = 0;
    // Offset of record 0 in the record file.
    virtual std::int32_t CacheHeaderSize() const = 0;
    // The record cache size the first dataset asked for (-1: 1000 records a page).
    virtual std::int32_t CacheRecordCacheSize() const = 0;
    virtual TAbstractFile* CacheRecordFile() const = 0;
    // nullptr while the table has no log.
    virtual TemBufferLogArray* CacheBufferLog() const = 0;
    virtual bool CacheEncrypted() const = 0;
    // Deciphers a stored image in place and checks it; raises when it fails.
    virtual void CacheDecodeRecord(std::uint8_t* image) = 0;
    // Takes the table's lock when no other thread holds it (true), without
    // waiting: another table's cache short of memory may then take one of
    // this cache's pages. A table that answers false keeps its pages from
    // other caches. Never throws.
    virtual bool CacheTryLock() noexcept { return false; }
    // Leaves the lock CacheTryLock took.
    virtual void CacheUnlock() noexcept {}
};

// The budget of the record caches of the whole process, in bytes.
inline constexpr std::size_t emDefaultRecordCacheBudget = std::size_t{64} << 20;
// Sets the budget (0: the default) and returns the one before; caches that
// hold more give pages back as they take new ones. Thread-safe.
std::size_t emSetRecordCacheBudget(std::size_t bytes) noexcept;
std::size_t emRecordCacheBudget() noexcept;
// The bytes of page memory the open caches hold now. Thread-safe.
std::size_t emRecordCacheBytes() noexcept;

class TRecordsPage {
public:
    TRecordsPage(std::int32_t maxRecordCount, TemCacheTable* dataManager);
    ~TRecordsPage();
    TRecordsPage(const TRecordsPage&) = delete;
    TRecordsPage& operator=(const TRecordsPage&) = delete;

    // Resizes the buffer to n records in memory of the page's own (0 frees
    // it), keeping the records that fit; raises
    // "TRecordsPage.SetMaxRecordCount - Unable to realloc memory.".
    void SetMaxRecordCount(std::int32_t n);
    // The page holds n records in memory its owner provides and keeps alive
    // while the page uses it; memory of its own is freed. Records past n are
    // dropped; the others are not moved (the caller places an empty page).
    void Place(std::uint8_t* memory, std::int32_t n);
    // The page's records lie in memory its owner provided (see Place).
    bool Placed() const noexcept { return Buffer != nullptr && Buffer != storage_.Data(); }
    void Touch();
    // The page holds record recNo's image (the page has it in its range and
    // it was read).
    bool ContainsRecord(std::int32_t recNo) const;
    // Record recNo is in the page's range, read or not.
    bool Covers(std::int32_t recNo) const;
    // The run of records around recNo (which the page holds) whose images
    // the page holds: [from, to).
    void HeldRun(std::int32_t recNo, std::int32_t& from, std::int32_t& to) const;
    // Counts an access (stampTick: and stamps LastAccessTick); raises
    // "TRecordsPage.GetRecordPtr - Cannot find record", and for a record
    // that failed its decoding, that record's error.
    std::uint8_t* GetRecordPtr(std::int32_t recNo, bool stampTick = true);
    // The image slot of a record of the page, without a check or an access.
    std::uint8_t* ImageOf(std::int32_t recNo) const {
        return Buffer + static_cast<std::size_t>(recNo - StartRecNo) * static_cast<std::size_t>(RecordSize);
    }
    // The decoding error of a record of the page, nullptr when it has none.
    const std::string* DamageOf(std::int32_t recNo) const;
    // Gives record recNo the damage of another (nullptr: none).
    void SetDamage(std::int32_t recNo, const std::string* message);
    // A new last record, copied from source (zeroed when source is nullptr).
    std::uint8_t* AppendRecord(const void* source);
    // Copies count records from startRecNo on into dest.
    void CopyRecords(std::int32_t startRecNo, void* dest, std::int32_t count) const;
    void DeleteLastRecord();
    // Assigns the page to pageNo, empty (-1: a free slot). stampTick false
    // leaves LastAccessTick for the caller, whose access follows before
    // anything reads it.
    void Reset(std::int32_t pageNo, bool stampTick = true);
    // Assigns the page to pageNo and reads its records.
    void LoadPage(std::int32_t pageNo);
    // Fills the page with count records from startRecNo on. A short or
    // failed read raises and leaves the page empty. A record that fails its
    // decoding is kept as damaged (zeroed, with its error): only reads of
    // that record raise, and the page is not read again for it.
    void ReadRecords(std::int32_t startRecNo, std::int32_t count);
    // ReadRecords for n pages (at most 8) of one table at once: pages[k]
    // gets counts[k] records, numbered on from those of pages[k - 1], the
    // first from startRecNo on. Records that lie together in the file are
    // read with one call. On failure every page is left empty.
    static void ReadConsecutive(TRecordsPage* const* pages, const std::int32_t* counts, std::int32_t n,
                                std::int32_t startRecNo);
    // The page (assigned and empty) covers count records and holds the
    // blocks of those from from up to to, read now. A failed read raises and
    // leaves the page holding none.
    void ReadPart(std::int32_t count, std::int32_t from, std::int32_t to);
    // A page held in part reads the blocks it lacks of the records from from
    // up to to (all of them: whole then). A failed read raises and leaves
    // the page holding what it held and what it read before the failure.
    void ReadMore(std::int32_t from, std::int32_t to);
    void ReadRest() { ReadMore(StartRecNo, StartRecNo + RecordCount); }
    // Records per block of a page held in part.
    std::int32_t BlockRecords() const noexcept { return (MaxRecordCount + 63) / 64; }

    std::int32_t MaxRecordCount = 0;
    std::uint8_t* Buffer = nullptr;
    TemCacheTable* DataManager;
    std::int32_t RecordSize;
    std::int32_t StartRecNo = 0;
    std::int32_t RecordCount = 0;
    // -1 marks a free slot.
    std::int32_t PageNo = -1;
    // Accesses since the page was last assigned.
    std::int32_t AccessCount = 0;
    std::uint32_t LastAccessTick = 0;
    // Number of pins.
    std::int32_t LockCount = 0;
    // Held in part: of the RecordCount records of its range, the page holds
    // those of the blocks whose bits HeldBlocks has (the others' slots are
    // unread). Never the page that takes appended records.
    bool Part = false;
    std::uint64_t HeldBlocks = 0;
    // Records of the page that failed their decoding, with the error (rare).
    std::vector<std::pair<std::int32_t, std::string>> Damaged;
    // When its cache last turned to the page, on a clock shared by every
    // cache of the process: the page with the lowest is replaced first.
    std::uint64_t Stamp = 0;

private:
    // Records startRecNo on, one after the other in the file, into the
    // slots of pages[k] from firsts[k] on, counts[k] of them: from the file,
    // or from the log where it has an image. Damaged records are noted on
    // their page; nothing else of the pages changes.
    static void ReadSlots(TRecordsPage* const* pages, const std::int32_t* firsts, const std::int32_t* counts,
                          std::int32_t n, std::int32_t startRecNo);

    // Holds Buffer unless the page was placed in its cache's memory.
    rtl::TLargeBuffer storage_;
};

class TemRecordsArray {
public:
    TemRecordsArray(TemCacheTable* dataManager, bool cacheDisabled);
    // The pages go back to the budget.
    ~TemRecordsArray();
    TemRecordsArray(const TemRecordsArray&) = delete;
    TemRecordsArray& operator=(const TemRecordsArray&) = delete;

    // The plain image of physical record recNo; valid until the next call of
    // this cache unless its page is pinned (other caches never take the page
    // a cache last returned, its append page or a pinned one). alone: the
    // caller wants recNo without its neighbours (a search comparing a key),
    // and a page missed may be read in part. Called for the record after
    // the one it returned last, it hints the processor to bring the next
    // record's bytes, when its page holds them, into its cache (nothing is
    // read from the file for that).
    std::uint8_t* GetRecord(std::int32_t recNo, bool alone = false);
    // Pin and unpin the page of recNo; LockRecordPage loads it first.
    void LockRecordPage(std::int32_t recNo);
    void UnlockRecordPage(std::int32_t recNo);
    // Stores a new last record; its number is the record count at the call.
    std::uint8_t* AppendRecord(const void* source);
    // Called after the table lowered its count to N: record recNo is replaced
    // by the former last record N.
    void DeleteRecord(std::int32_t recNo);
    std::int32_t PageOf(std::int32_t recNo) const { return recNo / RecordsPerPage; }
    // The slot caching page pageNo, -1 when none.
    std::int32_t FindPageSlot(std::int32_t pageNo) const;

    // A slot for page pageNo (never the append page), assigned and empty.
    // accessFollows: the caller accesses the page before anything reads its
    // tick, so the page is not stamped here (one clock read less). scan: the
    // page is read as part of a scan (see the scan pages below).
    std::int32_t GetPageToUse(std::int32_t pageNo, bool accessFollows = false, bool scan = false);
    void EnsureCurrentPage();
    // The page memory this cache holds in the budget.
    std::size_t HeldBytes() const noexcept { return held_; }

    TemCacheTable* DataManager;
    std::vector<std::unique_ptr<TRecordsPage>> Pages;
    TemSortedIntArray PageIndex;
    // Slots in Pages: fixed at 25 for pages of one record; growing with the
    // pages held within the budget otherwise.
    std::int32_t PageCount = 0;
    std::int32_t RecordsPerPage = 1;
    // Slot of the page holding the table's last record; -1 when none.
    std::int32_t CurrentPage = -1;
    // Pages of the asked size within the budget; false: 25 pages of one record.
    bool WholeTable = true;
    bool CacheDisabled;

private:
    friend class TemCacheBudget;

    // Sizing, once, by the constructor: pages of the asked size within the
    // budget (WholeTable), at most 32 KB and a sixteenth of the budget each
    // (and at least one record); or, for a table that refuses whole-table
    // caching, 25 pages of one record.
    void SetupPages();

    std::unique_ptr<TRecordsPage> NewPage();
    // Loads pageNo into slot; on failure the slot is freed and the error passed on.
    void LoadIntoSlot(std::int32_t slot, std::int32_t pageNo);
    // A page for a record wanted alone may be read in part: the cache is on
    // (whole-table caching), the file reads in spans, the page is not the
    // append page's and the table is larger than the budget.
    bool ReadsInPart(std::int32_t pageNo) const;
    // Loads into slot, in part, the records of page pageNo that share the
    // record file's spans of recNo's image; on failure the slot is freed and
    // the error passed on.
    void LoadPartIntoSlot(std::int32_t slot, std::int32_t pageNo, std::int32_t recNo);
    // The page in slot reads what it lacks (see TRecordsPage::ReadRest).
    void CompletePage(std::int32_t slot);
    // LoadIntoSlot for a scan: the pages that follow pageNo (step 1) or
    // precede it (step -1) and are not cached are read with it, in one call,
    // into slots that replace no page (free ones, or new ones while the
    // budget has room) or, when the scan reuses its pages, into those of the
    // last group it read. On failure all their slots are freed.
    void LoadWithNeighbours(std::int32_t slot, std::int32_t pageNo, std::int32_t step);
    // Room in the slot lists for one more slot; raises the memory error.
    void ReserveSlot();
    // A free slot, or a new one charged while the budget has room without
    // replacing a page; -1 when there is none.
    std::int32_t TakeSpareSlot() noexcept;
    // A new slot (an empty one, or one more) for page, charged already;
    // ReserveSlot made room.
    std::int32_t AddSlot(std::unique_ptr<TRecordsPage> page) noexcept;
    // The slot no longer holds a page (its memory stays).
    void ReleaseSlot(std::int32_t slot);
    // GetPageToUse for 25 pages of one record.
    std::int32_t ChooseSingleRecordSlot();
    // GetPageToUse within the budget: a slot whose page has memory.
    std::int32_t ChooseBudgetSlot(bool scan);
    // The older of the scan's two pages, or else a page of the last group
    // it read, when a scan reuses its pages (the budget full, the table
    // larger than it) and that page may be replaced; -1 otherwise.
    std::int32_t ScanSlotToReuse() const noexcept;
    // slot still holds page pageNo, which a scan read and may replace now.
    bool ScanPageReplaceable(std::int32_t slot, std::int32_t pageNo) const noexcept;
    // The cache turns to slot's page: it becomes the newest.
    void Use(std::int32_t slot) noexcept;
    void Unlink(std::int32_t slot) noexcept;
    // The least recently used page that may be replaced: not pinned, not
    // the append page, not the page last returned; -1 when none.
    std::int32_t OldestReplaceable() const noexcept;
    // Another cache takes the memory of slot's page (see OldestReplaceable).
    void GiveUpSlot(std::int32_t slot) noexcept;

    // Bytes of one page (RecordsPerPage records).
    std::size_t pageBytes_ = 0;
    // Page memory held in the budget.
    std::size_t held_ = 0;
    // The slot of the page the cache last turned to, -1 when none.
    std::int32_t lastSlot_ = -1;
    // Recency of the slots whose page has memory, newest to oldest: the
    // neighbours of each slot (-1 at the ends).
    std::vector<std::int32_t> newer_, older_;
    std::int32_t newest_ = -1, oldest_ = -1;
    // The slots the last two pages a scan read went to (older first), with
    // their page numbers: valid while the slot still holds that page.
    std::int32_t scanSlots_[2] = {-1, -1};
    std::int32_t scanPages_[2] = {-1, -1};
    // The record GetRecord returned last (-1: none).
    std::int32_t lastRecNo_ = -1;
    // Misses in a row on the page after the one returned before.
    std::int32_t forwardMisses_ = 0;
    // Misses in a row each on the page before the one missed last, and the
    // page missed last (-1: none).
    std::int32_t backwardMisses_ = 0;
    std::int32_t lastMissPage_ = -1;
    // The slots the pages of the last group a forward scan read went to,
    // with their page numbers (valid while the slot still holds that page):
    // a scan that reuses its pages reads the next group into them.
    static constexpr std::int32_t kGroupPages = 8;
    std::int32_t groupSlots_[kGroupPages] = {};
    std::int32_t groupPages_[kGroupPages] = {};
    std::int32_t groupCount_ = 0;
    // Slots with memory and no page, and slots without memory.
    std::vector<std::int32_t> freeSlots_, emptySlots_;
    // Pages of one record: no slot below this one is free or without a page
    // (the append page aside).
    std::int32_t freeFrom_ = 0;
    // The caches in the budget, newest first.
    TemRecordsArray* prevCache_ = nullptr;
    TemRecordsArray* nextCache_ = nullptr;
};

// The memory of the caches' pages (when no cache is open) and the large
// buffers the process keeps for reuse are handed back. Called when the
// engine stops. Thread-safe.
void emReleaseClosedCacheMemory() noexcept;

}  // namespace ember
