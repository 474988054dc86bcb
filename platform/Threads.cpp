#include "platform/Threads.h"

#include <condition_variable>
#include <mutex>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rtl {

namespace {

// Threads that free themselves, counted so that shut-down can wait for them.
// Never freed: such a thread may end after static destructors have run.
struct SelfFreeing {
    std::mutex lock;
    std::condition_variable gone;
    int running = 0;
};

SelfFreeing& SelfFreeingThreads() {
    static SelfFreeing* threads = new SelfFreeing;
    return *threads;
}

// Linux keeps a nice value per thread; only lowering the priority needs no
// privileges, so the higher levels are left alone.
void ApplyPriority(TThreadPriority priority) {
    if (priority == tpIdle) {
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
        return;
    }
    int raise = priority == tpLowest ? 10 : priority == tpLower ? 5 : 0;
    if (raise == 0) return;
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return;
    setpriority(PRIO_PROCESS, tid, nice + raise > 19 ? 19 : nice + raise);
}

}  // namespace

TThread::~TThread() {
    if (thread_.joinable()) StopAndWait();
}

void TThread::Start() {
    if (started_) return;
    started_ = true;
    // Once the new thread runs, a self-freeing object may be gone at any
    // moment: read everything needed before.
    bool selfFreeing = freeOnTerminate_;
    if (selfFreeing) {
        std::lock_guard<std::mutex> l(SelfFreeingThreads().lock);
        ++SelfFreeingThreads().running;
    }
    try {
        std::thread t(Run, this);
        if (selfFreeing)
            t.detach();
        else
            thread_ = std::move(t);
    } catch (...) {
        started_ = false;
        if (selfFreeing) {
            std::lock_guard<std::mutex> l(SelfFreeingThreads().lock);
            --SelfFreeingThreads().running;
            SelfFreeingThreads().gone.notify_all();
        }
        throw;
    }
}

void TThread::Run(TThread* self) {
    ApplyPriority(self->priority_);
    try {
        self->Execute();
    } catch (...) {
        self->fatal_ = std::current_exception();
    }
    if (self->freeOnTerminate_) {
        { std::lock_guard<std::mutex> wait(self->terminateLock_); }
        delete self;
        SelfFreeing& s = SelfFreeingThreads();
        std::lock_guard<std::mutex> l(s.lock);
        --s.running;
        s.gone.notify_all();
    }
}

void TThread::Terminate() {
    std::lock_guard<std::mutex> l(terminateLock_);
    terminated_.store(true, std::memory_order_release);
    TerminatedSet();
}

void TThread::WaitFor() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TThread::StopAndWait() {
    Terminate();
    WaitFor();
}

void TThread::WaitForSelfFreeing() {
    SelfFreeing& s = SelfFreeingThreads();
    std::unique_lock<std::mutex> l(s.lock);
    s.gone.wait(l, [&] { return s.running == 0; });
}

}  // namespace rtl
