#include "engine/EmberBLOBStore.h"

namespace ember {

TEmberBLOBStore::TEmberBLOBStore(TEmberDataManager& dataManager) : dm_(dataManager) {
    TEmberDataManager* dm = &dm_;
    // A value in the log is followed by the table's flush check, which
    // writes the log and then this directory when a limit is reached.
    storage_.Callbacks.AutoFlush = [dm] { dm->AutoFlush(); };
    // The table's own flush writes the log with its index-stamp guard, then
    // this directory, then the header.
    storage_.Callbacks.Flush = [dm] { dm->FlushBuffers(); };
    storage_.Callbacks.RaiseChangeStamp = [dm] { dm->table.tableHeader.ChangeStamp += 1; };
}

void TEmberBLOBStore::Sync() {
    storage_.SetFiles(dm_.bifFile, dm_.bdfFile);
    storage_.SetBufferLog(dm_.bufferLog.get());
    TemBLOBSettings& s = storage_.Settings;
    s.Compression = static_cast<TCompressionLevel>(dm_.table.tableHeader.BLOBCompression);
    s.Encrypted = dm_.table.tableHeader.Encrypted;
    s.Password = dm_.password;
    s.ReadOnly = dm_.readOnly;
}

void TEmberBLOBStore::Bind() {
    storage_.Bind(dm_.bifFile, dm_.bdfFile, dm_.table.fieldHeaderList, storage_.Settings);
    Sync();
}

void TEmberBLOBStore::CreateEmpty() {
    Bind();
    storage_.InitDirectory(dm_.blobBlockSize);
    dm_.blobBlockSize = storage_.BlockSize();
    storage_.SaveBLOBHeaders(true);
}

void TEmberBLOBStore::Load() {
    Bind();
    storage_.LoadBLOBHeaders(dm_.table.tableHeader.Version);
    // The log the open sequence creates next writes blocks of this size.
    dm_.blobBlockSize = storage_.BlockSize();
}

void TEmberBLOBStore::SaveHeaders(bool force) {
    Sync();
    storage_.SaveBLOBHeaders(force);
}

void TEmberBLOBStore::AddRecord() { storage_.emAddBLOBRecord(); }

void TEmberBLOBStore::DeleteRecord(std::int32_t recNo) { storage_.DeleteBLOBRecord(recNo); }

void TEmberBLOBStore::DeleteValue(std::int32_t fieldNo, std::int32_t recNo) {
    storage_.DeleteBLOBValue(fieldNo, recNo);
}

void TEmberBLOBStore::ReadValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo) {
    Sync();
    storage_.ReadBLOBValue(&stream, fieldNo, recNo);
}

void TEmberBLOBStore::WriteValue(rtl::TStream& stream, std::int32_t fieldNo, std::int32_t recNo) {
    Sync();
    storage_.WriteBLOBValue(&stream, fieldNo, recNo);
}

std::unique_ptr<TemBLOBStore> emMakeBLOBStore(TEmberDataManager& dataManager) {
    return std::make_unique<TEmberBLOBStore>(dataManager);
}

}  // namespace ember
