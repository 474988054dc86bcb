/*
 * Turns a format string into a list of tokens once, then walks that list for three jobs: writing a
 * date as text, reading text back into a date, and bounding the length of the written text. The
 * keyword table, the enum and the switch statements are tied together by index, so a change to one
 * must be carried through the others. Reading moves one position through the text from token to
 * token and collects the parts; they are joined into a date only after the last token, so a format
 * may name them in any order.
 */
#include "sql/ETblDateFormat.h"

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "storage/ETblError.h"

#include <algorithm>
#include <array>

namespace ember {

// Entry i is the spelling of TDateFormatKeyword value i. ParseFormat stores the index found here
// as the token's keyword, so the order must stay that of the enum.
const std::string_view DateFormatKeywords[DateFormatKeywordCount] = {
    "YYYY", "YY", "YEAR", "Q",  "MONTH", "MON", "MM", "M",   "RM",  "DDD", "DD", "DAY", "DY",
    "DW",   "D",  "HH12", "HH24", "HH",  "H12", "H24", "H",  "NN",  "N",   "SS", "S",   "AMPM",
};

namespace {

// Repeats the spellings of DateFormatKeywords and must grow with it: ParseFormat tries no piece
// longer than this result, so a longer keyword added only to the table would never be found. Today
// the result is 5, from MONTH.
constexpr int LongestKeyword() {
    std::size_t n = 0;
    for (std::string_view k : {"YYYY", "YY", "YEAR", "Q", "MONTH", "MON", "MM", "M", "RM", "DDD", "DD", "DAY",
                               "DY", "DW", "D", "HH12", "HH24", "HH", "H12", "H24", "H", "NN", "N", "SS", "S",
                               "AMPM"})
        n = std::max(n, k.size());
    return static_cast<int>(n);
}

// Index plus 1 is the month number. The longest entry, VIII, is the source of the 4 that
// GetMaxLength counts for RM.
constexpr std::array<std::string_view, 12> kRomanMonths{"I",   "II", "III", "IV", "V",  "VI",
                                                        "VII", "VIII", "IX", "X", "XI", "XII"};

using rtl::SameTextAt;

// Reads the longest of the names (either list; index i of both is item i)
// that Text continues with at Pos, moves Pos past it and gives its index.
// When none fits: EConvertError "'<text>' is not a valid <what>".
template <class Names1, class Names2>
int ReadName(std::string_view text, std::size_t& pos, const Names1& names1, const Names2& names2,
             const char* what) {
    int found = -1;
    std::size_t length = 0;
    auto consider = [&](const auto& names) {
        for (std::size_t i = 0; i < std::size(names); ++i) {
            const std::string_view name = names[i];
            // Only a strictly longer name replaces the one found, so on a tie the first stays and
            // an empty name never matches. "VIII" first fits V, then VI, VII and VIII, and ends at
            // index 7, the month August.
            if (name.size() > length && SameTextAt(text, pos, name)) {
                found = static_cast<int>(i);
                length = name.size();
            }
        }
    };
    consider(names1);
    consider(names2);
    // The position may already lie past the end of the text, where substr would throw
    // std::out_of_range; the min keeps the error an EConvertError.
    if (found < 0)
        throw rtl::EConvertError("'" + std::string(text.substr(std::min(pos, text.size()), 12)) +
                                 "' is not a valid " + what);
    pos += length;
    return found;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The characters of Text at Pos (counted from 0), as many as are there.
std::string_view Piece(std::string_view text, std::size_t pos, std::size_t count) {
    // Past the end this gives an empty piece, which Number refuses with EConvertError; near the
    // end the piece is simply shorter than asked.
    return pos >= text.size() ? std::string_view() : text.substr(pos, count);
}

// A piece of plain decimal digits; anything else, or nothing, is refused.
int Number(std::string_view piece) {
    // The digit test comes before StrToInt so that a sign or a blank, as in "-5" or " 5", is
    // refused.
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), IsDigit))
        throw rtl::EConvertError("'" + std::string(piece) + "' is not a valid integer value");
    return rtl::StrToInt(piece);
}

// One or two digits: two when the character after the first is a digit.
int ShortNumber(std::string_view text, std::size_t& pos) {
    // Takes two digits whenever it can, whatever token follows: "112" read by MDD gives month 11
    // and day 2, not month 1 and day 12.
    const std::size_t n = pos + 1 < text.size() && IsDigit(text[pos + 1]) ? 2 : 1;
    const int v = Number(Piece(text, pos, n));
    pos += n;
    return v;
}

// Needs n digits, except at the end of the text, where fewer will do: "5" as the last piece is a
// valid DD. The position still moves by n and may then pass the end.
int FixedNumber(std::string_view text, std::size_t& pos, std::size_t n) {
    const int v = Number(Piece(text, pos, n));
    pos += n;
    return v;
}

template <std::size_t N>
std::size_t MaxNameLength(const std::array<std::string, N>& names) {
    // Counts bytes, not characters, so names in a multi-byte encoding count for more than they
    // show.
    std::size_t n = 0;
    for (const std::string& s : names) n = std::max(n, s.size());
    return n;
}

}  // namespace

const int MaxKeywordLength = LongestKeyword();

int TDateFormater::KeywordIndex(std::string_view s) {
    for (int i = 0; i < DateFormatKeywordCount; ++i) {
        const std::string_view k = DateFormatKeywords[i];
        // The sizes must be equal, or MONTH would be taken for a text that merely begins like MON.
        if (k.size() == s.size() && SameTextAt(s, 0, k)) return i;
    }
    return -1;
}

// The settings are copied into the formatter, so later changes to the caller's settings do not
// reach it.
TDateFormater::TDateFormater(std::string_view format, const rtl::TFormatSettings& fs) : fs_(fs) {
    ParseFormat(format);
}

void TDateFormater::ParseFormat(std::string_view format) {
    std::string literal;
    // Unquoted characters gather in one literal; it must be stored before the next token is, or
    // the text would change places with it.
    auto flush = [&] {
        if (literal.empty()) return;
        tokens_.push_back({dfLiteral, literal});
        literal.clear();
    };
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c == '\'' || c == '"') {
            flush();
            // Only the same kind of quote closes the text, so "o'clock" in double quotes keeps its
            // apostrophe. A doubled quote is no escape: 'o''clock' gives the two literals o and
            // clock.
            const std::size_t close = format.find(c, i + 1);
            if (close == std::string_view::npos) {
                // A quote that is never closed makes all the rest of the format literal.
                tokens_.push_back({dfLiteral, std::string(format.substr(i + 1))});
                return;
            }
            tokens_.push_back({dfLiteral, std::string(format.substr(i + 1, close - i - 1))});
            i = close + 1;
            continue;
        }
        bool found = false;
        // Tries the longest piece first: in MMDD the pieces MMDD and MMD fail and MM is taken,
        // then DD. At least one character is left here, so n starts at 1 or more and the count
        // down stops at 0 without wrapping.
        for (std::size_t n = std::min<std::size_t>(MaxKeywordLength, format.size() - i); n >= 1; --n) {
            const int k = KeywordIndex(format.substr(i, n));
            if (k < 0) continue;
            flush();
            tokens_.push_back({static_cast<std::uint8_t>(k), std::string(format.substr(i, n))});
            i += n;
            found = true;
            break;
        }
        if (!found) literal += format[i++];
    }
    flush();
}

std::string TDateFormater::FormatDate(TDateTime value) const {
    const rtl::TTimeStamp ts = rtl::DateTimeToTimeStamp(value);
    // Time is in milliseconds since midnight, so this is the hour from 0 to 23.
    const int hour = ts.Time / 3600000;
    int year = 0, month = 0, day = 0;
    rtl::DecodeDate(rtl::TimeStampToDateTime({0, ts.Date}), year, month, day);
    // Each keyword is formatted by its own call, so the meaning of a code cannot depend on its
    // neighbours in the format.
    auto fmt = [&](std::string_view f) { return rtl::FormatDateTime(f, value, fs_); };
    std::string out;
    for (const TDateFormatToken& t : tokens_) {
        switch (t.Keyword) {
            case dfYYYY: case dfYEAR: out += fmt("yyyy"); break;
            case dfYY: out += fmt("yy"); break;
            // May is month 5: (5 - 1) / 3 + 1 = 2, the second quarter.
            case dfQ: out += rtl::IntToStr((month - 1) / 3 + 1); break;
            case dfMONTH: out += fmt("mmmm"); break;
            case dfMON: out += fmt("mmm"); break;
            case dfMM: out += fmt("mm"); break;
            case dfM: out += fmt("m"); break;
            case dfRM:
                if (month >= 1 && month <= 12) out += kRomanMonths[static_cast<std::size_t>(month - 1)];
                break;
            case dfDDD: {
                rtl::TDateTime first = 0;
                // The difference of two day numbers plus 1: 1 February lies 31 days after 1
                // January and gives 32. A year that cannot be encoded adds no text.
                if (rtl::TryEncodeDate(year, 1, 1, first))
                    out += rtl::IntToStr(ts.Date - rtl::DateTimeToTimeStamp(first).Date + 1);
                break;
            }
            case dfDD: out += fmt("dd"); break;
            case dfDAY: out += fmt("dddd"); break;
            case dfDY: out += fmt("ddd"); break;
            // Monday gives 1 and Sunday 7: day number 7 gives (7 + 6) % 7 + 1 = 7.
            case dfDW: out += rtl::IntToStr((ts.Date + 6) % 7 + 1); break;  // day 1 was a Monday
            case dfD: out += fmt("d"); break;
            case dfHH12: case dfHH: out += rtl::Format("%.2d", {hour % 12}); break;
            case dfHH24: out += fmt("hh"); break;
            case dfH12: case dfH: out += rtl::IntToStr(hour % 12); break;
            case dfH24: out += fmt("h"); break;
            case dfNN: out += fmt("nn"); break;
            case dfN: out += fmt("n"); break;
            case dfSS: out += fmt("ss"); break;
            case dfS: out += fmt("s"); break;
            case dfAMPM: out += fmt("ampm"); break;
            default: out += t.Text; break;
        }
    }
    return out;
}

TDateTime TDateFormater::ParseDate(std::string_view text) const {
    // Zero means not given. Keywords for the same part share a variable, so the last one in the
    // format wins.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int dayOfYear = 0;
    // Only noted in the loop and applied after it, because AMPM may stand before the hour in the
    // format.
    enum { none, am, pm } meridiem = none;
    std::size_t pos = 0;
    for (const TDateFormatToken& t : tokens_) {
        switch (t.Keyword) {
            case dfYYYY: case dfYEAR: year = FixedNumber(text, pos, 4); break;
            case dfYY: year = FixedNumber(text, pos, 2); break;
            // A quarter stands for its first month: 3 gives (3 - 1) * 3 + 1 = 7, July.
            case dfQ: month = (FixedNumber(text, pos, 1) - 1) * 3 + 1; break;
            case dfMM: month = FixedNumber(text, pos, 2); break;
            case dfM: month = ShortNumber(text, pos); break;
            case dfDD: day = FixedNumber(text, pos, 2); break;
            case dfD: day = ShortNumber(text, pos); break;
            case dfHH12: case dfHH24: case dfHH: case dfH12: case dfH24: case dfH:
                hour = ShortNumber(text, pos);
                break;
            case dfNN: minute = FixedNumber(text, pos, 2); break;
            case dfN: minute = ShortNumber(text, pos); break;
            case dfSS: second = FixedNumber(text, pos, 2); break;
            case dfS: second = ShortNumber(text, pos); break;
            case dfMONTH: case dfMON:
                // Either form of the name is accepted for either keyword.
                month = ReadName(text, pos, fs_.LongMonthNames, fs_.ShortMonthNames, "month name") + 1;
                break;
            case dfRM: month = ReadName(text, pos, kRomanMonths, kRomanMonths, "month number") + 1; break;
            case dfDDD: {
                std::size_t n = 0;
                while (n < 3 && pos + n < text.size() && IsDigit(text[pos + n])) ++n;
                dayOfYear = Number(Piece(text, pos, n));
                // Zero must not get through, as it is also the mark for no day of the year given.
                if (dayOfYear < 1) throw rtl::EConvertError("'0' is not a valid day of the year");
                pos += n;
                break;
            }
            case dfDAY: case dfDY:
                // The weekday follows from the date; its name is only stepped over.
                ReadName(text, pos, fs_.LongDayNames, fs_.ShortDayNames, "day name");
                break;
            case dfDW: {
                // The digit is checked for its range and then dropped; it has no part in the date.
                const int dw = FixedNumber(text, pos, 1);
                if (dw < 1 || dw > 7)
                    throw rtl::EConvertError("'" + rtl::IntToStr(dw) + "' is not a valid day of the week");
                break;
            }
            case dfAMPM: {
                // The explicit string_view matters: without it the conditional would make a
                // temporary std::string and amWord would point into freed memory.
                const std::string_view amWord = fs_.TimeAMString.empty() ? "AM" : std::string_view(fs_.TimeAMString);
                const std::string_view pmWord = fs_.TimePMString.empty() ? "PM" : std::string_view(fs_.TimePMString);
                // The words of the settings are tried before the English ones, which are accepted
                // in addition.
                if (SameTextAt(text, pos, pmWord)) {
                    meridiem = pm;
                    pos += pmWord.size();
                } else if (SameTextAt(text, pos, amWord)) {
                    meridiem = am;
                    pos += amWord.size();
                } else if (SameTextAt(text, pos, "PM")) {
                    meridiem = pm;
                    pos += 2;
                } else if (SameTextAt(text, pos, "AM")) {
                    meridiem = am;
                    pos += 2;
                } else {
                    throw ETblException(2146, {rtl::UpperCase(Piece(text, pos, 2))});
                }
                break;
            }
            // This can carry the position past the end of the text; a number read after that is
            // refused as an empty piece.
            default: pos += t.Text.size(); break;
        }
    }
    // A 12-hour clock: 12 AM is midnight, 12 PM noon, 1 PM to 11 PM add 12.
    if (meridiem == pm && hour < 12) hour += 12;
    if (meridiem == am && hour == 12) hour = 0;
    TDateTime date = 0;
    // The day of the year counts only when the month or the day is missing; a full date takes
    // precedence. Year 2024 with day 60 is 1 January plus 59 days, 29 February.
    if (dayOfYear > 0 && year > 0 && (month == 0 || day == 0)) {
        date = rtl::EncodeDate(year, 1, 1) + (dayOfYear - 1);
        int y = 0, m = 0, d = 0;
        rtl::DecodeDate(date, y, m, d);
        // A day number too large for the year runs into the next one: day 366 of 2023 comes out as
        // 1 January 2024 and is refused here.
        if (y != year) throw rtl::EConvertError("Invalid argument to date encode");
    } else if (year != 0 && month != 0 && day != 0) {
        date = rtl::EncodeDate(year, month, day);
    }
    // The time is a fraction of a day. For date -1 and 06:00 the result is -1 - 0.25 = -1.25.
    const TDateTime time = rtl::EncodeTime(hour, minute, second, 0);
    // Before 1899-12-30 the time of day counts away from zero.
    return date < 0 ? date - time : date + time;
}

// Adds up a widest size for each token, so the sum may exceed what a given date needs. DD-MON-YYYY
// with three-letter month names gives 2 + 1 + 3 + 1 + 4 = 11.
int TDateFormater::GetMaxLength() const {
    std::size_t total = 0;
    for (const TDateFormatToken& t : tokens_) {
        switch (t.Keyword) {
            case dfYYYY: case dfYEAR: total += 4; break;
            case dfQ: total += 1; break;
            // The fixed number is a lower limit: shorter names in the settings do not reduce the
            // result, longer ones raise it.
            case dfMONTH: total += std::max<std::size_t>(9, MaxNameLength(fs_.LongMonthNames)); break;
            case dfMON: total += std::max<std::size_t>(3, MaxNameLength(fs_.ShortMonthNames)); break;
            case dfDDD: total += 3; break;
            case dfDAY: total += std::max<std::size_t>(12, MaxNameLength(fs_.LongDayNames)); break;
            case dfRM: total += 4; break;
            case dfDY: total += std::max<std::size_t>(3, MaxNameLength(fs_.ShortDayNames)); break;
            case dfAMPM:
                total += std::max({std::size_t{2}, fs_.TimeAMString.size(), fs_.TimePMString.size()});
                break;
            case dfLiteral: total += t.Text.size(); break;
            // The one-letter forms such as M, D and H count 2 as well, since their numbers can
            // reach two digits.
            default: total += 2; break;
        }
    }
    return static_cast<int>(total);
}

}  // namespace ember
