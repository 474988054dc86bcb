/*
 * Works on tMedia through two engine objects bound to one file: table_ appends and scans rows,
 * while query_ runs the duplicate select and the update and delete statements. Open comes first,
 * because RunSelect and RunCommand copy the file name it puts into table_ to their query before
 * each statement. Outside a run, AddMedia looks for the pair with a select and closes the table
 * again; between BeginAdding and EndAdding it looks in names_ and leaves the table open. A change
 * that could make that set stale drops it, and Holds goes back to selecting.
 */
#include "app/uTMyMediaDB.h"

#include "dataset/EmberDatabase.h"
#include "dataset/EmberDataset.h"
#include "dataset/EmberSession.h"
#include "platform/DB.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>

TMyMediaDB* MyMediaDB = nullptr;

namespace {

// Used for the table cursor only; the SQL builders below spell the name out themselves, so a
// rename has to touch both.
const char* const kTableName = "tMedia";

// The text fields and their sizes; UpdateField accepts only these names.
struct TextField {
    std::string_view name;
    std::size_t size;
};
// The sizes must agree with the field definitions in CreateDatabase, since UpdateFieldSQL cuts
// values to the sizes given here.
constexpr std::array<TextField, 8> kTextFields = {{
    {"fDirectory", kPathFieldSize},
    {"fFileName", kPathFieldSize},
    {"fTitle", kPathFieldSize},
    {"fDimensions", kDimensionsFieldSize},
    {"fGenre", kNameFieldSize},
    {"fYear", kYearFieldSize},
    {"fDirector", kNameFieldSize},
    {"fPoster", kPathFieldSize},
}};

// Counts bytes, not characters: a name of 128 two-byte letters just fits, and 257 bytes are
// refused.
void CheckPath(const std::string& Directory, const std::string& FileName) {
    if (Directory.size() > kPathFieldSize || FileName.size() > kPathFieldSize)
        throw ECatalogPathTooLong("The catalog cannot keep this file: its folder or name is longer than " +
                                  std::to_string(kPathFieldSize) + " bytes.\n" + Directory + "/" + FileName);
}

}  // namespace

// The value say "hi" comes out as "say ""hi""". The reserve covers the two outer quotes; each
// embedded quote adds one byte more.
std::string SQLLiteral(std::string_view Value) {
    std::string out;
    out.reserve(Value.size() + 2);
    out += '"';
    for (char c : Value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string CutToField(std::string_view Text, std::size_t Size) {
    if (Text.size() <= Size) return std::string(Text);
    // Text is longer than Size here, so Text[cut] exists: it is the first byte to be dropped. With
    // Size 4 and "abcé" (5 bytes), byte 4 is the second half of é, so cut goes back to 3 and "abc"
    // remains.
    std::size_t cut = Size;
    // Back off continuation bytes (10xxxxxx) to the start of their character.
    while (cut > 0 && (static_cast<unsigned char>(Text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(Text.substr(0, cut));
}

std::string SQLLower(std::string_view Text) {
    std::string s(Text);
    // Adds 32 to the letters A to Z, whatever the locale. The bytes of multi-byte UTF-8 characters
    // lie outside that range and pass unchanged, so É stays É.
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return s;
}

TMyMediaDB::TMyMediaDB()
    : query_(std::make_unique<ember::TEmberQuery>(nullptr)), table_(std::make_unique<ember::TEmberTable>(nullptr)) {}

TMyMediaDB::~TMyMediaDB() {
    // Copied, because the table that holds the name is freed before the name is used below.
    const std::string file = table_->DatabaseFileName();
    try {
        table_->Close();
        query_->Close();
        query_->UnPrepare();
    } catch (...) {
        // Closing at shut-down: nothing is left to do with the error.
    }
    // The table and the query go before the database object they work on is deleted.
    table_.reset();
    query_.reset();
    // The session opened the catalog file by itself for the table and the
    // queries; the file is closed with the catalog rather than left open
    // until the engine stops.
    try {
        // Counts down, so that an entry leaving the list on its delete does not shift those still
        // to be visited. Databases that are not temporary, or that belong to another file, are
        // left alone.
        if (ember::TEmberSession* session = ember::emGetDefaultSession(); session != nullptr && !file.empty())
            for (int i = session->DatabaseCount() - 1; i >= 0; --i) {
                ember::TEmberDatabase* d = session->Databases(i);
                if (d->Temporary() && d->DatabaseFileName() == file) delete d;
            }
    } catch (...) {
        // The engine closes what is left when it stops.
    }
}

const std::string& TMyMediaDB::DatabaseFileName() const {
    return table_->DatabaseFileName();
}

// Only binds the names; the table itself stays closed until AddMedia or BeginAdding opens it.
void TMyMediaDB::Open(const std::string& FileName) {
    table_->Close();
    table_->SetDatabaseFileName(FileName);
    table_->SetTableName(kTableName);
    std::error_code ec;
    if (!std::filesystem::exists(FileName, ec)) CreateDatabase();
}

void TMyMediaDB::CreateDatabase() {
    const std::string file = table_->DatabaseFileName();
    {
        // Scoped, so that this database object is gone before the table creates tMedia in the new
        // file.
        auto db = std::make_unique<ember::TEmberDatabase>(nullptr);
        std::error_code ec;
        if (std::filesystem::exists(file, ec)) std::filesystem::remove(file);
        db->SetDatabaseFileName(file);
        db->CreateDatabase();
    }
    table_->Close();
    rtl::TFieldDefs& defs = table_->FieldDefs();
    // Definitions left from an earlier use of table_ would otherwise be joined by a second set.
    defs.Clear();
    table_->IndexDefs().Clear();
    // AddMedia never sets this field: the engine numbers the row, and the key is read back after
    // Post.
    defs.Add("fKey", rtl::ftAutoInc, 0, false);
    defs.Add("fDirectory", rtl::ftString, kPathFieldSize, false);
    defs.Add("fFileName", rtl::ftString, kPathFieldSize, false);
    defs.Add("fFileSize", rtl::ftLargeint, 0, false);
    defs.Add("fTitle", rtl::ftString, kPathFieldSize, false);
    defs.Add("fSeconds", rtl::ftInteger, 0, false);
    defs.Add("fDimensions", rtl::ftString, kDimensionsFieldSize, false);
    defs.Add("fGenre", rtl::ftString, kNameFieldSize, false);
    defs.Add("fYear", rtl::ftString, kYearFieldSize, false);
    defs.Add("fDirector", rtl::ftString, kNameFieldSize, false);
    defs.Add("fPoster", rtl::ftString, kPathFieldSize, false);
    table_->CreateTable();
    table_->Close();
}

int TMyMediaDB::AddMedia(const std::string& Directory, const std::string& FileName, std::int64_t FileSize,
                         const std::string& Title, int Seconds, const std::string& Dimensions,
                         const std::string& Genre, const std::string& Year, const std::string& Director,
                         const std::string& Poster) {
    // Both checks come before the table is touched, so a refused or known movie leaves no insert
    // to undo.
    CheckPath(Directory, FileName);
    if (Holds(Directory, FileName)) return -1;

    // Already open within a run, unless an earlier AddMedia failed and closed it; the run then
    // carries on from here.
    if (!table_->Active()) table_->Open();
    try {
        table_->Append();
        table_->FieldByName("fDirectory")->SetAsString(Directory);
        table_->FieldByName("fFileName")->SetAsString(FileName);
        // In an Integer field a file of 3,000,000,000 bytes is stored as 2147483647, and a
        // negative size as 0.
        rtl::TField* size = table_->FieldByName("fFileSize");
        // Catalogs made before sizes were 64-bit keep an Integer field.
        if (size->DataType() == rtl::ftInteger)
            size->SetAsInteger(static_cast<std::int32_t>(std::clamp<std::int64_t>(FileSize, 0, INT32_MAX)));
        else
            size->SetAsLargeInt(FileSize);
        // The descriptive texts are cut rather than refused, since Condition does not use them to
        // find the row.
        table_->FieldByName("fTitle")->SetAsString(CutToField(Title, kPathFieldSize));
        table_->FieldByName("fSeconds")->SetAsInteger(Seconds);
        table_->FieldByName("fDimensions")->SetAsString(CutToField(Dimensions, kDimensionsFieldSize));
        table_->FieldByName("fGenre")->SetAsString(CutToField(Genre, kNameFieldSize));
        table_->FieldByName("fYear")->SetAsString(CutToField(Year, kYearFieldSize));
        table_->FieldByName("fDirector")->SetAsString(CutToField(Director, kNameFieldSize));
        table_->FieldByName("fPoster")->SetAsString(CutToField(Poster, kPathFieldSize));
        table_->Post();
        // Posting may renumber the record: its key is read only now.
        const int key = table_->FieldByName("fKey")->AsInteger();
        // Noted only after Post has succeeded, so a movie whose insert failed can be tried again.
        // Within a run names_ may be null, after DeleteMedia or UpdateField.
        if (names_) names_->insert(NameKey(Directory, FileName));
        if (!adding_) {
            // Another dataset (a view's query) may keep the table open:
            // closing alone would not make the movie durable.
            table_->FlushBuffers();
            table_->Close();
        }
        return key;
    } catch (...) {
        // An error in opening the table leaves no insert pending, hence the test of the state
        // before Cancel. An error in this clean-up is swallowed, and the throw below passes on the
        // first one.
        try {
            if (table_->State() == rtl::dsInsert || table_->State() == rtl::dsEdit) table_->Cancel();
            table_->Close();
        } catch (...) {
            // The first error is the one the caller needs.
        }
        throw;
    }
}

std::string TMyMediaDB::NameKey(const std::string& Directory, const std::string& FileName) {
    // A folder name holds no NUL byte: the pair cannot be read two ways.
    return SQLLower(Directory) + '\0' + SQLLower(FileName);
}

// CreateDatabase defines no index on the pair, so this test is what keeps AddMedia from storing a
// movie twice.
bool TMyMediaDB::Holds(const std::string& Directory, const std::string& FileName) {
    if (names_) return names_->count(NameKey(Directory, FileName)) != 0;
    SelectByFile(*query_, Directory, FileName);
    const bool known = query_->RecordCount() >= 1;
    query_->Close();
    return known;
}

void TMyMediaDB::BeginAdding() {
    if (adding_) EndAdding();
    // Filled apart from names_ and moved there only when complete: a read that fails half-way
    // leaves the object outside a run, not with a partial set that would let duplicates in.
    auto names = std::make_unique<std::unordered_set<std::string>>();
    table_->Open();
    try {
        // The field objects are fetched once and give the values of whichever record the cursor
        // stands on.
        rtl::TField* const dir = table_->FieldByName("fDirectory");
        rtl::TField* const name = table_->FieldByName("fFileName");
        for (table_->First(); !table_->Eof(); table_->Next()) names->insert(NameKey(dir->AsString(), name->AsString()));
    } catch (...) {
        try {
            table_->Close();
        } catch (...) {
            // The read's error is the one to report.
        }
        throw;
    }
    names_ = std::move(names);
    // The table stays open on purpose, for the AddMedia calls that follow.
    adding_ = true;
}

void TMyMediaDB::EndAdding() {
    // The run's state is cleared first, so that it is over even when the flush or the close
    // raises.
    adding_ = false;
    names_.reset();
    table_->FlushBuffers();
    table_->Close();
}

void TMyMediaDB::DeleteMedia(const std::string& Directory, const std::string& FileName) {
    // A name left in the set would make AddMedia return -1 for a movie that has just been deleted.
    names_.reset();
    RunCommand(DeleteSQL(Directory, FileName));
}

void TMyMediaDB::UpdateField(const std::string& Directory, const std::string& FileName, const std::string& FieldName,
                             const std::string& Value) {
    // The field may be a folder or file name.
    names_.reset();
    RunCommand(UpdateFieldSQL(Directory, FileName, FieldName, Value));
}

// Leaves names_ alone, as does UpdateDetails: neither changes a folder or file name.
void TMyMediaDB::UpdateMediaInfo(const std::string& Directory, const std::string& FileName, int Seconds,
                                 const std::string& Dimensions) {
    RunCommand(UpdateMediaInfoSQL(Directory, FileName, Seconds, Dimensions));
}

void TMyMediaDB::UpdateDetails(const std::string& Directory, const std::string& FileName, const std::string& Title,
                               const std::string& Genre, const std::string& Year, const std::string& Director) {
    RunCommand(UpdateDetailsSQL(Directory, FileName, Title, Genre, Year, Director));
}

void TMyMediaDB::SelectByFile(ember::TEmberQuery& Query, const std::string& Directory, const std::string& FileName) {
    RunSelect(Query, SelectByFileSQL(Directory, FileName));
}

void TMyMediaDB::SelectAll(ember::TEmberQuery& Query) {
    RunSelect(Query, SelectAllSQL());
}

void TMyMediaDB::SelectGenres(ember::TEmberQuery& Query) {
    RunSelect(Query, SelectGenresSQL());
}

void TMyMediaDB::SelectDirectors(ember::TEmberQuery& Query) {
    RunSelect(Query, SelectDirectorsSQL());
}

// The caller's query may still be open on an earlier result, so it is closed before its file and
// text change. Setting the file each time makes it follow the last Open.
void TMyMediaDB::RunSelect(ember::TEmberQuery& Query, const std::string& SQL) {
    Query.Close();
    Query.SetDatabaseFileName(table_->DatabaseFileName());
    rtl::TStringList lines;
    lines.Add(SQL);
    Query.SetSQL(lines);
    Query.Open();
}

void TMyMediaDB::RunCommand(const std::string& SQL) {
    // Also clears up after a statement that raised before it reached the close at the end.
    query_->Close();
    query_->SetDatabaseFileName(table_->DatabaseFileName());
    rtl::TStringList lines;
    lines.Add(SQL);
    query_->SetSQL(lines);
    query_->ExecSQL();
    // A user's action is on the device before it returns to the window:
    // the close flushes what the statement changed (the query keeps the
    // table open for the next one).
    query_->Close();
}

// Both sides are lower-cased, so "/Films" and "Up.AVI" give LOWER(fDirectory) = "/films" AND
// LOWER(fFileName) = "up.avi". This must match the way NameKey compares, or a run would judge
// duplicates differently from a select.
std::string TMyMediaDB::Condition(const std::string& Directory, const std::string& FileName) {
    return "LOWER(fDirectory) = " + SQLLiteral(SQLLower(Directory)) +
           " AND LOWER(fFileName) = " + SQLLiteral(SQLLower(FileName));
}

std::string TMyMediaDB::SelectByFileSQL(const std::string& Directory, const std::string& FileName) {
    return "SELECT * FROM tMedia WHERE " + Condition(Directory, FileName);
}

std::string TMyMediaDB::SelectAllSQL() {
    return "SELECT * FROM tMedia ORDER BY fFileName";
}

std::string TMyMediaDB::SelectGenresSQL() {
    return "SELECT DISTINCT fGenre FROM tMedia ORDER BY fGenre";
}

std::string TMyMediaDB::SelectDirectorsSQL() {
    return "SELECT DISTINCT fDirector FROM tMedia ORDER BY fDirector";
}

std::string TMyMediaDB::DeleteSQL(const std::string& Directory, const std::string& FileName) {
    return "DELETE FROM tMedia WHERE " + Condition(Directory, FileName);
}

std::string TMyMediaDB::UpdateFieldSQL(const std::string& Directory, const std::string& FileName,
                                       const std::string& FieldName, const std::string& Value) {
    // A field name cannot be quoted as a literal, so only an exact match from the list gets into
    // the statement; "fgenre" and "fSeconds" both raise. For "fYear" the value "19995" is sent as
    // "1999".
    const TextField* field = nullptr;
    for (const TextField& f : kTextFields)
        if (f.name == FieldName) field = &f;
    if (field == nullptr) throw rtl::Exception("'" + FieldName + "' is not a text field of the catalog");
    return "UPDATE tMedia SET " + FieldName + " = " + SQLLiteral(CutToField(Value, field->size)) + " WHERE " +
           Condition(Directory, FileName);
}

std::string TMyMediaDB::UpdateMediaInfoSQL(const std::string& Directory, const std::string& FileName, int Seconds,
                                           const std::string& Dimensions) {
    return "UPDATE tMedia SET fSeconds = " + std::to_string(Seconds) +
           ", fDimensions = " + SQLLiteral(CutToField(Dimensions, kDimensionsFieldSize)) + " WHERE " +
           Condition(Directory, FileName);
}

// One statement sets all four fields, so RunCommand flushes once for them together.
std::string TMyMediaDB::UpdateDetailsSQL(const std::string& Directory, const std::string& FileName,
                                         const std::string& Title, const std::string& Genre, const std::string& Year,
                                         const std::string& Director) {
    return "UPDATE tMedia SET fTitle = " + SQLLiteral(CutToField(Title, kPathFieldSize)) +
           ", fGenre = " + SQLLiteral(CutToField(Genre, kNameFieldSize)) +
           ", fYear = " + SQLLiteral(CutToField(Year, kYearFieldSize)) +
           ", fDirector = " + SQLLiteral(CutToField(Director, kNameFieldSize)) + " WHERE " +
           Condition(Directory, FileName);
}
