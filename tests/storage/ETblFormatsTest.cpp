/*
 * Pins the conversions between binary data and text that go through a registry of formats keyed by
 * number. FormatToStr and StrToFormat look up a format by id and convert, and StrToFormat checks
 * the text first, so bad input ends in an EStringFormat with a fixed message. Expected texts come
 * from known answers, and round trips cover the lengths between them. The registry is the only
 * state the tests share, and the one test that registers again puts back the same class.
 */
#include "storage/ETblFormats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace ember;

namespace {

// Takes ints because a braced 0xC2 would be a narrowing error for a signed char; the cast happens
// per byte instead.
std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// Every byte value, repeated, cut to n bytes.
std::string Pattern(std::size_t n) {
    // Each byte depends only on its index, so Pattern(45) is a prefix of Pattern(46). As 37 is
    // odd, the values repeat only after 256 bytes.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + 11) & 0xFF);
    return s;
}

// Only EStringFormat is caught; another exception escapes and fails the test. The fallback text
// makes a missing throw show up as a readable mismatch.
std::string ErrorOf(auto&& f) {
    try {
        f();
    } catch (const EStringFormat& e) {
        return e.Message();
    }
    return "<no error>";
}

constexpr int kFormats[] = {1, 16, 1016, 4196, 21845, 22616};

}  // namespace

TEST(StringFormats, RegistryHoldsTheSixFormatsInOrder) {
    struct Row { int id; const char* name; };
    const Row rows[] = {{1, "copy Input to Output"}, {16, "Hexadecimal"}, {1016, "Hexadecimal lowercase"},
                        {4196, "MIME Base 64"},      {21845, "UU Coding"}, {22616, "XX Coding"}};
    // A lower bound, so further formats may be registered after these six. It is an ASSERT because
    // the loop dereferences the entries.
    ASSERT_GE(StringFormatCount(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        ASSERT_NE(StringFormatAt(i), nullptr);
        EXPECT_EQ(StringFormatAt(i)->FormatId(), rows[i].id);
        EXPECT_STREQ(StringFormatAt(i)->Name(), rows[i].name);
        EXPECT_EQ(GetStringFormat(rows[i].id), StringFormatAt(i));
    }
    // -1 selects the default format, MIME Base 64, while an unknown id gives null.
    EXPECT_EQ(GetStringFormat(-1), TStringFormat_MIME64::Class());
    EXPECT_EQ(GetStringFormat(7), nullptr);
    // Registering a known id again replaces in place and keeps the count.
    const std::size_t n = StringFormatCount();
    // The null entry adds nothing to the count.
    RegisterStringFormats({TStringFormat_HEX::Class(), nullptr});
    EXPECT_EQ(StringFormatCount(), n);
    EXPECT_EQ(StringFormatAt(1), TStringFormat_HEX::Class());
}

TEST(StringFormats, Base64KnownAnswers) {
    struct Row { std::string in; const char* out; };
    const Row rows[] = {
        {Bytes({0xC2, 0x41, 0x24, 0x35}), "wkEkNQ=="},  // CRC-32 digest of "abc"
        {Bytes({0, 0, 0, 0}), "AAAAAA=="},
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},  // RFC 4648 section 10
        {Bytes({0xFB, 0xFF, 0xBF}), "+/+/"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(FormatToStr(r.in.data(), std::ptrdiff_t(r.in.size()), -1), r.out);
        EXPECT_EQ(FormatToStr(r.in, 4196), r.out);
        EXPECT_EQ(StrToFormat(std::string(r.out), -1), r.in);
    }
}

TEST(StringFormats, FormatToStrEdgeArguments) {
    const char data[] = "ab\0cd";
    EXPECT_EQ(FormatToStr(data, 5, 0), "");
    EXPECT_EQ(FormatToStr(nullptr, 5, -1), "");
    EXPECT_EQ(FormatToStr(data, 0, -1), "");
    EXPECT_EQ(FormatToStr(data, -1, 16), "6162");  // zero-terminated text
    EXPECT_EQ(FormatToStr(data, 5, 16), "6162006364");  // NUL bytes are data
    EXPECT_EQ(ErrorOf([&] { FormatToStr(data, 5, 7); }), "String Format \"7\" not exists.");
    EXPECT_EQ(ErrorOf([&] { StrToFormat(data, 5, 7); }), "String Format \"7\" not exists.");
}

TEST(StringFormats, HexReadsPrefixesCaseAndOddDigits) {
    struct Row { const char* text; int format; std::string bytes; };
    // "ABC" yields only AB, since a last digit without a partner is dropped. In "12 0X34 x56" the
    // 12 ahead of the 0X is discarded, but the later x discards nothing, leaving 34 56.
    const Row rows[] = {
        {"0x1F", 16, Bytes({0x1F})}, {"1f", 1016, Bytes({0x1F})}, {"ABC", 16, Bytes({0xAB})},
        {"$ff 00", 16, Bytes({0xFF, 0x00})}, {"12 0X34 x56", 16, Bytes({0x34, 0x56})},
        {"de:ad:BE:ef", 16, Bytes({0xDE, 0xAD, 0xBE, 0xEF})},
    };
    for (const auto& r : rows) EXPECT_EQ(StrToFormat(std::string(r.text), r.format), r.bytes) << r.text;
    EXPECT_EQ(FormatToStr(Bytes({0xAB, 0x0C}), 16), "AB0C");
    EXPECT_EQ(FormatToStr(Bytes({0xAB, 0x0C}), 1016), "ab0c");
    // Text outside the table is refused before any conversion.
    EXPECT_EQ(ErrorOf([] { StrToFormat(std::string("12g4"), 16); }), "Input is not an valid Hexadecimal Format.");
    // The octal escape ends after three digits, so this is '1', NUL, '2'. The explicit length 3
    // keeps the NUL from ending the string.
    EXPECT_EQ(ErrorOf([] { StrToFormat(std::string("1\0002", 3), 16); }), "Input is not an valid Hexadecimal Format.");
}

TEST(StringFormats, UULinesAndCounts) {
    // A full line holds 45 bytes: 15 groups of three become 60 characters, plus the count
    // character 'M' (32 + 45).
    const std::string t45 = FormatToStr(Pattern(45), 21845);
    EXPECT_EQ(t45.size(), 61u);
    EXPECT_EQ(t45[0], 'M');
    const std::string t46 = FormatToStr(Pattern(46), 21845);
    EXPECT_EQ(t46.size(), 66u);  // 61 + 5: count and one group of four
    EXPECT_EQ(t46[61], '!');
    // The count is '#' (32 + 3); the bits of "Cat" split into 16, 54, 5, 52, and adding 32 to each
    // gives "0V%T".
    EXPECT_EQ(FormatToStr(std::string("Cat"), 21845), "#0V%T");
    // The encoder's own output must validate: four characters per started
    // group, for every remainder of the line length.
    for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 44u, 46u, 47u, 91u}) {
        for (int id : {21845, 22616}) {
            const std::string text = FormatToStr(Pattern(n), id);
            EXPECT_TRUE(GetStringFormat(id)->IsValid(text.data(), text.size(), true)) << n;
        }
    }
    // Lines separated by line breaks decode too.
    const std::string withBreaks = t45 + "\r\n" + t46.substr(61) + "\n";
    EXPECT_EQ(StrToFormat(withBreaks, 21845), Pattern(45) + Pattern(46).substr(45, 1));
}

TEST(StringFormats, RoundTripsEveryFormatAndLength) {
    for (int id : kFormats) {
        // Length 0 covers empty input, and going to 100 reaches a third UU line (45 + 45 + 10).
        for (std::size_t n = 0; n <= 100; ++n) {
            const std::string bin = Pattern(n);
            const std::string text = FormatToStr(bin, id);
            EXPECT_EQ(StrToFormat(text, id), bin) << "format " << id << " length " << n;
        }
    }
}

TEST(StringFormats, DamagedTextFailsClearly) {
    // 50 bytes give a line of 61 characters and one of 9, so dropping one character breaks the
    // last group.
    const std::string uu = FormatToStr(Pattern(50), 21845);
    // Cut inside a line, a count above 45, a character outside the table.
    const std::string bad[] = {uu.substr(0, uu.size() - 1), uu.substr(0, 30), "N" + uu.substr(1), uu + "~"};
    for (const auto& t : bad)
        EXPECT_EQ(ErrorOf([&] { StrToFormat(t, 21845); }), "Input is not an valid UU Coding Format.") << t;
    EXPECT_EQ(ErrorOf([] { StrToFormat(std::string("\x01"), 22616); }), "Input is not an valid XX Coding Format.");
    EXPECT_EQ(ErrorOf([] { StrToFormat(std::string("wkEk~Q=="), -1); }), "Input is not an valid MIME Base 64 Format.");
    // Decoding directly (without validation) stays within bounds.
    EXPECT_NO_THROW(TStringFormat_UU::Class()->StrToBin(uu.data(), 30));
    // 'N' announces 46 bytes, which the decoder itself refuses.
    EXPECT_THROW(TStringFormat_UU::Class()->StrToBin("N", 1), EStringFormat);
}

TEST(StringFormats, Base64ToleratesSeparatorsAndMissingPadding) {
    EXPECT_EQ(StrToFormat(std::string("wkEk\r\nNQ==\r\n"), -1), Bytes({0xC2, 0x41, 0x24, 0x35}));
    EXPECT_EQ(StrToFormat(std::string("wkEkNQ"), -1), Bytes({0xC2, 0x41, 0x24, 0x35}));
    EXPECT_EQ(StrToFormat(std::string("Zm9v YmFy"), -1), "foobar");
    EXPECT_EQ(StrToFormat(std::string("===="), -1), "");
    // One character carries six bits, too few for a byte.
    EXPECT_EQ(StrToFormat(std::string("Z"), -1), "");
}
