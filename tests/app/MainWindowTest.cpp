/*
 * Exercises the main window with its Movies view and player replaced by doubles, then the splash
 * screen, the desktop hand-off, start-up and signal handling by themselves. The doubles write into
 * log structs owned by the fixture, so a test clicks a button or menu item and reads from the logs
 * what came out. Player states travel the other way: a test raises them by hand with a media
 * number. Qt timers fire while a test pumps the event loop. Some tests change process-wide state,
 * such as the application path, URL handlers or an environment variable, and put it back before
 * they end.
 */
#include "app/uAppException.h"
#include "app/uApplication.h"
#include "app/uFraTheater.h"
#include "app/uFrmMain.h"
#include "app/uFrmSplash.h"
#include "app/uTermination.h"

#include "EventLoop.h"
#include "WindowDoubles.h"
#include "platform/Classes.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDesktopServices>
#include <QLabel>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

using app_test::MessageBoxRecorder;
using app_test::MoviesViewDouble;
using app_test::PlayerDouble;

// Gives every test a fresh window. The logs must outlive it, because the Movies double still sets
// movies.finalized while the window is being destroyed. TearDown sees to that, and so does the
// member order, since form is declared last and therefore destroyed first.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The window takes ownership of both doubles. The tests reach their effects through the
        // movies and player logs handed in here.
        form = std::make_unique<TfrmMain>(std::make_unique<MoviesViewDouble>(movies),
                                          std::make_unique<PlayerDouble>(player));
        // The checks on isVisible, focus and resizing need a window that has been shown.
        form->show();
    }
    // A test may have reset form already; resetting an empty unique_ptr does nothing.
    void TearDown() override { form.reset(); }

    QWidget* Front() const { return form->pnlViews->currentWidget(); }
    // Asks whether w would be visible if the button panel were, so the answer comes from the flags
    // of the button itself and not from the state of the window on screen.
    bool Shown(QWidget* w) const { return w->isVisibleTo(form->pnlToolButtons); }
    // Lets the Theater view's start timer run out.
    void WaitForPlay() {
        // An inactive timer meets the condition, so this also passes when no start is pending. On
        // a timeout ASSERT_TRUE leaves just this helper, and the calling test goes on.
        ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !form->fraTheater1->tmrPlay->isActive(); }));
    }

    MoviesViewDouble::Log movies;
    PlayerDouble::Log player;
    std::unique_ptr<TfrmMain> form;
};

// For views 1 and 2 a tag splits into tag / 100 and tag % 100: 104 gives view 1, action 4, and 201
// gives view 2, action 1. Tags below 100, negative ones and those of a view that does not exist,
// such as 300, give the empty route.
TEST(MainWindowRouting, TagsNameTheViewAndTheAction) {
    struct Case {
        int tag;
        TCommandRoute route;
    } cases[] = {
        {0, {}}, {1, {}}, {2, {}}, {99, {}}, {100, {1, 0}}, {104, {1, 4}}, {106, {1, 6}},
        {199, {1, 99}}, {200, {2, 0}}, {201, {2, 1}}, {300, {}}, {-100, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(RouteOfTag(c.tag), c.route) << c.tag;
    // Shown (1), hidden (0), left alone (-1) for each view.
    struct Visibility {
        // Tag 0 is shown in both views and 106 just in view 1. Tag 300 belongs to neither view, so
        // it is hidden in both, while 1 and 2 keep whatever visibility they have.
        int tag, movies, theater;
    } shown[] = {{0, 1, 1}, {1, -1, -1}, {2, -1, -1}, {100, 1, 0}, {106, 1, 0}, {200, 0, 1}, {300, 0, 0}};
    for (const Visibility& v : shown) {
        EXPECT_EQ(ToolButtonVisibility(v.tag, 1), v.movies) << v.tag;
        EXPECT_EQ(ToolButtonVisibility(v.tag, 2), v.theater) << v.tag;
    }
}

// Each row holds either a button or a menu item, with the action numbers and player calls it
// should cause. The play button gives action 0 because nothing is playing here; during a movie the
// same button stops the player instead.
TEST_F(MainWindow, ToolButtonsAndMenuItemsReachTheirViewsActions) {
    EXPECT_TRUE(movies.initialized);
    struct Case {
        QToolButton* button;
        QAction* item;
        std::vector<int> moviesActions;
        std::vector<std::string> playerCalls;
    } cases[] = {
        {form->spdPlayFile, nullptr, {0}, {}},
        {form->spdLocateFile, nullptr, {1}, {}},
        {form->spdEditDVDDetails, nullptr, {2}, {}},
        {form->spdChangePoster, nullptr, {3}, {}},
        {form->spdAddFiles, nullptr, {4}, {}},
        {form->spdRemoveFiles, nullptr, {5}, {}},
        {form->spdRefreshMedia, nullptr, {6}, {}},
        {nullptr, form->mnuFileAddFiles, {4}, {}},
        // No movie is loaded: full screen has nothing to show.
        {form->spdFullScreen, nullptr, {}, {}},
    };
    for (const Case& c : cases) {
        // Both logs are emptied for each row, so a comparison sees the calls of that row alone.
        movies.actions.clear();
        player.calls.clear();
        if (c.button) {
            // spdFullScreen is hidden while the Movies view is in front, so the button is made
            // visible before it is clicked.
            c.button->setVisible(true);
            c.button->click();
        } else {
            c.item->trigger();
        }
        EXPECT_EQ(movies.actions, c.moviesActions) << (c.button ? c.button->objectName() : c.item->objectName()).toStdString();
        EXPECT_EQ(player.calls, c.playerCalls);
    }
    // "Add Movies..." goes to the Movies view from the Theater view too.
    form->mnuViewTheater->trigger();
    // Emptied after the switch, so the single 4 expected below can come from nothing but the menu
    // item.
    movies.actions.clear();
    form->mnuFileAddFiles->trigger();
    EXPECT_EQ(movies.actions, std::vector<int>{4});
}

// A switch has to keep three things in step: the page in front, the checked state of the tool
// button and its menu item, and which action buttons show. The test goes from Movies to Theater
// and back through the menu, then does the same with the tool buttons.
TEST_F(MainWindow, TheViewMenuSwitchesViewsButtonsAndChecks) {
    EXPECT_EQ(Front(), form->fraMedia1Widget());
    EXPECT_TRUE(form->spdViewMedia->isChecked());
    EXPECT_TRUE(form->mnuViewMedia->isChecked());
    EXPECT_FALSE(form->Playing());
    EXPECT_FALSE(Shown(form->spdFullScreen));  // under the play button at first

    form->mnuViewTheater->trigger();
    EXPECT_EQ(Front(), form->fraTheater1);
    EXPECT_TRUE(form->spdViewTheater->isChecked());
    EXPECT_FALSE(form->spdViewMedia->isChecked());
    EXPECT_TRUE(form->mnuViewTheater->isChecked());
    for (QToolButton* b : {form->spdPlayFile, form->spdLocateFile, form->spdEditDVDDetails, form->spdChangePoster,
                           form->spdAddFiles, form->spdRemoveFiles, form->spdRefreshMedia})
        EXPECT_FALSE(Shown(b)) << b->objectName().toStdString();
    EXPECT_TRUE(Shown(form->spdFullScreen));
    // These three belong to neither view, so a switch must leave them showing. The casts give the
    // braced list a single element type.
    for (QWidget* w : {static_cast<QWidget*>(form->spdViewMedia), static_cast<QWidget*>(form->spdViewTheater),
                       static_cast<QWidget*>(form->bvlToolButtons)})
        EXPECT_TRUE(Shown(w));

    form->mnuViewMedia->trigger();
    EXPECT_EQ(Front(), form->fraMedia1Widget());
    EXPECT_TRUE(form->spdViewMedia->isChecked());
    EXPECT_TRUE(form->mnuViewMedia->isChecked());
    EXPECT_TRUE(Shown(form->spdPlayFile));
    EXPECT_TRUE(Shown(form->spdRefreshMedia));
    EXPECT_FALSE(Shown(form->spdFullScreen));

    // The tool buttons do the same.
    form->spdViewTheater->click();
    EXPECT_EQ(Front(), form->fraTheater1);
    EXPECT_TRUE(form->mnuViewTheater->isChecked());
    form->spdViewMedia->click();
    EXPECT_EQ(Front(), form->fraMedia1Widget());
    EXPECT_TRUE(form->mnuViewMedia->isChecked());
}

// Playing() turns true as soon as PlayMovie is called. Once playback has begun, a click on stop
// does not turn it false; that takes a stopped or ended report from the player.
TEST_F(MainWindow, PlayButtonTogglesBetweenPlayAndStop) {
    form->PlayMovie("/movies/one.avi");
    EXPECT_TRUE(form->Playing());
    EXPECT_EQ(form->spdPlayFile->toolTip(), "Stop Movie");
    EXPECT_EQ(Front(), form->fraTheater1);
    EXPECT_TRUE(form->mnuViewTheater->isChecked());
    // Opening happens at once, whereas "play" joins the log after tmrPlay has run out.
    EXPECT_EQ(player.calls, std::vector<std::string>{"open /movies/one.avi"});
    WaitForPlay();
    EXPECT_EQ(player.calls.back(), "play");

    // Back to the Movies view: the movie goes on, and the play button there
    // stops it without switching views.
    form->spdViewMedia->click();
    EXPECT_TRUE(form->Playing());
    // Emptied so that the check below can tell a stop sent to the player from action 0 sent to the
    // Movies view.
    movies.actions.clear();
    form->spdPlayFile->click();
    EXPECT_EQ(player.calls.back(), "stop");
    EXPECT_TRUE(movies.actions.empty());
    EXPECT_EQ(Front(), form->fraMedia1Widget());
    EXPECT_TRUE(form->Playing());  // until the player reports the stop
    // The fixture built the window with a PlayerDouble, which is what makes this static cast
    // valid.
    PlayerDouble& p = static_cast<PlayerDouble&>(form->fraTheater1->Player());
    // player.media is the number of the movie opened last. The report has to carry it to count as
    // news of the current movie.
    p.Raise(player.media, TPlayerControl::psStopped);
    EXPECT_FALSE(form->Playing());
    EXPECT_EQ(form->spdPlayFile->toolTip(), "Play Movie");

    // Not playing: the play button asks the Movies view to play.
    form->spdPlayFile->click();
    EXPECT_EQ(movies.actions, std::vector<int>{0});

    // A movie that plays to its end sets the button back to Play.
    form->PlayMovie("/movies/two.avi");
    WaitForPlay();
    p.Raise(player.media, TPlayerControl::psPlaying);
    EXPECT_TRUE(form->Playing());
    p.Raise(player.media, TPlayerControl::psMediaEnded);
    EXPECT_FALSE(form->Playing());
    EXPECT_EQ(form->spdPlayFile->toolTip(), "Play Movie");
}

// Reports are matched by media number. With two.avi open, a stop or an end carrying the number of
// one.avi must leave the button at Stop, and the same state carrying the current number resets it.
TEST_F(MainWindow, AnEarlierMoviesStopDoesNotResetTheButton) {
    PlayerDouble& p = static_cast<PlayerDouble&>(form->fraTheater1->Player());
    form->PlayMovie("/movies/one.avi");
    WaitForPlay();
    // Copied now, because opening the second movie changes player.media.
    const int first = player.media;
    // The Movies view resets the button, then starts the next movie; the
    // player stops the first one inside Open (the double raises that stop).
    form->MovieStopped();
    form->PlayMovie("/movies/two.avi");
    EXPECT_TRUE(form->Playing());
    // The first movie's stop may also arrive later, from the player's queue.
    p.Raise(first, TPlayerControl::psStopped);
    p.Raise(first, TPlayerControl::psMediaEnded);
    EXPECT_TRUE(form->Playing());
    EXPECT_EQ(form->spdPlayFile->toolTip(), "Stop Movie");
    p.Raise(player.media, TPlayerControl::psStopped);
    EXPECT_FALSE(form->Playing());
}

// While tmrPlay is still running the player has not been told to play, and the double raises no
// state in answer to a stop. The click itself therefore has to end the playing state and cancel
// the pending start.
TEST_F(MainWindow, StoppingBeforePlaybackBeganResetsTheButton) {
    form->PlayMovie("/movies/one.avi");
    ASSERT_TRUE(form->fraTheater1->tmrPlay->isActive());
    form->spdPlayFile->click();
    EXPECT_FALSE(form->Playing());
    EXPECT_FALSE(form->fraTheater1->tmrPlay->isActive());
    EXPECT_EQ(player.calls, (std::vector<std::string>{"open /movies/one.avi", "stop"}));
    // A timer due after the start's delay: had the start stayed pending, it
    // would have fired first.
    bool later = false;
    QTimer::singleShot(form->fraTheater1->tmrPlay->interval() + 100, [&] { later = true; });
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return later; }));
    EXPECT_EQ(player.calls.back(), "stop");  // the start does not come later
}

// With no movie open the click must not reach the player at all. An opened movie is enough: the
// second click comes before the event loop has had a chance to run tmrPlay out.
TEST_F(MainWindow, FullScreenOnlyWithAMovieLoadedAndUntilItEnds) {
    form->spdViewTheater->click();
    form->spdFullScreen->click();
    EXPECT_TRUE(player.calls.empty());
    EXPECT_FALSE(form->fraTheater1->Player().FullScreen());
    form->PlayMovie("/movies/one.avi");
    form->spdFullScreen->click();
    EXPECT_EQ(player.calls.back(), "fullscreen");
    EXPECT_TRUE(form->fraTheater1->Player().FullScreen());
    // The movie's end returns the picture to the window.
    static_cast<PlayerDouble&>(form->fraTheater1->Player()).Raise(player.media, TPlayerControl::psMediaEnded);
    EXPECT_FALSE(form->fraTheater1->Player().FullScreen());
    EXPECT_FALSE(form->Playing());
}

TEST_F(MainWindow, ResizingThePlayersPanelGivesThePlayerTheKeyboardFocus) {
    form->spdViewTheater->click();
    QWidget* picture = form->fraTheater1->pnlPlayer->findChild<QWidget*>("wmpPlayer");
    ASSERT_NE(picture, nullptr);
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return form->fraTheater1->pnlPlayer->isVisible(); }));
    // Focus is put on a different widget first, so finding it on the picture afterwards can only
    // be the work of the resize.
    form->spdViewMedia->setFocus();
    ASSERT_EQ(form->focusWidget(), form->spdViewMedia);
    const QSize before = form->fraTheater1->pnlPlayer->size();
    form->resize(form->width() + 40, form->height() + 30);
    // The panel's resize event is the one that moves the focus.
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return form->fraTheater1->pnlPlayer->size() != before; }));
    EXPECT_EQ(form->focusWidget(), picture);
}

// Both doubles are set to fail. The two add actions still show up in the log, so the clicks did
// arrive, and what is checked is that their errors end there: no message box, and a window that
// goes on working.
TEST_F(MainWindow, ErrorsEndTheActionSilently) {
    MessageBoxRecorder boxes;
    movies.failing = true;
    player.failing = true;
    form->spdAddFiles->click();  // raises inside the Movies view
    form->mnuFileAddFiles->trigger();
    EXPECT_EQ(movies.actions, (std::vector<int>{4, 4}));
    // A failing player: the window goes on and shows the Theater view.
    form->PlayMovie("/movies/one.avi");
    EXPECT_EQ(Front(), form->fraTheater1);
    WaitForPlay();
    form->spdFullScreen->click();
    form->spdPlayFile->click();
    EXPECT_EQ(player.calls.back(), "stop");
    // Errors the engine hands to the application end silently as well.
    try {
        // Thrown and caught so that an exception is being handled at the moment
        // ApplicationHandleException runs.
        throw rtl::Exception("handed over by a dataset");
    } catch (...) {
        rtl::ApplicationHandleException(nullptr);
    }
    EXPECT_TRUE(boxes.shown.empty());
    // The setter returns the handler it replaces. Installing the same one again therefore tells
    // which handler was in place without changing it.
    EXPECT_EQ(rtl::SetApplicationExceptionHandler(&AppExceptionHandler), &AppExceptionHandler);
}

// Exit merely hides the window. The Movies view is finalized later, when the window object is
// destroyed, which is why movies.finalized is read on both sides of form.reset().
TEST_F(MainWindow, AboutBoxAndClosing) {
    MessageBoxRecorder boxes;
    form->mnuHelpAbout->trigger();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].Caption, "About Lumetra");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The size check after it requires some text beyond the version.
    EXPECT_EQ(boxes.shown[0].Text.rfind("Version 2.6.9\n\n", 0), 0u) << boxes.shown[0].Text;
    EXPECT_GT(boxes.shown[0].Text.size(), std::string("Version 2.6.9\n\n").size());
    EXPECT_EQ(boxes.shown[0].Icon, TMsgIcon::Information);
    EXPECT_EQ(form->windowTitle(), "Lumetra");
    EXPECT_GE(form->minimumWidth(), 575);
    form->mnuFileExit->trigger();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(movies.finalized);  // the views go with the window
    form.reset();
    EXPECT_TRUE(movies.finalized);
}

// A new splash leaves its timer idle until StartCloseTimer is called. A click has to hide the
// splash and stop the running timer as well, after which the same object can be shown again.
TEST(Splash, ClosesAtAClickOrWhenItsTimeIsUp) {
    TfrmSplash splash;
    EXPECT_EQ(splash.tmrClose->interval(), 3000);
    EXPECT_FALSE(splash.tmrClose->isActive());
    splash.StartCloseTimer();
    splash.show();
    ASSERT_TRUE(splash.isVisible());
    QTest::mouseClick(splash.imgLogo, Qt::LeftButton);
    EXPECT_FALSE(splash.isVisible());
    EXPECT_FALSE(splash.tmrClose->isActive());  // the timer does nothing further

    // Cut from 3000 to 20 ms so that the closing by timer can be awaited quickly.
    splash.tmrClose->setInterval(20);
    splash.StartCloseTimer();
    splash.show();
    EXPECT_TRUE(app_test::ProcessEventsUntil([&] { return !splash.isVisible(); }));
    EXPECT_FALSE(splash.tmrClose->isActive());
}

// Catches what the application hands to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    // Qt calls this slot by the name given to setUrlHandler, so the name and the single QUrl
    // parameter must stay as they are. It is found through Q_OBJECT and the moc file included at
    // the end.
    void open(const QUrl& url) { urls.push_back(url); }
};

TEST(Shell, OpensWebAddressesAndFoldersThroughTheDesktop) {
    UrlCatcher catcher;
    for (const char* scheme : {"https", "http", "file"}) QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    OpenHomePage();
    ShellOpen("/movies/My Films:1\\x");
    ShellOpen("/movies/Am\xC3\xA9lie");
    ShellOpen("/movies/http://x");  // a folder, not an address
    // The handlers are process-wide and point at the local catcher, so they are removed before the
    // ASSERT below can leave the test.
    for (const char* scheme : {"https", "http", "file"}) QDesktopServices::unsetUrlHandler(scheme);
    ASSERT_EQ(catcher.urls.size(), 4u);
    EXPECT_EQ(catcher.urls[3].toLocalFile().toStdString(), "/movies/http://x");
    EXPECT_EQ(catcher.urls[0].toString().toStdString(), std::string(HomePageURL));
    EXPECT_TRUE(catcher.urls[0].path().endsWith("/lumetra/index.htm"));
    EXPECT_EQ(catcher.urls[1].toLocalFile().toStdString(), "/movies/My Films:1\\x");
    EXPECT_EQ(catcher.urls[2].toLocalFile().toUtf8().toStdString(), "/movies/Am\xC3\xA9lie");
}

// Sets XDG_RUNTIME_DIR (where the instance lock lives) for one scope.
class RuntimeDir {
public:
    // Whether the variable existed is kept apart from its value, so one that was unset is unset
    // again and not left behind as an empty string. The folder is a member: it exists before this
    // body runs and is removed after the destructor has restored the variable.
    RuntimeDir() {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        had_ = old != nullptr;
        // Copied before setenv runs, because the pointer from getenv need not stay valid after the
        // environment changes.
        if (had_) old_ = old;
        setenv("XDG_RUNTIME_DIR", dir_.Path().c_str(), 1);
    }
    ~RuntimeDir() {
        if (had_)
            setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }

private:
    ember_test::TempFolder dir_;
    bool had_;
    std::string old_;
};

// Runs start-up twice, each time with a lock folder of its own: first with nobody holding the
// lock, then with the lock already taken.
TEST(StartUp, MakesTheFoldersAndStopsASecondInstanceOnce) {
    ember_test::TempFolder home;
    const std::string saved = AppPath();
    // Lumetra does not exist yet inside the new temporary folder, so the folders found later must
    // have been made by InitializeApplication.
    SetAppPath(home.Path() + "/Lumetra");
    {
        RuntimeDir runtime;
        MessageBoxRecorder boxes;
        ASSERT_TRUE(InitializeApplication());
        EXPECT_TRUE(boxes.shown.empty());
        for (const char* f : {"/Lumetra/Data", "/Lumetra/Posters", "/Lumetra/Temp"})
            EXPECT_TRUE(std::filesystem::is_directory(home.Path() + f)) << f;
        ASSERT_NE(frmSplash, nullptr);
        EXPECT_FALSE(frmSplash->isVisible());
        ASSERT_NE(FileTypes, nullptr);
        EXPECT_EQ(FileTypeOf("/m/a.mpeg"), "Video");
        // Start-up creates the splash hidden. Showing it and starting its close timer is the
        // separate job of ShowSplash.
        ShowSplash();
        EXPECT_TRUE(frmSplash->isVisible());
        EXPECT_TRUE(frmSplash->tmrClose->isActive());
        FinalizeApplication();
        EXPECT_EQ(frmSplash, nullptr);
        EXPECT_EQ(FileTypes, nullptr);
    }
    {
        // Another instance holds the lock: the folders are still made, the
        // message comes once, and the program must stop.
        RuntimeDir runtime;
        // The call takes the lock as well as asking about it. It returns false because the lock
        // was free, and from then on the lock is held, which makes the start below fail.
        ASSERT_FALSE(IsAlreadyRunning());  // the first instance
        // Clears away what the first block made, so a Temp folder found below was made by the
        // refused start.
        std::filesystem::remove_all(home.Path() + "/Lumetra");
        MessageBoxRecorder boxes;
        EXPECT_FALSE(InitializeApplication());
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].Text, "Lumetra is already running");
        EXPECT_EQ(boxes.shown[0].Caption, "Information");
        EXPECT_EQ(boxes.shown[0].Icon, TMsgIcon::Information);
        EXPECT_TRUE(std::filesystem::is_directory(home.Path() + "/Lumetra/Temp"));
        // Even a refused start leaves a splash object behind, hidden, so FinalizeApplication is
        // called on this path too.
        EXPECT_FALSE(frmSplash->isVisible());
        FinalizeApplication();
    }
    SetAppPath(saved);
}

// raise returns after the signal handler has run, so an unchanged count right after it shows that
// the callback was put off. Pumping the event loop then brings it to 1, 2 and 3 for the three
// signals.
TEST(Termination, SignalsRunTheHandlerFromTheEventLoopWhileWatched) {
    int calls = 0;
    {
        TTerminationWatch watch([&] { ++calls; });
        ASSERT_TRUE(watch.Active());
        // The refused watch stays alive through the loop and does not disturb the first one, whose
        // callback still counts every signal.
        TTerminationWatch second([] {});
        EXPECT_FALSE(second.Active());  // one watch at a time
        int expected = 0;
        for (int s : {SIGTERM, SIGINT, SIGHUP}) {
            ASSERT_EQ(raise(s), 0);
            EXPECT_EQ(calls, expected);  // not inside the signal handler
            ++expected;
            ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return calls == expected; })) << s;
        }
    }
    // Without a new action sigaction just reads the current one. With both watches gone, SIGTERM
    // must be back at its default.
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace

#include "MainWindowTest.moc"
