#include "app/uTMMSystemThread.h"

#include "app/uTMMSystem.h"

TMMSystemThread::TMMSystemThread(QObject* Receiver) : handOver_(Receiver) {
    SetPriority(rtl::tpLowest);
    Measure = [](const std::string& fileName, bool full, int& seconds, int& width, int& height,
                 const std::atomic<bool>& cancel) {
        if (full)
            TMMSystem::GetMediaInfo(fileName, seconds, width, height, &cancel);
        else
            TMMSystem::GetDuration(fileName, seconds, &cancel);
    };
}

TMMSystemThread::~TMMSystemThread() {
    StopAndWait();
    // handOver_ goes next and drops events posted but not yet delivered.
}

void TMMSystemThread::Add(int Flag, const std::string& FileName) {
    {
        std::lock_guard<std::mutex> l(lock_);
        for (const Entry& e : queue_)
            if (e.fileName == FileName) return;
        queue_.push_back({FileName, Flag});
    }
    wake_.notify_one();
}

int TMMSystemThread::QueuedCount() const {
    std::lock_guard<std::mutex> l(lock_);
    return static_cast<int>(queue_.size());
}

void TMMSystemThread::TerminatedSet() {
    // Under the lock, so that the worker cannot miss the wake between its
    // test of the flag and its wait.
    std::lock_guard<std::mutex> l(lock_);
    wake_.notify_all();
}

void TMMSystemThread::Execute() {
    THandOver::TSender sender = handOver_.Sender();
    for (;;) {
        Entry entry;
        {
            std::unique_lock<std::mutex> l(lock_);
            wake_.wait(l, [&] { return Terminated() || !queue_.empty(); });
            if (Terminated()) return;
            entry = std::move(queue_.front());
            queue_.pop_front();
        }
        int seconds = 0, width = 0, height = 0;
        if (Measure) Measure(entry.fileName, entry.flag != 0, seconds, width, height, TerminatedFlag());
        if (Terminated()) return;  // a cut-short measurement is not reported
        if (OnMediaInfo) {
            sender.Post([this, name = std::move(entry.fileName), seconds, width, height] {
                // Runs on the receiver's thread while this object exists:
                // its destructor drops what has not run yet.
                OnMediaInfo(name, seconds, width, height);
            });
        }
    }
}
