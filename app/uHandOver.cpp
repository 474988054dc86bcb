#include "app/uHandOver.h"

#include <exception>

#include <QMetaObject>
#include <QtGlobal>

THandOver::THandOver(QObject* Receiver) : channel_(std::make_shared<Channel>()) {
    // A child of the receiver goes with it, and Qt drops the calls queued to
    // an object when it is destroyed.
    QObject* anchor = new QObject(Receiver);
    anchor_ = anchor;
    channel_->target = anchor;
    // "destroyed" is emitted before Qt drops the queued calls: closing here
    // means no call is queued after the drop.
    std::weak_ptr<Channel> weak = channel_;
    QObject::connect(anchor, &QObject::destroyed, [weak] {
        if (auto channel = weak.lock()) {
            std::lock_guard<std::mutex> l(channel->lock);
            channel->target = nullptr;
        }
    });
}

THandOver::~THandOver() {
    {
        std::lock_guard<std::mutex> l(channel_->lock);
        channel_->target = nullptr;
    }
    delete anchor_.data();
}

bool THandOver::TSender::Post(std::function<void()> Call) const {
    if (!channel_) return false;
    std::lock_guard<std::mutex> l(channel_->lock);
    if (channel_->target == nullptr) return false;
    QMetaObject::invokeMethod(
        channel_->target,
        [channel = channel_, call = std::move(Call)] {
            {
                // Taking the lock also orders everything the worker did
                // before posting before the call, for race checkers that
                // cannot see inside Qt's queue.
                std::lock_guard<std::mutex> l(channel->lock);
                if (channel->target == nullptr) return;
            }
            try {
                call();
            } catch (const std::exception& e) {
                qWarning("Lumetra: a worker event failed: %s", e.what());
            } catch (...) {
                qWarning("Lumetra: a worker event failed");
            }
        },
        Qt::QueuedConnection);
    return true;
}
