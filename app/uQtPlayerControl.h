#pragma once
// The program's player: Qt Multimedia (QMediaPlayer with its GStreamer back
// end) showing its picture in a QVideoWidget. Sound goes to the default
// audio output when the machine has one; without one the movie plays
// silently. In full screen, Escape or a double click returns to the window.

#include "app/uPlayerControl.h"

#include <QPointer>

#include <memory>

class QAudioOutput;
class QMediaPlayer;
class QVideoWidget;

class TQtPlayerControl : public TPlayerControl {
public:
    TQtPlayerControl();
    ~TQtPlayerControl() override;

    QWidget* Widget() override;
    int Open(const std::string& Path) override;
    void Play() override;
    void Stop() override;
    void SetFullScreen(bool On) override;
    bool FullScreen() const override;

private:
    void Report(int State);

    QPointer<QVideoWidget> video_;
    std::unique_ptr<QMediaPlayer> player_;
    std::unique_ptr<QAudioOutput> audio_;
    int media_ = 0;   // the media the player's states belong to
    int serial_ = 0;  // the last number handed out
};
