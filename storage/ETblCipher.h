#pragma once
// The cipher library: TCipher with its key handling, initialization vector,
// feedback and block modes, and the AES block function in TCipher_Rijndael.
//
// The engine's road: a new TCipher_Rijndael from a key string for every
// buffer, EncodeBuffer or DecodeBuffer in place, then the cipher is freed.
// The key is the RIPEMD-256 digest of the key string; the initialization
// vector is 16 bytes 0xFF enciphered under that key; mode 0 keeps the length
// of the data. The expansion of 32-byte keys is this library's own (it
// differs from FIPS-197 after its first step), and every stored byte depends
// on it.

#include "storage/ETblHash.h"
#include "storage/ETblProtection.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ember {

// A cipher used before a key was set; Code 3 is the only code raised.
class ECipherException : public rtl::Exception {
public:
    ECipherException(std::string message, int code) : rtl::Exception(std::move(message)), Code(code) {}
    int Code;
};

// A cipher class reference (for the registry).
struct TCipherClassInfo {
    const char* ClassName;
};
using TCipherClass = const TCipherClassInfo*;

class TCipher : public TProtection {
public:
    ~TCipher() override;

    // Block mode, 0 to 7; the engine only uses 0.
    uint8_t Mode = 0;
    // The hash that turns key strings into keys (RIPEMD-256 by default).
    THashClass HashClass;
    // The hash object, made on first use of InitKey (nullptr before).
    THash* Hash() const { return FHash.get(); }

    std::size_t KeySize() const { return FKeySize; }
    std::size_t BufSize() const { return FBufSize; }
    std::size_t UserSize() const { return FUserSize; }
    uint8_t* Vector() const { return Bytes(); }
    uint8_t* Feedback() const { return Bytes() + FBufSize; }
    uint8_t* Buffer() const { return Bytes() + 2 * FBufSize; }
    uint8_t* User() const { return Bytes() + 3 * FBufSize; }
    // Bit 0: a key was set from a string; bit 1: initialized.
    uint32_t Flags() const { return FFlags; }

    void CodeInit(TPAction Action) override;
    void CodeDone(TPAction Action) override;
    void CodeBuf(void* Buffer, std::size_t Size, TPAction Action) override;

    virtual void SetFlag(int Index, bool Value);
    // Vector := IV, or the encipherment of the current Vector when IV is null;
    // Feedback := Vector; initialized.
    virtual void InitEnd(const void* IV);
    // The block function, in place on BufSize bytes.
    virtual void Encode(void* Block) = 0;
    virtual void Decode(void* Block) = 0;
    // The key from Size raw bytes; IV null means the default vector.
    virtual void Init(const void* Key, std::ptrdiff_t Size, const void* IV) = 0;
    // The key from the digest of all bytes of KeyString (NULs included).
    void InitKey(const std::string& KeyString, const void* IV = nullptr);
    // Brings Feedback back to Vector: the next buffer starts afresh.
    virtual void Done();
    // Clears the key: flags off, areas wiped (Vector and Feedback end 0xFF).
    virtual void Protect();

    // Codes Size bytes from Source into Dest in the current Mode; Source and
    // Dest may be the same. Raise ECipherException when not initialized.
    void EncodeBuffer(const void* Source, void* Dest, std::size_t Size);
    void DecodeBuffer(const void* Source, void* Dest, std::size_t Size);
    // Enciphers Count buffers of Size bytes in place, the k-th at First +
    // k * Stride, each from the initial state as EncodeBuffer after Done
    // would; Feedback ends at the Vector, as after Done. A class may code the
    // buffers side by side.
    void EncodeBuffers(void* First, std::size_t Stride, std::size_t Count, std::size_t Size);

    virtual TCipherClass ClassType() const = 0;

protected:
    TCipher(std::size_t BufSize, std::size_t KeySize, std::size_t UserSize, std::shared_ptr<TProtection> AProtection);

    // Mode 0 over Blocks whole blocks from Source to Dest (which may be the
    // same), Feedback and Buffer left as the block-by-block loop leaves them.
    // False when the class has no faster road at the moment; the loop runs then.
    virtual bool EncodeChain(const uint8_t* /*Source*/, uint8_t* /*Dest*/, std::size_t /*Blocks*/) { return false; }
    virtual bool DecodeChain(const uint8_t* /*Source*/, uint8_t* /*Dest*/, std::size_t /*Blocks*/) { return false; }
    // Mode 0 over the whole blocks of Count buffers of Blocks blocks, in place
    // (the k-th at First + k * Stride), each chain from Feedbacks[k] (BufSize
    // bytes each), which ends as that chain's feedback. False: no faster road.
    virtual bool EncodeChains(uint8_t* /*First*/, std::size_t /*Stride*/, std::size_t /*Count*/,
                              std::size_t /*Blocks*/, uint8_t* /*Feedbacks*/) {
        return false;
    }

private:
    uint8_t* Bytes() const { return reinterpret_cast<uint8_t*>(FArea.get()); }
    void CheckInitialized() const;
    void EncodeTail(const uint8_t* src, uint8_t* dst, std::size_t n);

    std::size_t FBufSize, FKeySize, FUserSize;
    // Vector, Feedback, Buffer and User in one allocation of 32-bit words, so
    // that a key schedule can live in User as words.
    std::unique_ptr<uint32_t[]> FArea;
    std::unique_ptr<THash> FHash;
    uint32_t FFlags = 0;
};

// Whether the processor has AES instructions.
bool CipherAESInstructionsAvailable();
// The block function uses the processor's AES instructions when it has them
// (the default) or the tables; both give the same bytes. Returns the setting
// before. Meant for start-up and tests, not while other threads encipher.
bool SetCipherAESInstructions(bool use);

// AES on 16-byte blocks; keys up to 32 bytes (10, 12 or 14 rounds).
class TCipher_Rijndael final : public TCipher {
public:
    // An empty key string leaves the cipher uninitialized.
    explicit TCipher_Rijndael(const std::string& KeyString = std::string(),
                              std::shared_ptr<TProtection> AProtection = nullptr);

    static void GetContext(std::size_t& BufSize, std::size_t& KeySize, std::size_t& UserSize);
    static TCipherClass Class();
    TCipherClass ClassType() const override { return Class(); }

    void Encode(void* Block) override;
    void Decode(void* Block) override;
    void Init(const void* Key, std::ptrdiff_t Size, const void* IV) override;

    int Rounds() const { return FRounds; }

protected:
    bool EncodeChain(const uint8_t* Source, uint8_t* Dest, std::size_t Blocks) override;
    bool DecodeChain(const uint8_t* Source, uint8_t* Dest, std::size_t Blocks) override;
    bool EncodeChains(uint8_t* First, std::size_t Stride, std::size_t Count, std::size_t Blocks,
                      uint8_t* Feedbacks) override;

private:
    int FRounds = 0;
};

// Adds or replaces the registry entry of a cipher class: Name "=" Description.
// An empty Name becomes the class name without its "T" and its prefix up to
// the first "_". False when no class is given.
bool RegisterCipher(TCipherClass CipherClass, const std::string& Name, const std::string& Description);
// Engine start-up: registers TCipher_Rijndael; shut-down frees the registry.
void InitCipherRegistry();
void DoneCipherRegistry();
std::size_t CipherRegistryCount();
std::string CipherRegistryText(std::size_t Index);
TCipherClass CipherRegistryClass(std::size_t Index);

}  // namespace ember
