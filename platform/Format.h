#pragma once
// Format in the manner of the run-time library: a format text with
// directives filled from an "array of const". Only the directives the engine
// uses exist: %s, %d, %u, %x with an optional "-" (left-justify), a width and
// a ".precision", plus "%%". Arguments are checked against their directives;
// any mismatch raises EConvertError, never undefined behaviour. Digits are
// written without the C library, so the process locale never leaks in.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace rtl {

// One element of an "array of const". String arguments are held as views,
// without a copy: the element lives only as long as the call it is passed
// to, so keep TVarRec lists inside the expression that uses them.
struct TVarRec {
    enum class TVarType : std::uint8_t {
        vtInteger,   // 32-bit and smaller integers
        vtInt64,     // 64-bit signed integers and 32-bit unsigned ones
        vtUInt64,    // 64-bit unsigned integers
        vtBoolean,
        vtChar,      // one 8-bit character
        vtString,    // 8-bit string (may hold NULs)
        vtExtended,  // floating point
    };

    TVarType VType;
    std::int64_t VInteger = 0;   // vtInteger, vtInt64, vtBoolean (0/1), vtChar (the byte)
    std::uint64_t VUInt64 = 0;   // vtUInt64
    double VExtended = 0.0;      // vtExtended
    std::string_view VString;    // vtString

    // Character types other than char are not numbers here; pass them
    // explicitly converted.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
                 !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>)
    TVarRec(T value) {  // NOLINT(google-explicit-constructor): implicit like "array of const"
        if constexpr (std::signed_integral<T> && sizeof(T) <= 4) {
            VType = TVarType::vtInteger;
            VInteger = value;
        } else if constexpr (std::unsigned_integral<T> && sizeof(T) < 4) {
            VType = TVarType::vtInteger;
            VInteger = value;
        } else if constexpr (std::signed_integral<T> || sizeof(T) <= 4) {
            VType = TVarType::vtInt64;
            VInteger = static_cast<std::int64_t>(value);
        } else {
            VType = TVarType::vtUInt64;
            VUInt64 = value;
        }
    }
    TVarRec(bool value) : VType(TVarType::vtBoolean), VInteger(value ? 1 : 0) {}
    TVarRec(char value) : VType(TVarType::vtChar), VInteger(static_cast<unsigned char>(value)) {}
    TVarRec(double value) : VType(TVarType::vtExtended), VExtended(value) {}
    TVarRec(const std::string& value) : VType(TVarType::vtString), VString(value) {}
    TVarRec(std::string_view value) : VType(TVarType::vtString), VString(value) {}
    // A null pointer is the empty string, as a nil PChar is.
    TVarRec(const char* value)
        : VType(TVarType::vtString), VString(value ? std::string_view(value) : std::string_view()) {}
};

// Fills the directives of fmt with args in order. %d and %u take integers
// (and Booleans as 0 or 1), %x an integer in upper-case hexadecimal (negative
// values as their two's complement at the argument's width), %s a string or
// a character. For %d, %u and %x the precision is the minimum digit count
// (zero-padded); for %s it is the maximum length. Surplus arguments are
// ignored. Raises EConvertError "Format '<fmt>' invalid or incompatible with
// argument" for too few arguments, a wrong kind or an unknown directive.
std::string Format(std::string_view fmt, std::initializer_list<TVarRec> args);

}  // namespace rtl
