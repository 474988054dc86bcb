#pragma once
// The input of the table-engine fuzz target and its seeds: the four files of
// one table, each as a little-endian 32-bit length followed by its bytes, in
// the order .dat, .idx, .bif, .bdf. Missing bytes at the end count as empty
// files; an empty .dat or .idx is a missing file.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_table {

inline constexpr const char* kExtensions[4] = {".dat", ".idx", ".bif", ".bdf"};
// Seed tables use this password when they are encrypted.
inline constexpr const char* kPassword = "fuzz-password";

inline std::array<std::vector<std::uint8_t>, 4> Split(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    std::array<std::vector<std::uint8_t>, 4> files;
    std::size_t at = 0;
    for (auto& f : files) {
        if (size - at < 4) break;
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(data[at + static_cast<std::size_t>(i)]) << (8 * i);
        at += 4;
        const std::size_t take = std::min({static_cast<std::size_t>(n), size - at, limit});
        f.assign(data + at, data + at + take);
        at += take;
    }
    return files;
}

inline std::string Join(const std::array<std::string, 4>& files) {
    std::string out;
    for (const std::string& f : files) {
        const auto n = static_cast<std::uint32_t>(f.size());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        out += f;
    }
    return out;
}

}  // namespace fuzz_table
