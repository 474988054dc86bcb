/*
 * Writes, checks and replays journal records: a header, then one entry per file with the byte
 * ranges to put into it. TJournalLog::Begin hands out a builder, whose Finish has to come before
 * Append; Append then moves the chain's end and next number on. ReadJournalChain takes records
 * from the start of the file up to the first that does not fit, and ApplyJournalChain plays them
 * in the order their kind asks for.
 */
#include "storage/ETblJournalRecord.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/ByteOrder.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "storage/ESFSEngine.h"
#include "storage/ETblHash.h"

namespace ember {

namespace {

// No character here may be zero, since ClassifyJournalStart reads a zero byte as one not yet
// written or wiped.
constexpr char kSignature[8] = {'E', 'm', 'b', 'e', 'r', 'J', 'r', '3'};
// Runs of changed bytes at most this far apart are one range.
constexpr std::size_t kRunJoin = 8;
// Whole records are moved in pieces of at most this many bytes.
constexpr std::int64_t kPiece = std::int64_t{1} << 20;
// A journal's file grows by at least this much at a time.
constexpr std::int64_t kGrowth = std::int64_t{1} << 20;

[[noreturn]] void Fail(const std::string& Message) { throw rtl::Exception(Message); }

// Covers bytes 8 to 31 (kind, length, generation, number) and the body. The signature is compared
// on its own, and the CRC's field at byte 32 has to stay out.
std::uint32_t RecordCrc(const std::uint8_t* Record, std::size_t Body) {
    return CRC32(CRC32(0, Record + 8, 24), Record + kJournalHeaderSize, Body);
}

}  // namespace

// ---------------------------------------------------------------- building

TJournalRecordBuilder::TJournalRecordBuilder(rtl::TLargeBuffer& AOut, TJournalKind Kind, std::uint64_t Generation,
                                             std::uint64_t Number)
    : Out(AOut) {
    Out.SetSize(kJournalHeaderSize);
    std::uint8_t* h = Out.Data();
    std::memcpy(h, kSignature, sizeof kSignature);
    h[8] = static_cast<std::uint8_t>(Kind);
    h[9] = h[10] = h[11] = 0;
    rtl::PutLE64(h + 16, Generation);
    rtl::PutLE64(h + 24, Number);
}

void TJournalRecordBuilder::CloseEntry() {
    // The range count is known only when the next entry or Finish comes and is filled in then;
    // with no entry open there is nothing to do.
    if (!Open) return;
    rtl::PutLE32(Out.Data() + EntryAt + 17, Ranges);
    Open = false;
}

void TJournalRecordBuilder::Entry(std::uint8_t File, std::int64_t Cut, std::int64_t Size) {
    CloseEntry();
    EntryAt = Out.Size();
    Out.SetSize(EntryAt + kJournalEntryHead);
    std::uint8_t* e = Out.Data() + EntryAt;
    e[0] = File;
    rtl::PutLE64(e + 1, static_cast<std::uint64_t>(Cut));
    rtl::PutLE64(e + 9, static_cast<std::uint64_t>(Size));
    Ranges = 0;
    Open = true;
}

// Returns the place for the Count bytes, which the caller fills before adding more or calling
// Finish. Within an entry the ranges must ascend without overlap, hold at least one byte and end
// within its Size, or DecodeJournalRecord rejects the record.
std::uint8_t* TJournalRecordBuilder::Range(std::int64_t Offset, std::int64_t Count) {
    const std::size_t at = Out.Size();
    Out.SetSize(at + kJournalRangeHead + static_cast<std::size_t>(Count));
    std::uint8_t* r = Out.Data() + at;
    rtl::PutLE64(r, static_cast<std::uint64_t>(Offset));
    rtl::PutLE32(r + 8, static_cast<std::uint32_t>(Count));
    ++Ranges;
    return r + kJournalRangeHead;
}

std::size_t TJournalRecordBuilder::Finish() {
    // The order matters: the CRC covers both the last entry's range count and the body length.
    CloseEntry();
    std::uint8_t* h = Out.Data();
    const std::size_t body = Out.Size() - kJournalHeaderSize;
    rtl::PutLE32(h + 12, static_cast<std::uint32_t>(body));
    rtl::PutLE32(h + 32, RecordCrc(h, body));
    return Out.Size();
}

// ---------------------------------------------------------------- reading

bool DecodeJournalHeader(const std::uint8_t* Bytes, TJournalHeader& Header) {
    if (std::memcmp(Bytes, kSignature, sizeof kSignature) != 0) return false;
    if (Bytes[8] != static_cast<std::uint8_t>(TJournalKind::Redo) &&
        Bytes[8] != static_cast<std::uint8_t>(TJournalKind::Image))
        return false;
    if (Bytes[9] != 0 || Bytes[10] != 0 || Bytes[11] != 0) return false;
    Header.Kind = static_cast<TJournalKind>(Bytes[8]);
    Header.BodyLength = rtl::GetLE32(Bytes + 12);
    Header.Generation = rtl::GetLE64(Bytes + 16);
    Header.Number = rtl::GetLE64(Bytes + 24);
    // A body that is too long is refused here, before ReadJournalChain allocates room for it; the
    // CRC is not looked at yet.
    return Header.BodyLength <= kJournalMaxBody;
}

bool DecodeJournalRecord(const std::uint8_t* Bytes, std::size_t Size, TJournalHeader& Header,
                         std::vector<TJournalEntry>& Entries) {
    Entries.clear();
    if (Size < kJournalHeaderSize || !DecodeJournalHeader(Bytes, Header)) return false;
    if (Header.BodyLength != Size - kJournalHeaderSize) return false;
    if (RecordCrc(Bytes, Header.BodyLength) != rtl::GetLE32(Bytes + 32)) return false;
    const std::uint8_t* p = Bytes + kJournalHeaderSize;
    const std::uint8_t* const end = Bytes + Size;
    auto left = [&] { return static_cast<std::size_t>(end - p); };
    bool named[256] = {};
    while (p < end) {
        if (left() < kJournalEntryHead) return false;
        TJournalEntry e;
        e.File = p[0];
        e.Cut = static_cast<std::int64_t>(rtl::GetLE64(p + 1));
        e.Size = static_cast<std::int64_t>(rtl::GetLE64(p + 9));
        const std::uint32_t ranges = rtl::GetLE32(p + 17);
        p += kJournalEntryHead;
        // Each range takes its head and at least one byte, which bounds the count before reserve
        // asks for room. A file named twice makes the record invalid.
        if (named[e.File] || e.Cut < 0 || e.Size < 0 || ranges > left() / (kJournalRangeHead + 1)) return false;
        named[e.File] = true;
        e.Ranges.reserve(ranges);
        std::int64_t after = 0;
        for (std::uint32_t k = 0; k < ranges; ++k) {
            if (left() < kJournalRangeHead) return false;
            TJournalRange r;
            r.Offset = static_cast<std::int64_t>(rtl::GetLE64(p));
            r.Count = rtl::GetLE32(p + 8);
            p += kJournalRangeHead;
            // Starting after at 0 also rejects negative offsets. The end is tested by subtraction
            // to avoid overflow: with Size 100 and Count 10 the last offset allowed is 90.
            if (r.Offset < after || r.Count < 1 || static_cast<std::size_t>(r.Count) > left() ||
                r.Offset > e.Size - r.Count)
                return false;
            // Points into the caller's buffer, which must therefore outlive the entries.
            r.Bytes = p;
            p += r.Count;
            after = r.Offset + r.Count;
            e.Ranges.push_back(r);
        }
        Entries.push_back(std::move(e));
    }
    return true;
}

// A zero byte counts as matching anywhere, so a signature written or wiped only in part is Empty,
// not Unknown. Three bytes Emb are Empty, Emx is Unknown, and fewer than eight bytes are never a
// Chain.
TJournalStart ClassifyJournalStart(const std::uint8_t* Bytes, std::size_t Size) {
    const std::size_t n = std::min(Size, sizeof kSignature);
    bool whole = n == sizeof kSignature;
    for (std::size_t i = 0; i < n; ++i) {
        if (Bytes[i] != 0 && Bytes[i] != static_cast<std::uint8_t>(kSignature[i])) return TJournalStart::Unknown;
        whole = whole && Bytes[i] != 0;
    }
    return whole ? TJournalStart::Chain : TJournalStart::Empty;
}

// A bad record ends the chain instead of raising, because a crash can leave the last one
// incomplete. End receives the offset just past the last good record.
std::vector<TJournalRecord> ReadJournalChain(TESFSStorage& Journal, std::int64_t* End) {
    std::vector<TJournalRecord> chain;
    const std::int64_t size = Journal.GetSize();
    std::int64_t at = 0;
    std::uint8_t start[sizeof kSignature] = {};
    const auto got = static_cast<std::size_t>(std::min<std::int64_t>(size, sizeof start));
    if (!ReadExactly(Journal, 0, start, static_cast<std::int64_t>(got))) Fail("cannot read the journal");
    switch (ClassifyJournalStart(start, got)) {
        case TJournalStart::Unknown: Fail("the journal holds bytes this version does not write");
        case TJournalStart::Empty: break;
        case TJournalStart::Chain:
            for (;;) {
                TJournalRecord r;
                std::uint8_t head[kJournalHeaderSize];
                if (size - at < static_cast<std::int64_t>(kJournalHeaderSize) ||
                    !ReadExactly(Journal, at, head, kJournalHeaderSize) || !DecodeJournalHeader(head, r.Header))
                    break;
                const TJournalHeader& first = chain.empty() ? r.Header : chain.front().Header;
                // Records of an older chain can still lie behind a shorter new one; their
                // generation differs, so they end the chain. The length is checked against the
                // bytes left before it sizes the buffer.
                if (r.Header.Kind != first.Kind || r.Header.Generation != first.Generation ||
                    r.Header.Number != chain.size() ||
                    r.Header.BodyLength > size - at - static_cast<std::int64_t>(kJournalHeaderSize))
                    break;
                r.Bytes.resize(kJournalHeaderSize + r.Header.BodyLength);
                if (!ReadExactly(Journal, at, r.Bytes.data(), static_cast<std::int64_t>(r.Bytes.size())) ||
                    !DecodeJournalRecord(r.Bytes.data(), r.Bytes.size(), r.Header, r.Entries))
                    break;
                at += static_cast<std::int64_t>(r.Bytes.size());
                // Moving the record keeps its byte buffer in place, so the ranges' pointers into
                // it stay valid.
                chain.push_back(std::move(r));
            }
    }
    if (End != nullptr) *End = at;
    return chain;
}

// ---------------------------------------------------------------- applying

void ApplyJournalEntry(TESFSStorage& File, const TJournalEntry& Entry, const std::string& What) {
    try {
        if (File.GetSize() > Entry.Cut) File.SetSize(Entry.Cut);
        for (const TJournalRange& r : Entry.Ranges) WriteExactly(File, r.Offset, r.Bytes, r.Count, What);
        const std::int64_t size = File.GetSize();
        // With Cut 50, Size 80 and a last range ending at 60, a longer file is cut to 50 and ends
        // at 80. With Cut 200 and Size 100, a 150-byte file keeps its length.
        if (size < Entry.Size || (size > Entry.Size && Entry.Cut <= Entry.Size)) File.SetSize(Entry.Size);
    } catch (const rtl::Exception&) {
        throw;
    } catch (const std::exception& e) {
        Fail("cannot write " + What + ": " + e.what());
    }
}

void ApplyJournalChain(const std::vector<TJournalRecord>& Chain,
                       const std::function<TESFSStorage&(std::uint8_t)>& File) {
    if (Chain.empty()) return;
    auto apply = [&](const TJournalRecord& r) {
        for (const TJournalEntry& e : r.Entries) ApplyJournalEntry(File(e.File), e, "a file the journal names");
    };
    // Redo records go oldest first, so the latest bytes win. Image records go newest first, so
    // where two cover the same bytes, those of the earlier record are written last and remain.
    if (Chain.front().Header.Kind == TJournalKind::Redo)
        std::for_each(Chain.begin(), Chain.end(), apply);
    else
        std::for_each(Chain.rbegin(), Chain.rend(), apply);
}

// ---------------------------------------------------------------- helpers

namespace {
// The first index from i on (n when none) where now and was differ.
std::size_t FirstDifference(const std::uint8_t* Now, const std::uint8_t* Was, std::size_t I, std::size_t N) {
    // Long equal stretches (a page written again for a few bytes) a wide
    // compare at a time, then words, then bytes.
    constexpr std::size_t kWide = 256;
    while (I + kWide <= N && std::memcmp(Now + I, Was + I, kWide) == 0) I += kWide;
    for (; I + 8 <= N; I += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, Now + I, 8);
        std::memcpy(&b, Was + I, 8);
        if (a != b) break;
    }
    while (I < N && Now[I] == Was[I]) ++I;
    return I;
}

// The first index from i on (n when none) where now and was are equal.
std::size_t FirstEqual(const std::uint8_t* Now, const std::uint8_t* Was, std::size_t I, std::size_t N) {
    // Words whose bytes all differ (no zero byte in their xor) at a time.
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    for (; I + 8 <= N; I += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, Now + I, 8);
        std::memcpy(&b, Was + I, 8);
        const std::uint64_t x = a ^ b;
        // Non-zero exactly when some byte of x is zero: subtracting 1 from 0x00 sets its high bit,
        // and ~x drops bytes whose high bit was set already. A borrow can mark a wrong byte only
        // above a real zero.
        if (((x - kOnes) & ~x & kHighs) != 0) break;
    }
    while (I < N && Now[I] != Was[I]) ++I;
    return I;
}
}  // namespace

void ChangedRuns(const std::uint8_t* Now, const std::uint8_t* Was, std::size_t N,
                 std::vector<std::pair<std::size_t, std::size_t>>& Runs) {
    Runs.clear();
    for (std::size_t i = FirstDifference(Now, Was, 0, N); i < N;) {
        std::size_t end = i;
        for (;;) {
            end = FirstEqual(Now, Was, end, N);
            const std::size_t next = FirstDifference(Now, Was, end, N);
            // Up to 8 equal bytes are carried along, as a new range would cost a 12-byte head.
            // Changes at 10, 11 and 18 give one run from 10 to 19; with 21 instead of 18 the gap
            // is 9 and there are two, 10 to 12 and 21 to 22.
            if (next == N || next - end > kRunJoin) {
                Runs.emplace_back(i, end);
                i = next;
                break;
            }
            end = next;
        }
    }
}

void AddJournalRange(std::map<std::int64_t, std::int64_t>& Ranges, std::int64_t Start, std::int64_t End) {
    if (Start >= End) return;
    // The map goes from start to exclusive end, and its ranges neither overlap nor touch, so only
    // the range just before this iterator can reach Start.
    auto it = Ranges.upper_bound(Start);
    // A range that starts before (or at) Start and reaches it grows in place:
    // most ranges added touch one there already (a page's bytes again).
    if (it != Ranges.begin() && std::prev(it)->second >= Start) {
        const auto grown = std::prev(it);
        if (grown->second >= End) return;
        // Each range absorbed can push End further. Adding 10 to 12 to the ranges 0 to 10 and 12
        // to 20 leaves the single range 0 to 20.
        for (; it != Ranges.end() && it->first <= End; it = Ranges.erase(it)) End = std::max(End, it->second);
        grown->second = End;
        return;
    }
    // Otherwise the first range it reaches, if any, takes the new start
    // without a new node.
    if (it == Ranges.end() || it->first > End) {
        Ranges.emplace_hint(it, Start, End);
        return;
    }
    // A key can change only while its node is out of the map. Adding 20 to 35 to a lone range 30
    // to 40 gives 20 to 40.
    auto node = Ranges.extract(it++);
    End = std::max(End, node.mapped());
    for (; it != Ranges.end() && it->first <= End; it = Ranges.erase(it)) End = std::max(End, it->second);
    node.key() = Start;
    node.mapped() = End;
    Ranges.insert(it, std::move(node));
}

std::uint64_t NewJournalGeneration() {
    static std::atomic<std::uint64_t> count{0};
    std::random_device device;
    // The clock and the counter help keep generations apart even where the random device repeats
    // itself; the mixing below maps different inputs to different outputs.
    std::uint64_t x = (std::uint64_t{device()} << 32) ^ device() ^
                      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                      (++count * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// False on a short read, when the buffer may be partly filled; a Count of 0 succeeds. Pieces keep
// n within 32 bits: 2.5 MiB goes as 1, 1 and 0.5 MiB.
bool ReadExactly(TESFSStorage& S, std::int64_t Position, std::uint8_t* Buffer, std::int64_t Count) {
    for (std::int64_t done = 0; done < Count;) {
        const auto n = static_cast<std::int32_t>(std::min(Count - done, kPiece));
        if (S.ReadAt(Position + done, Buffer + done, n) != n) return false;
        done += n;
    }
    return true;
}

void WriteExactly(TESFSStorage& S, std::int64_t Position, const std::uint8_t* Buffer, std::int64_t Count,
                  const std::string& What) {
    for (std::int64_t done = 0; done < Count;) {
        const auto n = static_cast<std::int32_t>(std::min(Count - done, kPiece));
        if (S.WriteAt(Position + done, Buffer + done, n) != n)
            Fail("cannot write " + What + " at " + rtl::IntToStr(Position + done));
        done += n;
    }
}

// ---------------------------------------------------------------- TJournalLog

TJournalLog::TJournalLog(TESFSStorage& AFile, std::string AName, std::int64_t AKeptBytes)
    : File(AFile), Name(std::move(AName)), KeptBytes(AKeptBytes) {}

TJournalRecordBuilder TJournalLog::Begin(rtl::TLargeBuffer& Out, TJournalKind Kind) {
    // An empty log starts a new chain, whose generation tells its records from older ones still in
    // the file. The number moves on only in Append, so a dropped record leaves no gap.
    if (End == 0) {
        ChainKind = Kind;
        ChainGeneration = NewJournalGeneration();
        NextNumber = 0;
    }
    return TJournalRecordBuilder(Out, Kind, ChainGeneration, NextNumber);
}

void TJournalLog::Append(const rtl::TLargeBuffer& Out, std::size_t Size, bool DoSync) {
    if (!BrokenBy.empty()) Fail(BrokenBy);
    try {
        // Zeros over a chain whose changes are in place reach the device
        // before anything is written over that chain: a crash in between
        // could otherwise keep its first records and not the rest.
        if (ZerosUnsynced) Sync();
        // Unsynced records (a statement's) grow the file a step ahead: a
        // write inside it asks the system for neither its size nor room.
        const std::int64_t end = End + static_cast<std::int64_t>(Size);
        // FileSize is -1 while unknown. A 100-byte record in an empty file sets the size to 1 MiB,
        // and later records need no SetSize until that is used up.
        if (!DoSync && FileSize < 0) FileSize = File.GetSize();
        if (!DoSync && end > FileSize) {
            FileSize = End + std::max<std::int64_t>(static_cast<std::int64_t>(Size), kGrowth);
            File.SetSize(FileSize);
        }
        WriteExactly(File, End, Out.Data(), static_cast<std::int64_t>(Size), Name);
        if (FileSize >= 0) FileSize = std::max(FileSize, end);
        Dirty = true;
        if (DoSync) File.Flush();
    } catch (const std::exception& e) {
        // A record that may have reached the file whole must not count after
        // a crash: the journal goes back to the records before it.
        const std::string failure = "the journal " + Name + " cannot be saved: " + e.what();
        try {
            // The failed write may have changed the length, so it counts as unknown again. End has
            // not moved yet and still marks the last good record.
            FileSize = -1;
            File.SetSize(End);
            File.Flush();
        } catch (const std::exception& again) {
            // Once set, this stops later Appends, as the file may hold a record that was reported
            // as failed.
            BrokenBy = failure + "; it could not be cut back (" + again.what() + ")";
        }
        Fail(failure);
    }
    if (End == 0) ChainKind = static_cast<TJournalKind>(Out.Data()[8]);
    Known = true;
    End += static_cast<std::int64_t>(Size);
    ++NextNumber;
    if (DoSync) Dirty = false;
}

void TJournalLog::Sync() {
    if (!Dirty) return;
    File.Flush();
    // Cleared only after Flush returns, so a failed one is tried again by the next Sync.
    Dirty = ZerosUnsynced = false;
}

void TJournalLog::Clear(bool DoSync) {
    const std::int64_t size = File.GetSize();
    // Skipped when the log is known to be empty. Zeroing the first header is enough, because
    // reading starts at its signature.
    if ((End > 0 || !Known) && size > 0) {
        WriteJournalZeros(File, Name);
        Dirty = ZerosUnsynced = true;
    }
    End = 0;
    NextNumber = 0;
    Known = true;
    if (!DoSync) return;
    // The zeros are flushed before the file is cut. A file of up to KeptBytes keeps its room for
    // the next chain.
    Sync();
    if (size <= KeptBytes) return;
    File.SetSize(0);
    FileSize = 0;
}

void WriteJournalZeros(TESFSStorage& Journal, const std::string& Name) {
    const std::uint8_t zeros[kJournalHeaderSize] = {};
    // Writes no more than the file holds, so a short journal does not grow.
    WriteExactly(Journal, 0, zeros, std::min<std::int64_t>(Journal.GetSize(), kJournalHeaderSize), Name);
}

// Continues a chain already in the file. Next must be one past its last number and AEnd the end
// ReadJournalChain gives, or reading would stop at the first record appended.
void TJournalLog::Adopt(TJournalKind Kind, std::uint64_t Generation, std::uint64_t Next, std::int64_t AEnd) {
    ChainKind = Kind;
    ChainGeneration = Generation;
    NextNumber = Next;
    End = AEnd;
    Dirty = ZerosUnsynced = false;
    Known = true;
    FileSize = -1;
}

}  // namespace ember
