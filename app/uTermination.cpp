/*
 * Carries a signal out of its handler into the Qt event loop over a socket pair: the handler sends
 * one byte, the notifier on the read end wakes, and OnSignal runs as ordinary code. The global
 * writeEnd links the handler to the one watch that may exist.
 */
#include "app/uTermination.h"

#include "app/uAppException.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end for the signal handler; -1 while no watch exists. A plain
// int: the handler may touch nothing else.
volatile sig_atomic_t writeEnd = -1;

extern "C" void OnTerminationSignal(int) {
    // The interrupted code may be about to read errno, which send can change.
    const int saved = errno;
    const int fd = writeEnd;
    if (fd >= 0) {
        const char byte = 1;
        // A full socket already holds a request: losing this byte is fine.
        [[maybe_unused]] ssize_t n = send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    errno = saved;
}

}  // namespace

TTerminationWatch::TTerminationWatch(std::function<void()> OnSignal) : onSignal_(std::move(OnSignal)) {
    // On either failure notifier_ stays null, so Active is false and the destructor does nothing.
    if (writeEnd >= 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) {
        fds_[0] = fds_[1] = -1;
        return;
    }
    auto* notifier = new QSocketNotifier(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] {
        char buf[64];
        // Empties the socket, so signals that arrived together run OnSignal once.
        while (read(fds_[0], buf, sizeof buf) > 0) {
        }
        Trapped([this] {
            if (onSignal_) onSignal_();
        });
    });
    notifier_ = notifier;
    // Set before the handlers are installed, so that the first signal finds a descriptor.
    writeEnd = fds_[1];
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals) sigaction(s, &action, nullptr);
}

TTerminationWatch::~TTerminationWatch() {
    if (notifier_ == nullptr) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // Handlers go first, then writeEnd, then the sockets, so that a later signal is not sent to a
    // closed descriptor.
    for (int s : kSignals) sigaction(s, &action, nullptr);
    writeEnd = -1;
    delete notifier_;
    close(fds_[0]);
    close(fds_[1]);
}
