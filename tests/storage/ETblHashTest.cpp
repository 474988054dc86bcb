#include "storage/ETblHash.h"

#include "storage/ETblFormats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace ember;

namespace {

std::string Hex(THashClass cls, const std::string& data) { return THash::CalcString(cls, data, nullptr, 1016); }

std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Byte-at-a-time reflected CRC with the table built bit by bit: the plain
// definition the fast routines must match exactly.
template <class T>
T ReferenceCrc(T crc, uint32_t poly, const uint8_t* p, std::size_t n) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ poly : c >> 1;
        table[i] = c;
    }
    uint32_t c = crc;
    for (std::size_t i = 0; i < n; ++i) c = (c >> 8) ^ table[(c ^ p[i]) & 0xFFu];
    return static_cast<T>(c);
}

uint32_t RefCrc32(uint32_t crc, const uint8_t* p, std::size_t n) { return ReferenceCrc<uint32_t>(crc, 0xEDB88320u, p, n); }
uint16_t RefCrc16(uint16_t crc, const uint8_t* p, std::size_t n) { return ReferenceCrc<uint16_t>(crc, 0xA001u, p, n); }

}  // namespace

TEST(Hash, MD4MatchesRfc1320) {
    const std::pair<std::string, const char*> rows[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {Repeat("1234567890", 8), "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(Hex(THash_MD4::Class(), in), out) << in;
}

TEST(Hash, RipeMD256MatchesPublishedVectors) {
    const std::pair<std::string, const char*> rows[] = {
        {"", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
        {"a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
        {"abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
        {"message digest", "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
        {"abcdefghijklmnopqrstuvwxyz", "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
        // 56 bytes: the length no longer fits the first final block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "3843045583aac6c8c8d9128573e7a9809afb2a0f34ccc36ea9e72f16f6368e3f"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
        {Repeat("1234567890", 8), "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
        {std::string(1000000, 'a'), "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(Hex(THash_RipeMD256::Class(), in), out) << in.substr(0, 80);
}

TEST(Hash, BlockBoundariesAndPiecewiseInput) {
    // 55 bytes end in one final block, 56 and 64 need another; feeding the
    // same bytes in uneven pieces must not change any digest.
    for (std::size_t n : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        std::string data(n, '\0');
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + 1);
        for (THashClass cls : {THash_MD4::Class(), THash_RipeMD256::Class(), THash_CRC32::Class()}) {
            auto h = cls->Create(nullptr);
            h->Init();
            for (std::size_t i = 0; i < n; i += 13) h->Calc(data.data() + i, std::min<std::size_t>(13, n - i));
            h->Done();
            const std::string piecewise = FormatToStr(h->DigestKey(), std::ptrdiff_t(h->DigestKeySize()), 1016);
            EXPECT_EQ(piecewise, Hex(cls, data)) << cls->ClassName << " " << n;
        }
    }
    // Key strings may hold NUL bytes: every byte counts.
    EXPECT_NE(Hex(THash_RipeMD256::Class(), std::string("a\0b", 3)), Hex(THash_RipeMD256::Class(), "a"));
    EXPECT_NE(Hex(THash_RipeMD256::Class(), std::string(1, '\0')), Hex(THash_RipeMD256::Class(), ""));
}

TEST(Hash, Crc32TextOfTheEngine) {
    struct Row { std::string in; uint32_t crc; const char* text; };
    const Row rows[] = {
        {"", 0x00000000u, "AAAAAA=="},
        {"abc", 0x352441C2u, "wkEkNQ=="},
        {"123456789", 0xCBF43926u, nullptr},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(~CRC32(0xFFFFFFFFu, r.in.data(), r.in.size()), r.crc) << r.in;
        const std::string text = THash::CalcString(THash_CRC32::Class(), r.in);
        EXPECT_EQ(text.size(), 8u);
        if (r.text) {
            EXPECT_EQ(text, r.text);
        }
        EXPECT_EQ(StrToFormat(text), std::string(reinterpret_cast<const char*>(&r.crc), 4));
    }
    EXPECT_EQ(THash::CalcBuffer(THash_CRC32::Class(), "abc", 3, nullptr, 16), "C2412435");
    EXPECT_THROW(THash::CalcBuffer(THash_CRC32::Class(), "abc", 3, nullptr, 7), EStringFormat);
}

TEST(Hash, CrcRoutinesTakeTheStartValueAsGiven) {
    EXPECT_EQ(CRC16(0, "123456789", 9), 0xBB3D);
    EXPECT_EQ(CRC16(0x1234, "123456789", 0), 0x1234);
    EXPECT_EQ(CRC16(0x1234, nullptr, 9), 0x1234);
    EXPECT_EQ(CRC32(0x12345678u, "x", 0), 0x12345678u);
    EXPECT_EQ(CRC32(0, "123456789", 9), 0x2DFD2D88u);  // no inversion before or after
    // Running on from a previous value equals one call over the whole.
    EXPECT_EQ(CRC16(CRC16(0, "1234", 4), "56789", 5), 0xBB3D);
}

TEST(Hash, FastCrcRoutinesMatchTheByteAtATimeDefinition) {
    std::mt19937 rng(20261212);
    std::vector<uint8_t> buf(300 + 16);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Every length 0..300 from every start alignment, with random start values
    // and the ones that expose a missing or extra complement.
    for (std::size_t off = 0; off < 8; ++off) {
        for (std::size_t len = 0; len <= 300; ++len) {
            const uint8_t* p = buf.data() + off;
            const uint32_t starts32[] = {0u, 0xFFFFFFFFu, static_cast<uint32_t>(rng())};
            for (uint32_t s : starts32)
                ASSERT_EQ(CRC32(s, p, len), RefCrc32(s, p, len)) << "off " << off << " len " << len << " start " << s;
            const uint16_t starts16[] = {0, 0xFFFF, static_cast<uint16_t>(rng())};
            for (uint16_t s : starts16)
                ASSERT_EQ(CRC16(s, p, len), RefCrc16(s, p, len)) << "off " << off << " len " << len << " start " << s;
        }
    }
    EXPECT_EQ(CRC32(0xDEADBEEFu, nullptr, 5), 0xDEADBEEFu);

    // Any split into chunks, each call running on from the last, equals one call;
    // so does a THash_CRC32 fed piece by piece.
    std::vector<uint8_t> big(5000);
    for (auto& b : big) b = static_cast<uint8_t>(rng());
    const uint32_t whole32 = RefCrc32(0x5A5A1234u, big.data(), big.size());
    const uint16_t whole16 = RefCrc16(0x7E01, big.data(), big.size());
    const std::string text = THash::CalcBuffer(THash_CRC32::Class(), big.data(), big.size());
    const uint32_t full = ~RefCrc32(0xFFFFFFFFu, big.data(), big.size());
    EXPECT_EQ(StrToFormat(text), std::string(reinterpret_cast<const char*>(&full), 4));
    for (int round = 0; round < 20; ++round) {
        uint32_t c32 = 0x5A5A1234u;
        uint16_t c16 = 0x7E01;
        THash_CRC32 h;
        h.Init();
        for (std::size_t pos = 0; pos < big.size();) {
            const std::size_t n = std::min<std::size_t>(big.size() - pos, rng() % (round < 10 ? 17 : 700));
            c32 = CRC32(c32, big.data() + pos, n);
            c16 = CRC16(c16, big.data() + pos, n);
            h.Calc(big.data() + pos, n);
            pos += n;
        }
        h.Done();
        ASSERT_EQ(c32, whole32) << "round " << round;
        ASSERT_EQ(c16, whole16) << "round " << round;
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(h.DigestKey()), 4),
                  std::string(reinterpret_cast<const char*>(&full), 4));
    }
}

// The processor's carry-less multiplies (where it has them) and the tables
// give the byte-at-a-time values for every length around the folding steps
// (16-byte lanes, 64-byte rounds) from every alignment, and for large buffers.
TEST(Hash, Crc32GivesTheSameValuesWithAndWithoutTheProcessorsInstructions) {
    std::mt19937 rng(20261213);
    std::vector<uint8_t> buf(70000);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    const bool before = SetCrcInstructions(true);
    for (bool use : {true, false}) {
        SCOPED_TRACE(use ? "instructions" : "tables");
        SetCrcInstructions(use);
        for (std::size_t off = 0; off < 16; off += 3)
            for (std::size_t len = 48; len <= 400; ++len) {
                const uint32_t s = static_cast<uint32_t>(rng());
                ASSERT_EQ(CRC32(s, buf.data() + off, len), RefCrc32(s, buf.data() + off, len)) << off << " " << len;
            }
        for (std::size_t len : {4096u, 65536u + 13u, 69999u})
            EXPECT_EQ(CRC32(0x5A5A1234u, buf.data() + 1, len), RefCrc32(0x5A5A1234u, buf.data() + 1, len)) << len;
    }
    SetCrcInstructions(before);
}

TEST(Hash, Xor32SmallCases) {
    struct Row { std::string in; uint32_t v; };
    const Row rows[] = {
        {"", 0},
        {"\x7F", 0x7F},
        {"\x01\x02", 0x0201},
        {"\x01\x02\x03\x04", (0x0201u << 5) ^ 0x0403u},
        {"\x05\x01\x02", (0x05u << 5) ^ 0x0201u},  // odd: the first byte goes in alone
    };
    for (const auto& r : rows) {
        THash_XOR32 h;
        h.Init();
        h.Calc(r.in.data(), r.in.size());
        h.Done();
        uint32_t v;
        std::memcpy(&v, h.DigestKey(), 4);
        EXPECT_EQ(v, r.v);
    }
}

TEST(Hash, ProtectionActionsOnBuffers) {
    // paEncode XORs the data with a chain of digests, so coding twice from the
    // same start restores it.
    std::string data = "The quick brown fox jumps over the lazy dog";
    const std::string plain = data;
    THash_RipeMD256 h;
    h.CodeBuffer(data.data(), data.size(), paEncode);
    EXPECT_NE(data, plain);
    h.CodeBuffer(data.data(), data.size(), paDecode);
    EXPECT_EQ(data, plain);
    // paCalc leaves the data alone and yields the digest of the data.
    h.CodeBuffer(data.data(), data.size(), paCalc);
    EXPECT_EQ(data, plain);
    EXPECT_EQ(FormatToStr(h.DigestKey(), 32, 1016), Hex(THash_RipeMD256::Class(), plain));
    // A circular chain is refused.
    auto a = std::make_shared<THash_CRC32>();
    auto b = std::make_shared<THash_CRC32>(a);
    try {
        a->SetProtection(b);
        FAIL() << "no error";
    } catch (const EProtection& e) {
        EXPECT_EQ(e.Message(), "Circular Protection detected, Protection Object is invalid.");
    }
}
