#pragma once
// Several HTTP downloads at once, each under a text tag, each collecting its
// data in memory. A tag is busy from Download until its thread has finished;
// tags compare without regard to ASCII letter case. The events run on the
// receiver's thread (see uHandOver.h) and never after this object has gone.

#include "app/uHandOver.h"

#include <functional>
#include <memory>
#include <string>

class QObject;

class TLiveUpdate {
public:
    using TFailedEvent = std::function<void(const std::string& Tag)>;
    using TCompleteEvent = std::function<void(const std::string& Tag, const std::string& Text)>;

    // Events go to Receiver's thread (the creating thread when null); made
    // and freed on that thread.
    explicit TLiveUpdate(QObject* Receiver = nullptr);
    TLiveUpdate(const TLiveUpdate&) = delete;
    TLiveUpdate& operator=(const TLiveUpdate&) = delete;
    // Cancels the running downloads; they end on their own, unreported.
    ~TLiveUpdate();

    // Starts a GET of URL under Tag with the default user agent and no
    // referer; nothing at all when Tag is busy. Never raises: a download
    // that cannot start is reported as failed.
    void Download(const std::string& Tag, const std::string& URL);
    // Tells every running download to end; each still reports its end.
    void CancelAll();
    bool Busy(const std::string& Tag) const;

    TFailedEvent OnFailed;
    // Text: every byte received.
    TCompleteEvent OnComplete;

    struct TState;

protected:
    // FailedGivesText: a failed transfer is reported through OnComplete with
    // the bytes received so far.
    TLiveUpdate(QObject* Receiver, bool FailedGivesText);

private:
    void Deliver(const std::string& tag, bool complete, std::string text);

    std::shared_ptr<TState> state_;
    THandOver handOver_;
};
