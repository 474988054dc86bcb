// libFuzzer target for compiling and running queries: every cursor
// statement of any text is compiled, opened over a small in-memory table
// (K, A, S, F with NULLs and repeats, a visible record id ID) and its result
// read to the end. A statement may only fail with an rtl::Exception; a
// crash, a hang, a leak or a sanitizer report is a fault, and so is a work
// table left in the in-memory store after its statement is freed.
// INTO targets are ignored, so that the store stays as it was.
// Seeds: tests/fuzz/seeds/ETblSelectRunFuzz.
#include "dataset/EmberDatabase.h"
#include "dataset/EmberDataset.h"
#include "dataset/EmberStartup.h"
#include "platform/Exceptions.h"
#include "sql/ETblAO.h"
#include "sql/ETblLexer.h"
#include "sql/ETblSQLDispatch.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace ember;

class FuzzContext final : public TEmberQueryContext {
public:
    std::string QueryDatabaseName() const override { return "MEMORY"; }
    std::string QueryDatabaseFileName() const override { return std::string(); }
    std::string QuerySessionName() const override { return std::string(); }
    bool QueryInMemory() const override { return true; }
    bool QueryRequestLive() const override { return false; }
    void SetQueryReadOnly(bool) override {}
};

// The engine and the table, made once for the whole run.
struct World {
    World() {
        EmberStartup();
        database.reset(rtl::CreateComponent<TEmberDatabase>(nullptr));
        database->SetDatabaseName("MEMORY");
        database->SetInMemory(true);
        database->Open();
        TEmberTable t(nullptr);
        t.SetDatabaseName("MEMORY");
        t.SetInMemory(true);
        t.SetTableName("T");
        t.FieldDefs().Add("ID", rtl::ftAutoInc);
        t.FieldDefs().Add("K", rtl::ftInteger);
        t.FieldDefs().Add("A", rtl::ftInteger);
        t.FieldDefs().Add("S", rtl::ftString, 10);
        t.FieldDefs().Add("F", rtl::ftFloat);
        t.IndexDefs().Add("ByA", "A", {});
        t.CreateTable();
        t.Open();
        const char* words[] = {"ant", "bee", "", "cat"};
        for (int i = 0; i < 24; ++i) {
            t.Append();
            t.FieldByName("K")->SetAsInteger((i * 7) % 24);
            if (i % 5 != 0) t.FieldByName("A")->SetAsInteger(i % 4);
            if (*words[i % 4] != 0) t.FieldByName("S")->SetAsString(words[i % 4]);
            if (i % 3 != 0) t.FieldByName("F")->SetAsFloat(i * 0.5);
            t.Post();
        }
        t.Close();
    }
    std::unique_ptr<TEmberDatabase> database;
    FuzzContext context;
};

World& TheWorld() {
    static World* world = new World();  // lives to the end of the process
    return *world;
}

bool WorkTableExists(const std::string& name) {
    TEmberTable probe(nullptr);
    probe.SetInMemory(true);
    probe.SetDatabaseName("MEMORY");
    probe.SetTableName(name);
    return probe.Exists();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    World& world = TheWorld();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<TEmberLexer> made;
    try {
        made = std::make_unique<TEmberLexer>(text, nullptr);
    } catch (const rtl::Exception&) {
        return 0;  // a text the lexer refuses (an unbalanced bracket, ...)
    }
    TEmberLexer& lexer = *made;
    while (lexer.NextCommand()) {
        std::unique_ptr<TEmberSQLCommand> command;
        try {
            command = ParseSQLCommand(&lexer);
        } catch (const rtl::Exception&) {
            continue;
        }
        auto* cursor = dynamic_cast<TEmberSQLCursorCommand*>(command.get());
        if (cursor == nullptr) continue;
        cursor->IntoTableName.clear();
        cursor->Context = &world.context;
        std::string workTable;
        try {
            cursor->Execute(nullptr, false);
            TEmberTable* result = cursor->GetResultDataset();
            if (result->WorkTable()) workTable = result->TableName();
            cursor->GetRoot()->OpenResultView();
            for (result->First(); !result->Eof(); result->Next())
                for (int i = 0; i < result->FieldCount(); ++i) (void)result->Fields()[i]->AsString();
        } catch (const rtl::Exception&) {
        }
        command.reset();
        if (!workTable.empty() && WorkTableExists(workTable)) std::abort();
    }
    return 0;
}
