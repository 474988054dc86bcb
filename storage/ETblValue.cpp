/*
 * Implements the typed value as one block of bytes with a type code, a NULL flag and an ownership
 * flag. The setters funnel into Assign, which builds the new owned block first and releases the
 * old contents afterwards, while the scalar getters check the type and read through ReadAs, which
 * stays inside DataSize. Copies are deep, whereas moves and swaps exchange the pointer together
 * with its ownership flag. The last part hands out names, tracked per prefix in one process-wide
 * table under a mutex.
 */
#include "storage/ETblValue.h"

#include "platform/Exceptions.h"
#include "platform/FloatMath.h"
#include "platform/Random.h"
#include "platform/SysUtils.h"
#include "platform/Ticks.h"
#include "storage/ETblError.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <climits>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ember {

// ReadAs depends on this: with the low byte first, a block shorter than T fills the low end of the
// number. The two bytes 05 00 read as a 32-bit integer give 5.
static_assert(std::endian::native == std::endian::little, "values are stored little-endian");

namespace {

// Bytes of a value, at most n, into a zero-filled T: a short or missing
// block never makes us read past DataSize.
template <typename T>
T ReadAs(const TETblValue& V) {
    T out{};
    if (V.Data && V.DataSize > 0) {
        // The missing high bytes stay 0, so there is no sign extension: FF FF read as a 32-bit
        // integer gives 65535, not -1.
        std::size_t n = std::min(sizeof(T), static_cast<std::size_t>(V.DataSize));
        std::memcpy(&out, V.Data, n);
    }
    return out;
}

// Replaces V's contents by an owned, zero-filled block of size bytes that
// begins with the given bytes. The block is made before V is released, so a
// failed allocation leaves V as it was.
void Assign(TETblValue& V, std::uint8_t type, const void* bytes, std::size_t count, std::size_t size) {
    if (size > static_cast<std::size_t>(INT32_MAX)) throw std::bad_alloc();  // DataSize is 32-bit
    std::uint8_t* block = new std::uint8_t[size]();
    // The bytes are copied while V still holds its old block, so they may lie inside that block.
    // The test on count keeps a null pointer, as an empty view can have, away from memcpy.
    if (count) std::memcpy(block, bytes, count);
    ClearValue(V);
    V.DataType = type;
    V.DataSize = static_cast<std::int32_t>(size);
    V.Data = block;
    V.IsNull = false;
    V.DataNotOwned = false;
}

// Precondition: size is at least sizeof(T), as the copy is sizeof(T) bytes long. A larger size
// leaves zeros behind the number, so Date and Time get 4 bytes of data and 4 of padding.
template <typename T>
void AssignScalar(TETblValue& V, std::uint8_t type, T value, std::size_t size = sizeof(T)) {
    Assign(V, type, &value, sizeof(T), size);
}

}  // namespace

TETblValue::TETblValue(const TETblValue& other) { CopyValue(other, *this); }

TETblValue& TETblValue::operator=(const TETblValue& other) {
    CopyValue(other, *this);
    return *this;
}

TETblValue::TETblValue(TETblValue&& other) noexcept { SwapValues(*this, other); }

TETblValue& TETblValue::operator=(TETblValue&& other) noexcept {
    // Without this test a self-move would carry the contents into old, swap the emptied object
    // with itself and lose the value when old is destroyed.
    if (this != &other) {
        TETblValue old(std::move(*this));
        SwapValues(*this, other);
    }
    return *this;
}

TETblValue::~TETblValue() {
    if (Data && !DataNotOwned) delete[] Data;
}

void InitValue(TETblValue& V) {
    // ClearValue must run before the flag is reset. With the flag cleared first, a borrowed
    // pointer would look owned and be passed to delete[].
    ClearValue(V);
    V.DataNotOwned = false;
}

void ClearValue(TETblValue& V) {
    if (V.Data && !V.DataNotOwned) delete[] V.Data;
    V.Data = nullptr;
    V.IsNull = true;
    V.DataType = 0;
    V.DataSize = 0;
}

void CopyValue(const TETblValue& Src, TETblValue& Dst) {
    if (&Src == &Dst) return;
    std::uint8_t* block = nullptr;
    // The copy is finished before Dst is cleared, so Dst may borrow Src's bytes and a failed
    // allocation leaves Dst unchanged. A source without bytes gives a null block and size 0, but
    // keeps its type and NULL flag, so an empty value does not turn into a NULL.
    if (Src.Data && Src.DataSize > 0) {
        block = new std::uint8_t[static_cast<std::size_t>(Src.DataSize)];
        std::memcpy(block, Src.Data, static_cast<std::size_t>(Src.DataSize));
    }
    ClearValue(Dst);
    Dst.DataType = Src.DataType;
    Dst.DataSize = block ? Src.DataSize : 0;
    Dst.IsNull = Src.IsNull;
    Dst.Data = block;
    Dst.DataNotOwned = false;
}

void BorrowValue(TETblValue& V, std::uint8_t DataType, std::uint8_t* Data, std::int32_t DataSize) {
    // The old block is released under the old ownership flag, and only then does the flag change.
    // Data must therefore not point into a block that V itself owns.
    ClearValue(V);
    V.DataType = DataType;
    V.DataSize = Data ? DataSize : 0;
    V.Data = Data;
    V.IsNull = false;
    V.DataNotOwned = true;
}

void SwapValues(TETblValue& A, TETblValue& B) noexcept {
    std::swap(A.DataType, B.DataType);
    std::swap(A.DataSize, B.DataSize);
    std::swap(A.IsNull, B.IsNull);
    std::swap(A.Data, B.Data);
    std::swap(A.DataNotOwned, B.DataNotOwned);
}

void SetNullValue(TETblValue& V, std::uint8_t DataType) {
    ClearValue(V);
    V.DataType = DataType;
}

void SetIntegerValue(TETblValue& V, std::int32_t Value) { AssignScalar(V, rtl::ftInteger, Value); }
void SetSmallIntValue(TETblValue& V, std::int16_t Value) { AssignScalar(V, rtl::ftSmallint, Value); }
void SetWordValue(TETblValue& V, std::uint16_t Value) { AssignScalar(V, rtl::ftWord, Value); }
void SetLargeIntValue(TETblValue& V, std::int64_t Value) { AssignScalar(V, rtl::ftLargeint, Value); }
void SetBooleanValue(TETblValue& V, bool Value) { AssignScalar(V, rtl::ftBoolean, static_cast<std::uint8_t>(Value ? 1 : 0)); }
void SetFloatValue(TETblValue& V, double Value) { AssignScalar(V, rtl::ftFloat, Value); }
void SetCurrencyValue(TETblValue& V, double Value) { AssignScalar(V, rtl::ftCurrency, Value); }

void SetDateValue(TETblValue& V, TDateTime Value) {
    AssignScalar(V, rtl::ftDate, rtl::DateTimeToTimeStamp(Value).Date, 8);
}

void SetTimeValue(TETblValue& V, TDateTime Value) {
    AssignScalar(V, rtl::ftTime, rtl::DateTimeToTimeStamp(Value).Time, 8);
}

void SetDateTimeValue(TETblValue& V, TDateTime Value) {
    // Day number and milliseconds are merged into a single count, which is why DateTime needs only
    // one double while Date and Time each keep one half of the stamp.
    AssignScalar(V, rtl::ftDateTime, rtl::TimeStampToMSecs(rtl::DateTimeToTimeStamp(Value)));
}

void SetStringValue(TETblValue& V, std::string_view Value) {
    Assign(V, rtl::ftString, Value.data(), Value.size(), Value.size() + 1);
}

void SetWideStringValue(TETblValue& V, std::u16string_view Value) {
    Assign(V, rtl::ftWideString, Value.data(), Value.size() * 2, (Value.size() + 1) * 2);
}

std::int32_t GetIntegerValue(const TETblValue& V) {
    if (V.IsNull || (V.DataType != rtl::ftInteger && V.DataType != rtl::ftAutoInc)) throw ETblException(2107);
    return ReadAs<std::int32_t>(V);
}

bool GetBooleanValue(const TETblValue& V) {
    if (V.IsNull || V.DataType != rtl::ftBoolean) throw ETblException(2113);
    return ReadAs<std::uint8_t>(V) != 0;
}

TDateTime GetDateTimeValue(const TETblValue& V) {
    rtl::TTimeStamp ts;
    // The type is checked before the NULL flag, so a NULL of a non-date type raises 2140 and not
    // the conversion error.
    switch (V.DataType) {
    case rtl::ftDate:
    case rtl::ftTime:
    case rtl::ftDateTime:
        break;
    default:
        throw ETblException(2140);
    }
    // A NULL has no time stamp to convert: the conversion error, as for
    // any other text or stamp the calendar refuses.
    if (V.IsNull) throw rtl::EConvertError("'' is not a valid date and time");
    switch (V.DataType) {
    case rtl::ftDate:
        ts.Date = ReadAs<std::int32_t>(V);
        ts.Time = 0;
        break;
    case rtl::ftTime:
        // DateDelta is the day that TDateTime counts as 0, so the result is the bare fraction of a
        // day: 43200000 ms gives 0.5.
        ts.Date = rtl::DateDelta;
        ts.Time = ReadAs<std::int32_t>(V);
        break;
    default: {
        const double ms = ReadAs<double>(V);
        std::int64_t whole;
        try {
            whole = rtl::Round(ms);
        } catch (const rtl::EMathError&) {
            // A double that Round refuses surfaces as the same exception class as a NULL, so
            // callers need only one handler for bad stamps.
            throw rtl::EConvertError("'" + rtl::FloatToStr(ms) + "' is not a valid timestamp");
        }
        ts = rtl::MSecsToTimeStamp(whole);
        break;
    }
    }
    return rtl::TimeStampToDateTime(ts);
}

std::string GetStringValue(const TETblValue& V) {
    if (V.IsNull) return {};
    switch (V.DataType) {
    case rtl::ftString: {
        if (!V.Data || V.DataSize <= 0) return {};
        const char* p = reinterpret_cast<const char*>(V.Data);
        const void* end = std::memchr(p, 0, static_cast<std::size_t>(V.DataSize));
        return std::string(p, end ? static_cast<const char*>(end) - p : V.DataSize);
    }
    case rtl::ftInteger:
        return rtl::IntToStr(ReadAs<std::int32_t>(V));
    case rtl::ftFloat:
        return rtl::FloatToStr(ReadAs<double>(V));
    default:
        return {};
    }
}

std::u16string GetWideStringValue(const TETblValue& V) {
    std::u16string out;
    if (V.IsNull || !V.Data || V.DataSize < 2) return out;
    // An odd trailing byte is ignored: DataSize 5 gives at most 2 characters. Each one is copied
    // out with memcpy because borrowed bytes need not be aligned for char16_t.
    const std::size_t count = static_cast<std::size_t>(V.DataSize) / 2;
    for (std::size_t i = 0; i < count; ++i) {
        char16_t c;
        std::memcpy(&c, V.Data + 2 * i, 2);
        if (c == 0) break;
        out += c;
    }
    return out;
}

namespace {

constexpr std::uint32_t kNameSpace = 100000;

// Which of a prefix's 100000 names this process has handed out.
struct TNamesUsed {
    std::vector<bool> used = std::vector<bool>(kNameSpace);
    std::uint32_t count = 0;
};

struct TUniqueNames {
    std::mutex lock;
    std::unordered_map<std::string, TNamesUsed> byPrefix;
};

TUniqueNames& UniqueNames() {
    // Built on first use, and C++ makes that initialisation thread-safe, so the table is ready
    // even for calls made during static start-up.
    static TUniqueNames names;
    return names;
}

// The sum wraps as unsigned before the remainder is taken. With r = 2147483646 and a tick count of
// 50000, the sum 2147533646 gives 33646.
std::uint32_t DrawNumber() {
    const auto r = static_cast<std::uint32_t>(rtl::Random(2147483647));
    return (r + rtl::GetTickCount()) % kNameSpace;
}

}  // namespace

std::string MakeUniqueName(std::string_view Prefix) {
    TUniqueNames& names = UniqueNames();
    // Held to the end, so that testing a number and marking it used form one step; otherwise two
    // threads could get the same name.
    std::lock_guard<std::mutex> guard(names.lock);
    TNamesUsed& mine = names.byPrefix[std::string(Prefix)];
    if (mine.count == kNameSpace) {
        // Every name was given once: the early ones are long gone, start over.
        mine.used.assign(kNameSpace, false);
        mine.count = 0;
    }
    std::uint32_t n = DrawNumber();
    // Up to 32 redraws keep the numbers scattered; after that the loop below walks upwards from
    // the last draw, going from 99999 to 0, so a nearly full prefix still finishes.
    for (int tries = 0; mine.used[n] && tries < 32; ++tries) n = DrawNumber();
    while (mine.used[n]) n = (n + 1) % kNameSpace;  // a free one exists: count < kNameSpace
    mine.used[n] = true;
    ++mine.count;
    return std::string(Prefix) + rtl::IntToStr(n);
}

}  // namespace ember
