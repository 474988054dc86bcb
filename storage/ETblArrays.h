#pragma once
// Small building blocks shared across the engine: wrappers over the
// platform's critical sections, a per-record flag array, and two growable
// integer arrays (plain, and sorted by key with one value per key) that grow
// in doubling steps. None of them locks: owners serialise access.

#include "platform/CriticalSection.h"

#include <cstdint>
#include <span>
#include <vector>

namespace ember {

// ---------------------------------------------------------------------------
// Lock wrappers. Every engine lock is a heap record holding one critical
// section: AllocCriticalSection then InitCriticalSection to make it,
// DoneCriticalSection then FreeCriticalSection to destroy it.

using PRTLCriticalSection = rtl::TRTLCriticalSection*;

PRTLCriticalSection AllocCriticalSection();
void InitCriticalSection(PRTLCriticalSection cs);
void EnterCriticalSectionWrapper(PRTLCriticalSection cs);
void LeaveCriticalSectionWrapper(PRTLCriticalSection cs);
void DoneCriticalSection(PRTLCriticalSection cs);
// Frees the record and sets cs to nullptr.
void FreeCriticalSection(PRTLCriticalSection& cs);

// A re-entrant lock that is a member of its owner: made with the owner and
// gone with it, nothing to allocate or free by hand.
class TemCriticalSection {
public:
    TemCriticalSection() { rtl::InitializeCriticalSection(cs_); }
    ~TemCriticalSection() { rtl::DeleteCriticalSection(cs_); }
    TemCriticalSection(const TemCriticalSection&) = delete;
    TemCriticalSection& operator=(const TemCriticalSection&) = delete;

    void Enter() { rtl::EnterCriticalSection(cs_); }
    void Leave() { rtl::LeaveCriticalSection(cs_); }
    // Enters when no other thread holds the section (true), without
    // waiting; false also for a section that is not initialised.
    bool TryEnter() noexcept { return cs_.Mutex && cs_.Mutex->try_lock(); }
    // For the routines that take the wrappers' pointer.
    PRTLCriticalSection Handle() { return &cs_; }

private:
    rtl::TRTLCriticalSection cs_;
};

// ---------------------------------------------------------------------------
// One flag byte per record; users store 0 and 1 and test for non-zero. The
// storage length always equals Count.
class TBitsArray {
public:
    explicit TBitsArray(std::int32_t aCount = 0);

    // Keeps the flags below both counts, new flags are 0.
    void SetSize(std::int32_t n);
    void SetBit(std::int32_t index, std::uint8_t value) { Bits[static_cast<std::size_t>(index)] = value; }
    std::uint8_t GetBit(std::int32_t index) const { return Bits[static_cast<std::size_t>(index)]; }
    void SetAllBits(std::uint8_t value);
    // 0 becomes 1, anything else 0.
    void NotBits();
    // Combine flag by flag with another array holding at least Count flags.
    void AndBits(const TBitsArray& other);
    void OrBits(const TBitsArray& other);

    std::vector<std::uint8_t> Bits;
    std::int32_t Count = 0;
};

// ---------------------------------------------------------------------------
// The growth policy shared by both integer arrays: the storage grows by a
// step that doubles (up to MaxDelta) before each growth, shrinks only when a
// SetSize lowers the count well below the capacity, and is freed when the
// count drops to 0. The steps never decrease.
struct TemGrowthPolicy {
    std::int32_t GrowDelta = 0;
    std::int32_t ShrinkDelta = 0;
    std::int32_t MaxDelta = 0;
    std::int32_t Capacity = 0;

    // Updates the policy state for SetSize(newCount) on an array holding
    // count items; true when the storage must be resized to Capacity.
    bool Apply(std::int32_t newCount, std::int32_t count);
};

// A growable array of 32-bit integers. Items has Capacity entries; callers
// read and write the items below Count directly.
class TemIntArray : public TemGrowthPolicy {
public:
    TemIntArray(std::int32_t aCount, std::int32_t aDelta, std::int32_t aMaxDelta);

    void SetSize(std::int32_t newCount);
    void Add(std::int32_t value);
    // An index at or beyond the count appends.
    void Insert(std::int32_t index, std::int32_t value);
    // An index at or beyond the last position removes the last item; on an
    // empty array it does nothing.
    void Delete(std::int32_t index);
    // Adjacent indexes swap; otherwise newIndex is an insertion position (the
    // item ends in front of the item that was at newIndex).
    void Move(std::int32_t curIndex, std::int32_t newIndex);
    void Assign(const TemIntArray& source);
    // Copies aCount items from startIndex into dest (nothing when empty).
    void CopyTo(std::span<std::int32_t> dest, std::int32_t startIndex, std::int32_t aCount) const;
    bool Contains(std::int32_t value) const;

    std::vector<std::int32_t> Items;
    std::int32_t Count = 0;
};

// Integer keys in ascending order, each with one integer value. Equal keys
// are allowed.
class TemSortedIntArray : public TemGrowthPolicy {
public:
    explicit TemSortedIntArray(std::int32_t aCount = 0);

    void SetSize(std::int32_t newCount);
    // The index of a pair with this key if there is one, else the number of
    // keys below it (where it would be inserted).
    std::int32_t FindPosition(std::int32_t key) const;
    // The index of a pair with this key, or -1.
    std::int32_t IndexOf(std::int32_t key) const;
    // The value of a pair with this key, or -1 when absent.
    std::int32_t GetValue(std::int32_t key) const;
    void InsertAt(std::int32_t index, std::int32_t key, std::int32_t value);
    // Keeps the keys in order; a new pair goes before an equal key the
    // search meets, except that with one pair an equal key goes after it.
    void Add(std::int32_t key, std::int32_t value);
    // As TemIntArray::Delete, on both arrays.
    void DeleteAt(std::int32_t index);
    // Removes a pair with this key; raises when the array is empty or the
    // key is absent.
    void Delete(std::int32_t key);

    std::vector<std::int32_t> Keys;
    std::vector<std::int32_t> Values;
    std::int32_t Count = 0;
};

}  // namespace ember
