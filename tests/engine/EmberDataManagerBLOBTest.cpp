// BLOB values through the data manager: tables with BLOB fields created,
// written, closed and reopened in a folder, in one database file and in
// memory, encrypted or not, with freed blocks reused, the last record's
// deletion emptying the data file, and a directory out of step with the
// table repaired on open.

#include "DataManagerTestUtil.h"

#include "platform/ScopedHook.h"
#include "engine/ETblBLOBStorage.h"
#include "engine/ETblByteOrder.h"
#include "storage/ETblCompress.h"
#include "storage/ETblHash.h"
#include "support/KilledChild.h"

#include <random>
#include <stdexcept>

namespace {

using namespace dmtest;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kPhoto = 1;
constexpr std::int32_t kNotes = 2;

struct Notes {
    static inline int Count = 0;
    static void Take(const std::string&) { ++Count; }
};

Bytes Value(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>('a' + (i / 7 + rng() % 2) % 26);
    return v;
}

// ID AutoInc (the record id), Name String 20, Photo Blob, Notes Memo.
void CreatePics(const Store& s, const std::string& table, TCompressionLevel level, const std::string& password = "") {
    rtl::TFieldDefs fields;
    fields.Add("ID", rtl::ftAutoInc);
    fields.Add("Name", rtl::ftString, 20);
    fields.Add("Photo", rtl::ftBlob);
    fields.Add("Notes", rtl::ftMemo);
    auto dm = s.Dm(table);
    dm->SetBLOBCompression(level);
    dm->SetEncrypted(!password.empty());
    dm->SetPassword(password);
    dm->SetBLOBBlockSize(0);
    dm->CreateTable(fields, rtl::TIndexDefs(), false, 1000);
    dm.reset();
}

// A new record and its BLOB record; its physical number.
std::int32_t Insert(Cursor& c, const std::string& name) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(c->Table().recordSize));
    std::memcpy(image.data() + c->Table().fieldOffsets[0], name.data(), name.size());
    c->AssignNewRecordId(image.data());
    c->InsertRecord(image.data(), 0);
    c->emAddBLOBRecord();
    return c->Table().tableHeader.RecordCount - 1;
}

void Write(Cursor& c, std::int32_t field, std::int32_t rec, const Bytes& value) {
    rtl::TMemoryStream s;
    if (!value.empty()) s.WriteBuffer(value.data(), static_cast<std::int64_t>(value.size()));
    c->WriteBLOBValue(s, field, rec);
}

Bytes Read(Cursor& c, std::int32_t field, std::int32_t rec) {
    rtl::TMemoryStream s;
    c->ReadBLOBValue(s, field, rec);
    return Bytes(s.Memory(), s.Memory() + s.Size());
}

class BLOBTables : public ::testing::TestWithParam<Kind> {};

TEST_P(BLOBTables, ValuesSurviveReopeningAndFreedBlocksAreReused) {
    Store s(GetParam());
    const std::string table = std::string("Pics") + KindName(GetParam());
    CreatePics(s, table, clFastest);
    const Bytes big = Value(300 * 1024, 1);
    {
        Cursor c(s, table);
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(c->BLOBBlockSize(), 512);
        for (const char* n : {"a", "b", "c"}) Insert(c, n);
        Write(c, kPhoto, 0, big);
        Write(c, kNotes, 1, Value(1000, 2));
        // The read writes the log first.
        EXPECT_EQ(Read(c, kPhoto, 0), big);
    }
    {
        Cursor c(s, table);
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(Read(c, kPhoto, 0), big);
        EXPECT_EQ(Read(c, kNotes, 1), Value(1000, 2));
        EXPECT_TRUE(Read(c, kPhoto, 2).empty());
        EXPECT_EQ(c->BLOBStore()->RecordCount(), 3);
    }
    // Thirty edits of one value, the table reopened after every ten.
    std::int32_t size = 0;
    for (int round = 0; round < 3; ++round) {
        Cursor c(s, table);
        ASSERT_EQ(c.status, 0);
        if (round == 0) size = c->BdfFile()->GetSize();
        for (int edit = 0; edit < 10; ++edit)
            Write(c, kNotes, 1, Value(1000 + static_cast<std::size_t>(edit) * 97, static_cast<unsigned>(edit)));
        c->FlushBuffers();
        EXPECT_LE(c->BdfFile()->GetSize(), size + 40 * 512) << "round " << round;
    }
    {
        Cursor c(s, table);
        EXPECT_EQ(Read(c, kNotes, 1), Value(1000 + 9 * 97, 9));
        // Every record goes: the data file is emptied.
        while (c->Table().tableHeader.RecordCount > 0) {
            c->emDeleteRecord(0, 0);
            c->DeleteBLOBRecord(0);
        }
    }
    {
        Cursor c(s, table);
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(c->BLOBStore()->RecordCount(), 0);
        EXPECT_EQ(c->BdfFile()->GetSize(), 0);
    }
    auto dm = s.Dm(table);
    dm->DeleteTable();
    dm.reset();
}

TEST_P(BLOBTables, EncryptedValuesNeedThePassword) {
    Store s(GetParam());
    const std::string table = std::string("Secret") + KindName(GetParam());
    CreatePics(s, table, clNone, "pw");
    const Bytes value = Value(5000, 3);
    {
        Cursor c(s, table, "pw");
        ASSERT_EQ(c.status, 0);
        Insert(c, "x");
        Write(c, kPhoto, 0, value);
        c->FlushBuffers();
        std::string bdf(static_cast<std::size_t>(c->BdfFile()->GetSize()), '\0');
        c->BdfFile()->SetPosition(0);
        c->BdfFile()->ReadBuffer(bdf.data(), static_cast<std::int32_t>(bdf.size()));
        EXPECT_EQ(bdf.find(std::string(value.begin(), value.begin() + 64)), std::string::npos);
    }
    {
        Cursor wrong(s, table, "other");
        EXPECT_EQ(wrong.status, emOpenBadPassword);
    }
    {
        Cursor c(s, table, "pw");
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(Read(c, kPhoto, 0), value);
    }
    auto dm = s.Dm(table);
    dm->DeleteTable();
    dm.reset();
}

// Statement commits in a table with BLOB fields, then a kill: values
// written, records appended without values and a record without values
// deleted (their directory entries may wait for the next flush: the reopen
// adds or drops them empty), a deleted record whose place the last one
// takes with its value, and a value deleted. The
// reopened table holds every returned statement, each value with its record.
TEST_P(BLOBTables, StatementCommitsKeepEveryValueWithItsRecordThroughAKill) {
    if (GetParam() == Kind::Memory) GTEST_SKIP() << "nothing of a table in memory outlives its process";
    TempFolder folder;
    const std::string table = "Kept";
    CreatePics(Store(GetParam(), folder.Path()), table, clFastest);
    const Bytes v1 = Value(3000, 11), v2 = Value(70000, 12), v3 = Value(500, 13);
    ASSERT_TRUE(ember_test::RunInChildThenKill([&](const auto& killHere) {
        Store s(GetParam(), folder.Path());
        Cursor c(s, table);
        if (c.status != 0) throw std::runtime_error("open");
        c->DisableAutoFlush();
        const auto step = [&](const auto& change) {
            change();
            c->CommitStatement();
        };
        step([&] { Write(c, kPhoto, Insert(c, "a"), v1); });          // a: 0
        step([&] { Insert(c, "b"); });                                  // b: 1
        step([&] { Write(c, kNotes, Insert(c, "c"), Bytes()); });       // c: 2, a null written
        step([&] { Write(c, kNotes, Insert(c, "d"), v3); });            // d: 3
        step([&] {                                                      // a goes, d takes 0
            c->emDeleteRecord(0, 0);
            c->DeleteBLOBRecord(0);
        });
        step([&] { Write(c, kPhoto, 1, v2); });                         // b's photo
        step([&] { Insert(c, "e"); });                                  // e: 3
        step([&] { Write(c, kNotes, 0, Bytes()); });                    // d's notes deleted
        step([&] { Write(c, kPhoto, Insert(c, "f"), v1); });          // f: 4
        const auto remove = [&](std::int32_t rec) {
            c->emDeleteRecord(0, rec);
            c->DeleteBLOBRecord(rec);
        };
        step([&] { remove(2); });                                       // c goes, f takes 2
        step([&] { Insert(c, "g"); });                                  // g: 4
        step([&] { remove(3); });                                       // e goes, g takes 3
        killHere();
    }));
    Store s(GetParam(), folder.Path());
    Cursor c(s, table);
    ASSERT_EQ(c.status, 0);
    ASSERT_EQ(c->Table().tableHeader.RecordCount, 4);
    EXPECT_EQ(c->BLOBStore()->RecordCount(), 4);
    const auto name = [&](std::int32_t rec) {
        return std::string(reinterpret_cast<const char*>(c->GetRecord(rec) + c->Table().fieldOffsets[0]));
    };
    const std::vector<std::pair<std::string, std::pair<Bytes, Bytes>>> want = {
        {"d", {Bytes(), Bytes()}}, {"b", {v2, Bytes()}}, {"f", {v1, Bytes()}}, {"g", {Bytes(), Bytes()}}};
    for (std::int32_t rec = 0; rec < 4; ++rec) {
        SCOPED_TRACE(rec);
        EXPECT_EQ(name(rec), want[static_cast<std::size_t>(rec)].first);
        EXPECT_EQ(Read(c, kPhoto, rec), want[static_cast<std::size_t>(rec)].second.first);
        EXPECT_EQ(Read(c, kNotes, rec), want[static_cast<std::size_t>(rec)].second.second);
    }
    // A statement commit may leave the directory unpacked; the close packs
    // it again (a zlib stream at level 1 starts with 0x78 0x01).
    Write(c, kNotes, 2, v3);
    c->CommitStatement();
    c.Close();
    if (GetParam() == Kind::Folder) {
        const std::string bif = ReadAll(folder.Path() + "/" + table + ".bif");
        ASSERT_GT(bif.size(), 6u);
        EXPECT_EQ(bif.substr(4, 2), std::string("\x78\x01"));
    }
    Cursor again(s, table);
    EXPECT_EQ(Read(again, kNotes, 2), v3);
}

// Statement commits after many values were freed: each appends what it
// changed of the free lists, not the lists (a directory entry of a few
// bytes, whatever the number of free runs), and a kill keeps the lists: the
// reopened table's new values take freed runs (split ones too) without
// touching a value that holds runs taken before the kill.
TEST_P(BLOBTables, StatementCommitsAppendTheFreeListsChangesAndAKillKeepsThem) {
    if (GetParam() == Kind::Memory) GTEST_SKIP() << "nothing of a table in memory outlives its process";
    TempFolder folder;
    const std::string table = "Freed";
    CreatePics(Store(GetParam(), folder.Path()), table, clNone);
    constexpr std::int32_t kRecords = 300, kFreed = 200, kRefilled = 40;
    const auto old = [](std::int32_t r) { return Value(3000, 100 + static_cast<unsigned>(r)); };
    const auto fresh = [](std::int32_t r) { return Value(900, 1000 + static_cast<unsigned>(r)); };
    std::int64_t grew = -1;
    ASSERT_TRUE(ember_test::RunInChildThenKill([&](const auto& killHere) {
        Store s(GetParam(), folder.Path());
        Cursor c(s, table);
        if (c.status != 0) throw std::runtime_error("open");
        c->DisableAutoFlush();
        for (std::int32_t r = 0; r < kRecords; ++r) Write(c, kPhoto, Insert(c, "r"), old(r));
        c->FlushBuffers();
        // Freed runs wait for the next whole save, then take new values.
        for (std::int32_t r = 0; r < kFreed; ++r) {
            Write(c, kPhoto, r, Bytes());
            c->CommitStatement();
        }
        c->FlushBuffers();
        for (std::int32_t r = 0; r < kRefilled; ++r) {
            const std::int64_t before = c->BifFile()->GetSize();
            Write(c, kPhoto, r, fresh(r));
            c->CommitStatement();
            if (r == kRefilled - 1) grew = c->BifFile()->GetSize() - before;
        }
        if (grew <= 0 || grew > 200) throw std::runtime_error("entry of " + std::to_string(grew) + " bytes");
        killHere();
    }));
    Store s(GetParam(), folder.Path());
    Cursor c(s, table);
    ASSERT_EQ(c.status, 0);
    for (std::int32_t r = kRefilled; r < 2 * kRefilled; ++r) Write(c, kPhoto, r, fresh(r));
    c->FlushBuffers();
    for (std::int32_t r = 0; r < kRecords; ++r) {
        SCOPED_TRACE(r);
        const Bytes want = r < 2 * kRefilled ? fresh(r) : r < kFreed ? Bytes() : old(r);
        ASSERT_EQ(Read(c, kPhoto, r), want);
    }
    EXPECT_LE(c->BdfFile()->GetSize(), std::int64_t{kRecords} * 3072);
}

// The entries statement commits append to the BLOB directory: one decodes
// to what was encoded; a cut, a changed byte, records out of order or out
// of the count, and runs past the file are refused.
TEST(BLOBDirectoryChanges, EntriesRoundTripAndDamageIsRefused) {
    TemDirectoryChanges c;
    c.RecordCount = 9;
    c.NextBlock = 40;
    c.Free = {{30, 2}};
    c.Pending = {{3, 1}, {7, 4}};
    for (const std::int32_t rec : {2, 8}) {
        TemDirectoryChanges::TRecord r;
        r.RecNo = rec;
        BLOBHeaderType h;
        h.StoredSize = 700;
        h.UncompressedSize = 900;
        h.Crc[0] = 3;
        r.Headers = {h, BLOBHeaderType{}};
        r.Runs = {{{10 + rec, 2}}, {}};
        r.Headers[0].PartCount = 1;
        c.Records.push_back(r);
    }
    const std::string entry = EncodeDirectoryChanges(c);
    const auto decode = [](const std::string& bytes, std::int32_t fields = 2, std::int64_t maxBlocks = 100) {
        TemDirectoryChanges out;
        std::size_t used = 0;
        const bool ok = DecodeDirectoryChanges(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                               fields, maxBlocks, out, used);
        return std::make_pair(ok ? used : 0, out);
    };
    const auto [used, back] = decode(entry + "after");
    ASSERT_EQ(used, entry.size());
    EXPECT_EQ(EncodeDirectoryChanges(back), entry);
    EXPECT_EQ(back.Records[1].Runs[0][0].FirstBlock, 18);
    EXPECT_EQ(back.Pending.size(), 2u);

    // Re-framed with a valid check: only the payload's own rules refuse it.
    const auto framed = [](std::string body) {
        std::string e = "EmBL";
        ember::byteorder::PutInt32(e, static_cast<std::int32_t>(body.size()));
        ember::byteorder::PutInt32(e, static_cast<std::int32_t>(ember::CRC32(0, body.data(), body.size())));
        return e + body;
    };
    const auto putAt = [](std::string& bytes, std::size_t at, std::int32_t value) {
        std::string v;
        ember::byteorder::PutInt32(v, value);
        bytes.replace(at, 4, v);
    };
    const std::string body = entry.substr(12);
    std::string outOfOrder = body, pastCount = body, pastFile = body;
    // The records' numbers sit after the counts and lists: 2 and 8.
    const std::size_t firstRec = 4 + 4 + 4 + 8 + 4 + 16 + 4;
    putAt(outOfOrder, firstRec, 8);
    putAt(pastCount, firstRec, 9);
    putAt(pastFile, 4, 101);  // the next block past 100 blocks
    struct Case {
        const char* what;
        std::string bytes;
    } const cases[] = {
        {"cut", entry.substr(0, entry.size() - 1)},
        {"changed byte", [&] { std::string e = entry; e[20] ^= 1; return e; }()},
        {"other magic", "EmBX" + entry.substr(4)},
        {"records out of order", framed(outOfOrder)},
        {"record past the count", framed(pastCount)},
        {"run past the file", framed(pastFile)},
        {"bytes left in the payload", framed(body + "x")},
    };
    for (const Case& k : cases) EXPECT_EQ(decode(k.bytes).first, 0u) << k.what;

    // Lists that keep runs of the ones before: their counts come after the
    // next block; such an entry that keeps nothing is not written so.
    TemDirectoryChanges tails = c;
    tails.FreeKept = 5;
    const std::string kept = EncodeDirectoryChanges(tails);
    EXPECT_EQ(kept.substr(0, 4), "EmBK");
    const auto [keptUsed, keptBack] = decode(kept);
    ASSERT_EQ(keptUsed, kept.size());
    EXPECT_EQ(keptBack.FreeKept, 5);
    EXPECT_EQ(keptBack.PendingKept, 0);
    EXPECT_EQ(EncodeDirectoryChanges(keptBack), kept);
    const auto reframed = [&](std::int32_t freeKept, std::int32_t pendingKept) {
        std::string body = kept.substr(12);
        putAt(body, 8, freeKept);
        putAt(body, 12, pendingKept);
        std::string e = framed(body);
        e.replace(0, 4, "EmBK");
        return e;
    };
    EXPECT_EQ(decode(reframed(0, 3)).first, reframed(0, 3).size());
    EXPECT_EQ(decode(reframed(0, 0)).first, 0u) << "nothing kept";
    EXPECT_EQ(decode(reframed(-1, 3)).first, 0u) << "negative count kept";
    EXPECT_EQ(decode(entry, 3).first, 0u) << "other field count";
    EXPECT_EQ(decode(entry, 2, 19).first, 0u) << "runs past a smaller file";
}

INSTANTIATE_TEST_SUITE_P(Kinds, BLOBTables, ::testing::Values(Kind::Folder, Kind::File, Kind::Memory),
                         [](const auto& info) { return std::string(KindName(info.param)); });

TEST(BLOBTablesRepair, ADirectoryOutOfStepIsRepairedOnOpen) {
    Store s(Kind::Folder);
    CreatePics(s, "Pics", clFastest);
    std::int32_t stamp = 0;
    Notes::Count = 0;
    {
        const rtl::ScopedHook<&emSetDataManagerNotifier> notes(&Notes::Take);
        Cursor c(s, "Pics");
        ASSERT_EQ(c.status, 0);
        Insert(c, "a");
        Insert(c, "b");
        Write(c, kPhoto, 0, Value(2000, 4));
        Write(c, kPhoto, 1, Value(2000, 5));
        // The BLOB record goes without its table record.
        c->DeleteBLOBRecord(1);
        stamp = c->Table().tableHeader.ChangeStamp;
    }
    EXPECT_EQ(Notes::Count, 1);
    {
        Cursor c(s, "Pics");
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(c->BLOBStore()->RecordCount(), 2);
        EXPECT_EQ(c->Table().tableHeader.ChangeStamp, stamp + 1);
        EXPECT_EQ(Read(c, kPhoto, 0), Value(2000, 4));
        EXPECT_TRUE(Read(c, kPhoto, 1).empty());
    }
    // The repair was flushed: the next open finds the counts in step.
    Cursor c(s, "Pics");
    EXPECT_EQ(c->Table().tableHeader.ChangeStamp, stamp + 1);
}

}  // namespace

namespace {

using namespace dmtest;

// A flush without a change writes nothing, also for a table with BLOB
// fields; a change of the BLOB directory alone (a value deleted, which logs
// nothing and leaves the stamp) is still written.
TEST(BLOBTablesFlush, NothingChangedWritesNothingAndADeletedValueIsKept) {
    Store s(Kind::Folder);
    CreatePics(s, "P", clFastest);
    {
        Cursor c(s, "P");
        ASSERT_EQ(c.status, 0);
        for (const char* n : {"a", "b"}) Insert(c, n);
        Write(c, kNotes, 0, Value(700, 1));
        Write(c, kNotes, 1, Value(900, 2));
    }
    const std::string dat = s.Folder() + "/P.dat", bif = s.Folder() + "/P.bif";
    {
        Cursor c(s, "P");
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(Read(c, kNotes, 1), Value(900, 2));
        std::string d = ReadAll(dat);
        d[10] = 'X';  // inside the record-id name's unused bytes
        WriteAll(dat, d);
        const std::string b = ReadAll(bif);
        WriteAll(bif, b + "tail");
        c->FlushBuffers();
        EXPECT_EQ(ReadAll(dat)[10], 'X');
        EXPECT_EQ(ReadAll(bif), b + "tail");
        WriteAll(bif, b);
        c.Close();
        EXPECT_EQ(ReadAll(dat)[10], 'X');
        EXPECT_EQ(ReadAll(bif), b);
    }
    {
        // A record changed without its BLOBs leaves the directory alone:
        // a statement's commit and a flush write the record, not the .bif.
        Cursor c(s, "P");
        ASSERT_EQ(c.status, 0);
        const std::string b = ReadAll(bif);
        WriteAll(bif, b + "tail");
        std::vector<std::uint8_t> image(c->GetRecord(1), c->GetRecord(1) + c->Table().recordSize);
        image[static_cast<std::size_t>(c->Table().fieldOffsets[0])] = 'z';
        c->UpdateRecord(image.data(), 0, 1);
        c->CommitStatement();
        c->FlushBuffers();
        EXPECT_EQ(ReadAll(bif), b + "tail");
        WriteAll(bif, b);
    }
    {
        Cursor c(s, "P");
        ASSERT_EQ(c.status, 0);
        EXPECT_EQ(c->GetRecord(1)[c->Table().fieldOffsets[0]], 'z');
        c->DeleteBLOBValue(kNotes, 0);
    }
    Cursor c(s, "P");
    ASSERT_EQ(c.status, 0);
    EXPECT_TRUE(Read(c, kNotes, 0).empty());
    EXPECT_EQ(Read(c, kNotes, 1), Value(900, 2));
}

}  // namespace

namespace {

using namespace dmtest;

// A read-only table refuses every BLOB change instead of keeping it in
// memory, where it would be lost at close.
TEST(BLOBTablesReadOnly, EveryBLOBChangeIsRefused) {
    Store s(Kind::Folder);
    CreatePics(s, "R", clNone);
    {
        Cursor c(s, "R");
        ASSERT_EQ(c.status, 0);
        Insert(c, "a");
        Write(c, kNotes, 0, Value(600, 3));
    }
    Cursor c(s, "R", "", true);
    ASSERT_EQ(c.status, 0);
    ASSERT_TRUE(c->ReadOnly());
    auto message = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const rtl::Exception& e) {
            return e.Message();
        }
        return std::string();
    };
    EXPECT_EQ(message([&] { c->DeleteBLOBValue(kNotes, 0); }),
              "Error in TEmberDataManager.DeleteBLOBValue - table is in ReadOnly mode!");
    EXPECT_EQ(message([&] { c->DeleteBLOBRecord(0); }),
              "Error in TEmberDataManager.DeleteBLOBRecord - table is in ReadOnly mode!");
    EXPECT_EQ(message([&] { c->emAddBLOBRecord(); }),
              "Error in TEmberDataManager.emAddBLOBRecord - table is in ReadOnly mode!");
    EXPECT_NE(message([&] { Write(c, kNotes, 0, Value(10, 4)); }), "");
    EXPECT_EQ(c->BLOBStore()->RecordCount(), 1);
    EXPECT_EQ(Read(c, kNotes, 0), Value(600, 3));
}

}  // namespace
