// A table name is a name, not a path: every statement and table operation
// refuses a name that holds a path separator or that could lead out of the
// database, and touches no file inside or outside it.

#include "sql/ETblQuery.h"

#include "dataset/DatasetTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace dstest;

const char* const kRefused = "Invalid table name '";

class TableNameTest : public ::testing::TestWithParam<Kind> {
protected:
    // The database lives in root/a/db (a folder, or root/a/db/data.edb); a
    // table of another database lies in root/victim, two levels up.
    TableNameTest() : s(GetParam(), tmp.Sub("a/db")), q(std::make_unique<TEmberQuery>(nullptr)) {
        q->SetDatabaseName(s.Database()->DatabaseName());
        q->SetInMemory(s.kind() == Kind::Memory);
        const std::string victim = tmp.Sub("victim");
        for (const char* ext : {".dat", ".idx"}) WriteAll(victim + "/v" + ext, "keep");
        Exec("CREATE TABLE good (a INTEGER); INSERT INTO good VALUES (1)");
    }
    ~TableNameTest() override {
        q->Close();
        if (s.kind() == Kind::Memory) DeleteTableIfThere(s, "good");
    }
    void Exec(const std::string& sql) {
        q->SetSQLText(sql);
        q->ExecSQL();
    }
    // Every file below root, as paths relative to it.
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.Path()))
            if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), tmp.Path()).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    TempFolder tmp;
    Store s;
    std::unique_ptr<TEmberQuery> q;
};

TEST_P(TableNameTest, StatementsAndTableOperationsRefuseAPath) {
    const std::vector<std::string> before = Files();
    for (const std::string& name : {std::string("../escaped"), std::string("../../victim/v"),
                                     std::string("..\\..\\victim\\v"), std::string("sub/t"), std::string(".."),
                                     std::string("."), std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        const std::string t = "[" + name + "]";
        for (const std::string& sql :
             {"CREATE TABLE " + t + " (a INTEGER)", "DROP TABLE " + t, "ALTER TABLE " + t + " ADD (b INTEGER)",
              "CREATE INDEX i ON " + t + " (a)", "DROP INDEX " + t + ".i", "SELECT * FROM " + t,
              "SELECT * FROM good, " + t, "INSERT INTO " + t + " VALUES (1)",
              "INSERT INTO good SELECT * FROM " + t, "UPDATE " + t + " SET a = 1", "DELETE FROM " + t,
              "SELECT LASTAUTOINC(" + t + ") FROM good"}) {
            SCOPED_TRACE(sql);
            const std::string error = ErrorText([&] { Exec(sql); });
            EXPECT_NE(error.find(kRefused), std::string::npos) << error;
        }
        auto table = NewTable(s, name);
        table->FieldDefs().Add("a", rtl::ftInteger);
        for (const auto& [operation, run] : std::vector<std::pair<const char*, std::function<void()>>>{
                 {"Open", [&] { table->Open(); }},
                 {"Exists", [&] { table->Exists(); }},
                 {"CreateTable", [&] { table->CreateTable(); }},
                 {"EmptyTable", [&] { table->EmptyTable(); }},
                 {"DeleteTable", [&] { table->DeleteTable(); }},
                 {"RenameTable", [&] { NewTable(s, "good")->RenameTable(name); }},
             }) {
            SCOPED_TRACE(operation);
            const std::string error = ErrorText(run);
            EXPECT_NE(error.find(kRefused), std::string::npos) << error;
        }
    }
    // Not one file came or went, inside the database or outside.
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(ReadAll(tmp.Path() + "/victim/v.dat"), "keep");
    EXPECT_EQ(ReadAll(tmp.Path() + "/victim/v.idx"), "keep");
    // A name that merely holds dots is a name.
    Exec("CREATE TABLE [a..b] (a INTEGER); INSERT INTO [a..b] VALUES (1); DROP TABLE [a..b]");
}

INSTANTIATE_TEST_SUITE_P(Stores, TableNameTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(KindName(info.param)); });

}  // namespace
