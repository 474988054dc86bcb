/*
 * Searches a poster store for a movie title, downloads the images found to the temporary folder
 * and lets the user page through them and keep one. Setup starts the page download; PageReceived
 * turns the page into candidates_ and starts one image download for each. pending_ counts the
 * images still out, and when it reaches zero Finish either opens the list for browsing or reports
 * that nothing was found. cancelled_ silences callbacks that arrive late, and closing by any
 * button passes through done, which ends whatever is still running.
 */
#include "app/uFrmBrowsePosters.h"

#include "app/uAppException.h"
#include "app/uApplication.h"
#include "app/uMessages.h"
#include "app/uTGetHtml.h"
#include "app/uTImageDownloadManager.h"
#include "platform/Files.h"

#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace {

// Paths are kept as byte strings in the file system's encoding; Qt's file and image classes need
// them decoded.
QString Local(const std::string& path) {
    return QFile::decodeName(QByteArray::fromStdString(path));
}

// Folds only A to Z, so "AB1.jpg" equals "ab1.jpg", while bytes outside that range must match
// exactly.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

// A stored host replaces the built-in one only if something is left after trimming; a missing or
// blank setting keeps the default of TPosterStore.
TPosterStore PosterStoreSettings() {
    TPosterStore store;
    const QSettings settings("Lumetra", "Lumetra");
    for (auto [key, value] :
         {std::pair{"PosterStore/Host", &store.Host}, std::pair{"PosterStore/ImageHost", &store.ImageHost}}) {
        const std::string set = settings.value(key).toString().trimmed().toStdString();
        if (!set.empty()) *value = set;
    }
    return store;
}

TfrmBrowsePosters::TfrmBrowsePosters(QWidget* Parent, TPosterStore Store)
    : QDialog(Parent),
      gpbMain(new QGroupBox(this)),
      imgPoster(new QLabel(gpbMain)),
      lblInfo(new QLabel("Searching, please wait...", gpbMain)),
      cmdPrevious(new QPushButton("Previous", gpbMain)),
      cmdNext(new QPushButton("Next", gpbMain)),
      cmdChoosePoster(new QPushButton("Choose Poster", this)),
      cmdCancel(new QPushButton("Cancel", this)),
      tmrDisconnect(new QTimer(this)),
      store_(std::move(Store)),
      pageDownload_(std::make_unique<TGetHtml>(this)),
      imageDownloads_(std::make_unique<TImageDownloadManager>(this)) {
    setObjectName("frmBrowsePosters");
    setWindowTitle("Browse Posters");
    setFixedSize(333, 503);
    for (QWidget* w : {static_cast<QWidget*>(gpbMain), static_cast<QWidget*>(imgPoster),
                       static_cast<QWidget*>(lblInfo), static_cast<QWidget*>(cmdPrevious),
                       static_cast<QWidget*>(cmdNext), static_cast<QWidget*>(cmdChoosePoster),
                       static_cast<QWidget*>(cmdCancel)})
        w->setAutoFillBackground(w != imgPoster && w != lblInfo);
    gpbMain->setObjectName("gpbMain");
    imgPoster->setObjectName("imgPoster");
    imgPoster->setAlignment(Qt::AlignCenter);
    // A label showing a pixmap otherwise asks for at least the pixmap's size; the explicit minimum
    // lets the layout decide the size instead of the picture.
    imgPoster->setMinimumSize(1, 1);
    lblInfo->setObjectName("lblInfo");
    lblInfo->setAlignment(Qt::AlignCenter);
    cmdPrevious->setObjectName("cmdPrevious");
    cmdNext->setObjectName("cmdNext");
    cmdChoosePoster->setObjectName("cmdChoosePoster");
    cmdCancel->setObjectName("cmdCancel");
    // These stay disabled until Finish has a candidate to show.
    cmdPrevious->setEnabled(false);
    cmdNext->setEnabled(false);
    cmdChoosePoster->setEnabled(false);
    // Push buttons in a QDialog are auto-default, so Enter could press them; choosing and
    // cancelling are exempted.
    cmdChoosePoster->setAutoDefault(false);
    cmdCancel->setAutoDefault(false);

    auto* group = new QGridLayout(gpbMain);
    group->addWidget(imgPoster, 0, 0, 1, 2);
    group->addWidget(lblInfo, 0, 0, 1, 2);  // over the image while searching
    group->setRowStretch(0, 1);
    group->addWidget(cmdPrevious, 1, 0);
    group->addWidget(cmdNext, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cmdChoosePoster);
    buttons->addWidget(cmdCancel);
    auto* column = new QVBoxLayout(this);
    column->addWidget(gpbMain, 1);
    column->addLayout(buttons);

    tmrDisconnect->setObjectName("tmrDisconnect");
    tmrDisconnect->setInterval(1000);
    tmrDisconnect->setSingleShot(true);
    // The base version is named on purpose. The override leads to cmdCancelClick, which returns at
    // once while searching_ and cancelled_ are both set, so the dialog would stay open.
    connect(tmrDisconnect, &QTimer::timeout, this, [this] { Trapped([this] { QDialog::reject(); }); });
    connect(cmdPrevious, &QPushButton::clicked, this, [this] { Trapped([this] { cmdPreviousClick(); }); });
    connect(cmdNext, &QPushButton::clicked, this, [this] { Trapped([this] { cmdNextClick(); }); });
    connect(cmdChoosePoster, &QPushButton::clicked, this, [this] { Trapped([this] { ChoosePoster(); }); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { Trapped([this] { cmdCancelClick(); }); });

    pageDownload_->OnComplete = [this](const std::string&, const std::string& text) {
        Trapped([&] { PageReceived(text); });
    };
    imageDownloads_->OnFailed = [this](const std::string& file) { Trapped([&] { ImageFailed(file); }); };
    imageDownloads_->OnComplete = [this](const std::string& file) { Trapped([&] { ImageReceived(file); }); };
}

TfrmBrowsePosters::~TfrmBrowsePosters() = default;

// Catalog is not owned and may be null, in which case a chosen poster is copied but not recorded.
// Otherwise it must stay valid until the dialog closes. Directory and FileName identify the movie
// to update; Title must be UTF-8.
void TfrmBrowsePosters::Setup(TPosterCatalog* Catalog, const std::string& Directory, const std::string& FileName,
                              const std::string& Title) {
    setWindowTitle(QString::fromUtf8(Title.data(), static_cast<qsizetype>(Title.size())));
    catalog_ = Catalog;
    directory_ = Directory;
    fileName_ = FileName;
    Search(Title);
}

void TfrmBrowsePosters::Search(const std::string& Title) {
    gpbMain->setCursor(Qt::WaitCursor);
    lblInfo->show();
    lblInfo->raise();
    candidates_.clear();
    current_ = -1;
    pending_ = 0;
    cancelled_ = false;
    // While this is set, Cancel goes through CancelSearch and the timer instead of closing at
    // once.
    searching_ = true;
    // Blanks, "&" or "#" in a title would otherwise cut the search short or
    // break the address.
    pageDownload_->Download("poster", PosterSearchURL(store_, EncodeSearchWords(Title)));
}

void TfrmBrowsePosters::PageReceived(const std::string& Text) {
    // After Cancel the dialog says nothing more and closes on its own.
    if (cancelled_) return;
    ParsePage(Text);
    // A page without usable ids starts no download, so no image callback would ever end the
    // search.
    if (pending_ < 1) Finish();
}

// The first spelling of an id wins: "ab1", "AB1", "cd2" give two candidates and pending_ = 2. The
// file name doubles as the key by which the download callbacks find their candidate.
void TfrmBrowsePosters::ParsePage(const std::string& Page) {
    candidates_.clear();
    pending_ = 0;
    const std::string temp = TempFolder() + "/";
    for (const std::string& id : ItemIdsOfPage(Page)) {
        // Downloads are told apart by their file names regardless of letter
        // case; an id that differs only in case would never report.
        const std::string file = temp + id + ".jpg";
        if (std::any_of(candidates_.begin(), candidates_.end(),
                        [&](const TCandidate& c) { return SameIgnoringCase(c.ImageFile, file); }))
            continue;
        candidates_.push_back({file, PosterImageURL(store_, id)});
    }
    // Every download is counted before the first one can report.
    pending_ = static_cast<int>(candidates_.size());
    for (const TCandidate& c : candidates_) imageDownloads_->Download(c.ImageFile, c.ImageURL);
}

// Removing the candidate keeps the list to images that can be browsed. With three candidates and
// one failure, two remain in the list and pending_ drops by one.
void TfrmBrowsePosters::ImageFailed(const std::string& FileName) {
    if (cancelled_) return;
    --pending_;
    candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                     [&](const TCandidate& c) { return c.ImageFile == FileName; }),
                      candidates_.end());
    if (pending_ == 0) Finish();
}

void TfrmBrowsePosters::ImageReceived(const std::string& FileName) {
    if (cancelled_) return;
    // Bytes that begin like a JPEG but do not make a picture are dropped as
    // a failed image: the user could not see what he would choose.
    if (QImage(Local(FileName)).isNull()) {
        std::remove(FileName.c_str());
        ImageFailed(FileName);
        // ImageFailed has already lowered pending_; going on would count this image twice.
        return;
    }
    --pending_;
    if (pending_ == 0) Finish();
}

// Reached when no image is outstanding. Clearing searching_ first makes Cancel, now labelled
// Close, close the dialog directly. Previous stays disabled because browsing starts at index 0,
// and Next is enabled only from two candidates up.
void TfrmBrowsePosters::Finish() {
    searching_ = false;
    if (!candidates_.empty()) {
        lblInfo->hide();
        gpbMain->unsetCursor();
        cmdCancel->setText("Close");
        current_ = 0;
        cmdNext->setEnabled(candidates_.size() > 1);
        cmdChoosePoster->setEnabled(true);
        ShowCurrent();
        return;
    }
    gpbMain->unsetCursor();
    AppMessageBox("No posters found. Please rename the title of the movie and try again.", "Information",
                  TMsgIcon::Information, TMsgButtons::Ok, this);
    QDialog::reject();
}

// Reads the picture from its temporary file at each step and fits it to the label without
// distortion: 200 x 300 in an area of 300 x 360 becomes 240 x 360. A file that no longer loads
// leaves the image blank.
void TfrmBrowsePosters::ShowCurrent() {
    if (current_ < 0 || current_ >= static_cast<int>(candidates_.size())) return;
    QPixmap picture(Local(candidates_[static_cast<std::size_t>(current_)].ImageFile));
    if (picture.isNull()) {
        imgPoster->clear();
        return;
    }
    imgPoster->setPixmap(picture.scaled(imgPoster->contentsRect().size(), Qt::KeepAspectRatio,
                                        Qt::SmoothTransformation));
}

void TfrmBrowsePosters::ChoosePoster() {
    if (current_ < 0 || current_ >= static_cast<int>(candidates_.size())) return;
    const std::string& image = candidates_[static_cast<std::size_t>(current_)].ImageFile;
    const std::string name = rtl::ExtractFileName(image);
    const std::string target = PostersFolder() + "/" + name;
    // QFile::copy refuses to overwrite, so a poster of the same name has to go first.
    QFile::remove(Local(target));
    if (!QFile::copy(Local(image), Local(target))) return;  // the dialog stays open
    // Recorded only after the copy succeeded, so the catalog is not pointed at a file that failed
    // to arrive. It stores the bare name, without the Posters folder.
    if (catalog_ != nullptr) catalog_->UpdateField(directory_, fileName_, "fPoster", name);
    accept();
}

void TfrmBrowsePosters::cmdPreviousClick() {
    if (current_ <= 0) return;
    // After a step back there is at least one candidate ahead.
    cmdNext->setEnabled(true);
    --current_;
    if (current_ == 0) cmdPrevious->setEnabled(false);
    ShowCurrent();
}

void TfrmBrowsePosters::cmdNextClick() {
    // The cast keeps the subtraction signed: with an empty list the limit is -1, which current_ =
    // -1 meets, whereas an unsigned 0 - 1 would wrap to a huge number.
    if (current_ >= static_cast<int>(candidates_.size()) - 1) return;
    cmdPrevious->setEnabled(true);
    ++current_;
    if (current_ == static_cast<int>(candidates_.size()) - 1) cmdNext->setEnabled(false);
    ShowCurrent();
}

// During a search the first press cancels the downloads and the dialog closes 1000 ms later;
// further presses in between do nothing. Outside a search it closes at once.
void TfrmBrowsePosters::cmdCancelClick() {
    if (!searching_) {
        QDialog::reject();
        return;
    }
    if (cancelled_) return;
    CancelSearch();
    tmrDisconnect->start();
}

void TfrmBrowsePosters::CancelSearch() {
    // Set before the downloads are cancelled, so that a callback raised from within CancelAll is
    // already ignored.
    cancelled_ = true;
    pageDownload_->CancelAll();
    imageDownloads_->CancelAll();
}

// Escape and the window's close button arrive here, and so follow the same path as the Cancel
// button.
void TfrmBrowsePosters::reject() {
    Trapped([this] { cmdCancelClick(); });
}

// Both accept and QDialog::reject end here. Stopping the timer prevents a pending delayed close
// from firing on a dialog that is already closed, and a search cancelled earlier is not cancelled
// again.
void TfrmBrowsePosters::done(int Result) {
    // Nothing of the search may reach a dialog that has closed.
    tmrDisconnect->stop();
    if (!cancelled_) CancelSearch();
    searching_ = false;
    QDialog::done(Result);
}
