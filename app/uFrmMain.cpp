/*
 * Builds the main window and passes commands between its tool bar, its menu and the two views. A
 * click on a tool button reads the button's Tag, and RouteOfTag turns it into a view and an action
 * number for that view's DoAction. View changes, from the menu too, go through the view buttons to
 * SetView, which keeps page, menu mark and visible buttons in step. Playing runs the other way:
 * the Movies view calls OnPlayMovie, the Theater view plays the file, and OnMovieStopped resets
 * the play button. The hooks are set before the views are initialised, and the views are finalised
 * while the window's members still exist.
 */
#include "app/uFrmMain.h"

#include "app/uAppException.h"
#include "app/uApplication.h"
#include "app/uFraTheater.h"
#include "app/uGlyphs.h"
#include "app/uMessages.h"
#include "app/uPlayerControl.h"
#include "platform/Classes.h"

#include <QAction>
#include <QActionGroup>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Stands in for the Movies view until the program has one: an empty page
// that ignores every action.
class TEmptyMoviesView : public TMoviesView {
public:
    // Made without a parent; the stacked widget takes ownership when the page is added.
    QWidget* Widget() override { return new QWidget; }
    void Initialize() override {}
    void Finalize() override {}
    void DoAction(int) override {}
};

// A control without the property yields an invalid variant and so 0, the Tag that
// ToolButtonVisibility shows in every view.
int TagOf(const QObject* Control) {
    return Control->property("Tag").toInt();
}

}  // namespace

// Tag 104 gives view 1, action 4, and Tag 200 gives view 2, action 0. The view buttons' Tags 1 and
// 2 divide to 0 and so route nowhere, as does 300 or more.
TCommandRoute RouteOfTag(int Tag) {
    const int view = Tag / 100;
    if (view != 1 && view != 2) return {};
    return {view, Tag % 100};
}

// The order of the tests matters. For view 1, Tag 103 matches by 103 / 100 = 1 and is shown, Tag
// 200 fails that test and is hidden, and Tag 2 falls through to -1, so the view buttons keep their
// state.
int ToolButtonVisibility(int Tag, int View) {
    if (Tag == 0) return 1;
    if (Tag / 100 == View) return 1;
    if (Tag >= 100) return 0;
    return -1;
}

TfrmMain::TfrmMain(std::unique_ptr<TMoviesView> Movies, std::unique_ptr<TPlayerControl> Player, QWidget* Parent)
    : QMainWindow(Parent), fraMedia1_(Movies ? std::move(Movies) : std::make_unique<TEmptyMoviesView>()) {
    setObjectName("frmMain");
    rtl::SetApplicationExceptionHandler(&AppExceptionHandler);
    setWindowTitle("Lumetra");
    setWindowIcon(LumetraIcon());
    setMinimumSize(575, 200);
    resize(686, 658);
    // Centring uses rect(), so it has to follow the resize. Without a screen the position is left
    // to the window system.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    // BuildToolBar gives the play button the first of these icons, so both are made before it
    // runs.
    imlPlayIcons_[0] = GlyphIcon(TGlyph::Play);
    imlPlayIcons_[1] = GlyphIcon(TGlyph::Stop);

    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    pnlToolButtons = new QFrame(central);
    pnlToolButtons->setObjectName("pnlToolButtons");
    pnlToolButtons->setFrameShape(QFrame::NoFrame);
    column->addWidget(pnlToolButtons);
    BuildToolBar();

    pnlViews = new QStackedWidget(central);
    pnlViews->setObjectName("pnlViews");
    column->addWidget(pnlViews, 1);
    fraTheater1 = new TfraTheater(std::move(Player), pnlViews);
    fraTheater1->setObjectName("fraTheater1");
    // The pointer is kept because Widget may be asked only once and SetView needs the page again
    // later.
    mediaWidget_ = fraMedia1_->Widget();
    mediaWidget_->setObjectName("fraMedia1");
    pnlViews->addWidget(fraTheater1);
    pnlViews->addWidget(mediaWidget_);
    // The Theater page was added first and would otherwise be on show, while the Movies button and
    // menu item start out checked.
    pnlViews->setCurrentWidget(mediaWidget_);
    setCentralWidget(central);
    BuildMenu();

    // A view may call its hooks as soon as it is initialised, so they are in place before
    // InitViews.
    fraTheater1->OnMovieStopped = [this] { MovieStopped(); };
    fraMedia1_->OnPlayMovie = [this](const std::string& file) { PlayMovie(file); };
    fraMedia1_->OnMovieStopped = [this] { MovieStopped(); };
    InitViews();
}

TfrmMain::~TfrmMain() {
    FinalizeViews();
    // The Theater view is a child widget, which Qt deletes only after this class's members are
    // gone. A late stop report would then reach MovieStopped with its icons destroyed. The hook is
    // cleared after finalising, so a stop reported during that step still arrives.
    fraTheater1->OnMovieStopped = nullptr;
}

QToolButton* TfrmMain::AddToolButton(const char* Name, int Tag, const QString& Hint, const QIcon& Glyph) {
    auto* button = new QToolButton(pnlToolButtons);
    button->setObjectName(Name);
    button->setProperty("Tag", Tag);
    button->setToolTip(Hint);
    button->setIcon(Glyph);
    button->setIconSize(QSize(24, 24));
    button->setAutoRaise(true);
    // Buttons are appended, so the order of the calls is the order on the bar, and the layout must
    // exist before the first call.
    pnlToolButtons->layout()->addWidget(button);
    return button;
}

void TfrmMain::BuildToolBar() {
    auto* row = new QHBoxLayout(pnlToolButtons);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(2);
    spdViewMedia = AddToolButton("spdViewMedia", 1, "View Movies", GlyphIcon(TGlyph::Movies));
    spdViewTheater = AddToolButton("spdViewTheater", 2, "View Theater", GlyphIcon(TGlyph::Theater));
    for (auto [button, caption] : {std::pair{spdViewMedia, "Movies"}, std::pair{spdViewTheater, "Theater"}}) {
        button->setText(caption);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setCheckable(true);
        // Exclusive among the checkable siblings with this setting, that is, the two view buttons;
        // checking one unchecks the other.
        button->setAutoExclusive(true);
        connect(button, &QToolButton::clicked, this, [this, b = button] { Trapped([&] { spdViewButtonClick(b); }); });
    }
    spdViewMedia->setChecked(true);

    bvlToolButtons = new QFrame(pnlToolButtons);
    bvlToolButtons->setObjectName("bvlToolButtons");
    bvlToolButtons->setProperty("Tag", 0);
    bvlToolButtons->setFrameShape(QFrame::VLine);
    bvlToolButtons->setFrameShadow(QFrame::Sunken);
    row->addWidget(bvlToolButtons);

    // The play button has a slot of its own because its click starts or stops depending on
    // playing_; the other command buttons share spdToolButtonClick.
    spdPlayFile = AddToolButton("spdPlayFile", 100, "Play Movie", imlPlayIcons_[0]);
    connect(spdPlayFile, &QToolButton::clicked, this, [this] { Trapped([this] { spdPlayClick(); }); });
    spdLocateFile = AddToolButton("spdLocateFile", 101, "Locate Movie", GlyphIcon(TGlyph::Locate));
    spdEditDVDDetails = AddToolButton("spdEditDVDDetails", 102, "Edit Movie Details", GlyphIcon(TGlyph::Details));
    spdChangePoster = AddToolButton("spdChangePoster", 103, "Change Movie Poster", GlyphIcon(TGlyph::Poster));
    spdAddFiles = AddToolButton("spdAddFiles", 104, "Add Movies", GlyphIcon(TGlyph::Add));
    spdRemoveFiles = AddToolButton("spdRemoveFiles", 105, "Remove Movies", GlyphIcon(TGlyph::Remove));
    spdRefreshMedia = AddToolButton("spdRefreshMedia", 106, "Refresh Movies", GlyphIcon(TGlyph::Refresh));
    spdFullScreen = AddToolButton("spdFullScreen", 200, "Full Screen", GlyphIcon(TGlyph::FullScreen));
    for (QToolButton* b : {spdLocateFile, spdEditDVDDetails, spdChangePoster, spdAddFiles, spdRemoveFiles,
                           spdRefreshMedia, spdFullScreen})
        connect(b, &QToolButton::clicked, this, [this, b] { Trapped([&] { spdToolButtonClick(b); }); });
    row->addStretch(1);
    // The full-screen button shares the play button's place: until the
    // first change of view it lies hidden under it.
    spdFullScreen->hide();
}

void TfrmMain::BuildMenu() {
    QMenu* file = menuBar()->addMenu("&File");
    file->setObjectName("mnuFile");
    mnuFileAddFiles = file->addAction("Add Movies...");
    mnuFileAddFiles->setObjectName("mnuFileAddFiles");
    // The same Tag as spdAddFiles, so the menu item and the button ask the Movies view for the
    // same action.
    mnuFileAddFiles->setProperty("Tag", 104);
    connect(mnuFileAddFiles, &QAction::triggered, this,
            [this] { Trapped([this] { mnuFileAddFilesClick(mnuFileAddFiles); }); });
    file->addSeparator();
    mnuFileExit = file->addAction("Exit");
    mnuFileExit->setObjectName("mnuFileExit");
    connect(mnuFileExit, &QAction::triggered, this, [this] { Trapped([this] { close(); }); });

    QMenu* view = menuBar()->addMenu("&View");
    view->setObjectName("mnuView");
    viewGroup_ = new QActionGroup(this);
    mnuViewMedia = view->addAction("Movies");
    mnuViewMedia->setObjectName("mnuViewMedia");
    // The view items count from 0, unlike the view buttons with Tags 1 and 2; mnuViewClick
    // translates between them.
    mnuViewMedia->setProperty("Tag", 0);
    mnuViewTheater = view->addAction("Theater");
    mnuViewTheater->setObjectName("mnuViewTheater");
    mnuViewTheater->setProperty("Tag", 1);
    for (QAction* a : {mnuViewMedia, mnuViewTheater}) {
        a->setCheckable(true);
        viewGroup_->addAction(a);
        connect(a, &QAction::triggered, this, [this, a] { Trapped([&] { mnuViewClick(a); }); });
    }
    mnuViewMedia->setChecked(true);

    QMenu* help = menuBar()->addMenu("&Help");
    help->setObjectName("mnuHelp");
    mnuHelpHome = help->addAction("Home...");
    mnuHelpHome->setObjectName("mnuHelpHome");
    help->addSeparator();
    mnuHelpHelp = help->addAction("Help...");
    mnuHelpHelp->setObjectName("mnuHelpHelp");
    help->addSeparator();
    mnuHelpAbout = help->addAction("About...");
    mnuHelpAbout->setObjectName("mnuHelpAbout");
    for (QAction* a : {mnuHelpHome, mnuHelpHelp})
        connect(a, &QAction::triggered, this, [] { Trapped([] { OpenHomePage(); }); });
    connect(mnuHelpAbout, &QAction::triggered, this, [this] { Trapped([this] { ShowAbout(); }); });
}

void TfrmMain::InitViews() {
    // A view that fails to start is left as far as it got; the window opens.
    Trapped([this] { fraMedia1_->Initialize(); });
    // Each view has its own Trapped call, so an error in the Movies view does not keep the Theater
    // view from starting.
    Trapped([this] { fraTheater1->Initialize(); });
}

void TfrmMain::FinalizeViews() {
    // Runs from the destructor, which no exception may leave. With separate calls the Theater view
    // is finalised even when the Movies view fails.
    Trapped([this] { fraMedia1_->Finalize(); });
    Trapped([this] { fraTheater1->Finalize(); });
}

void TfrmMain::mnuFileAddFilesClick(QAction* Sender) {
    fraMedia1_->DoAction(TagOf(Sender) % 100);
}

void TfrmMain::mnuViewClick(QAction* Sender) {
    const int tag = TagOf(Sender);
    // Clicking the button instead of calling SetView also moves the button's checked state; its
    // clicked signal then leads to SetView.
    if (tag <= 0)
        spdViewMedia->click();
    else if (tag == 1)
        spdViewTheater->click();
}

void TfrmMain::spdViewButtonClick(QToolButton* Sender) {
    Sender->setChecked(true);
    SetView(TagOf(Sender));
}

void TfrmMain::spdPlayClick() {
    if (!playing_)
        spdToolButtonClick(spdPlayFile);
    else
        StopMovie();
}

void TfrmMain::spdToolButtonClick(QToolButton* Sender) {
    const TCommandRoute route = RouteOfTag(TagOf(Sender));
    if (route.View == 1)
        fraMedia1_->DoAction(route.Action);
    else if (route.View == 2)
        fraTheater1->DoAction(route.Action);
}

void TfrmMain::SetView(int View) {
    if (View == 1) {
        // setChecked emits toggled but not triggered, so marking the menu item does not run
        // mnuViewClick and loop back here.
        mnuViewMedia->setChecked(true);
        pnlViews->setCurrentWidget(mediaWidget_);
    } else if (View == 2) {
        mnuViewTheater->setChecked(true);
        pnlViews->setCurrentWidget(fraTheater1);
    }
    ShowToolButtons(View);
}

void TfrmMain::ShowToolButtons(int View) {
    QLayout* row = pnlToolButtons->layout();
    for (int i = 0; i < row->count(); ++i) {
        QWidget* control = row->itemAt(i)->widget();
        // The stretch at the end of the row is a layout item without a widget.
        if (control == nullptr) continue;
        const int visible = ToolButtonVisibility(TagOf(control), View);
        if (visible >= 0) control->setVisible(visible == 1);
    }
}

void TfrmMain::PlayMovie(const std::string& FileName) {
    // State and button change before the Theater view starts, so a stop reported during the start
    // is not overwritten afterwards.
    playing_ = true;
    SetPlayButton(spdPlayFile, 1, "Stop Movie");
    fraTheater1->PlayMovie(FileName);
    spdViewTheater->click();
}

void TfrmMain::StopMovie() {
    // playing_ and the button are not touched here; they change when the stop is reported through
    // MovieStopped.
    fraTheater1->StopMovie();
}

// Hooked to both views and harmless when repeated, since it sets the same idle state each time.
void TfrmMain::MovieStopped() {
    playing_ = false;
    SetPlayButton(spdPlayFile, 0, "Play Movie");
}

void TfrmMain::SetPlayButton(QToolButton* Button, int ImageIndex, const QString& Hint) {
    Button->setIcon(imlPlayIcons_[ImageIndex]);
    Button->setToolTip(Hint);
}

void TfrmMain::ShowAbout() {
    AppMessageBox("Version 2.6.9\n\nLumetra keeps a catalog of your movie files and plays them.", "About Lumetra",
                  TMsgIcon::Information, TMsgButtons::Ok, this);
}
