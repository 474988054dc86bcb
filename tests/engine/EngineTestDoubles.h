#pragma once
// Test doubles for the table engine's caches: an in-memory file that records
// its writes and fails on request, a table that hands the cache its geometry,
// and fixed clocks and memory figures.

#include "engine/ETblBufferLog.h"
#include "engine/ETblRecordCache.h"
#include "platform/Exceptions.h"
#include "platform/MemoryStatus.h"
#include "platform/ScopedHook.h"
#include "platform/Ticks.h"
#include "storage/ETblFileManage.h"
#include "support/ByteFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace enginetest {

// A file in memory that belongs to no store.
class TTestFile : public ember::TAbstractFile {
public:
    TTestFile() : TAbstractFile(nullptr, "test", false, false) {}
    ~TTestFile() override = default;

    struct WriteCall {
        std::int64_t Offset;
        std::int32_t Size;
        bool operator==(const WriteCall&) const = default;
    };

    // Writes after this many more succeed: -1 never fails; failing writes
    // return -1, or half the count when ShortWrites is set.
    int WritesBeforeFailure = -1;
    bool ShortWrites = false;
    bool FailReads = false;
    std::vector<std::uint8_t> Data;
    std::vector<WriteCall> Writes;
    // The ranges announced by ExpectWrites (start, end).
    std::vector<std::pair<std::int64_t, std::int64_t>> Expected;
    int ReadCalls = 0;
    // Calls of ReadPieces (each piece is then read as Read reads it).
    int PieceCalls = 0;
    // What ReadsPiecesAtOnce answers.
    bool PiecesAtOnce = true;
    int Flushes = 0;

    void SetSize(std::int32_t newSize) override { Data.resize(static_cast<std::size_t>(newSize)); }
    void Close() override {}
    void Flush() override { ++Flushes; }
    void Open(bool) override {}
    std::int32_t Read(void* buffer, std::int32_t count) override {
        ++ReadCalls;
        if (FailReads) return -1;
        const std::int32_t n = ember_test::ReadBytesAt(Data, pos_, buffer, count);
        BytesRead += std::max(n, 0);
        return n;
    }
    // Bytes Read returned, and what ReadGranule answers.
    std::int64_t BytesRead = 0;
    std::int32_t Granule = 0;
    std::int32_t ReadGranule() const override { return Granule; }
    std::int32_t ReadPieces(const iovec* pieces, int count) override {
        ++PieceCalls;
        return TAbstractFile::ReadPieces(pieces, count);
    }
    bool ReadsPiecesAtOnce() const override { return PiecesAtOnce; }
    // What HoldsWrites answers (a file that keeps its writes in memory).
    bool Holds = false;
    bool HoldsWrites() const override { return Holds; }
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override {
        return ember_test::SeekInBytes(static_cast<std::int64_t>(Data.size()), pos_, offset, origin);
    }
    void ExpectWrites(std::int64_t start, std::int64_t end) override { Expected.emplace_back(start, end); }
    std::int32_t Write(const void* buffer, std::int32_t count) override {
        std::int32_t n = count;
        if (WritesBeforeFailure == 0) {
            if (!ShortWrites) return -1;
            n = count / 2;
        } else if (WritesBeforeFailure > 0) {
            --WritesBeforeFailure;
        }
        Writes.push_back({pos_, n});
        if (pos_ + n > static_cast<std::int64_t>(Data.size())) Data.resize(static_cast<std::size_t>(pos_ + n));
        std::memcpy(Data.data() + pos_, buffer, static_cast<std::size_t>(n));
        pos_ += n;
        return n;
    }

    std::vector<std::uint8_t> Bytes(std::int64_t offset, std::int64_t size) const {
        return {Data.begin() + offset, Data.begin() + offset + size};
    }

private:
    std::int64_t pos_ = 0;
};

// The table as the cache sees it. A "stored" image is the plain one with
// every byte XOR 0x5A when Encrypted is set; decoding checks the marker byte
// that MakeImage puts at offset 8.
class TTestTable : public ember::TemCacheTable {
public:
    std::int32_t RecordCount = 0;
    std::int32_t RecordSize = 100;
    std::int32_t HeaderSize = 64;
    std::int32_t RecordCacheSize = 1000;
    ember::TAbstractFile* File = nullptr;
    ember::TemBufferLogArray* Log = nullptr;
    bool Encrypted = false;
    int Decodes = 0;
    // Other caches may take this table's pages (its lock is free) unless Busy
    // (held on another thread); Locked counts the holds taken and not left.
    bool Lendable = false;
    bool Busy = false;
    int Locked = 0;

    std::int32_t CacheRecordCount() const override { return RecordCount; }
    std::int32_t CacheRecordSize() const override { return RecordSize; }
    std::int32_t CacheHeaderSize() const override { return HeaderSize; }
    std::int32_t CacheRecordCacheSize() const override { return RecordCacheSize; }
    ember::TAbstractFile* CacheRecordFile() const override { return File; }
    ember::TemBufferLogArray* CacheBufferLog() const override { return Log; }
    bool CacheEncrypted() const override { return Encrypted; }
    void CacheDecodeRecord(std::uint8_t* image) override {
        ++Decodes;
        for (std::int32_t i = 0; i < RecordSize; ++i) image[i] ^= 0x5A;
        if (image[8] != 0xC3) throw rtl::Exception("decode failed");
    }
    bool CacheTryLock() noexcept override {
        if (!Lendable || Busy) return false;
        ++Locked;
        return true;
    }
    void CacheUnlock() noexcept override { --Locked; }
};

// A record image that names its record number and version.
inline std::vector<std::uint8_t> MakeImage(std::int32_t recNo, std::int32_t version, std::int32_t size) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(size));
    for (std::int32_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(recNo * 7 + version * 13 + i);
    std::memcpy(image.data(), &recNo, 4);
    std::memcpy(image.data() + 4, &version, 4);
    image[8] = 0xC3;
    return image;
}

inline std::vector<std::uint8_t> Stored(std::vector<std::uint8_t> image, bool encrypted) {
    if (encrypted)
        for (auto& b : image) b ^= 0x5A;
    return image;
}

struct Tag {
    std::int32_t RecNo;
    std::int32_t Version;
    bool operator==(const Tag&) const = default;
};

inline Tag TagOf(const std::uint8_t* image) {
    Tag t{};
    std::memcpy(&t.RecNo, image, 4);
    std::memcpy(&t.Version, image + 4, 4);
    return t;
}

// A fixed clock and fixed memory figures for the duration of a test.
struct TestClock {
    static inline std::uint32_t Now = 1000000;
    static std::uint32_t Ticks() { return Now; }
};

struct TestMemory {
    static inline std::uint32_t Available = 0xFFFFFFFFu;
    static void Status(rtl::TMemoryStatus& s) {
        s.TotalPhys = 0xFFFFFFFFu;
        s.AvailPhys = Available;
    }
};

// Installs the fixed clock and memory figures; restores the system's after.
class EnvironmentGuard {
public:
    EnvironmentGuard() : clock_(&TestClock::Ticks), memory_(&TestMemory::Status) {
        TestClock::Now = 1000000;
        TestMemory::Available = 0xFFFFFFFFu;
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    rtl::ScopedHook<&rtl::SetTickSource> clock_;
    rtl::ScopedHook<&rtl::SetMemoryStatusSource> memory_;
};

// The message of the exception fn raises ("" when it raises none).
template <typename Fn>
std::string MessageOf(Fn&& fn) {
    try {
        fn();
    } catch (const rtl::Exception& e) {
        return e.Message();
    }
    return {};
}

}  // namespace enginetest
