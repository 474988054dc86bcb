#pragma once
// One HTTP GET in a thread of its own, through libcurl. The events are
// raised in the download thread; the download managers (uTLiveUpdate.h,
// uTGetHtml.h, uTImageDownloadManager.h) hand them on to their receivers.
//
// Every download ends in exactly one OnComplete or OnFailed: complete when
// the transfer ended normally and the bytes received equal the announced
// Content-Length (0 when the server announced none). The status code does
// not decide; callers check what they received.
//
// No download waits for ever: one whose connection is not made within the
// connect time-out, or that receives nothing for the stall time-out
// (Timeouts), fails with OnError(CURLE_OPERATION_TIMEDOUT).

#include "platform/Threads.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class TInet : public rtl::TThread {
public:
    using TTagEvent = std::function<void(const std::string& Tag)>;
    using TErrorEvent = std::function<void(const std::string& Tag, int ErrorCode)>;
    using TResponseEvent = std::function<void(const std::string& Tag, int StatusCode, std::int64_t ContentLength)>;
    using TDataEvent = std::function<void(const std::string& Tag, const std::string& Data)>;

    static constexpr const char* DefaultUserAgent = "Mozilla/4.0 (compatible; MSIE 5.0; Windows 98; DigExt)";
    // A response larger than this fails: the data is kept in memory.
    static constexpr std::int64_t MaxBytes = std::int64_t{64} << 20;
    // The ErrorCode of OnError for a response without a Content-Length
    // header (not one of libcurl's codes, which stay below 100).
    static constexpr int ErrHeaderNotFound = 12150;

    // How long a download waits, in whole seconds (at least 1): for its
    // connection to be made, and while it receives nothing (libcurl's
    // low-speed limit of 1 byte a second over that time).
    struct TTimeouts {
        int ConnectSeconds = 30;
        int StallSeconds = 60;
    };
    // For the whole process; a download takes the values when it starts
    // (tests shorten them). Any thread.
    static void SetTimeouts(TTimeouts Timeouts);
    static TTimeouts Timeouts();

    // Suspended.
    explicit TInet(std::string Tag);
    ~TInet() override;

    // Stores the request and starts the thread. An empty Agent means
    // DefaultUserAgent; an empty Referer sends none. The events must be set
    // before.
    void Start(const std::string& URL, const std::string& Agent, const std::string& Referer);
    // Tells the download to end: a transfer under way stops at once (and then
    // normally fails, having fewer bytes than announced). Any thread.
    void Cancel() { Terminate(); }

    // The host of URL: what stands before the first "/" once a leading
    // "http://" (any letter case) is removed; the whole rest when there is
    // no "/". The host may carry a port.
    static std::string HostOf(const std::string& URL);
    // What follows the first "/" after that removal (without the slash);
    // empty when there is none.
    static std::string PathOf(const std::string& URL);
    // The address actually requested: "http://" + host + "/" + path, with
    // blanks, control and non-ASCII bytes of the path percent-encoded.
    // Empty when the host is empty or holds characters a host cannot have.
    static std::string RequestURL(const std::string& URL);

    const std::string DownloadTag;
    std::string SourceURL;
    std::string UserAgent;
    std::string Referer;

    // ErrorCode: libcurl's code for the failure, or ErrHeaderNotFound
    // (raised before OnResponse; the download goes on).
    TErrorEvent OnError;
    TResponseEvent OnResponse;
    TDataEvent OnData;
    TTagEvent OnFailed;
    TTagEvent OnComplete;

protected:
    void Execute() override;
    void TerminatedSet() override;

private:
    bool Transfer();

    TTimeouts timeouts_;
    std::mutex wakeLock_;
    void* multi_ = nullptr;  // the running transfer's multi handle, to wake it on Cancel
};
