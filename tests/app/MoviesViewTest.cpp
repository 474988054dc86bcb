// The Movies view over a real catalog file: posters (one broken, the default
// one missing), files that are gone, adding, removing with the confirmation,
// refreshing, the details dialog, and the worker's results stored.

#include "app/uApplication.h"
#include "app/uFraMedia.h"
#include "app/uFrmDVDDetails.h"
#include "app/uTMyMediaDB.h"
#include "sql/ETblQuery.h"

#include "EventLoop.h"
#include "WindowDoubles.h"
#include "support/FileBytes.h"
#include "support/SessionDatabases.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

namespace {

using app_test::MessageBoxRecorder;
using app_test::ProcessEventsUntil;

// Writes 18 bytes, the same size the fixture enters in the catalog and the size label is expected
// to show. The temporary stream is closed at the end of the statement, so the file is complete on
// return.
void Touch(const std::string& path) { std::ofstream(path) << "not really a movie"; }

// Builds a real catalog in a temporary folder behind the globals AppPath and MyMediaDB, and leaves
// making the view to Start. Of the four rows, Gone and Away have no file on disk, but only Gone
// lies in a folder that exists, so three rows survive the first start.
class MoviesView : public ::testing::Test {
protected:
    MoviesView() {
        saved = AppPath();
        // The path comes first because the folder functions depend on it, and the folders come
        // before the catalog and the posters that are written into them.
        SetAppPath(tmp.Path() + "/Lumetra");
        for (const std::string& f : {DataFolder(), PostersFolder(), TempFolder()}) CreateFolder(f);
        movies = tmp.Sub("movies");
        InitFileTypes();
        MyMediaDB = new TMyMediaDB;
        MyMediaDB->Open(DataFolder() + "/MyMedia.edb");
        // A poster, and one that is not a JPEG; no defaultposter.jpg.
        QImage red(100, 150, QImage::Format_RGB32);
        red.fill(Qt::red);
        red.save(QString::fromStdString(PostersFolder() + "/red.jpg"), "JPG");
        std::ofstream(PostersFolder() + "/broken.jpg") << "<html>not an image</html>";
        for (const char* name : {"Alpha.avi", "Beta.avi"}) Touch(movies + "/" + name);
        // Alpha is the one row with 0 seconds, which is what sends it to the worker; the others
        // already carry 60.
        MyMediaDB->AddMedia(movies, "Alpha.avi", 18, "Alpha", 0, "", "Drama", "", "Lang", "red.jpg");
        MyMediaDB->AddMedia(movies, "Beta.avi", 18, "Beta", 60, "320 x 240", "Comedy", "", "", "");
        MyMediaDB->AddMedia(movies, "Gone.avi", 18, "Gone", 60, "", "", "", "", "");          // deleted file
        MyMediaDB->AddMedia(tmp.Path() + "/unmounted", "Away.avi", 18, "Away", 60, "", "", "", "", "");
    }
    // The view goes first, while the catalog and the file types it works with still exist. The
    // temporary folder is a member, so it is removed after this body has finished.
    ~MoviesView() override {
        view.reset();
        delete MyMediaDB;
        MyMediaDB = nullptr;
        DoneFileTypes();
        SetAppPath(saved);
    }

    void Start() {
        view = std::make_unique<TfraMedia>();
        view->Measure = [](const std::string&, bool, int& s, int& w, int& h, const std::atomic<bool>&) {
            s = 5400;
            w = 640;
            h = 480;
        };
        view->Initialize();
    }
    // Reads the catalog itself and not the view, so a test can tell what was stored from what is
    // displayed. A set folds duplicates; tests that must notice a row added twice also compare
    // Rows().size().
    std::set<std::string> CatalogNames() {
        ember::TEmberQuery q(nullptr);
        MyMediaDB->SelectAll(q);
        std::set<std::string> out;
        for (q.First(); !q.Eof(); q.Next()) out.insert(q.FieldByName("fFileName")->AsString());
        q.Close();
        return out;
    }
    // Reads the captions from the list widget, which is the side the user sees. Order and
    // duplicates are lost in the set.
    std::set<std::string> Titles() {
        std::set<std::string> out;
        for (int i = 0; i < view->lvwMovies->count(); ++i) out.insert(view->lvwMovies->item(i)->text().toStdString());
        return out;
    }
    // Replaces the current selection. A title that is not in the list selects nothing and raises
    // no failure here.
    void Select(std::initializer_list<const char*> titles) {
        view->lvwMovies->clearSelection();
        for (const char* t : titles)
            for (QListWidgetItem* item : view->lvwMovies->findItems(t, Qt::MatchExactly)) item->setSelected(true);
    }

    ember_test::TempFolder tmp;
    std::string saved, movies;
    std::unique_ptr<TfraMedia> view;
};

// The root is the edge case: "/" already ends in a separator, so joining gives "/a.avi" and not
// "//a.avi", and splitting that path must give back "/" and not an empty folder.
TEST(MoviesPaths, JoinAndSplitWithoutDoubledSeparators) {
    struct Case {
        const char *dir, *name, *path;
    } cases[] = {{"/", "a.avi", "/a.avi"}, {"/m", "a.avi", "/m/a.avi"}, {"/m/x y", "b c.avi", "/m/x y/b c.avi"}};
    for (const Case& c : cases) {
        EXPECT_EQ(JoinPath(c.dir, c.name), c.path);
        EXPECT_EQ(FolderOf(c.path), c.dir);
        EXPECT_EQ(NameOf(c.path), c.name);
    }
}

// Follows a first start from posters and purge to the labels, the popup items and finally the
// worker's result, which reaches both the view's row and the catalog.
TEST_F(MoviesView, StartsWithPostersSkippingBrokenOnesAndPurgesOnlyFilesThatAreGone) {
    Start();
    // The broken JPEG and the missing default poster cost nothing: a
    // placeholder is image 0, the red poster follows.
    EXPECT_EQ(view->PosterCount(), 2);
    // Thumbnails are 88 x 125 whatever the poster's size (the red one is
    // 100 x 150).
    for (int i = 0; i < view->PosterCount(); ++i) EXPECT_EQ(view->PosterImage(i).size(), QSize(88, 125)) << i;
    const QImage thumb = view->PosterImage(1).toImage();
    // Samples the middle of the 88 x 125 thumbnail. The limits leave a margin because JPEG coding
    // and scaling shift the colour a little.
    EXPECT_GT(qRed(thumb.pixel(44, 62)), 200);
    EXPECT_LT(qGreen(thumb.pixel(44, 62)), 60);
    EXPECT_EQ(Titles(), (std::set<std::string>{"Alpha", "Away", "Beta"}));
    // Gone.avi's folder is there and the file is not: purged. The folder of
    // Away.avi is missing (an unmounted disk): kept.
    EXPECT_EQ(CatalogNames(), (std::set<std::string>{"Alpha.avi", "Away.avi", "Beta.avi"}));

    Select({"Alpha"});
    EXPECT_EQ(view->lblTitle->text(), "Alpha");
    EXPECT_EQ(view->lblGenre->text(), "Drama");
    EXPECT_EQ(view->lblLocation->text().toStdString(), movies + "/Alpha.avi");
    EXPECT_EQ(view->lblFileSize->text(), "18 bytes");
    QImage shown = view->imgPoster->pixmap().toImage();
    EXPECT_GT(qRed(shown.pixel(shown.width() / 2, shown.height() / 2)), 200);
    // Two selected: labels empty, only Add, Remove and Refresh offered.
    Select({"Alpha", "Beta"});
    EXPECT_TRUE(view->lblTitle->text().isEmpty());
    view->UpdatePopupItems();
    // popItems is indexed by the same numbers DoAction takes, where 4 adds, 5 removes and 6
    // refreshes.
    for (int tag = 0; tag < 7; ++tag)
        EXPECT_EQ(view->popItems[static_cast<std::size_t>(tag)]->isEnabled(), tag >= 4) << tag;

    // Alpha had no running time: the worker measures it and the catalog
    // keeps the result.
    ASSERT_TRUE(ProcessEventsUntil([&] {
        // ALPHA.avi finds the row stored as Alpha.avi, so the lookup ignores case. The row is
        // looked up anew on each pass, because handling events may change the rows.
        const TMediaRow* r = view->FindRowByPath(movies + "/ALPHA.avi");
        return r != nullptr && r->Dimensions == "640 x 480";
    }));
    ember::TEmberQuery q(nullptr);
    MyMediaDB->SelectByFile(q, movies, "Alpha.avi");
    EXPECT_EQ(q.FieldByName("fSeconds")->AsInteger(), 5400);
    EXPECT_EQ(q.FieldByName("fDimensions")->AsString(), "640 x 480");
    q.Close();
}

// Of the three chosen files Gamma.mpg is new, notes.txt is no video, and alpha.AVI differs from a
// known file in case alone. One message box in total means the known file is skipped without a
// word.
TEST_F(MoviesView, AddsVideosRefusesOtherTypesAndSkipsKnownFiles) {
    Start();
    Touch(movies + "/Gamma.mpg");
    Touch(movies + "/notes.txt");
    view->ChooseFiles = [&] {
        return std::vector<std::string>{movies + "/Gamma.mpg", movies + "/notes.txt", movies + "/alpha.AVI"};
    };
    MessageBoxRecorder boxes;
    view->DoAction(4);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].Text, "The following file type is not supported.\r\nnotes.txt");
    EXPECT_EQ(boxes.shown[0].Caption, "Information");
    EXPECT_EQ(Titles(), (std::set<std::string>{"Alpha", "Away", "Beta", "Gamma"}));
    EXPECT_EQ(CatalogNames(), (std::set<std::string>{"Alpha.avi", "Away.avi", "Beta.avi", "Gamma.mpg"}));
    // A new movie shows the default thumbnail.
    const TMediaRow* gamma = view->FindRowByPath(movies + "/Gamma.mpg");
    ASSERT_NE(gamma, nullptr);
    EXPECT_TRUE(gamma->Poster.empty());
}

// Four chosen paths name two new files, since GAMMA.MPG and the repeated Gamma.mpg count as the
// first one. With the three rows left after the purge that makes 5.
TEST_F(MoviesView, AFileChosenTwiceInOneAddIsAddedOnce) {
    Start();
    Touch(movies + "/Gamma.mpg");
    Touch(movies + "/Delta.avi");
    view->ChooseFiles = [&] {
        return std::vector<std::string>{movies + "/Gamma.mpg", movies + "/Delta.avi", movies + "/GAMMA.MPG",
                                        movies + "/Gamma.mpg"};
    };
    view->DoAction(4);
    EXPECT_EQ(view->Rows().size(), 5u);
    EXPECT_EQ(CatalogNames(), (std::set<std::string>{"Alpha.avi", "Away.avi", "Beta.avi", "Delta.avi", "Gamma.mpg"}));
    // The catalog is closed after the add: a second catalog object reads
    // the same rows and the next add still refuses the known file.
    view->DoAction(4);
    EXPECT_EQ(view->Rows().size(), 5u);
    // Loads the list again from the catalog, so a title missing there, or one that had been shown
    // without being stored, would come to light.
    view->RefreshMovies();
    EXPECT_EQ(Titles(), (std::set<std::string>{"Alpha", "Away", "Beta", "Delta", "Gamma"}));
}

TEST_F(MoviesView, AnAddEndedByAnErrorKeepsWhatWasAddedAndShowsTheCatalog) {
    Start();
    for (const char* name : {"Gamma.mpg", "Delta.avi", "notes.txt", "Omega.avi"}) Touch(movies + "/" + name);
    view->ChooseFiles = [&] {
        return std::vector<std::string>{movies + "/Gamma.mpg", movies + "/Delta.avi", movies + "/notes.txt",
                                        movies + "/Omega.avi"};
    };
    // An error in the middle of the add (here raised where the message box
    // would show).
    auto old = SetMessageBoxHandler([](const TMessageBoxRequest&) -> TMsgResult {
        throw rtl::Exception("the middle of the add failed");
    });
    // AddFiles is called directly, and the exception must get through to its caller. Even so, the
    // list has to show the two stored movies by then.
    EXPECT_THROW(view->AddFiles(view->ChooseFiles()), rtl::Exception);
    // EXPECT_THROW does not leave the test when it fails, so the global handler is put back either
    // way, before anything else can ask for a message box.
    SetMessageBoxHandler(old);
    EXPECT_EQ(CatalogNames(), (std::set<std::string>{"Alpha.avi", "Away.avi", "Beta.avi", "Delta.avi", "Gamma.mpg"}));
    EXPECT_EQ(Titles(), (std::set<std::string>{"Alpha", "Away", "Beta", "Delta", "Gamma"}));
    // The run is over: the next add goes on where it stopped.
    view->ChooseFiles = [&] { return std::vector<std::string>{movies + "/Omega.avi", movies + "/Delta.avi"}; };
    view->DoAction(4);
    // Omega brings the five rows to 6, and Delta is skipped as known. A run still marked as going
    // on after the error would have refused this add.
    EXPECT_EQ(view->Rows().size(), 6u);
    EXPECT_EQ(CatalogNames().size(), 6u);
}

// Feeds rows straight to FillMovies without the catalog, so the resulting order depends on nothing
// but the titles and the locale.
TEST_F(MoviesView, CaptionsSortWithoutRegardToCaseInTheUsersLocale) {
    Start();
    // The literals are split because a hex escape swallows every hex digit that follows it: the c
    // of "clair" would otherwise become part of the escape before it.
    const std::vector<std::string> titles = {"Zulu", "\xC3\x84" "pple", "beta", "alpha", "\xC3\xA9" "clair", "Alpha"};
    std::vector<TMediaRow> rows;
    for (const std::string& t : titles) {
        // The reference is good until the next emplace_back, which may move the rows, so each row
        // is filled in within its own pass.
        TMediaRow& r = rows.emplace_back();
        // The new row already counts in the size, so the keys run from 1 to 6 without a repeat.
        r.Key = static_cast<int>(rows.size());
        r.Title = t;
        r.FileName = t + ".avi";
    }
    struct Case {
        const char* locale;
        std::vector<std::string> order;
    } cases[] = {
        // Equal but for case: one order every time.
        {"en_US", {"Alpha", "alpha", "\xC3\x84" "pple", "beta", "\xC3\xA9" "clair", "Zulu"}},
        // Swedish letters sort after Z.
        {"sv_SE", {"Alpha", "alpha", "beta", "\xC3\xA9" "clair", "Zulu", "\xC3\x84" "pple"}},
    };
    auto order = [&] {
        std::vector<std::string> out;
        for (int i = 0; i < view->lvwMovies->count(); ++i) out.push_back(view->lvwMovies->item(i)->text().toStdString());
        return out;
    };
    for (const Case& c : cases) {
        view->SetTitleLocale(QLocale(c.locale));
        view->FillMovies(rows);
        EXPECT_EQ(order(), c.order) << c.locale;
    }
    // A movie added later goes to its place by the same rule.
    Touch(movies + "/Delta.avi");
    view->ChooseFiles = [&] { return std::vector<std::string>{movies + "/Delta.avi"}; };
    // The Swedish locale and rows of the last case are still in the view, so Delta belongs between
    // "beta" and the accented title.
    view->DoAction(4);
    EXPECT_EQ(order(), (std::vector<std::string>{"Alpha", "alpha", "beta", "Delta", "\xC3\xA9" "clair", "Zulu",
                                                 "\xC3\x84" "pple"}));
}

// Add and refresh handle events while they run, so a click can arrive in the middle. Each pass
// plants such a moment with a timer and tries every way in: a second add, a removal, a refresh, a
// play and a worker's result. The actions must be dropped, while the result must be kept for
// later.
TEST_F(MoviesView, LongLoopsHandleEventsButNoSecondActionReachesTheCatalog) {
    Start();
    // Alpha's measurement is stored first, so that only the test's own
    // result for it comes in during the loops.
    ASSERT_TRUE(ProcessEventsUntil([&] {
        const TMediaRow* r = view->FindRowByPath(movies + "/Alpha.avi");
        return r != nullptr && r->Dimensions == "640 x 480";
    }));
    std::vector<std::string> files;
    for (int i = 0; i < 50; ++i) {
        files.push_back(movies + "/Film " + std::to_string(i) + ".avi");
        Touch(files.back());
    }
    int chosen = 0;
    view->ChooseFiles = [&] {
        ++chosen;
        return files;
    };
    // Beta's file goes: a refresh would purge it.
    std::filesystem::remove(movies + "/Beta.avi");
    // Answers Yes, so a removal that got through during a loop would really take Alpha out of the
    // catalog.
    MessageBoxRecorder yes(TMsgResult::Yes);
    // The order matters: the add stores 50 films on top of the 3 rows, and the refresh then works
    // on those 53 and purges Beta.
    for (int action : {4, 6}) {
        SCOPED_TRACE(action);
        chosen = 0;
        // Gives "1 x 4" and then "1 x 6", so the result stored in the first pass cannot be
        // mistaken for that of the second.
        const std::string dimensions = "1 x " + std::to_string(action);
        bool ran = false, busy = false;
        // Runs from the loop's first handling of events, as a click would.
        QTimer::singleShot(0, [&] {
            ran = true;
            busy = view->Busy();
            EXPECT_EQ(view->cursor().shape(), Qt::BusyCursor);
            view->DoAction(4);  // another add
            Select({"Alpha"});
            view->DoAction(5);  // remove
            view->DoAction(6);  // refresh
            view->DoAction(0);  // play
            // The worker's result waits.
            view->DoMediaInfo(movies + "/Alpha.avi", action, 1, action);
            const TMediaRow* alpha = view->FindRowByPath(movies + "/Alpha.avi");
            ASSERT_NE(alpha, nullptr);
            EXPECT_NE(alpha->Dimensions, dimensions);
        });
        int played = 0;
        // Set after the timer is armed but before the loop below handles any event, so it is in
        // place when the planted play action is tried.
        view->OnPlayMovie = [&](const std::string&) { ++played; };
        if (action == 4) {
            view->DoAction(4);
            EXPECT_EQ(chosen, 1);
            EXPECT_EQ(CatalogNames().count("Beta.avi"), 1u);  // the refresh did not run
        } else {
            view->DoAction(6);
            EXPECT_EQ(chosen, 0);
            EXPECT_EQ(CatalogNames().count("Beta.avi"), 0u);  // this refresh did
        }
        EXPECT_TRUE(ran);
        EXPECT_TRUE(busy);
        EXPECT_FALSE(view->Busy());
        EXPECT_EQ(view->cursor().shape(), Qt::ArrowCursor);
        EXPECT_TRUE(yes.shown.empty());  // the removal never asked
        EXPECT_EQ(played, 0);
        // In whole numbers action / 6 is 0 for the add and 1 for the refresh, so this expects 53
        // rows and then 52.
        EXPECT_EQ(CatalogNames().size(), 53u - action / 6);
        EXPECT_EQ(view->Rows().size(), 53u - action / 6);
        // The result that waited is stored once the loop has ended, in
        // its turn of the event loop.
        EXPECT_NE(view->FindRowByPath(movies + "/Alpha.avi")->Dimensions, dimensions);
        ASSERT_TRUE(ProcessEventsUntil([&] {
            const TMediaRow* r = view->FindRowByPath(movies + "/Alpha.avi");
            return r != nullptr && r->Dimensions == dimensions;
        }));
        ember::TEmberQuery q(nullptr);
        MyMediaDB->SelectByFile(q, movies, "Alpha.avi");
        EXPECT_EQ(q.FieldByName("fSeconds")->AsInteger(), action);
        q.Close();
    }
}

// Answers the same question first with No and then with Yes. Removing takes the rows out of the
// catalog and the list, and the movie files stay on disk.
TEST_F(MoviesView, RemovesAfterConfirmationAndKeepsTheFiles) {
    Start();
    Select({"Alpha", "Beta"});
    {
        MessageBoxRecorder no(TMsgResult::No);
        view->DoAction(5);
        ASSERT_EQ(no.shown.size(), 1u);
        EXPECT_EQ(no.shown[0].Text, "Do you really want to remove the selected files ?");
        EXPECT_EQ(no.shown[0].Caption, "Confirm Action");
        EXPECT_EQ(no.shown[0].Buttons, TMsgButtons::YesNo);
    }
    EXPECT_EQ(CatalogNames().size(), 3u);
    MessageBoxRecorder yes(TMsgResult::Yes);
    // The selection has survived the refusal, so this asks about the same two titles without
    // selecting them again.
    view->DoAction(5);
    EXPECT_EQ(Titles(), (std::set<std::string>{"Away"}));
    EXPECT_EQ(CatalogNames(), (std::set<std::string>{"Away.avi"}));
    EXPECT_EQ(view->Rows().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(movies + "/Alpha.avi"));
    EXPECT_TRUE(std::filesystem::exists(movies + "/Beta.avi"));
}

// Beta's folder is still there, so its missing file counts as deleted and the row is purged. Away
// stays once more, because its whole folder is missing.
TEST_F(MoviesView, RefreshDropsFilesDeletedMeanwhile) {
    Start();
    std::filesystem::remove(movies + "/Beta.avi");
    view->DoAction(6);
    EXPECT_EQ(Titles(), (std::set<std::string>{"Alpha", "Away"}));
    EXPECT_EQ(CatalogNames(), (std::set<std::string>{"Alpha.avi", "Away.avi"}));
}

// RunDialog stands in for the modal run: the callback fills in the fields, clicks a button and
// returns the dialog's result. Changed values then have to appear in the label, the list and the
// catalog alike.
TEST_F(MoviesView, DetailsDialogStoresTrimmedValuesAndTheViewShowsTheStoredOnes) {
    Start();
    Select({"Alpha"});
    bool ran = false;
    view->RunDialog = [&](QDialog& d) {
        // A cast to a reference throws if the view opened some other dialog, so a wrong type
        // cannot go unnoticed.
        auto& dlg = dynamic_cast<TfrmDVDDetails&>(d);
        ran = true;
        EXPECT_EQ(dlg.windowTitle(), "DVD Details");
        EXPECT_EQ(dlg.txtTitle->text(), "Alpha");
        EXPECT_EQ(dlg.cmbGenres->currentText(), "Drama");
        // The catalog's distinct genres, the empty one left out.
        EXPECT_EQ(dlg.cmbGenres->count(), 2);
        EXPECT_EQ(dlg.cmbGenres->itemText(0), "Comedy");
        // The outer spaces and the tab must be trimmed away, while the inner quotes have to
        // survive the trip into the catalog and back.
        dlg.txtTitle->setText("  The \"Big\" Sleep\t");
        dlg.cmbGenres->setCurrentText("Film noir");
        dlg.cmbDirectors->setCurrentText(QString::fromUtf8("Jean-Luc Godard \xC3\xA9"));
        dlg.txtYear->clear();
        // Typed key by key as a user would. The field keeps the first four digits, so 194699 ends
        // up stored as 1946.
        QTest::keyClicks(dlg.txtYear, "194699");
        QTest::mouseClick(dlg.cmdOK, Qt::LeftButton);
        return d.result();
    };
    view->DoAction(2);
    ASSERT_TRUE(ran);
    EXPECT_EQ(view->lblTitle->text(), "The \"Big\" Sleep");
    EXPECT_EQ(Titles(), (std::set<std::string>{"Away", "Beta", "The \"Big\" Sleep"}));
    ember::TEmberQuery q(nullptr);
    // The file name remains Alpha.avi although the title has changed, so the row is still found by
    // its file.
    MyMediaDB->SelectByFile(q, movies, "Alpha.avi");
    EXPECT_EQ(q.FieldByName("fTitle")->AsString(), "The \"Big\" Sleep");
    EXPECT_EQ(q.FieldByName("fGenre")->AsString(), "Film noir");
    EXPECT_EQ(q.FieldByName("fYear")->AsString(), "1946");
    EXPECT_EQ(q.FieldByName("fDirector")->AsString(), "Jean-Luc Godard \xC3\xA9");
    q.Close();

    // Cancel stores nothing.
    Select({"Beta"});
    view->RunDialog = [](QDialog& d) {
        // The title is edited before Cancel is clicked, so a label that still reads "Beta" shows
        // the edit was thrown away.
        dynamic_cast<TfrmDVDDetails&>(d).txtTitle->setText("Changed");
        QTest::mouseClick(dynamic_cast<TfrmDVDDetails&>(d).cmdCancel, Qt::LeftButton);
        return d.result();
    };
    view->DoAction(2);
    EXPECT_EQ(view->lblTitle->text(), "Beta");
}

}  // namespace
