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
// A bulk copy writes its records to the files in batches of this many,
// rather than whenever the write-behind log grows old.
constexpr int kCopyBatch = 10000;
constexpr int kMaxNameLength = 253;

// The types of the engine's type table: those a table can hold.
bool IsSupportedFieldType(rtl::TFieldType type) {
    return std::any_of(std::begin(ETblSQLTypeNames), std::end(ETblSQLTypeNames),
                       [type](const TETblSQLTypeName& n) { return n.FieldType == type; });
}

// The stored type (and defined size) an imported field takes; false when the
// field is skipped.
bool ImportedFieldType(const rtl::TFieldDef& def, rtl::TFieldType& type, int& size) {
    // Size goes out as 0 unless a case sets it, so just the string and bytes types carry a length.
    // An ftString field of size 20 gives ftString and 20; an ftBCD field gives ftFloat and 0,
    // whatever size its definition had.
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
        // The type is written before it is looked up, so it has a value even when the result is
        // false. The caller must go by the result and not by the type.
        type = def.DataType();
        return IsSupportedFieldType(type);
    }
}

// Closes an open dataset on every path unless told to keep it.
class TemCloseOnExit {
public:
    explicit TemCloseOnExit(TEmberDataset& ds) : ds_(&ds) {}
    // Runs during unwinding too, where an exception leaving a destructor would end the program.
    // That is why a failing Close is swallowed here.
    ~TemCloseOnExit() {
        if (ds_ == nullptr) return;
        try {
            ds_->Close();
        } catch (...) {
        }
    }
    // Callers use this when the dataset was open before they started, so that they leave it as
    // they found it.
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
    // The lock is a member, so it is taken before the Active check and released after the
    // destructor body; setting and clearing the flag both happen under the session lock. If the
    // check raises, the destructor does not run, but the lock is still released.
    TemTableOperation(TEmberDataset& ds, int flag, const char* activeError)
        : ds_(ds), lock_(ds.GetSession()), flag_(flag) {
        if (ds.Active()) Raise(activeError);
        // An operation inside another (the create of an import) leaves the
        // outer one's flag alone.
        owned_ = !ds.DBFlag(flag);
        ds.SetDBFlag(flag, true);
    }
    ~TemTableOperation() {
        if (!owned_) return;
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
    bool owned_ = false;
};

void TEmberDataset::ReleaseKeptDatasets(TEmberDataManager& dm) {
    // The datasets are gathered first and released in a second pass, so the walk by index does not
    // depend on the manager's list staying unchanged during the releases. This dataset is passed
    // over.
    std::vector<TEmberDataset*> kept;
    for (int i = 0; i < dm.DatasetList().Count(); ++i) {
        auto* ds = dynamic_cast<TEmberDataset*>(dm.DatasetList()[i]);
        if (ds != nullptr && ds != this && ds->keptBy_ != nullptr) kept.push_back(ds);
    }
    for (TEmberDataset* ds : kept) ds->keptBy_->ReleaseKeptTable(*ds);
}

TemDataManagerRef TEmberDataset::IdleDataManager(const char* method) {
    // Needs databaseManager_, which the flag of TemTableOperation attaches, so call it inside such
    // a frame.
    TemDataManagerRef handle = emGetDataManager(tableName_, databaseManager_);
    auto* dm = static_cast<TEmberDataManager*>(handle.get());
    // The caller's dataset is closed, so one dataset on the list is already one too many. Kept
    // datasets are let go first and the count is read again; what remains is in real use, and the
    // operation is refused.
    if (dm->DatasetCount() >= 1) ReleaseKeptDatasets(*dm);
    if (dm->DatasetCount() >= 1)
        Raise(std::string("TEmberDataSet.") + method + " - Table is busy, table " + tableName_);
    // Set once the table is known to be idle, so the store is not switched under a dataset that is
    // using it.
    dm->SetFileStoreMode(GetFileStoreMode());
    return handle;
}

// ---------------------------------------------------------------------------
// Properties.

void TEmberDataset::SetReadOnlyProp(bool value) {
    // Changing the property closes an open dataset and leaves it closed, whereas SetExclusive
    // leaves that to CheckInactive.
    if (Active()) Close();
    readOnly_ = value;
}

void TEmberDataset::SetExclusive(bool value) {
    CheckInactive();
    exclusive_ = value;
}

bool TEmberDataset::Encrypted() const {
    // While the table is open its header answers; when it is closed the property does, which is
    // what the next create will use. The two can differ, so RestructureTable opens the backup
    // before it asks.
    return tableOpen_ && dm_ != nullptr ? dm_->Table().tableHeader.Encrypted : encrypted_;
}

TCompressionLevel TEmberDataset::BLOBCompression() const {
    if (tableOpen_ && dm_ != nullptr) return static_cast<TCompressionLevel>(dm_->Table().tableHeader.BLOBCompression);
    return blobCompression_;
}

void TEmberDataset::SetBLOBCompression(TCompressionLevel value) {
    // Ignored without an error while the table is open. An open table gets another compression
    // through RestructureTable.
    if (!tableOpen_) blobCompression_ = value;
}

std::int32_t TEmberDataset::BLOBBlockSize() const {
    // An open table may have no BLOB store; the property then answers as it does for a closed one.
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
    // One index with an '@' name is not enough: with one the result is false, with two it is true.
    return automatic > 1;
}

std::uint8_t TEmberDataset::GetFileStoreMode() const {
    // Temporary wins over in-memory when both are set. SetInMemory(true) clears temporary_, so
    // that setter does not leave both on.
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
    // The order matters when a table leaves memory. InternalSaveTable needs the table open and
    // inMemory_ still true; the delete needs it closed, and inMemory_ still true so that it is the
    // memory copy that goes. Then the mode changes and Open finds the saved table. Going into
    // memory, nothing is copied here: Open looks for the table in the memory store.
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
    // An in-memory table counts as one of the memory store just when no database file is named.
    // With a file name set, the lookup goes through the manager's own store.
    const std::uint8_t mode = inMemory_ && databaseFileName_.empty() ? emMemoryStore : emOwnStore;
    emCheckTableName(tableName_);
    return manager->FileExists(tableName_ + ".dat", mode);
}

bool TEmberDataset::TableExists() {
    if (Active()) return true;
    TEmberSession* session = GetSession();
    const TemSessionLock lock(session);
    if (TEmberDatabase* db = session->FindDatabase(databaseName_, databaseFileName_)) {
        if (db->Connected()) return TableFileExists(db->Handle());
        // A memory database without a file has nothing on disk to check, so it is opened straight
        // away. For the others a missing database answers false before Open is tried.
        const bool memory = db->InMemory() && db->DatabaseFileName().empty();
        if (!memory && !db->DatabaseExists()) return false;
        // The database was closed when the question came, so it is closed again on both paths,
        // also when the name check or the lookup throws.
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
    // The name "MEMORY", in any case, is kept because it selects the memory store. Otherwise the
    // component gets a unique name, so that it does not clash with a database of the session.
    temp->SetDatabaseName(memory ? databaseName_ : MakeUniqueName("temp"));
    temp->SetDatabaseFileName(databaseFileName_);
    if (memory) temp->SetInMemory(true);
    else if (!databaseName_.empty() && emIsPathName(databaseName_)) temp->SetDirectory(databaseName_);
    temp->SetKeepConnection(true);
    temp->SetTemporary(true);
    // The store must be named by a file, by a folder or by "MEMORY". A plain DatabaseName that
    // matches no component and comes without a file name gives false, and nothing is opened.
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
    // Done before the frame below, because setting the flag attaches the dataset by its database
    // name. An in-memory table without any database named thus lands in "MEMORY".
    if (inMemory_ && databaseName_.empty() && databaseFileName_.empty()) databaseName_ = "MEMORY";
    const TemTableOperation frame(*this, emDBFlagTableOperation,
                                  "TEmberDataSet.InternalCreateTable - Cannot perform this operation on an open DataSet.");
    TemDataManagerRef handle = IdleDataManager("InternalCreateTable");
    // The first table brings its database file into being. For an in-memory table that happens
    // just when the database manager is itself in memory.
    if (!databaseFileName_.empty() && !databaseManager_->DatabaseExists() && (!inMemory_ || databaseManager_->inMemory))
        databaseManager_->CreateDatabase();
    if (TableExists()) {
        // A create replaces a table of the same name. The reference is given up before the delete
        // and taken afresh afterwards, so the create does not work through a manager reference
        // obtained for the deleted table.
        handle.reset();
        InternalDeleteTable();
        handle = IdleDataManager("InternalCreateTable");
    }
    if (blobBlockSize_ < 1) Raise("TEmberDataSet.InternalCreateTable - BlobBlockSize must be > 0");
    auto* dm = static_cast<TEmberDataManager*>(handle.get());
    // These settings must be on the manager before its CreateTable, which is not handed them as
    // arguments. The password is cut to its first 255 bytes.
    dm->SetBLOBCompression(static_cast<std::uint8_t>(blobCompression_));
    dm->SetBLOBBlockSize(blobBlockSize_);
    dm->SetEncrypted(encrypted_);
    dm->SetPassword(password_.substr(0, 255));
    // Persistent fields without a definition are created too.
    for (rtl::TField* field : Fields()) {
        // Calculated and lookup fields have no stored data, so they get no definition; a field
        // already defined is not added twice.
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
        // The inner block ends the frame before the name changes, so the flag is cleared while the
        // dataset still carries the old name. If the rename throws, tableName_ keeps the old name.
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
    // Declared after the lock and so destroyed before it: a dataset opened just for this call is
    // closed while the session is still locked.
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
    // The cache and the record list still describe the deleted records, so both are renewed before
    // First moves the cursor.
    FreeBLOBCache();
    RebuildRecordList();
    if (Active()) First();
}

// ---------------------------------------------------------------------------
// Indexes.

void TEmberDataset::AddIndex(const std::string& name, const std::string& fields, rtl::TIndexOptions options,
                             const std::string& descFields, const std::string& caseInsFields) {
    // InternalAddIndex takes the same session lock again on this thread, so the code relies on the
    // lock being re-entrant.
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
    // Records do not move when an index is added, so the list is not rebuilt. It takes over the
    // table's new change stamp to stay in step with the change made here.
    list_.ChangeStamp = dm_->Table().tableHeader.ChangeStamp;
}

void TEmberDataset::InternalDeleteIndex(const std::string& name) {
    const TemSessionLock lock(GetSession());
    if (!tableOpen_ || dm_ == nullptr) Raise("Error in TEmberDataset.InternalDeleteIndex - table is not opened.");
    // This dataset is open and counts as one, so the limit is 2 here and not 1 as in
    // IdleDataManager.
    if (dm_->DatasetCount() >= 2) ReleaseKeptDatasets(*dm_);
    if (dm_->DatasetCount() >= 2) Raise("TEmberDataSet.InternalDeleteTable - Table is busy, table " + tableName_);
    const std::int32_t dropped = dm_->DeleteIndex(name, false);
    // The indexes after the dropped one move down by one; dropping the
    // current index returns to the record-id index.
    std::int32_t& current = list_.CurrentIndex;
    // With current index 3, dropping index 1 makes it 2, dropping index 5 leaves it at 3, and
    // dropping index 3 makes it 0 and clears the names that selected it.
    if (dropped == current) {
        current = 0;
        indexName_.clear();
        indexFieldNames_.clear();
    } else if (dropped >= 1 && dropped < current) {
        --current;
    }
    ReadIndexDefs();
    // The list must be rebuilt with the corrected index number before the current record is read
    // again and the buffers are refilled from it.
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

// ---------------------------------------------------------------------------
// Copying records: import and restructure.

void TEmberDataset::CopyFieldValue(rtl::TField* target, const rtl::TField* source) {
    // The target's type picks the accessor and the source converts to it, so an ftBCD source
    // imported as ftFloat is read through AsFloat. Null sources must be left out by the caller, as
    // both copy loops do; types not listed copy nothing.
    switch (target->DataType()) {
    case rtl::ftString:
    case rtl::ftFixedChar: target->SetAsString(source->AsString()); break;
    // Wide text stays wide: through the code page it would lose characters.
    case rtl::ftWideString: target->SetAsWideString(source->AsWideString()); break;
    case rtl::ftSmallint:
    case rtl::ftInteger:
    case rtl::ftWord: target->SetAsInteger(source->AsInteger()); break;
    case rtl::ftLargeint: target->SetAsLargeInt(source->AsLargeInt()); break;
    case rtl::ftBoolean: target->SetAsBoolean(source->AsBoolean()); break;
    case rtl::ftFloat:
    case rtl::ftCurrency:
    case rtl::ftBCD: target->SetAsFloat(source->AsFloat()); break;
    case rtl::ftDate:
    case rtl::ftTime:
    case rtl::ftDateTime: target->SetAsDateTime(source->AsDateTime()); break;
    case rtl::ftBytes: target->SetAsVariant(source->AsVariant()); break;
    case rtl::ftAutoInc: {
        // The value becomes the new record's record id.
        const bool before = KeepRecordIds;
        KeepRecordIds = true;
        try {
            target->SetAsInteger(source->AsInteger());
        } catch (...) {
            KeepRecordIds = before;
            throw;
        }
        KeepRecordIds = before;
        break;
    }
    case rtl::ftBlob:
    case rtl::ftMemo:
    case rtl::ftGraphic:
    case rtl::ftFmtMemo: {
        // A source that is no BLOB, or belongs to no dataset, leaves the target without data
        // instead of failing the record.
        if (!source->IsBlob() || source->DataSet() == nullptr) break;
        std::unique_ptr<rtl::TStream> in =
            source->DataSet()->CreateBlobStream(const_cast<rtl::TField*>(source), rtl::bmRead);
        std::unique_ptr<rtl::TStream> out = CreateBlobStream(target, rtl::bmWrite);
        // A count of 0 makes CopyFrom copy the whole stream from its start. The output stream is
        // declared last and so closed first, and both are gone before the caller posts the record.
        if (in && out && in->Size() > 0) out->CopyFrom(*in, 0);
        break;
    }
    default: break;
    }
}

bool TEmberDataset::ImportTable(rtl::TDataSource* source, const rtl::TIndexDefs* indexDefs, std::string& log) {
    const TemSessionLock lock(GetSession());
    {
        const TemTableOperation frame(*this, emDBFlagTableOperation,
                                      "Error in TEmberDataset.InternalImportTable - table is opened.");
        // Asks for the manager just to learn whether the table is busy, and drops it at once. A
        // busy table thus raises before the definitions of this dataset are cleared.
        IdleDataManager("InternalImportTable").reset();
        if (source == nullptr) Raise("Error in TEmberDataset.ImportTable - dataSource 0 pointer.");
        if (source->DataSet() == nullptr) Raise("Error in TEmberDataset.ImportTable - dataSet 0 pointer.");
        rtl::TDataSet& from = *source->DataSet();
        if (from.FieldDefs().Count() == 0) Raise("Error in TEmberDataset.ImportTable - dataSet.FieldDefs 0 pointer.");
        FieldDefs().Clear();
        indexDefs_.Clear();
        rtl::TStringList skipped;
        for (int i = 0; i < from.FieldDefs().Count(); ++i) {
            const rtl::TFieldDef& def = from.FieldDefs()[i];
            std::string name = def.Name();
            if (name.size() > static_cast<std::size_t>(kMaxNameLength)) {
                name.resize(static_cast<std::size_t>(kMaxNameLength));
                log += "Field name longer than " + rtl::IntToStr(kMaxNameLength) +
                       " chars is not supported! FieldName = " + name + " is truncated." + kCrLf;
            }
            rtl::TFieldType type;
            int size;
            if (!ImportedFieldType(def, type, size)) {
                log += "Field type not supported! FieldName = " + name + ". Field skipped." + kCrLf;
                skipped.Add(name);
                continue;
            }
            FieldDefs().Add(name, type, size, def.Required());
        }
        // A missing source or a table without fields raises, while a failed create or open is
        // logged and returns false. Callers must be ready for both.
        if (FieldDefs().Count() == 0) {
            log += std::string("All fields in table were skipped, so table is also skipped.") + kCrLf;
            Raise("Cannot create table without fields");
        }
        if (indexDefs != nullptr) {
            for (int i = 0; i < indexDefs->Count(); ++i) {
                const rtl::TIndexDef& d = (*indexDefs)[i];
                rtl::TStringList keys;
                emSplitFieldNames(d.Fields(), keys);
                bool usesSkipped = false;
                // One skipped key field is enough to drop the whole index, since it would name a
                // field the new table lacks. An index over A and B with B skipped is logged and
                // not created.
                for (int k = 0; k < keys.Count() && !usesSkipped; ++k) usesSkipped = skipped.IndexOf(keys[k]) >= 0;
                if (usesSkipped) {
                    log += "Index contains skipped field! IndexName = " + d.Name() + ". Index skipped." + kCrLf;
                    continue;
                }
                // The product of the two sets keeps just the four options listed; others that the
                // source index has are dropped.
                rtl::TIndexDef& copy = indexDefs_.Add(
                    d.Name(), d.Fields(),
                    d.Options() * rtl::TIndexOptions{rtl::ixPrimary, rtl::ixUnique, rtl::ixDescending,
                                                     rtl::ixCaseInsensitive});
                copy.SetDescFields(d.DescFields());
                copy.SetCaseInsFields(d.CaseInsFields());
            }
        }
        try {
            InternalCreateTable();
        } catch (const std::exception&) {
            log += std::string(kCrLf) + "Table cannot be created!";
            return false;
        }
    }
    try {
        // Stands outside the block above, so the operation flag is already cleared when the
        // dataset opens. After a finished import the dataset stays open.
        Open();
    } catch (const std::exception&) {
        log += std::string(kCrLf) + "Table cannot be opened!";
        return false;
    }
    return ImportRecords(*source->DataSet(), log);
}

bool TEmberDataset::ImportRecords(rtl::TDataSet& from, std::string& log) {
    bool result = true;
    progressProcess_ = aappImport;
    double progress = 0;
    from.First();
    const int count = from.RecordCount();
    // An empty source has no step to take.
    const double step = count > 0 ? 100.0 / count : 0.0;
    TemAutoFlushPause pause(*dm_);
    int copied = 0;
    while (!from.Eof()) {
        DoProgress(progress);
        // The count goes up before the record is written, so the first flush, at 10000, follows
        // 9999 records, and each later one follows 10000 more.
        if (++copied % kCopyBatch == 0) dm_->FlushBuffers();
        try {
            Append();
            for (rtl::TField* target : Fields()) {
                if (target->FieldKind() != rtl::fkData) continue;
                const rtl::TField* field = from.FindField(target->FieldName());
                if (field != nullptr && !field->IsNull()) CopyFieldValue(target, field);
            }
            Post();
        } catch (const std::exception&) {
            // A record that fails in copying or in Post leaves the dataset inserting. Cancel drops
            // it so that the next Append starts from a settled state; the import goes on and
            // reports false at the end.
            if (State() == rtl::dsInsert) Cancel();
            log += "Insert records error, record number = !" + rtl::IntToStr(from.RecNo()) + kCrLf;
            result = false;
        }
        progress += step;
        from.Next();
    }
    pause.Done();
    DoProgress(100);
    return result;
}

void TEmberDataset::CopyRecords(TEmberDataset& from) {
    progressProcess_ = aappRestructure;
    from.First();
    const int count = from.RecordCount();
    const double step = count > 0 ? 100.0 / count : 0.0;
    double progress = 0;
    TemAutoFlushPause pause(*dm_);
    int copied = 0;
    while (!from.Eof()) {
        DoProgress(progress);
        if (++copied % kCopyBatch == 0) dm_->FlushBuffers();
        // Unlike in an import, nothing is caught here: the first record that fails ends the copy,
        // and RestructureTable puts the old table back.
        Append();
        for (rtl::TField* target : Fields()) {
            if (target->FieldKind() != rtl::fkData) continue;
            const rtl::TField* field = from.FindField(target->FieldName());
            if (field != nullptr && !field->IsNull()) CopyFieldValue(target, field);
        }
        // Every record keeps its id, also where the table hides it.
        dm_->Table().SetRecordId(GetActiveRecBuf(), from.RecordIdOf(from.ActiveBuffer()));
        Post();
        progress += step;
        from.Next();
    }
    pause.Done();
}

// The caller puts the new structure in FieldDefs and the index definitions first. The old table is
// renamed to a backup, a new one is created under the old name, the records are copied over, and
// then the backup is deleted. Fields are matched by name, so a field the new structure lacks is
// left behind. A failure after the rename restores the old table and raises.
void TEmberDataset::RestructureTable(bool changePassword, const std::string& newPassword, std::int32_t blobBlockSize,
                                     TCompressionLevel blobCompression) {
    const TemSessionLock lock(GetSession());
    const TemTableOperation frame(*this, emDBFlagTableOperation,
                                  "Error in TEmberDataset.InternalRestructureTable - table is opened.");
    IdleDataManager("InternalRestructureTable").reset();
    const std::string tableName = tableName_;

    // The backup: the same store, the table's own password.
    auto backup = std::make_unique<TEmberTable>(nullptr);
    backup->SetSessionName(sessionName_);
    if (!databaseFileName_.empty()) backup->SetDatabaseFileName(databaseFileName_);
    else backup->SetDatabaseName(databaseName_);
    backup->SetInMemory(inMemory_);
    backup->SetCacheEnabled(CacheEnabled());
    backup->SetPassword(password_);
    std::string backupName = tableName + "_backup";
    backup->SetTableName(backupName);
    // The first free name is taken: for "Orders" it tries "Orders_backup", then "Orders_backup0",
    // "Orders_backup1" and so on, so a leftover backup is not overwritten.
    for (int n = 0; backup->TableExists(); ++n) {
        backupName = tableName + "_backup" + rtl::IntToStr(n);
        backup->SetTableName(backupName);
    }
    InternalRenameTable(backupName);
    // InternalRenameTable has just set tableName_ to the backup's name; the original name comes
    // back so that the create below uses it.
    tableName_ = tableName;

    const bool oldEncrypted = encrypted_;
    const std::string oldPassword = password_;
    const std::int32_t oldBlockSize = blobBlockSize_;
    const TCompressionLevel oldCompression = blobCompression_;
    // Puts the original table back under its name; nothing of the new one
    // and nothing named "_backup" stays.
    auto restore = [&] {
        // Both datasets are closed first because delete and rename refuse an open one. Each close
        // stands in its own try, so a failure in one does not keep the rest from running.
        try {
            backup->Close();
        } catch (...) {
        }
        try {
            Close();
        } catch (...) {
        }
        encrypted_ = oldEncrypted;
        password_ = oldPassword;
        blobBlockSize_ = oldBlockSize;
        blobCompression_ = oldCompression;
        try {
            // The unfinished new table has to go before the backup can take its name again. If the
            // failure came before the create, no table has that name and nothing is deleted.
            if (TableExists()) InternalDeleteTable();
        } catch (...) {
        }
        // Not caught: if this rename fails, its exception reaches the caller in place of the
        // message that was to follow.
        backup->InternalRenameTable(tableName);
        backup.reset();
    };

    bool encrypted = false;
    try {
        backup->Open();
        // Asked while the backup is open, so the answer comes from the table's header and not from
        // a property.
        encrypted = backup->Encrypted();
    } catch (const std::exception& e) {
        const std::string text = e.what();
        restore();
        Raise("Error in TEmberDataset.RestructureTable - " + text);
    }

    // The new structure, without the automatic indexes.
    for (int i = indexDefs_.Count() - 1; i >= 0; --i)
        if (!indexDefs_[i].Name().empty() && indexDefs_[i].Name()[0] == '@') indexDefs_.Delete(i);
    blobBlockSize_ = blobBlockSize;
    blobCompression_ = blobCompression;
    // Without a change of password the table keeps its encryption; an
    // empty new password decrypts it.
    if (changePassword) {
        // A new password "x" gives an encrypted table and "" a plain one. Without a change, the
        // flag is taken from the old table, because the property of this dataset need not match
        // it, and password_ stays as it was.
        encrypted_ = !newPassword.empty();
        password_ = newPassword;
    } else {
        encrypted_ = encrypted;
    }
    try {
        // The old table has been renamed, so the create finds the name free. CopyRecords needs
        // this dataset open, hence the Open.
        InternalCreateTable();
        Open();
    } catch (const std::exception& e) {
        const std::string text = e.what();
        restore();
        Raise("Error in TEmberDataset.RestructureTable - " + text);
    }
    try {
        CopyRecords(*backup);
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // The unposted record is dropped first, so that restore does not close the dataset in the
        // middle of an insert.
        if (State() == rtl::dsInsert) {
            try {
                Cancel();
            } catch (...) {
            }
        }
        restore();
        Raise("Error in TEmberDataset.RestructureTable - error while saving data. Restructure aborted. " + text);
    }
    // The new table is closed before the backup is deleted, so the old data exists until the copy
    // is complete. DeleteTable needs the backup closed. This dataset ends up closed, with the new
    // password and BLOB settings in its properties.
    Close();
    backup->Close();
    backup->DeleteTable();
    backup.reset();
    DoProgress(100);
}

}  // namespace ember
