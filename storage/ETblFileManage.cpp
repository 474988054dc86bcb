/*
 * Gives table files one interface over disk, memory and temporary storage, and registers the
 * stores that make them. A caller gets a store from the manager and then a file from the store;
 * the file is opened first and listed only on success, so the list holds only files that opened.
 * Destroying a file closes it in its own destructor and then unlists it in the base one. Low-level
 * calls report failure by -1, 0 or a short count, which ReadBuffer and WriteBuffer turn into
 * exceptions. Manager operations nest under one re-entrant lock; stores and files take no lock
 * here.
 */
#include "storage/ETblFileManage.h"

#include "storage/ETblArrays.h"

#include "platform/LargePages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

namespace ember {

namespace {

// Kept as 64-bit so that sums compared with it, and kMaxInt32 + 1 itself, cannot wrap.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// An error code of 0 becomes EIO, so the exception always carries a real error number.
[[noreturn]] void RaiseOSError(int err) { throw rtl::EOSError(err == 0 ? EIO : err); }

}  // namespace

// ---- TMemoryStreamData -------------------------------------------------------

int32_t TMemoryStreamData::Read(void* buffer, int32_t count) {
    // A position at or past the end reads 0 bytes. This test also keeps the subtraction below
    // positive.
    if (count <= 0 || position_ < 0 || position_ >= Size()) return 0;
    // With size 10, position 7 and count 8, n is 3: a read near the end is short, not an error.
    int64_t n = std::min<int64_t>(count, Size() - position_);
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return static_cast<int32_t>(n);
}

// Either writes all count bytes or returns 0 with contents and position unchanged. WriteBuffer
// depends on that 0 to raise its write error.
int32_t TMemoryStreamData::Write(const void* buffer, int32_t count) {
    // The limit is tested by subtraction because position_ + count could itself overflow.
    if (count <= 0 || position_ < 0 || position_ > std::numeric_limits<int64_t>::max() - count) return 0;
    int64_t end = position_ + count;
    if (end > Size()) {
        try {
            // With size 4 and position 10, writing 3 bytes resizes to 13 and leaves bytes 4 to 9
            // zero.
            data_.resize(static_cast<size_t>(end));  // a gap before the position is zero-filled
        } catch (const std::bad_alloc&) {
            return 0;
        } catch (const std::length_error&) {
            return 0;
        }
    }
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    // Moved only after the copy, so the early returns above leave the position where it was.
    position_ = end;
    return count;
}

// With size 10 and position 4, -3 from the end gives 7, while -6 from the current position gives a
// target of -2 and so returns -1.
int64_t TMemoryStreamData::Seek(int64_t offset, uint16_t origin) {
    int64_t base;
    switch (origin) {
        case soFromBeginning: base = 0; break;
        case soFromCurrent: base = position_; break;
        case soFromEnd: base = Size(); break;
        default: return -1;
    }
    int64_t target;
    // Overflow and a negative target are both caught before position_ is assigned. A target past
    // the end is accepted, and the size does not change until something is written there.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
    position_ = target;
    return position_;
}

// A negative size counts as 0. Growing adds zero bytes; shrinking pulls a position beyond the new
// end back to it. Unlike Write, this lets an allocation failure reach the caller.
void TMemoryStreamData::SetSize(int64_t newSize) {
    if (newSize < 0) newSize = 0;
    data_.resize(static_cast<size_t>(newSize));
    if (position_ > newSize) position_ = newSize;
}

// ---- TAbstractFile -----------------------------------------------------------

TAbstractFile::TAbstractFile(TAbstractPlainFileSystem* owner, std::string fileName, bool readOnly, bool exclusive)
    : fileName_(std::move(fileName)), exclusive_(exclusive), readOnly_(readOnly), owner_(owner) {}

// The derived part is already gone here, so the owner may only compare the pointer and must not
// call the file. An unlisted file, such as one whose Open failed, is simply not found.
TAbstractFile::~TAbstractFile() {
    if (owner_) owner_->RemoveOpenFile(this);
}

// The base setters only record the flag. TDiskFile overrides this one and SetReadOnly to reopen
// its handle; a memory file must not reopen, since its Close drops the contents and its
// Open(false) raises.
void TAbstractFile::SetExclusive(bool value) { exclusive_ = value; }
void TAbstractFile::SetPosition(int32_t position) { Seek(position, soFromBeginning); }
int32_t TAbstractFile::GetPosition() { return Seek(0, soFromCurrent); }
void TAbstractFile::SetReadOnly(bool value) { readOnly_ = value; }
void TAbstractFile::SetTemporary(bool value) { temporary_ = value; }

// Measures by seeking to the end and back, so the position is moved for a moment: another user of
// the same file object must not read or write meanwhile.
int32_t TAbstractFile::GetSize() {
    int32_t remembered = Seek(0, soFromCurrent);
    int32_t size = Seek(0, soFromEnd);
    Seek(remembered, soFromBeginning);
    return size;
}

void TAbstractFile::ReadBuffer(void* buffer, int32_t count) {
    if (count == 0) return;
    // A short read raises too, though the bytes that did arrive are in the buffer and the position
    // has advanced.
    if (Read(buffer, count) != count) throw rtl::Exception("TAbstractFile.ReadBuffer - Stream read error");
}

int32_t TAbstractFile::ReadPieces(const iovec* pieces, int count) {
    int64_t done = 0;
    for (int k = 0; k < count; ++k) {
        const auto asked = static_cast<int64_t>(pieces[k].iov_len);
        // Checked before the piece is read, so the total always fits the 32-bit result. With
        // 2,147,483,000 bytes done, a piece of 1,000 is refused, as only 647 more fit, and the
        // bytes done so far are returned.
        if (asked > std::numeric_limits<int32_t>::max() - done) return done == 0 ? -1 : static_cast<int32_t>(done);
        int64_t got = 0;
        // A Read may return less than asked, so the piece is asked for again until it is full or
        // Read gives 0 or less.
        while (got < asked) {
            const int32_t n = Read(static_cast<uint8_t*>(pieces[k].iov_base) + got, static_cast<int32_t>(asked - got));
            if (n <= 0) {
                // An error is reported as -1 only when nothing was read at all. For pieces of 10
                // and 20 bytes where reading stops after 15, the result is 15, whether the end or
                // a failure stopped it.
                if (n < 0 && done + got == 0) return -1;
                return static_cast<int32_t>(done + got);
            }
            got += n;
        }
        done += got;
    }
    return static_cast<int32_t>(done);
}

int32_t TAbstractFile::WriteTaking(rtl::TLargeBuffer& block) {
    // Tested before the cast below, which would otherwise turn a block over 2 GB - 1 into a wrong
    // count.
    if (block.Size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return -1;
    return Write(block.Data(), static_cast<int32_t>(block.Size()));
}

void TAbstractFile::WriteBuffer(const void* buffer, int32_t count) {
    if (count == 0) return;
    if (Write(buffer, count) != count) throw rtl::Exception("TAbstractFile.WriteBuffer - Stream write error");
}

int32_t TAbstractFile::CopyFrom(TAbstractFile& source, int32_t count) {
    if (count == 0) {
        // Count 0 means the whole source: it is rewound first, then its full size becomes the
        // count. An empty source ends at the test below with 0.
        source.SetPosition(0);
        count = source.GetSize();
    }
    if (count <= 0) return 0;
    // The buffer is no larger than the copy needs. A count of 150,000 moves as 61,440, 61,440 and
    // 27,120 bytes.
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count, kCopyChunkSize)));
    int32_t left = count;
    while (left > 0) {
        int32_t n = std::min(left, kCopyChunkSize);
        // Both calls raise on a short transfer, so a return from CopyFrom means that all count
        // bytes moved. After an exception, the chunks already written remain in this file.
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return count;
}

// Must be called from the destructor of the class that implements Close: by the time the base
// destructor runs, that override can no longer be reached.
void TAbstractFile::CloseQuietly() noexcept {
    try {
        Close();
    } catch (...) {
        // A destructor cannot report a failed flush; the handle is closed anyway.
    }
}

// The position has to be read before Close, which gives up the handle. If Open fails, the
// exception passes on and the file stays closed.
void TAbstractFile::Reopen() {
    int32_t position = GetPosition();
    Close();
    Open(false);
    SetPosition(position);
}

// ---- TDiskFile ---------------------------------------------------------------

TDiskFile::TDiskFile(TDiskPlainFileSystem* owner, std::string fileName, bool readOnly, bool exclusive)
    : TAbstractFile(owner, std::move(fileName), readOnly, exclusive), folder_(owner ? owner->Folder() : std::string()) {}

// Closes here while file_ still exists; the base destructor then takes the file off its owner's
// list.
TDiskFile::~TDiskFile() { CloseQuietly(); }

std::string TDiskFile::Path() const {
    // While open, the path is the one the handle was opened with, which may differ in letter case
    // from fileName_.
    if (file_.IsOpen()) return file_.Path();
    return folder_ + rtl::NormalizePath(fileName_);
}

// The exclusive, read-only and temporary flags are turned into an actual open here, so changing
// one of them affects a handle only through a new open.
bool TDiskFile::TryOpen(const std::string& path, bool create) {
    rtl::ShareMode share = exclusive_ ? rtl::ShareMode::Exclusive : rtl::ShareMode::DenyNone;
    return file_.Open(path, create, readOnly_, share, temporary_) == 0;
}

void TDiskFile::Open(bool create) {
    std::string path = folder_ + fileName_;
    std::string actual;
    std::string openPath;
    int err = 0;
    // An existing file is opened under its name on disk, so creating "A.dat" beside "a.dat" uses
    // the existing file instead of adding a second one differing only in case.
    switch (rtl::FindFileNoCase(folder_, fileName_, actual)) {
        case rtl::NameMatch::Exact:
        case rtl::NameMatch::NoCase: openPath = folder_ + actual; break;
        case rtl::NameMatch::None: openPath = path; break;
        case rtl::NameMatch::Ambiguous: err = ENOTUNIQ; break;  // several files differ only in case
    }
    if (err == 0 && TryOpen(openPath, create)) return;
    if (err == 0) err = file_.LastError();
    if (create) throw rtl::EFCreateError("Cannot create file \"" + path + "\"", err);
    // Reading only would not help here: the open was already read-only, the name is ambiguous or
    // there is no such file.
    if (readOnly_ || err == ENOTUNIQ || err == ENOENT)
        throw rtl::EFOpenError("Cannot open file \"" + path + "\"", err);
    // The platform may allow reading only (read-only file, or another open
    // that denies writing): retry once for reading.
    readOnly_ = true;
    if (TryOpen(openPath, false)) return;
    // The flag is restored so that a failed open leaves the object as the caller set it. The
    // exception carries the error of the first attempt, not of the retry.
    readOnly_ = false;
    throw rtl::EFOpenError("Cannot open file \"" + path + "\"", err);
}

void TDiskFile::SetExclusive(bool value) {
    if (value == exclusive_) return;
    exclusive_ = value;
    if (file_.IsOpen()) Reopen();
}

// Going back to writing may not succeed: Open falls back to reading when the platform refuses, and
// ReadOnly() is then true again after this call.
void TDiskFile::SetReadOnly(bool value) {
    if (value == readOnly_) return;
    readOnly_ = value;
    if (file_.IsOpen()) Reopen();
}

// The size is set by seeking there and ending the file at that point, so the position moves to
// newSize, whereas a memory file keeps its position if it still fits.
void TDiskFile::SetSize(int32_t newSize) {
    if (file_.Seek(newSize, soFromBeginning) < 0) RaiseOSError(file_.LastError());
    if (int err = file_.SetEndOfFile(); err != 0) RaiseOSError(err);
}

void TDiskFile::Close() {
    if (!file_.IsOpen()) return;
    // What was written since the last flush reaches the device before the
    // handle goes; a file unchanged since then needs no sync (which would
    // still cost a device cache flush).
    int err = file_.Unflushed() ? file_.Flush() : 0;
    // The handle is released before the flush error is raised. CloseQuietly relies on this order:
    // it swallows the exception, and the file is closed all the same.
    file_.Close();
    if (err != 0) RaiseOSError(err);
}

void TDiskFile::Flush() {
    if (!file_.IsOpen()) return;
    if (int err = file_.Flush(); err != 0) RaiseOSError(err);
}

int32_t TDiskFile::Read(void* buffer, int32_t count) { return file_.Read(buffer, count); }

int32_t TDiskFile::Seek(int32_t offset, uint16_t origin) {
    // Remembered so that a target beyond 32 bits can be undone; on -1 for that reason the caller
    // finds the position where it was.
    int64_t before = file_.Position();
    int64_t r = file_.Seek(offset, origin);
    if (r < 0) return -1;
    if (r > kMaxInt32) {  // a table file never passes 2 GB; refuse to wrap
        file_.Seek(before, soFromBeginning);
        return -1;
    }
    return static_cast<int32_t>(r);
}

int32_t TDiskFile::Write(const void* buffer, int32_t count) {
    if (count == 0) {
        // Writing nothing truncates the file at the position.
        file_.SetEndOfFile();
        return 0;
    }
    // The sum is 64-bit, so a write near the 2 GB limit is refused whole, before any byte reaches
    // the file.
    if (file_.Position() + static_cast<int64_t>(count) > kMaxInt32 + 1) return -1;
    return file_.Write(buffer, count);
}

// ---- TMemoryFile -------------------------------------------------------------

TMemoryFile::TMemoryFile(TAbstractPlainFileSystem* owner, std::string fileName, bool readOnly, bool exclusive)
    : TAbstractFile(owner, std::move(fileName), readOnly, exclusive) {}

TMemoryFile::~TMemoryFile() { CloseQuietly(); }

void TMemoryFile::SetSize(int32_t newSize) {
    if (stream_) stream_->SetSize(newSize);
}

// Frees the contents as well: a closed memory file has no stream, and Read, Write and Seek then
// return -1.
void TMemoryFile::Close() { stream_.reset(); }

void TMemoryFile::Flush() {}

void TMemoryFile::Open(bool create) {
    // There is no saved content to open, so a memory file is reached again through its store,
    // which returns the object still listed.
    if (!create) throw rtl::Exception("TMemoryFile.Open - File cannot be open, only creation is available.");
    // A new stream replaces any previous one, so creating always starts empty at position 0.
    stream_ = std::make_unique<TMemoryStreamData>();
}

int32_t TMemoryFile::Read(void* buffer, int32_t count) { return stream_ ? stream_->Read(buffer, count) : -1; }

int32_t TMemoryFile::Seek(int32_t offset, uint16_t origin) {
    if (!stream_) return -1;
    int64_t before = stream_->Position();
    int64_t r = stream_->Seek(offset, origin);
    if (r < 0) return -1;
    if (r > kMaxInt32) {
        stream_->Seek(before, soFromBeginning);
        return -1;
    }
    return static_cast<int32_t>(r);
}

int32_t TMemoryFile::Write(const void* buffer, int32_t count) {
    if (!stream_) return -1;
    // Refused here because the stream would answer a negative count with 0, which reads as success
    // with nothing written.
    if (count < 0) return -1;
    if (stream_->Position() + static_cast<int64_t>(count) > kMaxInt32 + 1) return -1;
    return stream_->Write(buffer, count);
}

// ---- TAbstractPlainFileSystem ------------------------------------------------

TAbstractPlainFileSystem::TAbstractPlainFileSystem(std::string name, uint8_t fileStoreMode)
    : name_(std::move(name)), fileStoreMode_(fileStoreMode) {}

TAbstractPlainFileSystem::~TAbstractPlainFileSystem() { FreeOpenFiles(); }

void TAbstractPlainFileSystem::FreeOpenFiles() noexcept {
    while (!openFiles_.empty()) {
        TAbstractFile* f = openFiles_.back();
        delete f;  // leaves the list itself
        // Normally the file's destructor has already unlisted it. One with no owner, or another
        // owner, would stay at the back and be deleted again, so it is removed here.
        if (!openFiles_.empty() && openFiles_.back() == f) openFiles_.pop_back();
    }
}

void TAbstractPlainFileSystem::AddOpenFile(TAbstractFile* file) { openFiles_.push_back(file); }

void TAbstractPlainFileSystem::RemoveOpenFile(TAbstractFile* file) noexcept {
    auto it = std::find(openFiles_.begin(), openFiles_.end(), file);
    if (it != openFiles_.end()) openFiles_.erase(it);
}

TAbstractFile* TAbstractPlainFileSystem::FindOpenFile(const std::string& name) const {
    for (TAbstractFile* f : openFiles_)
        if (rtl::SameFileName(f->FileName(), name)) return f;
    return nullptr;
}

namespace {

// Compares addresses only and never follows the pointer, so it can be asked about a file that may
// already be gone.
bool ListsFile(const std::vector<TAbstractFile*>& files, const TAbstractFile* file) {
    return std::find(files.begin(), files.end(), file) != files.end();
}

// Names that differ only in letter case compare equal, so their order among themselves is not
// fixed.
void SortNames(std::vector<std::string>& list) {
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
        return rtl::LowerFileName(a) < rtl::LowerFileName(b);
    });
}

}  // namespace

// ---- TDiskPlainFileSystem ----------------------------------------------------

TDiskPlainFileSystem::TDiskPlainFileSystem(std::string name, uint8_t fileStoreMode)
    : TAbstractPlainFileSystem(std::move(name), fileStoreMode), folder_(rtl::NormalizePath(Name())) {
    // An empty name keeps an empty folder; adding "/" to it would point every file at the root
    // directory. "data\main" becomes "data/main/".
    if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

std::string TDiskPlainFileSystem::GetFullFileName(const std::string& name) const {
    return folder_ + rtl::NormalizePath(name);
}

std::string TDiskPlainFileSystem::ResolveFullFileName(const std::string& name) const {
    std::string actual;
    switch (rtl::FindFileNoCase(folder_, name, actual)) {
        case rtl::NameMatch::Exact:
        case rtl::NameMatch::NoCase: return folder_ + rtl::NormalizePath(actual);
        case rtl::NameMatch::None: return GetFullFileName(name);
        case rtl::NameMatch::Ambiguous: break;
    }
    throw rtl::EFOpenError("TDiskPlainFileSystem - Several files match \"" + GetFullFileName(name) +
                               "\" without regard to case.",
                           ENOTUNIQ);
}

TAbstractFile* TDiskPlainFileSystem::OpenFile(const std::string& name, bool create, bool exclusive, bool readOnly) {
    // One store never holds two objects for the same name: a second open raises, unlike the
    // temporary and memory stores, which hand back the first.
    if (FindOpenFile(name))
        throw rtl::Exception("TDiskPlainFileSystem.OpenFile - File \"" + GetFullFileName(name) + "\" is already open.");
    auto file = std::make_unique<TDiskFile>(this, name, readOnly, exclusive);
    file->Open(create);
    // Listed before the pointer is released, so if growing the list fails, the unique_ptr still
    // closes and frees the file.
    AddOpenFile(file.get());
    return file.release();
}

void TDiskPlainFileSystem::CloseFile(TAbstractFile* file) {
    // A null pointer or a file this store does not list is ignored, so closing twice does not free
    // twice as long as the address has not been reused.
    if (file && ListsFile(OpenFiles(), file)) delete file;
}

bool TDiskPlainFileSystem::DeleteFile(const std::string& name) { return Remove(name, true); }

bool TDiskPlainFileSystem::DiscardFile(const std::string& name) { return Remove(name, false); }

bool TDiskPlainFileSystem::Remove(const std::string& name, bool syncFolder) {
    if (FindOpenFile(name)) return false;  // the store holds it open
    std::string actual;
    rtl::NameMatch m = rtl::FindFileNoCase(folder_, name, actual);
    // None and Ambiguous both give false: with several candidates, no file is picked for deletion.
    if (m != rtl::NameMatch::Exact && m != rtl::NameMatch::NoCase) return false;
    return rtl::DeleteFile(folder_ + rtl::NormalizePath(actual), syncFolder) == 0;
}

bool TDiskPlainFileSystem::RenameFile(const std::string& oldName, const std::string& newName) {
    if (FindOpenFile(oldName)) return false;
    std::string oldActual;
    rtl::NameMatch m = rtl::FindFileNoCase(folder_, oldName, oldActual);
    if (m != rtl::NameMatch::Exact && m != rtl::NameMatch::NoCase) return false;
    std::string newActual;
    switch (rtl::FindFileNoCase(folder_, newName, newActual)) {
        case rtl::NameMatch::None: break;
        case rtl::NameMatch::Ambiguous: return false;
        case rtl::NameMatch::Exact:
        case rtl::NameMatch::NoCase:
            // The new name is taken, unless only the letter case of the
            // file's own name changes.
            if (rtl::NormalizePath(newActual) != rtl::NormalizePath(oldActual)) return false;
            // Renaming "Orders.dat" to "ORDERS.dat" finds the file itself and passes both tests;
            // renaming it to exactly "Orders.dat" changes nothing and returns false.
            if (rtl::NormalizePath(newName) == rtl::NormalizePath(oldActual)) return false;
            break;
    }
    return rtl::RenameFile(folder_ + rtl::NormalizePath(oldActual), GetFullFileName(newName)) == 0;
}

bool TDiskPlainFileSystem::FileExists(const std::string& name) {
    std::string actual;
    // An ambiguous name counts as existing, although opening it fails.
    return rtl::FindFileNoCase(folder_, name, actual) != rtl::NameMatch::None;
}

int TDiskPlainFileSystem::HoldFile(const std::string& name, bool exclusive, rtl::FileLock& hold) {
    std::string actual;
    switch (rtl::FindFileNoCase(folder_, name, actual)) {
        case rtl::NameMatch::Exact:
        case rtl::NameMatch::NoCase: return hold.Lock(folder_ + actual, exclusive);
        // Whatever hold had before is let go when no single file matches, so after these errors it
        // never still guards an earlier file.
        case rtl::NameMatch::Ambiguous: hold.Unlock(); return ENOTUNIQ;
        case rtl::NameMatch::None: break;
    }
    hold.Unlock();
    return ENOENT;
}

void TDiskPlainFileSystem::GetFileNames(const std::string& extension, std::vector<std::string>& list) {
    list.clear();
    for (const std::string& entry : rtl::FindFiles(folder_, extension)) {
        // For ".dat", "orders.dat" has 10 characters and keeps the first 6. An entry that is only
        // the extension leaves an empty name and is skipped.
        std::string base = extension.empty() ? rtl::ChangeFileExt(entry, "")
                                             : entry.substr(0, entry.size() - extension.size());
        if (!base.empty()) list.push_back(base);
    }
    SortNames(list);
}

// ---- TTemporaryPlainFileSystem -----------------------------------------------

TTemporaryPlainFileSystem::TTemporaryPlainFileSystem(std::string name, uint8_t fileStoreMode)
    : TDiskPlainFileSystem(std::move(name), fileStoreMode) {}

TAbstractFile* TTemporaryPlainFileSystem::OpenFile(const std::string& name, bool create, bool exclusive,
                                                    bool readOnly) {
    if (TAbstractFile* open = FindOpenFile(name)) {
        // Reopening returns the same object for every caller, rewound and, with create, emptied.
        // They therefore share one position.
        if (create) open->SetSize(0);
        open->SetPosition(0);
        return open;
    }
    auto file = std::make_unique<TDiskFile>(this, name, readOnly, exclusive);
    // Must come before Open, which passes the flag on to the system file; set later, it would not
    // affect this handle.
    file->SetTemporary(true);
    // A file not yet listed is created whatever create says.
    file->Open(true);
    AddOpenFile(file.get());
    return file.release();
}

void TTemporaryPlainFileSystem::CloseFile(TAbstractFile*) {
    // Temporary files stay open: closing one would delete it.
}

bool TTemporaryPlainFileSystem::DeleteFile(const std::string& name) {
    bool freed = false;
    if (TAbstractFile* open = FindOpenFile(name)) {
        delete open;  // closing a temporary file deletes it
        freed = true;
    }
    // The close has usually removed the file from disk, so the base call finds nothing and returns
    // false; freed keeps the result true. The base call still removes a file that this store had
    // not opened.
    return TDiskPlainFileSystem::DeleteFile(name) || freed;
}

bool TTemporaryPlainFileSystem::RenameFile(const std::string& oldName, const std::string& newName) {
    if (TAbstractFile* open = FindOpenFile(oldName)) delete open;
    return TDiskPlainFileSystem::RenameFile(oldName, newName);
}

// ---- TMemoryPlainFileSystem --------------------------------------------------

TAbstractFile* TMemoryPlainFileSystem::OpenFile(const std::string& name, bool create, bool exclusive, bool readOnly) {
    if (TAbstractFile* open = FindOpenFile(name)) {
        if (create) open->SetSize(0);
        open->SetPosition(0);
        // The latest caller's read-only choice replaces the earlier one on the shared object.
        open->SetReadOnly(readOnly);
        return open;
    }
    auto file = std::make_unique<TMemoryFile>(this, name, readOnly, exclusive);
    // With create false this raises for a name the store does not hold, and the unlisted object is
    // freed.
    file->Open(create);
    AddOpenFile(file.get());
    return file.release();
}

void TMemoryPlainFileSystem::CloseFile(TAbstractFile*) {
    // A memory file keeps its contents for the life of the store.
}

bool TMemoryPlainFileSystem::DeleteFile(const std::string& name) {
    TAbstractFile* open = FindOpenFile(name);
    if (!open) return false;
    delete open;
    return true;
}

bool TMemoryPlainFileSystem::RenameFile(const std::string& oldName, const std::string& newName) {
    TAbstractFile* open = FindOpenFile(oldName);
    if (!open) return false;
    // Only the name changes; contents, position and pointers held by users stay valid.
    open->SetFileName(newName);
    return true;
}

bool TMemoryPlainFileSystem::FileExists(const std::string& name) { return FindOpenFile(name) != nullptr; }

void TMemoryPlainFileSystem::GetFileNames(const std::string& extension, std::vector<std::string>& list) {
    list.clear();
    // Names come out in the order the files were opened, not sorted as in the disk store.
    for (const TAbstractFile* f : OpenFiles())
        if (rtl::SameFileName(rtl::ExtractFileExt(f->FileName()), extension))
            list.push_back(rtl::ChangeFileExt(f->FileName(), ""));
}

// ---- TPFSManager -------------------------------------------------------------

// The manager's critical section, made and destroyed through the engine's
// lock wrappers.
struct TPFSManagerLock {
    TPFSManagerLock() : cs(AllocCriticalSection()) { InitCriticalSection(cs); }
    ~TPFSManagerLock() {
        DoneCriticalSection(cs);
        FreeCriticalSection(cs);
    }
    TPFSManagerLock(const TPFSManagerLock&) = delete;
    TPFSManagerLock& operator=(const TPFSManagerLock&) = delete;
    PRTLCriticalSection cs;
};

namespace {

// Holds the manager's lock for a scope, so early returns and exceptions release it too. Guards may
// nest, as when GetPFSHandle calls FindPFS.
class ManagerGuard {
public:
    explicit ManagerGuard(TPFSManager& m) : m_(m) { m_.Lock(); }
    ~ManagerGuard() { m_.Unlock(); }
    ManagerGuard(const ManagerGuard&) = delete;
    ManagerGuard& operator=(const ManagerGuard&) = delete;

private:
    TPFSManager& m_;
};

}  // namespace

TPFSManager::TPFSManager(TContainerStoreFactory containerFactory)
    : lock_(std::make_unique<TPFSManagerLock>()), containerFactory_(containerFactory) {}

TPFSManager::~TPFSManager() {
    while (!stores_.empty()) {
        TAbstractPlainFileSystem* s = stores_.back();
        // Unlisted before it is freed, so the registry never shows a store that is being
        // destroyed.
        stores_.pop_back();
        delete s;
    }
}

void TPFSManager::SetContainerStoreFactory(TContainerStoreFactory factory) {
    ManagerGuard guard(*this);
    containerFactory_ = factory;
}

void TPFSManager::Lock() {
    EnterCriticalSectionWrapper(lock_->cs);
    // Changed only while the lock is held, here after entering and in Unlock before leaving, so
    // the count needs no atomics.
    ++lockDepth_;
}

void TPFSManager::Unlock() {
    --lockDepth_;
    LeaveCriticalSectionWrapper(lock_->cs);
}

namespace {
// Stores named by a path (folders, database files, in-memory copies of them)
// match exactly: Linux paths differing in letter case are different files.
// Plain names such as "MEMORY" match without regard to case.
bool StoreNamesMatch(const std::string& a, const std::string& b) {
    const bool path = a.find_first_of("/\\") != std::string::npos || b.find_first_of("/\\") != std::string::npos;
    return path ? a == b : rtl::SameFileName(a, b);
}

}  // namespace

TAbstractPlainFileSystem* TPFSManager::FindPFS(const std::string& name, uint8_t fileStoreMode, bool) {
    ManagerGuard guard(*this);
    // Searched from the newest, so a store registered later hides an older one of the same name
    // and mode.
    for (auto it = stores_.rbegin(); it != stores_.rend(); ++it)
        if ((*it)->FileStoreMode() == fileStoreMode && StoreNamesMatch((*it)->Name(), name)) return *it;
    return nullptr;
}

TAbstractPlainFileSystem* TPFSManager::GetPFSHandle(const std::string& name, const std::string& password,
                                                    uint8_t fileStoreMode, bool& readOnly, bool inMemory,
                                                    TDatabaseFileMode databaseFileMode) {
    ManagerGuard guard(*this);
    if (TAbstractPlainFileSystem* found = FindPFS(name, fileStoreMode, inMemory)) {
        // A wrong password for a store already open gives nullptr rather than a second store for
        // the same container.
        if (!found->AcceptsPassword(password)) return nullptr;
        if (fileStoreMode == fsmContainer) readOnly = found->GetReadOnly();
        return found;
    }
    try {
        std::unique_ptr<TAbstractPlainFileSystem> store;
        switch (fileStoreMode) {
            case fsmFolder: store = std::make_unique<TDiskPlainFileSystem>(name, fileStoreMode); break;
            case fsmMemory: store = std::make_unique<TMemoryPlainFileSystem>(name, fileStoreMode); break;
            case fsmTemporary: store = std::make_unique<TTemporaryPlainFileSystem>(name, fileStoreMode); break;
            case fsmContainer: {
                if (!containerFactory_ || !rtl::FileExists(name)) return nullptr;
                // The container's directory, free-space maps and pages live in
                // this process's memory while the store does: one open may
                // write the file (the container holds it, see TPageFileManager),
                // or any number may read it (held shared here), never both.
                if (!readOnly) {
                    // Another open for writing, a read-only file or a
                    // read-only volume leave the container readable only.
                    rtl::OSFile probe;
                    // Only tests whether writing is possible. The probe is closed before the
                    // factory runs, since its denial of other writers could otherwise stand in the
                    // way of the container's own open.
                    if (probe.Open(name, false, false, rtl::ShareMode::DenyWrite) != 0)
                        readOnly = true;
                    else
                        probe.Close();
                    if (!readOnly && !rtl::FileIsWritable(name)) readOnly = true;
                }
                if (!readOnly) {
                    try {
                        store = containerFactory_(name, password, fileStoreMode, databaseFileMode, false, inMemory, false);
                    } catch (const rtl::EFOpenError& e) {
                        // Only a busy file leads to a read-only attempt. Other open errors go to
                        // the outer handler, which returns nullptr.
                        if (e.ErrorCode() != EBUSY) throw;
                        readOnly = true;  // another process reads or writes it
                    }
                }
                if (readOnly) {
                    rtl::FileLock hold;
                    // The shared hold is taken before the container is read, so no writer can
                    // change it between its opening and KeepHold. An in-memory container takes no
                    // hold here.
                    if (!inMemory && hold.Lock(name, false) != 0) return nullptr;
                    store = containerFactory_(name, password, fileStoreMode, databaseFileMode, true, inMemory, false);
                    if (store) store->KeepHold(std::move(hold));
                }
                break;
            }
            default: return nullptr;
        }
        if (!store) return nullptr;
        // Registered while the unique_ptr still owns it, so a failure to grow the list frees the
        // store and returns nullptr.
        stores_.push_back(store.get());
        return store.release();
    } catch (...) {
        return nullptr;
    }
}

void TPFSManager::ReleasePFS(const std::string& name, bool) {
    ManagerGuard guard(*this);
    for (auto it = stores_.rbegin(); it != stores_.rend(); ++it) {
        if ((*it)->FileStoreMode() == fsmContainer && StoreNamesMatch((*it)->Name(), name)) {
            TAbstractPlainFileSystem* s = *it;
            // A reverse iterator's base is one element past the one it shows, hence the step
            // first. With three stores and the match at index 2, it.base() is the end and
            // std::next(it).base() is index 2.
            stores_.erase(std::next(it).base());
            delete s;
            return;
        }
    }
}

bool TPFSManager::CreateSingleFile(const std::string& name, const std::string& password, bool inMemory,
                                   TDatabaseFileMode databaseFileMode) {
    ManagerGuard guard(*this);
    if (!containerFactory_) return false;
    if (TAbstractPlainFileSystem* old = FindPFS(name, fsmContainer, inMemory)) {
        // Releasing a store whose files are still open would leave their
        // users with freed objects: the file is in use, so it is not replaced.
        if (!old->OpenFiles().empty()) return false;
        ReleasePFS(name, inMemory);
    }
    // A container file that another open holds is not replaced (the
    // container refuses it, see TPageFileManager).
    try {
        std::unique_ptr<TAbstractPlainFileSystem> store =
            containerFactory_(name, password, fsmContainer, databaseFileMode, false, inMemory, true);
        if (!store) return false;
        stores_.push_back(store.release());
        // The search runs from the newest, so this frees the store just registered. A container on
        // disk is thus created and closed, and a later GetPFSHandle opens it.
        if (!inMemory) ReleasePFS(name, inMemory);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace ember
