#include "engine/ETblBufferLog.h"

#include "engine/ETblRecordCache.h"
#include "engine/EngineTestDoubles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <utility>
#include <string>
#include <vector>

namespace {

using ember::BLOBPartType;
using ember::emLogBLOB;
using ember::emLogRecord;
using ember::TemBufferLogArray;
using enginetest::MessageOf;
using enginetest::TTestFile;

std::vector<std::uint8_t> Bytes(std::int32_t size, std::uint8_t first) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(size));
    std::iota(v.begin(), v.end(), first);
    return v;
}

class BufferLogTest : public ::testing::Test {
protected:
    enginetest::EnvironmentGuard env;
    TTestFile dat;
    TTestFile bdf;
};

TEST_F(BufferLogTest, WritesEveryEntryInLogOrderAtItsPosition) {
    TemBufferLogArray log(&dat, &bdf, 512, 1000, 0);
    auto first = Bytes(300, 1);
    auto second = Bytes(300, 2);
    auto other = Bytes(300, 3);
    log.AddEntry(emLogRecord, first.data(), 300, 5, 0, {}, 0);
    const BLOBPartType runs[] = {{7, 2}, {20, 1}, {99, 9}};
    auto blob = Bytes(1536, 4);
    log.AddEntry(emLogBLOB, std::vector<std::uint8_t>(blob), -1, 0, runs, 2);
    log.AddEntry(emLogRecord, other.data(), 300, 6, 0, {}, 0);
    log.AddEntry(emLogRecord, second.data(), 300, 5, 0, {}, 0);
    // The log keeps its own copy.
    first.assign(first.size(), 0xEE);

    const std::uint8_t* image = nullptr;
    std::int32_t size = 0;
    ASSERT_TRUE(log.FindRecordBuffer(5, image, size));
    EXPECT_EQ(std::vector<std::uint8_t>(image, image + size), second);
    EXPECT_FALSE(log.FindRecordBuffer(7, image, size));
    EXPECT_EQ(log.Buffers.TotalBytes, 3 * 300 + 1536);

    log.FlushBuffers();
    using W = TTestFile::WriteCall;
    EXPECT_EQ(dat.Writes, (std::vector<W>{{2500, 300}, {2800, 300}, {2500, 300}}));
    EXPECT_EQ(bdf.Writes, (std::vector<W>{{3584, 1024}, {10240, 512}}));
    EXPECT_EQ(dat.Bytes(2500, 300), Bytes(300, 2));
    EXPECT_EQ(dat.Bytes(2800, 300), Bytes(300, 3));
    EXPECT_EQ(bdf.Bytes(3584, 1024), std::vector<std::uint8_t>(blob.begin(), blob.begin() + 1024));
    EXPECT_EQ(bdf.Bytes(10240, 512), std::vector<std::uint8_t>(blob.begin() + 1024, blob.end()));

    EXPECT_EQ(log.Count, 0);
    EXPECT_EQ(log.Buffers.Count, 0);
    EXPECT_EQ(log.Buffers.TotalBytes, 0);
    EXPECT_FALSE(log.FindRecordBuffer(5, image, size));
    // Flushing an empty log writes nothing.
    log.FlushBuffers();
    EXPECT_EQ(dat.Writes.size(), 3u);
}

// A changed record goes to the file as the pieces that differ from its
// image before (pieces closer than 32 bytes joined, more than four pieces
// written as one from the first change to the last), while the log keeps
// and finds the whole new image; the file then holds exactly the new image.
// A changed record that starts the log's run writes its changed bytes while
// it is alone there and goes out whole with the run once another record
// follows it; a dropped change takes its pieces along.
TEST_F(BufferLogTest, AChangedRecordWritesOnlyTheBytesThatDiffer) {
    constexpr std::int32_t kSize = 400, kHeader = 100;
    using W = TTestFile::WriteCall;
    struct Case {
        const char* Name;
        std::vector<std::int32_t> Changed;  // offsets of the bytes that change
        std::vector<W> Writes;              // record 3's writes, offsets in the record
    };
    const Case cases[] = {
        {"one byte", {10}, {{10, 1}}},
        {"first and last bytes", {0, 399}, {{0, 1}, {399, 1}}},
        {"a gap of 31 equal bytes joins", {50, 82}, {{50, 33}}},
        {"a gap of 32 equal bytes parts", {50, 83}, {{50, 1}, {83, 1}}},
        {"a run and a field far off", {0, 1, 2, 3, 300, 301}, {{0, 4}, {300, 2}}},
        {"five pieces: one from first to last", {0, 100, 200, 300, 399}, {{0, 400}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestFile rec;
        TemBufferLogArray log(&rec, nullptr, 0, kHeader, 0);
        const auto before = Bytes(kSize, 7);
        std::vector<std::uint8_t> other = Bytes(kSize, 9);
        // The stored records 0..4, then record 1 changed whole (so that the
        // change below does not start a run).
        for (std::int32_t id = 0; id < 5; ++id) log.AddEntry(emLogRecord, before.data(), kSize, id, 0, {}, 0);
        log.FlushBuffers();
        log.AddEntry(emLogRecord, other.data(), kSize, 1, 0, {}, 0);
        rec.Writes.clear();
        auto after = before;
        for (const std::int32_t k : c.Changed) after[static_cast<std::size_t>(k)] ^= 0xFF;
        log.AddRecordChange(before.data(), after.data(), kSize, 3);
        const std::uint8_t* found = nullptr;
        std::int32_t size = 0;
        ASSERT_TRUE(log.FindRecordBuffer(3, found, size));
        ASSERT_EQ(size, kSize);
        EXPECT_EQ(std::vector<std::uint8_t>(found, found + size), after);
        // What the entries change, for a writer of the page around them:
        // the pieces, and the whole of a record changed whole.
        std::map<std::int64_t, std::int64_t> changed, pieces;
        log.RecordChanges(3, kSize, 5000, changed);
        for (const W& w : c.Writes) pieces[5000 + w.Offset] = 5000 + w.Offset + w.Size;
        EXPECT_EQ(changed, pieces);
        changed.clear();
        log.RecordChanges(1, kSize, 0, changed);
        EXPECT_EQ(changed, (std::map<std::int64_t, std::int64_t>{{0, kSize}}));
        log.FlushBuffers();
        std::vector<W> expected{{kHeader + kSize, kSize}};
        for (const W& w : c.Writes) expected.push_back({kHeader + 3 * kSize + w.Offset, w.Size});
        EXPECT_EQ(rec.Writes, expected);
        EXPECT_EQ(rec.Bytes(kHeader + 3 * kSize, kSize), after);
        EXPECT_EQ(rec.Bytes(kHeader + kSize, kSize), other);
    }

    // The first entry of a log starts the run. A changed record alone in
    // the log writes one piece, from its first changed byte to its last;
    // followed in the run by the next record, it goes out whole with it.
    struct RunCase {
        const char* Name;
        std::vector<std::int32_t> Changed;
        bool Followed;
        std::vector<W> Writes;
    };
    const RunCase runCases[] = {
        {"alone, one byte", {5}, false, {{kHeader + 2 * kSize + 5, 1}}},
        {"alone, first and last bytes", {0, 399}, false, {{kHeader + 2 * kSize, kSize}}},
        {"alone, two fields far apart", {70, 71, 300}, false, {{kHeader + 2 * kSize + 70, 231}}},
        {"alone, nothing", {}, false, {}},
        {"followed by the next record", {5}, true, {{kHeader + 2 * kSize, 2 * kSize}}},
    };
    const auto before = Bytes(kSize, 7);
    for (const RunCase& c : runCases) {
        SCOPED_TRACE(c.Name);
        TTestFile rec;
        TemBufferLogArray log(&rec, nullptr, 0, kHeader, 0);
        for (std::int32_t id = 0; id < 5; ++id) log.AddEntry(emLogRecord, before.data(), kSize, id, 0, {}, 0);
        log.FlushBuffers();
        rec.Writes.clear();
        auto after = before;
        for (const std::int32_t k : c.Changed) after[static_cast<std::size_t>(k)] ^= 0xFF;
        log.AddRecordChange(before.data(), after.data(), kSize, 2);
        if (c.Followed) log.AddRecordChange(before.data(), after.data(), kSize, 3);
        std::map<std::int64_t, std::int64_t> changed, pieces;
        log.RecordChanges(2, kSize, kHeader + 2 * kSize, changed);
        if (c.Followed) {
            pieces[kHeader + 2 * kSize] = kHeader + 3 * kSize;
        } else {
            for (const W& w : c.Writes) pieces[w.Offset] = w.Offset + w.Size;
        }
        EXPECT_EQ(changed, pieces);
        log.FlushBuffers();
        EXPECT_EQ(rec.Writes, c.Writes);
        EXPECT_EQ(rec.Bytes(kHeader + 2 * kSize, kSize), after);
        if (c.Followed) {
            EXPECT_EQ(rec.Bytes(kHeader + 3 * kSize, kSize), after);
        }
    }

    TTestFile rec;
    TemBufferLogArray log(&rec, nullptr, 0, kHeader, 0);
    auto after = before;
    after[5] ^= 0xFF;
    // Dropped changes write nothing, and the next change its own pieces.
    log.AddEntry(emLogRecord, before.data(), kSize, 0, 0, {}, 0);
    log.AddRecordChange(before.data(), after.data(), kSize, 2);
    log.AddRecordChange(before.data(), after.data(), kSize, 3);
    log.SetSize(1);
    auto third = before;
    third[200] ^= 0xFF;
    log.AddRecordChange(before.data(), third.data(), kSize, 4);
    // A record changed twice: what both change.
    auto fourth = third;
    fourth[7] ^= 0xFF;
    log.AddRecordChange(third.data(), fourth.data(), kSize, 4);
    std::map<std::int64_t, std::int64_t> changed;
    log.RecordChanges(4, kSize, 0, changed);
    EXPECT_EQ(changed, (std::map<std::int64_t, std::int64_t>{{7, 8}, {200, 201}}));
    log.FlushBuffers();
    EXPECT_EQ(rec.Writes, (std::vector<W>{{kHeader, kSize}, {kHeader + 4 * kSize + 200, 1}, {kHeader + 4 * kSize + 7, 1}}));
}

// A flush announces the range its records cover when they cover it without
// gaps (appended records, in any order, some rewritten), and nothing when
// they leave gaps; a BLOB run is announced to the BLOB file alike.
TEST_F(BufferLogTest, AFlushAnnouncesTheRangeItsRecordsCover) {
    using Range = std::pair<std::int64_t, std::int64_t>;
    struct Case {
        const char* what;
        std::vector<std::int32_t> ids;
        std::vector<Range> expected;
    };
    const Case cases[] = {
        {"appended", {10, 11, 12, 13}, {{1000 + 10 * 100, 1000 + 14 * 100}}},
        {"appended out of order, one rewritten", {13, 10, 12, 11, 12}, {{1000 + 10 * 100, 1000 + 14 * 100}}},
        {"a gap", {0, 1, 2, 5}, {}},
        {"scattered", {0, 500, 9000}, {}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        TTestFile rec, blob;
        TemBufferLogArray log(&rec, &blob, 512, 1000, 0);
        const auto image = Bytes(100, 7);
        for (const std::int32_t id : c.ids) log.AddEntry(emLogRecord, image.data(), 100, id, 0, {}, 0);
        const BLOBPartType runs[] = {{3, 4}};
        log.AddEntry(emLogBLOB, Bytes(2048, 1), -1, 0, runs, 1);
        log.FlushBuffers();
        EXPECT_EQ(rec.Expected, c.expected) << c.what;
        EXPECT_EQ(blob.Expected, (std::vector<Range>{{3 * 512, 7 * 512}})) << c.what;
    }
}

TEST_F(BufferLogTest, FindsTheNewestImageAmongManyEntries) {
    TemBufferLogArray log(&dat, nullptr, 0, 0, 0);
    for (std::int32_t i = 0; i < 5000; ++i) {
        std::int32_t value = i;
        log.AddEntry(emLogRecord, &value, 4, i % 97, 0, {}, 0);
    }
    for (std::int32_t r = 0; r < 97; ++r) {
        const std::uint8_t* image = nullptr;
        std::int32_t size = 0;
        ASSERT_TRUE(log.FindRecordBuffer(r, image, size));
        std::int32_t value = 0;
        std::memcpy(&value, image, 4);
        EXPECT_EQ(value % 97, r);
        EXPECT_GT(value + 97, 4999) << "not the newest image of " << r;
    }
}

TEST_F(BufferLogTest, FlushIfNeededLimits) {
    const std::vector<std::uint8_t> image(100, 7);
    struct Case {
        const char* Name;
        std::int32_t Entries;
        std::uint32_t Age;
        std::int32_t MaxBytes;
        bool Flushes;
    };
    const Case cases[] = {
        {"empty log", 0, 5000, 1, false},
        {"young and small", 9999, 1000, 1 << 30, false},
        {"entry limit", 10000, 0, 1 << 30, true},
        {"oldest entry older than a second", 1, 1001, 1 << 30, true},
        {"byte limit", 3, 0, 300, true},
        {"below the byte limit", 2, 0, 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestFile file;
        TemBufferLogArray log(&file, nullptr, 0, 0, 0);
        log.MaxBytes = c.MaxBytes;
        for (std::int32_t i = 0; i < c.Entries; ++i) log.AddEntry(emLogRecord, image.data(), 100, i, 0, {}, 0);
        enginetest::TestClock::Now += c.Age;
        EXPECT_EQ(log.FlushIfNeeded(), c.Flushes);
        EXPECT_EQ(log.Count, c.Flushes ? 0 : c.Entries);
        EXPECT_EQ(file.Data.size(), c.Flushes ? static_cast<std::size_t>(c.Entries) * 100u : 0u);
        enginetest::TestClock::Now = 1000000;
    }
}

// A record file that holds its writes keeps a copy of each: the log writes
// out its copies of changed records once they reach kHeldCopyBytes, not the
// run of appended records (which the file takes whole), and a file that
// writes at once gets them when the other limits say.
TEST_F(BufferLogTest, CopiesThatTheFileHoldsTooAreWrittenOutOnceTheyReachTheirBound) {
    constexpr std::int32_t kSize = 4096;
    constexpr auto kCopies = static_cast<std::int32_t>(TemBufferLogArray::kHeldCopyBytes / kSize);
    struct Case {
        const char* Name;
        bool Holds;
        bool Appended;
        bool Flushes;
    };
    const Case cases[] = {
        {"changed records, a file that holds them", true, false, true},
        {"changed records, a file that writes them", false, false, false},
        {"appended records, a file that holds them", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestFile file;
        file.Holds = c.Holds;
        TemBufferLogArray log(&file, nullptr, 0, 0, 0);
        log.MaxBytes = 1 << 30;
        // The first entry starts the run either way; kCopies more follow.
        for (std::int32_t i = 0; i <= kCopies; ++i) {
            const auto image = Bytes(kSize, static_cast<std::uint8_t>(i));
            const std::int32_t id = c.Appended ? i : 3 * i;
            log.AddEntry(emLogRecord, image.data(), kSize, id, 0, {}, 0);
            ASSERT_EQ(log.FlushIfNeeded(), c.Flushes && i == kCopies) << i;
        }
        EXPECT_EQ(log.Count, c.Flushes ? 0 : kCopies + 1);
        if (!c.Flushes) continue;
        for (const std::int32_t i : {0, 1, kCopies})
            EXPECT_EQ(file.Bytes(std::int64_t{3} * i * kSize, kSize), Bytes(kSize, static_cast<std::uint8_t>(i))) << i;
    }
}

// The flush gathers entries that continue each other into one write. Played
// against writing every piece on its own (in log order, at its place), it
// must leave the same bytes and write the same positions in the same order.
TEST_F(BufferLogTest, GatheredFlushWritesWhatPieceByPieceWritingWould) {
    struct Piece {
        bool BLOB;
        std::int64_t Position;
        std::vector<std::uint8_t> Bytes;
    };
    // Positions written, as maximal runs of consecutive bytes, in order.
    using Segments = std::vector<std::pair<std::int64_t, std::int64_t>>;
    auto append = [](Segments& s, std::int64_t position, std::int64_t size) {
        if (size == 0) return;
        if (!s.empty() && s.back().first + s.back().second == position)
            s.back().second += size;
        else
            s.emplace_back(position, size);
    };
    struct Case {
        const char* Name;
        std::uint32_t Seed;
        std::int32_t RecordSize;
        std::int32_t Entries;
    };
    const Case cases[] = {
        {"small records, mixed entries", 1, 37, 600},
        {"records of 1 KB, more than one gathered write", 2, 1024, 2500},
        {"one-byte records", 3, 1, 300},
    };
    constexpr std::int32_t kHeader = 11;
    constexpr std::int32_t kBlock = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::mt19937 rng(c.Seed);
        TTestFile rec;
        TTestFile blob;
        TemBufferLogArray log(&rec, &blob, kBlock, kHeader, 0);
        std::vector<Piece> pieces;
        std::int32_t records = 0;
        std::int32_t nextBlock = 0;
        std::uint8_t fill = 0;
        for (std::int32_t e = 0; e < c.Entries; ++e) {
            const unsigned kind = rng() % 10;
            if (kind < 7 || records == 0) {
                // Mostly appends, sometimes an earlier record again.
                const std::int32_t id = (kind < 5 || records == 0) ? records++ : static_cast<std::int32_t>(rng() % records);
                std::vector<std::uint8_t> image(static_cast<std::size_t>(c.RecordSize));
                for (auto& b : image) b = fill++;
                log.AddEntry(emLogRecord, image.data(), c.RecordSize, id, 0, {}, 0);
                pieces.push_back({false, kHeader + std::int64_t{id} * c.RecordSize, image});
                continue;
            }
            // A BLOB of one to three runs, which mostly continue each other.
            std::vector<BLOBPartType> runs;
            const auto count = static_cast<std::int32_t>(1 + rng() % 3);
            std::int32_t total = 0;
            for (std::int32_t k = 0; k < count; ++k) {
                const auto blocks = static_cast<std::int32_t>(rng() % 4);  // an empty run now and then
                if (rng() % 4 == 0) nextBlock += 3;
                runs.push_back({nextBlock, blocks});
                nextBlock += blocks;
                total += blocks * kBlock;
            }
            std::vector<std::uint8_t> data(static_cast<std::size_t>(total));
            for (auto& b : data) b = fill++;
            std::int64_t offset = 0;
            for (const BLOBPartType& run : runs) {
                const std::int64_t size = std::int64_t{run.BlockCount} * kBlock;
                pieces.push_back({true, std::int64_t{run.FirstBlock} * kBlock,
                                  std::vector<std::uint8_t>(data.begin() + offset, data.begin() + offset + size)});
                offset += size;
            }
            log.AddEntry(emLogBLOB, std::move(data), -1, 0, runs, count);
        }
        log.FlushBuffers();

        std::vector<std::uint8_t> expected[2];
        Segments expectedSegments[2], writtenSegments[2];
        for (const Piece& p : pieces) {
            std::vector<std::uint8_t>& file = expected[p.BLOB ? 1 : 0];
            const auto end = static_cast<std::size_t>(p.Position) + p.Bytes.size();
            if (file.size() < end) file.resize(end);
            std::copy(p.Bytes.begin(), p.Bytes.end(), file.begin() + p.Position);
            append(expectedSegments[p.BLOB ? 1 : 0], p.Position, static_cast<std::int64_t>(p.Bytes.size()));
        }
        const TTestFile* files[2] = {&rec, &blob};
        for (int f = 0; f < 2; ++f) {
            for (const TTestFile::WriteCall& w : files[f]->Writes) {
                EXPECT_LE(w.Size, 1 << 20);
                append(writtenSegments[f], w.Offset, w.Size);
            }
            EXPECT_EQ(files[f]->Data, expected[f]);
            EXPECT_EQ(writtenSegments[f], expectedSegments[f]);
        }
        // Consecutive appends went out together, not one call per record.
        const auto recordPieces = std::count_if(pieces.begin(), pieces.end(), [](const Piece& p) { return !p.BLOB; });
        EXPECT_LT(static_cast<std::ptrdiff_t>(rec.Writes.size()), recordPieces * 3 / 4);
        // So did BLOB pieces that continue each other with records logged
        // between them (a record, then its value): one write per run of
        // consecutive pieces, all far below the limit of a write.
        EXPECT_EQ(blob.Writes.size(), expectedSegments[1].size());
    }
}

TEST_F(BufferLogTest, EntriesStayInPlaceThroughDropsAndFlushesAndWriteTheirBytes) {
    // Entries small enough to be packed together and entries kept whole;
    // some are dropped again (as an undone change drops them) and others
    // added in their room. Every logged image found is the newest one kept,
    // it does not move while later entries come, and each flush writes the
    // kept entries in order.
    struct Case {
        const char* Name;
        std::int32_t RecordSize;
        std::int32_t Entries;
    };
    const Case cases[] = {{"small records over several blocks", 3000, 1500}, {"records larger than a piece", 600000, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::mt19937 rng(7);
        TTestFile rec;
        TemBufferLogArray log(&rec, nullptr, 0, 0, 0);
        std::vector<std::uint8_t> file;
        for (int round = 0; round < 3; ++round) {
            std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> kept;  // entries in log order
            std::vector<const std::uint8_t*> seen;  // where each entry's image was found when added
            auto add = [&] {
                const auto id = static_cast<std::int32_t>(rng() % static_cast<unsigned>(c.Entries));
                std::vector<std::uint8_t> image(static_cast<std::size_t>(c.RecordSize));
                for (auto& b : image) b = static_cast<std::uint8_t>(rng());
                log.AddEntry(emLogRecord, image.data(), c.RecordSize, id, 0, {}, 0);
                const std::uint8_t* found = nullptr;
                std::int32_t size = 0;
                ASSERT_TRUE(log.FindRecordBuffer(id, found, size));
                seen.push_back(found);
                kept.emplace_back(id, std::move(image));
            };
            auto check = [&] {
                for (std::size_t k = 0; k < kept.size(); ++k) {
                    const std::uint8_t* found = nullptr;
                    std::int32_t size = 0;
                    ASSERT_TRUE(log.FindRecordBuffer(kept[k].first, found, size));
                    const bool newest = std::none_of(kept.begin() + static_cast<std::ptrdiff_t>(k) + 1, kept.end(),
                                                     [&](const auto& e) { return e.first == kept[k].first; });
                    if (!newest) continue;
                    ASSERT_EQ(found, seen[k]) << "entry " << k << " moved";
                    ASSERT_EQ(size, c.RecordSize);
                    ASSERT_EQ(0, std::memcmp(found, kept[k].second.data(), kept[k].second.size())) << "entry " << k;
                }
            };
            for (std::int32_t e = 0; e < c.Entries; ++e) add();
            check();
            const std::int32_t drop = 1 + static_cast<std::int32_t>(rng() % static_cast<unsigned>(c.Entries / 2 + 1));
            log.SetSize(log.Count - drop);
            kept.resize(kept.size() - static_cast<std::size_t>(drop));
            seen.resize(kept.size());
            check();
            for (std::int32_t e = 0; e < drop + 2; ++e) add();
            check();
            EXPECT_EQ(log.Buffers.TotalBytes, static_cast<std::int64_t>(kept.size()) * c.RecordSize);
            log.FlushBuffers();
            for (const auto& [id, image] : kept) {
                const auto at = static_cast<std::size_t>(id) * image.size();
                if (file.size() < at + image.size()) file.resize(at + image.size());
                std::copy(image.begin(), image.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
            }
            ASSERT_EQ(rec.Data, file) << "round " << round;
        }
    }
}

TEST_F(BufferLogTest, FindsTheNewestImageOfRecordsInAndAfterTheRun) {
    // Appended records (the run) found by their place, later entries (a
    // rewritten appended record, an older record, a BLOB) and drops that cut
    // into the run or behind it: every lookup agrees with a search of the
    // entries from the newest back, and every flush writes the same file.
    struct Case {
        const char* Name;
        std::uint32_t Seed;
        std::int32_t FirstId;  // where the appends start
        int RewritePercent;    // of the operations after the first appends
    };
    const Case cases[] = {
        {"appends, then a few rewrites", 11, 0, 10},
        {"appends past older records, many rewrites", 12, 40, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::mt19937 rng(c.Seed);
        TTestFile rec, blobs;
        constexpr std::int32_t kSize = 24;
        TemBufferLogArray log(&rec, &blobs, 512, 100, 0);
        std::vector<std::uint8_t> file;
        std::int32_t next = c.FirstId;  // the next appended record
        for (int round = 0; round < 4; ++round) {
            std::vector<std::pair<std::int32_t, std::vector<std::uint8_t>>> model;  // record entries, -1: a BLOB
            auto add = [&](std::int32_t id) {
                std::vector<std::uint8_t> image(kSize);
                for (auto& b : image) b = static_cast<std::uint8_t>(rng());
                log.AddEntry(emLogRecord, image.data(), kSize, id, 0, {}, 0);
                model.emplace_back(id, std::move(image));
            };
            auto check = [&] {
                for (std::int32_t id = 0; id < next + 2; ++id) {
                    const auto newest = std::find_if(model.rbegin(), model.rend(), [id](const auto& e) { return e.first == id; });
                    const std::uint8_t* found = nullptr;
                    std::int32_t size = 0;
                    ASSERT_EQ(log.FindRecordBuffer(id, found, size), newest != model.rend()) << id;
                    if (newest == model.rend()) continue;
                    ASSERT_EQ(size, kSize);
                    ASSERT_EQ(0, std::memcmp(found, newest->second.data(), kSize)) << id;
                }
            };
            const int appends = 20 + static_cast<int>(rng() % 40);
            for (int k = 0; k < appends; ++k) add(next++);
            check();
            for (int k = 0; k < 60; ++k) {
                const int pick = static_cast<int>(rng() % 100);
                if (pick < c.RewritePercent) {
                    add(static_cast<std::int32_t>(rng() % static_cast<unsigned>(next)));
                } else if (pick < c.RewritePercent + 5) {
                    const BLOBPartType runs[] = {{static_cast<std::int32_t>(rng() % 8), 1}};
                    log.AddEntry(emLogBLOB, Bytes(512, static_cast<std::uint8_t>(k)), -1, 0, runs, 1);
                    model.emplace_back(-1, std::vector<std::uint8_t>());
                } else if (pick < c.RewritePercent + 10 && log.Count > 1) {
                    // An undone change drops the newest entries, perhaps part of the run.
                    const auto drop = 1 + static_cast<std::int32_t>(rng() % static_cast<unsigned>(std::min(log.Count - 1, 15)));
                    log.SetSize(log.Count - drop);
                    model.resize(model.size() - static_cast<std::size_t>(drop));
                } else {
                    add(next++);
                }
                check();
            }
            log.FlushBuffers();
            for (const auto& [id, image] : model) {
                if (id < 0) continue;
                const auto at = 100 + static_cast<std::size_t>(id) * kSize;
                if (file.size() < at + kSize) file.resize(at + kSize);
                std::copy(image.begin(), image.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
            }
            ASSERT_EQ(std::vector<std::uint8_t>(rec.Data.begin() + 100, rec.Data.end()),
                      std::vector<std::uint8_t>(file.begin() + 100, file.end())) << "round " << round;
            std::int32_t size = 0;
            const std::uint8_t* found = nullptr;
            EXPECT_FALSE(log.FindRecordBuffer(c.FirstId, found, size));
        }
    }
}

TEST_F(BufferLogTest, ANewLogTakesTheArraysOfTheLastOneThatWentAndStartsEmpty) {
    // The table opened again fills memory its last log touched; nothing of
    // that log's entries shows in the new one.
    ember::emReleaseKeptLogMemory();
    const void* memory = nullptr;
    {
        TTestFile old;
        TemBufferLogArray first(&old, nullptr, 0, 0, 0);
        for (std::int32_t i = 0; i < 5000; ++i) first.AddEntry(emLogRecord, &i, 4, i, 0, {}, 0);
        first.AddEntry(emLogRecord, Bytes(4, 9).data(), 4, 7, 0, {}, 0);
        memory = first.Entries.data();
    }
    TemBufferLogArray next(&dat, nullptr, 0, 0, 0);
    EXPECT_EQ(next.Count, 0);
    EXPECT_EQ(next.Buffers.Count, 0);
    const std::uint8_t* image = nullptr;
    std::int32_t size = 0;
    for (const std::int32_t id : {0, 7, 4999}) EXPECT_FALSE(next.FindRecordBuffer(id, image, size)) << id;
    for (std::int32_t i = 0; i < 3; ++i) next.AddEntry(emLogRecord, Bytes(4, static_cast<std::uint8_t>(10 * i)).data(), 4, i, 0, {}, 0);
    EXPECT_EQ(static_cast<const void*>(next.Entries.data()), memory);
    ASSERT_TRUE(next.FindRecordBuffer(2, image, size));
    EXPECT_EQ(std::vector<std::uint8_t>(image, image + size), Bytes(4, 20));
    EXPECT_FALSE(next.FindRecordBuffer(7, image, size));
    next.FlushBuffers();
    EXPECT_EQ(dat.Data, (std::vector<std::uint8_t>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
    ember::emReleaseKeptLogMemory();
}

TEST_F(BufferLogTest, MemoryLimitIsATwentiethOfAvailableMemory) {
    enginetest::TestMemory::Available = 2000;
    EXPECT_EQ(TemBufferLogArray(&dat, nullptr, 0, 0, 0).MaxBytes, 101);
    enginetest::TestMemory::Available = 0xFFFFFFFFu;
    EXPECT_EQ(TemBufferLogArray(&dat, nullptr, 0, 0, 0).MaxBytes, 214748365);
}

// A write that fails or comes back short raises, and the whole log stays so
// that the next flush writes every entry again.
TEST_F(BufferLogTest, FailedWritesRaiseAndKeepTheLog) {
    struct Case {
        const char* Name;
        bool FailBLOB;
        bool Short;
        const char* Message;
    };
    const Case cases[] = {
        {"record write fails", false, false,
         "TemBufferLogArray.FlushBuffers - error writing data to record file, xx = -1, bc = 100"},
        {"record write short", false, true,
         "TemBufferLogArray.FlushBuffers - error writing data to record file, xx = 50, bc = 100"},
        {"blob write fails", true, false,
         "TemBufferLogArray.FlushBuffers - error writing data to blob file, xx = -1, bc = 512"},
        {"blob write short", true, true,
         "TemBufferLogArray.FlushBuffers - error writing data to blob file, xx = 256, bc = 512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestFile rec;
        TTestFile blob;
        TemBufferLogArray log(&rec, &blob, 512, 0, 0);
        const BLOBPartType run[] = {{1, 1}};
        for (std::int32_t i = 0; i < 3; ++i) {
            auto image = Bytes(100, static_cast<std::uint8_t>(i));
            log.AddEntry(emLogRecord, image.data(), 100, i, 0, {}, 0);
            log.AddEntry(emLogBLOB, Bytes(512, static_cast<std::uint8_t>(i)), -1, 0, run, 1);
        }
        TTestFile& failing = c.FailBLOB ? blob : rec;
        failing.WritesBeforeFailure = 1;
        failing.ShortWrites = c.Short;

        EXPECT_EQ(MessageOf([&] { log.FlushBuffers(); }), c.Message);
        EXPECT_EQ(log.Count, 6);
        const std::uint8_t* image = nullptr;
        std::int32_t size = 0;
        EXPECT_TRUE(log.FindRecordBuffer(2, image, size));
        // Still failing: the flush-if-needed path raises too and keeps the log.
        log.MaxEntries = 1;
        EXPECT_EQ(MessageOf([&] { log.FlushIfNeeded(); }), c.Message);
        EXPECT_EQ(log.Count, 6);

        failing.WritesBeforeFailure = -1;
        log.FlushBuffers();
        EXPECT_EQ(log.Count, 0);
        for (std::int32_t i = 0; i < 3; ++i) EXPECT_EQ(rec.Bytes(i * 100, 100), Bytes(100, static_cast<std::uint8_t>(i)));
        EXPECT_EQ(blob.Bytes(512, 512), Bytes(512, 2));
    }
}

TEST_F(BufferLogTest, RefusesEntriesItCouldNotWrite) {
    TemBufferLogArray log(&dat, nullptr, 0, 100, 0);
    TemBufferLogArray blobLog(&dat, &bdf, 512, 100, 0);
    const BLOBPartType runs[] = {{0, 2}, {5, 1}};
    std::vector<std::uint8_t> image(100);
    struct Case {
        const char* Name;
        std::function<void()> Add;
    };
    const Case cases[] = {
        {"negative record number", [&] { log.AddEntry(emLogRecord, image.data(), 100, -1, 0, {}, 0); }},
        {"empty record image", [&] { log.AddEntry(emLogRecord, image.data(), 0, 1, 0, {}, 0); }},
        {"record past 2 GB", [&] { log.AddEntry(emLogRecord, image.data(), 100, 30000000, 0, {}, 0); }},
        {"blob without a blob file", [&] { log.AddEntry(emLogBLOB, Bytes(1536, 0), -1, 0, runs, 2); }},
        {"blob data shorter than its runs", [&] { blobLog.AddEntry(emLogBLOB, Bytes(1535, 0), -1, 0, runs, 2); }},
        {"more runs than given", [&] { blobLog.AddEntry(emLogBLOB, Bytes(1536, 0), -1, 0, runs, 3); }},
        {"unknown kind", [&] { log.AddEntry(2, image.data(), 100, 1, 0, {}, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_NE(MessageOf(c.Add).rfind("TemBufferLogArray.AddEntry - ", 0), std::string::npos);
    }
    EXPECT_EQ(log.Count, 0);
    EXPECT_EQ(blobLog.Count, 0);
    EXPECT_EQ(log.Buffers.Count, 0);
    EXPECT_EQ(blobLog.Buffers.Count, 0);
}

TEST_F(BufferLogTest, EmptiedLogGrowsAgainInSmallSteps) {
    TemBufferLogArray log(&dat, nullptr, 0, 0, 0);
    std::int32_t value = 1;
    log.AddEntry(emLogRecord, &value, 4, 0, 0, {}, 0);
    EXPECT_EQ(log.Capacity, 2000);
    log.FlushBuffers();
    EXPECT_EQ(log.Capacity, 0);
    EXPECT_EQ(log.GrowDelta, 100);
    log.AddEntry(emLogRecord, &value, 4, 0, 0, {}, 0);
    EXPECT_EQ(log.Capacity, 200);
}

}  // namespace

namespace {

// The log and the cache over a file of the memory store, as a table uses them.
TEST(BufferLogWithStore, FlushedRecordsReadBackThroughACache) {
    enginetest::EnvironmentGuard env;
    ember::TMemoryPlainFileSystem store("MEMORY", ember::fsmMemory);
    ember::TAbstractFile* dat = store.OpenFile("t.dat", true, false, false);
    enginetest::TTestTable table;
    table.File = dat;
    table.HeaderSize = 40;
    TemBufferLogArray log(dat, nullptr, 0, table.HeaderSize, 0);
    table.Log = &log;
    {
        ember::TemRecordsArray cache(&table, false);
        for (std::int32_t r = 0; r < 50; ++r) {
            auto image = enginetest::MakeImage(r, 1, table.RecordSize);
            cache.AppendRecord(image.data());
            log.AddEntry(emLogRecord, image.data(), table.RecordSize, r, 0, {}, 0);
            ++table.RecordCount;
        }
        log.FlushBuffers();
    }
    EXPECT_EQ(dat->GetSize(), table.HeaderSize + 50 * table.RecordSize);
    ember::TemRecordsArray cache(&table, true);
    for (std::int32_t r = 49; r >= 0; --r)
        EXPECT_EQ(enginetest::TagOf(cache.GetRecord(r)), (enginetest::Tag{r, 1}));
}

}  // namespace

// The table of newest entries against a map, through growth, replaced
// entries, clears after short and after long batches, and record numbers
// that collide in a small table (multiples of its size) or lie far apart.
TEST(BufferLogNewestEntries, AgreesWithAMap) {
    struct Case {
        const char* Name;
        std::uint32_t Seed;
        std::int32_t Span;   // record numbers drawn below this
        std::int32_t Batch;  // operations between clears
    };
    const Case cases[] = {
        {"appended and rewritten records", 1, 3000, 2500},
        {"sparse numbers up to 2^31", 2, 0x7FFFFFFF, 700},
        {"a long batch, then short ones", 3, 50000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::mt19937 rng(c.Seed);
        ember::TemNewestEntries table;
        std::map<std::int32_t, std::int32_t> model;
        for (int round = 0; round < 6; ++round) {
            const std::int32_t batch = c.Batch > 0 ? c.Batch : (round == 0 ? 40000 : 50);
            for (std::int32_t k = 0; k < batch; ++k) {
                std::int32_t recNo = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(c.Span));
                if (k % 7 == 3) recNo = static_cast<std::int32_t>((rng() % 64) * 256);  // same home in a small table
                table.Set(recNo, k);
                model[recNo] = k;
                if (k % 97 == 0) {
                    const auto probe = static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(c.Span));
                    const auto it = model.find(probe);
                    ASSERT_EQ(table.Find(probe), it == model.end() ? -1 : it->second) << probe;
                }
            }
            for (const auto& [recNo, entry] : model) ASSERT_EQ(table.Find(recNo), entry) << recNo;
            table.Clear();
            for (const auto& [recNo, entry] : model) ASSERT_EQ(table.Find(recNo), -1) << recNo;
            model.clear();
        }
    }
}
