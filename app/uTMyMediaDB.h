#pragma once
// TMyMediaDB: the program's only way into its database, the catalog file
// MyMedia.edb with its one table tMedia. A movie is inserted through a table
// cursor; every other read and change is an SQL text run by a TEmberQuery.
//
// A movie is identified by its folder and file name, compared after
// lower-casing them as the SQL function LOWER does (ASCII letters only).
// Every text value goes into its statement through SQLLiteral, so a value
// holding " stays inside its literal.
//
// Durability: every change (AddMedia outside a run of BeginAdding and
// EndAdding, DeleteMedia, UpdateField, UpdateMediaInfo, UpdateDetails, and
// EndAdding for the run) survives a power loss once the call returns: the
// table is closed or flushed before it does.
//
// Errors: engine errors (a file that cannot be opened, an SQL error) pass
// out unchanged; a folder or file name longer than its field raises
// ECatalogPathTooLong and adds nothing. Other texts longer than their field
// are cut at a UTF-8 character boundary.
//
// Not thread-safe: one thread at a time (the user-interface thread, which
// also runs the media-information worker's hand-over).

#include "platform/Exceptions.h"
#include "sql/ETblQuery.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

// A folder or file name that does not fit the catalog's 256-byte fields:
// stored cut, it would never match its file again.
class ECatalogPathTooLong : public rtl::Exception {
    using rtl::Exception::Exception;
};

// The byte sizes of the text fields of tMedia.
inline constexpr int kPathFieldSize = 256;       // fDirectory, fFileName, fTitle, fPoster
inline constexpr int kDimensionsFieldSize = 32;  // fDimensions
inline constexpr int kNameFieldSize = 128;       // fGenre, fDirector
inline constexpr int kYearFieldSize = 4;         // fYear

// Value as a double-quoted SQL string literal, each embedded " doubled (the
// lexer reads "" inside a literal as one ").
std::string SQLLiteral(std::string_view Value);
// Text cut to at most Size bytes without splitting a UTF-8 character.
std::string CutToField(std::string_view Text, std::size_t Size);
// Lower-cased as the SQL function LOWER does: the ASCII letters only.
std::string SQLLower(std::string_view Text);

class TMyMediaDB {
public:
    TMyMediaDB();
    ~TMyMediaDB();
    TMyMediaDB(const TMyMediaDB&) = delete;
    TMyMediaDB& operator=(const TMyMediaDB&) = delete;

    // Binds the catalog to FileName; a missing file is made with an empty
    // tMedia (CreateDatabase). An existing file is left as it is.
    void Open(const std::string& FileName);
    // (Re)makes the database file and tMedia. fFileSize is a LargeInt in
    // new catalogs; catalogs made with an Integer fFileSize keep working
    // (sizes beyond its range are stored as its largest value).
    void CreateDatabase();
    const std::string& DatabaseFileName() const;

    // Inserts one movie unless a row for the same folder and file name
    // (letter case ignored) exists. Returns the new row's fKey, or -1 when
    // the movie was there already. On any error the insert is cancelled.
    int AddMedia(const std::string& Directory, const std::string& FileName, std::int64_t FileSize,
                 const std::string& Title, int Seconds, const std::string& Dimensions, const std::string& Genre,
                 const std::string& Year, const std::string& Director, const std::string& Poster);
    // A run of AddMedia calls (a user adding many files at once): the
    // catalog's folder and file names are read once for the duplicate checks
    // (compared as LOWER compares them), and the table stays open from one
    // movie to the next, so the run is made durable once, by EndAdding,
    // rather than per movie. DeleteMedia and UpdateField during the run go
    // back to one select per movie. EndAdding raises when the table cannot
    // be closed; nesting is not supported (BeginAdding ends a run still open).
    void BeginAdding();
    void EndAdding();
    void DeleteMedia(const std::string& Directory, const std::string& FileName);
    // FieldName must be one of tMedia's text fields; another name raises
    // rtl::Exception (it goes into the statement as an identifier).
    void UpdateField(const std::string& Directory, const std::string& FileName, const std::string& FieldName,
                     const std::string& Value);
    void UpdateMediaInfo(const std::string& Directory, const std::string& FileName, int Seconds,
                         const std::string& Dimensions);
    void UpdateDetails(const std::string& Directory, const std::string& FileName, const std::string& Title,
                       const std::string& Genre, const std::string& Year, const std::string& Director);

    // The selects leave Query open on their result; the caller closes it.
    void SelectByFile(ember::TEmberQuery& Query, const std::string& Directory, const std::string& FileName);
    void SelectAll(ember::TEmberQuery& Query);
    void SelectGenres(ember::TEmberQuery& Query);
    void SelectDirectors(ember::TEmberQuery& Query);
    void RunSelect(ember::TEmberQuery& Query, const std::string& SQL);
    void RunCommand(const std::string& SQL);

    // The statement texts, as they are sent.
    static std::string Condition(const std::string& Directory, const std::string& FileName);
    static std::string SelectByFileSQL(const std::string& Directory, const std::string& FileName);
    static std::string SelectAllSQL();
    static std::string SelectGenresSQL();
    static std::string SelectDirectorsSQL();
    static std::string DeleteSQL(const std::string& Directory, const std::string& FileName);
    static std::string UpdateFieldSQL(const std::string& Directory, const std::string& FileName,
                                      const std::string& FieldName, const std::string& Value);
    static std::string UpdateMediaInfoSQL(const std::string& Directory, const std::string& FileName, int Seconds,
                                          const std::string& Dimensions);
    static std::string UpdateDetailsSQL(const std::string& Directory, const std::string& FileName,
                                        const std::string& Title, const std::string& Genre, const std::string& Year,
                                        const std::string& Director);

private:
    // Whether the catalog holds the pair: through the names read by
    // BeginAdding when there are any, otherwise by a select.
    bool Holds(const std::string& Directory, const std::string& FileName);
    static std::string NameKey(const std::string& Directory, const std::string& FileName);

    bool adding_ = false;
    std::unique_ptr<std::unordered_set<std::string>> names_;  // NameKey of every row while adding
    std::unique_ptr<ember::TEmberQuery> query_;
    std::unique_ptr<ember::TEmberTable> table_;  // declared last: freed first
};

// The program's one catalog object: made by InitializeApplication, freed by
// FinalizeApplication; null outside that span.
extern TMyMediaDB* MyMediaDB;
