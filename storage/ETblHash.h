#pragma once
// Hashes and checksums. The engine needs RIPEMD-256 (a password string to a
// 32-byte cipher key), the CRC-32 text of records and BLOB values
// (THash::CalcBuffer with THash_CRC32, Base64) and CRC-16 for container pages
// and password blocks.

#include "storage/ETblProtection.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ember {

class THash;

// A hash class reference: what a class-level operation needs without an object.
struct THashClassInfo {
    const char* ClassName;
    std::size_t DigestKeySize;
    std::unique_ptr<THash> (*Create)(std::shared_ptr<TProtection> AProtection);
};
using THashClass = const THashClassInfo*;

class THash : public TProtection {
public:
    using TProtection::TProtection;

    // Init; for paWipe also scrambles the digest; then the inner protection.
    void CodeInit(TPAction Action) override;
    // The inner protection; then Done for paCalc, Init for any other action.
    void CodeDone(TPAction Action) override;
    void CodeBuf(void* Buffer, std::size_t Size, TPAction Action) override;

    virtual void Init() {}
    virtual void Calc(const void* Data, std::size_t Size);
    virtual void Done() {}
    // The digest bytes inside the object (nullptr when it has none).
    virtual uint8_t* DigestKey() { return nullptr; }
    virtual std::size_t DigestKeySize() const { return 0; }
    virtual THashClass ClassType() const { return Class(); }

    static THashClass Class();

    // The digest of Size bytes at Buffer, as text in Format (-1: Base64).
    static std::string CalcBuffer(THashClass HashClass, const void* Buffer, std::size_t Size,
                                  std::shared_ptr<TProtection> Protection = nullptr, int Format = -1);
    static std::string CalcString(THashClass HashClass, const std::string& Value,
                                  std::shared_ptr<TProtection> Protection = nullptr, int Format = -1);
};

// MD4 (RFC 1320); the block framework that RIPEMD-256 shares.
class THash_MD4 : public THash {
public:
    explicit THash_MD4(std::shared_ptr<TProtection> AProtection = nullptr);
    ~THash_MD4() override;

    void Init() override;
    void Calc(const void* Data, std::size_t Size) override;
    void Done() override;
    uint8_t* DigestKey() override { return reinterpret_cast<uint8_t*>(FDigest); }
    std::size_t DigestKeySize() const override { return 16; }
    THashClass ClassType() const override { return Class(); }
    static THashClass Class();

protected:
    // Compresses one 64-byte block into the state words.
    virtual void Transform(const uint8_t* Block);

    uint64_t FCount = 0;       // bytes taken
    uint8_t FBuffer[64] = {};  // the block being filled
    uint32_t FDigest[10] = {};  // the state words; their bytes are the digest
};

// RIPEMD-256 as published by its designers.
class THash_RipeMD256 : public THash_MD4 {
public:
    explicit THash_RipeMD256(std::shared_ptr<TProtection> AProtection = nullptr);

    void Init() override;
    std::size_t DigestKeySize() const override { return 32; }
    THashClass ClassType() const override { return Class(); }
    static THashClass Class();

protected:
    void Transform(const uint8_t* Block) override;
};

// Checksums: hashes with a small value as digest.
class TChecksum : public THash {
public:
    using THash::THash;
    THashClass ClassType() const override { return Class(); }
    static THashClass Class();
};

// A rotating XOR over 16-bit words.
class THash_XOR32 : public TChecksum {
public:
    explicit THash_XOR32(std::shared_ptr<TProtection> AProtection = nullptr);
    ~THash_XOR32() override;

    void Init() override;
    void Calc(const void* Data, std::size_t Size) override;
    uint8_t* DigestKey() override { return reinterpret_cast<uint8_t*>(&FValue); }
    std::size_t DigestKeySize() const override { return 4; }
    THashClass ClassType() const override { return Class(); }
    static THashClass Class();

protected:
    uint32_t FValue = 0;
};

// CRC-32 of ISO-HDLC (the engine's record and BLOB check value).
class THash_CRC32 : public THash_XOR32 {
public:
    explicit THash_CRC32(std::shared_ptr<TProtection> AProtection = nullptr);

    void Init() override;
    void Calc(const void* Data, std::size_t Size) override;
    void Done() override;
    THashClass ClassType() const override { return Class(); }
    static THashClass Class();
};

// Reflected CRC-32 (polynomial 0xEDB88320), no inversion: the caller gives
// the start value and complements if it wants to. Table-driven, or with the
// processor's carry-less multiplies where it has them: the same values.
uint32_t CRC32(uint32_t Crc, const void* Data, std::size_t Size);
// CRC32 uses the processor's instructions when it has them (the default) or
// the tables only. Returns the setting before. Meant for start-up and tests,
// not while other threads compute.
bool SetCrcInstructions(bool use);

// Table-driven reflected CRC-16 (polynomial 0xA001), no inversion; with start
// value 0 this is CRC-16/ARC, the container's page and password checksum.
uint16_t CRC16(uint16_t Crc, const void* Data, std::size_t Size);

}  // namespace ember
