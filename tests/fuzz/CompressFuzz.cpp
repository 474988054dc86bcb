// libFuzzer target for the decompressors and the PPM model: any input at any
// level either fails or yields at most the expected number of bytes, a PPM
// block behind a valid header decodes within its limit, the input itself
// coded as a PPM block reads back unchanged, and that block with one byte
// damaged or cut short decodes within its limit. This is where damaged PPM
// blocks are searched for broadly; the unit test keeps a few fixed ones.
// Built with EMBER_FUZZ=ON and run by scripts/fuzz.
// Input: byte 0 picks the level (and the PPM order), bytes 1-2 the expected
// size, the rest is the compressed data.
#include "storage/ETblCompress.h"
#include "storage/ETblPPM.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ember;
    if (size < 3) return 0;
    const auto level = static_cast<TCompressionLevel>(1 + data[0] % 3);
    const int expected = 1 + (data[1] | (data[2] << 8)) % 20000;
    std::vector<uint8_t> out;
    int n = expected;
    const bool ok = emDecompressBuffer(data + 3, static_cast<int>(size - 3), out, n, level);
    if (n != static_cast<int>(out.size()) || n > expected || (!ok && n != 0)) std::abort();

    if (size > 8) {
        // A small model keeps the runs fast; the order comes from the input.
        std::vector<uint8_t> block(data + 3, data + size);
        const uint32_t header = PpmBlockHeader(2 + data[0] % 15, 1 + data[1] % 2);
        for (int i = 0; i < 4; ++i) block[static_cast<size_t>(i)] = static_cast<uint8_t>(header >> (8 * i));
        std::vector<uint8_t> dest(static_cast<size_t>(expected));
        const int k = PpmDecodeBlock(block.data(), static_cast<int>(block.size()), dest.data(), expected);
        if (k < 0 || k > expected) std::abort();
    }

    const int order = 2 + data[0] % 15;
    std::vector<uint8_t> coded(2 * size + 64);
    const int m = PpmEncodeBlock(data, static_cast<int>(size), coded.data(),
                                 static_cast<int>(coded.size()), order, 1);
    if (m <= 0) std::abort();
    std::vector<uint8_t> back(size + 1);
    const int r = PpmDecodeBlock(coded.data(), m, back.data(), static_cast<int>(back.size()));
    if (r != static_cast<int>(size) || !std::equal(data, data + size, back.begin())) std::abort();

    // The same valid block, damaged in one byte and cut at a point the input picks.
    if (m > 5) {
        coded[4 + static_cast<size_t>(data[1]) % static_cast<size_t>(m - 4)] ^= static_cast<uint8_t>(1 + data[2] % 255);
        const int cut = 5 + static_cast<int>(data[2] % static_cast<unsigned>(m - 4));
        const int d = PpmDecodeBlock(coded.data(), cut, back.data(), static_cast<int>(back.size()));
        if (d < 0 || d > static_cast<int>(back.size())) std::abort();
    }
    return 0;
}
