/*
 * Answers an expression's questions about a dataset's columns: FindFields turns a name into an
 * index, and the other calls take that index to give the value, type, size or name. Indexes follow
 * the table's stored field list, with one more past its end for the record id. The definition is
 * fetched again at each lookup; a closed dataset yields no fields and makes the type, size and
 * name calls raise 7.
 */
#include "sql/ETblDatasetRowSource.h"

#include "dataset/EmberDataset.h"
#include "engine/EmberDataManager.h"
#include "platform/SysUtils.h"
#include "sql/ETblExpr.h"
#include "storage/ETblError.h"

namespace ember {

namespace {

// The open table's definition; a closed dataset raises 7.
const TTableDefinition& TableOf(TEmberDataset& ds) {
    if (ds.DMHandle() == nullptr) throw ETblException(7, {ds.TableName()}, ds.Name());
    return ds.DMHandle()->Table();
}

}  // namespace

TETblDatasetRowSource::TETblDatasetRowSource(TEmberDataset& Dataset, std::string Alias)
    : Dataset_(Dataset), Alias_(std::move(Alias)) {}

int TETblDatasetRowSource::FindFields(std::string_view FieldName, std::string_view TableName, bool,
                                      std::vector<std::int32_t>& Out, bool) {
    // A closed dataset (a query running its statements) has no fields.
    if (Dataset_.DMHandle() == nullptr) return 0;
    const TTableDefinition& t = TableOf(Dataset_);
    const std::string table(TableName);
    // The table's own name stays valid beside an alias, and case does not matter: with Orders as
    // o, both o.Id and ORDERS.Id match.
    if (!table.empty() && !rtl::SameText(table, Dataset_.TableName()) && (Alias_.empty() || !rtl::SameText(table, Alias_)))
        return 0;
    const std::string name(FieldName);
    if (rtl::SameText(name, t.tableHeader.RecordIdFieldName)) {
        // With 5 stored fields at 0 to 4 the record id gets 5. The size, type and name calls rely
        // on this and treat an index outside the list as the record id.
        Out.push_back(static_cast<std::int32_t>(t.fieldHeaderList.size()));
        return 1;
    }
    const std::int32_t n = t.InternalGetFieldNo(name, false);
    if (n < 0) return 0;
    Out.push_back(n);
    return 1;
}

void TETblDatasetRowSource::GetFieldValue(TETblValue& Value, std::int32_t Index, bool Copy, bool) {
    Dataset_.GetFieldValue(Value, Index, Copy);
}

std::int32_t TETblDatasetRowSource::GetFieldSize(std::int32_t Index) {
    const TTableDefinition& t = TableOf(Dataset_);
    if (Index < 0 || Index >= static_cast<std::int32_t>(t.fieldHeaderList.size())) return 4;
    const FieldHeaderType& h = t.fieldHeaderList[static_cast<std::size_t>(Index)];
    // The size reported is smaller than the stored one: 21 gives 20 for a string, and 42 gives (42
    // - 2) / 2 = 20 for a wide string.
    if (h.FieldType == rtl::ftString) return h.Size - 1;
    if (h.FieldType == rtl::ftWideString) return (h.Size - 2) / 2;
    return h.Size;
}

std::uint8_t TETblDatasetRowSource::GetFieldDataType(std::int32_t Index) {
    const TTableDefinition& t = TableOf(Dataset_);
    if (Index < 0 || Index >= static_cast<std::int32_t>(t.fieldHeaderList.size())) return rtl::ftAutoInc;
    return static_cast<std::uint8_t>(t.fieldHeaderList[static_cast<std::size_t>(Index)].FieldType);
}

std::string TETblDatasetRowSource::GetFieldName(std::int32_t Index, bool) {
    const TTableDefinition& t = TableOf(Dataset_);
    if (Index < 0 || Index >= static_cast<std::int32_t>(t.fieldHeaderList.size())) return t.tableHeader.RecordIdFieldName;
    return t.fieldHeaderList[static_cast<std::size_t>(Index)].Name;
}

void TETblDatasetRowSource::SetFilterExpression(std::unique_ptr<TETblExpression>) {
    throw rtl::Exception("TETblDatasetRowSource.SetFilterExpression - a dataset takes its row condition itself.");
}

}  // namespace ember
