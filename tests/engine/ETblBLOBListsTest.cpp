/*
 * Checks the growable arrays that hold BLOB headers and block runs, without any file or table. A
 * header array pairs each header with a list of runs in PartLists, and the tests change both
 * sides, then check that resizing or clearing resets them together. The runs array is filled
 * through AddParts and compared through RunsOf, which turns its runs into plain number pairs.
 */
#include "engine/ETblBLOBLists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

using ember::BLOBPartType;
using ember::TemBLOBHeadersArray;
using ember::TemBLOBPartsArray;
using ember::TemBLOBRunLists;

// Stops at Count, because the storage is grown ahead of the runs in use.
std::vector<std::pair<int, int>> RunsOf(const TemBLOBPartsArray& a) {
    std::vector<std::pair<int, int>> runs;
    for (std::int32_t i = 0; i < a.Count; ++i) runs.emplace_back(a.Items[i].FirstBlock, a.Items[i].BlockCount);
    return runs;
}

TEST(BLOBHeadersArray, NewSlotsHoldNoValue) {
    TemBLOBHeadersArray headers(0);
    headers.SetSize(1);
    EXPECT_EQ(headers.Count, 1);
    EXPECT_EQ(headers.Capacity, 2000);
    EXPECT_EQ(headers.Headers[0].PartCount, 0);
    EXPECT_EQ(headers.Headers[0].StoredSize, 0);
    EXPECT_TRUE(headers.PartLists[0].empty());

    // A slot reused after the storage grew past it starts without a value.
    headers.Headers[0].PartCount = 2;
    // Nonzero values are planted so that shrinking and growing again would expose a slot that
    // merely became visible again.
    headers.Headers[0].StoredSize = 700;
    headers.PartLists.Set(0, {{3, 1}, {9, 1}});
    headers.SetSize(0);
    headers.SetSize(1);
    EXPECT_EQ(headers.Headers[0].PartCount, 0);
    EXPECT_TRUE(headers.PartLists[0].empty());
}

TEST(BLOBHeadersArray, ClearHeaderKeepsOffsetAndCrcBytes) {
    TemBLOBHeadersArray headers(3);
    ember::BLOBHeaderType& h = headers.Headers[1];
    h.PartCount = 2;
    h.PartsOffset = 88;
    h.StoredSize = 600;
    h.UncompressedSize = 900;
    // The literal is split because a hex escape takes every hex digit after it, and "AbCdEf" would
    // be read as part of it.
    std::memcpy(h.Crc, "\x08" "AbCdEfGh", 9);
    headers.PartLists.Set(1, {{1, 1}, {4, 1}});

    headers.ClearHeader(1);
    EXPECT_EQ(h.PartCount, 0);
    EXPECT_EQ(h.StoredSize, 0);
    EXPECT_EQ(h.UncompressedSize, 0);
    EXPECT_TRUE(headers.PartLists[1].empty());
    EXPECT_EQ(h.PartsOffset, 88);
    EXPECT_EQ(std::memcmp(h.Crc, "\x08" "AbCdEfGh", 9), 0);
}

// Runs handed over leave their slot without any; a slot is changed in place
// or given runs whole, and slots past a resize start empty.
TEST(BLOBRunLists, SetTakeAndEditSlots) {
    TemBLOBRunLists lists;
    lists.resize(3);
    lists.Set(0, {{3, 1}, {9, 2}});
    lists.Edit(2).push_back({7, 1});
    const std::vector<BLOBPartType> taken = lists.Take(0);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[1].FirstBlock, 9);
    EXPECT_TRUE(lists[0].empty());
    EXPECT_TRUE(lists[1].empty());
    ASSERT_EQ(lists[2].size(), 1u);
    lists.Set(2, {});
    EXPECT_TRUE(lists[2].empty());
    lists.Set(1, {{5, 4}});
    // Drops slot 1 while it still holds {5, 4}, so growing back to two must not revive that run.
    lists.resize(1);
    lists.resize(2);
    EXPECT_TRUE(lists[1].empty());
}

TEST(BLOBPartsArray, AddAndDeleteRuns) {
    const BLOBPartType runs[] = {{1, 2}, {5, 3}, {10, 1}};
    TemBLOBPartsArray parts(0);
    parts.AddParts(runs, 0);
    EXPECT_EQ(parts.Count, 0);
    parts.AddParts(runs, 2);
    EXPECT_EQ(RunsOf(parts), (std::vector<std::pair<int, int>>{{1, 2}, {5, 3}}));
    parts.AddParts(runs, 3);
    // Five runs are held here, {1, 2} {5, 3} {1, 2} {5, 3} {10, 1}; index 1 removes only the first
    // {5, 3} and the later ones move down.
    parts.Delete(1);
    EXPECT_EQ(RunsOf(parts), (std::vector<std::pair<int, int>>{{1, 2}, {1, 2}, {5, 3}, {10, 1}}));
    parts.Delete(3);
    parts.Delete(0);
    EXPECT_EQ(RunsOf(parts), (std::vector<std::pair<int, int>>{{1, 2}, {5, 3}}));
    // Two runs remain, so index 2 is just past the end.
    EXPECT_ANY_THROW(parts.Delete(2));
}

// The free list is appended to run by run: its storage must not be
// reallocated for every run.
TEST(BLOBPartsArray, GrowsInWideningSteps) {
    TemBLOBPartsArray parts(0);
    std::set<std::int32_t> capacities;
    for (std::int32_t i = 0; i < 20000; ++i) {
        const BLOBPartType run{i, 1};
        parts.AddParts({&run, 1}, 1);
        capacities.insert(parts.Capacity);
    }
    EXPECT_EQ(parts.Count, 20000);
    // Growing by one run at a time would give 20000 different capacities.
    EXPECT_LT(capacities.size(), 40u);
    EXPECT_EQ(parts.Items[19999].FirstBlock, 19999);
    parts.SetSize(0);
    EXPECT_EQ(parts.Capacity, 0);
    // Emptying the array also resets the growth step.
    EXPECT_EQ(parts.GrowDelta, 1);
}

}  // namespace
