/*
 * Exercises the locale code from the choice of a name in the environment, through providers that
 * compare, case-map and convert text, to the process-wide user locale and the UTF-8 length
 * helpers. The environment and the user locale are shared by the whole process, so a test that
 * changes a variable holds an EnvGuard, and one that swaps the user locale puts the earlier
 * pointer back. Expected text outside ASCII is spelled with escapes, so the results do not depend
 * on the encoding of the source.
 */
#include "platform/Locale.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace std::string_literals;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // Copies each value at once, because the pointer from getenv may dangle after a later setenv.
    // An unset variable is saved as nullopt, which keeps it apart from one set to an empty text.
    explicit EnvGuard(std::initializer_list<const char*> names) {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
        }
    }
    ~EnvGuard() {
        for (auto& [n, v] : saved_) {
            if (v)
                setenv(n, v->c_str(), 1);
            else
                unsetenv(n);
        }
    }
    // Null removes the variable. Nothing is recorded here, so only names handed to a live guard
    // get their old values back.
    static void Set(const char* n, const char* v) {
        if (v)
            setenv(n, v, 1);
        else
            unsetenv(n);
    }

private:
    // The names are bare pointers and must outlive the guard; string literals do.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Turns the exception for a locale that cannot be created into null, so that a test can skip
// instead of failing on a machine without it.
std::unique_ptr<rtl::TLocaleProvider> TryLocale(const char* name) {
    try {
        return rtl::CreateNamedLocale(name);
    } catch (const rtl::Exception&) {
        return nullptr;
    }
}

}  // namespace

TEST(Locale, EnvironmentNamesLcAllThenLcCollateThenLang) {
    EnvGuard guard({"LC_ALL", "LC_COLLATE", "LANG"});
    struct Case {
        const char *all, *collate, *lang, *expected;
    } cases[] = {
        {"tr_TR.ISO-8859-9", "de_DE.UTF-8", "en_US.UTF-8", "tr_TR.ISO-8859-9"},
        {nullptr, "de_DE.UTF-8", "en_US.UTF-8", "de_DE.UTF-8"},
        {"", "", "en_US.UTF-8", "en_US.UTF-8"},
        {nullptr, nullptr, nullptr, "C"},
    };
    // Every row writes all three variables, so nothing from the row before can leak into the next.
    for (const Case& c : cases) {
        EnvGuard::Set("LC_ALL", c.all);
        EnvGuard::Set("LC_COLLATE", c.collate);
        EnvGuard::Set("LANG", c.lang);
        EXPECT_EQ(rtl::EnvironmentLocaleName(), c.expected);
    }
}

TEST(Locale, UnknownLocaleIsAnErrorOrFallsBackToC) {
    // The same unknown name throws when asked for directly, but only leads to the fallback when it
    // comes from the environment.
    EXPECT_THROW(rtl::CreateNamedLocale("xx_NOWHERE.UTF-8"), rtl::Exception);
    EnvGuard guard({"LC_ALL"});
    EnvGuard::Set("LC_ALL", "xx_NOWHERE.UTF-8");
    auto loc = rtl::CreateEnvironmentLocale();
    ASSERT_TRUE(loc);
    EXPECT_TRUE(loc->SingleByte());
    EXPECT_EQ(loc->Language(), "");
}

TEST(Locale, PosixLocale) {
    auto loc = rtl::CreateNamedLocale("C");
    EXPECT_TRUE(loc->SingleByte());
    EXPECT_FALSE(loc->Utf8());
    EXPECT_EQ(loc->Language(), "");
    EXPECT_EQ(loc->UpperChar('a'), 'A');
    EXPECT_EQ(loc->LowerChar('Q'), 'q');
    // Only ASCII letters have case here, so 0xE9 comes back unchanged.
    EXPECT_EQ(loc->UpperChar(0xE9), 0xE9);
    // Plain byte order: 'B' is 0x42 and 'a' is 0x61, so capitals sort before small letters.
    EXPECT_LT(loc->CompareAnsi("B", "a", false), 0);
    EXPECT_EQ(loc->CompareAnsi("abc", "ABC", true), 0);
    EXPECT_GT(loc->CompareAnsi("abd", "ABC", true), 0);
    // NULs take part: they sort like an end, then the rest counts.
    EXPECT_LT(loc->CompareAnsi("a\0b"s, "a\0c"s, false), 0);
    EXPECT_LT(loc->CompareAnsi("a", "a\0"s, false), 0);
    // The second position decides: NUL is below 'a', and the 'z' behind it is never weighed.
    EXPECT_LT(loc->CompareAnsi("a\0z"s, "aa", false), 0);
    // Bytes outside ASCII are still distinct and ordered.
    EXPECT_LT(loc->CompareAnsi("\x80", "\x81", false), 0);
    // Bytes compare as unsigned values: 0x80 is above 'z' (0x7A), while as a signed char it would
    // be negative and sort first.
    EXPECT_GT(loc->CompareAnsi("\x80", "z", false), 0);
    EXPECT_EQ(loc->AnsiToWide("abc"), u"abc");
    EXPECT_EQ(loc->AnsiToWide("a\xE9z"), u"a\uFFFDz");
    // The emoji is two UTF-16 units but one character, so it gives one question mark; with the one
    // for U+00E9 that makes two.
    EXPECT_EQ(loc->WideToAnsi(u"a\u00E9\U0001F600z"), "a??z");
    EXPECT_EQ(loc->WideToAnsi(u"a\0b"s), "a\0b"s);
}

TEST(Locale, Utf8Locale) {
    auto loc = TryLocale("C.UTF-8");
    if (!loc) GTEST_SKIP() << "C.UTF-8 is not installed";
    EXPECT_FALSE(loc->SingleByte());
    EXPECT_TRUE(loc->Utf8());
    EXPECT_EQ(loc->AnsiToWide("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), u"caf\u00E9 \u20AC \U0001F600");
    EXPECT_EQ(loc->WideToAnsi(u"caf\u00E9 \u20AC \U0001F600"), "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    // Damaged input on either side gets a replacement, never a failure.
    EXPECT_EQ(loc->AnsiToWide("a\xC3(b\xFF"), u"a\uFFFD(b\uFFFD");
    // A three-byte character cut after two bytes gives one replacement for each byte left over,
    // hence two.
    EXPECT_EQ(loc->AnsiToWide("ab\xE2\x82"), u"ab\uFFFD\uFFFD");
    // A high surrogate without its partner is replaced alone; the 'b' after it must survive and
    // not be swallowed as the second half.
    EXPECT_EQ(loc->WideToAnsi(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a?b");
    EXPECT_EQ(loc->WideToAnsi(std::u16string(u"a") + char16_t(0xDC00)), "a?");
    EXPECT_LT(loc->CompareAnsi("abc", "abd", false), 0);
    EXPECT_LT(loc->CompareAnsi("z", "\xC3\xA9", false), 0);
    // Case is folded on decoded characters: C3 89 and C3 A9 are the capital and small forms of one
    // letter.
    EXPECT_EQ(loc->CompareAnsi("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true), 0);
    // Neither byte is valid UTF-8. If both were compared as the same replacement character, two
    // different texts would count as equal.
    EXPECT_NE(loc->CompareAnsi("a\xFF", "a\xFE", false), 0);
    EXPECT_EQ(loc->CompareWide(u"\u00C9t\u00C9", u"\u00E9T\u00E9", true), 0);
    EXPECT_NE(loc->CompareWide(u"\u00C9t\u00C9", u"\u00E9T\u00E9", false), 0);
    EXPECT_LT(loc->CompareWide(u"a\0b"s, u"a\0c"s, false), 0);
}

TEST(Locale, NeutralLocaleIsLatin1ByteOrder) {
    const rtl::TLocaleProvider& n = rtl::NeutralLocale();
    EXPECT_TRUE(n.SingleByte());
    EXPECT_EQ(n.AnsiToWide("a\xE9"), u"a\u00E9");
    // Latin-1 ends at U+00FF, so U+00E9 becomes the byte E9, while the euro sign and the surrogate
    // pair become one question mark each.
    EXPECT_EQ(n.WideToAnsi(u"a\u00E9\u20AC\U0001F600"), "a\xE9??");
    EXPECT_LT(n.CompareAnsi("Z", "a", false), 0);
    EXPECT_LT(n.CompareAnsi("z", "\xE9", false), 0);
    EXPECT_EQ(n.CompareAnsi("abc", "ABC", true), 0);
    EXPECT_EQ(n.CompareWide(u"abc", u"ABC", true), 0);
    EXPECT_LT(n.CompareWide(u"ab", u"abc", false), 0);
}

TEST(Locale, TestsInstallTheirOwnProvider) {
    auto c = rtl::CreateNamedLocale("C");
    // The test keeps ownership of the provider through c, so the earlier pointer has to be back
    // before c is destroyed at the end of the scope.
    const rtl::TLocaleProvider* before = rtl::SetUserLocale(c.get());
    EXPECT_EQ(&rtl::UserLocale(), c.get());
    EXPECT_EQ(rtl::SetUserLocale(before), c.get());
    rtl::SetUserLocale(nullptr);
    EXPECT_EQ(&rtl::UserLocale(), &rtl::NeutralLocale());
    rtl::SetUserLocale(before);
}

TEST(Locale, InitAndDoneUserLocale) {
    EnvGuard guard({"LC_ALL"});
    EnvGuard::Set("LC_ALL", "C");
    // Starting from the neutral provider makes the effect of InitUserLocale visible in the next
    // check.
    const rtl::TLocaleProvider* before = rtl::SetUserLocale(nullptr);
    rtl::InitUserLocale();
    EXPECT_NE(&rtl::UserLocale(), &rtl::NeutralLocale());
    EXPECT_EQ(rtl::UserLocale().UpperChar('x'), 'X');
    rtl::DoneUserLocale();
    EXPECT_EQ(&rtl::UserLocale(), &rtl::NeutralLocale());
    rtl::DoneUserLocale();  // a second call does nothing
    rtl::SetUserLocale(before);
}

TEST(Locale, Utf8SequenceLength) {
    struct Case {
        std::string s;
        std::size_t len;
    } cases[] = {
        {"a", 1}, {"\xC3\xA9", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
        {"\xC3", 1},                // cut short
        {"\xC0\x80", 1},            // overlong
        {"\xE0\x80\x80", 1},        // overlong
        {"\xED\xA0\x80", 1},        // surrogate
        {"\xF4\x90\x80\x80", 1},    // above U+10FFFF
        {"\x80", 1}, {"\xFF", 1},
        {"\xE2\x82(", 1},
    };
    // Malformed input counts as one byte, so a caller that steps by this length always moves
    // forward.
    for (const Case& c : cases) EXPECT_EQ(rtl::Utf8SequenceLength(c.s, 0), c.len) << testing::PrintToString(c.s);
}

TEST(Locale, Utf8CutLengthKeepsWholeCharacters) {
    struct Case {
        std::string s;
        std::size_t max;
        std::size_t keep;
    } cases[] = {
        {"abc", 5, 3},                                   // fits
        {"abcdef", 5, 5},
        {"\xC3\xA4\xC3\xA4\xC3\xA4", 5, 4},                 // a two-byte character does not fit
        {"ab\xE2\x82\xAC\xE2\x82\xAC", 5, 5},               // the first euro sign fits exactly
        {"abcd\xF0\x9F\x98\x80", 6, 4},                    // nor does a four-byte one
        {"\xE2\x82\xAC", 2, 0},
        {"ab\xFF\xC3\xA4", 4, 4},                           // no UTF-8 before the cut: bytes
        {"a\xC3\xA4\xC3(", 4, 4},                           // the character cut is no UTF-8
        {"\xC3\xA4\xC3\xA4\xFF", 3, 2},                     // what comes after the cut does not count
    };
    // For three two-byte characters and a limit of 5, byte 5 falls inside the third, so 4 bytes
    // are kept.
    for (const Case& c : cases)
        EXPECT_EQ(rtl::Utf8CutLength(c.s, c.max), c.keep) << testing::PrintToString(c.s) << " into " << c.max;
}
