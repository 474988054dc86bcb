#pragma once
// Tables for the dataset tests: made through the data manager in a database
// of each kind, then opened as TEmberTable components.

#include "dataset/EmberDataset.h"
#include "engine/DataManagerTestUtil.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace dstest {

using namespace dmtest;

// Creates a table through a data manager of the store's database.
inline void CreateTable(const Store& s, const std::string& table,
                        const std::function<void(rtl::TFieldDefs&, rtl::TIndexDefs&)>& define) {
    rtl::TFieldDefs fields;
    rtl::TIndexDefs defs;
    define(fields, defs);
    s.Dm(table)->CreateTable(fields, defs, false, 1000);
}

// ID AutoInc (the visible record id), Name String 20, Age Integer, Score
// Float; indexes on Name and on Age descending.
inline void CreatePeople(const Store& s, const std::string& table) {
    CreateTable(s, table, [](rtl::TFieldDefs& f, rtl::TIndexDefs& d) {
        CatalogFields(f);
        d.Add("ByName", "Name", {});
        d.Add("ByAgeDesc", "Age", {}).SetDescFields("Age");
    });
}

// A table component on a table of the store, not yet opened.
inline std::unique_ptr<TEmberTable> NewTable(const Store& s, const std::string& table) {
    auto t = std::make_unique<TEmberTable>(nullptr);
    t->SetDatabaseName(s.Database()->DatabaseName());
    t->SetInMemory(s.kind() == Kind::Memory);
    t->SetTableName(table);
    return t;
}

// Deletes the table when the store holds it (tests' clean-up).
inline void DeleteTableIfThere(const Store& s, const std::string& table) {
    auto t = NewTable(s, table);
    if (t->Exists()) t->DeleteTable();
}

inline std::unique_ptr<TEmberTable> OpenTable(const Store& s, const std::string& table) {
    auto t = NewTable(s, table);
    t->Open();
    return t;
}

// Appends one People record.
inline void AppendPerson(TEmberDataset& t, const std::string& name, std::optional<int> age, double score = 0) {
    t.Append();
    t.FieldByName("Name")->SetAsString(name);
    if (age) t.FieldByName("Age")->SetAsInteger(*age);
    t.FieldByName("Score")->SetAsFloat(score);
    t.Post();
}

// A People table of six records, in record-id order: anna 25, Bert NULL,
// carl 40, Dora 30, Emil 20, anna 31 (ids 1 to 6), open.
inline std::unique_ptr<TEmberTable> OpenSixPeople(const Store& s, const std::string& table) {
    CreatePeople(s, table);
    auto t = OpenTable(s, table);
    AppendPerson(*t, "anna", 25);
    AppendPerson(*t, "Bert", std::nullopt);
    AppendPerson(*t, "carl", 40);
    AppendPerson(*t, "Dora", 30);
    AppendPerson(*t, "Emil", 20);
    AppendPerson(*t, "anna", 31);
    return t;
}

// The Name values in the dataset's order, walking it from the first record.
inline std::vector<std::string> Names(TEmberDataset& t) {
    std::vector<std::string> out;
    t.First();
    while (!t.Eof()) {
        out.push_back(t.FieldByName("Name")->AsString());
        t.Next();
    }
    return out;
}

inline std::string ErrorText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

inline std::string TableNameFor(const std::string& base, Kind kind) { return base + KindName(kind); }

}  // namespace dstest
