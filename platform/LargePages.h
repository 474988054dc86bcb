#pragma once
// Memory for large buffers that are filled soon after they are made.
//
// On a virtual machine the first touch of fresh memory costs a fault per
// 4 KB page, and such faults are expensive; a 2 MB large page costs one. So
// large buffers are mapped on their own, aligned to large pages and advised
// to use them, and their owners keep them for reuse rather than handing the
// memory back and faulting it in again.
// Fresh memory that is about to be filled can be faulted in ahead on a
// background worker (the cost is paid in parallel with the owner's work).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtl {

// Asks the system to back the block with large pages where it can: a large
// block filled at once then costs a few faults instead of one per 4 KB page.
// Only advice: nothing changes for the caller, and a refusal is ignored.
void AdviseLargePages(void* block, std::size_t size) noexcept;

// A growable byte buffer. Capacities from kMappedFrom on are mapped on their
// own, start on a large-page boundary and are advised to use large pages;
// smaller ones come from the heap. A mapped block handed back is kept, up to
// a bound for the whole process (the newest kept first), for the next
// buffers: one of about its size takes it whole; a larger one, or one laid
// out otherwise, with no bytes to carry over, is built from the whole large
// pages of kept blocks (moved into it, so they stay large pages) and fresh
// memory for the rest.
// Bytes past the size are not initialised (a reused block holds what its
// last owner left). Allocation failures raise std::bad_alloc and leave the
// buffer unchanged. Move-only; one buffer is not thread-safe, different
// buffers may be used on different threads.
class TLargeBuffer {
public:
    static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;
    // Capacities mapped on their own for Make.
    static constexpr std::size_t kGroupMappedFrom = std::size_t{256} << 10;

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
    // As Reallocate(capacity, 0) for an owner that hands its blocks back
    // together (see KeepLargeBuffers) and fills about the first fill bytes
    // soon: the memory (mapped from kGroupMappedFrom on) comes from blocks
    // handed back together, and only the first fill bytes are built from
    // their pages; the rest stays kept.
    void Make(std::size_t capacity, std::size_t fill);
    // Room for at least n bytes, the contents kept; grows at least by half
    // so that appending one piece at a time stays linear.
    void Reserve(std::size_t n);
    // The size becomes n (room made as by Reserve); new bytes are not set.
    void SetSize(std::size_t n);
    void Append(const void* bytes, std::size_t n);
    // Size 0; the memory stays for reuse.
    void Clear() noexcept { size_ = 0; }
    // Hands the memory back.
    void Release() noexcept;
    // Has the large pages that bytes [from, to) of a mapped block lie on
    // faulted in on the process's background worker, front to back, while
    // the owner fills the block from its front: fresh memory costs a fault
    // and the zeroing of each page at first touch, and the worker pays that
    // in parallel. The contents never change (the system only backs the
    // pages), so the owner may write them meanwhile. Nothing for heap or
    // carved memory, or where the system cannot do it.
    void FaultAhead(std::size_t from, std::size_t to) noexcept;
    // A mapped block keeps its first n bytes, and at least those it took
    // from kept blocks (rounded up to whole large pages), and hands the rest
    // (a large page or more, or all of it) to the system, not to the kept
    // blocks: nobody touched it, so it would save the next buffer nothing.
    // Nothing for heap or carved memory; the size is cut to the capacity.
    void Trim(std::size_t n) noexcept;

private:
    friend class TLargeBufferArena;
    // Reallocate from blocks handed back together (group) or one by one; a
    // group's block builds at most its first fill bytes from kept pages.
    void Remake(std::size_t capacity, std::size_t keep, std::size_t fill, bool group);
    friend void KeepLargeBuffers(std::vector<TLargeBuffer>& buffers, std::size_t room, bool lowerBound) noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    // The first bytes of a mapped block that came from kept blocks.
    std::size_t warm_ = 0;
    bool mapped_ = false;
    // The memory belongs to an arena (see TLargeBufferArena).
    bool carved_ = false;
};

// Hands back the blocks of one owner together (the memory of a closing table
// cache): they are kept whole, in place of blocks handed back together
// before, for buffers made with TLargeBuffer::Make (the next cache, laid out
// alike or not, fills memory touched before). Blocks handed back one by one
// (Release) serve buffers made one by one (Reallocate), within a bound of
// their own, so that neither kind takes the memory the other asks for
// again. The group handed back last with mapped blocks sets the bound of
// its kind: its bytes, or room when that is more (what the owner's next
// buffers will ask for: a closing cache's whole table, which the next cache
// of that table fills when it reads it all), so that blocks handed back
// before stay for them. An owner that lives on (a cache laid out anew, which
// asks for its memory again at once) passes lowerBound false: the bound
// then only rises. The buffers are left empty. Thread-safe.
void KeepLargeBuffers(std::vector<TLargeBuffer>& buffers, std::size_t room = 0, bool lowerBound = true) noexcept;
// Unmaps every kept block and ends the bound of groups; buffers in use stay.
// The background worker is stopped and joined first (the next buffer that
// asks for one starts it again). Called when the engine stops. Thread-safe.
void ReleaseKeptLargeBuffers() noexcept;
// The bytes of the blocks kept now. Thread-safe.
std::size_t KeptLargeBufferBytes() noexcept;
// An owner about to hand back blocks of held bytes together (a closing table
// cache), whose next owner will fill room bytes (its whole table): blocks
// are kept for that room, fresh memory (at most fresh bytes, in whole large
// pages) mapped for the part that neither held nor the blocks kept now
// cover, and faulted in on the background worker while the owner finishes
// (its close waits on the disk). The bound of blocks handed back together
// rises to hold it. Thread-safe.
void PrepareKeptRoom(std::size_t room, std::size_t held, std::size_t fresh) noexcept;
// The bytes queued for, or being faulted in by, the background worker.
// Thread-safe.
std::size_t BackgroundFaultBytes() noexcept;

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
