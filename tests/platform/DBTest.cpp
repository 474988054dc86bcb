/*
 * Pins the numbers of field types and index options, then checks the lists of field and index
 * definitions that use them. Those numbers are stored codes, so moving an enum member would change
 * the meaning of existing data. Both lists compare names without regard to case, refuse a name
 * already in use and let empty names repeat. Assign gives the target its own copies, which
 * afterwards live apart from the source.
 */
#include "platform/DB.h"

#include <gtest/gtest.h>

using namespace rtl;

TEST(FieldType, OrdinalsAreTheStoredCodes) {
    // The ordinals are written out one by one, so a type inserted in the middle shifts the later
    // ones and fails here.
    struct Case {
        TFieldType type;
        unsigned ordinal;
    };
    const Case cases[] = {
        {ftUnknown, 0},     {ftString, 1},      {ftSmallint, 2},    {ftInteger, 3},
        {ftWord, 4},        {ftBoolean, 5},     {ftFloat, 6},       {ftCurrency, 7},
        {ftBCD, 8},         {ftDate, 9},        {ftTime, 10},       {ftDateTime, 11},
        {ftBytes, 12},      {ftVarBytes, 13},   {ftAutoInc, 14},    {ftBlob, 15},
        {ftMemo, 16},       {ftGraphic, 17},    {ftFmtMemo, 18},    {ftParadoxOle, 19},
        {ftDBaseOle, 20},   {ftTypedBinary, 21}, {ftCursor, 22},    {ftFixedChar, 23},
        {ftWideString, 24}, {ftLargeint, 25},
    };
    for (const Case& c : cases) EXPECT_EQ(static_cast<unsigned>(c.type), c.ordinal);
    // The code has to fit the one byte it is stored in.
    EXPECT_EQ(sizeof(TFieldType), 1u);
    // ftLargeint, 25, is the last type, so 26 is the first number to be refused.
    EXPECT_TRUE(IsFieldTypeOrdinal(25));
    EXPECT_FALSE(IsFieldTypeOrdinal(26));
    EXPECT_FALSE(IsFieldTypeOrdinal(255));
}

TEST(IndexOptions, EachOptionIsItsBitOfTheStoredByte) {
    struct Case {
        TIndexOption option;
        std::uint32_t bit;
    };
    const Case cases[] = {
        {ixPrimary, 0x01},         {ixUnique, 0x02},   {ixDescending, 0x04},
        {ixCaseInsensitive, 0x08}, {ixExpression, 0x10}, {ixNonMaintained, 0x20},
    };
    for (const Case& c : cases) {
        // Checked in both directions: from the option to its bit, and from the bit back to the
        // option.
        EXPECT_EQ(TIndexOptions(c.option).Bits(), c.bit);
        EXPECT_TRUE(TIndexOptions::FromBits(c.bit).Contains(c.option));
    }
    TIndexOptions o{ixUnique, ixCaseInsensitive};
    // ixUnique and ixCaseInsensitive combine as 0x02 + 0x08 = 0x0A.
    EXPECT_EQ(o.Bits(), 0x0Au);
    TIndexOptions back = TIndexOptions::FromBits(static_cast<std::uint8_t>(o.Bits()));
    EXPECT_EQ(back, o);
    // 0xC2 has bits 7, 6 and 1 set; the mask 0x3F leaves only bit 1, which is ixUnique.
    EXPECT_EQ(TIndexOptions::FromBits(0xC2).Bits(), 0x02u);  // no such members above bit 5
    EXPECT_EQ(TIndexOptions::kMask, 0x3Fu);
}

TEST(FieldDefs, LookupByNameIgnoresCase) {
    TFieldDefs defs;
    defs.Add("Name", ftString, 30, true);
    defs.Add("Age", ftInteger);
    EXPECT_EQ(defs.Count(), 2);
    EXPECT_EQ(defs.IndexOf("AGE"), 1);
    EXPECT_EQ(defs.IndexOf("nAmE"), 0);
    EXPECT_EQ(defs.IndexOf("Ag"), -1);
    // A hint only shortens the search: any hint gives the same answer.
    for (const int hint : {-1, 0, 1, 2, 1000})
        for (const char* n : {"AGE", "nAmE", "Ag", ""}) EXPECT_EQ(defs.IndexOf(n, hint), defs.IndexOf(n)) << n << hint;
    // Find returns a reference to the definition in the list and throws for an unknown name, where
    // IndexOf returns -1.
    TFieldDef& name = defs.Find("NAME");
    EXPECT_EQ(name.Name(), "Name");
    EXPECT_EQ(name.DataType(), ftString);
    EXPECT_EQ(name.Size(), 30);
    EXPECT_TRUE(name.Required());
    EXPECT_EQ(defs[1].Index(), 1);
    try {
        defs.Find("City");
        FAIL() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), "Field 'City' not found");
    }
}

TEST(FieldDefs, NamesStayUniqueButMayBeEmpty) {
    TFieldDefs defs;
    defs.Add("Name", ftString, 10);
    try {
        defs.Add("NAME", ftInteger);
        FAIL() << "no error";
    } catch (const EDatabaseError& e) {
        // The message quotes the name as it was passed in, not the spelling already in the list.
        EXPECT_EQ(e.Message(), "Duplicate name 'NAME' in TFieldDefs");
    }
    EXPECT_EQ(defs.Count(), 1);  // the refused one was not added
    // Add insists on a name; AddFieldDef below is the way to get a definition without one.
    EXPECT_THROW(defs.Add("", ftInteger), EDatabaseError);

    TFieldDef& unnamed = defs.AddFieldDef();  // the engine reports empty names itself
    // The reference unnamed is still used after this second addition, so growing the list must
    // leave existing definitions where they are.
    defs.AddFieldDef();
    EXPECT_EQ(defs.Count(), 3);
    // Renaming is checked against the siblings just as adding is: "name" clashes with "Name" at
    // index 0.
    EXPECT_THROW(unnamed.SetName("name"), EDatabaseError);
    unnamed.SetName("City");
    defs[0].SetName("NAME");  // its own name in another case
    EXPECT_EQ(defs.IndexOf("city"), 1);
    EXPECT_EQ(defs.IndexOf("", 2), defs.IndexOf(""));  // empty names may repeat

    defs.Delete(0);
    EXPECT_EQ(defs[0].Name(), "City");
    // Index follows the place in the list: City moves from 1 to 0 when the entry before it goes.
    EXPECT_EQ(defs[0].Index(), 0);
    // City and one unnamed definition are left, so 2 is out of range.
    EXPECT_THROW(defs.Delete(2), EListError);
    EXPECT_THROW(defs.Items(-1), EListError);
}

TEST(FieldDefs, AssignCopiesEveryDefinition) {
    TFieldDefs a;
    a.Add("Title", ftString, 256);
    a.Add("Poster", ftBlob, 0, true);
    TFieldDefs b;
    b.Add("Old", ftWord);
    // The old contents go first: "Old" is not among the two definitions that follow.
    b.Assign(a);
    ASSERT_EQ(b.Count(), 2);
    EXPECT_EQ(b[1].Name(), "Poster");
    EXPECT_EQ(b[1].DataType(), ftBlob);
    EXPECT_TRUE(b[1].Required());
    EXPECT_EQ(b[0].Size(), 256);
    a.Clear();
    EXPECT_EQ(b.Count(), 2);  // a copy, not shared
    // Title may not become "poster" because b holds Poster itself. The source is already empty, so
    // the clash can only come from b's own entries.
    EXPECT_THROW(b[0].SetName("poster"), EDatabaseError);  // the copies belong to b
}

TEST(IndexDefs, LookupByNameIgnoresCaseAndKeepsAllParts) {
    TIndexDefs defs;
    // The returned reference leads to the stored definition, so the fields set through it show up
    // in the lookups below.
    TIndexDef& d = defs.Add("ByName", "Name;City", {ixCaseInsensitive});
    d.SetDescFields("City");
    d.SetCaseInsFields("Name");
    defs.Add("", "Age", {});  // unnamed definitions are the engine's to refuse
    EXPECT_EQ(defs.IndexOf("BYNAME"), 0);
    EXPECT_EQ(defs.Find("byname").Fields(), "Name;City");
    EXPECT_EQ(defs.Find("byname").DescFields(), "City");
    EXPECT_EQ(defs.Find("byname").CaseInsFields(), "Name");
    EXPECT_TRUE(defs[0].Options().Contains(ixCaseInsensitive));
    try {
        defs.Find("ByAge");
        FAIL() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), "Index 'ByAge' not found");
    }
    // Named index definitions must be unique without regard to case.
    EXPECT_THROW(defs.Add("BYNAME", "Age", {}), EDatabaseError);
    // A second definition without a name is accepted beside the first.
    defs.Add("", "City", {});
    EXPECT_EQ(defs.Count(), 3);

    TIndexDefs copy;
    copy.Assign(defs);
    ASSERT_EQ(copy.Count(), 3);
    EXPECT_EQ(copy[0].DescFields(), "City");
    EXPECT_EQ(copy[0].Options(), TIndexOptions(ixCaseInsensitive));
    copy.Delete(0);
    // Deleting ByName moves the other two down, so the City index is now at 1, while the source
    // keeps all three.
    EXPECT_EQ(copy[1].Fields(), "City");
    EXPECT_EQ(defs.Count(), 3);
}
