// The parser of one SELECT block: SELECT [ALL | DISTINCT] [TOP n[, m]]
// list [INTO [MEMORY] [db.]table] FROM references [WHERE c] [GROUP BY
// fields] [HAVING c] [ORDER BY columns]. Each clause parser leaves the
// cursor where it is when its keyword is not there.
#include "sql/ETblSQLSelect.h"
#include "storage/ETblError.h"

namespace ember {

namespace {

// Parentheses around one table reference; each level costs a few stack
// frames, so a hostile text ends in an error instead of exhausting the stack.
constexpr std::int32_t kMaxReferenceNesting = 256;

}  // namespace

// Clearing the left spine here leaves the right operands to the ordinary member destructors. Those
// do recurse, but the parser reads each right operand through ParseTableReference, whose nesting
// bound also limits how deep that recursion goes.
TETblTableReference::~TETblTableReference() {
    // A long chain of joins is left-deep: free it one node at a time instead
    // of one stack level per join.
    std::unique_ptr<TETblTableReference> next = std::move(Left);
    while (next != nullptr) {
        // The child has to be detached before next is reassigned. The assignment deletes the old
        // node, whose own destructor then finds Left null and stops at once.
        std::unique_ptr<TETblTableReference> left = std::move(next->Left);
        next = std::move(left);
    }
}

// Starting from table a, a call with b gives Left = a, Right = b; a second call with c gives Left
// = (a, b), Right = c. A field added to the class must be handed to the new left node below and
// then reset or overwritten here, or the operand loses it and the join keeps a stale value.
void TETblTableReference::MakeJoin(std::unique_ptr<TETblTableReference> right, std::uint8_t joinType,
                                   std::unique_ptr<TETblExpression> onCondition,
                                   std::vector<std::string> usingFields, bool natural) {
    auto left = std::make_unique<TETblTableReference>();
    left->IsJoin = IsJoin;
    left->DatabaseName = std::move(DatabaseName);
    left->TableName = std::move(TableName);
    left->Alias = std::move(Alias);
    left->Password = std::move(Password);
    left->InMemory = InMemory;
    left->Natural = Natural;
    left->JoinType = JoinType;
    left->Left = std::move(Left);
    left->Right = std::move(Right);
    left->UsingFields = std::move(UsingFields);
    left->OnCondition = std::move(OnCondition);

    // A moved-from string has an unspecified value, so the names are cleared explicitly; a join
    // node carries no table name of its own.
    DatabaseName.clear();
    TableName.clear();
    Alias.clear();
    Password.clear();
    InMemory = false;
    IsJoin = true;
    // Left was emptied by the move above, so this assignment frees nothing.
    Left = std::move(left);
    Right = std::move(right);
    JoinType = joinType;
    OnCondition = std::move(onCondition);
    UsingFields = std::move(usingFields);
    Natural = natural;
}

// ---------------------------------------------------------------------------
// TEmberSQLSelect

TEmberSQLSelect::TEmberSQLSelect(TEmberLexer* lexer) : TEmberSQLCursorCommand(lexer) {}

TEmberSQLSelect::~TEmberSQLSelect() = default;

// Only the owning pointers change hands and the expressions stay at their addresses, which keeps
// the raw pointers in SelectItems valid while the receiver lives. The list is empty afterwards, so
// a second call hands over nothing.
std::vector<std::unique_ptr<TETblExpression>> TEmberSQLSelect::TakeItemExpressions() {
    return std::move(itemExpressions_);
}

// The order matters beyond the grammar: ON, WHERE and HAVING resolve aliases against SelectItems,
// so the select list must be read before them. A clause out of order is not reported here: in "...
// ORDER BY a WHERE b = 1" the cursor stops on WHERE and the caller has to refuse it.
void TEmberSQLSelect::Parse() {
    if (!GetCurrentToken()) throw ETblException(1004);
    ParseSelectKeyword();
    ParseQuantifier();
    ParseTop();
    ParseSelectList();
    ParseInto();
    ParseFrom();
    ParseWhere();
    ParseGroupBy();
    ParseHaving();
    ParseOrderBy();
}

void TEmberSQLSelect::ParseSelectKeyword() {
    if (!AtWord(rwSELECT)) RaiseTokenError(1005);
    Advance();
}

void TEmberSQLSelect::ParseQuantifier() {
    if (AtWord(rwALL) || AtWord(rwDISTINCT)) {
        Distinct = AtWord(rwDISTINCT);
        Advance();
    }
}

// TOP 10, 21 gives TopCount 10 and TopFirst 21: ten rows from the 21st on. A comma after the count
// is taken as the start of the first-row number, so the select list follows the count without one.
void TEmberSQLSelect::ParseTop() {
    TopCount = -1;
    TopFirst = -1;
    if (!AtWord(rwTOP)) return;
    Advance();
    TopCount = TokenInteger(1091);
    Advance();
    if (AtKind(tktComma)) {
        Advance();
        TopFirst = TokenInteger(1092);
        Advance();
    }
}

void TEmberSQLSelect::ParseSelectList() {
    // The kind test keeps a quoted '*' from counting as the star. The star ends the list: in
    // SELECT *, a the comma is left over and ParseFrom raises 1014. SelectItems stays empty in
    // this case.
    if (AtText("*") && AtKind(tktString)) {
        SelectAll = true;
        NextToken();
        return;
    }
    ParseSelectItem();
    while (AtKind(tktComma)) {
        Advance();
        ParseSelectItem();
    }
}

void TEmberSQLSelect::ParseSelectItem() {
    TETblSelectListItem item;
    // t.* is no value expression: read it here.
    const std::int32_t start = GetPosition();
    // This looks up to three tokens ahead. For T.* all three match and the item is complete; for
    // T.Name the third is no star, so the cursor returns to T and ParseValue reads the whole value
    // from its start.
    if (NameOrKeywordKinds().Contains(Token.Kind)) {
        const std::string qualifier = Token.Text;
        if (NextToken() && AtKind(tktDot) && NextToken() && AtKind(tktString) && Token.Text == "*") {
            item.TableName = qualifier;
            item.FieldName.assign(1, '*');  // (g++ 12 warns falsely on assigning the literal)
            item.AllColumns = true;
            NextToken();
        } else {
            SetPosition(start);
        }
    }
    if (!item.AllColumns) {
        auto e = ParseValue();
        if (e == nullptr) RaiseTokenError(1090);
        // A plain column is kept by name and its expression is dropped at the end of this block.
        // Anything else is kept as an expression, with the item holding a raw pointer and
        // itemExpressions_ the ownership.
        if (e->IsField()) {
            e->GetFieldName(item.TableName, item.FieldName);
        } else {
            item.IsExpression = true;
            // The pointer is taken before e is moved from; growth of the vector later moves the
            // owners, not the expression.
            item.Expression = e.get();
            itemExpressions_.push_back(std::move(e));
        }
    }
    // In SELECT Price Cost FROM ..., Cost becomes the alias of Price even without AS. NameKinds
    // must therefore not admit reserved words, or FROM would be swallowed as an alias.
    if (AtWord(rwAS)) {
        AdvanceTo(NameKinds(), 1010);
        item.Alias = Token.Text;
        NextToken();
    } else if (NameKinds().Contains(Token.Kind)) {
        item.Alias = Token.Text;
        NextToken();
    }
    SelectItems.push_back(std::move(item));
}

void TEmberSQLSelect::ParseInto() {
    if (!AtWord(rwINTO)) return;
    AdvanceTo(NameOrKeywordKinds(), 1012);
    if (AtWord(rwMEMORY)) {
        InMemory = true;
        AdvanceTo(NameOrKeywordKinds(), 1012);
    }
    // The first name is taken for the table until a dot shows it was the database: INTO Sales.Copy
    // ends with IntoDatabaseName Sales and IntoTableName Copy. A non-empty IntoTableName is what
    // makes Execute copy the result.
    IntoTableName = Token.Text;
    NextToken();
    if (AtKind(tktDot)) {
        IntoDatabaseName = std::move(IntoTableName);
        AdvanceTo(NameKinds(), 1012);
        IntoTableName = Token.Text;
        NextToken();
    }
}

void TEmberSQLSelect::ParseFrom() {
    if (AtEnd()) RaiseEnd(1008);
    if (!AtWord(rwFROM)) RaiseTokenError(1014);
    // AdvanceTo admits just the token kinds ParseTableReference can start with, which is why its
    // result can be ignored below and no null reference enters FromList.
    const TTokenTypes starts = NameOrKeywordKinds() + TTokenTypes{tktLeftParenthesis};
    AdvanceTo(starts, 1015);
    for (;;) {
        std::unique_ptr<TETblTableReference> ref;
        // Joins bind tighter than commas: FROM a, b JOIN c ON ... gives two entries, a and the
        // join of b and c.
        ParseTableReference(ref);
        FromList.push_back(std::move(ref));
        if (!AtKind(tktComma)) break;
        AdvanceTo(starts, 1016);
    }
}

// On False the cursor has not moved and ref is untouched, so the caller can raise the error code
// that fits its place.
bool TEmberSQLSelect::ParseTableReference(std::unique_ptr<TETblTableReference>& ref, bool withJoins) {
    // The right operand of a join and a parenthesised reference are read by
    // recursion: bound it.
    const TNesting nesting(refNesting_, kMaxReferenceNesting, Token, "Table reference");
    if (NameOrKeywordKinds().Contains(Token.Kind)) {
        ref = std::make_unique<TETblTableReference>();
        if (AtWord(rwMEMORY)) {
            ref->InMemory = true;
            AdvanceTo(NameOrKeywordKinds(), 1015);
        }
        ref->TableName = Token.Text;
        NextToken();
        if (AtKind(tktDot)) {
            ref->DatabaseName = std::move(ref->TableName);
            AdvanceTo(NameOrKeywordKinds(), 1015);
            ref->TableName = Token.Text;
            NextToken();
        }
        // Without AS, reserved words are not accepted as an alias, so that JOIN, WHERE or PASSWORD
        // after the table name stays for the code that reads it.
        if (AtWord(rwAS)) {
            AdvanceTo(NameKinds(), 1018);
            ref->Alias = Token.Text;
            NextToken();
        } else if (AtKind(tktString) || AtKind(tktBracketedString)) {
            ref->Alias = Token.Text;
            NextToken();
        }
        if (AtWord(rwPASSWORD)) {
            AdvanceTo(TTokenTypes{tktQuotedString}, 1058);
            ref->Password = Token.Text;
            NextToken();
        }
    } else if (AtKind(tktLeftParenthesis)) {
        Advance();
        // Joins inside the parentheses belong to the inner reference and are read whatever
        // withJoins says; withJoins governs those after the closing parenthesis.
        if (!ParseTableReference(ref)) RaiseTokenError(1022);
        if (AtKind(tktRightParenthesis)) NextToken();
    } else {
        return false;
    }
    if (withJoins) ParseJoins(ref);
    return true;
}

// For "a JOIN b ON x JOIN c ON y", the right operand b stops at ON, which is no join word; x goes
// to the first join, ref becomes (a, b), and the next round makes it ((a, b), c) with y.
void TEmberSQLSelect::ParseJoins(std::unique_ptr<TETblTableReference>& ref) {
    auto atJoinWord = [this] {
        // OUTER is listed although it cannot begin a join: "a OUTER JOIN b" then enters the loop
        // and fails with 1024 instead of ending the FROM clause quietly.
        return AtWord(rwCROSS) || AtWord(rwNATURAL) || AtWord(rwINNER) || AtWord(rwLEFT) || AtWord(rwRIGHT) ||
               AtWord(rwFULL) || AtWord(rwOUTER) || AtWord(rwJOIN);
    };
    const TTokenTypes keyword{tktReservedWord};
    while (atJoinWord()) {
        std::uint8_t joinType = jtInner;
        bool natural = false;
        if (AtWord(rwCROSS)) {
            joinType = jtCross;
            AdvanceTo(keyword, 1026);
        } else {
            if (AtWord(rwNATURAL)) {
                natural = true;
                AdvanceTo(keyword, 1025);
            }
            bool outerMayFollow = natural;
            if (AtWord(rwINNER)) {
                joinType = jtInner;
                outerMayFollow = false;
                AdvanceTo(keyword, 1027);
            } else if (AtWord(rwLEFT)) {
                joinType = jtLeft;
                outerMayFollow = true;
                AdvanceTo(keyword, 1028);
            } else if (AtWord(rwRIGHT)) {
                joinType = jtRight;
                outerMayFollow = true;
                AdvanceTo(keyword, 1029);
            } else if (AtWord(rwFULL)) {
                joinType = jtFull;
                outerMayFollow = true;
                AdvanceTo(keyword, 1030);
            }
            if (outerMayFollow && AtWord(rwOUTER)) AdvanceTo(keyword, 1031);
        }
        if (!AtWord(rwJOIN)) RaiseExpected(1024, "JOIN");
        Advance();
        // The right operand of a join that takes an ON or USING may be a
        // join itself («a JOIN b JOIN c ON b.k = c.k ON a.k = b.k»); a CROSS
        // or NATURAL join takes none, so the joins after its right table
        // apply to the join so far, as SQL reads them.
        std::unique_ptr<TETblTableReference> right;
        if (!ParseTableReference(right, joinType != jtCross && !natural)) RaiseTokenError(1032);

        std::unique_ptr<TETblExpression> on;
        std::vector<std::string> usingFields;
        // Both are optional; without them the join has a null condition and no USING fields, which
        // BuildAO allows for.
        if (AtWord(rwON)) on = ParseOn();
        else if (AtWord(rwUSING)) ParseUsing(usingFields);
        ref->MakeJoin(std::move(right), joinType, std::move(on), std::move(usingFields), natural);
    }
}

std::unique_ptr<TETblExpression> TEmberSQLSelect::ParseOn() {
    NextToken();
    return ParseAliasedCondition();
}

void TEmberSQLSelect::ParseUsing(std::vector<std::string>& fields) {
    Advance();
    if (!AtKind(tktLeftParenthesis)) RaiseExpected(1033, "(");
    Advance();
    ParseNameList(fields);
    if (AtKind(tktRightParenthesis)) NextToken();
}

std::unique_ptr<TETblExpression> TEmberSQLSelect::ParseAliasedCondition() {
    auto e = ParseConditionHere();
    // With SELECT Price * 2 AS Cost ... WHERE Cost > 10, Cost is matched to the select item here.
    // The tables' columns are not known yet, so BuildAO later gives precedence to a real column of
    // that name through PreferInputColumns.
    if (!SelectAll) e->ResolveSelectListAliases(SelectItems);
    return e;
}

void TEmberSQLSelect::ParseWhere() {
    if (!AtWord(rwWHERE)) return;
    NextToken();
    Where = ParseAliasedCondition();
}

void TEmberSQLSelect::ParseGroupBy() {
    if (!AtWord(rwGROUP)) return;
    Advance();
    if (!AtWord(rwBY)) RaiseExpected(1063, "BY");
    Advance();
    ParseFieldReferenceList(GroupBy);
}

// No GROUP BY is required before it; BuildAO then treats the whole input as one group.
void TEmberSQLSelect::ParseHaving() {
    if (!AtWord(rwHAVING)) return;
    NextToken();
    Having = ParseAliasedCondition();
}

void TEmberSQLSelect::ParseOrderBy() {
    if (!AtWord(rwORDER)) return;
    Advance();
    if (!AtWord(rwBY)) RaiseExpected(1045, "BY");
    Advance();
    ParseSortItem();
    while (AtKind(tktComma)) {
        AdvanceTo(NameOrKeywordKinds(), 1046);
        ParseSortItem();
    }
}

// Names are stored unchecked; ApplyOrderBy looks them up and raises 1051 for an unknown one.
// T.Name DESC first puts T in FieldName, then shifts it to TableName when the dot is seen.
void TEmberSQLSelect::ParseSortItem() {
    if (!NameOrKeywordKinds().Contains(Token.Kind)) RaiseTokenError(1049);
    TETblSortItem item;
    item.FieldName = Token.Text;
    NextToken();
    if (AtKind(tktDot)) {
        AdvanceTo(NameOrKeywordKinds(), 1050);
        item.TableName = std::move(item.FieldName);
        item.FieldName = Token.Text;
        NextToken();
    }
    if (AtWord(rwASC) || AtWord(rwDESC)) {
        item.Descending = AtWord(rwDESC);
        NextToken();
    }
    OrderBy.push_back(std::move(item));
}

}  // namespace ember
