#pragma once
// The SQL lexer and the parser base.
//
// TEmberLexer splits a whole script into statements (at semicolons) and each
// statement into typed tokens when it is created: comments and white space
// are dropped, quoted and bracketed strings read, two-character operators
// joined, numbers classified, :name parameters replaced by the values of the
// query's parameters, and reserved words marked with their number. Parsers
// then walk the tokens of the current statement with a cursor.
//
// Lexical errors are raised by the constructor as ETblException without a
// component: 1 "Missing right parenthesis", 2 "Unexpected symbol ')'",
// 3 "Unterminated string", 44 "Invalid numeric symbol", each with the line
// and column (from 1) of the offending character. A parameter whose type has
// no SQL literal form raises rtl::EDatabaseError.
//
// TEmberParser is the base of every parser: the lexer it reads (not owned)
// and a copy of the lexer's current token, with the token steps all parsers
// share.
//
// Neither class is thread-safe; a lexer belongs to one script processor.

#include "platform/Classes.h"
#include "platform/DBParams.h"
#include "platform/SysUtils.h"
#include "sql/ETblReservedWords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ember {

enum TTokenType : std::uint8_t {
    tktNone = 0,              // no token: past the end of the statement
    tktString = 1,            // a word, name or operator
    tktQuotedString = 2,      // '...' or "...", quotes removed
    tktBracketedString = 3,   // [...], brackets removed
    tktInt = 4,
    tktFloat = 5,
    tktReservedWord = 6,
    tktParam = 7,             // a :name that no parameter matched
    tktLeftParenthesis = 8,
    tktRightParenthesis = 9,
    tktComma = 10,
    tktDot = 11,
};
using TTokenTypes = rtl::TSet<TTokenType, 12>;

struct TToken {
    TTokenType Kind = tktNone;
    // 0..247 for a tktReservedWord, rwNone for every other token.
    std::uint8_t ReservedWord = rwNone;
    // The token's characters; strings without their delimiters; for a
    // parameter the value's text (or the name, for a tktParam).
    std::string Text;
    // The value of a WideString parameter, empty otherwise.
    std::u16string WideText;
    // Where the token's first character stands, from 1.
    std::int32_t Line = 0;
    std::int32_t Column = 0;
};

// One statement: its tokens and the cursor. The UPDATE and DELETE parsers
// rewrite the tokens (and reset the cursor) of the current statement.
struct TSQLCommand {
    std::vector<TToken> Tokens;
    std::int32_t Cursor = 0;

    std::int32_t Count() const { return static_cast<std::int32_t>(Tokens.size()); }
};

class TEmberLexer {
public:
    // Lexes the whole script. Params (not owned, may be null) must outlive
    // the constructor only; their values are taken now. Date and time
    // parameters are written with fs, the user's settings.
    TEmberLexer(std::string sql, const rtl::TParams* params,
                const rtl::TFormatSettings& fs = rtl::FormatSettings());
    TEmberLexer(const TEmberLexer&) = delete;
    TEmberLexer& operator=(const TEmberLexer&) = delete;

    const std::string& SQL() const { return sql_; }
    const rtl::TParams* Params() const { return params_; }
    std::int32_t CommandCount() const { return static_cast<std::int32_t>(commands_.size()); }
    const TSQLCommand& Commands(std::int32_t index) const;
    // Index of the current statement; -1 before the first NextCommand.
    std::int32_t CurrentCommandIndex() const { return current_; }
    // The current statement, open to the parsers that rewrite it. Raises
    // rtl::EListError when there is none.
    TSQLCommand& CurrentCommand();

    // Moves to the next statement; False when there is none (the lexer then
    // stays past the last one).
    bool NextCommand();
    // Copies the token at the cursor. Past the last token (or without a
    // current statement) Token's kind becomes tktNone, its other members
    // stay as they were, and the result is False.
    bool GetCurrentToken(TToken& token) const;
    // The same for the token after the cursor, without moving.
    bool PeekNextToken(TToken& token) const;
    // PeekNextToken, then the cursor moves one on in any case.
    bool GetNextToken(TToken& token);
    // The cursor moves one on without copying the token there; False when
    // no token stands there now.
    bool MoveNext();
    // The cursor of the current statement (0 without one).
    std::int32_t GetPosition() const;
    // Sets the cursor, then GetCurrentToken.
    bool SetPosition(std::int32_t position, TToken& token);

    // True when Token is reserved word N, or any reserved word for rwNone.
    static bool IsReservedWord(const TToken& token, std::uint8_t n);

    // Changes each time a cursor or the statement moves, or the current
    // statement is opened for rewriting: a copy of the token at the cursor
    // taken at the same count is still that token.
    std::uint64_t Moves() const { return moves_; }

private:
    // The token at index within the current statement, or nullptr.
    const TToken* TokenAt(std::int64_t index) const;

    std::string sql_;
    const rtl::TParams* params_;
    std::vector<TSQLCommand> commands_;
    std::int32_t current_ = -1;
    std::uint64_t moves_ = 0;
};

// The number of a reserved word (ASCII letters in any case), or rwNone.
std::uint8_t FindReservedWord(std::string_view word);

class TEmberParser {
public:
    // A parser on the lexer's current statement (lexer may be null for a
    // parser that reads nothing); Token is loaded from the cursor.
    explicit TEmberParser(TEmberLexer* lexer);
    virtual ~TEmberParser() = default;
    TEmberParser(const TEmberParser&) = delete;
    TEmberParser& operator=(const TEmberParser&) = delete;

    virtual void Parse() = 0;

    // Reloads Token from the cursor; False when there is no token there.
    bool GetCurrentToken();
    // Advances the cursor and loads the new token; False at the end of the
    // statement (Token's kind is then tktNone, the rest stays as it was).
    bool NextToken();
    // Advances the cursor without loading the token there, for a parser
    // that hands it to another one (which loads it itself): Token keeps the
    // one before. At the end of the statement Token's kind becomes tktNone
    // (the rest stays) and the result is False.
    bool SkipToken();
    // NextToken; at the end raises ETblException Code with (text, line,
    // column) of the token kept in Token.
    bool NextTokenOrError(std::int32_t code);
    // NextToken. At the end: 1008 "Unexpected end of SQL command found at
    // line %d" when RaiseErrors, else False. Otherwise, when Kinds is not
    // empty and Code is not -1, a token of another kind raises Code with
    // (text, line, column) when RaiseErrors, else gives False.
    bool NextTokenExpect(TTokenTypes kinds, std::int32_t code, bool raiseErrors);
    // Save and restore the cursor for backtracking (SetPosition reloads Token).
    std::int32_t GetPosition() const;
    bool SetPosition(std::int32_t position);

    // Raises Code with (Token's text, line, column).
    [[noreturn]] void RaiseTokenError(std::int32_t code) const;

    TEmberLexer* Lexer;
    TToken Token;

private:
    // Token was loaded by the constructor at the lexer's Moves() count
    // LoadedAt and nothing has been read since: the first GetCurrentToken
    // then finds it in place, and a long literal is not copied twice.
    bool fresh_ = false;
    std::uint64_t loadedAt_ = 0;
};

}  // namespace ember
