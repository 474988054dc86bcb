#pragma once
// Little-endian integers in raw byte buffers, as every file format here stores
// them. The caller checks that the bytes are there.

#include <cstdint>

namespace rtl {

inline std::uint32_t GetLE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

inline void PutLE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

inline std::uint64_t GetLE64(const std::uint8_t* p) {
    return std::uint64_t(GetLE32(p)) | std::uint64_t(GetLE32(p + 4)) << 32;
}

inline void PutLE64(std::uint8_t* p, std::uint64_t v) {
    PutLE32(p, std::uint32_t(v));
    PutLE32(p + 4, std::uint32_t(v >> 32));
}

}  // namespace rtl
