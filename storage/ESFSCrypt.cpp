// The container's narrow road through the cipher and hash library.
#include "storage/ESFSPassword.h"
#include "storage/ETblCipher.h"
#include "storage/ETblHash.h"

namespace ember {

uint16_t ESFSCrc16(const void* Data, size_t Size) { return CRC16(0, Data, Size); }

// A new cipher per buffer: every buffer is enciphered from the initial state
// and can be deciphered on its own.
void ESFSEncipher(const std::string& Key, void* Data, size_t Size) {
    TCipher_Rijndael cipher(Key);
    cipher.EncodeBuffer(Data, Data, Size);
}

void ESFSDecipher(const std::string& Key, void* Data, size_t Size) {
    TCipher_Rijndael cipher(Key);
    cipher.DecodeBuffer(Data, Data, Size);
}

}  // namespace ember
