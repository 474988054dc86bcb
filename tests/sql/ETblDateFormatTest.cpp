/*
 * Follows a date format through its whole path: the format string is split into tokens, a date is
 * written from them, and a text is read back through them. The token split is checked first, since
 * formatting and parsing both rest on it; refusals, the length bound and a full round trip follow.
 * At builds the expected dates, and Dump turns a token list into one comparable string. Several
 * tests also run with French names, so that results don't depend on the English name lengths.
 */
#include "sql/ETblDateFormat.h"

#include "platform/DateUtils.h"
#include "platform/Exceptions.h"
#include "support/ErrorCode.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace ember;
using ember_test::ErrorCode;
using ember_test::MessageOf;

TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    const TDateTime date = rtl::EncodeDate(y, mo, d);
    const TDateTime time = rtl::EncodeTime(h, mi, s, 0);
    // Before day zero (1899-12-30) the day number is negative, but the time of day still counts
    // away from zero, so it is subtracted: day -2 at 06:00 is -2.25. Adding would give -1.75,
    // which is day -1 at 18:00.
    return date < 0 ? date - time : date + time;
}

std::string Dump(const TDateFormater& f) {
    std::string s;
    for (const TDateFormatToken& t : f.Tokens()) {
        if (!s.empty()) s += " ";
        s += t.Keyword == dfLiteral ? "'" + t.Text + "'" : std::string(DateFormatKeywords[t.Keyword]) + "=" + t.Text;
    }
    return s;
}

// Settings with names that are longer than the English ones and other
// AM/PM words, as a user's locale may have them.
rtl::TFormatSettings FrenchNames() {
    rtl::TFormatSettings fs;
    fs.LongMonthNames = {"janvier", "février", "mars",      "avril",   "mai",      "juin",
                         "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};
    fs.ShortMonthNames = {"janv.", "févr.", "mars", "avr.", "mai", "juin",
                          "juil.", "août",  "sept.", "oct.", "nov.", "déc."};
    fs.LongDayNames = {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"};
    fs.ShortDayNames = {"dim.", "lun.", "mar.", "mer.", "jeu.", "ven.", "sam."};
    fs.TimeAMString = "matin";
    fs.TimePMString = "soir";
    return fs;
}

TEST(DateFormat, SplitsFormatsIntoKeywordsAndLiterals) {
    EXPECT_EQ(MaxKeywordLength, 5);
    // The longest keyword wins and case is ignored: MONTHMONMMM gives MONTH, MON, MM and a last M.
    // Either quote mark encloses a literal and may hold the other one, an empty pair still gives a
    // token, and an unclosed quote runs to the end, so the DD inside it is no keyword.
    const struct {
        const char* format;
        const char* tokens;
    } cases[] = {
        {"DD-MON-YYYY HH24:NN", "DD=DD '-' MON=MON '-' YYYY=YYYY ' ' HH24=HH24 ':' NN=NN"},
        {"yyyy-mm-dd", "YYYY=yyyy '-' MM=mm '-' DD=dd"},
        {"MONTHMONMMM", "MONTH=MONTH MON=MON MM=MM M=M"},
        {"DDDDDD HH12H24H", "DDD=DDD DDD=DDD ' ' HH12=HH12 H24=H24 H=H"},
        {"'Week' DW", "'Week' ' ' DW=DW"},
        {"\"it's\"''x", "'it's' '' 'x'"},
        {"ab'unclosed DD", "'ab' 'unclosed DD'"},
        {"Ampm am", "AMPM=Ampm ' a' M=m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(Dump(TDateFormater(c.format, rtl::TFormatSettings())), c.tokens);
    }
}

TEST(DateFormat, FormatsEachKeyword) {
    const rtl::TFormatSettings fs;
    // July is in quarter (7 - 1) / 3 + 1 = 3, 9 March 2005 is day 31 + 28 + 9 = 68, and DW counts
    // from Monday as 1, so Sunday gives 7. The 12-hour keywords write the hour modulo 12, so half
    // past twelve appears as 00:30 PM.
    const struct {
        const char* format;
        TDateTime value;
        const char* text;
    } cases[] = {
        {"YYYY YY YEAR Q", At(2005, 7, 7), "2005 05 2005 3"},
        {"MONTH MON MM M RM", At(2005, 3, 7), "March Mar 03 3 III"},
        {"RM", At(2005, 12, 1), "XII"},
        {"DDD DD DAY DY DW D", At(2005, 3, 9), "68 09 Wednesday Wed 3 9"},
        {"DDD", At(2004, 12, 31), "366"},
        {"'Week' DW", At(2005, 3, 13), "Week 7"},
        {"HH12:NN AMPM", At(2005, 1, 1, 13, 5), "01:05 PM"},
        {"HH12:NN AMPM", At(2005, 1, 1, 12, 30), "00:30 PM"},
        {"HH:N:S H12 H24 H", At(2005, 1, 1, 23, 4, 5), "11:4:5 11 23 11"},
        {"HH24:NN:SS AMPM", At(2005, 1, 1, 9, 8, 7), "09:08:07 AM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(TDateFormater(c.format, fs).FormatDate(c.value), c.text);
    }
    EXPECT_EQ(TDateFormater("DAY DD MONTH AMPM", FrenchNames()).FormatDate(At(2005, 2, 9, 14)),
              "mercredi 09 février soir");
}

TEST(DateFormat, ParsesTexts) {
    const rtl::TFormatSettings fs;
    // Q stands for its quarter's first month, so 3 gives (3 - 1) * 3 + 1 = 7, yet Q alone leaves
    // the value at 0.0. A time without a date equals that time on 1899-12-30. An hour of 12 counts
    // as 0 before PM adds twelve, so 00:30 PM and 12:30 PM give the same value. The AM/PM word may
    // also come before the hour.
    const struct {
        const char* format;
        const char* text;
        TDateTime value;
    } cases[] = {
        {"yyyy-mm-dd", "2005-03-07", At(2005, 3, 7)},
        {"YYYY Q DD", "2005 3 15", At(2005, 7, 15)},
        {"Q", "3", 0.0},
        {"HH24:NN", "13:45", rtl::EncodeTime(13, 45, 0, 0)},
        {"HH12:NN AMPM", "01:05 PM", At(1899, 12, 30, 13, 5)},
        {"HH12:NN AMPM", "00:30 PM", At(1899, 12, 30, 12, 30)},
        // The 12-hour clock as people write it.
        {"HH12:NN AMPM", "12:30 PM", At(1899, 12, 30, 12, 30)},
        {"HH12:NN AMPM", "12:30 am", At(1899, 12, 30, 0, 30)},
        {"AMPM H:NN", "PM 1:05", At(1899, 12, 30, 13, 5)},
        {"D.M.YYYY H:N", "7.3.2005 9:5", At(2005, 3, 7, 9, 5)},
        {"DD.MM.YYYY HH24:NN", "07.03.2005 9:05", At(2005, 3, 7, 9, 5)},
        {"DD-MON-YYYY", "07-mar-2005", At(2005, 3, 7)},
        {"DD MONTH YYYY", "07 September 2005", At(2005, 9, 7)},
        {"DD.RM.YYYY", "07.IX.2005", At(2005, 9, 7)},
        {"YYYY DDD", "2004 366", At(2004, 12, 31)},
        {"DAY, DD.MM.YYYY", "Wednesday, 09.03.2005", At(2005, 3, 9)},
        {"YY-MM-DD", "05-03-07", At(5, 3, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " / " + c.text);
        EXPECT_EQ(TDateFormater(c.format, fs).ParseDate(c.text), c.value);
    }
}

TEST(DateFormat, RefusesTextsThatDoNotFit) {
    const rtl::TFormatSettings fs;
    const struct {
        const char* format;
        const char* text;
    } conversions[] = {
        {"YYYY-MM-DD", "2005-13-01"},  // no month 13
        {"HH24:NN", "24:00"},
        {"YYYY-MM-DD", "2005-03"},     // too short
        {"YYYY-MM-DD", "20x5-03-07"},
        {"YYYY-MM-DD", " 2005-3-07"},
        {"YYYY", "$7D5"},              // no hexadecimal
        {"DD-MON-YYYY", "07-Xyz-2005"},
        {"DD.RM.YYYY", "07.Q.2005"},
        {"YYYY DDD", "2005 366"},
        {"YYYY DDD", "2005 000"},
        {"DW", "8"},
    };
    for (const auto& c : conversions) {
        SCOPED_TRACE(std::string(c.format) + " / " + c.text);
        EXPECT_THROW(TDateFormater(c.format, fs).ParseDate(c.text), rtl::EConvertError);
    }
    std::string message;
    EXPECT_EQ(ErrorCode([&] { TDateFormater("HH:NN AMPM", fs).ParseDate("10:15 xm"); }, &message), 2146);
    // Searching with rfind from position 0 matches a prefix only, so the rest of the message is
    // free. The word is reported in upper case although the text has xm.
    EXPECT_EQ(message.rfind("AM/PM word expected, but 'XM' found", 0), 0u) << message;
}

TEST(DateFormat, MaxLengthCoversTheLocalesNames) {
    const rtl::TFormatSettings fs;
    EXPECT_EQ(TDateFormater("DD-MON-YYYY", fs).GetMaxLength(), 11);
    // DAY counts 12 although Wednesday has only 9 letters, RM counts 4 for VIII, and the quoted x
    // counts 1 without its quotes. The whole sum is 45.
    EXPECT_EQ(TDateFormater("MONTH DAY DY RM DDD Q 'x' HH24 AMPM", fs).GetMaxLength(),
              9 + 1 + 12 + 1 + 3 + 1 + 4 + 1 + 3 + 1 + 1 + 1 + 1 + 1 + 2 + 1 + 2);
    // Every text the format makes fits, whatever the names' lengths.
    for (const rtl::TFormatSettings& settings : {fs, FrenchNames()}) {
        const TDateFormater f("MONTH MON DAY DY AMPM", settings);
        // Seven days in a row bring up each weekday name, and hours 3 to 21 fall on both sides of
        // noon, so both AM/PM words are measured too.
        for (int m = 1; m <= 12; ++m)
            for (int d = 1; d <= 7; ++d)
                EXPECT_LE(f.FormatDate(At(2005, m, d, 3 * d)).size(), static_cast<std::size_t>(f.GetMaxLength()));
    }
    rtl::TFormatSettings longNames = FrenchNames();
    longNames.LongMonthNames[8] = "septembre-long-name";
    longNames.LongDayNames[3] = "mercredi-long-name";
    EXPECT_EQ(TDateFormater("MONTH", longNames).GetMaxLength(), 19);
    EXPECT_EQ(TDateFormater("DAY", longNames).GetMaxLength(), 18);
    EXPECT_EQ(TDateFormater("AMPM", longNames).GetMaxLength(), 5);
}

// Formatting and parsing back gives the value for formats built around
// every keyword.
TEST(DateFormat, EveryKeywordRoundTrips) {
    const struct {
        const char* format;
        bool quarterStartsOnly;  // Q keeps the first month of the quarter only
        bool smallYearsOnly;     // YY keeps the year as written
    } formats[] = {
        {"YYYY-MM-DD HH24:NN:SS", false, false},
        {"YEAR/M/D H24.N.S", false, false},
        {"YY-MM-DD HH24:NN:SS", false, true},
        {"YYYY Q DD HH24NNSS", true, false},
        {"DD MONTH YYYY HH:NN:SS AMPM", false, false},
        {"DY DD-MON-YYYY HH12:NN:SS AMPM", false, false},
        {"DAY, DD.RM.YYYY H12:NN:SS AMPM", false, false},
        {"YYYY DDD H:NN:SS AMPM DW", false, false},
        {"\"on\" D.M.YYYY 'at' HH24:NN:SS", false, false},
    };
    const TDateTime values[] = {
        At(2005, 3, 7, 13, 5, 9),   At(2005, 12, 31, 0, 0, 0),  At(2004, 2, 29, 12, 30, 0),
        At(1999, 9, 15, 23, 59, 59), At(2000, 1, 1, 0, 30, 5),  At(1850, 7, 4, 11, 11, 11),
        At(2005, 10, 1, 12, 0, 0),  At(9999, 12, 31, 1, 2, 3),  At(5, 4, 1, 18, 0, 1),
        At(99, 1, 9, 6, 6, 6),
    };
    std::set<int> covered;
    for (const rtl::TFormatSettings& fs : {rtl::TFormatSettings(), FrenchNames()}) {
        for (const auto& f : formats) {
            const TDateFormater formater(f.format, fs);
            for (const TDateFormatToken& t : formater.Tokens()) covered.insert(t.Keyword);
            for (TDateTime v : values) {
                int y, m, d;
                rtl::DecodeDate(v, y, m, d);
                // Only months 1, 4, 7 and 10 survive a format with Q: March would be written as
                // quarter 1 and read back as January.
                if (f.quarterStartsOnly && (m - 1) % 3 != 0) continue;
                if (f.smallYearsOnly && y >= 100) continue;
                const std::string text = formater.FormatDate(v);
                SCOPED_TRACE(std::string(f.format) + " / " + text);
                EXPECT_EQ(formater.ParseDate(text), v);
            }
        }
    }
    // A keyword used by none of the formats above leaves the set too small, so a new keyword needs
    // a format here as well.
    EXPECT_EQ(covered.size(), static_cast<std::size_t>(DateFormatKeywordCount + 1));  // and literals
}

}  // namespace
