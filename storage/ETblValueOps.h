#pragma once
// The algebra of TETblValue: the common type of two values, conversion to
// another type, the NULL-aware six-way comparison, the four arithmetic
// operations, and the names of types and operators used in messages and SQL.
// Failures are ETblException errors raised with no component.
//
// Every routine builds its result aside and puts it into the value only when
// it is complete: a failed conversion or operation leaves its operands as
// they were (CompareValues excepted, see there), and a borrowed block is
// never written; the result is an owned block.
//
// "A becomes NULL": when an operand of AddValues, MultiplyValues or
// DivideValues is NULL, A becomes a NULL of the type the operation would
// have produced: Float for a division, otherwise ResultType of the two types,
// or, when they have none, A's type (B's when A has none).

#include "storage/ETblValue.h"

#include <cstdint>
#include <string_view>

namespace ember {

// Results of CompareValues.
inline constexpr std::uint8_t cmpEqual = 0;
inline constexpr std::uint8_t cmpGreater = 1;      // A > B
inline constexpr std::uint8_t cmpLess = 2;         // A < B
inline constexpr std::uint8_t cmpFirstNull = 3;    // only A is NULL
inline constexpr std::uint8_t cmpSecondNull = 4;   // only B is NULL
inline constexpr std::uint8_t cmpBothNull = 5;

// The type two values are brought to before they are compared or combined;
// 0 when they have none.
std::uint8_t ResultType(std::uint8_t first, std::uint8_t second);

// The type CompareValues compares two values of these types in (a String
// with a Date, Time or DateTime is that date type); 0 when they have none.
std::uint8_t ComparisonType(std::uint8_t first, std::uint8_t second);

// NULLs first (5, 3 or 4, nothing converted); otherwise A and B are
// converted in place to their common type (a String with a Date, Time or
// DateTime to that date type) and compared: strings through the collation
// (Partial: A equals B when A begins with B), WideStrings by the locale.
// No common type raises 25; conversion errors pass, and A may then already
// be converted. Callers that keep their values pass copies.
std::uint8_t CompareValues(TETblValue& A, TETblValue& B, bool CaseInsensitive, bool Partial);

// V converted in place to Target. A NULL only takes Target as its type.
// An unsupported pair raises 2092, a failed conversion 2093, both
// "Can't convert data type from '<source>' to '<target>'"; V keeps its value.
void ConvertValue(TETblValue& V, std::uint8_t Target);

// A := A + B (texts are joined). With NullTakesOther a NULL A becomes a copy
// of B. Integers wrap at their width; doubles raise the run-time library's
// math errors; date types add TDateTime values. Non-numeric types raise
// 2091 with "+".
void AddValues(TETblValue& A, const TETblValue& B, bool NullTakesOther);
// A := -A; integers wrap (the minimum stays itself). Other types raise
// 2089 with "-".
void NegateValue(TETblValue& V);
// A := A x B; integers wrap. Non-numeric types raise 2091 with "*".
void MultiplyValues(TETblValue& A, const TETblValue& B);
// A := A / B as Float. A zero divisor raises rtl::EZeroDivide (0 / 0
// rtl::EInvalidOp).
void DivideValues(TETblValue& A, const TETblValue& B);

// "String", "SmallInt", ... or "unknown".
std::string_view FieldTypeName(std::uint8_t type);
// "=", "<>", ..., "COUNT(*)" or "unknown".
std::string_view OperatorName(std::uint8_t op);
bool IsNumericType(std::uint8_t type);
// The field-type code of an SQL type name (ASCII letters in any case;
// BOOLEAN is LOGICAL, CHAR, VARCHAR and VARCHAR2 are STRING); 0 when unknown.
std::uint8_t FieldTypeByName(std::string_view name);

struct TETblSQLTypeName {
    std::uint8_t FieldType;
    std::string_view Name;
};
inline constexpr TETblSQLTypeName ETblSQLTypeNames[19] = {
    {14, "AUTOINC"}, {3, "INTEGER"},  {1, "STRING"},    {24, "WIDESTRING"}, {9, "DATE"},
    {10, "TIME"},    {11, "DATETIME"}, {7, "CURRENCY"}, {5, "LOGICAL"},     {16, "MEMO"},
    {18, "FMTMEMO"}, {17, "GRAPHIC"},  {15, "BLOB"},    {2, "SMALLINT"},    {4, "WORD"},
    {6, "FLOAT"},    {8, "BCD"},       {12, "BYTES"},   {25, "LARGEINT"},
};

}  // namespace ember
