// A WHERE comparison of an indexed column with a constant reads only an
// index range; the rows and their order must be exactly those of reading
// every record. "(condition) OR 1 = 0" has the same truth value and offers
// no key comparison, so it is the full scan the indexed run is held to.

#include "SelectTestUtil.h"

#include "sql/ETblQuery.h"
#include "support/ErrorCode.h"

#include <gtest/gtest.h>

namespace {

using namespace seltest;

// I Integer, S String(6), F Float, L LargeInt, SM SmallInt and the record id
// ID, with NULLs, repeats and texts that differ only in case. Indexes: I;
// I, S (compound); S case-insensitive; F descending; L, I with I descending.
class IndexedWhereTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        store_ = std::make_unique<Store>(GetParam());
        context_ = std::make_unique<TestQueryContext>(*store_);
        table_ = TableNameFor("Keyed", GetParam());
        CreateTable(*store_, table_, [](rtl::TFieldDefs& f, rtl::TIndexDefs& d) {
            f.Add("ID", rtl::ftAutoInc);
            f.Add("I", rtl::ftInteger);
            f.Add("S", rtl::ftString, 6);
            f.Add("F", rtl::ftFloat);
            f.Add("L", rtl::ftLargeint);
            f.Add("SM", rtl::ftSmallint);
            d.Add("ByI", "I", {});
            d.Add("ByIS", "I;S", {});
            d.Add("BySci", "S", {rtl::ixCaseInsensitive});
            d.Add("ByFDesc", "F", {}).SetDescFields("F");
            d.Add("ByLI", "L;I", {}).SetDescFields("I");
        });
        auto t = OpenTable(*store_, table_);
        std::uint32_t seed = 4711;
        auto next = [&seed](std::uint32_t mod) {
            seed = seed * 1103515245u + 12345u;
            return static_cast<int>(((seed >> 16) & 0x7fff) % mod);
        };
        const char* words[] = {"ant", "Ant", "ANT", "bee", "Bee", "cat", "b"};
        for (int i = 0; i < 160; ++i) {
            t->Append();
            if (next(8) != 0) t->FieldByName("I")->SetAsInteger(next(10) - 1);
            if (next(6) != 0) t->FieldByName("S")->SetAsString(words[next(7)]);
            if (next(5) != 0) t->FieldByName("F")->SetAsFloat(next(8) * 0.5);
            if (next(6) != 0) t->FieldByName("L")->SetAsString(std::to_string(next(4)));
            if (next(4) != 0) t->FieldByName("SM")->SetAsInteger(next(5));
            t->Post();
        }
    }
    void TearDown() override {
        DeleteTableIfThere(*store_, table_);
        context_.reset();
        store_.reset();
    }

    struct Outcome {
        Rows rows;
        int error = 0;                   // the error code, 0 without
        std::int32_t candidates = -1;    // records read through an index range
    };
    Outcome Run(const std::string& where, const std::string& tail) {
        Outcome o;
        try {
            Executed e = Execute(*context_, "SELECT * FROM " + table_ + " WHERE " + where + tail);
            o.rows = ResultRows(e);
            o.candidates = e.cursor->GetRoot()->Result->LastKeyCandidates();
        } catch (const std::exception&) {
            o.error = ErrorCode([&] { Execute(*context_, "SELECT * FROM " + table_ + " WHERE " + where + tail); });
            if (o.error == 0) o.error = -1;
        }
        return o;
    }
    // The indexed run against the full scan; returns the indexed outcome.
    Outcome Check(const std::string& where, const std::string& tail = "") {
        const Outcome indexed = Run(where, tail);
        const Outcome scan = Run("(" + where + ") OR 1 = 0", tail);
        EXPECT_EQ(scan.candidates, -1) << where;
        EXPECT_EQ(indexed.error, scan.error) << where;
        EXPECT_EQ(indexed.rows, scan.rows) << where << tail;
        return indexed;
    }

    std::unique_ptr<Store> store_;
    std::unique_ptr<TestQueryContext> context_;
    std::string table_;
};

TEST_P(IndexedWhereTest, KeyComparisonsReadAnIndexRange) {
    struct Case {
        std::string where;
        bool narrowed;
    };
    const Case cases[] = {
        {"I = 5", true},
        {"I = '5'", false},       // an Integer with a text compares as texts
        {"I = 2.5", false},       // compared as Float: not the key's order
        {"F = 2", true},          // an Integer constant becomes a Float
        {"5 > I", true},
        {"I >= 3 AND I < 6", true},
        {"I BETWEEN 2 AND 4", true},
        {"I = 3 AND S = 'bee'", true},
        {"I = 3 AND S > 'a'", true},
        {"S = 'ant'", true},      // the case-insensitive run holds every 'ant'
        {"S > 'b'", false},       // but its order is not the condition's
        {"S = 'toolongtext'", false},
        {"F > 1", true},          // descending key
        {"F <= 1.5 AND F > 0", true},
        {"L = 2 AND I > 4", true},  // prefix equality, range on a descending part
        {"L = 1 AND I <= 3 AND I >= 0", true},
        {"ID = 7", true},
        {"ID > 7", false},        // the record id orders unsigned
        {"SM = 2", false},        // SmallInt compares with an Integer as Integer
        {"I = 5 OR S = 'ant'", false},
        {"I = NULL", false},
        {"I > 100", true},
        {"I = 'x'", false},       // raises on the first record, as a scan does
    };
    for (const Case& c : cases) {
        const Outcome o = Check(c.where);
        if (o.error != 0) continue;
        EXPECT_EQ(o.candidates >= 0, c.narrowed) << c.where;
        if (o.candidates >= 0) {
            EXPECT_GE(o.candidates, static_cast<std::int32_t>(o.rows.size())) << c.where;
        }
    }
    // A narrow equality reads its run, not the table.
    const Outcome one = Check("I = 4");
    EXPECT_LT(one.candidates, 60);
    EXPECT_EQ(one.candidates, static_cast<std::int32_t>(one.rows.size()));
}

TEST_P(IndexedWhereTest, RandomConditionsMatchTheFullScan) {
    std::uint32_t seed = 99;
    auto pick = [&seed](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % n);
    };
    const char* ops[] = {"=", "<", "<=", ">", ">="};
    auto atom = [&]() -> std::string {
        const std::string op = ops[pick(5)];
        switch (pick(7)) {
        case 0: return "I " + op + " " + std::to_string(pick(12) - 2);
        case 1: return std::to_string(pick(10)) + " " + op + " I";
        case 2: {
            const char* texts[] = {"'ant'", "'ANT'", "'bee'", "'b'", "'c'", "'Bee'"};
            return "S " + op + " " + texts[pick(6)];
        }
        case 3: return "F " + op + " " + std::to_string(pick(5)) + (pick(2) == 0 ? ".5" : "");
        case 4: return "L " + op + " " + std::to_string(pick(5));
        case 5: return "I BETWEEN " + std::to_string(pick(6)) + " AND " + std::to_string(pick(9));
        default: return "ID " + op + " " + std::to_string(pick(170));
        }
    };
    const char* tails[] = {"", " ORDER BY S, ID", " ORDER BY F DESC, ID", " ORDER BY I, ID"};
    int narrowed = 0;
    for (int k = 0; k < 50; ++k) {
        std::string where = atom();
        for (int extra = pick(3); extra > 0; --extra) where += " AND " + atom();
        if (pick(8) == 0) where += " OR " + atom();
        if (Check(where, tails[pick(4)]).candidates >= 0) ++narrowed;
    }
    EXPECT_GT(narrowed, 20);
}

// UPDATE and DELETE find their rows through the same table cursor.
TEST_P(IndexedWhereTest, UpdateAndDeleteChangeTheRowsAScanFinds) {
    auto run = [&](const std::string& sql) {
        TEmberQuery q(nullptr);
        q.SetDatabaseName(store_->Database()->DatabaseName());
        if (GetParam() == Kind::Memory) q.SetInMemory(true);
        q.SetSQLText(sql);
        q.ExecSQL();
    };
    const Rows before = RunQuery(*context_, "SELECT * FROM " + table_);
    run("UPDATE " + table_ + " SET SM = 99, I = I + 1 WHERE I = 3");
    run("DELETE FROM " + table_ + " WHERE I >= 7 AND I < 9");
    const Rows indexed = RunQuery(*context_, "SELECT * FROM " + table_);
    EXPECT_NE(indexed, before);
    // The same rows again (the fill is seeded), changed through scans.
    TearDown();
    SetUp();
    EXPECT_EQ(RunQuery(*context_, "SELECT * FROM " + table_), before);
    run("UPDATE " + table_ + " SET SM = 99, I = I + 1 WHERE (I = 3) OR 1 = 0");
    run("DELETE FROM " + table_ + " WHERE (I >= 7 AND I < 9) OR 1 = 0");
    EXPECT_EQ(RunQuery(*context_, "SELECT * FROM " + table_), indexed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexedWhereTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
