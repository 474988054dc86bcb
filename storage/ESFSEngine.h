#pragma once
// The single-file container: fixed-size pages with a 256-byte header, the
// free-space maps, the directory of named files and the per-file page maps.
//
// Layout (all integers little-endian): page N occupies bytes N * PageSize up
// to (N + 1) * PageSize - 1 of the logical file; page 0 holds the header,
// every other page a 32-byte page header and PageSize - 32 data bytes.
// Everything read from the file is checked before use: a damaged or hostile
// container raises a plain exception, it never makes us read or write out of
// bounds or loop.
//
// Errors come in two kinds. A damaged or hostile structure (header, map or
// directory page, page list) and a write that would leave the maps or the
// directory inconsistent raise rtl::Exception. Page input and output and the
// allocation calls return false (or -1) and leave a status code in LastError
// of their object (esfs* below: a short read or write, a checksum, a cipher
// failure, esfsNoSpace), so that the facade can report them without unwinding.
//
// Thread-safety: none of these classes takes a lock. One container (its
// TPageFileManager, maps, directory and page maps) is used by one thread at a
// time; the table engine calls it only under its own locks (see
// engine/EmberTable.h). Separate containers share nothing.

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/LargePages.h"
#include "storage/ESFSPassword.h"

namespace ember {

using TIntegerArray = std::vector<int32_t>;

constexpr int32_t ESFS_HEADER_SIZE = 256;
constexpr int32_t ESFS_PAGE_HEADER_SIZE = 32;
constexpr int32_t ESFS_DIR_ITEM_SIZE = 512;
constexpr int32_t ESFS_MIN_PAGE_SIZE = 600;
// Larger pages than this are refused when a header is read: no geometry we
// create comes near it, and it keeps a forged header from asking for huge buffers.
constexpr int32_t ESFS_MAX_PAGE_SIZE = 1 << 20;
constexpr int32_t ESFS_MAX_EXTENT_PAGES = 4096;
constexpr int32_t ESFS_MAX_NAME = 259;
constexpr uint16_t ESFS_OPEN_CREATE = 0xFFFF;

enum TESFSPageType : uint8_t {
    ptDIR = 1, ptGAM = 2, ptSGAM = 3, ptPFS = 4, ptUFPM = 5, ptData = 6
};

// Page-level status codes (LastError).
enum : int32_t {
    esfsReadHeaderShort = -7, esfsWriteHeaderShort = -8, esfsReadDataShort = -9,
    esfsWriteDataShort = -10, esfsChecksum = -11, esfsDecipher = -12, esfsEncipher = -13,
    esfsNoSpace = -17
};

// The byte space a container lives in: normally the multi-part file, for
// tests and memory images a plain buffer. Short counts report failures.
class TESFSStorage {
public:
    virtual ~TESFSStorage() = default;
    virtual int64_t GetSize() = 0;
    virtual void SetSize(int64_t NewSize) = 0;
    virtual int32_t ReadAt(int64_t Position, void* Buffer, int32_t Count) = 0;
    virtual int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) = 0;
    virtual void Flush() = 0;
    // Asks the device to start writing what was written, without waiting.
    virtual void StartWriteback() {}
};

// The checksum of kind 0 (the XOR of the data's 32-bit words) after Count
// bytes of the data, at a multiple of 4 from its start (Count a multiple of
// 4 too), went from Was to Now, from the checksum Sum of the data before.
uint32_t PatchedChecksum(uint32_t Sum, const uint8_t* Was, const uint8_t* Now, int32_t Count);
// The whole words, from the first to the last that differ, of the Count
// bytes (a multiple of 4) at Was and Now: [From, To), empty when none
// differs; and Sum, the checksum of kind 0 over Was, made that over Now.
struct TWordPatch {
    int32_t From = 0, To = 0;
    uint32_t Checksum = 0;
};
TWordPatch PatchWords(uint32_t Sum, const uint8_t* Was, const uint8_t* Now, int32_t Count);
// Narrows [From, To) to the bytes from the first to the last in which A and
// B differ; From == To when they agree there. Halves and 64-byte blocks are
// compared before single bytes: the images compared mostly agree.
void NarrowToDifference(const uint8_t* A, const uint8_t* B, size_t& From, size_t& To);
// Whether entries and pages whose bytes are known as written are updated by
// writing only what changed (true, the default) or written whole; returns
// the setting before. Both leave the same bytes. Meant for tests, not while
// a container is in use.
bool SetESFSPatchWrites(bool On);
bool ESFSPatchWrites();

// A growable byte buffer as storage; the bytes are shared so that a test can
// look at (or reopen) what a container left behind.
class TESFSMemoryStorage : public TESFSStorage {
public:
    explicit TESFSMemoryStorage(std::shared_ptr<std::vector<uint8_t>> Bytes = nullptr);
    int64_t GetSize() override;
    void SetSize(int64_t NewSize) override;
    int32_t ReadAt(int64_t Position, void* Buffer, int32_t Count) override;
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override;
    void Flush() override {}
    std::shared_ptr<std::vector<uint8_t>> Bytes;
};

struct TESFSPageHeader {
    int32_t NextPageNo = -1;
    uint32_t Checksum = 0;
    uint8_t PageType = 0;
    uint8_t EncryptionType = 0;
    uint8_t ChecksumKind = 0;
    uint8_t Reserved[21] = {};
    void Encode(uint8_t* Out) const;
    void Decode(const uint8_t* In);
};

// A page in memory: its header and a data buffer of PageSize - 32 bytes.
struct TESFSPage {
    TESFSPageHeader Header;
    std::vector<uint8_t> Data;
};

// The container header image, kept as its 256 stored bytes.
class TESFSHeader {
public:
    uint8_t Raw[ESFS_HEADER_SIZE] = {};
    int32_t Get(int Offset) const;
    void Set(int Offset, int32_t Value);
    bool SignatureValid() const;
    uint32_t ComputeChecksum() const;

    int32_t PageSize() const { return Get(16); }
    int32_t ExtentPageCount() const { return Get(20); }
    int32_t FirstExtentPage() const { return Get(24); }
    int32_t GAMPageCount() const { return Get(28); }
    int32_t PFSPageCount() const { return Get(32); }
    int32_t DIRPageCount() const { return Get(36); }
    int32_t FirstDIRPage() const { return Get(40); }
    int32_t DIRItemCount() const { return Get(44); }
    int32_t TotalPageCount() const { return Get(48); }
    bool Encrypted() const { return Raw[224] == 1; }
    void SetGAMPageCount(int32_t v) { Set(28, v); }
    void SetPFSPageCount(int32_t v) { Set(32, v); }
    void SetDIRPageCount(int32_t v) { Set(36, v); }
    void SetFirstDIRPage(int32_t v) { Set(40, v); }
    void SetDIRItemCount(int32_t v) { Set(44, v); }
    void SetTotalPageCount(int32_t v) { Set(48, v); }
};

class TESFSJournaledStorage;

// Owns the container's byte space: header, page I/O, checksums, page cipher.
class TPageFileManager {
public:
    // Opens (OpenMode below 65535) or creates (65535) the container file.
    TPageFileManager(const std::string& FileName, uint16_t OpenMode, const std::string& Password,
                     const std::string& Question, const std::string& Answer, bool InMemory,
                     int32_t PageSize, int32_t ExtentPageCount, int64_t PartSize);
    // A container file on disk that is not kept in memory has its journal
    // beside it (see storage/ESFSJournal.h): an interrupted save is rolled
    // back before the header is read. One kept in memory starts from the
    // rolled-back state and leaves the file and its journal as they are.
    // Opened for writing, such a file is written through this open alone
    // (its rtl::FileLock held exclusively): while another open, in this
    // process or another, holds it, rtl::EFOpenError (EBUSY) is raised
    // before the file or its journal is touched.
    //
    // The same over a byte space the caller provides; with a Journal its
    // changes are committed as on disk (Deferred: small commits through redo
    // records, as a file on disk does), without one they go straight through.
    TPageFileManager(std::unique_ptr<TESFSStorage> Storage, uint16_t OpenMode,
                     const std::string& Password, const std::string& Question,
                     const std::string& Answer, int32_t PageSize, int32_t ExtentPageCount,
                     std::unique_ptr<TESFSStorage> Journal = nullptr, bool Deferred = false);
    ~TPageFileManager();
    TPageFileManager(const TPageFileManager&) = delete;
    TPageFileManager& operator=(const TPageFileManager&) = delete;

    int32_t GetPageDataSize() const { return Header.PageSize() - ESFS_PAGE_HEADER_SIZE; }
    int64_t GetPageOffset(int64_t PageNo) const { return PageNo * int64_t(Header.PageSize()); }
    // Reads the header image; false when it is short, its signature wrong or
    // its checksum does not match (the image is then not to be trusted).
    bool LoadHeader();
    // Writes the header with a fresh checksum (nothing when read-only).
    // Raises when the write fails or an earlier map write froze the header.
    void SaveHeader();
    void InitPage(TESFSPage& Page) const;
    static void FreePage(TESFSPage& Page);
    // Reads page PageNo (DataSize -1: the whole data area), checks its
    // checksum and deciphers it with Key unless NoDecrypt. False with
    // LastError esfsReadHeaderShort, esfsReadDataShort, esfsChecksum or
    // esfsDecipher. ExpectedType 0 accepts any page type; another value makes
    // a page of a different type fail like a checksum mismatch.
    bool ReadPage(TESFSPage& Page, int32_t PageNo, int32_t DataSize, const std::string& Key,
                  bool NoDecrypt, uint8_t ExpectedType = 0);
    // Enciphers (with Key), checksums and writes the page. False with
    // LastError esfsEncipher, esfsWriteHeaderShort or esfsWriteDataShort.
    bool WritePage(TESFSPage& Page, int32_t PageNo, int32_t DataSize, const std::string& Key);
    // Runs of consecutive whole pages move with one read or write: the same
    // bytes as page by page, with one call.
    // Fills Out (PageSize bytes) with the page as WritePage writes it with its
    // whole data area: enciphered in place, checksummed, header in front.
    // False with LastError esfsEncipher.
    bool EncodePage(TESFSPage& Page, const std::string& Key, uint8_t* Out);
    // EncodePage in two steps, so that the pages of a run are enciphered side
    // by side: PlacePage puts the header and the plain data (the whole data
    // area) at Out; SealPages then enciphers and checksums Count placed pages
    // (PageSize bytes apart), which leaves each as EncodePage would. False
    // with LastError esfsEncipher (no page is sealed then).
    void PlacePage(const TESFSPageHeader& PageHeader, const uint8_t* Data, uint8_t* Out) const;
    bool SealPages(uint8_t* Bytes, int32_t Count, const std::string& Key);
    // Writes Count pages encoded by EncodePage, from page FirstPageNo on.
    // Returns how many of them were written whole; fewer than Count sets
    // LastError as WritePage would for the first page not written whole.
    int32_t WritePageRun(int32_t FirstPageNo, const uint8_t* Bytes, int32_t Count);
    // WritePageRun of one page whose data the writer knows as it stands
    // (not read for this write): its bytes equal what reads see now except
    // in the header and in ChangedData (offsets into the data area, start ->
    // end, disjoint), which a journal then records alone (see
    // TESFSJournaledStorage::WriteKnown). True when written whole.
    bool WriteKnownPage(int32_t PageNo, const uint8_t* Bytes, const std::map<int64_t, int64_t>& ChangedData);
    // Writes a page's header and the first End bytes of its data area (Data,
    // the new data area), with one call, the rest of the page standing as
    // the caller knows it was written: with the header's checksum made for
    // the whole new data (see PatchedChecksum), the page then holds what
    // WritePage would have left. Only for a journaled container, whose
    // commits never leave a page part written (a plain one writes each page
    // whole). False with LastError esfsWriteHeaderShort or esfsWriteDataShort.
    bool PatchPageHead(int32_t PageNo, const TESFSPageHeader& PageHeader, const uint8_t* Data, int32_t End);
    // Reads Count whole pages from FirstPageNo on into Bytes (Count x
    // PageSize). Returns how many of them were read whole; fewer than Count
    // sets LastError as ReadPage would for the first page not read whole.
    int32_t ReadPageRun(int32_t FirstPageNo, uint8_t* Bytes, int32_t Count);
    // ReadPage's checks and deciphering of one page's bytes as read (PageSize
    // bytes at Bytes) into Page, with the whole data area.
    bool DecodePage(TESFSPage& Page, uint8_t* Bytes, const std::string& Key, bool NoDecrypt, uint8_t ExpectedType);
    // The same checks and deciphering in place, without a copy: the plain
    // data is then at Bytes + ESFS_PAGE_HEADER_SIZE.
    bool OpenPage(TESFSPageHeader& PageHeader, uint8_t* Bytes, const std::string& Key, uint8_t ExpectedType);
    // The page cipher in place; false when the cipher fails.
    bool EncodeBuffer(void* Data, int32_t Size, uint8_t EncryptionType, const std::string& Key);
    bool DecodeBuffer(void* Data, int32_t Size, uint8_t EncryptionType, const std::string& Key);
    // Grows the byte space by Count pages and saves the header; false when
    // the count is out of range or the space cannot grow (a full disk).
    bool AddPages(int32_t Count);
    // Passes the storage's flush on (which may raise): with a journal, the
    // commit of everything written since the last one.
    void Flush();
    // With a journal, its statement commit (see TESFSJournaledStorage::
    // CommitStatement); nothing without one (the writes went straight to
    // the byte space). May raise as Flush.
    void FlushToSystem();
    // The next page read is for a write of part of the page: a journal
    // keeps its bytes for that write (TESFSJournaledStorage::KeepNextRead).
    void KeepNextRead();
    // Whether the container commits through a journal (see Flush).
    bool Journaled() const { return JournaledStorage != nullptr; }
    // A page handed out, and one given back: a page that was free at the last
    // commit is written without saving its old contents first.
    void PageTaken(int32_t PageNo);
    void PageFreed(int32_t PageNo);
    // Whether the page was given back since the last commit: a journaled
    // container saves its old contents before it is written again.
    bool FreedSinceCommit(int32_t PageNo) const { return Freed.count(PageNo) != 0; }
    bool AnyFreedSinceCommit() const { return !Freed.empty(); }
    // The page count at the last commit (at the open before the first).
    int32_t CommittedPageCount() const { return CommittedPages; }
    // Counts the commits (flushes) since the open.
    uint64_t CommitCount() const { return Commits; }
    // Whether the password given to the constructor opens the container (True
    // for a container without a password).
    bool PasswordValid() const { return PasswordOk; }
    TESFSStorage& GetStorage() { return *Storage; }

    TESFSHeader Header;
    std::string FileName;
    bool InMemory = false;
    bool ReadOnly = false;
    bool Exclusive = false;
    std::string PageKey;
    int32_t LastError = 0;
    std::string Password;
    // Set when map pages could not be written: the header on disk stays as it
    // was, and SaveHeader raises from then on.
    bool HeaderFrozen = false;

private:
    // The shared halves of the page and run reads and writes.
    bool DecodeBytes(TESFSPage& Page, uint8_t* Bytes, int32_t DataSize, const std::string& Key, bool NoDecrypt,
                     uint8_t ExpectedType);
    bool OpenBytes(TESFSPageHeader& PageHeader, uint8_t* Bytes, int32_t DataSize, const std::string& Key,
                   bool NoDecrypt, uint8_t ExpectedType);
    bool EncodeBytes(TESFSPage& Page, int32_t DataSize, const std::string& Key, uint8_t* Out);
    template <class Inside, class Io>
    int32_t MovePageRun(int32_t FirstPageNo, int32_t Count, Inside inside, Io io, int HeaderShort, int DataShort);
    void Init(bool Create, const std::string& Question, const std::string& Answer,
              int32_t PageSize, int32_t ExtentPageCount);
    void ValidateHeader();
    // A durable commit: the free-page bookkeeping starts anew.
    void Committed();
    void HoldForWriting();
    // Room for Count bytes of one page as read or written (header and data),
    // kept from call to call (fresh memory costs an allocation and zeroing
    // each time); the caller fills all Count before use. At most one page.
    uint8_t* PageBytes(size_t Count);
    std::vector<uint8_t> IoBuffer;
    rtl::FileLock WriterHold;  // let go after the storage is closed
    std::unique_ptr<TESFSStorage> Storage;
    bool PasswordOk = true;
    TESFSJournaledStorage* JournaledStorage = nullptr;  // Storage, when it is one
    std::set<int32_t> Freed;  // pages given back since the last commit
    int32_t CommittedPages = 0;
    uint64_t Commits = 0;
};

// Allocation maps: PFS one bit per page (set = free), GAM one bit per extent
// (set = free extent), SGAM one bit per extent (set = mixed with free pages).
class TFreeSpaceManager {
public:
    // Loads the maps; raises for a damaged map page.
    explicit TFreeSpaceManager(TPageFileManager& PageFileManager);
    // Takes Count free pages (near Hint when it can; Uniform: from whole
    // extents) into Pages and saves the maps. Held: the pages the file they
    // are for has already (a large file's pages are placed with care for
    // the journal, see GetPages). False (Pages empty) when the container
    // cannot grow; raises when a map page cannot be written.
    bool GetPages(int32_t Count, int32_t Hint, bool Uniform, TIntegerArray& Pages, int64_t Held = 0);
    // How many pages were freed since the open: a page's use can change only
    // after it was freed.
    uint64_t FreeCount() const { return Frees; }
    // Marks the pages free and saves the maps; raises when a map page
    // cannot be written.
    void FreePages(const TIntegerArray& Pages);
    int32_t GAMPageIndex(int64_t Extent) const { return int32_t(Extent / ExtentsPerGAMPage); }
    int32_t PFSPageIndex(int64_t Extent) const { return int32_t(Extent / ExtentsPerPFSPage); }
    // A page that holds a PFS, GAM or SGAM bitmap (or page 0).
    bool IsMapPage(int64_t PageNo) const;
    // A page number a file or the directory may own: 1..total-1 and no map page.
    bool IsUsablePage(int64_t PageNo) const;
    bool IsPageFree(int32_t PageNo) const;

    TIntegerArray PFSPageMap;
    TIntegerArray GAMPageMap;
    int32_t FreeExtentCount = 0;
    int32_t MixedExtentCount = 0;
    int32_t ExtentCount = 0;
    int32_t ExtentPageCount = 0;
    int32_t PFSBytesPerPage = 0;
    int32_t ExtentsPerPFSPage = 0;
    int32_t GAMBytesPerPage = 0;
    int32_t ExtentsPerGAMPage = 0;

private:
    struct Dirty {
        std::vector<int32_t> PFS, GAM;
    };
    void LoadPFS();
    void LoadGAM();
    void SavePFS(const std::vector<int32_t>& Flags);
    void SaveGAM(const std::vector<int32_t>& Flags);
    // Takes free pages of the extent in order until Pages holds Count; with
    // Avoid set, none that was given back since the last commit.
    void TakeFromExtent(int32_t Extent, int32_t Count, TIntegerArray& Pages, Dirty& D);
    void SetExtentState(int32_t Extent, Dirty& D);
    int32_t AddExtents(int32_t Needed, bool Uniform, Dirty& D);
    int32_t FreePagesInExtent(int32_t Extent) const;
    void FlagPFSPage(int64_t PageIndex, Dirty& D);
    static bool GetBit(const std::vector<uint8_t>& Map, int64_t N);
    static void SetBit(std::vector<uint8_t>& Map, int64_t N, bool Value);

    TPageFileManager& PFM;
    bool Avoid = false;
    // Extents before AvoidFrom hold no page that was free at the last commit
    // and is free still (valid for the commit AvoidCommit counts): within a
    // commit such pages only get fewer. One for requests of any pages, one
    // for requests of whole extents (which pass mixed extents by).
    int32_t AvoidFrom[2] = {0, 0};
    uint64_t AvoidCommit = ~uint64_t(0);
    std::vector<uint8_t> PFS, GAM, SGAM;
    // A map's bytes as its pages were last written, with each page's
    // checksum, for the pages written whole since the open (InStep): a later
    // save of such a page writes only the bytes that differ.
    struct TWrittenMap {
        std::vector<uint8_t> Bytes;
        std::vector<uint32_t> Sums;
        std::vector<bool> InStep;
    };
    TWrittenMap PFSWritten, GAMWritten, SGAMWritten;
    uint64_t Frees = 0;
    // Writes the Size bytes of Map that belong to its Index-th page as page
    // PageNo of the given type (only what changed when it can); raises with
    // Context when the page cannot be written.
    void SaveMapPage(const std::vector<uint8_t>& Map, TWrittenMap& Written, size_t Index, int32_t Size,
                     uint8_t PageType, int32_t PageNo, const char* Context);
    int32_t PageDataSize = 0;
};

// One directory entry, held in memory in its 512-byte stored form.
struct TDIRItem {
    uint8_t Raw[ESFS_DIR_ITEM_SIZE] = {};

    int32_t FirstMapPageNo() const;
    void SetFirstMapPageNo(int32_t v);
    int64_t Size() const;
    void SetSize(int64_t v);
    int64_t CreationTime() const { return GetI64(12); }
    int64_t WriteTime() const { return GetI64(20); }
    int64_t AccessTime() const { return GetI64(28); }
    void SetCreationTime(int64_t v) { SetI64(12, v); }
    void SetWriteTime(int64_t v) { SetI64(20, v); }
    void SetAccessTime(int64_t v) { SetI64(28, v); }
    int32_t Attributes() const;
    void SetAttributes(int32_t v);
    int32_t ParentID() const;
    void SetParentID(int32_t v);
    TESFSPasswordBlock PasswordBlock() const;
    void SetPasswordBlock(const TESFSPasswordBlock& Block);
    bool IsFolder() const { return Raw[220] == 1; }
    void SetFolder(bool v) { Raw[220] = v ? 1 : 0; }
    bool Deleted() const { return Raw[221] == 1; }
    void SetDeleted(bool v) { Raw[221] = v ? 1 : 0; }
    bool HasPassword() const { return Raw[222] == 1; }
    void SetHasPassword(bool v) { Raw[222] = v ? 1 : 0; }
    std::string Name() const;

private:
    int64_t GetI64(int Offset) const;
    void SetI64(int Offset, int64_t v);
};

void ClearItem(TDIRItem& Item);
// Copies at most 259 characters of Name and ends it with NUL.
void SetItemName(const std::string& Name, TDIRItem& Item);
// The current time as a UTC FILETIME, at the 2-second resolution of DOS times.
int64_t GetNowFileTime();
// The clock GetNowFileTime reads (nullptr: the system's, std::time); tests
// fix it to compare container bytes written at different moments. Returns
// the clock before. Thread-safe.
using TFileClock = std::time_t (*)();
TFileClock SetFileClock(TFileClock Clock);
// The same for the moment Now: its local clock time with the seconds made
// even, read back in the local zone.
int64_t GetFileTimeAt(std::time_t Now);
// Splits at the last separator before the final character; False without one.
bool SplitPath(const std::string& Path, std::string& Folder, std::string& Name);
bool MatchesMask(const std::string& Name, const std::string& Mask, bool IgnoreCase);
// The one name order of the directory: without regard to case.
int CompareNames(const std::string& A, const std::string& B);

struct TESFSFindData {
    int32_t FileAttributes = 0;
    int64_t CreationTime = 0, LastAccessTime = 0, LastWriteTime = 0;
    uint32_t FileSizeHigh = 0, FileSizeLow = 0;
    std::string FileName;
};

struct TESFSSearchRec {
    int32_t Time = 0;  // DOS date and time of the last write, local time
    int32_t Size = 0;
    int32_t Attr = 0;
    std::string Name;
    int32_t ExcludeAttr = 0;
    int32_t FindHandle = -1;
    TESFSFindData FindData;
};

// The in-memory directory table with its name and parent indexes.
class TDIRArray {
public:
    explicit TDIRArray(int32_t ItemsPerPage);
    void SetSize(int32_t N);
    void Add(const TDIRItem& Item);
    void ReadItem(int32_t N, TDIRItem& Item) const;
    const TDIRItem& At(int32_t N) const { return Items[size_t(N)]; }
    void UpdateItem(const TDIRItem& Item, int32_t N);
    int32_t FindPath(const std::string& Path, int32_t Folder) const;
    int32_t FindFirst(const std::string& Path, int32_t Attr, int32_t Folder, TESFSSearchRec& SearchRec);
    int32_t FindNext(TESFSSearchRec& SearchRec);
    void FindClose(TESFSSearchRec& SearchRec);
    int32_t Count() const { return int32_t(Items.size()); }
    int32_t IndexedCount() const { return int32_t(NameIndex.size()); }
    // The first live entry named Name (any letter case) in Folder, or -1.
    int32_t FindChild(int32_t Folder, const std::string& Name) const;
    bool HasLiveChildren(int32_t Folder) const;

private:
    int32_t ResolvePath(int32_t Folder, const std::string& Path) const;
    size_t NameLowerBound(const std::string& Name) const;
    size_t ParentLowerBound(int32_t Parent) const;
    void FillSearchRec(int32_t N, TESFSSearchRec& SearchRec) const;

    struct SearchList {
        TIntegerArray Entries;
        size_t Position = 0;
    };
    std::vector<std::unique_ptr<SearchList>> SearchLists;
    std::vector<TDIRItem> Items;
    TIntegerArray NameIndex;
    TIntegerArray ParentIndex;
    int32_t GrowStep;
};

// The directory: entries are numbered from 0 in the order they were added;
// deleted entries keep their number until reused.
class TDIRManager {
public:
    // Loads the directory pages; raises for a damaged directory.
    TDIRManager(TPageFileManager& PageFileManager, TFreeSpaceManager& FreeSpaceManager);
    // The entry of a live file or folder, or a negative value.
    int32_t FindItem(const std::string& Path) const;
    void ReadItem(int32_t N, TDIRItem& Item) const;
    // Writes the entry's directory page (nothing when the entry is as it was
    // and its page was written); raises when it cannot be written.
    void WriteItem(int32_t N, const TDIRItem& Item);
    // False with LastError esfsNoSpace when no directory page can be added;
    // raises when a page cannot be written.
    bool AddItem(const TDIRItem& Item);
    // The new entry's number; -1 for an invalid path, a missing folder or a
    // full container (LastError esfsNoSpace).
    int32_t CreateFile(const std::string& Path, const std::string& Password,
                       const std::string& Question, const std::string& Answer);
    // The entry's number with its open count raised; -1 for a missing file or
    // a folder. The caller has verified the file's password (CheckFilePassword).
    int32_t OpenFile(const std::string& Path);
    void CloseFile(int32_t N);
    // -1 for an entry number out of range.
    int32_t GetOpenCount(int32_t N) const;
    // False when the old file is missing or open, the new name is taken or
    // invalid, or its folder does not exist.
    bool RenameFile(const std::string& OldPath, const std::string& NewPath);
    // Whether Password opens the entry; Key receives its key string.
    bool CheckFilePassword(const std::string& Path, const std::string& Password, std::string& Key);
    int32_t FindFirst(const std::string& Path, int32_t Attr, TESFSSearchRec& SearchRec);
    int32_t FindNext(TESFSSearchRec& SearchRec) { return Table.FindNext(SearchRec); }
    void FindClose(TESFSSearchRec& SearchRec) { Table.FindClose(SearchRec); }
    bool CreateDirectory(const std::string& Path);
    bool ForceDirectories(const std::string& Path);
    bool DirectoryExists(const std::string& Path);
    bool HasLiveChildren(int32_t N) const { return Table.HasLiveChildren(N); }
    int32_t ItemCount() const { return Table.Count(); }
    const TDIRItem& Item(int32_t N) const { return Table.At(N); }

    TIntegerArray DIRPages;
    int32_t ItemsPerPage = 0;
    int32_t LastError = 0;
    int32_t CurrentFolder = -1;
    // Beyond this many DIR pages further ones come from whole free extents.
    int32_t DIRUniformThreshold = 8;

private:
    void Load();
    // Caller names the operation in the error messages ("WriteItem", "AddItem").
    void WriteDIRPage(int32_t PageIndex, bool NewPage, const char* Caller);
    int32_t ResolveParent(const std::string& Path, std::string& Name);

    TFreeSpaceManager& FSM;
    int32_t DIRPageDataSize = 0;
    int32_t LastAdded = -1;
    // The header of each DIR page as stored (its next page and reserved
    // bytes stay as they are when the page is written again), so that an
    // entry's update needs no read.
    std::vector<TESFSPageHeader> DIRHeaders;
    // The directory page being written, kept from write to write.
    TESFSPage DIRPage;
    TPageFileManager& PFM;
    TDIRArray Table;
    std::vector<int32_t> OpenCounts;
    // Pages whose last write failed: their entries in memory differ from the disk.
    std::set<int32_t> Unsaved;
    // Per DIR page: whether its bytes on disk are its header in DIRHeaders
    // and the entries in memory, zeros after them (true once written whole),
    // so that an entry's change writes only the bytes that change.
    std::vector<bool> InStep;
    // Writes only the changed bytes of entry N, which was Was; false when
    // its page is not known as written (nothing was written then).
    bool PatchItem(int32_t N, const TDIRItem& Was);
};

// Pages released by shrinking or deleting a file. They are handed back only
// after the directory entry that no longer lists them is on disk.
struct TPageRelease {
    TIntegerArray Pages;
    std::shared_ptr<TIntegerArray> MapPages, DataPages;  // the file's lists when its last map page is to be rewritten
};

// The pages a write adds to a file and fills itself. They are not written
// empty first; the map pages that list them are written only once they hold
// their bytes (SettleNewPages), so that no map ever lists a page that still
// has a former owner's bytes.
struct TNewPages {
    int64_t FirstIndex = 0;  // the index of Pages[0] in the file's page list
    TIntegerArray Pages;     // in file order
    int32_t MapStart = 0, MapCount = 0;
    std::shared_ptr<TIntegerArray> MapPages, DataPages;
    // The lists' lengths before the append, and the first map page when the
    // file had none (its lists are then new), to take the append back.
    size_t MapPagesBefore = 0, DataPagesBefore = 0;
    int32_t NewFirstMapPage = -1;
    bool Empty() const { return Pages.empty(); }
};

class TUserFilePageMapManager {
public:
    TUserFilePageMapManager(TPageFileManager& PageFileManager, TFreeSpaceManager& FreeSpaceManager);
    int32_t PagesForSize(int64_t Size) const;
    void GetMaps(TDIRItem& Item, std::shared_ptr<TIntegerArray>& MapPages,
                 std::shared_ptr<TIntegerArray>& DataPages);
    // With Fill, the new pages from index FillFrom on are left to the caller
    // (see TNewPages); those before it are written empty.
    bool AppendPages(TDIRItem& Item, int32_t Count, bool InitPages, TNewPages* Fill = nullptr,
                     int64_t FillFrom = 0);
    void DeletePagesFromEOF(TDIRItem& Item, int32_t Count, TPageRelease& Release);
    void WriteMaps(int32_t Start, int32_t Count, const TIntegerArray& DataPages, const TIntegerArray& MapPages);
    // Makes the page list fit NewSize; pages dropped go to Release (and are
    // not yet free). Does not change the entry's size.
    bool SetFileSize(TDIRItem& Item, bool InitPages, int64_t NewSize, TPageRelease& Release,
                     TNewPages* Fill = nullptr, int64_t FillFrom = 0);
    // Completes a release once the entry is written: rewrites the file's new
    // last map page, flushes, then frees the pages.
    void CompleteRelease(TPageRelease& Release);
    // The pages of Count bytes from Position; with Extend the file gets the
    // pages it lacks. With Fill, new pages the bytes reach are left to the
    // caller to write (see TNewPages and SettleNewPages).
    bool GetFilePages(TDIRItem& Item, bool Extend, TIntegerArray& Pages, int64_t Count, int64_t Position,
                      TNewPages* Fill = nullptr);
    // Completes new pages left to a caller: those from file index WholeUpTo on
    // (the caller's write stopped before them) are written empty, as new
    // pages are, then the map pages that list them. Raises when a page cannot
    // be written; Fill is empty afterwards either way.
    void SettleNewPages(TNewPages& Fill, int64_t WholeUpTo);
    // Empties the caches when they hold more than 100 files; called between
    // operations only, never while a list is in use.
    void TrimCaches();

    int32_t LastError = 0;
    int32_t EntriesPerMapPage = 0;

private:
    // Writes the pages as empty data pages; raises when one cannot be written.
    void InitDataPages(const TIntegerArray& Pages);
    // Takes an append whose pages could not be written back out of the lists
    // (the pages stay taken: nothing on disk lists them).
    void DropAppend(const TNewPages& Append);

    TPageFileManager& PFM;
    TFreeSpaceManager& FSM;
    std::map<int32_t, std::shared_ptr<TIntegerArray>> MapPageCache, DataPageCache;
    // Encoded empty data pages, one after the other (kept: they are the same
    // for every page of the container).
    rtl::TLargeBuffer EmptyPages;
    // The map page being written, kept from write to write.
    TESFSPage MapPage;
    // The last few map pages written whole, as written (plain data and
    // checksum), while no page was freed since (Frees): a file that grows
    // rewrites its last map page with one more entry.
    struct TKeptMap {
        int32_t PageNo = -1;
        uint32_t Checksum = 0;
        uint64_t Frees = 0;
        std::vector<uint8_t> Data;
    };
    static constexpr size_t kKeptMaps = 4;
    TKeptMap Kept[kKeptMaps];
    size_t NextKept = 0;
};

}  // namespace ember
