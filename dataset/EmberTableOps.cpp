// TEmberDataset's operations on its table as a whole: create, delete, empty,
// rename, save, import and restructure, adding and dropping indexes, whether
// the table exists, and the table properties that read the open table.

#include "dataset/EmberDataset.h"
#include "dataset/EmberSession.h"
#include "engine/EmberDataManager.h"
#include "engine/EmberDatabaseManager.h"
#include "platform/SysUtils.h"
#include "storage/ETblValue.h"
#include "storage/ETblValueOps.h"

#include <algorithm>
#include <memory>

namespace ember {

namespace {

[[noreturn]] void Raise(const std::string& message) { throw rtl::Exception(message); }

constexpr const char* kCrLf = "\r\n";
constexpr int kMaxNameLength = 253;

// The types of the engine's type table: those a table can hold.
bool IsSupportedFieldType(rtl::TFieldType type) {
    return std::any_of(std::begin(ETblSQLTypeNames), std::end(ETblSQLTypeNames),
                       [type](const TETblSQLTypeName& n) { return n.FieldType == type; });
}

// The stored type (and defined size) an imported field takes; false when the
// field is skipped.
[[maybe_unused]] bool ImportedFieldType(const rtl::TFieldDef& def, rtl::TFieldType& type, int& size) {
    size = 0;
    switch (def.DataType()) {
    case rtl::ftString:
    case rtl::ftFixedChar:
        type = rtl::ftString;
        size = def.Size();
        return true;
    case rtl::ftWideString:
        type = rtl::ftWideString;
        size = def.Size();
        return true;
    case rtl::ftBCD: type = rtl::ftFloat; return true;
    case rtl::ftParadoxOle:
    case rtl::ftDBaseOle:
    case rtl::ftTypedBinary: type = rtl::ftBlob; return true;
    case rtl::ftBytes:
        type = rtl::ftBytes;
        size = def.Size();
        return true;
    default:
        type = def.DataType();
        return IsSupportedFieldType(type);
    }
}

// Closes an open dataset on every path unless told to keep it.
class TemCloseOnExit {
public:
    explicit TemCloseOnExit(TEmberDataset& ds) : ds_(&ds) {}
    ~TemCloseOnExit() {
        if (ds_ == nullptr) return;
        try {
            ds_->Close();
        } catch (...) {
        }
    }
    void Keep() { ds_ = nullptr; }
    TemCloseOnExit(const TemCloseOnExit&) = delete;
    TemCloseOnExit& operator=(const TemCloseOnExit&) = delete;

private:
    TEmberDataset* ds_;
};

}  // namespace

// The frame of a table operation: the session lock, the closed-dataset check
// and a DB flag that attaches the dataset to its database; the flag is
// cleared on every path.
class TEmberDataset::TemTableOperation {
public:
    TemTableOperation(TEmberDataset& ds, int flag, const char* activeError) : ds_(ds), lock_(ds.GetSession()), flag_(flag) {
        if (ds.Active()) Raise(activeError);
        ds.SetDBFlag(flag, true);
    }
    ~TemTableOperation() {
        try {
            ds_.SetDBFlag(flag_, false);
        } catch (...) {
        }
    }
    TemTableOperation(const TemTableOperation&) = delete;
    TemTableOperation& operator=(const TemTableOperation&) = delete;

private:
    TEmberDataset& ds_;
    TemSessionLock lock_;
    int flag_;
};

TemDataManagerRef TEmberDataset::IdleDataManager(const char* method) {
    TemDataManagerRef handle = emGetDataManager(tableName_, databaseManager_);
    auto* dm = static_cast<TEmberDataManager*>(handle.get());
    if (dm->DatasetCount() >= 1)
        Raise(std::string("TEmberDataSet.") + method + " - Table is busy, table " + tableName_);
    dm->SetFileStoreMode(GetFileStoreMode());
    return handle;
}

// ---------------------------------------------------------------------------
// Properties.

void TEmberDataset::SetReadOnlyProp(bool value) {
    if (Active()) Close();
    readOnly_ = value;
}

void TEmberDataset::SetExclusive(bool value) {
    CheckInactive();
    exclusive_ = value;
}

bool TEmberDataset::Encrypted() const {
    return tableOpen_ && dm_ != nullptr ? dm_->Table().tableHeader.Encrypted : encrypted_;
}

TCompressionLevel TEmberDataset::BLOBCompression() const {
    if (tableOpen_ && dm_ != nullptr) return static_cast<TCompressionLevel>(dm_->Table().tableHeader.BLOBCompression);
    return blobCompression_;
}

void TEmberDataset::SetBLOBCompression(TCompressionLevel value) {
    if (!tableOpen_) blobCompression_ = value;
}

std::int32_t TEmberDataset::BLOBBlockSize() const {
    if (tableOpen_ && dm_ != nullptr && dm_->BLOBStore() != nullptr) return dm_->BLOBStore()->BlockSize();
    return blobBlockSize_;
}

void TEmberDataset::SetBLOBBlockSize(std::int32_t value) {
    if (!tableOpen_) blobBlockSize_ = value;
}

bool TEmberDataset::AutoIndexes() {
    if (!Active()) return autoIndexes_;
    UpdateIndexDefs();
    int automatic = 0;
    for (int i = 0; i < indexDefs_.Count(); ++i)
        if (!indexDefs_[i].Name().empty() && indexDefs_[i].Name()[0] == '@') ++automatic;
    return automatic > 1;
}

std::uint8_t TEmberDataset::GetFileStoreMode() const {
    if (temporary_) return 4;
    if (inMemory_) return emMemoryStore;
    return emOwnStore;
}

void TEmberDataset::DoProgress(double percentDone) {
    if (OnProgress) OnProgress(this, percentDone, progressProcess_);
}

void TEmberDataset::SetInMemory(bool value) {
    const TemSessionLock lock(GetSession());
    if (!tableOpen_) {
        inMemory_ = value;
        if (value) temporary_ = false;
        return;
    }
    if (inMemory_ && !value) InternalSaveTable();
    const bool wasInMemory = inMemory_;
    Close();
    if (wasInMemory && !value) InternalDeleteTable();
    inMemory_ = value;
    if (value) temporary_ = false;
    Open();
}

// ---------------------------------------------------------------------------
// Whether the table exists.

bool TEmberDataset::TableFileExists(TEmberDatabaseManager* manager) const {
    if (manager == nullptr) return false;
    const std::uint8_t mode = inMemory_ && databaseFileName_.empty() ? emMemoryStore : emOwnStore;
    return manager->FileExists(tableName_ + ".dat", mode);
}

bool TEmberDataset::TableExists() {
    if (Active()) return true;
    TEmberSession* session = GetSession();
    const TemSessionLock lock(session);
    if (TEmberDatabase* db = session->FindDatabase(databaseName_, databaseFileName_)) {
        if (db->Connected()) return TableFileExists(db->Handle());
        const bool memory = db->InMemory() && db->DatabaseFileName().empty();
        if (!memory && !db->DatabaseExists()) return false;
        db->Open();
        bool exists = false;
        try {
            exists = TableFileExists(db->Handle());
        } catch (...) {
            db->Close();
            throw;
        }
        db->Close();
        return exists;
    }
    // No database component names the store: a temporary one looks. A
    // DatabaseName that is a path names the folder, so it must be its
    // folder, not the program's.
    std::unique_ptr<TEmberDatabase> temp(rtl::CreateComponent<TEmberDatabase>(nullptr));
    temp->SetSessionName(session->SessionName());
    const bool memory = rtl::SameText(databaseName_, "MEMORY");
    temp->SetDatabaseName(memory ? databaseName_ : MakeUniqueName("temp"));
    temp->SetDatabaseFileName(databaseFileName_);
    if (memory) temp->SetInMemory(true);
    else if (!databaseName_.empty() && emIsPathName(databaseName_)) temp->SetDirectory(databaseName_);
    temp->SetKeepConnection(true);
    temp->SetTemporary(true);
    if (!databaseFileName_.empty() || !temp->Directory().empty()) {
        if (!temp->DatabaseExists()) return false;
    } else if (!memory) {
        return false;
    }
    temp->Open();
    const bool exists = TableFileExists(temp->Handle());
    temp->Close();
    return exists;
}

// ---------------------------------------------------------------------------
// Create, delete, empty, rename, save.

void TEmberDataset::CreateTable() { InternalCreateTable(); }

void TEmberDataset::DeleteTable() { InternalDeleteTable(); }

void TEmberDataset::RenameTable(const std::string& newName) { InternalRenameTable(newName); }

void TEmberDataset::InternalCreateTable() {
    const TemSessionLock lock(GetSession());
    if (Active()) Raise("TEmberDataSet.InternalCreateTable - Cannot perform this operation on an open DataSet.");
    if (inMemory_ && databaseName_.empty() && databaseFileName_.empty()) databaseName_ = "MEMORY";
    const TemTableOperation frame(*this, emDBFlagTableOperation,
                                  "TEmberDataSet.InternalCreateTable - Cannot perform this operation on an open DataSet.");
    TemDataManagerRef handle = IdleDataManager("InternalCreateTable");
    if (!databaseFileName_.empty() && !databaseManager_->DatabaseExists() && (!inMemory_ || databaseManager_->inMemory))
        databaseManager_->CreateDatabase();
    if (TableExists()) {
        handle.reset();
        InternalDeleteTable();
        handle = IdleDataManager("InternalCreateTable");
    }
    if (blobBlockSize_ < 1) Raise("TEmberDataSet.InternalCreateTable - BlobBlockSize must be > 0");
    auto* dm = static_cast<TEmberDataManager*>(handle.get());
    dm->SetBLOBCompression(static_cast<std::uint8_t>(blobCompression_));
    dm->SetBLOBBlockSize(blobBlockSize_);
    dm->SetEncrypted(encrypted_);
    dm->SetPassword(password_.substr(0, 255));
    // Persistent fields without a definition are created too.
    for (rtl::TField* field : Fields()) {
        if (field->FieldKind() != rtl::fkData || emFieldDefExists(FieldDefs(), field->FieldName())) continue;
        FieldDefs().Add(field->FieldName(), field->DataType(), field->Size(), field->Required());
    }
    dm->CreateTable(FieldDefs(), indexDefs_, autoIndexes_, recordCacheSize_);
}

void TEmberDataset::InternalDeleteTable() {
    const TemTableOperation frame(*this, emDBFlagDeleteTable, "Error in TEmberDataset.InternalDeleteTable - table is opened.");
    TemDataManagerRef handle = IdleDataManager("InternalDeleteTable");
    static_cast<TEmberDataManager*>(handle.get())->DeleteTable();
}

void TEmberDataset::InternalRenameTable(const std::string& newName) {
    {
        const TemTableOperation frame(*this, emDBFlagTableOperation,
                                      "Error in TEmberDataset.InternalRenameTable - table is opened.");
        TemDataManagerRef handle = IdleDataManager("InternalRenameTable");
        static_cast<TEmberDataManager*>(handle.get())->RenameTable(newName);
    }
    tableName_ = newName;
}

void TEmberDataset::InternalSaveTable() {
    if (!tableOpen_ || dm_ == nullptr) Raise("TEmberDataset.InternalSaveTable - table is not opened.");
    if (!inMemory_) Raise("TEmberDataset.InternalSaveTable - table is not in in-memory mode.");
    const TemSessionLock lock(GetSession());
    dm_->SaveTable();
}

void TEmberDataset::EmptyTable() {
    const TemSessionLock lock(GetSession());
    const bool wasActive = Active();
    if (!wasActive) Open();
    TemCloseOnExit closer(*this);
    if (wasActive) closer.Keep();
    CheckBrowseMode();
    if (readOnly_ || dm_->ReadOnly()) Raise("Error in TEmberDataSet.EmptyTable - table is read only.");
    {
        TemAutoFlushPause pause(*dm_);
        // From the last record down, so that no record has to move.
        for (std::int32_t recNo = dm_->Table().tableHeader.RecordCount - 1; recNo >= 0; --recNo) {
            if (HasBLOBs()) dm_->DeleteBLOBRecord(recNo);
            dm_->emDeleteRecord(0, recNo);
        }
        pause.Done();
    }
    FreeBLOBCache();
    RebuildRecordList();
    if (Active()) First();
}

// ---------------------------------------------------------------------------
// Indexes.

void TEmberDataset::AddIndex(const std::string& name, const std::string& fields, rtl::TIndexOptions options,
                             const std::string& descFields, const std::string& caseInsFields) {
    const TemSessionLock lock(GetSession());
    const bool wasActive = Active();
    if (!wasActive) Open();
    TemCloseOnExit closer(*this);
    if (wasActive) closer.Keep();
    InternalAddIndex(name, fields, options, descFields, caseInsFields);
}

void TEmberDataset::DeleteIndex(const std::string& name) {
    const TemSessionLock lock(GetSession());
    const bool wasActive = Active();
    if (!wasActive) Open();
    TemCloseOnExit closer(*this);
    if (wasActive) closer.Keep();
    InternalDeleteIndex(name);
}

void TEmberDataset::InternalAddIndex(const std::string& name, const std::string& fields, rtl::TIndexOptions options,
                                     const std::string& descFields, const std::string& caseInsFields) {
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataset.InternalAddIndex - table is not opened.");
    const TemSessionLock lock(GetSession());
    dm_->AddIndex(name, fields, options, descFields, caseInsFields, false);
    ReadIndexDefs();
    list_.ChangeStamp = dm_->Table().tableHeader.ChangeStamp;
}

void TEmberDataset::InternalDeleteIndex(const std::string& name) {
    const TemSessionLock lock(GetSession());
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataset.InternalDeleteIndex - table is not opened.");
    if (dm_->DatasetCount() >= 2) Raise("TEmberDataSet.InternalDeleteTable - Table is busy, table " + tableName_);
    const std::int32_t dropped = dm_->DeleteIndex(name, false);
    // The indexes after the dropped one move down by one; dropping the
    // current index returns to the record-id index.
    std::int32_t& current = list_.CurrentIndex;
    if (dropped == current) {
        current = 0;
        indexName_.clear();
        indexFieldNames_.clear();
    } else if (dropped >= 1 && dropped < current) {
        --current;
    }
    ReadIndexDefs();
    RebuildRecordList();
    if (Active()) {
        RereadCurrentRecord();
        Resync({});
    }
}

void TEmberDataset::CreateTemporaryIndex(const std::string& fields, const std::string& descFields,
                                         const std::string& caseInsFields, std::string& indexName) {
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataset.CreateTemporaryIndex - table is not opened.");
    const TemSessionLock lock(GetSession());
    dm_->AddTemporaryIndex(fields, descFields, caseInsFields, indexName);
    ReadIndexDefs();
}

}  // namespace ember
