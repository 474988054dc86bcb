// The catalog object against a real database file: its statement texts, the
// one-row-per-file rule, values holding " and non-ASCII letters, 64-bit file
// sizes, over-long names and reopening.

#include "app/uTMyMediaDB.h"

#include "support/KilledChild.h"
#include "support/SessionDatabases.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

using ember::TEmberQuery;

// Gives a test a new catalog in its own temporary folder, and one query, q, into which the
// catalog's selects put their rows. As q is shared, a test closes it after reading, before the
// next select uses it.
class Catalog : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, so tmp must stay declared before
    // file, whose path is built from it.
    Catalog() : file(tmp.Path() + "/MyMedia.edb") {
        db = std::make_unique<TMyMediaDB>();
        db->Open(file);
    }
    // The query goes first, while the catalog it read from still exists. A test may have reset db
    // itself; resetting an empty pointer does nothing.
    ~Catalog() override {
        q.reset();
        db.reset();
    }

    // Returns what AddMedia returns: the new row's key, or -1 when the file is already in the
    // catalog. The file name doubles as the title.
    int Add(const std::string& dir, const std::string& name, std::int64_t size = 1000) {
        return db->AddMedia(dir, name, size, name, 0, "", "", "", "", "");
    }
    // Field of every row, by file name.
    std::vector<std::string> All(const std::string& field) {
        // SelectAll orders by fFileName, so lists expected from this helper stand in file name
        // order, not in the order of adding.
        db->SelectAll(*q);
        std::vector<std::string> out;
        for (q->First(); !q->Eof(); q->Next()) out.push_back(q->FieldByName(field)->AsString());
        q->Close();
        return out;
    }

    // Declared first and so destroyed last, after the query, the catalog and the temporary folder.
    ember_test::SessionDatabases cleanup;
    ember_test::TempFolder tmp;
    std::string file;
    std::unique_ptr<TMyMediaDB> db;
    std::unique_ptr<TEmberQuery> q = std::make_unique<TEmberQuery>(nullptr);
};

TEST(CatalogTexts, StatementTemplates) {
    const std::string c = "LOWER(fDirectory) = \"/films\" AND LOWER(fFileName) = \"movie.avi\"";
    // A quote doubled; letters beyond ASCII kept as LOWER keeps them.
    const std::string dir = "/Films/\xC3\x89t\xC3\xA9 \"X\"";
    // Both sides of the comparison are lowered for ASCII letters alone: F and X become small while
    // the capital \xC3\x89 stays. The value ends in three quotes: two for the one in the folder's
    // name and one that closes the text.
    const std::string cq = "LOWER(fDirectory) = \"/films/\xC3\x89t\xC3\xA9 \"\"x\"\"\" AND LOWER(fFileName) = \"movie.avi\"";
    struct Case {
        std::string got, want;
    } cases[] = {
        {TMyMediaDB::SelectByFileSQL("/Films", "Movie.AVI"), "SELECT * FROM tMedia WHERE " + c},
        {TMyMediaDB::SelectAllSQL(), "SELECT * FROM tMedia ORDER BY fFileName"},
        {TMyMediaDB::SelectGenresSQL(), "SELECT DISTINCT fGenre FROM tMedia ORDER BY fGenre"},
        {TMyMediaDB::SelectDirectorsSQL(), "SELECT DISTINCT fDirector FROM tMedia ORDER BY fDirector"},
        {TMyMediaDB::DeleteSQL("/Films", "Movie.AVI"), "DELETE FROM tMedia WHERE " + c},
        {TMyMediaDB::UpdateFieldSQL("/Films", "Movie.AVI", "fPoster", "movie.jpg"),
         "UPDATE tMedia SET fPoster = \"movie.jpg\" WHERE " + c},
        {TMyMediaDB::UpdateMediaInfoSQL("/Films", "Movie.AVI", 5400, "640 x 480"),
         "UPDATE tMedia SET fSeconds = 5400, fDimensions = \"640 x 480\" WHERE " + c},
        {TMyMediaDB::UpdateDetailsSQL("/Films", "Movie.AVI", "The Movie", "Western", "1950", "Ford"),
         "UPDATE tMedia SET fTitle = \"The Movie\", fGenre = \"Western\", fYear = \"1950\", fDirector = \"Ford\" "
         "WHERE " + c},
        {TMyMediaDB::SelectByFileSQL(dir, "Movie.AVI"), "SELECT * FROM tMedia WHERE " + cq},
        {TMyMediaDB::DeleteSQL(dir, "Movie.AVI"), "DELETE FROM tMedia WHERE " + cq},
        {TMyMediaDB::UpdateFieldSQL(dir, "Movie.AVI", "fPoster", "a\"b.jpg"),
         "UPDATE tMedia SET fPoster = \"a\"\"b.jpg\" WHERE " + cq},
        {TMyMediaDB::UpdateMediaInfoSQL(dir, "Movie.AVI", 0, ""),
         "UPDATE tMedia SET fSeconds = 0, fDimensions = \"\" WHERE " + cq},
        {TMyMediaDB::UpdateDetailsSQL(dir, "Movie.AVI", "\"Quoted\"", "Com\xC3\xA9" "die", "", "O\"Neil"),
         "UPDATE tMedia SET fTitle = \"\"\"Quoted\"\"\", fGenre = \"Com\xC3\xA9" "die\", fYear = \"\", fDirector = "
         "\"O\"\"Neil\" WHERE " + cq},
    };
    for (const Case& k : cases) EXPECT_EQ(k.got, k.want);
    // A field name stands in the statement unquoted, so doubling quotes cannot protect it. Text
    // that is more than a name has to raise, or this call would set fKey as well.
    EXPECT_THROW(TMyMediaDB::UpdateFieldSQL("/Films", "Movie.AVI", "fKey = 1, fTitle", "x"), rtl::Exception);
}

// The size counts bytes, and a character that does not fit whole is dropped: two three-byte signs
// cut to 5 bytes leave one, and a four-byte character cut to 3 leaves nothing.
TEST(CatalogTexts, CutToFieldKeepsWholeCharacters) {
    struct Case {
        std::string text;
        std::size_t size;
        std::string want;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"a\xC3\xA9", 2, "a"},               // two-byte letter not split
        {"a\xC3\xA9", 3, "a\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // three-byte sign
        {"\xF0\x9F\x8E\xAC", 3, ""},
        {"", 0, ""},
    };
    for (const Case& k : cases) EXPECT_EQ(CutToField(k.text, k.size), k.want) << k.text << " " << k.size;
}

TEST_F(Catalog, AddMediaKeepsOneRowPerFileWhateverTheCase) {
    EXPECT_TRUE(std::filesystem::exists(file));
    const int first = Add("/Films", "Movie.AVI");
    // Zero would pass as a key; -1 is the answer for a duplicate.
    EXPECT_GE(first, 0);
    EXPECT_EQ(Add("/films", "MOVIE.avi"), -1);
    const int second = Add("/Films", "Other.avi");
    EXPECT_NE(second, first);
    EXPECT_EQ(All("fFileName"), (std::vector<std::string>{"Movie.AVI", "Other.avi"}));
    // The returned key is the one the row holds.
    db->SelectByFile(*q, "/FILMS", "other.AVI");
    ASSERT_EQ(q->RecordCount(), 1);
    EXPECT_EQ(q->FieldByName("fKey")->AsInteger(), second);
    EXPECT_EQ(q->FieldByName("fTitle")->AsString(), "Other.avi");
    q->Close();
}

// The cases build on each other: whether a movie is added depends on the rows above it, so their
// order matters. Seven are added, which with the movie known beforehand makes eight rows.
TEST_F(Catalog, ARunOfAdditionsFindsTheSameDuplicatesAsASelectPerMovie) {
    struct Case {
        std::string dir, name;
        bool added;
    } cases[] = {
        {"/Films", "Movie.AVI", true},
        {"/films", "MOVIE.avi", false},  // letter case
        {"/Films/", "Movie.AVI", true},  // another folder text
        {"/Films", "Movie.AVI ", true},  // a trailing blank belongs to the name
        {"/Films", "Movie", true},
        {"/Films/\xC3\x89t\xC3\xA9", "a.avi", true},
        {"/films/\xC3\xA9t\xC3\xA9", "A.avi", true},  // LOWER leaves letters beyond ASCII
        {"/FILMS/\xC3\x89T\xC3\xA9", "A.AVI", false},
        {"/Films", "Say \"Hi\".avi", true},
        {"/films", "say \"hi\".AVI", false},
        {"/Films", "Movie.AVI", false},
    };
    // The same table runs with and without BeginAdding, each time in a database file of its own,
    // so both ways of finding duplicates must give the same answers.
    for (bool run : {false, true}) {
        SCOPED_TRACE(run ? "one run" : "a select per movie");
        const std::string f = tmp.Path() + (run ? "/Run.edb" : "/Each.edb");
        auto c = std::make_unique<TMyMediaDB>();
        c->Open(f);
        // A movie there before the run counts too.
        const int known = c->AddMedia("/Old", "Known.avi", 1, "Known", 0, "", "", "", "", "");
        ASSERT_GE(known, 0);
        if (run) c->BeginAdding();
        EXPECT_EQ(c->AddMedia("/old", "KNOWN.AVI", 1, "Known", 0, "", "", "", "", ""), -1);
        std::vector<int> keys;
        for (const Case& k : cases) {
            const int key = c->AddMedia(k.dir, k.name, 1, k.name, 0, "", "", "", "", "");
            EXPECT_EQ(key >= 0, k.added) << k.dir << " | " << k.name;
            if (key >= 0) keys.push_back(key);
        }
        if (run) c->EndAdding();
        // What the run added is there, under the keys it returned, after
        // the catalog is opened again.
        c = std::make_unique<TMyMediaDB>();
        // The assignment has destroyed the earlier catalog object by now, so the rows are read
        // through a new one.
        c->Open(f);
        c->SelectAll(*q);
        std::vector<int> stored;
        for (q->First(); !q->Eof(); q->Next()) stored.push_back(q->FieldByName("fKey")->AsInteger());
        q->Close();
        keys.push_back(known);
        // The keys were collected in the order of adding and the rows come in file name order;
        // sorting makes the two lists comparable.
        std::sort(keys.begin(), keys.end());
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, keys);
    }
}

// Whatever a run remembers about known files must follow a deletion made during it, and an
// addition that raises must not end the run.
TEST_F(Catalog, ARunOfAdditionsSeesRowsDeletedDuringItAndOutlivesRefusedNames) {
    const int first = Add("/m", "a.avi");
    db->BeginAdding();
    EXPECT_EQ(Add("/m", "A.avi"), -1);
    db->DeleteMedia("/m", "a.avi");
    const int again = Add("/M", "a.AVI");  // gone meanwhile: added anew
    EXPECT_GE(again, 0);
    // The deleted row's key is not given out again.
    EXPECT_NE(again, first);
    // One byte more than the 256 of the field. The additions after it show that the run is still
    // usable, both for new names and for duplicates.
    EXPECT_THROW(Add("/m", std::string(257, 'n')), ECatalogPathTooLong);
    EXPECT_GE(Add("/m", "b.avi"), 0);
    EXPECT_EQ(Add("/m", "B.avi"), -1);
    db->EndAdding();
    EXPECT_EQ(All("fFileName"), (std::vector<std::string>{"a.AVI", "b.avi"}));
    // After the run, a select per movie again.
    EXPECT_EQ(Add("/M", "b.AVI"), -1);
}

TEST_F(Catalog, QuotesAndLettersBeyondASCIIStayInsideTheirValues) {
    const std::string dir = "/Films/\xC3\x89t\xC3\xA9 \"Best\"";
    Add(dir, "A \"quoted\" name.avi");
    Add("/Films", "Other.avi");
    // Each statement finds its own row and no other.
    db->UpdateDetails(dir, "a \"QUOTED\" name.AVI", "x\" OR fTitle = \"", "Com\xC3\xA9" "die \"Noire\"", "1950",
                      "O\"Neil");
    db->UpdateMediaInfo(dir, "A \"quoted\" name.avi", 5400, "640 x 480");
    db->UpdateField(dir, "A \"quoted\" name.avi", "fPoster", "p\"1.jpg");
    db->SelectByFile(*q, dir, "A \"quoted\" name.avi");
    ASSERT_EQ(q->RecordCount(), 1);
    EXPECT_EQ(q->FieldByName("fDirectory")->AsString(), dir);
    EXPECT_EQ(q->FieldByName("fTitle")->AsString(), "x\" OR fTitle = \"");
    // The literal is split because a hex escape takes every hex digit that follows: without the
    // break, the d of die would be read as part of \xA9.
    EXPECT_EQ(q->FieldByName("fGenre")->AsString(), "Com\xC3\xA9" "die \"Noire\"");
    EXPECT_EQ(q->FieldByName("fDirector")->AsString(), "O\"Neil");
    EXPECT_EQ(q->FieldByName("fSeconds")->AsInteger(), 5400);
    EXPECT_EQ(q->FieldByName("fDimensions")->AsString(), "640 x 480");
    EXPECT_EQ(q->FieldByName("fPoster")->AsString(), "p\"1.jpg");
    q->Close();
    EXPECT_EQ(All("fTitle"), (std::vector<std::string>{"x\" OR fTitle = \"", "Other.avi"}));
    // The second row still has its 0, so the update touched no row but its own.
    EXPECT_EQ(All("fSeconds"), (std::vector<std::string>{"5400", "0"}));

    // The lookup ignores letter case here too, with the quotes in the name still matching.
    db->DeleteMedia(dir, "A \"QUOTED\" NAME.AVI");
    EXPECT_EQ(All("fFileName"), (std::vector<std::string>{"Other.avi"}));
}

// Four movies share three genres and three directors, the empty text among them; it is listed like
// other values and comes first.
TEST_F(Catalog, GenresAndDirectorsAreListedOnceInOrder) {
    db->AddMedia("/m", "a.avi", 1, "a", 0, "", "Drama", "", "Lang", "");
    db->AddMedia("/m", "b.avi", 1, "b", 0, "", "Comedy", "", "", "");
    db->AddMedia("/m", "c.avi", 1, "c", 0, "", "Drama", "", "Lang", "");
    db->AddMedia("/m", "d.avi", 1, "d", 0, "", "", "", "Arzner", "");
    // Unlike All, this runs no select: it reads what the query already holds and closes it for the
    // next one.
    auto column = [&](const std::string& field) {
        std::vector<std::string> out;
        for (q->First(); !q->Eof(); q->Next()) out.push_back(q->FieldByName(field)->AsString());
        q->Close();
        return out;
    };
    db->SelectGenres(*q);
    EXPECT_EQ(column("fGenre"), (std::vector<std::string>{"", "Comedy", "Drama"}));
    db->SelectDirectors(*q);
    EXPECT_EQ(column("fDirector"), (std::vector<std::string>{"", "Arzner", "Lang"}));
}

TEST_F(Catalog, SizesOf2GiBAndMoreStayRight) {
    // 5 GiB + 7 is 5368709127; cut to 32 bits it would come back as 1073741831, a believable size,
    // which is why the exact value is compared.
    const std::int64_t big = (std::int64_t{5} << 30) + 7;
    Add("/m", "big.avi", big);
    db->SelectByFile(*q, "/m", "big.avi");
    EXPECT_EQ(q->FieldByName("fFileSize")->AsLargeInt(), big);
    q->Close();
}

TEST_F(Catalog, ACatalogWithAnIntegerSizeKeepsWorking) {
    // A catalog made before sizes were 64-bit.
    db.reset();
    std::filesystem::remove(file);
    db = std::make_unique<TMyMediaDB>();
    db->Open(file);
    // The new catalog's table is replaced by one whose fFileSize is INTEGER, while the catalog
    // object stays open and goes on using it.
    db->RunCommand("DROP TABLE tMedia");
    db->RunCommand("CREATE TABLE tMedia (fKey AUTOINC, fDirectory STRING(256), fFileName STRING(256), "
                   "fFileSize INTEGER, fTitle STRING(256), fSeconds INTEGER, fDimensions STRING(32), "
                   "fGenre STRING(128), fYear STRING(4), fDirector STRING(128), fPoster STRING(256))");
    Add("/m", "small.avi", 12345);
    Add("/m", "huge.avi", std::int64_t{3} << 30);
    // 3 GiB is 3221225472, too much for the INTEGER field, and is stored as the largest value,
    // 2147483647, instead of wrapping to a negative one. The row for huge.avi comes first by name.
    EXPECT_EQ(All("fFileSize"), (std::vector<std::string>{"2147483647", "12345"}));
}

TEST_F(Catalog, NamesLongerThanTheirFieldsAreRefused) {
    const std::string longest(256, 'n');
    // The slash and 255 letters make 256 bytes, exactly the size of the field.
    const std::string folder = "/" + std::string(255, 'd');
    EXPECT_GE(Add(folder, longest), 0);
    EXPECT_EQ(Add(folder, longest), -1);  // found again: stored whole
    // Folder and file names are refused rather than cut: a shortened name would no longer match
    // the file it stands for.
    EXPECT_THROW(Add(folder, longest + "x"), ECatalogPathTooLong);
    EXPECT_THROW(Add(folder + "d", "a.avi"), ECatalogPathTooLong);
    EXPECT_EQ(All("fFileName").size(), 1U);
    // Long texts are cut at a character boundary.
    std::string title;
    for (int i = 0; i < 200; ++i) title += "\xC3\xA9";  // 400 bytes
    db->UpdateDetails(folder, longest, title, "", "19999", "");
    db->SelectByFile(*q, folder, longest);
    // Byte 256 falls between two letters, as each takes two bytes, so 128 whole letters remain and
    // a plain substr gives the same text.
    EXPECT_EQ(q->FieldByName("fTitle")->AsString(), title.substr(0, 256));
    EXPECT_EQ(q->FieldByName("fYear")->AsString(), "1999");
    q->Close();
}

TEST_F(Catalog, TheCatalogSurvivesReopening) {
    Add("/Films", "Movie.AVI");
    db->UpdateDetails("/Films", "Movie.AVI", "The Movie", "Western", "1950", "Ford");
    db.reset();
    { const ember_test::SessionDatabases closeFile; }
    db = std::make_unique<TMyMediaDB>();
    db->Open(file);  // an existing file is kept
    EXPECT_EQ(All("fTitle"), (std::vector<std::string>{"The Movie"}));
    EXPECT_EQ(Add("/FILMS", "movie.avi"), -1);
    const int next = Add("/Films", "Second.avi");
    // The key counter goes on from what the file holds, so the new row gets a key above 0.
    EXPECT_GT(next, 0);
    EXPECT_EQ(All("fFileName"), (std::vector<std::string>{"Movie.AVI", "Second.avi"}));
}

// The fault: a user's edit came back undone when the program was killed a
// minute after it returned, while the query that ran it kept the table open
// (and a view's query kept it too). Each action is kept by a killed process.
TEST_F(Catalog, ActionsSurviveTheProgramBeingKilledRightAfterThem) {
    Add("/Films", "Movie.AVI");
    Add("/Films", "Other.avi");
    // This process lets the file go: the child's engine has it alone.
    db.reset();
    { const ember_test::SessionDatabases closeFile; }
    // The catalog and the view live in the child process, and killHere is called while both still
    // exist. What the parent reads afterwards must therefore have reached the file through the
    // actions themselves, not through a destructor.
    ASSERT_TRUE(ember_test::RunInChildThenKill([&](const auto& killHere) {
        TMyMediaDB child;
        child.Open(file);
        TEmberQuery view(nullptr);
        child.SelectAll(view);  // the Movies view keeps its query open
        child.UpdateDetails("/Films", "Movie.AVI", "New Title", "Drama", "2001", "Kubrick");
        child.UpdateField("/Films", "Movie.AVI", "fPoster", "p.jpg");
        child.DeleteMedia("/Films", "Other.avi");
        child.AddMedia("/Films", "Third.avi", 5, "Third", 0, "", "", "", "", "");
        killHere();
    }));
    db = std::make_unique<TMyMediaDB>();
    db->Open(file);
    // Two rows cover the four actions: the new title and poster on Movie.AVI, Other.avi gone, and
    // Third.avi added with an empty poster.
    EXPECT_EQ(All("fTitle"), (std::vector<std::string>{"New Title", "Third"}));
    EXPECT_EQ(All("fPoster"), (std::vector<std::string>{"p.jpg", ""}));
}

}  // namespace
