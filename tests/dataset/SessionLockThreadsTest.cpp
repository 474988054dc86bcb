// The session lock across threads: one section for the whole process,
// entered again by its holder, left by the outermost Unlock only. These
// tests also run under ThreadSanitizer.

#include "dataset/EmberSession.h"
#include "support/ErrorCode.h"
#include "support/SessionDatabases.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace ember;
using namespace ember_test;

// Polls a condition for at most the bound. The bound only keeps a broken
// lock from hanging the run; no assertion depends on how long anything takes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

constexpr std::chrono::milliseconds kChance{50};    // time a waiting thread gets to (wrongly) get in
constexpr std::chrono::milliseconds kBound{10000};  // upper bound of a wait that must end

// A second thread that takes a session's lock, reports what it saw only
// once it holds it, and keeps it until told to let go. Shared, so that a
// thread stuck in a broken lock can be left behind without a dangling state.
struct LockTaker {
    std::atomic<bool> started{false}, acquired{false}, release{false}, done{false};
    std::atomic<int> depthSeen{-1};
    std::atomic<bool> ownerSeen{false};

    static std::thread Run(const std::shared_ptr<LockTaker>& t, TEmberSession* session) {
        return std::thread([t, session] {
            t->started = true;
            session->Lock();
            t->depthSeen = session->LockDepth();
            t->ownerSeen = session->LockedByThisThread();
            t->acquired = true;
            WaitUntil([&] { return t->release.load(); }, kBound);
            session->Unlock();
            t->done = true;
        });
    }
};

// Joins a thread that ended, or leaves behind one that did not (the test
// has failed then) instead of hanging the run.
void Finish(std::thread& th, LockTaker& t) {
    t.release = true;
    if (WaitUntil([&] { return t.done.load(); }, kBound))
        th.join();
    else
        th.detach();
}

TEST(SessionLockThreads, NestedLockOnOneThreadMakesEveryOtherThreadWait) {
    TEmberSession* def = emGetDefaultSession();
    auto other = NewSession("LockOther");
    // The second thread asks for the same session, then for another one:
    // both wait, as there is one section for the whole process.
    for (TEmberSession* asked : {def, other.get()}) {
        SCOPED_TRACE(asked->SessionName());
        def->Lock();
        def->Lock();
        EXPECT_EQ(def->LockDepth(), 2);
        EXPECT_TRUE(def->LockedByThisThread());

        auto taker = std::make_shared<LockTaker>();
        std::thread second = LockTaker::Run(taker, asked);
        ASSERT_TRUE(WaitUntil([&] { return taker->started.load(); }, kBound));
        EXPECT_FALSE(WaitUntil([&] { return taker->acquired.load(); }, kChance)) << "got in while held twice";

        def->Unlock();
        EXPECT_EQ(def->LockDepth(), 1);
        EXPECT_TRUE(def->LockedByThisThread());
        EXPECT_FALSE(WaitUntil([&] { return taker->acquired.load(); }, kChance))
            << "released before the outermost Unlock";
        // The holder enters again while the other thread waits.
        def->Lock();
        EXPECT_EQ(def->LockDepth(), 2);
        def->Unlock();
        EXPECT_FALSE(WaitUntil([&] { return taker->acquired.load(); }, kChance));

        def->Unlock();
        EXPECT_EQ(def->LockDepth(), 0);
        EXPECT_FALSE(def->LockedByThisThread());
        const bool acquired = WaitUntil([&] { return taker->acquired.load(); }, kBound);
        EXPECT_TRUE(acquired) << "the outermost Unlock did not release the section";
        if (acquired) {
            EXPECT_EQ(taker->depthSeen, 1) << "the depth is counted per thread";
            EXPECT_TRUE(taker->ownerSeen);
            EXPECT_FALSE(asked->LockedByThisThread());
            // Now this thread is the one that waits.
            auto third = std::make_shared<LockTaker>();
            std::thread th = LockTaker::Run(third, def);
            EXPECT_FALSE(WaitUntil([&] { return third->acquired.load(); }, kChance));
            Finish(second, *taker);
            EXPECT_TRUE(WaitUntil([&] { return third->acquired.load(); }, kBound));
            Finish(th, *third);
        } else {
            Finish(second, *taker);
        }
    }
}

TEST(SessionLockThreads, UnlockFromAnotherThreadIsIgnored) {
    TEmberSession* def = emGetDefaultSession();
    def->Lock();
    std::thread([&] { def->Unlock(); }).join();
    EXPECT_EQ(def->LockDepth(), 1);
    EXPECT_TRUE(def->LockedByThisThread());
    def->Unlock();
}

TEST(SessionLockThreads, FailedActivationReleasesTheLock) {
    auto nameless = NewSession("");
    nameless->SetName("Session9");
    std::string message;
    EXPECT_EQ(ErrorCode([&] { nameless->Lock(); }, &message), 1076);
    EXPECT_EQ(message, "Session9: Session name missing - Native error: 01076");
    EXPECT_FALSE(nameless->Active());
    EXPECT_EQ(nameless->LockDepth(), 0);
    EXPECT_FALSE(nameless->LockedByThisThread());
    // Another thread gets the section at once.
    auto taker = std::make_shared<LockTaker>();
    std::thread th = LockTaker::Run(taker, emGetDefaultSession());
    EXPECT_TRUE(WaitUntil([&] { return taker->acquired.load(); }, kBound)) << "the section was left held";
    Finish(th, *taker);

    // Failing inside an outer Lock leaves the section exactly once: the
    // outer Lock still holds it, and its Unlock releases it.
    TEmberSession* def = emGetDefaultSession();
    def->Lock();
    EXPECT_EQ(ErrorCode([&] { nameless->Lock(); }), 1076);
    EXPECT_EQ(def->LockDepth(), 1);
    auto waiting = std::make_shared<LockTaker>();
    std::thread th2 = LockTaker::Run(waiting, def);
    EXPECT_FALSE(WaitUntil([&] { return waiting->acquired.load(); }, kChance)) << "the failed Lock left too often";
    def->Unlock();
    EXPECT_TRUE(WaitUntil([&] { return waiting->acquired.load(); }, kBound));
    Finish(th2, *waiting);
}

}  // namespace
