/*
 * Computes digests and checksums in one sequence: Init sets the start state, Calc takes the bytes
 * in one or more calls, and Done finishes the result in place, where DigestKey() reads it.
 * CodeInit, CodeBuf and CodeDone run the same steps to make a hash act as a protection layer, with
 * the digest as key stream. The block hashes share MD4's buffering and padding and differ in
 * compression and start values. The CRC functions leave the running value to the caller.
 */
#include "storage/ETblHash.h"

#include "platform/ByteOrder.h"
#include "platform/InstructionChoice.h"
#include "storage/ETblFormats.h"

#include <zlib.h>

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define EMBER_CRC_CLMUL 1
#endif

namespace ember {

// Digests are the state words' bytes in memory, little-endian as stored.
static_assert(std::endian::native == std::endian::little, "digest layout assumes a little-endian machine");

namespace {

template <class T>
std::unique_ptr<THash> MakeHash(std::shared_ptr<TProtection> p) {
    return std::make_unique<T>(std::move(p));
}

// Slicing-by-8 tables of the reflected CRC-16: row k maps a byte to the CRC
// of that byte followed by k zero bytes, so eight bytes take eight look-ups
// that do not depend on one another.
constexpr std::array<std::array<uint16_t, 256>, 8> MakeCrc16Tables() {
    std::array<std::array<uint16_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        // The byte runs through eight single-bit steps. For i = 0x80 seven shifts bring the bit
        // down to 1 and the eighth step gives 0xA001, so t[0][0x80] is 0xA001.
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xA001u : c >> 1;
        t[0][i] = static_cast<uint16_t>(c);
    }
    // Each row builds on the one before it. With t[0][0x80] = 0xA001 and t[0][1] = 0xC0C1,
    // t[1][0x80] is 0x00A0 ^ 0xC0C1 = 0xC061.
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu]);
    return t;
}

constexpr auto kCrc16Tables = MakeCrc16Tables();

}  // namespace

// ---- CRC routines --------------------------------------------------------------

namespace {

#ifdef EMBER_CRC_CLMUL
bool ProcessorHasClmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

__m128i Load(const uint8_t* At) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(At)); }

// A lane moved ahead by the distance K stands for (its low and high halves
// times their constants) and added onto B.
__attribute__((target("pclmul,sse4.1"), always_inline)) inline __m128i Fold(__m128i A, __m128i K, __m128i B) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(A, K, 0x00), _mm_clmulepi64_si128(A, K, 0x11)), B);
}

// The same CRC by folding with carry-less multiplies: four 16-byte lanes are
// folded 64 bytes ahead at a time, then into one lane, which is reduced to
// 32 bits (Barrett). The constants are powers of x modulo the polynomial, in
// the reflected domain. Size is a multiple of 16, at least 64.
__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32Clmul(uint32_t Crc, const uint8_t* p, std::size_t Size) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    // The running CRC is XORed into the first four bytes, which is how a chained call carries on
    // from the one before.
    __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(int(Crc)));
    __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
    p += 64;
    Size -= 64;
    // With Size 160, 64 bytes are loaded above, one pass here takes 64 more, and the single-lane
    // loop further down folds the last 32 in two steps.
    for (; Size >= 64; p += 64, Size -= 64) {
        x1 = Fold(x1, k1k2, Load(p));
        x2 = Fold(x2, k1k2, Load(p + 16));
        x3 = Fold(x3, k1k2, Load(p + 32));
        x4 = Fold(x4, k1k2, Load(p + 48));
    }
    // The lanes are joined oldest first, because k3k4 moves a value ahead by 16 bytes, exactly the
    // distance to the next lane.
    x1 = Fold(x1, k3k4, x2);
    x1 = Fold(x1, k3k4, x3);
    x1 = Fold(x1, k3k4, x4);
    for (; Size >= 16; p += 16, Size -= 16) x1 = Fold(x1, k3k4, Load(p));
    // 128 bits to 64, then to 32.
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00), _mm_srli_si128(x, 4));
    // A quotient is taken from the low 32 bits; its product with the polynomial clears those bits
    // in x and leaves the remainder in the second 32-bit word.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}
#else
bool ProcessorHasClmul() { return false; }
#endif

constinit rtl::TInstructionChoice gCrcInstructions{&ProcessorHasClmul};

}  // namespace

bool SetCrcInstructions(bool use) { return gCrcInstructions.Set(use); }

// zlib's crc32 is the same reflected 0xEDB88320 CRC, but complements the value
// on entry and on exit; complementing around it leaves the plain update.
uint32_t CRC32(uint32_t Crc, const void* Data, std::size_t Size) {
    if (!Data || Size == 0) return Crc;
    const auto* p = static_cast<const uint8_t*>(Data);
#ifdef EMBER_CRC_CLMUL
    // Crc32Clmul loads four lanes before it tests the size, hence the minimum of 64. Of 100 bytes
    // it takes 96, and zlib carries the same running value over the last 4.
    if (Size >= 64 && gCrcInstructions.Use()) {
        const std::size_t whole = Size & ~std::size_t(15);
        Crc = Crc32Clmul(Crc, p, whole);
        p += whole;
        Size -= whole;
        if (Size == 0) return Crc;
    }
#endif
    const uLong c = crc32_z(~Crc & 0xFFFFFFFFu, p, static_cast<z_size_t>(Size));
    return ~static_cast<uint32_t>(c);
}

// Takes eight bytes a round and the rest singly, with the same value either way, so data may be
// cut into calls anywhere.
uint16_t CRC16(uint16_t Crc, const void* Data, std::size_t Size) {
    if (!Data) return Crc;
    const auto* p = static_cast<const uint8_t*>(Data);
    const auto& t = kCrc16Tables;
    uint32_t c = Crc;
    for (; Size >= 8; Size -= 8, p += 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);  // little-endian: byte 0 lands in the low bits
        v ^= c;
        // Byte 0 still has seven bytes after it and takes row 7; byte 7 has none and takes row 0.
        // The old CRC was merged into bytes 0 and 1, so it is replaced here, not combined again.
        c = t[7][v & 0xFFu] ^ t[6][(v >> 8) & 0xFFu] ^ t[5][(v >> 16) & 0xFFu] ^ t[4][(v >> 24) & 0xFFu] ^
            t[3][(v >> 32) & 0xFFu] ^ t[2][(v >> 40) & 0xFFu] ^ t[1][(v >> 48) & 0xFFu] ^ t[0][v >> 56];
    }
    for (; Size > 0; --Size) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFFu];
    return static_cast<uint16_t>(c);
}

// ---- THash ---------------------------------------------------------------------

THashClass THash::Class() {
    // A static constant, so the pointer stays valid for the whole program. Its size repeats
    // DigestKeySize() and has to change with it.
    static constexpr THashClassInfo info{"THash", 0, &MakeHash<THash>};
    return &info;
}

void THash::Calc(const void*, std::size_t) {}

void THash::CodeInit(TPAction Action) {
    Init();
    // Has to follow Init, which would set the digest back to its start value.
    if (Action == paWipe) RndXORBuffer(RndTimeSeed(), DigestKey(), DigestKeySize());
    TProtection::CodeInit(Action);
}

void THash::CodeDone(TPAction Action) {
    TProtection::CodeDone(Action);
    // After paCalc the digest is the result, so it is finished and kept; after the other actions
    // it was only chaining state and goes back to the start value.
    if (Action == paCalc) Done();
    else Init();
}

void THash::CodeBuf(void* Buffer, std::size_t Size, TPAction Action) {
    // The inner protection runs before this layer when encoding and after it when decoding, so
    // nested layers come off in the reverse of the order they were put on.
    if (Action != paDecode) TProtection::CodeBuf(Buffer, Size, Action);
    if (Buffer && HasAction(Action)) {
        auto* p = static_cast<uint8_t*>(Buffer);
        const std::size_t n = DigestKeySize();
        switch (Action) {
        case paCalc:
            Calc(Buffer, Size);
            break;
        case paScramble:
        case paWipe:
            // Each piece is taken into the digest and replaced by it.
            for (std::size_t i = 0; n > 0 && i < Size; i += n) {
                const std::size_t k = Size - i < n ? Size - i : n;
                Calc(p + i, k);
                // Done without a new Init lets the state run on, so each piece's digest depends on
                // the pieces before it as well.
                Done();
                std::memcpy(p + i, DigestKey(), k);
            }
            break;
        case paEncode:
        // Encoding and decoding are one operation, since XOR with the same digests restores the
        // data. Each call starts a new digest, so both sides must cut the data into calls alike:
        // with a 16-byte digest, two calls of 10 bytes use 10 bytes of two digests, while one call
        // of 20 uses 16 and 4.
        case paDecode: {
            // Each piece is XORed with the next digest of the digest chain.
            uint8_t prev[64];
            for (std::size_t i = 0; n > 0 && n <= sizeof prev && i < Size; i += n) {
                const std::size_t k = Size - i < n ? Size - i : n;
                // A copy is needed because DigestKey() points into the state that Calc changes
                // while it reads its input.
                std::memcpy(prev, DigestKey(), n);
                Calc(prev, n);
                Done();
                XORBuffers(p + i, DigestKey(), k, p + i);
            }
            SecureFill(prev, sizeof prev, 0);
            break;
        }
        default:
            break;
        }
    }
    if (Action == paDecode) TProtection::CodeBuf(Buffer, Size, Action);
}

std::string THash::CalcBuffer(THashClass HashClass, const void* Buffer, std::size_t Size,
                              std::shared_ptr<TProtection> Protection, int Format) {
    std::unique_ptr<THash> h = HashClass->Create(std::move(Protection));
    h->Init();
    // Calc is called directly, not through CodeBuf, so this function runs none of the protection's
    // coding steps.
    h->Calc(Buffer, Size);
    h->Done();
    // The digest lies inside h, which goes away on return, so it is turned into text here. A
    // CRC-32's 4 bytes give 8 Base64 characters, the last two of them padding.
    return FormatToStr(h->DigestKey(), std::ptrdiff_t(h->DigestKeySize()), Format);
}

std::string THash::CalcString(THashClass HashClass, const std::string& Value, std::shared_ptr<TProtection> Protection,
                              int Format) {
    return CalcBuffer(HashClass, Value.data(), Value.size(), std::move(Protection), Format);
}

// ---- MD4 -----------------------------------------------------------------------

THash_MD4::THash_MD4(std::shared_ptr<TProtection> AProtection) : THash(std::move(AProtection)) { THash_MD4::Init(); }

// The state and the block may hold key material: wiped, ending in zeros.
THash_MD4::~THash_MD4() {
    ProtectWipe(FDigest, sizeof FDigest);
    ProtectWipe(FBuffer, sizeof FBuffer);
}

THashClass THash_MD4::Class() {
    static constexpr THashClassInfo info{"THash_MD4", 16, &MakeHash<THash_MD4>};
    return &info;
}

void THash_MD4::Init() {
    std::memset(FBuffer, 0, sizeof FBuffer);
    FCount = 0;
    static constexpr uint32_t kInit[10] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0,
                                           0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567, 0x3C2D1E0F};
    std::memcpy(FDigest, kInit, sizeof FDigest);
}

void THash_MD4::Calc(const void* Data, std::size_t Size) {
    if (!Data || Size == 0) return;
    const auto* p = static_cast<const uint8_t*>(Data);
    // The fill level comes from the byte count. With FCount 70 and Size 100, 58 bytes complete the
    // block that held 6 and 42 stay for the next call; FCount is then 170, and 170 & 63 is 42.
    std::size_t used = static_cast<std::size_t>(FCount & 63u);
    FCount += Size;
    while (Size > 0) {
        const std::size_t k = Size < 64 - used ? Size : 64 - used;
        std::memcpy(FBuffer + used, p, k);
        used += k;
        p += k;
        Size -= k;
        // A full block is compressed at once, so at most 63 bytes wait between calls and Done has
        // room for its 0x80.
        if (used == 64) {
            Transform(FBuffer);
            used = 0;
        }
    }
}

void THash_MD4::Done() {
    std::size_t used = static_cast<std::size_t>(FCount & 63u);
    FBuffer[used++] = 0x80;
    // The bit count needs the last 8 bytes of a block. After 55 message bytes the 0x80 makes 56
    // and all fits; after 56 it makes 57, so this block is zero-filled and the count goes into one
    // more.
    if (used > 56) {
        std::memset(FBuffer + used, 0, 64 - used);
        Transform(FBuffer);
        used = 0;
    }
    std::memset(FBuffer + used, 0, 56 - used);
    const uint64_t bits = FCount << 3;
    for (int i = 0; i < 8; ++i) FBuffer[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
    Transform(FBuffer);
    // FCount and the state words stay as they are: CodeBuf goes on from them, while a new message
    // needs Init first.
    SecureFill(FBuffer, sizeof FBuffer, 0);
}

void THash_MD4::Transform(const uint8_t* Block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = rtl::GetLE32(Block + 4 * i);
    uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];

    auto F = [](uint32_t x_, uint32_t y, uint32_t z) { return (x_ & y) | (~x_ & z); };
    auto G = [](uint32_t x_, uint32_t y, uint32_t z) { return (x_ & y) | (x_ & z) | (y & z); };
    auto H = [](uint32_t x_, uint32_t y, uint32_t z) { return x_ ^ y ^ z; };

    static constexpr int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    static constexpr int r2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static constexpr int r3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

    // Each step rotates the roles of a, b, c, d.
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = std::rotl(a + F(b, c, d) + x[i], s1[i & 3]);
        a = d; d = c; c = b; b = t;
    }
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = std::rotl(a + G(b, c, d) + x[r2[i]] + 0x5A827999u, s2[i & 3]);
        a = d; d = c; c = b; b = t;
    }
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = std::rotl(a + H(b, c, d) + x[r3[i]] + 0x6ED9EBA1u, s3[i & 3]);
        a = d; d = c; c = b; b = t;
    }
    FDigest[0] += a;
    FDigest[1] += b;
    FDigest[2] += c;
    FDigest[3] += d;
    SecureFill(x, sizeof x, 0);
}

// ---- RIPEMD-256 ----------------------------------------------------------------

THash_RipeMD256::THash_RipeMD256(std::shared_ptr<TProtection> AProtection) : THash_MD4(std::move(AProtection)) {
    THash_RipeMD256::Init();
}

THashClass THash_RipeMD256::Class() {
    static constexpr THashClassInfo info{"THash_RipeMD256", 32, &MakeHash<THash_RipeMD256>};
    return &info;
}

void THash_RipeMD256::Init() {
    // The base call empties the buffer and the count; its state words are then replaced, four for
    // each of the two lines.
    THash_MD4::Init();
    static constexpr uint32_t kInit[8] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                          0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567};
    std::memcpy(FDigest, kInit, sizeof kInit);
    FDigest[8] = FDigest[9] = 0;
}

void THash_RipeMD256::Transform(const uint8_t* Block) {
    static constexpr uint8_t rl[64] = {
        0, 1, 2,  3,  4,  5,  6,  7,  8, 9, 10, 11, 12, 13, 14, 15,  //
        7, 4, 13, 1,  10, 6,  15, 3,  12, 0, 9, 5,  2,  14, 11, 8,   //
        3, 10, 14, 4, 9,  15, 8,  1,  2, 7, 0,  6,  13, 11, 5,  12,  //
        1, 9, 11, 10, 0,  8,  12, 4,  13, 3, 7, 15, 14, 5,  6,  2};
    static constexpr uint8_t rr[64] = {
        5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,  //
        6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,   //
        15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,  //
        8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
    static constexpr uint8_t sl[64] = {
        11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,   //
        7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,  //
        11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,   //
        11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
    static constexpr uint8_t sr[64] = {
        8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,   //
        9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,  //
        9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,   //
        15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
    static constexpr uint32_t kl[4] = {0x00000000u, 0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu};
    static constexpr uint32_t kr[4] = {0x50A28BE6u, 0x5C4DD124u, 0x6D703EF3u, 0x00000000u};

    auto f = [](int j, uint32_t x, uint32_t y, uint32_t z) -> uint32_t {
        switch (j) {
        case 0: return x ^ y ^ z;
        case 1: return (x & y) | (~x & z);
        case 2: return (x | ~y) ^ z;
        default: return (x & z) | (y & ~z);
        }
    };

    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = rtl::GetLE32(Block + 4 * i);
    uint32_t a = FDigest[0], b = FDigest[1], c = FDigest[2], d = FDigest[3];
    uint32_t aa = FDigest[4], bb = FDigest[5], cc = FDigest[6], dd = FDigest[7];

    for (int round = 0; round < 4; ++round) {
        for (int i = round * 16; i < round * 16 + 16; ++i) {
            uint32_t t = std::rotl(a + f(round, b, c, d) + x[rl[i]] + kl[round], sl[i]);
            a = d; d = c; c = b; b = t;
            // The right line takes the round functions in reverse: in round 0 it uses number 3
            // while the left uses number 0.
            t = std::rotl(aa + f(3 - round, bb, cc, dd) + x[rr[i]] + kr[round], sr[i]);
            aa = dd; dd = cc; cc = bb; bb = t;
        }
        // The two lines trade one chaining word after each round.
        switch (round) {
        // Without these swaps the halves would be two separate 128-bit hashes, each ignoring the
        // other.
        case 0: std::swap(a, aa); break;
        case 1: std::swap(b, bb); break;
        case 2: std::swap(c, cc); break;
        default: std::swap(d, dd); break;
        }
    }
    FDigest[0] += a;
    FDigest[1] += b;
    FDigest[2] += c;
    FDigest[3] += d;
    FDigest[4] += aa;
    FDigest[5] += bb;
    FDigest[6] += cc;
    FDigest[7] += dd;
    SecureFill(x, sizeof x, 0);
}

// ---- Checksums -----------------------------------------------------------------

THashClass TChecksum::Class() {
    static constexpr THashClassInfo info{"TChecksum", 0, &MakeHash<TChecksum>};
    return &info;
}

THash_XOR32::THash_XOR32(std::shared_ptr<TProtection> AProtection) : TChecksum(std::move(AProtection)) {}

THash_XOR32::~THash_XOR32() { ProtectWipe(&FValue, sizeof FValue); }

THashClass THash_XOR32::Class() {
    static constexpr THashClassInfo info{"THash_XOR32", 4, &MakeHash<THash_XOR32>};
    return &info;
}

void THash_XOR32::Init() { FValue = 0; }

void THash_XOR32::Calc(const void* Data, std::size_t Size) {
    if (!Data || Size == 0) return;
    const auto* p = static_cast<const uint8_t*>(Data);
    // An odd byte goes first and without a rotation, so the result depends on how the data is cut
    // into calls. Bytes 01 02 03 in one call give 1, then 0x20 ^ 0x0302 = 0x0322; as two bytes and
    // then one they give 0x0201 ^ 3 = 0x0202.
    if (Size & 1u) {
        FValue ^= *p++;
        --Size;
    }
    for (; Size >= 2; Size -= 2, p += 2) {
        FValue = std::rotl(FValue, 5);
        FValue ^= uint32_t(p[0]) | uint32_t(p[1]) << 8;
    }
}

THash_CRC32::THash_CRC32(std::shared_ptr<TProtection> AProtection) : THash_XOR32(std::move(AProtection)) {
    THash_CRC32::Init();
}

THashClass THash_CRC32::Class() {
    static constexpr THashClassInfo info{"THash_CRC32", 4, &MakeHash<THash_CRC32>};
    return &info;
}

// All ones at the start and the complement in Done are the inversions CRC32 leaves to its caller.
// Empty input gives ~0xFFFFFFFF = 0. A second Done would turn the value back.
void THash_CRC32::Init() { FValue = 0xFFFFFFFFu; }
void THash_CRC32::Calc(const void* Data, std::size_t Size) { FValue = CRC32(FValue, Data, Size); }
void THash_CRC32::Done() { FValue = ~FValue; }

}  // namespace ember
