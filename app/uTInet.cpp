/*
 * Runs one plain HTTP GET per thread on libcurl's multi interface, so that a cancel can wake a
 * waiting transfer. Start stores the request and a copy of the process-wide time-outs before the
 * thread runs; Execute then calls Transfer and turns its result into OnComplete or OnFailed. Body
 * bytes pass through WriteData to OnData, with OnResponse raised once ahead of them. The stop
 * request is read by both callbacks and by the loop, while wakeLock_ guards the handle that
 * TerminatedSet wakes.
 */
#include "app/uTInet.h"

#include "platform/SysUtils.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <curl/curl.h>

namespace {

// The process-wide time-outs, read by each download as it starts.
struct SharedTimeouts {
    std::atomic<int> connectSeconds{TInet::TTimeouts{}.ConnectSeconds};
    std::atomic<int> stallSeconds{TInet::TTimeouts{}.StallSeconds};
};
SharedTimeouts& Shared() {
    static SharedTimeouts timeouts;
    return timeouts;
}

// Downloads may start from several threads, and libcurl's global set-up has to be finished before
// the first handle is made.
void InitCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':' || c == '[' || c == ']';
}

// Bytes that cannot stand in a request line as they are.
bool NeedsEncoding(unsigned char c) {
    // '%' is let through, so an escape already in the path, such as %20, is not encoded twice.
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': case '#':
            return true;
        default:
            return false;
    }
}

std::string StripScheme(const std::string& url) {
    static constexpr std::string_view kScheme = "http://";
    if (rtl::SameText(std::string_view(url).substr(0, kScheme.size()), kScheme)) return url.substr(kScheme.size());
    return url;
}

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the write and progress callbacks share with the thread.
struct TransferState {
    TInet* inet;
    CURL* easy;
    std::int64_t received = 0;
    bool responded = false;
    bool tooLarge = false;

    // Runs at the first body bytes, or from Transfer when there are none; the flag keeps it to one
    // OnResponse. libcurl gives -1 for an unannounced length: OnError then gets 12150 and
    // OnResponse a length of 0.
    void Respond() {
        if (responded) return;
        responded = true;
        long status = 0;
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length < 0 && inet->OnError) inet->OnError(inet->DownloadTag, TInet::ErrHeaderNotFound);
        if (inet->OnResponse)
            inet->OnResponse(inet->DownloadTag, static_cast<int>(status), length < 0 ? 0 : std::int64_t{length});
    }
};

std::size_t WriteData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* s = static_cast<TransferState*>(user);
    std::size_t n = size * count;
    if (s->inet->Terminated()) return 0;  // ends the transfer
    // Tested before the bytes are counted or passed on, so OnData hands out at most 67,108,864
    // bytes in all. Returning 0 gives a general write error; tooLarge lets Transfer report the
    // real cause.
    if (s->received + static_cast<std::int64_t>(n) > TInet::MaxBytes) {
        s->tooLarge = true;
        return 0;
    }
    s->Respond();
    s->received += static_cast<std::int64_t>(n);
    if (s->inet->OnData) s->inet->OnData(s->inet->DownloadTag, std::string(data, n));
    return n;
}

// libcurl calls this even while no data arrives, when WriteData has no chance to notice a cancel;
// 1 aborts the transfer.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<TransferState*>(user)->inet->Terminated() ? 1 : 0;
}

}  // namespace

TInet::TInet(std::string Tag) : DownloadTag(std::move(Tag)) {}

TInet::~TInet() {
    StopAndWait();
}

void TInet::SetTimeouts(TTimeouts Timeouts) {
    // At least 1, because libcurl takes 0 as its own default connect time-out and as no low-speed
    // limit at all. The two values are stored one by one, so a download starting meanwhile may
    // take one old and one new.
    Shared().connectSeconds = std::max(Timeouts.ConnectSeconds, 1);
    Shared().stallSeconds = std::max(Timeouts.StallSeconds, 1);
}

TInet::TTimeouts TInet::Timeouts() {
    return {Shared().connectSeconds.load(), Shared().stallSeconds.load()};
}

void TInet::Start(const std::string& URL, const std::string& Agent, const std::string& Referer) {
    InitCurl();
    // Copied here, so a later SetTimeouts leaves this download alone.
    timeouts_ = Timeouts();
    SourceURL = URL;
    UserAgent = Agent.empty() ? DefaultUserAgent : Agent;
    this->Referer = Referer;
    TThread::Start();
}

std::string TInet::HostOf(const std::string& URL) {
    std::string rest = StripScheme(URL);
    return rest.substr(0, rest.find('/'));
}

std::string TInet::PathOf(const std::string& URL) {
    std::string rest = StripScheme(URL);
    std::size_t slash = rest.find('/');
    return slash == std::string::npos ? std::string() : rest.substr(slash + 1);
}

std::string TInet::RequestURL(const std::string& URL) {
    std::string host = HostOf(URL);
    if (host.empty()) return {};
    for (char c : host)
        if (!HostChar(c)) return {};
    std::string url = "http://" + host + "/";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : PathOf(URL)) {
        // Unsigned, so that bytes above 127 shift to a valid index: 0xE9 gives kHex[14] and
        // kHex[9], written as "%E9".
        auto b = static_cast<unsigned char>(c);
        if (NeedsEncoding(b)) {
            url += '%';
            url += kHex[b >> 4];
            url += kHex[b & 15];
        } else {
            url += c;
        }
    }
    return url;
}

void TInet::TerminatedSet() {
    // The lock keeps Transfer from freeing the handle during the wake-up. Null means that no loop
    // is running.
    std::lock_guard<std::mutex> l(wakeLock_);
    if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void TInet::Execute() {
    bool ok = Transfer();
    if (ok) {
        if (OnComplete) OnComplete(DownloadTag);
    } else if (OnFailed) {
        OnFailed(DownloadTag);
    }
}

bool TInet::Transfer() {
    // Yields false after OnError, so the error code reaches the receiver before the OnFailed that
    // Execute raises.
    auto fail = [this](int code) {
        if (OnError) OnError(DownloadTag, code);
        return false;
    };
    std::string url = RequestURL(SourceURL);
    if (url.empty()) return fail(CURLE_URL_MALFORMAT);
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!easy || !multi) return fail(CURLE_OUT_OF_MEMORY);

    TransferState state{this, easy.get()};
    // No accepted types, and a fresh copy rather than a cached one.
    std::unique_ptr<curl_slist, SlistCleanup> headers;
    for (const char* h : {"Accept:", "Pragma: no-cache", "Cache-Control: no-cache"}) {
        // Appending returns the head of the list, normally the pointer already held. It is
        // released before the reset, which would otherwise free the list it is about to keep; on
        // null the old list still has its owner.
        curl_slist* more = curl_slist_append(headers.get(), h);
        if (more == nullptr) return fail(CURLE_OUT_OF_MEMORY);
        (void)headers.release();
        headers.reset(more);
    }
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    // Redirects are held to http as well, so one that leads to https ends in a failure.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(e, CURLOPT_USERAGENT, UserAgent.c_str());
    if (!Referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, Referer.c_str());
    // libcurl keeps the pointer and copies nothing, so the list must live until the transfer is
    // over.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An unreachable or stalled server ends in a failure, not a hang.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts_.ConnectSeconds));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts_.StallSeconds));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
    // Progress is called only with this switched off.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &state);
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail(CURLE_FAILED_INIT);

    {
        std::lock_guard<std::mutex> l(wakeLock_);
        multi_ = multi.get();
    }
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        // Tested before the first step too, which catches a cancel that came before multi_ was
        // set.
        if (Terminated()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
            if (m->msg == CURLMSG_DONE) {
                result = m->data.result;
                done = true;
            }
        }
        // Nothing runs and no final message came: without this exit the loop would never end.
        if (!done && running == 0) {
            result = CURLE_RECV_ERROR;
            break;
        }
        // Sleeps until a socket is ready, for a second at most; curl_multi_wakeup cuts the wait
        // short.
        if (!done) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    {
        // Withdrawn under the lock before the handle is freed, so a late cancel finds null.
        std::lock_guard<std::mutex> l(wakeLock_);
        multi_ = nullptr;
    }
    curl_multi_remove_handle(multi.get(), e);

    if (result == CURLE_OK) state.Respond();  // a response without a body
    curl_off_t announced = -1;
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // Comes before the test of result, which holds just the write error caused by WriteData's 0.
    if (state.tooLarge) return fail(CURLE_FILESIZE_EXCEEDED);
    if (result != CURLE_OK) return fail(result);
    // An unknown length counts as 0: an empty reply without one is complete, 500 bytes without one
    // are not. A mismatch found here fails without an OnError.
    return state.received == (announced < 0 ? 0 : std::int64_t{announced});
}
