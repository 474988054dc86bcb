#include "sql/ETblExpr.h"

#include "sql/ETblDatasetRowSource.h"

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "storage/ETblCollation.h"
#include "storage/ETblError.h"
#include "storage/ETblValueOps.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace ember {

using namespace rtl;  // the field-type codes

namespace {

// A String value's characters (as GetStringValue gives them), in place.
std::string_view StoredTextOf(const TETblValue& v) {
    if (v.Data == nullptr || v.DataSize <= 0) return {};
    const auto* p = reinterpret_cast<const char*>(v.Data);
    const void* end = std::memchr(p, 0, static_cast<std::size_t>(v.DataSize));
    return {p, end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - p)
                              : static_cast<std::size_t>(v.DataSize)};
}

bool IsTextType(std::uint8_t t) { return t == ftString || t == ftBytes || t == ftWideString; }

// The width a value of this type takes as text (a joined or cast text).
std::int32_t TextWidthOf(TETblExprNode& Operand) {
    switch (Operand.GetDataType()) {
    case ftString:
    case ftBytes:
    case ftWideString: return Operand.GetDataSize();
    case ftSmallint: return 6;
    case ftInteger:
    case ftAutoInc: return 11;
    case ftWord:
    case ftBoolean: return 5;
    case ftFloat:
    case ftDate:
    case ftTime:
    case ftDateTime: return 26;
    case ftCurrency: return 21;
    case ftLargeint: return 20;
    default: return 0;
    }
}

// A value taken as a truth value (numbers and texts converted).
bool TruthOf(TETblValue& V) {
    if (V.DataType != ftBoolean) ConvertValue(V, ftBoolean);
    return GetBooleanValue(V);
}

// A condition's nodes give a truth value for every row of a scan: the byte a
// node's value owns already is written again instead of made anew.
void SetBoolean(TETblValue& V, bool B) {
    if (V.Data != nullptr && !V.DataNotOwned && V.DataType == ftBoolean && V.DataSize == 1) {
        V.Data[0] = B ? 1 : 0;
        V.IsNull = false;
        return;
    }
    SetBooleanValue(V, B);
}
void SetNullBoolean(TETblValue& V) { SetNullValue(V, ftBoolean); }

// CompareValues on fresh copies, so that neither side is converted.
std::uint8_t CompareCopies(const TETblValue& A, const TETblValue& B) {
    TETblValue a(A);
    TETblValue b(B);
    return CompareValues(a, b, false, false);
}

std::unique_ptr<TETblExprNode> MakeAnd(std::vector<std::unique_ptr<TETblExprNode>> Operands) {
    auto node = std::make_unique<TETblExprNodeBoolean>(eopAnd);
    for (auto& op : Operands) node->Add(std::move(op));
    return node;
}

// The operands of C as conjuncts: the operands of an AND, else C itself.
void AppendConjuncts(std::unique_ptr<TETblExprNode> C, std::vector<std::unique_ptr<TETblExprNode>>& Out) {
    if (C->Op == eopAnd) {
        for (auto& op : C->Children) Out.push_back(std::move(op));
    } else {
        Out.push_back(std::move(C));
    }
}

}  // namespace

// --- base node -----------------------------------------------------------------

TETblExprNode::~TETblExprNode() {
    // Tear deep subtrees down without one stack frame per level: the
    // children are moved onto a work list that is emptied iteratively.
    std::vector<std::unique_ptr<TETblExprNode>> pending;
    for (auto& c : Children)
        if (c) pending.push_back(std::move(c));
    while (!pending.empty()) {
        std::unique_ptr<TETblExprNode> n = std::move(pending.back());
        pending.pop_back();
        for (auto& c : n->Children)
            if (c) pending.push_back(std::move(c));
        n->Children.clear();
    }
}

TETblExprNode& TETblExprNode::Add(std::unique_ptr<TETblExprNode> Child) {
    Height = std::max(Height, Child->Height + 1);
    Children.push_back(std::move(Child));
    return *this;
}

bool TETblExprNode::IsApplicableTo(TETblRowSource* AO) {
    for (auto& c : Children)
        if (!c->IsApplicableTo(AO)) return false;
    return true;
}

void TETblExprNode::GetText(TETblRowSource* AO, std::string& Text) {
    Text.clear();
    for (auto& c : Children) {
        std::string t;
        c->GetText(AO, t);
        Text += ' ';
        Text += t;
    }
}

bool TETblExprNode::IsJoinCondition(TETblRowSource*, TETblRowSource*) { return false; }

void TETblExprNode::ResolveSelectListAliases(const TETblFields& Items) {
    for (auto& c : Children) c->ResolveSelectListAliases(Items);
}

void TETblExprNode::PreferInputColumns(const TETblColumnTest& IsColumn) {
    for (auto& c : Children) c->PreferInputColumns(IsColumn);
}

void TETblExprNode::BindSource(TETblRowSource* AO) {
    for (auto& c : Children) c->BindSource(AO);
}

void TETblExprNode::ResetAggregates() {
    for (auto& c : Children) c->ResetAggregates();
}

void TETblExprNode::Accumulate() {
    for (auto& c : Children) c->Accumulate();
}

std::int32_t TETblExprNode::GetDataSize() { return BaseDataSize(); }

std::uint8_t TETblExprNode::GetDataType() {
    // An operand of no type (the NULL literal) takes the type of the others.
    std::uint8_t t = 0;
    for (auto& c : Children) {
        const std::uint8_t ct = c->GetDataType();
        if (ct != 0) t = t == 0 ? ct : ResultType(t, ct);
    }
    return t;
}

bool TETblExprNode::HasAggregates() {
    return std::any_of(Children.begin(), Children.end(), [](auto& c) { return c->HasAggregates(); });
}

bool TETblExprNode::IsConstant() {
    return std::all_of(Children.begin(), Children.end(), [](auto& c) { return c->IsConstant(); });
}

void TETblExprNode::DumpLine(int Indent, std::string_view Line, std::string& Text) {
    Text.append(static_cast<std::size_t>(2 * std::max(Indent, 0)), IndentChar);
    Text += Line;
    Text += "\r\n";
    for (auto& c : Children) c->Dump(Indent + 1, Text);
}

void TETblExprNode::Dump(int Indent, std::string& Text) {
    DumpLine(Indent, std::string("(") + std::string(OperatorName(Op)) + ") " + std::string(ClassName()), Text);
}

TETblValue& TETblExprNode::ReadOperand(std::size_t I, TETblRowSource* Row, TETblValue& Out) {
    CopyValue(Children[I]->GetValue(Row), Out);
    return Out;
}

std::int32_t TETblExprNode::OperandSizeSum() {
    std::int32_t sum = 0;
    for (auto& c : Children) sum += TextWidthOf(*c);
    return sum;
}

std::int32_t TETblExprNode::BaseDataSize() {
    const std::uint8_t t = GetDataType();
    if (!IsTextType(t) || (Op != eopAdd && Op != eopConcat && Op != eopCast)) return 0;
    const std::int32_t sum = OperandSizeSum();
    return t == ftWideString ? 2 * sum : sum;
}

// --- constants and fields -----------------------------------------------------------

TETblExprNodeConst::TETblExprNodeConst(TETblValue Constant) { Value = std::move(Constant); }

TETblExprNodeConst::TETblExprNodeConst(std::string Text) : text_(std::move(Text)) {
    // The string's own terminating zero is the value's; a text beyond a
    // value's size goes to SetStringValue, which refuses it.
    if (text_.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        SetStringValue(Value, text_);
        return;
    }
    BorrowValue(Value, ftString, reinterpret_cast<std::uint8_t*>(text_.data()),
                static_cast<std::int32_t>(text_.size() + 1));
}

void TETblExprNodeConst::GetText(TETblRowSource*, std::string& Text) {
    switch (Value.DataType) {
    case ftString: Text = AnsiQuotedStr(GetStringValue(Value), '\''); break;
    case ftInteger:
    case ftFloat: Text = GetStringValue(Value); break;
    default: Text.clear();
    }
}

std::int32_t TETblExprNodeConst::GetDataSize() {
    return Value.DataType == ftString ? static_cast<std::int32_t>(GetStringValue(Value).size()) : 0;
}

void TETblExprNodeConst::Dump(int Indent, std::string& Text) {
    DumpLine(Indent, std::string("(") + GetStringValue(Value) + ")  " + std::string(FieldTypeName(Value.DataType)) + "  <const>",
             Text);
}

TETblExprNodeField::TETblExprNodeField(std::string FieldName, std::string TableName)
    : FieldName(std::move(FieldName)), TableName(std::move(TableName)) {}

bool TETblExprNodeField::IsApplicableTo(TETblRowSource* AO) {
    if (AO == nullptr) return false;
    std::vector<std::int32_t> found;
    return AO->FindFields(FieldName, TableName, false, found, false) == 1;
}

void TETblExprNodeField::GetText(TETblRowSource* AO, std::string& Text) {
    std::vector<std::int32_t> found;
    if (AO == nullptr || AO->FindFields(FieldName, TableName, false, found, false) == 0 || found.empty())
        throw ETblException(1052, {FieldName});
    Text = AO->GetFieldName(found[0], false);
    if (Text.find(' ') != std::string::npos) Text = "[" + Text + "]";
}

void TETblExprNodeField::ResolveSelectListAliases(const TETblFields& Items) {
    // The search goes on under the new name, so the last matching item decides.
    for (const auto& item : Items) {
        if (!item.IsExpression && SameText(item.Alias, FieldName)) {
            if (!aliasResolved_) {
                aliasResolved_ = true;
                writtenFieldName_ = FieldName;
                writtenTableName_ = TableName;
            }
            FieldName = item.FieldName;
            TableName = item.TableName;
        }
    }
}

void TETblExprNodeField::PreferInputColumns(const TETblColumnTest& IsColumn) {
    if (!aliasResolved_ || !IsColumn(writtenFieldName_, writtenTableName_)) return;
    FieldName = writtenFieldName_;
    TableName = writtenTableName_;
    aliasResolved_ = false;
}

void TETblExprNodeField::BindSource(TETblRowSource* AO) {
    Source = AO;
    FieldIndex = -1;
    if (AO == nullptr) return;
    std::vector<std::int32_t> found;
    if (AO->FindFields(FieldName, TableName, true, found, true) != 1 || found.size() != 1)
        throw ETblException(2108, {TableName + "." + FieldName});
    FieldIndex = found[0];
}

std::int32_t TETblExprNodeField::ColumnIn(TETblRowSource* Row, TETblRowSource*& From) {
    From = Row != nullptr ? Row : Source;
    if (From == nullptr) throw ETblException(2108, {TableName + "." + FieldName});
    std::int32_t index = FieldIndex;
    if (Row != nullptr && (index < 0 || Source == nullptr)) {
        // Not bound to an operator: the row source passed in names the field.
        std::vector<std::int32_t> found;
        if (Row->FindFields(FieldName, TableName, false, found, true) != 1 || found.size() != 1)
            throw ETblException(2108, {TableName + "." + FieldName});
        index = found[0];
    }
    return index;
}

const TETblValue& TETblExprNodeField::GetValue(TETblRowSource* Row) {
    TETblRowSource* from = nullptr;
    const std::int32_t index = ColumnIn(Row, from);
    // A scan reads the field of row after row: the bytes are read where they
    // are and copied into the block the value already owns when they fit,
    // not into a new block a row. Two zero bytes follow them, as they follow
    // a text copied from a record.
    InitValue(read_);
    from->GetFieldValue(read_, index, false, true);
    if (!read_.DataNotOwned || read_.Data == nullptr) {
        // A value made for the read (a BLOB, a computed column) or no
        // bytes at all: taken as it is.
        SwapValues(Value, read_);
        Value.DataNotOwned = Value.DataNotOwned && Value.Data != nullptr;
        InitValue(read_);
        room_ = 0;
        return Value;
    }
    const std::size_t size = static_cast<std::size_t>(std::max(read_.DataSize, 0));
    if (Value.Data == nullptr || Value.DataNotOwned || room_ < size + 2) {
        auto block = std::make_unique<std::uint8_t[]>(size + 2);
        ClearValue(Value);
        Value.Data = block.release();
        Value.DataNotOwned = false;
        room_ = size + 2;
    }
    std::memcpy(Value.Data, read_.Data, size);
    Value.Data[size] = 0;
    Value.Data[size + 1] = 0;
    Value.DataType = read_.DataType;
    Value.DataSize = static_cast<std::int32_t>(size);
    Value.IsNull = read_.IsNull;
    InitValue(read_);
    return Value;
}

const TETblValue& TETblExprNodeField::GetValueInPlace(TETblRowSource* Row) {
    InitValue(inPlace_);
    TETblRowSource* from = nullptr;
    const std::int32_t index = ColumnIn(Row, from);
    from->GetFieldValue(inPlace_, index, false, true);
    return inPlace_;
}

std::int32_t TETblExprNodeField::GetDataSize() {
    return Source != nullptr && FieldIndex >= 0 ? Source->GetFieldSize(FieldIndex) : 0;
}

std::uint8_t TETblExprNodeField::GetDataType() {
    return Source != nullptr && FieldIndex >= 0 ? Source->GetFieldDataType(FieldIndex) : 0;
}

void TETblExprNodeField::Dump(int Indent, std::string& Text) {
    DumpLine(Indent, std::string("(") + (TableName.empty() ? std::string() : TableName + ".") + FieldName + ")  [field]", Text);
}

// --- arithmetic, comparison, logic, cast ------------------------------------------------

const TETblValue& TETblExprNodeArithmetic::GetValue(TETblRowSource* Row) {
    TETblValue r;
    ReadOperand(0, Row, r);
    switch (Op) {
    case eopAdd:
        for (std::size_t i = 1; i < Children.size(); ++i) AddValues(r, Children[i]->GetValue(Row), false);
        break;
    case eopNegate: NegateValue(r); break;
    case eopMultiply:
        // Left to right: a chain of products is one node.
        for (std::size_t i = 1; i < Children.size(); ++i) MultiplyValues(r, Children[i]->GetValue(Row));
        break;
    case eopDivide: DivideValues(r, Children.at(1)->GetValue(Row)); break;
    default: throw Exception("Unknown Operator");
    }
    Value = std::move(r);
    return Value;
}

std::int32_t TETblExprNodeArithmetic::GetDataSize() {
    const std::uint8_t t = GetDataType();
    if (!IsTextType(t) || (Op != eopAdd && Op != eopConcat)) return 0;
    return OperandSizeSum();
}

std::uint8_t TETblExprNodeArithmetic::GetDataType() {
    return Op == eopDivide ? static_cast<std::uint8_t>(ftFloat) : TETblExprNode::GetDataType();
}

void TETblExprNodeArithmetic::Dump(int Indent, std::string& Text) {
    DumpLine(Indent, std::string("(") + std::string(OperatorName(Op)) + ") " + std::string(ClassName()), Text);
}

namespace {

// " = ", " AND ", ...: an operator as it stands between its operands.
std::string Spaced(std::uint8_t Op) {
    switch (Op) {
    case eopIsTrue: return " IS TRUE ";
    case eopIsFalse: return " IS FALSE ";
    default: {
        // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict)
        // about a literal + string concatenation here.
        std::string text(" ");
        text += OperatorName(Op);
        text += ' ';
        return text;
    }
    }
}

std::string TextOfChild(TETblExprNode& N, std::size_t I, TETblRowSource* AO) {
    std::string t;
    N.Children[I]->GetText(AO, t);
    return t;
}

// The text of a comparison or logical node (the text of message 1069).
void OperatorText(TETblExprNode& N, TETblRowSource* AO, std::string& Text) {
    const std::string s = Spaced(N.Op);
    Text.clear();
    switch (N.Op) {
    case eopEqual: case eopNotEqual: case eopGreater: case eopLess: case eopGreaterEqual: case eopLessEqual:
    case eopLike: case eopNotLike:
        Text = TextOfChild(N, 0, AO) + s + TextOfChild(N, 1, AO);
        break;
    case eopNot: Text = s + TextOfChild(N, 0, AO); break;
    case eopIsNull: case eopIsNotNull: case eopIsTrue: case eopIsFalse: Text = TextOfChild(N, 0, AO) + s; break;
    case eopAnd: case eopOr:
        for (std::size_t i = 0; i < N.Children.size(); ++i) {
            if (i > 0) Text += s;
            Text += TextOfChild(N, i, AO);
        }
        break;
    default: break;  // IN and BETWEEN have no text
    }
}

}  // namespace

void TETblExprNodeComparison::GetText(TETblRowSource* AO, std::string& Text) { OperatorText(*this, AO, Text); }

bool TETblExprNodeComparison::IsJoinCondition(TETblRowSource* AO1, TETblRowSource* AO2) {
    if (Op != eopEqual || Children.size() != 2) return false;
    auto* f1 = dynamic_cast<TETblExprNodeField*>(Children[0].get());
    auto* f2 = dynamic_cast<TETblExprNodeField*>(Children[1].get());
    if (f1 == nullptr || f2 == nullptr || AO1 == nullptr || AO2 == nullptr) return false;
    // Where each field is found: 1 in AO1, 2 in AO2, 0 nowhere.
    auto where = [&](TETblExprNodeField& f, std::int32_t ambiguousCode) {
        std::vector<std::int32_t> l1, l2;
        const int n1 = AO1->FindFields(f.FieldName, f.TableName, true, l1, false);
        const int n2 = AO2->FindFields(f.FieldName, f.TableName, true, l2, false);
        if (n1 + n2 > 1) throw ETblException(ambiguousCode, {f.FieldName});
        return n1 == 1 ? 1 : (n2 == 1 ? 2 : 0);
    };
    const int w1 = where(*f1, 1054);
    const int w2 = where(*f2, 1055);
    return w1 != 0 && w2 != 0 && w1 != w2;
}

const TETblValue& TETblExprNodeComparison::GetValue(TETblRowSource* Row) {
    const TETblValue& x = Children.at(0)->GetValue(Row);
    const TETblValue& y = Children.at(1)->GetValue(Row);
    std::uint8_t r;
    if (x.IsNull || y.IsNull || (x.DataType == y.DataType && ComparisonType(x.DataType, y.DataType) == x.DataType)) {
        // Nothing to convert, so nothing is written: compared where they
        // are, as every row of a scan is.
        r = CompareValues(const_cast<TETblValue&>(x), const_cast<TETblValue&>(y), false, false);
    } else {
        // Only an operand of another type than the comparison's is
        // converted, into a value of its own that borrows the operand's
        // bytes (a conversion reads them and never writes them); the other
        // is compared where it is. An Integer and a record id convert by
        // their type alone: comparing them copies nothing.
        const std::uint8_t t = ComparisonType(x.DataType, y.DataType);
        TETblValue a, b;
        if (x.DataType != t) BorrowValue(a, x.DataType, x.Data, x.DataSize);
        if (y.DataType != t) BorrowValue(b, y.DataType, y.Data, y.DataSize);
        r = CompareValues(x.DataType != t ? a : const_cast<TETblValue&>(x),
                          y.DataType != t ? b : const_cast<TETblValue&>(y), false, false);
    }
    if (r >= cmpFirstNull) {
        SetNullBoolean(Value);
        return Value;
    }
    bool result = false;
    switch (Op) {
    case eopEqual: result = r == cmpEqual; break;
    case eopNotEqual: result = r != cmpEqual; break;
    case eopGreater: result = r == cmpGreater; break;
    case eopLess: result = r == cmpLess; break;
    case eopGreaterEqual: result = r == cmpEqual || r == cmpGreater; break;
    case eopLessEqual: result = r == cmpEqual || r == cmpLess; break;
    default: throw Exception("Unknown Operator");
    }
    SetBoolean(Value, result);
    return Value;
}

void TETblExprNodeBoolean::GetText(TETblRowSource* AO, std::string& Text) { OperatorText(*this, AO, Text); }

const TETblValue& TETblExprNodeBoolean::GetValue(TETblRowSource* Row) {
    // result: 0 False, 1 True, 2 NULL.
    enum { kFalse, kTrue, kNull };
    int result = kFalse;
    TETblValue v;
    switch (Op) {
    case eopNot:
        ReadOperand(0, Row, v);
        result = v.IsNull ? kNull : (TruthOf(v) ? kFalse : kTrue);
        break;
    case eopAnd:
    case eopOr: {
        // Decided by the first operand equal to the dominant value (False
        // for AND, True for OR); otherwise NULL when any operand was NULL.
        // So the result does not depend on the order of the operands.
        const bool dominant = Op == eopOr;
        bool sawNull = false;
        result = dominant ? kFalse : kTrue;
        for (std::size_t i = 0; i < Children.size(); ++i) {
            ReadOperand(i, Row, v);
            if (v.IsNull) {
                sawNull = true;
            } else if (TruthOf(v) == dominant) {
                sawNull = false;
                result = dominant ? kTrue : kFalse;
                break;
            }
        }
        if (sawNull) result = kNull;
        break;
    }
    case eopIn:
    case eopNotIn: {
        ReadOperand(0, Row, v);
        if (v.IsNull) {
            result = kNull;
            break;
        }
        bool sawNull = false;
        TETblValue item;
        for (std::size_t i = 1; i < Children.size(); ++i) {
            ReadOperand(i, Row, item);
            if (item.IsNull) {
                sawNull = true;
                continue;
            }
            // Each item meets a fresh copy of the tested value.
            if (CompareCopies(v, item) == cmpEqual) {
                result = kTrue;
                sawNull = false;
                break;
            }
        }
        if (sawNull) result = kNull;
        break;
    }
    case eopBetween:
    case eopNotBetween: {
        ReadOperand(0, Row, v);
        if (v.IsNull) {
            result = kNull;
            break;
        }
        TETblValue low, high;
        ReadOperand(1, Row, low);
        ReadOperand(2, Row, high);
        if (!low.IsNull && CompareCopies(v, low) == cmpLess) result = kFalse;
        else if (!high.IsNull && CompareCopies(v, high) == cmpGreater) result = kFalse;
        else result = low.IsNull || high.IsNull ? kNull : kTrue;
        break;
    }
    case eopLike:
    case eopNotLike: {
        // A text tested against a text pattern (most LIKEs, once for every
        // row of a scan) is matched where the operands hold it, by a pattern
        // worked out once for all the rows. Against a fixed pattern a
        // stored text is read in the record's own bytes (a scan's next
        // record is on its way to the processor's cache by then, see
        // TemRecordsArray::GetRecord, so no copy hides that wait): the
        // pattern is evaluated first, and nothing reads a row before the
        // match.
        if (fixedPattern_ < 0) fixedPattern_ = Children[1]->IsConstant() ? 1 : 0;
        const bool fixedPattern = fixedPattern_ == 1;
        const TETblValue* pattern = fixedPattern ? &Children[1]->GetValue(Row) : nullptr;
        const TETblValue& text = fixedPattern ? Children[0]->GetValueInPlace(Row) : Children[0]->GetValue(Row);
        if (pattern == nullptr) pattern = &Children[1]->GetValue(Row);
        if (text.IsNull || pattern->IsNull) {
            result = kNull;
            break;
        }
        if (text.DataType == ftString && pattern->DataType == ftString) {
            if (like_ == nullptr) like_ = std::make_unique<TLikePattern>();
            like_->Set(StoredTextOf(*pattern), false);
            result = like_->Matches(StoredTextOf(text)) ? kTrue : kFalse;
            break;
        }
        TETblValue p;
        CopyValue(text, v);
        CopyValue(*pattern, p);
        const std::uint8_t t = ResultType(v.DataType, p.DataType);
        if (t != ftString && t != ftWideString) throw ETblException(2114, {"LIKE"});
        ConvertValue(v, t);
        ConvertValue(p, t);
        const bool match = t == ftString ? StrLike(GetStringValue(v), GetStringValue(p), false)
                                         : WideStrLike(GetWideStringValue(v), GetWideStringValue(p), false);
        result = match ? kTrue : kFalse;
        break;
    }
    case eopIsNull:
    case eopIsNotNull:
        ReadOperand(0, Row, v);
        result = v.IsNull ? kTrue : kFalse;
        break;
    case eopIsTrue:
    case eopIsFalse:
        // Two-valued: an unknown truth value is neither TRUE nor FALSE.
        ReadOperand(0, Row, v);
        result = !v.IsNull && TruthOf(v) == (Op == eopIsTrue) ? kTrue : kFalse;
        break;
    default: throw Exception("Unknown Operator");
    }
    const bool negated = Op == eopNotIn || Op == eopNotBetween || Op == eopNotLike || Op == eopIsNotNull;
    if (negated && result != kNull) result = result == kTrue ? kFalse : kTrue;
    if (result == kNull) SetNullBoolean(Value);
    else SetBoolean(Value, result == kTrue);
    return Value;
}

const TETblValue& TETblExprNodeCast::GetValue(TETblRowSource* Row) {
    TETblValue v;
    ReadOperand(0, Row, v);
    ConvertValue(v, TargetType);
    Value = std::move(v);
    return Value;
}

// --- the expression ---------------------------------------------------------------

TETblExpression::TETblExpression(TEmberLexer* Lexer) : TEmberParser(Lexer) {}

TETblExpression::~TETblExpression() = default;

std::unique_ptr<TETblExpression> TETblExpression::CreateFromNode(std::unique_ptr<TETblExprNode> Node) {
    auto e = std::make_unique<TETblExpression>(nullptr);
    e->Root = std::move(Node);
    return e;
}

void TETblExpression::Parse() { throw Exception("This Method is not supported"); }

bool TETblExpression::IsConstant() { return Root != nullptr && Root->IsConstant(); }

const TETblValue& TETblExpression::Evaluate(TETblRowSource* Row) {
    if (Root == nullptr) throw ETblException(1070);
    const TETblValue& r = Root->GetValue(Row);
    BorrowValue(Result_, r.DataType, r.Data, r.DataSize);
    Result_.IsNull = r.IsNull;
    return Result_;
}

const TETblValue& TETblExpression::GetValue(TEmberDataset* RowSource) {
    if (RowSource == nullptr) return Evaluate(nullptr);
    // Field references read the dataset's record under evaluation.
    TETblDatasetRowSource row(*RowSource);
    return Evaluate(&row);
}

namespace {

// The stored field a field node reads when the tree is evaluated as Row's
// condition (as TETblExprNodeField::GetValue finds it), or -2.
std::int32_t StoredFieldOf(TETblExprNode* node, TETblDatasetRowSource& row) {
    auto* f = dynamic_cast<TETblExprNodeField*>(node);
    if (f == nullptr) return -2;
    if (f->Source != nullptr && f->FieldIndex >= 0) return f->FieldIndex;
    std::vector<std::int32_t> found;
    if (row.FindFields(f->FieldName, f->TableName, false, found, true) != 1 || found.size() != 1) return -2;
    return found[0];
}

const TETblValue* ConstantOf(TETblExprNode* node) {
    auto* c = dynamic_cast<TETblExprNodeConst*>(node);
    return c != nullptr && !c->Value.IsNull ? &c->Value : nullptr;
}

void AddKeyCondition(std::int32_t fieldNo, std::uint8_t op, const TETblValue& value,
                     std::vector<TETblKeyCondition>& out) {
    TETblKeyCondition k;
    k.FieldNo = fieldNo;
    k.Operator = op;
    CopyValue(value, k.Value);
    out.push_back(std::move(k));
}

void CollectKeyConditions(TETblExprNode* node, TETblDatasetRowSource& row, std::vector<TETblKeyCondition>& out) {
    if (node == nullptr) return;
    if (dynamic_cast<TETblExprNodeBoolean*>(node) != nullptr) {
        if (node->Op == eopAnd) {
            for (auto& c : node->Children) CollectKeyConditions(c.get(), row, out);
        } else if (node->Op == eopBetween && node->Children.size() == 3) {
            // True only when the value is at least the low and at most the high end.
            const std::int32_t field = StoredFieldOf(node->Children[0].get(), row);
            const TETblValue* low = ConstantOf(node->Children[1].get());
            const TETblValue* high = ConstantOf(node->Children[2].get());
            if (field < -1 || low == nullptr || high == nullptr) return;
            AddKeyCondition(field, kcGreaterEqual, *low, out);
            AddKeyCondition(field, kcLessEqual, *high, out);
        }
        return;
    }
    if (dynamic_cast<TETblExprNodeComparison*>(node) == nullptr || node->Children.size() != 2) return;
    std::uint8_t op;
    switch (node->Op) {
    case eopEqual: op = kcEqual; break;
    case eopLess: op = kcLess; break;
    case eopLessEqual: op = kcLessEqual; break;
    case eopGreater: op = kcGreater; break;
    case eopGreaterEqual: op = kcGreaterEqual; break;
    default: return;
    }
    std::int32_t field = StoredFieldOf(node->Children[0].get(), row);
    const TETblValue* value = ConstantOf(node->Children[1].get());
    if (field < -1 || value == nullptr) {
        // The constant on the left: 5 < K is K > 5.
        field = StoredFieldOf(node->Children[1].get(), row);
        value = ConstantOf(node->Children[0].get());
        if (field < -1 || value == nullptr) return;
        static constexpr std::uint8_t mirrored[] = {kcEqual, kcGreater, kcGreaterEqual, kcLess, kcLessEqual};
        op = mirrored[op];
    }
    AddKeyCondition(field, op, *value, out);
}

}  // namespace

void TETblExpression::GetKeyConditions(TEmberDataset* RowSource, std::vector<TETblKeyCondition>& Out) {
    if (RowSource == nullptr || Root == nullptr) return;
    try {
        TETblDatasetRowSource row(*RowSource);
        CollectKeyConditions(Root.get(), row, Out);
    } catch (const std::exception&) {
        // Without the comparisons every record is read: never wrong.
        Out.clear();
    }
}

std::uint8_t TETblExpression::GetDataType() {
    if (Root == nullptr) throw ETblException(1070);
    const std::uint8_t t = Root->GetDataType();
    return t == 0 ? static_cast<std::uint8_t>(ftString) : t;
}

std::int32_t TETblExpression::GetDataSize() {
    if (Root == nullptr) return 0;
    return Root->GetDataType() == 0 ? 1 : Root->GetDataSize();
}

bool TETblExpression::HasAggregates() { return Root != nullptr && Root->HasAggregates(); }

bool TETblExpression::IsField() const { return dynamic_cast<TETblExprNodeField*>(Root.get()) != nullptr; }

void TETblExpression::GetFieldName(std::string& TableName, std::string& FieldName) const {
    auto* f = dynamic_cast<TETblExprNodeField*>(Root.get());
    if (f == nullptr) throw ETblException(1062);
    TableName = f->TableName;
    FieldName = f->FieldName;
}

void TETblExpression::GetText(TETblRowSource* AO, std::string& Text) {
    Text.clear();
    if (Root != nullptr) Root->GetText(AO, Text);
}

void TETblExpression::ResolveSelectListAliases(const TETblFields& Items) {
    if (Root != nullptr) Root->ResolveSelectListAliases(Items);
}

void TETblExpression::PreferInputColumns(const TETblColumnTest& IsColumn) {
    if (Root != nullptr) Root->PreferInputColumns(IsColumn);
}

void TETblExpression::BindSource(TETblRowSource* AO) {
    if (Root != nullptr) Root->BindSource(AO);
}

void TETblExpression::ResetAggregates() {
    if (Root != nullptr) Root->ResetAggregates();
}

void TETblExpression::Accumulate() {
    if (Root != nullptr) Root->Accumulate();
}

void TETblExpression::DistributeConditions(TETblRowSource* AO) {
    if (AO == nullptr) return;
    // Deepest operators first; nothing goes below an outer join.
    if (!AO->IsOuter()) {
        if (AO->Left() != nullptr) DistributeConditions(AO->Left());
        if (AO->Right() != nullptr) DistributeConditions(AO->Right());
    }
    if (Root == nullptr) return;
    std::vector<std::unique_ptr<TETblExprNode>> taken;
    if (Root->Op == eopAnd) {
        std::vector<std::unique_ptr<TETblExprNode>> kept;
        for (auto& c : Root->Children) {
            if (c->IsApplicableTo(AO)) taken.push_back(std::move(c));
            else kept.push_back(std::move(c));
        }
        Root->Children = std::move(kept);
        if (Root->Children.empty()) Root.reset();
    } else if (Root->IsApplicableTo(AO)) {
        taken.push_back(std::move(Root));
    }
    if (taken.empty()) return;
    // A condition the operator already holds stays in force: the new one
    // joins it by AND, the held one first.
    std::vector<std::unique_ptr<TETblExprNode>> all;
    if (TETblExpression* held = AO->GetFilterExpression(); held != nullptr && held->Root != nullptr)
        AppendConjuncts(std::move(held->Root), all);
    for (auto& t : taken) all.push_back(std::move(t));
    std::unique_ptr<TETblExprNode> c = all.size() == 1 ? std::move(all[0]) : MakeAnd(std::move(all));
    AO->SetFilterExpression(CreateFromNode(std::move(c)));
}

std::int32_t TETblExpression::ExtractJoinFields(TETblRowSource* AO1, TETblRowSource* AO2, TETblFields& Fields1,
                                                TETblFields& Fields2) {
    if (Root == nullptr) return 0;
    auto move = [&](TETblExprNode& eq) {
        for (int side = 0; side < 2; ++side) {
            auto& f = static_cast<TETblExprNodeField&>(*eq.Children[static_cast<std::size_t>(side)]);
            TETblSelectListItem item;
            item.TableName = f.TableName;
            item.FieldName = f.FieldName;
            (side == 0 ? Fields1 : Fields2).push_back(std::move(item));
        }
    };
    std::int32_t moved = 0;
    if (Root->Op == eopAnd) {
        std::vector<std::unique_ptr<TETblExprNode>> kept;
        for (auto& c : Root->Children) {
            if (c->IsJoinCondition(AO1, AO2)) {
                move(*c);
                ++moved;
            } else {
                kept.push_back(std::move(c));
            }
        }
        Root->Children = std::move(kept);
        if (Root->Children.empty()) Root.reset();
    } else if (Root->Op == eopEqual && Root->IsJoinCondition(AO1, AO2)) {
        move(*Root);
        Root.reset();
        moved = 1;
    }
    return moved;
}

}  // namespace ember
