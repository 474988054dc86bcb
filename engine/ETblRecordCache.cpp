#include "engine/ETblRecordCache.h"

#include "engine/ETblBufferLog.h"
#include "platform/Exceptions.h"
#include "platform/LargePages.h"
#include "platform/MemoryStatus.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "storage/ETblFileManage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace ember {

namespace {

constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

// Whole-table caching: up to this many pages; otherwise this many pages of
// one record each.
constexpr std::int32_t kWholeTablePages = 50;
constexpr std::int32_t kSingleRecordPages = 25;
// Replacement spares pages touched within this many milliseconds, except the
// first candidate.
constexpr std::uint32_t kRecentAccessMs = 100;
// How far an append's pages are faulted ahead of it: the background worker
// faults about as fast as the appends fill, so a few pages keep it ahead
// without faulting much that an insert which stops leaves unused.
constexpr std::size_t kAppendAhead = std::size_t{8} << 20;
// The most fresh memory a closing cache has faulted in for the next one:
// about what the worker faults while a close waits on the disk. The next
// cache faults the rest ahead of its reads.
constexpr std::size_t kCloseAhead = std::size_t{64} << 20;
constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Whole-table caching lays its slots out in blocks: block b holds the 2^b
// slots from 2^b - 1 on.
std::size_t BlockOfSlot(std::size_t slot) noexcept { return static_cast<std::size_t>(std::bit_width(slot + 1) - 1); }
std::size_t FirstSlotOf(std::size_t block) noexcept { return (std::size_t{1} << block) - 1; }
// The pages that records fill at perPage (> 0) records a page.
std::int64_t PagesFor(std::int64_t records, std::int32_t perPage) noexcept { return (records + perPage - 1) / perPage; }

[[noreturn]] void Raise(const std::string& text) { throw rtl::Exception(text); }

[[noreturn]] void RaiseCannotFind() { Raise("TRecordsPage.GetRecordPtr - Cannot find record"); }

// Tick a is earlier than tick b (the counter wraps).
bool Earlier(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

// Hands the blocks of a whole-table cache back together (see
// rtl::KeepLargeBuffers): the next cache, laid out alike or not, is built
// from their memory, touched before, where fresh memory costs a fault and
// zeroing per page. Each block keeps only the part its pages filled, up to
// the end of the last records in it: the rest was never touched (a block
// laid out for a table larger than it became) and would save nothing.
// pages are the cache's pages of blockRecords records each over these
// blocks; they are gone, or never read their memory again, before the call.
// (The table is not asked: a closing cache may outlive its table's object.)
using TBlockEnds = std::array<std::size_t, 33>;

TBlockEnds FilledBlockEnds(const std::vector<std::unique_ptr<TRecordsPage>>& pages, std::int32_t blockRecords) noexcept {
    TBlockEnds ends{};
    for (std::size_t k = 0; k < pages.size(); ++k) {
        const TRecordsPage* page = pages[k].get();
        const std::size_t block = BlockOfSlot(k);
        if (page == nullptr || page->PageNo < 0 || page->RecordCount <= 0 || block >= ends.size() || blockRecords <= 0)
            continue;
        const std::size_t first = FirstSlotOf(block);
        const auto recordSize = static_cast<std::size_t>(page->RecordSize);
        const std::size_t end = ((k - first) * static_cast<std::size_t>(blockRecords) +
                                 static_cast<std::size_t>(page->RecordCount)) * recordSize;
        ends[block] = std::max(ends[block], end);
    }
    return ends;
}

// The bytes of the records up to the end of the last page cached: in
// whole-table caching the table's last page is always cached, so this is
// the memory a cache of the whole table fills when it reads it all.
std::size_t CachedTableBytes(const std::vector<std::unique_ptr<TRecordsPage>>& pages, std::int32_t blockRecords) noexcept {
    std::size_t end = 0;
    for (const auto& page : pages)
        if (page != nullptr && page->PageNo >= 0 && page->RecordCount > 0 && blockRecords > 0)
            end = std::max(end, (static_cast<std::size_t>(page->PageNo) * static_cast<std::size_t>(blockRecords) +
                                 static_cast<std::size_t>(page->RecordCount)) * static_cast<std::size_t>(page->RecordSize));
    return end;
}

// room and lowerBound as for rtl::KeepLargeBuffers.
void KeepBlocks(std::vector<rtl::TLargeBuffer>& blocks, const TBlockEnds& ends, std::size_t room, bool lowerBound) noexcept {
    for (std::size_t b = 0; b < blocks.size(); ++b) blocks[b].Trim(b < ends.size() ? ends[b] : 0);
    rtl::KeepLargeBuffers(blocks, room, lowerBound);
}

}  // namespace

void emReleaseClosedCacheMemory() noexcept { rtl::ReleaseKeptLargeBuffers(); }

// ---------------------------------------------------------------------------
// TRecordsPage

TRecordsPage::TRecordsPage(std::int32_t maxRecordCount, TemCacheTable* dataManager)
    : DataManager(dataManager), RecordSize(dataManager->CacheRecordSize()) {
    if (RecordSize <= 0) Raise("TRecordsPage.Create - invalid record size " + rtl::IntToStr(RecordSize));
    SetMaxRecordCount(maxRecordCount);
    LastAccessTick = rtl::GetTickCount();
}

TRecordsPage::~TRecordsPage() = default;

void TRecordsPage::SetMaxRecordCount(std::int32_t n) {
    if (n <= 0) {
        storage_.Release();
        Buffer = nullptr;
        MaxRecordCount = 0;
        RecordCount = 0;
        return;
    }
    // One page is one block, addressed with 32-bit offsets. A large page is
    // filled in whole soon: its block is backed by large memory pages. The
    // block is kept when it holds the new size and is not far larger.
    const std::int64_t bytes = std::int64_t{n} * RecordSize;
    if (bytes > kMaxInt32) Raise("TRecordsPage.SetMaxRecordCount - Unable to realloc memory.");
    const auto size = static_cast<std::size_t>(bytes);
    const std::int32_t kept = std::min(RecordCount, n);
    const auto keptBytes = static_cast<std::size_t>(kept) * static_cast<std::size_t>(RecordSize);
    const bool placed = Buffer != nullptr && Buffer != storage_.Data();
    try {
        if (placed) {
            // From its cache's memory into memory of its own.
            storage_.Reallocate(size, 0);
            if (keptBytes > 0) std::memcpy(storage_.Data(), Buffer, keptBytes);
        } else if (size > storage_.Capacity() || size < storage_.Capacity() / 4) {
            storage_.Reallocate(size, keptBytes);
        }
        storage_.SetSize(size);
    } catch (const std::bad_alloc&) {
        Raise("TRecordsPage.SetMaxRecordCount - Unable to realloc memory.");
    }
    Buffer = storage_.Data();
    MaxRecordCount = n;
    if (RecordCount > n) RecordCount = n;
}

void TRecordsPage::Place(std::uint8_t* memory, std::int32_t n) {
    storage_.Release();
    Buffer = memory;
    MaxRecordCount = memory ? n : 0;
    if (RecordCount > MaxRecordCount) RecordCount = MaxRecordCount;
    std::erase_if(Damaged, [this](const auto& d) { return d.first - StartRecNo >= RecordCount; });
}

void TRecordsPage::Touch() {
    ++AccessCount;
    LastAccessTick = rtl::GetTickCount();
}

bool TRecordsPage::ContainsRecord(std::int32_t recNo) const {
    return StartRecNo <= recNo && std::int64_t{recNo} < std::int64_t{StartRecNo} + RecordCount;
}

std::uint8_t* TRecordsPage::GetRecordPtr(std::int32_t recNo) {
    if (!ContainsRecord(recNo)) RaiseCannotFind();
    Touch();
    if (!Damaged.empty())
        if (const std::string* message = DamageOf(recNo)) Raise(*message);
    return ImageOf(recNo);
}

const std::string* TRecordsPage::DamageOf(std::int32_t recNo) const {
    for (const auto& d : Damaged)
        if (d.first == recNo) return &d.second;
    return nullptr;
}

void TRecordsPage::SetDamage(std::int32_t recNo, const std::string* message) {
    std::string text = message ? *message : std::string();
    std::erase_if(Damaged, [recNo](const auto& d) { return d.first == recNo; });
    if (message) Damaged.emplace_back(recNo, std::move(text));
}

std::uint8_t* TRecordsPage::AppendRecord(const void* source) {
    if (RecordCount >= MaxRecordCount) Raise("TRecordsPage.AppendRecord - Page overflow.");
    ++RecordCount;
    if (!Damaged.empty()) SetDamage(StartRecNo + RecordCount - 1, nullptr);
    // Two accesses, as GetRecordPtr and Touch would count them; the tick is
    // read once, by the Touch below (nothing reads it in between).
    ++AccessCount;
    std::uint8_t* image = Buffer + static_cast<std::size_t>(RecordCount - 1) * static_cast<std::size_t>(RecordSize);
    if (source)
        std::memcpy(image, source, static_cast<std::size_t>(RecordSize));
    else
        std::memset(image, 0, static_cast<std::size_t>(RecordSize));
    Touch();
    return image;
}

void TRecordsPage::CopyRecords(std::int32_t startRecNo, void* dest, std::int32_t count) const {
    if (!ContainsRecord(startRecNo)) Raise("TRecordsPage.CopyRecords - StartRecNo is not in this page.");
    // Also refuses a count that would run past the page's last record.
    if (count < 0 || count > RecordCount - (startRecNo - StartRecNo))
        Raise("TRecordsPage.CopyRecords - Copy more records than available.");
    std::memcpy(dest, Buffer + static_cast<std::size_t>(startRecNo - StartRecNo) * static_cast<std::size_t>(RecordSize),
                static_cast<std::size_t>(count) * static_cast<std::size_t>(RecordSize));
}

void TRecordsPage::DeleteLastRecord() {
    if (RecordCount <= 0) Raise("TRecordsPage.DeleteLastRecord - Page is already empty.");
    --RecordCount;
    if (!Damaged.empty()) SetDamage(StartRecNo + RecordCount, nullptr);
    Touch();
}

void TRecordsPage::Reset(std::int32_t pageNo, bool stampTick) {
    PageNo = pageNo;
    AccessCount = 0;
    if (stampTick) LastAccessTick = rtl::GetTickCount();
    StartRecNo = static_cast<std::int32_t>(std::int64_t{pageNo} * MaxRecordCount);
    RecordCount = 0;
    Damaged.clear();
}

void TRecordsPage::LoadPage(std::int32_t pageNo) {
    PageNo = pageNo;
    AccessCount = 0;
    const std::int64_t start = std::int64_t{pageNo} * MaxRecordCount;
    const std::int64_t remaining = std::int64_t{DataManager->CacheRecordCount()} - start;
    const std::int64_t count = remaining < 0 ? 0 : (remaining < MaxRecordCount ? remaining : MaxRecordCount);
    ReadRecords(static_cast<std::int32_t>(start), static_cast<std::int32_t>(count));
}

void TRecordsPage::ReadRecords(std::int32_t startRecNo, std::int32_t count) {
    StartRecNo = startRecNo;
    RecordCount = 0;
    Damaged.clear();
    if (count > MaxRecordCount) Raise("TRecordsPage.ReadRecords - Cannot read so many records.");
    if (count <= 0) return;

    TAbstractFile* file = DataManager->CacheRecordFile();
    const TemBufferLogArray* log = DataManager->CacheBufferLog();
    const std::int64_t headerSize = DataManager->CacheHeaderSize();
    const auto recordBytes = static_cast<std::size_t>(RecordSize);
    std::int64_t filePos = -1;

    // Reads the records [first, end) of the page from the file in one go.
    auto readRun = [&](std::int32_t first, std::int32_t end) {
        if (first >= end) return;
        if (!file) Raise("TRecordsPage.ReadRecords - the record file is not open.");
        const std::int64_t position = headerSize + (std::int64_t{startRecNo} + first) * RecordSize;
        const std::int64_t asked = std::int64_t{end - first} * RecordSize;
        if (position < 0 || position + asked > kMaxInt32)
            Raise("TRecordsPage.ReadRecords - record " + rtl::IntToStr(std::int64_t{startRecNo} + first) +
                  " lies beyond the largest file size.");
        if (filePos != position) {
            filePos = -1;
            if (file->Seek(static_cast<std::int32_t>(position), soFromBeginning) != position)
                Raise("TRecordsPage.ReadRecords - error seeking in record file, position = " +
                      rtl::IntToStr(position));
        }
        std::uint8_t* dest = Buffer + static_cast<std::size_t>(first) * recordBytes;
        std::int64_t got = 0;
        while (got < asked) {
            const std::int32_t n = file->Read(dest + got, static_cast<std::int32_t>(asked - got));
            if (n <= 0) break;
            got += n;
        }
        if (got != asked) {
            filePos = -1;
            Raise("TRecordsPage.ReadRecords - error reading data from record file, record = " +
                  rtl::IntToStr(std::int64_t{startRecNo} + first) + ", xx = " + rtl::IntToStr(got) +
                  ", bc = " + rtl::IntToStr(asked));
        }
        filePos = position + asked;
    };

    try {
        std::int32_t runStart = 0;
        for (std::int32_t i = 0; i < count; ++i) {
            const std::uint8_t* logged = nullptr;
            std::int32_t loggedSize = 0;
            if (!log || !log->FindRecordBuffer(startRecNo + i, logged, loggedSize)) continue;
            if (loggedSize != RecordSize)
                Raise("TRecordsPage.ReadRecords - logged image of record " + rtl::IntToStr(startRecNo + i) +
                      " has " + rtl::IntToStr(loggedSize) + " bytes, expected " + rtl::IntToStr(RecordSize));
            readRun(runStart, i);
            std::memcpy(Buffer + static_cast<std::size_t>(i) * recordBytes, logged, recordBytes);
            runStart = i + 1;
        }
        readRun(runStart, count);
        if (DataManager->CacheEncrypted()) {
            for (std::int32_t i = 0; i < count; ++i) {
                std::uint8_t* image = Buffer + static_cast<std::size_t>(i) * recordBytes;
                try {
                    DataManager->CacheDecodeRecord(image);
                } catch (const std::exception& e) {
                    // One damaged record fails alone; its neighbours read.
                    std::memset(image, 0, recordBytes);
                    Damaged.emplace_back(startRecNo + i, e.what());
                }
            }
        }
    } catch (...) {
        // Never leave images that were not read (or failed their check) behind.
        RecordCount = 0;
        throw;
    }
    RecordCount = count;
}

// ---------------------------------------------------------------------------
// TemRecordsArray

TemRecordsArray::TemRecordsArray(TemCacheTable* dataManager, bool cacheDisabled)
    : DataManager(dataManager), PageIndex(0), CacheDisabled(cacheDisabled) {
    if (DataManager->CacheRecordSize() <= 0)
        Raise("TemRecordsArray.Create - invalid record size " + rtl::IntToStr(DataManager->CacheRecordSize()));
    WholeTable = true;
    SetupPages();
    // A table opened with records is read soon: its last page and its first
    // pages take the first two blocks.
    if (WholeTable && RecordsPerPage > 0)
        FaultSlotsAhead(static_cast<std::int32_t>(std::min<std::int64_t>(
            3, PagesFor(DataManager->CacheRecordCount(), RecordsPerPage))));
}

void TemRecordsArray::PrepareClose() noexcept {
    if (!WholeTable) return;
    const TBlockEnds ends = FilledBlockEnds(Pages, blockRecords_);
    // What the blocks keep at the close (see KeepBlocks): their filled part
    // in whole large pages.
    std::size_t held = 0;
    for (std::size_t b = 0; b < blocks_.size() && b < ends.size(); ++b)
        held += std::min(blocks_[b].Capacity(), (ends[b] + kLargePage - 1) & ~(kLargePage - 1));
    rtl::PrepareKeptRoom(std::min(CachedTableBytes(Pages, blockRecords_), ceilingBytes_), held, kCloseAhead);
}

TemRecordsArray::~TemRecordsArray() {
    const TBlockEnds ends = FilledBlockEnds(Pages, blockRecords_);
    // The next cache of this table, reading it all, fills the whole table:
    // the memory kept from before stays for it, within the cache's ceiling.
    const std::size_t room = std::min(CachedTableBytes(Pages, blockRecords_), ceilingBytes_);
    // The pages point into the blocks: they go first.
    Pages.clear();
    KeepBlocks(blocks_, ends, room, true);
}

void TemRecordsArray::SetupPages(std::int32_t appending) {
    rtl::TMemoryStatus status;
    rtl::GlobalMemoryStatus(status);
    const std::int32_t recordSize = DataManager->CacheRecordSize();
    const std::uint32_t limit = (status.AvailPhys / 3u) / static_cast<std::uint32_t>(recordSize);
    const std::int64_t recordCount = std::int64_t{DataManager->CacheRecordCount()} + std::max(appending, 0);
    ceilingBytes_ = static_cast<std::size_t>(limit) * static_cast<std::size_t>(recordSize);

    if (recordCount > std::int64_t{limit}) WholeTable = false;
    if (CacheDisabled) WholeTable = false;
    std::int32_t perPage = 1;
    std::int32_t pageCount = kSingleRecordPages;
    if (WholeTable) {
        const std::int32_t cacheSize = DataManager->CacheRecordCacheSize();
        std::int64_t asked = cacheSize == -1 ? 1000 : cacheSize / 3 + 1;
        // Other negative sizes would give empty pages; a page is one heap block.
        if (asked < 1) asked = 1;
        if (asked > kMaxInt32 / recordSize) asked = kMaxInt32 / recordSize;
        const auto size = static_cast<std::int32_t>(asked);
        std::int64_t pages = kWholeTablePages;
        if (asked * kWholeTablePages < recordCount) {
            // A table past the pages' capacity that still fits the memory
            // ceiling keeps whole-table caching with more pages of the same
            // size (room to double, within the ceiling) instead of falling
            // back to pages of one record, which would cost a file read per
            // record touched. Pages of the same size keep what they hold
            // when a growing table is laid out anew.
            const std::int64_t needed = PagesFor(recordCount, size);
            const std::int64_t roomy = PagesFor(2 * recordCount, size);
            pages = std::min(roomy, std::max(needed, std::int64_t{limit} / size));
        }
        // A cache laid out anew for pages of the same size never has fewer.
        // (blockRecords_ is the page size of a whole-table layout, 0 for any
        // other.)
        if (size == blockRecords_) pages = std::max<std::int64_t>(pages, PageCount);
        if (pages > kMaxInt32) {
            WholeTable = false;
        } else {
            perPage = size;
            pageCount = static_cast<std::int32_t>(pages);
        }
    }
    if (WholeTable && perPage == blockRecords_) {
        // The same page size: every page keeps its slot, its memory and its
        // records, and the new slots follow the old ones (the blocks of the
        // old slots are made for every slot of their block).
        PageCount = pageCount;
        Pages.resize(static_cast<std::size_t>(PageCount));
        blocks_.resize(static_cast<std::size_t>(std::bit_width(static_cast<std::uint32_t>(PageCount))));
        NeedResetup = false;
        return;
    }
    RecordsPerPage = perPage;
    PageCount = pageCount;
    // Every page is emptied. Pages already made keep their buffers, resized
    // to the new page size: memory the cache has touched is used again (fresh
    // memory costs a fault per page on first touch).
    PageIndex = TemSortedIntArray(0);
    std::vector<std::unique_ptr<TRecordsPage>> made = std::move(Pages);
    Pages.clear();
    // Every page is emptied, so blocks laid out for another page size are
    // handed back before new ones are asked for: the new blocks can take the
    // memory of the old ones. No page reads its old memory again: each is
    // placed anew or given memory of its own below, or dropped.
    const std::int32_t blockRecords = WholeTable ? RecordsPerPage : 0;
    if (blockRecords != blockRecords_) {
        // The cache asks for its memory again at once: the memory kept from
        // before stays as well (the table grew and will fill more).
        KeepBlocks(blocks_, FilledBlockEnds(made, blockRecords_), 0, false);
        blocks_.clear();
        blockRecords_ = blockRecords;
    }
    blocks_.resize(WholeTable ? static_cast<std::size_t>(std::bit_width(static_cast<std::uint32_t>(PageCount))) : 0);
    Pages.resize(static_cast<std::size_t>(PageCount));
    for (std::size_t k = 0; k < made.size() && k < Pages.size(); ++k) {
        if (!made[k]) continue;
        made[k]->Reset(-1);
        try {
            if (WholeTable)
                made[k]->Place(SlotMemory(static_cast<std::int32_t>(k)), RecordsPerPage);
            else
                made[k]->SetMaxRecordCount(RecordsPerPage);
        } catch (const std::exception&) {
            continue;  // dropped; a new page is made when the slot is used
        }
        made[k]->LockCount = 0;
        Pages[k] = std::move(made[k]);
    }
    CurrentPage = -1;
    NeedResetup = false;
    aheadSlot_ = 0;
    freeFrom_ = 0;
}

void TemRecordsArray::ResetupIfIdle(std::int32_t appending) {
    if (!NeedResetup || !WholeTable) return;
    for (const auto& page : Pages)
        if (page && page->LockCount > 0) return;
    // Sized again for the table as it is now: more pages while it fits the
    // memory ceiling, else pages of one record.
    SetupPages(appending);
}

std::uint8_t* TemRecordsArray::SlotMemory(std::int32_t slot) {
    const std::size_t block = BlockOfSlot(static_cast<std::uint32_t>(slot));
    const auto first = static_cast<std::uint32_t>(FirstSlotOf(block));
    if (slot < 0 || slot >= PageCount || block >= blocks_.size() || blockRecords_ <= 0)
        Raise("TemRecordsArray.SlotMemory - invalid slot " + rtl::IntToStr(slot));
    const std::int64_t pageBytes = std::int64_t{blockRecords_} * DataManager->CacheRecordSize();
    if (pageBytes > kMaxInt32) Raise("TRecordsPage.SetMaxRecordCount - Unable to realloc memory.");
    rtl::TLargeBuffer& memory = blocks_[block];
    if (memory.Capacity() == 0) {
        // Made for every slot of the block, also past the last page: a cache
        // laid out anew with more pages keeps its blocks and their pages.
        // Only the part the pages fill is ever touched.
        const std::size_t slots = std::size_t{1} << block;
        const std::size_t bytes = static_cast<std::size_t>(pageBytes) * slots;
        // Slots are taken in order, one per page of the table: the slots of
        // the block its pages fill now (and this one) are built from memory
        // kept in the process, the rest is left to other buffers.
        const std::int64_t pages = PagesFor(DataManager->CacheRecordCount(), blockRecords_);
        const std::int64_t used = std::clamp<std::int64_t>(std::max<std::int64_t>(pages, slot + 1) - first, 1, static_cast<std::int64_t>(slots));
        // A last large page the block fills at least half of is made whole:
        // faulted a small page at a time it would cost more than zeroing it
        // as one.
        const std::size_t made =
            bytes >= rtl::TLargeBuffer::kGroupMappedFrom && bytes % kLargePage >= kLargePage / 2
                ? (bytes + kLargePage - 1) & ~(kLargePage - 1)
                : bytes;
        try {
            memory.Make(made, static_cast<std::size_t>(pageBytes) * static_cast<std::size_t>(used));
        } catch (const std::bad_alloc&) {
            Raise("TRecordsPage.SetMaxRecordCount - Unable to realloc memory.");
        }
    }
    return memory.Data() + static_cast<std::size_t>(pageBytes) * (static_cast<std::uint32_t>(slot) - first);
}

void TemRecordsArray::FaultSlotsAhead(std::int32_t end) noexcept {
    if (!WholeTable || blockRecords_ <= 0) return;
    end = std::min(end, PageCount);
    const auto pageBytes = static_cast<std::size_t>(blockRecords_) * static_cast<std::size_t>(DataManager->CacheRecordSize());
    while (aheadSlot_ < end) {
        const std::int32_t slot = aheadSlot_;
        const std::size_t block = BlockOfSlot(static_cast<std::size_t>(slot));
        const auto first = static_cast<std::int32_t>(FirstSlotOf(block));
        const std::int32_t last = std::min(end, first + (std::int32_t{1} << block));
        try {
            SlotMemory(slot);
        } catch (...) {
            return;
        }
        blocks_[block].FaultAhead(pageBytes * static_cast<std::size_t>(slot - first),
                                  pageBytes * static_cast<std::size_t>(last - first));
        aheadSlot_ = last;
    }
}

void TemRecordsArray::AheadOfLoad(std::int32_t slot) noexcept {
    if (!WholeTable || RecordsPerPage <= 0) return;
    const std::int64_t pages = PagesFor(DataManager->CacheRecordCount(), RecordsPerPage);
    // Up to the end of the block after this slot's (the first slot of the
    // one after that).
    const auto next = static_cast<std::int64_t>(FirstSlotOf(BlockOfSlot(static_cast<std::size_t>(slot)) + 2));
    aheadSlot_ = std::max(aheadSlot_, slot + 1);
    FaultSlotsAhead(static_cast<std::int32_t>(std::min(pages, next)));
}

void TemRecordsArray::AheadOfAppend(std::int32_t slot) noexcept {
    if (!WholeTable || RecordsPerPage <= 0) return;
    const auto pageBytes = static_cast<std::size_t>(RecordsPerPage) * static_cast<std::size_t>(DataManager->CacheRecordSize());
    const auto pages = static_cast<std::int32_t>(std::min<std::size_t>(PageCount, (kAppendAhead + pageBytes - 1) / pageBytes));
    aheadSlot_ = std::max(aheadSlot_, slot + 1);
    FaultSlotsAhead(slot + 1 + std::max(pages, 1));
}

std::unique_ptr<TRecordsPage> TemRecordsArray::NewPage(std::int32_t slot) {
    if (!WholeTable) return std::make_unique<TRecordsPage>(RecordsPerPage, DataManager);
    auto page = std::make_unique<TRecordsPage>(0, DataManager);
    page->Place(SlotMemory(slot), RecordsPerPage);
    return page;
}

std::int32_t TemRecordsArray::FindPageSlot(std::int32_t pageNo) const {
    const std::int32_t at = PageIndex.IndexOf(pageNo);
    return at < 0 ? -1 : PageIndex.Values[at];
}

void TemRecordsArray::ReleaseSlot(std::int32_t slot) {
    TRecordsPage& page = *Pages[slot];
    if (page.PageNo >= 0) {
        const std::int32_t at = PageIndex.IndexOf(page.PageNo);
        if (at >= 0 && PageIndex.Values[at] == slot) PageIndex.DeleteAt(at);
    }
    page.Reset(-1);
    freeFrom_ = std::min(freeFrom_, slot);
}

std::int32_t TemRecordsArray::GetPageToUse(std::int32_t pageNo, bool accessFollows) {
    // The clock is read once, when the first two candidates are compared.
    std::uint32_t now = 0;
    bool haveNow = false;
    std::int32_t chosen = -1;
    std::int32_t candidate = -1;
    // The first free slot is taken; none lies below freeFrom_. Only when no
    // slot is free are they all looked at again for the one to replace.
    for (std::int32_t slot = std::max(freeFrom_, 0); slot < PageCount; ++slot) {
        if (slot == CurrentPage) continue;
        const std::unique_ptr<TRecordsPage>& page = Pages[slot];
        if (!page || (page->LockCount == 0 && page->PageNo == -1)) {
            chosen = slot;
            break;
        }
    }
    if (chosen >= 0 && !Pages[chosen]) Pages[chosen] = NewPage(chosen);
    for (std::int32_t slot = 0; chosen < 0 && slot < PageCount; ++slot) {
        if (slot == CurrentPage) continue;
        const std::unique_ptr<TRecordsPage>& page = Pages[slot];
        if (!page || page->LockCount > 0) continue;
        if (candidate < 0) {
            candidate = slot;
            continue;
        }
        if (!haveNow) {
            now = rtl::GetTickCount();
            haveNow = true;
        }
        if (now - page->LastAccessTick > kRecentAccessMs &&
            Earlier(page->LastAccessTick, Pages[candidate]->LastAccessTick)) {
            candidate = slot;
        }
    }
    if (chosen < 0) chosen = candidate;
    if (chosen < 0) Raise("TemRecordsArray.GetPageToUse - There are no free pages.");

    freeFrom_ = chosen + 1;
    TRecordsPage& page = *Pages[chosen];
    if (page.PageNo >= 0) {
        // The old number goes whatever the page's access count: a page that was
        // loaded but never read still had its number listed, and a stale entry
        // would send later reads of that page to this slot.
        const std::int32_t at = PageIndex.IndexOf(page.PageNo);
        if (at >= 0 && PageIndex.Values[at] == chosen) PageIndex.DeleteAt(at);
        if (page.AccessCount > 0) NeedResetup = true;
    }
    PageIndex.Add(pageNo, chosen);
    page.Reset(pageNo, !accessFollows);
    return chosen;
}

void TemRecordsArray::LoadIntoSlot(std::int32_t slot, std::int32_t pageNo) {
    AheadOfLoad(slot);
    try {
        Pages[slot]->LoadPage(pageNo);
    } catch (...) {
        ReleaseSlot(slot);
        throw;
    }
}

void TemRecordsArray::EnsureCurrentPage() {
    if (CurrentPage != -1) return;
    const std::int32_t recordCount = DataManager->CacheRecordCount();
    if (std::int64_t{recordCount} > std::int64_t{PageCount} * RecordsPerPage) {
        NeedResetup = true;
        ResetupIfIdle();
    }
    const std::int32_t pageNo = recordCount > 0 ? PageOf(recordCount - 1) : 0;
    // After a failed load elsewhere the page may still be cached.
    std::int32_t slot = FindPageSlot(pageNo);
    if (slot < 0) {
        slot = GetPageToUse(pageNo);
        if (recordCount > 0) LoadIntoSlot(slot, pageNo);
    }
    CurrentPage = slot;
}

std::uint8_t* TemRecordsArray::GetRecord(std::int32_t recNo) {
    if (recNo < 0) RaiseCannotFind();
    EnsureCurrentPage();
    const std::int32_t pageNo = PageOf(recNo);
    std::int32_t slot =
        PageIndex.Count == 1 && PageIndex.Keys[0] == pageNo ? PageIndex.Values[0] : FindPageSlot(pageNo);
    if (slot < 0) {
        // A page past the table's end would be cached empty and listed.
        if (recNo >= DataManager->CacheRecordCount()) RaiseCannotFind();
        // GetRecordPtr below stamps the page; a failed load frees the slot.
        slot = GetPageToUse(pageNo, true);
        LoadIntoSlot(slot, pageNo);
    }
    return Pages[slot]->GetRecordPtr(recNo);
}

void TemRecordsArray::LockRecordPage(std::int32_t recNo) {
    GetRecord(recNo);
    const std::int32_t slot = FindPageSlot(PageOf(recNo));
    if (slot < 0) Raise("TemRecordsArray.LockRecordPage - Page is already unloaded.");
    ++Pages[slot]->LockCount;
}

void TemRecordsArray::UnlockRecordPage(std::int32_t recNo) {
    const std::int32_t slot = recNo < 0 ? -1 : FindPageSlot(PageOf(recNo));
    if (slot < 0) Raise("TemRecordsArray.UnlockRecordPage - Page is already unloaded.");
    if (Pages[slot]->LockCount > 0) --Pages[slot]->LockCount;
}

std::uint8_t* TemRecordsArray::AppendRecord(const void* source) {
    ResetupIfIdle();
    EnsureCurrentPage();
    TRecordsPage* current = Pages[CurrentPage].get();
    if (current->RecordCount >= current->MaxRecordCount && WholeTable &&
        std::int64_t{DataManager->CacheRecordCount()} >= std::int64_t{PageCount} * RecordsPerPage) {
        // The new record outgrows a whole-table cache: it is laid out anew
        // first (more pages), rather than replacing a page it holds.
        NeedResetup = true;
        ResetupIfIdle(1);
        EnsureCurrentPage();
        current = Pages[CurrentPage].get();
    }
    if (current->RecordCount >= current->MaxRecordCount) {
        // The append below stamps the new page.
        CurrentPage = GetPageToUse(current->PageNo + 1, true);
        current = Pages[CurrentPage].get();
        AheadOfAppend(CurrentPage);
    }
    return current->AppendRecord(source);
}

void TemRecordsArray::DeleteRecord(std::int32_t recNo) {
    EnsureCurrentPage();
    const std::int32_t last = DataManager->CacheRecordCount();
    TRecordsPage* current = Pages[CurrentPage].get();
    if (recNo < 0 || recNo > last || !current->ContainsRecord(last)) RaiseCannotFind();
    if (recNo != last) {
        const std::int32_t slot = FindPageSlot(PageOf(recNo));
        if (slot >= 0) {
            // The image moves with its damage, if any.
            TRecordsPage& target = *Pages[slot];
            if (!target.ContainsRecord(recNo)) RaiseCannotFind();
            std::memcpy(target.ImageOf(recNo), current->ImageOf(last), static_cast<std::size_t>(current->RecordSize));
            target.SetDamage(recNo, current->DamageOf(last));
            target.Touch();
            current->Touch();
        }
    }
    current->DeleteLastRecord();
    if (current->RecordCount == 0 && current->PageNo > 0) {
        const std::int32_t previous = current->PageNo - 1;
        ReleaseSlot(CurrentPage);
        // The freed slot may take the previous page.
        CurrentPage = -1;
        std::int32_t slot = FindPageSlot(previous);
        if (slot < 0) {
            slot = GetPageToUse(previous);
            LoadIntoSlot(slot, previous);
        }
        CurrentPage = slot;
    }
}

}  // namespace ember
