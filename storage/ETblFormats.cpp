/*
 * Turns bytes into text and back through stateless format objects that are found by number in one
 * shared table. FormatToStr encodes and StrToFormat decodes: both settle null and empty input
 * first, then look up the format, ask its IsValid, and only then convert. The decoders themselves
 * are lenient about stray characters, so strict checking of text depends on going through
 * StrToFormat. RegisterStringFormats can add or replace table entries without any locking, so it
 * has to finish before other threads look formats up.
 */
#include "storage/ETblFormats.h"
#include "platform/SysUtils.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace ember {

namespace {

// The character tables, each followed by the characters that text in the
// format may also carry (they are tolerated and skipped when decoding).
constexpr char kHexTable[] =
    "0123456789ABCDEF"
    "X$ abcdefhHx()[]{},;:-_/\\*+\"'\t\n\r";
// The order matters: a coding character's position is its value, so the lowercase digits come
// first here and the uppercase ones move to the tolerated part.
constexpr char kHexLTable[] =
    "0123456789abcdef"
    "X$ ABCDEFhHx()[]{},;:-_/\\*+\"'\t\n\r";
// The pad character sits at position 64, just outside the coding characters, so decoding has to
// treat it separately. '-' and '_' are tolerated separators here and do not stand for 62 and 63.
constexpr char kMime64Table[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    "="
    " $()[]{},;:-_\\*\"'\t\n\r";
// Zero is written as a backquote. A blank is only a separator in this table, so it is skipped and
// does not decode as zero.
constexpr char kUUTable[] =
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"
    " \t\n\r";
constexpr char kXXTable[] =
    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
    " \"()[]'\t\n\r";

// The sizes pin each table's length, less the terminator, so that a character lost or added while
// editing the escapes stops the build.
static_assert(sizeof(kHexTable) - 1 == 48);
static_assert(sizeof(kHexLTable) - 1 == 48);
static_assert(sizeof(kMime64Table) - 1 == 85);
static_assert(sizeof(kUUTable) - 1 == 68);
static_assert(sizeof(kXXTable) - 1 == 74);

// Position of c in a zero-terminated table, or -1 (the terminator is not a
// member: text may hold NUL bytes).
int TableIndex(const char* table, char c) {
    // strlen leaves the terminator out of the search; strchr would find it and accept a NUL byte
    // in the text.
    const void* p = std::memchr(table, c, std::strlen(table));
    return p ? int(static_cast<const char*>(p) - table) : -1;
}

// Reverse lookup of the first 64 characters of a table, built per call (the
// tables are tiny and decoding is off the engine's hot path).
std::array<int8_t, 256> Reverse64(const char* table) {
    std::array<int8_t, 256> r{};
    // -1 marks a character that codes nothing. Zero could not serve, since it is the value of the
    // first table character.
    r.fill(-1);
    for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(table[i])] = static_cast<int8_t>(i);
    return r;
}

// The registry: a constant-initialised table holding the six built-in
// formats; written only at start-up if anything registers more.
constexpr std::size_t kMaxFormats = 32;

// Constant initialisation makes these objects and the registry usable even from initialisers that
// run before main in other translation units.
constinit const TStringFormat kCopy{};
constinit const TStringFormat_HEX kHex{};
constinit const TStringFormat_HEXL kHexL{};
constinit const TStringFormat_MIME64 kMime64{};
constinit const TStringFormat_UU kUU{};
constinit const TStringFormat_XX kXX{};

struct FormatRegistry {
    // Holds pointers only, so a registered format object must stay alive as long as lookups can
    // happen. Entries at or beyond count are null.
    TStringFormatClass items[kMaxFormats];
    std::size_t count;
};
// The count must match the number of pointers listed; lookups stop there.
constinit FormatRegistry gFormats{{&kCopy, &kHex, &kHexL, &kMime64, &kUU, &kXX}, 6};

}  // namespace

// ---- TStringFormat: copy -----------------------------------------------------

std::string TStringFormat::StrToBin(const char* Value, std::size_t Size) const {
    return std::string(Value, Size);
}
std::string TStringFormat::BinToStr(const void* Value, std::size_t Size) const {
    return std::string(static_cast<const char*>(Value), Size);
}
const char* TStringFormat::Name() const { return "copy Input to Output"; }
int TStringFormat::FormatId() const { return 1; }
bool TStringFormat::IsValid(const void*, std::size_t, bool) const { return true; }
// Gives the built-in object itself, so the result stays the same even after another format has
// been registered under this id.
TStringFormatClass TStringFormat::Class() { return &kCopy; }

// ---- Hexadecimal --------------------------------------------------------------

std::string TStringFormat_HEX::StrToBin(const char* Value, std::size_t Size) const {
    std::string out;
    out.reserve(Size / 2);
    bool prefixSeen = false;
    // -1 means that no digit is waiting; 0 is a real nibble and cannot be used for that.
    int high = -1;  // pending high nibble
    for (std::size_t i = 0; i < Size; ++i) {
        const char c = Value[i];
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else {
            // A leading "0x" or "$" vanishes: the first marker drops what was
            // decoded before it.
            if (!prefixSeen && (c == 'X' || c == 'x' || c == '$')) {
                // In "0x1F" the '0' is already waiting as a high nibble when the 'x' arrives.
                // Clearing it lets "1F" pair up as one byte, 31; otherwise the digits would pair
                // as "01" with 'F' left over. Later markers are skipped like other separators.
                prefixSeen = true;
                out.clear();
                high = -1;
            }
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>((high << 4) | v));
            high = -1;
        }
    }
    // A digit still waiting here is dropped: "ABC" gives the single byte 0xAB.
    return out;
}

std::string TStringFormat_HEX::BinToStr(const void* Value, std::size_t Size) const {
    const char* digits = CharTable();
    // Unsigned bytes keep the shift below in 0..15; a negative char would index before the table.
    const auto* p = static_cast<const unsigned char*>(Value);
    std::string out(Size * 2, '\0');
    for (std::size_t i = 0; i < Size; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0x0F];
    }
    return out;
}

const char* TStringFormat_HEX::Name() const { return "Hexadecimal"; }
int TStringFormat_HEX::FormatId() const { return 16; }

bool TStringFormat_HEX::IsValid(const void* Value, std::size_t Size, bool TextInput) const {
    // Bytes to be encoded may have any value, so only text is checked.
    if (!TextInput) return true;
    const char* table = CharTable();
    const auto* p = static_cast<const char*>(Value);
    // Checks membership only. An odd number of digits passes, and lowercase digits pass with the
    // uppercase table because they are among its tolerated characters.
    for (std::size_t i = 0; i < Size; ++i)
        if (TableIndex(table, p[i]) < 0) return false;
    return true;
}

const char* TStringFormat_HEX::CharTable() const { return kHexTable; }
TStringFormatClass TStringFormat_HEX::Class() { return &kHex; }

const char* TStringFormat_HEXL::Name() const { return "Hexadecimal lowercase"; }
int TStringFormat_HEXL::FormatId() const { return 1016; }
const char* TStringFormat_HEXL::CharTable() const { return kHexLTable; }
TStringFormatClass TStringFormat_HEXL::Class() { return &kHexL; }

// ---- Base64 -------------------------------------------------------------------

std::string TStringFormat_MIME64::BinToStr(const void* Value, std::size_t Size) const {
    const char* a = kMime64Table;
    const auto* p = static_cast<const unsigned char*>(Value);
    std::string out;
    // Exact size: four characters for each started group of three bytes.
    out.reserve((Size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= Size; i += 3) {
        const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        out.push_back(a[v >> 18]);
        out.push_back(a[(v >> 12) & 63]);
        out.push_back(a[(v >> 6) & 63]);
        out.push_back(a[v & 63]);
    }
    const std::size_t rest = Size - i;
    if (rest > 0) {
        // One or two bytes remain, and the missing ones count as zero bits. The single byte 0x4D
        // gives v = 0x4D0000, so the indexes are 19 and 16 and the text is "TQ==".
        uint32_t v = uint32_t(p[i]) << 16;
        if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
        out.push_back(a[v >> 18]);
        out.push_back(a[(v >> 12) & 63]);
        out.push_back(rest == 2 ? a[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string TStringFormat_MIME64::StrToBin(const char* Value, std::size_t Size) const {
    const auto rev = Reverse64(kMime64Table);
    // The expected byte count comes from the accepted characters only, so
    // that tolerated separators (line breaks, blanks) do not inflate it.
    std::size_t accepted = 0, pads = 0;
    for (std::size_t i = 0; i < Size; ++i) {
        const char c = Value[i];
        if (c == '=') { ++accepted; ++pads; }
        else if (rev[static_cast<unsigned char>(c)] >= 0) ++accepted;
    }
    // Rounds up to whole groups of four, and the characters the text lacks then count as pads.
    // "TQ" has 2 accepted characters, so padded is 4, pads becomes 2, full is 3 and one byte is
    // expected, the same as for "TQ==".
    const std::size_t padded = (accepted + 3) / 4 * 4;
    pads += padded - accepted;
    const std::size_t full = padded / 4 * 3;
    // The comparison prevents unsigned wrap-around: a lone "=" gives full 3 and pads 4, and must
    // yield nothing.
    std::size_t expected = full > pads ? full - pads : 0;

    std::string out;
    out.reserve(expected);
    uint32_t group = 0;
    int n = 0;
    // Collects six bits per call and writes out bytes at every fourth call. The number written is
    // limited by what is still expected, which is how the zero bits supplied by padding stay out
    // of the result.
    auto take = [&](int v) {
        group = group << 6 | uint32_t(v);
        if (++n == 4) {
            const char bytes[3] = {char(group >> 16), char(group >> 8), char(group)};
            const std::size_t keep = expected < 3 ? expected : 3;
            out.append(bytes, keep);
            expected -= keep;
            group = 0;
            n = 0;
        }
    };
    for (std::size_t i = 0; i < Size; ++i) {
        const char c = Value[i];
        // A pad must still take up a place in the group, or the bits before it would not be
        // shifted into position.
        if (c == '=') take(0);
        else if (const int v = rev[static_cast<unsigned char>(c)]; v >= 0) take(v);
    }
    while (n != 0) take(0);  // the padding the text lacked
    return out;
}

const char* TStringFormat_MIME64::Name() const { return "MIME Base 64"; }
int TStringFormat_MIME64::FormatId() const { return 4196; }
const char* TStringFormat_MIME64::CharTable() const { return kMime64Table; }
TStringFormatClass TStringFormat_MIME64::Class() { return &kMime64; }

// ---- UU and XX ----------------------------------------------------------------

namespace {
// Must stay below 64, because the count of a line is written as a single coding character, and a
// multiple of 3, so that full lines end on a whole group.
constexpr std::size_t kUULineBytes = 45;

// Walks UU/XX text line by line. Characters beyond the 64 coding characters
// are skipped between and inside lines. Calls onByte for each decoded byte
// the line's count allows. Returns false on a line whose count character is
// not a coding character or exceeds 45 (badCount), or on text that ends
// inside a line (truncated).
template <class OnByte>
bool WalkUU(const char* table, const char* text, std::size_t size, bool& badCount, OnByte onByte) {
    const auto rev = Reverse64(table);
    badCount = false;
    std::size_t i = 0;
    // Gives the next coding value, passing over anything else, even characters that are not in the
    // table. Rejecting those is left to IsValid.
    auto nextCoding = [&](int& v) {
        while (i < size) {
            const int r = rev[static_cast<unsigned char>(text[i++])];
            if (r >= 0) { v = r; return true; }
        }
        return false;
    };
    while (true) {
        // The count character: blanks and line breaks may come before it.
        while (i < size && rev[static_cast<unsigned char>(text[i])] < 0 &&
               TableIndex(table, text[i]) >= 64)
            ++i;
        // Ending between lines, or having no lines at all, is a proper end.
        if (i >= size) return true;
        const int count = rev[static_cast<unsigned char>(text[i])];
        // A character outside the table stops the loop above and arrives here as -1.
        if (count < 0 || count > int(kUULineBytes)) {
            badCount = true;
            return false;
        }
        ++i;
        // Four characters for every started group of three bytes.
        int left = count;
        // A count of 4 needs two groups, thus eight characters, of which the last two bytes are
        // filler. A count of zero reads no groups and the walk goes on with the next line.
        for (int g = 0; g < (count + 2) / 3; ++g) {
            int v[4];
            for (int k = 0; k < 4; ++k)
                if (!nextCoding(v[k])) return false;
            const uint32_t bits = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
            const unsigned char bytes[3] = {static_cast<unsigned char>(bits >> 16),
                                            static_cast<unsigned char>(bits >> 8),
                                            static_cast<unsigned char>(bits)};
            // The left counter discards the filler bytes of the last group.
            for (int k = 0; k < 3 && left > 0; ++k, --left) onByte(bytes[k]);
        }
    }
}
}  // namespace

std::string TStringFormat_UU::BinToStr(const void* Value, std::size_t Size) const {
    const char* t = CharTable();
    const auto* p = static_cast<const unsigned char*>(Value);
    std::string out;
    // A full line takes 61 characters: the count and 15 groups of four. The extra 61 covers a
    // shorter last line.
    out.reserve(Size / kUULineBytes * 61 + 61);
    for (std::size_t line = 0; line < Size; line += kUULineBytes) {
        const std::size_t n = Size - line < kUULineBytes ? Size - line : kUULineBytes;
        // No line breaks are written. WalkUU finds the next line from the count alone, so the
        // lines can follow each other directly. "Cat" becomes "#0V%T", where '#' stands for 3.
        out.push_back(t[n]);
        for (std::size_t g = 0; g < n; g += 3) {
            const uint32_t b0 = p[line + g];
            // Missing bytes of the last group are read as zero, not from beyond the input; the
            // count tells the decoder to drop them.
            const uint32_t b1 = g + 1 < n ? p[line + g + 1] : 0;
            const uint32_t b2 = g + 2 < n ? p[line + g + 2] : 0;
            const uint32_t v = b0 << 16 | b1 << 8 | b2;
            out.push_back(t[v >> 18]);
            out.push_back(t[(v >> 12) & 63]);
            out.push_back(t[(v >> 6) & 63]);
            out.push_back(t[v & 63]);
        }
    }
    return out;
}

std::string TStringFormat_UU::StrToBin(const char* Value, std::size_t Size) const {
    std::string out;
    bool badCount = false;
    // Text cut off inside a line keeps what its complete groups gave.
    WalkUU(CharTable(), Value, Size, badCount, [&](unsigned char b) { out.push_back(static_cast<char>(b)); });
    // Only a bad count throws here; truncated text returns what was decoded. StrToFormat is
    // stricter, since IsValid turns truncated text down before this method is called.
    if (badCount) throw EStringFormat(std::string("Input is not an valid ") + Name() + " Format.");
    return out;
}

bool TStringFormat_UU::IsValid(const void* Value, std::size_t Size, bool TextInput) const {
    if (!TextInput) return true;
    const char* table = CharTable();
    const auto* p = static_cast<const char*>(Value);
    for (std::size_t i = 0; i < Size; ++i)
        if (TableIndex(table, p[i]) < 0) return false;
    bool badCount = false;
    // Walks the text without storing anything, so both a bad count and a truncated line make it
    // invalid.
    return WalkUU(table, p, Size, badCount, [](unsigned char) {});
}

const char* TStringFormat_UU::Name() const { return "UU Coding"; }
int TStringFormat_UU::FormatId() const { return 21845; }
const char* TStringFormat_UU::CharTable() const { return kUUTable; }
TStringFormatClass TStringFormat_UU::Class() { return &kUU; }

const char* TStringFormat_XX::Name() const { return "XX Coding"; }
int TStringFormat_XX::FormatId() const { return 22616; }
const char* TStringFormat_XX::CharTable() const { return kXXTable; }
TStringFormatClass TStringFormat_XX::Class() { return &kXX; }

// ---- Registry and entry points ------------------------------------------------

TStringFormatClass GetStringFormat(int Id) {
    // -1 selects the current default, which is looked up like any other id and gives null if
    // nothing is registered under it.
    if (Id == -1) Id = DefaultStringFormat;
    for (std::size_t i = 0; i < gFormats.count; ++i)
        if (gFormats.items[i]->FormatId() == Id) return gFormats.items[i];
    return nullptr;
}

void RegisterStringFormats(std::initializer_list<TStringFormatClass> Classes) {
    for (TStringFormatClass c : Classes) {
        if (!c) continue;
        bool replaced = false;
        for (std::size_t i = 0; i < gFormats.count && !replaced; ++i)
            if (gFormats.items[i]->FormatId() == c->FormatId()) {
                // Replacing in place keeps ids unique and leaves the order and count unchanged. It
                // also works when the table is full.
                gFormats.items[i] = c;
                replaced = true;
            }
        if (replaced) continue;
        // Classes earlier in the list stay registered when this throws.
        if (gFormats.count == kMaxFormats) throw EStringFormat("Too many string formats registered.");
        gFormats.items[gFormats.count++] = c;
    }
}

std::size_t StringFormatCount() { return gFormats.count; }

TStringFormatClass StringFormatAt(std::size_t Index) {
    // Built-in formats come first, followed by added ones in order of registration; an index past
    // the end gives null.
    return Index < gFormats.count ? gFormats.items[Index] : nullptr;
}

namespace {
TStringFormatClass FormatOrRaise(int Format) {
    TStringFormatClass f = GetStringFormat(Format);
    if (!f) throw EStringFormat("String Format \"" + rtl::IntToStr(Format) + "\" not exists.");
    return f;
}

std::size_t ResolveSize(const void* Value, std::ptrdiff_t Size) {
    // A negative size means zero-terminated input. Binary data that may hold NUL bytes needs its
    // real size, or it is cut at the first one.
    return Size < 0 ? std::strlen(static_cast<const char*>(Value)) : std::size_t(Size);
}
}  // namespace

std::string FormatToStr(const void* Value, std::ptrdiff_t Size, int Format) {
    if (!Value || Format == 0) return {};
    const std::size_t n = ResolveSize(Value, Size);
    // Empty input returns before the lookup, so an unknown format number raises no error for it.
    if (n == 0) return {};
    TStringFormatClass f = FormatOrRaise(Format);
    if (!f->IsValid(Value, n, false))
        throw EStringFormat(std::string("Input can not be convert to ") + f->Name() + " Format.");
    return f->BinToStr(Value, n);
}

std::string FormatToStr(const std::string& Value, int Format) {
    // Passing the size explicitly keeps NUL bytes inside the string.
    return FormatToStr(Value.data(), std::ptrdiff_t(Value.size()), Format);
}

std::string StrToFormat(const void* Value, std::ptrdiff_t Size, int Format) {
    if (!Value || Format == 0) return {};
    const std::size_t n = ResolveSize(Value, Size);
    if (n == 0) return {};
    TStringFormatClass f = FormatOrRaise(Format);
    // This must come before decoding: the hexadecimal decoder, for one, would silently skip
    // foreign characters and return a plausible but wrong result.
    if (!f->IsValid(Value, n, true))
        throw EStringFormat(std::string("Input is not an valid ") + f->Name() + " Format.");
    return f->StrToBin(static_cast<const char*>(Value), n);
}

std::string StrToFormat(const std::string& Value, int Format) {
    return StrToFormat(Value.data(), std::ptrdiff_t(Value.size()), Format);
}

}  // namespace ember
