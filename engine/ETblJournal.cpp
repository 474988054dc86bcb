#include "engine/ETblJournal.h"

#include "platform/ByteOrder.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "storage/ETblHash.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

namespace ember {

namespace {

constexpr std::int64_t kMaxSize = std::numeric_limits<std::int32_t>::max();
constexpr char kMagic[8] = {'E', 'm', 'b', 'e', 'r', 'J', 'n', 'l'};
constexpr std::size_t kHeaderSize = 16;
// Pending regions of at least this capacity are kept for the next commit,
// at most this many per file.
constexpr std::size_t kSpareFrom = std::size_t{64} << 10;
constexpr std::size_t kSpareCount = 2;
// Nearby ranges of a file are read or written with one call, together with
// the bytes between them: a gap of at most kGatherGap, a call of at most
// kGatherSpan. Scattered records (an update of every tenth one) would
// otherwise cost a system call each, and their flush is slower than that of
// the whole span. Past about 40 KB between records, the bytes between them
// cost more to write and flush than the calls they save.
constexpr std::int64_t kGatherGap = std::int64_t{32} << 10;
constexpr std::int64_t kGatherSpan = std::int64_t{1} << 20;
// A region larger than this is written in pieces of this size, and the
// device starts on each piece while the next is copied (see Apply).
constexpr std::int64_t kWritebackPiece = std::int64_t{4} << 20;
// A rollback image of more bytes than this keeps only the runs of them a
// change alters.
constexpr std::size_t kAlteredFrom = std::size_t{64} << 10;
// Redo records: signature (a record of runs of changed bytes, and the
// earlier one whose ranges carry all their bytes), header length, and the
// unit a crash writes whole or not at all.
constexpr char kRedoMagic[8] = {'E', 'm', 'b', 'e', 'r', 'R', 'd', '2'};
constexpr char kRedoWholeMagic[8] = {'E', 'm', 'b', 'e', 'r', 'R', 'd', 'o'};
constexpr std::size_t kRedoHeader = 32;
constexpr std::int64_t kSector = 512;
// Runs of changed bytes at most this far apart are recorded as one: a run
// of its own costs as many bytes.
constexpr std::size_t kRunJoin = 8;

// The layout of the redo record at the start of in (at least 8 bytes):
// runs of changed bytes (2), whole ranges (1), or none (0).
int RedoLayout(const std::uint8_t* in) {
    if (std::memcmp(in, kRedoMagic, sizeof kRedoMagic) == 0) return 2;
    if (std::memcmp(in, kRedoWholeMagic, sizeof kRedoWholeMagic) == 0) return 1;
    return 0;
}

std::uint64_t NewGeneration() {
    std::random_device device;
    const std::uint64_t high = device(), low = device();
    return (high << 32) ^ low ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Sizes a buffer that serves commit after commit to n bytes. Large ones get
// whole large pages: fresh memory then costs a fault per 2 MB rather than
// one per 4 KB page (a journal made for each open of a table starts with
// none), and the block is kept for the next one.
void SizeBuffer(rtl::TLargeBuffer& buffer, std::size_t n) {
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    if (n > buffer.Capacity() && n >= kLargePage / 8) buffer.Reserve((n + kLargePage - 1) & ~(kLargePage - 1));
    buffer.SetSize(n);
}

[[noreturn]] void Raise(const std::string& message) { throw rtl::Exception(message); }

std::string Reason(int error) {
    if (error == 0) return "the file refused the write";
    return rtl::SysErrorMessage(error) + " (error " + rtl::IntToStr(error) + ")";
}

// Moves count bytes at position in chunks (read or write); raises naming
// the file.
template <class Buffer, class Move>
void Transfer(TAbstractFile& file, std::int64_t position, Buffer* buffer, std::int64_t count, const char* verb, Move move) {
    if (count <= 0) return;
    if (file.Seek(static_cast<std::int32_t>(position), soFromBeginning) != position)
        Raise(std::string("cannot ") + verb + " " + file.FileName() + " at " + rtl::IntToStr(position));
    for (std::int64_t done = 0; done < count;) {
        const std::int32_t n = move(buffer + done, static_cast<std::int32_t>(count - done));
        if (n <= 0) Raise(std::string("cannot ") + verb + " " + emWriteFailure(file, file.LastError()));
        done += n;
    }
}

void ReadAt(TAbstractFile& file, std::int64_t position, std::uint8_t* buffer, std::int64_t count) {
    Transfer(file, position, buffer, count, "read", [&](std::uint8_t* p, std::int32_t n) { return file.Read(p, n); });
}

void WriteAt(TAbstractFile& file, std::int64_t position, const std::uint8_t* buffer, std::int64_t count) {
    Transfer(file, position, buffer, count, "write",
             [&](const std::uint8_t* p, std::int32_t n) { return file.Write(p, n); });
}

void SetSizeOf(TAbstractFile& file, std::int64_t size) {
    try {
        file.SetSize(static_cast<std::int32_t>(size));
    } catch (const rtl::EInOutError& e) {
        Raise("cannot set the size of " + emWriteFailure(file, e.ErrorCode()));
    } catch (const std::exception& e) {
        Raise("cannot set the size of " + file.FileName() + ": " + e.what());
    }
}

void FlushFile(TAbstractFile& file) {
    try {
        file.Flush();
    } catch (const rtl::EInOutError& e) {
        Raise("cannot flush " + emWriteFailure(file, e.ErrorCode()));
    } catch (const std::exception& e) {
        Raise("cannot flush " + file.FileName() + ": " + e.what());
    }
}

// Sorted, merged [start, end) ranges.
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
Ranges Merge(Ranges r) {
    std::sort(r.begin(), r.end());
    Ranges out;
    for (const auto& x : r) {
        if (x.first >= x.second) continue;
        if (!out.empty() && x.first <= out.back().second)
            out.back().second = std::max(out.back().second, x.second);
        else
            out.push_back(x);
    }
    return out;
}

// The parts of sorted, merged ranges a outside sorted, merged ranges b.
Ranges Subtract(const Ranges& a, const Ranges& b) {
    Ranges out;
    auto cut = b.begin();
    for (auto [start, end] : a) {
        while (cut != b.end() && cut->second <= start) ++cut;
        for (auto c = cut; c != b.end() && c->first < end; ++c) {
            if (c->first > start) out.emplace_back(start, c->first);
            start = std::max(start, c->second);
        }
        if (start < end) out.emplace_back(start, end);
    }
    return out;
}

// Calls span(first, last) for each run [first, last) of the sorted,
// disjoint ranges that one call can cover: each range follows the one before
// within kGatherGap, with the gap ending at or below gapsBelow, and the run
// spans at most kGatherSpan (a longer range stands alone).
template <class Span>
void ForEachSpan(const Ranges& ranges, std::int64_t gapsBelow, Span span) {
    auto joins = [&](std::size_t first, std::size_t k) {
        const std::int64_t gap = ranges[k].first - ranges[k - 1].second;
        return (gap == 0 || (gap <= kGatherGap && ranges[k].first <= gapsBelow)) &&
               ranges[k].second - ranges[first].first <= kGatherSpan;
    };
    for (std::size_t first = 0; first < ranges.size();) {
        std::size_t last = first + 1;
        while (last < ranges.size() && joins(first, last)) ++last;
        span(first, last);
        first = last;
    }
}

// The first index from i on (n when none) where now and was differ.
std::size_t FirstDifference(const std::uint8_t* now, const std::uint8_t* was, std::size_t i, std::size_t n) {
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, now + i, 8);
        std::memcpy(&b, was + i, 8);
        if (a != b) break;
    }
    while (i < n && now[i] == was[i]) ++i;
    return i;
}

// The runs [from, to) of the n bytes where now differs from was, in order;
// runs at most kRunJoin bytes apart are one.
void ChangedRuns(const std::uint8_t* now, const std::uint8_t* was, std::size_t n,
                 std::vector<std::pair<std::size_t, std::size_t>>& runs) {
    runs.clear();
    for (std::size_t i = FirstDifference(now, was, 0, n); i < n;) {
        std::size_t end = i;
        for (;;) {
            while (end < n && now[end] != was[end]) ++end;
            const std::size_t next = FirstDifference(now, was, end, n);
            if (next == n || next - end > kRunJoin) {
                runs.emplace_back(i, end);
                i = next;
                break;
            }
            end = next;
        }
    }
}

// The before-images of one file; the bytes live in a journal image (the one
// being written, or the one read back).
struct TSavedRegion {
    std::int64_t Offset = 0;
    const std::uint8_t* Bytes = nullptr;
    std::size_t Size = 0;
};
struct TSavedFile {
    std::uint8_t FileNo = 0;
    std::int64_t OldSize = 0;
    std::vector<TSavedRegion> Regions;
};

// Decodes one image at the start of in (n bytes) into saved and gives its
// length; false for anything but a complete image whose check holds. The
// regions point into in.
bool DecodeImage(const std::uint8_t* in, std::size_t n, std::vector<TSavedFile>& saved, std::size_t& length) {
    if (n < kHeaderSize || std::memcmp(in, kMagic, sizeof kMagic) != 0) return false;
    const std::size_t body = rtl::GetLE32(in + 8);
    if (body > n - kHeaderSize) return false;
    if (CRC32(0, in + kHeaderSize, body) != rtl::GetLE32(in + 12)) return false;
    const std::size_t total = kHeaderSize + body;
    std::size_t p = kHeaderSize;
    auto left = [&] { return total - p; };
    while (p < total) {
        if (left() < 9) return false;
        TSavedFile f;
        f.FileNo = in[p];
        f.OldSize = rtl::GetLE32(in + p + 1);
        const std::uint32_t count = rtl::GetLE32(in + p + 5);
        p += 9;
        if (f.FileNo > emJournalBdf || f.OldSize > kMaxSize) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (left() < 8) return false;
            const std::int64_t offset = rtl::GetLE32(in + p);
            const std::size_t length = rtl::GetLE32(in + p + 4);
            p += 8;
            if (length > left() || offset + static_cast<std::int64_t>(length) > f.OldSize) return false;
            f.Regions.push_back(TSavedRegion{offset, in + p, length});
            p += length;
        }
        saved.push_back(std::move(f));
    }
    length = total;
    return true;
}

// The images of a journal, one after another (one per commit or spill since
// the last complete commit). False when not even the first is complete: it
// was cut short before any table file was touched. A later image that fails
// its check was cut short in the same way and ends the journal.
bool DecodeJournal(const std::vector<std::uint8_t>& in, std::vector<TSavedFile>& saved) {
    saved.clear();
    std::size_t at = 0;
    while (at < in.size()) {
        std::vector<TSavedFile> image;
        std::size_t length = 0;
        if (!DecodeImage(in.data() + at, in.size() - at, image, length)) break;
        for (TSavedFile& f : image) saved.push_back(std::move(f));
        at += length;
    }
    return at > 0;
}

// Writes the old bytes and sizes back and flushes.
void Restore(TAbstractFile& file, const TSavedFile& saved) {
    for (const TSavedRegion& r : saved.Regions) WriteAt(file, r.Offset, r.Bytes, static_cast<std::int64_t>(r.Size));
    if (file.GetSize() != saved.OldSize) SetSizeOf(file, saved.OldSize);
    FlushFile(file);
}

void TruncateJournal(TAbstractFile& journal) {
    SetSizeOf(journal, 0);
    FlushFile(journal);
}

// ---- redo records -------------------------------------------------------------

// The sectors a range [start, end) touches: [first, last].
std::int64_t FirstSector(std::int64_t start) { return start / kSector; }
std::int64_t LastSector(std::int64_t end) { return (end - 1) / kSector; }

// One range of a redo record: the CRC-32 of the bytes it replaced, one per
// sector it touches, and the runs of it whose bytes change (the bytes
// between them stay as they were).
struct TRedoRun {
    std::int64_t Offset = 0;
    std::int64_t Length = 0;
    const std::uint8_t* Bytes = nullptr;
};
struct TRedoRange {
    std::int64_t Offset = 0;
    std::int64_t Length = 0;
    const std::uint8_t* Crcs = nullptr;
    std::vector<TRedoRun> Runs;
};
struct TRedoFile {
    std::uint8_t FileNo = 0;
    std::int64_t Low = 0;
    std::int64_t NewSize = 0;
    std::vector<TRedoRange> Ranges;
};
using TRedoRecord = std::vector<TRedoFile>;

// The record's CRC-32: of the 20 header bytes after the signature, then of
// the body.
std::uint32_t RedoCrc(const std::uint8_t* record, std::size_t body) {
    return CRC32(CRC32(0, record + 8, 20), record + kRedoHeader, body);
}

// Decodes one record of generation and number at the start of in (n
// bytes) in the given layout; false for anything but a complete, checked
// record that follows.
bool DecodeRedoRecord(const std::uint8_t* in, std::size_t n, int layout, std::uint64_t generation,
                      std::uint64_t number, TRedoRecord& record, std::size_t& length) {
    if (n < kRedoHeader || RedoLayout(in) != layout) return false;
    if (rtl::GetLE64(in + 8) != generation || rtl::GetLE64(in + 16) != number) return false;
    const std::size_t body = rtl::GetLE32(in + 24);
    if (body > n - kRedoHeader || RedoCrc(in, body) != rtl::GetLE32(in + 28)) return false;
    const std::uint8_t* p = in + kRedoHeader;
    const std::uint8_t* end = p + body;
    auto left = [&] { return static_cast<std::size_t>(end - p); };
    bool named[4] = {};
    record.clear();
    while (p < end) {
        if (left() < 13) return false;
        TRedoFile f;
        f.FileNo = p[0];
        f.Low = rtl::GetLE32(p + 1);
        f.NewSize = rtl::GetLE32(p + 5);
        const std::uint32_t count = rtl::GetLE32(p + 9);
        p += 13;
        if (f.FileNo > emJournalBdf || named[f.FileNo] || f.NewSize > kMaxSize || f.Low > f.NewSize) return false;
        named[f.FileNo] = true;
        if (count > left() / 8) return false;
        std::int64_t after = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (left() < 8) return false;
            TRedoRange r;
            r.Offset = rtl::GetLE32(p);
            r.Length = rtl::GetLE32(p + 4);
            p += 8;
            if (r.Length <= 0 || r.Offset < after || r.Offset + r.Length > f.NewSize) return false;
            const auto crcs = static_cast<std::size_t>(LastSector(r.Offset + r.Length) - FirstSector(r.Offset) + 1) * 4;
            if (left() < crcs) return false;
            r.Crcs = p;
            p += crcs;
            if (layout == 1) {
                // The earlier layout: the range's bytes, all of them.
                if (left() < static_cast<std::size_t>(r.Length)) return false;
                r.Runs.push_back(TRedoRun{r.Offset, r.Length, p});
                p += r.Length;
            } else {
                if (left() < 4) return false;
                const std::uint32_t runs = rtl::GetLE32(p);
                p += 4;
                if (runs > left() / 8) return false;
                std::int64_t runAfter = 0;
                for (std::uint32_t k = 0; k < runs; ++k) {
                    if (left() < 8) return false;
                    TRedoRun run;
                    const std::int64_t from = rtl::GetLE32(p);
                    run.Length = rtl::GetLE32(p + 4);
                    p += 8;
                    if (run.Length <= 0 || from < runAfter || from + run.Length > r.Length ||
                        left() < static_cast<std::size_t>(run.Length))
                        return false;
                    run.Offset = r.Offset + from;
                    run.Bytes = p;
                    p += run.Length;
                    runAfter = from + run.Length;
                    r.Runs.push_back(run);
                }
            }
            after = r.Offset + r.Length;
            f.Ranges.push_back(std::move(r));
        }
        record.push_back(std::move(f));
    }
    length = kRedoHeader + body;
    return true;
}

// The records of a journal of redo records, in order, up to the first that
// fails its check or does not follow the one before.
std::vector<TRedoRecord> DecodeRedoChain(const std::vector<std::uint8_t>& in) {
    std::vector<TRedoRecord> records;
    if (in.size() < kRedoHeader) return records;
    // Every record of a chain has the layout and generation of its first.
    const int layout = RedoLayout(in.data());
    const std::uint64_t generation = rtl::GetLE64(in.data() + 8);
    std::size_t at = 0;
    while (at < in.size()) {
        TRedoRecord record;
        std::size_t length = 0;
        if (!DecodeRedoRecord(in.data() + at, in.size() - at, layout, generation, records.size(), record, length)) break;
        records.push_back(std::move(record));
        at += length;
    }
    return records;
}

// What the records do to one sector of a file, in order: bytes from From
// on become zero (the file was cut), or a range covers [From, To) (whose
// replaced bytes have the CRC-32 Before) and its runs there get new bytes.
struct TSectorRun {
    std::uint16_t From = 0, To = 0;
    const std::uint8_t* Bytes = nullptr;
};
struct TSectorOp {
    std::size_t Record = 0;
    bool Zero = false;
    std::uint16_t From = 0, To = 0;
    std::vector<TSectorRun> Runs;
    std::uint32_t Before = 0;
};

void ApplyOp(const TSectorOp& op, std::uint8_t* sector, bool* known) {
    if (op.Zero) {
        std::memset(sector + op.From, 0, static_cast<std::size_t>(kSector - op.From));
        std::fill(known + op.From, known + kSector, true);
        return;
    }
    for (const TSectorRun& r : op.Runs) {
        std::memcpy(sector + r.From, r.Bytes, static_cast<std::size_t>(r.To - r.From));
        std::fill(known + r.From, known + r.To, true);
    }
}

// Whether sector (its bytes on the disk; the first valid of them lie below
// the file's end, the rest may be anything) holds a state the records' ops
// passed through: the bytes the first c ops set match, and every record
// after them finds the bytes it replaced (where they are known). last: it
// holds the state after all of them.
bool SectorHolds(const std::uint8_t* sector, std::int64_t valid, const std::vector<TSectorOp>& ops, bool& last) {
    for (std::size_t c = ops.size() + 1; c-- > 0;) {
        std::uint8_t expected[kSector] = {}, state[kSector], before[kSector];
        bool known[kSector] = {}, set[kSector], setBefore[kSector];
        for (std::size_t i = 0; i < c; ++i) ApplyOp(ops[i], expected, known);
        bool holds = true;
        for (std::int64_t b = 0; b < valid && holds; ++b) holds = !known[b] || expected[b] == sector[b];
        if (!holds) continue;
        // A record whose first ops lie in the first c is not checked: the
        // bytes it replaced are gone. Nor is one that replaced bytes past
        // the file's end on the disk that no op set since.
        std::memcpy(state, sector, kSector);
        for (std::int64_t b = 0; b < kSector; ++b) set[b] = b < valid;
        const std::size_t straddling = c > 0 && c < ops.size() && ops[c - 1].Record == ops[c].Record
                                           ? ops[c].Record
                                           : std::numeric_limits<std::size_t>::max();
        for (std::size_t i = c; i < ops.size() && holds; ++i) {
            if (i == c || ops[i - 1].Record != ops[i].Record) {
                std::memcpy(before, state, kSector);
                std::memcpy(setBefore, set, kSector);
            }
            if (!ops[i].Zero && ops[i].Record != straddling &&
                std::all_of(setBefore + ops[i].From, setBefore + ops[i].To, [](bool v) { return v; }))
                holds = CRC32(0, before + ops[i].From, static_cast<std::size_t>(ops[i].To - ops[i].From)) == ops[i].Before;
            ApplyOp(ops[i], state, set);
        }
        if (holds) {
            last = c == ops.size();
            return true;
        }
    }
    return false;
}

// Whether the file holds, in every sector the records write, a state they
// passed through (see SectorHolds); final: the state after all of them,
// and the last record's size.
bool FileHolds(TAbstractFile& file, std::uint8_t fileNo, const std::vector<TRedoRecord>& records, bool& final) {
    std::map<std::int64_t, std::vector<TSectorOp>> sectors;
    for (const TRedoRecord& record : records)
        for (const TRedoFile& f : record)
            if (f.FileNo == fileNo)
                for (const TRedoRange& r : f.Ranges)
                    for (std::int64_t s = FirstSector(r.Offset); s <= LastSector(r.Offset + r.Length); ++s) sectors[s];
    std::int64_t newSize = -1;
    for (std::size_t k = 0; k < records.size(); ++k) {
        for (const TRedoFile& f : records[k]) {
            if (f.FileNo != fileNo) continue;
            newSize = f.NewSize;
            for (auto it = sectors.lower_bound(FirstSector(f.Low)); it != sectors.end(); ++it) {
                const std::int64_t start = it->first * kSector;
                if (start + kSector <= f.Low) continue;
                TSectorOp op;
                op.Record = k;
                op.Zero = true;
                op.From = static_cast<std::uint16_t>(std::max<std::int64_t>(f.Low - start, 0));
                it->second.push_back(op);
            }
            for (const TRedoRange& r : f.Ranges) {
                const std::int64_t first = FirstSector(r.Offset);
                auto run = r.Runs.begin();
                for (std::int64_t s = first; s <= LastSector(r.Offset + r.Length); ++s) {
                    const std::int64_t start = s * kSector;
                    const std::int64_t from = std::max(start, r.Offset);
                    const std::int64_t to = std::min(start + kSector, r.Offset + r.Length);
                    TSectorOp op;
                    op.Record = k;
                    op.From = static_cast<std::uint16_t>(from - start);
                    op.To = static_cast<std::uint16_t>(to - start);
                    op.Before = rtl::GetLE32(r.Crcs + (s - first) * 4);
                    // The runs in this sector (a run may go on into the next).
                    while (run != r.Runs.end() && run->Offset + run->Length <= from) ++run;
                    for (auto it = run; it != r.Runs.end() && it->Offset < to; ++it) {
                        const std::int64_t runFrom = std::max(from, it->Offset);
                        const std::int64_t runTo = std::min(to, it->Offset + it->Length);
                        op.Runs.push_back(TSectorRun{static_cast<std::uint16_t>(runFrom - start),
                                                     static_cast<std::uint16_t>(runTo - start),
                                                     it->Bytes + (runFrom - it->Offset)});
                    }
                    sectors[s].push_back(std::move(op));
                }
            }
        }
    }
    const std::int64_t size = std::max<std::int32_t>(file.GetSize(), 0);
    final = size == newSize;
    // Runs of touched sectors are read with one call.
    std::vector<std::uint8_t> run;
    for (auto it = sectors.begin(); it != sectors.end();) {
        auto stop = std::next(it);
        while (stop != sectors.end() && stop->first == std::prev(stop)->first + 1 &&
               (stop->first - it->first) * kSector < kGatherSpan)
            ++stop;
        const std::int64_t start = it->first * kSector;
        const std::int64_t bytes = (std::prev(stop)->first + 1) * kSector - start;
        run.assign(static_cast<std::size_t>(bytes), 0);
        ReadAt(file, start, run.data(), std::clamp<std::int64_t>(size - start, 0, bytes));
        for (; it != stop; ++it) {
            bool last = false;
            const std::int64_t at = it->first * kSector;
            if (!SectorHolds(run.data() + (at - start), std::clamp<std::int64_t>(size - at, 0, kSector), it->second, last))
                return false;
            final = final && last;
        }
    }
    return true;
}

// Brings the file to the state after the record's change of it.
void Replay(TAbstractFile& file, const TRedoFile& f) {
    if (file.GetSize() > f.Low) SetSizeOf(file, f.Low);
    for (const TRedoRange& r : f.Ranges)
        for (const TRedoRun& run : r.Runs) WriteAt(file, run.Offset, run.Bytes, run.Length);
    if (file.GetSize() != f.NewSize) SetSizeOf(file, f.NewSize);
}

// Whether journal is the journal of redo records that state describes: its
// length and generation.
bool HoldsRedoOf(TAbstractFile& journal, const TemRedoState& state) {
    if (state.End < static_cast<std::int64_t>(kRedoHeader) || journal.GetSize() != state.End) return false;
    std::uint8_t h[kRedoHeader];
    ReadAt(journal, 0, h, static_cast<std::int64_t>(kRedoHeader));
    return RedoLayout(h) != 0 && rtl::GetLE64(h + 8) == state.Generation;
}

// Empties and deletes a journal (lazy: the removal of an emptied journal
// need not be durable).
void DropJournal(const std::string& journalName, const TemJournalStore& store, bool lazy = false) {
    TAbstractFile* j = store.Open(journalName, false);
    try {
        TruncateJournal(*j);
    } catch (...) {
        store.Close(j);
        throw;
    }
    store.Close(j);
    (lazy && store.Discard ? store.Discard : store.Delete)(journalName);
}

// Table files opened by number, closed at the end.
class TOpenFiles {
public:
    explicit TOpenFiles(const TemJournalStore& store) : store_(store) {}
    ~TOpenFiles() {
        for (TAbstractFile* f : files_)
            if (f != nullptr) {
                try {
                    store_.Close(f);
                } catch (...) {
                }
            }
    }
    TOpenFiles(const TOpenFiles&) = delete;
    TOpenFiles& operator=(const TOpenFiles&) = delete;
    TAbstractFile*& operator[](std::uint8_t no) { return files_[no & 3]; }

private:
    const TemJournalStore& store_;
    TAbstractFile* files_[4] = {};
};

// emRecoverTableJournal for a journal of redo records.
void RecoverRedo(const std::string& journalName, const TemJournalStore& store,
                 const std::function<std::string(std::uint8_t)>& fileName, bool readOnly,
                 const std::vector<std::uint8_t>& image) {
    const std::vector<TRedoRecord> records = DecodeRedoChain(image);
    bool named[4] = {};
    for (const TRedoRecord& record : records)
        for (const TRedoFile& f : record) named[f.FileNo] = true;
    bool holds = true, final = true;
    {
        TOpenFiles files(store);
        for (std::uint8_t no = 0; no < 4 && holds; ++no) {
            if (!named[no]) continue;
            // A file the records name and the store lacks: not the files
            // the journal was written for.
            if (!store.Exists(fileName(no))) {
                holds = false;
                break;
            }
            files[no] = store.Open(fileName(no), false);
            bool same = false;
            holds = FileHolds(*files[no], no, records, same);
            final = final && same;
        }
        if (holds && !records.empty() && !final) {
            if (readOnly)
                Raise("The table needs write access to complete a save interrupted by a crash (" + journalName + ")");
            for (const TRedoRecord& record : records)
                for (const TRedoFile& f : record) Replay(*files[f.FileNo], f);
            // The changes are on the device before the journal goes.
            for (std::uint8_t no = 0; no < 4; ++no)
                if (named[no]) FlushFile(*files[no]);
        } else if (holds && !records.empty()) {
            // Every change is in place already (this process left the
            // journal at a close); only its flush may be missing.
            if (readOnly) return;
            for (std::uint8_t no = 0; no < 4; ++no)
                if (named[no]) FlushFile(*files[no]);
        }
    }
    // A journal without a complete record changed nothing; one whose files
    // are not its own is dropped without touching them.
    if (!readOnly) DropJournal(journalName, store);
}

}  // namespace

std::string emWriteFailure(const TAbstractFile& file, int error) { return file.FileName() + ": " + Reason(error); }

// ---- TemJournaledFile -------------------------------------------------------

TemJournaledFile::TemJournaledFile(TAbstractFile* inner, std::uint8_t fileNo)
    : TAbstractFile(nullptr, inner->FileName(), inner->ReadOnly(), inner->Exclusive()), inner_(inner), fileNo_(fileNo) {
    spare_.reserve(kSpareCount);  // keeping a buffer never allocates
    Forget();
    committed_ = base_;
}

void TemJournaledFile::DropPending() noexcept {
    expectStart_ = expectEnd_ = 0;
    appending_ = false;
    for (auto& [start, region] : pending_) {
        if (region.Capacity() < kSpareFrom) continue;
        region.Clear();
        if (spare_.size() < kSpareCount) {
            spare_.push_back(std::move(region));
            continue;
        }
        // Only the largest are kept.
        auto smallest = std::min_element(spare_.begin(), spare_.end(), [](const auto& a, const auto& b) {
            return a.Capacity() < b.Capacity();
        });
        if (smallest->Capacity() < region.Capacity()) *smallest = std::move(region);
    }
    pending_.clear();
    small_.Reset();
}

void TemJournaledFile::Grow(rtl::TLargeBuffer& region, std::size_t n) {
    if (n <= region.Capacity()) return;
    auto fits = spare_.end();
    for (auto it = spare_.begin(); it != spare_.end(); ++it)
        if (it->Capacity() >= n && (fits == spare_.end() || it->Capacity() < fits->Capacity())) fits = it;
    if (fits == spare_.end()) {
        region.Reserve(n);
        return;
    }
    rtl::TLargeBuffer taken = std::move(*fits);
    spare_.erase(fits);
    taken.SetSize(region.Size());
    if (region.Size() > 0) std::memcpy(taken.Data(), region.Data(), region.Size());
    std::swap(region, taken);
    if (taken.Capacity() >= kSpareFrom) {
        taken.Clear();
        spare_.push_back(std::move(taken));
    }
}

void TemJournaledFile::Forget() {
    DropPending();
    unstarted_ = 0;
    const std::int32_t size = inner_->GetSize();
    base_ = low_ = size_ = size < 0 ? 0 : size;
    changed_ = false;
}

void TemJournaledFile::SetReadOnly(bool value) {
    inner_->SetReadOnly(value);
    readOnly_ = inner_->ReadOnly();
}

std::int32_t TemJournaledFile::Seek(std::int32_t offset, std::uint16_t origin) {
    std::int64_t base;
    switch (origin) {
    case soFromBeginning: base = 0; break;
    case soFromCurrent: base = pos_; break;
    case soFromEnd: base = size_; break;
    default: return -1;
    }
    const std::int64_t target = base + offset;
    if (target < 0 || target > kMaxSize) return -1;
    pos_ = target;
    return static_cast<std::int32_t>(pos_);
}

std::int32_t TemJournaledFile::Read(void* buffer, std::int32_t count) {
    if (count < 0) return -1;
    if (count == 0 || pos_ >= size_) return 0;
    const std::int64_t n = std::min<std::int64_t>(count, size_ - pos_);
    auto* out = static_cast<std::uint8_t*>(buffer);
    // What the stored file still holds, then zeros where a cut removed it.
    const std::int64_t stored = std::clamp<std::int64_t>(low_ - pos_, 0, n);
    try {
        ReadAt(*inner_, pos_, out, stored);
    } catch (const std::exception&) {
        return -1;
    }
    std::memset(out + stored, 0, static_cast<std::size_t>(n - stored));
    Overlay(pos_, out, n);
    pos_ += n;
    return static_cast<std::int32_t>(n);
}

void TemJournaledFile::Overlay(std::int64_t at, std::uint8_t* out, std::int64_t n) const {
    const std::int64_t end = at + n;
    auto it = pending_.upper_bound(at);
    if (it != pending_.begin()) --it;
    for (; it != pending_.end() && it->first < end; ++it) {
        const std::int64_t from = std::max(it->first, at);
        const std::int64_t to = std::min(it->first + static_cast<std::int64_t>(it->second.Size()), end);
        if (from < to)
            std::memcpy(out + (from - at), it->second.Data() + (from - it->first), static_cast<std::size_t>(to - from));
    }
}

std::int64_t TemJournaledFile::KeptBelow() const { return RewritesCut() ? std::min(base_, size_) : low_; }

std::int32_t TemJournaledFile::Write(const void* buffer, std::int32_t count) {
    if (count < 0 || readOnly_) return -1;
    if (count == 0) return 0;
    if (pos_ + count > kMaxSize + 1) return -1;
    if (AppendsInPlace(pos_)) {
        AppendInPlace(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count));
        pos_ += count;
        return count;
    }
    Put(pos_, static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count));
    pos_ += count;
    size_ = std::max(size_, pos_);
    changed_ = true;
    return count;
}

void TemJournaledFile::Put(std::int64_t at, const std::uint8_t* data, std::size_t count) {
    const std::int64_t end = at + static_cast<std::int64_t>(count);
    // The first pending region that overlaps or touches [at, end).
    auto first = pending_.upper_bound(at);
    if (first != pending_.begin()) {
        auto prev = std::prev(first);
        if (prev->first + static_cast<std::int64_t>(prev->second.Size()) >= at) first = prev;
    }
    auto last = first;
    std::int64_t start = at, stop = end;
    // A large region that only begins where the new bytes end stays apart:
    // joining it would copy all of it (a header written in front of a whole
    // flush of records). Small ones are joined, so that writes going
    // backwards do not leave a region per write.
    auto joins = [end](const auto& region) {
        return region.first < end || (region.first == end && region.second.Size() < kSpareFrom);
    };
    for (; last != pending_.end() && joins(*last); ++last) {
        start = std::min(start, last->first);
        stop = std::max(stop, last->first + static_cast<std::int64_t>(last->second.Size()));
    }
    if (first != pending_.end() && std::next(first) == last && first->first <= at) {
        // The common case (records written one after another): grow in place,
        // appending what lies past the region's end (no zero fill first).
        rtl::TLargeBuffer& region = first->second;
        const auto offset = static_cast<std::size_t>(at - start);
        const std::size_t inside = std::min(count, region.Size() - offset);
        if (static_cast<std::size_t>(stop - start) > region.Capacity()) Grow(region, RoomFor(start, at, stop));
        std::memcpy(region.Data() + offset, data, inside);
        region.Append(data + inside, count - inside);
        return;
    }
    // Every byte of the merged region is set below: each piece it joins
    // overlaps or touches the new data, so together they leave no gap.
    // A small new region (a header, one record) is carved from the file's
    // arena and takes a kept buffer only if it grows.
    rtl::TLargeBuffer merged;
    const auto bytes = static_cast<std::size_t>(stop - start);
    const std::size_t room = RoomFor(start, at, stop);
    if (room >= kSpareFrom)
        Grow(merged, room);
    else
        merged = small_.Carve(room);
    merged.SetSize(bytes);
    for (auto it = first; it != last; ++it) std::memcpy(merged.Data() + (it->first - start), it->second.Data(), it->second.Size());
    std::memcpy(merged.Data() + (at - start), data, count);
    pending_.erase(first, last);
    pending_.emplace(start, std::move(merged));
}

std::int32_t TemJournaledFile::WriteTaking(rtl::TLargeBuffer& block) {
    const std::size_t count = block.Size();
    const std::int64_t end = pos_ + static_cast<std::int64_t>(count);
    if (readOnly_ || count == 0 || count > static_cast<std::size_t>(kMaxSize) || end > kMaxSize + 1 ||
        AppendsInPlace(pos_))
        return TAbstractFile::WriteTaking(block);
    // Put would join the block with a region it overlaps or touches: that
    // copy stays Put's.
    auto next = pending_.lower_bound(pos_);
    if (next != pending_.end() && next->first <= end) return TAbstractFile::WriteTaking(block);
    if (next != pending_.begin()) {
        const auto& [start, region] = *std::prev(next);
        if (start + static_cast<std::int64_t>(region.Size()) >= pos_) return TAbstractFile::WriteTaking(block);
    }
    pending_.emplace_hint(next, pos_, std::move(block));
    // The writer fills the largest kept buffer next, as this file would have.
    auto largest = std::max_element(spare_.begin(), spare_.end(),
                                    [](const auto& a, const auto& b) { return a.Capacity() < b.Capacity(); });
    if (largest != spare_.end()) {
        block = std::move(*largest);
        spare_.erase(largest);
    }
    block.Clear();
    pos_ = end;
    size_ = std::max(size_, pos_);
    changed_ = true;
    return static_cast<std::int32_t>(count);
}

void TemJournaledFile::TakeKept(rtl::TLargeBuffer& block) {
    if (block.Size() != 0) return;
    auto largest = std::max_element(spare_.begin(), spare_.end(),
                                    [](const auto& a, const auto& b) { return a.Capacity() < b.Capacity(); });
    if (largest == spare_.end() || largest->Capacity() <= block.Capacity()) return;
    std::swap(block, *largest);
    if (largest->Capacity() < kSpareFrom) spare_.erase(largest);
}

std::size_t TemJournaledFile::RoomFor(std::int64_t start, std::int64_t at, std::int64_t stop) const {
    const bool expected = at >= expectStart_ && at < expectEnd_ && expectEnd_ > stop;
    return static_cast<std::size_t>((expected ? expectEnd_ : stop) - start);
}

void TemJournaledFile::ExpectWrites(std::int64_t start, std::int64_t end) {
    if (start < 0 || end <= start || end > kMaxSize) return;
    // BLOB data that appends more than a redo record takes makes the commit
    // take the rollback path anyway; the journal is given the file's size
    // now, and the data goes to the file as it comes. Once the journal has
    // it, later appends until the commit go there too. (Entering the file
    // may spill what is pending, which forgets the expected range: it is
    // set after.)
    const bool appendable = owner_ != nullptr && fileNo_ == emJournalBdf && !readOnly_ && start >= committed_;
    const bool bulk = end - std::max(start, size_) > TemTableJournal::kRedoAppend;
    if (appendable && bulk && !enterFailed_ && !(entered_ && size_ == base_ && low_ == base_)) {
        try {
            owner_->Enter(*this);
        } catch (const std::exception&) {
            // The data waits in memory as before; the commit meets the
            // failure again and reports it.
            enterFailed_ = true;
        }
    }
    appending_ = appendable && entered_;
    expectStart_ = start;
    expectEnd_ = end;
}

bool TemJournaledFile::AppendsInPlace(std::int64_t at) const {
    return appending_ && entered_ && at == base_ && at == size_ && low_ == base_ && at >= committed_;
}

void TemJournaledFile::AppendInPlace(const std::uint8_t* data, std::size_t count) {
    const auto n = static_cast<std::int64_t>(count);
    // The commit flushes the file, and a close without one keeps the
    // journal, even when only part of the bytes got there.
    spilled_ = true;
    try {
        WriteAt(*inner_, base_, data, n);
    } catch (const std::exception&) {
        try {
            if (inner_->GetSize() > base_) SetSizeOf(*inner_, base_);
        } catch (const std::exception&) {
            // The rollback of the next open cuts them off.
        }
        throw;
    }
    base_ = low_ = size_ = base_ + n;
    // The device writes each piece while the next comes, as a spill's.
    unstarted_ += n;
    if (unstarted_ >= kWritebackPiece) {
        inner_->StartWriteback();
        unstarted_ = 0;
    }
}

void TemJournaledFile::SetSize(std::int32_t newSize) {
    if (readOnly_) Raise("cannot set the size of " + fileName_ + ": the file is read-only");
    const std::int64_t n = std::max<std::int32_t>(newSize, 0);
    size_ = n;
    low_ = std::min(low_, n);
    for (auto it = pending_.lower_bound(n); it != pending_.end();) it = pending_.erase(it);
    if (!pending_.empty()) {
        auto& [start, region] = *std::prev(pending_.end());
        if (start + static_cast<std::int64_t>(region.Size()) > n) region.SetSize(static_cast<std::size_t>(n - start));
    }
    pos_ = n;
    changed_ = true;
}

std::vector<std::pair<std::int64_t, std::int64_t>> TemJournaledFile::OverwrittenRegions() const {
    // Bytes past the size at the last commit need no before-image: the
    // rollback cuts them off.
    Ranges r;
    for (const auto& [start, region] : pending_)
        r.emplace_back(start, std::min(committed_, start + static_cast<std::int64_t>(region.Size())));
    r.emplace_back(low_, std::min(base_, committed_));
    r = Merge(std::move(r));
    return journaled_.empty() ? r : Subtract(r, journaled_);
}

bool TemJournaledFile::RewritesCut() const {
    const std::int64_t end = std::min(base_, size_);
    std::int64_t covered = low_;
    auto it = pending_.upper_bound(low_);
    if (it != pending_.begin()) --it;
    for (; it != pending_.end() && covered < end && it->first <= covered; ++it)
        covered = std::max(covered, it->first + static_cast<std::int64_t>(it->second.Size()));
    return covered >= end;
}

void TemJournaledFile::WriteRegions(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                                    const std::vector<const rtl::TLargeBuffer*>& regions, std::int64_t gapsBelow,
                                    bool startWriteback, rtl::TLargeBuffer& scratch) {
    ForEachSpan(ranges, gapsBelow, [&](std::size_t first, std::size_t last) {
        const std::int64_t start = ranges[first].first;
        if (last == first + 1) {
            // With startWriteback, a large region (appended records, BLOB
            // data) goes out in pieces, the device writing and syncing each
            // while the next is copied: the flush after it, or the one after
            // a spill, then finds little left to do.
            const std::uint8_t* data = regions[first]->Data();
            const std::int64_t length = static_cast<std::int64_t>(regions[first]->Size());
            const std::int64_t piece = startWriteback ? kWritebackPiece : length;
            for (std::int64_t done = 0; done < length;) {
                const std::int64_t n = std::min(length - done, piece);
                WriteAt(*inner_, start + done, data + done, n);
                done += n;
                if (done < length) inner_->StartWriteback();
            }
            return;
        }
        const std::int64_t end = ranges[last - 1].second;
        scratch.Clear();
        SizeBuffer(scratch, static_cast<std::size_t>(end - start));
        std::uint8_t* span = scratch.Data();
        // One read up to the end of the last gap (the regions' bytes in it
        // are replaced below).
        std::int64_t gapsEnd = start;
        for (std::size_t k = first + 1; k < last; ++k)
            if (ranges[k].first > ranges[k - 1].second) gapsEnd = ranges[k].first;
        ReadAt(*inner_, start, span, gapsEnd - start);
        for (std::size_t k = first; k < last; ++k)
            std::memcpy(span + (ranges[k].first - start), regions[k]->Data(), regions[k]->Size());
        WriteAt(*inner_, start, span, end - start);
    });
}

void TemJournaledFile::ApplyRecorded(const TemRecordedFile& recorded, rtl::TLargeBuffer& scratch) {
    if (recorded.Low < base_) SetSizeOf(*inner_, recorded.Low);
    Ranges ranges;
    std::vector<const rtl::TLargeBuffer*> regions;
    std::size_t k = 0;
    for (const auto& [start, region] : pending_) {
        if (k < recorded.Written.size() && recorded.Written[k]) {
            ranges.emplace_back(start, start + static_cast<std::int64_t>(region.Size()));
            regions.push_back(&region);
        }
        ++k;
    }
    // The bytes between the regions of a span lie below the cut and outside
    // every region that changes a byte: the file holds them as they are, so
    // writing them again changes no sector.
    WriteRegions(ranges, regions, recorded.Low, false, scratch);
    if (inner_->GetSize() != size_) SetSizeOf(*inner_, size_);
}

void TemJournaledFile::Apply(bool flush, rtl::TLargeBuffer& scratch) {
    // A file written again from the cut on (an index file saved anew) is
    // overwritten in place and given its size at the end: cutting it first
    // would free its blocks only to allocate them again, and the flush would
    // then have to write that bookkeeping too. The bytes it ends with are the
    // same.
    if (low_ < base_ && !RewritesCut()) SetSizeOf(*inner_, low_);
    Ranges ranges;
    ranges.reserve(pending_.size());
    std::vector<const rtl::TLargeBuffer*> regions;
    regions.reserve(pending_.size());
    for (const auto& [start, region] : pending_) {
        ranges.emplace_back(start, start + static_cast<std::int64_t>(region.Size()));
        regions.push_back(&region);
    }
    // Only bytes the file keeps lie between the regions of a span (gaps end
    // at or below the smallest size of this commit), so writing them again
    // changes nothing.
    WriteRegions(ranges, regions, low_, true, scratch);
    if (inner_->GetSize() != size_) SetSizeOf(*inner_, size_);
    if (flush) FlushFile(*inner_);
}

void TemJournaledFile::Settle() {
    DropPending();
    base_ = low_ = size_;
    changed_ = false;
}

void TemJournaledFile::Journaled(const std::vector<std::pair<std::int64_t, std::int64_t>>& regions) {
    if (!regions.empty()) {
        Ranges all = journaled_;
        all.insert(all.end(), regions.begin(), regions.end());
        journaled_ = Merge(std::move(all));
    }
    entered_ = true;
}

std::int64_t TemJournaledFile::AppendedBytes() const {
    std::int64_t n = 0;
    for (const auto& [start, region] : pending_)
        n += std::max<std::int64_t>(start + static_cast<std::int64_t>(region.Size()) - std::max(start, base_), 0);
    return n;
}

std::int64_t TemJournaledFile::PendingBytes() const {
    std::int64_t n = 0;
    for (const auto& [start, region] : pending_) n += static_cast<std::int64_t>(region.Size());
    return n;
}

void TemJournaledFile::Committed() {
    committed_ = base_;
    journaled_.clear();
    entered_ = false;
    spilled_ = false;
    appending_ = false;
    enterFailed_ = false;
}

// ---- TemTableJournal --------------------------------------------------------

TemTableJournal::TemTableJournal(std::string journalName, TemJournalStore store)
    : journalName_(std::move(journalName)), store_(std::move(store)) {}

TemTableJournal::~TemTableJournal() {
    CloseJournal();
    // Redo records stay: kept by the owner, or (a checkpoint failed) for the
    // next open to replay, or left by another journal (an open that only
    // reads found them in place).
    if (kept_ || redoEnd_ > 0) return;
    if (!opened_) {
        try {
            if (!store_.Exists(journalName_)) return;
            TAbstractFile* j = store_.Open(journalName_, false);
            std::uint8_t magic[sizeof kRedoMagic] = {};
            try {
                if (j->GetSize() >= static_cast<std::int32_t>(sizeof magic)) ReadAt(*j, 0, magic, sizeof magic);
            } catch (...) {
            }
            store_.Close(j);
            if (RedoLayout(magic) != 0) return;
        } catch (...) {
            return;
        }
    }
    // After a spill that no commit followed the journal is the way back to
    // the last commit: the next open rolls back with it.
    if (broken_.empty() && !spilled_) {
        try {
            if (store_.Exists(journalName_)) (emptied_ && store_.Discard ? store_.Discard : store_.Delete)(journalName_);
        } catch (...) {
        }
    }
}

void TemTableJournal::CloseJournal() noexcept {
    if (journal_ == nullptr) return;
    TAbstractFile* j = journal_;
    journal_ = nullptr;
    try {
        store_.Close(j);
    } catch (...) {
    }
}

TAbstractFile* TemTableJournal::Attach(TAbstractFile* inner, std::uint8_t fileNo) {
    if (inner == nullptr) return nullptr;
    files_.push_back(std::make_unique<TemJournaledFile>(inner, fileNo));
    files_.back()->owner_ = this;
    return files_.back().get();
}

TAbstractFile* TemTableJournal::Detach(TAbstractFile* file) {
    for (auto it = files_.begin(); it != files_.end(); ++it) {
        if (it->get() != file) continue;
        TAbstractFile* inner = (*it)->Inner();
        // The file's changes since the last checkpoint are flushed while the
        // journal can still redo them.
        if (redoEnd_ > 0 && !kept_) {
            try {
                Checkpoint();
            } catch (const std::exception& e) {
                if (broken_.empty())
                    broken_ = std::string(e.what()) + ": the table must be opened again to complete its saves";
            }
        }
        // What a spill wrote is made durable while the journal can still
        // roll it back: the next commit empties the journal without this file.
        if ((*it)->spilled_) {
            try {
                FlushFile(*inner);
            } catch (const std::exception& e) {
                if (broken_.empty())
                    broken_ = std::string(e.what()) + ": the table must be opened again to roll the change back";
            }
        }
        files_.erase(it);
        return inner;
    }
    return file;
}

bool TemTableJournal::Pending() const {
    return std::any_of(files_.begin(), files_.end(), [](const auto& f) { return f->Changed(); });
}

void TemTableJournal::Discard() {
    for (auto& f : files_) f->Forget();
}

void TemTableJournal::Commit() { Save(true); }

void TemTableJournal::Spill() {
    // While the next commit can go through a redo record, changes that wait
    // in memory cost nothing until then, and that record holds only the
    // bytes they change; a spill would journal every region they replace
    // and flush the journal now. They are written out only when their
    // memory passes the bound, or when they append more than a redo record
    // takes (a spill of appended bytes needs no image, and the memory they
    // would hold is better left to the log).
    if (redoAllowed_ && !spilled_ && journalEnd_ == 0) {
        std::int64_t held = 0;
        std::int64_t appended = 0;
        for (const auto& f : files_) {
            held += f->PendingBytes();
            appended += f->AppendedBytes();
        }
        if (held <= kHeldPending && appended <= kRedoAppend) return;
    }
    Save(false);
}

void TemTableJournal::WriteImage(std::uint8_t* image, std::size_t size) {
    std::memcpy(image, kMagic, sizeof kMagic);
    const std::size_t body = size - kHeaderSize;
    rtl::PutLE32(image + 8, static_cast<std::uint32_t>(body));
    rtl::PutLE32(image + 12, CRC32(0, image + kHeaderSize, body));
    try {
        if (journal_ == nullptr) journal_ = store_.Open(journalName_, true);
        opened_ = true;
        emptied_ = false;
        if (journalEnd_ == 0) SetSizeOf(*journal_, 0);
        WriteAt(*journal_, journalEnd_, image, static_cast<std::int64_t>(size));
        // The old bytes are on the device before any of them is overwritten.
        // (Creating the journal synced its folder entry too.)
        FlushFile(*journal_);
    } catch (const std::exception& e) {
        // No table file was touched; an incomplete journal is dropped at the
        // next open, an empty one now. After a spill the images before this
        // one stay: an incomplete image after them is ignored, but one
        // left where the next image goes could be taken for part of it.
        try {
            if (journal_ != nullptr && journalEnd_ == 0) {
                TruncateJournal(*journal_);
                emptied_ = true;
            } else if (journal_ != nullptr) {
                SetSizeOf(*journal_, journalEnd_);
                FlushFile(*journal_);
            }
        } catch (const std::exception& again) {
            if (journalEnd_ > 0)
                broken_ = std::string(e.what()) + "; the journal could not be cut back (" + again.what() +
                          "): the table must be opened again to roll the change back";
        }
        Raise(e.what());
    }
    journalEnd_ += static_cast<std::int64_t>(size);
}

void TemTableJournal::DropRedoRecords() {
    if (redoEnd_ == 0) return;
    for (auto& f : files_) FlushFile(*f->Inner());
    redoEnd_ = 0;
    nextRecord_ = 0;
}

void TemTableJournal::Enter(TemJournaledFile& f) {
    // Pending changes go first (a spill, which enters every changed file):
    // bytes appended in place must follow the file's end.
    if (f.Changed()) Save(false);
    if (f.entered_) return;
    if (!broken_.empty()) Raise(broken_);
    // As at a commit that takes the rollback path.
    DropRedoRecords();
    // An image of the file's size alone: nothing it holds is overwritten.
    std::uint8_t image[kHeaderSize + 9];
    image[kHeaderSize] = f.FileNo();
    rtl::PutLE32(image + kHeaderSize + 1, static_cast<std::uint32_t>(f.committed_));
    rtl::PutLE32(image + kHeaderSize + 5, 0);
    WriteImage(image, sizeof image);
    f.Journaled({});
    // The journal is the way back to the last commit until the next one.
    spilled_ = true;
}

void TemTableJournal::Save(bool durable) {
    std::vector<TemJournaledFile*> changed;
    for (auto& f : files_)
        if (f->Changed()) changed.push_back(f.get());
    if (changed.empty() && !(durable && spilled_)) return;
    if (!broken_.empty()) Raise(broken_);
    if (durable && redoAllowed_ && !spilled_ && journalEnd_ == 0) {
        std::int64_t appended = 0;
        for (TemJournaledFile* f : changed) appended += f->AppendedBytes();
        if (appended <= kRedoAppend) {
            CommitRedo(changed);
            return;
        }
    }
    DropRedoRecords();
    const bool spilledBefore = spilled_;

    // 1. The before-images the journal does not hold yet, kept and checked
    // in the journal, after the images spills added since the last commit.
    // They are read from the files straight into their places in the
    // journal's image, whose memory serves commit after commit: no buffer
    // per region, and no second copy.
    std::vector<TemJournaledFile*> entered;
    std::vector<Ranges> regions;
    std::size_t total = kHeaderSize;
    for (TemJournaledFile* f : changed) {
        Ranges r = f->OverwrittenRegions();
        if (f->entered_ && r.empty()) continue;
        total += 9;
        for (const auto& [start, end] : r) total += 8 + static_cast<std::size_t>(end - start);
        entered.push_back(f);
        regions.push_back(std::move(r));
    }
    std::vector<TSavedFile> saved(entered.size());
    if (!entered.empty()) {
        image_.Clear();
        SizeBuffer(image_, total);
        std::uint8_t* p = image_.Data() + kHeaderSize;
        auto put32 = [&p](std::uint32_t v) {
            rtl::PutLE32(p, v);
            p += 4;
        };
        // In a large image only the old bytes of the runs a change alters
        // are kept (an updated record's changed fields): the other bytes are
        // written again as they are. Bytes the file does not keep (cut off,
        // or past its new size) are kept whole. Each region's runs take no
        // more room than the region, and are moved down in place. A small
        // image keeps its regions whole: a header written again at every
        // spill then needs no image at the next one (nor its flush).
        const bool altersOnly = total - kHeaderSize > kAlteredFrom;
        std::vector<std::uint8_t> now;
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        for (std::size_t i = 0; i < entered.size(); ++i) {
            TemJournaledFile& f = *entered[i];
            TSavedFile& s = saved[i];
            s.FileNo = f.FileNo();
            s.OldSize = f.committed_;
            *p++ = s.FileNo;
            put32(static_cast<std::uint32_t>(s.OldSize));
            std::uint8_t* count = p;
            p += 4;
            s.Regions.reserve(regions[i].size());
            const std::int64_t kept = f.KeptBelow();
            Ranges altered;
            // Nearby regions are read with one call and cut out of it.
            const Ranges& overwritten = regions[i];
            ForEachSpan(overwritten, f.base_, [&](std::size_t first, std::size_t last) {
                const std::int64_t spanStart = overwritten[first].first;
                const std::uint8_t* span = nullptr;
                if (last > first + 1) {
                    const std::int64_t bytes = overwritten[last - 1].second - spanStart;
                    scratch_.Clear();
                    SizeBuffer(scratch_, static_cast<std::size_t>(bytes));
                    ReadAt(*f.Inner(), spanStart, scratch_.Data(), bytes);
                    span = scratch_.Data();
                }
                for (std::size_t k = first; k < last; ++k) {
                    const auto [start, end] = overwritten[k];
                    const std::int64_t length = end - start;
                    std::uint8_t* old = p + 8;
                    if (span != nullptr)
                        std::memcpy(old, span + (start - spanStart), static_cast<std::size_t>(length));
                    else
                        ReadAt(*f.Inner(), start, old, length);
                    now.assign(old, old + length);
                    const std::int64_t keptEnd = altersOnly ? std::clamp(kept, start, end) : start;
                    f.Overlay(start, now.data(), keptEnd - start);
                    for (std::int64_t b = keptEnd; b < end; ++b) now[b - start] = static_cast<std::uint8_t>(~old[b - start]);
                    ChangedRuns(now.data(), old, static_cast<std::size_t>(length), runs);
                    for (const auto& [from, to] : runs) {
                        const std::int64_t at = start + static_cast<std::int64_t>(from);
                        const std::size_t n = to - from;
                        std::memmove(p + 8, old + from, n);
                        put32(static_cast<std::uint32_t>(at));
                        put32(static_cast<std::uint32_t>(n));
                        s.Regions.push_back(TSavedRegion{at, p, n});
                        altered.emplace_back(at, at + static_cast<std::int64_t>(n));
                        p += n;
                    }
                }
            });
            rtl::PutLE32(count, static_cast<std::uint32_t>(altered.size()));
            regions[i] = std::move(altered);
        }
        total = static_cast<std::size_t>(p - image_.Data());
        image_.SetSize(total);
        WriteImage(image_.Data(), image_.Size());
        for (std::size_t i = 0; i < entered.size(); ++i) entered[i]->Journaled(regions[i]);
    }

    // 2. The changes in place. A commit flushes each file (also those only
    // a spill wrote) before the journal is emptied, or a crash then would
    // leave them half written and nothing to roll back with; in a store
    // that flushes all its files at once, one flush after the last file. A
    // spill flushes nothing. On failure without an earlier spill the
    // before-images go back; after one the journal rolls back at the next
    // open, and the changes stay pending for the next try.
    try {
        const bool once = store_.FlushesAtomically;
        for (TemJournaledFile* f : changed) f->Apply(durable && !once, scratch_);
        if (durable) {
            TemJournaledFile* last = changed.empty() ? nullptr : changed.back();
            for (auto& f : files_) {
                if (!f->spilled_ || f->Changed()) continue;
                if (!once) FlushFile(*f->Inner());
                last = f.get();
            }
            if (once && last != nullptr) FlushFile(*last->Inner());
        }
    } catch (const std::exception& e) {
        const std::string failure = e.what();
        if (spilledBefore) {
            for (TemJournaledFile* f : changed) f->spilled_ = true;  // may be partly written
            Raise(failure);
        }
        try {
            for (std::size_t i = 0; i < saved.size(); ++i) Restore(*entered[i]->Inner(), saved[i]);
            TruncateJournal(*journal_);
            emptied_ = true;
            journalEnd_ = 0;
            for (TemJournaledFile* f : changed) f->Committed();
        } catch (const std::exception& again) {
            broken_ = failure + "; the files could not be restored (" + again.what() +
                      "): the table must be opened again to roll the change back";
            Raise(broken_);
        }
        Raise(failure);
    }

    for (TemJournaledFile* f : changed) f->Settle();
    if (!durable) {
        // The next commit flushes what the spill wrote; started now, the
        // device writes it while the work goes on, not all at that flush.
        for (TemJournaledFile* f : changed) {
            f->Inner()->StartWriteback();
            f->spilled_ = true;
        }
        spilled_ = true;
        return;
    }

    // 3. Complete: the journal no longer describes anything to roll back.
    // Emptying it is flushed: a journal that came back after a crash would
    // roll the completed commit back.
    for (auto& f : files_) f->Committed();
    spilled_ = false;
    journalEnd_ = 0;
    if (journal_ != nullptr) TruncateJournal(*journal_);
    emptied_ = true;
}

void TemTableJournal::CommitRedo(const std::vector<TemJournaledFile*>& changed) {
    // 1. The record: per file its cut, its new size and its ranges, each
    // with the CRC-32 of the bytes it replaces per sector and the runs of
    // it whose bytes change. A run costs its header and bytes, and runs
    // closer than their header are one, so a range's runs take at most its
    // length and one header.
    std::size_t bound = kRedoHeader;
    for (TemJournaledFile* f : changed) {
        bound += 13;
        for (const auto& [start, region] : f->pending_) {
            if (region.Size() == 0) continue;
            const std::int64_t end = start + static_cast<std::int64_t>(region.Size());
            bound += 8 + static_cast<std::size_t>(LastSector(end) - FirstSector(start) + 1) * 4 + 4 + 8 + region.Size();
        }
    }
    image_.Clear();
    SizeBuffer(image_, bound);
    std::uint8_t* p = image_.Data() + kRedoHeader;
    auto put32 = [&p](std::uint32_t v) {
        rtl::PutLE32(p, v);
        p += 4;
    };
    std::vector<TemRecordedFile> recorded(changed.size());
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        TemJournaledFile* f = changed[i];
        // A file written again from its cut on keeps its bytes up to where
        // they are written again (or to its new size), as its in-place
        // writes do: its unchanged bytes need no record.
        const std::int64_t low = f->KeptBelow();
        recorded[i].Low = low;
        recorded[i].Written.reserve(f->pending_.size());
        *p++ = f->FileNo();
        put32(static_cast<std::uint32_t>(low));
        put32(static_cast<std::uint32_t>(f->size_));
        std::uint8_t* count = p;
        p += 4;
        std::uint32_t ranges = 0;
        // The replaced bytes are read a run of nearby ranges at a time.
        for (auto it = f->pending_.begin(); it != f->pending_.end();) {
            auto stop = std::next(it);
            std::int64_t runEnd = it->first + static_cast<std::int64_t>(it->second.Size());
            while (stop != f->pending_.end() && stop->first - runEnd <= kGatherGap &&
                   stop->first + static_cast<std::int64_t>(stop->second.Size()) - it->first <= kGatherSpan) {
                runEnd = stop->first + static_cast<std::int64_t>(stop->second.Size());
                ++stop;
            }
            const std::int64_t runStart = it->first;
            const std::int64_t bytes = runEnd - runStart;
            scratch_.Clear();
            SizeBuffer(scratch_, static_cast<std::size_t>(bytes));
            const std::int64_t stored = std::clamp<std::int64_t>(f->base_ - runStart, 0, bytes);
            ReadAt(*f->Inner(), runStart, scratch_.Data(), stored);
            std::memset(scratch_.Data() + stored, 0, static_cast<std::size_t>(bytes - stored));
            for (; it != stop; ++it) {
                const auto& [start, region] = *it;
                if (region.Size() == 0) {
                    recorded[i].Written.push_back(false);
                    continue;
                }
                const std::int64_t end = start + static_cast<std::int64_t>(region.Size());
                std::uint8_t* was = scratch_.Data() + (start - runStart);
                std::uint8_t* range = p;
                put32(static_cast<std::uint32_t>(start));
                put32(static_cast<std::uint32_t>(region.Size()));
                for (std::int64_t s = FirstSector(start); s <= LastSector(end); ++s) {
                    const std::int64_t from = std::max(start, s * kSector), to = std::min(end, (s + 1) * kSector);
                    put32(CRC32(0, scratch_.Data() + (from - runStart), static_cast<std::size_t>(to - from)));
                }
                // Past the cut the bytes the range leaves are zero.
                if (end > low) {
                    const std::int64_t zeroFrom = std::max(start, low);
                    std::memset(was + (zeroFrom - start), 0, static_cast<std::size_t>(end - zeroFrom));
                }
                ChangedRuns(region.Data(), was, region.Size(), runs);
                recorded[i].Written.push_back(!runs.empty());
                if (runs.empty()) {
                    p = range;  // nothing of it changes
                    continue;
                }
                put32(static_cast<std::uint32_t>(runs.size()));
                for (const auto& [from, to] : runs) {
                    put32(static_cast<std::uint32_t>(from));
                    put32(static_cast<std::uint32_t>(to - from));
                    std::memcpy(p, region.Data() + from, to - from);
                    p += to - from;
                }
                ++ranges;
            }
        }
        rtl::PutLE32(count, ranges);
    }
    const std::size_t total = static_cast<std::size_t>(p - image_.Data());
    image_.SetSize(total);
    const bool fresh = redoEnd_ == 0;
    const std::uint64_t generation = fresh ? NewGeneration() : generation_;
    const std::uint64_t number = fresh ? 0 : nextRecord_;
    std::uint8_t* h = image_.Data();
    std::memcpy(h, kRedoMagic, sizeof kRedoMagic);
    rtl::PutLE64(h + 8, generation);
    rtl::PutLE64(h + 16, number);
    const std::size_t body = total - kRedoHeader;
    rtl::PutLE32(h + 24, static_cast<std::uint32_t>(body));
    rtl::PutLE32(h + 28, RedoCrc(h, body));

    // 2. The record is on the device: the commit is durable.
    try {
        if (journal_ == nullptr) journal_ = store_.Open(journalName_, true);
        opened_ = true;
        emptied_ = false;
        if (fresh) SetSizeOf(*journal_, 0);
        WriteAt(*journal_, redoEnd_, h, static_cast<std::int64_t>(total));
        FlushFile(*journal_);
    } catch (const std::exception& e) {
        // No table file was touched. The record must not stay where the next
        // one goes, nor count as written.
        try {
            if (journal_ != nullptr) {
                SetSizeOf(*journal_, redoEnd_);
                FlushFile(*journal_);
                if (fresh) emptied_ = true;
            }
        } catch (const std::exception& again) {
            broken_ = std::string(e.what()) + "; the journal could not be cut back (" + again.what() +
                      "): the table must be opened again";
        }
        Raise(e.what());
    }
    generation_ = generation;
    nextRecord_ = number + 1;
    redoEnd_ += static_cast<std::int64_t>(total);

    // 3. The changes in place, unflushed: should this fail, the next open
    // replays the record.
    try {
        for (std::size_t i = 0; i < changed.size(); ++i) changed[i]->ApplyRecorded(recorded[i], scratch_);
    } catch (const std::exception& e) {
        broken_ = std::string(e.what()) + ": the table must be opened again to complete the save";
        Raise(broken_);
    }
    // No writeback is started here: it would hold up the next changes of
    // the same pages (a cut waits for it), while the checkpoint comes late.
    for (TemJournaledFile* f : changed) {
        f->Settle();
        f->Committed();
    }
    if (redoEnd_ > kRedoLimit || nextRecord_ >= kRedoRecords) {
        // The commit is durable all the same; a failed checkpoint is tried
        // again after the next one.
        try {
            Checkpoint();
        } catch (const std::exception&) {
        }
    }
}

void TemTableJournal::Checkpoint() {
    if (redoEnd_ == 0) return;
    for (auto& f : files_) FlushFile(*f->Inner());
    TruncateJournal(*journal_);
    redoEnd_ = 0;
    nextRecord_ = 0;
    emptied_ = true;
}

TemRedoState TemTableJournal::Keep() {
    kept_ = true;
    if (redoEnd_ > 0)
        for (auto& f : files_) f->Inner()->LeaveUnflushed();
    return TemRedoState{generation_, nextRecord_, redoEnd_};
}

bool TemTableJournal::Continue(const TemRedoState& state) {
    if (journal_ != nullptr || redoEnd_ > 0 || !store_.Exists(journalName_)) return false;
    TAbstractFile* j = store_.Open(journalName_, false);
    bool same = false;
    try {
        same = HoldsRedoOf(*j, state);
    } catch (const std::exception&) {
        same = false;
    }
    if (!same) {
        store_.Close(j);
        return false;
    }
    journal_ = j;
    opened_ = true;
    generation_ = state.Generation;
    nextRecord_ = state.Next;
    redoEnd_ = state.End;
    emptied_ = false;
    return true;
}

bool emCheckpointRedoJournal(const std::string& journalName, const TemJournalStore& store,
                             const std::function<std::string(std::uint8_t)>& fileName, const TemRedoState& state) {
    if (!store.Exists(journalName)) return false;
    {
        TAbstractFile* j = store.Open(journalName, false);
        bool same = false;
        try {
            same = HoldsRedoOf(*j, state);
        } catch (...) {
            store.Close(j);
            throw;
        }
        store.Close(j);
        if (!same) return false;
    }
    {
        TOpenFiles files(store);
        for (std::uint8_t no = 0; no < 4; ++no) {
            if (!store.Exists(fileName(no))) continue;
            files[no] = store.Open(fileName(no), false);
            FlushFile(*files[no]);
        }
    }
    DropJournal(journalName, store, true);
    return true;
}

// ---- recovery ---------------------------------------------------------------

void emRecoverTableJournal(const std::string& journalName, const TemJournalStore& store,
                           const std::function<std::string(std::uint8_t)>& fileName, bool readOnly) {
    if (!store.Exists(journalName)) return;
    std::vector<std::uint8_t> image;
    {
        TAbstractFile* j = store.Open(journalName, false);
        try {
            const std::int32_t size = j->GetSize();
            image.resize(static_cast<std::size_t>(std::max(size, 0)));
            ReadAt(*j, 0, image.data(), size);
        } catch (...) {
            store.Close(j);
            throw;
        }
        store.Close(j);
    }
    if (image.size() >= sizeof kRedoMagic && RedoLayout(image.data()) != 0) {
        RecoverRedo(journalName, store, fileName, readOnly, image);
        return;
    }
    std::vector<TSavedFile> saved;
    if (DecodeJournal(image, saved)) {
        if (readOnly)
            Raise("The table needs write access to roll back an interrupted save (" + journalName + ")");
        // Last image first: should a region be in two, the first one's bytes,
        // those of the last commit, are the ones left.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            const TSavedFile& s = *it;
            TAbstractFile* f = store.Open(fileName(s.FileNo), false);
            try {
                Restore(*f, s);
            } catch (...) {
                store.Close(f);
                throw;
            }
            store.Close(f);
        }
    } else if (readOnly) {
        return;  // nothing to roll back, and no right to delete
    }
    DropJournal(journalName, store);
}

}  // namespace ember
