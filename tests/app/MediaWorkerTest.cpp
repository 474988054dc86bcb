#include "app/uTMMSystem.h"
#include "app/uTMMSystemThread.h"

#include "EventLoop.h"
#include "support/FileBytes.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Clip {
    const char* name;
    int seconds;
    int width;
    int height;
};

// Made by the ffmpeg command-line tool once for the suites below; lengths
// lie half-way between whole seconds, so rounding down is unambiguous.
const Clip kClips[] = {
    {"audio.avi", 3, 320, 240},
    {"movie.mpg", 5, 352, 288},
    {"movie.wmv", 2, 640, 360},
    {"silent.avi", 4, 176, 144},
};

class Clips {
public:
    static Clips& Get() {
        static Clips clips;  // made once, removed at exit
        return clips;
    }
    const std::string& Folder() const { return dir_.Path(); }
    std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
    bool Ready() const { return ready_; }

private:
    Clips() {
        const std::string d = dir_.Path();
        const std::string f = "ffmpeg -nostdin -v error -y ";
        auto video = [](const char* size, const char* secs) {
            return std::string("-f lavfi -i testsrc=size=") + size + ":rate=25:duration=" + secs + " ";
        };
        auto tone = [](const char* secs) { return std::string("-f lavfi -i sine=duration=") + secs + " "; };
        ready_ =
            std::system((f + video("320x240", "3.5") + tone("3.5") + "-c:v mpeg4 -c:a mp2 -shortest " + d +
                         "/audio.avi").c_str()) == 0 &&
            std::system((f + video("352x288", "5.5") + tone("5.5") + "-c:v mpeg1video -c:a mp2 -f mpeg " + d +
                         "/movie.mpg").c_str()) == 0 &&
            std::system((f + video("640x360", "2.5") + tone("2.5") + "-c:v wmv2 -c:a wmav2 " + d + "/movie.wmv")
                            .c_str()) == 0 &&
            std::system((f + video("176x144", "4.5") + "-an -c:v mpeg4 " + d + "/silent.avi").c_str()) == 0;
        // Cut inside its header: the container cannot even be opened.
        ember_test::WriteFileBytes(d + "/truncated.avi", ember_test::ReadFileBytes(d + "/audio.avi").substr(0, 300));
        ember_test::WriteFileBytes(d + "/notvideo.avi", "This is a text file, not a movie.\n");
        ember_test::WriteFileBytes(d + "/empty.mpg", "");
    }
    ember_test::TempFolder dir_;
    bool ready_ = false;
};

TEST(MediaInfo, MeasuresGeneratedClipsAndRefusesBrokenFiles) {
    Clips& clips = Clips::Get();
    ASSERT_TRUE(clips.Ready()) << "the ffmpeg tool could not make the test clips";
    std::vector<Clip> cases(std::begin(kClips), std::end(kClips));
    for (const char* broken : {"truncated.avi", "notvideo.avi", "empty.mpg", "missing.avi"})
        cases.push_back({broken, 0, 0, 0});
    for (const Clip& c : cases) {
        int seconds = -1, width = -1, height = -1;
        TMMSystem::GetMediaInfo(clips.Path(c.name), seconds, width, height);
        EXPECT_EQ(seconds, c.seconds) << c.name;
        EXPECT_EQ(width, c.width) << c.name;
        EXPECT_EQ(height, c.height) << c.name;
        int duration = -1;
        TMMSystem::GetDuration(clips.Path(c.name), duration);
        EXPECT_EQ(duration, c.seconds) << c.name;
    }
}

TEST(MediaInfo, NamesAreLocalFilesOnly) {
    Clips& clips = Clips::Get();
    ASSERT_TRUE(clips.Ready());
    // A colon in a Linux name is not a protocol, and a URL is not a file.
    std::string colon = clips.Path("a:b.avi");
    ember_test::WriteFileBytes(colon, ember_test::ReadFileBytes(clips.Path("silent.avi")));
    int seconds = 0, width = 0, height = 0;
    TMMSystem::GetMediaInfo(colon, seconds, width, height);
    EXPECT_EQ(width, 176);
    TMMSystem::GetMediaInfo("http://127.0.0.1:1/movie.avi", seconds, width, height);
    EXPECT_EQ(seconds + width + height, 0);
}

TEST(MediaInfo, AnAbortedMeasurementGivesZero) {
    Clips& clips = Clips::Get();
    ASSERT_TRUE(clips.Ready());
    std::atomic<bool> cancel{true};
    int seconds = -1, width = -1, height = -1;
    TMMSystem::GetMediaInfo(clips.Path("movie.mpg"), seconds, width, height, &cancel);
    EXPECT_EQ(seconds + width + height, 0);
}

struct Report {
    std::string fileName;
    int seconds, width, height;
    bool onMainThread;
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
    worker->Add(0, clips.Path("movie.wmv"));
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return reports.size() > expected.size(); }));
    EXPECT_EQ(reports.back().seconds, 2);
    EXPECT_EQ(reports.back().width, 0);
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
            // Stands for a slow file: runs until the worker is told to end.
            while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawCancel = true;
        }
    };
    for (int i = 0; i < 20; ++i) worker->Add(1, "/movies/" + std::to_string(i) + ".avi");
    worker->Start();
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return secondStarted.load() && reports == 1; }));
    worker.reset();  // returns only once the thread has ended
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(measured.load(), 2);
    app_test::ProcessPendingEvents();
    EXPECT_EQ(reports, 1);  // the first file's; none for the one cut short
}

TEST(MediaWorkerThreads, EventsForAReceiverThatHasGoneAreDropped) {
    auto receiver = std::make_unique<QObject>();
    std::atomic<int> measured{0};
    int reports = 0;
    TMMSystemThread worker(receiver.get());
    worker.OnMediaInfo = [&](const std::string&, int, int, int) { ++reports; };
    worker.Measure = [&](const std::string&, bool, int&, int&, int&, const std::atomic<bool>&) { ++measured; };
    for (int i = 0; i < 5; ++i) worker.Add(1, "/movies/" + std::to_string(i) + ".avi");
    worker.Start();
    while (measured.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    receiver.reset();  // with events queued for it, or about to be
    worker.Add(1, "/movies/late.avi");
    while (worker.QueuedCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    app_test::ProcessPendingEvents();
    EXPECT_EQ(reports, 0);
}

TEST(MediaWorkerThreads, ANeverStartedWorkerIsFreedAtOnce) {
    TMMSystemThread worker;
    worker.Add(1, "/movies/a.avi");
    EXPECT_EQ(worker.QueuedCount(), 1);
}

}  // namespace
