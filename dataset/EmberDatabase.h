#pragma once
// TEmberDatabase: the component that names where a set of tables lives, a
// folder of table files, one single database file or the in-memory store
// "MEMORY". It binds to a session, attaches to the one TEmberDatabaseManager
// of its store while connected, and keeps the list of datasets attached to it.
//
// Which store it names: Directory when set (a DatabaseName that is a path
// sets it on Open), else DatabaseFileName, else the name "MEMORY".
//
// A connected database holds its manager attached (it is in the manager's
// list of databases) or borrowed (HandleShared or SetHandle): a borrowed
// handle is counted by the manager, which therefore outlives every borrower.

#include "engine/EmberTable.h"
#include "platform/Classes.h"
#include "storage/ETblFileManage.h"

#include <functional>
#include <string>

namespace ember {

class TEmberSession;

// The process an OnProgress event reports.
enum TemProgressProcess : std::uint8_t {
    aappImport,
    aappExport,
    aappRestructure,
    aappRepair,
    aappChangeCompression,
    aappCompactDB,
    aappRepairDB,
    aappChangeEncryption,
    aappChangeEncryptionDB,
    aappAddingRecords,
};
using TProgressEvent = std::function<void(rtl::TComponent* Sender, double PercentDone,
                                          TemProgressProcess ProgressProcess, bool& Cancel)>;

class TEmberDatabase : public rtl::TComponent, public TEmberDatabaseView {
public:
    // Binds to the owner when it is a session, else to the default session.
    explicit TEmberDatabase(rtl::TComponent* owner);
    ~TEmberDatabase() override;

    // Published properties.
    bool Connected() const { return handle_ != nullptr; }
    void SetConnected(bool value);
    TDatabaseFileMode DatabaseFileMode() const { return databaseFileMode_; }
    void SetDatabaseFileMode(TDatabaseFileMode value) { databaseFileMode_ = value; }
    const std::string& DatabaseFileName() const { return databaseFileName_; }
    void SetDatabaseFileName(const std::string& value);
    const std::string& DatabaseName() const { return databaseName_; }
    void SetDatabaseName(const std::string& value);
    // Whether the database file is an encrypted container.
    bool Encrypted();
    bool InMemory() const { return inMemory_; }
    void SetInMemory(bool value);
    const std::string& Password() const { return password_; }
    void SetPassword(const std::string& value) { password_ = value; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value) override { readOnly_ = value; }
    TProgressEvent OnProgress;
    bool HandleShared() const { return handleShared_; }
    void SetHandleShared(bool value) { handleShared_ = value; }
    bool KeepConnection() const { return keepConnection_; }
    void SetKeepConnection(bool value);
    const std::string& SessionName() const { return sessionName_; }
    void SetSessionName(const std::string& value);

    // Public members.
    TEmberDatabaseManager* Handle() const { return handle_; }
    // Lets the database use an open database's manager (borrowed); nullptr
    // only closes. Error 1084 for a manager of another session.
    void SetHandle(TEmberDatabaseManager* handle);
    bool HandleBorrowed() const { return handleBorrowed_; }
    const std::string& Directory() const { return directory_; }
    void SetDirectory(const std::string& value);
    TEmberSession* Session() const { return session_; }
    bool Temporary() const { return temporary_; }
    void SetTemporary(bool value) { temporary_ = value; }
    int UseCount() const { return useCount_; }
    void SetUseCount(int value) { useCount_ = value; }
    // True while Close runs (its datasets are being disconnected).
    bool Closing() const { return closing_; }

    void Open();
    void Close();
    // Creates the single database file named by DatabaseFileName.
    void CreateDatabase();
    void CreateDatabaseAs(const std::string& fileName);
    bool DatabaseExists();

    int DataSetCount() const { return dataSets_.Count(); }
    TEmberDatasetView* GetDataSet(int index) const { return dataSets_[index]; }
    // A dataset joins or leaves the list while it is attached.
    void AddDataSet(TEmberDatasetView* dataSet);
    void RemoveDataSet(TEmberDatasetView* dataSet);

    void CheckSessionName(bool required);
    void CheckInactive();

    void Loaded() override;
    void Notification(rtl::TComponent* component, rtl::TOperation operation) override;

    // TEmberDatabaseView: what the table engine reads of the database.
    std::string GetDatabaseName() const override { return databaseName_; }
    std::string GetDirectory() const override { return directory_; }
    std::string GetDatabaseFileName() const override { return databaseFileName_; }
    TDatabaseFileMode GetDatabaseFileMode() const override { return databaseFileMode_; }
    bool GetReadOnly() const override { return readOnly_; }
    bool GetInMemory() const override { return inMemory_; }
    std::string GetPassword() const override { return password_; }
    TEmberSessionManager* GetSessionHandle() override;

private:
    friend class TEmberSession;

    void CheckDatabaseName();
    void CheckDuplicateName(const std::string& name);
    void AttachHandle();
    void DetachHandle();
    void DisconnectDataSets();
    void DoOpen();
    // The session takes the database directly (an auto-named session of the
    // same owner), leaving the session it was bound to.
    void TakeSession(TEmberSession* session);
    // The session is going away: rebind to the default session, or (when the
    // default session itself goes) forget it.
    void SessionGone(TEmberSession* session);

    rtl::TList<TEmberDatasetView> dataSets_;
    bool keepConnection_ = true;
    bool temporary_ = false;
    bool streamedConnected_ = false;
    bool handleBorrowed_ = false;
    bool handleShared_ = false;
    bool readOnly_ = false;
    bool closing_ = false;
    int useCount_ = 0;
    TEmberDatabaseManager* handle_ = nullptr;
    TEmberSession* session_ = nullptr;
    std::string sessionName_;
    std::string databaseName_;
    std::string directory_;
    std::string databaseFileName_;
    bool inMemory_ = false;
    std::string password_;
    TDatabaseFileMode databaseFileMode_ = dfmNormal;
};

}  // namespace ember
