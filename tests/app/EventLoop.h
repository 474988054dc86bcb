#pragma once
// Runs the Qt event loop until a condition holds. The limit only keeps a
// broken build from hanging; no test depends on how fast anything is.

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QEventLoop>

namespace app_test {

inline bool ProcessEventsUntil(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Delivers whatever is queued already.
inline void ProcessPendingEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
}

}  // namespace app_test
