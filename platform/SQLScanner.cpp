#include "platform/SQLScanner.h"

namespace rtl {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Characters that continue an open word whatever follows them, and take one
// column each.
bool IsWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_';
}

// Characters that always start a token of their own when one is open.
bool IsDelimiter(char c) {
    switch (c) {
        case '>': case '<': case '=': case '(': case ')': case ',':
        case '/': case '*': case ':': case '|':
            return true;
        default:
            return false;
    }
}

class TScanner {
public:
    TScanner(std::string_view sql, TSQLScanSink& sink) : s_(sql), sink_(sink) {}

    void Run() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            const char next = Peek(1);
            if (c == ';') {
                EndStatement();
                Advance();
            } else if (c == '-' && next == '-') {
                EndToken();
                // The comment runs up to and including the next line feed.
                ++line_;
                column_ = 1;
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
                if (i_ < s_.size()) ++i_;
            } else if (c == '/' && next == '*') {
                EndToken();
                Advance();
                Advance();
                while (i_ < s_.size() && !(s_[i_] == '*' && Peek(1) == '/')) Advance();
                if (i_ < s_.size()) {
                    Advance();
                    Advance();
                }
            } else if (IsBlank(c)) {
                EndToken();
                Advance();
            } else if (!open_) {
                StartToken(c);
            } else if (StartsNewToken(c)) {
                EndToken();
                StartToken(c);
            } else {
                if (token_.Kind == TSQLScanKind::Number && !IsDigit(c) && c != '.' && c != 'e' &&
                    c != 'E' && c != '+' && c != '-')
                    sink_.InvalidNumberCharacter(c, line_, column_);
                if (token_.Kind == TSQLScanKind::Dot && IsDigit(c)) token_.Kind = TSQLScanKind::Number;
                // The open token's characters stand together in the text:
                // they are taken at its end, not one by one.
                Advance();
                // The rest of a name or of a run of digits goes in one step:
                // none of its characters can end the token or a line.
                if (token_.Kind == TSQLScanKind::Word) SkipWhile(IsWordCharacter);
                else if (token_.Kind == TSQLScanKind::Number) SkipWhile(IsDigit);
            }
        }
        EndStatement();
    }

private:
    // The character n places ahead; a blank past the end of the text.
    char Peek(std::size_t n) const { return i_ + n < s_.size() ? s_[i_ + n] : ' '; }

    // Moves past the current character, counting lines and columns.
    void Advance() {
        const char c = s_[i_++];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if (c != '\r') {
            ++column_;
        }
    }

    // Moves past the characters that pass Test, all on the current line.
    template <typename Test>
    void SkipWhile(Test test) {
        std::size_t j = i_;
        while (j < s_.size() && test(s_[j])) ++j;
        column_ += static_cast<int>(j - i_);
        i_ = j;
    }

    bool StartsNewToken(char c) const {
        if (IsDelimiter(c)) return true;
        const TSQLScanKind kind = token_.Kind;
        if (c == '.' && kind != TSQLScanKind::Number) return true;
        if (kind == TSQLScanKind::Dot && !IsDigit(c)) return true;
        if (c == '+' || c == '-') {
            if (kind == TSQLScanKind::Word) return true;
            if (kind == TSQLScanKind::Number) {
                // The open token's last character is the one before c.
                const char last = i_ > token_.Start ? s_[i_ - 1] : ' ';
                return last != 'e' && last != 'E';
            }
        }
        return false;
    }

    void Begin(TSQLScanKind kind) {
        started_ = true;
        token_ = TSQLScanToken();
        token_.Kind = kind;
        token_.Start = i_;
        token_.Line = line_;
        token_.Column = column_;
    }

    // Takes the current character (and `extra` more) into a token that ends at once.
    void Single(TSQLScanKind kind, std::size_t extra = 0) {
        Begin(kind);
        token_.Text.assign(s_.data() + i_, extra + 1);
        for (std::size_t k = 0; k <= extra; ++k) Advance();
        token_.End = i_;
        sink_.Token(token_);
    }

    void StartToken(char c) {
        switch (c) {
            case '\'': case '"': case '[':
                ReadString(c == '[' ? ']' : c, c == '[' ? TSQLScanKind::Bracketed : TSQLScanKind::Quoted);
                return;
            case '(': Single(TSQLScanKind::LeftParen); return;
            case ')': Single(TSQLScanKind::RightParen); return;
            case ',': Single(TSQLScanKind::Comma); return;
            case '-': case '+': case '*': case '/': case '=':
                Single(TSQLScanKind::Word);
                return;
            case '|': Single(TSQLScanKind::Word, Peek(1) == '|' ? 1 : 0); return;
            case '<': Single(TSQLScanKind::Word, Peek(1) == '=' || Peek(1) == '>' ? 1 : 0); return;
            case '>': Single(TSQLScanKind::Word, Peek(1) == '=' ? 1 : 0); return;
            default: break;
        }
        Begin(c == '.' ? TSQLScanKind::Dot : IsDigit(c) ? TSQLScanKind::Number : TSQLScanKind::Word);
        Advance();
        open_ = true;
    }

    void ReadString(char closing, TSQLScanKind kind) {
        Begin(kind);
        if (kind == TSQLScanKind::Quoted) token_.Quote = s_[i_];
        Advance();
        // The string's length first: a long literal is then read into room
        // of its own size, not into a buffer that doubles as it grows.
        std::size_t length = 0;
        for (std::size_t j = i_; j < s_.size(); ++j, ++length) {
            if (s_[j] != closing) continue;
            if (j + 1 < s_.size() && s_[j + 1] == closing) {
                ++j;
                continue;
            }
            break;
        }
        token_.Text.reserve(length);
        token_.Unterminated = true;
        // The characters go in by runs: up to a doubled closing character
        // (which gives one), up to the closing one or the end of the text.
        std::size_t run = i_;
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == closing) {
                if (Peek(1) == closing && i_ + 1 < s_.size()) {
                    token_.Text.append(s_.data() + run, i_ + 1 - run);
                    Advance();
                    Advance();
                    run = i_;
                    continue;
                }
                token_.Text.append(s_.data() + run, i_ - run);
                Advance();
                token_.Unterminated = false;
                break;
            }
            Advance();
        }
        if (token_.Unterminated) token_.Text.append(s_.data() + run, i_ - run);
        token_.End = i_;
        sink_.Token(token_);
    }

    void EndToken() {
        if (!open_) return;
        open_ = false;
        token_.End = i_;
        token_.Text.assign(s_.data() + token_.Start, i_ - token_.Start);
        sink_.Token(token_);
    }

    void EndStatement() {
        EndToken();
        if (!started_) return;
        started_ = false;
        sink_.StatementEnd(line_, column_);
    }

    std::string_view s_;
    TSQLScanSink& sink_;
    std::size_t i_ = 0;
    int line_ = 1;
    int column_ = 1;
    bool open_ = false;     // token_ is still collecting characters
    bool started_ = false;  // a token was seen since the last statement end
    TSQLScanToken token_;
};

}  // namespace

void ScanSQL(std::string_view sql, TSQLScanSink& sink) { TScanner(sql, sink).Run(); }

}  // namespace rtl
