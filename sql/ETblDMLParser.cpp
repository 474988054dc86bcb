// The parsers of INSERT, UPDATE and DELETE, and the rewriting of UPDATE and
// DELETE into the SELECT that finds their rows.
#include "platform/Exceptions.h"
#include "sql/ETblSQLDML.h"
#include "storage/ETblError.h"

#include <algorithm>

namespace ember {

namespace {

TToken MakeToken(TTokenType kind, std::string text, const TToken& at, std::uint8_t word = rwNone) {
    TToken t;
    t.Kind = kind;
    t.ReservedWord = word;
    t.Text = std::move(text);
    t.Line = at.Line;
    t.Column = at.Column;
    return t;
}

TToken Keyword(std::uint8_t word, const TToken& at) {
    return MakeToken(tktReservedWord, std::string(ETblReservedWords[word]), at, word);
}

// The tokens of the current statement from Position on.
std::size_t TokensLeft(const TEmberLexer& lexer, std::int32_t position) {
    const std::int32_t count = lexer.Commands(lexer.CurrentCommandIndex()).Count();
    return static_cast<std::size_t>(std::max(count - position, 0));
}

// The rows that UPDATE and DELETE change are those of the rewritten SELECT's
// result table; only over one stored table, ungrouped, is that table the
// stored one. Anywhere else the changes would reach copies only.
void CheckSingleTable(const TEmberSQLSelect& s, std::string_view statement) {
    if (s.FromList.size() != 1 || s.FromList[0]->IsJoin)
        throw rtl::Exception(std::string(statement) +
                             " works on one table: a join or a list of tables cannot be changed");
    if (!s.GroupBy.empty() || s.Having != nullptr)
        throw rtl::Exception(std::string(statement) + " cannot group rows: GROUP BY and HAVING are not allowed");
}

}  // namespace

// ---------------------------------------------------------------------------
// INSERT

void TEmberSQLInsert::CheckColumnCount(std::size_t values) const {
    if (Columns.empty() || Columns.size() == values) return;
    throw ETblException(2162, {static_cast<std::int32_t>(Columns.size()), static_cast<std::int32_t>(values),
                               ColumnsLine, ColumnsColumn});
}

void TEmberSQLInsert::Parse() {
    if (!GetCurrentToken()) throw ETblException(2070);
    if (!NextToken()) throw ETblException(2071, {std::string(), Token.Line, Token.Column});
    if (!AtWord(rwINTO)) RaiseTokenError(2071);
    AdvanceTo(NameOrKeywordKinds(), 2072);
    ParseTargetTable(TableName, Password, {2150, 2075, 2080, 2079});
    ColumnsLine = Token.Line;
    ColumnsColumn = Token.Column;
    // A column and a value each take two tokens with the comma after them:
    // half the tokens left bounds both lists, which then never regrow.
    const std::size_t listRoom = TokensLeft(*Lexer, GetPosition()) / 2 + 1;
    if (AtKind(tktLeftParenthesis)) {
        Columns.reserve(listRoom);
        do {
            AdvanceTo(NameOrKeywordKinds(), 2156);
            Columns.push_back(Token.Text);
            AdvanceTo(TTokenTypes{tktComma, tktRightParenthesis}, 2074);
        } while (AtKind(tktComma));
        Advance(2076);
    }
    if (AtWord(rwVALUES)) {
        AdvanceTo(TTokenTypes{tktLeftParenthesis}, 2077);
        Advance(2073);
        Values.reserve(listRoom);
        // VALUES () is an empty row; otherwise values separated by commas.
        if (!AtKind(tktRightParenthesis)) {
            for (;;) {
                auto value = ParseValue();
                if (value == nullptr) RaiseTokenError(1090);
                Values.push_back(std::move(value));
                if (AtKind(tktRightParenthesis)) break;
                if (!AtKind(tktComma)) RaiseTokenError(2074);
                // The value's own parser loads its first token: a long
                // literal is not copied here first.
                if (!SkipToken()) RaiseEnd(2073);
            }
        }
        // The parse stops on the closing ")".
        CheckColumnCount(Values.size());
    } else if (AtWord(rwSELECT)) {
        Select = CreateSQLCommand<TEmberSQLSelect>(Lexer);
        GetCurrentToken();
        if (!AtEnd()) RaiseTokenError(2068);
        bool allColumns = Select->SelectAll;
        for (const auto& item : Select->SelectItems) allColumns = allColumns || item.AllColumns;
        // With * the number of columns is known only when the tables are open.
        if (!allColumns) CheckColumnCount(Select->SelectItems.size());
    } else {
        // Without VALUES or SELECT the statement would insert nothing.
        RaiseTokenError(2068);
    }
}


// ---------------------------------------------------------------------------
// UPDATE

void TEmberSQLUpdate::Parse() {
    if (!GetCurrentToken()) throw ETblException(2082);
    const std::int32_t start = GetPosition();
    const TToken updateToken = Token;
    if (!NextToken()) throw ETblException(2083, {std::string(), Token.Line, Token.Column});
    if (!NameOrKeywordKinds().Contains(Token.Kind)) RaiseTokenError(2083);
    ParseTargetTable(TableName, Password, {2151, 2087, 2084, 2087});
    if (!AtWord(rwSET)) RaiseTokenError(2085);
    Advance(2087);
    // column = value and a comma: four tokens a column at least.
    const std::size_t listRoom = TokensLeft(*Lexer, GetPosition()) / 4 + 1;
    Columns.reserve(listRoom);
    Values.reserve(listRoom);
    for (;;) {
        // The column becomes a name of the rewritten SELECT: it must be one.
        if (!NameOrKeywordKinds().Contains(Token.Kind)) RaiseTokenError(2156);
        Columns.push_back(Token.Text);
        Advance(2087);
        if (!AtText("=")) RaiseTokenError(2086);
        // The value's parser loads the token after "=" itself.
        if (!SkipToken()) RaiseEnd(2087);
        auto value = ParseValue();
        if (value == nullptr) RaiseTokenError(1090);
        Values.push_back(std::move(value));
        if (AtEnd() || AtWord(rwWHERE)) break;
        if (!AtKind(tktComma)) RaiseExpected(2088, ",");
        Advance(2087);
    }

    // SELECT column {, column} FROM [MEMORY] table [PASSWORD 'pw'] in place
    // of everything before WHERE; each new token takes the place (line and
    // column) of the token it stands for.
    TSQLCommand& command = Lexer->CurrentCommand();
    const std::int32_t whereAt = AtEnd() ? command.Count() : GetPosition();
    std::vector<TToken> head;
    head.push_back(Keyword(rwSELECT, updateToken));
    for (std::size_t i = 0; i < Columns.size(); ++i) {
        if (i > 0) head.push_back(MakeToken(tktComma, ",", updateToken));
        head.push_back(MakeToken(tktString, Columns[i], updateToken));
    }
    head.push_back(Keyword(rwFROM, updateToken));
    if (InMemory) head.push_back(Keyword(rwMEMORY, updateToken));
    head.push_back(MakeToken(tktString, TableName, updateToken));
    if (!Password.empty()) {
        head.push_back(Keyword(rwPASSWORD, updateToken));
        head.push_back(MakeToken(tktQuotedString, Password, updateToken));
    }
    for (std::size_t i = 0; i < head.size(); ++i) {
        const std::int32_t old = start + static_cast<std::int32_t>(i);
        const TToken& at = command.Tokens[static_cast<std::size_t>(old < whereAt ? old : whereAt - 1)];
        head[i].Line = at.Line;
        head[i].Column = at.Column;
    }
    command.Tokens.erase(command.Tokens.begin() + start, command.Tokens.begin() + whereAt);
    command.Tokens.insert(command.Tokens.begin() + start, head.begin(), head.end());
    SetPosition(start);

    Select = CreateSQLCommand<TEmberSQLSelect>(Lexer);
    GetCurrentToken();
    if (!AtEnd()) RaiseTokenError(2069);
    CheckSingleTable(*Select, "UPDATE");
}


// ---------------------------------------------------------------------------
// DELETE

void TEmberSQLDelete::Parse() {
    if (!GetCurrentToken()) throw ETblException(1004);
    // DELETE FROM ... becomes SELECT * FROM ...
    TSQLCommand& command = Lexer->CurrentCommand();
    const std::int32_t start = GetPosition();
    const TToken deleteToken = Token;
    command.Tokens.insert(command.Tokens.begin() + start, Keyword(rwSELECT, deleteToken));
    command.Tokens[static_cast<std::size_t>(start) + 1] = MakeToken(tktString, "*", deleteToken);
    SetPosition(start);

    Select = CreateSQLCommand<TEmberSQLSelect>(Lexer);
    GetCurrentToken();
    if (!AtEnd()) RaiseTokenError(2067);
    CheckSingleTable(*Select, "DELETE");
}


}  // namespace ember
