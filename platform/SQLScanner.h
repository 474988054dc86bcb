#pragma once
// The character-level scanner of SQL texts. One scanner serves both the SQL
// engine's lexer and the parameter list's ParseSQL, so that a ":name" is a
// parameter in exactly the same places for both: never inside quotes,
// brackets or comments, and ending where the lexer ends a word.
//
// The scanner walks the text once and reports raw tokens, statement ends and
// bad characters inside numbers to a sink. It classifies nothing beyond the
// raw kinds below: reserved words, parameters and float numbers are the
// lexer's business.
//
// Rules, in the order they are tried for each character:
// - ";" ends the statement (reported only when a token was seen since the
//   last end, so empty statements do not exist);
// - "--" comments to the end of the line, "/*" to the next "*/" (or the end);
//   a comment, like white space (tab, CR, LF, blank), ends an open token;
// - with a token open, any of > < = ( ) , / * : | starts a new token; so does
//   "." unless the open token is a number, anything but a digit after a "."
//   token, "+" or "-" after a word, and "+" or "-" after a number unless the
//   number's last character is "e" or "E"; every other character is appended
//   (a number only takes digits, ".", "e", "E", "+" and "-": the sink hears
//   of any other character, which is then appended);
// - quotes ' and " and brackets [ ] read a whole string at once, a doubled
//   closing character standing for one.
// Lines and columns count from 1: a line feed starts a new line, a carriage
// return counts as nothing, every other character as one column.
//
// Not thread-safe per scan; separate scans share nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

enum class TSQLScanKind : std::uint8_t {
    Word,          // a name, a keyword, an operator or a ":name"
    Quoted,        // '...' or "..." without the quotes
    Bracketed,     // [...] without the brackets
    Number,        // digits, maybe with ".", an exponent or a leading "."
    Dot,           // a lone "."
    LeftParen,
    RightParen,
    Comma,
};

struct TSQLScanToken {
    TSQLScanKind Kind = TSQLScanKind::Word;
    // The token's characters; for strings without their delimiters and with
    // each doubled closing character read as one.
    std::string Text;
    // Byte offsets of the token in the scanned text: [Start, End).
    std::size_t Start = 0;
    std::size_t End = 0;
    // Where the token's first character stands.
    int Line = 0;
    int Column = 0;
    // A string whose text ended before its closing character.
    bool Unterminated = false;
    // The quote that opened a Quoted token (' or ").
    char Quote = 0;
};

class TSQLScanSink {
public:
    virtual ~TSQLScanSink() = default;
    // A token; the sink may take its Text (the scanner no longer reads it).
    virtual void Token(TSQLScanToken& token) = 0;
    // The end of a statement that holds at least one token, at ";" or at the
    // end of the text; line and column of the ";" (or past the text's end).
    virtual void StatementEnd(int line, int column) = 0;
    // A character that cannot continue the number being read. A sink that
    // returns lets the scan go on with the character appended.
    virtual void InvalidNumberCharacter(char c, int line, int column) = 0;
};

// Scans the whole text; exceptions thrown by the sink stop the scan.
void ScanSQL(std::string_view sql, TSQLScanSink& sink);

// True when the token is a parameter reference: a word that begins with ":".
// Its name is the text after the colon (possibly empty).
inline bool IsSQLParameterToken(const TSQLScanToken& token) {
    return token.Kind == TSQLScanKind::Word && !token.Text.empty() && token.Text[0] == ':';
}

}  // namespace rtl
