#pragma once
// Memory for large buffers that are filled soon after they are made.
//
// On a virtual machine the first touch of fresh memory costs a fault per
// 4 KB page, and such faults are expensive; a 2 MB large page costs one. So
// large buffers are mapped on their own, aligned to large pages and advised
// to use them, and a few of them are kept for reuse (within a small bound)
// rather than handing the memory back and faulting it in again.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace rtl {

// Asks the system to back the block with large pages where it can: a large
// block filled at once then costs a few faults instead of one per 4 KB page.
// Only advice: nothing changes for the caller, and a refusal is ignored.
void AdviseLargePages(void* block, std::size_t size) noexcept;

// A growable byte buffer. Capacities from kMappedFrom on are mapped on their
// own, start on a large-page boundary and are advised to use large pages;
// smaller ones come from the heap. A mapped block handed back is kept, up to
// a bound for the whole process (kKeptBytes in all, the newest kept first),
// for the next buffers: one of about its size takes it whole; a larger one
// with no bytes to carry over is built from the whole large pages of kept
// blocks no larger than itself (moved into it) and fresh memory for the rest.
// Nothing is faulted in ahead: memory is backed when its owner first touches
// it, and the engine starts no thread for it.
// Bytes past the size are not initialised (a reused block holds what its
// last owner left). Allocation failures raise std::bad_alloc and leave the
// buffer unchanged. Move-only; one buffer is not thread-safe, different
// buffers may be used on different threads.
class TLargeBuffer {
public:
    static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
    // The most bytes of blocks handed back that the process keeps.
    static constexpr std::size_t kKeptBytes = std::size_t{32} << 20;

    TLargeBuffer() = default;
    ~TLargeBuffer() { Release(); }
    TLargeBuffer(const TLargeBuffer&) = delete;
    TLargeBuffer& operator=(const TLargeBuffer&) = delete;
    TLargeBuffer(TLargeBuffer&& other) noexcept;
    TLargeBuffer& operator=(TLargeBuffer&& other) noexcept;

    std::uint8_t* Data() const noexcept { return data_; }
    std::size_t Size() const noexcept { return size_; }
    std::size_t Capacity() const noexcept { return capacity_; }

    // A new block of at least capacity bytes (never below the size) holding
    // the first keep bytes of the old one; the size becomes keep. A mapped
    // block that grows into fresh memory is moved there rather than copied,
    // so the memory it had touched stays in use.
    void Reallocate(std::size_t capacity, std::size_t keep);
    // Room for at least n bytes, the contents kept; grows at least by half
    // so that appending one piece at a time stays linear.
    void Reserve(std::size_t n);
    // The size becomes n (room made as by Reserve); new bytes are not set.
    void SetSize(std::size_t n);
    void Append(const void* bytes, std::size_t n);
    // Size 0; the memory stays for reuse.
    void Clear() noexcept {
        if (size_ > used_) used_ = size_;
        size_ = 0;
    }
    // Hands the memory back.
    void Release() noexcept;
    // Hands the large pages of a mapped block past those it used (up to the
    // largest size it had, or that held memory when it came) back to the
    // system; the capacity shrinks to what stays (0 when nothing does), the
    // bytes stay. Room reserved for a bound that the buffer did not fill
    // then takes no room among the kept blocks when it is handed back. Heap
    // and carved buffers stay as they are.
    void Trim() noexcept;

private:
    friend class TLargeBufferArena;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
    // The memory belongs to an arena (see TLargeBufferArena).
    bool carved_ = false;
    // The bytes from the start that hold memory (see Trim): the largest
    // size before the current one, or what the block held when it came.
    std::size_t used_ = 0;
};

// Unmaps every kept block; buffers in use stay. Called when the engine
// stops. Thread-safe.
void ReleaseKeptLargeBuffers() noexcept;
// The bytes of the blocks kept now. Thread-safe.
std::size_t KeptLargeBufferBytes() noexcept;
// For tests: from now on, every new block of at least bytes bytes fails as
// memory running out does (std::bad_alloc; a region's Take gives nullptr);
// 0 turns it off. Returns the
// setting before (see rtl::ScopedHook). Thread-safe.
std::size_t SetLargeBufferFailFrom(std::size_t bytes) noexcept;

// Memory for many blocks of a few sizes, taken and handed back in any order
// within a bound (the pages of the record caches): one range of address
// space reserved at once and advised to use large pages, backed only as its
// blocks are first touched, so that filling it costs a fault per large page
// rather than per 4 KB page. A block handed back serves the next one that
// fits. Not thread-safe.
class TLargePageRegion {
public:
    // Reserves bytes (rounded up to whole large pages); raises std::bad_alloc
    // when the system refuses.
    explicit TLargePageRegion(std::size_t bytes);
    ~TLargePageRegion();
    TLargePageRegion(const TLargePageRegion&) = delete;
    TLargePageRegion& operator=(const TLargePageRegion&) = delete;

    // A block of at least n bytes (0 < n), aligned to 64 bytes, holding
    // whatever its last user left; nullptr when no free range holds it.
    std::uint8_t* Take(std::size_t n) noexcept;
    // Hands back a block Take gave for the same n.
    void Give(std::uint8_t* block, std::size_t n) noexcept;
    std::size_t Size() const noexcept { return size_; }

private:
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
    // Blocks are taken from top_ on when no free range holds them.
    std::size_t top_ = 0;
    // Free ranges below top_ (offset, length), in the order of their offsets,
    // none touching another.
    std::vector<std::pair<std::size_t, std::size_t>> free_;
};

// Memory for many small buffers that are let go together (the pending
// writes of one commit): carved one after another out of blocks, which the
// arena keeps until it is destroyed. The first block is a small one from
// the heap (most arenas carve a few pieces); the others are mapped blocks of
// kBlock bytes: fresh heap memory costs a fault per 4 KB page, a mapped
// block is backed by large pages and, handed back, serves the next arena of
// the process.
// A carved buffer does not own its memory: it must be gone, or no longer
// used, when the arena is reset or destroyed; it moves into memory of its
// own when it grows past its capacity. Not thread-safe.
class TLargeBufferArena {
public:
    static constexpr std::size_t kFirstBlock = std::size_t{256} << 10;
    static constexpr std::size_t kBlock = std::size_t{4} << 20;

    TLargeBufferArena() = default;
    TLargeBufferArena(const TLargeBufferArena&) = delete;
    TLargeBufferArena& operator=(const TLargeBufferArena&) = delete;

    // An empty buffer with room for n bytes, carved from the arena (n up to
    // kFirstBlock / 4; larger ones get memory of their own).
    TLargeBuffer Carve(std::size_t n);
    // Every carved buffer is gone: their memory serves the next ones.
    void Reset() noexcept {
        block_ = 0;
        used_ = 0;
    }

private:
    std::vector<TLargeBuffer> blocks_;
    // The block carved from now, and the bytes of it in use.
    std::size_t block_ = 0;
    std::size_t used_ = 0;
};

}  // namespace rtl
