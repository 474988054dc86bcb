#pragma once
// Whole-buffer compression at a table's BLOB compression level.
//
// Formats: clNone is a plain copy; clFastest one zlib stream (deflate level
// 1); clDefault and clMax a sequence of chunks, each a 32-bit little-endian
// length L followed by one PPM block of L bytes (order 5 with 20 MB of model
// memory for 819200-byte chunks, order 16 with 50 MB for 1638400-byte
// chunks). The uncompressed size is not stored: the caller keeps it and hands
// it back for decompression.

#include <cstdint>
#include <vector>

namespace ember {

enum TCompressionLevel : uint8_t { clNone = 0, clFastest = 1, clDefault = 2, clMax = 3 };

// Input bytes per PPM chunk at clDefault and clMax.
constexpr int CompressChunkDefault = 819200;
constexpr int CompressChunkMax = 1638400;

// Compresses InSize bytes at Level into OutBuf (OutSize bytes). A null InBuf
// raises rtl::Exception "emCompressBuffer - inBuf = nil"; every other failure
// (a level above clMax, no memory for the model, no output) is False with
// OutBuf empty and OutSize 0. Level clNone copies, also 0 bytes.
bool emCompressBuffer(const void* InBuf, int InSize, std::vector<uint8_t>& OutBuf, int& OutSize,
                      TCompressionLevel Level);

// Decompresses InSize bytes made at Level. On entry OutSize is the expected
// uncompressed size; the output never exceeds it. True: OutBuf holds the
// OutSize bytes produced, which the caller compares with the expected size
// (a stream that ends early gives fewer). False (OutBuf empty, OutSize 0):
// expected size 0, level clNone or above clMax, damaged or truncated input,
// a stream holding more than the expected size, an expected size larger than
// the input can possibly hold (checked before anything is allocated), or no
// byte produced.
bool emDecompressBuffer(const void* InBuf, int InSize, std::vector<uint8_t>& OutBuf, int& OutSize,
                        TCompressionLevel Level);

}  // namespace ember
