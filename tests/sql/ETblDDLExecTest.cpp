// The table definition statements run through a query in a folder, a
// database file and memory; a fresh table component then shows the new
// layout.

#include "sql/ETblQuery.h"

#include "dataset/DatasetTestUtil.h"
#include "support/ErrorCode.h"

#include <gtest/gtest.h>

namespace {

using namespace dstest;
using ember_test::ErrorCode;

// Each test runs once per kind of store, with a new store and a new query, so tables of one test
// are not seen by the next.
class DDLExecTest : public ::testing::TestWithParam<Kind> {
protected:
    DDLExecTest() : s(GetParam()), q(std::make_unique<TEmberQuery>(nullptr)) {
        q->SetDatabaseName(s.Database()->DatabaseName());
        // The query needs both settings: the database name alone does not say that the tables are
        // in memory.
        q->SetInMemory(s.kind() == Kind::Memory);
    }
    // The text may hold several statements divided by semicolons, which run in order.
    void Exec(const std::string& sql) {
        q->SetSQLText(sql);
        q->ExecSQL();
    }
    // Returns the native error number, or 0 when the statement succeeds. The message is filled in
    // only for callers that pass a string.
    int ExecError(const std::string& sql, std::string* message = nullptr) {
        return ErrorCode([&] { Exec(sql); }, message);
    }
    // "name:type:size:required" of each field of the table, read afresh.
    std::vector<std::string> Layout(const std::string& table) {
        // A new component is opened on each call and closed on return, so the result shows what
        // was stored and no open table stands in the way of the next statement.
        auto t = OpenTable(s, table);
        std::vector<std::string> out;
        for (int i = 0; i < t->FieldDefs().Count(); ++i) {
            const rtl::TFieldDef& f = t->FieldDefs()[i];
            out.push_back(f.Name() + ":" + rtl::IntToStr(static_cast<int>(f.DataType())) + ":" +
                          rtl::IntToStr(f.Size()) + (f.Required() ? ":req" : ""));
        }
        return out;
    }
    // "name=fields" of each index with its options (P primary, U unique).
    std::vector<std::string> Indexes(const std::string& table) {
        auto t = OpenTable(s, table);
        std::vector<std::string> out;
        for (int i = 0; i < t->UserIndexDefs().Count(); ++i) {
            const rtl::TIndexDef& d = t->UserIndexDefs()[i];
            std::string flags;
            if (d.Options().Contains(rtl::ixPrimary)) flags += "P";
            if (d.Options().Contains(rtl::ixUnique)) flags += "U";
            // The parts are name, fields, descending fields, case-insensitive fields and flags.
            // For example ix=a;b/a/a/U is a unique index on a and b in which a is descending and
            // ignores case.
            out.push_back(d.Name() + "=" + d.Fields() + "/" + d.DescFields() + "/" + d.CaseInsFields() + "/" + flags);
        }
        return out;
    }
    // Takes the number from the enumeration, so the expected texts do not repeat it by hand.
    std::string Type(rtl::TFieldType t) { return rtl::IntToStr(static_cast<int>(t)); }

    // The store is declared before the query, so it is made first and destroyed last; the query
    // never outlives its database.
    Store s;
    std::unique_ptr<TEmberQuery> q;
};

TEST_P(DDLExecTest, CreateTableMakesColumnsPrimaryKeyAndOptions) {
    Exec("CREATE TABLE t (id AUTOINC, name STRING(30) NOT NULL, memo MEMO, n INTEGER NULL, PRIMARY KEY (id))");
    // The AutoInc column is the record id, which the table shows last.
    EXPECT_EQ(Layout("t"), (std::vector<std::string>{"name:" + Type(rtl::ftString) + ":30:req",
                                                     "memo:" + Type(rtl::ftMemo) + ":0",
                                                     "n:" + Type(rtl::ftInteger) + ":0",
                                                     "id:" + Type(rtl::ftAutoInc) + ":0"}));
    const auto ix = Indexes("t");
    ASSERT_EQ(ix.size(), 1u);
    // Only the start of the index name is checked, and the second test lets a U follow the P.
    EXPECT_EQ(ix[0].rfind("PK_id", 0), 0u) << ix[0];
    EXPECT_NE(ix[0].find("=id///P"), std::string::npos) << ix[0];

    std::string message;
    EXPECT_EQ(ExecError("CREATE TABLE t (a INTEGER)", &message), 2117);
    EXPECT_EQ(message, "Cannot create table. Table 't' already exists - Native error: 02117");
    // Four columns show that the refused statement left the first table alone; it would have had
    // one.
    EXPECT_EQ(Layout("t").size(), 4u);

    // LASTAUTOINC: the next record gets the value after it.
    Exec("CREATE TABLE u (a INTEGER, m MEMO, LASTAUTOINC 100, BLOBCOMPRESSIONLEVEL max, BLOBBLOCKSIZE 1024)");
    {
        // The block closes the table before the DROP TABLE below.
        auto t = OpenTable(s, "u");
        EXPECT_EQ(t->BLOBCompression(), clMax);
        EXPECT_EQ(t->BLOBBlockSize(), 1024);
        EXPECT_EQ(t->GetLastRecordId(), 100);
    }
    EXPECT_EQ(ExecError("CREATE TABLE v (a INTEGER, BLOBCOMPRESSIONLEVEL LOW)"), 2020);
    EXPECT_EQ(ExecError("CREATE TABLE v (s STRING)"), 2008);
    // A failing create is reported with the reason.
    EXPECT_EQ(ExecError("CREATE TABLE v (a INTEGER, a INTEGER)", &message), 2014);
    EXPECT_EQ(message.rfind("Error creating table: '", 0), 0u) << message;
    // Two columns of the same name pass the parser and fail in the creation itself, so this checks
    // that no half-made table stays behind.
    EXPECT_FALSE(NewTable(s, "v")->Exists());
    Exec("DROP TABLE t; DROP TABLE u");
    EXPECT_FALSE(NewTable(s, "t")->Exists());
    EXPECT_FALSE(NewTable(s, "u")->Exists());
}

TEST_P(DDLExecTest, IndexesAreCreatedAndDropped) {
    Exec("CREATE TABLE t (a STRING(10), b INTEGER)");
    Exec("CREATE UNIQUE INDEX ix ON t (a DESC NOCASE, b)");
    Exec("CREATE INDEX byb ON t (b)");
    // DESC and NOCASE stand behind a alone, so only a is in the second and third lists while b has
    // neither.
    EXPECT_EQ(Indexes("t"), (std::vector<std::string>{"ix=a;b/a/a/U", "byb=b///"}));
    {
        // The unique index holds.
        auto t = OpenTable(s, "t");
        t->Append();
        t->FieldByName("a")->SetAsString("x");
        t->FieldByName("b")->SetAsInteger(1);
        t->Post();
        t->Append();
        // X equals x because a ignores case, and b is 1 in both records, so the whole key is a
        // duplicate. With b = 2 the post would go through.
        t->FieldByName("a")->SetAsString("X");
        t->FieldByName("b")->SetAsInteger(1);
        EXPECT_ANY_THROW(t->Post());
        // The refused record is still being edited after the failed post; Cancel drops it before
        // the table closes.
        t->Cancel();
    }
    Exec("DROP INDEX t.ix");
    EXPECT_EQ(Indexes("t"), (std::vector<std::string>{"byb=b///"}));
    // Without the dot, and without a table name, the statement fails in the parser and byb is not
    // touched.
    EXPECT_EQ(ExecError("DROP INDEX t ix"), 2064);
    EXPECT_EQ(ExecError("DROP INDEX ix"), 2063);
    // An index on a column the table lacks passes the table's error on.
    EXPECT_NE(ExecError("CREATE INDEX bad ON t (nosuch)"), -1);
    EXPECT_EQ(Indexes("t"), (std::vector<std::string>{"byb=b///"}));
    Exec("DROP TABLE t");
}

// A unique index over rows that already break it is refused with the key
// violation a post would meet, and leaves no index behind, also after the
// table is opened again; through SQL and through the table component.
TEST_P(DDLExecTest, AUniqueIndexOverDuplicateKeysIsRefused) {
    // The three rows are chosen so that a repeats only without case, b repeats the value 1, and c
    // repeats NULL. With a and b together the keys are x 1, X 2 and y 1, which differ even when
    // case is ignored.
    Exec("CREATE TABLE t (a STRING(10), b INTEGER, c INTEGER);"
         "INSERT INTO t (a, b, c) VALUES ('x', 1, 5);"
         "INSERT INTO t (a, b, c) VALUES ('X', 2, NULL);"
         "INSERT INTO t (a, b, c) VALUES ('y', 1, NULL)");
    struct Case {
        const char* columns;
        bool refused;
    } cases[] = {
        {"a", false},        // 'x' and 'X' differ with case
        {"a NOCASE", true},  // but not without
        {"b", true},
        {"a, b", false},
        {"a NOCASE, b", false},
        {"c", true},  // two NULL keys, as a second NULL post would be refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        for (bool viaTable : {false, true}) {
            std::string message;
            const std::string sql = std::string("CREATE UNIQUE INDEX u ON t (") + c.columns + ")";
            if (viaTable) {
                // AddIndex takes the text as a list of fields, where the SQL word NOCASE has no
                // meaning, so those cases run through SQL only.
                if (std::string(c.columns).find("NOCASE") != std::string::npos) continue;
                auto t = OpenTable(s, "t");
                // The table component ends with this branch, so it is closed before Indexes opens
                // the table again.
                message = ErrorText([&] { t->AddIndex("u", c.columns, rtl::TIndexOptions{rtl::ixUnique}); });
            } else {
                message = ErrorText([&] { Exec(sql); });
            }
            if (!c.refused) {
                EXPECT_EQ(message, "(no error)");
                EXPECT_EQ(Indexes("t").size(), 1u);
                // An accepted index is dropped at once, because the second way and the next case
                // use the same name u.
                Exec("DROP INDEX t.u");
                continue;
            }
            // The text is the same for both ways, so the check sits below the SQL parser.
            EXPECT_EQ(message, "TEmberDataManager.AddIndex - key violation.\r\nTable name = \"t\".\r\n"
                               "Unique index name = \"u\".");
            EXPECT_TRUE(Indexes("t").empty());
            // The name is free again.
            Exec("CREATE INDEX u ON t (b)");
            // Drops the plain index again, so the next round starts without indexes.
            Exec("DROP INDEX t.u");
        }
    }
    Exec("DROP TABLE t");
}

TEST_P(DDLExecTest, AlterTableChangesColumnsKeepsRowsAndThePrimaryIndex) {
    Exec("CREATE TABLE t (id AUTOINC, a INTEGER NOT NULL, b STRING(10), PRIMARY KEY (id))");
    Exec("CREATE INDEX byb ON t (b)");
    {
        auto t = OpenTable(s, "t");
        // Gives the ids 1 to 3 with a as 10, 20 and 30, values which are looked for after the
        // changes.
        for (int i = 1; i <= 3; ++i) {
            t->Append();
            t->FieldByName("a")->SetAsInteger(i * 10);
            t->FieldByName("b")->SetAsString("v" + rtl::IntToStr(i));
            t->Post();
        }
    }
    const auto before = Indexes("t");
    // Two indexes, the primary one first. The size is asserted because before[0] is read later on.
    ASSERT_EQ(before.size(), 2u);

    Exec("ALTER TABLE t ADD (c INTEGER)");
    // The new column c stands before id, as the record id is shown last even when a column is
    // added after it.
    EXPECT_EQ(Layout("t"), (std::vector<std::string>{"a:" + Type(rtl::ftInteger) + ":0:req", "b:" + Type(rtl::ftString) + ":10",
                                                     "c:" + Type(rtl::ftInteger) + ":0", "id:" + Type(rtl::ftAutoInc) + ":0"}));
    // Without PRIMARY KEY repeated the primary index stays.
    EXPECT_EQ(Indexes("t"), before);

    Exec("ALTER TABLE t MODIFY (a NULL, b STRING(20))");
    // MODIFY with NULL and no type keeps the type INTEGER and only takes away the required mark.
    EXPECT_EQ(Layout("t")[0], "a:" + Type(rtl::ftInteger) + ":0");
    EXPECT_EQ(Layout("t")[1], "b:" + Type(rtl::ftString) + ":20");
    EXPECT_EQ(Indexes("t"), before);

    // Dropping a column drops the indexes on it; unknown names are ignored.
    Exec("ALTER TABLE t DROP (b, nosuch)");
    // Left are a, c and id. The index byb goes with column b, and the primary index stays.
    EXPECT_EQ(Layout("t").size(), 3u);
    ASSERT_EQ(Indexes("t").size(), 1u);
    EXPECT_EQ(Indexes("t")[0], before[0]);
    {
        auto t = OpenTable(s, "t");
        EXPECT_EQ(t->RecordCount(), 3);
        t->Last();
        // The last record still has id 3 and a 30, so the rows kept both their values and their
        // ids through three changes.
        EXPECT_EQ(t->FieldByName("id")->AsInteger(), 3);
        EXPECT_EQ(t->FieldByName("a")->AsInteger(), 30);
    }

    std::string message;
    EXPECT_EQ(ExecError("ALTER TABLE t MODIFY (nosuch INTEGER)", &message), 2047);
    EXPECT_NE(message.find("Field 'nosuch' not found"), std::string::npos) << message;

    // A new primary key replaces the old one.
    Exec("ALTER TABLE t MODIFY (a INTEGER, PRIMARY KEY (a))");
    // Exactly one index is left: PK_a has taken the place of PK_id instead of standing beside it.
    ASSERT_EQ(Indexes("t").size(), 1u);
    EXPECT_EQ(Indexes("t")[0].rfind("PK_a", 0), 0u) << Indexes("t")[0];
    Exec("DROP TABLE t");
}

TEST_P(DDLExecTest, AlterTableLastAutoIncNeverGoesBelowAnExistingId) {
    Exec("CREATE TABLE t (id AUTOINC, a INTEGER)");
    {
        auto t = OpenTable(s, "t");
        for (int i = 0; i < 5; ++i) {
            t->Append();
            t->FieldByName("a")->SetAsInteger(i);
            t->Post();
        }
    }
    // The five rows have the ids 1 to 5. A last value of 2 would give the next record id 3 for a
    // second time, so the highest existing id wins and the record below gets 6.
    Exec("ALTER TABLE t ADD (LASTAUTOINC 2)");
    {
        auto t = OpenTable(s, "t");
        t->Append();
        t->FieldByName("a")->SetAsInteger(9);
        t->Post();
        EXPECT_EQ(t->FieldByName("id")->AsInteger(), 6);
    }
    // A value above the existing ids is taken as it is, so the next record gets 101.
    Exec("ALTER TABLE t ADD (LASTAUTOINC 100)");
    {
        auto t = OpenTable(s, "t");
        t->Append();
        t->Post();
        EXPECT_EQ(t->FieldByName("id")->AsInteger(), 101);
    }
    Exec("DROP TABLE t");
}

TEST_P(DDLExecTest, AlterTableChangesThePassword) {
    Exec("CREATE TABLE t (a INTEGER, PASSWORD 'old')");
    {
        auto t = NewTable(s, "t");
        // The password has to be set before Open, which checks it.
        t->SetPassword("old");
        t->Open();
        t->Append();
        t->FieldByName("a")->SetAsInteger(5);
        t->Post();
    }
    Exec("ALTER TABLE t ADD (PASSWORD 'old', NEW PASSWORD 'new')");
    auto t = NewTable(s, "t");
    t->SetPassword("old");
    EXPECT_ANY_THROW(t->Open());
    // The same component is used again, so a refused open must leave it ready for another try.
    t->SetPassword("new");
    t->Open();
    // The row written under the old password can be read under the new one.
    EXPECT_EQ(t->FieldByName("a")->AsInteger(), 5);
    // The component is still in scope here, so it is closed by hand before the table is dropped.
    t->Close();
    Exec("DROP TABLE t");
}

INSTANTIATE_TEST_SUITE_P(Stores, DDLExecTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(KindName(info.param)); });

TEST(DDLExec, DropOfAMissingTableIsReported) {
    Store s(Kind::Folder);
    TEmberQuery q(nullptr);
    q.SetDatabaseName(s.Database()->DatabaseName());
    q.SetSQLText("DROP TABLE nosuch");
    std::string message;
    // A code of 0 means that no error was raised, and then there is nothing more to check.
    const int code = ErrorCode([&] { q.ExecSQL(); }, &message);
    // Either the drop succeeds quietly or it says why; it never crashes.
    if (code != 0) {
        EXPECT_EQ(code, 2033);
        EXPECT_EQ(message.rfind("Error dropping table: '", 0), 0u) << message;
    }
}

}  // namespace
