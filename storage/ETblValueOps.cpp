/*
 * Gives the typed values their conversions, comparison and arithmetic, all steered by one table of
 * common types. An operation looks up the type for its two operands, brings them to it with
 * ConvertValue and then switches on that single type. ConvertValue goes through Convert to one
 * routine per kind of source, which writes the target with the setters. Results are built in a
 * separate value and swapped in at the end, so an exception leaves the value being replaced as it
 * was. Integer arithmetic runs on unsigned types and wraps, and NULL operands are settled before
 * any bytes are read.
 */
#include "storage/ETblValueOps.h"

#include "platform/DateUtils.h"
#include "platform/Exceptions.h"
#include "platform/FloatMath.h"
#include "platform/Locale.h"
#include "platform/SysUtils.h"
#include "storage/ETblCollation.h"
#include "storage/ETblError.h"

#include <cmath>
#include <cstring>
#include <string>

namespace ember {

using namespace rtl;  // the field-type codes

namespace {

// Position of a type in the common-type table; -1 for types outside it.
constexpr int TypeIndex(std::uint8_t t) {
    // These positions are the row and column numbers of kResultType, so a new type needs a case
    // here and a row and a column at the same place there.
    switch (t) {
    case ftString: return 0;
    case ftSmallint: return 1;
    case ftInteger: return 2;
    case ftWord: return 3;
    case ftBoolean: return 4;
    case ftFloat: return 5;
    case ftCurrency: return 6;
    case ftDate: return 7;
    case ftTime: return 8;
    case ftDateTime: return 9;
    case ftAutoInc: return 10;
    case ftWideString: return 11;
    case ftLargeint: return 12;
    default: return -1;
    }
}

// Short names for the table entries; 0 in the table marks a pair without a common type. Date, Time
// and AutoInc have no short name because no entry yields them: two dates meet as DateTime and two
// AutoInc values as Integer. SmallInt with Word gives Integer, since neither of the two holds the
// other's whole range.
constexpr std::uint8_t S = ftString, Sm = ftSmallint, I = ftInteger, W = ftWord, B = ftBoolean, F = ftFloat,
                       C = ftCurrency, DT = ftDateTime, WS = ftWideString, L = ftLargeint;

// Rows: the first type, columns: the second, both in TypeIndex order.
constexpr std::uint8_t kResultType[13][13] = {
    /* String     */ {S, S, S, S, S, S, S, S, S, S, S, WS, S},
    /* SmallInt   */ {S, Sm, I, I, Sm, F, C, DT, DT, DT, I, WS, L},
    /* Integer    */ {S, I, I, I, I, F, C, DT, DT, DT, I, WS, L},
    /* Word       */ {S, I, I, W, W, F, C, DT, DT, DT, I, WS, L},
    /* Boolean    */ {S, Sm, I, W, B, F, 0, 0, 0, 0, I, WS, L},
    /* Float      */ {S, F, F, F, F, F, C, DT, DT, DT, F, WS, F},
    /* Currency   */ {S, C, C, C, C, C, C, 0, 0, 0, C, WS, C},
    /* Date       */ {S, DT, DT, DT, DT, DT, 0, DT, DT, DT, DT, WS, DT},
    /* Time       */ {S, DT, DT, DT, DT, DT, 0, DT, DT, DT, DT, WS, DT},
    /* DateTime   */ {S, DT, DT, DT, DT, DT, 0, DT, DT, DT, DT, WS, DT},
    /* AutoInc    */ {S, I, I, I, I, F, C, DT, DT, DT, I, WS, L},
    /* WideString */ {WS, WS, WS, WS, WS, WS, WS, WS, WS, WS, WS, WS, WS},
    /* LargeInt   */ {S, L, L, L, L, F, C, DT, DT, DT, L, WS, L},
};

// T decides how the bytes are widened afterwards: FF FF read as int16_t is -1, read as uint16_t it
// is 65535. Missing bytes read as 0, and memcpy copes with borrowed record fields at unaligned
// addresses.
template <typename T>
T Read(const TETblValue& V) {
    T out{};
    if (V.Data && V.DataSize > 0)
        std::memcpy(&out, V.Data, std::min(sizeof(T), static_cast<std::size_t>(V.DataSize)));
    return out;
}

// The characters of a String value up to its first 0 byte, inside DataSize.
std::string_view TextOf(const TETblValue& V) {
    // The view points into V's own bytes, so it is valid only until V is changed or destroyed.
    // Callers that need the text longer make a std::string of it.
    if (V.IsNull || !V.Data || V.DataSize <= 0) return {};
    const char* p = reinterpret_cast<const char*>(V.Data);
    const void* end = std::memchr(p, 0, static_cast<std::size_t>(V.DataSize));
    return std::string_view(p, end ? static_cast<std::size_t>(static_cast<const char*>(end) - p)
                                   : static_cast<std::size_t>(V.DataSize));
}

bool IsDateType(std::uint8_t t) { return t == ftDate || t == ftTime || t == ftDateTime; }

// A conversion the table marks as failing.
struct Refused {};

// Integer targets take the low bits of the (already sign- or zero-extended)
// value; the narrowing goes through unsigned types.
void SetIntegerTarget(TETblValue& out, std::uint8_t target, std::int64_t v) {
    // Values out of range wrap instead of raising: 70000 becomes 4464 as SmallInt (70000 - 65536),
    // and -1 becomes 65535 as Word.
    const auto u = static_cast<std::uint64_t>(v);
    switch (target) {
    case ftSmallint: SetSmallIntValue(out, static_cast<std::int16_t>(static_cast<std::uint16_t>(u))); break;
    case ftWord: SetWordValue(out, static_cast<std::uint16_t>(u)); break;
    case ftInteger: SetIntegerValue(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(u))); break;
    case ftAutoInc:
        SetIntegerValue(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(u)));
        // SetIntegerValue has just stamped the type Integer. AutoInc has the same 4-byte layout,
        // so changing the type code is all that remains.
        out.DataType = ftAutoInc;
        break;
    default: SetLargeIntValue(out, v); break;
    }
}

bool IsIntegerTarget(std::uint8_t t) {
    return t == ftSmallint || t == ftInteger || t == ftWord || t == ftAutoInc || t == ftLargeint;
}

void SetTextTarget(TETblValue& out, std::uint8_t target, const std::string& text) {
    // String bytes are in the user's locale encoding, so a wide target needs a real character
    // conversion and not just a widening of each byte.
    if (target == ftWideString) SetWideStringValue(out, UserLocale().AnsiToWide(text));
    else SetStringValue(out, text);
}

void SetDateTarget(TETblValue& out, std::uint8_t target, TDateTime dt) {
    switch (target) {
    case ftDate: SetDateValue(out, dt); break;
    case ftTime: SetTimeValue(out, dt); break;
    default: SetDateTimeValue(out, dt); break;
    }
}

// Text that does not parse raises in the StrTo functions, and ConvertValue turns their
// EConvertError into 2093. Boolean is the exception: "true" in any letter case is True and all
// other text, "1" included, is False without an error.
void FromText(const std::string& text, std::uint8_t target, TETblValue& out) {
    if (target == ftString || target == ftWideString) SetTextTarget(out, target, text);
    else if (IsIntegerTarget(target)) SetIntegerTarget(out, target, StrToInt(text));
    else if (target == ftBoolean) SetBooleanValue(out, SameText(text, "true"));
    else if (target == ftFloat) SetFloatValue(out, StrToFloat(text));
    else if (target == ftCurrency) SetCurrencyValue(out, StrToFloat(text));
    else if (target == ftDate) SetDateValue(out, StrToDate(text));
    else if (target == ftTime) SetTimeValue(out, StrToTime(text));
    else SetDateTimeValue(out, StrToDateTime(text));
}

// For the date types the integer is a TDateTime day count, so 2 becomes 1 January 1900. A Time
// target keeps only the part within the day, which for a whole number is midnight.
void FromInteger(std::int64_t v, std::uint8_t target, TETblValue& out) {
    if (target == ftString || target == ftWideString) SetTextTarget(out, target, IntToStr(v));
    else if (IsIntegerTarget(target)) SetIntegerTarget(out, target, v);
    else if (target == ftBoolean) SetBooleanValue(out, v != 0);
    else if (target == ftFloat) SetFloatValue(out, static_cast<double>(v));
    else if (target == ftCurrency) SetCurrencyValue(out, static_cast<double>(v));
    else SetDateTarget(out, target, static_cast<double>(v));
}

// There is no branch for a Boolean target because ConvertValue returns early when source and
// target types are equal.
void FromBoolean(bool b, std::uint8_t target, TETblValue& out) {
    if (target == ftString || target == ftWideString) SetTextTarget(out, target, b ? "true" : "false");
    else if (IsIntegerTarget(target)) SetIntegerTarget(out, target, b ? 1 : 0);
    else if (target == ftFloat) SetFloatValue(out, b ? 1.0 : 0.0);
    else throw Refused{};  // Currency and the date types
}

// Float and Currency share this code since both are stored as a double; the flag only bars
// Currency from the date types, matching the 0 entries in the table. It is tested after all other
// targets, so what is left at that point is a date type.
void FromFloat(double d, bool currency, std::uint8_t target, TETblValue& out) {
    if (target == ftString || target == ftWideString) SetTextTarget(out, target, FloatToStr(d));
    else if (IsIntegerTarget(target)) SetIntegerTarget(out, target, Round(d));
    else if (target == ftBoolean) SetBooleanValue(out, d != 0.0);
    else if (target == ftFloat) SetFloatValue(out, d);
    else if (target == ftCurrency) SetCurrencyValue(out, d);
    else if (currency) throw Refused{};
    else SetDateTarget(out, target, d);
}

void FromDateTime(TDateTime dt, bool isTime, std::uint8_t target, TETblValue& out) {
    if (target == ftString || target == ftWideString)
        SetTextTarget(out, target, isTime ? TimeToStr(dt) : DateTimeToStr(dt));
    else if (IsIntegerTarget(target)) SetIntegerTarget(out, target, isTime ? 0 : Round(dt));
    else if (target == ftBoolean) SetBooleanValue(out, dt != 0.0);
    else if (target == ftFloat) SetFloatValue(out, dt);
    else if (target == ftCurrency) SetCurrencyValue(out, dt);
    else SetDateTarget(out, target, dt);
}

// Each case reads with the C++ type of its stored form, which settles sign or zero extension
// before the value is widened to 64 bits. WideString is narrowed first so that both text types
// share one set of parsing rules. ConvertValue has already turned away types outside the table, so
// only Date, Time and DateTime reach the default case.
void Convert(const TETblValue& V, std::uint8_t target, TETblValue& out) {
    switch (V.DataType) {
    case ftString: FromText(std::string(TextOf(V)), target, out); break;
    case ftWideString: FromText(UserLocale().WideToAnsi(GetWideStringValue(V)), target, out); break;
    case ftSmallint: FromInteger(Read<std::int16_t>(V), target, out); break;
    case ftInteger:
    case ftAutoInc: FromInteger(Read<std::int32_t>(V), target, out); break;
    case ftWord: FromInteger(Read<std::uint16_t>(V), target, out); break;
    case ftLargeint: FromInteger(Read<std::int64_t>(V), target, out); break;
    case ftBoolean: FromBoolean(Read<std::uint8_t>(V) != 0, target, out); break;
    case ftFloat: FromFloat(Read<double>(V), false, target, out); break;
    case ftCurrency: FromFloat(Read<double>(V), true, target, out); break;
    default: FromDateTime(GetDateTimeValue(V), V.DataType == ftTime, target, out); break;
    }
}

[[noreturn]] void RaiseConvert(int code, std::uint8_t from, std::uint8_t to) {
    throw ETblException(code, {FieldTypeName(from), FieldTypeName(to)});
}

// Compares instead of subtracting, because a difference can overflow: the lowest 32-bit integer
// minus 1 would not fit.
template <typename T>
int Sign(T a, T b) {
    return a == b ? 0 : (a < b ? -1 : 1);
}

// Both operands must already have type t, as the bytes are read in that layout without a check.
// The result is negative, zero or positive for A against B. With partial set, B acts as the
// prefix: texts are compared over B's length only, so "Smithson" matches "Smith". The other types
// ignore ci and partial.
int CompareAs(std::uint8_t t, const TETblValue& A, const TETblValue& B, bool ci, bool partial) {
    switch (t) {
    case ftString: {
        const std::string_view a = TextOf(A), b = TextOf(B);
        if (partial) return ci ? CollateStrLIComp(a, b, b.size()) : CollateStrLComp(a, b, b.size());
        return ci ? CollateStrIComp(a, b) : CollateStrComp(a, b);
    }
    case ftWideString: {
        std::u16string a = GetWideStringValue(A);
        const std::u16string b = GetWideStringValue(B);
        // Cutting A to B's length gives the wide comparison the same prefix meaning that the
        // length argument gives the narrow one. A shorter A is left alone.
        if (partial && a.size() > b.size()) a.resize(b.size());
        return CollateWideStrComp(a, b, ci);
    }
    case ftSmallint: return Sign(Read<std::int16_t>(A), Read<std::int16_t>(B));
    case ftInteger:
    case ftAutoInc: return Sign(Read<std::int32_t>(A), Read<std::int32_t>(B));
    case ftLargeint: return Sign(Read<std::int64_t>(A), Read<std::int64_t>(B));
    case ftWord: return Sign(Read<std::uint16_t>(A), Read<std::uint16_t>(B));
    case ftBoolean: {
        // Compared as truth values: two different non-zero bytes (both True)
        // are equal, so the order stays consistent when sorting raw records.
        const bool a = Read<std::uint8_t>(A) != 0, b = Read<std::uint8_t>(B) != 0;
        if (a == b) return 0;
        return a ? 1 : -1;
    }
    case ftFloat:
    case ftCurrency: {
        const double a = Read<double>(A), b = Read<double>(B);
        if (a == b) return 0;
        return a < b ? -1 : 1;
    }
    case ftDate: {
        std::int32_t a = Read<std::int32_t>(A), b = Read<std::int32_t>(B);
        // Day numbers below 1 lie before the calendar and all count as day 1, so stored days 0 and
        // -3 compare as equal.
        if (a < 1) a = 1;
        if (b < 1) b = 1;
        return Sign(a, b);
    }
    case ftTime: return Sign(Read<std::int32_t>(A), Read<std::int32_t>(B));
    default:  // DateTime: whole milliseconds
        // Rounding first hides fractions of a millisecond left by floating-point work: 999.9 and
        // 1000.2 both count as 1000 and are equal.
        return Sign(std::nearbyint(Read<double>(A)), std::nearbyint(Read<double>(B)));
    }
}

// The type of the NULL that an operation with a NULL operand leaves in A.
std::uint8_t NullResultType(std::uint8_t a, std::uint8_t b) {
    // Without a common type the NULL takes the first operand's type, or the second's if the first
    // has none: Date with Currency leaves a Date, and an untyped NULL with an Integer leaves an
    // Integer.
    std::uint8_t t = ResultType(a, b);
    if (t == 0) t = a != 0 ? a : b;
    return t;
}

// Brings A and B to their common type for the arithmetic, on copies where a
// conversion is needed; pa and pb point at the operands to use.
struct Operands {
    // The pointers refer either to the caller's values or to the copies inside this object. It
    // must therefore stay in place while they are used, and the caller's values must outlive it.
    TETblValue a, b;
    const TETblValue* pa;
    const TETblValue* pb;
    Operands(const TETblValue& A, const TETblValue& B) : pa(&A), pb(&B) {
        // Equal types skip the table, so AutoInc plus AutoInc stays AutoInc and Date plus Date
        // stays Date, although the table would name Integer and DateTime.
        if (A.DataType == B.DataType) return;
        const std::uint8_t t = ResultType(A.DataType, B.DataType);
        // Converting copies leaves the caller's operands intact when either conversion fails. If
        // the table gave 0, ConvertValue raises 2092, since 0 is no type it knows.
        CopyValue(A, a);
        ConvertValue(a, t);
        pa = &a;
        CopyValue(B, b);
        ConvertValue(b, t);
        pb = &b;
    }
};

// Takes the unsigned result of 32-bit arithmetic and restores the operand's type code, which is
// Integer or AutoInc.
void SetAutoIncOr(TETblValue& out, std::uint8_t type, std::uint32_t v) {
    SetIntegerValue(out, static_cast<std::int32_t>(v));
    out.DataType = type;
}

}  // namespace

std::uint8_t ResultType(std::uint8_t first, std::uint8_t second) {
    const int i = TypeIndex(first), j = TypeIndex(second);
    if (i < 0 || j < 0) return 0;
    return kResultType[i][j];
}

std::uint8_t ComparisonType(std::uint8_t first, std::uint8_t second) {
    // A string is compared with a date as a date.
    if (first == ftString && IsDateType(second)) return second;
    // Returns the exact date type, so a text compared with a Time is parsed as a time. The table
    // alone would give String, and the dates would then be ordered by their text.
    if (second == ftString && IsDateType(first)) return first;
    return ResultType(first, second);
}

// Converts the operands in place, so the caller's A and B may come back with another type, and a
// borrowed value then owns its new bytes. SmallInt 3 against Float 2.5 turns A into 3.0 and gives
// cmpGreater. NULLs are reported by their own codes before any conversion. If B fails to convert,
// A may already have changed.
std::uint8_t CompareValues(TETblValue& A, TETblValue& B, bool CaseInsensitive, bool Partial) {
    if (A.IsNull && B.IsNull) return cmpBothNull;
    if (A.IsNull) return cmpFirstNull;
    if (B.IsNull) return cmpSecondNull;
    const std::uint8_t t = ComparisonType(A.DataType, B.DataType);
    if (t == 0) throw ETblException(25);
    if (A.DataType != t) ConvertValue(A, t);
    if (B.DataType != t) ConvertValue(B, t);
    const int c = CompareAs(t, A, B, CaseInsensitive, Partial);
    return c == 0 ? cmpEqual : (c < 0 ? cmpLess : cmpGreater);
}

void ConvertValue(TETblValue& V, std::uint8_t Target) {
    if (V.IsNull) {
        // A NULL has no content to convert, so it takes any target type, even one outside the
        // table, without an error.
        V.DataType = Target;
        return;
    }
    const std::uint8_t source = V.DataType;
    if (source == Target) return;
    // Both types are the same 4 bytes, so only the type code changes; no block is allocated and a
    // borrowed value stays borrowed.
    if ((source == ftInteger && Target == ftAutoInc) || (source == ftAutoInc && Target == ftInteger)) {
        V.DataType = Target;
        return;
    }
    // 2092 means that a type is unknown to the table, while 2093 below means that the types are
    // known but this pair or this particular content cannot be converted.
    if (TypeIndex(source) < 0 || TypeIndex(Target) < 0) RaiseConvert(2092, source, Target);
    TETblValue result;
    try {
        Convert(V, Target, result);
    } catch (const Refused&) {
        RaiseConvert(2093, source, Target);
    } catch (const EConvertError&) {
        RaiseConvert(2093, source, Target);
    } catch (const EMathError&) {
        RaiseConvert(2093, source, Target);
    }
    // Reached only on success. The old contents move into result, whose destructor frees them if
    // they were owned and leaves borrowed bytes alone.
    SwapValues(V, result);
}

// With NullTakesOther a NULL A simply becomes a copy of B, which lets a running total start from
// NULL. A NULL B makes A NULL in either mode. Otherwise the sum is built in r and swapped in last,
// so B may be the same object as A.
void AddValues(TETblValue& A, const TETblValue& B, bool NullTakesOther) {
    if (A.IsNull || B.IsNull) {
        if (NullTakesOther && A.IsNull) CopyValue(B, A);
        else SetNullValue(A, NullResultType(A.DataType, B.DataType));
        return;
    }
    Operands ops(A, B);
    const TETblValue& a = *ops.pa;
    const TETblValue& b = *ops.pb;
    TETblValue r;
    switch (a.DataType) {
    case ftString: {
        std::string s(TextOf(a));
        s += TextOf(b);
        SetStringValue(r, s);
        break;
    }
    case ftWideString: SetWideStringValue(r, GetWideStringValue(a) + GetWideStringValue(b)); break;
    case ftSmallint:
        // Adding the unsigned forms and cutting to 16 bits wraps as two's complement does: 32767 +
        // 1 gives -32768.
        SetSmallIntValue(r, static_cast<std::int16_t>(static_cast<std::uint16_t>(Read<std::uint16_t>(a) + Read<std::uint16_t>(b))));
        break;
    case ftWord: SetWordValue(r, static_cast<std::uint16_t>(Read<std::uint16_t>(a) + Read<std::uint16_t>(b))); break;
    case ftInteger:
    case ftAutoInc: SetAutoIncOr(r, a.DataType, Read<std::uint32_t>(a) + Read<std::uint32_t>(b)); break;
    case ftLargeint: SetLargeIntValue(r, static_cast<std::int64_t>(Read<std::uint64_t>(a) + Read<std::uint64_t>(b))); break;
    case ftFloat: SetFloatValue(r, FloatAdd(Read<double>(a), Read<double>(b))); break;
    case ftCurrency: SetCurrencyValue(r, FloatAdd(Read<double>(a), Read<double>(b))); break;
    case ftDate:
    case ftTime:
    // Dates are added as day counts and stored back in the operands' type. For Time only the part
    // within a day survives: 18:00 plus 12:00 is 1.25 days and gives 06:00.
    case ftDateTime: SetDateTarget(r, a.DataType, FloatAdd(GetDateTimeValue(a), GetDateTimeValue(b))); break;
    default: throw ETblException(2091, {"+"});
    }
    SwapValues(A, r);
}

// Subtracting from an unsigned 0 is defined for each bit pattern: SmallInt -32768 stays -32768,
// and Word 1 becomes 65535. A NULL stays as it is, and types without a sign, such as text, Boolean
// and dates, raise 2089.
void NegateValue(TETblValue& V) {
    if (V.IsNull) return;
    TETblValue r;
    switch (V.DataType) {
    case ftSmallint: SetSmallIntValue(r, static_cast<std::int16_t>(static_cast<std::uint16_t>(0u - Read<std::uint16_t>(V)))); break;
    case ftWord: SetWordValue(r, static_cast<std::uint16_t>(0u - Read<std::uint16_t>(V))); break;
    case ftInteger:
    case ftAutoInc: SetAutoIncOr(r, V.DataType, 0u - Read<std::uint32_t>(V)); break;
    case ftLargeint: SetLargeIntValue(r, static_cast<std::int64_t>(0u - Read<std::uint64_t>(V))); break;
    case ftFloat: SetFloatValue(r, -Read<double>(V)); break;
    case ftCurrency: SetCurrencyValue(r, -Read<double>(V)); break;
    default: throw ETblException(2089, {"-"});
    }
    SwapValues(V, r);
}

void MultiplyValues(TETblValue& A, const TETblValue& B) {
    if (A.IsNull || B.IsNull) {
        SetNullValue(A, NullResultType(A.DataType, B.DataType));
        return;
    }
    Operands ops(A, B);
    const TETblValue& a = *ops.pa;
    const TETblValue& b = *ops.pb;
    TETblValue r;
    switch (a.DataType) {
    case ftSmallint: {
        // Promote to a wide unsigned type: uint16 x uint16 would become int.
        const std::uint32_t p = std::uint32_t{Read<std::uint16_t>(a)} * Read<std::uint16_t>(b);
        // The low 16 bits are the same for signed and unsigned factors: -2 x 3 is computed as
        // 65534 x 3 = 196602, whose low 16 bits are 65530, which is -6.
        SetSmallIntValue(r, static_cast<std::int16_t>(static_cast<std::uint16_t>(p)));
        break;
    }
    case ftWord: SetWordValue(r, static_cast<std::uint16_t>(std::uint32_t{Read<std::uint16_t>(a)} * Read<std::uint16_t>(b))); break;
    case ftInteger:
    case ftAutoInc: SetAutoIncOr(r, a.DataType, Read<std::uint32_t>(a) * Read<std::uint32_t>(b)); break;
    case ftLargeint: SetLargeIntValue(r, static_cast<std::int64_t>(Read<std::uint64_t>(a) * Read<std::uint64_t>(b))); break;
    case ftFloat: SetFloatValue(r, FloatMul(Read<double>(a), Read<double>(b))); break;
    case ftCurrency: SetCurrencyValue(r, FloatMul(Read<double>(a), Read<double>(b))); break;
    // Text, Boolean and date operands end here. A number with a date does too, because the table
    // makes that pair DateTime.
    default: throw ETblException(2091, {"*"});
    }
    SwapValues(A, r);
}

// The result is Float whatever the operands are, and so is the NULL left by a NULL operand:
// Integer 7 by 2 gives 3.5. Both operands are converted as copies, so A keeps its type and value
// when a conversion or the division raises.
void DivideValues(TETblValue& A, const TETblValue& B) {
    if (A.IsNull || B.IsNull) {
        SetNullValue(A, ftFloat);
        return;
    }
    TETblValue a(A), b(B);
    ConvertValue(a, ftFloat);
    ConvertValue(b, ftFloat);
    TETblValue r;
    SetFloatValue(r, FloatDiv(Read<double>(a), Read<double>(b)));
    SwapValues(A, r);
}

// The views returned refer to string literals, so they remain valid for the whole run.
// RaiseConvert passes these names as the arguments of its errors.
std::string_view FieldTypeName(std::uint8_t type) {
    switch (type) {
    case ftString: return "String";
    case ftSmallint: return "SmallInt";
    case ftInteger: return "Integer";
    case ftWord: return "Word";
    case ftBoolean: return "Boolean";
    case ftFloat: return "Float";
    case ftCurrency: return "Currency";
    case ftDate: return "Date";
    case ftTime: return "Time";
    case ftDateTime: return "DateTime";
    case ftAutoInc: return "AutoInc";
    case ftWideString: return "WideString";
    case ftLargeint: return "LargeInt";
    default: return "unknown";
    }
}

std::string_view OperatorName(std::uint8_t op) {
    switch (op) {
    case 1: return "=";
    case 2: return "<>";
    case 3: return ">";
    case 4: return "<";
    case 5: return ">=";
    case 6: return "<=";
    case 7: return "NOT";
    case 8: return "AND";
    case 9: return "OR";
    case 14: return "LIKE";
    case 15: return "NOT LIKE";
    case 16: return "IS NULL";
    case 17: return "IS NOT NULL";
    case 20: return "+";
    case 21: return "-";
    case 22: return "*";
    case 23: return "/";
    case 25: return "||";
    case 26: return "UPPER";
    case 27: return "LOWER";
    case 28: return "TRIM";
    case 29: return "LTRIM";
    case 30: return "RTRIM";
    case 34: return "SUM";
    case 35: return "AVG";
    case 36: return "MIN";
    case 37: return "MAX";
    case 38: return "COUNT";
    case 39: return "COUNT(*)";
    default: return "unknown";
    }
}

// Boolean does not count as numeric here, although the table lets it combine with the integer
// types and Float.
bool IsNumericType(std::uint8_t type) {
    switch (type) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftFloat:
    case ftCurrency:
    case ftAutoInc:
    case ftLargeint: return true;
    default: return false;
    }
}

std::uint8_t FieldTypeByName(std::string_view name) {
    std::string upper = UpperCase(name);
    // Synonyms are folded into one spelling before the search, so "varchar2" is looked up as
    // STRING and "Boolean" as LOGICAL.
    if (upper == "BOOLEAN") upper = "LOGICAL";
    else if (upper == "CHAR" || upper == "VARCHAR" || upper == "VARCHAR2") upper = "STRING";
    // The first row with the name wins. An unknown name gives 0, the code of a value without a
    // type, so callers have to test for it.
    for (const TETblSQLTypeName& row : ETblSQLTypeNames)
        if (row.Name == upper) return row.FieldType;
    return 0;
}

}  // namespace ember
