#include "storage/ESFSJournal.h"

#include <algorithm>
#include <cstring>

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace ember {

namespace {

// The largest run of blocks moved with one call.
constexpr int64_t kMaxRun = int64_t{1} << 20;

[[noreturn]] void Fail(const std::string& Message) { throw rtl::Exception(Message); }

// The journal's chain, read against a byte space of SizeNow bytes. A record
// that names another file, or a size the byte space could not have reached
// (since the last flush it grew by about what the records hold), is not one
// this container wrote: the chain ends before it. Raises, keeping the
// journal, when it is of another layout.
std::vector<TJournalRecord> ChainOf(TESFSStorage& Journal, int64_t SizeNow) {
    std::vector<TJournalRecord> chain;
    try {
        chain = ReadJournalChain(Journal);
    } catch (const std::exception& e) {
        Fail(std::string("TESFSJournaledStorage - the container's journal cannot be applied (") + e.what() +
             "); it is kept for the program that wrote it.");
    }
    const int64_t reach = SizeNow + Journal.GetSize() + TESFSJournaledStorage::kMaxRedoBytes;
    for (std::size_t k = 0; k < chain.size(); ++k)
        for (const TJournalEntry& e : chain[k].Entries)
            if (e.File != 0 || e.Size > reach) {
                chain.resize(k);
                return chain;
            }
    return chain;
}

// Whether [Start, End) meets a range of Ranges (sorted, disjoint).
bool Overlaps(const std::map<int64_t, int64_t>& Ranges, int64_t Start, int64_t End) {
    auto it = Ranges.upper_bound(Start);
    if (it != Ranges.begin() && std::prev(it)->second > Start) return true;
    return it != Ranges.end() && it->first < End;
}

// The parts of [Start, End) that no range of Cover (sorted, disjoint)
// holds, added to Out (which may hold some of them already).
void AddUncovered(std::map<int64_t, int64_t>& Out, int64_t Start, int64_t End,
                  const std::map<int64_t, int64_t>& Cover) {
    auto it = Cover.upper_bound(Start);
    if (it != Cover.begin() && std::prev(it)->second > Start) --it;
    int64_t p = Start;
    for (; it != Cover.end() && it->first < End && p < End; ++it) {
        if (it->first > p) AddJournalRange(Out, p, it->first);
        p = std::max(p, it->second);
    }
    if (p < End) AddJournalRange(Out, p, End);
}

// The ranges of a that lie inside b (both sorted, disjoint), added to Out.
void AddOverlaps(const std::map<int64_t, int64_t>& A, const std::map<int64_t, int64_t>& B,
                 std::map<int64_t, int64_t>& Out) {
    for (const auto& [start, end] : A) {
        auto it = B.upper_bound(start);
        if (it != B.begin()) --it;
        for (; it != B.end() && it->first < end; ++it)
            AddJournalRange(Out, std::max(start, it->first), std::min(end, it->second));
    }
}

// Sorts ranges [start, end) and merges those that overlap or meet.
void SortAndMerge(std::vector<std::pair<int64_t, int64_t>>& Ranges) {
    std::sort(Ranges.begin(), Ranges.end());
    size_t kept = 0;
    for (const auto& [start, end] : Ranges) {
        if (kept > 0 && start <= Ranges[kept - 1].second)
            Ranges[kept - 1].second = std::max(Ranges[kept - 1].second, end);
        else
            Ranges[kept++] = {start, end};
    }
    Ranges.resize(kept);
}

}  // namespace

std::string ESFSJournalName(const std::string& FileName) { return FileName + "-journal"; }

// ---------------------------------------------------------------- TLater

// The byte space as the journal sees it: the container's storage, and the
// bytes written straight that wait in memory (Defer), at most kMaxLater of
// them. Reads see them; other writes go on at once and bring them up to
// date; a cut drops those past it; a flush, a write-back and the destructor
// (quietly) write them all out first. Growth goes on at once.
class TESFSJournaledStorage::TLater final : public TESFSStorage {
public:
    explicit TLater(std::unique_ptr<TESFSStorage> AData) : Data(std::move(AData)) {}
    ~TLater() override {
        try {
            WriteOut(0);
        } catch (...) {
            // What a statement recorded is replayed at the next open; the rest
            // was never committed.
        }
    }
    int64_t GetSize() override { return Data->GetSize(); }
    void SetSize(int64_t NewSize) override {
        Data->SetSize(NewSize);
        // What waited past the new end is gone with it.
        auto it = Extents.lower_bound(NewSize);
        if (it != Extents.begin() && End(*std::prev(it)) > NewSize) {
            auto& bytes = std::prev(it)->second.Bytes;
            Waiting -= int64_t(bytes.size()) - (NewSize - std::prev(it)->first);
            bytes.resize(size_t(NewSize - std::prev(it)->first));
        }
        for (auto e = it; e != Extents.end(); ++e) Waiting -= int64_t(e->second.Bytes.size());
        Extents.erase(it, Extents.end());
    }
    int32_t ReadAt(int64_t Position, void* Buffer, int32_t Count) override {
        auto* out = static_cast<uint8_t*>(Buffer);
        if (Count <= 0 || Extents.empty()) return Data->ReadAt(Position, Buffer, Count);
        if (Overlay(Position, out, Count)) return Count;
        const int32_t got = Data->ReadAt(Position, Buffer, Count);
        if (got > 0) Overlay(Position, out, got);
        return got;
    }
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override {
        const int32_t put = Data->WriteAt(Position, Buffer, Count);
        // The waiting bytes it wrote over take its bytes: they reach the
        // byte space again as they are now.
        if (put > 0 && !Extents.empty()) {
            const auto* in = static_cast<const uint8_t*>(Buffer);
            const int64_t end = Position + put;
            auto it = Extents.upper_bound(Position);
            if (it != Extents.begin()) --it;
            for (; it != Extents.end() && it->first < end; ++it) {
                const int64_t from = std::max(Position, it->first), to = std::min(end, End(*it));
                if (from < to)
                    std::memcpy(it->second.Bytes.data() + (from - it->first), in + (from - Position),
                                size_t(to - from));
            }
        }
        return put;
    }
    void Flush() override {
        WriteOut(0);
        Data->Flush();
    }
    void StartWriteback() override {
        WriteOut(0);
        Data->StartWriteback();
    }

    // Writes Count bytes of Buffer at Position, inside the byte space, to
    // memory; past the bound, the bytes that waited longest go out first
    // (those written again soon stay); a large write, or one past the end,
    // goes at once. The bytes written, fewer when the byte space took fewer.
    int32_t Defer(int64_t Position, const uint8_t* Buffer, int32_t Count) {
        const int64_t end = Position + Count;
        if (Count > kMaxLater / 4 || end > Data->GetSize()) return WriteAt(Position, Buffer, Count);
        ++Clock;
        // Most often a page that waits already, written again.
        auto it = Extents.upper_bound(Position);
        if (it != Extents.begin() && End(*std::prev(it)) > Position) --it;
        if (it != Extents.end() && it->first <= Position && end <= End(*it)) {
            std::memcpy(it->second.Bytes.data() + (Position - it->first), Buffer, size_t(Count));
            it->second.Stamp = Clock;
            return Count;
        }
        if (Waiting + Count > kMaxLater) {
            try {
                WriteOut(kMaxLater / 2 - Count);
            } catch (const std::exception&) {
                return WriteAt(Position, Buffer, Count);
            }
            it = Extents.upper_bound(Position);
            if (it != Extents.begin() && End(*std::prev(it)) > Position) --it;
        }
        // The parts over waiting extents go into them, the others into new
        // ones: extents never grow, so that a growing file's next page never
        // copies those before it again.
        for (int64_t p = Position; p < end;) {
            if (it != Extents.end() && it->first <= p) {
                const int64_t to = std::min(end, End(*it));
                std::memcpy(it->second.Bytes.data() + (p - it->first), Buffer + (p - Position), size_t(to - p));
                it->second.Stamp = Clock;
                p = to;
                ++it;
                continue;
            }
            const int64_t to = it != Extents.end() ? std::min(end, it->first) : end;
            const uint8_t* from = Buffer + (p - Position);
            Extents.emplace_hint(it, p, TExtent{std::vector<uint8_t>(from, from + (to - p)), Clock});
            Waiting += to - p;
            p = to;
        }
        return Count;
    }
    // The waiting bytes [Position, Position + Count) when one extent holds
    // them all, else nullptr.
    const uint8_t* Holds(int64_t Position, int64_t Count) const {
        auto it = Extents.upper_bound(Position);
        if (it == Extents.begin() || End(*std::prev(it)) < Position + Count) return nullptr;
        return std::prev(it)->second.Bytes.data() + (Position - std::prev(it)->first);
    }
    // Whether every byte of [Position, Position + Count) waits.
    bool Waits(int64_t Position, int64_t Count) const {
        const uint8_t* bytes = nullptr;
        for (int64_t p = Position, n = 0; p < Position + Count; p += n)
            if ((n = From(p, bytes)) == 0) return false;
        return true;
    }
    // The waiting bytes from Position to the end of their extent (their
    // count, 0 when the byte there does not wait).
    int64_t From(int64_t Position, const uint8_t*& Bytes) const {
        auto it = Extents.upper_bound(Position);
        if (it == Extents.begin() || End(*std::prev(it)) <= Position) return 0;
        Bytes = std::prev(it)->second.Bytes.data() + (Position - std::prev(it)->first);
        return End(*std::prev(it)) - Position;
    }
    // Writes waiting bytes to the byte space, unflushed, those written
    // longest ago first, until at most Keep bytes wait. Raises when the byte
    // space takes fewer; those not written wait still.
    void WriteOut(int64_t Keep) {
        if (Waiting <= Keep) return;
        // The stamp below which extents go: all of them, or the oldest.
        uint64_t below = Clock + 1;
        if (Keep > 0) {
            std::vector<std::pair<uint64_t, int64_t>> ages;
            for (const auto& [start, e] : Extents) ages.emplace_back(e.Stamp, int64_t(e.Bytes.size()));
            std::sort(ages.begin(), ages.end(), std::greater<>());
            int64_t kept = 0;
            for (const auto& [stamp, bytes] : ages) {
                if (kept + bytes > Keep) break;
                kept += bytes;
                below = stamp;
            }
        }
        for (auto first = Extents.begin(); first != Extents.end();) {
            if (first->second.Stamp >= below) {
                ++first;
                continue;
            }
            // Extents side by side (pages appended one after another) go out
            // with one call.
            auto last = std::next(first);
            int64_t end = End(*first);
            while (last != Extents.end() && last->first == end && last->second.Stamp < below) end = End(*last++);
            const uint8_t* bytes = first->second.Bytes.data();
            if (std::next(first) != last) {
                Gather.SetSize(size_t(end - first->first));
                for (auto e = first; e != last; ++e)
                    std::memcpy(Gather.Data() + (e->first - first->first), e->second.Bytes.data(),
                                e->second.Bytes.size());
                bytes = Gather.Data();
            }
            WriteExactly(*Data, first->first, bytes, end - first->first, "the container");
            Waiting -= end - first->first;
            first = Extents.erase(first, last);
        }
        Gather.Clear();
        if (Extents.empty()) Gather.Release();
    }

private:
    struct TExtent {
        std::vector<uint8_t> Bytes;
        uint64_t Stamp = 0;  // the Clock of its last write
    };
    static int64_t End(const std::pair<const int64_t, TExtent>& E) { return E.first + int64_t(E.second.Bytes.size()); }
    // Copies the waiting bytes of [Position, Position + Count) into Out;
    // whether they were all of them.
    bool Overlay(int64_t Position, uint8_t* Out, int64_t Count) const {
        const int64_t end = Position + Count;
        auto it = Extents.upper_bound(Position);
        if (it != Extents.begin()) --it;
        int64_t covered = Position;  // waiting bytes hold all before it
        for (; it != Extents.end() && it->first < end; ++it) {
            const int64_t from = std::max(Position, it->first), to = std::min(end, End(*it));
            if (from >= to) continue;
            std::memcpy(Out + (from - Position), it->second.Bytes.data() + (from - it->first), size_t(to - from));
            if (from == covered) covered = to;
        }
        return covered == end;
    }

    std::unique_ptr<TESFSStorage> Data;
    // Waiting bytes: disjoint extents (start -> bytes), their count, the
    // count of deferred writes, and the bytes of side-by-side extents
    // written out together.
    std::map<int64_t, TExtent> Extents;
    int64_t Waiting = 0;
    uint64_t Clock = 0;
    rtl::TLargeBuffer Gather;
};


bool ESFSApplyJournal(TESFSStorage& Data, TESFSStorage& Journal) {
    const std::vector<TJournalRecord> chain = ChainOf(Journal, Data.GetSize());
    ApplyJournalChain(chain, [&Data](std::uint8_t) -> TESFSStorage& { return Data; });
    return !chain.empty();
}

// ---------------------------------------------------------------- TESFSJournaledStorage

TESFSJournaledStorage::TESFSJournaledStorage(std::unique_ptr<TESFSStorage> AData,
                                             std::unique_ptr<TESFSStorage> AJournal, bool AReadOnly, bool ADeferred,
                                             int64_t KeptJournal)
    : Data(std::move(AData)), Journal(std::move(AJournal)), Log(*Journal, "journal", KeptJournal),
      ReadOnly(AReadOnly), Deferred(ADeferred) {
    auto later = std::make_unique<TLater>(std::move(Data));
    Later = later.get();
    Data = std::move(later);
    Recover();
}

void TESFSJournaledStorage::Recover() {
    CommittedSize = SizeAtRecord = KeptBelow = Data->GetSize();
    if (Journal->GetSize() == 0) return;
    const std::vector<TJournalRecord> chain = ChainOf(*Journal, CommittedSize);
    if (ReadOnly) {
        // What a writer has not flushed in place, or a crashed one left, is
        // seen as applied, and stays in the journal for the next writer.
        const bool redo = !chain.empty() && chain.front().Header.Kind == TJournalKind::Redo;
        if (redo) {
            SeeRedo(chain);
            return;
        }
        std::for_each(chain.rbegin(), chain.rend(), [&](const TJournalRecord& r) {
            for (const TJournalEntry& e : r.Entries)
                for (const TJournalRange& range : e.Ranges)
                    if (WriteAt(range.Offset, range.Bytes, int32_t(range.Count)) != range.Count)
                        Fail("TESFSJournaledStorage - cannot read the container to apply its journal.");
        });
        return;
    }
    if (!chain.empty()) {
        ApplyJournalChain(chain, [this](std::uint8_t) -> TESFSStorage& { return *Data; });
        Data->Flush();
    }
    Log.Clear(true);
    CommittedSize = SizeAtRecord = KeptBelow = Data->GetSize();
}

void TESFSJournaledStorage::SeeRedo(const std::vector<TJournalRecord>& Chain) {
    auto refuse = []() {
        Fail("TESFSJournaledStorage - the container's last save is not complete on the disk; it must be opened for "
             "writing once.");
    };
    // A replay cuts where an entry says (a cut, or a statement's growth:
    // its old end) and writes the entry's ranges after: past the lowest
    // cut, the bytes are zeros but for the ranges that no later cut drops.
    // A growth the byte space does not have cannot be shown.
    std::vector<const TJournalEntry*> entries;
    for (const TJournalRecord& r : Chain)
        for (const TJournalEntry& e : r.Entries) {
            if (e.Size > CommittedSize) refuse();
            entries.push_back(&e);
        }
    std::vector<int64_t> laterCut(entries.size() + 1, kJournalNoCut);
    for (size_t k = entries.size(); k-- > 0;) laterCut[k] = std::min(laterCut[k + 1], entries[k]->Cut);
    // The bytes past the lowest cut that are not zeros become zeros in
    // blocks (those of a statement's growth, mostly written by its ranges).
    std::vector<uint8_t> bytes;
    const std::vector<uint8_t> zeros(size_t(kBlockSize), 0);
    for (int64_t at = std::max<int64_t>(laterCut[0], 0) / kBlockSize * kBlockSize; at < CommittedSize;) {
        const int64_t n = std::min<int64_t>(CommittedSize - at, int64_t{64} << 10);
        bytes.resize(size_t(n));
        if (!ReadExactly(*Data, at, bytes.data(), n)) refuse();
        for (int64_t b = 0; b < n; b += kBlockSize) {
            const int64_t from = std::max(at + b, laterCut[0]), to = std::min(at + b + kBlockSize, at + n);
            if (from >= to || std::all_of(bytes.begin() + (from - at), bytes.begin() + (to - at),
                                          [](uint8_t c) { return c == 0; }))
                continue;
            if (WriteAt(from, zeros.data(), int32_t(to - from)) != to - from) refuse();
        }
        at += n;
    }
    for (size_t k = 0; k < entries.size(); ++k)
        for (const TJournalRange& range : entries[k]->Ranges) {
            const int64_t count = std::min<int64_t>(range.Count, laterCut[k + 1] - range.Offset);
            if (count > 0 && WriteAt(range.Offset, range.Bytes, int32_t(count)) != count)
                Fail("TESFSJournaledStorage - cannot read the container to apply its journal.");
        }
}

TESFSJournaledStorage::~TESFSJournaledStorage() {
    if (ReadOnly || !Broken.empty()) return;
    try {
        // Records whose blocks wait in memory stay for the next open.
        if (Held) {
            Log.Sync();
            return;
        }
        Checkpoint();
        Log.Sync();
        // The emptied journal's file goes (its zeros are on the device).
        if (Log.Empty() && Journal->GetSize() > 0) Journal->SetSize(0);
    } catch (...) {
        // The records stay: the next open replays them.
    }
}

bool TESFSJournaledStorage::Deferring() const { return !Log.Empty() && Log.Kind() == TJournalKind::Redo; }

void TESFSJournaledStorage::RefuseBroken() const {
    if (!Broken.empty()) Fail(Broken);
    if (!Log.Broken().empty()) Fail("TESFSJournaledStorage.Flush - " + Log.Broken());
}

void TESFSJournaledStorage::Checkpoint() {
    if (!Deferring() || Held) return;
    Data->Flush();
    // Flushed before a record is written over them (see TJournalLog).
    Log.Clear(false);
    Recorded.clear();
    RecordedMerged = 0;
}

int64_t TESFSJournaledStorage::GetSize() { return Data->GetSize(); }

void TESFSJournaledStorage::SetSize(int64_t NewSize) {
    if (NewSize < 0) Fail("TESFSJournaledStorage.SetSize - negative size.");
    // Growing leaves the bytes below the old end as they are; a cut drops
    // what was kept of them.
    const int64_t oldSize = Data->GetSize();
    if (NewSize < oldSize) ForgetKept();
    if (NewSize < CommittedSize && !ReadOnly) {
        Flush();
        CutCommitted(NewSize);
        return;
    }
    Data->SetSize(NewSize);
    // The byte space grows with zeros, as a file does: a write over them
    // compares with them without a read.
    if (NewSize > oldSize) AddJournalRange(Zeros, oldSize, NewSize);
    KeptBelow = std::min(KeptBelow, NewSize);
    // What went straight past the new end is gone.
    Direct.erase(Direct.lower_bound(NewSize), Direct.end());
    if (!Direct.empty() && std::prev(Direct.end())->second > NewSize) std::prev(Direct.end())->second = NewSize;
}

void TESFSJournaledStorage::CutCommitted(int64_t NewSize) {
    // A redo record of the cut, on the device, then the cut: a replay cuts
    // again. Bytes written straight past it later go in the next record, or
    // a replay of this one would cut them off.
    Record.Clear();
    TJournalRecordBuilder record = Log.Begin(Record, TJournalKind::Redo);
    record.Entry(0, NewSize, NewSize);
    Log.Append(Record, record.Finish(), true);
    ForgetKept();
    Data->SetSize(NewSize);
    NoteRecorded(NewSize, INT64_MAX);
    if (!Deferred) Checkpoint();
    Committed();
}

// ---------------------------------------------------------------- blocks

int64_t TESFSJournaledStorage::BlockBytes(int64_t Index) const {
    return std::clamp<int64_t>(CommittedSize - Index * kBlockSize, 0, kBlockSize);
}

TESFSJournaledStorage::TBlock* TESFSJournaledStorage::Block(int64_t Index, int64_t From, int64_t To,
                                                             const uint8_t* Was) {
    auto it = Blocks.lower_bound(Index);
    if (it != Blocks.end() && it->first == Index) return &it->second;
    // The blocks up to the write's end that are not in memory either come
    // with the same read (a page is several blocks), at most a run of them.
    int64_t count = Was != nullptr ? 1 : std::min<int64_t>((To - 1) / kBlockSize - Index + 1, kMaxRun / kBlockSize);
    if (it != Blocks.end()) count = std::min(count, it->first - Index);
    count = std::max<int64_t>(count, 1);
    // Blocks past the bound are spilled, unless statement records hold some
    // (their commit comes at the statement's end).
    if (!Held && !ReadOnly && int64_t(Slots) * kBlockSize + count * kBlockSize > kMaxPending) {
        try {
            Spill();
        } catch (const std::exception&) {
            return nullptr;
        }
        it = Blocks.end();  // none left
    }
    // A read fills blocks that lie side by side in one chunk.
    count = std::min<int64_t>(count, int64_t(kChunkSlots - Slots % kChunkSlots));
    if (Chunks.size() <= Slots / kChunkSlots) {
        // Not initialised: every byte is set before it is read.
        Chunks.emplace_back(new uint8_t[kChunkSlots * size_t(kBlockSize)]);
    }
    uint8_t* const into = Chunks[Slots / kChunkSlots].get() + (Slots % kChunkSlots) * size_t(kBlockSize);
    // Only the last may end at the committed size: the blocks lie side by
    // side in their chunk as in the byte space. Blocks the write fills whole
    // are not read (their first write is recorded whole); the others are,
    // and what the next records hold of them is what differs.
    const int64_t start = Index * kBlockSize, bytes = (count - 1) * kBlockSize + BlockBytes(Index + count - 1);
    const bool unread = Was == nullptr && From <= start && start + bytes <= To;
    if (Was != nullptr)
        std::memcpy(into, Was, size_t(bytes));
    else if (!unread && !ReadData(start, into, bytes))
        return nullptr;
    auto first = Blocks.end();
    for (int64_t k = 0; k < count; ++k) {
        auto made = Blocks.emplace_hint(it, Index + k, TBlock{Slots++, BlockBytes(Index + k), unread});
        if (k == 0) first = made;
    }
    return &first->second;
}

void TESFSJournaledStorage::ClearBlocks() {
    // What a very large commit took goes back to the shared pool of large
    // blocks rather than staying with this container. The blocks' chunks
    // are kept up to 16 MB: the blocks of a run of statements (a few per
    // statement) would be faulted in anew, page by page.
    constexpr size_t kKeep = size_t(4) << 20, kKeepChunks = (size_t(16) << 20) / (kChunkSlots * size_t(kBlockSize));
    Blocks.clear();
    Changes.clear();
    Filled.clear();
    Unchanged.clear();
    if (RecordRanges.capacity() > 4096) RecordRanges = {};
    Slots = 0;
    if (Chunks.size() > kKeepChunks) Chunks.resize(kKeepChunks);
    for (rtl::TLargeBuffer* b : {&Record, &Gather, &Before}) {
        b->Clear();
        if (b->Capacity() > kKeep) b->Release();
    }
}

int32_t TESFSJournaledStorage::ReadAt(int64_t Position, void* Buffer, int32_t Count) {
    const bool keep = KeepNext;
    KeepNext = false;
    if (Count > 0 && Position >= 0 && Position + Count <= CommittedSize && ReadBlocks(Position, Buffer, Count))
        return Count;
    int32_t got = 0;
    // A page written again before it was read anew (the last page of a
    // growing file) comes from what was kept of its last write.
    if (keep && Count > 0 && Position >= 0 && KeptBytes(Position, static_cast<uint8_t*>(Buffer), Count)) {
        got = Count;
    } else {
        got = Data->ReadAt(Position, Buffer, Count);
        if (keep && got > 0 && got <= kMaxKept) Keep(Position, static_cast<const uint8_t*>(Buffer), got);
    }
    if (got <= 0 || Blocks.empty() || Position >= CommittedSize) return got;
    // The pending blocks over what the byte space still holds.
    auto* out = static_cast<uint8_t*>(Buffer);
    const int64_t end = std::min(Position + got, CommittedSize);
    for (auto it = Blocks.lower_bound(Position / kBlockSize); it != Blocks.end(); ++it) {
        const int64_t start = it->first * kBlockSize;
        if (start >= end) break;
        const int64_t from = std::max(start, Position);
        const int64_t to = std::min(start + it->second.Bytes, end);
        if (from < to) std::memcpy(out + (from - Position), BlockData(it->second) + (from - start), size_t(to - from));
    }
    return got;
}

bool TESFSJournaledStorage::ReadBlocks(int64_t Position, void* Buffer, int32_t Count) {
    // A page the container wrote since the last commit lies whole in its
    // block: read from memory, not from the byte space.
    auto* out = static_cast<uint8_t*>(Buffer);
    const int64_t end = Position + Count;
    for (int64_t index = Position / kBlockSize; index * kBlockSize < end; ++index)
        if (Blocks.find(index) == Blocks.end()) return false;
    for (int64_t p = Position; p < end;) {
        const int64_t index = p / kBlockSize, to = std::min(end, (index + 1) * kBlockSize);
        std::memcpy(out + (p - Position), BlockData(Blocks.find(index)->second) + (p - index * kBlockSize),
                    size_t(to - p));
        p = to;
    }
    return true;
}

bool TESFSJournaledStorage::KeptBytes(int64_t Position, uint8_t* Out, int64_t Count) const {
    // The bytes may lie in several kept pieces (a run of pages), waiting
    // bytes and grown zeros; they all hold what the byte space holds.
    const int64_t end = Position + Count;
    for (int64_t p = Position; p < end;) {
        const uint8_t* waiting = nullptr;
        if (const int64_t n = Later->From(p, waiting); n > 0) {
            const int64_t to = std::min(end, p + n);
            std::memcpy(Out + (p - Position), waiting, size_t(to - p));
            p = to;
            continue;
        }
        const TKept* from = nullptr;
        for (const TKept& k : Kept)
            if (p >= k.Position && p < k.Position + int64_t(k.Bytes.size()) &&
                (from == nullptr ||
                 k.Position + int64_t(k.Bytes.size()) > from->Position + int64_t(from->Bytes.size())))
                from = &k;
        if (from != nullptr) {
            const int64_t to = std::min(end, from->Position + int64_t(from->Bytes.size()));
            std::memcpy(Out + (p - Position), from->Bytes.data() + (p - from->Position), size_t(to - p));
            p = to;
            continue;
        }
        auto zeros = Zeros.upper_bound(p);
        if (zeros == Zeros.begin() || std::prev(zeros)->second <= p) return false;
        const int64_t to = std::min(end, std::prev(zeros)->second);
        std::memset(Out + (p - Position), 0, size_t(to - p));
        p = to;
    }
    return true;
}

void TESFSJournaledStorage::NotZeros(int64_t Start, int64_t End) {
    auto it = Zeros.upper_bound(Start);
    if (it != Zeros.begin() && std::prev(it)->second > Start) --it;
    while (it != Zeros.end() && it->first < End) {
        const auto [from, to] = *it;
        it = Zeros.erase(it);
        if (from < Start) Zeros.emplace(from, Start);
        if (to > End) Zeros.emplace(End, to);
    }
    // Writes here and there over a large growth: what is known is dropped
    // rather than held range by range.
    if (Zeros.size() > kMaxZeros) Zeros.clear();
}

bool TESFSJournaledStorage::ReadData(int64_t Position, uint8_t* Out, int64_t Count) {
    return KeptBytes(Position, Out, Count) || ReadExactly(*Data, Position, Out, Count);
}

void TESFSJournaledStorage::KeepInStep(int64_t Position, const uint8_t* Buffer, int64_t Count, bool Waits) {
    bool covered = false;
    for (TKept& k : Kept) {
        const int64_t from = std::max(Position, k.Position);
        const int64_t to = std::min(Position + Count, k.Position + int64_t(k.Bytes.size()));
        if (from >= to) continue;
        // Bytes that wait are read from there: a kept copy would only have
        // to follow them.
        if (Waits) {
            k.Bytes.clear();
            continue;
        }
        std::memcpy(k.Bytes.data() + (from - k.Position), Buffer + (from - Position), size_t(to - from));
        covered = covered || (from == Position && to == Position + Count);
    }
    // A page written straight is mostly written again soon (the last page
    // of a growing file, a map page): its next write compares with these.
    if (!Waits && !covered && Count <= kMaxKept) Keep(Position, Buffer, Count);
}

void TESFSJournaledStorage::Keep(int64_t Position, const uint8_t* Bytes, int64_t Count) {
    TKept& k = Kept[NextKept];
    NextKept = (NextKept + 1) % kKeptReads;
    k.Position = Position;
    k.Bytes.assign(Bytes, Bytes + Count);
}

void TESFSJournaledStorage::SetUnused(int64_t Position, int64_t Count) {
    AddJournalRange(Straight, std::max<int64_t>(Position, 0), std::min(Position + Count, CommittedSize));
}

int32_t TESFSJournaledStorage::WriteThrough(int64_t Position, const uint8_t* Buffer, int64_t Count) {
    // Of bytes that hold the last record's state and that the chain writes
    // back (a page written straight again for one more record), only those
    // that change go in the next record; the others, and a large write, go
    // whole.
    int64_t compared = Count <= kMaxCompared ? std::clamp<int64_t>(KeptBelow - Position, 0, Count) : 0;
    if (compared > 0 && !Overlaps(Replayed, Position, Position + compared)) compared = 0;
    // Bytes that wait in memory are compared there, before the write
    // changes them; the others are read first.
    if (compared > 0) {
        if (const uint8_t* was = Later->Holds(Position, compared)) {
            ChangedRuns(Buffer, was, size_t(compared), Diff);
        } else {
            Before.SetSize(size_t(compared));
            if (ReadData(Position, Before.Data(), compared))
                ChangedRuns(Buffer, Before.Data(), size_t(compared), Diff);
            else
                compared = 0;
        }
    }
    const int32_t put = std::max(Later->Defer(Position, Buffer, int32_t(Count)), 0);
    if (put == Count) {
        KeepInStep(Position, Buffer, put, Later->Waits(Position, put));
        NotZeros(Position, Position + put);
    } else {
        ForgetKept();  // what the short write left is not known
    }
    const int64_t end = Position + put;
    if (compared > put) {
        compared = put;
        std::erase_if(Diff, [put](const auto& d) { return d.first >= size_t(put); });
        if (!Diff.empty()) Diff.back().second = std::min(Diff.back().second, size_t(put));
    }
    if (compared > 0)
        for (const auto& [from, to] : Diff)
            AddJournalRange(Direct, Position + int64_t(from), Position + int64_t(to));
    AddJournalRange(Direct, Position + compared, end);
    // What neither the chain nor the next record holds yet goes whole; all
    // of the write is then theirs.
    if (compared > 0) AddUncovered(Direct, Position, Position + compared, Replayed);
    AddJournalRange(Replayed, Position, end);
    for (auto it = Blocks.lower_bound(Position / kBlockSize); it != Blocks.end(); ++it) {
        const int64_t start = it->first * kBlockSize;
        if (start >= end) break;
        const int64_t from = std::max(start, Position);
        const int64_t to = std::min(start + it->second.Bytes, end);
        if (from >= to) continue;
        std::memcpy(BlockData(it->second) + (from - start), Buffer + (from - Position), size_t(to - from));
    }
    return put;
}

int32_t TESFSJournaledStorage::WriteAt(int64_t Position, const void* Buffer, int32_t Count) {
    if (Position < 0 || Count <= 0) return 0;
    const auto* in = static_cast<const uint8_t*>(Buffer);
    const int64_t end = Position + Count;
    const int64_t committedEnd = std::min(end, CommittedSize);
    int64_t done = 0;
    // The byte space's bytes read for comparison by this write (see below).
    int64_t wasStart = 0, wasEnd = 0;
    for (int64_t p = Position; p < committedEnd;) {
        // Unused bytes, and bytes a spill's image holds, go straight on.
        auto straight = Straight.upper_bound(p);
        if (straight != Straight.begin() && std::prev(straight)->second > p) {
            const int64_t to = std::min(committedEnd, std::prev(straight)->second);
            const int32_t put = WriteThrough(p, in + (p - Position), to - p);
            done += put;
            if (put < to - p) return int32_t(done);
            p = to;
            continue;
        }
        // The others wait in their blocks for the commit.
        const int64_t index = p / kBlockSize;
        int64_t to = std::min(committedEnd, (index + 1) * kBlockSize);
        if (straight != Straight.end()) to = std::min(to, straight->first);
        const int64_t inBlocks = straight != Straight.end() ? std::min(committedEnd, straight->first) : committedEnd;
        TBlock* block = nullptr;
        const bool known = Known != nullptr && Blocks.find(index) == Blocks.end() && p == index * kBlockSize &&
                           to == p + kBlockSize && BlockBytes(index) == kBlockSize;
        if (known) {
            // A block the writer knows whole: made from its bytes, recorded
            // where it says they differ.
            auto changed = Known->upper_bound(p);
            if (changed != Known->begin() && std::prev(changed)->second > p) --changed;
            if (changed == Known->end() || changed->first >= to) {
                done += to - p;
                p = to;
                continue;
            }
            block = Block(index, p, p, in + (p - Position));
            if (block == nullptr) return int32_t(done);
            for (; changed != Known->end() && changed->first < to; ++changed)
                AddJournalRange(Changes, std::max(p, changed->first), std::min(to, changed->second));
            block->Unread = false;
            done += to - p;
            p = to;
            continue;
        }
        if (Deferred && !ReadOnly && inBlocks - p <= kMaxCompared && Blocks.find(index) == Blocks.end()) {
            // A page rewritten whole for a few changed bytes: its blocks
            // that change nothing are not made, and those that change are
            // made from the bytes read for the comparison, so that the next
            // record holds what differs rather than whole blocks.
            if (p < wasStart || to > wasEnd) {
                wasStart = index * kBlockSize;
                wasEnd = std::min(CommittedSize, ((inBlocks - 1) / kBlockSize + 1) * kBlockSize);
                Was.resize(size_t(wasEnd - wasStart));
                if (!ReadData(wasStart, Was.data(), wasEnd - wasStart)) return int32_t(done);
            }
            const uint8_t* old = Was.data() + (index * kBlockSize - wasStart);
            // A block written again unchanged (a page's unchanged part
            // that each statement rewrites) is then made, so that its
            // next writes compare in memory rather than read again.
            if (std::memcmp(old + (p - index * kBlockSize), in + (p - Position), size_t(to - p)) == 0 &&
                Unchanged.insert(index).second) {
                if (Unchanged.size() > kMaxUnchanged) Unchanged.clear();
                done += to - p;
                p = to;
                continue;
            }
            block = Block(index, p, p, old);
        } else {
            block = Block(index, p, inBlocks);
        }
        if (block == nullptr) return int32_t(done);
        Change(p, BlockData(*block) + (p - index * kBlockSize), in + (p - Position), size_t(to - p), block->Unread);
        block->Unread = false;
        done += to - p;
        p = to;
    }
    // New bytes past them go straight on.
    if (end > CommittedSize) {
        const int64_t from = std::max(Position, CommittedSize);
        done += WriteThrough(from, in + (from - Position), end - from);
    }
    return int32_t(done);
}

int32_t TESFSJournaledStorage::WriteKnown(int64_t Position, const void* Buffer, int32_t Count,
                                          const std::map<int64_t, int64_t>& Changed) {
    // Only a deferred container compares what it holds; the others read
    // their blocks anyway.
    if (!Deferred || ReadOnly) return WriteAt(Position, Buffer, Count);
    Known = &Changed;
    try {
        const int32_t done = WriteAt(Position, Buffer, Count);
        Known = nullptr;
        return done;
    } catch (...) {
        Known = nullptr;
        throw;
    }
}

void TESFSJournaledStorage::Change(int64_t Position, uint8_t* To, const uint8_t* From, size_t Count, bool Unread) {
    // A page rewritten whole for a few changed bytes (a record's fields, a
    // checksum) records those bytes, not the page: only the runs that differ
    // are copied and noted. A block not read holds nothing to compare.
    if (Unread) {
        std::memcpy(To, From, Count);
        AddJournalRange(Filled, Position, Position + int64_t(Count));
        return;
    }
    ChangedRuns(From, To, Count, Diff);
    for (const auto& [from, to] : Diff) {
        std::memcpy(To + from, From + from, to - from);
        AddJournalRange(Changes, Position + int64_t(from), Position + int64_t(to));
    }
}

std::vector<TESFSJournaledStorage::TRun> TESFSJournaledStorage::Runs() {
    std::vector<TRun> runs;
    auto add = [&](TBlockIt it) {
        const int64_t start = it->first * kBlockSize;
        if (!runs.empty() && runs.back().Start + runs.back().Length == start &&
            runs.back().Length + it->second.Bytes <= kMaxRun) {
            runs.back().Length += it->second.Bytes;
            runs.back().Last = std::next(it);
        } else if (it->second.Bytes > 0) {
            runs.push_back(TRun{start, it->second.Bytes, it, std::next(it)});
        }
    };
    for (TBlockIt it = Blocks.begin(); it != Blocks.end(); ++it) add(it);
    return runs;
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

void TESFSJournaledStorage::OldBytes(const TRun& Run, uint8_t* Out) {
    if (!ReadExactly(*Data, Run.Start, Out, Run.Length))
        Fail("TESFSJournaledStorage.Flush - cannot read the container at " + rtl::IntToStr(Run.Start) + ".");
}

void TESFSJournaledStorage::ApplyBlocks(const std::vector<TRun>& Runs) {
    ForgetKept();
    for (size_t i = 0; i < Runs.size();) {
        // Runs a few KB apart (a page's checksum and a record, the pages of
        // a table changed here and there) go out as one span of the byte
        // space read once, its bytes between them unchanged: two calls
        // instead of one for each run.
        size_t next = i + 1;
        const int64_t start = Runs[i].Start;
        while (next < Runs.size() && Runs[next].Start - (Runs[next - 1].Start + Runs[next - 1].Length) <= kMaxGap &&
               Runs[next].Start + Runs[next].Length - start <= kMaxRun)
            ++next;
        if (next - i > 2) {
            const int64_t span = Runs[next - 1].Start + Runs[next - 1].Length - start;
            Gather.SetSize(size_t(span));
            if (ReadExactly(*Data, start, Gather.Data(), span)) {
                for (size_t k = i; k < next; ++k)
                    for (auto b = Runs[k].First; b != Runs[k].Last; ++b)
                        std::memcpy(Gather.Data() + (b->first * kBlockSize - start), BlockData(b->second),
                                    size_t(b->second.Bytes));
                WriteExactly(*Data, start, Gather.Data(), span, "the container");
                i = next;
                continue;
            }
        }
        ApplyRun(Runs[i]);
        ++i;
    }
}

void TESFSJournaledStorage::ApplyRun(const TRun& Run) {
    // Blocks that lie side by side in one chunk too (read together) go out
    // from there; the others are gathered first.
    bool together = true;
    for (auto b = Run.First; std::next(b) != Run.Last && together; ++b)
        together = std::next(b)->second.Slot == b->second.Slot + 1 && (b->second.Slot + 1) % kChunkSlots != 0;
    WriteExactly(*Data, Run.Start, together ? BlockData(Run.First->second) : NewBytes(Run), Run.Length,
                 "the container");
}

void TESFSJournaledStorage::NoteRecorded(int64_t Start, int64_t End) {
    Recorded.emplace_back(Start, End);
    if (Recorded.size() < 2 * RecordedMerged + 4096) return;
    // Merged now and then, so that the list stays within what the ranges
    // cover rather than how often they were recorded.
    SortAndMerge(Recorded);
    RecordedMerged = Recorded.size();
}

void TESFSJournaledStorage::Committed() {
    CommittedSize = SizeAtRecord = KeptBelow = Data->GetSize();
    Straight.clear();
    Direct.clear();
    Replayed.clear();
}

// ---------------------------------------------------------------- commits

void TESFSJournaledStorage::Flush() {
    if (ReadOnly) return;
    RefuseBroken();
    const bool grown = !Direct.empty() || Data->GetSize() != CommittedSize;
    if (Held || (!Blocks.empty() && Deferred && !Spilled && RedoFits(false))) {
        CommitRedo(true);
    } else if (!Blocks.empty() || Spilled) {
        CommitRollback();
    } else if (!Deferring()) {
        Data->Flush();
    } else if (grown) {
        // A flush of the byte space makes the records' bytes durable in
        // place too: they are checkpointed with it.
        Checkpoint();
    }
    Committed();
}

bool TESFSJournaledStorage::CommitStatement() {
    if (ReadOnly) return false;
    RefuseBroken();
    if (!Deferred || Spilled || !RedoFits(true)) {
        Flush();
        return true;
    }
    CommitRedo(false);
    if (int64_t(Slots) * kBlockSize <= kMaxPending && Log.Length() <= kMaxRedoJournal) return false;
    Flush();
    return true;
}

bool TESFSJournaledStorage::RedoFits(bool Statement) {
    int64_t bytes = 0, straight = 0;
    for (const auto* ranges : {&Changes, &Filled})
        for (const auto& [start, end] : *ranges) bytes += end - start;
    for (const auto& [start, end] : Direct) straight += end - start;
    // A statement's record holds everything written straight; a commit's
    // holds it while it fits, or has it flushed first.
    if (Statement || straight <= kMaxInline) bytes += straight;
    return bytes <= kMaxRedoBytes;
}

void TESFSJournaledStorage::CommitRedo(bool Durable) {
    // 1. The record: on the device for a commit, handed to the system for a
    // statement. Straight bytes it does not hold reach the byte space first.
    bool flushFirst = false;
    std::vector<std::pair<int64_t, int64_t>>& ranges = RecordRanges;
    const int64_t cutAt = KeptBelow;
    const std::size_t size = RecordRedo(Durable, flushFirst, ranges);
    if (flushFirst) Data->Flush();
    if (size > 0) {
        Log.Append(Record, size, Durable);
    } else if (Durable) {
        Log.Sync();
    }
    for (const auto& [start, end] : ranges) NoteRecorded(start, end);
    // A statement's record holds every byte past a cut or the old end too
    // (a commit's starts anew below).
    if (!Durable && size > 0 && cutAt < Data->GetSize()) AddJournalRange(Replayed, cutAt, Data->GetSize());
    Direct.clear();
    SizeAtRecord = KeptBelow = Data->GetSize();
    Changes.clear();
    Filled.clear();
    if (!Durable) {
        Held = Held || size > 0;
        return;
    }
    // 2. In place, unflushed: should this fail, the next open replays the
    // records. The device is not asked to start on them: it would still be
    // busy with them when the next commit's record must reach it, and pages
    // the next commits change again would go out twice. The checkpoint's
    // flush, or the system in its own time, writes them.
    try {
        ApplyBlocks(Runs());
        Later->WriteOut(0);
    } catch (const std::exception& e) {
        Broken = std::string("TESFSJournaledStorage.Flush - ") + e.what() +
                 ": the container must be opened again to complete the saved change.";
        Fail(Broken);
    }
    ClearBlocks();
    Held = false;
    // 3. A long journal is checkpointed; the commit is durable all the same.
    if (Log.Length() > kMaxRedoJournal) {
        try {
            Checkpoint();
        } catch (const std::exception&) {
        }
    }
}

std::size_t TESFSJournaledStorage::RecordRedo(bool Durable, bool& FlushFirst,
                                              std::vector<std::pair<int64_t, int64_t>>& Ranges) {
    // What the record holds: the bytes of the blocks that changed since the
    // last record (noted as they were written); the bytes written straight,
    // all, or for a commit past kMaxInline only those over ranges the chain
    // holds or past a cut it replays (the rest is flushed first).
    int64_t straight = 0;
    for (const auto& [start, end] : Direct) straight += end - start;
    FlushFirst = Durable && straight > kMaxInline;
    if (FlushFirst) {
        std::map<int64_t, int64_t> recorded;
        for (const auto& [start, end] : Recorded) AddJournalRange(recorded, start, end);
        // A cut since the last record is replayed (below): it would drop the
        // flushed bytes past it, which the record holds therefore.
        if (KeptBelow < SizeAtRecord) AddJournalRange(recorded, KeptBelow, INT64_MAX);
        std::map<int64_t, int64_t> overlaps;
        AddOverlaps(Direct, recorded, overlaps);
        Ranges.assign(overlaps.begin(), overlaps.end());
    } else {
        Ranges.assign(Direct.begin(), Direct.end());
    }
    Ranges.insert(Ranges.end(), Changes.begin(), Changes.end());
    // Blocks filled unread: a statement's record holds them whole; a
    // commit's, what differs from the byte space (which holds the state of
    // the last record wherever no block was).
    for (const auto& [start, end] : Filled) {
        if (!Durable) {
            Ranges.emplace_back(start, end);
            continue;
        }
        for (int64_t at = start; at < end;) {
            const int64_t n = std::min(end - at, kMaxRun);
            Gather.SetSize(size_t(n));
            Before.SetSize(size_t(n));
            if (!ReadBlocks(at, Gather.Data(), int32_t(n)) || !ReadData(at, Before.Data(), n))
                Fail("TESFSJournaledStorage.Flush - cannot read the container at " + rtl::IntToStr(at) + ".");
            ChangedRuns(Gather.Data(), Before.Data(), size_t(n), Diff);
            for (const auto& [from, to] : Diff) Ranges.emplace_back(at + int64_t(from), at + int64_t(to));
            at += n;
        }
    }
    // A few ranges of three sorted lists (a statement's): sorted and merged
    // where they meet, as one list, without a tree of their own.
    SortAndMerge(Ranges);
    const int64_t size = Data->GetSize();
    // A cut since the last record (grown again or not) is replayed as one:
    // the bytes past it are those written since, zeros elsewhere. So is a
    // statement's growth: its zeros come back, whatever a later statement
    // wrote straight over them before its own record.
    const bool cut = KeptBelow < SizeAtRecord || (!Durable && size > SizeAtRecord);
    if (Ranges.empty() && size == SizeAtRecord && !cut) return 0;
    // Each range: the byte space's bytes (the straight ones are there), the
    // blocks over them.
    Record.Clear();
    TJournalRecordBuilder record = Log.Begin(Record, TJournalKind::Redo);
    record.Entry(0, cut ? KeptBelow : kJournalNoCut, size);
    // Ranges near each other (the changed bytes of a page written straight)
    // are read from the byte space together, into Before.
    int64_t windowStart = 0, windowEnd = 0;
    for (auto range = Ranges.begin(); range != Ranges.end(); ++range) {
        const auto [start, end] = *range;
        uint8_t* out = record.Range(start, end - start);
        if (end <= CommittedSize && end - start <= kMaxRun && ReadBlocks(start, out, int32_t(end - start))) continue;
        const bool inWindow = start >= windowStart && end <= windowEnd;
        // Bytes that wait in memory, or that a write read and wrote back
        // just now, need no read.
        if (inWindow || !KeptBytes(start, out, end - start)) {
            if (!inWindow) {
                windowStart = start;
                windowEnd = end;
                for (auto next = std::next(range); next != Ranges.end() && next->second - start <= kMaxCompared;
                     ++next)
                    windowEnd = next->second;
                Before.SetSize(size_t(windowEnd - windowStart));
                if (!ReadExactly(*Data, windowStart, Before.Data(), windowEnd - windowStart))
                    Fail("TESFSJournaledStorage.Flush - cannot read the container at " + rtl::IntToStr(start) + ".");
            }
            std::memcpy(out, Before.Data() + (start - windowStart), size_t(end - start));
        }
        for (auto it = Blocks.lower_bound(start / kBlockSize); it != Blocks.end(); ++it) {
            const int64_t at = it->first * kBlockSize;
            if (at >= end) break;
            const int64_t from = std::max(at, start), to = std::min(at + it->second.Bytes, end);
            if (from < to) std::memcpy(out + (from - start), BlockData(it->second) + (from - at), size_t(to - from));
        }
    }
    return record.Finish();
}

void TESFSJournaledStorage::CommitRollback() {
    // 1. The old bytes of what the commit changes, on the device, after the
    // images spills added.
    std::vector<TRun> changed;
    std::map<int64_t, int64_t> imaged;
    const std::size_t image = JournalImages(changed, imaged);
    // 2. In place, flushed; on failure the old bytes go back at once (after a
    // spill the journal rolls them back at the next open).
    try {
        ApplyBlocks(changed);
        Data->Flush();
    } catch (const std::exception& e) {
        const std::string failure = std::string("TESFSJournaledStorage.Flush - ") + e.what();
        if (Spilled) Fail(failure);
        try {
            TJournalHeader header;
            std::vector<TJournalEntry> entries;
            ForgetKept();
            if (image > 0 && DecodeJournalRecord(Record.Data(), image, header, entries))
                ApplyJournalEntry(*Data, entries.front(), "old bytes of the container");
            Data->Flush();
            Log.Clear(true);
        } catch (const std::exception& again) {
            Broken = failure + "; the old bytes could not be written back (" + again.what() +
                     "): the container must be opened again to roll the change back.";
            Fail(Broken);
        }
        Fail(failure);
    }
    ClearBlocks();
    // 3. Complete: the journal emptied on the device, or a reopen would roll
    // the commit back.
    try {
        Log.Clear(true);
    } catch (const std::exception& e) {
        Fail(std::string("TESFSJournaledStorage.Flush - the journal cannot be emptied: ") + e.what());
    }
    Spilled = false;
}

std::size_t TESFSJournaledStorage::JournalImages(std::vector<TRun>& Changed, std::map<int64_t, int64_t>& Imaged) {
    // The image path starts from a flushed byte space.
    if (Deferring()) Checkpoint();
    // Of each run of blocks, the old bytes of the runs of bytes it changes
    // (an updated record's fields); runs that change nothing are left out.
    // Every image names the size at the last commit, which a rollback
    // restores.
    Record.Clear();
    TJournalRecordBuilder record = Log.Begin(Record, TJournalKind::Image);
    record.Entry(0, CommittedSize, CommittedSize);
    std::vector<uint8_t> old;
    std::vector<std::pair<size_t, size_t>> runs;
    for (const TRun& run : Runs()) {
        old.resize(size_t(run.Length));
        OldBytes(run, old.data());
        ChangedRuns(NewBytes(run), old.data(), size_t(run.Length), runs);
        if (runs.empty()) continue;
        Changed.push_back(run);
        for (const auto& [from, to] : runs) {
            const int64_t at = run.Start + int64_t(from);
            std::memcpy(record.Range(at, int64_t(to - from)), old.data() + from, to - from);
            AddJournalRange(Imaged, at, run.Start + int64_t(to));
        }
    }
    if (Changed.empty()) return 0;
    const std::size_t image = record.Finish();
    Log.Append(Record, image, true);
    return image;
}

void TESFSJournaledStorage::Spill() {
    // As a rollback commit's first two steps, unflushed: the journal is the
    // way back to the last commit until the next one, and what its images
    // hold may be written straight from now on.
    std::vector<TRun> changed;
    std::map<int64_t, int64_t> imaged;
    JournalImages(changed, imaged);
    ApplyBlocks(changed);
    Data->StartWriteback();
    for (const auto& [start, end] : imaged) AddJournalRange(Straight, start, end);
    ClearBlocks();
    Spilled = true;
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
