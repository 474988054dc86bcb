// Downloads on threads of their own: every request ends in exactly one event
// on the receiver's thread. These tests also run under ThreadSanitizer.

#include "app/uTGetHtml.h"
#include "app/uTImageDownloadManager.h"
#include "app/uTInet.h"
#include "app/uTLiveUpdate.h"

#include "EventLoop.h"
#include "LocalHttpServer.h"
#include "support/FileBytes.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <QObject>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using app_test::LocalHttpServer;

// Collects a manager's events by tag, on the test's thread.
struct Outcomes {
    // Counts, not flags, so a tag that ends twice shows as 2. Reading a tag that never arrived
    // with [] gives 0, which the checks rely on.
    std::map<std::string, int> failed;
    std::map<std::string, int> completed;
    std::map<std::string, std::string> text;
    // Failures and completions together; it is never reset, so Await compares against the running
    // total of the whole test.
    int total = 0;

    void Failed(const std::string& tag) {
        ++failed[tag];
        ++total;
    }
    void Completed(const std::string& tag, const std::string& t) {
        ++completed[tag];
        text[tag] = t;
        ++total;
    }
    // Waits until Count events arrived, then until every download thread
    // has gone, and takes what was still queued, so that a second event
    // would show.
    bool Await(int count) {
        // Count is cumulative: a test that has already seen one event and starts one more download
        // passes 2, not 1.
        bool arrived = app_test::ProcessEventsUntil([&] { return total >= count; });
        // The threads must be gone before the queue is drained. The other way round, a thread
        // could post a second event after the drain and it would go unseen.
        rtl::TThread::WaitForSelfFreeing();
        app_test::ProcessPendingEvents();
        // False only if the loop hit its limit. Surplus events do not change this result, so
        // callers compare total as well.
        return arrived;
    }
};

class DownloadThreads : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the server still exists while the last
    // download threads end, even when an ASSERT has left the test early.
    void TearDown() override { rtl::TThread::WaitForSelfFreeing(); }
    LocalHttpServer server;
};

TEST_F(DownloadThreads, EveryCaseEndsInExactlyOneEvent) {
    struct Case {
        std::string tag;
        std::string url;
        bool complete;
        // Compared only when complete is true; for the failing cases it is just a filler.
        std::string text;
    } cases[] = {
        {"page", server.Url("/page.html"), true, LocalHttpServer::Page()},
        {"jpeg", server.Url("/img/a.jpg"), true, LocalHttpServer::Jpeg()},
        {"gif", server.Url("/img/b.gif"), true, LocalHttpServer::Gif()},
        {"redirect", server.Url("/redirect"), true, LocalHttpServer::Jpeg()},
        {"empty", server.Url("/empty"), true, ""},
        // The status code does not decide: the receiver looks at the data.
        {"notfound", server.Url("/missing.jpg"), true, "Not Found"},
        // Without Content-Length a body cannot be known to be whole.
        {"nolength", server.Url("/nolength.html"), false, ""},
        {"truncated", server.Url("/truncated"), false, ""},
        {"refused", LocalHttpServer::RefusedUrl("/page.html"), false, ""},
        {"badhost", "http://bad host/x", false, ""},
    };
    // Declared before the manager, so it is destroyed after it: the handlers hold a reference to
    // it.
    Outcomes out;
    TLiveUpdate live;
    live.OnFailed = [&](const std::string& tag) { out.Failed(tag); };
    live.OnComplete = [&](const std::string& tag, const std::string& text) { out.Completed(tag, text); };
    // The downloads are started together and overlap, so their events may come in any order; that
    // is why they are counted by tag.
    for (const Case& c : cases) live.Download(c.tag, c.url);
    ASSERT_TRUE(out.Await(std::size(cases)));
    EXPECT_EQ(out.total, static_cast<int>(std::size(cases)));
    for (const Case& c : cases) {
        // The sum shows that the tag ended once, the next check which way. For "truncated" it is 0
        // completed plus 1 failed.
        EXPECT_EQ(out.completed[c.tag] + out.failed[c.tag], 1) << c.tag;
        EXPECT_EQ(out.completed[c.tag], c.complete ? 1 : 0) << c.tag;
        if (c.complete) {
            EXPECT_EQ(out.text[c.tag], c.text) << c.tag;
        }
        // A tag must be released once its download has ended, or a later Download with it would be
        // ignored.
        EXPECT_FALSE(live.Busy(c.tag)) << c.tag;
    }
}

// With TGetHtml a failure also arrives through OnComplete, carrying whatever text was received.
// The page without a length therefore comes whole here, while TLiveUpdate reports the same address
// as failed.
TEST_F(DownloadThreads, GetHtmlDeliversTheTextOfAFailedTransfer) {
    Outcomes out;
    TGetHtml html;
    html.OnComplete = [&](const std::string& tag, const std::string& text) { out.Completed(tag, text); };
    html.Download("whole", server.Url("/page.html"));
    html.Download("nolength", server.Url("/nolength.html"));
    html.Download("refused", LocalHttpServer::RefusedUrl("/page.html"));
    ASSERT_TRUE(out.Await(3));
    EXPECT_EQ(out.total, 3);
    EXPECT_EQ(out.text["whole"], LocalHttpServer::Page());
    EXPECT_EQ(out.text["nolength"], LocalHttpServer::Page());
    EXPECT_EQ(out.text["refused"], "");
}

TEST_F(DownloadThreads, ABusyTagIsIgnoredUntilItsDownloadHasEnded) {
    Outcomes out;
    TLiveUpdate live;
    live.OnFailed = [&](const std::string& tag) { out.Failed(tag); };
    live.OnComplete = [&](const std::string& tag, const std::string& text) { out.Completed(tag, text); };
    // The server sends one byte about every 5 ms, 100000 in all, so this download is certain to be
    // running still when the next line asks for the same tag.
    live.Download("poster", server.Url("/slow"));
    live.Download("POSTER", server.Url("/page.html"));  // tags ignore letter case
    EXPECT_TRUE(live.Busy("Poster"));
    live.CancelAll();
    // Await also waits for the threads and drains the queue, so had the second Download been
    // started, its event would raise total to 2.
    ASSERT_TRUE(out.Await(1));
    EXPECT_EQ(out.total, 1);
    // The event carries the tag as the first call spelled it. The maps here do respect letter
    // case, so "POSTER" would find nothing.
    EXPECT_EQ(out.failed["poster"], 1);
    live.Download("POSTER", server.Url("/page.html"));
    // One event from the cancelled download plus one from this one.
    ASSERT_TRUE(out.Await(2));
    EXPECT_EQ(out.completed["POSTER"], 1);
    EXPECT_EQ(out.text["POSTER"], LocalHttpServer::Page());
}

TEST_F(DownloadThreads, CancelStopsASlowTransferUnderWay) {
    // Atomic because the handlers may run on the download's thread while the test reads these
    // values.
    std::atomic<std::int64_t> received{0};
    std::atomic<int> failed{0}, completed{0}, responses{0};
    std::atomic<std::int64_t> announced{0};
    auto* inet = new TInet("slow");  // frees itself
    inet->SetFreeOnTerminate(true);
    inet->OnResponse = [&](const std::string&, int status, std::int64_t length) {
        ++responses;
        // Any status but 200 stores -1, so the later comparison with kSlowLength checks the status
        // as well as the length.
        announced = status == 200 ? length : -1;
    };
    inet->OnData = [&](const std::string&, const std::string& data) { received += data.size(); };
    inet->OnFailed = [&](const std::string&) { ++failed; };
    inet->OnComplete = [&](const std::string&) { ++completed; };
    inet->Start(server.Url("/slow"), "", "");
    // Waits for the first body bytes, so that Cancel meets a transfer under way and not one that
    // is still connecting.
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return received.load() > 0; }));
    inet->Cancel();  // still running: it cannot end before its data stops
    // The object deletes itself, so WaitFor on the pointer is not an option. After this no handler
    // can touch the locals any more.
    rtl::TThread::WaitForSelfFreeing();
    EXPECT_EQ(failed.load(), 1);
    EXPECT_EQ(completed.load(), 0);
    EXPECT_EQ(responses.load(), 1);
    EXPECT_EQ(announced.load(), LocalHttpServer::kSlowLength);
    // The whole body would take at least 500 seconds, so a smaller count shows that the transfer
    // was cut short.
    EXPECT_LT(received.load(), LocalHttpServer::kSlowLength);
}

// What one TInet raised, in order, for tables of requests: "error <code>",
// "response <status> <length>", then "complete" or "failed".
struct InetEvents {
    std::mutex lock;
    std::vector<std::string> events;
    std::atomic<bool> ended{false};

    // Call before Start, and keep this object alive longer than the TInet: the handlers capture
    // this.
    void Watch(TInet& inet) {
        inet.OnError = [this](const std::string&, int code) { Note("error " + std::to_string(code)); };
        inet.OnResponse = [this](const std::string&, int status, std::int64_t length) {
            Note("response " + std::to_string(status) + " " + std::to_string(length));
        };
        inet.OnComplete = [this](const std::string&) { End("complete"); };
        inet.OnFailed = [this](const std::string&) { End("failed"); };
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> l(lock);
        return events;
    }

private:
    void Note(const std::string& e) {
        std::lock_guard<std::mutex> l(lock);
        events.push_back(e);
    }
    void End(const std::string& e) {
        // Noted before the flag is set, so a test that sees ended as true finds the closing event
        // in the list.
        Note(e);
        ended = true;
    }
};

TEST_F(DownloadThreads, AMissingContentLengthRaisesOnErrorBeforeTheResponse) {
    const std::string noHeader = "error " + std::to_string(TInet::ErrHeaderNotFound);
    const std::string pageLength = std::to_string(LocalHttpServer::Page().size());
    struct Case {
        std::string path;
        std::vector<std::string> events;
    } cases[] = {
        {"/page.html", {"response 200 " + pageLength, "complete"}},
        // Without the header: the error, a length of 0, and success only
        // without a body.
        {"/nolength.html", {noHeader, "response 200 0", "failed"}},
        {"/empty", {noHeader, "response 200 0", "complete"}},
    };
    for (const Case& c : cases) {
        InetEvents seen;
        {
            TInet inet(c.path);
            seen.Watch(inet);
            inet.Start(server.Url(c.path), "", "");
            // No event loop is run here: a TInet calls its handlers directly, unlike the managers,
            // whose events are queued for the receiver's thread.
            inet.WaitFor();
        }
        // Comparing whole lists checks the order too, and that nothing extra was raised.
        EXPECT_EQ(seen.Events(), c.events) << c.path;
    }
}

TEST_F(DownloadThreads, AServerThatNeverAnswersOrConnectsEndsInAFailureAfterTheTimeOut) {
    app_test::ShortTimeouts shortened;
    app_test::UnansweredListener unanswered;
    server.Silence("/silent");
    const std::string timedOut = "error " + std::to_string(CURLE_OPERATION_TIMEDOUT);
    // The first address accepts the connection and then stays silent; the second never completes a
    // connection. Together they exercise both time-outs.
    for (const std::string& url : {server.Url("/silent"), unanswered.Url("/page.html")}) {
        InetEvents seen;
        TInet inet(url);
        seen.Watch(inet);
        inet.Start(url, "", "");
        // Bounded: without a time-out the download would wait for ever.
        const bool ended = app_test::ProcessEventsUntil([&] { return seen.ended.load(); });
        // Without this a download that never times out would block WaitFor, and the test would
        // hang instead of failing.
        if (!ended) inet.Cancel();
        inet.WaitFor();
        EXPECT_TRUE(ended) << url;
        // No "response" entry, since no header arrived in either case.
        EXPECT_EQ(seen.Events(), (std::vector<std::string>{timedOut, "failed"})) << url;
    }
}

TEST_F(DownloadThreads, SendsAPlainHttp10RequestWithTheDefaultAgent) {
    std::mutex lock;
    std::string body;
    std::atomic<bool> ok{false};
    {
        TInet inet("echo");
        inet.OnData = [&](const std::string&, const std::string& data) {
            std::lock_guard<std::mutex> l(lock);
            // The body may come in several pieces, hence the appending.
            body += data;
        };
        inet.OnComplete = [&](const std::string&) { ok = true; };
        inet.Start(server.Url("/echo?field-keywords=The Matrix&store-name=dvd"), "", "http://referer.test/");
        inet.WaitFor();
    }
    ASSERT_TRUE(ok);
    // The server echoes the request as the body. The search from position 0 ties the match to the
    // start, and the space in the address must have become %20 while "&" and "=" stay.
    EXPECT_EQ(body.rfind("GET /echo?field-keywords=The%20Matrix&store-name=dvd HTTP/1.0\r\n", 0), 0u) << body;
    EXPECT_NE(body.find("\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98; DigExt)\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("\r\nReferer: http://referer.test/\r\n"), std::string::npos);
    EXPECT_NE(body.find("\r\nPragma: no-cache\r\n"), std::string::npos);
    EXPECT_EQ(body.find("Accept-Encoding"), std::string::npos);
    // libcurl sends an Accept header by default, so its absence has to be arranged. The leading
    // line break and the colon keep other header names from matching.
    EXPECT_EQ(body.find("\r\nAccept:"), std::string::npos);
}

TEST_F(DownloadThreads, ImagesAreWrittenOnlyWithTheSignatureOfTheirType) {
    ember_test::TempFolder dir;
    const std::string d = dir.Path() + "/";
    // Gives the redirect case a file to replace; its old content differs from the JPEG, so a
    // skipped write would show.
    ember_test::WriteFileBytes(d + "old.jpg", "older poster");
    struct Case {
        std::string file;
        std::string url;
        std::string written;  // empty: refused, and no file left
    } cases[] = {
        {d + "a.jpg", server.Url("/img/a.jpg"), LocalHttpServer::Jpeg()},
        {d + "b.gif", server.Url("/img/b.gif"), LocalHttpServer::Gif()},
        {d + "c.png", server.Url("/img/c.png"), LocalHttpServer::Png()},
        {d + "old.jpg", server.Url("/redirect"), LocalHttpServer::Jpeg()},  // replaces the older file
        {d + "x.jpg", server.Url("/img/x.gif"), ""},                       // a GIF in a .jpg
        {d + "x.txt", server.Url("/page.html"), ""},
        {d + "e.jpg", server.Url("/missing.jpg"), ""},                     // the 404 page
        {d + "t.jpg", server.Url("/truncated"), ""},
        {d + "none/n.jpg", server.Url("/img/n.jpg"), ""},                  // cannot be written
    };
    std::map<std::string, int> complete, failed;
    int total = 0;
    TImageDownloadManager images;
    images.OnComplete = [&](const std::string& f) {
        ++complete[f];
        ++total;
    };
    images.OnFailed = [&](const std::string& f) {
        ++failed[f];
        ++total;
    };
    for (const Case& c : cases) images.Download(c.file, c.url);
    // Same order as Outcomes::Await: the expected events, then the end of the threads, then the
    // rest of the queue, so that a second event for a file would raise total above 9.
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return total >= static_cast<int>(std::size(cases)); }));
    rtl::TThread::WaitForSelfFreeing();
    app_test::ProcessPendingEvents();
    EXPECT_EQ(total, static_cast<int>(std::size(cases)));
    for (const Case& c : cases) {
        // For the GIF saved as x.jpg, written is empty: 0 completions, 1 failure and no file on
        // disk are expected.
        bool accepted = !c.written.empty();
        EXPECT_EQ(complete[c.file], accepted ? 1 : 0) << c.file;
        EXPECT_EQ(failed[c.file], accepted ? 0 : 1) << c.file;
        if (accepted)
            EXPECT_EQ(ember_test::ReadFileBytes(c.file), c.written) << c.file;
        else
            EXPECT_FALSE(std::filesystem::exists(c.file)) << c.file;
    }
}

TEST_F(DownloadThreads, NoEventReachesAManagerOrReceiverThatHasGone) {
    int events = 0;
    auto count = [&](const std::string&) { ++events; };
    auto countText = [&](const std::string&, const std::string&) { ++events; };
    {
        // The manager goes with downloads under way: they are cancelled and
        // end on their own.
        TLiveUpdate live;
        live.OnFailed = count;
        live.OnComplete = countText;
        live.Download("slow", server.Url("/slow"));
        live.Download("page", server.Url("/page.html"));
    }
    // Second case: the manager lives on, but the object its events are meant for goes first.
    auto receiver = std::make_unique<QObject>();
    TImageDownloadManager images(receiver.get());
    images.OnFailed = count;
    images.OnComplete = count;
    // The folder is not there, so this download would end in OnFailed if the receiver still
    // existed.
    images.Download("/nonexistent-folder/a.jpg", server.Url("/img/a.jpg"));
    images.Download("/nonexistent-folder/b.jpg", server.Url("/slow"));
    receiver.reset();  // a dialog that closed while its downloads ran
    // Ends the slow transfer; otherwise the wait below would last for minutes.
    images.CancelAll();
    rtl::TThread::WaitForSelfFreeing();
    // Anything still queued is delivered now, so a stray event would be counted before the check.
    app_test::ProcessPendingEvents();
    EXPECT_EQ(events, 0);
}

}  // namespace
