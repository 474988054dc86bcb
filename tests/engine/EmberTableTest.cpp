// Engine state, registries of data managers and the small routines.

#include "engine/EmberTable.h"
#include "platform/Locale.h"
#include "platform/ScopedHook.h"
#include "storage/ETblError.h"
#include "storage/ETblFileManage.h"
#include "support/FakeDataset.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace ember;
using namespace ember_test;

// ---------------------------------------------------------------------------
// Start-up and the engine-wide variables.

TEST(EngineState, StartedOnceWithDefaultSessionAndEmptyRegistries) {
    ASSERT_TRUE(EmberStarted());
    // Starting a running engine is refused with an exception; the state checked below must be
    // untouched by the attempt.
    EXPECT_THROW(EmberStartup(), rtl::Exception);
    ASSERT_NE(emGetDefaultSession(), nullptr);
    EXPECT_EQ(emGetDefaultSession()->SessionName(), "Default");
    EXPECT_TRUE(emGetDefaultSession()->UsesSharedHandle());
    EXPECT_EQ(emSessions().FindSession(""), emGetDefaultSession());
    EXPECT_EQ(emSessions().FindSession("DEFAULT"), emGetDefaultSession());
    // The registries are shared by the whole process, so a test that leaves a database or data
    // manager behind can make these two checks fail.
    EXPECT_TRUE(emDatabaseManagers().Empty());
    EXPECT_TRUE(emDataManagers().Empty());
}

TEST(EngineState, SharedSessionHandleRoutines) {
    // The default session holds the shared handle while active; put it in a
    // known state first.
    TEmberSession* def = emGetDefaultSession();
    // Deactivating the default session also gives up the shared handle, so the next call has none
    // to return.
    def->SetActive(false);
    try {
        emGetSharedSessionManager();
        FAIL() << "no shared handle expected";
    } catch (const ETblException& e) {
        EXPECT_EQ(e.NativeError, 1077);
        // The native error is padded to five digits in the text, so 1077 appears as 01077.
        EXPECT_EQ(e.Message(), "EmberTable Engine is not initialized - Native error: 01077");
    }
    emCreateSharedSessionManager();
    TEmberSessionManager* shared = emGetSharedSessionManager();
    emCreateSharedSessionManager();  // a second call changes nothing
    EXPECT_EQ(emGetSharedSessionManager(), shared);
    // Creating the shared handle also made it the current one; nothing here has set it explicitly.
    EXPECT_EQ(emGetCurrentSessionManager(), shared);

    TEmberSessionManager* priv = nullptr;
    emCreateSessionManager(priv);
    ASSERT_NE(priv, nullptr);
    emSetCurrentSessionManager(priv);
    EXPECT_EQ(emGetCurrentSessionManager(), priv);
    // The shared handle is made current again before priv is freed, so the current handle never
    // points at a freed object.
    emSetCurrentSessionManager(shared);
    // The pointer is taken by reference and cleared, so the caller is not left holding a freed
    // handle.
    emFreeSessionManager(priv);
    EXPECT_EQ(priv, nullptr);
    emFreeSharedSessionManager();
    // Freeing when there is no shared handle is allowed and does nothing.
    emFreeSharedSessionManager();
    EXPECT_THROW(emGetSharedSessionManager(), ETblException);

    // Puts the default session back as other tests expect it. Activation creates the shared handle
    // anew, since the last one was freed above.
    def->SetActive(true);
    EXPECT_EQ(def->Handle(), emGetSharedSessionManager());
}

TEST(EngineState, SharedHandleIsKeptApartFromTheCurrentHandle) {
    // Another session's handle may be current when the shared one is asked
    // for or freed: neither may touch that handle.
    TEmberSession* def = emGetDefaultSession();
    def->SetActive(false);
    emCreateSharedSessionManager();
    TEmberSessionManager* shared = emGetSharedSessionManager();
    TEmberSessionManager* priv = nullptr;
    emCreateSessionManager(priv);
    emSetCurrentSessionManager(priv);
    EXPECT_EQ(emGetSharedSessionManager(), shared);
    emCreateSharedSessionManager();  // exists already: the current handle stays
    EXPECT_EQ(emGetCurrentSessionManager(), priv);
    EXPECT_EQ(emGetSharedSessionManager(), shared);

    emFreeSharedSessionManager();  // frees the shared handle, not the current one
    EXPECT_EQ(emGetCurrentSessionManager(), priv);
    EXPECT_EQ(priv->Strings.Count(), 0);  // still a live object (ASan)
    emFreeSessionManager(priv);

    // Freed while current, the shared handle leaves no dangling current one.
    emCreateSharedSessionManager();
    EXPECT_EQ(emGetCurrentSessionManager(), emGetSharedSessionManager());
    emFreeSharedSessionManager();
    EXPECT_EQ(emGetCurrentSessionManager(), nullptr);

    def->SetActive(true);
    EXPECT_EQ(def->Handle(), emGetSharedSessionManager());
    // Activating the default session sets the current handle as well, so later tests do not start
    // with the null left above.
    EXPECT_EQ(emGetCurrentSessionManager(), def->Handle());
}

// ---------------------------------------------------------------------------
// Data manager registry.

class DataManagerRegistry : public ::testing::Test {
protected:
    // Two open databases in separate folders give two database managers, so tests can ask for the
    // same table name in each.
    void SetUp() override {
        a = rtl::CreateComponent<TEmberDatabase>(nullptr);
        a->SetDatabaseName("A");
        a->SetDirectory(folder.Sub("a"));
        a->Open();
        b = rtl::CreateComponent<TEmberDatabase>(nullptr);
        b->SetDatabaseName("B");
        b->SetDirectory(folder.Sub("b"));
        b->Open();
    }
    // Deleting an open database closes it and releases its manager. Tests drop their data manager
    // references before they get here.
    void TearDown() override {
        delete a;
        delete b;
    }

    // First member, so it is destroyed last, after the databases that used its folders.
    TempFolder folder;
    // emGetDataManager throws when no factory is set, so the fixture keeps one for the length of
    // each test.
    FakeDataManagerFactory factory;
    TEmberDatabase* a = nullptr;
    TEmberDatabase* b = nullptr;
};

TEST_F(DataManagerRegistry, OneManagerPerTableInAnyCasePerDatabaseManager) {
    TemDataManagerRef customers = emGetDataManager("Customers", a->Handle());
    // The returned temporary is released at the end of the statement, so customers stays the only
    // lasting reference to this manager.
    EXPECT_EQ(emGetDataManager("CUSTOMERS", a->Handle()), customers);
    EXPECT_EQ(emGetDataManager("customers", a->Handle()), customers);
    TemDataManagerRef other = emGetDataManager("Customers", b->Handle());
    EXPECT_NE(other, customers);
    EXPECT_EQ(other->DatabaseManager(), b->Handle());
    EXPECT_EQ(emDataManagers().Count(), 2);
    // The registry does not keep a data manager alive by itself: once the last outside reference
    // goes, the entry disappears too.
    customers.reset();
    other.reset();
    EXPECT_TRUE(emDataManagers().Empty());
}

TEST_F(DataManagerRegistry, OneManagerPerTableInEveryKindOfStore) {
    // A database file under two spellings, the memory store and a folder:
    // one data manager per table and store, none shared across stores.
    auto open = [&](const std::string& name, const std::string& file) {
        // Created without an owner, so the test deletes it. Name and file are set before Open,
        // because they choose the store.
        TEmberDatabase* db = rtl::CreateComponent<TEmberDatabase>(nullptr);
        db->SetDatabaseName(name);
        db->SetDatabaseFileName(file);
        db->Open();
        return db;
    };
    TEmberDatabase* file1 = open("F1", folder.Path() + "/a/shop.edb");
    // The path resolves to the same database file as the line above, since "a/../a/." is just "a".
    TEmberDatabase* file2 = open("F2", folder.Path() + "/a/../a/./shop.edb");
    TEmberDatabase* mem = open("memory", "");
    ASSERT_EQ(file1->Handle(), file2->Handle());

    TemDataManagerRef inFile = emGetDataManager("Customers", file1->Handle());
    EXPECT_EQ(emGetDataManager("CUSTOMERS", file2->Handle()), inFile);
    TemDataManagerRef inMemory = emGetDataManager("customers", mem->Handle());
    EXPECT_EQ(emGetDataManager("Customers", mem->Handle()), inMemory);
    TemDataManagerRef inFolder = emGetDataManager("Customers", a->Handle());
    EXPECT_NE(inFile, inMemory);
    EXPECT_NE(inFile, inFolder);
    EXPECT_NE(inMemory, inFolder);
    EXPECT_EQ(emDataManagers().Count(), 3);
    // References are dropped while their databases are still open, so no data manager outlives the
    // database manager it points to.
    inFile.reset();
    inMemory.reset();
    inFolder.reset();
    for (TEmberDatabase* db : {file1, file2, mem}) delete db;
    // Every database closed: nothing of them is left in the registries.
    EXPECT_TRUE(emDataManagers().Empty());
    EXPECT_EQ(emDatabaseManagers().Count(), 2);  // the fixture's two folders
}

TEST_F(DataManagerRegistry, MatchesTheManagerObjectNotItsKey) {
    // Two databases with empty keys get two managers with equal (empty)
    // paths; their tables must not be shared.
    TEmberDatabase* x = rtl::CreateComponent<TEmberDatabase>(nullptr);
    TEmberDatabase* y = rtl::CreateComponent<TEmberDatabase>(nullptr);
    x->SetTemporary(true);
    y->SetTemporary(true);
    x->Open();
    y->Open();
    ASSERT_NE(x->Handle(), y->Handle());
    // Equal paths are the point of the test: a registry that compared paths would hand out one
    // manager for both tables, and dx would equal dy.
    EXPECT_EQ(x->Handle()->path, y->Handle()->path);
    TemDataManagerRef dx = emGetDataManager("T", x->Handle());
    TemDataManagerRef dy = emGetDataManager("T", y->Handle());
    EXPECT_NE(dx, dy);
    dx.reset();
    dy.reset();
    delete x;
    delete y;
}

TEST_F(DataManagerRegistry, NilManagerAndMissingFactory) {
    try {
        emGetDataManager("T", nullptr);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "emGetDataManager - nil pointer to DatabaseManager.");
    }
    // The refused call must leave no half-made entry in the registry.
    EXPECT_TRUE(emDataManagers().Empty());
    // Replaces the fixture's factory only until the end of the scope.
    const rtl::ScopedHook<&emSetDataManagerFactory> none(nullptr);
    EXPECT_THROW(emGetDataManager("T", a->Handle()), rtl::Exception);
}

// ---------------------------------------------------------------------------
// Small routines.

std::vector<std::string> Split(const std::string& text, int& count) {
    // The list starts with one item to show that the routine appends. If it cleared the list, the
    // loop from index 1 would miss the first name. The returned count covers the new names only.
    rtl::TStringList list;
    list.Add("kept");
    count = ember::emSplitFieldNames(text, list);
    std::vector<std::string> out;
    for (int i = 1; i < list.Count(); ++i) out.push_back(list[i]);
    return out;
}

TEST(SmallRoutines, SplitFieldNames) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
    };
    // Blanks around a name are trimmed, and a closing separator adds nothing. Separators directly
    // after a name count as one, so "A;;B" gives two names. A blank between them makes an empty
    // name, so "A, ;B" gives three. A leading separator also yields an empty name.
    const Case cases[] = {
        {"", {}},
        {"A;B", {"A", "B"}},
        {" A , B ;", {"A", "B"}},
        {";A", {"", "A"}},
        {"A;;B", {"A", "B"}},
        {"A, ;B", {"A", "", "B"}},
        {"A,B;C", {"A", "B", "C"}},
        {"\tName\t", {"Name"}},
        {";", {""}},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that the empty text, whose right answer is 0, still proves that the
        // count was set.
        int count = -1;
        std::vector<std::string> got = Split(c.text, count);
        EXPECT_EQ(got, c.names) << "'" << c.text << "'";
        EXPECT_EQ(count, static_cast<int>(c.names.size())) << "'" << c.text << "'";
    }
}

// A double-byte code page in which every byte from 0x80 leads a character.
class DoubleByteLocale : public rtl::TLocaleProvider {
public:
    std::string CodeSet() const override { return "GBK"; }
    // Neither single-byte nor UTF-8, so code that scans text has to step over trail bytes.
    bool SingleByte() const override { return false; }
    bool Utf8() const override { return false; }
    std::string Language() const override { return "zh"; }
    unsigned char UpperChar(unsigned char c) const override { return c; }
    unsigned char LowerChar(unsigned char c) const override { return c; }
    int CompareAnsi(std::string_view a, std::string_view b, bool) const override { return a.compare(b); }
    int CompareWide(std::u16string_view a, std::u16string_view b, bool) const override { return a.compare(b); }
    // No real decoding: each byte becomes one unit, so the text keeps its length.
    std::u16string AnsiToWide(std::string_view s) const override { return std::u16string(s.begin(), s.end()); }
    std::string WideToAnsi(std::u16string_view s) const override { return std::string(s.begin(), s.end()); }
};

TEST(SmallRoutines, IsPathName) {
    struct Case {
        const char* name;
        bool path;
    };
    // A colon, a slash or a backslash makes a path name, and so does the empty name. A dot alone
    // does not: "a.b" is an ordinary name.
    const Case cases[] = {
        {"", true},          {"C:", true},        {"data\\x", true},  {"Sales", false},
        {"/home/me", true},  {"Data/MyMedia.edb", true}, {"MEMORY", false}, {"a.b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(emIsPathName(c.name), c.path) << c.name;

    DoubleByteLocale dbcs;
    {
        // Active for this block only; the check after the block depends on the earlier locale
        // being back.
        const rtl::ScopedHook<&rtl::SetUserLocale> locale(&dbcs);
        EXPECT_FALSE(emIsPathName("\x95\\"));  // "\" is the trail byte
        // Byte 0x95 takes the first backslash as its trail byte, which leaves the second as a real
        // separator.
        EXPECT_TRUE(emIsPathName("\x95\\\\"));
        EXPECT_TRUE(emIsPathName("a:"));
    }
    // The same two bytes as in the first check, now read one by one, so the backslash counts as a
    // separator.
    EXPECT_TRUE(emIsPathName("\x95\\"));
}

TEST(SmallRoutines, FindIndexDefAndFieldDefExists) {
    rtl::TIndexDefs defs;
    defs.Add("ByName", "name", {});
    rtl::TIndexDef& byCity = defs.Add("ByCity", "name;city", {});
    byCity.SetDescFields("city");
    defs.Add("ByNameCity", "name;city", {});
    // Index 1 has the same fields but sorts city in descending order. The search asks for no
    // descending fields, so it passes that one and returns 2.
    EXPECT_EQ(emFindIndexDef(defs, "NAME;CITY", "", ""), 2);
    EXPECT_EQ(emFindIndexDef(defs, "NAME;CITY", "CITY", ""), 1);
    EXPECT_EQ(emFindIndexDef(defs, "Name", "", ""), 0);
    // No definition carries the field asked for in the last argument, so matching names alone are
    // not enough.
    EXPECT_EQ(emFindIndexDef(defs, "NAME;CITY", "", "CITY"), -1);

    FakeDataset ds;
    ds.indexDefs.Assign(defs);
    // The overload for a dataset searches the dataset's own index definitions and gives the same
    // position.
    EXPECT_EQ(emFindIndexDef(ds, "name;city", "", ""), 2);

    rtl::TFieldDefs fields;
    fields.Add("Title", rtl::ftString, 20);
    EXPECT_TRUE(emFieldDefExists(fields, "TITLE"));
    // The whole name must match; a name that merely begins with an existing one is not found.
    EXPECT_FALSE(emFieldDefExists(fields, "Titles"));
}

TEST(SmallRoutines, IndexableFieldTypes) {
    // Goes through the types by ordinal, so the expected ranges depend on the order of the
    // enumeration: 1 to 11, 24 and 25 can be indexed, while 0 and 12 to 23 cannot.
    for (int t = 0; t <= rtl::ftLargeint; ++t) {
        bool expected = (t >= 1 && t <= 11) || t == 24 || t == 25;
        EXPECT_EQ(emIsIndexableFieldType(static_cast<rtl::TFieldType>(t)), expected) << t;
    }
}

TEST(SmallRoutines, DateTimeToFieldBuffer) {
    rtl::TDateTime noon = rtl::EncodeTime(12, 0, 0, 0);
    std::int32_t i = 0;
    emDateTimeToFieldBuffer(rtl::ftTime, &i, noon);
    // Times are stored as milliseconds since midnight: 12 * 60 * 60 * 1000 = 43200000.
    EXPECT_EQ(i, 43200000);

    rtl::TDateTime day = rtl::EncodeDate(2000, 1, 1);
    emDateTimeToFieldBuffer(rtl::ftDate, &i, day);
    EXPECT_EQ(i, 730120);  // days from 0001-01-01 (day 1)

    double d = 0;
    emDateTimeToFieldBuffer(rtl::ftDateTime, &d, day + noon);
    // Date and time together are milliseconds in a double: full days times 86400000 plus the time
    // of day. The result is far beyond 32 bits, but a double still holds it exactly, so comparing
    // with == is sound.
    EXPECT_EQ(d, 730120.0 * 86400000.0 + 43200000.0);
}

TEST(SmallRoutines, IsStreamGraphic) {
    rtl::TMemoryStream nine;
    const unsigned char head[] = {0x01, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 'B', 'M', 0x42};
    // Only nine of the eleven bytes are written, so the stream stops after the letter B and is too
    // short to be recognised.
    nine.WriteBuffer(head, 9);
    EXPECT_FALSE(emIsStreamGraphic(nine));
    // Writing left the position at 9, so the routine itself goes back to the start, even when the
    // answer is no. The caller can then read the stream from its beginning.
    EXPECT_EQ(nine.Position(), 0);

    rtl::TMemoryStream graphic;
    graphic.WriteBuffer(head, sizeof head);
    EXPECT_TRUE(emIsStreamGraphic(graphic));
    EXPECT_EQ(graphic.Position(), 0);

    rtl::TMemoryStream bitmap;
    // The same eleven bytes with the last three moved to the front: the right bytes in the wrong
    // places must not be recognised.
    bitmap.WriteBuffer(head + 8, 3);
    bitmap.WriteBuffer(head, 8);
    EXPECT_FALSE(emIsStreamGraphic(bitmap));
}

TEST(SmallRoutines, CanonicalPaths) {
    TempFolder folder;
    std::string sub = folder.Sub("Data");
    EXPECT_EQ(emCanonicalFolder(sub + "/"), emCanonicalFolder(sub));
    EXPECT_EQ(emCanonicalFolder(sub + "/../Data/."), emCanonicalFolder(sub));
    EXPECT_EQ(emCanonicalFolder(sub + "\\"), emCanonicalFolder(sub));
    // Only "Data" was created, and letter case is kept, so the two spellings remain different
    // folders.
    EXPECT_NE(emCanonicalFolder(folder.Path() + "/data"), emCanonicalFolder(sub));
    // The file does not exist. The folder part is made canonical and the file name is joined to
    // it.
    EXPECT_EQ(emCanonicalFileName(sub + "/./x.edb"), emCanonicalFolder(sub) + "/x.edb");
    EXPECT_EQ(emCanonicalFolder(""), "");
    // The root keeps its slash, although a closing slash is dropped from other folders; without it
    // the root would become an empty path.
    EXPECT_EQ(emCanonicalFolder("/"), "/");
}

}  // namespace

namespace {

TEST(SmallRoutines, DatabaseKeys) {
    // A folder (which excludes a file name), then the database file, then
    // the name "MEMORY": the order in which a database opens its store, so
    // that its manager is found again by the key it was made for.
    TempFolder folder;
    const std::string dir = folder.Sub("Data");
    struct Case { const char* name; std::string directory; std::string file; std::string key; };
    // The second case shows that a database file wins over the name MEMORY, and the fourth that a
    // folder does too. The third keeps the name's own spelling, so a lookup by this key has to
    // ignore letter case. With none of the three the key is empty.
    const Case cases[] = {
        {"Sales", dir + "/./", "", emCanonicalFolder(dir)},
        {"MEMORY", "", dir + "/../Data/x.edb", emCanonicalFolder(dir) + "/x.edb"},
        {"Memory", "", "", "Memory"},
        {"MEMORY", dir, "", emCanonicalFolder(dir)},
        {"Sales", "", "", ""},
    };
    for (const Case& c : cases) {
        // The database is never opened: the key comes from its properties alone, so it can be
        // worked out before any manager exists.
        std::unique_ptr<TEmberDatabase> db(rtl::CreateComponent<TEmberDatabase>(nullptr));
        db->SetDatabaseName(c.name);
        db->SetDirectory(c.directory);
        // Set last and empty in the fourth case, where the directory must survive it.
        db->SetDatabaseFileName(c.file);
        EXPECT_EQ(emDatabaseKey(*db), c.key) << c.name << " " << c.directory << " " << c.file;
    }
}

}  // namespace
