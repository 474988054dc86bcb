#include "platform/LargePages.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace rtl {

namespace {

constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
constexpr std::size_t kSmall = std::size_t{4} << 10;

// Mapped blocks handed back are kept for the next buffer that asks for
// memory (the next commit's journal buffers, the next flush's run): memory
// that was touched once is cheap to use again, fresh memory is not. A buffer
// of about a kept block's size takes that block; a larger one is built from
// the whole large pages of smaller kept blocks, moved into it. Bounded in
// count and bytes; past the bound the blocks handed back longest ago are
// unmapped. Every kept block starts on a large-page boundary (mapped so, or
// split from one at such a boundary).
struct TKeptBlock {
    void* Block;
    std::size_t Size;
    // When it was handed back: the oldest go first when room is needed,
    // the newest are moved into a buffer first.
    std::uint64_t Serial;
};
constexpr std::size_t kKeptBlocks = 16;
constexpr std::size_t kKeptBytes = TLargeBuffer::kKeptBytes;
// Constant-initialised: no start-up order to worry about.
constinit std::mutex g_keptLock;
constinit TKeptBlock g_kept[kKeptBlocks] = {};
constinit std::size_t g_keptCount = 0;
constinit std::size_t g_keptBytes = 0;
constinit std::uint64_t g_keptSerial = 0;
// See SetLargeBufferFailFrom.
constinit std::atomic<std::size_t> g_failFrom{0};

bool AtLargePage(const void* p) noexcept { return (reinterpret_cast<std::uintptr_t>(p) & (kLarge - 1)) == 0; }

// Under the lock: takes the oldest kept blocks out, for the caller to unmap,
// until a block of size bytes fits the bound and the table.
void MakeRoom(std::size_t size, TKeptBlock* evicted, std::size_t& evictedCount) noexcept {
    while (g_keptCount > 0 && (g_keptCount == kKeptBlocks || g_keptBytes > kKeptBytes - size)) {
        std::size_t oldest = 0;
        for (std::size_t k = 1; k < g_keptCount; ++k)
            if (g_kept[k].Serial < g_kept[oldest].Serial) oldest = k;
        evicted[evictedCount++] = g_kept[oldest];
        g_keptBytes -= g_kept[oldest].Size;
        g_kept[oldest] = g_kept[--g_keptCount];
    }
}

void GiveBack(void* block, std::size_t size) noexcept {
    // The newest blocks are the likeliest to serve the next phase of work:
    // older ones make room.
    TKeptBlock evicted[kKeptBlocks];
    std::size_t evictedCount = 0;
    bool kept = false;
    if (size <= kKeptBytes) {
        const std::lock_guard<std::mutex> guard(g_keptLock);
        MakeRoom(size, evicted, evictedCount);
        g_kept[g_keptCount++] = TKeptBlock{block, size, ++g_keptSerial};
        g_keptBytes += size;
        kept = true;
    }
    // Unmapped outside the lock.
    for (std::size_t k = 0; k < evictedCount; ++k) ::munmap(evicted[k].Block, evicted[k].Size);
    if (!kept) ::munmap(block, size);
}

bool FailsAsOutOfMemory(std::size_t size) noexcept {
    const std::size_t from = g_failFrom.load(std::memory_order_relaxed);
    return from != 0 && size >= from;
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
        ::munmap(piece + at, n);
    }
}

// A block of at least size bytes (got): a kept block of at most twice that
// (the smallest such; one with a large page or more past the buffer's large
// pages keeps the rest), else, when build is set and kept blocks no larger
// than the buffer hold whole large pages, a fresh block of size bytes with
// them moved to its start (the newest first), each taken whole up to a part
// of a large page, which stays kept: a block that a buffer of its own size
// may ask for again is never split for another. nullptr when neither.
void* TakeKept(std::size_t size, bool build, std::size_t& got, std::size_t& used) noexcept {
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
            if (s >= size && (s / 2 <= size || splits(g_kept[k])) && (best == kKeptBlocks || s < g_kept[best].Size))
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
            g_keptBytes -= got;
            used = got;
            return block;
        }
        if (!build) return nullptr;
        // The block is made of whole large pages (its last one partly past
        // the size asked for), so that the pages moved in fill it up to
        // where its owner fills it.
        const std::size_t asked = size;
        size = (size + kLarge - 1) & ~(kLarge - 1);
        std::size_t taken = 0;
        while (taken < size) {
            std::size_t newest = kKeptBlocks;
            for (std::size_t k = 0; k < g_keptCount; ++k)
                if (g_kept[k].Size >= kLarge && AtLargePage(g_kept[k].Block) && g_kept[k].Size <= asked &&
                    (g_kept[k].Size & ~(kLarge - 1)) <= size - taken &&
                    (newest == kKeptBlocks || g_kept[k].Serial > g_kept[newest].Serial))
                    newest = k;
            if (newest == kKeptBlocks) break;
            TKeptBlock& from = g_kept[newest];
            const std::size_t n = from.Size & ~(kLarge - 1);
            pieces[pieceCount++] = TKeptBlock{from.Block, n, 0};
            taken += n;
            g_keptBytes -= n;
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
        for (std::size_t k = 0; k < pieceCount; ++k) GiveBack(pieces[k].Block, pieces[k].Size);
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
    used = at;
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
      capacity_(std::exchange(other.capacity_, 0)), mapped_(std::exchange(other.mapped_, false)),
      carved_(std::exchange(other.carved_, false)), used_(std::exchange(other.used_, 0)) {}

TLargeBuffer& TLargeBuffer::operator=(TLargeBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
        carved_ = std::exchange(other.carved_, false);
        used_ = std::exchange(other.used_, 0);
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
    size_ = capacity_ = used_ = 0;
    mapped_ = false;
    carved_ = false;
}

void TLargeBuffer::Trim() noexcept {
    if (data_ == nullptr || !mapped_ || carved_) return;
    const std::size_t used = std::max(used_, size_);
    const std::size_t keep = std::min(capacity_, (used + kLarge - 1) & ~(kLarge - 1));
    if (keep == capacity_ || ::munmap(data_ + keep, capacity_ - keep) != 0) return;
    if (keep == 0) {
        data_ = nullptr;
        mapped_ = false;
    }
    capacity_ = keep;
}

void ReleaseKeptLargeBuffers() noexcept {
    TKeptBlock kept[kKeptBlocks];
    std::size_t count = 0;
    {
        const std::lock_guard<std::mutex> guard(g_keptLock);
        count = g_keptCount;
        std::copy(g_kept, g_kept + count, kept);
        g_keptCount = 0;
        g_keptBytes = 0;
    }
    for (std::size_t k = 0; k < count; ++k) ::munmap(kept[k].Block, kept[k].Size);
}

std::size_t KeptLargeBufferBytes() noexcept {
    const std::lock_guard<std::mutex> guard(g_keptLock);
    return g_keptBytes;
}

std::size_t SetLargeBufferFailFrom(std::size_t bytes) noexcept { return g_failFrom.exchange(bytes); }

void TLargeBuffer::Reallocate(std::size_t capacity, std::size_t keep) {
    if (keep > size_) keep = size_;
    if (capacity < keep) capacity = keep;
    if (capacity == 0) {
        Release();
        return;
    }
    if (FailsAsOutOfMemory(capacity)) throw std::bad_alloc();
    const bool mapped = capacity >= kMappedFrom;
    if (mapped) {
        if (capacity > SIZE_MAX - kLarge) throw std::bad_alloc();
        capacity = (capacity + kSmall - 1) & ~(kSmall - 1);
    }
    // A mapped block that grows into fresh memory moves there; a kept block
    // of about the new size takes its bytes by copy. Only a block without
    // bytes to carry is built from smaller kept blocks' pages.
    const bool growing = mapped && mapped_ && keep > 0 && capacity > capacity_;
    void* block = nullptr;
    // The bytes at the start of the new block that hold memory already.
    std::size_t used = 0;
    if (!mapped) {
        block = std::malloc(capacity);
    } else if (std::size_t kept = 0; (block = TakeKept(capacity, !growing, kept, used)) != nullptr) {
        capacity = kept;
    } else {
        block = MapAligned(capacity);
        if (block != nullptr && growing) {
            MovePiece(data_, capacity_, static_cast<std::uint8_t*>(block));
            // The old block's memory now heads the new one, its bytes in
            // place: nothing is copied and no page of it is touched afresh.
            used_ = std::max(used_, size_);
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
    used_ = std::max(used, keep);
}

void TLargeBuffer::Reserve(std::size_t n) {
    if (n <= capacity_) return;
    const std::size_t grown = capacity_ + capacity_ / 2;
    Reallocate(n > grown ? n : grown, size_);
}

void TLargeBuffer::SetSize(std::size_t n) {
    Reserve(n);
    if (size_ > used_) used_ = size_;
    size_ = n;
}

void TLargeBuffer::Append(const void* bytes, std::size_t n) {
    if (n == 0) return;
    if (n > SIZE_MAX - size_) throw std::bad_alloc();
    Reserve(size_ + n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
}

TLargePageRegion::TLargePageRegion(std::size_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX / 2) throw std::bad_alloc();
    size_ = (bytes + kLarge - 1) & ~(kLarge - 1);
    base_ = static_cast<std::uint8_t*>(MapAligned(size_));
    if (base_ == nullptr) throw std::bad_alloc();
}

TLargePageRegion::~TLargePageRegion() { ::munmap(base_, size_); }

std::uint8_t* TLargePageRegion::Take(std::size_t n) noexcept {
    if (n == 0 || n > size_ || FailsAsOutOfMemory(n)) return nullptr;
    n = (n + 63) & ~std::size_t{63};
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < n) continue;
        std::uint8_t* block = base_ + it->first;
        it->first += n;
        it->second -= n;
        if (it->second == 0) free_.erase(it);
        return block;
    }
    if (size_ - top_ < n) return nullptr;
    std::uint8_t* block = base_ + top_;
    top_ += n;
    return block;
}

void TLargePageRegion::Give(std::uint8_t* block, std::size_t n) noexcept {
    if (block == nullptr || n == 0) return;
    n = (n + 63) & ~std::size_t{63};
    std::size_t at = static_cast<std::size_t>(block - base_);
    // Joined with the free ranges it touches; at the top it lowers the top.
    auto next = std::lower_bound(free_.begin(), free_.end(), std::make_pair(at, std::size_t{0}));
    if (next != free_.begin() && std::prev(next)->first + std::prev(next)->second == at) {
        --next;
        at = next->first;
        n += next->second;
        next = free_.erase(next);
    }
    if (next != free_.end() && at + n == next->first) {
        n += next->second;
        next = free_.erase(next);
    }
    if (at + n == top_) {
        top_ = at;
        return;
    }
    try {
        free_.insert(next, {at, n});
    } catch (...) {
        // No room to list it: the range stays unused until the region goes.
    }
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
