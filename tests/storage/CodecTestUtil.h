#pragma once
// Test data shared by the compressor tests.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace ember::testing {

using Bytes = std::vector<std::uint8_t>;

// n bytes no coder can shrink, the same for a seed on every machine.
inline Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

}  // namespace ember::testing
