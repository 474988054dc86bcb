/*
 * Compresses and restores one block of bytes by predicting each byte from the bytes before it and
 * feeding the predictions to a range coder. PpmEncodeBlock and PpmDecodeBlock build a fresh
 * PpmModel per block and run the same loop: code in the current context, escape to shorter
 * contexts until the symbol is found, then update the model. Both sides must change the model by
 * identical steps in identical order, because the decoder rebuilds the encoder's frequencies from
 * the symbols it has already decoded. Contexts and states share one fixed arena, and when it runs
 * out the model starts again on both sides at the same symbol.
 */
#include "storage/ETblPPM.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>

namespace ember {

namespace {

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// The model lives in one arena addressed by 32-bit offsets. Offset 0 is a
// real place (the reserve starts there), so "no context" is a value no
// block can have.
constexpr uint32_t Nil = 0xFFFFFFFFu;
// One unit holds one context or two 6-byte states, so n states take (n + 1) / 2 units.
constexpr uint32_t UnitSize = 12;
constexpr uint32_t ReserveSize = 196608;  // 128 blocks of 128 units
// Twelve small classes and 26 steps of four units; the last holds 128 units, which is room for the
// 256 states of a full context.
constexpr int ClassCount = 38;
constexpr int TopClass = ClassCount - 1;
constexpr int StateSize = 6;

// A frequency is one byte. It gains 4 at a time in a context of several states, so it reaches at
// most 128 before Rescale, which adds another 4 and then halves: 132 still fits.
constexpr int MaxFreq = 124;
constexpr int BinScale = 16384;  // total of a single-state context (2^14)
constexpr uint32_t RangeTop = 1u << 24;
// After Normalize the range is at least this large, so a shift by 14 leaves 2 or more and a
// division by a total of up to 32768 leaves at least 1.
constexpr uint32_t RangeBottom = 1u << 15;

constexpr std::array<uint8_t, ClassCount> ClassUnits = [] {
    std::array<uint8_t, ClassCount> t{};
    const uint8_t first[12] = {1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24};
    for (int i = 0; i < 12; ++i) t[i] = first[i];
    // Class 12 has 28 units, class 13 has 32, and class 37 has 28 + 4 * 25 = 128.
    for (int i = 12; i < ClassCount; ++i) t[i] = static_cast<uint8_t>(28 + 4 * (i - 12));
    return t;
}();

// UnitsClass[n - 1]: the smallest class holding at least n units.
constexpr std::array<uint8_t, 128> UnitsClass = [] {
    std::array<uint8_t, 128> t{};
    int k = 0;
    for (int n = 1; n <= 128; ++n) {
        // One step up is enough for each n because a class is larger than the one before it: at n
        // = 5 the class of 4 units gives way to that of 6, which then serves n = 6 too.
        if (ClassUnits[k] < n) ++k;
        t[n - 1] = static_cast<uint8_t>(k);
    }
    return t;
}();

// One number per column of binaryEscapes_. RestartModel divides it by the row number plus 2 and
// takes it from BinScale, so rows of higher frequency start with a smaller share for the escape.
constexpr uint16_t InitialBinaryEscapes[16] = {15581, 7999,  22975, 18675, 24571, 21829,
                                               25553, 23965, 25761, 23228, 26162, 24657,
                                               26870, 21659, 27594, 15024};
// Indexed by the top four bits of a 14-bit binary share. BinaryMiss picks the value and
// UpdateModel adds it to the frequency sum when that context gains its second state.
constexpr uint8_t EscapeExpectation[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// ---------------------------------------------------------------------------
// Range coder (carry-less, 32-bit)
// ---------------------------------------------------------------------------

class RangeEncoder {
public:
    RangeEncoder(uint8_t* dest, uint32_t capacity) : out_(dest), cap_(capacity) {}

    // Range / total must leave something to code with; a zero would lose
    // information, so the block fails instead.
    bool Encode(uint32_t lowCount, uint32_t highCount, uint32_t total) {
        // The remainder of the division is dropped, and the decoder's GetCount drops the same one;
        // the two ranges stay equal only while both divide by the same total.
        range_ /= total;
        if (range_ == 0 || highCount <= lowCount) return false;
        low_ += range_ * lowCount;
        range_ *= highCount - lowCount;
        return true;
    }
    bool EncodeBinary(uint32_t lowCount, uint32_t highCount) {
        // Shifting by 14 divides by BinScale.
        range_ >>= 14;
        if (highCount <= lowCount) return false;
        low_ += range_ * lowCount;
        range_ *= highCount - lowCount;
        return true;
    }
    void Normalize() {
        for (;;) {
            // While low and low + range differ in the top byte, that byte may still change and
            // cannot be written. Once they agree it is final and is shifted out.
            if ((low_ ^ (low_ + range_)) >= RangeTop) {
                if (range_ >= RangeBottom) break;
                // The range is too small but straddles a top-byte boundary, so it is cut to end
                // exactly there, which avoids a carry into bytes already written. With low
                // 0x00FFFFF0 and range 0x20 it becomes 0x10. The result cannot be 0: a low that is
                // a multiple of RangeBottom plus a range below RangeBottom crosses no such
                // boundary.
                range_ = (0u - low_) & (RangeBottom - 1);
            }
            Put(static_cast<uint8_t>(low_ >> 24));
            range_ <<= 8;
            low_ <<= 8;
        }
    }
    // Writes the four bytes of low that are still pending, as the decoder holds four bytes of code
    // at a time. A finished block therefore has at least four coded bytes, which keeps its size
    // apart from the failure result 0.
    void Flush() {
        for (int i = 0; i < 4; ++i) {
            Put(static_cast<uint8_t>(low_ >> 24));
            low_ <<= 8;
        }
    }
    bool Overflow() const { return overflow_; }
    uint32_t Written() const { return pos_; }

private:
    void Put(uint8_t b) {
        // A byte that does not fit is dropped and remembered, so nothing is written past the
        // capacity and coding can go on until the caller looks at Overflow.
        if (pos_ < cap_)
            out_[pos_++] = b;
        else
            overflow_ = true;
    }

    uint32_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t* out_;
    uint32_t cap_;
    uint32_t pos_ = 0;
    bool overflow_ = false;
};

class RangeDecoder {
public:
    RangeDecoder(const uint8_t* src, uint32_t size) : in_(src), size_(size) {
        // Fills the code word with the first four bytes, the counterpart of the encoder's Flush.
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | Next();
    }

    // The count within [0, total) that the coder's state points at; false
    // when the data cannot have come from the encoder.
    bool GetCount(uint32_t total, uint32_t& count) {
        // This leaves range_ divided by the total, and Decode relies on that: one GetCount or
        // GetBinaryCount must come before each Decode, with Normalize before the next pair.
        range_ /= total;
        if (range_ == 0) return false;
        count = (code_ - low_) / range_;
        return count < total;
    }
    bool GetBinaryCount(uint32_t& count) {
        range_ >>= 14;
        count = (code_ - low_) / range_;  // range_ >= 2 after normalisation
        return count < static_cast<uint32_t>(BinScale);
    }
    // Repeats the encoder's narrowing with the interval the caller found around the count. The
    // code word itself stays as it is, since counts are measured from low_.
    void Decode(uint32_t lowCount, uint32_t highCount) {
        low_ += range_ * lowCount;
        range_ *= highCount - lowCount;
    }
    void Normalize() {
        for (;;) {
            if ((low_ ^ (low_ + range_)) >= RangeTop) {
                if (range_ >= RangeBottom) break;
                // This must match the encoder's cut bit for bit, or the two would shift out bytes
                // at different moments.
                range_ = (0u - low_) & (RangeBottom - 1);
            }
            code_ = (code_ << 8) | Next();
            range_ <<= 8;
            low_ <<= 8;
        }
    }

private:
    // Bytes past the end of the block read as all one bits.
    uint32_t Next() { return pos_ < size_ ? in_[pos_++] : 0xFFu; }

    uint32_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint32_t code_ = 0;
    const uint8_t* in_;
    uint32_t size_;
    uint32_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Model
// ---------------------------------------------------------------------------

struct SeeContext {
    // A running mean of the escape count multiplied by 2^Shift. SeeEstimate takes one mean out and
    // EscapeFromListed adds the total that was in use, so escapes raise the estimate and found
    // symbols lower it.
    uint16_t Summ;
    // Grows up to 7; the higher it is, the less one symbol moves the mean.
    uint8_t Shift;
    // Found symbols left until the scale doubles.
    uint8_t Count;
};

// Layout in the arena, little-endian:
//   context (one unit): SymbolCount u16 @0, FreqSum u16 @2, States u32 @4,
//     Suffix u32 @8; a single-state context keeps its state at @2..7.
//   state (6 bytes): Symbol u8 @0, Freq u8 @1, Successor u32 @2.
// The layout is part of the coded format: the model update reads FreqSum of
// a single-state context, which is its Symbol and Freq as one word.
// A context with SymbolCount 0 is a raw successor node: its state holds the
// symbol that followed and the next raw node.
class PpmModel {
public:
    // Returns false when the arena cannot be allocated. At the accepted maximum of 256 MB an
    // offset still fits in 32 bits. The order is stored first because RestartModel builds a chain
    // of that length.
    bool Open(int maxOrder, int memoryMB) {
        maxOrder_ = maxOrder;
        const uint32_t bytes = static_cast<uint32_t>(memoryMB) * 1048576u;
        arena_.reset(new (std::nothrow) uint8_t[bytes]);
        if (!arena_) return false;
        mem_ = arena_.get();
        // Contexts are carved from the top in whole units, so the end is rounded down: 1048576
        // bytes give 87381 units, ending at 1048572.
        arenaEnd_ = bytes / UnitSize * UnitSize;
        RestartModel();
        return true;
    }

    // Returns the bytes written, PpmDestTooSmall when they do not fit, or 0 when a symbol cannot
    // be given a usable interval.
    int Encode(const uint8_t* src, uint32_t length, uint8_t* dest, uint32_t cap);
    // Returns the bytes produced when the end mark or the limit is reached, or when a count does
    // not fit its total.
    uint32_t Decode(const uint8_t* src, uint32_t length, uint8_t* dest, uint32_t limit);

    int Restarts() const { return restarts_; }

private:
    // ----- arena access -----
    uint16_t Load16(uint32_t at) const {
        return static_cast<uint16_t>(mem_[at] | (mem_[at + 1] << 8));
    }
    uint32_t Load32(uint32_t at) const {
        return static_cast<uint32_t>(mem_[at]) | (static_cast<uint32_t>(mem_[at + 1]) << 8) |
               (static_cast<uint32_t>(mem_[at + 2]) << 16) |
               (static_cast<uint32_t>(mem_[at + 3]) << 24);
    }
    void Store16(uint32_t at, uint32_t v) {
        mem_[at] = static_cast<uint8_t>(v);
        mem_[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    void Store32(uint32_t at, uint32_t v) {
        mem_[at] = static_cast<uint8_t>(v);
        mem_[at + 1] = static_cast<uint8_t>(v >> 8);
        mem_[at + 2] = static_cast<uint8_t>(v >> 16);
        mem_[at + 3] = static_cast<uint8_t>(v >> 24);
    }

    int Ns(uint32_t c) const { return Load16(c); }
    void SetNs(uint32_t c, int n) { Store16(c, static_cast<uint32_t>(n)); }
    int FreqSum(uint32_t c) const { return Load16(c + 2); }
    void SetFreqSum(uint32_t c, int v) { Store16(c + 2, static_cast<uint32_t>(v)); }
    uint32_t States(uint32_t c) const { return Load32(c + 4); }
    void SetStates(uint32_t c, uint32_t s) { Store32(c + 4, s); }
    uint32_t Suffix(uint32_t c) const { return Load32(c + 8); }
    void SetSuffix(uint32_t c, uint32_t s) { Store32(c + 8, s); }
    static uint32_t OneState(uint32_t c) { return c + 2; }
    static uint32_t StateAt(uint32_t states, int i) {
        return states + static_cast<uint32_t>(i) * StateSize;
    }

    uint8_t Sym(uint32_t s) const { return mem_[s]; }
    uint8_t& Freq(uint32_t s) { return mem_[s + 1]; }
    uint32_t Succ(uint32_t s) const { return Load32(s + 2); }
    void SetSucc(uint32_t s, uint32_t v) { Store32(s + 2, v); }
    void SetState(uint32_t s, uint8_t sym, uint8_t freq, uint32_t succ) {
        mem_[s] = sym;
        mem_[s + 1] = freq;
        Store32(s + 2, succ);
    }
    // The link to the successor travels with the symbol and frequency, so moving a state inside
    // its block keeps it valid. An offset held elsewhere, such as foundState_, has to be moved by
    // the caller.
    void CopyState(uint32_t to, uint32_t from) { std::memmove(mem_ + to, mem_ + from, StateSize); }
    void SwapStates(uint32_t a, uint32_t b) {
        uint8_t t[StateSize];
        std::memcpy(t, mem_ + a, StateSize);
        std::memcpy(mem_ + a, mem_ + b, StateSize);
        std::memcpy(mem_ + b, t, StateSize);
    }
    bool IsRaw(uint32_t c) const { return c != Nil && Ns(c) == 0; }
    // The state of sym in context c, or Nil.
    uint32_t FindState(uint32_t c, int sym) const {
        // A raw node has no states, so its search ends at Nil at once.
        const int ns = Ns(c);
        if (ns == 1) return Sym(OneState(c)) == sym ? OneState(c) : Nil;
        const uint32_t st = States(c);
        for (int i = 0; i < ns; ++i)
            if (Sym(StateAt(st, i)) == sym) return StateAt(st, i);
        return Nil;
    }

    // ----- sub-allocator -----
    void InitArena() {
        // State blocks grow up from the reserve and contexts grow down from the end; the arena is
        // used up when the two meet and the free lists hold nothing large enough.
        lowUnit_ = ReserveSize;
        highUnit_ = arenaEnd_;
        for (auto& f : freeList_) f = Nil;
        reserveGiven_ = false;
    }
    void Push(int k, uint32_t block) {
        // The link to the next free block overwrites the block's first four bytes, so whatever is
        // still needed from it must be copied before the push.
        Store32(block, freeList_[k]);
        freeList_[k] = block;
    }
    uint32_t Pop(int k) {
        // The list must not be empty: Nil is not checked here and would be read as an offset.
        const uint32_t block = freeList_[k];
        freeList_[k] = Load32(block);
        return block;
    }
    void Split(uint32_t block, int oldClass, int newClass) {
        // Keeps the front of the block and frees the rest as one or two pieces. Cutting 28 units
        // to 1 leaves 27, which is no class size, so 24 and 3 are freed. Two pieces are enough
        // because neighbouring classes differ by at most 4, leaving a second piece of 1 to 3
        // units.
        int d = ClassUnits[oldClass] - ClassUnits[newClass];
        uint32_t p = block + UnitSize * ClassUnits[newClass];
        int k = UnitsClass[d - 1];
        if (ClassUnits[k] != d) {
            --k;
            Push(k, p);
            p += UnitSize * ClassUnits[k];
            d -= ClassUnits[k];
            k = UnitsClass[d - 1];
        }
        Push(k, p);
    }
    // Takes 1 to 128 units and returns Nil when nothing fits. The order of the attempts (exact
    // free block, middle gap, reserve, larger block split) decides when memory runs out, so it
    // must be the same for coder and decoder.
    uint32_t AllocUnits(int n) {
        const int k = UnitsClass[n - 1];
        if (freeList_[k] != Nil) return Pop(k);
        const uint32_t bytes = UnitSize * ClassUnits[k];
        if (highUnit_ - lowUnit_ >= bytes) {
            const uint32_t block = lowUnit_;
            lowUnit_ += bytes;
            return block;
        }
        // The reserve is handed out once per model generation: a restart
        // resets the allocator, and with it this flag, so every fresh model
        // has the same memory. The search that follows starts at class k
        // itself, so a 128-unit request that just released the reserve is
        // served from it instead of failing.
        if (!reserveGiven_) {
            reserveGiven_ = true;
            const uint32_t blockBytes = UnitSize * ClassUnits[TopClass];
            for (uint32_t b = 0; b < ReserveSize; b += blockBytes) Push(TopClass, b);
        }
        for (int i = k; i < ClassCount; ++i) {
            if (freeList_[i] != Nil) {
                const uint32_t block = Pop(i);
                if (i != k) Split(block, i, k);
                return block;
            }
        }
        return Nil;
    }
    // Both ends of the gap are multiples of UnitSize, so a gap that is not empty holds at least
    // one context. After that contexts come from the one-unit class.
    uint32_t AllocContext() {
        if (highUnit_ > lowUnit_) {
            highUnit_ -= UnitSize;
            return highUnit_;
        }
        return AllocUnits(1);
    }
    // Makes room for one more unit behind n. Going from 7 to 8 units stays in the class of 8 and
    // keeps the block; going from 8 to 9 moves to the class of 10. On Nil the old block is
    // untouched.
    uint32_t ExpandUnits(uint32_t block, int n) {
        const int i0 = UnitsClass[n - 1];
        const int i1 = UnitsClass[n];
        if (i0 == i1) return block;
        const uint32_t nb = AllocUnits(n + 1);
        if (nb == Nil) return Nil;
        std::memcpy(mem_ + nb, mem_ + block, UnitSize * ClassUnits[i0]);
        Push(i0, block);
        return nb;
    }
    uint32_t ShrinkUnits(uint32_t block, int n, int m) {
        const int i0 = UnitsClass[n - 1];
        const int i1 = UnitsClass[m - 1];
        if (i0 == i1) return block;
        // A free block of the smaller class is preferred, which gives the larger one back whole.
        // Otherwise the block is split where it stands: 10 units cut to 3 free one piece of 6 and
        // one of 1.
        if (freeList_[i1] != Nil) {
            const uint32_t nb = Pop(i1);
            std::memcpy(mem_ + nb, mem_ + block, UnitSize * static_cast<uint32_t>(m));
            Push(i0, block);
            return nb;
        }
        Split(block, i0, i1);
        return block;
    }
    // n must fall in the class the block was allocated for, or the list would later hand out more
    // units than it has.
    void FreeUnits(uint32_t block, int n) { Push(UnitsClass[n - 1], block); }

    // ----- model -----
    void RestartModel();
    void Rescale();
    bool UpdateModel();  // false: the model was restarted
    bool BuildSuccessors(int mode, uint32_t p);
    // A symbol counts as masked when its mask byte equals escapeCount_. After 255 the counter
    // wraps to 0 and old marks would match again, so the table is wiped. Calling this on the
    // update path alone is enough: the counter moves only after an escape, when orderFall_ is
    // above 0.
    void ClearMaskIfWrapped() {
        if (escapeCount_ == 0) {
            escapeCount_ = 1;
            std::memset(symbolMask_, 0, sizeof symbolMask_);
        }
    }
    // Moves to the context for the next symbol. When the symbol was found at the maximum order and
    // its successor is a finished context, no other context has to learn it and the update is
    // skipped.
    void AfterSymbol() {
        const uint32_t succ = Succ(foundState_);
        // Only a real context can be entered directly; a raw successor node
        // first has to be turned into contexts by the model update. Every
        // symbol starts with MiddleContext = CurrentContext (the update walks
        // from one to the other), so the move sets both.
        if (orderFall_ == 0 && succ != Nil && !IsRaw(succ)) {
            currentContext_ = middleContext_ = topContext_ = succ;
        } else {
            if (!UpdateModel()) RestartAfterFailure();
            ClearMaskIfWrapped();
        }
    }
    // Failures follow from the model's state alone, so both sides restart after the same symbol,
    // and the range coder carries on undisturbed. The 0 set here becomes 1 in ClearMaskIfWrapped,
    // which AfterSymbol calls next.
    void RestartAfterFailure() {
        RestartModel();
        escapeCount_ = 0;
        ++restarts_;
    }

    // Returns the adaptive share, out of BinScale, that codes the state itself; the rest codes the
    // escape. The row is the state's frequency limited to 1 to 128, and the column joins the
    // suffix's number of states with the last outcome: 4 states give column 6, or 7 after a
    // success.
    uint16_t& BinaryEscape(uint32_t s) {
        const int freq = Freq(s);
        const int row = (freq > 128 ? 128 : (freq < 1 ? 1 : freq)) - 1;
        const uint32_t suffix = Suffix(currentContext_);
        const int sns = suffix == Nil ? 1 : Ns(suffix);
        const int col = prevSuccess_ + binaryColumn_[(sns - 1) & 0xFF];
        return binaryEscapes_[row][col];
    }
    SeeContext* SeeEstimate(int d, uint32_t& escFreq);
    // Doubling the sum along with its scale leaves the mean as it was. Count runs 3, 24, 48, 96
    // and 192, then learning stops at Shift 7, so the value stays within a byte.
    void SeeLearn(SeeContext* e) {
        if (e->Shift < 7 && --e->Count == 0) {
            e->Summ = static_cast<uint16_t>(e->Summ * 2);
            e->Count = static_cast<uint8_t>(3 << e->Shift);
            ++e->Shift;
        }
    }
    // The coded symbol was the current context's first state (or the one
    // found after escapes): it gains frequency.
    void FoundFirst(uint32_t s) {
        // Rescale starts from foundState_, so it must be set before the frequency is tested.
        foundState_ = s;
        Freq(s) = static_cast<uint8_t>(Freq(s) + 4);
        SetFreqSum(currentContext_, FreqSum(currentContext_) + 4);
        if (Freq(s) > MaxFreq) Rescale();
    }
    // A later state: it also moves ahead of its neighbour once more frequent.
    void FoundLater(uint32_t s) {
        foundState_ = s;
        Freq(s) = static_cast<uint8_t>(Freq(s) + 4);
        SetFreqSum(currentContext_, FreqSum(currentContext_) + 4);
        // A state that does not pass its neighbour is at most as frequent as it, hence not above
        // MaxFreq, so the limit needs testing only after a swap.
        if (Freq(s) > Freq(s - StateSize)) {
            SwapStates(s, s - StateSize);
            foundState_ = s - StateSize;
            if (Freq(foundState_) > MaxFreq) Rescale();
        }
    }
    void FoundAfterEscape(uint32_t s) {
        FoundFirst(s);
        // Moving the counter on unmasks all symbols at once without touching the table.
        ++escapeCount_;
    }
    // Escape from the current context's ns states (at st): all are masked.
    void EscapeFromContext(uint32_t st, int ns) {
        for (int k = 0; k < ns; ++k) symbolMask_[Sym(StateAt(st, k))] = escapeCount_;
        maskedCount_ = ns;
        // Nil in foundState_ keeps the caller in its escape loop.
        foundState_ = Nil;
    }
    // Escape after earlier escapes: the n listed states are masked too, and
    // the estimate e learns the total it offered.
    void EscapeFromListed(const uint32_t* list, int n, SeeContext* e, uint32_t total) {
        for (int k = 0; k < n; ++k) symbolMask_[Sym(list[k])] = escapeCount_;
        e->Summ = static_cast<uint16_t>(e->Summ + total);
        // With the listed states marked as well, nothing in this context is left unmasked, so its
        // full size is the new count.
        maskedCount_ = Ns(currentContext_);
    }
    // A binary context's one state s with escape probability b: coded, or escaped.
    void BinaryHit(uint32_t s, uint16_t& b) {
        foundState_ = s;
        if (Freq(s) < 128) Freq(s) = static_cast<uint8_t>(Freq(s) + 1);
        // Moves b about 1/128 of the way towards BinScale: 8594 becomes 8594 + 128 - 67 = 8655.
        // The rounding stops it at 16352, so the escape keeps at least 32 of 16384.
        b = static_cast<uint16_t>(b + 128 - ((b + 32) >> 7));
        prevSuccess_ = 1;
    }
    void BinaryMiss(uint32_t s, uint16_t& b) {
        // Moves b down by about 1/128: 8594 becomes 8527, whose top bits give index 8 and an
        // expectation of 4. The rounding stops it at 95, so the state's own interval cannot become
        // empty.
        b = static_cast<uint16_t>(b - ((b + 32) >> 7));
        initEscape_ = EscapeExpectation[b >> 10];
        maskedCount_ = 1;
        symbolMask_[Sym(s)] = escapeCount_;
        prevSuccess_ = 0;
        foundState_ = Nil;
    }
    // Collects the states of the current context that are not masked.
    int Unmasked(uint32_t* list) {
        // The caller's list needs room for 256 entries. The order of the states is kept, and both
        // sides add up their intervals in that order.
        const int ns = Ns(currentContext_);
        const uint32_t st = States(currentContext_);
        int n = 0;
        for (int i = 0; i < ns; ++i) {
            const uint32_t s = StateAt(st, i);
            if (symbolMask_[Sym(s)] != escapeCount_) list[n++] = s;
        }
        return n;
    }
    // Steps down the suffixes after an escape; false at the end of the block.
    bool EscapeDown() {
        // A context with no more states than are masked has nothing new to offer, so it is passed
        // over without coding anything. This relies on a suffix context holding the symbols of the
        // longer one. Steps over such contexts still count in orderFall_.
        do {
            ++orderFall_;
            currentContext_ = Suffix(currentContext_);
            if (currentContext_ == Nil) return false;
        } while (Ns(currentContext_) <= maskedCount_);
        return true;
    }

    std::unique_ptr<uint8_t[]> arena_;
    uint8_t* mem_ = nullptr;
    uint32_t arenaEnd_ = 0;
    uint32_t lowUnit_ = 0, highUnit_ = 0;
    uint32_t freeList_[ClassCount] = {};
    bool reserveGiven_ = false;

    int maxOrder_ = 0;
    // Coding happens in currentContext_. middleContext_ is where it started for this symbol, so
    // the contexts between the two are those that lack it. While a raw node is at the end of the
    // history, topContext_ points to it.
    uint32_t currentContext_ = Nil, middleContext_ = Nil, topContext_ = Nil, foundState_ = Nil;
    // How many orders the current context lies below the maximum; 0 means it is at the maximum.
    int orderFall_ = 0;
    uint8_t escapeCount_ = 1;
    // 1 when the last prediction was a strong one; it forms the low bit of the column in
    // binaryEscapes_.
    uint8_t prevSuccess_ = 0;
    uint8_t symbolMask_[256] = {};
    int maskedCount_ = 0;
    int initEscape_ = 0;
    int restarts_ = 0;

    uint16_t binaryEscapes_[128][16] = {};
    // seeRow_ ends at 16 + (255 - 44) / 8 = 42, hence 43 rows; the column is made of three
    // yes-or-no bits.
    SeeContext seeContexts_[43][8] = {};
    SeeContext seeDummy_ = {};
    uint8_t binaryColumn_[256] = {};
    uint8_t seeRow_[256] = {};
};

// Puts the model into its starting state, both for a new block and after running out of memory.
// The allocations here go unchecked because the smallest arena, 1 MB, has ample room for the root
// and its chain once it is emptied.
void PpmModel::RestartModel() {
    InitArena();
    std::memset(symbolMask_, 0, sizeof symbolMask_);

    const uint32_t root = AllocContext();
    SetNs(root, 256);
    // 256 symbols of frequency 1 leave a single count for the escape, which at order 0 stands for
    // the end mark.
    SetFreqSum(root, 257);
    SetSuffix(root, Nil);
    const uint32_t st = AllocUnits(128);
    SetStates(root, st);
    for (int i = 0; i < 256; ++i) SetState(StateAt(st, i), static_cast<uint8_t>(i), 1, Nil);
    prevSuccess_ = 0;
    // The current context is set below to the one just under the top, one order short of the
    // maximum.
    orderFall_ = 1;

    // A chain of contexts for a run of zeros, the last of them a raw node.
    uint32_t prev = root;
    for (int i = 1; i <= maxOrder_; ++i) {
        const uint32_t c = AllocContext();
        SetSuffix(c, prev);
        // The link goes into the previous context's state after that state was written, since
        // SetState clears its successor. With order 4, orders 1 to 3 get one state each and order
        // 4 is the raw node.
        SetSucc(prev == root ? StateAt(st, 0) : OneState(prev), c);
        SetNs(c, i < maxOrder_ ? 1 : 0);
        SetState(OneState(c), 0, i < maxOrder_ ? 1 : 0, Nil);
        prev = c;
    }
    topContext_ = prev;
    currentContext_ = middleContext_ = Suffix(topContext_);
    foundState_ = Nil;

    // Row 0, column 0 starts at 16384 - 15581 / 2 = 8594. Starting values lie between 2587 and
    // 16322, inside the limits that BinaryHit and BinaryMiss keep.
    for (int i = 0; i < 128; ++i)
        for (int k = 0; k < 16; ++k)
            binaryEscapes_[i][k] = static_cast<uint16_t>(BinScale - InitialBinaryEscapes[k] / (i + 2));
    // The values are even, which leaves the low bit of the column to prevSuccess_.
    for (int n = 0; n < 256; ++n)
        binaryColumn_[n] = static_cast<uint8_t>(n < 6 ? 2 * n : (n < 50 ? 12 : 14));
    // The sum is stored at scale 8 to match Shift 3, so row 0 starts with an estimate of 10 and
    // row 42 with 178.
    for (int i = 0; i < 43; ++i)
        for (int k = 0; k < 8; ++k)
            seeContexts_[i][k] = SeeContext{static_cast<uint16_t>((4 * i + 10) * 8), 3, 3};
    // With Shift at 7, SeeLearn leaves this entry alone; it serves the full context, whose
    // estimate is fixed.
    seeDummy_.Shift = 7;
    // Small counts get rows of their own and larger ones share: 0 to 3 singly, then groups of 2, 4
    // and 8.
    for (int n = 0; n < 256; ++n)
        seeRow_[n] = static_cast<uint8_t>(n < 4 ? n : n < 12 ? 4 + (n - 4) / 2
                                                   : n < 44 ? 8 + (n - 12) / 4
                                                            : 16 + (n - 44) / 8);
    escapeCount_ = 1;
}

// Halves the frequencies of the current context, keeps its states in falling order and drops those
// that reach 0. It may move the state block or turn the context into a single-state one, so state
// offsets held from before the call are no longer valid, and foundState_ is set anew.
void PpmModel::Rescale() {
    const uint32_t c = currentContext_;
    const int oldNs = Ns(c);
    int ns = oldNs;
    const uint32_t st = States(c);

    // The found state moves to the front and the others keep their order behind it.
    for (uint32_t p = foundState_; p != st; p -= StateSize) SwapStates(p, p - StateSize);
    Freq(st) = static_cast<uint8_t>(Freq(st) + 4);
    SetFreqSum(c, FreqSum(c) + 4);

    // Becomes the part of the sum that belongs to no state, once the loop has taken off the other
    // frequencies.
    int escape = FreqSum(c) - Freq(st);
    // Below the maximum order the halving rounds up, so a frequency of 1 stays 1. At the maximum
    // order it becomes 0 and the state is dropped.
    const int adder = orderFall_ != 0 ? 1 : 0;
    Freq(st) = static_cast<uint8_t>((Freq(st) + adder) >> 1);
    int sum = Freq(st);
    for (int i = 1; i < ns; ++i) {
        const uint32_t p = StateAt(st, i);
        escape -= Freq(p);
        Freq(p) = static_cast<uint8_t>((Freq(p) + adder) >> 1);
        sum += Freq(p);
        // An insertion step: rounding and earlier one-place swaps can leave a state behind a less
        // frequent one. The tail must be sorted for the search for zeros below to find them
        // together.
        if (Freq(p) > Freq(p - StateSize)) {
            uint8_t tmp[StateSize];
            std::memcpy(tmp, mem_ + p, StateSize);
            uint32_t q = p;
            do {
                CopyState(q, q - StateSize);
                q -= StateSize;
            } while (q != st && tmp[1] > Freq(q - StateSize));
            std::memcpy(mem_ + q, tmp, StateSize);
        }
    }

    if (Freq(StateAt(st, ns - 1)) == 0) {
        int zeros = 0;
        while (zeros < ns && Freq(StateAt(st, ns - 1 - zeros)) == 0) ++zeros;
        // Each dropped state leaves one count to the escape, as its symbol must now be coded by
        // escaping. The first state keeps at least 66, so one state remains.
        escape += zeros;
        ns -= zeros;
        SetNs(c, ns);
        if (ns == 1) {
            uint8_t tmp[StateSize];
            std::memcpy(tmp, mem_ + st, StateSize);
            do {
                // The frequency is halved, rounding up, as often as it takes to bring the escape
                // to 1 or less: with escape 5 and frequency 66 it goes to 33 and then 17.
                tmp[1] = static_cast<uint8_t>(tmp[1] - (tmp[1] >> 1));
                escape >>= 1;
            } while (escape > 1);
            // Freeing overwrites the start of the block, which is why the state was copied out
            // first. It then goes into the context, over the sum and the block's offset.
            FreeUnits(st, (oldNs + 1) / 2);
            std::memcpy(mem_ + OneState(c), tmp, StateSize);
            foundState_ = OneState(c);
            return;
        }
    }
    // Half of the escape part is kept, rounded up, so a context that could escape still can.
    SetFreqSum(c, sum + escape - (escape >> 1));
    const int n0 = (oldNs + 1) / 2, n1 = (ns + 1) / 2;
    if (n1 < n0) SetStates(c, ShrinkUnits(st, n0, n1));
    // Shrinking may have moved the block, so the offset is read again.
    foundState_ = States(c);
}

// Turns the raw successor nodes behind the found state into contexts. Mode
// 0: the found state gets a new context too; mode 1: it keeps its successor;
// mode 2 (at the maximum order): its successor becomes the new context of
// maximum order, whose suffix lies two orders down. Where the model is not
// as expected (a missing state, a raw node where a context belongs) the
// build fails and the model restarts, in coder and decoder alike.
bool PpmModel::BuildSuccessors(int mode, uint32_t p) {
    const uint32_t up = Succ(foundState_);
    const int symbol = Sym(foundState_);
    uint32_t c = currentContext_;
    // Collects the states that still lead to the raw node, longest context first. A model has at
    // most 16 orders, and the test in the loop bounds the list as well.
    uint32_t list[32];
    int count = 0;

    bool walk = true;
    if (mode == 0) {
        list[count++] = foundState_;
        if (Suffix(c) == Nil) walk = false;
    } else if (mode == 2) {
        c = Suffix(c);
        if (c == Nil) return false;
    }
    while (walk) {
        uint32_t s;
        c = Suffix(c);
        if (c == Nil) return false;
        // The caller may have found the state in the first suffix already; later suffixes are
        // searched.
        if (p != Nil) {
            s = p;
            p = Nil;
        } else {
            s = FindState(c, symbol);
            if (s == Nil) return false;
        }
        // A shorter context already leads elsewhere, to a finished context. That one is the suffix
        // of the shortest context to be built, and the walk can stop.
        if (Succ(s) != up) {
            c = Succ(s);
            if (c == Nil || IsRaw(c)) return false;
            break;
        }
        if (count == 32) return false;
        list[count++] = s;
        // At the root there is nothing shorter, so the root itself becomes the suffix.
        if (Suffix(c) == Nil) break;
    }

    // The raw node's own state is the template for the new contexts: the symbol that followed and
    // the next raw node. It lacks only a frequency, estimated next from the suffix context.
    const uint32_t u = OneState(up);
    if (Ns(c) != 1) {
        const uint32_t t = FindState(c, Sym(u));
        if (t == Nil) {
            Freq(u) = 1;
        } else {
            const int cf = Freq(t) - 1;
            // What remains for the other symbols and the escape. With frequency 5 in a sum of 12
            // over 4 states, cf is 4 and s0 is 4, so f = 1 + 19 / 8 = 3; with a sum of 20, s0 is
            // 12 and f is 2.
            const int s0 = FreqSum(c) - Ns(c) - cf;
            int f;
            if (s0 < 2 * cf)
                f = 1 + (2 * cf + 3 * s0 - 1) / (s0 > 0 ? 2 * s0 : 1);
            else
                f = 1 + (s0 < 5 * cf ? 1 : 0);
            Freq(u) = static_cast<uint8_t>(f > 255 ? 255 : f);
        }
    } else {
        Freq(u) = Freq(OneState(c));
    }

    // Taken from the end of the list, shortest first, because each new context needs the one
    // before it as its suffix. A failed allocation can leave the chain half built; the restart
    // that follows discards it.
    while (count > 0) {
        const uint32_t nc = AllocContext();
        if (nc == Nil) return false;
        SetNs(nc, 1);
        CopyState(OneState(nc), u);
        SetSuffix(nc, c);
        SetSucc(list[--count], nc);
        c = nc;
    }
    // At the maximum order the raw node itself becomes the context, already holding its one state.
    // Setting the count to 1 is what stops it from being raw.
    if (orderFall_ == 0) {
        SetNs(up, 1);
        SetSuffix(up, c);
    }
    return true;
}

// Teaches the model the symbol just coded: it strengthens the suffix context, adds the symbol to
// the longer contexts that escaped, and moves to the next context. False can come after a partial
// change, so the caller must restart the model.
bool PpmModel::UpdateModel() {
    const uint8_t fsSymbol = Sym(foundState_);
    const uint8_t fsFreq = Freq(foundState_);
    const uint32_t fsSucc = Succ(foundState_);
    uint32_t p = Nil;

    const uint32_t suffix = Suffix(currentContext_);
    if (fsFreq < MaxFreq / 4 && suffix != Nil) {
        if (Ns(suffix) != 1) {
            const uint32_t st = States(suffix);
            p = FindState(suffix, fsSymbol);
            if (p != Nil) {
                // One place at most, ahead of an equally frequent neighbour too; p follows the
                // state so that BuildSuccessors gets its new place.
                if (p != st && Freq(p) >= Freq(p - StateSize)) {
                    SwapStates(p, p - StateSize);
                    p -= StateSize;
                }
                if (Freq(p) < MaxFreq - 16) {
                    Freq(p) = static_cast<uint8_t>(Freq(p) + 2);
                    SetFreqSum(suffix, FreqSum(suffix) + 2);
                }
            }
        } else {
            p = OneState(suffix);
            if (Freq(p) < 32) Freq(p) = static_cast<uint8_t>(Freq(p) + 1);
        }
    }

    if (orderFall_ == 0) {
        if (fsSucc == Nil || !IsRaw(fsSucc) || !BuildSuccessors(2, Nil)) return false;
        currentContext_ = middleContext_ = fsSucc;
        return true;
    }

    // The successor is one order longer than the context it is reached from, so the distance to
    // the maximum shrinks by one.
    --orderFall_;
    uint32_t succ;
    int mode;
    if (orderFall_ == 0) {
        succ = fsSucc;
        mode = 1;
        if (succ == Nil) return false;  // only at order 0, which no model has at its top
    } else {
        // The successor will still be short of the maximum order, so a new raw node marks this
        // point of the history for the states added below.
        succ = AllocContext();
        if (succ == Nil) return false;
        SetNs(succ, 0);
        SetState(OneState(succ), 0, 0, Nil);
        SetSuffix(succ, Nil);
        mode = 0;
    }

    // Completes the last raw node with the symbol that came after it and a link onwards;
    // BuildSuccessors later reads both.
    if (IsRaw(topContext_)) {
        const uint32_t t = OneState(topContext_);
        mem_[t] = fsSymbol;
        SetSucc(t, succ);
    }

    const int ns1 = Ns(currentContext_);
    const int s0 = FreqSum(currentContext_) - ns1 - (fsFreq - 1);
    // Visits the contexts that escaped, from the longest down to just above the one that knew the
    // symbol, and appends a state to each.
    for (uint32_t c = middleContext_; c != currentContext_; c = Suffix(c)) {
        if (c == Nil) return false;
        const int ns = Ns(c);
        if (ns >= 256) return false;  // every symbol is there already
        uint32_t st;
        if (ns != 1) {
            st = States(c);
            // An even number of states fills its units completely, so the next one needs another
            // unit.
            if ((ns & 1) == 0) {
                st = ExpandUnits(st, ns / 2);
                if (st == Nil) return false;
                SetStates(c, st);
            }
            const int fsum = FreqSum(c);
            SetFreqSum(c, fsum + 2 * ((fsum <= 8 * ns && 4 * ns <= ns1) ? 1 : 0) +
                              (2 * ns < ns1 ? 1 : 0));
        } else {
            st = AllocUnits(1);
            if (st == Nil) return false;
            // The state must be copied out before SetStates, because the block's offset is stored
            // over the same bytes of the context.
            CopyState(st, OneState(c));
            SetStates(c, st);
            // Frequencies up to 29 are doubled and larger ones become 120, which brings a binary
            // frequency of up to 128 back under MaxFreq.
            Freq(st) = static_cast<uint8_t>(Freq(st) < MaxFreq / 4 - 1 ? 2 * Freq(st) : MaxFreq - 4);
            SetFreqSum(c, Freq(st) + initEscape_ + (ns1 > 3 ? 1 : 0));
        }
        // Compares the symbol's weight in the shorter context with the sums of both contexts to
        // choose a starting frequency of 1 to 7. With fsFreq 4, a sum of 10 and s0 of 30, cf is
        // 128 and sf is 40: the new state gets 2 and the sum grows by 3.
        int cf = 2 * fsFreq * (FreqSum(c) + 6);
        const int sf = s0 + FreqSum(c);
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf ? 1 : 0) + (cf >= 4 * sf ? 1 : 0);
            SetFreqSum(c, FreqSum(c) + 3);
        } else {
            cf = 4 + (cf >= 9 * sf ? 1 : 0) + (cf >= 12 * sf ? 1 : 0) + (cf >= 15 * sf ? 1 : 0);
            SetFreqSum(c, FreqSum(c) + cf);
        }
        SetState(StateAt(st, ns), fsSymbol, static_cast<uint8_t>(cf), succ);
        SetNs(c, ns + 1);
    }

    // The symbol has no history behind it here, so there is no longer context to enter. The state
    // gets the new raw node, the current context stays, and the decrement of orderFall_ is taken
    // back.
    if (fsSucc == Nil) {
        SetSucc(foundState_, succ);
        ++orderFall_;
        middleContext_ = currentContext_;
        topContext_ = succ;
        return true;
    }
    // p is still valid here: it belongs to the suffix of the current context, while the loop above
    // moved blocks of longer contexts only.
    if (IsRaw(fsSucc) && !BuildSuccessors(mode, p)) return false;
    // Read again because BuildSuccessors may have given the state a new context in place of the
    // raw node.
    currentContext_ = middleContext_ = Succ(foundState_);
    topContext_ = succ;
    return true;
}

// Gives the escape count to add to the frequencies of the d unmasked states and takes one mean out
// of the chosen entry. The caller must finish with SeeLearn or EscapeFromListed on it. d is at
// least 1, as EscapeDown stops only at a context with more states than are masked.
SeeContext* PpmModel::SeeEstimate(int d, uint32_t& escFreq) {
    const uint32_t c = currentContext_;
    const int ns = Ns(c);
    // A full context can be escaped only by the end mark, so one count is enough and there is
    // nothing to learn.
    if (ns == 256) {
        escFreq = 1;
        return &seeDummy_;
    }
    const uint32_t suffix = Suffix(c);
    const int sns = suffix == Nil ? 0 : Ns(suffix);
    const int col = (d < sns - ns ? 1 : 0) + 2 * (FreqSum(c) < 11 * ns ? 1 : 0) +
                    4 * (maskedCount_ > d ? 1 : 0);
    SeeContext* e = &seeContexts_[seeRow_[d - 1]][col];
    // A fresh entry of row 0 holds 80 at Shift 3: the estimate is 10 and 70 stays. An escape with
    // a total of 30 makes it 100, so the next estimate is 12.
    const int r = e->Summ >> e->Shift;
    e->Summ = static_cast<uint16_t>(e->Summ - r);
    escFreq = static_cast<uint32_t>(r & 1023);
    // An escape count of 0 would give the escape an empty interval that cannot be coded.
    if (escFreq == 0) escFreq = 1;
    return e;
}

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

int PpmModel::Encode(const uint8_t* src, uint32_t length, uint8_t* dest, uint32_t cap) {
    RangeEncoder rc(dest, cap);
    uint32_t list[256];
    for (uint32_t pos = 0;; ++pos) {
        // The end mark equals no symbol, so it escapes from context after context until the root
        // has been left too.
        const int symbol = pos < length ? src[pos] : -1;  // -1: the end mark
        const uint32_t c = currentContext_;
        const int ns = Ns(c);
        if (ns != 1) {
            const uint32_t st = States(c);
            const uint32_t total = static_cast<uint32_t>(FreqSum(c));
            uint32_t s = st;
            if (Sym(s) == symbol) {
                if (!rc.Encode(0, Freq(s), total)) return 0;
                // Taken before FoundFirst changes the frequency; the decoder judges the same old
                // values.
                prevSuccess_ = 2u * Freq(s) > total ? 1 : 0;
                FoundFirst(s);
            } else {
                prevSuccess_ = 0;
                uint32_t low = Freq(s);
                int i = 1;
                for (; i < ns; ++i) {
                    s = StateAt(st, i);
                    if (Sym(s) == symbol) break;
                    low += Freq(s);
                }
                if (i < ns) {
                    if (!rc.Encode(low, low + Freq(s), total)) return 0;
                    FoundLater(s);
                } else {
                    // The escape takes what the frequencies leave of the total; Encode refuses it
                    // when nothing is left.
                    if (!rc.Encode(low, total, total)) return 0;
                    EscapeFromContext(st, ns);
                }
            }
        } else {
            const uint32_t s = OneState(c);
            // The reference is chosen by the frequency before the hit, so BinaryHit adjusts the
            // entry that was used for coding.
            uint16_t& b = BinaryEscape(s);
            if (Sym(s) == symbol) {
                if (!rc.EncodeBinary(0, b)) return 0;
                BinaryHit(s, b);
            } else {
                if (!rc.EncodeBinary(b, BinScale)) return 0;
                BinaryMiss(s, b);
            }
        }

        while (foundState_ == Nil) {
            // Every escape is a coding step of its own and needs a range widened again.
            rc.Normalize();
            if (!EscapeDown()) {
                // Only the end mark escapes from the order-0 context.
                if (symbol >= 0) return 0;
                rc.Flush();
                if (rc.Overflow()) return PpmDestTooSmall;
                return static_cast<int>(rc.Written());
            }
            const int d = Ns(currentContext_) - maskedCount_;
            uint32_t escFreq;
            SeeContext* e = SeeEstimate(d, escFreq);
            const int n = Unmasked(list);
            uint32_t low = 0, sum = 0;
            int found = -1;
            for (int k = 0; k < n; ++k) {
                if (Sym(list[k]) == symbol) {
                    found = k;
                    low = sum;
                }
                // Summing goes on past the found symbol, as the total needs the frequencies of all
                // unmasked states.
                sum += Freq(list[k]);
            }
            const uint32_t total = sum + escFreq;
            if (found >= 0) {
                if (!rc.Encode(low, low + Freq(list[found]), total)) return 0;
                SeeLearn(e);
                FoundAfterEscape(list[found]);
            } else {
                if (!rc.Encode(sum, total, total)) return 0;
                EscapeFromListed(list, n, e, total);
            }
        }

        AfterSymbol();
        rc.Normalize();
        // Tested after each symbol, so a block that does not fit is given up early.
        if (rc.Overflow()) return PpmDestTooSmall;
    }
}

// ---------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------

uint32_t PpmModel::Decode(const uint8_t* src, uint32_t length, uint8_t* dest, uint32_t limit) {
    RangeDecoder rc(src, length);
    uint32_t list[256];
    uint32_t produced = 0;
    if (limit == 0) return 0;
    for (;;) {
        const uint32_t c = currentContext_;
        const int ns = Ns(c);
        uint32_t count;
        if (ns != 1) {
            const uint32_t st = States(c);
            const uint32_t total = static_cast<uint32_t>(FreqSum(c));
            if (!rc.GetCount(total, count)) return produced;
            uint32_t s = st;
            uint32_t high = Freq(s);
            if (count < high) {
                rc.Decode(0, high);
                prevSuccess_ = 2u * high > total ? 1 : 0;
                FoundFirst(s);
            } else {
                prevSuccess_ = 0;
                int i = 1;
                for (; i < ns; ++i) {
                    s = StateAt(st, i);
                    high += Freq(s);
                    // The frequencies are added up in the encoder's order until the sum passes the
                    // count; that state's interval holds it.
                    if (high > count) break;
                }
                if (i < ns) {
                    rc.Decode(high - Freq(s), high);
                    FoundLater(s);
                } else {
                    if (high >= total) return produced;  // no room for an escape
                    rc.Decode(high, total);
                    EscapeFromContext(st, ns);
                }
            }
        } else {
            const uint32_t s = OneState(c);
            uint16_t& b = BinaryEscape(s);
            if (!rc.GetBinaryCount(count)) return produced;
            if (count < b) {
                rc.Decode(0, b);
                BinaryHit(s, b);
            } else {
                rc.Decode(b, BinScale);
                BinaryMiss(s, b);
            }
        }

        while (foundState_ == Nil) {
            rc.Normalize();
            if (!EscapeDown()) return produced;  // the end mark
            const int d = Ns(currentContext_) - maskedCount_;
            uint32_t escFreq;
            SeeContext* e = SeeEstimate(d, escFreq);
            const int n = Unmasked(list);
            uint32_t sum = 0;
            for (int k = 0; k < n; ++k) sum += Freq(list[k]);
            const uint32_t total = sum + escFreq;
            if (!rc.GetCount(total, count)) return produced;
            if (count < sum) {
                uint32_t high = 0;
                int k = 0;
                // The loop needs no bound: count is below the sum of the listed frequencies, so
                // one of them passes it.
                for (;; ++k) {
                    high += Freq(list[k]);
                    if (high > count) break;
                }
                rc.Decode(high - Freq(list[k]), high);
                SeeLearn(e);
                FoundAfterEscape(list[k]);
            } else {
                rc.Decode(sum, total);
                EscapeFromListed(list, n, e, total);
            }
        }

        dest[produced++] = Sym(foundState_);
        // With the output full the end mark is not read, and the model update for the last symbol
        // is left out.
        if (produced == limit) return produced;
        AfterSymbol();
        rc.Normalize();
    }
}

bool ValidParameters(int maxOrder, int memoryMB) {
    // Order 1 has no context two orders below its top, which the model needs
    // to extend contexts of maximum order; no block of the engine uses it.
    return maxOrder >= 2 && maxOrder <= 16 && memoryMB >= 1 && memoryMB <= 256;
}

}  // namespace

// Bits 0 to 3 hold the order minus 1, bits 4 to 11 the megabytes minus 1, and the 6 sits above
// them. Order 8 with 16 MB gives 7 + 240 + 24576 = 0x60F7.
uint32_t PpmBlockHeader(int MaxOrder, int MemoryMB) {
    return static_cast<uint32_t>(MaxOrder - 1) | (static_cast<uint32_t>(MemoryMB - 1) << 4) |
           (6u << 12);
}

// Returns the block's size with its four header bytes, PpmDestTooSmall, or 0 for unusable
// arguments or a failure. An empty block may have a null Source and still gets an end mark.
int PpmEncodeBlock(const void* Source, int Length, void* Dest, int DestSize, int MaxOrder,
                   int MemoryMB, int* Restarts) {
    if (Restarts) *Restarts = 0;
    if (!ValidParameters(MaxOrder, MemoryMB) || Length < 0 || (Length > 0 && !Source) ||
        !Dest || DestSize < 0)
        return 0;
    if (DestSize < 4) return PpmDestTooSmall;
    const uint32_t header = PpmBlockHeader(MaxOrder, MemoryMB);
    auto* out = static_cast<uint8_t*>(Dest);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(header >> (8 * i));

    auto model = std::make_unique<PpmModel>();
    if (!model->Open(MaxOrder, MemoryMB)) return 0;
    const int n = model->Encode(static_cast<const uint8_t*>(Source), static_cast<uint32_t>(Length),
                                out + 4, static_cast<uint32_t>(DestSize - 4));
    if (Restarts) *Restarts = model->Restarts();
    // The header is added to a real size only; other results go back unchanged.
    return n > 0 ? n + 4 : n;
}

// Order and memory come from the header, so the caller supplies only the space. Returns the number
// of bytes produced, or 0 when the arguments or header are refused or the arena cannot be
// allocated.
int PpmDecodeBlock(const void* Source, int Length, void* Dest, int Limit, int* Restarts) {
    if (Restarts) *Restarts = 0;
    if (!Source || Length < 4 || !Dest || Limit <= 0) return 0;
    const auto* in = static_cast<const uint8_t*>(Source);
    const uint32_t header = static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
                            (static_cast<uint32_t>(in[2]) << 16) |
                            (static_cast<uint32_t>(in[3]) << 24);
    // The shift keeps the upper 16 bits as well, so they must be zero.
    if ((header >> 12) != 6) return 0;
    const int maxOrder = static_cast<int>(header & 15) + 1;
    const int memoryMB = static_cast<int>((header >> 4) & 255) + 1;
    // The memory field cannot leave its range of 1 to 256; what this turns away is order 1.
    if (!ValidParameters(maxOrder, memoryMB)) return 0;

    auto model = std::make_unique<PpmModel>();
    if (!model->Open(maxOrder, memoryMB)) return 0;
    const uint32_t n = model->Decode(in + 4, static_cast<uint32_t>(Length - 4),
                                     static_cast<uint8_t*>(Dest), static_cast<uint32_t>(Limit));
    if (Restarts) *Restarts = model->Restarts();
    return static_cast<int>(n);
}

}  // namespace ember
