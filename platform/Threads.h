#pragma once
// The class library's thread: an object whose Execute runs in a thread of
// its own. It is made suspended and runs from Start. Terminate only asks it
// to end; Execute looks at Terminated() and returns. A thread that frees
// itself (FreeOnTerminate) deletes its object after Execute returns and must
// not be touched once it may have ended.
//
// C++ runs a derived destructor before the base one, so a derived class
// whose thread may still be running stops it at the top of its own
// destructor (StopAndWait); the base destructor only repeats that as a last
// resort.

#include "platform/Classes.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace rtl {

// tpLower and tpLowest raise the thread's nice value by 5 and by 10 (the
// lowest normal priority), tpIdle runs it only when the processor is idle;
// the higher ones need privileges on Linux and leave the priority unchanged.
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread : public TObject {
public:
    TThread() = default;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    ~TThread() override;

    // Runs Execute in a new thread; once only. Raises std::system_error when
    // the system refuses a thread (nothing runs then, and a thread that frees
    // itself stays the caller's to delete).
    void Start();
    // Asks the thread to end: Terminated() becomes true and TerminatedSet runs
    // on the calling thread. Safe from any thread while the object exists; a
    // thread that frees itself waits until a running Terminate has returned.
    void Terminate();
    bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
    // The flag itself, for waits and callbacks that poll it.
    const std::atomic<bool>& TerminatedFlag() const noexcept { return terminated_; }
    // Waits until Execute has returned; at once when never started. Not for
    // threads that free themselves.
    void WaitFor();

    // Set before Start.
    void SetFreeOnTerminate(bool value) { freeOnTerminate_ = value; }
    bool FreeOnTerminate() const { return freeOnTerminate_; }
    // Set before Start; applied as the thread begins.
    void SetPriority(TThreadPriority value) { priority_ = value; }
    TThreadPriority Priority() const { return priority_; }

    // What escaped Execute, if anything (valid after WaitFor).
    std::exception_ptr FatalException() const { return fatal_; }

    // Waits until every started thread that frees itself has gone: the last
    // step of a program's shut-down, and of tests.
    static void WaitForSelfFreeing();

protected:
    virtual void Execute() = 0;
    // Called by Terminate, for threads that must wake from a wait.
    virtual void TerminatedSet() {}
    // Terminate and WaitFor; derived destructors call it first.
    void StopAndWait();

private:
    static void Run(TThread* self);

    std::thread thread_;
    std::atomic<bool> terminated_{false};
    // Held by Terminate while it sets the flag and calls TerminatedSet: the
    // thread may end as soon as it sees the flag, and one that frees itself
    // must not be deleted under a Terminate still using it.
    std::mutex terminateLock_;
    std::exception_ptr fatal_;
    bool freeOnTerminate_ = false;
    bool started_ = false;
    TThreadPriority priority_ = tpNormal;
};

}  // namespace rtl
