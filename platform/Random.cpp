/*
 * Steps one shared seed under a lock and scales it to the asked range, so equal seeds give equal
 * sequences of draws.
 */
#include "platform/Random.h"

#include <chrono>
#include <mutex>

namespace rtl {

namespace {

struct Generator {
    std::mutex lock;
    std::uint32_t seed = 0;
};

Generator& TheGenerator() {
    static Generator generator;
    return generator;
}

}  // namespace

void Randomize() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // Folds the high half of the clock into the low half so both affect the seed.
    SetRandSeed(static_cast<std::uint32_t>(ns ^ (ns >> 32)));
}

void SetRandSeed(std::uint32_t seed) {
    Generator& g = TheGenerator();
    std::lock_guard<std::mutex> guard(g.lock);
    g.seed = seed;
}

std::int32_t Random(std::int32_t range) {
    // Returns before the step, so such a call does not disturb the sequence.
    if (range <= 0) return 0;
    Generator& g = TheGenerator();
    std::lock_guard<std::mutex> guard(g.lock);
    // Unsigned arithmetic wraps modulo 2^32. A new seed of 0x80000000 with range 10 yields 5.
    g.seed = g.seed * 0x08088405u + 1u;
    // The high part of seed x range: evenly spread over 0 .. range - 1.
    return static_cast<std::int32_t>((static_cast<std::uint64_t>(g.seed) * static_cast<std::uint32_t>(range)) >> 32);
}

}  // namespace rtl
