#include "platform/Ticks.h"

#include <atomic>
#include <time.h>

namespace rtl {

namespace {

// Constant-initialised: no start-up order to worry about.
constinit std::atomic<TTickSource> g_tickSource{nullptr};

std::uint32_t SystemTicks() {
    // The coarse clock is the precise one as of the last timer interrupt (a
    // few milliseconds at most behind it, like the original tick count's own
    // granularity) and is read without a system call even where the precise
    // one needs one: the cache and the log read the ticks on every access.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    const std::uint64_t ms =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::uint32_t GetTickCount() {
    TTickSource source = g_tickSource.load(std::memory_order_acquire);
    return source ? source() : SystemTicks();
}

TTickSource SetTickSource(TTickSource source) { return g_tickSource.exchange(source, std::memory_order_acq_rel); }

}  // namespace rtl
