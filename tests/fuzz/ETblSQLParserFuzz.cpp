// libFuzzer target for the statement parsers: any text is lexed and every
// statement is parsed as a script processor does (the class chosen by its
// first words, stray tokens refused). A parse may only fail with an
// rtl::Exception; a crash, a hang, a leak or a sanitizer report is a fault.
// What parsed must be whole: a query expression's leaves each hold a
// SELECT block, and a rewritten UPDATE or DELETE holds its SELECT.
// Seeds: tests/fuzz/seeds/ETblSQLParserFuzz.
#include "platform/Exceptions.h"
#include "sql/ETblLexer.h"
#include "sql/ETblSQLDML.h"
#include "sql/ETblSQLDispatch.h"
#include "sql/ETblSQLSelect.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace ember;

void Check(bool ok) {
    if (!ok) std::abort();
}

// Leaves counted without recursion into deep chains: every node of a
// left-deep chain has a leaf or a short term on its right.
void CheckQuery(const TETblQueryExprNode* n) {
    for (; n != nullptr; n = n->Left.get()) {
        if (n->Op == qeLeaf) {
            Check(n->Select != nullptr && n->Left == nullptr && n->Right == nullptr);
            return;
        }
        Check(n->Select == nullptr && n->Left != nullptr && n->Right != nullptr);
        CheckQuery(n->Right.get());
    }
}

void CheckSelect(TEmberSQLSelect* s) {
    Check(s != nullptr);
    Check(!s->FromList.empty());
    for (const auto& item : s->SelectItems) Check(item.IsExpression == (item.Expression != nullptr));
    s->TakeItemExpressions();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        TEmberLexer lexer(text, nullptr);
        while (lexer.NextCommand()) {
            std::unique_ptr<TEmberSQLCommand> command;
            try {
                command = ParseSQLCommand(&lexer);
            } catch (const rtl::Exception&) {
                continue;
            }
            if (auto* u = dynamic_cast<TEmberSQLUnion*>(command.get())) {
                Check(u->QueryExpression != nullptr);
                CheckQuery(u->QueryExpression.get());
            } else if (auto* up = dynamic_cast<TEmberSQLUpdate*>(command.get())) {
                Check(up->Columns.size() == up->Values.size() && !up->Columns.empty());
                CheckSelect(up->Select.get());
            } else if (auto* d = dynamic_cast<TEmberSQLDelete*>(command.get())) {
                CheckSelect(d->Select.get());
            } else if (auto* i = dynamic_cast<TEmberSQLInsert*>(command.get())) {
                Check(i->Columns.empty() || i->Select != nullptr || i->Columns.size() == i->Values.size());
            }
        }
    } catch (const rtl::Exception&) {
    }
    return 0;
}
