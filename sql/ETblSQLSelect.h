#pragma once
// SELECT statements: one SELECT block (TEmberSQLSelect) and the query
// expression that joins SELECT blocks with UNION, MINUS/EXCEPT and
// INTERSECT (TEmberSQLUnion, the statement class of every statement that
// begins with SELECT or "(").
//
// Parsing builds no operator: the parsed clauses are what the compiler turns
// into an operator tree. Not thread-safe.

#include "sql/ETblSQLCommand.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ember {

// One ORDER BY item: a column name, never an expression or a number.
struct TETblSortItem {
    std::string TableName;  // qualifier, empty when none
    std::string FieldName;
    bool Descending = false;
};

// Join types of a table reference.
enum : std::uint8_t { jtCross = 0, jtInner = 1, jtLeft = 3, jtRight = 4, jtFull = 5 };

// One FROM reference: a base table, or a join of two references.
class TETblTableReference {
public:
    TETblTableReference() = default;
    ~TETblTableReference();
    TETblTableReference(const TETblTableReference&) = delete;
    TETblTableReference& operator=(const TETblTableReference&) = delete;

    bool IsJoin = false;
    std::string DatabaseName;  // db of db.table
    std::string TableName;
    std::string Alias;
    std::string Password;
    bool InMemory = false;     // MEMORY was given
    bool Natural = false;      // NATURAL join
    std::uint8_t JoinType = jtCross;
    std::unique_ptr<TETblTableReference> Left;   // left operand of a join
    std::unique_ptr<TETblTableReference> Right;  // right operand of a join
    std::vector<std::string> UsingFields;        // USING ( ... ), empty without
    std::unique_ptr<TETblExpression> OnCondition;

    // Turns this reference into a join in place: what it was becomes the
    // left operand, so whoever points at it now points at the join, and a
    // chain of joins is left-deep.
    void MakeJoin(std::unique_ptr<TETblTableReference> Right, std::uint8_t JoinType,
                  std::unique_ptr<TETblExpression> OnCondition, std::vector<std::string> UsingFields,
                  bool Natural);
};

// One SELECT block: SELECT ... FROM ... up to the end of its ORDER BY.
class TEmberSQLSelect : public TEmberSQLCursorCommand {
public:
    // Cursor on the SELECT keyword; see CreateSQLCommand.
    explicit TEmberSQLSelect(TEmberLexer* lexer);
    ~TEmberSQLSelect() override;

    bool Distinct = false;
    std::int32_t TopCount = -1;   // n of TOP n[, m]; -1 without TOP
    std::int32_t TopFirst = -1;   // m of TOP n, m (1-based first row); -1 without
    bool SelectAll = false;       // the select list is a lone *
    // The select list. Expression items point at expressions this statement
    // owns until the compiler takes them over (TakeItemExpressions).
    TETblFields SelectItems;
    std::vector<std::unique_ptr<TETblTableReference>> FromList;
    std::unique_ptr<TETblExpression> Where;
    TETblFields GroupBy;          // field items only
    std::unique_ptr<TETblExpression> Having;
    std::vector<TETblSortItem> OrderBy;

    // The ten clause parsers in order; the cursor ends on the first token
    // that no clause took.
    void Parse() override;
    std::unique_ptr<TEmberAO> BuildAO(TEmberQuery* Query) override;

    // Hands the select items' expressions to the operator that receives the
    // select list; the items keep pointing at them.
    std::vector<std::unique_ptr<TETblExpression>> TakeItemExpressions();

private:
    void ParseSelectKeyword();
    void ParseQuantifier();
    void ParseTop();
    void ParseSelectList();
    void ParseSelectItem();
    void ParseInto();
    void ParseFrom();
    // A reference at the cursor into Ref, with the joins that follow it when
    // WithJoins; False when the token can start none.
    bool ParseTableReference(std::unique_ptr<TETblTableReference>& Ref, bool WithJoins = true);
    void ParseJoins(std::unique_ptr<TETblTableReference>& Ref);
    std::unique_ptr<TETblExpression> ParseOn();
    void ParseUsing(std::vector<std::string>& Fields);
    void ParseWhere();
    void ParseGroupBy();
    void ParseHaving();
    void ParseOrderBy();
    void ParseSortItem();
    // A condition whose field names may be select-list aliases.
    std::unique_ptr<TETblExpression> ParseAliasedCondition();
    // Whether ORDER BY sorts a record-id column of the source descending.
    bool SortsByRecordIdDescending(TEmberAO& Source) const;

    std::vector<std::unique_ptr<TETblExpression>> itemExpressions_;
    std::int32_t refNesting_ = 0;  // parentheses around the current reference
};

// Set operations of a query-expression node.
enum : std::uint8_t { qeLeaf = 0, qeUnion = 1, qeExcept = 2, qeIntersect = 3 };

class TETblQueryExprNode {
public:
    TETblQueryExprNode() = default;
    ~TETblQueryExprNode();
    TETblQueryExprNode(const TETblQueryExprNode&) = delete;
    TETblQueryExprNode& operator=(const TETblQueryExprNode&) = delete;

    std::uint8_t Op = qeLeaf;
    std::unique_ptr<TETblQueryExprNode> Left;
    std::unique_ptr<TETblQueryExprNode> Right;
    bool All = false;             // ALL was given
    bool Corresponding = false;   // CORRESPONDING was given
    bool HasCorrespondingFields = false;          // CORRESPONDING BY ( ... )
    std::vector<std::string> CorrespondingFields;
    std::unique_ptr<TEmberSQLSelect> Select;      // the SELECT block of a leaf

    // Turns this node into a set operation in place: what it was becomes
    // the left operand, so a chain of operators is left-deep.
    void MakeSetOperation(std::uint8_t Op, std::unique_ptr<TETblQueryExprNode> Right,
                          bool HasCorrespondingFields, std::vector<std::string> CorrespondingFields,
                          bool Corresponding, bool All);
};

class TEmberSQLUnion : public TEmberSQLCursorCommand {
public:
    using TEmberSQLCursorCommand::TEmberSQLCursorCommand;

    std::unique_ptr<TETblQueryExprNode> QueryExpression;
    // ORDER BY of the whole query: the ORDER BY written after the last
    // operand of a set operation sorts the combined rows, not that operand.
    std::vector<TETblSortItem> OrderBy;

    // Cursor on SELECT or "("; ends on the first token it did not use.
    void Parse() override;
    std::unique_ptr<TEmberAO> BuildAO(TEmberQuery* Query) override;

private:
    // A leaf's select, or a set operation over its compiled operands.
    std::unique_ptr<TEmberAO> CompileNode(TETblQueryExprNode& Node);
    std::unique_ptr<TETblQueryExprNode> ParseQueryExpression();
    std::unique_ptr<TETblQueryExprNode> ParseQueryTerm();
    std::unique_ptr<TETblQueryExprNode> ParseQueryPrimary();
    // The operator at the cursor with its ALL, CORRESPONDING and right
    // operand; Node becomes the operation.
    void ParseSetOperation(TETblQueryExprNode& Node, std::uint8_t Op);
    std::unique_ptr<TETblQueryExprNode> ParseQuerySpecification();
    void ParseCorresponding(bool& Corresponding, bool& HasFields, std::vector<std::string>& Fields);

    // The leaf last read outside parentheses, whose ORDER BY may belong to
    // the whole query.
    TETblQueryExprNode* lastBareLeaf_ = nullptr;
    std::int32_t depth_ = 0;  // parentheses around the current operand
};

}  // namespace ember
