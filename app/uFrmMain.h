#pragma once
// The main window: a tool bar, a menu and two views in the same place, the
// Movies view and the Theater view. Tool buttons and menu items carry a
// number (their "Tag" property) that routes them: Tag div 100 names the view
// (1 Movies, 2 Theater), Tag mod 100 the view's action; Tag 1 and 2 are the
// view buttons, Tag 0 marks what is always shown.
//
// Every slot runs through Trapped (uAppException.h): an error ends the
// action silently and never crosses Qt's event loop.

#include <QIcon>
#include <QMainWindow>

#include <functional>
#include <memory>
#include <string>

class QAction;
class QActionGroup;
class QFrame;
class QStackedWidget;
class QToolButton;
class TfraTheater;
class TPlayerControl;

// What the main window asks of the Movies view (the catalog's face). The
// main window sets the two hooks before Initialize; the view calls them to
// start a movie (OnPlayMovie with its path) and, before that, to reset the
// play button (OnMovieStopped).
class TMoviesView {
public:
    virtual ~TMoviesView() = default;
    // The view's widget, asked for once; the main window places it and owns
    // it from then on (it may be the view itself).
    virtual QWidget* Widget() = 0;
    virtual void Initialize() = 0;
    // Stops the view's worker; runs before the catalog and the engine go.
    virtual void Finalize() = 0;
    virtual void DoAction(int Action) = 0;

    std::function<void(const std::string& FileName)> OnPlayMovie;
    std::function<void()> OnMovieStopped;
};

// Where a Tag routes a command: View 1 the Movies view, 2 the Theater view,
// 0 nowhere; Action the view's action number.
struct TCommandRoute {
    int View = 0;
    int Action = 0;
    bool operator==(const TCommandRoute&) const = default;
};
TCommandRoute RouteOfTag(int Tag);

// Whether ShowToolButtons(View) shows (1), hides (0) or leaves (-1) a tool
// bar control with this Tag.
int ToolButtonVisibility(int Tag, int View);

class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    // Builds the window and initialises the views (Movies first). Without a
    // Movies view an empty one stands in its place. The window owns both.
    TfrmMain(std::unique_ptr<TMoviesView> Movies, std::unique_ptr<TPlayerControl> Player,
             QWidget* Parent = nullptr);
    // Finalises the views: the Movies view (its worker stops), then the
    // Theater view.
    ~TfrmMain() override;

    void SetView(int View);
    void ShowToolButtons(int View);
    void PlayMovie(const std::string& FileName);
    void StopMovie();
    void MovieStopped();
    void ShowAbout();
    bool Playing() const { return playing_; }

    // Tool bar controls, in the bar's order.
    QFrame* pnlToolButtons;
    QToolButton* spdViewMedia;
    QToolButton* spdViewTheater;
    QFrame* bvlToolButtons;
    QToolButton* spdPlayFile;
    QToolButton* spdLocateFile;
    QToolButton* spdEditDVDDetails;
    QToolButton* spdChangePoster;
    QToolButton* spdAddFiles;
    QToolButton* spdRemoveFiles;
    QToolButton* spdRefreshMedia;
    QToolButton* spdFullScreen;

    QAction* mnuFileAddFiles;
    QAction* mnuFileExit;
    QAction* mnuViewMedia;
    QAction* mnuViewTheater;
    QAction* mnuHelpHome;
    QAction* mnuHelpHelp;
    QAction* mnuHelpAbout;

    QStackedWidget* pnlViews;
    TMoviesView& fraMedia1() { return *fraMedia1_; }
    QWidget* fraMedia1Widget() const { return mediaWidget_; }
    TfraTheater* fraTheater1;

private:
    void BuildToolBar();
    void BuildMenu();
    void InitViews();
    void FinalizeViews();
    QToolButton* AddToolButton(const char* Name, int Tag, const QString& Hint, const QIcon& Glyph);
    void SetPlayButton(QToolButton* Button, int ImageIndex, const QString& Hint);

    void mnuFileAddFilesClick(QAction* Sender);
    void mnuViewClick(QAction* Sender);
    void spdViewButtonClick(QToolButton* Sender);
    void spdPlayClick();
    void spdToolButtonClick(QToolButton* Sender);

    std::unique_ptr<TMoviesView> fraMedia1_;
    QWidget* mediaWidget_;
    QActionGroup* viewGroup_;
    QIcon imlPlayIcons_[2];  // 0 Play, 1 Stop
    bool playing_ = false;
};
