#include "app/uQtPlayerControl.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFile>
#include <QKeyEvent>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QUrl>
#include <QVideoWidget>

namespace {

// The picture, with a way back from full screen.
class TVideoWidget : public QVideoWidget {
public:
    using QVideoWidget::QVideoWidget;

protected:
    void keyPressEvent(QKeyEvent* Event) override {
        if (Event->key() == Qt::Key_Escape && isFullScreen()) {
            setFullScreen(false);
            Event->accept();
            return;
        }
        QVideoWidget::keyPressEvent(Event);
    }
    void mouseDoubleClickEvent(QMouseEvent* Event) override {
        setFullScreen(!isFullScreen());
        Event->accept();
    }
};

}  // namespace

TQtPlayerControl::TQtPlayerControl()
    : video_(new TVideoWidget), player_(std::make_unique<QMediaPlayer>()) {
    video_->setStyleSheet("background: black;");
    player_->setVideoOutput(video_.data());
    if (!QMediaDevices::defaultAudioOutput().isNull()) {
        audio_ = std::make_unique<QAudioOutput>();
        player_->setAudioOutput(audio_.get());
    }
    QObject::connect(player_.get(), &QMediaPlayer::playbackStateChanged, player_.get(),
                     [this](QMediaPlayer::PlaybackState state) {
                         switch (state) {
                             case QMediaPlayer::StoppedState:
                                 Report(player_->mediaStatus() == QMediaPlayer::EndOfMedia ? psMediaEnded
                                                                                           : psStopped);
                                 break;
                             case QMediaPlayer::PlayingState: Report(psPlaying); break;
                             case QMediaPlayer::PausedState: Report(psPaused); break;
                         }
                     });
    QObject::connect(player_.get(), &QMediaPlayer::mediaStatusChanged, player_.get(),
                     [this](QMediaPlayer::MediaStatus status) {
                         if (status == QMediaPlayer::EndOfMedia) Report(psMediaEnded);
                         if (status == QMediaPlayer::InvalidMedia) Report(psStopped);
                     });
    // A media the player cannot play ends as stopped, so that the program
    // does not wait for a movie that will never run.
    QObject::connect(player_.get(), &QMediaPlayer::errorOccurred, player_.get(),
                     [this](QMediaPlayer::Error error, const QString&) {
                         if (error != QMediaPlayer::NoError) Report(psStopped);
                     });
}

TQtPlayerControl::~TQtPlayerControl() {
    // The player goes before the picture it draws into.
    QObject::disconnect(player_.get(), nullptr, player_.get(), nullptr);
    player_->stop();
    player_.reset();
    audio_.reset();
    // A picture never placed in a window has no other owner.
    if (video_ && video_->parent() == nullptr) delete video_.data();
}

QWidget* TQtPlayerControl::Widget() {
    return video_.data();
}

int TQtPlayerControl::Open(const std::string& Path) {
    // Whatever the player raises while it leaves the old media belongs to
    // the old media.
    player_->stop();
    player_->setSource(QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(Path))));
    media_ = ++serial_;
    return media_;
}

void TQtPlayerControl::Play() {
    player_->play();
}

void TQtPlayerControl::Stop() {
    player_->stop();
}

void TQtPlayerControl::SetFullScreen(bool On) {
    if (video_) video_->setFullScreen(On);
}

bool TQtPlayerControl::FullScreen() const {
    return video_ && video_->isFullScreen();
}

void TQtPlayerControl::Report(int State) {
    if (OnPlayStateChange) OnPlayStateChange(media_, State);
}
