// The container facade: file handles against an in-memory model, crash
// injection, and damaged or hostile container images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>

#include "ESFSTestUtil.h"
#include "platform/Exceptions.h"
#include "storage/ETblCipher.h"

namespace ember {
namespace {

using namespace ember::testing;

std::string Lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

using ESFSFacade = FastPasswords;

TEST_F(ESFSFacade, OpenCreateReadWriteSeek) {
    Image b = NewBytes();
    auto fs = CreateMem(b, 600, 2);
    EXPECT_EQ(fs->FileOpen("none", 2), -1);
    int32_t h = fs->FileOpen("f", ESFS_OPEN_CREATE);
    ASSERT_GE(h, 0);
    EXPECT_EQ(fs->GetFileSize(h), 0);
    fs->FileSeek(h, 0, 100);
    ASSERT_EQ(fs->FileWrite(h, "0123456789", 10), 10);
    EXPECT_EQ(fs->GetFileSize(h), 110);
    fs->FileSeek(h, 0, 0);
    std::string buf(200, 'x');
    EXPECT_EQ(fs->FileRead(h, buf.data(), 200), 110);
    EXPECT_EQ(buf.substr(0, 100), std::string(100, '\0'));
    EXPECT_EQ(buf.substr(100, 10), "0123456789");
    EXPECT_EQ(fs->FileRead(h, buf.data(), 10), 0);
    EXPECT_EQ(fs->FileSeek(h, 2, -5), 105);
    EXPECT_EQ(fs->FileRead(h, buf.data(), 10), 5);
    EXPECT_THROW(fs->FileSeek(h, 0, -1), rtl::Exception);
    EXPECT_THROW(fs->FileSeek(h, 1, -1000), rtl::Exception);
    EXPECT_THROW(fs->SetFileSize(h, -1), rtl::Exception);
    EXPECT_EQ(fs->SetFileSize(h, 50), 50);
    EXPECT_EQ(fs->FileSeek(h, 1, 0), 50);

    // A second handle keeps its own position; an open file is not replaced.
    int32_t h2 = fs->FileOpen("F", ESFS_OPEN_CREATE);
    ASSERT_GE(h2, 0);
    EXPECT_NE(h2, h);
    EXPECT_EQ(fs->GetFileSize(h2), 50);
    EXPECT_EQ(fs->FileSeek(h2, 1, 0), 0);
    EXPECT_FALSE(fs->DeleteFile("f"));
    fs->FileClose(h);
    EXPECT_FALSE(fs->DeleteFile("f"));
    fs->FileClose(h2);
    EXPECT_EQ(fs->SetFileSize(h2, 10), -6);
    // Create mode on a closed file starts it anew.
    h = fs->FileOpen("f", ESFS_OPEN_CREATE);
    EXPECT_EQ(fs->GetFileSize(h), 0);
    fs->FileClose(h);
    EXPECT_TRUE(fs->DeleteFile("f"));
    EXPECT_FALSE(fs->FileExists("f"));
    CheckConsistency(*fs);
}

TEST_F(ESFSFacade, WritesCrossingPagesReadBackAfterReopen) {
    for (int pageSize : {600, 4096}) {
        Image b = NewBytes();
        const std::string data = Pattern(50000, 9);
        {
            auto fs = CreateMem(b, pageSize, pageSize == 600 ? 2 : 8);
            int32_t h = fs->FileOpen("x", ESFS_OPEN_CREATE);
            // Odd-sized pieces start and end inside pages.
            for (size_t at = 0; at < data.size();) {
                const size_t n = std::min<size_t>(777, data.size() - at);
                ASSERT_EQ(fs->FileWrite(h, data.data() + at, int32_t(n)), int32_t(n));
                at += n;
            }
            fs->FileClose(h);
        }
        auto fs = OpenMem(b);
        EXPECT_EQ(ReadAll(*fs, "x"), data);
        CheckConsistency(*fs);
    }
}

// Reads and writes of a file's consecutive pages move as runs with one call
// each, a run's pages enciphered side by side, and new pages are written once
// with their data. The same work done page by page, with the table-driven
// cipher, and with new pages written empty first, must leave the very same
// container bytes and read the same data; a short read or write is reported
// the same.
TEST_F(ESFSFacade, PageRunsLeaveTheBytesThatPageByPageWritingLeaves) {
    struct Case {
        const char* Name;
        int32_t PageSize;
        std::string Password;
    };
    const Case cases[] = {{"plain, small pages", 600, ""}, {"plain, 4 KB pages", 4096, ""},
                          {"password, 4 KB pages", 4096, "run password"}};
    struct RestoreLimit {
        ~RestoreLimit() {
            SetESFSPageRunLimit(256);
            SetCipherAESInstructions(true);
            SetESFSWriteOnce(true);
        }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The write times in the directory have a two-second grain: a pair of
        // runs may straddle a tick, so a few attempts are allowed.
        bool same = false;
        for (int attempt = 0; attempt < 3 && !same; ++attempt) {
            constexpr int kWays = 6;
            const size_t limits[kWays] = {1, 3, 256, 256, 1, 256};
            const bool tables[kWays] = {false, false, false, true, false, false};
            const bool once[kWays] = {true, true, true, true, false, false};
            // One new container (its password salt is random), copied for each;
            // the three do every step in turn, so that their times agree.
            Image empty = NewBytes();
            CreateMem(empty, c.PageSize, 8, c.Password).reset();
            Image images[kWays];
            std::string reads[kWays];
            std::unique_ptr<TESingleFileSystem> fs[kWays];
            int32_t h[kWays], h2[kWays];
            for (int k = 0; k < kWays; ++k) {
                images[k] = std::make_shared<std::vector<uint8_t>>(*empty);
                fs[k] = OpenMem(images[k], c.Password);
                h[k] = fs[k]->FileOpen("movie.dat", ESFS_OPEN_CREATE);
                h2[k] = fs[k]->FileOpen("other.dat", ESFS_OPEN_CREATE);
            }
            std::mt19937 rng(5);
            for (int step = 0; step < 40; ++step) {
                // Writes of every size at every place, a second file in
                // between so that the files' pages interleave.
                const std::string data = Pattern(1 + rng() % (12 * c.PageSize), int(rng() % 200));
                const auto writeAt = int64_t(rng() % (20 * c.PageSize));
                const auto readSize = size_t(rng() % (8 * c.PageSize));
                const auto readAt = int64_t(rng() % (16 * c.PageSize));
                // Some steps go on where the write ended (inside its last
                // page); some first cut the file a little before that end
                // and write on a little past the cut, so that the bytes
                // between are to read as zeros.
                const int64_t end = writeAt + int64_t(data.size());
                const bool more = step % 3 == 1, cut = step % 7 == 5 && end >= 5;
                const int64_t moreAt = cut ? end - 2 : end;
                const std::string moreData = data.substr(0, std::min<size_t>(data.size(), size_t(3 * c.PageSize)));
                for (int k = 0; k < kWays; ++k) {
                    SetESFSPageRunLimit(limits[k]);
                    SetCipherAESInstructions(!tables[k]);
                    SetESFSWriteOnce(once[k]);
                    fs[k]->FileSeek(h[k], 0, writeAt);
                    ASSERT_EQ(fs[k]->FileWrite(h[k], data.data(), int32_t(data.size())), int32_t(data.size()));
                    if (cut) {
                        ASSERT_EQ(fs[k]->SetFileSize(h[k], end - 5), end - 5);
                    }
                    if (more || cut) {
                        fs[k]->FileSeek(h[k], 0, moreAt);
                        ASSERT_EQ(fs[k]->FileWrite(h[k], moreData.data(), int32_t(moreData.size())),
                                  int32_t(moreData.size()));
                    }
                    if (step % 3 == 0) fs[k]->FileWrite(h2[k], data.data(), int32_t(std::min<size_t>(data.size(), 1000)));
                    std::string back(readSize, '\0');
                    fs[k]->FileSeek(h[k], 0, readAt);
                    back.resize(size_t(std::max(fs[k]->FileRead(h[k], back.data(), int32_t(back.size())), 0)));
                    reads[k] += back;
                }
            }
            for (int k = 0; k < kWays; ++k) {
                SetESFSPageRunLimit(limits[k]);
                SetCipherAESInstructions(!tables[k]);
                SetESFSWriteOnce(once[k]);
                fs[k]->FileClose(h2[k]);
                fs[k]->FileClose(h[k]);
                fs[k].reset();
                reads[k] += ReadAll(*OpenMem(images[k], c.Password), "movie.dat");
            }
            same = true;
            for (int k = 1; k < kWays; ++k) {
                EXPECT_EQ(reads[k], reads[0]);
                same = same && *images[k] == *images[0];
            }
        }
        EXPECT_TRUE(same) << "the container bytes differ";
    }
}

struct ModelConfig {
    int32_t pageSize, extent;
    std::string containerPassword;
    bool filePasswords;
    // When set, sizes and writes cluster around this many data pages (a file
    // page map's capacity of one map page), and only two names are used.
    int32_t boundaryPages = 0;
};

void RunModel(const ModelConfig& cfg, uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    auto rnd = [&](int n) { return int(rng() % uint32_t(n)); };
    Image b = NewBytes();
    auto fs = CreateMem(b, cfg.pageSize, cfg.extent, cfg.containerPassword);
    std::map<std::string, std::string> files;  // lower-case name -> contents
    struct Open { std::string name; int64_t pos; };
    std::map<int32_t, Open> handles;
    auto pw = [&](const std::string& lname) { return cfg.filePasswords ? "pw-" + lname : std::string(); };
    auto isOpen = [&](const std::string& lname) {
        return std::any_of(handles.begin(), handles.end(), [&](auto& kv) { return kv.second.name == lname; });
    };
    auto randomName = [&] {
        std::string n = "File" + std::to_string(rnd(cfg.boundaryPages ? 2 : 8)) + ".dat";
        for (auto& c : n) {
            if (rnd(2)) c = char(std::toupper(static_cast<unsigned char>(c)));
        }
        return n;
    };
    const int dataSize = cfg.pageSize - 32;
    const int maxSize = cfg.boundaryPages ? (cfg.boundaryPages + 4) * dataSize : cfg.pageSize * 12;
    // A position near the boundary: up to two pages either side of it.
    auto nearBoundary = [&] { return int64_t(cfg.boundaryPages - 2) * dataSize + rnd(4 * dataSize + 1); };
    for (int step = 0; step < steps; ++step) {
        const int op = rnd(12);
        const std::string name = randomName();
        const std::string lname = Lower(name);
        if (op == 0) {  // create or reopen in create mode
            int32_t h = fs->FileOpen(name, ESFS_OPEN_CREATE, pw(lname));
            ASSERT_GE(h, 0);
            if (!isOpen(lname)) files[lname].clear();
            handles[h] = {lname, 0};
        } else if (op == 1) {  // open
            int32_t h = fs->FileOpen(name, 2, pw(lname));
            if (!files.count(lname)) {
                ASSERT_EQ(h, -1);
                continue;
            }
            ASSERT_GE(h, 0);
            handles[h] = {lname, 0};
            if (cfg.filePasswords) {
                ASSERT_EQ(fs->FileOpen(name, 2, "wrong"), -1);
            }
        } else if (op == 2 && !handles.empty()) {  // close
            auto it = std::next(handles.begin(), rnd(int(handles.size())));
            fs->FileClose(it->first);
            handles.erase(it);
        } else if ((op == 3 || op == 4) && !handles.empty()) {  // write
            auto it = std::next(handles.begin(), rnd(int(handles.size())));
            std::string& content = files[it->second.name];
            const int64_t pos =
                cfg.boundaryPages && rnd(2) ? nearBoundary() : rnd(int(content.size()) + cfg.pageSize);
            const std::string data = Pattern(size_t(rnd(cfg.pageSize * 3) + 1), uint32_t(step));
            if (pos + int64_t(data.size()) > maxSize) continue;
            ASSERT_EQ(fs->FileSeek(it->first, 0, pos), pos);
            ASSERT_EQ(fs->FileWrite(it->first, data.data(), int32_t(data.size())), int32_t(data.size()));
            if (content.size() < size_t(pos) + data.size()) content.resize(size_t(pos) + data.size(), '\0');
            std::memcpy(content.data() + pos, data.data(), data.size());
            it->second.pos = pos + int64_t(data.size());
        } else if (op == 5 && !handles.empty()) {  // read
            auto it = std::next(handles.begin(), rnd(int(handles.size())));
            const std::string& content = files[it->second.name];
            const int64_t pos = rnd(int(content.size()) + 10);
            const int32_t count = rnd(cfg.pageSize * 3) + 1;
            fs->FileSeek(it->first, 0, pos);
            std::string buf(size_t(count), '\0');
            const int32_t got = fs->FileRead(it->first, buf.data(), count);
            const int64_t expect = std::max<int64_t>(0, std::min<int64_t>(count, int64_t(content.size()) - pos));
            ASSERT_EQ(got, expect);
            if (got > 0) {
                ASSERT_EQ(buf.substr(0, size_t(got)), content.substr(size_t(pos), size_t(got)));
            }
        } else if (op == 6 && !handles.empty()) {  // size change
            auto it = std::next(handles.begin(), rnd(int(handles.size())));
            const int64_t size = cfg.boundaryPages && rnd(2) ? nearBoundary() : rnd(maxSize);
            ASSERT_EQ(fs->SetFileSize(it->first, size), size);
            files[it->second.name].resize(size_t(size), '\0');
        } else if (op == 7) {  // rename
            const std::string to = randomName();
            const std::string lto = Lower(to);
            const bool ok = files.count(lname) && !isOpen(lname) && (!files.count(lto) || lto == lname);
            ASSERT_EQ(fs->RenameFile(name, to), ok) << name << " -> " << to;
            if (ok && lto != lname) {
                files[lto] = files[lname];
                files.erase(lname);
                if (cfg.filePasswords) {
                    // The password block travels with the entry.
                    int32_t h = fs->FileOpen(to, 2, pw(lname));
                    ASSERT_GE(h, 0);
                    fs->FileClose(h);
                    fs->FileClose(-1);
                    int32_t h2 = fs->FileOpen(to, ESFS_OPEN_CREATE, pw(lto));
                    ASSERT_GE(h2, 0);
                    fs->FileClose(h2);
                    files[lto].clear();
                }
            }
        } else if (op == 8) {  // delete
            const bool ok = files.count(lname) && !isOpen(lname);
            ASSERT_EQ(fs->DeleteFile(name), ok);
            if (ok) {
                files.erase(lname);
            }
        } else if (op == 9 && rnd(4) == 0) {  // reopen the container
            for (auto& kv : handles) fs->FileClose(kv.first);
            handles.clear();
            fs.reset();
            fs = OpenMem(b, cfg.containerPassword);
            CheckConsistency(*fs);
        }
        for (auto& kv : files) ASSERT_EQ(fs->FileExists(kv.first), true);
        if (step % 50 == 0) CheckConsistency(*fs);
    }
    for (auto& kv : handles) fs->FileClose(kv.first);
    fs.reset();
    fs = OpenMem(b, cfg.containerPassword);
    CheckConsistency(*fs);
    for (auto& kv : files) ASSERT_EQ(ReadAll(*fs, kv.first, pw(kv.first)), kv.second) << kv.first;
    TESFSSearchRec sr;
    size_t n = 0;
    for (int r = fs->FindFirst("*.*", 63, sr); r == 0; r = fs->FindNext(sr)) ++n;
    fs->FindClose(sr);
    EXPECT_EQ(n, files.size());
}

TEST_F(ESFSFacade, ModelPlainCompact) { RunModel({600, 2, "", false}, 1, 1500); }
TEST_F(ESFSFacade, ModelPlainNormal) { RunModel({4096, 8, "", false}, 2, 800); }
TEST_F(ESFSFacade, ModelContainerPassword) {
    RunModel({600, 2, "secret", false}, 3, 1000);
}
// The page map of a file passes from one map page to two (142 entries on
// 600-byte pages, 1016 on 4096-byte pages) and back.
TEST_F(ESFSFacade, ModelAroundTheMapPageBoundary) {
    ModelConfig compact{600, 2, "", false};
    compact.boundaryPages = 142;
    RunModel(compact, 6, 400);
    ModelConfig normal{4096, 8, "", false};
    normal.boundaryPages = 1016;
    RunModel(normal, 7, 120);
}
TEST_F(ESFSFacade, ModelFilePasswords) {
    RunModel({4096, 8, "", true}, 4, 500);
    RunModel({600, 2, "outer", true}, 5, 500);
}

// Each step ends with a flush: with a journal, a commit.
TEST_F(ESFSFacade, CrashAtEveryWriteLeavesAnOpenableConsistentContainer) {
    Image base = NewBytes();
    const std::string a = Pattern(2000, 1), bData = Pattern(5000, 2), c = Pattern(300, 3);
    {
        auto fs = CreateMem(base, 600, 2);
        WriteAll(*fs, "a", a);
        WriteAll(*fs, "b", bData);
        WriteAll(*fs, "c", c);
    }
    for (const TCrashMode& mode : CrashModes()) {
        SCOPED_TRACE(mode.Name());
        bool completed = false;
        for (long n = 0; !completed && n < 5000; ++n) {
            Image copy = std::make_shared<std::vector<uint8_t>>(*base), journal = NewBytes();
            try {
                auto fs = OpenCrashing(mode, copy, journal, n, 2, "", 600, 2);
                int32_t h = fs->FileOpen("b", 2);
                fs->FileSeek(h, 2, 0);
                const std::string more = Pattern(3000, 4);
                if (fs->FileWrite(h, more.data(), 3000) != 3000) throw rtl::Exception("short");
                fs->Flush();
                if (fs->SetFileSize(h, 1000) != 1000) throw rtl::Exception("short");
                fs->FileClose(h);
                if (!fs->DeleteFile("c")) throw rtl::Exception("delete");
                fs->Flush();
                h = fs->FileOpen("d", ESFS_OPEN_CREATE);
                const std::string d = Pattern(4000, 5);
                if (h < 0 || fs->FileWrite(h, d.data(), 4000) != 4000) throw rtl::Exception("short");
                fs->FileClose(h);
                if (!fs->RenameFile("d", "dir\\e")) throw rtl::Exception("rename");
                fs->Flush();
                completed = true;
            } catch (const rtl::Exception&) {
            }
            std::unique_ptr<TESingleFileSystem> fs;
            ASSERT_NO_THROW(fs = OpenMem(copy, "", mode.Journal ? journal : nullptr)) << "after write " << n;
            CheckConsistency(*fs);
            ASSERT_EQ(ReadAll(*fs, "a"), a) << "after write " << n;
            const std::string b2 = ReadAll(*fs, "b");
            ASSERT_TRUE(b2 == bData.substr(0, 1000) || b2.substr(0, 5000) == bData) << "after write " << n;
            if (completed) {
                EXPECT_EQ(ReadAll(*fs, "dir/e"), Pattern(4000, 5));
                EXPECT_FALSE(fs->FileExists("c"));
            }
        }
        EXPECT_TRUE(completed);
    }
}

TEST_F(ESFSFacade, AReadOnlyContainerIsNeverWritten) {
    Image b = NewBytes();
    {
        auto fs = CreateMem(b, 600, 2);
        WriteAll(*fs, "a", Pattern(1000, 41));
        ASSERT_TRUE(fs->ForceDirectories("dir"));
    }
    const std::vector<uint8_t> before = *b;
    TESingleFileSystem fs(std::make_unique<TESFSMemoryStorage>(b), 64, "");
    ASSERT_TRUE(fs.ReadOnly);
    EXPECT_FALSE(fs.CreateDirectory("other"));
    EXPECT_FALSE(fs.ForceDirectories("x\\y"));
    EXPECT_LT(fs.FileCreate("new"), 0);
    EXPECT_EQ(fs.FileOpen("new", ESFS_OPEN_CREATE), -1);
    EXPECT_FALSE(fs.RenameFile("a", "b"));
    EXPECT_FALSE(fs.DeleteFile("a"));
    int32_t h = fs.FileOpen("a", 2);
    ASSERT_GE(h, 0);
    EXPECT_EQ(fs.FileWrite(h, "x", 1), 0);
    EXPECT_LT(fs.SetFileSize(h, 10), 0);
    fs.FileClose(h);
    EXPECT_EQ(ReadAll(fs, "a"), Pattern(1000, 41));
    EXPECT_TRUE(*b == before);
}

// Crash at every write of one change: the container must reopen, files the
// change does not touch must read back exactly, the file it changes must hold
// its old or its new contents, and the maps must stay consistent.
// Writes counts the writes the change must take at least, so that the sweep
// means something.
void CrashEveryWrite(Image base, const std::string& Password, const std::function<void(TESingleFileSystem&)>& Change,
                     const std::function<void(TESingleFileSystem&, bool)>& Check, long Writes = 5) {
    for (const TCrashMode& mode : CrashModes()) {
        SCOPED_TRACE(mode.Name());
        bool completed = false;
        long n = 0;
        for (; !completed && n < 3000; ++n) {
            Image copy = std::make_shared<std::vector<uint8_t>>(*base), journal = NewBytes();
            try {
                auto fs = OpenCrashing(mode, copy, journal, n, 2, Password);
                Change(*fs);
                fs->Flush();
                completed = true;
            } catch (const rtl::Exception&) {
            }
            std::unique_ptr<TESingleFileSystem> fs;
            ASSERT_NO_THROW(fs = OpenMem(copy, Password, mode.Journal ? journal : nullptr)) << "after write " << n;
            CheckConsistency(*fs);
            SCOPED_TRACE("after write " + std::to_string(n));
            Check(*fs, completed);
        }
        EXPECT_TRUE(completed);
        EXPECT_GT(n, Writes);
    }
}

// A byte space whose Fail-th write (counted from 0) puts nothing down and
// reports so, while every other write goes through: one failed write, after
// which the container goes on.
struct TOneFailedWrite : TESFSMemoryStorage {
    TOneFailedWrite(Image B, long Fail) : TESFSMemoryStorage(std::move(B)), Left(Fail) {}
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override {
        if (Left-- == 0) return 0;
        return TESFSMemoryStorage::WriteAt(Position, Buffer, Count);
    }
    long Left;
};

// Where two byte strings first differ ("same" when they do not), so that a
// failure does not print whole files.
std::string FirstDifference(const std::string& A, const std::string& B) {
    const auto m = std::mismatch(A.begin(), A.end(), B.begin(), B.end());
    if (m.first == A.end() && m.second == B.end()) return "same";
    return "sizes " + std::to_string(A.size()) + " and " + std::to_string(B.size()) + ", first difference at " +
           std::to_string(m.first - A.begin());
}

// Every page a file's maps list is a data page that reads back (a write that
// failed or stopped may not leave a page with bytes of its former use).
void ExpectDataPages(TESingleFileSystem& Fs, const std::string& Path) {
    TDIRItem item;
    Fs.DirManager().ReadItem(Fs.DirManager().FindItem(Path), item);
    if (item.FirstMapPageNo() == -1) return;
    std::shared_ptr<TIntegerArray> mp, dp;
    Fs.PageMapManager().GetMaps(item, mp, dp);
    TESFSPage page;
    Fs.PageFileManager().InitPage(page);
    for (int32_t p : *dp) EXPECT_TRUE(Fs.PageFileManager().ReadPage(page, p, -1, "", false, ptData)) << "page " << p;
}

// A write's new pages are written once, with its bytes. When one of its
// writes fails, every page it added must still be left as when new pages were
// written empty first: the data that arrived, zeros after it, and a data page
// a later write can continue; with every write after the N-th stopped (a
// crash), the reopened container may list no page a write never reached.
TEST_F(ESFSFacade, AFailedWriteLeavesItsNewPagesEmptyWhereTheDataDidNotArrive) {
    struct RestoreOnce {
        ~RestoreOnce() { SetESFSWriteOnce(true); }
    } restore;
    const std::string old = Pattern(4064 + 1000, 81), data = Pattern(5 * 4064 + 700, 82);
    struct Case {
        const char* Name;
        std::string Password;
        bool Journal;
        int64_t WriteAt;  // at the end, or past it (a gap of whole new pages)
    };
    const Case cases[] = {{"at the end", "", false, int64_t(old.size())},
                          {"past the end, journal", "", true, 3 * 4064 + 100},
                          {"at the end, password, journal", "fail password", true, int64_t(old.size())}};
    for (const Case& c : cases) {
        Image base = NewBytes();
        {
            auto fs = CreateMem(base, 4096, 8, c.Password);
            WriteAll(*fs, "f", old);
            WriteAll(*fs, "keep", Pattern(3000, 83));
            // Free pages that still hold a former file's data pages: a new
            // page must never show them.
            WriteAll(*fs, "gone", Pattern(8 * 4064, 84));
            ASSERT_TRUE(fs->DeleteFile("gone"));
        }
        for (const bool once : {true, false}) {
            SetESFSWriteOnce(once);
            SCOPED_TRACE(std::string(c.Name) + (once ? "" : ", empty pages first"));
            bool completed = false;
            for (long n = 0; !completed && n < 200; ++n) {
                SCOPED_TRACE("failed write " + std::to_string(n));
                Image copy = std::make_shared<std::vector<uint8_t>>(*base), journal = NewBytes();
                auto storage = std::make_unique<TOneFailedWrite>(copy, n);
                TOneFailedWrite& failing = *storage;
                TESingleFileSystem fs(std::move(storage), 2, c.Password, "", "", 4096, 8,
                                      c.Journal ? std::make_unique<TESFSMemoryStorage>(journal) : nullptr);
                int32_t put = -1, h = -1;
                try {
                    h = fs.FileOpen("f", 2);
                    fs.FileSeek(h, 0, c.WriteAt);
                    put = fs.FileWrite(h, data.data(), int32_t(data.size()));
                } catch (const rtl::Exception&) {
                }
                failing.Left = -1;  // the checks write without failures
                if (h < 0) continue;
                completed = put == int32_t(data.size());
                ASSERT_NO_FATAL_FAILURE(CheckConsistency(fs));
                ExpectDataPages(fs, "f");
                // The old bytes, then (when the size moved) zeros up to the
                // write and as much of its data as arrived.
                const int64_t size = fs.GetFileSize(h);
                fs.FileClose(h);
                std::string want = old;
                if (size != int64_t(old.size())) {
                    ASSERT_TRUE(size >= c.WriteAt && size <= c.WriteAt + int64_t(data.size())) << size;
                    if (put >= 0) {
                        EXPECT_EQ(size, c.WriteAt + put);
                    }
                    want.resize(size_t(c.WriteAt), '\0');
                    want += data.substr(0, size_t(size - c.WriteAt));
                }
                ASSERT_EQ(FirstDifference(ReadAll(fs, "f"), want), "same") << "put " << put;
                EXPECT_EQ(ReadAll(fs, "keep"), Pattern(3000, 83));
                // A failed map write leaves the container to be reopened.
                if (fs.PageFileManager().HeaderFrozen) continue;
                // Grown over the pages the write took, the file shows zeros
                // or the write's own bytes past its size, nothing else.
                const int64_t room = int64_t(fs.PageMapManager().PagesForSize(c.WriteAt + int64_t(data.size()))) * 4064;
                const int32_t h2 = fs.FileOpen("f", 2);
                ASSERT_EQ(fs.SetFileSize(h2, room), room);
                fs.FileClose(h2);
                const std::string grown = ReadAll(fs, "f");
                ASSERT_EQ(int64_t(grown.size()), room);
                EXPECT_EQ(FirstDifference(grown.substr(0, size_t(size)), want), "same");
                for (int64_t i = size; i < room; ++i) {
                    const bool fits = grown[size_t(i)] == '\0' ||
                                      (i >= c.WriteAt && grown[size_t(i)] == data[size_t(i - c.WriteAt)]);
                    if (!fits) {
                        ADD_FAILURE() << "byte " << i << " of the grown file is foreign; put " << put;
                        break;
                    }
                }
                fs.Flush();
            }
            EXPECT_TRUE(completed);
        }
    }
    // Stopped for good (a crash): reopened, the file's maps list only data
    // pages, and the file can grow on.
    for (const bool once : {true, false}) {
        SetESFSWriteOnce(once);
        CrashEveryWrite(
            [&] {
                Image base = NewBytes();
                auto fs = CreateMem(base, 4096, 8);
                WriteAll(*fs, "f", old);
                return base;
            }(),
            "",
            [&](TESingleFileSystem& fs) {
                const int32_t h = fs.FileOpen("f", 2);
                fs.FileSeek(h, 0, 3 * 4064 + 100);
                if (fs.FileWrite(h, data.data(), int32_t(data.size())) != int32_t(data.size()))
                    throw rtl::Exception("short");
                fs.FileClose(h);
            },
            [&](TESingleFileSystem& fs, bool) {
                ExpectDataPages(fs, "f");
                const int32_t h = fs.FileOpen("f", 2);
                fs.FileSeek(h, 2, 0);
                EXPECT_EQ(fs.FileWrite(h, "more", 4), 4);
                fs.FileClose(h);
            },
            3);  // with a journal, the new pages wait and go out with the commit, side by side in one write
    }
}

TEST_F(ESFSFacade, CrashWhileGrowingPastTheFirstBitmapPage) {
    // With 600-byte pages one PFS page covers 4544 pages: growing the big
    // file past them adds a second PFS page in the new extents.
    Image base = NewBytes();
    const int64_t bigSize = int64_t(4480) * 568;
    const std::string small = Pattern(1500, 21);
    {
        auto fs = CreateMem(base, 600, 2);
        WriteAll(*fs, "small", small);
        int32_t h = fs->FileOpen("big", ESFS_OPEN_CREATE);
        ASSERT_EQ(fs->SetFileSize(h, bigSize), bigSize);
        fs->FileSeek(h, 0, bigSize - 4);
        ASSERT_EQ(fs->FileWrite(h, "last", 4), 4);
        fs->FileClose(h);
        ASSERT_EQ(fs->FreeSpaceManager().PFSPageMap.size(), 1u);
    }
    const int64_t grown = bigSize + 60 * 568;
    CrashEveryWrite(
        base, "",
        [&](TESingleFileSystem& fs) {
            int32_t h = fs.FileOpen("big", 2);
            if (fs.SetFileSize(h, grown) != grown) throw rtl::Exception("short");
            fs.Flush();
            fs.FileSeek(h, 0, grown - 5);
            if (fs.FileWrite(h, "grown", 5) != 5) throw rtl::Exception("short");
            fs.FileClose(h);
            if (fs.FreeSpaceManager().PFSPageMap.size() != 2) throw rtl::Exception("no second PFS page");
        },
        [&](TESingleFileSystem& fs, bool completed) {
            ASSERT_EQ(ReadAll(fs, "small"), small);
            int32_t h = fs.FileOpen("big", 2);
            ASSERT_GE(h, 0);
            const int64_t size = fs.GetFileSize(h);
            ASSERT_TRUE(size == bigSize || size == grown) << size;
            char tail[4];
            fs.FileSeek(h, 0, bigSize - 4);
            ASSERT_EQ(fs.FileRead(h, tail, 4), 4);
            EXPECT_EQ(std::string(tail, 4), "last");
            if (completed) {
                char five[5];
                fs.FileSeek(h, 0, grown - 5);
                ASSERT_EQ(fs.FileRead(h, five, 5), 5);
                EXPECT_EQ(std::string(five, 5), "grown");
            }
            fs.FileClose(h);
        });
}

// A byte space that notes how far its writes reached.
struct TPeakStorage : TESFSMemoryStorage {
    using TESFSMemoryStorage::TESFSMemoryStorage;
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override {
        Peak = std::max(Peak, Position + Count);
        return TESFSMemoryStorage::WriteAt(Position, Buffer, Count);
    }
    int64_t Peak = 0;
};

void WriteOrThrow(TESingleFileSystem& Fs, const std::string& Path, const std::string& Data) {
    const int32_t h = Fs.FileOpen(Path, ESFS_OPEN_CREATE);
    if (h < 0) throw rtl::Exception("cannot create");
    const bool whole = Fs.FileWrite(h, Data.data(), int32_t(Data.size())) == int32_t(Data.size());
    Fs.FileClose(h);
    if (!whole) throw rtl::Exception("short");
}

// A large file made anew in a journaled container is written once: its data
// goes to pages that were free at the last commit (or to new ones), and the
// journal saves only maps, directory and small files. The container settles
// at about twice the file: the pages one commit frees serve the next.
TEST_F(ESFSFacade, ALargeFileMadeAnewIsNotSavedToTheJournal) {
    Image base = NewBytes();
    const std::string keep = Pattern(5000, 50);
    {
        auto fs = CreateMem(base, 4096, 8);
        WriteAll(*fs, "keep", keep);
        WriteAll(*fs, "big", Pattern(300000, 51));
    }
    const int64_t start = int64_t(base->size());
    auto journal = std::make_unique<TPeakStorage>();
    TPeakStorage* peak = journal.get();
    TESingleFileSystem fs(std::make_unique<TESFSMemoryStorage>(base), 2, "", "", "", 4096, 8, std::move(journal));
    std::vector<int64_t> sizes;
    for (uint32_t round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        peak->Peak = 0;
        const std::string big = Pattern(300000, 52 + round), small = Pattern(20000, 60 + round);
        // In pieces of eight pages, as a save writes it.
        const int32_t h = fs.FileOpen("big", ESFS_OPEN_CREATE);
        for (size_t at = 0; at < big.size(); at += 32768) {
            const int32_t n = int32_t(std::min<size_t>(32768, big.size() - at));
            ASSERT_EQ(fs.FileWrite(h, big.data() + at, n), n);
        }
        fs.FileClose(h);
        WriteAll(fs, "small", small);
        fs.Flush();
        EXPECT_LT(peak->Peak, 100000);
        EXPECT_EQ(ReadAll(fs, "big"), big);
        EXPECT_EQ(ReadAll(fs, "small"), small);
        EXPECT_EQ(ReadAll(fs, "keep"), keep);
        CheckConsistency(fs);
        sizes.push_back(int64_t(base->size()));
    }
    // Whole free extents serve a large file: the extents its old pages shared
    // with others may cost one more extent once.
    EXPECT_LT(sizes.back(), 2 * start + 40 * 4096);
    for (size_t k = 2; k < sizes.size(); ++k) EXPECT_EQ(sizes[k], sizes[1]) << k;
}

// Crash at every write while a large file is made anew twice, each time
// committed: the other file stays, the large one holds one of its versions
// (the last one once the change completed), and the maps stay consistent.
TEST_F(ESFSFacade, CrashWhileALargeFileIsMadeAnew) {
    Image base = NewBytes();
    const std::string keep = Pattern(5000, 70);
    const std::string versions[] = {Pattern(200000, 71), Pattern(200000, 72), Pattern(150000, 73)};
    {
        auto fs = CreateMem(base, 4096, 8);
        WriteAll(*fs, "keep", keep);
        WriteAll(*fs, "big", versions[0]);
    }
    for (const TCrashMode& mode : CrashModes()) {
        if (!mode.Journal) continue;  // without one, a crash may leave any page of the change
        SCOPED_TRACE(mode.Name());
        bool completed = false;
        long n = 0;
        for (; !completed && n < 3000; ++n) {
            SCOPED_TRACE("after write " + std::to_string(n));
            Image copy = std::make_shared<std::vector<uint8_t>>(*base), journal = NewBytes();
            try {
                auto fs = OpenCrashing(mode, copy, journal, n, 2, "");
                for (int k = 1; k <= 2; ++k) {
                    WriteOrThrow(*fs, "big", versions[k]);
                    fs->Flush();
                }
                completed = true;
            } catch (const rtl::Exception&) {
            }
            std::unique_ptr<TESingleFileSystem> fs;
            ASSERT_NO_THROW(fs = OpenMem(copy, "", journal));
            CheckConsistency(*fs);
            ASSERT_EQ(ReadAll(*fs, "keep"), keep);
            const std::string big = ReadAll(*fs, "big");
            if (completed)
                EXPECT_EQ(big, versions[2]);
            else
                EXPECT_TRUE(big == versions[0] || big == versions[1] || big == versions[2]) << big.size();
        }
        EXPECT_TRUE(completed);
        EXPECT_GT(n, 10);
    }
}

// A file's new pages start as empty data pages, written in runs with the
// very bytes an empty page written on its own has.
TEST_F(ESFSFacade, NewPagesOfAFileAreEmptyDataPages) {
    Image base = NewBytes();
    auto fs = CreateMem(base, 4096, 8);
    const int32_t h = fs->FileOpen("f", ESFS_OPEN_CREATE);
    const int64_t size = int64_t(300) * 4064;  // more pages than one run moves
    ASSERT_EQ(fs->SetFileSize(h, size), size);
    TDIRItem item;
    fs->DirManager().ReadItem(fs->DirManager().FindItem("f"), item);
    std::shared_ptr<TIntegerArray> mp, dp;
    fs->PageMapManager().GetMaps(item, mp, dp);
    ASSERT_EQ(dp->size(), 300u);
    TPageFileManager& pfm = fs->PageFileManager();
    TESFSPage page;
    pfm.InitPage(page);
    page.Header.PageType = ptData;
    ASSERT_TRUE(pfm.WritePage(page, (*dp)[0], -1, ""));
    const std::vector<uint8_t> alone(base->begin() + (*dp)[0] * 4096, base->begin() + ((*dp)[0] + 1) * 4096);
    for (int32_t p : *dp) EXPECT_TRUE(std::equal(alone.begin(), alone.end(), base->begin() + p * 4096)) << p;
    std::string back(size_t(size), 'x');
    fs->FileSeek(h, 0, 0);
    ASSERT_EQ(fs->FileRead(h, back.data(), int32_t(size)), int32_t(size));
    EXPECT_EQ(back, std::string(size_t(size), '\0'));
    fs->FileClose(h);
}

TEST_F(ESFSFacade, CrashInAnEncryptedContainerWithFilePasswords) {
    Image base = NewBytes();
    const std::string keep = Pattern(9000, 31), own = Pattern(7000, 32);
    {
        auto fs = CreateMem(base, 4096, 8, "outer");
        WriteAll(*fs, "keep", keep);
        int32_t h = fs->FileOpen("own", ESFS_OPEN_CREATE, "inner");
        ASSERT_EQ(fs->FileWrite(h, own.data(), int32_t(own.size())), int32_t(own.size()));
        fs->FileClose(h);
    }
    const std::string more = Pattern(6000, 33), fresh = Pattern(5000, 34);
    CrashEveryWrite(
        base, "outer",
        [&](TESingleFileSystem& fs) {
            int32_t h = fs.FileOpen("own", 2, "inner");
            fs.FileSeek(h, 2, 0);
            if (fs.FileWrite(h, more.data(), int32_t(more.size())) != int32_t(more.size()))
                throw rtl::Exception("short");
            fs.Flush();
            if (fs.SetFileSize(h, 3000) != 3000) throw rtl::Exception("short");
            fs.FileClose(h);
            fs.Flush();
            h = fs.FileOpen("sub\\fresh", ESFS_OPEN_CREATE, "third");
            if (h >= 0) throw rtl::Exception("a file in a missing folder was created");
            if (!fs.ForceDirectories("sub")) throw rtl::Exception("folder");
            h = fs.FileOpen("sub\\fresh", ESFS_OPEN_CREATE, "third");
            if (h < 0 || fs.FileWrite(h, fresh.data(), int32_t(fresh.size())) != int32_t(fresh.size()))
                throw rtl::Exception("short");
            fs.FileClose(h);
            if (!fs.RenameFile("own", "sub\\own2")) throw rtl::Exception("rename");
        },
        [&](TESingleFileSystem& fs, bool completed) {
            ASSERT_EQ(ReadAll(fs, "keep"), keep);
            const std::string o = fs.FileExists("own") ? ReadAll(fs, "own", "inner") : ReadAll(fs, "sub\\own2", "inner");
            ASSERT_TRUE(o == own || o == own + more || o == own.substr(0, 3000) || o.substr(0, 7000) == own)
                << o.size();
            if (completed) {
                EXPECT_EQ(ReadAll(fs, "sub\\fresh", "third"), fresh);
                EXPECT_EQ(ReadAll(fs, "sub\\own2", "inner"), own.substr(0, 3000));
            }
        });
}

// Builds a small compact container with folders, several map pages and a
// file of its own; damaged copies of it must fail cleanly.
Image DamageBase(const std::string& Password = "") {
    Image b = NewBytes();
    auto fs = CreateMem(b, 600, 2, Password);
    WriteAll(*fs, "one", Pattern(1500, 1));
    fs->ForceDirectories("sub");
    WriteAll(*fs, "sub\\two", "");
    WriteAll(*fs, "sub\\three", Pattern(300 * 568, 3));  // three map pages
    WriteAll(*fs, "four", "4");
    return b;
}

void TouchEverything(Image img, const std::string& Password = "") {
    auto fs = OpenMem(img, Password);
    TESFSSearchRec sr;
    for (int r = fs->FindFirst("\\*", 63, sr); r == 0; r = fs->FindNext(sr)) {
    }
    fs->FindClose(sr);
    for (const char* n : {"one", "sub\\two", "sub\\three", "four"}) {
        ReadAll(*fs, n);
        int32_t h = fs->FileOpen(n, 2);
        if (h >= 0) {
            fs->FileSeek(h, 2, 0);
            fs->FileWrite(h, "more", 4);
            fs->SetFileSize(h, 10);
            fs->FileClose(h);
        }
    }
    WriteAll(*fs, "new", Pattern(4000, 7));
    fs->DeleteFile("one");
}

TEST_F(ESFSFacade, DamagedEncryptedImagesFailCleanly) {
    Image base = DamageBase("pw");
    std::mt19937 rng(7);
    for (int i = 0; i < 120; ++i) {
        Image copy = std::make_shared<std::vector<uint8_t>>(*base);
        const size_t at = 256 + rng() % (copy->size() - 256);
        (*copy)[at] ^= uint8_t(1u << (rng() % 8));
        try {
            TouchEverything(copy, "pw");
        } catch (const rtl::Exception&) {
        }
    }
}

TEST(ESFSDamaged, TruncatedAndFlippedImagesFailCleanly) {
    Image base = DamageBase();
    int failures = 0;
    for (size_t len = 0; len < base->size(); len += 211) {
        Image copy = std::make_shared<std::vector<uint8_t>>(base->begin(), base->begin() + ptrdiff_t(len));
        try {
            TouchEverything(copy);
        } catch (const rtl::Exception&) {
            ++failures;
        }
    }
    EXPECT_GT(failures, 0);
    std::mt19937 rng(42);
    for (int i = 0; i < 600; ++i) {
        Image copy = std::make_shared<std::vector<uint8_t>>(*base);
        const size_t at = rng() % copy->size();
        (*copy)[at] ^= uint8_t(1u << (rng() % 8));
        if (rng() % 3 == 0) (*copy)[(at + 1) % copy->size()] = uint8_t(rng());
        try {
            TouchEverything(copy);
        } catch (const rtl::Exception&) {
        }
    }
}

// Page headers are not covered by a checksum, so links can be forged freely.
void SetNext(Image img, int32_t page, int32_t next) { std::memcpy(img->data() + size_t(page) * 600, &next, 4); }

TEST(ESFSDamaged, CyclicAndForgedChainsAreRefused) {
    Image base = DamageBase();
    std::vector<int32_t> dirPages, maps;
    {
        auto fs = OpenMem(base);
        dirPages = fs->DirManager().DIRPages;
        int32_t n = fs->DirManager().FindItem("sub\\three");
        TDIRItem item = fs->DirManager().Item(n);
        std::shared_ptr<TIntegerArray> mp, dp;
        fs->PageMapManager().GetMaps(item, mp, dp);
        maps = *mp;
    }
    ASSERT_GE(dirPages.size(), 3u);
    ASSERT_EQ(maps.size(), 3u);
    {
        Image copy = std::make_shared<std::vector<uint8_t>>(*base);
        SetNext(copy, dirPages[1], dirPages[0]);
        try {
            OpenMem(copy);
            FAIL() << "cyclic directory chain opened";
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(e.Message(), "TDIRManager.Load - can not load page, pageNo = " + std::to_string(dirPages[0]));
        }
    }
    for (int32_t bad : {maps[0], 0, 1, 2, 3, -5, 1 << 30}) {
        Image copy = std::make_shared<std::vector<uint8_t>>(*base);
        SetNext(copy, maps[1], bad);
        auto fs = OpenMem(copy);
        EXPECT_EQ(ReadAll(*fs, "one"), Pattern(1500, 1));
        try {
            ReadAll(*fs, "sub\\three");
            FAIL() << "forged map chain read " << bad;
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(e.Message(), "TUserFilePageMapManager.GetMaps - Invalid page No in map chain.");
        }
    }
}

TEST(ESFSDamaged, ForgedDirectoryEntriesAreRefused) {
    Image base = DamageBase();
    int32_t page;
    {
        auto fs = OpenMem(base);
        page = fs->DirManager().DIRPages[0];
    }
    struct Case { int offset; int64_t value; int width; } cases[] = {
        {4, -1, 8}, {4, int64_t(1) << 60, 8}, {40, 1000, 4}, {40, -7, 4}, {0, 1, 4}, {0, 1 << 30, 4},
    };
    // Re-seals the directory page so that only the forged bytes are wrong.
    auto reseal = [page](Image& copy) {
        const uint8_t* entry = copy->data() + size_t(page) * 600 + 32;
        uint32_t x = 0;
        for (int i = 0; i + 4 <= 512; i += 4) {
            uint32_t w;
            std::memcpy(&w, entry + i, 4);
            x ^= w;
        }
        std::memcpy(copy->data() + size_t(page) * 600 + 4, &x, 4);
    };
    for (const auto& c : cases) {
        Image copy = std::make_shared<std::vector<uint8_t>>(*base);
        uint8_t* entry = copy->data() + size_t(page) * 600 + 32;
        std::memcpy(entry + c.offset, &c.value, size_t(c.width));
        reseal(copy);
        EXPECT_THROW(OpenMem(copy), rtl::Exception) << c.offset;
    }
    // A name without its NUL is cut, not read past.
    Image copy = std::make_shared<std::vector<uint8_t>>(*base);
    uint8_t* entry = copy->data() + size_t(page) * 600 + 32;
    std::memset(entry + 224, 'z', 288);
    reseal(copy);
    auto fs = OpenMem(copy);
    EXPECT_EQ(fs->DirManager().Item(0).Name(), std::string(259, 'z'));
}

TEST_F(ESFSFacade, ContainerPasswordRightAndWrong) {
    Image b = NewBytes();
    {
        auto fs = CreateMem(b, 600, 2, "open sesame");
        EXPECT_TRUE(fs->IsEncrypted());
        WriteAll(*fs, "plain", "visible text visible text");
    }
    EXPECT_EQ(b->at(224), 1);
    EXPECT_EQ(std::search(b->begin(), b->end(), std::begin("visible"), std::end("visible") - 1), b->end());
    try {
        OpenMem(b, "wrong");
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TESingleFileSystem.Create - invalid password specified, file name = \"\"");
    }
    EXPECT_THROW(OpenMem(b, ""), rtl::Exception);
    auto fs = OpenMem(b, "open sesame");
    EXPECT_EQ(ReadAll(*fs, "plain"), "visible text visible text");
}

TEST_F(ESFSFacade, OneChangedByteInAPasswordBlock) {
    auto word = [](const std::vector<uint8_t>& b, size_t at) {
        uint32_t w;
        std::memcpy(&w, b.data() + at, 4);
        return w;
    };
    Image b = NewBytes();
    CreateMem(b, 600, 2, "outer");
    int32_t dirPage = -1;
    // In the header: unsealed, the header checksum catches it; re-sealed,
    // the stored CRC-16 of the key no longer fits and the password is refused.
    for (bool reseal : {false, true}) {
        Image copy = std::make_shared<std::vector<uint8_t>>(*b);
        (*copy)[52 + 64] ^= 1;
        if (reseal) {
            uint32_t x = 0;
            for (size_t off = 12; off < 256; off += 4) x ^= word(*copy, off);
            std::memcpy(copy->data() + 8, &x, 4);
        }
        try {
            OpenMem(copy, "outer");
            FAIL();
        } catch (const rtl::Exception& e) {
            EXPECT_EQ(e.Message(), reseal ? "TESingleFileSystem.Create - invalid password specified, file name = \"\""
                                          : "TESingleFileSystem.LoadHeader - Invalid ESFS file, header is corrupted.");
        }
    }
    // In a directory entry (plain container, so the DIR page is stored as is).
    Image p = NewBytes();
    {
        auto fs = CreateMem(p, 600, 2);
        int32_t h = fs->FileOpen("own", ESFS_OPEN_CREATE, "inner");
        ASSERT_EQ(fs->FileWrite(h, "data", 4), 4);
        fs->FileClose(h);
        dirPage = fs->DirManager().DIRPages[0];
    }
    for (bool reseal : {false, true}) {
        Image copy = std::make_shared<std::vector<uint8_t>>(*p);
        const size_t entry = size_t(dirPage) * 600 + 32;
        (*copy)[entry + 48 + 64] ^= 1;
        if (reseal) {
            uint32_t x = 0;
            for (size_t i = 0; i < 512; i += 4) x ^= word(*copy, entry + i);
            std::memcpy(copy->data() + size_t(dirPage) * 600 + 4, &x, 4);
            auto fs = OpenMem(copy);
            EXPECT_EQ(fs->FileOpen("own", 2, "inner"), -1);
        } else {
            try {
                OpenMem(copy);
                FAIL();
            } catch (const rtl::Exception& e) {
                EXPECT_EQ(e.Message(), "TDIRManager.Load - can not load page, pageNo = " + std::to_string(dirPage));
            }
        }
    }
    auto fs = OpenMem(p);
    EXPECT_EQ(ReadAll(*fs, "own", "inner"), "data");
}

TEST_F(ESFSFacade, FilePasswordAndThePrompt) {
    Image b = NewBytes();
    auto fs = CreateMem(b, 600, 2);
    int32_t h = fs->FileOpen("secret", ESFS_OPEN_CREATE, "pw");
    ASSERT_GE(h, 0);
    ASSERT_EQ(fs->FileWrite(h, "hidden words", 12), 12);
    // Create mode on the open file asks for its password like any open.
    EXPECT_EQ(fs->FileOpen("secret", ESFS_OPEN_CREATE, "bad"), -1);
    fs->FileClose(h);
    EXPECT_EQ(std::search(b->begin(), b->end(), std::begin("hidden"), std::end("hidden") - 1), b->end());
    EXPECT_EQ(fs->FileOpen("secret", 2), -1);  // no prompt handler: cancelled
    int asked = 0;
    fs->OnPassword = [&](TESingleFileSystem&, const std::string& name, std::string& pw, bool& cancel) {
        EXPECT_EQ(name, "secret");
        ++asked;
        pw = asked < 2 ? "still wrong" : "pw";
        cancel = false;
    };
    h = fs->FileOpen("secret", 2, "wrong");
    ASSERT_GE(h, 0);
    EXPECT_EQ(asked, 2);
    std::string buf(12, '\0');
    EXPECT_EQ(fs->FileRead(h, buf.data(), 12), 12);
    EXPECT_EQ(buf, "hidden words");
    fs->FileClose(h);
}

// A write whose writer knows the file's bytes around it (a record changed
// in a table file) rewrites the pages it fills in part without reading them
// where the container is journaled and not enciphered and the page lies
// inside the file; the file's bytes are those a plain write leaves, after a
// statement commit and a reopen from what a killed process left, and after
// a commit, also where it cannot use them.
TEST_F(ESFSFacade, AWriteThatKnowsItsPagesReadsNoneAndLeavesThePlainWritesBytes) {
    for (const std::string password : {"", "container password"}) {
        SCOPED_TRACE(password.empty() ? "plain" : "enciphered");
        Image data = NewBytes(), journal = NewBytes();
        CreateMem(data, 4096, 8, password).reset();
        auto counted = std::make_unique<TCallCounter>(data);
        TCallCounter& calls = *counted;
        TESingleFileSystem fs(std::move(counted), 2, password, "", "", 4096, 8,
                              std::make_unique<TESFSMemoryStorage>(journal), true);
        std::string model = Pattern(3 * 4064 + 1000, 3);
        const int32_t h = fs.FileOpen("movie.dat", ESFS_OPEN_CREATE);
        ASSERT_EQ(fs.FileWrite(h, model.data(), int32_t(model.size())), int32_t(model.size()));
        fs.Flush();
        bool knows = true;
        const TKnownFileBytes known = [&](int64_t At, int64_t Count, uint8_t* Out, std::map<int64_t, int64_t>&) {
            if (!knows) return false;
            std::memcpy(Out, model.data() + At, size_t(Count));
            return true;
        };
        struct TStep {
            int64_t At, Count;
            bool Knows;
        };
        // Inside a page; across two; in the last page (past the file's end:
        // read); not known (read).
        const TStep steps[] = {{100, 20, true}, {4000, 200, true}, {3 * 4064 + 10, 30, true}, {5000, 8, false}};
        for (const TStep& step : steps) {
            const std::string bytes = Pattern(size_t(step.Count), uint32_t(step.At));
            knows = step.Knows;
            const long reads = calls.Reads;
            fs.FileSeek(h, 0, step.At);
            ASSERT_EQ(fs.FileWrite(h, bytes.data(), int32_t(bytes.size()), &known), int32_t(bytes.size()));
            model.replace(size_t(step.At), bytes.size(), bytes);
            if (password.empty() && step.Knows && step.At < 3 * 4064) {
                EXPECT_EQ(calls.Reads, reads) << step.At;
            }
            fs.FlushToSystem();
            // What a killed process leaves: the container and its journal as they are.
            Image d = std::make_shared<std::vector<uint8_t>>(*data), j = std::make_shared<std::vector<uint8_t>>(*journal);
            auto again = OpenMem(d, password, j);
            const int32_t h2 = again->FileOpen("movie.dat", 0);
            std::string seen(model.size(), '\0');
            ASSERT_EQ(again->FileRead(h2, seen.data(), int32_t(seen.size())), int32_t(seen.size()));
            EXPECT_EQ(seen, model) << step.At;
        }
        fs.Flush();
        fs.FileSeek(h, 0, 0);
        std::string seen(model.size(), '\0');
        ASSERT_EQ(fs.FileRead(h, seen.data(), int32_t(seen.size())), int32_t(seen.size()));
        EXPECT_EQ(seen, model);
        fs.FileClose(h);
    }
}


TEST_F(ESFSFacade, ChangesWrittenInPartLeaveTheBytesOfWholePageWrites) {
    // Two containers do every step in turn, one writing changed entries and
    // pages whole; a fixed clock gives both the same write times.
    static std::time_t now = 1700000000;
    struct Restore {
        ~Restore() {
            SetESFSPatchWrites(true);
            SetFileClock(nullptr);
        }
    } restore;
    SetFileClock([] { return now; });
    for (const bool deferred : {false, true})
        for (const std::string password : {"", "container password"}) {
            SCOPED_TRACE(std::string(password.empty() ? "plain" : "enciphered") + (deferred ? ", redo" : ""));
            Image empty = NewBytes();
            CreateMem(empty, 4096, 8, password).reset();
            Image data[2], journal[2];
            std::unique_ptr<TESingleFileSystem> fs[2];
            for (int k = 0; k < 2; ++k) {
                data[k] = std::make_shared<std::vector<uint8_t>>(*empty);
                journal[k] = NewBytes();
                fs[k] = std::make_unique<TESingleFileSystem>(std::make_unique<TESFSMemoryStorage>(data[k]), 2,
                                                             password, "", "", 4096, 8,
                                                             std::make_unique<TESFSMemoryStorage>(journal[k]),
                                                             deferred);
            }
            // More files than one directory page holds; each step grows,
            // rewrites in place, cuts, deletes, renames or makes a file anew
            // (in a deleted entry's place).
            std::mt19937 rng(11);
            for (int step = 0; step < 120; ++step) {
                const int op = int(rng() % 10);
                const std::string name = "f" + std::to_string(rng() % 12) + ".dat";
                const std::string other = "f" + std::to_string(rng() % 12) + ".dat";
                const std::string bytes = Pattern(1 + rng() % 9000, uint32_t(step));
                const auto at = int64_t(rng() % 12000);
                now += 2 * std::time_t(rng() % 3);
                for (int k = 0; k < 2; ++k) {
                    SetESFSPatchWrites(k == 0);
                    TESingleFileSystem& f = *fs[k];
                    if (op == 0) {
                        f.DeleteFile(name);
                    } else if (op == 1) {
                        f.RenameFile(name, other);
                    } else {
                        const int32_t h = f.FileOpen(name, ESFS_OPEN_CREATE);
                        ASSERT_GE(h, 0);
                        if (op == 2) {
                            ASSERT_EQ(f.SetFileSize(h, at / 3), at / 3);
                        } else {
                            f.FileSeek(h, 0, op == 3 ? at : std::min<int64_t>(at, f.GetFileSize(h)));
                            ASSERT_EQ(f.FileWrite(h, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
                            // A record that goes on where the last ended, then
                            // a few bytes near the start, as a table writes
                            // its records and its header.
                            ASSERT_EQ(f.FileWrite(h, bytes.data() + 1, 37), 37);
                            f.FileSeek(h, 0, 9 + op);
                            ASSERT_EQ(f.FileWrite(h, bytes.data() + step % 7, 6), 6);
                        }
                        f.FileClose(h);
                    }
                    if (step % 5 == 4) f.FlushToSystem();
                    if (step % 40 == 39) f.Flush();
                }
                if (step % 5 != 4) continue;
                // What a killed process leaves opens the same in both.
                Image seen[2];
                for (int k = 0; k < 2; ++k) {
                    seen[k] = std::make_shared<std::vector<uint8_t>>(*data[k]);
                    auto j = std::make_shared<std::vector<uint8_t>>(*journal[k]);
                    auto again = OpenMem(seen[k], password, j);
                    CheckConsistency(*again);
                }
                ASSERT_TRUE(*seen[0] == *seen[1]) << "step " << step;
            }
            for (int k = 0; k < 2; ++k) fs[k].reset();
            EXPECT_TRUE(*data[0] == *data[1]);
            auto again = OpenMem(data[0], password);
            for (int n = 0; n < 12; ++n) {
                const std::string name = "f" + std::to_string(n) + ".dat";
                EXPECT_EQ(ReadAll(*again, name), ReadAll(*OpenMem(data[1], password), name)) << name;
            }
        }
}


TEST_F(ESFSFacade, AMapPageThatServedAsDataMeanwhileIsWrittenWhole) {
    // A file's map page is freed with the file, filled with another file's
    // data, freed again and taken as a third file's map page: what was
    // written there as a map page is no longer on the disk.
    struct Restore {
        ~Restore() { SetESFSPatchWrites(true); }
    } restore;
    Image empty = NewBytes();
    CreateMem(empty, 4096, 8).reset();
    Image data[2];
    int32_t mapPage[2][2] = {};
    for (int k = 0; k < 2; ++k) {
        SetESFSPatchWrites(k == 0);
        data[k] = std::make_shared<std::vector<uint8_t>>(*empty);
        TESingleFileSystem fs(std::make_unique<TESFSMemoryStorage>(data[k]), 2, "", "", "", 4096, 8,
                              std::make_unique<TESFSMemoryStorage>(NewBytes()), true);
        WriteAll(fs, "b.dat", Pattern(100, 2));
        WriteAll(fs, "a.dat", Pattern(3 * 4064, 1));
        mapPage[k][0] = fs.DirManager().Item(fs.DirManager().FindItem("a.dat")).FirstMapPageNo();
        ASSERT_TRUE(fs.DeleteFile("a.dat"));
        // b's new pages follow its first one: a's pages, its map page first.
        const int32_t h = fs.FileOpen("b.dat", 2);
        const std::string more = Pattern(5 * 4064, 4);
        fs.FileSeek(h, 0, 4064);
        ASSERT_EQ(fs.FileWrite(h, more.data(), int32_t(more.size())), int32_t(more.size()));
        ASSERT_EQ(fs.SetFileSize(h, 100), 100);
        fs.FileClose(h);
        WriteAll(fs, "c.dat", Pattern(2 * 4064, 3));
        mapPage[k][1] = fs.DirManager().Item(fs.DirManager().FindItem("c.dat")).FirstMapPageNo();
        fs.Flush();
        CheckConsistency(fs);
    }
    EXPECT_EQ(mapPage[0][0], mapPage[0][1]) << "the page did not come back as a map page";
    EXPECT_TRUE(*data[0] == *data[1]);
    EXPECT_EQ(ReadAll(*OpenMem(data[0]), "c.dat"), Pattern(2 * 4064, 3));
}

}  // namespace
}  // namespace ember
