#include "storage/ETblCompress.h"

#include "platform/ByteOrder.h"
#include "platform/Exceptions.h"
#include "storage/ETblPPM.h"
#include "storage/ETblZLIB.h"

#include <algorithm>
#include <cstring>

namespace ember {

namespace {

struct PpmLevel {
    int ChunkSize;
    int MaxOrder;
    int MemoryMB;
};

PpmLevel PpmLevelOf(TCompressionLevel level) {
    if (level == clMax) return {CompressChunkMax, PpmMaxOrder, PpmMaxMemoryMB};
    return {CompressChunkDefault, PpmDefaultOrder, PpmDefaultMemoryMB};
}

bool PpmCompress(const uint8_t* in, size_t inSize, std::vector<uint8_t>& out, TCompressionLevel level) {
    const PpmLevel lv = PpmLevelOf(level);
    // The usual room: 5 % over the input plus 50 bytes. Data that the model
    // cannot shrink may need more; the coder never writes past the room it
    // is given and says so, and the chunk is coded again with more room.
    out.resize(inSize + inSize / 20 + 50);
    size_t used = 0;
    for (size_t pos = 0; pos < inSize;) {
        const size_t n = std::min(inSize - pos, static_cast<size_t>(lv.ChunkSize));
        int blockSize;
        for (;;) {
            if (out.size() - used < 8) out.resize(used + 8);
            const size_t room = std::min(out.size() - used - 4, static_cast<size_t>(0x7FFFFFFF));
            blockSize = PpmEncodeBlock(in + pos, static_cast<int>(n), out.data() + used + 4,
                                       static_cast<int>(room), lv.MaxOrder, lv.MemoryMB);
            if (blockSize > 0) break;
            if (blockSize == 0) return false;
            // A bound keeps a coder fault from growing the buffer forever.
            if (room > 64 * n + 4096) return false;
            out.resize(used + 4 + 2 * room + 1024);
        }
        rtl::PutLE32(out.data() + used, static_cast<uint32_t>(blockSize));
        used += 4 + static_cast<size_t>(blockSize);
        pos += n;
    }
    out.resize(used);
    return true;
}

// Every chunk of the format decodes to at most the level's chunk size, so a
// buffer of n chunks holds at most n chunk sizes: a larger claim is damage,
// refused before anything is allocated. The output grows with what the
// blocks really produce, never by the claim alone.
size_t PpmCapacity(const uint8_t* in, size_t inSize, size_t chunkSize) {
    size_t chunks = 0;
    for (size_t pos = 0; pos < inSize; ++chunks) {
        if (inSize - pos < 4) return 0;
        const uint32_t length = rtl::GetLE32(in + pos);
        pos += 4;
        if (length > inSize - pos) return 0;
        pos += length;
    }
    return chunks * chunkSize;
}

// The blocks may hold one byte more than expected: that byte, when it comes,
// shows the value is larger than the caller says, which is damage.
bool PpmDecompress(const uint8_t* in, size_t inSize, std::vector<uint8_t>& out, size_t expected,
                   TCompressionLevel level) {
    const size_t chunkSize = static_cast<size_t>(PpmLevelOf(level).ChunkSize);
    if (expected > PpmCapacity(in, inSize, chunkSize)) return false;
    size_t produced = 0;
    for (size_t pos = 0; pos < inSize;) {
        const uint32_t length = rtl::GetLE32(in + pos);
        pos += 4;
        // The expected bytes are all out, yet another block follows.
        if (produced == expected) return false;
        const size_t room = std::min(expected + 1 - produced, chunkSize + 1);
        out.resize(produced + room);
        const int n = PpmDecodeBlock(in + pos, static_cast<int>(length), out.data() + produced,
                                     static_cast<int>(room));
        // Every block of the format holds at least one byte; none means a
        // refused header or no memory for the model.
        if (n <= 0) return false;
        produced += static_cast<size_t>(n);
        if (produced > expected) return false;
        pos += length;
    }
    out.resize(produced);
    return produced > 0;
}

// Deflate codes at most 258 bytes in one symbol of at least 1 bit, plus a
// little framing: no zlib stream holds more than 1032 bytes per input byte.
constexpr int64_t kZlibMaxRatio = 1032;

// Runs a coder that says whether it succeeded. A failure, or anything it
// raises, leaves OutBuf empty; success sets OutSize to the bytes in OutBuf.
template <class Coder>
bool RunCoder(std::vector<uint8_t>& OutBuf, int& OutSize, Coder coder) {
    bool ok = false;
    try {
        ok = coder();
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        OutBuf.clear();
        return false;
    }
    OutSize = static_cast<int>(OutBuf.size());
    return true;
}

}  // namespace

bool emCompressBuffer(const void* InBuf, int InSize, std::vector<uint8_t>& OutBuf, int& OutSize,
                      TCompressionLevel Level) {
    OutSize = 0;
    OutBuf.clear();
    if (!InBuf) throw rtl::Exception("emCompressBuffer - inBuf = nil");
    return RunCoder(OutBuf, OutSize, [&] {
        if (InSize < 0) return false;
        const auto* in = static_cast<const uint8_t*>(InBuf);
        switch (Level) {
            case clNone:
                OutBuf.assign(in, in + InSize);
                return true;
            case clFastest: {
                int size = 0;
                ZlibCompressBuf(InBuf, InSize, OutBuf, size, 1);
                return size > 0;
            }
            case clDefault:
            case clMax:
                return PpmCompress(in, static_cast<size_t>(InSize), OutBuf, Level) && !OutBuf.empty();
            default:
                return false;
        }
    });
}

bool emDecompressBuffer(const void* InBuf, int InSize, std::vector<uint8_t>& OutBuf, int& OutSize,
                        TCompressionLevel Level) {
    const int expected = OutSize;
    OutSize = 0;
    OutBuf.clear();
    if (expected <= 0 || InSize < 0 || (InSize > 0 && !InBuf)) return false;
    return RunCoder(OutBuf, OutSize, [&] {
        switch (Level) {
            case clFastest: {
                if (static_cast<int64_t>(expected) > static_cast<int64_t>(InSize) * kZlibMaxRatio + 64) return false;
                int size = 0;
                ZlibDecompressBuf(InBuf, InSize, expected, OutBuf, size);
                return size > 0;
            }
            case clDefault:
            case clMax:
                return PpmDecompress(static_cast<const uint8_t*>(InBuf), static_cast<size_t>(InSize), OutBuf,
                                     static_cast<size_t>(expected), Level);
            default:
                return false;
        }
    });
}

}  // namespace ember
