#pragma once
// Little-endian integers, doubles and length-prefixed names in byte buffers,
// as the table files store them. Readers check bounds and raise through the
// caller's handler; writers append.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ember::byteorder {

inline std::int32_t GetInt32(std::string_view bytes, std::size_t pos) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[pos + static_cast<std::size_t>(i)]);
    return static_cast<std::int32_t>(v);
}

inline double GetDouble(std::string_view bytes, std::size_t pos) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[pos + static_cast<std::size_t>(i)]);
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

inline void PutInt32(std::string& out, std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void PutDouble(std::string& out, double value) {
    std::uint64_t v;
    std::memcpy(&v, &value, sizeof v);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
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
