#include "sql/ETblAO.h"

#include "dataset/EmberDatabase.h"
#include "dataset/EmberSession.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "engine/EmberTable.h"
#include "storage/ETblCollation.h"
#include "storage/ETblError.h"

#include <algorithm>

namespace ember {

namespace {

bool Contains(const std::vector<std::int32_t>& list, std::int32_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// The size a field definition of a work table takes: only the sized types
// keep one (a text of unknown width gets one character).
int DefinitionSize(std::uint8_t type, std::int32_t size) {
    if (type == rtl::ftString || type == rtl::ftWideString || type == rtl::ftBytes) return std::max(size, 1);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TEmberAO

TEmberAO::TEmberAO(std::unique_ptr<TEmberAO> left, std::unique_ptr<TEmberAO> right, std::string tableName,
                   std::string alias)
    : TableName(std::move(tableName)),
      Alias(std::move(alias)),
      Result(std::make_unique<TEmberTable>(nullptr)),
      LeftChild(std::move(left)),
      RightChild(std::move(right)) {}

TEmberAO::TEmberAO(std::unique_ptr<TEmberTable> result, std::string tableName, std::string alias)
    : TableName(std::move(tableName)), Alias(std::move(alias)), Result(std::move(result)) {}

TEmberAO::~TEmberAO() {
    // The children go first (their results may be read by nothing else);
    // then this result, which takes its work table out of the store with it,
    // and only then the condition the result may still point at.
    LeftChild.reset();
    RightChild.reset();
    if (Result != nullptr) {
        try {
            Result->SetSQLCondition(nullptr);
            Result->DropWorkTable();
        } catch (...) {
            // A destructor never throws; the dataset drops the table when freed.
        }
        Result.reset();
    }
    Fields.clear();
    Filter.reset();
}

void TEmberAO::LinkInputColumns(TEmberAO& input, bool hideAll) {
    for (std::int32_t i = 0; i < input.FieldCount(); ++i) {
        const TETblFieldLink& from = input.Fields[static_cast<std::size_t>(i)];
        TETblFieldLink link;
        link.Name = from.Name;
        link.DataType = from.DataType;
        link.Size = from.Size;
        link.Hidden = hideAll || from.Hidden;
        link.Computed = from.Computed;
        link.Aggregated = from.Aggregated;
        link.SourceAO = &input;
        link.FieldNo = i;
        Fields.push_back(std::move(link));
    }
}

std::int32_t TEmberAO::DoRecordCount() {
    return MustMaterialize && Materialized ? Result->RecordCount() : 0;
}

void TEmberAO::First() {
    if (MustMaterialize && Materialized) Result->First();
    else DoFirst();
}

void TEmberAO::Next() {
    if (MustMaterialize && Materialized) Result->Next();
    else DoNext();
}

bool TEmberAO::Eof() { return MustMaterialize && Materialized ? Result->Eof() : DoEof(); }

std::int32_t TEmberAO::RecordCount() {
    return MustMaterialize && Materialized ? Result->RecordCount() : DoRecordCount();
}

void TEmberAO::SetFilterExpression(std::unique_ptr<TETblExpression> expression) {
    Filter = std::move(expression);
}

void TEmberAO::SetTopRange(std::int32_t firstRow, std::int32_t rowLimit) {
    FirstRow = firstRow;
    RowLimit = rowLimit;
}

void TEmberAO::SetSortFields(const std::string& fields, const std::string& descFields,
                             const std::string& caseInsFields) {
    SortFields = fields;
    DescFields = descFields;
    CaseInsFields = caseInsFields;
    MustMaterialize = true;
}

void TEmberAO::Open(bool live) {
    Live = live;
    if (Filter != nullptr) Filter->BindSource(this);
    if (LeftChild != nullptr) LeftChild->Open(false);
    if (RightChild != nullptr) RightChild->Open(false);
    Result->BeginListUpdate();
    if (IsTableOperator && !Live) {
        Result->SetSQLCondition(Filter.get());
        Result->SetRowLimits(FirstRow, RowLimit);
    }
    OpenOwn();
    for (TEmberAO* child : {LeftChild.get(), RightChild.get()})
        if (child != nullptr && child->Result != nullptr) child->Result->EndListUpdate(true);
    if (MustMaterialize && (LeftChild != nullptr || RightChild != nullptr)) Materialize();
    ApplyIndex();
}

void TEmberAO::Materialize() {
    if (Materialized || !MustMaterialize) return;
    // The work table lives in the session of the tables it is made from.
    if (Result->SessionNameProp().empty()) {
        try {
            std::string session, database;
            GetDbInfo(this, session, database);
            if (!session.empty()) Result->SetSessionName(session);
        } catch (const rtl::Exception&) {
            // No table below: the default session.
        }
    }
    rtl::TStringList names;
    rtl::TStringList aliases;
    Result->FieldDefs().Clear();
    Result->IndexDefs().Clear();
    // Stored field number of each visible link in the work table.
    std::vector<std::int32_t> storedNo(Fields.size(), -1);
    std::int32_t stored = 0;
    for (std::size_t i = 0; i < Fields.size(); ++i) {
        const TETblFieldLink& link = Fields[i];
        if (link.Hidden) continue;
        std::uint8_t type = link.DataType;
        std::int32_t size = link.Size;
        if (type == rtl::ftAutoInc) {
            type = rtl::ftInteger;
            size = 0;
        }
        Result->FieldDefs().Add(link.Name, static_cast<rtl::TFieldType>(type), DefinitionSize(type, size), false);
        storedNo[i] = stored++;
        if (SelectList.empty()) {
            names.Add(link.Name);
            aliases.Add(std::string());
        }
    }
    for (std::size_t j = 0; j < SelectList.size(); ++j) {
        const TETblFieldLink& link = Fields.at(static_cast<std::size_t>(SelectList[j]));
        if (link.Hidden) throw ETblException(24, {link.Name, link.DisplayName, static_cast<int>(j)});
        if (!link.DisplayName.empty()) {
            names.Add(link.Name);
            aliases.Add(link.DisplayName);
        }
    }
    Result->CreateWorkTable(1000);
    Result->Open();
    if (!Result->InListUpdate()) Result->BeginListUpdate();

    // Without sort order and DISTINCT the row range is applied while the rows
    // are copied, and the copy stops at the limit. With DISTINCT the range
    // must count rows after duplicates are gone, so the result's list applies
    // it, as it does over the rows in sort order.
    rangeApplied_ = SortFields.empty() && DistinctFields.empty();
    std::int32_t passed = 0;
    std::int32_t copied = 0;
    TETblValue value;
    First();
    while (!Eof()) {
        if (Filter != nullptr) {
            const TETblValue& v = Filter->Evaluate();
            if (v.DataType != rtl::ftBoolean) throw ETblException(47, {static_cast<int>(v.DataType)});
            if (v.IsNull || v.Data == nullptr || v.DataSize < 1 || v.Data[0] == 0) {
                Next();
                continue;
            }
        }
        ++passed;
        if (rangeApplied_) {
            if (RowLimit > -1 && copied >= RowLimit) break;
            if (FirstRow > -1 && passed < FirstRow) {
                Next();
                continue;
            }
        }
        Result->BeginSQLInsert();
        try {
            for (std::size_t i = 0; i < Fields.size(); ++i) {
                if (Fields[i].Hidden) continue;
                GetFieldValue(value, static_cast<std::int32_t>(i), false, true);
                Result->SetFieldValue(value, storedNo[i]);
                ClearValue(value);
            }
        } catch (...) {
            ClearValue(value);
            // The row is not written.
            try {
                Result->Cancel();
            } catch (...) {
            }
            throw;
        }
        Result->EndSQLInsert();
        ++copied;
        Next();
    }
    Result->SetFieldList(names, aliases, false);
    if (!rangeApplied_) Result->SetRowLimits(FirstRow, RowLimit);

    // Every visible link now reads the work table (the select list's and a
    // sort column's alike: the children are about to go).
    for (std::size_t i = 0; i < Fields.size(); ++i) {
        TETblFieldLink& link = Fields[i];
        if (link.Hidden) continue;
        link.SourceAO = nullptr;
        link.SourceDataset = Result.get();
        link.FieldNo = storedNo[i];
        link.Computed = false;
        link.Aggregated = false;
        link.Expression.reset();
    }
    Materialized = true;
    // The condition was evaluated over the children's rows: it has done its work.
    Filter.reset();
    LeftChild.reset();
    RightChild.reset();
}

void TEmberAO::ResultRowRange(std::int32_t& first, std::int32_t& count) const {
    first = -1;
    count = -1;
    if (IsTableOperator || !rangeApplied_) {
        first = FirstRow;
        count = RowLimit;
    }
}

void TEmberAO::OpenResultView() {
    if (Result == nullptr) throw ETblException(17);
    if (Result->InListUpdate()) Result->EndListUpdate(true);
    if (!Result->FieldListApplied()) Result->ReapplyFieldList();
    if (!Result->Active()) Result->Open();
}

void TEmberAO::SetSelectList(const TETblFields& items, bool distinct,
                             std::vector<std::unique_ptr<TETblExpression>> expressions) {
    MustMaterialize = true;
    if (items.empty()) {
        FindFields("*", "", true, SelectList, false);
    } else {
        for (const TETblSelectListItem& item : items) {
            const std::string fieldName = item.AllColumns ? std::string("*") : item.FieldName;
            if (item.IsExpression && item.Expression != nullptr) {
                TETblFieldLink link;
                // Owned expressions pass to the link; others stay the caller's.
                auto owned = std::find_if(expressions.begin(), expressions.end(),
                                          [&](const auto& e) { return e.get() == item.Expression; });
                if (owned != expressions.end()) link.Expression = std::shared_ptr<TETblExpression>(std::move(*owned));
                else link.Expression = std::shared_ptr<TETblExpression>(item.Expression, [](TETblExpression*) {});
                link.Expression->BindSource(this);
                // The alias shows; the work table's own name keeps clear of
                // the input's columns (SELECT N * 2 AS G, G).
                link.DisplayName = item.Alias.empty() ? MakeUniqueName("Expr") : item.Alias;
                link.Name = UniqueLinkName(link.DisplayName, Fields.size());
                link.DataType = link.Expression->GetDataType();
                link.Size = link.Expression->GetDataSize();
                link.SourceAO = this;
                link.Computed = true;
                link.Aggregated = link.Expression->HasAggregates();
                Fields.push_back(std::move(link));
                HasComputedFields = true;
                SelectList.push_back(FieldCount() - 1);
                continue;
            }
            const std::size_t before = SelectList.size();
            FindFields(fieldName, item.TableName, true, SelectList, false);
            if (SelectList.size() == before && !item.AllColumns) {
                // A column named again (SELECT a, a AS b) gets a second link
                // to the same value under a name of its own.
                std::vector<std::int32_t> again;
                FindFields(fieldName, item.TableName, false, again, true);
                if (!again.empty()) {
                    TETblFieldLink copy = Fields.at(static_cast<std::size_t>(again[0]));
                    copy.Hidden = false;
                    copy.Name = UniqueLinkName(item.Alias.empty() ? copy.Name : item.Alias, Fields.size());
                    copy.DisplayName = item.Alias.empty() ? item.FieldName : item.Alias;
                    Fields.push_back(std::move(copy));
                    SelectList.push_back(FieldCount() - 1);
                    continue;
                }
            }
            if (SelectList.size() == before) throw ETblException(33, {fieldName});
            if (item.AllColumns) continue;
            // A name found in more than one input keeps its first match.
            SelectList.resize(before + 1);
            TETblFieldLink& link = Fields.at(static_cast<std::size_t>(SelectList.back()));
            link.DisplayName = item.Alias.empty() ? item.FieldName : item.Alias;
        }
    }
    DistinctFields.clear();
    for (const std::int32_t index : SelectList) {
        TETblFieldLink& link = Fields.at(static_cast<std::size_t>(index));
        if (distinct) DistinctFields += (DistinctFields.empty() ? "" : ";") + link.Name;
        if (link.DisplayName.empty()) link.DisplayName = link.Name;
    }
    Result->SetDistinctFields(DistinctFields);
}

int TEmberAO::FindFields(std::string_view fieldName, std::string_view tableName, bool unhide,
                         std::vector<std::int32_t>& out, bool keepHidden) {
    const bool reveal = unhide && !keepHidden;
    const bool namesMe = tableName.empty() || rtl::SameText(tableName, TableName) || rtl::SameText(tableName, Alias);
    if (IsTableOperator && !namesMe) return 0;
    int count = 0;
    auto take = [&](std::size_t i) {
        out.push_back(static_cast<std::int32_t>(i));
        if (reveal) Fields[i].Hidden = false;
    };
    if (fieldName != "*") {
        for (TEmberAO* child : {LeftChild.get(), RightChild.get()}) {
            if (child == nullptr) continue;
            std::vector<std::int32_t> found;
            count += child->FindFields(fieldName, tableName, unhide, found, false);
            for (std::size_t i = 0; i < Fields.size(); ++i)
                if (Fields[i].SourceAO == child && Contains(found, Fields[i].FieldNo) &&
                    !Contains(out, static_cast<std::int32_t>(i)))
                    take(i);
        }
        if (!namesMe) return count;
        // A column's own name comes before a select-list alias: in SELECT G
        // AS N, N the second item is the column N, not G again. An alias
        // answers only a name that no column of the input has.
        auto ownMatch = [&](auto nameOf) -> std::ptrdiff_t {
            for (std::size_t i = 0; i < Fields.size(); ++i)
                if (rtl::SameText(nameOf(Fields[i]), fieldName)) return static_cast<std::ptrdiff_t>(i);
            return -1;
        };
        std::ptrdiff_t match = ownMatch([](const TETblFieldLink& l) -> const std::string& { return l.Name; });
        if (match < 0 && count == 0)
            match = ownMatch([](const TETblFieldLink& l) -> const std::string& { return l.DisplayName; });
        if (match >= 0 && !Contains(out, static_cast<std::int32_t>(match))) {
            take(static_cast<std::size_t>(match));
            ++count;
        }
        return count;
    }
    // All columns.
    std::vector<std::int32_t> left;
    std::vector<std::int32_t> right;
    if (LeftChild != nullptr) LeftChild->FindFields("*", tableName, unhide, left, false);
    if (RightChild != nullptr) RightChild->FindFields("*", tableName, unhide, right, false);
    const bool revealAll = reveal && !IsGroupingOperator;
    for (std::size_t i = 0; i < Fields.size(); ++i) {
        TETblFieldLink& link = Fields[i];
        bool match = IsTableOperator;
        if (!match) {
            match = (link.Computed && tableName == TableName) ||
                    (LeftChild != nullptr && link.SourceAO == LeftChild.get() && Contains(left, link.FieldNo)) ||
                    (RightChild != nullptr && link.SourceAO == RightChild.get() && Contains(right, link.FieldNo));
            // A materialised operator reads its own result: its visible
            // columns are its columns.
            if (!match && Materialized && link.SourceDataset == Result.get() && !link.Hidden && namesMe) match = true;
        }
        if (!match) continue;
        out.push_back(static_cast<std::int32_t>(i));
        if (revealAll) link.Hidden = false;
        ++count;
    }
    return count;
}

void TEmberAO::GetFieldValue(TETblValue& value, std::int32_t index, bool copy, bool allowHidden) {
    if (index < 0 || index >= FieldCount()) throw ETblException(41, {TableName, index});
    ClearValue(value);
    TETblFieldLink& link = Fields[static_cast<std::size_t>(index)];
    if (link.SourceDataset == nullptr && link.SourceAO == nullptr) throw ETblException(15, {TableName, index});
    if (link.Hidden && !allowHidden) throw ETblException(16, {TableName, index});
    if (link.Computed && link.Expression != nullptr) {
        const TETblValue& v = link.Expression->Evaluate();
        CopyValue(v, value);
        return;
    }
    if (link.SourceDataset != nullptr) {
        link.SourceDataset->GetFieldValue(value, link.FieldNo, copy);
        return;
    }
    if ((LeftIsNull && link.SourceAO == LeftChild.get()) || (RightIsNull && link.SourceAO == RightChild.get())) {
        value.IsNull = true;
        value.DataType = link.DataType;
        return;
    }
    link.SourceAO->GetFieldValue(value, link.FieldNo, copy, allowHidden);
}

std::int32_t TEmberAO::GetFieldSize(std::int32_t index) {
    if (index < 0 || index >= FieldCount()) throw ETblException(42, {TableName, index});
    return Fields[static_cast<std::size_t>(index)].Size;
}

std::uint8_t TEmberAO::GetFieldDataType(std::int32_t index) {
    if (index < 0 || index >= FieldCount()) throw ETblException(45, {TableName, index});
    return Fields[static_cast<std::size_t>(index)].DataType;
}

std::string TEmberAO::GetFieldName(std::int32_t index, bool deep) {
    if (index < 0 || index >= FieldCount()) throw ETblException(11, {TableName, index});
    const TETblFieldLink& link = Fields[static_cast<std::size_t>(index)];
    if (link.SourceDataset != nullptr) {
        // The stored name: a table operator's first links are its fields in
        // field order (a column named twice links to one of them); a work
        // table's fields were made with the links' names.
        if (IsTableOperator && link.FieldNo >= 0 && link.FieldNo < FieldCount())
            return Fields[static_cast<std::size_t>(link.FieldNo)].Name;
        return link.Name;
    }
    if (deep && link.SourceAO != nullptr && link.SourceAO != this) return link.SourceAO->GetFieldName(link.FieldNo, true);
    return link.Name;
}

void TEmberAO::MakeUniqueFieldNames() {
    for (std::int32_t i = 0; i < FieldCount(); ++i) Fields[static_cast<std::size_t>(i)].Name = GetFieldName(i, true);
    for (TETblFieldLink& link : Fields) {
        if (!link.Name.empty()) continue;
        // Drawn like the engine's other generated names, never twice.
        link.Name = MakeUniqueName("EXPR");
    }
    for (std::size_t i = 1; i < Fields.size(); ++i) Fields[i].Name = UniqueLinkName(Fields[i].Name, i);
}

std::string TEmberAO::UniqueLinkName(const std::string& name, std::size_t before) const {
    auto taken = [&](const std::string& candidate) {
        for (std::size_t k = 0; k < before && k < Fields.size(); ++k)
            if (rtl::SameText(Fields[k].Name, candidate)) return true;
        return false;
    };
    std::string candidate = name;
    for (int retry = 1; taken(candidate); ++retry) candidate += retry == 1 ? std::string("_1") : rtl::IntToStr(retry);
    return candidate;
}

void TEmberAO::ApplyIndex() {
    if (SortFields.empty()) return;
    if (Result == nullptr) throw ETblException(17);
    if (IsTableOperator && !DescFields.empty()) {
        // A table's indexes keep its record id ascending whatever they are
        // told: refuse rather than show the rows in the opposite order.
        rtl::TStringList desc;
        emSplitFieldNames(DescFields, desc);
        for (int i = 0; i < desc.Count(); ++i)
            for (const TETblFieldLink& link : Fields)
                if (link.DataType == rtl::ftAutoInc && rtl::SameText(link.Name, desc[i]))
                    throw rtl::Exception("Cannot sort table '" + TableName + "' by its record id '" + link.Name +
                                         "' in descending order");
    }
    if (!Result->IndexName().empty()) return;
    const int position = emFindIndexDef(Result->IndexDefs(), SortFields, DescFields, CaseInsFields);
    std::string name;
    if (position >= 0) {
        name = Result->IndexDefs()[position].Name();
    } else {
        Result->CreateTemporaryIndex(SortFields, DescFields, CaseInsFields, name);
    }
    Result->SetIndexName(name);
}

// ---------------------------------------------------------------------------
// TEmberAOTable

TEmberAOTable::TEmberAOTable(std::string tableName, std::string alias, std::unique_ptr<TEmberTable> cursor)
    : TEmberAO(std::move(cursor), std::move(tableName), std::move(alias)) {
    IsTableOperator = true;
}

std::unique_ptr<TEmberAOTable> TEmberAOTable::Create(const std::string& tableName, const std::string& alias,
                                                     const std::string& databaseName,
                                                     const std::string& databaseFileName,
                                                     const std::string& sessionName, bool inMemory,
                                                     const std::string& password, TEmberQueryContext* keeper) {
    // A cursor kept from an earlier run on the same table is taken before
    // any component is made (an in-memory table's database is known only
    // once a component looks it up).
    std::unique_ptr<TEmberTable> kept = keeper != nullptr && !inMemory
                                            ? keeper->TakeCursor(sessionName, databaseName, databaseFileName,
                                                                 tableName, password, false)
                                            : nullptr;
    const bool reused = kept != nullptr;
    std::unique_ptr<TEmberAOTable> ao(
        new TEmberAOTable(tableName, alias, reused ? std::move(kept) : std::make_unique<TEmberTable>(nullptr)));
    ao->keeper_ = keeper;
    TEmberTable& t = *ao->Result;
    if (!reused) {
        try {
            if (!sessionName.empty()) t.SetSessionName(sessionName);
            t.SetTableName(tableName);
            t.SetInMemory(inMemory);
            t.SetPassword(password);
            if (!databaseName.empty()) t.SetDatabaseName(databaseName);
            else if (!databaseFileName.empty()) t.SetDatabaseFileName(databaseFileName);
            if (inMemory) {
                TEmberDatabase* db = t.GetSession()->FindDatabase(databaseName, databaseFileName);
                if (db == nullptr || !db->InMemory()) t.SetDatabaseName("MEMORY");
            }
            // The cursor's list waits for the statement's condition, range and
            // distinct fields; a query's cursor on this table builds its own.
            if (std::unique_ptr<TEmberTable> inMemoryKept =
                    keeper != nullptr && inMemory
                        ? keeper->TakeCursor(t.SessionNameProp(), t.DatabaseName(), t.DatabaseFileName(), t.TableName(),
                                             t.Password(), t.InMemory())
                        : nullptr)
                ao->Result = std::move(inMemoryKept);
            else
                t.OpenWithoutList();
        } catch (const ETblException& e) {
            // A name that is a path is refused as such.
            if (e.NativeError == 55) throw;
            throw ETblException(4, {tableName, databaseName, databaseFileName, inMemory ? 1 : 0});
        } catch (const std::exception&) {
            throw ETblException(4, {tableName, databaseName, databaseFileName, inMemory ? 1 : 0});
        }
    }
    // Unprojected, the definitions are the stored fields in the data
    // manager's order with a visible record id last: position = field number.
    TEmberTable& cursor = *ao->Result;
    const rtl::TFieldDefs& defs = cursor.FieldDefs();
    for (int i = 0; i < defs.Count(); ++i) {
        TETblFieldLink link;
        link.Name = defs[i].Name();
        link.DataType = static_cast<std::uint8_t>(defs[i].DataType());
        link.Size = defs[i].Size();
        link.SourceDataset = &cursor;
        link.FieldNo = i;
        link.Hidden = true;
        ao->Fields.push_back(std::move(link));
    }
    return ao;
}

TEmberAOTable::~TEmberAOTable() {
    // Handed back only as it was opened; anything else closes with the operator.
    if (keeper_ != nullptr && Result != nullptr && Result->ResetUnlistedCursor()) keeper_->ParkCursor(std::move(Result));
}

void TEmberAOTable::SetSelectList(const TETblFields& items, bool distinct,
                                  std::vector<std::unique_ptr<TETblExpression>> expressions) {
    if (items.empty()) {
        TEmberAO::SetSelectList(items, distinct, std::move(expressions));
        return;
    }
    rtl::TStringList names;
    rtl::TStringList aliases;
    const std::string upperName = rtl::UpperCase(TableName);
    const std::string upperAlias = rtl::UpperCase(Alias);
    for (const TETblSelectListItem& item : items) {
        const std::string qualifier = rtl::UpperCase(item.TableName);
        if (!qualifier.empty() && qualifier != upperName && qualifier != upperAlias)
            throw ETblException(14, {upperName, upperAlias, qualifier}, Result->Name());
        if (item.AllColumns) {
            // Every field of the table stays; DISTINCT then compares whole
            // rows (with a visible record id every row is distinct already).
            for (TETblFieldLink& link : Fields) link.Hidden = false;
            MustMaterialize = true;
            SelectList.clear();
            DistinctFields.clear();
            if (distinct) {
                bool recordId = false;
                for (const TETblFieldLink& link : Fields) {
                    if (link.DataType == rtl::ftAutoInc) recordId = true;
                    else DistinctFields += (DistinctFields.empty() ? "" : ";") + link.Name;
                }
                if (recordId) DistinctFields.clear();
            }
            Result->SetDistinctFields(DistinctFields);
            return;
        }
        names.Add(item.FieldName);
        aliases.Add(item.Alias);
    }
    TEmberAO::SetSelectList(items, distinct, std::move(expressions));
    Result->SetFieldList(names, aliases, true);
}

// ---------------------------------------------------------------------------
// Tree-wide routines

void GetDbInfo(TEmberAO* ao, std::string& sessionName, std::string& databaseName) {
    while (ao != nullptr && !ao->IsTableOperator)
        ao = ao->LeftChild != nullptr ? ao->LeftChild.get() : ao->RightChild.get();
    if (ao == nullptr || ao->Result == nullptr)
        throw rtl::Exception("Internal Error: GetDbInfo: can't find TEmberTable in AOTree");
    sessionName = ao->Result->SessionNameProp();
    databaseName = ao->Result->DatabaseName();
}

void CheckDuplicatePseudonyms(TEmberAO* ao) {
    std::vector<std::string> names;
    // Depth-first, the operator before its left, then its right subtree;
    // an explicit stack keeps deep trees off the call stack.
    std::vector<TEmberAO*> pending{ao};
    while (!pending.empty()) {
        TEmberAO* node = pending.back();
        pending.pop_back();
        if (node == nullptr) continue;
        if (!node->Alias.empty()) names.push_back(node->Alias);
        pending.push_back(node->RightChild.get());
        pending.push_back(node->LeftChild.get());
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        for (std::size_t j = i + 1; j < names.size(); ++j)
            if (CollateStrIComp(names[i], names[j]) == 0) throw ETblException(1093, {names[i]});
}

}  // namespace ember
