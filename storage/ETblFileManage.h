#pragma once
// The engine's file interface and file stores. Every table file is read and
// written through a TAbstractFile that a file store (TAbstractPlainFileSystem)
// made by name: a folder of operating-system files, a single-file container,
// memory, or temporary files. TPFSManager is the process-wide registry that
// hands out one store object per (name, mode), so everything that uses the
// same folder or container shares it.
//
// Ownership: a store owns its open file objects. A file leaves its store's
// list when it is destroyed; the store's CloseFile (or deleting the object)
// is how a file is closed. The manager owns its registered stores.
//
// Positions and sizes in TAbstractFile are 32-bit: one table file holds at
// most 2,147,483,647 bytes.

#include "platform/Files.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rtl {
class TLargeBuffer;
}

namespace ember {

// Page geometry of a new single-file container.
enum TDatabaseFileMode : uint8_t { dfmCompact = 0, dfmNormal = 1, dfmLarge = 2 };

// FileStoreMode values.
constexpr uint8_t fsmFolder = 1;
constexpr uint8_t fsmContainer = 2;
constexpr uint8_t fsmMemory = 3;
constexpr uint8_t fsmTemporary = 4;

// Seek origins.
constexpr uint16_t soFromBeginning = 0;
constexpr uint16_t soFromCurrent = 1;
constexpr uint16_t soFromEnd = 2;

// Largest chunk CopyFrom moves at once.
constexpr int32_t kCopyChunkSize = 61440;

class TAbstractPlainFileSystem;

// A growable block of bytes with a position: the contents of a memory file.
// Seeking past the end is allowed; a later write there fills the gap with
// zero bytes. Positions are 64-bit; the 32-bit callers narrow them.
class TMemoryStreamData {
public:
    int32_t Read(void* buffer, int32_t count);
    int32_t Write(const void* buffer, int32_t count);
    // Returns the new position, or -1 (position unchanged) for a target below 0.
    int64_t Seek(int64_t offset, uint16_t origin);
    void SetSize(int64_t newSize);
    int64_t Size() const { return static_cast<int64_t>(data_.size()); }
    int64_t Position() const { return position_; }

private:
    std::vector<uint8_t> data_;
    int64_t position_ = 0;
};

// What a writer knows of a file's bytes as they stand: copies the count
// bytes from position into out, and adds to pending the ranges (start ->
// end) that may differ from what the file holds now because the writer's
// changes in them are written later in the same commit; false when it does
// not know them all. The bytes outside pending must be the file's: a page
// is written whole from them. Never throws.
using TKnownFileBytes =
    std::function<bool(std::int64_t position, std::int64_t count, std::uint8_t* out,
                       std::map<std::int64_t, std::int64_t>& pending)>;

// The one file interface of the table engine.
class TAbstractFile {
public:
    TAbstractFile(TAbstractPlainFileSystem* owner, std::string fileName, bool readOnly, bool exclusive);
    // Leaves the owner's list of open files. Each kind closes itself in its
    // own destructor first.
    virtual ~TAbstractFile();
    TAbstractFile(const TAbstractFile&) = delete;
    TAbstractFile& operator=(const TAbstractFile&) = delete;

    const std::string& FileName() const { return fileName_; }
    void SetFileName(const std::string& name) { fileName_ = name; }
    bool Exclusive() const { return exclusive_; }
    bool ReadOnly() const { return readOnly_; }
    bool Temporary() const { return temporary_; }
    TAbstractPlainFileSystem* Owner() const { return owner_; }

    virtual void SetExclusive(bool value);
    virtual void SetPosition(int32_t position);
    virtual int32_t GetPosition();
    virtual void SetReadOnly(bool value);
    virtual void SetSize(int32_t newSize) = 0;
    virtual int32_t GetSize();
    // Takes effect at the next Open.
    virtual void SetTemporary(bool value);
    virtual void Close() = 0;
    virtual void Flush() = 0;
    virtual void Open(bool create) = 0;
    // Bytes read; -1 on failure.
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    // Reads the bytes at the position into the pieces in turn, as Reads
    // into each one after the other would, advancing the position: a file
    // kind that can do so reads them with one call. Bytes read, fewer only
    // at the end of the file or after a failure; -1 when nothing could be
    // read. The pieces together hold at most 2 GB - 1. The default reads
    // piece by piece.
    virtual int32_t ReadPieces(const iovec* pieces, int count);
    // True when ReadPieces costs one call to the system however many pieces
    // it fills (a disk file's preadv): a reader may then gather what it reads
    // next. The default reads piece by piece and answers false.
    virtual bool ReadsPiecesAtOnce() const { return false; }
    // The size of the aligned spans (from byte 0 on) a read takes whole
    // whatever part of them it wants: a reader after a few bytes may take the
    // rest of their spans for next to nothing. 0 when the file kind has none
    // (a file in memory). Never throws; any thread that may use the file.
    virtual int32_t ReadGranule() const { return 0; }
    // origin 0 from the beginning, 1 from the position, 2 from the end;
    // returns the new position.
    virtual int32_t Seek(int32_t offset, uint16_t origin) = 0;
    // Bytes written; -1 on failure.
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    // Write by a writer that knows the file's bytes around the position
    // (see TKnownFileBytes): a file kind that rewrites whole pages (a file
    // in a database file) then need not read them first. The same bytes
    // result; the default writes as Write.
    virtual int32_t WriteKnowing(const void* buffer, int32_t count, const TKnownFileBytes& known) {
        (void)known;
        return Write(buffer, count);
    }
    // The system's error code (errno) of the last failed Read or Write, 0
    // when the file kind does not know one.
    virtual int LastError() const { return 0; }
    // A hint that writes will cover the bytes from start up to end before
    // the file is next flushed: a file that holds its changes in memory
    // makes room for them at once instead of growing piece by piece (or,
    // for a bulk of appended BLOB data, writes them to the file as they
    // come). Nothing read or stored changes; the default ignores it.
    virtual void ExpectWrites(std::int64_t start, std::int64_t end) {
        (void)start;
        (void)end;
    }
    // True when writes only go to memory until the file is next flushed (a
    // view that keeps changes for a commit): a write then costs a copy, not
    // a call to the system, so a writer need not gather pieces first.
    virtual bool HoldsWrites() const { return false; }
    // Writes the bytes of block at the position, as Write does. A file that
    // holds its writes in memory may keep the block's memory itself instead
    // of copying it: block is then left empty, holding memory the file no
    // longer needs (or none), for its owner to fill again. Otherwise, and on
    // failure, block is left as it was. Bytes written; -1 on failure.
    virtual int32_t WriteTaking(rtl::TLargeBuffer& block);
    // An empty block with less room than the largest buffer a file that
    // holds its writes keeps for reuse (one a block given to WriteTaking
    // left, once its writes reached the file) takes that buffer, and the
    // file keeps the block's memory in its place: the writer fills memory
    // touched before rather than fresh memory. The default keeps none.
    virtual void TakeKept(rtl::TLargeBuffer& block) { (void)block; }
    // A hint that what was written so far will be flushed later: a disk file
    // starts writing it to the device now, without waiting, so that the
    // flush finds less to do. Nothing else changes; the default ignores it.
    virtual void StartWriteback() {}
    // Hands what was written so far to the system without waiting for the
    // device: it then survives the end of the process, though not a power
    // loss. A file that holds writes in memory commits them so (a file in a
    // database file: the container's statement commit); a plain file's
    // writes are the system's already, and the default does nothing.
    virtual void FlushToSystem() {}
    // What was written so far is made durable elsewhere (a journal that can
    // write it again after a crash): closing the file need not flush it. A
    // disk file forgets that it holds unflushed writes; the default ignores it.
    virtual void LeaveUnflushed() {}

    // Raise "TAbstractFile.ReadBuffer - Stream read error" /
    // "TAbstractFile.WriteBuffer - Stream write error" unless exactly count
    // bytes moved; count 0 touches nothing.
    void ReadBuffer(void* buffer, int32_t count);
    void WriteBuffer(const void* buffer, int32_t count);
    // Copies count bytes from source's position to this file's position in
    // chunks of at most 61440 bytes; count 0 copies the whole source from
    // its beginning. Returns the bytes copied.
    int32_t CopyFrom(TAbstractFile& source, int32_t count);

protected:
    // Closes from a destructor: never throws.
    void CloseQuietly() noexcept;
    // Remember the position, Close, Open(false), restore the position.
    void Reopen();

    std::string fileName_;
    bool exclusive_;
    bool readOnly_;
    bool temporary_ = false;
    TAbstractPlainFileSystem* owner_;
};

class TDiskPlainFileSystem;

// An operating-system file in the folder of a folder (or temporary) store.
class TDiskFile : public TAbstractFile {
public:
    TDiskFile(TDiskPlainFileSystem* owner, std::string fileName, bool readOnly, bool exclusive);
    ~TDiskFile() override;

    void SetExclusive(bool value) override;
    void SetReadOnly(bool value) override;
    void SetSize(int32_t newSize) override;
    void Close() override;
    void Flush() override;
    void Open(bool create) override;
    int32_t Read(void* buffer, int32_t count) override;
    // One preadv.
    int32_t ReadPieces(const iovec* pieces, int count) override { return file_.ReadPieces(pieces, count); }
    bool ReadsPiecesAtOnce() const override { return true; }
    // The system's page: the page cache hands out whole ones.
    int32_t ReadGranule() const override { return 4096; }
    int32_t Seek(int32_t offset, uint16_t origin) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int LastError() const override { return file_.LastError(); }
    void StartWriteback() override { file_.StartWriteback(); }
    void LeaveUnflushed() override { file_.LeaveUnflushed(); }

    // The operating-system handle, -1 when closed.
    int Handle() const { return file_.Handle(); }
    const std::string& Folder() const { return folder_; }
    // Folder + FileName, with the name as it is found on disk.
    std::string Path() const;

private:
    bool TryOpen(const std::string& path, bool create);

    rtl::OSFile file_;
    std::string folder_;
};

// A file held in memory; it can only be created, never opened from nothing.
class TMemoryFile : public TAbstractFile {
public:
    TMemoryFile(TAbstractPlainFileSystem* owner, std::string fileName, bool readOnly, bool exclusive);
    ~TMemoryFile() override;

    void SetSize(int32_t newSize) override;
    void Close() override;
    void Flush() override;
    void Open(bool create) override;
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Seek(int32_t offset, uint16_t origin) override;
    int32_t Write(const void* buffer, int32_t count) override;

    // The contents; nullptr when closed.
    TMemoryStreamData* Stream() const { return stream_.get(); }

private:
    std::unique_ptr<TMemoryStreamData> stream_;
};

// A store of named files. Names compare without regard to case.
class TAbstractPlainFileSystem {
public:
    TAbstractPlainFileSystem(std::string name, uint8_t fileStoreMode);
    // Frees every open file of the store.
    virtual ~TAbstractPlainFileSystem();
    TAbstractPlainFileSystem(const TAbstractPlainFileSystem&) = delete;
    TAbstractPlainFileSystem& operator=(const TAbstractPlainFileSystem&) = delete;

    virtual TAbstractFile* OpenFile(const std::string& name, bool create, bool exclusive, bool readOnly) = 0;
    virtual void CloseFile(TAbstractFile* file) = 0;
    virtual bool DeleteFile(const std::string& name) = 0;
    // Deletes a file whose return after a crash does no harm (an emptied
    // journal): a store may skip making the removal durable.
    virtual bool DiscardFile(const std::string& name) { return DeleteFile(name); }
    // Whether a flush of any of the store's files makes every change to all
    // of them since the last flush durable as one step.
    virtual bool FlushesAtomically() { return false; }
    virtual bool RenameFile(const std::string& oldName, const std::string& newName) = 0;
    virtual bool FileExists(const std::string& name) = 0;
    // Clears list, then adds the names (without the extension) of the
    // store's files that carry extension (with its dot, e.g. ".dat").
    virtual void GetFileNames(const std::string& extension, std::vector<std::string>& list) = 0;
    // Whether the store can only be read (a container opened read-only).
    virtual bool GetReadOnly() const { return false; }
    // Whether a caller that names this password may use the store (a
    // container opened with another password refuses it).
    virtual bool AcceptsPassword(const std::string& /*password*/) const { return true; }
    // Keeps other processes away from the named file while hold holds it
    // (rtl::FileLock): exclusive for one writer, shared for readers. Returns
    // 0 when held or when the store needs no hold of its own (memory stores
    // are private to the process; a container file is held as a whole while
    // its store lives), EBUSY when another process holds it in a conflicting
    // way, or the errno of the file (ENOENT when it does not exist).
    virtual int HoldFile(const std::string& /*name*/, bool /*exclusive*/, rtl::FileLock& hold) {
        hold.Unlock();
        return 0;
    }
    // The store keeps hold until it is freed (after its files are closed).
    void KeepHold(rtl::FileLock hold) { storeHold_ = std::move(hold); }

    // The first open file whose name equals name without regard to case.
    TAbstractFile* FindOpenFile(const std::string& name) const;

    const std::string& Name() const { return name_; }
    uint8_t FileStoreMode() const { return fileStoreMode_; }
    const std::vector<TAbstractFile*>& OpenFiles() const { return openFiles_; }

protected:
    // Lists a file that was opened successfully; the store owns it from now.
    void AddOpenFile(TAbstractFile* file);
    // Frees every open file. A derived store whose files depend on its own
    // members (the container) calls this first in its destructor.
    void FreeOpenFiles() noexcept;

private:
    friend class TAbstractFile;
    void RemoveOpenFile(TAbstractFile* file) noexcept;

    std::vector<TAbstractFile*> openFiles_;
    std::string name_;
    uint8_t fileStoreMode_;
    // A member of the base: it is let go only after the derived store and
    // its files are gone.
    rtl::FileLock storeHold_;
};

// Operating-system files in one folder (mode 1). A name is looked up exactly
// first, then as the single file whose name differs only in letter case.
class TDiskPlainFileSystem : public TAbstractPlainFileSystem {
public:
    TDiskPlainFileSystem(std::string name, uint8_t fileStoreMode);

    TAbstractFile* OpenFile(const std::string& name, bool create, bool exclusive, bool readOnly) override;
    void CloseFile(TAbstractFile* file) override;
    bool DeleteFile(const std::string& name) override;
    // Without the folder's sync.
    bool DiscardFile(const std::string& name) override;
    bool RenameFile(const std::string& oldName, const std::string& newName) override;
    bool FileExists(const std::string& name) override;
    void GetFileNames(const std::string& extension, std::vector<std::string>& list) override;
    int HoldFile(const std::string& name, bool exclusive, rtl::FileLock& hold) override;

    // Name with a final "/" (empty for an empty name; "\" turned into "/").
    const std::string& Folder() const { return folder_; }
    // Folder + name as given.
    std::string GetFullFileName(const std::string& name) const;
    // Folder + the name as it exists on disk: the exact name, else the one
    // file that differs only in letter case; the name as given when none
    // exists. Raises rtl::EFOpenError when several files differ only in case.
    std::string ResolveFullFileName(const std::string& name) const;

private:
    bool Remove(const std::string& name, bool syncFolder);
    std::string folder_;
};

// Operating-system files that are deleted when closed (mode 4). Files stay
// open until deleted, renamed or the store is freed.
class TTemporaryPlainFileSystem : public TDiskPlainFileSystem {
public:
    TTemporaryPlainFileSystem(std::string name, uint8_t fileStoreMode);

    TAbstractFile* OpenFile(const std::string& name, bool create, bool exclusive, bool readOnly) override;
    void CloseFile(TAbstractFile* file) override;
    bool DeleteFile(const std::string& name) override;
    bool DiscardFile(const std::string& name) override { return DeleteFile(name); }
    bool RenameFile(const std::string& oldName, const std::string& newName) override;
};

// Files in memory (mode 3); they live as long as the store.
class TMemoryPlainFileSystem : public TAbstractPlainFileSystem {
public:
    using TAbstractPlainFileSystem::TAbstractPlainFileSystem;

    TAbstractFile* OpenFile(const std::string& name, bool create, bool exclusive, bool readOnly) override;
    void CloseFile(TAbstractFile* file) override;
    bool DeleteFile(const std::string& name) override;
    bool RenameFile(const std::string& oldName, const std::string& newName) override;
    bool FileExists(const std::string& name) override;
    void GetFileNames(const std::string& extension, std::vector<std::string>& list) override;
};

// Makes the container store (mode 2): the container unit provides it and
// the engine's start-up installs it with TPFSManager::SetContainerStoreFactory.
// It opens the container file name (create: creates a new container) and
// raises on any failure (wrong password, damaged or missing file).
using TContainerStoreFactory = std::unique_ptr<TAbstractPlainFileSystem> (*)(
    const std::string& name, const std::string& password, uint8_t fileStoreMode,
    TDatabaseFileMode databaseFileMode, bool readOnly, bool inMemory, bool create);

struct TPFSManagerLock;

// The process-wide registry of file stores. Every public operation holds the
// manager's lock (re-entrant on one thread) for its whole run; by the
// engine's lock order it is always the last lock taken.
class TPFSManager {
public:
    explicit TPFSManager(TContainerStoreFactory containerFactory = nullptr);
    ~TPFSManager();
    TPFSManager(const TPFSManager&) = delete;
    TPFSManager& operator=(const TPFSManager&) = delete;

    void SetContainerStoreFactory(TContainerStoreFactory factory);
    TContainerStoreFactory ContainerStoreFactory() const { return containerFactory_; }

    void Lock();
    void Unlock();
    int LockDepth() const { return lockDepth_; }

    // The most recently registered store of that name (ASCII case ignored)
    // and mode; nullptr when none. inMemory takes no part in the search.
    TAbstractPlainFileSystem* FindPFS(const std::string& name, uint8_t fileStoreMode, bool inMemory);
    // The registered store, or a new one that is registered; nullptr when
    // it cannot be made (never raises for that). For mode 2, readOnly is
    // set from the store.
    TAbstractPlainFileSystem* GetPFSHandle(const std::string& name, const std::string& password,
                                           uint8_t fileStoreMode, bool& readOnly, bool inMemory,
                                           TDatabaseFileMode databaseFileMode);
    // Drops and frees the container store of that name, when registered.
    void ReleasePFS(const std::string& name, bool inMemory);
    // Creates a new container file; a store still registered for it is
    // released first. Only an in-memory container stays registered.
    // Failures give False.
    bool CreateSingleFile(const std::string& name, const std::string& password, bool inMemory,
                          TDatabaseFileMode databaseFileMode);

    const std::vector<TAbstractPlainFileSystem*>& Stores() const { return stores_; }

private:
    std::vector<TAbstractPlainFileSystem*> stores_;
    std::unique_ptr<TPFSManagerLock> lock_;
    int lockDepth_ = 0;
    TContainerStoreFactory containerFactory_;
};

}  // namespace ember
