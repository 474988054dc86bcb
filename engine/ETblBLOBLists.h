#pragma once
// The in-memory BLOB directory of an open table and the lists of block runs
// of the BLOB data file (.bdf). A header is 32 bytes, the same in memory and
// in the compressed .bif image; a run names consecutive blocks of the .bdf
// file (block k starts at byte k x block size). Which header belongs to which
// record and field is the data manager's business: the lists know nothing of
// records. Callers read and write the items below Count directly.

#include "storage/ETblArrays.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ember {

// A run of .bdf blocks.
struct BLOBPartType {
    std::int32_t FirstBlock = 0;
    std::int32_t BlockCount = 0;
};
static_assert(sizeof(BLOBPartType) == 8);

// One BLOB value; PartCount 0 means no value, whatever the other fields hold.
struct BLOBHeaderType {
    std::int32_t PartCount = 0;
    // Where the value's runs lie in the .bif image.
    std::int32_t PartsOffset = 0;
    // Bytes kept in the blocks after compression and encryption.
    std::int32_t StoredSize = 0;
    // Bytes of the value as the caller wrote it.
    std::int32_t UncompressedSize = 0;
    // Short string: a length byte and up to 15 characters (the 8-character
    // Base64 text of the value's CRC-32); the bytes after the text mean nothing.
    std::uint8_t Crc[16] = {};
};
static_assert(sizeof(BLOBHeaderType) == 32);

// A list of block runs: the table's free runs, or the runs of a value that
// waits in the write-behind log.
class TemBLOBPartsArray : public TemGrowthPolicy {
public:
    explicit TemBLOBPartsArray(std::int32_t aCount = 0);

    // The growth policy; 0 frees the storage and resets both steps to 1.
    void SetSize(std::int32_t n);
    // The runs after index move down one place.
    void Delete(std::int32_t index);
    // Appends the first aCount runs of parts (nothing for aCount <= 0).
    void AddParts(std::span<const BLOBPartType> parts, std::int32_t aCount);

    std::vector<BLOBPartType> Items;
    std::int32_t Count = 0;
};

// The run lists of the directory's slots. Most slots hold no value (a
// record whose BLOB fields are empty), and a table has a slot for every
// record and BLOB field: such a slot costs one pointer, not a list.
class TemBLOBRunLists {
public:
    using TRuns = std::vector<BLOBPartType>;
    std::size_t size() const noexcept { return lists_.size(); }
    // Slots past the old size have no runs; slots cut off are freed.
    void resize(std::size_t n) { lists_.resize(n); }
    void clear() noexcept { lists_.clear(); }
    void shrink_to_fit() { lists_.shrink_to_fit(); }
    // The runs of slot i (i below size()); an empty list when it has none.
    const TRuns& operator[](std::size_t i) const noexcept {
        static const TRuns kNone;
        return lists_[i] ? *lists_[i] : kNone;
    }
    // The runs of slot i to change in place (a list made when it has none).
    TRuns& Edit(std::size_t i) {
        if (!lists_[i]) lists_[i] = std::make_unique<TRuns>();
        return *lists_[i];
    }
    // Gives slot i these runs (none: no list).
    void Set(std::size_t i, TRuns runs) {
        if (runs.empty()) lists_[i].reset();
        else if (lists_[i]) *lists_[i] = std::move(runs);
        else lists_[i] = std::make_unique<TRuns>(std::move(runs));
    }
    // Slot i's runs, handed over; the slot has none afterwards.
    TRuns Take(std::size_t i) noexcept {
        TRuns runs;
        if (lists_[i]) runs = std::move(*lists_[i]);
        lists_[i].reset();
        return runs;
    }
    void Clear(std::size_t i) noexcept { lists_[i].reset(); }

private:
    std::vector<std::unique_ptr<TRuns>> lists_;
};

// The BLOB directory: one header and one run list per slot.
class TemBLOBHeadersArray : public TemGrowthPolicy {
public:
    explicit TemBLOBHeadersArray(std::int32_t aCount = 0);

    // The growth policy on both arrays. Growing the storage gives every slot
    // from the old count to the new capacity PartCount 0, StoredSize 0 and
    // an empty run list; 0 frees everything and resets both steps to 1000.
    void SetSize(std::int32_t n);
    // No value any more: sizes and PartCount 0, run list emptied; PartsOffset
    // and Crc keep their bytes.
    void ClearHeader(std::int32_t index);

    std::vector<BLOBHeaderType> Headers;
    TemBLOBRunLists PartLists;
    std::int32_t Count = 0;
    // The block just past the end of the .bdf file.
    std::int32_t NextBlock = 0;
};

}  // namespace ember
