#pragma once
// Little-endian integers, doubles and length-prefixed names in byte buffers,
// as the table files store them. Readers check bounds and raise through the
// caller's handler; writers append.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/ByteOrder.h"

namespace ember::byteorder {

inline const std::uint8_t* BytesAt(std::string_view bytes, std::size_t pos) {
    return reinterpret_cast<const std::uint8_t*>(bytes.data() + pos);
}

inline std::int32_t GetInt32(std::string_view bytes, std::size_t pos) {
    return static_cast<std::int32_t>(rtl::GetLE32(BytesAt(bytes, pos)));
}

inline double GetDouble(std::string_view bytes, std::size_t pos) {
    const std::uint64_t v = rtl::GetLE64(BytesAt(bytes, pos));
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

inline void PutInt32(std::string& out, std::int32_t value) {
    std::uint8_t b[4];
    rtl::PutLE32(b, static_cast<std::uint32_t>(value));
    out.append(reinterpret_cast<const char*>(b), sizeof b);
}

inline void PutDouble(std::string& out, double value) {
    std::uint64_t v;
    std::memcpy(&v, &value, sizeof v);
    std::uint8_t b[8];
    rtl::PutLE64(b, v);
    out.append(reinterpret_cast<const char*>(b), sizeof b);
}

// A name slot of capacity + 1 bytes: the length byte, then the characters,
// zero-filled. Names longer than the slot keep their first characters.
inline void PutName(std::string& out, std::string_view name, std::size_t capacity) {
    std::size_t n = name.size() < capacity ? name.size() : capacity;
    out.push_back(static_cast<char>(n));
    out.append(name.substr(0, n));
    out.append(capacity - n, '\0');
}

// Reads a name slot; false when its length byte exceeds the slot.
inline bool GetName(std::string_view bytes, std::size_t pos, std::size_t capacity, std::string& name) {
    auto n = static_cast<std::uint8_t>(bytes[pos]);
    if (n > capacity) return false;
    name.assign(bytes.substr(pos + 1, n));
    return true;
}

}  // namespace ember::byteorder
