#pragma once
// Reading and seeking in a test file whose bytes are a vector: the part
// every in-memory file double shares (each keeps its own failures, sharing
// and crash states around it).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ember_test {

// Reads up to count bytes of bytes at pos into buffer and moves pos past
// them: 0 at or past the end, or for a count below 1.
inline std::int32_t ReadBytesAt(const std::vector<std::uint8_t>& bytes, std::int64_t& pos, void* buffer,
                                std::int32_t count) {
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (pos >= size || count <= 0) return 0;
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - pos));
    std::memcpy(buffer, bytes.data() + pos, static_cast<std::size_t>(n));
    pos += n;
    return n;
}

// Moves pos by offset from the start (origin 0), pos (1) or the end (2) of
// a file of size bytes: the new position, or -1 (pos unchanged) before
// the start.
inline std::int32_t SeekInBytes(std::int64_t size, std::int64_t& pos, std::int32_t offset, std::uint16_t origin) {
    const std::int64_t base = origin == 0 ? 0 : origin == 1 ? pos : size;
    if (base + offset < 0) return -1;
    pos = base + offset;
    return static_cast<std::int32_t>(pos);
}

}  // namespace ember_test
