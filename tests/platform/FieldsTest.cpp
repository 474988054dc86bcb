/*
 * Drives dataset fields and variants through their conversions and compares the results with exact
 * texts, numbers and buffer bytes. The field tests define columns on a TArrayDataSet, open it,
 * append a row and work on the fields while that row is being edited; a post stores it and a
 * cancel drops it. Column definitions come before the open, since the fields are looked up from
 * then on. Date and number texts depend on one process-wide format object, so tests that pin such
 * texts first set it to its defaults through a guard.
 */
#include "platform/DataSet.h"

#include "ArrayDataSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace rtl;
using ember_test::TArrayDataSet;

namespace {

// Pins the process-wide format settings for a test and restores them.
class FixedFormat {
public:
    // Copies the settings first and then replaces them with a default-constructed set, so texts
    // such as 2/29/2024 and 1.5 do not depend on what ran before.
    FixedFormat() : saved_(FormatSettings()) { FormatSettings() = TFormatSettings(); }
    // Also runs when a failed ASSERT returns early, so the replaced settings do not reach the next
    // test.
    ~FixedFormat() { FormatSettings() = saved_; }

private:
    TFormatSettings saved_;
};

// Builds an integer from little-endian bytes by walking from the highest byte down: 00 80 gives
// 0x80 and then 0x8000, so 32768. The result is not sign-extended below 8 bytes, which is why the
// check for -32768 expects 0x8000. The string must hold at least at + size bytes, since operator[]
// does not check.
std::int64_t LE(const std::string& bytes, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return static_cast<std::int64_t>(v);
}

}  // namespace

// Runs the field factory on its own, with null as its second argument, so sizes and kinds can be
// checked without an open dataset.
TEST(Fields, ClassesAndNativeSizesFollowTheStoredSizes) {
    struct Case {
        TFieldType type;
        int size;
        int dataSize;
    };
    const Case cases[] = {
        {ftString, 30, 31}, {ftWideString, 64, 66}, {ftSmallint, 0, 2}, {ftInteger, 0, 4},
        {ftWord, 0, 2},     {ftAutoInc, 0, 4},      {ftLargeint, 0, 8}, {ftBoolean, 0, 2},
        {ftFloat, 0, 8},    {ftCurrency, 0, 8},     {ftBCD, 0, 8},      {ftDate, 0, 8},
        {ftTime, 0, 8},     {ftDateTime, 0, 8},     {ftBytes, 5, 5},    {ftBlob, 0, 0},
        {ftMemo, 0, 0},     {ftGraphic, 0, 0},      {ftFmtMemo, 0, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TField> f(CreateFieldOfType(c.type, nullptr));
        ASSERT_NE(f, nullptr) << c.type;
        EXPECT_EQ(f->DataType(), c.type);
        // Size 0 in the table means that the type keeps the size it starts with, so the setter is
        // not called.
        if (c.size != 0) f->SetSize(c.size);
        // A string of size 30 takes 31 bytes, one more for the terminator. A wide string of size
        // 64 takes 66, since its size counts bytes and its terminator is two bytes long.
        EXPECT_EQ(f->DataSize(), c.dataSize) << c.type;
        // The four BLOB kinds are the rows with a data size of 0.
        EXPECT_EQ(f->IsBlob(), c.dataSize == 0) << c.type;
    }
    EXPECT_NE(dynamic_cast<TMemoField*>(std::unique_ptr<TField>(CreateFieldOfType(ftMemo, nullptr)).get()), nullptr);
    EXPECT_NE(dynamic_cast<TBlobField*>(std::unique_ptr<TField>(CreateFieldOfType(ftGraphic, nullptr)).get()), nullptr);
    // A type without a field class gives null instead of an exception, so callers must test the
    // result.
    EXPECT_EQ(CreateFieldOfType(ftCursor, nullptr), nullptr);
}

// One dataset with a field of every type; each case writes through a setter,
// posts, fetches the row again and reads it back, and checks the native bytes.
TEST(Fields, EveryTypeRoundTripsThroughTheRecordBuffer) {
    FixedFormat fixed;
    struct Case {
        const char* name;
        TFieldType type;
        int size;
        std::function<void(TField*)> set;
        const char* text;                              // AsString after the round trip
        std::function<void(const std::string&)> bytes;  // check of the native buffer
    };
    TDateTime day = EncodeDate(2024, 2, 29);
    TDateTime time = EncodeTime(13, 45, 30, 250);
    // The sum works because a date-time is a day number plus a fraction of a day: the first term
    // is whole and the second below 1.
    TDateTime stamp = EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 59, 0);
    const Case cases[] = {
        {"S", ftString, 5, [](TField* f) { f->SetAsString("abcdefg"); }, "abcde",
         [](const std::string& b) { EXPECT_EQ(b, std::string("abcde\0", 6)); }},
        // A UTF-8 text is cut before the character that does not fit.
        {"U", ftString, 5, [](TField* f) { f->SetAsString("\xC3\xA4\xC3\xA4\xC3\xA4"); }, "\xC3\xA4\xC3\xA4",
         [](const std::string& b) { EXPECT_EQ(b, std::string("\xC3\xA4\xC3\xA4\0\0", 6)); }},
        {"W", ftWideString, 8, [](TField* f) { f->SetAsWideString(u"\u00e4bcde"); }, nullptr,
         [](const std::string& b) { EXPECT_EQ(b, std::string("\xe4\0b\0c\0d\0\0\0", 10)); }},
        {"Sm", ftSmallint, 0, [](TField* f) { f->SetAsString("-32768"); }, "-32768",
         [](const std::string& b) { EXPECT_EQ(LE(b, 0, 2), 0x8000); }},
        {"I", ftInteger, 0, [](TField* f) { f->SetAsInteger(-2147483647 - 1); }, "-2147483648", nullptr},
        {"Wd", ftWord, 0, [](TField* f) { f->SetAsFloat(65535.2); }, "65535", nullptr},
        {"A", ftAutoInc, 0, [](TField* f) { f->SetAsVariant(Variant(7)); }, "7", nullptr},
        {"L", ftLargeint, 0, [](TField* f) { f->SetAsLargeInt(INT64_MAX); }, "9223372036854775807", nullptr},
        {"B", ftBoolean, 0, [](TField* f) { f->SetAsString("t"); }, "True",
         [](const std::string& b) { EXPECT_EQ(LE(b, 0, 2), 1); }},
        {"F", ftFloat, 0, [](TField* f) { f->SetAsString("1.5"); }, "1.5",
         [](const std::string& b) { EXPECT_EQ(LE(b, 0, 8), 0x3FF8000000000000); }},
        {"C", ftCurrency, 0, [](TField* f) { f->SetAsCurrency(2.25); }, "2.25", nullptr},
        {"Bc", ftBCD, 0, [](TField* f) { f->SetAsFloat(1.23456); }, "1.2346",
         [](const std::string& b) { EXPECT_EQ(LE(b, 0, 8), 12346); }},
        {"D", ftDate, 0, [day](TField* f) { f->SetAsDateTime(day); }, "2/29/2024",
         [day](const std::string& b) {
             // The first four bytes hold the day number and the other four must be zero, so the
             // date fills its 8-byte buffer completely.
             EXPECT_EQ(LE(b, 0, 4), DateTimeToTimeStamp(day).Date);
             EXPECT_EQ(LE(b, 4, 4), 0);
         }},
        {"T", ftTime, 0, [time](TField* f) { f->SetAsDateTime(time); }, "13:45:30",
         [](const std::string& b) { EXPECT_EQ(LE(b, 0, 4), (13 * 3600 + 45 * 60 + 30) * 1000 + 250); }},
        {"DT", ftDateTime, 0, [](TField* f) { f->SetAsString("12/31/1999 23:59:59"); }, "12/31/1999 23:59:59",
         [stamp](const std::string& b) {
             // The native value is a double that counts milliseconds. Its bits are copied with
             // memcpy, as reading the integer through a double pointer would break the aliasing
             // rules.
             double ms;
             std::int64_t bits = LE(b, 0, 8);
             std::memcpy(&ms, &bits, 8);
             EXPECT_EQ(ms, TimeStampToMSecs(DateTimeToTimeStamp(stamp)));
         }},
        {"By", ftBytes, 4, [](TField* f) { f->SetAsString(std::string("\x01\x02", 2)); },
         nullptr, [](const std::string& b) { EXPECT_EQ(b, std::string("\x01\x02\0\0", 4)); }},
        {"Bl", ftBlob, 0, [](TField* f) { f->SetAsString(std::string("x\0y", 3)); }, nullptr, nullptr},
        {"M", ftMemo, 0, [](TField* f) { f->SetAsString("memo text"); }, "memo text", nullptr},
    };
    TArrayDataSet ds;
    // Case names become column names and serve as keys for the later lookups, so a new row needs a
    // name of its own.
    for (const Case& c : cases) ds.FieldDefs().Add(c.name, c.type, c.size);
    ds.Open();
    ds.Append();
    for (const Case& c : cases) c.set(ds.FieldByName(c.name));
    ds.Post();
    // Closing and opening again makes the reads below work on a fetched row rather than on the
    // buffer the setters wrote.
    ds.Close();
    ds.Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TField* f = ds.FieldByName(c.name);
        EXPECT_FALSE(f->IsNull());
        // W, By and Bl have no text here; they get checks of their own after the loop, by wide
        // text, bytes and a string of explicit length.
        if (c.text != nullptr) {
            EXPECT_EQ(f->AsString(), c.text);
        }
        if (c.bytes) {
            // GetData is given no length, so the buffer must have the full DataSize before the
            // call.
            std::string native(static_cast<std::size_t>(f->DataSize()), '\0');
            ASSERT_TRUE(f->GetData(native.data()));
            c.bytes(native);
        }
    }
    // Size 8 counts bytes, so four of the five UTF-16 units fit and the final e is cut.
    EXPECT_EQ(ds.FieldByName("W")->AsWideString(), u"\u00e4bcd");
    EXPECT_EQ(ds.FieldByName("I")->AsInteger(), INT32_MIN);
    EXPECT_EQ(ds.FieldByName("L")->AsLargeInt(), INT64_MAX);
    EXPECT_EQ(ds.FieldByName("Sm")->AsVariant().VType(), varSmallint);
    EXPECT_EQ(ds.FieldByName("C")->AsVariant().VType(), varCurrency);
    // BCD keeps four decimals as an integer scaled by 10000: 1.23456 becomes 12345.6, rounds to
    // 12346 and reads back as 1.2346.
    EXPECT_DOUBLE_EQ(ds.FieldByName("Bc")->AsFloat(), 1.2346);
    EXPECT_TRUE(ds.FieldByName("B")->AsBoolean());
    EXPECT_DOUBLE_EQ(ds.FieldByName("D")->AsDateTime(), day);
    // The time is stored in whole milliseconds, so the fraction of a day may differ in its last
    // bits; 1e-9 of a day is about 0.09 ms, below one stored step.
    EXPECT_NEAR(ds.FieldByName("T")->AsDateTime(), time, 1e-9);
    EXPECT_DOUBLE_EQ(ds.FieldByName("DT")->AsDateTime(), stamp);
    EXPECT_EQ(ds.FieldByName("D")->AsVariant().VType(), varDate);
    EXPECT_EQ(ds.FieldByName("By")->AsVariant().AsBytes(), (std::vector<std::uint8_t>{1, 2, 0, 0}));
    // The explicit length 3 keeps the zero byte in the middle; a plain literal would end after x.
    EXPECT_EQ(ds.FieldByName("Bl")->AsString(), std::string("x\0y", 3));
    EXPECT_EQ(static_cast<TBlobField*>(ds.FieldByName("Bl"))->BlobSize(), 3);
}

TEST(Fields, NullValuesReadAsNeutralValuesAndClearMakesNull) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("I", ftInteger);
    ds.FieldDefs().Add("S", ftString, 5);
    ds.FieldDefs().Add("D", ftDateTime);
    ds.FieldDefs().Add("M", ftMemo);
    ds.Open();
    ds.Append();
    for (TField* f : ds.Fields()) {
        EXPECT_TRUE(f->IsNull()) << f->FieldName();
        EXPECT_TRUE(f->AsVariant().IsNull()) << f->FieldName();
        EXPECT_EQ(f->AsString(), "") << f->FieldName();
    }
    EXPECT_EQ(ds.FieldByName("I")->AsInteger(), 0);
    EXPECT_EQ(ds.FieldByName("D")->AsDateTime(), 0.0);
    ds.FieldByName("I")->SetAsInteger(3);
    ds.FieldByName("I")->Clear();
    EXPECT_TRUE(ds.FieldByName("I")->IsNull());
    ds.FieldByName("I")->SetAsString("");  // an empty text clears a number
    EXPECT_TRUE(ds.FieldByName("I")->IsNull());
    ds.FieldByName("S")->SetAsVariant(Variant::Null());
    EXPECT_TRUE(ds.FieldByName("S")->IsNull());
    ds.Cancel();
}

TEST(Fields, ConversionErrorsNameTheField) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("Sm", ftSmallint);
    ds.FieldDefs().Add("Wd", ftWord);
    ds.FieldDefs().Add("I", ftInteger);
    ds.FieldDefs().Add("B", ftBoolean);
    ds.FieldDefs().Add("Bl", ftBlob);
    ds.Open();
    ds.Append();
    struct Case {
        // The lambdas capture the dataset by reference and look the field up when called, so the
        // row must still be open for editing at that time.
        std::function<void()> call;
        const char* message;
    };
    const Case cases[] = {
        {[&] { ds.FieldByName("Sm")->SetAsInteger(40000); },
         "40000 is not a valid value for field 'Sm'. The allowed range is -32768 to 32767"},
        {[&] { ds.FieldByName("Wd")->SetAsInteger(-1); },
         "-1 is not a valid value for field 'Wd'. The allowed range is 0 to 65535"},
        {[&] { ds.FieldByName("I")->SetAsString("12x"); }, "'12x' is not a valid integer value for field 'I'"},
        {[&] { ds.FieldByName("B")->SetAsString("maybe"); }, "'maybe' is not a valid boolean value for field 'B'"},
        {[&] { ds.FieldByName("Bl")->AsInteger(); }, "Cannot access field 'Bl' as type Integer"},
        {[&] { ds.FieldByName("B")->SetAsDateTime(1.0); }, "Cannot access field 'B' as type DateTime"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            // Reached only when the call returned without an exception, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << c.message;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
    EXPECT_TRUE(ds.FieldByName("Sm")->IsNull());  // nothing was written
    ds.Cancel();
}

TEST(Fields, ValidateChangeAndAssign) {
    TArrayDataSet ds;
    ds.FieldDefs().Add("I", ftInteger);
    ds.FieldDefs().Add("J", ftInteger);
    ds.FieldDefs().Add("M", ftMemo);
    ds.FieldDefs().Add("N", ftMemo);
    ds.Open();
    TField* i = ds.FieldByName("I");
    std::vector<std::string> seen;
    // The handler runs before the value is stored, so an exception from it keeps the old value,
    // and OnChange follows only a completed store. For -1 this gives a validate entry, no change
    // entry, and a field that still reads 5.
    i->OnValidate = [&](TField* f) {
        // The value being validated is readable; the stored one is not yet changed.
        seen.push_back("validate " + f->AsString());
        if (f->AsInteger() < 0) throw EDatabaseError("negative");
    };
    i->OnChange = [&](TField* f) { seen.push_back("change " + f->AsString()); };
    ds.Append();
    i->SetAsInteger(5);
    EXPECT_THROW(i->SetAsInteger(-1), EDatabaseError);
    EXPECT_EQ(i->AsInteger(), 5);
    EXPECT_EQ(seen, (std::vector<std::string>{"validate 5", "change 5", "validate -1"}));
    TField* j = ds.FieldByName("J");
    j->Assign(i);
    EXPECT_EQ(j->AsInteger(), 5);
    // Assigning from no field clears the target.
    j->Assign(nullptr);
    EXPECT_TRUE(j->IsNull());
    // BLOB values copy through streams; a written stream marks the field modified.
    auto* m = static_cast<TBlobField*>(ds.FieldByName("M"));
    auto* n = static_cast<TBlobField*>(ds.FieldByName("N"));
    TMemoryStream in;
    in.WriteBuffer("stream data", 11);
    // The write left the stream at position 11, its end, so the load has to start from the
    // beginning to give the full text checked below.
    m->LoadFromStream(in);
    EXPECT_TRUE(m->Modified());
    n->Assign(m);
    TMemoryStream out;
    n->SaveToStream(out);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), 11), "stream data");
    // Clearing the source after the assignment shows that n holds its own copy, which the last
    // check confirms after the post.
    m->Clear();
    EXPECT_TRUE(m->IsNull());
    ds.Post();
    EXPECT_FALSE(m->Modified());  // the record's field buffers are freed
    EXPECT_EQ(n->AsString(), "stream data");
}

TEST(Variants, ConvertBetweenKinds) {
    FixedFormat fixed;
    EXPECT_EQ(Variant(5).AsString(), "5");
    EXPECT_EQ(Variant("12").AsInteger(), 12);
    EXPECT_EQ(Variant("2.5").AsFloat(), 2.5);
    EXPECT_EQ(Variant(1.5).AsString(), "1.5");
    EXPECT_EQ(Variant(2.5).AsInteger(), 2);  // halves to even
    EXPECT_EQ(Variant(true).AsString(), "True");
    EXPECT_TRUE(Variant("true").AsBoolean());
    EXPECT_EQ(Variant(u"w\u00e9").AsWideString(), u"w\u00e9");
    EXPECT_EQ(Variant::Date(EncodeDate(2000, 1, 2)).AsString(), "1/2/2000");
    EXPECT_EQ(Variant(std::int64_t{1} << 40).AsInt64(), std::int64_t{1} << 40);
    // 2^40 does not fit 32 bits, so the narrow read raises instead of cutting off the high bits.
    EXPECT_THROW(Variant(std::int64_t{1} << 40).AsInteger(), EVariantError);
    EXPECT_THROW(Variant::Null().AsInteger(), EVariantError);
    EXPECT_THROW(Variant("abc").AsFloat(), EVariantError);
    // VarToStr turns both null and empty into an empty text, while reading null as a number
    // raises, as shown above.
    EXPECT_EQ(VarToStr(Variant::Null()), "");
    EXPECT_EQ(VarToStr(Variant()), "");
    EXPECT_TRUE(Variant().IsEmpty());
    // The type codes are the platform's, as messages report them.
    EXPECT_EQ(Variant("s").VType(), 0x100);
    EXPECT_EQ(Variant(u"s").VType(), 8);
    EXPECT_EQ(Variant(1).VType(), 3);
    EXPECT_EQ(Variant::Smallint(1).VType(), 2);
    EXPECT_EQ(Variant(true).VType(), 11);
    // Three elements give the high bound 2, so index 2 is the last valid one and 3 raises.
    Variant a = VarArrayOf({Variant(1), Variant("x"), Variant::Null()});
    EXPECT_TRUE(a.IsArray());
    EXPECT_EQ(a.ArrayHighBound(), 2);
    EXPECT_EQ(a[1].AsString(), "x");
    EXPECT_TRUE(a[2].IsNull());
    EXPECT_THROW(a[3], EVariantError);
    // Indexing a variant that is no array raises too, even at index 0.
    EXPECT_THROW(Variant(1)[0], EVariantError);
    // Arrays compare by their elements, and two nulls at the same place count as equal.
    EXPECT_EQ(a, VarArrayOf({Variant(1), Variant("x"), Variant::Null()}));
    // Equality looks at the kind as well as the number: a 32-bit 1 and a 64-bit 1 differ.
    EXPECT_FALSE(Variant(1) == Variant(std::int64_t{1}));
}
