#include "platform/LargePages.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include <sys/mman.h>

namespace rtl {

namespace {

constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
constexpr std::size_t kSmall = std::size_t{4} << 10;

// Mapped blocks handed back are kept for the next buffer that asks for
// memory (a table opened again, the next phase of work): memory that was
// touched once is cheap to use again, fresh memory is not. Blocks handed
// back one by one (buffers of a phase of work: journals, arenas) serve
// buffers made one by one; blocks handed back together (a table cache's)
// serve buffers of owners that hand theirs back together, so that neither
// kind takes the memory the other is about to ask for again. A buffer of
// about a kept block's size takes that block; a larger one, or one laid out
// otherwise, is built from the whole large pages of kept blocks, moved into
// it. Bounded in count and bytes for each kind; past the bound the blocks
// handed back longest ago are unmapped. Every kept block starts on a
// large-page boundary (mapped so, or split from one at such a boundary).
struct TKeptBlock {
    void* Block;
    std::size_t Size;
    // When it was handed back: the oldest go first when room is needed,
    // the newest are moved into a buffer first.
    std::uint64_t Serial;
    // Handed back with others (see KeepLargeBuffers).
    bool Group;
};
constexpr std::size_t kKeptBlocks = 64;
// The bound of blocks handed back one by one.
constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
// Constant-initialised: no start-up order to worry about.
constinit std::mutex g_keptLock;
constinit TKeptBlock g_kept[kKeptBlocks] = {};
constinit std::size_t g_keptCount = 0;
// Bytes kept of each kind (index: Group).
constinit std::size_t g_keptBytes[2] = {0, 0};
constinit std::uint64_t g_keptSerial = 0;
// The bytes of the group handed back last: the bound of blocks handed back
// together.
constinit std::size_t g_groupBytes = 0;

// Background faulting. One worker for the process, started when the first
// range is queued and joined when the engine stops, faults queued ranges in
// a large page at a time (see Populate: the pages are backed, their contents
// left alone), the oldest range first. Memory is only unmapped or moved
// (Unmap, MoveInto) after its ranges are cut from the queue and the worker
// has left it, so that the worker never touches memory handed back to the
// system, nor whatever is mapped there next. Everything
// is constant-initialised, and the waits are on atomics: nothing to build
// or tear down around the worker but the thread itself.
struct TFaultRange {
    std::uint8_t* Begin;
    std::uint8_t* End;
};
// Ranges past this many are not queued: the owner faults them itself.
constexpr std::size_t kFaultRanges = 64;
constinit std::mutex g_faultLock;
constinit TFaultRange g_faultQueue[kFaultRanges] = {};
constinit std::size_t g_faultCount = 0;
// The piece the worker is faulting now (both nullptr when none).
constinit std::uint8_t* g_faultBusy = nullptr;
constinit std::uint8_t* g_faultBusyEnd = nullptr;
constinit std::thread* g_faultWorker = nullptr;
constinit bool g_faultStopping = false;
// The system refused the advice (a kernel without it): nothing is queued.
constinit bool g_faultRefused = false;
// Bumped when ranges are queued or the worker is to stop (the worker waits
// on it), and when the worker leaves a piece (cutters wait on it).
constinit std::atomic<std::uint32_t> g_faultQueued{0};
constinit std::atomic<std::uint32_t> g_faultLeft{0};

// Under the fault lock: the queued ranges no longer cover [begin, end).
void CutFaultRanges(std::uint8_t* begin, std::uint8_t* end) noexcept {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < g_faultCount; ++k) {
        TFaultRange r = g_faultQueue[k];
        if (r.End <= begin || end <= r.Begin) {
            g_faultQueue[kept++] = r;
        } else if (r.Begin < begin) {
            // The part in front stays; one behind as well while there is room
            // to list it (a cut inside a range is rare: blocks are cut at
            // their ends).
            if (end < r.End && g_faultCount < kFaultRanges) g_faultQueue[g_faultCount++] = TFaultRange{end, r.End};
            g_faultQueue[kept++] = TFaultRange{r.Begin, begin};
        } else if (end < r.End) {
            g_faultQueue[kept++] = TFaultRange{end, r.End};
        }
    }
    g_faultCount = kept;
}

// Returns once no queued range covers any of [block, block + size) and the
// worker is not in it.
void StopFaulting(void* block, std::size_t size) noexcept {
    auto* const begin = static_cast<std::uint8_t*>(block);
    std::uint8_t* const end = begin + size;
    for (;;) {
        std::uint32_t left = 0;
        {
            const std::lock_guard<std::mutex> guard(g_faultLock);
            CutFaultRanges(begin, end);
            if (g_faultBusy == nullptr || g_faultBusyEnd <= begin || end <= g_faultBusy) return;
            left = g_faultLeft.load();
        }
        g_faultLeft.wait(left);
    }
}

void Unmap(void* block, std::size_t size) noexcept {
    StopFaulting(block, size);
    ::munmap(block, size);
}

// Backs [begin, end) with memory: 0, or the system's error.
// Where the processor has locked instructions, by a locked OR of zero into
// a byte of every small page: the page fault that follows holds only the
// lock of the one mapping it lands in. The advice holds the process's
// memory-map lock while it backs each large page (the zeroing of 2 MB of
// fresh memory, milliseconds on a virtual machine), and every map change on
// the owner's thread (a new block, the heap growing) waits that long. The
// locked OR changes no byte, and the processor makes it atomic against the
// owner's stores to the same byte, so the owner may fill the page meanwhile.
int Populate(std::uint8_t* begin, std::uint8_t* end) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    for (std::uint8_t* p = begin; p < end; p += kSmall) asm volatile("lock orb $0, %0" : "+m"(*p)::"memory");
    if (begin < end) asm volatile("lock orb $0, %0" : "+m"(*(end - 1))::"memory");
    return 0;
#elif defined(MADV_POPULATE_WRITE)
    return ::madvise(begin, static_cast<std::size_t>(end - begin), MADV_POPULATE_WRITE) == 0 ? 0 : errno;
#else
    (void)begin;
    (void)end;
    return EINVAL;
#endif
}

void FaultWorker() noexcept {
    for (;;) {
        std::uint8_t* begin = nullptr;
        std::uint8_t* end = nullptr;
        std::uint32_t queued = 0;
        {
            const std::lock_guard<std::mutex> guard(g_faultLock);
            if (g_faultStopping) return;
            queued = g_faultQueued.load();
            if (g_faultCount > 0) {
                // The front of the oldest range, up to the next large page.
                TFaultRange& r = g_faultQueue[0];
                const auto next = (reinterpret_cast<std::uintptr_t>(r.Begin) + kLarge) & ~(kLarge - 1);
                begin = r.Begin;
                end = std::min(r.End, reinterpret_cast<std::uint8_t*>(next));
                r.Begin = end;
                if (r.Begin == r.End) {
                    std::copy(g_faultQueue + 1, g_faultQueue + g_faultCount, g_faultQueue);
                    --g_faultCount;
                }
                g_faultBusy = begin;
                g_faultBusyEnd = end;
            }
        }
        if (begin == nullptr) {
            g_faultQueued.wait(queued);
            continue;
        }
        const int error = Populate(begin, end);
        {
            const std::lock_guard<std::mutex> guard(g_faultLock);
            g_faultBusy = g_faultBusyEnd = nullptr;
            if (error == EINVAL) {
                // A system without the advice: nothing more is queued.
                g_faultRefused = true;
                g_faultCount = 0;
            } else if (error != 0) {
                // Memory running short, a signal: the rest of the range is
                // left to its owner.
                std::size_t kept = 0;
                for (std::size_t k = 0; k < g_faultCount; ++k)
                    if (g_faultQueue[k].Begin != end) g_faultQueue[kept++] = g_faultQueue[k];
                g_faultCount = kept;
            }
        }
        g_faultLeft.fetch_add(1);
        g_faultLeft.notify_all();
    }
}

// Queues [begin, end) for the worker, starting it when it is not running.
void FaultInBackground(std::uint8_t* begin, std::uint8_t* end) noexcept {
    if (begin >= end) return;
    {
        const std::lock_guard<std::mutex> guard(g_faultLock);
        if (g_faultRefused || g_faultStopping || g_faultCount == kFaultRanges) return;
        if (g_faultWorker == nullptr) {
            try {
                g_faultWorker = new std::thread(FaultWorker);
            } catch (...) {
                return;
            }
        }
        g_faultQueue[g_faultCount++] = TFaultRange{begin, end};
        g_faultQueued.fetch_add(1);
    }
    g_faultQueued.notify_all();
}

// Joins the worker; queued ranges are dropped.
void StopFaultWorker() noexcept {
    std::thread* worker = nullptr;
    {
        const std::lock_guard<std::mutex> guard(g_faultLock);
        worker = std::exchange(g_faultWorker, nullptr);
        if (worker == nullptr) return;
        g_faultStopping = true;
        g_faultCount = 0;
        g_faultQueued.fetch_add(1);
    }
    g_faultQueued.notify_all();
    worker->join();
    delete worker;
    const std::lock_guard<std::mutex> guard(g_faultLock);
    g_faultStopping = false;
}

std::size_t KeptBound(bool group) noexcept { return group ? g_groupBytes : kKeptBytes; }

bool AtLargePage(const void* p) noexcept { return (reinterpret_cast<std::uintptr_t>(p) & (kLarge - 1)) == 0; }

// Under the lock: takes the oldest kept blocks of a kind out, for the caller
// to unmap, until a block of size bytes fits the bound and the table (which
// the oldest block of either kind leaves when it is full of the other).
void MakeRoom(std::size_t size, bool group, TKeptBlock* evicted, std::size_t& evictedCount) noexcept {
    for (;;) {
        const bool full = g_keptCount == kKeptBlocks;
        const bool over = g_keptBytes[group] > KeptBound(group) - size;
        if (!full && !over) return;
        std::size_t oldest = kKeptBlocks;
        for (std::size_t k = 0; k < g_keptCount; ++k)
            if ((g_kept[k].Group == group || !over) && (oldest == kKeptBlocks || g_kept[k].Serial < g_kept[oldest].Serial))
                oldest = k;
        if (oldest == kKeptBlocks) return;
        evicted[evictedCount++] = g_kept[oldest];
        g_keptBytes[g_kept[oldest].Group] -= g_kept[oldest].Size;
        g_kept[oldest] = g_kept[--g_keptCount];
    }
}

// Under the lock: keeps a block when it fits the bound; false when not.
bool Keep(void* block, std::size_t size, bool group, TKeptBlock* evicted, std::size_t& evictedCount) noexcept {
    if (size > KeptBound(group)) return false;
    MakeRoom(size, group, evicted, evictedCount);
    g_kept[g_keptCount++] = TKeptBlock{block, size, ++g_keptSerial, group};
    g_keptBytes[group] += size;
    return true;
}

void GiveBack(void* block, std::size_t size, bool group = false) noexcept {
    // The newest blocks are the likeliest to serve the next phase of work
    // (the same table again, at its present size): older ones make room.
    TKeptBlock evicted[kKeptBlocks];
    std::size_t evictedCount = 0;
    bool kept = false;
    {
        const std::lock_guard<std::mutex> guard(g_keptLock);
        kept = Keep(block, size, group, evicted, evictedCount);
    }
    // Unmapped outside the lock.
    for (std::size_t k = 0; k < evictedCount; ++k) Unmap(evicted[k].Block, evicted[k].Size);
    if (!kept) Unmap(block, size);
}

// A block of size bytes (whole 4 KB pages) starting on a large-page
// boundary, advised to use large pages; nullptr when memory runs out.
void* MapAligned(std::size_t size) noexcept {
    // Mapped with a large page of slack, then the slack in front of the
    // boundary and behind the block is unmapped again.
    const std::size_t span = size + kLarge;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kLarge - 1) & ~(kLarge - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t end = start + span;
    if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    AdviseLargePages(reinterpret_cast<void*>(aligned), size);
    return reinterpret_cast<void*>(aligned);
}

// Moves the pages of a mapped block of size bytes to the start of a larger
// mapped block (both on large-page boundaries), in place of the pages there;
// the old address range is unmapped. A growing buffer keeps the memory it
// touched, large pages included, instead of copying it into fresh memory.
// False (nothing changed) when the system refuses.
bool MoveInto(void* block, std::size_t size, void* target) noexcept {
#ifdef MREMAP_FIXED
    StopFaulting(block, size);
    return ::mremap(block, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, target) == target;
#else
    (void)block;
    (void)size;
    (void)target;
    return false;
#endif
}

// Moves a mapped piece of size bytes to target (both on large-page
// boundaries), in place of the memory there; the piece's address range is
// unmapped. A piece made of several mappings (a block built from others)
// cannot move in one call: it moves a large page at a time. What the system
// refuses to move is copied, then unmapped: the bytes always arrive.
void MovePiece(std::uint8_t* piece, std::size_t size, std::uint8_t* target) noexcept {
    if (MoveInto(piece, size, target)) return;
    for (std::size_t at = 0; at < size; at += kLarge) {
        const std::size_t n = std::min<std::size_t>(kLarge, size - at);
        if (MoveInto(piece + at, n, target + at)) continue;
        std::memcpy(target + at, piece + at, n);
        Unmap(piece + at, n);
    }
}

// A block of at least size bytes (got), of which the first warm bytes were
// kept memory, of the kind group asks for: a kept block of at most twice that (the smallest such; one
// with a large page or more past the buffer's large pages keeps the rest),
// else, when build is not 0 and kept blocks hold whole large pages, a fresh
// block of size bytes with as many of them as make up the first build bytes
// moved to its start (the newest first), each on a large-page boundary so
// that large pages stay whole. A single buffer is built only from kept
// blocks no larger than itself, each taken whole (up to a part of a large
// page, which stays kept): a block that a buffer of its own size may ask for
// again is never split for another. nullptr when neither.
void* TakeKept(std::size_t size, bool group, std::size_t build, std::size_t& got, std::size_t& warm) noexcept {
    TKeptBlock pieces[kKeptBlocks];
    std::size_t pieceCount = 0;
    {
        const std::lock_guard<std::mutex> guard(g_keptLock);
        // The large pages the buffer spans; a block with at least a large
        // page more keeps the rest, from the next large page on.
        const std::size_t head = size > SIZE_MAX - kLarge ? size : (size + kLarge - 1) & ~(kLarge - 1);
        auto splits = [head](const TKeptBlock& b) { return b.Size > head && b.Size - head >= kLarge && AtLargePage(b.Block); };
        std::size_t best = kKeptBlocks;
        for (std::size_t k = 0; k < g_keptCount; ++k) {
            const std::size_t s = g_kept[k].Size;
            if (g_kept[k].Group == group && s >= size && (s / 2 <= size || splits(g_kept[k])) &&
                (best == kKeptBlocks || s < g_kept[best].Size))
                best = k;
        }
        if (best != kKeptBlocks) {
            TKeptBlock& b = g_kept[best];
            void* block = b.Block;
            if (splits(b)) {
                got = head;
                b.Block = static_cast<std::uint8_t*>(b.Block) + head;
                b.Size -= head;
            } else {
                got = b.Size;
                b = g_kept[--g_keptCount];
            }
            g_keptBytes[group] -= got;
            warm = got;
            return block;
        }
        // Each kept block gives one piece at most: it leaves the table, or
        // keeps less than a large page, or the buffer is full.
        // The block is made of whole large pages (its last one partly past
        // the size asked for), so that the pages moved in fill it up to
        // where its owner fills it: a part of a large page would be fresh
        // memory faulted a small page at a time.
        const std::size_t asked = size;
        size = (size + kLarge - 1) & ~(kLarge - 1);
        const std::size_t whole = (std::min(build, size) + kLarge - 1) & ~(kLarge - 1);
        std::size_t taken = 0;
        while (taken < whole) {
            std::size_t newest = kKeptBlocks;
            for (std::size_t k = 0; k < g_keptCount; ++k)
                if (g_kept[k].Group == group && g_kept[k].Size >= kLarge && AtLargePage(g_kept[k].Block) &&
                    (group || (g_kept[k].Size <= asked && (g_kept[k].Size & ~(kLarge - 1)) <= whole - taken)) &&
                    (newest == kKeptBlocks || g_kept[k].Serial > g_kept[newest].Serial))
                    newest = k;
            if (newest == kKeptBlocks) break;
            TKeptBlock& from = g_kept[newest];
            const std::size_t n = std::min(from.Size & ~(kLarge - 1), whole - taken);
            pieces[pieceCount++] = TKeptBlock{from.Block, n, 0, group};
            taken += n;
            g_keptBytes[group] -= n;
            if (n == from.Size) {
                from = g_kept[--g_keptCount];
            } else {
                // The rest stays kept, from the next large page on.
                from.Block = static_cast<std::uint8_t*>(from.Block) + n;
                from.Size -= n;
            }
        }
        if (pieceCount == 0) return nullptr;
    }
    auto* block = static_cast<std::uint8_t*>(MapAligned(size));
    if (block == nullptr) {
        for (std::size_t k = 0; k < pieceCount; ++k) GiveBack(pieces[k].Block, pieces[k].Size, group);
        return nullptr;
    }
    // The pieces replace the fresh memory under them; the rest of the block
    // stays fresh (and untouched until used).
    std::size_t at = 0;
    for (std::size_t k = 0; k < pieceCount; ++k) {
        MovePiece(static_cast<std::uint8_t*>(pieces[k].Block), pieces[k].Size, block + at);
        at += pieces[k].Size;
    }
    got = size;
    warm = at;
    return block;
}

}  // namespace

void AdviseLargePages(void* block, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    // Only the whole large pages inside the block: the advice covers memory
    // the block owns and nothing around it.
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kLarge - 1) & ~(kLarge - 1);
    const std::uintptr_t end = (start + size) & ~(kLarge - 1);
    if (block == nullptr || end <= first) return;
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

TLargeBuffer::TLargeBuffer(TLargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), warm_(std::exchange(other.warm_, 0)),
      mapped_(std::exchange(other.mapped_, false)), carved_(std::exchange(other.carved_, false)) {}

TLargeBuffer& TLargeBuffer::operator=(TLargeBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        warm_ = std::exchange(other.warm_, 0);
        mapped_ = std::exchange(other.mapped_, false);
        carved_ = std::exchange(other.carved_, false);
    }
    return *this;
}

void TLargeBuffer::Release() noexcept {
    if (data_ == nullptr) return;
    // Carved memory stays with its arena.
    if (!carved_ && mapped_)
        GiveBack(data_, capacity_);
    else if (!carved_)
        std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = warm_ = 0;
    mapped_ = false;
    carved_ = false;
}

void TLargeBuffer::FaultAhead(std::size_t from, std::size_t to) noexcept {
    if (data_ == nullptr || !mapped_ || carved_) return;
    to = std::min(to, capacity_);
    if (from >= to) return;
    // Whole large pages where the block has them: a large page is backed
    // whole whatever part of it is touched. The block starts on one.
    const std::size_t begin = from & ~(kLarge - 1);
    const std::size_t end = std::min(capacity_, (to + kLarge - 1) & ~(kLarge - 1));
    FaultInBackground(data_ + begin, data_ + end);
}

void TLargeBuffer::Trim(std::size_t n) noexcept {
    if (data_ == nullptr || !mapped_ || carved_) return;
    n = std::max(n, warm_);
    if (n >= capacity_) return;
    const std::size_t kept = (n + kLarge - 1) & ~(kLarge - 1);
    // Less than a large page more is not worth a block of another size.
    if (kept >= capacity_ || (kept > 0 && capacity_ - kept < kLarge)) return;
    Unmap(data_ + kept, capacity_ - kept);
    if (kept == 0) {
        data_ = nullptr;
        mapped_ = false;
    }
    capacity_ = kept;
    if (size_ > kept) size_ = kept;
    if (warm_ > kept) warm_ = kept;
}

void KeepLargeBuffers(std::vector<TLargeBuffer>& buffers, std::size_t room, bool lowerBound) noexcept {
    TKeptBlock evicted[2 * kKeptBlocks];
    std::size_t evictedCount = 0;
    {
        const std::lock_guard<std::mutex> guard(g_keptLock);
        std::size_t group = 0;
        for (const TLargeBuffer& b : buffers)
            if (b.data_ != nullptr && b.mapped_ && !b.carved_) group += b.capacity_;
        // A group without mapped blocks (a small table's) leaves the kept
        // ones to the next owner of that much memory.
        if (group > 0) {
            const std::size_t bound = std::max(group, room);
            g_groupBytes = lowerBound ? bound : std::max(g_groupBytes, bound);
        }
        for (TLargeBuffer& b : buffers) {
            if (b.data_ == nullptr || !b.mapped_ || b.carved_) continue;
            // Room to list every block this one could evict; the rest go
            // back one by one below.
            if (evictedCount + g_keptCount > 2 * kKeptBlocks) break;
            if (!Keep(b.data_, b.capacity_, true, evicted, evictedCount)) continue;
            b.data_ = nullptr;
            b.size_ = b.capacity_ = b.warm_ = 0;
            b.mapped_ = false;
        }
    }
    for (std::size_t k = 0; k < evictedCount; ++k) Unmap(evicted[k].Block, evicted[k].Size);
    // What was not kept (heap memory, a block past the bound) goes back as
    // any buffer does.
    buffers.clear();
}

void ReleaseKeptLargeBuffers() noexcept {
    StopFaultWorker();
    TKeptBlock kept[kKeptBlocks];
    std::size_t count = 0;
    {
        const std::lock_guard<std::mutex> guard(g_keptLock);
        count = g_keptCount;
        std::copy(g_kept, g_kept + count, kept);
        g_keptCount = 0;
        g_keptBytes[0] = g_keptBytes[1] = 0;
        g_groupBytes = 0;
    }
    for (std::size_t k = 0; k < count; ++k) Unmap(kept[k].Block, kept[k].Size);
}

std::size_t KeptLargeBufferBytes() noexcept {
    const std::lock_guard<std::mutex> guard(g_keptLock);
    return g_keptBytes[0] + g_keptBytes[1];
}

void PrepareKeptRoom(std::size_t room, std::size_t held, std::size_t fresh) noexcept {
    {
        const std::lock_guard<std::mutex> guard(g_keptLock);
        const std::size_t have = held > SIZE_MAX - g_keptBytes[1] ? SIZE_MAX : held + g_keptBytes[1];
        if (room <= have) return;
        fresh = std::min(fresh, room - have) & ~(kLarge - 1);
        if (fresh == 0 || g_keptCount == kKeptBlocks) return;
        // The owner's blocks and these are kept together at its close.
        g_groupBytes = std::max(g_groupBytes, g_keptBytes[1] + fresh);
    }
    void* block = MapAligned(fresh);
    if (block == nullptr) return;
    // Queued first: the block may be taken (and its range cut) as soon as
    // it is kept.
    auto* begin = static_cast<std::uint8_t*>(block);
    FaultInBackground(begin, begin + fresh);
    GiveBack(block, fresh, true);
}

std::size_t BackgroundFaultBytes() noexcept {
    const std::lock_guard<std::mutex> guard(g_faultLock);
    std::size_t bytes = static_cast<std::size_t>(g_faultBusyEnd - g_faultBusy);
    for (std::size_t k = 0; k < g_faultCount; ++k)
        bytes += static_cast<std::size_t>(g_faultQueue[k].End - g_faultQueue[k].Begin);
    return bytes;
}

void TLargeBuffer::Reallocate(std::size_t capacity, std::size_t keep) { Remake(capacity, keep, SIZE_MAX, false); }

void TLargeBuffer::Make(std::size_t capacity, std::size_t fill) { Remake(capacity, 0, fill, true); }

void TLargeBuffer::Remake(std::size_t capacity, std::size_t keep, std::size_t fill, bool group) {
    if (keep > size_) keep = size_;
    if (capacity < keep) capacity = keep;
    if (capacity == 0) {
        Release();
        return;
    }
    // Blocks handed back together are kept from a smaller size on: a table
    // cache's smaller blocks are filled again at once by the next cache.
    const bool mapped = capacity >= (group ? kGroupMappedFrom : kMappedFrom);
    if (mapped) {
        if (capacity > SIZE_MAX - kLarge) throw std::bad_alloc();
        capacity = (capacity + kSmall - 1) & ~(kSmall - 1);
    }
    // A mapped block that grows into fresh memory moves there; a kept block
    // of about the new size takes its bytes by copy. Only a block without
    // bytes to carry is built from kept blocks' pages: a cache's up to what
    // it fills soon, a single buffer's from smaller blocks only (splitting a
    // kept block would leave it too small for the buffer of about its size
    // that comes next, the same journal again).
    const bool growing = mapped && mapped_ && keep > 0 && capacity > capacity_;
    std::size_t warm = 0;
    void* block = nullptr;
    if (!mapped) {
        block = std::malloc(capacity);
    } else if (std::size_t kept = 0; (block = TakeKept(capacity, group, growing ? 0 : group ? fill : capacity, kept, warm)) != nullptr) {
        capacity = kept;
    } else {
        warm = 0;
        block = MapAligned(capacity);
        if (block != nullptr && growing) {
            MovePiece(data_, capacity_, static_cast<std::uint8_t*>(block));
            // The old block's memory now heads the new one, its bytes in
            // place: nothing is copied and no page of it is touched afresh.
            data_ = static_cast<std::uint8_t*>(block);
            size_ = keep;
            capacity_ = capacity;
            return;
        }
    }
    if (block == nullptr) throw std::bad_alloc();
    if (keep > 0) std::memcpy(block, data_, keep);
    Release();
    data_ = static_cast<std::uint8_t*>(block);
    size_ = keep;
    capacity_ = capacity;
    mapped_ = mapped;
    warm_ = warm;
}

void TLargeBuffer::Reserve(std::size_t n) {
    if (n <= capacity_) return;
    const std::size_t grown = capacity_ + capacity_ / 2;
    Reallocate(n > grown ? n : grown, size_);
}

void TLargeBuffer::SetSize(std::size_t n) {
    Reserve(n);
    size_ = n;
}

void TLargeBuffer::Append(const void* bytes, std::size_t n) {
    if (n == 0) return;
    if (n > SIZE_MAX - size_) throw std::bad_alloc();
    Reserve(size_ + n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
}

TLargeBuffer TLargeBufferArena::Carve(std::size_t n) {
    TLargeBuffer buffer;
    if (n == 0) return buffer;
    if (n > kFirstBlock / 4) {
        buffer.Reserve(n);
        return buffer;
    }
    // Carved pieces start on 16 bytes, as heap memory would.
    const std::size_t room = (n + 15) & ~std::size_t{15};
    if (block_ < blocks_.size() && used_ + room > blocks_[block_].Capacity()) {
        ++block_;
        used_ = 0;
    }
    if (block_ == blocks_.size()) {
        TLargeBuffer block;
        block.Reallocate(blocks_.empty() ? kFirstBlock : kBlock, 0);
        blocks_.push_back(std::move(block));
        used_ = 0;
    }
    buffer.data_ = blocks_[block_].Data() + used_;
    buffer.capacity_ = n;
    buffer.carved_ = true;
    used_ += room;
    return buffer;
}

}  // namespace rtl
