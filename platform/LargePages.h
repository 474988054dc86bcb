#pragma once
// Advice to the system about large blocks of memory.

#include <cstddef>

namespace rtl {

// Asks the system to back the block with large pages where it can: a large
// block filled at once then costs a few faults instead of one per 4 KB page.
// Only advice: nothing changes for the caller, and a refusal is ignored.
void AdviseLargePages(void* block, std::size_t size) noexcept;

}  // namespace rtl
