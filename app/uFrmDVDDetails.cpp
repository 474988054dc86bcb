/*
 * Fills an edit form with one movie's stored fields and writes the edited texts back. Setup
 * borrows the catalog and uses one query in turn for the genre list, the director list and the
 * movie's own row, closing it after each pass. OK goes through cmdOKClick to SaveDetails, which
 * addresses the movie by the directory and file name that Setup kept; Cancel writes nothing. Until
 * Setup has been given a catalog, saving does nothing.
 */
#include "app/uFrmDVDDetails.h"

#include "app/uAppException.h"
#include "app/uTMyMediaDB.h"
#include "sql/ETblQuery.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString FromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Leading and trailing blanks and control characters go.
std::string Trimmed(const QString& s) {
    // The trimming works on UTF-8 bytes: those of a multi-byte character are all 0x80 or more, so
    // none is taken for a blank. The unsigned casts matter, since a signed char would make these
    // bytes negative and trim them away.
    const QByteArray bytes = s.toUtf8();
    std::string t(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    std::size_t b = 0, e = t.size();
    while (b < e && static_cast<unsigned char>(t[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(t[e - 1]) <= ' ') --e;
    // A text of blanks only ends with b equal to e and gives an empty string.
    return t.substr(b, e - b);
}

}  // namespace

TfrmDVDDetails::TfrmDVDDetails(QWidget* Parent) : QDialog(Parent), DetailsQuery(std::make_unique<ember::TEmberQuery>(nullptr)) {
    setObjectName("frmDVDDetails");
    setWindowTitle("DVD Details");
    resize(393, 181);
    gbxHeader = new QGroupBox(this);
    auto* grid = new QGridLayout(gbxHeader);
    txtTitle = new QLineEdit(gbxHeader);
    cmbGenres = new QComboBox(gbxHeader);
    cmbDirectors = new QComboBox(gbxHeader);
    txtYear = new QLineEdit(gbxHeader);
    txtYear->setMaxLength(4);
    for (QComboBox* c : {cmbGenres, cmbDirectors}) {
        c->setEditable(true);
        // Text confirmed with Enter stays in the edit field and is not added to the list.
        c->setInsertPolicy(QComboBox::NoInsert);
    }
    txtTitle->setObjectName("txtTitle");
    cmbGenres->setObjectName("cmbGenres");
    cmbDirectors->setObjectName("cmbDirectors");
    txtYear->setObjectName("txtYear");
    int row = 0;
    for (auto [caption, field] : {std::pair<const char*, QWidget*>{"Title", txtTitle}, {"Genre", cmbGenres},
                                  {"Director", cmbDirectors}, {"Year", txtYear}}) {
        grid->addWidget(new QLabel(caption, gbxHeader), row, 0);
        grid->addWidget(field, row++, 1);
    }
    cmdOK = new QPushButton("OK", this);
    cmdCancel = new QPushButton("Cancel", this);
    cmdOK->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(gbxHeader);
    layout->addLayout(buttons);
    connect(cmdOK, &QPushButton::clicked, this, [this] { Trapped([this] { cmdOKClick(); }); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { reject(); });
}

TfrmDVDDetails::~TfrmDVDDetails() {
    try {
        DetailsQuery->Close();
    } catch (...) {
        // Nothing is left to do with a query that will not close.
    }
}

void TfrmDVDDetails::Setup(TMyMediaDB* Catalog, const std::string& Directory, const std::string& FileName) {
    catalog_ = Catalog;
    directory_ = Directory;
    fileName_ = FileName;
    if (catalog_ == nullptr) return;
    catalog_->SelectGenres(*DetailsQuery);
    AddDistinct(cmbGenres, "fGenre");
    DetailsQuery->Close();
    catalog_->SelectDirectors(*DetailsQuery);
    AddDistinct(cmbDirectors, "fDirector");
    DetailsQuery->Close();
    catalog_->SelectByFile(*DetailsQuery, Directory, FileName);
    DetailsQuery->First();
    if (!DetailsQuery->Eof()) {
        txtTitle->setText(FromUtf8(DetailsQuery->FieldByName("fTitle")->AsString()));
        // The lists are filled before this, because the first item added to an empty combo box
        // becomes its current text; the stored value, listed or not, now replaces it.
        cmbGenres->setCurrentText(FromUtf8(DetailsQuery->FieldByName("fGenre")->AsString()));
        cmbDirectors->setCurrentText(FromUtf8(DetailsQuery->FieldByName("fDirector")->AsString()));
        txtYear->setText(FromUtf8(DetailsQuery->FieldByName("fYear")->AsString()));
    }
    DetailsQuery->Close();
}

void TfrmDVDDetails::AddDistinct(QComboBox* Combo, const std::string& FieldName) {
    DetailsQuery->First();
    // The count is read once and bounds the loop together with Eof. Repeated values are not
    // filtered here, so the select has to deliver distinct ones.
    for (int i = 0, n = DetailsQuery->RecordCount(); i < n && !DetailsQuery->Eof(); ++i) {
        const std::string value = DetailsQuery->FieldByName(FieldName)->AsString();
        if (!value.empty()) Combo->addItem(FromUtf8(value));
        DetailsQuery->Next();
    }
}

void TfrmDVDDetails::SaveDetails() {
    if (catalog_ == nullptr) return;
    catalog_->UpdateDetails(directory_, fileName_, Trimmed(txtTitle->text()), Trimmed(cmbGenres->currentText()),
                            Trimmed(txtYear->text()), Trimmed(cmbDirectors->currentText()));
}

void TfrmDVDDetails::cmdOKClick() {
    // Storing comes first: an exception skips accept and ends in the Trapped call around this
    // slot.
    SaveDetails();
    accept();
}
