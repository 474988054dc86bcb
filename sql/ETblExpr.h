#pragma once
// The expression tree of the SQL dialect: conditions (WHERE, HAVING, ON) and
// value expressions (select items, GROUP BY items, SET and VALUES values) as
// trees of TETblExprNode, owned by one TETblExpression.
//
// Evaluation follows SQL's three-valued logic: a comparison with a NULL side
// is a NULL Boolean; AND is False when any operand is False, else NULL when
// any is NULL; OR is True when any operand is True, else NULL when any is
// NULL; IS [NOT] NULL / TRUE / FALSE never give NULL. Every node keeps its
// result in its own Value buffer: a result returned by GetValue is a borrowed
// view, valid until the same node is evaluated again (a caller that keeps it
// copies it).
//
// Field references read either the row source they are bound to
// (BindSource) or the row source passed to GetValue. Not thread-safe: one
// evaluation of a tree at a time (the engine's callers hold the session lock).

#include "dataset/ETblRowCondition.h"
#include "sql/ETblDateFormat.h"
#include "sql/ETblLexer.h"
#include "sql/ETblRowSource.h"
#include "storage/ETblCollation.h"
#include "storage/ETblValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

// Operator codes of the nodes (OperatorName of the value algebra knows
// their names). 18 and 19 are the two-valued IS TRUE and IS FALSE tests.
enum : std::uint8_t {
    eopNone = 0,
    eopEqual = 1, eopNotEqual = 2, eopGreater = 3, eopLess = 4, eopGreaterEqual = 5, eopLessEqual = 6,
    eopNot = 7, eopAnd = 8, eopOr = 9, eopIn = 10, eopNotIn = 11, eopBetween = 12, eopNotBetween = 13,
    eopLike = 14, eopNotLike = 15, eopIsNull = 16, eopIsNotNull = 17, eopIsTrue = 18, eopIsFalse = 19,
    eopAdd = 20, eopNegate = 21, eopMultiply = 22, eopDivide = 23,
    eopConcat = 25, eopUpper = 26, eopLower = 27, eopTrim = 28, eopLTrim = 29, eopRTrim = 30,
    eopLength = 31, eopPos = 32, eopSubstring = 33,
    eopSum = 34, eopAvg = 35, eopMin = 36, eopMax = 37, eopCount = 38, eopCountAll = 39,
    eopNow = 40, eopCurrentDate = 41, eopCurrentTime = 42, eopToDate = 43, eopToString = 44,
    eopCast = 45,
};

// One item of a select list, GROUP BY list or join key list.
struct TETblSelectListItem {
    std::string TableName;             // qualifier, empty when none
    bool AllColumns = false;           // * or t.*
    std::string FieldName;
    bool IsExpression = false;
    TETblExpression* Expression = nullptr;  // not owned
    std::string Alias;                 // the AS name, empty when none
};
using TETblFields = std::vector<TETblSelectListItem>;
// Whether a qualifier and field name are a column of a statement's input.
using TETblColumnTest = std::function<bool(const std::string& FieldName, const std::string& TableName)>;

class TETblExprNode {
public:
    explicit TETblExprNode(std::uint8_t Op = eopNone) : Op(Op) {}
    virtual ~TETblExprNode();
    TETblExprNode(const TETblExprNode&) = delete;
    TETblExprNode& operator=(const TETblExprNode&) = delete;

    std::vector<std::unique_ptr<TETblExprNode>> Children;  // operands in order; owned
    std::uint8_t Op = eopNone;
    TETblValue Value;             // result buffer
    std::int32_t Height = 1;      // levels of the subtree (a leaf is 1)
    static constexpr char IndentChar = ' ';

    // Appends an operand and returns this node.
    TETblExprNode& Add(std::unique_ptr<TETblExprNode> Child);

    virtual bool IsApplicableTo(TETblRowSource* AO);
    virtual void GetText(TETblRowSource* AO, std::string& Text);
    virtual bool IsJoinCondition(TETblRowSource* AO1, TETblRowSource* AO2);
    virtual void ResolveSelectListAliases(const TETblFields& Items);
    // Undoes the alias resolution of every field reference whose name as
    // written is a column of the statement's input (IsColumn(FieldName,
    // TableName)): a column's own name comes before a select-list alias.
    virtual void PreferInputColumns(const TETblColumnTest& IsColumn);
    virtual void BindSource(TETblRowSource* AO);
    // Row: the row source field references read (nullptr: the bound one).
    virtual const TETblValue& GetValue(TETblRowSource* Row) = 0;
    // As GetValue, but the result may borrow the row's bytes (a stored
    // field's value is not copied): it holds only until the row source is
    // read again, so the caller uses it before it evaluates anything else.
    // The base gives GetValue.
    virtual const TETblValue& GetValueInPlace(TETblRowSource* Row) { return GetValue(Row); }
    virtual void ResetAggregates();
    virtual void Accumulate();
    virtual std::int32_t GetDataSize();
    virtual std::uint8_t GetDataType();
    virtual bool HasAggregates();
    virtual bool IsConstant();
    virtual void Dump(int Indent, std::string& Text);

protected:
    virtual std::string_view ClassName() const = 0;
    // Evaluates child I and copies its result into Out, which the caller
    // may then convert freely.
    TETblValue& ReadOperand(std::size_t I, TETblRowSource* Row, TETblValue& Out);
    // The sum of the operands' display sizes (the width of a joined text).
    std::int32_t OperandSizeSum();
    std::int32_t BaseDataSize();
    void DumpLine(int Indent, std::string_view Line, std::string& Text);
};

class TETblExprNodeConst final : public TETblExprNode {
public:
    // Takes the constant (a NULL of type 0 for the NULL literal).
    explicit TETblExprNodeConst(TETblValue Constant);
    // A String constant of these characters, the same value as
    // SetStringValue makes (and raising as it does): the node keeps the
    // text it is given and Value borrows it, so a long literal (a picture
    // given as a parameter) is not copied once more.
    explicit TETblExprNodeConst(std::string Text);
    bool IsApplicableTo(TETblRowSource*) override { return true; }
    void GetText(TETblRowSource* AO, std::string& Text) override;
    const TETblValue& GetValue(TETblRowSource*) override { return Value; }
    std::int32_t GetDataSize() override;
    std::uint8_t GetDataType() override { return Value.DataType; }
    void Dump(int Indent, std::string& Text) override;

protected:
    std::string_view ClassName() const override { return "TETblExprNodeConst"; }

private:
    std::string text_;  // what Value borrows, for a String constant made from a text
};

class TETblExprNodeField final : public TETblExprNode {
public:
    TETblExprNodeField(std::string FieldName, std::string TableName);
    TETblRowSource* Source = nullptr;   // not owned; nullptr until bound
    std::int32_t FieldIndex = -1;
    std::string FieldName;
    std::string TableName;

    bool IsApplicableTo(TETblRowSource* AO) override;
    void GetText(TETblRowSource* AO, std::string& Text) override;
    void ResolveSelectListAliases(const TETblFields& Items) override;
    void PreferInputColumns(const TETblColumnTest& IsColumn) override;
    void BindSource(TETblRowSource* AO) override;
    const TETblValue& GetValue(TETblRowSource* Row) override;
    const TETblValue& GetValueInPlace(TETblRowSource* Row) override;
    std::int32_t GetDataSize() override;
    std::uint8_t GetDataType() override;
    bool IsConstant() override { return false; }

private:
    TETblValue inPlace_;  // GetValueInPlace's result (borrowed bytes)
    // GetValue's read of the row before its bytes are copied into Value;
    // room_: the bytes of Value's block where GetValue made it, else 0.
    TETblValue read_;
    std::size_t room_ = 0;
    // The column GetValue/GetValueInPlace read, from Row or the bound source.
    std::int32_t ColumnIn(TETblRowSource* Row, TETblRowSource*& From);
    // The reference as the statement wrote it, kept when an alias of the
    // select list replaced it.
    bool aliasResolved_ = false;
    std::string writtenFieldName_;
    std::string writtenTableName_;
    void Dump(int Indent, std::string& Text) override;

protected:
    std::string_view ClassName() const override { return "TETblExprNodeField"; }
};

class TETblExprNodeArithmetic final : public TETblExprNode {
public:
    using TETblExprNode::TETblExprNode;
    const TETblValue& GetValue(TETblRowSource* Row) override;
    std::int32_t GetDataSize() override;
    std::uint8_t GetDataType() override;
    void Dump(int Indent, std::string& Text) override;

protected:
    std::string_view ClassName() const override { return "TETblExprNodeArithmetic"; }
};

class TETblExprNodeComparison final : public TETblExprNode {
public:
    using TETblExprNode::TETblExprNode;
    void GetText(TETblRowSource* AO, std::string& Text) override;
    bool IsJoinCondition(TETblRowSource* AO1, TETblRowSource* AO2) override;
    const TETblValue& GetValue(TETblRowSource* Row) override;
    std::uint8_t GetDataType() override { return rtl::ftBoolean; }

protected:
    std::string_view ClassName() const override { return "TETblExprNodeComparison"; }
};

class TETblExprNodeBoolean final : public TETblExprNode {
public:
    using TETblExprNode::TETblExprNode;
    void GetText(TETblRowSource* AO, std::string& Text) override;
    const TETblValue& GetValue(TETblRowSource* Row) override;
    std::uint8_t GetDataType() override { return rtl::ftBoolean; }

protected:
    std::string_view ClassName() const override { return "TETblExprNodeBoolean"; }

private:
    // Whether a LIKE's pattern is constant: -1 until its first evaluation.
    std::int8_t fixedPattern_ = -1;
    // A LIKE's text pattern as last matched (made at its first match).
    std::unique_ptr<TLikePattern> like_;
};

class TETblExprNodeCast final : public TETblExprNode {
public:
    explicit TETblExprNodeCast(std::uint8_t TargetType) : TETblExprNode(eopCast), TargetType(TargetType) {}
    std::uint8_t TargetType = 0;
    const TETblValue& GetValue(TETblRowSource* Row) override;
    std::uint8_t GetDataType() override { return TargetType; }

protected:
    std::string_view ClassName() const override { return "TETblExprNodeCast"; }
};

class TETblExprNodeStringFunction final : public TETblExprNode {
public:
    using TETblExprNode::TETblExprNode;
    const TETblValue& GetValue(TETblRowSource* Row) override;
    std::int32_t GetDataSize() override;
    std::uint8_t GetDataType() override;
    void Dump(int Indent, std::string& Text) override;

protected:
    std::string_view ClassName() const override { return "TETblExprNodeStringFunction"; }
};

class TETblExprNodeAggregated final : public TETblExprNode {
public:
    // Distinct: only the first occurrence of each value counts.
    TETblExprNodeAggregated(std::uint8_t Op, bool Distinct) : TETblExprNode(Op), Distinct(Distinct) {}
    bool Distinct = false;
    std::int32_t Count = 0;   // values (rows for COUNT(*)) taken
    TETblValue Sum;           // running sum of AVG

    const TETblValue& GetValue(TETblRowSource* Row) override;
    void ResetAggregates() override;
    void Accumulate() override;
    std::int32_t GetDataSize() override;
    std::uint8_t GetDataType() override;
    bool HasAggregates() override { return true; }
    void Dump(int Indent, std::string& Text) override;

protected:
    std::string_view ClassName() const override { return "TETblExprNodeAggregated"; }

private:
    TETblValue Result_;              // SUM, MIN, MAX as accumulated
    std::vector<TETblValue> Seen_;   // DISTINCT: values taken, sorted
    bool FirstOccurrence(const TETblValue& V);
};

class TETblExprNodeDateFunction final : public TETblExprNode {
public:
    using TETblExprNode::TETblExprNode;
    // The compiled format of TODATE and TOSTRING; nullptr otherwise.
    std::unique_ptr<TDateFormater> Formatter;

    const TETblValue& GetValue(TETblRowSource* Row) override;
    std::int32_t GetDataSize() override;
    std::uint8_t GetDataType() override;

protected:
    std::string_view ClassName() const override { return "TETblExprNodeDateFunction"; }
};

// LASTAUTOINC (table): the last record id of a stored table, read by
// opening it. The table's session and database come from the operator tree
// the node is bound to, else from the row source evaluated (a dataset's
// record or an operator); with neither the evaluation raises.
class TETblExprNodeSystem final : public TETblExprNode {
public:
    TETblExprNodeSystem() : TETblExprNode(eopNone) {}
    TETblRowSource* Source = nullptr;  // not owned
    std::string TableName;
    std::string Password;
    bool InMemory = false;

    void BindSource(TETblRowSource* AO) override { Source = AO; }
    const TETblValue& GetValue(TETblRowSource* Row) override;
    std::uint8_t GetDataType() override { return rtl::ftInteger; }
    bool IsConstant() override { return false; }

protected:
    std::string_view ClassName() const override { return "TETblExprNodeSystem"; }
};

// Deepest tree the parser builds; evaluation and destruction recurse once
// per level, so the bound keeps them far from the end of the stack.
inline constexpr std::int32_t ETblMaxExprHeight = 1000;

class TETblExpression : public TEmberParser, public TETblRowCondition {
public:
    // A parser on the lexer's current statement (nullptr: no statement).
    explicit TETblExpression(TEmberLexer* Lexer);
    // An expression around an existing tree, without a lexer.
    static std::unique_ptr<TETblExpression> CreateFromNode(std::unique_ptr<TETblExprNode> Node);
    ~TETblExpression() override;

    std::unique_ptr<TETblExprNode> Root;

    // The tree is built by ParseCondition and ParseValueExpression instead:
    // raises rtl::Exception "This Method is not supported".
    void Parse() override;
    virtual bool IsConstant();

    // Build Root from the lexer's tokens, from its cursor on; the cursor is
    // left on the first token after the expression. ParseValueExpression
    // leaves Root empty when no value expression stands there.
    void ParseCondition();
    void ParseValueExpression();

    // The row condition: evaluates over the dataset's current record.
    const TETblValue& GetValue(TEmberDataset* RowSource) override;
    // The comparisons of a stored field with a constant among the top-level
    // conjuncts (=, <, <=, >, >=, BETWEEN, either side the field).
    void GetKeyConditions(TEmberDataset* RowSource, std::vector<TETblKeyCondition>& Out) override;
    // Evaluates Root; Row (nullptr: the bound sources) gives the field values.
    // Without a tree raises 1070. The result is borrowed (DataNotOwned).
    const TETblValue& Evaluate(TETblRowSource* Row = nullptr);

    // The root's type and display size; an expression whose type is unknown
    // (a NULL literal) declares a String of 1, so a column made from it has
    // a usable type.
    std::uint8_t GetDataType();
    std::int32_t GetDataSize();
    bool HasAggregates();
    bool IsEmpty() const { return Root == nullptr; }
    bool IsField() const;
    // The root field's qualifier and name; another root raises 1062.
    void GetFieldName(std::string& TableName, std::string& FieldName) const;
    void GetText(TETblRowSource* AO, std::string& Text);
    void ResolveSelectListAliases(const TETblFields& Items);
    void PreferInputColumns(const TETblColumnTest& IsColumn);
    void BindSource(TETblRowSource* AO);
    void ResetAggregates();
    void Accumulate();

    // Pushes the top-level conjuncts down the operator tree below AO (never
    // below an outer join), each to the deepest operator that can evaluate
    // it; what is placed nowhere stays in Root.
    void DistributeConditions(TETblRowSource* AO);
    // Moves equalities between a field of AO1 and a field of AO2 out of the
    // condition into Fields1 and Fields2; returns their number.
    std::int32_t ExtractJoinFields(TETblRowSource* AO1, TETblRowSource* AO2, TETblFields& Fields1,
                                   TETblFields& Fields2);

private:
    TETblValue Result_;  // the borrowed view handed out
};

}  // namespace ember
