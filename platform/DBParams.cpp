/*
 * Keeps a query's parameters and moves them between the SQL text that names them, the fields or
 * parameters that fill them and the property stream that stores them. ParseSQL builds the list,
 * the conversion methods turn a held value into the kind asked for, and WriteCollection and
 * ReadCollection save and load the list. Held value and declared type are separate: conversions go
 * by the value's own kind, while the declared type decides how a double prints and how a value is
 * streamed. Items are held by pointer, so references to them survive growth of the list, but not
 * its replacement.
 */
#include "platform/DBParams.h"

#include "platform/Classes.h"
#include "platform/DataSet.h"
#include "platform/Exceptions.h"
#include "platform/Filer.h"
#include "platform/Locale.h"
#include "platform/SQLScanner.h"

#include <cmath>
#include <limits>

namespace rtl {

// ---------------------------------------------------------------------------
// TParam

std::string TParam::AsString(const TFormatSettings& fs) const {
    // The overload is picked by the kind of value held. Just the double needs the declared type as
    // well, because dates, times and plain numbers share that kind: 1.5 prints as a date under
    // ftDate and as a number under ftFloat.
    struct Visitor {
        const TParam& p;
        const TFormatSettings& fs;
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(std::int64_t i) const { return IntToStr(i); }
        std::string operator()(double d) const {
            switch (p.dataType_) {
                case ftDate: return DateToStr(d, fs);
                case ftTime: return TimeToStr(d, fs);
                case ftDateTime: return DateTimeToStr(d, fs);
                default: return FloatToStr(d, fs);
            }
        }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const std::u16string& w) const { return UserLocale().WideToAnsi(w); }
    };
    return std::visit(Visitor{*this, fs}, value_);
}

std::u16string TParam::AsWideString() const {
    if (const auto* w = std::get_if<std::u16string>(&value_)) return *w;
    // Wide text was returned above as it is, without a trip through the code page that could lose
    // characters. Other kinds become 8-bit text first and are widened from that.
    return UserLocale().AnsiToWide(AsString());
}

std::int64_t TParam::AsLargeInt() const {
    struct Visitor {
        std::int64_t operator()(std::monostate) const { return 0; }
        std::int64_t operator()(bool b) const { return b ? 1 : 0; }
        std::int64_t operator()(std::int64_t i) const { return i; }
        std::int64_t operator()(double d) const {
            // Beyond ±2^63 the conversion is undefined; refuse it instead.
            if (!(std::fabs(d) < 9223372036854775808.0))
                throw EConvertError("'" + FloatToStr(d) + "' is not a valid integer value");
            // A NaN fails the comparison above as well and is refused with the out-of-range
            // values, and so is exactly -2^63. The cast drops the fraction toward zero: 2.9 gives
            // 2 and -2.9 gives -2.
            return static_cast<std::int64_t>(d);
        }
        std::int64_t operator()(const std::string& s) const { return StrToInt64(s); }
        std::int64_t operator()(const std::u16string& w) const { return StrToInt64(UserLocale().WideToAnsi(w)); }
    };
    return std::visit(Visitor{}, value_);
}

std::int32_t TParam::AsInteger() const {
    // Converting through AsLargeInt applies its rules for text, floats and NULL before the range
    // is tested. A float of 3000000000.0 passes there and is refused here, instead of wrapping to
    // a negative number.
    const std::int64_t v = AsLargeInt();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw EConvertError("'" + IntToStr(v) + "' is not a valid integer value");
    return static_cast<std::int32_t>(v);
}

double TParam::AsFloat() const {
    struct Visitor {
        double operator()(std::monostate) const { return 0.0; }
        double operator()(bool b) const { return b ? 1.0 : 0.0; }
        // A double holds integers exactly up to 2^53; larger ones are rounded to a neighbour.
        double operator()(std::int64_t i) const { return static_cast<double>(i); }
        double operator()(double d) const { return d; }
        // AsDateTime comes through here too, so text is read as a number there and not as a
        // written date.
        double operator()(const std::string& s) const { return StrToFloat(s); }
        double operator()(const std::u16string& w) const { return StrToFloat(UserLocale().WideToAnsi(w)); }
    };
    return std::visit(Visitor{}, value_);
}

bool TParam::AsBoolean() const {
    struct Visitor {
        bool operator()(std::monostate) const { return false; }
        bool operator()(bool b) const { return b; }
        bool operator()(std::int64_t i) const { return i != 0; }
        bool operator()(double d) const { return d != 0.0; }
        bool operator()(const std::string& s) const { return Text(s); }
        bool operator()(const std::u16string& w) const { return Text(UserLocale().WideToAnsi(w)); }
        // Just the two words are accepted, in any letter case. The text "1" therefore raises,
        // although the integer 1 counts as true.
        static bool Text(const std::string& s) {
            if (SameText(s, "True")) return true;
            if (SameText(s, "False")) return false;
            throw EConvertError("'" + s + "' is not a valid boolean value");
        }
    };
    return std::visit(Visitor{}, value_);
}

void TParam::AssignField(const TField& field) {
    // The type is set before the NULL test, so a NULL still carries the field's type. The members
    // are written directly because Set would turn the Bound flag on.
    dataType_ = field.DataType() == ftAutoInc ? ftInteger : field.DataType();
    if (field.IsNull()) {
        value_ = std::monostate();
        return;
    }
    switch (dataType_) {
        case ftBoolean: value_ = field.AsBoolean(); break;
        case ftSmallint:
        case ftInteger:
        case ftWord:
        case ftLargeint: value_ = field.AsLargeInt(); break;
        case ftFloat:
        case ftCurrency:
        case ftBCD: value_ = field.AsFloat(); break;
        case ftDate:
        case ftTime:
        case ftDateTime: value_ = field.AsDateTime(); break;
        case ftWideString: value_ = field.AsWideString(); break;
        default: value_ = field.AsString(); break;
    }
}

void TParam::AssignValue(const TParam& source) {
    dataType_ = source.dataType_;
    value_ = source.value_;
    bound_ = source.bound_;
}

void TParam::Assign(const TParam& source) {
    AssignValue(source);
    name_ = source.name_;
    paramType_ = source.paramType_;
}

// ---------------------------------------------------------------------------
// TParams

TParam& TParams::Items(int index) const {
    if (index < 0 || index >= Count()) RaiseListIndexError(index);
    return *items_[static_cast<std::size_t>(index)];
}

TParam& TParams::CreateParam(TFieldType dataType, std::string_view name, TParamType paramType) {
    // No check for a name already present is made here. A second parameter of the same name can be
    // reached by index, while FindParam keeps returning the first.
    items_.push_back(std::make_unique<TParam>(name, dataType, paramType));
    return *items_.back();
}

TParam* TParams::FindParam(std::string_view name) const {
    // The lexer looks up every parameter of every run: names of another
    // length or first letter are passed over without a call, and a name
    // written as the list has it (the list is made from the text) is found
    // by comparing bytes.
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (const auto& p : items_) {
        const std::string& n = p->Name();
        // The sizes are compared first, so the first letters are read only when both names have
        // one. Two empty names match.
        if (n.size() != name.size() || (!n.empty() && upper(n[0]) != upper(name[0]))) continue;
        if (n == name || SameText(n, name)) return p.get();
    }
    return nullptr;
}

TParam& TParams::ParamByName(std::string_view name) const {
    TParam* p = FindParam(name);
    if (p == nullptr) throw EDatabaseError("Parameter '" + std::string(name) + "' not found");
    return *p;
}

void TParams::Delete(int index) {
    // Called for its range check alone: a bad index raises before the iterator below is formed.
    Items(index);
    items_.erase(items_.begin() + index);
}

void TParams::Assign(const TParams& source) {
    if (&source == this) return;
    // The copies are made in a separate list, so a failure while copying leaves the present items
    // untouched. The move then destroys the old items, and references to them end there.
    std::vector<std::unique_ptr<TParam>> copy;
    copy.reserve(source.items_.size());
    for (const auto& p : source.items_) copy.push_back(std::make_unique<TParam>(*p));
    items_ = std::move(copy);
}

void TParams::AssignValues(const TParams& source) {
    // Source is walked in order, so with duplicates the last one wins: A=1 followed by A=2 leaves
    // the first A here at 2. The pointer test stops a parameter from being assigned to itself when
    // Source is this list.
    for (const auto& p : source.items_)
        if (TParam* mine = FindParam(p->Name()); mine != nullptr && mine != p.get()) mine->AssignValue(*p);
}

// The lexer drives a local sink that copies the text between references and puts a mark in place
// of each reference. In "a = :id or b = :ID" the references span 4 to 7 and 15 to 18, the result
// is "a = ? or b = ?", and one parameter named id is created.
std::string TParams::ParseSQL(std::string_view sql, bool doCreate) {
    // Collects the parameter references; malformed numbers do not matter here
    // (the lexer reports them when the text runs).
    class Collector : public TSQLScanSink {
    public:
        Collector(std::string_view sql, TParams& params, bool doCreate)
            : sql_(sql), params_(params), doCreate_(doCreate) {}
        void Token(TSQLScanToken& token) override {
            if (!IsSQLParameterToken(token)) return;
            result_.append(sql_.substr(copied_, token.Start - copied_));
            result_ += '?';
            // The end of this reference is where the next stretch of plain text starts, so nothing
            // is copied twice or dropped.
            copied_ = token.End;
            const std::string_view name = std::string_view(token.Text).substr(1);
            // A repeated name adds no second parameter but still got its mark above, so the text
            // can hold more marks than the list has parameters.
            if (doCreate_ && !name.empty() && params_.FindParam(name) == nullptr)
                params_.CreateParam(ftUnknown, name, ptInput);
        }
        void StatementEnd(int, int) override {}
        void InvalidNumberCharacter(char, int, int) override {}
        std::string Finish() {
            // The text after the last reference has not been copied yet; without references this
            // is the whole text. The result is moved out, so this is called once, after the scan.
            result_.append(sql_.substr(copied_));
            return std::move(result_);
        }

    private:
        std::string_view sql_;
        TParams& params_;
        bool doCreate_;
        std::size_t copied_ = 0;
        std::string result_;
    };
    Collector collector(sql, *this, doCreate);
    ScanSQL(sql, collector);
    return collector.Finish();
}

// ---------------------------------------------------------------------------
// The parameters in the property stream.

namespace {

// The position in this table is the numeric value of the type, for writing and for reading. The
// order must follow TFieldType up to ftLargeint, or streams would name the wrong types.
constexpr const char* kFieldTypeNames[] = {
    "ftUnknown", "ftString",   "ftSmallint", "ftInteger",  "ftWord",      "ftBoolean",     "ftFloat",
    "ftCurrency", "ftBCD",     "ftDate",     "ftTime",     "ftDateTime",  "ftBytes",       "ftVarBytes",
    "ftAutoInc", "ftBlob",     "ftMemo",     "ftGraphic",  "ftFmtMemo",   "ftParadoxOle",  "ftDBaseOle",
    "ftTypedBinary", "ftCursor", "ftFixedChar", "ftWideString", "ftLargeint",
};
constexpr const char* kParamTypeNames[] = {"ptUnknown", "ptInput", "ptOutput", "ptInputOutput", "ptResult"};

// The reverse of indexing the table: it returns the position of an identifier, which the caller
// casts to the enum. The array length is deduced, so a longer table needs no change here.
template <std::size_t N>
std::size_t IdentIndex(const char* const (&names)[N], const std::string& ident) {
    for (std::size_t i = 0; i < N; ++i)
        if (SameText(names[i], ident)) return i;
    throw EReadError("Invalid property value");
}

bool IsDateType(TFieldType t) { return t == ftDate || t == ftTime || t == ftDateTime; }

// The form is chosen by the declared type, so the held value may be converted on the way. Text
// "12" under ftInteger is written as an integer, and text that is no number raises EConvertError.
void WriteParamValue(TWriter& w, const TParam& p) {
    if (p.IsNull()) {
        w.WriteValue(vaNull);
        return;
    }
    switch (p.DataType()) {
    case ftBoolean: w.WriteBoolean(p.AsBoolean()); return;
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftAutoInc:
    case ftLargeint: w.WriteInteger(p.AsLargeInt()); return;
    case ftFloat:
    case ftBCD: w.WriteFloat(p.AsFloat()); return;
    case ftCurrency: w.WriteCurrency(p.AsFloat()); return;
    case ftDate:
    case ftTime:
    case ftDateTime: w.WriteDate(p.AsFloat()); return;
    case ftWideString: w.WriteWideString(p.AsWideString()); return;
    default: w.WriteString(p.AsString()); return;
    }
}

// Reads a value into p by the value's own type, then gives p the declared
// type back.
void ReadParamValue(TReader& r, TParam& p) {
    // Remembered because the setters used below overwrite the type with their own.
    const TFieldType declared = p.DataType();
    switch (r.NextValue()) {
    case vaNull:
        r.ReadValue();
        // Clear leaves the Bound flag alone, so it is set by hand. A NULL in the stream was a
        // bound one, since unbound parameters are written without a Value.
        p.Clear();
        p.SetBound(true);
        break;
    case vaFalse:
    case vaTrue: p.SetAsBoolean(r.ReadBoolean()); break;
    case vaInt8:
    case vaInt16:
    case vaInt32:
    case vaInt64: p.SetAsLargeInt(r.ReadInteger()); break;
    case vaExtended:
    case vaSingle:
    case vaDate:
    case vaCurrency: {
        const double v = r.ReadFloat();
        if (IsDateType(declared)) p.SetAsDateTime(v);
        else if (declared == ftCurrency) p.SetAsCurrency(v);
        else p.SetAsFloat(v);
        break;
    }
    case vaString:
    case vaLString: p.SetAsString(r.ReadString()); break;
    case vaWString: p.SetAsWideString(r.ReadWideString()); break;
    default: throw EReadError("Invalid property value");
    }
    // Without a declared type the parameter keeps the one its value suggests: an integer leaves it
    // at ftLargeint, and a float or date at ftFloat.
    if (declared != ftUnknown) p.SetDataType(declared);
}

}  // namespace

void TParams::WriteCollection(TWriter& w) const {
    w.WriteValue(vaCollection);
    for (const auto& p : items_) {
        w.WriteListBegin();
        w.WritePropName("DataType");
        // A type past the end of the name table is written as ftUnknown, which keeps the index
        // inside the table.
        w.WriteIdent(kFieldTypeNames[p->DataType() <= ftLargeint ? p->DataType() : ftUnknown]);
        w.WritePropName("Name");
        w.WriteString(p->Name());
        w.WritePropName("ParamType");
        w.WriteIdent(kParamTypeNames[p->ParamType() <= ptResult ? p->ParamType() : ptUnknown]);
        // Leaving Value out is how the unbound state is stored: on reading, no setter runs and the
        // flag stays false.
        if (p->Bound()) {
            w.WritePropName("Value");
            WriteParamValue(w, *p);
        }
        w.WriteListEnd();
    }
    w.WriteListEnd();
}

void TParams::ReadCollection(TReader& r) {
    // Items are gathered here and replace the list after the closing mark has been read, so an
    // error on the way drops just this local list.
    std::vector<std::unique_ptr<TParam>> read;
    if (r.ReadValue() != vaCollection) throw EReadError("Invalid property value");
    while (!r.EndOfList()) {
        // An item may begin with its order number.
        if (r.NextValue() != vaList) r.ReadInteger();
        r.ReadListBegin();
        auto p = std::make_unique<TParam>();
        while (!r.EndOfList()) {
            const std::string name = r.ReadPropName();
            if (SameText(name, "DataType")) {
                p->SetDataType(static_cast<TFieldType>(IdentIndex(kFieldTypeNames, r.ReadIdent())));
            } else if (SameText(name, "Name")) {
                p->SetName(r.ReadString());
            } else if (SameText(name, "ParamType")) {
                p->SetParamType(static_cast<TParamType>(IdentIndex(kParamTypeNames, r.ReadIdent())));
            } else if (SameText(name, "Value")) {
                ReadParamValue(r, *p);
            } else if (SameText(name, "Precision") || SameText(name, "NumericScale") || SameText(name, "Size")) {
                r.ReadInteger();  // kept by other databases' parameters, not by ours
            } else {
                throw EReadError("Property " + name + " does not exist");
            }
        }
        r.ReadListEnd();
        read.push_back(std::move(p));
    }
    r.ReadListEnd();
    items_ = std::move(read);
}

}  // namespace rtl
