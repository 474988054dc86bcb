#include "storage/ETblCompress.h"

#include "platform/Exceptions.h"
#include "storage/ETblPPM.h"
#include "storage/ETblZLIB.h"

#include "CodecTestUtil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace ember;

namespace {

using ember::testing::Bytes;
using ember::testing::Compress;
using ember::testing::Decompress;
using ember::testing::RandomBytes;
using ember::testing::Result;

Bytes Text(size_t n, uint32_t seed) {
    static constexpr const char* words[] = {"the",  "movie", "catalog", "of",    "a",     "player",
                                            "and",  "title", "year",    "genre", "file",  "folder",
                                            "in",   "to",    "is",      "with",  "table", "poster"};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        b.insert(b.end(), w, w + std::strlen(w));
        b.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    b.resize(n);
    return b;
}

// What plain zlib makes of Stream (room for one byte more than Expected,
// so a longer result shows); empty with a failure when it is no stream.
Bytes Inflated(const std::vector<uint8_t>& stream, size_t expected) {
    Bytes back(expected + 1);
    uLongf got = static_cast<uLongf>(back.size());
    const int rc = uncompress(back.data(), &got, stream.data(), static_cast<uLong>(stream.size()));
    EXPECT_EQ(rc, Z_OK);
    back.resize(rc == Z_OK ? got : 0);
    return back;
}

Bytes Runs(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i / 4096) % 2 ? 'r' : 0);
    return b;
}

// The chunk lengths of a PPM buffer, and the input bytes each block holds.
std::vector<std::pair<uint32_t, int>> Chunks(const Bytes& buf) {
    std::vector<std::pair<uint32_t, int>> chunks;
    size_t pos = 0;
    while (pos + 4 <= buf.size()) {
        const uint32_t len = buf[pos] | (buf[pos + 1] << 8) | (buf[pos + 2] << 16) |
                             (static_cast<uint32_t>(buf[pos + 3]) << 24);
        pos += 4;
        if (len > buf.size() - pos) break;
        Bytes out(CompressChunkMax);
        const int n = PpmDecodeBlock(buf.data() + pos, static_cast<int>(len), out.data(), CompressChunkMax);
        chunks.emplace_back(len, n);
        pos += len;
    }
    EXPECT_EQ(pos, buf.size());
    return chunks;
}

constexpr TCompressionLevel CodedLevels[] = {clFastest, clDefault, clMax};

}  // namespace

TEST(CompressBuffer, RoundTripsAtEveryLevel) {
    const struct {
        const char* Name;
        Bytes Data;
    } corpus[] = {
        {"one byte", {0x7F}},
        {"text", Text(50000, 1)},
        {"random", RandomBytes(20000, 2)},
        {"runs", Runs(100000)},
    };
    for (const auto& c : corpus) {
        const int size = static_cast<int>(c.Data.size());
        const Bytes copy = Compress(c.Data, clNone);
        EXPECT_EQ(copy, c.Data) << c.Name;
        for (TCompressionLevel level : CodedLevels) {
            SCOPED_TRACE(std::string(c.Name) + " at level " + std::to_string(level));
            const Bytes packed = Compress(c.Data, level);
            ASSERT_FALSE(packed.empty());
            const Result r = Decompress(packed, size, level);
            EXPECT_TRUE(r.Ok);
            EXPECT_EQ(r.Data, c.Data);
        }
    }
}

TEST(CompressBuffer, TextShrinksAtEveryCodedLevel) {
    const Bytes text = Text(200000, 3);
    for (TCompressionLevel level : CodedLevels)
        EXPECT_LT(Compress(text, level).size(), text.size() / 3) << int(level);
    // Random data may grow, but stays within the room the format plans for.
    const Bytes random = RandomBytes(50000, 4);
    for (TCompressionLevel level : {clDefault, clMax})
        EXPECT_LE(Compress(random, level).size(), random.size() + random.size() / 20 + 50);
}

TEST(CompressBuffer, PpmLevelsCutTheInputIntoChunks) {
    const Bytes big = Runs(2000000);
    const Bytes packed = Compress(big, clDefault);
    const auto chunks = Chunks(packed);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].second, 819200);
    EXPECT_EQ(chunks[1].second, 819200);
    EXPECT_EQ(chunks[2].second, 361600);
    const Result r = Decompress(packed, 2000000, clDefault);
    EXPECT_TRUE(r.Ok);
    EXPECT_EQ(r.Data, big);

    const Bytes max = Runs(CompressChunkMax);
    const auto one = Chunks(Compress(max, clMax));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].second, CompressChunkMax);

    for (int size : {CompressChunkDefault - 1, CompressChunkDefault, CompressChunkDefault + 1}) {
        const Bytes in = Text(static_cast<size_t>(size), 5);
        const Bytes p = Compress(in, clDefault);
        EXPECT_EQ(Chunks(p).size(), size > CompressChunkDefault ? 2u : 1u);
        const Result back = Decompress(p, size, clDefault);
        EXPECT_TRUE(back.Ok);
        EXPECT_EQ(back.Data, in);
    }
}

TEST(CompressBuffer, EmptyAndDegenerateCalls) {
    const uint8_t byte = 0;
    Bytes out;
    int size = 0;
    EXPECT_TRUE(emCompressBuffer(&byte, 0, out, size, clNone));
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(emCompressBuffer(&byte, 0, out, size, clFastest));
    EXPECT_GT(size, 0);
    for (TCompressionLevel level : {clDefault, clMax}) {
        EXPECT_FALSE(emCompressBuffer(&byte, 0, out, size, level));
        EXPECT_EQ(size, 0);
    }
    EXPECT_FALSE(emCompressBuffer(&byte, 1, out, size, static_cast<TCompressionLevel>(4)));
    EXPECT_EQ(size, 0);

    try {
        emCompressBuffer(nullptr, 10, out, size, clFastest);
        ADD_FAILURE() << "no exception";
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "emCompressBuffer - inBuf = nil");
    }

    const Bytes text = Text(1000, 6);
    const Bytes packed = Compress(text, clFastest);
    EXPECT_FALSE(Decompress(packed, 0, clFastest).Ok);  // expected size 0
    EXPECT_FALSE(Decompress(text, 1000, clNone).Ok);
    EXPECT_FALSE(Decompress(packed, 1000, static_cast<TCompressionLevel>(4)).Ok);
    EXPECT_FALSE(Decompress({}, 1000, clFastest).Ok);
    EXPECT_FALSE(Decompress({}, 1000, clDefault).Ok);
}

TEST(CompressBuffer, OneLevelCannotReadAnother) {
    const Bytes text = Text(3000, 7);
    EXPECT_FALSE(Decompress(Compress(text, clDefault), 3000, clFastest).Ok);
    EXPECT_FALSE(Decompress(Compress(text, clFastest), 3000, clDefault).Ok);
    EXPECT_FALSE(Decompress(Compress(text, clFastest), 3000, clMax).Ok);
}

// More output than the caller expects is damage at every level; a stream
// that ends early gives the bytes it has, for the caller to compare.
TEST(CompressBuffer, OutputIsCappedAtTheExpectedSize) {
    const Bytes text = Text(5000, 8);
    for (TCompressionLevel level : CodedLevels) {
        SCOPED_TRACE(int(level));
        const Bytes packed = Compress(text, level);
        EXPECT_FALSE(Decompress(packed, 4999, level).Ok);
        EXPECT_FALSE(Decompress(packed, 1, level).Ok);
        const Result more = Decompress(packed, 6000, level);
        EXPECT_TRUE(more.Ok);
        EXPECT_EQ(more.Data, text);
    }
    // A value that claims a huge size is not inflated into a huge buffer.
    const Bytes zeros(1000000, 0);
    const Bytes packed = Compress(zeros, clFastest);
    EXPECT_LT(packed.size(), 10000u);
    EXPECT_FALSE(Decompress(packed, 1000, clFastest).Ok);
    // A PPM buffer with a block after the expected bytes are out.
    const Bytes two = Compress(Runs(CompressChunkDefault + 10), clDefault);
    EXPECT_FALSE(Decompress(two, CompressChunkDefault, clDefault).Ok);
}

// A value whose stored size claims far more than its compressed bytes can
// hold (a damaged BLOB header) is refused before a buffer of the claimed
// size is allocated: the output never reserved room for the claim.
TEST(CompressBuffer, ImpossibleClaimedSizeFailsWithoutAllocatingIt) {
    const Bytes text = Text(5000, 15);
    const int claims[] = {1 << 30, 0x7FFFFFFF, CompressChunkMax + 1};
    for (TCompressionLevel level : CodedLevels) {
        const Bytes packed = Compress(text, level);
        for (int claim : claims) {
            SCOPED_TRACE(std::to_string(int(level)) + " claims " + std::to_string(claim));
            Bytes out;
            int size = claim;
            EXPECT_FALSE(emDecompressBuffer(packed.data(), static_cast<int>(packed.size()), out, size, level));
            EXPECT_LT(out.capacity(), static_cast<size_t>(CompressChunkMax) + 2);
        }
    }
}

TEST(CompressBuffer, ZlibStreamAskingForADictionaryFails) {
    // CMF 0x78, FLG with the preset-dictionary bit and a valid check, then a
    // dictionary id: inflate stops with Z_NEED_DICT, which must not loop.
    Bytes stream = {0x78, 0x00, 0x12, 0x34, 0x56, 0x78, 0x03, 0x00};
    uint8_t flg = 0x20;
    while ((0x78 * 256 + flg) % 31 != 0) ++flg;
    stream[1] = flg;
    EXPECT_FALSE(Decompress(stream, 100, clFastest).Ok);

    std::vector<uint8_t> out;
    int size = 0;
    EXPECT_THROW(ZlibDecompressBuf(stream.data(), static_cast<int>(stream.size()), 100, out, size),
                 EDecompressionError);
    EXPECT_TRUE(out.empty());
}

TEST(CompressBuffer, ZlibLevelIsPlainZlib) {
    const Bytes text = Text(20000, 9);
    const Bytes packed = Compress(text, clFastest);
    EXPECT_EQ(Inflated(packed, text.size()), text);
}

// Stored blocks (level 0) and a buffer used again without being shrunk,
// shorter and longer inputs in turn: each stream is plain zlib holding the
// input, whatever the buffer held before.
TEST(CompressBuffer, StoredBlocksIntoABufferUsedAgainArePlainZlib) {
    std::vector<uint8_t> kept;
    for (const size_t size : {size_t{300000}, size_t{10}, size_t{70000}, size_t{0}, size_t{140000}}) {
        for (const int level : {0, 1}) {
            SCOPED_TRACE(std::to_string(size) + " bytes at level " + std::to_string(level));
            const Bytes text = Text(size, static_cast<uint32_t>(size));
            int n = 0;
            ZlibCompressBuf(text.data(), static_cast<int>(text.size()), kept, n, level, false);
            ASSERT_EQ(static_cast<size_t>(n), kept.size());
            if (level == 0) {
                EXPECT_GE(kept.size(), text.size());
            }
            EXPECT_EQ(Inflated(kept, text.size()), text);
        }
    }
}

// The stream handed on in pieces is plain zlib holding the input, whatever
// the size and level, and the one-shot stream byte for byte where deflate
// codes (stored blocks are cut where the pieces end); no piece is larger
// than promised.
TEST(CompressBuffer, StreamInPiecesIsTheOneShotStream) {
    for (const size_t size : {size_t{0}, size_t{10}, size_t{300000}, size_t{1100000}}) {
        for (const int level : {0, 1, 6}) {
            SCOPED_TRACE(std::to_string(size) + " bytes at level " + std::to_string(level));
            const Bytes text = Text(size, static_cast<uint32_t>(size) + 1);
            std::vector<uint8_t> whole;
            int n = 0;
            ZlibCompressBuf(text.data(), static_cast<int>(text.size()), whole, n, level);
            Bytes pieces;
            size_t largest = 0;
            const int64_t total = ZlibCompressInPieces(text.data(), static_cast<int>(text.size()), level,
                                                       [&](const uint8_t* bytes, size_t count) {
                                                           pieces.insert(pieces.end(), bytes, bytes + count);
                                                           largest = std::max(largest, count);
                                                       });
            EXPECT_EQ(total, static_cast<int64_t>(pieces.size()));
            if (level > 0) {
                EXPECT_EQ(pieces, whole);
            }
            EXPECT_LE(largest, size_t{256} << 10);
            EXPECT_EQ(Inflated(pieces, text.size()), text);

            // The same input made as it is taken, in uneven runs.
            Bytes fromSource;
            size_t given = 0, call = 0;
            const int64_t sourced = ZlibCompressFromSource(
                [&](uint8_t* buffer, size_t room) {
                    const size_t n = std::min({room, text.size() - given, size_t{1000} + 7919 * (call++ % 13)});
                    std::copy_n(text.data() + given, n, buffer);
                    given += n;
                    return n;
                },
                level, [&](const uint8_t* bytes, size_t count) { fromSource.insert(fromSource.end(), bytes, bytes + count); });
            EXPECT_EQ(sourced, static_cast<int64_t>(fromSource.size()));
            if (level > 0) {
                EXPECT_EQ(fromSource, whole);
            }
            EXPECT_EQ(Inflated(fromSource, text.size()), text);
        }
    }
}

// A source that claims more than the room it was given is refused, not read
// past its buffer.
TEST(CompressBuffer, SourceOverclaimingItsRoomFails) {
    EXPECT_THROW(ZlibCompressFromSource([](uint8_t*, size_t room) { return room + 1; }, 1,
                                        [](const uint8_t*, size_t) {}),
                 ECompressionError);
}

TEST(CompressBuffer, BrokenChunkFramingFails) {
    const Bytes text = Text(3000, 10);
    const Bytes packed = Compress(text, clDefault);
    Bytes longer = packed;
    longer[0] = static_cast<uint8_t>(longer[0] + 1);  // length one past the input
    EXPECT_FALSE(Decompress(longer, 3000, clDefault).Ok);
    Bytes huge = packed;
    huge[3] = 0xFF;
    EXPECT_FALSE(Decompress(huge, 3000, clDefault).Ok);
    for (size_t extra : {1u, 2u, 3u, 4u}) {
        Bytes tail = packed;
        tail.insert(tail.end(), extra, 0);
        EXPECT_FALSE(Decompress(tail, 3000, clDefault).Ok) << extra;
    }
    Bytes foreign = packed;
    foreign[5] = 0x50;  // not variant G
    EXPECT_FALSE(Decompress(foreign, 3000, clDefault).Ok);
}

// Damaged and truncated values give False or other bytes, never a crash,
// a hang or an oversized result (the suite runs under the sanitizers).
TEST(CompressBuffer, DamagedAndTruncatedInputFailsSafely) {
    const Bytes text = Text(3000, 11);
    const int size = static_cast<int>(text.size());
    std::mt19937 rng(12);
    for (TCompressionLevel level : CodedLevels) {
        SCOPED_TRACE(int(level));
        const Bytes packed = Compress(text, level);
        for (size_t cut = 0; cut < packed.size(); cut += 1 + packed.size() / 50) {
            const Bytes part(packed.begin(), packed.begin() + static_cast<long>(cut));
            EXPECT_FALSE(Decompress(part, size, level).Ok) << cut;
        }
        int intact = 0;
        const int rounds = level == clMax ? 40 : 80;
        for (int i = 0; i < rounds; ++i) {
            Bytes bad = packed;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f)
                bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            const Result r = Decompress(bad, size, level);
            EXPECT_LE(r.Data.size(), text.size());
            if (r.Ok && r.Data == text) ++intact;
        }
        // zlib's checksum catches every damage; PPM leaves it to the caller's
        // size and check value, so only "never unsafe" holds there.
        if (level == clFastest) {
            EXPECT_EQ(intact, 0);
        }
    }
}
