// Two processes on one table. A process that has a table open holds it
// against every other process: a writer alone, readers together. Another
// process meets a clear failure (or, when it would write a table others
// read, a read-only table) instead of writing over the holder's changes or
// rolling back its saves. In a database file the file itself is held.

#include "engine/DataManagerTestUtil.h"
#include "support/KilledChild.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>

namespace {

using namespace dmtest;

// A child process that opens the table from a fresh start (its own
// database, read-only for a reader), tells its open status, holds the table until told to go on,
// then adds one record when it could write and closes. Nothing of the
// parent's engine state is open when it forks.
class Holder {
public:
    Holder(Kind kind, const std::string& folder, bool readOnly) {
        if (::pipe(up_) != 0 || ::pipe(down_) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) RunChild(kind, folder, readOnly);
        ::close(up_[1]);
        ::close(down_[0]);
    }
    ~Holder() { Finish(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // The child's ConnectDataset status.
    int Status() {
        int status = -100;
        if (::read(up_[0], &status, sizeof status) != sizeof status) status = -101;
        return status;
    }
    // Lets the child close and waits for it; its exit code (0: all went well).
    int Finish() {
        if (pid_ <= 0) return exit_;
        const char go = 'g';
        (void)!::write(down_[1], &go, 1);
        ::close(down_[1]);
        ::close(up_[0]);
        int ws = 0;
        ::waitpid(pid_, &ws, 0);
        pid_ = -1;
        exit_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 99;
        return exit_;
    }

private:
    [[noreturn]] void RunChild(Kind kind, const std::string& folder, bool readOnly) {
        ::close(up_[0]);
        ::close(down_[1]);
        int code = 0;
        try {
            Store s(kind, folder, readOnly);
            Cursor c(s, "T", "", readOnly);
            const int status = c.status;
            if (::write(up_[1], &status, sizeof status) != sizeof status) code = 2;
            char go = 0;
            if (::read(down_[0], &go, 1) != 1) code = 3;
            if (status == emOpenOk && !readOnly) {
                Row r{0, "child", 1, 0};
                auto img = MakeImage(*c.dm, r);
                c->AssignNewRecordId(img.data());
                c->InsertRecord(img.data(), 0);
            }
        } catch (...) {
            code = 4;
        }
        // No test framework or static destructors in the child.
        ::_exit(code);
    }

    pid_t pid_ = -1;
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
    int exit_ = 0;
};

void CreateTableT(Kind kind, const std::string& folder) {
    Store s(kind, folder);
    rtl::TFieldDefs fields;
    CatalogFields(fields);
    rtl::TIndexDefs defs;
    defs.Add("ByName", "Name", {});
    s.Dm("T")->CreateTable(fields, defs, false, 1000);
    Cursor c(s, "T");
    ASSERT_EQ(c.status, emOpenOk);
    Row r{0, "first", 7, 1.5};
    auto img = MakeImage(*c.dm, r);
    c->AssignNewRecordId(img.data());
    c->InsertRecord(img.data(), 0);
}

class DataManagerProcess : public ::testing::TestWithParam<Kind> {};

TEST_P(DataManagerProcess, ATableOpenInAnotherProcessIsRefusedOrReadOnly) {
    struct Case {
        bool childReadOnly;
        bool parentReadOnly;
        int parentStatus;
    };
    const Case cases[] = {
        {false, false, emOpenFailed},  // a writer holds it: no second writer,
        {false, true, emOpenFailed},   // and no reader of half-saved files
        {true, true, emOpenOk},        // readers share it
        {true, false, emOpenOk},       // a writer among readers reads only
    };
    TempFolder folder;
    CreateTableT(GetParam(), folder.Path());
    int expectedRecords = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("child ") + (c.childReadOnly ? "reads" : "writes") + ", parent " +
                     (c.parentReadOnly ? "reads" : "writes"));
        Holder child(GetParam(), folder.Path(), c.childReadOnly);
        ASSERT_EQ(child.Status(), emOpenOk);
        if (GetParam() == Kind::File && !c.childReadOnly) {
            // The whole database file is another process's: it does not open,
            // and says why.
            try {
                Store s(GetParam(), folder.Path());
                ADD_FAILURE() << "the database opened";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find("is opened by other application"), std::string::npos) << e.what();
            }
        } else {
            Store s(GetParam(), folder.Path(), c.parentReadOnly);
            Cursor mine(s, "T", "", c.parentReadOnly);
            EXPECT_EQ(mine.status, c.parentStatus);
            if (mine.status == emOpenOk) {
                EXPECT_TRUE(mine->ReadOnly());
                EXPECT_TRUE(mine.ds.readOnly);
                EXPECT_EQ(ReadTable(*mine.dm).size(), static_cast<std::size_t>(expectedRecords));
            } else {
                // Making the table anew over the held one is refused.
                rtl::TFieldDefs fields;
                CatalogFields(fields);
                EXPECT_ANY_THROW(s.Dm("T")->CreateTable(fields, rtl::TIndexDefs(), false, 1000));
            }
        }
        EXPECT_EQ(child.Finish(), 0);
        if (!c.childReadOnly) ++expectedRecords;
    }
    // Once the others are gone the table opens for writing, with the
    // holders' records and nothing else.
    Store s(GetParam(), folder.Path());
    Cursor c(s, "T");
    ASSERT_EQ(c.status, emOpenOk);
    EXPECT_FALSE(c->ReadOnly());
    auto rows = ReadTable(*c.dm);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(expectedRecords));
    ExpectIndexesInOrder(*c.dm);
}

// A child process changes the table (an update and an insert; then the
// same record's key alone; then another insert), with commit makes each a
// statement commit, tells the parent and waits; the parent kills it with
// SIGKILL. The reopened table holds the changes exactly when
// they were committed: a statement commit survives the end of the process,
// and nothing of changes not committed reaches the table.
TEST_P(DataManagerProcess, AStatementCommitSurvivesAKill) {
    TempFolder folder;
    CreateTableT(GetParam(), folder.Path());
    std::map<std::int32_t, Row> before;
    {
        Store s(GetParam(), folder.Path());
        Cursor c(s, "T");
        ASSERT_EQ(c.status, emOpenOk);
        before = ReadTable(*c.dm);
    }
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "not committed");
        // Killed with the table open.
        ASSERT_TRUE(ember_test::RunInChildThenKill([&](const auto& killHere) {
            Store s(GetParam(), folder.Path());
            Cursor c(s, "T");
            c->DisableAutoFlush();
            Row r = ReadRow(*c.dm, c->GetRecord(0));
            r.Name = "changed";
            auto img = MakeImage(*c.dm, r);
            c->UpdateRecord(img.data(), 0, 0);
            Row added{0, "added", 2, 0.5};
            img = MakeImage(*c.dm, added);
            c->AssignNewRecordId(img.data());
            c->InsertRecord(img.data(), 0);
            if (commit) c->CommitStatement();
            // A key alone (no record count or id), then a record count again.
            r.Name = "changed again";
            img = MakeImage(*c.dm, r);
            c->UpdateRecord(img.data(), 0, 0);
            if (commit) c->CommitStatement();
            Row last{0, "added last", 3, 0.25};
            img = MakeImage(*c.dm, last);
            c->AssignNewRecordId(img.data());
            c->InsertRecord(img.data(), 0);
            if (commit) c->CommitStatement();
            killHere();
        }));
        Store s(GetParam(), folder.Path());
        Cursor c(s, "T");
        ASSERT_EQ(c.status, emOpenOk);
        const auto rows = ReadTable(*c.dm);
        if (!commit) {
            EXPECT_EQ(rows, before);
            continue;
        }
        ASSERT_EQ(rows.size(), before.size() + 2);
        EXPECT_EQ(rows.begin()->second.Name, "changed again");
        EXPECT_EQ(std::next(rows.rbegin())->second.Name, "added");
        EXPECT_EQ(rows.rbegin()->second.Name, "added last");
        ExpectIndexesInOrder(*c.dm);
    }
}

// A child that runs work each time it is asked and answers with its
// result (-1: it raised). It forks before the caller opens anything.
class Worker {
public:
    explicit Worker(std::function<int()> work) {
        if (::pipe(up_) != 0 || ::pipe(down_) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up_[0]);
            ::close(down_[1]);
            char command = 0;
            while (::read(down_[0], &command, 1) == 1 && command == 'w') {
                int answer = -1;
                try {
                    answer = work();
                } catch (...) {
                }
                if (::write(up_[1], &answer, sizeof answer) != sizeof answer) break;
            }
            ::_exit(0);
        }
        ::close(up_[1]);
        ::close(down_[0]);
    }
    ~Worker() {
        ::close(down_[1]);
        ::close(up_[0]);
        Reap();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    int Run() {
        int answer = -1;
        if (::write(down_[1], "w", 1) != 1 || ::read(up_[0], &answer, sizeof answer) != sizeof answer) {
            // The pipe ends before the dying process has closed all its
            // files, and with them its locks: only its end releases them.
            Reap();
            return -1;
        }
        return answer;
    }

private:
    void Reap() {
        if (pid_ <= 0) return;
        int ws = 0;
        ::waitpid(pid_, &ws, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int up_[2] = {-1, -1};
    int down_[2] = {-1, -1};
};

// Another process that, each time it is asked, opens the table for writing
// from a fresh start, tells how it found it (0 refused, 1 read-only, 2
// writable, -1 a failure) and closes it again.
std::function<int()> ProbeOpen(const std::string& folder) {
    return [folder] {
        Store s(Kind::Folder, folder);
        Cursor c(s, "T");
        return c.status != emOpenOk ? 0 : c->ReadOnly() ? 1 : 2;
    };
}

// A table open in memory holds its file shared, like a reader; saving it
// replaces the .dat with a new file, which is held from before it takes the
// name: a writer elsewhere still only reads.
TEST(DataManagerProcessMemory, ATableSavedFromMemoryStaysHeld) {
    TempFolder folder;
    CreateTableT(Kind::Folder, folder.Path());
    Worker other(ProbeOpen(folder.Path()));
    {
        Store s(Kind::Folder, folder.Path());
        FakeDataset ds;
        ds.inMemory = true;
        auto dm = s.Dm("T");
        ASSERT_EQ(dm->ConnectDataset(&ds), emOpenOk);
        EXPECT_EQ(other.Run(), 1);
        Row r{0, "saved", 3, 0};
        auto img = MakeImage(*dm, r);
        dm->AssignNewRecordId(img.data());
        dm->InsertRecord(img.data(), 0);
        dm->SaveTable();
        EXPECT_EQ(other.Run(), 1);
        dm->DisconnectDataset(&ds);
    }
    EXPECT_EQ(other.Run(), 2);
    Store s(Kind::Folder, folder.Path());
    Cursor c(s, "T");
    ASSERT_EQ(c.status, emOpenOk);
    EXPECT_EQ(ReadTable(*c.dm).size(), 2u);
}

// Gives every record of T the name name(its record id); with statements,
// each change is committed as a statement.
void RenameAll(TEmberDataManager& dm, const std::function<std::string(std::int32_t)>& name, bool statements = false) {
    for (std::int32_t recNo = 0; recNo < dm.Table().tableHeader.RecordCount; ++recNo) {
        Row r = ReadRow(dm, dm.GetRecord(recNo));
        r.Name = name(r.Id);
        const auto img = MakeImage(dm, r);
        dm.UpdateRecord(img.data(), 0, recNo);
        if (statements) dm.CommitStatement();
    }
}

// The key prefixes a closed table leaves for its next open in this process
// serve only the records they were made of: once another process has
// changed every key, the next open makes them anew, and its changes keep
// the indexes in the order of the new keys. The other process closes the
// table, or commits each change as a statement and is killed. (A database
// file stays held by the process that opened it: folders only.)
TEST(DataManagerProcessFolder, KeyPrefixesKeptAtCloseServeOnlyAnUnchangedTable) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the other process killed" : "the other process closes");
        TempFolder folder;
        CreateTableT(Kind::Folder, folder.Path());
        constexpr std::int32_t n = 400;
        const auto named = [](const char* first, std::int32_t id) {
            char b[16];
            std::snprintf(b, sizeof b, "%s%04d", first, id);
            return std::string(b);
        };
        Worker other([&] {
            Store s(Kind::Folder, folder.Path());
            Cursor c(s, "T");
            if (c.status != emOpenOk) return c.status;
            // The same keys, the order turned round: every record's key changes.
            RenameAll(*c.dm, [&](std::int32_t id) { return named("a", n + 1 - id); }, killed);
            if (killed) ::kill(::getpid(), SIGKILL);
            return 0;
        });
        Store s(Kind::Folder, folder.Path());
        {
            Cursor c(s, "T");
            ASSERT_EQ(c.status, emOpenOk);
            for (std::int32_t k = 1; k < n; ++k) {
                Row r{0, "x", k, 0};
                auto img = MakeImage(*c.dm, r);
                c->AssignNewRecordId(img.data());
                c->InsertRecord(img.data(), 0);
            }
        }
        {
            // The searches of these updates make the prefixes; the close keeps them.
            Cursor c(s, "T");
            ASSERT_EQ(c.status, emOpenOk);
            RenameAll(*c.dm, [&](std::int32_t id) { return named("a", id); });
        }
        ASSERT_EQ(other.Run(), killed ? -1 : 0);
        Cursor c(s, "T");
        ASSERT_EQ(c.status, emOpenOk);
        // Searches by name find each key where a scan would.
        const std::int32_t byName = FindIndexByName(c->IndexList(), "ByName");
        ASSERT_GE(byName, 0);
        for (std::int32_t k = 1; k <= n; ++k) {
            const auto key = MakeImage(*c.dm, Row{0, named("a", k), 0, 0});
            EXPECT_EQ(c->KeyBound(byName, key.data(), 1, 0, n, false, false), k - 1) << named("a", k);
        }
        RenameAll(*c.dm, [&](std::int32_t id) { return named("c", id % 7 * 1000 + id); });
        ExpectIndexesInOrder(*c.dm);
        const auto rows = ReadTable(*c.dm);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
        for (const auto& [id, row] : rows) EXPECT_EQ(row.Name, named("c", id % 7 * 1000 + id));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, DataManagerProcess, ::testing::Values(Kind::Folder, Kind::File),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
