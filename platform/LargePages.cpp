#include "platform/LargePages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace rtl {

namespace {

constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
constexpr std::size_t kSmall = std::size_t{4} << 10;

// Mapped blocks handed back are kept for the next buffer of about their size
// (a table opened again, the next phase of work): memory that was touched
// once is cheap to use again, fresh memory is not. Bounded in count and
// bytes; past the bound the blocks handed back longest ago are unmapped.
struct TKeptBlock {
    void* Block;
    std::size_t Size;
    // When it was handed back: the oldest go first when room is needed.
    std::uint64_t Serial;
};
constexpr std::size_t kKeptBlocks = 32;
constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
// Constant-initialised: no start-up order to worry about.
constinit std::mutex g_keptLock;
constinit TKeptBlock g_kept[kKeptBlocks] = {};
constinit std::size_t g_keptCount = 0;
constinit std::size_t g_keptBytes = 0;
constinit std::uint64_t g_keptSerial = 0;

// A kept block of at least size bytes and at most twice that, the smallest
// such; nullptr when none.
void* TakeKept(std::size_t size, std::size_t& got) noexcept {
    const std::lock_guard<std::mutex> guard(g_keptLock);
    std::size_t best = kKeptBlocks;
    for (std::size_t k = 0; k < g_keptCount; ++k) {
        const std::size_t s = g_kept[k].Size;
        if (s >= size && s / 2 <= size && (best == kKeptBlocks || s < g_kept[best].Size)) best = k;
    }
    if (best == kKeptBlocks) return nullptr;
    void* block = g_kept[best].Block;
    got = g_kept[best].Size;
    g_keptBytes -= got;
    g_kept[best] = g_kept[--g_keptCount];
    return block;
}

void GiveBack(void* block, std::size_t size) noexcept {
    // The newest blocks are the likeliest to serve the next phase of work
    // (the same table again, at its present size): older ones make room.
    TKeptBlock evicted[kKeptBlocks];
    std::size_t evictedCount = 0;
    bool kept = false;
    {
        const std::lock_guard<std::mutex> guard(g_keptLock);
        if (size <= kKeptBytes) {
            while (g_keptCount == kKeptBlocks || size > kKeptBytes - g_keptBytes) {
                std::size_t oldest = 0;
                for (std::size_t k = 1; k < g_keptCount; ++k)
                    if (g_kept[k].Serial < g_kept[oldest].Serial) oldest = k;
                evicted[evictedCount++] = g_kept[oldest];
                g_keptBytes -= g_kept[oldest].Size;
                g_kept[oldest] = g_kept[--g_keptCount];
            }
            g_kept[g_keptCount++] = TKeptBlock{block, size, ++g_keptSerial};
            g_keptBytes += size;
            kept = true;
        }
    }
    // Unmapped outside the lock.
    for (std::size_t k = 0; k < evictedCount; ++k) ::munmap(evicted[k].Block, evicted[k].Size);
    if (!kept) ::munmap(block, size);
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
      carved_(std::exchange(other.carved_, false)) {}

TLargeBuffer& TLargeBuffer::operator=(TLargeBuffer&& other) noexcept {
    if (this != &other) {
        Release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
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
    size_ = capacity_ = 0;
    mapped_ = false;
    carved_ = false;
}

void TLargeBuffer::Reallocate(std::size_t capacity, std::size_t keep) {
    if (keep > size_) keep = size_;
    if (capacity < keep) capacity = keep;
    if (capacity == 0) {
        Release();
        return;
    }
    const bool mapped = capacity >= kMappedFrom;
    if (mapped) {
        if (capacity > SIZE_MAX - kLarge) throw std::bad_alloc();
        capacity = (capacity + kSmall - 1) & ~(kSmall - 1);
    }
    void* block = nullptr;
    if (!mapped) {
        block = std::malloc(capacity);
    } else if (std::size_t kept = 0; (block = TakeKept(capacity, kept)) != nullptr) {
        capacity = kept;
    } else {
        block = MapAligned(capacity);
        if (block != nullptr && mapped_ && keep > 0 && capacity > capacity_ && MoveInto(data_, capacity_, block)) {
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
