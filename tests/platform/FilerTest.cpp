// The class library's binary property stream: the bytes of each value kind,
// round trips of every kind at its edges, and damaged streams, which raise
// EReadError at every cut and for wrong types, sizes and nesting.

#include "platform/Filer.h"

#include "platform/DBParams.h"
#include "support/ErrorCode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using ember_test::MessageOf;

// Runs the callback on a writer over a fresh memory stream and returns the bytes found there. The
// size is read while the writer is still alive, so this relies on values reaching the stream
// without a separate flush.
std::vector<std::uint8_t> Bytes(const std::function<void(rtl::TWriter&)>& write) {
    rtl::TMemoryStream m;
    rtl::TWriter w(m);
    write(w);
    return std::vector<std::uint8_t>(m.Memory(), m.Memory() + m.Size());
}

// Gives a stream that stands at its start, ready for a reader. An empty vector may have a null
// data pointer, so it skips the write and yields an empty stream, as the cut at 0 needs.
rtl::TMemoryStream StreamOf(const std::vector<std::uint8_t>& bytes) {
    rtl::TMemoryStream m;
    if (!bytes.empty()) m.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    m.SetPosition(0);
    return m;
}

// Pins the format byte by byte: a value starts with its type byte, and numbers follow with the low
// byte first. An integer takes the shortest signed form that holds it, so 300, which is 0x012C,
// becomes 3, 2C, 01, and -40000, which is 0xFFFF63C0, becomes 4, C0, 63, FF, FF.
TEST(Filer, ValuesHaveTheClassLibrarysBytes) {
    using B = std::vector<std::uint8_t>;
    struct Case {
        const char* what;
        std::function<void(rtl::TWriter&)> write;
        B bytes;
    } cases[] = {
        {"small integer", [](rtl::TWriter& w) { w.WriteInteger(-2); }, {2, 0xFE}},
        {"16-bit integer", [](rtl::TWriter& w) { w.WriteInteger(300); }, {3, 0x2C, 0x01}},
        {"32-bit integer", [](rtl::TWriter& w) { w.WriteInteger(-40000); }, {4, 0xC0, 0x63, 0xFF, 0xFF}},
        {"64-bit integer", [](rtl::TWriter& w) { w.WriteInteger(std::int64_t{1} << 32); }, {19, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"extended 1.0", [](rtl::TWriter& w) { w.WriteFloat(1.0); }, {5, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
        {"extended -2.5", [](rtl::TWriter& w) { w.WriteFloat(-2.5); }, {5, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0}},
        {"currency", [](rtl::TWriter& w) { w.WriteCurrency(1.5); }, {16, 0x98, 0x3A, 0, 0, 0, 0, 0, 0}},
        {"string", [](rtl::TWriter& w) { w.WriteString("ab"); }, {6, 2, 'a', 'b'}},
        {"wide string", [](rtl::TWriter& w) { w.WriteWideString(u"\u00e9"); }, {18, 1, 0, 0, 0, 0xE9, 0}},
        {"identifier", [](rtl::TWriter& w) { w.WriteIdent("ftDate"); }, {7, 6, 'f', 't', 'D', 'a', 't', 'e'}},
        {"booleans", [](rtl::TWriter& w) { w.WriteBoolean(false); w.WriteBoolean(true); }, {8, 9}},
        {"binary", [](rtl::TWriter& w) { w.WriteBinary([](rtl::TStream& s) { s.WriteBuffer("xy", 2); }); },
         {10, 2, 0, 0, 0, 'x', 'y'}},
        {"property list",
         [](rtl::TWriter& w) {
             // The property name goes out with its length but no type byte, so a reader must know
             // from its place that a name comes next; the final 0 closes the list.
             w.WriteListBegin();
             w.WritePropName("A");
             w.WriteInteger(1);
             w.WriteListEnd();
         },
         {1, 1, 'A', 2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Bytes(c.write), c.bytes);
    }
    // A string beyond 255 bytes takes a four-byte length.
    const auto long_ = Bytes([](rtl::TWriter& w) { w.WriteString(std::string(256, 'z')); });
    // Length 256 is 00 01 00 00 with the low byte first, and the type byte changes from 6 to 12.
    EXPECT_EQ(B(long_.begin(), long_.begin() + 5), (B{12, 0, 1, 0, 0}));
}

TEST(Filer, ValuesComeBackAsTheyWere) {
    // The values sit around the width limits: 127 still fits one signed byte and 128 does not,
    // 32768 and -32769 are just past 16 bits, and 2^31 is just past 32.
    const std::int64_t ints[] = {0, -128, 127, 128, -32769, 32768, std::numeric_limits<std::int32_t>::min(),
                                 std::int64_t{1} << 31, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()};
    // The values -1e-310 and 5e-324 are subnormal as doubles but normal in the 10-byte extended
    // format, so both directions have to adjust their exponent.
    const double floats[] = {0.0, -0.0, 1.5, -1e-310, 5e-324, 1e308, std::numeric_limits<double>::max(), std::numbers::pi,
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    const std::string strings[] = {"", "x", std::string(255, 'a'), std::string(256, 'b'), std::string("\0\xff", 2)};
    rtl::TMemoryStream m;
    rtl::TWriter w(m);
    for (std::int64_t v : ints) w.WriteInteger(v);
    for (double v : floats) w.WriteFloat(v);
    // NaN stays out of the array because it does not equal itself; isnan checks it instead.
    w.WriteFloat(std::numeric_limits<double>::quiet_NaN());
    w.WriteDate(45000.25);
    w.WriteCurrency(-12.3456);
    for (const std::string& s : strings) w.WriteString(s);
    w.WriteWideString(u"");
    // The last two units are a surrogate pair, so this text has four UTF-16 units for three
    // characters.
    w.WriteWideString(u"a\u20ac\xd83d\xde00");
    w.WriteIdent("ptInput");
    w.WriteBinary([](rtl::TStream&) {});
    // Writer and reader share one stream, so it has to go back to the start, and the reads must
    // follow the order of the writes.
    m.SetPosition(0);
    rtl::TReader r(m);
    for (std::int64_t v : ints) EXPECT_EQ(r.ReadInteger(), v);
    for (double v : floats) {
        const double got = r.ReadFloat();
        EXPECT_EQ(got, v);
        // 0.0 equals -0.0, so only the sign bit shows that the sign came back.
        EXPECT_EQ(std::signbit(got), std::signbit(v)) << v;
    }
    EXPECT_TRUE(std::isnan(r.ReadFloat()));
    // Dates and currency are read with ReadFloat as well; the reader accepts those kinds and
    // returns a double.
    EXPECT_EQ(r.ReadFloat(), 45000.25);
    EXPECT_EQ(r.ReadFloat(), -12.3456);
    for (const std::string& s : strings) EXPECT_EQ(r.ReadString(), s);
    EXPECT_EQ(r.ReadWideString(), u"");
    EXPECT_EQ(r.ReadWideString(), u"a\u20ac\xd83d\xde00");
    EXPECT_EQ(r.ReadIdent(), "ptInput");
    // Starts at -1 so that a callback that did not run cannot pass for an empty block.
    int blockSize = -1;
    r.ReadBinary([&](rtl::TStream& s) { blockSize = static_cast<int>(s.Size()); });
    EXPECT_EQ(blockSize, 0);
    EXPECT_EQ(m.Position(), m.Size());
}

// A stream with a property of every kind, as TPropertyReader meets it.
std::vector<std::uint8_t> EveryKind() {
    return Bytes([](rtl::TWriter& w) {
        // The stream opens with a property name and no list marker; the final list end closes the
        // property list.
        w.WritePropName("I");
        w.WriteInteger(70000);
        w.WritePropName("F");
        w.WriteFloat(2.5);
        w.WritePropName("S");
        // 300 characters force the four-byte length, so some cuts fall inside that length.
        w.WriteString(std::string(300, 's'));
        w.WritePropName("W");
        w.WriteWideString(u"wide");
        w.WritePropName("B");
        w.WriteBinary([](rtl::TStream& s) { s.WriteBuffer("bin", 3); });
        w.WritePropName("P");
        rtl::TParams params;
        params.CreateParam(rtl::ftInteger, "n").SetAsInteger(5);
        params.CreateParam(rtl::ftString, "s");
        params.WriteCollection(w);
        w.WritePropName("L");
        w.WriteListBegin();
        w.WriteDate(1.0);
        w.WriteBoolean(true);
        w.WriteListEnd();
        w.WriteListEnd();
    });
}

// Reads the properties of EveryKind, skipping each value.
void SkipAll(rtl::TStream& s) {
    rtl::TPropertyReader reader(s);
    for (const char* name : {"I", "F", "S", "W", "B", "P", "L"})
        reader.DefineProperty(name, [](rtl::TReader& r) { r.SkipValue(); }, nullptr, false);
    reader.Read();
}

// Reads the whole stream first, so that the later failures come from the damage and not from the
// stream itself. Cuts, hand-made bad values and extreme nesting follow.
TEST(Filer, ADamagedStreamRaisesAReadError) {
    const std::vector<std::uint8_t> whole = EveryKind();
    {
        auto m = StreamOf(whole);
        SkipAll(m);
        EXPECT_EQ(m.Position(), m.Size());
    }
    // Cut anywhere.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        auto m = StreamOf(std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)));
        EXPECT_THROW(SkipAll(m), rtl::EReadError);
    }
    using B = std::vector<std::uint8_t>;
    // The bad lengths go far beyond the few bytes that follow. The wide string claims 0x40000000
    // units, whose 2^31 bytes no longer fit a signed 32-bit integer.
    struct Case {
        const char* what;
        B bytes;
        const char* message;
    } cases[] = {
        {"unknown value type", {1, 'I', 0x40, 0}, "Invalid property value"},
        {"unknown property", {1, 'X', 2, 1, 0}, "Property X does not exist"},
        {"long string beyond the end", {1, 'S', 12, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 0}, "Stream read error"},
        {"negative string length", {1, 'S', 12, 0xFF, 0xFF, 0xFF, 0xFF, 0}, "Stream read error"},
        {"wide string beyond the end", {1, 'W', 18, 0, 0, 0, 0x40, 0}, "Stream read error"},
        {"binary beyond the end", {1, 'B', 10, 0xF0, 0xFF, 0xFF, 0x0F, 0}, "Stream read error"},
        {"collection item without a list", {1, 'P', 14, 6, 1, 'x', 0, 0}, "Invalid property value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = StreamOf(c.bytes);
        EXPECT_EQ(MessageOf([&] { SkipAll(m); }), c.message);
    }
    // Lists in lists beyond any real stream's depth.
    B deep{1, 'L'};
    // The byte 1 opens a list, so this nests 100000 lists. The expected message is not the one for
    // running out of data, so the reader has to stop at a depth limit before the bytes end.
    deep.insert(deep.end(), 100000, 1);
    auto m = StreamOf(deep);
    EXPECT_EQ(MessageOf([&] { SkipAll(m); }), "Invalid property value");
}

TEST(Filer, ParametersComeBackWithTypesValuesAndBoundFlags) {
    rtl::TParams params;
    params.CreateParam(rtl::ftInteger, "i").SetAsInteger(-7);
    params.CreateParam(rtl::ftLargeint, "big").SetAsLargeInt(std::int64_t{1} << 40);
    params.CreateParam(rtl::ftString, "s", rtl::ptInputOutput).SetAsString("text");
    params.CreateParam(rtl::ftFloat, "f").SetAsFloat(0.1);
    params.CreateParam(rtl::ftCurrency, "c").SetAsCurrency(2.5);
    params.CreateParam(rtl::ftDateTime, "d").SetAsDateTime(45000.5);
    params.CreateParam(rtl::ftBoolean, "b").SetAsBoolean(true);
    params.CreateParam(rtl::ftWideString, "w").SetAsWideString(u"\u00fc");
    rtl::TParam& null = params.CreateParam(rtl::ftInteger, "null");
    // Bound without a value, so the flag has to be stored on its own and cannot be derived from
    // the value.
    null.SetBound(true);
    params.CreateParam(rtl::ftDate, "unbound", rtl::ptOutput);
    rtl::TMemoryStream m;
    rtl::TWriter w(m);
    params.WriteCollection(w);
    m.SetPosition(0);
    rtl::TReader r(m);
    rtl::TParams back;
    // Must be gone after the read: a collection replaces the parameters and does not add to them.
    back.CreateParam(rtl::ftString, "old");
    back.ReadCollection(r);
    ASSERT_EQ(back.Count(), params.Count());
    for (int i = 0; i < params.Count(); ++i) {
        SCOPED_TRACE(params[i].Name());
        EXPECT_EQ(back[i].Name(), params[i].Name());
        EXPECT_EQ(back[i].DataType(), params[i].DataType());
        EXPECT_EQ(back[i].ParamType(), params[i].ParamType());
        EXPECT_EQ(back[i].Bound(), params[i].Bound());
        EXPECT_EQ(back[i].IsNull(), params[i].IsNull());
        // Null values are settled by the check above, and the wide text is compared as wide text
        // after the loop.
        if (!params[i].IsNull() && params[i].DataType() != rtl::ftWideString) {
            EXPECT_EQ(back[i].AsString(), params[i].AsString());
        }
    }
    EXPECT_EQ(back.ParamByName("big").AsLargeInt(), std::int64_t{1} << 40);
    EXPECT_EQ(back.ParamByName("f").AsFloat(), 0.1);
    EXPECT_EQ(back.ParamByName("w").AsWideString(), u"\u00fc");
    // A damaged list leaves the parameters as they were.
    const std::vector<std::uint8_t> bytes(m.Memory(), m.Memory() + m.Size());
    // Tries every third length, starting with an empty stream. A failed read must not have
    // replaced the parameters, so new ones may take their place only once the list is complete.
    for (std::size_t n = 0; n < bytes.size(); n += 3) {
        auto cut = StreamOf(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)));
        rtl::TReader cr(cut);
        EXPECT_THROW(back.ReadCollection(cr), rtl::EReadError);
        EXPECT_EQ(back.Count(), params.Count());
    }
    // An unknown type name is refused.
    const auto bad = Bytes([](rtl::TWriter& bw) {
        // Builds a collection of one item by hand to get an unknown type name into it: the first
        // list end closes the item, the second the collection.
        bw.WriteValue(rtl::vaCollection);
        bw.WriteListBegin();
        bw.WritePropName("DataType");
        bw.WriteIdent("ftNoSuch");
        bw.WriteListEnd();
        bw.WriteListEnd();
    });
    auto bm = StreamOf(bad);
    rtl::TReader br(bm);
    EXPECT_EQ(MessageOf([&] { back.ReadCollection(br); }), "Invalid property value");
}

}  // namespace
