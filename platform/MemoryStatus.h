#pragma once
// The platform's physical memory status in 32-bit byte counts that saturate
// at 0xFFFFFFFF on machines with more memory, which is what the engine's
// sizing rules were made for. The engine sizes its record cache and write-behind log from the
// available physical memory once, when they are created.

#include <cstdint>

namespace rtl {

struct TMemoryStatus {
    std::uint32_t TotalPhys = 0;
    // Memory that can be handed out without swapping (the kernel's estimate).
    std::uint32_t AvailPhys = 0;
};

void GlobalMemoryStatus(TMemoryStatus& status);

// Tests put their own figures in place of the system's (through
// rtl::ScopedHook); nullptr restores it. Returns the source before.
using TMemoryStatusSource = void (*)(TMemoryStatus& status);
TMemoryStatusSource SetMemoryStatusSource(TMemoryStatusSource source);

}  // namespace rtl
