#pragma once
// The common base of the ciphers and hashes, and the small byte routines they
// share. A protection applies an action to buffers and may be chained to an
// inner protection (shared ownership) that applies its own actions too.

#include "platform/Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ember {

// Raised for a protection chain that would loop.
class EProtection : public rtl::Exception { using rtl::Exception::Exception; };

// Action codes passed to every coding operation.
using TPAction = uint8_t;
inline constexpr TPAction paEncode = 0;    // encipher
inline constexpr TPAction paDecode = 1;    // decipher
inline constexpr TPAction paScramble = 2;  // encipher / overwrite with digests
inline constexpr TPAction paCalc = 3;      // nothing written back
inline constexpr TPAction paWipe = 4;      // encipher under a random feedback value

// A set of action codes, one bit per code.
using TPActions = uint32_t;
inline constexpr TPActions paAllActions = 31;  // codes 0 to 4

class TProtection {
public:
    explicit TProtection(std::shared_ptr<TProtection> AProtection = nullptr);
    virtual ~TProtection();
    TProtection(const TProtection&) = delete;
    TProtection& operator=(const TProtection&) = delete;

    const std::shared_ptr<TProtection>& Protection() const { return FProtection; }
    // Raises EProtection when this object is already in P's chain.
    void SetProtection(std::shared_ptr<TProtection> P);

    // Actions this object applies; the inner protection decides for itself.
    TPActions Actions = paAllActions;
    bool HasAction(TPAction Action) const { return Action < 32 && ((Actions >> Action) & 1u) != 0; }

    virtual void CodeInit(TPAction Action);
    virtual void CodeDone(TPAction Action);
    virtual void CodeBuf(void* Buffer, std::size_t Size, TPAction Action);
    // CodeInit, CodeBuf and CodeDone over one buffer; returns Size.
    std::size_t CodeBuffer(void* Buffer, std::size_t Size, TPAction Action);

private:
    std::shared_ptr<TProtection> FProtection;
};

// Dest[i] := A[i] xor B[i]; Dest may be A or B.
void XORBuffers(const void* A, const void* B, std::size_t Size, void* Dest);

// A 32-bit seed: milliseconds of the current day (UTC) xor both halves of the
// high-resolution counter.
uint32_t RndTimeSeed();

// Overwrites each byte with the top byte of a linear congruential sequence
// that the byte itself perturbs.
void RndXORBuffer(uint32_t Seed, void* Buffer, std::size_t Size);

// Fills with Value through volatile writes, which the compiler cannot drop.
void SecureFill(void* Buffer, std::size_t Size, uint8_t Value);

// Wipes key material before release: 0xAA, then 0x55, then Final.
void ProtectWipe(void* Buffer, std::size_t Size, uint8_t Final = 0x00);

}  // namespace ember
