#include "sql/ETblQuery.h"

#include "dataset/EmberSession.h"
#include "engine/EmberDataManager.h"
#include "sql/ETblAO.h"
#include "sql/ETblScriptProcessor.h"
#include "platform/SysUtils.h"
#include "storage/ETblError.h"

#include <algorithm>
#include <exception>

namespace ember {

// ---------------------------------------------------------------------------
// TEmberQueryDataLink

rtl::TDataSet* TEmberQueryDataLink::GetDetailDataSet() { return query_; }

void TEmberQueryDataLink::ActiveChanged() {
    if (query_->Active()) query_->RefreshParams();
}

void TEmberQueryDataLink::CheckBrowseMode() {
    if (query_->Active()) query_->CheckBrowseMode();
}

void TEmberQueryDataLink::RecordChanged(rtl::TField* field) {
    // Only a move of the master to another record re-runs the query.
    if (field == nullptr && query_->Active()) query_->RefreshParams();
}

// ---------------------------------------------------------------------------
// TEmberQuery

TEmberQuery::TEmberQuery(rtl::TComponent* owner)
    : TEmberDataset(owner), dataLink_(std::make_unique<TEmberQueryDataLink>(this)) {}

TEmberQuery::~TEmberQuery() {
    // The base destructor would close through its own slots only: the
    // processor, the work table and the statement tables go here.
    try {
        Close();
    } catch (...) {
    }
    try {
        ReleaseStatementTables();
    } catch (...) {
    }
    // A processor a failed close left keeps its cursors to itself.
    parkCursors_ = false;
    try {
        dataLink_->SetDataSource(nullptr);
    } catch (...) {
    }
}

std::string TEmberQuery::SQLText() const {
    std::string text;
    std::size_t size = 0;
    for (int i = 0; i < sql_.Count(); ++i) size += sql_[i].size() + 1;
    // Made once a run: one block of its own size.
    text.reserve(size);
    for (int i = 0; i < sql_.Count(); ++i) {
        text += sql_[i];
        text += '\n';
    }
    return text;
}

void TEmberQuery::SetSQL(const rtl::TStrings& value) {
    rtl::TStringList lines;
    lines.Assign(value);
    std::string text;
    for (int i = 0; i < lines.Count(); ++i) text += lines[i] + '\n';
    if (text == SQLText()) return;
    Close();
    sql_.Assign(lines);
    SQLChanged();
}

void TEmberQuery::SetSQLText(const std::string& text) {
    rtl::TStringList lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.Add(text.substr(start, end - start));
        // CR LF is one break.
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
        start = end + 1;
    }
    SetSQL(lines);
}

void TEmberQuery::SQLChanged() {
    if (ComponentState().Contains(rtl::csReading)) return;
    Close();
    // Another text may name other tables: the kept ones go.
    ReleaseStatementTables();
    paramData_.reset();
    if (!paramCheck_ && !ComponentState().Contains(rtl::csDesigning)) {
        DataEvent(rtl::dePropertyChange, 0);
        return;
    }
    rtl::TParams list;
    list.ParseSQL(SQLText(), true);
    list.AssignValues(params_);
    params_.Clear();
    params_.Assign(list);
    DataEvent(rtl::dePropertyChange, 0);
}

void TEmberQuery::DefineProperties(rtl::TFiler& filer) {
    filer.DefineBinaryProperty(
        "Data",
        [this](rtl::TStream& s) {
            std::vector<std::uint8_t> block(static_cast<std::size_t>(s.Size()));
            if (!block.empty()) s.ReadBuffer(block.data(), static_cast<std::int64_t>(block.size()));
            paramData_ = std::move(block);
        },
        [this](rtl::TStream& s) {
            if (!paramData_->empty()) s.WriteBuffer(paramData_->data(), static_cast<std::int64_t>(paramData_->size()));
        },
        paramData_.has_value());
    filer.DefineProperty(
        "ParamData", [this](rtl::TReader& r) { params_.ReadCollection(r); },
        [this](rtl::TWriter& w) { params_.WriteCollection(w); }, params_.Count() > 0);
}

rtl::TDataSource* TEmberQuery::GetDataSource() { return dataLink_->DataSource(); }

void TEmberQuery::SetDataSource(rtl::TDataSource* value) {
    if (value != nullptr && IsLinkedTo(value)) throw ETblException(1056, Name());
    dataLink_->SetDataSource(value);
}

void TEmberQuery::SetParamsFromMaster() {
    rtl::TDataSource* source = dataLink_->DataSource();
    rtl::TDataSet* master = source != nullptr ? source->DataSet() : nullptr;
    if (master == nullptr) return;
    for (int i = 0; i < params_.Count(); ++i) {
        rtl::TParam& p = params_[i];
        if (p.Bound()) continue;
        p.AssignField(*master->FieldByName(p.Name()));
        // Taken again at the next open.
        p.SetBound(false);
    }
}

void TEmberQuery::RefreshParams() {
    DisableControls();
    try {
        rtl::TDataSource* source = dataLink_->DataSource();
        rtl::TDataSet* master = source != nullptr ? source->DataSet() : nullptr;
        if (master != nullptr && master->Active() && master->State() != rtl::dsSetKey) {
            Close();
            Open();
        }
    } catch (...) {
        EnableControls();
        throw;
    }
    EnableControls();
}

void TEmberQuery::GetDetailLinkFields(rtl::TList<rtl::TField>& masterFields, rtl::TList<rtl::TField>& detailFields) {
    masterFields.Clear();
    detailFields.Clear();
    rtl::TDataSource* source = dataLink_->DataSource();
    rtl::TDataSet* master = source != nullptr ? source->DataSet() : nullptr;
    if (master == nullptr) return;
    for (int i = 0; i < params_.Count(); ++i) {
        rtl::TField* m = master->FindField(params_[i].Name());
        if (m == nullptr) continue;
        masterFields.Add(m);
        if (rtl::TField* d = FindField(params_[i].Name())) detailFields.Add(d);
    }
}

std::unique_ptr<TEmberTable> TEmberQuery::NewStatementTable(const std::string& table, const std::string& password,
                                                            bool inMemory) {
    auto t = std::make_unique<TEmberTable>(Owner());
    t->SetDatabaseName(DatabaseName());
    if (!DatabaseFileName().empty()) t->SetDatabaseFileName(DatabaseFileName());
    t->SetSessionName(SessionNameProp());
    t->SetTableName(table);
    t->SetPassword(password);
    if (inMemory) {
        t->SetInMemory(true);
        t->SetDatabaseName("MEMORY");
    }
    return t;
}

namespace {

// What makes two statement tables the same table: where it lives, its name
// (letter case ignored, as the engine finds tables), its password and mode.
std::string StatementTableKey(const std::string& session, const std::string& databaseName,
                              const std::string& databaseFileName, const std::string& tableName,
                              const std::string& password, bool inMemory) {
    // Made for every statement a query runs: the parts go in where they
    // stand, into room made once.
    const std::string upperName = rtl::UpperCase(tableName);
    const std::string* const parts[] = {&session, &databaseName, &databaseFileName, &upperName, &password};
    std::size_t size = 1;
    for (const std::string* part : parts) size += part->size() + 1;
    std::string key;
    key.reserve(size);
    for (const std::string* part : parts) {
        key += *part;
        key += '\0';
    }
    key += inMemory ? '1' : '0';
    return key;
}

std::string StatementTableKey(const TEmberTable& t) {
    return StatementTableKey(t.SessionNameProp(), t.DatabaseName(), t.DatabaseFileName(), t.TableName(),
                             t.Password(), t.InMemory());
}

// Statements rarely touch more tables than this; beyond it the table used
// longest ago is closed.
constexpr std::size_t kStatementTableLimit = 8;

}  // namespace

TEmberTable& TEmberQuery::StatementTable(const std::string& table, const std::string& password, bool inMemory) {
    // The pool's key is what a component made from these properties says of
    // itself; a statement run again asks with the same ones, and finds its
    // table without making a component only to learn the key.
    std::string asked =
        StatementTableKey(SessionNameProp(), DatabaseName(), DatabaseFileName(), table, password, inMemory);
    if (asked == statementTableAsked_)
        return PooledTable(statementTableKey_, [&] { return NewStatementTable(table, password, inMemory); });
    auto t = NewStatementTable(table, password, inMemory);
    std::string key = StatementTableKey(*t);
    statementTableAsked_ = std::move(asked);
    statementTableKey_ = key;
    return PooledTable(key, [&] { return std::move(t); });
}

void TEmberQuery::KeepStatementTable(const TEmberTable& rows) {
    // A database name wins over a file name. The key says what the table
    // would be: one the pool holds already is kept without making one.
    const std::string& database = rows.DatabaseName();
    const std::string file = database.empty() ? rows.DatabaseFileName() : std::string();
    PooledTable(StatementTableKey(rows.SessionNameProp(), database, file, rows.TableName(), rows.Password(),
                                  rows.InMemory()),
                [&] {
                    auto t = std::make_unique<TEmberTable>(Owner());
                    t->SetSessionName(rows.SessionNameProp());
                    if (!database.empty()) t->SetDatabaseName(database);
                    else if (!file.empty()) t->SetDatabaseFileName(file);
                    t->SetTableName(rows.TableName());
                    t->SetPassword(rows.Password());
                    if (rows.InMemory()) t->SetInMemory(true);
                    return t;
                });
}

TEmberTable& TEmberQuery::PooledTable(const std::string& key,
                                      const std::function<std::unique_ptr<TEmberTable>()>& make) {
    for (auto it = statementTables_.begin(); it != statementTables_.end(); ++it) {
        if (it->Key != key) continue;
        TEmberTable& t = *it->Table;
        // Closing its database closes the table under the pool.
        if (!t.Active()) {
            // Out of the pool before it goes: its going notifies the query.
            std::unique_ptr<TEmberTable> closed = std::move(it->Table);
            statementTables_.erase(it);
            break;
        }
        if (t.State() != rtl::dsBrowse) t.Cancel();
        return t;
    }
    std::unique_ptr<TEmberTable> fresh = make();
    // Kept open for many statements, the table is worth its record cache
    // (the key checks of inserts read records at random).
    fresh->Open();
    // Told when the owner the two share frees it first.
    fresh->FreeNotification(this);
    fresh->SetKeptBy(this);
    if (statementTables_.size() >= kStatementTableLimit) {
        std::unique_ptr<TEmberTable> oldest = std::move(statementTables_.front().Table);
        statementTables_.erase(statementTables_.begin());
    }
    statementTables_.push_back(TStatementTable{key, std::move(fresh)});
    return *statementTables_.back().Table;
}

std::unique_ptr<TEmberTable> TEmberQuery::TakeCursor(const std::string& sessionName, const std::string& databaseName,
                                                     const std::string& databaseFileName, const std::string& tableName,
                                                     const std::string& password, bool inMemory) noexcept {
    try {
        const std::string key = StatementTableKey(sessionName, databaseName,
                                                  databaseName.empty() ? databaseFileName : std::string(), tableName,
                                                  password, inMemory);
        for (auto it = parkedCursors_.begin(); it != parkedCursors_.end(); ++it) {
            if (it->Key != key) continue;
            std::unique_ptr<TEmberTable> t = std::move(it->Table);
            parkedCursors_.erase(it);
            // Closing its database closes the cursor under the query.
            if (!t->Active()) return nullptr;
            t->SetKeptBy(nullptr);
            return t;
        }
    } catch (...) {
    }
    return nullptr;
}

void TEmberQuery::ParkCursor(std::unique_ptr<TEmberTable> cursor) noexcept {
    if (!parkCursors_ || cursor == nullptr) return;
    try {
        std::string key = StatementTableKey(*cursor);
        if (parkedCursors_.size() >= kStatementTableLimit) parkedCursors_.erase(parkedCursors_.begin());
        cursor->SetKeptBy(this);
        parkedCursors_.push_back(TStatementTable{std::move(key), std::move(cursor)});
    } catch (...) {
        // Not kept: the cursor closes as it goes.
    }
}

void TEmberQuery::Notification(rtl::TComponent* component, rtl::TOperation operation) {
    TEmberDataset::Notification(component, operation);
    if (operation != rtl::opRemove) return;
    for (auto it = statementTables_.begin(); it != statementTables_.end(); ++it) {
        if (it->Table.get() != component) continue;
        // Its owner frees it.
        static_cast<void>(it->Table.release());
        statementTables_.erase(it);
        return;
    }
}

void TEmberQuery::ReleaseKeptTable(TEmberDataset& table) {
    for (std::vector<TStatementTable>* kept : {&parkedCursors_, &statementTables_}) {
        const auto it = std::find_if(kept->begin(), kept->end(),
                                     [&](const TStatementTable& t) { return t.Table.get() == &table; });
        if (it == kept->end()) continue;
        // Out of the pool before it goes: its going notifies the query.
        std::unique_ptr<TEmberTable> going = std::move(it->Table);
        kept->erase(it);
        going->Close();
        return;
    }
}

void TEmberQuery::StatementChanged(TEmberTable& table) {
    TEmberDataManager* dm = table.DMHandle();
    if (dm == nullptr) return;
    for (TStatementTable& t : statementTables_)
        if (t.Table->DMHandle() == dm) t.Changed = true;
    // Memory keeps nothing past the process.
    if (!table.InMemory()) dm->CommitStatement();
}

void TEmberQuery::FlushStatementTables() {
    std::exception_ptr first;
    for (TStatementTable& t : statementTables_) {
        if (!t.Changed) continue;
        t.Changed = false;
        try {
            if (!t.Table->InMemory()) t.Table->FlushBuffers();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void TEmberQuery::ReleaseStatementTables() {
    // Taken out first: a close that raises must not leave the pool half gone.
    // The cursors go first: they are the tables' second users.
    std::vector<TStatementTable> tables = std::move(parkedCursors_);
    parkedCursors_.clear();
    for (TStatementTable& t : statementTables_) tables.push_back(std::move(t));
    statementTables_.clear();
    std::exception_ptr first;
    for (TStatementTable& t : tables) {
        try {
            t.Table->Close();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
        t.Table.reset();
    }
    if (first) std::rethrow_exception(first);
}

void TEmberQuery::Close() {
    std::exception_ptr first;
    try {
        TEmberDataset::Close();
    } catch (...) {
        first = std::current_exception();
    }
    try {
        FlushStatementTables();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
}

void TEmberQuery::InternalPost() {
    TEmberDataset::InternalPost();
    if (DMHandle() != nullptr && !InMemory()) DMHandle()->CommitStatement();
}

void TEmberQuery::InternalDelete() {
    TEmberDataset::InternalDelete();
    if (DMHandle() != nullptr && !InMemory()) DMHandle()->CommitStatement();
}

void TEmberQuery::InternalAddRecord(rtl::TRecordBuffer buffer, bool append) {
    TEmberDataset::InternalAddRecord(buffer, append);
    if (DMHandle() != nullptr && !InMemory()) DMHandle()->CommitStatement();
}

void TEmberQuery::ExecSQL() {
    SetDBFlag(emDBFlagExecSQL, true);
    try {
        // The text goes to the lexer, which keeps it: made once a run.
        std::string text = SQLText();
        if (GetDataSource() != nullptr) SetParamsFromMaster();
        // A processor of its own: an open cursor keeps reading its result.
        TSQLScriptProcessor processor(std::move(text), &params_);
        processor.ExecuteAll(this);
    } catch (...) {
        SetDBFlag(emDBFlagExecSQL, false);
        throw;
    }
    SetDBFlag(emDBFlagExecSQL, false);
}

void TEmberQuery::InternalOpen() {
    // A projection change reopens the cursor on the same result.
    if (processor_) {
        InheritedInternalOpen();
        return;
    }
    std::string text = SQLText();
    if (GetDataSource() != nullptr) SetParamsFromMaster();
    processor_ = std::make_unique<TSQLScriptProcessor>(std::move(text), &params_);
    try {
        BeginListUpdate();
        try {
            processor_->ExecuteAll(this);
            resultTable_ = processor_->GetResultDataset();
            if (resultTable_ == nullptr) throw ETblException(1088, Name());
            OpenOnResult();
        } catch (...) {
            EndListUpdate(false);
            throw;
        }
        EndListUpdate(false);
    } catch (...) {
        resultTable_ = nullptr;
        processor_.reset();
        throw;
    }
}

void TEmberQuery::OpenOnResult() {
    TEmberAO* root = processor_->GetCursor();
    struct TOpening {
        bool& flag;
        ~TOpening() { flag = false; }
    } opening{openingResult_ = true};
    // The query shows the result table under its names for the open only;
    // its own names come back on every path.
    struct TRestore {
        TEmberQuery& q;
        std::string databaseName = q.DatabaseName();
        std::string databaseFileName = q.DatabaseFileName();
        bool inMemory = q.InMemory();
        ~TRestore() { q.SetTableLocation(databaseName, databaseFileName, q.TableName(), inMemory); }
    } restore{*this};
    SetTableLocation(resultTable_->DatabaseName(), resultTable_->DatabaseFileName(), resultTable_->TableName(),
                     resultTable_->InMemory());
    // A single-table result is the stored table itself: the WHERE condition
    // selects its rows. Any other result holds only the rows.
    SetSQLCondition(root != nullptr && root->IsTableOperator ? root->Filter.get() : nullptr);
    // The TOP range once: here unless the root applied it while copying.
    std::int32_t first = -1, count = -1;
    if (root != nullptr) root->ResultRowRange(first, count);
    SetRowLimits(first, count);
    SetIndexName(resultTable_->IndexName());
    SetDistinctFields(resultTable_->DistinctFields());
    // Attach to the result table's database.
    SetDBFlag(emDBFlagCursor, false);
    try {
        SetDBFlag(emDBFlagCursor, true);
        InheritedInternalOpen();
    } catch (...) {
        try {
            InheritedInternalClose();
        } catch (...) {
        }
        throw;
    }
    if (resultTable_->FieldListNames().Count() > 0)
        SetFieldList(resultTable_->FieldListNames(), resultTable_->FieldListAliases(), false);
}

void TEmberQuery::CloseForFieldList() {
    if (openingResult_) {
        InheritedInternalClose();
        return;
    }
    keepProcessor_ = true;
    try {
        Close();
    } catch (...) {
        keepProcessor_ = false;
        throw;
    }
    keepProcessor_ = false;
}

void TEmberQuery::OpenForFieldList() {
    if (openingResult_) {
        InheritedInternalOpen();
    } else {
        Open();
    }
}

void TEmberQuery::InternalClose() {
    if (keepProcessor_) {
        InheritedInternalClose();
        return;
    }
    // The cursor lets go of the result first, so that freeing the statement
    // can take its work tables out of the store.
    SetSQLCondition(nullptr);
    try {
        InheritedInternalClose();
    } catch (...) {
        resultTable_ = nullptr;
        processor_.reset();
        throw;
    }
    resultTable_ = nullptr;
    processor_.reset();
    DropWorkTable();
}

}  // namespace ember
