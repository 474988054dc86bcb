#pragma once
// The data manager's BLOB store: TemBLOBStorage (ETblBLOBStorage.h) behind
// the TemBLOBStore interface that TEmberDataManager calls. It takes the
// files, the BLOB settings (compression level, encryption, password,
// read-only) and the write-behind log from the data manager at every call,
// hands the block size of an opened directory back to it (blobBlockSize),
// writes the table's log through the data manager's full flush before a
// value is read, and runs the data manager's auto-flush after a value is
// written.
//
// Install it at engine start-up: emSetBLOBStoreFactory(&emMakeBLOBStore).

#include "engine/ETblBLOBStorage.h"
#include "engine/EmberDataManager.h"

#include <memory>

namespace ember {

class TEmberBLOBStore final : public TemBLOBStore {
public:
    explicit TEmberBLOBStore(TEmberDataManager& dataManager);

    void CreateEmpty() override;
    void Load() override;
    void SaveHeaders(bool force) override;
    std::int32_t RecordCount() const override { return storage_.RecordCount(); }
    void AddRecord() override;
    void DeleteRecord(std::int32_t recNo) override;
    void DeleteValue(std::int32_t fieldNo, std::int32_t recNo) override;
    void ReadValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo) override;
    void WriteValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo) override;

    const TemBLOBStorage& Storage() const { return storage_; }

private:
    // The data manager's current files, log and settings.
    void Sync();
    void Bind();

    TEmberDataManager& dm_;
    TemBLOBStorage storage_;
};

// The factory for emSetBLOBStoreFactory.
std::unique_ptr<TemBLOBStore> emMakeBLOBStore(TEmberDataManager& dataManager);

}  // namespace ember
