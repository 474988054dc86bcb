#pragma once
// TSQLScriptProcessor: turns an SQL script into statement objects and runs
// them for a query.
//
// The whole script is lexed and every statement parsed when the processor is
// made, so a syntax error anywhere stops the script before anything changes.
// ExecuteAll then runs the statements in order, freeing each but the last as
// soon as it has run; the last one (with its operator tree and result table)
// lives as long as the processor, which the query keeps while its cursor is
// open.
//
// Errors: the lexer's and the parsers' ETblException out of the constructor
// (1001 "Blank SQL command" for a script without statements); execution
// errors out of ExecuteAll, after the earlier statements have changed the
// database (they are not undone). Not thread-safe: one processor belongs to
// one run of one query.

#include "platform/DBParams.h"
#include "sql/ETblLexer.h"
#include "sql/ETblSQLCommand.h"

#include <memory>
#include <string>
#include <vector>

namespace ember {

class TSQLScriptProcessor {
public:
    // Lexes SQL (taken over: the lexer keeps it) with the values of Params
    // (not owned, may be null; read now) and parses every statement.
    TSQLScriptProcessor(std::string sql, const rtl::TParams* params);
    ~TSQLScriptProcessor();
    TSQLScriptProcessor(const TSQLScriptProcessor&) = delete;
    TSQLScriptProcessor& operator=(const TSQLScriptProcessor&) = delete;

    // Runs every statement in order for Query.
    void ExecuteAll(TEmberQuery* query);
    // The result table of the last statement; nullptr when it makes none.
    TEmberTable* GetResultDataset();
    // The operator tree root of the last statement; 1068 "No cursor in
    // query." when it is no cursor statement.
    TEmberAO* GetCursor();
    // The last statement, nullptr before parsing finished.
    TEmberSQLCommand* LastStatement() const;
    std::int32_t StatementCount() const { return static_cast<std::int32_t>(statements_.size()); }

private:
    void ParseScript();

    std::unique_ptr<TEmberLexer> lexer_;
    // An entry is null once its statement has run and been freed.
    std::vector<std::unique_ptr<TEmberSQLCommand>> statements_;
};

}  // namespace ember
