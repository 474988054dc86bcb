/*
 * Chooses the statement class from the first one or two tokens, has it parse itself and refuses
 * leftover tokens. Queries and data changes are recognised by the first token and parsed with the
 * cursor still on it; CREATE, DROP and ALTER need a second word, and the cursor is moved onto that
 * word before their parser is made.
 */
#include "sql/ETblSQLDispatch.h"

#include "sql/ETblSQLDDL.h"
#include "sql/ETblSQLDML.h"
#include "sql/ETblSQLSelect.h"
#include "storage/ETblError.h"

#include <type_traits>

namespace ember {

namespace {

[[noreturn]] void RaiseAt(std::int32_t code, const TToken& t) { throw ETblException(code, {t.Text, t.Line, t.Column}); }

// The statement made on the lexer's cursor; Leftover is its stray-token code.
template <class T>
std::unique_ptr<TEmberSQLCommand> Make(TEmberLexer* lexer, std::int32_t leftover) {
    // Parsing finishes here, so an error inside the statement is raised before any stray token is
    // looked for.
    std::unique_ptr<TEmberSQLCommand> command = CreateSQLCommand<T>(lexer);
    TToken t;
    // The query-expression parser stops on the first token it did not use,
    // every other parser on the last token it used.
    const bool stray = std::is_same_v<T, TEmberSQLUnion> ? lexer->GetCurrentToken(t) : lexer->PeekNextToken(t);
    if (stray) RaiseAt(leftover, t);
    return command;
}

}  // namespace

std::unique_ptr<TEmberSQLCommand> ParseSQLCommand(TEmberLexer* lexer) {
    TToken first;
    if (!lexer->GetCurrentToken(first)) throw ETblException(1002);
    // A query may open with a parenthesis, so this kind is accepted before the reserved-word test
    // would refuse it with 1059.
    if (first.Kind == tktLeftParenthesis) return Make<TEmberSQLUnion>(lexer, 1006);
    if (first.Kind != tktReservedWord) RaiseAt(1059, first);
    switch (first.ReservedWord) {
        case rwSELECT: return Make<TEmberSQLUnion>(lexer, 1006);
        case rwDELETE: return Make<TEmberSQLDelete>(lexer, 2067);
        case rwINSERT: return Make<TEmberSQLInsert>(lexer, 2068);
        case rwUPDATE: return Make<TEmberSQLUpdate>(lexer, 2069);
        case rwCREATE:
        case rwDROP:
        case rwALTER: break;
        default: RaiseAt(1003, first);
    }
    const bool create = first.ReservedWord == rwCREATE;
    TToken second;
    if (!lexer->GetNextToken(second)) throw ETblException(create ? 2001 : 2036, {first.Line});
    const auto is = [&](std::uint8_t word) { return TEmberLexer::IsReservedWord(second, word); };
    switch (first.ReservedWord) {
        case rwCREATE:
            if (is(rwTABLE)) return Make<TEmberDDLCreateTable>(lexer, 2003);
            // The cursor stays on UNIQUE or INDEX, leaving the index parser to tell the two forms
            // apart.
            if (is(rwUNIQUE) || is(rwINDEX)) return Make<TEmberDDLCreateIndex>(lexer, 2049);
            RaiseAt(2002, second);
        case rwDROP:
            if (is(rwTABLE)) return Make<TEmberDDLDropTable>(lexer, 2034);
            if (is(rwINDEX)) return Make<TEmberDDLDropIndex>(lexer, 2062);
            break;
        default:
            if (is(rwTABLE)) return Make<TEmberDDLAlterTable>(lexer, 2043);
            break;
    }
    // Reached by DROP and ALTER with an unsuitable second word; CREATE has already raised 2002.
    RaiseAt(2035, second);
}

}  // namespace ember
