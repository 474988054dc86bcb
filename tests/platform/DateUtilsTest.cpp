/*
 * Checks the conversions between date-time values, calendar parts, timestamps and text. A
 * date-time is a double whose whole part counts days from 30 December 1899 and whose fraction is
 * the time of day, also for negative values. Most tests run tables of literal cases, and several
 * convert back again to show that both directions agree. Format settings are passed in explicitly,
 * so the results do not depend on the machine's locale, though dates without a year do depend on
 * its clock.
 */
#include "platform/DateUtils.h"
#include "platform/Exceptions.h"
#include "support/GermanSettings.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using ember_test::GermanFormatSettings;

TEST(Calendar, EncodesAndDecodesEveryKindOfYear) {
    EXPECT_EQ(rtl::EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(rtl::EncodeDate(2000, 1, 1), 36526.0);
    EXPECT_EQ(rtl::EncodeDate(1, 1, 1), 1.0 - rtl::DateDelta);
    EXPECT_EQ(rtl::EncodeDate(9999, 12, 31), 2958465.0);
    // 1900 is divisible by 100 but not by 400 and so has no 29 February, whereas 2000 has one.
    EXPECT_THROW(rtl::EncodeDate(1900, 2, 29), rtl::EConvertError);
    EXPECT_NO_THROW(rtl::EncodeDate(2000, 2, 29));
    EXPECT_THROW(rtl::EncodeDate(0, 1, 1), rtl::EConvertError);
    EXPECT_THROW(rtl::EncodeTime(24, 0, 0, 0), rtl::EConvertError);
    // Every 13th day over the whole calendar decodes to what encodes to it.
    for (double d = 1.0 - rtl::DateDelta; d <= 2958465.0; d += 13.0) {
        int y, m, day;
        rtl::DecodeDate(d, y, m, day);
        ASSERT_EQ(rtl::EncodeDate(y, m, day), d);
    }
    int y, m, d;
    // The whole part, -1, picks the day and .25 is the time within it, so this is 29 December.
    // Rounding down to -2 would give the 28th.
    rtl::DecodeDate(-1.25, y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, 18991229);
}

TEST(TimeStamp, ConvertsBothWays) {
    // Date counts from 1 for 1 January of year 1, which puts day 0 at 693594. Time is in
    // milliseconds since midnight. For -1.25 the day is 693594 - 1 and the time is a quarter of
    // 86400000, which is 21600000.
    const struct {
        double value;
        std::int32_t date;
        std::int32_t time;
    } cases[] = {
        {0.0, 693594, 0},
        {36526.5, 730120, 43200000},
        {-1.25, 693593, 21600000},  // the time of day runs backwards before day 0
        {-0.5, 693594, 43200000},   // comes back as +0.5: the day 0 has no sign
        {1.0 - rtl::DateDelta, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        rtl::TTimeStamp ts = rtl::DateTimeToTimeStamp(c.value);
        EXPECT_EQ(ts.Date, c.date);
        EXPECT_EQ(ts.Time, c.time);
        if (c.value != -0.5) {
            EXPECT_EQ(rtl::TimeStampToDateTime(ts), c.value);
        }
    }
    // 730120 days of 86400000 ms plus the 43200000 ms of half a day.
    EXPECT_EQ(rtl::TimeStampToMSecs(rtl::DateTimeToTimeStamp(36526.5)), 63082411200000.0);
    rtl::TTimeStamp ts = rtl::MSecsToTimeStamp(63082411200000LL);
    EXPECT_EQ(ts.Date, 730120);
    EXPECT_EQ(ts.Time, 43200000);
}

TEST(TimeStamp, HalfMillisecondsRoundToEven) {
    for (int k : {1, 3, 5, 7}) {
        const double halves = k / 2.0;  // 0.5, 1.5, 2.5, 3.5 ms
        const double value = halves / rtl::MSecsPerDay;
        // Guards the test itself: if the product were not exactly halfway, ordinary rounding would
        // decide and the rule for ties would go untested.
        ASSERT_EQ(value * rtl::MSecsPerDay, halves);  // an exact tie
        // 0.5 goes to 0, 1.5 and 2.5 both go to 2, and 3.5 goes to 4.
        const std::int32_t even = (k == 1) ? 0 : (k == 3 || k == 5) ? 2 : 4;
        EXPECT_EQ(rtl::DateTimeToTimeStamp(value).Time, even) << halves;
    }
}

TEST(TimeStamp, DayBelowOneOrNegativeTimeIsRefused) {
    // The time comes first in the initialiser and the day second, so these are day 0, day -5 and a
    // time of -1 on a good day.
    for (rtl::TTimeStamp ts : {rtl::TTimeStamp{0, 0}, rtl::TTimeStamp{0, -5}, rtl::TTimeStamp{-1, 693594}})
        EXPECT_THROW(rtl::TimeStampToDateTime(ts), rtl::EConvertError);
    try {
        rtl::TimeStampToDateTime(rtl::TTimeStamp{7, 0});
        FAIL();
    } catch (const rtl::EConvertError& e) {
        // The message puts the day before the time, the reverse of the initialiser.
        EXPECT_EQ(e.Message(), "'0.7' is not a valid timestamp");
    }
    EXPECT_THROW(rtl::DateTimeToTimeStamp(1e300), rtl::EInvalidOp);
    EXPECT_THROW(rtl::DateTimeToTimeStamp(3e9), rtl::EInvalidOp);  // day number beyond 32 bits
}

TEST(DateTimeText, FormatsWithTheGivenSettings) {
    const rtl::TFormatSettings de = GermanFormatSettings();
    EXPECT_EQ(rtl::DateTimeToStr(36526.5, de), "01.01.2000 12:00:00");
    EXPECT_EQ(rtl::DateTimeToStr(36526.0, de), "01.01.2000");  // midnight: date only
    EXPECT_EQ(rtl::DateTimeToStr(36526.0 + 0.5 / 86400.0, de), "01.01.2000");  // midnight to the second
    EXPECT_EQ(rtl::DateTimeToStr(-1.25, de), "29.12.1899 06:00:00");
    EXPECT_EQ(rtl::TimeToStr(0.75, de), "18:00:00");
    rtl::TFormatSettings us;
    // Settings without AM and PM markers give a 24-hour clock; the marker in the time pattern
    // switches to twelve hours, with 0:30 shown as 12:30.
    us.ShortDateFormat = "m/d/yy";
    us.LongTimeFormat = "h:mm:ss ampm";
    EXPECT_EQ(rtl::DateTimeToStr(rtl::EncodeDate(2005, 3, 7) + rtl::EncodeTime(13, 4, 5, 0), us), "3/7/05 1:04:05 PM");
    EXPECT_EQ(rtl::TimeToStr(rtl::EncodeTime(0, 30, 0, 0), us), "12:30:00 AM");
    EXPECT_EQ(rtl::FormatDateTime("dddd d mmmm yyyy 'at' hh:nn:ss.zzz", 36526.5 + 0.001 / 86400.0, us),
              "Saturday 1 January 2000 at 12:00:00.001");
    // Numbers are padded to the width of their letters' run, and no further.
    const rtl::TDateTime early = rtl::EncodeDate(2007, 3, 5) + rtl::EncodeTime(4, 6, 8, 9);
    // The letter m means month, except after an hour, where it means minute. That is why "m mm"
    // gives 3 and 03 while "h:m hh:mm" gives 4:6 and 04:06.
    EXPECT_EQ(rtl::FormatDateTime("yyyy yy m mm d dd h hh n nn s ss z zzz|h:m hh:mm", early, us),
              "2007 07 3 03 5 05 4 04 6 06 8 08 9 009|4:6 04:06");
    // Names come from the settings.
    rtl::TFormatSettings named;
    // Month names start with January at index 0. Day names start with Sunday, so Saturday is index
    // 6.
    named.LongMonthNames[0] = "Januar";
    named.ShortMonthNames[0] = "Jän";
    named.LongDayNames[6] = "Samstag";
    named.ShortDayNames[6] = "Sa";
    EXPECT_EQ(rtl::FormatDateTime("dddd ddd mmmm mmm", 36526.5, named), "Samstag Sa Januar Jän");
}

TEST(DateTimeText, ParsesInTheOrderOfTheShortDateFormat) {
    const rtl::TFormatSettings de = GermanFormatSettings();
    rtl::TFormatSettings iso;
    // The pattern decides just the order of the parts. The separator expected in the text is the
    // one set here, although the pattern is written with slashes.
    iso.DateSeparator = '-';
    iso.ShortDateFormat = "yyyy/mm/dd";
    rtl::TFormatSettings us;
    const struct {
        const rtl::TFormatSettings* fs;
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {&de, "01.01.2000", true, 36526.0},
        {&de, " 1 . 1 . 2000 ", true, 36526.0},
        {&de, "29.02.2000", true, 36585.0},
        {&de, "29.02.1900", false, 0},
        {&de, "01/01/2000", false, 0},
        {&de, "01.01.", false, 0},
        {&de, "01.01.2000x", false, 0},
        {&iso, "2000-01-01", true, 36526.0},
        {&us, "1/2/2000", true, 36527.0},
        {&us, "13/2/2000", false, 0},
        {&us, "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts from a value that no case expects, so a result that was not written cannot pass
        // as a correct one.
        double v = -7;
        EXPECT_EQ(rtl::TryStrToDate(c.text, v, *c.fs), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    try {
        rtl::StrToDate("x", de);
        FAIL();
    } catch (const rtl::EConvertError& e) {
        EXPECT_EQ(e.Message(), "'x' is not a valid date");
    }
}

TEST(DateTimeText, TwoDigitYearsFallInTheCenturyWindow) {
    rtl::TFormatSettings fs = GermanFormatSettings();
    double v = 0;
    ASSERT_TRUE(rtl::TryStrToDate("01.01.05", v, fs));
    int y, m, d;
    rtl::DecodeDate(v, y, m, d);
    // Compares the last two digits and a lower bound instead of one fixed year: 05 must not turn
    // into 1905.
    EXPECT_EQ(y % 100, 5);
    EXPECT_GE(y, 1950);
    ASSERT_TRUE(rtl::TryStrToDate("01.01.0005", v, fs));  // four digits are taken as written
    rtl::DecodeDate(v, y, m, d);
    EXPECT_EQ(y, 5);
}

// Current year in local time. The C library counts tm_year from 1900, hence the addition.
int LocalYear() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    return parts.tm_year + 1900;
}

TEST(DateTimeText, TwoNumbersAreADayOfTheCurrentYear) {
    rtl::TFormatSettings iso;
    iso.DateSeparator = '-';
    iso.ShortDateFormat = "yyyy/mm/dd";
    const struct {
        rtl::TFormatSettings fs;
        const char* text;
        int month, day;
    } cases[] = {
        {GermanFormatSettings(), "3.4", 4, 3},             // day first
        {rtl::TFormatSettings{}, "3/4", 3, 4},  // month first
        {iso, " 3 - 4 ", 3, 4},              // year first: month, then day
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The year is read before and after parsing, so the test still holds when midnight on New
        // Year's Eve falls in between.
        const int before = LocalYear();
        double v = 0;
        ASSERT_TRUE(rtl::TryStrToDate(c.text, v, c.fs));
        const int after = LocalYear();
        int y, m, d;
        rtl::DecodeDate(v, y, m, d);
        EXPECT_TRUE(y == before || y == after) << y;
        EXPECT_EQ(m, c.month);
        EXPECT_EQ(d, c.day);
    }
    double v = 0;
    // Read day first this is 31 February, which no year has, so the current year does not matter.
    EXPECT_FALSE(rtl::TryStrToDate("31.2", v, GermanFormatSettings()));
    const double withTime = rtl::StrToDateTime("3.4 12:00", GermanFormatSettings());
    int y, m, d;
    rtl::DecodeDate(withTime, y, m, d);
    // Month and day are packed into one number: 3 April gives 4 * 100 + 3.
    EXPECT_EQ(m * 100 + d, 403);
    EXPECT_EQ(rtl::DateTimeToTimeStamp(withTime).Time, 43200000);
}

TEST(DateTimeText, ParsesTimes) {
    const rtl::TFormatSettings de = GermanFormatSettings();
    // The comma before the milliseconds comes from the German settings. A lone number is an hour,
    // so "7" is 7 * 3600000 ms. With AM or PM the hour must fit a twelve-hour clock, which lets
    // 12:00 AM be 0 and refuses 13:00 PM.
    const struct {
        const char* text;
        bool ok;
        int ms;  // milliseconds since midnight
    } cases[] = {
        {"12:30", true, 45000000},
        {"1:02:03,004", true, 3723004},
        {"7", true, 25200000},
        {"12:00 AM", true, 0},
        {"12:00 PM", true, 43200000},
        {"PM 1:15", true, 47700000},
        {"13:00 PM", false, 0},
        {"24:00", false, 0},
        {"12:60", false, 0},
        {"12:", false, 0},
        {"12:00:00,1000", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        double v = -7;
        EXPECT_EQ(rtl::TryStrToTime(c.text, v, de), c.ok);
        if (c.ok) {
            // Compares whole milliseconds, so tiny differences in the fraction of a day do not
            // matter.
            EXPECT_EQ(rtl::DateTimeToTimeStamp(v).Time, c.ms);
        }
    }
}

TEST(DateTimeText, ParsesDateAndTimeTogether) {
    const rtl::TFormatSettings de = GermanFormatSettings();
    EXPECT_EQ(rtl::StrToDateTime("01.01.2000 12:00", de), 36526.5);
    EXPECT_EQ(rtl::StrToDateTime("01.01.2000", de), 36526.0);
    EXPECT_EQ(rtl::StrToDateTime("18:00", de), 0.75);
    // Before day 0 the time is taken away from the day number: -1 and a quarter day make -1.25,
    // not -0.75.
    EXPECT_EQ(rtl::StrToDateTime("29.12.1899 06:00", de), -1.25);
    EXPECT_THROW(rtl::StrToDateTime("01.01.2000 12:00 x", de), rtl::EConvertError);
    // What DateTimeToStr writes reads back.
    for (double v : {36526.5, 0.0, -1.25, 2958465.999988426}) {
        SCOPED_TRACE(v);
        // The text stops at seconds, so the expected time is cut down to whole seconds by the
        // integer division.
        EXPECT_EQ(rtl::DateTimeToTimeStamp(rtl::StrToDateTime(rtl::DateTimeToStr(v, de), de)).Time,
                  rtl::DateTimeToTimeStamp(v).Time / 1000 * 1000);
    }
}

}  // namespace
