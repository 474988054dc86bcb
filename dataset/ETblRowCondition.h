#pragma once
// The SQL row condition as the dataset layer sees it. A dataset keeps only
// the records for which the condition is True (a NULL or False value drops
// the record). The SQL engine's expression tree implements this interface;
// the dataset layer never sees the tree itself.

#include "storage/ETblValue.h"

namespace ember {

class TEmberDataset;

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
};

} // namespace ember
