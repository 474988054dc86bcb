/*
 * Pins down the index file format byte by byte and the rules for trusting what is read back.
 * Encoding writes a header, the definitions and then one array of record numbers per stored index;
 * decoding returns them with a state of valid, stale or invalid. Stale keeps the definitions but
 * empties the arrays, while invalid yields no definitions. The table passed to each call supplies
 * the version, record count and change stamp, so writing and reading need matching table
 * descriptions.
 */
#include "engine/ETblIndexFile.h"

#include "engine/ETblJournal.h"

#include "TableFileTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

namespace ember {
namespace {

using namespace ember::tabletest;
using rtl::TIndexOptions;

// The three-field table with a BLOB field added: Name, Age, Born, Photo.
TTableDefinition Table(std::int32_t records = 0, double version = 4.5) {
    // Photo gets field number 3 and serves as the field that no index may use. Stamp 9 differs
    // from the 0 that the tests put in their index headers, so a 9 in the file comes from the
    // table.
    TTableDefinition t = ThreeFieldTable();
    t.fieldHeaderList.push_back({"Photo", rtl::ftBlob, 0, false});
    t.tableHeader.FieldCount = 4;
    t.tableHeader.RecordCount = records;
    t.tableHeader.ChangeStamp = 9;
    t.tableHeader.Version = version;
    t.ComputeLayout("CreateTable", "People");
    return t;
}

// asc and ci are single bytes with bit n for key field n, enough for eight key fields. For
// example, asc 0x02 over {1, -1} makes field 1 descend and the record id ascend.
IndexHeaderType Def(std::string name, std::vector<std::int32_t> fieldNos, std::uint8_t asc, std::uint8_t ci,
                    TIndexOptions options, bool allCI = false, bool allDesc = false) {
    IndexHeaderType d;
    d.Name = std::move(name);
    d.FieldCount = static_cast<std::int32_t>(fieldNos.size());
    d.FieldNos = std::move(fieldNos);
    d.AscendingBits = {asc};
    d.CaseInsensitiveBits = {ci};
    d.AllCaseInsensitive = allCI;
    d.AllDescending = allDesc;
    d.Options = options;
    return d;
}

// The record-id index, the automatic case-insensitive index on Name, and
// Age descending then the record id.
std::vector<IndexHeaderType> Definitions() {
    return {Def("@ID", {-1}, 1, 0, rtl::ixUnique),
            Def("@@Name", {0}, 1, 1, rtl::ixCaseInsensitive, true),
            Def("ByAgeDesc", {1, -1}, 0x02, 0, {})};
}

std::vector<TemIntArray> Arrays(const std::vector<std::vector<std::int32_t>>& lists) {
    std::vector<TemIntArray> out;
    for (const auto& l : lists) {
        TemIntArray a = NewIndexArray(static_cast<std::int32_t>(l.size()));
        std::copy(l.begin(), l.end(), a.Items.begin());
        out.push_back(a);
    }
    return out;
}

std::vector<std::int32_t> Items(const TemIntArray& a) {
    return std::vector<std::int32_t>(a.Items.begin(), a.Items.begin() + a.Count);
}

std::string Encode(const TTableDefinition& t, const std::vector<IndexHeaderType>& defs,
                   const std::vector<TemIntArray>& arrays = {}) {
    // The count must equal the number of definitions or encoding throws; the stamp of 0 is
    // replaced by the table's.
    IndexFileHeaderType h{0, static_cast<std::int32_t>(defs.size()), 4.5};
    return EncodeIndexFile(h, defs, arrays, t);
}

void ExpectSameDefinitions(const std::vector<IndexHeaderType>& a, const std::vector<IndexHeaderType>& b) {
    // A failed ASSERT leaves just this helper, not the calling test; it keeps the loop from
    // reading past the shorter list.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].Name, b[i].Name);
        EXPECT_EQ(a[i].FieldCount, b[i].FieldCount);
        EXPECT_EQ(a[i].FieldNos, b[i].FieldNos);
        EXPECT_EQ(a[i].AscendingBits, b[i].AscendingBits);
        EXPECT_EQ(a[i].CaseInsensitiveBits, b[i].CaseInsensitiveBits);
        EXPECT_EQ(a[i].AllCaseInsensitive, b[i].AllCaseInsensitive);
        EXPECT_EQ(a[i].AllDescending, b[i].AllDescending);
        EXPECT_EQ(a[i].Options, b[i].Options);
    }
}

TEST(IndexFileTest, NewTableIndexFileBytes) {
    const std::string bytes = Encode(Table(), Definitions());

    // The header takes 16 bytes. A definition takes a 256-byte name slot, 4 bytes for the key
    // field count, 4 per key field, 2 bit bytes, 2 flags and 1 options byte: 269 with one key
    // field, 273 with two. That gives 16 + 269 + 269 + 273 = 827, with definitions starting at 16,
    // 285 and 554.
    std::string golden(827, '\0');
    Put32(golden, 0, 9);  // the table's change stamp
    Put32(golden, 4, 3);
    // These are the bytes of the double 4.5, low byte first. Without the explicit length 8 the
    // string would end at the first zero.
    golden.replace(8, 8, std::string("\x00\x00\x00\x00\x00\x00\x12\x40", 8));
    PutStr(golden, 16, "@ID");
    Put32(golden, 272, 1);
    Put32(golden, 276, -1);
    golden[280] = 1;     // ascending
    golden[284] = 0x02;  // ixUnique
    PutStr(golden, 285, "@@Name");
    Put32(golden, 541, 1);
    Put32(golden, 545, 0);
    golden[549] = 1;
    golden[550] = 1;  // case-insensitive
    golden[551] = 1;  // all case-insensitive
    golden[553] = 0x08;  // ixCaseInsensitive
    PutStr(golden, 554, "ByAgeDesc");
    Put32(golden, 810, 2);
    Put32(golden, 814, 1);
    Put32(golden, 818, -1);
    golden[822] = 0x02;  // Age descending, record id ascending
    EXPECT_EQ(bytes, golden);

    TIndexFileContents c = DecodeIndexFile(bytes, Table());
    EXPECT_EQ(c.State, TIndexFileContents::ifsValid);
    EXPECT_EQ(c.indexFileHeader.ChangeStamp, 9);
    EXPECT_EQ(c.indexFileHeader.IndexCount, 3);
    EXPECT_EQ(c.AtNameCount, 2);
    ExpectSameDefinitions(c.indexList, Definitions());
    ASSERT_EQ(c.indexArrays.size(), 3u);
    EXPECT_EQ(c.indexArrays[0].Count, 0);
}

TEST(IndexFileTest, NewThreeFieldTableWithAutomaticIndexesBytes) {
    TTableDefinition t = ThreeFieldTable();  // a new table: stamp 0, no records
    const std::vector<IndexHeaderType> defs = DefaultIndexDefinitions(t, true);
    const std::string bytes = Encode(t, defs);

    // All five keys have one field, so definition k starts at 16 + 269 * k; "@Name", with k = 2,
    // starts at 554. Offset 0 stays zero because the table's stamp is 0.
    std::string golden(16 + 5 * 269, '\0');
    Put32(golden, 4, 5);
    golden.replace(8, 8, std::string("\x00\x00\x00\x00\x00\x00\x12\x40", 8));
    struct D { const char* name; std::int32_t field; char ci; char options; };
    const D expected[] = {{"@ID", -1, 0, 0x02}, {"@@Name", 0, 1, 0x08}, {"@Name", 0, 0, 0}, {"@Age", 1, 0, 0},
                          {"@Born", 2, 0, 0}};
    for (std::size_t k = 0; k < 5; ++k) {
        const std::size_t at = 16 + 269 * k;
        PutStr(golden, at, expected[k].name);
        Put32(golden, at + 256, 1);
        Put32(golden, at + 260, expected[k].field);
        golden[at + 264] = 1;
        // With a single key field the case bit and the all-case-insensitive flag agree, so one
        // value fills both bytes.
        golden[at + 265] = expected[k].ci;
        golden[at + 266] = expected[k].ci;
        golden[at + 268] = expected[k].options;
    }
    EXPECT_EQ(bytes, golden);
}

TEST(IndexFileTest, ArraysRoundTripAndTemporaryIndexesStayInMemory) {
    const TTableDefinition t = Table(5);
    std::vector<IndexHeaderType> defs = Definitions();
    // Placed second, the temporary index makes positions in memory and in the file differ: stored
    // arrays 1 and 2 come from memory positions 2 and 3. It has the same shape as an ordinary
    // index, so its name alone marks it.
    defs.insert(defs.begin() + 1, Def("$_IDX_4711", {1}, 1, 0, {}));
    const std::vector<TemIntArray> arrays =
        Arrays({{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 0, 4, 1, 3}, {3, 4, 0, 1, 2}});
    auto file = MemFile(std::string(5000, 'x'), "People.idx");  // longer than the new contents
    IndexFileHeaderType h{0, 4, 4.5};
    SaveIndexesToDisk(*file, h, defs, arrays, t);
    EXPECT_EQ(h.ChangeStamp, 9);
    // Header and definitions take 827 bytes and three arrays of five 4-byte numbers take 60, so
    // the file must shrink from 5000 bytes to 887.
    EXPECT_EQ(file->GetSize(), 827 + 3 * 5 * 4);
    EXPECT_EQ(ReadIndexFileStamp(*file), 9);

    TIndexFileContents c = LoadIndexFile(*file, t);
    EXPECT_EQ(c.State, TIndexFileContents::ifsValid);
    EXPECT_EQ(c.indexFileHeader.IndexCount, 3);  // the temporary index is not counted
    ExpectSameDefinitions(c.indexList, Definitions());
    ASSERT_EQ(c.indexArrays.size(), 3u);
    EXPECT_EQ(Items(c.indexArrays[0]), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Items(c.indexArrays[1]), (std::vector<std::int32_t>{2, 0, 4, 1, 3}));
    EXPECT_EQ(Items(c.indexArrays[2]), (std::vector<std::int32_t>{3, 4, 0, 1, 2}));
}

// Arrays of more records than are encoded at a time, saved over a longer
// file and through a view that keeps its writes for a commit: both hold
// exactly the encoded bytes, and every array reads back.
TEST(IndexFileTest, LargeArraysAreSavedAsEncoded) {
    constexpr std::int32_t kRecords = 40000;
    const TTableDefinition t = Table(kRecords);
    std::vector<IndexHeaderType> defs = Definitions();
    defs.insert(defs.begin() + 1, Def("$_IDX_4711", {1}, 1, 0, {}));
    // Each list is a permutation of 0 to 39999, because decoding rejects arrays with repeated or
    // out-of-range records. The fixed seed gives the same shuffles on each run.
    std::vector<std::vector<std::int32_t>> lists(4, std::vector<std::int32_t>(kRecords));
    std::mt19937 rng(7);
    for (auto& l : lists) {
        std::iota(l.begin(), l.end(), 0);
        std::shuffle(l.begin(), l.end(), rng);
    }
    const std::vector<TemIntArray> arrays = Arrays(lists);
    IndexFileHeaderType encodedHeader{0, 4, 4.5};
    const std::string encoded = EncodeIndexFile(encodedHeader, defs, arrays, t);
    ASSERT_EQ(encoded.size(), 827u + 3u * 4u * kRecords);
    auto plain = MemFile(std::string(encoded.size() + 5000, 'x'), "People.idx");
    // inner starts shorter than the result and plain longer, so both growing and cutting are
    // covered. inner is declared before held, which works through its raw pointer, and so outlives
    // it.
    auto inner = MemFile(std::string(100, 'x'), "People.idx");
    TemJournaledFile held(inner.get(), emJournalIdx);
    for (TAbstractFile* file : {static_cast<TAbstractFile*>(plain.get()), static_cast<TAbstractFile*>(&held)}) {
        IndexFileHeaderType h{0, 4, 4.5};
        SaveIndexesToDisk(*file, h, defs, arrays, t);
        std::string bytes(static_cast<std::size_t>(file->GetSize()), '\0');
        file->SetPosition(0);
        file->ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
        // A failed EXPECT_EQ would print the contents of two 480827-byte strings; this form prints
        // neither.
        EXPECT_TRUE(bytes == encoded);
        TIndexFileContents c = LoadIndexFile(*file, t);
        ASSERT_EQ(c.State, TIndexFileContents::ifsValid);
        ASSERT_EQ(c.indexArrays.size(), 3u);
        EXPECT_EQ(Items(c.indexArrays[0]), lists[0]);
        EXPECT_EQ(Items(c.indexArrays[1]), lists[2]);
        EXPECT_EQ(Items(c.indexArrays[2]), lists[3]);
    }
}

TEST(IndexFileTest, DamagedDefinitionsMakeTheFileInvalid) {
    const TTableDefinition t = Table();
    const std::string valid = Encode(t, Definitions());
    // atNames is the number of '@' names in definitions that were read whole before the damage. A
    // bad first definition gives 0, a bad second one 1 and a bad third one 2.
    struct Case { const char* what; std::function<void(std::string&)> damage; std::int32_t atNames; };
    // Offsets follow the 827-byte layout: 4 is the index count, 16 the first name's length byte,
    // 272 the first key field count, 545 the second definition's field number and 814 the third's
    // first one. The table has fields 0 to 3 and the record id is -1, so 4 and -2 are out of
    // range. 0x7FFFFFFF key fields of 4 bytes each exceed a 32-bit size and must still end as a
    // plain invalid result.
    const Case cases[] = {
        {"10 bytes", [](std::string& b) { b.resize(10); }, 0},
        {"no indexes", [](std::string& b) { Put32(b, 4, 0); }, 0},
        {"negative count", [](std::string& b) { Put32(b, 4, -1); }, 0},
        {"empty name", [](std::string& b) { b[16] = 0; }, 0},
        {"no key fields", [](std::string& b) { Put32(b, 272, 0); }, 0},
        {"too many key fields", [](std::string& b) { Put32(b, 272, 251); }, 0},
        {"huge key field count", [](std::string& b) { Put32(b, 272, 0x7FFFFFFF); }, 0},
        {"field number beyond the table", [](std::string& b) { Put32(b, 545, 4); }, 1},
        {"negative field number", [](std::string& b) { Put32(b, 545, -2); }, 1},
        {"key on a BLOB field", [](std::string& b) { Put32(b, 814, 3); }, 2},
        {"cut inside a definition", [](std::string& b) { b.resize(700); }, 2},
        {"more definitions than stored", [](std::string& b) { Put32(b, 4, 5); }, 2},
        {"huge definition count", [](std::string& b) { Put32(b, 4, 0x7FFFFFFF); }, 2},
    };
    for (const Case& c : cases) {
        std::string bytes = valid;
        c.damage(bytes);
        TIndexFileContents r = DecodeIndexFile(bytes, t);
        EXPECT_EQ(r.State, TIndexFileContents::ifsInvalid) << c.what;
        EXPECT_TRUE(r.indexList.empty()) << c.what;
        EXPECT_EQ(r.AtNameCount, c.atNames) << c.what;
        EXPECT_EQ(r.indexFileHeader.IndexCount, 0) << c.what;
        EXPECT_EQ(r.indexFileHeader.ChangeStamp, 9) << c.what;  // the table's
    }
}

TEST(IndexFileTest, UntrustedArraysKeepTheDefinitions) {
    const TTableDefinition t = Table(4);
    const std::string valid = Encode(t, Definitions(), Arrays({{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}}));
    const std::size_t arrays = 827;
    struct Case { const char* what; std::function<void(std::string&)> damage; bool damaged; };
    // Item i of the joined arrays lies at 827 + 4 * i. Item 5 turns the second array from {3, 2,
    // 1, 0} into {3, 3, 1, 0}; item 11 is the third array's last entry, where 4 exceeds the
    // highest record 3. An older stamp or missing bytes leave ArraysDamaged false; it is set when
    // the arrays are all there but hold impossible numbers.
    const Case cases[] = {
        {"older stamp", [](std::string& b) { Put32(b, 0, 8); }, false},
        {"arrays cut short", [](std::string& b) { b.resize(b.size() - 1); }, false},
        {"no arrays", [&](std::string& b) { b.resize(arrays); }, false},
        {"repeated record", [&](std::string& b) { Put32(b, arrays + 4 * 5, 3); }, true},
        {"record beyond the table", [&](std::string& b) { Put32(b, arrays + 4 * 11, 4); }, true},
        {"negative record", [&](std::string& b) { Put32(b, arrays, -1); }, true},
    };
    for (const Case& c : cases) {
        std::string bytes = valid;
        c.damage(bytes);
        TIndexFileContents r = DecodeIndexFile(bytes, t);
        EXPECT_EQ(r.State, TIndexFileContents::ifsStale) << c.what;
        EXPECT_EQ(r.ArraysDamaged, c.damaged) << c.what;
        ExpectSameDefinitions(r.indexList, Definitions());
        ASSERT_EQ(r.indexArrays.size(), 3u) << c.what;
        // One bad array empties all three, so good and bad arrays are not handed out together.
        for (const TemIntArray& a : r.indexArrays) EXPECT_EQ(a.Count, 0) << c.what;
    }
    EXPECT_EQ(DecodeIndexFile(valid, t).State, TIndexFileContents::ifsValid);
}

TEST(IndexFileTest, OlderTableVersionsUseShortNamesAndOptionsFromVersion2_2) {
    struct Case { double version; std::size_t size; };
    // A definition of one key field: name slot, count, number, 2 bit bytes,
    // 2 flags, and from version 2.2 on the options byte.
    for (const Case& c : {Case{2.2, 16 + 3 * (21 + 4 + 4 + 2 + 2 + 1)}, Case{2.0, 16 + 3 * (21 + 4 + 4 + 2 + 2)}}) {
        // A definition takes 34 bytes at 2.2 and 33 at 2.0, so the files are 118 and 115 bytes
        // long.
        const TTableDefinition t = Table(0, c.version);
        std::vector<IndexHeaderType> defs = {Def("@ID", {-1}, 1, 0, rtl::ixUnique), Def("@@Name", {0}, 1, 1, {}),
                                             Def("ByAge", {1}, 1, 0, {})};
        // defs is both the input and the expected result, so the option that version 2.0 cannot
        // hold is cleared first. The limit lies just under 2.2 because a double cannot hold 2.2
        // exactly.
        if (c.version < 2.199) defs[0].Options = {};  // not stored
        const std::string bytes = Encode(t, defs);
        EXPECT_EQ(bytes.size(), c.size) << c.version;
        TIndexFileContents r = DecodeIndexFile(bytes, t);
        EXPECT_EQ(r.State, TIndexFileContents::ifsValid) << c.version;
        ExpectSameDefinitions(r.indexList, defs);

        std::string damaged = bytes;
        // Byte 16 is the first name's length; the 21-byte slot holds it plus 20 characters.
        damaged[16] = 21;  // longer than the 20-character slot
        EXPECT_EQ(DecodeIndexFile(damaged, t).State, TIndexFileContents::ifsInvalid) << c.version;
    }
}

TEST(IndexFileTest, SavingChecksCountsAndBuiltArrays) {
    const TTableDefinition t = Table(2);
    IndexFileHeaderType h{0, 2, 4.5};
    EXPECT_EQ(MessageOf([&] { EncodeIndexFile(h, Definitions(), Arrays({{0, 1}, {0, 1}, {0, 1}}), t); }),
              "Error in TEmberDataManager.SaveIndexesToDisk - indexCount <> indexList.Count! IndexCount = 2, "
              "indexList.Count = 3");
    h.IndexCount = 3;
    // An array with no items, for a table of two records, is reported as not built, so it cannot
    // be saved as if it were complete.
    EXPECT_EQ(MessageOf([&] { EncodeIndexFile(h, Definitions(), Arrays({{0, 1}, {}, {0, 1}}), t); }),
              "Error in TEmberDataManager.SaveIndexesToDisk - index \"@@Name\" is not built");

    // Ten bytes are too few for the 16-byte header, so the stamp reads as -1 even though its own
    // four bytes are there.
    auto empty = MemFile("0123456789", "People.idx");
    EXPECT_EQ(ReadIndexFileStamp(*empty), -1);
}

TEST(IndexFileTest, DeleteIndex) {
    struct Case { const char* what; bool open; const char* name; std::size_t count; const char* message; };
    // The last-index check wins over the record-id check: with a count of 1 the name "@ID" would
    // meet both, and the last-index message is the one reported. That message also lacks the
    // "Error in" start of the others.
    const Case cases[] = {
        {"closed", false, "@@Name", 4, "Error in TEmberDataManager.DeleteIndex - table is not opened."},
        {"empty", true, "", 4, "Error in TEmberDataManager.DeleteIndex - name is empty."},
        {"unknown", true, "Nope", 4, "Error in TEmberDataManager.DeleteIndex - index \"Nope\" doesn't exist!"},
        {"record-id index", true, "@id", 4,
         "Error in TEmberDataManager.DeleteIndex - index \"@id\" is the record-id index and cannot be deleted!"},
        {"last index", true, "@ID", 1, "TEmberDataManager.DeleteIndex - last index deleted!"},
    };
    for (const Case& c : cases) {
        std::vector<IndexHeaderType> defs = Definitions();
        defs.push_back(Def("ByBorn", {2}, 1, 0, {}));
        defs.resize(c.count);
        IndexFileHeaderType h{0, static_cast<std::int32_t>(c.count), 4.5};
        std::vector<TemIntArray> arrays(c.count, NewIndexArray());
        std::vector<std::uint8_t> built(c.count, 1);
        EXPECT_EQ(MessageOf([&] { DeleteIndexDefinition(c.open, defs, h, arrays, built, c.name); }), c.message)
            << c.what;
        // A refusal has to come before the first change, so that the definitions and the count
        // still agree.
        EXPECT_EQ(defs.size(), c.count) << c.what;  // nothing removed
        EXPECT_EQ(h.IndexCount, static_cast<std::int32_t>(c.count)) << c.what;
    }

    std::vector<IndexHeaderType> defs = Definitions();
    defs.push_back(Def("ByBorn", {2}, 1, 0, {}));
    IndexFileHeaderType h{0, 4, 4.5};
    std::vector<TemIntArray> arrays = Arrays({{0}, {1}, {2}, {3}});
    // The 0 belongs to "ByAgeDesc", and each array holds its own position as its item, so removing
    // the wrong entry from either list shows up below.
    std::vector<std::uint8_t> built = {1, 1, 0, 1};
    // The result is the position the index had. Definitions, arrays and built flags are parallel
    // lists and must lose the same entry together; otherwise "ByBorn", moving from 3 to 2, would
    // be paired with another index's array. Positions behind the deleted index are out of date
    // after the call.
    EXPECT_EQ(DeleteIndexDefinition(true, defs, h, arrays, built, "BYAGEDESC"), 2);
    EXPECT_EQ(h.IndexCount, 3);
    ASSERT_EQ(defs.size(), 3u);
    EXPECT_EQ(defs[2].Name, "ByBorn");
    EXPECT_EQ(Items(arrays[2]), (std::vector<std::int32_t>{3}));
    EXPECT_EQ(built, (std::vector<std::uint8_t>{1, 1, 1}));
    EXPECT_EQ(FindIndexByName(defs, "bybORN"), 2);
}

}  // namespace
}  // namespace ember
