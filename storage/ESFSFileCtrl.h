#pragma once
// Multi-part files: one logical file with 64-bit positions kept as a chain of
// part files, none larger than a part size (the largest file the volume
// allows, or a size given by the caller). Every part file begins with a
// 280-byte part header that names the next part; part 0 may carry foreign
// bytes in front of its header (a prefix), which are found by a scan, skipped
// and never changed.
//
// Part header (little-endian):
//   0   8    "EMMVHFSS"
//   8   8    part size (signed 64-bit; the largest part file, header included)
//   16  261  file name of the next part (no folder), NUL-terminated, zero-padded;
//            empty in the last part
//   277 3    unused (written as zero)

#include "platform/Files.h"
#include "storage/ETblFileManage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ember {

constexpr int32_t kESFSPartHeaderSize = 280;
constexpr int64_t kESFSMinPartSize = 380;
constexpr int kESFSPartNameSize = 261;
constexpr char kESFSPartMagic[] = "EMMVHFSS";      // 8 bytes on disk, no NUL
constexpr char kESFSContainerMagic[] = "EMSFSSGN";  // the container header's signature
// The prefix scan reads part 0 in chunks of this many bytes.
constexpr int32_t kESFSPrefixScanChunk = 65535;

// The decoded part header.
struct TESFSPartHeader {
    bool validMagic = false;
    int64_t partSize = 0;
    std::string nextName;    // empty in the last part
    bool nameTerminated = true;  // a NUL ended the name inside its 261 bytes

    // Serialises into exactly 280 bytes.
    void Encode(uint8_t* out) const;
    // Decodes 280 bytes.
    static TESFSPartHeader Decode(const uint8_t* in);
};

// A part file: an operating-system file or a memory stream. Positions and
// sizes are 64-bit; byte counts of Read and Write are 32-bit.
class TESFSAbstractFile {
public:
    TESFSAbstractFile(std::string fileName, bool readOnly, bool exclusive);
    virtual ~TESFSAbstractFile();
    TESFSAbstractFile(const TESFSAbstractFile&) = delete;
    TESFSAbstractFile& operator=(const TESFSAbstractFile&) = delete;

    const std::string& FileName() const { return fileName_; }
    bool Exclusive() const { return exclusive_; }
    bool ReadOnly() const { return readOnly_; }

    virtual void SetExclusive(bool value);
    virtual void SetPosition(int64_t position);
    virtual int64_t GetPosition();
    virtual void SetReadOnly(bool value);
    virtual void SetSize(int64_t newSize) = 0;
    virtual int64_t GetSize();
    virtual void Close() = 0;
    virtual void Flush() = 0;
    // Asks the device to start writing what was written, without waiting.
    virtual void StartWriteback() {}
    // True when the file could be opened (created with create).
    virtual bool Open(bool create) = 0;
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int64_t Seek(int64_t offset, uint16_t origin) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;

    void ReadBuffer(void* buffer, int32_t count);
    void WriteBuffer(const void* buffer, int32_t count);
    int64_t CopyFrom(TESFSAbstractFile& source, int64_t count);
    // Remember the position, close, open without create, restore.
    void Reopen();

protected:
    std::string fileName_;
    bool readOnly_;
    bool exclusive_;
};

class TESFSDiskFile : public TESFSAbstractFile {
public:
    TESFSDiskFile(std::string fileName, bool readOnly, bool exclusive);
    ~TESFSDiskFile() override;

    void SetExclusive(bool value) override;
    void SetReadOnly(bool value) override;
    // Raises rtl::EOSError when the end of file cannot be set (a full disk
    // included: growing reserves the space).
    void SetSize(int64_t newSize) override;
    void Close() override;
    // Raises rtl::EOSError when the data cannot be written to the device.
    void Flush() override;
    void StartWriteback() override { file_.StartWriteback(); }
    bool Open(bool create) override;
    int32_t Read(void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, uint16_t origin) override;
    int32_t Write(const void* buffer, int32_t count) override;

    int Handle() const { return file_.Handle(); }
    // errno of the last failed operation.
    int LastError() const { return file_.LastError(); }

private:
    rtl::OSFile file_;
};

class TESFSMemoryFile : public TESFSAbstractFile {
public:
    TESFSMemoryFile(std::string fileName, bool readOnly, bool exclusive);
    ~TESFSMemoryFile() override;

    void SetSize(int64_t newSize) override;
    void Close() override;
    void Flush() override;
    bool Open(bool create) override;
    int32_t Read(void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, uint16_t origin) override;
    int32_t Write(const void* buffer, int32_t count) override;

    TMemoryStreamData* Stream() const { return stream_.get(); }

private:
    std::unique_ptr<TMemoryStreamData> stream_;
};

// One logical file kept as a chain of part files. Layout: DataPerPart =
// PartSize - 280; part 0 holds logical bytes 0 .. DataPerPart - Prefix - 1
// after its prefix and header; part k >= 1 holds DataPerPart bytes from
// k * DataPerPart - Prefix. All parts but the last are full.
class TESFSHugeFile {
public:
    // partSize -1: GetVolumeMaxFileSize(fileName), where 0 or less means
    // 2,147,483,647. Below 380 raises "File part size is too small. Minimal
    // part size is 380". No file is touched yet.
    TESFSHugeFile(std::string fileName, bool readOnly, bool exclusive, bool inMemory, int64_t partSize);
    ~TESFSHugeFile();
    TESFSHugeFile(const TESFSHugeFile&) = delete;
    TESFSHugeFile& operator=(const TESFSHugeFile&) = delete;

    // Opens (or with create, creates) the chain. False for a missing or
    // damaged chain; with acceptPartial a chain that ends early after at
    // least one good part is accepted. LastError tells what was wrong.
    bool Open(bool create, bool acceptPartial);
    bool InternalOpen(const std::string& fileName, bool create, bool acceptPartial);
    void Close();

    int32_t Read(void* buffer, int32_t count);
    void ReadBuffer(void* buffer, int32_t count);
    int32_t Write(const void* buffer, int32_t count);
    void WriteBuffer(const void* buffer, int32_t count);
    // origin 0 from the beginning, 1 from the position, 2 from the end. A
    // target below 0 raises. Returns the position.
    int64_t Seek(uint16_t origin, int64_t offset);
    int64_t GetPosition() const { return position_; }
    void SetPosition(int64_t position) { Seek(soFromBeginning, position); }
    // Grows (adding full parts as needed; space is reserved) or shrinks
    // (deleting parts); size and position become newSize.
    void SetSize(int64_t newSize);
    int64_t GetSize() const { return size_; }
    // Flushes every part.
    void Flush();
    // Asks the device to start writing every part's written bytes.
    void StartWriteback() {
        for (auto& part : parts_) part->StartWriteback();
    }

    const std::string& FileName() const { return fileName_; }
    bool ReadOnly() const { return readOnly_; }
    bool Exclusive() const { return exclusive_; }
    bool InMemory() const { return inMemory_; }
    bool IsOpen() const { return open_; }
    int64_t PartSize() const { return partSize_; }
    int64_t DataPerPart() const { return dataPerPart_; }
    int64_t Prefix() const { return prefix_; }
    int PartCount() const { return static_cast<int>(parts_.size()); }
    const TESFSAbstractFile* Part(int index) const { return parts_.at(static_cast<size_t>(index)).get(); }
    // Why the last open failed or stopped early ("" when it did not).
    const std::string& LastError() const { return lastError_; }

private:
    struct Location {
        size_t part;
        int64_t offset;  // data offset inside the part (after prefix and header)
    };
    Location Locate(int64_t position) const;
    int64_t PartFileOffset(const Location& loc) const;
    int64_t HeaderOffset(size_t part) const { return part == 0 ? prefix_ : 0; }
    std::unique_ptr<TESFSAbstractFile> MakePart(const std::string& path) const;
    bool LoadParts(const std::string& fileName);
    int64_t FindPrefix(TESFSAbstractFile& part);
    bool CheckPrefixAt(TESFSAbstractFile& part, int64_t offset);
    void DeletePartFiles();
    bool AddPart();
    void DeleteLastPartFile();
    void WriteHeader(TESFSAbstractFile& part, int64_t at, const std::string& nextName);
    bool ReadHeader(TESFSAbstractFile& part, int64_t at, TESFSPartHeader& header);
    void SetPartFileSize(size_t part, int64_t dataBytes);
    bool PartNameInUse(const std::string& path) const;
    std::string Folder() const;
    void ComputeSize();

    std::string fileName_;
    bool exclusive_;
    bool readOnly_;
    bool inMemory_;
    int64_t position_ = 0;
    int64_t size_ = 0;
    int64_t partSize_;
    int64_t dataPerPart_;
    std::vector<std::unique_ptr<TESFSAbstractFile>> parts_;
    bool open_ = false;
    int64_t prefix_ = 0;
    std::string lastError_;
};

// The largest part size for a file on the volume of fileName.
int64_t GetVolumeMaxFileSize(const std::string& fileName);
// Makes GetVolumeMaxFileSize answer limit (when above 0) for every volume,
// so tests can make parts roll over at a small size; 0 restores the volume's
// own answer. Returns the override before.
int64_t SetVolumeMaxFileSizeOverride(int64_t limit);

// Whether a next-part name may be used: not empty, no folder ("/", "\",
// ":") and no "..".
bool IsValidPartName(const std::string& name);

}  // namespace ember
