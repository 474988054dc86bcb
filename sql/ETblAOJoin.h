#pragma once
// The join operator and the compilation of FROM lists into joins.
//
// TEmberAOJoin pairs the rows of two operators: CROSS pairs every left row
// with every right row; INNER, LEFT, RIGHT and FULL pair rows whose key
// columns are equal (NULL keys never match), with the outer joins adding the
// rows of the preserved side(s) that found no partner, NULL on the other
// side. A join without key columns pairs by its conditions alone.
//
// The join reads each input once, when it is first iterated, into rows of
// its own; key values are brought to the common type of each key pair
// before they are sorted and merged, so keys of different types match as
// the comparison operators would match them. The condition pushed down to
// the join (SetFilterExpression) is applied to every row it delivers, also
// when it is not materialised. The ON condition of an outer join that is
// not a key (SetJoinCondition) decides which pairs match, before the
// unmatched rows are padded: it never removes preserved rows.
//
// Not thread-safe: part of one statement's operator tree.

#include "sql/ETblAO.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ember {

class TETblTableReference;

class TEmberAOJoin final : public TEmberAO {
public:
    // JoinType: jtCross, jtInner, jtLeft, jtRight or jtFull. Natural: the
    // keys are the columns of equal names (ASCII case ignored) of the two
    // inputs; 22 when there is none. Otherwise the key lists (read, not
    // kept) pair a column of one input with one of the other, in either
    // order: their lengths differ: 6; an item that names no column or more
    // than one: 20 (first list) or 21 (second list) with the count; both
    // items of a pair in one input: 27; a pair of types without a common
    // type: 26. A CROSS join ignores the lists.
    TEmberAOJoin(std::unique_ptr<TEmberAO> Left, std::unique_ptr<TEmberAO> Right, std::uint8_t JoinType,
                 bool Natural, const TETblFields& LeftKeys, const TETblFields& RightKeys);

    std::uint8_t JoinType;
    bool IsCross;
    bool IsInner;
    bool IsOuterJoin;
    std::vector<std::int32_t> LeftKeyColumns;   // own column indexes, key order
    std::vector<std::int32_t> RightKeyColumns;  // pairwise with LeftKeyColumns

    bool IsOuter() const override { return IsOuterJoin; }
    // An outer join's remaining ON condition, applied to candidate pairs.
    // Raises 1069 when it names a column neither input has.
    void SetJoinCondition(std::unique_ptr<TETblExpression> Condition);

    void DoFirst() override;
    void DoNext() override;
    bool DoEof() override;
    // The rows the join delivers (its condition applied).
    std::int32_t DoRecordCount() override;

    // Plain key-comparable columns (texts and integers) of either input,
    // for a grouping above: the pairs that pass the join's condition are
    // sorted once they are made. Other columns, and a join without keys,
    // answer false.
    bool SortInMemory(const std::vector<std::int32_t>& Columns) override;
    void StepBack() override;

    // Reads the current pair's values from the rows read in.
    void GetFieldValue(TETblValue& Value, std::int32_t Index, bool Copy, bool AllowHidden) override;

protected:
    void OpenOwn() override;

private:
    struct TSide {
        std::int32_t Columns = 0;
        std::int32_t Rows = 0;
        // Only the columns read are kept: Slot gives a column's place in a
        // row of Values (-1: not read, it reads as an empty value).
        std::vector<std::int32_t> Slot;
        std::int32_t Stored = 0;
        std::vector<TETblValue> Values;  // Rows x Stored
        std::vector<TETblValue> Keys;    // Rows x key count, in the common types
        std::vector<std::int64_t> IntKeys;  // the same as numbers, where every common type is an integer
        std::vector<bool> NullKey;       // a key column is NULL: never matches
    };

    std::unique_ptr<TETblExpression> joinCondition_;
    std::vector<std::uint8_t> keyTypes_;  // common type of each key pair
    bool intKeys_ = false;                // every key type is an integer type: IntKeys are compared
    TSide left_;
    TSide right_;
    bool loaded_ = false;
    bool lazyCross_ = false;  // pairs are (i / right rows, i % right rows)
    std::vector<std::pair<std::int32_t, std::int32_t>> pairs_;  // -1: the side is NULL
    std::int64_t position_ = 0;
    std::int64_t pairCount_ = 0;
    std::int32_t curLeft_ = -1;
    std::int32_t curRight_ = -1;
    std::vector<std::int32_t> sortColumns_;  // own columns (SortInMemory)
    bool sorted_ = false;  // pairs_ holds the passing pairs, sorted: no condition is applied again

    void ResolveKeys(const TETblFields& LeftKeys, const TETblFields& RightKeys);
    void Load();
    // Which own columns the join's rows must hold.
    std::vector<bool> ColumnsRead();
    void ReadSide(TEmberAO& Child, bool IsLeft, TSide& Side, const std::vector<bool>& Read);
    void BuildPairs();
    void SortPairs();
    // The value of own column Column in pair (Left, Right); nullptr for a NULL.
    TETblValue* PairValue(std::int32_t Column, std::int32_t Left, std::int32_t Right);
    void Position(std::int64_t Index);
    bool RowPasses(TETblExpression* Condition);
    void SkipRejected();
    int CompareKeyRows(TSide& A, std::int32_t RowA, TSide& B, std::int32_t RowB);
};

// The operator tree of a FROM list with joins or more than one reference:
// each join reference becomes a join of its compiled operands, and each
// further list item joins the tree built so far from the right, as an
// INNER join on the WHERE equalities between the two (removed from Where)
// or as a CROSS join without any. WHERE equalities become keys of inner
// joins only. CompileBaseTable compiles one stored table. More than
// MaxJoinedTables tables raise rtl::Exception.
inline constexpr std::size_t MaxJoinedTables = 256;

std::unique_ptr<TEmberAO> CompileFromList(
    std::vector<std::unique_ptr<TETblTableReference>>& FromList, TETblExpression* Where,
    const std::function<std::unique_ptr<TEmberAO>(const TETblTableReference&)>& CompileBaseTable);

}  // namespace ember
