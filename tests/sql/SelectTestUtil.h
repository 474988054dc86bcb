#pragma once
// Running SELECT statements in tests: a statement is parsed as the script
// processor parses it, compiled and opened for a query context naming the
// test's database, and its result table read row by row as texts; the same
// rows of SQLite come in the same texts, so that both can be compared.

#include "dataset/DatasetTestUtil.h"
#include "sql/ETblAO.h"
#include "sql/ETblSQLDispatch.h"
#include "sql/ETblSQLSelect.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace seltest {

using namespace dstest;

// A row as texts joined by "|": NULL, integers in decimal, floats with six
// significant digits, texts as they are.
using Rows = std::vector<std::string>;

inline std::string FloatText(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// The query a statement runs for: its database (and whether it is memory).
class TestQueryContext final : public TEmberQueryContext {
public:
    explicit TestQueryContext(const Store& s)
        : databaseName_(s.Database()->DatabaseName()), inMemory_(s.kind() == Kind::Memory) {}
    std::string QueryDatabaseName() const override { return databaseName_; }
    std::string QueryDatabaseFileName() const override { return std::string(); }
    std::string QuerySessionName() const override { return std::string(); }
    bool QueryInMemory() const override { return inMemory_; }
    bool QueryRequestLive() const override { return requestLive; }
    void SetQueryReadOnly(bool value) override { readOnly = value; }

    bool requestLive = false;
    bool readOnly = true;

private:
    std::string databaseName_;
    bool inMemory_;
};

// A parsed and executed cursor statement with the lexer it came from.
struct Executed {
    std::unique_ptr<TEmberLexer> lexer;
    std::unique_ptr<TEmberSQLCommand> command;
    TEmberSQLCursorCommand* cursor = nullptr;
};

inline Executed Execute(TEmberQueryContext& context, const std::string& sql, bool live = false) {
    Executed e;
    e.lexer = std::make_unique<TEmberLexer>(sql, nullptr);
    e.lexer->NextCommand();
    e.command = ParseSQLCommand(e.lexer.get());
    e.cursor = dynamic_cast<TEmberSQLCursorCommand*>(e.command.get());
    if (e.cursor == nullptr) throw std::runtime_error("not a cursor statement: " + sql);
    e.cursor->Context = &context;
    e.cursor->Execute(nullptr, live);
    return e;
}

// The rows of a dataset from its first record, every column.
inline Rows ReadRows(TEmberDataset& t) {
    Rows out;
    t.First();
    while (!t.Eof()) {
        std::string row;
        for (int i = 0; i < t.FieldCount(); ++i) {
            rtl::TField* f = t.Fields()[i];
            if (i > 0) row += "|";
            if (f->IsNull()) row += "NULL";
            else if (f->DataType() == rtl::ftFloat) row += FloatText(f->AsFloat());
            else row += f->AsString();
        }
        out.push_back(row);
        t.Next();
    }
    return out;
}

// The result of a statement as its reader sees it.
inline Rows ResultRows(Executed& e) {
    e.cursor->GetRoot()->OpenResultView();
    return ReadRows(*e.cursor->GetResultDataset());
}

// The column names the result shows.
inline std::vector<std::string> ResultColumns(Executed& e) {
    e.cursor->GetRoot()->OpenResultView();
    std::vector<std::string> names;
    TEmberTable& t = *e.cursor->GetResultDataset();
    for (int i = 0; i < t.FieldCount(); ++i) names.push_back(t.Fields()[i]->FieldName());
    return names;
}

inline Rows RunQuery(TEmberQueryContext& context, const std::string& sql) {
    Executed e = Execute(context, sql);
    return ResultRows(e);
}

// An in-memory SQLite database; LIKE compares case-sensitively, as here.
class SQLite {
public:
    SQLite() {
        if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
        Exec("PRAGMA case_sensitive_like = ON");
    }
    ~SQLite() { sqlite3_close(db_); }
    SQLite(const SQLite&) = delete;
    SQLite& operator=(const SQLite&) = delete;

    void Exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error("sqlite: " + text + " in " + sql);
        }
    }

    Rows Query(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_) + " in " + sql);
        Rows out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i > 0) row += "|";
                switch (sqlite3_column_type(st, i)) {
                case SQLITE_NULL: row += "NULL"; break;
                case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(st, i)); break;
                case SQLITE_FLOAT: row += FloatText(sqlite3_column_double(st, i)); break;
                default: row += reinterpret_cast<const char*>(sqlite3_column_text(st, i)); break;
                }
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

inline Rows Sorted(Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Whether the in-memory store holds a table of that name (a work table's).
inline bool MemoryTableExists(const std::string& name) {
    TEmberTable probe(nullptr);
    probe.SetInMemory(true);
    probe.SetDatabaseName("MEMORY");
    probe.SetTableName(name);
    return probe.Exists();
}

}  // namespace seltest
