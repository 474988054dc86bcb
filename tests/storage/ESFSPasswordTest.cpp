// Password blocks of the container header and of directory entries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "ESFSTestUtil.h"
#include "platform/Exceptions.h"
#include "storage/ESFSPassword.h"
#include "storage/ETblCipher.h"

#include <random>

namespace ember {
namespace {

using ESFSPassword = testing::FastPasswords;

bool AllZero(const TESFSPasswordBlock& b, int from, int to) {
    for (int i = from; i < to; ++i)
        if (b.Bytes[i] != 0) return false;
    return true;
}

TEST_F(ESFSPassword, LengthLimits) {
    TESFSPasswordBlock b;
    EXPECT_NO_THROW(BuildPasswordBlock(b, std::string(32, 'p'), std::string(100, 'q'), "a"));
    try {
        BuildPasswordBlock(b, std::string(33, 'p'), "", "");
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "Password length should be shorter then 32");
    }
    try {
        BuildPasswordBlock(b, "p", std::string(101, 'q'), "a");
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "Question length should be shorter then 100");
    }
}

TEST_F(ESFSPassword, VerifyGivesTheKeyString) {
    TESFSPasswordBlock b;
    BuildPasswordBlock(b, "right", "", "");
    EXPECT_TRUE(AllZero(b, 32, 64));
    EXPECT_TRUE(AllZero(b, 68, 172));
    std::string key;
    ASSERT_TRUE(VerifyPasswordBlock(b, "right", key));
    ASSERT_EQ(key.size(), 33u);
    EXPECT_EQ(key[32], '\0');
    for (int i = 0; i < 32; ++i) {
        EXPECT_NE(uint8_t(key[size_t(i)]), 0);
        EXPECT_NE(uint8_t(key[size_t(i)]), 255);
    }
    // The CRC-16 of the plain key sits at offset 64.
    uint32_t crc;
    std::memcpy(&crc, b.Bytes + 64, 4);
    EXPECT_EQ(crc, CalcChecksum(key.data(), 32, 1));
    // The key block is the key enciphered under the password.
    std::string enc = key.substr(0, 32);
    ESFSEncipher("right", enc.data(), 32);
    EXPECT_EQ(std::memcmp(enc.data(), b.Bytes, 32), 0);

    std::string wrongKey;
    EXPECT_FALSE(VerifyPasswordBlock(b, "wrong", wrongKey));
    EXPECT_EQ(wrongKey.size(), 33u);
    std::string untouched = "same";
    EXPECT_FALSE(VerifyPasswordBlock(b, "", untouched));
    EXPECT_EQ(untouched, "same");

    TESFSPasswordBlock other;
    BuildPasswordBlock(other, "right", "", "");
    EXPECT_NE(std::memcmp(other.Bytes, b.Bytes, 32), 0);
}

TEST_F(ESFSPassword, RecoveryQuestionAndAnswer) {
    TESFSPasswordBlock b;
    BuildPasswordBlock(b, "pw", "Pet's name?", "");
    EXPECT_TRUE(AllZero(b, 32, 64));
    EXPECT_TRUE(AllZero(b, 68, 172));
    BuildPasswordBlock(b, "pw", "Pet's name?", "Rex");
    std::string question(reinterpret_cast<const char*>(b.Bytes + 72), 100);
    ESFSDecipher("Rm8;T,>!%W&*417hk", question.data(), 100);
    EXPECT_EQ(question, std::string("Pet's name?") + std::string(89, '\0'));
    std::string recovery(reinterpret_cast<const char*>(b.Bytes + 32), 32);
    ESFSDecipher("Rex", recovery.data(), 32);
    EXPECT_EQ(recovery, std::string("pw") + std::string(30, '\0'));
    uint32_t crc;
    std::memcpy(&crc, b.Bytes + 68, 4);
    EXPECT_EQ(crc, CalcChecksum(recovery.data(), 32, 1));
}

// The container enciphers every buffer from the cipher's initial state:
// buffers of any length under alternating keys give the bytes a cipher made
// for that buffer alone gives, both ways.
TEST(ESFSCipher, EveryBufferIsCodedAsByACipherOfItsOwn) {
    const std::string keys[] = {"page key", std::string("\0k\0", 3), "another key of some length", "x"};
    const size_t sizes[] = {1, 15, 16, 17, 31, 568, 4064, 8160};
    std::mt19937 rng(5);
    for (int round = 0; round < 200; ++round) {
        const std::string& key = keys[rng() % 4];
        std::vector<uint8_t> plain(sizes[rng() % 8]);
        for (auto& b : plain) b = uint8_t(rng());
        std::vector<uint8_t> mine = plain, fresh = plain;
        ESFSEncipher(key, mine.data(), mine.size());
        TCipher_Rijndael(key).EncodeBuffer(fresh.data(), fresh.data(), fresh.size());
        ASSERT_EQ(mine, fresh) << "round " << round;
        TCipher_Rijndael(key).DecodeBuffer(fresh.data(), fresh.data(), fresh.size());
        ESFSDecipher(key, mine.data(), mine.size());
        ASSERT_EQ(mine, plain) << "round " << round;
        ASSERT_EQ(fresh, plain) << "round " << round;
    }
}

// The one test that waits the real delay: every check of a password takes at
// least the delay, right or wrong, so guessing cannot be fast. Elsewhere the
// tests set it to zero.
TEST(ESFSPasswordDelay, EveryCheckTakesAtLeastTheDelay) {
    ASSERT_EQ(PasswordVerifyDelay(), 256);  // the engine's own setting
    TESFSPasswordBlock b;
    BuildPasswordBlock(b, "right", "", "");
    std::string key;
    for (const char* guess : {"right", "wrong"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(VerifyPasswordBlock(b, guess, key), std::string(guess) == "right");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(256)) << guess;
    }
}

}  // namespace
}  // namespace ember
