/*
 * Pins down how storage field values are typed, compared, converted and calculated with, down to
 * exact error codes and messages. Small makers build a value of one type from a plain number or
 * text; a test hands it to a comparison, conversion or arithmetic call that works on it in place,
 * then reads the result back through a typed getter or the raw bytes. The larger tests loop over
 * tables whose rows hold factories, so each row starts from fresh values. Tests that depend on
 * text formats or collation share a fixture that installs fixed settings before the body and
 * restores the saved format settings afterwards.
 */
#include "platform/ScopedHook.h"
#include "storage/ETblValueOps.h"

#include "platform/Exceptions.h"
#include "platform/Locale.h"
#include "storage/ETblCollation.h"
#include "storage/ETblError.h"
#include "support/ErrorCode.h"
#include "support/GermanSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ember;
using rtl::TFieldType;
using ember_test::ErrorCode;

// --- value makers ------------------------------------------------------------

TETblValue Str(std::string_view s) { TETblValue v; SetStringValue(v, s); return v; }
TETblValue Wide(std::u16string_view s) { TETblValue v; SetWideStringValue(v, s); return v; }
TETblValue Int(std::int32_t x) { TETblValue v; SetIntegerValue(v, x); return v; }
TETblValue Small(std::int16_t x) { TETblValue v; SetSmallIntValue(v, x); return v; }
TETblValue WordV(std::uint16_t x) { TETblValue v; SetWordValue(v, x); return v; }
TETblValue Large(std::int64_t x) { TETblValue v; SetLargeIntValue(v, x); return v; }
TETblValue Bool(bool x) { TETblValue v; SetBooleanValue(v, x); return v; }
TETblValue Flt(double x) { TETblValue v; SetFloatValue(v, x); return v; }
TETblValue Cur(double x) { TETblValue v; SetCurrencyValue(v, x); return v; }
// Takes a day number in which 36526 is 1 January 2000. The fraction is dropped when the value is
// set, so Date(36526.9) and Date(36526.0) compare as equal.
TETblValue Date(double x) { TETblValue v; SetDateValue(v, x); return v; }
// Takes a fraction of a day: 0.75 is 18:00, held as 0.75 * 86400000 = 64800000 milliseconds in
// four bytes.
TETblValue Time(double x) { TETblValue v; SetTimeValue(v, x); return v; }
// Unlike the two makers above it keeps both parts of the number: 36526.5 is noon on 1 January
// 2000. The stored form is a double counting milliseconds, not this day number, which matters to
// tests that write the bytes themselves.
TETblValue DTime(double x) { TETblValue v; SetDateTimeValue(v, x); return v; }
// AutoInc has the same payload as Integer, so the value is set as an Integer and only its type tag
// is changed. GetIntegerValue can therefore read it back.
TETblValue Auto(std::int32_t x) { TETblValue v = Int(x); v.DataType = rtl::ftAutoInc; return v; }
// A NULL still carries a type, and the tests depend on it: arithmetic with a NULL uses the types
// of both operands to choose the type of the NULL it returns.
TETblValue Null(std::uint8_t type) { TETblValue v; SetNullValue(v, type); return v; }
// Retags a String, so the payload is the two letters plus a terminating byte, three bytes in all.
// The conversion table relies on that size when it checks that a BLOB converted to BLOB is left
// unchanged.
TETblValue Blob() { TETblValue v = Str("xy"); v.DataType = rtl::ftBlob; return v; }

// Copies the payload out so that two values can be compared byte for byte. A value with no data
// gives an empty vector, which lets NULLs go through the same comparison.
std::vector<std::uint8_t> BytesOf(const TETblValue& v) {
    return v.Data ? std::vector<std::uint8_t>(v.Data, v.Data + v.DataSize) : std::vector<std::uint8_t>{};
}

// Reads the stored bytes as T without going through a getter, so a test sees the stored form, such
// as the day count of a Date. The value must hold data, because Data is used unchecked. Choose T
// to match the stored width and signedness: a two-byte SmallInt of -1 read as a four-byte integer
// would come out as 65535 on a little-endian machine, because the missing bytes stay zero.
template <typename T>
T Raw(const TETblValue& v) {
    // Zeroed first because the copy below may fill only part of it when the payload is shorter
    // than T.
    T out{};
    std::memcpy(&out, v.Data, std::min(sizeof(T), static_cast<std::size_t>(v.DataSize)));
    return out;
}

// Pins everything the conversions and string compares depend on: explicit
// format settings, the neutral locale (Latin-1, byte order) and its tables.
class ValueOps : public ::testing::Test {
protected:
    // Replaces the format settings, then the user locale, then builds the collation tables. The
    // same neutral locale goes into the hook and the tables, so conversions and string compares
    // work from one character set. The old settings must be saved before they are overwritten, or
    // TearDown would have nothing to restore.
    void SetUp() override {
        saved_ = rtl::FormatSettings();
        rtl::FormatSettings() = ember_test::GermanFormatSettings();
        // Constructed here rather than with the fixture, so the hook takes effect at a known point
        // between saving the settings and building the tables.
        locale_.emplace(&rtl::NeutralLocale());
        BuildCollationTables(rtl::NeutralLocale());
    }
    // Undoes SetUp in reverse order: the collation tables go first, while the locale they were
    // built from is still installed, then the hook, then the format settings. The settings outlive
    // the fixture, so skipping the last step would leave German formats in force for later tests
    // in the same process.
    void TearDown() override {
        DoneCollation();
        locale_.reset();
        rtl::FormatSettings() = saved_;
    }
    // Holds a copy, not a reference, since the object it was taken from is overwritten in the next
    // step of SetUp.
    rtl::TFormatSettings saved_;
    // Optional so that the hook's lifetime runs from SetUp to TearDown instead of following the
    // fixture object's own construction and destruction.
    std::optional<rtl::ScopedHook<&rtl::SetUserLocale>> locale_;
};

// --- common type ---------------------------------------------------------------

TEST(ResultType, IsSymmetricExceptBooleanWithCurrencyAndDates) {
    // The type codes that can take part in a common type. Codes left out, such as 8, are covered
    // by the loop at the end of this test, which expects 0 for them.
    const std::uint8_t types[] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 14, 24, 25};
    for (std::uint8_t a : types) {
        for (std::uint8_t b : types) {
            // Codes 7, 9, 10 and 11 are Currency, Date, Time and DateTime. With Boolean as the
            // first type they have no common type, but with Boolean second they do, so argument
            // order matters for exactly these pairs.
            const bool booleanFirst = a == rtl::ftBoolean && (b == 7 || b == 9 || b == 10 || b == 11);
            const bool booleanSecond = b == rtl::ftBoolean && (a == 7 || a == 9 || a == 10 || a == 11);
            if (booleanFirst) {
                // Zero is the answer for "no common type", not a usable type code, so a caller has
                // to test for it before converting.
                EXPECT_EQ(ResultType(a, b), 0) << int(a) << "," << int(b);
            } else if (!booleanSecond) {
                // Pairs with Boolean second are skipped here, because their mirror image gives 0
                // and the comparison would fail. The explicit checks after the loop cover Boolean
                // with Currency and with Date.
                EXPECT_EQ(ResultType(a, b), ResultType(b, a)) << int(a) << "," << int(b);
            }
        }
    }
    EXPECT_EQ(ResultType(rtl::ftCurrency, rtl::ftBoolean), rtl::ftCurrency);
    EXPECT_EQ(ResultType(rtl::ftDate, rtl::ftBoolean), rtl::ftDateTime);
    // Two equal types do not always give that type back: Date with Date and Time with Time both
    // widen to DateTime, and AutoInc with itself falls to Integer. Word with Word, by contrast,
    // stays Word.
    EXPECT_EQ(ResultType(rtl::ftDate, rtl::ftDate), rtl::ftDateTime);
    EXPECT_EQ(ResultType(rtl::ftTime, rtl::ftTime), rtl::ftDateTime);
    EXPECT_EQ(ResultType(rtl::ftAutoInc, rtl::ftAutoInc), rtl::ftInteger);
    EXPECT_EQ(ResultType(rtl::ftWord, rtl::ftWord), rtl::ftWord);
    // Word reaches 65535 and SmallInt goes down to -32768, so neither 16-bit type can hold the
    // other's whole range and the result moves up to Integer.
    EXPECT_EQ(ResultType(rtl::ftWord, rtl::ftSmallint), rtl::ftInteger);
    EXPECT_EQ(ResultType(rtl::ftLargeint, rtl::ftFloat), rtl::ftFloat);
    EXPECT_EQ(ResultType(rtl::ftString, rtl::ftWideString), rtl::ftWideString);
    // An unsupported code gives 0 on either side. String is used as the partner in the second
    // check because it combines with every supported type, so a 0 there can only come from the odd
    // code.
    for (std::uint8_t odd : {0, 8, 12, 13, 15, 16, 17, 18, 19, 23, 26, 255}) {
        EXPECT_EQ(ResultType(odd, rtl::ftInteger), 0);
        EXPECT_EQ(ResultType(rtl::ftString, odd), 0);
    }
}

TEST(ResultType, EveryCellOfTheCommonTypeTable) {
    // Rows: the first type, columns: the second, in this order.
    const std::uint8_t order[13] = {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 14, 24, 25};
    // Each name is the expected result for a row type and a column type, with "-" where there is
    // none. For example, the Boolean row has "-" under Currency, while the Currency row has
    // "Currency" under Boolean. A new supported type needs a new entry in the order list as well
    // as a new row and column here, in the same position.
    const char* const table[13][13] = {
        {"String", "String", "String", "String", "String", "String", "String", "String", "String", "String", "String", "WideString", "String"},
        {"String", "SmallInt", "Integer", "Integer", "SmallInt", "Float", "Currency", "DateTime", "DateTime", "DateTime", "Integer", "WideString", "LargeInt"},
        {"String", "Integer", "Integer", "Integer", "Integer", "Float", "Currency", "DateTime", "DateTime", "DateTime", "Integer", "WideString", "LargeInt"},
        {"String", "Integer", "Integer", "Word", "Word", "Float", "Currency", "DateTime", "DateTime", "DateTime", "Integer", "WideString", "LargeInt"},
        {"String", "SmallInt", "Integer", "Word", "Boolean", "Float", "-", "-", "-", "-", "Integer", "WideString", "LargeInt"},
        {"String", "Float", "Float", "Float", "Float", "Float", "Currency", "DateTime", "DateTime", "DateTime", "Float", "WideString", "Float"},
        {"String", "Currency", "Currency", "Currency", "Currency", "Currency", "Currency", "-", "-", "-", "Currency", "WideString", "Currency"},
        {"String", "DateTime", "DateTime", "DateTime", "DateTime", "DateTime", "-", "DateTime", "DateTime", "DateTime", "DateTime", "WideString", "DateTime"},
        {"String", "DateTime", "DateTime", "DateTime", "DateTime", "DateTime", "-", "DateTime", "DateTime", "DateTime", "DateTime", "WideString", "DateTime"},
        {"String", "DateTime", "DateTime", "DateTime", "DateTime", "DateTime", "-", "DateTime", "DateTime", "DateTime", "DateTime", "WideString", "DateTime"},
        {"String", "Integer", "Integer", "Integer", "Integer", "Float", "Currency", "DateTime", "DateTime", "DateTime", "Integer", "WideString", "LargeInt"},
        {"WideString", "WideString", "WideString", "WideString", "WideString", "WideString", "WideString", "WideString", "WideString", "WideString", "WideString", "WideString", "WideString"},
        {"String", "LargeInt", "LargeInt", "LargeInt", "LargeInt", "Float", "Currency", "DateTime", "DateTime", "DateTime", "LargeInt", "WideString", "LargeInt"},
    };
    for (int i = 0; i < 13; ++i) {
        for (int j = 0; j < 13; ++j) {
            const std::uint8_t t = ResultType(order[i], order[j]);
            const std::string expected = table[i][j];
            // The 0 is turned into "-" before the name lookup, since FieldTypeName would call it
            // "unknown" and hide the difference between no common type and a code without a name.
            EXPECT_EQ(t == 0 ? std::string("-") : std::string(FieldTypeName(t)), expected)
                << FieldTypeName(order[i]) << " with " << FieldTypeName(order[j]);
        }
    }
}

// --- comparison ----------------------------------------------------------------

struct CompareCase {
    const char* name;
    // Factories instead of values, because CompareValues may convert both operands and each row
    // needs untouched ones.
    std::function<TETblValue()> a, b;
    // Partial only asks whether A begins with B: "abcdef" against "abc" gives 0, but "ab" against
    // "abc" still gives 2, because A is the shorter one.
    bool caseInsensitive, partial;
    // 0 means equal, 1 that A is greater, 2 that A is less, 3 that only A is NULL, 4 that only B
    // is NULL and 5 that both are.
    int result;  // 0..5, or -code for an ETblException
};

// Checks both the type chosen for a comparison and its outcome. NULLs are settled before types: a
// NULL Boolean against a Date gives 3, though the same pair with real values is error 25. A String
// against a Date is compared as dates, although ResultType names String for that pair.
TEST_F(ValueOps, CompareValuesAcrossTypes) {
    const double jan1 = rtl::EncodeDate(2000, 1, 1);
    // The rows pin cases where the chosen type changes the answer. "10" against Integer 9 is
    // compared as text, and '1' sorts before '9', so the result is 2 although 10 is the larger
    // number. Word 40000 against 100 gives 1, which a signed 16-bit reading would turn into -25536
    // and a 2. "ABC" sorts before "abc" because the neutral locale uses byte order, where 'A' is
    // 65 and 'a' is 97.
    const CompareCase cases[] = {
        {"String 10 vs Integer 9 compares texts", [] { return Str("10"); }, [] { return Int(9); }, false, false, 2},
        {"Integer 10 vs String 9", [] { return Int(10); }, [] { return Str("9"); }, false, false, 2},
        {"String vs Date as dates (equal)", [] { return Str("01.01.2000"); }, [=] { return Date(jan1); }, false, false, 0},
        {"String vs Date as dates (later)", [] { return Str("02.01.2000"); }, [=] { return Date(jan1); }, false, false, 1},
        {"Date vs String as dates", [=] { return Date(jan1); }, [] { return Str("02.01.2000"); }, false, false, 2},
        {"String vs Time", [] { return Str("12:00"); }, [] { return Time(0.75); }, false, false, 2},
        {"String not a date", [] { return Str("x"); }, [=] { return Date(jan1); }, false, false, -2093},
        {"Boolean vs Date: no common type", [] { return Bool(true); }, [=] { return Date(jan1); }, false, false, -25},
        {"Date vs Boolean: Boolean to DateTime fails", [=] { return Date(jan1); }, [] { return Bool(true); }, false, false, -2093},
        {"Word 40000 vs Integer 100", [] { return WordV(40000); }, [] { return Int(100); }, false, false, 1},
        {"Word 40000 vs Word 100", [] { return WordV(40000); }, [] { return WordV(100); }, false, false, 1},
        {"SmallInt -1 vs Word 1", [] { return Small(-1); }, [] { return WordV(1); }, false, false, 2},
        {"LargeInt vs Integer", [] { return Large(-5000000000LL); }, [] { return Int(0); }, false, false, 2},
        {"Float vs Integer", [] { return Flt(1.5); }, [] { return Int(2); }, false, false, 2},
        {"Currency vs Float", [] { return Cur(2.0); }, [] { return Flt(2.0); }, false, false, 0},
        {"Boolean false vs true", [] { return Bool(false); }, [] { return Bool(true); }, false, false, 2},
        {"Boolean bytes 7 and 1 are both True", [] { TETblValue v = Bool(true); v.Data[0] = 7; return v; },
         [] { return Bool(true); }, false, false, 0},
        {"Date vs DateTime as DateTime", [=] { return Date(jan1); }, [=] { return DTime(jan1 + 0.5); }, false, false, 2},
        {"Date vs Date", [=] { return Date(jan1 + 0.9); }, [=] { return Date(jan1); }, false, false, 0},
        {"NULL vs Date", [] { return Null(rtl::ftBoolean); }, [=] { return Date(jan1); }, false, false, 3},
        {"Date vs NULL", [=] { return Date(jan1); }, [] { return Null(rtl::ftBoolean); }, false, false, 4},
        {"NULL vs NULL", [] { return Null(rtl::ftString); }, [] { return Null(rtl::ftInteger); }, false, false, 5},
        {"NULL vs BLOB", [] { return Null(rtl::ftInteger); }, [] { return Blob(); }, false, false, 3},
        {"BLOB vs Integer", [] { return Blob(); }, [] { return Int(1); }, false, false, -25},
        {"case matters", [] { return Str("ABC"); }, [] { return Str("abc"); }, false, false, 2},
        {"case ignored", [] { return Str("ABC"); }, [] { return Str("abc"); }, true, false, 0},
        {"partial: A begins with B", [] { return Str("abcdef"); }, [] { return Str("abc"); }, false, true, 0},
        {"whole: A longer", [] { return Str("abcdef"); }, [] { return Str("abc"); }, false, false, 1},
        {"partial ignoring case", [] { return Str("ABCdef"); }, [] { return Str("abc"); }, true, true, 0},
        {"partial: A shorter", [] { return Str("ab"); }, [] { return Str("abc"); }, false, true, 2},
        {"WideString vs String", [] { return Wide(u"abc"); }, [] { return Str("abd"); }, false, false, 2},
        {"WideString partial", [] { return Wide(u"abcdef"); }, [] { return Wide(u"abc"); }, false, true, 0},
        {"WideString ignoring case", [] { return Wide(u"ABC"); }, [] { return Wide(u"abc"); }, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TETblValue a = c.a(), b = c.b();
        // Starts outside the range 0 to 5. If the call throws, the assignment never happens and
        // only the error code is checked.
        std::uint8_t result = 255;
        const int code = ErrorCode([&] { result = CompareValues(a, b, c.caseInsensitive, c.partial); });
        if (c.result < 0) {
            EXPECT_EQ(code, -c.result);
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(result, c.result);
        }
    }
}

// CompareValues leaves its operands in the type used for the comparison, so a caller that still
// needs the original values has to keep copies.
TEST_F(ValueOps, CompareConvertsItsArgumentsInPlace) {
    TETblValue a = Str("10"), b = Int(9);
    EXPECT_EQ(CompareValues(a, b, false, false), 2);
    EXPECT_EQ(b.DataType, rtl::ftString);
    EXPECT_EQ(GetStringValue(b), "9");
    TETblValue c = Str("01.01.2000"), d = Date(36526.0);
    EXPECT_EQ(CompareValues(c, d, false, false), 0);
    // The String side was parsed into a Date; the pair was not turned into text, although the
    // common type table would give String.
    EXPECT_EQ(c.DataType, rtl::ftDate);
    std::string message;
    TETblValue e = Date(36526.0), f = Bool(true);
    // With Boolean second the common type is DateTime. A is converted first and succeeds, then B
    // fails with 2093. A keeps its new type, so a failed comparison, unlike a failed ConvertValue,
    // may leave an operand changed.
    EXPECT_EQ(ErrorCode([&] { CompareValues(e, f, false, false); }, &message), 2093);
    EXPECT_EQ(message, "Can't convert data type from 'Boolean' to 'DateTime' - Native error: 02093");
    EXPECT_EQ(e.DataType, rtl::ftDateTime);  // A was already converted
    TETblValue g = Bool(true), h = Date(36526.0);
    // The same two types in the other order have no common type, so the call stops with 25 instead
    // of reaching a conversion that could fail with 2093.
    EXPECT_EQ(ErrorCode([&] { CompareValues(g, h, false, false); }, &message), 25);
    EXPECT_EQ(message, "Invalid type cast. - Native error: 00025");
}

TEST_F(ValueOps, DateDayBelowOneCountsAsOneAndDateTimeRoundsMilliseconds) {
    TETblValue day0;
    // The stored day is the given number plus 693594, so this one is stored as 0, one day before
    // 01.01.0001, which is day 1. The comparison with that date still finds them equal.
    SetDateValue(day0, -693594.0);  // day number 0
    TETblValue text = Str("01.01.0001");
    EXPECT_EQ(CompareValues(text, day0, false, false), 0);
    TETblValue a = DTime(0), b = DTime(0);
    // Builds the stored form by hand: milliseconds for day number 0 plus one second. The payload
    // is overwritten directly so that the second value can hold a fraction of a millisecond, and
    // 0.4 has to round away for the two to be equal.
    const double ms = 693594.0 * 86400000 + 1000;
    std::memcpy(a.Data, &ms, 8);
    const double msAndABit = ms + 0.4;
    std::memcpy(b.Data, &msAndABit, 8);
    EXPECT_EQ(CompareValues(a, b, false, false), 0);
}

// --- conversion ----------------------------------------------------------------

struct ConvertCase {
    const char* name;
    // Called once per row inside the loop, since ConvertValue changes the value it is given.
    std::function<TETblValue()> source;
    std::uint8_t target;
    std::function<void(const TETblValue&)> check;  // null: expect the error
    // Set only in rows whose check is null; rows that are expected to succeed leave it at 0.
    int error = 0;
};

// Runs each conversion and checks the target type and the content, or the error code and that
// nothing changed. Error 2092 stands for a type that takes no part in conversions, such as BLOB or
// 0. Error 2093 stands for two supported types where the pair or the particular value cannot be
// converted, such as Boolean to Date or "abc" to Currency.
TEST_F(ValueOps, ConvertValueTable) {
    using V = const TETblValue&;
    const double jan1 = rtl::EncodeDate(2000, 1, 1);
    // Narrowing keeps the low bits: 70000 to SmallInt is 70000 - 65536 = 4464, and Float 65537.4
    // rounds to 65537 and becomes Word 1. Halves round to the even neighbour, so 2.5 gives 2 and
    // 3.5 gives 4. Text to LargeInt accepts -1 but refuses 3000000000, which is above the 32-bit
    // maximum of 2147483647. Integer 36526 to Date is stored as 36526 + 693594 = 730120. A Time of
    // 18:00 gives Integer 0 but Boolean true, so the Boolean does not go through the whole day
    // number.
    const ConvertCase cases[] = {
        {"Currency to Float", [] { return Cur(12.34); }, rtl::ftFloat, [](V v) { EXPECT_EQ(Raw<double>(v), 12.34); }},
        {"Float 2.5 to Integer", [] { return Flt(2.5); }, rtl::ftInteger, [](V v) { EXPECT_EQ(GetIntegerValue(v), 2); }},
        {"Float 3.5 to Integer", [] { return Flt(3.5); }, rtl::ftInteger, [](V v) { EXPECT_EQ(GetIntegerValue(v), 4); }},
        {"Float -2.5 to LargeInt", [] { return Flt(-2.5); }, rtl::ftLargeint, [](V v) { EXPECT_EQ(Raw<std::int64_t>(v), -2); }},
        {"Float 65537.4 to Word", [] { return Flt(65537.4); }, rtl::ftWord, [](V v) { EXPECT_EQ(Raw<std::uint16_t>(v), 1); }},
        {"Float 1e30 to Integer", [] { return Flt(1e30); }, rtl::ftInteger, nullptr, 2093},
        {"Float to String", [] { return Flt(1.5); }, rtl::ftString, [](V v) { EXPECT_EQ(GetStringValue(v), "1,5"); }},
        {"Float to DateTime", [] { return Flt(36526.5); }, rtl::ftDateTime, [](V v) { EXPECT_EQ(GetDateTimeValue(v), 36526.5); }},
        {"Float beyond the calendar", [] { return Flt(1e300); }, rtl::ftDate, nullptr, 2093},
        {"Currency to Date fails", [] { return Cur(1.0); }, rtl::ftDate, nullptr, 2093},
        {"String 70000 to SmallInt", [] { return Str("70000"); }, rtl::ftSmallint, [](V v) { EXPECT_EQ(Raw<std::int16_t>(v), 4464); }},
        {"String 3000000000 to LargeInt", [] { return Str("3000000000"); }, rtl::ftLargeint, nullptr, 2093},
        {"String -1 to LargeInt", [] { return Str("-1"); }, rtl::ftLargeint, [](V v) { EXPECT_EQ(Raw<std::int64_t>(v), -1); }},
        {"String -1 to Word", [] { return Str("-1"); }, rtl::ftWord, [](V v) { EXPECT_EQ(Raw<std::uint16_t>(v), 65535); }},
        {"String 7 to AutoInc", [] { return Str("7"); }, rtl::ftAutoInc, [](V v) { EXPECT_EQ(v.DataType, rtl::ftAutoInc); EXPECT_EQ(GetIntegerValue(v), 7); }},
        {"String TRUE to Boolean", [] { return Str("TRUE"); }, rtl::ftBoolean, [](V v) { EXPECT_TRUE(GetBooleanValue(v)); }},
        {"String yes to Boolean", [] { return Str("yes"); }, rtl::ftBoolean, [](V v) { EXPECT_FALSE(GetBooleanValue(v)); }},
        {"String 1,5 to Float", [] { return Str("1,5"); }, rtl::ftFloat, [](V v) { EXPECT_EQ(Raw<double>(v), 1.5); }},
        {"String abc to Currency", [] { return Str("abc"); }, rtl::ftCurrency, nullptr, 2093},
        {"String to DateTime", [] { return Str("01.01.2000 12:00"); }, rtl::ftDateTime, [](V v) { EXPECT_EQ(GetDateTimeValue(v), 36526.5); }},
        {"String to Time", [] { return Str("18:00"); }, rtl::ftTime, [](V v) { EXPECT_EQ(Raw<std::int32_t>(v), 64800000); }},
        {"String to WideString", [] { return Str("ab\xE9"); }, rtl::ftWideString, [](V v) { EXPECT_EQ(GetWideStringValue(v), u"ab\u00E9"); }},
        {"WideString to Integer", [] { return Wide(u"42"); }, rtl::ftInteger, [](V v) { EXPECT_EQ(GetIntegerValue(v), 42); }},
        {"WideString to String", [] { return Wide(u"a\u0130"); }, rtl::ftString, [](V v) { EXPECT_EQ(GetStringValue(v), "a?"); }},
        {"SmallInt 7 to AutoInc", [] { return Small(7); }, rtl::ftAutoInc, [](V v) { EXPECT_EQ(v.DataType, rtl::ftAutoInc); EXPECT_EQ(GetIntegerValue(v), 7); }},
        {"SmallInt -1 to Word", [] { return Small(-1); }, rtl::ftWord, [](V v) { EXPECT_EQ(Raw<std::uint16_t>(v), 65535); }},
        {"SmallInt -1 to LargeInt", [] { return Small(-1); }, rtl::ftLargeint, [](V v) { EXPECT_EQ(Raw<std::int64_t>(v), -1); }},
        {"SmallInt to String", [] { return Small(-32768); }, rtl::ftString, [](V v) { EXPECT_EQ(GetStringValue(v), "-32768"); }},
        {"Word 65535 to SmallInt", [] { return WordV(65535); }, rtl::ftSmallint, [](V v) { EXPECT_EQ(Raw<std::int16_t>(v), -1); }},
        {"Word 65535 to Integer", [] { return WordV(65535); }, rtl::ftInteger, [](V v) { EXPECT_EQ(GetIntegerValue(v), 65535); }},
        {"Word to Date", [] { return WordV(2); }, rtl::ftDate, [](V v) { EXPECT_EQ(GetDateTimeValue(v), 2.0); }},
        {"Integer 70000 to SmallInt", [] { return Int(70000); }, rtl::ftSmallint, [](V v) { EXPECT_EQ(Raw<std::int16_t>(v), 4464); }},
        {"Integer to AutoInc keeps bytes", [] { return Int(-9); }, rtl::ftAutoInc, [](V v) { EXPECT_EQ(GetIntegerValue(v), -9); }},
        {"Integer to Boolean", [] { return Int(-9); }, rtl::ftBoolean, [](V v) { EXPECT_TRUE(GetBooleanValue(v)); }},
        {"LargeInt 2^32+5 to Integer", [] { return Large(4294967301LL); }, rtl::ftInteger, [](V v) { EXPECT_EQ(GetIntegerValue(v), 5); }},
        {"LargeInt to String", [] { return Large(INT64_MIN); }, rtl::ftString, [](V v) { EXPECT_EQ(GetStringValue(v), "-9223372036854775808"); }},
        {"LargeInt beyond the calendar", [] { return Large(INT64_MAX); }, rtl::ftDateTime, nullptr, 2093},
        {"Boolean to String", [] { return Bool(true); }, rtl::ftString, [](V v) { EXPECT_EQ(GetStringValue(v), "true"); }},
        {"Boolean to WideString", [] { return Bool(false); }, rtl::ftWideString, [](V v) { EXPECT_EQ(GetWideStringValue(v), u"false"); }},
        {"Boolean to Word", [] { return Bool(true); }, rtl::ftWord, [](V v) { EXPECT_EQ(Raw<std::uint16_t>(v), 1); }},
        {"Boolean to Float", [] { return Bool(true); }, rtl::ftFloat, [](V v) { EXPECT_EQ(Raw<double>(v), 1.0); }},
        {"Boolean to Currency fails", [] { return Bool(true); }, rtl::ftCurrency, nullptr, 2093},
        {"Boolean to Date fails", [] { return Bool(true); }, rtl::ftDate, nullptr, 2093},
        {"Time 18:00 to Integer", [] { return Time(0.75); }, rtl::ftInteger, [](V v) { EXPECT_EQ(GetIntegerValue(v), 0); }},
        {"Time 18:00 to Boolean", [] { return Time(0.75); }, rtl::ftBoolean, [](V v) { EXPECT_TRUE(GetBooleanValue(v)); }},
        {"Time 18:00 to Date", [] { return Time(0.75); }, rtl::ftDate, [](V v) { EXPECT_EQ(Raw<std::int32_t>(v), 693594); }},
        {"Time 18:00 to DateTime", [] { return Time(0.75); }, rtl::ftDateTime, [](V v) { EXPECT_EQ(GetDateTimeValue(v), 0.75); }},
        {"Time to String", [] { return Time(0.75); }, rtl::ftString, [](V v) { EXPECT_EQ(GetStringValue(v), "18:00:00"); }},
        {"Date to String", [=] { return Date(jan1); }, rtl::ftString, [](V v) { EXPECT_EQ(GetStringValue(v), "01.01.2000"); }},
        {"DateTime to String", [=] { return DTime(jan1 + 0.5); }, rtl::ftString, [](V v) { EXPECT_EQ(GetStringValue(v), "01.01.2000 12:00:00"); }},
        {"DateTime 36526.5 to Integer", [=] { return DTime(jan1 + 0.5); }, rtl::ftInteger, [](V v) { EXPECT_EQ(GetIntegerValue(v), 36526); }},
        {"DateTime to Date", [=] { return DTime(jan1 + 0.5); }, rtl::ftDate, [=](V v) { EXPECT_EQ(GetDateTimeValue(v), jan1); }},
        {"DateTime to Time", [=] { return DTime(jan1 + 0.5); }, rtl::ftTime, [](V v) { EXPECT_EQ(GetDateTimeValue(v), 0.5); }},
        {"Date to Float", [=] { return Date(jan1); }, rtl::ftFloat, [=](V v) { EXPECT_EQ(Raw<double>(v), jan1); }},
        {"DateTime 2.5 to Integer, halves to even", [] { return DTime(2.5); }, rtl::ftInteger, [](V v) { EXPECT_EQ(GetIntegerValue(v), 2); }},
        {"DateTime 3.5 to SmallInt", [] { return DTime(3.5); }, rtl::ftSmallint, [](V v) { EXPECT_EQ(Raw<std::int16_t>(v), 4); }},
        {"DateTime 0 to Boolean", [] { return DTime(0.0); }, rtl::ftBoolean, [](V v) { EXPECT_FALSE(GetBooleanValue(v)); }},
        {"Currency 2.5 to LargeInt", [] { return Cur(2.5); }, rtl::ftLargeint, [](V v) { EXPECT_EQ(Raw<std::int64_t>(v), 2); }},
        {"Currency to String", [] { return Cur(-12.5); }, rtl::ftString, [](V v) { EXPECT_EQ(GetStringValue(v), "-12,5"); }},
        {"Currency 0 to Boolean", [] { return Cur(0.0); }, rtl::ftBoolean, [](V v) { EXPECT_FALSE(GetBooleanValue(v)); }},
        {"Float -32769 to SmallInt wraps", [] { return Flt(-32769.0); }, rtl::ftSmallint, [](V v) { EXPECT_EQ(Raw<std::int16_t>(v), 32767); }},
        {"Float 4294967295 to AutoInc", [] { return Flt(4294967295.0); }, rtl::ftAutoInc, [](V v) { EXPECT_EQ(v.DataType, rtl::ftAutoInc); EXPECT_EQ(GetIntegerValue(v), -1); }},
        {"Float to Currency", [] { return Flt(0.1); }, rtl::ftCurrency, [](V v) { EXPECT_EQ(Raw<double>(v), 0.1); }},
        {"Integer to Date", [] { return Int(36526); }, rtl::ftDate, [](V v) { EXPECT_EQ(Raw<std::int32_t>(v), 730120); }},
        {"Integer to Currency", [] { return Int(-3); }, rtl::ftCurrency, [](V v) { EXPECT_EQ(Raw<double>(v), -3.0); }},
        {"LargeInt to Float", [] { return Large(1LL << 53); }, rtl::ftFloat, [](V v) { EXPECT_EQ(Raw<double>(v), 9007199254740992.0); }},
        {"LargeInt -1 to Word", [] { return Large(-1); }, rtl::ftWord, [](V v) { EXPECT_EQ(Raw<std::uint16_t>(v), 65535); }},
        {"Word 65535 to LargeInt", [] { return WordV(65535); }, rtl::ftLargeint, [](V v) { EXPECT_EQ(Raw<std::int64_t>(v), 65535); }},
        {"Time to Currency", [] { return Time(0.25); }, rtl::ftCurrency, [](V v) { EXPECT_EQ(Raw<double>(v), 0.25); }},
        {"Date of day 0 to String", [] { return Date(-693594.0); }, rtl::ftString, nullptr, 2093},
        {"Integer to BLOB", [] { return Int(1); }, rtl::ftBlob, nullptr, 2092},
        {"BLOB to String", [] { return Blob(); }, rtl::ftString, nullptr, 2092},
        {"Integer to type 0", [] { return Int(1); }, 0, nullptr, 2092},
        {"NULL takes the type only", [] { return Null(rtl::ftInteger); }, rtl::ftBlob, [](V v) { EXPECT_TRUE(v.IsNull); EXPECT_EQ(v.DataType, rtl::ftBlob); }},
        {"same type unchanged", [] { return Blob(); }, rtl::ftBlob, [](V v) { EXPECT_EQ(v.DataSize, 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TETblValue v = c.source();
        // Taken before the call so that the error branch can compare type and bytes with the state
        // the conversion started from.
        const TETblValue before = v;
        const int code = ErrorCode([&] { ConvertValue(v, c.target); });
        if (c.check) {
            // An assertion that ends the test, because the row's check would otherwise read a
            // value that was never converted, perhaps with the wrong width. The remaining rows are
            // then not run.
            ASSERT_EQ(code, 0);
            if (!v.IsNull) {
                EXPECT_EQ(v.DataType, c.target);
            }
            c.check(v);
        } else {
            EXPECT_EQ(code, c.error);
            // A failed conversion leaves the value as it was.
            EXPECT_EQ(v.DataType, before.DataType);
            // The bytes are compared as well as the type, since a conversion that wrote its result
            // before failing could leave the tag intact and the content damaged.
            EXPECT_EQ(BytesOf(v), BytesOf(before));
        }
    }
}

// The text names the source type first and the target second, and the native error number is
// padded to five digits. BCD has no display name, so it shows up as 'unknown'.
TEST_F(ValueOps, ConversionErrorsNameBothTypes) {
    std::string message;
    TETblValue v = Int(1);
    EXPECT_EQ(ErrorCode([&] { ConvertValue(v, rtl::ftBCD); }, &message), 2092);
    EXPECT_EQ(message, "Can't convert data type from 'Integer' to 'unknown' - Native error: 02092");
    TETblValue s = Str("3000000000");
    EXPECT_EQ(ErrorCode([&] { ConvertValue(s, rtl::ftLargeint); }, &message), 2093);
    EXPECT_EQ(message, "Can't convert data type from 'String' to 'LargeInt' - Native error: 02093");
}

// A borrowed value points into a record buffer it does not own. Each operation that changes the
// value must put its result in memory of its own, or a calculation would alter the record. The
// value is borrowed again before most steps, because an earlier step has already replaced the view
// with an owned result.
TEST_F(ValueOps, BorrowedBuffersAreNeverWritten) {
    // Twice the size of the Integer, with zeros behind it. An eight-byte result written over the
    // four borrowed bytes would spill into that tail and be caught by the final comparison.
    std::vector<std::uint8_t> record(8, 0);
    const std::int32_t x = 70000;
    std::memcpy(record.data(), &x, 4);
    const std::vector<std::uint8_t> original = record;
    TETblValue v;

    BorrowValue(v, rtl::ftInteger, record.data(), 4);
    ConvertValue(v, rtl::ftSmallint);
    // The conversion succeeded, so the value now owns its bytes and no longer depends on the
    // lifetime of the record.
    EXPECT_FALSE(v.DataNotOwned);
    EXPECT_EQ(Raw<std::int16_t>(v), 4464);

    BorrowValue(v, rtl::ftInteger, record.data(), 4);
    AddValues(v, Int(1), false);
    EXPECT_EQ(GetIntegerValue(v), 70001);

    BorrowValue(v, rtl::ftInteger, record.data(), 4);
    // Negation works on the borrowed view and the multiplication on what negation left behind:
    // 70000 becomes -70000 and then -140000.
    NegateValue(v);
    MultiplyValues(v, Int(2));
    EXPECT_EQ(GetIntegerValue(v), -140000);

    BorrowValue(v, rtl::ftInteger, record.data(), 4);
    TETblValue other = Str("x");
    // '7' sorts before 'x', hence 2. The conversion to text also needs more room than the four
    // borrowed bytes.
    EXPECT_EQ(CompareValues(v, other, false, false), 2);  // v became the String "70000"

    BorrowValue(v, rtl::ftInteger, record.data(), 4);
    EXPECT_EQ(ErrorCode([&] { ConvertValue(v, rtl::ftDate); }), 0);
    BorrowValue(v, rtl::ftInteger, record.data(), 4);
    EXPECT_EQ(ErrorCode([&] { ConvertValue(v, rtl::ftBlob); }), 2092);
    EXPECT_TRUE(v.DataNotOwned);  // failed: still the borrowed view
    EXPECT_EQ(v.Data, record.data());
    // Starts from the view that survived the failed conversion, without borrowing again. The
    // quotient 70000 / 4 = 17500 is a Float of eight bytes, twice the width of the borrowed
    // Integer.
    DivideValues(v, Int(4));
    EXPECT_EQ(Raw<double>(v), 17500.0);

    // One comparison covers all the steps above, so a failure here does not tell which of them
    // wrote to the record.
    EXPECT_EQ(record, original);
}

// --- arithmetic ------------------------------------------------------------------

TEST_F(ValueOps, NullsInArithmetic) {
    TETblValue a = Int(5);
    AddValues(a, Null(rtl::ftInteger), false);
    EXPECT_TRUE(a.IsNull);
    EXPECT_EQ(a.DataType, rtl::ftInteger);
    TETblValue n = Null(rtl::ftInteger);
    AddValues(n, Int(5), false);
    EXPECT_TRUE(n.IsNull);
    // The NULL takes the type the operation would have produced.
    TETblValue s = Str("ab");
    AddValues(s, Null(rtl::ftInteger), false);
    EXPECT_TRUE(s.IsNull);
    EXPECT_EQ(s.DataType, rtl::ftString);
    // A value that was never set counts as NULL. It has no type of its own to keep, so it takes
    // Float from the other operand.
    TETblValue untyped;
    MultiplyValues(untyped, Flt(2.0));
    EXPECT_TRUE(untyped.IsNull);
    EXPECT_EQ(untyped.DataType, rtl::ftFloat);
    TETblValue b = Bool(true);
    AddValues(b, Null(rtl::ftDate), false);  // no common type: A's type
    EXPECT_EQ(b.DataType, rtl::ftBoolean);
    TETblValue d = Int(1);
    DivideValues(d, Null(rtl::ftInteger));
    EXPECT_TRUE(d.IsNull);
    // Division always works in Float, so its NULL is a Float too, even though both operands are
    // Integers.
    EXPECT_EQ(d.DataType, rtl::ftFloat);
    // The aggregates' form: the first value starts the sum.
    TETblValue sum = Null(rtl::ftInteger);
    // The last argument lets a NULL on the left be replaced by the right operand. It does nothing
    // for a NULL on the right: adding one afterwards makes the sum NULL, so an aggregate that
    // ignores NULLs must leave them out itself.
    AddValues(sum, Int(5), true);
    EXPECT_EQ(GetIntegerValue(sum), 5);
    AddValues(sum, Null(rtl::ftInteger), true);
    EXPECT_TRUE(sum.IsNull);
    TETblValue neg = Null(rtl::ftString);
    NegateValue(neg);
    EXPECT_TRUE(neg.IsNull);
    EXPECT_EQ(neg.DataType, rtl::ftString);
}

// The left operand receives the result and may change type on the way. Two operands of one type
// keep it, even where ResultType would widen it: AutoInc plus AutoInc stays AutoInc and Date plus
// Date stays Date. Mixed types go to the common one, so Date plus Integer ends as DateTime.
TEST_F(ValueOps, AdditionJoinsTextsAndConvertsToTheCommonType) {
    TETblValue a = Str("ab");
    AddValues(a, Int(1), false);
    EXPECT_EQ(GetStringValue(a), "ab1");
    TETblValue w = Wide(u"x");
    AddValues(w, Str("y"), false);
    EXPECT_EQ(GetWideStringValue(w), u"xy");
    TETblValue f = Int(1);
    AddValues(f, Flt(0.5), false);
    EXPECT_EQ(f.DataType, rtl::ftFloat);
    EXPECT_EQ(Raw<double>(f), 1.5);
    TETblValue ai = Auto(1);
    AddValues(ai, Auto(2), false);
    EXPECT_EQ(ai.DataType, rtl::ftAutoInc);
    EXPECT_EQ(GetIntegerValue(ai), 3);
    TETblValue date = Date(36526.0);
    // 36526 + 1 = 36527. The addition is on these day numbers and not on the stored ones, where
    // the base of 693594 would be counted twice.
    AddValues(date, Date(1.75), false);  // day counts add, the time is dropped
    EXPECT_EQ(date.DataType, rtl::ftDate);
    EXPECT_EQ(GetDateTimeValue(date), 36527.0);
    TETblValue time = Time(0.75);
    // 0.75 + 0.5 = 1.25, and only the fraction 0.25 remains, which is 06:00. The carried day is
    // lost, since a Time has nowhere to keep it.
    AddValues(time, Time(0.5), false);  // wraps past midnight
    EXPECT_EQ(GetDateTimeValue(time), 0.25);
    TETblValue dt = Date(36526.0);
    AddValues(dt, Int(1), false);
    EXPECT_EQ(dt.DataType, rtl::ftDateTime);
    EXPECT_EQ(GetDateTimeValue(dt), 36527.0);
}

// Overflow in integer arithmetic is not an error: the result keeps its type and the low bits of
// its width. Float overflow behaves differently and throws, as the next test shows.
TEST_F(ValueOps, IntegersWrapAtTheirWidth) {
    struct Case {
        const char* name;
        std::function<TETblValue()> make;
        // Works on the value in place; the second operand has the same type as the first, so no
        // widening can hide the overflow.
        std::function<void(TETblValue&)> op;
        std::function<void(const TETblValue&)> check;
    };
    using V = const TETblValue&;
    // Worked examples: Word 300 * 300 is 90000, and 90000 - 65536 leaves 24464. SmallInt 256 * 256
    // is 65536, whose low 16 bits are 0. Negating the smallest signed value gives the same value
    // back, because its positive counterpart does not fit. The Float 0 row tests the sign bit,
    // since -0.0 == 0.0 and a plain comparison could not tell whether the sign was flipped.
    const Case cases[] = {
        {"SmallInt max + 1", [] { return Small(32767); }, [](TETblValue& v) { AddValues(v, Small(1), false); },
         [](V v) { EXPECT_EQ(Raw<std::int16_t>(v), -32768); }},
        {"Word max + 1", [] { return WordV(65535); }, [](TETblValue& v) { AddValues(v, WordV(1), false); },
         [](V v) { EXPECT_EQ(Raw<std::uint16_t>(v), 0); }},
        {"Integer max + 1", [] { return Int(INT32_MAX); }, [](TETblValue& v) { AddValues(v, Int(1), false); },
         [](V v) { EXPECT_EQ(GetIntegerValue(v), INT32_MIN); }},
        {"LargeInt max + 1", [] { return Large(INT64_MAX); }, [](TETblValue& v) { AddValues(v, Large(1), false); },
         [](V v) { EXPECT_EQ(Raw<std::int64_t>(v), INT64_MIN); }},
        {"SmallInt 256 * 256", [] { return Small(256); }, [](TETblValue& v) { MultiplyValues(v, Small(256)); },
         [](V v) { EXPECT_EQ(Raw<std::int16_t>(v), 0); }},
        {"SmallInt -32768 * -1", [] { return Small(-32768); }, [](TETblValue& v) { MultiplyValues(v, Small(-1)); },
         [](V v) { EXPECT_EQ(Raw<std::int16_t>(v), -32768); }},
        {"Word 300 * 300", [] { return WordV(300); }, [](TETblValue& v) { MultiplyValues(v, WordV(300)); },
         [](V v) { EXPECT_EQ(Raw<std::uint16_t>(v), 90000 % 65536); }},
        {"Integer 65536 * 65536", [] { return Int(65536); }, [](TETblValue& v) { MultiplyValues(v, Int(65536)); },
         [](V v) { EXPECT_EQ(GetIntegerValue(v), 0); }},
        {"Integer min * -1", [] { return Int(INT32_MIN); }, [](TETblValue& v) { MultiplyValues(v, Int(-1)); },
         [](V v) { EXPECT_EQ(GetIntegerValue(v), INT32_MIN); }},
        {"LargeInt min * -1", [] { return Large(INT64_MIN); }, [](TETblValue& v) { MultiplyValues(v, Large(-1)); },
         [](V v) { EXPECT_EQ(Raw<std::int64_t>(v), INT64_MIN); }},
        {"-SmallInt min", [] { return Small(-32768); }, [](TETblValue& v) { NegateValue(v); },
         [](V v) { EXPECT_EQ(Raw<std::int16_t>(v), -32768); }},
        {"-Word 1", [] { return WordV(1); }, [](TETblValue& v) { NegateValue(v); },
         [](V v) { EXPECT_EQ(Raw<std::uint16_t>(v), 65535); }},
        {"-Integer min", [] { return Int(INT32_MIN); }, [](TETblValue& v) { NegateValue(v); },
         [](V v) { EXPECT_EQ(GetIntegerValue(v), INT32_MIN); }},
        {"-AutoInc", [] { return Auto(3); }, [](TETblValue& v) { NegateValue(v); },
         [](V v) { EXPECT_EQ(v.DataType, rtl::ftAutoInc); EXPECT_EQ(GetIntegerValue(v), -3); }},
        {"-LargeInt min", [] { return Large(INT64_MIN); }, [](TETblValue& v) { NegateValue(v); },
         [](V v) { EXPECT_EQ(Raw<std::int64_t>(v), INT64_MIN); }},
        {"-Float 0", [] { return Flt(0.0); }, [](TETblValue& v) { NegateValue(v); },
         [](V v) { EXPECT_TRUE(std::signbit(Raw<double>(v))); }},
        {"-Currency", [] { return Cur(1.25); }, [](TETblValue& v) { NegateValue(v); },
         [](V v) { EXPECT_EQ(v.DataType, rtl::ftCurrency); EXPECT_EQ(Raw<double>(v), -1.25); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TETblValue v = c.make();
        const std::uint8_t type = v.DataType;
        c.op(v);
        // Guards against a result that avoids the wrap by moving to a wider type, which the raw
        // read in the check might not notice.
        EXPECT_EQ(v.DataType, type);
        c.check(v);
    }
}

// Division converts both operands to Float, so 7 / 2 is 3.5 and not 3, and text that reads as a
// number is accepted. Faults are raised as exceptions instead of leaving an infinity or NaN in the
// value, and the left operand keeps its old content.
TEST_F(ValueOps, FloatFaultsAndDivision) {
    TETblValue a = Int(7);
    DivideValues(a, Int(2));
    EXPECT_EQ(a.DataType, rtl::ftFloat);
    EXPECT_EQ(Raw<double>(a), 3.5);
    TETblValue s = Str("6");
    DivideValues(s, Cur(4.0));
    EXPECT_EQ(Raw<double>(s), 1.5);

    TETblValue x = Int(1);
    // A nonzero number divided by zero and zero divided by zero raise different exception types,
    // so a caller that handles only one of them lets the other through.
    EXPECT_THROW(DivideValues(x, Int(0)), rtl::EZeroDivide);
    EXPECT_EQ(GetIntegerValue(x), 1);  // unchanged
    TETblValue zero = Flt(0.0);
    EXPECT_THROW(DivideValues(zero, Flt(0.0)), rtl::EInvalidOp);
    TETblValue big = Flt(1e308);
    EXPECT_THROW(MultiplyValues(big, Int(10)), rtl::EOverflow);
    // Has to hold for the next step too, which uses the same operand: 1e308 + 1e308 is above the
    // largest double, about 1.8e308.
    EXPECT_EQ(Raw<double>(big), 1e308);
    EXPECT_THROW(AddValues(big, Cur(1e308), false), rtl::EOverflow);
    TETblValue text = Str("abc");
    EXPECT_EQ(ErrorCode([&] { DivideValues(text, Int(2)); }), 2093);
    EXPECT_EQ(GetStringValue(text), "abc");
}

// Sharing a common type is not enough for arithmetic. Two Booleans can be compared but not added,
// and Dates can be added but not multiplied. An operator that does not fit the type gives 2091, or
// 2089 for negation, while a pair without a common type gives 2092.
TEST_F(ValueOps, NonNumericOperandsAreRefused) {
    std::string message;
    TETblValue b = Bool(true);
    EXPECT_EQ(ErrorCode([&] { AddValues(b, Bool(false), false); }, &message), 2091);
    EXPECT_EQ(message, "Not numeric argument in numeric operator '+' - Native error: 02091");
    TETblValue s = Str("2");
    // The common type of String and Integer is String, which cannot be multiplied, so the 2 is not
    // parsed as a number. Division does parse it, because it always goes to Float.
    EXPECT_EQ(ErrorCode([&] { MultiplyValues(s, Int(3)); }, &message), 2091);
    EXPECT_EQ(message, "Not numeric argument in numeric operator '*' - Native error: 02091");
    EXPECT_EQ(GetStringValue(s), "2");
    TETblValue d = Date(1.0);
    EXPECT_EQ(ErrorCode([&] { MultiplyValues(d, Date(2.0)); }), 2091);
    EXPECT_EQ(ErrorCode([&] { NegateValue(s); }, &message), 2089);
    EXPECT_EQ(message, "Not numeric argument in numeric operator '-' - Native error: 02089");
    TETblValue i = Int(1);
    EXPECT_EQ(ErrorCode([&] { AddValues(i, Blob(), false); }, &message), 2092);
    // The target is 'unknown' because no common type exists for Integer and BLOB. The message
    // therefore does not name the BLOB operand.
    EXPECT_EQ(message, "Can't convert data type from 'Integer' to 'unknown' - Native error: 02092");
    EXPECT_EQ(GetIntegerValue(i), 1);
    TETblValue c = Cur(1.0);
    EXPECT_EQ(ErrorCode([&] { AddValues(c, Date(1.0), false); }), 2092);
    EXPECT_EQ(c.DataType, rtl::ftCurrency);
}

// --- names -------------------------------------------------------------------------

TEST(ValueNames, TypesOperatorsAndSqlTypeNames) {
    // The numeric codes are written out instead of the named constants, so a change to a code's
    // value shows up here. Codes 8 and 15 stand for types without a display name.
    const std::pair<std::uint8_t, const char*> types[] = {
        {1, "String"}, {2, "SmallInt"}, {3, "Integer"}, {4, "Word"}, {5, "Boolean"}, {6, "Float"}, {7, "Currency"},
        {8, "unknown"}, {9, "Date"}, {10, "Time"}, {11, "DateTime"}, {14, "AutoInc"}, {15, "unknown"},
        {24, "WideString"}, {25, "LargeInt"}, {0, "unknown"}};
    for (const auto& [code, name] : types) EXPECT_EQ(FieldTypeName(code), name) << int(code);
    EXPECT_EQ(OperatorName(1), "=");
    EXPECT_EQ(OperatorName(15), "NOT LIKE");
    EXPECT_EQ(OperatorName(21), "-");
    EXPECT_EQ(OperatorName(39), "COUNT(*)");
    // Codes in gaps between operators and beyond the last one fall back to "unknown" and do not
    // fail.
    for (std::uint8_t op : {0, 10, 18, 24, 31, 40, 255}) EXPECT_EQ(OperatorName(op), "unknown") << int(op);
    // Lookup ignores case but needs the whole name: "INTEGER " with its trailing blank gives 0, as
    // do "DOUBLE" and empty text. It is not the inverse of FieldTypeName: "Bcd" gives 8, yet 8 has
    // no display name.
    const std::pair<const char*, std::uint8_t> sql[] = {
        {"varchar2", 1}, {"VarChar", 1}, {"char", 1}, {"BOOLEAN", 5}, {"logical", 5}, {"DOUBLE", 0},
        {"autoinc", 14}, {"largeint", 25}, {"Bcd", 8}, {"FmtMemo", 18}, {"", 0}, {"INTEGER ", 0}};
    for (const auto& [name, code] : sql) EXPECT_EQ(FieldTypeByName(name), code) << name;
    for (std::uint8_t t = 0; t < 30; ++t) {
        // Boolean (5) and the date types are not numeric, although they convert to numbers. The
        // loop also covers codes without a type, so each of them must answer false.
        const bool numeric = t == 2 || t == 3 || t == 4 || t == 6 || t == 7 || t == 14 || t == 25;
        EXPECT_EQ(IsNumericType(t), numeric) << int(t);
    }
}

}  // namespace
