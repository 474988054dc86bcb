#pragma once
// Helpers shared by the container tests: memory images, a storage that stops
// writing after a given number of writes, and a consistency checker.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/ScopedHook.h"
#include "storage/ESingleFileSystem.h"

namespace ember::testing {

using Image = std::shared_ptr<std::vector<uint8_t>>;

inline Image NewBytes() { return std::make_shared<std::vector<uint8_t>>(); }

// Password checks without their deliberate delay, restored afterwards.
class FastPasswords : public ::testing::Test {
protected:
    void SetUp() override { delay_.emplace(0); }
    void TearDown() override { delay_.reset(); }
    std::optional<rtl::ScopedHook<&SetPasswordVerifyDelay>> delay_;
};

// The writes a crash lets reach the disk, shared by the storages of one
// disk (a container and its journal): after the first Limit writes every
// write fails; with Tear the first failing one still puts the first
// TornBytes of its bytes down (a write torn by a power cut).
struct TCrashBudget {
    explicit TCrashBudget(long Limit, bool Tear = false) : Left(Limit), Tear(Tear) {}
    enum TTake { Ok, Torn, Refused };
    TTake Take() {
        ++Taken;
        if (Left < 0) return Ok;  // unlimited
        if (Left > 0) {
            --Left;
            return Ok;
        }
        const bool first = !Stopped;
        Stopped = true;
        return first && Tear ? Torn : Refused;
    }
    // How many of Count bytes a torn write puts down: an arbitrary byte
    // inside it, so inside a sector as often as not, and another one at
    // each crash point of a sweep.
    static long Mix(long Value) {
        auto x = static_cast<unsigned long long>(Value) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        return static_cast<long>((x ^ (x >> 32)) & 0x7FFFFFFF);
    }
    int32_t TornBytes(int32_t Count) const {
        return Count < 2 ? 0 : int32_t(1 + Mix(Taken * 7919 + Count) % (Count - 1));
    }
    long Left;
    bool Tear;
    bool Stopped = false;
    long Taken = 0;
};

// A byte space in memory that counts its reads and writes.
class TCallCounter : public TESFSMemoryStorage {
public:
    using TESFSMemoryStorage::TESFSMemoryStorage;
    int32_t ReadAt(int64_t Position, void* Buffer, int32_t Count) override {
        ++Reads;
        return TESFSMemoryStorage::ReadAt(Position, Buffer, Count);
    }
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override {
        ++Writes;
        return TESFSMemoryStorage::WriteAt(Position, Buffer, Count);
    }
    long Reads = 0, Writes = 0;
};

// Storage over shared bytes whose writes take from a crash budget.
class TCrashStorage : public TESFSMemoryStorage {
public:
    TCrashStorage(Image B, long Limit) : TCrashStorage(std::move(B), std::make_shared<TCrashBudget>(Limit)) {}
    TCrashStorage(Image B, std::shared_ptr<TCrashBudget> Shared)
        : TESFSMemoryStorage(std::move(B)), Budget(std::move(Shared)) {}
    void SetSize(int64_t NewSize) override {
        if (Budget->Take() != TCrashBudget::Ok) throw rtl::Exception("crash");
        TESFSMemoryStorage::SetSize(NewSize);
    }
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override {
        const TCrashBudget::TTake take = Budget->Take();
        if (take == TCrashBudget::Refused) return 0;
        if (take == TCrashBudget::Torn) {
            TESFSMemoryStorage::WriteAt(Position, Buffer, Budget->TornBytes(Count));
            return 0;
        }
        ++Writes;
        return TESFSMemoryStorage::WriteAt(Position, Buffer, Count);
    }
    long Writes = 0;
    std::shared_ptr<TCrashBudget> Budget;
};

inline std::unique_ptr<TESingleFileSystem> CreateMem(Image B, int32_t PageSize, int32_t Extent,
                                                     const std::string& Password = "") {
    return std::make_unique<TESingleFileSystem>(std::make_unique<TESFSMemoryStorage>(B), ESFS_OPEN_CREATE, Password,
                                                "", "", PageSize, Extent);
}

// Opens a memory image; with a journal image, as a file with its journal
// beside it (an interrupted save is rolled back first).
inline std::unique_ptr<TESingleFileSystem> OpenMem(Image B, const std::string& Password = "",
                                                   Image Journal = nullptr) {
    return std::make_unique<TESingleFileSystem>(std::make_unique<TESFSMemoryStorage>(B), 2, Password, "", "", 4096,
                                                8, Journal ? std::make_unique<TESFSMemoryStorage>(Journal) : nullptr);
}

// How a crash test meets its crash: straight page writes (a memory image),
// or a journal beside the container whose stopped write lands whole or torn.
// Deferred: small commits through redo records, as a file on disk commits.
struct TCrashMode {
    bool Journal;
    bool Tear;
    bool Deferred = false;
    std::string Name() const {
        return Journal ? std::string(Tear ? "journal, torn write" : "journal") + (Deferred ? ", redo" : "")
                       : "no journal";
    }
};
inline const std::vector<TCrashMode>& CrashModes() {
    static const std::vector<TCrashMode> modes{{false, false}, {true, false}, {true, true},
                                                {true, false, true}, {true, true, true}};
    return modes;
}

// A container over Bytes (and Journal when the mode has one) whose writes
// stop after Limit, opened with OpenMode.
inline std::unique_ptr<TESingleFileSystem> OpenCrashing(const TCrashMode& Mode, Image Bytes, Image Journal, long Limit,
                                                        uint16_t OpenMode, const std::string& Password,
                                                        int32_t PageSize = 4096, int32_t Extent = 8) {
    auto budget = std::make_shared<TCrashBudget>(Limit, Mode.Tear);
    return std::make_unique<TESingleFileSystem>(
        std::make_unique<TCrashStorage>(Bytes, budget), OpenMode, Password, "", "", PageSize, Extent,
        Mode.Journal ? std::make_unique<TCrashStorage>(Journal, budget) : nullptr, Mode.Deferred);
}

// Every page belongs to at most one owner (header, map page, DIR page, a
// file's map or data page), and no owned page is marked free.
inline void CheckConsistency(TESingleFileSystem& Fs) {
    auto& fsm = Fs.FreeSpaceManager();
    auto& dir = Fs.DirManager();
    auto& ufm = Fs.PageMapManager();
    std::set<int32_t> owned;
    auto own = [&](int32_t p, const char* what) {
        ASSERT_TRUE(owned.insert(p).second) << "page " << p << " owned twice (" << what << ")";
        ASSERT_FALSE(fsm.IsPageFree(p)) << "page " << p << " in use but free (" << what << ")";
    };
    for (int32_t p : fsm.PFSPageMap) own(p, "PFS");
    for (int32_t p : fsm.GAMPageMap) {
        own(p, "GAM");
        own(p + 1, "SGAM");
    }
    for (int32_t p : dir.DIRPages) own(p, "DIR");
    for (int32_t n = 0; n < dir.ItemCount(); ++n) {
        TDIRItem item = dir.Item(n);
        if (item.Deleted() || item.FirstMapPageNo() == -1) continue;
        std::shared_ptr<TIntegerArray> mp, dp;
        ufm.GetMaps(item, mp, dp);
        for (int32_t p : *mp) own(p, "UFPM");
        for (int32_t p : *dp) own(p, "data");
    }
}

inline std::string ReadAll(TESingleFileSystem& Fs, const std::string& Path, const std::string& Password = "") {
    int32_t h = Fs.FileOpen(Path, 2, Password);
    if (h < 0) return "<missing>";
    std::string s(size_t(Fs.GetFileSize(h)), '\0');
    int32_t got = s.empty() ? 0 : Fs.FileRead(h, s.data(), int32_t(s.size()));
    Fs.FileClose(h);
    s.resize(size_t(got < 0 ? 0 : got));
    return s;
}

inline void WriteAll(TESingleFileSystem& Fs, const std::string& Path, const std::string& Data) {
    int32_t h = Fs.FileOpen(Path, ESFS_OPEN_CREATE);
    ASSERT_GE(h, 0) << Path;
    if (!Data.empty()) {
        ASSERT_EQ(Fs.FileWrite(h, Data.data(), int32_t(Data.size())), int32_t(Data.size()));
    }
    Fs.FileClose(h);
}

inline std::string Pattern(size_t Size, uint32_t Seed) {
    std::string s(Size, '\0');
    uint32_t x = Seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return s;
}

}  // namespace ember::testing
