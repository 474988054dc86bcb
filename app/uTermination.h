#pragma once
// A request to end the program from outside (SIGTERM when the desktop
// session ends, SIGINT from a terminal, SIGHUP when the terminal goes) runs
// a handler on the user-interface thread, so that the program shuts down in
// its own order and the catalog is flushed and closed rather than cut off.

#include <functional>

class QObject;

class TTerminationWatch {
public:
    // From now on the three signals run OnSignal from the event loop of the
    // calling thread (the user-interface thread). One watch at a time.
    explicit TTerminationWatch(std::function<void()> OnSignal);
    // Restores the signals' default actions.
    ~TTerminationWatch();
    TTerminationWatch(const TTerminationWatch&) = delete;
    TTerminationWatch& operator=(const TTerminationWatch&) = delete;

    // False when the signals could not be watched (they keep their default
    // actions).
    bool Active() const { return notifier_ != nullptr; }

private:
    std::function<void()> onSignal_;
    QObject* notifier_ = nullptr;  // a QSocketNotifier on the read end
    int fds_[2] = {-1, -1};
};
