#pragma once
// Tests that look at memory the process's background worker faults in wait
// for it to finish first.

#include "platform/LargePages.h"

#include <chrono>
#include <thread>

namespace ember_test {

// Waits until the background worker has nothing left, a few seconds at
// most; false when it still has.
inline bool WaitForBackgroundFaults() {
    for (int k = 0; k < 5000 && rtl::BackgroundFaultBytes() > 0; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return rtl::BackgroundFaultBytes() == 0;
}

}  // namespace ember_test
