// The poster search against a local store: the search page, then the cover
// images, each fetched on a thread of its own. Also run under
// ThreadSanitizer.

#include "app/uPosterSearch.h"
#include "app/uTGetHtml.h"
#include "app/uTImageDownloadManager.h"
#include "platform/Threads.h"

#include "EventLoop.h"
#include "LocalHttpServer.h"
#include "support/FileBytes.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace {

TEST(PosterSearchThreads, SearchPageThenCoverImagesFromALocalStore) {
    app_test::LocalHttpServer server;
    TPosterStore store;
    store.Host = store.ImageHost = server.Url("").substr(7);  // 127.0.0.1:port
    ember_test::TempFolder temp;
    std::vector<std::string> ids;
    bool pageDone = false;
    TGetHtml html;
    // The callback writes to ids and pageDone by reference. Both are declared before html, so they
    // are destroyed after it.
    html.OnComplete = [&](const std::string&, const std::string& text) {
        ids = ItemIdsOfPage(text);
        pageDone = true;
    };
    html.Download("poster", PosterSearchURL(store, "The Matrix"));
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return pageDone; }));
    // An ASSERT and not an EXPECT, because ids[0] is read below and must exist.
    ASSERT_EQ(ids, std::vector<std::string>{"B000ABC123"});
    std::vector<std::string> received;
    TImageDownloadManager images;
    images.OnComplete = [&](const std::string& file) { received.push_back(file); };
    images.OnFailed = [&](const std::string& file) { ADD_FAILURE() << file; };
    std::string file = temp.Path() + "/" + ids[0] + ".jpg";
    images.Download(file, PosterImageURL(store, ids[0]));
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !received.empty(); }));
    // Lets the worker threads end before the file and the server's request list are read.
    rtl::TThread::WaitForSelfFreeing();
    EXPECT_EQ(ember_test::ReadFileBytes(file), app_test::LocalHttpServer::Jpeg());
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // rfind from position 0 can match only at the start, so a result of 0 means that the request
    // begins with this text, whatever headers follow. The title's space has become %20.
    EXPECT_EQ(requests[0].rfind("GET /exec/obidos/search-handle-url/index=dvd&field-keywords=The%20Matrix"
                                "&store-name=dvd HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(requests[1].rfind("GET /images/P/B000ABC123.01.LZZZZZZZ.jpg HTTP/1.0\r\n", 0), 0u);
}

}  // namespace
