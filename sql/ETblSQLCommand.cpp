/*
 * Supplies the token-level steps that statement parsers build on, plus default behaviour for
 * running a statement and for keeping cursors. The helpers share Token, the parser's copy of the
 * token under the lexer's cursor: tests read it, the advancing helpers replace it, and the raising
 * helpers take text, line and column from it. Expressions are read by a separate parser on the
 * same lexer, so Token has to be reloaded before the next test.
 */
#include "sql/ETblSQLCommand.h"

#include "dataset/EmberDataset.h"

#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/SysUtils.h"
#include "storage/ETblError.h"

namespace ember {

std::unique_ptr<TEmberTable> TEmberQueryContext::TakeCursor(const std::string&, const std::string&, const std::string&,
                                                            const std::string&, const std::string&, bool) noexcept {
    return nullptr;
}

// The parameter owns the cursor, so it is destroyed when the call finishes and a later TakeCursor
// has nothing to hand out.
void TEmberQueryContext::ParkCursor(std::unique_ptr<TEmberTable> /*Cursor*/) noexcept {}

TEmberSQLCommand::TEmberSQLCommand(TEmberLexer* lexer) : TEmberParser(lexer) {}

void TEmberSQLCommand::Execute(TEmberQuery*, bool) {}

TEmberTable* TEmberSQLCommand::GetResultDataset() { return nullptr; }

void TEmberSQLCommand::RaiseExpected(std::int32_t code, std::string_view expected) const {
    throw ETblException(code, {std::string(expected), Token.Text, Token.Line, Token.Column});
}

void TEmberSQLCommand::RaiseEnd(std::int32_t code) const { throw ETblException(code, {Token.Line}); }

void TEmberSQLCommand::Advance(std::int32_t endCode) {
    if (!NextToken()) RaiseEnd(endCode);
}

// Running out of tokens is tested first, so a truncated statement reports endCode and a token of
// the wrong kind reports code.
void TEmberSQLCommand::AdvanceTo(TTokenTypes kinds, std::int32_t code, std::int32_t endCode) {
    Advance(endCode);
    if (!kinds.Contains(Token.Kind)) RaiseTokenError(code);
}

TEmberSQLCommand::TNesting::TNesting(std::int32_t& depth, std::int32_t limit, const TToken& at,
                                     std::string_view what)
    : depth_(depth) {
    // The check precedes the increment because a constructor that throws gets no destructor call;
    // the count stays balanced. With limit 3, three guards may be alive and a fourth raises.
    if (depth_ >= limit)
        throw rtl::Exception(rtl::Format("%s nested too deeply at line %d, column %d", {what, at.Line, at.Column}));
    ++depth_;
}

std::int32_t TEmberSQLCommand::TokenInteger(std::int32_t code) const {
    std::int32_t n = 0;
    if (Token.Kind != tktInt || !rtl::TryStrToInt(Token.Text, n)) RaiseTokenError(code);
    return n;
}

// The caller must have checked the first token's kind, since without MEMORY its text is taken as
// it stands. For MEMORY t PASSWORD 'x' ( the cursor ends on the parenthesis; without PASSWORD the
// password argument keeps its value.
void TEmberSQLCommand::ParseTargetTable(std::string& tableName, std::string& password, const TTargetCodes& codes) {
    if (AtWord(rwMEMORY)) {
        InMemory = true;
        AdvanceTo(NameOrKeywordKinds(), codes.AfterMemory);
    }
    tableName = Token.Text;
    Advance(codes.TableEnd);
    if (AtWord(rwPASSWORD)) {
        AdvanceTo(TTokenTypes{tktQuotedString}, codes.PasswordValue);
        password = Token.Text;
        Advance(codes.PasswordEnd);
    }
}

bool TEmberSQLCommand::PeekWord(std::uint8_t word) const {
    TToken next;
    return Lexer != nullptr && Lexer->PeekNextToken(next) && TEmberLexer::IsReservedWord(next, word);
}

void TEmberSQLCommand::CheckNoTokenLeft(std::int32_t code) {
    TToken next;
    if (Lexer != nullptr && Lexer->PeekNextToken(next)) throw ETblException(code, {next.Text, next.Line, next.Column});
}

std::unique_ptr<TETblExpression> TEmberSQLCommand::ParseValue() {
    // The expression parser would report the end without a line.
    if (AtEnd()) RaiseEnd(1039);
    auto e = std::make_unique<TETblExpression>(Lexer);
    e->ParseValueExpression();
    // Reloaded before the empty test, so Token matches the lexer's cursor even when nullptr is
    // returned.
    GetCurrentToken();
    if (e->IsEmpty()) return nullptr;
    return e;
}

std::unique_ptr<TETblExpression> TEmberSQLCommand::ParseConditionHere() {
    if (AtEnd()) RaiseEnd(1039);
    auto e = std::make_unique<TETblExpression>(Lexer);
    e->ParseCondition();
    GetCurrentToken();
    return e;
}

bool TEmberSQLCommand::ParseNameToken(std::string& Name) {
    if (!NameKinds().Contains(Token.Kind)) return false;
    Name = Token.Text;
    NextToken();
    return true;
}

void TEmberSQLCommand::ParseNameList(std::vector<std::string>& List) {
    std::string name;
    if (!ParseNameToken(name)) {
        if (AtEnd()) RaiseEnd(1008);
        RaiseTokenError(1036);
    }
    List.push_back(std::move(name));
    while (AtKind(tktComma)) {
        AdvanceTo(NameKinds(), 1034);
        ParseNameToken(name);
        List.push_back(std::move(name));
    }
}

void TEmberSQLCommand::ParseFieldReference(TETblFields& Fields) {
    if (AtEnd()) RaiseEnd(1008);
    // Copied because ParseValue moves Token past the expression, while an error should point at
    // its start.
    const TToken start = Token;
    auto e = ParseValue();
    if (e == nullptr || !e->IsField()) {
        // Report the token the reference began with.
        Token = start;
        RaiseTokenError(1066);
    }
    TETblSelectListItem item;
    e->GetFieldName(item.TableName, item.FieldName);
    Fields.push_back(std::move(item));
}

void TEmberSQLCommand::ParseFieldReferenceList(TETblFields& Fields) {
    ParseFieldReference(Fields);
    while (AtKind(tktComma)) {
        AdvanceTo(NameOrKeywordKinds(), 1046);
        ParseFieldReference(Fields);
    }
}

}  // namespace ember
