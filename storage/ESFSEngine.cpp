/*
 * Implements the layers of a single-file container: pages with checksum and encryption, bitmaps of
 * free pages, a directory of entries, and a page list for each user file. The upper layers get
 * page numbers from the bitmaps and move page contents through the page manager, whose storage may
 * be wrapped in a journal. They share one header, whose counts say what belongs to the container,
 * so new pages are written before the header or a link mentions them. A shrink runs in steps:
 * SetFileSize cuts the lists, the caller saves the entry, and CompleteRelease then frees the
 * pages. Several classes keep copies of what is on disk and mark a copy stale before each write,
 * so a failed write leads to a whole one next time.
 */
#include "storage/ESFSEngine.h"
#include "platform/SysUtils.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "platform/ByteOrder.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "storage/ESFSJournal.h"
#include "storage/ETblCollation.h"

namespace ember {

// Provided by the file-layer glue: the multi-part file as container storage.
// Returns nullptr when the file cannot be opened or created.
std::unique_ptr<TESFSStorage> OpenESFSHugeFileStorage(const std::string& FileName, bool Create,
                                                      bool ReadOnly, bool Exclusive, bool InMemory,
                                                      int64_t PartSize);

namespace {

[[noreturn]] void Fail(const std::string& Message) { throw rtl::Exception(Message); }

constexpr char kSignature[] = "EMSFSSGN";
constexpr uint32_t kVersionBits = 0x4007AE14;  // 2.12 as an IEEE single
constexpr char kHeaderCorrupted[] = "TESingleFileSystem.LoadHeader - Invalid ESFS file, header is corrupted.";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Folds a to z and leaves other bytes alone. Wildcard matching uses this, while names are looked
// up by collation through CompareNames.
char FoldLetter(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// Rounds up: CeilDiv(9, 4) is (9 + 3) / 4 = 3. Zero and negative amounts need no unit and give 0.
int64_t CeilDiv(int64_t a, int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

}  // namespace

// ---------------------------------------------------------------- storage

TESFSMemoryStorage::TESFSMemoryStorage(std::shared_ptr<std::vector<uint8_t>> B)
    : Bytes(B ? std::move(B) : std::make_shared<std::vector<uint8_t>>()) {}

int64_t TESFSMemoryStorage::GetSize() { return int64_t(Bytes->size()); }

// Growing fills the new bytes with zeros; shrinking drops the tail.
void TESFSMemoryStorage::SetSize(int64_t NewSize) {
    if (NewSize < 0) Fail("TESFSMemoryStorage.SetSize - negative size.");
    Bytes->resize(size_t(NewSize));
}

// A read that crosses the end returns what there is: with 10 bytes stored, 4 asked for at position
// 8 gives 2. Page reads take such a short count as an error.
int32_t TESFSMemoryStorage::ReadAt(int64_t Position, void* Buffer, int32_t Count) {
    if (Position < 0 || Count <= 0 || Position >= GetSize()) return 0;
    int64_t n = std::min<int64_t>(Count, GetSize() - Position);
    std::memcpy(Buffer, Bytes->data() + Position, size_t(n));
    return int32_t(n);
}

int32_t TESFSMemoryStorage::WriteAt(int64_t Position, const void* Buffer, int32_t Count) {
    if (Position < 0 || Count <= 0) return 0;
    // A write past the end grows the storage and leaves zeros in the gap: 5 bytes at position 15
    // of a 10-byte storage make it 20 bytes long, with 10 to 14 zero.
    if (Position + Count > GetSize()) Bytes->resize(size_t(Position + Count));
    std::memcpy(Bytes->data() + Position, Buffer, size_t(Count));
    return Count;
}

// ---------------------------------------------------------------- headers

void TESFSPageHeader::Encode(uint8_t* Out) const {
    // These offsets and the little-endian order are the disk format, independent of the host's
    // byte order and of struct padding. Decode has to mirror any change here.
    rtl::PutLE32(Out, uint32_t(NextPageNo));
    rtl::PutLE32(Out + 4, Checksum);
    Out[8] = PageType;
    Out[9] = EncryptionType;
    Out[10] = ChecksumKind;
    std::memcpy(Out + 11, Reserved, sizeof Reserved);
}

void TESFSPageHeader::Decode(const uint8_t* In) {
    NextPageNo = int32_t(rtl::GetLE32(In));
    Checksum = rtl::GetLE32(In + 4);
    PageType = In[8];
    EncryptionType = In[9];
    ChecksumKind = In[10];
    std::memcpy(Reserved, In + 11, sizeof Reserved);
}

// Fields are read from the raw header bytes on demand, so bytes that have no accessor survive a
// load and a save unchanged.
int32_t TESFSHeader::Get(int Offset) const { return int32_t(rtl::GetLE32(Raw + Offset)); }
void TESFSHeader::Set(int Offset, int32_t Value) { rtl::PutLE32(Raw + Offset, uint32_t(Value)); }
bool TESFSHeader::SignatureValid() const { return std::memcmp(Raw, kSignature, 8) == 0; }

// The XOR starts at offset 12, behind the 8 signature bytes and the 4 bytes that hold the checksum
// itself. It has to be taken again after any field from there on changes, which SaveHeader does.
uint32_t TESFSHeader::ComputeChecksum() const {
    uint32_t x = 0;
    for (int off = 12; off < ESFS_HEADER_SIZE; off += 4) x ^= rtl::GetLE32(Raw + off);
    return x;
}

// ---------------------------------------------------------------- TPageFileManager

TPageFileManager::TPageFileManager(const std::string& AFileName, uint16_t OpenMode, const std::string& APassword,
                                   const std::string& Question, const std::string& Answer, bool AInMemory,
                                   int32_t PageSize, int32_t ExtentPageCount, int64_t PartSize)
    : FileName(AFileName), InMemory(AInMemory), Password(APassword) {
    // These limits are checked for an existing container too, although its real geometry then
    // comes from its header.
    if (PageSize < ESFS_MIN_PAGE_SIZE)
        Fail("TPageFileManager.Create - page size should be >= " + rtl::IntToStr(ESFS_MIN_PAGE_SIZE) + "bytes .");
    if (ExtentPageCount < 1) Fail("TPageFileManager.Create - extent page count should be >= 1 Page.");
    ReadOnly = (OpenMode & 3) == 0;
    Exclusive = (OpenMode & 16) != 0;
    const bool create = OpenMode == ESFS_OPEN_CREATE;
    if (!create) {
        std::error_code ec;
        if (!std::filesystem::exists(FileName, ec)) Fail("File '" + FileName + "' not found");
        // Taken before the storage and the journal are opened, so a second writer is turned away
        // before it can touch either of them.
        if (!ReadOnly && !InMemory) HoldForWriting();
        Storage = OpenESFSHugeFileStorage(FileName, false, ReadOnly, Exclusive, InMemory, -1);
        if (!Storage) {
            std::string shortName = std::filesystem::path(FileName).filename().string();
            Fail("File " + shortName + " has corrupted header.");
        }
    } else {
        // Everything that can refuse the new container is checked before the
        // old file at that name is replaced.
        if (PageSize > ESFS_MAX_PAGE_SIZE || ExtentPageCount > ESFS_MAX_EXTENT_PAGES)
            Fail("TPageFileManager.Create - unsupported page geometry.");
        // This block is thrown away; Init builds the one that is stored. Making it here lets a
        // password that cannot be turned into a block raise while the old file is still in place.
        if (!Password.empty()) {
            TESFSPasswordBlock block;
            BuildPasswordBlock(block, Password, Question, Answer);
        }
        // An older file of that name that another open writes stays; else a
        // journal left beside it must never be rolled back into the new one.
        if (!InMemory && rtl::FileExists(FileName)) HoldForWriting();
        const std::string journal = ESFSJournalName(FileName);
        if (!InMemory && rtl::FileExists(journal) && rtl::DeleteFile(journal) != 0)
            Fail("Cannot create file \"" + FileName + "\": its old journal \"" + journal + "\" cannot be deleted.");
        Storage = OpenESFSHugeFileStorage(FileName, true, ReadOnly, Exclusive, InMemory, PartSize);
        if (!Storage) Fail("Cannot create file \"" + FileName + "\"");
        // If an older file was there, the hold was taken above; for a new name it is taken now
        // that the file exists.
        if (!InMemory && !WriterHold.Held()) HoldForWriting();
    }
    if (InMemory) {
        // No journaled storage is put over a container held in memory, so a journal left beside
        // the file is applied to the storage at once, before the header is read.
        if (!create) {
            TESFSJournalFile journal(ESFSJournalName(FileName), true);
            ESFSApplyJournal(*Storage, journal);
        }
    } else {
        // An emptied journal keeps 2 MB of its file's blocks while open.
        auto journaled = std::make_unique<TESFSJournaledStorage>(
            std::move(Storage), std::make_unique<TESFSJournalFile>(ESFSJournalName(FileName), ReadOnly), ReadOnly,
            true, int64_t{2} << 20);
        // This pointer only observes the object that Storage owns. It stays null without a
        // journal, and the commit and page-reuse steps test it for that.
        JournaledStorage = journaled.get();
        Storage = std::move(journaled);
    }
    // Init comes after the journal is in place: a new header is then written through it, and an
    // existing one is read through it.
    Init(create, Question, Answer, PageSize, ExtentPageCount);
}

TPageFileManager::TPageFileManager(std::unique_ptr<TESFSStorage> AStorage, uint16_t OpenMode,
                                   const std::string& APassword, const std::string& Question,
                                   const std::string& Answer, int32_t PageSize, int32_t ExtentPageCount,
                                   std::unique_ptr<TESFSStorage> Journal, bool Deferred)
    : InMemory(true), Password(APassword), Storage(std::move(AStorage)) {
    if (PageSize < ESFS_MIN_PAGE_SIZE)
        Fail("TPageFileManager.Create - page size should be >= " + rtl::IntToStr(ESFS_MIN_PAGE_SIZE) + "bytes .");
    if (ExtentPageCount < 1) Fail("TPageFileManager.Create - extent page count should be >= 1 Page.");
    ReadOnly = (OpenMode & 3) == 0;
    Exclusive = (OpenMode & 16) != 0;
    const bool create = OpenMode == ESFS_OPEN_CREATE;
    // The old journal is emptied before the journaled storage is built, so nothing in it can be
    // applied to the new container.
    if (create && Journal) Journal->SetSize(0);
    if (create) Storage->SetSize(0);
    if (Journal) {
        auto journaled =
            std::make_unique<TESFSJournaledStorage>(std::move(Storage), std::move(Journal), ReadOnly, Deferred);
        JournaledStorage = journaled.get();
        Storage = std::move(journaled);
    }
    Init(create, Question, Answer, PageSize, ExtentPageCount);
}

TPageFileManager::~TPageFileManager() = default;

// Only a busy file is refused. Other results of the lock let the open go on, and WriterHold.Held()
// tells whether the hold was gained.
void TPageFileManager::HoldForWriting() {
    if (WriterHold.Lock(FileName, true) == EBUSY)
        throw rtl::EFOpenError("The file \"" + FileName + "\" cannot be written: another open is using it.", EBUSY);
}

void TPageFileManager::Init(bool Create, const std::string& Question, const std::string& Answer,
                            int32_t PageSize, int32_t ExtentPageCount) {
    if (Create) {
        if (PageSize > ESFS_MAX_PAGE_SIZE || ExtentPageCount > ESFS_MAX_EXTENT_PAGES)
            Fail("TPageFileManager.Create - unsupported page geometry.");
        std::memset(Header.Raw, 0, sizeof Header.Raw);
        std::memcpy(Header.Raw, kSignature, 8);
        rtl::PutLE32(Header.Raw + 12, kVersionBits);
        Header.Set(16, PageSize);
        Header.Set(20, ExtentPageCount);
        Header.Set(24, 1);
        // Page 0 holds the header and is counted, so the pages of a container run from 1 to the
        // total minus 1.
        Header.SetTotalPageCount(1);
        if (!Password.empty()) {
            Header.Raw[224] = 1;
            TESFSPasswordBlock block;
            BuildPasswordBlock(block, Password, Question, Answer);
            std::memcpy(Header.Raw + 52, block.Bytes, ESFS_PASSWORD_BLOCK_SIZE);
        }
        SaveHeader();
    } else {
        // A short file, a wrong signature and a wrong checksum end in the same message as counts
        // that ValidateHeader refuses.
        if (!LoadHeader()) Fail(kHeaderCorrupted);
        ValidateHeader();
    }
    if (Header.Encrypted()) {
        TESFSPasswordBlock block;
        std::memcpy(block.Bytes, Header.Raw + 52, ESFS_PASSWORD_BLOCK_SIZE);
        // The check also fills PageKey, which serves every page read or written without a key of
        // its own. A wrong password does not raise here; it is only recorded in PasswordOk.
        PasswordOk = VerifyPasswordBlock(block, Password, PageKey);
    } else {
        PasswordOk = true;
        Password.clear();
    }
    // The pages counted at the opening are the starting point from which GetPages measures how far
    // the container has grown since its last commit.
    CommittedPages = Header.TotalPageCount();
}

// The stored counts decide every later offset and allocation; a header that
// passes its checksum may still be forged, so they are checked here once.
void TPageFileManager::ValidateHeader() {
    // Widened to 64 bits so that products such as total * pageSize below cannot overflow.
    const int64_t pageSize = Header.PageSize();
    const int64_t epc = Header.ExtentPageCount();
    const int64_t total = Header.TotalPageCount();
    bool ok = pageSize >= ESFS_MIN_PAGE_SIZE && pageSize <= ESFS_MAX_PAGE_SIZE && epc >= 1 &&
              epc <= ESFS_MAX_EXTENT_PAGES && Header.FirstExtentPage() == 1 && total >= 1 &&
              Header.Raw[224] <= 1;
    if (ok) {
        const int64_t fileSize = Storage->GetSize();
        // A new container is just the header bytes, which may be shorter than a page, so the
        // whole-page rule starts with the second page.
        ok = total == 1 ? fileSize >= ESFS_HEADER_SIZE : fileSize >= total * pageSize;
    }
    if (ok) {
        const int64_t itemsPerPage = (pageSize - ESFS_PAGE_HEADER_SIZE) / ESFS_DIR_ITEM_SIZE;
        const int64_t dirPages = Header.DIRPageCount();
        // The item limit keeps TDIRManager::Load inside its buffer: with 3 directory pages of 8
        // entries each, a count above 24 is refused.
        ok = Header.GAMPageCount() >= 0 && Header.GAMPageCount() < total && Header.PFSPageCount() >= 0 &&
             Header.PFSPageCount() < total && dirPages >= 0 && dirPages < total && Header.DIRItemCount() >= 0 &&
             Header.DIRItemCount() <= dirPages * itemsPerPage &&
             (dirPages == 0 || (Header.FirstDIRPage() >= 1 && Header.FirstDIRPage() < total));
    }
    if (!ok) Fail(kHeaderCorrupted);
}

bool TPageFileManager::LoadHeader() {
    // Read into a local buffer first, so a short read leaves Header as it was.
    uint8_t raw[ESFS_HEADER_SIZE];
    if (Storage->ReadAt(0, raw, ESFS_HEADER_SIZE) != ESFS_HEADER_SIZE) return false;
    std::memcpy(Header.Raw, raw, sizeof raw);
    return Header.SignatureValid() && Header.ComputeChecksum() == rtl::GetLE32(Header.Raw + 8);
}

// A read-only container skips the write without an error. Once GetPages has frozen the header
// after a failed map write, every later save raises, so the header on disk keeps its last good
// counts.
void TPageFileManager::SaveHeader() {
    if (ReadOnly) return;
    if (HeaderFrozen) Fail("TPageFileManager.SaveHeader - an earlier write failed; the container must be reopened.");
    // Taken last, when every field has its final value, because it covers all of them.
    rtl::PutLE32(Header.Raw + 8, Header.ComputeChecksum());
    if (Storage->WriteAt(0, Header.Raw, ESFS_HEADER_SIZE) != ESFS_HEADER_SIZE)
        Fail("TPageFileManager.SaveHeader - can not write the container header.");
}

// Besides clearing the header this gives the page a full data buffer, which ReadPage demands
// before it reads data into it.
void TPageFileManager::InitPage(TESFSPage& Page) const {
    Page.Header = TESFSPageHeader();
    Page.Data.assign(size_t(GetPageDataSize()), 0);
}

// One buffer serves the whole manager: the pointer holds until the next call, so a page operation
// must be done with it before another one starts.
uint8_t* TPageFileManager::PageBytes(size_t Count) {
    // It never shrinks: bytes a shrink dropped would be zeroed again when it
    // grows, only to be overwritten.
    if (IoBuffer.size() < Count) IoBuffer.resize(Count);
    return IoBuffer.data();
}

void TPageFileManager::FreePage(TESFSPage& Page) {
    Page.Data.clear();
    Page.Data.shrink_to_fit();
}

// A negative size means all the page's data. The checksum is computed over just the bytes read, so
// callers use the size the page was written with; size 0 fetches the header alone and checks
// nothing. Failures return false with LastError set, except for an empty data buffer, which
// raises.
bool TPageFileManager::ReadPage(TESFSPage& Page, int32_t PageNo, int32_t DataSize, const std::string& Key,
                                bool NoDecrypt, uint8_t ExpectedType) {
    LastError = 0;
    if (DataSize < 0) DataSize = GetPageDataSize();
    // Page 0 is refused as well: the container header has its own format and goes through
    // LoadHeader.
    if (PageNo < 1 || PageNo >= Header.TotalPageCount()) {
        LastError = esfsReadHeaderShort;
        return false;
    }
    if (DataSize > GetPageDataSize()) {
        LastError = esfsReadDataShort;
        return false;
    }
    if (DataSize > 0 && Page.Data.empty()) Fail("TPageFileManager.ReadPage - pData is nil.");
    if (Page.Data.size() < size_t(DataSize)) Page.Data.resize(size_t(DataSize));
    const int32_t count = ESFS_PAGE_HEADER_SIZE + DataSize;
    uint8_t* buf = PageBytes(size_t(count));
    const int32_t got = Storage->ReadAt(GetPageOffset(PageNo), buf, count);
    if (got < ESFS_PAGE_HEADER_SIZE) {
        LastError = esfsReadHeaderShort;
        return false;
    }
    if (DataSize > 0 && got < count) {
        // The header did arrive whole, so the caller gets it although the call fails.
        Page.Header.Decode(buf);
        LastError = esfsReadDataShort;
        return false;
    }
    return DecodeBytes(Page, buf, DataSize, Key, NoDecrypt, ExpectedType);
}

// Bytes is worked on in place: after a call that deciphers, the caller's buffer holds the plain
// data too.
bool TPageFileManager::DecodePage(TESFSPage& Page, uint8_t* Bytes, const std::string& Key, bool NoDecrypt,
                                  uint8_t ExpectedType) {
    LastError = 0;
    return DecodeBytes(Page, Bytes, GetPageDataSize(), Key, NoDecrypt, ExpectedType);
}

bool TPageFileManager::DecodeBytes(TESFSPage& Page, uint8_t* Bytes, int32_t DataSize, const std::string& Key,
                                   bool NoDecrypt, uint8_t ExpectedType) {
    if (Page.Data.size() < size_t(DataSize)) Page.Data.resize(size_t(DataSize));
    if (!OpenBytes(Page.Header, Bytes, DataSize, Key, NoDecrypt, ExpectedType)) return false;
    if (DataSize > 0) std::memcpy(Page.Data.data(), Bytes + ESFS_PAGE_HEADER_SIZE, size_t(DataSize));
    return true;
}

// The order mirrors EncodeBytes: the checksum is tested on the bytes as stored, and only then are
// they deciphered. A page of an unexpected type counts as a checksum error, so a damaged link to a
// page of another kind is caught here. An empty Key stands for the container's PageKey.
bool TPageFileManager::OpenBytes(TESFSPageHeader& PageHeader, uint8_t* Bytes, int32_t DataSize,
                                 const std::string& Key, bool NoDecrypt, uint8_t ExpectedType) {
    PageHeader.Decode(Bytes);
    if (DataSize == 0) return true;
    uint8_t* data = Bytes + ESFS_PAGE_HEADER_SIZE;
    if (!VerifyChecksum(data, DataSize, PageHeader.ChecksumKind, PageHeader.Checksum) ||
        (ExpectedType != 0 && PageHeader.PageType != ExpectedType)) {
        LastError = esfsChecksum;
        return false;
    }
    if (!NoDecrypt && !DecodeBuffer(data, DataSize, PageHeader.EncryptionType, Key.empty() ? PageKey : Key)) {
        LastError = esfsDecipher;
        return false;
    }
    return true;
}

bool TPageFileManager::OpenPage(TESFSPageHeader& PageHeader, uint8_t* Bytes, const std::string& Key,
                                uint8_t ExpectedType) {
    LastError = 0;
    return OpenBytes(PageHeader, Bytes, GetPageDataSize(), Key, false, ExpectedType);
}

// An encrypted page is enciphered inside Page.Data, so the caller's data is no longer plain
// afterwards. With size 0 only the header goes out, and the data and its stored checksum stay
// valid; TDIRManager::AddItem relies on this to change a link.
bool TPageFileManager::WritePage(TESFSPage& Page, int32_t PageNo, int32_t DataSize, const std::string& Key) {
    LastError = 0;
    if (DataSize < 0) DataSize = GetPageDataSize();
    // The limit is the size of the storage and not the header's page count.
    if (PageNo < 1 || GetPageOffset(PageNo) + Header.PageSize() > Storage->GetSize() ||
        DataSize > GetPageDataSize()) {
        LastError = esfsWriteHeaderShort;
        return false;
    }
    // A page without a data buffer is written as a header alone, whatever DataSize says.
    const bool hasData = !Page.Data.empty() && DataSize >= 1;
    // Header and data go out in one write, so that a crash cannot leave a new
    // header in front of old data.
    const int32_t count = ESFS_PAGE_HEADER_SIZE + (hasData ? DataSize : 0);
    uint8_t* buf = PageBytes(size_t(count));
    if (!EncodeBytes(Page, hasData ? DataSize : 0, Key, buf)) return false;
    const int32_t put = Storage->WriteAt(GetPageOffset(PageNo), buf, count);
    if (put < count) {
        // The number of bytes that went out tells whether even the header is incomplete.
        LastError = put < ESFS_PAGE_HEADER_SIZE ? esfsWriteHeaderShort : esfsWriteDataShort;
        return false;
    }
    return true;
}

// The checksum is taken over the enciphered bytes, so a reader can test a page before it uses any
// key. With no data the checksum already in the header is written back unchanged.
bool TPageFileManager::EncodeBytes(TESFSPage& Page, int32_t DataSize, const std::string& Key, uint8_t* Out) {
    if (DataSize > 0) {
        if (Page.Data.size() < size_t(DataSize)) Page.Data.resize(size_t(DataSize));
        if (!EncodeBuffer(Page.Data.data(), DataSize, Page.Header.EncryptionType, Key.empty() ? PageKey : Key)) {
            LastError = esfsEncipher;
            return false;
        }
        Page.Header.Checksum = CalcChecksum(Page.Data.data(), DataSize, Page.Header.ChecksumKind);
    }
    Page.Header.Encode(Out);
    if (DataSize > 0) std::memcpy(Out + ESFS_PAGE_HEADER_SIZE, Page.Data.data(), size_t(DataSize));
    return true;
}

bool TPageFileManager::EncodePage(TESFSPage& Page, const std::string& Key, uint8_t* Out) {
    LastError = 0;
    if (Page.Data.empty()) Fail("TPageFileManager.EncodePage - pData is nil.");
    return EncodeBytes(Page, GetPageDataSize(), Key, Out);
}

// Only lays a page out in a buffer; the data is neither enciphered nor summed here. SealPages does
// both for a row of pages laid out this way.
void TPageFileManager::PlacePage(const TESFSPageHeader& PageHeader, const uint8_t* Data, uint8_t* Out) const {
    PageHeader.Encode(Out);
    std::memcpy(Out + ESFS_PAGE_HEADER_SIZE, Data, size_t(GetPageDataSize()));
}

// Bytes holds Count whole pages with plain data and encoded headers, and is changed in place.
// After a false return some pages may already be enciphered, so the buffer has to be built anew.
bool TPageFileManager::SealPages(uint8_t* Bytes, int32_t Count, const std::string& Key) {
    LastError = 0;
    const int32_t dataSize = GetPageDataSize();
    const size_t pageSize = size_t(Header.PageSize());
    const std::string& key = Key.empty() ? PageKey : Key;
    auto page = [&](int32_t k) { return Bytes + size_t(k) * pageSize; };
    auto header = [&](int32_t k) {
        TESFSPageHeader h;
        h.Decode(page(k));
        return h;
    };
    // Pages of one encryption type in a row are enciphered together.
    for (int32_t k = 0; k < Count;) {
        // Encryption types 1, 1, 0, 1 make three groups of 2, 1 and 1 pages.
        const uint8_t type = header(k).EncryptionType;
        int32_t n = 1;
        while (k + n < Count && header(k + n).EncryptionType == type) ++n;
        if (type == 1) {
            try {
                ESFSEncipherEach(key, page(k) + ESFS_PAGE_HEADER_SIZE, pageSize, size_t(n), size_t(dataSize));
            } catch (...) {
                LastError = esfsEncipher;
                return false;
            }
        } else {
            EncodeBuffer(nullptr, 0, type, key);  // no bytes: raises for an unknown type, as EncodePage does
        }
        k += n;
    }
    // A second pass, because each checksum covers the enciphered bytes, which are final only now.
    for (int32_t k = 0; k < Count; ++k) {
        TESFSPageHeader h = header(k);
        h.Checksum = CalcChecksum(page(k) + ESFS_PAGE_HEADER_SIZE, dataSize, h.ChecksumKind);
        h.Encode(page(k));
    }
    return true;
}

// Moves the pages [FirstPageNo, FirstPageNo + Count) with one call of Io
// (position, byte count -> bytes moved), as far as Inside(k) says page
// FirstPageNo + k may be moved. Returns the pages moved whole; fewer than
// Count sets LastError from the two codes for a short header or data.
template <class Inside, class Io>
int32_t TPageFileManager::MovePageRun(int32_t FirstPageNo, int32_t Count, Inside inside, Io io, int HeaderShort,
                                      int DataShort) {
    LastError = 0;
    if (Count <= 0) return 0;
    const int64_t pageSize = Header.PageSize();
    int32_t movable = 0;
    // The run ends at the first page that may not be moved; later pages are not tried even if they
    // would pass.
    if (FirstPageNo >= 1)
        while (movable < Count && inside(movable)) ++movable;
    int32_t whole = 0;
    if (movable > 0) {
        // The byte count is an int32_t, so a run has to stay below 2 GB.
        const int32_t moved = io(GetPageOffset(FirstPageNo), int32_t(movable * pageSize));
        // A page moved in part does not count. If 9,000 bytes of three 4,096-byte pages were
        // moved, that is 2 whole pages, and the 808 bytes of the third decide between the two
        // error codes.
        whole = moved <= 0 ? 0 : int32_t(moved / pageSize);
        if (whole < movable) {
            LastError = moved - whole * pageSize < ESFS_PAGE_HEADER_SIZE ? HeaderShort : DataShort;
            return whole;
        }
    }
    // What could be moved was moved, but the run was cut short by a page outside the limits.
    if (whole < Count) LastError = HeaderShort;
    return whole;
}

// Bytes must hold finished pages, header and checksum included, since they go out as they are.
int32_t TPageFileManager::WritePageRun(int32_t FirstPageNo, const uint8_t* Bytes, int32_t Count) {
    // The pages that lie inside the byte space, as WritePage checks each.
    const int64_t pageSize = Header.PageSize();
    return MovePageRun(
        FirstPageNo, Count,
        [&](int32_t k) { return GetPageOffset(int64_t(FirstPageNo) + k) + pageSize <= Storage->GetSize(); },
        [&](int64_t at, int32_t n) { return Storage->WriteAt(at, Bytes, n); }, esfsWriteHeaderShort,
        esfsWriteDataShort);
}

// Bytes is still the complete page; ChangedData only tells the journal which parts differ, as
// offsets within the page's data. Without a journal the ranges are of no use and the page is
// written whole.
bool TPageFileManager::WriteKnownPage(int32_t PageNo, const uint8_t* Bytes,
                                      const std::map<int64_t, int64_t>& ChangedData) {
    if (!JournaledStorage) return WritePageRun(PageNo, Bytes, 1) == 1;
    LastError = 0;
    const int64_t at = GetPageOffset(PageNo), pageSize = Header.PageSize();
    if (PageNo < 1 || at + pageSize > Storage->GetSize()) {
        LastError = esfsWriteHeaderShort;
        return false;
    }
    // The header changes with the checksum: it goes whole.
    std::map<int64_t, int64_t> changed;
    AddJournalRange(changed, at, at + ESFS_PAGE_HEADER_SIZE);
    // The ranges are moved behind the page header: a change of data bytes 0 to 8 becomes at +
    // header size to at + header size + 8.
    for (const auto& [from, to] : ChangedData)
        AddJournalRange(changed, at + ESFS_PAGE_HEADER_SIZE + from, at + ESFS_PAGE_HEADER_SIZE + to);
    const int32_t put = JournaledStorage->WriteKnown(at, Bytes, int32_t(pageSize), changed);
    if (put < pageSize) LastError = put < ESFS_PAGE_HEADER_SIZE ? esfsWriteHeaderShort : esfsWriteDataShort;
    return put == pageSize;
}

// Writes the header and the first End data bytes in one piece. The bytes after End must already be
// right on disk, and PageHeader must carry the checksum of the complete page, since nothing is
// computed here.
bool TPageFileManager::PatchPageHead(int32_t PageNo, const TESFSPageHeader& PageHeader, const uint8_t* Data,
                                     int32_t End) {
    LastError = 0;
    const int64_t at = GetPageOffset(PageNo);
    if (PageNo < 1 || at + Header.PageSize() > Storage->GetSize() || End < 0 || End > GetPageDataSize()) {
        LastError = esfsWriteHeaderShort;
        return false;
    }
    const int32_t count = ESFS_PAGE_HEADER_SIZE + End;
    uint8_t* buf = PageBytes(size_t(count));
    PageHeader.Encode(buf);
    std::memcpy(buf + ESFS_PAGE_HEADER_SIZE, Data, size_t(End));
    const int32_t put = Storage->WriteAt(at, buf, count);
    if (put < count) {
        LastError = put < ESFS_PAGE_HEADER_SIZE ? esfsWriteHeaderShort : esfsWriteDataShort;
        return false;
    }
    return true;
}

// Works for the word-wise XOR checksum only, on a range that starts and ends on word boundaries.
// If 5 and 9 give 12 and the 9 becomes 3, then 12 ^ 9 ^ 3 = 6, which is 5 ^ 3, without reading the
// rest of the page.
uint32_t PatchedChecksum(uint32_t Sum, const uint8_t* Was, const uint8_t* Now, int32_t Count) {
    // A word's old value leaves the XOR as it came in; its new one comes in.
    for (int32_t i = 0; i + 4 <= Count; i += 4) Sum ^= rtl::GetLE32(Was + i) ^ rtl::GetLE32(Now + i);
    return Sum;
}

// Widens the differing bytes to whole words, the unit of the checksum: a difference in bytes 5 to
// 9 gives From 4 and To 12. Buffers that are equal leave the range empty and the sum as it was.
TWordPatch PatchWords(uint32_t Sum, const uint8_t* Was, const uint8_t* Now, int32_t Count) {
    size_t first = 0, last = size_t(std::max(Count, 0));
    NarrowToDifference(Was, Now, first, last);
    TWordPatch patch;
    if (first < last) {
        patch.From = int32_t(first) & ~3;
        patch.To = std::min(Count, (int32_t(last) + 3) & ~3);
    }
    patch.Checksum = PatchedChecksum(Sum, Was + patch.From, Now + patch.From, patch.To - patch.From);
    return patch;
}

// Leaves From at the first differing byte and To just behind the last; equal buffers end with From
// == To. For 200 bytes that differ at 150 only, the halves move From to 100 and then to 150, and
// the tail loop brings To down to 151.
void NarrowToDifference(const uint8_t* A, const uint8_t* B, size_t& From, size_t& To) {
    // Halves and then blocks that compare equal go at once (memcmp is wide);
    // the last few bytes one by one.
    constexpr size_t kBlock = 64;
    auto same = [&](size_t At, size_t N) { return std::memcmp(A + At, B + At, N) == 0; };
    while (To - From > kBlock && same(From, (To - From) / 2)) From += (To - From) / 2;
    while (To - From >= kBlock && same(From, kBlock)) From += kBlock;
    while (From < To && A[From] == B[From]) ++From;
    while (To - From > kBlock && same(To - (To - From) / 2, (To - From) / 2)) To -= (To - From) / 2;
    while (To - From >= kBlock && same(To - kBlock, kBlock)) To -= kBlock;
    while (To > From && A[To - 1] == B[To - 1]) --To;
}

namespace {
// One switch for the whole process. When it is off, map and directory pages are written whole
// instead of in part.
constinit std::atomic<bool> gPatchWrites{true};
}  // namespace

// Returns the previous setting, so a caller can put it back.
bool SetESFSPatchWrites(bool On) { return gPatchWrites.exchange(On); }

// Relaxed order is enough: the flag stands alone and no other data is published through it.
bool ESFSPatchWrites() { return gPatchWrites.load(std::memory_order_relaxed); }

// The pages arrive as they are stored, neither checked nor deciphered. OpenPage does that for one
// page of the buffer at a time.
int32_t TPageFileManager::ReadPageRun(int32_t FirstPageNo, uint8_t* Bytes, int32_t Count) {
    return MovePageRun(
        FirstPageNo, Count, [&](int32_t k) { return int64_t(FirstPageNo) + k < Header.TotalPageCount(); },
        [&](int64_t at, int32_t n) { return Storage->ReadAt(at, Bytes, n); }, esfsReadHeaderShort, esfsReadDataShort);
}

// An unknown type raises here but only returns false in DecodeBuffer, where the type comes from a
// page on disk and may be damaged.
bool TPageFileManager::EncodeBuffer(void* Data, int32_t Size, uint8_t EncryptionType, const std::string& Key) {
    if (EncryptionType == 0) return true;
    if (EncryptionType != 1) Fail("TPageFileManager.EncodeBuffer - Unknown encryption type");
    // A failure inside the cipher becomes false, which the callers turn into an error code.
    try {
        if (Size > 0) ESFSEncipher(Key, Data, size_t(Size));
        return true;
    } catch (...) {
        return false;
    }
}

bool TPageFileManager::DecodeBuffer(void* Data, int32_t Size, uint8_t EncryptionType, const std::string& Key) {
    if (EncryptionType == 0) return true;
    if (EncryptionType != 1) return false;
    try {
        if (Size > 0) ESFSDecipher(Key, Data, size_t(Size));
        return true;
    } catch (...) {
        return false;
    }
}

// The storage grows before the header counts the pages, so a refused growth returns false with the
// header untouched. The new pages are not written here.
bool TPageFileManager::AddPages(int32_t Count) {
    const int64_t newTotal = int64_t(Header.TotalPageCount()) + Count;
    if (Count < 0 || newTotal > INT32_MAX) return false;
    const int64_t newSize = newTotal * Header.PageSize();
    try {
        if (Storage->GetSize() < newSize) Storage->SetSize(newSize);
        if (Storage->GetSize() < newSize) return false;
    } catch (...) {
        return false;
    }
    Header.SetTotalPageCount(int32_t(newTotal));
    SaveHeader();
    return true;
}

// The bookkeeping follows the flush: if the flush raises, the pages freed so far still count as
// freed since the last commit.
void TPageFileManager::Flush() {
    Storage->Flush();
    Committed();
}

// Starts a new round for GetPages: no page counts as freed since the commit, growth is measured
// from the present size, and the changed commit number makes it scan from the first extent again.
void TPageFileManager::Committed() {
    Freed.clear();
    CommittedPages = Header.TotalPageCount();
    ++Commits;
}

void TPageFileManager::KeepNextRead() {
    if (JournaledStorage) JournaledStorage->KeepNextRead();
}

void TPageFileManager::FlushToSystem() {
    // Pages stay "freed since the last commit" until a durable one: the
    // state a power loss goes back to may still use them.
    if (JournaledStorage && JournaledStorage->CommitStatement()) Committed();
}

// A page that was not freed since the last commit was free at that commit, so its old contents
// matter to nobody and the journal need not save them. A page freed since then may still belong to
// the committed state and is not reported as unused.
void TPageFileManager::PageTaken(int32_t PageNo) {
    if (JournaledStorage && !Freed.count(PageNo))
        JournaledStorage->SetUnused(GetPageOffset(PageNo), Header.PageSize());
}

void TPageFileManager::PageFreed(int32_t PageNo) {
    if (JournaledStorage) Freed.insert(PageNo);
}

// ---------------------------------------------------------------- TFreeSpaceManager

TFreeSpaceManager::TFreeSpaceManager(TPageFileManager& PageFileManager) : PFM(PageFileManager) {
    // A PFS page has one bit per page, a GAM or SGAM page one bit per extent. With 4,080 data
    // bytes and 8 pages per extent, a PFS page covers 32,640 pages, which are 4,080 extents, and a
    // GAM page covers 32,640 extents.
    PageDataSize = PFM.GetPageDataSize();
    ExtentPageCount = PFM.Header.ExtentPageCount();
    const int32_t bits = 8 * PageDataSize;
    // Rounded down so that no extent has its bits on two PFS pages.
    PFSBytesPerPage = (bits - bits % ExtentPageCount) / 8;
    ExtentsPerPFSPage = PFSBytesPerPage * 8 / ExtentPageCount;
    // Rounded down so that a GAM page covers a whole number of PFS pages. A new GAM page therefore
    // falls due exactly where a new PFS page does, which AddExtents relies on.
    GAMBytesPerPage = (bits - bits % ExtentsPerPFSPage) / 8;
    ExtentsPerGAMPage = GAMBytesPerPage * 8;
    // The header page belongs to no extent, and a last extent that is not complete is not counted:
    // 20 pages with 8 per extent give 19 / 8 = 2 extents.
    ExtentCount = (PFM.Header.TotalPageCount() - 1) / ExtentPageCount;
    // Every extent needs its bits on an existing map page, so counts that leave an extent
    // uncovered stop the opening.
    if (int64_t(ExtentsPerPFSPage) * PFM.Header.PFSPageCount() < ExtentCount)
        Fail("TFreeSpaceManager.Create - PFSPageCount * FPageSize < FExtentCount!");
    if (int64_t(ExtentsPerGAMPage) * PFM.Header.GAMPageCount() < ExtentCount)
        Fail("TFreeSpaceManager.Create - GAMPageCount * FPageSize < FExtentCount!");
    LoadPFS();
    LoadGAM();
    // The two counts are not stored in the container. They are recounted here and then kept in
    // step by SetExtentState and AddExtents.
    for (int32_t e = 0; e < ExtentCount; ++e) {
        if (GetBit(GAM, e)) ++FreeExtentCount;
        if (GetBit(SGAM, e)) ++MixedExtentCount;
    }
}

// Bit N is in byte N / 8, lowest bit first: bit 10 is bit 2 of byte 1. A set bit means free, and a
// bit outside the map reads as not free, so a page or extent without a map is not handed out.
bool TFreeSpaceManager::GetBit(const std::vector<uint8_t>& Map, int64_t N) {
    if (N < 0 || size_t(N / 8) >= Map.size()) return false;
    return (Map[size_t(N / 8)] >> (N % 8)) & 1;
}

void TFreeSpaceManager::SetBit(std::vector<uint8_t>& Map, int64_t N, bool Value) {
    if (N < 0 || size_t(N / 8) >= Map.size()) return;
    if (Value)
        Map[size_t(N / 8)] |= uint8_t(1u << (N % 8));
    else
        Map[size_t(N / 8)] &= uint8_t(~(1u << (N % 8)));
}

namespace {

// Reads page PageNo of the given type into the Index-th Size bytes of Map;
// Context names the caller and the page in the error.
void LoadMapPage(TPageFileManager& PFM, TESFSPage& page, std::vector<uint8_t>& Map, size_t Index, int32_t Size,
                 uint8_t PageType, int64_t PageNo, const char* Context) {
    // The range is tested in 64 bits before the number is narrowed for ReadPage, which also checks
    // that the page is of the expected type.
    if (PageNo >= PFM.Header.TotalPageCount() || !PFM.ReadPage(page, int32_t(PageNo), Size, "", false, PageType))
        Fail(std::string(Context) + ", pageNo = " + rtl::IntToStr(PageNo));
    std::memcpy(Map.data() + Index * size_t(Size), page.Data.data(), size_t(Size));
}

}  // namespace

void TFreeSpaceManager::SaveMapPage(const std::vector<uint8_t>& Map, TWrittenMap& Written, size_t Index, int32_t Size,
                                    uint8_t PageType, int32_t PageNo, const char* Context) {
    // Written mirrors the map pages as they are on disk; InStep says for each one whether the
    // mirror can be relied on. Loading does not fill it, so the first save of each page is a whole
    // one.
    const size_t at = Index * size_t(Size);
    if (Written.InStep.size() <= Index) {
        Written.InStep.resize(Index + 1, false);
        Written.Sums.resize(Index + 1, 0);
    }
    if (Written.Bytes.size() < Map.size()) Written.Bytes.resize(Map.size());
    const uint8_t* now = Map.data() + at;
    uint8_t* was = Written.Bytes.data() + at;
    // The page is known as written (map pages are never enciphered), and a
    // journal keeps the page whole: only the words that differ go, nothing
    // when none does.
    if (Written.InStep[Index] && PFM.Journaled() && ESFSPatchWrites()) {
        // Only words that changed since the last write are found, whatever the number of bits set
        // in between.
        const TWordPatch patch = PatchWords(Written.Sums[Index], was, now, Size);
        if (patch.From >= patch.To) return;
        TESFSPageHeader header;
        header.PageType = PageType;
        header.Checksum = patch.Checksum;
        // Cleared before the write and set again after it, so a write that fails or raises makes
        // the next save of this page a whole one.
        Written.InStep[Index] = false;
        if (!PFM.PatchPageHead(PageNo, header, now, patch.To))
            Fail(std::string(Context) + ", pageNo = " + rtl::IntToStr(PageNo));
        std::memcpy(was + patch.From, now + patch.From, size_t(patch.To - patch.From));
        Written.Sums[Index] = header.Checksum;
        Written.InStep[Index] = true;
        return;
    }
    TESFSPage page;
    page.Header.PageType = PageType;
    // A copy, since WritePage works on the page's own data and the map itself must stay as it is.
    page.Data.assign(now, now + Size);
    Written.InStep[Index] = false;
    if (!PFM.WritePage(page, PageNo, Size, ""))
        Fail(std::string(Context) + ", pageNo = " + rtl::IntToStr(PageNo));
    std::memcpy(was, now, size_t(Size));
    Written.Sums[Index] = page.Header.Checksum;
    Written.InStep[Index] = true;
}

void TFreeSpaceManager::LoadPFS() {
    const int32_t count = PFM.Header.PFSPageCount();
    PFS.assign(size_t(count) * size_t(PFSBytesPerPage), 0);
    TESFSPage page;
    PFM.InitPage(page);
    const int64_t step = int64_t(ExtentsPerPFSPage) * ExtentPageCount;
    for (int32_t k = 0; k < count; ++k) {
        // Bit i stands for page i + 1, and each PFS page is the first page of the stretch it
        // covers: with 32,640 pages to a PFS page, these are pages 1, 32,641 and so on.
        const int64_t pageNo = 1 + k * step;
        LoadMapPage(PFM, page, PFS, size_t(k), PFSBytesPerPage, ptPFS, pageNo,
                    "TFreeSpaceManager.LoadPFS - can not load page");
        PFSPageMap.push_back(int32_t(pageNo));
    }
}

void TFreeSpaceManager::LoadGAM() {
    const int32_t count = PFM.Header.GAMPageCount();
    GAM.assign(size_t(count) * size_t(GAMBytesPerPage), 0);
    SGAM.assign(GAM.size(), 0);
    TESFSPage page;
    PFM.InitPage(page);
    const int64_t step = int64_t(ExtentsPerGAMPage) * ExtentPageCount;
    for (int32_t k = 0; k < count; ++k) {
        // A GAM page lies right behind the PFS page that starts the same stretch, and its SGAM
        // page follows it, so the first ones are pages 2 and 3.
        const int64_t pageNo = 2 + k * step;
        LoadMapPage(PFM, page, GAM, size_t(k), GAMBytesPerPage, ptGAM, pageNo,
                    "TFreeSpaceManager.LoadGAM - can not load page");
        LoadMapPage(PFM, page, SGAM, size_t(k), GAMBytesPerPage, ptSGAM, pageNo + 1,
                    "TFreeSpaceManager.LoadGAM - can not load SGAM page");
        GAMPageMap.push_back(int32_t(pageNo));
    }
}

void TFreeSpaceManager::SavePFS(const std::vector<int32_t>& Flags) {
    // The flags have to grow together with the map, as AddExtents does for both; otherwise a new
    // map page would go unwritten.
    if (Flags.size() != PFSPageMap.size())
        Fail("TFreeSpaceManager.SavePFS - pages.ItemCount <> PFSPageMap.ItemCount!");
    for (size_t k = 0; k < Flags.size(); ++k)
        if (Flags[k] == 1)
            SaveMapPage(PFS, PFSWritten, k, PFSBytesPerPage, ptPFS, PFSPageMap[k],
                        "TFreeSpaceManager.SavePFS - can not save page");
}

void TFreeSpaceManager::SaveGAM(const std::vector<int32_t>& Flags) {
    // One flag covers the GAM page and the SGAM page behind it, which are written as a pair.
    if (Flags.size() != GAMPageMap.size())
        Fail("TFreeSpaceManager.SaveGAM - pages.ItemCount <> GAMPageMap.ItemCount!");
    for (size_t k = 0; k < Flags.size(); ++k) {
        if (Flags[k] != 1) continue;
        SaveMapPage(GAM, GAMWritten, k, GAMBytesPerPage, ptGAM, GAMPageMap[k],
                    "TFreeSpaceManager.SaveGAM - can not save page");
        SaveMapPage(SGAM, SGAMWritten, k, GAMBytesPerPage, ptSGAM, GAMPageMap[k] + 1,
                    "TFreeSpaceManager.SaveGAM - can not save SGAM page");
    }
}

// Map pages are found by position alone. The tests against the map sizes matter because the same
// position is an ordinary page as long as no map page was put there. Page 0 and negative numbers
// count as map pages, which keeps the header from being handed out or freed.
bool TFreeSpaceManager::IsMapPage(int64_t PageNo) const {
    if (PageNo <= 0) return true;
    const int64_t pfsStep = int64_t(ExtentsPerPFSPage) * ExtentPageCount;
    if ((PageNo - 1) % pfsStep == 0 && (PageNo - 1) / pfsStep < int64_t(PFSPageMap.size())) return true;
    const int64_t gamStep = int64_t(ExtentsPerGAMPage) * ExtentPageCount;
    for (int64_t off = 2; off <= 3; ++off)
        if (PageNo >= off && (PageNo - off) % gamStep == 0 && (PageNo - off) / gamStep < int64_t(GAMPageMap.size()))
            return true;
    return false;
}

// The test for page numbers read from disk: those in directory chains, entries and file maps must
// pass it before they are used.
bool TFreeSpaceManager::IsUsablePage(int64_t PageNo) const {
    return PageNo >= 1 && PageNo < PFM.Header.TotalPageCount() && !IsMapPage(PageNo);
}

bool TFreeSpaceManager::IsPageFree(int32_t PageNo) const { return GetBit(PFS, int64_t(PageNo) - 1); }

// PageIndex counts from 0 and is one less than the page number.
void TFreeSpaceManager::FlagPFSPage(int64_t PageIndex, Dirty& D) {
    const size_t k = size_t(PageIndex / (int64_t(PFSBytesPerPage) * 8));
    if (k < D.PFS.size()) D.PFS[k] = 1;
}

// An extent beyond the maps gives 0, since missing bits read as taken.
int32_t TFreeSpaceManager::FreePagesInExtent(int32_t Extent) const {
    int32_t n = 0;
    const int64_t first = int64_t(Extent) * ExtentPageCount;
    for (int64_t i = first; i < first + ExtentPageCount; ++i) n += GetBit(PFS, i) ? 1 : 0;
    return n;
}

// Brings the extent's GAM and SGAM bits and the counts in line with its PFS
// bits: free when every page is free, mixed when some are, full otherwise.
void TFreeSpaceManager::SetExtentState(int32_t Extent, Dirty& D) {
    const int32_t free = FreePagesInExtent(Extent);
    const bool gam = free == ExtentPageCount, sgam = free > 0 && free < ExtentPageCount;
    const bool oldGam = GetBit(GAM, Extent), oldSgam = GetBit(SGAM, Extent);
    // An extent that stays in its class leaves its GAM page clean, for example a mixed one that
    // goes from 5 free pages to 4.
    if (gam == oldGam && sgam == oldSgam) return;
    // The counts move by the difference of the old and new bits: an extent going from free to
    // mixed takes 1 from the first count and adds 1 to the second.
    FreeExtentCount += int32_t(gam) - int32_t(oldGam);
    MixedExtentCount += int32_t(sgam) - int32_t(oldSgam);
    SetBit(GAM, Extent, gam);
    SetBit(SGAM, Extent, sgam);
    const size_t k = size_t(GAMPageIndex(Extent));
    if (k < D.GAM.size()) D.GAM[k] = 1;
}

// Count is the length Pages should reach in all, not the number wanted from this extent, so one
// list can be filled from several extents in turn.
void TFreeSpaceManager::TakeFromExtent(int32_t Extent, int32_t Count, TIntegerArray& Pages, Dirty& D) {
    const int64_t first = int64_t(Extent) * ExtentPageCount;
    bool taken = false;
    for (int64_t i = first; i < first + ExtentPageCount && int32_t(Pages.size()) < Count; ++i) {
        // A damaged map may call a map page free; it is never handed out.
        if (!GetBit(PFS, i) || IsMapPage(i + 1) || (Avoid && PFM.FreedSinceCommit(int32_t(i + 1)))) continue;
        SetBit(PFS, i, false);
        FlagPFSPage(i, D);
        Pages.push_back(int32_t(i + 1));
        // Tells the journal, which can then skip saving the old contents of a page that was free
        // at the last commit.
        PFM.PageTaken(int32_t(i + 1));
        taken = true;
    }
    // Done once after the loop, when the extent's number of free pages is final.
    if (taken) SetExtentState(Extent, D);
}

// Appends extents until they hold Needed pages of the kind asked for. Map
// pages that land in an extent (with two pages per extent the SGAM page lies
// in the next one) count as used, so the gain is always what a scan finds.
int32_t TFreeSpaceManager::AddExtents(int32_t Needed, bool Uniform, Dirty& D) {
    // Returns the number of extents added, which may hold fewer pages than needed if page numbers
    // run out. Only the maps, the counts and the header in memory change here; GetPages grows the
    // file and writes the maps.
    int64_t gained = 0;
    int32_t added = 0;
    while (gained < Needed) {
        const int64_t e = ExtentCount;
        // The left side is the page total with this extent included, which has to fit the header's
        // 32-bit count.
        if ((e + 1) * ExtentPageCount + 1 > INT32_MAX) break;
        const int64_t firstIndex = e * ExtentPageCount;
        if (e % ExtentsPerPFSPage == 0 && e / ExtentsPerPFSPage == int64_t(PFSPageMap.size())) {
            PFM.Header.SetPFSPageCount(PFM.Header.PFSPageCount() + 1);
            // New map bytes start with every page free, and the bits of the map pages themselves
            // are cleared next.
            PFS.resize(PFS.size() + size_t(PFSBytesPerPage), 0xFF);
            PFSPageMap.push_back(int32_t(firstIndex + 1));
            D.PFS.push_back(1);
            SetBit(PFS, firstIndex, false);
            if (e % ExtentsPerGAMPage == 0 && e / ExtentsPerGAMPage == int64_t(GAMPageMap.size())) {
                PFM.Header.SetGAMPageCount(PFM.Header.GAMPageCount() + 1);
                GAM.resize(GAM.size() + size_t(GAMBytesPerPage), 0xFF);
                SGAM.resize(SGAM.size() + size_t(GAMBytesPerPage), 0x00);
                // Index firstIndex + 1 is the GAM page and firstIndex + 2 the SGAM page, since
                // indexes are one below page numbers.
                SetBit(PFS, firstIndex + 1, false);
                SetBit(PFS, firstIndex + 2, false);
                FlagPFSPage(firstIndex + 2, D);
                GAMPageMap.push_back(int32_t(firstIndex + 2));
                D.GAM.push_back(1);
            }
        }
        ++ExtentCount;
        ++added;
        // A new extent's bits start at free but it is not counted yet.
        SetBit(GAM, e, false);
        SetBit(SGAM, e, false);
        const int32_t free = FreePagesInExtent(int32_t(e));
        if (free == ExtentPageCount) {
            SetBit(GAM, e, true);
            ++FreeExtentCount;
        } else if (free > 0) {
            SetBit(SGAM, e, true);
            ++MixedExtentCount;
        }
        const size_t k = size_t(GAMPageIndex(e));
        if (k < D.GAM.size()) D.GAM[k] = 1;
        // For a uniform request only a completely free extent helps. In an empty container with 8
        // pages per extent the maps take pages 1 to 3: a mixed request gains 5 pages from the
        // first extent, while a uniform one gains none and goes on to the next.
        gained += Uniform ? (free == ExtentPageCount ? free : 0) : free;
    }
    return added;
}

// Tries the extent of Hint first, then a scan of the existing extents, then growth. The caller
// gets either Count pages with the maps saved, or an empty list and false; inconsistent maps and
// failed writes raise. Held is the number of pages the file already has. Uniform limits the scan
// to free extents, but the hint's extent gives any free page it has.
bool TFreeSpaceManager::GetPages(int32_t Count, int32_t Hint, bool Uniform, TIntegerArray& Pages, int64_t Held) {
    Pages.clear();
    if (Count <= 0) return true;
    // Kept from before any change, for the case that writing the maps fails at the end.
    const int32_t startPFS = PFM.Header.PFSPageCount(), startGAM = PFM.Header.GAMPageCount();
    Dirty D;
    D.PFS.assign(PFSPageMap.size(), 0);
    D.GAM.assign(GAMPageMap.size(), 0);

    auto takeHint = [&] {
        if (Hint < 1) return;
        // With 8 pages per extent, Hint 9 leads to extent 8 / 8 = 1. A hint one past the last
        // extent is ignored.
        const int64_t hintExtent = (int64_t(Hint) - 1) / ExtentPageCount;
        if (hintExtent < ExtentCount) TakeFromExtent(int32_t(hintExtent), Count, Pages, D);
    };
    // Returns the extent behind the last one visited. Extents without a suitable bit are passed
    // over without looking at their pages.
    auto scan = [&](int32_t from) {
        int32_t e = from;
        for (; e < ExtentCount && int32_t(Pages.size()) < Count; ++e)
            if (GetBit(GAM, e) || (!Uniform && GetBit(SGAM, e))) TakeFromExtent(e, Count, Pages, D);
        return e;
    };
    const bool anyFree =
        (Uniform && FreeExtentCount > 0) || (!Uniform && (MixedExtentCount > 0 || FreeExtentCount > 0));
    // For a large file a journaled container hands out pages that were free
    // at the last commit first, and then grows rather than reuse pages
    // given back since (whose old contents a commit would have to save and
    // write twice), as long as the growth of this commit stays below the
    // size the container had at the last one: a large file made anew is
    // written once, and the container at most doubles from one commit to the
    // next. Saving a few pages costs less than growing for them.
    constexpr int32_t kPreferFrom = 16;
    // A file with 12 pages that asks for 4 more reaches 16 and counts as large; a smaller one
    // takes freed pages as it finds them.
    Avoid = Held + Count >= kPreferFrom && PFM.Journaled() && PFM.AnyFreedSinceCommit();
    // After a commit the pages freed before it may be used like others, so the remembered
    // positions are out of date.
    if (Avoid && AvoidCommit != PFM.CommitCount()) {
        AvoidCommit = PFM.CommitCount();
        AvoidFrom[0] = AvoidFrom[1] = 0;
    }
    // Uniform and mixed requests pass over different extents, so each kind remembers its own
    // position.
    int32_t& avoidFrom = AvoidFrom[Uniform ? 1 : 0];
    takeHint();
    int32_t stop = ExtentCount;
    if (anyFree) stop = scan(Avoid ? avoidFrom : 0);
    if (Avoid) {
        // A scan that came up short has tried every extent, so the next one can start at the end.
        // Otherwise it resumes at the last extent visited, which may still have free pages.
        avoidFrom = int32_t(Pages.size()) < Count ? ExtentCount : std::max(stop - 1, 0);
        Avoid = false;
        const int64_t grown = int64_t(PFM.Header.TotalPageCount()) - PFM.CommittedPageCount();
        const int64_t needed = Count - int64_t(Pages.size());
        // With 1,000 pages at the last commit and 1,900 now, a need of 100 more still grows the
        // container, while a need of 150 would make the growth 1,050 and goes back to the freed
        // pages first.
        if (needed > 0 && grown + needed > PFM.CommittedPageCount()) {
            takeHint();
            if (anyFree) stop = scan(0);
        }
    }

    int64_t newTotal = PFM.Header.TotalPageCount();
    if (int32_t(Pages.size()) < Count) {
        // Everything AddExtents changes is put back when the file cannot grow.
        const auto pfs = PFS, gam = GAM, sgam = SGAM;
        const auto pfsMap = PFSPageMap, gamMap = GAMPageMap;
        const int32_t freeCount = FreeExtentCount, mixedCount = MixedExtentCount, extents = ExtentCount;
        const int32_t pfsPages = PFM.Header.PFSPageCount(), gamPages = PFM.Header.GAMPageCount();
        const auto dirty = D;
        auto rollback = [&] {
            // The maps go back first; the pages taken by the hint and the scan are then freed one
            // by one in the restored maps, which were copied after those pages had been taken.
            PFS = pfs, GAM = gam, SGAM = sgam, PFSPageMap = pfsMap, GAMPageMap = gamMap;
            // Map pages no longer counted are written whole if they come again.
            for (auto [written, count] : {std::pair{&PFSWritten, pfsMap.size()}, std::pair{&GAMWritten, gamMap.size()},
                                          std::pair{&SGAMWritten, gamMap.size()}})
                if (written->InStep.size() > count) written->InStep.resize(count);
            FreeExtentCount = freeCount, MixedExtentCount = mixedCount, ExtentCount = extents;
            PFM.Header.SetPFSPageCount(pfsPages);
            PFM.Header.SetGAMPageCount(gamPages);
            D = dirty;
            // Give back what the hint and the scan took before.
            for (int32_t p : Pages) {
                SetBit(PFS, int64_t(p) - 1, true);
                SetExtentState(int32_t((int64_t(p) - 1) / ExtentPageCount), D);
            }
            Pages.clear();
        };
        const int32_t added = AddExtents(Count - int32_t(Pages.size()), Uniform, D);
        if (added == 0) {
            rollback();
            // No room for another extent in 32-bit page numbers is an ordinary refusal; adding
            // none for any other reason is an internal error.
            if (int64_t(ExtentCount + 1) * ExtentPageCount + 1 > INT32_MAX) return false;
            Fail("TFreeSpaceManager.GetPages - AddExtents does not append any extents.");
        }
        // The container grows by complete extents, even if the request uses only some of their
        // pages.
        newTotal = std::max<int64_t>(newTotal, 1 + int64_t(ExtentCount) * ExtentPageCount);
        // Extents before stop have been tried already. The new ones start at extents, so neither
        // group is missed.
        scan(std::min(stop, extents));
        if (int32_t(Pages.size()) < Count) {
            rollback();
            Fail("TFreeSpaceManager.GetPages - AddExtents appends too small pages.");
        }
        if (!Pages.empty()) newTotal = std::max<int64_t>(newTotal, *std::max_element(Pages.begin(), Pages.end()) + 1);
        // Grow the file, write the new map pages, and only then let the header
        // count them: a crash in between leaves the old header valid.
        try {
            const int64_t size = newTotal * PFM.Header.PageSize();
            if (PFM.GetStorage().GetSize() < size) PFM.GetStorage().SetSize(size);
            if (PFM.GetStorage().GetSize() < size) {
                rollback();
                return false;
            }
        } catch (...) {
            // A storage that raises while growing is treated like one that stays too small: the
            // maps go back and the caller sees false.
            rollback();
            return false;
        }
    } else if (!Pages.empty()) {
        newTotal = std::max<int64_t>(newTotal, *std::max_element(Pages.begin(), Pages.end()) + 1);
        if (newTotal > PFM.Header.TotalPageCount() &&
            !PFM.AddPages(int32_t(newTotal - PFM.Header.TotalPageCount()))) {
            // The maps were changed in memory only, so setting the bits again is enough to undo
            // the request.
            for (int32_t p : Pages) {
                SetBit(PFS, int64_t(p) - 1, true);
                SetExtentState(int32_t((int64_t(p) - 1) / ExtentPageCount), D);
            }
            Pages.clear();
            return false;
        }
    }
    const int32_t oldTotal = PFM.Header.TotalPageCount();
    PFM.Header.SetTotalPageCount(int32_t(newTotal));  // lets the map pages be written
    try {
        SaveGAM(D.GAM);
        SavePFS(D.PFS);
    } catch (...) {
        // The header must never count map pages that may not be on disk;
        // after this the header is not written again.
        PFM.Header.SetTotalPageCount(oldTotal);
        PFM.Header.SetPFSPageCount(startPFS);
        PFM.Header.SetGAMPageCount(startGAM);
        PFM.HeaderFrozen = true;
        throw;
    }
    // New map pages come only with new extents, and those raise the total. An unchanged total
    // therefore means that no header count changed.
    if (newTotal != oldTotal) PFM.SaveHeader();
    return true;
}

// The caller must have removed every reference to the pages first, as they can be handed out again
// at once. Numbers outside the container and map pages are passed over without an error. The
// container keeps its size.
void TFreeSpaceManager::FreePages(const TIntegerArray& Pages) {
    Dirty D;
    D.PFS.assign(PFSPageMap.size(), 0);
    D.GAM.assign(GAMPageMap.size(), 0);
    std::vector<int32_t> extents;
    for (int32_t p : Pages) {
        if (p < 1 || p >= PFM.Header.TotalPageCount() || IsMapPage(p)) continue;
        const int64_t i = int64_t(p) - 1;
        // Pages of an incomplete last extent have no extent state to update.
        if (i / ExtentPageCount >= ExtentCount) continue;
        SetBit(PFS, i, true);
        FlagPFSPage(i, D);
        PFM.PageFreed(p);
        // A changed count tells TUserFilePageMapManager that its kept copies of map pages may be
        // out of date, as a freed page can come back with another use.
        ++Frees;
        extents.push_back(int32_t(i / ExtentPageCount));
    }
    // Several pages often share an extent; each extent is then brought up to date once.
    std::sort(extents.begin(), extents.end());
    extents.erase(std::unique(extents.begin(), extents.end()), extents.end());
    for (int32_t e : extents) SetExtentState(e, D);
    SaveGAM(D.GAM);
    SavePFS(D.PFS);
}

// ---------------------------------------------------------------- directory entries

int32_t TDIRItem::FirstMapPageNo() const { return int32_t(rtl::GetLE32(Raw)); }
// An entry is kept in its disk form, with little-endian numbers at fixed offsets, so writing it to
// a directory page is a plain copy and two entries can be compared byte by byte.
void TDIRItem::SetFirstMapPageNo(int32_t v) { rtl::PutLE32(Raw, uint32_t(v)); }
int64_t TDIRItem::Size() const { return GetI64(4); }
void TDIRItem::SetSize(int64_t v) { SetI64(4, v); }
int32_t TDIRItem::Attributes() const { return int32_t(rtl::GetLE32(Raw + 36)); }
void TDIRItem::SetAttributes(int32_t v) { rtl::PutLE32(Raw + 36, uint32_t(v)); }
int32_t TDIRItem::ParentID() const { return int32_t(rtl::GetLE32(Raw + 40)); }
void TDIRItem::SetParentID(int32_t v) { rtl::PutLE32(Raw + 40, uint32_t(v)); }
int64_t TDIRItem::GetI64(int Offset) const { return int64_t(rtl::GetLE64(Raw + Offset)); }
void TDIRItem::SetI64(int Offset, int64_t v) { rtl::PutLE64(Raw + Offset, uint64_t(v)); }

TESFSPasswordBlock TDIRItem::PasswordBlock() const {
    TESFSPasswordBlock b;
    std::memcpy(b.Bytes, Raw + 48, ESFS_PASSWORD_BLOCK_SIZE);
    return b;
}
void TDIRItem::SetPasswordBlock(const TESFSPasswordBlock& Block) {
    std::memcpy(Raw + 48, Block.Bytes, ESFS_PASSWORD_BLOCK_SIZE);
}

// The search for the NUL is bounded by the name field, so even an unterminated name cannot run
// past it.
std::string TDIRItem::Name() const {
    const char* p = reinterpret_cast<const char*>(Raw + 224);
    return std::string(p, strnlen(p, ESFS_MAX_NAME + 1));
}

void ClearItem(TDIRItem& Item) { std::memset(Item.Raw, 0, sizeof Item.Raw); }

// The field is cleared first, so nothing of a longer old name stays behind and equal names give
// equal bytes. A name longer than ESFS_MAX_NAME bytes is cut, and ResolvePath cuts path parts the
// same way, so the entry is found again.
void SetItemName(const std::string& Name, TDIRItem& Item) {
    std::memset(Item.Raw + 224, 0, ESFS_MAX_NAME + 1);
    std::memcpy(Item.Raw + 224, Name.data(), std::min<size_t>(Name.size(), ESFS_MAX_NAME));
}

int64_t GetFileTimeAt(std::time_t Now) {
    // mktime checks the zone file on every call (a stat each time); every
    // write of a file asks for the time, so the answer for one second is kept
    // until the second or the zone setting changes.
    struct TLast {
        std::time_t Second = 0;
        int64_t FileTime = 0;
        bool Valid = false;
        bool HasZone = false;
        std::string Zone;
    };
    thread_local TLast last;
    const char* zone = std::getenv("TZ");
    // A zone variable that is unset differs from one that is empty, so both the presence and the
    // text are compared.
    if (last.Valid && last.Second == Now && last.HasZone == (zone != nullptr) && (!zone || last.Zone == zone))
        return last.FileTime;
    tzset();  // localtime_r alone would not see a zone changed since the last mktime
    std::tm local{};
    std::time_t now = Now;
    localtime_r(&now, &local);
    local.tm_sec &= ~1;  // DOS times have 2-second resolution
    // Lets mktime work out for itself whether daylight saving time applies.
    local.tm_isdst = -1;
    std::time_t back = mktime(&local);
    // If mktime cannot convert the time, the seconds since 1970 are rounded down to an even number
    // instead.
    if (back == std::time_t(-1)) back = now & ~std::time_t(1);
    last.Second = Now;
    // File times count steps of 100 nanoseconds from the year 1601, which is 11,644,473,600
    // seconds before 1970. Time 1 is first rounded to 0 and so becomes 116,444,736,000,000,000.
    last.FileTime = (int64_t(back) + 11644473600LL) * 10000000LL;
    last.HasZone = zone != nullptr;
    last.Zone = zone ? zone : "";
    last.Valid = true;
    return last.FileTime;
}

namespace {
// Constant-initialised: no start-up order to worry about.
constinit std::atomic<TFileClock> g_fileClock{nullptr};
}  // namespace

// The clock set by SetFileClock wins; without one the system time is used.
int64_t GetNowFileTime() {
    const TFileClock clock = g_fileClock.load(std::memory_order_acquire);
    return GetFileTimeAt(clock ? clock() : std::time(nullptr));
}

// Returns the clock that was set before, so it can be restored; a null pointer goes back to the
// system time.
TFileClock SetFileClock(TFileClock Clock) { return g_fileClock.exchange(Clock, std::memory_order_acq_rel); }

namespace {

int32_t FileTimeToDosDateTime(int64_t FileTime) {
    const int64_t secs = FileTime / 10000000LL - 11644473600LL;
    if (secs < 315532800LL || secs > 4354819200LL) return 0;  // outside 1980..2107
    std::time_t t = std::time_t(secs);
    std::tm local{};
    // Tested again in local time: just after the start of 1980 in UTC it can still be 1979 in the
    // local zone.
    if (!localtime_r(&t, &local) || local.tm_year < 80) return 0;
    // The year from 1980 starts at bit 9, the month at bit 5 and the day at bit 0: 1 January 1980
    // gives 0 + 32 + 1 = 33. The time packs hours, minutes and half seconds likewise, and the date
    // forms the upper 16 bits.
    const uint32_t date = uint32_t(local.tm_year - 80) << 9 | uint32_t(local.tm_mon + 1) << 5 | uint32_t(local.tm_mday);
    const uint32_t time = uint32_t(local.tm_hour) << 11 | uint32_t(local.tm_min) << 5 | uint32_t(local.tm_sec / 2);
    return int32_t(date << 16 | time);
}

bool MatchFrom(const std::string& N, size_t ni, const std::string& M, size_t mi, bool IgnoreCase) {
    while (true) {
        // A star at the end matches whatever is left, even nothing, so "a*" fits "a".
        if (mi + 1 == M.size() && M[mi] == '*') return true;
        if (mi == M.size()) return ni == N.size();
        if (ni == N.size()) return false;
        const char c = M[mi];
        if (c == '*') {
            // A star in the middle tries each remaining position in turn. For "data.old.dat" and
            // "*.dat" the first dot fails at the letter behind it and the second one matches.
            for (size_t k = ni; k < N.size(); ++k)
                if (MatchFrom(N, k, M, mi + 1, IgnoreCase)) return true;
            return false;
        }
        const bool same = c == '?' || c == N[ni] || (IgnoreCase && FoldLetter(c) == FoldLetter(N[ni]));
        if (!same) return false;
        ++ni;
        ++mi;
    }
}

}  // namespace

bool MatchesMask(const std::string& Name, const std::string& Mask, bool IgnoreCase) {
    // This mask stands for every name, also for one without a dot, which a literal match would
    // leave out.
    if (Mask == "*.*") return true;
    return MatchFrom(Name, 0, Mask, 0, IgnoreCase);
}

// Splits at the last separator that is not the final character, and drops one at the end: "\a\b\"
// gives folder "\a" and name "b". For "\a" the folder is empty, which callers resolve to the root;
// a path without a folder part returns false.
bool SplitPath(const std::string& Path, std::string& Folder, std::string& Name) {
    if (Path.size() < 2) return false;
    size_t split = std::string::npos;
    for (size_t i = 0; i + 1 < Path.size(); ++i)
        if (IsSeparator(Path[i])) split = i;
    if (split == std::string::npos) return false;
    Folder = Path.substr(0, split);
    Name = Path.substr(split + 1);
    if (!Name.empty() && IsSeparator(Name.back())) Name.pop_back();
    return true;
}

// The order of NameIndex rests on this comparison, so every search in it has to use the same one.
int CompareNames(const std::string& A, const std::string& B) { return CollateStrIComp(A, B); }

// ---------------------------------------------------------------- TDIRArray

TDIRArray::TDIRArray(int32_t ItemsPerPage) : GrowStep(ItemsPerPage) {}

// Zero empties the table with its indexes and open searches. Any other size below the present
// count is refused, since entry numbers must stay valid.
void TDIRArray::SetSize(int32_t N) {
    if (N == 0) {
        SearchLists.clear();
        Items.clear();
        NameIndex.clear();
        ParentIndex.clear();
        return;
    }
    if (N < Count())
        Fail("TDIRArray.SetSize - newSize < itemCount error.  newSize = " + rtl::IntToStr(N) +
             " itemCount = " + rtl::IntToStr(Count()));
    Items.resize(size_t(N));
}

// NameIndex holds entry numbers sorted by name. Equal names from different folders stand next to
// each other, so callers start here and walk on while the name is the same.
size_t TDIRArray::NameLowerBound(const std::string& Name) const {
    return size_t(std::lower_bound(NameIndex.begin(), NameIndex.end(), Name,
                                   [this](int32_t n, const std::string& key) {
                                       return CompareNames(Items[size_t(n)].Name(), key) < 0;
                                   }) -
                  NameIndex.begin());
}

// Sorted by folder number in the same manner; entries of the root, with parent -1, come first.
size_t TDIRArray::ParentLowerBound(int32_t Parent) const {
    return size_t(std::lower_bound(ParentIndex.begin(), ParentIndex.end(), Parent,
                                   [this](int32_t n, int32_t key) { return Items[size_t(n)].ParentID() < key; }) -
                  ParentIndex.begin());
}

// A deleted entry keeps its number but appears in neither index, so searches do not see it.
void TDIRArray::Add(const TDIRItem& Item) {
    const int32_t n = Count();
    Items.push_back(Item);
    if (Item.Deleted()) return;
    NameIndex.insert(NameIndex.begin() + ptrdiff_t(NameLowerBound(Item.Name())), n);
    ParentIndex.insert(ParentIndex.begin() + ptrdiff_t(ParentLowerBound(Item.ParentID())), n);
}

void TDIRArray::ReadItem(int32_t N, TDIRItem& Item) const {
    if (N < 0 || N >= Count()) Fail("TDIRArray.ReadItem - invalid itemNo = " + rtl::IntToStr(N));
    Item = Items[size_t(N)];
}

void TDIRArray::UpdateItem(const TDIRItem& Item, int32_t N) {
    if (N < 0 || N >= Count()) Fail("TDIRArray.UpdateItem - invalid itemNo = " + rtl::IntToStr(N));
    // An entry that keeps its name and folder (a file's new size or write
    // time) keeps its places in both orders; the names compare in place.
    const TDIRItem& kept = Items[size_t(N)];
    if (kept.Deleted() == Item.Deleted() &&
        (Item.Deleted() ||
         (kept.ParentID() == Item.ParentID() &&
          std::strncmp(reinterpret_cast<const char*>(kept.Raw + 224), reinterpret_cast<const char*>(Item.Raw + 224),
                       ESFS_MAX_NAME + 1) == 0))) {
        Items[size_t(N)] = Item;
        return;
    }
    // A copy, because the old values are still needed for messages and searches while the entry is
    // being moved.
    const TDIRItem old = Items[size_t(N)];
    if (!old.Deleted()) {
        const std::string oldName = old.Name();
        size_t i = NameLowerBound(oldName);
        // Entries of other folders may have the same name, so the walk goes on until it meets this
        // very entry number.
        while (i < NameIndex.size() && NameIndex[i] != N &&
               CompareNames(Items[size_t(NameIndex[i])].Name(), oldName) == 0)
            ++i;
        if (i >= NameIndex.size() || NameIndex[i] != N)
            Fail("TDIRArray.UpdateItem - old name position not found. Position = " + rtl::IntToStr(N) +
                 ", ItemCount = " + rtl::IntToStr(Count()) +
                 ", FileName = " + rtl::AnsiQuotedStr(oldName, '"'));
        NameIndex.erase(NameIndex.begin() + ptrdiff_t(i));
        size_t j = ParentLowerBound(old.ParentID());
        while (j < ParentIndex.size() && ParentIndex[j] != N && Items[size_t(ParentIndex[j])].ParentID() == old.ParentID())
            ++j;
        if (j >= ParentIndex.size() || ParentIndex[j] != N)
            Fail("TDIRArray.UpdateItem - old parentID position not found. Position = " + rtl::IntToStr(N) +
                 ", ItemCount = " + rtl::IntToStr(Count()) + ", ParentID = " + rtl::IntToStr(old.ParentID()));
        ParentIndex.erase(ParentIndex.begin() + ptrdiff_t(j));
    }
    // Replaced only when the entry is out of both indexes: the binary searches read names and
    // folders through Items, and a changed entry in its old place would break their order.
    Items[size_t(N)] = Item;
    if (!Item.Deleted()) {
        NameIndex.insert(NameIndex.begin() + ptrdiff_t(NameLowerBound(Item.Name())), N);
        ParentIndex.insert(ParentIndex.begin() + ptrdiff_t(ParentLowerBound(Item.ParentID())), N);
    }
}

int32_t TDIRArray::FindChild(int32_t Folder, const std::string& Name) const {
    for (size_t i = NameLowerBound(Name);
         i < NameIndex.size() && CompareNames(Items[size_t(NameIndex[i])].Name(), Name) == 0; ++i)
        if (Items[size_t(NameIndex[i])].ParentID() == Folder) return NameIndex[i];
    return -1;
}

// The indexes hold no deleted entries, so the first hit decides.
bool TDIRArray::HasLiveChildren(int32_t Folder) const {
    const size_t i = ParentLowerBound(Folder);
    return i < ParentIndex.size() && Items[size_t(ParentIndex[i])].ParentID() == Folder;
}

// Walks the path part by part and returns an entry number, or -1 for the root. A malformed path or
// a name found in no folder gives -2, a name that exists only in other folders -3. "\a\b" has an
// empty first part, which moves to the root; then "a" is looked up there and "b" inside it.
int32_t TDIRArray::ResolvePath(int32_t Folder, const std::string& Path) const {
    int32_t current = Folder;
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t end = start;
        while (end < Path.size() && !IsSeparator(Path[end])) ++end;
        std::string part = Path.substr(start, end - start);
        if (part.empty()) {
            // An empty part is allowed only at the start, so doubled separators are an error.
            if (!first) return -2;
            current = -1;
        } else if (part == "..") {
            if (current >= Count()) return -3;
            if (current >= 0) current = Items[size_t(current)].ParentID();  // the root is its own parent
        } else {
            // Cut to the length that SetItemName stores, so an overlong name still finds its
            // entry.
            if (part.size() > size_t(ESFS_MAX_NAME)) part.resize(ESFS_MAX_NAME);
            size_t i = NameLowerBound(part);
            if (i >= NameIndex.size() || CompareNames(Items[size_t(NameIndex[i])].Name(), part) != 0) return -2;
            int32_t found = -1;
            for (; i < NameIndex.size() && CompareNames(Items[size_t(NameIndex[i])].Name(), part) == 0; ++i)
                if (Items[size_t(NameIndex[i])].ParentID() == current) {
                    found = NameIndex[i];
                    break;
                }
            if (found < 0) return -3;
            current = found;
        }
        first = false;
        if (end >= Path.size()) break;
        start = end + 1;
        if (start == Path.size()) return -2;  // a trailing separator
    }
    return current;
}

int32_t TDIRArray::FindPath(const std::string& Path, int32_t Folder) const {
    if (Folder < -1 || Folder >= Count()) return -2;
    // The bare root is handled here because ResolvePath would take its separator for a trailing
    // one.
    if (Path == "\\" || Path == "/") return -1;
    return ResolvePath(Folder, Path);
}

void TDIRArray::FillSearchRec(int32_t N, TESFSSearchRec& SR) const {
    const TDIRItem& it = Items[size_t(N)];
    SR.Attr = it.Attributes();
    SR.Time = FileTimeToDosDateTime(it.WriteTime());
    SR.Size = int32_t(uint32_t(uint64_t(it.Size())));
    SR.Name = it.Name();
    SR.FindData.FileAttributes = it.Attributes();
    SR.FindData.CreationTime = it.CreationTime();
    SR.FindData.LastAccessTime = it.AccessTime();
    SR.FindData.LastWriteTime = it.WriteTime();
    SR.FindData.FileSizeHigh = 0;
    SR.FindData.FileSizeLow = uint32_t(uint64_t(it.Size()));
    SR.FindData.FileName = SR.Name;
}

// Collects the numbers of all matching entries at once; FindNext then just steps through that
// list. The handle is the list's slot, and a slot emptied by FindClose is used again before the
// array grows.
int32_t TDIRArray::FindFirst(const std::string& Path, int32_t Attr, int32_t Folder, TESFSSearchRec& SR) {
    size_t slot = 0;
    while (slot < SearchLists.size() && SearchLists[slot]) ++slot;
    if (slot == SearchLists.size()) SearchLists.emplace_back();
    SearchLists[slot] = std::make_unique<SearchList>();
    SR.FindHandle = int32_t(slot);
    // Attributes not asked for exclude an entry: Attr 63 excludes nothing, and Attr 16 gives 14,
    // which drops entries that have bit 2, 4 or 8.
    SR.ExcludeAttr = ~Attr & 30;
    auto fail = [&](int32_t code) {
        SearchLists[slot].reset();  // a failed search keeps no slot
        SR.FindHandle = -1;
        return code;
    };

    std::string folderPart, mask;
    int32_t folder = Folder;
    // The folder to search comes from the path if it names one, from the root if the path starts
    // with its sole separator, and else from Folder.
    if (!SplitPath(Path, folderPart, mask)) {
        mask = Path;
        if (!Path.empty() && IsSeparator(Path[0])) folder = -1;
    } else if (!folderPart.empty()) {
        folder = FindPath(folderPart, Folder);
    } else {
        folder = -1;
    }
    // -1 is the root and valid; lower values are errors from FindPath and all become -2.
    if (folder < -1) return fail(-2);
    SearchList& list = *SearchLists[slot];
    for (size_t i = ParentLowerBound(folder);
         i < ParentIndex.size() && Items[size_t(ParentIndex[i])].ParentID() == folder; ++i) {
        const TDIRItem& it = Items[size_t(ParentIndex[i])];
        if ((it.Attributes() & SR.ExcludeAttr) == 0 && MatchesMask(it.Name(), mask, true))
            list.Entries.push_back(ParentIndex[i]);
    }
    if (list.Entries.empty()) return fail(-5);
    FillSearchRec(list.Entries[0], SR);
    return 0;
}

// Returns -5 at the end of the list or for a handle out of range, and -4 for a slot that was
// closed. Reaching the end does not free the slot, so FindClose is still needed.
int32_t TDIRArray::FindNext(TESFSSearchRec& SR) {
    if (SR.FindHandle < 0 || size_t(SR.FindHandle) >= SearchLists.size()) return -5;
    SearchList* list = SearchLists[size_t(SR.FindHandle)].get();
    if (!list) return -4;
    if (++list->Position >= list->Entries.size()) return -5;
    FillSearchRec(list->Entries[list->Position], SR);
    return 0;
}

// Resetting the handle makes a second close harmless, also after a failed search.
void TDIRArray::FindClose(TESFSSearchRec& SR) {
    if (SR.FindHandle >= 0 && size_t(SR.FindHandle) < SearchLists.size())
        SearchLists[size_t(SR.FindHandle)].reset();
    SR.FindHandle = -1;
}

// ---------------------------------------------------------------- TDIRManager

TDIRManager::TDIRManager(TPageFileManager& PageFileManager, TFreeSpaceManager& FreeSpaceManager)
    : ItemsPerPage(PageFileManager.GetPageDataSize() / ESFS_DIR_ITEM_SIZE),
      FSM(FreeSpaceManager),
      DIRPageDataSize(ItemsPerPage * ESFS_DIR_ITEM_SIZE),
      PFM(PageFileManager),
      Table(ItemsPerPage) {
    Load();
}

void TDIRManager::Load() {
    const int32_t pageCount = PFM.Header.DIRPageCount();
    const int32_t itemCount = PFM.Header.DIRItemCount();
    // The pages are put together first, so that entry n can be found at n times the entry size
    // whatever page it lies on.
    std::vector<uint8_t> buffer(size_t(pageCount) * size_t(DIRPageDataSize));
    TESFSPage page;
    PFM.InitPage(page);
    int32_t p = PFM.Header.FirstDIRPage();
    std::set<int32_t> seen;
    for (int32_t i = 0; i < pageCount; ++i) {
        // A chain that repeats a page or leaves the usable pages is damaged.
        if (!FSM.IsUsablePage(p) || seen.count(p) || !PFM.ReadPage(page, p, DIRPageDataSize, "", false, ptDIR))
            Fail("TDIRManager.Load - can not load page, pageNo = " + rtl::IntToStr(p));
        seen.insert(p);
        // DIRPages and DIRHeaders run in parallel in chain order: entry n is on the page at index
        // n / ItemsPerPage of both.
        DIRPages.push_back(p);
        DIRHeaders.push_back(page.Header);
        std::memcpy(buffer.data() + size_t(i) * DIRPageDataSize, page.Data.data(), size_t(DIRPageDataSize));
        p = page.Header.NextPageNo;
    }
    // No file can hold more bytes than all pages of the container together.
    const int64_t maxSize = int64_t(PFM.Header.TotalPageCount()) * PFM.GetPageDataSize();
    for (int32_t n = 0; n < itemCount; ++n) {
        TDIRItem item;
        std::memcpy(item.Raw, buffer.data() + size_t(n) * ESFS_DIR_ITEM_SIZE, ESFS_DIR_ITEM_SIZE);
        item.Raw[224 + ESFS_MAX_NAME] = 0;  // names without a NUL are cut
        if (!item.Deleted()) {
            const int32_t parent = item.ParentID();
            const int32_t first = item.FirstMapPageNo();
            // The parent must be another entry or -1 for the root. A file without a map page must
            // be empty, as it has nowhere to keep data.
            const bool ok = parent >= -1 && parent < itemCount && parent != n && item.Size() >= 0 &&
                            item.Size() <= maxSize && (first == -1 || FSM.IsUsablePage(first)) &&
                            (first != -1 || item.Size() == 0);
            if (!ok) Fail("TDIRManager.Load - invalid directory entry, itemNo = " + rtl::IntToStr(n));
        }
        // Deleted entries are added as well, since the position in the table is the entry number
        // that parents refer to.
        Table.Add(item);
        OpenCounts.push_back(0);
    }
}

int32_t TDIRManager::FindItem(const std::string& Path) const { return Table.FindPath(Path, CurrentFolder); }

void TDIRManager::ReadItem(int32_t N, TDIRItem& Item) const { Table.ReadItem(N, Item); }

// Writes one directory page from the table, not from the disk. The table must already hold the new
// state, and DIRPages must have the page's number.
void TDIRManager::WriteDIRPage(int32_t PageIndex, bool NewPage, const char* Caller) {
    const int32_t p = DIRPages[size_t(PageIndex)];
    // The page's data is built anew (the write enciphers it in place): the
    // entries, then zeros up to the written size, each byte set once.
    TESFSPage& page = DIRPage;
    page.Data.resize(size_t(DIRPageDataSize));
    // An existing page keeps its link to the next one, which is stored only in its header.
    page.Header = NewPage ? TESFSPageHeader() : DIRHeaders[size_t(PageIndex)];
    page.Header.PageType = ptDIR;
    page.Header.EncryptionType = PFM.Header.Encrypted() ? 1 : 0;
    page.Header.ChecksumKind = 0;
    int32_t k = 0;
    for (; k < ItemsPerPage; ++k) {
        // With 8 entries to a page, page index 2 holds entries 16 to 23; the last page may be
        // filled in part.
        const int32_t n = PageIndex * ItemsPerPage + k;
        if (n >= Table.Count()) break;
        std::memcpy(page.Data.data() + size_t(k) * ESFS_DIR_ITEM_SIZE, Table.At(n).Raw, ESFS_DIR_ITEM_SIZE);
    }
    std::fill(page.Data.begin() + ptrdiff_t(k) * ESFS_DIR_ITEM_SIZE, page.Data.end(), 0);
    // Marked before the write and cleared after it. If the write raises, the page stays marked, so
    // WriteItem does not skip it and PatchItem does not touch it.
    Unsaved.insert(PageIndex);
    if (InStep.size() < DIRPages.size()) InStep.resize(DIRPages.size(), false);
    InStep[size_t(PageIndex)] = false;
    if (!PFM.WritePage(page, p, DIRPageDataSize, ""))
        Fail(std::string("TDIRManager.") + Caller + " - can not save page, pageNo = " + rtl::IntToStr(p));
    Unsaved.erase(PageIndex);
    DIRHeaders[size_t(PageIndex)] = page.Header;
    InStep[size_t(PageIndex)] = true;
}

bool TDIRManager::PatchItem(int32_t N, const TDIRItem& Was) {
    // Enciphered pages change whole with any byte; a plain container writes
    // each page with one call, so that a crash cannot tear it.
    const int32_t index = N / ItemsPerPage;
    // False asks the caller for a whole page write. A part is written only if the page on disk is
    // known to match the table except for this one entry.
    if (!ESFSPatchWrites() || !PFM.Journaled() || PFM.Header.Encrypted() ||
        size_t(index) >= InStep.size() || !InStep[size_t(index)] || Unsaved.count(index) != 0)
        return false;
    // The words of the entry that differ (entries start at multiples of 4
    // in the page's data, as the checksum takes its words).
    const TWordPatch patch =
        PatchWords(DIRHeaders[size_t(index)].Checksum, Was.Raw, Table.At(N).Raw, ESFS_DIR_ITEM_SIZE);
    TESFSPageHeader header = DIRHeaders[size_t(index)];
    header.Checksum = patch.Checksum;
    const int32_t p = DIRPages[size_t(index)];
    // The page's entries up to this one (the write goes from the page's start).
    DIRPage.Data.resize(size_t(DIRPageDataSize));
    // For entry 18 with 8 to a page, entries 16 to 18 are copied and the write ends at the last
    // changed word of the third.
    for (int32_t k = 0; k <= N % ItemsPerPage; ++k)
        std::memcpy(DIRPage.Data.data() + size_t(k) * ESFS_DIR_ITEM_SIZE, Table.At(index * ItemsPerPage + k).Raw,
                    ESFS_DIR_ITEM_SIZE);
    // A write that fails leaves the page unknown: written whole next time.
    bool ok = false;
    try {
        ok = PFM.PatchPageHead(p, header, DIRPage.Data.data(), (N % ItemsPerPage) * ESFS_DIR_ITEM_SIZE + patch.To);
    } catch (...) {
        Unsaved.insert(index);
        InStep[size_t(index)] = false;
        throw;
    }
    if (!ok) {
        Unsaved.insert(index);
        InStep[size_t(index)] = false;
        Fail("TDIRManager.WriteItem - can not save page, pageNo = " + rtl::IntToStr(p));
    }
    // Remembered after the write succeeded; its checksum is the start for the next patch.
    DIRHeaders[size_t(index)] = header;
    return true;
}

void TDIRManager::WriteItem(int32_t N, const TDIRItem& Item) {
    // An entry written again as it is (a file written twice within the two
    // seconds of its write time) leaves its page as it is on the disk.
    const bool inRange = N >= 0 && N < Table.Count();
    // The old entry is copied before the table changes, since PatchItem needs both versions to
    // find the difference.
    TDIRItem was;
    if (inRange) was = Table.At(N);
    const bool same = inRange && std::memcmp(was.Raw, Item.Raw, ESFS_DIR_ITEM_SIZE) == 0;
    // An entry number out of range raises here, before the open counts are touched.
    Table.UpdateItem(Item, N);
    // A deleted entry can be given to another file, which must not inherit the number of opens.
    if (Item.Deleted()) OpenCounts[size_t(N)] = 0;
    // Even an unchanged entry has to be written if an earlier write of its page failed.
    if (same && Unsaved.count(N / ItemsPerPage) == 0) return;
    if (!same && PatchItem(N, was)) return;
    WriteDIRPage(N / ItemsPerPage, false, "WriteItem");
}

bool TDIRManager::AddItem(const TDIRItem& Item) {
    LastError = 0;
    // A deleted entry is used first: neither the page count nor the header changes then.
    for (int32_t n = 0; n < Table.Count(); ++n)
        if (Table.At(n).Deleted()) {
            WriteItem(n, Item);
            LastAdded = n;
            return true;
        }
    const int32_t n = Table.Count();
    // A further page is needed when every place on the present ones is counted: 3 pages of 8
    // entries and 24 items.
    const bool newPage = int64_t(PFM.Header.DIRPageCount()) * ItemsPerPage == PFM.Header.DIRItemCount();
    if (newPage) {
        TIntegerArray pages;
        // Asks for a page near the last directory page; beyond DIRUniformThreshold pages the
        // directory takes from free extents.
        const int32_t hint = DIRPages.empty() ? 1 : DIRPages.back();
        if (!FSM.GetPages(1, hint, PFM.Header.DIRPageCount() > DIRUniformThreshold, pages)) {
            LastError = esfsNoSpace;
            return false;
        }
        // Nothing was changed up to this point, so a refusal for lack of space leaves the
        // directory as it was.
        DIRPages.push_back(pages[0]);
        DIRHeaders.emplace_back();
    }
    Table.Add(Item);
    OpenCounts.push_back(0);
    // The page is complete on disk before anything links to it or counts it.
    WriteDIRPage(n / ItemsPerPage, newPage, "AddItem");
    if (newPage) {
        const int32_t p = DIRPages.back();
        if (DIRPages.size() == 1) {
            PFM.Header.SetFirstDIRPage(p);
        } else {
            const int32_t last = DIRPages[DIRPages.size() - 2];
            TESFSPage page;
            PFM.InitPage(page);
            // Size 0 reads and writes the header alone: the old page's data and checksum stay, and
            // only its link changes.
            if (!PFM.ReadPage(page, last, 0, "", false))
                Fail("TDIRManager.AddItem - can not load last page, pageNo = " + rtl::IntToStr(last));
            page.Header.NextPageNo = p;
            if (!PFM.WritePage(page, last, 0, ""))
                Fail("TDIRManager.AddItem - can not save last page, pageNo = " + rtl::IntToStr(last));
            // The copy must carry the new link, or the next write of that page would cut off the
            // chain.
            DIRHeaders[DIRHeaders.size() - 2] = page.Header;
        }
        PFM.Header.SetDIRPageCount(PFM.Header.DIRPageCount() + 1);
    }
    // The count goes up last, and the saved header makes the entry part of the directory. Before
    // that, the new page and its link are not followed by Load.
    PFM.Header.SetDIRItemCount(PFM.Header.DIRItemCount() + 1);
    PFM.SaveHeader();
    LastAdded = n;
    return true;
}

// Gives the number of the folder that holds the last part of Path, -1 for the root and less than
// -1 for a path that cannot be used. Name receives the last part.
int32_t TDIRManager::ResolveParent(const std::string& Path, std::string& Name) {
    std::string folder;
    int32_t parent = CurrentFolder;
    if (SplitPath(Path, folder, Name))
        parent = Table.FindPath(folder, CurrentFolder);
    else
        Name = Path;
    if (parent < -1) return parent;
    // Files have entry numbers too, but nothing can be placed inside one.
    if (parent >= 0 && !Table.At(parent).IsFolder()) return -2;
    // A name must be storable and reachable again.
    if (Name.empty() || Name == "." || Name == ".." ||
        std::any_of(Name.begin(), Name.end(), [](char c) { return IsSeparator(c) || c == '\0'; }))
        return -2;
    return parent;
}

// Returns the new entry's number, or -1 if the path is unusable or space has run out. It does not
// look for an existing file of that name, so that check belongs to the caller.
int32_t TDIRManager::CreateFile(const std::string& Path, const std::string& Password, const std::string& Question,
                                const std::string& Answer) {
    LastError = 0;
    if (Path.empty() || Path == "\\" || Path == "/") return -1;
    std::string name;
    const int32_t parent = ResolveParent(Path, name);
    if (parent < -1) return -1;
    TDIRItem item;
    item.SetParentID(parent);
    // A new file has no map page until its first bytes come; Load accepts -1 only together with
    // size 0.
    item.SetFirstMapPageNo(-1);
    item.SetSize(0);
    const int64_t now = GetNowFileTime();
    item.SetCreationTime(now);
    item.SetWriteTime(now);
    item.SetAccessTime(now);
    SetItemName(name, item);
    if (!Password.empty()) {
        item.SetHasPassword(true);
        TESFSPasswordBlock block;
        BuildPasswordBlock(block, Password, Question, Answer);
        item.SetPasswordBlock(block);
    }
    return AddItem(item) ? LastAdded : -1;
}

// A writable container notes the access time at each open. Times are rounded to two seconds, so a
// second open within that span leaves the entry as it is and WriteItem need not write.
int32_t TDIRManager::OpenFile(const std::string& Path) {
    const int32_t n = FindItem(Path);
    if (n < 0 || Table.At(n).IsFolder()) return -1;
    ++OpenCounts[size_t(n)];
    if (!PFM.ReadOnly) {
        TDIRItem item = Table.At(n);
        item.SetAccessTime(GetNowFileTime());
        WriteItem(n, item);
    }
    return n;
}

void TDIRManager::CloseFile(int32_t N) {
    // Extra closes are ignored, so a count does not go below 0.
    if (N >= 0 && N < Table.Count() && OpenCounts[size_t(N)] > 0) --OpenCounts[size_t(N)];
}

int32_t TDIRManager::GetOpenCount(int32_t N) const {
    // -1 for a number that is no entry, as distinct from 0 for a file that is not open.
    if (N < 0 || N >= Table.Count()) return -1;
    return OpenCounts[size_t(N)];
}

bool TDIRManager::RenameFile(const std::string& OldPath, const std::string& NewPath) {
    const int32_t n = FindItem(OldPath);
    // An open file keeps its name.
    if (n < 0 || OpenCounts[size_t(n)] >= 1) return false;
    const int32_t existing = FindItem(NewPath);
    // A new name that leads to the same entry is allowed, which is how a name changes only its
    // letter case.
    if (existing >= 0 && existing != n) return false;
    if (NewPath.empty() || NewPath == "\\" || NewPath == "/") return false;
    std::string folder, name;
    // Missing folders of the new path are created, so a rename can move a file into a folder that
    // did not exist.
    if (SplitPath(NewPath, folder, name) && !folder.empty() && Table.FindPath(folder, CurrentFolder) < -1) {
        if (!ForceDirectories(folder)) return false;
    }
    const int32_t parent = ResolveParent(NewPath, name);
    if (parent < -1) return false;
    // A folder cannot move into its own subtree (the walk is bounded, so a
    // damaged parent cycle cannot hold us).
    for (int32_t p = parent, steps = 0; p >= 0 && steps <= Table.Count(); p = Table.At(p).ParentID(), ++steps)
        if (p == n) return false;
    // One update of the entry and one page write: there is no moment at which
    // the file is only deleted.
    TDIRItem item = Table.At(n);
    item.SetParentID(parent);
    SetItemName(name, item);
    const int64_t now = GetNowFileTime();
    item.SetWriteTime(now);
    item.SetAccessTime(now);
    WriteItem(n, item);
    return true;
}

// Key is changed only on success. A file without a password gets an empty key, which the page
// functions take as the container's own key.
bool TDIRManager::CheckFilePassword(const std::string& Path, const std::string& Password, std::string& Key) {
    const int32_t n = FindItem(Path);
    if (n < 0) return false;
    const TDIRItem& item = Table.At(n);
    if (!item.HasPassword()) {
        Key.clear();
        return true;
    }
    std::string key;
    if (!VerifyPasswordBlock(item.PasswordBlock(), Password, key)) return false;
    Key = key;
    return true;
}

int32_t TDIRManager::FindFirst(const std::string& Path, int32_t Attr, TESFSSearchRec& SearchRec) {
    // A path that starts with a separator counts from the root, any other from the current folder.
    const int32_t folder = (!Path.empty() && IsSeparator(Path[0])) ? -1 : CurrentFolder;
    return Table.FindFirst(Path, Attr, folder, SearchRec);
}

bool TDIRManager::DirectoryExists(const std::string& Path) {
    if (Path == "\\" || Path == "/" || Path == ".") return true;
    TESFSSearchRec sr;
    const bool found = FindFirst(Path, 16, sr) == 0;
    FindClose(sr);
    return found;
}

bool TDIRManager::CreateDirectory(const std::string& Path) {
    if (Path.empty() || Path == "\\" || Path == "/" || DirectoryExists(Path)) return false;
    std::string name;
    const int32_t parent = ResolveParent(Path, name);
    if (parent < -1) return false;
    TDIRItem item;
    item.SetParentID(parent);
    item.SetFirstMapPageNo(-1);
    const int64_t now = GetNowFileTime();
    item.SetCreationTime(now);
    item.SetWriteTime(now);
    item.SetAccessTime(now);
    // The attribute and the folder flag go together: searches see only the attributes, while path
    // checks such as ResolveParent ask for the flag.
    item.SetAttributes(16);
    item.SetFolder(true);
    SetItemName(name, item);
    return AddItem(item);
}

// Creates the folders from the top down: for "\a\b\c" it first makes "\a", then "\a\b", then the
// last. A folder that exists already counts as success. A failure further up raises, and one at
// the last part returns false.
bool TDIRManager::ForceDirectories(const std::string& Path) {
    if (Path.empty()) return false;
    std::string folder, name;
    if (SplitPath(Path, folder, name) && !folder.empty() && !DirectoryExists(folder)) {
        if (!ForceDirectories(folder)) Fail("TDIRManager.ForceDirectories - ForceDirectories error!");
    }
    if (DirectoryExists(Path)) return true;
    return CreateDirectory(Path);
}

// ---------------------------------------------------------------- TUserFilePageMapManager

TUserFilePageMapManager::TUserFilePageMapManager(TPageFileManager& PageFileManager,
                                                 TFreeSpaceManager& FreeSpaceManager)
    : EntriesPerMapPage(PageFileManager.GetPageDataSize() / 4), PFM(PageFileManager), FSM(FreeSpaceManager) {}

// Size 0 needs no page, and a number too large for 32 bits is held at the maximum.
int32_t TUserFilePageMapManager::PagesForSize(int64_t Size) const {
    const int64_t n = CeilDiv(Size, PFM.GetPageDataSize());
    return n > INT32_MAX ? INT32_MAX : int32_t(n);
}

// Each cache is emptied as a whole above 100 files. The lists are shared, so one in use lives on
// with its holder, and GetMaps reads the others again when they are asked for.
void TUserFilePageMapManager::TrimCaches() {
    if (MapPageCache.size() > 100) MapPageCache.clear();
    if (DataPageCache.size() > 100) DataPageCache.clear();
}

// Both caches are keyed by the first map page. The lists handed out are the cached ones, so a
// change a caller makes to them is seen by every later call for that file.
void TUserFilePageMapManager::GetMaps(TDIRItem& Item, std::shared_ptr<TIntegerArray>& MapPages,
                                      std::shared_ptr<TIntegerArray>& DataPages) {
    const int32_t first = Item.FirstMapPageNo();
    if (first == -1) Fail("TUserFilePageMapManager.GetMaps - Invalid parameter FileRec.FirstMapPageNo");
    auto m = MapPageCache.find(first);
    auto d = DataPageCache.find(first);
    if (m == MapPageCache.end() || d == DataPageCache.end()) {
        // The number of entries to read follows from the size in Item, which therefore has to
        // match the maps on disk when they are not cached.
        const int64_t n = CeilDiv(Item.Size(), PFM.GetPageDataSize());
        const int64_t mCount = CeilDiv(n, EntriesPerMapPage);
        // Checked before any list grows: a file cannot have more pages than the container.
        if (n > PFM.Header.TotalPageCount())
            Fail("TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");
        auto mp = std::make_shared<TIntegerArray>();
        auto dp = std::make_shared<TIntegerArray>();
        if (!FSM.IsUsablePage(first)) Fail("TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");
        // A file of size 0 may still have its map page; it is listed without reading it, as it has
        // no entries to give.
        if (mCount == 0) {
            mp->push_back(first);
        } else {
            TESFSPage page;
            PFM.InitPage(page);
            int32_t p = first;
            for (int64_t i = 0; i < mCount; ++i) {
                if (p == -1 && int64_t(dp->size()) < n)
                    Fail("TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");
                if (!FSM.IsUsablePage(p)) Fail("TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");
                if (!PFM.ReadPage(page, p, -1, "", false, ptUFPM))
                    Fail("TUserFilePageMapManager.GetMaps - Error on reading map page.");
                mp->push_back(p);
                // The last map page is used only in part: with 1,000 entries to a page and 1,500
                // data pages, the second map page gives 500.
                for (int32_t j = 0; j < EntriesPerMapPage && int64_t(dp->size()) < n; ++j) {
                    const int32_t e = int32_t(rtl::GetLE32(page.Data.data() + size_t(j) * 4));
                    if (!FSM.IsUsablePage(e)) Fail("TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");
                    dp->push_back(e);
                }
                p = page.Header.NextPageNo;
            }
            // No page may serve twice, in the chain or among the data pages.
            TIntegerArray all(*mp);
            all.insert(all.end(), dp->begin(), dp->end());
            std::sort(all.begin(), all.end());
            if (std::adjacent_find(all.begin(), all.end()) != all.end())
                Fail("TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");
        }
        // Stored only after the whole chain has passed its checks, so a damaged one is not kept.
        MapPageCache[first] = mp;
        DataPageCache[first] = dp;
        m = MapPageCache.find(first);
        d = DataPageCache.find(first);
    }
    if (d == DataPageCache.end()) Fail("TUserFilePageMapManager.GetMaps - Cannot find user file page map");
    if (m == MapPageCache.end()) Fail("TUserFilePageMapManager.GetMaps - Cannot find UFPM page map");
    if (m->second->empty() || (*m->second)[0] != first)
        Fail("TUserFilePageMapManager.GetMaps - UFPMMap.Items[0] <> FirstMapPageNo");
    MapPages = m->second;
    DataPages = d->second;
}

// Start and Count are positions in MapPages. The list must already hold the next map page, as its
// number is written as the link; the last page gets -1.
void TUserFilePageMapManager::WriteMaps(int32_t Start, int32_t Count, const TIntegerArray& DataPages,
                                        const TIntegerArray& MapPages) {
    // The page's data is built anew each time (the write may encipher it in
    // place): the entries, then zeros, each byte set once.
    TESFSPage& page = MapPage;
    page.Data.resize(size_t(PFM.GetPageDataSize()));
    for (int32_t i = Start; i < Start + Count; ++i) {
        page.Header = TESFSPageHeader();
        page.Header.PageType = ptUFPM;
        page.Header.NextPageNo = size_t(i) + 1 < MapPages.size() ? MapPages[size_t(i) + 1] : -1;
        const size_t first = size_t(i) * size_t(EntriesPerMapPage);
        // With 1,000 entries to a page and 1,500 data pages, the page at index 1 gets 500 entries;
        // a page beyond the list gets none.
        const int32_t j =
            first < DataPages.size() ? int32_t(std::min(size_t(EntriesPerMapPage), DataPages.size() - first)) : 0;
        // The stored entries are the list's numbers in little-endian order.
        if constexpr (std::endian::native == std::endian::little) {
            if (j > 0) std::memcpy(page.Data.data(), DataPages.data() + first, size_t(j) * 4);
        } else {
            for (int32_t e = 0; e < j; ++e)
                rtl::PutLE32(page.Data.data() + size_t(e) * 4, uint32_t(DataPages[first + size_t(e)]));
        }
        std::fill(page.Data.begin() + ptrdiff_t(j) * 4, page.Data.end(), 0);
        const int32_t p = MapPages[size_t(i)];
        // A map page written whole before, and no page freed since (which
        // could have served elsewhere and come back): only the words that
        // differ go, with the header (its next page may change).
        TKeptMap* kept = nullptr;
        for (TKeptMap& k : Kept)
            if (k.PageNo == p && k.Frees == FSM.FreeCount()) kept = &k;
        if (kept != nullptr && PFM.Journaled() && ESFSPatchWrites()) {
            const TWordPatch patch =
                PatchWords(kept->Checksum, kept->Data.data(), page.Data.data(), PFM.GetPageDataSize());
            page.Header.Checksum = patch.Checksum;
            // The copy is invalid while the write is under way; a failure leaves it so, and the
            // page is written whole next time.
            kept->PageNo = -1;
            if (!PFM.PatchPageHead(p, page.Header, page.Data.data(), patch.To))
                Fail("TUserFilePageMapManager.WriteMaps - can not save page, pageNo = " + rtl::IntToStr(p));
            if (patch.To > patch.From)
                std::memcpy(kept->Data.data() + patch.From, page.Data.data() + patch.From,
                            size_t(patch.To - patch.From));
            kept->Checksum = page.Header.Checksum;
            kept->PageNo = p;
            continue;
        }
        if (kept != nullptr) kept->PageNo = -1;
        if (!PFM.WritePage(page, p, -1, ""))
            Fail("TUserFilePageMapManager.WriteMaps - can not save page, pageNo = " + rtl::IntToStr(p));
        // Without a journal pages are not written in part, so no copy is kept.
        if (!PFM.Journaled()) continue;
        if (kept == nullptr) {
            // The slots are filled in turn, so a new page displaces the one that has been there
            // longest.
            kept = &Kept[NextKept];
            NextKept = (NextKept + 1) % kKeptMaps;
        }
        kept->Data.assign(page.Data.begin(), page.Data.end());
        kept->Checksum = page.Header.Checksum;
        kept->Frees = FSM.FreeCount();
        kept->PageNo = p;
    }
}

// Takes the pages first, then changes the lists, then writes the new data pages, and the maps that
// refer to them last. It returns false if there is no space. Item changes in memory only; saving
// it and setting its new size are left to the caller.
bool TUserFilePageMapManager::AppendPages(TDIRItem& Item, int32_t Count, bool InitPages, TNewPages* Fill,
                                          int64_t FillFrom) {
    if (Count <= 0) Fail("TUserFilePageMapManager.AppendPages - PageCount <= 0.");
    LastError = 0;
    std::shared_ptr<TIntegerArray> mp, dp;
    TIntegerArray newMaps;
    int32_t writeStart = 0, writeCount = 0;
    const bool hadPages = Item.FirstMapPageNo() != -1;
    if (hadPages) {
        GetMaps(Item, mp, dp);
        // With 1,000 entries to a map page, 990 data pages and 20 more need 2 map pages, so 1 is
        // added to the existing one.
        const int64_t extra = CeilDiv(int64_t(dp->size()) + Count, EntriesPerMapPage) - int64_t(mp->size());
        // The last old map page is rewritten in any case: it gets the first new entries, or the
        // link to the next map page, or both.
        writeStart = int32_t(mp->size()) - 1;
        writeCount = 1;
        if (extra >= 1) {
            if (!FSM.GetPages(int32_t(extra), mp->back() + 1, false, newMaps)) {
                LastError = esfsNoSpace;
                return false;
            }
            writeCount += int32_t(extra);
        }
    } else {
        const int64_t m = CeilDiv(Count, EntriesPerMapPage);
        if (!FSM.GetPages(int32_t(m), 1, false, newMaps)) {
            LastError = esfsNoSpace;
            return false;
        }
        mp = std::make_shared<TIntegerArray>();
        dp = std::make_shared<TIntegerArray>();
        writeCount = int32_t(m);
    }
    // A file that grows beyond one extent takes from free extents; a smaller one shares mixed
    // extents with others.
    const bool uniform = int64_t(dp->size()) + Count > PFM.Header.ExtentPageCount();
    const int32_t hint = dp->empty() ? 1 : dp->back() + 1;
    TIntegerArray newData;
    if (!FSM.GetPages(Count, hint, uniform, newData, int64_t(dp->size()))) {
        if (!newMaps.empty()) FSM.FreePages(newMaps);  // nothing refers to them yet
        LastError = esfsNoSpace;
        return false;
    }
    // The old lengths are noted before the lists change, so DropAppend can cut them back.
    TNewPages undo;
    undo.MapPages = mp;
    undo.DataPages = dp;
    undo.MapPagesBefore = mp->size();
    undo.DataPagesBefore = dp->size();
    mp->insert(mp->end(), newMaps.begin(), newMaps.end());
    if (!hadPages) {
        // A file that had no pages gets its first map page here, and with it its key in both
        // caches.
        undo.NewFirstMapPage = (*mp)[0];
        Item.SetFirstMapPageNo((*mp)[0]);
        MapPageCache[(*mp)[0]] = mp;
        DataPageCache[(*mp)[0]] = dp;
    }
    const int64_t firstIndex = int64_t(dp->size());
    dp->insert(dp->end(), newData.begin(), newData.end());
    // Pages that cannot be written empty must not stay in the lists: a later
    // write or read would meet whatever they held before.
    auto init = [&](const TIntegerArray& Pages) {
        try {
            InitDataPages(Pages);
        } catch (...) {
            DropAppend(undo);
            if (!hadPages) Item.SetFirstMapPageNo(-1);
            throw;
        }
    };
    // With Fill the caller promises to write the pages from FillFrom on itself, which saves
    // writing them twice. The maps are not written here then; SettleNewPages does that once the
    // data is in place.
    if (InitPages && Fill) {
        // Pages before the caller's bytes (a gap) are written empty now.
        const auto split = size_t(std::clamp<int64_t>(FillFrom - firstIndex, 0, int64_t(newData.size())));
        init(TIntegerArray(newData.begin(), newData.begin() + ptrdiff_t(split)));
        if (split < newData.size()) {
            *Fill = undo;
            Fill->FirstIndex = firstIndex + int64_t(split);
            Fill->Pages.assign(newData.begin() + ptrdiff_t(split), newData.end());
            Fill->MapStart = writeStart;
            Fill->MapCount = writeCount;
            return true;
        }
    } else if (InitPages) {
        init(newData);
    }
    WriteMaps(writeStart, writeCount, *dp, *mp);
    return true;
}

// Cuts the shared lists back to their lengths before the append. A file that was new loses its
// cache entries, since that page is no longer its first map page.
void TUserFilePageMapManager::DropAppend(const TNewPages& Append) {
    Append.MapPages->resize(Append.MapPagesBefore);
    Append.DataPages->resize(Append.DataPagesBefore);
    if (Append.NewFirstMapPage != -1) {
        MapPageCache.erase(Append.NewFirstMapPage);
        DataPageCache.erase(Append.NewFirstMapPage);
    }
}

// The second half of an append with Fill. Pages below WholeUpTo were written completely by the
// caller; the rest get an empty page, and then the maps are written. With indexes 7 and 8 pending
// and WholeUpTo 8, the page at index 8 is written empty.
void TUserFilePageMapManager::SettleNewPages(TNewPages& Fill, int64_t WholeUpTo) {
    TNewPages fill = std::move(Fill);
    // Cleared at once, so a repeated call finds no pages and does nothing, even after a failure.
    Fill = TNewPages();
    if (fill.Pages.empty()) return;
    const auto from = size_t(std::clamp<int64_t>(WholeUpTo - fill.FirstIndex, 0, int64_t(fill.Pages.size())));
    try {
        InitDataPages(TIntegerArray(fill.Pages.begin() + ptrdiff_t(from), fill.Pages.end()));
    } catch (...) {
        DropAppend(fill);
        throw;
    }
    WriteMaps(fill.MapStart, fill.MapCount, *fill.DataPages, *fill.MapPages);
}

// Every new data page starts as the same empty page; pages that follow each
// other in the container are written with one call.
void TUserFilePageMapManager::InitDataPages(const TIntegerArray& Pages) {
    constexpr size_t kRunPages = 256;
    const size_t pageSize = size_t(PFM.Header.PageSize());
    const size_t most = std::min(kRunPages, Pages.size());
    // The encoded empty pages are kept between calls, and the buffer grows only when a longer run
    // is needed, up to 256 pages.
    if (EmptyPages.Size() < most * pageSize) {
        TESFSPage page;
        PFM.InitPage(page);
        page.Header.PageType = ptData;
        const size_t had = EmptyPages.Size() / pageSize;
        EmptyPages.SetSize(most * pageSize);
        if (!PFM.EncodePage(page, "", EmptyPages.Data()))
            Fail("TUserFilePageMapManager.AppendPages - can not encode an empty page.");
        for (size_t k = std::max<size_t>(had, 1); k < most; ++k)
            std::memcpy(EmptyPages.Data() + k * pageSize, EmptyPages.Data(), pageSize);
    }
    // Pages 10, 11, 12 and 20 are written with two calls, one for three pages and one for the
    // last.
    for (size_t i = 0; i < Pages.size();) {
        size_t count = 1;
        while (i + count < Pages.size() && count < kRunPages && Pages[i + count] == Pages[i] + int32_t(count)) ++count;
        const int32_t whole = PFM.WritePageRun(Pages[i], EmptyPages.Data(), int32_t(count));
        if (whole < int32_t(count))
            Fail("TUserFilePageMapManager.AppendPages - can not save page, pageNo = " +
                 rtl::IntToStr(Pages[i + size_t(whole)]));
        i += count;
    }
}

// Only takes the numbers out of the lists and gathers them in Release; the pages stay marked as
// used. The caller saves the entry and then calls CompleteRelease, so the entry on disk does not
// point to pages given to another file.
void TUserFilePageMapManager::DeletePagesFromEOF(TDIRItem& Item, int32_t Count, TPageRelease& Release) {
    const int32_t first = Item.FirstMapPageNo();
    if (first == -1) Fail("TUserFilePageMapManager.DeletePagesFromEOF - File map not exists.");
    std::shared_ptr<TIntegerArray> mp, dp;
    GetMaps(Item, mp, dp);
    const int32_t have = int32_t(dp->size());
    if (Count > have) Count = have;
    // With 1,000 entries to a map page, 1,500 data pages and 600 to drop, 900 remain and need 1
    // map page, so 1 map page and 600 data pages are released.
    const int64_t keepMaps = CeilDiv(int64_t(have) - Count, EntriesPerMapPage);
    Release.Pages.insert(Release.Pages.end(), mp->begin() + ptrdiff_t(keepMaps), mp->end());
    Release.Pages.insert(Release.Pages.end(), dp->end() - Count, dp->end());
    mp->resize(size_t(keepMaps));
    dp->resize(size_t(have - Count));
    // A file without data pages keeps no map page either and goes back to the state of a new one.
    if (keepMaps == 0) {
        MapPageCache.erase(first);
        DataPageCache.erase(first);
        Item.SetFirstMapPageNo(-1);
        Release.MapPages.reset();
        Release.DataPages.reset();
    } else {
        // The shortened lists go along, so CompleteRelease can rewrite the map page that is now
        // the last.
        Release.MapPages = mp;
        Release.DataPages = dp;
    }
}

// Brings the number of pages in line with NewSize but leaves the size in Item alone, which the
// caller sets. A change that stays within the last page needs no work and returns true.
bool TUserFilePageMapManager::SetFileSize(TDIRItem& Item, bool InitPages, int64_t NewSize, TPageRelease& Release,
                                          TNewPages* Fill, int64_t FillFrom) {
    LastError = 0;
    const int64_t need64 = CeilDiv(NewSize, PFM.GetPageDataSize());
    // Refuses negative sizes and any number of pages that, added to the present total, would not
    // fit 32-bit page numbers.
    if (NewSize < 0 || need64 > INT32_MAX - int64_t(PFM.Header.TotalPageCount())) {
        LastError = esfsNoSpace;
        return false;
    }
    const int32_t need = int32_t(need64);
    if (Item.FirstMapPageNo() != -1) {
        std::shared_ptr<TIntegerArray> mp, dp;
        GetMaps(Item, mp, dp);
        const int32_t have = int32_t(dp->size());
        if (NewSize > Item.Size()) {
            if (need > have) return AppendPages(Item, need - have, InitPages, Fill, FillFrom);
        } else if (NewSize < Item.Size()) {
            if (have > need) DeletePagesFromEOF(Item, have - need, Release);
        }
        return true;
    }
    // A file without pages needs none for size 0; otherwise this append creates its map as well.
    if (NewSize > 0) return AppendPages(Item, need, InitPages, Fill, FillFrom);
    return true;
}

void TUserFilePageMapManager::CompleteRelease(TPageRelease& Release) {
    // The last map page that remains is written again: its link becomes -1 and the entries behind
    // the new end become zero.
    if (Release.MapPages && !Release.MapPages->empty())
        WriteMaps(int32_t(Release.MapPages->size()) - 1, 1, *Release.DataPages, *Release.MapPages);
    if (!Release.Pages.empty()) {
        // Written straight through, the entry must be on the disk before its
        // pages can be handed out again; a journal commits both as one.
        if (!PFM.Journaled()) PFM.Flush();
        FSM.FreePages(Release.Pages);
    }
    // The emptied record makes a second call do nothing.
    Release = TPageRelease();
}

// Lists the data pages that hold Count bytes from Position on. With Extend the file first gets the
// pages it lacks; without it the list simply ends with the file and may be empty.
bool TUserFilePageMapManager::GetFilePages(TDIRItem& Item, bool Extend, TIntegerArray& Pages, int64_t Count,
                                           int64_t Position, TNewPages* Fill) {
    LastError = 0;
    // Tested before the addition below, which could otherwise overflow.
    if (Position < 0 || Count < 0 || Position > INT64_MAX - Count) {
        LastError = esfsNoSpace;
        return false;
    }
    const int64_t end = Position + Count;
    // The caller writes from this page on, so with Fill only new pages in front of it are written
    // empty.
    const int64_t fillFrom = Position / PFM.GetPageDataSize();
    TPageRelease unused;
    std::shared_ptr<TIntegerArray> mp, dp;
    if (Item.FirstMapPageNo() != -1) {
        GetMaps(Item, mp, dp);
    } else if (Extend) {
        if (!SetFileSize(Item, true, end, unused, Fill, fillFrom)) return false;
        if (Item.FirstMapPageNo() != -1) GetMaps(Item, mp, dp);
    }
    // After the branch above this runs once more, because Item still has its old size. SetFileSize
    // then finds the pages already there and adds none.
    if (end > Item.Size() && Extend && Item.FirstMapPageNo() != -1) {
        if (!SetFileSize(Item, true, end, unused, Fill, fillFrom)) return false;
        GetMaps(Item, mp, dp);
    }
    Pages.clear();
    if (dp) {
        const int64_t d = PFM.GetPageDataSize();
        // With 1,000 data bytes to a page, 1,000 bytes from position 1,500 need indexes 1 and 2. A
        // range that ends exactly on a page boundary also lists the page behind it, if the file
        // has one.
        for (int64_t i = Position / d; i <= end / d && i < int64_t(dp->size()); ++i) Pages.push_back((*dp)[size_t(i)]);
    }
    return true;
}

}  // namespace ember
