#pragma once
// The poster search dialog: asks the online store's DVD search for a movie's
// title, downloads each found item's cover image into the Temp folder, lets
// the user page through them, and on "Choose Poster" copies the one on show
// into the Posters folder and records its file name as the movie's poster.
//
// The downloads' events reach the dialog on its own thread and never after
// it has closed: closing it in any way cancels the search.

#include "app/uPosterSearch.h"

#include <QDialog>
#include <QPixmap>

#include <memory>
#include <string>
#include <vector>

class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;
class TGetHtml;
class TImageDownloadManager;

// What the dialog asks of the catalog: to store a field of a movie (the
// catalog object's UpdateField; the dialog uses it with "fPoster").
class TPosterCatalog {
public:
    virtual ~TPosterCatalog() = default;
    virtual void UpdateField(const std::string& Directory, const std::string& FileName, const std::string& FieldName,
                             const std::string& Value) = 0;
};

// The store's hosts from the user's settings (Qt's settings of "Lumetra",
// on Linux ~/.config/Lumetra/Lumetra.conf, keys PosterStore/Host and
// PosterStore/ImageHost); a missing or empty key keeps its default.
TPosterStore PosterStoreSettings();

class TfrmBrowsePosters : public QDialog {
    Q_OBJECT
public:
    struct TCandidate {
        std::string ImageFile;  // AppPath/Temp/<item id>.jpg
        std::string ImageURL;
    };

    explicit TfrmBrowsePosters(QWidget* Parent = nullptr, TPosterStore Store = PosterStoreSettings());
    ~TfrmBrowsePosters() override;

    // Titles the window, keeps the catalog (not owned), the movie's folder
    // and file name, and starts the search for Title.
    void Setup(TPosterCatalog* Catalog, const std::string& Directory, const std::string& FileName,
               const std::string& Title);

    const std::vector<TCandidate>& Candidates() const { return candidates_; }
    int Current() const { return current_; }
    int Pending() const { return pending_; }
    bool Searching() const { return searching_; }

    QGroupBox* gpbMain;
    QLabel* imgPoster;
    QLabel* lblInfo;
    QPushButton* cmdPrevious;
    QPushButton* cmdNext;
    QPushButton* cmdChoosePoster;
    QPushButton* cmdCancel;
    QTimer* tmrDisconnect;

    // Escape and the window's close button act as Cancel.
    void reject() override;
    void done(int Result) override;

private:
    void Search(const std::string& Title);
    void PageReceived(const std::string& Text);
    void ParsePage(const std::string& Page);
    void ImageFailed(const std::string& FileName);
    void ImageReceived(const std::string& FileName);
    void Finish();
    void ShowCurrent();
    void ChoosePoster();
    void cmdPreviousClick();
    void cmdNextClick();
    void cmdCancelClick();
    void CancelSearch();

    TPosterStore store_;
    std::unique_ptr<TGetHtml> pageDownload_;
    std::unique_ptr<TImageDownloadManager> imageDownloads_;
    std::vector<TCandidate> candidates_;
    int pending_ = 0;
    int current_ = -1;
    bool searching_ = false;
    bool cancelled_ = false;
    TPosterCatalog* catalog_ = nullptr;
    std::string directory_;
    std::string fileName_;
};
