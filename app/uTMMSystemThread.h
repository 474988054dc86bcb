#pragma once
// The media-information worker: measures queued video files one after the
// other at the lowest normal priority and reports each result as an event
// on the receiver's thread (see uHandOver.h).

#include "app/uHandOver.h"
#include "platform/Threads.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

class QObject;

class TMMSystemThread : public rtl::TThread {
public:
    // The measured values; 0 each when the file could not be measured.
    using TMediaInfoEvent = std::function<void(const std::string& FileName, int Seconds, int Width, int Height)>;
    // How one file is measured: Full asks for the frame size as well.
    // Cancel turns true when the worker is told to end.
    using TMeasure = std::function<void(const std::string& FileName, bool Full, int& Seconds, int& Width,
                                        int& Height, const std::atomic<bool>& Cancel)>;

    // Suspended; events go to Receiver's thread (the creating thread when
    // null). Made and freed on that thread.
    explicit TMMSystemThread(QObject* Receiver = nullptr);
    // Tells the worker to end and waits for it: a measurement under way is
    // cut short, the files still queued are dropped, and no event arrives
    // after this.
    ~TMMSystemThread() override;

    // Queues FileName unless it is queued already (the same bytes; Linux
    // names differ in letter case). Flag 0 measures the running time only.
    // Safe from any thread.
    void Add(int Flag, const std::string& FileName);
    int QueuedCount() const;

    // Set before Start. One event per file taken from the queue, in queue
    // order, also when the measurement failed.
    TMediaInfoEvent OnMediaInfo;
    // Set before Start; TMMSystem by default.
    TMeasure Measure;

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    struct Entry {
        std::string fileName;
        int flag;
    };
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    THandOver handOver_;
};
