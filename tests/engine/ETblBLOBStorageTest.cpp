#include "engine/ETblBLOBStorage.h"

#include "engine/ETblBufferLog.h"
#include "engine/EngineTestDoubles.h"
#include "engine/TableFileTestUtil.h"
#include "platform/Classes.h"
#include "storage/ETblCipher.h"
#include "storage/ETblCompress.h"
#include "storage/ETblFileManage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace ember {

// Runs compare and print by their two numbers.
inline bool operator==(const BLOBPartType& a, const BLOBPartType& b) {
    return a.FirstBlock == b.FirstBlock && a.BlockCount == b.BlockCount;
}
inline void PrintTo(const BLOBPartType& p, std::ostream* os) { *os << "(" << p.FirstBlock << ", " << p.BlockCount << ")"; }

}  // namespace ember

namespace {

using namespace ember;
using enginetest::MessageOf;
using tabletest::Contents;
using tabletest::MemFile;
using tabletest::Put32;
using Bytes = std::vector<std::uint8_t>;

// Field 0 is plain; fields 1 and 2 are the BLOB fields.
const std::vector<FieldHeaderType>& Fields() {
    static const std::vector<FieldHeaderType> fields = {
        {"Name", rtl::ftString, 21, false}, {"Photo", rtl::ftBlob, 0, false}, {"Notes", rtl::ftMemo, 0, false}};
    return fields;
}
constexpr std::int32_t kPhoto = 1;
constexpr std::int32_t kNotes = 2;

// Text-like bytes (they compress) or noise (they do not).
Bytes Value(std::size_t size, unsigned seed, bool noise = false) {
    std::mt19937 rng(seed);
    Bytes v(size);
    static const char words[] = "the quick brown fox jumps over the lazy dog movie catalog ";
    for (std::size_t i = 0; i < size; ++i)
        v[i] = noise ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(words[(i + rng() % 3) % (sizeof words - 1)]);
    return v;
}

// The .bif as the loader expects it: image size, then the image at level 1.
std::string PackImage(const std::string& image) {
    std::vector<std::uint8_t> packed;
    int packedSize = 0;
    EXPECT_TRUE(emCompressBuffer(image.data(), static_cast<int>(image.size()), packed, packedSize, clFastest));
    std::string bif(4, '\0');
    Put32(bif, 0, static_cast<std::int32_t>(image.size()));
    bif.append(reinterpret_cast<const char*>(packed.data()), static_cast<std::size_t>(packedSize));
    return bif;
}

std::string UnpackImage(const std::string& bif) {
    std::vector<std::uint8_t> out;
    int size = static_cast<int>(static_cast<std::uint8_t>(bif[0]) | static_cast<std::uint8_t>(bif[1]) << 8 |
                                static_cast<std::uint8_t>(bif[2]) << 16);
    EXPECT_TRUE(emDecompressBuffer(bif.data() + 4, static_cast<int>(bif.size()) - 4, out, size, clFastest));
    return std::string(out.begin(), out.end());
}

// A directory image built by hand: headers of records x 2 fields, each with
// its runs, then the free list.
struct ImageValue {
    std::int32_t StoredSize;
    std::vector<BLOBPartType> Runs;
};

std::string MakeImage(std::int32_t blockSize, std::int32_t records, const std::vector<ImageValue>& values,
                      const std::vector<BLOBPartType>& freeRuns) {
    std::string image(24, '\0');
    Put32(image, 0, blockSize);
    Put32(image, 4, static_cast<std::int32_t>(freeRuns.size()));
    Put32(image, 8, 2);
    Put32(image, 12, records);
    tabletest::PutF64(image, 16, 4.5);
    const std::size_t headers = static_cast<std::size_t>(records) * 2;
    std::string runs;
    std::int32_t offset = 24 + static_cast<std::int32_t>(headers) * 32;
    for (std::size_t i = 0; i < headers; ++i) {
        std::string h(32, '\0');
        if (i < values.size() && !values[i].Runs.empty()) {
            Put32(h, 0, static_cast<std::int32_t>(values[i].Runs.size()));
            Put32(h, 4, offset + static_cast<std::int32_t>(runs.size()));
            Put32(h, 8, values[i].StoredSize);
            Put32(h, 12, values[i].StoredSize);
            for (const BLOBPartType& r : values[i].Runs) {
                std::string p(8, '\0');
                Put32(p, 0, r.FirstBlock);
                Put32(p, 4, r.BlockCount);
                runs += p;
            }
        }
        image += h;
    }
    image += runs;
    for (const BLOBPartType& r : freeRuns) {
        std::string p(8, '\0');
        Put32(p, 0, r.FirstBlock);
        Put32(p, 4, r.BlockCount);
        image += p;
    }
    return image;
}

std::vector<BLOBPartType> FreeRuns(const TemBLOBStorage& s) {
    const TemBLOBPartsArray& f = s.FreeParts();
    return {f.Items.begin(), f.Items.begin() + f.Count};
}

// One table's BLOB files with the storage and log a data manager would
// keep: the fixed clock keeps the log from flushing on its own.
class BLOBStorageTest : public ::testing::Test {
protected:
    enginetest::EnvironmentGuard env;
    std::unique_ptr<TMemoryFile> dat = MemFile("", "Pics.dat");
    std::unique_ptr<TMemoryFile> bif = MemFile("", "Pics.bif");
    std::unique_ptr<TMemoryFile> bdf = MemFile("", "Pics.bdf");
    std::unique_ptr<TemBufferLogArray> log;
    std::unique_ptr<TemBLOBStorage> blobs;
    TemBLOBSettings settings;

    void Attach() {
        log = std::make_unique<TemBufferLogArray>(dat.get(), bdf.get(), blobs->BlockSize(), 0, 0);
        blobs->SetBufferLog(log.get());
    }
    void Create(std::int32_t blockSize = 512, std::int32_t records = 0) {
        blobs = std::make_unique<TemBLOBStorage>();
        blobs->Bind(bif.get(), bdf.get(), Fields(), settings);
        blobs->InitDirectory(blockSize);
        blobs->SaveBLOBHeaders(true);
        Attach();
        for (std::int32_t i = 0; i < records; ++i) blobs->emAddBLOBRecord();
    }
    // Opens the files as they are now (a fresh data manager).
    void Open() {
        log.reset();
        blobs = std::make_unique<TemBLOBStorage>();
        blobs->Bind(bif.get(), bdf.get(), Fields(), settings);
        blobs->LoadBLOBHeaders(4.5);
        Attach();
    }
    // The data manager's flush: the log, then the directory.
    void Flush() {
        log->FlushBuffers();
        blobs->SaveBLOBHeaders(false);
    }
    void Write(std::int32_t field, std::int32_t rec, const Bytes& value) {
        rtl::TMemoryStream s;
        if (!value.empty()) s.WriteBuffer(value.data(), static_cast<std::int64_t>(value.size()));
        blobs->WriteBLOBValue(&s, field, rec);
    }
    Bytes Read(std::int32_t field, std::int32_t rec) {
        rtl::TMemoryStream s;
        s.WriteBuffer("junk", 4);
        blobs->ReadBLOBValue(&s, field, rec);
        EXPECT_EQ(s.Position(), 0);
        return Bytes(s.Memory(), s.Memory() + s.Size());
    }
    void LoadBif(const std::string& bytes) {
        bif->SetSize(0);
        bif->SetPosition(0);
        bif->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }
    void FlipBdfByte(std::int32_t at) {
        std::uint8_t b = 0;
        bdf->SetPosition(at);
        bdf->ReadBuffer(&b, 1);
        b ^= 0x20;
        bdf->SetPosition(at);
        bdf->WriteBuffer(&b, 1);
    }
};

// ---------------------------------------------------------------------------
// Round trips

struct RoundTripCase {
    TCompressionLevel Level;
    bool Encrypted;
};

class BLOBRoundTripTest : public BLOBStorageTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(BLOBRoundTripTest, EverySizeReadsBackFromTheLogAndAfterReopening) {
    settings.Compression = GetParam().Level;
    settings.Encrypted = GetParam().Encrypted;
    settings.Password = "secret";
    const std::vector<std::size_t> sizes = {1, 511, 512, 513, 300 * 1024};
    Create(512, static_cast<std::int32_t>(sizes.size()) + 1);
    std::vector<Bytes> values;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        values.push_back(Value(sizes[i], static_cast<unsigned>(i), i == 2));
        Write(kPhoto, static_cast<std::int32_t>(i), values[i]);
        Write(kNotes, static_cast<std::int32_t>(i), values[i]);
    }
    const auto emptyRec = static_cast<std::int32_t>(sizes.size());
    Write(kPhoto, emptyRec, {});
    EXPECT_EQ(blobs->Header(kPhoto, emptyRec).PartCount, 0);

    // The first read writes the log and the directory.
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(Read(kNotes, static_cast<std::int32_t>(i)), values[i]) << i;
    EXPECT_EQ(log->Count, 0);

    Flush();
    Open();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(Read(kPhoto, static_cast<std::int32_t>(i)), values[i]) << i;
        EXPECT_EQ(Read(kNotes, static_cast<std::int32_t>(i)), values[i]) << i;
    }
    EXPECT_TRUE(Read(kPhoto, emptyRec).empty());

    // Stored values never show their plain bytes when enciphered.
    const std::string bdfBytes = Contents(*bdf);
    const std::string plain(values[2].begin(), values[2].begin() + 64);
    if (GetParam().Level == clNone) {
        EXPECT_EQ(bdfBytes.find(plain) == std::string::npos, GetParam().Encrypted);
    }
}

INSTANTIATE_TEST_SUITE_P(LevelsAndEncryption, BLOBRoundTripTest,
                         ::testing::Values(RoundTripCase{clNone, false}, RoundTripCase{clNone, true},
                                           RoundTripCase{clFastest, false}, RoundTripCase{clFastest, true},
                                           RoundTripCase{clDefault, false}, RoundTripCase{clDefault, true},
                                           RoundTripCase{clMax, false}, RoundTripCase{clMax, true}));

std::int32_t Get32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(k)]);
    return static_cast<std::int32_t>(v);
}

// The stored form of a value is its bytes compressed at the table's level,
// then enciphered with the table's password; the header's checksum is that of
// the plain bytes. A round trip alone would not tell the order.
TEST_F(BLOBStorageTest, StoredFormIsCompressedThenEnciphered) {
    const struct {
        TCompressionLevel Level;
        bool Encrypted;
    } cases[] = {{clNone, true}, {clFastest, false}, {clFastest, true}, {clMax, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.Level) + (c.Encrypted ? " encrypted" : ""));
        settings.Compression = c.Level;
        settings.Encrypted = c.Encrypted;
        settings.Password = "pw";
        bif->SetSize(0);
        bdf->SetSize(0);
        Create(512, 2);
        const Bytes value = Value(1700, 3);
        Write(kPhoto, 0, Bytes{'a', 'b', 'c'});
        Write(kNotes, 1, value);
        Flush();

        const BLOBHeaderType h = blobs->Header(kNotes, 1);
        const std::vector<BLOBPartType> runs = blobs->Parts(kNotes, 1);
        EXPECT_EQ(h.UncompressedSize, 1700);
        Bytes stored;
        const std::string file = Contents(*bdf);
        for (const BLOBPartType& r : runs)
            stored.insert(stored.end(), file.begin() + r.FirstBlock * 512, file.begin() + (r.FirstBlock + r.BlockCount) * 512);
        ASSERT_GE(static_cast<std::int32_t>(stored.size()), h.StoredSize);
        stored.resize(static_cast<std::size_t>(h.StoredSize));
        if (c.Encrypted) TCipher_Rijndael("pw").DecodeBuffer(stored.data(), stored.data(), stored.size());
        if (c.Level != clNone) {
            EXPECT_LT(h.StoredSize, 1700);
            std::vector<std::uint8_t> plain;
            int outSize = 1700;
            ASSERT_TRUE(emDecompressBuffer(stored.data(), h.StoredSize, plain, outSize, c.Level));
            plain.resize(static_cast<std::size_t>(outSize));
            stored = plain;
        }
        EXPECT_EQ(stored, value);
        // The checksum text of "abc" (CRC-32 0x352441C2, little-endian, Base64).
        const BLOBHeaderType abc = blobs->Header(kPhoto, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(abc.Crc), 9), std::string("\x08wkEkNQ==", 9));
    }
}

// The directory file byte by byte: the image size, then at level 1 the
// 24-byte header, the 32-byte headers record by record in field order, each
// header's runs at its PartsOffset in the same order, the free list last.
TEST_F(BLOBStorageTest, TheDirectoryFileLayout) {
    Create(512, 3);
    Write(kPhoto, 0, Value(1000, 1));            // (0, 2)
    Write(kNotes, 1, Value(600, 2));             // (2, 2)
    Write(kPhoto, 2, Bytes{'a', 'b', 'c'});      // (4, 1)
    Write(kNotes, 1, {});                        // frees (2, 2)
    Flush();
    Write(kNotes, 2, Value(3 * 512, 3));         // (2, 2) again, then (5, 1)
    Write(kPhoto, 2, {});                        // frees (4, 1)
    Flush();

    const std::string bif = Contents(*this->bif);
    const std::string image = UnpackImage(bif);
    EXPECT_EQ(Get32(bif, 0), static_cast<std::int32_t>(image.size()));
    ASSERT_EQ(image.size(), 24u + 6 * 32 + 3 * 8 + 1 * 8);
    EXPECT_EQ(Get32(image, 0), 512);
    EXPECT_EQ(Get32(image, 4), 1);   // free runs
    EXPECT_EQ(Get32(image, 8), 2);   // BLOB fields a record
    EXPECT_EQ(Get32(image, 12), 3);  // records
    double version = 0;
    std::memcpy(&version, image.data() + 16, 8);
    EXPECT_EQ(version, emCurrentVersion);

    struct Expected {
        std::int32_t PartCount, PartsOffset, StoredSize, Size;
    };
    const Expected headers[] = {
        {1, 216, 1000, 1000}, {0, 224, 0, 0},   // record 0: Photo, Notes
        {0, 224, 0, 0},       {0, 224, 0, 0},   // record 1
        {0, 224, 0, 0},       {2, 224, 1536, 1536},  // record 2
    };
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const std::size_t at = 24 + 32 * i;
        EXPECT_EQ(Get32(image, at), headers[i].PartCount);
        EXPECT_EQ(Get32(image, at + 4), headers[i].PartsOffset);
        EXPECT_EQ(Get32(image, at + 8), headers[i].StoredSize);
        EXPECT_EQ(Get32(image, at + 12), headers[i].Size);
        // A value's checksum text; a deleted value keeps none.
        EXPECT_EQ(static_cast<std::uint8_t>(image[at + 16]), headers[i].PartCount ? 8 : 0);
    }
    const std::int32_t runs[][2] = {{0, 2}, {2, 2}, {5, 1}, {4, 1}};  // the last one is the free list
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(Get32(image, 216 + 8 * k), runs[k][0]) << k;
        EXPECT_EQ(Get32(image, 220 + 8 * k), runs[k][1]) << k;
    }
    EXPECT_EQ(bdf->GetSize(), 6 * 512);
}

TEST_F(BLOBStorageTest, AGraphicHeaderIsStoredWithoutItsFirstEightBytes) {
    Create(512, 1);
    Bytes graphic = {0x01, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 'B', 'M', 1, 2, 3};
    Write(kPhoto, 0, graphic);
    EXPECT_EQ(blobs->Header(kPhoto, 0).UncompressedSize, 5);
    EXPECT_EQ(Read(kPhoto, 0), Bytes(graphic.begin() + 8, graphic.end()));
}

// The data file byte by byte: each value's stored form fills its runs in
// order and the rest of its last block is zeros, whatever a value written
// before it (larger, smaller, kept whole by the log or copied) left in
// memory; the graphic header's skipped bytes never reach the file.
TEST_F(BLOBStorageTest, StoredBlocksHoldTheStoredFormThenZeros) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        settings.Encrypted = encrypted;
        settings.Password = "pw";
        bif->SetSize(0);
        bdf->SetSize(0);
        // Shrinking sizes off the block size, one above what the log copies,
        // then small ones again; the last is a graphic value.
        const std::vector<std::size_t> sizes = {3000, 700, 513, 1, 600 * 1024 + 5, 2 * 512, 100, 13};
        Create(512, static_cast<std::int32_t>(sizes.size()));
        std::vector<Bytes> values;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            values.push_back(Value(sizes[i], static_cast<unsigned>(i + 10), true));
            if (i + 1 == sizes.size()) std::memcpy(values[i].data(), "\x01\x00\x00\x01\x00\x10\x00\x00" "BM", 10);
            Write(i % 2 ? kNotes : kPhoto, static_cast<std::int32_t>(i), values[i]);
        }
        Flush();

        std::string expected(static_cast<std::size_t>(blobs->NextBlock()) * 512, '\x55');
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            Bytes stored = values[i];
            if (i + 1 == sizes.size()) stored.erase(stored.begin(), stored.begin() + 8);
            if (encrypted) TCipher_Rijndael("pw").EncodeBuffer(stored.data(), stored.data(), stored.size());
            stored.resize((stored.size() + 511) / 512 * 512, 0);
            std::size_t at = 0;
            for (const BLOBPartType& r : blobs->Parts(i % 2 ? kNotes : kPhoto, static_cast<std::int32_t>(i))) {
                const std::size_t n = static_cast<std::size_t>(r.BlockCount) * 512;
                expected.replace(static_cast<std::size_t>(r.FirstBlock) * 512, n,
                                 reinterpret_cast<const char*>(stored.data()) + at, n);
                at += n;
            }
            EXPECT_EQ(at, stored.size()) << i;
        }
        EXPECT_EQ(Contents(*bdf), expected);
    }
}

// ---------------------------------------------------------------------------
// Block allocation and reuse

TEST_F(BLOBStorageTest, AValueTakesOneRunAtTheEndWhenNothingIsFree) {
    Create(512, 2);
    Write(kPhoto, 0, Value(100, 1));
    Write(kPhoto, 1, Value(1000, 2));
    EXPECT_EQ(blobs->Parts(kPhoto, 1), (std::vector<BLOBPartType>{{1, 2}}));
    EXPECT_EQ(blobs->NextBlock(), 3);
    Flush();
    EXPECT_EQ(bdf->GetSize(), 3 * 512);
}

TEST_F(BLOBStorageTest, FreeRunsAreTakenFromTheEndOfTheListAndTheLargerOneSplit) {
    // Record 0 holds a value in runs of 3 and 2 blocks.
    Create(512, 0);
    LoadBif(PackImage(MakeImage(512, 2, {{2400, {{0, 3}, {10, 2}}}}, {})));
    bdf->SetSize(12 * 512);
    Open();
    EXPECT_EQ(blobs->NextBlock(), 12);
    blobs->DeleteBLOBRecord(0);
    EXPECT_EQ(blobs->RecordCount(), 1);
    EXPECT_EQ(blobs->PendingFreePartCount(), 2);
    // Freed runs join the free list once the directory no longer names them.
    EXPECT_TRUE(FreeRuns(*blobs).empty());
    blobs->SaveBLOBHeaders(false);
    EXPECT_EQ(FreeRuns(*blobs), (std::vector<BLOBPartType>{{0, 3}, {10, 2}}));

    Write(kPhoto, 0, Value(4 * 512, 3));
    EXPECT_EQ(blobs->Parts(kPhoto, 0), (std::vector<BLOBPartType>{{10, 2}, {0, 2}}));
    EXPECT_EQ(FreeRuns(*blobs), (std::vector<BLOBPartType>{{2, 1}}));
    EXPECT_EQ(blobs->NextBlock(), 12);

    // More than the free list holds: the rest is new space.
    Write(kNotes, 0, Value(3 * 512, 4));
    EXPECT_EQ(blobs->Parts(kNotes, 0), (std::vector<BLOBPartType>{{2, 1}, {12, 2}}));
    EXPECT_TRUE(FreeRuns(*blobs).empty());
    EXPECT_EQ(blobs->NextBlock(), 14);
    Flush();
    Open();
    EXPECT_EQ(Read(kPhoto, 0), Value(4 * 512, 3));
    EXPECT_EQ(Read(kNotes, 0), Value(3 * 512, 4));
}

TEST_F(BLOBStorageTest, OverwritesAndDeletesReuseBlocksSoTheFileStaysBounded) {
    Create(512, 2);
    Write(kPhoto, 1, Value(2000, 99));
    Flush();
    std::mt19937 rng(7);
    Bytes last;
    for (int edit = 0; edit < 100; ++edit) {
        last = Value(500 + rng() % 3000, static_cast<unsigned>(edit), edit % 2 == 0);
        if (edit % 10 == 9)
            Write(kPhoto, 0, {});
        else
            Write(kPhoto, 0, last);
        // The table flushes now and then, as auto-flush does.
        if (edit % 5 == 4) Flush();
    }
    Flush();
    // The other record's 4 blocks, the live value and what five edits
    // between flushes may hold (7 blocks each at most): far below 100 values.
    EXPECT_LE(bdf->GetSize(), 50 * 512);
    Write(kPhoto, 0, last);
    Flush();
    Open();
    EXPECT_EQ(Read(kPhoto, 0), last);
    EXPECT_EQ(Read(kPhoto, 1), Value(2000, 99));
}

TEST_F(BLOBStorageTest, ACrashBeforeTheDirectoryIsSavedLeavesTheOldValueReadable) {
    Create(512, 1);
    const Bytes before = Value(1500, 1);
    Write(kPhoto, 0, before);
    Flush();
    const std::string savedBif = Contents(*bif);

    // Overwrite and delete again and again; the log reaches the .bdf, the
    // directory does not (the crash comes first).
    Write(kPhoto, 0, Value(1500, 2));
    Write(kPhoto, 0, Value(1500, 3));
    Write(kPhoto, 0, {});
    Write(kPhoto, 0, Value(1500, 4));
    Write(kPhoto, 0, Value(1500, 5));
    log->FlushBuffers();

    LoadBif(savedBif);
    Open();
    EXPECT_EQ(Read(kPhoto, 0), before);
}

// A value large enough for the log to be written out at once, which fails:
// nothing of the value stays (the value before it is read, and saved, as it
// was), and the log keeps what it held before.
TEST_F(BLOBStorageTest, ABulkValueWhoseLogCannotBeWrittenChangesNothing) {
    Create(512, 2);
    const Bytes before = Value(3000, 1), kept = Value(2000, 2);
    Write(kPhoto, 0, before);
    Flush();
    Write(kPhoto, 1, kept);
    blobs->Callbacks.WriteLog = [] { throw rtl::Exception("no room"); };
    EXPECT_THROW(Write(kPhoto, 0, Value(7 << 20, 3)), rtl::Exception);
    blobs->Callbacks.WriteLog = nullptr;
    EXPECT_EQ(Read(kPhoto, 0), before);
    EXPECT_EQ(Read(kPhoto, 1), kept);
    Flush();
    Open();
    EXPECT_EQ(Read(kPhoto, 0), before);
    EXPECT_EQ(Read(kPhoto, 1), kept);
}

TEST_F(BLOBStorageTest, DeletingTheLastBLOBRecordEmptiesTheDataFile) {
    Create(512, 2);
    Write(kPhoto, 0, Value(3000, 1));
    Write(kNotes, 1, Value(700, 2));
    Flush();
    ASSERT_GT(bdf->GetSize(), 0);
    blobs->DeleteBLOBRecord(1);
    blobs->DeleteBLOBRecord(0);
    Flush();
    EXPECT_EQ(bdf->GetSize(), 0);
    const std::string image = UnpackImage(Contents(*bif));
    EXPECT_EQ(image.size(), 24u);
    Open();
    EXPECT_EQ(blobs->RecordCount(), 0);
    EXPECT_EQ(blobs->NextBlock(), 0);
    blobs->emAddBLOBRecord();
    Write(kPhoto, 0, Value(600, 3));
    EXPECT_EQ(blobs->Parts(kPhoto, 0), (std::vector<BLOBPartType>{{0, 2}}));
}

TEST_F(BLOBStorageTest, DeletingARecordMovesTheLastOneIntoItsPlace) {
    Create(512, 3);
    for (std::int32_t r = 0; r < 3; ++r) Write(kNotes, r, Value(100 + static_cast<std::size_t>(r), static_cast<unsigned>(r)));
    blobs->DeleteBLOBRecord(0);
    EXPECT_EQ(Read(kNotes, 0), Value(102, 2));
    EXPECT_EQ(Read(kNotes, 1), Value(101, 1));
    Open();
    EXPECT_EQ(blobs->RecordCount(), 2);
    EXPECT_EQ(Read(kNotes, 0), Value(102, 2));
}

TEST_F(BLOBStorageTest, ManyDeletedRecordsKeepEveryValueInPlace) {
    // Deleted records leave their headers behind until a save drops them.
    Create(512, 12);
    for (std::int32_t r = 0; r < 12; ++r) Write(kNotes, r, Value(50 + static_cast<std::size_t>(r), static_cast<unsigned>(r)));
    std::vector<int> owner(12);
    for (int r = 0; r < 12; ++r) owner[static_cast<std::size_t>(r)] = r;
    for (std::int32_t victim : {3, 0, 7, 1, 5, 2, 0, 3, 1}) {
        blobs->DeleteBLOBRecord(victim);
        owner[static_cast<std::size_t>(victim)] = owner.back();
        owner.pop_back();
        blobs->emAddBLOBRecord();
        owner.push_back(-1);
        blobs->DeleteBLOBRecord(static_cast<std::int32_t>(owner.size()) - 1);
        owner.pop_back();
    }
    Flush();
    auto expectValues = [&] {
        for (std::size_t r = 0; r < owner.size(); ++r)
            EXPECT_EQ(Read(kNotes, static_cast<std::int32_t>(r)), Value(50 + static_cast<std::size_t>(owner[r]), static_cast<unsigned>(owner[r])));
    };
    expectValues();
    Write(kPhoto, 1, Value(700, 40));
    Flush();
    Open();
    EXPECT_EQ(blobs->RecordCount(), 3);
    expectValues();
    EXPECT_EQ(Read(kPhoto, 1), Value(700, 40));
}

// ---------------------------------------------------------------------------
// Checks on read

TEST_F(BLOBStorageTest, AChangedByteFailsTheChecksum) {
    Create(512, 1);
    const Bytes value = Value(1200, 5);
    Write(kPhoto, 0, value);
    Flush();
    FlipBdfByte(700);
    rtl::TMemoryStream s;
    EXPECT_EQ(MessageOf([&] { blobs->ReadBLOBValue(&s, kPhoto, 0); }),
              "Error in TEmberDataManager.emReadBLOBValue - crc error");
    // The stream keeps what was read.
    Bytes expected = value;
    expected[700] ^= 0x20;
    EXPECT_EQ(Bytes(s.Memory(), s.Memory() + s.Size()), expected);
}

TEST_F(BLOBStorageTest, ProtectionErrors) {
    settings.Encrypted = true;
    settings.Password = "right";
    Create(512, 1);
    Write(kPhoto, 0, Value(900, 1));
    Flush();
    rtl::TMemoryStream s;

    blobs->Settings.Password = "wrong";
    EXPECT_EQ(MessageOf([&] { blobs->ReadBLOBValue(&s, kPhoto, 0); }),
              "Error in TEmberDataManager.emReadBLOBValue - crc error");
    blobs->Settings.Password.clear();
    EXPECT_EQ(MessageOf([&] { blobs->ReadBLOBValue(&s, kPhoto, 0); }),
              "Error in TEmberDataManager.emReadBLOBValue - no password specified.");
    EXPECT_EQ(MessageOf([&] { Write(kPhoto, 0, Value(10, 1)); }),
              "Error in TEmberDataManager.emWriteBLOBValue - no password specified.");

    // Compressed, the wrong key is seen by the decompressor.
    blobs->Settings = {clFastest, true, "right", false};
    Write(kNotes, 0, Value(5000, 2));
    blobs->Settings.Password = "wrong";
    EXPECT_EQ(MessageOf([&] { blobs->ReadBLOBValue(&s, kNotes, 0); }),
              "Error in TEmberDataManager.emReadBLOBValue - decompressing error, mode=1.");
}

TEST_F(BLOBStorageTest, CallerErrors) {
    Create(512, 1);
    EXPECT_EQ(MessageOf([&] { blobs->ReadBLOBValue(nullptr, kPhoto, 0); }),
              "Error in TEmberDataManager.emReadBLOBValue - stream is not opened.");
    EXPECT_EQ(MessageOf([&] { blobs->WriteBLOBValue(nullptr, kPhoto, 0); }),
              "Error in TEmberDataManager.emWriteBLOBValue - stream is not opened.");
    EXPECT_EQ(MessageOf([&] { Write(0, 0, Value(5, 1)); }),
              "Error in TEmberDataManager.emWriteBLOBValue - field 0 is not a BLOB field");
    EXPECT_EQ(MessageOf([&] { Write(kPhoto, 1, Value(5, 1)); }),
              "Error in TEmberDataManager.emWriteBLOBValue - record 1 out of range, BLOB records = 1");
    blobs->Settings.ReadOnly = true;
    EXPECT_EQ(MessageOf([&] { Write(kPhoto, 0, Value(5, 1)); }),
              "Error in TEmberDataManager.emWriteBLOBValue - table is read-only.");

    // A table without BLOB records reads and writes nothing.
    Create(512, 0);
    rtl::TMemoryStream s;
    s.WriteBuffer("abc", 3);
    blobs->ReadBLOBValue(&s, kPhoto, 0);
    blobs->WriteBLOBValue(&s, kPhoto, 0);
    EXPECT_EQ(s.Size(), 3);
    EXPECT_EQ(log->Count, 0);
}

// ---------------------------------------------------------------------------
// Opening

TEST_F(BLOBStorageTest, ARecordCountMismatchIsRepaired) {
    Create(512, 3);
    Write(kPhoto, 0, Value(800, 1));
    Write(kPhoto, 2, Value(800, 2));
    Flush();
    Open();
    int stamps = 0;
    int flushes = 0;
    blobs->Callbacks.RaiseChangeStamp = [&] { ++stamps; };
    blobs->Callbacks.FlushTable = [&] { ++flushes; Flush(); };

    blobs->RepairBLOBRecords(3);
    EXPECT_EQ(stamps + flushes, 0);

    // The table lost its last record: its BLOB record goes, with its blocks.
    blobs->RepairBLOBRecords(2);
    EXPECT_EQ(stamps, 1);
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(FreeRuns(*blobs), (std::vector<BLOBPartType>{{2, 2}}));

    // More table records than BLOB records: empty ones are added.
    blobs->RepairBLOBRecords(4);
    EXPECT_EQ(stamps, 2);
    Open();
    EXPECT_EQ(blobs->RecordCount(), 4);
    EXPECT_EQ(Read(kPhoto, 0), Value(800, 1));
    EXPECT_TRUE(Read(kPhoto, 3).empty());
    EXPECT_EQ(MessageOf([&] { blobs->RepairBLOBRecords(-1); }),
              "Error in TEmberDataManager.RepairBLOBRecords - invalid record count -1");
}

TEST_F(BLOBStorageTest, ABlockSizeBelowOneIsTheDefault) {
    Create(0, 1);
    EXPECT_EQ(blobs->BlockSize(), 512);
    LoadBif(PackImage(MakeImage(0, 1, {{600, {{0, 2}}}}, {{5, 1}})));
    bdf->SetSize(1000);
    Open();
    EXPECT_EQ(blobs->BlockSize(), 512);
    // Past the file's one whole block and past the free run at block 5.
    EXPECT_EQ(blobs->NextBlock(), 6);
    EXPECT_EQ(FreeRuns(*blobs), (std::vector<BLOBPartType>{{5, 1}}));
    // Runs past the end of the .bdf are never handed out again.
    LoadBif(PackImage(MakeImage(512, 1, {{600, {{30, 2}}}}, {})));
    Open();
    EXPECT_EQ(blobs->NextBlock(), 32);
}

struct DamagedCase {
    const char* Name;
    std::string Bif;
    const char* Message;  // after "Error in TEmberDataManager.LoadBLOBHeaders - file Pics.bif is damaged: "
};

TEST_F(BLOBStorageTest, ADamagedDirectoryFileGivesAClearError) {
    const std::string good = MakeImage(512, 1, {{600, {{0, 2}}}}, {{4, 1}});
    auto patched = [&](std::size_t at, std::int32_t v) {
        std::string image = good;
        Put32(image, at, v);
        return PackImage(image);
    };
    std::string hugeSize = PackImage(good);
    Put32(hugeSize, 0, 0x7FFFFFFF);
    std::string wrongSize = PackImage(good);
    Put32(wrongSize, 0, static_cast<std::int32_t>(good.size()) + 8);
    std::string garbage = PackImage(good);
    for (std::size_t i = 6; i < garbage.size(); ++i) garbage[i] = static_cast<char>(0xA5 ^ i);

    const std::vector<DamagedCase> cases = {
        {"empty file", "", "it holds 0 bytes"},
        {"announced size beyond any ratio", hugeSize, "directory size 2147483647"},
        {"announced size differs", wrongSize, "the directory does not decompress to 112 bytes"},
        {"garbage stream", garbage, "the directory does not decompress to 104 bytes"},
        {"tiny image", PackImage(std::string(10, '\0')), "directory size 10"},
        {"huge block size", patched(0, 0x40000000), "block size 1073741824"},
        {"negative free count", patched(4, -1), "negative count"},
        {"huge record count", patched(12, 0x10000000), "counts beyond the directory of 104 bytes"},
        {"records overlap free list", patched(4, 5), "1 records and 5 free parts do not fit"},
        {"field count", patched(8, 3), "it describes 3 BLOB fields per record, the table has 2"},
        {"negative part count", patched(24, -2), "header 0 has -2 parts"},
        {"parts offset", patched(28, 1000), "lie outside the run lists"},
        {"too many parts", patched(24, 3), "lie outside the run lists"},
        {"empty run", patched(92, 0), "block run (0, 0)"},
        {"negative block", patched(88, -7), "block run (-7, 2)"},
        {"run beyond 2 GB", patched(88, 0x00800000), "block run (8388608, 2)"},
        {"free run beyond 2 GB", patched(100, 0x7FFFFFFF), "block run (4, 2147483647)"},
    };
    for (const DamagedCase& c : cases) {
        SCOPED_TRACE(c.Name);
        LoadBif(c.Bif);
        blobs = std::make_unique<TemBLOBStorage>();
        blobs->Bind(bif.get(), bdf.get(), Fields(), settings);
        const std::string message = MessageOf([&] { blobs->LoadBLOBHeaders(4.5); });
        EXPECT_EQ(message.rfind("Error in TEmberDataManager.LoadBLOBHeaders - file Pics.bif is damaged: ", 0), 0u)
            << message;
        EXPECT_NE(message.find(c.Message), std::string::npos) << message;
        EXPECT_EQ(blobs->RecordCount(), 0);
    }
    LoadBif(PackImage(good));
    EXPECT_EQ(MessageOf([&] { blobs->LoadBLOBHeaders(2.0); }).rfind("Unsupported table format.", 0), 0u);
    blobs->LoadBLOBHeaders(4.5);
    EXPECT_EQ(blobs->RecordCount(), 1);
    // Tables below version 1.249 keep the image uncompressed.
    LoadBif(good);
    blobs->LoadBLOBHeaders(1.2);
    EXPECT_EQ(blobs->Parts(kPhoto, 0), (std::vector<BLOBPartType>{{0, 2}}));
}

TEST_F(BLOBStorageTest, ADamagedValueFailsOnlyWhenItIsRead) {
    // Stored size beyond its blocks; a .bdf that ends before the value.
    LoadBif(PackImage(MakeImage(512, 1, {{2000, {{0, 2}}}, {600, {{2, 2}}}}, {})));
    bdf->SetSize(3 * 512);
    Open();
    rtl::TMemoryStream s;
    EXPECT_EQ(MessageOf([&] { blobs->ReadBLOBValue(&s, kPhoto, 0); }),
              "Error in TEmberDataManager.emReadBLOBValue - damaged BLOB header, stored size = 2000, size = 2000, "
              "blocks = 2");
    EXPECT_EQ(MessageOf([&] { blobs->ReadBLOBValue(&s, kNotes, 0); }),
              "Error in TEmberDataManager.emReadBLOBValue - blob file Pics.bdf ends at 1536, the value needs bytes "
              "up to 1624");

    // A compressed value that announces more than deflate can hold is
    // refused before its size is allocated.
    settings.Compression = clFastest;
    std::string image = MakeImage(512, 1, {{600, {{0, 2}}}}, {});
    Put32(image, 36, 0x3FFFFFF0);
    LoadBif(PackImage(image));
    Open();
    EXPECT_EQ(MessageOf([&] { blobs->ReadBLOBValue(&s, kPhoto, 0); }),
              "Error in TEmberDataManager.emReadBLOBValue - decompressing error, mode=1.");
    Put32(image, 36, 0x7FFFFFF0);
    LoadBif(PackImage(image));
    // The PPM levels have no such ratio: a size beyond any value written is
    // refused as a damaged header rather than allocated.
    settings.Compression = clDefault;
    Open();
    EXPECT_EQ(MessageOf([&] { blobs->ReadBLOBValue(&s, kPhoto, 0); }),
              "Error in TEmberDataManager.emReadBLOBValue - damaged BLOB header, stored size = 600, size = 2147483632, "
              "blocks = 2");
}

}  // namespace
