/*
 * Exercises a printf-like formatter whose arguments arrive as a braced list of typed values. The
 * first test compares finished text with expected text across integer widths, signs, padding and
 * string kinds. The second feeds it malformed directives and arguments of the wrong kind, and
 * requires one exception type whose message quotes the format string. Surplus arguments are
 * accepted, while missing ones are an error.
 */
#include "platform/Format.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// The actual text is computed while the table is being built, so an exception from any row ends
// the test before a single comparison runs.
struct FormatCase {
    const char* name;
    std::string actual;
    std::string expected;
};

TEST(Format, DirectivesWidthsAndPrecisions) {
    const std::string owned = "owned";
    // A typed pointer variable makes this a null C string argument; a bare nullptr would have a
    // type of its own.
    const char* nullText = nullptr;
    // Precision is a minimum digit count that leaves out the sign, so -5 with %.3d gives -005. It
    // applies before the width: 7 with %6.3d becomes 007, then gains three spaces to fill six
    // columns. Unsigned and hex output follow the argument's own size, so -1 as 32 bits prints
    // 4294967295, while as 64 bits it prints 18446744073709551615.
    const FormatCase cases[] = {
        {"plain", rtl::Format("no directives", {}), "no directives"},
        {"percent", rtl::Format("100%% sure", {}), "100% sure"},
        {"int", rtl::Format("%d", {42}), "42"},
        {"negative", rtl::Format("%d", {-42}), "-42"},
        {"min int32", rtl::Format("%d", {std::numeric_limits<std::int32_t>::min()}), "-2147483648"},
        {"min int64", rtl::Format("%d", {std::numeric_limits<std::int64_t>::min()}), "-9223372036854775808"},
        {"max uint64", rtl::Format("%d", {std::numeric_limits<std::uint64_t>::max()}), "18446744073709551615"},
        {"width right-aligns", rtl::Format("[%5d]", {25}), "[   25]"},
        {"width too small", rtl::Format("[%2d]", {12345}), "[12345]"},
        {"left-justify", rtl::Format("[%-5d]", {25}), "[25   ]"},
        {"precision zero-pads", rtl::Format("%.2d", {5}), "05"},
        {"precision with sign", rtl::Format("%.3d", {-5}), "-005"},
        {"precision and width", rtl::Format("[%6.3d]", {7}), "[   007]"},
        {"precision zero of zero", rtl::Format("%.0d", {0}), "0"},
        {"upper-case type", rtl::Format("%D", {3}), "3"},
        {"unsigned of negative int32", rtl::Format("%u", {-1}), "4294967295"},
        {"unsigned of negative int64", rtl::Format("%u", {std::int64_t{-1}}), "18446744073709551615"},
        {"hex upper case", rtl::Format("%x", {255}), "FF"},
        {"hex of negative int32", rtl::Format("%x", {-1}), "FFFFFFFF"},
        {"hex of negative int64", rtl::Format("%x", {std::int64_t{-2}}), "FFFFFFFFFFFFFFFE"},
        {"hex precision", rtl::Format("%.4x", {255}), "00FF"},
        {"uint32 is not negative", rtl::Format("%d", {std::uint32_t{4000000000u}}), "4000000000"},
        {"small types", rtl::Format("%d %d", {std::int8_t{-8}, std::uint16_t{65535}}), "-8 65535"},
        {"bool as ordinal", rtl::Format("InMemory = %d.", {true}), "InMemory = 1."},
        {"string literal", rtl::Format("'%s'", {"abc"}), "'abc'"},
        {"std::string", rtl::Format("%s", {owned}), "owned"},
        {"temporary string", rtl::Format("%s", {std::string("temp")}), "temp"},
        {"string_view", rtl::Format("%s", {std::string_view("view")}), "view"},
        {"null text", rtl::Format("[%s]", {nullText}), "[]"},
        {"char", rtl::Format("%s%s", {'a', 'b'}), "ab"},
        {"string width", rtl::Format("[%4s][%-4s]", {"ab", "cd"}), "[  ab][cd  ]"},
        {"string precision truncates", rtl::Format("%.3s", {"abcdef"}), "abc"},
        {"embedded NUL kept", rtl::Format("<%s>", {std::string("a\0b", 3)}), std::string("<a\0b>", 5)},
        {"surplus arguments ignored", rtl::Format("%d", {1, 2}), "1"},
        {"mixed", rtl::Format("Invalid field. Table name = '%s', FieldNo = %d", {"T", 3}),
         "Invalid field. Table name = 'T', FieldNo = 3"},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

TEST(Format, MismatchRaisesConvertErrorWithFormatText) {
    // Taking an initializer_list lets each call below pass its arguments in braces, just as a
    // direct call to Format would. An exception of another type is not caught here and fails the
    // test.
    auto expectInvalid = [](const char* fmt, std::initializer_list<rtl::TVarRec> args) {
        try {
            rtl::Format(fmt, args);
            ADD_FAILURE() << "no error for " << fmt;
        } catch (const rtl::EConvertError& e) {
            EXPECT_EQ(e.Message(), std::string("Format '") + fmt + "' invalid or incompatible with argument");
        }
    };
    expectInvalid("%d", {});                     // too few arguments
    // The first directive is satisfied here, so text already produced must not be returned when a
    // later one fails.
    expectInvalid("%s and %s", {"one"});         // too few, second directive
    expectInvalid("%d", {"text"});               // string for an integer
    expectInvalid("%s", {5});                    // integer for a string
    // Boolean and character are opposites here: a Boolean formats with %d but not %s, a character
    // with %s but not %d.
    expectInvalid("%s", {true});                 // Boolean for a string
    expectInvalid("%d", {'c'});                  // character for an integer
    expectInvalid("%d", {1.5});                  // floating point has no directive here
    expectInvalid("%q", {1});                    // unknown directive
    expectInvalid("50%", {});                    // dangling percent
    expectInvalid("%-5", {1});                   // directive cut off
    // 99999999999 exceeds the 32-bit maximum of 2147483647, so the width must be rejected rather
    // than wrap round.
    expectInvalid("%99999999999d", {1});         // absurd width
}

}  // namespace
