#pragma once
// The Movies view: an icon list of the catalog's movies (88 x 125 poster
// thumbnails under their titles) and a details panel for the selected one.
// It loads the catalog, purges rows whose files are gone, adds and removes
// movies, plays and locates them, opens the details and poster dialogs, and
// feeds the media-information worker, storing what it measures.
//
// Catalog changes go through MyMediaDB. Every slot runs through Trapped.
// User-interface thread only; the worker's results arrive through its
// hand-over on this thread.
//
// The long loops (adding files, purging missing ones, loading the catalog)
// let the window handle its pending events as they go, so that it repaints
// and stays responsive. Meanwhile the view is busy (Busy, a busy cursor):
// actions (DoAction, a double click) are ignored, and the worker's results
// wait and are stored once the loop has ended, so nothing else reaches the
// catalog or re-enters the loop.

#include "app/uFrmMain.h"
#include "app/uTMMSystemThread.h"

#include <QCollator>
#include <QElapsedTimer>
#include <QIcon>
#include <QPixmap>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QDialog;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QSplitter;
class TMyMediaDB;
namespace ember {
class TEmberQuery;
}

// One movie as the view shows it (the view's row table).
struct TMediaRow {
    int Key = 0;
    std::string Title;
    std::string Duration;    // DurationText
    std::string Dimensions;  // "640 x 480"
    std::string Genre;
    std::string Year;
    std::string Director;
    std::string SizeText;
    std::string Directory;
    std::string FileName;
    std::int64_t FileSize = 0;
    int Seconds = 0;  // 0: not measured yet
    std::string Poster;  // file name in the Posters folder
};

// Directory and Name joined by one "/" ("/" itself gets no second one).
std::string JoinPath(const std::string& Directory, const std::string& Name);
// The folder part of Path (without the trailing "/", except for "/"
// itself) and its file name.
std::string FolderOf(const std::string& Path);
std::string NameOf(const std::string& Path);

class TfraMedia : public QWidget, public TMoviesView {
    Q_OBJECT
public:
    explicit TfraMedia(QWidget* Parent = nullptr);
    ~TfraMedia() override;

    QWidget* Widget() override { return this; }
    void Initialize() override;
    void Finalize() override;
    void DoAction(int Action) override;

    void PlaySelected();
    void LocateSelected();
    void EditDetails();
    void ChangePoster();
    void AddMovies();
    void AddFiles(const std::vector<std::string>& Files);
    void RemoveMovies();
    // PurgeMissing then LoadMovies, from one read of the catalog.
    void RefreshMovies();
    // Deletes the rows of files gone from folders that are there.
    void PurgeMissing();
    // Reads the whole catalog (queuing unmeasured files to the worker) and
    // shows it through FillMovies.
    void LoadMovies();
    // The whole catalog in SelectAll's order, through the view's query
    // (after Initialize).
    std::vector<TMediaRow> ReadCatalog();
    // Both lists emptied and filled with Rows, the icon list sorted by title.
    void FillMovies(const std::vector<TMediaRow>& Rows);
    // The icon list sorts its captions without regard to case, by the rules
    // of Locale (at first the user's collation locale, as the environment
    // names it); the list is sorted again at once.
    void SetTitleLocale(const QLocale& Locale);
    void ShowDetails();
    void ShowPoster();
    // The worker's result: stored in the catalog and the row. While the
    // view is busy it waits; once the loop has ended the results that
    // waited are stored in order, one per turn of the event loop, so the
    // window stays responsive while a long queue drains.
    void DoMediaInfo(const std::string& FileName, int Seconds, int Width, int Height);
    // True while a long loop runs.
    bool Busy() const { return busyDepth_ > 0; }
    // Thumbnail index of the JPEG at Path; raises when it cannot be read.
    int AddPosterImage(const std::string& Path);
    void LoadPosters();
    // Enables the pop-up menu's items for the selection.
    void UpdatePopupItems();

    TMediaRow* FindRow(int Key);
    TMediaRow* FindRowByPath(const std::string& Path);
    const std::vector<TMediaRow>& Rows() const { return lvwMedia; }
    int PosterCount() const { return static_cast<int>(imlPosters.size()); }
    const QPixmap& PosterImage(int Index) const { return imlPosters.at(static_cast<std::size_t>(Index)); }

    // Hooks for what a person would answer; tests replace them. The files
    // chosen in the open dialog (empty: cancelled); running a modal dialog
    // (QDialog::exec by default).
    std::function<std::vector<std::string>()> ChooseFiles;
    std::function<int(QDialog&)> RunDialog;
    // How the worker measures; set before Initialize (TMMSystem by default).
    TMMSystemThread::TMeasure Measure;

    QSplitter* splMedia;
    QWidget* pnlMedia;
    QWidget* pnlMovieDetails;
    QListWidget* lvwMovies;
    QLabel* imgPoster;
    QLabel* lblTitle;
    QLabel* lblYear;
    QLabel* lblGenre;
    QLabel* lblDirector;
    QLabel* lblDuration;
    QLabel* lblResolution;
    QLabel* lblFileSize;
    QLabel* lblLocation;
    QMenu* popMedia;
    std::vector<QAction*> popItems;  // by action number 0..6
    TMMSystemThread* MediaThread() const { return mediaThread_.get(); }

private:
    // Marks the view busy for its life; scopes nest. When the outermost
    // ends, the worker's results that waited begin to be stored.
    class TBusyScope {
    public:
        explicit TBusyScope(TfraMedia& View);
        ~TBusyScope();
        TBusyScope(const TBusyScope&) = delete;
        TBusyScope& operator=(const TBusyScope&) = delete;

    private:
        TfraMedia& view_;
    };
    struct TMediaInfo {
        std::string FileName;
        int Seconds, Width, Height;
    };
    // Inside a long loop: handles the window's pending events, at most every
    // few hundredths of a second (the first call at once).
    void PumpEvents();
    void StoreMediaInfo(const TMediaInfo& Info);
    // Stores the first result that waited at the event loop's next turn.
    void ScheduleWaitingInfo();
    void StoreNextWaitingInfo();

    void AddMovieRow(const TMediaRow& Row);
    // One file of AddFiles, inside its run of catalog additions.
    void AddFile(const std::string& Path);
    // Deletes the catalog rows of Rows whose files are gone; the others are
    // returned.
    std::vector<TMediaRow> DeleteMissing(std::vector<TMediaRow> Rows);
    // Queues the files of Rows not measured yet to the worker.
    void QueueUnmeasured(const std::vector<TMediaRow>& Rows);
    // Appends a thumbnail (and its icon); returns its index.
    int AddPoster(const QPixmap& Thumbnail);
    // The selected movie's row: exactly one icon selected and its row found.
    TMediaRow* SelectedRow();
    int PosterIndexOf(const std::string& Poster) const;
    QListWidgetItem* ItemOfKey(int Key) const;

    QCollator titleCollator_;
    int busyDepth_ = 0;
    qint64 lastPump_ = -1;  // ms of busyClock_; -1: pump at the next call
    QElapsedTimer busyClock_;
    std::deque<TMediaInfo> waitingInfo_;  // results that came while busy, in order
    std::vector<TMediaRow> lvwMedia;
    std::vector<QPixmap> imlPosters;
    std::vector<QIcon> imlIcons;  // by thumbnail index, as imlPosters
    // Poster file name -> thumbnail index ("defaultposter.jpg" is 0 when it
    // loads; index 0 is a built-in placeholder otherwise).
    std::map<std::string, int> PosterIndex;
    std::unique_ptr<ember::TEmberQuery> MediaQuery;
    std::unique_ptr<TMMSystemThread> mediaThread_;
};
