#include "storage/ESFSJournal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/ByteOrder.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "storage/ETblHash.h"

namespace ember {

namespace {

constexpr char kMagic[8] = {'E', 'M', 'S', 'F', 'S', 'J', 'N', 'L'};
constexpr int32_t kHeaderSize = 32;
constexpr int32_t kRegionHeaderSize = 12;
// The largest region, and so the largest piece moved with one call.
constexpr int32_t kMaxRegion = 1 << 20;
// The record of the state a commit leaves: the new size (8), then per range
// its offset (8), length (8) and the CRC-32 of the bytes it ends with (4).
constexpr int64_t kStateHeadSize = 8;
constexpr int64_t kStateEntrySize = 20;
// Commits that write at most this many bytes record their new state, so that
// their journal needs no flush to be emptied; larger ones keep that flush,
// which costs little beside their writes, and spare the checksums.
constexpr int64_t kMaxRecordedState = 1 << 20;
constexpr int64_t kMaxStateEntries = 1 << 16;
// Redo records: signature, generation (8), number (8), new size (8), body
// length (8), range count (4), CRC-32 (4); per range offset (8) and length (4).
constexpr char kRedoMagic[8] = {'E', 'M', 'S', 'F', 'S', 'R', 'D', 'O'};
constexpr int32_t kRedoHeaderSize = 48;
constexpr int32_t kRedoRangeHeaderSize = 12;
// A commit goes through a redo record when its new bytes fit this; the body
// with its range headers never passes kMaxRedoBody, which bounds what a
// reader allocates for one record.
constexpr int64_t kMaxRedoBytes = 128 << 10;
constexpr int64_t kMaxRedoBody = 256 << 10;
// Past this the journal's records are checkpointed before the next one.
constexpr int64_t kMaxRedoJournal = 1 << 20;

[[noreturn]] void Fail(const std::string& Message) { throw rtl::Exception(Message); }

// Reads exactly Count bytes at Position; false when fewer are there.
bool ReadExactly(TESFSStorage& S, int64_t Position, uint8_t* Buffer, int32_t Count) {
    return Count <= 0 || S.ReadAt(Position, Buffer, Count) == Count;
}

// Writes all Count bytes at Position; raises naming What when they do not go.
void WriteExactly(TESFSStorage& S, int64_t Position, const uint8_t* Buffer, int64_t Count, const char* What) {
    for (int64_t done = 0; done < Count;) {
        const int32_t n = int32_t(std::min<int64_t>(Count - done, kMaxRegion));
        if (S.WriteAt(Position + done, Buffer + done, n) != n)
            Fail(std::string("TESFSJournaledStorage - cannot write the ") + What + " at " +
                 rtl::IntToStr(Position + done) + ".");
        done += n;
    }
}

// The CRC-32 of Count bytes of S from Position; false when they are not all there.
bool CrcOf(TESFSStorage& S, int64_t Position, int64_t Count, uint32_t& Crc) {
    uint8_t chunk[16384];
    Crc = 0;
    for (int64_t done = 0; done < Count;) {
        const int32_t n = int32_t(std::min<int64_t>(Count - done, sizeof chunk));
        if (!ReadExactly(S, Position + done, chunk, n)) return false;
        Crc = CRC32(Crc, chunk, size_t(n));
        done += n;
    }
    return true;
}

// Whether Data holds the state a journal's record describes: the commit that
// wrote the journal is complete, and the journal is only left over.
bool StateHolds(TESFSStorage& Data, const uint8_t* State, int64_t Size) {
    if (Data.GetSize() < int64_t(rtl::GetLE64(State))) return false;
    for (int64_t at = kStateHeadSize; at < Size; at += kStateEntrySize) {
        const int64_t offset = int64_t(rtl::GetLE64(State + at));
        const int64_t length = int64_t(rtl::GetLE64(State + at + 8));
        uint32_t crc = 0;
        if (!CrcOf(Data, offset, length, crc) || crc != rtl::GetLE32(State + at + 16)) return false;
    }
    return true;
}

// A journal generation unlike any before it on this disk: the time, the
// place and a count, mixed.
uint64_t NewGeneration(const void* Owner) {
    static std::atomic<uint64_t> count{0};
    uint64_t x = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) ^
                 (uint64_t(reinterpret_cast<uintptr_t>(Owner)) << 16) ^ (++count * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Everything that may raise while a commit cleans up is quiet here.
void EmptyQuietly(TESFSStorage& Journal) noexcept {
    try {
        Journal.SetSize(0);
        Journal.Flush();
    } catch (...) {
    }
}

}  // namespace

std::string ESFSJournalName(const std::string& FileName) { return FileName + "-journal"; }

bool ESFSReadJournal(TESFSStorage& Journal, TESFSStorage& Data, int64_t& OldSize,
                     const std::function<void(int64_t, const uint8_t*, int32_t)>& Region) {
    const int64_t size = Journal.GetSize();
    if (size < kHeaderSize) return false;
    uint8_t header[kHeaderSize];
    if (!ReadExactly(Journal, 0, header, kHeaderSize) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
    const int64_t oldSize = int64_t(rtl::GetLE64(header + 8));
    const int64_t body = int64_t(rtl::GetLE64(header + 16));
    if (oldSize < 0 || oldSize > Data.GetSize() || body < 0 || body != size - kHeaderSize) return false;
    // A state record ends the body; journals without one have 0 here.
    const int64_t stateSize = int64_t(rtl::GetLE32(header + 28));
    if (stateSize != 0 && (stateSize < kStateHeadSize || (stateSize - kStateHeadSize) % kStateEntrySize != 0 ||
                           stateSize > body || stateSize > kStateHeadSize + kStateEntrySize * kMaxStateEntries))
        return false;
    const int64_t regionsEnd = size - stateSize;
    std::vector<uint8_t> state(static_cast<size_t>(stateSize));
    if (!ReadExactly(Journal, regionsEnd, state.data(), int32_t(stateSize))) return false;
    // Two passes: the whole image is checked before a single byte goes back.
    std::vector<uint8_t> buffer;
    auto walk = [&](bool apply, uint32_t& crc) {
        crc = CRC32(0, header + 8, 16);
        if (stateSize != 0) crc = CRC32(crc, header + 28, 4);
        for (int64_t p = kHeaderSize; p < regionsEnd;) {
            uint8_t rh[kRegionHeaderSize];
            if (regionsEnd - p < kRegionHeaderSize || !ReadExactly(Journal, p, rh, kRegionHeaderSize)) return false;
            crc = CRC32(crc, rh, kRegionHeaderSize);
            const int64_t offset = int64_t(rtl::GetLE64(rh));
            const int64_t length = int64_t(rtl::GetLE32(rh + 8));
            p += kRegionHeaderSize;
            if (offset < 0 || length < 1 || length > kMaxRegion || length > regionsEnd - p ||
                offset > oldSize - length)
                return false;
            buffer.resize(size_t(length));
            if (!ReadExactly(Journal, p, buffer.data(), int32_t(length))) return false;
            crc = CRC32(crc, buffer.data(), buffer.size());
            if (apply) Region(offset, buffer.data(), int32_t(length));
            p += length;
        }
        return true;
    };
    uint32_t crc = 0;
    if (!walk(false, crc) || CRC32(crc, state.data(), state.size()) != rtl::GetLE32(header + 24)) return false;
    if (stateSize != 0) {
        // No commit records more bytes than a small one writes: a record that
        // claims more is not one of ours, and checking it could take forever.
        int64_t total = 0;
        for (int64_t at = kStateHeadSize; at < stateSize; at += kStateEntrySize) {
            const int64_t offset = int64_t(rtl::GetLE64(state.data() + at));
            const int64_t length = int64_t(rtl::GetLE64(state.data() + at + 8));
            if (offset < 0 || length < 0 || length > kMaxRecordedState - total) return false;
            total += length;
        }
        if (StateHolds(Data, state.data(), stateSize)) return false;
    }
    OldSize = oldSize;
    return walk(true, crc);
}

bool ESFSIsRedoJournal(TESFSStorage& Journal) {
    uint8_t magic[sizeof kRedoMagic];
    return Journal.GetSize() >= kRedoHeaderSize && ReadExactly(Journal, 0, magic, sizeof magic) &&
           std::memcmp(magic, kRedoMagic, sizeof magic) == 0;
}

int64_t ESFSReadRedoRecords(TESFSStorage& Journal, int64_t SizeNow,
                            const std::function<void(int64_t, const std::vector<TESFSRedoRange>&)>& Record) {
    // The container's size at the last checkpoint is on the disk; since then
    // it grew by at most what the journal holds.
    const int64_t maxSize = std::max<int64_t>(SizeNow, 0) + kMaxRedoJournal + kMaxRedoBody;
    const int64_t size = Journal.GetSize();
    std::vector<uint8_t> body;
    std::vector<TESFSRedoRange> ranges;
    uint64_t generation = 0;
    int64_t count = 0;
    for (int64_t p = 0; size - p >= kRedoHeaderSize; ++count) {
        uint8_t h[kRedoHeaderSize];
        if (!ReadExactly(Journal, p, h, kRedoHeaderSize) || std::memcmp(h, kRedoMagic, sizeof kRedoMagic) != 0) break;
        if (count == 0) generation = rtl::GetLE64(h + 8);
        const int64_t newSize = int64_t(rtl::GetLE64(h + 24));
        const int64_t length = int64_t(rtl::GetLE64(h + 32));
        const int64_t n = int64_t(rtl::GetLE32(h + 40));
        if (rtl::GetLE64(h + 8) != generation || rtl::GetLE64(h + 16) != uint64_t(count) || newSize < 0 || newSize > maxSize ||
            length < 0 || length > kMaxRedoBody || length > size - p - kRedoHeaderSize ||
            n > length / (kRedoRangeHeaderSize + 1))
            break;
        body.resize(size_t(length));
        if (!ReadExactly(Journal, p + kRedoHeaderSize, body.data(), int32_t(length)) ||
            CRC32(CRC32(0, h + 8, 36), body.data(), body.size()) != rtl::GetLE32(h + 44))
            break;
        // Every range is checked before the record is handed on.
        ranges.clear();
        int64_t at = 0;
        for (int64_t k = 0; k < n; ++k) {
            if (length - at < kRedoRangeHeaderSize) break;
            const int64_t offset = int64_t(rtl::GetLE64(body.data() + at));
            const int64_t count32 = int64_t(rtl::GetLE32(body.data() + at + 8));
            at += kRedoRangeHeaderSize;
            if (offset < 0 || count32 < 1 || count32 > length - at || offset > newSize - count32) break;
            ranges.push_back({offset, body.data() + at, int32_t(count32)});
            at += count32;
        }
        if (int64_t(ranges.size()) != n || at != length) break;
        Record(newSize, ranges);
        p += kRedoHeaderSize + length;
    }
    return count;
}

bool ESFSRollBackInto(TESFSStorage& Data, TESFSStorage& Journal) {
    if (ESFSIsRedoJournal(Journal)) {
        const int64_t sizeNow = Data.GetSize();
        return ESFSReadRedoRecords(Journal, sizeNow, [&](int64_t NewSize, const std::vector<TESFSRedoRange>& Ranges) {
                   if (Data.GetSize() < NewSize) Data.SetSize(NewSize);
                   for (const TESFSRedoRange& r : Ranges)
                       WriteExactly(Data, r.Offset, r.Bytes, r.Count, "new bytes of a committed save");
               }) > 0;
    }
    int64_t oldSize = 0;
    const bool found = ESFSReadJournal(Journal, Data, oldSize, [&](int64_t Offset, const uint8_t* Bytes, int32_t Count) {
        WriteExactly(Data, Offset, Bytes, Count, "old bytes of an interrupted save");
    });
    if (found && Data.GetSize() > oldSize) Data.SetSize(oldSize);
    return found;
}

// ---------------------------------------------------------------- TESFSJournaledStorage

TESFSJournaledStorage::TESFSJournaledStorage(std::unique_ptr<TESFSStorage> AData,
                                             std::unique_ptr<TESFSStorage> AJournal, bool AReadOnly, bool ADeferred)
    : Data(std::move(AData)), Journal(std::move(AJournal)), ReadOnly(AReadOnly), Deferred(ADeferred) {
    Committed = Data->GetSize();
    if (ReadOnly && ESFSIsRedoJournal(*Journal)) {
        // Committed changes a writer has not yet flushed in place are seen
        // as replayed, and stay in the journal for the next writer.
        ESFSReadRedoRecords(*Journal, Committed, [&](int64_t NewSize, const std::vector<TESFSRedoRange>& Ranges) {
            for (const TESFSRedoRange& r : Ranges)
                if (NewSize > Committed || WriteAt(r.Offset, r.Bytes, r.Count) != r.Count)
                    Fail("TESFSJournaledStorage - the container's last save is not complete on the disk; it must be "
                         "opened for writing once.");
        });
        return;
    }
    if (ReadOnly) {
        // What a crashed writer left is seen as rolled back, and stays on disk
        // for the next writer to roll back.
        int64_t oldSize = 0;
        ESFSReadJournal(*Journal, *Data, oldSize, [&](int64_t Offset, const uint8_t* Bytes, int32_t Count) {
            if (WriteAt(Offset, Bytes, Count) != Count)
                Fail("TESFSJournaledStorage - cannot read the container to roll back an interrupted save.");
        });
        return;
    }
    const bool rolledBack = ESFSRollBackInto(*Data, *Journal);
    if (Journal->GetSize() > 0 || rolledBack) {
        Data->Flush();
        Journal->SetSize(0);
        Journal->Flush();
    }
    Committed = Data->GetSize();
}

TESFSJournaledStorage::~TESFSJournaledStorage() {
    if (ReadOnly || !Broken.empty() || JournalEnd == 0) return;
    try {
        Checkpoint();
        Journal->Flush();
    } catch (...) {
        // The records stay: the next open replays them.
    }
}

void TESFSJournaledStorage::Checkpoint() {
    if (JournalEnd == 0) return;
    Data->Flush();
    // The cut needs no flush of its own: should the records come back, they
    // hold what the byte space holds already (their bytes are never written
    // straight, see SetUnused).
    JournalEnd = 0;
    Journal->SetSize(0);
}

int64_t TESFSJournaledStorage::GetSize() { return Data->GetSize(); }

void TESFSJournaledStorage::SetSize(int64_t NewSize) {
    if (NewSize < 0) Fail("TESFSJournaledStorage.SetSize - negative size.");
    if (NewSize < Committed) {
        // A journal that may still lie on the disk records bytes this cut
        // takes away: it is emptied for good first, and this commit records
        // no state.
        Checkpoint();
        if (!Recorded.empty()) {
            Journal->SetSize(0);
            Journal->Flush();
            Recorded.clear();
        }
        Unrecordable = true;
        // Blocks wholly past the new end go; one it cuts keeps its bytes below it.
        Blocks.erase(Blocks.lower_bound((NewSize + kBlockSize - 1) / kBlockSize), Blocks.end());
        Unused.clear();
        Committed = NewSize;
        if (NewSize % kBlockSize != 0) {
            auto last = Blocks.find(NewSize / kBlockSize);
            if (last != Blocks.end()) last->second.Bytes = BlockBytes(last->first);
        }
    }
    Data->SetSize(NewSize);
}

int64_t TESFSJournaledStorage::BlockBytes(int64_t Index) const {
    return std::clamp<int64_t>(Committed - Index * kBlockSize, 0, kBlockSize);
}

uint8_t* TESFSJournaledStorage::Block(int64_t Index) {
    auto it = Blocks.find(Index);
    if (it != Blocks.end()) return BlockData(it->second);
    const int64_t bytes = BlockBytes(Index);
    if ((Slots + 1) * size_t(kBlockSize) > Arena.Size()) Arena.SetSize((Slots + 1) * size_t(kBlockSize));
    uint8_t* at = Arena.Data() + Slots * size_t(kBlockSize);
    if (!ReadExactly(*Data, Index * kBlockSize, at, int32_t(bytes))) return nullptr;
    Blocks.emplace(Index, TBlock{Slots++, bytes});
    return at;
}

void TESFSJournaledStorage::ClearBlocks() {
    // What a very large commit took goes back to the shared pool of large
    // blocks rather than staying with this container.
    constexpr size_t kKeep = size_t(4) << 20;
    Blocks.clear();
    Slots = 0;
    for (rtl::TLargeBuffer* b : {&Arena, &Image, &Gather}) {
        b->Clear();
        if (b->Capacity() > kKeep) b->Release();
    }
}

int32_t TESFSJournaledStorage::ReadAt(int64_t Position, void* Buffer, int32_t Count) {
    const int32_t got = Data->ReadAt(Position, Buffer, Count);
    if (got <= 0 || Blocks.empty() || Position >= Committed) return got;
    // The pending blocks over what the byte space still holds.
    auto* out = static_cast<uint8_t*>(Buffer);
    const int64_t end = std::min(Position + got, Committed);
    for (auto it = Blocks.lower_bound(Position / kBlockSize); it != Blocks.end(); ++it) {
        const int64_t start = it->first * kBlockSize;
        if (start >= end) break;
        const int64_t from = std::max(start, Position);
        const int64_t to = std::min(start + it->second.Bytes, end);
        if (from < to) std::memcpy(out + (from - Position), BlockData(it->second) + (from - start), size_t(to - from));
    }
    return got;
}

namespace {
// Adds [Start, End) to disjoint Ranges, merged with the ranges it touches.
void AddRange(std::map<int64_t, int64_t>& Ranges, int64_t Start, int64_t End) {
    if (Start >= End) return;
    auto it = Ranges.upper_bound(Start);
    if (it != Ranges.begin() && std::prev(it)->second >= Start) --it;
    while (it != Ranges.end() && it->first <= End) {
        Start = std::min(Start, it->first);
        End = std::max(End, it->second);
        it = Ranges.erase(it);
    }
    Ranges.emplace(Start, End);
}
}  // namespace

void TESFSJournaledStorage::SetUnused(int64_t Position, int64_t Count) {
    int64_t start = std::max<int64_t>(Position, 0);
    const int64_t end = std::min(Position + Count, Committed);
    // Bytes the last journal's state record covers stay journaled while that
    // journal may still lie on the disk: written straight, they would make
    // it look interrupted, and its rollback would undo a complete commit.
    while (start < end) {
        const auto it = Recorded.upper_bound(start);
        if (it != Recorded.begin() && std::prev(it)->second > start) {
            start = std::prev(it)->second;
            continue;
        }
        const int64_t to = it == Recorded.end() ? end : std::min(end, it->first);
        AddRange(Unused, start, to);
        start = to;
    }
}

int32_t TESFSJournaledStorage::WriteThrough(int64_t Position, const uint8_t* Buffer, int64_t Count) {
    const int32_t put = std::max(Data->WriteAt(Position, Buffer, int32_t(Count)), 0);
    const int64_t end = Position + put;
    AddRange(Direct, Position, end);
    for (auto it = Blocks.lower_bound(Position / kBlockSize); it != Blocks.end(); ++it) {
        const int64_t start = it->first * kBlockSize;
        if (start >= end) break;
        const int64_t from = std::max(start, Position);
        const int64_t to = std::min(start + it->second.Bytes, end);
        if (from < to) std::memcpy(BlockData(it->second) + (from - start), Buffer + (from - Position), size_t(to - from));
    }
    return put;
}

int32_t TESFSJournaledStorage::WriteAt(int64_t Position, const void* Buffer, int32_t Count) {
    if (Position < 0 || Count <= 0) return 0;
    const auto* in = static_cast<const uint8_t*>(Buffer);
    const int64_t end = Position + Count;
    const int64_t committedEnd = std::min(end, Committed);
    int64_t done = 0;
    for (int64_t p = Position; p < committedEnd;) {
        // Unused bytes go straight on.
        auto unused = Unused.upper_bound(p);
        if (unused != Unused.begin() && std::prev(unused)->second > p) {
            const int64_t to = std::min(committedEnd, std::prev(unused)->second);
            const int32_t put = WriteThrough(p, in + (p - Position), to - p);
            done += put;
            if (put < to - p) return int32_t(done);
            p = to;
            continue;
        }
        // The others wait in their blocks for the commit.
        const int64_t index = p / kBlockSize;
        uint8_t* block = Block(index);
        if (!block) return int32_t(done);
        int64_t to = std::min(committedEnd, (index + 1) * kBlockSize);
        if (unused != Unused.end()) to = std::min(to, unused->first);
        std::memcpy(block + (p - index * kBlockSize), in + (p - Position), size_t(to - p));
        done += to - p;
        p = to;
    }
    // New bytes past them go straight on.
    if (end > Committed) {
        const int64_t from = std::max(Position, Committed);
        done += WriteThrough(from, in + (from - Position), end - from);
    }
    return int32_t(done);
}

void TESFSJournaledStorage::Flush() {
    if (ReadOnly) return;
    if (!Broken.empty()) Fail(Broken);
    const bool grown = !Direct.empty() || Data->GetSize() != Committed;
    const bool redo = !Blocks.empty() && Commit();
    if (!redo && (JournalEnd == 0 || grown)) {
        // A flush of the byte space makes the redo records' bytes durable in
        // place too: they are checkpointed with it.
        if (JournalEnd > 0) Checkpoint();
        Data->Flush();
    }
    Committed = Data->GetSize();
    Unused.clear();
    Direct.clear();
    Unrecordable = false;
}

bool TESFSJournaledStorage::CommitStatement() {
    Flush();
    return true;
}

const uint8_t* TESFSJournaledStorage::NewBytes(const TRun& Run) {
    Gather.SetSize(size_t(Run.Length));
    uint8_t* to = Gather.Data();
    for (auto b = Run.First; b != Run.Last; ++b) {
        std::memcpy(to, BlockData(b->second), size_t(b->second.Bytes));
        to += b->second.Bytes;
    }
    return Gather.Data();
}

bool TESFSJournaledStorage::CommitRedo(const std::vector<TRun>& Changed) {
    int64_t bytes = 0, straight = 0;
    for (const TRun& run : Changed) bytes += run.Length;
    for (const auto& [start, end] : Direct) straight += end - start;
    // Straight writes past what a rollback journal's state record checks
    // reach the disk first, and the record holds the rest: a flush of the
    // byte space, which also checkpoints the records before it, instead of
    // the rollback journal's flush after it is emptied.
    const bool flushFirst = straight > kMaxRecordedState;
    if (!flushFirst) bytes += straight;
    const int64_t ranges = int64_t(Changed.size() + (flushFirst ? 0 : Direct.size()));
    const int64_t body = bytes + kRedoRangeHeaderSize * ranges;
    if (bytes > kMaxRedoBytes || body > kMaxRedoBody) return false;
    if (flushFirst) {
        if (JournalEnd > 0) Checkpoint();
        else Data->Flush();
    } else if (JournalEnd > 0 && JournalEnd + kRedoHeaderSize + body > kMaxRedoJournal) {
        Checkpoint();
    }
    // The record: its new bytes straight from the blocks, and those written
    // straight read back (they are in the page cache).
    Record.SetSize(size_t(kRedoHeaderSize + body));
    uint8_t* out = Record.Data() + kRedoHeaderSize;
    std::map<int64_t, int64_t> recorded;
    auto range = [&](int64_t Start, int64_t Length) {
        rtl::PutLE64(out, uint64_t(Start));
        rtl::PutLE32(out + 8, uint32_t(Length));
        out += kRedoRangeHeaderSize;
        AddRange(recorded, Start, Start + Length);
    };
    for (const TRun& run : Changed) {
        range(run.Start, run.Length);
        for (auto b = run.First; b != run.Last; ++b) {
            std::memcpy(out, BlockData(b->second), size_t(b->second.Bytes));
            out += b->second.Bytes;
        }
    }
    for (const auto& [start, end] : Direct) {
        if (flushFirst) break;
        range(start, end - start);
        if (!ReadExactly(*Data, start, out, int32_t(end - start)))
            Fail("TESFSJournaledStorage.Flush - cannot read the container at " + rtl::IntToStr(start) + ".");
        out += end - start;
    }
    const bool first = JournalEnd == 0;
    if (first) {
        Generation = NewGeneration(this);
        NextRecord = 0;
    }
    uint8_t* h = Record.Data();
    std::memcpy(h, kRedoMagic, sizeof kRedoMagic);
    rtl::PutLE64(h + 8, Generation);
    rtl::PutLE64(h + 16, NextRecord);
    rtl::PutLE64(h + 24, uint64_t(Data->GetSize()));
    rtl::PutLE64(h + 32, uint64_t(body));
    rtl::PutLE32(h + 40, uint32_t(ranges));
    rtl::PutLE32(h + 44, CRC32(CRC32(0, h + 8, 36), h + kRedoHeaderSize, size_t(body)));
    try {
        if (first) Journal->SetSize(0);
        WriteExactly(*Journal, JournalEnd, h, int64_t(Record.Size()), "journal");
        Journal->Flush();
    } catch (const std::exception& e) {
        // Nothing was written in place. What the write left past the last
        // record does not follow it (the next attempt writes over it), so a
        // replay stops before it.
        Fail(std::string("TESFSJournaledStorage.Flush - the journal cannot be saved: ") + e.what());
    }
    // Committed. The records on the disk are this generation's from here on.
    JournalEnd += int64_t(Record.Size());
    ++NextRecord;
    if (first) {
        Recorded = std::move(recorded);
    } else {
        for (const auto& [start, end] : recorded) AddRange(Recorded, start, end);
    }
    try {
        for (const TRun& run : Changed) WriteExactly(*Data, run.Start, NewBytes(run), run.Length, "container");
        Data->StartWriteback();
    } catch (const std::exception& e) {
        // The change is durable in the journal but only partly in place: a
        // reopen replays it.
        Broken = std::string("TESFSJournaledStorage.Flush - ") + e.what() +
                 ": the container must be opened again to complete the saved change.";
        Fail(Broken);
    }
    return true;
}

bool TESFSJournaledStorage::Commit() {
    // Runs of consecutive blocks, each moved with one call; the journal image
    // holds the old bytes of every run that changes something, and they stay
    // there to be written back should the writes in place fail.
    using TBlockIt = std::map<int64_t, TBlock>::const_iterator;
    std::vector<TRun> changed;
    // 1. The old bytes; runs that change nothing are left out.
    Image.SetSize(size_t(kHeaderSize));
    for (TBlockIt it = Blocks.begin(); it != Blocks.end();) {
        TRun run;
        run.Start = it->first * kBlockSize;
        run.First = it;
        while (it != Blocks.end() && it->first * kBlockSize == run.Start + run.Length &&
               run.Length + it->second.Bytes <= kMaxRegion) {
            run.Length += it->second.Bytes;
            ++it;
        }
        run.Last = it;
        const size_t at = Image.Size();
        run.Old = at + size_t(kRegionHeaderSize);
        Image.SetSize(run.Old + size_t(run.Length));
        uint8_t* old = Image.Data() + run.Old;
        if (!ReadExactly(*Data, run.Start, old, int32_t(run.Length)))
            Fail("TESFSJournaledStorage.Flush - cannot read the container at " + rtl::IntToStr(run.Start) + ".");
        bool same = true;
        for (TBlockIt b = run.First; same && b != run.Last; ++b) {
            same = std::memcmp(old, BlockData(b->second), size_t(b->second.Bytes)) == 0;
            old += b->second.Bytes;
        }
        if (same) {
            Image.SetSize(at);
            continue;
        }
        rtl::PutLE64(Image.Data() + at, uint64_t(run.Start));
        rtl::PutLE32(Image.Data() + at + 8, uint32_t(run.Length));
        changed.push_back(run);
    }
    if (Deferred && !Unrecordable && !changed.empty()) {
        if (CommitRedo(changed)) {
            ClearBlocks();
            return true;
        }
        // The rollback journal replaces the records: their bytes go to the
        // disk in place first.
        Checkpoint();
    }
    auto writeRuns = [&](bool New) {
        for (const TRun& run : changed)
            WriteExactly(*Data, run.Start, New ? NewBytes(run) : Image.Data() + run.Old, run.Length, "container");
        Data->Flush();
    };
    // A small commit records the state it leaves: every range it writes in
    // place or wrote straight, with the CRC-32 of its new bytes, and the new
    // size. A journal whose state the byte space already holds describes a
    // complete commit and is dropped instead of rolled back, so the journal
    // is emptied without a flush of its own.
    std::map<int64_t, int64_t> recorded;
    bool record = !changed.empty() && !Unrecordable;
    if (record) {
        int64_t bytes = 0;
        for (const TRun& run : changed) bytes += run.Length;
        for (const auto& [start, end] : Direct) bytes += end - start;
        record = bytes <= kMaxRecordedState && int64_t(changed.size() + Direct.size()) <= kMaxStateEntries;
    }
    if (record) {
        const size_t at = Image.Size();
        Image.SetSize(at + size_t(kStateHeadSize + kStateEntrySize * int64_t(changed.size() + Direct.size())));
        uint8_t* state = Image.Data() + at;
        rtl::PutLE64(state, uint64_t(Data->GetSize()));
        state += kStateHeadSize;
        auto entry = [&](int64_t Start, int64_t Length, uint32_t Crc) {
            rtl::PutLE64(state, uint64_t(Start));
            rtl::PutLE64(state + 8, uint64_t(Length));
            rtl::PutLE32(state + 16, Crc);
            state += kStateEntrySize;
            AddRange(recorded, Start, Start + Length);
        };
        for (const TRun& run : changed) {
            uint32_t crc = 0;
            for (TBlockIt b = run.First; b != run.Last; ++b) crc = CRC32(crc, BlockData(b->second), size_t(b->second.Bytes));
            entry(run.Start, run.Length, crc);
        }
        for (const auto& [start, end] : Direct) {
            // Read back whole (a recorded commit writes at most 1 MB): the
            // bytes are in the page cache, and one call moves them.
            Gather.SetSize(size_t(end - start));
            if (!ReadExactly(*Data, start, Gather.Data(), int32_t(end - start)))
                Fail("TESFSJournaledStorage.Flush - cannot read the container at " + rtl::IntToStr(start) + ".");
            entry(start, end - start, CRC32(0, Gather.Data(), Gather.Size()));
        }
    }
    if (!changed.empty()) {
        uint8_t* image = Image.Data();
        std::memcpy(image, kMagic, sizeof kMagic);
        rtl::PutLE64(image + 8, uint64_t(Committed));
        rtl::PutLE64(image + 16, uint64_t(Image.Size() - kHeaderSize));
        const uint32_t stateSize =
            record ? uint32_t(kStateHeadSize + kStateEntrySize * int64_t(changed.size() + Direct.size())) : 0;
        rtl::PutLE32(image + 28, stateSize);
        uint32_t crc = CRC32(0, image + 8, 16);
        if (record) crc = CRC32(crc, image + 28, 4);
        crc = CRC32(crc, image + kHeaderSize, Image.Size() - kHeaderSize);
        rtl::PutLE32(image + 24, crc);
        try {
            Journal->SetSize(0);
            WriteExactly(*Journal, 0, image, int64_t(Image.Size()), "journal");
            Journal->Flush();
        } catch (const std::exception& e) {
            // Nothing was written in place; a partial journal fails its check.
            EmptyQuietly(*Journal);
            Fail(std::string("TESFSJournaledStorage.Flush - the journal cannot be saved: ") + e.what());
        }
        // The journal before this one is gone from the disk for good.
        Recorded = std::move(recorded);
        // 2. In place; on failure the old bytes go back at once.
        try {
            writeRuns(true);
        } catch (const std::exception& e) {
            const std::string failure = std::string("TESFSJournaledStorage.Flush - ") + e.what();
            try {
                writeRuns(false);
            } catch (const std::exception& again) {
                Broken = failure + "; the old bytes could not be written back (" + again.what() +
                         "): the container must be opened again to roll the change back.";
                Fail(Broken);
            }
            EmptyQuietly(*Journal);
            Fail(failure);
        }
    }
    ClearBlocks();
    // 3. Complete. A journal with a state record is left over from here on
    // whether or not its cut reaches the disk.
    if (!changed.empty() && record) {
        try {
            Journal->SetSize(0);
        } catch (...) {
        }
    } else if (!changed.empty()) {
        try {
            Journal->SetSize(0);
            Journal->Flush();
        } catch (const std::exception& e) {
            // The change is in place, but a reopen would roll it back: it
            // counts as failed, and the next commit writes a new journal.
            Fail(std::string("TESFSJournaledStorage.Flush - the journal cannot be emptied: ") + e.what());
        }
    }
    return false;
}

// ---------------------------------------------------------------- TESFSKeptJournal

TESFSKeptJournal::TESFSKeptJournal(std::unique_ptr<TESFSStorage> AFile, int64_t AKeptBytes)
    : File(std::move(AFile)), KeptBytes(AKeptBytes) {}

TESFSKeptJournal::~TESFSKeptJournal() {
    if (!Known || Length != 0 || FileSize == 0) return;
    try {
        File->SetSize(0);
    } catch (...) {
        // What the file holds reads as an empty journal.
    }
}

void TESFSKeptJournal::Know() {
    if (Known) return;
    Length = FileSize = File->GetSize();
    Known = true;
}

int64_t TESFSKeptJournal::GetSize() {
    Know();
    return Length;
}

void TESFSKeptJournal::SetSize(int64_t NewSize) {
    Know();
    if (NewSize == 0 && Length == 0) return;  // emptied already
    if (NewSize == 0 && FileSize <= KeptBytes) {
        const uint8_t zeros[kRedoHeaderSize] = {};
        const int32_t n = int32_t(std::min<int64_t>(FileSize, kRedoHeaderSize));
        if (File->WriteAt(0, zeros, n) != n) Fail("TESFSKeptJournal.SetSize - the journal cannot be emptied.");
        Length = 0;
        Redo = false;
        return;
    }
    File->SetSize(NewSize);
    Length = FileSize = NewSize;
    if (NewSize == 0) Redo = false;
}

int32_t TESFSKeptJournal::ReadAt(int64_t Position, void* Buffer, int32_t Count) {
    Know();
    const int64_t n = std::clamp<int64_t>(Length - Position, 0, Count);
    return n == 0 ? 0 : File->ReadAt(Position, Buffer, int32_t(n));
}

int32_t TESFSKeptJournal::WriteAt(int64_t Position, const void* Buffer, int32_t Count) {
    Know();
    if (Position < 0 || Count <= 0) return 0;
    if (Position == 0)
        Redo = Count >= int32_t(sizeof kRedoMagic) && std::memcmp(Buffer, kRedoMagic, sizeof kRedoMagic) == 0;
    const int32_t put = std::max(File->WriteAt(Position, Buffer, Count), 0);
    Length = std::max(Length, Position + put);
    FileSize = std::max(FileSize, Position + put);
    return put;
}

void TESFSKeptJournal::Flush() {
    Know();
    if (Length > 0 && Length < FileSize && !Redo) {
        File->SetSize(Length);
        FileSize = Length;
    }
    File->Flush();
}

// ---------------------------------------------------------------- TESFSJournalFile

struct TESFSJournalFile::File {
    rtl::OSFile Os;
};

TESFSJournalFile::TESFSJournalFile(std::string AFileName, bool AReadOnly)
    : FileName(std::move(AFileName)), ReadOnly(AReadOnly) {}

TESFSJournalFile::~TESFSJournalFile() {
    if (!F) return;
    const bool empty = !ReadOnly && F->Os.Size() == 0;
    F->Os.Close();
    if (empty) rtl::DeleteFile(FileName);
}

bool TESFSJournalFile::Open(bool Create) {
    if (F) return true;
    if (Create && ReadOnly) return false;
    const bool exists = rtl::FileExists(FileName);
    if (!exists && !Create) return false;
    auto f = std::make_unique<File>();
    const int err = f->Os.Open(FileName, !exists, ReadOnly, rtl::ShareMode::DenyNone);
    if (err != 0) {
        if (!Create && err == ENOENT) return false;
        throw rtl::EOSError(err);
    }
    F = std::move(f);
    return true;
}

int64_t TESFSJournalFile::GetSize() {
    if (!Open(false)) return 0;
    const int64_t size = F->Os.Size();
    if (size < 0) throw rtl::EOSError(F->Os.LastError());
    return size;
}

void TESFSJournalFile::SetSize(int64_t NewSize) {
    if (!Open(NewSize > 0)) {
        if (NewSize == 0) return;
        Fail("TESFSJournalFile.SetSize - \"" + FileName + "\" cannot be written.");
    }
    if (F->Os.Seek(NewSize, 0) < 0) throw rtl::EOSError(F->Os.LastError());
    if (const int err = F->Os.SetEndOfFile(); err != 0) throw rtl::EOSError(err);
}

int32_t TESFSJournalFile::ReadAt(int64_t Position, void* Buffer, int32_t Count) {
    if (!Open(false) || F->Os.Seek(Position, 0) < 0) return 0;
    return std::max(F->Os.Read(Buffer, Count), 0);
}

int32_t TESFSJournalFile::WriteAt(int64_t Position, const void* Buffer, int32_t Count) {
    try {
        if (!Open(true) || F->Os.Seek(Position, 0) < 0) return 0;
    } catch (...) {
        return 0;  // reported as a short write
    }
    return std::max(F->Os.Write(Buffer, Count), 0);
}

void TESFSJournalFile::Flush() {
    if (!F || ReadOnly) return;
    if (const int err = F->Os.Flush(); err != 0) throw rtl::EOSError(err);
}

}  // namespace ember
