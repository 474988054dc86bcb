#pragma once
// Variant: the self-describing value that datasets hand out for field values,
// Locate key values and Lookup results. It holds one value of the kinds the
// datasets use (integers of several widths, floating point, currency, dates,
// Booleans, 8-bit and 16-bit strings), Null, nothing at all (Empty), or an
// array of variants. The type codes are the platform's variant type numbers,
// which callers report in messages ("Unsupported variant type 258").
//
// Conversions between kinds follow the run-time library's rules and the
// process-wide format settings (FormatSettings()); a conversion that cannot
// be made raises EVariantError. Null and Empty convert to nothing: reading a
// number or a string from them raises, except that VarToStr gives "".

#include "platform/DateUtils.h"
#include "platform/Exceptions.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace rtl {

class EVariantError : public Exception { using Exception::Exception; };

enum TVarType : std::uint16_t {
    varEmpty = 0x0000,
    varNull = 0x0001,
    varSmallint = 0x0002,
    varInteger = 0x0003,
    varSingle = 0x0004,
    varDouble = 0x0005,
    varCurrency = 0x0006,
    varDate = 0x0007,
    varOleStr = 0x0008,
    varBoolean = 0x000B,
    varVariant = 0x000C,
    varByte = 0x0011,
    varWord = 0x0012,
    varLongWord = 0x0013,
    varInt64 = 0x0014,
    varString = 0x0100,
    varArray = 0x2000,
};

class Variant {
public:
    // Empty (unassigned).
    Variant() = default;
    // Implicit, so that a value of any of these types passes as a Variant.
    Variant(std::int32_t value) : type_(varInteger), int_(value) {}  // NOLINT
    Variant(std::int64_t value) : type_(varInt64), int_(value) {}    // NOLINT
    Variant(double value) : type_(varDouble), float_(value) {}       // NOLINT
    Variant(bool value) : type_(varBoolean), int_(value ? 1 : 0) {}  // NOLINT
    Variant(std::string value) : type_(varString), str_(std::move(value)) {}  // NOLINT
    Variant(const char* value) : type_(varString), str_(value ? value : "") {}  // NOLINT
    Variant(std::u16string value) : type_(varOleStr), wstr_(std::move(value)) {}  // NOLINT
    Variant(const char16_t* value) : type_(varOleStr), wstr_(value ? value : u"") {}  // NOLINT
    // Other pointers must not turn into Booleans.
    Variant(const void*) = delete;

    static Variant Null();
    static Variant Smallint(std::int16_t value);
    static Variant Byte(std::uint8_t value);
    static Variant Word(std::uint16_t value);
    static Variant LongWord(std::uint32_t value);
    static Variant Single(float value);
    static Variant Currency(double value);
    static Variant Date(TDateTime value);
    // A one-dimensional array indexed from 0.
    static Variant Array(std::vector<Variant> items);
    // An array of bytes (varArray | varByte), as bytes fields give their value.
    static Variant Bytes(std::vector<std::uint8_t> bytes);

    std::uint16_t VType() const { return type_; }
    bool IsNull() const { return type_ == varNull; }
    bool IsEmpty() const { return type_ == varEmpty; }
    bool IsArray() const { return (type_ & varArray) != 0; }
    // Null or Empty.
    bool IsClear() const { return type_ == varNull || type_ == varEmpty; }

    // Conversions; each raises EVariantError "Could not convert variant of
    // type (<from>) into type (<to>)" when the value does not convert.
    std::int32_t AsInteger() const;
    std::int64_t AsInt64() const;
    double AsFloat() const;
    bool AsBoolean() const;
    TDateTime AsDateTime() const;
    std::string AsString() const;
    std::u16string AsWideString() const;

    // Arrays: the highest index (-1 for an empty array) and the items. Both
    // raise EVariantError on a variant that is not an array.
    int ArrayHighBound() const;
    const Variant& operator[](int index) const;
    // The bytes of a byte array (or of an 8-bit string).
    std::vector<std::uint8_t> AsBytes() const;

    // Same type and same value (arrays element by element).
    friend bool operator==(const Variant& a, const Variant& b);

private:
    [[noreturn]] void CannotConvert(std::uint16_t to) const;

    std::uint16_t type_ = varEmpty;
    std::int64_t int_ = 0;   // integer kinds and Booleans
    double float_ = 0.0;     // Single, Double, Currency, Date
    std::string str_;        // varString; bytes of a byte array
    std::u16string wstr_;    // varOleStr
    std::vector<Variant> items_;  // varArray | varVariant
};

// The array [items...] as one variant.
Variant VarArrayOf(std::initializer_list<Variant> items);
inline bool VarIsNull(const Variant& v) { return v.IsNull(); }
inline bool VarIsEmpty(const Variant& v) { return v.IsEmpty(); }
inline bool VarIsArray(const Variant& v) { return v.IsArray(); }
inline std::uint16_t VarType(const Variant& v) { return v.VType(); }
// The text of a value; Null and Empty give "".
inline std::string VarToStr(const Variant& v) { return v.IsClear() ? std::string() : v.AsString(); }

}  // namespace rtl
