#pragma once
// The user's locale: the character set of 8-bit ("ANSI") text, its case
// mapping, and the locale's string comparison for 8-bit and UTF-16 text.
//
// On Linux the user's locale is the one the environment names (LC_ALL, then
// LC_COLLATE, then LANG). It is opened with newlocale and used only through
// the *_l functions, so a GUI toolkit changing the process locale later has
// no effect on the engine. Everything goes through an abstract provider, so
// that tests install their own and never depend on the machine's settings.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace rtl {

class TLocaleProvider {
public:
    virtual ~TLocaleProvider() = default;

    // Name of the 8-bit character set as iconv knows it ("UTF-8",
    // "ISO-8859-9", ...).
    virtual std::string CodeSet() const = 0;
    // True when every character of the code page is one byte.
    virtual bool SingleByte() const = 0;
    // True when the code page is UTF-8.
    virtual bool Utf8() const = 0;
    // ISO 639 language code in lower case ("tr", "en"); empty for C/POSIX.
    virtual std::string Language() const = 0;

    // Case mapping of one 8-bit character of the code page; characters
    // without a one-byte counterpart map to themselves.
    virtual unsigned char UpperChar(unsigned char c) const = 0;
    virtual unsigned char LowerChar(unsigned char c) const = 0;

    // The locale's comparison: -1, 0 or 1. Strings may hold NUL characters;
    // the whole length takes part (a NUL sorts like the end of a string,
    // then the rest is compared).
    virtual int CompareAnsi(std::string_view a, std::string_view b, bool ignoreCase) const = 0;
    virtual int CompareWide(std::u16string_view a, std::u16string_view b, bool ignoreCase) const = 0;

    // Conversions between the code page and UTF-16. Bytes that are not valid
    // in the code page become U+FFFD; characters the code page lacks become
    // '?'.
    virtual std::u16string AnsiToWide(std::string_view s) const = 0;
    virtual std::string WideToAnsi(std::u16string_view s) const = 0;
};

// The locale named by LC_ALL, then LC_COLLATE, then LANG (the first one set
// and not empty); "C" when none is.
std::string EnvironmentLocaleName();

// Opens the named locale; raises rtl::Exception when the system lacks it.
std::unique_ptr<TLocaleProvider> CreateNamedLocale(const std::string& name);

// The user's locale from the environment; falls back to "C" when the named
// locale is not installed.
std::unique_ptr<TLocaleProvider> CreateEnvironmentLocale();

// The neutral locale used until another is installed: a single-byte code
// page whose bytes are the first 256 UTF-16 code points, byte order, and
// ASCII case mapping. Never fails and needs no system support.
const TLocaleProvider& NeutralLocale();

// The installed provider, or the neutral one when none is installed.
const TLocaleProvider& UserLocale();

// Installs a provider without taking ownership (nullptr restores the neutral
// one) and returns the one installed before. Meant for start-up, shut-down
// and tests, not for use while other threads read the locale.
const TLocaleProvider* SetUserLocale(const TLocaleProvider* provider);

// Start-up and shut-down: opens the user's locale from the environment and
// installs it; DoneUserLocale uninstalls and frees it.
void InitUserLocale();
void DoneUserLocale();

// Length of the UTF-8 sequence that starts at s[pos]: 1 to 4, or 1 for a byte
// that does not start a valid sequence. pos must be below s.size().
std::size_t Utf8SequenceLength(std::string_view s, std::size_t pos);

// How many bytes of s to keep when it must fit into max bytes: all of it
// when it fits; otherwise, while s is valid UTF-8 up to max, the bytes of
// the whole characters that fit; else max (bytes that are no UTF-8 are cut
// where the room ends).
std::size_t Utf8CutLength(std::string_view s, std::size_t max);

}  // namespace rtl
