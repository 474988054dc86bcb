/*
 * Walks one input and holds no copy of its rows: the current output row is wherever the input's
 * cursor stands. The grouping constructor asks the input to sort on the group columns, so DoNext
 * can gather a group in one forward pass over adjacent rows with equal keys. It then leaves the
 * cursor on the last of them, where plain columns are read, while the aggregate expressions hold
 * the totals. The select list and HAVING condition must be set before the first row is fetched,
 * because ResetAggregates collects its expressions from them, and DoFirst must run before DoNext,
 * which depends on the flags it sets.
 */
#include "sql/ETblAOGroupBy.h"
#include "sql/ETblAOUnion.h"

#include "platform/SysUtils.h"
#include "storage/ETblError.h"
#include "storage/ETblValueOps.h"

#include <algorithm>

namespace ember {

// ---------------------------------------------------------------------------
// TEmberAOTableExpr

TEmberAOTableExpr::TEmberAOTableExpr(std::unique_ptr<TEmberAO> input)
    : TEmberAO(std::move(input), nullptr, std::string(), std::string()) {
    MustMaterialize = false;
    Materialized = false;
    LinkInputColumns(*LeftChild, true);
}

// The input's cursor doubles as the operator's own, so moving one moves the other and a computed
// column sees the row the input stands on.
void TEmberAOTableExpr::DoFirst() { LeftChild->First(); }
void TEmberAOTableExpr::DoNext() { LeftChild->Next(); }
bool TEmberAOTableExpr::DoEof() { return LeftChild->Eof(); }
std::int32_t TEmberAOTableExpr::DoRecordCount() { return LeftChild->RecordCount(); }

// ---------------------------------------------------------------------------
// TEmberAOGroupBy

TEmberAOGroupBy::TEmberAOGroupBy(std::unique_ptr<TEmberAO> input, const TETblFields* groupFields)
    : TEmberAO(std::move(input), nullptr, std::string(), std::string()) {
    WholeInput = groupFields == nullptr || groupFields->empty();
    IsGroupingOperator = true;
    MustMaterialize = false;
    Materialized = false;
    LinkInputColumns(*LeftChild, true);
    if (WholeInput) return;
    std::string sortFields;
    std::vector<std::int32_t> inputColumns;
    for (std::size_t i = 0; i < groupFields->size(); ++i) {
        const TETblSelectListItem& item = (*groupFields)[i];
        std::vector<std::int32_t> found;
        FindFields(item.FieldName, item.TableName, true, found, false);
        // Each GROUP BY field names exactly one column.
        if (found.size() != 1)
            throw ETblException(46, {item.TableName, item.FieldName, static_cast<int>(i), static_cast<int>(found.size())});
        // A repeated field adds nothing to the key: GROUP BY a, b, a groups and sorts by a and b.
        if (std::find(GroupColumns.begin(), GroupColumns.end(), found[0]) != GroupColumns.end()) continue;
        GroupColumns.push_back(found[0]);
        const TETblFieldLink& link = Fields[static_cast<std::size_t>(found[0])];
        // Two numberings are in play: GroupColumns holds this operator's indexes, while the sort
        // request needs the input's, which the link keeps in FieldNo.
        inputColumns.push_back(link.FieldNo);
        if (!sortFields.empty()) sortFields += ';';
        sortFields += LeftChild->GetFieldName(link.FieldNo, false);
    }
    // An input that holds its rows in memory sorts them there; any other
    // is sorted through its result table.
    sortedInMemory_ = LeftChild->SortInMemory(inputColumns);
    // The names go over as one list joined by semicolons, such as City;Name. DoNext later refuses
    // to run unless this input has been materialised.
    if (!sortedInMemory_) LeftChild->SetSortFields(sortFields, std::string(), std::string());
}

void TEmberAOGroupBy::SetSelectList(const TETblFields& items, bool,
                                    std::vector<std::unique_ptr<TETblExpression>> expressions) {
    for (const TETblSelectListItem& item : items) {
        // Expressions and the all-columns item skip the grouping check; just the columns named
        // directly are tested.
        if (item.IsExpression || item.AllColumns) continue;
        std::vector<std::int32_t> found;
        if (FindFields(item.FieldName, item.TableName, false, found, false) == 0 || found.empty())
            throw ETblException(48, {item.TableName, item.FieldName});
        const std::int32_t column = found[0];
        if (std::find(GroupColumns.begin(), GroupColumns.end(), column) == GroupColumns.end())
            throw ETblException(49, {item.TableName, item.FieldName, column,
                                     Fields[static_cast<std::size_t>(column)].Name});
    }
    TEmberAO::SetSelectList(items, false, std::move(expressions));
}

void TEmberAOGroupBy::SetHaving(std::unique_ptr<TETblExpression> condition) {
    if (condition == nullptr || condition->IsEmpty()) return;
    if (Filter == nullptr || Filter->IsEmpty()) {
        Filter = std::move(condition);
        return;
    }
    // The AND node takes over both roots, so the two old expression objects are left empty and the
    // combined one replaces Filter.
    auto both = std::make_unique<TETblExprNodeBoolean>(eopAnd);
    both->Children.push_back(std::move(Filter->Root));
    both->Children.push_back(std::move(condition->Root));
    Filter = TETblExpression::CreateFromNode(std::move(both));
}

std::vector<TETblExpression*> TEmberAOGroupBy::AggregateExpressions() {
    std::vector<TETblExpression*> out;
    // An expression listed twice would accumulate each row twice and double its sums, so
    // duplicates are dropped.
    auto add = [&out](TETblExpression* e) {
        if (e != nullptr && std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
    };
    for (TETblFieldLink& link : Fields)
        if (link.Aggregated && link.Expression != nullptr) add(link.Expression.get());
    // HAVING's aggregates run over the group's rows like the select list's.
    if (Filter != nullptr && !Filter->IsEmpty() && Filter->HasAggregates()) add(Filter.get());
    return out;
}

void TEmberAOGroupBy::ResetAggregates() {
    // Gathered at each group's start: a row is accumulated many times.
    aggregates_ = AggregateExpressions();
    for (TETblExpression* e : aggregates_) e->ResetAggregates();
}

void TEmberAOGroupBy::Accumulate() {
    for (TETblExpression* e : aggregates_) e->Accumulate();
}

void TEmberAOGroupBy::ReadKey(std::vector<TETblValue>& key) {
    key.resize(GroupColumns.size());
    // Copies are taken because the key must outlive the row: the input moves on while key_ is
    // still being compared.
    for (std::size_t i = 0; i < GroupColumns.size(); ++i) GetFieldValue(key[i], GroupColumns[i], true, true);
}

bool TEmberAOGroupBy::SameGroup() {
    TETblValue value;
    // NULL group values form one group of their own.
    for (std::size_t i = 0; i < GroupColumns.size(); ++i) {
        // A borrowed value is enough here, since the cursor does not move until the comparison is
        // done.
        GetFieldValue(value, GroupColumns[i], false, true);
        if (CompareKeyValues(key_[i], value) != cmpEqual) return false;
    }
    return true;
}

void TEmberAOGroupBy::DoFirst() {
    AtEnd = false;
    emptyInput_ = false;
    LeftChild->First();
    // Tells DoNext that the input already stands on an unread row, so it must not advance first.
    starting_ = true;
    DoNext();
}

void TEmberAOGroupBy::DoNext() {
    if (AtEnd) return;
    TEmberAO& input = *LeftChild;
    if (WholeInput) {
        // One row: the aggregates of every input row; any other column
        // reads the first row.
        if (!starting_) {
            AtEnd = true;
            return;
        }
        starting_ = false;
        ResetAggregates();
        // Noted before the loop, because afterwards the input is at its end whether it had rows or
        // not.
        emptyInput_ = input.Eof();
        while (!input.Eof()) {
            Accumulate();
            input.Next();
        }
        // The scan ran off the end, so the input is rewound to give plain columns a row to read.
        input.First();
        return;
    }
    // The input is sorted by the group columns: materialised and read
    // through its result cursor, or sorted in memory; either can step back
    // one row.
    const bool throughResult = input.MustMaterialize && input.Materialized && input.Result != nullptr;
    // Only adjacent rows are compared, so unsorted keys 1, 2, 1 would come out as three groups
    // instead of two.
    if (!throughResult && !sortedInMemory_)
        throw rtl::Exception("Internal Error: the input of a grouping is not sorted");
    // With keys 1, 1, 2 the first call reads up to the 2 and steps back to the second 1; the next
    // call moves on from there to the 2, and the one after finds the end.
    if (starting_) starting_ = false;
    else input.Next();  // from the last row of the previous group
    if (input.Eof()) {
        AtEnd = true;
        return;
    }
    ResetAggregates();
    ReadKey(key_);
    Accumulate();
    for (;;) {
        input.Next();
        // Past the last row the cursor stays on it: the group ends there.
        if (input.Eof()) break;
        // The row that differs opens the next group and has not been accumulated. Stepping back
        // lets the next call reach it again with its usual advance, so it is counted once.
        if (!SameGroup()) {
            // The output row is the group's last row.
            if (throughResult) input.Result->Prior();
            else input.StepBack();
            break;
        }
        Accumulate();
    }
}

std::int32_t TEmberAOGroupBy::DoRecordCount() { return LeftChild->RecordCount(); }

void TEmberAOGroupBy::GetFieldValue(TETblValue& value, std::int32_t index, bool copy, bool allowHidden) {
    // Computed columns still go to the base class, so an aggregate over no rows gives its own
    // result. Once materialised, the values come from the result instead.
    if (emptyInput_ && !Materialized && index >= 0 && index < FieldCount()) {
        const TETblFieldLink& link = Fields[static_cast<std::size_t>(index)];
        if (!link.Computed && link.SourceAO == LeftChild.get()) {
            SetNullValue(value, link.DataType);
            return;
        }
    }
    TEmberAO::GetFieldValue(value, index, copy, allowHidden);
}

}  // namespace ember
