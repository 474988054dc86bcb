#pragma once
// Small stand-ins for the dataset and the data manager, which the engine
// reaches only through TEmberDatasetView and TEmberDataManagerBase. The fake
// dataset attaches to a database and its manager the way a table cursor does
// (database list, then the manager) and detaches in reverse when closed.

#include "dataset/EmberDatabase.h"
#include "dataset/EmberSession.h"
#include "engine/EmberDatabaseManager.h"
#include "engine/EmberTable.h"
#include "platform/ScopedHook.h"

#include <memory>
#include <string>

namespace ember_test {

using namespace ember;

class FakeDataset : public rtl::TComponent, public TEmberDatasetView {
public:
    explicit FakeDataset(rtl::TComponent* owner = nullptr) : rtl::TComponent(owner) {}
    ~FakeDataset() override { Close(); }

    // Attaches to an open database and its manager.
    void Open(TEmberDatabase* database) {
        database_ = database;
        database->AddDataSet(this);
        manager_ = database->Handle();
        manager_->ConnectDataset(this);
        active_ = true;
    }
    void Close() {
        if (!active_) return;
        active_ = false;
        if (TEmberDatabaseManager* m = manager_) {
            manager_ = nullptr;
            m->DisconnectDataset(this);
            ember::emFreeDatabaseManagerIfUnused(m);
        }
        if (TEmberDatabase* db = database_) {
            database_ = nullptr;
            db->RemoveDataSet(this);
            // A cursor that got its database from the session gives it back.
            if (closeThrough != nullptr) closeThrough->CloseDatabase(db);
        }
    }

    bool GetActive() const override { return active_; }
    void SetActive(bool value) override {
        if (!value) Close();
    }
    TEmberDatabase* GetDatabase() const override { return database_; }
    bool GetInMemory() const override { return inMemory; }
    bool GetReadOnly() const override { return readOnly; }
    void SetReadOnly(bool value) override { readOnly = value; }
    std::string GetPassword() const override { return password; }
    bool GetEncrypted() const override { return false; }
    std::int32_t GetRecordCacheSize() const override { return recordCacheSize; }
    bool GetCacheDisabled() const override { return false; }
    rtl::TIndexDefs& GetIndexDefs() override { return indexDefs; }
    void DoBuildIndexesProgress(bool, bool, double percentDone) override { lastProgress = percentDone; }
    void Disconnect() override {
        if (active_) {
            Close();
        } else if (TEmberDatabase* db = database_) {
            database_ = nullptr;
            db->RemoveDataSet(this);
        }
    }
    std::string GetSessionName() const override { return sessionName; }
    void SetSessionName(const std::string& value) override { sessionName = value; }
    void SetSessionNameDirect(const std::string& value) override { sessionName = value; }

    TEmberDatabaseManager* Manager() const { return manager_; }

    TEmberSession* closeThrough = nullptr;
    bool inMemory = false;
    bool readOnly = false;
    std::int32_t recordCacheSize = 1000;
    std::string password;
    std::string sessionName;
    rtl::TIndexDefs indexDefs;
    double lastProgress = -1;

private:
    bool active_ = false;
    TEmberDatabase* database_ = nullptr;
    TEmberDatabaseManager* manager_ = nullptr;
};

class FakeDataManager : public TEmberDataManagerBase {
public:
    using TEmberDataManagerBase::TEmberDataManagerBase;

    static std::unique_ptr<TEmberDataManagerBase> Make(const std::string& tableName,
                                                       TEmberDatabaseManager* databaseManager) {
        return std::make_unique<FakeDataManager>(tableName, databaseManager);
    }
};

// Installs the fake data manager factory for a scope.
class FakeDataManagerFactory {
public:
    FakeDataManagerFactory() : factory_(&FakeDataManager::Make) {}

private:
    rtl::ScopedHook<&emSetDataManagerFactory> factory_;
};

}  // namespace ember_test
