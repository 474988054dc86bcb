#include "engine/ETblJournal.h"

#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"
#include "storage/ESFSEngine.h"
#include "storage/ETblJournalRecord.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

namespace ember {

namespace {

constexpr std::int64_t kMaxSize = std::numeric_limits<std::int32_t>::max();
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
// device starts on each piece while the next is copied (see WriteRegions).
constexpr std::int64_t kWritebackPiece = std::int64_t{4} << 20;
// A rollback image of more bytes than this keeps only the runs of them a
// change alters.
constexpr std::size_t kAlteredFrom = std::size_t{64} << 10;
// An emptied journal keeps blocks up to this size for the next records.
constexpr std::int64_t kKeptJournal = std::int64_t{2} << 20;

// Room for n bytes, or the size n, in a buffer that serves commit after
// commit. Large ones get whole large pages: fresh memory then costs a fault
// per 2 MB rather than one per 4 KB page, and the block is kept for the next
// one. Room that is only a bound on what a record will hold is reserved,
// not sized, and trimmed to what the record used once it is built.
void ReserveBuffer(rtl::TLargeBuffer& buffer, std::size_t n) {
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    if (n > buffer.Capacity()) buffer.Reserve(n >= kLargePage / 8 ? (n + kLargePage - 1) & ~(kLargePage - 1) : n);
}

void SizeBuffer(rtl::TLargeBuffer& buffer, std::size_t n) {
    ReserveBuffer(buffer, n);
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
    if (size > kMaxSize) Raise("cannot set the size of " + file.FileName() + ": " + rtl::IntToStr(size) + " bytes");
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

// A table file as the byte space the journal's records are read from and
// applied to: every failure raises, naming the file and the reason.
class TFileStorage final : public TESFSStorage {
public:
    explicit TFileStorage(TAbstractFile& file) : file_(file) {}
    std::int64_t GetSize() override { return std::max<std::int32_t>(file_.GetSize(), 0); }
    void SetSize(std::int64_t n) override { SetSizeOf(file_, n); }
    std::int32_t ReadAt(std::int64_t at, void* buffer, std::int32_t count) override {
        const std::int64_t n = std::clamp<std::int64_t>(GetSize() - at, 0, count);
        ember::ReadAt(file_, at, static_cast<std::uint8_t*>(buffer), n);
        return static_cast<std::int32_t>(n);
    }
    std::int32_t WriteAt(std::int64_t at, const void* buffer, std::int32_t count) override {
        if (at + count > kMaxSize + 1) Raise("cannot write " + file_.FileName() + " past 2 GB");
        ember::WriteAt(file_, at, static_cast<const std::uint8_t*>(buffer), count);
        return count;
    }
    void Flush() override { FlushFile(file_); }

private:
    TAbstractFile& file_;
};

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

}  // namespace

std::string emWriteFailure(const TAbstractFile& file, int error) { return file.FileName() + ": " + Reason(error); }

// ---- TemJournaledFile -------------------------------------------------------

TemJournaledFile::TemJournaledFile(TAbstractFile* inner, std::uint8_t fileNo)
    : TAbstractFile(nullptr, inner->FileName(), inner->ReadOnly(), inner->Exclusive()), inner_(inner), fileNo_(fileNo) {
    spare_.reserve(kSpareCount);  // keeping a buffer never allocates
    Forget();
    committed_ = base_;
}

void TemJournaledFile::Unrecorded(std::int64_t at, std::int64_t end) {
    if (owner_ != nullptr && owner_->held_) AddJournalRange(unrecorded_, at, end);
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
    unrecorded_.clear();
    unrecordedLow_ = recordedSize_ = size_;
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
    try {
        ViewBytes(pos_, static_cast<std::uint8_t*>(buffer), n);
    } catch (const std::exception&) {
        return -1;
    }
    pos_ += n;
    return static_cast<std::int32_t>(n);
}

std::int32_t TemJournaledFile::ReadPieces(const iovec* pieces, int count) {
    std::int64_t total = 0;
    for (int k = 0; k < count; ++k) total += static_cast<std::int64_t>(pieces[k].iov_len);
    const std::int64_t end = pos_ + total;
    bool stored = count > 0 && total > 0 && end <= size_ && end <= low_;
    if (stored) {
        auto it = pending_.lower_bound(end);
        stored = it == pending_.begin() ||
                 std::prev(it)->first + static_cast<std::int64_t>(std::prev(it)->second.Size()) <= pos_;
    }
    if (!stored) return TAbstractFile::ReadPieces(pieces, count);
    if (inner_->Seek(static_cast<std::int32_t>(pos_), soFromBeginning) != pos_) return -1;
    const std::int32_t n = inner_->ReadPieces(pieces, count);
    if (n > 0) pos_ += n;
    return n;
}

void TemJournaledFile::ViewBytes(std::int64_t at, std::uint8_t* out, std::int64_t n) {
    // Bytes of one pending region (what a statement record mostly holds).
    auto it = pending_.upper_bound(at);
    if (it != pending_.begin() && std::prev(it)->first + static_cast<std::int64_t>(std::prev(it)->second.Size()) >= at + n) {
        --it;
        std::memcpy(out, it->second.Data() + (at - it->first), static_cast<std::size_t>(n));
        return;
    }
    // What the stored file still holds, then zeros where a cut removed it.
    const std::int64_t stored = std::clamp<std::int64_t>(low_ - at, 0, n);
    ReadAt(*inner_, at, out, stored);
    std::memset(out + stored, 0, static_cast<std::size_t>(n - stored));
    Overlay(at, out, n);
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
    Unrecorded(pos_, pos_ + count);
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
    // A few bytes in a block of far more room (a record or two, flushed for
    // a statement) are copied: the block stays with the writer, which fills
    // it again, instead of waiting pending, its room with it, for the commit.
    if (count < kSpareFrom && block.Capacity() > 2 * count) return TAbstractFile::WriteTaking(block);
    // Put would join the block with a region it overlaps or touches: that
    // copy stays Put's.
    auto next = pending_.lower_bound(pos_);
    if (next != pending_.end() && next->first <= end) return TAbstractFile::WriteTaking(block);
    if (next != pending_.begin()) {
        const auto& [start, region] = *std::prev(next);
        if (start + static_cast<std::int64_t>(region.Size()) >= pos_) return TAbstractFile::WriteTaking(block);
    }
    pending_.emplace_hint(next, pos_, std::move(block));
    Unrecorded(pos_, end);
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
    unrecordedLow_ = std::min(unrecordedLow_, n);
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

void TemJournaledFile::ApplyChanged(std::int64_t low, const std::vector<bool>& written, rtl::TLargeBuffer& scratch) {
    if (low < base_) SetSizeOf(*inner_, low);
    Ranges ranges;
    std::vector<const rtl::TLargeBuffer*> regions;
    std::size_t k = 0;
    for (const auto& [start, region] : pending_) {
        if (k < written.size() && written[k]) {
            ranges.emplace_back(start, start + static_cast<std::int64_t>(region.Size()));
            regions.push_back(&region);
        }
        ++k;
    }
    // The bytes between the regions of a span lie below the cut and outside
    // every region that changes a byte: the file holds them as they are, so
    // writing them again changes no sector.
    WriteRegions(ranges, regions, low, false, scratch);
    if (inner_->GetSize() != size_) SetSizeOf(*inner_, size_);
}

void TemJournaledFile::Apply(bool flush, bool startWriteback, rtl::TLargeBuffer& scratch) {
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
    WriteRegions(ranges, regions, low_, startWriteback, scratch);
    if (inner_->GetSize() != size_) SetSizeOf(*inner_, size_);
    if (flush) FlushFile(*inner_);
}

void TemJournaledFile::Settle() {
    DropPending();
    base_ = low_ = size_;
    changed_ = false;
    unrecorded_.clear();
    unrecordedLow_ = recordedSize_ = size_;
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
    // Kept or held redo records, records a failed checkpoint left, a spill's
    // images and a broken save stay for a later open. A journal this one did
    // not open (an open that only reads found it) is not its to delete.
    const bool stays = kept_ || held_ || spilled_ || !broken_.empty() || Deferring();
    CloseJournal();
    if (stays || !opened_) return;
    try {
        // Empty and flushed: should its removal be lost, the next open drops it.
        if (store_.Exists(journalName_)) (store_.Discard ? store_.Discard : store_.Delete)(journalName_);
    } catch (...) {
    }
}

TJournalLog& TemTableJournal::Log(bool create) {
    if (!log_) {
        if (!create) Raise("the journal " + journalName_ + " is not open");
        journal_ = store_.Open(journalName_, true);
        opened_ = true;
        journalStorage_ = std::make_unique<TFileStorage>(*journal_);
        log_ = std::make_unique<TJournalLog>(*journalStorage_, journalName_, kKeptJournal);
    }
    return *log_;
}

void TemTableJournal::CloseJournal() noexcept {
    log_.reset();
    journalStorage_.reset();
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
        if ((Deferring() || held_) && !kept_) {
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

std::vector<TemJournaledFile*> TemTableJournal::ChangedFiles() const {
    std::vector<TemJournaledFile*> changed;
    for (const auto& f : files_)
        if (f->Changed()) changed.push_back(f.get());
    return changed;
}

void TemTableJournal::RefuseBroken() const {
    if (!broken_.empty()) Raise(broken_);
    if (log_ && !log_->Broken().empty()) Raise(log_->Broken() + ": the table must be opened again");
}

bool TemTableJournal::Deferring() const {
    return log_ && !log_->Empty() && log_->Kind() == TJournalKind::Redo;
}

void TemTableJournal::Commit() {
    const std::vector<TemJournaledFile*> changed = ChangedFiles();
    if (changed.empty() && !spilled_ && !held_) return;
    RefuseBroken();
    if (held_) return CommitHeld(true);
    std::int64_t appended = 0;
    for (TemJournaledFile* f : changed) appended += f->AppendedBytes();
    if (redoAllowed_ && !spilled_ && appended <= kRedoAppend) return CommitRedo(changed);
    CommitRollback(changed, true);
}

void TemTableJournal::CommitStatement() {
    if (!Pending()) return;
    RefuseBroken();
    // Statement records need a journal of redo records that no other
    // process reads beside the files.
    if (!redoAllowed_ || spilled_) return Commit();
    CommitHeld(false);
}

void TemTableJournal::Spill() {
    // While the next commit can go through a redo record, changes that wait
    // in memory cost nothing until then, and that record holds only the
    // bytes they change; a spill would journal every region they replace
    // and flush the journal now. They are written out only when their
    // memory passes the bound, or when they append more than a redo record
    // takes (a spill of appended bytes needs no image, and the memory they
    // would hold is better left to the log).
    if (redoAllowed_ && !spilled_) {
        std::int64_t held = 0;
        std::int64_t appended = 0;
        for (const auto& f : files_) {
            held += f->PendingBytes();
            appended += f->AppendedBytes();
        }
        if (held <= kHeldPending && appended <= kRedoAppend) return;
    }
    const std::vector<TemJournaledFile*> changed = ChangedFiles();
    if (changed.empty()) return;
    RefuseBroken();
    // Statement records cannot be followed by an image: what they hold is
    // committed instead.
    if (held_) return CommitHeld(true);
    CommitRollback(changed, false);
}

// ---- the redo path ----------------------------------------------------------

void TemTableJournal::CommitRedo(const std::vector<TemJournaledFile*>& changed) {
    // 1. The record of the changed bytes on the device: the commit is
    // durable from here on.
    std::vector<std::vector<bool>> written(changed.size());
    std::vector<std::int64_t> lows(changed.size());
    for (std::size_t i = 0; i < changed.size(); ++i) lows[i] = changed[i]->KeptBelow();
    const std::size_t size = RecordChanges(changed, written);
    Log(true).Append(image_, size, true);
    // 2. The changes in place, unflushed: should this fail, the next open
    // replays the record. No writeback is started here: it would hold up
    // the next changes of the same pages (a cut waits for it), while the
    // checkpoint comes late.
    try {
        for (std::size_t i = 0; i < changed.size(); ++i) changed[i]->ApplyChanged(lows[i], written[i], scratch_);
    } catch (const std::exception& e) {
        broken_ = std::string(e.what()) + ": the table must be opened again to complete the save";
        Raise(broken_);
    }
    for (TemJournaledFile* f : changed) {
        f->Settle();
        f->Committed();
    }
    // 3. A long journal is checkpointed. The commit is durable all the same;
    // a failed checkpoint is tried again after the next commit.
    if (log_->Length() > kRedoLimit) {
        try {
            Checkpoint();
        } catch (const std::exception&) {
        }
    }
}

std::size_t TemTableJournal::RecordChanges(const std::vector<TemJournaledFile*>& changed,
                                           std::vector<std::vector<bool>>& written) {
    // Per file its cut, its new size and the runs of bytes that change,
    // read against the file a run of nearby regions at a time. A run costs
    // its head and bytes, and runs closer than their head are one.
    std::size_t hint = kJournalHeaderSize;
    // The most bytes a run below spans: up to kGatherSpan, or one region.
    std::int64_t spread = 0;
    for (TemJournaledFile* f : changed) {
        hint += kJournalEntryHead;
        for (const auto& [start, region] : f->pending_) hint += kJournalRangeHead + region.Size();
        if (!f->pending_.empty()) {
            const auto& [last, region] = *f->pending_.rbegin();
            spread = std::max(spread, last + static_cast<std::int64_t>(region.Size()) - f->pending_.begin()->first);
        }
    }
    // The scratch memory first: reserved after the record's, it would find
    // the kept blocks moved into that, whose bound it seldom fills.
    scratch_.Clear();
    ReserveBuffer(scratch_, static_cast<std::size_t>(std::min(spread, kGatherSpan)));
    image_.Clear();
    ReserveBuffer(image_, hint);
    TJournalRecordBuilder record = Log(true).Begin(image_, TJournalKind::Redo);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        TemJournaledFile* f = changed[i];
        // A file written again from its cut on keeps its bytes up to where
        // they are written again (or to its new size), as its in-place
        // writes do: its unchanged bytes need no record.
        const std::int64_t low = f->KeptBelow();
        record.Entry(f->FileNo(), low, f->size_);
        written[i].reserve(f->pending_.size());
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
            // The bytes there now: the file's up to the cut, zeros after it.
            const std::int64_t stored = std::clamp<std::int64_t>(std::min(f->base_, low) - runStart, 0, bytes);
            ReadAt(*f->Inner(), runStart, scratch_.Data(), stored);
            std::memset(scratch_.Data() + stored, 0, static_cast<std::size_t>(bytes - stored));
            for (; it != stop; ++it) {
                const auto& [start, region] = *it;
                ChangedRuns(region.Data(), scratch_.Data() + (start - runStart), region.Size(), runs);
                written[i].push_back(!runs.empty());
                for (const auto& [from, to] : runs)
                    std::memcpy(record.Range(start + static_cast<std::int64_t>(from), static_cast<std::int64_t>(to - from)),
                                region.Data() + from, to - from);
            }
        }
    }
    const std::size_t size = record.Finish();
    // The bound (every pending byte) is far more than the changed bytes of
    // scattered records: the untouched rest would take the room of memory
    // that is of use among the kept blocks.
    image_.Trim();
    return size;
}

void TemTableJournal::CommitHeld(bool durable) {
    const std::vector<TemJournaledFile*> changed = ChangedFiles();
    // 1. A record of what was written since the last one: flushed for a
    // commit, not for a statement (the process may end, the system keeps it).
    const std::size_t size = RecordWritten(changed);
    TJournalLog& log = Log(true);
    if (size > 0) {
        log.Append(image_, size, durable);
        for (TemJournaledFile* f : changed) {
            f->unrecorded_.clear();
            f->unrecordedLow_ = f->recordedSize_ = f->size_;
        }
        // The records hold every byte the changes hold in memory (some more
        // than once): their sum bounds that memory at no cost per statement.
        heldBytes_ = held_ ? heldBytes_ + static_cast<std::int64_t>(size) : static_cast<std::int64_t>(size);
        held_ = true;
    } else if (durable) {
        log.Sync();
    }
    if (!durable) {
        if (heldBytes_ <= kHeldPending && log.Length() <= kRedoLimit) return;
        log.Sync();
    }
    // 2. In place, unflushed: should this fail, the next open replays the
    // records.
    try {
        for (TemJournaledFile* f : changed) f->Apply(false, false, scratch_);
    } catch (const std::exception& e) {
        broken_ = std::string(e.what()) + ": the table must be opened again to complete the save";
        Raise(broken_);
    }
    for (TemJournaledFile* f : changed) {
        f->Settle();
        f->Committed();
    }
    held_ = false;
    if (log.Length() > kRedoLimit) {
        try {
            Checkpoint();
        } catch (const std::exception&) {
        }
    }
}

std::size_t TemTableJournal::RecordWritten(const std::vector<TemJournaledFile*>& changed) {
    // Before the first record every pending region is new; after it, what
    // each file noted as written since the last one.
    image_.Clear();
    TJournalRecordBuilder record = Log(true).Begin(image_, TJournalKind::Redo);
    bool any = false;
    for (TemJournaledFile* f : changed) {
        Ranges written;
        if (held_) {
            for (const auto& [start, end] : f->unrecorded_)
                if (start < f->size_) written.emplace_back(start, std::min(end, f->size_));
        } else {
            for (const auto& [start, region] : f->pending_)
                if (region.Size() > 0) written.emplace_back(start, start + static_cast<std::int64_t>(region.Size()));
        }
        const std::int64_t cut = held_ ? f->unrecordedLow_ : f->low_;
        if (written.empty() && cut >= f->recordedSize_ && f->size_ == f->recordedSize_) continue;
        record.Entry(f->FileNo(), cut, f->size_);
        for (const auto& [start, end] : written) f->ViewBytes(start, record.Range(start, end - start), end - start);
        any = true;
    }
    return any ? record.Finish() : 0;
}

// ---- the rollback path ------------------------------------------------------

void TemTableJournal::CommitRollback(const std::vector<TemJournaledFile*>& changed, bool durable) {
    DropRedoRecords();
    const bool spilledBefore = spilled_;
    // 1. The before-images the journal does not hold yet, after the images
    // spills added since the last commit, on the device.
    const std::size_t image = ImageOverwritten(changed);
    // 2. The changes in place.
    ApplyOrRestore(changed, image, durable, spilledBefore);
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
    // 3. Complete.
    Complete();
}

std::size_t TemTableJournal::ImageOverwritten(const std::vector<TemJournaledFile*>& changed) {
    std::vector<TemJournaledFile*> entered;
    std::vector<Ranges> regions;
    std::size_t total = kJournalHeaderSize;
    for (TemJournaledFile* f : changed) {
        Ranges r = f->OverwrittenRegions();
        if (f->entered_ && r.empty()) continue;
        total += kJournalEntryHead;
        for (const auto& [start, end] : r) total += kJournalRangeHead + static_cast<std::size_t>(end - start);
        entered.push_back(f);
        regions.push_back(std::move(r));
    }
    if (entered.empty()) return 0;
    image_.Clear();
    ReserveBuffer(image_, total);
    TJournalRecordBuilder record = Log(true).Begin(image_, TJournalKind::Image);
    // In a large image only the old bytes of the runs a change alters are
    // kept (an updated record's changed fields): the other bytes are written
    // again as they are. Bytes the file does not keep (cut off, or past its
    // new size) are kept whole. A small image keeps its regions whole: a
    // header written again at every spill then needs no image at the next
    // one (nor its flush).
    const bool altersOnly = total - kJournalHeaderSize > kAlteredFrom;
    std::vector<std::uint8_t> now;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < entered.size(); ++i) {
        TemJournaledFile& f = *entered[i];
        record.Entry(f.FileNo(), f.committed_, f.committed_);
        const std::int64_t kept = f.KeptBelow();
        const Ranges& overwritten = regions[i];
        Ranges altered;
        // Nearby regions are read with one call and cut out of it.
        ForEachSpan(overwritten, f.base_, [&](std::size_t first, std::size_t last) {
            const std::int64_t spanStart = overwritten[first].first;
            scratch_.Clear();
            SizeBuffer(scratch_, static_cast<std::size_t>(overwritten[last - 1].second - spanStart));
            ReadAt(*f.Inner(), spanStart, scratch_.Data(), overwritten[last - 1].second - spanStart);
            for (std::size_t k = first; k < last; ++k) {
                const auto [start, end] = overwritten[k];
                const std::uint8_t* old = scratch_.Data() + (start - spanStart);
                now.assign(old, old + (end - start));
                const std::int64_t keptEnd = altersOnly ? std::clamp(kept, start, end) : start;
                f.Overlay(start, now.data(), keptEnd - start);
                for (std::int64_t b = keptEnd; b < end; ++b) now[b - start] = static_cast<std::uint8_t>(~old[b - start]);
                ChangedRuns(now.data(), old, now.size(), runs);
                for (const auto& [from, to] : runs) {
                    const std::int64_t at = start + static_cast<std::int64_t>(from);
                    std::memcpy(record.Range(at, static_cast<std::int64_t>(to - from)), old + from, to - from);
                    altered.emplace_back(at, at + static_cast<std::int64_t>(to - from));
                }
            }
        });
        regions[i] = std::move(altered);
    }
    const std::size_t size = record.Finish();
    image_.Trim();
    Log(true).Append(image_, size, true);
    for (std::size_t i = 0; i < entered.size(); ++i) entered[i]->Journaled(regions[i]);
    return size;
}

void TemTableJournal::ApplyOrRestore(const std::vector<TemJournaledFile*>& changed, std::size_t image, bool durable,
                                     bool spilledBefore) {
    // A commit flushes each file (also those only a spill wrote) before the
    // journal is emptied, or a crash then would leave them half written and
    // nothing to roll back with. A spill flushes nothing. On failure without
    // an earlier spill the before-images go back; after one the journal
    // rolls back at the next open, and the changes stay pending.
    try {
        for (TemJournaledFile* f : changed) f->Apply(durable, true, scratch_);
        if (durable)
            for (auto& f : files_)
                if (f->spilled_ && !f->Changed()) FlushFile(*f->Inner());
    } catch (const std::exception& e) {
        const std::string failure = e.what();
        if (spilledBefore) {
            for (TemJournaledFile* f : changed) f->spilled_ = true;  // may be partly written
            Raise(failure);
        }
        try {
            Restore(image);
            log_->Clear(true);
            for (TemJournaledFile* f : changed) f->Committed();
        } catch (const std::exception& again) {
            broken_ = failure + "; the files could not be restored (" + again.what() +
                      "): the table must be opened again to roll the change back";
            Raise(broken_);
        }
        Raise(failure);
    }
}

void TemTableJournal::Restore(std::size_t image) {
    TJournalHeader header;
    std::vector<TJournalEntry> entries;
    if (image == 0 || !DecodeJournalRecord(image_.Data(), image, header, entries)) return;
    for (const TJournalEntry& e : entries)
        for (auto& f : files_)
            if (f->FileNo() == e.File) {
                TFileStorage file(*f->Inner());
                ApplyJournalEntry(file, e, f->FileName());
                FlushFile(*f->Inner());
            }
}

void TemTableJournal::Complete() {
    // The journal no longer describes anything to roll back. Emptying it is
    // flushed: a journal that came back after a crash would roll the
    // completed commit back.
    for (auto& f : files_) f->Committed();
    spilled_ = false;
    if (log_) log_->Clear(true);
}

void TemTableJournal::DropRedoRecords() {
    if (!Deferring()) return;
    // The redo records need no flushed cut of their own: the image written
    // over them from the journal's start replaces them (a crash before
    // leaves records whose changes are all in the flushed files).
    for (auto& f : files_) FlushFile(*f->Inner());
    log_->Clear(false);
}

void TemTableJournal::Enter(TemJournaledFile& f) {
    RefuseBroken();
    // Held changes are committed, and pending ones spilled (which enters
    // every changed file): bytes appended in place must follow the file's end.
    if (held_) CommitHeld(true);
    if (f.Changed()) CommitRollback(ChangedFiles(), false);
    if (f.entered_) return;
    // As at a commit that takes the rollback path.
    DropRedoRecords();
    // An image of the file's size alone: nothing it holds is overwritten.
    image_.Clear();
    TJournalRecordBuilder record = Log(true).Begin(image_, TJournalKind::Image);
    record.Entry(f.FileNo(), f.committed_, f.committed_);
    log_->Append(image_, record.Finish(), true);
    f.Journaled({});
    // The journal is the way back to the last commit until the next one.
    spilled_ = true;
}

// ---- checkpoints ------------------------------------------------------------

void TemTableJournal::Checkpoint() {
    if (held_) CommitHeld(true);
    if (!Deferring()) return;
    for (auto& f : files_) FlushFile(*f->Inner());
    log_->Clear(true);
}

bool TemTableJournal::Keep(TemRedoState& state) {
    if (held_ || !Deferring()) return false;
    kept_ = true;
    for (auto& f : files_) f->Inner()->LeaveUnflushed();
    state = TemRedoState{log_->Generation(), log_->Next(), log_->Length()};
    return true;
}

namespace {
// Whether journal is the journal of redo records that state describes: its
// generation (drawn at random) at its start, and at least its length.
bool HoldsRedoOf(TAbstractFile& journal, const TemRedoState& state) {
    if (state.End < static_cast<std::int64_t>(kJournalHeaderSize) || journal.GetSize() < state.End) return false;
    std::uint8_t h[kJournalHeaderSize];
    ReadAt(journal, 0, h, static_cast<std::int64_t>(kJournalHeaderSize));
    TJournalHeader header;
    return DecodeJournalHeader(h, header) && header.Kind == TJournalKind::Redo && header.Generation == state.Generation;
}
}  // namespace

bool TemTableJournal::Continue(const TemRedoState& state) {
    if (journal_ != nullptr || !store_.Exists(journalName_)) return false;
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
    journalStorage_ = std::make_unique<TFileStorage>(*journal_);
    log_ = std::make_unique<TJournalLog>(*journalStorage_, journalName_, kKeptJournal);
    log_->Adopt(TJournalKind::Redo, state.Generation, state.Next, state.End);
    return true;
}

// ---- recovery ---------------------------------------------------------------

namespace {

// Empties and deletes a journal (lazy: the removal of an emptied journal
// need not be durable).
void DropJournal(const std::string& journalName, const TemJournalStore& store, bool lazy = false) {
    TAbstractFile* j = store.Open(journalName, false);
    try {
        TFileStorage journal(*j);
        WriteJournalZeros(journal, journalName);
        FlushFile(*j);
    } catch (...) {
        store.Close(j);
        throw;
    }
    store.Close(j);
    (lazy && store.Discard ? store.Discard : store.Delete)(journalName);
}

// Calls part(from, to) for each piece of [a, b) outside covered (false
// stops it), then adds [a, b) to covered.
template <class Part>
bool EachUncovered(std::map<std::int64_t, std::int64_t>& covered, std::int64_t a, std::int64_t b, Part part) {
    std::int64_t p = a;
    auto it = covered.upper_bound(a);
    if (it != covered.begin() && std::prev(it)->second > a) --it;
    for (; p < b; ++it) {
        const std::int64_t next = it == covered.end() ? b : std::min(b, it->first);
        if (p < next && !part(p, next)) return false;
        if (it == covered.end()) break;
        p = std::max(p, it->second);
    }
    AddJournalRange(covered, a, b);
    return true;
}

// Whether file holds every byte and the size that a redo chain's entries
// for file number no leave: the last record to write a byte decides it, and
// a cut leaves zeros where no later range writes.
bool FileHolds(TAbstractFile& file, std::uint8_t no, const std::vector<TJournalRecord>& chain) {
    std::int64_t size = -1;
    std::map<std::int64_t, std::int64_t> covered;
    std::vector<std::uint8_t> disk;
    auto matches = [&](std::int64_t from, std::int64_t to, const std::uint8_t* expected) {
        disk.resize(static_cast<std::size_t>(to - from));
        ReadAt(file, from, disk.data(), to - from);
        return expected != nullptr ? std::memcmp(disk.data(), expected, disk.size()) == 0
                                   : std::all_of(disk.begin(), disk.end(), [](std::uint8_t v) { return v == 0; });
    };
    for (auto r = chain.rbegin(); r != chain.rend(); ++r) {
        for (const TJournalEntry& e : r->Entries) {
            if (e.File != no) continue;
            if (size < 0) {
                size = e.Size;
                if (std::max<std::int32_t>(file.GetSize(), 0) != size) return false;
            }
            for (const TJournalRange& range : e.Ranges) {
                const std::int64_t end = std::min(range.Offset + range.Count, size);
                if (range.Offset < end && !EachUncovered(covered, range.Offset, end, [&](std::int64_t a, std::int64_t b) {
                        return matches(a, b, range.Bytes + (a - range.Offset));
                    }))
                    return false;
            }
            if (e.Cut < size &&
                !EachUncovered(covered, e.Cut, size, [&](std::int64_t a, std::int64_t b) { return matches(a, b, nullptr); }))
                return false;
        }
    }
    return true;
}

std::string KeptJournal(const std::string& table, const std::string& journalName, const std::string& why) {
    return "TEmberDataManager.OpenFiles - table \"" + table + "\" cannot be opened: its save that a crash " +
           "interrupted cannot be completed (" + why + "). Its journal " + journalName + " is kept for a later attempt.";
}

}  // namespace

void emRecoverTableJournal(const std::string& journalName, const TemJournalStore& store,
                           const std::function<std::string(std::uint8_t)>& fileName, bool readOnly,
                           const std::string& table) {
    if (!store.Exists(journalName)) return;
    std::vector<TJournalRecord> chain;
    {
        TAbstractFile* j = store.Open(journalName, false);
        try {
            TFileStorage journal(*j);
            chain = ReadJournalChain(journal);
        } catch (const std::exception& e) {
            store.Close(j);
            throw ETblJournalKept(KeptJournal(table, journalName, e.what()));
        }
        store.Close(j);
    }
    if (chain.empty()) {
        // Empty, or cut short before its first record was complete: nothing
        // was written to the files after it.
        if (!readOnly) DropJournal(journalName, store);
        return;
    }
    bool named[4] = {};
    {
        TOpenFiles files(store);
        for (const TJournalRecord& r : chain)
            for (const TJournalEntry& e : r.Entries) {
                if (e.File > emJournalBdf) throw ETblJournalKept(KeptJournal(table, journalName, "it names no table file"));
                named[e.File] = true;
            }
        for (std::uint8_t no = 0; no < 4; ++no) {
            if (!named[no] || store.Exists(fileName(no))) continue;
            // An index file that is gone is made anew, its arrays built from
            // the records: its changes are not needed. Any other is.
            if (no != emJournalIdx)
                throw ETblJournalKept(KeptJournal(table, journalName, fileName(no) + " is missing"));
            named[no] = false;
            for (TJournalRecord& r : chain)
                std::erase_if(r.Entries, [](const TJournalEntry& e) { return e.File == emJournalIdx; });
        }
        for (std::uint8_t no = 0; no < 4; ++no)
            if (named[no]) files[no] = store.Open(fileName(no), false);
        if (readOnly) {
            // Files that hold every change already are read as they are.
            bool holds = chain.front().Header.Kind == TJournalKind::Redo;
            for (std::uint8_t no = 0; no < 4 && holds; ++no) holds = !named[no] || FileHolds(*files[no], no, chain);
            if (holds) return;
            throw ETblJournalKept(KeptJournal(table, journalName, "it needs write access"));
        }
        try {
            std::unique_ptr<TFileStorage> storage[4];
            for (std::uint8_t no = 0; no < 4; ++no)
                if (named[no]) storage[no] = std::make_unique<TFileStorage>(*files[no]);
            ApplyJournalChain(chain, [&](std::uint8_t no) -> TESFSStorage& { return *storage[no]; });
            // The changes are on the device before the journal goes.
            for (std::uint8_t no = 0; no < 4; ++no)
                if (named[no]) FlushFile(*files[no]);
        } catch (const std::exception& e) {
            throw ETblJournalKept(KeptJournal(table, journalName, e.what()));
        }
    }
    DropJournal(journalName, store);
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

}  // namespace ember
