#include "storage/ETblCollation.h"

#include "platform/Exceptions.h"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;
using ember::CollateStrComp;
using ember::CollateStrIComp;
using ember::CollateStrLComp;
using ember::CollateStrLIComp;
using ember::StrLike;
using ember::WideStrLike;

namespace {

// A single-byte locale whose order is given by a rank per byte (equal ranks
// tie) and whose case mapping is ASCII plus Latin-1 letters. Counts how often
// its comparison is called, so tests can see which path a compare took.
class TestLocale : public rtl::TLocaleProvider {
public:
    TestLocale() {
        for (unsigned c = 0; c < 256; ++c) rank[c] = static_cast<int>(c);
    }
    std::string CodeSet() const override { return utf8 ? "UTF-8" : "ISO-8859-1"; }
    bool SingleByte() const override { return !utf8; }
    bool Utf8() const override { return utf8; }
    std::string Language() const override { return language; }
    unsigned char UpperChar(unsigned char c) const override {
        if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<unsigned char>(c - 0x20);
        return c;
    }
    unsigned char LowerChar(unsigned char c) const override {
        if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<unsigned char>(c + 0x20);
        return c;
    }
    int CompareAnsi(std::string_view a, std::string_view b, bool ignoreCase) const override {
        ++ansiCalls;
        std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (ignoreCase) {
                x = UpperChar(x);
                y = UpperChar(y);
            }
            if (rank[x] != rank[y]) return rank[x] < rank[y] ? -1 : 1;
        }
        return (a.size() > b.size()) - (a.size() < b.size());
    }
    int CompareWide(std::u16string_view a, std::u16string_view b, bool ignoreCase) const override {
        ++wideCalls;
        auto fold = [&](char16_t c) -> char16_t {
            return (ignoreCase && c < 256) ? UpperChar(static_cast<unsigned char>(c)) : c;
        };
        std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            char16_t x = fold(a[i]), y = fold(b[i]);
            if (x != y) return x < y ? -1 : 1;
        }
        return (a.size() > b.size()) - (a.size() < b.size());
    }
    std::u16string AnsiToWide(std::string_view s) const override {
        return std::u16string(s.begin(), s.end());
    }
    std::string WideToAnsi(std::u16string_view s) const override {
        return std::string(s.begin(), s.end());
    }

    std::array<int, 256> rank{};
    std::string language;
    bool utf8 = false;
    mutable long ansiCalls = 0;
    mutable long wideCalls = 0;
};

// Builds the tables from a test locale and restores byte order afterwards.
class Collation : public ::testing::Test {
protected:
    void Build() {
        ember::BuildCollationTables(locale);
        locale.ansiCalls = 0;
        locale.wideCalls = 0;
    }
    void TearDown() override { ember::DoneCollation(); }
    TestLocale locale;
};

}  // namespace

TEST_F(Collation, IdentityLocaleGivesByteOrderThroughTheWeights) {
    Build();
    ASSERT_TRUE(ember::CollationWeightsUsable());
    EXPECT_LT(CollateStrComp("abc", "abd"), 0);
    EXPECT_GT(CollateStrComp("b", "abc"), 0);
    EXPECT_LT(CollateStrComp("ab", "abc"), 0);
    EXPECT_EQ(CollateStrComp("", ""), 0);
    EXPECT_LT(CollateStrComp("", "\x01"), 0);
    EXPECT_LT(CollateStrComp("Z", "a"), 0);
    EXPECT_GT(CollateStrComp("\xE9", "z"), 0);
    EXPECT_EQ(CollateStrIComp("Hello", "hELLO"), 0);
    EXPECT_EQ(CollateStrIComp("\xE9t\xE9", "\xC9T\xC9"), 0);
    EXPECT_LT(CollateStrIComp("abc", "ABD"), 0);
    EXPECT_EQ(locale.ansiCalls, 0) << "usable weights never call the locale";
}

TEST_F(Collation, LengthLimitedCompares) {
    Build();
    EXPECT_EQ(CollateStrLComp("abc", "abd", 2), 0);
    EXPECT_LT(CollateStrLComp("abc", "abd", 3), 0);
    EXPECT_LT(CollateStrLComp("ab", "abc", 5), 0);
    EXPECT_EQ(CollateStrLComp("x", "y", 0), 0);
    EXPECT_EQ(CollateStrLIComp("ABCx", "abcy", 3), 0);
    EXPECT_LT(CollateStrLIComp("ABCx", "abcy", 4), 0);
}

TEST_F(Collation, EmbeddedNulsAreCharactersNotTerminators) {
    Build();
    const std::string a = "ab\0c"s, b = "ab\0d"s;
    EXPECT_LT(CollateStrComp(a, b), 0);
    EXPECT_LT(CollateStrIComp(a, b), 0);
    EXPECT_LT(CollateStrComp("ab", a), 0);
    EXPECT_EQ(CollateStrLComp(a, b, 3), 0);
    EXPECT_TRUE(StrLike(a, "ab_c", false));
    EXPECT_FALSE(StrLike(a, "ab", false));
}

TEST_F(Collation, LocaleOrderBecomesTheWeightOrder) {
    // Lower and upper case of each letter next to each other: a A b B ...
    for (unsigned c = 'a'; c <= 'z'; ++c) {
        locale.rank[c] = static_cast<int>(1000 + 2 * (c - 'a'));
        locale.rank[c - 0x20] = static_cast<int>(1000 + 2 * (c - 'a') + 1);
    }
    Build();
    ASSERT_TRUE(ember::CollationWeightsUsable());
    EXPECT_LT(CollateStrComp("a", "A"), 0);
    EXPECT_LT(CollateStrComp("A", "b"), 0);
    EXPECT_GT(CollateStrComp("Zebra", "{"), 0);  // letters ranked after every other code
    EXPECT_GT(CollateStrComp("Zebra", "zebra"), 0);
    EXPECT_EQ(CollateStrIComp("Zebra", "zEBRA"), 0);
    EXPECT_EQ(locale.ansiCalls, 0);
}

TEST_F(Collation, TiedCharactersFallBackToTheLocaleComparison) {
    locale.rank['-'] = locale.rank['\''];  // as word sort ties hyphen and apostrophe
    Build();
    ASSERT_FALSE(ember::CollationWeightsUsable());
    EXPECT_EQ(CollateStrComp("co-op", "co'op"), 0);
    EXPECT_LT(CollateStrComp("abc", "abd"), 0);
    EXPECT_EQ(CollateStrIComp("ABC", "abc"), 0);
    EXPECT_EQ(CollateStrLComp("abc", "abd", 2), 0);
    EXPECT_LT(CollateStrLIComp("ab", "ABC", 5), 0);
    EXPECT_GT(locale.ansiCalls, 0);
    EXPECT_TRUE(StrLike("co-op", "co'%", false));
}

// A held pattern worked out under one collation is worked out again under
// the next: the same text of pattern then matches other texts.
TEST_F(Collation, HeldLikePatternFollowsTheCollation) {
    ember::TLikePattern held;
    Build();
    held.Set("co'%", false);
    EXPECT_FALSE(held.Matches("co-op"));
    EXPECT_TRUE(held.Matches("co'op"));
    locale.rank['-'] = locale.rank['\''];
    Build();
    held.Set("co'%", false);
    EXPECT_TRUE(held.Matches("co-op"));
    held.Set("CO'%", true);
    EXPECT_TRUE(held.Matches("co-op"));
    held.Set("CO'%", false);
    EXPECT_FALSE(held.Matches("co-op"));
}

TEST_F(Collation, MultiByteCodePageUsesTheLocaleComparison) {
    locale.utf8 = true;
    Build();
    EXPECT_FALSE(ember::CollationWeightsUsable());
    EXPECT_LT(CollateStrComp("abc", "abd"), 0);
    EXPECT_GT(locale.ansiCalls, 0);
    // "_" stands for one whole UTF-8 character.
    EXPECT_TRUE(StrLike("caf\xC3\xA9", "caf_", false));
    EXPECT_FALSE(StrLike("caf\xC3\xA9", "caf__", false));
    EXPECT_TRUE(StrLike("\xE2\x82\xAC" "5", "_5", false));
    EXPECT_TRUE(StrLike("x\xC3\xA9y", "%\xC3\xA9%", false));
    // An invalid byte is a character of its own.
    EXPECT_TRUE(StrLike("a\xFF" "b", "a_b", false));
}

// ---------------------------------------------------------------------------
// Turkish

namespace {
class TurkishCollation : public Collation {
protected:
    void SetUp() override {
        locale.language = "tr";
        Build();
    }
};
// Code page 1254 letters.
constexpr const char* kDotlessI = "\xFD";  // ı
constexpr const char* kDottedCapitalI = "\xDD";  // İ
}  // namespace

TEST_F(TurkishCollation, BuiltInOrder) {
    ASSERT_TRUE(ember::CollationWeightsUsable());
    EXPECT_EQ(locale.ansiCalls, 0);
    EXPECT_LT(CollateStrComp(kDotlessI, "I"), 0);
    EXPECT_LT(CollateStrComp("I", "i"), 0);
    EXPECT_LT(CollateStrComp("i", kDottedCapitalI), 0);
    EXPECT_LT(CollateStrComp(kDottedCapitalI, "j"), 0);
    EXPECT_LT(CollateStrComp("h", kDotlessI), 0);
    EXPECT_LT(CollateStrComp(" ", "\x01"), 0) << "the space sorts right after code 00";
    EXPECT_LT(CollateStrComp("s", "\xFE"), 0);      // s before ş
    EXPECT_LT(CollateStrComp("\xDE", "t"), 0);      // Ş before t
    EXPECT_LT(CollateStrComp("z", "["), 0);
    EXPECT_LT(CollateStrComp("\xE4", "b"), 0);      // ä among the a's
}

TEST_F(TurkishCollation, CaseInsensitiveDotsMatter) {
    EXPECT_EQ(CollateStrIComp("istanbul", "\xDDSTANBUL"), 0);
    EXPECT_EQ(CollateStrIComp("\xFDl\xFDk", "ILIK"), 0);
    EXPECT_NE(CollateStrIComp("istanbul", "ISTANBUL"), 0);
    EXPECT_EQ(CollateStrIComp("\xE7\xF6z", "\xC7\xD6Z"), 0);  // çöz / ÇÖZ
}

TEST_F(TurkishCollation, SpaceIsNotTheEndOfTheString) {
    EXPECT_NE(CollateStrIComp("AB", "AB CD"), 0);
    EXPECT_LT(CollateStrIComp("AB", "AB CD"), 0);
    EXPECT_NE(CollateStrIComp("AB", "ABCD"), 0);
    EXPECT_NE(CollateStrLIComp("a b", "A", 3), 0);
    EXPECT_EQ(CollateStrIComp("ab cd", "AB CD"), 0);
    EXPECT_FALSE(StrLike("AB CD", "ab", true));
}

TEST_F(TurkishCollation, CaseInsensitiveLike) {
    EXPECT_TRUE(StrLike("istanbul", "\xDDST%", true));
    EXPECT_FALSE(StrLike("istanbul", "IST%", true));
    EXPECT_FALSE(StrLike("istanbul", "\xDDST%", false));
}

// ---------------------------------------------------------------------------
// LIKE

namespace {
struct LikeCase {
    const char* s;
    const char* pattern;
    bool caseInsensitive;
    bool match;
};
}  // namespace

TEST_F(Collation, LikeTable) {
    Build();
    const LikeCase cases[] = {
        {"", "%", false, true},
        {"", "%%", false, true},
        {"", "", false, true},
        {"a", "", false, false},
        {"", "_", false, false},
        {"", "a", false, false},
        {"a", "a%%", false, true},
        {"abc", "%b%", false, true},
        {"abc", "a_c", false, true},
        {"abc", "a_", false, false},
        {"abc", "ab_", false, true},
        {"abc", "abc_", false, false},
        {"abc", "___", false, true},
        {"abc", "%_", false, true},
        {"abc", "%c", false, true},
        {"abc", "%b", false, false},
        {"ABC", "abc", false, false},
        {"ABC", "abc", true, true},
        {"ABC", "a%C", true, true},
        {"100%", "100%", false, true},
        {"1000", "100%", false, true},  // no escape: "%" in the pattern matches any rest
        {"100", "100%", false, true},
        {"a_b", "a_b", false, true},
        {"axb", "a_b", false, true},
        {"mississippi", "%iss%ppi", false, true},
        {"mississippi", "m%ss%ss%", false, true},
        {"mississippi", "m%ss%ss%ss%", false, false},
        {"abcabd", "%abd", false, true},
        {"aaab", "%a%a%a%b", false, true},
        {"aab", "%a%a%a%b", false, false},
    };
    for (const LikeCase& c : cases) {
        EXPECT_EQ(StrLike(c.s, c.pattern, c.caseInsensitive), c.match)
            << "'" << c.s << "' LIKE '" << c.pattern << "' ci=" << c.caseInsensitive;
        std::u16string ws(c.s, c.s + std::char_traits<char>::length(c.s));
        std::u16string wp(c.pattern, c.pattern + std::char_traits<char>::length(c.pattern));
        EXPECT_EQ(WideStrLike(ws, wp, c.caseInsensitive), c.match)
            << "wide '" << c.s << "' LIKE '" << c.pattern << "' ci=" << c.caseInsensitive;
    }
}

namespace {
// LIKE by its recursive definition, to check the iterative matcher against.
bool ReferenceLike(std::string_view s, std::string_view p, bool ci) {
    if (p.empty()) return s.empty();
    if (p[0] == '%') {
        for (std::size_t i = 0; i <= s.size(); ++i)
            if (ReferenceLike(s.substr(i), p.substr(1), ci)) return true;
        return false;
    }
    if (s.empty()) return false;
    if (p[0] != '_') {
        int c = ci ? CollateStrLIComp(s.substr(0, 1), p.substr(0, 1), 1) : CollateStrLComp(s.substr(0, 1), p.substr(0, 1), 1);
        if (c != 0) return false;
    }
    return ReferenceLike(s.substr(1), p.substr(1), ci);
}

// Every string over the alphabet with at most maxLen characters.
std::vector<std::string> AllStrings(std::string_view alphabet, std::size_t maxLen) {
    std::vector<std::string> out{""};
    for (std::size_t from = 0; from < out.size(); ++from)
        if (out[from].size() < maxLen)
            for (char ch : alphabet) out.push_back(out[from] + ch);
    return out;
}
}  // namespace

TEST_F(Collation, IterativeLikeAgreesWithTheRecursiveDefinition) {
    Build();
    const auto strings = AllStrings("aAb", 4);
    const auto patterns = AllStrings("aB%_", 4);
    for (bool ci : {false, true})
        for (const std::string& s : strings)
            for (const std::string& p : patterns) {
                const bool expected = ReferenceLike(s, p, ci);
                ASSERT_EQ(StrLike(s, p, ci), expected) << "'" << s << "' LIKE '" << p << "' ci=" << ci;
                ASSERT_EQ(WideStrLike(std::u16string(s.begin(), s.end()), std::u16string(p.begin(), p.end()), ci), expected)
                    << "wide '" << s << "' LIKE '" << p << "' ci=" << ci;
            }
}

TEST_F(Collation, LongStringsNeitherOverflowNorBacktrackForever) {
    Build();
    const std::string s(100000, 'a');
    EXPECT_TRUE(StrLike(s, "%", false));
    EXPECT_TRUE(StrLike(s, std::string(100000, '_'), false));
    EXPECT_TRUE(StrLike(s, s, true));
    EXPECT_TRUE(StrLike(s + "b", "%a%a%a%a%b", false));
    // Exponential backtracking would never finish these.
    EXPECT_FALSE(StrLike(s, "%a%a%a%a%b", false));
    EXPECT_FALSE(StrLike(s, "%a%a%a%a%a%a%a%a%a%a%b", true));

    const std::u16string w(100000, u'a');
    EXPECT_TRUE(WideStrLike(w, u"%", false));
    EXPECT_TRUE(WideStrLike(w, w, false));
    EXPECT_FALSE(WideStrLike(w, u"%a%a%a%a%b", false));
    EXPECT_TRUE(WideStrLike(w + u"b", u"%a%a%a%a%b", true));

    EXPECT_EQ(CollateStrComp(s, s), 0);
    EXPECT_LT(CollateStrIComp(s, s + "a"), 0);
}

TEST_F(Collation, WideLikeComparesCharactersThroughTheLocale) {
    Build();
    EXPECT_TRUE(WideStrLike(u"\u00E9T\u00C9", u"\u00C9t_", true));
    EXPECT_FALSE(WideStrLike(u"\u00E9T\u00C9", u"\u00C9t_", false));
    EXPECT_GT(locale.wideCalls, 0);
    // A surrogate pair is one character.
    EXPECT_TRUE(WideStrLike(u"x\U0001F600y", u"x_y", false));
    EXPECT_TRUE(WideStrLike(u"x\U0001F600y", u"%\U0001F600%", false));
    EXPECT_EQ(ember::CollateWideStrComp(u"abc", u"ABC", true), 0);
    EXPECT_LT(ember::CollateWideStrComp(u"ABC", u"abc", false), 0);
}

TEST(CollationDefault, ByteOrderBeforeTheTablesAreBuilt) {
    ember::DoneCollation();
    EXPECT_TRUE(ember::CollationWeightsUsable());
    EXPECT_LT(CollateStrComp("B", "a"), 0);
    EXPECT_EQ(CollateStrIComp("abc", "ABC"), 0);
    EXPECT_TRUE(StrLike("Hello", "h%O", true));
    EXPECT_EQ(ember::CollateWideStrComp(u"abc", u"ABC", true), 0);
}

TEST_F(Collation, ComparesLeaveTheirArgumentsUntouched) {
    Build();
    const std::string a = "Hello World", b = "hello world";
    std::string ca = a, cb = b;
    CollateStrIComp(ca, cb);
    CollateStrLComp(ca, cb, 4);
    StrLike(ca, "%wor%", true);
    EXPECT_EQ(ca, a);
    EXPECT_EQ(cb, b);
}

// ---------------------------------------------------------------------------
// The system's own locales ("C" always exists; C.UTF-8 ships with glibc).

namespace {
// The system's locale of that name; nullptr when it is not installed.
std::unique_ptr<rtl::TLocaleProvider> InstalledLocale(const char* name) {
    try {
        return rtl::CreateNamedLocale(name);
    } catch (const rtl::Exception&) {
        return nullptr;
    }
}
}  // namespace

TEST(CollationSystemLocale, PosixLocaleGivesUsableByteOrder) {
    auto loc = rtl::CreateNamedLocale("C");
    ember::BuildCollationTables(*loc);
    EXPECT_TRUE(ember::CollationWeightsUsable());
    EXPECT_LT(CollateStrComp("B", "a"), 0);
    EXPECT_LT(CollateStrComp("z", "\x80"), 0);
    EXPECT_EQ(CollateStrIComp("MiXeD", "mixed"), 0);
    EXPECT_TRUE(StrLike("Hello", "h_LL%", true));
    ember::DoneCollation();
}

TEST(CollationSystemLocale, Utf8LocaleComparesThroughTheLocale) {
    std::unique_ptr<rtl::TLocaleProvider> loc = InstalledLocale("C.UTF-8");
    if (!loc) {
        GTEST_SKIP() << "C.UTF-8 is not installed";
    }
    ember::BuildCollationTables(*loc);
    EXPECT_FALSE(ember::CollationWeightsUsable());
    EXPECT_LT(CollateStrComp("abc", "abd"), 0);
    EXPECT_LT(CollateStrComp("z", "\xC3\xA9"), 0);
    EXPECT_EQ(CollateStrIComp("CAF\xC3\x89", "caf\xC3\xA9"), 0);
    EXPECT_EQ(CollateStrLIComp("CAF\xC3\x89-x", "caf\xC3\xA9-y", 6), 0);
    EXPECT_TRUE(StrLike("caf\xC3\xA9", "CAF_", true));
    EXPECT_TRUE(StrLike("caf\xC3\xA9", "%\xC3\x89", true));
    EXPECT_FALSE(StrLike("caf\xC3\xA9", "%\xC3\x89", false));
    EXPECT_TRUE(WideStrLike(u"caf\u00E9", u"CAF\u00C9", true));
    EXPECT_EQ(ember::CollateWideStrComp(u"\u00C9t\u00E9", u"\u00E9T\u00C9", true), 0);
    ember::DoneCollation();
}

// Where the locale collates by code point, the compares walk the strings
// themselves; they must give exactly the locale's own results, for 8-bit and
// wide text, with and without case, whole and length-limited, valid or not.
TEST(CollationSystemLocale, CodePointWalkAgreesWithTheLocale) {
    std::unique_ptr<rtl::TLocaleProvider> loc = InstalledLocale("C.UTF-8");
    if (!loc) {
        GTEST_SKIP() << "C.UTF-8 is not installed";
    }
    ember::BuildCollationTables(*loc);
    ASSERT_TRUE(ember::CollationByCodePoint());
    // Characters of every kind: ASCII of both cases, NUL, two- to four-byte
    // characters, letters whose case partner is ASCII (Kelvin sign, dotted
    // and dotless i), an encoded surrogate, truncated and stray bytes.
    const std::string pieces[] = {"a", "A", "b", "B", "z", "Z", "_", "0", " ", "~", std::string(1, '\0'),
                                  "\xC3\xA9", "\xC3\x89", "\xC2\xA0", "\xE2\x82\xAC", "\xE2\x84\xAA", "\xC4\xB0",
                                  "\xC4\xB1", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\x80", "\xC3", "\xFF", "\xEF\xBF\xBF"};
    std::mt19937 rng(2024);
    auto randomText = [&] {
        std::string t;
        for (unsigned n = rng() % 7; n > 0; --n) t += pieces[rng() % std::size(pieces)];
        return t;
    };
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (int k = 0; k < 20000; ++k) {
        const std::string a = randomText();
        // Mostly a variant of a, so that compares run deep.
        std::string b = a;
        switch (rng() % 4) {
            case 0: b = randomText(); break;
            case 1: b.insert(rng() % (b.size() + 1), pieces[rng() % std::size(pieces)]); break;
            case 2: if (!b.empty()) b.erase(rng() % b.size(), 1); break;
            default: b += pieces[rng() % std::size(pieces)]; break;
        }
        SCOPED_TRACE(testing::PrintToString(a) + " vs " + testing::PrintToString(b));
        ASSERT_EQ(sign(CollateStrComp(a, b)), loc->CompareAnsi(a, b, false));
        ASSERT_EQ(sign(CollateStrIComp(a, b)), loc->CompareAnsi(a, b, true));
        const std::size_t limit = rng() % 6;
        ASSERT_EQ(sign(CollateStrLComp(a, b, limit)),
                  loc->CompareAnsi(std::string_view(a).substr(0, limit), std::string_view(b).substr(0, limit), false));
        ASSERT_EQ(sign(CollateStrLIComp(a, b, limit)),
                  loc->CompareAnsi(std::string_view(a).substr(0, limit), std::string_view(b).substr(0, limit), true));
        // Wide text, with a lone surrogate now and then.
        std::u16string wa = loc->AnsiToWide(a), wb = loc->AnsiToWide(b);
        if (rng() % 5 == 0) wa.insert(rng() % (wa.size() + 1), 1, static_cast<char16_t>(0xD800 + rng() % 0x800));
        if (rng() % 5 == 0) wb.insert(rng() % (wb.size() + 1), 1, static_cast<char16_t>(0xD800 + rng() % 0x800));
        for (const bool ci : {false, true})
            ASSERT_EQ(ember::CollateWideStrComp(wa, wb, ci), loc->CompareWide(wa, wb, ci)) << ci;
    }
    ember::DoneCollation();
}

// Locales that do not order by code point keep their own compare.
TEST_F(Collation, OnlyCodePointLocalesTakeTheWalk) {
    locale.utf8 = true;  // byte order, which differs from code points on stray bytes
    Build();
    EXPECT_FALSE(ember::CollationByCodePoint());
    EXPECT_LT(CollateStrComp("abc", "abd"), 0);
    EXPECT_EQ(locale.ansiCalls, 1);
    for (const char* name : {"C", "en_US.UTF-8"}) {
        std::unique_ptr<rtl::TLocaleProvider> loc = InstalledLocale(name);
        if (!loc) continue;
        ember::BuildCollationTables(*loc);
        EXPECT_FALSE(ember::CollationByCodePoint()) << name;
    }
}

namespace {
// LIKE by its definition over the collation's characters (whole UTF-8
// sequences where the code page is UTF-8), each pair compared by the
// collation's own compare.
bool CharwiseLike(std::string_view s, std::string_view p, bool utf8, bool ci) {
    const auto charLen = [utf8](std::string_view t) { return utf8 ? rtl::Utf8SequenceLength(t, 0) : std::size_t{1}; };
    if (p.empty()) return s.empty();
    if (p[0] == '%') {
        for (std::size_t i = 0;; i += charLen(s.substr(i))) {
            if (CharwiseLike(s.substr(i), p.substr(1), utf8, ci)) return true;
            if (i >= s.size()) return false;
        }
    }
    if (s.empty()) return false;
    const std::size_t sl = charLen(s);
    if (p[0] == '_') return CharwiseLike(s.substr(sl), p.substr(1), utf8, ci);
    const std::size_t pl = charLen(p);
    const std::string_view a = s.substr(0, sl), b = p.substr(0, pl);
    if ((ci ? CollateStrIComp(a, b) : CollateStrComp(a, b)) != 0) return false;
    return CharwiseLike(s.substr(sl), p.substr(pl), utf8, ci);
}

// Random texts and patterns of the given pieces (patterns also of '%' and
// '_', and runs found in the text) agree with CharwiseLike, through StrLike
// and through a held pattern.
// held: one pattern object for every call, as a scan keeps one across its
// rows while statements and collations change around it.
void ExpectLikeAgrees(const std::vector<std::string>& pieces, bool utf8, unsigned seed, ember::TLikePattern& held) {
    std::mt19937 rng(seed);
    auto randomText = [&](unsigned most) {
        std::string t;
        for (unsigned n = rng() % (most + 1); n > 0; --n) t += pieces[rng() % pieces.size()];
        return t;
    };
    for (int k = 0; k < 20000; ++k) {
        const std::string s = randomText(6);
        std::string p;
        for (unsigned n = rng() % 6; n > 0; --n) {
            switch (rng() % 5) {
                case 0: p += '%'; break;
                case 1: p += '_'; break;
                case 2: {  // a run of the text itself, so that patterns often match
                    if (s.empty()) break;
                    const std::size_t from = rng() % s.size();
                    p += s.substr(from, 1 + rng() % 4);
                    break;
                }
                default: p += randomText(2); break;
            }
        }
        // A held pattern answers as StrLike, for this text and the next.
        const std::string next = randomText(6);
        for (const bool ci : {false, true}) {
            const bool expected = CharwiseLike(s, p, utf8, ci);
            ASSERT_EQ(StrLike(s, p, ci), expected)
                << testing::PrintToString(s) << " LIKE " << testing::PrintToString(p) << " ci=" << ci;
            held.Set(p, ci);
            ASSERT_EQ(held.Matches(s), expected) << "held " << testing::PrintToString(p) << " ci=" << ci;
            held.Set(p, ci);
            ASSERT_EQ(held.Matches(next), CharwiseLike(next, p, utf8, ci))
                << testing::PrintToString(next) << " LIKE held " << testing::PrintToString(p) << " ci=" << ci;
        }
    }
}
}  // namespace

// The patterns of literal runs between '%' signs are found as bytes where
// characters are equal only when their bytes are; every collation must
// still answer as a walk over its characters does: case rules, characters
// of several bytes, stray and truncated bytes, NULs and '%'/'_' mixes.
TEST_F(Collation, LikeAgreesWithACharacterWalkInEveryCollation) {
    const std::vector<std::string> latin = {"a", "A", "b", "B", "%x", "_", "\xE9", "\xC9", "\xC3", "\xA9", " ", "\0"s};
    ember::TLikePattern held;
    Build();  // single-byte weights
    ASSERT_TRUE(ember::CollationWeightsUsable());
    ExpectLikeAgrees(latin, false, 1, held);
    locale.rank['-'] = locale.rank['\''];  // tied characters: the locale's compare
    Build();
    ASSERT_FALSE(ember::CollationWeightsUsable());
    ExpectLikeAgrees({"a", "A", "-", "'", "b", "%"}, false, 2, held);
    locale.rank['-'] = '-';
    locale.language = "tr";
    Build();
    ExpectLikeAgrees({"i", "I", kDotlessI, kDottedCapitalI, "s", "\xFE", "%"}, false, 3, held);
    locale.language.clear();
    locale.utf8 = true;  // UTF-8 by bytes: the locale's compare
    Build();
    const std::vector<std::string> utf8 = {"a", "A", "b", "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                           "\xED\xA0\x80", "\xC3", "\xA9", "\x80", "\xFF", "\0"s, "_", "%"};
    ExpectLikeAgrees(utf8, true, 4, held);
    for (const char* name : {"C", "C.UTF-8"}) {
        std::unique_ptr<rtl::TLocaleProvider> loc = InstalledLocale(name);
        if (!loc) continue;
        ember::BuildCollationTables(*loc);
        SCOPED_TRACE(name);
        ExpectLikeAgrees(std::string(name) == "C" ? latin : utf8, std::string(name) != "C", 5, held);
    }
}
