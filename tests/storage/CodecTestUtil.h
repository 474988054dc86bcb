#pragma once
// Test data and round-trip helpers shared by the compressor tests.

#include "storage/ETblCompress.h"
#include "storage/ETblPPM.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// English-like words with punctuation, deterministic for a seed.
inline Bytes Text(std::size_t n, std::uint32_t seed) {
    static constexpr const char* words[] = {
        "the",    "movie", "catalog", "of",     "a",     "player", "and",   "title",
        "year",   "genre", "director", "poster", "file",  "folder", "in",    "to",
        "is",     "with",  "database", "record", "index", "table",  "value", "frame"};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        b.insert(b.end(), w, w + std::strlen(w));
        const std::uint32_t r = rng() % 16;
        b.push_back(r == 0 ? '.' : r == 1 ? ',' : r == 2 ? '\n' : ' ');
    }
    b.resize(n);
    return b;
}

// One PPM block of the input; fails the test when the coder refuses it.
inline Bytes Encode(const Bytes& in, int order, int mb, int* restarts = nullptr) {
    Bytes out(in.size() + in.size() / 2 + 1024);
    const int n = PpmEncodeBlock(in.data(), static_cast<int>(in.size()), out.data(),
                                 static_cast<int>(out.size()), order, mb, restarts);
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The bytes a PPM block decodes to, at most limit of them.
inline Bytes Decode(const Bytes& block, int limit, int* restarts = nullptr) {
    Bytes out(static_cast<std::size_t>(limit));
    const int n = PpmDecodeBlock(block.data(), static_cast<int>(block.size()), out.data(), limit,
                                 restarts);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// A buffer compressed at a level; fails the test when compression fails.
inline Bytes Compress(const Bytes& in, TCompressionLevel level) {
    Bytes out;
    int size = -1;
    static const std::uint8_t dummy = 0;
    const void* p = in.empty() ? &dummy : in.data();
    EXPECT_TRUE(emCompressBuffer(p, static_cast<int>(in.size()), out, size, level));
    EXPECT_EQ(size, static_cast<int>(out.size()));
    return out;
}

// The result of a decompression: false, or the bytes produced.
struct Result {
    bool Ok;
    Bytes Data;
};

inline Result Decompress(const Bytes& in, int expected, TCompressionLevel level) {
    Result r{false, {}};
    int size = expected;
    r.Ok = emDecompressBuffer(in.data(), static_cast<int>(in.size()), r.Data, size, level);
    EXPECT_EQ(size, static_cast<int>(r.Data.size()));
    if (!r.Ok) {
        EXPECT_EQ(size, 0);
    }
    return r;
}

}  // namespace ember::testing
