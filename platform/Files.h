#pragma once
// Operating-system files for the engine on POSIX: a file handle with the
// random-access read, write, seek, end-of-file and flush calls the engine
// uses, the share modes it relies on (emulated with open-file-description
// locks so that they also conflict between two opens in one process), and
// the folder services: delete, rename without replacing, search by
// extension, file times, and the largest file size a volume allows.
//
// Paths use "/" as separator; a "\" is accepted wherever a caller builds a
// path with it and is turned into "/" first. Errors are reported as errno
// values; the exception classes below carry them when raised.

#include "platform/Exceptions.h"

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtl {

// A file operation failed; ErrorCode is the errno value (0 when none).
class EInOutError : public Exception {
public:
    EInOutError(std::string message, int errorCode) : Exception(std::move(message)), errorCode_(errorCode) {}
    int ErrorCode() const noexcept { return errorCode_; }

private:
    int errorCode_;
};

// The platform's operating-system error ("System Error.  Code: N.\n<text>").
class EOSError : public EInOutError {
public:
    using EInOutError::EInOutError;
    // Builds the message from the code alone.
    explicit EOSError(int errorCode);
};

// A file could not be created or opened ("Cannot create file ...").
class EFCreateError : public EInOutError { using EInOutError::EInOutError; };
class EFOpenError : public EInOutError { using EInOutError::EInOutError; };

// The English text of an errno value; independent of the process locale.
std::string SysErrorMessage(int errorCode);

// How other opens of the same file are limited while this one is open.
enum class ShareMode : uint8_t {
    DenyNone,   // others may read and write
    DenyWrite,  // others may only read
    Exclusive,  // others may not open the file at all
};

// An open operating-system file with its own file position. Reads and
// writes are positional (pread/pwrite), so two handles never disturb each
// other's position. Move-only; the destructor closes without flushing.
class OSFile {
public:
    OSFile() noexcept;
    ~OSFile();
    OSFile(const OSFile&) = delete;
    OSFile& operator=(const OSFile&) = delete;
    OSFile(OSFile&& other) noexcept;
    OSFile& operator=(OSFile&& other) noexcept;

    // Opens path. create: make the file, truncating an existing one (only
    // after the share check passed); otherwise the file must exist.
    // readOnly: read access only. deleteOnClose: the file is removed when
    // this handle closes. Returns 0 or the errno value; a share conflict
    // gives EBUSY. A handle that is already open is closed first.
    int Open(const std::string& path, bool create, bool readOnly, ShareMode share, bool deleteOnClose = false);
    bool IsOpen() const noexcept { return fd_ >= 0; }
    int Handle() const noexcept { return fd_; }
    const std::string& Path() const noexcept { return path_; }

    // Closes the handle (and removes a delete-on-close file). No flush.
    void Close() noexcept;

    // Moves the position: origin 0 from the beginning, 1 from the current
    // position, 2 from the end. A target below 0 fails with -1 (EINVAL) and
    // leaves the position unchanged. Positions past the end are allowed.
    int64_t Seek(int64_t offset, int origin);
    int64_t Position() const noexcept { return pos_; }

    // Read/write at the position, advancing it; bytes moved, -1 on failure
    // (LastError tells why). A write that extends the file reserves the new
    // space first, so a full disk shows as a failed write, not a sparse hole.
    int32_t Read(void* buffer, int32_t count);
    int32_t Write(const void* buffer, int32_t count);
    // Reads the bytes at the position into the pieces in turn, in as few
    // calls to the system as it allows (preadv), advancing the position;
    // bytes read (fewer only at the end of the file or after an error),
    // -1 when nothing could be read (LastError tells why). The pieces
    // together hold at most 2 GB - 1.
    int32_t ReadPieces(const iovec* pieces, int count);

    // Makes the position the end of the file, shrinking or growing it (new
    // space is reserved, not sparse). Returns 0 or errno.
    int SetEndOfFile();
    // Size in bytes, -1 on failure.
    int64_t Size();
    // Writes the file's data to the device (fdatasync). Returns 0 or errno.
    int Flush();
    // Written, resized or created (which may cut a file) through this handle
    // since it was opened or last flushed: only then has a flush of it
    // anything of this handle's to make durable.
    bool Unflushed() const noexcept { return unflushed_; }
    // The caller makes the writes so far durable another way: Unflushed is
    // false until the next change.
    void LeaveUnflushed() noexcept { unflushed_ = false; }
    // Starts writing the file's changed data to the device without waiting
    // for it, so that a later Flush finds less to do. Durability still
    // comes only with Flush; a failure here changes nothing.
    void StartWriteback() noexcept;

    int LastError() const noexcept { return lastError_; }

private:
    int ReserveUpTo(int64_t end);
    void ReleaseLocks() noexcept;

    int fd_ = -1;
    int64_t pos_ = 0;
    // A size the file is known to have at least, from this handle's own
    // reserving and sizing; -1 when not known. Writes inside it skip asking
    // the file's size. Only this handle's SetEndOfFile shrinks the file as
    // far as it knows; another handle's shrinking costs a reservation at most.
    int64_t knownSize_ = -1;
    int lastError_ = 0;
    bool deleteOnClose_ = false;
    bool unflushed_ = false;
    std::string path_;
};

// A hold on a file between processes: one exclusive holder or any number of
// shared holders. It is an open-file-description lock on a byte far beyond
// any data and apart from the share-mode markers, so it neither limits the
// file's own opens nor is dropped when they close; two holders inside one
// process conflict as well. Nothing waits: a conflict is reported at once.
// The lock belongs to the file, not to its name: Lock makes sure the name
// still leads to the locked file, so a file replaced by a rename meanwhile is
// locked anew. Move-only; the destructor lets go.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;

    // Lets go of any hold, then opens path (for writing where allowed, so
    // that the hold can become exclusive later) and takes the lock. Returns 0
    // when it is held, also 0 on a volume that knows no locks (nothing is
    // held then); EBUSY when another holder conflicts; the errno of the open
    // otherwise (ENOENT, and EACCES or EROFS for an exclusive hold on a file
    // that cannot be written).
    int Lock(const std::string& path, bool exclusive);
    // Turns a held lock exclusive or shared in place, never letting go in
    // between: 0, EBUSY (another holder), EBADF (nothing held, or a file
    // opened for reading only cannot be held exclusively).
    int Change(bool exclusive);
    void Unlock() noexcept;
    bool Held() const noexcept { return held_; }
    bool Exclusive() const noexcept { return held_ && exclusive_; }

private:
    int fd_ = -1;
    bool held_ = false;
    bool exclusive_ = false;
    bool writable_ = false;
};

// Path helpers. Backslashes become "/".
std::string NormalizePath(const std::string& path);
// The folder part with its final "/" ("" when there is none).
std::string ExtractFilePath(const std::string& path);
// The name after the last separator.
std::string ExtractFileName(const std::string& path);
// The extension with its dot ("" when none), taken after the last "." that
// follows the last separator.
std::string ExtractFileExt(const std::string& path);
// path with its extension replaced by ext (which carries its own dot).
std::string ChangeFileExt(const std::string& path, const std::string& ext);

// File names compare without regard to ASCII letter case.
bool SameFileName(const std::string& a, const std::string& b);
std::string LowerFileName(const std::string& name);

// Looking a name up in a folder: the exact name wins; otherwise a single
// entry that differs only in letter case. Directories are not files here.
enum class NameMatch : uint8_t { Exact, NoCase, None, Ambiguous };
// actual receives the name as it exists on disk (for Exact and NoCase).
NameMatch FindFileNoCase(const std::string& folder, const std::string& name, std::string& actual);

// A regular file (or a link to one) exists at path.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Whether the file can be written: its permissions allow it and it lies
// on a writable volume.
bool FileIsWritable(const std::string& path);
// Size of the file at path, -1 when it cannot be read.
int64_t FileSizeOf(const std::string& path);

// Removes a file; refuses (EBUSY) while any handle holds it open. Returns 0
// or errno. The folder is synced afterwards unless syncFolder is false (a
// file whose return after a crash does no harm, such as an empty journal).
int DeleteFile(const std::string& path, bool syncFolder = true);
// Renames a file; fails with EEXIST when newPath exists and with EBUSY while
// the file is open. Returns 0 or errno. The folder is synced afterwards.
int RenameFile(const std::string& oldPath, const std::string& newPath);
// fsync of the folder that holds path, so that created, deleted and renamed
// entries survive a crash. Errors are ignored: the data itself is synced.
void SyncFolderOf(const std::string& path) noexcept;
// How many syncs (OSFile::Flush, SyncFolderOf) this process has asked for;
// tests count what a save costs with it.
uint64_t FileSyncCount() noexcept;

// Names (without folder) of the non-directory entries of folder whose name
// ends with extension, compared without regard to case; "" matches all.
// An unreadable folder gives an empty list.
std::vector<std::string> FindFiles(const std::string& folder, const std::string& extension);

// The largest file a volume holds, for the file path (which need not exist
// yet; its folder is asked): FAT 4,294,967,295, ISO 9660 0, UDF the free
// bytes available to the caller, every other file system the largest 64-bit
// value; 0 when the volume cannot be queried.
int64_t VolumeMaxFileSize(const std::string& path);

}  // namespace rtl
