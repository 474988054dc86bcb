/*
 * Presents one single-file container to the engine as a store of separate files. The store owns
 * the container and hands out file objects, each of which turns its reads, writes and seeks into
 * container calls with its own handle. The files hold a plain pointer to the container, so they
 * have to be gone before it is. A flush from one file acts on the container as a whole. A writable
 * open that the container refuses is tried once more as read-only.
 */
#include "storage/ESFSContainerStore.h"

#include "platform/Exceptions.h"
#include "platform/Files.h"

#include <cerrno>

namespace ember {

namespace {

// TDIRArray::FindFirst turns an attribute set into the exclusion mask ~Attr & 30; 63 gives 0, so
// no entry is left out for its attributes and GetFileNames sorts out the folders itself.
constexpr int32_t kAnyFile = 63;

// The last dot counts: "a.b.dat" gives "a.b", and a name without a dot comes back whole.
std::string WithoutExtension(const std::string& Name) {
    const size_t dot = Name.rfind('.');
    return dot == std::string::npos ? Name : Name.substr(0, dot);
}

}  // namespace

// The extents come to 1,200 bytes, 128 KB and, for a mode not named here, 32 KB.
void ESFSGeometry(TDatabaseFileMode Mode, int32_t& PageSize, int32_t& ExtentPageCount) {
    switch (Mode) {
        case dfmCompact: PageSize = 600; ExtentPageCount = 2; break;
        case dfmLarge: PageSize = 8192; ExtentPageCount = 16; break;
        default: PageSize = 4096; ExtentPageCount = 8; break;
    }
}

// ---------------------------------------------------------------- TESFSFile

TESFSFile::TESFSFile(TESingleFileSystem* Container, TAbstractPlainFileSystem* Owner, std::string FileName,
                     bool ReadOnly, bool Exclusive)
    : TAbstractFile(Owner, std::move(FileName), ReadOnly, Exclusive), Container_(Container) {}

// Closing has to happen here: once the base destructor runs, a virtual Close no longer reaches
// this class.
TESFSFile::~TESFSFile() { CloseQuietly(); }

void TESFSFile::SetExclusive(bool Value) {
    if (Value == exclusive_) return;
    exclusive_ = Value;
    // A closed file just remembers the flag, and the next Open puts it in the mode word.
    if (Handle_ >= 0) Reopen();
}

void TESFSFile::SetReadOnly(bool Value) {
    if (Value == readOnly_) return;
    readOnly_ = Value;
    if (Handle_ >= 0) Reopen();
}

void TESFSFile::SetSize(int32_t NewSize) {
    // A size the container could not set (no room, read-only, closed) is an
    // error of the caller's write path, not something to pass over.
    if (Container_->SetFileSize(Handle_, NewSize) < 0)
        throw rtl::EInOutError("TESFSFile.SetSize - Cannot set the size of file \"" + fileName_ + "\".", ENOSPC);
}

void TESFSFile::Close() {
    if (Handle_ < 0) return;
    // The handle is cleared before the flush, so after a throw the object counts as closed and a
    // second Close cannot give the same handle back twice.
    const int32_t h = Handle_;
    Handle_ = -1;
    // The handle is given back even when the flush fails, or the entry would
    // stay open (undeletable, unrenamable) for the life of the container.
    try {
        Container_->Flush();
    } catch (...) {
        Container_->FileClose(h);
        throw;
    }
    Container_->FileClose(h);
}

void TESFSFile::Flush() { Container_->Flush(); }

void TESFSFile::FlushToSystem() { Container_->FlushToSystem(); }

void TESFSFile::Open(bool Create) {
    const std::string& path = fileName_;
    // Worked out anew at each call, so the retry below sees the changed readOnly_. Shared files
    // give 64 read-only and 66 writable, exclusive ones 16 and 18.
    auto mode = [this, Create]() -> uint16_t {
        if (Create) return ESFS_OPEN_CREATE;
        return uint16_t((readOnly_ ? 0 : 2) + (exclusive_ ? 16 : 64));
    };
    Handle_ = Container_->FileOpen(path, mode());
    if (Handle_ >= 0) return;
    Handle_ = -1;
    if (Create) throw rtl::Exception("Cannot create file \"" + path + "\"");
    if (readOnly_) throw rtl::Exception("Cannot open file \"" + path + "\"");
    // The fallback: the flag stays true if the retry succeeds, which tells the owner that it
    // cannot write. If the retry fails too, the flag goes back to false, so a later Open asks for
    // writing again.
    readOnly_ = true;
    Handle_ = Container_->FileOpen(path, mode());
    if (Handle_ >= 0) return;
    Handle_ = -1;
    readOnly_ = false;
    throw rtl::Exception("Cannot open file \"" + path + "\"");
}

int32_t TESFSFile::Read(void* Buffer, int32_t Count) { return Container_->FileRead(Handle_, Buffer, Count); }

int32_t TESFSFile::ReadGranule() const { return Container_->PageFileManager().GetPageDataSize(); }

int32_t TESFSFile::Seek(int32_t Offset, uint16_t Origin) {
    return int32_t(uint32_t(uint64_t(Container_->FileSeek(Handle_, Origin, Offset))));
}

int32_t TESFSFile::Write(const void* Buffer, int32_t Count) { return Container_->FileWrite(Handle_, Buffer, Count); }

// ---------------------------------------------------------------- TESFSPlainFileSystem

TESFSPlainFileSystem::TESFSPlainFileSystem(const std::string& Name, const std::string& Password,
                                           uint8_t FileStoreMode, TDatabaseFileMode DatabaseFileMode, bool ReadOnly,
                                           bool InMemory, bool Create)
    : TAbstractPlainFileSystem(Name, FileStoreMode), ReadOnly_(ReadOnly), InMemory_(InMemory) {
    // TPageFileManager takes a mode as read-only when its low two bits are 0: 64 is, 34 is not.
    // Neither has bit 16, which would mean exclusive.
    const uint16_t openMode = Create ? ESFS_OPEN_CREATE : ReadOnly ? 64 : 34;
    int32_t pageSize, extentPages;
    ESFSGeometry(DatabaseFileMode, pageSize, extentPages);
    Container_ = std::make_unique<TESingleFileSystem>(Name, openMode, InMemory, Password, "", "", 0, pageSize,
                                                      extentPages, -1);
    // Each container keeps its own threshold; it is not shared by the process.
    Container_->SetDIRUniformThreshold(extentPages);
    Password_ = Container_->IsEncrypted() ? Password : std::string();
}

TESFSPlainFileSystem::TESFSPlainFileSystem(const std::string& Name, std::unique_ptr<TESingleFileSystem> Container,
                                           uint8_t FileStoreMode, bool ReadOnly)
    : TAbstractPlainFileSystem(Name, FileStoreMode), ReadOnly_(ReadOnly), InMemory_(true),
      Container_(std::move(Container)) {}

TESFSPlainFileSystem::~TESFSPlainFileSystem() {
    // The files use the container, so they go first.
    FreeOpenFiles();
}

bool TESFSPlainFileSystem::AcceptsPassword(const std::string& Password) const {
    return !Container_->IsEncrypted() || Password == Password_;
}

TAbstractFile* TESFSPlainFileSystem::OpenFile(const std::string& Name, bool Create, bool Exclusive, bool ReadOnly) {
    if (FindOpenFile(Name))
        throw rtl::Exception("TESFSPlainFileSystem.OpenFile - File \"" + Name + "\" is already open.");
    // A container opened read-only (another process reads it too, or the
    // file cannot be written) gives read-only files, so that callers know
    // before their first write.
    auto file = std::make_unique<TESFSFile>(Container_.get(), this, Name, ReadOnly || (ReadOnly_ && !Create), Exclusive);
    file->Open(Create);
    AddOpenFile(file.get());
    // Ownership passes to the caller only now; an open or a registration that throws still frees
    // the file. CloseFile is the matching delete.
    return file.release();
}

void TESFSPlainFileSystem::CloseFile(TAbstractFile* File) { delete File; }

bool TESFSPlainFileSystem::FlushesAtomically() { return Container_->PageFileManager().Journaled(); }

bool TESFSPlainFileSystem::DeleteFile(const std::string& Name) { return Container_->DeleteFile(Name); }

bool TESFSPlainFileSystem::RenameFile(const std::string& OldName, const std::string& NewName) {
    return Container_->RenameFile(OldName, NewName);
}

bool TESFSPlainFileSystem::FileExists(const std::string& Name) { return Container_->FileExists(Name); }

// The mask starts with a separator, so just the root folder is searched. Names lose their
// extension, and of names that compare equal the first spelling found is kept.
void TESFSPlainFileSystem::GetFileNames(const std::string& Extension, std::vector<std::string>& List) {
    List.clear();
    TESFSSearchRec sr;
    for (int32_t r = Container_->FindFirst("\\*" + Extension, kAnyFile, sr); r == 0; r = Container_->FindNext(sr)) {
        if (sr.Attr & 16) continue;
        const std::string name = WithoutExtension(sr.Name);
        bool known = false;
        for (const auto& n : List) known = known || CompareNames(n, name) == 0;
        if (!known) List.push_back(name);
    }
    // This also runs after a search that found nothing, whose handle is already -1.
    Container_->FindClose(sr);
}

std::unique_ptr<TAbstractPlainFileSystem> CreateESFSContainerStore(const std::string& Name,
                                                                   const std::string& Password,
                                                                   uint8_t FileStoreMode,
                                                                   TDatabaseFileMode DatabaseFileMode, bool ReadOnly,
                                                                   bool InMemory, bool Create) {
    return std::make_unique<TESFSPlainFileSystem>(Name, Password, FileStoreMode, DatabaseFileMode, ReadOnly, InMemory,
                                                  Create);
}

}  // namespace ember
