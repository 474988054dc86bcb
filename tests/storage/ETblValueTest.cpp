/*
 * Checks the tagged value record of the storage layer and the unique-name generator. A setter
 * stores a type code and raw bytes in the value, and the tests compare those bytes directly or
 * read them back through a getter that checks the type code. Borrowed blocks, copies, moves and
 * nulls are tested for who owns the bytes afterwards. Number texts depend on process-wide format
 * settings, so one fixture pins and restores them, while the other replaces the tick source to
 * make generated names predictable.
 */
#include "platform/ScopedHook.h"
#include "storage/ETblValue.h"

#include "platform/Exceptions.h"
#include "platform/Random.h"
#include "platform/Ticks.h"
#include "storage/ETblError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>

namespace {

using namespace ember;

// Takes exactly DataSize bytes, so comparing the result checks the stored size along with the
// content.
std::vector<std::uint8_t> Bytes(const TETblValue& v) { return std::vector<std::uint8_t>(v.Data, v.Data + v.DataSize); }

// A size above sizeof(T) leaves a tail of zeros: BytesOf<std::int32_t>(693594, 8) is four bytes of
// day number, then four zeros. A size below sizeof(T) would make the memcpy overrun the vector.
template <typename T>
std::vector<std::uint8_t> BytesOf(T x, std::size_t size = sizeof(T)) {
    std::vector<std::uint8_t> out(size, 0);
    std::memcpy(out.data(), &x, sizeof(T));
    return out;
}

// Returns -1 when f raises nothing. Exceptions of another type pass through and fail the calling
// test.
int NativeErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ETblException& e) {
        return e.NativeError;
    }
    return -1;
}

// Values that format numbers use the process-wide settings: pin them.
class ValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = rtl::FormatSettings();
        rtl::FormatSettings() = rtl::TFormatSettings{};
        rtl::FormatSettings().DecimalSeparator = ',';
    }
    // The test framework calls this even after a failed assertion in the test body, so the pinned
    // settings don't leak into later tests.
    void TearDown() override { rtl::FormatSettings() = saved_; }
    rtl::TFormatSettings saved_;
};

TEST_F(ValueTest, SettersWriteTheDocumentedLayout) {
    TETblValue v;
    // A date is stored as days with 30 December 1899 as 693594, a time as milliseconds since
    // midnight, so 36526.5 gives 43200000. A date-time joins both in one double: (36526 + 693594)
    // * 86400000 + 43200000 = 63082411200000. Strings keep embedded NULs and gain a terminator of
    // one character, two bytes for wide text.
    const struct {
        std::function<void(TETblValue&)> set;
        std::uint8_t type;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {[](TETblValue& x) { SetIntegerValue(x, -2); }, rtl::ftInteger, BytesOf<std::int32_t>(-2)},
        {[](TETblValue& x) { SetSmallIntValue(x, -3); }, rtl::ftSmallint, BytesOf<std::int16_t>(-3)},
        {[](TETblValue& x) { SetWordValue(x, 65535); }, rtl::ftWord, BytesOf<std::uint16_t>(65535)},
        {[](TETblValue& x) { SetLargeIntValue(x, INT64_MIN); }, rtl::ftLargeint, BytesOf<std::int64_t>(INT64_MIN)},
        {[](TETblValue& x) { SetBooleanValue(x, true); }, rtl::ftBoolean, {1}},
        {[](TETblValue& x) { SetFloatValue(x, 1.5); }, rtl::ftFloat, BytesOf(1.5)},
        {[](TETblValue& x) { SetCurrencyValue(x, 12.34); }, rtl::ftCurrency, BytesOf(12.34)},
        {[](TETblValue& x) { SetDateValue(x, 23.0 / 24 + 59.0 / 1440); }, rtl::ftDate, BytesOf<std::int32_t>(693594, 8)},
        {[](TETblValue& x) { SetTimeValue(x, 36526.5); }, rtl::ftTime, BytesOf<std::int32_t>(43200000, 8)},
        {[](TETblValue& x) { SetDateTimeValue(x, 36526.5); }, rtl::ftDateTime, BytesOf(63082411200000.0)},
        {[](TETblValue& x) { SetStringValue(x, ""); }, rtl::ftString, {0}},
        {[](TETblValue& x) { SetStringValue(x, std::string("a\0b", 3)); }, rtl::ftString, {'a', 0, 'b', 0}},
        {[](TETblValue& x) { SetWideStringValue(x, u"\u0130x"); }, rtl::ftWideString, {0x30, 0x01, 'x', 0, 0, 0}},
    };
    // All cases go through the same v, so each setter must also replace the type, size and bytes
    // left by the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        c.set(v);
        EXPECT_EQ(v.DataType, c.type);
        EXPECT_FALSE(v.IsNull);
        EXPECT_FALSE(v.DataNotOwned);
        EXPECT_EQ(Bytes(v), c.bytes);
    }
}

TEST_F(ValueTest, DateTimeValuesGoThroughTheTimeStamp) {
    TETblValue v;
    SetDateValue(v, 23.0 / 24 + 59.0 / 1440);  // 1899-12-30 23:59: the time is dropped
    EXPECT_EQ(GetDateTimeValue(v), 0.0);
    // A time alone reads back as a fraction on day zero, with no date part.
    SetTimeValue(v, 0.5);
    EXPECT_EQ(GetDateTimeValue(v), 0.5);
    SetTimeValue(v, 36526.75);  // the date is dropped
    EXPECT_EQ(GetDateTimeValue(v), 0.75);
    SetDateTimeValue(v, 36526.5);
    EXPECT_EQ(GetDateTimeValue(v), 36526.5);
    // The fraction of a negative date-time still counts forward from midnight: -1.25 is day 693594
    // - 1 = 693593 at 0.25 * 86400000 = 21600000 ms, which is 06:00.
    SetDateTimeValue(v, -1.25);
    EXPECT_EQ(Bytes(v), BytesOf(693593.0 * 86400000 + 21600000));
    EXPECT_EQ(GetDateTimeValue(v), -1.25);
}

TEST_F(ValueTest, DayNumberBelowOneIsAConversionError) {
    TETblValue v;
    SetDateValue(v, -693594.0);  // day 0: stored, but not convertible back
    EXPECT_EQ(Bytes(v), BytesOf<std::int32_t>(0, 8));
    EXPECT_THROW(GetDateTimeValue(v), rtl::EConvertError);
    SetDateTimeValue(v, -693594.5);  // day 0 at 12:00
    EXPECT_THROW(GetDateTimeValue(v), rtl::EConvertError);
    // The value still holds the date-time set just before. A setter that wrote its type code
    // before converting would leave ftDate here.
    EXPECT_THROW(SetDateValue(v, 1e300), rtl::EInvalidOp);
    EXPECT_EQ(v.DataType, rtl::ftDateTime);  // the failed setter left the value alone
}

TEST_F(ValueTest, GettersCheckTypeAndNull) {
    TETblValue v;
    // A null of the right type and a value of the wrong type raise the same native error: 2107 for
    // integers, 2113 for booleans.
    SetNullValue(v, rtl::ftInteger);
    EXPECT_EQ(NativeErrorOf([&] { GetIntegerValue(v); }), 2107);
    SetSmallIntValue(v, 4);
    EXPECT_EQ(NativeErrorOf([&] { GetIntegerValue(v); }), 2107);
    SetIntegerValue(v, 9);
    // Only the type code changes; the integer getter accepts AutoInc and reads the same four
    // bytes.
    v.DataType = rtl::ftAutoInc;
    EXPECT_EQ(GetIntegerValue(v), 9);
    SetNullValue(v, rtl::ftBoolean);
    EXPECT_EQ(NativeErrorOf([&] { GetBooleanValue(v); }), 2113);
    SetIntegerValue(v, 1);
    EXPECT_EQ(NativeErrorOf([&] { GetBooleanValue(v); }), 2113);
    SetStringValue(v, "01.01.2000");
    EXPECT_EQ(NativeErrorOf([&] { GetDateTimeValue(v); }), 2140);
    // v still holds the string set above. The message pads the native error to five digits, so
    // 2107 appears as 02107.
    try {
        GetIntegerValue(v);
        FAIL();
    } catch (const ETblException& e) {
        EXPECT_EQ(e.Message(), "Not Integer data type - Native error: 02107");
    }
}

TEST_F(ValueTest, NullsNeverReadMissingData) {
    TETblValue v;
    for (std::uint8_t type : {rtl::ftString, rtl::ftInteger, rtl::ftFloat, rtl::ftWideString}) {
        SetNullValue(v, type);
        EXPECT_EQ(GetStringValue(v), "");
        EXPECT_EQ(GetWideStringValue(v), u"");
    }
    // A null of a date type passes the type check and fails in the conversion, so the error is
    // EConvertError and not the native error 2140 of a wrong type.
    for (std::uint8_t type : {rtl::ftDate, rtl::ftTime, rtl::ftDateTime}) {
        SetNullValue(v, type);
        EXPECT_THROW(GetDateTimeValue(v), rtl::EConvertError);
    }
}

TEST_F(ValueTest, StringGetters) {
    TETblValue v;
    SetIntegerValue(v, -5);
    EXPECT_EQ(GetStringValue(v), "-5");
    SetFloatValue(v, 1.5);
    // The comma comes from the separator pinned in SetUp.
    EXPECT_EQ(GetStringValue(v), "1,5");
    SetBooleanValue(v, true);
    EXPECT_EQ(GetStringValue(v), "");
    SetSmallIntValue(v, 3);
    EXPECT_EQ(GetStringValue(v), "");
    SetLargeIntValue(v, 3);
    EXPECT_EQ(GetStringValue(v), "");
    // Only Integer and Float have a text; AutoInc and Currency do not.
    SetIntegerValue(v, 3);
    v.DataType = rtl::ftAutoInc;
    EXPECT_EQ(GetStringValue(v), "");
    SetCurrencyValue(v, 3.5);
    EXPECT_EQ(GetStringValue(v), "");
    SetDateTimeValue(v, 36526.5);
    EXPECT_EQ(GetStringValue(v), "");
    SetFloatValue(v, 1.0 / 3.0);
    // Floats are written with at most 15 significant digits, hence fifteen threes.
    EXPECT_EQ(GetStringValue(v), "0,333333333333333");
    SetFloatValue(v, 1e20);
    EXPECT_EQ(GetStringValue(v), "1E20");
    // The setter stores all five characters, but the getter stops at the first NUL.
    SetStringValue(v, std::string("ab\0cd", 5));
    EXPECT_EQ(GetStringValue(v), "ab");
    SetWideStringValue(v, u"wide");
    EXPECT_EQ(GetWideStringValue(v), u"wide");
}

TEST_F(ValueTest, ScansForTheTerminatorStopAtDataSize) {
    // A record field filled to its width has no terminator; the exact-size
    // heap blocks let the address sanitizer catch any read past them.
    std::vector<std::uint8_t> text{'a', 'b', 'c'};
    std::vector<std::uint8_t> wide{'x', 0, 'y', 0, 'z'};  // odd size: the last byte is no character
    std::vector<std::uint8_t> shortInt{7};
    TETblValue v;
    BorrowValue(v, rtl::ftString, text.data(), 3);
    EXPECT_EQ(GetStringValue(v), "abc");
    BorrowValue(v, rtl::ftWideString, wide.data(), 5);
    EXPECT_EQ(GetWideStringValue(v), u"xy");
    // The block is shorter than an integer: the one byte present becomes the low byte and the
    // missing ones count as zero, giving 7.
    BorrowValue(v, rtl::ftInteger, shortInt.data(), 1);
    EXPECT_EQ(GetIntegerValue(v), 7);
}

TEST_F(ValueTest, BorrowedBlocksAreNeitherFreedNorWritten) {
    std::vector<std::uint8_t> record{5, 0, 0, 0};
    TETblValue v;
    BorrowValue(v, rtl::ftInteger, record.data(), 4);
    EXPECT_TRUE(v.DataNotOwned);
    // Clearing drops the pointer to the record but leaves the borrowed flag set; the next setter
    // resets it by giving the value a block of its own.
    ClearValue(v);
    EXPECT_TRUE(v.IsNull);
    EXPECT_EQ(v.Data, nullptr);
    EXPECT_TRUE(v.DataNotOwned);
    BorrowValue(v, rtl::ftInteger, record.data(), 4);
    SetIntegerValue(v, 99);
    EXPECT_FALSE(v.DataNotOwned);
    EXPECT_NE(v.Data, record.data());
    EXPECT_EQ(record, (std::vector<std::uint8_t>{5, 0, 0, 0}));

    BorrowValue(v, rtl::ftInteger, record.data(), 4);
    TETblValue copy;
    // A copy gets its own block even from a borrowed source, whereas the move below hands over the
    // borrowed pointer together with its flag, so the record must outlive the moved value.
    CopyValue(v, copy);
    EXPECT_FALSE(copy.DataNotOwned);
    EXPECT_NE(copy.Data, record.data());
    EXPECT_EQ(GetIntegerValue(copy), 5);
    TETblValue moved(std::move(v));
    EXPECT_TRUE(moved.DataNotOwned);
    EXPECT_EQ(moved.Data, record.data());
}

TEST_F(ValueTest, CopyIsDeepAndKeepsATypedNull) {
    TETblValue a, b;
    SetStringValue(a, "abc");
    CopyValue(a, b);
    EXPECT_NE(a.Data, b.Data);
    EXPECT_EQ(GetStringValue(b), "abc");
    // Copying a value onto itself must not release the bytes before they are read.
    CopyValue(b, b);
    EXPECT_EQ(GetStringValue(b), "abc");
    SetNullValue(a, rtl::ftDate);
    b = a;
    EXPECT_TRUE(b.IsNull);
    EXPECT_EQ(b.DataType, rtl::ftDate);
    EXPECT_EQ(b.Data, nullptr);
    InitValue(b);
    EXPECT_EQ(b.DataType, 0);
}

// Sixteen below 2^32, so adding a random number of 16 or more wraps around.
std::uint32_t NearWrapTicks() { return 0xFFFFFFF0u; }

class UniqueNameTest : public ::testing::Test {
protected:
    const rtl::ScopedHook<&rtl::SetTickSource> clock_{&NearWrapTicks};
};

TEST_F(UniqueNameTest, RandomPlusTicksModuloOneHundredThousand) {
    rtl::SetRandSeed(777);
    // Draws the number in advance; seeding again makes MakeUniqueName draw the same one.
    const std::uint32_t r = static_cast<std::uint32_t>(rtl::Random(2147483647));
    rtl::SetRandSeed(777);
    const std::string name = MakeUniqueName("FormCheck");
    // The sum wraps at 32 bits before the modulo. If r were 100, the sum would be 84 and the name
    // "FormCheck84"; a 64-bit sum would give 67380 instead.
    EXPECT_EQ(name, "FormCheck" + std::to_string((r + 0xFFFFFFF0u) % 100000u));
}

TEST_F(UniqueNameTest, RepeatedDrawsGiveANewName) {
    // The same seed and the same tick count draw the same number twice.
    rtl::SetRandSeed(4711);
    const std::string first = MakeUniqueName("Expr");
    rtl::SetRandSeed(4711);
    const std::string second = MakeUniqueName("Expr");
    EXPECT_NE(first, second);
    for (const std::string& n : {first, second}) {
        // Must stop the test on failure, because n[4] is read below. The upper limit is four
        // prefix characters plus five digits.
        ASSERT_GT(n.size(), 4u);
        ASSERT_LE(n.size(), 9u);
        EXPECT_EQ(n.compare(0, 4, "Expr"), 0);
        // The number has no leading zeros: "Expr0" is allowed, "Expr07" is not.
        EXPECT_TRUE(n.size() == 5 || n[4] != '0') << n;
        EXPECT_EQ(n.find_first_not_of("0123456789", 4), std::string::npos) << n;
    }
}

TEST_F(UniqueNameTest, AllNamesOfAPrefixBeforeAnyRepeat) {
    std::set<std::string> seen;
    // The modulo leaves 100000 possible suffixes, 0 to 99999, so this loop uses up every one. The
    // prefix must be one that no other test draws from, or the names run out early.
    for (int i = 0; i < 100000; ++i) ASSERT_TRUE(seen.insert(MakeUniqueName("$_IDX_")).second);
    // With no unused suffix left, the call must still return a name instead of searching forever.
    EXPECT_EQ(MakeUniqueName("$_IDX_").compare(0, 6, "$_IDX_"), 0);  // then it starts over
}

}  // namespace
