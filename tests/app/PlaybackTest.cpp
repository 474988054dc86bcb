// Real playback: the program's player plays generated clips to their end in
// an X server of its own (Xvfb). The window tests run off screen, where a
// video output cannot be made, so the test program runs these tests again
// under xvfb-run and reads the result from its exit status.

#include "app/uFraTheater.h"
#include "app/uFrmMain.h"
#include "app/uQtPlayerControl.h"

#include "EventLoop.h"
#include "support/FileBytes.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QGuiApplication>
#include <QLabel>
#include <QMediaDevices>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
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

TEST(PlayerFailureText, NamesTheFileAndWhyItCannotBePlayed) {
    ember_test::TempFolder dir;
    const std::string d = dir.Path();
    ember_test::WriteFileBytes(d + "/notes.avi", "This is a text file, not a movie.\n");
    ember_test::WriteFileBytes(d + "/empty.avi", "");
    std::filesystem::create_directory(d + "/folder.avi");
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {d + "/gone.avi", "The file was not found: it may have been moved, renamed or deleted."},
        {d + "/notes.avi/x.avi", "The file was not found: it may have been moved, renamed or deleted."},
        {d + "/folder.avi", "This is a folder, not a movie file."},
        {d + "/empty.avi", "The file is empty."},
        {d + "/notes.avi", "The file is not a movie that can be played here (Could not determine type of stream)."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TQtPlayerControl::FailureTextFor(c.path, "Could not determine type of stream."),
                  "Cannot play this movie:\n" + c.path + "\n\n" + c.reason);
    EXPECT_EQ(TQtPlayerControl::FailureTextFor(d + "/notes.avi", ""),
              "Cannot play this movie:\n" + d + "/notes.avi\n\nThe file is not a movie that can be played here.");
    if (geteuid() != 0) {  // root reads every file
        ember_test::WriteFileBytes(d + "/locked.avi", "x");
        std::filesystem::permissions(d + "/locked.avi", std::filesystem::perms::none);
        EXPECT_NE(TQtPlayerControl::FailureTextFor(d + "/locked.avi", "").find("permission denied"), std::string::npos);
    }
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
    // A clip of Seconds seconds (3 by default) made by the ffmpeg tool.
    std::string MakeClip(const std::string& name, bool withAudio, int Seconds = 3) {
        const std::string path = dir_.Path() + "/" + name;
        const std::string secs = std::to_string(Seconds);
        std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25:duration=" + secs + " ";
        if (withAudio) command += "-f lavfi -i sine=duration=" + secs + " -c:a mp2 ";
        command += "-c:v mpeg4 " + path;
        return std::system(command.c_str()) == 0 ? path : std::string();
    }

    // Lets the Theater view's start (a second after the load) happen.
    static void WaitForStartTimer(TfrmMain& form) {
        ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !form.fraTheater1->tmrPlay->isActive(); }));
        app_test::ProcessPendingEvents();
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

TEST_F(PlaybackUnderX, AFileThatCannotBePlayedSaysWhyAndThePlayerGoesIdle) {
    const std::string clip = MakeClip("good.avi", false);
    ASSERT_FALSE(clip.empty()) << "the ffmpeg tool could not make the clip";
    const std::string d = dir_.Path();
    ember_test::WriteFileBytes(d + "/notes.avi", "This is a text file, not a movie.\n");
    ember_test::WriteFileBytes(d + "/empty.avi", "");
    std::filesystem::create_directory(d + "/folder.avi");
    std::vector<int> states;
    TfrmMain form(nullptr, std::make_unique<RecordingPlayer>(states));
    form.show();
    QWidget* panel = form.fraTheater1->pnlPlayer->findChild<QWidget*>("wmpPlayer");
    ASSERT_NE(panel, nullptr);
    auto* message = panel->findChild<QLabel*>("lblMessage");
    auto* picture = panel->findChild<QWidget*>("vidPicture");
    auto* playPause = panel->findChild<QToolButton*>("btnPlayPause");
    auto* time = panel->findChild<QLabel*>("lblTime");
    ASSERT_TRUE(message && picture && playPause && time);
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {
        {d + "/moved away.avi", "was not found"},
        {d + "/notes.avi", "is not a movie"},
        {d + "/empty.avi", "is empty"},
        {d + "/folder.avi", "is a folder"},
    };
    for (const Case& c : cases) {
        states.clear();
        form.PlayMovie(c.path);
        ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !form.Playing(); })) << c.path;
        EXPECT_EQ(std::count(states.begin(), states.end(), TPlayerControl::psStopped), 1) << c.path;
        EXPECT_TRUE(message->isVisible()) << c.path;
        EXPECT_FALSE(picture->isVisible()) << c.path;
        const std::string text = message->text().toStdString();
        EXPECT_NE(text.find(c.path), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        // Idle: nothing to play, no time; the start that follows the load
        // changes nothing.
        WaitForStartTimer(form);
        EXPECT_FALSE(playPause->isEnabled());
        EXPECT_EQ(time->text(), "00:00:00 / 00:00:00");
        EXPECT_EQ(std::count(states.begin(), states.end(), TPlayerControl::psPlaying), 0) << c.path;
        EXPECT_FALSE(form.Playing());
    }
    // The next movie plays, and the message gives way to its picture.
    states.clear();
    form.PlayMovie(clip);
    EXPECT_FALSE(message->isVisible());
    EXPECT_TRUE(picture->isVisible());
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !form.Playing(); }));
    EXPECT_NE(std::find(states.begin(), states.end(), TPlayerControl::psMediaEnded), states.end());
}

TEST_F(PlaybackUnderX, TheTransportBarAndTheKeysDriveThePlayerInTheWindowAndInFullScreen) {
    const std::string clip = MakeClip("long.avi", true, 30);
    ASSERT_FALSE(clip.empty()) << "the ffmpeg tool could not make the clip";
    std::vector<int> states;
    TfrmMain form(nullptr, std::make_unique<RecordingPlayer>(states));
    form.show();
    QWidget* panel = form.fraTheater1->pnlPlayer->findChild<QWidget*>("wmpPlayer");
    ASSERT_NE(panel, nullptr);
    auto* bar = panel->findChild<QWidget*>("pnlTransport");
    auto* playPause = panel->findChild<QToolButton*>("btnPlayPause");
    auto* stop = panel->findChild<QToolButton*>("btnStop");
    auto* position = panel->findChild<QSlider*>("sldPosition");
    auto* time = panel->findChild<QLabel*>("lblTime");
    auto* mute = panel->findChild<QToolButton*>("btnMute");
    auto* volume = panel->findChild<QSlider*>("sldVolume");
    ASSERT_TRUE(bar && playPause && stop && position && time && mute && volume);
    auto saw = [&](int state) { return std::find(states.begin(), states.end(), state) != states.end(); };
    auto waitFor = [&](int state) {
        return app_test::ProcessEventsUntil([&] { return !states.empty() && states.back() == state; });
    };

    form.PlayMovie(clip);
    ASSERT_TRUE(waitFor(TPlayerControl::psPlaying));
    // The Theater view came to the front: its player has the keys.
    EXPECT_EQ(form.focusWidget(), panel);
    EXPECT_TRUE(bar->isVisible());
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return time->text().endsWith("/ 00:00:30"); })) << time->text().toStdString();
    EXPECT_EQ(playPause->toolTip(), "Pause");
    EXPECT_TRUE(stop->isEnabled());

    // Space pauses and plays on; the bar's button does the same.
    QTest::keyClick(panel, Qt::Key_Space);
    ASSERT_TRUE(waitFor(TPlayerControl::psPaused));
    EXPECT_EQ(playPause->toolTip(), "Play");
    EXPECT_TRUE(form.Playing());  // a pause is not a stop
    playPause->click();
    ASSERT_TRUE(waitFor(TPlayerControl::psPlaying));

    // Right seeks 10 seconds on, Left 10 back.
    QTest::keyClick(panel, Qt::Key_Right);
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return position->value() >= 10000; }));
    QTest::keyClick(panel, Qt::Key_Left);
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return position->value() < 10000; }));
    EXPECT_TRUE(form.Playing());

    // Down and Up change the volume, which stays within 0 to 100.
    ASSERT_EQ(volume->value(), 100);
    QTest::keyClick(panel, Qt::Key_Down);
    EXPECT_EQ(volume->value(), 95);
    QTest::keyClick(panel, Qt::Key_Up);
    QTest::keyClick(panel, Qt::Key_Up);
    EXPECT_EQ(volume->value(), 100);
    if (mute->isEnabled()) {  // a machine with sound
        mute->click();
        EXPECT_EQ(mute->toolTip(), "Sound on");
        mute->click();
        EXPECT_EQ(mute->toolTip(), "Mute");
    }

    // Full screen shows the whole panel, bar included; Escape returns.
    form.spdFullScreen->click();
    ASSERT_TRUE(form.fraTheater1->Player().FullScreen());
    EXPECT_TRUE(panel->isWindow());
    EXPECT_EQ(bar->window(), panel);
    EXPECT_TRUE(bar->isVisible());
    QTest::keyClick(panel, Qt::Key_Space);
    ASSERT_TRUE(waitFor(TPlayerControl::psPaused));
    QTest::keyClick(panel, Qt::Key_Escape);
    EXPECT_FALSE(form.fraTheater1->Player().FullScreen());
    EXPECT_EQ(panel->window(), &form);
    EXPECT_TRUE(bar->isVisible());

    // The bar's stop ends the movie: the main window's button returns to Play.
    stop->click();
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !form.Playing(); }));
    EXPECT_EQ(form.spdPlayFile->toolTip(), "Play Movie");
    EXPECT_TRUE(saw(TPlayerControl::psStopped));
    EXPECT_FALSE(stop->isEnabled());
}

}  // namespace
