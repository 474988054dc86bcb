#pragma once
// How events raised in worker threads reach the rest of the program: each
// call is queued to the thread of a receiving object and runs there from its
// event loop, one after the other in the order posted. A call whose receiver
// has gone (or whose THandOver has been freed) is dropped, never run. An
// exception that escapes a call is reported and dropped, so none crosses the
// event loop.
//
// The THandOver object belongs to the receiving side: it is made and freed
// on the receiver's thread. Workers post through a TSender, which they may
// keep after the THandOver has gone; their calls are then dropped.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <QObject>
#include <QPointer>

class THandOver {
    // The calls wait here, under the channel's own lock, rather than inside
    // Qt's event queue; Qt only carries a signal without data that makes
    // the receiver's thread run them. So every hand-over is ordered by a
    // lock that race checkers see.
    struct Channel {
        std::mutex lock;
        QObject* target = nullptr;  // the anchor; null once closed
        std::deque<std::function<void()>> calls;

        void Close();
        void RunQueued();
    };

public:
    class TSender {
    public:
        TSender() = default;
        // Queues Call; False when the receiver has gone (Call is dropped).
        // Safe from any thread.
        bool Post(std::function<void()> Call) const;

    private:
        friend class THandOver;
        explicit TSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
        std::shared_ptr<Channel> channel_;
    };

    // Calls run on Receiver's thread and are dropped when Receiver goes;
    // without a receiver they run on the calling thread and are dropped
    // when this object goes. Either way this object is freed on that thread.
    explicit THandOver(QObject* Receiver = nullptr);
    THandOver(const THandOver&) = delete;
    THandOver& operator=(const THandOver&) = delete;
    // Closes the channel: calls not yet run are dropped.
    ~THandOver();

    TSender Sender() const { return TSender(channel_); }
    bool Post(std::function<void()> Call) const { return Sender().Post(std::move(Call)); }

private:
    std::shared_ptr<Channel> channel_;
    QPointer<QObject> anchor_;  // the queued calls' target, owned here or by the receiver
};
