#include "storage/ESingleFileSystem.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "storage/ETblJournalRecord.h"

namespace ember {

TESingleFileSystem::TESingleFileSystem(const std::string& AFileName, uint16_t AOpenMode, bool AInMemory,
                                       const std::string& APassword, const std::string& Question,
                                       const std::string& Answer, int32_t /*Reserved*/, int32_t PageSize,
                                       int32_t ExtentPageCount, int64_t PartSize)
    : InMemory(AInMemory), FileName(AFileName), OpenMode(AOpenMode) {
    std::error_code ec;
    if (InMemory && OpenMode == ESFS_OPEN_CREATE && std::filesystem::exists(FileName, ec)) OpenMode = 2;
    PFM = std::make_unique<TPageFileManager>(FileName, OpenMode, APassword, Question, Answer, InMemory, PageSize,
                                             ExtentPageCount, PartSize);
    Password = APassword;
    Init();
}

TESingleFileSystem::TESingleFileSystem(std::unique_ptr<TESFSStorage> Storage, uint16_t AOpenMode,
                                       const std::string& APassword, const std::string& Question,
                                       const std::string& Answer, int32_t PageSize, int32_t ExtentPageCount,
                                       std::unique_ptr<TESFSStorage> Journal, bool Deferred)
    : InMemory(true), OpenMode(AOpenMode) {
    PFM = std::make_unique<TPageFileManager>(std::move(Storage), OpenMode, APassword, Question, Answer, PageSize,
                                             ExtentPageCount, std::move(Journal), Deferred);
    Password = APassword;
    Init();
}

void TESingleFileSystem::Init() {
    // The page file manager has verified the password block once already;
    // the answer is the same as a separate check would give.
    if (OpenMode != ESFS_OPEN_CREATE && !PFM->PasswordValid())
        throw rtl::Exception("TESingleFileSystem.Create - invalid password specified, file name = " +
                             rtl::AnsiQuotedStr(FileName, '"'));
    FSM = std::make_unique<TFreeSpaceManager>(*PFM);
    DIR = std::make_unique<TDIRManager>(*PFM, *FSM);
    UFM = std::make_unique<TUserFilePageMapManager>(*PFM, *FSM);
    ReadOnly = PFM->ReadOnly;
    Exclusive = PFM->Exclusive;
    if (!PFM->Header.Encrypted()) Password.clear();
}

TESingleFileSystem::~TESingleFileSystem() {
    Handles.clear();
    try {
        if (PFM) PFM->Flush();
    } catch (...) {
        // Nothing is left unwritten besides the flush itself.
    }
}

bool TESingleFileSystem::IsEncrypted() const { return PFM->Header.Encrypted(); }

void TESingleFileSystem::SetDIRUniformThreshold(int32_t Value) { DIR->DIRUniformThreshold = Value; }

TUserFileHandle* TESingleFileSystem::FindHandle(int32_t Handle) {
    auto it = Handles.find(Handle);
    return it == Handles.end() ? nullptr : &it->second;
}

const TUserFileHandle* TESingleFileSystem::FindHandle(int32_t Handle) const {
    auto it = Handles.find(Handle);
    return it == Handles.end() ? nullptr : &it->second;
}

void TESingleFileSystem::DoNoSpace() {
    if (OnNoSpace) OnNoSpace(*this);
}

void TESingleFileSystem::AskPassword(const std::string& Name, std::string& APassword, bool& Cancel) {
    // Without a handler there is nobody to ask: the prompt counts as cancelled.
    if (OnPassword) OnPassword(*this, Name, APassword, Cancel);
}

int32_t TESingleFileSystem::FileCreate(const std::string& Path, const std::string& APassword,
                                       const std::string& Question, const std::string& Answer) {
    LastError = 0;
    if (ReadOnly) return esfsNoFile;
    if (DIR->FindItem(Path) >= 0 && !DeleteFile(Path)) return esfsCannotReplace;
    const int32_t n = DIR->CreateFile(Path, APassword, Question, Answer);
    if (n < 0) {
        LastError = DIR->LastError;
        if (LastError == esfsNoSpace) DoNoSpace();
    }
    return n;
}

int32_t TESingleFileSystem::FileOpen(const std::string& Path, uint16_t AOpenMode, const std::string& APassword,
                                     const std::string& Question, const std::string& Answer) {
    LastError = 0;
    if (AOpenMode == ESFS_OPEN_CREATE) {
        // A file that is open stays and is opened once more, but only with its
        // password like any other open.
        const int32_t r = FileCreate(Path, APassword, Question, Answer);
        if (r < 0 && r != esfsCannotReplace) return r;
    }
    std::string key;
    const int32_t n = DIR->FindItem(Path);
    if (n >= 0 && !DIR->CheckFilePassword(Path, APassword, key)) {
        std::string pw = APassword;
        bool cancel, ok;
        do {
            cancel = true;
            AskPassword(Path, pw, cancel);
            ok = DIR->CheckFilePassword(Path, pw, key);
        } while (!cancel && !ok);
        if (!ok) return esfsNoFile;
    }
    const int32_t entry = DIR->OpenFile(Path);
    if (entry < 0) return esfsNoFile;
    const int32_t handle = ++NextHandle;
    TUserFileHandle& h = Handles[handle];
    h.Entry = entry;
    h.Position = 0;
    h.OpenMode = AOpenMode;
    h.Key = key;
    return handle;
}

void TESingleFileSystem::FileClose(int32_t Handle) {
    auto it = Handles.find(Handle);
    if (it == Handles.end()) return;
    DIR->CloseFile(it->second.Entry);
    Handles.erase(it);
}

void TESingleFileSystem::PageCipher(const TDIRItem& Item, const TUserFileHandle& H, std::string& Key,
                                    uint8_t& EncryptionType) const {
    if (Item.HasPassword()) {
        Key = H.Key;
        EncryptionType = 1;
    } else if (PFM->Header.Encrypted()) {
        Key = PFM->PageKey;
        EncryptionType = 1;
    } else {
        Key.clear();
        EncryptionType = 0;
    }
}

namespace {
// The most pages one read or write of a file's data moves at once (1 MB of
// 4 KB pages).
constinit std::atomic<size_t> gPageRunLimit{256};
// Whether writes fill the new pages they reach themselves (see FileWrite).
constinit std::atomic<bool> gWriteOnce{true};

// The buffer a read or write gathers its run of pages in, kept from call to
// call (fresh memory each time costs page faults and heap growth); one per
// thread, released when a run made it large.
std::vector<uint8_t>& RunBuffer() {
    thread_local std::vector<uint8_t> buffer;
    if (buffer.capacity() > (size_t(4) << 20)) std::vector<uint8_t>().swap(buffer);
    return buffer;
}

// Makes the run buffer hold at least Bytes. It never shrinks here: bytes a
// shrink dropped would be zeroed again when it grows, only to be overwritten.
void RunRoom(std::vector<uint8_t>& Run, size_t Bytes) {
    if (Run.size() < Bytes) Run.resize(Bytes);
}
}  // namespace

size_t SetESFSPageRunLimit(size_t Pages) { return gPageRunLimit.exchange(std::max<size_t>(Pages, 1)); }

bool SetESFSWriteOnce(bool On) { return gWriteOnce.exchange(On); }

int32_t TESingleFileSystem::FileRead(int32_t Handle, void* Buffer, int32_t Count) {
    LastError = 0;
    TUserFileHandle* h = FindHandle(Handle);
    if (!h || Count <= 0) return 0;
    UFM->TrimCaches();
    TDIRItem item;
    DIR->ReadItem(h->Entry, item);
    const int64_t size = item.Size();
    const int64_t pos = h->Position;
    if (pos < 0 || pos >= size) return 0;
    const int64_t avail = std::min<int64_t>(Count, size - pos);
    TIntegerArray pages;
    UFM->GetFilePages(item, false, pages, avail, pos);
    const int64_t d = PFM->GetPageDataSize();
    const int64_t needed = (pos + avail - 1) / d - pos / d + 1;
    if (int64_t(pages.size()) < needed) throw rtl::Exception("TESingleFileSystem.FileRead - no pages were found by UFM.");
    std::string key;
    uint8_t enc;
    PageCipher(item, *h, key, enc);

    auto* out = static_cast<uint8_t*>(Buffer);
    const std::string pageKey = key.empty() ? std::string(1, '\0') : key;
    TESFSPageHeader header;
    const int64_t pageSize = d + ESFS_PAGE_HEADER_SIZE;
    std::vector<uint8_t>& run = RunBuffer();
    const size_t runLimit = gPageRunLimit.load(std::memory_order_relaxed);
    int64_t done = 0;
    int64_t offset = pos % d;
    // Pages that follow each other in the container are read with one call
    // and deciphered where they were read to.
    for (size_t i = 0; done < avail;) {
        size_t count = 1;
        const int64_t pagesLeft = (offset + avail - done + d - 1) / d;
        while (int64_t(count) < pagesLeft && i + count < pages.size() && count < runLimit &&
               pages[i + count] == pages[i] + int32_t(count))
            ++count;
        RunRoom(run, size_t(int64_t(count) * pageSize));
        const int32_t whole = PFM->ReadPageRun(pages[i], run.data(), int32_t(count));
        int error = whole < int32_t(count) ? PFM->LastError : 0;
        bool failed = whole < int32_t(count);
        for (int32_t k = 0; k < whole && done < avail; ++k) {
            uint8_t* bytes = run.data() + k * pageSize;
            if (!PFM->OpenPage(header, bytes, pageKey, ptData)) {
                error = PFM->LastError;
                failed = true;
                break;
            }
            const int64_t piece = std::min(d - offset, avail - done);
            std::memcpy(out + done, bytes + ESFS_PAGE_HEADER_SIZE + offset, size_t(piece));
            done += piece;
            offset = 0;
        }
        if (failed) {
            LastError = error;
            break;
        }
        i += count;
    }
    h->Position += done;
    return int32_t(done);
}

// Bytes past a file's end in its last page may still hold what a shrink cut
// off; before the end moves past them they are cleared, so that growing a
// file shows zeros and never old contents.
bool TESingleFileSystem::ClearTail(TDIRItem& Item, const TUserFileHandle& H, int64_t NewEnd) {
    DropCuts();
    const int64_t size = Item.Size();
    const int64_t d = PFM->GetPageDataSize();
    if (NewEnd <= size || size % d == 0 || Item.FirstMapPageNo() == -1) return true;
    std::shared_ptr<TIntegerArray> mp, dp;
    UFM->GetMaps(Item, mp, dp);
    const int64_t index = size / d;
    if (index >= int64_t(dp->size())) return true;
    std::string key;
    uint8_t enc;
    PageCipher(Item, H, key, enc);
    const std::string pageKey = key.empty() ? std::string(1, '\0') : key;
    TESFSPage page;
    PFM->InitPage(page);
    const int32_t p = (*dp)[size_t(index)];
    PFM->KeepNextRead();
    if (!PFM->ReadPage(page, p, -1, pageKey, false, ptData)) {
        LastError = PFM->LastError;
        return false;
    }
    const int64_t from = size % d, to = std::min(d, NewEnd - index * d);
    std::fill(page.Data.begin() + from, page.Data.begin() + to, 0);
    page.Header = TESFSPageHeader();
    page.Header.PageType = ptData;
    page.Header.EncryptionType = enc;
    if (!PFM->WritePage(page, p, -1, pageKey)) {
        LastError = PFM->LastError;
        return false;
    }
    return true;
}

int32_t TESingleFileSystem::FileWrite(int32_t Handle, const void* Buffer, int32_t Count, const TKnownFileBytes* Known) {
    LastError = 0;
    TUserFileHandle* h = FindHandle(Handle);
    if (!h || Count <= 0 || h->Position < 0 || ReadOnly) return 0;
    UFM->TrimCaches();
    TDIRItem item;
    DIR->ReadItem(h->Entry, item);
    const int64_t pos = h->Position;
    if (pos > item.Size() && !ClearTail(item, *h, pos)) return 0;
    TIntegerArray pages;
    // New pages the write reaches are written once, with its bytes.
    TNewPages fresh;
    const bool writeOnce = gWriteOnce.load(std::memory_order_relaxed);
    if (!UFM->GetFilePages(item, true, pages, Count, pos, writeOnce ? &fresh : nullptr)) {
        LastError = UFM->LastError;
        if (LastError == esfsNoSpace) DoNoSpace();
        return 0;
    }
    // The cut pages this write goes over are taken out (their bytes serve
    // its first and last page): valid again only if it goes through whole.
    int32_t cutPages[kCutPages];
    for (size_t k = 0; k < kCutPages; ++k) {
        cutPages[k] = -1;
        if (Cuts[k].PageNo != -1 && std::find(pages.begin(), pages.end(), Cuts[k].PageNo) != pages.end())
            std::swap(cutPages[k], Cuts[k].PageNo);
    }
    auto cutOf = [&](int32_t PageNo) -> const TCutPage* {
        for (size_t k = 0; k < kCutPages; ++k)
            if (cutPages[k] == PageNo) return &Cuts[k];
        return nullptr;
    };
    std::string key;
    uint8_t enc;
    PageCipher(item, *h, key, enc);
    const std::string pageKey = key.empty() ? std::string(1, '\0') : key;

    const auto* in = static_cast<const uint8_t*>(Buffer);
    const int64_t d = PFM->GetPageDataSize();
    const int64_t pageSize = d + ESFS_PAGE_HEADER_SIZE;
    // Every use of the page's bytes below fills them first (zeros for a new
    // page, the writer's bytes, a cut page or a read): no need to clear them.
    TESFSPage& page = PartPage;
    page.Data.resize(size_t(d));
    int64_t done = 0;
    int64_t offset = pos % d;
    // Pages that follow each other in the container are encoded into one
    // buffer (enciphered side by side) and written with one call, in the
    // same order.
    std::vector<uint8_t>& run = RunBuffer();
    const size_t runLimit = gPageRunLimit.load(std::memory_order_relaxed);
    std::vector<int64_t> pieces;  // the bytes of the caller's each page of the run carries
    int32_t runFirst = 0;
    int64_t wholePages = 0;  // pages from the first one on written whole
    // The checksum of the last page written, when it is plain.
    bool lastSumKnown = false;
    uint32_t lastSum = 0;
    auto sealedSum = [&](size_t Index) {
        TESFSPageHeader sealed;
        sealed.Decode(run.data() + Index * size_t(pageSize));
        lastSumKnown = enc == 0 && sealed.ChecksumKind == 0;
        lastSum = sealed.Checksum;
    };
    auto writeRun = [&]() -> bool {
        if (pieces.empty()) return true;
        if (!PFM->SealPages(run.data(), int32_t(pieces.size()), pageKey)) {
            LastError = PFM->LastError;
            pieces.clear();
            return false;
        }
        sealedSum(pieces.size() - 1);
        const int32_t whole = PFM->WritePageRun(runFirst, run.data(), int32_t(pieces.size()));
        for (int32_t k = 0; k < whole; ++k) done += pieces[size_t(k)];
        wholePages += whole;
        const bool ok = whole == int32_t(pieces.size());
        if (!ok) LastError = PFM->LastError;
        pieces.clear();
        return ok;
    };
    // New pages hold nothing yet: their bytes are known to be zeros.
    const int64_t firstIndex = pos / d;
    const int64_t firstNew = fresh.Empty() ? INT64_MAX : fresh.FirstIndex;
    int64_t queued = 0;  // bytes of the caller's in pages encoded so far
    int32_t endsInside = -1;  // the last page when the bytes end inside it
    // A page written by itself, outside a run: its bytes are done.
    auto wroteAlone = [&](int64_t Piece, int32_t PageNo) {
        done += Piece;
        ++wholePages;
        queued += Piece;
        offset = 0;
        endsInside = Piece < d ? PageNo : -1;
    };
    try {
        for (size_t i = 0; queued < Count && i < pages.size(); ++i) {
            const int64_t piece = std::min(d - offset, int64_t(Count) - queued);
            if (!pieces.empty() && (pages[i] != runFirst + int32_t(pieces.size()) || pieces.size() >= runLimit) &&
                !writeRun())
                break;
            bool known = false;
            const TCutPage* patch = nullptr;  // a cut page whose written bytes are known: only changes go
            if (offset != 0 || piece < d) {
                const int64_t at = (firstIndex + int64_t(i)) * d;
                if (firstIndex + int64_t(i) >= firstNew) {
                    // Zeros around the piece, which the write copies in below.
                    std::fill(page.Data.begin(), page.Data.begin() + offset, 0);
                    std::fill(page.Data.begin() + (offset + piece), page.Data.end(), 0);
                } else if (Known != nullptr && enc == 0 && PFM->Journaled() && at + d <= item.Size() &&
                           (KnownPending.clear(), (*Known)(at, d, page.Data.data(), KnownPending))) {
                    // The writer knows the page's bytes: no read. What differs
                    // from the file is its pending changes and this write.
                    known = true;
                    KnownChanged.clear();
                    for (const auto& [from, to] : KnownPending)
                        if (from < at + d && to > at)
                            AddJournalRange(KnownChanged, std::max(from, at) - at, std::min(to, at + d) - at);
                    AddJournalRange(KnownChanged, offset, offset + piece);
                } else if (const TCutPage* cut = writeOnce ? cutOf(pages[i]) : nullptr;
                           cut != nullptr && cut->Data.size() == page.Data.size()) {
                    std::copy(cut->Data.begin(), cut->Data.end(), page.Data.begin());
                    // A write inside the one page: a write over several
                    // goes as one run, with one call.
                    if (cut->SumKnown && enc == 0 && PFM->Journaled() && ESFSPatchWrites() && pieces.empty() &&
                        queued + piece == Count)
                        patch = cut;
                } else if (PFM->KeepNextRead(), !PFM->ReadPage(page, pages[i], -1, pageKey, false, ptData)) {
                    if (writeRun()) LastError = PFM->LastError;
                    break;
                }
            }
            page.Header = TESFSPageHeader();
            page.Header.PageType = ptData;
            page.Header.EncryptionType = enc;
            if (patch != nullptr) {
                // The page's header and its bytes up to the end of the
                // piece's last word, the checksum changed by what changes.
                if (!writeRun()) break;
                const int64_t from = offset & ~int64_t(3), to = std::min(d, (offset + piece + 3) & ~int64_t(3));
                std::memcpy(page.Data.data() + offset, in + queued, size_t(piece));
                page.Header.Checksum = PatchedChecksum(patch->Checksum, patch->Data.data() + from,
                                                       page.Data.data() + from, int32_t(to - from));
                if (!PFM->PatchPageHead(pages[i], page.Header, page.Data.data(), int32_t(to))) {
                    LastError = PFM->LastError;
                    break;
                }
                lastSumKnown = true;
                lastSum = page.Header.Checksum;
                wroteAlone(piece, pages[i]);
                continue;
            }
            if (known) {
                // Alone, so that the journal is told what it holds.
                if (!writeRun()) break;
                std::memcpy(page.Data.data() + offset, in + queued, size_t(piece));
                RunRoom(run, size_t(pageSize));
                PFM->PlacePage(page.Header, page.Data.data(), run.data());
                if (!PFM->SealPages(run.data(), 1, pageKey)) {
                    LastError = PFM->LastError;
                    break;
                }
                sealedSum(0);
                if (!PFM->WriteKnownPage(pages[i], run.data(), KnownChanged)) {
                    LastError = PFM->LastError;
                    break;
                }
                wroteAlone(piece, pages[i]);
                continue;
            }
            if (pieces.empty()) runFirst = pages[i];
            RunRoom(run, (pieces.size() + 1) * size_t(pageSize));
            // A whole page goes from the caller's bytes straight into the run.
            const uint8_t* data = in + queued;
            if (piece < d) {
                std::memcpy(page.Data.data() + offset, in + queued, size_t(piece));
                data = page.Data.data();
            }
            PFM->PlacePage(page.Header, data, run.data() + pieces.size() * size_t(pageSize));
            pieces.push_back(piece);
            queued += piece;
            offset = 0;
            endsInside = piece < d ? pages[i] : -1;
        }
        writeRun();
    } catch (...) {
        // The new pages the write did not fill become empty pages before any
        // map lists them.
        try {
            UFM->SettleNewPages(fresh, firstIndex + wholePages);
        } catch (...) {
        }
        throw;
    }
    // New pages the write stopped before are written empty, as they were
    // before the write was to fill them; raises when even that fails.
    UFM->SettleNewPages(fresh, firstIndex + wholePages);
    if (done == Count && endsInside != -1) {
        // page holds the plain bytes of the last page written: kept where
        // that page's old bytes were, or in place of the oldest.
        size_t slot = NextCut;
        for (size_t k = 0; k < kCutPages; ++k)
            if (cutPages[k] == endsInside) slot = k;
        if (slot == NextCut) NextCut = (NextCut + 1) % kCutPages;
        Cuts[slot].PageNo = endsInside;
        Cuts[slot].Data.assign(page.Data.begin(), page.Data.end());
        Cuts[slot].SumKnown = lastSumKnown;
        Cuts[slot].Checksum = lastSum;
    }
    h->Position += done;
    if (h->Position > item.Size() || item.Size() == 0) item.SetSize(h->Position);
    item.SetWriteTime(GetNowFileTime());
    DIR->WriteItem(h->Entry, item);
    return int32_t(done);
}

int64_t TESingleFileSystem::FileSeek(int32_t Handle, uint16_t Origin, int64_t Offset) {
    TUserFileHandle* h = FindHandle(Handle);
    if (!h) return 0;
    int64_t base;
    switch (Origin) {
        case 0: base = 0; break;
        case 1: base = h->Position; break;
        case 2: {
            TDIRItem item;
            DIR->ReadItem(h->Entry, item);
            base = item.Size();
            break;
        }
        default: return h->Position;
    }
    if ((Offset < 0 && base + Offset < 0) || (Offset > 0 && base > INT64_MAX - Offset))
        throw rtl::Exception("TESingleFileSystem.FileSeek - Invalid file position.");
    h->Position = base + Offset;
    return h->Position;
}

int64_t TESingleFileSystem::GetFileSize(int32_t Handle) const {
    const TUserFileHandle* h = FindHandle(Handle);
    if (!h) return esfsHandleNotOpen;
    return DIR->Item(h->Entry).Size();
}

int64_t TESingleFileSystem::SetFileSize(int32_t Handle, int64_t NewSize) {
    LastError = 0;
    TUserFileHandle* h = FindHandle(Handle);
    if (!h) return esfsHandleNotOpen;
    if (NewSize < 0) throw rtl::Exception("TESingleFileSystem.SetFileSize - Invalid file size.");
    if (ReadOnly) return esfsNoFile;
    DropCuts();
    UFM->TrimCaches();
    TDIRItem item;
    DIR->ReadItem(h->Entry, item);
    if (!ClearTail(item, *h, NewSize)) return LastError;
    TPageRelease release;
    if (!UFM->SetFileSize(item, true, NewSize, release)) {
        LastError = UFM->LastError;
        if (LastError == esfsNoSpace) DoNoSpace();
        return LastError;
    }
    // The entry that no longer lists the dropped pages is written before they
    // become free, so a crash can leak pages but never hand one out twice.
    item.SetSize(NewSize);
    item.SetWriteTime(GetNowFileTime());
    DIR->WriteItem(h->Entry, item);
    UFM->CompleteRelease(release);
    h->Position = NewSize;
    return NewSize;
}

void TESingleFileSystem::Flush() {
    DropCuts();
    PFM->Flush();
}

void TESingleFileSystem::FlushToSystem() { PFM->FlushToSystem(); }

bool TESingleFileSystem::DeleteFile(const std::string& Path) {
    const int32_t n = DIR->FindItem(Path);
    if (ReadOnly || n < 0 || DIR->GetOpenCount(n) > 0) return false;
    DropCuts();
    TDIRItem item;
    DIR->ReadItem(n, item);
    if (item.IsFolder() && DIR->HasLiveChildren(n)) return false;  // its files would be lost
    UFM->TrimCaches();
    TPageRelease release;
    if (item.FirstMapPageNo() != -1) UFM->SetFileSize(item, false, 0, release);
    item.SetDeleted(true);
    const int64_t now = GetNowFileTime();
    item.SetWriteTime(now);
    item.SetAccessTime(now);
    item.SetSize(0);
    DIR->WriteItem(n, item);
    UFM->CompleteRelease(release);
    return true;
}

bool TESingleFileSystem::RenameFile(const std::string& OldPath, const std::string& NewPath) {
    return !ReadOnly && DIR->RenameFile(OldPath, NewPath);
}

bool TESingleFileSystem::FileExists(const std::string& Path) const { return DIR->FindItem(Path) >= 0; }

bool TESingleFileSystem::CreateDirectory(const std::string& Path) { return !ReadOnly && DIR->CreateDirectory(Path); }

// On a read-only container only folders that exist already can be "forced".
bool TESingleFileSystem::ForceDirectories(const std::string& Path) {
    if (ReadOnly) return DIR->DirectoryExists(Path);
    return DIR->ForceDirectories(Path);
}

int32_t TESingleFileSystem::FindFirst(const std::string& Path, int32_t Attr, TESFSSearchRec& SearchRec) {
    return DIR->FindFirst(Path, Attr, SearchRec);
}

int32_t TESingleFileSystem::FindNext(TESFSSearchRec& SearchRec) { return DIR->FindNext(SearchRec); }

void TESingleFileSystem::FindClose(TESFSSearchRec& SearchRec) { DIR->FindClose(SearchRec); }

bool CheckESFSFilePassword(const std::string& FileName, const std::string& Password) {
    TPageFileManager pfm(FileName, 0, Password, "", "", false, 4096, 8, -1);
    return pfm.PasswordValid();
}

bool IsESFSFileEncrypted(const std::string& FileName) {
    TPageFileManager pfm(FileName, 0, "", "", "", false, 4096, 8, -1);
    return pfm.Header.Encrypted();
}

}  // namespace ember
