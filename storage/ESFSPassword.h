#pragma once
// Password blocks and page checksums of the single-file container.
//
// A password is never stored: a block holds a random 32-byte key enciphered
// under the password plus a CRC-16 of the plain key, so a password is right
// when deciphering yields bytes whose CRC-16 matches. The deciphered key then
// keys the page cipher.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ember {

constexpr int ESFS_PASSWORD_BLOCK_SIZE = 172;
constexpr int ESFS_MAX_PASSWORD_LENGTH = 32;
constexpr int ESFS_MAX_QUESTION_LENGTH = 100;

// 172 bytes, stored as is in the container header and in every directory entry.
struct TESFSPasswordBlock {
    uint8_t Bytes[ESFS_PASSWORD_BLOCK_SIZE] = {};
};

// Fills Block for a non-empty Password; raises for a password over 32 or a
// question over 100 characters.
void BuildPasswordBlock(TESFSPasswordBlock& Block, const std::string& Password,
                        const std::string& Question, const std::string& Answer);

// True when Password opens Block. Key receives the 33-character key string
// (32 key bytes and a zero byte) also for a wrong password; an empty password
// never verifies and leaves Key unchanged.
bool VerifyPasswordBlock(const TESFSPasswordBlock& Block, const std::string& Password,
                         std::string& Key);

// How long a verification keeps deciphering before it answers, to slow down
// password guessing: a container's password block here, an encrypted table's
// password in the table engine. 256 ms normally; test programs lower it
// (through rtl::ScopedHook, or for a whole run). Returns the delay before.
// Thread-safe.
int SetPasswordVerifyDelay(int Milliseconds);
int PasswordVerifyDelay();

// Kind 0: XOR of the little-endian 32-bit words (trailing bytes ignored);
// kind 1: CRC-16 with start value 0; other kinds give 0.
uint32_t CalcChecksum(const void* Data, int32_t Size, uint8_t Kind);
// Compares for kinds 0 and 1; every other kind passes.
bool VerifyChecksum(const void* Data, int32_t Size, uint8_t Kind, uint32_t Expected);

// The container's view of the cipher library: AES keyed by the RIPEMD-256 of
// Key, applied in place without change of length, each buffer from the
// initial state. Raise what the cipher raises.
void ESFSEncipher(const std::string& Key, void* Data, size_t Size);
void ESFSDecipher(const std::string& Key, void* Data, size_t Size);
// ESFSEncipher on each of Count buffers of Size bytes, the k-th at First +
// k * Stride; the cipher may code them side by side.
void ESFSEncipherEach(const std::string& Key, void* First, size_t Stride, size_t Count, size_t Size);
uint16_t ESFSCrc16(const void* Data, size_t Size);

}  // namespace ember
