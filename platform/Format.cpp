/*
 * Builds a text in one pass over the format: plain characters are copied, and each directive takes
 * the next argument, has it turned into text by the integer or the string helper, and is then
 * padded to its width. The parse position only moves forward and is shared by reference with the
 * number reader. A mismatch found anywhere throws the same EConvertError, which quotes the whole
 * format, so a caller never receives a partly filled text.
 */
#include "platform/Format.h"

#include "platform/Exceptions.h"

#include <charconv>
#include <cstddef>

namespace rtl {

namespace {

// Widths and precisions beyond this are refused rather than honoured: no
// engine text needs them, and a huge value would only exhaust memory.
constexpr int kMaxFieldSize = 1 << 20;

[[noreturn]] void RaiseInvalidFormat(std::string_view fmt) {
    std::string text = "Format '";
    text.append(fmt);
    text.append("' invalid or incompatible with argument");
    throw EConvertError(std::move(text));
}

// to_chars writes hexadecimal letters in lower case, so they are raised afterwards; base 10 output
// has no letters and passes unchanged. Zero gives "0", not an empty text.
std::string Digits(std::uint64_t magnitude, int base) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, base);
    (void)ec;  // 24 characters hold any 64-bit value in base 10 or 16
    std::string digits(buf, end);
    for (char& c : digits) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return digits;
}

// Reads an optional run of decimal digits at fmt[pos]; -1 when there is none.
int ReadNumber(std::string_view fmt, std::size_t& pos) {
    if (pos >= fmt.size() || fmt[pos] < '0' || fmt[pos] > '9') return -1;
    int value = 0;
    while (pos < fmt.size() && fmt[pos] >= '0' && fmt[pos] <= '9') {
        value = value * 10 + (fmt[pos] - '0');
        // Checked after each digit, so value stays far below the int limit: at most 1048576 * 10 +
        // 9 before the throw.
        if (value > kMaxFieldSize) RaiseInvalidFormat(fmt);
        ++pos;
    }
    return value;
}

// The text of one integer directive, before width padding.
std::string FormatInteger(std::string_view fmt, const TVarRec& arg, char type, int precision) {
    using K = TVarRec::TVarType;
    bool negative = false;
    std::uint64_t magnitude = 0;
    switch (arg.VType) {
        case K::vtInteger:
        case K::vtBoolean:
        case K::vtInt64:
            if (type == 'd') {
                negative = arg.VInteger < 0;
                // Negated as unsigned because the lowest 64-bit value has no positive signed
                // counterpart; here it gives 2^63.
                magnitude = negative ? 0 - static_cast<std::uint64_t>(arg.VInteger)
                                     : static_cast<std::uint64_t>(arg.VInteger);
            } else if (arg.VType == K::vtInt64) {
                // The width shows for negative values: -1 with %x gives FFFFFFFFFFFFFFFF here, but
                // FFFFFFFF as a 32-bit Integer.
                magnitude = static_cast<std::uint64_t>(arg.VInteger);
            } else {
                // %u and %x see a 32-bit Integer as its unsigned bit pattern.
                magnitude = static_cast<std::uint32_t>(arg.VInteger);
            }
            break;
        case K::vtUInt64:
            magnitude = arg.VUInt64;
            break;
        default:
            RaiseInvalidFormat(fmt);
    }
    std::string digits = Digits(magnitude, type == 'x' ? 16 : 10);
    std::string text;
    if (negative) text.push_back('-');
    // The sign is not counted as a digit: -5 with %.3d gives -005.
    if (precision > 0 && static_cast<std::size_t>(precision) > digits.size()) {
        text.append(static_cast<std::size_t>(precision) - digits.size(), '0');
    }
    text.append(digits);
    return text;
}

std::string FormatString(std::string_view fmt, const TVarRec& arg, int precision) {
    std::string text;
    switch (arg.VType) {
        case TVarRec::TVarType::vtString:
            text.assign(arg.VString);
            break;
        case TVarRec::TVarType::vtChar:
            text.assign(1, static_cast<char>(static_cast<unsigned char>(arg.VInteger)));
            break;
        default:
            RaiseInvalidFormat(fmt);
    }
    // Counts bytes. A precision of -1 means none was given and keeps the whole string, while 0
    // empties it.
    if (precision >= 0 && static_cast<std::size_t>(precision) < text.size()) {
        text.resize(static_cast<std::size_t>(precision));
    }
    return text;
}

}  // namespace

std::string Format(std::string_view fmt, std::initializer_list<TVarRec> args) {
    std::string result;
    result.reserve(fmt.size());
    const TVarRec* nextArg = args.begin();
    std::size_t pos = 0;
    while (pos < fmt.size()) {
        char c = fmt[pos++];
        if (c != '%') {
            result.push_back(c);
            continue;
        }
        if (pos >= fmt.size()) RaiseInvalidFormat(fmt);
        if (fmt[pos] == '%') {
            result.push_back('%');
            ++pos;
            continue;
        }
        bool leftJustify = false;
        if (fmt[pos] == '-') {
            leftJustify = true;
            ++pos;
        }
        // A leading zero is just part of the number: %05d means width 5, padded with spaces.
        int width = ReadNumber(fmt, pos);
        int precision = -1;
        if (pos < fmt.size() && fmt[pos] == '.') {
            ++pos;
            precision = ReadNumber(fmt, pos);
            // A bare point counts as precision 0: %.s gives an empty text, while %.d prints as %d
            // does.
            if (precision < 0) precision = 0;
        }
        if (pos >= fmt.size()) RaiseInvalidFormat(fmt);
        char type = fmt[pos++];
        if (type >= 'A' && type <= 'Z') type = static_cast<char>(type - 'A' + 'a');
        if (nextArg == args.end()) RaiseInvalidFormat(fmt);
        const TVarRec& arg = *nextArg++;

        std::string text;
        switch (type) {
            case 'd':
            case 'u':
            case 'x':
                text = FormatInteger(fmt, arg, type, precision);
                break;
            case 's':
                text = FormatString(fmt, arg, precision);
                break;
            default:
                RaiseInvalidFormat(fmt);
        }
        // The comparison keeps the unsigned subtraction from wrapping, and a text longer than its
        // width is never cut. For -5 with %6.3d the text is -005, so two spaces go in front.
        std::size_t padding =
            width > 0 && static_cast<std::size_t>(width) > text.size() ? static_cast<std::size_t>(width) - text.size() : 0;
        if (!leftJustify) result.append(padding, ' ');
        result.append(text);
        if (leftJustify) result.append(padding, ' ');
    }
    return result;
}

}  // namespace rtl
