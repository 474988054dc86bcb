// Real playback: the program's player plays generated clips to their end in
// an X server of its own (Xvfb). The window tests run off screen, where a
// video output cannot be made, so the test program runs these tests again
// under xvfb-run and reads the result from its exit status.

#include "app/uFraTheater.h"
#include "app/uFrmMain.h"
#include "app/uQtPlayerControl.h"

#include "EventLoop.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QGuiApplication>
#include <QMediaDevices>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// The program's player, with every state it raises noted.
class RecordingPlayer : public TPlayerControl {
public:
    explicit RecordingPlayer(std::vector<int>& states) : states_(states), inner_(std::make_unique<TQtPlayerControl>()) {
        inner_->OnPlayStateChange = [this](int media, int state) {
            states_.push_back(state);
            if (OnPlayStateChange) OnPlayStateChange(media, state);
        };
    }
    QWidget* Widget() override { return inner_->Widget(); }
    int Open(const std::string& Path) override { return inner_->Open(Path); }
    void Play() override { inner_->Play(); }
    void Stop() override { inner_->Stop(); }
    void SetFullScreen(bool On) override { inner_->SetFullScreen(On); }
    bool FullScreen() const override { return inner_->FullScreen(); }

private:
    std::vector<int>& states_;
    std::unique_ptr<TQtPlayerControl> inner_;
};

std::string SelfPath() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Runs the PlaybackUnderX tests in a new X server; Env is put before the
// command. The exit status of the run.
int RunUnderX(const std::string& Env) {
    // Qt Multimedia's PulseAudio code leaks its context when no sound server
    // answers, so these runs do not look for leaks; the window tests, which
    // never start Qt Multimedia, do.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string noLeaks = "ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":detect_leaks=0' ";
    const std::string command = "env " + noLeaks + Env + " QT_QPA_PLATFORM=xcb xvfb-run -a -s '-screen 0 800x600x24' '" +
                                SelfPath() + "' --gtest_filter='PlaybackUnderX.*'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Playback, GeneratedClipsPlayToTheirEndInAnXServer) {
    if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "already under X";
    ASSERT_EQ(std::system("command -v xvfb-run >/dev/null"), 0) << "xvfb-run is missing (package xvfb)";
    EXPECT_EQ(RunUnderX("LUMETRA_TEST_AUDIO=any"), 0);
    // No sound server and no sound card: the movies still play, silently.
    EXPECT_EQ(RunUnderX("LUMETRA_TEST_AUDIO=none PULSE_SERVER=unix:/nonexistent PIPEWIRE_REMOTE=/nonexistent "
                        "ALSA_CONFIG_PATH=/dev/null"),
              0);
}

class PlaybackUnderX : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under X only (see Playback)";
    }
    // A clip of 3 seconds made by the ffmpeg tool.
    std::string MakeClip(const std::string& name, bool withAudio) {
        const std::string path = dir_.Path() + "/" + name;
        std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=3 ";
        if (withAudio) command += "-f lavfi -i sine=duration=3 -c:a mp2 ";
        command += "-c:v mpeg4 " + path;
        return std::system(command.c_str()) == 0 ? path : std::string();
    }

    ember_test::TempFolder dir_;
};

TEST_F(PlaybackUnderX, AClipPlaysToItsEndAndTheButtonReturnsToPlay) {
    const char* audio = std::getenv("LUMETRA_TEST_AUDIO");
    if (audio != nullptr && std::string(audio) == "none") {
        EXPECT_TRUE(QMediaDevices::defaultAudioOutput().isNull()) << "an audio device is still there";
    }
    for (bool withAudio : {true, false}) {
        const std::string clip = MakeClip(withAudio ? "sound.avi" : "silent.avi", withAudio);
        ASSERT_FALSE(clip.empty()) << "the ffmpeg tool could not make the clip";
        std::vector<int> states;
        TfrmMain form(nullptr, std::make_unique<RecordingPlayer>(states));
        form.show();
        form.PlayMovie(clip);
        EXPECT_TRUE(form.Playing());
        ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !form.Playing(); })) << clip;
        EXPECT_NE(std::find(states.begin(), states.end(), TPlayerControl::psPlaying), states.end()) << clip;
        EXPECT_NE(std::find(states.begin(), states.end(), TPlayerControl::psMediaEnded), states.end()) << clip;
        EXPECT_EQ(form.spdPlayFile->toolTip(), "Play Movie");
    }
}

TEST_F(PlaybackUnderX, ANewMovieReplacesTheOldOneAndABrokenFileEndsAsStopped) {
    const std::string first = MakeClip("first.avi", true), second = MakeClip("second.avi", false);
    ASSERT_FALSE(first.empty() || second.empty()) << "the ffmpeg tool could not make the clips";
    std::vector<int> states;
    TfrmMain form(nullptr, std::make_unique<RecordingPlayer>(states));
    form.show();
    form.PlayMovie(first);
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] {
        return std::find(states.begin(), states.end(), TPlayerControl::psPlaying) != states.end();
    }));
    // The first movie stops as the second one is loaded; the button stays
    // on Stop until the second one has ended.
    form.MovieStopped();
    form.PlayMovie(second);
    states.clear();
    // The player reports in order: once the second movie plays, the first
    // one's stop has been handled.
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] {
        return std::find(states.begin(), states.end(), TPlayerControl::psPlaying) != states.end();
    }));
    EXPECT_TRUE(form.Playing());
    EXPECT_EQ(form.spdPlayFile->toolTip(), "Stop Movie");
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !form.Playing(); }));
    EXPECT_NE(std::find(states.begin(), states.end(), TPlayerControl::psMediaEnded), states.end());

    // The same movie once more plays again from its start.
    states.clear();
    form.PlayMovie(second);
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !form.Playing(); }));
    EXPECT_NE(std::find(states.begin(), states.end(), TPlayerControl::psPlaying), states.end());
    EXPECT_NE(std::find(states.begin(), states.end(), TPlayerControl::psMediaEnded), states.end());

    // A file the player cannot play: the button returns to Play.
    const std::string broken = dir_.Path() + "/broken.avi";
    ASSERT_EQ(std::system(("echo 'not a movie' > " + broken).c_str()), 0);
    form.PlayMovie(broken);
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !form.Playing(); }));
    EXPECT_EQ(form.spdPlayFile->toolTip(), "Play Movie");
}

}  // namespace
