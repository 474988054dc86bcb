#pragma once
// The condition language of dataset filters, master-detail links and the
// Find operations: comparisons of a field with a constant, combined with
// "and", "or", "not" and brackets, e.g.
//     ([Name] = 'Jo*' or [Age] >= 30) and not [City] is null
// TSearchParser parses a text once into a flat list of operations and then
// evaluates it over a whole table (one flag per physical record) or for one
// record image. It knows no field values itself: the dataset that owns it
// resolves field names, converts constants into value images and compares
// records with them through TemSearchTarget, the narrow view of the dataset
// this layer owns.
//
// Not thread-safe: a parser is used only by its dataset, under the session
// lock.

#include "storage/ETblArrays.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

// Flags handed to every condition test. The filter options of a dataset
// (foCaseInsensitive, foNoPartialCompare) are these two bits.
enum : std::uint8_t {
    emSearchCaseInsensitive = 0x01,  // strings and LIKE ignore case
    emSearchWholeValue = 0x02,       // no prefix comparison of strings
};

// Operator codes, in matching order (the order is also the stored code).
enum TemSearchOperator : std::uint8_t {
    soEqual = 0,
    soNotEqual = 1,
    soLessEqual = 2,
    soGreaterEqual = 3,
    soLess = 4,
    soGreater = 5,
    soLike = 6,
    soNotLike = 7,
    // The two null tests reach the dataset as "=" and "<>" with a NULL
    // constant; these codes exist only while a condition is being read.
    soIsNull = 8,
    soIsNotNull = 9,
};

enum TemSearchOperationKind : std::uint8_t {
    sokCondition = 0,
    sokNot = 1,
    sokAnd = 2,
    sokOr = 3,
    sokOpenBracket = 4,
    sokCloseBracket = 5,
};

struct TSearchOperation {
    TemSearchOperationKind Kind = sokCondition;
    // The table's field number; -1 is the record id.
    std::int32_t FieldNo = 0;
    // As written, without brackets.
    std::string FieldName;
    std::uint8_t Operator = soEqual;
    // Strings compare only over the constant's length (a prefix).
    bool Partial = false;
    // A record image holding the constant in the field's stored format, the
    // field's null bit set for a NULL constant. Filled by the dataset.
    std::vector<std::uint8_t> ValueBuffer;
};

using TSearchOperations = std::vector<TSearchOperation>;

// What the parser needs of its dataset.
class TemSearchTarget {
public:
    virtual ~TemSearchTarget() = default;
    // The field's number (-1 for the record id); raises the data manager's
    // "field not found" error when the table has no such field.
    virtual std::int32_t SearchFieldNo(const std::string& fieldName) = 0;
    // The number of physical records of the table.
    virtual std::int32_t SearchRecordCount() = 0;
    // Converts the constant's text into Buffer (sizing it when empty); may
    // change the operator (a null test becomes "=" or "<>" with a NULL
    // constant). Raises on a text the field cannot take.
    virtual void PrepareValueBuffer(std::int32_t fieldNo, std::uint8_t& op, std::vector<std::uint8_t>& buffer,
                                    const std::string& text) = 0;
    // Sets to 1 the flags of the records that satisfy the condition; Bits
    // is cleared and sized to the record count by the caller.
    virtual void ApplySearchCondition(const TSearchOperation& operation, std::uint8_t flags, TBitsArray& bits) = 0;
    // Whether one record image satisfies the condition.
    virtual bool IsRecordMatches(const TSearchOperation& operation, std::uint8_t flags, const std::uint8_t* record) = 0;
};

class TSearchParser {
public:
    // The decimal separator that numbers may hold is taken from the
    // process-wide format settings at construction.
    explicit TSearchParser(TemSearchTarget& target);
    TSearchParser(TemSearchTarget& target, char decimalSeparator);

    // Replaces the parsed expression. A blank text leaves no operations. A
    // parse error (rtl::Exception with the language's message, or what the
    // target raises for a field or a constant) propagates and leaves neither
    // operations nor a stored expression, so that the next comparison of a
    // text with Expression() parses again and meets the same error.
    void SetExpression(const std::string& text);
    const std::string& Expression() const { return expression_; }

    // Bit 0 ignore case, bit 1 compare whole values (emSearch* flags). Read
    // at SetExpression (partial compare of string constants) and at every
    // evaluation.
    std::uint8_t FilterOptions = 0;

    const TSearchOperations& Operations() const { return operations_; }
    bool Empty() const { return operations_.empty(); }

    // Evaluates over the whole table: one flag per physical record, 1 where
    // the record matches. The result belongs to the parser and is valid
    // until the next evaluation. Raises "TSearchParser.Parse - Expression is
    // blank." without operations, and whatever the target raises.
    const TBitsArray& Parse();

    // Evaluates for one record image; agrees with Parse for every record.
    bool MatchRecord(const std::uint8_t* record);

private:
    // Parsing; pos_ is a 0-based position in expression_.
    void ParseExpression();
    void ParseTerm();
    void ParseFactor();
    void ParseCondition();
    bool MatchKeyword(std::string_view keyword, bool wholeWord);
    void SkipBlanks();
    std::string Rest() const;
    std::string ReadFieldName();
    std::string ReadString();
    std::string ReadBoolean();
    std::string ReadNumber();

    // Evaluation over flag arrays; at_ is the next operation.
    void EvalExpression(std::size_t top);
    void EvalTerm(std::size_t top);
    void EvalFactor(std::size_t top);
    TBitsArray& StackAt(std::size_t level);
    bool MatchExpression(const std::uint8_t* record);
    bool MatchTerm(const std::uint8_t* record);
    bool MatchFactor(const std::uint8_t* record);

    TemSearchTarget& target_;
    char decimalSeparator_;
    std::string expression_;
    std::string text_;  // the text being parsed
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    static constexpr std::size_t kMaxDepth = 256;
    TSearchOperations operations_;
    std::size_t at_ = 0;
    std::vector<TBitsArray> stack_;
    std::int32_t recordCount_ = 0;
};

}  // namespace ember
