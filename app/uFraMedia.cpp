/*
 * Shows the catalog as a sorted list of poster icons with a details panel, and runs the user's
 * actions on it. ReadCatalog copies the catalog into rows; FillMovies turns them into lvwMedia
 * entries and list items, linked by the catalog key in each item's UserRole, so the two may differ
 * in order. Unmeasured files go to the worker, whose results return through DoMediaInfo. Long
 * loops open a TBusyScope and pump events; meanwhile menu actions are refused and results wait in
 * waitingInfo_. Initialize must come first, since it makes the query, the worker and the posters.
 */
#include "app/uFraMedia.h"

#include "app/uAppException.h"
#include "app/uApplication.h"
#include "app/uFrmBrowsePosters.h"
#include "app/uFrmDVDDetails.h"
#include "app/uMessages.h"
#include "app/uTMyMediaDB.h"
#include "sql/ETblQuery.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFormLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <sys/stat.h>

namespace {

// How often a long loop lets the window handle its events: often enough to
// repaint smoothly, rarely enough that the list does not lay itself out
// again for every file.
constexpr qint64 kPumpIntervalMs = 40;

constexpr int kThumbWidth = 88;
constexpr int kThumbHeight = 125;
const char* const kDefaultPosterName = "defaultposter.jpg";

QString FromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// stat follows links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the entry itself, so a link whose target is gone still exists here and
// DeleteMissing keeps its row.
bool Exists(const std::string& Path) {
    struct stat st {};
    return ::lstat(Path.c_str(), &st) == 0;
}

// Stands in for the default poster when its file is missing or unreadable.
QPixmap PlaceholderPoster() {
    QPixmap p(kThumbWidth, kThumbHeight);
    p.fill(QColor(0x40, 0x40, 0x48));
    QPainter painter(&p);
    painter.setPen(QColor(0x90, 0x90, 0x98));
    // A one-pixel outline covers one pixel more than the width given: from 4 to 83 of 88 columns,
    // which leaves 4 free on both sides. The inner frame leaves 10 at the sides and 30 at the
    // bottom.
    painter.drawRect(4, 4, kThumbWidth - 9, kThumbHeight - 9);
    painter.drawRect(10, 10, kThumbWidth - 21, kThumbHeight - 41);
    return p;
}

// An icon of the movie list: captions sort through the view's collator.
class TMovieItem : public QListWidgetItem {
public:
    // The collator is held by reference, so a locale set later through SetTitleLocale applies to
    // items already in the list. It must stay alive as long as items are compared.
    TMovieItem(const QIcon& Icon, const QString& Caption, const QCollator& Collator)
        : QListWidgetItem(Icon, Caption), collator_(Collator) {}
    bool operator<(const QListWidgetItem& Other) const override {
        const QString a = text(), b = Other.text();
        // With case ignored, "alien" and "Alien" compare as 0; the plain comparison then puts
        // "Alien" first, because "A" has the lower code.
        const int order = collator_.compare(a, b);
        // Captions equal but for case keep one order from sort to sort.
        return order != 0 ? order < 0 : a < b;
    }

private:
    const QCollator& collator_;
};

// The poster dialog stores its choice through the catalog object.
class CatalogPosterStore : public TPosterCatalog {
public:
    void UpdateField(const std::string& Directory, const std::string& FileName, const std::string& FieldName,
                     const std::string& Value) override {
        // Without a catalog the change is dropped silently.
        if (MyMediaDB != nullptr) MyMediaDB->UpdateField(Directory, FileName, FieldName, Value);
    }
};

}  // namespace

// The root folder is the reason for the test: "/" and "a.avi" give "/a.avi", not "//a.avi".
std::string JoinPath(const std::string& Directory, const std::string& Name) {
    if (!Directory.empty() && Directory.back() == '/') return Directory + Name;
    return Directory + "/" + Name;
}

// Counterpart of JoinPath together with NameOf: "/films/a.avi" splits into "/films" and "a.avi",
// "/a.avi" into "/" and "a.avi", and joining the parts gives the path back. FindRowByPath relies
// on this to match worker results to rows. A path without "/" has an empty folder.
std::string FolderOf(const std::string& Path) {
    const std::size_t slash = Path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : Path.substr(0, slash);
}

std::string NameOf(const std::string& Path) {
    const std::size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Builds the widgets and their connections only. The query, the worker, the posters and the movies
// come with Initialize, so a view that has only been constructed shows an empty list.
TfraMedia::TfraMedia(QWidget* Parent) : QWidget(Parent), titleCollator_(QLocale().collation()) {
    setObjectName("fraMedia");
    titleCollator_.setCaseSensitivity(Qt::CaseInsensitive);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The widgets are made with a parent, which frees them; the view keeps plain pointers and
    // deletes none of them itself.
    splMedia = new QSplitter(Qt::Vertical, this);
    layout->addWidget(splMedia);

    pnlMedia = new QWidget(splMedia);
    auto* mediaLayout = new QVBoxLayout(pnlMedia);
    mediaLayout->setContentsMargins(0, 0, 0, 0);
    lvwMovies = new QListWidget(pnlMedia);
    lvwMovies->setObjectName("lvwMovies");
    lvwMovies->setViewMode(QListView::IconMode);
    lvwMovies->setIconSize(QSize(kThumbWidth, kThumbHeight));
    lvwMovies->setResizeMode(QListView::Adjust);
    lvwMovies->setMovement(QListView::Static);
    lvwMovies->setWordWrap(true);
    lvwMovies->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvwMovies->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // While sorting is on, an added item goes to its place by TMovieItem's comparison. AddMovieRow
    // counts on this when a single file is added.
    lvwMovies->setSortingEnabled(true);
    lvwMovies->setContextMenuPolicy(Qt::CustomContextMenu);
    mediaLayout->addWidget(lvwMovies);

    pnlMovieDetails = new QWidget(splMedia);
    auto* details = new QHBoxLayout(pnlMovieDetails);
    imgPoster = new QLabel(pnlMovieDetails);
    imgPoster->setObjectName("imgPoster");
    imgPoster->setFixedSize(176, 250);
    imgPoster->setAlignment(Qt::AlignCenter);
    details->addWidget(imgPoster);
    auto* facts = new QFormLayout;
    // The caption label belongs to the panel and is not kept; only the value label is returned,
    // for ShowDetails to fill.
    auto addFact = [&](const char* caption, const char* name) {
        auto* value = new QLabel(pnlMovieDetails);
        value->setObjectName(name);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        facts->addRow(new QLabel(QString(caption) + ":", pnlMovieDetails), value);
        return value;
    };
    lblTitle = addFact("Title", "lblTitle");
    lblYear = addFact("Year", "lblYear");
    lblGenre = addFact("Genre", "lblGenre");
    lblDirector = addFact("Director", "lblDirector");
    lblDuration = addFact("Duration", "lblDuration");
    lblResolution = addFact("Resolution", "lblResolution");
    lblFileSize = addFact("File Size", "lblFileSize");
    lblLocation = addFact("Location", "lblLocation");
    details->addLayout(facts, 1);
    splMedia->addWidget(pnlMedia);
    splMedia->addWidget(pnlMovieDetails);
    splMedia->setSizes({237, 300});

    popMedia = new QMenu(this);
    // The position in this array is the tag: it selects the case in DoAction and the entry of
    // popItems that UpdatePopupItems enables. A caption that is moved or inserted needs the same
    // change in both, and in the separator test below.
    const char* captions[] = {"Play Movie", "Locate Movie...", "Edit Movie Details...", "Change Movie Poster...",
                              "Add Movies...", "Remove Movies", "Refresh Movies"};
    for (int tag = 0; tag < 7; ++tag) {
        if (tag == 2 || tag == 4 || tag == 6) popMedia->addSeparator();
        QAction* a = popMedia->addAction(captions[tag]);
        a->setData(tag);
        // The tag is captured by value because the loop variable is gone when the action fires.
        connect(a, &QAction::triggered, this, [this, tag] { Trapped([this, tag] { DoAction(tag); }); });
        popItems.push_back(a);
    }
    connect(lvwMovies, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The entries are enabled or greyed for the current selection just before the menu opens.
        Trapped([this] { UpdatePopupItems(); });
        popMedia->popup(lvwMovies->viewport()->mapToGlobal(at));
    });
    connect(lvwMovies, &QListWidget::itemSelectionChanged, this, [this] { Trapped([this] { ShowDetails(); }); });
    connect(lvwMovies, &QListWidget::itemDoubleClicked, this, [this] {
        Trapped([this] {
            // A double click does not go through DoAction, so it needs its own test for a running
            // loop.
            if (!Busy()) PlaySelected();
        });
    });

    // The file choice and the running of dialogs are held as replaceable functions; AddMovies,
    // EditDetails and ChangePoster call these instead of Qt directly.
    ChooseFiles = [this] {
        const QStringList names = QFileDialog::getOpenFileNames(
            this, "Add Movies", QString(), QString::fromStdString(DialogFilterForQt(OpenDialogFilter())));
        std::vector<std::string> out;
        // encodeName gives the bytes of the name as the file system has them, the form in which
        // paths are handled from here on.
        for (const QString& n : names) out.push_back(QFile::encodeName(n).toStdString());
        return out;
    };
    RunDialog = [](QDialog& d) { return d.exec(); };
}

TfraMedia::~TfraMedia() {
    // The worker's callback captures this view, so the worker has to end before the members are
    // destroyed.
    Finalize();
}

void TfraMedia::Initialize() {
    MediaQuery = std::make_unique<ember::TEmberQuery>(nullptr);
    mediaThread_ = std::make_unique<TMMSystemThread>(this);
    // The callback and Measure are set before Start, so the worker never runs without them.
    mediaThread_->OnMediaInfo = [this](const std::string& file, int s, int w, int h) {
        Trapped([&] { DoMediaInfo(file, s, w, h); });
    };
    if (Measure) mediaThread_->Measure = Measure;
    mediaThread_->Start();
    // Image 0 is the default poster; a missing or broken file leaves a
    // placeholder there rather than an empty view.
    try {
        PosterIndex[kDefaultPosterName] = AddPosterImage(DefaultPosterPath());
    } catch (...) {
        PosterIndex[kDefaultPosterName] = AddPoster(PlaceholderPoster());
    }
    // The posters come before the movies: AddMovieRow looks up each image once, and a poster not
    // yet loaded would leave its movie with image 0.
    LoadPosters();
    RefreshMovies();
}

// May run twice: after an explicit call the destructor calls it again and finds the worker and the
// query already null.
void TfraMedia::Finalize() {
    mediaThread_.reset();  // ends the worker; queued files are dropped
    // So are results not stored yet: those files are measured at the next
    // start.
    waitingInfo_.clear();
    if (MediaQuery) {
        try {
            MediaQuery->Close();
        } catch (...) {
            // Shutting down: the query goes anyway.
        }
        MediaQuery.reset();
    }
}

TfraMedia::TBusyScope::TBusyScope(TfraMedia& View) : view_(View) {
    // Scopes nest: RefreshMovies opens one and ReadCatalog another inside it. Only the outermost
    // sets the cursor and starts the clock, so the cursor does not flicker between the steps.
    if (view_.busyDepth_++ > 0) return;
    view_.setCursor(Qt::BusyCursor);
    view_.busyClock_.start();
    // A negative value makes the first PumpEvents of the loop handle events without waiting for
    // the interval.
    view_.lastPump_ = -1;
}

TfraMedia::TBusyScope::~TBusyScope() {
    if (--view_.busyDepth_ > 0) return;
    view_.unsetCursor();
    // Results that arrived during the loop are taken up now. Trapped is needed because an
    // exception must not leave a destructor.
    if (!view_.waitingInfo_.empty()) Trapped([this] { view_.ScheduleWaitingInfo(); });
}

void TfraMedia::ScheduleWaitingInfo() {
    // A zero timer runs on a later turn of the event loop, so one result is stored per turn and
    // the window stays responsive. With this view as its context, the timer does not fire after
    // the view is gone.
    QTimer::singleShot(0, this, [this] { Trapped([this] { StoreNextWaitingInfo(); }); });
}

void TfraMedia::StoreNextWaitingInfo() {
    // A loop that began meanwhile schedules the rest when it ends.
    if (Busy() || waitingInfo_.empty()) return;
    const TMediaInfo info = std::move(waitingInfo_.front());
    waitingInfo_.pop_front();
    // The next turn is scheduled before this result is stored; if storing throws, the remaining
    // results still get their turn.
    if (!waitingInfo_.empty()) ScheduleWaitingInfo();
    StoreMediaInfo(info);
}

void TfraMedia::PumpEvents() {
    const qint64 now = busyClock_.elapsed();
    // With the last pump at 100 ms, a call at 130 ms returns at once and one at 140 ms handles
    // events.
    if (lastPump_ >= 0 && now - lastPump_ < kPumpIntervalMs) return;
    // Clicks, timers and worker results may be handled inside this call, which is why DoAction
    // refuses work and DoMediaInfo queues its results while a loop runs.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // The clock is read again so that time spent in the handlers does not count towards the next
    // interval.
    lastPump_ = busyClock_.elapsed();
}

void TfraMedia::DoAction(int Action) {
    // A long loop is under way: it alone works on the catalog.
    if (Busy()) return;
    switch (Action) {
    case 0: PlaySelected(); break;
    case 1: LocateSelected(); break;
    case 2: EditDetails(); break;
    case 3: ChangePoster(); break;
    case 4: AddMovies(); break;
    case 5: RemoveMovies(); break;
    case 6: RefreshMovies(); break;
    default: break;
    }
}

void TfraMedia::UpdatePopupItems() {
    const int selected = static_cast<int>(lvwMovies->selectedItems().size());
    // The first four actions work through SelectedRow, which gives a row only when exactly one
    // movie is selected. Removing takes any number from one up.
    for (int tag : {0, 1, 2, 3}) popItems[static_cast<std::size_t>(tag)]->setEnabled(selected == 1);
    popItems[5]->setEnabled(selected >= 1);
}

int TfraMedia::AddPosterImage(const std::string& Path) {
    QImageReader reader(QFile::decodeName(QByteArray::fromStdString(Path)), "jpeg");
    // The decoder scales while it decodes (a fraction of the work of the
    // whole picture); a start with thousands of posters is mostly this.
    const QSize thumb(kThumbWidth, kThumbHeight);
    reader.setScaledSize(thumb);
    reader.setQuality(100);
    QImage image = reader.read();
    if (image.isNull()) throw std::runtime_error("not a JPEG image: " + Path);
    // Whatever size the decoder returned, the thumbnail ends at exactly 88 by 125. The picture's
    // proportions are not kept here, unlike in ShowPoster.
    if (image.size() != thumb) image = image.scaled(thumb, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return AddPoster(QPixmap::fromImage(image));
}

int TfraMedia::AddPoster(const QPixmap& Thumbnail) {
    // Both lists grow together and entries are not removed, so one index serves both and stays
    // valid.
    imlPosters.push_back(Thumbnail);
    // One icon per thumbnail, shared by every movie that shows it.
    imlIcons.emplace_back(Thumbnail);
    return static_cast<int>(imlPosters.size()) - 1;
}

void TfraMedia::LoadPosters() {
    std::error_code ec;
    std::filesystem::directory_iterator it(PostersFolder(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Five characters is the shortest usable name, as in "a.jpg"; the test also keeps the
        // subtraction from going below zero. The comparison accepts ".JPG" too.
        if (name.size() < 5 || SQLLower(name.substr(name.size() - 4)) != ".jpg") continue;
        try {
            // The right side of an assignment is evaluated first, so a file that cannot be read
            // leaves no entry and PosterIndexOf answers 0 for it.
            PosterIndex[name] = AddPosterImage(JoinPath(PostersFolder(), name));
        } catch (...) {
            // One unreadable poster must not cost the others.
        }
    }
}

int TfraMedia::PosterIndexOf(const std::string& Poster) const {
    // find is used because the index operator would insert an entry for an unknown name. A movie
    // without a poster, or with one that is not loaded, gets image 0, the default.
    auto it = PosterIndex.find(Poster);
    return it == PosterIndex.end() ? 0 : it->second;
}

void TfraMedia::RefreshMovies() {
    if (MyMediaDB == nullptr || !MediaQuery) return;
    // Held over all the steps below, so no user action can start between reading, deleting and
    // filling.
    TBusyScope busy(*this);
    // One read of the catalog serves both: the rows of files that are gone
    // are deleted, the others shown.
    const std::vector<TMediaRow> kept = DeleteMissing(ReadCatalog());
    QueueUnmeasured(kept);
    FillMovies(kept);
}

void TfraMedia::PurgeMissing() {
    if (MyMediaDB == nullptr || !MediaQuery) return;
    TBusyScope busy(*this);
    DeleteMissing(ReadCatalog());
}

std::vector<TMediaRow> TfraMedia::DeleteMissing(std::vector<TMediaRow> Rows) {
    std::vector<TMediaRow> kept;
    std::vector<std::size_t> gone;
    kept.reserve(Rows.size());
    for (std::size_t i = 0; i < Rows.size(); ++i) {
        const TMediaRow& r = Rows[i];
        // A folder that is missing (an unmounted drive or share) keeps its
        // rows: only a file gone from a folder that is there is purged.
        if (IsFolder(r.Directory) && !Exists(JoinPath(r.Directory, r.FileName))) gone.push_back(i);
        else kept.push_back(std::move(Rows[i]));
        PumpEvents();
    }
    // Only the kept rows were moved from, so the rows listed in gone still hold their folder and
    // name. Deleting in a second pass leaves the catalog untouched until every file has been
    // checked.
    for (std::size_t i : gone) {
        MyMediaDB->DeleteMedia(Rows[i].Directory, Rows[i].FileName);
        PumpEvents();
    }
    return kept;
}

// Like RefreshMovies but without deleting anything; AddFiles uses it to show the catalog's real
// content after an error.
void TfraMedia::LoadMovies() {
    if (MyMediaDB == nullptr || !MediaQuery) return;
    TBusyScope busy(*this);
    const std::vector<TMediaRow> rows = ReadCatalog();
    QueueUnmeasured(rows);
    FillMovies(rows);
}

void TfraMedia::QueueUnmeasured(const std::vector<TMediaRow>& Rows) {
    if (!mediaThread_) return;
    // Zero seconds marks a file not measured yet: AddFile stores 0 and the worker's result
    // replaces it. A file whose result is 0 is queued again at the next load.
    for (const TMediaRow& r : Rows)
        if (r.Seconds == 0) mediaThread_->Add(1, JoinPath(r.Directory, r.FileName));
}

std::vector<TMediaRow> TfraMedia::ReadCatalog() {
    TBusyScope busy(*this);
    MyMediaDB->SelectAll(*MediaQuery);
    std::vector<TMediaRow> rows;
    try {
        // The fields once, not by name for every row.
        auto field = [this](const char* f) { return MediaQuery->FieldByName(f); };
        rtl::TField* const fKey = field("fKey");
        rtl::TField* const fDirectory = field("fDirectory");
        rtl::TField* const fFileName = field("fFileName");
        rtl::TField* const fFileSize = field("fFileSize");
        rtl::TField* const fTitle = field("fTitle");
        rtl::TField* const fSeconds = field("fSeconds");
        rtl::TField* const fDimensions = field("fDimensions");
        rtl::TField* const fGenre = field("fGenre");
        rtl::TField* const fYear = field("fYear");
        rtl::TField* const fDirector = field("fDirector");
        rtl::TField* const fPoster = field("fPoster");
        const int n = MediaQuery->RecordCount();
        // A negative count would turn into a huge size when cast, so it is raised to 0 first.
        rows.reserve(static_cast<std::size_t>(std::max(n, 0)));
        MediaQuery->First();
        // The loop stops at the count or at the end of the data, whichever comes first.
        for (int i = 0; i < n && !MediaQuery->Eof(); ++i) {
            TMediaRow& row = rows.emplace_back();
            row.Key = fKey->AsInteger();
            row.Directory = fDirectory->AsString();
            row.FileName = fFileName->AsString();
            row.FileSize = fFileSize->AsLargeInt();
            row.Title = fTitle->AsString();
            row.Seconds = fSeconds->AsInteger();
            row.Dimensions = fDimensions->AsString();
            row.Genre = fGenre->AsString();
            row.Year = fYear->AsString();
            row.Director = fDirector->AsString();
            row.Poster = fPoster->AsString();
            // Both texts are made here once and shown as they are by ShowDetails, so code that
            // changes Seconds or FileSize must renew them, as StoreMediaInfo does for the
            // duration.
            row.Duration = DurationText(row.Seconds);
            row.SizeText = SizeText(row.FileSize);
            MediaQuery->Next();
            PumpEvents();
        }
    } catch (...) {
        // The one query object is shared by the view's actions, so it is closed on failure as
        // well, before the error goes on to the caller.
        MediaQuery->Close();
        throw;
    }
    MediaQuery->Close();
    return rows;
}

void TfraMedia::FillMovies(const std::vector<TMediaRow>& Rows) {
    lvwMovies->setUpdatesEnabled(false);
    // Without this, clearing the list could run ShowDetails while rows and items do not match. The
    // former state is kept so that a caller's own blocking is not undone.
    const bool blocked = lvwMovies->blockSignals(true);
    // Sorted once at the end rather than searched into place item by item.
    lvwMovies->setSortingEnabled(false);
    lvwMovies->clear();
    lvwMedia.clear();
    lvwMedia.reserve(Rows.size());
    for (const TMediaRow& row : Rows) AddMovieRow(row);
    // Turning sorting on does not sort what is there.
    lvwMovies->sortItems();
    lvwMovies->setSortingEnabled(true);
    lvwMovies->blockSignals(blocked);
    lvwMovies->setUpdatesEnabled(true);
    // The list's signals were blocked, so the panel has to be brought up to date by hand.
    ShowDetails();
}

void TfraMedia::SetTitleLocale(const QLocale& Locale) {
    titleCollator_.setLocale(Locale);
    // The order on screen was made with the former rules and has to be rebuilt under the new ones.
    if (lvwMovies->isSortingEnabled()) lvwMovies->sortItems();
}

void TfraMedia::AddMovieRow(const TMediaRow& Row) {
    // The vector may move its rows when it grows, so pointers from FindRow or SelectedRow must not
    // be used after this call.
    lvwMedia.push_back(Row);
    const int image = PosterIndexOf(Row.Poster);
    // at throws for an index outside the list; Initialize makes sure that image 0, the fallback of
    // PosterIndexOf, is there.
    auto* item = new TMovieItem(imlIcons.at(static_cast<std::size_t>(image)), FromUtf8(Row.Title), titleCollator_);
    // The key is the only link from the item back to its row. It is set before the item joins the
    // list, which then owns it.
    item->setData(Qt::UserRole, Row.Key);
    lvwMovies->addItem(item);
}

// The pointer leads into lvwMedia and holds only until a row is added or removed; null when the
// key is not there.
TMediaRow* TfraMedia::FindRow(int Key) {
    auto it = std::find_if(lvwMedia.begin(), lvwMedia.end(), [Key](const TMediaRow& r) { return r.Key == Key; });
    return it == lvwMedia.end() ? nullptr : &*it;
}

TMediaRow* TfraMedia::FindRowByPath(const std::string& Path) {
    // Both paths go through SQLLower, so paths that differ only in what it folds lead to the same
    // row.
    const std::string wanted = SQLLower(Path);
    for (TMediaRow& r : lvwMedia)
        if (SQLLower(JoinPath(r.Directory, r.FileName)) == wanted) return &r;
    return nullptr;
}

QListWidgetItem* TfraMedia::ItemOfKey(int Key) const {
    // Searched one by one, because an item's position follows the sort order and says nothing
    // about its row.
    for (int i = 0; i < lvwMovies->count(); ++i)
        if (lvwMovies->item(i)->data(Qt::UserRole).toInt() == Key) return lvwMovies->item(i);
    return nullptr;
}

TMediaRow* TfraMedia::SelectedRow() {
    const QList<QListWidgetItem*> selected = lvwMovies->selectedItems();
    // No selection and a selection of several movies both give null, which callers treat as
    // nothing to do.
    if (selected.size() != 1) return nullptr;
    return FindRow(selected[0]->data(Qt::UserRole).toInt());
}

void TfraMedia::AddMovies() {
    // A cancelled dialog gives an empty list, and AddFiles then returns before it touches the
    // catalog.
    const std::vector<std::string> files = ChooseFiles ? ChooseFiles() : std::vector<std::string>{};
    AddFiles(files);
}

void TfraMedia::AddFiles(const std::vector<std::string>& Files) {
    if (MyMediaDB == nullptr || Files.empty()) return;
    TBusyScope busy(*this);
    // The window first repaints where the file dialog was.
    PumpEvents();
    // One run for the whole choice: one read of the catalog's names and one
    // durable write at its end instead of a select and a commit per file.
    MyMediaDB->BeginAdding();
    try {
        for (const std::string& path : Files) {
            // AddFile reports an unsupported type or a path that is too long itself and returns,
            // so such a file does not stop the others; any other error ends the run.
            AddFile(path);
            PumpEvents();
        }
        MyMediaDB->EndAdding();
    } catch (...) {
        // An insert or the closing write failed: the list is read again so
        // that it shows what the catalog holds, not what was attempted; then
        // the error ends the action.
        try {
            MyMediaDB->EndAdding();
        } catch (...) {
            // The first error is the one that ended the action.
        }
        try {
            LoadMovies();
        } catch (...) {
            // As above.
        }
        throw;
    }
}

void TfraMedia::AddFile(const std::string& Path) {
    if (FileTypeOf(Path) != "Video") {
        AppMessageBox("The following file type is not supported.\r\n" + NameOf(Path), "Information",
                      TMsgIcon::Information, TMsgButtons::Ok, this);
        return;
    }
    TMediaRow row;
    row.Directory = FolderOf(Path);
    row.FileName = NameOf(Path);
    row.FileSize = FileSizeOf(Path);
    row.Title = TitleFromFileName(Path);
    // Shows 00:00:00 until the worker has measured the file.
    row.Duration = DurationText(0);
    row.SizeText = SizeText(row.FileSize);
    int key = -1;
    try {
        key = MyMediaDB->AddMedia(row.Directory, row.FileName, row.FileSize, row.Title, 0, "", "", "", "", "");
    } catch (const ECatalogPathTooLong& e) {
        AppMessageBox(e.Message(), "Information", TMsgIcon::Information, TMsgButtons::Ok, this);
        return;
    }
    if (mediaThread_) mediaThread_->Add(1, Path);
    // A negative key adds nothing to the list. The file has been queued for measuring either way.
    if (key >= 0) {
        row.Key = key;
        AddMovieRow(row);
    }
}

void TfraMedia::RemoveMovies() {
    if (lvwMovies->selectedItems().isEmpty() || MyMediaDB == nullptr) return;
    if (AppMessageBox("Do you really want to remove the selected files ?", "Confirm Action", TMsgIcon::Question,
                      TMsgButtons::YesNo, this) != TMsgResult::Yes)
        return;
    // Runs from the last item to the first, because taking one out shifts those after it: removing
    // item 2 turns item 3 into item 2, which an upward loop would skip.
    for (int i = lvwMovies->count() - 1; i >= 0; --i) {
        QListWidgetItem* item = lvwMovies->item(i);
        if (!item->isSelected()) continue;
        const int key = item->data(Qt::UserRole).toInt();
        if (TMediaRow* row = FindRow(key)) {
            // The catalog row goes first, since the erase below ends the life of the strings that
            // row points to.
            MyMediaDB->DeleteMedia(row->Directory, row->FileName);
            lvwMedia.erase(lvwMedia.begin() + (row - lvwMedia.data()));
        }
        // takeItem hands the item over to the caller, who has to delete it.
        delete lvwMovies->takeItem(i);
    }
    ShowDetails();
}

void TfraMedia::PlaySelected() {
    TMediaRow* row = SelectedRow();
    if (row == nullptr) return;
    // Copied before the callbacks run, because row points into lvwMedia and need not survive what
    // they do. The current movie is stopped before the new one starts.
    const std::string path = JoinPath(row->Directory, row->FileName);
    if (OnMovieStopped) OnMovieStopped();
    if (OnPlayMovie) OnPlayMovie(path);
}

void TfraMedia::LocateSelected() {
    // Opens the folder that holds the movie, not the movie itself.
    if (TMediaRow* row = SelectedRow()) ShellOpen(row->Directory);
}

void TfraMedia::EditDetails() {
    TMediaRow* row = SelectedRow();
    if (row == nullptr || MyMediaDB == nullptr) return;
    // The dialog handles events while it is open, so lvwMedia may change and the pointer may go
    // stale. The key is kept and the row looked up again afterwards.
    const int key = row->Key;
    TfrmDVDDetails dialog(this);
    dialog.Setup(MyMediaDB, row->Directory, row->FileName);
    if (RunDialog(dialog) != QDialog::Accepted) return;
    row = FindRow(key);
    if (row == nullptr) return;
    // The new values are read back from the catalog, so the list shows what was stored rather than
    // what was typed.
    MyMediaDB->SelectByFile(*MediaQuery, row->Directory, row->FileName);
    MediaQuery->First();
    if (!MediaQuery->Eof()) {
        row->Title = MediaQuery->FieldByName("fTitle")->AsString();
        row->Genre = MediaQuery->FieldByName("fGenre")->AsString();
        row->Year = MediaQuery->FieldByName("fYear")->AsString();
        row->Director = MediaQuery->FieldByName("fDirector")->AsString();
        if (QListWidgetItem* item = ItemOfKey(key)) item->setText(FromUtf8(row->Title));
    }
    MediaQuery->Close();
    ShowDetails();
}

void TfraMedia::ChangePoster() {
    TMediaRow* row = SelectedRow();
    if (row == nullptr || MyMediaDB == nullptr) return;
    const int key = row->Key;
    // Emptied at the start as well, since an error below leaves the function before the clean-up
    // at its end.
    EmptyFolder(TempFolder());
    CatalogPosterStore store;
    {
        TfrmBrowsePosters dialog(this);
        dialog.Setup(&store, row->Directory, row->FileName, row->Title);
        const int result = RunDialog(dialog);
        row = FindRow(key);
        if (result == QDialog::Accepted && row != nullptr) {
            MyMediaDB->SelectByFile(*MediaQuery, row->Directory, row->FileName);
            MediaQuery->First();
            const std::string poster = MediaQuery->Eof() ? std::string() : MediaQuery->FieldByName("fPoster")->AsString();
            // Closed before the poster is loaded, because AddPosterImage throws when the file
            // cannot be read.
            MediaQuery->Close();
            row->Poster = poster;
            if (!poster.empty()) {
                // Loaded even when the name is already known, so a file overwritten under the same
                // name shows its new picture. The new index replaces the old one for later
                // lookups.
                const int index = AddPosterImage(JoinPath(PostersFolder(), poster));
                if (QListWidgetItem* item = ItemOfKey(key)) item->setIcon(imlIcons.at(static_cast<std::size_t>(index)));
                PosterIndex[poster] = index;
            }
            ShowDetails();
        }
    }
    // The block above has ended, so the dialog is already destroyed when its folder is emptied.
    EmptyFolder(TempFolder());
}

void TfraMedia::ShowDetails() {
    // Comes before the test for a row because it covers that case too: without a single selected
    // movie it shows the default poster.
    ShowPoster();
    TMediaRow* row = SelectedRow();
    if (row == nullptr) {
        for (QLabel* l : {lblTitle, lblYear, lblGenre, lblDirector, lblDuration, lblResolution, lblFileSize, lblLocation})
            l->clear();
        return;
    }
    lblTitle->setText(FromUtf8(row->Title));
    lblYear->setText(FromUtf8(row->Year));
    lblGenre->setText(FromUtf8(row->Genre));
    lblDirector->setText(FromUtf8(row->Director));
    lblDuration->setText(FromUtf8(row->Duration));
    lblResolution->setText(FromUtf8(row->Dimensions));
    lblFileSize->setText(FromUtf8(row->SizeText));
    // The location is made of file name bytes and is decoded as such, while the other texts are
    // UTF-8.
    lblLocation->setText(QFile::decodeName(QByteArray::fromStdString(JoinPath(row->Directory, row->FileName))));
}

void TfraMedia::ShowPoster() {
    TMediaRow* row = SelectedRow();
    std::string path;
    // A poster named in the catalog whose file has since gone falls back to the default picture.
    if (row != nullptr && !row->Poster.empty() && Exists(JoinPath(PostersFolder(), row->Poster)))
        path = JoinPath(PostersFolder(), row->Poster);
    else
        path = DefaultPosterPath();
    QImage image;
    // A file that cannot be decoded leaves the image null, just like a missing one, and the
    // fallback below covers both.
    if (Exists(path)) image.load(QFile::decodeName(QByteArray::fromStdString(path)));
    // Without even a readable default poster, the placeholder.
    const QPixmap picture = image.isNull() ? imlPosters.empty() ? PlaceholderPoster() : imlPosters[0]
                                           : QPixmap::fromImage(image);
    // Fitted into the label's 176 by 250 with its proportions kept: a picture of 300 by 500
    // becomes 150 by 250.
    imgPoster->setPixmap(picture.scaled(imgPoster->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void TfraMedia::DoMediaInfo(const std::string& FileName, int Seconds, int Width, int Height) {
    // Behind the results that wait, to keep their order.
    if (Busy() || !waitingInfo_.empty()) {
        waitingInfo_.push_back({FileName, Seconds, Width, Height});
        return;
    }
    StoreMediaInfo({FileName, Seconds, Width, Height});
}

void TfraMedia::StoreMediaInfo(const TMediaInfo& Info) {
    if (MyMediaDB == nullptr) return;
    const std::string dimensions = std::to_string(Info.Width) + " x " + std::to_string(Info.Height);
    MyMediaDB->UpdateMediaInfo(FolderOf(Info.FileName), NameOf(Info.FileName), Info.Seconds, dimensions);
    // The catalog is updated in any case; the list's copy changes only when the movie is in it. It
    // may have been removed while the worker was measuring.
    if (TMediaRow* row = FindRowByPath(Info.FileName)) {
        row->Seconds = Info.Seconds;
        row->Duration = DurationText(Info.Seconds);
        row->Dimensions = dimensions;
    }
}
