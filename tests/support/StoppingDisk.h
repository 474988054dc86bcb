#pragma once
// A store of files kept in memory that outlive the store object (the disk),
// where writes stop after a budget: the crash, or a full disk. Crash tests
// install its factory as the engine's container store factory
// (DiskStoreFactoryScope); a database opened on a database file name while
// CurrentDisk() names a disk then keeps its files on that disk, as plain
// files, or as a real database file over the disk's bytes (Container).

#include "engine/EmberTable.h"
#include "platform/Files.h"
#include "storage/ESFSContainerStore.h"
#include "storage/ESFSTestUtil.h"
#include "storage/ESingleFileSystem.h"
#include "storage/ETblFileManage.h"
#include "support/ByteFile.h"
#include "support/TempFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ember_test {

using namespace ember;

struct Disk {
    std::map<std::string, std::vector<std::uint8_t>> Files;  // by lower-case name
    // A database file instead: the real container over these bytes, with
    // its journal beside it; Deferred: committing small changes through redo
    // records, as a database file on disk does.
    bool Container = false;
    bool Deferred = false;
    std::vector<std::uint8_t> Image, Journal;
    // The writes left (-1: no limit), and whether the first refused one
    // still puts half its bytes down.
    ember::testing::TCrashBudget Crash{-1};
    int Error = EIO;  // what a refused write reports
    long Writes = 0;
    std::int64_t Capacity = -1;  // bytes all files may hold; -1: no limit
    // Plain files that this process holds as a folder's are held: the
    // table then commits as it does in a folder of its own.
    bool Held = false;

    // Whether the files may grow to hold newSize bytes in the file of key.
    bool Fits(const std::string& key, std::int64_t newSize) const {
        if (Capacity < 0) return true;
        std::int64_t total = 0;
        for (const auto& [name, bytes] : Files) total += name == key ? 0 : static_cast<std::int64_t>(bytes.size());
        return total + newSize <= Capacity;
    }

    using TTake = ember::testing::TCrashBudget::TTake;
    static constexpr TTake Ok = TTake::Ok, TornWrite = TTake::Torn, Refused = TTake::Refused;
    // Whether one more write may happen.
    TTake Take() {
        ++Writes;
        return Crash.Take();
    }
    bool Allow() { return Take() == Ok; }

    // What a later process finds on the disk: its contents, no budget.
    Disk Copy() const {
        Disk d;
        d.Files = Files;
        d.Container = Container;
        d.Deferred = Deferred;
        d.Held = Held;
        d.Image = Image;
        d.Journal = Journal;
        return d;
    }
};

// The disk the next store made by the factory uses.
inline Disk*& CurrentDisk() {
    static Disk* disk = nullptr;
    return disk;
}

class TDiskStoreFile : public TAbstractFile {
public:
    TDiskStoreFile(TAbstractPlainFileSystem* owner, Disk& disk, const std::string& name)
        : TAbstractFile(owner, name, false, false), disk_(disk) {}
    ~TDiskStoreFile() override = default;

    void SetSize(std::int32_t newSize) override {
        if (!disk_.Allow()) throw rtl::EOSError(disk_.Error);
        if (!disk_.Fits(Key(), newSize)) throw rtl::EOSError(ENOSPC);
        Data().resize(static_cast<std::size_t>(newSize));
        pos_ = newSize;
    }
    void Close() override {}
    void Flush() override {}
    void Open(bool) override {}
    std::int32_t Read(void* buffer, std::int32_t count) override {
        return ember_test::ReadBytesAt(Data(), pos_, buffer, count);
    }
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override {
        return ember_test::SeekInBytes(static_cast<std::int64_t>(Data().size()), pos_, offset, origin);
    }
    std::int32_t Write(const void* buffer, std::int32_t count) override {
        std::int32_t n = count;
        const Disk::TTake take = disk_.Take();
        const bool refused = take != Disk::Ok;
        if (take == Disk::Refused) {
            error_ = disk_.Error;
            return -1;
        }
        if (refused) n = disk_.Crash.TornBytes(count);
        auto& d = Data();
        if (!disk_.Fits(Key(), std::max<std::int64_t>(pos_ + n, static_cast<std::int64_t>(d.size())))) {
            error_ = ENOSPC;
            return -1;
        }
        if (pos_ + n > static_cast<std::int64_t>(d.size())) d.resize(static_cast<std::size_t>(pos_ + n));
        std::memcpy(d.data() + pos_, buffer, static_cast<std::size_t>(n));
        pos_ += n;
        if (refused) {
            error_ = disk_.Error;
            return -1;
        }
        return n;
    }
    int LastError() const override { return error_; }

private:
    std::string Key() const { return rtl::LowerFileName(FileName()); }
    std::vector<std::uint8_t>& Data() { return disk_.Files[Key()]; }
    Disk& disk_;
    std::int64_t pos_ = 0;
    int error_ = 0;
};

class TDiskStore : public TAbstractPlainFileSystem {
public:
    TDiskStore(const std::string& name, std::uint8_t mode, Disk& disk) : TAbstractPlainFileSystem(name, mode), disk_(disk) {}
    ~TDiskStore() override { FreeOpenFiles(); }

    TAbstractFile* OpenFile(const std::string& name, bool create, bool, bool) override {
        if (FindOpenFile(name)) throw rtl::Exception("already open: " + name);
        const std::string key = rtl::LowerFileName(name);
        if (create) {
            if (!disk_.Allow()) throw rtl::EFCreateError("Cannot create file \"" + name + "\"", disk_.Error);
            disk_.Files[key].clear();
        } else if (!disk_.Files.count(key)) {
            throw rtl::EFOpenError("Cannot open file \"" + name + "\"", ENOENT);
        }
        auto f = std::make_unique<TDiskStoreFile>(this, disk_, name);
        AddOpenFile(f.get());
        return f.release();
    }
    void CloseFile(TAbstractFile* file) override { delete file; }
    bool DeleteFile(const std::string& name) override {
        if (FindOpenFile(name) || !disk_.Files.count(rtl::LowerFileName(name)) || !disk_.Allow()) return false;
        disk_.Files.erase(rtl::LowerFileName(name));
        return true;
    }
    bool RenameFile(const std::string& from, const std::string& to) override {
        auto it = disk_.Files.find(rtl::LowerFileName(from));
        if (it == disk_.Files.end() || disk_.Files.count(rtl::LowerFileName(to)) || !disk_.Allow()) return false;
        auto bytes = std::move(it->second);
        disk_.Files.erase(it);
        disk_.Files[rtl::LowerFileName(to)] = std::move(bytes);
        return true;
    }
    bool FileExists(const std::string& name) override { return disk_.Files.count(rtl::LowerFileName(name)) != 0; }
    // Held as a folder's files are (the table then commits as it does in a
    // folder), through a lock file of its own for each file of the disk.
    int HoldFile(const std::string& name, bool exclusive, rtl::FileLock& hold) override {
        const std::string key = rtl::LowerFileName(name);
        if (!disk_.Held) return TAbstractPlainFileSystem::HoldFile(name, exclusive, hold);
        if (!disk_.Files.count(key)) {
            hold.Unlock();
            return ENOENT;
        }
        const std::string path = locks_.Path() + "/" + key;
        if (!rtl::FileExists(path)) WriteLockFile(path);
        return hold.Lock(path, exclusive);
    }
    void GetFileNames(const std::string& extension, std::vector<std::string>& list) override {
        list.clear();
        for (const auto& [name, bytes] : disk_.Files)
            if (rtl::SameFileName(rtl::ExtractFileExt(name), extension)) list.push_back(rtl::ChangeFileExt(name, ""));
    }

private:
    static void WriteLockFile(const std::string& path) {
        rtl::OSFile f;
        if (f.Open(path, true, false, rtl::ShareMode::DenyNone) == 0) f.Close();
    }
    Disk& disk_;
    TempFolder locks_;
};

// The bytes of a database file (or of its journal) on the disk, as the
// container's storage: its writes take from the disk's budget like file
// writes do.
class TDiskImageStorage : public TESFSStorage {
public:
    TDiskImageStorage(Disk& disk, std::vector<std::uint8_t>& bytes) : disk_(disk), bytes_(bytes) {}
    std::int64_t GetSize() override { return static_cast<std::int64_t>(bytes_.size()); }
    void SetSize(std::int64_t newSize) override {
        if (!disk_.Allow()) throw rtl::EOSError(disk_.Error);
        bytes_.resize(static_cast<std::size_t>(newSize));
    }
    std::int32_t ReadAt(std::int64_t at, void* buffer, std::int32_t count) override {
        const auto size = static_cast<std::int64_t>(bytes_.size());
        if (at >= size) return 0;
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - at));
        std::memcpy(buffer, bytes_.data() + at, static_cast<std::size_t>(n));
        return n;
    }
    std::int32_t WriteAt(std::int64_t at, const void* buffer, std::int32_t count) override {
        const Disk::TTake take = disk_.Take();
        if (take == Disk::Refused) return 0;
        const std::int32_t n = take == Disk::TornWrite ? disk_.Crash.TornBytes(count) : count;
        if (at + n > static_cast<std::int64_t>(bytes_.size())) bytes_.resize(static_cast<std::size_t>(at + n));
        std::memcpy(bytes_.data() + at, buffer, static_cast<std::size_t>(n));
        return take == Disk::TornWrite ? 0 : n;
    }
    void Flush() override {}

private:
    Disk& disk_;
    std::vector<std::uint8_t>& bytes_;
};

inline std::unique_ptr<TAbstractPlainFileSystem> DiskStoreFactory(const std::string& name, const std::string&,
                                                           std::uint8_t mode, TDatabaseFileMode, bool, bool, bool) {
    if (!CurrentDisk()->Container) return std::make_unique<TDiskStore>(name, mode, *CurrentDisk());
    const bool create = CurrentDisk()->Image.empty();
    auto container = std::make_unique<TESingleFileSystem>(
        std::make_unique<TDiskImageStorage>(*CurrentDisk(), CurrentDisk()->Image), create ? ESFS_OPEN_CREATE : 2, "", "",
        "", 4096, 8, std::make_unique<TDiskImageStorage>(*CurrentDisk(), CurrentDisk()->Journal),
        CurrentDisk()->Deferred);
    return std::make_unique<TESFSPlainFileSystem>(name, std::move(container), mode, false);
}

// Makes the disk's factory the engine's container store factory for a scope.
class DiskStoreFactoryScope {
public:
    DiskStoreFactoryScope() : before_(emPFSManager().ContainerStoreFactory()) {
        emPFSManager().SetContainerStoreFactory(DiskStoreFactory);
    }
    ~DiskStoreFactoryScope() { emPFSManager().SetContainerStoreFactory(before_); }
    DiskStoreFactoryScope(const DiskStoreFactoryScope&) = delete;
    DiskStoreFactoryScope& operator=(const DiskStoreFactoryScope&) = delete;

private:
    TContainerStoreFactory before_;
};

}  // namespace ember_test
