/*
 * Serves 8-bit and UTF-16 text through two providers: one does plain byte and code unit
 * arithmetic, the other uses iconv and the *_l functions of a locale opened by name. For a
 * comparison the named provider decodes both strings to wide code points, folds them to lower case
 * if asked, and collates them piece by piece between NULs. Conversions share one iconv loop, to
 * which each caller gives its own treatment of bad input. An atomic pointer names the provider in
 * use, and a second pointer records the one that start-up created, so only that one is freed at
 * shut-down.
 */
#include "platform/Locale.h"

#include "platform/Exceptions.h"

#include <atomic>
#include <array>
#include <bit>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <wchar.h>
#include <ctype.h>

namespace rtl {

namespace {

// UTF-16 in the machine's byte order, so that iconv output can be taken as
// char16_t units directly.
constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// Bytes that are not valid in the code page still have to take part in
// comparisons, distinct from each other and from real characters: they are
// compared as the lone surrogates U+DC00 + byte.
constexpr wchar_t kBadByteBase = 0xDC00;

// wcscoll_l may return any magnitude, while the comparisons promise exactly -1, 0 or 1.
int Sign(long v) { return (v > 0) - (v < 0); }

// Cuts at the first of "_", "." or "@": "tr_TR.UTF-8" gives "tr". Letters are lowered by
// arithmetic, so the result does not depend on any locale.
std::string LanguageOf(const std::string& localeName) {
    std::string lang;
    for (char ch : localeName) {
        if (ch == '_' || ch == '.' || ch == '@') break;
        lang += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    // "C.UTF-8" has become "c" by now and counts as having no language.
    if (lang == "c" || lang == "posix") lang.clear();
    return lang;
}

// Spelling varies between systems, so dashes, underscores and case are dropped first: "utf-8",
// "UTF_8" and "utf8" all match.
bool IsUtf8Name(const std::string& codeSet) {
    std::string n;
    for (char ch : codeSet) {
        if (ch == '-' || ch == '_') continue;
        n += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    return n == "UTF8";
}

// Owns one iconv descriptor. A constructor that throws runs no destructor, so iconv_close never
// gets the failed value -1; copying is barred because two owners would close the same descriptor.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw Exception(std::string("Cannot convert from ") + from + " to " + to);
    }
    ~IconvHandle() { iconv_close(cd_); }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Converts the whole input; at input iconv cannot take, onBad appends a
// replacement to out and returns how many input bytes to skip (at least 1).
template <class OnBad>
std::string Convert(const char* to, const char* from, const char* in, std::size_t inLen, OnBad onBad) {
    // A descriptor holds shift state, so each call opens its own and nothing carries over from one
    // conversion to the next.
    IconvHandle cd(to, from);
    std::string out;
    char* inp = const_cast<char*>(in);
    std::size_t left = inLen;
    char buf[1024];
    while (left > 0) {
        char* outp = buf;
        std::size_t outLeft = sizeof buf;
        std::size_t r = iconv(cd.get(), &inp, &left, &outp, &outLeft);
        // iconv advances its pointers even when it stops with an error, so what it did convert is
        // saved before the error is looked at.
        out.append(buf, static_cast<std::size_t>(outp - buf));
        if (r == static_cast<std::size_t>(-1)) {
            // The buffer is full, which is no fault of the input: the next round goes on from inp
            // with an empty buffer.
            if (errno == E2BIG) continue;
            std::size_t skip = onBad(inp, left, out);
            // A skip of 0 would loop forever, and one beyond left would wrap the unsigned count;
            // both end the input instead.
            if (skip == 0 || skip > left) skip = left;
            inp += skip;
            left -= skip;
        }
    }
    char* outp = buf;
    std::size_t outLeft = sizeof buf;
    iconv(cd.get(), nullptr, nullptr, &outp, &outLeft);  // shift back to the initial state
    out.append(buf, static_cast<std::size_t>(outp - buf));
    return out;
}

// Adds the unit in the machine's byte order, the order of kUtf16, so a replacement fits in among
// the bytes iconv wrote.
void AppendUnit(std::string& out, char16_t u) {
    char b[sizeof u];
    std::memcpy(b, &u, sizeof u);
    out.append(b, sizeof u);
}

// Copies rather than casts, since the bytes of a string need not be aligned for char16_t. An odd
// last byte would be dropped.
std::u16string UnitsOf(const std::string& bytes) {
    std::u16string r(bytes.size() / 2, u'\0');
    std::memcpy(r.data(), bytes.data(), r.size() * 2);
    return r;
}

// UTF-16 to code points; lone surrogates stay as they are.
std::wstring WideOf(std::u16string_view s) {
    std::wstring w;
    w.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives U+1F600. This
            // needs a wchar_t wider than 16 bits, as on Linux.
            u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        w.push_back(static_cast<wchar_t>(u));
    }
    return w;
}

// Covers the whole surrogate range, so it finds both the markers for bad bytes (U+DC00 to U+DCFF)
// and lone halves that came in as UTF-16.
bool IsSurrogate(wchar_t w) { return w >= 0xD800 && w <= 0xDFFF; }

// Locales collate all characters they do not know alike, so undecodable
// bytes (and lone surrogates) would make different strings equal. They are
// compared among themselves, in order, when the locale finds a tie.
int CompareUndecodable(const wchar_t* a, const wchar_t* b) {
    for (;;) {
        while (*a && !IsSurrogate(*a)) ++a;
        while (*b && !IsSurrogate(*b)) ++b;
        // A string without further surrogates stands at its closing NUL here, so it sorts before
        // one that still has some.
        if (*a != *b) return *a < *b ? -1 : 1;
        if (!*a) return 0;
        ++a;
        ++b;
    }
}

// Compares two wide strings with the locale; a NUL inside sorts like the end
// of a string and the parts after it are compared next.
int CollateSegments(const std::wstring& a, const std::wstring& b, locale_t loc) {
    std::size_t pa = 0, pb = 0;
    for (;;) {
        // wcscoll_l stops at a NUL, so each round compares one segment. The start may equal the
        // string's size after a trailing NUL; it then points at the terminator, an empty segment.
        int r = wcscoll_l(a.c_str() + pa, b.c_str() + pb, loc);
        if (r == 0) r = CompareUndecodable(a.c_str() + pa, b.c_str() + pb);
        if (r != 0) return Sign(r);
        std::size_t ea = a.find(L'\0', pa), eb = b.find(L'\0', pb);
        bool moreA = ea != std::wstring::npos, moreB = eb != std::wstring::npos;
        // With the segments equal, the string that goes on is the greater: "ab" against "ab\0c"
        // gives 0 - 1 = -1, and two strings that both end give 0.
        if (!moreA || !moreB) return static_cast<int>(moreA) - static_cast<int>(moreB);
        pa = ea + 1;
        pb = eb + 1;
    }
}

// ---------------------------------------------------------------------------

class TNeutralLocale final : public TLocaleProvider {
public:
    constexpr TNeutralLocale() = default;

    std::string CodeSet() const override { return "ISO-8859-1"; }
    bool SingleByte() const override { return true; }
    bool Utf8() const override { return false; }
    std::string Language() const override { return {}; }
    // Only ASCII letters change; a byte such as 0xE9 stays as it is, though the code page has a
    // capital for it.
    unsigned char UpperChar(unsigned char c) const override {
        return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
    }
    unsigned char LowerChar(unsigned char c) const override {
        return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    }
    int CompareAnsi(std::string_view a, std::string_view b, bool ignoreCase) const override {
        std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            // As a signed char, 0xE9 would be negative and sort before the ASCII letters;
            // unsigned, it sorts after them.
            unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (ignoreCase) {
                x = UpperChar(x);
                y = UpperChar(y);
            }
            if (x != y) return x < y ? -1 : 1;
        }
        return Sign(static_cast<long>(a.size()) - static_cast<long>(b.size()));
    }
    // Orders by code units, not code points: a surrogate pair starts at D800 to DBFF, so U+1F600
    // sorts before U+FF21.
    int CompareWide(std::u16string_view a, std::u16string_view b, bool ignoreCase) const override {
        std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            char16_t x = a[i], y = b[i];
            if (ignoreCase) {
                if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - u'a' + u'A');
                if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - u'a' + u'A');
            }
            if (x != y) return x < y ? -1 : 1;
        }
        return Sign(static_cast<long>(a.size()) - static_cast<long>(b.size()));
    }
    std::u16string AnsiToWide(std::string_view s) const override {
        std::u16string w(s.size(), u'\0');
        // Without the unsigned cast a signed char 0xE9 would widen to U+FFE9 instead of U+00E9.
        for (std::size_t i = 0; i < s.size(); ++i) w[i] = static_cast<unsigned char>(s[i]);
        return w;
    }
    std::string WideToAnsi(std::u16string_view s) const override {
        std::string r;
        r.reserve(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) {
            char16_t u = s[i];
            if (u <= 0xFF) {
                r += static_cast<char>(u);
            } else {
                // A surrogate pair is one character and gives one '?', so its second half is
                // stepped over; a lone half gives a '?' of its own.
                if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) ++i;
                r += '?';
            }
        }
        return r;
    }
};

// ---------------------------------------------------------------------------

class LocaleHandle {
public:
    // All categories come from the one name, so character set, case mapping and collation agree
    // with each other even if the environment names several locales. As the constructor throws on
    // failure, freelocale never sees a null handle.
    explicit LocaleHandle(const std::string& name) : loc_(newlocale(LC_ALL_MASK, name.c_str(), locale_t(0))) {
        if (loc_ == locale_t(0)) throw Exception("The locale \"" + name + "\" is not available");
    }
    ~LocaleHandle() { freelocale(loc_); }
    LocaleHandle(const LocaleHandle&) = delete;
    LocaleHandle& operator=(const LocaleHandle&) = delete;
    locale_t get() const { return loc_; }

private:
    locale_t loc_;
};

// Everything is worked out in the constructor and only read afterwards; each conversion opens its
// own iconv descriptor, so the const methods share no changing state.
class TPosixLocale final : public TLocaleProvider {
public:
    explicit TPosixLocale(const std::string& name) : loc_(name), language_(LanguageOf(name)) {
        const char* cs = nl_langinfo_l(CODESET, loc_.get());
        // The fallback is the name glibc gives plain ASCII, used when the locale reports no
        // character set.
        codeSet_ = (cs && *cs) ? cs : "ANSI_X3.4-1968";
        utf8_ = IsUtf8Name(codeSet_);
        // MB_CUR_MAX depends on the calling thread's locale; switch only this
        // thread, briefly.
        locale_t old = uselocale(loc_.get());
        singleByte_ = MB_CUR_MAX == 1;
        // The thread's own locale must be back before the iconv handles below are opened, because
        // they may throw.
        uselocale(old);
        // Both directions must be available, or the locale is of no use.
        IconvHandle toWide(kUtf16, codeSet_.c_str());
        IconvHandle fromWide(codeSet_.c_str(), kUtf16);
        if (singleByte_) {
            for (int b = 0; b < 256; ++b) {
                char in = static_cast<char>(b);
                bool bad = false;
                std::string out = Convert("WCHAR_T", codeSet_.c_str(), &in, 1, [&](const char*, std::size_t, std::string&) {
                    bad = true;
                    return std::size_t{1};
                });
                // The marker stands unless the byte decodes to exactly one wide character. In an
                // ASCII locale byte 0x80 keeps 0xDC80; in ISO-8859-9 byte 0xFD becomes U+0131.
                wchar_t w = kBadByteBase + b;
                if (!bad && out.size() == sizeof(wchar_t)) std::memcpy(&w, out.data(), sizeof w);
                byteToWide_[static_cast<std::size_t>(b)] = w;
            }
        }
    }

    std::string CodeSet() const override { return codeSet_; }
    bool SingleByte() const override { return singleByte_; }
    bool Utf8() const override { return utf8_; }
    std::string Language() const override { return language_; }
    unsigned char UpperChar(unsigned char c) const override {
        int r = toupper_l(c, loc_.get());
        // A result that does not fit in a byte is refused and the character keeps its value.
        return (r >= 0 && r <= 255) ? static_cast<unsigned char>(r) : c;
    }
    unsigned char LowerChar(unsigned char c) const override {
        int r = tolower_l(c, loc_.get());
        return (r >= 0 && r <= 255) ? static_cast<unsigned char>(r) : c;
    }

    int CompareAnsi(std::string_view a, std::string_view b, bool ignoreCase) const override {
        std::wstring wa = Decode(a), wb = Decode(b);
        if (ignoreCase) {
            Fold(wa);
            Fold(wb);
        }
        return CollateSegments(wa, wb, loc_.get());
    }

    // Surrogate pairs are joined first, so the locale sees the same code points as CompareAnsi
    // finds for the same text.
    int CompareWide(std::u16string_view a, std::u16string_view b, bool ignoreCase) const override {
        std::wstring wa = WideOf(a), wb = WideOf(b);
        if (ignoreCase) {
            Fold(wa);
            Fold(wb);
        }
        return CollateSegments(wa, wb, loc_.get());
    }

    std::u16string AnsiToWide(std::string_view s) const override {
        // Skipping one byte at a time gives one U+FFFD for each byte iconv rejects, and decoding
        // resumes at the very next byte.
        std::string out = Convert(kUtf16, codeSet_.c_str(), s.data(), s.size(), [](const char*, std::size_t, std::string& o) {
            AppendUnit(o, u'\uFFFD');
            return std::size_t{1};
        });
        return UnitsOf(out);
    }

    std::string WideToAnsi(std::u16string_view s) const override {
        return Convert(codeSet_.c_str(), kUtf16, reinterpret_cast<const char*>(s.data()), s.size() * 2,
                       [](const char* in, std::size_t left, std::string& o) {
                           o += '?';
                           char16_t u = 0, v = 0;
                           std::memcpy(&u, in, 2);
                           // v stays 0 when only one unit is left, so a high surrogate at the end
                           // is not taken for a pair. A whole pair is skipped as 4 bytes and
                           // leaves a single '?'.
                           if (left >= 4) std::memcpy(&v, in + 2, 2);
                           bool pair = u >= 0xD800 && u <= 0xDBFF && v >= 0xDC00 && v <= 0xDFFF;
                           return std::size_t{pair ? 4u : 2u};
                       });
    }

private:
    // Yields one wide character per character of text, and a marker of U+DC00 + byte for each bad
    // byte. Single-byte and UTF-8 text is decoded without opening iconv, which only the other
    // multibyte code pages need.
    std::wstring Decode(std::string_view s) const {
        std::wstring w;
        w.reserve(s.size());
        if (singleByte_) {
            for (char ch : s) w.push_back(byteToWide_[static_cast<unsigned char>(ch)]);
        } else if (utf8_) {
            for (std::size_t i = 0; i < s.size();) {
                std::size_t n = Utf8SequenceLength(s, i);
                auto b0 = static_cast<unsigned char>(s[i]);
                if (n == 1) {
                    // Length 1 means either ASCII or a byte that starts no valid sequence; the
                    // value of the byte tells which.
                    w.push_back(b0 < 0x80 ? static_cast<wchar_t>(b0) : kBadByteBase + b0);
                } else {
                    // The mask keeps the payload of the lead byte: for n = 3 it is 0x0F. E2 82 AC
                    // gives 0x2, then 0x82, then 0x20AC. The sequence was already validated, so
                    // the trailing bytes need no check.
                    char32_t cp = b0 & (0x7F >> n);
                    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
                    w.push_back(static_cast<wchar_t>(cp));
                }
                i += n;
            }
        } else {
            std::string out = Convert("WCHAR_T", codeSet_.c_str(), s.data(), s.size(), [](const char* in, std::size_t, std::string& o) {
                wchar_t bad = kBadByteBase + static_cast<unsigned char>(*in);
                char b[sizeof bad];
                std::memcpy(b, &bad, sizeof bad);
                // out holds the raw bytes of wide characters, so the marker goes in as a whole
                // wchar_t; anything shorter would shift all that follows.
                o.append(b, sizeof bad);
                return std::size_t{1};
            });
            w.resize(out.size() / sizeof(wchar_t));
            std::memcpy(w.data(), out.data(), w.size() * sizeof(wchar_t));
        }
        return w;
    }

    // Maps one character to one, so the length and the places of NULs stay, and CollateSegments
    // still finds the same segments.
    void Fold(std::wstring& w) const {
        for (wchar_t& ch : w) ch = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(ch), loc_.get()));
    }

    LocaleHandle loc_;
    std::string codeSet_;
    std::string language_;
    bool singleByte_ = false;
    bool utf8_ = false;
    // Filled only for single-byte code pages, the only case in which Decode reads it.
    std::array<wchar_t, 256> byteToWide_{};
};

// Null means the neutral locale. The provider pointed to may belong to someone else, so it is
// never deleted through this pointer.
std::atomic<const TLocaleProvider*> gInstalled{nullptr};
// The provider InitUserLocale created, or null. It is a plain pointer, so start-up and shut-down
// must not run at the same time.
TLocaleProvider* gOwned = nullptr;

}  // namespace

std::string EnvironmentLocaleName() {
    for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const char* v = std::getenv(var);
        // A variable set to nothing counts as unset: with LC_ALL empty and LANG "de_DE.UTF-8" the
        // result is the latter.
        if (v && *v) return v;
    }
    return "C";
}

std::unique_ptr<TLocaleProvider> CreateNamedLocale(const std::string& name) {
    return std::make_unique<TPosixLocale>(name);
}

std::unique_ptr<TLocaleProvider> CreateEnvironmentLocale() {
    try {
        return CreateNamedLocale(EnvironmentLocaleName());
    } catch (const Exception&) {
        // Reached when the locale is missing and also when iconv cannot convert its character set.
        // A failure to open "C" itself goes on to the caller.
        return CreateNamedLocale("C");
    }
}

const TLocaleProvider& NeutralLocale() {
    // Built on first use, so it is ready even for calls made while other static objects are being
    // constructed.
    static const TNeutralLocale neutral{};
    return neutral;
}

const TLocaleProvider& UserLocale() {
    // The acquire pairs with the exchange in SetUserLocale, so a reader sees a fully built
    // provider. It does not keep that provider alive: the reference must not be used past
    // DoneUserLocale.
    const TLocaleProvider* p = gInstalled.load(std::memory_order_acquire);
    return p ? *p : NeutralLocale();
}

const TLocaleProvider* SetUserLocale(const TLocaleProvider* provider) {
    // A null result means the neutral locale was in use; passing the result back later restores
    // the earlier state either way.
    return gInstalled.exchange(provider, std::memory_order_acq_rel);
}

void InitUserLocale() {
    // Frees the provider of an earlier call, which would otherwise leak. Should creating the new
    // one throw, gOwned is already null.
    DoneUserLocale();
    gOwned = CreateEnvironmentLocale().release();
    SetUserLocale(gOwned);
}

void DoneUserLocale() {
    if (!gOwned) return;
    // Uninstalled before it is deleted, so UserLocale does not hand out a freed object. A provider
    // that someone else installed since then stays in place.
    if (gInstalled.load() == gOwned) SetUserLocale(nullptr);
    delete gOwned;
    gOwned = nullptr;
}

std::size_t Utf8SequenceLength(std::string_view s, std::size_t pos) {
    // Past the end this reads 0, which is no continuation byte, so a sequence cut off by the end
    // of s counts as invalid and gives 1.
    auto at = [&](std::size_t k) -> unsigned { return pos + k < s.size() ? static_cast<unsigned char>(s[pos + k]) : 0u; };
    unsigned b0 = at(0);
    // Besides ASCII this covers stray continuation bytes, C0 and C1 (which could only start
    // overlong forms) and leads above F4, which lie past U+10FFFF.
    if (b0 < 0xC2 || b0 > 0xF4) return 1;
    auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
    unsigned b1 = at(1);
    if (b0 <= 0xDF) return cont(b1) ? 2 : 1;
    if (b0 <= 0xEF) {
        // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
        // would encode a surrogate: E0 80 80 and ED A0 80 both give 1.
        unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        return (b1 >= lo && b1 <= hi && cont(at(2))) ? 3 : 1;
    }
    // F0 needs at least 90, or the value would fit in three bytes; F4 allows at most 8F, as F4 8F
    // BF BF is U+10FFFF.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) ? 4 : 1;
}

std::size_t Utf8CutLength(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    std::size_t pos = 0;
    while (pos < max) {
        // Looks at the whole of s, not only its first max bytes, so a character that crosses the
        // limit is recognised as one.
        const std::size_t n = Utf8SequenceLength(s, pos);
        if (n == 1 && static_cast<unsigned char>(s[pos]) >= 0x80) return max;
        // For 61 E2 82 AC and max 3: pos is 1 after the letter, 1 + 3 exceeds 3, and the result is
        // 1.
        if (pos + n > max) return pos;
        pos += n;
    }
    return max;
}

}  // namespace rtl
