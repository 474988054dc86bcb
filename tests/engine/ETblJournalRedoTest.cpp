// Commits through redo records: what a crash leaves after any write, with
// any of the unflushed writes lost or torn inside a sector, recovers to the
// last durable commit (or a later statement commit, or the one in
// progress); damaged journals replay their complete chain, and a journal
// that cannot be applied stays.

#include "engine/ETblJournal.h"

#include "platform/ByteOrder.h"
#include "platform/Exceptions.h"
#include "storage/ETblHash.h"
#include "support/ByteFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t kSector = 512;

// Files as a disk with a page cache keeps them: what was flushed, and every
// state the file passed through since (any of which a sector may hold after
// a crash, sector by sector, or torn: its first bytes from one state, the
// rest from an earlier one). Each write, size change and flush takes one
// step of the budget; once it is spent, every further one fails (the crash).
struct TCacheDisk {
    struct TFile {
        Bytes Durable;
        std::vector<Bytes> States;  // after each unflushed change
        const Bytes& Now() const { return States.empty() ? Durable : States.back(); }
    };
    std::map<std::string, TFile> Files;
    long Budget = -1;
    long Steps = 0;

    bool Take() {
        ++Steps;
        if (Budget == 0) return false;
        if (Budget > 0) --Budget;
        return true;
    }
    void Change(const std::string& name, const std::function<void(Bytes&)>& change) {
        TFile& f = Files[name];
        Bytes next = f.Now();
        change(next);
        f.States.push_back(std::move(next));
    }
    // What the disk holds after a crash: per file a size from one of its
    // states, and per sector the bytes of one of its states (zero past that
    // state's end). all: every unflushed change lost (0), kept (1, what a
    // killed process leaves), random (2), or random with torn sectors (3).
    TCacheDisk Crash(std::mt19937& rng, int all) const {
        TCacheDisk d;
        for (const auto& [name, f] : Files) {
            std::vector<const Bytes*> states{&f.Durable};
            for (const Bytes& s : f.States) states.push_back(&s);
            auto pick = [&]() -> std::size_t {
                if (all == 0) return 0;
                if (all == 1) return states.size() - 1;
                return rng() % states.size();
            };
            Bytes out(states[pick()]->size(), 0);
            for (std::size_t s = 0; s * kSector < out.size(); ++s) {
                std::size_t later = pick(), earlier = later;
                std::size_t tear = 0;  // bytes of the sector from the later state
                if (all == 3 && rng() % 2 == 0) {
                    earlier = rng() % (later + 1);
                    tear = rng() % kSector;
                }
                for (std::size_t b = s * kSector; b < std::min(out.size(), (s + 1) * kSector); ++b) {
                    const Bytes& from = *states[b - s * kSector < tear || all != 3 ? later : earlier];
                    out[b] = b < from.size() ? from[b] : 0;
                }
            }
            d.Files[name].Durable = std::move(out);
        }
        return d;
    }
};

class TCacheFile : public ember::TAbstractFile {
public:
    TCacheFile(TCacheDisk& disk, std::string name) : TAbstractFile(nullptr, name, false, false), disk_(disk), name_(name) {}
    void SetSize(std::int32_t newSize) override {
        if (!disk_.Take()) throw rtl::EOSError(EIO);
        disk_.Change(name_, [&](Bytes& b) { b.resize(static_cast<std::size_t>(newSize), 0); });
    }
    void Close() override {}
    void Flush() override {
        if (!disk_.Take()) throw rtl::EOSError(EIO);
        TCacheDisk::TFile& f = disk_.Files[name_];
        f.Durable = f.Now();
        f.States.clear();
    }
    void Open(bool) override {}
    std::int32_t Read(void* buffer, std::int32_t count) override {
        return ember_test::ReadBytesAt(disk_.Files[name_].Now(), pos_, buffer, count);
    }
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override {
        return ember_test::SeekInBytes(static_cast<std::int64_t>(disk_.Files[name_].Now().size()), pos_, offset, origin);
    }
    std::int32_t Write(const void* buffer, std::int32_t count) override {
        if (!disk_.Take()) return -1;
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        disk_.Change(name_, [&](Bytes& b) {
            if (pos_ + count > static_cast<std::int64_t>(b.size())) b.resize(static_cast<std::size_t>(pos_ + count), 0);
            std::memcpy(b.data() + pos_, p, static_cast<std::size_t>(count));
        });
        pos_ += count;
        return count;
    }
    int LastError() const override { return EIO; }

private:
    TCacheDisk& disk_;
    std::string name_;
    std::int64_t pos_ = 0;
};

const char* const kNames[] = {"t.dat", "t.idx", "t.bif", "t.bdf"};
std::string FileName(std::uint8_t no) { return kNames[no & 3]; }

// The journal's store over the disk: its files exist while the disk names them.
ember::TemJournalStore StoreOf(TCacheDisk& disk) {
    ember::TemJournalStore store;
    store.Open = [&disk](const std::string& name, bool create) -> ember::TAbstractFile* {
        if (create) {
            if (!disk.Take()) throw rtl::EOSError(EIO);
            disk.Files[name] = TCacheDisk::TFile{};
        } else if (!disk.Files.count(name)) {
            throw rtl::EOSError(ENOENT);
        }
        return new TCacheFile(disk, name);
    };
    store.Close = [](ember::TAbstractFile* f) { delete f; };
    store.Exists = [&disk](const std::string& name) { return disk.Files.count(name) != 0; };
    store.Delete = [&disk](const std::string& name) { return disk.Files.erase(name) != 0; };
    return store;
}

struct TState {
    Bytes Dat, Idx;
    bool operator==(const TState&) const = default;
};

TState StateOf(const TCacheDisk& disk) {
    return TState{disk.Files.at("t.dat").Durable, disk.Files.at("t.idx").Durable};
}

// A session of commits: redo commits, a checkpoint, a commit that takes the
// rollback path, more redo commits, and the close that keeps the journal
// and is checkpointed later (the engine's stop). States holds the files
// after each commit; done counts the commits that returned. Stops at the
// first failure (the crash).
// The files of a session seen through its journal, and its model of them.
struct TSessionFiles {
    explicit TSessionFiles(TCacheDisk& disk)
        : Dat(disk, "t.dat"), Idx(disk, "t.idx"), Journal("t.$jr", StoreOf(disk)),
          D(Journal.Attach(&Dat, ember::emJournalDat)), I(Journal.Attach(&Idx, ember::emJournalIdx)),
          Model{disk.Files["t.dat"].Durable, disk.Files["t.idx"].Durable} {}
    TCacheFile Dat, Idx;
    ember::TemTableJournal Journal;
    ember::TAbstractFile* D;
    ember::TAbstractFile* I;
    TState Model;
};

struct TSessionCommits {
    std::vector<TState> States;
    int Done = 0;
    bool Finished = false;
    // The steps that are statement commits (a bit each); the others commit.
    unsigned Statements = 0;
    // Of the first done commits, how many made their changes durable (all
    // commits up to the last durable one).
    int DurableOf(int done) const {
        int durable = 0;
        for (int k = 0; k < done; ++k)
            if ((Statements >> k & 1) == 0) durable = k + 1;
        return durable;
    }

    // Six commits of change()'s changes to the files and their model.
    void Commits(TCacheDisk& disk, TSessionFiles& files, const std::function<void()>& change) {
        ember::TemTableJournal& journal = files.Journal;
        const TState& model = files.Model;
        States = {model};
        ember::TemRedoState kept;
        try {
            for (int step = 0; step < 6; ++step) {
                change();
                journal.SetRedo(step != 3);  // the fourth takes the rollback path
                States.push_back(model);
                if (Statements >> step & 1)
                    journal.CommitStatement();
                else
                    journal.Commit();
                ++Done;
                if (step == 1) journal.Checkpoint();
            }
            EXPECT_TRUE(journal.Keep(kept));
            journal.Detach(files.D);
            journal.Detach(files.I);
        } catch (const std::exception&) {
            return;
        }
        try {
            ember::emCheckpointRedoJournal("t.$jr", StoreOf(disk), FileName, kept);
        } catch (const std::exception&) {
        }
        Finished = true;
    }
};

struct TSession : TSessionCommits {
    void Run(TCacheDisk& disk, unsigned seed) {
        std::mt19937 rng(seed);
        TSessionFiles files(disk);
        ember::TAbstractFile* d = files.D;
        ember::TAbstractFile* i = files.I;
        TState& model = files.Model;
        auto write = [&](ember::TAbstractFile* f, Bytes& m, std::int64_t at, std::size_t n) {
            Bytes data(n);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            f->Seek(static_cast<std::int32_t>(at), 0);
            ASSERT_EQ(f->Write(data.data(), static_cast<std::int32_t>(n)), static_cast<std::int32_t>(n));
            if (m.size() < at + n) m.resize(static_cast<std::size_t>(at) + n, 0);
            std::memcpy(m.data() + at, data.data(), n);
        };
        auto change = [&] {
            for (int k = 0; k < 6; ++k) {
                const auto size = static_cast<std::int64_t>(model.Dat.size());
                switch (rng() % 5) {
                case 0: write(d, model.Dat, size, 1 + rng() % 900); break;
                case 1:
                case 2: write(d, model.Dat, static_cast<std::int64_t>(rng() % size), 1 + rng() % 700); break;
                case 3: {
                    const auto n = static_cast<std::int32_t>(size - rng() % 1500);
                    d->SetSize(n);
                    model.Dat.resize(static_cast<std::size_t>(n), 0);
                    break;
                }
                default: write(d, model.Dat, size + rng() % 700, 1 + rng() % 300); break;
                }
            }
            // The index file is written anew each time, now shorter, now longer.
            const auto n = static_cast<std::int32_t>(1500 + rng() % 1500);
            i->SetSize(0);
            model.Idx.clear();
            write(i, model.Idx, 0, static_cast<std::size_t>(n));
        };
        Commits(disk, files, change);
    }
};

TCacheDisk InitialDisk(unsigned seed) {
    std::mt19937 rng(seed * 77);
    TCacheDisk disk;
    Bytes dat(6000), idx(2000);
    for (auto& b : dat) b = static_cast<std::uint8_t>(rng());
    for (auto& b : idx) b = static_cast<std::uint8_t>(rng());
    disk.Files["t.dat"].Durable = dat;
    disk.Files["t.idx"].Durable = idx;
    return disk;
}

// A crash at any step, with the unflushed writes of every file (journal
// included) lost, kept, or lost or torn sector by sector at random, recovers
// to the last commit that returned or to the one in progress, or, after
// statement commits, to a state between the last durable commit and those;
// a crash that keeps every write (a killed process) to the last commit or
// the next. Recovering again changes nothing, and the journal is gone.
template <class Session>
void ExpectEveryCrashRecovers(unsigned seed, unsigned statements = 0) {
    TCacheDisk full = InitialDisk(seed);
    Session complete;
    complete.Statements = statements;
    complete.Run(full, seed);
    ASSERT_TRUE(complete.Finished);
    ASSERT_EQ(complete.Done, 6);
    EXPECT_EQ(StateOf(full), complete.States.back()) << "the close leaves every change flushed";
    const long steps = full.Steps;
    std::mt19937 rng(seed);
    for (long budget = 0; budget <= steps; ++budget) {
        SCOPED_TRACE(budget);
        TCacheDisk disk = InitialDisk(seed);
        disk.Budget = budget;
        Session s;
        s.Statements = statements;
        s.Run(disk, seed);
        for (int sample = 0; sample < 8; ++sample) {
            const int mode = sample < 2 ? sample : sample < 5 ? 2 : 3;
            TCacheDisk after = disk.Crash(rng, mode);
            after.Budget = -1;
            ASSERT_NO_THROW(ember::emRecoverTableJournal("t.$jr", StoreOf(after), FileName, false));
            const TState got = StateOf(after);
            const std::size_t from = mode == 1 ? static_cast<std::size_t>(s.Done) : static_cast<std::size_t>(s.DurableOf(s.Done));
            const std::size_t to = std::min<std::size_t>(static_cast<std::size_t>(s.Done) + 1, s.States.size() - 1);
            bool found = false;
            for (std::size_t k = from; k <= to && !found; ++k) found = got == s.States[k];
            if (!found) {
                for (std::size_t k = 0; k < s.States.size(); ++k) {
                    int dd = 0, di = 0;
                    for (std::size_t b = 0; b < std::max(got.Dat.size(), s.States[k].Dat.size()); ++b)
                        dd += (b < got.Dat.size() ? got.Dat[b] : -1) != (b < s.States[k].Dat.size() ? s.States[k].Dat[b] : -1);
                    for (std::size_t b = 0; b < std::max(got.Idx.size(), s.States[k].Idx.size()); ++b)
                        di += (b < got.Idx.size() ? got.Idx[b] : -1) != (b < s.States[k].Idx.size() ? s.States[k].Idx[b] : -1);
                    std::fprintf(stderr, "DEBUG state %zu: dat diff %d (%zu vs %zu), idx diff %d (%zu vs %zu)\n", k, dd, got.Dat.size(), s.States[k].Dat.size(), di, got.Idx.size(), s.States[k].Idx.size());
                }
                std::fprintf(stderr, "DEBUG steps %ld\n", full.Steps);
            }
            ASSERT_TRUE(found) << "sample " << sample << ", commits done " << s.Done;
            EXPECT_FALSE(after.Files.count("t.$jr"));
            ember::emRecoverTableJournal("t.$jr", StoreOf(after), FileName, false);
            EXPECT_EQ(StateOf(after), got);
        }
    }
}

TEST(TableJournalRedo, ACrashAtAnyStepLosingAnyUnflushedWriteRecoversACommit) {
    for (const unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        ExpectEveryCrashRecovers<TSession>(seed);
    }
}

// The same with statement commits between the others (the first, third and
// fifth): their records reach the journal unflushed and their changes wait
// in memory, so a power loss may take them back, never part of one.
TEST(TableJournalRedo, ACrashAtAnyStepOfStatementCommitsRecoversACommitOrALaterStatement) {
    for (const unsigned seed : {5u, 6u}) {
        SCOPED_TRACE(seed);
        ExpectEveryCrashRecovers<TSession>(seed, 0b10101);
    }
}

// The journal as two redo commits leave it (their changes in place, none
// flushed), and the files as each case leaves them.
struct TLeftJournal {
    TCacheDisk Disk;
    TState Before, First, Second;
    Bytes Journal;
    std::size_t FirstLength = 0;
};

TLeftJournal TwoRedoCommits() {
    TLeftJournal out;
    out.Disk = InitialDisk(9);
    TCacheDisk& disk = out.Disk;
    out.Before = StateOf(disk);
    TCacheFile dat(disk, "t.dat"), idx(disk, "t.idx");
    {
        ember::TemTableJournal journal("t.$jr", StoreOf(disk));
        ember::TAbstractFile* d = journal.Attach(&dat, ember::emJournalDat);
        ember::TAbstractFile* i = journal.Attach(&idx, ember::emJournalIdx);
        journal.SetRedo(true);
        const Bytes a(700, 0xA1), b(300, 0xB2), c(2000, 0xC3);
        d->Seek(1000, 0);
        d->Write(a.data(), 700);
        i->Seek(100, 0);
        i->Write(b.data(), 300);
        journal.Commit();
        out.FirstLength = disk.Files["t.$jr"].Now().size();
        out.First = TState{disk.Files["t.dat"].Now(), disk.Files["t.idx"].Now()};
        d->Seek(1200, 0);
        d->Write(c.data(), 2000);
        d->SetSize(5000);
        journal.Commit();
        out.Second = TState{disk.Files["t.dat"].Now(), disk.Files["t.idx"].Now()};
        ember::TemRedoState kept;
        EXPECT_TRUE(journal.Keep(kept));
        journal.Detach(d);
        journal.Detach(i);
    }
    out.Journal = disk.Files["t.$jr"].Now();
    return out;
}

// A damaged, cut or spliced journal replays only its complete chain of
// records, over files in any state (an older copy put back gets the
// records' bytes). One that names a file that is gone raises, and stays
// with the files untouched. An open that may only read completes nothing:
// it reads files that hold every change, and refuses those that miss some.
TEST(TableJournalRedo, DamagedJournalsReplayTheirChainAndOneThatCannotBeAppliedStays) {
    const TLeftJournal left = TwoRedoCommits();
    ASSERT_NE(left.First, left.Second);
    Bytes backup = left.Before.Dat;
    backup[1100] ^= 0x40;  // an older copy of the table, changed since
    Bytes spliced = left.Journal;
    rtl::PutLE64(spliced.data() + left.FirstLength + 16, 12345);  // the second record of another journal
    Bytes flipped = left.Journal;
    flipped[left.FirstLength + 100] ^= 1;
    Bytes flippedFirst = left.Journal;
    flippedFirst[40] ^= 1;
    struct Case {
        const char* what;
        Bytes journal;
        // The table files before the open: after the crash (unflushed writes
        // lost), or as the user left them.
        std::function<void(TCacheDisk&)> files;
        TState expected;
        bool journalLeft = false;
    };
    auto lost = [](TCacheDisk&) {};
    const Case cases[] = {
        {"whole", left.Journal, lost, left.Second},
        {"second record cut short", Bytes(left.Journal.begin(), left.Journal.end() - 5), lost, left.First},
        {"second record damaged", flipped, lost, left.First},
        {"second record of another journal", spliced, lost, left.First},
        {"first record damaged", flippedFirst, lost, left.Before},
        {"empty", Bytes{}, lost, left.Before},
        {"signature alone", Bytes(left.Journal.begin(), left.Journal.begin() + 8), lost, left.Before},
        {"the signature torn over zeros", Bytes{'E', 'm', 'b', 0, 0, 0, 0, 0, 0, 0}, lost, left.Before},
        {"an older copy put back", left.Journal, [&](TCacheDisk& d) { d.Files["t.dat"].Durable = backup; },
         left.Second},
        {"index file gone (the open makes it anew)", left.Journal, [](TCacheDisk& d) { d.Files.erase("t.idx"); },
         TState{left.Second.Dat, {}}},
        {"record file gone", left.Journal, [](TCacheDisk& d) { d.Files.erase("t.dat"); }, TState{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TCacheDisk disk;
        disk.Files["t.dat"].Durable = left.Before.Dat;
        disk.Files["t.idx"].Durable = left.Before.Idx;
        c.files(disk);
        disk.Files["t.$jr"].Durable = c.journal;
        if (c.journalLeft) {
            EXPECT_THROW(ember::emRecoverTableJournal("t.$jr", StoreOf(disk), FileName, false, "T"),
                         ember::ETblJournalKept);
            EXPECT_EQ(disk.Files["t.$jr"].Durable, c.journal);
            EXPECT_EQ(disk.Files["t.idx"].Durable, left.Before.Idx);
            continue;
        }
        ASSERT_NO_THROW(ember::emRecoverTableJournal("t.$jr", StoreOf(disk), FileName, false));
        EXPECT_FALSE(disk.Files.count("t.$jr"));
        if (!disk.Files.count("t.idx")) {
            EXPECT_EQ(disk.Files["t.dat"].Durable, c.expected.Dat);
            continue;
        }
        EXPECT_EQ(StateOf(disk), c.expected);
    }

    // Reading only: files that hold every change open as they are (the
    // journal stays for an open that may write); others are refused.
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace);
        TCacheDisk disk;
        const TState& files = inPlace ? left.Second : left.Before;
        disk.Files["t.dat"].Durable = files.Dat;
        disk.Files["t.idx"].Durable = files.Idx;
        disk.Files["t.$jr"].Durable = left.Journal;
        if (inPlace)
            EXPECT_NO_THROW(ember::emRecoverTableJournal("t.$jr", StoreOf(disk), FileName, true));
        else
            EXPECT_THROW(ember::emRecoverTableJournal("t.$jr", StoreOf(disk), FileName, true), rtl::Exception);
        EXPECT_EQ(StateOf(disk), files);
        EXPECT_TRUE(disk.Files.count("t.$jr"));
    }
}

// A journal kept at a close goes on at the next open of the table: the
// records follow each other, and a checkpoint of a journal that is not the
// kept one (another process recovered it and wrote its own) leaves it.
TEST(TableJournalRedo, AKeptJournalGoesOnAndIsCheckpointedOnlyWhileItIsTheSame) {
    TCacheDisk disk = InitialDisk(4);
    TCacheFile dat(disk, "t.dat"), idx(disk, "t.idx");
    ember::TemRedoState kept;
    TState expected = StateOf(disk);
    for (int open = 0; open < 3; ++open) {
        SCOPED_TRACE(open);
        ember::TemTableJournal journal("t.$jr", StoreOf(disk));
        if (open > 0) {
            ASSERT_TRUE(journal.Continue(kept));
        }
        ember::TAbstractFile* d = journal.Attach(&dat, ember::emJournalDat);
        journal.SetRedo(true);
        const Bytes bytes(100, static_cast<std::uint8_t>(open + 1));
        d->Seek(500 * open, 0);
        d->Write(bytes.data(), 100);
        std::memcpy(expected.Dat.data() + 500 * open, bytes.data(), 100);
        journal.Commit();
        EXPECT_TRUE(journal.Deferring());
        ASSERT_TRUE(journal.Keep(kept));
        EXPECT_EQ(kept.Next, static_cast<std::uint64_t>(open + 1));
        journal.Detach(d);
    }
    // Nothing of it flushed: the journal alone brings it back.
    std::mt19937 rng(1);
    TCacheDisk crashed = disk.Crash(rng, 0);
    ember::emRecoverTableJournal("t.$jr", StoreOf(crashed), FileName, false);
    EXPECT_EQ(StateOf(crashed).Dat, expected.Dat);

    ember::TemRedoState other = kept;
    other.Generation ^= 1;
    EXPECT_FALSE(ember::emCheckpointRedoJournal("t.$jr", StoreOf(disk), FileName, other));
    EXPECT_TRUE(disk.Files.count("t.$jr"));
    {
        ember::TemTableJournal journal("t.$jr", StoreOf(disk));
        EXPECT_FALSE(journal.Continue(other));
    }
    EXPECT_TRUE(ember::emCheckpointRedoJournal("t.$jr", StoreOf(disk), FileName, kept));
    EXPECT_FALSE(disk.Files.count("t.$jr"));
    EXPECT_EQ(StateOf(disk).Dat, expected.Dat);
    EXPECT_TRUE(disk.Files["t.dat"].States.empty());
}

// A session of commits that change a few bytes of what they write, as an
// update does: records written again with one to three bytes changed (or
// none), appends holding runs of zeros, cuts, and the index file written
// anew from its start with a few bytes changed and its length changed.
// The same commits as TSession.
struct TFewBytesSession : TSessionCommits {
    void Run(TCacheDisk& disk, unsigned seed) {
        TSessionFiles files(disk);
        TState& model = files.Model;
        ember::TAbstractFile* d = files.D;
        ember::TAbstractFile* i = files.I;
        std::mt19937 rng(seed);
        auto write = [&](ember::TAbstractFile* f, Bytes& m, std::size_t at, const Bytes& data) {
            f->Seek(static_cast<std::int32_t>(at), 0);
            ASSERT_EQ(f->Write(data.data(), static_cast<std::int32_t>(data.size())), static_cast<std::int32_t>(data.size()));
            if (m.size() < at + data.size()) m.resize(at + data.size(), 0);
            std::memcpy(m.data() + at, data.data(), data.size());
        };
        auto edited = [&](const Bytes& from, std::size_t at, std::size_t n, int changes) {
            Bytes data(n, 0);
            for (std::size_t k = 0; k < n && at + k < from.size(); ++k) data[k] = from[at + k];
            for (int c = 0; c < changes; ++c) data[rng() % n] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            return data;
        };
        auto change = [&] {
            for (int k = 0; k < 6; ++k) {
                const std::size_t size = model.Dat.size();
                switch (rng() % 4) {
                case 0: {
                    Bytes data(1 + rng() % 600);
                    for (auto& b : data) b = rng() % 2 ? static_cast<std::uint8_t>(rng()) : 0;
                    write(d, model.Dat, size, data);
                    break;
                }
                case 1: {
                    // Cut, and some of the bytes cut off written back, after
                    // a gap of zeros or none.
                    const Bytes old = model.Dat;
                    const auto n = static_cast<std::size_t>(size - rng() % 700);
                    d->SetSize(static_cast<std::int32_t>(n));
                    model.Dat.resize(n, 0);
                    const std::size_t at = n + (rng() % 2 ? rng() % 50 : 0);
                    if (rng() % 3) write(d, model.Dat, at, edited(old, at, 1 + rng() % 400, static_cast<int>(rng() % 2)));
                    break;
                }
                default: {
                    const std::size_t at = (rng() % (size / 200)) * 200;
                    write(d, model.Dat, at, edited(model.Dat, at, 200, static_cast<int>(rng() % 4)));
                }
                }
            }
            const Bytes old = model.Idx;
            const std::size_t n = old.size() + rng() % 200 - 100;
            i->SetSize(0);
            model.Idx.clear();
            write(i, model.Idx, 0, edited(old, 0, n, static_cast<int>(rng() % 3)));
        };
        Commits(disk, files, change);
    }
};

// As the sweep above, over commits whose records hold runs of changed
// bytes rather than whole ranges, and ranges that change nothing.
TEST(TableJournalRedo, ACrashAtAnyStepOfCommitsChangingFewBytesRecoversACommit) {
    for (const unsigned seed : {3u, 4u}) {
        SCOPED_TRACE(seed);
        ExpectEveryCrashRecovers<TFewBytesSession>(seed);
    }
}

// A record holds the bytes a commit changes, not all it writes: records
// written again with two bytes changed cost about those bytes, and ones
// written again unchanged cost nothing. In place, the changed records go
// out in one write that leaves the bytes between them as they were.
TEST(TableJournalRedo, ARecordHoldsOnlyTheBytesThatChange) {
    TCacheDisk disk = InitialDisk(5);
    TCacheFile dat(disk, "t.dat");
    ember::TemTableJournal journal("t.$jr", StoreOf(disk));
    ember::TAbstractFile* d = journal.Attach(&dat, ember::emJournalDat);
    journal.SetRedo(true);
    Bytes expected = disk.Files["t.dat"].Durable;
    for (std::size_t at = 0; at < 5000; at += 500) {
        Bytes record(expected.begin() + static_cast<std::ptrdiff_t>(at), expected.begin() + static_cast<std::ptrdiff_t>(at) + 400);
        if (at % 1000 == 0) {
            record[10] ^= 1;
            record[390] ^= 2;
        }
        std::memcpy(expected.data() + at, record.data(), record.size());
        d->Seek(static_cast<std::int32_t>(at), 0);
        d->Write(record.data(), 400);
    }
    journal.Commit();
    const Bytes& record = disk.Files["t.$jr"].Now();
    // Header, the file, and per changed record two ranges of one byte; the
    // unchanged ones are left out of the record.
    EXPECT_EQ(record.size(), 36u + 21u + 5 * 2 * (12 + 1));
    EXPECT_EQ(disk.Files["t.dat"].States.size(), 1u);
    EXPECT_EQ(disk.Files["t.dat"].Now(), expected);
    std::mt19937 rng(1);
    TCacheDisk crashed = disk.Crash(rng, 0);
    ember::emRecoverTableJournal("t.$jr", StoreOf(crashed), FileName, false);
    EXPECT_EQ(StateOf(crashed).Dat, expected);
}

// Spills and a rollback commit of many records written again with a few
// bytes changed (an update of most records, then of every third, then a
// cut and an append): a large image keeps the old bytes of the changed
// runs only, a small one whole regions, and a crash at any step, losing any
// unflushed write, leaves the last commit or, once the commit returned, the
// new one.
TEST(TableJournalRedo, LargeImagesKeepOnlyTheAlteredBytesAndRollBack) {
    constexpr std::size_t kHeader = 2687, kRecord = 1586, kRecords = 60;
    auto initial = [] {
        std::mt19937 rng(8);
        TCacheDisk disk;
        Bytes dat(kHeader + kRecord * kRecords);
        for (auto& b : dat) b = static_cast<std::uint8_t>(rng());
        disk.Files["t.dat"].Durable = dat;
        disk.Files["t.idx"].Durable = Bytes(100, 7);
        return disk;
    };
    struct TRun {
        Bytes Before, After;
        std::size_t FirstImage = 0;
        bool Committed = false;
    };
    auto run = [&](TCacheDisk& disk) {
        TRun out;
        out.Before = disk.Files["t.dat"].Durable;
        Bytes model = out.Before;
        std::mt19937 rng(9);
        TCacheFile dat(disk, "t.dat");
        ember::TemTableJournal journal("t.$jr", StoreOf(disk));
        ember::TAbstractFile* d = journal.Attach(&dat, ember::emJournalDat);
        auto rewrite = [&](std::size_t at, std::size_t n, int changes) {
            if (model.size() < at + n) model.resize(at + n, 0);
            for (int c = 0; c < changes; ++c) model[at + rng() % n] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            d->Seek(static_cast<std::int32_t>(at), 0);
            return d->Write(model.data() + at, static_cast<std::int32_t>(n)) == static_cast<std::int32_t>(n);
        };
        try {
            d->ExpectWrites(0, static_cast<std::int64_t>(model.size()));  // as the log announces its flush
            rewrite(0, kHeader, 4);
            for (std::size_t k = 0; k < kRecords; ++k) rewrite(kHeader + k * kRecord, kRecord, static_cast<int>(k % 3));
            journal.Spill();
            out.FirstImage = disk.Files["t.$jr"].Now().size();
            rewrite(0, kHeader, 2);
            for (std::size_t k = 0; k < kRecords; k += 3) rewrite(kHeader + k * kRecord, kRecord, 2);
            journal.Spill();
            for (std::size_t k = 1; k < kRecords; k += 7) rewrite(kHeader + k * kRecord, kRecord, 1);
            const std::size_t cut = kHeader + (kRecords - 10) * kRecord;
            d->SetSize(static_cast<std::int32_t>(cut));
            model.resize(cut);
            rewrite(cut + 100, 3000, 0);
            journal.Commit();
            out.Committed = true;
        } catch (const std::exception&) {
        }
        out.After = model;
        return out;
    };

    TCacheDisk full = initial();
    const TRun complete = run(full);
    ASSERT_TRUE(complete.Committed);
    EXPECT_EQ(full.Files["t.dat"].Durable, complete.After);
    EXPECT_LT(complete.FirstImage, std::size_t{4} << 10) << "at most 124 changed bytes of 98 KB rewritten";
    std::mt19937 rng(10);
    for (long budget = 0; budget <= full.Steps; ++budget) {
        SCOPED_TRACE(budget);
        TCacheDisk disk = initial();
        disk.Budget = budget;
        const TRun r = run(disk);
        for (int sample = 0; sample < 3; ++sample) {
            TCacheDisk after = disk.Crash(rng, sample);
            after.Budget = -1;
            ASSERT_NO_THROW(ember::emRecoverTableJournal("t.$jr", StoreOf(after), FileName, false));
            const Bytes& got = after.Files["t.dat"].Durable;
            if (r.Committed)
                ASSERT_EQ(got, complete.After) << "sample " << sample;
            else
                ASSERT_TRUE(got == complete.Before || got == complete.After) << "sample " << sample;
        }
    }
}

// A journal of redo records as an earlier version wrote them (each range's
// bytes whole), left by a crash right after its two commits.
const std::uint8_t kWholeRangeJournal[] = {
    0x45, 0x6d, 0x62, 0x65, 0x72, 0x52, 0x64, 0x6f, 0x52, 0x3b, 0x2b, 0xe3, 0x95, 0x83, 0x0d, 0x72,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4a, 0x01, 0x00, 0x00, 0x21, 0xc4, 0x21, 0xb5,
    0x00, 0xdc, 0x05, 0x00, 0x00, 0xdc, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xbc, 0x02, 0x00,
    0x00, 0x3c, 0x00, 0x00, 0x00, 0xac, 0xad, 0x20, 0x16, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
    0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
    0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
    0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
    0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0x01, 0x00, 0x00, 0x00, 0x00, 0xdc, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xdc, 0x00, 0x00, 0x00, 0x7d, 0x4a, 0x9f, 0xdf, 0x01, 0x0e,
    0x1b, 0x28, 0x35, 0x42, 0x4f, 0x5c, 0x69, 0x76, 0x83, 0x90, 0x9d, 0xaa, 0xb7, 0xc4, 0xd1, 0xde,
    0xeb, 0xf8, 0x05, 0x12, 0x1f, 0x2c, 0x39, 0x46, 0x53, 0x60, 0x6d, 0x7a, 0x87, 0x94, 0xa1, 0xae,
    0xbb, 0xc8, 0xd5, 0xe2, 0xef, 0xfc, 0x09, 0x16, 0x23, 0x30, 0x3d, 0x4a, 0x57, 0x64, 0x71, 0x7e,
    0x8b, 0x98, 0xa5, 0xb2, 0xbf, 0xcc, 0xd9, 0xe6, 0xf3, 0x00, 0x0d, 0x1a, 0x27, 0x34, 0x41, 0x4e,
    0x5b, 0x68, 0x75, 0x82, 0x8f, 0x9c, 0xa9, 0xb6, 0xc3, 0xd0, 0xdd, 0xea, 0xf7, 0x04, 0x11, 0x1e,
    0x2b, 0x38, 0x45, 0x52, 0x5f, 0x6c, 0x79, 0x86, 0x93, 0xa0, 0xad, 0xba, 0xc7, 0xd4, 0xe1, 0xee,
    0xfb, 0x08, 0x16, 0x23, 0x30, 0x3d, 0x4a, 0x57, 0x64, 0x71, 0x7e, 0x8b, 0x97, 0xa4, 0xb1, 0xbe,
    0xcb, 0xd8, 0xe5, 0xf2, 0xff, 0x0c, 0x19, 0x26, 0x33, 0x40, 0x4d, 0x5a, 0x67, 0x74, 0x81, 0x8e,
    0x9b, 0xa8, 0xb5, 0xc2, 0xcf, 0xdc, 0xe9, 0xf6, 0x03, 0x10, 0x1d, 0x2a, 0x37, 0x44, 0x51, 0x5e,
    0x6b, 0x78, 0x85, 0x92, 0x9f, 0xac, 0xb9, 0xc6, 0xd3, 0xe0, 0xed, 0xfa, 0x07, 0x14, 0x21, 0x2e,
    0x3b, 0x48, 0x55, 0x62, 0x6f, 0x7c, 0x89, 0x96, 0xa3, 0xb0, 0xbd, 0xca, 0xd7, 0xe4, 0xf1, 0xfe,
    0x0b, 0x18, 0x25, 0x32, 0x3f, 0x4c, 0x59, 0x66, 0x73, 0x80, 0x8d, 0x9a, 0xa7, 0xb4, 0xc1, 0xce,
    0xdb, 0xe8, 0xf5, 0x02, 0x0f, 0x1c, 0x29, 0x36, 0x43, 0x50, 0x5d, 0x6a, 0x77, 0x84, 0x91, 0x9e,
    0xab, 0xb8, 0xc5, 0xd2, 0xdf, 0xec, 0xf9, 0x06, 0x13, 0x20, 0x45, 0x6d, 0x62, 0x65, 0x72, 0x52,
    0x64, 0x6f, 0x52, 0x3b, 0x2b, 0xe3, 0x95, 0x83, 0x0d, 0x72, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x7d, 0x00, 0x00, 0x00, 0x88, 0xd5, 0x51, 0x17, 0x00, 0x14, 0x05, 0x00, 0x00, 0x78,
    0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x14, 0x05, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x11,
    0x87, 0x24, 0x97, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
};

// A journal of a layout this version does not write (an earlier version's
// redo records) is never dropped unread: an open raises, naming the table
// and the journal, and leaves the journal and the files as they are, for
// the version that wrote it.
TEST(TableJournalRedo, AJournalOfAnotherLayoutStaysAndTheOpenSaysWhy) {
    TState before;
    before.Dat.assign(1500, 3);
    before.Idx.assign(200, 1);
    const Bytes journal(std::begin(kWholeRangeJournal), std::end(kWholeRangeJournal));
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly);
        TCacheDisk disk;
        disk.Files["t.dat"].Durable = before.Dat;
        disk.Files["t.idx"].Durable = before.Idx;
        disk.Files["t.$jr"].Durable = journal;
        try {
            ember::emRecoverTableJournal("t.$jr", StoreOf(disk), FileName, readOnly, "T");
            ADD_FAILURE() << "the journal was taken";
        } catch (const ember::ETblJournalKept& e) {
            EXPECT_NE(std::string(e.what()).find("table \"T\""), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("t.$jr is kept"), std::string::npos) << e.what();
        }
        EXPECT_EQ(StateOf(disk), before);
        EXPECT_EQ(disk.Files["t.$jr"].Durable, journal);
    }
}

}  // namespace
