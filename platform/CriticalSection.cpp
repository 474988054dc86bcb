/*
 * Runs the critical-section calls on a recursive mutex inside the caller's record; entering or
 * leaving without one raises Exception.
 */
#include "platform/CriticalSection.h"

#include "platform/Exceptions.h"

namespace rtl {

namespace {

std::recursive_mutex& Initialised(TRTLCriticalSection& cs, const char* routine) {
    if (!cs.Mutex) throw Exception(std::string(routine) + " - critical section is not initialised");
    return *cs.Mutex;
}

}  // namespace

void InitializeCriticalSection(TRTLCriticalSection& cs) {
    // A repeated call destroys the existing mutex and builds another, so no thread may hold it
    // then.
    cs.Mutex.emplace();
}

void EnterCriticalSection(TRTLCriticalSection& cs) {
    Initialised(cs, "EnterCriticalSection").lock();
}

void LeaveCriticalSection(TRTLCriticalSection& cs) {
    Initialised(cs, "LeaveCriticalSection").unlock();
}

void DeleteCriticalSection(TRTLCriticalSection& cs) {
    cs.Mutex.reset();
}

}  // namespace rtl
