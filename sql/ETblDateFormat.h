#pragma once
// Dates and times to text and back by a format string of keywords (YYYY,
// MON, HH24, AMPM, ...) and literal text, for the SQL functions TOSTRING and
// TODATE. The format is split into tokens once, when the formatter is made.
//
// Keywords are found without regard to case, the longest first (MONTH
// before MON before MM before M); text in ' or " quotes is literal. Names
// of months and days and the AM/PM words come from the formatter's
// TFormatSettings (the user's unless given).
//
// A formatter is immutable after construction; any number of threads may
// use one at the same time.

#include "platform/DateUtils.h"
#include "platform/SysUtils.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

using rtl::TDateTime;

inline constexpr int DateFormatKeywordCount = 26;
extern const std::string_view DateFormatKeywords[DateFormatKeywordCount];
// The length of the longest keyword.
extern const int MaxKeywordLength;

enum TDateFormatKeyword : std::uint8_t {
    dfYYYY, dfYY, dfYEAR, dfQ, dfMONTH, dfMON, dfMM, dfM, dfRM, dfDDD, dfDD, dfDAY, dfDY, dfDW, dfD,
    dfHH12, dfHH24, dfHH, dfH12, dfH24, dfH, dfNN, dfN, dfSS, dfS, dfAMPM,
    dfLiteral,  // literal text
};

struct TDateFormatToken {
    std::uint8_t Keyword = dfLiteral;
    // The keyword as written in the format, or the literal text.
    std::string Text;
};

class TDateFormater {
public:
    explicit TDateFormater(std::string_view format, const rtl::TFormatSettings& fs = rtl::FormatSettings());

    // Text to date-time (TODATE). Numbers must be plain digits; text that
    // does not fit the format raises rtl::EConvertError, impossible dates and
    // times the calendar's encoding error, a missing AM/PM word ETblException
    // 2146. When the year, month or day is not given the date part is
    // 1899-12-30, so a format of time keywords gives a pure time.
    TDateTime ParseDate(std::string_view text) const;
    // Date-time to text (TOSTRING).
    std::string FormatDate(TDateTime value) const;
    // The longest text FormatDate can produce with these settings.
    int GetMaxLength() const;

    const std::vector<TDateFormatToken>& Tokens() const { return tokens_; }
    // The number of the keyword S names (ASCII case ignored), or -1.
    static int KeywordIndex(std::string_view s);

private:
    void ParseFormat(std::string_view format);

    std::vector<TDateFormatToken> tokens_;
    rtl::TFormatSettings fs_;
};

}  // namespace ember
