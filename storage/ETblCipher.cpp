/*
 * Enciphers and deciphers buffers with a block cipher under a choice of chaining modes, and keeps
 * a list of registered cipher classes. A key string is hashed, the digest is expanded into round
 * keys, and InitEnd sets the start vector; until then the coding calls raise. Coding moves the
 * feedback on from block to block and from call to call, until Done returns it to the start vector
 * for the next message. Whole blocks of mode 0 go through AES instructions where they can be used,
 * else through tables, with the same result. Vector, feedback, scratch block and round keys are
 * shared state, so one object codes one message at a time.
 */
#include "storage/ETblCipher.h"

#include "platform/ByteOrder.h"
#include "platform/InstructionChoice.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define EMBER_CIPHER_AESNI 1
#endif

namespace ember {

// ---- TCipher -------------------------------------------------------------------

TCipher::TCipher(std::size_t BufSize, std::size_t KeySize, std::size_t UserSize,
                 std::shared_ptr<TProtection> AProtection)
    : TProtection(std::move(AProtection)),
      HashClass(THash_RipeMD256::Class()),
      FBufSize(BufSize),
      FKeySize(KeySize),
      FUserSize(UserSize),
      FArea(new uint32_t[(3 * BufSize + UserSize + 3) / 4]) {
    // The qualified call runs this class's own version, since the derived part does not exist yet.
    // It gives the fresh area defined contents and leaves both state flags clear.
    TCipher::Protect();
}

// Round keys and chaining state are overwritten here, while the area still exists.
TCipher::~TCipher() { TCipher::Protect(); }

// An index outside 0..31 is ignored, as shifting a 32-bit value by more than 31 is undefined. Bit
// 0 records that InitKey finished, bit 1 that a start vector is set; CheckInitialized tests bit 1
// alone.
void TCipher::SetFlag(int Index, bool Value) {
    if (Index < 0 || Index > 31) return;
    if (Value) FFlags |= 1u << Index;
    else FFlags &= ~(1u << Index);
}

// Takes the object back to its state before any key: flags cleared, old contents overwritten in
// several passes. A new Init or InitKey is needed before coding again.
void TCipher::Protect() {
    SetFlag(0, false);
    SetFlag(1, false);
    const std::size_t all = 3 * FBufSize + FUserSize;
    SecureFill(Bytes(), all, 0xAA);
    SecureFill(Bytes(), all, 0x55);
    // The last values matter. InitEnd without an IV enciphers the 0xFF bytes left in the vector,
    // so another fill value here would change the start vector and with it every message coded
    // that way.
    SecureFill(Vector(), 2 * FBufSize, 0xFF);
    SecureFill(Buffer(), FBufSize + FUserSize, 0x00);
}

// Init of a derived cipher calls this last, because without an IV the start vector is made by
// Encode, which needs the finished round keys. The same key then gives the same start vector each
// time.
void TCipher::InitEnd(const void* IV) {
    if (IV) {
        std::memcpy(Vector(), IV, FBufSize);
    } else {
        Encode(Vector());
    }
    std::memcpy(Feedback(), Vector(), FBufSize);
    // From here on CheckInitialized passes.
    SetFlag(1, true);
}

// Turns a key string of any length into a key of fixed size. The digest is cut to the cipher's key
// size when it is longer: with a 32-byte digest and a 32-byte key size, n is 32 and all of it is
// used.
void TCipher::InitKey(const std::string& KeyString, const void* IV) {
    if (!FHash) FHash = HashClass->Create(nullptr);
    FHash->Init();
    FHash->Calc(KeyString.data(), KeyString.size());
    FHash->Done();
    const std::size_t n = FHash->DigestKeySize() < FKeySize ? FHash->DigestKeySize() : FKeySize;
    Init(FHash->DigestKey(), std::ptrdiff_t(n), IV);
    // Leave no plain digest behind in the hash object.
    EncodeBuffer(FHash->DigestKey(), FHash->DigestKey(), FHash->DigestKeySize());
    // Enciphering the digest has moved the feedback on. Without this reset the first message would
    // be chained from the digest's cipher text instead of the start vector.
    Done();
    SetFlag(0, true);
}

// Ends a message: the final feedback is kept in the scratch block, where it can still be read
// until the next coding step, and the feedback goes back to the start vector. When the two are
// already equal nothing is copied, so a second call in a row does not overwrite the kept value.
void TCipher::Done() {
    if (std::memcmp(Feedback(), Vector(), FBufSize) != 0) {
        std::memcpy(Buffer(), Feedback(), FBufSize);
        std::memcpy(Feedback(), Vector(), FBufSize);
    }
}

void TCipher::CheckInitialized() const {
    // The mask 2 is flag bit 1, set by InitEnd and cleared by Protect.
    if ((FFlags & 2u) == 0)
        throw ECipherException(std::string(ClassType()->ClassName) + " is not initialized call Init() or InitKey() before.",
                               3);
}

// Prepares the feedback for the action before the base class does its part. A wipe mixes
// time-seeded random bytes into it, a calculation goes on from where it stands, and the other
// actions start again at the start vector.
void TCipher::CodeInit(TPAction Action) {
    CheckInitialized();
    if (Action == paWipe) RndXORBuffer(RndTimeSeed(), Feedback(), FBufSize);
    else if (Action != paCalc) Done();
    TProtection::CodeInit(Action);
}

void TCipher::CodeDone(TPAction Action) {
    TProtection::CodeDone(Action);
    // After a wipe the feedback stays scrambled. The next CodeInit for coding resets it through
    // Done, so a direct EncodeBuffer call in between would not start at the start vector.
    if (Action == paWipe) RndXORBuffer(RndTimeSeed(), Feedback(), FBufSize);
    else if (Action != paCalc) Done();
}

void TCipher::CodeBuf(void* Buffer, std::size_t Size, TPAction Action) {
    // A chain is undone in the reverse order of its doing.
    if (Action == paDecode) {
        // Encoding runs the base class's chain first and this cipher last, so decoding must undo
        // this cipher first.
        if (HasAction(Action)) DecodeBuffer(Buffer, Buffer, Size);
        TProtection::CodeBuf(Buffer, Size, Action);
        return;
    }
    TProtection::CodeBuf(Buffer, Size, Action);
    if (!HasAction(Action) || !Buffer) return;
    if (Action == paCalc) {
        // Calculating runs the feedback on but writes nothing back.
        std::vector<uint8_t> copy(static_cast<uint8_t*>(Buffer), static_cast<uint8_t*>(Buffer) + Size);
        EncodeBuffer(copy.data(), copy.data(), Size);
        // The working copy may hold the caller's data, so it is overwritten before its memory is
        // given back.
        ProtectWipe(copy.data(), copy.size());
    } else {
        EncodeBuffer(Buffer, Buffer, Size);
    }
}

// A final partial block of n bytes: T := E(F); out := in xor T; F := T xor F.
void TCipher::EncodeTail(const uint8_t* src, uint8_t* dst, std::size_t n) {
    uint8_t* f = Feedback();
    uint8_t* b = Buffer();
    std::memcpy(b, f, FBufSize);
    Encode(b);
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] ^ b[i];
    for (std::size_t i = 0; i < FBufSize; ++i) f[i] ^= b[i];
}

namespace {
// Shifts F left by one byte, c entering last.
inline void ShiftIn(uint8_t* f, std::size_t size, uint8_t c) {
    // The oldest byte, f[0], drops out. The ranges overlap, hence memmove.
    std::memmove(f, f + 1, size - 1);
    f[size - 1] = c;
}
}  // namespace

// Source and Dest may be the same buffer, as each input byte is read before its place is written.
// The feedback is not reset at the end, so a following call continues the message; to give the
// same bytes as one call over all the data in the block modes, each part but the last must be a
// whole number of blocks.
void TCipher::EncodeBuffer(const void* Source, void* Dest, std::size_t Size) {
    CheckInitialized();
    const auto* src = static_cast<const uint8_t*>(Source);
    auto* dst = static_cast<uint8_t*>(Dest);
    const std::size_t bs = FBufSize;
    uint8_t* f = Feedback();
    uint8_t* b = Buffer();
    std::size_t i = 0;
    switch (Mode) {
    case 0:  // the engine's mode
        // With Size 100 and 16-byte blocks, a true result means six blocks are done and i becomes
        // 96, leaving 4 bytes for the tail. On false nothing has been touched and the loop below
        // does all blocks.
        if (Size >= bs && EncodeChain(src, dst, Size / bs)) i = Size - Size % bs;
        // Size - i cannot wrap because i never passes Size, whereas i + bs could overflow for a
        // huge Size.
        for (; Size - i >= bs; i += bs) {
            for (std::size_t k = 0; k < bs; ++k) b[k] = src[i + k] ^ f[k];
            Encode(b);
            // The feedback collects the XOR of all cipher blocks so far, unlike mode 1, which
            // keeps just the last one.
            for (std::size_t k = 0; k < bs; ++k) {
                f[k] ^= b[k];
                dst[i + k] = b[k];
            }
        }
        if (i < Size) EncodeTail(src + i, dst + i, Size - i);
        break;
    case 1:  // cipher block chaining
        for (; Size - i >= bs; i += bs) {
            for (std::size_t k = 0; k < bs; ++k) f[k] ^= src[i + k];
            Encode(f);
            std::memcpy(dst + i, f, bs);
        }
        if (i < Size) EncodeTail(src + i, dst + i, Size - i);
        break;
    case 2:  // 8-bit cipher feedback
        for (; i < Size; ++i) {
            std::memcpy(b, f, bs);
            Encode(b);
            const uint8_t c = src[i] ^ b[0];
            dst[i] = c;
            // The cipher byte enters the feedback, so deciphering must shift in its input byte,
            // not its output.
            ShiftIn(f, bs, c);
        }
        break;
    case 3:  // 8-bit output feedback
        for (; i < Size; ++i) {
            std::memcpy(b, f, bs);
            Encode(b);
            dst[i] = src[i] ^ b[0];
            // The key stream byte enters the feedback and the data does not, which is why
            // DecodeBuffer can hand this mode to EncodeBuffer.
            ShiftIn(f, bs, b[0]);
        }
        break;
    case 4:  // electronic code book; a tail is coded as in mode 0 so that it can be deciphered
        for (; Size - i >= bs; i += bs) {
            // Encode works in place, so the block is first copied to its destination; memmove also
            // allows Source and Dest to be the same.
            std::memmove(dst + i, src + i, bs);
            Encode(dst + i);
        }
        if (i < Size) EncodeTail(src + i, dst + i, Size - i);
        break;
    case 5:  // message authentication: nothing is written
    case 6:
        for (; Size - i >= bs; i += bs) {
            for (std::size_t k = 0; k < bs; ++k) b[k] = src[i + k] ^ f[k];
            Encode(b);
            // For whole blocks mode 5 moves the feedback as mode 0 does and mode 6 as mode 1. The
            // result is what the feedback holds afterwards, so it must be read before Done, or
            // from the scratch block after it.
            if (Mode == 5)
                for (std::size_t k = 0; k < bs; ++k) f[k] ^= b[k];
            else
                std::memcpy(f, b, bs);
        }
        if (i < Size) {
            std::memcpy(b, f, bs);
            Encode(b);
            for (std::size_t k = 0; k < bs; ++k) f[k] ^= b[k];
        }
        break;
    case 7:  // message authentication by bytes: nothing is written
        for (; i < Size; ++i) {
            std::memcpy(b, f, bs);
            Encode(b);
            // The feedback moves as in mode 2, with the cipher byte shifted in but not stored.
            ShiftIn(f, bs, static_cast<uint8_t>(src[i] ^ b[0]));
        }
        break;
    default:
        break;
    }
}

// Enciphers Count buffers of Size bytes in place, the starts Stride bytes apart, each as a message
// of its own from the start vector. The result equals calling EncodeBuffer and Done for each
// buffer in turn. The buffers must not overlap, as several are worked on at once.
void TCipher::EncodeBuffers(void* First, std::size_t Stride, std::size_t Count, std::size_t Size) {
    CheckInitialized();
    auto* base = static_cast<uint8_t*>(First);
    const std::size_t bs = FBufSize;
    const std::size_t blocks = Size / bs;
    // Drops a feedback left by earlier calls, so that the first buffer also starts at the start
    // vector.
    Done();
    std::size_t k = 0;
    // Whole blocks of up to kGroup chains side by side, then each chain's tail.
    constexpr std::size_t kGroup = 8, kMaxBlock = 32;
    uint8_t feedbacks[kGroup * kMaxBlock];
    // The local feedback array has room for blocks of up to 32 bytes, and buffers shorter than one
    // block have nothing to run side by side.
    if (Mode == 0 && bs <= kMaxBlock && blocks > 0) {
        // A single remaining buffer gains nothing from grouping and goes to the loop below. 17
        // buffers run as 8, 8 and then 1.
        while (Count - k > 1) {
            const std::size_t n = Count - k < kGroup ? Count - k : kGroup;
            for (std::size_t j = 0; j < n; ++j) std::memcpy(feedbacks + j * bs, Vector(), bs);
            // A refusal comes before any data is changed and k has not moved, so the loop below
            // can take over from buffer k.
            if (!EncodeChains(base + k * Stride, Stride, n, blocks, feedbacks)) break;
            for (std::size_t j = 0; j < n; ++j, ++k) {
                // The tail continues its own chain, so that chain's final feedback is put in place
                // before EncodeTail and reset by Done before the next buffer.
                std::memcpy(Feedback(), feedbacks + j * bs, bs);
                uint8_t* p = base + k * Stride;
                if (blocks * bs < Size) EncodeTail(p + blocks * bs, p + blocks * bs, Size - blocks * bs);
                Done();
            }
        }
    }
    for (; k < Count; ++k) {
        uint8_t* p = base + k * Stride;
        EncodeBuffer(p, p, Size);
        Done();
    }
}

// The feedback must stand where it stood when the same bytes were enciphered: at the start vector
// for a message's beginning, or where the preceding call left it.
void TCipher::DecodeBuffer(const void* Source, void* Dest, std::size_t Size) {
    CheckInitialized();
    if (Mode == 3 || Mode >= 5) {  // these modes decipher as they encipher
        EncodeBuffer(Source, Dest, Size);
        return;
    }
    const auto* src = static_cast<const uint8_t*>(Source);
    auto* dst = static_cast<uint8_t*>(Dest);
    const std::size_t bs = FBufSize;
    uint8_t* f = Feedback();
    uint8_t* b = Buffer();
    std::size_t i = 0;
    switch (Mode) {
    case 0:
        // Here too the feedback is already moved on past the whole blocks when the result is true,
        // ready for the tail.
        if (Size >= bs && DecodeChain(src, dst, Size / bs)) i = Size - Size % bs;
        for (; Size - i >= bs; i += bs) {
            std::memcpy(b, src + i, bs);
            // The new feedback is formed from the cipher text before the output loop, which may
            // overwrite that text when Source and Dest are the same.
            for (std::size_t k = 0; k < bs; ++k) f[k] ^= b[k];  // F := C xor F
            Decode(b);
            // P := D(C) xor F_old, and F_old = F_new xor C.
            for (std::size_t k = 0; k < bs; ++k) dst[i + k] = b[k] ^ f[k] ^ src[i + k];
        }
        if (i < Size) EncodeTail(src + i, dst + i, Size - i);
        break;
    case 1:
        for (; Size - i >= bs; i += bs) {
            std::memcpy(b, src + i, bs);
            Decode(b);
            for (std::size_t k = 0; k < bs; ++k) {
                // Saved before the output is written, because in place that write destroys the
                // cipher byte the next block needs.
                const uint8_t c = src[i + k];
                dst[i + k] = b[k] ^ f[k];
                f[k] = c;
            }
        }
        if (i < Size) EncodeTail(src + i, dst + i, Size - i);
        break;
    case 2:
        for (; i < Size; ++i) {
            std::memcpy(b, f, bs);
            // Cipher feedback uses the forward cipher in both directions; Decode would give a
            // different key stream.
            Encode(b);
            const uint8_t c = src[i];
            dst[i] = c ^ b[0];
            ShiftIn(f, bs, c);
        }
        break;
    case 4:
        for (; Size - i >= bs; i += bs) {
            std::memmove(dst + i, src + i, bs);
            Decode(dst + i);
        }
        if (i < Size) EncodeTail(src + i, dst + i, Size - i);
        break;
    default:
        break;
    }
}

// ---- AES block function ----------------------------------------------------------

namespace {

// Doubles a in the AES byte field: a bit shifted out at the top is folded back as 0x1B, so 0x80
// gives 0x1B and 0x57 gives 0xAE.
constexpr uint8_t XTime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Adds up a doubled once per bit of b wherever that bit is set. For b = 3 this is a XOR XTime(a):
// 0x63 gives 0x63 XOR 0xC6 = 0xA5.
constexpr uint8_t GMul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = XTime(a);
        b >>= 1;
    }
    return r;
}

// te and td join the byte substitution with the column mixing of a round, so a round needs four
// lookups and XORs per column. The plain boxes serve the last round, which does not mix columns.
struct AesTables {
    uint8_t sbox[256];
    uint8_t inv[256];
    uint32_t te[4][256];  // round tables, columns as little-endian words (row 0 low)
    uint32_t td[4][256];
};

constexpr AesTables MakeAesTables() {
    AesTables t{};
    // Multiplicative inverses through powers of the generator 3.
    uint8_t exp[256] = {}, log[256] = {};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = static_cast<uint8_t>(i);
        // x XOR 2x is 3x, so x runs through all 255 non-zero bytes before it returns to 1.
        x = static_cast<uint8_t>(x ^ XTime(x));
    }
    for (int i = 0; i < 256; ++i) {
        // The inverse of 3^n is 3^(255-n). The remainder matters for i = 1: its log is 0, and
        // index 255 was never filled, so it must wrap to exp[0] = 1. Zero has no inverse and
        // stands for itself.
        const uint8_t b = i == 0 ? 0 : exp[(255 - log[i]) % 255];
        uint8_t s = b;
        // XORs the byte with its rotations by 1 to 4 bits. For i = 1, b is 1, the XOR gives 0x1F,
        // and with 0x63 the entry becomes 0x7C.
        for (int k = 1; k <= 4; ++k) s ^= static_cast<uint8_t>((b << k) | (b >> (8 - k)));
        s ^= 0x63;
        t.sbox[i] = s;
        t.inv[s] = static_cast<uint8_t>(i);
    }
    // A separate loop, because inv[i] is filled in the order of the S-box values and is complete
    // only after the loop above.
    for (int i = 0; i < 256; ++i) {
        const uint8_t s = t.sbox[i];
        // For i = 0, s is 0x63 and the word is 0xA56363C6: the products by 2, 1, 1 and 3 from the
        // low byte up.
        const uint32_t e = uint32_t(GMul(s, 2)) | uint32_t(s) << 8 | uint32_t(s) << 16 | uint32_t(GMul(s, 3)) << 24;
        const uint8_t v = t.inv[i];
        const uint32_t d = uint32_t(GMul(v, 14)) | uint32_t(GMul(v, 9)) << 8 | uint32_t(GMul(v, 13)) << 16 |
                           uint32_t(GMul(v, 11)) << 24;
        for (int k = 0; k < 4; ++k) {
            // The column for row k is that of row 0 turned by k bytes.
            t.te[k][i] = std::rotl(e, 8 * k);
            t.td[k][i] = std::rotl(d, 8 * k);
        }
    }
    return t;
}

constexpr AesTables kAes = MakeAesTables();
// Checks the generated boxes against known AES values while compiling.
static_assert(kAes.sbox[0] == 0x63 && kAes.sbox[0x53] == 0xED && kAes.inv[0x63] == 0);

constexpr uint32_t kMaxRounds = 14;
// Room for the longest schedule. The user area of 480 bytes holds two of these: encryption keys
// from word 0 and decryption keys from word 60, whatever the number of rounds.
constexpr uint32_t kScheduleWords = 4 * (kMaxRounds + 1);  // 60 words, 240 bytes

inline uint32_t B(uint32_t w, int k) { return (w >> (8 * k)) & 0xFFu; }

inline uint32_t SubWord(uint32_t w) {
    return uint32_t(kAes.sbox[B(w, 0)]) | uint32_t(kAes.sbox[B(w, 1)]) << 8 | uint32_t(kAes.sbox[B(w, 2)]) << 16 |
           uint32_t(kAes.sbox[B(w, 3)]) << 24;
}

inline uint32_t InvMixColumn(uint32_t w) {
    // td applies the inverse S-box first, so each byte goes through the S-box beforehand to cancel
    // it, leaving the column mixing alone.
    return kAes.td[0][kAes.sbox[B(w, 0)]] ^ kAes.td[1][kAes.sbox[B(w, 1)]] ^ kAes.td[2][kAes.sbox[B(w, 2)]] ^
           kAes.td[3][kAes.sbox[B(w, 3)]];
}

}  // namespace

TCipher_Rijndael::TCipher_Rijndael(const std::string& KeyString, std::shared_ptr<TProtection> AProtection)
    : TCipher(16, 32, 480, std::move(AProtection)) {
    // Done here and not in the base constructor, since InitKey needs this class's Init and Encode.
    // Without a key string the object stays uninitialised until Init or InitKey is called.
    if (!KeyString.empty()) InitKey(KeyString, nullptr);
}

// These sizes must match those the constructor passes to TCipher, or the area would not fit the
// schedule.
void TCipher_Rijndael::GetContext(std::size_t& BufSize, std::size_t& KeySize, std::size_t& UserSize) {
    BufSize = 16;
    KeySize = 32;
    UserSize = 480;
}

TCipherClass TCipher_Rijndael::Class() {
    static constexpr TCipherClassInfo info{"TCipher_Rijndael"};
    // The address of this one static record identifies the class; RegisterCipher compares it.
    return &info;
}

void TCipher_Rijndael::Init(const void* Key, std::ptrdiff_t Size, const void* IV) {
    SetFlag(1, false);
    // Besides wiping the old round keys this refills the vector, which InitEnd enciphers when
    // there is no IV.
    Protect();
    if (Size < 0 || !Key) Size = 0;
    if (Size > std::ptrdiff_t(KeySize())) Size = std::ptrdiff_t(KeySize());
    // The length picks the variant, and a length in between is filled up with zero bytes: a
    // 20-byte key is handled as 24 bytes with 12 rounds. Bytes past the 32nd are ignored.
    FRounds = Size <= 16 ? 10 : Size <= 24 ? 12 : 14;
    const int nk = FRounds - 6;

    uint8_t key[32] = {};
    if (Size > 0) std::memcpy(key, Key, std::size_t(Size));
    uint32_t tk[8];
    for (int j = 0; j < nk; ++j) tk[j] = rtl::GetLE32(key + 4 * j);

    uint32_t* w = reinterpret_cast<uint32_t*>(User());
    // One round key of four words per round plus the first: 44, 52 or 60 words.
    const int need = 4 * (FRounds + 1);
    int n = 0;
    for (int j = 0; j < nk; ++j) w[n++] = tk[j];
    static constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
    for (int step = 0; n < need; ++step) {
        // RotWord moves byte 1 to the front: in a little-endian word, a right rotation.
        tk[0] ^= SubWord(std::rotr(tk[nk - 1], 8)) ^ kRcon[step];
        if (nk != 8) {
            for (int j = 1; j < nk; ++j) tk[j] ^= tk[j - 1];
        } else {
            // This library's 32-byte expansion: all seven words chain first,
            // then the second half is chained again after SubWord of word 3.
            for (int j = 1; j < 8; ++j) tk[j] ^= tk[j - 1];
            // The AES standard chains words 1 to 3, applies SubWord to word 3 and only then chains
            // the rest once. Round keys for 32-byte keys therefore differ from the standard's, and
            // a stock key expansion put here could not read data already enciphered.
            tk[4] ^= SubWord(tk[3]);
            for (int j = 5; j < 8; ++j) tk[j] ^= tk[j - 1];
        }
        // The last step may yield more words than are needed: with nk = 6, eight steps after the
        // first 6 words would give 54, so the last stores only 4 to stop at 52.
        for (int j = 0; j < nk && n < need; ++j) w[n++] = tk[j];
    }

    // Decryption keys of the equivalent inverse cipher: reversed, with
    // InvMixColumns on all but the first and last round key.
    uint32_t* d = w + kScheduleWords;
    for (int r = 0; r <= FRounds; ++r)
        for (int c = 0; c < 4; ++c) {
            // With 10 rounds, decryption key 0 comes from words 40 to 43 and key 10 from words 0
            // to 3.
            const uint32_t k = w[4 * (FRounds - r) + c];
            d[4 * r + c] = (r == 0 || r == FRounds) ? k : InvMixColumn(k);
        }

    SecureFill(key, sizeof key, 0);
    SecureFill(tk, sizeof tk, 0);
    InitEnd(IV);
}

namespace {

// One block through all rounds. Encryption reads each column's rows from the
// columns to its right (Shift 1), decryption from those to its left (Shift 3);
// otherwise the two differ only in their tables.
template <int Shift>
void CryptBlock(uint8_t* p, const uint32_t* rk, int rounds, const uint32_t (&t)[4][256], const uint8_t* sbox) {
    // For column 0 and row 1 this gives column 1 when encrypting and column 3 when decrypting; a
    // Shift of 3 is a step of one to the left, modulo 4.
    auto col = [](int i, int row) { return (i + row * Shift) % 4; };
    uint32_t s[4];
    for (int i = 0; i < 4; ++i) s[i] = rtl::GetLE32(p + 4 * i) ^ rk[i];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // Each new column draws on all four old ones, so s may change only once n is complete.
        uint32_t n[4];
        for (int i = 0; i < 4; ++i)
            n[i] = t[0][B(s[i], 0)] ^ t[1][B(s[col(i, 1)], 1)] ^ t[2][B(s[col(i, 2)], 2)] ^
                   t[3][B(s[col(i, 3)], 3)] ^ rk[i];
        for (int i = 0; i < 4; ++i) s[i] = n[i];
    }
    rk += 4;
    // The last round substitutes and shifts but does not mix columns, so it uses the plain box
    // instead of the round tables.
    for (int i = 0; i < 4; ++i)
        rtl::PutLE32(p + 4 * i, (uint32_t(sbox[B(s[i], 0)]) | uint32_t(sbox[B(s[col(i, 1)], 1)]) << 8 |
                                 uint32_t(sbox[B(s[col(i, 2)], 2)]) << 16 | uint32_t(sbox[B(s[col(i, 3)], 3)]) << 24) ^
                                    rk[i]);
}

}  // namespace

namespace {

#ifdef EMBER_CIPHER_AESNI
bool ProcessorHasAES() {
    // Loads the processor data that the support queries read; it must come first when this runs
    // before the runtime has done so.
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
}

// The target attribute allows these instructions in this function alone, so it may run only on a
// processor that ProcessorHasAES accepts. Loads and stores are the unaligned kind, as the caller's
// block can lie at any address.
__attribute__((target("aes,sse2"))) void EncryptAESNI(uint8_t* p, const uint32_t* rk, int rounds) {
    auto key = [rk](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r)); };
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), key(0));
    for (int r = 1; r < rounds; ++r) s = _mm_aesenc_si128(s, key(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_aesenclast_si128(s, key(rounds)));
}

// The decryption keys are those of the equivalent inverse cipher, which is
// what the instructions expect.
__attribute__((target("aes,sse2"))) void DecryptAESNI(uint8_t* p, const uint32_t* rk, int rounds) {
    auto key = [rk](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r)); };
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), key(0));
    for (int r = 1; r < rounds; ++r) s = _mm_aesdec_si128(s, key(r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_aesdeclast_si128(s, key(rounds)));
}

// Mode 0 (C := E(P xor F), F := F xor C) with the round keys in registers.
__attribute__((target("aes,sse2"))) void EncryptChainAESNI(const uint8_t* src, uint8_t* dst, std::size_t blocks,
                                                            const uint32_t* rk, int rounds, uint8_t* f, uint8_t* b) {
    // Loaded once for the whole run instead of once per block.
    __m128i key[kMaxRounds + 1];
    for (int r = 0; r <= rounds; ++r) key[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r));
    __m128i fb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
    __m128i x = _mm_setzero_si128();
    for (std::size_t i = 0; i < blocks; ++i) {
        x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i)), fb);
        x = _mm_xor_si128(x, key[0]);
        for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, key[r]);
        x = _mm_aesenclast_si128(x, key[rounds]);
        fb = _mm_xor_si128(fb, x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * i), x);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(f), fb);
    // Leaves the last cipher block in the scratch block, as the block-by-block loop does. Callers
    // pass at least one block; with none, zeros would be stored here.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), x);
}

// N chains of mode 0 side by side, in place: each encryption waits for the
// one before it in its chain, so the chains fill each other's waits.
template <std::size_t N>
__attribute__((target("aes,sse2"))) void EncryptChainsAESNI(uint8_t* first, std::size_t stride, std::size_t blocks,
                                                             const uint32_t* rk, int rounds, uint8_t* feedbacks) {
    __m128i key[kMaxRounds + 1];
    for (int r = 0; r <= rounds; ++r) key[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r));
    __m128i fb[N], x[N];
    // Each chain has its own 16 bytes of feedback, read here and written back at the end, so the
    // caller can code each tail from it.
    for (std::size_t j = 0; j < N; ++j) fb[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(feedbacks + 16 * j));
    for (std::size_t i = 0; i < blocks; ++i) {
        for (std::size_t j = 0; j < N; ++j)
            x[j] = _mm_xor_si128(
                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + j * stride + 16 * i)), fb[j]),
                key[0]);
        for (int r = 1; r < rounds; ++r)
            for (std::size_t j = 0; j < N; ++j) x[j] = _mm_aesenc_si128(x[j], key[r]);
        for (std::size_t j = 0; j < N; ++j) {
            x[j] = _mm_aesenclast_si128(x[j], key[rounds]);
            fb[j] = _mm_xor_si128(fb[j], x[j]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(first + j * stride + 16 * i), x[j]);
        }
    }
    for (std::size_t j = 0; j < N; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(feedbacks + 16 * j), fb[j]);
}

// Mode 0 undone: P := D(C) xor F, F := F xor C. Every F is known from the
// cipher text, so eight blocks are deciphered side by side. Source and Dest
// may be the same: each group is read before it is written.
__attribute__((target("aes,sse2"))) void DecryptChainAESNI(const uint8_t* src, uint8_t* dst, std::size_t blocks,
                                                            const uint32_t* rk, int rounds, uint8_t* f, uint8_t* b) {
    constexpr std::size_t kWide = 8;
    __m128i key[kMaxRounds + 1];
    for (int r = 0; r <= rounds; ++r) key[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r));
    __m128i fb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f));
    __m128i x[kWide] = {};
    std::size_t i = 0;
    for (; blocks - i >= kWide; i += kWide) {
        for (std::size_t j = 0; j < kWide; ++j)
            x[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * (i + j))), key[0]);
        for (int r = 1; r < rounds; ++r)
            for (std::size_t j = 0; j < kWide; ++j) x[j] = _mm_aesdec_si128(x[j], key[r]);
        for (std::size_t j = 0; j < kWide; ++j) {
            x[j] = _mm_aesdeclast_si128(x[j], key[rounds]);
            // Fetched again before the store below, which overwrites it when src and dst are the
            // same.
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * (i + j)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * (i + j)), _mm_xor_si128(x[j], fb));
            fb = _mm_xor_si128(fb, c);
        }
    }
    // The scratch block must end up with the last deciphered block before its XOR. If the groups
    // took everything, that is the eighth of the last group; otherwise the loop below replaces it.
    // 20 blocks run as 8, 8 and then 4 single ones.
    __m128i last = x[kWide - 1];
    for (; i < blocks; ++i) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * i));
        last = _mm_xor_si128(c, key[0]);
        for (int r = 1; r < rounds; ++r) last = _mm_aesdec_si128(last, key[r]);
        last = _mm_aesdeclast_si128(last, key[rounds]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * i), _mm_xor_si128(last, fb));
        fb = _mm_xor_si128(fb, c);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(f), fb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), last);
}
#else
bool ProcessorHasAES() { return false; }
#endif

// The processor's AES instructions run the same rounds on the same round keys
// (this library's schedule, stored as little-endian words, is the round keys'
// byte order), so they give the table-driven results.
constinit rtl::TInstructionChoice gAESInstructions{&ProcessorHasAES};

bool UseAESInstructions() { return gAESInstructions.Use(); }

}  // namespace

// Tells what the processor can do, whichever way SetCipherAESInstructions has switched the choice.
bool CipherAESInstructionsAvailable() { return ProcessorHasAES(); }

bool SetCipherAESInstructions(bool use) { return gAESInstructions.Set(use); }

void TCipher_Rijndael::Encode(void* Block) {
    const auto* rk = reinterpret_cast<const uint32_t*>(User());
#ifdef EMBER_CIPHER_AESNI
    if (FRounds > 0 && UseAESInstructions()) return EncryptAESNI(static_cast<uint8_t*>(Block), rk, FRounds);
#endif
    CryptBlock<1>(static_cast<uint8_t*>(Block), rk, FRounds, kAes.te, kAes.sbox);
}

void TCipher_Rijndael::Decode(void* Block) {
    // Skips the encryption schedule; Init placed the decryption keys right after its full 60
    // words.
    const auto* rk = reinterpret_cast<const uint32_t*>(User()) + kScheduleWords;
#ifdef EMBER_CIPHER_AESNI
    if (FRounds > 0 && UseAESInstructions()) return DecryptAESNI(static_cast<uint8_t*>(Block), rk, FRounds);
#endif
    CryptBlock<3>(static_cast<uint8_t*>(Block), rk, FRounds, kAes.td, kAes.inv);
}

bool TCipher_Rijndael::EncodeChain(const uint8_t* Source, uint8_t* Dest, std::size_t Blocks) {
#ifdef EMBER_CIPHER_AESNI
    if (FRounds > 0 && UseAESInstructions()) {
        EncryptChainAESNI(Source, Dest, Blocks, reinterpret_cast<const uint32_t*>(User()), FRounds, Feedback(),
                          Buffer());
        return true;
    }
#endif
    (void)Source, (void)Dest, (void)Blocks;
    // Tells the caller that no byte and no feedback was touched, so it must do the blocks itself.
    return false;
}

bool TCipher_Rijndael::DecodeChain(const uint8_t* Source, uint8_t* Dest, std::size_t Blocks) {
#ifdef EMBER_CIPHER_AESNI
    if (FRounds > 0 && UseAESInstructions()) {
        DecryptChainAESNI(Source, Dest, Blocks, reinterpret_cast<const uint32_t*>(User()) + kScheduleWords, FRounds,
                          Feedback(), Buffer());
        return true;
    }
#endif
    (void)Source, (void)Dest, (void)Blocks;
    return false;
}

bool TCipher_Rijndael::EncodeChains(uint8_t* First, std::size_t Stride, std::size_t Count, std::size_t Blocks,
                                    uint8_t* Feedbacks) {
#ifdef EMBER_CIPHER_AESNI
    if (FRounds > 0 && UseAESInstructions()) {
        const auto* rk = reinterpret_cast<const uint32_t*>(User());
        for (std::size_t k = 0; k < Count;) {
            uint8_t* p = First + k * Stride;
            uint8_t* f = Feedbacks + 16 * k;
            // Up to eight chains take about as long as one, so each call takes
            // as many as are left.
            const std::size_t n = Count - k < 8 ? Count - k : 8;
            // The number of chains is a template argument, so each count needs its own call. 20
            // chains run as 8, 8 and 4, with data and feedback pointers moved on by k.
            switch (n) {
            case 1: EncryptChainsAESNI<1>(p, Stride, Blocks, rk, FRounds, f); break;
            case 2: EncryptChainsAESNI<2>(p, Stride, Blocks, rk, FRounds, f); break;
            case 3: EncryptChainsAESNI<3>(p, Stride, Blocks, rk, FRounds, f); break;
            case 4: EncryptChainsAESNI<4>(p, Stride, Blocks, rk, FRounds, f); break;
            case 5: EncryptChainsAESNI<5>(p, Stride, Blocks, rk, FRounds, f); break;
            case 6: EncryptChainsAESNI<6>(p, Stride, Blocks, rk, FRounds, f); break;
            case 7: EncryptChainsAESNI<7>(p, Stride, Blocks, rk, FRounds, f); break;
            default: EncryptChainsAESNI<8>(p, Stride, Blocks, rk, FRounds, f); break;
            }
            k += n;
        }
        return true;
    }
#endif
    (void)First, (void)Stride, (void)Count, (void)Blocks, (void)Feedbacks;
    return false;
}

// ---- Registry ------------------------------------------------------------------

namespace {
// text has the form Name=Description, and cls is the key by which a repeated registration is
// recognised.
struct CipherEntry {
    std::string text;
    TCipherClass cls;
};
// Written only at start-up and shut-down.
std::vector<CipherEntry>* gCipherRegistry = nullptr;

std::string Trim(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
    return s.substr(a, b - a);
}
}  // namespace

// Returns false only for a null class. Registering a class again replaces its text in place, so
// positions in the list stay the same.
bool RegisterCipher(TCipherClass CipherClass, const std::string& Name, const std::string& Description) {
    if (!CipherClass) return false;
    std::string name = Trim(Name);
    if (name.empty()) {
        name = CipherClass->ClassName;
        // Without a name one is made from the class name: TCipher_Rijndael loses its T and then
        // everything up to the underscore, which leaves Rijndael.
        if (!name.empty() && (name[0] == 'T' || name[0] == 't')) name.erase(0, 1);
        if (const auto u = name.find('_'); u != std::string::npos) name.erase(0, u + 1);
    }
    if (!gCipherRegistry) gCipherRegistry = new std::vector<CipherEntry>();
    std::string text = name + "=" + Description;
    for (auto& e : *gCipherRegistry)
        if (e.cls == CipherClass) {
            e.text = std::move(text);
            return true;
        }
    gCipherRegistry->push_back({std::move(text), CipherClass});
    return true;
}

void InitCipherRegistry() { RegisterCipher(TCipher_Rijndael::Class(), std::string(), std::string()); }

void DoneCipherRegistry() {
    delete gCipherRegistry;
    // Makes the list read as empty afterwards and lets a later RegisterCipher start a new one.
    gCipherRegistry = nullptr;
}

std::size_t CipherRegistryCount() { return gCipherRegistry ? gCipherRegistry->size() : 0; }

// An index past the end, or a list not yet created, gives an empty string; CipherRegistryClass
// gives a null pointer in the same cases.
std::string CipherRegistryText(std::size_t Index) {
    return Index < CipherRegistryCount() ? (*gCipherRegistry)[Index].text : std::string();
}

TCipherClass CipherRegistryClass(std::size_t Index) {
    return Index < CipherRegistryCount() ? (*gCipherRegistry)[Index].cls : nullptr;
}

}  // namespace ember
