/*
 * Wraps POSIX descriptors for random-access reading and writing with emulated share modes, holds
 * files between processes, and does path and folder work. OSFile::Open takes marker locks and then
 * probes for those of other opens; DeleteFile and RenameFile probe the open marker too, which is
 * how they refuse a file in use. Read, ReadPieces and Write run through TransferAll at the
 * handle's own position, and Write reserves space first. FileLock uses one more byte in the same
 * far region, which the share check does not look at. Flush and SyncFolderOf feed one process-wide
 * counter.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace rtl {

namespace {

// Counted for FileSyncCount.
std::atomic<uint64_t>& SyncCounter() noexcept {
    static std::atomic<uint64_t> count{0};
    return count;
}

std::string IntText(long long v) {
    // The longest value, the lowest 64-bit integer, takes 20 characters with its sign, so to_chars
    // cannot run out of room here.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Share modes are emulated with read locks on marker bytes far beyond any
// data: every open holds the markers of its own access and of what it
// denies, and a new open is refused when another open holds a marker that
// conflicts. Open-file-description locks belong to the open, not to the
// process, so two opens inside one process see each other too.
constexpr off_t kMarkerBase = static_cast<off_t>(0x7FFFFFFF00000000LL);
// Offsets from kMarkerBase, one byte each. Processes that share files must agree on these numbers,
// or they would not see each other's opens. kHold belongs to FileLock alone.
enum Marker : int { kOpen = 0, kRead = 1, kWrite = 2, kDenyRead = 3, kDenyWrite = 4, kHold = 5 };

// A lock of the given type on the marker's byte.
struct flock MarkerLock(short type, Marker m) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kMarkerBase + m;
    fl.l_len = 1;
    fl.l_pid = 0;
    return fl;
}

// 0 on success, else errno; ENOLCK/EINVAL mean the volume has no such locks.
int LockMarker(int fd, Marker m) {
    // Read locks do not conflict with each other, so any number of opens can hold the same marker.
    // Taking one therefore says nothing about a conflict; MarkerHeldByOther finds that out.
    struct flock fl = MarkerLock(F_RDLCK, m);
    return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

// True when another open holds the marker.
bool MarkerHeldByOther(int fd, Marker m) {
    // Asks whether a write lock could be placed, without placing it. Any other open's read lock
    // stands in the way and is reported, while this open's own locks do not count. A failed query
    // counts as not held.
    struct flock fl = MarkerLock(F_WRLCK, m);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

bool LocksUnsupported(int err) { return err == ENOLCK || err == EINVAL || err == EOPNOTSUPP; }

// Whether some open holds the file at path (EBUSY), 0 when not, or errno
// when the path cannot be opened at all (which the caller ignores: the
// following unlink or rename then reports its own error).
int CheckNotOpen(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO. No marker is taken on this
    // descriptor, so the probe does not make the file look open to others.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    int result = MarkerHeldByOther(fd, kOpen) ? EBUSY : 0;
    ::close(fd);
    return result;
}

int ReserveRange(int fd, off_t from, off_t len) {
    if (len <= 0) return 0;
    // posix_fallocate returns its error code directly and does not set errno, hence the test of r.
    int r = posix_fallocate(fd, from, len);
    if (r == 0) return 0;
    if (r == EOPNOTSUPP || r == ENOSYS) {
        // The volume cannot reserve; extend the plain way.
        return ::ftruncate(fd, from + len) == 0 ? 0 : errno;
    }
    return r;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// folder must be empty or end with "/", because the name is appended as it is. Links and entries
// of unknown type are settled by stat, which follows links: a link to a directory counts as one,
// while a broken link fails the stat and is listed as a file.
bool IsDirectoryEntry(const std::string& folder, const dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return false;
    struct stat st {};
    std::string full = folder.empty() ? std::string(e->d_name) : folder + e->d_name;
    if (::stat(full.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode);
}

// Lists the non-directory entries of folder ("" = current folder).
template <typename F>
void ForEachFile(const std::string& folder, F&& f) {
    std::string dirPath = folder.empty() ? std::string(".") : folder;
    DIR* d = ::opendir(dirPath.c_str());
    // A folder that cannot be opened looks the same to the callers as an empty one.
    if (!d) return;
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (IsDirectoryEntry(prefix, e)) continue;
        f(std::string(e->d_name));
    }
    ::closedir(d);
}

// Repeats Io(moved) (a pread or pwrite of the rest, moved bytes on) until
// count bytes are moved, the file ends or an error other than an interruption
// comes. Returns the bytes moved, or -1 when an error came before any byte;
// the error goes to lastError.
template <typename Io>
int32_t TransferAll(int32_t count, int& lastError, Io&& io) {
    // With count 100, a call that moves 60 bytes, an interrupted one and one that moves 40 give
    // io(0), io(60), io(60) and the result 100. If the second call fails for good instead, the
    // result is 60 and lastError holds the reason, so a caller must treat a short count as a
    // possible error.
    int32_t done = 0;
    while (done < count) {
        const ssize_t r = io(done);
        if (r < 0) {
            if (errno == EINTR) continue;
            lastError = errno;
            if (done == 0) return -1;
            break;
        }
        if (r == 0) break;
        done += static_cast<int32_t>(r);
    }
    return done;
}

}  // namespace

// ---- errors ----------------------------------------------------------------

std::string SysErrorMessage(int errorCode) {
    const char* text = strerrordesc_np(errorCode);
    if (text) return text;
    return "Unknown error " + IntText(errorCode);
}

// Code 2 gives "System Error.  Code: 2." and, on the next line, "No such file or directory".
EOSError::EOSError(int errorCode)
    : EInOutError("System Error.  Code: " + IntText(errorCode) + ".\n" + SysErrorMessage(errorCode), errorCode) {}

// ---- OSFile ----------------------------------------------------------------

OSFile::OSFile() noexcept = default;

OSFile::~OSFile() { Close(); }

OSFile::OSFile(OSFile&& other) noexcept
    : fd_(other.fd_), pos_(other.pos_), knownSize_(other.knownSize_), lastError_(other.lastError_),
      deleteOnClose_(other.deleteOnClose_), unflushed_(other.unflushed_),
      path_(std::move(other.path_)) {
    // Without a descriptor the source's Close returns at once, so its destructor neither closes
    // nor removes the file that now belongs to this object.
    other.fd_ = -1;
    other.deleteOnClose_ = false;
}

OSFile& OSFile::operator=(OSFile&& other) noexcept {
    if (this != &other) {
        // Gives up the file held so far, removing it if it is delete-on-close, before its
        // descriptor and path are overwritten. The self-assignment test above keeps this from
        // closing the very file being moved.
        Close();
        fd_ = other.fd_;
        pos_ = other.pos_;
        knownSize_ = other.knownSize_;
        lastError_ = other.lastError_;
        deleteOnClose_ = other.deleteOnClose_;
        unflushed_ = other.unflushed_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
        other.deleteOnClose_ = false;
    }
    return *this;
}

// Works on a local descriptor and fills the members only once every step has passed, so a failure
// leaves the handle closed with the reason in lastError_.
int OSFile::Open(const std::string& path, bool create, bool readOnly, ShareMode share, bool deleteOnClose) {
    Close();
    std::string p = NormalizePath(path);
    if (p.empty()) return lastError_ = ENOENT;
    int access = readOnly ? O_RDONLY : O_RDWR;
    int fd = -1;
    bool created = false;
    if (create) {
        // O_EXCL tells a file made here from one that was there already: only the first needs its
        // folder synced, and only the second needs cutting to zero length. EEXIST leads on to the
        // plain open below.
        fd = ::open(p.c_str(), access | O_CLOEXEC | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            created = true;
        } else if (errno != EEXIST) {
            return lastError_ = errno;
        }
    }
    if (fd < 0) {
        // An existing file is truncated only after the share check passed.
        fd = ::open(p.c_str(), access | O_CLOEXEC);
        if (fd < 0) return lastError_ = errno;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return lastError_ = err;
    }

    // Take this open's markers, then look for a conflicting open. Checking
    // after taking means two racing opens cannot both succeed.
    Marker mine[5];
    int n = 0;
    mine[n++] = kOpen;
    mine[n++] = kRead;
    // The markers are read locks, which need a descriptor open for reading; O_RDONLY and O_RDWR
    // both give that. A read-write DenyWrite open ends up with kOpen, kRead, kWrite and
    // kDenyWrite.
    if (!readOnly) mine[n++] = kWrite;
    if (share != ShareMode::DenyNone) mine[n++] = kDenyWrite;
    if (share == ShareMode::Exclusive) mine[n++] = kDenyRead;
    bool locking = true;
    for (int i = 0; i < n && locking; ++i) {
        int err = LockMarker(fd, mine[i]);
        if (err == 0) continue;
        if (LocksUnsupported(err)) {
            locking = false;  // a volume without locks: opens cannot be guarded
        } else {
            ::close(fd);
            return lastError_ = err;
        }
    }
    if (locking) {
        // Both directions are checked: what others deny against this open's access, and what this
        // open denies against their access. While a read-only DenyWrite open exists, a read-only
        // DenyNone open passes, but a read-write one finds kDenyWrite held and gets EBUSY.
        bool conflict = MarkerHeldByOther(fd, kDenyRead) || (!readOnly && MarkerHeldByOther(fd, kDenyWrite)) ||
                        (share != ShareMode::DenyNone && MarkerHeldByOther(fd, kWrite)) ||
                        (share == ShareMode::Exclusive && MarkerHeldByOther(fd, kRead));
        if (conflict) {
            ::close(fd);
            return lastError_ = EBUSY;
        }
    }
    if (create && !created && ::ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        return lastError_ = err;
    }
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    fd_ = fd;
    pos_ = 0;
    knownSize_ = -1;
    path_ = p;
    deleteOnClose_ = deleteOnClose;
    unflushed_ = create;
    lastError_ = 0;
    // Makes the new name itself durable. A delete-on-close file is not meant to outlive its
    // handle, so the sync is spared.
    if (created && !deleteOnClose) SyncFolderOf(p);
    return 0;
}

void OSFile::Close() noexcept {
    if (fd_ < 0) return;
    // Removed by the path as it was opened, while the share markers are still held. A relative
    // path is resolved against the folder current at this moment.
    if (deleteOnClose_) ::unlink(path_.c_str());
    ::close(fd_);  // also drops the share markers
    fd_ = -1;
    pos_ = 0;
    knownSize_ = -1;
    deleteOnClose_ = false;
    unflushed_ = false;
}

int64_t OSFile::Seek(int64_t offset, int origin) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    int64_t base;
    switch (origin) {
        case 0: base = 0; break;
        case 1: base = pos_; break;
        case 2: {
            int64_t size = Size();
            if (size < 0) return -1;
            base = size;
            break;
        }
        default: lastError_ = EINVAL; return -1;
    }
    int64_t target;
    // The overflow test comes first because base plus offset can pass the 64-bit range when both
    // are large. No system call moves anything: the position lives only in pos_.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) {
        lastError_ = EINVAL;
        return -1;
    }
    pos_ = target;
    return pos_;
}

int32_t OSFile::Read(void* buffer, int32_t count) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    if (count < 0) {
        lastError_ = EINVAL;
        return -1;
    }
    auto* p = static_cast<char*>(buffer);
    const int32_t done = TransferAll(count, lastError_, [&](int32_t moved) {
        return ::pread(fd_, p + moved, static_cast<size_t>(count - moved), pos_ + moved);
    });
    // Advances by the bytes actually moved, so after a short read the position stands right behind
    // the last byte received.
    if (done > 0) pos_ += done;
    return done;
}

int32_t OSFile::ReadPieces(const iovec* pieces, int count) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    int64_t total = 0;
    for (int k = 0; k < count; ++k) total += static_cast<int64_t>(pieces[k].iov_len);
    if (count < 0 || total > INT32_MAX) {
        lastError_ = EINVAL;
        return -1;
    }
    // A short read goes on from where it stopped, with the pieces left.
    int first = 0;
    // Bytes of pieces[first] already filled. With pieces of 10, 20 and 30 bytes and a first call
    // that returns 25, first becomes 1 and skip 15; the next call starts 15 bytes into the second
    // piece with 5 bytes left there.
    size_t skip = 0;
    const int32_t done = TransferAll(static_cast<int32_t>(total), lastError_, [&](int32_t moved) -> ssize_t {
        // At most 64 pieces go into one call; longer lists are finished by the further rounds of
        // TransferAll. The caller's array is never changed, only this copy.
        iovec rest[64];
        int n = 0;
        for (int k = first; k < count && n < static_cast<int>(std::size(rest)); ++k, ++n) {
            rest[n] = pieces[k];
            if (k == first) {
                rest[n].iov_base = static_cast<char*>(rest[n].iov_base) + skip;
                rest[n].iov_len -= skip;
            }
        }
        const ssize_t r = ::preadv(fd_, rest, n, pos_ + moved);
        if (r > 0) {
            // Adding the old skip measures the progress from the start of pieces[first], so it can
            // be compared with whole piece lengths. Empty pieces are passed over as well.
            size_t left = static_cast<size_t>(r) + skip;
            while (first < count && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
            skip = left;
        }
        return r;
    });
    if (done > 0) pos_ += done;
    return done;
}

// Makes sure the file reaches end before a write. With 1000 bytes on disk and end 1100, it
// reserves 100 bytes at 1000 and remembers 1100, so a later write ending at 1050 needs no fstat.
int OSFile::ReserveUpTo(int64_t end) {
    // Most writes land inside the file: its size is asked only past the
    // size this handle last knew.
    if (end <= knownSize_) return 0;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    if (end <= st.st_size) {
        knownSize_ = st.st_size;
        return 0;
    }
    const int err = ReserveRange(fd_, st.st_size, end - st.st_size);
    // A failed reservation may have left the size changed, so the next write has to ask again.
    knownSize_ = err == 0 ? end : -1;
    return err;
}

int32_t OSFile::Write(const void* buffer, int32_t count) {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    if (count < 0) {
        lastError_ = EINVAL;
        return -1;
    }
    if (count == 0) return 0;
    // Set before anything is tried, since even a write that fails later may already have grown the
    // file.
    unflushed_ = true;
    if (int err = ReserveUpTo(pos_ + count); err != 0) {
        lastError_ = err;
        return -1;
    }
    auto* p = static_cast<const char*>(buffer);
    const int32_t done = TransferAll(count, lastError_, [&](int32_t moved) {
        return ::pwrite(fd_, p + moved, static_cast<size_t>(count - moved), pos_ + moved);
    });
    if (done > 0) pos_ += done;
    return done;
}

int OSFile::SetEndOfFile() {
    if (fd_ < 0) return lastError_ = EBADF;
    unflushed_ = true;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return lastError_ = errno;
    int err = 0;
    if (pos_ > st.st_size) {
        err = ReserveRange(fd_, st.st_size, pos_ - st.st_size);
    } else if (pos_ < st.st_size) {
        err = ::ftruncate(fd_, pos_) == 0 ? 0 : errno;
    }
    // The remembered size must come down with a cut: a stale larger one would let later writes
    // past the new end skip their reservation.
    knownSize_ = err == 0 ? pos_ : -1;
    return lastError_ = err;
}

int64_t OSFile::Size() {
    if (fd_ < 0) {
        lastError_ = EBADF;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        lastError_ = errno;
        return -1;
    }
    knownSize_ = st.st_size;
    return st.st_size;
}

int OSFile::Flush() {
    if (fd_ < 0) return lastError_ = EBADF;
    SyncCounter().fetch_add(1, std::memory_order_relaxed);
    // EINVAL means that the descriptor's kind of file does not support syncing, and this counts as
    // done. On any other error unflushed_ stays as it was, so the data is still known to be owed.
    if (::fdatasync(fd_) != 0 && errno != EINVAL) return lastError_ = errno;
    unflushed_ = false;
    return 0;
}

void OSFile::StartWriteback() noexcept {
    // Offset 0 with length 0 covers everything up to the end of the file. Only data pages are
    // started; the file's metadata is not written.
    if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// ---- FileLock ----------------------------------------------------------------

FileLock::~FileLock() { Unlock(); }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(other.fd_), held_(other.held_), exclusive_(other.exclusive_), writable_(other.writable_) {
    // The lock lives as long as the descriptor, so the source must forget it or its destructor
    // would let go of the hold just moved.
    other.fd_ = -1;
    other.held_ = false;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Unlock();
        fd_ = other.fd_;
        held_ = other.held_;
        exclusive_ = other.exclusive_;
        writable_ = other.writable_;
        other.fd_ = -1;
        other.held_ = false;
    }
    return *this;
}

int FileLock::Lock(const std::string& path, bool exclusive) {
    Unlock();
    const std::string p = NormalizePath(path);
    // A holder that replaces the file by a rename holds the new file before
    // the rename: a lock on a file that lost its name meanwhile is retried on
    // the file the name leads to now.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        bool writable = fd >= 0;
        if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            const int writeError = errno;
            // A write lock needs a descriptor open for writing, so only a shared hold can fall
            // back to read-only. Such a hold cannot become exclusive later, which writable_
            // records for Change.
            if (exclusive) return writeError;
            fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        }
        if (fd < 0) return errno;
        struct flock fl = MarkerLock(exclusive ? F_WRLCK : F_RDLCK, kHold);
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
            const int err = errno;
            ::close(fd);
            if (LocksUnsupported(err)) return 0;  // a volume without locks: nothing can be held
            return (err == EAGAIN || err == EACCES) ? EBUSY : err;
        }
        struct stat held {}, named {};
        // Same device and inode means that the name still leads to the locked file. If not,
        // closing drops the lock and the next attempt opens the name afresh; after 16 attempts the
        // result is EBUSY.
        if (::fstat(fd, &held) == 0 && ::stat(p.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fd_ = fd;
            held_ = true;
            exclusive_ = exclusive;
            writable_ = writable;
            return 0;
        }
        ::close(fd);
    }
    return EBUSY;
}

int FileLock::Change(bool exclusive) {
    if (!held_ || (exclusive && !writable_)) return EBADF;
    if (exclusive == exclusive_) return 0;
    struct flock fl = MarkerLock(exclusive ? F_WRLCK : F_RDLCK, kHold);
    // Setting a lock on the same open replaces the old one in one step. When that is refused, the
    // old lock stays, so exclusive_ is changed only after success.
    if (fcntl(fd_, F_OFD_SETLK, &fl) != 0) return (errno == EAGAIN || errno == EACCES) ? EBUSY : errno;
    exclusive_ = exclusive;
    return 0;
}

void FileLock::Unlock() noexcept {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor of the open lets go
    fd_ = -1;
    held_ = false;
    exclusive_ = false;
    writable_ = false;
}

// ---- paths and names -------------------------------------------------------

std::string NormalizePath(const std::string& path) {
    std::string r = path;
    for (char& c : r)
        if (c == '\\') c = '/';
    return r;
}

std::string ExtractFilePath(const std::string& path) {
    for (size_t i = path.size(); i > 0; --i)
        if (IsSeparator(path[i - 1])) return path.substr(0, i);
    return std::string();
}

std::string ExtractFileName(const std::string& path) {
    for (size_t i = path.size(); i > 0; --i)
        if (IsSeparator(path[i - 1])) return path.substr(i);
    return path;
}

// "a.b/c" gives "" because the separator is met before any dot, "x.tar.gz" gives ".gz", and a name
// such as ".cfg" is all extension.
std::string ExtractFileExt(const std::string& path) {
    for (size_t i = path.size(); i > 0; --i) {
        char c = path[i - 1];
        if (IsSeparator(c)) break;
        if (c == '.') return path.substr(i - 1);
    }
    return std::string();
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    std::string cur = ExtractFileExt(path);
    // "x.tar.gz" with ".bak" becomes "x.tar.bak"; a name without an extension simply gets ext
    // appended.
    return path.substr(0, path.size() - cur.size()) + ext;
}

bool SameFileName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // Only A to Z are folded, so bytes of accented letters in UTF-8 must match exactly.
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string LowerFileName(const std::string& name) {
    std::string r = name;
    for (char& c : r) c = LowerAscii(c);
    return r;
}

NameMatch FindFileNoCase(const std::string& folder, const std::string& name, std::string& actual) {
    std::string dir = NormalizePath(folder);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::string rel = NormalizePath(name);
    dir += ExtractFilePath(rel);
    std::string base = ExtractFileName(rel);
    if (base.empty()) return NameMatch::None;
    // Tried first, so the exact name wins even beside entries that differ only in case, and the
    // folder is not listed at all.
    if (FileExists(dir + base)) {
        actual = name;
        return NameMatch::Exact;
    }
    std::string found;
    int count = 0;
    ForEachFile(dir, [&](const std::string& entry) {
        if (SameFileName(entry, base)) {
            ++count;
            found = entry;
        }
    });
    if (count == 0) return NameMatch::None;
    if (count > 1) return NameMatch::Ambiguous;
    // Only the last part is matched without regard to case; the folder part is used as given.
    // Looking up "sub/Data.DB" where the disk has "sub/data.db" gives "sub/data.db". For None and
    // Ambiguous, actual is left untouched.
    actual = ExtractFilePath(rel) + found;
    return NameMatch::NoCase;
}

// ---- folder services -------------------------------------------------------

bool FileExists(const std::string& path) {
    struct stat st {};
    std::string p = NormalizePath(path);
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    std::string p = NormalizePath(path);
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileIsWritable(const std::string& path) {
    std::string p = NormalizePath(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (::access(p.c_str(), W_OK) != 0) return false;
    // For root, access can succeed although no write bit is set, so the bits are looked at
    // separately.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;  // the read-only attribute
    // Setting the mode it already has fails on a read-only volume or for a
    // file the caller does not own.
    return ::chmod(p.c_str(), st.st_mode & 07777) == 0;
}

int64_t FileSizeOf(const std::string& path) {
    struct stat st {};
    std::string p = NormalizePath(path);
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    return st.st_size;
}

int DeleteFile(const std::string& path, bool syncFolder) {
    std::string p = NormalizePath(path);
    if (CheckNotOpen(p) == EBUSY) return EBUSY;
    if (::unlink(p.c_str()) != 0) return errno;
    if (syncFolder) SyncFolderOf(p);
    return 0;
}

int RenameFile(const std::string& oldPath, const std::string& newPath) {
    std::string from = NormalizePath(oldPath);
    std::string to = NormalizePath(newPath);
    if (CheckNotOpen(from) == EBUSY) return EBUSY;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        // Saved at once, because the calls that follow may overwrite errno.
        int err = errno;
        if (err != EINVAL && err != ENOSYS) return err;
        // The volume cannot rename without replacing: link refuses an
        // existing target, then the old name goes.
        if (::link(from.c_str(), to.c_str()) != 0) return errno;
        // Both names exist for a moment. If the old one cannot be removed, the new one is taken
        // away again so that the file keeps its old name only.
        if (::unlink(from.c_str()) != 0) {
            err = errno;
            ::unlink(to.c_str());
            return err;
        }
    }
    SyncFolderOf(to);
    // A move between folders changes two directories, and each needs its own sync.
    if (ExtractFilePath(from) != ExtractFilePath(to)) SyncFolderOf(from);
    return 0;
}

uint64_t FileSyncCount() noexcept { return SyncCounter().load(std::memory_order_relaxed); }

void SyncFolderOf(const std::string& path) noexcept {
    // Counted before the folder is opened, so a sync that then fails counts too.
    SyncCounter().fetch_add(1, std::memory_order_relaxed);
    // Building the path may throw for lack of memory, which would end the program if it left a
    // noexcept function.
    try {
        std::string dir = ExtractFilePath(NormalizePath(path));
        if (dir.empty()) dir.push_back('.');
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        (void)::fsync(fd);
        ::close(fd);
    } catch (...) {
    }
}

std::vector<std::string> FindFiles(const std::string& folder, const std::string& extension) {
    std::vector<std::string> names;
    std::string ext = LowerFileName(extension);
    ForEachFile(NormalizePath(folder), [&](const std::string& entry) {
        // Also keeps the subtraction below from wrapping around, since sizes are unsigned.
        if (entry.size() < ext.size()) return;
        // Compares the plain end of the name: ".db" finds "A.DB", while "db" without the dot would
        // also find "mydb". Names come in the order the folder yields them, unsorted.
        if (LowerFileName(entry.substr(entry.size() - ext.size())) != ext) return;
        names.push_back(entry);
    });
    return names;
}

// ---- volumes ---------------------------------------------------------------

int64_t VolumeMaxFileSize(const std::string& path) {
    constexpr long kMsdosMagic = 0x4d44;      // FAT12/16/32 (vfat, msdos)
    constexpr long kIsoMagic = 0x9660;        // ISO 9660
    constexpr long kUdfMagic = 0x15013346;    // UDF
    std::string dir = ExtractFilePath(NormalizePath(path));
    // A bare file name lies in the current folder. Only the folder part is asked, so a path that
    // names a folder needs its final "/" to mean that folder itself.
    if (dir.empty()) dir.push_back('.');
    struct statfs sf {};
    if (::statfs(dir.c_str(), &sf) != 0) return 0;
    switch (static_cast<long>(sf.f_type)) {
        case kMsdosMagic: return 4294967295LL;
        case kIsoMagic: return 0;
        case kUdfMagic: {
            // Multiplied as unsigned 64-bit and then capped, so the result cannot turn negative:
            // 1000 free blocks of 2048 bytes give 2,048,000.
            unsigned long long avail = static_cast<unsigned long long>(sf.f_bavail) * sf.f_bsize;
            constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
            return static_cast<int64_t>(avail > kMax ? kMax : avail);
        }
        default: return std::numeric_limits<int64_t>::max();
    }
}

}  // namespace rtl
