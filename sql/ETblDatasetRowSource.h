#pragma once
// The current record of a TEmberDataset as a row source of the expression
// tree: fields are found by their stored names (the record-id field's name
// included) and read through the dataset's typed field access, so a row
// condition sees the record the dataset evaluates (the whole-table pass of
// its visible records list, a record image under test, the active record).
//
// Field indexes are the data manager's field numbers; the record id is
// FieldCount. The adapter holds no state beyond the dataset and the name
// under which queries may qualify its fields. Not thread-safe: used under
// the dataset's session lock, for as long as the dataset is open.

#include "sql/ETblRowSource.h"

#include <string>

namespace ember {

class TEmberDataset;

class TETblDatasetRowSource final : public TETblRowSource {
public:
    // Alias: a second name qualified references may use (FROM t AS a); the
    // dataset's table name is always accepted.
    explicit TETblDatasetRowSource(TEmberDataset& Dataset, std::string Alias = std::string());

    // A closed dataset has no fields: 0.
    int FindFields(std::string_view FieldName, std::string_view TableName, bool Unhide,
                   std::vector<std::int32_t>& Out, bool KeepHidden) override;
    // Raises what TEmberDataset::GetFieldValue raises (no table, no record,
    // a field number out of range).
    void GetFieldValue(TETblValue& Value, std::int32_t Index, bool Copy, bool AllowHidden) override;
    // Display sizes: characters of texts, bytes of byte fields, the stored
    // width of the other types.
    std::int32_t GetFieldSize(std::int32_t Index) override;
    std::uint8_t GetFieldDataType(std::int32_t Index) override;
    std::string GetFieldName(std::int32_t Index, bool Deep) override;
    // A dataset evaluates no pushed-down condition of its own: refused.
    void SetFilterExpression(std::unique_ptr<TETblExpression> Expression) override;
    TEmberDataset& Dataset() const { return Dataset_; }

private:
    TEmberDataset& Dataset_;
    std::string Alias_;
};

}  // namespace ember
