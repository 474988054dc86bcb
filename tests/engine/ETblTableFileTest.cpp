/*
 * Checks how table definitions are turned into file bytes and back, in the current layout and in
 * the older one. Most tests build a definition or a raw byte image, place it in an in-memory file,
 * open it with a fresh TTableDefinition and compare the fields, the computed offsets or the exact
 * error text. A definition built by hand needs its field list and FieldCount to agree before
 * ComputeLayout runs, and the layout has to be computed before headers or records are written. The
 * last tests convert an old file into the current layout and check where each part of a record
 * ends up.
 */
#include "engine/ETblTableFile.h"

#include "TableFileTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace ember {
namespace {

using namespace ember::tabletest;

// ---------------------------------------------------------------------------
// Current layout

TEST(TableFileTest, NewThreeFieldTableHeaderBytes) {
    TTableDefinition t = ThreeFieldTable();
    t.tableHeader.LastRecordId = 7;
    t.tableHeader.ChangeStamp = 0x01020304;
    const std::string bytes = t.EncodeTableHeaders();

    // 284 bytes of table header plus three field headers of 267 bytes make 1085. The image starts
    // as zeros, so the comparison also demands that bytes not set below are written as zero.
    std::string golden(1085, '\0');
    Put32(golden, 0, 7);
    PutStr(golden, 4, "ID");
    Put32(golden, 260, 3);
    Put32(golden, 264, 0);
    // The eight bytes of the double 4.5, lowest first. The explicit length is needed because the
    // text starts with zero bytes, which would otherwise end it at once.
    golden.replace(268, 8, std::string("\x00\x00\x00\x00\x00\x00\x12\x40", 8));  // 4.5
    golden[276] = '\xF0';
    // Repeats the low byte of the change stamp that follows: 0x01020304 gives 0x04.
    golden[279] = '\x04';
    Put32(golden, 280, 0x01020304);
    struct F { const char* name; char type; std::int32_t size; char required; };
    const F fields[] = {{"Name", 1, 21, 1}, {"Age", 3, 4, 0}, {"Born", 9, 8, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        // Within a field header the name starts at 0, the type is at 256, the size at 259 and the
        // required flag at 263.
        const std::size_t at = 284 + 267 * i;
        PutStr(golden, at, fields[i].name);
        golden[at + 256] = fields[i].type;
        Put32(golden, at + 259, fields[i].size);
        golden[at + 263] = fields[i].required;
    }
    EXPECT_EQ(bytes, golden);

    EXPECT_EQ(t.headerSize, 1085);
    // Fields are packed without alignment: 21 bytes of Name put Age at 21, and its 4 bytes put
    // Born at 25. Born's 8 bytes end the field data at 33.
    EXPECT_EQ(t.fieldOffsets, (std::vector<std::int32_t>{0, 21, 25}));
    EXPECT_EQ(t.fieldDataSize, 33);
    // The 4-byte record id sits between the field data and the null bitmap, so the bitmap starts
    // at 33 + 4 = 37. One bitmap byte later comes the CRC at 38, and 33 + 32 bytes of trailer give
    // the record size of 65.
    EXPECT_EQ(t.nullBitmapOffset, 37);
    EXPECT_EQ(t.nullBitmapSize, 1);
    EXPECT_EQ(t.crcOffset, 38);
    EXPECT_EQ(t.trailerSize, 32);
    EXPECT_EQ(t.recordSize, 65);
    EXPECT_EQ(t.calcFieldsOffset, 73);
    EXPECT_EQ(t.recordBufferSize, 73);
    EXPECT_FALSE(t.hasBLOBs);
}

TEST(TableFileTest, OpenReadsBackWhatWasSavedAndCutsTrailingBytes) {
    TTableDefinition t = ThreeFieldTable();
    t.fieldHeaderList.push_back({"Photo", rtl::ftBlob, 0, false});
    t.tableHeader.FieldCount = 4;
    t.tableHeader.RecordCount = 2;
    t.tableHeader.BLOBCompression = 2;
    t.tableHeader.Encrypted = true;
    t.tableHeader.ChangeStamp = -3;
    // The extra field moves the offsets and the header size, so the layout is computed again
    // before anything is written.
    t.ComputeLayout("CreateTable", "People");
    auto file = MemFile("");
    t.SaveTableHeaders(*file);
    // Ten bytes more than the two records need. OpenTable is expected to cut them off, which the
    // last check of this test sees in the file size.
    std::string records(static_cast<std::size_t>(2 * t.recordSize + 10), 'r');
    file->WriteBuffer(records.data(), static_cast<std::int32_t>(records.size()));

    TTableDefinition r;
    r.OpenTable(*file, "People");
    EXPECT_EQ(r.tableHeader.RecordIdFieldName, "ID");
    EXPECT_EQ(r.tableHeader.FieldCount, 4);
    EXPECT_EQ(r.tableHeader.RecordCount, 2);
    EXPECT_EQ(r.tableHeader.Version, 4.5);
    EXPECT_EQ(r.tableHeader.AutoIncFlag, emAutoIncVisible);
    EXPECT_EQ(r.tableHeader.BLOBCompression, 2);
    EXPECT_TRUE(r.tableHeader.Encrypted);
    EXPECT_EQ(r.tableHeader.ChangeStamp, -3);
    ASSERT_EQ(r.fieldHeaderList.size(), 4u);
    EXPECT_EQ(r.fieldHeaderList[0].Name, "Name");
    EXPECT_TRUE(r.fieldHeaderList[0].Required);
    EXPECT_EQ(r.fieldHeaderList[3].FieldType, rtl::ftBlob);
    EXPECT_TRUE(r.hasBLOBs);
    EXPECT_EQ(r.BLOBFieldCount, 1);
    // One field header more than in the three-field table, so the data starts 267 bytes later.
    EXPECT_EQ(r.headerSize, 284 + 4 * 267);
    EXPECT_EQ(r.recordSize, t.recordSize);
    EXPECT_EQ(file->GetSize(), r.DataFileSize());
}

// The trailer holds the 4-byte id, the bitmap and 13 more bytes, but is never below 32. A bitmap
// of 15 bytes just fits, as 4 + 15 + 13 = 32, while 17 bytes give 34 and 25 give 42. The bitmap
// takes one bit per field, rounded up to bytes, except that version 1.2 has a fixed 8 bytes
// whatever the field count.
TEST(TableFileTest, TrailerSizes) {
    struct Case { double version; int fields; std::int32_t bitmap; std::int32_t trailer; };
    const Case cases[] = {
        {4.5, 0, 0, 32},   {4.5, 1, 1, 32},    {4.5, 9, 2, 32},   {4.5, 120, 15, 32},
        {4.5, 129, 17, 34}, {4.5, 200, 25, 42}, {1.2, 9, 8, 32},   {1.2, 3, 8, 32},
        {2.2, 129, 17, 34},
    };
    for (const Case& c : cases) {
        TTableDefinition t;
        t.tableHeader.Version = c.version;
        t.tableHeader.FieldCount = c.fields;
        // Two bytes per field keep the field data at 2 * fields, which the expected sizes below
        // build on.
        for (int i = 0; i < c.fields; ++i) t.fieldHeaderList.push_back({"F" + rtl::IntToStr(i), rtl::ftSmallint, 2, false});
        t.ComputeLayout("CreateTable", "T");
        SCOPED_TRACE(::testing::Message() << "version " << c.version << ", " << c.fields << " fields");
        EXPECT_EQ(t.nullBitmapSize, c.bitmap);
        EXPECT_EQ(t.trailerSize, c.trailer);
        EXPECT_EQ(t.recordSize, 2 * c.fields + c.trailer);
        EXPECT_EQ(t.crcOffset, 2 * c.fields + 4 + c.bitmap);
    }
}

TEST(TableFileTest, RecordImageIdAndNullFlags) {
    TTableDefinition t;
    t.tableHeader.FieldCount = 10;
    for (int i = 0; i < 10; ++i) t.fieldHeaderList.push_back({"F" + rtl::IntToStr(i), rtl::ftInteger, 4, false});
    t.ComputeLayout("CreateTable", "T");
    // Ten 4-byte integers fill bytes 0 to 39, so the id lies at 40 to 43 and the bitmap at 44 and
    // 45.
    std::vector<std::uint8_t> image(static_cast<std::size_t>(t.recordSize));
    t.SetRecordId(image.data(), 0x11223344);
    t.SetFieldNull(image.data(), 9, true);
    // The id is stored lowest byte first, so 0x44 comes before 0x11.
    EXPECT_EQ(image[40], 0x44);
    EXPECT_EQ(image[43], 0x11);
    EXPECT_EQ(image[44], 0);
    EXPECT_EQ(image[45], 0x02);  // field 9: bit 1 of byte 1
    EXPECT_EQ(t.GetRecordId(image.data()), 0x11223344);
    EXPECT_TRUE(t.IsFieldNull(image.data(), 9));
    EXPECT_FALSE(t.IsFieldNull(image.data(), 8));
    t.SetFieldNull(image.data(), 9, false);
    EXPECT_EQ(image[45], 0);
}

TEST(TableFileTest, AbsurdRecordSizeIsRefusedAtCreate) {
    TTableDefinition t;
    t.tableHeader.FieldCount = 2;
    // Two fields of 9 MiB each come to 18 MiB, and it is the size of the whole record that is
    // refused.
    t.fieldHeaderList = {{"A", rtl::ftString, 9 * 1024 * 1024, false}, {"B", rtl::ftBytes, 9 * 1024 * 1024, false}};
    const std::string msg = MessageOf([&] { t.ComputeLayout("CreateTable", "Big"); });
    // Finding the prefix with rfind at position 0 is a starts-with test, so the numbers in the
    // rest of the message are left open.
    EXPECT_EQ(msg.rfind("Error in TEmberDataManager.CreateTable - record size of table Big", 0), 0u) << msg;
}

// ---------------------------------------------------------------------------
// Field lookups

TEST(TableFileTest, FieldNumbersAndTypes) {
    TTableDefinition t = ThreeFieldTable();
    // Differs from Age in case alone, to show that the search ignores case and stops at the first
    // hit.
    t.fieldHeaderList.push_back({"AGE", rtl::ftLargeint, 8, false});
    t.tableHeader.FieldCount = 4;
    t.ComputeLayout("CreateTable", "People");
    // The record id has no entry in the field list and is reported as -1. That must stay distinct
    // from -2, the answer for an unknown name when no exception is wanted.
    EXPECT_EQ(t.InternalGetFieldNo("id", true), -1);
    EXPECT_EQ(t.InternalGetFieldNo("Id", false), -1);
    EXPECT_EQ(t.InternalGetFieldNo("born", true), 2);
    EXPECT_EQ(t.InternalGetFieldNo("age", true), 1);  // the first of two equal names
    EXPECT_EQ(t.InternalGetFieldNo("Nope", false), -2);
    EXPECT_EQ(MessageOf([&] { t.InternalGetFieldNo("Nope", true); }),
              "Error in TEmberDataManager.InternalGetFieldNo - field \"Nope\" not found!");

    EXPECT_EQ(t.GetFieldType(-1), rtl::ftAutoInc);
    // With four fields, number 4 is one past the last, and it stands for the record id just as -1
    // does. The numbers beyond these two raise an exception.
    EXPECT_EQ(t.GetFieldType(4), rtl::ftAutoInc);
    EXPECT_EQ(t.GetFieldType(0), rtl::ftString);
    EXPECT_EQ(t.GetFieldType(3), rtl::ftLargeint);
    EXPECT_THROW(t.GetFieldType(5), rtl::Exception);
    EXPECT_THROW(t.GetFieldType(-2), rtl::Exception);
}

// ---------------------------------------------------------------------------
// Old layout

// A version-v file in the old layout: record id "RecId", Title String(10)
// and Year Smallint, two records.
std::string OldFile(double version) {
    // 11 bytes of Title and 2 of Year make 13 bytes of field data, followed by the 32-byte
    // trailer.
    const std::int32_t recordSize = 13 + 32;
    // The field headers of this layout are 32 bytes apart, at 56 and 88, so the records begin at
    // 120.
    std::string b(120 + 2 * recordSize, '\0');
    Put32(b, 0, 2);
    PutStr(b, 4, "RecId");
    Put32(b, 28, 2);
    Put32(b, 32, 2);
    PutF64(b, 40, version);
    b[48] = '\xFC';
    b[51] = 5;
    Put32(b, 52, 5);
    PutStr(b, 56, "Title");
    // In an old field header the type is at 21, the size at 24 and the required flag at 28. Year
    // leaves its flag at zero.
    b[56 + 21] = 1;
    Put32(b, 56 + 24, 11);
    b[56 + 28] = 1;
    PutStr(b, 88, "Year");
    b[88 + 21] = 2;
    Put32(b, 88 + 24, 2);
    for (int r = 0; r < 2; ++r) {
        const std::size_t at = 120 + static_cast<std::size_t>(r * recordSize);
        const std::string title = r == 0 ? "Dune" : "Alien";
        b.replace(at, title.size(), title);
        // Year takes bytes 11 and 12. The low byte is enough for 0x70 and 0x71, as the high byte
        // is already zero.
        b[at + 11] = static_cast<char>(0x70 + r);
        // The record id follows the 13 bytes of field data; the ids are 1 and 2.
        Put32(b, at + 13, r + 1);
    }
    return b;
}

TEST(TableFileTest, OlderVersionOpensAndKeepsItsLayout) {
    const std::string original = OldFile(2.2);
    auto file = MemFile(original);
    TTableDefinition t;
    t.OpenTable(*file, "Movies");
    EXPECT_EQ(t.tableHeader.Version, 2.2);
    EXPECT_EQ(t.tableHeader.RecordIdFieldName, "RecId");
    EXPECT_EQ(t.tableHeader.ChangeStamp, 5);
    EXPECT_EQ(t.tableHeader.AutoIncFlag, emAutoIncHidden);
    EXPECT_EQ(t.headerSize, 120);
    EXPECT_EQ(t.nullBitmapSize, 1);
    EXPECT_EQ(t.recordSize, 45);
    EXPECT_EQ(t.fieldHeaderList[1].Name, "Year");
    EXPECT_EQ(t.fieldHeaderList[1].FieldType, rtl::ftSmallint);

    // Written back in its own layout and version, byte for byte.
    t.SaveTableHeaders(*file);
    EXPECT_EQ(Contents(*file), original);
}

TEST(TableFileTest, VeryOldVersionHasAnEightByteNullBitmap) {
    auto file = MemFile(OldFile(1.2));
    TTableDefinition t;
    t.OpenTable(*file, "Movies");
    EXPECT_EQ(t.nullBitmapSize, 8);
    // The wider bitmap takes its room from inside the 32-byte trailer. It moves the CRC but not
    // the record size, so the same file image serves for versions 1.2 and 2.2.
    EXPECT_EQ(t.crcOffset, 13 + 4 + 8);
    EXPECT_EQ(t.recordSize, 45);
}

TEST(TableFileTest, VeryOldVersionWithMoreFieldsThanItsBitmapHoldsIsDamage) {
    // The 8-byte null bitmap of versions below 1.24 holds 64 flags; the flags
    // of further fields would lie in the CRC text or beyond the record.
    for (int fields : {64, 65, 300}) {
        TTableDefinition t;
        t.tableHeader.RecordIdFieldName = "RecId";
        t.tableHeader.Version = 1.2;
        t.tableHeader.FieldCount = fields;
        t.tableHeader.RecordCount = 1;
        for (int i = 0; i < fields; ++i) t.fieldHeaderList.push_back({"F" + rtl::IntToStr(i), rtl::ftSmallint, 2, false});
        // Computing the layout does not object to the excess fields; the refusal is expected from
        // OpenTable.
        t.ComputeLayout("CreateTable", "Wide");
        // One complete record is supplied, so that a missing record can't be the reason for an
        // error.
        auto file = MemFile(t.EncodeTableHeaders() + std::string(static_cast<std::size_t>(t.recordSize), '\0'));
        TTableDefinition r;
        const std::string msg = MessageOf([&] { r.OpenTable(*file, "Wide"); });
        if (fields == 64) {
            // This is the text MessageOf gives when the call does not throw. 64 fields use the
            // bitmap to its last bit and must still open.
            EXPECT_EQ(msg, "<no exception>");
            EXPECT_EQ(r.nullBitmapSize, 8);
        } else {
            EXPECT_EQ(msg, "Error in TEmberDataManager.OpenTable - file Wide.dat is damaged: version 1.20 keeps null "
                           "flags for at most 64 fields, not " + rtl::IntToStr(fields));
        }
    }
}

// ---------------------------------------------------------------------------
// Versions the engine refuses

TEST(TableFileTest, NewerVersionIsRefusedWithTheVersionMessage) {
    TTableDefinition t = ThreeFieldTable();
    // Changed only after the table is built, so the file is a well-formed current layout that
    // differs just in its version number.
    t.tableHeader.Version = 4.6;
    const std::string bytes = t.EncodeTableHeaders();
    const std::string expected =
        "Error in TEmberDataManager.OpenTable - Invalid db engine version in file People.dat "
        "(version = 4.60, internalCurrentVersion = 4.50) !";
    // The message has to show 4.60 with a point even when the decimal separator is a comma.
    for (char sep : {'.', ','}) {
        DecimalSeparatorGuard guard(sep);
        auto file = MemFile(bytes);
        TTableDefinition r;
        EXPECT_EQ(MessageOf([&] { r.OpenTable(*file, "People"); }), expected) << "separator " << sep;
    }
}

TEST(TableFileTest, UnrecognisableVersionsAreRefused) {
    struct Case { double version; const char* shown; };
    // These versions stand in an old-layout header. The message must still show the number found
    // there, with two decimals and its sign.
    for (const Case& c : {Case{1.0, "1.00"}, Case{5.0, "5.00"}, Case{-2.0, "-2.00"}}) {
        auto file = MemFile(OldFile(c.version));
        TTableDefinition t;
        EXPECT_EQ(MessageOf([&] { t.OpenTable(*file, "Movies"); }),
                  std::string("Error in TEmberDataManager.OpenTable - Invalid db engine version in file Movies.dat "
                              "(version = ") + c.shown + ", internalCurrentVersion = 4.50) !");
    }
}

TEST(TableFileTest, CurrentLayoutVersionsAroundTheCurrentOne) {
    // Just above 4.5 is newer (and shows as 4.50); just below is read in the
    // current layout. The stamp's low-byte copy at 279 is ignored.
    struct Case { double version; bool opens; const char* shown; };
    // The message rounds to two decimals, so 4.5005 is refused while being shown as 4.50; the
    // decision uses the full value. 4.4995 opens and has to keep its exact value.
    for (const Case& c : {Case{4.5005, false, "4.50"}, Case{4.7, false, "4.70"}, Case{4.4995, true, ""},
                          Case{4.5, true, ""}}) {
        TTableDefinition t = ThreeFieldTable();
        t.tableHeader.Version = c.version;
        // The low byte of this stamp is 0, so the 0x55 written at 279 contradicts it. Reading back
        // 0x0100 proves that the stamp is taken from its full four bytes.
        t.tableHeader.ChangeStamp = 0x0100;
        std::string bytes = t.EncodeTableHeaders();
        bytes[279] = '\x55';
        auto file = MemFile(bytes);
        TTableDefinition r;
        const std::string msg = MessageOf([&] { r.OpenTable(*file, "People"); });
        if (c.opens) {
            EXPECT_EQ(msg, "<no exception>") << c.version;
            EXPECT_EQ(r.tableHeader.Version, c.version);
            EXPECT_EQ(r.tableHeader.ChangeStamp, 0x0100);
            EXPECT_EQ(r.headerSize, 1085);
            EXPECT_EQ(r.fieldHeaderList[2].Name, "Born");
        } else {
            EXPECT_EQ(msg, "Error in TEmberDataManager.OpenTable - Invalid db engine version in file People.dat "
                           "(version = " + std::string(c.shown) + ", internalCurrentVersion = 4.50) !")
                << c.version;
        }
    }
}

// ---------------------------------------------------------------------------
// Damaged files

TEST(TableFileTest, DamagedDataFilesFailWithAClearError) {
    TTableDefinition t = ThreeFieldTable();
    // Headers without records, with a record count of 0. That is why raising the count to 10 is
    // enough to make the file too short.
    const std::string valid = t.EncodeTableHeaders();
    // Start of each field header; the type is at + 256 and the size at + 259 from here.
    const std::size_t f0 = 284, f1 = 284 + 267, f2 = 284 + 2 * 267;
    struct Case { const char* what; std::function<void(std::string&)> damage; const char* message; };
    const Case cases[] = {
        {"40 bytes", [](std::string& b) { b.resize(40); }, "shorter than its header"},
        {"cut field headers", [](std::string& b) { b.resize(600); }, "shorter than its 3 field headers"},
        {"negative field count", [](std::string& b) { Put32(b, 260, -1); }, "negative field count"},
        {"huge field count", [](std::string& b) { Put32(b, 260, 1000000); }, "field headers"},
        {"negative record count", [](std::string& b) { Put32(b, 264, -5); }, "negative record count"},
        {"missing records", [](std::string& b) { Put32(b, 264, 10); }, "than its 10 records need"},
        {"unknown type 13", [&](std::string& b) { b[f1 + 256] = 13; }, "unknown type 13"},
        {"unknown type 200", [&](std::string& b) { b[f1 + 256] = static_cast<char>(200); }, "unknown type 200"},
        {"date of 4 bytes", [&](std::string& b) { Put32(b, f2 + 259, 4); }, "invalid size 4"},
        {"negative size", [&](std::string& b) { Put32(b, f0 + 259, -1); }, "invalid size -1"},
        {"huge size", [&](std::string& b) { Put32(b, f0 + 259, 0x7FFFFFFF); }, "invalid size 2147483647"},
        {"record too large",
         [&](std::string& b) {
             // Neither size draws the invalid-size error on its own; the expected message is about
             // the record they add up to.
             Put32(b, f0 + 259, 9 * 1024 * 1024);
             Put32(b, f2 + 259, 9 * 1024 * 1024);
         },
         "record size of table People"},
    };
    for (const Case& c : cases) {
        // Each case damages a new copy, so the faults do not pile up.
        std::string bytes = valid;
        c.damage(bytes);
        auto file = MemFile(bytes);
        TTableDefinition r;
        const std::string msg = MessageOf([&] { r.OpenTable(*file, "People"); });
        EXPECT_EQ(msg.rfind("Error in TEmberDataManager.OpenTable - ", 0), 0u) << c.what << ": " << msg;
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
        // A successful open trims the file to its computed size. That has to wait until all checks
        // have passed, or a damaged header could cost the file its records.
        EXPECT_EQ(file->GetSize(), static_cast<std::int32_t>(bytes.size())) << c.what;  // nothing cut
    }
}

TEST(TableFileTest, OldLayoutNameLongerThanItsSlotIsDamage) {
    std::string bytes = OldFile(2.2);
    // The first byte of a name slot is its length. The type follows at 21, which leaves 20 bytes
    // for characters, so a length of 30 would reach into the rest of the field header.
    bytes[56] = 30;  // the Title slot holds 20 characters
    auto file = MemFile(bytes);
    TTableDefinition t;
    EXPECT_NE(MessageOf([&] { t.OpenTable(*file, "Movies"); }).find("name of field 0 is too long"), std::string::npos);
    bytes = OldFile(2.2);
    // One more than the slot can hold: it runs from 4 to 27, with one byte for the length and 23
    // for characters.
    bytes[4] = 24;  // the record-id slot holds 23
    file = MemFile(bytes);
    EXPECT_NE(MessageOf([&] { t.OpenTable(*file, "Movies"); }).find("record-id field name"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Conversion to the current layout

TEST(TableFileTest, ConversionRewritesRecordsIntoTheNewLayout) {
    std::string original = OldFile(1.2);
    // Record 1: Year is NULL, and it carries a CRC text behind its 8-byte bitmap.
    const std::size_t rec1 = 120 + 45;
    // The bitmap starts at 17, behind 13 bytes of data and the 4-byte id. The value 0x02 is bit 1,
    // so field 1 (Year) is NULL.
    original[rec1 + 17] = 0x02;
    // The CRC text begins at 17 + 8 = 25 with its length byte. The literal is split in two because
    // A to F are hex digits and would otherwise be read as part of the \x08 escape.
    original.replace(rec1 + 25, 9, std::string("\x08" "ABCDEFGH"));
    auto src = MemFile(original);
    TTableDefinition from;
    from.OpenTable(*src, "Movies");
    // The steps build on each other: the old file is opened, the check may refuse it, and the new
    // definition is derived from the opened one before any record is written.
    from.CheckConvertible(false);
    const TTableDefinition to = from.ConvertedToCurrent("Movies");
    EXPECT_EQ(to.headerSize, 284 + 2 * 267);
    // Two fields need a single bitmap byte in the new layout, so the CRC moves from 13 + 4 + 8 =
    // 25 to 13 + 4 + 1 = 18.
    EXPECT_EQ(to.crcOffset, 18);

    auto dst = MemFile("", "Movies.$cv");
    WriteConvertedTableFile(*src, from, *dst, to);
    EXPECT_EQ(Contents(*src), original);  // the old file is untouched

    TTableDefinition r;
    r.OpenTable(*dst, "Movies");
    EXPECT_EQ(r.tableHeader.Version, 4.5);
    EXPECT_EQ(r.tableHeader.RecordIdFieldName, "RecId");
    EXPECT_EQ(r.tableHeader.RecordCount, 2);
    EXPECT_EQ(r.tableHeader.ChangeStamp, 5);
    EXPECT_EQ(r.fieldHeaderList[0].Name, "Title");
    const std::string out = Contents(*dst);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(r.DataFileSize()));
    // The record size stays 45 because the trailer is 32 bytes in both layouts; what changes is
    // the placement inside it.
    const std::string r0 = out.substr(static_cast<std::size_t>(r.RecordPosition(0)), 45);
    const std::string r1 = out.substr(static_cast<std::size_t>(r.RecordPosition(1)), 45);
    EXPECT_EQ(r0.substr(0, 17), original.substr(120, 17));  // field data and record id
    EXPECT_EQ(r1.substr(0, 17), original.substr(rec1, 17));
    EXPECT_EQ(r1[17], 0x02);
    // The same nine bytes that stood at 25 in the old record.
    EXPECT_EQ(r1.substr(18, 9), "\x08" "ABCDEFGH");
    // The rest of the record, 45 - 27 = 18 bytes, must be zero, so nothing of the old trailer may
    // linger behind the moved CRC text.
    EXPECT_EQ(r1.substr(27), std::string(18, '\0'));
    EXPECT_TRUE(r.IsFieldNull(reinterpret_cast<const std::uint8_t*>(r1.data()), 1));
}

TEST(TableFileTest, ConversionRefusals) {
    auto file = MemFile(OldFile(1.2));
    TTableDefinition t;
    t.OpenTable(*file, "Movies");
    EXPECT_EQ(MessageOf([&] { t.CheckConvertible(true); }),
              "Error in TEmberDataManager.ConvertToCurrentTable - table is in ReadOnly mode!");
    // A BLOB field makes this version 1.2 table one that the conversion does not support.
    t.fieldHeaderList.push_back({"Cover", rtl::ftBlob, 0, false});
    t.tableHeader.FieldCount = 3;
    t.ComputeLayout("OpenTable", "Movies");
    // Unlike the version error of OpenTable, this message follows the decimal separator, so a
    // comma gives 1,20.
    DecimalSeparatorGuard guard(',');
    const std::string msg = MessageOf([&] { t.CheckConvertible(false); });
    EXPECT_EQ(msg.rfind("Error in TEmberDataManager.ConvertToCurrentTable - this table format is not supported, "
                        "version = 1,20\r\n",
                        0),
              0u)
        << msg;
}

}  // namespace
}  // namespace ember
