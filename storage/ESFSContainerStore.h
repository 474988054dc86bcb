#pragma once
// The single-file container behind the engine's file interface: TESFSFile is
// a named file inside a container, TESFSPlainFileSystem the file store
// (mode 2) that holds one open container.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/ESingleFileSystem.h"
#include "storage/ETblFileManage.h"

namespace ember {

class TESFSFile : public TAbstractFile {
public:
    TESFSFile(TESingleFileSystem* Container, TAbstractPlainFileSystem* Owner, std::string FileName, bool ReadOnly,
              bool Exclusive);
    ~TESFSFile() override;

    void SetExclusive(bool Value) override;
    void SetReadOnly(bool Value) override;
    void SetSize(int32_t NewSize) override;
    void Close() override;
    void Flush() override;
    // The container's statement commit (TESingleFileSystem::FlushToSystem).
    void FlushToSystem() override;
    void Open(bool Create) override;
    int32_t Read(void* Buffer, int32_t Count) override;
    // The data bytes of one container page: the container reads, checks
    // and deciphers whole pages.
    int32_t ReadGranule() const override;
    int32_t Seek(int32_t Offset, uint16_t Origin) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    // Pages the write fills in part are taken from Known, not read, where
    // the container can (see TESingleFileSystem::FileWrite).
    int32_t WriteKnowing(const void* Buffer, int32_t Count, const TKnownFileBytes& Known) override {
        return Container_->FileWrite(Handle_, Buffer, Count, &Known);
    }

    // The container's file handle, -1 when closed.
    int32_t Handle() const { return Handle_; }

private:
    TESingleFileSystem* Container_;
    int32_t Handle_ = -1;
};

class TESFSPlainFileSystem : public TAbstractPlainFileSystem {
public:
    // Opens (or with Create creates) the container file Name; raises what the
    // container raises (wrong password, damaged header, missing file).
    TESFSPlainFileSystem(const std::string& Name, const std::string& Password, uint8_t FileStoreMode,
                         TDatabaseFileMode DatabaseFileMode, bool ReadOnly, bool InMemory, bool Create);
    // A store over a container the caller opened (over storage of its own
    // choice, such as memory); the store owns it from now.
    TESFSPlainFileSystem(const std::string& Name, std::unique_ptr<TESingleFileSystem> Container,
                         uint8_t FileStoreMode, bool ReadOnly);
    ~TESFSPlainFileSystem() override;

    TAbstractFile* OpenFile(const std::string& Name, bool Create, bool Exclusive, bool ReadOnly) override;
    void CloseFile(TAbstractFile* File) override;
    bool DeleteFile(const std::string& Name) override;
    bool RenameFile(const std::string& OldName, const std::string& NewName) override;
    bool FileExists(const std::string& Name) override;
    void GetFileNames(const std::string& Extension, std::vector<std::string>& List) override;
    bool GetReadOnly() const override { return ReadOnly_; }
    // A container with its own journal commits all of its files at a flush.
    bool FlushesAtomically() override;

    // Whether Password is the one the container was opened with (any
    // password fits a container without one). A registered store is handed
    // out again only to callers that pass this test.
    bool AcceptsPassword(const std::string& Password) const override;

    bool InMemory() const { return InMemory_; }
    TESingleFileSystem& Container() { return *Container_; }

private:
    bool ReadOnly_;
    bool InMemory_;
    std::unique_ptr<TESingleFileSystem> Container_;
    std::string Password_;
};

// The container store factory for TPFSManager (mode 2).
std::unique_ptr<TAbstractPlainFileSystem> CreateESFSContainerStore(const std::string& Name,
                                                                   const std::string& Password,
                                                                   uint8_t FileStoreMode,
                                                                   TDatabaseFileMode DatabaseFileMode, bool ReadOnly,
                                                                   bool InMemory, bool Create);

// Page geometry of a new container for a database file mode.
void ESFSGeometry(TDatabaseFileMode Mode, int32_t& PageSize, int32_t& ExtentPageCount);

}  // namespace ember
