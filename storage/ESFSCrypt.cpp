// The container's narrow road through the cipher and hash library.
#include "storage/ESFSPassword.h"

#include <memory>
#include <string>

#include "storage/ETblCipher.h"
#include "storage/ETblHash.h"

namespace ember {

uint16_t ESFSCrc16(const void* Data, size_t Size) { return CRC16(0, Data, Size); }

namespace {

// The cipher of the last key used on this thread. Making one hashes the key
// (RIPEMD-256) and expands its schedule, which cost more than enciphering a
// page; mode 0 keeps no state between buffers but the feedback, which Done
// brings back to the initial vector, so every buffer is still enciphered
// from the initial state and gives the bytes a new cipher would.
TCipher_Rijndael& CipherFor(const std::string& Key) {
    thread_local std::string key;
    thread_local std::unique_ptr<TCipher_Rijndael> cipher;
    if (!cipher || key != Key) {
        cipher.reset();
        cipher = std::make_unique<TCipher_Rijndael>(Key);
        key = Key;
    } else {
        cipher->Done();
    }
    return *cipher;
}

}  // namespace

void ESFSEncipher(const std::string& Key, void* Data, size_t Size) { CipherFor(Key).EncodeBuffer(Data, Data, Size); }

void ESFSEncipherEach(const std::string& Key, void* First, size_t Stride, size_t Count, size_t Size) {
    if (Count > 0 && Size > 0) CipherFor(Key).EncodeBuffers(First, Stride, Count, Size);
}

void ESFSDecipher(const std::string& Key, void* Data, size_t Size) { CipherFor(Key).DecodeBuffer(Data, Data, Size); }

}  // namespace ember
