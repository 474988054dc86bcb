#pragma once
// TEmberQuery: the SQL dataset. It holds a script and its parameters, runs
// the script through a TSQLScriptProcessor and shows the result table of the
// last statement as an ordinary cursor (Open), or runs the script without a
// cursor (ExecSQL). The query copies no rows: it becomes a second cursor on
// the statement's result table, the stored table itself for a single-table
// SELECT or the in-memory work table the statement's operators filled.
//
// TEmberQueryDataLink ties a query to a master data source: the query's
// parameters take the master's field values of their names and the query is
// run again whenever the master moves.
//
// Durability: once ExecSQL returns, or a Post or Delete through the query's
// cursor, every change its data change statements made survives a killed
// process (each statement commits its table before it returns), also while
// the query keeps the table open. Close, UnPrepare, freeing the query and
// every other release of its tables make the changes survive a power loss
// as well, as the close of a table or its flush does.
//
// Errors of the lexer, the parsers and the statements pass out of Open and
// ExecSQL unchanged, and the query stays closed. Open raises ETblException
// 1088 when the last statement leaves no result table (its statements have
// run by then); an empty script raises 1001. Locking: the dataset operations
// the query calls take the session lock; one query is used by one thread at
// a time.

#include "dataset/EmberDataset.h"
#include "platform/Classes.h"
#include "platform/DBParams.h"
#include "platform/DataSet.h"
#include "platform/Filer.h"
#include "sql/ETblSQLCommand.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ember {

class TEmberQuery;
class TSQLScriptProcessor;

class TEmberQueryDataLink : public rtl::TDetailDataLink {
public:
    explicit TEmberQueryDataLink(TEmberQuery* query) : query_(query) {}
    rtl::TDataSet* GetDetailDataSet() override;

protected:
    void ActiveChanged() override;
    void CheckBrowseMode() override;
    void RecordChanged(rtl::TField* field) override;

private:
    TEmberQuery* query_;  // not owned
};

class TEmberQuery : public TEmberDataset, public TEmberQueryContext, private TemKeptTableHolder {
public:
    explicit TEmberQuery(rtl::TComponent* owner);
    ~TEmberQuery() override;

    // The script. Changing it closes the query and, with ParamCheck, makes
    // the parameter list anew from the :name references of the new text,
    // keeping the values of the parameters whose names stay.
    const rtl::TStrings& SQL() const { return sql_; }
    void SetSQL(const rtl::TStrings& value);
    // The lines of Text (split at line breaks) become the script.
    void SetSQLText(const std::string& text);
    // The script's lines joined by line breaks.
    std::string SQLText() const;

    rtl::TParams& Params() { return params_; }
    // Copies the values of the parameters of the same name.
    void SetParams(const rtl::TParams& value) { params_.AssignValues(value); }
    rtl::TParam& ParamByName(const std::string& name) { return params_.ParamByName(name); }
    bool ParamCheck() const { return paramCheck_; }
    void SetParamCheck(bool value) { paramCheck_ = value; }
    // Only a single-table result of a query opened with RequestLive is
    // editable.
    bool RequestLive() const { return requestLive_; }
    void SetRequestLive(bool value) { requestLive_ = value; }
    // Rows changed or deleted by the last UPDATE or DELETE; -1 at first.
    std::int32_t RowsAffected = -1;

    // The master of a master-detail query; a source that is linked to this
    // query raises 1056.
    void SetDataSource(rtl::TDataSource* value);

    // Runs the whole script without opening a cursor. An open cursor stays
    // as it was: the run has a processor of its own.
    void ExecSQL();

    // TEmberDataset's open and close of the cursor, without running SQL:
    // a projection change reopens the cursor on the same result table.
    void InheritedInternalOpen() { TEmberDataset::InternalOpen(); }
    void InheritedInternalClose() { TEmberDataset::InternalClose(); }

    // The query's own properties of the class library's property stream:
    // "Data", a block of bytes read and written back unchanged (nothing
    // reads its contents; a new SQL text drops it), stored when a block was
    // read; and "ParamData", the parameter list as a collection, stored
    // when there is at least one parameter. A damaged stream raises
    // EReadError and leaves the parameters as they were.
    void DefineProperties(rtl::TFiler& filer);
    // The "Data" block; nullptr when there is none.
    const std::vector<std::uint8_t>* ParamData() const { return paramData_ ? &*paramData_ : nullptr; }

    // The parameters that are not bound take the master's field values.
    void SetParamsFromMaster();
    // Runs the query again for the master's current record.
    void RefreshParams();
    void GetDetailLinkFields(rtl::TList<rtl::TField>& masterFields, rtl::TList<rtl::TField>& detailFields) override;

    // A table component (owned by the query's owner) on Table in the
    // query's database and session with Password; an in-memory one lives in
    // the database "MEMORY". The statements work on their tables through it.
    std::unique_ptr<TEmberTable> NewStatementTable(const std::string& table, const std::string& password,
                                                   bool inMemory);

    // The open table a data change statement of this query writes to or
    // changes, from the query's pool of statement tables. The pool keeps the
    // stored tables the statements use, those a SELECT reads included, open
    // from one run to the next (the statements of one script, the repeated
    // runs of an unchanged text, a cursor closed and opened again), so that
    // running a statement again opens nothing; between statements the
    // engine's automatic flushing applies, as for any table a program keeps
    // open. The pool lets its tables go (closing each, which makes it
    // durable when no other dataset has it open) when the text changes, on
    // UnPrepare, when the query is freed, when a run fails, before a
    // statement that needs them closed (table and index definitions, SELECT
    // ... INTO), and when another component's table operation needs the
    // table (TEmberDataset's kept-table release). Close keeps them open and
    // makes what the query changed durable against a power loss. A table the
    // pool holds is in browse state between statements.
    TEmberTable& StatementTable(const std::string& table, const std::string& password, bool inMemory);
    // Keeps the table that Rows is a cursor on open in the pool (UPDATE and
    // DELETE read their rows through a cursor of their own).
    void KeepStatementTable(const TEmberTable& rows);
    // After a data change statement changed Table: commits the table so
    // that the change survives a killed process, and notes that Close must
    // make it durable against a power loss. Raises when the commit fails.
    void StatementChanged(TEmberTable& table);
    // Closes every table of the pool; the first error passes on after all
    // are closed.
    void ReleaseStatementTables();
    std::int32_t StatementTableCount() const { return static_cast<std::int32_t>(statementTables_.size()); }
    // Closes the cursor (when open); the statement tables stay open, and
    // what the query changed in them is flushed (durable against a power
    // loss). The first error passes on after both steps.
    void Close();
    // Lets the statement tables go; the cursor is not touched.
    void UnPrepare() { ReleaseStatementTables(); }

    // The result table of the open cursor, nullptr while closed.
    TEmberTable* ResultTable() const { return resultTable_; }
    TSQLScriptProcessor* ScriptProcessor() const { return processor_.get(); }

    // ---- TEmberQueryContext: what the statements read of the query ----
    std::string QueryDatabaseName() const override { return DatabaseName(); }
    std::string QueryDatabaseFileName() const override { return DatabaseFileName(); }
    std::string QuerySessionName() const override { return SessionNameProp(); }
    bool QueryInMemory() const override { return InMemory(); }
    bool QueryRequestLive() const override { return requestLive_; }
    void SetQueryReadOnly(bool readOnly) override { SetReadOnly(readOnly); }
    void KeepTableOpen(const TEmberTable& table) override { KeepStatementTable(table); }
    // The query keeps the cursors of its statements' table operators, each
    // reset as it was opened, for the next run of the same statements: they
    // go with the statement tables (ReleaseStatementTables and every release
    // of the pool), and on their own when another component's table
    // operation needs the table.
    std::unique_ptr<TEmberTable> TakeCursor(const std::string& sessionName, const std::string& databaseName,
                                            const std::string& databaseFileName, const std::string& tableName,
                                            const std::string& password, bool inMemory) noexcept override;
    void ParkCursor(std::unique_ptr<TEmberTable> cursor) noexcept override;
    std::int32_t ParkedCursorCount() const { return static_cast<std::int32_t>(parkedCursors_.size()); }

protected:
    // A statement table is owned by the query's owner as well: when that
    // owner frees it first, the pool lets go of it.
    void Notification(rtl::TComponent* component, rtl::TOperation operation) override;
    rtl::TDataSource* GetDataSource() override;
    void InternalOpen() override;
    void InternalClose() override;
    // A change through the cursor is committed as a statement's is.
    void InternalPost() override;
    void InternalDelete() override;
    void InternalAddRecord(rtl::TRecordBuffer buffer, bool append) override;
    // A projection change keeps the script's result: only the cursor is
    // closed and opened again.
    void CloseForFieldList() override;
    void OpenForFieldList() override;

private:
    void SQLChanged();
    // Another component's table operation needs the table: the pool lets go.
    void ReleaseKeptTable(TEmberDataset& table) override;
    // Steps of InternalOpen once the script has run: the query becomes a
    // cursor on the result table.
    void OpenOnResult();

    struct TStatementTable {
        std::string Key;
        std::unique_ptr<TEmberTable> Table;
        bool Changed = false;  // changed since the query's last flush
    };
    // Flushes the pool's tables that the query changed.
    void FlushStatementTables();
    // The pool's table under Key, or one that Make gives, opened and pooled.
    TEmberTable& PooledTable(const std::string& key, const std::function<std::unique_ptr<TEmberTable>()>& make);

    std::vector<TStatementTable> statementTables_;  // oldest first
    // The properties StatementTable was last asked with and the pool key
    // they give.
    std::string statementTableAsked_;
    std::string statementTableKey_;
    // Cursors left by table operators, oldest first (see ParkCursor); made
    // before the processor, whose operators hand theirs back as they go.
    std::vector<TStatementTable> parkedCursors_;
    bool parkCursors_ = true;  // off while the query is freed
    std::unique_ptr<TSQLScriptProcessor> processor_;
    std::optional<std::vector<std::uint8_t>> paramData_;
    std::unique_ptr<TEmberQueryDataLink> dataLink_;
    rtl::TParams params_;
    TEmberTable* resultTable_ = nullptr;  // not owned
    bool requestLive_ = false;
    rtl::TStringList sql_;
    bool paramCheck_ = true;
    // Set while Open makes the query a cursor on the result table, and while
    // a projection change closes the cursor outside an open.
    bool openingResult_ = false;
    bool keepProcessor_ = false;
};

}  // namespace ember
