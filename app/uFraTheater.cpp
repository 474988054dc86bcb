/*
 * Hosts the player's picture in nested borderless panels and turns its state events into a single
 * notice to the owner. PlayMovie opens a file and arms a one-shot timer, whose timeout starts
 * playback. States come back tagged with a media number, and PlayStateChange passes on only stops
 * and ends that match currentMedia_. These, and a stop made before the timer fires, meet in
 * Stopped.
 */
#include "app/uFraTheater.h"

#include "app/uAppException.h"

#include <QEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

TfraTheater::TfraTheater(std::unique_ptr<TPlayerControl> Player, QWidget* Parent)
    : QFrame(Parent),
      pnlContainer(new QFrame(this)),
      pnlPlayer(new QFrame(pnlContainer)),
      tmrPlay(new QTimer(this)),
      wmpPlayer_(std::move(Player)) {
    setObjectName("fraTheater");
    pnlContainer->setObjectName("pnlContainer");
    pnlPlayer->setObjectName("pnlPlayer");
    for (QFrame* panel : {static_cast<QFrame*>(this), pnlContainer, pnlPlayer}) {
        panel->setFrameShape(QFrame::NoFrame);
        auto* layout = new QVBoxLayout(panel);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout()->addWidget(pnlContainer);
    pnlContainer->layout()->addWidget(pnlPlayer);
    // The picture becomes a child of pnlPlayer, while wmpPlayer_ stays a member and so is
    // destroyed before Qt deletes the panels.
    QWidget* picture = wmpPlayer_->Widget();
    wmpPicture_ = picture;
    picture->setParent(pnlPlayer);
    picture->setObjectName("wmpPlayer");
    pnlPlayer->layout()->addWidget(picture);
    pnlPlayer->installEventFilter(this);
    tmrPlay->setObjectName("tmrPlay");
    tmrPlay->setInterval(1000);
    tmrPlay->setSingleShot(true);
    connect(tmrPlay, &QTimer::timeout, this, [this] { Trapped([this] { tmrPlayTimer(); }); });
    wmpPlayer_->OnPlayStateChange = [this](int media, int state) {
        Trapped([&] { PlayStateChange(media, state); });
    };
}

TfraTheater::~TfraTheater() {
    // The player's events must not reach a view that is going.
    wmpPlayer_->OnPlayStateChange = nullptr;
}

bool TfraTheater::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == pnlPlayer && (Event->type() == QEvent::Resize || Event->type() == QEvent::Show))
        pnlPlayerResize();
    // The event is only observed: passing it to the base lets the panel still handle its own
    // resize or show.
    return QFrame::eventFilter(Watched, Event);
}

void TfraTheater::pnlPlayerResize() {
    // The layout already fits the player to the panel.
    Trapped([this] {
        if (wmpPicture_) wmpPicture_->setFocus();
    });
}

void TfraTheater::Initialize() {
    setAutoFillBackground(true);
    pnlContainer->setAutoFillBackground(true);
    pnlPlayer->setAutoFillBackground(true);
}

void TfraTheater::Finalize() {}

void TfraTheater::DoAction(int Action) {
    if (Action == 0) FullScreen();
}

void TfraTheater::PlayMovie(const std::string& FileName) {
    // A second call within the second restarts the full delay: calls at 0 and 600 ms give one
    // start, at 1600 ms.
    tmrPlay->stop();
    Trapped([&] {
        // The new number is known before Open returns, and states raised
        // inside Open belong to the old movie, so they are dropped below.
        currentMedia_ = 0;
        // If Open throws, currentMedia_ stays 0, so FullScreen does nothing and states are
        // dropped.
        currentMedia_ = wmpPlayer_->Open(FileName);
    });
    tmrPlay->start();
}

void TfraTheater::tmrPlayTimer() {
    tmrPlay->stop();
    Trapped([this] { wmpPlayer_->Play(); });
}

void TfraTheater::StopMovie() {
    if (tmrPlay->isActive()) {
        tmrPlay->stop();
        Trapped([this] { wmpPlayer_->Stop(); });
        Stopped();
        return;
    }
    // Playback has begun here, so Stopped is left to the player's own state event; calling it here
    // too would report twice.
    Trapped([this] { wmpPlayer_->Stop(); });
}

void TfraTheater::FullScreen() {
    if (currentMedia_ == 0) return;
    Trapped([this] { wmpPlayer_->SetFullScreen(true); });
}

void TfraTheater::PlayStateChange(int Media, int NewState) {
    // The test for 0 matters while currentMedia_ is itself 0, when an unnumbered state would
    // otherwise match.
    if (Media == 0 || Media != currentMedia_) return;
    if (NewState == TPlayerControl::psStopped || NewState == TPlayerControl::psMediaEnded) Stopped();
}

void TfraTheater::Stopped() {
    // A stopped or ended movie leaves full screen: a black screen would only
    // hide the program.
    Trapped([this] {
        // Trapped apart from the notice below, so a failure to leave full screen does not keep the
        // owner from hearing of the stop.
        if (wmpPlayer_->FullScreen()) wmpPlayer_->SetFullScreen(false);
    });
    if (OnMovieStopped) OnMovieStopped();
}
