#pragma once
// What the expression tree needs of the rows it reads: a relational operator
// (or a dataset behind an adapter) that finds fields by name, describes them
// and delivers the current row's values. The relational operators implement
// it; the tree never sees more of them than this.
//
// The operator-tree part (inputs, outer-join flag, the held row condition)
// lets a condition be pushed down to the deepest operator that can evaluate
// it; a leaf keeps the defaults for the inputs.

#include "storage/ETblValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

class TETblExpression;

class TETblRowSource {
public:
    virtual ~TETblRowSource() = default;

    // The indexes of every field that FieldName (qualified by TableName when
    // that is not empty) names, appended to Out; returns their number.
    // Hidden columns are searched too. Unhide: matching hidden columns
    // become visible, unless KeepHidden.
    virtual int FindFields(std::string_view FieldName, std::string_view TableName, bool Unhide,
                           std::vector<std::int32_t>& Out, bool KeepHidden) = 0;
    // The current row's value of field Index into Value (an owned copy when
    // Copy). A source without a current row raises.
    virtual void GetFieldValue(TETblValue& Value, std::int32_t Index, bool Copy, bool AllowHidden) = 0;
    virtual std::int32_t GetFieldSize(std::int32_t Index) = 0;
    virtual std::uint8_t GetFieldDataType(std::int32_t Index) = 0;
    // The field's name as messages show it (Deep: as its source table names it).
    virtual std::string GetFieldName(std::int32_t Index, bool Deep) = 0;

    // Operator tree: the inputs of a join or set operation (nullptr for a
    // leaf), whether this is an outer join (nothing is pushed below it), and
    // the row condition this operator evaluates (owned by the operator).
    virtual TETblRowSource* Left() { return nullptr; }
    virtual TETblRowSource* Right() { return nullptr; }
    virtual bool IsOuter() const { return false; }
    virtual TETblExpression* GetFilterExpression() { return nullptr; }
    virtual void SetFilterExpression(std::unique_ptr<TETblExpression> Expression) = 0;
};

}  // namespace ember
