// libFuzzer target for the SQL lexer and the parameter list: any text either
// lexes or is refused with one of the lexer's numbered errors; ParseSQL never
// fails and finds exactly the parameters that the lexer leaves unmatched;
// with every parameter given a value, the text lexes the same way again.
// Built by scripts/fuzz with the seed scripts in seeds/ETblLexerFuzz.
#include "platform/DBParams.h"
#include "platform/Exceptions.h"
#include "sql/ETblLexer.h"
#include "storage/ETblError.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

namespace {

// The lexer, or nullptr when it refused the text with a lexical error.
std::unique_ptr<ember::TEmberLexer> Lex(const std::string& sql, const rtl::TParams* params) {
    try {
        return std::make_unique<ember::TEmberLexer>(sql, params);
    } catch (const ember::ETblException& e) {
        if (e.NativeError != 1 && e.NativeError != 2 && e.NativeError != 3 && e.NativeError != 44) std::abort();
        return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ember;
    const std::string sql(reinterpret_cast<const char*>(data), size);

    rtl::TParams params;
    const std::string marked = params.ParseSQL(sql, true);
    if (marked.size() > sql.size()) std::abort();  // each ":name" became one "?"

    const std::unique_ptr<TEmberLexer> plain = Lex(sql, nullptr);
    if (!plain) return 0;
    // Names are compared without regard to case, as parameters are found.
    std::set<std::string> fromLexer;
    int tokens = 0;
    for (int s = 0; s < plain->CommandCount(); ++s) {
        const TSQLCommand& cmd = plain->Commands(s);
        if (cmd.Count() == 0) std::abort();  // no empty statements
        for (const TToken& t : cmd.Tokens) {
            if (t.Line < 1 || t.Column < 1 || t.Kind == tktNone) std::abort();
            if ((t.Kind == tktReservedWord) != (t.ReservedWord != rwNone)) std::abort();
            if (t.Kind == tktParam && !t.Text.empty()) fromLexer.insert(rtl::UpperCase(t.Text));
            ++tokens;
        }
    }
    std::set<std::string> fromParams;
    for (int i = 0; i < params.Count(); ++i) fromParams.insert(rtl::UpperCase(params[i].Name()));
    if (fromParams != fromLexer) std::abort();

    // Values of every kind in turn; a value never changes how many tokens
    // and statements the text has.
    for (int i = 0; i < params.Count(); ++i) {
        switch (i % 4) {
            case 0: params[i].SetAsString(sql.substr(0, 16)); break;
            case 1: params[i].SetAsInteger(-i); break;
            case 2: params[i].SetAsFloat(i * 0.5); break;
            default: break;  // stays NULL
        }
    }
    const std::unique_ptr<TEmberLexer> bound = Lex(sql, &params);
    if (!bound || bound->CommandCount() != plain->CommandCount()) std::abort();
    int boundTokens = 0;
    for (int s = 0; s < bound->CommandCount(); ++s) {
        for (const TToken& t : bound->Commands(s).Tokens)
            if (t.Kind == tktParam && !t.Text.empty()) std::abort();  // every name has a value now
        boundTokens += bound->Commands(s).Count();
    }
    if (boundTokens != tokens) std::abort();

    // Walking every statement with the cursor ends.
    while (bound->NextCommand()) {
        TToken t;
        for (bool more = bound->GetCurrentToken(t); more; more = bound->GetNextToken(t)) {
        }
    }
    return 0;
}
