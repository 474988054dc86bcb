// The container's narrow road through the cipher and hash library.
#include "storage/ESFSPassword.h"
#include "storage/ETblHash.h"

#if __has_include("storage/ETblCipher.h")
#include "storage/ETblCipher.h"
#define ESFS_HAVE_CIPHER 1
#else
#include "platform/Exceptions.h"
#endif

namespace ember {

uint16_t ESFSCrc16(const void* Data, size_t Size) { return CRC16(0, Data, Size); }

#ifdef ESFS_HAVE_CIPHER
void ESFSEncipher(const std::string& Key, void* Data, size_t Size) {
    TCipher_Rijndael cipher(Key);
    cipher.EncodeBuffer(Data, Data, Size);
}

void ESFSDecipher(const std::string& Key, void* Data, size_t Size) {
    TCipher_Rijndael cipher(Key);
    cipher.DecodeBuffer(Data, Data, Size);
}
#else
void ESFSEncipher(const std::string&, void*, size_t) {
    throw rtl::Exception("TCipher_Rijndael is not available.");
}
void ESFSDecipher(const std::string&, void*, size_t) {
    throw rtl::Exception("TCipher_Rijndael is not available.");
}
#endif

}  // namespace ember
