#include "storage/ETblZLIB.h"

#define ZLIB_CONST
#include <zlib.h>

namespace ember {

namespace {

// Ends a zlib stream however the wrapper leaves it.
struct DeflateGuard {
    z_stream* s;
    ~DeflateGuard() { deflateEnd(s); }
};
struct InflateGuard {
    z_stream* s;
    ~InflateGuard() { inflateEnd(s); }
};

[[noreturn]] void CompressFailed(std::vector<uint8_t>& out, int& outSize) {
    out.clear();
    outSize = 0;
    throw ECompressionError("error");
}

[[noreturn]] void DecompressFailed(std::vector<uint8_t>& out, int& outSize) {
    out.clear();
    outSize = 0;
    throw EDecompressionError("error");
}

// Stored blocks search nothing: the smallest window and hash table (some
// 3 KB of state instead of 256 KB) suit them as well.
int DeflateInit(z_stream& strm, int Level) {
    return Level == 0 ? deflateInit2(&strm, 0, Z_DEFLATED, 9, 1, Z_DEFAULT_STRATEGY) : deflateInit(&strm, Level);
}

}  // namespace

void ZlibCompressBuf(const void* InBuf, int InSize, std::vector<uint8_t>& OutBuf, int& OutSize,
                     int Level, bool Shrink) {
    OutSize = 0;
    if (InSize < 0 || (InSize > 0 && !InBuf)) CompressFailed(OutBuf, OutSize);

    const size_t in = static_cast<size_t>(InSize);
    const size_t start = (in + in / 10 + 12 + 255) / 256 * 256;
    // Every byte is written before it is read: a buffer used again is only
    // grown, not cleared and filled with zeros.
    if (!Shrink && OutBuf.size() < start) OutBuf.resize(start);
    if (Shrink) OutBuf.assign(start, 0);

    z_stream strm{};
    if (DeflateInit(strm, Level) != Z_OK) CompressFailed(OutBuf, OutSize);
    DeflateGuard guard{&strm};
    strm.next_in = static_cast<const Bytef*>(InBuf);
    strm.avail_in = static_cast<uInt>(in);
    strm.next_out = OutBuf.data();
    strm.avail_out = static_cast<uInt>(OutBuf.size());
    for (;;) {
        const int rc = deflate(&strm, Z_FINISH);
        if (rc == Z_STREAM_END) break;
        if (rc < 0) CompressFailed(OutBuf, OutSize);
        // Out of room: grow by 256 bytes and go on after what is written.
        const size_t done = strm.total_out;
        OutBuf.resize(OutBuf.size() + 256);
        strm.next_out = OutBuf.data() + done;
        strm.avail_out = static_cast<uInt>(OutBuf.size() - done);
    }
    OutBuf.resize(strm.total_out);
    if (Shrink) OutBuf.shrink_to_fit();
    OutSize = static_cast<int>(strm.total_out);
}

namespace {

// Deflates what strm holds with Flush, handing Sink each piece of the stream
// it makes; true when the stream ended. Without Z_FINISH it returns once
// the input is taken and the output has room left.
bool DeflateInto(z_stream& strm, int Flush, std::vector<uint8_t>& piece,
                 const std::function<void(const uint8_t*, size_t)>& Sink) {
    for (;;) {
        strm.next_out = piece.data();
        strm.avail_out = static_cast<uInt>(piece.size());
        const int rc = deflate(&strm, Flush);
        if (rc < 0 && rc != Z_BUF_ERROR) throw ECompressionError("error");
        const size_t made = piece.size() - strm.avail_out;
        if (made > 0) Sink(piece.data(), made);
        if (rc == Z_STREAM_END) return true;
        if (Flush != Z_FINISH && strm.avail_in == 0 && strm.avail_out > 0) return false;
        if (made == 0) throw ECompressionError("error");  // no progress
    }
}

}  // namespace

int64_t ZlibCompressInPieces(const void* InBuf, int InSize, int Level,
                             const std::function<void(const uint8_t*, size_t)>& Sink) {
    if (InSize < 0 || (InSize > 0 && !InBuf)) throw ECompressionError("error");
    z_stream strm{};
    if (DeflateInit(strm, Level) != Z_OK) throw ECompressionError("error");
    DeflateGuard guard{&strm};
    std::vector<uint8_t> piece(size_t{256} << 10);
    strm.next_in = static_cast<const Bytef*>(InBuf);
    strm.avail_in = static_cast<uInt>(InSize);
    DeflateInto(strm, Z_FINISH, piece, Sink);
    return static_cast<int64_t>(strm.total_out);
}

int64_t ZlibCompressFromSource(const std::function<size_t(uint8_t*, size_t)>& Source, int Level,
                               const std::function<void(const uint8_t*, size_t)>& Sink) {
    z_stream strm{};
    if (DeflateInit(strm, Level) != Z_OK) throw ECompressionError("error");
    DeflateGuard guard{&strm};
    std::vector<uint8_t> piece(size_t{256} << 10);
    std::vector<uint8_t> input(size_t{64} << 10);
    for (;;) {
        const size_t got = Source(input.data(), input.size());
        if (got > input.size()) throw ECompressionError("error");
        strm.next_in = input.data();
        strm.avail_in = static_cast<uInt>(got);
        if (got == 0) {
            DeflateInto(strm, Z_FINISH, piece, Sink);
            return static_cast<int64_t>(strm.total_out);
        }
        DeflateInto(strm, Z_NO_FLUSH, piece, Sink);
    }
}

void ZlibDecompressBuf(const void* InBuf, int InSize, int OutEstimate, std::vector<uint8_t>& OutBuf,
                       int& OutSize, int* Consumed) {
    OutBuf.clear();
    OutSize = 0;
    if (InSize < 0 || (InSize > 0 && !InBuf) || OutEstimate <= 0) DecompressFailed(OutBuf, OutSize);
    OutBuf.resize(static_cast<size_t>(OutEstimate));

    z_stream strm{};
    if (inflateInit(&strm) != Z_OK) DecompressFailed(OutBuf, OutSize);
    InflateGuard guard{&strm};
    strm.next_in = static_cast<const Bytef*>(InBuf);
    strm.avail_in = static_cast<uInt>(InSize);
    strm.next_out = OutBuf.data();
    strm.avail_out = static_cast<uInt>(OutEstimate);

    // Once the expected bytes are out, only the end of the stream may follow:
    // inflate goes on into a one-byte probe, and a byte landing there means
    // the stream holds more than the caller expects.
    uint8_t probe = 0;
    bool full = false;
    for (;;) {
        if (strm.avail_out == 0) {
            if (full) DecompressFailed(OutBuf, OutSize);
            full = true;
            strm.next_out = &probe;
            strm.avail_out = 1;
        }
        const int rc = inflate(&strm, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            if (full && strm.avail_out == 0) DecompressFailed(OutBuf, OutSize);
            break;
        }
        // Negative results (damage, truncation) and Z_NEED_DICT, which no
        // stream of ours asks for and which would never end.
        if (rc != Z_OK) DecompressFailed(OutBuf, OutSize);
    }
    const size_t produced = strm.total_out;
    OutBuf.resize(produced);
    OutSize = static_cast<int>(produced);
    if (Consumed) *Consumed = static_cast<int>(strm.total_in);
}

}  // namespace ember
