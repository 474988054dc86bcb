/*
 * Answers how much physical memory the machine has and how much is free, as saturated 32-bit
 * counts. GlobalMemoryStatus asks the installed source if there is one and otherwise gathers the
 * figures from sysinfo and /proc/meminfo. The source pointer is the one piece of shared state, and
 * it is swapped and read atomically.
 */
#include "platform/MemoryStatus.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace rtl {

namespace {

// Null selects the system's own figures. Constant initialization means a source installed during
// another file's static initialization is not overwritten later.
constinit std::atomic<TMemoryStatusSource> g_source{nullptr};

// Clamps instead of truncating: 5 GiB gives 0xFFFFFFFF, where a plain cast would wrap to 1 GiB.
std::uint32_t Saturated(std::uint64_t bytes) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xFFFFFFFFu));
}

// "MemAvailable:   123456 kB" from /proc/meminfo, in bytes; false when the
// kernel does not report it.
bool ReadMemAvailable(std::uint64_t& bytes) {
    int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return false;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    constexpr std::string_view key = "MemAvailable:";
    std::size_t at = text.find(key);
    if (at == std::string_view::npos) return false;
    std::size_t pos = at + key.size();
    while (pos < text.size() && text[pos] == ' ') ++pos;
    std::uint64_t kb = 0;
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), kb);
    if (ec != std::errc() || end == text.data() + pos) return false;
    if (kb > UINT64_MAX / 1024) return false;
    bytes = kb * 1024;
    return true;
}

void SystemStatus(TMemoryStatus& status) {
    status = TMemoryStatus{};
    struct sysinfo info{};
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    if (::sysinfo(&info) == 0) {
        // The counts are in units of mem_unit bytes; a zero unit is taken as 1.
        const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
        total = static_cast<std::uint64_t>(info.totalram) * unit;
        free = (static_cast<std::uint64_t>(info.freeram) + info.bufferram) * unit;
    }
    std::uint64_t available = 0;
    // Without the kernel's estimate, free plus buffer memory stands in; if sysinfo failed too, the
    // result is 0.
    if (!ReadMemAvailable(available)) available = free;
    status.TotalPhys = Saturated(total);
    status.AvailPhys = Saturated(available);
}

}  // namespace

void GlobalMemoryStatus(TMemoryStatus& status) {
    TMemoryStatusSource source = g_source.load(std::memory_order_acquire);
    if (source) {
        // Cleared first, so a field the source leaves alone reads 0.
        status = TMemoryStatus{};
        source(status);
    } else {
        SystemStatus(status);
    }
}

TMemoryStatusSource SetMemoryStatusSource(TMemoryStatusSource source) {
    return g_source.exchange(source, std::memory_order_acq_rel);
}

}  // namespace rtl
