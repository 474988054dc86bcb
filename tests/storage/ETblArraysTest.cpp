#include "storage/ETblArrays.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using ember::TBitsArray;
using ember::TemIntArray;
using ember::TemSortedIntArray;

std::vector<std::int32_t> ItemsOf(const TemIntArray& a) {
    return {a.Items.begin(), a.Items.begin() + a.Count};
}

TemIntArray MakeArray(std::vector<std::int32_t> values) {
    TemIntArray a(0, 1000, 10000);
    for (std::int32_t v : values) a.Add(v);
    return a;
}

// --- TBitsArray ------------------------------------------------------------

TEST(TBitsArray, SizeAndWholeArrayOperations) {
    TBitsArray a(4);
    EXPECT_EQ(a.Count, 4);
    a.SetBit(1, 1);
    a.SetSize(6);  // old flags kept, new ones 0
    EXPECT_EQ(a.Bits, (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0}));
    a.SetSize(2);
    EXPECT_EQ(a.Bits.size(), 2u);
    EXPECT_EQ(a.GetBit(1), 1);

    TBitsArray b(3);
    b.SetBit(0, 1);
    b.SetBit(1, 7);  // NOT treats any non-zero flag as set
    b.NotBits();
    EXPECT_EQ(b.Bits, (std::vector<std::uint8_t>{0, 0, 1}));

    TBitsArray cleared(3);
    cleared.NotBits();
    for (std::int32_t i = 0; i < 3; ++i) EXPECT_NE(cleared.GetBit(i), 0);
    TBitsArray empty(0);
    empty.NotBits();
    EXPECT_EQ(empty.Count, 0);

    TBitsArray x(4), y(5);
    x.SetBit(0, 1);
    x.SetBit(1, 1);
    y.SetBit(1, 1);
    y.SetBit(2, 1);
    TBitsArray anded = x;
    anded.AndBits(y);
    EXPECT_EQ(anded.Bits, (std::vector<std::uint8_t>{0, 1, 0, 0}));
    x.OrBits(y);
    EXPECT_EQ(x.Bits, (std::vector<std::uint8_t>{1, 1, 1, 0}));
    EXPECT_THROW(y.AndBits(x), rtl::Exception);  // the other array is too short
    x.SetAllBits(1);
    EXPECT_EQ(x.Bits, (std::vector<std::uint8_t>{1, 1, 1, 1}));
}

// --- growth policy ---------------------------------------------------------

TEST(TemIntArray, GrowthPolicyCapacities) {
    // Adds 0 .. n-1 and returns every new capacity on the way.
    auto capacitiesWhileAdding = [](TemIntArray& arr, std::int32_t n) {
        std::vector<std::int32_t> caps;
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int32_t before = arr.Capacity;
            arr.Add(i);
            if (arr.Capacity != before) caps.push_back(arr.Capacity);
        }
        return caps;
    };
    TemIntArray a(0, 1000, 10000);
    const std::vector<std::int32_t> capacities = capacitiesWhileAdding(a, 34001);
    // The step doubles before its first use and is capped at the maximum.
    EXPECT_EQ(capacities, (std::vector<std::int32_t>{2000, 6000, 14000, 24000, 34000, 44000}));
    EXPECT_EQ(a.Items.size(), 44000u);
    EXPECT_EQ(a.Items[34000], 34000);

    // Emptying frees the storage but keeps the grown step.
    a.SetSize(0);
    EXPECT_EQ(a.Capacity, 0);
    EXPECT_TRUE(a.Items.empty());
    a.Add(5);
    EXPECT_EQ(a.Capacity, 10000);

    // Small steps used by the relational operators.
    TemIntArray small(0, 1, 100);
    EXPECT_EQ(capacitiesWhileAdding(small, 20), (std::vector<std::int32_t>{2, 6, 14, 30}));

    TemIntArray one(3, 1, 1);
    EXPECT_EQ(one.Count, 3);
    EXPECT_EQ(one.Capacity, 3);
    EXPECT_EQ(ItemsOf(one), (std::vector<std::int32_t>{0, 0, 0}));
}

TEST(TemIntArray, GrowingStepByStepMovesTheStorageAFewTimesAndKeepsEveryItem) {
    // An index gaining a record per insert: the storage keeps the items,
    // holds zeros past them up to the capacity, and moves a few times in
    // all, not at every growth step (which would copy the whole array into
    // fresh memory every ten thousand items). Shrinking still leaves no spare.
    TemIntArray a(0, 1000, 10000);
    TemSortedIntArray sorted(0);
    int moves = 0, sortedMoves = 0;
    const std::int32_t* where = nullptr;
    const std::int32_t* sortedWhere = nullptr;
    constexpr std::int32_t kItems = 300000;
    for (std::int32_t i = 0; i < kItems; ++i) {
        a.Insert(i, i * 3);
        sorted.InsertAt(i, i, -i);
        if (a.Items.data() != where) ++moves, where = a.Items.data();
        if (sorted.Keys.data() != sortedWhere) ++sortedMoves, sortedWhere = sorted.Keys.data();
    }
    EXPECT_LE(moves, 12);
    EXPECT_LE(sortedMoves, 12);
    ASSERT_EQ(a.Items.size(), static_cast<std::size_t>(a.Capacity));
    for (std::int32_t i = 0; i < kItems; ++i) ASSERT_EQ(a.Items[static_cast<std::size_t>(i)], i * 3) << i;
    for (std::int32_t i = kItems; i < a.Capacity; ++i) ASSERT_EQ(a.Items[static_cast<std::size_t>(i)], 0) << i;
    for (std::int32_t i = 0; i < kItems; i += 997) ASSERT_EQ(sorted.GetValue(i), -i) << i;

    // Far below the capacity the storage shrinks to it exactly, items kept;
    // growing again zeroes the new slots.
    a.SetSize(10);
    EXPECT_EQ(a.Items.size(), static_cast<std::size_t>(a.Capacity));
    EXPECT_EQ(a.Items.capacity(), a.Items.size());
    EXPECT_EQ(ItemsOf(a), (std::vector<std::int32_t>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27}));
    a.SetSize(25000);
    for (std::int32_t i = 10; i < a.Capacity; ++i) ASSERT_EQ(a.Items[static_cast<std::size_t>(i)], 0) << i;
}

TEST(TemIntArray, StorageFreedOnlyWhenEmpty) {
    TemIntArray a = MakeArray({1, 2, 3, 4, 5});
    ASSERT_EQ(a.Capacity, 2000);
    for (std::int32_t expected = 4; expected >= 1; --expected) {
        a.Delete(0);
        EXPECT_EQ(a.Count, expected);
        EXPECT_EQ(a.Capacity, 2000);
    }
    a.Delete(0);
    EXPECT_EQ(a.Count, 0);
    EXPECT_EQ(a.Capacity, 0);
    EXPECT_TRUE(a.Items.empty());

    // Deleting from an empty array leaves it empty and usable.
    a.Delete(0);
    EXPECT_EQ(a.Count, 0);
    a.Add(9);
    EXPECT_EQ(ItemsOf(a), (std::vector<std::int32_t>{9}));
}

TEST(TemIntArray, SetSizeShrinksOnlyFarBelowCapacity) {
    TemIntArray a(0, 1000, 10000);
    a.SetSize(3000);  // capacity 3000, step 2000
    ASSERT_EQ(a.Capacity, 3000);
    a.Items[1999] = 77;
    a.SetSize(2500);  // 500 below capacity: within the shrink step, kept
    EXPECT_EQ(a.Capacity, 3000);
    a.SetSize(1000);  // 2000 below capacity: more than 1000, shrinks and doubles the step
    EXPECT_EQ(a.Capacity, 1000);
    EXPECT_EQ(a.ShrinkDelta, 2000);
    EXPECT_EQ(a.Items.size(), 1000u);

    // Items brought back into range inside the capacity keep their values.
    TemIntArray b(0, 1000, 10000);
    b.SetSize(1500);
    b.Items[1200] = 12;
    b.SetSize(1100);  // 900 below the capacity 2000: kept
    EXPECT_EQ(b.Capacity, 2000);
    b.SetSize(1500);
    EXPECT_EQ(b.Items[1200], 12);
    // Far below the capacity the storage shrinks to the count.
    b.SetSize(1);
    EXPECT_EQ(b.Capacity, 1);
    EXPECT_THROW(b.SetSize(-1), rtl::Exception);
}

TEST(TemIntArray, InsertDeleteAssignCopyContains) {
    TemIntArray a(0, 1, 100);
    a.Insert(5, 10);  // into an empty array
    a.Insert(0, 5);
    a.Insert(1, 7);
    a.Insert(3, 20);   // at the count: appends
    a.Insert(99, 30);  // beyond the count: appends
    EXPECT_EQ(ItemsOf(a), (std::vector<std::int32_t>{5, 7, 10, 20, 30}));

    a.Delete(1);
    EXPECT_EQ(ItemsOf(a), (std::vector<std::int32_t>{5, 10, 20, 30}));
    a.Delete(50);  // beyond the last position: removes the last item
    EXPECT_EQ(ItemsOf(a), (std::vector<std::int32_t>{5, 10, 20}));
    EXPECT_THROW(a.Delete(-1), rtl::Exception);
    EXPECT_THROW(a.Insert(-1, 0), rtl::Exception);

    EXPECT_TRUE(a.Contains(20));
    EXPECT_FALSE(a.Contains(30));  // beyond the count, though still in storage

    TemIntArray copy(0, 1000, 10000);
    copy.Assign(a);
    EXPECT_EQ(ItemsOf(copy), ItemsOf(a));

    std::vector<std::int32_t> dest(2, -1);
    a.CopyTo(dest, 1, 2);
    EXPECT_EQ(dest, (std::vector<std::int32_t>{10, 20}));
    EXPECT_THROW(a.CopyTo(dest, 2, 2), rtl::Exception);
}

TEST(TemIntArray, Move) {
    struct Case {
        std::int32_t cur, to;
        std::vector<std::int32_t> expected;
    };
    const Case cases[] = {
        {2, 2, {0, 1, 2, 3, 4, 5, 6}},
        {2, 3, {0, 1, 3, 2, 4, 5, 6}},  // adjacent: swap
        {3, 2, {0, 1, 3, 2, 4, 5, 6}},
        {2, 5, {0, 1, 3, 4, 2, 5, 6}},  // lands in front of the old item 5
        {5, 2, {0, 1, 5, 2, 3, 4, 6}},
        {0, 7, {1, 2, 3, 4, 5, 6, 0}},  // insertion position at the end
        {6, 0, {6, 0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        TemIntArray a = MakeArray({0, 1, 2, 3, 4, 5, 6});
        a.Move(c.cur, c.to);
        EXPECT_EQ(ItemsOf(a), c.expected) << c.cur << " -> " << c.to;
    }
    TemIntArray a = MakeArray({0, 1, 2});
    EXPECT_THROW(a.Move(2, 3), rtl::Exception);  // a swap needs a real item
    EXPECT_THROW(a.Move(0, 4), rtl::Exception);
    EXPECT_THROW(a.Move(-1, 1), rtl::Exception);
}

// --- TemSortedIntArray -----------------------------------------------------

TEST(TemSortedIntArray, FindPositionIndexOfGetValue) {
    TemSortedIntArray a;
    EXPECT_EQ(a.FindPosition(5), 0);
    EXPECT_EQ(a.IndexOf(5), -1);
    a.Add(20, 200);
    a.Add(30, 300);
    a.Add(10, 100);
    EXPECT_EQ(a.Keys[0], 10);
    const std::pair<std::int32_t, std::int32_t> positions[] = {{5, 0}, {10, 0}, {20, 1}, {25, 2}, {30, 2}, {35, 3}};
    for (auto [key, position] : positions) EXPECT_EQ(a.FindPosition(key), position) << key;
    EXPECT_EQ(a.IndexOf(25), -1);
    EXPECT_EQ(a.IndexOf(30), 2);
    EXPECT_EQ(a.GetValue(20), 200);
    EXPECT_EQ(a.GetValue(25), -1);
}

TEST(TemSortedIntArray, AddKeepsOrderOverManyKeys) {
    TemSortedIntArray a;
    // A scrambled sequence with duplicates.
    std::uint32_t x = 12345;
    for (int i = 0; i < 5000; ++i) {
        x = x * 1103515245u + 12345u;
        std::int32_t key = static_cast<std::int32_t>((x >> 16) % 1000) - 500;
        a.Add(key, i);
    }
    EXPECT_EQ(a.Count, 5000);
    EXPECT_EQ(a.Capacity, 6000);
    for (std::int32_t i = 1; i < a.Count; ++i) ASSERT_LE(a.Keys[i - 1], a.Keys[i]) << i;
    for (std::int32_t i = 0; i < a.Count; ++i) ASSERT_EQ(a.Keys[a.IndexOf(a.Keys[i])], a.Keys[i]);
}

TEST(TemSortedIntArray, EqualKeyWithOnePairGoesAfterIt) {
    TemSortedIntArray a;
    a.Add(10, 1);
    a.Add(10, 2);
    EXPECT_EQ(a.Values[0], 1);
    EXPECT_EQ(a.Values[1], 2);
    a.Add(5, 3);
    EXPECT_EQ(a.Keys[0], 5);
}

TEST(TemSortedIntArray, DeleteAndItsErrors) {
    TemSortedIntArray a;
    auto messageOfDelete = [&](std::int32_t key) -> std::string {
        try {
            a.Delete(key);
        } catch (const rtl::Exception& e) {
            return e.Message();
        }
        return "no error";
    };
    EXPECT_EQ(messageOfDelete(7), "TemSortedIntArray.Delete - no elements in array!");
    a.Add(3, 30);
    EXPECT_EQ(messageOfDelete(7), "TemSortedIntArray.Delete - element not found, key = 7, itemCount = 1!");
    a.Add(1, 10);
    a.Add(2, 20);
    a.Delete(3);
    EXPECT_EQ(messageOfDelete(7), "TemSortedIntArray.Delete - element not found, key = 7, itemCount = 2!");
    a.Delete(1);
    EXPECT_EQ(a.Count, 1);
    EXPECT_EQ(a.Keys[0], 2);
    EXPECT_EQ(a.Values[0], 20);
    EXPECT_EQ(a.Capacity, 2000);  // kept until the last pair goes
    a.Delete(2);
    EXPECT_EQ(a.Capacity, 0);
    a.DeleteAt(0);  // empty: nothing happens
    EXPECT_EQ(a.Count, 0);
}

}  // namespace
