#pragma once
// Table definition statements: CREATE TABLE, DROP TABLE, ALTER TABLE,
// CREATE [UNIQUE] INDEX and DROP INDEX.
//
// A dispatcher that has read the statement's first words positions the
// lexer before making the statement: on TABLE for CREATE, DROP and ALTER
// TABLE, on the word after CREATE (UNIQUE or INDEX) for CREATE INDEX, on
// INDEX for DROP INDEX. Each parser leaves the cursor on the last token it
// used and itself refuses a token after the statement's end (2015 for the
// table statements, 2050 CREATE INDEX, 2061 DROP INDEX). Not thread-safe.

#include "sql/ETblSQLCommand.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ember {

// Nullable of a column item.
enum : std::uint8_t { cnNotNull = 0, cnNull = 1, cnNotGiven = 2 };

struct TETblColumnDef {
    std::string Name;
    std::uint8_t DataType = 0;     // data-type code; 0 when not given (ALTER)
    std::int32_t Size = 0;         // declared size of STRING, BYTES, WIDESTRING
    std::uint8_t Nullable = cnNotGiven;
};

struct TETblIndexColumn {
    std::string Name;
    bool Descending = false;
    bool CaseInsensitive = false;
};

// The table statements' common part: the table, its options and columns.
class TEmberDDLTableManipulation : public TEmberSQLCommand {
public:
    using TEmberSQLCommand::TEmberSQLCommand;

    std::string Password;               // PASSWORD item: the table's password
    std::int32_t BLOBBlockSize = 0;     // 0 when not given
    // 1-based position of the level name (NONE, FASTEST, DEFAULT, MAX);
    // 0 when not given.
    std::int32_t BLOBCompressionLevel = 0;
    std::int32_t LastAutoInc = 0;       // 0 when not given
    std::string TableName;
    std::vector<TETblColumnDef> Columns;
    std::vector<std::string> PrimaryKeyFields;
    bool AutoIndexes = false;           // AUTOINDEXES; NOAUTOINDEXES clears it

    // Checks that no token follows the statement (2015).
    void Parse() override;

protected:
    // A table component on TableName in Query's database with the
    // statement's password, store and table options (see ETblDDLExec.cpp).
    std::unique_ptr<TEmberTable> MakeTable(TEmberQuery* Query);
    // The PRIMARY KEY index definition, when one was given.
    void AddPrimaryKey(TEmberTable& Table);
    // Makes LastAutoInc the table's last record id, never below an id the
    // table holds.
    void ApplyLastAutoInc(TEmberTable& Table);

    // [MEMORY] name after the cursor; EndCode ("Blank SQL command") when
    // the statement ends first, 2003 for a token that names no table.
    void ParseTableName(std::int32_t endCode);
    // The item list "( item {, item} )" from the "(" after the cursor; each
    // item is a table option or, through ParseColumn, a column.
    void ParseItems();
    // A column item at the cursor, ending on its "," or ")".
    virtual void ParseColumn() = 0;
    // After the item at the cursor: "," or ")" must follow (Code).
    void ExpectItemEnd(std::int32_t code);
    // A type name at the cursor into Column, with its "(size)" for STRING,
    // BYTES and WIDESTRING.
    void ParseColumnType(TETblColumnDef& Column);
    // An item beyond the options CREATE and ALTER share (NEW PASSWORD of
    // ALTER TABLE) at the cursor: True when one was read.
    virtual bool ParseOtherItem() { return false; }
};

// CREATE TABLE [MEMORY] name ( item {, item} )
class TEmberDDLCreateTable : public TEmberDDLTableManipulation {
public:
    using TEmberDDLTableManipulation::TEmberDDLTableManipulation;
    void Parse() override;
    // 2117 when the table exists; any other error becomes 2014.
    void Execute(TEmberQuery* Query, bool Live) override;

protected:
    void ParseColumn() override;
};

// DROP TABLE [MEMORY] name
class TEmberDDLDropTable : public TEmberDDLTableManipulation {
public:
    using TEmberDDLTableManipulation::TEmberDDLTableManipulation;
    void Parse() override;
    // Any error becomes 2033.
    void Execute(TEmberQuery* Query, bool Live) override;

protected:
    void ParseColumn() override {}
};

// Actions of ALTER TABLE.
enum : std::uint8_t { atAdd = 0, atDrop = 1, atModify = 2 };

// ALTER TABLE [MEMORY] name ( ADD | DROP | MODIFY ) ( item {, item} )
class TEmberDDLAlterTable : public TEmberDDLTableManipulation {
public:
    using TEmberDDLTableManipulation::TEmberDDLTableManipulation;

    std::uint8_t Action = atAdd;
    std::string NewPassword;
    bool NewPasswordGiven = false;

    void Parse() override;
    // Rebuilds the table with the changed definitions; any error becomes
    // 2047. The primary index stays unless PRIMARY KEY names a new one.
    void Execute(TEmberQuery* Query, bool Live) override;

protected:
    void ParseColumn() override;
    bool ParseOtherItem() override;
};

// CREATE [UNIQUE] INDEX name ON table ( column [ASC | DESC] [CASE | NOCASE]
// {, ...} [, PASSWORD 'pw'] )
class TEmberDDLCreateIndex : public TEmberSQLCommand {
public:
    using TEmberSQLCommand::TEmberSQLCommand;

    bool Unique = false;
    std::string IndexName;
    std::string TableName;
    std::string Password;
    std::vector<TETblIndexColumn> Columns;

    void Parse() override;
    void Execute(TEmberQuery* Query, bool Live) override;
};

// DROP INDEX table.index [PASSWORD 'pw']
class TEmberDDLDropIndex : public TEmberSQLCommand {
public:
    using TEmberSQLCommand::TEmberSQLCommand;

    std::string TableName;
    std::string IndexName;
    std::string Password;

    void Parse() override;
    void Execute(TEmberQuery* Query, bool Live) override;
};

}  // namespace ember
