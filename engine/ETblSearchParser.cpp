/*
 * Turns a filter text into a flat list of operations and evaluates that list for the whole table,
 * as a bit set over its records, or for one record. SetExpression parses by recursive descent
 * ("or" over "and" over "not", brackets and conditions) and stores the operations in text order.
 * Both evaluations walk the list again with the same three levels, so precedence comes from the
 * walk and not from the list. Parse and MatchRecord share the cursor at_ and need a successful
 * SetExpression with a non-blank text first. Field numbers, value buffers and comparisons come
 * from the target.
 */
#include "engine/ETblSearchParser.h"

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

#include <array>

namespace ember {

namespace {

struct OperatorWord {
    std::string_view Word;
    std::uint8_t Code;
};

// The first entry that matches wins, so "<=" is tried before "<" and
// "is null" before "is not null".
constexpr std::array<OperatorWord, 10> kOperators{{
    {"=", soEqual},
    {"<>", soNotEqual},
    {"<=", soLessEqual},
    {">=", soGreaterEqual},
    {"<", soLess},
    {">", soGreater},
    {"like", soLike},
    {"not like", soNotLike},
    {"is null", soIsNull},
    {"is not null", soIsNotNull},
}};

// Only space and tab count: a line break is not skipped between words.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// ASCII only: any other byte ends an unbracketed field name, so a name with blanks or accented
// letters has to stand in square brackets.
bool IsIdentChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string TrimBlanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

// The separator is read once, here; a later change of the format settings does not reach this
// parser.
TSearchParser::TSearchParser(TemSearchTarget& target)
    : TSearchParser(target, rtl::FormatSettings().DecimalSeparator) {}

TSearchParser::TSearchParser(TemSearchTarget& target, char decimalSeparator)
    : target_(target), decimalSeparator_(decimalSeparator), stack_(5) {}

// A blank text is kept as the expression but leaves no operations, and Parse and MatchRecord then
// raise. FilterOptions has to be set before this call, because ParseCondition reads it while it
// builds each condition.
void TSearchParser::SetExpression(const std::string& text) {
    operations_.clear();
    expression_.clear();
    if (TrimBlanks(text).empty()) {
        expression_ = text;
        return;
    }
    text_ = text;
    pos_ = 0;
    depth_ = 0;
    try {
        ParseExpression();
        // One character left over is not examined: a text ending in a
        // stray character still parses, as it always has.
        if (text_.size() - pos_ >= 2)
            throw rtl::Exception("End of line expected, but \"" + Rest() + "\" found");
    } catch (...) {
        // Drops the conditions parsed before the error. As expression_ was cleared above, a failed
        // call leaves the parser blank rather than with the former filter.
        operations_.clear();
        throw;
    }
    expression_ = text;
}

// --- Parsing ---------------------------------------------------------------

void TSearchParser::SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
}

std::string TSearchParser::Rest() const { return pos_ < text_.size() ? text_.substr(pos_) : std::string(); }

// Characters compare without regard to case, and blanks are skipped in both
// the text and the keyword before each comparison, so "is   not null" and
// "< =" match. The words and, or and not must also end at a word boundary:
// otherwise an unbracketed field such as "notes" would read as "not" + "es".
bool TSearchParser::MatchKeyword(std::string_view keyword, bool wholeWord) {
    std::size_t p = pos_;
    std::size_t k = 0;
    while (true) {
        while (k < keyword.size() && IsBlank(keyword[k])) ++k;
        // The whole keyword was found. Since its own blanks are skipped too, "isnull" matches "is
        // null" as well.
        if (k == keyword.size()) break;
        while (p < text_.size() && IsBlank(text_[p])) ++p;
        if (p == text_.size() || LowerAscii(text_[p]) != LowerAscii(keyword[k])) return false;
        ++p;
        ++k;
    }
    if (wholeWord && p < text_.size() && IsIdentChar(text_[p])) return false;
    // The position moves only on a full match, so callers can try one keyword after another from
    // the same place.
    pos_ = p;
    return true;
}

// Writes the "or" between its operands, not after them: "a=1 or b=2 and c=3" becomes condition,
// or, condition, and, condition. EvalExpression and MatchExpression rely on this order.
void TSearchParser::ParseExpression() {
    ParseTerm();
    while (MatchKeyword("or", true)) {
        TSearchOperation op;
        op.Kind = sokOr;
        operations_.push_back(std::move(op));
        ParseTerm();
    }
}

void TSearchParser::ParseTerm() {
    ParseFactor();
    while (MatchKeyword("and", true)) {
        TSearchOperation op;
        op.Kind = sokAnd;
        operations_.push_back(std::move(op));
        ParseFactor();
    }
}

// Both "not" and "(" recurse through here, so the limit counts them together. It also bounds the
// recursion of the evaluations, which follow the same nesting.
void TSearchParser::ParseFactor() {
    // A filter text is user input: bound the nesting so that a hostile text
    // fails with an error instead of exhausting the stack.
    if (++depth_ > kMaxDepth) throw rtl::Exception("Filter expression is nested too deeply");
    // Made after the check, so a throw there leaves depth_ one too high; SetExpression sets it to
    // zero before the next parse.
    struct DepthGuard {
        std::size_t& d;
        ~DepthGuard() { --d; }
    } guard{depth_};
    if (MatchKeyword("not", true)) {
        TSearchOperation op;
        op.Kind = sokNot;
        operations_.push_back(std::move(op));
        // "not" takes one factor only: "not a=1 and b=2" means (not a=1) and b=2.
        ParseFactor();
        return;
    }
    if (MatchKeyword("(", false)) {
        // An index rather than a reference, since parsing the inner expression may move the
        // elements of operations_.
        const std::size_t first = operations_.size();
        TSearchOperation open;
        open.Kind = sokOpenBracket;
        operations_.push_back(std::move(open));
        ParseExpression();
        if (!MatchKeyword(")", false))
            throw rtl::Exception("Closing bracket \")\" expected, but \"" + Rest() + "\" found");
        // Two operations mean the open bracket and one condition. "((a=1))" shrinks from the
        // inside out to a single condition, while "(not a=1)" has three operations and keeps its
        // brackets.
        if (operations_.size() - first == 2 && operations_.back().Kind == sokCondition) {
            // A bracket around one condition is that condition.
            operations_[first] = std::move(operations_.back());
            operations_.pop_back();
        } else {
            TSearchOperation close;
            close.Kind = sokCloseBracket;
            operations_.push_back(std::move(close));
        }
        return;
    }
    ParseCondition();
}

// "[ Last Name ]" gives "Last Name". The first "]" ends the name, so a name cannot contain one.
// Without brackets the name is the run of identifier characters, which may be empty; SearchFieldNo
// is then asked for that empty name.
std::string TSearchParser::ReadFieldName() {
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '[') {
        const std::size_t close = text_.find(']', pos_ + 1);
        if (close == std::string::npos)
            throw rtl::Exception("Closing square bracket \"]\" expected, but not found in \"" + Rest() + "\"");
        const std::string inner = text_.substr(pos_ + 1, close - pos_ - 1);
        const std::string name = TrimBlanks(inner);
        if (name.empty()) throw rtl::Exception("Invalid field name \"" + inner + "\"");
        pos_ = close + 1;
        return name;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && IsIdentChar(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
}

// The position must be on the opening quote. That same character ends the string, and doubled it
// stands for itself: 'O''Brien' gives O'Brien. The other kind of quote is ordinary text.
std::string TSearchParser::ReadString() {
    const std::size_t open = pos_;
    const char quote = text_[pos_];
    std::string value;
    std::size_t p = pos_ + 1;
    while (true) {
        if (p >= text_.size())
            throw rtl::Exception("Unterminated string " + value + text_.substr(open));
        if (text_[p] == quote) {
            if (p + 1 < text_.size() && text_[p + 1] == quote) {
                value += quote;
                p += 2;
                continue;
            }
            pos_ = p + 1;
            return value;
        }
        value += text_[p++];
    }
}

std::string TSearchParser::ReadBoolean() {
    if (rtl::SameTextAt(text_, pos_, "true")) {
        pos_ += 4;
        return "true";
    }
    if (rtl::SameTextAt(text_, pos_, "false")) {
        pos_ += 5;
        return "false";
    }
    throw rtl::Exception("Unexpected meet of \"" + Rest() + "\"  found");
}

// Collects the longest run of digits, signs and decimal separators without checking its form; the
// text goes on to PrepareValueBuffer as it stands.
std::string TSearchParser::ReadNumber() {
    SkipBlanks();
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if ((c >= '0' && c <= '9') || c == decimalSeparator_ || c == '+' || c == '-')
            ++pos_;
        else
            break;
    }
    if (pos_ == start) throw rtl::Exception("Number expected, but \"" + Rest() + "\"  found");
    return text_.substr(start, pos_ - start);
}

void TSearchParser::ParseCondition() {
    TSearchOperation op;
    op.Kind = sokCondition;
    op.FieldName = ReadFieldName();
    op.FieldNo = target_.SearchFieldNo(op.FieldName);

    bool matched = false;
    for (const OperatorWord& w : kOperators) {
        if (MatchKeyword(w.Word, false)) {
            op.Operator = w.Code;
            matched = true;
            break;
        }
    }
    if (!matched) throw rtl::Exception("Operator expected, but \"" + Rest() + "\"  found");

    std::string constant;
    if (op.Operator != soIsNull && op.Operator != soIsNotNull) {
        SkipBlanks();
        // At the end of the text this is a zero character, which falls through to ReadNumber and
        // raises its "Number expected" error.
        const char first = pos_ < text_.size() ? text_[pos_] : '\0';
        if (first == '\'' || first == '"') {
            constant = ReadString();
            if ((FilterOptions & emSearchWholeValue) == 0) {
                // Every string constant compares as a prefix; a trailing
                // "*" only says so explicitly.
                op.Partial = true;
                if (!constant.empty() && constant.back() == '*') constant.pop_back();
                // With partial matching, = '' and = '*' both become "is null", and <> '' becomes
                // "is not null". Other operators keep their code with an empty constant.
                if (constant.empty()) {
                    if (op.Operator == soEqual)
                        op.Operator = soIsNull;
                    else if (op.Operator == soNotEqual)
                        op.Operator = soIsNotNull;
                }
            }
        } else if (first == 't' || first == 'T' || first == 'f' || first == 'F') {
            constant = ReadBoolean();
        } else {
            constant = ReadNumber();
        }
    }
    // Comes after the rewriting above, so the target prepares the buffer for the final operator.
    // For the two null tests the constant is empty.
    target_.PrepareValueBuffer(op.FieldNo, op.Operator, op.ValueBuffer, constant);
    operations_.push_back(std::move(op));
}

// --- Evaluation over the whole table ----------------------------------------

TBitsArray& TSearchParser::StackAt(std::size_t level) {
    // Levels are added five at a time at the current record count; Parse resizes those that exist
    // already.
    while (level >= stack_.size()) {
        for (int i = 0; i < 5; ++i) stack_.emplace_back(recordCount_);
    }
    return stack_[level];
}

// The result is level 0 of the parser's own stack, so the next Parse overwrites it; a caller that
// needs it longer has to copy it.
const TBitsArray& TSearchParser::Parse() {
    if (operations_.empty()) throw rtl::Exception("TSearchParser.Parse - Expression is blank.");
    recordCount_ = target_.SearchRecordCount();
    for (TBitsArray& bits : stack_) bits.SetSize(recordCount_);
    at_ = 0;
    EvalExpression(0);
    return stack_[0];
}

// The result is left in level top, and each right operand uses top + 1. For "a=1 or b=2 and c=3",
// a goes to level 0, b to 1 and c to 2; level 2 is then and-ed into 1, and 1 or-ed into 0.
void TSearchParser::EvalExpression(std::size_t top) {
    EvalTerm(top);
    while (at_ < operations_.size() && operations_[at_].Kind == sokOr) {
        ++at_;
        EvalTerm(top + 1);
        StackAt(top).OrBits(StackAt(top + 1));
    }
}

void TSearchParser::EvalTerm(std::size_t top) {
    EvalFactor(top);
    while (at_ < operations_.size() && operations_[at_].Kind == sokAnd) {
        ++at_;
        EvalFactor(top + 1);
        StackAt(top).AndBits(StackAt(top + 1));
    }
}

void TSearchParser::EvalFactor(std::size_t top) {
    const TSearchOperation& op = operations_.at(at_++);
    TBitsArray& bits = StackAt(top);
    switch (op.Kind) {
    case sokNot:
        EvalFactor(top);
        // Fetched again instead of using bits, because the recursion may have added levels to the
        // stack.
        StackAt(top).NotBits();
        break;
    case sokOpenBracket:
        // A bracket needs no level of its own: its value is built in the level its factor was to
        // fill.
        EvalExpression(top);
        ++at_;  // the closing bracket
        break;
    case sokCondition:
        bits.SetSize(recordCount_);
        // The level may still hold an earlier operand: in "a=1 or b=2 or c=3", b and c both use
        // level 1.
        bits.SetAllBits(0);
        target_.ApplySearchCondition(op, FilterOptions, bits);
        break;
    default:
        throw rtl::Exception("TSearchParser.Parse - unexpected operation in the parsed expression.");
    }
}

// --- Evaluation for one record ---------------------------------------------

bool TSearchParser::MatchRecord(const std::uint8_t* record) {
    if (operations_.empty()) throw rtl::Exception("TSearchParser.Parse - Expression is blank.");
    at_ = 0;
    // Every operand is evaluated, so the walk always ends on the operation
    // after it.
    return MatchExpression(record);
}

bool TSearchParser::MatchExpression(const std::uint8_t* record) {
    bool result = MatchTerm(record);
    while (at_ < operations_.size() && operations_[at_].Kind == sokOr) {
        ++at_;
        // Evaluated before the "or" is applied. Written as result || MatchTerm(record), a true
        // left side would leave at_ on the right operand, and an enclosing bracket would then skip
        // the wrong operation.
        const bool right = MatchTerm(record);
        result = result || right;
    }
    return result;
}

bool TSearchParser::MatchTerm(const std::uint8_t* record) {
    bool result = MatchFactor(record);
    while (at_ < operations_.size() && operations_[at_].Kind == sokAnd) {
        ++at_;
        const bool right = MatchFactor(record);
        result = result && right;
    }
    return result;
}

bool TSearchParser::MatchFactor(const std::uint8_t* record) {
    const TSearchOperation& op = operations_.at(at_++);
    switch (op.Kind) {
    case sokNot:
        return !MatchFactor(record);
    case sokOpenBracket: {
        const bool result = MatchExpression(record);
        // Steps over the closing bracket, which ParseFactor stored for each open bracket it kept.
        ++at_;
        return result;
    }
    case sokCondition:
        return target_.IsRecordMatches(op, FilterOptions, record);
    default:
        throw rtl::Exception("TSearchParser.MatchRecord - unexpected operation in the parsed expression.");
    }
}

}  // namespace ember
