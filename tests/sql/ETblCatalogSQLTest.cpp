// Every SQL text the catalog program sends, with its example values, run
// through a query on a single-file database as the program runs it: the
// catalog table is made, filled, read and changed with SQL alone.

#include "sql/ETblQuery.h"

#include "dataset/EmberSession.h"
#include "support/EngineEnvironment.h"
#include "support/SessionDatabases.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

namespace {

using namespace ember;

class CatalogSQL : public ::testing::Test {
protected:
    CatalogSQL() : file(tmp.Path() + "/MyMedia.edb") {}
    ~CatalogSQL() override { q.Close(); }

    // RunCommand: the SQL as the query's one line, then ExecSQL.
    void Run(const std::string& sql) {
        q.Close();
        q.SetDatabaseFileName(file);
        rtl::TStringList lines;
        lines.Add(sql);
        q.SetSQL(lines);
        q.ExecSQL();
    }
    // RunSelect: the same, then Open; Field's values in cursor order.
    std::vector<std::string> Select(const std::string& sql, const std::string& field) {
        q.Close();
        q.SetDatabaseFileName(file);
        rtl::TStringList lines;
        lines.Add(sql);
        q.SetSQL(lines);
        q.Open();
        std::vector<std::string> out;
        for (q.First(); !q.Eof(); q.Next()) out.push_back(q.FieldByName(field)->AsString());
        return out;
    }
    void Add(const std::string& dir, const std::string& name, const std::string& genre, const std::string& director) {
        Run("INSERT INTO tMedia (fDirectory, fFileName, fFileSize, fTitle, fSeconds, fDimensions, fGenre, fYear, "
            "fDirector, fPoster) VALUES (\"" + dir + "\", \"" + name + "\", 1000, \"" + name + "\", 0, \"\", \"" +
            genre + "\", \"\", \"" + director + "\", \"\")");
    }

    ember_test::SessionDatabases cleanup;
    ember_test::TempFolder tmp;
    std::string file;
    TEmberQuery q{nullptr};
};

const char* const kCondition = "LOWER(fDirectory) = \"c:\\films\" AND LOWER(fFileName) = \"movie.avi\"";

TEST_F(CatalogSQL, TheProgramsStatementsRunThroughAQuery) {
    Run("CREATE TABLE tMedia (fKey AUTOINC, fDirectory STRING(256), fFileName STRING(256), fFileSize INTEGER, "
        "fTitle STRING(256), fSeconds INTEGER, fDimensions STRING(32), fGenre STRING(128), fYear STRING(4), "
        "fDirector STRING(128), fPoster STRING(256))");
    Add("C:\\Films", "Movie.AVI", "Drama", "Lang");
    Add("C:\\Films", "Zeta.mkv", "Comedy", "Arzner");
    Add("D:\\More", "alpha.mp4", "Drama", "");
    const std::string c = kCondition;

    // S1 finds the movie whatever the case of its directory and name.
    EXPECT_EQ(Select("SELECT * FROM tMedia WHERE " + c, "fFileName"), (std::vector<std::string>{"Movie.AVI"}));
    EXPECT_EQ(q.FieldByName("fKey")->AsInteger(), 1);
    // S2: every movie by file name (case-sensitive order).
    EXPECT_EQ(Select("SELECT * FROM tMedia ORDER BY fFileName", "fFileName"),
              (std::vector<std::string>{"Movie.AVI", "Zeta.mkv", "alpha.mp4"}));
    // S3, S4: the genres and directors once each, in order.
    EXPECT_EQ(Select("SELECT DISTINCT fGenre FROM tMedia ORDER BY fGenre", "fGenre"),
              (std::vector<std::string>{"Comedy", "Drama"}));
    EXPECT_EQ(q.FieldCount(), 1);
    EXPECT_EQ(Select("SELECT DISTINCT fDirector FROM tMedia ORDER BY fDirector", "fDirector"),
              (std::vector<std::string>{"", "Arzner", "Lang"}));

    // U1 with the poster field, U2 and U3 with their example values.
    Run("UPDATE tMedia SET fPoster = \"movie.jpg\" WHERE " + c);
    EXPECT_EQ(q.RowsAffected, 1);
    Run("UPDATE tMedia SET fSeconds = 5400, fDimensions = \"640 x 480\" WHERE " + c);
    Run("UPDATE tMedia SET fTitle = \"The Movie\", fGenre = \"Western\", fYear = \"1950\", fDirector = \"Ford\" WHERE " +
        c);
    Select("SELECT * FROM tMedia WHERE " + c, "fKey");
    ASSERT_EQ(q.RecordCount(), 1);
    EXPECT_EQ(q.FieldByName("fPoster")->AsString(), "movie.jpg");
    EXPECT_EQ(q.FieldByName("fSeconds")->AsInteger(), 5400);
    EXPECT_EQ(q.FieldByName("fDimensions")->AsString(), "640 x 480");
    EXPECT_EQ(q.FieldByName("fTitle")->AsString(), "The Movie");
    EXPECT_EQ(q.FieldByName("fGenre")->AsString(), "Western");
    EXPECT_EQ(q.FieldByName("fYear")->AsString(), "1950");
    EXPECT_EQ(q.FieldByName("fDirector")->AsString(), "Ford");
    EXPECT_EQ(Select("SELECT * FROM tMedia WHERE fGenre = \"Drama\"", "fFileName"),
              (std::vector<std::string>{"alpha.mp4"}));

    // D removes the movie and nothing else.
    Run("DELETE FROM tMedia WHERE " + c);
    EXPECT_EQ(q.RowsAffected, 1);
    EXPECT_EQ(Select("SELECT * FROM tMedia ORDER BY fFileName", "fFileName"),
              (std::vector<std::string>{"Zeta.mkv", "alpha.mp4"}));
    q.Close();
    Run("DROP TABLE tMedia");
}

}  // namespace
