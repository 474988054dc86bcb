#pragma once
// The class library's query parameters: TParam, one named and typed value,
// and TParams, their ordered list. A query makes its list from the :name
// references of its SQL text (ParseSQL) and the SQL lexer reads the values.
//
// A parameter holds a NULL or one value whose kind follows its data type:
// Boolean; a 64-bit integer (SmallInt, Integer, Word, AutoInc, LargeInt); a
// double (Float, Currency, BCD, and TDateTime for Date, Time and DateTime);
// 8-bit text (String, FixedChar, Memo, FmtMemo and the byte types); or UTF-16
// text (WideString). Setting a value sets the type and the Bound flag.
//
// Names are compared without regard to ASCII letter case. Not thread-safe.

#include "platform/DateUtils.h"
#include "platform/FieldTypes.h"
#include "platform/SysUtils.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rtl {

class TField;
class TReader;
class TWriter;

enum TParamType : std::uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam {
public:
    TParam() = default;
    TParam(std::string_view name, TFieldType dataType, TParamType paramType = ptInput)
        : name_(name), dataType_(dataType), paramType_(paramType) {}

    const std::string& Name() const { return name_; }
    void SetName(std::string_view name) { name_ = std::string(name); }
    TFieldType DataType() const { return dataType_; }
    // Changes the declared type only; the value stays as it is.
    void SetDataType(TFieldType type) { dataType_ = type; }
    TParamType ParamType() const { return paramType_; }
    void SetParamType(TParamType type) { paramType_ = type; }
    // True once a value was given (a query then stops taking it from its master).
    bool Bound() const { return bound_; }
    void SetBound(bool value) { bound_ = value; }

    bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
    // The value becomes NULL; type and Bound stay.
    void Clear() { value_ = std::monostate(); }

    void SetAsString(std::string_view value) { Set(ftString, std::string(value)); }
    void SetAsFixedChar(std::string_view value) { Set(ftFixedChar, std::string(value)); }
    void SetAsMemo(std::string_view value) { Set(ftMemo, std::string(value)); }
    void SetAsBlob(std::string_view bytes) { Set(ftBlob, std::string(bytes)); }
    // The same, taking a string the caller lets go of: a large value (a
    // picture) is kept without a copy. The const char* forms only settle
    // which of the two a literal picks.
    void SetAsString(std::string&& value) { Set(ftString, std::move(value)); }
    void SetAsString(const char* value) { SetAsString(std::string_view(value)); }
    void SetAsMemo(std::string&& value) { Set(ftMemo, std::move(value)); }
    void SetAsMemo(const char* value) { SetAsMemo(std::string_view(value)); }
    void SetAsBlob(std::string&& bytes) { Set(ftBlob, std::move(bytes)); }
    void SetAsBlob(const char* bytes) { SetAsBlob(std::string_view(bytes)); }
    void SetAsWideString(std::u16string_view value) { Set(ftWideString, std::u16string(value)); }
    void SetAsSmallInt(std::int16_t value) { Set(ftSmallint, std::int64_t{value}); }
    void SetAsInteger(std::int32_t value) { Set(ftInteger, std::int64_t{value}); }
    void SetAsWord(std::uint16_t value) { Set(ftWord, std::int64_t{value}); }
    void SetAsLargeInt(std::int64_t value) { Set(ftLargeint, value); }
    void SetAsBoolean(bool value) { Set(ftBoolean, value); }
    void SetAsFloat(double value) { Set(ftFloat, value); }
    void SetAsCurrency(double value) { Set(ftCurrency, value); }
    void SetAsBCD(double value) { Set(ftBCD, value); }
    void SetAsDate(TDateTime value) { Set(ftDate, value); }
    void SetAsTime(TDateTime value) { Set(ftTime, value); }
    void SetAsDateTime(TDateTime value) { Set(ftDateTime, value); }

    // The value as text: "" for NULL; "True"/"False"; integers in decimal;
    // floats with the settings' decimal separator; Date, Time and DateTime
    // as DateToStr, TimeToStr and DateTimeToStr; wide text in the user's
    // code page.
    std::string AsString(const TFormatSettings& fs) const;
    std::string AsString() const { return AsString(FormatSettings()); }
    std::u16string AsWideString() const;
    // Conversions of the other kinds: NULL gives 0 (False); a text must
    // convert (EConvertError otherwise); a float is truncated only by
    // AsLargeInt, AsInteger refuses values beyond 32 bits.
    std::int64_t AsLargeInt() const;
    std::int32_t AsInteger() const;
    double AsFloat() const;
    bool AsBoolean() const;
    TDateTime AsDateTime() const { return AsFloat(); }

    // Copies type, value and Bound flag (not the name or parameter type).
    void AssignValue(const TParam& source);
    // Copies everything, the name included.
    void Assign(const TParam& source);
    // Takes Field's data type (AutoInc as Integer) and the value of its
    // current record (NULL when it has none); the name and the Bound flag
    // stay as they are, so a parameter filled from a master dataset is
    // filled again at the next open.
    void AssignField(const TField& field);

private:
    using TValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::u16string>;
    void Set(TFieldType type, TValue value) {
        dataType_ = type;
        value_ = std::move(value);
        bound_ = true;
    }

    std::string name_;
    TFieldType dataType_ = ftUnknown;
    TParamType paramType_ = ptUnknown;
    bool bound_ = false;
    TValue value_;
};

class TParams {
public:
    TParams() = default;
    TParams(const TParams&) = delete;
    TParams& operator=(const TParams&) = delete;

    int Count() const { return static_cast<int>(items_.size()); }
    // An index outside the list raises EListError.
    TParam& Items(int index) const;
    TParam& operator[](int index) const { return Items(index); }

    // Appends a parameter without a value.
    TParam& CreateParam(TFieldType dataType, std::string_view name, TParamType paramType = ptInput);
    // The first parameter of that name, or nullptr.
    TParam* FindParam(std::string_view name) const;
    // The first parameter of that name, or EDatabaseError "Parameter '<name>' not found".
    TParam& ParamByName(std::string_view name) const;
    void Delete(int index);
    void Clear() { items_.clear(); }
    // Replaces the list by copies of Source's parameters.
    void Assign(const TParams& source);
    // For every parameter of Source, the first one of the same name here
    // takes its type, value and Bound flag; names found only on one side
    // are left alone.
    void AssignValues(const TParams& source);

    // Finds the :name references of an SQL text where the SQL lexer sees
    // parameters (not in strings, bracketed names or comments). With DoCreate,
    // a parameter is appended for each name not in the list yet (in order of
    // first appearance; a bare ":" names nothing). Returns the text with each
    // reference replaced by "?".
    std::string ParseSQL(std::string_view sql, bool doCreate);

    // The list as a collection of the class library's property stream: per
    // parameter its DataType and ParamType (as identifiers), Name, and its
    // Value when it is bound (vaNull for a bound NULL). Reading replaces the
    // list; a damaged stream raises EReadError and leaves the list as it
    // was.
    void WriteCollection(TWriter& writer) const;
    void ReadCollection(TReader& reader);

private:
    std::vector<std::unique_ptr<TParam>> items_;
};

}  // namespace rtl
