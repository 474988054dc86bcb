#pragma once
// Doubles for the window tests: a player that records what it is told and
// raises the states a test gives it, a Movies view that records its actions,
// and a message box that records what it is asked and answers as told.

#include "app/uFrmMain.h"
#include "app/uMessages.h"
#include "app/uPlayerControl.h"

#include <QWidget>

#include <stdexcept>
#include <string>
#include <vector>

namespace app_test {

class PlayerDouble : public TPlayerControl {
public:
    struct Log {
        std::vector<std::string> calls;  // "open <path>", "play", "stop", "fullscreen"
        int media = 0;                   // the last media number handed out
        bool failing = false;            // every call raises
    };
    explicit PlayerDouble(Log& log) : log_(log) {}

    QWidget* Widget() override { return new QWidget; }
    int Open(const std::string& Path) override {
        Call("open " + Path);
        // A real player stops the old media while it loads the new one.
        if (OnPlayStateChange && log_.media > 0) OnPlayStateChange(log_.media, psStopped);
        return ++log_.media;
    }
    void Play() override { Call("play"); }
    void Stop() override { Call("stop"); }
    void SetFullScreen(bool On) override {
        Call("fullscreen");
        full_ = On;
    }
    bool FullScreen() const override { return full_; }
    void Raise(int media, int state) {
        if (OnPlayStateChange) OnPlayStateChange(media, state);
    }

private:
    void Call(const std::string& what) {
        log_.calls.push_back(what);
        if (log_.failing) throw std::runtime_error("the player failed: " + what);
    }
    Log& log_;
    bool full_ = false;
};

class MoviesViewDouble : public TMoviesView {
public:
    struct Log {
        std::vector<int> actions;
        bool initialized = false;
        bool finalized = false;
        bool failing = false;  // DoAction raises after recording
    };
    explicit MoviesViewDouble(Log& log) : log_(log) {}
    QWidget* Widget() override { return new QWidget; }
    void Initialize() override { log_.initialized = true; }
    void Finalize() override { log_.finalized = true; }
    void DoAction(int Action) override {
        log_.actions.push_back(Action);
        if (log_.failing) throw std::runtime_error("the action failed");
    }

private:
    Log& log_;
};

// Answers every message box while it exists.
class MessageBoxRecorder {
public:
    explicit MessageBoxRecorder(TMsgResult answer = TMsgResult::Ok) {
        old_ = SetMessageBoxHandler([this, answer](const TMessageBoxRequest& r) {
            shown.push_back(r);
            return answer;
        });
    }
    ~MessageBoxRecorder() { SetMessageBoxHandler(old_); }
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    std::vector<TMessageBoxRequest> shown;

private:
    TMessageBoxHandler old_;
};

}  // namespace app_test
