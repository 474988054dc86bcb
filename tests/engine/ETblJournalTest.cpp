#include "engine/ETblJournal.h"

#include "engine/ETblBufferLog.h"

#include "engine/EngineTestDoubles.h"
#include "platform/ByteOrder.h"
#include "platform/LargePages.h"
#include "storage/ETblHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using enginetest::TTestFile;

// Whether journal bytes hold records (an emptied journal starts with zeros).
bool HoldsRecords(const std::vector<std::uint8_t>& journal) {
    return journal.size() >= 8 && std::memcmp(journal.data(), "EmberJr3", 8) == 0;
}

// A journal file that keeps what it held when it was last flushed holding
// records (the image a commit wrote before touching the table files).
struct TJournalFile : TTestFile {
    std::vector<std::uint8_t> LastImage;
    std::vector<std::vector<std::uint8_t>> Images;
    void Flush() override {
        TTestFile::Flush();
        if (!HoldsRecords(Data)) return;
        LastImage = Data;
        Images.push_back(Data);
    }
};

// A journal whose store holds one journal file in memory.
struct JournalFixture {
    // lazyDelete: the store has a delete of its own for the emptied journal
    // (counted).
    explicit JournalFixture(bool lazyDelete = false) : journal("t.$jr", Store(lazyDelete)) {}

    TJournalFile journalFile;
    bool journalExists = false;
    // Outlives the fixture: the journal deletes its file when it goes.
    std::shared_ptr<int> discarded = std::make_shared<int>(0), deleted = std::make_shared<int>(0);
    ember::TemTableJournal journal;

    ember::TemJournalStore Store(bool lazyDelete) {
        ember::TemJournalStore store;
        if (lazyDelete)
            store.Discard = [count = discarded](const std::string&) {
                ++*count;
                return true;
            };
        store.Open = [this](const std::string&, bool create) -> ember::TAbstractFile* {
            if (create) journalFile.Data.clear();
            journalExists = true;
            return &journalFile;
        };
        store.Close = [](ember::TAbstractFile*) {};
        store.Exists = [this](const std::string&) { return journalExists; };
        store.Delete = [this, count = deleted](const std::string&) {
            ++*count;
            journalExists = false;
            return true;
        };
        return store;
    }
};

std::vector<std::uint8_t> ReadAll(ember::TAbstractFile& f) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(f.GetSize()));
    EXPECT_EQ(f.Seek(0, 0), 0);
    if (!out.empty()) {
        EXPECT_EQ(f.Read(out.data(), static_cast<std::int32_t>(out.size())), static_cast<std::int32_t>(out.size()));
    }
    return out;
}

// Records in the documented layout, written here without the journal's
// code: a rollback image (kind 2) or redo record (kind 1) of generation g,
// number n, with per file its number, cut, size and ranges (offset, bytes).
struct TEntry {
    std::uint8_t file;
    std::int64_t cut, size;
    std::vector<std::pair<std::int64_t, std::vector<std::uint8_t>>> ranges;
};
std::vector<std::uint8_t> Record(std::uint8_t kind, std::uint64_t g, std::uint64_t n, const std::vector<TEntry>& entries) {
    std::vector<std::uint8_t> out{'E', 'm', 'b', 'e', 'r', 'J', 'r', '3', kind, 0, 0, 0};
    auto put = [&out](std::uint64_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    };
    put(0, 4);
    put(g, 8);
    put(n, 8);
    put(0, 4);
    for (const TEntry& e : entries) {
        out.push_back(e.file);
        put(static_cast<std::uint64_t>(e.cut), 8);
        put(static_cast<std::uint64_t>(e.size), 8);
        put(e.ranges.size(), 4);
        for (const auto& [at, bytes] : e.ranges) {
            put(static_cast<std::uint64_t>(at), 8);
            put(bytes.size(), 4);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
    }
    rtl::PutLE32(out.data() + 12, static_cast<std::uint32_t>(out.size() - 36));
    rtl::PutLE32(out.data() + 32, ember::CRC32(ember::CRC32(0, out.data() + 8, 24), out.data() + 36, out.size() - 36));
    return out;
}

// A journal's chain of records with generation and check set to 0 (a
// journal draws its generation at random), each record's check checked
// first; the bytes of earlier journals behind it are left out.
std::vector<std::uint8_t> Normalized(std::vector<std::uint8_t> journal) {
    std::size_t at = 0;
    for (std::uint64_t number = 0; HoldsRecords({journal.begin() + at, journal.end()}) && at + 36 <= journal.size(); ++number) {
        std::uint8_t* r = journal.data() + at;
        const std::size_t body = rtl::GetLE32(r + 12);
        if (at + 36 + body > journal.size() || rtl::GetLE64(r + 24) != number ||
            rtl::GetLE64(r + 16) != rtl::GetLE64(journal.data() + 16 + (number == 0 ? at : 0)))
            break;
        EXPECT_EQ(rtl::GetLE32(r + 32), ember::CRC32(ember::CRC32(0, r + 8, 24), r + 36, body)) << "record at " << at;
        at += 36 + body;
    }
    journal.resize(at);
    for (std::size_t p = 0; p < at; p += 36 + rtl::GetLE32(journal.data() + p + 12)) {
        std::memset(journal.data() + p + 16, 0, 8);
        std::memset(journal.data() + p + 32, 0, 4);
    }
    return journal;
}
std::vector<std::vector<std::uint8_t>> Normalized(std::vector<std::vector<std::uint8_t>> journals) {
    for (auto& j : journals) j = Normalized(std::move(j));
    return journals;
}

// The image a commit of one file must write: the file's old size and, in
// offset order, every range of the stored file the commit overwrites or
// cuts off (the bytes written since the last commit below the old size, and
// everything from the smallest size set since then up to the old size;
// touching ranges joined), each with its old bytes. Normalized.
std::vector<std::uint8_t> ExpectedJournal(const std::vector<std::uint8_t>& stored, const std::vector<bool>& written,
                                          std::size_t low, std::uint8_t fileNo) {
    TEntry e{fileNo, std::ssize(stored), std::ssize(stored), {}};
    for (std::size_t k = 0; k < stored.size(); ++k) {
        if (!(k >= low || (k < written.size() && written[k]))) continue;
        if (!e.ranges.empty() && e.ranges.back().first + std::ssize(e.ranges.back().second) == static_cast<std::int64_t>(k))
            e.ranges.back().second.push_back(stored[k]);
        else
            e.ranges.emplace_back(static_cast<std::int64_t>(k), std::vector<std::uint8_t>{stored[k]});
    }
    return Normalized(Record(2, 0, 0, {e}));
}

// Random writes (appends that grow one region past a megabyte, overwrites,
// writes past the end, cuts and growth) through the journal, committed again
// and again: reads through the view see the model at every step, and every
// commit leaves exactly the model in the file and an empty journal, after a
// journal holding exactly the before-images of what it changed. Buffers
// that earlier commits kept are reused by later ones. With hints, writes are
// announced first, now and then wrongly (too short, too long, elsewhere):
// a hint only sizes memory, so nothing read or stored may change.
void RandomWritesCommitLikeAPlainFile(bool hints) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        JournalFixture fx;
        TTestFile inner;
        inner.Data.resize(40000);
        for (auto& b : inner.Data) b = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> model = inner.Data;
        // The bytes written since the last commit, and the smallest size set.
        std::vector<bool> written;
        std::size_t low = model.size();
        ember::TAbstractFile* view = fx.journal.Attach(&inner, ember::emJournalDat);
        ASSERT_NE(view, nullptr);
        auto write = [&](std::int64_t at, std::size_t n) {
            if (hints && rng() % 3 != 0) {
                const std::int64_t end = at + static_cast<std::int64_t>(n);
                switch (rng() % 4) {
                case 0: view->ExpectWrites(at, end + static_cast<std::int64_t>(rng() % 200000)); break;
                case 1: view->ExpectWrites(at, at + static_cast<std::int64_t>(n / 2)); break;
                case 2: view->ExpectWrites(end, end + 100000); break;
                default: view->ExpectWrites(at, end); break;
                }
            }
            std::vector<std::uint8_t> data(n);
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            ASSERT_EQ(view->Seek(static_cast<std::int32_t>(at), 0), at);
            ASSERT_EQ(view->Write(data.data(), static_cast<std::int32_t>(n)), static_cast<std::int32_t>(n));
            if (static_cast<std::int64_t>(model.size()) < at + static_cast<std::int64_t>(n))
                model.resize(static_cast<std::size_t>(at) + n, 0);
            std::memcpy(model.data() + at, data.data(), n);
            if (written.size() < model.size()) written.resize(model.size(), false);
            std::fill(written.begin() + at, written.begin() + at + static_cast<std::int64_t>(n), true);
        };
        auto cut = [&](std::size_t n) {
            if (written.size() > n) written.resize(n);
            low = std::min(low, n);
        };
        for (int commit = 0; commit < 6; ++commit) {
            for (int op = 0; op < 120; ++op) {
                const auto size = static_cast<std::int64_t>(model.size());
                const unsigned kind = rng() % 10;
                if (kind < 5) {
                    // Appends; now and then a large one.
                    write(size, rng() % 8 == 0 ? 100000 + rng() % 150000 : 1 + rng() % 3000);
                } else if (kind < 8 && size > 0) {
                    const std::int64_t at = static_cast<std::int64_t>(rng() % static_cast<unsigned>(size));
                    write(at, 1 + rng() % 5000);
                } else if (kind == 8) {
                    write(size + 1 + rng() % 3000, 1 + rng() % 2000);  // leaves a gap of zeros
                } else if (model.size() > 1000000 || rng() % 2 == 0) {
                    const auto n = static_cast<std::int32_t>(rng() % static_cast<unsigned>(size + 1));
                    view->SetSize(n);
                    model.resize(static_cast<std::size_t>(n));
                    cut(model.size());
                } else {
                    const auto n = static_cast<std::int32_t>(size + rng() % 5000);
                    view->SetSize(n);
                    model.resize(static_cast<std::size_t>(n), 0);
                    cut(model.size());
                }
                ASSERT_EQ(view->GetSize(), static_cast<std::int32_t>(model.size()));
                if (op % 30 == 29) {
                    ASSERT_EQ(ReadAll(*view), model) << "commit " << commit << ", op " << op;
                }
            }
            ASSERT_EQ(ReadAll(*view), model) << "before commit " << commit;
            const std::vector<std::uint8_t> stored = inner.Data;
            fx.journal.Commit();
            ASSERT_EQ(inner.Data, model) << "after commit " << commit;
            EXPECT_EQ(Normalized(fx.journalFile.LastImage), ExpectedJournal(stored, written, low, ember::emJournalDat))
                << "journal of commit " << commit;
            written.clear();
            low = model.size();
            ASSERT_EQ(ReadAll(*view), model);
            EXPECT_FALSE(HoldsRecords(fx.journalFile.Data));
            EXPECT_FALSE(fx.journal.Pending());
        }
    }
}

TEST(TableJournal, PendingChangesReadAndCommitLikeAPlainFile) { RandomWritesCommitLikeAPlainFile(false); }

TEST(TableJournal, AnnouncedWritesChangeNothingButMemory) { RandomWritesCommitLikeAPlainFile(true); }

// Each changed file is flushed before the journal is emptied. A write that
// fails puts the old bytes back and keeps the changes pending for the next
// commit. The emptied journal goes through the store's lazy delete.
TEST(TableJournal, CommitFlushesEachChangedFile) {
    {
        TTestFile dat, idx;
        dat.Data.assign(5000, 1);
        idx.Data.assign(3000, 2);
        auto fx = std::make_unique<JournalFixture>(true);
        ember::TAbstractFile* d = fx->journal.Attach(&dat, ember::emJournalDat);
        ember::TAbstractFile* i = fx->journal.Attach(&idx, ember::emJournalIdx);
        const std::vector<std::uint8_t> seven(700, 7), eight(800, 8);
        d->SetPosition(4800);
        d->WriteBuffer(seven.data(), 700);
        i->SetPosition(3000);
        i->WriteBuffer(eight.data(), 800);
        std::vector<std::uint8_t> newDat(4800, 1), newIdx(3000, 2);
        newDat.insert(newDat.end(), seven.begin(), seven.end());
        newIdx.insert(newIdx.end(), eight.begin(), eight.end());

        // The .idx (written after the .dat) refuses its new bytes; it only
        // grew, so putting it back needs no write.
        idx.WritesBeforeFailure = 0;
        EXPECT_THROW(fx->journal.Commit(), rtl::Exception);
        EXPECT_EQ(dat.Data, std::vector<std::uint8_t>(5000, 1));
        EXPECT_EQ(idx.Data, std::vector<std::uint8_t>(3000, 2));
        EXPECT_TRUE(fx->journal.Pending());
        EXPECT_EQ(ReadAll(*d), newDat);

        idx.WritesBeforeFailure = -1;
        dat.Flushes = idx.Flushes = fx->journalFile.Flushes = 0;
        fx->journal.Commit();
        EXPECT_EQ(dat.Data, newDat);
        EXPECT_EQ(idx.Data, newIdx);
        EXPECT_EQ(dat.Flushes + idx.Flushes, 2);
        EXPECT_EQ(fx->journalFile.Flushes, 2);  // written, then emptied
        EXPECT_FALSE(HoldsRecords(fx->journalFile.Data));
        const std::shared_ptr<int> discarded = fx->discarded;
        EXPECT_EQ(*discarded, 0);
        fx.reset();
        EXPECT_EQ(*discarded, 1);
    }
}

// A header written in front of a flushed run of records (the order a log
// flush and the header save that follows take) reaches the file and the
// journal exactly as when the header comes first: the same bytes, the same
// before-images, and the same ranges written in the same order, only the
// large run is not copied to join the header. Records written backwards
// still end in a few large writes.
TEST(TableJournal, WritesInFrontOfARegionGiveTheSameFileAndJournal) {
    constexpr std::int32_t kHeader = 2687, kRecord = 1586, kRecords = 700;
    std::mt19937 rng(7);
    std::vector<std::uint8_t> header(kHeader), records(static_cast<std::size_t>(kRecord) * kRecords);
    for (auto& b : header) b = static_cast<std::uint8_t>(rng());
    for (auto& b : records) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> stored(kHeader + 3 * kRecord);
    for (auto& b : stored) b = static_cast<std::uint8_t>(rng());

    struct Outcome {
        std::vector<std::uint8_t> file;
        std::vector<TTestFile::WriteCall> fileWrites, journalWrites;
    };
    enum Order { HeaderFirst, RecordsFirst, Backwards };
    auto run = [&](Order order) {
        JournalFixture fx;
        TTestFile inner;
        inner.Data = stored;
        ember::TAbstractFile* view = fx.journal.Attach(&inner, ember::emJournalDat);
        auto put = [&](std::int64_t at, const std::uint8_t* p, std::int32_t n) {
            EXPECT_EQ(view->Seek(static_cast<std::int32_t>(at), 0), at);
            EXPECT_EQ(view->Write(p, n), n);
        };
        if (order == HeaderFirst) put(0, header.data(), kHeader);
        if (order == Backwards) {
            for (std::int32_t k = kRecords - 1; k >= 0; --k)
                put(kHeader + std::int64_t{k} * kRecord, records.data() + std::size_t(k) * kRecord, kRecord);
        } else {
            put(kHeader, records.data(), static_cast<std::int32_t>(records.size()));
        }
        if (order != HeaderFirst) put(0, header.data(), kHeader);
        std::vector<std::uint8_t> expected = header;
        expected.insert(expected.end(), records.begin(), records.end());
        EXPECT_EQ(ReadAll(*view), expected);
        fx.journal.Commit();
        EXPECT_EQ(inner.Data, expected);
        EXPECT_FALSE(HoldsRecords(fx.journalFile.Data));
        return Outcome{inner.Data, inner.Writes, fx.journalFile.Writes};
    };
    // The ranges written, joined where they continue each other.
    auto covered = [](const std::vector<TTestFile::WriteCall>& writes) {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& w : writes) {
            if (!out.empty() && out.back().second == w.Offset) out.back().second += w.Size;
            else out.emplace_back(w.Offset, w.Offset + w.Size);
        }
        return out;
    };
    const Outcome first = run(HeaderFirst);
    for (const Order order : {RecordsFirst, Backwards}) {
        SCOPED_TRACE(order);
        const Outcome other = run(order);
        EXPECT_EQ(other.file, first.file);
        EXPECT_EQ(other.journalWrites, first.journalWrites);
        EXPECT_EQ(covered(other.fileWrites), covered(first.fileWrites));
        // Backwards writes join into regions of about 64 KB, not one per record.
        EXPECT_LE(other.fileWrites.size(), records.size() / (64 << 10) + 3);
    }
}

// Announced runs only make room: whatever is announced (the run that follows,
// less, more, a run inside or after a pending region, a run never written),
// reads, the committed file and the journal are those of the same writes
// without the announcement.
TEST(TableJournal, AnnouncedRunsChangeNoByteWritten) {
    constexpr std::int64_t kRun = 300000;
    std::mt19937 rng(5);
    std::vector<std::uint8_t> stored(50000), bytes(kRun + 100000);
    for (auto& b : stored) b = static_cast<std::uint8_t>(rng());
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    struct Outcome {
        std::vector<std::uint8_t> read, file;
        std::vector<TTestFile::WriteCall> journalWrites;
    };
    auto run = [&](std::int64_t hintAt, std::int64_t hintBytes) {
        JournalFixture fx;
        TTestFile inner;
        inner.Data = stored;
        ember::TAbstractFile* view = fx.journal.Attach(&inner, ember::emJournalDat);
        auto put = [&](std::int64_t at, std::int64_t from, std::int64_t n) {
            EXPECT_EQ(view->Seek(static_cast<std::int32_t>(at), 0), at);
            EXPECT_EQ(view->Write(bytes.data() + from, static_cast<std::int32_t>(n)), n);
        };
        put(100, 0, 70000);  // a pending region that overwrites stored bytes
        if (hintBytes > 0) view->ExpectWrites(hintAt, hintAt + hintBytes);
        for (std::int64_t done = 0; done < kRun; done += 20000) put(70100 + done, 1000 + done, 20000);
        put(0, 5, 60);
        Outcome o;
        o.read = ReadAll(*view);
        fx.journal.Commit();
        o.file = inner.Data;
        o.journalWrites = fx.journalFile.Writes;
        return o;
    };
    const Outcome plain = run(0, 0);
    const std::pair<std::int64_t, std::int64_t> hints[] = {
        {70100, kRun}, {70100, kRun / 3}, {70100, 4 * kRun}, {500, kRun}, {900000, kRun}, {3000000, 1 << 20}};
    for (const auto& [at, n] : hints) {
        const Outcome o = run(at, n);
        EXPECT_EQ(o.read, plain.read) << at << " " << n;
        EXPECT_EQ(o.file, plain.file) << at << " " << n;
        EXPECT_EQ(o.journalWrites, plain.journalWrites) << at << " " << n;
    }
}

// The table files as a crash leaves them: file number to bytes, and the
// journal's bytes; the files after the next open rolled the journal back.
using Files = std::vector<std::vector<std::uint8_t>>;
Files Recover(Files files, const std::vector<std::uint8_t>& journal) {
    std::vector<TTestFile> disk(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) disk[i].Data = std::move(files[i]);
    TTestFile jr;
    jr.Data = journal;
    bool exists = true;
    ember::TemJournalStore store;
    store.Open = [&](const std::string& name, bool) -> ember::TAbstractFile* {
        return name == "t.$jr" ? &jr : &disk.at(static_cast<std::size_t>(std::stoi(name)));
    };
    store.Close = [](ember::TAbstractFile*) {};
    store.Exists = [&](const std::string&) { return exists; };
    store.Delete = [&](const std::string&) {
        exists = false;
        return true;
    };
    ember::emRecoverTableJournal("t.$jr", store, [](std::uint8_t no) { return std::to_string(no); }, false);
    Files out;
    for (auto& f : disk) out.push_back(f.Data);
    return out;
}

// Spills between commits: random writes, cuts and growth on two files,
// several spills per commit. A spill writes the changes in place, flushes no
// table file and the journal at most once, and reads go on seeing the
// changes. Whatever a crash leaves until the next commit (every spill in
// place, none, any mix of old and new blocks, the journal's last image cut
// short before its changes were written) rolls back to the last commit; a
// commit leaves the files exactly as written and the journal empty.
TEST(TableJournal, SpillsRollBackToTheLastCommitUntilTheNextOne) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        JournalFixture fx;
        std::vector<TTestFile> inner(2);
        Files model(2);
        std::vector<ember::TAbstractFile*> views;
        for (std::size_t i = 0; i < 2; ++i) {
            inner[i].Data.resize(i == 0 ? 30000 : 6000);
            for (auto& b : inner[i].Data) b = static_cast<std::uint8_t>(rng());
            model[i] = inner[i].Data;
            views.push_back(fx.journal.Attach(&inner[i], static_cast<std::uint8_t>(i)));
        }
        Files committed = model;
        auto current = [&] { return Files{inner[0].Data, inner[1].Data}; };
        auto change = [&](int ops) {
            for (int op = 0; op < ops; ++op) {
                const std::size_t i = rng() % 4 == 0 ? 1 : 0;
                std::vector<std::uint8_t>& m = model[i];
                const auto size = static_cast<std::int64_t>(m.size());
                const unsigned kind = rng() % 10;
                if (kind < 8) {
                    const std::int64_t at = kind < 3 || size == 0 ? size : static_cast<std::int64_t>(rng() % size);
                    std::vector<std::uint8_t> data(1 + rng() % 3000);
                    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
                    ASSERT_EQ(views[i]->Seek(static_cast<std::int32_t>(at), 0), at);
                    ASSERT_EQ(views[i]->Write(data.data(), static_cast<std::int32_t>(data.size())),
                              static_cast<std::int32_t>(data.size()));
                    if (m.size() < at + data.size()) m.resize(static_cast<std::size_t>(at) + data.size());
                    std::copy(data.begin(), data.end(), m.begin() + at);
                } else {
                    const auto n = static_cast<std::int32_t>(kind == 8 ? rng() % (size + 1) : size + rng() % 3000);
                    views[i]->SetSize(n);
                    m.resize(static_cast<std::size_t>(n), 0);
                }
            }
        };
        for (int round = 0; round < 4; ++round) {
            for (int spill = 0; spill < 3; ++spill) {
                change(25);
                const Files before = current();
                const std::vector<std::uint8_t> journalBefore = fx.journalFile.Data;
                for (auto& f : inner) f.Flushes = 0;
                fx.journalFile.Flushes = 0;
                fx.journal.Spill();
                ASSERT_EQ(current(), model) << "round " << round << ", spill " << spill;
                EXPECT_EQ(inner[0].Flushes + inner[1].Flushes, 0);
                EXPECT_LE(fx.journalFile.Flushes, 1);
                EXPECT_TRUE(fx.journal.Spilled());
                EXPECT_FALSE(fx.journal.Pending());
                for (std::size_t i = 0; i < 2; ++i) ASSERT_EQ(ReadAll(*views[i]), model[i]);
                // Crashes.
                Files mixed = before;
                for (std::size_t i = 0; i < 2; ++i) {
                    mixed[i].resize(std::max(before[i].size(), model[i].size()));
                    for (std::size_t at = 0; at < mixed[i].size(); at += 512)
                        if (rng() % 2 == 0 && at < model[i].size())
                            std::copy(model[i].begin() + at, model[i].begin() + std::min(at + 512, model[i].size()),
                                      mixed[i].begin() + at);
                }
                ASSERT_EQ(Recover(current(), fx.journalFile.Data), committed);
                ASSERT_EQ(Recover(before, fx.journalFile.Data), committed);
                ASSERT_EQ(Recover(mixed, fx.journalFile.Data), committed);
                if (fx.journalFile.Data.size() > journalBefore.size()) {
                    std::vector<std::uint8_t> torn = fx.journalFile.Data;
                    torn.resize(journalBefore.size() + rng() % (torn.size() - journalBefore.size()));
                    ASSERT_EQ(Recover(before, torn), committed);
                }
            }
            change(10);
            fx.journal.Commit();
            ASSERT_EQ(current(), model);
            EXPECT_FALSE(HoldsRecords(fx.journalFile.Data));
            EXPECT_FALSE(fx.journal.Spilled());
            committed = model;
        }
    }
}

// Spills of appends alone (records added past the last commit's end) need
// no before-images once the journal names the file: nothing is written to
// the journal. The commit then flushes each file a spill wrote, also those
// it does not change itself, and empties the journal.
TEST(TableJournal, SpillsOfAppendsWriteNoJournalAndTheCommitFlushesEveryFile) {
    {
        JournalFixture fx;
        TTestFile dat, idx;
        dat.Data.assign(1000, 1);
        idx.Data.assign(500, 2);
        ember::TAbstractFile* d = fx.journal.Attach(&dat, ember::emJournalDat);
        ember::TAbstractFile* i = fx.journal.Attach(&idx, ember::emJournalIdx);
        const std::vector<std::uint8_t> header(16, 9), record(300, 7);
        i->SetPosition(0);
        i->WriteBuffer(header.data(), 16);
        for (int spill = 0; spill < 4; ++spill) {
            d->SetPosition(0);
            d->WriteBuffer(header.data(), 16);
            d->SetPosition(d->GetSize());
            d->WriteBuffer(record.data(), 300);
            const std::size_t journalWrites = fx.journalFile.Writes.size();
            fx.journal.Spill();
            // The first spill keeps the headers' old bytes; later ones nothing.
            EXPECT_EQ(fx.journalFile.Writes.size(), journalWrites + (spill == 0 ? 1 : 0));
            EXPECT_EQ(fx.journalFile.Flushes, 1);
        }
        EXPECT_EQ(dat.Data.size(), 2200u);
        dat.Flushes = idx.Flushes = fx.journalFile.Flushes = 0;
        const std::size_t journalWrites = fx.journalFile.Writes.size();
        fx.journal.Commit();
        EXPECT_EQ(fx.journalFile.Writes.size(), journalWrites + 1);  // the zeros that empty it
        EXPECT_EQ(dat.Flushes + idx.Flushes, 2);
        EXPECT_EQ(fx.journalFile.Flushes, 1);  // emptied
        EXPECT_FALSE(HoldsRecords(fx.journalFile.Data));
        EXPECT_FALSE(fx.journal.Spilled());
    }
    // A journal let go after a spill (a close whose commit failed) stays for
    // the next open to roll back with.
    auto fx = std::make_unique<JournalFixture>(true);
    TTestFile dat;
    dat.Data.assign(100, 1);
    ember::TAbstractFile* d = fx->journal.Attach(&dat, ember::emJournalDat);
    const std::uint8_t two = 2;
    d->WriteBuffer(&two, 1);
    fx->journal.Spill();
    const std::vector<std::uint8_t> journal = fx->journalFile.Data;
    const auto discarded = fx->discarded, deleted = fx->deleted;
    fx.reset();
    EXPECT_EQ(*discarded + *deleted, 0);
    EXPECT_EQ(Recover({dat.Data}, journal), Files{std::vector<std::uint8_t>(100, 1)});
}

// BLOB data announced as appending more than a redo record takes goes to
// the file as it comes, once the journal holds a flushed image of the
// file's size at the last commit (after redo records were flushed, or a
// spill of what was pending). A crash at any point until the commit, with
// any part of the data written, rolls back to the last commit; the commit
// leaves the same files as the same writes held in memory, flushes the
// BLOB file and empties the journal. Less data, or no announcement, is held
// in memory as before.
TEST(TableJournal, BulkBLOBAppendsGoToTheFileAndRollBackToTheLastCommit) {
    constexpr std::int64_t kBulk = ember::TemTableJournal::kRedoAppend + (std::int64_t{1} << 20);
    constexpr std::int32_t kPiece = 100 * 512;
    std::mt19937 rng(5);
    std::vector<std::uint8_t> storedDat(2000), storedBdf(30 * 512), data(static_cast<std::size_t>(kBulk));
    for (auto* v : {&storedDat, &storedBdf, &data})
        for (auto& b : *v) b = static_cast<std::uint8_t>(rng());
    const std::vector<std::uint8_t> header(64, 0xAB);
    const struct {
        const char* what;
        bool redo, redoFirst, pendingBdf, announce;
        std::int64_t bytes;
        bool inPlace;
    } cases[] = {
        {"plain store", false, false, false, true, kBulk, true},
        {"redo records flushed first", true, true, false, true, kBulk, true},
        {"pending BLOB data spilled first", true, false, true, true, kBulk, true},
        {"little data", true, false, false, true, kBulk / 2, false},
        {"no announcement", false, false, false, false, kBulk, false},
    };
    Files held;  // what the first case's writes leave when held in memory
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        JournalFixture fx;
        TTestFile dat, bdf;
        dat.Data = storedDat;
        bdf.Data = storedBdf;
        ember::TAbstractFile* d = fx.journal.Attach(&dat, ember::emJournalDat);
        ember::TAbstractFile* b = fx.journal.Attach(&bdf, ember::emJournalBdf);
        fx.journal.SetRedo(c.redo);
        Files committed{dat.Data, {}, {}, bdf.Data};
        if (c.redoFirst) {
            d->SetPosition(100);
            d->WriteBuffer(header.data(), 8);
            fx.journal.Commit();
            ASSERT_TRUE(HoldsRecords(fx.journalFile.Data));  // a redo record
            committed[0] = dat.Data;
        }
        // A change of the record file waits in memory throughout.
        d->SetPosition(0);
        d->WriteBuffer(header.data(), static_cast<std::int32_t>(header.size()));
        std::int64_t at = static_cast<std::int64_t>(storedBdf.size());
        if (c.pendingBdf) {
            b->SetPosition(static_cast<std::int32_t>(at));
            b->WriteBuffer(data.data(), kPiece);
            at += kPiece;
        }
        const std::int64_t end = static_cast<std::int64_t>(storedBdf.size()) + c.bytes;
        const int datFlushes = dat.Flushes;
        if (c.announce) b->ExpectWrites(at, end);
        EXPECT_EQ(b->HoldsWrites(), !c.inPlace);
        if (c.inPlace) {
            // The journal holds the BLOB file's size, flushed; the redo
            // records' changes were flushed before they were replaced.
            ASSERT_FALSE(fx.journalFile.LastImage.empty());
            EXPECT_EQ(fx.journalFile.Data, fx.journalFile.LastImage);
            EXPECT_EQ(Recover({dat.Data, {}, {}, storedBdf}, fx.journalFile.Data), committed);
            if (c.redoFirst) {
                EXPECT_GT(dat.Flushes, datFlushes);
            }
            if (!c.pendingBdf) {
                EXPECT_EQ(Normalized(fx.journalFile.Data), ExpectedJournal(storedBdf, {}, storedBdf.size(), ember::emJournalBdf));
            }
        } else {
            EXPECT_TRUE(c.redoFirst || !HoldsRecords(fx.journalFile.Data));
        }
        b->SetPosition(static_cast<std::int32_t>(at));
        while (at < end) {
            const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(kPiece, end - at));
            const std::size_t from = static_cast<std::size_t>(at) - storedBdf.size();
            ASSERT_EQ(b->Write(data.data() + from, n), n);
            at += n;
            EXPECT_EQ(bdf.Data.size(), c.inPlace ? static_cast<std::size_t>(at) : storedBdf.size());
            if (!c.inPlace || rng() % 8 != 0) continue;
            // A crash now, the last write whole or torn.
            std::vector<std::uint8_t> torn = bdf.Data;
            torn.resize(torn.size() - static_cast<std::size_t>(n / 2));
            EXPECT_EQ(Recover({dat.Data, {}, {}, bdf.Data}, fx.journalFile.Data), committed);
            EXPECT_EQ(Recover({dat.Data, {}, {}, torn}, fx.journalFile.Data), committed);
        }
        // Reads see every byte, whether in the file or in memory.
        std::vector<std::uint8_t> expected = storedBdf;
        expected.insert(expected.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.bytes));
        ASSERT_EQ(ReadAll(*b), expected);
        const int bdfFlushes = bdf.Flushes;
        fx.journal.Commit();
        EXPECT_EQ(bdf.Data, expected);
        EXPECT_EQ(dat.Bytes(0, 64), header);
        // Little data commits through a redo record, as before.
        EXPECT_EQ(!HoldsRecords(fx.journalFile.Data), c.inPlace || !c.redo);
        EXPECT_FALSE(fx.journal.Spilled());
        if (c.inPlace) {
            EXPECT_GT(bdf.Flushes, bdfFlushes);
        }
        if (c.bytes == kBulk && !c.redoFirst) {
            const Files now{dat.Data, {}, {}, bdf.Data};
            if (held.empty()) {
                held = now;
            } else {
                EXPECT_EQ(now, held);
            }
        }
    }
}

// Journals as found at an open: one image, and the images spills append:
// the complete images roll back, a last image cut short, damaged or of
// another chain is ignored, a first one cut short drops the journal.
TEST(TableJournal, RecoveryRollsBackEveryCompleteImage) {
    // One image: per file its number, old size and one region.
    auto image = [&](std::uint8_t no, std::int64_t oldSize, std::int64_t at, const std::vector<std::uint8_t>& old,
                     std::uint64_t number, std::uint64_t generation = 77) {
        return Record(2, generation, number, {TEntry{no, oldSize, oldSize, {{at, old}}}});
    };
    const std::vector<std::uint8_t> first = image(0, 8, 2, {1, 1, 1}, 0);
    const std::vector<std::uint8_t> second = image(1, 4, 0, {2, 2}, 1);
    auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b, std::size_t n) {
        a.insert(a.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        return a;
    };
    std::vector<std::uint8_t> damaged = join(first, second, second.size());
    damaged.back() ^= 1;
    // After the interrupted save: .dat grew and changed, .idx changed.
    const Files crashed{{9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, {8, 8, 8, 8}};
    const Files bothBack{{9, 9, 1, 1, 1, 9, 9, 9}, {2, 2, 8, 8}};
    const Files datBack{{9, 9, 1, 1, 1, 9, 9, 9}, {8, 8, 8, 8}};
    const struct {
        const char* what;
        std::vector<std::uint8_t> journal;
        Files expected;
    } cases[] = {
        {"one image", first, datBack},
        {"two images", join(first, second, second.size()), bothBack},
        {"the second cut short", join(first, second, second.size() - 1), datBack},
        {"the second's header alone", join(first, second, 36), datBack},
        {"the second damaged", damaged, datBack},
        {"the second of another chain", join(first, image(1, 4, 0, {2, 2}, 1, 78), second.size()), datBack},
        {"the second out of turn", join(first, image(1, 4, 0, {2, 2}, 2), second.size()), datBack},
        {"the first cut short", std::vector<std::uint8_t>(first.begin(), first.end() - 1), crashed},
    };
    for (const auto& c : cases) EXPECT_EQ(Recover(crashed, c.journal), c.expected) << c.what;
}

// Statement commits hold their changes in memory, away from the file, and
// append their records unflushed, each holding what was written since the
// one before; once the changes held (or the journal) pass the bound, the
// statement's commit makes them durable and writes them in place.
TEST(TableJournal, StatementCommitsHoldTheirChangesUpToABound) {
    JournalFixture fx;
    TTestFile dat;
    dat.Data.assign(5000, 3);
    const std::vector<std::uint8_t> stored = dat.Data;
    ember::TAbstractFile* d = fx.journal.Attach(&dat, ember::emJournalDat);
    fx.journal.SetRedo(true);
    constexpr std::int32_t kChunk = 1 << 20;
    const std::vector<std::uint8_t> chunk(kChunk, 0x77);
    std::size_t journalBefore = 0;
    for (std::int64_t n = 1;; ++n) {
        d->Seek(static_cast<std::int32_t>(stored.size() + (n - 1) * kChunk), 0);
        ASSERT_EQ(d->Write(chunk.data(), kChunk), kChunk);
        fx.journal.CommitStatement();
        if (fx.journal.Holding()) {
            ASSERT_LT(n * kChunk, ember::TemTableJournal::kHeldPending + kChunk) << n;
            EXPECT_EQ(dat.Data, stored) << n;
            EXPECT_EQ(fx.journalFile.Flushes, 0) << n;
            EXPECT_LT(fx.journalFile.Data.size() - journalBefore, static_cast<std::size_t>(kChunk) + 200) << n;
            journalBefore = fx.journalFile.Data.size();
            continue;
        }
        EXPECT_GT(n * kChunk, ember::TemTableJournal::kHeldPending - 2 * kChunk);
        EXPECT_GE(fx.journalFile.Flushes, 1);
        EXPECT_EQ(dat.Data.size(), stored.size() + static_cast<std::size_t>(n) * kChunk);
        EXPECT_EQ(std::vector<std::uint8_t>(dat.Data.end() - kChunk, dat.Data.end()), chunk);
        break;
    }
}

// Stands between a log and a journaled file, counting writes; with hide it
// does not say that the file holds its writes, so the log gathers its runs
// as for a plain file. With taking, a block handed over whole goes to the
// file as it is (counted when the file keeps it), and a new run starts in
// the memory the file kept from an earlier one (counted when it does);
// without, it is written as a copy.
class TLogTarget : public ember::TAbstractFile {
public:
    TLogTarget(ember::TAbstractFile* view, bool hide, bool taking = false)
        : TAbstractFile(nullptr, view->FileName(), false, false), view_(view), hide_(hide), taking_(taking) {}
    int Writes = 0;
    int Taken = 0;
    int Reused = 0;
    std::int32_t WriteTaking(rtl::TLargeBuffer& block) override {
        if (!taking_) return TAbstractFile::WriteTaking(block);
        const std::uint8_t* before = block.Data();
        const std::int32_t n = view_->WriteTaking(block);
        if (n > 0 && block.Data() != before) ++Taken;
        return n;
    }
    void TakeKept(rtl::TLargeBuffer& block) override {
        if (!taking_) return;
        const std::size_t before = block.Capacity();
        view_->TakeKept(block);
        if (block.Capacity() > before) ++Reused;
    }
    void SetSize(std::int32_t n) override { view_->SetSize(n); }
    std::int32_t GetSize() override { return view_->GetSize(); }
    void Close() override {}
    void Flush() override {}
    void Open(bool) override {}
    std::int32_t Read(void* buffer, std::int32_t count) override { return view_->Read(buffer, count); }
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin) override { return view_->Seek(offset, origin); }
    std::int32_t Write(const void* buffer, std::int32_t count) override {
        ++Writes;
        return view_->Write(buffer, count);
    }
    void ExpectWrites(std::int64_t start, std::int64_t end) override { view_->ExpectWrites(start, end); }
    bool HoldsWrites() const override { return !hide_ && view_->HoldsWrites(); }

private:
    ember::TAbstractFile* view_;
    bool hide_;
    bool taking_;
};

// A log flush hands a journaled file each piece as it comes instead of
// gathering runs first. Played against the gathered flush on the same log
// (appended records, rewritten ones, BLOB runs, a header written after each
// flush, two commits), it leaves the same reads, the same stored files, the
// same journals and the same writes at each commit.
TEST(TableJournal, LogFlushPieceByPieceGivesWhatAGatheredFlushGives) {
    enginetest::EnvironmentGuard env;
    constexpr std::int32_t kHeader = 2687, kRecord = 1586, kStored = 40, kBlock = 512;
    std::mt19937 seedRng(11);
    std::vector<std::uint8_t> storedDat(kHeader + kStored * kRecord), storedBdf(20 * kBlock);
    for (auto& b : storedDat) b = static_cast<std::uint8_t>(seedRng());
    for (auto& b : storedBdf) b = static_cast<std::uint8_t>(seedRng());
    struct Outcome {
        std::vector<std::vector<std::uint8_t>> reads, files, journals;
        std::vector<TTestFile::WriteCall> datWrites, bdfWrites;
        int logWrites = 0;
    };
    auto run = [&](bool gathered) {
        std::mt19937 rng(3);
        JournalFixture fx;
        TTestFile dat, bdf;
        dat.Data = storedDat;
        bdf.Data = storedBdf;
        TLogTarget datView(fx.journal.Attach(&dat, ember::emJournalDat), gathered);
        TLogTarget bdfView(fx.journal.Attach(&bdf, ember::emJournalBdf), gathered);
        ember::TemBufferLogArray log(&datView, &bdfView, kBlock, kHeader, 0);
        std::int32_t records = kStored, nextBlock = 20;
        Outcome o;
        for (int commit = 0; commit < 2; ++commit) {
            for (int flush = 0; flush < 2; ++flush) {
                for (int e = 0; e < 900; ++e) {
                    const unsigned kind = rng() % 10;
                    if (kind < 8) {
                        const std::int32_t id = kind < 6 ? records++ : static_cast<std::int32_t>(rng() % records);
                        std::vector<std::uint8_t> image(kRecord);
                        for (auto& b : image) b = static_cast<std::uint8_t>(rng());
                        log.AddEntry(ember::emLogRecord, image.data(), kRecord, id, 0, {}, 0);
                        continue;
                    }
                    std::vector<ember::BLOBPartType> runs;
                    const auto count = static_cast<std::int32_t>(1 + rng() % 3);
                    std::int32_t blocks = 0;
                    for (std::int32_t k = 0; k < count; ++k) {
                        const auto n = static_cast<std::int32_t>(1 + rng() % 4);
                        if (rng() % 4 == 0) nextBlock += 2;
                        runs.push_back({rng() % 5 == 0 ? static_cast<std::int32_t>(rng() % 20) : nextBlock, n});
                        if (runs.back().FirstBlock == nextBlock) nextBlock += n;
                        blocks += n;
                    }
                    std::vector<std::uint8_t> data(static_cast<std::size_t>(blocks) * kBlock);
                    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
                    log.AddEntry(ember::emLogBLOB, std::move(data), -1, 0, runs, count);
                }
                log.FlushBuffers();
                std::vector<std::uint8_t> header(kHeader);
                for (auto& b : header) b = static_cast<std::uint8_t>(rng());
                datView.Seek(0, 0);
                datView.WriteBuffer(header.data(), kHeader);
            }
            o.reads.push_back(ReadAll(datView));
            o.reads.push_back(ReadAll(bdfView));
            fx.journal.Commit();
            o.files.push_back(dat.Data);
            o.files.push_back(bdf.Data);
        }
        o.journals = fx.journalFile.Images;
        o.datWrites = dat.Writes;
        o.bdfWrites = bdf.Writes;
        o.logWrites = datView.Writes + bdfView.Writes;
        return o;
    };
    const Outcome gathered = run(true), direct = run(false);
    EXPECT_EQ(direct.reads, gathered.reads);
    EXPECT_EQ(direct.files, gathered.files);
    ASSERT_EQ(gathered.journals.size(), 2u);
    EXPECT_EQ(Normalized(direct.journals), Normalized(gathered.journals));
    EXPECT_EQ(direct.datWrites, gathered.datWrites);
    EXPECT_EQ(direct.bdfWrites, gathered.bdfWrites);
    // The pieces did go one by one.
    EXPECT_GT(direct.logWrites, gathered.logWrites * 3 / 2);
}

// A log of appended records hands its run buffer to the journaled file
// whole. Played against copying the same run in (the file never taking a
// block), through runs taken over, runs broken by a rewrite, runs cut back
// and continued, runs that touch a change still pending (which the file
// copies in), single rewritten records, spills and commits, it leaves the
// same reads, the same stored files, the same journals and the same writes.
TEST(TableJournal, RunsTakenOverGiveWhatCopiedRunsGive) {
    enginetest::EnvironmentGuard env;
    constexpr std::int32_t kHeader = 2687, kRecord = 1586, kStored = 30;
    std::mt19937 seedRng(5);
    std::vector<std::uint8_t> storedDat(kHeader + kStored * kRecord);
    for (auto& b : storedDat) b = static_cast<std::uint8_t>(seedRng());
    enum Batch { Appended, Broken, CutBack, Touching, Single, Unsaved };
    struct Step {
        Batch What;
        std::int32_t Records;
        char Then;  // 's' spill, 'c' commit, '-' nothing
    };
    const Step steps[] = {{Appended, 400, 's'}, {Appended, 300, '-'}, {Unsaved, 200, 'c'}, {Broken, 300, 's'},
                          {CutBack, 400, 's'},  {Touching, 90, 'c'},   {Single, 1, 's'},    {Appended, 800, 's'},
                          {Appended, 10, 'c'},  {Single, 1, 'c'}};
    struct Outcome {
        std::vector<std::vector<std::uint8_t>> reads, files, journals;
        std::vector<TTestFile::WriteCall> datWrites;
        int taken = 0;
        int reused = 0;
    };
    auto run = [&](bool taking) {
        std::mt19937 rng(9);
        JournalFixture fx;
        TTestFile dat;
        dat.Data = storedDat;
        ember::TAbstractFile* view = fx.journal.Attach(&dat, ember::emJournalDat);
        TLogTarget target(view, false, taking);
        ember::TemBufferLogArray log(&target, nullptr, 0, kHeader, 0);
        std::int32_t records = kStored;
        auto image = [&] {
            std::vector<std::uint8_t> bytes(kRecord);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
            return bytes;
        };
        auto add = [&](std::int32_t id) { log.AddEntry(ember::emLogRecord, image().data(), kRecord, id, 0, {}, 0); };
        Outcome o;
        for (const Step& step : steps) {
            if (step.What == Touching) {
                // The record in front of the run is changed straight in the file first.
                view->Seek(kHeader + (records - 1) * kRecord, 0);
                view->WriteBuffer(image().data(), kRecord);
            }
            if (step.What == Single) add(static_cast<std::int32_t>(rng() % static_cast<unsigned>(records)));
            for (std::int32_t k = 0; k < step.Records && step.What != Single; ++k) add(records++);
            if (step.What == Broken) add(3);
            if (step.What == CutBack) {
                log.SetSize(log.Count - 120);
                records -= 120;
                for (std::int32_t k = 0; k < 50; ++k) add(records++);
            }
            log.FlushBuffers();
            std::vector<std::uint8_t> header(kHeader);
            for (auto& b : header) b = static_cast<std::uint8_t>(rng());
            view->Seek(0, 0);
            view->WriteBuffer(header.data(), kHeader);
            o.reads.push_back(ReadAll(*view));
            if (step.Then == 's') fx.journal.Spill();
            if (step.Then == 'c') fx.journal.Commit();
            o.files.push_back(dat.Data);
        }
        o.journals = fx.journalFile.Images;
        o.datWrites = dat.Writes;
        o.taken = target.Taken;
        o.reused = target.Reused;
        return o;
    };
    const Outcome copied = run(false), taken = run(true);
    EXPECT_EQ(taken.reads, copied.reads);
    EXPECT_EQ(taken.files, copied.files);
    EXPECT_EQ(Normalized(taken.journals), Normalized(copied.journals));
    EXPECT_EQ(taken.datWrites, copied.datWrites);
    // Taken over: the large appended runs and the one continued after its
    // cut; not the broken run, nor those that touch a pending change (the
    // unsaved batch's and the touching one), nor the runs of a few records
    // in far more room (the single records, the ten appended).
    EXPECT_EQ(copied.taken, 0);
    EXPECT_EQ(taken.taken, 4);
    // The run after the first spill fills the memory that spill left, not
    // fresh memory (the later runs keep the memory the file hands back).
    EXPECT_EQ(taken.reused, 1);
}

// Records scattered through a file (every tenth one rewritten, as an update
// of a tenth of a table does, with a stretch left alone), a header, a cut
// and records written past the cut with gaps: the commit leaves exactly the
// bytes of the plain writes, the nearby regions the file keeps gathered into
// a few calls of at most a megabyte. A commit stopped at any of its writes
// to the file leaves a journal that brings the old bytes back.
TEST(TableJournal, ScatteredRegionsGoOutGatheredAndRollBack) {
    constexpr std::int64_t kHeader = 2687, kRecord = 1586, kRecords = 1600;
    std::mt19937 rng(11);
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(kHeader + kRecord * kRecords));
    for (auto& b : stored) b = static_cast<std::uint8_t>(rng());
    struct Write {
        std::int64_t at;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Write> writes;
    auto add = [&](std::int64_t at, std::int64_t n) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        writes.push_back({at, std::move(bytes)});
    };
    for (std::int64_t k = 3; k < 1400; k += 10)
        if (k < 700 || k > 760) add(kHeader + k * kRecord, kRecord);
    add(0, kHeader);
    constexpr std::int64_t kCut = kHeader + 1500 * kRecord;
    for (std::int64_t k = 1520; k < 1540; k += 4) add(kHeader + k * kRecord, kRecord);

    // The plain writes, one region at a time.
    std::vector<std::uint8_t> expected = stored;
    expected.resize(static_cast<std::size_t>(kCut));
    for (const Write& w : writes) {
        if (w.at + std::ssize(w.bytes) > std::ssize(expected)) expected.resize(static_cast<std::size_t>(w.at) + w.bytes.size(), 0);
        std::copy(w.bytes.begin(), w.bytes.end(), expected.begin() + w.at);
    }

    struct Run {
        std::unique_ptr<JournalFixture> fx = std::make_unique<JournalFixture>();
        TTestFile inner;
    };
    auto start = [&](Run& run) {
        run.inner.Data = stored;
        ember::TAbstractFile* view = run.fx->journal.Attach(&run.inner, ember::emJournalDat);
        view->SetSize(static_cast<std::int32_t>(kCut));
        for (const Write& w : writes) {
            ASSERT_EQ(view->Seek(static_cast<std::int32_t>(w.at), 0), w.at);
            ASSERT_EQ(view->Write(w.bytes.data(), static_cast<std::int32_t>(w.bytes.size())), std::ssize(w.bytes));
        }
        ASSERT_EQ(ReadAll(*view), expected);
    };

    Run clean;
    start(clean);
    clean.fx->journal.Commit();
    EXPECT_EQ(clean.inner.Data, expected);
    const auto writeCalls = static_cast<std::int32_t>(clean.inner.Writes.size());
    // Below the cut a few calls of at most a megabyte; past it the records go
    // out one by one: the bytes between them are not the file's own.
    std::int32_t belowCut = 0, pastCut = 0;
    for (const auto& w : clean.inner.Writes) {
        EXPECT_LE(w.Size, 1 << 20);
        if (w.Offset < kCut) {
            ++belowCut;
        } else {
            ++pastCut;
            EXPECT_EQ(w.Size, kRecord);
        }
    }
    EXPECT_LE(belowCut, 4) << "for " << writes.size() << " regions";
    EXPECT_EQ(pastCut, 5);

    for (std::int32_t n = 0; n < writeCalls; ++n) {
        SCOPED_TRACE(n);
        Run run;
        start(run);
        run.inner.WritesBeforeFailure = n;
        EXPECT_THROW(run.fx->journal.Commit(), rtl::Exception);
        ASSERT_TRUE(HoldsRecords(run.fx->journalFile.Data));
        run.inner.WritesBeforeFailure = -1;
        ember::TemJournalStore store = run.fx->Store(false);
        store.Open = [&run](const std::string& name, bool) -> ember::TAbstractFile* {
            return name == "t.$jr" ? static_cast<ember::TAbstractFile*>(&run.fx->journalFile) : &run.inner;
        };
        ember::emRecoverTableJournal("t.$jr", store, [](std::uint8_t) { return std::string("t.dat"); }, false);
        EXPECT_EQ(run.inner.Data, stored);
        EXPECT_FALSE(HoldsRecords(run.fx->journalFile.Data));
    }
}

// A file written anew from a cut on (an index file saved again: cut to
// nothing, then every byte written) is overwritten in place and given its
// size at the end, never cut first; a cut the writes leave a hole behind
// still comes first. Either way the file ends with the bytes of the plain
// writes, the journal holds the before-images of all the commit replaced or
// cut off, and a commit stopped at any of its writes rolls back to the old
// bytes.
TEST(TableJournal, AFileWrittenAnewFromACutIsNotCutFirst) {
    constexpr std::int32_t kOld = 9000;
    struct Case {
        const char* what;
        std::int32_t cut;
        std::vector<std::pair<std::int32_t, std::int32_t>> writes;  // offset, length
        bool cutFirst;
    };
    const Case cases[] = {
        {"saved anew, same size", 0, {{0, kOld}}, false},
        {"saved anew, shorter", 0, {{0, 6000}}, false},
        {"saved anew, longer, back to front", 0, {{5000, 7000}, {0, 5000}}, false},
        {"cut in the middle, written again from there", 4000, {{4000, 5000}, {100, 50}}, false},
        {"only made shorter", 6000, {{10, 20}}, false},
        {"saved anew with a hole", 0, {{0, 3000}, {3500, 5500}}, true},
        {"written again from past the cut", 4000, {{4100, 6000}}, true},
    };
    // The smallest size the stored file had at any time.
    struct TSizedFile : TTestFile {
        std::int32_t Smallest = kOld;
        void SetSize(std::int32_t newSize) override {
            Smallest = std::min(Smallest, newSize);
            TTestFile::SetSize(newSize);
        }
    };
    std::mt19937 rng(13);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> stored(kOld);
        for (auto& b : stored) b = static_cast<std::uint8_t>(rng());
        std::vector<std::vector<std::uint8_t>> bytes;
        std::vector<std::uint8_t> expected(stored.begin(), stored.begin() + c.cut);
        std::vector<bool> written;
        for (const auto& [at, n] : c.writes) {
            bytes.emplace_back(static_cast<std::size_t>(n));
            for (auto& b : bytes.back()) b = static_cast<std::uint8_t>(rng());
            if (std::ssize(expected) < at + n) expected.resize(static_cast<std::size_t>(at + n), 0);
            std::copy(bytes.back().begin(), bytes.back().end(), expected.begin() + at);
            if (std::ssize(written) < at + n) written.resize(static_cast<std::size_t>(at + n), false);
            std::fill(written.begin() + at, written.begin() + at + n, true);
        }
        struct Run {
            JournalFixture fx;
            TSizedFile inner;
        };
        auto start = [&](Run& run) {
            run.inner.Data = stored;
            ember::TAbstractFile* view = run.fx.journal.Attach(&run.inner, ember::emJournalIdx);
            view->SetSize(c.cut);
            for (std::size_t k = 0; k < c.writes.size(); ++k) {
                ASSERT_EQ(view->Seek(c.writes[k].first, 0), c.writes[k].first);
                ASSERT_EQ(view->Write(bytes[k].data(), c.writes[k].second), c.writes[k].second);
            }
            ASSERT_EQ(ReadAll(*view), expected);
        };

        Run clean;
        start(clean);
        clean.fx.journal.Commit();
        EXPECT_EQ(clean.inner.Data, expected);
        EXPECT_EQ(Normalized(clean.fx.journalFile.LastImage),
                  ExpectedJournal(stored, written, static_cast<std::size_t>(c.cut), ember::emJournalIdx));
        EXPECT_EQ(clean.inner.Smallest, c.cutFirst ? c.cut : std::min(kOld, static_cast<std::int32_t>(expected.size())));

        const auto writeCalls = static_cast<std::int32_t>(clean.inner.Writes.size());
        for (std::int32_t n = 0; n < writeCalls; ++n) {
            SCOPED_TRACE(n);
            Run run;
            start(run);
            run.inner.WritesBeforeFailure = n;
            EXPECT_THROW(run.fx.journal.Commit(), rtl::Exception);
            run.inner.WritesBeforeFailure = -1;
            ember::TemJournalStore store = run.fx.Store(false);
            store.Open = [&run](const std::string& name, bool) -> ember::TAbstractFile* {
                return name == "t.$jr" ? static_cast<ember::TAbstractFile*>(&run.fx.journalFile) : &run.inner;
            };
            ember::emRecoverTableJournal("t.$jr", store, [](std::uint8_t) { return std::string("t.idx"); }, false);
            EXPECT_EQ(run.inner.Data, stored);
        }
    }
}

}  // namespace
