/*
 * Builds and opens the 172-byte password block and computes page checksums. Building puts the
 * enciphered key at 0, the password enciphered under the answer at 32, the CRCs of both plain
 * texts at 64 and 68, and the question at 72. Verifying reads back just the key and its CRC, so
 * these offsets must agree. The delay is the one state shared between calls.
 */
#include "storage/ESFSPassword.h"
#include "platform/SysUtils.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/Exceptions.h"
#include "platform/ByteOrder.h"

namespace ember {

namespace {

// Enciphers the recovery question so that it is not readable in the file.
constexpr char kQuestionKey[] = "Rm8;T,>!%W&*417hk";

std::atomic<int> gVerifyDelayMs{256};

}  // namespace

// The exchange hands back the old delay in one atomic step, so a caller can restore it later.
// Negative values become 0, which skips the delay loop.
int SetPasswordVerifyDelay(int Milliseconds) { return gVerifyDelayMs.exchange(Milliseconds < 0 ? 0 : Milliseconds); }
int PasswordVerifyDelay() { return gVerifyDelayMs; }

uint32_t CalcChecksum(const void* Data, int32_t Size, uint8_t Kind) {
    const auto* p = static_cast<const uint8_t*>(Data);
    if (Size <= 0 || !p) return 0;
    if (Kind == 0) {
        // Two words at a time in four lanes: the lanes and the halves of each
        // 64-bit value fold into the same XOR of the words.
        uint64_t lane[4] = {};
        int32_t i = 0;
        // Comparing Size - i rather than i + 32 cannot overflow near the largest Size. With 47
        // bytes, one round takes 32, the word loop reads at 32, 36 and 40, and 3 bytes remain.
        for (; Size - i >= 32; i += 32)
            for (int k = 0; k < 4; ++k) lane[k] ^= rtl::GetLE64(p + i + 8 * k);
        const uint64_t wide = lane[0] ^ lane[1] ^ lane[2] ^ lane[3];
        uint32_t x = uint32_t(wide) ^ uint32_t(wide >> 32);
        for (; Size - i >= 4; i += 4) x ^= rtl::GetLE32(p + i);
        return x;
    }
    if (Kind == 1) return ESFSCrc16(p, size_t(Size));
    return 0;
}

bool VerifyChecksum(const void* Data, int32_t Size, uint8_t Kind, uint32_t Expected) {
    // Must come before the comparison: CalcChecksum gives 0 for these kinds, which would fail
    // against a nonzero Expected.
    if (Kind > 1) return true;
    return CalcChecksum(Data, Size, Kind) == Expected;
}

void BuildPasswordBlock(TESFSPasswordBlock& Block, const std::string& Password,
                        const std::string& Question, const std::string& Answer) {
    // Both lengths are checked before Block is touched, so a rejected call leaves it as it was.
    if (Password.size() > size_t(ESFS_MAX_PASSWORD_LENGTH))
        throw rtl::Exception("Password length should be shorter then " + rtl::IntToStr(ESFS_MAX_PASSWORD_LENGTH));
    if (Question.size() > size_t(ESFS_MAX_QUESTION_LENGTH))
        throw rtl::Exception("Question length should be shorter then " + rtl::IntToStr(ESFS_MAX_QUESTION_LENGTH));

    uint8_t key[32];
    std::random_device rd;
    std::uniform_int_distribution<int> dist(1, 254);  // no 0 or 255 in the key
    for (auto& b : key) b = uint8_t(dist(rd));

    // Zeros pad a short password or question to its full field, and leave 32 to 71 blank apart
    // from the key's CRC when no question is stored.
    std::memset(Block.Bytes, 0, sizeof Block.Bytes);
    rtl::PutLE32(Block.Bytes + 64, ESFSCrc16(key, 32));
    std::memcpy(Block.Bytes, key, 32);
    ESFSEncipher(Password, Block.Bytes, 32);

    if (!Question.empty() && !Answer.empty()) {
        std::memcpy(Block.Bytes + 72, Question.data(), Question.size());
        std::memcpy(Block.Bytes + 32, Password.data(), Password.size());
        ESFSEncipher(std::string(kQuestionKey), Block.Bytes + 72, 100);
        // Taken while the password is still plain, and over all 32 bytes, padding included;
        // enciphering first would change the sum.
        rtl::PutLE32(Block.Bytes + 68, ESFSCrc16(Block.Bytes + 32, 32));
        ESFSEncipher(Answer, Block.Bytes + 32, 32);
    }
    volatile uint8_t* wipe = key;
    for (size_t i = 0; i < sizeof key; ++i) wipe[i] = 0;
}

bool VerifyPasswordBlock(const TESFSPasswordBlock& Block, const std::string& Password, std::string& Key) {
    if (Password.empty()) return false;
    Key.assign(reinterpret_cast<const char*>(Block.Bytes), 32);
    Key.push_back('\0');

    // Deliberately slow: every guess costs the same fixed time.
    const auto start = std::chrono::steady_clock::now();
    const auto delay = std::chrono::milliseconds(gVerifyDelayMs.load());
    while (std::chrono::steady_clock::now() - start < delay) {
        ESFSDecipher(Password, Key.data(), 32);
        (void)ESFSCrc16(Key.data(), 32);
    }

    // Each pass of the loop deciphered the previous pass's output, so the real attempt starts
    // again from the stored bytes.
    std::memcpy(Key.data(), Block.Bytes, 32);
    ESFSDecipher(Password, Key.data(), 32);
    Key[32] = '\0';
    return ESFSCrc16(Key.data(), 32) == rtl::GetLE32(Block.Bytes + 64);
}

}  // namespace ember
