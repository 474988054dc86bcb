/*
 * Turns SQL text into statements of typed tokens and walks them with a cursor. Constructing the
 * lexer runs the platform scanner, whose raw tokens reach TLexerSink; the sink opens a statement
 * at its first token, puts in parameter values, marks reserved words and checks parentheses and
 * strings at the statement's end. The lexer then stands before the first statement, so NextCommand
 * must run before a token can be read. A parser keeps its own copy of a token and uses the lexer's
 * move count to tell whether the copy loaded at construction still holds.
 */
#include "sql/ETblLexer.h"

#include "platform/DateUtils.h"
#include "platform/Exceptions.h"
#include "platform/Format.h"
#include "platform/SQLScanner.h"
#include "storage/ETblError.h"
#include "storage/ETblValueOps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ember {

// A word's index here is its reserved word number: ABSOLUTE is 0, ACTION is 1. Moving an entry
// therefore renumbers words that other code compares with rw constants. The order need not be
// alphabetical, but each entry must be in upper case, start with A to Z and have at most 32
// characters, because the bucket index is computed from the first letter and the length without a
// check.
const std::string_view ETblReservedWords[ReservedWordCount] = {
    "ABSOLUTE", "ACTION", "ADD", "ALL", "ALLOCATE", "ALTER", "AND", "ANY", "ARE", "AS", "ASC",
    "ASSERTION", "AT", "AUTHORIZATION", "AVG", "BEGIN", "BETWEEN", "BIT", "BIT_LENGTH", "BOTH",
    "BY", "CASCADE", "CASCADED", "CASE", "CAST", "CATALOG", "CHAR", "CHARACTER", "CHAR_LENGTH",
    "CHARACTER_LENGTH", "CHECK", "CLOSE", "COALESCE", "COLLATE", "COLLATION", "COLUMN", "COMMIT",
    "CONNECT", "CONNECTION", "CONSTRAINT", "CONSTRAINTS", "CONTINUE", "CONVERT", "CORRESPONDING",
    "COUNT", "CREATE", "CROSS", "CURRENT", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
    "CURRENT_USER", "CURSOR", "DATE", "DAY", "DEALLOCATE", "DEC", "DECIMAL", "DECLARE", "DEFAULT",
    "DEFERRABLE", "DEFERRED", "DELETE", "DESC", "DESCRIBE", "DESCRIPTOR", "DIAGNOSTICS",
    "DISCONNECT", "DISTINCT", "DOMAIN", "DOUBLE", "DROP", "ELSE", "END", "END-EXEC", "ESCAPE",
    "EXCEPT", "EXCEPTION", "EXEC", "EXECUTE", "EXISTS", "EXTERNAL", "EXTRACT", "FALSE", "FETCH",
    "FIRST", "FLOAT", "FOR", "FOREIGN", "FOUND", "FROM", "FULL", "GET", "GLOBAL", "GO", "GOTO",
    "GRANT", "GROUP", "HAVING", "HOUR", "IDENTITY", "IMMEDIATE", "IN", "INDICATOR", "INITIALLY",
    "INNER", "INPUT", "INSENSITIVE", "INSERT", "INT", "INTEGER", "INTERSECT", "INTERVAL", "INTO",
    "IS", "ISOLATION", "JOIN", "KEY", "LANGUAGE", "LAST", "LEADING", "LEFT", "LEVEL", "LIKE",
    "LOCAL", "LOWER", "MATCH", "MAX", "MEMORY", "MIN", "MINUS", "MINUTE", "MODULE", "MONTH",
    "NAMES", "NATIONAL", "NATURAL", "NCHAR", "NEXT", "NO", "NOT", "NULL", "NULLIF", "NUMERIC",
    "OCTET_LENGTH", "OF", "ON", "ONLY", "OPEN", "OPTION", "OR", "ORDER", "OUTER", "OUTPUT",
    "OVERLAPS", "PAD", "PARTIAL", "POSITION", "PRECISION", "PREPARE", "PRESERVE", "PRIMARY",
    "PRIOR", "PRIVILEGES", "PROCEDURE", "PUBLIC", "READ", "REAL", "REFERENCES", "RELATIVE",
    "RESTRICT", "REVOKE", "RIGHT", "ROLLBACK", "ROWS", "SCHEMA", "SCROLL", "SECOND", "SECTION",
    "SELECT", "SESSION", "SESSION_USER", "SET", "SIZE", "SMALLINT", "SOME", "SPACE", "SQL",
    "SQLCODE", "SQLERROR", "SQLSTATE", "SUBSTRING", "SUM", "SYSTEM_USER", "TABLE", "TEMPORARY",
    "THEN", "TIME", "TIMESTAMP", "TIMEZONE_HOUR", "TIMEZONE_MINUTE", "TO", "TOP", "TRAILING",
    "TRANSACTION", "TRANSLATE", "TRANSLATION", "TRIM", "TRUE", "UNION", "UNIQUE", "UNKNOWN",
    "UPDATE", "UPPER", "USAGE", "USER", "USING", "VALUE", "VALUES", "VARCHAR", "VARYING", "VIEW",
    "WHEN", "WHENEVER", "WHERE", "WITH", "WORK", "WRITE", "YEAR", "ZONE", "PASSWORD",
    "BLOBCOMPRESSIONLEVEL", "BLOBBLOCKSIZE", "LASTAUTOINC", "MODIFY", "NEW", "INDEX", "NOCASE",
    "LTRIM", "RTRIM", "POS", "LENGTH", "SYSDATE", "NOW", "TODATE", "TOSTRING", "AUTOINDEXES",
    "NOAUTOINDEXES",
};

std::uint8_t FindReservedWord(std::string_view word) {
    // Every word token of every statement is looked up. Every reserved word
    // starts with a letter: the words are put in buckets by first letter and
    // length at the first use, each bucket in number order, so the lowest
    // number of equal words is found and a lookup compares a word or two.
    constexpr std::size_t kLongest = 32;  // no reserved word is longer
    // 26 letters times 33 possible lengths (0 to 32) give 858 buckets.
    constexpr std::size_t kBuckets = 26 * (kLongest + 1);
    // The numbers of the words in bucket k stand in words from start[k] up to, not including,
    // start[k + 1]. The extra entry in start gives the last bucket an end too.
    struct TWordBuckets {
        std::array<std::uint8_t, ReservedWordCount> words{};
        std::array<std::uint16_t, kBuckets + 1> start{};
    };
    static const TWordBuckets buckets = [] {
        TWordBuckets b;
        const auto bucketOf = [](std::string_view w) {
            // ADD goes to bucket 0 * 33 + 3 = 3 and BY to 1 * 33 + 2 = 35.
            return static_cast<std::size_t>(w[0] - 'A') * (kLongest + 1) + w.size();
        };
        std::array<std::uint16_t, kBuckets + 1> fill{};
        // A counting sort: each bucket's size is counted one place up, so that the running sum
        // below turns start[k] into the number of words in all lower buckets, which is where
        // bucket k begins.
        for (const std::string_view w : ETblReservedWords) ++b.start[bucketOf(w) + 1];
        for (std::size_t k = 1; k <= kBuckets; ++k) b.start[k] = static_cast<std::uint16_t>(b.start[k] + b.start[k - 1]);
        // Placing the words advances these positions, so it works on a copy and start keeps the
        // beginnings.
        fill = b.start;
        // Going through the numbers upwards is what leaves each bucket in number order.
        for (int n = 0; n < ReservedWordCount; ++n)
            b.words[fill[bucketOf(ETblReservedWords[n])]++] = static_cast<std::uint8_t>(n);
        return b;
    }();
    // Besides saving a lookup, this keeps the copy below within upper and makes sure that upper[0]
    // is set.
    if (word.empty() || word.size() > kLongest) return rwNone;
    char upper[kLongest];
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        // Folds ASCII letters only, without regard to the locale, so other bytes stay as they are
        // and match no entry.
        upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    // Operators and names that start with another character leave here; their bucket index would
    // fall outside the table.
    if (upper[0] < 'A' || upper[0] > 'Z') return rwNone;
    const std::string_view key(upper, word.size());
    const std::size_t bucket = static_cast<std::size_t>(upper[0] - 'A') * (kLongest + 1) + word.size();
    for (std::size_t k = buckets.start[bucket]; k < buckets.start[bucket + 1]; ++k)
        if (ETblReservedWords[buckets.words[k]] == key) return buckets.words[k];
    return rwNone;
}

namespace {

// A type's name for messages: the value name, else the SQL type name.
std::string TypeName(std::uint8_t type) {
    if (const std::string_view name = FieldTypeName(type); name != "unknown") return std::string(name);
    for (const TETblSQLTypeName& t : ETblSQLTypeNames)
        if (t.FieldType == type) return std::string(t.Name);
    return "#" + rtl::IntToStr(type);
}

// Builds the statements from the scanner's raw tokens and checks each
// statement's parentheses and strings when it ends.
class TLexerSink : public rtl::TSQLScanSink {
public:
    // TextSize: the script's length, which bounds its first statement's tokens.
    TLexerSink(std::vector<TSQLCommand>& commands, const rtl::TParams* params, const rtl::TFormatSettings& fs,
               std::size_t textSize)
        : commands_(commands), params_(params), fs_(fs),
          lastCount_(std::min(textSize / 4 + 2, kFirstStatementRoom)) {}

    // The raw token's text is moved out, so the scanner cannot count on it after the call. The
    // statement is created here and not at a semicolon, so a stretch without tokens adds no
    // command.
    void Token(rtl::TSQLScanToken& raw) override {
        if (!inStatement_) {
            commands_.emplace_back();
            // Statements of a script tend to have the same shape: room for
            // as many tokens as the one before saves regrowing and the slack
            // of a doubled vector in long scripts. The first one gets room
            // for the tokens a statement of its length mostly has (a token
            // and the blank beside it mostly take four characters or more):
            // a statement run again and again is lexed into one block, not
            // into six.
            commands_.back().Tokens.reserve(lastCount_);
            // The saved line and column fields need no reset: each is read only when the depth or
            // the flag set beside it reports an error.
            inStatement_ = true;
            depth_ = 0;
            unterminated_ = false;
        }
        // Made where the statement keeps it.
        TToken& t = commands_.back().Tokens.emplace_back();
        t.Line = raw.Line;
        t.Column = raw.Column;
        // Asked before the move below, while the raw token still has its text.
        const bool parameter = rtl::IsSQLParameterToken(raw);
        // Taken, not copied: a literal of many megabytes is held once here.
        t.Text = std::move(raw.Text);
        switch (raw.Kind) {
            case rtl::TSQLScanKind::Quoted:
            case rtl::TSQLScanKind::Bracketed:
                t.Kind = raw.Kind == rtl::TSQLScanKind::Quoted ? tktQuotedString : tktBracketedString;
                // Only noted here; the error is raised in StatementEnd, where a parenthesis error
                // of the same statement goes first.
                if (raw.Unterminated) {
                    unterminated_ = true;
                    stringLine_ = raw.Line;
                    stringColumn_ = raw.Column;
                }
                break;
            case rtl::TSQLScanKind::LeftParen:
                t.Kind = tktLeftParenthesis;
                ++depth_;
                openLine_ = raw.Line;
                openColumn_ = raw.Column;
                break;
            case rtl::TSQLScanKind::RightParen:
                t.Kind = tktRightParenthesis;
                --depth_;
                closeLine_ = raw.Line;
                closeColumn_ = raw.Column;
                break;
            case rtl::TSQLScanKind::Comma: t.Kind = tktComma; break;
            case rtl::TSQLScanKind::Dot: t.Kind = tktDot; break;
            case rtl::TSQLScanKind::Number:
                // 12 becomes tktInt, while 1.5 and 1e3 become tktFloat.
                t.Kind = t.Text.find_first_of(".eE") != std::string::npos ? tktFloat : tktInt;
                break;
            case rtl::TSQLScanKind::Word:
                t.Kind = tktString;
                // Must come before the reserved word lookup. Both a value and an unmatched name
                // change the kind, which keeps them out of it: an unmatched :select stays a
                // tktParam and does not become the keyword.
                if (parameter) SubstituteParameter(t);
                if (t.Kind == tktString) {
                    t.ReservedWord = FindReservedWord(t.Text);
                    if (t.ReservedWord != rwNone) t.Kind = tktReservedWord;
                }
                break;
        }
    }

    // Raises at most one error, in the order of the checks below. The exception leaves through the
    // TEmberLexer constructor, so no lexer exists with a statement that failed here.
    void StatementEnd(int, int) override {
        inStatement_ = false;
        // The script may end before any token was read, and then there is no last command to
        // measure.
        if (!commands_.empty()) lastCount_ = commands_.back().Tokens.size();
        if (depth_ > 0) throw ETblException(1, {openLine_, openColumn_});
        if (depth_ < 0) throw ETblException(2, {closeLine_, closeColumn_});
        if (unterminated_) throw ETblException(3, {stringLine_, stringColumn_});
    }

    // Raised at once, so it goes ahead of a parenthesis or string error that the same statement
    // would get at its end.
    void InvalidNumberCharacter(char c, int line, int column) override {
        throw ETblException(44, {std::string(1, c), line, column});
    }

private:
    // A :name takes the value of the parameter of that name, as a token of
    // the value's kind. The value never goes back through the lexer, so a
    // quote or a keyword inside a text value stays part of that value.
    // T's text is the ":name" as written.
    void SubstituteParameter(TToken& t) const {
        // This is a view into T's text and is valid only until that text changes. The branches
        // that assign the text return without using the name again, and the paths to the error at
        // the end leave the text alone.
        const std::string_view name = std::string_view(t.Text).substr(1);
        const rtl::TParam* p = params_ != nullptr ? params_->FindParam(name) : nullptr;
        if (p == nullptr) {
            t.Kind = tktParam;
            t.Text.erase(0, 1);
            return;
        }
        if (p->IsNull()) {
            // Whatever its type, a parameter without a value is SQL NULL.
            t.Kind = tktReservedWord;
            t.ReservedWord = rwNULL;
            t.Text = "NULL";
            return;
        }
        switch (p->DataType()) {
            case rtl::ftString: case rtl::ftFixedChar: case rtl::ftMemo: case rtl::ftFmtMemo:
                t.Kind = tktQuotedString;
                t.Text = p->AsString(fs_);
                return;
            case rtl::ftWideString:
                t.Kind = tktQuotedString;
                // The token carries both forms: the wide text holds the value itself, and Text
                // serves readers that look only there.
                t.WideText = p->AsWideString();
                t.Text = p->AsString(fs_);
                return;
            case rtl::ftDate:
                t.Kind = tktQuotedString;
                t.Text = rtl::DateToStr(p->AsDateTime(), fs_);
                return;
            case rtl::ftTime:
                t.Kind = tktQuotedString;
                t.Text = rtl::TimeToStr(p->AsDateTime(), fs_);
                return;
            case rtl::ftDateTime:
                t.Kind = tktQuotedString;
                t.Text = rtl::DateTimeToStr(p->AsDateTime(), fs_);
                return;
            case rtl::ftSmallint: case rtl::ftInteger: case rtl::ftWord: case rtl::ftAutoInc:
            case rtl::ftLargeint:
                t.Kind = tktInt;
                t.Text = rtl::IntToStr(p->AsLargeInt());
                return;
            case rtl::ftFloat: case rtl::ftCurrency: case rtl::ftBCD: {
                const double v = p->AsFloat();
                // NaN and the infinities have no numeric literal, so they go to the error below.
                if (!std::isfinite(v)) break;
                // SQL numbers take a point whatever the user's settings say: 1.5 must not become
                // 1,5. The kind is set outright and not read from the text, so a whole value stays
                // a tktFloat even when it is written without a point.
                rtl::TFormatSettings dot;
                dot.DecimalSeparator = '.';
                t.Kind = tktFloat;
                t.Text = rtl::FloatToStr(v, dot);
                return;
            }
            case rtl::ftBoolean:
                t.Kind = tktReservedWord;
                t.ReservedWord = p->AsBoolean() ? rwTRUE : rwFALSE;
                t.Text = p->AsBoolean() ? "TRUE" : "FALSE";
                return;
            default:
                break;
        }
        // Reached by types without a case above and by floats that are not finite.
        throw rtl::EDatabaseError(rtl::Format(
            "Parameter '%s' of type %s has no SQL value at line %d, column %d",
            {std::string(name), TypeName(p->DataType()), t.Line, t.Column}));
    }

    // The sink borrows the command list, the parameters and the settings; it lives only while the
    // lexer's constructor runs.
    std::vector<TSQLCommand>& commands_;
    const rtl::TParams* params_;
    const rtl::TFormatSettings& fs_;
    bool inStatement_ = false;
    // Caps the guess for the first statement, which is made from the length of the whole script:
    // 40 characters ask for 40 / 4 + 2 = 12 tokens, 1000 would ask for 252 and get 64.
    static constexpr std::size_t kFirstStatementRoom = 64;
    std::size_t lastCount_;  // tokens of the statement before
    // Left parentheses less right ones in the current statement; above zero at the end means one
    // is missing, below zero one too many.
    int depth_ = 0;
    int openLine_ = 0, openColumn_ = 0;
    int closeLine_ = 0, closeColumn_ = 0;
    bool unterminated_ = false;
    int stringLine_ = 0, stringColumn_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// TEmberLexer

TEmberLexer::TEmberLexer(std::string sql, const rtl::TParams* params, const rtl::TFormatSettings& fs)
    : sql_(std::move(sql)), params_(params) {
    // The argument has been moved from by now, so the length and the scan both use the member
    // sql_.
    TLexerSink sink(commands_, params_, fs, sql_.size());
    rtl::ScanSQL(sql_, sink);
}

const TSQLCommand& TEmberLexer::Commands(std::int32_t index) const {
    if (index < 0 || index >= CommandCount()) rtl::RaiseListIndexError(index);
    return commands_[static_cast<std::size_t>(index)];
}

// Counts as a move because the caller may change the tokens through the reference. Changes made
// later through a kept reference are not counted, so a caller should fetch it anew for each
// rewrite.
TSQLCommand& TEmberLexer::CurrentCommand() {
    if (current_ < 0 || current_ >= CommandCount()) rtl::RaiseListIndexError(current_);
    ++moves_;
    return commands_[static_cast<std::size_t>(current_)];
}

// With two statements the index goes from -1 to 0, 1 and 2, and the third call gives False;
// further calls leave it at 2, which the other methods treat as no current statement.
bool TEmberLexer::NextCommand() {
    ++moves_;
    if (current_ < CommandCount()) ++current_;
    return current_ < CommandCount();
}

// Takes 64 bits so that the cursor plus one cannot overflow. The pointer is good only until the
// statement's tokens are changed, which is why the public methods hand out copies.
const TToken* TEmberLexer::TokenAt(std::int64_t index) const {
    if (current_ < 0 || current_ >= CommandCount()) return nullptr;
    const TSQLCommand& c = commands_[static_cast<std::size_t>(current_)];
    if (index < 0 || index >= c.Count()) return nullptr;
    return &c.Tokens[static_cast<std::size_t>(index)];
}

namespace {

// Room a copied token keeps past its text before it is given back: a parser
// that moved past a long literal does not hold a copy of it on.
constexpr std::size_t kKeptTextRoom = std::size_t{64} << 10;

template <typename Text>
void DropLargeRoom(Text& to, const Text& from) {
    // Assigning a shorter text keeps the old block, so it is swapped away first. With room for 100
    // KiB, a text of 10 characters frees the block, while one of 60 KiB reuses it. For wide text
    // the limit counts characters, not bytes.
    if (to.capacity() > kKeptTextRoom && from.size() < to.capacity() / 2) Text().swap(to);
}

void CopyToken(TToken& to, const TToken& from) {
    to.Kind = from.Kind;
    to.ReservedWord = from.ReservedWord;
    to.Line = from.Line;
    to.Column = from.Column;
    DropLargeRoom(to.Text, from.Text);
    to.Text = from.Text;
    // Only WideString parameters have a wide text: mostly there is none on
    // either side.
    if (to.WideText.empty() && from.WideText.empty()) return;
    DropLargeRoom(to.WideText, from.WideText);
    to.WideText = from.WideText;
}

}  // namespace

bool TEmberLexer::GetCurrentToken(TToken& token) const {
    const TToken* t = TokenAt(GetPosition());
    if (t == nullptr) {
        token.Kind = tktNone;
        return false;
    }
    CopyToken(token, *t);
    return true;
}

bool TEmberLexer::PeekNextToken(TToken& token) const {
    const TToken* t = TokenAt(std::int64_t{GetPosition()} + 1);
    if (t == nullptr) {
        token.Kind = tktNone;
        return false;
    }
    CopyToken(token, *t);
    return true;
}

// Peeking comes first because it looks one past the old cursor; after the step the cursor stands
// on the token just copied. At the end the cursor still moves, so it can stand beyond the token
// count.
bool TEmberLexer::GetNextToken(TToken& token) {
    const bool found = PeekNextToken(token);
    ++moves_;
    if (current_ >= 0 && current_ < CommandCount()) {
        std::int32_t& cursor = commands_[static_cast<std::size_t>(current_)].Cursor;
        // Stops at the largest value, since one more step would overflow a signed integer.
        if (cursor < std::numeric_limits<std::int32_t>::max()) ++cursor;
    }
    return found;
}

bool TEmberLexer::MoveNext() {
    ++moves_;
    if (current_ < 0 || current_ >= CommandCount()) return false;
    std::int32_t& cursor = commands_[static_cast<std::size_t>(current_)].Cursor;
    if (cursor < std::numeric_limits<std::int32_t>::max()) ++cursor;
    return TokenAt(cursor) != nullptr;
}

std::int32_t TEmberLexer::GetPosition() const {
    if (current_ < 0 || current_ >= CommandCount()) return 0;
    return commands_[static_cast<std::size_t>(current_)].Cursor;
}

// The position is stored unchecked. One outside the statement is harmless to the lookup, which
// then gives tktNone and False.
bool TEmberLexer::SetPosition(std::int32_t position, TToken& token) {
    ++moves_;
    if (current_ >= 0 && current_ < CommandCount()) commands_[static_cast<std::size_t>(current_)].Cursor = position;
    return GetCurrentToken(token);
}

bool TEmberLexer::IsReservedWord(const TToken& token, std::uint8_t n) {
    return token.Kind == tktReservedWord && (n == rwNone || token.ReservedWord == n);
}

// ---------------------------------------------------------------------------
// TEmberParser

TEmberParser::TEmberParser(TEmberLexer* lexer) : Lexer(lexer) {
    if (Lexer == nullptr) return;
    Lexer->GetCurrentToken(Token);
    fresh_ = true;
    // A later difference from this count shows that the lexer has moved or been opened for
    // rewriting, and that Token must be loaded again.
    loadedAt_ = Lexer->Moves();
}

bool TEmberParser::GetCurrentToken() {
    if (Lexer == nullptr) {
        Token.Kind = tktNone;
        return false;
    }
    // Parsers mostly begin by reloading the token their constructor loaded.
    if (fresh_) {
        // The shortcut works once only: Token is public and a parser may have changed it by the
        // next call.
        fresh_ = false;
        if (loadedAt_ == Lexer->Moves()) return Token.Kind != tktNone;
    }
    return Lexer->GetCurrentToken(Token);
}

bool TEmberParser::NextToken() {
    fresh_ = false;
    if (Lexer == nullptr) {
        Token.Kind = tktNone;
        return false;
    }
    Lexer->GetNextToken(Token);
    return Token.Kind != tktNone;
}

// Token deliberately falls behind the cursor here; call GetCurrentToken before looking at the
// token reached.
bool TEmberParser::SkipToken() {
    fresh_ = false;
    if (Lexer != nullptr && Lexer->MoveNext()) return true;
    Token.Kind = tktNone;
    return false;
}

bool TEmberParser::NextTokenOrError(std::int32_t code) {
    // At the end only the kind was cleared, so the error names the last token read: when SELECT a
    // FROM breaks off, it points to FROM.
    if (!NextToken()) RaiseTokenError(code);
    return true;
}

// A False result does not undo the step: the cursor stays advanced and Token holds the token that
// did not fit. A caller that wants to try another reading must save GetPosition beforehand and go
// back with SetPosition.
bool TEmberParser::NextTokenExpect(TTokenTypes kinds, std::int32_t code, bool raiseErrors) {
    if (!NextToken()) {
        if (raiseErrors) throw ETblException(1008, {Token.Line});
        return false;
    }
    // An empty set or a code of -1 each switches the kind check off, and then any token will do.
    if (!kinds.Empty() && code != -1 && !kinds.Contains(Token.Kind)) {
        if (raiseErrors) RaiseTokenError(code);
        return false;
    }
    return true;
}

std::int32_t TEmberParser::GetPosition() const { return Lexer != nullptr ? Lexer->GetPosition() : 0; }

bool TEmberParser::SetPosition(std::int32_t position) {
    fresh_ = false;
    if (Lexer == nullptr) {
        Token.Kind = tktNone;
        return false;
    }
    return Lexer->SetPosition(position, Token);
}

void TEmberParser::RaiseTokenError(std::int32_t code) const {
    throw ETblException(code, {Token.Text, Token.Line, Token.Column});
}

}  // namespace ember
