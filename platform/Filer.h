#pragma once
// The class library's binary property stream, as far as a component's own
// extra properties use it (DefineProperties): each value is a type byte
// followed by its bytes, little-endian; a property is its name (a length
// byte and up to 255 bytes) followed by its value; lists and collections end
// with a vaNull byte. Floats travel as the 10-byte extended type, dates as
// 8-byte doubles, currency as a 64-bit integer of ten-thousandths; strings
// of up to 255 bytes have a one-byte length, longer ones four bytes; wide
// strings count UTF-16 units; a binary block has a four-byte size.
//
// TReader checks every type byte, length and size against the stream:
// damaged or cut bytes raise EReadError ("Invalid property value" for a
// value of the wrong type, "Stream read error" for bytes that are not
// there), never an out-of-range read or a huge allocation.
//
// TFiler is what a component's DefineProperties sees: TPropertyWriter writes
// the properties that have data, TPropertyReader reads a property list and
// hands each value to the property of its name. Not thread-safe.

#include "platform/Classes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rtl {

enum TValueType : std::uint8_t {
    vaNull = 0,
    vaList = 1,
    vaInt8 = 2,
    vaInt16 = 3,
    vaInt32 = 4,
    vaExtended = 5,
    vaString = 6,
    vaIdent = 7,
    vaFalse = 8,
    vaTrue = 9,
    vaBinary = 10,
    vaSet = 11,
    vaLString = 12,
    vaNil = 13,
    vaCollection = 14,
    vaSingle = 15,
    vaCurrency = 16,
    vaDate = 17,
    vaWString = 18,
    vaInt64 = 19,
};

class TWriter {
public:
    explicit TWriter(TStream& stream) : stream_(stream) {}

    void WriteValue(TValueType value);
    // A name of at most 255 bytes (a longer one raises EWriteError).
    void WritePropName(const std::string& name);
    // In the smallest of vaInt8, vaInt16, vaInt32 and vaInt64 that holds it.
    void WriteInteger(std::int64_t value);
    void WriteBoolean(bool value) { WriteValue(value ? vaTrue : vaFalse); }
    void WriteFloat(double value);
    void WriteDate(double value);
    void WriteCurrency(double value);
    void WriteString(const std::string& value);
    void WriteWideString(const std::u16string& value);
    void WriteIdent(const std::string& ident);
    // A binary block: what write puts into a memory stream, with its size.
    void WriteBinary(const std::function<void(TStream&)>& write);
    void WriteListBegin() { WriteValue(vaList); }
    void WriteListEnd() { WriteValue(vaNull); }

private:
    void WriteBytes(const void* data, std::size_t count);
    TStream& stream_;
};

class TReader {
public:
    explicit TReader(TStream& stream) : stream_(stream) {}

    // The next type byte; an unknown one raises.
    TValueType ReadValue();
    // The next type byte, left in the stream.
    TValueType NextValue();
    // True at the vaNull that ends a list (left in the stream).
    bool EndOfList() { return NextValue() == vaNull; }
    void ReadListBegin() { CheckValue(vaList); }
    void ReadListEnd() { CheckValue(vaNull); }
    std::string ReadPropName();
    std::int64_t ReadInteger();
    bool ReadBoolean();
    // Also takes integers, singles, dates and currency.
    double ReadFloat();
    // vaString or vaLString.
    std::string ReadString();
    std::u16string ReadWideString();
    std::string ReadIdent();
    // A binary block: read gets a memory stream of exactly its bytes.
    void ReadBinary(const std::function<void(TStream&)>& read);
    // Passes over one value of any type, lists and collections included
    // (nested at most kMaxNesting deep).
    void SkipValue();
    static constexpr int kMaxNesting = 32;

private:
    void SkipValue(int depth);
    void CheckValue(TValueType expected);
    void ReadBytes(void* data, std::int64_t count);
    // A byte count read from the stream, checked against what is left.
    std::int64_t CheckedCount(std::int64_t count, std::int64_t unit);
    std::string ReadChars(std::int64_t count);
    TStream& stream_;
};

// A component's view of the stream it is written to or read from.
class TFiler {
public:
    virtual ~TFiler() = default;
    // A property of values: written by write (when hasData), read by read.
    virtual void DefineProperty(const std::string& name, const std::function<void(TReader&)>& read,
                                const std::function<void(TWriter&)>& write, bool hasData) = 0;
    // A property of one binary block.
    virtual void DefineBinaryProperty(const std::string& name, const std::function<void(TStream&)>& read,
                                      const std::function<void(TStream&)>& write, bool hasData) = 0;
};

// Writes every defined property that has data, in order of definition; End
// closes the list.
class TPropertyWriter : public TFiler {
public:
    explicit TPropertyWriter(TStream& stream) : writer_(stream) {}
    void DefineProperty(const std::string& name, const std::function<void(TReader&)>& read,
                        const std::function<void(TWriter&)>& write, bool hasData) override;
    void DefineBinaryProperty(const std::string& name, const std::function<void(TStream&)>& read,
                              const std::function<void(TStream&)>& write, bool hasData) override;
    void End() { writer_.WriteListEnd(); }

private:
    TWriter writer_;
};

// Collects the defined properties; Read then reads a property list and
// hands each value to its property. A name no property has raises
// EReadError "Property <name> does not exist".
class TPropertyReader : public TFiler {
public:
    explicit TPropertyReader(TStream& stream) : reader_(stream) {}
    void DefineProperty(const std::string& name, const std::function<void(TReader&)>& read,
                        const std::function<void(TWriter&)>& write, bool hasData) override;
    void DefineBinaryProperty(const std::string& name, const std::function<void(TStream&)>& read,
                              const std::function<void(TStream&)>& write, bool hasData) override;
    void Read();

private:
    struct Property {
        std::string Name;
        std::function<void(TReader&)> Read;
    };
    TReader reader_;
    std::vector<Property> properties_;
};

}  // namespace rtl
