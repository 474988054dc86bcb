// The SELECT compiler: a parsed SELECT block becomes a tree of
// relational operators, which Execute opens (and copies into a new table for
// SELECT ... INTO).
//
// Built here: one base table with its select list (*, t.*, fields,
// aliases), WHERE, ORDER BY, TOP n[, m] and DISTINCT; computed select items
// over one table (TEmberAOTableExpr), grouping and aggregates
// (TEmberAOGroupBy), set operations (TEmberAOUnion), and joins and comma
// lists (TEmberAOJoin, compiled by CompileFromList).

#include "sql/ETblAO.h"
#include "sql/ETblAOGroupBy.h"
#include "sql/ETblAOJoin.h"
#include "sql/ETblAOUnion.h"
#include "sql/ETblSQLSelect.h"

#include "dataset/EmberDatabase.h"
#include "dataset/EmberSession.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "storage/ETblError.h"

namespace ember {

namespace {

struct TQuerySettings {
    std::string DatabaseName;
    std::string DatabaseFileName;
    std::string SessionName;
    bool InMemory = false;
};

TQuerySettings SettingsOf(const TEmberQueryContext* context) {
    TQuerySettings s;
    if (context == nullptr) return s;
    s.DatabaseName = context->QueryDatabaseName();
    s.DatabaseFileName = context->QueryDatabaseFileName();
    s.SessionName = context->QuerySessionName();
    s.InMemory = context->QueryInMemory();
    return s;
}

std::unique_ptr<TEmberAO> CompileBaseTable(const TETblTableReference& ref, const TQuerySettings& query,
                                           TEmberQueryContext* keeper) {
    return TEmberAOTable::Create(ref.TableName, ref.Alias,
                                 ref.DatabaseName.empty() ? query.DatabaseName : ref.DatabaseName,
                                 query.DatabaseFileName, query.SessionName, ref.InMemory || query.InMemory,
                                 ref.Password, keeper);
}

// Sorts the root's rows by the items' columns; a column that is not selected
// is revealed on a non-grouping root so that its rows hold it. ORDER BY
// compares case-sensitively.
void ApplyOrderBy(TEmberAO& root, const std::vector<TETblSortItem>& items) {
    std::string sortFields;
    std::string descFields;
    for (const TETblSortItem& item : items) {
        std::vector<std::int32_t> found;
        // ORDER BY names the output first: an alias of the select list wins
        // over an input column of the same name (SELECT G AS N ... ORDER BY
        // N sorts by G); any other name is looked up as a column.
        if (item.TableName.empty()) {
            for (const std::int32_t index : root.SelectList) {
                const TETblFieldLink& link = root.Fields.at(static_cast<std::size_t>(index));
                if (rtl::SameText(link.DisplayName, item.FieldName) && !rtl::SameText(link.Name, item.FieldName)) {
                    found.push_back(index);
                    break;
                }
            }
        }
        if (found.empty()) root.FindFields(item.FieldName, item.TableName, !root.IsGroupingOperator, found, false);
        if (found.empty()) throw ETblException(1051, {item.FieldName});
        const std::string name = root.GetFieldName(found[0], false);
        sortFields += (sortFields.empty() ? "" : ";") + name;
        if (item.Descending) descFields += (descFields.empty() ? "" : ";") + name;
    }
    root.SetSortFields(sortFields, descFields, std::string());
}

}  // namespace

// ---------------------------------------------------------------------------
// TEmberSQLSelect

bool TEmberSQLSelect::SortsByRecordIdDescending(TEmberAO& source) const {
    for (const TETblSortItem& item : OrderBy) {
        if (!item.Descending) continue;
        // The item names a column or an alias of one.
        std::vector<std::pair<std::string, std::string>> names{{item.FieldName, item.TableName}};
        if (item.TableName.empty() && !SelectAll)
            for (const TETblSelectListItem& s : SelectItems)
                if (!s.IsExpression && !s.AllColumns && rtl::SameText(s.Alias, item.FieldName))
                    names.emplace_back(s.FieldName, s.TableName);
        for (const auto& [field, table] : names) {
            std::vector<std::int32_t> found;
            source.FindFields(field, table, false, found, true);
            for (const std::int32_t index : found)
                if (source.GetFieldDataType(index) == rtl::ftAutoInc) return true;
        }
    }
    return false;
}

std::unique_ptr<TEmberAO> TEmberSQLSelect::BuildAO(TEmberQuery* query) {
    Query = query;
    const TQuerySettings settings = SettingsOf(Context);

    // The source tree. Its tables are opened first, so that a condition's
    // reference the parser took for a select-list alias goes back to the
    // column it names when an input table has that column.
    if (FromList.empty()) throw ETblException(1014, {std::string(), 0, 0});
    std::vector<std::pair<const TETblTableReference*, std::unique_ptr<TEmberAO>>> tables;
    std::vector<TETblExpression*> conditions{Where.get(), Having.get()};
    {
        std::vector<const TETblTableReference*> pending;
        for (auto it = FromList.rbegin(); it != FromList.rend(); ++it) pending.push_back(it->get());
        while (!pending.empty()) {
            const TETblTableReference* ref = pending.back();
            pending.pop_back();
            if (ref == nullptr) continue;
            if (!ref->IsJoin) {
                tables.emplace_back(ref, CompileBaseTable(*ref, settings, Context));
                // Kept open by the query, the table is there for the next run.
                if (Context != nullptr) Context->KeepTableOpen(*tables.back().second->Result);
                continue;
            }
            conditions.push_back(ref->OnCondition.get());
            pending.push_back(ref->Right.get());
            pending.push_back(ref->Left.get());
        }
    }
    const TETblColumnTest isColumn = [&](const std::string& field, const std::string& table) {
        std::vector<std::int32_t> found;
        for (const auto& entry : tables)
            if (entry.second->FindFields(field, table, false, found, false) > 0) return true;
        return false;
    };
    for (TETblExpression* condition : conditions)
        if (condition != nullptr) condition->PreferInputColumns(isColumn);
    auto takeTable = [&](const TETblTableReference& ref) {
        for (auto& entry : tables)
            if (entry.first == &ref && entry.second != nullptr) return std::move(entry.second);
        return CompileBaseTable(ref, settings, Context);
    };
    std::unique_ptr<TEmberAO> root;
    if (FromList.size() == 1 && !FromList[0]->IsJoin) root = takeTable(*FromList[0]);
    else root = CompileFromList(FromList, Where.get(), takeTable);

    // A select is grouped by GROUP BY or by an aggregate in its list; a
    // HAVING makes the whole input one group rather than being ignored.
    bool grouped = !GroupBy.empty() || Having != nullptr;
    bool computed = false;
    if (!SelectAll) {
        for (const TETblSelectListItem& item : SelectItems) {
            if (!item.IsExpression || item.Expression == nullptr) continue;
            computed = true;
            if (item.Expression->HasAggregates()) grouped = true;
        }
    }
    if (!grouped && (computed || SortsByRecordIdDescending(*root)) && root->IsTableOperator) {
        // The table operator never materialises: the expressions are
        // computed over its cursor by an operator of their own. A table's
        // indexes keep the record id ascending, so a descending record-id
        // order is sorted over a copy of the rows, where it is an Integer.
        root = std::make_unique<TEmberAOTableExpr>(std::move(root));
    }

    if (Where != nullptr) Where->DistributeConditions(root.get());
    if (grouped) {
        auto grouping = std::make_unique<TEmberAOGroupBy>(std::move(root), &GroupBy);
        // HAVING stays whole on the grouping: its aggregates run over each
        // group, so none of its conjuncts may sink to the rows below.
        if (Having != nullptr) grouping->SetHaving(std::move(Having));
        root = std::move(grouping);
    }

    root->SetSelectList(SelectAll ? TETblFields() : SelectItems, Distinct, TakeItemExpressions());
    CheckDuplicatePseudonyms(root.get());

    if (Where != nullptr && !Where->IsEmpty()) {
        Where->DistributeConditions(root.get());
        if (!Where->IsEmpty()) {
            std::string text;
            Where->GetText(root.get(), text);
            throw ETblException(1069, {text});
        }
    }

    if (!OrderBy.empty()) ApplyOrderBy(*root, OrderBy);
    if (TopCount > -1) root->SetTopRange(TopFirst, TopCount);
    return root;
}

// ---------------------------------------------------------------------------
// TEmberSQLUnion

std::unique_ptr<TEmberAO> TEmberSQLUnion::CompileNode(TETblQueryExprNode& node) {
    if (node.Op == qeLeaf) {
        if (node.Select == nullptr) throw ETblException(1004);
        node.Select->Context = Context;
        return node.Select->BuildAO(Query);
    }
    if (node.Left == nullptr || node.Right == nullptr) throw ETblException(1004);
    std::unique_ptr<TEmberAO> left = CompileNode(*node.Left);
    std::unique_ptr<TEmberAO> right = CompileNode(*node.Right);
    std::uint8_t kind = ukUnion;
    if (node.Op == qeIntersect) kind = ukIntersect;
    else if (node.Op == qeExcept) kind = ukExcept;
    else if (node.Op != qeUnion) throw ETblException(40, {static_cast<int>(node.Op)});
    TETblFields byFields;
    for (const std::string& name : node.CorrespondingFields) {
        TETblSelectListItem item;
        item.FieldName = name;
        byFields.push_back(std::move(item));
    }
    return std::make_unique<TEmberAOUnion>(std::move(left), std::move(right), kind, node.Corresponding, !node.All,
                                           node.HasCorrespondingFields ? &byFields : nullptr);
}

std::unique_ptr<TEmberAO> TEmberSQLUnion::BuildAO(TEmberQuery* query) {
    Query = query;
    if (QueryExpression == nullptr) throw ETblException(1004);
    std::unique_ptr<TEmberAO> root = CompileNode(*QueryExpression);
    // The ORDER BY of the whole query sorts the combined rows.
    if (QueryExpression->Op != qeLeaf && !OrderBy.empty()) ApplyOrderBy(*root, OrderBy);
    return root;
}

// ---------------------------------------------------------------------------
// TEmberSQLCursorCommand

TEmberSQLCursorCommand::TEmberSQLCursorCommand(TEmberLexer* lexer) : TEmberSQLCommand(lexer) {}

TEmberSQLCursorCommand::~TEmberSQLCursorCommand() = default;

std::unique_ptr<TEmberAO> TEmberSQLCursorCommand::BuildAO(TEmberQuery*) { return nullptr; }

void TEmberSQLCursorCommand::Execute(TEmberQuery* query, bool live) {
    Query = query;
    Root.reset();
    Root = BuildAO(query);
    if (Root == nullptr) throw rtl::Exception("The statement compiles to no query");
    Root->Open(live);
    if (live && Context != nullptr) {
        // Only a single-table result can be edited.
        Context->SetQueryReadOnly(false);
        Context->SetQueryReadOnly(!(Context->QueryRequestLive() && Root->IsTableOperator));
    }
    if (!IntoTableName.empty()) CopyInto();
}

TEmberTable* TEmberSQLCursorCommand::GetResultDataset() {
    if (Root == nullptr) throw rtl::Exception("The query has no result table: it has not been run");
    return Root->Result.get();
}

void TEmberSQLCursorCommand::CopyInto() {
    const TQuerySettings settings = SettingsOf(Context);
    Root->OpenResultView();
    TEmberTable& source = *Root->Result;

    TEmberTable target(nullptr);
    if (!settings.SessionName.empty()) target.SetSessionName(settings.SessionName);
    target.SetTableName(IntoTableName);
    if (InMemory || settings.InMemory) {
        target.SetInMemory(true);
        target.SetDatabaseName("MEMORY");
    } else if (!IntoDatabaseName.empty()) {
        target.SetDatabaseName(IntoDatabaseName);
    } else if (!settings.DatabaseName.empty()) {
        target.SetDatabaseName(settings.DatabaseName);
    } else {
        target.SetDatabaseFileName(settings.DatabaseFileName);
    }
    // Never over an existing table: replacing it would lose its rows (and
    // INTO the table being read would destroy the source).
    if (target.Exists()) throw ETblException(2117, {IntoTableName});
    // The columns as the result shows them, under their display names.
    rtl::TDataSource link(nullptr);
    link.SetDataSet(&source);
    std::string log;
    if (!target.ImportTable(&link, nullptr, log)) throw rtl::Exception(log);
    target.Close();
}

}  // namespace ember
