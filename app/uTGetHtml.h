#pragma once
// Downloads of pages: as TLiveUpdate, but a failed transfer also delivers
// OnComplete, with the text received so far (possibly empty).

#include "app/uTLiveUpdate.h"

class TGetHtml : private TLiveUpdate {
public:
    explicit TGetHtml(QObject* Receiver = nullptr) : TLiveUpdate(Receiver, true) {}

    using TLiveUpdate::Busy;
    using TLiveUpdate::CancelAll;
    using TLiveUpdate::Download;
    using TLiveUpdate::OnComplete;
    using TLiveUpdate::TCompleteEvent;
};
