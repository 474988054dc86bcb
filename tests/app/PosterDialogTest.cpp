/*
 * Runs the poster browsing dialog against a local web server, from the search page through the
 * image downloads to the adopted poster. The fixture points the application path at a fresh folder
 * and both store hosts at that server. A dialog test first lays down the server's answers, because
 * Setup starts the search, then runs the event loop until the search ends or the window closes. It
 * then checks widgets, files, recorded message boxes and catalog updates. Two plain tests cover
 * the encoding of search words and the host settings that the dialog tests do not reach.
 */
#include "app/uApplication.h"
#include "app/uFrmBrowsePosters.h"

#include "EventLoop.h"
#include "LocalHttpServer.h"
#include "WindowDoubles.h"
#include "platform/Threads.h"
#include "support/FileBytes.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using app_test::LocalHttpServer;
using app_test::MessageBoxRecorder;

// A real JPEG of the given size.
std::string JpegPicture(int width, int height, Qt::GlobalColor color) {
    QImage image(width, height, QImage::Format_RGB32);
    // A QImage of a given size starts with undefined pixels, so it is filled before it is saved.
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes.toStdString();
}

// A result page as the store writes it; an empty id gives an entry without
// a detail link.
std::string ResultPage(const std::vector<std::string>& ids) {
    std::string page = "<html><table>";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The printed number counts entries without an id as well, so the rows run 1, 2, 3
        // whatever ids are given.
        page += "<tr><td><font size=-1><b>" + std::to_string(i + 1) + ".</b></font></td><td>";
        if (!ids[i].empty()) page += "<a href=\"/exec/obidos/tg/detail/-/" + ids[i] + "/qid=77/sr=1-1\">Movie</a>";
        page += "<br><font face=verdana,arial,helvetica size=-1>DVD</font></td></tr>";
    }
    return page + "</table></html>";
}

// Stands in for the catalog and keeps each update as four strings in the order of the parameters,
// so a test can compare a whole call at once.
struct CatalogDouble : TPosterCatalog {
    std::vector<std::vector<std::string>> updates;
    void UpdateField(const std::string& Directory, const std::string& FileName, const std::string& FieldName,
                     const std::string& Value) override {
        updates.push_back({Directory, FileName, FieldName, Value});
    }
};

class PosterDialog : public ::testing::Test {
protected:
    void SetUp() override {
        // The application path outlives a single test, so the old value is kept before it is
        // replaced and TearDown puts it back.
        saved = AppPath();
        SetAppPath(app.Path());
        CreateFolder(TempFolder());
        CreateFolder(PostersFolder());
        store.Host = store.ImageHost = server.Url("").substr(7);  // 127.0.0.1:port
    }
    // Runs before the members are destroyed, so the path no longer points at the temporary folder
    // when that is removed.
    void TearDown() override { SetAppPath(saved); }

    std::string SearchPath(const std::string& title) const {
        // Must equal the path the dialog asks for, byte for byte, or the server has no answer for
        // it. "Tom & Jerry" gives field-keywords=Tom%20%26%20Jerry; a bare & would end the value
        // there.
        return "/exec/obidos/search-handle-url/index=dvd&field-keywords=" + EncodeSearchWords(title) +
               "&store-name=dvd";
    }
    static std::string ImagePath(const std::string& id) { return "/images/P/" + id + ".01.LZZZZZZZ.jpg"; }
    bool WaitUntilSearched(TfrmBrowsePosters& dlg) {
        // The downloads hand over their results through the event loop, so the search can only end
        // while events are processed.
        return app_test::ProcessEventsUntil([&] { return !dlg.Searching(); });
    }

    ember_test::TempFolder app;
    std::string saved;
    LocalHttpServer server;
    TPosterStore store;
    // The dialogs get a plain pointer to this; they are locals of the test bodies, so the fixture
    // outlives them.
    CatalogDouble catalog;
};

TEST(PosterSearchWords, EncodeEverythingButUnreservedBytes) {
    // Encoding works on bytes: the é is two UTF-8 bytes and becomes two escapes, %C3%A9. A space
    // becomes %20 rather than +, and a real + becomes %2B, so the two stay distinct.
    struct Case {
        const char* title;
        const char* words;
    } cases[] = {
        {"Matrix", "Matrix"},
        {"The Matrix", "The%20Matrix"},
        {"Tom & Jerry", "Tom%20%26%20Jerry"},
        {"100% a=b#c/d?e+f", "100%25%20a%3Db%23c%2Fd%3Fe%2Bf"},
        {"Am\xC3\xA9lie", "Am%C3%A9lie"},
        {"a-b.c_d~e", "a-b.c_d~e"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(EncodeSearchWords(c.title), c.words) << c.title;
}

TEST(PosterStoreSettings, HostsComeFromTheUserSettingsOrTheirDefaults) {
    ember_test::TempFolder config;
    // The path applies only to QSettings objects made afterwards, so it is set before the first
    // read. It also keeps the test away from the user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(config.Path()));
    const TPosterStore defaults;
    EXPECT_EQ(PosterStoreSettings().Host, defaults.Host);
    EXPECT_EQ(PosterStoreSettings().ImageHost, defaults.ImageHost);
    {
        // Leaving the block destroys the object, which writes its values out before the hosts are
        // read again.
        QSettings settings("Lumetra", "Lumetra");
        // The blanks around the host must be trimmed on reading, and the empty image host below
        // must count as not set.
        settings.setValue("PosterStore/Host", " shop.test:8080 ");
        settings.setValue("PosterStore/ImageHost", "");
    }
    EXPECT_EQ(PosterStoreSettings().Host, "shop.test:8080");
    EXPECT_EQ(PosterStoreSettings().ImageHost, defaults.ImageHost);
}

TEST_F(PosterDialog, FoundPostersArePagedAndTheChosenOneIsAdopted) {
    const std::string title = "Tom & Jerry: The Movie";
    server.Answer(SearchPath(title), "text/html", ResultPage({"GOOD1", "MISSING2", "GIF3", "BROKEN4", "GOOD5"}));
    // One picture is tall (60x90) and one wide (90x60), so comparing the shown pixmap's height
    // with its width tells which poster is on screen, even when it is scaled.
    const std::string first = JpegPicture(60, 90, Qt::red), second = JpegPicture(90, 60, Qt::blue);
    server.Answer(ImagePath("GOOD1"), "image/jpeg", first);
    server.Answer(ImagePath("MISSING2"), "text/html", std::nullopt);
    server.Answer(ImagePath("GIF3"), "image/gif", LocalHttpServer::Gif());
    server.Answer(ImagePath("BROKEN4"), "image/jpeg", LocalHttpServer::Jpeg());  // the signature, no picture
    server.Answer(ImagePath("GOOD5"), "image/jpeg", second);
    // A poster of the same name is already there, so adopting GOOD5 has to replace it; the byte
    // comparison after the choice checks that.
    ember_test::WriteFileBytes(PostersFolder() + "/GOOD5.jpg", "an older poster");

    MessageBoxRecorder boxes;
    TfrmBrowsePosters dlg(nullptr, store);
    EXPECT_EQ(dlg.windowTitle(), "Browse Posters");
    dlg.show();
    dlg.Setup(&catalog, "/movies", "tom.avi", title);
    EXPECT_EQ(dlg.windowTitle().toStdString(), title);
    // No events have been processed since Setup, so this is the waiting state, before any answer
    // can change it.
    EXPECT_EQ(dlg.lblInfo->text(), "Searching, please wait...");
    EXPECT_TRUE(dlg.lblInfo->isVisible());
    EXPECT_EQ(dlg.cmdCancel->text(), "Cancel");
    ASSERT_TRUE(WaitUntilSearched(dlg));

    // Three of five images fail: the two that arrived remain, in page order.
    ASSERT_EQ(dlg.Candidates().size(), 2u);
    EXPECT_EQ(dlg.Candidates()[0].ImageFile, TempFolder() + "/GOOD1.jpg");
    EXPECT_EQ(dlg.Candidates()[1].ImageFile, TempFolder() + "/GOOD5.jpg");
    // Failed downloads must be counted off like good ones; one left over would keep the search
    // from ending.
    EXPECT_EQ(dlg.Pending(), 0);
    EXPECT_EQ(dlg.Current(), 0);
    EXPECT_FALSE(dlg.lblInfo->isVisible());
    EXPECT_EQ(dlg.cmdCancel->text(), "Close");
    EXPECT_FALSE(dlg.cmdPrevious->isEnabled());
    EXPECT_TRUE(dlg.cmdNext->isEnabled());
    EXPECT_TRUE(dlg.cmdChoosePoster->isEnabled());
    ASSERT_FALSE(dlg.imgPoster->pixmap().isNull());
    EXPECT_GT(dlg.imgPoster->pixmap().height(), dlg.imgPoster->pixmap().width());  // the tall red one
    EXPECT_FALSE(std::filesystem::exists(TempFolder() + "/BROKEN4.jpg"));
    EXPECT_TRUE(boxes.shown.empty());

    dlg.cmdNext->click();
    EXPECT_EQ(dlg.Current(), 1);
    EXPECT_FALSE(dlg.cmdNext->isEnabled());
    EXPECT_TRUE(dlg.cmdPrevious->isEnabled());
    EXPECT_GT(dlg.imgPoster->pixmap().width(), dlg.imgPoster->pixmap().height());
    // Qt ignores click() on a disabled button, so the index stays at 1.
    dlg.cmdNext->click();  // nothing past the last
    EXPECT_EQ(dlg.Current(), 1);
    dlg.cmdPrevious->click();
    EXPECT_EQ(dlg.Current(), 0);
    EXPECT_FALSE(dlg.cmdPrevious->isEnabled());
    // Back to the second poster, so that the choice below takes GOOD5 and not the first one shown.
    dlg.cmdNext->click();

    dlg.cmdChoosePoster->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(ember_test::ReadFileBytes(PostersFolder() + "/GOOD5.jpg"), second);
    ASSERT_EQ(catalog.updates.size(), 1u);
    // The catalog gets the bare file name, not the path in the posters folder.
    EXPECT_EQ(catalog.updates[0], (std::vector<std::string>{"/movies", "tom.avi", "fPoster", "GOOD5.jpg"}));
    // The encoded title reached the store as one search term.
    bool asked = false;
    for (const std::string& r : server.Requests()) asked = asked || r.find(SearchPath(title)) != std::string::npos;
    EXPECT_TRUE(asked);
}

TEST_F(PosterDialog, NothingFoundSaysSoOnceAndCloses) {
    // Must live for the whole test: the last two cases end only when their time-outs run out.
    app_test::ShortTimeouts shortened;
    app_test::UnansweredListener unanswered;
    enum class Store { Answers, Refuses, NeverAnswers, NeverConnects };
    struct Case {
        const char* what;
        std::string page;  // empty: no answer set (404)
        Store store;
    } cases[] = {
        {"a page without results", "<html>Your search did not match any items.</html>", Store::Answers},
        {"every image fails", ResultPage({"NOPE1", "NOPE2"}), Store::Answers},
        {"a page that is missing", "", Store::Answers},
        {"an unreachable store", "", Store::Refuses},
        // Connected, but the search page never comes; and no connection
        // at all: both give up after their time-out.
        {"a store that never answers", "", Store::NeverAnswers},
        {"a store that never connects", "", Store::NeverConnects},
    };
    for (const Case& c : cases) {
        // Each case has its own title and so its own search path; an answer set on the shared
        // server for one case cannot serve another.
        const std::string title = std::string("Unknown ") + c.what;
        if (!c.page.empty()) server.Answer(SearchPath(title), "text/html", c.page);
        // A copy, so that a changed host does not carry over into the next case.
        TPosterStore s = store;
        if (c.store == Store::Refuses) s.Host = LocalHttpServer::RefusedUrl("").substr(7);
        if (c.store == Store::NeverAnswers) server.Silence(SearchPath(title));
        if (c.store == Store::NeverConnects) s.Host = unanswered.Url("").substr(7);
        MessageBoxRecorder boxes;
        TfrmBrowsePosters dlg(nullptr, s);
        dlg.show();
        dlg.Setup(&catalog, "/movies", "x.avi", title);
        ASSERT_TRUE(WaitUntilSearched(dlg)) << c.what;
        // Exactly one message even where two images fail: it belongs to the search as a whole, not
        // to each download.
        ASSERT_EQ(boxes.shown.size(), 1u) << c.what;
        EXPECT_EQ(boxes.shown[0].Text, "No posters found. Please rename the title of the movie and try again.");
        EXPECT_EQ(boxes.shown[0].Caption, "Information");
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        EXPECT_FALSE(dlg.isVisible()) << c.what;
        EXPECT_TRUE(dlg.Candidates().empty());
    }
    EXPECT_TRUE(catalog.updates.empty());
}

TEST_F(PosterDialog, CancelClosesWithoutAWord) {
    const std::string title = "Cancelled";
    server.Answer(SearchPath(title), "text/html", ResultPage({"GOOD1"}));
    server.Answer(ImagePath("GOOD1"), "image/jpeg", JpegPicture(10, 10, Qt::green));
    MessageBoxRecorder boxes;
    TfrmBrowsePosters dlg(nullptr, store);
    dlg.show();
    dlg.Setup(&catalog, "/movies", "x.avi", title);
    dlg.cmdCancel->click();  // before the page's answer is handed over
    // Cancel does not close the window at once; it starts a timer, and the window goes once events
    // are processed.
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.tmrDisconnect->isActive());
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !dlg.isVisible(); }));
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    app_test::ProcessPendingEvents();
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(dlg.Candidates().empty());
    // With no candidates there is no current poster, and the index is -1.
    EXPECT_EQ(dlg.Current(), -1);

    // Escape during a search is a Cancel too; closing ends the search, so a
    // late answer shows nothing.
    TfrmBrowsePosters other(nullptr, store);
    other.show();
    other.Setup(&catalog, "/movies", "x.avi", title);
    // QDialog calls reject() for the Escape key, so this takes the same path without a key event.
    other.reject();
    EXPECT_TRUE(other.tmrDisconnect->isActive());
    ASSERT_TRUE(app_test::ProcessEventsUntil([&] { return !other.isVisible(); }));
    // Every download has ended and what it handed over is delivered: the
    // page's late answer, had it been passed on, would show now.
    rtl::TThread::WaitForSelfFreeing();
    // The order matters: a thread still running after the events were processed could queue its
    // result unseen.
    app_test::ProcessPendingEvents();
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_TRUE(catalog.updates.empty());
}

TEST_F(PosterDialog, RepeatedAndEmptyIdsAreSearchedOnce) {
    const std::string title = "Twins";
    // Six entries hold two distinct posters, since ids are compared without regard to case and the
    // first spelling names the file. The server answers dup1 as well, so a second download of it
    // would succeed and show up as a third candidate.
    server.Answer(SearchPath(title), "text/html", ResultPage({"DUP1", "DUP1", "", "dup1", "OTHER2", "DUP1"}));
    for (const char* id : {"DUP1", "dup1", "OTHER2"})
        server.Answer(ImagePath(id), "image/jpeg", JpegPicture(20, 30, Qt::gray));
    MessageBoxRecorder boxes;
    TfrmBrowsePosters dlg(nullptr, store);
    dlg.show();
    dlg.Setup(&catalog, "/movies", "x.avi", title);
    // The search ends: no download is counted that never reports.
    ASSERT_TRUE(WaitUntilSearched(dlg));
    ASSERT_EQ(dlg.Candidates().size(), 2u);
    EXPECT_EQ(dlg.Candidates()[0].ImageFile, TempFolder() + "/DUP1.jpg");
    EXPECT_EQ(dlg.Candidates()[1].ImageFile, TempFolder() + "/OTHER2.jpg");
    EXPECT_EQ(dlg.Pending(), 0);
    EXPECT_EQ(dlg.cmdCancel->text(), "Close");
    EXPECT_TRUE(boxes.shown.empty());
    // With the search over, the same button closes the window at once, with no wait for a timer.
    dlg.cmdCancel->click();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_FALSE(dlg.isVisible());
}

}  // namespace
