#pragma once
// The media player the Theater view plays movies in: a picture widget, a
// file to load, play, stop, full screen, and play-state events. The view
// only sees this interface, so that it runs against a double in tests; the
// program's player is TQtPlayerControl (uQtPlayerControl.h).
//
// Every state change names the media it belongs to: Open hands out a new
// media number for each file it loads, so that an earlier movie's "stopped",
// arriving after the next Open, can be told apart from the current one's.

#include <functional>
#include <string>

class QWidget;

class TPlayerControl {
public:
    // The play states the program acts on (numbered as the player control
    // the program was first written for numbers them).
    static constexpr int psUndefined = 0;
    static constexpr int psStopped = 1;
    static constexpr int psPaused = 2;
    static constexpr int psPlaying = 3;
    static constexpr int psBuffering = 6;
    static constexpr int psMediaEnded = 8;

    using TPlayStateEvent = std::function<void(int Media, int NewState)>;

    virtual ~TPlayerControl() = default;

    // The picture; the view places it and owns it from then on.
    virtual QWidget* Widget() = 0;
    // Loads the file at Path (bytes of a local path) without playing it;
    // an earlier media stops. Returns the new media's number (above 0).
    virtual int Open(const std::string& Path) = 0;
    virtual void Play() = 0;
    virtual void Stop() = 0;
    virtual void SetFullScreen(bool On) = 0;
    virtual bool FullScreen() const = 0;

    // Raised on the user-interface thread. A media that cannot be played
    // ends in psStopped.
    TPlayStateEvent OnPlayStateChange;
};
