#include "sql/ETblScriptProcessor.h"

#include "sql/ETblQuery.h"
#include "sql/ETblSQLDispatch.h"
#include "storage/ETblError.h"

namespace ember {

TSQLScriptProcessor::TSQLScriptProcessor(std::string sql, const rtl::TParams* params)
    : lexer_(std::make_unique<TEmberLexer>(std::move(sql), params)) {
    ParseScript();
}

TSQLScriptProcessor::~TSQLScriptProcessor() {
    // The statements read the lexer's tokens while they live; the lexer goes
    // last here, as nothing reads it during destruction.
    for (auto& s : statements_) s.reset();
}

void TSQLScriptProcessor::ParseScript() {
    if (lexer_->CommandCount() == 0) throw ETblException(1001);
    statements_.reserve(static_cast<std::size_t>(lexer_->CommandCount()));
    while (lexer_->NextCommand()) statements_.push_back(ParseSQLCommand(lexer_.get()));
}

void TSQLScriptProcessor::ExecuteAll(TEmberQuery* query) {
    const std::size_t n = statements_.size();
    try {
        for (std::size_t i = 0; i < n; ++i) {
            if (!statements_[i]) continue;
            if (auto* cursor = dynamic_cast<TEmberSQLCursorCommand*>(statements_[i].get())) cursor->Context = query;
            if (query != nullptr && statements_[i]->NeedsTablesClosed()) query->ReleaseStatementTables();
            statements_[i]->Execute(query, true);
            // Only the last statement's result is shown.
            if (i + 1 < n) statements_[i].reset();
        }
    } catch (...) {
        // A failed run keeps nothing open: closing makes what the statements
        // before it did durable, and the next run starts from fresh tables.
        if (query != nullptr) {
            try {
                query->ReleaseStatementTables();
            } catch (...) {
            }
        }
        throw;
    }
}

TEmberSQLCommand* TSQLScriptProcessor::LastStatement() const {
    return statements_.empty() ? nullptr : statements_.back().get();
}

TEmberTable* TSQLScriptProcessor::GetResultDataset() {
    TEmberSQLCommand* last = LastStatement();
    return last == nullptr ? nullptr : last->GetResultDataset();
}

TEmberAO* TSQLScriptProcessor::GetCursor() {
    auto* cursor = dynamic_cast<TEmberSQLCursorCommand*>(LastStatement());
    if (cursor == nullptr) throw ETblException(1068);
    return cursor->GetRoot();
}

}  // namespace ember
