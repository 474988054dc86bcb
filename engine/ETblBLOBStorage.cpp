#include "engine/ETblBLOBStorage.h"

#include "engine/ETblBufferLog.h"
#include "engine/ETblByteOrder.h"
#include "engine/ETblJournal.h"
#include "engine/EmberTable.h"
#include "platform/ByteOrder.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "storage/ETblCipher.h"
#include "storage/ETblFileManage.h"
#include "storage/ETblHash.h"
#include "storage/ETblZLIB.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

namespace ember {

namespace {

using byteorder::GetDouble;
using byteorder::GetInt32;
using byteorder::PutDouble;
using byteorder::PutInt32;

constexpr std::int64_t kMaxFilePosition = std::numeric_limits<std::int32_t>::max();
// Largest value accepted: the .bdf is a 32-bit file and the compressors work
// on 32-bit sizes with some headroom.
constexpr std::int64_t kMaxValueSize = std::int64_t{1} << 30;
// Deflate turns at most 1032 bytes into one byte; a .bif that announces more
// than that is damaged, and the announced size is allocated before inflating.
constexpr std::int64_t kMaxInflateRatio = 1032;
// The largest buffer a value is read into that is kept for the next value.
constexpr std::size_t kScratchKept = TemBuffersArray::kArenaPieceMax;
// Characters of the CRC text kept in a header (the text has 8).
constexpr std::size_t kCrcTextLength = 12;
// A log holding this many bytes after a value was added is written out:
// values appended in bulk then go straight to the BLOB data file, more than
// a redo record takes (see TemJournaledFile::ExpectWrites), and the log's
// memory, kept, takes the next ones instead of fresh memory for all of them.
constexpr std::int64_t kBulkLogBytes = std::int64_t{6} << 20;
static_assert(kBulkLogBytes > TemTableJournal::kRedoAppend);

[[noreturn]] void Raise(const std::string& text) { throw rtl::Exception(text); }

std::string Str(std::int64_t v) { return rtl::IntToStr(v); }

std::string FileNameOf(const TAbstractFile* file) { return file ? file->FileName() : std::string("(none)"); }

// The CRC-32 of the bytes as Base64 text, cut to the header's 12 characters.
std::string CrcText(const std::uint8_t* data, std::size_t size) {
    std::string text = THash::CalcBuffer(THash_CRC32::Class(), data, size);
    if (text.size() > kCrcTextLength) text.resize(kCrcTextLength);
    return text;
}

void PutHeader(std::string& out, const BLOBHeaderType& h) {
    PutInt32(out, h.PartCount);
    PutInt32(out, h.PartsOffset);
    PutInt32(out, h.StoredSize);
    PutInt32(out, h.UncompressedSize);
    out.append(reinterpret_cast<const char*>(h.Crc), sizeof h.Crc);
}

void PutPart(std::string& out, const BLOBPartType& p) {
    PutInt32(out, p.FirstBlock);
    PutInt32(out, p.BlockCount);
}

constexpr char kChangesMagic[4] = {'E', 'm', 'B', 'L'};
// An entry whose free lists keep runs of the ones before it.
constexpr char kTailsMagic[4] = {'E', 'm', 'B', 'K'};
constexpr std::size_t kChangesHead = 12;  // magic, payload length, CRC-32
// Entries after a stream stay below this share of the directory's size
// (and at least 64 KB); past it the statement writes the directory whole.
constexpr std::int64_t kMinAppended = std::int64_t{64} << 10;

void PutRuns(std::string& out, const std::vector<BLOBPartType>& runs) {
    PutInt32(out, static_cast<std::int32_t>(runs.size()));
    for (const BLOBPartType& r : runs) PutPart(out, r);
}

// A reader over a payload that says false once anything is out of range.
struct TChangesReader {
    const std::uint8_t* p;
    std::size_t left;
    std::int64_t maxBlocks;
    bool Int(std::int32_t& v) {
        if (left < 4) return false;
        v = static_cast<std::int32_t>(rtl::GetLE32(p));
        p += 4;
        left -= 4;
        return true;
    }
    bool Count(std::int32_t& n, std::size_t each) {
        return Int(n) && n >= 0 && static_cast<std::size_t>(n) <= left / each;
    }
    bool Runs(std::vector<BLOBPartType>& runs, std::int32_t n) {
        runs.resize(static_cast<std::size_t>(n));
        for (BLOBPartType& r : runs)
            if (!Int(r.FirstBlock) || !Int(r.BlockCount) || r.FirstBlock < 0 || r.BlockCount < 1 ||
                std::int64_t{r.FirstBlock} + r.BlockCount > maxBlocks)
                return false;
        return true;
    }
    bool List(std::vector<BLOBPartType>& runs) {
        std::int32_t n = 0;
        return Count(n, emBLOBPartSize) && Runs(runs, n);
    }
};

}  // namespace

std::string EncodeDirectoryChanges(const TemDirectoryChanges& changes) {
    std::string body;
    const bool tails = changes.FreeKept != 0 || changes.PendingKept != 0;
    PutInt32(body, changes.RecordCount);
    PutInt32(body, changes.NextBlock);
    if (tails) {
        PutInt32(body, changes.FreeKept);
        PutInt32(body, changes.PendingKept);
    }
    PutRuns(body, changes.Free);
    PutRuns(body, changes.Pending);
    PutInt32(body, static_cast<std::int32_t>(changes.Records.size()));
    for (const TemDirectoryChanges::TRecord& r : changes.Records) {
        PutInt32(body, r.RecNo);
        for (std::size_t f = 0; f < r.Headers.size(); ++f) {
            BLOBHeaderType h = r.Headers[f];
            h.PartCount = static_cast<std::int32_t>(r.Runs[f].size());
            h.PartsOffset = 0;
            PutHeader(body, h);
            for (const BLOBPartType& run : r.Runs[f]) PutPart(body, run);
        }
    }
    std::string entry(tails ? kTailsMagic : kChangesMagic, sizeof kChangesMagic);
    PutInt32(entry, static_cast<std::int32_t>(body.size()));
    PutInt32(entry, static_cast<std::int32_t>(CRC32(0, body.data(), body.size())));
    return entry + body;
}

bool DecodeDirectoryChanges(const std::uint8_t* bytes, std::size_t size, std::int32_t fields,
                            std::int64_t maxBlocks, TemDirectoryChanges& out, std::size_t& used) {
    if (size < kChangesHead || fields < 1) return false;
    const bool tails = std::memcmp(bytes, kTailsMagic, sizeof kTailsMagic) == 0;
    if (!tails && std::memcmp(bytes, kChangesMagic, sizeof kChangesMagic) != 0) return false;
    const std::uint32_t length = rtl::GetLE32(bytes + 4);
    if (length > size - kChangesHead || rtl::GetLE32(bytes + 8) != CRC32(0, bytes + kChangesHead, length))
        return false;
    TChangesReader in{bytes + kChangesHead, length, maxBlocks};
    TemDirectoryChanges c;
    std::int32_t records = 0;
    if (!in.Int(c.RecordCount) || !in.Int(c.NextBlock) || c.RecordCount < 0 || c.NextBlock < 0 ||
        c.NextBlock > maxBlocks)
        return false;
    // Kept counts are written only where one is not zero.
    if (tails && (!in.Int(c.FreeKept) || !in.Int(c.PendingKept) || c.FreeKept < 0 || c.PendingKept < 0 ||
                  (c.FreeKept == 0 && c.PendingKept == 0)))
        return false;
    if (!in.List(c.Free) || !in.List(c.Pending) ||
        !in.Count(records, 4 + static_cast<std::size_t>(fields) * emBLOBHeaderSize))
        return false;
    c.Records.resize(static_cast<std::size_t>(records));
    std::int32_t after = -1;
    for (TemDirectoryChanges::TRecord& r : c.Records) {
        if (!in.Int(r.RecNo) || r.RecNo <= after || r.RecNo >= c.RecordCount) return false;
        after = r.RecNo;
        r.Headers.resize(static_cast<std::size_t>(fields));
        r.Runs.resize(static_cast<std::size_t>(fields));
        for (std::int32_t f = 0; f < fields; ++f) {
            BLOBHeaderType& h = r.Headers[static_cast<std::size_t>(f)];
            if (in.left < static_cast<std::size_t>(emBLOBHeaderSize) || !in.Int(h.PartCount) || !in.Int(h.PartsOffset) ||
                !in.Int(h.StoredSize) || !in.Int(h.UncompressedSize))
                return false;
            std::memcpy(h.Crc, in.p, sizeof h.Crc);
            in.p += sizeof h.Crc;
            in.left -= sizeof h.Crc;
            if (h.PartCount < 0 || static_cast<std::size_t>(h.PartCount) > in.left / emBLOBPartSize ||
                !in.Runs(r.Runs[static_cast<std::size_t>(f)], h.PartCount))
                return false;
            h.PartsOffset = 0;
        }
    }
    if (in.left != 0) return false;
    out = std::move(c);
    used = kChangesHead + length;
    return true;
}

TemBLOBStorage::TemBLOBStorage() : blobHeaders(0), freeBlobParts(0), blobMap(0, 1000, 10000), pendingFreeParts_(0) {}

// ---------------------------------------------------------------------------
// Binding

void TemBLOBStorage::Bind(TAbstractFile* bifFile, TAbstractFile* bdfFile, std::span<const FieldHeaderType> fields,
                          const TemBLOBSettings& settings) {
    std::vector<std::int32_t> ordinals(fields.size(), -1);
    std::int32_t count = 0;
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (IsBLOBFieldType(fields[i].FieldType)) ordinals[i] = count++;
    if (count == 0) Raise("Error in TEmberDataManager.LoadBLOBHeaders - the table has no BLOB fields");
    blobOrdinal_ = std::move(ordinals);
    tableBLOBFields_ = count;
    bifFile_ = bifFile;
    bdfFile_ = bdfFile;
    Settings = settings;
    ResetDirectory();
}

void TemBLOBStorage::SetFiles(TAbstractFile* bifFile, TAbstractFile* bdfFile) {
    // Another file object: what was written through the last one is not known.
    if (bifFile != bifFile_) bifEnd_ = -1;
    bifFile_ = bifFile;
    bdfFile_ = bdfFile;
}

void TemBLOBStorage::Close() {
    ResetDirectory();
    bifFile_ = nullptr;
    bdfFile_ = nullptr;
    bufferLog_ = nullptr;
}

void TemBLOBStorage::ResetDirectory() {
    blobHeaders.SetSize(0);
    blobHeaders.NextBlock = 0;
    freeBlobParts.SetSize(0);
    pendingFreeParts_.SetSize(0);
    blobMap.SetSize(0);
    blobFileHeader = BLOBFileHeaderType{};
    blobFileHeader.BLOBFieldCount = tableBLOBFields_;
    touched_.clear();
    bifEnd_ = -1;
    appended_ = 0;
    freeWritten_ = pendingWritten_ = 0;
    loadedChanges_ = false;
}

void TemBLOBStorage::InitDirectory(std::int32_t blockSize) {
    if (blockSize < 1) blockSize = emDefaultBLOBBlockSize;
    if (blockSize > emMaxBLOBBlockSize)
        Raise("Error in TEmberDataManager.CreateTable - illegal BLOB block size " + Str(blockSize) + ", at most " +
              Str(emMaxBLOBBlockSize));
    ResetDirectory();
    blobFileHeader.BlockSize = blockSize;
}

// ---------------------------------------------------------------------------
// The directory file

void TemBLOBStorage::LoadBLOBHeaders(double tableVersion, std::int32_t tableRecords) {
    if (!bifFile_ || !bdfFile_) Raise("Error in TEmberDataManager.LoadBLOBHeaders - blob files are not opened.");
    const std::string name = FileNameOf(bifFile_);
    auto damaged = [&name](const std::string& detail) -> void {
        Raise("Error in TEmberDataManager.LoadBLOBHeaders - file " + name + " is damaged: " + detail);
    };
    if (tableVersion >= 1.249 && tableVersion < 2.199)
        Raise("Unsupported table format.\r\nPlease contact Lumetra support to convert this table.");

    const std::int32_t fileSize = bifFile_->GetSize();
    if (fileSize < 0) damaged("its size cannot be read");
    std::string raw(static_cast<std::size_t>(fileSize), '\0');
    bifFile_->SetPosition(0);
    bifFile_->ReadBuffer(raw.data(), fileSize);

    std::vector<std::uint8_t> inflated;
    std::string_view image = raw;
    // The stream's end: statement commits' entries may follow it.
    int streamBytes = static_cast<int>(fileSize) - 4;
    if (tableVersion >= 1.249) {
        if (fileSize < 4) damaged("it holds " + Str(fileSize) + " bytes");
        const std::int64_t imageSize = GetInt32(raw, 0);
        const std::int64_t packed = std::int64_t{fileSize} - 4;
        if (imageSize < emBLOBFileHeaderSize || imageSize > packed * kMaxInflateRatio + 64)
            damaged("directory size " + Str(imageSize) + " from " + Str(packed) + " compressed bytes");
        int outSize = 0;
        try {
            ZlibDecompressBuf(raw.data() + 4, static_cast<int>(packed), static_cast<int>(imageSize), inflated, outSize,
                              &streamBytes);
        } catch (const std::exception&) {
            outSize = -1;
        }
        if (outSize != imageSize) damaged("the directory does not decompress to " + Str(imageSize) + " bytes");
        image = std::string_view(reinterpret_cast<const char*>(inflated.data()), inflated.size());
    }
    const auto size = static_cast<std::int64_t>(image.size());
    if (size < emBLOBFileHeaderSize) damaged("the directory holds " + Str(size) + " bytes");

    BLOBFileHeaderType header;
    header.BlockSize = GetInt32(image, 0);
    header.FreePartCount = GetInt32(image, 4);
    header.BLOBFieldCount = GetInt32(image, 8);
    header.RecordCount = GetInt32(image, 12);
    header.Version = GetDouble(image, 16);
    if (header.BlockSize < 1) header.BlockSize = emDefaultBLOBBlockSize;
    if (header.BlockSize > emMaxBLOBBlockSize) damaged("block size " + Str(header.BlockSize));
    if (header.FreePartCount < 0 || header.BLOBFieldCount < 0 || header.RecordCount < 0)
        damaged("negative count (free parts " + Str(header.FreePartCount) + ", BLOB fields " +
                Str(header.BLOBFieldCount) + ", records " + Str(header.RecordCount) + ")");
    const std::int64_t blockSize = header.BlockSize;

    TemBLOBHeadersArray headers(0);
    TemBLOBPartsArray freeParts(0);
    TemIntArray map(0, 1000, 10000);
    std::int64_t lastBlock = 0;

    // Reads count runs at offset; every run lies inside the 32-bit .bdf.
    auto readRuns = [&](std::int64_t offset, std::int64_t count, std::vector<BLOBPartType>& runs) {
        runs.resize(static_cast<std::size_t>(count));
        for (std::int64_t k = 0; k < count; ++k) {
            const auto at = static_cast<std::size_t>(offset + k * emBLOBPartSize);
            BLOBPartType run{GetInt32(image, at), GetInt32(image, at + 4)};
            const std::int64_t end = std::int64_t{run.FirstBlock} + run.BlockCount;
            if (run.FirstBlock < 0 || run.BlockCount < 1 || end * blockSize > kMaxFilePosition)
                damaged("block run (" + Str(run.FirstBlock) + ", " + Str(run.BlockCount) + ")");
            lastBlock = std::max(lastBlock, end);
            runs[static_cast<std::size_t>(k)] = run;
        }
    };

    if (header.RecordCount > 0) {
        if (header.BLOBFieldCount != tableBLOBFields_)
            damaged("it describes " + Str(header.BLOBFieldCount) + " BLOB fields per record, the table has " +
                    Str(tableBLOBFields_));
        // Each factor is bounded by the image before they are multiplied.
        const std::int64_t limit = size / emBLOBHeaderSize;
        if (header.RecordCount > limit || header.BLOBFieldCount > limit ||
            header.FreePartCount > size / emBLOBPartSize)
            damaged("counts beyond the directory of " + Str(size) + " bytes");
        const std::int64_t headerCount = std::int64_t{header.RecordCount} * header.BLOBFieldCount;
        const std::int64_t runsStart = emBLOBFileHeaderSize + headerCount * emBLOBHeaderSize;
        const std::int64_t runsEnd = size - std::int64_t{header.FreePartCount} * emBLOBPartSize;
        if (runsStart > runsEnd)
            damaged(Str(header.RecordCount) + " records and " + Str(header.FreePartCount) +
                    " free parts do not fit the directory of " + Str(size) + " bytes");

        headers.SetSize(static_cast<std::int32_t>(headerCount));
        for (std::int32_t i = 0; i < headers.Count; ++i) {
            const auto at = static_cast<std::size_t>(emBLOBFileHeaderSize + std::int64_t{i} * emBLOBHeaderSize);
            BLOBHeaderType& h = headers.Headers[i];
            h.PartCount = GetInt32(image, at);
            h.PartsOffset = GetInt32(image, at + 4);
            h.StoredSize = GetInt32(image, at + 8);
            h.UncompressedSize = GetInt32(image, at + 12);
            std::memcpy(h.Crc, image.data() + at + 16, sizeof h.Crc);
            headers.PartLists.Clear(static_cast<std::size_t>(i));
            if (h.PartCount < 0) damaged("header " + Str(i) + " has " + Str(h.PartCount) + " parts");
            if (h.PartCount == 0) continue;
            const std::int64_t offset = h.PartsOffset;
            if (offset < runsStart || offset > runsEnd || h.PartCount > (runsEnd - offset) / emBLOBPartSize)
                damaged("the " + Str(h.PartCount) + " parts of header " + Str(i) + " at offset " + Str(offset) +
                        " lie outside the run lists");
            readRuns(offset, h.PartCount, headers.PartLists.Edit(static_cast<std::size_t>(i)));
        }
        map.SetSize(header.RecordCount);
        for (std::int32_t r = 0; r < header.RecordCount; ++r) map.Items[r] = r * header.BLOBFieldCount;

        std::vector<BLOBPartType> runs;
        readRuns(runsEnd, header.FreePartCount, runs);
        freeParts.AddParts(runs, header.FreePartCount);
    }
    // Without records the directory ends after the header: its free list
    // and field count mean nothing.
    header.BLOBFieldCount = tableBLOBFields_;
    header.FreePartCount = freeParts.Count;

    // A run past the end of the .bdf (its blocks never reached the file)
    // must not be handed out again as new space.
    const std::int64_t fileBlocks = std::max<std::int32_t>(bdfFile_->GetSize(), 0) / blockSize;
    headers.NextBlock = static_cast<std::int32_t>(std::max(fileBlocks, lastBlock));

    // The entries statement commits appended, all decoded before any is
    // applied: a damaged one leaves the directory as it was. Each entry's
    // free lists follow from the ones before it.
    std::vector<TemDirectoryChanges> entries;
    std::vector<BLOBPartType> free(freeParts.Items.begin(), freeParts.Items.begin() + freeParts.Count), pending;
    const auto follow = [](std::vector<BLOBPartType>& list, std::int32_t kept, const std::vector<BLOBPartType>& tail) {
        if (static_cast<std::size_t>(kept) > list.size()) return false;
        list.resize(static_cast<std::size_t>(kept));
        list.insert(list.end(), tail.begin(), tail.end());
        return true;
    };
    if (tableVersion >= 1.249) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
        for (std::size_t at = 4 + static_cast<std::size_t>(streamBytes); at < raw.size();) {
            TemDirectoryChanges c;
            std::size_t used = 0;
            if (!DecodeDirectoryChanges(bytes + at, raw.size() - at, tableBLOBFields_, kMaxFilePosition / blockSize, c,
                                        used))
                damaged("the changes at " + Str(static_cast<std::int64_t>(at)) + " do not hold together");
            if (!follow(free, c.FreeKept, c.Free) || !follow(pending, c.PendingKept, c.Pending))
                damaged("the changes at " + Str(static_cast<std::int64_t>(at)) + " keep more free runs than there are");
            entries.push_back(std::move(c));
            at += used;
        }
        if (!entries.empty() && entries.back().RecordCount > std::max(header.RecordCount, tableRecords))
            damaged("the changes count " + Str(entries.back().RecordCount) + " records, the table " +
                    Str(tableRecords));
    }

    blobFileHeader = header;
    blobHeaders = std::move(headers);
    freeBlobParts = std::move(freeParts);
    blobMap = std::move(map);
    pendingFreeParts_.SetSize(0);
    touched_.clear();
    if (!entries.empty()) ApplyChanges(entries, free, pending);
    loadedChanges_ = !entries.empty();
    freeWritten_ = freeBlobParts.Count;
    pendingWritten_ = pendingFreeParts_.Count;
    // An image kept without a stream (an older table) takes no entries.
    bifEnd_ = tableVersion >= 1.249 ? fileSize : -1;
    appended_ = fileSize - 4 - streamBytes;
    baseImage_ = size;
}

void TemBLOBStorage::ApplyChanges(const std::vector<TemDirectoryChanges>& entries,
                                  const std::vector<BLOBPartType>& free, const std::vector<BLOBPartType>& pending) {
    // The records each entry names win over the loaded ones; a record an
    // entry's count cut off is empty should a later entry count it again.
    // Only the named records are held, whatever counts the entries pass
    // through: memory follows the entries' bytes and the final count.
    std::map<std::int32_t, const TemDirectoryChanges::TRecord*> named;
    std::int32_t count = blobFileHeader.RecordCount, kept = blobFileHeader.RecordCount;
    for (const TemDirectoryChanges& c : entries) {
        if (c.RecordCount < count) {
            named.erase(named.lower_bound(c.RecordCount), named.end());
            kept = std::min(kept, c.RecordCount);
        }
        count = c.RecordCount;
        for (const TemDirectoryChanges::TRecord& r : c.Records) named[r.RecNo] = &r;
    }
    const std::int32_t fields = blobFileHeader.BLOBFieldCount;
    while (blobFileHeader.RecordCount > kept) {
        blobMap.Delete(blobMap.Count - 1);
        --blobFileHeader.RecordCount;
    }
    while (blobFileHeader.RecordCount < count) emAddBLOBRecord();
    for (const auto& [recNo, r] : named) {
        const std::int32_t first = blobMap.Items[recNo];
        for (std::int32_t f = 0; f < fields; ++f) {
            blobHeaders.Headers[first + f] = r->Headers[static_cast<std::size_t>(f)];
            blobHeaders.PartLists.Set(static_cast<std::size_t>(first + f), r->Runs[static_cast<std::size_t>(f)]);
        }
    }
    freeBlobParts.SetSize(0);
    freeBlobParts.AddParts(free, static_cast<std::int32_t>(free.size()));
    pendingFreeParts_.SetSize(0);
    pendingFreeParts_.AddParts(pending, static_cast<std::int32_t>(pending.size()));
    blobFileHeader.FreePartCount = freeBlobParts.Count;
    std::int32_t next = blobHeaders.NextBlock;
    for (const TemDirectoryChanges& c : entries) next = std::max(next, c.NextBlock);
    blobHeaders.NextBlock = next;
}

TemDirectoryChanges TemBLOBStorage::CollectChanges() {
    std::sort(touched_.begin(), touched_.end());
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    const std::int32_t fields = blobFileHeader.BLOBFieldCount;
    TemDirectoryChanges c;
    c.RecordCount = blobFileHeader.RecordCount;
    c.NextBlock = blobHeaders.NextBlock;
    c.FreeKept = std::min(freeWritten_, freeBlobParts.Count);
    c.PendingKept = std::min(pendingWritten_, pendingFreeParts_.Count);
    c.Free.assign(freeBlobParts.Items.begin() + c.FreeKept, freeBlobParts.Items.begin() + freeBlobParts.Count);
    c.Pending.assign(pendingFreeParts_.Items.begin() + c.PendingKept,
                     pendingFreeParts_.Items.begin() + pendingFreeParts_.Count);
    for (const std::int32_t r : touched_) {
        if (r < 0 || r >= blobFileHeader.RecordCount) continue;
        TemDirectoryChanges::TRecord rec;
        rec.RecNo = r;
        const std::int32_t first = blobMap.Items[r];
        for (std::int32_t f = 0; f < fields; ++f) {
            rec.Headers.push_back(blobHeaders.Headers[first + f]);
            rec.Runs.push_back(blobHeaders.PartLists[first + f]);
        }
        c.Records.push_back(std::move(rec));
    }
    return c;
}

void TemBLOBStorage::SaveDirectoryChanges() {
    if (Settings.ReadOnly) return;
    if (!bifFile_ || !bdfFile_) Raise("Error in TEmberDataManager.SaveBLOBHeaders - blob files are not opened.");
    const std::string entry = blobFileHeader.RecordCount > 0 ? EncodeDirectoryChanges(CollectChanges()) : std::string();
    const auto size = static_cast<std::int64_t>(entry.size());
    const bool fits = size > 0 && bifEnd_ >= 0 && bifFile_->GetSize() == bifEnd_ &&
                      appended_ + size <= std::max(kMinAppended, baseImage_ / 4) && bifEnd_ + size <= kMaxFilePosition;
    if (!fits) {
        SaveBLOBHeaders(false, true);
        return;
    }
    try {
        bifFile_->SetPosition(static_cast<std::int32_t>(bifEnd_));
        bifFile_->WriteBuffer(entry.data(), static_cast<std::int32_t>(size));
    } catch (...) {
        bifEnd_ = -1;  // the next save writes the directory whole
        throw;
    }
    bifEnd_ += size;
    appended_ += size;
    touched_.clear();
    freeWritten_ = freeBlobParts.Count;
    pendingWritten_ = pendingFreeParts_.Count;
}

void TemBLOBStorage::CompactDirectory() {
    const std::int32_t fields = blobFileHeader.BLOBFieldCount;
    TemBLOBHeadersArray compact(0);
    compact.SetSize(blobFileHeader.RecordCount * fields);
    for (std::int32_t r = 0; r < blobFileHeader.RecordCount; ++r) {
        const std::int32_t from = blobMap.Items[r];
        for (std::int32_t f = 0; f < fields; ++f) {
            compact.Headers[r * fields + f] = blobHeaders.Headers[from + f];
            compact.PartLists.Set(static_cast<std::size_t>(r * fields + f),
                                  blobHeaders.PartLists.Take(static_cast<std::size_t>(from + f)));
        }
        blobMap.Items[r] = r * fields;
    }
    compact.NextBlock = blobHeaders.NextBlock;
    blobHeaders = std::move(compact);
}

void TemBLOBStorage::WriteBIF(std::int64_t imageSize, const TImageSource& source, int level) {
    // No zlib stream of the image is longer than this: a directory past the
    // file's limit is refused before a byte of the old one is written over.
    if (imageSize < 0 || 4 + imageSize + imageSize / 8 + 1024 > kMaxFilePosition)
        Raise("Error in TEmberDataManager.SaveBLOBHeaders - the BLOB directory exceeds 2 GB");
    std::string size;
    PutInt32(size, static_cast<std::int32_t>(imageSize));
    // Written over the old file, then cut: no moment with an empty file. The
    // image is made piece by piece as the coder takes it and the stream goes
    // to the file as it is made: neither is ever held whole (a directory
    // has a header for every record). The old file is first written once
    // the coder has started.
    bifEnd_ = -1;
    bool started = false;
    std::int64_t packedSize = 0, made = 0;
    const auto counted = [&](std::uint8_t* buffer, std::size_t room) {
        const std::size_t n = source(buffer, room);
        made += static_cast<std::int64_t>(n);
        return n;
    };
    try {
        packedSize = ZlibCompressFromSource(counted, level, [&](const std::uint8_t* bytes, std::size_t n) {
            if (!started) {
                bifFile_->SetPosition(0);
                bifFile_->WriteBuffer(size.data(), 4);
                started = true;
            }
            bifFile_->WriteBuffer(bytes, static_cast<std::int32_t>(n));
        });
    } catch (const EZlibError&) {
        packedSize = 0;
    }
    if (packedSize <= 0 || made != imageSize)
        Raise("Error in TEmberDataManager.SaveBLOBHeaders - compressing error, size = " + Str(imageSize));
    const auto total = static_cast<std::int32_t>(4 + packedSize);
    if (bifFile_->GetSize() != total) bifFile_->SetSize(total);
    bifEnd_ = total;
    appended_ = 0;
    baseImage_ = imageSize;
    touched_.clear();
}

void TemBLOBStorage::SaveBLOBHeaders(bool force, bool stored) {
    if (!force && Settings.ReadOnly) return;
    if (!bifFile_ || !bdfFile_) Raise("Error in TEmberDataManager.SaveBLOBHeaders - blob files are not opened.");

    if (blobFileHeader.RecordCount == 0) {
        blobFileHeader.FreePartCount = 0;
        std::string image;
        PutInt32(image, blobFileHeader.BlockSize);
        PutInt32(image, 0);
        PutInt32(image, blobFileHeader.BLOBFieldCount);
        PutInt32(image, 0);
        PutDouble(image, blobFileHeader.Version);
        bool given = false;
        WriteBIF(static_cast<std::int64_t>(image.size()),
                 [&](std::uint8_t* buffer, std::size_t room) -> std::size_t {
                     if (given || room < image.size()) return 0;
                     given = true;
                     std::memcpy(buffer, image.data(), image.size());
                     return image.size();
                 },
                 1);
        bdfFile_->SetSize(0);
        blobHeaders.SetSize(0);
        blobHeaders.NextBlock = 0;
        blobMap.SetSize(0);
        freeBlobParts.SetSize(0);
        pendingFreeParts_.SetSize(0);
        freeWritten_ = pendingWritten_ = 0;
        return;
    }

    // Headers of deleted records are dropped once they pile up.
    const std::int32_t fields = blobFileHeader.BLOBFieldCount;
    if (blobHeaders.Count / 2 > blobFileHeader.RecordCount * fields) CompactDirectory();

    // Records in number order, each record's headers in field order.
    const std::int32_t freeCount = freeBlobParts.Count + pendingFreeParts_.Count;
    const std::int64_t headerCount = std::int64_t{blobFileHeader.RecordCount} * fields;
    std::int64_t runBytes = 0;
    for (std::int32_t r = 0; r < blobFileHeader.RecordCount; ++r) {
        for (std::int32_t f = 0; f < fields; ++f) {
            const std::int32_t i = blobMap.Items[r] + f;
            BLOBHeaderType& h = blobHeaders.Headers[i];
            // A value without stored bytes is no value (its runs, from a
            // damaged file, are not trusted enough to be freed).
            if (h.StoredSize < 1) {
                h.StoredSize = 0;
                h.UncompressedSize = 0;
                h.PartCount = 0;
                blobHeaders.PartLists.Clear(static_cast<std::size_t>(i));
            }
            runBytes += std::int64_t{h.PartCount} * emBLOBPartSize;
        }
    }
    const std::int64_t imageSize =
        emBLOBFileHeaderSize + headerCount * emBLOBHeaderSize + runBytes + std::int64_t{freeCount} * emBLOBPartSize;
    if (imageSize > kMaxFilePosition / 2)
        Raise("Error in TEmberDataManager.SaveBLOBHeaders - the BLOB directory is too large, " + Str(imageSize) +
              " bytes");

    // The image in this order: the file header; the headers, records in
    // number order, each record's in field order, each given the place of
    // its runs; their runs in the same order; the free runs.
    std::string head;
    PutInt32(head, blobFileHeader.BlockSize);
    PutInt32(head, freeCount);
    PutInt32(head, blobFileHeader.BLOBFieldCount);
    PutInt32(head, blobFileHeader.RecordCount);
    PutDouble(head, blobFileHeader.Version);
    enum { kHead, kHeaders, kRuns, kFree, kPendingFree, kEnd } stage = kHead;
    std::int32_t slot = 0, run = 0;  // the next header (record r, field f: r * fields + f), run of it
    std::int64_t offset = emBLOBFileHeaderSize + headerCount * emBLOBHeaderSize;
    std::string piece;
    const auto source = [&](std::uint8_t* buffer, std::size_t room) -> std::size_t {
        // Whole items only; the largest (a header) is 32 bytes.
        piece.clear();
        const std::size_t limit = room - std::min<std::size_t>(room, emBLOBHeaderSize);
        const std::int64_t slots = headerCount;
        while (piece.size() <= limit && stage != kEnd) {
            switch (stage) {
                case kHead:
                    piece += head;
                    stage = kHeaders;
                    break;
                case kHeaders: {
                    if (slot >= slots) {
                        stage = kRuns;
                        slot = 0;
                        break;
                    }
                    BLOBHeaderType& h = blobHeaders.Headers[blobMap.Items[slot / fields] + slot % fields];
                    h.PartsOffset = static_cast<std::int32_t>(offset);
                    offset += std::int64_t{h.PartCount} * emBLOBPartSize;
                    PutHeader(piece, h);
                    ++slot;
                    break;
                }
                case kRuns: {
                    if (slot >= slots) {
                        stage = kFree;
                        run = 0;
                        break;
                    }
                    const std::int32_t i = blobMap.Items[slot / fields] + slot % fields;
                    if (run < blobHeaders.Headers[i].PartCount) {
                        PutPart(piece, blobHeaders.PartLists[i][static_cast<std::size_t>(run)]);
                        ++run;
                    } else {
                        ++slot;
                        run = 0;
                    }
                    break;
                }
                case kFree:
                    if (run < freeBlobParts.Count) {
                        PutPart(piece, freeBlobParts.Items[static_cast<std::size_t>(run++)]);
                    } else {
                        stage = kPendingFree;
                        run = 0;
                    }
                    break;
                case kPendingFree:
                    if (run < pendingFreeParts_.Count) PutPart(piece, pendingFreeParts_.Items[static_cast<std::size_t>(run++)]);
                    else stage = kEnd;
                    break;
                case kEnd:
                    break;
            }
        }
        std::memcpy(buffer, piece.data(), piece.size());
        return piece.size();
    };
    WriteBIF(imageSize, source, stored && imageSize <= kMaxStoredImage ? 0 : 1);

    // The file no longer names the freed runs: they may take new values.
    freeBlobParts.AddParts(pendingFreeParts_.Items, pendingFreeParts_.Count);
    pendingFreeParts_.SetSize(0);
    blobFileHeader.FreePartCount = freeBlobParts.Count;
    freeWritten_ = freeBlobParts.Count;
    pendingWritten_ = 0;
}

// ---------------------------------------------------------------------------
// BLOB records

std::int32_t TemBLOBStorage::HeaderIndex(std::int32_t fieldNo, std::int32_t recNo, const char* routine) const {
    if (fieldNo < 0 || static_cast<std::size_t>(fieldNo) >= blobOrdinal_.size() ||
        blobOrdinal_[static_cast<std::size_t>(fieldNo)] < 0)
        Raise(std::string("Error in TEmberDataManager.") + routine + " - field " + Str(fieldNo) +
              " is not a BLOB field");
    if (recNo < 0 || recNo >= blobFileHeader.RecordCount)
        Raise(std::string("Error in TEmberDataManager.") + routine + " - record " + Str(recNo) +
              " out of range, BLOB records = " + Str(blobFileHeader.RecordCount));
    return blobMap.Items[recNo] + blobOrdinal_[static_cast<std::size_t>(fieldNo)];
}

BLOBHeaderType TemBLOBStorage::Header(std::int32_t fieldNo, std::int32_t recNo) const {
    return blobHeaders.Headers[HeaderIndex(fieldNo, recNo, "Header")];
}

std::vector<BLOBPartType> TemBLOBStorage::Parts(std::int32_t fieldNo, std::int32_t recNo) const {
    return blobHeaders.PartLists[HeaderIndex(fieldNo, recNo, "Parts")];
}

void TemBLOBStorage::emAddBLOBRecord() {
    if (blobMap.Count != blobFileHeader.RecordCount)
        Raise("TEmberDataManager.emAddBLOBRecord - blobMap.ItemCount <> blobFileHeader.RecordCount");
    const std::int32_t fields = blobFileHeader.BLOBFieldCount;
    const std::int32_t first = blobHeaders.Count;
    if (std::int64_t{first} + fields > std::numeric_limits<std::int32_t>::max() / emBLOBHeaderSize)
        Raise("Error in TEmberDataManager.emAddBLOBRecord - too many BLOB records");
    blobHeaders.SetSize(first + fields);
    for (std::int32_t i = first; i < first + fields; ++i) {
        blobHeaders.Headers[i] = BLOBHeaderType{};
        blobHeaders.PartLists.Clear(static_cast<std::size_t>(i));
    }
    try {
        blobMap.Add(first);
    } catch (...) {
        blobHeaders.SetSize(first);
        throw;
    }
    ++blobFileHeader.RecordCount;
}

void TemBLOBStorage::FreeValue(std::int32_t header) {
    const std::vector<BLOBPartType>& runs = blobHeaders.PartLists[static_cast<std::size_t>(header)];
    pendingFreeParts_.AddParts(runs, static_cast<std::int32_t>(runs.size()));
    blobHeaders.ClearHeader(header);
    std::memset(blobHeaders.Headers[header].Crc, 0, sizeof blobHeaders.Headers[header].Crc);
}

void TemBLOBStorage::DeleteBLOBRecord(std::int32_t recNo) {
    if (blobFileHeader.RecordCount == 0) return;
    if (recNo < 0 || recNo >= blobFileHeader.RecordCount)
        Raise("Error in TEmberDataManager.DeleteBLOBRecord - record " + Str(recNo) +
              " out of range, BLOB records = " + Str(blobFileHeader.RecordCount));
    const std::int32_t last = blobFileHeader.RecordCount - 1;
    // Both places change where either holds values: recNo takes the last
    // record, which goes (empty ones leave nothing an open would not rebuild).
    if (RecordHasValues(recNo) || RecordHasValues(last)) {
        touched_.push_back(recNo);
        touched_.push_back(last);
    }
    const std::int32_t first = blobMap.Items[recNo];
    for (std::int32_t f = 0; f < blobFileHeader.BLOBFieldCount; ++f)
        if (blobHeaders.Headers[first + f].PartCount > 0) FreeValue(first + f);
    blobMap.Items[recNo] = blobMap.Items[last];
    blobMap.Delete(last);
    --blobFileHeader.RecordCount;
}

void TemBLOBStorage::DeleteBLOBValue(std::int32_t fieldNo, std::int32_t recNo) {
    if (blobFileHeader.RecordCount == 0) return;
    const std::int32_t h = HeaderIndex(fieldNo, recNo, "DeleteBLOBValue");
    if (blobHeaders.Headers[h].PartCount > 0) {
        FreeValue(h);
        touched_.push_back(recNo);
    }
}

// Whether BLOB record recNo (a valid number) holds a value in any field.
bool TemBLOBStorage::RecordHasValues(std::int32_t recNo) const {
    const std::int32_t first = blobMap.Items[recNo];
    for (std::int32_t f = 0; f < blobFileHeader.BLOBFieldCount; ++f)
        if (blobHeaders.Headers[first + f].PartCount > 0) return true;
    return false;
}

void TemBLOBStorage::RepairBLOBRecords(std::int32_t tableRecordCount) {
    if (tableRecordCount < 0)
        Raise("Error in TEmberDataManager.RepairBLOBRecords - invalid record count " + Str(tableRecordCount));
    if (blobFileHeader.RecordCount == tableRecordCount) return;
    while (blobFileHeader.RecordCount > tableRecordCount) DeleteBLOBRecord(blobFileHeader.RecordCount - 1);
    while (blobFileHeader.RecordCount < tableRecordCount) emAddBLOBRecord();
    if (Callbacks.RaiseChangeStamp) Callbacks.RaiseChangeStamp();
    FlushTable();
}

// ---------------------------------------------------------------------------
// Values

void TemBLOBStorage::WriteLog() {
    if (Callbacks.WriteLog)
        Callbacks.WriteLog();
    else if (bufferLog_)
        bufferLog_->FlushBuffers();
}

void TemBLOBStorage::FlushTable() {
    if (Callbacks.FlushTable) {
        Callbacks.FlushTable();
        return;
    }
    WriteLog();
    SaveBLOBHeaders(false);
}

void TemBLOBStorage::RunAutoFlush() {
    if (Callbacks.AutoFlush) {
        Callbacks.AutoFlush();
        return;
    }
    if (!Settings.ReadOnly && bufferLog_ && bufferLog_->FlushIfNeeded()) SaveBLOBHeaders(false);
}

void TemBLOBStorage::ReadBLOBValue(rtl::TStream* stream, std::int32_t fieldNo, std::int32_t recNo) {
    static constexpr const char* kRoutine = "Error in TEmberDataManager.emReadBLOBValue - ";
    if (blobFileHeader.RecordCount == 0) return;
    if (!stream) Raise(std::string(kRoutine) + "stream is not opened.");
    std::int32_t h = HeaderIndex(fieldNo, recNo, "emReadBLOBValue");
    stream->SetSize(0);
    if (blobHeaders.Headers[h].PartCount == 0) return;

    // Every logged block must be in the .bdf before it is read.
    if (bufferLog_ && bufferLog_->Count > 0) {
        WriteLog();
        SaveBLOBHeaders(false);
        // A save may lay the directory out afresh.
        h = HeaderIndex(fieldNo, recNo, "emReadBLOBValue");
    }
    const BLOBHeaderType header = blobHeaders.Headers[h];
    const std::vector<BLOBPartType>& runs = blobHeaders.PartLists[h];
    const std::int64_t blockSize = blobFileHeader.BlockSize;

    std::int64_t runBytes = 0;
    for (const BLOBPartType& run : runs) runBytes += std::int64_t{run.BlockCount} * blockSize;
    const std::uint8_t crcLength = header.Crc[0];
    const auto level = static_cast<TCompressionLevel>(Settings.Compression);
    // No value larger than a write accepts exists; the PPM coder would
    // allocate whatever size a damaged header announces.
    if (header.StoredSize < 1 || header.UncompressedSize < 1 || header.UncompressedSize > kMaxValueSize ||
        header.StoredSize > runBytes ||
        crcLength >= sizeof header.Crc || (level == clNone && header.StoredSize != header.UncompressedSize))
        Raise(std::string(kRoutine) + "damaged BLOB header, stored size = " + Str(header.StoredSize) +
              ", size = " + Str(header.UncompressedSize) + ", blocks = " + Str(runBytes / blockSize));
    if (!bdfFile_) Raise(std::string(kRoutine) + "blob file is not opened.");
    // The stored bytes must all lie in the file before they are allocated.
    const std::int64_t fileSize = bdfFile_->GetSize();
    std::int64_t left = header.StoredSize;
    for (const BLOBPartType& run : runs) {
        if (left == 0) break;
        const std::int64_t asked = std::min<std::int64_t>(std::int64_t{run.BlockCount} * blockSize, left);
        const std::int64_t end = std::int64_t{run.FirstBlock} * blockSize + asked;
        if (end > fileSize)
            Raise(std::string(kRoutine) + "blob file " + FileNameOf(bdfFile_) + " ends at " + Str(fileSize) +
                  ", the value needs bytes up to " + Str(end));
        left -= asked;
    }

    std::vector<std::uint8_t> data(static_cast<std::size_t>(header.StoredSize));
    std::int64_t done = 0;
    for (const BLOBPartType& run : runs) {
        if (done == header.StoredSize) break;
        const std::int64_t position = std::int64_t{run.FirstBlock} * blockSize;
        const auto asked = static_cast<std::int32_t>(
            std::min<std::int64_t>(std::int64_t{run.BlockCount} * blockSize, header.StoredSize - done));
        std::int32_t got = -1;
        if (bdfFile_->Seek(static_cast<std::int32_t>(position), soFromBeginning) == position)
            got = bdfFile_->Read(data.data() + done, asked);
        if (got != asked)
            Raise(std::string(kRoutine) + "error reading blob file " + FileNameOf(bdfFile_) + ", position = " +
                  Str(position) + ", read = " + Str(got) + ", asked = " + Str(asked));
        done += asked;
    }

    if (Settings.Encrypted) {
        if (Settings.Password.empty()) Raise(std::string(kRoutine) + "no password specified.");
        try {
            TCipher_Rijndael cipher(Settings.Password);
            cipher.DecodeBuffer(data.data(), data.data(), data.size());
        } catch (...) {
            Raise(std::string(kRoutine) + "decoding error.");
        }
    }

    if (level != clNone) {
        std::vector<std::uint8_t> plain;
        int outSize = header.UncompressedSize;
        // The expected size is allocated first; deflate never packs more
        // than 1032 bytes into one.
        const bool plausible = level != clFastest ||
                               header.UncompressedSize <= std::int64_t{header.StoredSize} * kMaxInflateRatio + 64;
        if (!plausible || !emDecompressBuffer(data.data(), header.StoredSize, plain, outSize, level) ||
            outSize != header.UncompressedSize)
            Raise(std::string(kRoutine) + "decompressing error, mode=" + Str(level) + ".");
        data = std::move(plain);
    }

    stream->WriteBuffer(data.data(), header.UncompressedSize);
    stream->SetPosition(0);

    std::string crc;
    try {
        crc = CrcText(data.data(), static_cast<std::size_t>(header.UncompressedSize));
    } catch (...) {
        Raise(std::string(kRoutine) + "crc error");
    }
    for (std::size_t i = 0; i < crcLength; ++i)
        if (i >= crc.size() || static_cast<std::uint8_t>(crc[i]) != header.Crc[1 + i])
            Raise(std::string(kRoutine) + "crc error");
}

void TemBLOBStorage::WriteBLOBValue(rtl::TStream* stream, std::int32_t fieldNo, std::int32_t recNo) {
    static constexpr const char* kRoutine = "Error in TEmberDataManager.emWriteBLOBValue - ";
    if (blobFileHeader.RecordCount == 0) return;
    if (!stream) Raise(std::string(kRoutine) + "stream is not opened.");
    const std::int32_t h = HeaderIndex(fieldNo, recNo, "emWriteBLOBValue");
    // Nothing would reach the files: refused rather than lost.
    if (Settings.ReadOnly) Raise(std::string(kRoutine) + "table is read-only.");
    const std::int64_t streamSize = stream->Size();
    if (streamSize <= 0) {
        DeleteBLOBValue(fieldNo, recNo);
        return;
    }
    if (!bufferLog_) Raise(std::string(kRoutine) + "table is not opened.");
    if (streamSize > kMaxValueSize)
        Raise(std::string(kRoutine) + "value too large, size = " + Str(streamSize) + ", at most " +
              Str(kMaxValueSize));
    // The steps: the stored form, the runs it goes to, the log, and only
    // then the directory (a failure before it leaves the value as it was).
    TStoredValue value = StoredForm(*stream);
    TValueRuns runs = PlaceValue(value);
    LogValue(value, runs);
    SetValueRuns(h, value, runs);
    touched_.push_back(recNo);
    RunAutoFlush();
}

TemBLOBStorage::TStoredValue TemBLOBStorage::StoredForm(rtl::TStream& stream) {
    static constexpr const char* kRoutine = "Error in TEmberDataManager.emWriteBLOBValue - ";
    // A graphic field's value is kept without the first 8 bytes of its header.
    const std::int64_t skip = emIsStreamGraphic(stream) ? 8 : 0;
    TStoredValue value;
    value.Size = static_cast<std::int32_t>(stream.Size() - skip);
    const std::int32_t size = value.Size;
    const std::int64_t blockSize = blobFileHeader.BlockSize > 0 ? blobFileHeader.BlockSize : 1;
    auto wholeBlocks = [blockSize](std::int64_t bytes) {
        return static_cast<std::size_t>((bytes + blockSize - 1) / blockSize * blockSize);
    };
    const auto level = static_cast<TCompressionLevel>(Settings.Compression);
    // The log copies a value of up to a piece of its arena into memory it
    // keeps; such a value is read into this object's own kept buffer first,
    // so that storing many values touches no fresh memory. A larger stored
    // form goes to the log whole, in a buffer of its own as before.
    const bool viaScratch = level != clNone || wholeBlocks(size) <= TemBuffersArray::kArenaPieceMax;
    std::vector<std::uint8_t> whole;
    std::uint8_t* plain = nullptr;
    if (viaScratch) {
        // Room for the whole blocks of a value stored as it is, so that
        // padding it below does not move it.
        scratch_.Clear();
        scratch_.Reserve(level == clNone ? wholeBlocks(size) : static_cast<std::size_t>(size));
        scratch_.SetSize(static_cast<std::size_t>(size));
        plain = scratch_.Data();
    } else {
        whole.reserve(wholeBlocks(size));
        whole.resize(static_cast<std::size_t>(size));
        plain = whole.data();
    }
    stream.SetPosition(skip);
    stream.ReadBuffer(plain, size);
    try {
        value.Crc = CrcText(plain, static_cast<std::size_t>(size));
    } catch (...) {
        Raise(std::string(kRoutine) + "crc calc error");
    }

    // The stored form: the plain bytes, or packed into a buffer of its own.
    std::vector<std::uint8_t> packed;
    std::uint8_t* stored = plain;
    value.StoredSize = size;
    if (level != clNone) {
        int packedSize = 0;
        if (!emCompressBuffer(plain, size, packed, packedSize, level) || packedSize <= 0)
            Raise(std::string(kRoutine) + "emCompress compressing error! mode = " + Str(level) +
                  ", tSize = " + Str(size) + ", hSize = " + Str(packedSize));
        packed.resize(static_cast<std::size_t>(packedSize));
        stored = packed.data();
        value.StoredSize = packedSize;
    }
    if (Settings.Encrypted) {
        if (Settings.Password.empty()) Raise(std::string(kRoutine) + "no password specified.");
        try {
            TCipher_Rijndael cipher(Settings.Password);
            cipher.EncodeBuffer(stored, stored, static_cast<std::size_t>(value.StoredSize));
        } catch (...) {
            Raise(std::string(kRoutine) + "decoding error.");
        }
    }

    // The value fills whole blocks; the rest of the last one is zeros. A
    // plain value read into the kept buffer is copied by the log; one packed
    // or kept whole goes to the log in its own buffer.
    value.Padded = wholeBlocks(value.StoredSize);
    value.InScratch = level == clNone && viaScratch;
    if (value.InScratch) {
        scratch_.SetSize(value.Padded);  // within the room reserved above
        std::memset(scratch_.Data() + value.StoredSize, 0, value.Padded - static_cast<std::size_t>(value.StoredSize));
    } else {
        value.Own = std::move(level != clNone ? packed : whole);
        value.Own.resize(value.Padded, 0);
    }
    return value;
}

TemBLOBStorage::TValueRuns TemBLOBStorage::PlaceValue(const TStoredValue& value) {
    // Runs come from the end of the free list towards its start: those that
    // fit whole (a tail of the list), then the first larger one split; the
    // rest is new space at the end of the file.
    const std::int64_t blockSize = blobFileHeader.BlockSize > 0 ? blobFileHeader.BlockSize : 1;
    const std::int64_t need = static_cast<std::int64_t>(value.Padded) / blockSize;
    TValueRuns runs;
    runs.Keep = freeBlobParts.Count;
    std::int64_t remaining = need;
    while (remaining > 0 && runs.Keep > 0) {
        const BLOBPartType& run = freeBlobParts.Items[runs.Keep - 1];
        if (run.BlockCount <= remaining) {
            runs.Taken.push_back(run);
            remaining -= run.BlockCount;
            --runs.Keep;
        } else {
            runs.Taken.push_back({run.FirstBlock, static_cast<std::int32_t>(remaining)});
            remaining = 0;
            runs.Split = true;
        }
    }
    runs.NextBlock = blobHeaders.NextBlock;
    if (remaining > 0) {
        if ((runs.NextBlock + remaining) * blockSize > kMaxFilePosition)
            Raise("Error in TEmberDataManager.emWriteBLOBValue - blob file " + FileNameOf(bdfFile_) + " is full, " +
                  Str(need) + " more blocks of " + Str(blockSize) + " bytes do not fit");
        runs.Taken.push_back({static_cast<std::int32_t>(runs.NextBlock), static_cast<std::int32_t>(remaining)});
        runs.NextBlock += remaining;
    }
    return runs;
}

void TemBLOBStorage::LogValue(TStoredValue& value, const TValueRuns& runs) {
    const std::int32_t logged = bufferLog_->Count;
    const auto parts = static_cast<std::int32_t>(runs.Taken.size());
    if (value.InScratch)
        bufferLog_->AddEntry(emLogBLOB, scratch_.Data(), static_cast<std::int32_t>(value.Padded), -1, 0, runs.Taken,
                             parts);
    else
        bufferLog_->AddEntry(emLogBLOB, std::move(value.Own), -1, 0, runs.Taken, parts);
    // A large value's source is not kept (the next ones may all be small).
    if (scratch_.Capacity() > kScratchKept) scratch_.Release();
    if (bufferLog_->Buffers.TotalBytes < kBulkLogBytes) return;
    try {
        WriteLog();
    } catch (...) {
        // Nothing of the value stays: the directory does not name its runs
        // (bytes the log wrote there belong to nothing), and the log keeps
        // the entries before it.
        if (bufferLog_->Count > logged) bufferLog_->SetSize(logged);
        throw;
    }
}

void TemBLOBStorage::SetValueRuns(std::int32_t h, const TStoredValue& value, TValueRuns& runs) {
    // The log holds the value (or wrote it): now the directory follows. The
    // old runs are freed; they are not handed out before the directory is
    // saved.
    if (runs.Split) {
        BLOBPartType& rest = freeBlobParts.Items[runs.Keep - 1];
        const std::int32_t used = runs.Taken.back().BlockCount;
        rest.FirstBlock += used;
        rest.BlockCount -= used;
    }
    freeBlobParts.SetSize(runs.Keep);
    blobFileHeader.FreePartCount = freeBlobParts.Count;
    // The runs from the one split on are no longer what the .bif holds.
    freeWritten_ = std::min(freeWritten_, runs.Split ? runs.Keep - 1 : runs.Keep);
    blobHeaders.NextBlock = static_cast<std::int32_t>(runs.NextBlock);
    if (blobHeaders.Headers[h].PartCount > 0) FreeValue(h);

    BLOBHeaderType& header = blobHeaders.Headers[h];
    header.StoredSize = value.StoredSize;
    header.UncompressedSize = value.Size;
    std::memset(header.Crc, 0, sizeof header.Crc);
    header.Crc[0] = static_cast<std::uint8_t>(value.Crc.size());
    std::memcpy(header.Crc + 1, value.Crc.data(), value.Crc.size());
    blobHeaders.PartLists.Set(static_cast<std::size_t>(h), std::move(runs.Taken));
    header.PartCount = static_cast<std::int32_t>(blobHeaders.PartLists[h].size());
}

}  // namespace ember
