#pragma once
// The SQL row condition as the dataset layer sees it. A dataset keeps only
// the records for which the condition is True (a NULL or False value drops
// the record). The SQL engine's expression tree implements this interface;
// the dataset layer never sees the tree itself.

#include "storage/ETblValue.h"

#include <cstdint>
#include <vector>

namespace ember {

class TEmberDataset;

// A comparison of one stored field with a constant that every record the
// condition accepts satisfies: CompareValues (field value, Value) gives the
// operator's answer. The dataset may read only the records of an index range
// that holds every such record, and still evaluates the whole condition on
// each of them.
enum : std::uint8_t { kcEqual, kcLess, kcLessEqual, kcGreater, kcGreaterEqual };
struct TETblKeyCondition {
    // Stored field number as TEmberDataset::GetFieldValue takes it: the
    // field count (or -1) stands for the record id.
    std::int32_t FieldNo = 0;
    std::uint8_t Operator = kcEqual;
    TETblValue Value;  // an owned copy, not NULL
};

class TETblRowCondition {
public:
    virtual ~TETblRowCondition() = default;

    // Evaluates the condition over the record that RowSource currently
    // evaluates (its field values are read through the dataset's typed field
    // access). The result is a borrowed view, valid until the same condition
    // is evaluated again; a caller that keeps it copies it. Raises what the
    // evaluation raises (ETblException for type and conversion errors).
    // Not thread-safe: one evaluation at a time per condition, under the
    // session lock of RowSource.
    virtual const TETblValue& GetValue(TEmberDataset* RowSource) = 0;

    // Appends comparisons the condition implies for every record it accepts
    // from RowSource (none: every record must be read). Raises nothing.
    virtual void GetKeyConditions(TEmberDataset* RowSource, std::vector<TETblKeyCondition>& Out) {
        (void)RowSource;
        (void)Out;
    }
};

} // namespace ember
