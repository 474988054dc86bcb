#pragma once
// TEmberParser: the base of every parser of the SQL engine. It reads the
// current statement of a lexer (not owned) through a cursor.

namespace ember {

class TEmberLexer;

class TEmberParser {
public:
    explicit TEmberParser(TEmberLexer* Lexer) : Lexer(Lexer) {}
    virtual ~TEmberParser() = default;
    TEmberParser(const TEmberParser&) = delete;
    TEmberParser& operator=(const TEmberParser&) = delete;

    virtual void Parse() = 0;

protected:
    TEmberLexer* Lexer = nullptr;
};

}  // namespace ember
