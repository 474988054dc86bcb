// The data manager's table files and table operations: creating a table
// (record id, indexes, name limits, golden bytes), opening tables of other
// versions, damaged and stale index files, deleting and renaming tables, and
// the registry of data managers.

#include "DataManagerTestUtil.h"

#include "engine/ETblByteOrder.h"
#include "storage/ETblError.h"
#include "storage/ETblHash.h"

#include <functional>

namespace {

using namespace dmtest;

// Creates a table with the catalog fields and releases the data manager at once, so a later open
// starts from what the store holds. Each entry of extra gives an index name, its key fields and
// its options; automatic indexes are added only when autoIndexes is set.
void CreateCatalog(const Store& s, const std::string& table, bool autoIndexes = false,
                   const std::vector<std::tuple<std::string, std::string, rtl::TIndexOptions>>& extra = {}) {
    rtl::TFieldDefs fields;
    CatalogFields(fields);
    rtl::TIndexDefs defs;
    for (const auto& [name, keys, options] : extra) defs.Add(name, keys, options);
    auto dm = s.Dm(table);
    dm->CreateTable(fields, defs, autoIndexes, 1000);
    dm.reset();
}

// Folds only the letters A to Z and passes other bytes through unchanged, so the result does not
// depend on the locale.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Builds a name slot of the current layout: a length byte, the characters, then zeros up to 256
// bytes. "ID" gives the byte 2, the two letters and 253 zeros. A name over 255 characters does not
// fit, because the length byte would wrap and resize would cut the text.
std::string Name256(const std::string& n) {
    std::string out(1, static_cast<char>(n.size()));
    out += n;
    out.resize(256, '\0');
    return out;
}

// ---------------------------------------------------------------------------

TEST(DataManagerCreate, GoldenBytesOfANewThreeFieldTable) {
    // Creates an empty table, then rebuilds both files byte by byte by hand and compares them
    // whole. A change in field order, padding or name slot size shows up here even if reading and
    // writing still agree with each other.
    Store s(Kind::Folder);
    rtl::TFieldDefs fields;
    fields.Add("ID", rtl::ftAutoInc);
    fields.Add("Name", rtl::ftString, 10, true);
    fields.Add("Age", rtl::ftInteger);
    fields.Add("Born", rtl::ftDate);
    rtl::TIndexDefs defs;
    defs.Add("ByName", "Name", rtl::ixCaseInsensitive);
    auto dm = s.Dm("People");
    dm->CreateTable(fields, defs, false, 1000);
    dm.reset();

    namespace bo = byteorder;
    std::string dat;
    // Header of the current layout, 284 bytes: last record id at 0, record id name at 4, field
    // count at 260, record count at 264, version at 268, then two four-byte values. The field
    // count is 3 although four fields were defined, because ID becomes the record id and gets no
    // field header.
    bo::PutInt32(dat, 0);
    dat += Name256("ID");
    bo::PutInt32(dat, 3);
    bo::PutInt32(dat, 0);
    // The version 4.5 as a little-endian double. The length is passed explicitly because the
    // literal contains zero bytes, at which a plain string constructor would stop.
    dat += std::string("\0\0\0\0\0\0\x12\x40", 8);
    dat += std::string("\xF0\0\0\0", 4);
    bo::PutInt32(dat, 0);
    // Name, type number, stored size and required flag of each field header. The string of 10
    // characters is stored in 11 bytes; the integer takes 4 and the date 8.
    const std::tuple<const char*, int, int, bool> fieldRows[] = {
        {"Name", 1, 11, true}, {"Age", 3, 4, false}, {"Born", 9, 8, false}};
    for (const auto& [name, type, size, required] : fieldRows) {
        dat += Name256(name);
        dat += static_cast<char>(type);
        dat += std::string(2, '\0');
        bo::PutInt32(dat, size);
        dat += required ? '\1' : '\0';
        dat += std::string(3, '\0');
    }
    // 284 header bytes plus three field headers of 256 + 1 + 2 + 4 + 1 + 3 = 267 bytes each: 284 +
    // 801 = 1085. Checking the size first separates a mistake in the expected bytes from a wrong
    // file.
    ASSERT_EQ(dat.size(), 1085u);
    EXPECT_EQ(ReadAll(s.Folder() + "/People.dat"), dat);

    std::string idx;
    // The index file starts with a stamp that is compared with the table's on open, the number of
    // definitions, and the version. The definitions follow from offset 16.
    bo::PutInt32(idx, 0);
    bo::PutInt32(idx, 2);
    idx += std::string("\0\0\0\0\0\0\x12\x40", 8);
    idx += Name256("@ID");
    bo::PutInt32(idx, 1);
    // Key fields are stored as positions in the field header list. The record id has no field
    // header, so -1 stands for it; the 0 in the next definition is Name, the first header.
    bo::PutInt32(idx, -1);
    idx += std::string("\x01\x00\x00\x00\x02", 5);  // ascending, case, all-ci, all-desc, ixUnique
    idx += Name256("ByName");
    bo::PutInt32(idx, 1);
    bo::PutInt32(idx, 0);
    idx += std::string("\x01\x01\x01\x00\x08", 5);  // ascending, case-insensitive, ixCaseInsensitive
    // The expected bytes end with the last definition: an index array holds one entry of four
    // bytes per record, and a new table has no records.
    EXPECT_EQ(ReadAll(s.Folder() + "/People.idx"), idx);
    // No BLOB field: only the two files.
    EXPECT_FALSE(std::filesystem::exists(s.Folder() + "/People.bif"));
    EXPECT_FALSE(std::filesystem::exists(s.Folder() + "/People.bdf"));
}

TEST(DataManagerCreate, RecordIdFieldAndIndexOrder) {
    Store s(Kind::Folder);
    {
        // No AutoInc field is defined here, so the table has to make up a hidden record id of its
        // own.
        rtl::TFieldDefs fields;
        fields.Add("Name", rtl::ftString, 10);
        fields.Add("Code", rtl::ftBytes, 4);
        fields.Add("Age", rtl::ftInteger);
        rtl::TIndexDefs defs;
        // A definition whose name starts with "@" is dropped, since that prefix belongs to the
        // automatic indexes. The expected list below has no "@Ignored", although the definition
        // itself names a valid field.
        defs.Add("@Ignored", "Age", {});
        auto dm = s.Dm("Hidden");
        dm->CreateTable(fields, defs, true, 1000);
        dm.reset();
        rtl::TFieldDefs two;
        // The first AutoInc field becomes the visible record id, and the second one has to be
        // stored as an ordinary field.
        two.Add("ID", rtl::ftAutoInc);
        two.Add("Other", rtl::ftAutoInc);
        dm = s.Dm("Visible");
        dm->CreateTable(two, rtl::TIndexDefs(), false, 1000);
        dm.reset();
    }
    {
        Cursor c(s, "Hidden");
        ASSERT_EQ(c.status, 0);
        const TableHeaderType& h = c->Table().tableHeader;
        EXPECT_EQ(h.AutoIncFlag, emAutoIncHidden);
        // The hidden name is "id" followed by more characters that the test does not fix, so only
        // the prefix and the length are checked.
        ASSERT_GT(h.RecordIdFieldName.size(), 2u);
        EXPECT_EQ(h.RecordIdFieldName.substr(0, 2), "id");
        EXPECT_EQ(h.FieldCount, 3);
        std::vector<std::string> names;
        for (const IndexHeaderType& d : c->IndexList()) names.push_back(d.Name);
        // The record id index comes first, then the automatic ones in field order. A string field
        // gets two, "@@Name" and "@Name", and the integer gets one. Code is a Bytes field, which
        // cannot be indexed, so it has none.
        EXPECT_EQ(names, (std::vector<std::string>{"@" + h.RecordIdFieldName, "@@Name", "@Name", "@Age"}));
    }
    Cursor c(s, "Visible");
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c->Table().tableHeader.AutoIncFlag, emAutoIncVisible);
    EXPECT_EQ(c->Table().tableHeader.RecordIdFieldName, "ID");
    ASSERT_EQ(c->Table().tableHeader.FieldCount, 1);
    // A further AutoInc field is a plain 4-byte integer.
    EXPECT_EQ(c->Table().fieldHeaderList[0].FieldType, rtl::ftInteger);
    EXPECT_EQ(c->Table().fieldHeaderList[0].Size, 4);
    // The record id is found under -1, the same number that the index file stores as the key of
    // its index.
    EXPECT_EQ(c->InternalGetFieldNo("id", true), -1);
}

TEST(DataManagerCreate, NameRules) {
    Store s(Kind::Folder);
    // 253 is the longest name that still fits its slot with the "@@" prefix of an automatic index:
    // 2 + 253 = 255 characters, plus the length byte makes 256. The two strings sit on either side
    // of that limit.
    const std::string n253(253, 'f'), n254(254, 'f');
    struct Case {
        std::string field;
        std::string index;
        std::string message;
    };
    const std::string tail =
        "Make sure that the name doen't contain a period (.),bracket ([]) leading or trailing space, or "
        "non-printable character such as a carriage return";
    const Case cases[] = {
        {n253, "", ""},
        {n254, "", "Field name must have <= 253 chars. Please shorten field name \"" + n254 + "\""},
        {"A", n254, "Index name must have <= 253 chars. Please shorten index name \"" + n254 + "\""},
        {"A", "-", "Index name cannot be not blank. Please set non-blank index name."},
        {"a.b", "", "Invalid field name \"a.b\". " + tail},
        {" a", "", "Invalid field name \" a\". " + tail},
        {"A", "x]", "Invalid index name \"x]\". " + tail},
    };
    int k = 0;
    for (const Case& c : cases) {
        rtl::TFieldDefs fields;
        fields.Add(c.field, rtl::ftInteger);
        rtl::TIndexDefs defs;
        // The index text "-" marks a definition that has key fields but no name, while an empty
        // text means no index at all. An empty name given to Add could not tell these two cases
        // apart in the table of cases.
        if (c.index == "-") defs.AddIndexDef().SetFields(c.field);
        else if (!c.index.empty()) defs.Add(c.index, "A", {});
        // Each case gets its own table name, so that the file check below cannot be satisfied by a
        // file from an earlier case.
        const std::string table = "N" + rtl::IntToStr(++k);
        auto dm = s.Dm(table);
        std::string got;
        try {
            dm->CreateTable(fields, defs, false, 1000);
        } catch (const rtl::Exception& e) {
            got = e.Message();
        }
        dm.reset();
        EXPECT_EQ(got, c.message) << k;
        // The data file must exist exactly when no message was expected: names are checked before
        // anything is written, so a refused table leaves no data file.
        EXPECT_EQ(std::filesystem::exists(s.Folder() + "/" + table + ".dat"), c.message.empty()) << k;
    }
}

// ---------------------------------------------------------------------------
// Versions.

std::vector<std::string> IndexNames(const TEmberDataManager& dm) {
    // Keeps the order of the index list, so comparing the result with an expected list also checks
    // the position of each index. Index 0 is the record id index.
    std::vector<std::string> names;
    for (const IndexHeaderType& d : dm.IndexList()) names.push_back(d.Name);
    return names;
}

// A table in the old layout: Name String 10 (or the name given), Age Integer,
// two records.
std::string OldTable(double version = 2.2, const std::string& nameField = "Name") {
    namespace bo = byteorder;
    // Writes the old layout by hand, since the code under test creates tables only in the current
    // one. The header takes 56 bytes and each field header 32, so with two fields the records
    // start at 120. The version is a parameter because it decides whether an open keeps the layout
    // or converts the table.
    std::string d;
    // The last record id, equal to the id of the second record below. A new record therefore gets
    // the id 3.
    bo::PutInt32(d, 2);
    std::string idName(24, '\0');
    idName[0] = 2;
    idName[1] = 'I';
    idName[2] = 'D';
    d += idName;
    // Field count at offset 28 and record count at 32. The test that inserts a record reads offset
    // 32 again to see the count go from 2 to 3.
    bo::PutInt32(d, 2);
    bo::PutInt32(d, 2);
    bo::PutInt32(d, 0);
    // The version lands at offset 40 here and at 268 in the current layout, because the name slot
    // before it is shorter.
    bo::PutDouble(d, version);
    d += std::string("\xF0\0\0\x07", 4);
    bo::PutInt32(d, 7);
    // Appends one field header: a slot of 21 bytes (length byte and up to 20 characters), the
    // type, two zeros, the size and four more zeros, 32 bytes together. A name over 20 characters
    // would be copied past the end of the slot.
    auto field = [&d](const std::string& name, int type, int size) {
        std::string slot(21, '\0');
        slot[0] = static_cast<char>(name.size());
        std::memcpy(slot.data() + 1, name.data(), name.size());
        d += slot;
        d += static_cast<char>(type);
        d += std::string(2, '\0');
        bo::PutInt32(d, size);
        d += std::string(4, '\0');
    };
    field(nameField, 1, 11);
    field("Age", 3, 4);
    // fieldDataSize 15, bitmap 1 byte, trailer 32: records of 47 bytes.
    for (int r = 1; r <= 2; ++r) {
        std::string rec(47, '\0');
        // The names run against the record order, so a name index that merely lists the records as
        // they are stored is noticed.
        const std::string name = r == 1 ? "Zed" : "Amy";
        std::memcpy(rec.data(), name.data(), name.size());
        const std::int32_t age = 30 + r;
        std::memcpy(rec.data() + 11, &age, 4);
        // The record id sits at offset 15, straight after the 11 bytes of Name and the 4 of Age.
        // The first record has the id 1 although its position is 0.
        std::memcpy(rec.data() + 15, &r, 4);
        d += rec;
    }
    return d;
}

TEST(DataManagerVersions, OlderTableOpensAndKeepsItsLayout) {
    Store s(Kind::Folder);
    const std::string old = OldTable();
    // 56 + 64 + 94 = 214 bytes. This guards the hand-made table itself, so that a slip in it is
    // not taken for a failed open.
    ASSERT_EQ(old.size(), 56u + 2 * 32 + 2 * 47);
    WriteAll(s.Folder() + "/Old.dat", old);
    {
        Cursor c(s, "Old");
        ASSERT_EQ(c.status, 0);
        EXPECT_DOUBLE_EQ(c->Table().tableHeader.Version, 2.2);
        EXPECT_EQ(c->Table().headerSize, 120);
        EXPECT_EQ(c->Table().recordSize, 47);
        c->AddIndex("ByName", "Name", {}, "", "", false);
        std::vector<std::uint8_t> rec(47);
        std::memcpy(rec.data(), "Bob", 3);
        // The id has to be in the record image before the insert, since the image is what gets
        // stored. The table's last id is 2, so this record gets 3 and lands at position 2.
        c->AssignNewRecordId(rec.data());
        c->InsertRecord(rec.data(), 1);
        const TemIntArray& byName = c->IndexArray(1);
        // Index arrays hold record positions counted from 0, not record ids. Sorted by name, Amy
        // at 1, Bob at 2 and Zed at 0 give the array 1, 2, 0.
        EXPECT_EQ(byName.Items[0], 1);  // Amy
        EXPECT_EQ(byName.Items[1], 2);  // Bob
        EXPECT_EQ(byName.Items[2], 0);  // Zed
    }
    const std::string after = ReadAll(s.Folder() + "/Old.dat");
    // The header still takes 120 bytes and the third record adds 47, giving 261. A silent change
    // to the current layout would show here as a longer header.
    ASSERT_EQ(after.size(), 120u + 3 * 47);
    EXPECT_DOUBLE_EQ(byteorder::GetDouble(after, 40), 2.2);
    EXPECT_EQ(byteorder::GetInt32(after, 32), 3);
    EXPECT_EQ(byteorder::GetInt32(after, 0), 3);  // last record id
    // The index file names its indexes in 21-byte slots.
    const std::string idx = ReadAll(s.Folder() + "/Old.idx");
    EXPECT_EQ(idx.substr(16, 4), std::string("\x03@ID", 4));
    // The key count follows the name slot directly, so it is at 16 + 21 = 37. With 256-byte slots
    // it would be at 272.
    EXPECT_EQ(byteorder::GetInt32(idx, 16 + 21), 1);
}

TEST(DataManagerVersions, TablesBelow2199AreConvertedThroughANewFile) {
    Store s(Kind::Folder);
    WriteAll(s.Folder() + "/Conv.dat", OldTable(2.0));
    // Runs twice: the first open converts the table and the second reads the converted files. Both
    // have to show the same records, layout and indexes, which proves that the result of the
    // conversion reached the disk.
    auto check = [&s](bool first) {
        Cursor c(s, "Conv");
        ASSERT_EQ(c.status, 0);
        EXPECT_DOUBLE_EQ(c->Table().tableHeader.Version, 4.5);
        // Two fields in the current layout give a header of 284 + 534 = 818 bytes, against 120
        // before. The records keep their 47 bytes.
        EXPECT_EQ(c->Table().headerSize, 284 + 2 * 267);
        ASSERT_EQ(c->Table().tableHeader.RecordCount, 2);
        std::vector<std::string> names;
        for (const IndexHeaderType& d : c->IndexList()) names.push_back(d.Name);
        EXPECT_NE(std::find(names.begin(), names.end(), "@@Name"), names.end()) << first;
        const std::uint8_t* r = c->GetRecord(1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r)), "Amy");
        // Amy keeps the id 2 at position 1: the conversion copies the ids instead of numbering the
        // records again.
        EXPECT_EQ(c->Table().GetRecordId(c->GetRecord(1)), 2);
        ExpectIndexesInOrder(*c.dm);
    };
    check(true);
    const std::string dat = ReadAll(s.Folder() + "/Conv.dat");
    // 818 header bytes and two records of 47 make 912.
    EXPECT_EQ(dat.size(), 284u + 2 * 267 + 2 * 47);
    EXPECT_DOUBLE_EQ(byteorder::GetDouble(dat, 268), 4.5);
    EXPECT_FALSE(std::filesystem::exists(s.Folder() + "/Conv.$cv"));
    check(false);
    // Read-only: a missing index file fails the open; with one, the
    // conversion is refused and nothing stays open.
    WriteAll(s.Folder() + "/Ro.dat", OldTable(2.0));
    {
        Cursor ro(s, "Ro", "", true);
        EXPECT_EQ(ro.status, emOpenFailed);
    }
    // An empty index file is enough to get past the check that failed above, so the open goes on
    // to the conversion and raises there instead of returning a status.
    WriteAll(s.Folder() + "/Ro.idx", "");
    std::string message;
    try {
        Cursor ro(s, "Ro", "", true);
    } catch (const rtl::Exception& e) {
        message = e.Message();
    }
    EXPECT_EQ(message, "Error in TEmberDataManager.ConvertToCurrentTable - table is in ReadOnly mode!");
    // The refused open must also undo its own bookkeeping: no dataset stays counted and no file
    // stays open, otherwise the next open of this table would find a half-open data manager.
    auto dm = s.Dm("Ro");
    EXPECT_EQ(dm->DatasetCount(), 0);
    EXPECT_FALSE(dm->IsOpen());
    dm.reset();
    EXPECT_EQ(ReadAll(s.Folder() + "/Ro.dat"), OldTable(2.0));
}

// Files by name, with a rename that can be made to fail and a crash (an
// exception, nothing done) before the n-th change.
struct FileOpsDouble {
    std::map<std::string, std::string> files;
    // Rename returns false for this source name, as a file system does when it refuses. Unlike a
    // crash, the caller then still runs and can clean up.
    std::string failRenameOf;
    // The number of changes still allowed before Crash is thrown. The value -1 switches the crash
    // off, because Change neither throws nor counts down below zero.
    int changesBeforeCrash = -1;
    struct Crash {};

    // Called at the start of Delete and Rename, before they touch the map, so a crash leaves the
    // files as they were before that step. Exists changes nothing and is not counted. With a value
    // of 2, two changes go through and the third throws.
    void Change() {
        if (changesBeforeCrash == 0) throw Crash{};
        if (changesBeforeCrash > 0) --changesBeforeCrash;
    }
    // The returned functions keep a pointer to this object, so it has to outlive them and must not
    // be moved while they are in use.
    TemFileOps Ops() {
        TemFileOps ops;
        ops.Exists = [this](const std::string& n) { return files.count(n) != 0; };
        ops.Delete = [this](const std::string& n) {
            Change();
            return files.erase(n) != 0;
        };
        ops.Rename = [this](const std::string& from, const std::string& to) {
            Change();
            // A refused rename leaves both names untouched, and a missing source counts as
            // refused. It still uses up one change, as Change has already run.
            if (from == failRenameOf || files.count(from) == 0) return false;
            // An existing target is overwritten without a warning, so a lost old file shows up in
            // the contents that the tests compare.
            files[to] = files[from];
            files.erase(from);
            return true;
        };
        return ops;
    }
};

TEST(DataManagerVersions, ReplacingTheTableFileAlwaysLeavesACompleteOne) {
    const std::map<std::string, std::string> start{{"T.dat", "old"}, {"T.$cv", "new"}, {"T.$bk", "stale"}};
    // A crash before each change, and after the last: the open that follows
    // finds the old file or the new one, and no backup beside it.
    for (int crash = 0; crash <= 5; ++crash) {
        SCOPED_TRACE(crash);
        FileOpsDouble d;
        d.files = start;
        // Lets this many changes through and crashes at the next one. The replacement needs at
        // most four, so the values 4 and 5 let it finish: with 4 the counter reaches zero, but no
        // fifth change comes to throw.
        d.changesBeforeCrash = crash;
        bool done = false;
        try {
            done = emReplaceFile(d.Ops(), "T.dat", "T.$cv", "T.$bk");
        } catch (const FileOpsDouble::Crash&) {
        }
        // Recovery stands for the next start of the program, so it has to run without the
        // simulated crash.
        d.changesBeforeCrash = -1;
        emRecoverReplacedFile(d.Ops(), "T.dat", "T.$bk", false);
        ASSERT_EQ(d.files.count("T.dat"), 1u);
        const std::string& dat = d.files["T.dat"];
        EXPECT_TRUE(dat == "old" || dat == "new") << dat;
        EXPECT_EQ(d.files.count("T.$bk"), 0u);
        // Once the replacement has finished, recovery must not bring the old contents back. Below
        // 4 either content is accepted, because the crash may fall before or after the new file
        // takes its name.
        if (crash >= 4) {
            EXPECT_TRUE(done);
            EXPECT_EQ(dat, "new");
        }
    }
    // A failed rename puts the old file back.
    for (const std::string failing : {"T.dat", "T.$cv"}) {
        SCOPED_TRACE(failing);
        FileOpsDouble d;
        d.files = start;
        d.failRenameOf = failing;
        EXPECT_FALSE(emReplaceFile(d.Ops(), "T.dat", "T.$cv", "T.$bk"));
        EXPECT_EQ(d.files["T.dat"], "old");
        EXPECT_EQ(d.files.count("T.$bk"), 0u);
    }
    // Read-only: a missing file is restored, a stale backup is left alone.
    FileOpsDouble d;
    d.files = {{"T.$bk", "old"}};
    emRecoverReplacedFile(d.Ops(), "T.dat", "T.$bk", true);
    EXPECT_EQ(d.files, (std::map<std::string, std::string>{{"T.dat", "old"}}));
    // Now the table file and a backup exist side by side. A read-only open may not delete, so both
    // entries remain, whereas the writable recovery above removes the backup.
    d.files["T.$bk"] = "stale";
    emRecoverReplacedFile(d.Ops(), "T.dat", "T.$bk", true);
    EXPECT_EQ(d.files.size(), 2u);
}

TEST(DataManagerVersions, InterruptedConversionIsRecoveredOnOpen) {
    Store s(Kind::Folder);
    const std::string dir = s.Folder() + "/";
    // As after a crash between the two renames: the old table in its backup,
    // the converted file still under its temporary name.
    WriteAll(dir + "Conv.$bk", OldTable(2.0));
    WriteAll(dir + "Conv.$cv", "partial");
    {
        Cursor c(s, "Conv");
        ASSERT_EQ(c.status, 0);
        EXPECT_DOUBLE_EQ(c->Table().tableHeader.Version, 4.5);
        // Amy at position 1 shows that the records come from the backup and not from the file with
        // the partial contents, which a recovery must not take for a finished conversion.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->GetRecord(1))), "Amy");
    }
    for (const char* gone : {"Conv.$bk", "Conv.$cv"}) EXPECT_FALSE(std::filesystem::exists(dir + gone)) << gone;
    // The old file cannot move to its backup name (a directory holds it):
    // the conversion fails and leaves the old file whole.
    WriteAll(dir + "Ro.dat", OldTable(2.0));
    // The entry inside keeps the directory from being removed by a plain delete, so the backup
    // name stays taken.
    std::filesystem::create_directories(dir + "Ro.$bk/inside");
    EXPECT_THROW(Cursor(s, "Ro"), rtl::Exception);
    EXPECT_EQ(ReadAll(dir + "Ro.dat"), OldTable(2.0));
    EXPECT_FALSE(std::filesystem::exists(dir + "Ro.$cv"));
    // With the name free again the same file converts normally, which proves that the failed
    // attempt left it usable.
    std::filesystem::remove_all(dir + "Ro.$bk");
    Cursor c(s, "Ro");
    EXPECT_EQ(c.status, 0);
    EXPECT_DOUBLE_EQ(c->Table().tableHeader.Version, 4.5);
}

TEST(DataManagerVersions, ConversionAddsAutomaticIndexesForLongFieldNames) {
    // "@@" + the name exceeds the 20 characters of the old layout's index
    // names, but the indexes belong to the converted table.
    for (const std::string field : {"NineteenCharsLongXX", "TwentyCharactersLong"}) {
        SCOPED_TRACE(field);
        Store s(Kind::Folder);
        WriteAll(s.Folder() + "/Conv.dat", OldTable(2.0, field));
        // The first pass converts the table and creates the indexes, the second reads them back
        // from the index file.
        for (int pass = 0; pass < 2; ++pass) {
            Cursor c(s, "Conv");
            ASSERT_EQ(c.status, 0);
            EXPECT_DOUBLE_EQ(c->Table().tableHeader.Version, 4.5);
            const std::vector<std::string> names = IndexNames(*c.dm);
            EXPECT_NE(std::find(names.begin(), names.end(), "@@" + field), names.end()) << pass;
            ExpectIndexesInOrder(*c.dm);
        }
    }
}

TEST(DataManagerVersions, OldLayoutIndexFallbackFitsLongAutomaticNames) {
    const std::string field = "TwentyCharactersLong";
    Store s(Kind::Folder);
    WriteAll(s.Folder() + "/Old.dat", OldTable(2.2, field));
    const std::string path = s.Folder() + "/Old.idx";
    {
        Cursor c(s, "Old");
        ASSERT_EQ(c.status, 0);
        c->AddIndex("@Age", "Age", {}, "", "", false);
    }
    // Two "@" definitions, then a third the file ends before: the fallback
    // recreates the automatic indexes.
    std::string idx = ReadAll(path);
    // Removes the arrays from the end of the file: two indexes times two records times four bytes,
    // 16 bytes. The two definitions before them stay whole.
    idx.resize(idx.size() - 2 * 2 * 4);
    // Byte 4 is the low byte of the definition count. Claiming three makes the reader look for a
    // definition beyond the end of the file.
    idx[4] = 3;
    WriteAll(path, idx);
    // Version 2.2 keeps the old layout, so index names are cut to 20 characters: "@@" leaves room
    // for 18 characters of the field name and "@" for 19. The two results still differ, which
    // matters because index names must be unique.
    const std::vector<std::string> expected{"@ID", "@@TwentyCharactersLo", "@TwentyCharactersLon", "@Age"};
    for (int pass = 0; pass < 2; ++pass) {
        Cursor c(s, "Old");
        ASSERT_EQ(c.status, 0);
        EXPECT_DOUBLE_EQ(c->Table().tableHeader.Version, 2.2);
        EXPECT_EQ(IndexNames(*c.dm), expected) << pass;
        ExpectIndexesInOrder(*c.dm);
        // In the first pass this reads the file that the fallback has just rewritten. The second
        // pass then opens it normally and has to find the same names, cut in the same way.
        EXPECT_EQ(DecodeIndexFile(ReadAll(path), c->Table()).State, TIndexFileContents::ifsValid);
    }
}

TEST(DataManagerVersions, AnOpenThatRaisesLeavesNoDataManagerBehind) {
    Store s(Kind::Folder);
    WriteAll(s.Folder() + "/Ro.dat", OldTable(2.0));
    WriteAll(s.Folder() + "/Ro.idx", "");
    // Takes the registry lock for as long as the count is read. The guard is released on return,
    // before the next open needs the registry.
    auto registered = [] {
        TemLockGuard guard(emDataManagersLock());
        return emDataManagers().Count();
    };
    const int before = registered();
    EXPECT_THROW(Cursor(s, "Ro", "", true), rtl::Exception);
    // Compares with the count from before instead of zero, so the test depends only on what this
    // open adds and fails to remove.
    EXPECT_EQ(registered(), before);
}

TEST(DataManagerVersions, NewerVersionFailsTheOpenWithItsMessage) {
    Store s(Kind::Folder);
    CreateCatalog(s, "Future");
    std::string dat = ReadAll(s.Folder() + "/Future.dat");
    std::string v;
    byteorder::PutDouble(v, 4.6);
    // Offset 268 holds the version in the current layout. Only these eight bytes change, so the
    // version alone makes the open fail.
    dat.replace(268, 8, v);
    WriteAll(s.Folder() + "/Future.dat", dat);
    {
        Cursor c(s, "Future");
        EXPECT_EQ(c.status, emOpenFailed);
        EXPECT_EQ(c.ds.GetActive(), false);
    }
    auto dm = s.Dm("Future");
    std::string message;
    try {
        // Opening through a dataset reports only a status. Calling the data manager directly lets
        // the exception through, so the message can be compared.
        dm->OpenFiles(false);
    } catch (const rtl::Exception& e) {
        message = e.Message();
    }
    // Closes whatever the failed open had already opened. The check at the end then finds no open
    // file in the store.
    dm->CloseFiles();
    dm.reset();
    EXPECT_EQ(message,
              "Error in TEmberDataManager.OpenTable - Invalid db engine version in file Future.dat (version = 4.60, "
              "internalCurrentVersion = 4.50) !");
    EXPECT_TRUE(s.FileSystem()->OpenFiles().empty());
}

// ---------------------------------------------------------------------------
// Index files.

void FillCatalog(const Store& s, const std::string& table, int count) {
    Cursor c(s, table);
    ASSERT_EQ(c.status, 0);
    for (int i = 0; i < count; ++i) {
        // Multiplying by 37 and taking the remainder spreads the names: with a count of 40 the
        // records get name0, name37, name34 and so on. Ages repeat after 17 records, so the age
        // index also has to order equal keys.
        Row r{0, "name" + rtl::IntToStr((i * 37) % count), (i * 11) % 17, i * 0.5};
        // Continues from the last id in the table header, so the records get distinct ids even if
        // the table is not empty.
        r.Id = c->Table().tableHeader.LastRecordId + 1;
        auto img = MakeImage(*c.dm, r);
        c->InsertRecord(img.data(), 0);
    }
}

TEST(DataManagerIndexFile, DamagedFilesFallBackToTheDefaultIndexes) {
    struct Case {
        const char* what;
        // Cuts or damages the file's bytes.
        std::string (*damage)(std::string);
        std::vector<std::string> expected;
    };
    const std::vector<std::string> plain{"@ID"};
    const std::vector<std::string> automatic{"@ID", "@@Name", "@Name", "@Age", "@Score"};
    // Definitions: "@ID" at 16, "@@Name" next; each 256 + 4 + 4n + 2 + 3 bytes.
    const Case cases[] = {
        {"ten bytes", [](std::string b) { return b.substr(0, 10); }, plain},
        {"no definitions", [](std::string b) { b[4] = 0; b[5] = b[6] = b[7] = 0; return b; }, plain},
        {"empty first name", [](std::string b) { b[16] = 0; return b; }, plain},
        {"bad key field in the third", [](std::string b) {
             // A definition with one key field takes 269 bytes. The third starts at 16 + 538 =
             // 554, and its key field number follows the name slot and the key count, at 554 + 260
             // = 814. It becomes 99, which is no field of this table.
             const std::size_t def = 256 + 4 + 4 + 5;
             b.replace(16 + 2 * def + 260, 4, std::string("\x63\0\0\0", 4));
             return b;
         }, automatic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store s(Kind::Folder);
        // The custom index comes on top of the automatic ones. It is missing from every expected
        // list, because the fallback creates only default indexes and does not keep definitions
        // from a damaged file.
        CreateCatalog(s, "T", true, {{"Custom", "Age;Name", {}}});
        FillCatalog(s, "T", 40);
        const std::string path = s.Folder() + "/T.idx";
        WriteAll(path, c.damage(ReadAll(path)));
        {
            Cursor cur(s, "T");
            ASSERT_EQ(cur.status, 0);
            // Damage in the file header or in the first definition leaves only the record id
            // index. In the last case "@@Name" was still readable before the damage, and the
            // automatic indexes are created again as well.
            EXPECT_EQ(IndexNames(*cur.dm), c.expected);
            ExpectIndexesInOrder(*cur.dm);
            // Rewritten at once: the file decodes whole again.
            TIndexFileContents back = DecodeIndexFile(ReadAll(path), cur->Table());
            EXPECT_EQ(back.State, TIndexFileContents::ifsValid);
            EXPECT_EQ(back.indexList.size(), c.expected.size());
        }
    }
}

TEST(DataManagerIndexFile, StaleStampKeepsDefinitionsAndRebuildsArrays) {
    Store s(Kind::Folder);
    CreateCatalog(s, "T", false, {{"ByAge", "Age", rtl::ixDescending}});
    FillCatalog(s, "T", 50);
    const std::string path = s.Folder() + "/T.idx";
    std::string idx = ReadAll(path);
    const std::int32_t stamp = byteorder::GetInt32(idx, 0);
    EXPECT_EQ(stamp, 50);
    // An older stamp, and arrays scrambled to show they are not used.
    std::string older;
    // The stamp is 50 after 50 inserts; 49 looks like an index file written before the last change
    // to the table. The definitions stay readable, so they can be kept, unlike in a damaged file.
    byteorder::PutInt32(older, stamp - 1);
    idx.replace(0, 4, older);
    // The arrays form the end of the file: two indexes with 50 entries of four bytes, 400 bytes in
    // all.
    const std::size_t arrays = idx.size() - 2 * 50 * 4;
    for (int k = 0; k < 100; ++k) {
        std::string n;
        // Both arrays are filled with 49 down to 0. The entries are valid record positions, so
        // only the stamp tells the reader that they cannot be used.
        byteorder::PutInt32(n, 49 - (k % 50));
        idx.replace(arrays + 4 * static_cast<std::size_t>(k), 4, n);
    }
    WriteAll(path, idx);
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(IndexNames(*c.dm), (std::vector<std::string>{"@ID", "ByAge"}));
    ExpectIndexesInOrder(*c.dm);
    // The ids were given in insert order, so a rebuilt record id index starts with record 0. Had
    // the stored array been used, this would be 49.
    EXPECT_EQ(c->IndexArray(0).Items[0], 0);
}

// ---------------------------------------------------------------------------
// Delete and rename in every kind of store.

class DataManagerStores : public ::testing::TestWithParam<Kind> {};

TEST_P(DataManagerStores, CreateRenameDelete) {
    Store s(GetParam());
    // The kind is part of the table names, so the three runs of this test use different tables.
    const std::string prefix = std::string("RD") + KindName(GetParam());
    const std::string a = prefix + "A", b = prefix + "B";
    CreateCatalog(s, a);
    CreateCatalog(s, b);
    // Only the second table gets records. After the rename below, the record count shows which
    // table's files are there: 0 for the first, 3 for the second.
    FillCatalog(s, b, 3);
    auto exists = [&s](const std::string& n) { return s.Manager()->FileExists(n, 0); };
    ASSERT_TRUE(exists(a + ".dat") && exists(a + ".idx"));
    EXPECT_FALSE(exists(a + ".bif") || exists(a + ".bdf"));

    // A change of letter case only renames.
    auto dm = s.Dm(a);
    // Old and new name mean the same table here, as names are compared without regard to case.
    // Deleting the target first, as for a rename onto another table, would destroy the table
    // itself.
    dm->RenameTable(Lower(a));
    EXPECT_EQ(dm->TableName(), Lower(a));
    dm.reset();
    {
        Cursor c(s, a);
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(c->Table().tableHeader.RecordCount, 0);
    }
    // Renaming onto another table replaces its files.
    dm = s.Dm(a);
    dm->RenameTable(b);
    dm.reset();
    // The renamed table's files must be gone under the old name: they were moved, not copied.
    EXPECT_FALSE(exists(a + ".dat") || exists(a + ".idx"));
    {
        Cursor c(s, b);
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(c->Table().tableHeader.RecordCount, 0);
    }
    dm = s.Dm(b);
    dm->DeleteTable();
    dm.reset();
    EXPECT_FALSE(exists(b + ".dat") || exists(b + ".idx"));
    Cursor gone(s, b);
    // A missing table has its own status, distinct from emOpenFailed, which means that the table
    // is there but cannot be opened.
    EXPECT_EQ(gone.status, emOpenNoTable);
}

TEST(DataManagerDelete, ConversionBackupGoesWithTheTable) {
    Store s(Kind::Folder);
    CreateCatalog(s, "T");
    // As an interrupted conversion leaves it: the old file under the backup name.
    WriteAll(s.Folder() + "/T.$bk", ReadAll(s.Folder() + "/T.dat"));
    auto dm = s.Dm("T");
    dm->DeleteTable();
    dm.reset();
    // If the backup stayed, the next open would take the missing data file for an interrupted
    // conversion and restore it, so the deleted table would come back.
    EXPECT_FALSE(s.Manager()->FileExists("T.$bk", 0));
    Cursor gone(s, "T");
    EXPECT_EQ(gone.status, emOpenNoTable);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DataManagerStores, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

// ---------------------------------------------------------------------------
// The registry.

TEST(DataManagerSharing, OneDataManagerPerTableNameAndStore) {
    Store s1(Kind::Folder), s2(Kind::Folder);
    auto a = s1.Dm("Customers");
    // The lookup ignores letter case. The handle a keeps the data manager alive during these
    // calls, so each one returns the same instance.
    EXPECT_EQ(s1.Dm("CUSTOMERS"), a);
    EXPECT_EQ(s1.Dm("customers"), a);
    auto b = s2.Dm("Customers");
    // Another store with the same table name gets its own data manager, since the two names stand
    // for different files.
    EXPECT_NE(b, a);
    a.reset();
    b.reset();
    // The registry does not keep a data manager alive by itself: once the last handle is gone, its
    // entry goes too.
    EXPECT_TRUE(emDataManagers().Empty());
}

TEST(DataManagerSharing, SharedByDatasetsAndGoneAfterTheLast) {
    Store s(Kind::Folder);
    CreateCatalog(s, "T");
    Cursor c1(s, "T");
    Cursor c2(s, "t");
    ASSERT_EQ(c1.status, 0);
    ASSERT_EQ(c2.status, 0);
    EXPECT_EQ(c1.dm, c2.dm);
    EXPECT_EQ(c1->DatasetCount(), 2);
    // A handle without a dataset keeps the instance, not the table.
    auto held = s.Dm("T");
    c1.Close();
    EXPECT_EQ(c2->DatasetCount(), 1);
    c2.Close();
    EXPECT_FALSE(held->IsOpen());
    EXPECT_TRUE(s.FileSystem()->OpenFiles().empty());
    // With both datasets closed the files are closed as well, but the handle still keeps the
    // instance registered. A new request for the table returns it instead of a second one.
    EXPECT_EQ(emDataManagers().Count(), 1);
    EXPECT_EQ(s.Dm("T"), held);
    held.reset();
    EXPECT_TRUE(emDataManagers().Empty());
}

}  // namespace

namespace {

using namespace dmtest;

TEST(DataManagerSave, InMemoryTableIsSavedToItsFolder) {
    Store s(Kind::Folder);
    {
        rtl::TFieldDefs fields;
        CatalogFields(fields);
        auto dm = s.Dm("Mem");
        dm->CreateTable(fields, rtl::TIndexDefs(), true, 1000);
        dm.reset();
    }
    const std::string path = s.Folder() + "/Mem.dat";
    // The size of the empty table on disk, taken before the table is opened in memory, is what the
    // check after the flush is compared with.
    const auto before = std::filesystem::file_size(path);
    {
        FakeDataset ds;
        ds.inMemory = true;
        auto dm = s.Dm("Mem");
        ASSERT_EQ(dm->ConnectDataset(&ds), 0);
        // The store is a folder, but the dataset's inMemory flag makes the data manager work on a
        // memory copy of the table.
        EXPECT_EQ(dm->FileStoreMode(), emMemoryStore);
        for (int i = 1; i <= 5; ++i) {
            auto img = MakeImage(*dm, Row{i, "n" + rtl::IntToStr(i), i, 0});
            dm->InsertRecord(img.data(), 0);
        }
        dm->FlushBuffers();
        // Changes stay in memory until the table is saved.
        EXPECT_EQ(std::filesystem::file_size(path), before);
        dm->SaveTable();
        // The saved file has exactly the size that the data manager calculates for its table, so
        // no records are missing and nothing is left over behind them.
        EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(path)), dm->Table().DataFileSize());
        dm->DisconnectDataset(&ds);
    }
    // The folder's files alone hold the table now (a fresh database, so
    // nothing comes from the memory store).
    TempFolder other;
    // The catalog table has no BLOB field, so these two files are the complete table.
    for (const char* ext : {".dat", ".idx"})
        std::filesystem::copy_file(s.Folder() + "/Mem" + ext, other.Path() + "/Mem" + ext);
    Store copy(Kind::Folder, other.Path());
    Cursor c(copy, "Mem");
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c->Table().tableHeader.RecordCount, 5);
    // Positions count from 0, so position 4 is the fifth record, named "n5".
    EXPECT_EQ(ReadRow(*c.dm, c->GetRecord(4)).Name, "n5");
    ExpectIndexesInOrder(*c.dm);
}

// A save that was interrupted after its writes in place leaves the journal of
// the table before it. A table opened in memory is copied from its folder,
// so the folder is rolled back first: the table shows the state before the
// save, in memory and in the folder.
TEST(DataManagerSave, AnInMemoryOpenRollsBackAnInterruptedSaveFirst) {
    TempFolder folder;
    auto insert = [](TEmberDataManager& dm, int from, int to) {
        for (int i = from; i <= to; ++i) {
            auto img = MakeImage(dm, Row{i, "n" + rtl::IntToStr(i), i, 0});
            dm.InsertRecord(img.data(), 0);
        }
    };
    const std::string dat = folder.Path() + "/Mem.dat", idx = folder.Path() + "/Mem.idx";
    std::string oldDat, oldIdx;
    {
        Store s(Kind::Folder, folder.Path());
        rtl::TFieldDefs fields;
        CatalogFields(fields);
        s.Dm("Mem")->CreateTable(fields, rtl::TIndexDefs(), true, 1000);
        {
            Cursor c(s, "Mem");
            ASSERT_EQ(c.status, 0);
            insert(*c.dm, 1, 3);
        }
        // The state before the save: three records, read after the cursor has closed and its
        // changes are in the files. These bytes are both the contents of the journal and what the
        // folder must hold again in the end.
        oldDat = ReadAll(dat);
        oldIdx = ReadAll(idx);
        Cursor c(s, "Mem");
        ASSERT_EQ(c.status, 0);
        insert(*c.dm, 4, 6);
    }
    // Makes sure that the second batch did reach the disk. If the file were unchanged, the test
    // would pass even without a rollback.
    ASSERT_NE(ReadAll(dat), oldDat);
    // The journal: one rollback image ("EmberJr3", kind 2, body length,
    // generation, number 0, CRC-32 of the header's last 24 bytes and the
    // body), then per file its number, old size as its cut and size, range
    // count, and the ranges (offset, length, old bytes): here each file whole.
    auto le = [](std::size_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
        return out;
    };
    std::string body;
    // File 0 is the data file and file 1 the index file. Each entry has 1 + 8 + 8 + 4 + 8 + 4 = 33
    // bytes before the old contents, with a single range that starts at 0 and covers the whole
    // file.
    for (const auto& [no, old] : {std::pair<char, const std::string*>{0, &oldDat}, {1, &oldIdx}})
        body += std::string(1, no) + le(old->size(), 8) + le(old->size(), 8) + le(1, 4) + le(0, 8) + le(old->size(), 4) + *old;
    std::string journal = std::string("EmberJr3") + '\2' + std::string(3, '\0') + le(body.size(), 4) + le(4711, 8) + le(0, 8);
    // The second call continues from the first result, so the checksum covers header and body as
    // one run. It starts at offset 8, behind the eight-character mark, and takes the remaining 24
    // of the 32 header bytes. The checksum itself is stored after them, before the body.
    const std::uint32_t crc = CRC32(CRC32(0, journal.data() + 8, 24), body.data(), body.size());
    journal += le(crc, 4) + body;
    WriteAll(folder.Path() + "/Mem.$jr", journal);

    Store s(Kind::Folder, folder.Path());
    FakeDataset ds;
    ds.inMemory = true;
    auto dm = s.Dm("Mem");
    ASSERT_EQ(dm->ConnectDataset(&ds), 0);
    ASSERT_EQ(dm->FileStoreMode(), emMemoryStore);
    // The interrupted save left six records in the folder. Three means that the rollback ran
    // before the files were copied into memory; in the other order the memory copy would still
    // hold six.
    EXPECT_EQ(dm->Table().tableHeader.RecordCount, 3);
    EXPECT_EQ(ReadTable(*dm).size(), 3u);
    ExpectIndexesInOrder(*dm);
    dm->DisconnectDataset(&ds);
    // The journal has to go once it has been applied, or a later open would roll the table back
    // again and lose newer changes.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/Mem.$jr"));
    // The comparison is made inside EXPECT_TRUE, so a failure prints a short text instead of the
    // binary contents of both files.
    EXPECT_TRUE(ReadAll(dat) == oldDat) << "the folder keeps the interrupted save";
    EXPECT_TRUE(ReadAll(idx) == oldIdx);
}

}  // namespace

namespace {

using namespace dmtest;

TEST(DataManagerIndexes, AddDeleteAndTemporaryIndexes) {
    Store s(Kind::Folder);
    {
        rtl::TFieldDefs fields;
        CatalogFields(fields);
        // A Bytes field cannot be an index key, so this one is there to be refused further down.
        fields.Add("Raw", rtl::ftBytes, 4);
        auto dm = s.Dm("T");
        dm->CreateTable(fields, rtl::TIndexDefs(), false, 1000);
        dm.reset();
    }
    Cursor c(s, "T");
    ASSERT_EQ(c.status, 0);
    for (int i = 1; i <= 30; ++i) {
        // The 30 records share 9 names and 11 ages, so the indexes built below contain many equal
        // keys.
        auto img = MakeImage(*c.dm, Row{i, "n" + rtl::IntToStr(i % 9), (i * 7) % 11, 0});
        c->InsertRecord(img.data(), 0);
    }
    // Runs a call and turns its outcome into text: "ETbl" and the native error code, the message
    // of another exception, or an empty text for success. ETblException is caught first, so that
    // its code is reported and not its message.
    auto message = [&](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const ETblException& e) {
            return "ETbl " + rtl::IntToStr(e.NativeError);
        } catch (const rtl::Exception& e) {
            return e.Message();
        }
        return "";
    };
    c->AddIndex("ByAge", "Age", {}, "", "", false);
    c->AddIndex("ByName", "Name;Age", {}, "Age", "Name", false);
    // Index names are compared without regard to case, so this clashes with "ByAge" although the
    // key field is a different one.
    EXPECT_EQ(message([&] { c->AddIndex("BYAGE", "Name", {}, "", "", true); }),
              "Error in TEmberDataManager.InternalAddIndex - index \"BYAGE\" already exists!");
    EXPECT_EQ(message([&] { c->AddIndex("R", "Raw", {}, "", "", true); }),
              "Error in TEmberDataManager.InternalAddIndex - unsupported field type!");
    EXPECT_EQ(message([&] { c->AddIndex("M", "Missing", {}, "", "", true); }), "ETbl 1067");
    // The three refused calls have left nothing behind: the list holds the record id index and the
    // two that were added.
    EXPECT_EQ(c->IndexCount(), 3);
    std::string temp;
    // The data manager chooses the name of a temporary index and returns it in the last argument.
    // Only its prefix is fixed.
    c->AddTemporaryIndex("Score", "Score", "", temp);
    EXPECT_EQ(temp.substr(0, 6), "$_IDX_");
    EXPECT_EQ(c->IndexCount(), 4);
    ExpectIndexesInOrder(*c.dm);
    // The index file keeps the three others only.
    c->SaveIndexesToDisk();
    TIndexFileContents stored = DecodeIndexFile(ReadAll(s.Folder() + "/T.idx"), c->Table());
    ASSERT_EQ(stored.State, TIndexFileContents::ifsValid);
    EXPECT_EQ(stored.indexList.size(), 3u);
    // Deleting renumbers the later indexes; index 0 stays.
    EXPECT_EQ(c->DeleteIndex("byage", false), 1);
    EXPECT_EQ(c->IndexList()[1].Name, "ByName");
    // Index 0 belongs to the record id and cannot be deleted. Only the refusal matters here, so
    // any message will do.
    EXPECT_NE(message([&] { c->DeleteIndex(c->IndexList()[0].Name, false); }), "");
    EXPECT_EQ(c->IndexCount(), 3);
    EXPECT_EQ(message([&] { c->DeleteIndex("gone", false); }),
              "Error in TEmberDataManager.DeleteIndex - index \"gone\" doesn't exist!");
    ExpectIndexesInOrder(*c.dm);
    c.Close();
    Cursor again(s, "T");
    ASSERT_EQ(again.status, 0);
    // Before closing there were three indexes, one of them temporary. Only the record id index and
    // "ByName" come back from the index file.
    ASSERT_EQ(again->IndexCount(), 2);
    EXPECT_EQ(again->IndexList()[1].Name, "ByName");
    ExpectIndexesInOrder(*again.dm);
}

}  // namespace

namespace {

using namespace dmtest;

TEST(DataManagerCreate, StoredSizesByType) {
    Store s(Kind::Folder);
    struct Case {
        rtl::TFieldType type;
        int size;
        rtl::TFieldType stored;
        std::int32_t storedSize;
    };
    // Each row gives the type and size asked for, then the type and size found after creation. A
    // string takes one byte more than its size, a wide string two; the BLOB types have size 0 in
    // the field header. For types of fixed length the size given is 0 and does not matter.
    const Case cases[] = {
        {rtl::ftString, 30, rtl::ftString, 31},      {rtl::ftSmallint, 0, rtl::ftSmallint, 2},
        {rtl::ftWord, 0, rtl::ftWord, 2},             {rtl::ftBoolean, 0, rtl::ftBoolean, 2},
        {rtl::ftInteger, 0, rtl::ftInteger, 4},       {rtl::ftAutoInc, 0, rtl::ftInteger, 4},
        {rtl::ftFloat, 0, rtl::ftFloat, 8},           {rtl::ftCurrency, 0, rtl::ftCurrency, 8},
        {rtl::ftBCD, 0, rtl::ftBCD, 8},               {rtl::ftDate, 0, rtl::ftDate, 8},
        {rtl::ftTime, 0, rtl::ftTime, 8},             {rtl::ftDateTime, 0, rtl::ftDateTime, 8},
        {rtl::ftLargeint, 0, rtl::ftLargeint, 8},     {rtl::ftBytes, 5, rtl::ftBytes, 5},
        {rtl::ftBlob, 0, rtl::ftBlob, 0},             {rtl::ftMemo, 0, rtl::ftMemo, 0},
        {rtl::ftGraphic, 0, rtl::ftGraphic, 0},       {rtl::ftFmtMemo, 0, rtl::ftFmtMemo, 0},
        {rtl::ftWideString, 10, rtl::ftWideString, 12},
    };
    rtl::TFieldDefs fields;
    fields.Add("ID", rtl::ftAutoInc);  // the record id: no field header
    int k = 0;
    for (const Case& c : cases) fields.Add("F" + rtl::IntToStr(++k), c.type, c.size);
    auto dm = s.Dm("Sizes");
    dm->CreateTable(fields, rtl::TIndexDefs(), false, 1000);
    dm.reset();
    // A table with BLOB fields has all four files.
    for (const char* ext : {".dat", ".idx", ".bif", ".bdf"})
        EXPECT_TRUE(std::filesystem::exists(s.Folder() + "/Sizes" + ext)) << ext;
    Cursor c(s, "Sizes");
    ASSERT_EQ(c.status, 0);
    // One header per case: the ID field in front has none, so entry i of the header list belongs
    // to case i.
    ASSERT_EQ(c->Table().fieldHeaderList.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(c->Table().fieldHeaderList[i].FieldType, cases[i].stored) << i;
        EXPECT_EQ(c->Table().fieldHeaderList[i].Size, cases[i].storedSize) << i;
    }
}

TEST(DataManagerCreate, IllegalSizesAndTypes) {
    Store s(Kind::Folder);
    const struct {
        rtl::TFieldType type;
        int size;
        std::string name;
        const char* message;
    } cases[] = {
        {rtl::ftString, -1, "A", "Error in TEmberDataManager.CreateTable - illegal string size !"},
        {rtl::ftBytes, 0, "A", "Error in TEmberDataManager.CreateTable - illegal ftBytes size !"},
        {rtl::ftWideString, -2, "A", "Error in TEmberDataManager.CreateTable - illegal wide string size !"},
        {rtl::ftVarBytes, 4, "A", "Error in TEmberDataManager.CreateTable - Unsupported DB type!"},
        {rtl::ftUnknown, 0, "A", "Error in TEmberDataManager.CreateTable - Unsupported DB type!"},
        {rtl::ftInteger, 0, "", "TEmberDataManager.CreateTable - field name is empty."},
    };
    int k = 0;
    for (const auto& c : cases) {
        rtl::TFieldDefs fields;
        // A valid field comes first, so the check must reach the second field and not stop after
        // the first.
        fields.Add("Ok", rtl::ftInteger);
        rtl::TFieldDef& d = fields.AddFieldDef();
        // For the empty text the name is not set at all, which leaves the new definition in its
        // initial, unnamed state.
        if (!c.name.empty()) d.SetName(c.name);
        d.SetDataType(c.type);
        d.SetSize(c.size);
        auto dm = s.Dm("Bad" + rtl::IntToStr(++k));
        std::string got;
        try {
            dm->CreateTable(fields, rtl::TIndexDefs(), false, 1000);
        } catch (const rtl::Exception& e) {
            got = e.Message();
        }
        dm.reset();
        EXPECT_EQ(got, c.message) << k;
    }
    // Checked after all the cases: a refused creation must not leave a file of the store open.
    EXPECT_TRUE(s.FileSystem()->OpenFiles().empty());
}

}  // namespace
