#include "app/uTLiveUpdate.h"

#include "app/uTCustomStringList.h"
#include "app/uTInet.h"

#include <mutex>

namespace {

// The data of one running download, as an object of the buffer list.
struct TDownloadBuffer : rtl::TObject {
    std::string data;
};

}  // namespace

// Shared with the download threads, which may outlive the manager.
struct TLiveUpdate::TState {
    std::mutex lock;
    rtl::TStringList threads;  // tag, with its TInet (not owned)
    TCustomStringList buffers; // tag, with its TDownloadBuffer (owned)
    THandOver::TSender sender;
    TLiveUpdate* owner = nullptr;  // touched only by calls that the hand-over runs
    bool failedGivesText = false;

    // In the download thread: the tag leaves both lists, and the end is
    // handed over. The TInet is not touched again.
    void Finished(const std::string& tag, bool complete) {
        std::string text;
        {
            std::lock_guard<std::mutex> l(lock);
            int i = threads.IndexOf(tag);
            if (i >= 0) threads.Delete(i);
            int j = buffers.IndexOf(tag);
            if (j >= 0) {
                text = std::move(static_cast<TDownloadBuffer*>(buffers.Objects(j))->data);
                buffers.Delete(j);
            }
        }
        TLiveUpdate* target = owner;
        sender.Post([target, tag, complete, text = std::move(text)]() mutable {
            target->Deliver(tag, complete, std::move(text));
        });
    }
};

TLiveUpdate::TLiveUpdate(QObject* Receiver) : TLiveUpdate(Receiver, false) {}

TLiveUpdate::TLiveUpdate(QObject* Receiver, bool FailedGivesText)
    : state_(std::make_shared<TState>()), handOver_(Receiver) {
    state_->sender = handOver_.Sender();
    state_->owner = this;
    state_->failedGivesText = FailedGivesText;
}

TLiveUpdate::~TLiveUpdate() {
    CancelAll();
}

bool TLiveUpdate::Busy(const std::string& Tag) const {
    std::lock_guard<std::mutex> l(state_->lock);
    return state_->threads.IndexOf(Tag) >= 0 || state_->buffers.IndexOf(Tag) >= 0;
}

void TLiveUpdate::Download(const std::string& Tag, const std::string& URL) {
    std::shared_ptr<TState> state = state_;
    std::lock_guard<std::mutex> l(state->lock);
    if (state->threads.IndexOf(Tag) >= 0 || state->buffers.IndexOf(Tag) >= 0) return;
    auto* inet = new TInet(Tag);
    inet->SetFreeOnTerminate(true);
    // The handlers keep the lists alive for as long as the thread runs.
    inet->OnData = [state](const std::string& tag, const std::string& data) {
        std::lock_guard<std::mutex> l(state->lock);
        int i = state->buffers.IndexOf(tag);
        if (i >= 0) static_cast<TDownloadBuffer*>(state->buffers.Objects(i))->data += data;
    };
    inet->OnFailed = [state](const std::string& tag) { state->Finished(tag, false); };
    inet->OnComplete = [state](const std::string& tag) { state->Finished(tag, true); };
    state->threads.AddObject(Tag, inet);
    state->buffers.AddObject(Tag, new TDownloadBuffer);
    try {
        // The handlers wait for the lock held here, so the lists are whole
        // before the thread can report.
        inet->Start(URL, "", "");
    } catch (...) {
        state->threads.Delete(state->threads.IndexOf(Tag));
        state->buffers.Delete(state->buffers.IndexOf(Tag));
        delete inet;
        TLiveUpdate* target = this;
        state->sender.Post([target, Tag] { target->Deliver(Tag, false, {}); });
    }
}

void TLiveUpdate::CancelAll() {
    std::lock_guard<std::mutex> l(state_->lock);
    // Only threads still listed: a thread leaves the list before it ends.
    for (int i = 0, n = state_->threads.Count(); i < n; ++i)
        static_cast<TInet*>(state_->threads.Objects(i))->Cancel();
}

void TLiveUpdate::Deliver(const std::string& tag, bool complete, std::string text) {
    if (complete || state_->failedGivesText) {
        if (OnComplete) OnComplete(tag, text);
    } else if (OnFailed) {
        OnFailed(tag);
    }
}
