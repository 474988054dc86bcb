#include "platform/LargePages.h"
#include "platform/ScopedHook.h"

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
// the newest: three blocks of 13/32 of the bound each (two fit it) handed
// back one after another leave the last two kept.
TEST(LargeBuffer, TheNewestBlocksHandedBackAreKeptPastTheBound) {
    const std::size_t size = rtl::TLargeBuffer::kKeptBytes / 32 * 13 + 5 * 4096;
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

// Kept memory stays within its bound, a block larger than the bound is not
// kept, and the engine's stop lets every kept block go. Blocks are only
// mapped here, never touched.
TEST(LargeBuffer, KeptMemoryStaysWithinItsBound) {
    rtl::ReleaseKeptLargeBuffers();
    const std::size_t bound = rtl::TLargeBuffer::kKeptBytes;
    std::vector<rtl::TLargeBuffer> single(12);
    for (rtl::TLargeBuffer& b : single) b.Reallocate(2 * kLargePage, 0);
    rtl::TLargeBuffer huge;
    huge.Reallocate(bound + 4096, 0);
    for (rtl::TLargeBuffer& b : single) b.Release();
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), bound);
    huge.Release();
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), bound);
    rtl::ReleaseKeptLargeBuffers();
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 0u);
}

// A buffer larger than every kept block is built from the whole large pages
// of the smaller ones (a part of a large page stays kept); every byte of it
// holds what is written, and handed back it serves the next buffer of its
// size whole. A larger block that it would not take whole is never split
// for it.
TEST(LargeBuffer, ABufferIsBuiltFromSmallerKeptBlocks) {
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
    {
        rtl::TLargeBuffer two, three;
        two.Reallocate(2 * kLargePage, 0);
        three.Reallocate(3 * kLargePage + tail, 0);
        three.Release();
        two.Release();
    }
    const std::size_t kept = rtl::KeptLargeBufferBytes();
    ASSERT_EQ(kept, 5 * kLargePage + tail);
    rtl::TLargeBuffer built;
    const std::vector<std::uint8_t> bytes = Pattern(6 * kLargePage - 5000, 3);
    built.Reallocate(bytes.size(), 0);
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), tail);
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

// Trim hands back the large pages past those a buffer used: its largest
// size (not the last), or the pages kept blocks brought when it was built
// from them. The bytes stay, the buffer stays usable up to its new
// capacity, and handed back it takes only that room among the kept blocks.
// A buffer never used keeps nothing; a heap buffer stays as it is.
TEST(LargeBuffer, TrimHandsBackThePagesPastWhatTheBufferUsed) {
    rtl::ReleaseKeptLargeBuffers();
    const std::vector<std::uint8_t> bytes = Pattern(kLargePage + 100, 5);
    {
        rtl::TLargeBuffer buffer;
        buffer.Reserve(8 * kLargePage);
        buffer.Append(bytes.data(), bytes.size());
        buffer.Clear();
        buffer.Append(bytes.data(), 10);
        const std::uint8_t* memory = buffer.Data();
        buffer.Trim();
        EXPECT_EQ(buffer.Data(), memory);
        EXPECT_EQ(buffer.Capacity(), 2 * kLargePage);
        EXPECT_EQ(buffer.Size(), 10u);
        EXPECT_EQ(0, std::memcmp(buffer.Data(), bytes.data(), 10));
        buffer.SetSize(2 * kLargePage);
        std::memset(buffer.Data() + 10, 0xAB, 2 * kLargePage - 10);
        EXPECT_EQ(0, std::memcmp(buffer.Data(), bytes.data(), 10));
        buffer.Release();
        EXPECT_EQ(rtl::KeptLargeBufferBytes(), 2 * kLargePage);
    }
    {
        rtl::TLargeBuffer built;
        built.Reallocate(6 * kLargePage, 0);
        EXPECT_EQ(rtl::KeptLargeBufferBytes(), 0u);
        built.Trim();
        EXPECT_EQ(built.Capacity(), 2 * kLargePage);
        built.Release();
        EXPECT_EQ(rtl::KeptLargeBufferBytes(), 2 * kLargePage);
    }
    rtl::ReleaseKeptLargeBuffers();
    {
        rtl::TLargeBuffer unused;
        unused.Reserve(3 * kLargePage);
        unused.Trim();
        EXPECT_EQ(unused.Data(), nullptr);
        EXPECT_EQ(unused.Capacity(), 0u);
        unused.Append(bytes.data(), 100);
        EXPECT_EQ(0, std::memcmp(unused.Data(), bytes.data(), 100));
        unused.Release();
        rtl::TLargeBuffer heap;
        heap.Reserve(1000);
        const std::uint8_t* memory = heap.Data();
        const std::size_t capacity = heap.Capacity();
        heap.Trim();
        EXPECT_EQ(heap.Data(), memory);
        EXPECT_EQ(heap.Capacity(), capacity);
    }
    rtl::ReleaseKeptLargeBuffers();
}

// Blocks of a region keep their bytes side by side; a block handed back
// serves the next that fits (first fit, joined with free neighbours), one at
// the top lowers it, and a region with no room left gives nothing.
TEST(LargePageRegion, BlocksKeepTheirBytesAndFreedRangesServeTheNextOnes) {
    rtl::TLargePageRegion region(kLargePage + 1);
    ASSERT_EQ(region.Size(), 2 * kLargePage);
    std::vector<std::uint8_t*> blocks;
    std::vector<std::vector<std::uint8_t>> models;
    for (std::size_t k = 0; k < 6; ++k) {
        const std::size_t n = 1000 + 777 * k;
        blocks.push_back(region.Take(n));
        ASSERT_NE(blocks.back(), nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks.back()) % 64, 0u);
        models.push_back(Pattern(n, static_cast<std::uint8_t>(k)));
        std::memcpy(blocks.back(), models.back().data(), n);
    }
    for (std::size_t k = 0; k < 6; ++k) ASSERT_EQ(0, std::memcmp(blocks[k], models[k].data(), models[k].size())) << k;
    // Blocks 1 and 2 handed back join: a block of both their sizes fits there.
    region.Give(blocks[2], models[2].size());
    region.Give(blocks[1], models[1].size());
    std::uint8_t* joined = region.Take(1777 + 2554 - 64);
    EXPECT_EQ(joined, blocks[1]);
    // The top block handed back lowers the top: the next block takes its place.
    region.Give(blocks[5], models[5].size());
    EXPECT_EQ(region.Take(models[5].size()), blocks[5]);
    for (std::size_t k : {0u, 3u, 4u}) EXPECT_EQ(0, std::memcmp(blocks[k], models[k].data(), models[k].size())) << k;
    EXPECT_EQ(region.Take(2 * kLargePage), nullptr);
    EXPECT_EQ(region.Take(0), nullptr);
    {
        const rtl::ScopedHook<&rtl::SetLargeBufferFailFrom> failing(4096);
        EXPECT_EQ(region.Take(5000), nullptr);
        EXPECT_NE(region.Take(100), nullptr);
    }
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
    // Memory running out as the tests' hook makes it, on the heap and mapped.
    const rtl::ScopedHook<&rtl::SetLargeBufferFailFrom> failing(5000);
    for (const std::size_t asked : {std::size_t{5000}, 3 * rtl::TLargeBuffer::kMappedFrom}) {
        EXPECT_THROW(buffer.Reserve(asked), std::bad_alloc);
        ASSERT_EQ(buffer.Data(), memory);
        EXPECT_EQ(0, std::memcmp(buffer.Data(), "abc", 3));
    }
    buffer.Reserve(4000);
    EXPECT_EQ(0, std::memcmp(buffer.Data(), "abc", 3));
}

}  // namespace
