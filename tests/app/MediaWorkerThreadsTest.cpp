// The media worker: a thread that measures queued files and hands each
// result to the receiver's thread. These tests also run under
// ThreadSanitizer.

#include "app/uTMMSystem.h"
#include "app/uTMMSystemThread.h"

#include "EventLoop.h"
#include "MediaClips.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using app_test::Clip;
using app_test::Clips;
using app_test::kClips;

struct Report {
    std::string fileName;
    int seconds, width, height;
    bool onMainThread;
};

// The number of files a stand-in measurement has taken, counted on the
// worker's thread; the test's thread waits for a count. The two-minute limit
// only keeps a fault from hanging the suite.
class MeasuredCount {
public:
    void Add() {
        {
            std::lock_guard<std::mutex> l(lock_);
            ++count_;
        }
        changed_.notify_all();
    }
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> l(lock_);
        return changed_.wait_for(l, std::chrono::minutes(2), [&] { return count_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(MediaWorkerThreads, ReportsEachQueuedFileOnceInOrderOnTheReceiverThread) {
    Clips& clips = Clips::Get();
    ASSERT_TRUE(clips.Ready());
    QObject receiver;
    std::vector<Report> reports;
    auto worker = std::make_unique<TMMSystemThread>(&receiver);
    worker->OnMediaInfo = [&](const std::string& name, int s, int w, int h) {
        reports.push_back({name, s, w, h, QThread::currentThread() == receiver.thread()});
    };
    std::vector<Clip> expected(std::begin(kClips), std::end(kClips));
    expected.push_back({"notvideo.avi", 0, 0, 0});
    expected.push_back({"missing.avi", 0, 0, 0});
    for (const Clip& c : expected) worker->Add(1, clips.Path(c.name));
    worker->Add(1, clips.Path("audio.avi"));   // queued already: ignored
    worker->Add(1, clips.Path("AUDIO.AVI"));   // another Linux name: queued
    expected.push_back({"AUDIO.AVI", 0, 0, 0});
    worker->Add(0, clips.Path("silent.avi"));  // queued already, with either flag
    EXPECT_EQ(worker->QueuedCount(), static_cast<int>(expected.size()));
    worker->Start();
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return reports.size() >= expected.size(); }));
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(reports[i].fileName, clips.Path(expected[i].name));
        EXPECT_EQ(reports[i].seconds, expected[i].seconds) << expected[i].name;
        EXPECT_EQ(reports[i].width, expected[i].width) << expected[i].name;
        EXPECT_EQ(reports[i].height, expected[i].height) << expected[i].name;
        EXPECT_TRUE(reports[i].onMainThread);
    }
    // Measured files may be queued again; flag 0 measures the time only.
    // Reports keep their order, so any second report of an earlier file
    // would arrive before this one.
    worker->Add(0, clips.Path("movie.wmv"));
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return reports.size() > expected.size(); }));
    ASSERT_EQ(reports.size(), expected.size() + 1);
    EXPECT_EQ(reports.back().fileName, clips.Path("movie.wmv"));
    EXPECT_EQ(reports.back().seconds, 2);
    EXPECT_EQ(reports.back().width, 0);
    // The worker has ended (joined): nothing it posted arrives after that.
    worker.reset();
    app_test::ProcessPendingEvents();
    EXPECT_EQ(reports.size(), expected.size() + 1);
}

TEST(MediaWorkerThreads, ShutDownCutsTheMeasurementShortDropsTheQueueAndJoins) {
    QObject receiver;
    std::atomic<int> measured{0};
    std::atomic<bool> secondStarted{false};
    std::atomic<bool> sawCancel{false};
    int reports = 0;
    auto worker = std::make_unique<TMMSystemThread>(&receiver);
    worker->OnMediaInfo = [&](const std::string&, int, int, int) { ++reports; };
    worker->Measure = [&](const std::string&, bool, int& s, int&, int&, const std::atomic<bool>& cancel) {
        s = 1;
        if (++measured == 2) {
            secondStarted = true;
            // Stands for a slow file: runs until the worker is told to end
            // (or, should the worker never say so, gives up after two
            // minutes, and the test fails instead of hanging).
            const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (!cancel.load() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawCancel = cancel.load();
        }
    };
    for (int i = 0; i < 20; ++i) worker->Add(1, "/movies/" + std::to_string(i) + ".avi");
    worker->Start();
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return secondStarted.load() && reports == 1; }));
    worker.reset();  // returns only once the thread has ended
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(measured.load(), 2);
    // The worker has ended: nothing arrives after that, the report of the
    // file cut short included.
    app_test::ProcessPendingEvents();
    EXPECT_EQ(reports, 1);
}

TEST(MediaWorkerThreads, EventsForAReceiverThatHasGoneAreDropped) {
    auto receiver = std::make_unique<QObject>();
    MeasuredCount measured;
    int reports = 0;
    TMMSystemThread worker(receiver.get());
    worker.OnMediaInfo = [&](const std::string&, int, int, int) { ++reports; };
    worker.Measure = [&](const std::string&, bool, int&, int&, int&, const std::atomic<bool>&) { measured.Add(); };
    for (int i = 0; i < 5; ++i) worker.Add(1, "/movies/" + std::to_string(i) + ".avi");
    worker.Start();
    ASSERT_TRUE(measured.WaitFor(5));
    receiver.reset();  // with events queued for it, or about to be
    worker.Add(1, "/movies/late.avi");
    worker.Add(1, "/movies/later.avi");
    // The worker measures one file after the other: once it has taken the
    // last one, it has posted (or dropped) the reports of all the others.
    ASSERT_TRUE(measured.WaitFor(7));
    app_test::ProcessPendingEvents();
    EXPECT_EQ(reports, 0);
}

TEST(MediaWorkerThreads, ANeverStartedWorkerIsFreedAtOnce) {
    TMMSystemThread worker;
    worker.Add(1, "/movies/a.avi");
    EXPECT_EQ(worker.QueuedCount(), 1);
}

}  // namespace
