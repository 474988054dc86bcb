#pragma once
// The program's player: Qt Multimedia (QMediaPlayer with its GStreamer back
// end). Its widget is a panel of the picture (a QVideoWidget) above the
// player's own transport bar: play/pause, stop, a seek bar with the elapsed
// and total time, mute and volume. The panel answers the keyboard while it
// has the focus: Space plays or pauses, Left and Right seek 10 seconds back
// or on, Up and Down change the volume, Escape leaves full screen. Full
// screen shows the whole panel, bar included; a double click on the picture
// switches it on and off.
//
// A file that cannot be played (missing, a folder, unreadable, not a movie)
// is reported once as psStopped, a moment after Open has returned; the
// picture area then says which file and why, and the player is idle (the bar
// disabled but for the volume) until the next Open. Sound goes to the
// default audio output when the machine has one; without one the movie
// plays silently and the volume controls stay disabled.
//
// The bar's controls carry object names for tests: "btnPlayPause",
// "btnStop", "sldPosition", "lblTime", "btnMute", "sldVolume"; the picture is
// "vidPicture" and the message "lblMessage". User-interface thread only.

#include "app/uPlayerControl.h"

#include <QPointer>

#include <cstdint>
#include <memory>
#include <string>

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QSlider;
class QStackedLayout;
class QToolButton;
class QVideoWidget;

class TQtPlayerControl : public TPlayerControl {
public:
    TQtPlayerControl();
    ~TQtPlayerControl() override;

    QWidget* Widget() override;
    int Open(const std::string& Path) override;
    // Nothing while no media is loaded (none yet, or it failed).
    void Play() override;
    void Stop() override;
    void SetFullScreen(bool On) override;
    bool FullScreen() const override;

    // What the bar and the keys do.
    void TogglePlay();
    void SeekBy(std::int64_t Milliseconds);
    // Volume in percent, 0 to 100 (clamped).
    void SetVolume(int Percent);
    int Volume() const;
    void ToggleMute();

    // The reason the last file could not be played, shown in the picture
    // area; empty while none.
    std::string FailureText() const;
    // The text for a file that could not be played: its name and why, Detail
    // being what the player said (used when the file itself looks sound).
    static std::string FailureTextFor(const std::string& Path, const std::string& Detail);

private:
    class TPanel;
    void BuildBar();
    void Report(int State);
    void Fail(const QString& Detail);
    void UpdateBar();
    void UpdateTime();

    QPointer<TPanel> panel_;
    QVideoWidget* video_ = nullptr;
    QLabel* lblMessage_ = nullptr;
    QStackedLayout* picture_ = nullptr;
    QToolButton* btnPlayPause_ = nullptr;
    QToolButton* btnStop_ = nullptr;
    QSlider* sldPosition_ = nullptr;
    QLabel* lblTime_ = nullptr;
    QToolButton* btnMute_ = nullptr;
    QSlider* sldVolume_ = nullptr;
    std::unique_ptr<QMediaPlayer> player_;
    std::unique_ptr<QAudioOutput> audio_;
    std::string path_;     // the file of the current media
    bool loaded_ = false;  // a media is loaded and has not failed
    int media_ = 0;        // the media the player's states belong to
    int serial_ = 0;       // the last number handed out
};
