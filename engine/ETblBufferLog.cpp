#include "engine/ETblBufferLog.h"
#include "storage/ETblJournalRecord.h"

#include "platform/Exceptions.h"
#include "platform/MemoryStatus.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "storage/ETblFileManage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace ember {

namespace {

constexpr std::int64_t kMaxFilePosition = std::numeric_limits<std::int32_t>::max();
// The most bytes one gathered write of the flush carries.
constexpr std::int64_t kGatherBytes = std::int64_t{1} << 20;

// Changed pieces of a record closer than this are written as one (the bytes
// between them again as they are): a piece costs the file a write of its
// own, which a few bytes more cost less than.
constexpr std::int32_t kSpanGap = 32;
// A record changed in more pieces than this writes one from its first
// changed byte to its last.
constexpr std::int32_t kSpansMax = 4;
// The arena of copied entries: blocks of one large page, pieces of up to a
// quarter block (larger ones are kept whole), and the blocks kept between
// batches.
constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kArenaBlockBytes = kLargePage;
constexpr std::size_t kArenaPieceMax = TemBuffersArray::kArenaPieceMax;
static_assert(kArenaPieceMax == kArenaBlockBytes / 4);
constexpr std::size_t kArenaBlocksKept = 16;
// The run buffer starts on the heap with this much room; past it, it makes
// room for a whole batch of at most kRunRoomMax bytes at once, and keeps at
// most kRunKeptMax over a flush.
constexpr std::size_t kRunFirstRoom = std::size_t{64} << 10;
constexpr std::size_t kRunRoomMax = std::size_t{32} << 20;
constexpr std::size_t kRunKeptMax = std::size_t{64} << 20;
// The entry arrays keep their memory over a flush up to this many entries.
constexpr std::size_t kEntriesKept = std::size_t{1} << 15;
// The newest-entry table: its smallest size, and how much larger than twice
// what it held it may stay over a flush.
constexpr std::size_t kNewestMinSlots = 256;
constexpr std::size_t kNewestSlack = 8;

// Empties a vector; its memory stays when it is not larger than an
// entry array is kept.
template <class T>
void ClearKeeping(std::vector<T>& v) {
    v.clear();
    if (v.capacity() > kEntriesKept) v.shrink_to_fit();
}

// The entry arrays of the last log that went, kept for the next log made
// in the process (the table opened again for the next piece of work): their
// memory was touched before, where fresh memory costs a fault per 4 KB page
// (a log of ten thousand entries fills some 700 KB of them). At most what a
// log keeps over a flush.
struct TKeptEntryArrays {
    std::vector<TemBufferLogEntry> Entries;
    std::vector<TemBuffersArray::TItem> Items;
    std::vector<std::int32_t> Sizes;
};
// Constant-initialised: no start-up order to worry about.
constinit std::mutex g_keptArraysLock;
constinit TKeptEntryArrays* g_keptArrays = nullptr;

[[noreturn]] void Raise(const std::string& text) { throw rtl::Exception(text); }

std::string Counts(std::int64_t written, std::int64_t asked) {
    return ", xx = " + rtl::IntToStr(written) + ", bc = " + rtl::IntToStr(asked);
}

// Moves the file to position unless it is there already.
void SeekTo(TAbstractFile& file, std::int64_t position, std::int64_t& current, const char* what) {
    if (current == position) return;
    current = -1;
    const std::int32_t got = file.Seek(static_cast<std::int32_t>(position), soFromBeginning);
    if (got != position)
        Raise(std::string("TemBufferLogArray.FlushBuffers - error seeking in ") + what + ", position = " +
              rtl::IntToStr(position) + ", got = " + rtl::IntToStr(got));
    current = position;
}

}  // namespace

// ---------------------------------------------------------------------------
// TemBuffersArray

TemBuffersArray::TemBuffersArray() {
    GrowDelta = 1000;
    ShrinkDelta = 100;
    MaxDelta = 10000;
    Capacity = 0;
}

void TemBuffersArray::Add(const void* buffer, std::int32_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const auto n = static_cast<std::size_t>(size);
    if (n > kArenaPieceMax) {
        Add(std::vector<std::uint8_t>(bytes, bytes + size));
        return;
    }
    // Into the block being filled, else the next one (made on first use).
    std::size_t use = block_;
    if (!arena_.empty() && arena_[use].Size() + n > arena_[use].Capacity()) ++use;
    if (use == arena_.size()) {
        rtl::TLargeBuffer made;
        made.Reallocate(kArenaBlockBytes, 0);
        arena_.push_back(std::move(made));
    }
    block_ = use;
    rtl::TLargeBuffer& block = arena_[block_];
    const std::size_t offset = block.Size();
    const std::int32_t at = Count;
    SetSize(Count + 1);
    block.Append(bytes, n);  // within the capacity: nothing moves
    Items[static_cast<std::size_t>(at)] = TItem{block.Data() + offset, static_cast<std::int32_t>(block_), offset};
    Sizes[static_cast<std::size_t>(at)] = size;
    TotalBytes += size;
}

void TemBuffersArray::AddToRun(const void* buffer, std::int32_t size, std::size_t room) {
    if (RunCount != Count || size < 0 || static_cast<std::size_t>(size) > kArenaPieceMax)
        Raise("TemBuffersArray.AddToRun - the buffer cannot continue the run");
    const auto n = static_cast<std::size_t>(size);
    const std::size_t want = run_.Size() + n;
    if (want > run_.Capacity()) {
        std::size_t made = std::max(want, room);
        // Mapped room is whole large pages: a last one cut short would be
        // faulted in a small page at a time as the run fills it.
        if (made >= rtl::TLargeBuffer::kMappedFrom) made = (made + kLargePage - 1) & ~(kLargePage - 1);
        run_.Reserve(run_.Capacity() == 0 && want <= kRunFirstRoom ? kRunFirstRoom : made);
    }
    const std::size_t offset = run_.Size();
    const std::int32_t at = Count;
    SetSize(Count + 1);
    run_.Append(buffer, n);  // within the capacity: cannot fail
    Items[static_cast<std::size_t>(at)] = TItem{nullptr, kRunBlock, offset};
    Sizes[static_cast<std::size_t>(at)] = size;
    TotalBytes += size;
    ++RunCount;
}

void TemBuffersArray::Add(std::vector<std::uint8_t>&& buffer) {
    const auto size = static_cast<std::int32_t>(buffer.size());
    if (whole_.size() == whole_.capacity()) whole_.reserve(std::max<std::size_t>(16, 2 * whole_.size()));
    const std::int32_t at = Count;
    SetSize(Count + 1);
    whole_.push_back(std::move(buffer));  // room was made above: cannot fail
    Items[static_cast<std::size_t>(at)] = TItem{whole_.back().data(), -1, 0};
    Sizes[static_cast<std::size_t>(at)] = size;
    TotalBytes += size;
}

void TemBuffersArray::SetSize(std::int32_t n) {
    if (n < 0) Raise("TemBuffersArray.SetSize - invalid count " + rtl::IntToStr(n));
    if (n == 0) {
        // The item arrays keep their memory for the next batch.
        ClearKeeping(Items);
        ClearKeeping(Sizes);
        whole_.clear();
        whole_.shrink_to_fit();
        // The arena's blocks stay for the next batch, up to a limit.
        if (arena_.size() > kArenaBlocksKept) arena_.resize(kArenaBlocksKept);
        for (rtl::TLargeBuffer& block : arena_) block.Clear();
        block_ = 0;
        if (run_.Capacity() > kRunKeptMax) run_.Release();
        run_.Clear();
        RunCount = 0;
        Capacity = 0;
        Count = 0;
        TotalBytes = 0;
        GrowDelta = 10;
        ShrinkDelta = 10;
        return;
    }
    // Dropped buffers go with their slots: the arena is rolled back to where
    // the first dropped copy began, whole buffers are freed.
    bool rolledBack = false;
    for (std::int32_t i = n; i < Count; ++i) {
        TItem& item = Items[static_cast<std::size_t>(i)];
        TotalBytes -= Sizes[i];
        Sizes[i] = 0;
        if (item.Block >= 0 && !rolledBack) {
            block_ = static_cast<std::size_t>(item.Block);
            arena_[block_].SetSize(item.Offset);
            for (std::size_t k = block_ + 1; k < arena_.size(); ++k) arena_[k].Clear();
            rolledBack = true;
        } else if (item.Block == kRunBlock && i < RunCount) {
            // The run's buffers are the first ones: the first dropped one
            // is where the run now ends.
            run_.SetSize(item.Offset);
            RunCount = i;
        } else if (item.Block == -1) {
            whole_.pop_back();
        }
        item = TItem{};
    }
    if (Apply(n, Count)) {
        Items.resize(static_cast<std::size_t>(Capacity));
        Sizes.resize(static_cast<std::size_t>(Capacity));
    }
    Count = n;
}

// ---------------------------------------------------------------------------
// TemNewestEntries

std::size_t TemNewestEntries::Home(std::int32_t recNo, int shift) noexcept {
    // Fibonacci hashing: consecutive record numbers spread over the table.
    return static_cast<std::size_t>((static_cast<std::uint32_t>(recNo) * 0x9E3779B1u) >> shift);
}

std::int32_t TemNewestEntries::Find(std::int32_t recNo) const noexcept {
    if (used_ == 0) return -1;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = Home(recNo, shift_);; k = (k + 1) & mask) {
        const TSlot& slot = slots_[k];
        if (slot.Key == recNo) return slot.Value;
        if (slot.Key < 0) return -1;
    }
}

void TemNewestEntries::Set(std::int32_t recNo, std::int32_t entry) {
    if (2 * (used_ + 1) > slots_.size()) {
        // At most half full: every search ends at a free slot soon.
        const std::size_t size = std::max(kNewestMinSlots, 2 * slots_.size());
        std::vector<TSlot> grown(size, TSlot{-1, 0});
        const int shift = 32 - std::countr_zero(size);
        for (const TSlot& slot : slots_) {
            if (slot.Key < 0) continue;
            std::size_t k = Home(slot.Key, shift);
            while (grown[k].Key >= 0) k = (k + 1) & (size - 1);
            grown[k] = slot;
        }
        slots_.swap(grown);
        shift_ = shift;
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t k = Home(recNo, shift_);
    while (slots_[k].Key >= 0 && slots_[k].Key != recNo) k = (k + 1) & mask;
    if (slots_[k].Key < 0) ++used_;
    slots_[k] = TSlot{recNo, entry};
}

void TemNewestEntries::Clear() noexcept {
    if (used_ == 0) return;
    if (slots_.size() > kNewestMinSlots && slots_.size() > kNewestSlack * 2 * used_) {
        // Far larger than this batch needed (after one unusually long batch).
        slots_.clear();
        slots_.shrink_to_fit();
        shift_ = 32;
    } else {
        std::fill(slots_.begin(), slots_.end(), TSlot{-1, 0});
    }
    used_ = 0;
}

// ---------------------------------------------------------------------------
// TemBufferLogArray

TemBufferLogArray::TemBufferLogArray(TAbstractFile* recordFile, TAbstractFile* blobFile, std::int32_t blobBlockSize,
                                     std::int32_t headerSize, std::int32_t count)
    : RecordFile(recordFile), BLOBFile(blobFile), BLOBBlockSize(blobBlockSize), HeaderSize(headerSize) {
    rtl::TMemoryStatus status;
    rtl::GlobalMemoryStatus(status);
    MaxBytes = static_cast<std::int32_t>(status.AvailPhys / 20u + 1u);
    GrowDelta = 1000;
    ShrinkDelta = 1000;
    MaxDelta = 10000;
    Capacity = 0;
    {
        const std::lock_guard<std::mutex> guard(g_keptArraysLock);
        if (g_keptArrays != nullptr) {
            Entries.swap(g_keptArrays->Entries);
            Buffers.Items.swap(g_keptArrays->Items);
            Buffers.Sizes.swap(g_keptArrays->Sizes);
        }
    }
    // An empty log keeps the steps it was created with until its first flush.
    if (count > 0) SetSize(count);
}

TemBufferLogArray::~TemBufferLogArray() {
    // Emptied first (the entries' parts go), the memory stays; arrays larger
    // than a log keeps over a flush go, and so do smaller ones than those
    // kept already.
    ClearKeeping(Entries);
    ClearKeeping(Buffers.Items);
    ClearKeeping(Buffers.Sizes);
    const std::lock_guard<std::mutex> guard(g_keptArraysLock);
    if (g_keptArrays == nullptr) g_keptArrays = new (std::nothrow) TKeptEntryArrays;
    if (g_keptArrays == nullptr || Entries.capacity() <= g_keptArrays->Entries.capacity()) return;
    Entries.swap(g_keptArrays->Entries);
    Buffers.Items.swap(g_keptArrays->Items);
    Buffers.Sizes.swap(g_keptArrays->Sizes);
}

void emReleaseKeptLogMemory() noexcept {
    TKeptEntryArrays* kept = nullptr;
    {
        const std::lock_guard<std::mutex> guard(g_keptArraysLock);
        std::swap(kept, g_keptArrays);
    }
    delete kept;
}

void TemBufferLogArray::CheckEntry(std::uint8_t kind, std::int32_t size, std::int32_t id,
                                   std::span<const BLOBPartType> parts, std::int32_t partCount) const {
    if (size < 0) Raise("TemBufferLogArray.AddEntry - invalid size " + rtl::IntToStr(size));
    if (kind == emLogRecord) {
        // A zero-byte write would truncate a disk file at that position.
        if (size == 0) Raise("TemBufferLogArray.AddEntry - empty record image");
        if (id < 0) Raise("TemBufferLogArray.AddEntry - invalid record number " + rtl::IntToStr(id));
        const std::int64_t end = std::int64_t{HeaderSize} + std::int64_t{id} * size + size;
        if (HeaderSize < 0 || end > kMaxFilePosition)
            Raise("TemBufferLogArray.AddEntry - record " + rtl::IntToStr(id) + " lies beyond the largest file size");
        return;
    }
    if (kind != emLogBLOB) Raise("TemBufferLogArray.AddEntry - invalid entry kind " + rtl::IntToStr(kind));
    if (BLOBBlockSize <= 0) Raise("TemBufferLogArray.AddEntry - the table has no blob file");
    if (partCount < 0 || static_cast<std::size_t>(partCount) > parts.size())
        Raise("TemBufferLogArray.AddEntry - invalid part count " + rtl::IntToStr(partCount));
    std::int64_t bytes = 0;
    for (std::int32_t i = 0; i < partCount; ++i) {
        const BLOBPartType& run = parts[static_cast<std::size_t>(i)];
        const std::int64_t end = (std::int64_t{run.FirstBlock} + run.BlockCount) * BLOBBlockSize;
        if (run.FirstBlock < 0 || run.BlockCount < 0 || end > kMaxFilePosition)
            Raise("TemBufferLogArray.AddEntry - invalid blob part, first block = " + rtl::IntToStr(run.FirstBlock) +
                  ", block count = " + rtl::IntToStr(run.BlockCount));
        bytes += std::int64_t{run.BlockCount} * BLOBBlockSize;
    }
    // The runs are written from the data one after another: it must hold them all.
    if (bytes > size)
        Raise("TemBufferLogArray.AddEntry - blob data holds " + rtl::IntToStr(size) + " bytes, its parts need " +
              rtl::IntToStr(bytes));
}

void TemBufferLogArray::AppendEntry(std::uint8_t kind, std::int32_t id, std::span<const BLOBPartType> parts,
                                    std::int32_t partCount, bool inRun) {
    std::unique_ptr<TemBLOBPartsArray> runs;
    if (kind == emLogBLOB) {
        runs = std::make_unique<TemBLOBPartsArray>(0);
        runs->AddParts(parts, partCount);
    }
    const std::int32_t at = Count;
    SetSize(Count + 1);
    TemBufferLogEntry& entry = Entries[at];
    if (at == 0) oldestTick_ = rtl::GetTickCount();
    entry.Id = id;
    entry.Kind = kind;
    entry.BufferIndex = Buffers.Count - 1;
    entry.Parts = std::move(runs);
    // A record of the run is found by its place in it (see FindRecordBuffer).
    if (kind == emLogRecord && !inRun) {
        try {
            newest_.Set(id, at);
        } catch (...) {
            Entries[at] = TemBufferLogEntry{};
            Count = at;
            throw;
        }
        copiedRecordBytes_ += Buffers.Sizes[entry.BufferIndex];
    }
}

void TemBufferLogArray::AddEntry(std::uint8_t kind, const void* buffer, std::int32_t size, std::int32_t id,
                                 std::int32_t /*flag*/, std::span<const BLOBPartType> parts, std::int32_t partCount) {
    AddCopy(kind, buffer, size, id, parts, partCount, nullptr);
}

void TemBufferLogArray::AddRecordChange(const std::uint8_t* before, const std::uint8_t* after, std::int32_t size,
                                        std::int32_t id) {
    if (before == nullptr) Raise("TemBufferLogArray.AddRecordChange - no image before the change");
    AddCopy(emLogRecord, after, size, id, {}, 0, before);
}

std::int32_t TemBufferLogArray::NoteChangedSpans(const std::uint8_t* before, const std::uint8_t* after,
                                                 std::int32_t size, std::int32_t most) {
    const std::size_t first = spans_.size();
    if (most == 1) {
        // Only the first and the last changed byte count.
        std::size_t from = 0, to = static_cast<std::size_t>(size);
        NarrowToDifference(before, after, from, to);
        if (from == to) return 0;
        spans_.push_back({static_cast<std::int32_t>(from), static_cast<std::int32_t>(to - from)});
        return 1;
    }
    std::int32_t k = 0;
    while (k < size) {
        if (before[k] == after[k]) {
            ++k;
            continue;
        }
        // A changed piece runs until kSpanGap bytes in a row are the same.
        const std::int32_t from = k;
        std::int32_t to = k + 1;
        for (std::int32_t j = to; j < size && j < to + kSpanGap; ++j)
            if (before[j] != after[j]) to = j + 1;
        spans_.push_back({from, to - from});
        k = to;
    }
    auto count = static_cast<std::int32_t>(spans_.size() - first);
    if (count > most) {
        const TemRecordSpan& last = spans_.back();
        const TemRecordSpan whole{spans_[first].Offset, last.Offset + last.Length - spans_[first].Offset};
        spans_.resize(first);
        spans_.push_back(whole);
        count = 1;
    }
    return count;
}

void TemBufferLogArray::AddCopy(std::uint8_t kind, const void* buffer, std::int32_t size, std::int32_t id,
                                std::span<const BLOBPartType> parts, std::int32_t partCount,
                                const std::uint8_t* before) {
    CheckEntry(kind, size, id, parts, partCount);
    if (size > 0 && buffer == nullptr) Raise("TemBufferLogArray.AddEntry - buffer is nil");
    // A record that follows the one before in the file (or starts the log)
    // continues the run, while every entry is in it.
    const bool continuesRun = kind == emLogRecord && static_cast<std::size_t>(size) <= TemBuffersArray::kArenaPieceMax &&
                              Buffers.RunCount == Count &&
                              (Count == 0 || (id == runNext_ && size == Buffers.Sizes[0]));
    // A new run takes back the memory a file that holds its writes kept
    // from the last one (see FlushBuffers), which wrote it out since.
    if (continuesRun && Count == 0 && RecordFile != nullptr && RecordFile->HoldsWrites())
        RecordFile->TakeKept(Buffers.Run());
    // A record in the run goes out whole with it; any other changed one as
    // the pieces that differ. A changed record that starts the run notes
    // the one piece from its first changed byte to its last, which it writes
    // while it stays alone (a statement's one update): one write, as the
    // whole record would be, of fewer bytes.
    const std::size_t spansBefore = spans_.size();
    std::int32_t spanCount = -1;
    if (before != nullptr && !continuesRun)
        spanCount = NoteChangedSpans(before, static_cast<const std::uint8_t*>(buffer), size, kSpansMax);
    else if (before != nullptr && Count == 0)
        spanCount = NoteChangedSpans(before, static_cast<const std::uint8_t*>(buffer), size, 1);
    try {
        if (continuesRun)
            Buffers.AddToRun(buffer, size, RunRoom(size));
        else
            Buffers.Add(buffer, size);
    } catch (...) {
        spans_.resize(spansBefore);
        throw;
    }
    try {
        AppendEntry(kind, id, parts, partCount, continuesRun);
    } catch (...) {
        Buffers.SetSize(Buffers.Count - 1);
        spans_.resize(spansBefore);
        throw;
    }
    if (spanCount >= 0) {
        TemBufferLogEntry& entry = Entries[Count - 1];
        entry.FirstSpan = static_cast<std::int32_t>(spansBefore);
        entry.SpanCount = spanCount;
    }
    // A second record in the run: the first goes out whole with it (its
    // piece is the only one noted).
    if (continuesRun && Count == 2 && Entries[0].SpanCount >= 0) {
        Entries[0].SpanCount = -1;
        spans_.clear();
    }
    if (continuesRun) runNext_ = id + 1;
}

std::size_t TemBufferLogArray::RunRoom(std::int32_t size) const {
    const std::int64_t entries = std::int64_t{std::max(MaxEntries, 1)} * size;
    const std::int64_t bytes = std::int64_t{std::max(MaxBytes, 0)} + size;
    return static_cast<std::size_t>(std::min({entries, bytes, static_cast<std::int64_t>(kRunRoomMax)}));
}

void TemBufferLogArray::AddEntry(std::uint8_t kind, std::vector<std::uint8_t>&& buffer, std::int32_t id,
                                 std::int32_t /*flag*/, std::span<const BLOBPartType> parts, std::int32_t partCount) {
    if (buffer.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        Raise("TemBufferLogArray.AddEntry - buffer too large");
    CheckEntry(kind, static_cast<std::int32_t>(buffer.size()), id, parts, partCount);
    Buffers.Add(std::move(buffer));
    try {
        AppendEntry(kind, id, parts, partCount, false);
    } catch (...) {
        Buffers.SetSize(Buffers.Count - 1);
        throw;
    }
}

bool TemBufferLogArray::OldestIsOld() const { return Count > 0 && rtl::GetTickCount() - oldestTick_ > MaxAge; }

bool TemBufferLogArray::FlushIfNeeded() {
    if (Count == 0) return false;
    const bool copiesHeldTwice =
        copiedRecordBytes_ >= kHeldCopyBytes && RecordFile != nullptr && RecordFile->HoldsWrites();
    if (Buffers.TotalBytes >= MaxBytes || Count >= MaxEntries || OldestIsOld() || copiesHeldTwice) {
        FlushBuffers();
        return true;
    }
    return false;
}

bool TemBufferLogArray::FindRecordBuffer(std::int32_t recNo, const std::uint8_t*& buffer, std::int32_t& size) const {
    buffer = nullptr;
    size = 0;
    // Entries after the run are newer than any in it; the run's records
    // follow each other from the first entry's on, once each.
    std::int32_t newest = newest_.Find(recNo);
    if (newest < 0 && Buffers.RunCount > 0) {
        const std::int64_t inRun = std::int64_t{recNo} - Entries[0].Id;
        if (inRun >= 0 && inRun < Buffers.RunCount) newest = static_cast<std::int32_t>(inRun);
    }
    if (newest < 0) return false;
    const TemBufferLogEntry& entry = Entries[newest];
    buffer = Buffers.Data(entry.BufferIndex);
    size = Buffers.Sizes[entry.BufferIndex];
    return true;
}

void TemBufferLogArray::RecordChanges(std::int32_t recNo, std::int32_t size, std::int64_t base,
                                      std::map<std::int64_t, std::int64_t>& changed) const {
    // A statement's log holds a few entries: searched. A long one is not.
    constexpr std::int32_t kSearched = 64;
    auto add = [&](std::int64_t from, std::int64_t to) { AddJournalRange(changed, base + from, base + to); };
    if (Count > kSearched) {
        add(0, size);
        return;
    }
    for (std::int32_t i = 0; i < Count; ++i) {
        const TemBufferLogEntry& entry = Entries[i];
        if (entry.Kind != emLogRecord || entry.Id != recNo) continue;
        if (entry.SpanCount < 0) {
            add(0, size);
            return;
        }
        for (std::int32_t k = 0; k < entry.SpanCount; ++k) {
            const TemRecordSpan& span = spans_[static_cast<std::size_t>(entry.FirstSpan + k)];
            add(span.Offset, span.Offset + span.Length);
        }
    }
}

void TemBufferLogArray::FlushBuffers() {
    if (Count == 0) return;
    // Where each file stands; one tracker when both names are the same file.
    std::int64_t recordPos = -1;
    std::int64_t blobPos = -1;
    // Pieces that continue each other in the same file are gathered and
    // written with one call: the same bytes reach the file in the same order,
    // with far fewer calls (each of which may also reserve file space). A
    // file that holds its writes in memory takes each piece as it is: it
    // joins them itself, and gathering would only copy them once more. The
    // BLOB file's pieces gather across the records logged between them (a
    // record, then its value): its runs stay open while the records go out
    // as before, each run of them written when a BLOB piece follows. Each
    // file still gets its bytes in log order.
    struct Run {
        TAbstractFile* File = nullptr;
        const char* What = nullptr;
        std::int64_t Position = 0;
        std::int64_t Size = 0;
        const std::uint8_t* Direct = nullptr;  // a run of one piece is written from its entry
        bool Gathered = false;                 // the run's bytes are in its gathering buffer
    };
    Run records, blobs;
    auto gatherOf = [&](const Run& run) -> std::vector<std::uint8_t>& { return &run == &blobs ? blobGather_ : gather_; };
    auto writeRun = [&](Run& run) {
        if (run.Size == 0) return;
        std::int64_t& current = run.File == RecordFile ? recordPos : blobPos;
        SeekTo(*run.File, run.Position, current, run.What);
        const auto asked = static_cast<std::int32_t>(run.Size);
        const std::uint8_t* bytes = run.Gathered ? gatherOf(run).data() : run.Direct;
        const std::int32_t written = run.File == RecordFile && KnownRecordBytes
                                         ? run.File->WriteKnowing(bytes, asked, KnownRecordBytes)
                                         : run.File->Write(bytes, asked);
        if (written != asked) {
            current = -1;
            Raise(std::string("TemBufferLogArray.FlushBuffers - error writing data to ") + run.What +
                  Counts(written, asked));
        }
        current += asked;
        run.Size = 0;
    };
    auto addPiece = [&](TAbstractFile* file, const char* what, std::int64_t position, const std::uint8_t* data,
                        std::int32_t size) {
        if (size <= 0) return;
        const bool ownFile = file == BLOBFile && BLOBFile != RecordFile;
        if (ownFile) writeRun(records);
        Run& run = ownFile ? blobs : records;
        if (run.Size > 0 && run.File == file && run.Position + run.Size == position &&
            run.Size + size <= kGatherBytes && !file->HoldsWrites()) {
            std::vector<std::uint8_t>& gather = gatherOf(run);
            if (!run.Gathered) {
                gather.assign(run.Direct, run.Direct + run.Size);
                run.Gathered = true;
            }
            gather.insert(gather.end(), data, data + size);
            run.Size += size;
            return;
        }
        writeRun(run);
        run = Run{file, what, position, size, data, false};
    };

    // Every piece in log order: (file, its name in messages, position, bytes, size).
    auto forEachPiece = [this](auto&& piece) {
        for (std::int32_t i = 0; i < Count; ++i) {
            const TemBufferLogEntry& entry = Entries[i];
            const std::uint8_t* data = Buffers.Data(entry.BufferIndex);
            const std::int32_t size = Buffers.Sizes[entry.BufferIndex];
            if (entry.Kind == emLogRecord) {
                if (!RecordFile) Raise("TemBufferLogArray.FlushBuffers - no record file");
                const std::int64_t at = std::int64_t{HeaderSize} + std::int64_t{entry.Id} * size;
                if (entry.SpanCount < 0) {
                    piece(RecordFile, "record file", at, data, size);
                    continue;
                }
                for (std::int32_t k = 0; k < entry.SpanCount; ++k) {
                    const TemRecordSpan& span = spans_[static_cast<std::size_t>(entry.FirstSpan + k)];
                    piece(RecordFile, "record file", at + span.Offset, data + span.Offset, span.Length);
                }
                continue;
            }
            if (!BLOBFile) Raise("TemBufferLogArray.FlushBuffers - no blob file");
            std::int64_t offset = 0;
            for (std::int32_t p = 0; p < entry.Parts->Count; ++p) {
                const BLOBPartType& part = entry.Parts->Items[p];
                const std::int32_t asked = part.BlockCount * BLOBBlockSize;
                piece(BLOBFile, "blob file", std::int64_t{part.FirstBlock} * BLOBBlockSize, data + offset, asked);
                offset += asked;
            }
        }
    };
    // Where the pieces of a file cover a range (new records or values
    // appended one after another), the file is told the range first: one
    // that keeps changes in memory then grows once rather than many times.
    // Scattered pieces say nothing (the range would be mostly gaps).
    struct Extent {
        std::int64_t Start = std::numeric_limits<std::int64_t>::max();
        std::int64_t End = 0;
        std::int64_t Bytes = 0;
    } recordExtent, blobExtent;
    forEachPiece([&](TAbstractFile* file, const char*, std::int64_t position, const std::uint8_t*, std::int32_t size) {
        if (size <= 0) return;
        Extent& e = file == RecordFile ? recordExtent : blobExtent;
        e.Start = std::min(e.Start, position);
        e.End = std::max(e.End, position + size);
        e.Bytes += size;
    });
    if (recordExtent.Bytes > 0 && recordExtent.Bytes >= recordExtent.End - recordExtent.Start)
        RecordFile->ExpectWrites(recordExtent.Start, recordExtent.End);
    if (blobExtent.Bytes > 0 && blobExtent.Bytes >= blobExtent.End - blobExtent.Start && BLOBFile != RecordFile)
        BLOBFile->ExpectWrites(blobExtent.Start, blobExtent.End);

    if (Buffers.RunCount == Count && Entries[0].SpanCount < 0 && RecordFile != nullptr && RecordFile->HoldsWrites()) {
        // Appended records only: the run buffer holds them as the file
        // will, and the file keeps it instead of a copy. The buffer it hands
        // back serves the next run.
        rtl::TLargeBuffer& bytes = Buffers.Run();
        const std::int64_t position = std::int64_t{HeaderSize} + std::int64_t{Entries[0].Id} * Buffers.Sizes[0];
        SeekTo(*RecordFile, position, recordPos, "record file");
        const auto asked = static_cast<std::int32_t>(bytes.Size());
        const std::int32_t written = RecordFile->WriteTaking(bytes);
        if (written != asked)
            Raise(std::string("TemBufferLogArray.FlushBuffers - error writing data to record file") +
                  Counts(written, asked));
    } else {
        forEachPiece(addPiece);
        writeRun(records);
        writeRun(blobs);
    }
    // The gathering buffers are kept for the next flush, unless one run made them large.
    for (std::vector<std::uint8_t>* gather : {&gather_, &blobGather_}) {
        if (gather->capacity() > static_cast<std::size_t>(kGatherBytes)) std::vector<std::uint8_t>().swap(*gather);
        gather->clear();
    }
    SetSize(0);
}

void TemBufferLogArray::RebuildNewest() {
    newest_.Clear();
    copiedRecordBytes_ = 0;
    for (std::int32_t i = Buffers.RunCount; i < Count; ++i)
        if (Entries[i].Kind == emLogRecord) {
            newest_.Set(Entries[i].Id, i);
            copiedRecordBytes_ += Buffers.Sizes[Entries[i].BufferIndex];
        }
}

void TemBufferLogArray::SetSize(std::int32_t n) {
    if (n < 0) Raise("TemBufferLogArray.SetSize - invalid count " + rtl::IntToStr(n));
    if (n == 0) {
        // The entry arrays keep their memory for the next batch.
        ClearKeeping(Entries);
        Capacity = 0;
        Count = 0;
        GrowDelta = 100;
        ShrinkDelta = 100;
        Buffers.SetSize(0);
        newest_.Clear();
        spans_.clear();
        copiedRecordBytes_ = 0;
        return;
    }
    const std::int32_t oldCount = Count;
    // The dropped entries' spans are the last ones.
    for (std::int32_t i = n; i < oldCount; ++i)
        if (Entries[i].SpanCount >= 0) {
            spans_.resize(static_cast<std::size_t>(Entries[i].FirstSpan));
            break;
        }
    for (std::int32_t i = n; i < oldCount; ++i) Entries[i] = TemBufferLogEntry{};
    if (Apply(n, Count)) Entries.resize(static_cast<std::size_t>(Capacity));
    Count = n;
    if (n < oldCount) {
        // Every entry added one buffer, in order: the dropped entries' data
        // are the buffers from the first dropped entry's on.
        Buffers.SetSize(Entries[n - 1].BufferIndex + 1);
        if (Buffers.RunCount == n) runNext_ = Entries[n - 1].Id + 1;
        RebuildNewest();
    }
}

}  // namespace ember
