/*
 * Presents a chain of bounded part files as one seekable byte stream with 64-bit positions. Each
 * part starts with a header holding a signature, the part size and the name of the next part; in
 * the first file that header may sit behind foreign bytes, the prefix. The stream class turns a
 * logical position into a part and an offset, then reads or writes through a common file interface
 * backed by disk or memory. Opening rebuilds the chain from the headers, and writing past the last
 * full part appends another. Parts, prefix, size and position are shared state, so open must
 * succeed before data is moved.
 */
#include "storage/ESFSFileCtrl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>

namespace ember {

namespace {

// Zero or a negative value means no override. The number stands alone and publishes no other data,
// which is why relaxed ordering is enough.
std::atomic<int64_t> gVolumeLimitOverride{0};

// The longest int64_t text has 20 characters, so 24 bytes always suffice. to_chars writes no
// terminating zero, hence the length is taken from r.ptr.
std::string IntText(int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Stores the lowest byte first whatever the byte order of the host, so part files can move between
// machines: 258 becomes 2, 1, 0, 0, 0, 0, 0, 0. Shifting the unsigned copy keeps negative values
// well defined.
void PutInt64(uint8_t* p, int64_t v) {
    auto u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Inverse of PutInt64. Bytes from a damaged file can yield a negative number, so callers compare
// the result with a minimum before they use it.
int64_t GetInt64(const uint8_t* p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<int64_t>(u);
}

// An error code of 0 would read as success in the exception, so it is replaced by EIO.
[[noreturn]] void RaiseOSError(int err) { throw rtl::EOSError(err == 0 ? EIO : err); }

}  // namespace

// ---- part header -------------------------------------------------------------

void TESFSPartHeader::Encode(uint8_t* out) const {
    // Clearing first gives the unused bytes a fixed value and supplies the zero that ends the
    // name. The signature takes bytes 0 to 7, the part size 8 to 15, and the name starts at 16.
    std::memset(out, 0, kESFSPartHeaderSize);
    std::memcpy(out, kESFSPartMagic, 8);
    PutInt64(out + 8, partSize);
    // At most kESFSPartNameSize - 1 bytes are copied, so a zero byte is left for Decode to find.
    size_t n = std::min<size_t>(nextName.size(), kESFSPartNameSize - 1);
    std::memcpy(out + 16, nextName.data(), n);
}

// Rejects nothing itself: a wrong signature or a name without an ending zero is only recorded in
// flags, and LoadParts and DeletePartFiles decide what that means for the chain.
TESFSPartHeader TESFSPartHeader::Decode(const uint8_t* in) {
    TESFSPartHeader h;
    h.validMagic = std::memcmp(in, kESFSPartMagic, 8) == 0;
    h.partSize = GetInt64(in + 8);
    const auto* name = reinterpret_cast<const char*>(in + 16);
    // The search is bounded by the field, so an unterminated name yields the whole field instead
    // of running on past it.
    const void* nul = std::memchr(name, 0, kESFSPartNameSize);
    h.nameTerminated = nul != nullptr;
    size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - name) : kESFSPartNameSize;
    h.nextName.assign(name, len);
    return h;
}

// A next-part name comes from file content and is appended to the folder of the first file, so
// separators, colons and ".." are refused to keep the chain in that folder. Even "a..b" fails. The
// empty name, which marks the end of a chain, is also refused, and DeletePartFiles relies on that
// to stop.
bool IsValidPartName(const std::string& name) {
    if (name.empty()) return false;
    if (name.find_first_of("/\\:") != std::string::npos) return false;
    return name.find("..") == std::string::npos;
}

// ---- TESFSAbstractFile -------------------------------------------------------

TESFSAbstractFile::TESFSAbstractFile(std::string fileName, bool readOnly, bool exclusive)
    : fileName_(std::move(fileName)), readOnly_(readOnly), exclusive_(exclusive) {}

TESFSAbstractFile::~TESFSAbstractFile() = default;

void TESFSAbstractFile::SetExclusive(bool value) { exclusive_ = value; }
void TESFSAbstractFile::SetPosition(int64_t position) { Seek(position, soFromBeginning); }
int64_t TESFSAbstractFile::GetPosition() { return Seek(0, soFromCurrent); }
void TESFSAbstractFile::SetReadOnly(bool value) { readOnly_ = value; }

// The size is found by seeking to the end, so the old position has to be put back for callers that
// are in the middle of a transfer.
int64_t TESFSAbstractFile::GetSize() {
    int64_t remembered = Seek(0, soFromCurrent);
    int64_t size = Seek(0, soFromEnd);
    Seek(remembered, soFromBeginning);
    return size;
}

// Turns a short read into an exception. A Read result of -1, as from a memory file that is not
// open, also differs from count and throws.
void TESFSAbstractFile::ReadBuffer(void* buffer, int32_t count) {
    if (count == 0) return;
    if (Read(buffer, count) != count) throw rtl::Exception("TESFSAbstractFile.ReadBuffer - Stream read error");
}

void TESFSAbstractFile::WriteBuffer(const void* buffer, int32_t count) {
    // A zero count must not reach Write, because TESFSDiskFile::Write takes it as a request to cut
    // the file at the current position.
    if (count == 0) return;
    if (Write(buffer, count) != count) throw rtl::Exception("TESFSAbstractFile.WriteBuffer - Stream write error");
}

// A count of 0 means the whole source from its beginning; a positive count starts at the current
// position of the source. Data goes to the current position of this file. A short read or write
// throws, so a normal return means that all bytes were copied.
int64_t TESFSAbstractFile::CopyFrom(TESFSAbstractFile& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    if (count <= 0) return 0;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(count, kCopyChunkSize)));
    int64_t left = count;
    while (left > 0) {
        auto n = static_cast<int32_t>(std::min<int64_t>(left, kCopyChunkSize));
        source.ReadBuffer(buffer.data(), n);
        WriteBuffer(buffer.data(), n);
        left -= n;
    }
    return count;
}

// Needed for settings that take effect only when the file is opened. The position belongs to the
// handle and is lost by Close, so it is saved before and restored after.
void TESFSAbstractFile::Reopen() {
    int64_t position = GetPosition();
    Close();
    Open(false);
    SetPosition(position);
}

// ---- TESFSDiskFile -----------------------------------------------------------

TESFSDiskFile::TESFSDiskFile(std::string fileName, bool readOnly, bool exclusive)
    : TESFSAbstractFile(std::move(fileName), readOnly, exclusive) {}

// A destructor must not throw, so a flush error is dropped here. Callers that need to know about
// it call Close themselves.
TESFSDiskFile::~TESFSDiskFile() {
    try {
        Close();
    } catch (...) {
    }
}

// The share mode is handed over when the file is opened, so a change on an open file goes through
// Reopen, after the new value is stored for Open to read.
void TESFSDiskFile::SetExclusive(bool value) {
    if (value == exclusive_) return;
    exclusive_ = value;
    if (file_.IsOpen()) Reopen();
}

void TESFSDiskFile::SetReadOnly(bool value) {
    if (value == readOnly_) return;
    readOnly_ = value;
    if (file_.IsOpen()) Reopen();
}

// The end of file is set at the current position, hence the seek first. The position is left at
// newSize.
void TESFSDiskFile::SetSize(int64_t newSize) {
    if (file_.Seek(newSize, soFromBeginning) < 0) RaiseOSError(file_.LastError());
    if (int err = file_.SetEndOfFile(); err != 0) RaiseOSError(err);
}

void TESFSDiskFile::Close() {
    if (!file_.IsOpen()) return;
    // The flush error is held back until the handle is closed; raising it at once would leave the
    // file open.
    int err = readOnly_ || !file_.Unflushed() ? 0 : file_.Flush();
    file_.Close();
    if (err != 0) RaiseOSError(err);
}

void TESFSDiskFile::Flush() {
    // Only this handle writes the file, so with nothing written through it
    // there is nothing to make durable.
    if (!file_.IsOpen() || readOnly_ || !file_.Unflushed()) return;
    if (int err = file_.Flush(); err != 0) RaiseOSError(err);
}

// Failure is reported as false, not by an exception, which lets LoadParts treat a part that cannot
// be opened as a break in the chain.
bool TESFSDiskFile::Open(bool create) {
    rtl::ShareMode share = exclusive_ ? rtl::ShareMode::Exclusive : rtl::ShareMode::DenyNone;
    return file_.Open(fileName_, create, readOnly_, share) == 0;
}

int32_t TESFSDiskFile::Read(void* buffer, int32_t count) { return file_.Read(buffer, count); }

int64_t TESFSDiskFile::Seek(int64_t offset, uint16_t origin) { return file_.Seek(offset, origin); }

int32_t TESFSDiskFile::Write(const void* buffer, int32_t count) {
    // A zero count cuts the file at the current position instead of doing nothing.
    if (count == 0) {
        file_.SetEndOfFile();
        return 0;
    }
    return file_.Write(buffer, count);
}

// ---- TESFSMemoryFile ---------------------------------------------------------

TESFSMemoryFile::TESFSMemoryFile(std::string fileName, bool readOnly, bool exclusive)
    : TESFSAbstractFile(std::move(fileName), readOnly, exclusive) {}

TESFSMemoryFile::~TESFSMemoryFile() = default;

void TESFSMemoryFile::SetSize(int64_t newSize) {
    if (stream_) stream_->SetSize(newSize);
}

// The content lives in the stream, so closing discards it. TESFSHugeFile therefore leaves its
// memory parts open in its own Close.
void TESFSMemoryFile::Close() { stream_.reset(); }

void TESFSMemoryFile::Flush() {}

// There is nothing stored to open again, so each successful call starts with an empty stream.
// LoadParts opens a memory part with create set and then copies the disk file into it.
bool TESFSMemoryFile::Open(bool create) {
    if (!create) throw rtl::Exception("TESFSMemoryFile.Open - File cannot be open, only creation is available.");
    stream_ = std::make_unique<TMemoryStreamData>();
    return true;
}

// Without a stream the result is -1, like a failed read, so ReadBuffer throws.
int32_t TESFSMemoryFile::Read(void* buffer, int32_t count) { return stream_ ? stream_->Read(buffer, count) : -1; }

int64_t TESFSMemoryFile::Seek(int64_t offset, uint16_t origin) { return stream_ ? stream_->Seek(offset, origin) : -1; }

int32_t TESFSMemoryFile::Write(const void* buffer, int32_t count) {
    return stream_ ? stream_->Write(buffer, count) : -1;
}

// ---- volume limit --------------------------------------------------------------

int64_t GetVolumeMaxFileSize(const std::string& fileName) {
    // A positive override replaces the answer of the volume, which allows small parts without a
    // volume that has such a limit.
    int64_t limit = gVolumeLimitOverride.load(std::memory_order_relaxed);
    if (limit > 0) return limit;
    return rtl::VolumeMaxFileSize(fileName);
}

// Returns the previous value so that a caller can put it back later.
int64_t SetVolumeMaxFileSizeOverride(int64_t limit) { return gVolumeLimitOverride.exchange(limit, std::memory_order_relaxed); }

// ---- TESFSHugeFile -------------------------------------------------------------

TESFSHugeFile::TESFSHugeFile(std::string fileName, bool readOnly, bool exclusive, bool inMemory, int64_t partSize)
    : fileName_(rtl::NormalizePath(fileName)), exclusive_(exclusive), readOnly_(readOnly), inMemory_(inMemory),
      partSize_(partSize) {
    // A part size of -1 asks for the largest file the volume takes. When that is not known, the
    // fallback is 2147483647 bytes.
    if (partSize_ == -1) {
        partSize_ = GetVolumeMaxFileSize(fileName_);
        if (partSize_ <= 0) partSize_ = std::numeric_limits<int32_t>::max();
    }
    if (partSize_ < kESFSMinPartSize)
        throw rtl::Exception("File part size is too small. Minimal part size is " + IntText(kESFSMinPartSize));
    // The part size is the length of the whole file, so the header is taken off to get the bytes
    // left for data. In the first part the prefix uses up some of these too.
    dataPerPart_ = partSize_ - kESFSPartHeaderSize;
}

TESFSHugeFile::~TESFSHugeFile() {
    // Close keeps the parts of an in-memory file for a later open. Clearing the flag makes it take
    // the branch that releases them.
    inMemory_ = false;
    try {
        Close();
    } catch (...) {
    }
}

std::string TESFSHugeFile::Folder() const { return rtl::ExtractFilePath(fileName_); }

std::unique_ptr<TESFSAbstractFile> TESFSHugeFile::MakePart(const std::string& path) const {
    if (inMemory_) return std::make_unique<TESFSMemoryFile>(path, readOnly_, exclusive_);
    return std::make_unique<TESFSDiskFile>(path, readOnly_, exclusive_);
}

// Treats the prefix as if it were data at the start of part 0, which makes all parts equally long
// for the division. With dataPerPart_ 1000 and prefix_ 100, position 850 gives 950, so part 0,
// offset 850 after taking the prefix off again; position 950 gives 1050, so part 1, offset 50.
// Part 0 thus holds 900 data bytes, and position 900 already belongs to part 1.
TESFSHugeFile::Location TESFSHugeFile::Locate(int64_t position) const {
    // Unsigned: position and prefix are both below 2^63, so the sum fits.
    uint64_t p = static_cast<uint64_t>(position) + static_cast<uint64_t>(prefix_);
    auto dpp = static_cast<uint64_t>(dataPerPart_);
    Location loc{static_cast<size_t>(p / dpp), static_cast<int64_t>(p % dpp)};
    if (loc.part == 0) loc.offset -= prefix_;
    return loc;
}

// Turns a data offset into an offset in the part file by adding the header and, in part 0, the
// prefix in front of it. With a prefix of 100, data offset 850 lies at 950 plus the header size.
int64_t TESFSHugeFile::PartFileOffset(const Location& loc) const {
    return loc.offset + kESFSPartHeaderSize + (loc.part == 0 ? prefix_ : 0);
}

bool TESFSHugeFile::Open(bool create, bool acceptPartial) { return InternalOpen(fileName_, create, acceptPartial); }

bool TESFSHugeFile::InternalOpen(const std::string& fileName, bool create, bool acceptPartial) {
    if (open_) throw rtl::Exception("TESFSHugeFile.InternalOpen - File is already open.");
    lastError_.clear();
    // Close leaves the parts, size and prefix of an in-memory file in place, so opening again only
    // rewinds. The name passed in is not looked at on this path.
    if (inMemory_ && !parts_.empty() && !create) {
        position_ = 0;
        open_ = true;
        return true;
    }
    if (!parts_.empty()) throw rtl::Exception("TESFSHugeFile.InternalOpen - File was not closed.");
    fileName_ = rtl::NormalizePath(fileName);
    bool result;
    if (create) {
        if (readOnly_) {
            lastError_ = "A read-only file cannot be created.";
            result = false;
        } else {
            // The old chain has to go before prefix_ is reset and new parts are made, or its
            // further parts would stay behind and occupy the names AddPart tries.
            DeletePartFiles();
            prefix_ = 0;
            dataPerPart_ = partSize_ - kESFSPartHeaderSize;
            result = AddPart();
            size_ = 0;
        }
    } else {
        prefix_ = 0;
        bool loaded = LoadParts(fileName_);
        // LoadParts keeps the good parts found before a break. With acceptPartial they are enough
        // to open, and lastError_ still tells where the chain broke; without a single good part
        // the open fails.
        result = loaded || (acceptPartial && !parts_.empty());
        if (result) ComputeSize();
    }
    if (!result) parts_.clear();
    position_ = 0;
    open_ = result;
    return result;
}

// The size is not stored anywhere but derived from the file lengths: all lengths, less one header
// per part, less the prefix, which counts once.
void TESFSHugeFile::ComputeSize() {
    int64_t total = 0;
    for (auto& part : parts_) total += part->GetSize() - kESFSPartHeaderSize;
    size_ = std::max<int64_t>(0, total - prefix_);
}

// Returns false when the seek or the full read fails. It leaves the position behind the header, so
// callers must not rely on it.
bool TESFSHugeFile::ReadHeader(TESFSAbstractFile& part, int64_t at, TESFSPartHeader& header) {
    uint8_t raw[kESFSPartHeaderSize];
    if (part.Seek(at, soFromBeginning) != at) return false;
    if (part.Read(raw, kESFSPartHeaderSize) != kESFSPartHeaderSize) return false;
    header = TESFSPartHeader::Decode(raw);
    return true;
}

// Rewrites the whole header, including the part size, and not just the name. An empty nextName
// marks the last part. The file position is restored afterwards.
void TESFSHugeFile::WriteHeader(TESFSAbstractFile& part, int64_t at, const std::string& nextName) {
    TESFSPartHeader h;
    h.partSize = partSize_;
    h.nextName = nextName;
    uint8_t raw[kESFSPartHeaderSize];
    h.Encode(raw);
    int64_t remembered = part.GetPosition();
    part.SetPosition(at);
    part.WriteBuffer(raw, kESFSPartHeaderSize);
    part.SetPosition(remembered);
}

// Walks the chain from the first file, following the name in each header. A part enters parts_
// only after its signature, part size and length are accepted; the later checks concern the link
// to the next part, so a bad link still leaves the current part usable for a partial open. On
// false, lastError_ names the file concerned.
bool TESFSHugeFile::LoadParts(const std::string& fileName) {
    std::string folder = rtl::ExtractFilePath(fileName);
    std::string path = fileName;
    std::set<std::string> visited;
    visited.insert(rtl::ExtractFileName(fileName));
    for (size_t k = 0;; ++k) {
        std::unique_ptr<TESFSAbstractFile> part;
        if (inMemory_) {
            // The disk file is opened read-only and shared, since it is just the source of the
            // copy.
            TESFSDiskFile disk(path, true, false);
            if (disk.Open(false)) {
                try {
                    part = std::make_unique<TESFSMemoryFile>(path, readOnly_, exclusive_);
                    part->Open(true);
                    // A count of 0 copies the whole disk file, including prefix and header, so
                    // offsets are the same for memory and disk parts.
                    part->CopyFrom(disk, 0);
                    part->SetPosition(0);
                } catch (const rtl::Exception&) {
                    part.reset();  // an unreadable part counts as missing
                }
                disk.Close();
            }
        } else {
            part = std::make_unique<TESFSDiskFile>(path, readOnly_, exclusive_);
            if (!part->Open(false)) part.reset();
        }
        if (!part) {
            lastError_ = "Part file \"" + path + "\" cannot be opened.";
            return false;
        }
        int64_t at = 0;
        if (k == 0) {
            // Only the first file can carry a prefix; later parts have their header at offset 0.
            prefix_ = FindPrefix(*part);
            at = prefix_;
        }
        int64_t fileSize = part->GetSize();
        TESFSPartHeader header;
        if (fileSize - at < kESFSPartHeaderSize || !ReadHeader(*part, at, header)) {
            lastError_ = "Part file \"" + path + "\" is too short to hold a part header.";
            return false;
        }
        if (!header.validMagic) {
            lastError_ = "Part file \"" + path + "\" has no part header (signature \"EMMVHFSS\" missing).";
            return false;
        }
        if (k == 0) {
            if (header.partSize < kESFSMinPartSize) {
                lastError_ = "Part file \"" + path + "\" has an invalid part size " + IntText(header.partSize) + ".";
                return false;
            }
            // The size stored in the file replaces the one given to the constructor, because
            // positions can be mapped only with the size the chain was written with.
            partSize_ = header.partSize;
            dataPerPart_ = partSize_ - kESFSPartHeaderSize;
            // Prefix and header must fit in the first part together. Equality is allowed and means
            // that part 0 has no room for data.
            if (prefix_ > dataPerPart_) {
                lastError_ = "Part file \"" + path + "\" has a prefix longer than its part size.";
                prefix_ = 0;
                return false;
            }
        } else if (header.partSize != partSize_) {
            lastError_ = "Part file \"" + path + "\" has part size " + IntText(header.partSize) +
                         ", the chain has " + IntText(partSize_) + ".";
            return false;
        }
        // Locate never maps a position beyond partSize_, so extra bytes would be counted by
        // ComputeSize but could not be reached.
        if (fileSize > partSize_) {
            lastError_ = "Part file \"" + path + "\" is longer than its part size " + IntText(partSize_) + ".";
            return false;
        }
        part->SetPosition(0);
        parts_.push_back(std::move(part));

        if (!header.nameTerminated) {
            lastError_ = "Part file \"" + path + "\" has a damaged next-part name.";
            return false;
        }
        if (header.nextName.empty()) return true;
        // Every part but the last must be full, since Locate divides by a fixed length and a gap
        // would shift all data behind it.
        if (fileSize < partSize_) {
            lastError_ = "Part file \"" + path + "\" is shorter than its part size but names a next part.";
            return false;
        }
        if (!IsValidPartName(header.nextName)) {
            lastError_ = "Part file \"" + path + "\" names an invalid next part \"" + header.nextName + "\".";
            return false;
        }
        // A name seen before would make the walk go round for ever. The set starts with the first
        // file, so a link back to it is caught as well.
        if (!visited.insert(header.nextName).second) {
            lastError_ = "Part file \"" + path + "\" names part \"" + header.nextName + "\", which is already in the chain.";
            return false;
        }
        path = folder + header.nextName;
    }
}

// The short signature alone could occur by chance in foreign bytes. An offset counts only if the
// full part signature stands there and the container signature follows directly after the header.
bool TESFSHugeFile::CheckPrefixAt(TESFSAbstractFile& part, int64_t offset) {
    constexpr int32_t kNeed = kESFSPartHeaderSize + 8;
    uint8_t buf[kNeed];
    if (part.Seek(offset, soFromBeginning) != offset) return false;
    if (part.Read(buf, kNeed) != kNeed) return false;
    return std::memcmp(buf, kESFSPartMagic, 8) == 0 &&
           std::memcmp(buf + kESFSPartHeaderSize, kESFSContainerMagic, 8) == 0;
}

// Returns the offset of the first confirmed header, or 0 if none is found, in which case the
// header is expected at the start of the file.
int64_t TESFSHugeFile::FindPrefix(TESFSAbstractFile& part) {
    // Chunks overlap by three bytes, so a signature that straddles two
    // chunks is found too.
    constexpr int32_t kOverlap = 3;
    int64_t found = 0;
    int64_t size = part.GetSize();
    std::vector<uint8_t> chunk(kESFSPrefixScanChunk);
    int64_t start = 0;
    bool done = false;
    while (!done && start < size) {
        if (part.Seek(start, soFromBeginning) != start) break;
        int32_t got = part.Read(chunk.data(), kESFSPrefixScanChunk);
        if (got < 4) break;
        // The last start tested is got - 4 and the next chunk begins at got - 3, so no start is
        // skipped or tested twice. With got 100, starts 0 to 96 are tested and the next chunk
        // begins at 97.
        for (int32_t i = 0; i + 4 <= got; ++i) {
            if (std::memcmp(chunk.data() + i, "EMMV", 4) != 0) continue;
            // The check moves the file position, which does no harm because the loop seeks before
            // each chunk is read.
            if (CheckPrefixAt(part, start + i)) {
                found = start + i;
                done = true;
                break;
            }
        }
        if (got < kESFSPrefixScanChunk) break;
        start += got - kOverlap;
    }
    part.SetPosition(0);
    return found;
}

// Deletes from the first file onwards and stops at the first doubt about a link. Each header is
// read before its file is deleted, because it holds the only pointer to the next part.
void TESFSHugeFile::DeletePartFiles() {
    if (inMemory_) {
        parts_.clear();
        size_ = 0;
        return;
    }
    std::string folder = Folder();
    std::string path = fileName_;
    std::set<std::string> visited;
    visited.insert(rtl::ExtractFileName(fileName_));
    int64_t chainPartSize = 0;
    for (size_t k = 0;; ++k) {
        TESFSDiskFile part(path, true, false);
        if (!part.Open(false)) return;
        int64_t at = k == 0 ? FindPrefix(part) : 0;
        TESFSPartHeader header;
        // Further parts must also repeat the part size of the first, so a file that merely has a
        // valid header but belongs to another chain with a different part size is left alone.
        bool valid = part.GetSize() - at >= kESFSPartHeaderSize && ReadHeader(part, at, header) &&
                     header.validMagic && header.partSize >= kESFSMinPartSize &&
                     (k == 0 || header.partSize == chainPartSize);
        part.Close();
        // A further part is deleted only when its own header proves it one;
        // the first file is replaced by the new file in any case.
        if (k > 0 && !valid) return;
        if (rtl::DeleteFile(path) != 0) return;
        if (!valid || !header.nameTerminated) return;
        if (k == 0) chainPartSize = header.partSize;
        if (!IsValidPartName(header.nextName)) return;
        if (!visited.insert(header.nextName).second) return;
        path = folder + header.nextName;
    }
}

// Memory parts do not exist on disk, so the names in parts_ are compared as well as the file
// system.
bool TESFSHugeFile::PartNameInUse(const std::string& path) const {
    for (auto& part : parts_)
        if (part->FileName() == path) return true;
    return rtl::FileExists(path) || rtl::DirectoryExists(path);
}

// Appends an empty part and links it to the chain. The new header is written and flushed before
// the previous part names it, so an interruption leaves an unused file at worst, not a link to a
// missing one. Returns false on failure, with parts_ unchanged.
bool TESFSHugeFile::AddPart() {
    if (readOnly_) return false;
    size_t k = parts_.size();
    std::string path = fileName_;
    if (k > 0) {
        // The number starts at the part index and moves up past names in use: for "a.dat" the
        // second part is "a.dat1", or "a.dat2" if that exists. Numbers need not match indexes, as
        // the chain follows the stored names.
        for (uint64_t n = k;; ++n) {
            path = fileName_ + IntText(static_cast<int64_t>(n));
            if (!PartNameInUse(path)) break;
        }
    }
    std::unique_ptr<TESFSAbstractFile> part = MakePart(path);
    if (!part->Open(true)) return false;
    try {
        WriteHeader(*part, HeaderOffset(k), std::string());
        part->Flush();
        if (k > 0) {
            WriteHeader(*parts_[k - 1], HeaderOffset(k - 1), rtl::ExtractFileName(path));
            parts_[k - 1]->Flush();
        }
    } catch (...) {
        part->Close();
        part.reset();
        if (!inMemory_) rtl::DeleteFile(path);
        return false;
    }
    parts_.push_back(std::move(part));
    return true;
}

// Part 0 is never removed here, so an open stream keeps at least one part.
void TESFSHugeFile::DeleteLastPartFile() {
    if (parts_.size() < 2) throw rtl::Exception("TESFSHugeFile.DeleteLastPartFile - No parts to delete.");
    // The chain is cut first, so a crash leaves at worst an unused file.
    size_t last = parts_.size() - 1;
    WriteHeader(*parts_[last - 1], HeaderOffset(last - 1), std::string());
    parts_[last - 1]->Flush();
    std::string path = parts_[last]->FileName();
    parts_[last]->Close();
    parts_.pop_back();
    if (!inMemory_) rtl::DeleteFile(path);
}

void TESFSHugeFile::SetPartFileSize(size_t part, int64_t dataBytes) {
    parts_[part]->SetSize(dataBytes + kESFSPartHeaderSize + (part == 0 ? prefix_ : 0));
}

void TESFSHugeFile::SetSize(int64_t newSize) {
    if (newSize < 0) throw rtl::Exception("TESFSHugeFile.SetSize - Size < 0.");
    if (parts_.empty()) throw rtl::Exception("TESFSHugeFile.SetSize - File is not open.");
    // Keeps the later sums of size, prefix and header within int64_t.
    if (newSize > std::numeric_limits<int64_t>::max() - prefix_ - kESFSPartHeaderSize) RaiseOSError(EFBIG);
    // A size that ends exactly on a part boundary maps to the next part. With 900 data bytes in
    // part 0, a new size of 900 leaves part 0 full and part 1 holding just its header.
    Location loc = Locate(newSize);
    while (parts_.size() - 1 > loc.part) DeleteLastPartFile();
    while (parts_.size() - 1 < loc.part) {
        size_t last = parts_.size() - 1;
        // The last part is brought to full length before another follows, as LoadParts refuses a
        // short part that names a next one.
        parts_[last]->SetSize(partSize_);
        if (!AddPart())
            throw rtl::EInOutError("TESFSHugeFile.SetSize - Cannot create part file of \"" + fileName_ + "\".", EIO);
    }
    SetPartFileSize(loc.part, loc.offset);
    size_ = newSize;
    // The position moves to the new end, which Write relies on after filling a gap.
    position_ = newSize;
}

// Positions beyond the end are allowed: Read then throws, and Write first extends the stream.
// Nothing is moved in the part files until data is transferred.
int64_t TESFSHugeFile::Seek(uint16_t origin, int64_t offset) {
    int64_t target = 0;
    switch (origin) {
        case soFromBeginning:
            if (offset < 0) throw rtl::Exception("TESFSHugeFile.Seek - Offset < 0 from file beginning.");
            target = offset;
            break;
        case soFromCurrent:
        case soFromEnd: {
            int64_t base = origin == soFromCurrent ? position_ : size_;
            // An overflowing sum and a negative target raise the same error, and position_ is
            // still unchanged at that point.
            if (__builtin_add_overflow(base, offset, &target) || target < 0)
                throw rtl::Exception("TESFSHugeFile.Seek - Position < 0.");
            break;
        }
        default: throw rtl::Exception("TESFSHugeFile.Seek - Invalid origin.");
    }
    position_ = target;
    return position_;
}

int32_t TESFSHugeFile::Read(void* buffer, int32_t count) {
    if (position_ > size_) throw rtl::Exception("TESFSHugeFile.Read - Stream read error.");
    if (count <= 0) return 0;
    // The request is cut to what is left, so a read at the end returns 0 and one across it returns
    // fewer bytes.
    auto wanted = static_cast<int32_t>(std::min<int64_t>(count, size_ - position_));
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < wanted) {
        Location loc = Locate(position_);
        if (loc.part >= parts_.size()) break;
        // Bytes left in this part. With dataPerPart_ 1000, prefix_ 100 and offset 850 that is 50,
        // and the next round goes on in part 1.
        int64_t room = dataPerPart_ - loc.offset - (loc.part == 0 ? prefix_ : 0);
        auto piece = static_cast<int32_t>(std::min<int64_t>(room, wanted - done));
        TESFSAbstractFile& part = *parts_[loc.part];
        int64_t at = PartFileOffset(loc);
        if (part.Seek(at, soFromBeginning) != at) break;
        int32_t got = part.Read(out + done, piece);
        if (got <= 0) break;
        done += got;
        position_ += got;
        // A short piece means that the part has no more to give; going on would try the same place
        // again.
        if (got < piece) break;
    }
    return done;
}

void TESFSHugeFile::ReadBuffer(void* buffer, int32_t count) {
    if (count == 0) return;
    if (Read(buffer, count) != count) throw rtl::Exception("TESFSHugeFile.ReadBuffer - Stream read error");
}

// Returns the number of bytes stored, which is less than count when a part cannot be added or
// written. An end position that would overflow writes nothing and returns 0.
int32_t TESFSHugeFile::Write(const void* buffer, int32_t count) {
    if (count < 1 || parts_.empty()) return 0;
    int64_t end;
    if (__builtin_add_overflow(position_, static_cast<int64_t>(count), &end) ||
        end > std::numeric_limits<int64_t>::max() - prefix_ - kESFSPartHeaderSize)
        return 0;
    // Writing past the end first grows the stream so that the parts in between exist and are full.
    if (position_ > size_) {
        int64_t target = position_;
        SetSize(target);
        if (position_ != target) return 0;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        Location loc = Locate(position_);
        // Reached when the last part is exactly full. The position is at most size_ here, so one
        // new part is enough.
        if (loc.part >= parts_.size()) {
            if (!AddPart()) break;
            if (loc.part >= parts_.size()) break;
        }
        int64_t room = dataPerPart_ - loc.offset - (loc.part == 0 ? prefix_ : 0);
        auto piece = static_cast<int32_t>(std::min<int64_t>(room, count - done));
        TESFSAbstractFile& part = *parts_[loc.part];
        int64_t at = PartFileOffset(loc);
        if (part.Seek(at, soFromBeginning) != at) break;
        int32_t put = part.Write(in + done, piece);
        if (put <= 0) break;
        done += put;
        position_ += put;
        // Updated after each piece, so that a failure half way leaves size_ covering what was
        // really written.
        if (position_ > size_) size_ = position_;
        if (put < piece) break;
    }
    return done;
}

void TESFSHugeFile::WriteBuffer(const void* buffer, int32_t count) {
    if (count == 0) return;
    if (Write(buffer, count) != count) throw rtl::Exception("TESFSHugeFile.WriteBuffer - Stream write error");
}

void TESFSHugeFile::Flush() {
    for (auto& part : parts_) part->Flush();
}

void TESFSHugeFile::Close() {
    if (!inMemory_) {
        // Every part is closed even when one of them fails to flush.
        int err = 0;
        for (auto& part : parts_) {
            try {
                part->Close();
            } catch (const rtl::EInOutError& e) {
                if (err == 0) err = e.ErrorCode();
            }
        }
        // The state is reset before the kept error is raised, so the object counts as closed and
        // can be opened again after the exception.
        parts_.clear();
        size_ = 0;
        position_ = 0;
        open_ = false;
        if (err != 0) RaiseOSError(err);
        return;
    }
    // For an in-memory file the parts and size_ stay, which lets the next open without create find
    // the same content.
    position_ = 0;
    open_ = false;
}

}  // namespace ember
