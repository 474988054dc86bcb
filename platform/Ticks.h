#pragma once
// The platform's millisecond tick count: milliseconds since an arbitrary
// start, in 32 bits that wrap about every 49.7 days. It advances in steps of
// the system's timer tick (a few milliseconds), as the original's does.

#include <cstdint>

namespace rtl {

std::uint32_t GetTickCount();

// Tests put their own clock in place of the system's (through
// rtl::ScopedHook); nullptr restores it. Returns the source before.
using TTickSource = std::uint32_t (*)();
TTickSource SetTickSource(TTickSource source);

}  // namespace rtl
