// The operator base over a table operator: materialising rows into a work
// table (condition, TOP, DISTINCT, sort order), dropping that table with the
// operator, and the tree-wide routines. A pass-through operator stands in
// for the inner operators, which deliver their rows the same way.

#include "SelectTestUtil.h"

#include "support/ErrorCode.h"

#include <gtest/gtest.h>

namespace {

using namespace seltest;

// Delivers its input's rows unchanged, on demand, as an inner operator does
// before it is materialised.
class PassThrough final : public TEmberAO {
public:
    // The input goes to the base class, which holds it as LeftChild, so the body reads the fields
    // from there and not from the moved-from parameter. The input must not be null. An empty alias
    // leaves the operator without a pseudonym of its own.
    PassThrough(std::unique_ptr<TEmberAO> input, std::string alias = std::string())
        : TEmberAO(std::move(input), nullptr, std::string(), std::move(alias)) {
        // Both flags start out false, so a test that finds Materialized true after Open knows that
        // Open set it.
        MustMaterialize = false;
        Materialized = false;
        for (std::int32_t i = 0; i < LeftChild->FieldCount(); ++i) {
            TETblFieldLink link;
            link.Name = LeftChild->Fields[static_cast<std::size_t>(i)].Name;
            link.DataType = LeftChild->GetFieldDataType(i);
            link.Size = LeftChild->GetFieldSize(i);
            // The link only points at the child. LeftChild owns it, and the pointer is good for as
            // long as that child lives.
            link.SourceAO = LeftChild.get();
            link.FieldNo = i;
            // Fields start hidden, as those of a table operator do, and a select list has to
            // unhide the ones a test wants to read.
            link.Hidden = true;
            Fields.push_back(link);
        }
    }
    // The operator keeps no position of its own: moving it moves the child, and the end of the
    // child is its end.
    void DoFirst() override { LeftChild->First(); }
    void DoNext() override { LeftChild->Next(); }
    bool DoEof() override { return LeftChild->Eof(); }
};

// A parsed condition (or, when Value, a value expression).
std::unique_ptr<TETblExpression> Condition(const std::string& text, bool value = false) {
    // The lexer ends with this function while the expression is returned, so all parsing has to be
    // finished before the return.
    TEmberLexer lexer(text, nullptr);
    lexer.NextCommand();
    auto e = std::make_unique<TETblExpression>(&lexer);
    // The value form lets a test build an expression such as Age + 1, which parses well but yields
    // no Boolean.
    if (value) e->ParseValueExpression();
    else e->ParseCondition();
    return e;
}

// Only FieldName is filled in, so the items name plain columns, and the rest of each item keeps
// its defaults.
TETblFields Items(std::initializer_list<const char*> names) {
    TETblFields items;
    for (const char* n : names) {
        TETblSelectListItem item;
        item.FieldName = n;
        items.push_back(item);
    }
    return items;
}

class AOTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        store_ = std::make_unique<Store>(GetParam());
        table_ = TableNameFor("People", GetParam());
        CreatePeople(*store_, table_);
        // The table component is local and is gone when SetUp returns, so the tests open the table
        // themselves.
        auto t = OpenTable(*store_, table_);
        // Name, Age: duplicates and NULLs, in this record order.
        const std::pair<const char*, std::optional<int>> rows[] = {
            {"anna", 30}, {"bert", 20}, {"anna", 30}, {"carl", std::nullopt}, {"bert", 20},
            {"dora", 40}, {"anna", 25}, {"emil", 20},
        };
        for (const auto& [name, age] : rows) AppendPerson(*t, name, age);
    }
    void TearDown() override {
        // The delete works through the store, so it has to come before the reset.
        if (GetParam() == Kind::Memory) DeleteTableIfThere(*store_, table_);
        store_.reset();
    }
    std::unique_ptr<TEmberAO> Table(const std::string& alias = std::string()) {
        const bool memory = GetParam() == Kind::Memory;
        // The memory flag must agree with the kind of store, or the name would be looked up in the
        // wrong place.
        return TEmberAOTable::Create(table_, alias, store_->Database()->DatabaseName(), "", "", memory, "");
    }

    std::unique_ptr<Store> store_;
    std::string table_;
};

TEST_P(AOTest, MaterialisingCopiesPassingRowsAndDropsTheWorkTableWithTheOperator) {
    struct Case {
        const char* condition;  // empty: none
        bool distinct;
        // The range counts rows from 1, and -1 means not given. First 3 with limit 2 takes records
        // three and four, anna|30 and carl|NULL. A limit of 0 is a real limit and gives no rows.
        std::int32_t first, limit;
        const char* sort;
        Rows rows;             // in result order when sorted, else sorted
    };
    // The expected rows fix the order of the steps. The condition comes before TOP: Age = 20
    // passes bert, bert and emil, and first 2 leaves bert and emil. Sorting comes before TOP as
    // well: by record order the first two distinct rows with Age > 0 would be anna|30 and bert|20,
    // but by Age and Name they are bert|20 and emil|20. NULL sorts first, so carl is row one by
    // age and first 2 with limit 3 starts at bert.
    const Case cases[] = {
        {"Age >= 25", false, -1, -1, "", {"anna|25", "anna|30", "anna|30", "dora|40"}},
        {"", false, -1, 2, "", {"anna|30", "bert|20"}},
        {"", false, 3, 2, "", {"anna|30", "carl|NULL"}},
        {"Age = 20", false, 2, -1, "", {"bert|20", "emil|20"}},
        // DISTINCT comes before TOP: three distinct rows, not three rows
        // of which two are equal.
        {"", true, -1, 3, "", {"anna|30", "bert|20", "carl|NULL"}},
        {"", true, -1, -1, "", {"anna|25", "anna|30", "bert|20", "carl|NULL", "dora|40", "emil|20"}},
        {"", false, 2, 3, "Age;Name", {"bert|20", "bert|20", "emil|20"}},
        {"Age > 0", true, -1, 2, "Age;Name", {"bert|20", "emil|20"}},
        {"", false, -1, 0, "", {}},
    };
    for (const Case& c : cases) {
        std::string workTable;
        {
            // The operator lives in this inner block so that its destruction can be observed after
            // it. Condition, select list, sort order and range are all set before Open, which does
            // the work.
            auto root = std::make_unique<PassThrough>(Table());
            if (*c.condition != 0) root->SetFilterExpression(Condition(c.condition));
            root->SetSelectList(Items({"Name", "Age"}), c.distinct);
            if (*c.sort != 0) root->SetSortFields(c.sort, "", "");
            root->SetTopRange(c.first, c.limit);
            root->Open(false);
            EXPECT_TRUE(root->Materialized);
            // Once the rows are copied the child is released, so all later reads can only come
            // from Result.
            EXPECT_EQ(root->LeftChild, nullptr);
            // The name is kept outside the block because Result goes away with the operator.
            workTable = root->Result->TableName();
            EXPECT_EQ(workTable.rfind("@TABLE", 0), 0u) << workTable;
            // The work table is in memory whatever kind of store the rows came from.
            EXPECT_TRUE(MemoryTableExists(workTable));
            root->OpenResultView();
            Rows rows = ReadRows(*root->Result);
            // Without a sort order only the set of rows is compared, not their sequence. TOP still
            // has to pick the right ones.
            if (*c.sort == 0) rows = Sorted(rows);
            EXPECT_EQ(rows, c.rows) << c.condition << " distinct " << c.distinct << " top " << c.limit << ", "
                                    << c.first << " sort " << c.sort;
            // Reading through the operator reads the work table.
            root->First();
            // The case with limit 0 has no row to read. In the others field 0 is Name, which is
            // filled in every record, so the value cannot be NULL whichever row comes first.
            if (!c.rows.empty()) {
                TETblValue v;
                root->GetFieldValue(v, 0, true, false);
                EXPECT_FALSE(v.IsNull);
            }
        }
        EXPECT_FALSE(MemoryTableExists(workTable)) << workTable;
    }
}

TEST_P(AOTest, WorkTablesOfAFailedOpenGoWithTheTree) {
    std::string workTable;
    {
        auto root = std::make_unique<PassThrough>(Table());
        root->SetFilterExpression(Condition("Age + 1", true));  // no Boolean
        root->SetSelectList(Items({"Name"}), false);
        // The parser accepted the expression, so the error comes from Open, after the work table
        // was given its name.
        EXPECT_EQ(ErrorCode([&] { root->Open(false); }), 47);
        EXPECT_FALSE(root->Materialized);
        // A failed Open leaves the operator unmaterialised and still on its child; the work table
        // must go all the same when the tree is destroyed.
        EXPECT_NE(root->LeftChild, nullptr);
        workTable = root->Result->TableName();
    }
    EXPECT_FALSE(MemoryTableExists(workTable));
}

TEST_P(AOTest, FieldAccessChecksItsIndexes) {
    auto ao = Table("p");
    TETblValue v;
    // Valid indexes run from 0 to n - 1, so n and -1 are the nearest wrong values on either side.
    // Each routine reports its own error number.
    const std::int32_t n = ao->FieldCount();
    EXPECT_EQ(ErrorCode([&] { ao->GetFieldValue(v, n, false, true); }), 41);
    EXPECT_EQ(ErrorCode([&] { ao->GetFieldSize(-1); }), 42);
    EXPECT_EQ(ErrorCode([&] { ao->GetFieldDataType(n); }), 45);
    EXPECT_EQ(ErrorCode([&] { ao->GetFieldName(n, false); }), 11);
    // Hidden until a select list or a search unhides them.
    ao->First();
    EXPECT_EQ(ErrorCode([&] { ao->GetFieldValue(v, 0, false, false); }), 16);
    std::vector<std::int32_t> found;
    // Both the column name and the pseudonym match without regard to case: AGE finds Age, and P
    // finds p.
    EXPECT_EQ(ao->FindFields("AGE", "P", true, found, false), 1);
    EXPECT_EQ(ao->FindFields("Age", "q", true, found, false), 0);
    // One entry after two searches shows that the miss added nothing and removed nothing. It is an
    // ASSERT because found[0] is read next.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(ao->GetFieldName(found[0], false), "Age");
    ao->GetFieldValue(v, found[0], true, false);
    EXPECT_EQ(GetIntegerValue(v), 30);
}

TEST_P(AOTest, TreeWideRoutines) {
    // Repeated column names become NAME, NAME_1, NAME_12.
    {
        auto root = std::make_unique<PassThrough>(Table());
        // A copy is needed here, since a vector must not be assigned from a reference to one of
        // its own elements.
        const TETblFieldLink first = root->Fields[0];
        root->Fields.assign(3, first);
        root->MakeUniqueFieldNames();
        EXPECT_EQ(root->Fields[0].Name, "Name");
        EXPECT_EQ(root->Fields[1].Name, "Name_1");
        // The third Name also meets Name_1, and the next number is added behind that name instead
        // of replacing the 1.
        EXPECT_EQ(root->Fields[2].Name, "Name_12");
    }
    // Pseudonyms equal but for letter case.
    {
        // The inner table is Pp and the operator above it pP, so the check has to look through the
        // whole tree and ignore case.
        auto root = std::make_unique<PassThrough>(Table("Pp"), "pP");
        EXPECT_EQ(ErrorCode([&] { CheckDuplicatePseudonyms(root.get()); }), 1093);
        auto fine = std::make_unique<PassThrough>(Table("a"), "b");
        EXPECT_EQ(ErrorCode([&] { CheckDuplicatePseudonyms(fine.get()); }), 0);
        std::string session, database;
        GetDbInfo(fine.get(), session, database);
        // A memory table reports the fixed name MEMORY, not the name of the store's database.
        EXPECT_EQ(database, GetParam() == Kind::Memory ? "MEMORY" : store_->Database()->DatabaseName());
    }
    // DISTINCT * over a table without a visible record id compares whole rows.
    const std::string plain = TableNameFor("Plain", GetParam());
    CreateTable(*store_, plain, [](rtl::TFieldDefs& f, rtl::TIndexDefs&) {
        f.Add("Name", rtl::ftString, 10);
        f.Add("Age", rtl::ftInteger);
    });
    {
        // Age is the same in all four rows, so only Name tells them apart and the three x rows
        // fall together.
        auto t = OpenTable(*store_, plain);
        for (const char* n : {"x", "y", "x", "x"}) {
            t->Append();
            t->FieldByName("Name")->SetAsString(n);
            t->FieldByName("Age")->SetAsInteger(1);
            t->Post();
        }
    }
    {
        TestQueryContext context(*store_);
        for (const std::string& sql : {"SELECT DISTINCT * FROM " + plain, "SELECT DISTINCT " + plain + ".* FROM " + plain})
            EXPECT_EQ(Sorted(RunQuery(context, sql)), (Rows{"x|1", "y|1"})) << sql;
    }
    auto t = NewTable(*store_, plain);
    // TearDown removes only the People table, so this one is deleted here, after the query context
    // has ended.
    t->DeleteTable();
}

INSTANTIATE_TEST_SUITE_P(Kinds, AOTest, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

}  // namespace
