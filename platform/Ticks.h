#pragma once
// The platform's millisecond tick count: milliseconds since an arbitrary
// start, in 32 bits that wrap about every 49.7 days. It reads the system's
// coarse clock, so it advances in steps of the timer tick (a few
// milliseconds): cheap enough for the engine's frequent time checks.

#include <cstdint>

namespace rtl {

std::uint32_t GetTickCount();

// Tests put their own clock in place of the system's (through
// rtl::ScopedHook); nullptr restores it. Returns the source before.
using TTickSource = std::uint32_t (*)();
TTickSource SetTickSource(TTickSource source);

}  // namespace rtl
