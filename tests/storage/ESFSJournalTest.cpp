// The container's journal: a commit interrupted at any write, whole or torn
// anywhere, leaves the old or the new bytes; damaged journals change
// nothing (one of another layout stays, and the open says why); a read-only
// open sees the journal's state and writes nothing.

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "ESFSTestUtil.h"
#include "platform/ByteOrder.h"
#include "platform/Exceptions.h"
#include "platform/Files.h"
#include "storage/ESFSJournal.h"
#include "storage/ETblHash.h"

namespace {

using namespace ember;
using namespace ember::testing;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Whether a journal holds records (an emptied one reads as empty).
bool HoldsRecords(const Image& Journal) {
    TESFSMemoryStorage j(std::make_shared<std::vector<uint8_t>>(*Journal));
    return !ReadJournalChain(j).empty();
}

std::unique_ptr<TESFSJournaledStorage> Journaled(Image Data, Image Journal, long Limit = -1, bool Tear = false,
                                                 bool ReadOnly = false) {
    auto budget = std::make_shared<TCrashBudget>(Limit, Tear);
    return std::make_unique<TESFSJournaledStorage>(std::make_unique<TCrashStorage>(Data, budget),
                                                   std::make_unique<TCrashStorage>(Journal, budget), ReadOnly);
}

void Put(TESFSStorage& S, int64_t At, const std::string& Text) {
    if (S.WriteAt(At, Text.data(), int32_t(Text.size())) != int32_t(Text.size())) throw rtl::Exception("short");
}

std::vector<uint8_t> Read(TESFSStorage& S) {
    std::vector<uint8_t> out(size_t(S.GetSize()));
    if (!out.empty()) {
        EXPECT_EQ(S.ReadAt(0, out.data(), int32_t(out.size())), int32_t(out.size()));
    }
    return out;
}

// Whether a reopen's bytes hold a state: its bytes, but for the range
// [UnusedAt, +UnusedCount) that means nothing to it; more bytes may follow
// (growth written straight), unless Exact.
bool HoldsState(const std::vector<uint8_t>& Seen, const std::vector<uint8_t>& State, int64_t UnusedAt,
                int64_t UnusedCount, bool Exact = false) {
    if (Seen.size() < State.size() || (Exact && Seen.size() != State.size())) return false;
    const size_t size = State.size();
    const size_t from = UnusedCount > 0 ? std::min(size, size_t(UnusedAt)) : size;
    const size_t to = UnusedCount > 0 ? std::min(size, size_t(UnusedAt + UnusedCount)) : size;
    return std::equal(State.begin(), State.begin() + std::ptrdiff_t(from), Seen.begin()) &&
           std::equal(State.begin() + std::ptrdiff_t(to), State.end(), Seen.begin() + std::ptrdiff_t(to));
}

// A byte space in memory that keeps its bytes before and after each cut: a
// cut below the committed size commits the writes before it, then itself.
class TCutRecorder : public TESFSMemoryStorage {
public:
    TCutRecorder(Image Data, std::vector<std::vector<uint8_t>>& ACuts) : TESFSMemoryStorage(Data), Cuts(ACuts) {}
    void SetSize(int64_t NewSize) override {
        const bool cut = NewSize < GetSize();
        if (cut) Cuts.push_back(*Bytes);
        TESFSMemoryStorage::SetSize(NewSize);
        if (cut) Cuts.push_back(*Bytes);
    }
    std::vector<std::vector<uint8_t>>& Cuts;
};

// The states a reopen may find while the change after States[Done] is under
// way: that one, the next, and the two a cut inside it committed (Cuts, by
// the change's index: before the cut, and exactly the one after it). Bytes
// past a state's end are left of the change's growth, never more than the
// larger of the two states holds (a cut once committed stays).
template <class TChange>
bool HoldsACommit(const std::vector<uint8_t>& Seen, const std::vector<std::vector<uint8_t>>& States,
                  const std::vector<TChange>& Changes,
                  const std::map<size_t, std::vector<std::vector<uint8_t>>>& Cuts, size_t Done) {
    const size_t limit = std::max(States[Done].size(), Done + 1 < States.size() ? States[Done + 1].size() : 0);
    if (Seen.size() > limit) return false;
    auto holds = [&](const std::vector<uint8_t>& State, size_t k, bool Exact) {
        return k < Changes.size() ? HoldsState(Seen, State, Changes[k].UnusedAt, Changes[k].UnusedCount, Exact)
                                  : HoldsState(Seen, State, 0, 0, Exact);
    };
    if (holds(States[Done], Done, false)) return true;
    if (Done + 1 < States.size() && holds(States[Done + 1], Done + 1, false)) return true;
    const auto cut = Cuts.find(Done);
    if (cut == Cuts.end()) return false;
    for (size_t i = 0; i < cut->second.size(); ++i)
        if (holds(cut->second[i], Done, i % 2 == 1)) return true;
    return false;
}

// One commit over 40,000 old bytes: scattered overwrites (one crossing a
// block edge, one over the last partial block), growth and bytes past the old
// end; then a second commit over the first. Every write of the two commits
// stopped (whole and torn) leaves the state before or after the commit it
// belongs to.
TEST(ESFSJournal, ACommitStoppedAtAnyWriteLeavesTheOldOrTheNewBytes) {
    const std::string old = Pattern(40000, 7);
    using TChange = std::function<void(TESFSStorage&)>;
    const TChange change1 = [](TESFSStorage& S) {
        Put(S, 10, Pattern(100, 1));
        Put(S, 4090, Pattern(20, 2));
        Put(S, 20000, Pattern(9000, 3));
        Put(S, 39990, Pattern(30, 4));  // over the end
        S.SetSize(50000);
        Put(S, 45000, Pattern(100, 5));
    };
    const TChange change2 = [](TESFSStorage& S) {
        Put(S, 0, Pattern(5000, 6));
        Put(S, 49990, Pattern(10, 8));
    };
    std::vector<std::vector<uint8_t>> states{Bytes(old)};
    {
        Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
        auto s = Journaled(data, journal);
        for (const TChange* change : {&change1, &change2}) {
            (*change)(*s);
            s->Flush();
            EXPECT_TRUE(journal->empty());
            states.push_back(*data);
        }
    }
    for (bool tear : {false, true}) {
        bool completed = false;
        for (long n = 0; !completed; ++n) {
            SCOPED_TRACE((tear ? "torn write " : "stopped before write ") + std::to_string(n + 1));
            ASSERT_LT(n, 200);
            Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
            size_t done = 0;
            try {
                auto s = Journaled(data, journal, n, tear);
                for (const TChange* change : {&change1, &change2}) {
                    (*change)(*s);
                    s->Flush();
                    ++done;
                }
                completed = true;
            } catch (const rtl::Exception&) {
            }
            auto again = Journaled(data, journal);
            const std::vector<uint8_t> seen = Read(*again);
            auto same = [&](const std::vector<uint8_t>& state) {
                return seen.size() >= state.size() && std::equal(state.begin(), state.end(), seen.begin());
            };
            EXPECT_TRUE(same(states[done]) || (done + 1 < states.size() && same(states[done + 1])))
                << "after " << done << " commits";
            EXPECT_TRUE(journal->empty());
            // What the reopen found is on the disk now.
            EXPECT_EQ(*data, seen);
        }
    }
}

// Reads see the pending bytes over the stored ones, across block edges and
// past the committed end, and nothing reaches the byte space before a flush.
TEST(ESFSJournal, ReadsSeePendingBytesThatWaitForTheFlush) {
    Image data = std::make_shared<std::vector<uint8_t>>(Bytes(Pattern(10000, 1))), journal = NewBytes();
    const std::vector<uint8_t> before = *data;
    auto s = Journaled(data, journal);
    std::vector<uint8_t> model = before;
    const struct {
        int64_t at;
        size_t size;
    } writes[] = {{0, 1}, {4095, 2}, {5000, 4000}, {9990, 30}, {12000, 5}};
    uint32_t seed = 10;
    for (const auto& w : writes) {
        const std::string p = Pattern(w.size, ++seed);
        Put(*s, w.at, p);
        if (model.size() < w.at + w.size) model.resize(size_t(w.at + w.size));
        std::copy(p.begin(), p.end(), model.begin() + w.at);
    }
    EXPECT_EQ(Read(*s), model);
    for (int64_t at : {0, 4090, 9985}) {
        uint8_t piece[20];
        ASSERT_EQ(s->ReadAt(at, piece, 20), 20);
        EXPECT_TRUE(std::equal(piece, piece + 20, model.begin() + at)) << at;
    }
    // Only the new bytes past the old end are in the byte space yet.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), data->begin()));
    EXPECT_TRUE(s->Pending());
    s->Flush();
    EXPECT_FALSE(s->Pending());
    EXPECT_EQ(*data, model);
}

// Bytes marked unused (pages that were free at the last commit) go
// straight, past the pending blocks, also where a block holds them too: they
// wait in memory, seen by reads, and reach the byte space with the commit;
// the mark lasts until the commit.
TEST(ESFSJournal, UnusedBytesGoStraightAndReachTheByteSpaceWithTheCommit) {
    const std::vector<uint8_t> old = Bytes(Pattern(10000, 1));
    Image data = std::make_shared<std::vector<uint8_t>>(old), journal = NewBytes();
    auto s = Journaled(data, journal);
    std::vector<uint8_t> model = old;
    auto put = [&](int64_t at, const std::string& p) {
        Put(*s, at, p);
        std::copy(p.begin(), p.end(), model.begin() + at);
    };
    put(4090, Pattern(20, 2));  // pending, over two blocks
    s->SetUnused(4100, 3000);
    s->SetUnused(7000, 500);    // merged with the range before
    put(4095, Pattern(10, 3));
    put(7400, Pattern(100, 4));
    put(7450, Pattern(100, 5));  // half unused, half pending
    EXPECT_EQ(*data, old);
    EXPECT_EQ(Read(*s), model);
    for (int64_t at : {4095, 7400, 7490}) {
        uint8_t piece[20];
        ASSERT_EQ(s->ReadAt(at, piece, 20), 20);
        EXPECT_TRUE(std::equal(piece, piece + 20, model.begin() + at)) << at;
    }
    s->Flush();
    EXPECT_EQ(*data, model);
    const std::vector<uint8_t> committed = *data;
    put(4100, "after the commit");
    EXPECT_EQ(*data, committed);
    s->Flush();
    EXPECT_EQ(*data, model);
}

// Commits of every size one after the other (the commit keeps its buffers
// from one to the next, and gives a very large one's back): after each the
// byte space holds exactly what plain writes would have left, reads before it
// see the same, and the journal is empty.
TEST(ESFSJournal, CommitsOfEverySizeLeaveWhatPlainWritesLeave) {
    const std::vector<uint8_t> old = Bytes(Pattern(3 << 20, 1));
    Image data = std::make_shared<std::vector<uint8_t>>(old), journal = NewBytes();
    auto s = Journaled(data, journal);
    std::vector<uint8_t> model = old;
    auto put = [&](int64_t at, size_t size, uint32_t seed) {
        const std::string p = Pattern(size, seed);
        Put(*s, at, p);
        if (model.size() < at + size) model.resize(size_t(at + int64_t(size)));
        std::copy(p.begin(), p.end(), model.begin() + at);
    };
    const struct {
        int64_t at;
        size_t size;
    } commits[][3] = {
        {{0, 10}, {4096, 1}, {0, 0}},                       // small, two blocks apart
        {{100, 3 << 20}, {(3 << 20) + 5, 20}, {0, 0}},      // all of it, runs of 1 MB, and past the end
        {{4000, 200}, {1 << 20, 5000}, {8191, 2}},          // small again, over the same blocks
        {{(1 << 20) + 4000, 1 << 20}, {7, 4089}, {0, 0}},   // a run that starts inside a block
        {{50, 100}, {0, 0}, {0, 0}},                        // the same bytes again: nothing to save
        {{50, 100}, {0, 0}, {0, 0}},
    };
    uint32_t seed = 10;
    for (const auto& commit : commits) {
        for (const auto& w : commit)
            if (w.size > 0) put(w.at, w.size, w.size == 100 ? 3 : ++seed);
        EXPECT_EQ(Read(*s), model);
        s->Flush();
        EXPECT_EQ(*data, model);
        EXPECT_TRUE(journal->empty());
    }
}

// Cutting the byte space inside a block keeps what was written below the cut.
TEST(ESFSJournal, ACutInsideAPendingBlockKeepsTheBytesBelowIt) {
    Image data = std::make_shared<std::vector<uint8_t>>(Bytes(Pattern(10000, 1))), journal = NewBytes();
    auto s = Journaled(data, journal);
    std::vector<uint8_t> model = *data;
    const std::string p = Pattern(100, 2);
    Put(*s, 5000, p);
    std::copy(p.begin(), p.end(), model.begin() + 5000);
    s->SetSize(5050);
    model.resize(5050);
    EXPECT_EQ(Read(*s), model);
    s->Flush();
    EXPECT_EQ(*data, model);
}

// A hot journal: the commit stopped right after its first write in place.
void MakeHotJournal(Image& Data, Image& Journal, std::vector<uint8_t>& Old) {
    Old = Bytes(Pattern(20000, 3));
    for (long n = 0; n < 20; ++n) {
        Data = std::make_shared<std::vector<uint8_t>>(Old);
        Journal = NewBytes();
        try {
            auto s = Journaled(Data, Journal, n);
            Put(*s, 100, Pattern(300, 4));
            Put(*s, 12000, Pattern(5000, 5));
            s->SetSize(30000);
            s->Flush();
        } catch (const rtl::Exception&) {
        }
        if (HoldsRecords(Journal) && !std::equal(Old.begin(), Old.end(), Data->begin())) return;
    }
    FAIL() << "no hot journal";
}

TEST(ESFSJournal, DamagedJournalsChangeNothing) {
    Image data, journal;
    std::vector<uint8_t> old;
    MakeHotJournal(data, journal, old);
    const std::vector<uint8_t> hot = *journal, interrupted = *data;
    ASSERT_GT(hot.size(), 36u + 21u);
    auto le64 = [](std::vector<uint8_t>& j, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) j[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    // The image's check made to fit again after a change of its entry.
    auto refit = [](std::vector<uint8_t>& j) {
        const size_t body = rtl::GetLE32(j.data() + 12);
        const uint32_t crc = CRC32(CRC32(0, j.data() + 8, 24), j.data() + 36, body);
        for (int i = 0; i < 4; ++i) j[32 + size_t(i)] = uint8_t(crc >> (8 * i));
    };
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"cut in the header", [](auto& j) { j.resize(20); }},
        {"cut in the body", [](auto& j) { j.erase(j.end() - 100, j.end()); }},
        {"a body byte flipped", [](auto& j) { j[200] ^= 1; }},
        {"the old size changed", [](auto& j) { j[36 + 9] ^= 1; }},
        {"a longer body claimed", [](auto& j) { j[13] ^= 1; }},
        {"the signature torn over zeros", [](auto& j) { std::fill(j.begin() + 3, j.begin() + 8, 0); }},
        {"a negative old size", [&](auto& j) {
             le64(j, 36 + 9, uint64_t(-5));
             refit(j);
         }},
        {"an old size past the container's reach", [&](auto& j) {
             le64(j, 36 + 1, 1u << 30);
             le64(j, 36 + 9, 1u << 30);
             refit(j);
         }},
        {"another file named", [&](auto& j) {
             j[36] = 1;
             refit(j);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Image d = std::make_shared<std::vector<uint8_t>>(interrupted), j = std::make_shared<std::vector<uint8_t>>(hot);
        c.damage(*j);
        ASSERT_NO_THROW(Journaled(d, j));
        EXPECT_EQ(*d, interrupted);
        EXPECT_TRUE(j->empty());
    }
    // Bytes after the image change nothing: it rolls back.
    for (const size_t extra : {size_t(0), size_t(1), size_t(100)}) {
        Image d = std::make_shared<std::vector<uint8_t>>(interrupted), j = std::make_shared<std::vector<uint8_t>>(hot);
        j->insert(j->end(), extra, uint8_t(7));
        Journaled(d, j);
        EXPECT_EQ(*d, old) << extra;
    }
    // A journal of another layout (an older version's) is never dropped:
    // the open raises and leaves it and the byte space as they are.
    for (const char* start : {"EMSFSJNL", "XmberJr3"}) {
        Image d = std::make_shared<std::vector<uint8_t>>(interrupted), j = std::make_shared<std::vector<uint8_t>>(hot);
        std::copy(start, start + 8, j->begin());
        const std::vector<uint8_t> foreign = *j;
        EXPECT_THROW(Journaled(d, j), rtl::Exception) << start;
        EXPECT_EQ(*d, interrupted);
        EXPECT_EQ(*j, foreign);
    }
}

TEST(ESFSJournal, AReadOnlyOpenSeesTheRolledBackStateAndWritesNothing) {
    Image data, journal;
    std::vector<uint8_t> old;
    MakeHotJournal(data, journal, old);
    const std::vector<uint8_t> hot = *journal, interrupted = *data;
    {
        auto s = Journaled(data, journal, 0, false, true);  // any write would fail
        const std::vector<uint8_t> seen = Read(*s);
        ASSERT_GE(seen.size(), old.size());
        EXPECT_TRUE(std::equal(old.begin(), old.end(), seen.begin()));
        EXPECT_NO_THROW(s->Flush());
    }
    EXPECT_EQ(*data, interrupted);
    EXPECT_EQ(*journal, hot);
}

// A container file on disk keeps its journal beside it only while a save is
// under way; one interrupted in the middle is rolled back by the next open,
// also by one that keeps the container in memory (which leaves the disk as
// it is), and a new container of that name ignores an old journal.
TEST(ESFSJournal, AContainerFileRollsBackAnInterruptedSave) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("esfsjournal" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string name = (dir / "db.edb").string(), journalName = ESFSJournalName(name);
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    auto spit = [](const std::string& path, const std::vector<uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    const std::string first = Pattern(30000, 1), second = Pattern(30000, 2);
    {
        TESingleFileSystem fs(name, ESFS_OPEN_CREATE, false, "", "", "", 0, 4096, 8, -1);
        WriteAll(fs, "f", first);
    }
    EXPECT_FALSE(std::filesystem::exists(journalName));
    const std::vector<uint8_t> saved = slurp(name);
    // The same change on a copy in memory gives the journal a crash would
    // leave right after its flush, and, from a run that completes, the bytes
    // in place it would have begun to write: every other one of those it
    // changes, as torn writes leave them.
    // The image a file's storage holds: what follows the part header.
    const std::vector<uint8_t> stored(saved.begin() + 280, saved.end());
    auto run = [&](Image mem, Image journal, long limit) {
        try {
            auto fs = OpenCrashing({true, false}, mem, journal, limit, 2, "");
            WriteAll(*fs, "f", second);
            fs->Flush();
        } catch (const rtl::Exception&) {
        }
    };
    Image after = std::make_shared<std::vector<uint8_t>>(stored), journal = NewBytes();
    run(after, journal, -1);
    Image mem = std::make_shared<std::vector<uint8_t>>(stored);
    journal = NewBytes();
    for (long n = 0; n < 50 && !HoldsRecords(journal); ++n) {
        mem = std::make_shared<std::vector<uint8_t>>(stored);
        journal = NewBytes();
        run(mem, journal, n);
    }
    ASSERT_TRUE(HoldsRecords(journal));
    std::vector<uint8_t> part = *mem;
    size_t changed = 0;
    for (size_t i = 0; i < std::min(part.size(), after->size()); ++i)
        if (part[i] != (*after)[i] && changed++ % 2 == 0) part[i] = (*after)[i];
    ASSERT_GT(changed, 0u);
    std::vector<uint8_t> crashed(saved.begin(), saved.begin() + 280);
    crashed.insert(crashed.end(), part.begin(), part.end());
    for (bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory ? "in memory" : "on disk");
        spit(name, crashed);
        spit(journalName, *journal);
        {
            TESingleFileSystem fs(name, 2, inMemory, "", "", "", 0, 4096, 8, -1);
            EXPECT_EQ(ReadAll(fs, "f"), first);
        }
        EXPECT_EQ(std::filesystem::exists(journalName), inMemory);
        if (!inMemory) {
            EXPECT_EQ(slurp(name).size(), saved.size());
        }
    }
    spit(journalName, *journal);
    {
        TESingleFileSystem fs(name, ESFS_OPEN_CREATE, false, "", "", "", 0, 4096, 8, -1);
        WriteAll(fs, "g", "new");
    }
    EXPECT_FALSE(std::filesystem::exists(journalName));
    {
        TESingleFileSystem fs(name, 2, false, "", "", "", 0, 4096, 8, -1);
        EXPECT_EQ(ReadAll(fs, "g"), "new");
        EXPECT_FALSE(fs.FileExists("f"));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Memory storage that also keeps what its last flush made durable and the
// changes since, numbered in one sequence with its partner's: a crash may
// lose all of them, keep them all, or keep only those after some point. A
// flush takes from the crash budget too (the crash may come just before it).
class TSyncedStorage : public TCrashStorage {
public:
    TSyncedStorage(Image B, std::shared_ptr<TCrashBudget> Budget, std::shared_ptr<long> Sequence)
        : TCrashStorage(B, std::move(Budget)), Synced(std::make_shared<std::vector<uint8_t>>(*B)),
          Sequence(std::move(Sequence)) {}
    void SetSize(int64_t NewSize) override {
        TCrashStorage::SetSize(NewSize);
        Changes.push_back({++*Sequence, NewSize, {}});
    }
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override {
        // What the write landed, whole or torn.
        auto slice = [&] {
            const int64_t size = int64_t(Bytes->size());
            return std::vector<uint8_t>(Bytes->begin() + std::min(Position, size),
                                        Bytes->begin() + std::min(Position + Count, size));
        };
        const size_t sizeBefore = Bytes->size();
        const std::vector<uint8_t> before = slice();
        const int32_t put = TCrashStorage::WriteAt(Position, Buffer, Count);
        std::vector<uint8_t> now = slice();
        if (now != before || Bytes->size() != sizeBefore) Changes.push_back({++*Sequence, -1 - Position, std::move(now)});
        return put;
    }
    void Flush() override {
        if (Budget->Take() != TCrashBudget::Ok) throw rtl::Exception("crash");
        *Synced = *Bytes;
        Changes.clear();
        FlushedAt = ++*Sequence;
    }
    // The durable bytes with the changes numbered after From on them.
    std::vector<uint8_t> After(long From) const {
        std::vector<uint8_t> b = *Synced;
        for (const auto& c : Changes) {
            if (c.Number <= From) continue;
            if (c.At >= 0) {
                b.resize(size_t(c.At));
            } else {
                const size_t at = size_t(-1 - c.At);
                if (b.size() < at + c.Bytes.size()) b.resize(at + c.Bytes.size());
                std::copy(c.Bytes.begin(), c.Bytes.end(), b.begin() + std::ptrdiff_t(at));
            }
        }
        return b;
    }
    struct TChange {
        long Number;
        int64_t At;  // a new size, or -1 - the position of bytes written
        std::vector<uint8_t> Bytes;
    };
    std::vector<TChange> Changes;
    Image Synced;
    std::shared_ptr<long> Sequence;
    long FlushedAt = 0;
};

}  // namespace

// Commits through rollback images, stopped at any write (whole or torn), and
// with the writes since each file's last flush kept or lost: a reopen finds
// the state before or after the commit under way, also after a commit that
// writes no journal, and with bytes a journal held handed out as unused.
TEST(ESFSJournal, RollbackCommitsSurviveACrashAtAnyWriteWithUnflushedWritesLost) {
    const std::string old = Pattern(40000, 11);
    // Each change with the range it marks unused: what the state before it
    // holds there means nothing to that state.
    struct TChange {
        int64_t UnusedAt, UnusedCount;
        std::function<void(TESFSJournaledStorage&)> Apply;
    };
    const std::vector<TChange> changes = {
        {0, 0,
         [](TESFSJournaledStorage& S) {  // in place, growth, past the end
             Put(S, 10, Pattern(100, 1));
             Put(S, 20000, Pattern(9000, 2));
             S.SetSize(50000);
             Put(S, 45000, Pattern(100, 3));
         }},
        {0, 8192,
         [](TESFSJournaledStorage& S) {  // unused, partly over bytes the last journal held
             S.SetUnused(0, 8192);
             Put(S, 0, Pattern(5000, 4));
         }},
        {8192, 4096,
         [](TESFSJournaledStorage& S) {  // no journal: unused elsewhere and past the end
             S.SetUnused(8192, 4096);
             Put(S, 8192, Pattern(50, 5));
             S.SetSize(60000);
             Put(S, 55000, Pattern(100, 6));
         }},
        {20480, 4096,
         [](TESFSJournaledStorage& S) {  // unused over the bytes of the first commit's journal
             S.SetUnused(20480, 4096);
             Put(S, 20480, Pattern(4096, 7));
         }},
    };
    std::vector<std::vector<uint8_t>> states{Bytes(old)};
    {
        Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
        auto s = Journaled(data, journal);
        for (const TChange& change : changes) {
            change.Apply(*s);
            s->Flush();
            states.push_back(*data);
        }
    }
    for (bool tear : {false, true}) {
        bool completed = false;
        for (long n = 0; !completed; ++n) {
            ASSERT_LT(n, 200);
            Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
            auto budget = std::make_shared<TCrashBudget>(n, tear);
            auto sequence = std::make_shared<long>(0);
            auto dataStore = std::make_unique<TSyncedStorage>(data, budget, sequence);
            auto journalStore = std::make_unique<TSyncedStorage>(journal, budget, sequence);
            TSyncedStorage& dataFile = *dataStore;
            TSyncedStorage& journalFile = *journalStore;
            size_t done = 0;
            std::unique_ptr<TESFSJournaledStorage> s;  // owns the two storages to the end
            try {
                s = std::make_unique<TESFSJournaledStorage>(std::move(dataStore), std::move(journalStore), false);
                for (const TChange& change : changes) {
                    change.Apply(*s);
                    s->Flush();
                    ++done;
                }
                completed = true;
            } catch (const rtl::Exception&) {
            }
            // Unflushed data changes lost, kept, or kept only from the
            // journal's last flush on; unflushed journal changes lost or kept.
            const long dataFrom[] = {LONG_MAX, 0, journalFile.FlushedAt};
            const char* dataWhat[] = {"data lost", "data kept", "data kept after the journal's flush"};
            for (int kept = 0; kept < 6; ++kept) {
                SCOPED_TRACE((tear ? "torn write " : "stopped before write ") + std::to_string(n + 1) + ", " +
                             dataWhat[kept % 3] + ", " + (kept / 3 ? "journal kept" : "journal lost"));
                Image d = std::make_shared<std::vector<uint8_t>>(dataFile.After(dataFrom[kept % 3]));
                Image j = std::make_shared<std::vector<uint8_t>>(journalFile.After(kept / 3 ? 0 : LONG_MAX));
                auto again = Journaled(d, j);
                const std::vector<uint8_t> seen = Read(*again);
                auto same = [&](size_t k) {
                    const std::vector<uint8_t>& state = states[k];
                    if (seen.size() < state.size()) return false;
                    for (size_t i = 0; i < state.size(); ++i) {
                        const bool unused = k < std::size(changes) && int64_t(i) >= changes[k].UnusedAt &&
                                            int64_t(i) < changes[k].UnusedAt + changes[k].UnusedCount;
                        if (!unused && seen[i] != state[i]) return false;
                    }
                    return true;
                };
                EXPECT_TRUE(same(done) || (done + 1 < states.size() && same(done + 1))) << "after " << done << " commits";
                EXPECT_TRUE(j->empty());
            }
        }
    }
}

namespace {

// A storage that passes every call on to one it shares, so that the test
// can look at it after the journaled storage over it is gone.
class TShared : public TESFSStorage {
public:
    explicit TShared(std::shared_ptr<TESFSStorage> S) : S(std::move(S)) {}
    int64_t GetSize() override { return S->GetSize(); }
    void SetSize(int64_t NewSize) override { S->SetSize(NewSize); }
    int32_t ReadAt(int64_t Position, void* Buffer, int32_t Count) override { return S->ReadAt(Position, Buffer, Count); }
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override {
        return S->WriteAt(Position, Buffer, Count);
    }
    void Flush() override { S->Flush(); }
    std::shared_ptr<TESFSStorage> S;
};

std::unique_ptr<TESFSJournaledStorage> Deferred(Image Data, Image Journal) {
    return std::make_unique<TESFSJournaledStorage>(std::make_unique<TESFSMemoryStorage>(Data),
                                                   std::make_unique<TESFSMemoryStorage>(Journal), false, true);
}

// A change of a crash sweep: the range it marks unused (what the state
// before it holds there means nothing to that state) and what it does.
struct TSweepChange {
    int64_t UnusedAt, UnusedCount;
    std::function<void(TESFSJournaledStorage&)> Apply;
};

// Applies Changes to Old through a journal whose file keeps Kept bytes, each
// committed, then closes; stopped at every write (whole, and torn at a
// sample), with the writes since each file's last flush kept or lost (the
// journal's also with its first unflushed write lost and the later ones
// kept; a third of these cases at each write, in turn), a reopen finds the
// state (of States) before or after the commit under way, or one a cut
// inside it committed (Cuts, see HoldsACommit). Returns the writes swept.
long SweepCrashes(const std::string& Old, const std::vector<TSweepChange>& Changes,
                  const std::vector<std::vector<uint8_t>>& States, const std::map<size_t, std::vector<std::vector<uint8_t>>>& Cuts,
                  bool Deferred, int64_t Kept) {
    long writes = 0;
    for (bool tear : {false, true}) {
        bool completed = false;
        for (long n = 0; !completed; ++n) {
            if (n >= 400) {
                ADD_FAILURE() << "the sweep does not end";
                return writes;
            }
            writes = std::max(writes, n);
            if (tear && n % 3 != 0) continue;  // torn writes sampled: the stopped ones cover every point
            Image data = std::make_shared<std::vector<uint8_t>>(Bytes(Old)), journal = NewBytes();
            auto budget = std::make_shared<TCrashBudget>(n, tear);
            auto sequence = std::make_shared<long>(0);
            auto dataFile = std::make_shared<TSyncedStorage>(data, budget, sequence);
            auto journalFile = std::make_shared<TSyncedStorage>(journal, budget, sequence);
            size_t done = 0;
            try {
                auto s = std::make_unique<TESFSJournaledStorage>(std::make_unique<TShared>(dataFile),
                                                                 std::make_unique<TShared>(journalFile), false,
                                                                 Deferred, Kept);
                for (const TSweepChange& change : Changes) {
                    change.Apply(*s);
                    s->Flush();
                    ++done;
                }
                s.reset();  // the close
                completed = !budget->Stopped;
            } catch (const rtl::Exception&) {
            }
            const long dataFrom[] = {LONG_MAX, 0, journalFile->FlushedAt};
            const char* dataWhat[] = {"data lost", "data kept", "data kept after the journal's flush"};
            const long journalFrom[] = {LONG_MAX, 0,
                                        journalFile->Changes.empty() ? 0 : journalFile->Changes.front().Number};
            const char* journalWhat[] = {"journal lost", "journal kept", "journal kept but its first write"};
            // A third of the cases at each write, in turn.
            for (int kept = int((tear ? n / 3 : n) % 3); kept < 9; kept += 3) {
                SCOPED_TRACE((tear ? "torn write " : "stopped before write ") + std::to_string(n + 1) + ", " +
                             dataWhat[kept % 3] + ", " + journalWhat[kept / 3]);
                Image d = std::make_shared<std::vector<uint8_t>>(dataFile->After(dataFrom[kept % 3]));
                Image j = std::make_shared<std::vector<uint8_t>>(journalFile->After(journalFrom[kept / 3]));
                auto again = Journaled(d, j);
                const std::vector<uint8_t> seen = Read(*again);
                if (!HoldsACommit(seen, States, Changes, Cuts, done)) {
                    ADD_FAILURE() << "after " << done << " commits";
                    return writes;
                }
                EXPECT_TRUE(j->empty());
                EXPECT_EQ(*d, seen);
            }
        }
    }
    return writes;
}

}  // namespace

// Small commits go through redo records: one flush each, the journal's. A
// crash at any write (whole or torn), with the writes since each file's last
// flush kept or lost, reopens at the state before or after the commit under
// way, across small commits in a row, unused bytes over bytes the records
// hold, a large commit after small ones (the records are checkpointed first),
// a cut, and the close, which checkpoints.
TEST(ESFSJournal, RedoCommitsSurviveACrashAtAnyWriteWithUnflushedWritesLost) {
    const std::string old = Pattern(160000, 21);
    const std::vector<TSweepChange> changes = {
        {0, 0,
         [](TESFSJournaledStorage& S) {  // in place, growth, past the end
             Put(S, 10, Pattern(100, 1));
             Put(S, 20000, Pattern(9000, 2));
             S.SetSize(170000);
             Put(S, 165000, Pattern(100, 3));
         }},
        {0, 0, [](TESFSJournaledStorage& S) { Put(S, 20500, Pattern(3000, 4)); }},  // over the same bytes
        {16384, 8192,
         [](TESFSJournaledStorage& S) {  // unused, partly over bytes the records hold
             S.SetUnused(16384, 8192);
             Put(S, 16384, Pattern(8192, 5));
             Put(S, 40000, Pattern(10, 6));
         }},
        {0, 0, [](TESFSJournaledStorage& S) { Put(S, 25000, Pattern(135000, 7)); }},  // large
        {0, 0,
         [](TESFSJournaledStorage& S) {  // small again, growth only straight
             Put(S, 60000, Pattern(500, 8));
             S.SetSize(180000);
             Put(S, 175000, Pattern(50, 9));
         }},
        {0, 0,
         [](TESFSJournaledStorage& S) {  // a cut below the committed size, between writes
             Put(S, 300, Pattern(40, 12));
             Put(S, 176000, Pattern(40, 13));
             S.SetSize(172000);
             Put(S, 100, Pattern(20, 10));
         }},
        {0, 0, [](TESFSJournaledStorage& S) { Put(S, 70000, Pattern(1000, 11)); }},
    };
    std::vector<std::vector<uint8_t>> states{Bytes(old)}, cutStates;
    std::map<size_t, std::vector<std::vector<uint8_t>>> cuts;
    {
        Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
        auto s = std::make_unique<TESFSJournaledStorage>(std::make_unique<TCutRecorder>(data, cutStates),
                                                         std::make_unique<TESFSMemoryStorage>(journal), false, true);
        for (size_t k = 0; k < changes.size(); ++k) {
            const size_t before = cutStates.size();
            changes[k].Apply(*s);
            if (cutStates.size() > before) cuts[k].assign(cutStates.begin() + std::ptrdiff_t(before), cutStates.end());
            s->Flush();
            EXPECT_EQ(Read(*s), *data);
            states.push_back(*data);
        }
        EXPECT_FALSE(journal->empty());  // the last commit's record
        EXPECT_TRUE(s->Deferring());
        s.reset();
        EXPECT_TRUE(journal->empty());
        EXPECT_EQ(*data, states.back());
    }
    ASSERT_EQ(cuts.size(), 1u);
    ASSERT_EQ(cuts.begin()->second.back().size(), 172000u);
    EXPECT_GT(SweepCrashes(old, changes, states, cuts, true, 0), 20);
}

// The same work leaves the same container bytes with and without redo
// records, reads see each commit at once, and another opener (or a reopen
// after a crash) finds the committed state in the records: every small
// commit flushes the journal only.
class ESFSJournalRedo : public FastPasswords {};

TEST_F(ESFSJournalRedo, ARedoCommitLeavesTheBytesARollbackCommitLeaves) {
    for (const std::string password : {"", "secret"}) {
        SCOPED_TRACE(password.empty() ? "no password" : "password");
        Image base = NewBytes();
        {
            auto fs = CreateMem(base, 4096, 8, password);
            WriteAll(*fs, "keep", Pattern(20000, 30));
        }
        // The directory holds write times: both runs write at one fixed moment.
        const rtl::ScopedHook<&SetFileClock> clock([] { return std::time_t{1700000000}; });
        std::vector<uint8_t> ends[2];
        {
            for (bool deferred : {false, true}) {
                Image bytes = std::make_shared<std::vector<uint8_t>>(*base), journal = NewBytes();
                {
                    TESingleFileSystem fs(std::make_unique<TESFSMemoryStorage>(bytes), 2, password, "", "", 4096, 8,
                                          std::make_unique<TESFSMemoryStorage>(journal), deferred);
                    for (uint32_t round = 0; round < 6; ++round) {
                        const std::string text = Pattern(size_t(3000 + 1500 * round), 40 + round);
                        WriteAll(fs, "f" + std::to_string(round % 3), text);
                        if (round == 4) WriteAll(fs, "big", Pattern(1500000, 50));  // flushed before its record
                        fs.Flush();
                        EXPECT_EQ(ReadAll(fs, "f" + std::to_string(round % 3), password), text);
                        EXPECT_EQ(HoldsRecords(journal), deferred) << round;
                        // What lies on the disk now, opened as after a crash.
                        Image copy = std::make_shared<std::vector<uint8_t>>(*bytes);
                        Image jcopy = std::make_shared<std::vector<uint8_t>>(*journal);
                        auto other = OpenMem(copy, password, jcopy);
                        EXPECT_EQ(ReadAll(*other, "f" + std::to_string(round % 3), password), text);
                        EXPECT_EQ(ReadAll(*other, "keep", password), Pattern(20000, 30));
                        CheckConsistency(*other);
                    }
                }
                EXPECT_TRUE(journal->empty());
                ends[deferred] = *bytes;
            }
        }
        EXPECT_TRUE(ends[0] == ends[1]);
    }
}

// Redo journals as a crash or a stranger leaves them: the records replay in
// order up to the first that is torn, damaged, or does not follow the one
// before; a read-only open sees the replayed state and writes nothing.
TEST(ESFSJournal, RedoRecordsReplayUpToTheFirstThatFailsItsCheck) {
    const std::vector<uint8_t> old = Bytes(Pattern(20000, 60));
    Image data = std::make_shared<std::vector<uint8_t>>(old), journal = NewBytes();
    std::vector<std::vector<uint8_t>> states{old};
    std::vector<size_t> ends;  // where each record ends in the journal
    {
        auto s = Deferred(data, journal);
        for (uint32_t k = 0; k < 3; ++k) {
            Put(*s, 100 + 5000 * k, Pattern(3000, 61 + k));
            if (k == 1) {
                s->SetSize(25000);
                Put(*s, 24000, Pattern(500, 70));
            }
            s->Flush();
            states.push_back(*data);
            ends.push_back(journal->size());
        }
        // The journal as the disk holds it, before the close checkpoints.
        journal = std::make_shared<std::vector<uint8_t>>(*journal);
    }
    const std::vector<uint8_t> records = *journal;
    ASSERT_EQ(ends.size(), 3u);
    auto le64 = [](std::vector<uint8_t>& j, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) j[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    auto refit = [](std::vector<uint8_t>& j, size_t at) {  // a valid check value for the record at At
        const size_t body = rtl::GetLE32(j.data() + at + 12);
        const uint32_t crc = CRC32(CRC32(0, j.data() + at + 8, 24), j.data() + at + 36, body);
        for (int i = 0; i < 4; ++i) j[at + 32 + size_t(i)] = uint8_t(crc >> (8 * i));
    };
    const struct {
        const char* what;
        size_t replayed;
        std::function<void(std::vector<uint8_t>&)> change;
    } cases[] = {
        {"all three", 3, [](auto&) {}},
        {"the last one torn", 2, [&](auto& j) { j.resize(ends[1] + (ends[2] - ends[1]) / 2); }},
        {"the last one's header cut", 2, [&](auto& j) { j.resize(ends[1] + 20); }},
        {"a byte of the second flipped", 1, [&](auto& j) { j[ends[0] + 100] ^= 1; }},
        {"the second of another generation", 1,
         [&](auto& j) {
             j[ends[0] + 16] ^= 1;
             refit(j, ends[0]);
         }},
        {"the third numbered as the second", 2,
         [&](auto& j) {
             le64(j, ends[1] + 24, 1);
             refit(j, ends[1]);
         }},
        {"a range of the first past its size", 0,
         [&](auto& j) {
             le64(j, 36 + 9, 50);
             refit(j, 0);
         }},
        {"bytes appended", 3, [](auto& j) { j.insert(j.end(), 60, uint8_t(7)); }},
        {"the first's signature torn over zeros", 0, [](auto& j) { std::fill(j.begin() + 5, j.begin() + 8, 0); }},
        // Checked, but a size no journal between checkpoints could reach:
        // replaying it would have grown the byte space without bound.
        {"the second's size out of reach", 1,
         [&](auto& j) {
             le64(j, ends[0] + 36 + 9, uint64_t{1} << 50);
             refit(j, ends[0]);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> j = records;
        c.change(j);
        for (bool readOnly : {true, false}) {
            Image d = std::make_shared<std::vector<uint8_t>>(old), jj = std::make_shared<std::vector<uint8_t>>(j);
            const std::vector<uint8_t> before = *jj;
            const std::vector<uint8_t>& want = states[c.replayed];
            if (readOnly && want.size() > old.size()) {
                // A record that grew the byte space past what lies on the
                // disk cannot be shown without writing: refused clearly.
                EXPECT_THROW(Journaled(d, jj, 0, false, true), rtl::Exception);
                EXPECT_EQ(*d, old);
                EXPECT_EQ(*jj, before);
                continue;
            }
            auto s = Journaled(d, jj, readOnly ? 0 : -1, false, readOnly);
            const std::vector<uint8_t> seen = Read(*s);
            ASSERT_GE(seen.size(), want.size());
            EXPECT_TRUE(std::equal(want.begin(), want.end(), seen.begin()));
            if (readOnly) {
                EXPECT_EQ(*d, old);
                EXPECT_EQ(*jj, before);
            } else {
                EXPECT_TRUE(jj->empty());
            }
        }
    }
}

// A container file on disk commits a small change with one sync, its
// journal's, and keeps the records beside it while open: a second opener
// (read-only) and a reopen of the disk as a crash leaves it find each commit;
// the close leaves no journal.
TEST(ESFSJournal, AContainerFileCommitsASmallChangeWithOneSync) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("esfsredo" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string name = (dir / "db.edb").string(), journalName = ESFSJournalName(name);
    const std::string crashed = (dir / "crashed.edb").string();
    std::string last;
    {
        TESingleFileSystem fs(name, ESFS_OPEN_CREATE, false, "", "", "", 0, 4096, 8, -1);
        WriteAll(fs, "keep", Pattern(30000, 1));
    }
    {
        TESingleFileSystem fs(name, 2, false, "", "", "", 0, 4096, 8, -1);  // others may open it too
        for (uint32_t round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            last = Pattern(5000 + 2000 * round, 10 + round);
            const uint64_t before = rtl::FileSyncCount();
            WriteAll(fs, "f", last);
            fs.Flush();
            // The first also makes the journal file, whose folder entry is synced.
            EXPECT_EQ(rtl::FileSyncCount() - before, round == 0 ? 2u : 1u);
            EXPECT_TRUE(std::filesystem::exists(journalName));
            EXPECT_EQ(ReadAll(fs, "f"), last);
            {
                TESingleFileSystem other(name, 0, false, "", "", "", 0, 4096, 8, -1);
                EXPECT_EQ(ReadAll(other, "f"), last);
            }
            std::filesystem::copy_file(name, crashed, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file(journalName, ESFSJournalName(crashed),
                                       std::filesystem::copy_options::overwrite_existing);
            {
                TESingleFileSystem again(crashed, 2, false, "", "", "", 0, 4096, 8, -1);
                EXPECT_EQ(ReadAll(again, "f"), last);
                EXPECT_EQ(ReadAll(again, "keep"), Pattern(30000, 1));
                CheckConsistency(again);
            }
            EXPECT_FALSE(std::filesystem::exists(ESFSJournalName(crashed)));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(journalName));
    {
        TESingleFileSystem fs(name, 2, false, "", "", "", 0, 4096, 8, -1);
        EXPECT_EQ(ReadAll(fs, "f"), last);
    }
    std::filesystem::remove_all(dir);
}


// A writer's journal file keeps its blocks: emptying it writes zeros over its
// start (flushed before anything is written over them), a file past the kept
// size is cut when emptied, and the close cuts it. Commits through it leave the bytes commits through a journal that
// is cut leave, and a crash at any write (whole or torn), with the writes
// since each file's last flush kept or lost (the journal's also with its
// first unflushed write lost and the later ones kept), reopens at the state
// before or after the commit under way, with rollback journals and with redo
// records.
TEST(ESFSJournal, CommitsThroughAKeptJournalFileSurviveACrashAsThroughACutOne) {
    const std::string old = Pattern(60000, 81);
    constexpr int64_t kKept = 64 << 10;
    const std::vector<TSweepChange> changes = {
        {0, 0,
         [](TESFSJournaledStorage& S) {  // small: in place, growth, past the end
             Put(S, 10, Pattern(100, 1));
             Put(S, 20000, Pattern(9000, 2));
             S.SetSize(70000);
             Put(S, 65000, Pattern(100, 3));
         }},
        {0, 0, [](TESFSJournaledStorage& S) { Put(S, 30000, Pattern(30000, 4)); }},  // a longer journal
        {0, 0, [](TESFSJournaledStorage& S) { Put(S, 500, Pattern(200, 5)); }},      // a shorter one over it
        {16384, 8192,
         [](TESFSJournaledStorage& S) {  // unused, partly over bytes the journals hold
             S.SetUnused(16384, 8192);
             Put(S, 16384, Pattern(8192, 6));
             Put(S, 50000, Pattern(10, 7));
         }},
        {0, 0, [](TESFSJournaledStorage& S) { Put(S, 4096, Pattern(133000, 8)); }},  // past the kept size, and growth
        {0, 0,
         [](TESFSJournaledStorage& S) {
             Put(S, 61000, Pattern(500, 9));
             S.SetSize(150000);
             Put(S, 145000, Pattern(50, 10));
         }},
        {0, 0,
         [](TESFSJournaledStorage& S) {  // a cut below the committed size
             S.SetSize(142000);
             Put(S, 100, Pattern(20, 11));
         }},
        {0, 0, [](TESFSJournaledStorage& S) { Put(S, 70000, Pattern(1000, 12)); }},
    };
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "redo records" : "rollback journals");
        // The states with a journal that is cut, and with one that is kept.
        std::vector<std::vector<uint8_t>> states{Bytes(old)}, kept{Bytes(old)}, cutStates;
        std::map<size_t, std::vector<std::vector<uint8_t>>> cuts;
        int keptBlocks = 0;
        for (bool keep : {false, true}) {
            Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
            auto s = std::make_unique<TESFSJournaledStorage>(std::make_unique<TCutRecorder>(data, cutStates),
                                                             std::make_unique<TESFSMemoryStorage>(journal), false,
                                                             deferred, keep ? kKept : 0);
            for (size_t k = 0; k < std::size(changes); ++k) {
                const size_t before = cutStates.size();
                changes[k].Apply(*s);
                if (cutStates.size() > before) cuts[k].assign(cutStates.begin() + std::ptrdiff_t(before), cutStates.end());
                s->Flush();
                (keep ? kept : states).push_back(*data);
                if (!keep || s->Deferring()) continue;
                // Emptied: zeros where a signature would be, the blocks kept
                // unless the large commit's journal passed the kept size.
                EXPECT_EQ(journal->empty(), k == 4) << k;
                keptBlocks += !journal->empty();
                EXPECT_TRUE(std::all_of(journal->begin(), journal->begin() + std::min<ptrdiff_t>(journal->size(), 8),
                                        [](uint8_t b) { return b == 0; }))
                    << k;
            }
            s.reset();
            EXPECT_TRUE(journal->empty());
        }
        if (!deferred) {
            EXPECT_GT(keptBlocks, 0);
        }
        EXPECT_TRUE(states == kept);
        EXPECT_EQ(cuts.size(), 1u);
        SweepCrashes(old, changes, states, cuts, deferred, kKept);
    }
}

// Statement commits: their records reach the journal unflushed and their
// blocks wait in memory until a commit. Stopped at any write (whole or torn),
// with the writes since each file's last flush kept or lost (the journal's
// also with its first unflushed write lost and the later ones kept), a
// reopen finds the state of the last commit, of a statement after it, or of
// the one under way, never a mix; with every write kept (a killed process),
// that of the last statement or of the one under way.
TEST(ESFSJournal, StatementCommitsSurviveAKillAndLeaveACommitOrALaterStatementAfterAPowerLoss) {
    const std::string old = Pattern(120000, 101);
    struct TStep {
        TSweepChange Change;
        bool Statement;
    };
    const TStep steps[] = {
        {{0, 0, [](TESFSJournaledStorage& S) { Put(S, 100, Pattern(300, 1)), Put(S, 50000, Pattern(5000, 2)); }}, true},
        {{0, 0,
          [](TESFSJournaledStorage& S) {  // growth, and bytes past the end
              Put(S, 200, Pattern(100, 3));
              S.SetSize(130000);
              Put(S, 125000, Pattern(200, 4));
          }},
         true},
        {{65536, 8192,
          [](TESFSJournaledStorage& S) {  // unused, written straight
              S.SetUnused(65536, 8192);
              Put(S, 65536, Pattern(8192, 5));
          }},
         true},
        {{0, 0, [](TESFSJournaledStorage& S) { Put(S, 125100, Pattern(50, 6)); }}, true},  // over bytes a record holds
        {{0, 0, [](TESFSJournaledStorage& S) { Put(S, 300, Pattern(10, 7)); }}, false},    // a commit
        {{0, 0, [](TESFSJournaledStorage& S) { Put(S, 50100, Pattern(100, 8)); }}, true},
        {{0, 0, [](TESFSJournaledStorage& S) { Put(S, 126000, Pattern(3000, 9)); }}, true},
        {{0, 0,
          [&old](TESFSJournaledStorage& S) {  // a region written again whole: back to its old bytes but a few
              std::string region = old.substr(49152, 32768);
              region[1000] ^= 1;
              Put(S, 49152, region);
          }},
         true},
        {{0, 0, [](TESFSJournaledStorage& S) { Put(S, 300, Pattern(10, 7)); }}, true},  // as it is: nothing changes
        {{0, 0,
          [](TESFSJournaledStorage& S) {  // pages their writer knows, a few bytes changed, one block written again
              std::vector<uint8_t> pages(8192);
              if (S.ReadAt(16384, pages.data(), 8192) != 8192) throw rtl::Exception("short");
              pages[10] ^= 1;
              pages[5000] ^= 0xFF;
              const std::map<int64_t, int64_t> changed{{16384 + 10, 16384 + 11}, {16384 + 5000, 16384 + 5001}};
              if (S.WriteKnown(16384, pages.data(), 8192, changed) != 8192) throw rtl::Exception("short");
          }},
         true},
        {{0, 0,
          [](TESFSJournaledStorage& S) {  // growth past the committed size, written straight
              S.SetSize(140000);
              Put(S, 131000, Pattern(4000, 10));
          }},
         true},
        {{0, 0,
          [](TESFSJournaledStorage& S) {  // those bytes written again, one of them changed
              std::string again = Pattern(4000, 10);
              again[7] ^= 1;
              Put(S, 131000, again);
          }},
         true},
        {{0, 0,
          [](TESFSJournaledStorage& S) {  // cut there and grown again: zeros, some written as zeros
              S.SetSize(133000);
              S.SetSize(140000);
              Put(S, 133500, std::string(500, '\0'));
          }},
         true},
    };
    auto run = [&](TESFSJournaledStorage& S, size_t& Done) {
        for (const TStep& step : steps) {
            step.Change.Apply(S);
            if (step.Statement)
                S.CommitStatement();
            else
                S.Flush();
            ++Done;
        }
    };
    std::vector<std::vector<uint8_t>> states{Bytes(old)};
    {
        Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
        auto s = Deferred(data, journal);
        for (const TStep& step : steps) {
            step.Change.Apply(*s);
            if (step.Statement) {
                EXPECT_FALSE(s->CommitStatement());
            } else {
                s->Flush();
            }
            states.push_back(Read(*s));
        }
    }
    // The last state a power loss may go back to after Done steps.
    auto durable = [&](size_t Done) {
        size_t last = 0;
        for (size_t k = 0; k < Done; ++k)
            if (!steps[k].Statement) last = k + 1;
        return last;
    };
    for (bool tear : {false, true}) {
        bool completed = false;
        for (long n = 0; !completed; ++n) {
            ASSERT_LT(n, 400);
            Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
            auto budget = std::make_shared<TCrashBudget>(n, tear);
            auto sequence = std::make_shared<long>(0);
            auto dataFile = std::make_shared<TSyncedStorage>(data, budget, sequence);
            auto journalFile = std::make_shared<TSyncedStorage>(journal, budget, sequence);
            size_t done = 0;
            std::unique_ptr<TESFSJournaledStorage> s;  // killed, not closed: it lives to the end
            try {
                s = std::make_unique<TESFSJournaledStorage>(std::make_unique<TShared>(dataFile),
                                                            std::make_unique<TShared>(journalFile), false, true);
                run(*s, done);
                completed = !budget->Stopped;
            } catch (const rtl::Exception&) {
            }
            const long dataFrom[] = {LONG_MAX, 0, journalFile->FlushedAt};
            const long journalFrom[] = {LONG_MAX, 0,
                                        journalFile->Changes.empty() ? 0 : journalFile->Changes.front().Number};
            for (int kept = 0; kept < 9; ++kept) {
                SCOPED_TRACE((tear ? "torn write " : "stopped before write ") + std::to_string(n + 1) + ", data " +
                             std::to_string(kept % 3) + ", journal " + std::to_string(kept / 3));
                Image d = std::make_shared<std::vector<uint8_t>>(dataFile->After(dataFrom[kept % 3]));
                Image j = std::make_shared<std::vector<uint8_t>>(journalFile->After(journalFrom[kept / 3]));
                auto again = Journaled(d, j);
                const std::vector<uint8_t> seen = Read(*again);
                auto same = [&](size_t k) {
                    const std::vector<uint8_t>& state = states[k];
                    if (seen.size() < state.size()) return false;
                    for (size_t i = 0; i < state.size(); ++i) {
                        bool unused = false;  // marked unused by a later step: means nothing to the state
                        for (size_t later = k; later < std::size(steps); ++later)
                            unused = unused || (int64_t(i) >= steps[later].Change.UnusedAt &&
                                                int64_t(i) < steps[later].Change.UnusedAt + steps[later].Change.UnusedCount);
                        if (!unused && seen[i] != state[i]) return false;
                    }
                    return true;
                };
                const bool killed = kept == 4;  // every write kept
                const size_t from = killed ? done : durable(done);
                bool found = false;
                for (size_t k = from; k <= std::min(done + 1, states.size() - 1) && !found; ++k) found = same(k);
                ASSERT_TRUE(found) << "after " << done << " steps";
            }
        }
    }
}

// The changed runs of two byte strings are those a byte-by-byte scan finds
// (runs at most 8 equal bytes apart are one), at any alignment, for changes
// sparse, dense, total, and none.
TEST(ESFSJournal, ChangedRunsMatchAByteByByteScan) {
    auto reference = [](const uint8_t* Now, const uint8_t* Was, size_t N) {
        std::vector<std::pair<size_t, size_t>> runs;
        for (size_t i = 0; i < N;) {
            if (Now[i] == Was[i]) {
                ++i;
                continue;
            }
            size_t end = i;
            while (end < N && Now[end] != Was[end]) ++end;
            size_t next = end;
            while (next < N && Now[next] == Was[next]) ++next;
            if (!runs.empty() && i - runs.back().second <= 8)
                runs.back().second = end;
            else
                runs.emplace_back(i, end);
            i = next;
        }
        return runs;
    };
    const struct {
        size_t Size, Shift;
        int PerMille;  // chance of a byte changing
    } cases[] = {{32768, 0, 0}, {32768, 3, 1}, {4099, 5, 20}, {1000, 1, 200}, {777, 0, 500},
                 {4096, 7, 900}, {513, 2, 1000}, {17, 1, 300}, {0, 0, 500}};
    std::mt19937 random(11);
    std::vector<std::pair<size_t, size_t>> runs;
    for (const auto& c : cases) {
        std::vector<uint8_t> was(c.Size + 8), now;
        for (uint8_t& b : was) b = uint8_t(random());
        now = was;
        for (size_t i = 0; i < now.size(); ++i)
            if (int(random() % 1000) < c.PerMille) now[i] = uint8_t(now[i] + 1 + random() % 255);
        // A dense stretch and gaps of exactly 8 and 9 equal bytes.
        if (c.Size > 600)
            for (size_t i = 300; i < 600; ++i) now[i] = uint8_t(was[i] ^ (i % 16 == 0 || i % 17 == 0 ? 0 : 0x5a));
        ChangedRuns(now.data() + c.Shift, was.data() + c.Shift, c.Size, runs);
        EXPECT_EQ(runs, reference(now.data() + c.Shift, was.data() + c.Shift, c.Size)) << c.Size << " " << c.PerMille;
    }
}

// The bytes the ranges of every record in a journal hold.
static int64_t RecordedBytes(const Image& journal) {
    TESFSMemoryStorage j(std::make_shared<std::vector<uint8_t>>(*journal));
    int64_t n = 0;
    for (const TJournalRecord& r : ReadJournalChain(j))
        for (const TJournalEntry& e : r.Entries)
            for (const TJournalRange& range : e.Ranges) n += range.Count;
    return n;
}

// A statement's record holds the bytes that changed, not the blocks written:
// a page written again whole for a few changed bytes costs those bytes.
TEST(ESFSJournal, AStatementRecordHoldsTheChangedBytesOfARewrittenRegion) {
    const std::string old = Pattern(100000, 7);
    Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
    auto s = Deferred(data, journal);
    auto recorded = [&]() { return RecordedBytes(journal); };
    // Bytes below the committed size, which wait in blocks: a rewrite that
    // changes nothing holds no block and records nothing.
    std::string page = old.substr(32768, 32768);
    Put(*s, 32768, page);
    EXPECT_FALSE(s->Pending());
    EXPECT_FALSE(s->CommitStatement());
    const int64_t first = recorded();
    EXPECT_EQ(first, 0);
    for (int round = 1; round <= 3; ++round) {
        page[100] = char(round);
        page[20000] = char(round + 1);
        Put(*s, 32768, page);
        EXPECT_FALSE(s->CommitStatement());
        EXPECT_EQ(recorded() - first, 2 * round) << round;
    }
    // Bytes past it, which go straight.
    std::string grown = Pattern(32768, 9);
    s->SetSize(150000);
    Put(*s, 100000, grown);
    EXPECT_FALSE(s->CommitStatement());
    const int64_t before = recorded();
    grown[5000] ^= 1;
    Put(*s, 100000, grown);
    EXPECT_FALSE(s->CommitStatement());
    EXPECT_EQ(recorded() - before, 1);
    // Reads see the blocks made from the changed and the rewritten bytes.
    const std::vector<uint8_t> seen = Read(*s);
    EXPECT_EQ(std::string(seen.begin() + 32768, seen.begin() + 65536), page);
    s->Flush();
    EXPECT_EQ(std::string(data->begin() + 32768, data->begin() + 65536), page);
    EXPECT_EQ(std::string(data->begin() + 100000, data->begin() + 132768), grown);
}

// A page its writer knows is written without a read of the byte space; the
// statement's record holds what the writer says changed (the blocks hold
// the page whole), and blocks already in memory compare as any write does.
TEST(ESFSJournal, APageItsWriterKnowsIsNotReadAndRecordsWhatItSaysChanged) {
    constexpr int64_t kPage = 4096;
    const std::string old = Pattern(8 * kPage, 5);
    Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
    auto counted = std::make_unique<TCallCounter>(data);
    TCallCounter& calls = *counted;
    TESFSJournaledStorage s(std::move(counted), std::make_unique<TESFSMemoryStorage>(journal), false, true);
    std::vector<uint8_t> page(old.begin() + 2 * kPage, old.begin() + 3 * kPage);
    page[100] ^= 1;
    page[4000] ^= 2;
    const long reads = calls.Reads;
    ASSERT_EQ(s.WriteKnown(2 * kPage, page.data(), int32_t(kPage),
                           {{2 * kPage + 100, 2 * kPage + 101}, {2 * kPage + 4000, 2 * kPage + 4001}}),
              int32_t(kPage));
    EXPECT_EQ(calls.Reads, reads);
    EXPECT_FALSE(s.CommitStatement());
    EXPECT_EQ(RecordedBytes(journal), 2);
    // Again over the blocks it made: compared in memory.
    page[101] ^= 8;
    ASSERT_EQ(s.WriteKnown(2 * kPage, page.data(), int32_t(kPage), {}), int32_t(kPage));
    EXPECT_FALSE(s.CommitStatement());
    EXPECT_EQ(calls.Reads, reads);
    EXPECT_EQ(RecordedBytes(journal), 3);
    std::vector<uint8_t> seen(static_cast<size_t>(kPage));
    ASSERT_EQ(s.ReadAt(2 * kPage, seen.data(), int32_t(kPage)), int32_t(kPage));
    EXPECT_EQ(seen, page);
    s.Flush();
    EXPECT_TRUE(std::equal(page.begin(), page.end(), data->begin() + 2 * kPage));
}

// Pages written back with a few bytes changed at both ends (a record and
// the page's checksum), one statement each: the commit writes the pieces
// that lie a few KB apart as one span, with the bytes between them as they
// were, and those farther apart on their own.
TEST(ESFSJournal, ACommitWritesChangedPiecesThatLieCloseAsOneSpan) {
    constexpr int64_t kPage = 4096;
    const std::string old = Pattern(16 * kPage, 11);
    for (const bool statements : {true, false}) {
        Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
        auto counted = std::make_unique<TCallCounter>(data);
        TCallCounter& calls = *counted;
        TESFSJournaledStorage s(std::move(counted), std::make_unique<TESFSMemoryStorage>(journal), false, true);
        std::vector<uint8_t> expected = Bytes(old);
        for (const int64_t page : {2, 3, 4, 9, 14}) {
            std::vector<uint8_t> bytes(static_cast<size_t>(kPage));
            s.KeepNextRead();
            ASSERT_EQ(s.ReadAt(page * kPage, bytes.data(), int32_t(kPage)), int32_t(kPage));
            bytes[4] ^= 0x11;
            bytes[3000] ^= 0x22;
            ASSERT_EQ(s.WriteAt(page * kPage, bytes.data(), int32_t(kPage)), int32_t(kPage));
            std::copy(bytes.begin(), bytes.end(), expected.begin() + page * kPage);
            if (statements) {
                EXPECT_FALSE(s.CommitStatement());
            }
        }
        const long writes = calls.Writes;
        s.Flush();
        // Pages 2 to 4 in one call; 9 and 14 in two each.
        EXPECT_EQ(calls.Writes - writes, 5) << statements;
        EXPECT_EQ(*data, expected) << statements;
    }
}

// Ranges added one by one stay disjoint, sorted and apart (touching ones
// merge), and cover exactly the bytes added: checked against a bitmap.
TEST(ESFSJournal, AddedRangesCoverExactlyTheBytesAdded) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::map<int64_t, int64_t> ranges;
        std::vector<bool> model(400, false);
        for (int k = 0; k < 40; ++k) {
            const int64_t start = int64_t(random() % 280), end = start + int64_t(random() % (k % 5 == 0 ? 60 : 8));
            AddJournalRange(ranges, start, end);
            for (int64_t b = start; b < end; ++b) model[size_t(b)] = true;
            std::vector<bool> seen(400, false);
            int64_t last = -1;
            for (const auto& [from, to] : ranges) {
                ASSERT_LT(from, to);
                ASSERT_GT(from, last) << "touching or overlapping ranges";
                for (int64_t b = from; b < to; ++b) seen[size_t(b)] = true;
                last = to;
            }
            ASSERT_EQ(seen, model) << round << " " << k;
        }
    }
}

// Pages read and written back in part, as the container's page layer does,
// with the read's bytes kept for the write's comparison and the next record:
// mixed at random with plain writes below and past the committed size,
// writes over unused bytes, growth, cuts, statement commits and commits,
// reads, the records and a reopen after each commit (a killed process) see
// every byte as written; a process killed part-way through a statement
// leaves the last statement's bytes, also where it wrote over bytes that an
// earlier statement wrote straight or that the byte space grew by.
TEST(ESFSJournal, PagesReadAndWrittenBackInPartKeepEveryByte) {
    Image data = std::make_shared<std::vector<uint8_t>>(Bytes(Pattern(65536, 3))), journal = NewBytes();
    auto s = Deferred(data, journal);
    std::vector<uint8_t> model = *data;
    std::mt19937 random(32);
    auto below = [&](int64_t n) { return int64_t(random() % uint32_t(n)); };
    auto write = [&](int64_t at, std::vector<uint8_t> bytes) {
        ASSERT_EQ(s->WriteAt(at, bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
        if (model.size() < size_t(at) + bytes.size()) model.resize(size_t(at) + bytes.size());
        std::copy(bytes.begin(), bytes.end(), model.begin() + at);
    };
    auto reopened = [&]() {
        TESFSJournaledStorage again(std::make_unique<TESFSMemoryStorage>(std::make_shared<std::vector<uint8_t>>(*data)),
                                    std::make_unique<TESFSMemoryStorage>(std::make_shared<std::vector<uint8_t>>(*journal)),
                                    false, true);
        return Read(again);
    };
    // The state of the last statement commit, which a killed process
    // leaves but for what was marked unused since (while no cut committed
    // part of a statement).
    std::vector<uint8_t> recorded = model;
    std::map<int64_t, int64_t> unusedSince;
    bool cutSince = false;
    const auto killed = [&]() {
        const std::vector<uint8_t> seen = reopened();
        if (seen.size() < recorded.size()) return false;
        for (size_t i = 0; i < recorded.size(); ++i) {
            auto unused = unusedSince.upper_bound(int64_t(i));
            if (seen[i] != recorded[i] && (unused == unusedSince.begin() || std::prev(unused)->second <= int64_t(i)))
                return false;
        }
        return true;
    };
    for (int step = 0; step < 1500; ++step) {
        const int64_t size = int64_t(model.size());
        const uint32_t what = random() % 100;
        if (what < 45) {
            // A page of 512 to 8192 bytes read for a write, written back with
            // a few bytes changed, or none, and sometimes a second time.
            const int64_t count = 512 << below(5), at = below(size / count) * count;
            std::vector<uint8_t> page(static_cast<size_t>(count));
            if (below(3) == 0) {
                // Or a page its writer knows: not read, only what it says
                // changed recorded.
                std::copy(model.begin() + at, model.begin() + at + count, page.begin());
                std::map<int64_t, int64_t> changed;
                for (int64_t k = below(4); k > 0; --k) {
                    const int64_t i = below(count);
                    page[size_t(i)] ^= uint8_t(1 + below(255));
                    AddJournalRange(changed, at + i, at + i + 1);
                }
                ASSERT_EQ(s->WriteKnown(at, page.data(), int32_t(count), changed), int32_t(count));
                std::copy(page.begin(), page.end(), model.begin() + at);
                continue;
            }
            s->KeepNextRead();
            ASSERT_EQ(s->ReadAt(at, page.data(), int32_t(count)), int32_t(count));
            ASSERT_TRUE(std::equal(page.begin(), page.end(), model.begin() + at)) << step;
            for (int64_t k = below(4); k > 0; --k) page[size_t(below(count))] ^= uint8_t(1 + below(255));
            write(at, page);
            if (below(4) == 0) {
                page[size_t(below(count))] ^= 0x5A;
                write(at, page);
            }
        } else if (what < 60) {
            const int64_t count = 1 + below(9000);
            const std::string bytes = Pattern(size_t(count), uint32_t(step));
            write(below(size + 4096), Bytes(bytes));
        } else if (what < 65) {
            const int64_t at = below(size / 4096) * 4096;
            s->SetUnused(at, 4096);
            AddJournalRange(unusedSince, at, at + 4096);
            if (below(2) == 0) {
                write(at, Bytes(Pattern(4096, uint32_t(step) + 7)));
            } else {
                // A free page taken again for much what it held.
                std::vector<uint8_t> page(model.begin() + at, model.begin() + at + 4096);
                for (int64_t k = 1 + below(3); k > 0; --k) page[size_t(below(4096))] ^= uint8_t(1 + below(255));
                write(at, page);
            }
        } else if (what < 70) {
            const int64_t to = what < 68 ? size + below(8192) : std::max<int64_t>(4096, size - below(8192));
            s->SetSize(to);
            model.resize(size_t(to));
            cutSince = cutSince || to < size;
        } else if (what < 95) {
            if (what < 90)
                s->CommitStatement();
            else
                s->Flush();
            ASSERT_EQ(reopened(), model) << step;
            recorded = model;
            unusedSince.clear();
            cutSince = false;
        } else {
            ASSERT_EQ(Read(*s), model) << step;
            // Killed part-way through a statement.
            if (!cutSince) {
                ASSERT_TRUE(killed()) << step;
            }
        }
    }
    s->Flush();
    EXPECT_EQ(*data, model);
}

// A statement writes straight over a free page taken again (its old bytes
// much as they were) or over bytes the byte space grew by, and the next
// statement writes over the same page: a process killed before that one's
// record leaves the bytes of the first, those it left as they were too, and
// a read-only open sees the same.
TEST(ESFSJournal, AStatementKilledOverBytesALastStatementWroteStraightLeavesThatStatementsBytes) {
    struct TCase {
        const char* Name;
        std::function<void(TESFSJournaledStorage&)> Prepare;  // before the first statement's page
    };
    const TCase cases[] = {
        {"a free page", [](TESFSJournaledStorage& S) { S.SetUnused(16384, 4096); }},
        {"grown bytes",
         [](TESFSJournaledStorage& S) {
             S.SetSize(65536 + 16384);
             ASSERT_FALSE(S.CommitStatement());
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const bool grown = std::string(c.Name) == "grown bytes";
        const int64_t at = grown ? 65536 + 8192 : 16384;
        Image data = std::make_shared<std::vector<uint8_t>>(Bytes(Pattern(65536, 9))), journal = NewBytes();
        auto s = Deferred(data, journal);
        c.Prepare(*s);
        std::vector<uint8_t> page(4096);
        ASSERT_EQ(s->ReadAt(at, page.data(), 4096), 4096);
        page[100] ^= 1;
        ASSERT_EQ(s->WriteAt(at, page.data(), 4096), 4096);
        ASSERT_FALSE(s->CommitStatement());
        const std::vector<uint8_t> first = Read(*s);
        page[200] ^= 1;
        page[3000] ^= 0x40;
        ASSERT_EQ(s->WriteAt(at, page.data(), 4096), 4096);
        for (bool readOnly : {false, true}) {
            TESFSJournaledStorage again(
                std::make_unique<TESFSMemoryStorage>(std::make_shared<std::vector<uint8_t>>(*data)),
                std::make_unique<TESFSMemoryStorage>(std::make_shared<std::vector<uint8_t>>(*journal)), readOnly, true);
            EXPECT_EQ(Read(again), first) << (readOnly ? "read-only" : "");
        }
    }
}

// Bytes the byte space grew by are zeros until written: a page written
// there after a statement's record (a growing file's next page) compares
// with them, and a page read for a write across the old end and the new
// bytes is taken from what was kept, without a read of the byte space; the
// record holds only the bytes that differ, and a reopen or a commit gives
// every byte. A cut and a new growth make them zeros again.
TEST(ESFSJournal, WritesOverGrownBytesCompareWithZerosWithoutARead) {
    Image data = std::make_shared<std::vector<uint8_t>>(Bytes(Pattern(65536, 5))), journal = NewBytes();
    auto counted = std::make_unique<TCallCounter>(data);
    TCallCounter& bytes = *counted;
    TESFSJournaledStorage s(std::move(counted), std::make_unique<TESFSMemoryStorage>(journal), false, true);
    std::vector<uint8_t> model = *data;
    const auto recorded = [&]() { return RecordedBytes(journal); };
    const auto write = [&](int64_t at, const std::vector<uint8_t>& page) {
        ASSERT_EQ(s.WriteAt(at, page.data(), int32_t(page.size())), int32_t(page.size()));
        std::copy(page.begin(), page.end(), model.begin() + at);
    };
    // The last page, written straight since it lies past the committed
    // size, then kept as it was written.
    s.SetSize(69632);
    model.resize(69632);
    std::vector<uint8_t> last(4096, 0);
    last[7] = 1;
    write(65536, last);
    ASSERT_FALSE(s.CommitStatement());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int64_t end = s.GetSize();
        s.SetSize(end + 32768);
        model.resize(size_t(end + 32768));
        ASSERT_FALSE(s.CommitStatement());
        const long reads = bytes.Reads;
        const int64_t before = recorded();
        // A record across the old end: the page before it is read for the
        // write, both pages written back.
        std::vector<uint8_t> pages(8192);
        s.KeepNextRead();
        ASSERT_EQ(s.ReadAt(end - 4096, pages.data(), 8192), 8192);
        ASSERT_TRUE(std::equal(pages.begin(), pages.end(), model.begin() + (end - 4096)));
        pages[4000] = 2;
        pages[4200] = 3;
        write(end - 4096, pages);
        ASSERT_FALSE(s.CommitStatement());
        EXPECT_EQ(bytes.Reads, reads);
        EXPECT_EQ(recorded() - before, 2);
        // Cut off and grown again (a new container's cut commits first).
        s.SetSize(end + 16384);
        s.SetSize(end + 32768);
        model.resize(size_t(end + 16384));
        model.resize(size_t(end + 32768));
    }
    EXPECT_EQ(Read(s), model);
    TESFSJournaledStorage again(std::make_unique<TESFSMemoryStorage>(std::make_shared<std::vector<uint8_t>>(*data)),
                                std::make_unique<TESFSMemoryStorage>(std::make_shared<std::vector<uint8_t>>(*journal)),
                                false, true);
    EXPECT_EQ(Read(again), model);
    s.Flush();
    EXPECT_EQ(*data, model);
}

// A byte space that notes each write it takes.
class TWriteLog : public TESFSMemoryStorage {
public:
    using TESFSMemoryStorage::TESFSMemoryStorage;
    int32_t WriteAt(int64_t Position, const void* Buffer, int32_t Count) override {
        Writes.emplace_back(Position, Count);
        return TESFSMemoryStorage::WriteAt(Position, Buffer, Count);
    }
    std::vector<std::pair<int64_t, int32_t>> Writes;
};

// Bytes written straight wait in memory: a page past the committed size that
// statements append to is written by none of them (each writes its record,
// nothing else), and reaches the byte space once, with the commit. Past
// their bound, those written longest ago go out, in one write where they lie
// side by side; a cut drops those past it, and growth shows zeros there.
TEST(ESFSJournal, StraightWritesWaitInMemoryUpToABound) {
    const std::vector<uint8_t> old = Bytes(Pattern(16384, 3));
    Image data = std::make_shared<std::vector<uint8_t>>(old), journal = NewBytes();
    auto dataLog = std::make_unique<TWriteLog>(data);
    auto journalLog = std::make_unique<TWriteLog>(journal);
    TWriteLog& dataWrites = *dataLog;
    TWriteLog& journalWrites = *journalLog;
    TESFSJournaledStorage s(std::move(dataLog), std::move(journalLog), false, true);
    std::vector<uint8_t> model = old;
    auto put = [&](int64_t at, const std::string& p) {
        Put(s, at, p);
        if (model.size() < size_t(at) + p.size()) model.resize(size_t(at) + p.size());
        std::copy(p.begin(), p.end(), model.begin() + at);
    };
    constexpr int64_t kPage = 4096, kGrown = 16384 + 2 * kPage;
    s.SetSize(kGrown);
    model.resize(size_t(kGrown));
    std::string page(size_t(kPage), '\0');
    for (int k = 0; k < 5; ++k) {
        const std::string record = Pattern(700, uint32_t(20 + k));
        std::copy(record.begin(), record.end(), page.begin() + 700 * k);
        put(16384, page);
        ASSERT_FALSE(s.CommitStatement());
        EXPECT_EQ(dataWrites.Writes.size(), 0u) << k;
        EXPECT_EQ(journalWrites.Writes.size(), size_t(k + 1)) << k;
        EXPECT_EQ(Read(s), model) << k;
    }
    EXPECT_TRUE(std::all_of(data->begin() + 16384, data->end(), [](uint8_t c) { return c == 0; }));
    s.Flush();
    EXPECT_EQ(*data, model);
    const auto pageWrites = std::count_if(dataWrites.Writes.begin(), dataWrites.Writes.end(), [](const auto& w) {
        return w.first <= 16384 && w.first + w.second >= 16384 + kPage;
    });
    EXPECT_EQ(pageWrites, 1);

    // Pages one after another, past the bound: the oldest reach the byte
    // space together; those written since still wait.
    const int64_t pages = TESFSJournaledStorage::kMaxLater / kPage + 8, base = kGrown;
    s.SetSize(base + pages * kPage);
    model.resize(size_t(base + pages * kPage));
    dataWrites.Writes.clear();
    for (int64_t k = 0; k < pages; ++k) {
        put(base + k * kPage, Pattern(size_t(kPage), uint32_t(100 + k)));
        ASSERT_FALSE(s.CommitStatement());
    }
    EXPECT_EQ(Read(s), model);
    ASSERT_FALSE(dataWrites.Writes.empty());
    EXPECT_EQ(dataWrites.Writes.front().first, base);
    EXPECT_GT(dataWrites.Writes.front().second, kPage);
    int64_t written = 0;
    for (const auto& w : dataWrites.Writes) written += w.second;
    EXPECT_GE(written, pages * kPage - TESFSJournaledStorage::kMaxLater);
    EXPECT_LT(written, pages * kPage);
    EXPECT_TRUE(std::equal(model.begin() + base, model.begin() + base + written, data->begin() + base));

    // A cut through the waiting pages, grown again: zeros there, in reads
    // and after the commit.
    const int64_t cut = base + (pages - 2) * kPage + 100;
    s.SetSize(cut);
    s.SetSize(base + pages * kPage);
    std::fill(model.begin() + cut, model.end(), 0);
    EXPECT_EQ(Read(s), model);
    s.Flush();
    EXPECT_EQ(*data, model);
}

// Statements that append to the same pages past the committed size (a page
// filled record by record, then the next, with large pieces between them
// past the bound of waiting bytes, and a commit), stopped at any write, whole
// or torn, and then killed: the reopen holds the bytes of the last statement
// that returned or of the one under way, though none of the straight writes
// of the statements since the last commit need be in the byte space; closed
// after the last, it holds every byte.
TEST(ESFSJournal, StatementsAppendingToOnePageSurviveAKillAtAnyWrite) {
    constexpr int64_t kPage = 4096, kPiece = TESFSJournaledStorage::kMaxLater / 5;
    const std::vector<uint8_t> old = Bytes(Pattern(4 * kPage, 7));
    struct TStep {
        std::function<void(TESFSJournaledStorage&)> Apply;
        bool Statement = true;
    };
    // The page at At with N records of 700 bytes, zeros after them.
    auto page = [](int N, uint32_t Seed) {
        std::string p(size_t(kPage), '\0');
        for (int k = 0; k < N; ++k) {
            const std::string record = Pattern(700, Seed + uint32_t(k));
            std::copy(record.begin(), record.end(), p.begin() + 700 * k);
        }
        return p;
    };
    const int64_t pieces = 4 * kPage + 2 * kPage;
    std::vector<TStep> steps = {
        {[&](TESFSJournaledStorage& S) {
             S.SetSize(pieces + 6 * kPiece + 2 * kPage);
             Put(S, 4 * kPage, page(1, 10));
         }},
        {[&](TESFSJournaledStorage& S) { Put(S, 4 * kPage, page(2, 10)); }},
        {[&](TESFSJournaledStorage& S) { Put(S, 4 * kPage, page(3, 10) + page(1, 20)); }},  // over two pages
        {[&](TESFSJournaledStorage& S) { Put(S, 5 * kPage, page(2, 20)); }},
    };
    for (int k = 0; k < 6; ++k)
        steps.push_back({[&, k](TESFSJournaledStorage& S) {
            Put(S, pieces + k * kPiece, Pattern(size_t(kPiece), uint32_t(30 + k)));
            if (k % 2 == 1) Put(S, 5 * kPage, page(3 + k / 2, 20));  // again, among the pieces
        }});
    steps.push_back({[&](TESFSJournaledStorage& S) { Put(S, 4 * kPage, page(5, 10)); }, false});  // a commit
    steps.push_back({[&](TESFSJournaledStorage& S) {
        Put(S, pieces + 6 * kPiece, page(1, 40));  // grown bytes after the commit
        Put(S, 4 * kPage + 3500, "changed");
    }});
    steps.push_back({[&](TESFSJournaledStorage& S) { Put(S, pieces + 6 * kPiece, page(2, 40)); }});
    auto open = [](Image Data, Image Journal, std::shared_ptr<TCrashBudget> Budget) {
        return std::make_unique<TESFSJournaledStorage>(std::make_unique<TCrashStorage>(Data, Budget),
                                                       std::make_unique<TCrashStorage>(Journal, Budget), false, true);
    };
    std::vector<std::vector<uint8_t>> states{old};
    {
        Image data = std::make_shared<std::vector<uint8_t>>(old), journal = NewBytes();
        auto s = open(data, journal, std::make_shared<TCrashBudget>(-1));
        for (const TStep& step : steps) {
            step.Apply(*s);
            if (step.Statement) {
                ASSERT_FALSE(s->CommitStatement());
            } else {
                s->Flush();
            }
            states.push_back(Read(*s));
        }
        s.reset();
        auto again = Journaled(data, journal);
        EXPECT_EQ(Read(*again), states.back());
    }
    for (bool tear : {false, true}) {
        bool completed = false;
        for (long n = 0; !completed; ++n) {
            ASSERT_LT(n, 400);
            SCOPED_TRACE((tear ? "torn write " : "stopped before write ") + std::to_string(n + 1));
            Image data = std::make_shared<std::vector<uint8_t>>(old), journal = NewBytes();
            auto budget = std::make_shared<TCrashBudget>(n, tear);
            size_t done = 0;
            std::unique_ptr<TESFSJournaledStorage> s;  // killed, not closed
            try {
                s = open(data, journal, budget);
                for (const TStep& step : steps) {
                    step.Apply(*s);
                    if (step.Statement)
                        s->CommitStatement();
                    else
                        s->Flush();
                    ++done;
                }
                completed = !budget->Stopped;
            } catch (const rtl::Exception&) {
            }
            auto again = Journaled(std::make_shared<std::vector<uint8_t>>(*data),
                                   std::make_shared<std::vector<uint8_t>>(*journal));
            const std::vector<uint8_t> seen = Read(*again);
            const bool found = HoldsState(seen, states[done], 0, 0) ||
                               (done + 1 < states.size() && HoldsState(seen, states[done + 1], 0, 0));
            ASSERT_TRUE(found) << "after " << done << " steps";
        }
    }
}

// Changes past the bound of pending blocks are spilled part-way through a
// write, with blocks of that write's run already held after it (written top
// down): reads and the commit see every byte written.
TEST(ESFSJournal, ACommitPastThePendingBoundSpillsAndKeepsEveryByte) {
    constexpr int32_t kChunk = 1 << 20;
    const int64_t size = TESFSJournaledStorage::kMaxPending + 3 * kChunk;
    Image data = std::make_shared<std::vector<uint8_t>>(size_t(size), uint8_t(1)), journal = NewBytes();
    auto s = Journaled(data, journal);
    std::vector<uint8_t> expected(size_t(size), uint8_t(1));
    for (int64_t at = size - kChunk - 100; at > 0; at -= kChunk / 2) {
        const std::string chunk = Pattern(kChunk, int(at % 251));
        Put(*s, at, chunk);
        std::copy(chunk.begin(), chunk.end(), expected.begin() + at);
    }
    EXPECT_TRUE(Read(*s) == expected);
    s->Flush();
    EXPECT_TRUE(*data == expected);
    s.reset();
    EXPECT_TRUE(*data == expected);
}

// The blocks statement records hold stay in memory only up to a bound:
// past it the statement's commit makes them durable and writes them in place.
TEST(ESFSJournal, StatementCommitsHoldTheirBlocksUpToABound) {
    constexpr int32_t kChunk = 2 << 20;
    const int64_t size = TESFSJournaledStorage::kMaxPending + 4 * kChunk;
    Image data = std::make_shared<std::vector<uint8_t>>(size_t(size), uint8_t(1)), journal = NewBytes();
    auto s = Deferred(data, journal);
    const std::string chunk = Pattern(kChunk, 5);
    for (int64_t n = 1; n * kChunk < size; ++n) {
        Put(*s, (n - 1) * kChunk, chunk);
        if (!s->CommitStatement()) {
            ASSERT_LE(n * kChunk, TESFSJournaledStorage::kMaxPending) << n;
            EXPECT_EQ((*data)[size_t((n - 1) * kChunk)], 1) << n;  // not in place
            continue;
        }
        EXPECT_GE(n * kChunk, TESFSJournaledStorage::kMaxPending);
        EXPECT_FALSE(s->Pending());
        const std::vector<uint8_t> bytes = Bytes(chunk);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data->begin() + (n - 1) * kChunk));
        return;
    }
    FAIL() << "the blocks were never written in place";
}

// A redo commit whose straight writes pass what a state record checks (they
// are not in the record) flushes them in place before it writes the record,
// and checkpoints the records before it with that flush; a crash at any write
// reopens at the state before or after the commit under way.
TEST(ESFSJournal, StraightWritesPastARecordAreFlushedBeforeIt) {
    const std::string old = Pattern(20000, 91);
    const std::vector<TSweepChange> changes = {
        {0, 0,
         [](TESFSJournaledStorage& S) {  // the first record
             Put(S, 5000, Pattern(300, 1));
             Put(S, 19000, Pattern(1060000, 2));
         }},
        {0, 0, [](TESFSJournaledStorage& S) { Put(S, 100, Pattern(200, 3)); }},
        {20480, 1050000,
         [](TESFSJournaledStorage& S) {  // after a record: it is checkpointed
             S.SetUnused(20480, 1050000);
             Put(S, 20480, Pattern(1050000, 4));
             Put(S, 150, Pattern(100, 5));
         }},
    };
    std::vector<std::vector<uint8_t>> states{Bytes(old)};
    {
        Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
        auto s = Deferred(data, journal);
        for (const TSweepChange& change : changes) {
            change.Apply(*s);
            s->Flush();
            EXPECT_TRUE(s->Deferring());
            states.push_back(*data);
        }
        EXPECT_LT(journal->size(), 100000u);  // the records hold none of the straight bytes
    }
    SweepCrashes(old, changes, states, {}, true, 2 << 20);
}

// A container file on disk commits each rewrite of a file (new pages written
// straight, its map pages through the journal) with one sync, its journal's,
// whose record holds the new pages too; one of more than a record holds
// flushes the new pages first, then syncs the record of the map pages. A copy
// of the disk taken after any save reopens at that save; the close leaves no
// journal.
TEST(ESFSJournal, AContainerFileWritesItsJournalOverTheBlocksTheLastOneLeft) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("esfskept" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string name = (dir / "db.edb").string(), journalName = ESFSJournalName(name);
    const std::string crashed = (dir / "crashed.edb").string();
    {
        TESingleFileSystem fs(name, ESFS_OPEN_CREATE, false, "", "", "", 0, 4096, 8, -1);
        WriteAll(fs, "keep", Pattern(30000, 1));
    }
    {
        TESingleFileSystem fs(name, 2, false, "", "", "", 0, 4096, 8, -1);
        uintmax_t size = 0;
        for (uint32_t round = 0; round < 5; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            const std::string text = Pattern(200000, 20 + round);
            const uint64_t before = rtl::FileSyncCount();
            WriteAll(fs, "f", text);
            fs.Flush();
            EXPECT_EQ(rtl::FileSyncCount() - before, round == 0 ? 2u : 1u);  // the first makes the file
            ASSERT_TRUE(std::filesystem::exists(journalName));
            EXPECT_GT(std::filesystem::file_size(journalName), size);  // the records follow each other
            size = std::filesystem::file_size(journalName);
            std::filesystem::copy_file(name, crashed, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file(journalName, ESFSJournalName(crashed),
                                       std::filesystem::copy_options::overwrite_existing);
            {
                TESingleFileSystem again(crashed, 2, false, "", "", "", 0, 4096, 8, -1);
                EXPECT_EQ(ReadAll(again, "f"), text);
                EXPECT_EQ(ReadAll(again, "keep"), Pattern(30000, 1));
                CheckConsistency(again);
            }
            EXPECT_FALSE(std::filesystem::exists(ESFSJournalName(crashed)));
        }
        // Past what a record holds: the new pages are flushed first, then
        // the record of the map pages, and nothing after it.
        const uint64_t before = rtl::FileSyncCount();
        WriteAll(fs, "big", Pattern(1100000, 30));
        fs.Flush();
        EXPECT_EQ(rtl::FileSyncCount() - before, 2u);
        std::filesystem::copy_file(name, crashed, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(journalName, ESFSJournalName(crashed), std::filesystem::copy_options::overwrite_existing);
        TESingleFileSystem again(crashed, 2, false, "", "", "", 0, 4096, 8, -1);
        EXPECT_EQ(ReadAll(again, "big"), Pattern(1100000, 30));
        CheckConsistency(again);
    }
    EXPECT_FALSE(std::filesystem::exists(journalName));
    std::filesystem::remove_all(dir);
}

// A container file is written through one open at a time: while one writes
// it (its statement records in the journal, not yet checkpointed), a second
// open for writing, in this process or another, and a create over it are
// refused with EBUSY before the file or its journal is touched, whatever
// share mode they ask for; reading opens are not refused. After the writer
// closes, the next one opens and finds its writes.
TEST(ESFSJournal, ASecondOpenCannotWriteAContainerThatOneWrites) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("esfswriter" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string name = (dir / "db.edb").string(), journalName = ESFSJournalName(name);
    auto slurp = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    { TESingleFileSystem fs(name, ESFS_OPEN_CREATE, false, "", "", "", 0, 4096, 8, -1); WriteAll(fs, "f", Pattern(30000, 1)); }
    // 2 read-write, 18 exclusive, 34 denying writes, 66 denying nothing.
    const uint16_t writing[] = {2, 18, 34, 66, ESFS_OPEN_CREATE};
    auto refused = [&](uint16_t mode) {
        try {
            TESingleFileSystem other(name, mode, false, "", "", "", 0, 4096, 8, -1);
        } catch (const rtl::EFOpenError& e) {
            return e.ErrorCode() == EBUSY;
        }
        return false;
    };
    {
        TESingleFileSystem fs(name, 2, false, "", "", "", 0, 4096, 8, -1);
        WriteAll(fs, "f", Pattern(30000, 2));
        fs.FlushToSystem();
        ASSERT_TRUE(std::filesystem::exists(journalName));
        const std::vector<uint8_t> file = slurp(name), journal = slurp(journalName);
        for (uint16_t mode : writing) {
            SCOPED_TRACE(mode);
            EXPECT_TRUE(refused(mode));
        }
        const pid_t child = ::fork();
        if (child == 0) {
            int failures = 0;
            for (uint16_t mode : writing) failures += refused(mode) ? 0 : 1;
            try {
                TESingleFileSystem reader(name, 64, false, "", "", "", 0, 4096, 8, -1);
            } catch (...) {
                ++failures;
            }
            ::_exit(failures);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(slurp(name), file);
        EXPECT_EQ(slurp(journalName), journal);
        TESingleFileSystem reader(name, 0, false, "", "", "", 0, 4096, 8, -1);
        EXPECT_EQ(slurp(journalName), journal);
    }
    {
        TESingleFileSystem next(name, 2, false, "", "", "", 0, 4096, 8, -1);
        EXPECT_EQ(ReadAll(next, "f"), Pattern(30000, 2));
        EXPECT_TRUE(refused(2));
    }
    std::filesystem::remove_all(dir);
}

// A commit whose bytes written straight pass what a record holds flushes
// them first, and its record holds only those over the chain's ranges; a
// cut since the last record (below a statement's growth) is replayed as one,
// so the record holds whatever was written straight past the cut too: a
// kill before the checkpoint reopens with every byte of the commit.
TEST(ESFSJournal, AFlushedFirstCommitAfterACutKeepsTheBytesWrittenPastIt) {
    const std::string old = Pattern(20000, 31);
    const std::vector<TSweepChange> changes = {
        {0, 0,
         [](TESFSJournaledStorage& S) {
             Put(S, 20000, Pattern(8000, 1));  // a statement grows the byte space
             ASSERT_FALSE(S.CommitStatement());
             S.SetSize(24000);  // and the next cuts it back, above the commit
             Put(S, 24000, Pattern(1100000, 2));
         }},
    };
    std::vector<std::vector<uint8_t>> states{Bytes(old)};
    {
        Image data = std::make_shared<std::vector<uint8_t>>(Bytes(old)), journal = NewBytes();
        auto s = Deferred(data, journal);
        changes[0].Apply(*s);
        s->Flush();
        ASSERT_TRUE(s->Deferring());
        states.push_back(Read(*s));
        // Killed before the checkpoint: what the process wrote stays.
        TESFSJournaledStorage again(std::make_unique<TESFSMemoryStorage>(std::make_shared<std::vector<uint8_t>>(*data)),
                                    std::make_unique<TESFSMemoryStorage>(std::make_shared<std::vector<uint8_t>>(*journal)),
                                    false, true);
        EXPECT_TRUE(Read(again) == states.back());
    }
    SweepCrashes(old, changes, states, {}, true, 2 << 20);
}
