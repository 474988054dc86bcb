/*
 * Checks the Rijndael cipher at three levels: the bare block function against fixed answers, the
 * path from a key string through digest and vector to coded records, and the block modes against
 * reference loops written in the tests. Most checks rest on one piece of state: the feedback,
 * which equals the vector after keying, moves on with each coded buffer and goes back to the
 * vector on Done. The last three tests flip a process-wide switch between processor instructions
 * and tables, and restore it through a destructor so that later tests are not affected.
 */
#include "storage/ETblCipher.h"

#include "storage/ETblFormats.h"

#include <gtest/gtest.h>

#include <random>

#include <cstring>
#include <string>
#include <vector>

using namespace ember;

namespace {

std::string FromHex(const std::string& hex) { return StrToFormat(hex, 16); }
// Format 1016 has to yield lower-case digits, because the results are compared as text with
// lower-case literals and with strings of 'f'.
std::string ToHex(const void* p, std::size_t n) { return FormatToStr(p, std::ptrdiff_t(n), 1016); }
std::string ToHex(const std::string& s) { return ToHex(s.data(), s.size()); }

// Byte i is i * 29 + 3 cut to 8 bits: 3, 32, 61, and at i = 9 the sum 264 wraps to 8. The
// multiplier is odd, so the sequence repeats after 256 bytes and neighbouring blocks differ, which
// lets a swapped or repeated block show up.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 29 + 3);
    return s;
}

// Builds a new cipher per call, so coding starts from the vector and no feedback carries over
// between calls. The data comes in by value and is coded in place; the result is as long as the
// input.
std::string Enc(const std::string& key, std::string data) {
    TCipher_Rijndael c(key);
    c.EncodeBuffer(data.data(), data.data(), data.size());
    return data;
}

// Counterpart of Enc: it needs the same key string, and the whole buffer in one piece, since the
// new cipher also starts from the vector.
std::string Dec(const std::string& key, std::string data) {
    TCipher_Rijndael c(key);
    c.DecodeBuffer(data.data(), data.data(), data.size());
    return data;
}

// Must stay 16 bytes long: Encode and Decode work in place on one whole block and are given no
// size.
const std::string kPlainBlock = FromHex("00112233445566778899aabbccddeeff");

}  // namespace

// The rounds follow the key length, words of 4 bytes plus 6: 16 bytes give 10, 24 give 12 and 32
// give 14.
TEST(Cipher, BlockFunctionKnownAnswers) {
    struct Row { std::string key; const char* cipher; int rounds; };
    const Row rows[] = {
        // FIPS-197 appendix C.1 and C.2: the 16- and 24-byte schedules are standard.
        {FromHex("000102030405060708090a0b0c0d0e0f"), "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
        {FromHex("000102030405060708090a0b0c0d0e0f1011121314151617"), "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
        // The library's own 32-byte expansion (FIPS-197 would give 8ea2b7ca...).
        {FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
         "7db8ca4ebc1555cd9b4e8c321b572299", 14},
    };
    for (const auto& r : rows) {
        TCipher_Rijndael c;
        // Init takes the bytes as the key itself, whereas a key string given to the constructor is
        // hashed first. Published answers can therefore be checked only through Init.
        c.Init(r.key.data(), std::ptrdiff_t(r.key.size()), nullptr);
        EXPECT_EQ(c.Rounds(), r.rounds);
        std::string block = kPlainBlock;
        c.Encode(block.data());
        EXPECT_EQ(ToHex(block), r.cipher);
        // The same object decodes right after encoding: one Init prepares both directions.
        c.Decode(block.data());
        EXPECT_EQ(block, kPlainBlock);
    }
}

TEST(Cipher, ShortAndLongRawKeys) {
    // A short key is padded with zero bytes; a key above 32 bytes is cut.
    const std::string k5 = "12345";
    // 5 + 11 = 16 bytes, the smallest key length with a schedule of its own.
    const std::string k5padded = k5 + std::string(11, '\0');
    const std::string k40 = Pattern(40);
    auto encodeBlock = [](const std::string& key) {
        TCipher_Rijndael c;
        c.Init(key.data(), std::ptrdiff_t(key.size()), nullptr);
        std::string b = kPlainBlock;
        c.Encode(b.data());
        return b;
    };
    EXPECT_EQ(encodeBlock(k5), encodeBlock(k5padded));
    EXPECT_EQ(encodeBlock(k40), encodeBlock(k40.substr(0, 32)));
    TCipher_Rijndael c;
    c.Init(k40.data(), -5, nullptr);  // a negative size is an empty key
    // 10 rounds means that an empty key is treated like a 16-byte one, not refused.
    EXPECT_EQ(c.Rounds(), 10);
}

TEST(Cipher, EngineKeyPathIsPinned) {
    // Key = RIPEMD-256 of the key string; IV = E(16 x 0xFF); mode 0. These
    // bytes are what stored records hold: they must never change.
    TCipher_Rijndael c("Lumetra secret");
    EXPECT_EQ(c.Flags(), 3u);
    EXPECT_EQ(ToHex(c.Vector(), 16), "34b2a3abdb7989ac23f3e53d7abc0eed");
    // Keying leaves the feedback equal to the vector, which is what makes the first buffer
    // reproducible.
    EXPECT_EQ(ToHex(c.Feedback(), 16), "34b2a3abdb7989ac23f3e53d7abc0eed");
    const std::string record = "Record 0001: The quick brown fox jumps!!";
    const std::string cipher = Enc("Lumetra secret", record);
    // The record has 40 bytes, so this pins two whole blocks and an 8-byte tail, 80 hex digits in
    // all.
    EXPECT_EQ(ToHex(cipher), "c911723cdfaa39f60d2688f11118b331f5a1ae6d170e944278d94dfc94ab9c1852a01c6a08e7d601");
    EXPECT_EQ(Dec("Lumetra secret", cipher), record);
    // Five bytes are less than a block, so this pins the tail rule alone, straight from the
    // vector.
    EXPECT_EQ(ToHex(Enc("Lumetra secret", "hello")), "d5a170fde7");
    // The digest left in the hash object is not the plain key.
    EXPECT_NE(ToHex(c.Hash()->DigestKey(), 32), THash::CalcString(THash_RipeMD256::Class(), "Lumetra secret", nullptr, 1016));
}

TEST(Cipher, EngineKeyPathFollowsItsDefinition) {
    // Built from the parts alone: K = RIPEMD-256 of the key string, IV =
    // E_K(16 x 0xFF), and mode 0 with C := E(P xor F), F := C xor F per whole
    // block and T := E(F), C := P xor T, F := T xor F for the tail.
    const std::string keyString = std::string("pass\0word", 9);
    // Format 1 returns the digest as raw bytes; the 32 bytes are then used directly as the key,
    // hence the 14 rounds expected below.
    const std::string key = THash::CalcString(THash_RipeMD256::Class(), keyString, nullptr, 1);
    ASSERT_EQ(key.size(), 32u);
    const std::string iv16(16, '\xFF');
    TCipher_Rijndael raw;
    raw.Init(key.data(), 32, iv16.data());  // the block function under K, vector given
    // Takes the block by value, so the feedback passed in by the reference loop stays unchanged.
    auto E = [&raw](std::string block) {
        raw.Encode(block.data());
        return block;
    };
    // The result is as long as the first argument, so a short tail must come first and the second
    // argument must be at least as long.
    auto Xor = [](const std::string& a, const std::string& b) {
        std::string r(a.size(), '\0');
        for (std::size_t i = 0; i < a.size(); ++i) r[i] = static_cast<char>(a[i] ^ b[i]);
        return r;
    };
    const std::string iv = E(iv16);
    TCipher_Rijndael keyed(keyString);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(keyed.Vector()), 16), iv);
    EXPECT_EQ(keyed.Rounds(), 14);

    // 40 bytes: the loop takes the blocks at 0 and 16 and stops because 32 + 16 exceeds 40, which
    // leaves 8 bytes for the tail.
    const std::string plain = Pattern(40);
    std::string expected, f = iv;
    for (std::size_t i = 0; i + 16 <= plain.size(); i += 16) {
        const std::string c = E(Xor(plain.substr(i, 16), f));
        expected += c;
        f = Xor(c, f);
    }
    // The tail uses 8 of the 16 bytes of t, but the new feedback is made from the full block.
    // Cutting t for both would give the right output and a wrong feedback.
    const std::string t = E(f);
    expected += Xor(plain.substr(32), t.substr(0, 8));
    f = Xor(t, f);
    EXPECT_EQ(ToHex(Enc(keyString, plain)), ToHex(expected));
    // Coded once more on an object that stays alive, because Enc drops its cipher and the final
    // feedback could not be read.
    std::string out = plain;
    keyed.EncodeBuffer(out.data(), out.data(), out.size());
    EXPECT_EQ(out, expected);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(keyed.Feedback()), 16), f);
    EXPECT_EQ(Dec(keyString, expected), plain);
}

TEST(Cipher, KeyStringsAreByteStrings) {
    const std::string data = Pattern(20);
    // An empty key string passed to InitKey is a key like any other.
    TCipher_Rijndael c;
    // InitKey is called explicitly because the default constructor, whose key string is empty,
    // leaves the cipher without a key.
    c.InitKey(std::string());
    std::string out = data;
    c.EncodeBuffer(out.data(), out.data(), out.size());
    EXPECT_EQ(ToHex(out), "cdc158274d99029dc28c2f4676d3e391d144c81e");
    // NUL bytes inside the key string count.
    EXPECT_NE(Enc(std::string("pw\0x", 4), data), Enc("pw", data));
    // A NUL at the very end counts too, so the length must come from the string object, not from a
    // search for a terminator.
    EXPECT_NE(Enc(std::string("pw\0", 3), data), Enc("pw", data));
}

TEST(Cipher, RoundTripsEveryModeAndLength) {
    for (uint8_t mode = 0; mode <= 8; ++mode) {
        // Lengths 0 to 40 cover the empty buffer, a tail alone, one and two exact blocks, and
        // blocks followed by a tail.
        for (std::size_t n = 0; n <= 40; ++n) {
            const std::string plain = Pattern(n);
            TCipher_Rijndael enc("key"), dec("key");
            // The mode can be set after keying without keying again; it must be the same on both
            // sides before the first buffer.
            enc.Mode = dec.Mode = mode;
            std::string buf = plain;
            enc.EncodeBuffer(buf.data(), buf.data(), n);
            ASSERT_EQ(buf.size(), n);
            if (mode >= 5) {
                // Authentication modes and unknown modes write nothing.
                EXPECT_EQ(buf, plain) << int(mode) << " " << n;
                // Neither side wrote anything, so both read the same bytes, and their feedback
                // must agree although one encodes and the other decodes.
                dec.DecodeBuffer(buf.data(), buf.data(), n);
                EXPECT_EQ(std::memcmp(enc.Feedback(), dec.Feedback(), 16), 0);
                continue;
            }
            // An empty buffer equals its plain text trivially. A single coded byte could also
            // equal its input by chance, about 1 in 256, but key and pattern are fixed, so the
            // outcome is the same on every run. A new key or pattern may need another look here.
            if (n > 0) {
                EXPECT_NE(buf, plain) << int(mode) << " " << n;
            }
            // Out of place as well as in place.
            std::string out(n, '\0');
            dec.DecodeBuffer(buf.data(), out.data(), n);
            EXPECT_EQ(out, plain) << "mode " << int(mode) << " length " << n;
            EXPECT_EQ(std::memcmp(enc.Feedback(), dec.Feedback(), 16), 0) << int(mode) << " " << n;
        }
    }
}

// Covers modes 1 to 7; mode 0 is spelled out in the key path test above.
TEST(Cipher, OtherModesFollowTheirDefinitions) {
    // Each mode written out with the block function alone, over two whole
    // blocks and a 5-byte tail; output and the final feedback must agree.
    const std::string plain = Pattern(37);
    TCipher_Rijndael blocks("k");  // only its block function is used
    auto E = [&blocks](std::string b) {
        blocks.Encode(b.data());
        return b;
    };
    auto Xor = [](const std::string& a, const std::string& b) {
        std::string r(a.size(), '\0');
        for (std::size_t i = 0; i < a.size(); ++i) r[i] = static_cast<char>(a[i] ^ b[i]);
        return r;
    };
    // Blocks never codes a buffer here, so its vector is the starting feedback of the new ciphers
    // made from the same key string below.
    const std::string iv(reinterpret_cast<const char*>(blocks.Vector()), 16);
    for (uint8_t mode = 1; mode <= 7; ++mode) {
        std::string out, f = iv;
        const bool writes = mode <= 4;
        // These modes go byte by byte and have no separate tail rule: 37 bytes cost 37 block
        // calls. Mode 7 calculates as mode 2 does but writes nothing.
        if (mode == 2 || mode == 3 || mode == 7) {
            for (char p : plain) {
                const char b0 = E(f)[0];
                const char c = static_cast<char>(p ^ b0);
                out += c;
                // The feedback shifts left by one byte and takes a new last byte: the key stream
                // byte in mode 3, the coded byte in modes 2 and 7. In mode 3 the feedback
                // therefore does not depend on the data.
                f = f.substr(1) + (mode == 3 ? b0 : c);
            }
        } else {
            std::size_t i = 0;
            for (; i + 16 <= plain.size(); i += 16) {
                const std::string p = plain.substr(i, 16);
                // Mode 1 chains the coded block itself. Mode 4 codes each block alone and leaves f
                // at the vector. Mode 5 advances the feedback as mode 0 does and mode 6 as mode 1
                // does, both without output.
                if (mode == 1) {
                    f = E(Xor(p, f));
                    out += f;
                } else if (mode == 4) {
                    out += E(p);
                } else {
                    const std::string b = E(Xor(p, f));
                    f = mode == 5 ? Xor(b, f) : b;
                }
            }
            // The block modes share this tail rule. In mode 4 f is still the vector here, so its
            // 5-byte tail is XORed with the start of the enciphered vector.
            const std::string t = E(f);
            out += Xor(plain.substr(i), t.substr(0, plain.size() - i));
            f = Xor(t, f);
        }
        TCipher_Rijndael enc("k");
        enc.Mode = mode;
        // The '#' filling makes an untouched destination visible: modes 5 to 7 must leave 37 of
        // them.
        std::string dest(plain.size(), '#');
        enc.EncodeBuffer(plain.data(), dest.data(), plain.size());
        EXPECT_EQ(ToHex(dest), writes ? ToHex(out) : ToHex(std::string(plain.size(), '#'))) << int(mode);
        EXPECT_EQ(ToHex(enc.Feedback(), 16), ToHex(f)) << int(mode);
        // After a mode that writes nothing, dest holds only the filling, so there is nothing to
        // decode.
        if (writes) {
            TCipher_Rijndael dec("k");
            dec.Mode = mode;
            std::string back(plain.size(), '#');
            dec.DecodeBuffer(dest.data(), back.data(), back.size());
            EXPECT_EQ(back, plain) << int(mode);
            EXPECT_EQ(ToHex(dec.Feedback(), 16), ToHex(f)) << int(mode);
        }
    }
}

TEST(Cipher, LongBuffersRoundTrip) {
    // 1000 bytes are 62 blocks and 8 bytes, 4096 are 256 blocks with no tail, and 65537 are 4096
    // blocks and one byte.
    for (std::size_t n : {1000u, 4096u, 65537u}) {
        const std::string plain = Pattern(n);
        const std::string cipher = Enc("a longer key string, longer than thirty-two bytes", plain);
        EXPECT_EQ(Dec("a longer key string, longer than thirty-two bytes", cipher), plain);
    }
}

TEST(Cipher, FeedbackRunsOnUntilDone) {
    const std::string plain = Pattern(32);
    const std::string whole = Enc("k", plain);
    // Two calls of 16 on one object equal one call of 32 ...
    TCipher_Rijndael c("k");
    std::string halves = plain;
    // The split must fall on a multiple of 16. After a call of, say, 8 bytes the tail rule would
    // already have been applied, and the result would differ from one call over the whole buffer.
    c.EncodeBuffer(halves.data(), halves.data(), 16);
    c.EncodeBuffer(halves.data() + 16, halves.data() + 16, 16);
    EXPECT_EQ(halves, whole);
    // ... but not on two new objects, nor after Done.
    EXPECT_NE(Enc("k", plain.substr(0, 16)) + Enc("k", plain.substr(16)), whole);
    TCipher_Rijndael d("k");
    std::string again = plain;
    d.EncodeBuffer(again.data(), again.data(), 16);
    d.Done();
    // Done puts the feedback back to the vector but keeps the key, so the same object can start
    // the next record without keying again.
    EXPECT_EQ(std::memcmp(d.Feedback(), d.Vector(), 16), 0);
    d.EncodeBuffer(again.data() + 16, again.data() + 16, 16);
    EXPECT_EQ(again.substr(16), Enc("k", plain.substr(16)));
    // Size 0 leaves Dest and Feedback alone.
    std::string dest = "unchanged";
    TCipher_Rijndael e("k");
    e.EncodeBuffer(plain.data(), dest.data(), 0);
    EXPECT_EQ(dest, "unchanged");
    EXPECT_EQ(std::memcmp(e.Feedback(), e.Vector(), 16), 0);
}

TEST(Cipher, ShortBufferIsXorWithTheEncipheredVector) {
    TCipher_Rijndael c("k");
    std::string t(reinterpret_cast<const char*>(c.Vector()), 16);
    // Enciphers a local copy; the cipher's own vector and feedback stay as they were.
    c.Encode(t.data());
    const std::string plain = "abcde";
    const std::string cipher = Enc("k", plain);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cipher[i], static_cast<char>(plain[i] ^ t[i]));
}

TEST(Cipher, WrongKeyGivesOtherBytesWithoutError) {
    const std::string plain = Pattern(37);
    const std::string cipher = Enc("right", plain);
    EXPECT_NE(Enc("Right", plain), cipher);
    std::string wrong;
    // The output carries no check value, being exactly as long as the input, so a caller can
    // notice a wrong key only from the decoded content.
    EXPECT_NO_THROW(wrong = Dec("wrong", cipher));
    EXPECT_EQ(wrong.size(), plain.size());
    EXPECT_NE(wrong, plain);
}

TEST(Cipher, UninitializedCipherRefusesToCode) {
    TCipher_Rijndael c;  // empty key string: no key
    EXPECT_EQ(c.Flags(), 0u);
    std::string buf = "data";
    try {
        c.EncodeBuffer(buf.data(), buf.data(), buf.size());
        FAIL() << "no error";
    } catch (const ECipherException& e) {
        EXPECT_EQ(e.Code, 3);
        EXPECT_EQ(e.Message(), "TCipher_Rijndael is not initialized call Init() or InitKey() before.");
    }
    // Decoding and CodeBuffer must refuse as well: each entry point has to test for a missing key.
    EXPECT_THROW(c.DecodeBuffer(buf.data(), buf.data(), buf.size()), ECipherException);
    EXPECT_THROW(c.CodeBuffer(buf.data(), buf.size(), paEncode), ECipherException);
    // Protect takes a keyed cipher back to that state and wipes its areas.
    TCipher_Rijndael k("key");
    k.Protect();
    EXPECT_EQ(k.Flags(), 0u);
    // 16 bytes of 0xFF print as 32 digits. Vector and feedback are filled with ones, while the
    // scratch block and the user area are filled with zeros.
    EXPECT_EQ(ToHex(k.Vector(), 16), std::string(32, 'f'));
    EXPECT_EQ(ToHex(k.Feedback(), 16), std::string(32, 'f'));
    EXPECT_EQ(ToHex(k.Buffer(), 16), std::string(32, '0'));
    EXPECT_EQ(ToHex(k.User(), k.UserSize()), std::string(2 * k.UserSize(), '0'));
    EXPECT_THROW(k.EncodeBuffer(buf.data(), buf.data(), buf.size()), ECipherException);
}

TEST(Cipher, ProtectionActions) {
    const std::string plain = Pattern(50);
    std::string buf = plain;
    TCipher_Rijndael c("k");
    // CodeBuffer starts from the vector: the same as a new cipher's EncodeBuffer.
    c.CodeBuffer(buf.data(), buf.size(), paEncode);
    EXPECT_EQ(buf, Enc("k", plain));
    // No Done is needed in between: CodeBuffer does not go on from the feedback that encoding
    // left.
    c.CodeBuffer(buf.data(), buf.size(), paDecode);
    EXPECT_EQ(buf, plain);
    // Calculating writes nothing back.
    c.CodeBuffer(buf.data(), buf.size(), paCalc);
    EXPECT_EQ(buf, plain);
    // An action left out of Actions is not applied.
    c.Actions = paAllActions & ~(1u << paEncode);
    // A filtered action passes silently: no error is raised and the buffer stays plain, so a
    // caller cannot take a normal return as proof of coding.
    c.CodeBuffer(buf.data(), buf.size(), paEncode);
    EXPECT_EQ(buf, plain);
    // A chain is undone in reverse order.
    auto inner = std::make_shared<TCipher_Rijndael>("inner");
    TCipher_Rijndael outer("outer", inner);
    // The inner cipher codes first and the outer one codes its result; decoding therefore has to
    // undo the outer layer before the inner one.
    outer.CodeBuffer(buf.data(), buf.size(), paEncode);
    EXPECT_EQ(buf, Enc("outer", Enc("inner", plain)));
    outer.CodeBuffer(buf.data(), buf.size(), paDecode);
    EXPECT_EQ(buf, plain);
}

TEST(Cipher, RandomXorAndRegistry) {
    // The three zero bytes expose the generated stream itself: 0, 8, 220. The last byte shows that
    // the stream is XORed in and not just stored: 0x41 xor 108 is 45.
    uint8_t b[4] = {0, 0, 0, 0x41};
    RndXORBuffer(0, b, 4);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 8);
    EXPECT_EQ(b[2], 220);
    EXPECT_EQ(b[3], 45);
    RndXORBuffer(0, nullptr, 4);  // nothing to do

    InitCipherRegistry();
    // An assertion, because index 0 is read next.
    ASSERT_EQ(CipherRegistryCount(), 1u);
    EXPECT_EQ(CipherRegistryText(0), "Rijndael=");
    EXPECT_EQ(CipherRegistryClass(0), TCipher_Rijndael::Class());
    EXPECT_TRUE(RegisterCipher(TCipher_Rijndael::Class(), "  AES ", "Advanced Encryption Standard"));
    // Registering the same class again replaces its entry instead of adding one. The name also
    // loses its surrounding blanks: "  AES " becomes "AES".
    ASSERT_EQ(CipherRegistryCount(), 1u);
    EXPECT_EQ(CipherRegistryText(0), "AES=Advanced Encryption Standard");
    EXPECT_FALSE(RegisterCipher(nullptr, "x", "y"));
    // The registry is shared by the whole process, so it is emptied again before the test ends.
    DoneCipherRegistry();
    EXPECT_EQ(CipherRegistryCount(), 0u);
}

// The processor's AES instructions and the tables give the same bytes, for
// every key length, block mode and buffer length.
TEST(Cipher, AESInstructionsAndTablesAgree) {
    if (!ember::CipherAESInstructionsAvailable()) GTEST_SKIP() << "the processor has no AES instructions";
    // A fixed seed makes a failing round repeatable; the trace below names its key length, mode
    // and size.
    std::mt19937 rng(99);
    auto randomBytes = [&](std::size_t n) {
        std::string b(n, '\0');
        for (char& c : b) c = static_cast<char>(rng());
        return b;
    };
    struct Restore {
        // A destructor restores the switch even when the test leaves early.
        ~Restore() { ember::SetCipherAESInstructions(true); }
    } restore;
    for (int k = 0; k < 200; ++k) {
        // 1 to 32 bytes, so keys that need padding and keys between the standard lengths occur
        // too.
        const std::string key = randomBytes(1 + rng() % 32);
        const std::string keyString = randomBytes(rng() % 40);
        const std::uint8_t mode = static_cast<std::uint8_t>(rng() % 8);
        const std::string plain = randomBytes(rng() % 300);
        SCOPED_TRACE("key " + std::to_string(key.size()) + " bytes, mode " + std::to_string(mode) + ", " +
                     std::to_string(plain.size()) + " bytes");
        std::string results[2][3];
        for (const bool instructions : {false, true}) {
            // Set before the ciphers are created, so that keying and coding both run under the
            // same setting.
            ember::SetCipherAESInstructions(instructions);
            TCipher_Rijndael raw;
            raw.Init(key.data(), std::ptrdiff_t(key.size()), nullptr);
            // Fills the start of plain up to one full block: 5 bytes get 11 'x', and 16 or more
            // get none.
            std::string block = plain.substr(0, 16) + std::string(16 - std::min<std::size_t>(16, plain.size()), 'x');
            raw.Encode(block.data());
            results[instructions][0] = block;
            raw.Decode(block.data());
            results[instructions][1] = block;
            // An empty key string would leave the ciphers without a key, and EncodeBuffer would
            // then throw.
            TCipher_Rijndael enc(keyString.empty() ? "k" : keyString), dec(keyString.empty() ? "k" : keyString);
            enc.Mode = dec.Mode = mode;
            std::string coded = plain;
            enc.EncodeBuffer(coded.data(), coded.data(), coded.size());
            std::string back = coded;
            dec.DecodeBuffer(back.data(), back.data(), back.size());
            if (mode < 5) {
                EXPECT_EQ(back, plain);
            }
            // In modes 5 to 7 this is the plain text in both rounds, so the comparison then shows
            // only that neither setting wrote to the buffer.
            results[instructions][2] = coded;
        }
        EXPECT_EQ(results[1][0], results[0][0]);
        EXPECT_EQ(results[1][1], results[0][1]);
        EXPECT_EQ(results[1][2], results[0][2]);
    }
}

// Mode 0's wide roads (whole blocks at once, several chains side by side)
// against the block-by-block loop they replace, which the tables take: the
// same bytes, feedback and scratch block for random keys, lengths with odd
// tails, unaligned buffers, in place and out of place, and calls that go on
// from the feedback of the call before.
TEST(Cipher, WideChainRoadsMatchTheBlockLoop) {
    const bool instructions = ember::CipherAESInstructionsAvailable();
    struct Restore {
        ~Restore() { ember::SetCipherAESInstructions(true); }
    } restore;
    std::mt19937 rng(1806);
    auto randomBytes = [&](std::size_t n) {
        std::string b(n, '\0');
        for (char& c : b) c = static_cast<char>(rng());
        return b;
    };
    // Feedback and scratch block are compared together: a faster road must leave both as the block
    // loop does, since the next call starts from the feedback.
    auto state = [](const TCipher& c) {
        return std::string(reinterpret_cast<const char*>(c.Feedback()), 16) +
               std::string(reinterpret_cast<const char*>(c.Buffer()), 16);
    };
    // 8 blocks without and with a one-byte tail, 254 blocks without and with 7 bytes, and 37
    // blocks with the longest possible tail.
    const std::size_t longer[] = {128, 129, 4064, 4064 + 7, 16 * 37 + 15};
    for (int k = 0; k < 120; ++k) {
        const std::string keyString = randomBytes(1 + rng() % 40);
        const std::size_t n = k < 5 ? longer[k] : rng() % 400;
        // The split may fall inside a block. The first call then ends with the tail rule, so the
        // bytes differ from an unsplit run, but both settings are split at the same place and must
        // still agree.
        const std::size_t split = n == 0 ? 0 : rng() % (n + 1);
        const std::size_t offset = rng() % 16;
        const bool inPlace = rng() % 2 == 0;
        const std::string plain = randomBytes(n);
        SCOPED_TRACE(std::to_string(n) + " bytes split at " + std::to_string(split) + ", offset " +
                     std::to_string(offset) + (inPlace ? ", in place" : ", out of place"));
        std::string coded[2], decoded[2], after[2][2];
        for (const bool wide : {false, true}) {
            // Without the instructions the table round still runs, so the round trip is checked on
            // such a processor too.
            if (wide && !instructions) continue;
            ember::SetCipherAESInstructions(wide);
            TCipher_Rijndael enc(keyString), dec(keyString);
            // Two calls: the second goes on from the first one's feedback.
            auto run = [&](TCipher& c, bool encode, const std::string& in) {
                // Both buffers start with the same offset of filler, which moves the data off a
                // 16-byte boundary. The three spare bytes at the end of dst catch a write past the
                // tail.
                std::string src(offset, '#'), dst(offset + n + 3, '#');
                src += in;
                const std::size_t pieces[2][2] = {{0, split}, {split, n - split}};
                for (const auto& piece : pieces) {
                    uint8_t* out = reinterpret_cast<uint8_t*>((inPlace ? src : dst).data()) + offset + piece[0];
                    const uint8_t* in = reinterpret_cast<const uint8_t*>(src.data()) + offset + piece[0];
                    if (encode) {
                        c.EncodeBuffer(in, out, piece[1]);
                    } else {
                        c.DecodeBuffer(in, out, piece[1]);
                    }
                }
                if (!inPlace) {
                    EXPECT_EQ(dst.substr(offset + n), "###");
                }
                return (inPlace ? src : dst).substr(offset, n);
            };
            coded[wide] = run(enc, true, plain);
            // Each setting decodes its own output; the comparison of coded[0] and coded[1] below
            // ties the two together.
            decoded[wide] = run(dec, false, coded[wide]);
            after[wide][0] = state(enc);
            after[wide][1] = state(dec);
            EXPECT_EQ(decoded[wide], plain);
        }
        // With one round run, the entries at index 1 are empty and must not be compared.
        if (!instructions) continue;
        EXPECT_EQ(ToHex(coded[1]), ToHex(coded[0]));
        EXPECT_EQ(ToHex(after[1][0]), ToHex(after[0][0]));
        EXPECT_EQ(ToHex(after[1][1]), ToHex(after[0][1]));
    }
}

// EncodeBuffers gives each buffer the bytes a cipher of its own would, and
// touches nothing between the buffers, whether the chains run side by side
// or one by one.
TEST(Cipher, SideBySideBuffersMatchOneByOne) {
    struct Restore {
        ~Restore() { ember::SetCipherAESInstructions(true); }
    } restore;
    std::mt19937 rng(4064);
    // The rows include no buffers, empty buffers, a tail alone, and counts below, at and above 8,
    // with and without tails.
    const struct { std::size_t count, size; } rows[] = {
        {0, 64}, {1, 4064}, {2, 15}, {3, 16}, {8, 4064}, {9, 4064 + 5}, {13, 100}, {20, 33}, {5, 0},
    };
    for (const bool instructions : {false, true}) {
        if (instructions && !ember::CipherAESInstructionsAvailable()) continue;
        ember::SetCipherAESInstructions(instructions);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::to_string(row.count) + " x " + std::to_string(row.size) +
                         (instructions ? " instructions" : " tables"));
            // Leaves a gap of 32 random bytes after each buffer. Since the whole string is
            // compared, a stray write into a gap fails the test.
            const std::size_t stride = row.size + 32;
            std::string bytes(row.count * stride + 1, '\0');
            for (char& c : bytes) c = static_cast<char>(rng());
            std::string expected = bytes;
            // Enc runs under the same switch setting as the call under test, so each round
            // compares several buffers with single ones on the same road.
            for (std::size_t k = 0; k < row.count; ++k)
                expected.replace(k * stride, row.size, Enc("page key", expected.substr(k * stride, row.size)));
            TCipher_Rijndael c("page key");
            std::string warm = "a buffer before leaves feedback behind";
            // Leaves a feedback other than the vector, 38 bytes being two blocks and a tail.
            // EncodeBuffers must ignore it and start each buffer from the vector.
            c.EncodeBuffer(warm.data(), warm.data(), warm.size());
            c.EncodeBuffers(bytes.data(), stride, row.count, row.size);
            EXPECT_EQ(ToHex(bytes), ToHex(expected));
            // The feedback must be back at the vector afterwards, even for the rows with no
            // buffers or with size 0.
            EXPECT_EQ(std::memcmp(c.Feedback(), c.Vector(), 16), 0);
        }
    }
}
