#include "platform/LargePages.h"

#include <cstdint>

#include <sys/mman.h>

namespace rtl {

void AdviseLargePages(void* block, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    // Only the whole large pages inside the block: the advice covers memory
    // the block owns and nothing around it.
    constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kLarge - 1) & ~(kLarge - 1);
    const std::uintptr_t end = (start + size) & ~(kLarge - 1);
    if (block == nullptr || end <= first) return;
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

}  // namespace rtl
