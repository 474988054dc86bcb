#pragma once
// Running scripts through a query on a test store, and reading a table of
// the DML tests' shape back as texts.

#include "sql/ETblQuery.h"

#include "dataset/DatasetTestUtil.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dstest {

// A query on the store's database.
inline std::unique_ptr<TEmberQuery> NewQuery(const Store& s) {
    auto q = std::make_unique<TEmberQuery>(nullptr);
    q->SetDatabaseName(s.Database()->DatabaseName());
    q->SetInMemory(s.kind() == Kind::Memory);
    return q;
}

inline void Exec(TEmberQuery& q, const std::string& sql) {
    q.SetSQLText(sql);
    q.ExecSQL();
}

// "id|a|c|b" of every row of a table (id AUTOINC, a, c, b) in record id
// order, read by a table component of its own; NULL for null values.
inline std::vector<std::string> IdACBRows(const Store& s, const std::string& table) {
    auto t = OpenTable(s, table);
    std::map<int, std::string> byId;
    for (t->First(); !t->Eof(); t->Next()) {
        std::string row = t->FieldByName("id")->AsString();
        for (const char* f : {"a", "c", "b"}) {
            rtl::TField* field = t->FieldByName(f);
            row += "|" + (field->IsNull() ? std::string("NULL") : field->AsString());
        }
        byId[t->FieldByName("id")->AsInteger()] = row;
    }
    std::vector<std::string> out;
    for (auto& [id, row] : byId) out.push_back(row);
    return out;
}

}  // namespace dstest
