#include "platform/Ticks.h"

#include <atomic>
#include <time.h>

namespace rtl {

namespace {

// Constant-initialised: no start-up order to worry about.
constinit std::atomic<TTickSource> g_tickSource{nullptr};

std::uint32_t SystemTicks() {
    // The coarse clock is read without a system call on every kernel (the
    // precise one falls back to a call on some virtual machines, which the
    // engine's per-record bookkeeping then pays for); its resolution of a
    // few milliseconds is finer than a tick count is expected to have.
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
