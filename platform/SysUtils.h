#pragma once
// Number conversions of the run-time library, with its rules for the texts
// they accept and produce. Separators and date and time formats come from
// one TFormatSettings object; every conversion has a form that takes the
// object explicitly and one that uses the process-wide settings.
// Nothing here touches the C library's locale: digits go through
// std::to_chars and std::from_chars only.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

struct TFormatSettings {
    char DecimalSeparator = '.';
    char DateSeparator = '/';
    char TimeSeparator = ':';
    // Date and time formats in the run-time library's notation: d, dd, m,
    // mm, mmm, mmmm, yy, yyyy, h, hh, n, nn, s, ss, z, zzz, am/pm, a/p,
    // ampm, "/" (DateSeparator), ":" (TimeSeparator) and quoted text.
    std::string ShortDateFormat = "m/d/yyyy";
    std::string LongTimeFormat = "hh:nn:ss";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    // Names for mmm, mmmm (January first) and ddd, dddd (Sunday first).
    std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::array<std::string, 12> LongMonthNames{"January", "February", "March",     "April",
                                               "May",     "June",     "July",      "August",
                                               "September", "October", "November", "December"};
    std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                            "Thursday", "Friday", "Saturday"};
    // Two-digit years: 0 puts them in the current century; otherwise into
    // the 100 years that begin this many years before the current one.
    int TwoDigitYearCenturyWindow = 50;
};

// The process-wide settings (the user's). InitFormatSettings fills them at
// start-up; until then they hold the defaults above.
TFormatSettings& FormatSettings();

// Settings from a locale's own descriptions: its radix character, its date
// and time formats in strftime notation (D_FMT, T_FMT) and its AM and PM
// words (month and day names stay English). The date separator is the first punctuation after a date field.
TFormatSettings FormatSettingsFromLocaleInfo(std::string_view radix, std::string_view dateFormat,
                                             std::string_view timeFormat, std::string_view am,
                                             std::string_view pm);
// The settings of an installed locale ("" names the environment's: LC_ALL,
// then LC_NUMERIC or LC_TIME, then LANG). Raises Exception when the system
// lacks the locale.
TFormatSettings FormatSettingsOfLocale(const std::string& name);
// Start-up: the process-wide settings from the environment's locale; the
// defaults stay when that locale is not installed.
void InitFormatSettings();

std::string IntToStr(std::int64_t value);

// Whole text must be a 32-bit integer: leading blanks, an optional sign,
// decimal digits or "$" and hexadecimal digits (up to $FFFFFFFF, which wraps
// to the signed value). Otherwise EConvertError
// "'<text>' is not a valid integer value".
std::int32_t StrToInt(std::string_view s);
bool TryStrToInt(std::string_view s, std::int32_t& value);
// The same for 64 bits.
std::int64_t StrToInt64(std::string_view s);
bool TryStrToInt64(std::string_view s, std::int64_t& value);

// A decimal number with the settings' decimal separator and an optional
// exponent (E or e), blanks around it allowed. Infinities, NaNs, hexadecimal
// floats and values beyond the double range are refused with EConvertError
// "'<text>' is not a valid floating point value"; values too small for a
// double become 0.
double StrToFloat(std::string_view s, const TFormatSettings& fs);
double StrToFloat(std::string_view s);
bool TryStrToFloat(std::string_view s, double& value, const TFormatSettings& fs);

// General format with 15 significant digits: plain notation unless the
// decimal exponent is above 15 or the value is below 0.0001, then scientific
// written like "1E20" or "1.5E-7". Trailing zeros are dropped.
std::string FloatToStr(double value, const TFormatSettings& fs);
std::string FloatToStr(double value);

// Case-insensitive for the ASCII letters only.
bool SameText(std::string_view a, std::string_view b);
std::string UpperCase(std::string_view s);
// Whether s holds word at pos, the ASCII letters compared without regard to
// case; false for an empty word or one that runs past the end of s.
bool SameTextAt(std::string_view s, std::size_t pos, std::string_view word);

// s between two Quote characters, each Quote inside doubled.
std::string AnsiQuotedStr(std::string_view s, char Quote);

}  // namespace rtl
