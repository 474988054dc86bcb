/*
 * Plays a movie with QMediaPlayer in a panel that holds the picture, or a failure message, above a
 * transport bar. Keys, buttons and sliders call the control's methods or set the player; the
 * player's signals then refresh the bar and go out through Report as play states. The flag loaded_
 * links the two sides: Open sets it, Fail clears it, and while it is false playing and seeking do
 * nothing and the player's states are not reported. Open must come before Play, and media_ tells
 * listeners which movie a state belongs to.
 */
#include "app/uQtPlayerControl.h"

#include "app/uAppException.h"
#include "app/uApplication.h"

#include <QAudio>
#include <QAudioDevice>
#include <QAudioOutput>
#include <QFile>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QScreen>
#include <QSlider>
#include <QStackedLayout>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::int64_t kSeekStepMs = 10000;
constexpr int kVolumeStep = 5;

// Turns path bytes into a QString by Qt's own rule for file names, so that the player opens the
// file the bytes name.
QString FromBytes(const std::string& s) {
    return QFile::decodeName(QByteArray::fromStdString(s));
}

}  // namespace

// The control's widget: the picture area above the bar. It hands the keys
// and a double click on the picture to the control while the control exists.
class TQtPlayerControl::TPanel : public QWidget {
public:
    explicit TPanel(TQtPlayerControl* Control) : control_(Control) {
        setFocusPolicy(Qt::StrongFocus);
    }
    // The panel can outlive the control when a window owns it; after this call its events go to
    // QWidget's handlers.
    void Detach() { control_ = nullptr; }
    QWidget* PictureArea = nullptr;

protected:
    void keyPressEvent(QKeyEvent* Event) override {
        // The arrows on the numeric keypad carry KeypadModifier and must still count as plain
        // arrows. With Ctrl, Shift or Alt held, the key is left to others.
        const Qt::KeyboardModifiers mods = Event->modifiers() & ~Qt::KeypadModifier;
        bool handled = control_ != nullptr && mods == Qt::NoModifier;
        if (handled) {
            Trapped([&] {
                switch (Event->key()) {
                    case Qt::Key_Space:
                    case Qt::Key_MediaTogglePlayPause: control_->TogglePlay(); break;
                    case Qt::Key_Left: control_->SeekBy(-kSeekStepMs); break;
                    case Qt::Key_Right: control_->SeekBy(kSeekStepMs); break;
                    case Qt::Key_Up: control_->SetVolume(control_->Volume() + kVolumeStep); break;
                    case Qt::Key_Down: control_->SetVolume(control_->Volume() - kVolumeStep); break;
                    // Escape is taken only in full screen; otherwise it goes on, so that a
                    // surrounding window can use it.
                    case Qt::Key_Escape:
                        if (isFullScreen())
                            control_->SetFullScreen(false);
                        else
                            handled = false;
                        break;
                    default: handled = false; break;
                }
            });
        }
        // QWidget's handler ignores a key it does not use, which lets the event travel on to the
        // parent.
        if (handled)
            Event->accept();
        else
            QWidget::keyPressEvent(Event);
    }
    void mouseDoubleClickEvent(QMouseEvent* Event) override {
        // Double clicks on the bar are left out. The picture area is a direct child of the panel,
        // so its geometry and the event's position share the same coordinates.
        if (control_ == nullptr || PictureArea == nullptr ||
            !PictureArea->geometry().contains(Event->position().toPoint())) {
            QWidget::mouseDoubleClickEvent(Event);
            return;
        }
        Trapped([&] { control_->SetFullScreen(!isFullScreen()); });
        Event->accept();
    }

private:
    // Not owned; null after Detach.
    TQtPlayerControl* control_;
};

TQtPlayerControl::TQtPlayerControl() : panel_(new TPanel(this)), player_(std::make_unique<QMediaPlayer>()) {
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* pictureArea = new QWidget(panel_);
    pictureArea->setObjectName("pnlPicture");
    panel_->PictureArea = pictureArea;
    // Shows one of its two pages at a time: the video or the failure message.
    picture_ = new QStackedLayout(pictureArea);
    video_ = new QVideoWidget(pictureArea);
    video_->setObjectName("vidPicture");
    video_->setStyleSheet("background: black;");
    lblMessage_ = new QLabel(pictureArea);
    lblMessage_->setObjectName("lblMessage");
    lblMessage_->setAlignment(Qt::AlignCenter);
    lblMessage_->setWordWrap(true);
    lblMessage_->setTextFormat(Qt::PlainText);
    lblMessage_->setStyleSheet("background: black; color: #e8e8e8; padding: 24px;");
    picture_->addWidget(video_);
    picture_->addWidget(lblMessage_);
    column->addWidget(pictureArea, 1);
    // Must come before the player's signals are connected and before the first UpdateBar, since
    // both use the bar's widgets.
    BuildBar();

    player_->setVideoOutput(video_);
    // Without an output device audio_ stays null; movies still play, and UpdateBar disables the
    // sound controls.
    if (!QMediaDevices::defaultAudioOutput().isNull()) {
        audio_ = std::make_unique<QAudioOutput>();
        player_->setAudioOutput(audio_.get());
    }
    QMediaPlayer* p = player_.get();
    QObject::connect(p, &QMediaPlayer::playbackStateChanged, p, [this](QMediaPlayer::PlaybackState state) {
        Trapped([&] {
            UpdateBar();
            // A failed or never loaded media has nothing more to report.
            if (!loaded_) return;
            switch (state) {
                case QMediaPlayer::StoppedState:
                    // At the end of a movie the player stops as well. The media status tells that
                    // from a stop by the user. The end can also be reported by the
                    // mediaStatusChanged handler below, so a listener must bear hearing it twice.
                    Report(player_->mediaStatus() == QMediaPlayer::EndOfMedia ? psMediaEnded : psStopped);
                    break;
                case QMediaPlayer::PlayingState: Report(psPlaying); break;
                case QMediaPlayer::PausedState: Report(psPaused); break;
            }
        });
    });
    QObject::connect(p, &QMediaPlayer::mediaStatusChanged, p, [this](QMediaPlayer::MediaStatus status) {
        Trapped([&] {
            if (status == QMediaPlayer::EndOfMedia && loaded_) Report(psMediaEnded);
            if (status == QMediaPlayer::InvalidMedia) Fail(player_->errorString());
        });
    });
    QObject::connect(p, &QMediaPlayer::errorOccurred, p, [this](QMediaPlayer::Error error, const QString& text) {
        Trapped([&] {
            if (error != QMediaPlayer::NoError) Fail(text);
        });
    });
    QObject::connect(p, &QMediaPlayer::durationChanged, p, [this](qint64 ms) {
        Trapped([&] {
            // The slider counts milliseconds in an int, which is enough for about 24 days; a
            // longer duration is cut to INT_MAX.
            sldPosition_->setRange(0, static_cast<int>(std::clamp<qint64>(ms, 0, INT_MAX)));
            UpdateTime();
        });
    });
    QObject::connect(p, &QMediaPlayer::positionChanged, p, [this](qint64 ms) {
        Trapped([&] {
            // The handle is left alone while the user drags it, or playback would pull it away.
            // Setting the value here does not seek, as seeking hangs on sliderReleased and
            // actionTriggered.
            if (!sldPosition_->isSliderDown()) sldPosition_->setValue(static_cast<int>(std::clamp<qint64>(ms, 0, INT_MAX)));
            UpdateTime();
        });
    });
    // Whether a media can be seeked may become known only after loading, so the bar is refreshed
    // then.
    QObject::connect(p, &QMediaPlayer::seekableChanged, p, [this] { Trapped([&] { UpdateBar(); }); });
    UpdateBar();
    UpdateTime();
}

// Needs the panel's layout and the player to exist: the bar goes into the first, below the
// picture, and the second is the context of the connections.
void TQtPlayerControl::BuildBar() {
    auto* bar = new QWidget(panel_);
    bar->setObjectName("pnlTransport");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(4);
    QStyle* style = panel_->style();
    // Nothing on the bar takes the focus from the panel, which has the keys.
    auto button = [&](const char* name, QStyle::StandardPixmap icon, const char* tip) {
        auto* b = new QToolButton(bar);
        b->setObjectName(name);
        b->setIcon(style->standardIcon(icon));
        b->setToolTip(tip);
        b->setAutoRaise(true);
        b->setFocusPolicy(Qt::NoFocus);
        row->addWidget(b);
        return b;
    };
    btnPlayPause_ = button("btnPlayPause", QStyle::SP_MediaPlay, "Play");
    btnStop_ = button("btnStop", QStyle::SP_MediaStop, "Stop");
    sldPosition_ = new QSlider(Qt::Horizontal, bar);
    sldPosition_->setObjectName("sldPosition");
    sldPosition_->setFocusPolicy(Qt::NoFocus);
    // Stays empty until durationChanged tells the length.
    sldPosition_->setRange(0, 0);
    sldPosition_->setSingleStep(static_cast<int>(kSeekStepMs));
    sldPosition_->setPageStep(static_cast<int>(kSeekStepMs));
    row->addWidget(sldPosition_, 1);
    lblTime_ = new QLabel(bar);
    lblTime_->setObjectName("lblTime");
    row->addWidget(lblTime_);
    btnMute_ = button("btnMute", QStyle::SP_MediaVolume, "Mute");
    sldVolume_ = new QSlider(Qt::Horizontal, bar);
    sldVolume_->setObjectName("sldVolume");
    sldVolume_->setFocusPolicy(Qt::NoFocus);
    sldVolume_->setRange(0, 100);
    sldVolume_->setValue(100);
    sldVolume_->setFixedWidth(90);
    sldVolume_->setToolTip("Volume");
    row->addWidget(sldVolume_);
    panel_->layout()->addWidget(bar);

    // The player is the connections' context: they go with it.
    QMediaPlayer* p = player_.get();
    QObject::connect(btnPlayPause_, &QToolButton::clicked, p, [this] { Trapped([&] { TogglePlay(); }); });
    QObject::connect(btnStop_, &QToolButton::clicked, p, [this] { Trapped([&] { Stop(); }); });
    QObject::connect(btnMute_, &QToolButton::clicked, p, [this] { Trapped([&] { ToggleMute(); }); });
    // The slider is where the volume is kept; keys and SetVolume move it, and this handler passes
    // the value on. Its middle, 50, becomes a linear factor of only about 0.15.
    QObject::connect(sldVolume_, &QSlider::valueChanged, p, [this](int percent) {
        Trapped([&] {
            // The slider is even to the ear; the output wants a linear factor.
            if (audio_)
                audio_->setVolume(static_cast<float>(QAudio::convertVolume(
                    percent / 100.0, QAudio::LogarithmicVolumeScale, QAudio::LinearVolumeScale)));
        });
    });
    // Dragging shows the time under the handle and seeks on release; a click
    // beside the handle seeks at once.
    QObject::connect(sldPosition_, &QSlider::sliderMoved, p, [this] { Trapped([&] { UpdateTime(); }); });
    QObject::connect(sldPosition_, &QSlider::sliderReleased, p, [this] {
        Trapped([&] {
            if (loaded_) player_->setPosition(sldPosition_->value());
        });
    });
    // At this signal the slider's position has moved but its value has not, hence
    // sliderPosition(). SliderMove is left out because dragging would otherwise seek at every
    // step.
    QObject::connect(sldPosition_, &QSlider::actionTriggered, p, [this](int action) {
        Trapped([&] {
            if (action != QAbstractSlider::SliderMove && loaded_) player_->setPosition(sldPosition_->sliderPosition());
        });
    });
}

TQtPlayerControl::~TQtPlayerControl() {
    if (panel_) panel_->Detach();
    // The player goes before the picture it draws into, and reports nothing
    // on its way.
    QObject::disconnect(player_.get(), nullptr, nullptr, nullptr);
    player_->stop();
    // The player refers to the audio output, so it is freed first.
    player_.reset();
    audio_.reset();
    // A panel never placed in a window has no other owner.
    if (panel_ && panel_->parent() == nullptr) delete panel_.data();
}

QWidget* TQtPlayerControl::Widget() {
    return panel_.data();
}

int TQtPlayerControl::Open(const std::string& Path) {
    // Whatever the player raises while it leaves the old media belongs to
    // the old media; from here on states are the new one's.
    player_->stop();
    // Every call takes a new number, even for the same path, so a late event of the earlier media
    // is recognised by its old one.
    media_ = ++serial_;
    path_ = Path;
    // Set, like path_, before setSource: an error raised during that call reaches Fail, which
    // returns at once when loaded_ is false and names path_ in its message.
    loaded_ = true;
    lblMessage_->clear();
    picture_->setCurrentWidget(video_);
    player_->setSource(QUrl::fromLocalFile(FromBytes(Path)));
    UpdateBar();
    UpdateTime();
    return media_;
}

void TQtPlayerControl::Play() {
    if (loaded_) player_->play();
}

void TQtPlayerControl::Stop() {
    player_->stop();
}

// Starts from the stopped state as well as from pause.
void TQtPlayerControl::TogglePlay() {
    if (!loaded_) return;
    if (player_->playbackState() == QMediaPlayer::PlayingState)
        player_->pause();
    else
        player_->play();
}

void TQtPlayerControl::SeekBy(std::int64_t Milliseconds) {
    if (!loaded_ || !player_->isSeekable()) return;
    const qint64 duration = player_->duration();
    qint64 target = player_->position() + Milliseconds;
    // Keeps the target within the movie: at 4000 ms a step of -10000 gives 0, and at 95000 of
    // 100000 ms a step of 10000 gives 100000. A duration of 0 means it is not known, so only the
    // lower limit holds.
    target = std::max<qint64>(0, duration > 0 ? std::min(target, duration) : target);
    player_->setPosition(target);
}

void TQtPlayerControl::SetVolume(int Percent) {
    // Goes through the slider, whose valueChanged handler sets the output. A key press at 98 asks
    // for 103 and gets 100.
    sldVolume_->setValue(std::clamp(Percent, 0, 100));
}

int TQtPlayerControl::Volume() const {
    return sldVolume_->value();
}

void TQtPlayerControl::ToggleMute() {
    if (!audio_) return;
    // Muting leaves the slider's volume as it is. UpdateBar is called here because no signal of
    // the audio output is connected to refresh the button.
    audio_->setMuted(!audio_->isMuted());
    UpdateBar();
}

void TQtPlayerControl::SetFullScreen(bool On) {
    if (!panel_ || panel_->isFullScreen() == On) return;
    // The whole panel, bar included, becomes a window of its own and back.
    if (On) {
        // The screen the panel is on; the geometry also holds where no
        // window manager makes a full-screen window cover the screen.
        const QRect screen = panel_->screen()->geometry();
        // The panel keeps its parent while it is a window, so clearing the flag later puts it
        // back. Changing window flags hides a widget, so both branches must show it again.
        panel_->setWindowFlags(panel_->windowFlags() | Qt::Window);
        panel_->setGeometry(screen);
        panel_->showFullScreen();
        panel_->activateWindow();
    } else {
        panel_->setWindowFlags(panel_->windowFlags() & ~Qt::Window);
        panel_->showNormal();
    }
    // The keys work only while the panel has the focus, which the change of window can take away.
    panel_->setFocus();
}

bool TQtPlayerControl::FullScreen() const {
    return panel_ && panel_->isFullScreen();
}

// Empty unless the media opened last has failed, since Open clears the label.
std::string TQtPlayerControl::FailureText() const {
    return lblMessage_->text().toStdString();
}

// Looks for the reason in the file itself first, from missing to empty, and falls back on the
// player's Detail only when the file seems sound, as the player's own text may not tell these
// cases apart.
std::string TQtPlayerControl::FailureTextFor(const std::string& Path, const std::string& Detail) {
    std::string reason;
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) {
        // Kept at once, because later calls may change errno.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            reason = "The file was not found: it may have been moved, renamed or deleted.";
        else
            reason = "The file cannot be reached: " + std::generic_category().message(error) + ".";
    } else if (S_ISDIR(st.st_mode)) {
        reason = "This is a folder, not a movie file.";
    } else if (::access(Path.c_str(), R_OK) != 0) {
        reason = "The file cannot be read: permission denied.";
    } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
        // Only a regular file is judged by its size; a device or pipe can report 0 and still
        // deliver data.
        reason = "The file is empty.";
    } else {
        // Trailing dots and blanks go, since the sentence adds its own: "Bad data." ends up as
        // "(Bad data).", and a Detail of "." leaves no brackets at all.
        std::string detail = Detail;
        while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ')) detail.pop_back();
        reason = "The file is not a movie that can be played here";
        reason += detail.empty() ? "." : " (" + detail + ").";
    }
    return "Cannot play this movie:\n" + Path + "\n\n" + reason;
}

void TQtPlayerControl::Fail(const QString& Detail) {
    // Once per media: the player raises several errors for one failure.
    if (!loaded_) return;
    // From here the player's own state changes are no longer reported, so the psStopped sent below
    // is the one that ends this media.
    loaded_ = false;
    const std::string text = FailureTextFor(path_, Detail.toStdString());
    lblMessage_->setText(FromBytes(text));
    picture_->setCurrentWidget(lblMessage_);
    UpdateBar();
    UpdateTime();
    // Reported after Open has returned (its caller does not know the number
    // before), and the player lets go of the file outside its own signal.
    const int media = media_;
    // The player is the timer's context: if the control is freed first, the call is dropped with
    // it.
    QTimer::singleShot(0, player_.get(), [this, media] {
        Trapped([&] {
            // If another movie was opened in the meantime, its source must stay. The failed
            // media's psStopped is still sent, under its own number.
            if (media == media_) player_->setSource(QUrl());
            if (OnPlayStateChange) OnPlayStateChange(media, psStopped);
        });
    });
}

// Works everything out from loaded_, the player and the audio output, so it can be called after
// any change and in any order.
void TQtPlayerControl::UpdateBar() {
    const QMediaPlayer::PlaybackState state = player_->playbackState();
    const bool playing = loaded_ && state == QMediaPlayer::PlayingState;
    QStyle* style = panel_->style();
    btnPlayPause_->setEnabled(loaded_);
    btnPlayPause_->setIcon(style->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    btnPlayPause_->setToolTip(playing ? "Pause" : "Play");
    // A paused movie can still be stopped.
    btnStop_->setEnabled(loaded_ && state != QMediaPlayer::StoppedState);
    sldPosition_->setEnabled(loaded_ && player_->isSeekable());
    if (!loaded_) sldPosition_->setValue(0);
    const bool muted = audio_ && audio_->isMuted();
    btnMute_->setEnabled(audio_ != nullptr);
    sldVolume_->setEnabled(audio_ != nullptr);
    btnMute_->setIcon(style->standardIcon(muted ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
    btnMute_->setToolTip(muted ? "Sound on" : "Mute");
}

void TQtPlayerControl::UpdateTime() {
    qint64 position = 0, duration = 0;
    if (loaded_) {
        // During a drag this is the time under the handle, not the one being played, so the user
        // sees where a release would lead.
        position = sldPosition_->isSliderDown() ? sldPosition_->sliderPosition() : player_->position();
        duration = player_->duration();
    }
    // Milliseconds are cut down to whole seconds: 61900 shows as 61 seconds.
    lblTime_->setText(QString::fromStdString(DurationText(static_cast<int>(position / 1000)) + " / " +
                                             DurationText(static_cast<int>(duration / 1000))));
}

// Uses the current media_, so it suits only events of the media now open; Fail's delayed report
// passes the number it kept instead. Without a listener the state is dropped.
void TQtPlayerControl::Report(int State) {
    if (OnPlayStateChange) OnPlayStateChange(media_, State);
}
