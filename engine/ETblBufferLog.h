#pragma once
// The write-behind log of an open table. New and changed record images and
// the data of BLOB values are held here, in their stored (enciphered) form,
// and written to the record file (.dat) and the BLOB data file (.bdf) in log
// order when the log is flushed: by the table when one of the limits (entry
// count, buffered bytes, age of the oldest entry) is reached, and whenever
// the whole table is flushed. Until then the record cache takes a logged
// record's image from here rather than from the file.
//
// A failed or short write raises and leaves the log as it was, so the next
// flush writes every entry again (the same bytes at the same places).

#include "engine/ETblBLOBLists.h"
#include "platform/LargePages.h"
#include "storage/ESFSEngine.h"
#include "storage/ETblFileManage.h"
#include "storage/ETblArrays.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace ember {

class TAbstractFile;

// Entry kinds.
inline constexpr std::uint8_t emLogRecord = 0;
inline constexpr std::uint8_t emLogBLOB = 1;

struct TemBufferLogEntry {
    // Physical record number of a record entry; -1 for a BLOB entry.
    std::int32_t Id = 0;
    std::uint8_t Kind = emLogRecord;
    // The entry's data in the buffer list.
    std::int32_t BufferIndex = 0;
    // The block runs a BLOB entry writes, in order; nullptr for a record.
    std::unique_ptr<TemBLOBPartsArray> Parts;
    // A changed record (see TemBufferLogArray::AddRecordChange) writes only
    // SpanCount pieces of its image, the log's spans from FirstSpan on; -1
    // writes the whole image.
    std::int32_t FirstSpan = 0;
    std::int32_t SpanCount = -1;
};

// A piece of a record image: its offset in the image and its length.
struct TemRecordSpan {
    std::int32_t Offset = 0;
    std::int32_t Length = 0;
};

// The entries' data. Copies of small buffers are packed into an arena of
// large blocks that stays from one flush to the next (a heap block per entry
// and fresh memory at every flush are what a log of many small records
// would cost otherwise); larger copies and buffers taken over are kept
// whole. The first copies may instead go one after another into a run
// buffer, which a flush can hand to the file whole when they lie in it as
// they will lie in the file (see AddToRun). An entry's bytes never move
// while it is in the log, except those of the run while it grows.
class TemBuffersArray : public TemGrowthPolicy {
public:
    // Copies up to this size go into the arena; larger ones are kept whole.
    static constexpr std::size_t kArenaPieceMax = std::size_t{512} << 10;

    TemBuffersArray();

    // Appends a copy of size bytes.
    void Add(const void* buffer, std::int32_t size);
    // Appends a copy of size bytes (at most kArenaPieceMax) to the run,
    // which must hold every buffer so far. When the run outgrows a heap
    // block it makes room for room bytes at once: growing step by step
    // would copy it again and again.
    void AddToRun(const void* buffer, std::int32_t size, std::size_t room);
    // Appends the buffer itself.
    void Add(std::vector<std::uint8_t>&& buffer);
    // The growth policy; 0 drops every buffer (the arena's blocks and the
    // run's memory are kept, up to a limit), resets TotalBytes and sets both
    // steps to 10.
    void SetSize(std::int32_t n);
    // The bytes of buffer i.
    const std::uint8_t* Data(std::int32_t i) const {
        const TItem& item = Items[static_cast<std::size_t>(i)];
        return item.Block == kRunBlock ? run_.Data() + item.Offset : item.Data;
    }
    // The first RunCount buffers, one after another.
    rtl::TLargeBuffer& Run() { return run_; }

    // TItem::Block of a buffer in the run.
    static constexpr std::int32_t kRunBlock = -2;
    struct TItem {
        // nullptr for a buffer in the run (it moves as the run grows).
        const std::uint8_t* Data = nullptr;
        // The arena block holding the bytes and their offset in it; -1 for a
        // buffer kept whole (the next one of Whole); kRunBlock for one in
        // the run, at Offset.
        std::int32_t Block = -1;
        std::size_t Offset = 0;
    };
    std::vector<TItem> Items;
    std::vector<std::int32_t> Sizes;
    // Sum of the sizes; 64-bit so that a long batch cannot wrap it.
    std::int64_t TotalBytes = 0;
    std::int32_t Count = 0;
    // The buffers in the run: the first ones.
    std::int32_t RunCount = 0;

private:
    rtl::TLargeBuffer run_;
    std::vector<rtl::TLargeBuffer> arena_;
    // The arena block being filled (its size is how far).
    std::size_t block_ = 0;
    // The buffers kept whole, in the order of their items.
    std::vector<std::vector<std::uint8_t>> whole_;
};

// Record number -> index of its newest record entry after the run (see
// TemBuffersArray::AddToRun), so that a read finds a logged image without
// scanning the log. Open addressing over a power-of-two
// table whose memory stays from one flush to the next: a map would allocate
// a node per logged record and free them all at every flush.
class TemNewestEntries {
public:
    // The entry of recNo, -1 when it has none.
    std::int32_t Find(std::int32_t recNo) const noexcept;
    // Makes entry the one of recNo (recNo >= 0). Raises std::bad_alloc when
    // the table cannot grow, and then leaves it as it was.
    void Set(std::int32_t recNo, std::int32_t entry);
    // Forgets every record; the memory stays unless the table is far larger
    // than what it held.
    void Clear() noexcept;

private:
    struct TSlot {
        std::int32_t Key;  // -1: free
        std::int32_t Value;
    };
    // The slot a search for recNo starts at, in a table of 2^(32 - shift)
    // slots.
    static std::size_t Home(std::int32_t recNo, int shift) noexcept;
    std::vector<TSlot> slots_;
    std::size_t used_ = 0;
    int shift_ = 32;
};

class TemBufferLogArray : public TemGrowthPolicy {
public:
    // The files are not owned. blobFile is nullptr (and blobBlockSize 0) for a
    // table without BLOB fields. headerSize is the offset of record 0.
    TemBufferLogArray(TAbstractFile* recordFile, TAbstractFile* blobFile, std::int32_t blobBlockSize,
                      std::int32_t headerSize, std::int32_t count = 0);
    // The entry arrays' memory is kept for the next log of the process (see
    // emReleaseKeptLogMemory).
    ~TemBufferLogArray();
    TemBufferLogArray(const TemBufferLogArray&) = delete;
    TemBufferLogArray& operator=(const TemBufferLogArray&) = delete;

    // Appends an entry stamped with the current tick. The size bytes at
    // buffer are copied. A record entry (kind 0) is written at headerSize +
    // id x size; a BLOB entry (kind 1, id -1) writes the first partCount runs
    // of parts, block by block, from consecutive whole blocks of its data, so
    // its data must hold all of them. flag is not used by the log. An entry
    // that could not be written where it says is refused here.
    void AddEntry(std::uint8_t kind, const void* buffer, std::int32_t size, std::int32_t id, std::int32_t flag,
                  std::span<const BLOBPartType> parts, std::int32_t partCount);
    // A record entry for record id whose stored image was before and is now
    // after (both size bytes): the log holds the whole new image (reads find
    // it as any entry's), and a flush writes only the pieces that differ
    // from before (nearby ones joined), so that the file, and a file that
    // holds its writes in memory, get the changed bytes rather than the
    // whole record. before must be what the file and the older entries give
    // for the record. Raises as AddEntry; nothing is logged then.
    void AddRecordChange(const std::uint8_t* before, const std::uint8_t* after, std::int32_t size, std::int32_t id);
    // The same, taking the buffer over instead of copying it.
    void AddEntry(std::uint8_t kind, std::vector<std::uint8_t>&& buffer, std::int32_t id, std::int32_t flag,
                  std::span<const BLOBPartType> parts, std::int32_t partCount);

    // When the log holds entries and the buffered bytes or the entry count
    // reached their limit, or the oldest entry is more than MaxAge ms old,
    // or it holds kHeldCopyBytes of copied records outside the run for a
    // record file that holds its writes: writes everything and returns true.
    bool FlushIfNeeded();
    // A record file that holds its writes in memory until a commit (a
    // table's journal) keeps its own copy of each record written to it:
    // beyond the run, which it takes whole, the log's copies are a second
    // one, and are written out once they reach this many bytes, so that the
    // log fills the same few arena blocks again and again rather than fresh
    // memory. (A batch of a few thousand changed records stays one flush.)
    static constexpr std::int64_t kHeldCopyBytes = std::int64_t{4} << 20;
    // The oldest entry is more than MaxAge ms old.
    bool OldestIsOld() const;
    // The newest logged image of record recNo (owned by the log, valid until
    // the next entry or flush) and its size; false when the record has none.
    bool FindRecordBuffer(std::int32_t recNo, const std::uint8_t*& buffer, std::int32_t& size) const;
    // Adds to changed, as ranges from base + the offset in the image, what
    // the entries of record recNo (size bytes) change of the image the file
    // held before them: the spans of those that note them, the whole image
    // for the others (and for every record of a long log, which is not
    // searched).
    void RecordChanges(std::int32_t recNo, std::int32_t size, std::int64_t base,
                       std::map<std::int64_t, std::int64_t>& changed) const;
    // Writes every entry, each file's oldest first, then empties the log.
    // Entries that continue each other in a file (BLOB data also with
    // records logged between them) go out with one write of up to 1 MB,
    // unless the file holds its writes in memory (it then takes each piece).
    // A log of records only, each following the one before in the file
    // (records appended), lies in its run buffer as in the file: a file
    // that holds its writes takes the buffer whole (TAbstractFile::
    // WriteTaking) instead of a copy.
    void FlushBuffers();
    // The growth policy on the entries; 0 empties the log and frees its data.
    void SetSize(std::int32_t n);

    std::vector<TemBufferLogEntry> Entries;
    TemBuffersArray Buffers;
    std::int32_t MaxEntries = 10000;
    // A twentieth of the available physical memory, plus one, taken once.
    std::int32_t MaxBytes = 0;
    std::uint32_t MaxAge = 1000;
    TAbstractFile* RecordFile = nullptr;
    TAbstractFile* BLOBFile = nullptr;
    // The record file's bytes as the table knows them (its records in the
    // cache and in this log), for writes to it that change part of a page
    // (TAbstractFile::WriteKnowing); empty: none known.
    TKnownFileBytes KnownRecordBytes;
    std::int32_t BLOBBlockSize = 0;
    std::int32_t HeaderSize = 0;
    std::int32_t Count = 0;

private:
    void CheckEntry(std::uint8_t kind, std::int32_t size, std::int32_t id, std::span<const BLOBPartType> parts,
                    std::int32_t partCount) const;
    // inRun: the entry's data continues the run.
    void AppendEntry(std::uint8_t kind, std::int32_t id, std::span<const BLOBPartType> parts, std::int32_t partCount,
                     bool inRun);
    // Lists the entries after the run (those of the run need no listing).
    void RebuildNewest();
    // AddEntry's copying path; before, when not nullptr, is the record's
    // image before the change (see AddRecordChange).
    void AddCopy(std::uint8_t kind, const void* buffer, std::int32_t size, std::int32_t id,
                 std::span<const BLOBPartType> parts, std::int32_t partCount, const std::uint8_t* before);
    // Notes the pieces in which after differs from before as spans (see
    // TemBufferLogEntry::FirstSpan), one from the first to the last when
    // they are more than most; returns their count.
    std::int32_t NoteChangedSpans(const std::uint8_t* before, const std::uint8_t* after, std::int32_t size,
                                  std::int32_t most);

    // The room the run buffer makes when it outgrows a heap block: what the
    // log holds at most before it is flushed, within a bound.
    std::size_t RunRoom(std::int32_t size) const;

    TemNewestEntries newest_;
    // The pieces changed records write, kept from one flush to the next.
    std::vector<TemRecordSpan> spans_;
    // The record number the next entry of the run would have.
    std::int32_t runNext_ = 0;
    // The bytes of the record entries outside the run (see kHeldCopyBytes).
    std::int64_t copiedRecordBytes_ = 0;
    // Millisecond tick count when the oldest entry was added (only its age
    // counts).
    std::uint32_t oldestTick_ = 0;
    // The bytes of the runs a flush gathers (records, and BLOB data when it
    // has a file of its own); kept from one flush to the next.
    std::vector<std::uint8_t> gather_;
    std::vector<std::uint8_t> blobGather_;
};

// The entry arrays a log that went left for the next one are freed. Called
// when the engine stops. Thread-safe.
void emReleaseKeptLogMemory() noexcept;

}  // namespace ember
