#pragma once
// Operators over a single input: TEmberAOTableExpr computes select items
// over a stored table's cursor (the table operator never materialises), and
// TEmberAOGroupBy turns its input into one row per group of equal GROUP BY
// values, or one row for the whole input when there are aggregates but no
// GROUP BY. Both follow the calling order of TEmberAO (sql/ETblAO.h) and
// raise ETblException with the operator codes. Not thread-safe.

#include "sql/ETblAO.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ember {

class TEmberAOTableExpr final : public TEmberAO {
public:
    // One hidden column per input column, read through the input; the
    // operator materialises only once a select list is set.
    explicit TEmberAOTableExpr(std::unique_ptr<TEmberAO> Input);

    void DoFirst() override;
    void DoNext() override;
    bool DoEof() override;
    std::int32_t DoRecordCount() override;
};

class TEmberAOGroupBy final : public TEmberAO {
public:
    // GroupFields (read, not kept): nil or empty makes the whole input one
    // group. A GROUP BY field that names no input column, or more than one,
    // raises 46. The input is sorted by the GROUP BY columns, ascending and
    // case-sensitively, NULLs first, so that a group's rows are adjacent:
    // in memory where the input can (a join), else through its result.
    TEmberAOGroupBy(std::unique_ptr<TEmberAO> Input, const TETblFields* GroupFields);

    bool WholeInput = false;                 // no GROUP BY fields
    std::vector<std::int32_t> GroupColumns;  // own column indexes, GROUP BY order
    bool AtEnd = false;

    // DISTINCT is ignored (groups are distinct already). A plain column
    // that names nothing raises 48, one that is not grouped 49.
    void SetSelectList(const TETblFields& Items, bool Distinct,
                       std::vector<std::unique_ptr<TETblExpression>> Expressions = {}) override;
    // The HAVING condition: evaluated on each group row, its aggregates
    // taken over the group's rows like those of the select list. A held
    // condition stays in force (both must hold).
    void SetHaving(std::unique_ptr<TETblExpression> Condition);

    void DoFirst() override;
    // Positions the input on the last row of the next group, with every
    // aggregate accumulated over the group's rows.
    void DoNext() override;
    bool DoEof() override { return AtEnd; }
    // The input's rows (what an unmaterialised grouping operator reports).
    std::int32_t DoRecordCount() override;
    // The one row of an empty whole input reads its input columns as NULL.
    void GetFieldValue(TETblValue& Value, std::int32_t Index, bool Copy, bool AllowHidden) override;

private:
    bool starting_ = false;  // the next DoNext is the one DoFirst makes
    bool sortedInMemory_ = false;  // the input sorts itself (SortInMemory)
    bool emptyInput_ = false;  // WholeInput over no rows: no input row to read
    std::vector<TETblValue> key_;  // group values of the current group (copies)
    std::vector<TETblExpression*> aggregates_;  // AggregateExpressions, taken by ResetAggregates

    std::vector<TETblExpression*> AggregateExpressions();
    void ResetAggregates();
    void Accumulate();
    void ReadKey(std::vector<TETblValue>& Key);
    bool SameGroup();
};

}  // namespace ember
