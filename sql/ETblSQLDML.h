#pragma once
// Data change statements: INSERT, UPDATE and DELETE.
//
// UPDATE and DELETE find their rows through a SELECT: their parsers rewrite
// the statement's tokens into a SELECT over the target table (UPDATE t SET
// a = x, b = y WHERE c becomes SELECT a, b FROM t WHERE c; DELETE FROM ...
// becomes SELECT * FROM ...) and keep that parsed SELECT, whose rows the
// statement changes when it runs. Because those rows must be the stored
// table's own, both refuse a join, a list of tables and grouping when they
// are parsed. INSERT writes one row from VALUES or the rows of a SELECT.
//
// Each parser starts on the statement's first keyword and leaves the cursor
// on the last token it used; tokens left after the rewritten SELECT raise
// the statement's "Unexpected token" error (2067 DELETE, 2068 INSERT, 2069
// UPDATE). Not thread-safe.

#include "sql/ETblSQLSelect.h"

#include <memory>
#include <string>
#include <vector>

namespace ember {

// INSERT INTO [MEMORY] table [PASSWORD 'pw'] [(column {, column})]
// (VALUES (value {, value}) | SELECT block)
class TEmberSQLInsert : public TEmberSQLCommand {
public:
    using TEmberSQLCommand::TEmberSQLCommand;

    std::string TableName;
    std::string Password;
    std::vector<std::string> Columns;  // the column list; empty without one
    std::vector<std::unique_ptr<TETblExpression>> Values;
    std::unique_ptr<TEmberSQLSelect> Select;  // nullptr for VALUES

    // Where the column list starts (or, without one, what stands in its
    // place), for the column count error.
    std::int32_t ColumnsLine = 0;
    std::int32_t ColumnsColumn = 0;

    // A column list must name as many columns as there are values (or
    // select items): the rows would otherwise fill the wrong fields. A
    // mismatch raises 2162; with SELECT * it is found when the statement
    // runs.
    void Parse() override;
    bool NeedsTablesClosed() const override { return false; }
    // VALUES are evaluated with the query as their dataset, so that
    // LASTAUTOINC finds the query's database.
    void Execute(TEmberQuery* Query, bool Live) override;
    // Raises 2162 when a column list is given and does not name Values
    // columns.
    void CheckColumnCount(std::size_t Values) const;
};

// UPDATE [MEMORY] table [PASSWORD 'pw'] SET column = value {, column = value}
// [WHERE condition]
class TEmberSQLUpdate : public TEmberSQLCommand {
public:
    using TEmberSQLCommand::TEmberSQLCommand;

    std::string TableName;
    std::string Password;
    std::vector<std::string> Columns;  // SET columns in order
    std::vector<std::unique_ptr<TETblExpression>> Values;  // their values
    std::unique_ptr<TEmberSQLSelect> Select;  // the rewritten statement

    void Parse() override;
    bool NeedsTablesClosed() const override { return false; }
    void Execute(TEmberQuery* Query, bool Live) override;
};

// DELETE FROM table ... (anything a SELECT block takes after FROM).
class TEmberSQLDelete : public TEmberSQLCommand {
public:
    using TEmberSQLCommand::TEmberSQLCommand;

    std::unique_ptr<TEmberSQLSelect> Select;  // the rewritten statement

    void Parse() override;
    bool NeedsTablesClosed() const override { return false; }
    void Execute(TEmberQuery* Query, bool Live) override;
};

}  // namespace ember
