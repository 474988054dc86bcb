#include "storage/ESFSJournal.h"

#include <algorithm>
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

bool ESFSReadJournal(TESFSStorage& Journal, int64_t MaxSize, int64_t& OldSize,
                     const std::function<void(int64_t, const uint8_t*, int32_t)>& Region) {
    const int64_t size = Journal.GetSize();
    if (size < kHeaderSize) return false;
    uint8_t header[kHeaderSize];
    if (!ReadExactly(Journal, 0, header, kHeaderSize) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
    const int64_t oldSize = int64_t(rtl::GetLE64(header + 8));
    const int64_t body = int64_t(rtl::GetLE64(header + 16));
    if (oldSize < 0 || oldSize > MaxSize || body < 0 || body != size - kHeaderSize) return false;
    // Two passes: the whole image is checked before a single byte goes back.
    std::vector<uint8_t> buffer;
    auto walk = [&](bool apply, uint32_t& crc) {
        crc = CRC32(0, header + 8, 16);
        for (int64_t p = kHeaderSize; p < size;) {
            uint8_t rh[kRegionHeaderSize];
            if (size - p < kRegionHeaderSize || !ReadExactly(Journal, p, rh, kRegionHeaderSize)) return false;
            crc = CRC32(crc, rh, kRegionHeaderSize);
            const int64_t offset = int64_t(rtl::GetLE64(rh));
            const int64_t length = int64_t(rtl::GetLE32(rh + 8));
            p += kRegionHeaderSize;
            if (offset < 0 || length < 1 || length > kMaxRegion || length > size - p || offset > oldSize - length)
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
    if (!walk(false, crc) || crc != rtl::GetLE32(header + 24)) return false;
    OldSize = oldSize;
    return walk(true, crc);
}

bool ESFSRollBackInto(TESFSStorage& Data, TESFSStorage& Journal) {
    int64_t oldSize = 0;
    const bool found = ESFSReadJournal(Journal, Data.GetSize(), oldSize, [&](int64_t Offset, const uint8_t* Bytes, int32_t Count) {
        WriteExactly(Data, Offset, Bytes, Count, "old bytes of an interrupted save");
    });
    if (found && Data.GetSize() > oldSize) Data.SetSize(oldSize);
    return found;
}

// ---------------------------------------------------------------- TESFSJournaledStorage

TESFSJournaledStorage::TESFSJournaledStorage(std::unique_ptr<TESFSStorage> AData,
                                             std::unique_ptr<TESFSStorage> AJournal, bool AReadOnly)
    : Data(std::move(AData)), Journal(std::move(AJournal)), ReadOnly(AReadOnly) {
    Committed = Data->GetSize();
    if (ReadOnly) {
        // What a crashed writer left is seen as rolled back, and stays on disk
        // for the next writer to roll back.
        int64_t oldSize = 0;
        ESFSReadJournal(*Journal, Committed, oldSize, [&](int64_t Offset, const uint8_t* Bytes, int32_t Count) {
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

TESFSJournaledStorage::~TESFSJournaledStorage() = default;

int64_t TESFSJournaledStorage::GetSize() { return Data->GetSize(); }

void TESFSJournaledStorage::SetSize(int64_t NewSize) {
    if (NewSize < 0) Fail("TESFSJournaledStorage.SetSize - negative size.");
    if (NewSize < Committed) {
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

void TESFSJournaledStorage::SetUnused(int64_t Position, int64_t Count) {
    int64_t start = std::max<int64_t>(Position, 0), end = std::min(Position + Count, Committed);
    if (start >= end) return;
    // Merged with the ranges it touches.
    auto it = Unused.upper_bound(start);
    if (it != Unused.begin() && std::prev(it)->second >= start) --it;
    while (it != Unused.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = Unused.erase(it);
    }
    Unused.emplace(start, end);
}

int32_t TESFSJournaledStorage::WriteThrough(int64_t Position, const uint8_t* Buffer, int64_t Count) {
    const int32_t put = std::max(Data->WriteAt(Position, Buffer, int32_t(Count)), 0);
    const int64_t end = Position + put;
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
    if (!Blocks.empty()) Commit();
    Data->Flush();
    Committed = Data->GetSize();
    Unused.clear();
}

void TESFSJournaledStorage::Commit() {
    // Runs of consecutive blocks, each moved with one call; the journal image
    // holds the old bytes of every run that changes something, and they stay
    // there to be written back should the writes in place fail.
    using TBlockIt = std::map<int64_t, TBlock>::const_iterator;
    struct TRun {
        int64_t Start = 0, Length = 0;
        size_t Old = 0;  // where its old bytes lie in Image
        TBlockIt First, Last;
    };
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
    auto writeRuns = [&](bool New) {
        for (const TRun& run : changed) {
            const uint8_t* bytes = Image.Data() + run.Old;
            if (New) {
                Gather.SetSize(size_t(run.Length));
                uint8_t* to = Gather.Data();
                for (TBlockIt b = run.First; b != run.Last; ++b) {
                    std::memcpy(to, BlockData(b->second), size_t(b->second.Bytes));
                    to += b->second.Bytes;
                }
                bytes = Gather.Data();
            }
            WriteExactly(*Data, run.Start, bytes, run.Length, "container");
        }
        Data->Flush();
    };
    if (!changed.empty()) {
        uint8_t* image = Image.Data();
        std::memcpy(image, kMagic, sizeof kMagic);
        rtl::PutLE64(image + 8, uint64_t(Committed));
        rtl::PutLE64(image + 16, uint64_t(Image.Size() - kHeaderSize));
        uint32_t crc = CRC32(0, image + 8, 16);
        crc = CRC32(crc, image + kHeaderSize, Image.Size() - kHeaderSize);
        rtl::PutLE32(image + 24, crc);
        std::memset(image + 28, 0, 4);
        try {
            Journal->SetSize(0);
            WriteExactly(*Journal, 0, image, int64_t(Image.Size()), "journal");
            Journal->Flush();
        } catch (const std::exception& e) {
            // Nothing was written in place; a partial journal fails its check.
            EmptyQuietly(*Journal);
            Fail(std::string("TESFSJournaledStorage.Flush - the journal cannot be saved: ") + e.what());
        }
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
    // 3. Complete.
    if (!changed.empty()) {
        try {
            Journal->SetSize(0);
            Journal->Flush();
        } catch (const std::exception& e) {
            // The change is in place, but a reopen would roll it back: it
            // counts as failed, and the next commit writes a new journal.
            Fail(std::string("TESFSJournaledStorage.Flush - the journal cannot be emptied: ") + e.what());
        }
    }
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
