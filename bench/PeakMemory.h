#pragma once
// Peak memory of a benchmark's work, to print beside its peer's.
//
// RunInChild runs a piece of work in a forked child process and hands back
// what the work returned (a text) with the child's peak resident set size,
// read from the kernel's accounting when the child is reaped (wait4). Each
// run starts from the parent's memory, so two engines measured this way do
// not see each other's caches or leftovers; whatever the parent had resident
// before the fork counts in both alike. The work must start and stop any
// engine it uses itself: the child leaves with _exit, without the parent's
// exit handlers.
//
// ResetPeakRss and PeakRssKiB measure within one process instead (the
// kernel's high-water mark VmHWM, reset through /proc/self/clear_refs).
//
// Linux only. Not thread-safe: the parent must not run other threads while
// it forks.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

struct ChildRun {
    std::string Output;  // what the work returned
    long PeakKiB = 0;    // the child's peak resident set size
};

// Runs Work in a forked child. Returns its text and the child's peak RSS;
// raises std::runtime_error with the child's error text when Work raised or
// the child died.
inline ChildRun RunInChild(const std::function<std::string()>& work) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        close(pipeFds[0]);
        std::string out;
        int code = 0;
        try {
            out = work();
        } catch (const std::exception& e) {
            out = e.what();
            code = 1;
        } catch (...) {
            out = "unknown error";
            code = 1;
        }
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(pipeFds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        close(pipeFds[1]);
        std::fflush(nullptr);
        _exit(code);
    }
    close(pipeFds[1]);
    ChildRun run;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.Output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    run.PeakKiB = usage.ru_maxrss;  // kilobytes on Linux
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the measured child failed: " +
                                 (run.Output.empty() ? std::string("status ") + std::to_string(status) : run.Output));
    return run;
}

// Starts a new peak for this process (the kernel's VmHWM falls to the
// current resident size). False when the kernel does not allow it.
inline bool ResetPeakRss() {
    std::ofstream f("/proc/self/clear_refs");
    if (!f) return false;
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

// A size line of /proc/self/status ("VmHWM:", "VmRSS:") in KiB; 0 when it
// cannot be read.
inline long StatusKiB(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return 0;
}

// This process's peak resident set size since its start or the last
// ResetPeakRss, in KiB; 0 when it cannot be read.
inline long PeakRssKiB() { return StatusKiB("VmHWM:"); }

// This process's resident set size now, in KiB; 0 when it cannot be read.
// A forked child's peak counts what its parent had resident at the fork.
inline long CurrentRssKiB() { return StatusKiB("VmRSS:"); }
