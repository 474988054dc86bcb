// The recursive-descent parser of conditions and value expressions.
//
// Every construct is read in one pass: an operand is parsed once and the
// token after it decides which predicate it belongs to, so the work grows
// with the length of the text. The one place that looks again is a condition
// that begins with "(": it is read as a parenthesized condition first and,
// when that fails, as a predicate whose first operand is parenthesized
// («(a + b) > 3»). Nesting is bounded, so a hostile text ends in an error
// instead of exhausting the stack.
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "sql/ETblExpr.h"
#include "storage/ETblError.h"
#include "storage/ETblValueOps.h"

#include <limits>
#include <optional>

namespace ember {

using namespace rtl;  // the field-type codes

namespace {

// Levels of parentheses, NOTs and function arguments one expression may
// nest; each level costs a few stack frames.
constexpr std::int32_t kMaxNesting = 256;

// Tells an operator token from a name: one character outside the set is enough to make it a name,
// so "<=" is an operator and "a+" is not. FieldReference relies on this to keep a stray "+" or "*"
// from being read as a column. An empty text is not an operator.
bool IsOperatorText(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (std::string_view("<>=+-*/|:").find(c) == std::string_view::npos) return false;
    return true;
}

// Parses one expression held by E, reading tokens through it and returning node trees. A value
// method returns nullptr when no value stands here and raises when a construct has clearly begun
// but is broken. Predicate follows the same convention, while the condition methods above it turn
// nullptr into an error, so what they return is not null.
class Steps {
public:
    explicit Steps(TETblExpression& e) : E(e), T(e.Token) {}

    std::unique_ptr<TETblExprNode> Condition();
    std::unique_ptr<TETblExprNode> ValueExpression();

private:
    TETblExpression& E;
    // A reference to E.Token, so NextToken and SetPosition change what T shows. Text needed after
    // a step must be copied out first.
    TToken& T;  // the parser's copy of the current token
    // Shared by the live Nest guards. It counts open recursion levels, not nodes, and falls back
    // as the guards go out of scope, also when an exception passes through.
    std::int32_t nesting_ = 0;

    // --- tokens ---
    bool At(std::string_view text) const { return T.Kind == tktString && T.Text == text; }
    bool AtWord(std::uint8_t word) const { return TEmberLexer::IsReservedWord(T, word); }
    bool AtKind(TTokenType k) const { return T.Kind == k; }
    void Next() { E.NextToken(); }
    std::int32_t Mark() const { return E.GetPosition(); }
    // Callers read T straight after this call, so it has to bring back the token that was current
    // at the mark as well as the position.
    void Back(std::int32_t pos) { E.SetPosition(pos); }
    [[noreturn]] void Fail(std::int32_t code) const { E.RaiseTokenError(code); }
    [[noreturn]] void FailArgument(std::int32_t code, std::string_view function) const {
        throw ETblException(code, {std::string(function), T.Line, T.Column});
    }
    [[noreturn]] void FailExpected(std::int32_t code, std::string_view expected) const {
        throw ETblException(code, {std::string(expected), T.Text, T.Line, T.Column});
    }
    void Expect(TTokenType kind, std::int32_t code) {
        if (!AtKind(kind)) Fail(code);
        Next();
    }

    // One more level of nesting for the lifetime of the guard.
    struct Nest {
        Steps& s;
        explicit Nest(Steps& st) : s(st) {
            // The 256th level is still accepted and the 257th raises. The count is taken back by
            // hand before the throw because a destructor does not run for an object whose
            // constructor failed. The error is a plain Exception, so the ETblException handlers in
            // PrimaryCondition let it through and do not try a second reading.
            if (++s.nesting_ > kMaxNesting) {
                --s.nesting_;
                throw Exception(Format("Expression nested too deeply at line %d, column %d",
                                       {s.T.Line, s.T.Column}));
            }
        }
        ~Nest() { --s.nesting_; }
    };
    // Limits the height of the built tree, which Nest cannot see: a / b / c / d is read in a loop
    // at one nesting level, yet each division puts the previous one beneath it. The token passed
    // in gives the error its position.
    static std::unique_ptr<TETblExprNode> Checked(std::unique_ptr<TETblExprNode> n, const TToken& at) {
        if (n->Height > ETblMaxExprHeight)
            throw Exception(Format("Expression nested too deeply at line %d, column %d", {at.Line, at.Column}));
        return n;
    }

    // --- conditions ---
    std::unique_ptr<TETblExprNode> AndCondition();
    std::unique_ptr<TETblExprNode> NotCondition();
    std::unique_ptr<TETblExprNode> IsCondition();
    std::unique_ptr<TETblExprNode> PrimaryCondition();
    std::unique_ptr<TETblExprNode> Predicate();
    std::optional<std::uint8_t> ComparisonOperator() const;

    // --- values ---
    std::unique_ptr<TETblExprNode> Term();
    std::unique_ptr<TETblExprNode> Factor();
    std::unique_ptr<TETblExprNode> Primary();
    std::unique_ptr<TETblExprNode> Literal();
    std::unique_ptr<TETblExprNode> FieldReference();
    std::unique_ptr<TETblExprNode> Aggregate();
    std::unique_ptr<TETblExprNode> Cast();
    std::unique_ptr<TETblExprNode> StringFunction();
    std::unique_ptr<TETblExprNode> Substring();
    std::unique_ptr<TETblExprNode> Length();
    std::unique_ptr<TETblExprNode> Pos();
    std::unique_ptr<TETblExprNode> DateFunction();
    std::unique_ptr<TETblExprNode> DateConversion();
    std::unique_ptr<TETblExprNode> LastAutoInc();
    // A function argument: a value expression, or nullptr.
    std::unique_ptr<TETblExprNode> Argument() { return ValueExpression(); }
};

// Moves the operands into a new node in the order they were read. That order matters for joined
// texts and for the way the chain is evaluated.
template <class N>
std::unique_ptr<TETblExprNode> NodeOf(std::uint8_t op, std::vector<std::unique_ptr<TETblExprNode>> operands) {
    auto n = std::make_unique<N>(op);
    for (auto& o : operands) n->Add(std::move(o));
    return n;
}

// --- conditions ---------------------------------------------------------------------

std::unique_ptr<TETblExprNode> Steps::Condition() {
    Nest nest(*this);
    auto first = AndCondition();
    // Mostly a condition has no OR (and a conjunct no AND): no list then.
    if (!AtWord(rwOR)) return first;
    std::vector<std::unique_ptr<TETblExprNode>> operands;
    operands.push_back(std::move(first));
    while (AtWord(rwOR)) {
        Next();
        operands.push_back(AndCondition());
    }
    // A chain of ORs is one node: the same truth value as the nested form,
    // without one level per operand.
    return NodeOf<TETblExprNodeBoolean>(eopOr, std::move(operands));
}

// Collects a AND b AND c as one node with three operands. A parenthesized conjunction arrives as a
// single operand and stays a node of its own; ParseCondition opens such nodes at the root.
std::unique_ptr<TETblExprNode> Steps::AndCondition() {
    auto first = NotCondition();
    if (!AtWord(rwAND)) return first;
    std::vector<std::unique_ptr<TETblExprNode>> operands;
    operands.push_back(std::move(first));
    while (AtWord(rwAND)) {
        Next();
        operands.push_back(NotCondition());
    }
    return NodeOf<TETblExprNodeBoolean>(eopAnd, std::move(operands));
}

std::unique_ptr<TETblExprNode> Steps::NotCondition() {
    if (!AtWord(rwNOT)) return IsCondition();
    // A run of NOTs calls this method again without passing through Condition, so it needs its own
    // guard. Taking it after the test for NOT keeps a plain condition from using up a level.
    Nest nest(*this);
    Next();
    auto n = std::make_unique<TETblExprNodeBoolean>(eopNot);
    // The operand includes a following IS, so NOT a = 1 IS TRUE negates the result of the IS test
    // and not the comparison.
    n->Add(NotCondition());
    return n;
}

// Applies IS [NOT] TRUE, FALSE or UNKNOWN to a finished condition. IS NULL after a value does not
// get this far, since Predicate has already consumed it.
std::unique_ptr<TETblExprNode> Steps::IsCondition() {
    auto operand = PrimaryCondition();
    if (!AtWord(rwIS)) return operand;
    bool negated = false;
    // A statement that ends right after IS is reported as ended, apart from the errors below for a
    // wrong word in that place.
    if (!E.NextToken()) throw ETblException(1008, {T.Line});
    if (AtWord(rwNOT)) {
        negated = true;
        if (!E.NextToken()) throw ETblException(1008, {T.Line});
        if (T.Kind != tktReservedWord) Fail(1043);
    } else if (T.Kind != tktReservedWord) {
        Fail(1042);
    }
    std::uint8_t op;
    if (AtWord(rwTRUE)) op = eopIsTrue;
    else if (AtWord(rwFALSE)) op = eopIsFalse;
    else if (AtWord(rwUNKNOWN)) op = negated ? eopIsNotNull : eopIsNull;
    else FailExpected(1044, "TRUE, FALSE or UNKNOWN");
    Next();
    // IS [NOT] TRUE and IS [NOT] FALSE are two-valued: an unknown operand is
    // neither TRUE nor FALSE, so IS NOT TRUE of NULL is TRUE.
    auto n = std::make_unique<TETblExprNodeBoolean>(op);
    n->Add(std::move(operand));
    // eopIsNotNull already carries the negation, and wrapping it again would reverse it. For
    // example, IS NOT UNKNOWN returns here, but IS NOT FALSE goes on and becomes NOT(IS FALSE).
    if (!negated || op == eopIsNotNull) return n;
    auto notNode = std::make_unique<TETblExprNodeBoolean>(eopNot);
    notNode->Add(std::move(n));
    return notNode;
}

std::unique_ptr<TETblExprNode> Steps::PrimaryCondition() {
    if (AtKind(tktLeftParenthesis)) {
        const std::int32_t start = Mark();
        // With (a + b) > 3 the inner Condition reads a + b, finds ")" where a predicate needs an
        // operator, and raises 1041. The handler goes back to "(" and Predicate then reads the
        // parentheses as part of its first operand.
        try {
            Next();
            auto c = Condition();
            Expect(tktRightParenthesis, 2111);
            return c;
        } catch (const ETblException&) {
            // Not a parenthesized condition: perhaps a predicate whose first
            // operand is parenthesized. When that fails too, the first error
            // is the one that explains the text.
            const std::exception_ptr first = std::current_exception();
            Back(start);
            std::unique_ptr<TETblExprNode> p;
            try {
                p = Predicate();
            } catch (const ETblException&) {
            }
            // A null p covers both ways the second reading can fail: an exception swallowed above,
            // or Predicate finding no match.
            if (p) return p;
            std::rethrow_exception(first);
        }
    }
    auto p = Predicate();
    // Predicate has moved back to its start before returning nullptr, so the current token is
    // again the one where the predicate should have begun.
    if (!p) Fail(1041);
    return p;
}

std::optional<std::uint8_t> Steps::ComparisonOperator() const {
    // A quoted '=' has another token kind, so a literal with the text of an operator is not taken
    // for one.
    if (T.Kind != tktString) return std::nullopt;
    if (T.Text == "=") return eopEqual;
    if (T.Text == "<>") return eopNotEqual;
    if (T.Text == ">") return eopGreater;
    if (T.Text == "<") return eopLess;
    if (T.Text == ">=") return eopGreaterEqual;
    if (T.Text == "<=") return eopLessEqual;
    return std::nullopt;
}

// Reads the first value, then branches on the token after it. A form that does not fit ends in
// fail(), which restores the position and returns nullptr, so the caller can try another reading
// or raise. Errors raised inside a function call or a parenthesis still pass through.
std::unique_ptr<TETblExprNode> Steps::Predicate() {
    const std::int32_t start = Mark();
    auto fail = [&]() -> std::unique_ptr<TETblExprNode> {
        Back(start);
        return nullptr;
    };
    auto value = ValueExpression();
    if (!value) return fail();
    if (auto op = ComparisonOperator()) {
        // One comparison makes a predicate: in a = b = c the second "=" is left unread for the
        // caller.
        Next();
        auto right = ValueExpression();
        if (!right) return fail();
        auto n = std::make_unique<TETblExprNodeComparison>(*op);
        n->Add(std::move(value)).Add(std::move(right));
        return n;
    }
    // This is the NOT between a value and LIKE, BETWEEN or IN; a leading NOT belongs to
    // NotCondition. It selects a negated operator code and adds no NOT node.
    bool negated = false;
    if (AtWord(rwNOT)) {
        negated = true;
        Next();
    }
    if (AtWord(rwLIKE)) {
        Next();
        auto pattern = ValueExpression();
        if (!pattern) return fail();
        auto n = std::make_unique<TETblExprNodeBoolean>(negated ? eopNotLike : eopLike);
        n->Add(std::move(value)).Add(std::move(pattern));
        return n;
    }
    if (AtWord(rwBETWEEN)) {
        Next();
        auto low = ValueExpression();
        // The AND that separates the bounds must be consumed here, or AndCondition would take it
        // for a conjunction. In a BETWEEN 1 AND 5 AND b = 2 the first AND is read here and the
        // second is left to AndCondition.
        if (!low || !AtWord(rwAND)) return fail();
        Next();
        auto high = ValueExpression();
        if (!high) return fail();
        auto n = std::make_unique<TETblExprNodeBoolean>(negated ? eopNotBetween : eopBetween);
        n->Add(std::move(value)).Add(std::move(low)).Add(std::move(high));
        return n;
    }
    if (AtWord(rwIN)) {
        Next();
        if (!AtKind(tktLeftParenthesis)) return fail();
        Next();
        auto n = std::make_unique<TETblExprNodeBoolean>(negated ? eopNotIn : eopIn);
        n->Add(std::move(value));
        // At the end of the text ValueExpression returns nullptr, so an unclosed list ends in
        // fail() and does not loop. A comma just before ")" is accepted, since the loop test then
        // sees the parenthesis.
        while (!AtKind(tktRightParenthesis)) {
            auto item = ValueExpression();
            if (!item) return fail();
            n->Add(std::move(item));
            if (AtKind(tktComma)) Next();  // the comma may be left out
        }
        // The tested value is child 0, so fewer than two children means an empty list, and x IN ()
        // is refused.
        if (n->Children.size() < 2) return fail();
        Next();
        return n;
    }
    // NOT was read but none of LIKE, BETWEEN or IN follows, so this is not a predicate.
    if (negated) return fail();
    if (AtWord(rwIS)) {
        const std::int32_t is = Mark();
        Next();
        bool notNull = false;
        if (AtWord(rwNOT)) {
            notNull = true;
            Next();
        }
        if (AtWord(rwNULL)) {
            Next();
            auto n = std::make_unique<TETblExprNodeBoolean>(notNull ? eopIsNotNull : eopIsNull);
            n->Add(std::move(value));
            return n;
        }
        // Going back to IS itself, and not to the predicate's start, keeps the value already read.
        // TRUE IS NOT FALSE passes the constant test below and IsCondition then finds IS as the
        // current token.
        Back(is);  // IS TRUE, FALSE or UNKNOWN: the condition's affair
    }
    // A Boolean constant stands as a predicate of its own.
    auto* k = dynamic_cast<TETblExprNodeConst*>(value.get());
    // A bare column fails this test, and so does a bare NULL, whose type is 0 and not Boolean.
    if (k != nullptr && k->Value.DataType == ftBoolean) return value;
    return fail();
}

// --- value expressions ---------------------------------------------------------------

// A term that is a text by its form (a string literal or a string function),
// which makes "+" a joining of texts.
bool IsTextTerm(TETblExprNode& n) {
    // Judged by form alone, as column types are not consulted: name + 'x' is a joining, while
    // first + last is built as an addition.
    if (auto* k = dynamic_cast<TETblExprNodeConst*>(&n)) return k->Value.DataType == ftString || k->Value.DataType == ftWideString;
    if (n.Op == eopToString) return true;
    // LENGTH and POS share the node class of the string functions but yield integers, so they must
    // not turn a sum into a joining. A parenthesized joining is itself such a node and counts as
    // text.
    return dynamic_cast<TETblExprNodeStringFunction*>(&n) != nullptr && n.Op != eopLength && n.Op != eopPos;
}

// Reads a chain of terms linked by "+", "-" or "||" into one flat node. On failure it goes back to
// its own start, which lets Term and Primary return nullptr without restoring the position in each
// case.
std::unique_ptr<TETblExprNode> Steps::ValueExpression() {
    Nest nest(*this);
    const std::int32_t start = Mark();
    auto first = Term();
    if (!first) {
        Back(start);
        return nullptr;
    }
    // Mostly a value is one term (a literal, a parameter, a column): no list.
    if (!At("+") && !At("-") && !At("||")) return first;
    std::vector<std::unique_ptr<TETblExprNode>> terms;
    // Settled for the whole chain, not per operator: one text term or one "||" anywhere makes a
    // single eopConcat node, so 1 + 2 + 'x' becomes a joining of three terms.
    bool joining = IsTextTerm(*first);
    terms.push_back(std::move(first));
    while (At("+") || At("-") || At("||")) {
        const bool minus = At("-");
        joining = joining || At("||");
        // Copied before Next, because T will by then show a later token and the height error
        // should point at the operator.
        const TToken at = T;
        Next();
        auto t = Term();
        if (!t) {
            // An operator with no term after it, as in a +, discards the whole value and not just
            // the operator.
            Back(start);
            return nullptr;
        }
        joining = joining || IsTextTerm(*t);
        if (minus) {
            // a - b is a + (-b)
            auto neg = std::make_unique<TETblExprNodeArithmetic>(eopNegate);
            neg->Add(std::move(t));
            t = Checked(std::move(neg), at);
        }
        terms.push_back(std::move(t));
    }
    if (joining) return NodeOf<TETblExprNodeStringFunction>(eopConcat, std::move(terms));
    // Because subtraction became negation, the order of a mixed chain survives in a flat list: 10
    // - 3 + 2 holds the terms 10, -3 and 2, which add up to 9.
    return NodeOf<TETblExprNodeArithmetic>(eopAdd, std::move(terms));
}

// Works from left to right. a * b * c is one node with three factors, a / b * c is MUL(DIV(a, b),
// c), and a * b / c is DIV(MUL(a, b), c). When a factor is missing the position is left where it
// is, and ValueExpression restores it.
std::unique_ptr<TETblExprNode> Steps::Term() {
    auto left = Factor();
    if (!left) return nullptr;
    bool product = false;  // left is a product built here, open for more factors
    while (At("*") || At("/")) {
        const bool divide = At("/");
        const TToken at = T;
        Next();
        auto right = Factor();
        if (!right) return nullptr;
        if (!divide && product) {
            left->Add(std::move(right));
        } else {
            auto n = std::make_unique<TETblExprNodeArithmetic>(divide ? eopDivide : eopMultiply);
            n->Add(std::move(left)).Add(std::move(right));
            left = Checked(std::move(n), at);
        }
        // A division closes the product: a factor added to the old node after it would be
        // multiplied in the wrong place. So 8 / 4 * 2 starts a new product above the division and
        // gives 4.
        product = !divide;
    }
    return left;
}

// The sign binds tighter than "*", so -a * b is (-a) * b. It is followed by Primary and not by
// another Factor, so one sign is accepted per factor: a - -b is a value, --a is not. A plus adds
// no node.
std::unique_ptr<TETblExprNode> Steps::Factor() {
    if (At("+") || At("-")) {
        const bool minus = At("-");
        const std::int32_t start = Mark();
        Next();
        auto p = Primary();
        if (!p) {
            Back(start);
            return nullptr;
        }
        if (!minus) return p;
        auto n = std::make_unique<TETblExprNodeArithmetic>(eopNegate);
        n->Add(std::move(p));
        return n;
    }
    return Primary();
}

// Tries the forms that their first token identifies and leaves the rest to FieldReference. Literal
// goes first because NULL, TRUE and FALSE are reserved words too.
std::unique_ptr<TETblExprNode> Steps::Primary() {
    if (auto n = Literal()) return n;
    if (AtKind(tktLeftParenthesis)) {
        const std::int32_t start = Mark();
        Next();
        auto inner = ValueExpression();
        if (!inner) {
            Back(start);
            return nullptr;
        }
        // Once a value has been read inside the parentheses a missing ")" raises. Inside a
        // condition that error may be caught by PrimaryCondition, which then tries its other
        // reading.
        Expect(tktRightParenthesis, 2111);
        return inner;
    }
    if (T.Kind == tktReservedWord) {
        switch (T.ReservedWord) {
        case rwCOUNT:
        case rwSUM:
        case rwAVG:
        case rwMIN:
        case rwMAX: return Aggregate();
        case rwCAST: return Cast();
        case rwUPPER:
        case rwLOWER:
        case rwTRIM:
        case rwLTRIM:
        case rwRTRIM: return StringFunction();
        case rwSUBSTRING: return Substring();
        case rwLENGTH: return Length();
        case rwPOS:
        case rwPOSITION: return Pos();
        case rwSYSDATE:
        case rwNOW:
        case rwCURRENT_TIMESTAMP:
        case rwCURRENT_DATE:
        case rwCURRENT_TIME: return DateFunction();
        case rwTODATE:
        case rwTOSTRING: return DateConversion();
        case rwLASTAUTOINC: return LastAutoInc();
        // Other reserved words go on to FieldReference, which accepts one as a table name before a
        // dot.
        default: break;
        }
    }
    return FieldReference();
}

// Consumes the token when it is a literal and leaves the position alone when it is not, so Primary
// can go on testing the same token.
std::unique_ptr<TETblExprNode> Steps::Literal() {
    TETblValue v;
    switch (T.Kind) {
    case tktInt: {
        if (T.Text.empty()) {
            SetNullValue(v, ftInteger);  // a NULL parameter
            break;
        }
        // Beyond 32 bits a number (a file size, a LargeInt parameter) is a
        // LargeInt; beyond 64 bits it raises the conversion error.
        const std::int64_t n = StrToInt64(T.Text);
        // 2147483647 becomes an Integer and 2147483648 a LargeInt.
        if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
            SetIntegerValue(v, static_cast<std::int32_t>(n));
        else SetLargeIntValue(v, n);
        break;
    }
    case tktFloat: {
        if (T.Text.empty()) {
            SetNullValue(v, ftFloat);
            break;
        }
        TFormatSettings dot;  // "." whatever the user's setting
        dot.DecimalSeparator = '.';
        SetFloatValue(v, StrToFloat(T.Text, dot));
        break;
    }
    case tktQuotedString: {
        // An empty wide text takes the narrow path below and yields an empty String constant.
        if (!T.WideText.empty()) {
            SetWideStringValue(v, T.WideText);
            break;
        }
        // The node takes this copy of the text: the next token replaces it
        // anyway. Past the statement's end the token stays as it was (and
        // shows in messages), so it gets its text back there.
        std::string text = std::move(T.Text);
        if (!E.NextToken()) T.Text = text;
        return std::make_unique<TETblExprNodeConst>(std::move(text));
    }
    case tktReservedWord:
        // Type 0 marks a NULL without a type, which the string functions treat as an empty String.
        if (AtWord(rwNULL)) SetNullValue(v, 0);
        else if (AtWord(rwTRUE) || AtWord(rwFALSE)) SetBooleanValue(v, AtWord(rwTRUE));
        else return nullptr;
        break;
    default: return nullptr;
    }
    // Shared by the branches that filled v. The plain string branch has already moved on and
    // returned, so it must not come through here.
    Next();
    return std::make_unique<TETblExprNodeConst>(std::move(v));
}

// Reads name or table.name and returns nullptr, with the position restored, for anything else.
std::unique_ptr<TETblExprNode> Steps::FieldReference() {
    auto isName = [&] {
        return T.Kind == tktBracketedString || T.Kind == tktReservedWord ||
               (T.Kind == tktString && !IsOperatorText(T.Text));
    };
    if (!isName()) return nullptr;
    const std::int32_t start = Mark();
    std::string table;
    std::string name = T.Text;
    bool reserved = T.Kind == tktReservedWord;
    Next();
    if (AtKind(tktDot)) {
        Next();
        if (!isName()) {
            Back(start);
            return nullptr;
        }
        table = std::move(name);
        name = T.Text;
        reserved = T.Kind == tktReservedWord;
        Next();
    }
    // A reserved word may name the table but not the column, unless it stands in brackets and so
    // has another token kind. A name before "(" looks like a call of an unknown function, so it is
    // refused and not read as a column.
    if (reserved || AtKind(tktLeftParenthesis)) {
        Back(start);
        return nullptr;
    }
    return std::make_unique<TETblExprNodeField>(std::move(name), std::move(table));
}

std::unique_ptr<TETblExprNode> Steps::Aggregate() {
    // The word and its text are saved before Next replaces the token: the first selects the
    // operator at the end, the second goes into the error message.
    const std::uint8_t word = T.ReservedWord;
    const std::string name = UpperCase(T.Text);
    Nest nest(*this);
    Next();
    if (word == rwCOUNT && AtKind(tktLeftParenthesis)) {
        const std::int32_t open = Mark();
        Next();
        if (At("*")) {
            Next();
            Expect(tktRightParenthesis, 2103);
            return std::make_unique<TETblExprNodeAggregated>(eopCountAll, false);
        }
        // Not COUNT(*), so the parenthesis is given back and the general path below reads it
        // again, together with a possible DISTINCT.
        Back(open);
    }
    // DISTINCT may stand before the parenthesis or inside it.
    bool distinct = false;
    if (AtWord(rwDISTINCT)) {
        distinct = true;
        Next();
    }
    Expect(tktLeftParenthesis, 2104);
    // Skipped when DISTINCT stood outside, so COUNT DISTINCT (DISTINCT a) fails for want of an
    // operand.
    if (!distinct && AtWord(rwDISTINCT)) {
        distinct = true;
        Next();
    }
    auto operand = Argument();
    if (!operand) FailArgument(2105, name);
    Expect(tktRightParenthesis, 2106);
    std::uint8_t op = eopCount;
    switch (word) {
    case rwSUM: op = eopSum; break;
    case rwAVG: op = eopAvg; break;
    case rwMIN: op = eopMin; break;
    case rwMAX: op = eopMax; break;
    default: break;
    }
    auto n = std::make_unique<TETblExprNodeAggregated>(op, distinct);
    n->Add(std::move(operand));
    return n;
}

// Accepts CAST(a AS type) and CAST(a, type). A missing parenthesis, operand or separator returns
// nullptr with the position restored; from the type name onwards mistakes raise.
std::unique_ptr<TETblExprNode> Steps::Cast() {
    const std::int32_t start = Mark();
    Nest nest(*this);
    Next();
    if (!AtKind(tktLeftParenthesis)) {
        Back(start);
        return nullptr;
    }
    Next();
    auto operand = Argument();
    if (!operand || !(AtKind(tktComma) || AtWord(rwAS))) {
        Back(start);
        return nullptr;
    }
    Next();
    // At the end of the text the type is 0, which is not in the list below and ends in the same
    // error as a type that cannot be cast to.
    const std::uint8_t type = T.Kind == tktNone ? std::uint8_t{0} : FieldTypeByName(T.Text);
    switch (type) {
    case ftString: case ftSmallint: case ftInteger: case ftWord: case ftBoolean: case ftFloat: case ftCurrency:
    case ftDate: case ftTime: case ftDateTime: case ftWideString: case ftLargeint: break;
    default: throw ETblException(2115, {std::string(FieldTypeName(type))});
    }
    Next();
    Expect(tktRightParenthesis, 2116);
    auto n = std::make_unique<TETblExprNodeCast>(type);
    n->Add(std::move(operand));
    return n;
}

std::unique_ptr<TETblExprNode> Steps::StringFunction() {
    // UPPER is the starting value, and the switch names the other four words that Primary sends
    // here.
    std::uint8_t op = eopUpper;
    switch (T.ReservedWord) {
    case rwLOWER: op = eopLower; break;
    case rwTRIM: op = eopTrim; break;
    case rwLTRIM: op = eopLTrim; break;
    case rwRTRIM: op = eopRTrim; break;
    default: break;
    }
    const std::string name = UpperCase(T.Text);
    Nest nest(*this);
    Next();
    Expect(tktLeftParenthesis, 2094);
    auto operand = Argument();
    if (!operand) throw ETblException(2096, {name, T.Text, T.Line, T.Column});
    Expect(tktRightParenthesis, 2095);
    auto n = std::make_unique<TETblExprNodeStringFunction>(op);
    n->Add(std::move(operand));
    return n;
}

// Accepts SUBSTRING(s, 2, 3) and SUBSTRING(s FROM 2 FOR 3). Without a length the node has two
// children, which evaluation takes as "to the end of the text".
std::unique_ptr<TETblExprNode> Steps::Substring() {
    Nest nest(*this);
    Next();
    Expect(tktLeftParenthesis, 2126);
    auto n = std::make_unique<TETblExprNodeStringFunction>(eopSubstring);
    auto s = Argument();
    if (!s) FailArgument(2127, "SUBSTRING");
    n->Add(std::move(s));
    if (!AtKind(tktComma) && !AtWord(rwFROM)) FailExpected(2128, ",' or 'from");
    Next();
    auto start = Argument();
    if (!start) FailArgument(2129, "SUBSTRING");
    n->Add(std::move(start));
    if (AtKind(tktComma) || AtWord(rwFOR)) {
        Next();
        // When no value follows the separator the node keeps two children, the same as when the
        // length is left out.
        if (auto length = Argument()) n->Add(std::move(length));
    } else if (!AtKind(tktRightParenthesis)) {
        FailExpected(2130, ")' or ',' or 'FOR");
    }
    Expect(tktRightParenthesis, 2131);
    return n;
}

// Reads an optional MEMORY, the table name and an optional PASSWORD with its text. No argument is
// an expression, so nothing recurses and no nesting guard is taken.
std::unique_ptr<TETblExprNode> Steps::LastAutoInc() {
    Next();
    Expect(tktLeftParenthesis, 2155);
    auto n = std::make_unique<TETblExprNodeSystem>();
    auto isName = [&] {
        return T.Kind == tktString || T.Kind == tktQuotedString || T.Kind == tktBracketedString ||
               T.Kind == tktReservedWord;
    };
    if (AtWord(rwMEMORY)) {
        n->InMemory = true;
        Next();
    }
    // A table name is required: without one there is nothing to read.
    if (AtKind(tktNone)) throw ETblException(1008, {T.Line});
    if (!isName()) Fail(2152);
    n->TableName = T.Text;
    Next();
    if (AtWord(rwPASSWORD)) {
        Next();
        if (!isName()) Fail(2153);
        n->Password = T.Text;
        Next();
    }
    Expect(tktRightParenthesis, 2154);
    return n;
}

std::unique_ptr<TETblExprNode> Steps::Length() {
    Nest nest(*this);
    Next();
    Expect(tktLeftParenthesis, 2137);
    auto s = Argument();
    if (!s) FailArgument(2138, "LENGTH");
    Expect(tktRightParenthesis, 2139);
    auto n = std::make_unique<TETblExprNodeStringFunction>(eopLength);
    n->Add(std::move(s));
    return n;
}

// Accepts POS(sub, s) and POSITION(sub IN s). The IN is free to act as a separator because
// ValueExpression stops there; Predicate is what reads IN lists. The sought text must be child 0,
// as evaluation reads it from there.
std::unique_ptr<TETblExprNode> Steps::Pos() {
    Nest nest(*this);
    Next();
    Expect(tktLeftParenthesis, 2132);
    auto sub = Argument();
    if (!sub) FailArgument(2134, "POS");
    if (!AtKind(tktComma) && !AtWord(rwIN)) FailExpected(2135, ",' or 'IN");
    Next();
    auto s = Argument();
    if (!s) FailArgument(2136, "POS");
    Expect(tktRightParenthesis, 2133);
    auto n = std::make_unique<TETblExprNodeStringFunction>(eopPos);
    n->Add(std::move(sub)).Add(std::move(s));
    return n;
}

std::unique_ptr<TETblExprNode> Steps::DateFunction() {
    // SYSDATE, NOW and CURRENT_TIMESTAMP share this operator.
    std::uint8_t op = eopNow;
    if (AtWord(rwCURRENT_DATE)) op = eopCurrentDate;
    else if (AtWord(rwCURRENT_TIME)) op = eopCurrentTime;
    Next();
    // NOW() reads as NOW.
    if (AtKind(tktLeftParenthesis)) {
        const std::int32_t open = Mark();
        Next();
        if (AtKind(tktRightParenthesis)) Next();
        else Back(open);
    }
    return std::make_unique<TETblExprNodeDateFunction>(op);
}

// TODATE "(" text "," 'format' ")" and TOSTRING "(" value ("," | FROM)
// 'format' ")"; the format is compiled once, here.
std::unique_ptr<TETblExprNode> Steps::DateConversion() {
    const bool toDate = AtWord(rwTODATE);
    Nest nest(*this);
    Next();
    Expect(tktLeftParenthesis, toDate ? 2142 : 2147);
    auto operand = Argument();
    if (!operand) FailArgument(toDate ? 2141 : 2148, toDate ? "ToDate" : "TOSTRING");
    // FROM is an alternative to the comma for TOSTRING but not for TODATE.
    if (!AtKind(tktComma) && (toDate || !AtWord(rwFROM))) FailExpected(toDate ? 2143 : 2149, ",");
    Next();
    // The format has to be a quoted literal because it is compiled during parsing, when no row
    // exists to supply a value.
    if (!AtKind(tktQuotedString)) Fail(2144);
    auto n = std::make_unique<TETblExprNodeDateFunction>(toDate ? eopToDate : eopToString);
    n->Formatter = std::make_unique<TDateFormater>(T.Text);
    n->Add(std::move(operand));
    Next();
    Expect(tktRightParenthesis, toDate ? 2145 : 2131);
    return n;
}

}  // namespace

// The old tree is dropped first, so a failed parse leaves Root empty. Parsing stops at the first
// token that does not belong to the condition and leaves it current for the caller.
void TETblExpression::ParseCondition() {
    Root.reset();
    if (!GetCurrentToken()) throw ETblException(1039, {Token.Line});
    Steps steps(*this);
    Root = steps.Condition();
    // Dissolve the parenthesized conjunctions among the root's operands, so
    // that every conjunct of «(a AND b) AND c» can be placed on its own.
    if (Root->Op == eopAnd) {
        std::vector<std::unique_ptr<TETblExprNode>> flat;
        for (auto& c : Root->Children) {
            if (c->Op == eopAnd) {
                // The operands are moved out and the emptied AND node goes away when the list is
                // replaced. One level is opened, in reading order: AND(AND(a, b), c) becomes
                // AND(a, b, c).
                for (auto& g : c->Children) flat.push_back(std::move(g));
            } else {
                flat.push_back(std::move(c));
            }
        }
        Root->Children = std::move(flat);
    }
}

void TETblExpression::ParseValueExpression() {
    Root.reset();
    if (!GetCurrentToken()) throw ETblException(1039, {Token.Line});
    Steps steps(*this);
    // Unlike a condition, a missing value does not raise here: Root is then null and the caller
    // has to test it.
    Root = steps.ValueExpression();
}

}  // namespace ember
