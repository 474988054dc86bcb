/*
 * Tests the thread class through its life: start, request to stop, join, kept exception, priority
 * and self-deletion, and then a locked list filled from two threads. Probe waits on a condition
 * variable until it is told to end, and EndsAtOnce spins on the flag to provoke a race with
 * Terminate. Terminate sets the flag and calls TerminatedSet, which is where Probe wakes its
 * waiting Execute.
 */
#include "platform/Classes.h"
#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

class Probe : public rtl::TThread {
public:
    explicit Probe(std::atomic<int>* freed = nullptr) : freed_(freed) {}
    ~Probe() override {
        // The thread has to end here, while the mutex and the condition variable it uses still
        // exist; members are destroyed after this body.
        StopAndWait();
        if (freed_ != nullptr) ++*freed_;
    }
    // Outside the nice range of -20 to 19, so a value never written cannot pass for a real one.
    std::atomic<int> nice{-100};
    // The plain fields are not synchronised, so they are set before Start.
    bool waitForEnd = false;
    bool fail = false;
    // Set when Execute returns after being asked to stop.
    std::atomic<bool>* stopped = nullptr;

protected:
    void Execute() override {
        errno = 0;
        // Linux keeps a nice value per thread, so the kernel's thread id is passed to read that of
        // this thread.
        nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        if (fail) throw std::runtime_error("boom");
        std::unique_lock<std::mutex> l(lock_);
        // The condition is tested before sleeping, so a Terminate that came before this point is
        // not missed.
        wake_.wait(l, [&] { return !waitForEnd || Terminated(); });
        if (stopped != nullptr) *stopped = Terminated();
    }
    void TerminatedSet() override {
        // Taking the lock keeps the notification from falling between the test of the condition
        // and the sleep, where it would be lost.
        std::lock_guard<std::mutex> l(lock_);
        wake_.notify_all();
    }

private:
    std::atomic<int>* freed_;
    std::mutex lock_;
    std::condition_variable wake_;
};

TEST(TThreadThreads, TerminateWakesTheThreadAndWaitForJoinsIt) {
    Probe p;
    p.waitForEnd = true;
    p.Start();
    EXPECT_FALSE(p.Terminated());
    p.Terminate();
    p.WaitFor();
    EXPECT_TRUE(p.Terminated());
    EXPECT_EQ(p.FatalException(), nullptr);
}

TEST(TThreadThreads, LowestPriorityRaisesTheNiceValueOfThatThreadOnly) {
    int before = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    Probe p;
    p.SetPriority(rtl::tpLowest);
    p.Start();
    p.WaitFor();
    // Ten steps above the starting value, capped at 19: 0 gives 10, and 12 gives 19 rather than
    // 22.
    EXPECT_EQ(p.nice.load(), before + 10 > 19 ? 19 : before + 10);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), before);
}

TEST(TThreadThreads, AnExceptionInExecuteIsKeptNotRaised) {
    Probe p;
    p.fail = true;
    p.Start();
    p.WaitFor();
    EXPECT_NE(p.FatalException(), nullptr);
}

TEST(TThreadThreads, SelfFreeingThreadsDeleteThemselvesAndCanBeAwaited) {
    std::atomic<int> freed{0};
    for (int i = 0; i < 8; ++i) {
        auto* p = new Probe(&freed);
        p->SetFreeOnTerminate(true);
        // From here the thread may delete itself at any moment, so p must not be touched again.
        p->Start();
    }
    // The threads count into a local variable, so they must all be gone before it leaves scope.
    rtl::TThread::WaitForSelfFreeing();
    EXPECT_EQ(freed.load(), 8);
}

// A thread that ends, and frees itself, as soon as it sees the flag, while
// the Terminate that set it is still in TerminatedSet.
class EndsAtOnce : public rtl::TThread {
public:
    ~EndsAtOnce() override { StopAndWait(); }
    std::atomic<bool> running{false};

protected:
    void Execute() override {
        // Lets the test hold back Terminate until Execute is really running.
        running = true;
        while (!Terminated()) std::this_thread::yield();
    }
    void TerminatedSet() override {
        // Only the first call lingers (the destructor's own Terminate
        // would otherwise hold the thread back as long).
        if (lingered_.exchange(true)) return;
        // Gives the thread time to see the flag and reach its own deletion while this call is
        // still using the object.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++wakes_;  // the object must still exist here
    }

private:
    std::atomic<bool> lingered_{false};
    std::atomic<int> wakes_{0};
};

TEST(TThreadThreads, ASelfFreeingThreadOutlivesTheTerminateThatEndsIt) {
    auto* t = new EndsAtOnce;
    t->SetFreeOnTerminate(true);
    t->Start();
    while (!t->running) std::this_thread::yield();
    t->Terminate();
    rtl::TThread::WaitForSelfFreeing();
}

TEST(TThreadThreads, ADestructorStopsARunningThread) {
    std::atomic<bool> stopped{false};
    auto p = std::make_unique<Probe>();
    p->waitForEnd = true;
    p->stopped = &stopped;
    p->Start();
    // The thread has ended when this returns, so the flag read next is final.
    p.reset();  // would hang or abort without the stop
    EXPECT_TRUE(stopped);
}

}  // namespace

TEST(ClassesThreads, ThreadListIgnoresDuplicatesAndSerialisesThreads) {
    std::vector<int> values(2000);
    // The list holds pointers into values, which therefore must not be resized.
    rtl::TThreadList<int> list;
    list.Add(&values[0]);
    list.Add(&values[0]);
    EXPECT_EQ(list.Lock()->Count(), 1);
    list.SetDuplicates(rtl::dupError);
    EXPECT_THROW(list.Add(&values[0]), rtl::EListError);
    // Without this the first adder would meet &values[0] again and throw inside its thread.
    list.Clear();

    auto adder = [&](int from) {
        for (int i = from; i < from + 1000; ++i) list.Add(&values[static_cast<std::size_t>(i)]);
    };
    // The ranges 0 to 999 and 1000 to 1999 do not overlap, so a count below 2000 would mean a lost
    // insertion.
    std::thread t1(adder, 0), t2(adder, 1000);
    t1.join();
    t2.join();
    rtl::TList<int>& locked = list.LockList();
    EXPECT_EQ(locked.Count(), 2000);
    list.UnlockList();
}
