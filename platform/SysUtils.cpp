/*
 * Converts numbers to and from text, holds the locale-dependent format settings and offers
 * ASCII-only text helpers. InitFormatSettings replaces the process-wide settings with those of the
 * environment's locale, whose strftime patterns are translated into the engine's own notation. The
 * float conversions take a settings object, or fall back to the shared one when called without it;
 * integers ignore the settings. The Try functions report bad text by returning false and leave the
 * caller's value untouched, while their StrTo counterparts build on them and throw EConvertError.
 */
#include "platform/SysUtils.h"

#include "platform/Exceptions.h"

#include <charconv>
#include <langinfo.h>
#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace rtl {

// Built on first use and handed out by mutable reference, so a change shows in every later
// conversion that uses the shared settings. Nothing here locks it: change it before other threads
// read it.
TFormatSettings& FormatSettings() {
    static TFormatSettings settings;
    return settings;
}

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// strftime notation to the run-time library's. Letters of plain text are
// quoted so that they are not read as fields; sep (when not 0) becomes "/"
// or ":" as the field separator.
std::string FromStrftime(std::string_view f, char sep, char sepToken) {
    // With sep '.', "%d.%m.%Y" becomes "dd/mm/yyyy": each dot turns into the date separator token,
    // and DateSeparator supplies the dot again when formatting. The separator test in the lambda
    // has to come first, or a '/' that is the separator would be quoted as plain text. A '%' at
    // the very end has no field letter and is treated as plain text too.
    std::string out;
    auto literal = [&](char c) {
        if (sep && c == sep) out += sepToken;
        else if (IsAsciiLetter(c) || c == '/' || c == ':') { out += '"'; out += c; out += '"'; }
        else out += c;
    };
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%' || i + 1 == f.size()) {
            literal(f[i]);
            continue;
        }
        char d = f[++i];
        // E and O only modify the letter after them, so "%Ey" is handled as "%y".
        if ((d == 'E' || d == 'O') && i + 1 < f.size()) d = f[++i];  // alternative forms
        switch (d) {
        case 'd': out += "dd"; break;
        case 'e': out += "d"; break;
        case 'm': out += "mm"; break;
        case 'b': case 'h': out += "mmm"; break;
        case 'B': out += "mmmm"; break;
        case 'a': out += "ddd"; break;
        case 'A': out += "dddd"; break;
        case 'y': out += "yy"; break;
        case 'Y': case 'C': out += "yyyy"; break;
        case 'H': case 'I': out += "hh"; break;
        case 'k': case 'l': out += "h"; break;
        // Minutes are "nn" because "mm" already stands for the month.
        case 'M': out += "nn"; break;
        case 'S': out += "ss"; break;
        case 'p': case 'P': out += "ampm"; break;
        case 'T': out += "hh:nn:ss"; break;
        case 'R': out += "hh:nn"; break;
        case 'r': out += "hh:nn:ss ampm"; break;
        case 'D': out += "mm/dd/yy"; break;
        case 'F': out += "yyyy-mm-dd"; break;
        case '%': out += '%'; break;
        default: break;  // fields the engine does not show
        }
    }
    return out;
}

// The first punctuation that follows a field of f.
char FieldSeparator(std::string_view f, char fallback) {
    // A field is '%' and one letter, so the character after it sits at i + 2. In "%d.%m.%Y" the
    // first look finds '.'; in "%d %b, %Y" the blank is passed over and ',' is found.
    for (std::size_t i = 0; i + 2 < f.size(); ++i) {
        if (f[i] != '%') continue;
        const char next = f[i + 2];
        // The separator is a single char, so a byte of 0x80 or above, which would be part of a
        // multi-byte character, is not taken.
        if (next != '%' && next != ' ' && !IsAsciiLetter(next) && static_cast<unsigned char>(next) < 0x80)
            return next;
        // Steps over the field letter, so the second '%' of "%%" is not read as the start of a
        // field.
        ++i;
    }
    return fallback;
}

}  // namespace

// Starts from the default settings and overrides only what the locale supplies, so empty arguments
// keep the defaults.
TFormatSettings FormatSettingsFromLocaleInfo(std::string_view radix, std::string_view dateFormat,
                                             std::string_view timeFormat, std::string_view am,
                                             std::string_view pm) {
    TFormatSettings fs;
    // A decimal separator longer than one byte does not fit the char field, and the default stays.
    if (radix.size() == 1) fs.DecimalSeparator = radix[0];
    // The shorthand is spelled out because FieldSeparator needs to see the punctuation between
    // fields; "%D" alone shows none. The time shorthands below are expanded for the same reason.
    if (dateFormat == "%D") dateFormat = "%m/%d/%y";
    if (dateFormat == "%F") dateFormat = "%Y-%m-%d";
    if (!dateFormat.empty()) {
        // The separator must be settled before the translation, which compares each plain
        // character with it.
        fs.DateSeparator = FieldSeparator(dateFormat, fs.DateSeparator);
        fs.ShortDateFormat = FromStrftime(dateFormat, fs.DateSeparator, '/');
    }
    if (timeFormat == "%T") timeFormat = "%H:%M:%S";
    if (timeFormat == "%r") timeFormat = "%I:%M:%S %p";
    if (!timeFormat.empty()) {
        fs.TimeSeparator = FieldSeparator(timeFormat, fs.TimeSeparator);
        fs.LongTimeFormat = FromStrftime(timeFormat, fs.TimeSeparator, ':');
    }
    if (!am.empty()) fs.TimeAMString = std::string(am);
    if (!pm.empty()) fs.TimePMString = std::string(pm);
    return fs;
}

TFormatSettings FormatSettingsOfLocale(const std::string& name) {
    // A separate locale object leaves the process's global locale alone. An empty name selects the
    // locale from the environment.
    locale_t loc = newlocale(LC_NUMERIC_MASK | LC_TIME_MASK, name.c_str(), locale_t(0));
    if (loc == locale_t(0)) throw Exception("Locale '" + name + "' is not available");
    TFormatSettings fs = FormatSettingsFromLocaleInfo(nl_langinfo_l(RADIXCHAR, loc), nl_langinfo_l(D_FMT, loc),
                                                      nl_langinfo_l(T_FMT, loc), nl_langinfo_l(AM_STR, loc),
                                                      nl_langinfo_l(PM_STR, loc));
    // Relies on the month items having consecutive numbers, as the day items below do. Index 0 is
    // January; for the days it is Sunday.
    for (int i = 0; i < 12; ++i) {
        fs.ShortMonthNames[static_cast<std::size_t>(i)] = nl_langinfo_l(static_cast<nl_item>(ABMON_1 + i), loc);
        fs.LongMonthNames[static_cast<std::size_t>(i)] = nl_langinfo_l(static_cast<nl_item>(MON_1 + i), loc);
    }
    for (int i = 0; i < 7; ++i) {
        fs.ShortDayNames[static_cast<std::size_t>(i)] = nl_langinfo_l(static_cast<nl_item>(ABDAY_1 + i), loc);
        fs.LongDayNames[static_cast<std::size_t>(i)] = nl_langinfo_l(static_cast<nl_item>(DAY_1 + i), loc);
    }
    // The strings from nl_langinfo_l belong to loc, so it may be freed only after the last of them
    // has been read.
    freelocale(loc);
    return fs;
}

void InitFormatSettings() {
    try {
        // The right side is complete before the assignment starts, so a missing locale throws
        // without touching the shared settings.
        FormatSettings() = FormatSettingsOfLocale("");
    } catch (const Exception&) {
        // an environment naming a locale that is not installed: keep the defaults
    }
}

std::string IntToStr(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no terminating
    // zero, so the end comes from res.ptr.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

namespace {

[[noreturn]] void InvalidInteger(std::string_view s) {
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
}

[[noreturn]] void InvalidFloat(std::string_view s) {
    throw EConvertError("'" + std::string(s) + "' is not a valid floating point value");
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Parses blanks, sign, then decimal or "$" hexadecimal digits into an
// unsigned magnitude. Decimal magnitudes must fit maxPositive (or one more
// when negative); hexadecimal ones the unsigned width, taken as two's
// complement. The result wraps in unsigned arithmetic, so it is exact for
// every accepted text.
bool ParseInteger(std::string_view s, unsigned bits, std::uint64_t& out) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // The 64-bit mask is a separate case because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t widthMask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    std::uint64_t magnitude = 0;
    if (i < s.size() && s[i] == '$') {
        ++i;
        if (i == s.size()) return false;
        for (; i < s.size(); ++i) {
            int d = HexDigit(s[i]);
            if (d < 0) return false;
            // Another digit fits only while the top four bits of the width are clear. For 32 bits
            // "$FFFFFFFF" is accepted and reads as -1, while a ninth significant digit is refused.
            if (magnitude > (widthMask >> 4)) return false;
            magnitude = (magnitude << 4) | static_cast<unsigned>(d);
        }
    } else {
        // Refuses empty text, blanks alone and a sign with no digits. Trailing blanks fail in the
        // digit loop, unlike in TryStrToFloat.
        if (i == s.size()) return false;
        const std::uint64_t limit = (std::uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            unsigned d = static_cast<unsigned>(s[i] - '0');
            // Tests before multiplying, so the magnitude cannot overflow. In 32 bits, 2147483648
            // reaches its last digit with 214748364: the positive limit allows (2147483647 - 8) /
            // 10 = 214748363 and refuses it, the negative limit allows 214748364 and accepts it.
            if (magnitude > (limit - d) / 10) return false;
            magnitude = magnitude * 10 + d;
        }
    }
    // Two's complement negation in unsigned arithmetic; it also covers the lowest value, whose
    // magnitude has no positive signed counterpart.
    if (negative) magnitude = 0 - magnitude;
    out = magnitude & widthMask;
    return true;
}

}  // namespace

bool TryStrToInt(std::string_view s, std::int32_t& value) {
    std::uint64_t v;
    if (!ParseInteger(s, 32, v)) return false;
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return true;
}

std::int32_t StrToInt(std::string_view s) {
    std::int32_t v;
    // InvalidInteger does not return, so v is set whenever the return below is reached.
    if (!TryStrToInt(s, v)) InvalidInteger(s);
    return v;
}

bool TryStrToInt64(std::string_view s, std::int64_t& value) {
    std::uint64_t v;
    if (!ParseInteger(s, 64, v)) return false;
    value = static_cast<std::int64_t>(v);
    return true;
}

std::int64_t StrToInt64(std::string_view s) {
    std::int64_t v;
    if (!TryStrToInt64(s, v)) InvalidInteger(s);
    return v;
}

bool TryStrToFloat(std::string_view s, double& value, const TFormatSettings& fs) {
    std::size_t b = 0, e = s.size();
    while (b < e && s[b] == ' ') ++b;
    while (e > b && s[e - 1] == ' ') --e;
    // Rebuild the number in the one form from_chars reads, checking the
    // syntax ourselves: sign, digits, separator, digits, exponent.
    std::string text;
    std::size_t i = b;
    if (i < e && (s[i] == '+' || s[i] == '-')) {
        // Only a minus is copied, since from_chars refuses a leading plus.
        if (s[i] == '-') text += '-';
        ++i;
    }
    int digits = 0;
    // Counts as in 0.ddd x 10^n: "123" gives 3 and "0.001" gives -2. It is needed only to tell
    // overflow from underflow further down.
    int firstNonZeroExp = 0;  // decimal position of the first significant digit
    bool seenNonZero = false;
    for (; i < e && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
        text += s[i];
        if (!seenNonZero && s[i] != '0') {
            seenNonZero = true;
            firstNonZeroExp = 0;
        }
        if (seenNonZero) ++firstNonZeroExp;
    }
    if (i < e && s[i] == fs.DecimalSeparator) {
        text += '.';
        ++i;
        int frac = 0;
        for (; i < e && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
            text += s[i];
            ++frac;
            if (!seenNonZero && s[i] != '0') {
                seenNonZero = true;
                firstNonZeroExp = 1 - frac;
            }
        }
    }
    // One digit on either side of the separator is enough, so "5." and ".5" pass and a lone
    // separator does not. It also refuses "nan" and "inf", which from_chars would accept.
    if (digits == 0) return false;
    long exponent = 0;
    if (i < e && (s[i] == 'e' || s[i] == 'E')) {
        text += 'e';
        ++i;
        bool expNegative = false;
        if (i < e && (s[i] == '+' || s[i] == '-')) {
            expNegative = s[i] == '-';
            text += s[i];
            ++i;
        }
        if (i == e || s[i] < '0' || s[i] > '9') return false;
        for (; i < e && s[i] >= '0' && s[i] <= '9'; ++i) {
            text += s[i];
            // Stops growing once it reaches 100000, so a very long exponent cannot overflow; the
            // copy in text keeps all its digits.
            if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
        }
        if (expNegative) exponent = -exponent;
    }
    if (i != e) return false;
    double v = 0.0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (res.ptr != text.data() + text.size()) return false;
    // from_chars gives the same error for too large and too small and leaves v unset, so the
    // position of the first digit decides. "1e-400" gives 1 - 400, below 0, and becomes zero with
    // its sign kept; "1e400" gives 401 and is refused.
    if (res.ec == std::errc::result_out_of_range) {
        // Too large is refused; too small underflows to zero.
        if (!seenNonZero || firstNonZeroExp + exponent < 0) {
            value = text[0] == '-' ? -0.0 : 0.0;
            return true;
        }
        return false;
    }
    if (res.ec != std::errc() || !std::isfinite(v)) return false;
    value = v;
    return true;
}

double StrToFloat(std::string_view s, const TFormatSettings& fs) {
    double v;
    if (!TryStrToFloat(s, v, fs)) InvalidFloat(s);
    return v;
}

double StrToFloat(std::string_view s) { return StrToFloat(s, FormatSettings()); }

std::string FloatToStr(double value, const TFormatSettings& fs) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    // Negative zero also compares equal to 0.0 and so loses its sign here.
    if (value == 0.0) return "0";
    constexpr int kPrecision = 15;
    // d.dddddddddddddde+XX: the value rounded to 15 significant digits.
    char buf[40];
    // One digit before the point and 14 after it make up the 15. With sign and exponent that is at
    // most 22 characters, well within the buffer.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, kPrecision - 1);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = sci[0] == '-';
    if (negative) sci.remove_prefix(1);
    std::size_t ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exp10 = 0;
    // The plus of the exponent is skipped because from_chars does not read one; a minus is left
    // for it.
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    // exponent in the 0.ddd x 10^e sense
    int e = exp10 + 1;
    std::string out;
    if (negative) out += '-';
    // Scientific form starts above 15 whole digits or beyond three zeros after the separator: 1e15
    // has e = 16 and prints as "1E15", 0.00001 has e = -4 and prints as "1E-5". 0.00012 has e = -3
    // and stays plain, with three zeros before "12".
    if (e > kPrecision || e < -3) {
        out += digits[0];
        if (digits.size() > 1) {
            out += fs.DecimalSeparator;
            out.append(digits, 1, std::string::npos);
        }
        out += 'E';
        out += IntToStr(exp10);
    } else if (e <= 0) {
        out += '0';
        out += fs.DecimalSeparator;
        out.append(static_cast<std::size_t>(-e), '0');
        out += digits;
    } else {
        std::size_t whole = static_cast<std::size_t>(e);
        // Trailing zeros were stripped above, so whole numbers get them back: 1200 has digits "12"
        // and e = 4, and two zeros are added. 1234.5 has "12345" and e = 4, and is split after the
        // fourth digit.
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
        } else {
            out.append(digits, 0, whole);
            out += fs.DecimalSeparator;
            out.append(digits, whole, std::string::npos);
        }
    }
    return out;
}

std::string FloatToStr(double value) { return FloatToStr(value, FormatSettings()); }

namespace {
// Independent of the locale; bytes outside a to z pass unchanged, so accented letters match only
// when their bytes are equal.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}

bool SameTextAt(std::string_view s, std::size_t pos, std::string_view word) {
    // Checking pos first keeps the unsigned subtraction from wrapping. An empty word matches
    // nowhere, although SameText finds two empty texts equal.
    if (word.empty() || pos > s.size() || s.size() - pos < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (AsciiUpper(s[pos + k]) != AsciiUpper(word[k])) return false;
    return true;
}

std::string UpperCase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = AsciiUpper(c);
    return out;
}

// Doubles each quote inside the text, so O'Brien with a single quote becomes 'O''Brien'. ScanSQL
// reads such a pair back as one character when Quote is ' or ".
std::string AnsiQuotedStr(std::string_view s, char Quote) {
    std::string r(1, Quote);
    for (char c : s) {
        if (c == Quote) r += Quote;
        r += c;
    }
    return r + Quote;
}

}  // namespace rtl
