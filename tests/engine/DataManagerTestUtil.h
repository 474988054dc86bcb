#pragma once
// Tables of the data manager tests: a database in a folder, in one database
// file or in memory; datasets as plain views connected straight to the data
// manager; record images of a small catalog-like table.

#include "dataset/EmberDatabase.h"
#include "engine/EmberDataManager.h"
#include "engine/EmberDatabaseManager.h"
#include "support/FakeDataset.h"
#include "support/TempFolder.h"
#include "platform/SysUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dmtest {

using namespace ember;
using namespace ember_test;

enum class Kind { Folder, File, Memory };

inline const char* KindName(Kind k) { return k == Kind::Folder ? "Folder" : k == Kind::File ? "File" : "Memory"; }

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// One open database of a kind, in its own temporary folder or in folder (a
// database file there is "data.edb"); memory databases share the one
// "MEMORY" store, so tests there use table names of their own and delete
// them. A read-only database opens its tables read-only.
class Store {
public:
    explicit Store(Kind kind, const std::string& folder = std::string(), bool readOnly = false) : kind_(kind) {
        static int serial = 0;
        db_ = rtl::CreateComponent<TEmberDatabase>(nullptr);
        const std::string name = "DM" + rtl::IntToStr(++serial);
        switch (kind) {
        case Kind::Folder:
            db_->SetDatabaseName(name);
            db_->SetDirectory(folder.empty() ? tmp_.Path() : folder);
            break;
        case Kind::File:
            db_->SetDatabaseName(name);
            db_->SetDatabaseFileName((folder.empty() ? tmp_.Path() : folder) + "/data.edb");
            break;
        case Kind::Memory:
            db_->SetDatabaseName("MEMORY");
            db_->SetInMemory(true);
            break;
        }
        db_->SetReadOnly(readOnly);
        try {
            db_->Open();
        } catch (...) {
            delete db_;
            throw;
        }
    }
    ~Store() { delete db_; }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Kind kind() const { return kind_; }
    const std::string& Folder() const { return tmp_.Path(); }
    TEmberDatabaseManager* Manager() const { return db_->Handle(); }
    // A handle to the table's data manager (the instance goes with the last one).
    std::shared_ptr<TEmberDataManager> Dm(const std::string& table) const {
        return std::static_pointer_cast<TEmberDataManager>(emGetDataManager(table, Manager()));
    }
    TAbstractPlainFileSystem* FileSystem() const { return Manager()->GetFileSystem(0); }
    TEmberDatabase* Database() const { return db_; }

private:
    Kind kind_;
    TempFolder tmp_;
    TEmberDatabase* db_ = nullptr;
};

// A dataset connected to a table's data manager; disconnects when it goes.
class Cursor {
public:
    Cursor(const Store& store, const std::string& table, const std::string& password = std::string(),
           bool readOnly = false, std::int32_t recordCacheSize = 1000)
        : Cursor(store.Dm(table), store.kind() == Kind::Memory, password, readOnly, recordCacheSize) {}
    // Connects to a data manager of any database.
    explicit Cursor(std::shared_ptr<TEmberDataManager> manager, bool inMemory = false,
                    const std::string& password = std::string(), bool readOnly = false,
                    std::int32_t recordCacheSize = 1000) {
        ds.recordCacheSize = recordCacheSize;
        ds.inMemory = inMemory;
        ds.password = password;
        ds.readOnly = readOnly;
        dm = std::move(manager);
        status = dm->ConnectDataset(&ds);
        // A refused dataset is not attached: nothing to hold on to.
        if (status != 0) dm.reset();
    }
    ~Cursor() { Close(); }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    void Close() {
        if (dm != nullptr) {
            std::shared_ptr<TEmberDataManager> m = std::move(dm);
            m->DisconnectDataset(&ds);
        }
    }
    TEmberDataManager* operator->() const { return dm.get(); }

    FakeDataset ds;
    std::shared_ptr<TEmberDataManager> dm;
    int status = 0;
};

// ID AutoInc (the record id), Name String 20, Age Integer, Score Float.
inline void CatalogFields(rtl::TFieldDefs& f) {
    f.Add("ID", rtl::ftAutoInc);
    f.Add("Name", rtl::ftString, 20);
    f.Add("Age", rtl::ftInteger);
    f.Add("Score", rtl::ftFloat);
}

struct Row {
    std::int32_t Id = 0;
    std::string Name;
    std::optional<std::int32_t> Age;
    double Score = 0;
    bool operator==(const Row&) const = default;
};

inline std::vector<std::uint8_t> MakeImage(const TEmberDataManager& dm, const Row& r) {
    const TTableDefinition& t = dm.Table();
    std::vector<std::uint8_t> b(static_cast<std::size_t>(t.recordSize));
    std::memcpy(b.data() + t.fieldOffsets[0], r.Name.data(), std::min<std::size_t>(r.Name.size(), 20));
    if (r.Age) std::memcpy(b.data() + t.fieldOffsets[1], &*r.Age, 4);
    t.SetFieldNull(b.data(), 1, !r.Age.has_value());
    std::memcpy(b.data() + t.fieldOffsets[2], &r.Score, 8);
    t.SetRecordId(b.data(), r.Id);
    return b;
}

inline Row ReadRow(const TEmberDataManager& dm, const std::uint8_t* p) {
    const TTableDefinition& t = dm.Table();
    Row r;
    r.Id = t.GetRecordId(p);
    r.Name.assign(reinterpret_cast<const char*>(p + t.fieldOffsets[0]),
                  strnlen(reinterpret_cast<const char*>(p + t.fieldOffsets[0]), 21));
    if (!t.IsFieldNull(p, 1)) {
        std::int32_t a;
        std::memcpy(&a, p + t.fieldOffsets[1], 4);
        r.Age = a;
    }
    std::memcpy(&r.Score, p + t.fieldOffsets[2], 8);
    return r;
}

// Every record of the table by record id.
inline std::map<std::int32_t, Row> ReadTable(TEmberDataManager& dm) {
    std::map<std::int32_t, Row> rows;
    for (std::int32_t n = 0; n < dm.Table().tableHeader.RecordCount; ++n) {
        Row r = ReadRow(dm, dm.GetRecord(n));
        EXPECT_TRUE(rows.emplace(r.Id, r).second) << "record id " << r.Id << " twice";
    }
    return rows;
}

// Every index holds each record number once, in key order.
inline void ExpectIndexesInOrder(TEmberDataManager& dm) {
    const std::int32_t n = dm.Table().tableHeader.RecordCount;
    for (std::int32_t i = 0; i < dm.IndexCount(); ++i) {
        const TemIntArray& a = dm.IndexArray(i);
        ASSERT_EQ(a.Count, n) << dm.IndexList()[static_cast<std::size_t>(i)].Name;
        std::vector<bool> seen(static_cast<std::size_t>(n));
        const TIndexKey key(dm.Table(), dm.IndexList()[static_cast<std::size_t>(i)]);
        std::vector<std::uint8_t> prev;
        for (std::int32_t k = 0; k < n; ++k) {
            const std::int32_t rec = a.Items[static_cast<std::size_t>(k)];
            ASSERT_TRUE(rec >= 0 && rec < n && !seen[static_cast<std::size_t>(rec)]) << "index " << i;
            seen[static_cast<std::size_t>(rec)] = true;
            const std::uint8_t* p = dm.GetRecord(rec);
            std::vector<std::uint8_t> cur(p, p + dm.Table().recordSize);
            if (!prev.empty()) {
                ASSERT_LE(key.Compare(prev.data(), cur.data()), 0) << "index " << i << " at " << k;
            }
            prev = std::move(cur);
        }
    }
}

}  // namespace dmtest
