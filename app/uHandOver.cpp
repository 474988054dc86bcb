#include "app/uHandOver.h"

#include <exception>

#include <QtGlobal>

namespace {

// The queued calls' target on the receiver's thread. Pending carries no
// data, so nothing a worker wrote travels through Qt's queue.
class THandOverAnchor : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void Pending();
};

}  // namespace

void THandOver::Channel::Close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> l(lock);
        target = nullptr;
        dropped.swap(calls);
    }
    // Freed outside the lock: a call may hold the last reference to
    // something that owns this channel.
}

void THandOver::Channel::RunQueued() {
    for (;;) {
        std::function<void()> call;
        {
            std::lock_guard<std::mutex> l(lock);
            if (target == nullptr || calls.empty()) return;
            call = std::move(calls.front());
            calls.pop_front();
        }
        try {
            call();
        } catch (const std::exception& e) {
            qWarning("Lumetra: a worker event failed: %s", e.what());
        } catch (...) {
            qWarning("Lumetra: a worker event failed");
        }
    }
}

THandOver::THandOver(QObject* Receiver) : channel_(std::make_shared<Channel>()) {
    // A child of the receiver goes with it; Qt drops the signals queued to
    // an object when it is destroyed, and "destroyed" closes the channel.
    auto* anchor = new THandOverAnchor(Receiver);
    anchor_ = anchor;
    channel_->target = anchor;
    std::shared_ptr<Channel> channel = channel_;
    QObject::connect(anchor, &THandOverAnchor::Pending, anchor, [channel] { channel->RunQueued(); },
                     Qt::QueuedConnection);
    std::weak_ptr<Channel> weak = channel_;
    QObject::connect(anchor, &QObject::destroyed, [weak] {
        if (auto c = weak.lock()) c->Close();
    });
}

THandOver::~THandOver() {
    channel_->Close();
    delete anchor_.data();
}

bool THandOver::TSender::Post(std::function<void()> Call) const {
    if (!channel_) return false;
    std::lock_guard<std::mutex> l(channel_->lock);
    if (channel_->target == nullptr) return false;
    channel_->calls.push_back(std::move(Call));
    emit static_cast<THandOverAnchor*>(channel_->target)->Pending();
    return true;
}

#include "uHandOver.moc"
