#pragma once
// TETblValue: the engine's one typed value. It carries a field-type code, a
// NULL flag and the value's bytes, either owned (a heap block made by the
// setters) or borrowed from a record buffer or another value.
//
// Layout of Data per type, as the setters make it: String the characters and
// one 0 byte; SmallInt, Integer, Word, LargeInt little-endian integers of 2,
// 4, 2 and 8 bytes; Boolean one byte (0 False); Float and Currency an IEEE
// double; Date and Time 8 bytes whose first 4 hold the day number or the
// milliseconds since midnight; DateTime a double holding day number x
// 86400000 + milliseconds; AutoInc 4 bytes; WideString UTF-16 characters and
// one 0 character. Values read from records carry the field's stored width
// and may borrow the record's bytes.
//
// Every reader stays inside DataSize: missing bytes read as 0, and texts end
// at the first 0 character or at DataSize, whichever comes first.

#include "platform/DateUtils.h"
#include "platform/FieldTypes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ember {

using rtl::TDateTime;

struct TETblValue {
    std::uint8_t DataType = 0;   // field-type code; 0 = no type yet
    std::int32_t DataSize = 0;   // bytes at Data
    bool IsNull = true;
    std::uint8_t* Data = nullptr;
    bool DataNotOwned = false;   // Data is borrowed and never freed or written here

    TETblValue() = default;
    // Copies are deep (owned), as CopyValue makes them; moves hand the
    // block over together with its ownership.
    TETblValue(const TETblValue& other);
    TETblValue& operator=(const TETblValue& other);
    TETblValue(TETblValue&& other) noexcept;
    TETblValue& operator=(TETblValue&& other) noexcept;
    ~TETblValue();
};

// To the state of a value that holds nothing (an owned block is released).
void InitValue(TETblValue& V);
// Releases an owned block; the value becomes an untyped NULL. DataNotOwned
// keeps its value.
void ClearValue(TETblValue& V);
// Dst becomes an owned copy of Src (the same object: nothing happens).
void CopyValue(const TETblValue& Src, TETblValue& Dst);
// Points V at bytes it does not own (a record buffer): not NULL, the given
// type and size. The bytes must outlive V's use of them.
void BorrowValue(TETblValue& V, std::uint8_t DataType, std::uint8_t* Data, std::int32_t DataSize);
// Exchanges two values completely (used to commit a finished result).
void SwapValues(TETblValue& A, TETblValue& B) noexcept;

void SetNullValue(TETblValue& V, std::uint8_t DataType);
void SetIntegerValue(TETblValue& V, std::int32_t Value);
void SetSmallIntValue(TETblValue& V, std::int16_t Value);
void SetWordValue(TETblValue& V, std::uint16_t Value);
void SetLargeIntValue(TETblValue& V, std::int64_t Value);
void SetBooleanValue(TETblValue& V, bool Value);
void SetFloatValue(TETblValue& V, double Value);
void SetCurrencyValue(TETblValue& V, double Value);
// The date-time setters convert through the time stamp; a value outside
// the calendar raises rtl::EInvalidOp and leaves V as it was.
void SetDateValue(TETblValue& V, TDateTime Value);
void SetTimeValue(TETblValue& V, TDateTime Value);
void SetDateTimeValue(TETblValue& V, TDateTime Value);
void SetStringValue(TETblValue& V, std::string_view Value);
void SetWideStringValue(TETblValue& V, std::u16string_view Value);

// Not NULL and of type Integer or AutoInc; otherwise ETblException 2107.
std::int32_t GetIntegerValue(const TETblValue& V);
// Not NULL and of type Boolean; otherwise ETblException 2113.
bool GetBooleanValue(const TETblValue& V);
// Date, Time or DateTime as a TDateTime; another type raises ETblException
// 2140. A NULL, or a time stamp the calendar refuses (day number below 1),
// raises rtl::EConvertError.
TDateTime GetDateTimeValue(const TETblValue& V);
// String: its characters; Integer: decimal text; Float: FloatToStr with the
// process-wide settings. A NULL and every other type give "".
std::string GetStringValue(const TETblValue& V);
// The bytes read as UTF-16 characters, whatever the type; "" for a NULL.
std::u16string GetWideStringValue(const TETblValue& V);

// Prefix followed by (R + T) mod 100000, R a random number below 2147483647
// and T the millisecond tick count, summed as wrapping 32-bit unsigned
// numbers. A name already handed out in this process is never given again
// (while any of the prefix's 100000 names is left); the form stays the same.
std::string MakeUniqueName(std::string_view Prefix);

}  // namespace ember
