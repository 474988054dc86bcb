/*
 * Turns values into a tagged binary form and back. A typed value starts with a one-byte tag that
 * tells the reader which payload follows, while property names are bare length-prefixed text. The
 * writer picks the tag from the value, and the reader checks it before touching the payload,
 * raising EReadError on a mismatch. The property classes sit on top: one writes a name and its
 * value at once, while the other first collects handlers and then, in Read, dispatches each name
 * in the stream to its handler. Reader and writer hold no position of their own, so calls must
 * follow the order of the data in the stream.
 */
#include "platform/Filer.h"

#include "platform/SysUtils.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace rtl {

namespace {

// The noreturn mark lets value-returning functions end in a default branch that calls this, with
// no return after it.
[[noreturn]] void InvalidValue() { throw EReadError("Invalid property value"); }

// The 10-byte extended type: a 64-bit mantissa with its integer bit, a
// 15-bit exponent biased by 16383 and the sign.
void DoubleToExtended(double value, std::uint8_t out[10]) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, 8);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 48) & 0x8000u);
    // Worked example: 1.0 has exponent 1023 and fraction 0, giving mantissa 0x8000000000000000 and
    // top 0x3FFF. Both zeros skip the branches below and keep only their sign bit.
    std::int32_t exponent = static_cast<std::int32_t>((bits >> 52) & 0x7FF);
    std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    std::uint64_t mantissa = 0;
    std::uint16_t top = sign;
    if (exponent == 0x7FF) {  // infinity, NaN
        mantissa = (std::uint64_t{1} << 63) | (fraction << 11);
        top |= 0x7FFF;
    } else if (exponent != 0 || fraction != 0) {
        if (exponent == 0) {  // subnormal: normalise
            exponent = 1;
            // Each shift doubles the fraction, so the exponent drops by one to keep the value. The
            // smallest subnormal, fraction 1, takes 52 shifts and ends at exponent -51, which
            // stands for 2^-1074.
            while ((fraction & (std::uint64_t{1} << 52)) == 0) {
                fraction <<= 1;
                --exponent;
            }
            fraction &= (std::uint64_t{1} << 52) - 1;
        }
        // A double leaves its leading 1 implicit, but the extended format stores it as bit 63.
        // Shifting the 52 fraction bits left by 11 places them directly below it.
        mantissa = (std::uint64_t{1} << 63) | (fraction << 11);
        top |= static_cast<std::uint16_t>(exponent - 1023 + 16383);
    }
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(mantissa >> (8 * i));
    out[8] = static_cast<std::uint8_t>(top);
    out[9] = static_cast<std::uint8_t>(top >> 8);
}

double ExtendedToDouble(const std::uint8_t in[10]) {
    std::uint64_t mantissa = 0;
    for (int i = 0; i < 8; ++i) mantissa |= std::uint64_t{in[i]} << (8 * i);
    const std::uint16_t top = static_cast<std::uint16_t>(in[8] | (in[9] << 8));
    const bool negative = (top & 0x8000u) != 0;
    const std::int32_t exponent = top & 0x7FFF;
    double v;
    if (exponent == 0x7FFF) {
        // The shift drops the integer bit, so only the fraction decides between infinity and NaN.
        v = (mantissa << 1) == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    } else {
        // The mantissa is taken as a whole number, hence the extra 63 in the scale: mantissa 2^63
        // with exponent 16383 gives 2^63 * 2^-63 = 1.0. A zero mantissa gives zero whatever the
        // exponent.
        v = std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
    }
    return negative ? -v : v;
}

}  // namespace

// ---------------------------------------------------------------------------
// TWriter

void TWriter::WriteBytes(const void* data, std::size_t count) {
    stream_.WriteBuffer(data, static_cast<std::int64_t>(count));
}

void TWriter::WriteValue(TValueType value) {
    const auto b = static_cast<std::uint8_t>(value);
    WriteBytes(&b, 1);
}

// Writes a length byte and the characters, with no tag in front. The single length byte limits a
// name to 255 bytes, and a longer one throws before anything is written.
void TWriter::WritePropName(const std::string& name) {
    if (name.size() > 255) throw EWriteError("Property name too long: " + name.substr(0, 32) + "...");
    const auto n = static_cast<std::uint8_t>(name.size());
    WriteBytes(&n, 1);
    WriteBytes(name.data(), name.size());
}

// Chooses the narrowest tag that holds the value, so 127 takes one payload byte and 200 takes two,
// C8 00. Bytes go out lowest first, independent of the machine's byte order.
void TWriter::WriteInteger(std::int64_t value) {
    auto put = [&](TValueType type, auto v) {
        WriteValue(type);
        std::uint8_t b[sizeof v];
        for (std::size_t i = 0; i < sizeof v; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
        WriteBytes(b, sizeof v);
    };
    if (value >= -128 && value <= 127) put(vaInt8, static_cast<std::int8_t>(value));
    else if (value >= -32768 && value <= 32767) put(vaInt16, static_cast<std::int16_t>(value));
    else if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())
        put(vaInt32, static_cast<std::int32_t>(value));
    else put(vaInt64, value);
}

void TWriter::WriteFloat(double value) {
    WriteValue(vaExtended);
    std::uint8_t b[10];
    DoubleToExtended(value, b);
    WriteBytes(b, 10);
}

void TWriter::WriteDate(double value) {
    WriteValue(vaDate);
    WriteBytes(&value, 8);
}

void TWriter::WriteCurrency(double value) {
    WriteValue(vaCurrency);
    // Currency is a 64-bit count of ten-thousandths, rounded to nearest: 12.34567 is stored as
    // 123457 and reads back as 12.3457.
    const auto scaled = static_cast<std::int64_t>(std::llround(value * 10000.0));
    WriteBytes(&scaled, 8);
}

// Up to 255 bytes the length fits in one byte; from 256 on, another tag announces a four-byte
// length. ReadString accepts both forms.
void TWriter::WriteString(const std::string& value) {
    if (value.size() <= 255) {
        WriteValue(vaString);
        const auto n = static_cast<std::uint8_t>(value.size());
        WriteBytes(&n, 1);
    } else {
        if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw EWriteError("Stream write error");
        WriteValue(vaLString);
        const auto n = static_cast<std::int32_t>(value.size());
        WriteBytes(&n, 4);
    }
    WriteBytes(value.data(), value.size());
}

void TWriter::WriteWideString(const std::u16string& value) {
    // The stored count is in 16-bit units, not bytes. Halving the limit keeps the byte size within
    // 32 bits as well.
    if (value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2))
        throw EWriteError("Stream write error");
    WriteValue(vaWString);
    const auto n = static_cast<std::int32_t>(value.size());
    WriteBytes(&n, 4);
    for (char16_t c : value) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)};
        WriteBytes(b, 2);
    }
}

void TWriter::WriteIdent(const std::string& ident) {
    WriteValue(vaIdent);
    WritePropName(ident);
}

void TWriter::WriteBinary(const std::function<void(TStream&)>& write) {
    // The length precedes the data but is known only once the callback has run, so the output is
    // gathered in memory first. If the callback throws or the block is too large, the target
    // stream has received nothing.
    TMemoryStream block;
    write(block);
    if (block.Size() > std::numeric_limits<std::int32_t>::max()) throw EWriteError("Stream write error");
    WriteValue(vaBinary);
    const auto n = static_cast<std::int32_t>(block.Size());
    WriteBytes(&n, 4);
    WriteBytes(block.Memory(), static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------------------
// TReader

void TReader::ReadBytes(void* data, std::int64_t count) { stream_.ReadBuffer(data, count); }

// Checks a count taken from the stream against the bytes left, before the caller allocates for it.
// Dividing the remainder instead of multiplying the count avoids overflow: with 9 bytes left and
// unit 2, at most 4 units pass. The result is in bytes.
std::int64_t TReader::CheckedCount(std::int64_t count, std::int64_t unit) {
    const std::int64_t left = stream_.Size() - stream_.Position();
    if (count < 0 || count > left / unit) throw EReadError("Stream read error");
    return count * unit;
}

std::string TReader::ReadChars(std::int64_t count) {
    std::string s(static_cast<std::size_t>(CheckedCount(count, 1)), '\0');
    if (!s.empty()) ReadBytes(s.data(), count);
    return s;
}

TValueType TReader::ReadValue() {
    std::uint8_t b;
    ReadBytes(&b, 1);
    // vaInt64 is the highest tag accepted; a larger byte is rejected before the cast.
    if (b > vaInt64) InvalidValue();
    return static_cast<TValueType>(b);
}

// Peeks at the next tag by reading it and stepping back one byte, so the stream must be able to
// seek. The following read still finds the tag in place.
TValueType TReader::NextValue() {
    const TValueType v = ReadValue();
    stream_.Seek(-1, soCurrent);
    return v;
}

void TReader::CheckValue(TValueType expected) {
    if (ReadValue() != expected) InvalidValue();
}

std::string TReader::ReadPropName() {
    std::uint8_t n;
    ReadBytes(&n, 1);
    return ReadChars(n);
}

std::int64_t TReader::ReadInteger() {
    auto get = [&](auto v) {
        std::uint8_t b[sizeof v];
        ReadBytes(b, sizeof v);
        std::uint64_t u = 0;
        for (std::size_t i = 0; i < sizeof v; ++i) u |= std::uint64_t{b[i]} << (8 * i);
        // Casting to the stored width first restores the sign: byte FF becomes the 8-bit value -1
        // and widens to -1, not 255.
        return static_cast<std::int64_t>(static_cast<decltype(v)>(u));
    };
    switch (ReadValue()) {
    case vaInt8: return get(std::int8_t{});
    case vaInt16: return get(std::int16_t{});
    case vaInt32: return get(std::int32_t{});
    case vaInt64: return get(std::int64_t{});
    default: InvalidValue();
    }
}

bool TReader::ReadBoolean() {
    switch (ReadValue()) {
    case vaTrue: return true;
    case vaFalse: return false;
    default: InvalidValue();
    }
}

double TReader::ReadFloat() {
    // Peeking leaves the tag for ReadInteger, which reads it itself. This lets a float property
    // accept a value stored as an integer.
    const TValueType type = NextValue();
    switch (type) {
    case vaInt8:
    case vaInt16:
    case vaInt32:
    case vaInt64: return static_cast<double>(ReadInteger());
    default: break;
    }
    // Not an integer, so the tag is consumed here and the payload comes next.
    ReadValue();
    switch (type) {
    case vaExtended: {
        std::uint8_t b[10];
        ReadBytes(b, 10);
        return ExtendedToDouble(b);
    }
    case vaSingle: {
        float f;
        ReadBytes(&f, 4);
        return f;
    }
    case vaDate: {
        double d;
        ReadBytes(&d, 8);
        return d;
    }
    case vaCurrency: {
        std::int64_t c;
        ReadBytes(&c, 8);
        return static_cast<double>(c) / 10000.0;
    }
    default: InvalidValue();
    }
}

std::string TReader::ReadString() {
    switch (ReadValue()) {
    case vaString: {
        std::uint8_t n;
        ReadBytes(&n, 1);
        return ReadChars(n);
    }
    case vaLString: {
        std::int32_t n;
        ReadBytes(&n, 4);
        return ReadChars(n);
    }
    default: InvalidValue();
    }
}

std::u16string TReader::ReadWideString() {
    CheckValue(vaWString);
    std::int32_t n;
    ReadBytes(&n, 4);
    // CheckedCount returns bytes, so dividing by 2 gives the number of characters again.
    std::u16string s(static_cast<std::size_t>(CheckedCount(n, 2) / 2), u'\0');
    for (char16_t& c : s) {
        std::uint8_t b[2];
        ReadBytes(b, 2);
        c = static_cast<char16_t>(b[0] | (b[1] << 8));
    }
    return s;
}

// Some identifiers have a tag of their own and carry no text, so their spelling is supplied here.
std::string TReader::ReadIdent() {
    switch (ReadValue()) {
    case vaIdent: return ReadPropName();
    case vaFalse: return "False";
    case vaTrue: return "True";
    case vaNil: return "nil";
    case vaNull: return "Null";
    default: InvalidValue();
    }
}

void TReader::ReadBinary(const std::function<void(TStream&)>& read) {
    CheckValue(vaBinary);
    std::int32_t n;
    ReadBytes(&n, 4);
    // The callback gets its own copy of the block, positioned at the start. The main stream is
    // already past the data, so a callback that reads too little does not disturb the next value.
    TMemoryStream block;
    block.SetSize(CheckedCount(n, 1));
    if (n > 0) ReadBytes(block.Memory(), n);
    block.SetPosition(0);
    read(block);
}

void TReader::SkipValue() { SkipValue(0); }

// Moves past one whole value of whatever type, using the ordinary readers so that tags and lengths
// are checked as usual. The tag is only peeked at because those readers consume it themselves;
// depth grows by one for each nested list or collection.
void TReader::SkipValue(int depth) {
    // Lists in lists: a damaged stream must not run the stack out.
    if (depth > kMaxNesting) InvalidValue();
    auto skipList = [&] {
        while (!EndOfList()) SkipValue(depth + 1);
        ReadListEnd();
    };
    switch (NextValue()) {
    case vaNull:
    case vaFalse:
    case vaTrue:
    case vaNil: ReadValue(); return;
    case vaInt8:
    case vaInt16:
    case vaInt32:
    case vaInt64: ReadInteger(); return;
    case vaExtended:
    case vaSingle:
    case vaDate:
    case vaCurrency: ReadFloat(); return;
    case vaString:
    case vaLString: ReadString(); return;
    case vaWString: ReadWideString(); return;
    case vaIdent: ReadIdent(); return;
    case vaBinary: ReadBinary([](TStream&) {}); return;
    case vaList: ReadValue(); skipList(); return;
    case vaSet:
        ReadValue();
        // A set is a run of names closed by an empty one, that is, a zero length byte.
        for (;;) {
            const std::string name = ReadPropName();
            if (name.empty()) return;
        }
    case vaCollection:
        ReadValue();
        while (!EndOfList()) {
            // An item: an optional order value, then its property list.
            if (NextValue() != vaList) ReadInteger();
            ReadListBegin();
            while (!EndOfList()) {
                ReadPropName();
                SkipValue(depth + 1);
            }
            ReadListEnd();
        }
        ReadListEnd();
        return;
    }
}

// ---------------------------------------------------------------------------
// Property lists

void TPropertyWriter::DefineProperty(const std::string& name, const std::function<void(TReader&)>&,
                                     const std::function<void(TWriter&)>& write, bool hasData) {
    // Nothing is written without data, not even the name, because the reader expects a value after
    // every name.
    if (!hasData || !write) return;
    writer_.WritePropName(name);
    write(writer_);
}

void TPropertyWriter::DefineBinaryProperty(const std::string& name, const std::function<void(TStream&)>&,
                                           const std::function<void(TStream&)>& write, bool hasData) {
    if (!hasData || !write) return;
    writer_.WritePropName(name);
    writer_.WriteBinary(write);
}

void TPropertyReader::DefineProperty(const std::string& name, const std::function<void(TReader&)>& read,
                                     const std::function<void(TWriter&)>&, bool) {
    // Only records the handler; nothing is read until Read runs, so all properties must be defined
    // before that call.
    properties_.push_back(Property{name, read});
}

void TPropertyReader::DefineBinaryProperty(const std::string& name, const std::function<void(TStream&)>& read,
                                           const std::function<void(TStream&)>&, bool) {
    // The callback is captured by copy because it runs later, during Read.
    properties_.push_back(Property{name, [read](TReader& r) { r.ReadBinary(read); }});
}

// Follows the order of the stream, not that of the definitions. A defined property missing from
// the stream never has its handler called, while an unknown name throws. Each handler must consume
// exactly its own value, since the next byte is taken as the start of a name or the list end.
void TPropertyReader::Read() {
    while (!reader_.EndOfList()) {
        const std::string name = reader_.ReadPropName();
        const Property* found = nullptr;
        // The search runs to the end, so when two definitions share a name the later one wins.
        for (const Property& p : properties_)
            if (SameText(p.Name, name)) found = &p;
        if (found == nullptr || !found->Read) throw EReadError("Property " + name + " does not exist");
        found->Read(reader_);
    }
    reader_.ReadListEnd();
}

}  // namespace rtl
