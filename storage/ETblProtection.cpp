/*
 * Passes buffer coding along a chain of linked protection objects and supplies byte helpers for
 * mixing, seeding and wiping memory. The base coding methods change nothing themselves: each hands
 * its call to the next link, and the call ends silently where no link is set. CodeBuffer brackets
 * one CodeBuf call with CodeInit and CodeDone, in that order.
 */
#include "storage/ETblProtection.h"

#include <chrono>
#include <cstring>

namespace ember {

TProtection::TProtection(std::shared_ptr<TProtection> AProtection) { SetProtection(std::move(AProtection)); }

TProtection::~TProtection() = default;

void TProtection::SetProtection(std::shared_ptr<TProtection> P) {
    if (P == FProtection) return;
    // Walks the new chain before linking, so a throw leaves the old link in place. A loop would
    // make the forwarding calls recurse without end. A null P skips the walk and clears the link.
    for (const TProtection* q = P.get(); q; q = q->FProtection.get())
        if (q == this) throw EProtection("Circular Protection detected, Protection Object is invalid.");
    FProtection = std::move(P);
}

void TProtection::CodeInit(TPAction Action) {
    if (FProtection) FProtection->CodeInit(Action);
}

void TProtection::CodeDone(TPAction Action) {
    if (FProtection) FProtection->CodeDone(Action);
}

void TProtection::CodeBuf(void* Buffer, std::size_t Size, TPAction Action) {
    if (FProtection) FProtection->CodeBuf(Buffer, Size, Action);
}

std::size_t TProtection::CodeBuffer(void* Buffer, std::size_t Size, TPAction Action) {
    CodeInit(Action);
    CodeBuf(Buffer, Size, Action);
    CodeDone(Action);
    return Size;
}

void XORBuffers(const void* A, const void* B, std::size_t Size, void* Dest) {
    const auto* a = static_cast<const uint8_t*>(A);
    const auto* b = static_cast<const uint8_t*>(B);
    auto* d = static_cast<uint8_t*>(Dest);
    // Dest may be exactly A or B, since both bytes are read before the write at that index.
    for (std::size_t i = 0; i < Size; ++i) d[i] = a[i] ^ b[i];
}

uint32_t RndTimeSeed() {
    using namespace std::chrono;
    // Unix time has no leap seconds, so this is the UTC time of day in ms.
    const auto sinceEpoch = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // For example, 90000000 ms leaves 3600000, which is 01:00.
    const uint32_t msOfDay = static_cast<uint32_t>(static_cast<uint64_t>(sinceEpoch) % 86400000u);
    const uint64_t counter = static_cast<uint64_t>(steady_clock::now().time_since_epoch().count());
    return msOfDay ^ static_cast<uint32_t>(counter) ^ static_cast<uint32_t>(counter >> 32);
}

void RndXORBuffer(uint32_t Seed, void* Buffer, std::size_t Size) {
    if (!Buffer) return;
    auto* p = static_cast<uint8_t*>(Buffer);
    for (std::size_t i = 0; i < Size; ++i) {
        // The state absorbs the input byte, so each output depends on all earlier input; the
        // product wraps at 32 bits. Seed 0 and byte 1 give 0x08088406, so 0x08 is stored. A second
        // run with the same seed does not restore the data.
        Seed = (Seed ^ p[i]) * 134775813u + 1u;
        p[i] = static_cast<uint8_t>(Seed >> 24);
    }
}

void SecureFill(void* Buffer, std::size_t Size, uint8_t Value) {
    if (!Buffer) return;
    std::memset(Buffer, Value, Size);
    // The buffer counts as read here, so the stores cannot be dropped as dead.
    __asm__ __volatile__("" : : "r"(Buffer) : "memory");
}

void ProtectWipe(void* Buffer, std::size_t Size, uint8_t Final) {
    SecureFill(Buffer, Size, 0xAA);
    SecureFill(Buffer, Size, 0x55);
    // Final is what the buffer holds afterwards.
    SecureFill(Buffer, Size, Final);
}

}  // namespace ember
