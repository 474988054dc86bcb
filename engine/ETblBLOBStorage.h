#pragma once
// BLOB storage of one table: the BLOB directory file (tableName + ".bif") and
// the BLOB data file (tableName + ".bdf"). The data manager owns one
// TemBLOBStorage per open table with BLOB fields and calls it under its own
// lock; the object takes no lock and owns no file.
//
// How the data manager uses it:
//   create table  Bind(bif, bdf, fields, settings); InitDirectory(blockSize);
//                 SaveBLOBHeaders(true)
//   open          Bind(...); LoadBLOBHeaders(version); BlockSize() gives the
//                 write-behind log its block size; SetBufferLog(log) once the
//                 log exists; RepairBLOBRecords(RecordCount) when
//                 RecordCount() differs from the table's record count
//   new record    emAddBLOBRecord()          deleted record  DeleteBLOBRecord(recNo)
//   field access  ReadBLOBValue / WriteBLOBValue (an empty stream deletes)
//   statements    SaveDirectoryChanges() at a statement's commit
//   flushes       after the log was written: SaveBLOBHeaders(false)
//                 (a read first writes the log and the directory while the
//                 log holds entries)
//   close         SaveBLOBHeaders(false) (through the table's flush), then
//                 Close(), which forgets the directory and the files
// Settings (compression level, encryption, password, read-only) may be
// changed between calls; Callbacks connect the operations that belong to the
// data manager (its auto-flush check, writing its log, the change stamp, its
// full flush). TEmberDataManager reaches this class through its BLOB store
// adapter (EmberDataManager.cpp), which does all of the above for it.
//
// Files. .bif: the 32-bit size of the directory image, then the image as
// a zlib stream compressed at level 1 (tables below version 1.249: the
// image alone, uncompressed). Between a statement commit and the next flush
// the stream may be stored (level 0) and be followed by entries of the
// records later statements changed (TemDirectoryChanges). The image: BlockSize, FreePartCount, BLOBFieldCount,
// RecordCount (32-bit each) and Version (double); RecordCount x
// BLOBFieldCount 32-byte headers, record by record in field order; every
// header's run list (8 bytes a run) at its PartsOffset, in the same order;
// the free list at the end. .bdf: fixed-size blocks; a value's stored form
// (compressed at the table's level, then enciphered when the table is
// encrypted) fills its runs in order. The CRC text of the value's own bytes
// sits in its header and is checked on every read.
//
// Sound behaviour beyond the plain file format:
// - An overwritten or deleted value's runs are freed. They become reusable
//   only once a directory that no longer names them has been saved, so a
//   crash before that save never finds the saved directory pointing at
//   blocks that hold another value; the .bdf grows by at most one flush
//   window of changes, never by every edit.
// - Everything read from the .bif is checked (in 64-bit arithmetic) before
//   use; a damaged file raises "Error in TEmberDataManager.LoadBLOBHeaders -
//   file <name> is damaged: ...". A stored block size below 1 is the default
//   512. Runs of a value that lie past the end of the .bdf push the next free
//   block past them, so they are never handed out twice.
// - Headers of deleted records are dropped from memory at the next save.

#include "engine/ETblBLOBLists.h"
#include "engine/ETblTableFile.h"
#include "platform/LargePages.h"
#include "storage/ETblArrays.h"
#include "storage/ETblCompress.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace rtl {
class TStream;
}

namespace ember {

class TAbstractFile;
class TemBufferLogArray;

inline constexpr std::int32_t emDefaultBLOBBlockSize = 512;
// Largest block size accepted; a larger stored one is a damaged file.
inline constexpr std::int32_t emMaxBLOBBlockSize = 16 * 1024 * 1024;
inline constexpr std::int32_t emBLOBFileHeaderSize = 24;
inline constexpr std::int32_t emBLOBHeaderSize = 32;
inline constexpr std::int32_t emBLOBPartSize = 8;

// The first 24 bytes of the directory image.
struct BLOBFileHeaderType {
    std::int32_t BlockSize = emDefaultBLOBBlockSize;
    std::int32_t FreePartCount = 0;
    std::int32_t BLOBFieldCount = 0;
    std::int32_t RecordCount = 0;
    double Version = emCurrentVersion;
};

// The table's settings that decide how values are stored.
struct TemBLOBSettings {
    TCompressionLevel Compression = clNone;
    bool Encrypted = false;
    // Key of the values of an encrypted table.
    std::string Password;
    // Nothing is written for a read-only table (unless a save is forced).
    bool ReadOnly = false;
};

// The data manager's side. Every callback may be left empty; the default is
// given with each.
struct TemBLOBStorageCallbacks {
    // After a value was handed to the log: the table's auto-flush check,
    // which writes the log and then the directory when a limit is reached.
    // Default: the log's FlushIfNeeded, then SaveBLOBHeaders(false) when it
    // flushed.
    std::function<void()> AutoFlush;
    // Before a value is read while the log holds entries: write all of them
    // (the data manager's guarded log write). The directory is saved right
    // after. Default: the log's FlushBuffers.
    std::function<void()> WriteLog;
    // RepairBLOBRecords: raise the table's change stamp by 1.
    std::function<void()> RaiseChangeStamp;
    // RepairBLOBRecords: the table's full flush (log, directory, header).
    // Default: write the log, then SaveBLOBHeaders(false).
    std::function<void()> FlushTable;
};

// The BLOB records a statement changed, with the directory's record count,
// next free block and free lists after it: what a statement commit appends
// to the .bif after its zlib stream instead of writing the whole directory
// again. Records in increasing order, each with a header and a run list per
// BLOB field (a header's PartsOffset means nothing here). Each free list is
// the first FreeKept (PendingKept) runs of that list as the stream and the
// entries before this one left it, then Free (Pending): a statement that
// frees or takes a run writes the lists' changed tails, not the lists.
struct TemDirectoryChanges {
    struct TRecord {
        std::int32_t RecNo = 0;
        std::vector<BLOBHeaderType> Headers;
        std::vector<std::vector<BLOBPartType>> Runs;
    };
    std::int32_t RecordCount = 0;
    std::int32_t NextBlock = 0;
    std::int32_t FreeKept = 0, PendingKept = 0;
    std::vector<BLOBPartType> Free, Pending;
    std::vector<TRecord> Records;
};
// The entry's bytes: "EmBL", the payload's length and CRC-32 (32 bits
// each), then the payload; "EmBK" and the kept counts after the next block
// where a list keeps runs (an entry that keeps none is written as "EmBL").
// Never raises but for memory.
std::string EncodeDirectoryChanges(const TemDirectoryChanges& changes);
// Decodes the entry at the start of bytes (size of them there) for records
// of fields BLOB fields whose runs lie within maxBlocks blocks: false unless
// they start with one whole entry whose check holds and whose counts,
// record numbers (increasing, below its record count) and runs are in
// range; used gets its length. Pure; never raises but for memory.
bool DecodeDirectoryChanges(const std::uint8_t* bytes, std::size_t size, std::int32_t fields,
                            std::int64_t maxBlocks, TemDirectoryChanges& out, std::size_t& used);

class TemBLOBStorage {
public:
    TemBLOBStorage();
    TemBLOBStorage(const TemBLOBStorage&) = delete;
    TemBLOBStorage& operator=(const TemBLOBStorage&) = delete;

    // Binds the open .bif and .bdf files (not owned), the table's field
    // headers in record order (which field numbers are BLOB fields; the list
    // must hold at least one) and its settings. Forgets any directory.
    void Bind(TAbstractFile* bifFile, TAbstractFile* bdfFile, std::span<const FieldHeaderType> fields,
              const TemBLOBSettings& settings);
    // Points at other file objects of the same table (a reopen); the
    // directory stays.
    void SetFiles(TAbstractFile* bifFile, TAbstractFile* bdfFile);
    // The write-behind log that takes the values' blocks (not owned); a
    // value cannot be written while there is none.
    void SetBufferLog(TemBufferLogArray* log) { bufferLog_ = log; }
    // Forgets the directory, the files and the log.
    void Close();

    // An empty directory for a new table: blockSize below 1 becomes 512.
    void InitDirectory(std::int32_t blockSize);
    // Reads the .bif file into the directory; tableVersion is the table's
    // format version (below 1.249 the image is stored uncompressed; from
    // 1.249 up to below 2.199 the table is refused with "Unsupported table
    // format. ..."). Sets the next free block from the .bdf file's size.
    // Entries a statement commit appended after the stream (see
    // SaveDirectoryChanges) are applied in order; one that does not decode,
    // keeps more free runs than the lists before it hold, or a last one
    // that counts more records than tableRecords (and the stream), is
    // damage.
    void LoadBLOBHeaders(double tableVersion, std::int32_t tableRecords = 0);
    // Whether the last load applied such entries: the next save writes the
    // directory whole again.
    bool LoadedChanges() const { return loadedChanges_; }
    // Writes the directory to the .bif file; without force nothing is
    // written for a read-only table. Without BLOB records both files are cut
    // and the .bif holds the header alone. Stored: the image goes into the
    // zlib stream uncompressed (level 0), for a statement commit: what
    // changed stays where it is in the file, and no time goes into
    // compressing what did not; the next save without it packs it again.
    // An image past kMaxStoredImage is packed all the same: a statement's
    // commit holds what it writes in memory until the file's next commit
    // (in a database file twice: in its record and as pending bytes), and
    // such a save comes only once the entries appended since the last one
    // pass a quarter of the directory, so that packing costs little per
    // statement.
    void SaveBLOBHeaders(bool force, bool stored = false);
    static constexpr std::int64_t kMaxStoredImage = std::int64_t{4} << 20;
    // A statement commit's save: the records changed since the last save,
    // with the record count and free lists, appended after the .bif's
    // stream as one checked entry (a few bytes where the whole directory
    // costs its size); the whole directory, stored, where the file is not
    // known as last written or the entries since the last whole save would
    // pass a quarter of the directory's size (at least 64 KB). Nothing for a
    // read-only table. Raises as SaveBLOBHeaders.
    void SaveDirectoryChanges();

    // A new table record gets an empty BLOB record.
    void emAddBLOBRecord();
    // Frees the record's values; the last BLOB record takes its number (as
    // the last table record takes the deleted one's place).
    void DeleteBLOBRecord(std::int32_t recNo);
    // Frees one value; fieldNo is the table's field number of a BLOB field.
    void DeleteBLOBValue(std::int32_t fieldNo, std::int32_t recNo);
    // Whether a BLOB record's values changed since the directory was last
    // saved, whole or by an entry: a value written or freed, or a record
    // holding values deleted or moved. Records added or dropped empty do not
    // count (an open rebuilds them from the table's record count).
    bool RecordsChanged() const { return !touched_.empty(); }
    // Loads a value into stream (emptied first; position 0 afterwards).
    // Raises "Error in TEmberDataManager.emReadBLOBValue - ..." for a null
    // stream, a missing password, a cipher failure ("decoding error."), a
    // failed decompression ("decompressing error, mode=<level>.") and a
    // checksum mismatch ("crc error"; the stream then holds the bytes read).
    void ReadBLOBValue(rtl::TStream* stream, std::int32_t fieldNo, std::int32_t recNo);
    // Stores the whole stream as the value (an empty stream deletes it). A
    // stream that begins with the graphic-field header is stored without its
    // first 8 bytes. Errors: "Error in TEmberDataManager.emWriteBLOBValue -
    // ..." (also for a read-only table and a value above 1 GB). Does not
    // touch the change stamp.
    void WriteBLOBValue(rtl::TStream* stream, std::int32_t fieldNo, std::int32_t recNo);
    // Brings the number of BLOB records to tableRecordCount (records from
    // that number on are deleted with their values, missing ones added
    // empty), then raises the change stamp and flushes the table through the
    // callbacks. Nothing when the counts agree.
    void RepairBLOBRecords(std::int32_t tableRecordCount);

    // State.
    std::int32_t BlockSize() const { return blobFileHeader.BlockSize; }
    std::int32_t RecordCount() const { return blobFileHeader.RecordCount; }
    std::int32_t BLOBFieldCount() const { return blobFileHeader.BLOBFieldCount; }
    const BLOBFileHeaderType& FileHeader() const { return blobFileHeader; }
    std::int32_t NextBlock() const { return blobHeaders.NextBlock; }
    // The runs free for new values (freed runs join at the next save).
    const TemBLOBPartsArray& FreeParts() const { return freeBlobParts; }
    // Runs freed since the directory was last saved.
    std::int32_t PendingFreePartCount() const { return pendingFreeParts_.Count; }
    // The header and runs of a value (a copy; PartCount 0 = no value).
    BLOBHeaderType Header(std::int32_t fieldNo, std::int32_t recNo) const;
    std::vector<BLOBPartType> Parts(std::int32_t fieldNo, std::int32_t recNo) const;

    TemBLOBSettings Settings;
    TemBLOBStorageCallbacks Callbacks;

private:
    // A value as WriteBLOBValue stores it: packed and encrypted as the table
    // says, then padded with zeros to whole blocks (Padded bytes), in the
    // kept buffer (InScratch) or in a buffer of its own.
    struct TStoredValue {
        std::int32_t Size = 0;        // its plain bytes
        std::int32_t StoredSize = 0;  // its stored bytes before the padding
        std::size_t Padded = 0;
        std::string Crc;
        bool InScratch = false;
        std::vector<std::uint8_t> Own;
    };
    // The runs a value goes to: the free list's last runs (all but its first
    // Keep, the last one taken Split), then new blocks up to NextBlock.
    struct TValueRuns {
        std::vector<BLOBPartType> Taken;
        std::int32_t Keep = 0;
        bool Split = false;
        std::int64_t NextBlock = 0;
    };
    TStoredValue StoredForm(rtl::TStream& stream);
    TValueRuns PlaceValue(const TStoredValue& value);
    // Logs the value (the bulk log written out when it is full); a failure
    // takes its entry back.
    void LogValue(TStoredValue& value, const TValueRuns& runs);
    void SetValueRuns(std::int32_t h, const TStoredValue& value, TValueRuns& runs);
    // The header number of a value; raises for a bad field or record number.
    std::int32_t HeaderIndex(std::int32_t fieldNo, std::int32_t recNo, const char* routine) const;
    void FreeValue(std::int32_t header);
    void ResetDirectory();
    void CompactDirectory();
    // Writes the .bif anew: the directory's image of imageSize bytes, which
    // source (as ZlibCompressFromSource's) makes as the coder takes it,
    // compressed at level. Raises when the image is too large, the coder
    // fails or the source makes another number of bytes.
    using TImageSource = std::function<std::size_t(std::uint8_t*, std::size_t)>;
    void WriteBIF(std::int64_t imageSize, const TImageSource& source, int level);
    void WriteLog();
    void FlushTable();
    void RunAutoFlush();
    void CheckBound(const char* routine) const;

    BLOBFileHeaderType blobFileHeader;
    TemBLOBHeadersArray blobHeaders;
    TemBLOBPartsArray freeBlobParts;
    TemIntArray blobMap;
    TemBLOBPartsArray pendingFreeParts_;
    // BLOB records changed since the last save (numbers may repeat).
    std::vector<std::int32_t> touched_;
    // The .bif's length as last written or read (-1: not known), the bytes
    // of entries in it, and the size of the image its stream holds.
    std::int64_t bifEnd_ = -1;
    std::int64_t appended_ = 0;
    std::int64_t baseImage_ = 0;
    // How many leading runs of each free list the .bif holds as they are
    // (the next entry writes the runs after them).
    std::int32_t freeWritten_ = 0, pendingWritten_ = 0;
    bool loadedChanges_ = false;
    TemDirectoryChanges CollectChanges();
    bool RecordHasValues(std::int32_t recNo) const;
    // Applies the entries' records and counts; the free lists are those the
    // entries leave.
    void ApplyChanges(const std::vector<TemDirectoryChanges>& entries, const std::vector<BLOBPartType>& free,
                      const std::vector<BLOBPartType>& pending);

    TAbstractFile* bifFile_ = nullptr;
    TAbstractFile* bdfFile_ = nullptr;
    TemBufferLogArray* bufferLog_ = nullptr;
    // The buffer a value is read into before the log copies it; kept from
    // one value to the next.
    rtl::TLargeBuffer scratch_;
    // Per table field number: its place among the BLOB fields, or -1.
    std::vector<std::int32_t> blobOrdinal_;
    std::int32_t tableBLOBFields_ = 0;
};

}  // namespace ember
