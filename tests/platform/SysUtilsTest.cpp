/*
 * Checks the text conversions: integers and floating point numbers in both directions, ASCII case,
 * quoting, and format settings derived from a locale. Most tests walk a table and name the current
 * row with SCOPED_TRACE. The Try forms report failure by their result and leave the output alone,
 * while the plain forms throw EConvertError with the input quoted in the message. The last test
 * changes the process-wide settings and LC_ALL, and puts both back at its end.
 */
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// One input and its outcome; value is not looked at when ok is false.
struct IntCase {
    const char* text;
    bool ok;
    std::int32_t value;
};

TEST(StrToInt, AcceptsBlanksSignAndHexAndRefusesTheRest) {
    // Decimal text must fit the signed range, but hex may fill all 32 bits and is taken as a bit
    // pattern: $ffffffff gives -1, while $100000000 needs a 33rd bit and is refused. Blanks may
    // lead but not trail, and a tab is not a blank.
    const IntCase cases[] = {
        {"0", true, 0},
        {"  42", true, 42},
        {"+7", true, 7},
        {"-2147483648", true, INT32_MIN},
        {"2147483647", true, INT32_MAX},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"3000000000", false, 0},
        {"$FF", true, 255},
        {"$ffffffff", true, -1},
        {"-$10", true, -16},
        {"$100000000", false, 0},
        {"$", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"12 ", false, 0},
        {"1x", false, 0},
        {"1.0", false, 0},
        {"\t1", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A value that no row expects, so a refused text that still wrote to v would show.
        std::int32_t v = 12345;
        EXPECT_EQ(rtl::TryStrToInt(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(rtl::StrToInt(c.text), c.value);
        } else {
            EXPECT_EQ(v, 12345);
        }
    }
}

TEST(StrToInt, ErrorTextQuotesTheInput) {
    try {
        rtl::StrToInt("abc");
        // Reached only if nothing was thrown; without it the test would pass silently.
        FAIL();
    } catch (const rtl::EConvertError& e) {
        EXPECT_EQ(e.Message(), "'abc' is not a valid integer value");
    }
}

TEST(StrToInt64, CoversTheWholeRange) {
    EXPECT_EQ(rtl::StrToInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(rtl::StrToInt64("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(rtl::StrToInt64("3000000000"), 3000000000LL);
    // Sixteen hex digits fill all 64 bits, which read as signed are -1.
    EXPECT_EQ(rtl::StrToInt64("$FFFFFFFFFFFFFFFF"), -1);
    EXPECT_THROW(rtl::StrToInt64("9223372036854775808"), rtl::EConvertError);
    // The lowest value has no positive counterpart in 64 bits, so formatting it by plain negation
    // would overflow.
    EXPECT_EQ(rtl::IntToStr(INT64_MIN), "-9223372036854775808");
}

TEST(StrToFloat, UsesTheGivenDecimalSeparator) {
    rtl::TFormatSettings comma;
    comma.DecimalSeparator = ',';
    rtl::TFormatSettings dot;
    EXPECT_EQ(rtl::StrToFloat("1,5", comma), 1.5);
    // The given separator replaces the point; it is not accepted beside it.
    EXPECT_THROW(rtl::StrToFloat("1.5", comma), rtl::EConvertError);
    // Blanks are allowed on both sides here, unlike after an integer.
    EXPECT_EQ(rtl::StrToFloat(" -2.25E2 ", dot), -225.0);
    EXPECT_EQ(rtl::StrToFloat("+.5", dot), 0.5);
    EXPECT_EQ(rtl::StrToFloat("5.", dot), 5.0);
    // Too small a number becomes zero, whereas one too large, such as 1e999 below, is an error.
    EXPECT_EQ(rtl::StrToFloat("1e-400", dot), 0.0);
}

TEST(StrToFloat, RefusesWhatIsNotADecimalNumber) {
    rtl::TFormatSettings fs;
    // Infinities, NaNs and hex floats are forms that strtod would take, so they must be refused
    // explicitly.
    for (const char* text : {"", ".", "inf", "-INF", "nan", "NaN", "0x1p3", "1e", "1e+", "1 2", "1,5", "1e999",
                             "-1e999", "e5", "--1"}) {
        SCOPED_TRACE(text);
        double v = 7.0;
        EXPECT_FALSE(rtl::TryStrToFloat(text, v, fs));
        EXPECT_EQ(v, 7.0);
    }
    try {
        rtl::StrToFloat("x", fs);
        FAIL();
    } catch (const rtl::EConvertError& e) {
        EXPECT_EQ(e.Message(), "'x' is not a valid floating point value");
    }
}

TEST(FloatToStr, GeneralFormatWithFifteenDigits) {
    rtl::TFormatSettings fs;
    // Fifteen significant digits, rounded: 2/3 ends in 7, and 123456789012345678 keeps
    // 1.23456789012346. The exponent form begins at 1E15 for large values and below 0.0001 for
    // small ones, without a plus sign or padding zeros.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {12.34, "12.34"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {1e15, "1E15"},
        {1e14, "100000000000000"},
        {123456789012345678.0, "1.23456789012346E17"},
        {1e20, "1E20"},
        {0.0001, "0.0001"},
        {0.00001, "1E-5"},
        {1.5e-7, "1.5E-7"},
        {-1.5e-7, "-1.5E-7"},
        {1e300, "1E300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rtl::FloatToStr(c.value, fs), c.text);
    }
    // The separator applies to the mantissa of the exponent form as well.
    fs.DecimalSeparator = ',';
    EXPECT_EQ(rtl::FloatToStr(12.34, fs), "12,34");
    EXPECT_EQ(rtl::FloatToStr(1.5e-7, fs), "1,5E-7");
}

TEST(FloatToStr, TextReadsBackToTheSameDigits) {
    rtl::TFormatSettings fs;
    for (double v : {3.14159, -1e-10, 98765.4321, 5e-324, 1.5e308}) {
        SCOPED_TRACE(v);
        double back = rtl::StrToFloat(rtl::FloatToStr(v, fs), fs);
        // Fifteen digits lose a few parts in 1e15, so the tolerance is relative. For 5e-324 the
        // product underflows to zero, and that value must come back exactly.
        EXPECT_NEAR(back, v, std::fabs(v) * 1e-14);
    }
}

TEST(SameText, IgnoresAsciiCaseOnly) {
    EXPECT_TRUE(rtl::SameText("TrUe", "true"));
    EXPECT_FALSE(rtl::SameText("true ", "true"));
    // These bytes are a capital and a small letter in Latin-1, but outside ASCII no case is
    // folded.
    EXPECT_FALSE(rtl::SameText("\xC4", "\xE4"));
    EXPECT_EQ(rtl::UpperCase("varchar2"), "VARCHAR2");
}

TEST(AnsiQuotedStr, DoublesTheQuoteInside) {
    EXPECT_EQ(rtl::AnsiQuotedStr("", '"'), "\"\"");
    EXPECT_EQ(rtl::AnsiQuotedStr("a\"b'c", '"'), "\"a\"\"b'c\"");
    // The explicit lengths carry the NUL, which would otherwise end the literal. Three bytes
    // become six: two outer quotes and one doubled quote.
    EXPECT_EQ(rtl::AnsiQuotedStr(std::string("x\0'", 3), '\''), std::string("'x\0'''", 6));
}

}  // namespace

namespace {

TEST(FormatSettings, TakenFromTheLocaleDescriptions) {
    // The formats always use '/' and ':' as placeholders, and the real separators are stored
    // apart: "%d.%m.%Y" gives "dd/mm/yyyy" with '.'. Literal letters are quoted one by one, so the
    // 'h' in "Uhr" is not read as an hour.
    const struct {
        const char* dFmt;
        const char* tFmt;
        char dateSep;
        const char* shortDate;
        char timeSep;
        const char* longTime;
    } cases[] = {
        {"%m/%d/%y", "%H:%M:%S", '/', "mm/dd/yy", ':', "hh:nn:ss"},
        {"%d.%m.%Y", "%T", '.', "dd/mm/yyyy", ':', "hh:nn:ss"},
        {"%F", "%r", '-', "yyyy/mm/dd", ':', "hh:nn:ss ampm"},
        {"%Od-%b-%Y", "%H.%M.%S Uhr", '-', "dd/mmm/yyyy", '.', "hh:nn:ss \"U\"\"h\"\"r\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dFmt);
        const rtl::TFormatSettings fs = rtl::FormatSettingsFromLocaleInfo(",", c.dFmt, c.tFmt, "", "");
        EXPECT_EQ(fs.DecimalSeparator, ',');
        EXPECT_EQ(fs.DateSeparator, c.dateSep);
        EXPECT_EQ(fs.ShortDateFormat, c.shortDate);
        EXPECT_EQ(fs.TimeSeparator, c.timeSep);
        EXPECT_EQ(fs.LongTimeFormat, c.longTime);
        EXPECT_EQ(fs.TimeAMString, "AM");
    }
    // The "C" locale exists everywhere.
    const rtl::TFormatSettings c = rtl::FormatSettingsOfLocale("C");
    EXPECT_EQ(c.DecimalSeparator, '.');
    EXPECT_EQ(c.ShortDateFormat, "mm/dd/yy");
    EXPECT_EQ(c.LongTimeFormat, "hh:nn:ss");
    // Names are indexed from zero: 8 is the ninth month, and day 0 is Sunday.
    EXPECT_EQ(c.LongMonthNames[8], "September");
    EXPECT_EQ(c.ShortDayNames[0], "Sun");
    EXPECT_THROW(rtl::FormatSettingsOfLocale("xx_NOWHERE.UTF-8"), rtl::Exception);
}

// Start-up fills the process-wide settings from the environment's locale and
// keeps the defaults when that locale is not installed.
TEST(FormatSettingsTest, StartUpTakesTheEnvironmentsLocale) {
    const rtl::TFormatSettings saved = rtl::FormatSettings();
    const char* lcAll = std::getenv("LC_ALL");
    // Copied before setenv can invalidate the pointer; afterwards lcAll only tells whether the
    // variable was set.
    const std::string savedLcAll = lcAll != nullptr ? lcAll : "";
    rtl::FormatSettings().ShortDateFormat = "changed";
    ::setenv("LC_ALL", "C", 1);
    rtl::InitFormatSettings();
    EXPECT_EQ(rtl::FormatSettings().ShortDateFormat, "mm/dd/yy");
    // This marker must survive the next call, which shows that a failed lookup leaves the settings
    // untouched.
    rtl::FormatSettings().ShortDateFormat = "kept";
    ::setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    rtl::InitFormatSettings();
    EXPECT_EQ(rtl::FormatSettings().ShortDateFormat, "kept");
    if (lcAll != nullptr) ::setenv("LC_ALL", savedLcAll.c_str(), 1);
    else ::unsetenv("LC_ALL");
    rtl::FormatSettings() = saved;
}

}  // namespace
