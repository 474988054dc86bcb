#pragma once
// The engine's PPM coder (PPMd variant G): one self-contained block per call.
//
// A block is a 4-byte little-endian header (bits 0-3 MaxOrder - 1, bits 4-11
// MemoryMB - 1, bits 12-31 the variant number 6) followed by the bytes of a
// carry-less 32-bit range coder. Every call builds its own model in its own
// arena, so any number of threads may code blocks at the same time.

#include <cstdint>

namespace ember {

// The orders and model sizes the engine writes (levels clDefault and clMax).
constexpr int PpmDefaultOrder = 5;
constexpr int PpmDefaultMemoryMB = 20;
constexpr int PpmMaxOrder = 16;
constexpr int PpmMaxMemoryMB = 50;

// Returned by PpmEncodeBlock when the coded block does not fit in DestSize
// bytes; nothing has been written past Dest + DestSize.
constexpr int PpmDestTooSmall = -1;

// Header value of a block of the given order and model size.
uint32_t PpmBlockHeader(int MaxOrder, int MemoryMB);

// Codes Length bytes of Source as one block into Dest (at most DestSize
// bytes, header included). Returns the number of bytes written; 0 when the
// arguments are out of range (MaxOrder 2..16, MemoryMB 1..256), the arena
// cannot be allocated or the model cannot code the input; PpmDestTooSmall
// when the block would not fit. Restarts, when given, receives the number
// of times the model ran out of memory and started afresh.
int PpmEncodeBlock(const void* Source, int Length, void* Dest, int DestSize,
                   int MaxOrder, int MemoryMB, int* Restarts = nullptr);

// Decodes one block of Length bytes into Dest and returns the number of
// bytes produced, never more than Limit. Returns 0 for a refused header
// (not variant 6, or MaxOrder 1) or when the arena cannot be allocated. Never reads past Source + Length (the
// coder's bytes past the end read as 0xFF). Damaged data yields wrong or
// fewer bytes, which the caller detects by size and check value.
int PpmDecodeBlock(const void* Source, int Length, void* Dest, int Limit,
                   int* Restarts = nullptr);

}  // namespace ember
