#include "storage/ETblCollation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

namespace ember {

namespace {

using Table = std::array<std::uint8_t, 256>;

// Everything the compares read. Written only by BuildCollationTables and
// DoneCollation (start-up and shut-down); read-only in between, so concurrent
// compares need no lock.
struct CollationState {
    Table weight;       // character code -> weight
    Table upperWeight;  // weight -> weight of the character's upper-case form
    bool usable;        // weight is a permutation with weight[0] == 0
    bool utf8;          // fallback compares and LIKE work on UTF-8 characters
    bool codePoint;     // the locale collates UTF-8 and UTF-16 text in code-point order
    const rtl::TLocaleProvider* locale;  // null: rtl::UserLocale()
};

constexpr CollationState ByteOrder() {
    CollationState s{};
    for (unsigned c = 0; c < 256; ++c) {
        s.weight[c] = static_cast<std::uint8_t>(c);
        s.upperWeight[c] = static_cast<std::uint8_t>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
    }
    s.usable = true;
    s.utf8 = false;
    s.codePoint = false;
    s.locale = nullptr;
    return s;
}

constinit CollationState gState = ByteOrder();
constinit std::uint32_t gGeneration = 0;

// Turkish (code page 1254) order, lowest first, as runs of character codes.
struct Run {
    std::uint8_t lo, hi;
};
constexpr Run kTurkishOrder[] = {
    {0x00, 0x00}, {0x20, 0x20}, {0x01, 0x1F}, {0x21, 0x40}, {0x61, 0x61}, {0xE5, 0xE5}, {0xE0, 0xE0},
    {0xE2, 0xE2}, {0xE1, 0xE1}, {0xE3, 0xE3}, {0xE6, 0xE6}, {0x41, 0x41}, {0xC5, 0xC5}, {0xC0, 0xC0},
    {0xC2, 0xC2}, {0xC1, 0xC1}, {0xC3, 0xC3}, {0xC6, 0xC6}, {0xE4, 0xE4}, {0xC4, 0xC4}, {0x62, 0x62},
    {0x42, 0x42}, {0x63, 0x63}, {0x43, 0x43}, {0xE7, 0xE7}, {0xC7, 0xC7}, {0x64, 0x64}, {0x44, 0x44},
    {0x65, 0x65}, {0xE9, 0xEB}, {0xE8, 0xE8}, {0x45, 0x45}, {0xC9, 0xCB}, {0xC8, 0xC8}, {0x66, 0x66},
    {0x46, 0x46}, {0x67, 0x67}, {0x47, 0x47}, {0xF0, 0xF0}, {0xD0, 0xD0}, {0x68, 0x68}, {0x48, 0x48},
    {0xFD, 0xFD}, {0xEF, 0xEF}, {0xEE, 0xEE}, {0xED, 0xED}, {0xEC, 0xEC}, {0x49, 0x49}, {0xCD, 0xCF},
    {0xCC, 0xCC}, {0x69, 0x69}, {0xDD, 0xDD}, {0x6A, 0x6A}, {0x4A, 0x4A}, {0x6B, 0x6B}, {0x4B, 0x4B},
    {0x6C, 0x6C}, {0x4C, 0x4C}, {0x6D, 0x6D}, {0x4D, 0x4D}, {0x6E, 0x6E}, {0xF1, 0xF1}, {0x4E, 0x4E},
    {0xD1, 0xD1}, {0x6F, 0x6F}, {0xF3, 0xF3}, {0xF2, 0xF2}, {0xF4, 0xF4}, {0xF5, 0xF5}, {0x4F, 0x4F},
    {0xD3, 0xD3}, {0xD4, 0xD4}, {0xD2, 0xD2}, {0xD5, 0xD5}, {0xF6, 0xF6}, {0xD6, 0xD6}, {0x70, 0x70},
    {0x50, 0x50}, {0x71, 0x71}, {0x51, 0x51}, {0x72, 0x72}, {0x52, 0x52}, {0x73, 0x73}, {0x53, 0x53},
    {0xDF, 0xDF}, {0xFE, 0xFE}, {0xDE, 0xDE}, {0x74, 0x74}, {0x54, 0x54}, {0x75, 0x75}, {0xFB, 0xFB},
    {0xF9, 0xF9}, {0xFA, 0xFA}, {0x55, 0x55}, {0xDA, 0xDA}, {0xDB, 0xDB}, {0xD9, 0xD9}, {0xFC, 0xFC},
    {0xDC, 0xDC}, {0x76, 0x76}, {0x56, 0x56}, {0x77, 0x77}, {0x57, 0x57}, {0x78, 0x78}, {0x58, 0x58},
    {0x79, 0x79}, {0xFF, 0xFF}, {0x59, 0x59}, {0x7A, 0x7A}, {0x5A, 0x60}, {0x7B, 0x7F}, {0x82, 0x8C},
    {0x91, 0x9C}, {0x9F, 0xBF}, {0xD7, 0xD7}, {0xD8, 0xD8}, {0xF7, 0xF7}, {0xF8, 0xF8}, {0x80, 0x81},
    {0x8D, 0x90}, {0x9D, 0x9E},
};

constexpr Table TurkishWeights() {
    Table w{};
    unsigned next = 0;
    for (const Run& r : kTurkishOrder)
        for (unsigned c = r.lo; c <= r.hi; ++c) w[c] = static_cast<std::uint8_t>(next++);
    return w;
}

constexpr bool IsPermutationFromZero(const Table& w) {
    bool seen[256] = {};
    for (unsigned c = 0; c < 256; ++c) seen[w[c]] = true;
    for (bool s : seen)
        if (!s) return false;
    return w[0] == 0;
}

constexpr unsigned TurkishRunLength() {
    unsigned n = 0;
    for (const Run& r : kTurkishOrder) n += r.hi - r.lo + 1u;
    return n;
}

constexpr Table kTurkishWeight = TurkishWeights();
static_assert(TurkishRunLength() == 256 && IsPermutationFromZero(kTurkishWeight));

// Turkish upper case: i -> İ, ı -> I. The space maps to itself: mapping it to
// 00 would make case-insensitive compares treat a space as the end of the
// string ("AB" equal to "AB CD").
constexpr std::uint8_t TurkishUpper(unsigned c) {
    if (c == 0x69) return 0xDD;
    if (c >= 0x61 && c <= 0x7A) return static_cast<std::uint8_t>(c - 0x20);
    if (c >= 0xE0 && c <= 0xF6) return static_cast<std::uint8_t>(c - 0x20);
    if (c >= 0xF9 && c <= 0xFC) return static_cast<std::uint8_t>(c - 0x20);
    if (c == 0xFD) return 0x49;
    if (c == 0xFE) return 0xDE;
    return static_cast<std::uint8_t>(c);
}

const rtl::TLocaleProvider& Locale() { return gState.locale ? *gState.locale : rtl::UserLocale(); }

inline std::uint8_t W(char ch) { return gState.weight[static_cast<unsigned char>(ch)]; }

int WeightComp(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int wa = W(a[i]), wb = W(b[i]);
        if (wa != wb) return wa - wb;
    }
    return (a.size() > b.size()) - (a.size() < b.size());
}

int WeightIComp(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int wa = W(a[i]), wb = W(b[i]);
        if (wa == wb) continue;
        int ua = gState.upperWeight[static_cast<std::size_t>(wa)], ub = gState.upperWeight[static_cast<std::size_t>(wb)];
        if (ua != ub) return ua - ub;
    }
    // The end of a string sorts before every character.
    return (a.size() > b.size()) - (a.size() < b.size());
}

// --- Code-point order -------------------------------------------------------
// Where the locale collates by code point (C.UTF-8), the locale's compare of
// the decoded texts is a plain walk over both strings: no conversion, no
// allocation. Bytes that do not decode stand for U+DC00 + byte, as in the
// locale's own decoding; a NUL is the lowest character.

inline int Sign3(std::uint32_t x, std::uint32_t y) { return x == y ? 0 : (x < y ? -1 : 1); }

// The code point of the UTF-8 character at s[i]; n receives its length.
inline std::uint32_t DecodeUtf8At(std::string_view s, std::size_t i, std::size_t& n) {
    n = rtl::Utf8SequenceLength(s, i);
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (n == 1) return b0 < 0x80 ? b0 : 0xDC00u + b0;
    std::uint32_t cp = b0 & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    return cp;
}

// The code point of the UTF-16 character at s[i] (a lone surrogate stands for
// itself); n receives its length in units.
inline std::uint32_t DecodeUtf16At(std::u16string_view s, std::size_t i, std::size_t& n) {
    const std::uint32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        n = 2;
        return 0x10000u + ((u - 0xD800u) << 10) + (s[i + 1] - 0xDC00u);
    }
    n = 1;
    return u;
}

inline std::uint32_t AsciiLower(std::uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Code-point compare of two strings of Char units. Without regard to case
// only ASCII letters fold here; at the first other character the locale's
// own compare takes over (its case mapping reaches beyond ASCII).
template <class View, class Decode, class Fallback>
int CodePointComp(View a, View b, bool ignoreCase, Decode decode, Fallback fallback) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ua = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<typename View::value_type>>(a[i]));
        const auto ub = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<typename View::value_type>>(b[j]));
        if (ua < 0x80 && ub < 0x80) {
            if (ua != ub) {
                if (!ignoreCase) return ua < ub ? -1 : 1;
                if (const int r = Sign3(AsciiLower(ua), AsciiLower(ub)); r != 0) return r;
            }
            ++i;
            ++j;
            continue;
        }
        if (ignoreCase) return fallback(a, b);
        std::size_t na = 0, nb = 0;
        const std::uint32_t ca = decode(a, i, na), cb = decode(b, j, nb);
        if (ca != cb) return ca < cb ? -1 : 1;
        i += na;
        j += nb;
    }
    return (i < a.size()) - (j < b.size());
}

int CodePointAnsiComp(std::string_view a, std::string_view b, bool ignoreCase) {
    return CodePointComp(a, b, ignoreCase, DecodeUtf8At, [](std::string_view x, std::string_view y) {
        return Locale().CompareAnsi(x, y, true);
    });
}

int CodePointWideComp(std::u16string_view a, std::u16string_view b, bool ignoreCase) {
    return CodePointComp(a, b, ignoreCase, DecodeUtf16At, [](std::u16string_view x, std::u16string_view y) {
        return Locale().CompareWide(x, y, true);
    });
}

int Sign(int v) { return (v > 0) - (v < 0); }

// Whether the locale orders UTF-8 and UTF-16 text by code point, as far as a
// set of characters from every range (undecodable bytes and lone surrogates
// among them) shows; letters differing in case must compare equal without
// regard to case. Any disagreement keeps the locale's own compare.
bool CollatesByCodePoint(const rtl::TLocaleProvider& locale) {
    if (!locale.Utf8() || locale.SingleByte()) return false;
    static constexpr std::string_view kSamples[] = {
        std::string_view(), std::string_view("\0", 1), "\x01", " ", "0", "9", "A", "Z", "_", "a", "b", "z", "~",
        "\x7F", "\xC2\x80", "\xC3\x89", "\xC3\xA9", "\xC5\xBF", "\xCE\xA9", "\xE2\x82\xAC", "\xED\x9F\xBF",
        "\x80", "\xC3", "\xFF", "\xEE\x80\x80", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "ab",
        "aB", "Ab", std::string_view("a\0b", 3), "a b", "a\xC3\xA9", "\xC3\xA9" "a"};
    for (std::string_view x : kSamples) {
        const std::u16string wx = locale.AnsiToWide(x);
        for (std::string_view y : kSamples) {
            if (locale.CompareAnsi(x, y, false) != Sign(CodePointAnsiComp(x, y, false))) return false;
            const std::u16string wy = locale.AnsiToWide(y);
            if (locale.CompareWide(wx, wy, false) != Sign(CodePointWideComp(wx, wy, false))) return false;
            const bool ascii = std::all_of(x.begin(), x.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
                               std::all_of(y.begin(), y.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            if (ascii && locale.CompareAnsi(x, y, true) != Sign(CodePointAnsiComp(x, y, true))) return false;
        }
    }
    // Lone surrogates and pairs in UTF-16.
    static constexpr char16_t kWide[][3] = {{0xD800, 0, 0}, {0xDBFF, 0, 0}, {0xDC80, 0, 0}, {0xDFFF, 0, 0},
                                            {0xE000, 0, 0}, {0xD83D, 0xDE00, 0}, {0xDE00, 0xD83D, 0}, {0xFFFD, 0, 0}};
    for (const auto& x : kWide)
        for (const auto& y : kWide)
            if (locale.CompareWide(x, y, false) != Sign(CodePointWideComp(x, y, false))) return false;
    return true;
}

int Comp(std::string_view a, std::string_view b, bool ignoreCase) {
    if (gState.usable) return ignoreCase ? WeightIComp(a, b) : WeightComp(a, b);
    if (gState.codePoint) return CodePointAnsiComp(a, b, ignoreCase);
    return Locale().CompareAnsi(a, b, ignoreCase);
}

// Iterative LIKE: '%' backtracks only to the latest '%' seen, which finds a
// match whenever one exists because every pattern character stands for
// exactly one character of S. At most O(|S| * |Pattern|) steps, constant
// stack.
template <class Str, class CharLen, class Eq>
bool LikeMatch(Str s, Str p, typename Str::value_type percent, typename Str::value_type underscore, CharLen charLen,
               Eq equal) {
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t si = 0, pi = 0;
    std::size_t starP = none, starS = 0;  // pattern after the latest '%', and where in S it was tried
    while (si < s.size()) {
        if (pi < p.size()) {
            if (p[pi] == percent) {
                starP = ++pi;
                starS = si;
                continue;
            }
            const std::size_t sl = charLen(s, si);
            if (p[pi] == underscore) {
                si += sl;
                ++pi;
                continue;
            }
            const std::size_t pl = charLen(p, pi);
            if (equal(s.substr(si, sl), p.substr(pi, pl))) {
                si += sl;
                pi += pl;
                continue;
            }
        }
        if (starP == none) return false;
        starS += charLen(s, starS);
        si = starS;
        pi = starP;
    }
    while (pi < p.size() && p[pi] == percent) ++pi;
    return pi == p.size();
}

// LIKE over a pattern of literal runs between '%' signs (no '_'), for a
// case-sensitive match where two characters are equal exactly when their
// bytes are: a single-byte collation with distinct weights, or code-point
// order over UTF-8, whose decoding gives every sequence a code point of its
// own. Each run is then found as bytes: anchored at the start and the end
// where the pattern is, else at its leftmost place after the run before
// (leftmost is enough without '_'). In UTF-8 a run must be whole characters
// (valid sequences): a byte search then only finds it on character
// boundaries, since neither an ASCII byte nor a lead byte continues another
// character. LiteralRuns tells whether a pattern is such; RunsLike matches
// one that is.
bool LiteralRuns(std::string_view p, bool utf8) {
    if (p.find('_') != std::string_view::npos) return false;
    if (utf8) {
        for (std::size_t i = 0; i < p.size();) {
            const std::size_t n = rtl::Utf8SequenceLength(p, i);
            if (n == 1 && static_cast<unsigned char>(p[i]) >= 0x80) return false;
            i += n;
        }
    }
    return true;
}

bool RunsLike(std::string_view s, std::string_view p) {
    std::size_t from = 0;  // where the next run may start in s
    std::size_t at = 0;    // start of the current run in p
    for (bool first = true;; first = false) {
        const std::size_t end = std::min(p.find('%', at), p.size());
        const std::string_view run = p.substr(at, end - at);
        const bool last = end == p.size();
        if (first && last) return s == run;  // no '%' at all
        if (first) {
            if (s.substr(0, run.size()) != run) return false;
            from = run.size();
        } else if (last) {
            return s.size() - from >= run.size() && s.substr(s.size() - run.size()) == run;
        } else if (!run.empty()) {
            const std::size_t found = s.find(run, from);
            if (found == std::string_view::npos) return false;
            from = found + run.size();
        }
        at = end + 1;
    }
}

// Literal runs decide a case-sensitive LIKE under this collation.
bool RunsDecide(bool caseInsensitive) {
    return !caseInsensitive && (gState.codePoint || (gState.usable && !gState.utf8));
}

std::size_t AnsiCharLen(std::string_view s, std::size_t pos) {
    return gState.utf8 ? rtl::Utf8SequenceLength(s, pos) : 1;
}

std::size_t WideCharLen(std::u16string_view s, std::size_t pos) {
    char16_t u = s[pos];
    if (u >= 0xD800 && u <= 0xDBFF && pos + 1 < s.size() && s[pos + 1] >= 0xDC00 && s[pos + 1] <= 0xDFFF) return 2;
    return 1;
}

}  // namespace

void BuildCollationTables(const rtl::TLocaleProvider& locale) {
    CollationState s = ByteOrder();
    s.locale = &locale;
    s.utf8 = locale.Utf8();
    // A weight per byte only makes sense when a byte is a character.
    if (!locale.SingleByte()) {
        s.usable = false;
        s.codePoint = CollatesByCodePoint(locale);
        gState = s;
        ++gGeneration;
        return;
    }
    const bool turkish = locale.Language() == "tr";
    if (turkish) {
        s.weight = kTurkishWeight;
    } else {
        // The one-character string of code 00 is the empty string.
        auto single = [](const char& ch) { return std::string_view(&ch, ch == '\0' ? 0 : 1); };
        for (unsigned c = 0; c < 256; ++c) {
            const char cc = static_cast<char>(c);
            unsigned before = 0;
            for (unsigned d = 0; d < 256; ++d) {
                const char dc = static_cast<char>(d);
                if (locale.CompareAnsi(single(dc), single(cc), false) < 0) ++before;
            }
            // At most 255 codes can sort before c.
            s.weight[c] = static_cast<std::uint8_t>(std::min(before, 255u));
        }
    }
    s.usable = IsPermutationFromZero(s.weight);
    if (s.usable) {
        for (unsigned c = 0; c < 256; ++c) {
            const unsigned u = turkish ? TurkishUpper(c) : locale.UpperChar(static_cast<unsigned char>(c));
            s.upperWeight[s.weight[c]] = s.weight[u];
        }
    }
    gState = s;
    ++gGeneration;
}

void InitCollation() { BuildCollationTables(rtl::UserLocale()); }

void DoneCollation() {
    gState = ByteOrder();
    ++gGeneration;
}

std::uint32_t CollationGeneration() { return gGeneration; }

std::size_t CollateKeyPrefix(std::string_view S, bool CaseInsensitive, std::uint8_t* Out, std::size_t N) {
    std::fill(Out, Out + N, std::uint8_t{0});
    const std::size_t n = std::min(N, S.size());
    // Both compares walk the strings position by position, and the end of a
    // string sorts before every character, as the zero fill does.
    if (gState.usable) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t w = W(S[i]);
            Out[i] = CaseInsensitive ? gState.upperWeight[w] : w;
        }
        return N;
    }
    if (gState.codePoint) {
        for (std::size_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(S[i]);
            if (c >= 0x80) {
                // Every other character is above ASCII; without regard to
                // case the locale's compare decides from here.
                if (CaseInsensitive) return i;
                Out[i] = 0x80;
                return i + 1;
            }
            Out[i] = static_cast<std::uint8_t>(CaseInsensitive ? AsciiLower(c) : c);
        }
        return N;
    }
    return 0;
}

bool CollationWeightsUsable() { return gState.usable; }

bool CollationByCodePoint() { return gState.codePoint; }

int CollateStrComp(std::string_view S1, std::string_view S2) { return Comp(S1, S2, false); }

int CollateStrLComp(std::string_view S1, std::string_view S2, std::size_t MaxLen) {
    return Comp(S1.substr(0, MaxLen), S2.substr(0, MaxLen), false);
}

int CollateStrIComp(std::string_view S1, std::string_view S2) { return Comp(S1, S2, true); }

int CollateStrLIComp(std::string_view S1, std::string_view S2, std::size_t MaxLen) {
    return Comp(S1.substr(0, MaxLen), S2.substr(0, MaxLen), true);
}

int CollateWideStrComp(std::u16string_view S1, std::u16string_view S2, bool CaseInsensitive) {
    if (gState.codePoint) return Sign(CodePointWideComp(S1, S2, CaseInsensitive));
    return Locale().CompareWide(S1, S2, CaseInsensitive);
}

bool StrLike(std::string_view S, std::string_view Pattern, bool CaseInsensitive) {
    if (RunsDecide(CaseInsensitive) && LiteralRuns(Pattern, gState.utf8)) return RunsLike(S, Pattern);
    if (gState.usable && !gState.utf8) {
        // A byte is a character and no two bytes share a weight: characters
        // are equal when their bytes are (without regard to case: when their
        // upper-case weights are), decided here without a compare per pair.
        const auto oneByte = [](std::string_view, std::size_t) { return std::size_t{1}; };
        if (!CaseInsensitive)
            return LikeMatch(S, Pattern, '%', '_', oneByte, [](std::string_view a, std::string_view b) { return a[0] == b[0]; });
        return LikeMatch(S, Pattern, '%', '_', oneByte, [](std::string_view a, std::string_view b) {
            const std::uint8_t wa = W(a[0]), wb = W(b[0]);
            return wa == wb || gState.upperWeight[wa] == gState.upperWeight[wb];
        });
    }
    // In code-point order every character decodes to a code point of its
    // own: with case, characters are equal only where their bytes are.
    const bool bytesDecide = !CaseInsensitive && gState.codePoint;
    auto equal = [CaseInsensitive, bytesDecide](std::string_view a, std::string_view b) {
        if (a == b) return true;
        if (bytesDecide) return false;
        return Comp(a, b, CaseInsensitive) == 0;
    };
    return LikeMatch(S, Pattern, '%', '_', AnsiCharLen, equal);
}

void TLikePattern::Set(std::string_view Pattern, bool CaseInsensitive) {
    if (held_ && Pattern == pattern_ && CaseInsensitive == caseInsensitive_ && generation_ == gGeneration) return;
    held_ = false;
    pattern_.assign(Pattern);
    caseInsensitive_ = CaseInsensitive;
    generation_ = gGeneration;
    runs_ = RunsDecide(CaseInsensitive) && LiteralRuns(pattern_, gState.utf8);
    held_ = true;
}

bool TLikePattern::Matches(std::string_view S) const {
    return runs_ ? RunsLike(S, pattern_) : StrLike(S, pattern_, caseInsensitive_);
}

bool WideStrLike(std::u16string_view S, std::u16string_view Pattern, bool CaseInsensitive) {
    const rtl::TLocaleProvider& locale = Locale();
    auto equal = [&locale, CaseInsensitive](std::u16string_view a, std::u16string_view b) {
        if (a == b) return true;
        return locale.CompareWide(a, b, CaseInsensitive) == 0;
    };
    return LikeMatch(S, Pattern, u'%', u'_', WideCharLen, equal);
}

}  // namespace ember
