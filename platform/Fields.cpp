// The field classes of the dataset framework (declared in DataSet.h).

#include "platform/DataSet.h"

#include "platform/Locale.h"
#include "platform/SysUtils.h"

#include <cmath>
#include <cstring>

namespace rtl {

namespace {

// Builds the value from its highest byte down, so the result doesn't depend on the machine's byte
// order. For signed values the top bit of the stored size is spread upward: FE FF in two bytes is
// 0xFFFE and becomes -2.
std::int64_t ReadLE(const std::uint8_t* p, int size, bool isSigned) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | p[i];
    // Eight bytes already fill the result, and a shift by 64 would be undefined.
    if (isSigned && size < 8 && (v & (std::uint64_t{1} << (size * 8 - 1))) != 0)
        v |= ~std::uint64_t{0} << (size * 8);
    return static_cast<std::int64_t>(v);
}

// Stores the low size bytes, lowest first, and drops the rest without notice. Callers that can get
// larger values have to check the range first, as WriteInt does.
void WriteLE(std::uint8_t* p, int size, std::int64_t value) {
    auto v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < size; ++i) {
        p[i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

double ReadDouble(const std::uint8_t* p) {
    std::uint64_t bits = static_cast<std::uint64_t>(ReadLE(p, 8, false));
    double d;
    // The bits are copied because reading a double through an integer pointer would break the
    // aliasing rules.
    std::memcpy(&d, &bits, 8);
    return d;
}

void WriteDouble(std::uint8_t* p, double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    WriteLE(p, 8, static_cast<std::int64_t>(bits));
}

// A double rounded (halves to even) into the 64-bit range, or false.
bool RoundToInt64(double d, std::int64_t& out) {
    double r = std::nearbyint(d);
    // The limit is 2^63, which itself no longer fits, hence the strict upper comparison. The
    // negated form also turns away NaN, for which both comparisons are false.
    if (!(r >= -9.2233720368547758e18 && r < 9.2233720368547758e18)) return false;
    out = static_cast<std::int64_t>(r);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TField

TField::TField(TComponent* owner) : TComponent(owner) {}

TField::TField(TComponent* owner, TFieldType type, int size)
    : TComponent(owner), dataType_(type), size_(size) {}

TField::~TField() {
    // Takes the field out of its dataset before the object is gone, so the dataset is not left
    // holding it.
    if (dataSet_ != nullptr) dataSet_->RemoveField(this);
}

// Guards changes to a field's structure by asking the dataset. A field without a dataset may be
// changed freely.
void TField::CheckInactive() const {
    if (dataSet_ != nullptr) dataSet_->CheckInactive();
}

// Moves the field between datasets, or detaches it when given null. All checks come before the
// first change, so a refused move leaves the field where it was. dataSet_ is not assigned here;
// the work is left to RemoveField and AddField, in that order.
void TField::SetDataSet(TDataSet* dataSet) {
    if (dataSet == dataSet_) return;
    CheckInactive();
    if (dataSet != nullptr) {
        dataSet->CheckInactive();
        if (!fieldName_.empty() && dataSet->FindField(fieldName_) != nullptr)
            DatabaseError("Duplicate field name '" + fieldName_ + "'", dataSet);
    }
    if (dataSet_ != nullptr) dataSet_->RemoveField(this);
    if (dataSet != nullptr) dataSet->AddField(this);
}

void TField::SetFieldName(const std::string& value) {
    if (dataSet_ != nullptr) {
        TField* other = dataSet_->FindField(value);
        // Finding the field itself is no clash, so its present name can be set again.
        if (other != nullptr && other != this)
            DatabaseError("Duplicate field name '" + value + "'", dataSet_);
    }
    fieldName_ = value;
}

void TField::SetSize(int value) {
    CheckInactive();
    if (value < 0) DatabaseError("Invalid field size");
    size_ = value;
}

void TField::SetFieldKind(TFieldKind value) {
    CheckInactive();
    fieldKind_ = value;
}

// -1 when the field belongs to no dataset.
int TField::Index() const { return dataSet_ != nullptr ? dataSet_->Fields().IndexOf(this) : -1; }

bool TField::CanModify() const {
    if (readOnly_ || dataSet_ == nullptr) return false;
    // The dataset's own answer matters only for fkData fields; other kinds depend on readOnly_
    // alone.
    return fieldKind_ != fkData || dataSet_->CanModify();
}

// Copies the raw value into buffer and returns false for null. A null buffer only asks whether
// there is a value, which is how IsNull works. The buffer must hold DataSize() bytes.
bool TField::GetData(void* buffer) const {
    if (dataSet_ == nullptr) DatabaseError("Field '" + DisplayName() + "' has no dataset");
    // While OnValidate runs, reads return the pending value and not the stored one, so the handler
    // can use the ordinary accessors to inspect it. A null pending pointer means the field is
    // about to become null.
    if (inValidate_) {
        if (validating_ == nullptr) return false;
        if (buffer != nullptr && DataSize() > 0)
            std::memcpy(buffer, validating_, static_cast<std::size_t>(DataSize()));
        return true;
    }
    return dataSet_->GetFieldData(const_cast<TField*>(this), buffer);
}

void TField::SetData(const void* buffer) {
    if (dataSet_ == nullptr) DatabaseError("Field '" + DisplayName() + "' has no dataset");
    TDataSetState s = dataSet_->State();
    // The read-only flag binds data fields only, and not in the states for keys, filters,
    // calculated fields and new values. Every typed setter that ends in SetData passes this test.
    if (readOnly_ && fieldKind_ == fkData && s != dsSetKey && s != dsFilter && s != dsCalcFields &&
        s != dsInternalCalc && s != dsNewValue)
        DatabaseError("Field '" + DisplayName() + "' cannot be modified", dataSet_);
    dataSet_->SetFieldData(this, buffer);
}

// Offers a pending raw value to the OnValidate handler, which rejects it by throwing. The buffer
// is borrowed and must stay valid until the handler returns.
void TField::Validate(const void* buffer) {
    if (!OnValidate) return;
    inValidate_ = true;
    validating_ = buffer;
    try {
        OnValidate(this);
    } catch (...) {
        // Must be reset on an exception too, or later reads would go on using the pending buffer
        // instead of the dataset.
        inValidate_ = false;
        validating_ = nullptr;
        throw;
    }
    inValidate_ = false;
    validating_ = nullptr;
}

void TField::Change() {
    if (OnChange) OnChange(this);
}

// Needs no buffer: the result of GetData alone tells null from a value.
bool TField::IsNull() const { return !GetData(nullptr); }

Variant TField::AsVariant() const { return GetAsVariant(); }

void TField::SetAsVariant(const Variant& value) {
    // A clear variant becomes a null field; other values go to the class's SetVarValue.
    if (value.IsClear()) Clear();
    else SetVarValue(value);
}

// Copies through a variant, so the two fields may have different types. A null source clears this
// field.
void TField::Assign(const TField* source) {
    if (source == nullptr) Clear();
    else SetAsVariant(source->AsVariant());
}

void TField::AccessError(const char* typeName) const {
    DatabaseError("Cannot access field '" + DisplayName() + "' as type " + typeName);
}

// The base accessors refuse their type by default, and a field class overrides those it supports.
// Bodies without a return statement rely on AccessError never returning.
std::string TField::GetAsString() const { AccessError("String"); }
// Wide text defaults to the narrow text converted by the user's locale, so a class that overrides
// GetAsString gets both.
std::u16string TField::GetAsWideString() const { return UserLocale().AnsiToWide(GetAsString()); }
std::int32_t TField::GetAsInteger() const { AccessError("Integer"); }
std::int64_t TField::GetAsLargeInt() const { return GetAsInteger(); }
double TField::GetAsFloat() const { AccessError("Float"); }
TDateTime TField::GetAsDateTime() const { AccessError("DateTime"); }
bool TField::GetAsBoolean() const { AccessError("Boolean"); }
Variant TField::GetAsVariant() const { AccessError("Variant"); }
void TField::SetAsStringImpl(const std::string&) { AccessError("String"); }
void TField::SetAsWideStringImpl(const std::u16string& value) {
    SetAsStringImpl(UserLocale().WideToAnsi(value));
}
void TField::SetAsIntegerImpl(std::int32_t) { AccessError("Integer"); }
void TField::SetAsLargeIntImpl(std::int64_t value) {
    // The default goes through the 32-bit setter, so larger values are refused here before the
    // cast could cut them.
    if (value < INT32_MIN || value > INT32_MAX) AccessError("LargeInt");
    SetAsIntegerImpl(static_cast<std::int32_t>(value));
}
void TField::SetAsFloatImpl(double) { AccessError("Float"); }
void TField::SetAsDateTimeImpl(TDateTime) { AccessError("DateTime"); }
void TField::SetAsBooleanImpl(bool) { AccessError("Boolean"); }
void TField::SetVarValue(const Variant&) { AccessError("Variant"); }

// ---------------------------------------------------------------------------
// TStringField

std::string TStringField::GetAsString() const {
    std::string buf(static_cast<std::size_t>(DataSize()), '\0');
    if (!GetData(buf.data())) return std::string();
    // The text ends at the first zero byte or after Size() bytes, so a value that fills the field
    // needs no terminator.
    std::size_t n = 0;
    while (n < static_cast<std::size_t>(Size()) && buf[n] != '\0') ++n;
    buf.resize(n);
    return buf;
}

std::int32_t TStringField::GetAsInteger() const { return StrToInt(GetAsString()); }
std::int64_t TStringField::GetAsLargeInt() const { return StrToInt64(GetAsString()); }
double TStringField::GetAsFloat() const { return StrToFloat(GetAsString()); }
TDateTime TStringField::GetAsDateTime() const { return StrToDateTime(GetAsString()); }

bool TStringField::GetAsBoolean() const {
    std::string s = GetAsString();
    // Only the first letter counts, so "T", "true" and "Yes" are all true; empty or null text is
    // false.
    return !s.empty() && (s[0] == 'T' || s[0] == 't' || s[0] == 'Y' || s[0] == 'y');
}

Variant TStringField::GetAsVariant() const {
    // Keeps null apart from empty text, which GetAsString returns as the same empty string.
    if (IsNull()) return Variant::Null();
    return Variant(GetAsString());
}

void TStringField::SetAsStringImpl(const std::string& value) {
    // The zero fill ends shorter texts for GetAsString. An empty text is stored as zeros and does
    // not make the field null, unlike in the integer, boolean, float and date fields.
    std::string buf(static_cast<std::size_t>(DataSize()), '\0');
    // A text too long for the field keeps whole characters.
    const std::size_t n = Utf8CutLength(value, static_cast<std::size_t>(Size()));
    std::memcpy(buf.data(), value.data(), n);
    SetData(buf.data());
}

// The other setters format their value as text and go through SetAsStringImpl, so they are cut to
// the field's size as well.
void TStringField::SetAsIntegerImpl(std::int32_t value) { SetAsStringImpl(IntToStr(value)); }
void TStringField::SetAsLargeIntImpl(std::int64_t value) { SetAsStringImpl(IntToStr(value)); }
void TStringField::SetAsFloatImpl(double value) { SetAsStringImpl(FloatToStr(value)); }
void TStringField::SetAsDateTimeImpl(TDateTime value) { SetAsStringImpl(DateTimeToStr(value)); }
// Written as one letter, which GetAsBoolean recognises by its first character.
void TStringField::SetAsBooleanImpl(bool value) { SetAsStringImpl(value ? "T" : "F"); }
void TStringField::SetVarValue(const Variant& value) { SetAsStringImpl(value.AsString()); }

// ---------------------------------------------------------------------------
// TWideStringField

TWideStringField::TWideStringField(TComponent* owner) : TStringField(owner) {
    SetDataType(ftWideString);
    SetSize(40);
}

std::u16string TWideStringField::GetAsWideString() const {
    std::string buf(static_cast<std::size_t>(DataSize()), '\0');
    if (!GetData(buf.data())) return std::u16string();
    std::u16string s;
    // DataConvert translates between the record's form and UTF-16; false converts from the record
    // and true, used by the setter, to it.
    DataSet()->DataConvert(const_cast<TWideStringField*>(this), buf.data(), &s, false);
    return s;
}

// Here the narrow text comes from the wide one, the reverse of TField. GetAsWideString therefore
// has to stay overridden too, or the two would call each other without end.
std::string TWideStringField::GetAsString() const { return UserLocale().WideToAnsi(GetAsWideString()); }

Variant TWideStringField::GetAsVariant() const {
    if (IsNull()) return Variant::Null();
    return Variant(GetAsWideString());
}

void TWideStringField::SetAsWideStringImpl(const std::u16string& value) {
    std::string buf(static_cast<std::size_t>(DataSize()), '\0');
    DataSet()->DataConvert(this, &value, buf.data(), true);
    SetData(buf.data());
}

void TWideStringField::SetAsStringImpl(const std::string& value) {
    // Converts to wide text first, so both setters store through the same DataConvert call.
    SetAsWideStringImpl(UserLocale().AnsiToWide(value));
}

void TWideStringField::SetVarValue(const Variant& value) { SetAsWideStringImpl(value.AsWideString()); }

// ---------------------------------------------------------------------------
// The integer family

bool TIntegerField::ReadInt(std::int64_t& value) const {
    std::uint8_t buf[8] = {};
    if (!GetData(buf)) return false;
    value = ReadLE(buf, DataSize(), true);
    return true;
}

bool TWordField::ReadInt(std::int64_t& value) const {
    std::uint8_t buf[8] = {};
    if (!GetData(buf)) return false;
    // Words are unsigned: the bytes FF FF are 65535 here, where the signed read would give -1.
    value = ReadLE(buf, 2, false);
    return true;
}

void TIntegerField::WriteInt(std::int64_t value) {
    // Has to come before WriteLE, which would silently drop the upper bytes of a value too large
    // for the field. The limits come from MinValue and MaxValue.
    if (value < MinValue() || value > MaxValue())
        throw ERangeError(IntToStr(value) + " is not a valid value for field '" + DisplayName() +
                          "'. The allowed range is " + IntToStr(MinValue()) + " to " +
                          IntToStr(MaxValue()));
    std::uint8_t buf[8] = {};
    WriteLE(buf, DataSize(), value);
    SetData(buf);
}

std::string TIntegerField::GetAsString() const {
    std::int64_t v = 0;
    // Null gives empty text, and SetAsStringImpl turns empty text back into null.
    return ReadInt(v) ? IntToStr(v) : std::string();
}

std::int32_t TIntegerField::GetAsInteger() const {
    std::int64_t v = 0;
    // Null reads as 0; only IsNull or the variant can tell it from a stored 0.
    if (!ReadInt(v)) return 0;
    // Matters for 64-bit fields, whose values may not fit the result.
    if (v < INT32_MIN || v > INT32_MAX)
        throw ERangeError(IntToStr(v) + " is out of the Integer range for field '" + DisplayName() + "'");
    return static_cast<std::int32_t>(v);
}

std::int64_t TIntegerField::GetAsLargeInt() const {
    std::int64_t v = 0;
    return ReadInt(v) ? v : 0;
}

double TIntegerField::GetAsFloat() const { return static_cast<double>(GetAsLargeInt()); }
bool TIntegerField::GetAsBoolean() const { return GetAsLargeInt() != 0; }

Variant TIntegerField::GetAsVariant() const {
    std::int64_t v = 0;
    if (!ReadInt(v)) return Variant::Null();
    // The variant's kind follows the field type so that its width is kept. The default case covers
    // ftInteger and ftAutoInc.
    switch (DataType()) {
        case ftSmallint: return Variant::Smallint(static_cast<std::int16_t>(v));
        case ftWord: return Variant::Word(static_cast<std::uint16_t>(v));
        case ftLargeint: return Variant(v);
        default: return Variant(static_cast<std::int32_t>(v));
    }
}

void TIntegerField::SetAsStringImpl(const std::string& value) {
    // Empty text means null, not 0 and not an error.
    if (value.empty()) {
        Clear();
        return;
    }
    std::int64_t v = 0;
    if (!TryStrToInt64(value, v))
        throw EConvertError("'" + value + "' is not a valid integer value for field '" + DisplayName() + "'");
    SetAsLargeIntImpl(v);
}

void TIntegerField::SetAsLargeIntImpl(std::int64_t value) { WriteInt(value); }

void TIntegerField::SetAsFloatImpl(double value) {
    std::int64_t v = 0;
    // Fractions are rounded, halves to even: 2.5 becomes 2 and 3.5 becomes 4. NaN and values
    // beyond 64 bits fail here, while the field's narrower limits are checked in WriteInt.
    if (!RoundToInt64(value, v))
        throw ERangeError(FloatToStr(value) + " is not a valid value for field '" + DisplayName() + "'");
    WriteInt(v);
}

void TIntegerField::SetVarValue(const Variant& value) { WriteInt(value.AsInt64()); }

// ---------------------------------------------------------------------------
// TBooleanField

bool TBooleanField::GetAsBoolean() const {
    std::uint8_t buf[2] = {};
    // Any nonzero first byte is true; the second byte is ignored. Null reads as false.
    return GetData(buf) && buf[0] != 0;
}

std::string TBooleanField::GetAsString() const {
    std::uint8_t buf[2] = {};
    if (!GetData(buf)) return std::string();
    return buf[0] != 0 ? "True" : "False";
}

Variant TBooleanField::GetAsVariant() const {
    std::uint8_t buf[2] = {};
    if (!GetData(buf)) return Variant::Null();
    return Variant(buf[0] != 0);
}

void TBooleanField::SetAsStringImpl(const std::string& value) {
    // Has to be handled first: an empty text is a leading part of "False" and would otherwise
    // store false instead of null.
    if (value.empty()) {
        Clear();
        return;
    }
    // A leading part of either word is enough, as a user types it.
    const std::string f = "False", t = "True";
    // Compares with the equally long start of the word, ignoring case: "f" and "FAL" are false,
    // "tr" is true. The length test rejects longer texts such as "Trues".
    if (value.size() <= f.size() && SameText(value, f.substr(0, value.size()))) {
        SetAsBooleanImpl(false);
    } else if (value.size() <= t.size() && SameText(value, t.substr(0, value.size()))) {
        SetAsBooleanImpl(true);
    } else {
        throw EConvertError("'" + value + "' is not a valid boolean value for field '" + DisplayName() + "'");
    }
}

void TBooleanField::SetAsBooleanImpl(bool value) {
    // True is stored as 1 followed by a zero byte.
    std::uint8_t buf[2] = {static_cast<std::uint8_t>(value ? 1 : 0), 0};
    SetData(buf);
}

void TBooleanField::SetVarValue(const Variant& value) { SetAsBooleanImpl(value.AsBoolean()); }

// ---------------------------------------------------------------------------
// Floating point, currency and BCD

bool TFloatField::ReadFloat(double& value) const {
    std::uint8_t buf[8] = {};
    if (!GetData(buf)) return false;
    value = ReadDouble(buf);
    return true;
}

void TFloatField::WriteFloat(double value) {
    // NaN and infinities are never stored.
    if (!std::isfinite(value))
        throw ERangeError("Invalid floating point value for field '" + DisplayName() + "'");
    std::uint8_t buf[8];
    WriteDouble(buf, value);
    SetData(buf);
}

bool TBCDField::ReadFloat(double& value) const {
    std::uint8_t buf[8] = {};
    if (!GetData(buf)) return false;
    // The stored form is a signed 64-bit count of ten-thousandths, so 123456 reads as 12.3456.
    value = static_cast<double>(ReadLE(buf, 8, true)) / 10000.0;
    return true;
}

void TBCDField::WriteFloat(double value) {
    std::int64_t scaled = 0;
    // Keeps four decimals and rounds the rest: 0.12344 scales to 1234.4 and is stored as 1234.
    // Values whose scaled form leaves the 64-bit range raise ERangeError.
    if (!std::isfinite(value) || !RoundToInt64(value * 10000.0, scaled))
        throw ERangeError(FloatToStr(value) + " is not a valid value for field '" + DisplayName() + "'");
    std::uint8_t buf[8];
    WriteLE(buf, 8, scaled);
    SetData(buf);
}

std::string TFloatField::GetAsString() const {
    double v = 0;
    return ReadFloat(v) ? FloatToStr(v) : std::string();
}

double TFloatField::GetAsFloat() const {
    double v = 0;
    return ReadFloat(v) ? v : 0.0;
}

std::int64_t TFloatField::GetAsLargeInt() const {
    std::int64_t v = 0;
    // Rounds like the setters, halves to even. A null field passes through GetAsFloat as 0.0 and
    // so gives 0.
    if (!RoundToInt64(GetAsFloat(), v))
        throw ERangeError(FloatToStr(GetAsFloat()) + " is out of the LargeInt range for field '" +
                          DisplayName() + "'");
    return v;
}

std::int32_t TFloatField::GetAsInteger() const {
    // Rounds in 64 bits first, so that a value too large for 32 bits is reported and not cut.
    std::int64_t v = GetAsLargeInt();
    if (v < INT32_MIN || v > INT32_MAX)
        throw ERangeError(IntToStr(v) + " is out of the Integer range for field '" + DisplayName() + "'");
    return static_cast<std::int32_t>(v);
}

Variant TFloatField::GetAsVariant() const {
    double v = 0;
    return ReadFloat(v) ? Variant(v) : Variant::Null();
}

Variant TCurrencyField::GetAsVariant() const {
    double v = 0;
    // Same storage as a float field, but the variant carries the currency kind.
    return ReadFloat(v) ? Variant::Currency(v) : Variant::Null();
}

Variant TBCDField::GetAsVariant() const {
    double v = 0;
    return ReadFloat(v) ? Variant::Currency(v) : Variant::Null();
}

void TFloatField::SetAsStringImpl(const std::string& value) {
    // Empty text makes the field null and never reaches StrToFloat.
    if (value.empty()) {
        Clear();
        return;
    }
    WriteFloat(StrToFloat(value));
}

void TFloatField::SetVarValue(const Variant& value) { WriteFloat(value.AsFloat()); }

// ---------------------------------------------------------------------------
// Dates and times

bool TDateTimeField::ReadDateTime(TDateTime& value) const {
    std::uint8_t buf[8] = {};
    if (!GetData(buf)) return false;
    TTimeStamp ts;
    // A date is stored as a 4-byte day number, a time as 4 bytes of milliseconds since midnight,
    // and a date-time as a double of milliseconds. 1900-01-01 12:00 is 693596 * 86400000 +
    // 43200000 = 59926737600000.
    switch (DataType()) {
        case ftDate:
            ts.Date = static_cast<std::int32_t>(ReadLE(buf, 4, true));
            ts.Time = 0;
            break;
        case ftTime:
            // A time alone is put on 1899-12-30, day zero of TDateTime, so 06:00 reads as 0.25.
            ts.Date = DateDelta;
            ts.Time = static_cast<std::int32_t>(ReadLE(buf, 4, true));
            break;
        default: {
            std::int64_t ms = 0;
            if (!RoundToInt64(ReadDouble(buf), ms))
                throw EConvertError("Invalid date-time value in field '" + DisplayName() + "'");
            ts = MSecsToTimeStamp(ms);
        }
    }
    // Raises EConvertError for a stored day number below 1 or negative milliseconds, so reading a
    // damaged date fails instead of giving a wrong one.
    value = TimeStampToDateTime(ts);
    return true;
}

void TDateTimeField::WriteDateTime(TDateTime value) {
    // Rounds to whole milliseconds before the value is split. A date field then drops the time of
    // day, and a time field drops the day.
    TTimeStamp ts = DateTimeToTimeStamp(value);
    std::uint8_t buf[8] = {};
    switch (DataType()) {
        case ftDate: WriteLE(buf, 4, ts.Date); break;
        case ftTime: WriteLE(buf, 4, ts.Time); break;
        // Must mirror ReadDateTime: the same type has to choose the same storage form in both.
        default: WriteDouble(buf, TimeStampToMSecs(ts)); break;
    }
    SetData(buf);
}

std::string TDateTimeField::GetAsString() const {
    TDateTime v = 0;
    if (!ReadDateTime(v)) return std::string();
    // The text has just the parts the type stores, in the process-wide formats.
    switch (DataType()) {
        case ftDate: return DateToStr(v);
        case ftTime: return TimeToStr(v);
        default: return DateTimeToStr(v);
    }
}

TDateTime TDateTimeField::GetAsDateTime() const {
    TDateTime v = 0;
    // Null reads as 0.0, which is also midnight of 1899-12-30; IsNull tells them apart.
    return ReadDateTime(v) ? v : 0.0;
}

Variant TDateTimeField::GetAsVariant() const {
    TDateTime v = 0;
    return ReadDateTime(v) ? Variant::Date(v) : Variant::Null();
}

void TDateTimeField::SetAsStringImpl(const std::string& value) {
    if (value.empty()) {
        Clear();
        return;
    }
    // The parser matches the type, so a date field refuses text that also has a time. The texts
    // are read with the process-wide settings.
    switch (DataType()) {
        case ftDate: WriteDateTime(StrToDate(value)); break;
        case ftTime: WriteDateTime(StrToTime(value)); break;
        default: WriteDateTime(StrToDateTime(value)); break;
    }
}

void TDateTimeField::SetVarValue(const Variant& value) { WriteDateTime(value.AsDateTime()); }

// ---------------------------------------------------------------------------
// TBytesField

std::string TBytesField::GetAsString() const {
    // Returns all DataSize() bytes, including zeros, as the bytes need not be text.
    std::string buf(static_cast<std::size_t>(DataSize()), '\0');
    if (!GetData(buf.data())) return std::string();
    return buf;
}

Variant TBytesField::GetAsVariant() const {
    std::string buf(static_cast<std::size_t>(DataSize()), '\0');
    if (!GetData(buf.data())) return Variant::Null();
    return Variant::Bytes(std::vector<std::uint8_t>(buf.begin(), buf.end()));
}

void TBytesField::SetAsStringImpl(const std::string& value) {
    std::string buf(static_cast<std::size_t>(DataSize()), '\0');
    // Longer values are cut to the field and shorter ones are filled up with zeros.
    std::memcpy(buf.data(), value.data(), std::min(value.size(), buf.size()));
    SetData(buf.data());
}

void TBytesField::SetVarValue(const Variant& value) {
    // A byte array is stored as it is; other variants are stored as the bytes of their text.
    if (value.IsArray()) {
        std::vector<std::uint8_t> bytes = value.AsBytes();
        SetAsStringImpl(std::string(bytes.begin(), bytes.end()));
    } else {
        SetAsStringImpl(value.AsString());
    }
}

// ---------------------------------------------------------------------------
// BLOB fields

std::string TBlobField::GetAsString() const {
    // BLOB contents don't go through GetData but through a stream made by the dataset, which the
    // caller owns. No stream reads as empty text.
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    if (!s) return std::string();
    std::int64_t size = s->Size();
    std::string out(static_cast<std::size_t>(size), '\0');
    s->SetPosition(0);
    // The size is taken beforehand, and the read starts at position 0 whatever position the stream
    // had.
    if (size > 0) s->ReadBuffer(out.data(), size);
    return out;
}

Variant TBlobField::GetAsVariant() const {
    if (IsNull()) return Variant::Null();
    return Variant(GetAsString());
}

// Replaces the whole contents. An empty value opens the write stream and writes nothing, which is
// exactly what Clear does.
void TBlobField::SetAsStringImpl(const std::string& value) {
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(this, bmWrite);
    // Without a stream the value is dropped and no error is raised.
    if (!s) return;
    if (!value.empty()) s->WriteBuffer(value.data(), static_cast<std::int64_t>(value.size()));
}

void TBlobField::SetVarValue(const Variant& value) {
    if (value.IsArray()) {
        std::vector<std::uint8_t> b = value.AsBytes();
        SetAsStringImpl(std::string(b.begin(), b.end()));
    } else {
        SetAsStringImpl(value.AsString());
    }
}

// Opening for writing is what empties the BLOB; the unused stream is destroyed at once.
void TBlobField::Clear() { DataSet()->CreateBlobStream(this, bmWrite); }

void TBlobField::LoadFromStream(TStream& stream) {
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(this, bmWrite);
    if (s) s->CopyFrom(stream, 0);
}

void TBlobField::SaveToStream(TStream& stream) const {
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    // A null or empty BLOB leaves the target stream untouched.
    if (s && s->Size() > 0) stream.CopyFrom(*s, 0);
}

std::int64_t TBlobField::BlobSize() const {
    // Opens a read stream on every call, so keep the result when it is needed repeatedly.
    std::unique_ptr<TStream> s = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
    return s ? s->Size() : 0;
}

// Copies from BLOB to BLOB stream by stream, without the detour through a variant. Other sources,
// and a source without a dataset, take the general route of TField.
void TBlobField::Assign(const TField* source) {
    if (source != nullptr && source->IsBlob() && source->DataSet() != nullptr) {
        std::unique_ptr<TStream> from =
            source->DataSet()->CreateBlobStream(const_cast<TField*>(source), bmRead);
        std::unique_ptr<TStream> to = DataSet()->CreateBlobStream(this, bmWrite);
        // An empty source copies nothing, but the write stream is already open, so this field ends
        // up empty as well.
        if (from && to && from->Size() > 0) to->CopyFrom(*from, 0);
        return;
    }
    TField::Assign(source);
}

// ---------------------------------------------------------------------------

TField* CreateFieldOfType(TFieldType type, TComponent* owner) {
    // Several types share a class here, such as ftString with ftFixedChar and the OLE types with
    // ftBlob. The owner is handed to the new component.
    TField* f = nullptr;
    switch (type) {
        case ftString:
        case ftFixedChar: f = CreateComponent<TStringField>(owner); break;
        case ftWideString: f = CreateComponent<TWideStringField>(owner); break;
        case ftSmallint: f = CreateComponent<TSmallintField>(owner); break;
        case ftInteger: f = CreateComponent<TIntegerField>(owner); break;
        case ftWord: f = CreateComponent<TWordField>(owner); break;
        case ftAutoInc: f = CreateComponent<TAutoIncField>(owner); break;
        case ftLargeint: f = CreateComponent<TLargeintField>(owner); break;
        case ftBoolean: f = CreateComponent<TBooleanField>(owner); break;
        case ftFloat: f = CreateComponent<TFloatField>(owner); break;
        case ftCurrency: f = CreateComponent<TCurrencyField>(owner); break;
        case ftBCD: f = CreateComponent<TBCDField>(owner); break;
        case ftDate: f = CreateComponent<TDateField>(owner); break;
        case ftTime: f = CreateComponent<TTimeField>(owner); break;
        case ftDateTime: f = CreateComponent<TDateTimeField>(owner); break;
        case ftBytes: f = CreateComponent<TBytesField>(owner); break;
        case ftMemo: f = CreateComponent<TMemoField>(owner); break;
        case ftGraphic: f = CreateComponent<TGraphicField>(owner); break;
        case ftFmtMemo: f = CreateComponent<TFmtMemoField>(owner); break;
        case ftBlob:
        case ftParadoxOle:
        case ftDBaseOle:
        case ftTypedBinary: f = CreateComponent<TBlobField>(owner); break;
        // Reached for ftUnknown, ftVarBytes and ftCursor, which have no field class; callers must
        // expect null.
        default: return nullptr;
    }
    // Set after creation because a shared class can't know which type was asked for: a
    // TStringField made for ftFixedChar has to report ftFixedChar.
    f->dataType_ = type;
    return f;
}

}  // namespace rtl
