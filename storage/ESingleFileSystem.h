#pragma once
// The file system of one container file: named files with handles inside a
// single-file container, with an optional container password and optional
// passwords of single files.
//
// Errors: opening a container raises (a missing or damaged file, a wrong
// password). The file calls report failures by their result as stated at each
// call, with the reason in LastError (0 after a call that succeeded; the
// esfs* codes here and in ESFSEngine.h); esfsNoSpace also fires OnNoSpace.
// A damaged structure met on the way raises.
//
// Thread-safety: an instance is not thread-safe; one thread at a time uses
// it (the table engine calls it under its own locks). Separate instances
// share nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "storage/ESFSEngine.h"
#include "storage/ETblFileManage.h"

namespace ember {

class TESingleFileSystem;

// Asks for the password of a file that has one of its own. Cancel starts
// True; a handler that leaves it True gives up.
using TESFSPasswordEvent =
    std::function<void(TESingleFileSystem& Sender, const std::string& FileName, std::string& Password, bool& Cancel)>;
using TESFSNotifyEvent = std::function<void(TESingleFileSystem& Sender)>;

struct TUserFileHandle {
    int32_t Entry = -1;
    int64_t Position = 0;
    uint16_t OpenMode = 0;
    std::string Key;  // key string of the file's own password; empty without one
};

// Status codes of file operations (negative results and LastError).
enum : int32_t {
    esfsNoFile = -1, esfsHandleNotOpen = -6, esfsCannotReplace = -16
};

class TESingleFileSystem {
public:
    // Opens (OpenMode below 65535) or creates (65535) the container file.
    TESingleFileSystem(const std::string& FileName, uint16_t OpenMode, bool InMemory, const std::string& Password,
                       const std::string& Question, const std::string& Answer, int32_t Reserved, int32_t PageSize,
                       int32_t ExtentPageCount, int64_t PartSize);
    // The same over a byte space the caller provides (memory images, tests),
    // with a journal of its own when one is given (see TPageFileManager;
    // Deferred: small commits through redo records, as a file on disk).
    TESingleFileSystem(std::unique_ptr<TESFSStorage> Storage, uint16_t OpenMode, const std::string& Password,
                       const std::string& Question = "", const std::string& Answer = "", int32_t PageSize = 4096,
                       int32_t ExtentPageCount = 8, std::unique_ptr<TESFSStorage> Journal = nullptr,
                       bool Deferred = false);
    ~TESingleFileSystem();
    TESingleFileSystem(const TESingleFileSystem&) = delete;
    TESingleFileSystem& operator=(const TESingleFileSystem&) = delete;

    bool IsEncrypted() const;
    // Creates (replacing a closed file of that name) an empty file and returns
    // its directory entry (not a handle: FileOpen opens it). esfsNoFile for a
    // read-only container, an invalid path or a full container;
    // esfsCannotReplace when a file of that name cannot be deleted.
    int32_t FileCreate(const std::string& Path, const std::string& Password = "", const std::string& Question = "",
                       const std::string& Answer = "");
    // A handle (0 or more), or esfsNoFile for a missing file, a folder or a
    // password that OnPassword did not put right. OpenMode ESFS_OPEN_CREATE
    // creates the file first (an open file of that name stays and is opened
    // again).
    int32_t FileOpen(const std::string& Path, uint16_t OpenMode, const std::string& Password = "",
                     const std::string& Question = "", const std::string& Answer = "");
    // Nothing for a handle that is not open.
    void FileClose(int32_t Handle);
    // The bytes read from the position (fewer at the end of the file or when a
    // page cannot be read: LastError says why); 0 for a handle not open.
    int32_t FileRead(int32_t Handle, void* Buffer, int32_t Count);
    // The bytes written at the position (the file grows as needed); fewer or 0
    // when pages cannot be had or written (LastError), and 0 for a handle not
    // open or a read-only container. Known, when given, tells the bytes of
    // the file around the write (see TKnownFileBytes): a page the write
    // fills in part is then not read, where the container is journaled and
    // not enciphered and the page lies inside the file.
    int32_t FileWrite(int32_t Handle, const void* Buffer, int32_t Count, const TKnownFileBytes* Known = nullptr);
    // Origin 0 from the start, 1 from the position, 2 from the end; a negative
    // target raises.
    int64_t FileSeek(int32_t Handle, uint16_t Origin, int64_t Offset);
    // NewSize, or esfsHandleNotOpen, esfsNoFile (read-only) or the page
    // error (esfsNoSpace, ...); a negative size raises.
    int64_t SetFileSize(int32_t Handle, int64_t NewSize);
    // The size of the open file, -6 for a handle that is not open.
    int64_t GetFileSize(int32_t Handle) const;
    // Flushes the byte space (may raise): with a journal, commits every
    // change since the last flush as one step.
    void Flush();
    // Hands every change since the last flush or statement commit to the
    // system as one step without waiting for the device (with a journal, a
    // statement commit: see TESFSJournaledStorage::CommitStatement): it
    // survives the end of the process; a later Flush makes it durable. May
    // raise as Flush.
    void FlushToSystem();
    // False for a read-only container, a missing or open file, or a folder
    // that still holds files.
    bool DeleteFile(const std::string& Path);
    // False for a read-only container and as TDIRManager::RenameFile.
    bool RenameFile(const std::string& OldPath, const std::string& NewPath);
    bool FileExists(const std::string& Path) const;
    // False for a read-only container, an existing name or a missing parent.
    bool CreateDirectory(const std::string& Path);
    // Creates the missing folders of the path; true when it exists afterwards.
    bool ForceDirectories(const std::string& Path);
    int32_t FindFirst(const std::string& Path, int32_t Attr, TESFSSearchRec& SearchRec);
    int32_t FindNext(TESFSSearchRec& SearchRec);
    void FindClose(TESFSSearchRec& SearchRec);
    // Beyond this many directory pages further ones come from whole free extents.
    void SetDIRUniformThreshold(int32_t Value);

    TPageFileManager& PageFileManager() { return *PFM; }
    TFreeSpaceManager& FreeSpaceManager() { return *FSM; }
    TDIRManager& DirManager() { return *DIR; }
    TUserFilePageMapManager& PageMapManager() { return *UFM; }

    TESFSNotifyEvent OnNoSpace;
    TESFSPasswordEvent OnPassword;
    bool ReadOnly = false;
    bool Exclusive = false;
    bool InMemory = false;
    int32_t LastError = 0;

private:
    void Init();
    void AskPassword(const std::string& FileName, std::string& Password, bool& Cancel);
    void DoNoSpace();
    bool ClearTail(TDIRItem& Item, const TUserFileHandle& H, int64_t NewEnd);
    TUserFileHandle* FindHandle(int32_t Handle);
    const TUserFileHandle* FindHandle(int32_t Handle) const;
    // The key and cipher a file's data pages use.
    void PageCipher(const TDIRItem& Item, const TUserFileHandle& H, std::string& Key, uint8_t& EncryptionType) const;

    // The plain bytes of the pages the last few writes ended inside, which
    // the next writes in sequence continue (a table's new records and its
    // header, written in turn): they need not be read back. Kept only after
    // a write that went through whole; a write over such a page takes it
    // out first, and anything else that may change the pages (a size
    // change, a delete, a cleared tail, a flush) drops them all.
    struct TCutPage {
        int32_t PageNo = -1;
        std::vector<uint8_t> Data;
        // The checksum the page was written with, when the page is plain.
        bool SumKnown = false;
        uint32_t Checksum = 0;
    };
    static constexpr size_t kCutPages = 4;
    TCutPage Cuts[kCutPages];
    size_t NextCut = 0;
    void DropCuts() {
        for (TCutPage& c : Cuts) c.PageNo = -1;
    }
    // A known page's pending ranges and what differs of its data (see
    // FileWrite), kept from write to write.
    std::map<int64_t, int64_t> KnownPending, KnownChanged;
    // The page a write fills in part, kept from write to write.
    TESFSPage PartPage;

    std::unique_ptr<TPageFileManager> PFM;
    std::unique_ptr<TDIRManager> DIR;
    std::unique_ptr<TFreeSpaceManager> FSM;
    std::unique_ptr<TUserFilePageMapManager> UFM;
    std::map<int32_t, TUserFileHandle> Handles;
    int32_t NextHandle = -1;
    std::string Password;
    std::string FileName;
    uint16_t OpenMode = 0;
};

// Whether Password opens the container file (True for one without a password).
bool CheckESFSFilePassword(const std::string& FileName, const std::string& Password);
bool IsESFSFileEncrypted(const std::string& FileName);

// The most consecutive pages a file read or write moves with one call (256
// by default); returns the setting before. 1 moves page by page. Meant for
// tests, not while a container is in use.
size_t SetESFSPageRunLimit(size_t Pages);
// Whether a write fills the new pages it reaches with one write each (true,
// the default) or writes them empty first and reads back those it fills in
// part, as it once did; returns the setting before. Both leave the same
// bytes. Meant for tests, not while a container is in use.
bool SetESFSWriteOnce(bool On);

}  // namespace ember
