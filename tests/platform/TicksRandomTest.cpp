#include "platform/Random.h"
#include "platform/Ticks.h"
#include "platform/ScopedHook.h"

#include <gtest/gtest.h>

#include <set>

#include <time.h>

namespace {

std::uint32_t FixedTicks() { return 0xFFFFFFF0u; }

std::uint32_t OtherTicks() { return 7; }

TEST(Ticks, SourceCanBeReplacedAndRestored) {
    {
        const rtl::ScopedHook<&rtl::SetTickSource> outer(&FixedTicks);
        EXPECT_EQ(outer.Previous(), nullptr);
        EXPECT_EQ(rtl::GetTickCount(), 0xFFFFFFF0u);
        {
            // Guards nest: each puts back the source it found.
            const rtl::ScopedHook<&rtl::SetTickSource> inner(&OtherTicks);
            EXPECT_EQ(inner.Previous(), &FixedTicks);
            EXPECT_EQ(rtl::GetTickCount(), 7u);
        }
        EXPECT_EQ(rtl::GetTickCount(), 0xFFFFFFF0u);
    }
    EXPECT_EQ(rtl::SetTickSource(nullptr), nullptr);
    const std::uint32_t a = rtl::GetTickCount();
    const std::uint32_t b = rtl::GetTickCount();
    EXPECT_LT(static_cast<std::uint32_t>(b - a), 60000u);  // wraps in unsigned arithmetic
}

TEST(Ticks, FollowTheMonotonicClockInMilliseconds) {
    // The count is the monotonic clock in milliseconds as of the system's last
    // timer tick: never ahead of it, never going back, and behind it by far
    // less than the shortest age the engine keeps (100 ms), even on a loaded
    // machine whose timer interrupts come late.
    auto preciseMs = [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                          static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
    };
    std::uint32_t previous = rtl::GetTickCount();
    for (int k = 0; k < 1000; ++k) {
        const std::uint32_t before = preciseMs();
        const std::uint32_t tick = rtl::GetTickCount();
        const std::uint32_t after = preciseMs();
        ASSERT_LE(static_cast<std::int32_t>(tick - after), 0);
        ASSERT_LT(static_cast<std::int32_t>(before - tick), 50);
        ASSERT_GE(static_cast<std::int32_t>(tick - previous), 0);
        previous = tick;
    }
}

TEST(Random, StaysInRangeAndRepeatsForOneSeed) {
    rtl::SetRandSeed(12345);
    std::vector<std::int32_t> first;
    for (int i = 0; i < 1000; ++i) {
        std::int32_t r = rtl::Random(10);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 10);
        first.push_back(r);
    }
    EXPECT_EQ(std::set<std::int32_t>(first.begin(), first.end()).size(), 10u);
    rtl::SetRandSeed(12345);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(rtl::Random(10), first[static_cast<std::size_t>(i)]);
    EXPECT_EQ(rtl::Random(0), 0);
    EXPECT_EQ(rtl::Random(-5), 0);
    rtl::SetRandSeed(0xFFFFFFFFu);
    for (int i = 0; i < 100; ++i) ASSERT_LT(rtl::Random(2147483647), 2147483647);
}

}  // namespace
