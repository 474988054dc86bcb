// The query-expression parser: SELECT blocks joined by UNION,
// MINUS/EXCEPT (one operation) and INTERSECT, which binds tighter; each
// operator may carry ALL and CORRESPONDING [BY (names)]; operands may be
// parenthesised. Chains are left-deep.
#include "sql/ETblSQLSelect.h"
#include "storage/ETblError.h"

namespace ember {

namespace {

// Parentheses around one operand; bounded so that a hostile text ends in an
// error instead of exhausting the stack.
constexpr std::int32_t kMaxQueryNesting = 256;

}  // namespace

void TETblQueryExprNode::MakeSetOperation(std::uint8_t op, std::unique_ptr<TETblQueryExprNode> right,
                                          bool hasCorrespondingFields,
                                          std::vector<std::string> correspondingFields, bool corresponding,
                                          bool all) {
    auto left = std::make_unique<TETblQueryExprNode>();
    left->Op = Op;
    left->Left = std::move(Left);
    left->Right = std::move(Right);
    left->All = All;
    left->Corresponding = Corresponding;
    left->HasCorrespondingFields = HasCorrespondingFields;
    left->CorrespondingFields = std::move(CorrespondingFields);
    left->Select = std::move(Select);

    Op = op;
    Left = std::move(left);
    Right = std::move(right);
    All = all;
    Corresponding = corresponding;
    HasCorrespondingFields = hasCorrespondingFields;
    CorrespondingFields = std::move(correspondingFields);
}

TETblQueryExprNode::~TETblQueryExprNode() {
    // A long chain of operators is left-deep: free it one node at a time
    // instead of one stack level per operand.
    std::unique_ptr<TETblQueryExprNode> next = std::move(Left);
    while (next != nullptr) {
        std::unique_ptr<TETblQueryExprNode> left = std::move(next->Left);
        next = std::move(left);
    }
}

// ---------------------------------------------------------------------------
// TEmberSQLUnion

void TEmberSQLUnion::Parse() {
    if (!GetCurrentToken()) throw ETblException(1004);
    lastBareLeaf_ = nullptr;
    depth_ = 0;
    QueryExpression = ParseQueryExpression();
    if (QueryExpression->Op == qeLeaf) {
        // INTO is honoured only for a statement without set operators.
        const TEmberSQLSelect& s = *QueryExpression->Select;
        IntoTableName = s.IntoTableName;
        IntoDatabaseName = s.IntoDatabaseName;
        InMemory = s.InMemory;
    } else if (lastBareLeaf_ != nullptr && lastBareLeaf_->Select->TopCount < 0) {
        // The ORDER BY after the last operand sorts the whole result; an
        // operand with TOP keeps its own, which chooses its rows.
        OrderBy = std::move(lastBareLeaf_->Select->OrderBy);
        lastBareLeaf_->Select->OrderBy.clear();
    }
    lastBareLeaf_ = nullptr;
}

std::unique_ptr<TETblQueryExprNode> TEmberSQLUnion::ParseQueryExpression() {
    auto node = ParseQueryTerm();
    while (AtWord(rwUNION) || AtWord(rwMINUS) || AtWord(rwEXCEPT))
        ParseSetOperation(*node, AtWord(rwUNION) ? qeUnion : qeExcept);
    return node;
}

std::unique_ptr<TETblQueryExprNode> TEmberSQLUnion::ParseQueryTerm() {
    auto node = ParseQueryPrimary();
    while (AtWord(rwINTERSECT)) ParseSetOperation(*node, qeIntersect);
    return node;
}

void TEmberSQLUnion::ParseSetOperation(TETblQueryExprNode& node, std::uint8_t op) {
    Advance();
    const bool all = AtWord(rwALL);
    if (all) Advance();
    bool corresponding = false;
    bool hasFields = false;
    std::vector<std::string> fields;
    ParseCorresponding(corresponding, hasFields, fields);
    // INTERSECT binds tighter: its right operand is a primary, that of the
    // others a term.
    auto right = op == qeIntersect ? ParseQueryPrimary() : ParseQueryTerm();
    node.MakeSetOperation(op, std::move(right), hasFields, std::move(fields), corresponding, all);
}

std::unique_ptr<TETblQueryExprNode> TEmberSQLUnion::ParseQueryPrimary() {
    if (!AtKind(tktLeftParenthesis)) return ParseQuerySpecification();
    const TNesting nesting(depth_, kMaxQueryNesting, Token, "Query");
    Advance();
    auto node = ParseQueryExpression();
    if (AtKind(tktRightParenthesis)) NextToken();
    lastBareLeaf_ = nullptr;
    return node;
}

std::unique_ptr<TETblQueryExprNode> TEmberSQLUnion::ParseQuerySpecification() {
    if (AtEnd()) RaiseEnd(1008);
    if (!AtWord(rwSELECT)) RaiseExpected(1061, "SELECT");
    auto leaf = std::make_unique<TETblQueryExprNode>();
    leaf->Select = CreateSQLCommand<TEmberSQLSelect>(Lexer);
    GetCurrentToken();
    lastBareLeaf_ = depth_ == 0 ? leaf.get() : nullptr;
    return leaf;
}

void TEmberSQLUnion::ParseCorresponding(bool& corresponding, bool& hasFields, std::vector<std::string>& fields) {
    if (!AtWord(rwCORRESPONDING)) return;
    corresponding = true;
    Advance();
    if (!AtWord(rwBY)) return;
    Advance();
    if (!AtKind(tktLeftParenthesis)) RaiseExpected(1060, "(");
    Advance();
    hasFields = true;
    ParseNameList(fields);
    if (AtKind(tktRightParenthesis)) NextToken();
}

}  // namespace ember
