#pragma once
// The kernel's critical section: a lock that the thread holding it may enter
// again, leaving it as often as it entered; other threads wait. The record
// holds no lock until InitializeCriticalSection; DeleteCriticalSection ends
// it, after its last use, so that a lock wrapper decides when the lock lives.

#include <mutex>
#include <optional>

namespace rtl {

struct TRTLCriticalSection {
    std::optional<std::recursive_mutex> Mutex;  // engaged between Initialize and Delete
};

void InitializeCriticalSection(TRTLCriticalSection& cs);
void EnterCriticalSection(TRTLCriticalSection& cs);
void LeaveCriticalSection(TRTLCriticalSection& cs);
void DeleteCriticalSection(TRTLCriticalSection& cs);

}  // namespace rtl
