#include "engine/ETblRecordCache.h"

#include "engine/ETblBufferLog.h"
#include "platform/Exceptions.h"
#include "platform/LargePages.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "storage/ETblFileManage.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace ember {

namespace {

constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

// Pages of one record, for a table that refuses whole-table caching.
constexpr std::int32_t kSingleRecordPages = 25;
// Replacement among pages of one record spares pages touched within this
// many milliseconds, except the first candidate.
constexpr std::uint32_t kRecentAccessMs = 100;
// A page takes at most this share of the budget, so that the caches of a
// few tables each hold several pages ...
constexpr std::size_t kPagesInBudget = 16;
// ... and at most this many bytes: a table larger than the budget is read
// page by page where its records are wanted (an index search, a record
// changed), and a small page costs little to read again, while a whole
// table read in pages of this size is read in large pieces all the same.
constexpr std::size_t kPageBytesMax = std::size_t{32} << 10;
// A forward scan that misses reads the page it wants and up to this many
// pages in all from there in one call (the table's pages lie in one run of
// its record file), where free slots or room in the budget take them ...
constexpr std::int32_t kMaxPiecesRead = 8;
// ... once it missed this many pages in a row, each the one after the page
// returned before: a record wanted now and then next to the last one (a
// keyed change, a short range) reads one page, as any random miss does.
constexpr std::int32_t kForwardMissesToGather = 3;
// Misses going the other way, each on the page before the one missed last
// (whatever was returned between them: the table's last record, which a
// delete moves into the hole), read the pages before the one wanted with it
// once there were this many in a row.
constexpr std::int32_t kBackwardMissesToGather = 3;

// A scan asks for the next record's bytes (at most this many of them) a
// cache line at a time.
constexpr std::int32_t kPrefetchBytesMax = 1024;
constexpr std::int32_t kCacheLineBytes = 64;

[[noreturn]] void Raise(const std::string& text) { throw rtl::Exception(text); }

[[noreturn]] void RaiseCannotFind() { Raise("TRecordsPage.GetRecordPtr - Cannot find record"); }

[[noreturn]] void RaiseNoMemory() { Raise("TRecordsPage.SetMaxRecordCount - Unable to realloc memory."); }

// Tick a is earlier than tick b (the counter wraps).
bool Earlier(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

// The budget shared by every cache of the process. Constant-initialised: no
// start-up order to worry about.
constinit std::mutex g_budgetLock;
constinit std::size_t g_budget = emDefaultRecordCacheBudget;
constinit std::size_t g_used = 0;
constinit TemRecordsArray* g_caches = nullptr;
// The memory of the pages, made with the first cache and kept, within the
// budget, until the engine stops: a table opened again for every statement
// fills memory touched before. nullptr when the system refused it (pages
// then have memory of their own).
constinit rtl::TLargePageRegion* g_region = nullptr;
// Room past the budget in the region, for pages of several sizes freed
// and taken in any order.
constexpr std::size_t kRegionSlack = 8;
// The clock of page stamps: a page's stamp is taken when its cache turns to
// it, so comparing stamps of any caches tells which page was used last.
constinit std::atomic<std::uint64_t> g_stamp{0};

}  // namespace

std::size_t emSetRecordCacheBudget(std::size_t bytes) noexcept {
    const std::lock_guard<std::mutex> guard(g_budgetLock);
    return std::exchange(g_budget, bytes == 0 ? emDefaultRecordCacheBudget : bytes);
}

std::size_t emRecordCacheBudget() noexcept {
    const std::lock_guard<std::mutex> guard(g_budgetLock);
    return g_budget;
}

std::size_t emRecordCacheBytes() noexcept {
    const std::lock_guard<std::mutex> guard(g_budgetLock);
    return g_used;
}

void emReleaseClosedCacheMemory() noexcept {
    {
        const std::lock_guard<std::mutex> guard(g_budgetLock);
        // Pages of caches still open keep their memory: the region stays.
        if (g_caches == nullptr) {
            delete g_region;
            g_region = nullptr;
        }
    }
    rtl::ReleaseKeptLargeBuffers();
}

// The budget's side of a cache: registration, charging page memory, and
// taking another cache's page. Everything here runs under the budget lock.
class TemCacheBudget {
public:
    static void Register(TemRecordsArray* cache) noexcept {
        const std::lock_guard<std::mutex> guard(g_budgetLock);
        if (g_caches == nullptr && g_region == nullptr) {
            try {
                g_region = new rtl::TLargePageRegion(g_budget + g_budget / kRegionSlack);
            } catch (...) {
                g_region = nullptr;
            }
        }
        cache->nextCache_ = g_caches;
        if (g_caches != nullptr) g_caches->prevCache_ = cache;
        g_caches = cache;
    }
    static void Unregister(TemRecordsArray* cache) noexcept {
        const std::lock_guard<std::mutex> guard(g_budgetLock);
        for (const auto& page : cache->Pages)
            if (page != nullptr && page->Placed()) Release(*page, cache->pageBytes_);
        if (cache->prevCache_ != nullptr) cache->prevCache_->nextCache_ = cache->nextCache_;
        else if (g_caches == cache) g_caches = cache->nextCache_;
        if (cache->nextCache_ != nullptr) cache->nextCache_->prevCache_ = cache->prevCache_;
        cache->prevCache_ = cache->nextCache_ = nullptr;
        g_used -= cache->held_;
        cache->held_ = 0;
    }
    // A page for cache, in the region when it has room.
    static std::unique_ptr<TRecordsPage> NewPage(TemRecordsArray* cache) {
        std::uint8_t* memory = nullptr;
        {
            const std::lock_guard<std::mutex> guard(g_budgetLock);
            if (g_region != nullptr) memory = g_region->Take(cache->pageBytes_);
        }
        if (memory == nullptr) return std::make_unique<TRecordsPage>(cache->RecordsPerPage, cache->DataManager);
        try {
            auto page = std::make_unique<TRecordsPage>(0, cache->DataManager);
            page->Place(memory, cache->RecordsPerPage);
            return page;
        } catch (...) {
            const std::lock_guard<std::mutex> guard(g_budgetLock);
            g_region->Give(memory, cache->pageBytes_);
            throw;
        }
    }
    // Under the lock: a placed page's memory goes back to the region.
    static void Release(TRecordsPage& page, std::size_t bytes) noexcept {
        if (g_region != nullptr) g_region->Give(page.Buffer, bytes);
        page.Place(nullptr, 0);
    }
    // Charges one page of cache when the budget has room for it, or makes
    // room by taking the least recently used page of another cache when
    // that is older than cache's own (-1 then). Otherwise returns cache's
    // own slot to replace, or -1 with the page charged all the same when
    // nothing can be replaced anywhere (every page pinned or in use, or
    // every other table busy on another thread).
    static std::int32_t Charge(TemRecordsArray* cache) noexcept {
        const std::lock_guard<std::mutex> guard(g_budgetLock);
        const std::size_t bytes = cache->pageBytes_;
        const std::int32_t own = cache->OldestReplaceable();
        while (g_used > g_budget || g_budget - g_used < bytes) {
            // The oldest page of the other caches whose tables are free now.
            TemRecordsArray* victim = nullptr;
            std::int32_t victimSlot = -1;
            std::uint64_t oldest = own >= 0 ? cache->Pages[static_cast<std::size_t>(own)]->Stamp : UINT64_MAX;
            for (TemRecordsArray* other = g_caches; other != nullptr; other = other->nextCache_) {
                if (other == cache || other->held_ == 0 || !other->DataManager->CacheTryLock()) continue;
                const std::int32_t slot = other->OldestReplaceable();
                if (slot >= 0 && other->Pages[static_cast<std::size_t>(slot)]->Stamp < oldest) {
                    if (victim != nullptr) victim->DataManager->CacheUnlock();
                    victim = other;
                    victimSlot = slot;
                    oldest = other->Pages[static_cast<std::size_t>(slot)]->Stamp;
                } else {
                    other->DataManager->CacheUnlock();
                }
            }
            if (victim == nullptr) {
                if (own >= 0) return own;
                break;  // nothing to replace: past the budget
            }
            g_used -= victim->pageBytes_;
            victim->held_ -= victim->pageBytes_;
            TRecordsPage& page = *victim->Pages[static_cast<std::size_t>(victimSlot)];
            if (page.Placed()) Release(page, victim->pageBytes_);
            victim->GiveUpSlot(victimSlot);
            victim->DataManager->CacheUnlock();
        }
        g_used += bytes;
        cache->held_ += bytes;
        return -1;
    }
    // A scan of cache's table reuses its own pages: the budget has no room
    // for another page, and the table is larger than the budget (one that
    // fits is held whole as it is read).
    static bool ScanReuses(const TemRecordsArray* cache) noexcept {
        const std::uint64_t tableBytes = TableBytes(cache);
        const std::lock_guard<std::mutex> guard(g_budgetLock);
        return (g_used > g_budget || g_budget - g_used < cache->pageBytes_) && tableBytes > g_budget;
    }
    // The table of cache holds more record bytes than the budget.
    static bool TableExceedsBudget(const TemRecordsArray* cache) noexcept {
        const std::uint64_t tableBytes = TableBytes(cache);
        const std::lock_guard<std::mutex> guard(g_budgetLock);
        return tableBytes > g_budget;
    }
    static std::uint64_t TableBytes(const TemRecordsArray* cache) noexcept {
        return static_cast<std::uint64_t>(std::max(cache->DataManager->CacheRecordCount(), 0)) *
               static_cast<std::uint64_t>(cache->DataManager->CacheRecordSize());
    }
    // Charges one page of cache when the budget has room for it, replacing
    // nothing.
    static bool ChargeIfRoom(TemRecordsArray* cache) noexcept {
        const std::lock_guard<std::mutex> guard(g_budgetLock);
        const std::size_t bytes = cache->pageBytes_;
        if (g_used > g_budget || g_budget - g_used < bytes) return false;
        g_used += bytes;
        cache->held_ += bytes;
        return true;
    }
    // Gives back a page charged by Charge (its memory could not be had).
    static void Uncharge(TemRecordsArray* cache) noexcept {
        const std::lock_guard<std::mutex> guard(g_budgetLock);
        g_used -= cache->pageBytes_;
        cache->held_ -= cache->pageBytes_;
    }
};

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
        Part = false;
        Buffer = nullptr;
        MaxRecordCount = 0;
        RecordCount = 0;
        return;
    }
    // One page is one block, addressed with 32-bit offsets. The block is
    // kept when it holds the new size and is not far larger.
    const std::int64_t bytes = std::int64_t{n} * RecordSize;
    if (bytes > kMaxInt32) Raise("TRecordsPage.SetMaxRecordCount - Unable to realloc memory.");
    const auto size = static_cast<std::size_t>(bytes);
    const std::int32_t kept = std::min(RecordCount, n);
    const auto keptBytes = static_cast<std::size_t>(kept) * static_cast<std::size_t>(RecordSize);
    try {
        if (size > storage_.Capacity() || size < storage_.Capacity() / 4) {
            storage_.Reallocate(size, keptBytes);
        }
        storage_.SetSize(size);
    } catch (const std::bad_alloc&) {
        RaiseNoMemory();
    }
    Buffer = storage_.Data();
    MaxRecordCount = n;
    if (RecordCount > n) RecordCount = n;
}

void TRecordsPage::Place(std::uint8_t* memory, std::int32_t n) {
    storage_.Release();
    Part = false;
    Buffer = memory;
    MaxRecordCount = memory ? n : 0;
    if (RecordCount > MaxRecordCount) RecordCount = MaxRecordCount;
    std::erase_if(Damaged, [this](const auto& d) { return d.first - StartRecNo >= RecordCount; });
}

void TRecordsPage::Touch() {
    ++AccessCount;
    LastAccessTick = rtl::GetTickCount();
}

bool TRecordsPage::Covers(std::int32_t recNo) const {
    return StartRecNo <= recNo && std::int64_t{recNo} < std::int64_t{StartRecNo} + RecordCount;
}

bool TRecordsPage::ContainsRecord(std::int32_t recNo) const {
    return Covers(recNo) && (!Part || ((HeldBlocks >> ((recNo - StartRecNo) / BlockRecords())) & 1) != 0);
}

void TRecordsPage::HeldRun(std::int32_t recNo, std::int32_t& from, std::int32_t& to) const {
    from = StartRecNo;
    to = StartRecNo + RecordCount;
    if (!Part) return;
    const std::int32_t per = BlockRecords(), block = (recNo - StartRecNo) / per;
    std::int32_t low = block, high = block + 1;
    while (low > 0 && ((HeldBlocks >> (low - 1)) & 1) != 0) --low;
    while (high < 64 && ((HeldBlocks >> high) & 1) != 0) ++high;
    from = StartRecNo + low * per;
    to = std::min(to, StartRecNo + high * per);
}

std::uint8_t* TRecordsPage::GetRecordPtr(std::int32_t recNo, bool stampTick) {
    if (!ContainsRecord(recNo)) RaiseCannotFind();
    ++AccessCount;
    if (stampTick) LastAccessTick = rtl::GetTickCount();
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
    // The records before the new one are read first (see ReadRest).
    if (Part) Raise("TRecordsPage.AppendRecord - the page is held in part.");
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
    // Also refuses a count that would run past the last record held.
    std::int32_t from = 0, to = 0;
    HeldRun(startRecNo, from, to);
    if (count < 0 || count > to - startRecNo)
        Raise("TRecordsPage.CopyRecords - Copy more records than available.");
    std::memcpy(dest, Buffer + static_cast<std::size_t>(startRecNo - StartRecNo) * static_cast<std::size_t>(RecordSize),
                static_cast<std::size_t>(count) * static_cast<std::size_t>(RecordSize));
}

void TRecordsPage::DeleteLastRecord() {
    if (RecordCount <= 0) Raise("TRecordsPage.DeleteLastRecord - Page is already empty.");
    if (Part) Raise("TRecordsPage.DeleteLastRecord - the page is held in part.");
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
    Part = false;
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
    TRecordsPage* self = this;
    ReadConsecutive(&self, &count, 1, startRecNo);
}

void TRecordsPage::ReadConsecutive(TRecordsPage* const* pages, const std::int32_t* counts, std::int32_t n,
                                   std::int32_t startRecNo) {
    if (n > kMaxPiecesRead) Raise("TRecordsPage.ReadRecords - Cannot read so many records.");
    std::int64_t total = 0;
    std::int32_t firsts[kMaxPiecesRead] = {};
    for (std::int32_t k = 0; k < n; ++k) {
        TRecordsPage& page = *pages[k];
        page.StartRecNo = static_cast<std::int32_t>(startRecNo + total);
        page.RecordCount = 0;
        page.Part = false;
        page.Damaged.clear();
        if (counts[k] > page.MaxRecordCount) Raise("TRecordsPage.ReadRecords - Cannot read so many records.");
        if (counts[k] > 0) total += counts[k];
    }
    if (total <= 0) return;
    try {
        ReadSlots(pages, firsts, counts, n, startRecNo);
    } catch (...) {
        // Never leave images that were not read (or failed their check) behind.
        for (std::int32_t k = 0; k < n; ++k) pages[k]->Damaged.clear();
        throw;
    }
    for (std::int32_t k = 0; k < n; ++k) pages[k]->RecordCount = std::max(counts[k], 0);
}

void TRecordsPage::ReadPart(std::int32_t count, std::int32_t from, std::int32_t to) {
    if (count > MaxRecordCount || from < StartRecNo || from >= to || std::int64_t{to} > std::int64_t{StartRecNo} + count)
        Raise("TRecordsPage.ReadRecords - Cannot read so many records.");
    RecordCount = count;
    Part = true;
    HeldBlocks = 0;
    Damaged.clear();
    try {
        ReadMore(from, to);
    } catch (...) {
        RecordCount = 0;
        Part = false;
        Damaged.clear();
        throw;
    }
}

void TRecordsPage::ReadMore(std::int32_t from, std::int32_t to) {
    if (!Part) return;
    const std::int32_t per = BlockRecords();
    std::int32_t block = std::max(from - StartRecNo, 0) / per;
    const std::int32_t last = std::min(to - StartRecNo + per - 1, RecordCount + per - 1) / per;
    TRecordsPage* self = this;
    try {
        // Each run of blocks lacking: one read. The blocks held stay as they
        // are (a caller may be working on their images).
        while (block < last) {
            if (((HeldBlocks >> block) & 1) != 0) {
                ++block;
                continue;
            }
            std::int32_t stop = block + 1;
            while (stop < last && ((HeldBlocks >> stop) & 1) == 0) ++stop;
            const std::int32_t first = block * per;
            const std::int32_t n = std::min(stop * per, RecordCount) - first;
            ReadSlots(&self, &first, &n, 1, StartRecNo + first);
            for (std::int32_t b = block; b < stop; ++b) HeldBlocks |= std::uint64_t{1} << b;
            block = stop;
        }
    } catch (...) {
        // The damage noted for records not held goes with them.
        std::erase_if(Damaged, [this](const auto& d) { return !ContainsRecord(d.first); });
        throw;
    }
    const std::int32_t blocks = (RecordCount + per - 1) / per;
    if (blocks >= 64 ? HeldBlocks == ~std::uint64_t{0} : HeldBlocks == (std::uint64_t{1} << blocks) - 1) Part = false;
}

void TRecordsPage::ReadSlots(TRecordsPage* const* pages, const std::int32_t* firsts, const std::int32_t* counts,
                             std::int32_t n, std::int32_t startRecNo) {
    std::int64_t total = 0;
    for (std::int32_t k = 0; k < n; ++k) total += std::max(counts[k], 0);
    if (total <= 0) return;

    TemCacheTable* dataManager = pages[0]->DataManager;
    const std::int32_t recordSize = pages[0]->RecordSize;
    TAbstractFile* file = dataManager->CacheRecordFile();
    const TemBufferLogArray* log = dataManager->CacheBufferLog();
    const std::int64_t headerSize = dataManager->CacheHeaderSize();
    const auto recordBytes = static_cast<std::size_t>(recordSize);
    std::int64_t filePos = -1;

    // The image slot of the i-th record of the group.
    auto imageAt = [&](std::int64_t i) {
        std::int32_t k = 0;
        while (i >= std::max(counts[k], 0)) i -= std::max(counts[k++], 0);
        return pages[k]->Buffer + static_cast<std::size_t>(firsts[k] + i) * recordBytes;
    };

    // Reads the records [first, end) of the group from the file in one go.
    auto readRun = [&](std::int64_t first, std::int64_t end) {
        if (first >= end) return;
        if (!file) Raise("TRecordsPage.ReadRecords - the record file is not open.");
        const std::int64_t position = headerSize + (startRecNo + first) * recordSize;
        const std::int64_t asked = (end - first) * recordSize;
        if (position < 0 || position + asked > kMaxInt32)
            Raise("TRecordsPage.ReadRecords - record " + rtl::IntToStr(startRecNo + first) +
                  " lies beyond the largest file size.");
        if (filePos != position) {
            filePos = -1;
            if (file->Seek(static_cast<std::int32_t>(position), soFromBeginning) != position)
                Raise("TRecordsPage.ReadRecords - error seeking in record file, position = " +
                      rtl::IntToStr(position));
        }
        // The run's part of each page it spans.
        iovec pieces[kMaxPiecesRead];
        int used = 0;
        std::int64_t base = 0;
        for (std::int32_t k = 0; k < n; ++k) {
            const std::int64_t count = std::max(counts[k], 0);
            const std::int64_t from = std::max(first, base), to = std::min(end, base + count);
            if (from < to)
                pieces[used++] = {pages[k]->Buffer + static_cast<std::size_t>(firsts[k] + from - base) * recordBytes,
                                  static_cast<std::size_t>(to - from) * recordBytes};
            base += count;
        }
        std::int64_t got = 0;
        if (used == 1) {
            while (got < asked) {
                const std::int32_t r = file->Read(static_cast<std::uint8_t*>(pieces[0].iov_base) + got,
                                                  static_cast<std::int32_t>(asked - got));
                if (r <= 0) break;
                got += r;
            }
        } else {
            got = std::max(file->ReadPieces(pieces, used), 0);
        }
        if (got != asked) {
            filePos = -1;
            Raise("TRecordsPage.ReadRecords - error reading data from record file, record = " +
                  rtl::IntToStr(startRecNo + first) + ", xx = " + rtl::IntToStr(got) + ", bc = " + rtl::IntToStr(asked));
        }
        filePos = position + asked;
    };

    std::int64_t runStart = 0;
    for (std::int64_t i = 0; log != nullptr && i < total; ++i) {
        const std::uint8_t* logged = nullptr;
        std::int32_t loggedSize = 0;
        if (!log->FindRecordBuffer(static_cast<std::int32_t>(startRecNo + i), logged, loggedSize)) continue;
        if (loggedSize != recordSize)
            Raise("TRecordsPage.ReadRecords - logged image of record " + rtl::IntToStr(startRecNo + i) + " has " +
                  rtl::IntToStr(loggedSize) + " bytes, expected " + rtl::IntToStr(recordSize));
        readRun(runStart, i);
        std::memcpy(imageAt(i), logged, recordBytes);
        runStart = i + 1;
    }
    readRun(runStart, total);
    if (dataManager->CacheEncrypted()) {
        std::int64_t recNo = startRecNo;
        for (std::int32_t k = 0; k < n; ++k) {
            for (std::int32_t i = 0; i < counts[k]; ++i, ++recNo) {
                std::uint8_t* image = pages[k]->Buffer + static_cast<std::size_t>(firsts[k] + i) * recordBytes;
                try {
                    dataManager->CacheDecodeRecord(image);
                } catch (const std::exception& e) {
                    // One damaged record fails alone; its neighbours read.
                    std::memset(image, 0, recordBytes);
                    pages[k]->Damaged.emplace_back(static_cast<std::int32_t>(recNo), e.what());
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// TemRecordsArray

TemRecordsArray::TemRecordsArray(TemCacheTable* dataManager, bool cacheDisabled)
    : DataManager(dataManager), PageIndex(0), CacheDisabled(cacheDisabled) {
    if (DataManager->CacheRecordSize() <= 0)
        Raise("TemRecordsArray.Create - invalid record size " + rtl::IntToStr(DataManager->CacheRecordSize()));
    SetupPages();
    // Last: other caches may look at this one from now on.
    if (WholeTable) TemCacheBudget::Register(this);
}

TemRecordsArray::~TemRecordsArray() {
    if (WholeTable) TemCacheBudget::Unregister(this);
}

void TemRecordsArray::SetupPages() {
    const std::int32_t recordSize = DataManager->CacheRecordSize();
    WholeTable = !CacheDisabled;
    std::int32_t perPage = 1;
    std::int32_t pageCount = kSingleRecordPages;
    if (WholeTable) {
        const std::int32_t cacheSize = DataManager->CacheRecordCacheSize();
        std::int64_t asked = cacheSize == -1 ? 1000 : cacheSize / 3 + 1;
        // Other negative sizes would give empty pages; a page is one heap block.
        if (asked < 1) asked = 1;
        const std::int64_t most =
            static_cast<std::int64_t>(std::min(kPageBytesMax, emRecordCacheBudget() / kPagesInBudget));
        asked = std::min<std::int64_t>(asked, std::max<std::int64_t>(1, most / recordSize));
        perPage = static_cast<std::int32_t>(asked);
        pageCount = 0;
    }
    RecordsPerPage = perPage;
    PageCount = pageCount;
    pageBytes_ = static_cast<std::size_t>(perPage) * static_cast<std::size_t>(recordSize);
    PageIndex = TemSortedIntArray(0);
    Pages.clear();
    Pages.resize(static_cast<std::size_t>(PageCount));
    newer_.assign(Pages.size(), -1);
    older_.assign(Pages.size(), -1);
    newest_ = oldest_ = -1;
    freeSlots_.clear();
    emptySlots_.clear();
    CurrentPage = -1;
    lastSlot_ = -1;
    freeFrom_ = 0;
    forwardMisses_ = 0;
    backwardMisses_ = 0;
    lastMissPage_ = -1;
    groupCount_ = 0;
}

std::unique_ptr<TRecordsPage> TemRecordsArray::NewPage() {
    if (WholeTable) return TemCacheBudget::NewPage(this);
    return std::make_unique<TRecordsPage>(RecordsPerPage, DataManager);
}

std::int32_t TemRecordsArray::FindPageSlot(std::int32_t pageNo) const {
    const std::int32_t at = PageIndex.IndexOf(pageNo);
    return at < 0 ? -1 : PageIndex.Values[at];
}

void TemRecordsArray::Unlink(std::int32_t slot) noexcept {
    const auto k = static_cast<std::size_t>(slot);
    const std::int32_t newer = newer_[k], older = older_[k];
    if (newer >= 0) older_[static_cast<std::size_t>(newer)] = older;
    else if (newest_ == slot) newest_ = older;
    if (older >= 0) newer_[static_cast<std::size_t>(older)] = newer;
    else if (oldest_ == slot) oldest_ = newer;
    newer_[k] = older_[k] = -1;
}

void TemRecordsArray::Use(std::int32_t slot) noexcept {
    lastSlot_ = slot;
    if (!WholeTable) return;
    Pages[static_cast<std::size_t>(slot)]->Stamp = g_stamp.fetch_add(1, std::memory_order_relaxed) + 1;
    if (newest_ == slot) return;
    Unlink(slot);
    const auto k = static_cast<std::size_t>(slot);
    older_[k] = newest_;
    if (newest_ >= 0) newer_[static_cast<std::size_t>(newest_)] = slot;
    newest_ = slot;
    if (oldest_ < 0) oldest_ = slot;
}

std::int32_t TemRecordsArray::OldestReplaceable() const noexcept {
    for (std::int32_t slot = oldest_; slot >= 0; slot = newer_[static_cast<std::size_t>(slot)]) {
        const TRecordsPage* page = Pages[static_cast<std::size_t>(slot)].get();
        if (slot != CurrentPage && slot != lastSlot_ && page != nullptr && page->LockCount == 0) return slot;
    }
    return -1;
}

void TemRecordsArray::GiveUpSlot(std::int32_t slot) noexcept {
    TRecordsPage* page = Pages[static_cast<std::size_t>(slot)].get();
    if (page->PageNo >= 0) {
        const std::int32_t at = PageIndex.IndexOf(page->PageNo);
        if (at >= 0 && PageIndex.Values[at] == slot) PageIndex.DeleteAt(at);
    }
    Unlink(slot);
    std::erase(freeSlots_, slot);
    Pages[static_cast<std::size_t>(slot)].reset();
    // Never throws: room for every slot was made when the slot was.
    emptySlots_.push_back(slot);
}

void TemRecordsArray::ReleaseSlot(std::int32_t slot) {
    TRecordsPage& page = *Pages[static_cast<std::size_t>(slot)];
    if (page.PageNo >= 0) {
        const std::int32_t at = PageIndex.IndexOf(page.PageNo);
        if (at >= 0 && PageIndex.Values[at] == slot) PageIndex.DeleteAt(at);
    }
    page.Reset(-1);
    if (lastSlot_ == slot) lastSlot_ = -1;
    if (WholeTable) {
        // Free slots are taken before any page is replaced: off the list.
        Unlink(slot);
        if (std::find(freeSlots_.begin(), freeSlots_.end(), slot) == freeSlots_.end()) freeSlots_.push_back(slot);
    } else {
        freeFrom_ = std::min(freeFrom_, slot);
    }
}

std::int32_t TemRecordsArray::ChooseSingleRecordSlot() {
    // The clock is read once, when the first two candidates are compared.
    std::uint32_t now = 0;
    bool haveNow = false;
    std::int32_t chosen = -1;
    std::int32_t candidate = -1;
    // The first free slot is taken; none lies below freeFrom_. Only when no
    // slot is free are they all looked at again for the one to replace.
    for (std::int32_t slot = std::max(freeFrom_, 0); slot < PageCount; ++slot) {
        if (slot == CurrentPage) continue;
        const std::unique_ptr<TRecordsPage>& page = Pages[static_cast<std::size_t>(slot)];
        if (!page || (page->LockCount == 0 && page->PageNo == -1)) {
            chosen = slot;
            break;
        }
    }
    if (chosen >= 0 && !Pages[static_cast<std::size_t>(chosen)]) Pages[static_cast<std::size_t>(chosen)] = NewPage();
    for (std::int32_t slot = 0; chosen < 0 && slot < PageCount; ++slot) {
        if (slot == CurrentPage) continue;
        const std::unique_ptr<TRecordsPage>& page = Pages[static_cast<std::size_t>(slot)];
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
            Earlier(page->LastAccessTick, Pages[static_cast<std::size_t>(candidate)]->LastAccessTick)) {
            candidate = slot;
        }
    }
    if (chosen < 0) chosen = candidate;
    if (chosen < 0) Raise("TemRecordsArray.GetPageToUse - There are no free pages.");
    freeFrom_ = chosen + 1;
    return chosen;
}

bool TemRecordsArray::ScanPageReplaceable(std::int32_t slot, std::int32_t pageNo) const noexcept {
    if (slot < 0 || static_cast<std::size_t>(slot) >= Pages.size() || slot == CurrentPage || slot == lastSlot_)
        return false;
    const TRecordsPage* page = Pages[static_cast<std::size_t>(slot)].get();
    return page != nullptr && page->PageNo == pageNo && pageNo >= 0 && page->LockCount == 0;
}

std::int32_t TemRecordsArray::ScanSlotToReuse() const noexcept {
    std::int32_t slot = ScanPageReplaceable(scanSlots_[0], scanPages_[0]) ? scanSlots_[0] : -1;
    for (std::int32_t k = 0; slot < 0 && k < groupCount_; ++k)
        if (ScanPageReplaceable(groupSlots_[k], groupPages_[k])) slot = groupSlots_[k];
    if (slot < 0) return -1;
    return TemCacheBudget::ScanReuses(this) ? slot : -1;
}

std::int32_t TemRecordsArray::ChooseBudgetSlot(bool scan) {
    if (!freeSlots_.empty()) {
        const std::int32_t slot = freeSlots_.back();
        freeSlots_.pop_back();
        return slot;
    }
    if (scan)
        if (const std::int32_t slot = ScanSlotToReuse(); slot >= 0) return slot;
    // Room for the lists of one more slot first: nothing below may fail
    // once the page is charged, but its memory.
    ReserveSlot();
    const std::int32_t own = TemCacheBudget::Charge(this);
    if (own >= 0) return own;
    std::unique_ptr<TRecordsPage> page;
    try {
        page = NewPage();
    } catch (const std::bad_alloc&) {
        TemCacheBudget::Uncharge(this);
        RaiseNoMemory();
    } catch (...) {
        TemCacheBudget::Uncharge(this);
        throw;
    }
    return AddSlot(std::move(page));
}

void TemRecordsArray::ReserveSlot() {
    if (!emptySlots_.empty()) return;
    try {
        if (Pages.size() >= static_cast<std::size_t>(kMaxInt32)) RaiseNoMemory();
        Pages.reserve(Pages.size() + 1);
        newer_.reserve(Pages.size() + 1);
        older_.reserve(Pages.size() + 1);
        freeSlots_.reserve(Pages.size() + 1);
        emptySlots_.reserve(Pages.size() + 1);
    } catch (const std::bad_alloc&) {
        RaiseNoMemory();
    }
}

std::int32_t TemRecordsArray::TakeSpareSlot() noexcept {
    if (!freeSlots_.empty()) {
        const std::int32_t slot = freeSlots_.back();
        freeSlots_.pop_back();
        return slot;
    }
    try {
        ReserveSlot();
    } catch (...) {
        return -1;
    }
    if (!TemCacheBudget::ChargeIfRoom(this)) return -1;
    std::unique_ptr<TRecordsPage> page;
    try {
        page = NewPage();
    } catch (...) {
        TemCacheBudget::Uncharge(this);
        return -1;
    }
    return AddSlot(std::move(page));
}

std::int32_t TemRecordsArray::AddSlot(std::unique_ptr<TRecordsPage> page) noexcept {
    const bool grows = emptySlots_.empty();
    std::int32_t slot = 0;
    if (grows) {
        slot = static_cast<std::int32_t>(Pages.size());
        Pages.push_back(std::move(page));
        newer_.push_back(-1);
        older_.push_back(-1);
        PageCount = static_cast<std::int32_t>(Pages.size());
    } else {
        slot = emptySlots_.back();
        emptySlots_.pop_back();
        Pages[static_cast<std::size_t>(slot)] = std::move(page);
    }
    return slot;
}

std::int32_t TemRecordsArray::GetPageToUse(std::int32_t pageNo, bool accessFollows, bool scan) {
    const std::int32_t chosen = WholeTable ? ChooseBudgetSlot(scan) : ChooseSingleRecordSlot();
    TRecordsPage& page = *Pages[static_cast<std::size_t>(chosen)];
    if (page.PageNo >= 0) {
        // The old number goes whatever the page's access count: a page that was
        // loaded but never read still had its number listed, and a stale entry
        // would send later reads of that page to this slot.
        const std::int32_t at = PageIndex.IndexOf(page.PageNo);
        if (at >= 0 && PageIndex.Values[at] == chosen) PageIndex.DeleteAt(at);
    }
    PageIndex.Add(pageNo, chosen);
    page.Reset(pageNo, !accessFollows);
    Use(chosen);
    if (scan) {
        scanSlots_[0] = scanSlots_[1];
        scanPages_[0] = scanPages_[1];
        scanSlots_[1] = chosen;
        scanPages_[1] = pageNo;
    }
    return chosen;
}

void TemRecordsArray::LoadIntoSlot(std::int32_t slot, std::int32_t pageNo) {
    try {
        Pages[static_cast<std::size_t>(slot)]->LoadPage(pageNo);
    } catch (...) {
        ReleaseSlot(slot);
        throw;
    }
}

bool TemRecordsArray::ReadsInPart(std::int32_t pageNo) const {
    if (!WholeTable || RecordsPerPage <= 1) return false;
    const TAbstractFile* file = DataManager->CacheRecordFile();
    const std::int32_t count = DataManager->CacheRecordCount();
    // The append page takes records at its end: it is always whole.
    return file != nullptr && file->ReadGranule() > 0 && count > 0 && pageNo < PageOf(count - 1) &&
           TemCacheBudget::TableExceedsBudget(this);
}

void TemRecordsArray::LoadPartIntoSlot(std::int32_t slot, std::int32_t pageNo, std::int32_t recNo) {
    TRecordsPage& page = *Pages[static_cast<std::size_t>(slot)];
    const std::int64_t recordCount = DataManager->CacheRecordCount();
    const std::int64_t first = std::int64_t{pageNo} * RecordsPerPage;
    const std::int64_t count = std::clamp<std::int64_t>(recordCount - first, 0, RecordsPerPage);
    // The spans of the file that recNo's image lies in, and the records that
    // lie wholly within them: reading those costs what recNo alone costs.
    const std::int64_t granule = DataManager->CacheRecordFile()->ReadGranule();
    const std::int64_t size = page.RecordSize, header = DataManager->CacheHeaderSize();
    const std::int64_t at = header + std::int64_t{recNo} * size;
    const std::int64_t low = at / granule * granule, high = (at + size + granule - 1) / granule * granule;
    const std::int64_t from = std::max(first, low > header ? (low - header + size - 1) / size : 0);
    const std::int64_t to = std::min(first + count, (high - header) / size);
    try {
        if (page.Part)
            page.ReadMore(static_cast<std::int32_t>(from), static_cast<std::int32_t>(to));
        else
            page.ReadPart(static_cast<std::int32_t>(count), static_cast<std::int32_t>(from), static_cast<std::int32_t>(to));
    } catch (...) {
        // A page that held records before keeps them.
        if (!page.Part) ReleaseSlot(slot);
        throw;
    }
}

void TemRecordsArray::CompletePage(std::int32_t slot) { Pages[static_cast<std::size_t>(slot)]->ReadRest(); }

void TemRecordsArray::LoadWithNeighbours(std::int32_t slot, std::int32_t pageNo, std::int32_t step) {
    static_assert(kMaxPiecesRead <= kGroupPages);
    const std::int64_t recordCount = DataManager->CacheRecordCount();
    auto countOf = [&](std::int64_t page) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(recordCount - page * RecordsPerPage, 0, RecordsPerPage));
    };
    std::int32_t slots[kMaxPiecesRead];
    TRecordsPage* group[kMaxPiecesRead];
    std::int32_t counts[kMaxPiecesRead];
    slots[0] = slot;
    group[0] = Pages[static_cast<std::size_t>(slot)].get();
    counts[0] = countOf(pageNo);
    std::int32_t n = 1;
    // Once the budget has no room, a scan that reuses its pages reads into
    // those of the last group it read (read past by now).
    std::int32_t reused = 0;
    int reuses = -1;
    auto spareSlot = [&]() noexcept -> std::int32_t {
        if (const std::int32_t spare = TakeSpareSlot(); spare >= 0) return spare;
        if (reuses < 0) reuses = TemCacheBudget::ScanReuses(this) ? 1 : 0;
        while (reuses == 1 && reused < groupCount_) {
            const std::int32_t spare = groupSlots_[reused];
            const std::int32_t old = groupPages_[reused++];
            if (!ScanPageReplaceable(spare, old) || std::find(slots, slots + n, spare) != slots + n) continue;
            const std::int32_t at = PageIndex.IndexOf(old);
            if (at >= 0 && PageIndex.Values[at] == spare) PageIndex.DeleteAt(at);
            return spare;
        }
        return -1;
    };
    // The pages that follow (or precede) up to the first one cached (the
    // append page is), the table's end (or start), or the first one that
    // would replace a page.
    for (; n < kMaxPiecesRead; ++n) {
        const std::int64_t next = std::int64_t{pageNo} + std::int64_t{step} * n;
        if (next < 0 || next * RecordsPerPage >= recordCount || next > kMaxInt32 ||
            FindPageSlot(static_cast<std::int32_t>(next)) >= 0)
            break;
        const std::int32_t spare = spareSlot();
        if (spare < 0) break;
        TRecordsPage& page = *Pages[static_cast<std::size_t>(spare)];
        page.Reset(static_cast<std::int32_t>(next));
        try {
            PageIndex.Add(static_cast<std::int32_t>(next), spare);
        } catch (...) {
            ReleaseSlot(spare);
            break;
        }
        Use(spare);
        slots[n] = spare;
        group[n] = &page;
        counts[n] = countOf(next);
    }
    // The group is read in the file's order, from its first page on.
    std::int32_t first = pageNo;
    if (step < 0) {
        std::reverse(slots, slots + n);
        std::reverse(group, group + n);
        std::reverse(counts, counts + n);
        first = pageNo - (n - 1);
    }
    try {
        TRecordsPage::ReadConsecutive(group, counts, n, static_cast<std::int32_t>(std::int64_t{first} * RecordsPerPage));
    } catch (...) {
        for (std::int32_t k = 0; k < n; ++k) ReleaseSlot(slots[k]);
        groupCount_ = 0;
        throw;
    }
    for (std::int32_t k = 0; k < n; ++k) {
        groupSlots_[k] = slots[k];
        groupPages_[k] = first + k;
    }
    groupCount_ = n;
    // The page asked for is the one returned.
    if (n > 1) Use(slot);
}

void TemRecordsArray::EnsureCurrentPage() {
    if (CurrentPage != -1) return;
    const std::int32_t recordCount = DataManager->CacheRecordCount();
    const std::int32_t pageNo = recordCount > 0 ? PageOf(recordCount - 1) : 0;
    // After a failed load elsewhere the page may still be cached.
    std::int32_t slot = FindPageSlot(pageNo);
    if (slot < 0) {
        slot = GetPageToUse(pageNo);
        if (recordCount > 0) LoadIntoSlot(slot, pageNo);
    } else {
        CompletePage(slot);
    }
    CurrentPage = slot;
}

std::uint8_t* TemRecordsArray::GetRecord(std::int32_t recNo, bool alone) {
    if (recNo < 0) RaiseCannotFind();
    EnsureCurrentPage();
    const std::int32_t pageNo = PageOf(recNo);
    std::int32_t slot = lastSlot_ >= 0 && Pages[static_cast<std::size_t>(lastSlot_)]->PageNo == pageNo
                            ? lastSlot_
                            : FindPageSlot(pageNo);
    if (slot < 0) {
        // A page past the table's end would be cached empty and listed.
        if (recNo >= DataManager->CacheRecordCount()) RaiseCannotFind();
        // A page next to the one last returned is read by a scan.
        const std::int32_t step = lastSlot_ >= 0 ? pageNo - Pages[static_cast<std::size_t>(lastSlot_)]->PageNo : 0;
        const bool scan = WholeTable && (step == 1 || step == -1);
        forwardMisses_ = scan && step == 1 ? forwardMisses_ + 1 : 0;
        backwardMisses_ = WholeTable && lastMissPage_ > 0 && pageNo == lastMissPage_ - 1 ? backwardMisses_ + 1 : 0;
        lastMissPage_ = pageNo;
        // GetRecordPtr below stamps a page of one record (no other goes by its
        // tick); a failed load frees the slot.
        slot = GetPageToUse(pageNo, true, scan);
        // Only where one call reads them all: where each piece costs a call
        // of its own (a database file's pages), reading ahead gains nothing.
        const bool gathers = DataManager->CacheRecordFile() != nullptr && DataManager->CacheRecordFile()->ReadsPiecesAtOnce();
        if (gathers && forwardMisses_ >= kForwardMissesToGather)
            LoadWithNeighbours(slot, pageNo, 1);
        else if (gathers && backwardMisses_ >= kBackwardMissesToGather) {
            LoadWithNeighbours(slot, pageNo, -1);
            // The scan goes on below the group.
            lastMissPage_ = groupPages_[0];
        } else if (alone && !scan && ReadsInPart(pageNo)) {
            LoadPartIntoSlot(slot, pageNo, recNo);
        } else {
            LoadIntoSlot(slot, pageNo);
        }
    } else {
        // A page held in part reads the spans of a record wanted alone that
        // it lacks, and all it lacks for any other.
        const TRecordsPage& page = *Pages[static_cast<std::size_t>(slot)];
        if (page.Part && !page.ContainsRecord(recNo)) {
            if (alone && ReadsInPart(pageNo)) LoadPartIntoSlot(slot, pageNo, recNo);
            else CompletePage(slot);
        }
        if (slot != lastSlot_) Use(slot);
    }
    // Only pages of one record are chosen by their ticks: pages within the
    // budget go by their stamps, and a clock read at every record is a
    // fair share of a scan's work.
    TRecordsPage& page = *Pages[static_cast<std::size_t>(slot)];
    std::uint8_t* image = page.GetRecordPtr(recNo, !WholeTable);
    // Going forward record by record (a scan), the next record is asked
    // for the processor's cache while this one is worked on: its bytes are
    // in memory already, and reading them row after row otherwise waits
    // for memory at every row.
    if (recNo == lastRecNo_ + 1 && page.ContainsRecord(recNo + 1)) {
        const std::uint8_t* next = page.ImageOf(recNo + 1);
        const std::int32_t bytes = std::min(page.RecordSize, kPrefetchBytesMax);
        for (std::int32_t at = 0; at < bytes; at += kCacheLineBytes) __builtin_prefetch(next + at);
    }
    lastRecNo_ = recNo;
    return image;
}

void TemRecordsArray::LockRecordPage(std::int32_t recNo) {
    GetRecord(recNo);
    const std::int32_t slot = FindPageSlot(PageOf(recNo));
    if (slot < 0) Raise("TemRecordsArray.LockRecordPage - Page is already unloaded.");
    ++Pages[static_cast<std::size_t>(slot)]->LockCount;
}

void TemRecordsArray::UnlockRecordPage(std::int32_t recNo) {
    const std::int32_t slot = recNo < 0 ? -1 : FindPageSlot(PageOf(recNo));
    if (slot < 0) Raise("TemRecordsArray.UnlockRecordPage - Page is already unloaded.");
    if (Pages[static_cast<std::size_t>(slot)]->LockCount > 0) --Pages[static_cast<std::size_t>(slot)]->LockCount;
}

std::uint8_t* TemRecordsArray::AppendRecord(const void* source) {
    EnsureCurrentPage();
    TRecordsPage* current = Pages[static_cast<std::size_t>(CurrentPage)].get();
    if (current->RecordCount >= current->MaxRecordCount) {
        // The append below stamps the new page.
        CurrentPage = GetPageToUse(current->PageNo + 1, true);
        current = Pages[static_cast<std::size_t>(CurrentPage)].get();
    }
    return current->AppendRecord(source);
}

void TemRecordsArray::DeleteRecord(std::int32_t recNo) {
    EnsureCurrentPage();
    const std::int32_t last = DataManager->CacheRecordCount();
    TRecordsPage* current = Pages[static_cast<std::size_t>(CurrentPage)].get();
    if (recNo < 0 || recNo > last || !current->ContainsRecord(last)) RaiseCannotFind();
    if (recNo != last) {
        const std::int32_t slot = FindPageSlot(PageOf(recNo));
        if (slot >= 0) {
            TRecordsPage& target = *Pages[static_cast<std::size_t>(slot)];
            if (!target.Covers(recNo)) RaiseCannotFind();
            // The image moves with its damage, if any. A page held in part
            // without recNo reads it when wanted, as a page not cached does
            // (the moved image is logged under recNo by then).
            if (target.ContainsRecord(recNo)) {
                std::memcpy(target.ImageOf(recNo), current->ImageOf(last),
                            static_cast<std::size_t>(current->RecordSize));
                target.SetDamage(recNo, current->DamageOf(last));
                target.Touch();
                current->Touch();
            }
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
        } else {
            CompletePage(slot);
        }
        CurrentPage = slot;
    }
}

}  // namespace ember
