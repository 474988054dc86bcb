// The built-in functions of the SQL dialect: string functions, aggregates
// and the date functions.
#include "platform/DateUtils.h"
#include "platform/Exceptions.h"
#include "sql/ETblExpr.h"
#include "storage/ETblError.h"
#include "storage/ETblValueOps.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>

namespace ember {

using namespace rtl;  // the field-type codes

namespace {

// Covers the space and the control characters. The cast matters where char is signed: a byte such
// as 0xE4 would be negative, pass the test and be trimmed away as a blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// TRIM sets both flags, LTRIM just leading and RTRIM just trailing. The second loop stops at b, so
// a text of blanks alone gives an empty range and not a negative length.
std::string Trimmed(std::string s, bool leading, bool trailing) {
    std::size_t b = 0, e = s.size();
    if (leading)
        while (b < e && IsBlank(s[b])) ++b;
    if (trailing)
        while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// An untyped NULL (the NULL literal) counts as an empty String in the
// string functions, like a NULL String.
bool IsStringLike(const TETblValue& V) { return V.DataType == ftString || (V.IsNull && V.DataType == 0); }

// The part of S from the 1-based Start of at most Length characters.
template <class S>
S Part(const S& s, std::int32_t start, std::int32_t length) {
    // A start below 1 becomes 1 without shortening the length: Part("hello", 0, 2) is "he". A
    // length past the end is cut by substr, so Part("abc", 2, 10) is "bc".
    if (start < 1) start = 1;
    if (length <= 0 || static_cast<std::size_t>(start) > s.size()) return S();
    return s.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(length));
}

// 1-based position of Sub in S; 0 when absent or Sub is empty.
template <class S>
std::int32_t Position(const S& sub, const S& s) {
    // find reports an empty text at offset 0, which would come out as position 1, so it is
    // answered beforehand. "lo" in "hello" is found at offset 3 and gives 4.
    if (sub.empty()) return 0;
    const std::size_t p = s.find(sub);
    return p == S::npos ? 0 : static_cast<std::int32_t>(p + 1);
}

// The current local date and time.
TDateTime LocalNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    const int sec = std::min(tm.tm_sec, 59);  // a leap second stays in its minute
    // The date is the whole part and the time of day the fraction, which the date functions below
    // use to separate them again. Nanoseconds are cut to milliseconds.
    return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
           EncodeTime(tm.tm_hour, tm.tm_min, sec, static_cast<int>(ts.tv_nsec / 1000000));
}

}  // namespace

// --- string functions -----------------------------------------------------------------

const TETblValue& TETblExprNodeStringFunction::GetValue(TETblRowSource* Row) {
    // The result is built in r and moved to Value at the end, so an error on the way leaves the
    // previous Value untouched. The returned reference is to this node's own Value, which the next
    // call overwrites.
    TETblValue v;
    TETblValue r;
    switch (Op) {
    case eopConcat:
        ReadOperand(0, Row, r);
        for (std::size_t i = 1; i < Children.size(); ++i) AddValues(r, Children[i]->GetValue(Row), false);
        break;
    case eopUpper:
    case eopLower:
    case eopTrim:
    case eopLTrim:
    case eopRTrim: {
        ReadOperand(0, Row, v);
        // Stays empty for a NULL operand, so these five functions return an empty String for NULL
        // and not a NULL.
        std::string s;
        if (!v.IsNull) {
            if (v.DataType != ftString) ConvertValue(v, ftString);
            s = GetStringValue(v);
        }
        // Only the ASCII letters change case: other bytes belong to the
        // user's code page, whose case rules this engine does not apply.
        if (Op == eopUpper)
            for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        else if (Op == eopLower)
            for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        else
            s = Trimmed(std::move(s), Op != eopRTrim, Op != eopLTrim);
        SetStringValue(r, s);
        break;
    }
    case eopLength:
        // Counts storage units: bytes for a String, 16-bit units for a WideString. Numbers and
        // dates are refused, not converted.
        ReadOperand(0, Row, v);
        if (IsStringLike(v)) SetIntegerValue(r, static_cast<std::int32_t>(GetStringValue(v).size()));
        else if (v.DataType == ftWideString) SetIntegerValue(r, static_cast<std::int32_t>(GetWideStringValue(v).size()));
        else throw ETblException(2121, {"LENGTH"});
        break;
    case eopPos: {
        TETblValue sub;
        ReadOperand(0, Row, sub);
        ReadOperand(1, Row, v);
        // The searched text decides the form of the comparison and the sought text is converted to
        // match it, since Position needs both in one string type.
        if (IsStringLike(v)) {
            if (sub.DataType == ftWideString) ConvertValue(sub, ftString);
            else if (!IsStringLike(sub)) throw ETblException(2122, {"POS"});
            SetIntegerValue(r, Position(GetStringValue(sub), GetStringValue(v)));
        } else if (v.DataType == ftWideString) {
            if (sub.DataType == ftString) ConvertValue(sub, ftWideString);
            else if (sub.DataType != ftWideString && !IsStringLike(sub)) throw ETblException(2123, {"POS"});
            SetIntegerValue(r, Position(GetWideStringValue(sub), GetWideStringValue(v)));
        } else {
            throw ETblException(2124, {"POS"});
        }
        break;
    }
    case eopSubstring: {
        TETblValue n;
        ReadOperand(0, Row, v);
        // The integer is taken out at once, so n can serve again for the length.
        const std::int32_t start = GetIntegerValue(ReadOperand(1, Row, n));
        const bool hasLength = Children.size() > 2;
        const std::int32_t length = hasLength ? GetIntegerValue(ReadOperand(2, Row, n)) : 0;
        if (IsStringLike(v)) {
            const std::string s = GetStringValue(v);
            // Without a length the size of the text stands in for it, which is enough from any
            // start: SUBSTRING('hello', 2) asks for 5 characters from the second and gets "ello".
            SetStringValue(r, Part(s, start, hasLength ? length : static_cast<std::int32_t>(s.size())));
        } else if (v.DataType == ftWideString) {
            const std::u16string s = GetWideStringValue(v);
            SetWideStringValue(r, Part(s, start, hasLength ? length : static_cast<std::int32_t>(s.size())));
        } else {
            throw ETblException(2125, {"SUBSTRING"});
        }
        break;
    }
    default: throw Exception("Unknown Operator");
    }
    Value = std::move(r);
    return Value;
}

// Must agree with what GetValue stores for the same operator, because it answers without
// evaluating a row.
std::uint8_t TETblExprNodeStringFunction::GetDataType() {
    switch (Op) {
    case eopLength:
    case eopPos: return ftInteger;
    case eopUpper:
    case eopLower:
    case eopTrim:
    case eopLTrim:
    case eopRTrim: return ftString;  // the value is always a String
    case eopSubstring:
        return !Children.empty() && Children[0]->GetDataType() == ftWideString ? static_cast<std::uint8_t>(ftWideString)
                                                                              : static_cast<std::uint8_t>(ftString);
    default: return TETblExprNode::GetDataType();
    }
}

std::int32_t TETblExprNodeStringFunction::GetDataSize() {
    switch (Op) {
    case eopLength:
    case eopPos: return 0;
    case eopConcat: return BaseDataSize();
    // Changing case, trimming and cutting do not lengthen a text, so the operand's size serves as
    // the upper bound.
    default: return Children.empty() ? 0 : Children[0]->GetDataSize();
    }
}

void TETblExprNodeStringFunction::Dump(int Indent, std::string& Text) {
    std::string line("(");
    line += OperatorName(Op);
    line += ")   <string function>";
    DumpLine(Indent, line, Text);
}

// --- aggregates -----------------------------------------------------------------------

void TETblExprNodeAggregated::ResetAggregates() {
    Count = 0;
    ClearValue(Sum);
    ClearValue(Value);
    Seen_.clear();
    SetNullValue(Result_, Op == eopSum ? GetDataType() : std::uint8_t{0});
}

// Seen_ is kept sorted so that a binary search finds the place. With 3 and 7 seen, 5 is inserted
// between them and returns true, while another 7 is found not to be less than the stored one and
// returns false.
bool TETblExprNodeAggregated::FirstOccurrence(const TETblValue& V) {
    auto less = [](const TETblValue& a, const TETblValue& b) {
        // The comparison works on copies, so the stored values stay as they are and the sort order
        // holds.
        TETblValue x(a), y(b);
        return CompareValues(x, y, false, false) == cmpLess;
    };
    auto it = std::lower_bound(Seen_.begin(), Seen_.end(), V, less);
    if (it != Seen_.end() && !less(V, *it)) return false;
    Seen_.insert(it, V);
    return true;
}

void TETblExprNodeAggregated::Accumulate() {
    if (Op == eopCountAll) {
        ++Count;
        return;
    }
    // The operand is read where the row holds it (once per row of every
    // group) and copied only to be converted or kept.
    const TETblValue& in = Children[0]->GetValueInPlace(nullptr);
    // Tested before the NULL check, so a text operand raises even when its value in this row is
    // NULL.
    if ((Op == eopSum || Op == eopAvg) && !IsNumericType(in.DataType))
        throw ETblException(2109, {Op == eopSum ? "sum" : "avg"});
    if (in.IsNull) return;
    // NULLs have left by now, so they neither enter Seen_ nor count as a distinct value.
    if (Distinct && !FirstOccurrence(in)) return;
    const auto addAs = [&in](TETblValue& total, std::uint8_t type) {
        if (in.DataType == type) {
            AddValues(total, in, true);
            return;
        }
        TETblValue v(in);
        ConvertValue(v, type);
        AddValues(total, v, true);
    };
    switch (Op) {
    case eopSum:
        // The sum runs in its declared type (a wide integer for integer
        // operands), so small operands neither wrap nor lose their sign.
        addAs(Result_, GetDataType());
        break;
    case eopAvg:
        // The sum is kept as a Float and divided in GetValue, with Count holding the number of
        // values that were not NULL.
        addAs(Sum, ftFloat);
        ++Count;
        break;
    case eopMin:
    case eopMax:
        // Result_ is NULL until the first value arrives, and that value is taken without
        // comparing.
        if (Result_.IsNull) {
            CopyValue(in, Result_);
        } else {
            TETblValue a(in), b(Result_);
            const std::uint8_t r = CompareValues(a, b, false, false);
            // Replaces on a strict difference, so among equal values the first one read is kept.
            if (r == (Op == eopMin ? cmpLess : cmpGreater)) CopyValue(in, Result_);
        }
        break;
    case eopCount: ++Count; break;
    default: throw Exception("Unknown Operator");
    }
}

// Writes to Value and leaves the running totals alone, so reading a result does not disturb the
// accumulation.
const TETblValue& TETblExprNodeAggregated::GetValue(TETblRowSource*) {
    switch (Op) {
    case eopCount:
    case eopCountAll: SetIntegerValue(Value, Count); break;
    case eopAvg:
        // With no values the average is NULL, which also avoids a division by zero. For 2, NULL
        // and 4, Sum is 6 and Count is 2, giving 3.
        if (Count == 0) {
            SetNullValue(Value, ftFloat);
        } else {
            TETblValue n;
            SetIntegerValue(n, Count);
            CopyValue(Sum, Value);
            DivideValues(Value, n);
        }
        break;
    case eopSum:
    case eopMin:
    case eopMax:
        CopyValue(Result_, Value);
        // A MIN or MAX that met no value still has the NULL without a type from the reset; here it
        // gets the type the column declares.
        if (Value.IsNull) SetNullValue(Value, GetDataType());
        break;
    default: throw Exception("Unknown Operator");
    }
    return Value;
}

std::uint8_t TETblExprNodeAggregated::GetDataType() {
    const std::uint8_t operand = Children.empty() ? std::uint8_t{0} : Children[0]->GetDataType();
    switch (Op) {
    // Float and Currency sums keep their type and the rest run as LargeInt. Accumulate adds in
    // this type, so a change here changes the arithmetic too.
    case eopSum: return operand == ftFloat || operand == ftCurrency ? operand : static_cast<std::uint8_t>(ftLargeint);
    case eopAvg: return ftFloat;
    case eopMin:
    case eopMax: return operand;
    default: return ftInteger;
    }
}

std::int32_t TETblExprNodeAggregated::GetDataSize() {
    // MIN and MAX of a text are as wide as the text.
    return (Op == eopMin || Op == eopMax) && !Children.empty() ? Children[0]->GetDataSize() : 0;
}

void TETblExprNodeAggregated::Dump(int Indent, std::string& Text) {
    std::string line("(");
    line += OperatorName(Op);
    line += ")   <group function>";
    DumpLine(Indent, line, Text);
}

// --- date functions ---------------------------------------------------------------------

const TETblValue& TETblExprNodeDateFunction::GetValue(TETblRowSource* Row) {
    TETblValue r;
    if (Op == eopToDate || Op == eopToString) {
        // Both conversions go through the compiled format and one operand, so a node built without
        // either is stopped before they are used.
        if (!Formatter || Children.empty()) throw Exception("Unknown Operator");
        ReadOperand(0, Row, r);
        if (r.IsNull) {
            // No date gives no text, and no text no date.
            SetNullValue(Value, Op == eopToDate ? ftDateTime : ftString);
            return Value;
        }
        if (Op == eopToDate) {
            if (r.DataType != ftString) ConvertValue(r, ftString);
            SetDateTimeValue(r, Formatter->ParseDate(GetStringValue(r)));
        } else {
            SetStringValue(r, Formatter->FormatDate(GetDateTimeValue(r)));
        }
        Value = std::move(r);
        return Value;
    }
    // The clock is read on each evaluation, so two rows, or two such nodes in one row, can get
    // different times.
    const TDateTime now = LocalNow();
    switch (Op) {
    case eopNow: SetDateTimeValue(r, now); break;
    // For a value of 45000.75 the date is 45000 and the time 0.75, which is 18:00.
    case eopCurrentDate: SetDateValue(r, std::floor(now)); break;
    case eopCurrentTime: SetTimeValue(r, now - std::floor(now)); break;
    default: throw Exception("Unknown Operator");
    }
    Value = std::move(r);
    return Value;
}

std::int32_t TETblExprNodeDateFunction::GetDataSize() {
    // The compiled format knows the longest text it can produce, which gives TOSTRING its column
    // width. The other results are not texts and report 0.
    return Op == eopToString && Formatter ? Formatter->GetMaxLength() : 0;
}

std::uint8_t TETblExprNodeDateFunction::GetDataType() {
    switch (Op) {
    case eopCurrentDate: return ftDate;
    case eopCurrentTime: return ftTime;
    case eopToString: return ftString;
    // Covers NOW and TODATE, whose values hold both a date and a time.
    default: return ftDateTime;
    }
}

}  // namespace ember
