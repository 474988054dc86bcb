#pragma once
// One-shot zlib compression of whole buffers (deflate and inflate of the
// system's zlib), as used by compression level clFastest.

#include "platform/Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ember {

class EZlibError : public rtl::Exception { using rtl::Exception::Exception; };
class ECompressionError : public EZlibError { using EZlibError::EZlibError; };
class EDecompressionError : public EZlibError { using EZlibError::EZlibError; };

// Compresses InSize bytes into one zlib stream (deflate at Level). OutBuf
// receives exactly the OutSize bytes of the stream (Shrink: its capacity is
// cut to them; otherwise a buffer used again keeps its room). Level 0 gives
// stored blocks with the smallest coder state: the bytes as they are,
// framed, at the cost of a copy. A zlib failure raises ECompressionError
// ("error") with OutBuf emptied.
void ZlibCompressBuf(const void* InBuf, int InSize, std::vector<uint8_t>& OutBuf, int& OutSize,
                     int Level, bool Shrink = true);

// Compresses InSize bytes into one zlib stream at Level, as ZlibCompressBuf
// does (the same bytes at a coding level; at level 0 the stored blocks end
// where the pieces do), without holding it whole: Sink gets the stream's
// bytes in order, in pieces of at most 256 KB, and the call returns the
// stream's size. A zlib
// failure raises ECompressionError ("error"); one when the coder starts
// comes before Sink is called. What Sink raises passes through.
int64_t ZlibCompressInPieces(const void* InBuf, int InSize, int Level,
                             const std::function<void(const uint8_t*, size_t)>& Sink);

// ZlibCompressInPieces of an input made as it is compressed, so that it is
// never held whole either: Source(Buffer, Room) puts the next bytes of the
// input in Buffer (at most Room, 64 KB) and returns how many, 0 at its end.
// Returns the stream's size. A zlib failure, or Source claiming more than
// Room, raises ECompressionError ("error"); what Source or Sink raises
// passes through.
int64_t ZlibCompressFromSource(const std::function<size_t(uint8_t*, size_t)>& Source, int Level,
                               const std::function<void(const uint8_t*, size_t)>& Sink);

// Inflates one zlib stream of InSize bytes. The output is capped at
// OutEstimate bytes (the size the caller expects; it must be above 0): a
// stream that would produce more is damaged. OutBuf receives the OutSize
// bytes produced, which may be fewer than OutEstimate. A damaged, truncated
// or oversized stream, or one that asks for a preset dictionary, raises
// EDecompressionError ("error") with OutBuf emptied. Consumed (when given)
// gets the bytes the stream took: bytes after its end are not read.
void ZlibDecompressBuf(const void* InBuf, int InSize, int OutEstimate, std::vector<uint8_t>& OutBuf,
                       int& OutSize, int* Consumed = nullptr);

}  // namespace ember
