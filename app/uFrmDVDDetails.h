#pragma once
// The movie details dialog ("DVD Details"): edits the title, genre,
// director and year of one movie through the catalog object. Genre and
// director offer the catalog's distinct non-empty values and take free text.
// Slots run through Trapped: when storing fails the dialog stays open with
// the user's input.

#include <QDialog>

#include <memory>
#include <string>

class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class TMyMediaDB;
namespace ember {
class TEmberQuery;
}

class TfrmDVDDetails : public QDialog {
    Q_OBJECT
public:
    explicit TfrmDVDDetails(QWidget* Parent = nullptr);
    ~TfrmDVDDetails() override;

    // Keeps the catalog (not owned) and the movie, fills the lists and
    // shows the movie's stored values.
    void Setup(TMyMediaDB* Catalog, const std::string& Directory, const std::string& FileName);
    // Stores the trimmed texts; an engine error passes out.
    void SaveDetails();

    QGroupBox* gbxHeader;
    QLineEdit* txtTitle;
    QComboBox* cmbGenres;
    QComboBox* cmbDirectors;
    QLineEdit* txtYear;
    QPushButton* cmdOK;
    QPushButton* cmdCancel;

private:
    void AddDistinct(QComboBox* Combo, const std::string& FieldName);
    void cmdOKClick();

    std::unique_ptr<ember::TEmberQuery> DetailsQuery;
    TMyMediaDB* catalog_ = nullptr;
    std::string directory_;
    std::string fileName_;
};
