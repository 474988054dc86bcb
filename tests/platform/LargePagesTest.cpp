#include "platform/LargePages.h"
#include "support/BackgroundFaults.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Growing piece by piece across the heap/mapped boundary, reallocating to a
// smaller block, and reusing the memory after Clear: the bytes kept are the
// bytes written, and mapped blocks start on a large-page boundary.
TEST(LargeBuffer, KeepsItsBytesThroughGrowthReallocationAndReuse) {
    const std::size_t pieces[] = {1, 4095, 70000, 300001};
    for (const std::size_t piece : pieces) {
        SCOPED_TRACE(piece);
        rtl::TLargeBuffer buffer;
        std::vector<std::uint8_t> model;
        while (model.size() < 3 * rtl::TLargeBuffer::kMappedFrom + 12345 && model.size() < 200 * piece) {
            const std::vector<std::uint8_t> bytes = Pattern(piece, static_cast<std::uint8_t>(model.size() * 7));
            buffer.Append(bytes.data(), bytes.size());
            model.insert(model.end(), bytes.begin(), bytes.end());
            ASSERT_EQ(buffer.Size(), model.size());
            ASSERT_GE(buffer.Capacity(), buffer.Size());
            if (buffer.Capacity() >= rtl::TLargeBuffer::kMappedFrom) {
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(buffer.Data()) % (std::uintptr_t{2} << 20), 0u);
            }
        }
        ASSERT_EQ(0, std::memcmp(buffer.Data(), model.data(), model.size()));

        const std::size_t keep = model.size() / 3;
        buffer.Reallocate(keep + 10, keep);
        ASSERT_EQ(buffer.Size(), keep);
        ASSERT_GE(buffer.Capacity(), keep + 10);
        ASSERT_EQ(0, std::memcmp(buffer.Data(), model.data(), keep));

        const std::uint8_t* memory = buffer.Data();
        const std::size_t capacity = buffer.Capacity();
        buffer.Clear();
        buffer.SetSize(capacity);
        EXPECT_EQ(buffer.Data(), memory);  // reused, not made anew
        EXPECT_EQ(buffer.Capacity(), capacity);

        rtl::TLargeBuffer moved = std::move(buffer);
        EXPECT_EQ(moved.Data(), memory);
        EXPECT_EQ(buffer.Data(), nullptr);
        EXPECT_EQ(buffer.Capacity(), 0u);
        moved.Release();
        EXPECT_EQ(moved.Size(), 0u);
        EXPECT_EQ(moved.Data(), nullptr);
    }
}

TEST(LargeBuffer, AMappedBlockHandedBackServesTheNextBufferOfAboutItsSize) {
    // A size no other test uses, so that no other kept block fits better.
    const std::size_t size = 3 * rtl::TLargeBuffer::kMappedFrom + 7 * 4096;
    const std::uint8_t* memory = nullptr;
    {
        rtl::TLargeBuffer first;
        first.Reallocate(size, 0);
        memory = first.Data();
    }
    rtl::TLargeBuffer tooSmall;  // far smaller: not given a block twice its size
    tooSmall.Reallocate(size / 3, 0);
    EXPECT_NE(tooSmall.Data(), memory);
    rtl::TLargeBuffer second;
    second.Reallocate(size - 100, 0);
    EXPECT_EQ(second.Data(), memory);
    EXPECT_GE(second.Capacity(), size);
    rtl::TLargeBuffer third;  // the block is taken: this one is new
    third.Reallocate(size, 0);
    EXPECT_NE(third.Data(), memory);
}

// A mapped block that grows past every kept block moves into its new memory:
// its bytes come along, at the start of a block on a large-page boundary,
// and the buffer keeps growing and shrinking on top of them.
TEST(LargeBuffer, AGrowingMappedBlockKeepsItsBytesWhenItMoves) {
    // Sizes no other test uses, so that no kept block serves them.
    const std::size_t first = 5 * rtl::TLargeBuffer::kMappedFrom + 12345;
    rtl::TLargeBuffer buffer;
    const std::vector<std::uint8_t> model = Pattern(first, 17);
    buffer.Append(model.data(), model.size());
    for (const std::size_t grown : {first * 2 + 999, first * 5 + 4321}) {
        SCOPED_TRACE(grown);
        buffer.Reserve(grown);
        ASSERT_GE(buffer.Capacity(), grown);
        ASSERT_EQ(buffer.Size(), model.size());
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(buffer.Data()) % (std::uintptr_t{2} << 20), 0u);
        ASSERT_EQ(0, std::memcmp(buffer.Data(), model.data(), model.size()));
        // The memory past the moved bytes is usable.
        std::memset(buffer.Data() + model.size(), 0xEE, grown - model.size());
        ASSERT_EQ(0, std::memcmp(buffer.Data(), model.data(), model.size()));
    }
    buffer.Reallocate(first / 2, first / 3);
    ASSERT_EQ(buffer.Size(), first / 3);
    EXPECT_EQ(0, std::memcmp(buffer.Data(), model.data(), first / 3));
}

// Past the process's bound, the blocks handed back longest ago make room for
// the newest: three blocks of 26 MB (two fit the bound of 64 MB) handed back
// one after another leave the last two kept.
TEST(LargeBuffer, TheNewestBlocksHandedBackAreKeptPastTheBound) {
    const std::size_t size = (std::size_t{26} << 20) + 5 * 4096;
    const std::uint8_t* memory[3] = {};
    {
        rtl::TLargeBuffer blocks[3];
        for (int k = 0; k < 3; ++k) {
            blocks[k].Reallocate(size, 0);
            memory[k] = blocks[k].Data();
        }
        for (auto& block : blocks) block.Release();  // oldest first
    }
    rtl::TLargeBuffer first, second;
    first.Reallocate(size, 0);
    second.Reallocate(size, 0);
    EXPECT_TRUE((first.Data() == memory[1] && second.Data() == memory[2]) ||
                (first.Data() == memory[2] && second.Data() == memory[1]));
}

constexpr std::size_t kLargePage = std::size_t{2} << 20;

bool AtLargePage(const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p) % kLargePage == 0; }

// Blocks handed back together serve buffers made for such owners, laid out
// otherwise: one of about a kept block's size takes it (the rest past its
// large pages stays kept), one larger than any is built from the whole large
// pages of kept blocks, up to what its owner fills, and fresh memory. Every
// byte of the new buffers is usable and holds what is written, whatever the
// kept memory held before. Buffers made one by one do not take them.
TEST(LargeBuffer, BuffersLaidOutOtherwiseAreBuiltFromKeptBlocks) {
    rtl::ReleaseKeptLargeBuffers();
    const std::size_t sizes[] = {5 * kLargePage + 3 * 4096, 3 * kLargePage, 7 * kLargePage + 12345};
    std::vector<rtl::TLargeBuffer> group(3);
    std::vector<const std::uint8_t*> memory;
    std::size_t groupBytes = 0;
    for (std::size_t k = 0; k < group.size(); ++k) {
        const std::vector<std::uint8_t> bytes = Pattern(sizes[k], static_cast<std::uint8_t>(k + 1));
        group[k].Append(bytes.data(), bytes.size());
        memory.push_back(group[k].Data());
        groupBytes += group[k].Capacity();
    }
    rtl::KeepLargeBuffers(group);
    EXPECT_TRUE(group.empty());
    ASSERT_EQ(rtl::KeptLargeBufferBytes(), groupBytes);
    rtl::TLargeBuffer single;
    single.Reallocate(3 * kLargePage, 0);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), groupBytes);

    // About the size of the second block: that block, whole.
    rtl::TLargeBuffer same;
    same.Make(3 * kLargePage - 5000, 0);
    EXPECT_EQ(same.Data(), memory[1]);
    // Far smaller than the others: the first two large pages of the smallest
    // that has more, in place; the rest of it stays kept.
    rtl::TLargeBuffer head;
    head.Make(2 * kLargePage - 100, 0);
    EXPECT_EQ(head.Data(), memory[0]);
    EXPECT_EQ(head.Capacity(), 2 * kLargePage);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), groupBytes - same.Capacity() - head.Capacity());

    // Larger than any kept block, filled a little past 8 large pages: built
    // of whole large pages, the 7 of the third block and two of the first.
    const std::size_t large = 16 * kLargePage + 777;
    rtl::TLargeBuffer built;
    built.Make(large, 8 * kLargePage + 5);
    EXPECT_EQ(built.Capacity(), 17 * kLargePage);
    EXPECT_TRUE(AtLargePage(built.Data()));
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), (sizes[0] - 4 * kLargePage) + (sizes[2] - 7 * kLargePage + 4095) / 4096 * 4096);
    // Filled to all of it: every whole large page kept.
    rtl::TLargeBuffer rest;
    rest.Make(4 * kLargePage, 4 * kLargePage);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), (sizes[0] - 5 * kLargePage) + (sizes[2] - 7 * kLargePage + 4095) / 4096 * 4096);
    for (rtl::TLargeBuffer* b : {&same, &head, &built, &rest}) {
        const std::vector<std::uint8_t> bytes = Pattern(b->Capacity(), 77);
        b->SetSize(b->Capacity());
        std::memcpy(b->Data(), bytes.data(), bytes.size());
        ASSERT_EQ(0, std::memcmp(b->Data(), bytes.data(), bytes.size()));
    }
    // A built block handed back serves again, and grows with its bytes
    // (moved a piece at a time: it is made of several mappings).
    const std::uint8_t* builtMemory = built.Data();
    built.Release();
    rtl::TLargeBuffer again;
    const std::vector<std::uint8_t> bytes = Pattern(large - 1000, 5);
    again.Append(bytes.data(), bytes.size());
    EXPECT_EQ(again.Data(), builtMemory);
    again.Reserve(3 * large);
    ASSERT_EQ(again.Size(), bytes.size());
    EXPECT_EQ(0, std::memcmp(again.Data(), bytes.data(), bytes.size()));
    rtl::ReleaseKeptLargeBuffers();
}

// Blocks handed back together are kept whole, in place of an earlier group,
// beside the bound of blocks handed back one by one (64 MB); the engine's
// stop lets every kept block go. Blocks are only mapped here, never touched.
TEST(LargeBuffer, KeptMemoryStaysWithinItsBound) {
    rtl::ReleaseKeptLargeBuffers();
    const std::size_t bound = std::size_t{64} << 20;
    auto blocks = [](std::size_t count, std::size_t size) {
        std::vector<rtl::TLargeBuffer> made(count);
        for (rtl::TLargeBuffer& b : made) b.Reallocate(size, 0);
        return made;
    };
    // Made before any is handed back, so that none is made from another.
    std::vector<rtl::TLargeBuffer> big = blocks(4, 25 * kLargePage);  // 200 MB
    std::vector<rtl::TLargeBuffer> single = blocks(12, 8 * kLargePage);
    std::vector<rtl::TLargeBuffer> small = blocks(2, 5 * kLargePage);
    rtl::TLargeBuffer huge;
    huge.Reallocate(bound + 4096, 0);
    rtl::KeepLargeBuffers(big);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 100 * kLargePage);
    // Single blocks fill their own bound, the oldest making room.
    for (rtl::TLargeBuffer& b : single) b.Release();
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 100 * kLargePage + bound);
    // A smaller group takes the place of the larger one.
    rtl::KeepLargeBuffers(small);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 10 * kLargePage + bound);
    // A group without mapped blocks changes nothing.
    std::vector<rtl::TLargeBuffer> heap(2);
    heap[0].Append("abc", 3);
    rtl::KeepLargeBuffers(heap);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 10 * kLargePage + bound);
    // A single buffer larger than the bound is not kept.
    huge.Release();
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 10 * kLargePage + bound);
    rtl::ReleaseKeptLargeBuffers();
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 0u);
}

// A single buffer larger than every kept single block is built from the
// whole large pages of the smaller ones (a part of a large page stays kept),
// not from blocks handed back together; every byte of it holds what is
// written, and handed back it serves the next buffer of its size whole. A
// larger block that it would not take whole is never split for it.
TEST(LargeBuffer, ASingleBufferIsBuiltFromSmallerKeptBlocks) {
    const std::size_t tail = 4096;
    rtl::ReleaseKeptLargeBuffers();
    {
        rtl::TLargeBuffer larger;
        larger.Reallocate(kLargePage + kLargePage / 2 + tail, 0);
        larger.Release();
        rtl::TLargeBuffer smaller;
        smaller.Reallocate(kLargePage / 2 + kLargePage / 8, 0);
        EXPECT_EQ(rtl::KeptLargeBufferBytes(), kLargePage + kLargePage / 2 + tail);
    }
    rtl::ReleaseKeptLargeBuffers();
    std::vector<rtl::TLargeBuffer> group(1);
    group[0].Reallocate(12 * kLargePage, 0);
    {
        rtl::TLargeBuffer two, three;
        two.Reallocate(2 * kLargePage, 0);
        three.Reallocate(3 * kLargePage + tail, 0);
        three.Release();
        two.Release();
    }
    rtl::KeepLargeBuffers(group);
    const std::size_t kept = rtl::KeptLargeBufferBytes();
    ASSERT_EQ(kept, 17 * kLargePage + tail);
    rtl::TLargeBuffer built;
    const std::vector<std::uint8_t> bytes = Pattern(6 * kLargePage - 5000, 3);
    built.Reallocate(bytes.size(), 0);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), kept - 5 * kLargePage);
    ASSERT_GE(built.Capacity(), bytes.size());
    EXPECT_TRUE(AtLargePage(built.Data()));
    built.Append(bytes.data(), bytes.size());
    EXPECT_EQ(0, std::memcmp(built.Data(), bytes.data(), bytes.size()));
    const std::uint8_t* memory = built.Data();
    built.Release();
    rtl::TLargeBuffer again;
    again.Reallocate(bytes.size(), 0);
    EXPECT_EQ(again.Data(), memory);
    rtl::ReleaseKeptLargeBuffers();
}

// The bound of blocks handed back together is the last group's bytes, or
// the room its owner names when that is more (a closing cache's whole
// table); an owner that lives on (a cache laid out anew) never lowers it.
// Blocks are only mapped here, never touched.
TEST(LargeBuffer, GroupBoundFollowsRoomAndOwnersThatLiveOn) {
    struct Case {
        const char* Name;
        std::size_t Room;
        bool LowerBound;
        // Large pages kept after the 100-page group, then a 10-page one.
        std::size_t Kept;
    };
    const Case cases[] = {
        {"the smaller group sets the bound", 0, true, 10},
        {"room below the group changes nothing", 4 * kLargePage, true, 10},
        {"room keeps earlier blocks up to it", 60 * kLargePage, true, 60},
        {"room past both keeps them all", 200 * kLargePage, true, 110},
        {"an owner that lives on keeps the bound", 0, false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        rtl::ReleaseKeptLargeBuffers();
        std::vector<rtl::TLargeBuffer> big(4), small(2);
        for (rtl::TLargeBuffer& b : big) b.Reallocate(25 * kLargePage, 0);
        for (rtl::TLargeBuffer& b : small) b.Reallocate(5 * kLargePage, 0);
        rtl::KeepLargeBuffers(big);
        ASSERT_EQ(rtl::KeptLargeBufferBytes(), 100 * kLargePage);
        rtl::KeepLargeBuffers(small, c.Room, c.LowerBound);
        // Whole blocks go, the oldest first: the bound is met or undershot
        // by less than a block.
        const std::size_t kept = rtl::KeptLargeBufferBytes();
        EXPECT_LE(kept, c.Kept * kLargePage);
        EXPECT_GT(kept + 25 * kLargePage, c.Kept * kLargePage);
        EXPECT_GE(kept, 10 * kLargePage);
        // The next group of an owner that does not name room sets the bound again.
        std::vector<rtl::TLargeBuffer> last(1);
        last[0].Reallocate(kLargePage, 0);
        rtl::KeepLargeBuffers(last);
        EXPECT_EQ(rtl::KeptLargeBufferBytes(), kLargePage);
    }
    rtl::ReleaseKeptLargeBuffers();
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 0u);
}

// Trim keeps a mapped block's first large pages with their bytes (at least
// those taken from kept blocks) and lets the rest go to the system; heap
// memory and a trim past the capacity stay as they are, a trim of fresh
// memory to nothing empties the buffer.
TEST(LargeBuffer, TrimKeepsTheFirstLargePages) {
    rtl::ReleaseKeptLargeBuffers();
    rtl::TLargeBuffer empty;
    empty.Reallocate(3 * kLargePage, 0);
    rtl::TLargeBuffer buffer;
    const std::vector<std::uint8_t> bytes = Pattern(6 * kLargePage + 100, 9);
    buffer.Append(bytes.data(), bytes.size());
    const std::uint8_t* memory = buffer.Data();
    const std::size_t capacity = buffer.Capacity();
    buffer.Trim(capacity + 1);
    EXPECT_EQ(buffer.Capacity(), capacity);
    buffer.Trim(kLargePage + 1);
    EXPECT_EQ(buffer.Data(), memory);
    EXPECT_EQ(buffer.Capacity(), 2 * kLargePage);
    EXPECT_EQ(buffer.Size(), 2 * kLargePage);
    EXPECT_EQ(0, std::memcmp(buffer.Data(), bytes.data(), 2 * kLargePage));
    std::vector<rtl::TLargeBuffer> group(1);
    group[0] = std::move(buffer);
    rtl::KeepLargeBuffers(group);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 2 * kLargePage);
    // A block built from kept pages keeps them whatever the trim asks.
    rtl::TLargeBuffer warm;
    warm.Make(5 * kLargePage, 5 * kLargePage);
    warm.SetSize(5 * kLargePage);
    warm.Trim(0);
    EXPECT_EQ(warm.Capacity(), 2 * kLargePage);
    // Fresh memory: none of it taken from kept blocks.
    empty.Trim(0);
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(empty.Capacity(), 0u);
    rtl::TLargeBuffer heap;
    heap.Append("abc", 3);
    heap.Trim(0);
    EXPECT_EQ(heap.Size(), 3u);
    EXPECT_EQ(0, std::memcmp(heap.Data(), "abc", 3));
    rtl::ReleaseKeptLargeBuffers();
}

// Pieces carved from an arena hold their own bytes side by side, past the
// first block into mapped ones; a piece that grows moves into memory of its
// own with its bytes, one too large for the arena gets its own at once, and
// after a reset the same memory is carved again.
TEST(LargeBufferArena, PiecesKeepTheirBytesGrowOutAndAreCarvedAgainAfterAReset) {
    rtl::TLargeBufferArena arena;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<rtl::TLargeBuffer> pieces;
        std::vector<std::vector<std::uint8_t>> models;
        std::size_t carved = 0;
        for (std::size_t k = 0; carved < rtl::TLargeBufferArena::kFirstBlock + 2 * rtl::TLargeBufferArena::kBlock;
             ++k) {
            // Odd sizes, now and then one the arena does not take.
            const std::size_t n = k % 97 == 5 ? rtl::TLargeBufferArena::kFirstBlock / 4 + 1 : 1 + (k * 7919) % 20000;
            pieces.push_back(arena.Carve(n));
            ASSERT_GE(pieces.back().Capacity(), n);
            ASSERT_EQ(pieces.back().Size(), 0u);
            models.push_back(Pattern(n, static_cast<std::uint8_t>(k)));
            pieces.back().Append(models.back().data(), n);
            carved += n;
        }
        const std::uint8_t* first = pieces[0].Data();
        for (std::size_t k = 0; k < pieces.size(); k += 3) {
            // Every third piece grows out of the arena.
            const std::vector<std::uint8_t> more = Pattern(5000, 99);
            pieces[k].Append(more.data(), more.size());
            models[k].insert(models[k].end(), more.begin(), more.end());
        }
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            ASSERT_EQ(pieces[k].Size(), models[k].size()) << k;
            ASSERT_EQ(0, std::memcmp(pieces[k].Data(), models[k].data(), models[k].size())) << k;
        }
        pieces.clear();
        arena.Reset();
        rtl::TLargeBuffer again = arena.Carve(10);
        EXPECT_EQ(again.Data(), first);
        rtl::TLargeBuffer next = arena.Carve(10);
        EXPECT_EQ(next.Data(), again.Data() + 16);
        again.Release();
        next.Release();
        arena.Reset();
    }
}

// --- background faulting ------------------------------------------------------

// The bytes of [p, p + n) (whole 4 KB pages) that are backed by memory.
std::size_t ResidentBytes(const void* p, std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((n + page - 1) / page);
    if (::mincore(const_cast<void*>(p), n, in.data()) != 0) return SIZE_MAX;
    std::size_t resident = 0;
    for (const unsigned char c : in) resident += (c & 1) * page;
    return resident;
}

// Whether the background worker can back memory here: on x86 it touches
// the pages; elsewhere it asks the system, which older kernels refuse.
bool SystemPopulates() {
#if defined(__x86_64__) || defined(__i386__)
    return true;
#elif defined(MADV_POPULATE_WRITE)
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool ok = p != MAP_FAILED && ::madvise(p, 4096, MADV_POPULATE_WRITE) == 0;
    if (p != MAP_FAILED) ::munmap(p, 4096);
    return ok;
#else
    return false;
#endif
}

// The worker backs exactly the large pages asked for (not the rest of the
// block, nor heap memory) and never changes a byte, while the owner writes
// the front of the block at the same time.
TEST(LargeBuffer, FaultingAheadBacksTheLargePagesAskedForAndKeepsTheBytes) {
    if (!SystemPopulates()) GTEST_SKIP() << "the background worker cannot back memory here";
    rtl::ReleaseKeptLargeBuffers();
    rtl::TLargeBuffer buffer;
    buffer.Make(12 * kLargePage, 12 * kLargePage);
    ASSERT_EQ(ResidentBytes(buffer.Data(), buffer.Capacity()), 0u);
    // From the middle of the second large page to a part of the sixth: the
    // second to the sixth are backed whole.
    buffer.FaultAhead(kLargePage + 100, 5 * kLargePage + 1);
    const std::vector<std::uint8_t> bytes = Pattern(4 * kLargePage, 3);
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    ASSERT_TRUE(ember_test::WaitForBackgroundFaults());
    EXPECT_EQ(0, std::memcmp(buffer.Data(), bytes.data(), bytes.size()));
    EXPECT_EQ(ResidentBytes(buffer.Data(), 6 * kLargePage), 6 * kLargePage);
    EXPECT_EQ(ResidentBytes(buffer.Data() + 6 * kLargePage, 6 * kLargePage), 0u);
    // Past the capacity and at heap memory nothing is queued.
    buffer.FaultAhead(12 * kLargePage, SIZE_MAX);
    rtl::TLargeBuffer heap;
    heap.Append("abc", 3);
    heap.FaultAhead(0, 3);
    EXPECT_EQ(rtl::BackgroundFaultBytes(), 0u);
    rtl::ReleaseKeptLargeBuffers();
}

// Memory handed back to the system while its faulting is queued or under
// way (a trimmed tail, a block that grows and moves, a block past the kept
// bound) is never touched afterwards: memory mapped at its addresses again
// stays untouched once the worker is idle.
TEST(LargeBuffer, MemoryHandedBackIsNeverFaultedAfterwards) {
    if (!SystemPopulates()) GTEST_SKIP() << "the background worker cannot back memory here";
    struct Case {
        const char* Name;
        std::function<void(rtl::TLargeBuffer&)> HandBack;
        // The part of the block's first addresses handed back.
        std::size_t From;
    };
    const Case cases[] = {
        {"trimmed", [](rtl::TLargeBuffer& b) { b.Trim(kLargePage); }, kLargePage},
        {"moved", [](rtl::TLargeBuffer& b) { b.Reallocate(2 * b.Capacity(), 1); }, 0},
        {"released past the bound", [](rtl::TLargeBuffer& b) { b.Release(); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        rtl::ReleaseKeptLargeBuffers();
        rtl::TLargeBuffer buffer;
        // Larger than the bound of blocks handed back one by one.
        const std::size_t size = 80 * kLargePage;
        buffer.Reallocate(size, 0);
        buffer.SetSize(1);
        buffer.Data()[0] = 7;
        std::uint8_t* const start = buffer.Data();
        buffer.FaultAhead(0, size);
        c.HandBack(buffer);
        std::uint8_t* const freed = start + c.From;
        const std::size_t freedBytes = size - c.From;
        void* again = ::mmap(freed, freedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                             -1, 0);
        ASSERT_EQ(again, static_cast<void*>(freed)) << "the addresses handed back are in use";
        ASSERT_TRUE(ember_test::WaitForBackgroundFaults());
        EXPECT_EQ(ResidentBytes(freed, freedBytes), 0u);
        ::munmap(freed, freedBytes);
        if (buffer.Data() != nullptr) {
            EXPECT_EQ(buffer.Data()[0], 7);
        }
    }
    rtl::ReleaseKeptLargeBuffers();
}

// A closing owner that will hand back held bytes names the room its next
// owner fills: the part that neither it nor the blocks kept now cover, up
// to the fresh bytes it allows, is mapped, faulted in and kept (the bound
// of groups rises to hold it), and the next buffer made for filling is
// built from it; room that is already covered adds nothing.
TEST(LargeBuffer, PreparedRoomIsKeptFaultedAndServesTheNextOwner) {
    rtl::ReleaseKeptLargeBuffers();
    std::vector<rtl::TLargeBuffer> earlier(1);
    earlier[0].Reallocate(4 * kLargePage, 0);
    rtl::KeepLargeBuffers(earlier);
    ASSERT_EQ(rtl::KeptLargeBufferBytes(), 4 * kLargePage);
    rtl::PrepareKeptRoom(4 * kLargePage + kLargePage / 2, 0, SIZE_MAX);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 4 * kLargePage);
    // At most the fresh bytes asked for.
    rtl::PrepareKeptRoom(40 * kLargePage, 0, 2 * kLargePage + 100);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 6 * kLargePage);
    rtl::PrepareKeptRoom(20 * kLargePage + 100, 6 * kLargePage, SIZE_MAX);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 14 * kLargePage);
    ASSERT_TRUE(ember_test::WaitForBackgroundFaults());
    rtl::TLargeBuffer next;
    next.Make(14 * kLargePage, 14 * kLargePage);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 0u);
    // The newest kept blocks first: the prepared ones.
    if (SystemPopulates()) {
        EXPECT_EQ(ResidentBytes(next.Data(), 10 * kLargePage), 10 * kLargePage);
    }
    // Handed back with the held bytes, all of it stays.
    std::vector<rtl::TLargeBuffer> closing(2);
    closing[0] = std::move(next);
    closing[1].Reallocate(6 * kLargePage, 0);
    rtl::KeepLargeBuffers(closing, 20 * kLargePage);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 20 * kLargePage);
    rtl::ReleaseKeptLargeBuffers();
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 0u);
}

TEST(LargeBuffer, MemoryThatCannotBeHadRaisesAndLeavesTheBufferAsItWas) {
    rtl::TLargeBuffer buffer;
    buffer.Append("abc", 3);
    const std::uint8_t* memory = buffer.Data();
    for (const std::size_t asked : {std::size_t{1} << 62, SIZE_MAX - 5}) {
        EXPECT_THROW(buffer.Reserve(asked), std::bad_alloc);
        EXPECT_THROW(buffer.Reallocate(asked, 3), std::bad_alloc);
        ASSERT_EQ(buffer.Data(), memory);
        ASSERT_EQ(buffer.Size(), 3u);
        EXPECT_EQ(0, std::memcmp(buffer.Data(), "abc", 3));
    }
    EXPECT_THROW(buffer.Append("x", SIZE_MAX - 1), std::bad_alloc);
    EXPECT_EQ(buffer.Size(), 3u);
}

}  // namespace
