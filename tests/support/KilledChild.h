#pragma once
// A process killed with SIGKILL right after some work returned, with every
// table it opened still open: what a user's kill or a crash leaves.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace ember_test {

// Runs work in a forked child, which calls killHere last, with everything
// it opened still open: the child tells the parent and waits there, and the
// parent kills it with SIGKILL. True when work reached killHere and the
// child was then killed; false when work raised or returned, or the child
// ended on its own. The child runs no test framework code or static
// destructors: work reports a failure by raising.
inline bool RunInChildThenKill(const std::function<void(const std::function<void()>& killHere)>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        const std::function<void()> killHere = [&] {
            const char done = 1;
            if (::write(fds[1], &done, 1) != 1) ::_exit(2);
            for (;;) ::pause();
        };
        try {
            work(killHere);
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(4);
    }
    ::close(fds[1]);
    char done = 0;
    const bool told = ::read(fds[0], &done, 1) == 1;
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return told && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace ember_test
