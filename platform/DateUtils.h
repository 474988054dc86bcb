#pragma once
// Dates and times of the run-time library. TDateTime counts days since
// 1899-12-30, its fraction being the time of day; before that day the
// fraction runs backwards (-1.25 is 1899-12-29 06:00). The time stamp counts
// days since 0001-01-01 plus one (1899-12-30 is day 693594) and milliseconds
// since midnight. Texts follow the TFormatSettings given, or the process-wide
// ones.

#include "platform/SysUtils.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

using TDateTime = double;

struct TTimeStamp {
    std::int32_t Time = 0;  // milliseconds since midnight
    std::int32_t Date = 0;  // day number, 1 = 0001-01-01
};

inline constexpr std::int32_t MSecsPerDay = 86400000;
inline constexpr std::int32_t DateDelta = 693594;  // day number of 1899-12-30

bool IsLeapYear(int year);

// Years 1 to 9999; anything else raises EConvertError
// "Invalid argument to date encode" (the Try form returns false).
bool TryEncodeDate(int year, int month, int day, TDateTime& value);
TDateTime EncodeDate(int year, int month, int day);
// Gives 0, 0, 0 for a value before 0001-01-01.
void DecodeDate(TDateTime value, int& year, int& month, int& day);
// Hours below 24, minutes and seconds below 60, milliseconds below 1000;
// otherwise EConvertError "Invalid argument to time encode".
bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& value);
TDateTime EncodeTime(int hour, int min, int sec, int msec);

// The value x 86400000 rounded to whole milliseconds (halves to even), split
// into days and milliseconds. A NaN, an infinity or a day number beyond 32
// bits raises EInvalidOp.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
// Raises EConvertError "'<date>.<time>' is not a valid timestamp" for a day
// number below 1 or negative milliseconds.
TDateTime TimeStampToDateTime(const TTimeStamp& ts);
// Whole milliseconds (day number x 86400000 + milliseconds) to a time stamp;
// a day number beyond 32 bits raises EConvertError.
TTimeStamp MSecsToTimeStamp(std::int64_t msecs);
double TimeStampToMSecs(const TTimeStamp& ts);

std::string FormatDateTime(std::string_view format, TDateTime value, const TFormatSettings& fs);
std::string DateToStr(TDateTime value, const TFormatSettings& fs);
std::string DateToStr(TDateTime value);
std::string TimeToStr(TDateTime value, const TFormatSettings& fs);
std::string TimeToStr(TDateTime value);
// The date, then a blank and the time unless the time is midnight (to the
// second).
std::string DateTimeToStr(TDateTime value, const TFormatSettings& fs);
std::string DateTimeToStr(TDateTime value);

// A date is three numbers separated by DateSeparator in the order of
// ShortDateFormat; a year of one or two digits falls in the century window.
// Two numbers are a month and day (day and month when the format puts the
// day first) of the current year.
// A time is hours[:minutes[:seconds[<DecimalSeparator>milliseconds]]] with
// TimeSeparator, optionally preceded or followed by AM or PM. Blanks around
// are allowed. Failures raise EConvertError "'<text>' is not a valid date",
// "... valid time" or "... valid date and time".
bool TryStrToDate(std::string_view s, TDateTime& value, const TFormatSettings& fs);
TDateTime StrToDate(std::string_view s, const TFormatSettings& fs);
TDateTime StrToDate(std::string_view s);
bool TryStrToTime(std::string_view s, TDateTime& value, const TFormatSettings& fs);
TDateTime StrToTime(std::string_view s, const TFormatSettings& fs);
TDateTime StrToTime(std::string_view s);
// A date, a time, or a date followed by a time.
bool TryStrToDateTime(std::string_view s, TDateTime& value, const TFormatSettings& fs);
TDateTime StrToDateTime(std::string_view s, const TFormatSettings& fs);
TDateTime StrToDateTime(std::string_view s);

}  // namespace rtl
