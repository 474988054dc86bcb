#include "storage/ETblPPM.h"

#include "CodecTestUtil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace ember;

namespace {

using ember::testing::Bytes;
using ember::testing::Decode;
using ember::testing::Encode;
using ember::testing::RandomBytes;
using ember::testing::Text;

// Pairs of a 4-bit and an 8-bit random byte: low-order contexts fill up to
// 249 symbols while the model runs short of memory.
Bytes NibblePairs(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        b.push_back(static_cast<uint8_t>(rng() % 16));
        b.push_back(static_cast<uint8_t>(rng()));
    }
    b.resize(n);
    return b;
}

Bytes Runs(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i / 1000) % 3 == 0 ? 0 : 'x' + (i / 1000) % 3);
    return b;
}

uint32_t Crc(const Bytes& b) {
    return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

struct Orders {
    int Order;
    int MemoryMB;
};
constexpr Orders EngineOrders[] = {{PpmDefaultOrder, PpmDefaultMemoryMB}, {PpmMaxOrder, PpmMaxMemoryMB}};

}  // namespace

TEST(PpmCoder, HeaderNamesOrderMemoryAndVariant) {
    EXPECT_EQ(PpmBlockHeader(16, 50), 0x631Fu);
    EXPECT_EQ(PpmBlockHeader(5, 20), 0x6134u);
    const Bytes block = Encode(Text(100, 1), 16, 50);
    ASSERT_GE(block.size(), 4u);
    EXPECT_EQ(block[0], 0x1F);
    EXPECT_EQ(block[1], 0x63);
    EXPECT_EQ(block[2], 0);
    EXPECT_EQ(block[3], 0);
}

TEST(PpmCoder, RoundTripsTheCorpusAtBothOrders) {
    const struct {
        const char* Name;
        Bytes Data;
    } corpus[] = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"one zero", {0x00}},
        {"text", Text(60000, 2)},
        {"runs", Runs(50000)},
        {"random", RandomBytes(20000, 3)},
        {"all symbols", [] {
             Bytes b;
             for (int r = 0; r < 40; ++r)
                 for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>((i * 7 + r) & 255));
             return b;
         }()},
    };
    for (const Orders& o : EngineOrders) {
        for (const auto& c : corpus) {
            SCOPED_TRACE(std::string(c.Name) + " at order " + std::to_string(o.Order));
            const Bytes block = Encode(c.Data, o.Order, o.MemoryMB);
            ASSERT_GT(block.size(), 8u);
            EXPECT_EQ(Decode(block, static_cast<int>(c.Data.size()) + 1), c.Data);
        }
    }
}

TEST(PpmCoder, EmptyBlockDecodesToNothing) {
    const Bytes block = Encode({}, 5, 20);
    // Header, the end mark's escapes and the four flush bytes.
    EXPECT_GE(block.size(), 9u);
    Bytes out(16, 0xEE);
    EXPECT_EQ(PpmDecodeBlock(block.data(), static_cast<int>(block.size()), out.data(), 16), 0);
    EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST(PpmCoder, CompressesTextAndRepetitiveData) {
    const Bytes text = Text(100000, 4);
    EXPECT_LT(Encode(text, 5, 20).size(), text.size() / 4);
    EXPECT_LT(Encode(Runs(100000), 5, 20).size(), 1000u);
}

// The coded bytes are the stored format: pin them, so that a change to the
// model, the allocator or the coder shows here and not in old files.
TEST(PpmCoder, OutputIsStable) {
    EXPECT_EQ(Crc(Encode(Text(30000, 5), 5, 20)), 0x7E4713A4u);
    EXPECT_EQ(Crc(Encode(Text(30000, 5), 16, 50)), 0xF1AB46ABu);
    EXPECT_EQ(Crc(Encode(RandomBytes(5000, 6), 5, 20)), 0xB2EF954Du);
}

// A model of 1 MB runs out of memory many times; coder and decoder must
// restart at the same symbol. The reserve is handed out again after each
// restart, and a 128-unit request that releases it is served from it (the
// nibble-pair case meets that request); the pinned checksums hold those
// choices in place.
TEST(PpmCoder, ModelRestartRoundTrips) {
    const struct {
        const char* Name;
        Bytes Data;
        int Order;
        uint32_t Crc;
    } cases[] = {
        {"random order 5", RandomBytes(120000, 7), 5, 0xF726D503u},
        {"text order 16", Text(400000, 8), 16, 0xA7D21C71u},
        {"random order 2", RandomBytes(120000, 9), 2, 0xE6A22604u},
        {"nibble pairs order 3", NibblePairs(200000, 1), 3, 0x1C2C947Bu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        int encRestarts = 0, decRestarts = 0;
        const Bytes block = Encode(c.Data, c.Order, 1, &encRestarts);
        EXPECT_GE(encRestarts, 2);
        EXPECT_EQ(Decode(block, static_cast<int>(c.Data.size()), &decRestarts), c.Data);
        EXPECT_EQ(decRestarts, encRestarts);
        EXPECT_EQ(Crc(block), c.Crc);
    }
}

TEST(PpmCoder, DecodingStopsAtTheLimit) {
    const Bytes text = Text(5000, 12);
    const Bytes block = Encode(text, 5, 20);
    for (int limit : {1, 2, 100, 4999}) {
        Bytes out(static_cast<size_t>(limit) + 8, 0xEE);
        ASSERT_EQ(PpmDecodeBlock(block.data(), static_cast<int>(block.size()), out.data(), limit), limit);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + limit, text.begin()));
        EXPECT_EQ(out[static_cast<size_t>(limit)], 0xEE);
    }
    EXPECT_EQ(PpmDecodeBlock(block.data(), static_cast<int>(block.size()), nullptr, 0), 0);
}

TEST(PpmCoder, RefusesForeignHeadersAndParameters) {
    Bytes block = Encode(Text(1000, 13), 5, 20);
    Bytes out(2000);
    auto decode = [&](const Bytes& b) {
        return PpmDecodeBlock(b.data(), static_cast<int>(b.size()), out.data(), 2000);
    };
    ASSERT_EQ(decode(block), 1000);
    for (uint8_t variant : {0x50, 0x70, 0x00}) {
        Bytes b = block;
        b[1] = static_cast<uint8_t>(variant | (b[1] & 0x0F));
        EXPECT_EQ(decode(b), 0);
    }
    Bytes high = block;
    high[3] = 0x80;  // bits 12-31 no longer 6
    EXPECT_EQ(decode(high), 0);
    Bytes order1 = block;
    order1[0] = static_cast<uint8_t>(order1[0] & 0xF0);  // order 1 is not coded
    EXPECT_EQ(decode(order1), 0);
    EXPECT_EQ(PpmDecodeBlock(block.data(), 3, out.data(), 2000), 0);

    Bytes dest(100);
    const Bytes in = Text(10, 14);
    for (auto [order, mb] : {std::pair{1, 20}, {17, 20}, {5, 0}, {5, 257}})
        EXPECT_EQ(PpmEncodeBlock(in.data(), 10, dest.data(), 100, order, mb), 0);
}

TEST(PpmCoder, EncoderNeverWritesPastItsRoom) {
    const Bytes random = RandomBytes(3000, 15);
    const int full = static_cast<int>(Encode(random, 5, 20).size());
    for (int room : {0, 3, 4, 100, full - 1}) {
        Bytes dest(static_cast<size_t>(full) + 16, 0xEE);
        EXPECT_EQ(PpmEncodeBlock(random.data(), 3000, dest.data(), room, 5, 20), PpmDestTooSmall);
        EXPECT_TRUE(std::all_of(dest.begin() + room, dest.end(), [](uint8_t b) { return b == 0xEE; }));
    }
    Bytes dest(static_cast<size_t>(full));
    EXPECT_EQ(PpmEncodeBlock(random.data(), 3000, dest.data(), full, 5, 20), full);
}

// Damaged blocks give wrong or fewer bytes, never a crash, a hang or a write
// past the limit (the suite runs under the address sanitizer). A few fixed
// damages per model size here; the broad search over damaged and arbitrary
// blocks is the compression fuzz target's (tests/fuzz/CompressFuzz.cpp).
TEST(PpmCoder, DamagedAndTruncatedBlocksStayInBounds) {
    const Bytes text = Text(4000, 16);
    const int limit = static_cast<int>(text.size());
    for (const Orders& o : {Orders{5, 20}, Orders{16, 50}, Orders{2, 1}}) {
        const Bytes block = Encode(text, o.Order, o.MemoryMB);
        std::mt19937 rng(17);
        for (int i = 0; i < 4; ++i) {
            Bytes bad = block;
            const int flips = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < flips; ++f)
                bad[4 + rng() % (bad.size() - 4)] ^= static_cast<uint8_t>(1 + rng() % 255);
            Bytes out(static_cast<size_t>(limit));
            const int n = PpmDecodeBlock(bad.data(), static_cast<int>(bad.size()), out.data(), limit);
            EXPECT_GE(n, 0);
            EXPECT_LE(n, limit);
        }
        for (size_t cut : {size_t{4}, block.size() / 3, block.size() - 1}) {
            Bytes part(block.begin(), block.begin() + static_cast<long>(cut));
            Bytes out(static_cast<size_t>(limit));
            const int n = PpmDecodeBlock(part.data(), static_cast<int>(part.size()), out.data(), limit);
            EXPECT_LE(n, limit);
        }
    }
    // Arbitrary bytes behind a valid header.
    std::mt19937 rng(18);
    for (int i = 0; i < 4; ++i) {
        Bytes junk = RandomBytes(200 + rng() % 2000, rng());
        const uint32_t h = PpmBlockHeader(i % 2 ? 16 : 5, i % 2 ? 50 : 20);
        for (int k = 0; k < 4; ++k) junk[static_cast<size_t>(k)] = static_cast<uint8_t>(h >> (8 * k));
        Bytes out(10000);
        const int n = PpmDecodeBlock(junk.data(), static_cast<int>(junk.size()), out.data(), 10000);
        EXPECT_LE(n, 10000);
    }
}
