#pragma once
// The engine-wide pseudo-random generator: one 32-bit linear congruential
// state shared by every caller and guarded by a lock. The application seeds
// it once at start-up with Randomize.

#include <cstdint>

namespace rtl {

// Seeds the generator from the system clock.
void Randomize();
// Sets the seed (tests use it for repeatable draws).
void SetRandSeed(std::uint32_t seed);
// A number from 0 to range - 1; 0 when range is 0 or negative.
std::int32_t Random(std::int32_t range);

}  // namespace rtl
