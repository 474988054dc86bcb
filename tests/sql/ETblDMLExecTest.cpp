// INSERT, UPDATE and DELETE through a query: each statement of a table runs
// on the same rows in Ember and in SQLite and both tables must agree after
// it; constraint violations leave the table as it was.

#include "sql/ETblQuery.h"

#include "QueryTestUtil.h"
#include "dataset/DatasetTestUtil.h"
#include "support/ErrorCode.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using namespace dstest;
using ember_test::ErrorCode;
using ember_test::MessageOf;
using Rows = std::vector<std::string>;

const char* const kSeed[] = {
    "INSERT INTO t (a, c, b) VALUES (1, 10, 'x')", "INSERT INTO t (a, c, b) VALUES (2, 20, 'y')",
    "INSERT INTO t (a, c, b) VALUES (1, 30, 'z')", "INSERT INTO t (a, c, b) VALUES (3, 40, 'x')",
    "INSERT INTO t (a, c, b) VALUES (2, 50, 'w')",
};

class Lite {
public:
    Lite() {
        sqlite3_open(":memory:", &db_);
        Exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, a INTEGER, c INTEGER, b TEXT)");
    }
    ~Lite() { sqlite3_close(db_); }
    int Exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << "SQLite: " << (error ? error : "") << " in " << sql;
            sqlite3_free(error);
        }
        return sqlite3_changes(db_);
    }
    Rows Table() {
        Rows out;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_, "SELECT id, a, c, b FROM t ORDER BY id", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < 4; ++i) {
                const auto* text = sqlite3_column_text(st, i);
                row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

class DMLExecTest : public ::testing::TestWithParam<Kind> {
protected:
    DMLExecTest() : s(GetParam()), q(std::make_unique<TEmberQuery>(nullptr)) {
        q->SetDatabaseName(s.Database()->DatabaseName());
        q->SetInMemory(s.kind() == Kind::Memory);
        Exec("CREATE TABLE t (id AUTOINC, a INTEGER, c INTEGER, b STRING(10))");
    }
    ~DMLExecTest() override {
        q->Close();
        if (s.kind() == Kind::Memory) {
            for (const char* table : {"t", "r", "u", "v"}) {
                if (!NewTable(s, table)->Exists()) continue;
                q->SetSQLText(std::string("DROP TABLE ") + table);
                q->ExecSQL();
            }
        }
    }
    void Exec(const std::string& sql) {
        q->SetSQLText(sql);
        q->ExecSQL();
    }
    void Seed(Lite* lite) {
        for (const char* sql : kSeed) {
            Exec(sql);
            if (lite) lite->Exec(sql);
        }
    }
    // "id|a|c|b" of every row in record id order.
    Rows Table() { return IdACBRows(s, "t"); }
    // "n|s|w" of every row of table v (n MEMO, s LARGEINT, w STRING(5)) in
    // record id order, read by a table of its own; a null value reads
    // "NULL:" and the text the field still gives.
    Rows VRows() {
        auto v = OpenTable(s, "v");
        Rows out;
        for (v->First(); !v->Eof(); v->Next()) {
            std::string row;
            for (const char* f : {"n", "s", "w"}) {
                rtl::TField* field = v->FieldByName(f);
                if (!row.empty()) row += "|";
                row += (field->IsNull() ? "NULL:" : "") + field->AsString();
            }
            out.push_back(row);
        }
        return out;
    }

    Store s;
    std::unique_ptr<TEmberQuery> q;
};

TEST_P(DMLExecTest, StatementsChangeTheSameRowsAsSQLite) {
    struct Case {
        const char* sql;
        int rows;
    } cases[] = {
        {"UPDATE t SET a = 9", 5},
        {"UPDATE t SET a = a + 1 WHERE b = 'x'", 2},
        // Rows that leave the condition are not skipped over.
        {"UPDATE t SET a = a + 10 WHERE a < 3", 4},
        // Every value is computed before any is assigned.
        {"UPDATE t SET a = c, c = a WHERE a = 1", 2},
        {"UPDATE t SET b = NULL, c = c * 2 WHERE c >= 30", 3},
        {"DELETE FROM t WHERE a = 2", 2},
        {"DELETE FROM t", 5},
        {"DELETE FROM t WHERE b = 'none'", 0},
        {"INSERT INTO t (a, c, b) VALUES (7, 70, 'q')", 1},
        {"INSERT INTO t (b, a) VALUES ('n', 8)", 1},
        // The rows that were there before the statement are copied.
        {"INSERT INTO t (a, c, b) SELECT a, c, b FROM t WHERE a > 1", 3},
        {"INSERT INTO t (a, c, b) SELECT a, c, b FROM t", 5},
        // Any SELECT block can be the source: computed columns, groups, joins.
        {"INSERT INTO t (a, c, b) SELECT a + 5, c * 2, b FROM t WHERE c > 20", 3},
        {"INSERT INTO t (a, c, b) SELECT a, SUM(c), MIN(b) FROM t GROUP BY a ORDER BY a", 3},
        {"INSERT INTO t (a, c, b) SELECT x.a, y.c, y.b FROM t x JOIN t y ON x.c = y.c - 10 ORDER BY x.c", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Exec("DELETE FROM t");
        Lite lite;
        // Ember's ids go on from the last one: SQLite's must too.
        lite.Exec("INSERT INTO t (id) VALUES (" + rtl::IntToStr(OpenTable(s, "t")->GetLastRecordId()) +
                  "); DELETE FROM t");
        Seed(&lite);
        Exec(c.sql);
        EXPECT_EQ(q->RowsAffected, c.rows);
        EXPECT_EQ(lite.Exec(c.sql), c.rows);
        EXPECT_EQ(Table(), lite.Table());
    }
}

TEST_P(DMLExecTest, InsertTakesValuesByPositionAndHonoursTop) {
    Exec("INSERT INTO t VALUES (4, 40, 'p')");
    EXPECT_EQ(Table(), (Rows{"1|4|40|p"}));
    Exec("INSERT INTO t VALUES (5, 50, 'r', 9)");
    EXPECT_EQ(Table(), (Rows{"1|4|40|p", "9|5|50|r"}));
    // A record id that is taken is refused and writes nothing.
    std::string message;
    EXPECT_EQ(ErrorCode([&] { Exec("INSERT INTO t VALUES (6, 60, 's', 9)"); }, &message), 2158);
    EXPECT_EQ(message, "AutoInc uniqueness violation. Update or insert of duplicate AutoInc value (9) failed  - Native error: 02158");
    EXPECT_ANY_THROW(Exec("INSERT INTO t VALUES (1, 2, 'a', 20, 5)"));
    EXPECT_ANY_THROW(Exec("INSERT INTO t (nosuch) VALUES (1)"));
    Exec("DELETE FROM t");
    Seed(nullptr);
    Exec("INSERT INTO t (a, c, b) SELECT TOP 2 a, c, b FROM t ORDER BY c DESC");
    EXPECT_EQ(q->RowsAffected, 2);
    const Rows rows = Table();
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[5].substr(rows[5].find('|')), "|2|50|w");
    EXPECT_EQ(rows[6].substr(rows[6].find('|')), "|3|40|x");
    // TOP over a result that is not the stored table itself.
    Exec("INSERT INTO t (a, c, b) SELECT TOP 1 a * 100, c, b FROM t ORDER BY c");
    EXPECT_EQ(q->RowsAffected, 1);
    const Rows more = Table();
    ASSERT_EQ(more.size(), 8u);
    EXPECT_EQ(more[7].substr(more[7].find('|')), "|100|10|x");
}

TEST_P(DMLExecTest, ConstraintViolationsLeaveTheTableAsItWas) {
    Seed(nullptr);
    Exec("CREATE UNIQUE INDEX uc ON t (c)");
    const Rows before = Table();
    // The second row would repeat a value of the unique index.
    EXPECT_ANY_THROW(Exec("UPDATE t SET c = 99 WHERE a < 3"));
    EXPECT_EQ(Table(), before);
    EXPECT_EQ(q->RowsAffected, -1);
    // The third row of u repeats a value of t: the two before it go again.
    Exec("CREATE TABLE u (a INTEGER, c INTEGER, b STRING(10))");
    Exec("INSERT INTO u VALUES (1, 60, 'p'); INSERT INTO u VALUES (2, 70, 'q'); INSERT INTO u VALUES (3, 40, 'r')");
    EXPECT_ANY_THROW(Exec("INSERT INTO t (a, c, b) SELECT a, c, b FROM u"));
    EXPECT_EQ(Table(), before);
    Exec("DROP TABLE u");
    EXPECT_ANY_THROW(Exec("INSERT INTO t (a, c) VALUES (1, 10)"));
    EXPECT_EQ(Table(), before);
    // A record id in use, even the row's own, is refused; two rows cannot
    // take one free id: the first goes back.
    EXPECT_EQ(ErrorCode([&] { Exec("UPDATE t SET id = 1 WHERE id = 2"); }), 2157);
    EXPECT_EQ(ErrorCode([&] { Exec("UPDATE t SET id = 3 WHERE id = 3"); }), 2157);
    EXPECT_EQ(ErrorCode([&] { Exec("UPDATE t SET id = 30 WHERE a < 3"); }), 2157);
    EXPECT_EQ(Table(), before);

    Exec("CREATE TABLE r (a INTEGER NOT NULL, b INTEGER)");
    EXPECT_ANY_THROW(Exec("INSERT INTO r (b) VALUES (1)"));
    Exec("INSERT INTO r (a, b) VALUES (1, 1); INSERT INTO r (a, b) VALUES (2, 2)");
    EXPECT_ANY_THROW(Exec("UPDATE r SET a = NULL WHERE b = 2"));
    auto r = OpenTable(s, "r");
    EXPECT_EQ(r->RecordCount(), 2);
    r->Last();
    EXPECT_EQ(r->FieldByName("a")->AsInteger(), 2);
}

// VALUES are evaluated with the query as their dataset: LASTAUTOINC reads
// the table in the query's database. A column list that does not fit the
// query's columns is refused, also when * makes them known only at run time.
TEST_P(DMLExecTest, InsertValuesReadTheQuerysDatabaseAndColumnListsMustFit) {
    Seed(nullptr);
    Exec("INSERT INTO t (a, c) VALUES (LASTAUTOINC(t) + 10, LASTAUTOINC(t))");
    EXPECT_EQ(Table().back(), "6|15|5|NULL");
    // The query runs its statements without a cursor: it has no fields.
    EXPECT_EQ(ErrorCode([&] { Exec("INSERT INTO t (a) VALUES (a)"); }), 2108);
    Exec("CREATE TABLE u (a INTEGER, c INTEGER, b STRING(10))");
    Exec("INSERT INTO u VALUES (1, 60, 'p')");
    const Rows before = Table();
    std::string message;
    EXPECT_EQ(ErrorCode([&] { Exec("INSERT INTO t (a, c) SELECT * FROM u"); }, &message), 2162);
    EXPECT_EQ(message, "Column list names 2 columns, but 3 values found at line 1, column 15 - Native error: 02162");
    EXPECT_EQ(Table(), before);
    Exec("DROP TABLE u");
}

// A NULL memo keeps no stored text: set by a statement, by a cleared
// parameter, or copied from another row, and also once the table reopens.
TEST_P(DMLExecTest, ANullMemoDropsItsStoredText) {
    Exec("CREATE TABLE v (n MEMO, s LARGEINT, w STRING(5))");
    Exec("INSERT INTO v (n, s) VALUES ('first', 1); INSERT INTO v (n, s) VALUES ('second', 2)");
    Exec("UPDATE v SET n = NULL WHERE s = 1");
    q->SetSQLText("UPDATE v SET n = :n WHERE s = 2");
    q->ParamByName("n").SetAsMemo("kept");
    q->ParamByName("n").Clear();
    q->ExecSQL();
    EXPECT_EQ(VRows(), (Rows{"NULL:|1|NULL:", "NULL:|2|NULL:"}));
    // A row with a text and one without, copied: the copy of the second
    // stays empty.
    Exec("UPDATE v SET n = 'again' WHERE s = 1");
    Exec("INSERT INTO v (n, s) SELECT n, s + 10 FROM v");
    const Rows all{"again|1|NULL:", "NULL:|2|NULL:", "again|11|NULL:", "NULL:|12|NULL:"};
    EXPECT_EQ(VRows(), all);
    q->Close();  // the statement tables close: what a reopening reads
    EXPECT_EQ(VRows(), all);
}

// A LargeInt keeps its 64 bits as a parameter and as a literal: a file size
// above 2 GB is stored and found again.
TEST_P(DMLExecTest, ALargeIntKeepsItsSixtyFourBits) {
    Exec("CREATE TABLE v (n MEMO, s LARGEINT, w STRING(5))");
    const std::int64_t big = 3156636048;
    q->SetSQLText("INSERT INTO v (s) VALUES (:s)");
    q->ParamByName("s").SetAsLargeInt(big);
    q->ExecSQL();
    Exec("INSERT INTO v (s) VALUES (-9223372036854775807); INSERT INTO v (s) VALUES (2147483648 + 1)");
    EXPECT_EQ(VRows(), (Rows{"NULL:|3156636048|NULL:", "NULL:|-9223372036854775807|NULL:", "NULL:|2147483649|NULL:"}));
    q->SetSQLText("SELECT * FROM v WHERE s = :s");
    q->ParamByName("s").SetAsLargeInt(big);
    q->Open();
    ASSERT_EQ(q->RecordCount(), 1);
    EXPECT_EQ(q->FieldByName("s")->AsLargeInt(), big);
    q->Close();
    q->SetSQLText("SELECT * FROM v WHERE s > 2147483647 AND s < 3156636049");
    q->Open();
    EXPECT_EQ(q->RecordCount(), 2);
    q->Close();
    EXPECT_EQ(MessageOf([&] { Exec("INSERT INTO v (s) VALUES (9223372036854775808)"); }),
              "'9223372036854775808' is not a valid integer value");
}

// A text cut to its field's width keeps whole UTF-8 characters; bytes that
// are no UTF-8 are cut where the width ends.
TEST_P(DMLExecTest, ATextCutToItsFieldKeepsWholeCharacters) {
    Exec("CREATE TABLE v (n MEMO, s LARGEINT, w STRING(5))");
    // 'ä' and '€' are two and three bytes; \xFF is no UTF-8 at all.
    Exec("INSERT INTO v (s, w) VALUES (1, '\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4'); "
         "INSERT INTO v (s, w) VALUES (2, 'ab\xE2\x82\xAC\xE2\x82\xAC'); "
         "INSERT INTO v (s, w) VALUES (3, 'abcd\xE2\x82\xAC'); "
         "INSERT INTO v (s, w) VALUES (4, 'abc\xFF\xC3\xA4')");
    EXPECT_EQ(VRows(), (Rows{"NULL:|1|\xC3\xA4\xC3\xA4", "NULL:|2|ab\xE2\x82\xAC", "NULL:|3|abcd",
                             "NULL:|4|abc\xFF\xC3"}));
}

// UPDATE moves rows to free record ids: the row keeps its other values and
// unique keys, is found by its new id, and new rows continue after it.
TEST_P(DMLExecTest, UpdateGivesRowsFreeRecordIds) {
    Seed(nullptr);
    Exec("CREATE UNIQUE INDEX uc ON t (c)");
    Exec("UPDATE t SET id = 30 WHERE id = 3");
    EXPECT_EQ(q->RowsAffected, 1);
    Exec("UPDATE t SET id = id + 100, a = a * 10 WHERE a = 2");
    EXPECT_EQ(q->RowsAffected, 2);
    EXPECT_EQ(Table(), (Rows{"1|1|10|x", "4|3|40|x", "30|1|30|z", "102|20|20|y", "105|20|50|w"}));
    Exec("INSERT INTO t (a, c, b) VALUES (9, 90, 'n'); DELETE FROM t WHERE id = 30; UPDATE t SET b = 'm' WHERE id = 102");
    EXPECT_EQ(Table(), (Rows{"1|1|10|x", "4|3|40|x", "102|20|20|m", "105|20|50|w", "106|9|90|n"}));
    // The unique index still holds over the moved rows.
    EXPECT_EQ(ErrorText([&] { Exec("UPDATE t SET c = 20 WHERE id = 105"); })
                  .rfind("TEmberDataSet.InternalPost - key violation.", 0),
              0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, DMLExecTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(KindName(info.param)); });

}  // namespace
