/*
 * Checks how field-name lists are split, how index definitions are built from a table description
 * and how refused requests are reported. The index tests start from Table(), whose fields include
 * two types that cannot be keys. DefaultIndexDefinitions supplies the automatic set, and its
 * result also serves as the existing list against which MakeIndexDefinition tests a new name.
 */
#include "engine/ETblFieldNames.h"
#include "engine/EmberTable.h"
#include "engine/ETblIndexFile.h"
#include "storage/ETblError.h"

#include "TableFileTestUtil.h"

#include <gtest/gtest.h>

#include <vector>

namespace ember {
namespace {

using namespace ember::tabletest;

TEST(FieldNamesTest, SplitsAtRunsOfSeparators) {
    struct Case { const char* text; std::vector<std::string> names; };
    // Blanks and tabs around a name are dropped, and adjacent separators count as one, so "A;;B"
    // gives two names. A blank between separators ends the run: "A, ;B" gives "A", "" and "B". A
    // leading separator yields an empty first name, while a trailing one adds nothing.
    const Case cases[] = {
        {"", {}},           {"A;B", {"A", "B"}},          {" A , B ;", {"A", "B"}}, {";A", {"", "A"}},
        {"A;;B", {"A", "B"}}, {"A, ;B", {"A", "", "B"}}, {"\tName\t", {"Name"}},  {"A,B;C", {"A", "B", "C"}},
    };
    for (const Case& c : cases) EXPECT_EQ(emSplitFieldNameList(c.text), c.names) << "'" << c.text << "'";

    // The list version appends and returns the number of names added, 2 here, not the new total of
    // 3.
    rtl::TStringList list;
    list.Add("kept");
    EXPECT_EQ(emSplitFieldNames("x; y", list), 2);
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[2], "y");
}

// Name String, Age Integer, Photo Blob, Code Bytes, Title WideString.
TTableDefinition Table(double version = 4.5) {
    TTableDefinition t;
    t.tableHeader.RecordIdFieldName = "ID";
    t.tableHeader.Version = version;
    t.fieldHeaderList = {{"Name", rtl::ftString, 21, false}, {"Age", rtl::ftInteger, 4, false},
                         {"Photo", rtl::ftBlob, 0, false},   {"Code", rtl::ftBytes, 4, false},
                         {"Title", rtl::ftWideString, 42, false}};
    t.tableHeader.FieldCount = 5;
    t.ComputeLayout("CreateTable", "People");
    return t;
}

TEST(IndexDefinitionTest, DefaultIndexes) {
    const TTableDefinition t = Table();
    std::vector<std::string> names;
    for (const IndexHeaderType& d : DefaultIndexDefinitions(t, true)) names.push_back(d.Name);
    // String fields get a case-insensitive "@@" index ahead of the plain "@" one, the integer
    // field gets just the plain one, and the BLOB and byte fields get none.
    EXPECT_EQ(names, (std::vector<std::string>{"@ID", "@@Name", "@Name", "@Age", "@@Title", "@Title"}));

    const std::vector<IndexHeaderType> plain = DefaultIndexDefinitions(t, false);
    ASSERT_EQ(plain.size(), 1u);
    // Field number -1 stands for the record id, which has no entry in fieldHeaderList.
    EXPECT_EQ(plain[0].FieldNos, (std::vector<std::int32_t>{-1}));
    EXPECT_EQ(plain[0].Options, rtl::TIndexOptions(rtl::ixUnique));
    EXPECT_EQ(plain[0].AscendingBits, (std::vector<std::uint8_t>{1}));

    const IndexHeaderType ci = DefaultIndexDefinitions(t, true)[1];
    EXPECT_TRUE(ci.AllCaseInsensitive);
    EXPECT_TRUE(ci.IsCaseInsensitive(0));
}

TEST(IndexDefinitionTest, DirectionsAndCaseRules) {
    const TTableDefinition t = Table();
    // The last two arguments name the descending and the case-insensitive fields, and matching
    // ignores case. Bit n of a bit byte belongs to key field n, so ascending fields 0, 2 and 3
    // give 1 + 4 + 8 = 0x0D.
    IndexHeaderType d = MakeIndexDefinition(t, {}, "Mixed", "name; AGE; id; Title", {}, "age;ID", "NAME,Age");
    EXPECT_EQ(d.FieldCount, 4);
    EXPECT_EQ(d.FieldNos, (std::vector<std::int32_t>{0, 1, -1, 4}));
    EXPECT_TRUE(d.IsAscending(0));
    EXPECT_FALSE(d.IsAscending(1));
    EXPECT_TRUE(d.IsAscending(2));  // the record id always ascends
    EXPECT_TRUE(d.IsAscending(3));
    EXPECT_TRUE(d.IsCaseInsensitive(0));
    EXPECT_FALSE(d.IsCaseInsensitive(1));  // only string fields
    EXPECT_EQ(d.AscendingBits, (std::vector<std::uint8_t>{0x0D}));
    EXPECT_EQ(d.CaseInsensitiveBits, (std::vector<std::uint8_t>{0x01}));
    EXPECT_FALSE(d.AllDescending);

    // With both name lists empty the options apply to the whole key. The case-insensitive bit is
    // still set for Name alone, since Age is no string, although AllCaseInsensitive is true.
    d = MakeIndexDefinition(t, {}, "AllDown", "Name;Age", {rtl::ixDescending, rtl::ixCaseInsensitive}, "", "");
    EXPECT_TRUE(d.AllDescending);
    EXPECT_TRUE(d.AllCaseInsensitive);
    EXPECT_EQ(d.AscendingBits, (std::vector<std::uint8_t>{0x00}));
    EXPECT_EQ(d.CaseInsensitiveBits, (std::vector<std::uint8_t>{0x01}));
}

TEST(IndexDefinitionTest, Refusals) {
    const TTableDefinition t = Table();
    const std::vector<IndexHeaderType> list = DefaultIndexDefinitions(t, false);
    const std::string prefix = "Error in TEmberDataManager.InternalAddIndex - ";
    EXPECT_EQ(MessageOf([&] { MakeIndexDefinition(t, list, "", "Name", {}, "", ""); }), prefix + "name is empty.");
    EXPECT_THROW(MakeIndexDefinition(t, list, "X", "Name; ;Age", {}, "", ""), ETblException);  // "" is no field
    EXPECT_EQ(MessageOf([&] { MakeIndexDefinition(t, list, "X", "", {}, "", ""); }), prefix + "empty field name list");
    // Names are compared without regard to case, so "@id" collides with the default "@ID".
    EXPECT_EQ(MessageOf([&] { MakeIndexDefinition(t, list, "@id", "Name", {}, "", ""); }),
              prefix + "index \"@id\" already exists!");
    EXPECT_EQ(MessageOf([&] { MakeIndexDefinition(t, list, "X", "Photo", {}, "", ""); }),
              prefix + "unsupported field type!");
    EXPECT_EQ(MessageOf([&] { MakeIndexDefinition(t, list, "X", "Code", {}, "", ""); }),
              prefix + "unsupported field type!");
    try {
        MakeIndexDefinition(t, list, "X", "Name;Nope", {}, "", "");
        ADD_FAILURE() << "no error for a missing field";
    } catch (const ETblException& e) {
        EXPECT_EQ(e.NativeError, 1067);
        EXPECT_NE(e.Message().find("Cannot add index. Field 'Nope' not found"), std::string::npos) << e.Message();
    }

    // A version 2.2 table takes names of up to 20 characters and refuses 21; at 4.5 a name of 300
    // is cut to 255 instead.
    const TTableDefinition old = Table(2.2);
    EXPECT_EQ(MessageOf([&] { MakeIndexDefinition(old, {}, std::string(21, 'n'), "Name", {}, "", ""); }),
              prefix + "name length > .253");
    EXPECT_EQ(MakeIndexDefinition(old, {}, std::string(20, 'n'), "Name", {}, "", "").Name.size(), 20u);
    EXPECT_EQ(MakeIndexDefinition(t, {}, std::string(300, 'n'), "Name", {}, "", "").Name.size(), 255u);
}

TEST(IndexDefinitionTest, ReadTableHeaderFollowsTheTablesLayout) {
    // The same definition encodes and reads back, so both sides use the 2.2 layout, and h has to
    // get its values from the file.
    TTableDefinition t = Table(2.2);
    t.tableHeader.RecordCount = 0;
    t.tableHeader.ChangeStamp = 77;
    auto file = MemFile(t.EncodeTableHeaders());
    TableHeaderType h;
    t.ReadTableHeader(*file, h);
    EXPECT_EQ(h.RecordIdFieldName, "ID");
    EXPECT_EQ(h.FieldCount, 5);
    EXPECT_EQ(h.ChangeStamp, 77);
    EXPECT_EQ(h.Version, 2.2);
}

}  // namespace
}  // namespace ember
