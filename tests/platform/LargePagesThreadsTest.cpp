#include "platform/LargePages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

std::size_t ThreadCount() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Owners on several threads fill buffers while the background worker faults
// them in, and hand them back every way there is (trimmed, grown and moved,
// released, kept together, built again from kept blocks, room prepared)
// while it works: every buffer holds exactly what its owner wrote, and the
// engine's stop leaves no worker behind.
TEST(LargeBufferThreads, OwnersFillWhileTheWorkerFaultsAndHandBackSafely) {
    rtl::ReleaseKeptLargeBuffers();
    const std::size_t threadsBefore = ThreadCount();
    auto owner = [](unsigned seed, bool& ok) {
        std::uint32_t state = seed;
        auto next = [&state](std::uint32_t n) {
            state = state * 1664525u + 1013904223u;
            return (state >> 8) % n;
        };
        for (int round = 0; round < 12; ++round) {
            std::vector<rtl::TLargeBuffer> buffers(3);
            for (std::size_t k = 0; k < buffers.size(); ++k) {
                const std::size_t size = (1 + next(6)) * kLargePage + next(5000);
                if (k == 0)
                    buffers[k].Reallocate(size, 0);
                else
                    buffers[k].Make(size, size / 2 + next(static_cast<std::uint32_t>(size / 2)));
                buffers[k].FaultAhead(next(static_cast<std::uint32_t>(kLargePage)), size);
                buffers[k].SetSize(size);
                const auto fill = static_cast<std::uint8_t>(seed + round + k);
                std::memset(buffers[k].Data(), fill, size);
                switch (next(4)) {
                case 0:
                    buffers[k].Trim(next(static_cast<std::uint32_t>(size)));
                    break;
                case 1:
                    buffers[k].Reallocate(2 * size, buffers[k].Size());
                    break;
                case 2:
                    rtl::PrepareKeptRoom(size * 3, size, size);
                    break;
                default:
                    break;
                }
                const std::vector<std::uint8_t> expected(buffers[k].Size(), fill);
                if (std::memcmp(buffers[k].Data(), expected.data(), expected.size()) != 0) {
                    ok = false;
                    return;
                }
            }
            buffers[0].Release();
            rtl::KeepLargeBuffers(buffers, next(2) == 0 ? 0 : 20 * kLargePage);
        }
    };
    bool ok[4] = {true, true, true, true};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::size(ok); ++t) threads.emplace_back(owner, 17u * t + 1u, std::ref(ok[t]));
    for (std::thread& t : threads) t.join();
    for (const bool o : ok) EXPECT_TRUE(o);
    // The worker is the one thread left of the test's.
    const std::size_t running = ThreadCount();
    EXPECT_GT(running, threadsBefore);
    rtl::ReleaseKeptLargeBuffers();
    EXPECT_EQ(rtl::KeptLargeBufferBytes(), 0u);
    EXPECT_EQ(rtl::BackgroundFaultBytes(), 0u);
    EXPECT_EQ(ThreadCount(), running - 1);
}

}  // namespace
