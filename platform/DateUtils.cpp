/*
 * Converts dates between four forms: the day-count double, the day and millisecond stamp, calendar
 * parts and text. Formatting rounds the value to a stamp through DateTimeToTimeStamp, splits it
 * once into TDateParts and lets AppendFormatted walk the format, calling itself for formats that
 * name others. Parsing runs the other way: a Scanner moves over the text, ScanDate and ScanTime
 * take numbers from it, and the Try encoders check the ranges and build the value. The Try
 * functions report failure as false, and their throwing partners turn that into EConvertError. The
 * only state shared between calls is the process-wide settings, which the overloads without
 * settings read.
 */
#include "platform/DateUtils.h"

#include "platform/Exceptions.h"
#include "platform/FloatMath.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace rtl {

namespace {

// February has its common-year length here; DaysInMonth supplies the 29.
constexpr std::array<int, 12> kDaysInMonth{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int DaysInMonth(int year, int month) {
    // The month must be 1 to 12, because it indexes the table unchecked. TryEncodeDate tests the
    // month before it calls this.
    return month == 2 && IsLeapYear(year) ? 29 : kDaysInMonth[static_cast<std::size_t>(month - 1)];
}

// Day number (1 = 0001-01-01) of a valid date.
std::int32_t DayNumber(int year, int month, int day) {
    // Adds the earlier months of this year, then 365 days for each full year before it plus one
    // for each leap year among them. For 1899-12-30: 30 + 334 + 1898 * 365 + 474 - 18 + 4 =
    // 693594, which is DateDelta.
    std::int32_t n = day;
    for (int m = 1; m < month; ++m) n += DaysInMonth(year, m);
    std::int32_t y = year - 1;
    return n + y * 365 + y / 4 - y / 100 + y / 400;
}

// The inverse of DayNumber: peels off 400-year, 100-year, 4-year and single-year blocks, then
// months. Day numbers below 1 have no calendar date and give three zeros, which AppendFormatted
// has to allow for.
void DayNumberToDate(std::int32_t dayNumber, int& year, int& month, int& day) {
    if (dayNumber < 1) {
        year = month = day = 0;
        return;
    }
    std::int32_t n = dayNumber - 1;  // days since 0001-01-01
    // 400 years hold 400 * 365 + 97 = 146097 days. A count from zero puts the last day of a cycle
    // in that cycle and not in the next.
    int y = 1 + 400 * (n / 146097);
    n %= 146097;
    int centuries = n / 36524;
    // The fourth century of a cycle is one day longer than 36524, so day 146096 divides to 4 and
    // would land in the following year 1 without this.
    if (centuries == 4) centuries = 3;  // last day of a 400-year cycle
    y += 100 * centuries;
    n -= centuries * 36524;
    y += 4 * (n / 1461);
    n %= 1461;
    int years = n / 365;
    // Same for the leap day at the end of four years: day 1460 / 365 is 4, but it is 31 December
    // of the fourth year.
    if (years == 4) years = 3;  // last day of a leap cycle
    y += years;
    n -= years * 365;
    int m = 1;
    // Here n is the day within the year, from zero. In a leap year n = 59 loses January's 31, and
    // the remaining 28 is below 29, so the result is 29 February.
    while (n >= DaysInMonth(y, m)) {
        n -= DaysInMonth(y, m);
        ++m;
    }
    year = y;
    month = m;
    day = n + 1;
}

// Appends Value's decimal digits, zeros in front up to Width characters (a
// minus sign counts as one): each part of a date goes straight into the text.
void AppendPadded(std::string& out, std::int64_t value, std::size_t width) {
    // The longest 64-bit value takes 20 characters with its sign. to_chars writes no terminator,
    // so the length comes from the returned pointer.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    const auto n = static_cast<std::size_t>(r.ptr - digits);
    if (n < width) out.append(width - n, '0');
    out.append(digits, n);
}

// Changes ASCII letters only, whatever the C locale; other bytes come back as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }


// Whether a format shows the hour on a 12-hour clock (it has an AM/PM part
// outside quoted text).
bool UsesTwelveHours(std::string_view f) {
    // The whole format is searched before any output, since the marker usually stands after the
    // hour it affects.
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '"' || f[i] == '\'') {
            char q = f[i];
            while (++i < f.size() && f[i] != q) {
            }
            // The loop's own step moves past the closing quote. Without a closing quote the index
            // is already at the end and the search stops.
            continue;
        }
        if (Lower(f[i]) == 'a' &&
            (SameTextAt(f, i, "am/pm") || SameTextAt(f, i, "a/p") || SameTextAt(f, i, "ampm")))
            return true;
    }
    return false;
}

// A value's parts, worked out once for a format and the formats it names.
struct TDateParts {
    // Must stay the first member: the constructor's body derives the other parts from it.
    TTimeStamp ts;
    int year, month, day, hour, min, sec, msec;

    explicit TDateParts(TDateTime value) : ts(DateTimeToTimeStamp(value)) {
        DayNumberToDate(ts.Date, year, month, day);
        hour = ts.Time / 3600000;
        min = ts.Time / 60000 % 60;
        sec = ts.Time / 1000 % 60;
        msec = ts.Time % 1000;
    }
};

void AppendFormatted(std::string& out, std::string_view f, const TDateParts& parts, const TFormatSettings& fs,
                     int depth) {
    // FormatDateTime starts at 0, so "c" reaches its date format at 1 and a "ddddd" in that at 2.
    // One level deeper adds nothing to the text.
    if (depth > 2) return;  // a format that names itself through "c" or "ddddd"
    const TTimeStamp& ts = parts.ts;
    const int year = parts.year, month = parts.month, day = parts.day;
    const int hour = parts.hour, min = parts.min, sec = parts.sec, msec = parts.msec;
    // Decided for each format text by itself, so a nested time format is not affected by a marker
    // in the outer one.
    const bool twelve = UsesTwelveHours(f);
    // Tells whether "m" means minutes. An hour sets it, and a year, month or day clears it;
    // separators leave it alone, so "hh:mm" gives minutes.
    bool afterHour = false;
    std::size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        const char lc = Lower(c);
        // Counts equal letters regardless of case. Branches that use fewer characters lower the
        // run, and the loop then looks at the rest again.
        std::size_t run = 1;
        while (i + run < f.size() && Lower(f[i + run]) == lc) ++run;
        switch (lc) {
        case '"':
        case '\'': {
            // Quoted text is copied unchanged. A missing closing quote takes everything to the
            // end, and i then passes the size, which ends the loop.
            std::size_t end = f.find(c, i + 1);
            if (end == std::string_view::npos) end = f.size();
            out.append(f.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        case 'y':
            if (run <= 2) AppendPadded(out, year % 100, 2);
            else AppendPadded(out, year, 4);
            afterHour = false;
            break;
        case 'm':
            // Three or more letters are a month name even right after an hour.
            if (afterHour && run <= 2) {
                AppendPadded(out, min, run);
            } else if (run == 1 || run == 2) {
                AppendPadded(out, month, run);
            } else if (month >= 1) {
                // Dates before 0001-01-01 have month 0, which would index in front of the names;
                // the test above keeps them out.
                out += (run == 3 ? fs.ShortMonthNames : fs.LongMonthNames)[static_cast<std::size_t>(month - 1)];
            }
            afterHour = false;
            break;
        case 'd':
            if (run <= 2) {
                AppendPadded(out, day, run);
            } else if (run == 5) {
                AppendFormatted(out, fs.ShortDateFormat, parts, fs, depth + 1);
            } else if (ts.Date >= 1) {
                // The remainder 0 is Sunday, so the name lists start with Sunday. Day 693594 % 7 =
                // 6, a Saturday.
                std::size_t wd = static_cast<std::size_t>(ts.Date % 7);  // day 1 was a Monday
                out += (run == 3 ? fs.ShortDayNames : fs.LongDayNames)[wd];
            }
            afterHour = false;
            break;
        case 'h': {
            int h = hour;
            if (twelve) {
                // Hours 0 and 12 both show as 12, and 13 shows as 1.
                h %= 12;
                if (h == 0) h = 12;
            }
            AppendPadded(out, h, run == 1 ? 1 : 2);
            afterHour = true;
            // At most two letters are used up, so "hhh" gives the hour twice, first padded and
            // then plain.
            run = run > 2 ? 2 : run;
            break;
        }
        case 'n':
            AppendPadded(out, min, run == 1 ? 1 : 2);
            run = run > 2 ? 2 : run;
            break;
        case 's':
            AppendPadded(out, sec, run == 1 ? 1 : 2);
            run = run > 2 ? 2 : run;
            break;
        case 'z':
            AppendPadded(out, msec, run == 1 ? 1 : 3);
            run = run > 3 ? 3 : run;
            break;
        case 'a':
            // Unless a marker matches, one letter is copied and the next is tested afresh, so a
            // marker may follow other letters "a".
            run = 1;
            if (SameTextAt(f, i, "am/pm")) {
                // The first letter of the marker sets the case of the whole output.
                bool upper = c == 'A';
                out += hour < 12 ? (upper ? "AM" : "am") : (upper ? "PM" : "pm");
                run = 5;
            } else if (SameTextAt(f, i, "a/p")) {
                bool upper = c == 'A';
                out += hour < 12 ? (upper ? 'A' : 'a') : (upper ? 'P' : 'p');
                run = 3;
            } else if (SameTextAt(f, i, "ampm")) {
                out += hour < 12 ? fs.TimeAMString : fs.TimePMString;
                run = 4;
            } else {
                out += c;
            }
            break;
        case 'c':
            AppendFormatted(out, fs.ShortDateFormat, parts, fs, depth + 1);
            if (ts.Time >= 1000) {  // midnight to the second: the date alone
                out += ' ';
                AppendFormatted(out, fs.LongTimeFormat, parts, fs, depth + 1);
            }
            run = 1;
            break;
        case '/':
            out += fs.DateSeparator;
            run = 1;
            break;
        case ':':
            out += fs.TimeSeparator;
            run = 1;
            break;
        default:
            // Copied one at a time because the run ignores case: "Tt" must not become "TT".
            out += c;
            run = 1;
            break;
        }
        i += run;
    }
}

// --- parsing -------------------------------------------------------------

struct Scanner {
    // A view, so the text must outlive the scanner. Each read skips blanks first, and a failed one
    // may still have moved pos.
    std::string_view s;
    std::size_t pos = 0;

    void SkipBlanks() {
        while (pos < s.size() && s[pos] == ' ') ++pos;
    }
    bool AtEnd() {
        SkipBlanks();
        return pos == s.size();
    }
    // Also reports how many digits were read, which lets ScanDate tell the year "05" from "0005".
    bool Number(int& value, int& digits) {
        SkipBlanks();
        digits = 0;
        value = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Nine digits at most, so value stays below 1000000000 and cannot overflow an int.
            if (digits == 9) return false;
            value = value * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        return digits > 0;
    }
    bool Char(char c) {
        SkipBlanks();
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    bool Word(std::string_view w) {
        SkipBlanks();
        if (SameTextAt(s, pos, w)) {
            pos += w.size();
            return true;
        }
        return false;
    }
};

enum class DateOrder { MDY, DMY, YMD };

// The first y, m or d outside quotes decides: "dd/mm/yyyy" is DMY. A format with none of them
// counts as MDY.
DateOrder OrderOf(std::string_view f) {
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '"' || f[i] == '\'') {
            char q = f[i];
            while (++i < f.size() && f[i] != q) {
            }
            continue;
        }
        switch (Lower(f[i])) {
        case 'y': return DateOrder::YMD;
        case 'm': return DateOrder::MDY;
        case 'd': return DateOrder::DMY;
        default: break;
        }
    }
    return DateOrder::MDY;
}

// The year of the local calendar, as the user sees it.
int CurrentYear() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    if (!localtime_r(&now, &parts)) return 1970;
    return parts.tm_year + 1900;
}

// Stops right after the date, so that TryStrToDateTime can read a time from the same scanner.
bool ScanDate(Scanner& sc, TDateTime& value, const TFormatSettings& fs) {
    int n[3], digits[3];
    if (!sc.Number(n[0], digits[0])) return false;
    if (!sc.Char(fs.DateSeparator) || !sc.Number(n[1], digits[1])) return false;
    const DateOrder order = OrderOf(fs.ShortDateFormat);
    if (!sc.Char(fs.DateSeparator)) {
        // Two numbers: day and month of the current year, in the order of
        // the format (month first unless the day comes first).
        const int m = order == DateOrder::DMY ? n[1] : n[0];
        const int d = order == DateOrder::DMY ? n[0] : n[1];
        return TryEncodeDate(CurrentYear(), m, d, value);
    }
    if (!sc.Number(n[2], digits[2])) return false;
    int y, m, d, yDigits;
    switch (order) {
    case DateOrder::MDY: m = n[0]; d = n[1]; y = n[2]; yDigits = digits[2]; break;
    case DateOrder::DMY: d = n[0]; m = n[1]; y = n[2]; yDigits = digits[2]; break;
    default: y = n[0]; m = n[1]; d = n[2]; yDigits = digits[0]; break;
    }
    if (yDigits <= 2) {
        // The window starts that many years before the current one. With 2024 and 50 it starts at
        // 1974: 80 becomes 1980, while 30 first becomes 1930 and then 2030. A window of 0 just
        // takes the current century.
        const int window = fs.TwoDigitYearCenturyWindow;
        const int base = CurrentYear() - window;
        y += base / 100 * 100;
        if (window > 0 && y < base) y += 100;
    }
    return TryEncodeDate(y, m, d, value);
}

bool ScanTime(Scanner& sc, TDateTime& value, const TFormatSettings& fs) {
    auto scanAmPm = [&](int& base) {
        if (sc.Word(fs.TimeAMString) || sc.Word("AM")) base = 0;
        else if (sc.Word(fs.TimePMString) || sc.Word("PM")) base = 12;
    };
    // -1 means no marker so far, 0 is AM and 12 is PM. The place after the time is searched only
    // if none stood in front.
    int base = -1, digits;
    scanAmPm(base);
    int hour, min = 0, sec = 0, msec = 0;
    if (!sc.Number(hour, digits)) return false;
    if (sc.Char(fs.TimeSeparator)) {
        if (!sc.Number(min, digits)) return false;
        if (sc.Char(fs.TimeSeparator)) {
            if (!sc.Number(sec, digits)) return false;
            // The digits are a count of milliseconds, not a decimal fraction: "1.5" is one second
            // and 5 milliseconds.
            if (sc.Char(fs.DecimalSeparator) && !sc.Number(msec, digits)) return false;
        }
    }
    if (base < 0) scanAmPm(base);
    if (base >= 0) {
        // With a marker the hour must be 1 to 12. 12 AM becomes 0 and 12 PM becomes 12.
        if (hour == 0 || hour > 12) return false;
        if (hour == 12) hour = 0;
        hour += base;
    }
    return TryEncodeTime(hour, min, sec, msec, value);
}

[[noreturn]] void Invalid(std::string_view s, const char* what) {
    throw EConvertError("'" + std::string(s) + "' is not a valid " + what);
}

// Whether Scan (ScanDate or ScanTime) reads all of s; value is set only then.
bool ScanWhole(bool (*Scan)(Scanner&, TDateTime&, const TFormatSettings&), std::string_view s, TDateTime& value,
               const TFormatSettings& fs) {
    Scanner sc{s};
    TDateTime v;
    // Blanks may follow, but other leftover text makes the whole conversion fail.
    if (!Scan(sc, v, fs) || !sc.AtEnd()) return false;
    value = v;
    return true;
}

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

bool TryEncodeDate(int year, int month, int day, TDateTime& value) {
    // The month is tested before DaysInMonth uses it as an index.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    value = static_cast<double>(DayNumber(year, month, day) - DateDelta);
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime v;
    if (!TryEncodeDate(year, month, day, v)) throw EConvertError("Invalid argument to date encode");
    return v;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
    DayNumberToDate(DateTimeToTimeStamp(value).Date, year, month, day);
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& value) {
    if (hour < 0 || hour >= 24 || min < 0 || min >= 60 || sec < 0 || sec >= 60 || msec < 0 || msec >= 1000)
        return false;
    // The sum is at most 86399999 and fits an int; the cast avoids an integer division. 18:00
    // gives 64800000 / 86400000 = 0.75.
    value = static_cast<double>(hour * 3600000 + min * 60000 + sec * 1000 + msec) / MSecsPerDay;
    return true;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
    TDateTime v;
    if (!TryEncodeTime(hour, min, sec, msec, v)) throw EConvertError("Invalid argument to time encode");
    return v;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
    // Splits the magnitude, so Time is never negative. -1.25 gives -108000000 ms: one day and
    // 21600000 ms, hence day 693593 at 06:00.
    const std::int64_t m = Round(value * MSecsPerDay);
    // Magnitude in unsigned arithmetic: -2^63 has no signed opposite.
    const std::uint64_t mag = m < 0 ? 0 - static_cast<std::uint64_t>(m) : static_cast<std::uint64_t>(m);
    const std::uint64_t days = mag / MSecsPerDay;
    const std::int64_t dayNumber = DateDelta + (m < 0 ? -static_cast<std::int64_t>(days) : static_cast<std::int64_t>(days));
    if (days > 0x7FFFFFFFu || dayNumber < INT32_MIN || dayNumber > INT32_MAX)
        throw EInvalidOp("Invalid floating point operation");
    TTimeStamp ts;
    ts.Date = static_cast<std::int32_t>(dayNumber);
    ts.Time = static_cast<std::int32_t>(mag % MSecsPerDay);
    return ts;
}

TDateTime TimeStampToDateTime(const TTimeStamp& ts) {
    if (ts.Time < 0 || ts.Date <= 0)
        throw EConvertError("'" + IntToStr(ts.Date) + "." + IntToStr(ts.Time) + "' is not a valid timestamp");
    std::int64_t t = static_cast<std::int64_t>(ts.Date - DateDelta) * MSecsPerDay;
    // Time moves the value away from zero on both sides, the reverse of the split in
    // DateTimeToTimeStamp: day 693593 with 21600000 ms gives -1.25.
    t = t >= 0 ? t + ts.Time : t - ts.Time;
    return static_cast<double>(t) / MSecsPerDay;
}

TTimeStamp MSecsToTimeStamp(std::int64_t msecs) {
    // Division truncates toward zero, so a negative input can leave negative milliseconds, which
    // TimeStampToDateTime rejects.
    const std::int64_t days = msecs / MSecsPerDay;
    if (days < INT32_MIN || days > INT32_MAX)
        throw EConvertError("'" + IntToStr(msecs) + "' is not a valid timestamp");
    TTimeStamp ts;
    ts.Date = static_cast<std::int32_t>(days);
    ts.Time = static_cast<std::int32_t>(msecs % MSecsPerDay);
    return ts;
}

double TimeStampToMSecs(const TTimeStamp& ts) {
    // Multiplies as double because the product goes far beyond 32 bits; for years up to 9999 it is
    // still an exact whole number.
    return static_cast<double>(ts.Date) * MSecsPerDay + ts.Time;
}

std::string FormatDateTime(std::string_view format, TDateTime value, const TFormatSettings& fs) {
    std::string out;
    AppendFormatted(out, format, TDateParts(value), fs, 0);
    return out;
}

std::string DateToStr(TDateTime value, const TFormatSettings& fs) {
    return FormatDateTime(fs.ShortDateFormat, value, fs);
}
std::string DateToStr(TDateTime value) { return DateToStr(value, FormatSettings()); }

std::string TimeToStr(TDateTime value, const TFormatSettings& fs) {
    return FormatDateTime(fs.LongTimeFormat, value, fs);
}
std::string TimeToStr(TDateTime value) { return TimeToStr(value, FormatSettings()); }

// "c" expands to ShortDateFormat and, from one second past midnight on, LongTimeFormat.
std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs) { return FormatDateTime("c", value, fs); }
std::string DateTimeToStr(TDateTime value) { return DateTimeToStr(value, FormatSettings()); }

bool TryStrToDate(std::string_view s, TDateTime& value, const TFormatSettings& fs) {
    return ScanWhole(ScanDate, s, value, fs);
}

TDateTime StrToDate(std::string_view s, const TFormatSettings& fs) {
    TDateTime v;
    if (!TryStrToDate(s, v, fs)) Invalid(s, "date");
    return v;
}
TDateTime StrToDate(std::string_view s) { return StrToDate(s, FormatSettings()); }

bool TryStrToTime(std::string_view s, TDateTime& value, const TFormatSettings& fs) {
    return ScanWhole(ScanTime, s, value, fs);
}

TDateTime StrToTime(std::string_view s, const TFormatSettings& fs) {
    TDateTime v;
    if (!TryStrToTime(s, v, fs)) Invalid(s, "time");
    return v;
}
TDateTime StrToTime(std::string_view s) { return StrToTime(s, FormatSettings()); }

bool TryStrToDateTime(std::string_view s, TDateTime& value, const TFormatSettings& fs) {
    Scanner sc{s};
    TDateTime date;
    // Starts again from the beginning of the text, as the failed date scan has already used up
    // part of it.
    if (!ScanDate(sc, date, fs)) return TryStrToTime(s, value, fs);
    // Stays zero, midnight, when nothing follows the date.
    TDateTime time = 0.0;
    if (!sc.AtEnd() && (!ScanTime(sc, time, fs) || !sc.AtEnd())) return false;
    // Before 1899-12-30 the time of day counts backwards from the day.
    value = date >= 0 ? date + time : date - time;
    return true;
}

TDateTime StrToDateTime(std::string_view s, const TFormatSettings& fs) {
    TDateTime v;
    if (!TryStrToDateTime(s, v, fs)) Invalid(s, "date and time");
    return v;
}
TDateTime StrToDateTime(std::string_view s) { return StrToDateTime(s, FormatSettings()); }

}  // namespace rtl
