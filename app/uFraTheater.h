#pragma once
// The Theater view: plays the chosen movie in the player, which fills the
// view, and switches it to full screen on request. It tells its owner when
// the current movie stops or ends (OnMovieStopped), so that the play button
// returns to Play, and then leaves full screen. States of an earlier movie are not reported: the old
// movie's stop arrives after the next one was started.
//
// Every call into the player runs in an error trap of its own: a failing
// call is dropped and the view goes on.
//
// When the player's panel is resized (or shown), the player gets the
// keyboard focus, so that its keys work as soon as the view is in front.

#include "app/uPlayerControl.h"

#include <QFrame>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>

class QTimer;

class TfraTheater : public QFrame {
    Q_OBJECT
public:
    // The view owns Player.
    explicit TfraTheater(std::unique_ptr<TPlayerControl> Player, QWidget* Parent = nullptr);
    ~TfraTheater() override;

    void Initialize();
    void Finalize();
    // 0: FullScreen; anything else: nothing.
    void DoAction(int Action);

    // Loads FileName at once and plays it 1000 ms later (tmrPlay).
    void PlayMovie(const std::string& FileName);
    // Stops the movie. A stop before playback began cancels the pending
    // start and reports the stop itself: the player, never started, has no
    // stop of its own to report.
    void StopMovie();
    // Full screen, when a movie is loaded (with none there is nothing to
    // show, and a black screen would only have to be dismissed).
    void FullScreen();

    std::function<void()> OnMovieStopped;

    TPlayerControl& Player() { return *wmpPlayer_; }

    QFrame* pnlContainer;
    QFrame* pnlPlayer;
    QTimer* tmrPlay;

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    // pnlPlayer's resize handler: the player gets the keyboard focus.
    void pnlPlayerResize();
    void tmrPlayTimer();
    void PlayStateChange(int Media, int NewState);
    void Stopped();

    std::unique_ptr<TPlayerControl> wmpPlayer_;
    QPointer<QWidget> wmpPicture_;  // the player's widget, asked for once
    int currentMedia_ = 0;  // 0: nothing loaded
};
