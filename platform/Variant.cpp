/*
 * Builds tagged values and converts them between kinds on demand. A factory sets the type code and
 * fills the one member that holds that kind, and the other members keep their defaults. The
 * conversions pick that member by type code and parse text with the process-wide format settings.
 * Whatever they can't convert ends in CannotConvert, which throws. Wide text is first turned into
 * 8-bit text by AsString, so the number, Boolean and date parsers see one string form.
 */
#include "platform/Variant.h"

#include "platform/Locale.h"
#include "platform/SysUtils.h"

#include <cmath>
#include <limits>

namespace rtl {

namespace {

// The array bit is masked off, so a byte array (0x2011) is reported as "Byte", its element type.
const char* TypeName(std::uint16_t type) {
    switch (type & ~varArray) {
        case varEmpty: return "Empty";
        case varNull: return "Null";
        case varSmallint: return "Smallint";
        case varInteger: return "Integer";
        case varSingle: return "Single";
        case varDouble: return "Double";
        case varCurrency: return "Currency";
        case varDate: return "Date";
        case varOleStr: return "OleStr";
        case varBoolean: return "Boolean";
        case varVariant: return "Variant";
        case varByte: return "Byte";
        case varWord: return "Word";
        case varLongWord: return "LongWord";
        case varInt64: return "Int64";
        case varString: return "String";
    }
    return "Unknown";
}

// These kinds live in int_, Booleans included. The code is compared whole, so an array code such
// as 0x2011 doesn't match.
bool IsIntegerKind(std::uint16_t t) {
    return t == varSmallint || t == varInteger || t == varByte || t == varWord ||
           t == varLongWord || t == varInt64 || t == varBoolean;
}
bool IsFloatKind(std::uint16_t t) {
    return t == varSingle || t == varDouble || t == varCurrency || t == varDate;
}

}  // namespace

Variant Variant::Null() {
    Variant v;
    v.type_ = varNull;
    return v;
}

// The value widens into the 64-bit member, so a LongWord of 4294967295 stays positive.
#define EMBER_INT_VARIANT(Name, Type, Code) \
    Variant Variant::Name(Type value) {     \
        Variant v;                          \
        v.type_ = Code;                     \
        v.int_ = value;                     \
        return v;                           \
    }
EMBER_INT_VARIANT(Smallint, std::int16_t, varSmallint)
EMBER_INT_VARIANT(Byte, std::uint8_t, varByte)
EMBER_INT_VARIANT(Word, std::uint16_t, varWord)
EMBER_INT_VARIANT(LongWord, std::uint32_t, varLongWord)
#undef EMBER_INT_VARIANT

#define EMBER_FLOAT_VARIANT(Name, Type, Code) \
    Variant Variant::Name(Type value) {       \
        Variant v;                            \
        v.type_ = Code;                       \
        v.float_ = value;                     \
        return v;                             \
    }
EMBER_FLOAT_VARIANT(Single, float, varSingle)
EMBER_FLOAT_VARIANT(Currency, double, varCurrency)
EMBER_FLOAT_VARIANT(Date, TDateTime, varDate)
#undef EMBER_FLOAT_VARIANT

Variant Variant::Array(std::vector<Variant> items) {
    Variant v;
    v.type_ = varArray | varVariant;
    v.items_ = std::move(items);
    return v;
}

// The bytes are packed into str_, not items_. ArrayHighBound and AsBytes read them there, and
// operator[] refuses this kind.
Variant Variant::Bytes(std::vector<std::uint8_t> bytes) {
    Variant v;
    v.type_ = varArray | varByte;
    v.str_.assign(bytes.begin(), bytes.end());
    return v;
}

void Variant::CannotConvert(std::uint16_t to) const {
    throw EVariantError(std::string("Could not convert variant of type (") + TypeName(type_) +
                        ") into type (" + TypeName(to) + ")");
}

std::int64_t Variant::AsInt64() const {
    if (IsIntegerKind(type_)) return int_;
    if (IsFloatKind(type_)) {
        // Rounded to the nearest, halves to even (as the engine rounds).
        double r = std::nearbyint(float_);
        // The upper bound is 2^63 itself and so is excluded, since casting it would overflow.
        // Written as a negation, the test also catches NaN, for which both comparisons are false.
        if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)) CannotConvert(varInt64);
        return static_cast<std::int64_t>(r);
    }
    if (type_ == varString || type_ == varOleStr) {
        std::string s = type_ == varString ? str_ : AsString();
        std::int64_t i = 0;
        // Whole numbers are tried first because a double would lose digits above 2^53. Text such
        // as "2.5" falls through to the float parse and rounds to 2.
        if (TryStrToInt64(s, i)) return i;
        double d = 0;
        if (TryStrToFloat(s, d, FormatSettings())) return Variant(d).AsInt64();
    }
    CannotConvert(varInt64);
}

std::int32_t Variant::AsInteger() const {
    // Range is checked after the 64-bit conversion, so a LongWord of 3000000000 raises instead of
    // wrapping negative.
    std::int64_t i = AsInt64();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
        CannotConvert(varInteger);
    return static_cast<std::int32_t>(i);
}

double Variant::AsFloat() const {
    if (IsFloatKind(type_)) return float_;
    // Integers beyond 2^53 may lose their last digits here: 9007199254740993 becomes
    // 9007199254740992.
    if (IsIntegerKind(type_)) return static_cast<double>(int_);
    if (type_ == varString || type_ == varOleStr) {
        double d = 0;
        if (TryStrToFloat(type_ == varString ? str_ : AsString(), d, FormatSettings())) return d;
    }
    CannotConvert(varDouble);
}

bool Variant::AsBoolean() const {
    if (IsIntegerKind(type_)) return int_ != 0;
    if (IsFloatKind(type_)) return float_ != 0.0;
    if (type_ == varString || type_ == varOleStr) {
        std::string s = type_ == varString ? str_ : AsString();
        // The two words are tried before numbers, so "0" gives false and "2" gives true, while
        // other text raises.
        if (SameText(s, "True")) return true;
        if (SameText(s, "False")) return false;
        double d = 0;
        if (TryStrToFloat(s, d, FormatSettings())) return d != 0.0;
    }
    CannotConvert(varBoolean);
}

TDateTime Variant::AsDateTime() const {
    if (IsFloatKind(type_)) return float_;
    // Booleans are left out, otherwise True would read as day number 1.
    if (IsIntegerKind(type_) && type_ != varBoolean) return static_cast<double>(int_);
    if (type_ == varString || type_ == varOleStr) {
        TDateTime d = 0;
        if (TryStrToDateTime(type_ == varString ? str_ : AsString(), d, FormatSettings())) return d;
    }
    CannotConvert(varDate);
}

std::string Variant::AsString() const {
    switch (type_) {
        case varString: return str_;
        case varOleStr: return UserLocale().WideToAnsi(wstr_);
        case varBoolean: return int_ != 0 ? "True" : "False";
        case varDate: return DateTimeToStr(float_);
        // A Single was widened when stored, so 0.1 held as a Single prints as 0.100000001490116.
        case varSingle:
        case varDouble:
        case varCurrency: return FloatToStr(float_);
        default:
            if (IsIntegerKind(type_)) return IntToStr(int_);
    }
    CannotConvert(varString);
}

std::u16string Variant::AsWideString() const {
    // Returned directly, since a detour through 8-bit text could lose characters the locale lacks.
    if (type_ == varOleStr) return wstr_;
    return UserLocale().AnsiToWide(AsString());
}

int Variant::ArrayHighBound() const {
    // Must precede the IsArray test: a byte array passes that too, but its items_ is empty and
    // would give -1.
    if (type_ == (varArray | varByte)) return static_cast<int>(str_.size()) - 1;
    if (!IsArray()) throw EVariantError("Variant is not an array");
    return static_cast<int>(items_.size()) - 1;
}

const Variant& Variant::operator[](int index) const {
    if (type_ != (varArray | varVariant)) throw EVariantError("Variant is not an array");
    if (index < 0 || index >= static_cast<int>(items_.size()))
        throw EVariantError("Variant array index out of bounds");
    return items_[static_cast<std::size_t>(index)];
}

std::vector<std::uint8_t> Variant::AsBytes() const {
    if (type_ == (varArray | varByte) || type_ == varString)
        return std::vector<std::uint8_t>(str_.begin(), str_.end());
    CannotConvert(varArray | varByte);
}

bool operator==(const Variant& a, const Variant& b) {
    // Types must match exactly, so Integer 1 and Int64 1 differ. Comparing every member below
    // works because unused ones keep their defaults; two Nulls are therefore equal.
    if (a.type_ != b.type_) return false;
    return a.int_ == b.int_ && a.float_ == b.float_ && a.str_ == b.str_ && a.wstr_ == b.wstr_ &&
           a.items_ == b.items_;
}

Variant VarArrayOf(std::initializer_list<Variant> items) {
    return Variant::Array(std::vector<Variant>(items));
}

}  // namespace rtl
