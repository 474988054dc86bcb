#pragma once
// The record page cache of an open table. Every reader of record data goes
// through TemRecordsArray::GetRecord, which returns a pointer to the plain
// (deciphered) image of a physical record inside a page. A table small
// enough for the available memory is cached whole in 50 large pages, and
// more of the same size when the table outgrows them (the pages held stay);
// any other table uses 25 pages of one record, replaced least recently
// used. The large pages of a cache share a few blocks of memory, made as
// pages are first used; a closing cache, or one laid out anew with pages of
// another size, hands the part of them its pages filled back together to
// the process's kept large buffers (see rtl::KeepLargeBuffers), so that the
// next cache, laid out alike or not, fills memory touched before. A closing
// cache leaves room there for its whole table (within the memory ceiling),
// and one laid out anew does not shrink it: the next cache of a table that
// is read whole fills memory the caches before it touched.
// Memory the next pages fill (a block ahead of a read, a few pages ahead of
// appends, never past the table's records) is faulted in ahead on the
// process's background worker, and a closing cache has part of the memory
// its next cache fills faulted in while its commit waits on the disk.
// Pages a caller works on can be pinned. Pages are filled from the record
// file, except that a record with an image in the write-behind log is taken
// from the log (the newest one).
//
// The cache sees its table through TemCacheTable, which the data manager
// implements; the cache does no locking of its own.

#include "platform/LargePages.h"
#include "storage/ETblArrays.h"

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
};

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
    void Touch();
    bool ContainsRecord(std::int32_t recNo) const;
    // Counts an access; raises "TRecordsPage.GetRecordPtr - Cannot find record",
    // and for a record that failed its decoding, that record's error.
    std::uint8_t* GetRecordPtr(std::int32_t recNo);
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
    // Records of the page that failed their decoding, with the error (rare).
    std::vector<std::pair<std::int32_t, std::string>> Damaged;

private:
    // Holds Buffer unless the page was placed in its cache's memory.
    rtl::TLargeBuffer storage_;
};

class TemRecordsArray {
public:
    TemRecordsArray(TemCacheTable* dataManager, bool cacheDisabled);
    // The filled part of the blocks of whole-table caching is kept for the
    // next cache opened in the process, with room for the whole table (see
    // emReleaseClosedCacheMemory).
    ~TemRecordsArray();
    // The cache will be closed once its table has written its changes: the
    // memory the next cache of the table fills when it reads it all, past
    // what this one and the kept blocks hold, is made and faulted in on the
    // background worker meanwhile, up to what the worker faults in while a
    // close waits (see rtl::PrepareKeptRoom).
    void PrepareClose() noexcept;
    TemRecordsArray(const TemRecordsArray&) = delete;
    TemRecordsArray& operator=(const TemRecordsArray&) = delete;

    // The plain image of physical record recNo; valid until the next cache
    // call unless its page is pinned.
    std::uint8_t* GetRecord(std::int32_t recNo);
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

    // Sizing, for the table's records and appending more: the whole table in
    // 50 pages of the asked size when a third of the available memory holds
    // it and the table asks for it (more pages of that size when the table
    // needs them), else 25 pages of one record. A whole-table cache laid out
    // anew with pages of the same size keeps every page and what it holds;
    // any other layout drops every cached page.
    void SetupPages(std::int32_t appending = 0);
    // Sizes the cache again (for appending more records) once a whole-table
    // cache had to replace a page, or an append outgrows it, and nothing is
    // pinned.
    void ResetupIfIdle(std::int32_t appending = 0);
    // A slot for page pageNo (never the append page), assigned and empty.
    // accessFollows: the caller accesses the page before anything reads its
    // tick, so the page is not stamped here (one clock read less).
    std::int32_t GetPageToUse(std::int32_t pageNo, bool accessFollows = false);
    void EnsureCurrentPage();

    TemCacheTable* DataManager;
    std::vector<std::unique_ptr<TRecordsPage>> Pages;
    TemSortedIntArray PageIndex;
    std::int32_t PageCount = 0;
    std::int32_t RecordsPerPage = 1;
    // Slot of the page holding the table's last record; -1 when none.
    std::int32_t CurrentPage = -1;
    bool WholeTable = true;
    bool NeedResetup = false;
    bool CacheDisabled;

private:
    // A page for a slot that has none yet: in whole-table caching placed in
    // the slot's block, else with memory of its own.
    std::unique_ptr<TRecordsPage> NewPage(std::int32_t slot);
    // Memory of slot's page in whole-table caching: block b holds the 2^b
    // slots from 2^b - 1 on, so that a small table takes little memory and a
    // large one a few large blocks. A block is made when one of its slots is
    // first used, for all of them (slots past the last page are only
    // touched once more pages use them); raises as SetMaxRecordCount.
    std::uint8_t* SlotMemory(std::int32_t slot);
    // Loads pageNo into slot; on failure the slot is freed and the error passed on.
    void LoadIntoSlot(std::int32_t slot, std::int32_t pageNo);
    // The slot no longer holds a page.
    void ReleaseSlot(std::int32_t slot);
    // Whole-table caching: the memory of slots [aheadSlot_, end) is made
    // (its blocks, as SlotMemory does) and faulted in on the background
    // worker (see rtl::TLargeBuffer::FaultAhead), so that the pages filled
    // next find it faulted. Slots are taken in order, so these are the ones
    // the next pages take. Only advice: memory that cannot be had is left
    // for SlotMemory to report when it is used.
    void FaultSlotsAhead(std::int32_t end) noexcept;
    // A page was just loaded into slot: a read that goes on takes the slots
    // up to the end of the next block, as far as the table's records fill
    // them.
    void AheadOfLoad(std::int32_t slot) noexcept;
    // An append just opened the page of slot: the next slots, as far as
    // kAppendAhead bytes (at least one page), are faulted for it.
    void AheadOfAppend(std::int32_t slot) noexcept;

    // The blocks of whole-table caching, laid out for pages of blockRecords_
    // records (0: none in use). Pages point into them: a block is only handed
    // back once no page uses it.
    std::vector<rtl::TLargeBuffer> blocks_;
    std::int32_t blockRecords_ = 0;
    // The memory ceiling of whole-table caching (a third of the available
    // memory) when the cache was last laid out.
    std::size_t ceilingBytes_ = 0;
    // Slots below this one have their memory made and faulted, or queued to
    // be (see FaultSlotsAhead).
    std::int32_t aheadSlot_ = 0;
    // No slot below this one is free or without a page (the append page
    // aside): a whole-table cache may have thousands of slots, and the
    // search for a free one starts here.
    std::int32_t freeFrom_ = 0;
};

// The memory closed caches left for the next ones (the process's kept large
// buffers) is handed back. Called when the engine stops. Thread-safe.
void emReleaseClosedCacheMemory() noexcept;

}  // namespace ember
