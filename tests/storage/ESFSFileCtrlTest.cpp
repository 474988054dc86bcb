/*
 * Exercises a logical file that is stored as a chain of part files on disk, each part being a
 * 280-byte header followed by data, with the first part optionally preceded by foreign bytes. The
 * fixture gives each test an empty temporary folder and helpers that write and read raw files, so
 * results are checked both through the TESFSHugeFile interface and against the bytes on disk. Most
 * tests build a chain, close it, change or inspect its files, then reopen it through a new handle,
 * which must recover the layout from the headers alone. Parts of 380 bytes keep the arithmetic
 * small: 280 for the header leaves 100 for data.
 */
#include "platform/Files.h"
#include "platform/ScopedHook.h"
#include "storage/ESFSFileCtrl.h"

#include "support/FileBytes.h"

#include <gtest/gtest.h>
#include <optional>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace ember {
namespace {

namespace fs = std::filesystem;

// Repeatable pseudo-random bytes: the same n and seed give the same string, so a test can rebuild
// its expected data instead of keeping it. The arithmetic relies on unsigned 32-bit wraparound.
std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte of the state, because the low bits of a generator modulo a power of
        // two repeat after very short periods.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Logical contents that a prefix scan recognises: the container signature first.
std::string ContainerData(size_t n, unsigned seed) {
    // For n below 8 only the first n signature bytes fit, so a 1-byte container holds just the
    // first of them and n = 0 stays empty.
    std::string s = Pattern(n, seed);
    std::memcpy(s.data(), kESFSContainerMagic, std::min<size_t>(8, n));
    return s;
}

// Builds an encoded header without making a file. Tests use it to plant a chain behind a prefix,
// to forge damaged links and to check the byte layout.
std::string HeaderBytes(int64_t partSize, const std::string& next) {
    TESFSPartHeader h;
    h.partSize = partSize;
    h.nextName = next;
    std::string raw(kESFSPartHeaderSize, '\0');
    h.Encode(reinterpret_cast<uint8_t*>(raw.data()));
    return raw;
}

class HugeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/lumetra-parts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        name_ = dir_ + "/f.edb";
    }
    void TearDown() override {
        fs::remove_all(dir_);
    }

public:
    // These helpers are public because the damage callbacks reach them through a HugeFileTest
    // reference. A TEST_F body belongs to a derived class and could not use protected members of
    // the base that way.
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Put(const std::string& path, const std::string& bytes) const { ember_test::WriteFileBytes(path, bytes); }
    std::string Get(const std::string& path) const { return ember_test::ReadFileBytes(path); }
    // The header starts at offset at, which is the prefix length for part 0 of a prefixed chain.
    // An offset beyond the end of the file makes substr throw.
    TESFSPartHeader HeaderOf(const std::string& path, size_t at = 0) const {
        std::string raw = Get(path).substr(at, kESFSPartHeaderSize);
        EXPECT_EQ(raw.size(), static_cast<size_t>(kESFSPartHeaderSize));
        // A short file has already failed the size check above; padding it with zeros keeps Decode
        // from reading past the buffer.
        raw.resize(kESFSPartHeaderSize);
        return TESFSPartHeader::Decode(reinterpret_cast<const uint8_t*>(raw.data()));
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before tests compare
        // them with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Creates a chain with part size 380 holding data.
    void MakeChain(const std::string& data) const {
        // The arguments after the name are read-only, exclusive, in memory and part size. A part
        // size of -1, used elsewhere, takes the size from an existing chain or, for a new one,
        // from the volume limit.
        TESFSHugeFile f(name_, false, false, false, 380);
        // The first argument of Open creates the chain, the second accepts the readable front of a
        // damaged one. A failed ASSERT here leaves only this helper, not the calling test.
        ASSERT_TRUE(f.Open(true, false));
        f.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
        f.Close();
    }
    // Returns the whole logical contents, without prefix or headers. It moves the file position,
    // which ends up behind the last byte read.
    std::string ReadLogical(TESFSHugeFile& f) const {
        std::string s(static_cast<size_t>(f.GetSize()), '\0');
        f.Seek(soFromBeginning, 0);
        f.ReadBuffer(s.data(), static_cast<int32_t>(s.size()));
        return s;
    }

    std::string dir_;
    std::string name_;
};

// A flush syncs only what the handle wrote since its last flush (the
// container's commits flush the file more than once, and a sync of an
// unchanged file still costs a device cache flush); closing likewise.
TEST_F(HugeFileTest, DiskFileSyncsOnlyWhatItWroteSinceItsLastFlush) {
    Put(name_, "old");
    struct Case {
        const char* what;
        bool create;
        std::function<void(TESFSDiskFile&)> use;
        std::uint64_t syncs;  // by the use and the close
    };
    // A resize counts as a change just like a write. In the fourth case the flush after SetSize
    // syncs once and the close syncs again for the later write, giving 2; creating a file without
    // writing still costs one sync at close.
    const Case cases[] = {
        {"opened, flushed", false, [](TESFSDiskFile& f) { f.Flush(); }, 0},
        {"written, flushed twice", false, [](TESFSDiskFile& f) { f.Write("ab", 2); f.Flush(); f.Flush(); }, 1},
        {"written, closed", false, [](TESFSDiskFile& f) { f.Write("ab", 2); }, 1},
        {"resized, flushed, written", false, [](TESFSDiskFile& f) { f.SetSize(1); f.Flush(); f.Write("c", 1); }, 2},
        {"created", true, [](TESFSDiskFile&) {}, 1},
    };
    for (const Case& c : cases) {
        TESFSDiskFile f(name_, false, false);
        ASSERT_TRUE(f.Open(c.create)) << c.what;
        // The counter is shared by the process and is sampled after Open, so only the difference
        // caused by the use and the close is compared.
        const std::uint64_t before = rtl::FileSyncCount();
        c.use(f);
        f.Close();
        EXPECT_EQ(rtl::FileSyncCount() - before, c.syncs) << c.what;
    }
}

TEST_F(HugeFileTest, PartsOf380BytesHoldAHundredDataBytesEach) {
    std::string data = ContainerData(250, 1);
    MakeChain(data);
    EXPECT_EQ(Files(), (std::vector<std::string>{"f.edb", "f.edb1", "f.edb2"}));
    EXPECT_EQ(fs::file_size(name_), 380u);
    EXPECT_EQ(fs::file_size(name_ + "1"), 380u);
    // 250 bytes split as 100 + 100 + 50, so the last part is 280 + 50 = 330 bytes long.
    EXPECT_EQ(fs::file_size(name_ + "2"), 330u);
    TESFSPartHeader h0 = HeaderOf(name_), h1 = HeaderOf(name_ + "1"), h2 = HeaderOf(name_ + "2");
    EXPECT_TRUE(h0.validMagic && h1.validMagic && h2.validMagic);
    EXPECT_EQ(h0.partSize, 380);
    EXPECT_EQ(h0.nextName, "f.edb1");
    EXPECT_EQ(h1.nextName, "f.edb2");
    EXPECT_EQ(h2.nextName, "");
    EXPECT_EQ(Get(name_).substr(0, 8), "EMMVHFSS");

    // Opened with -1, so the 380 and the three parts checked below must come from the headers and
    // not from the constructor.
    TESFSHugeFile f(name_, true, false, false, -1);
    ASSERT_TRUE(f.Open(false, false)) << f.LastError();
    EXPECT_EQ(f.PartSize(), 380);
    EXPECT_EQ(f.PartCount(), 3);
    EXPECT_EQ(f.GetSize(), 250);
    // Every range, also those that cross part boundaries.
    for (int from = 0; from < 250; from += 7) {
        for (int len : {1, 13, 100, 150}) {
            // Clips the range at the end of the data. At from = 98 the length 150 reads 98 to 247
            // and so touches all three parts in one call.
            int n = std::min(len, 250 - from);
            std::string got(static_cast<size_t>(n), '\0');
            EXPECT_EQ(f.Seek(soFromBeginning, from), from);
            f.ReadBuffer(got.data(), n);
            ASSERT_EQ(got, data.substr(static_cast<size_t>(from), static_cast<size_t>(n))) << from << "+" << n;
            EXPECT_EQ(f.GetPosition(), from + n);
        }
    }
}

TEST_F(HugeFileTest, RoundTripsForSizesAndPrefixes) {
    struct Case {
        int64_t size;
        int64_t prefix;
        int parts;
    };
    // A prefix takes its room from part 0: with 37 foreign bytes it holds 63 data bytes, so 250
    // splits as 63 + 100 + 87. Exact fits depend on the last call: 100 bytes from WriteBuffer
    // alone stay in one part, while the prefixed cases end with SetSize, which adds a part holding
    // only a header. Hence 63 after a prefix of 37, and 8 after 92, give two parts.
    const Case cases[] = {
        {0, 0, 1},   {1, 0, 1},   {99, 0, 1},  {100, 0, 1}, {101, 0, 2},   {250, 0, 3},  {1000, 0, 10},
        {8, 37, 1},  {62, 37, 1}, {63, 37, 2}, {250, 37, 3}, {1000, 37, 11}, {8, 92, 2},   {300, 92, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " prefix " + std::to_string(c.prefix));
        // Starts from an empty folder, as parts left by a longer earlier case would otherwise
        // still lie beside the new chain.
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        std::string prefix = Pattern(static_cast<size_t>(c.prefix), 9);
        std::string data = ContainerData(static_cast<size_t>(c.size), 2);
        if (c.prefix == 0) {
            MakeChain(data);
        } else {
            // Foreign bytes, then a part header and the container signature.
            Put(name_, prefix + HeaderBytes(380, "") + kESFSContainerMagic);
            // Opened without create, so that the prefix is searched for and kept. The signature
            // planted behind the header is the 8 bytes of data that the chain has at first.
            TESFSHugeFile f(name_, false, false, false, -1);
            ASSERT_TRUE(f.Open(false, false)) << f.LastError();
            EXPECT_EQ(f.Prefix(), c.prefix);
            EXPECT_EQ(f.GetSize(), 8);
            f.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
            f.SetSize(c.size);
            f.Close();
        }
        TESFSHugeFile f(name_, false, false, false, -1);
        ASSERT_TRUE(f.Open(false, false)) << f.LastError();
        EXPECT_EQ(f.Prefix(), c.prefix);
        EXPECT_EQ(f.GetSize(), c.size);
        EXPECT_EQ(f.PartCount(), c.parts);
        EXPECT_EQ(ReadLogical(f), data);
        f.Close();
        EXPECT_EQ(Get(name_).substr(0, static_cast<size_t>(c.prefix)), prefix);
        // Full parts, part 0 included, are exactly the part size long.
        for (int k = 0; k + 1 < c.parts; ++k)
            EXPECT_EQ(fs::file_size(k == 0 ? name_ : name_ + std::to_string(k)), 380u);
    }
}

// The header of part 0 sits behind the prefix, so rewriting its next name while parts come and go
// must use that offset. Writing it at offset 0 would destroy the foreign bytes.
TEST_F(HugeFileTest, PrefixBytesSurviveShrinkingAndGrowingAgain) {
    const std::string prefix = Pattern(37, 12);
    Put(name_, prefix + HeaderBytes(380, "") + kESFSContainerMagic);
    std::string data = ContainerData(1000, 13);
    {
        TESFSHugeFile f(name_, false, false, false, -1);
        ASSERT_TRUE(f.Open(false, false)) << f.LastError();
        f.WriteBuffer(data.data(), 1000);
        EXPECT_EQ(f.PartCount(), 11);
        // Shrinking into part 0 deletes every further part and clears the
        // next name, after the prefix.
        f.SetSize(20);
        EXPECT_EQ(f.PartCount(), 1);
        f.Close();
    }
    EXPECT_EQ(Files(), std::vector<std::string>{"f.edb"});
    EXPECT_EQ(fs::file_size(name_), 37u + 280u + 20u);
    EXPECT_EQ(HeaderOf(name_, 37).nextName, "");
    EXPECT_EQ(Get(name_).substr(0, 37), prefix);
    {
        TESFSHugeFile f(name_, false, false, false, -1);
        ASSERT_TRUE(f.Open(false, false)) << f.LastError();
        EXPECT_EQ(f.Prefix(), 37);
        EXPECT_EQ(f.GetSize(), 20);
        // Starts writing 280 bytes behind the end at 20, so the gap has to read as zeros even
        // though those positions held other data before the shrink.
        f.Seek(soFromBeginning, 300);
        f.WriteBuffer("again", 5);
        EXPECT_EQ(f.GetSize(), 305);
        EXPECT_EQ(ReadLogical(f), data.substr(0, 20) + std::string(280, '\0') + "again");
        f.Close();
    }
    EXPECT_EQ(Get(name_).substr(0, 37), prefix);
    // Part 0 is full again: 37 prefix + 280 header + 63 data bytes = 380. The other 242 of the 305
    // bytes lie in further parts, so its header names a next part once more.
    EXPECT_EQ(fs::file_size(name_), 380u);
    EXPECT_EQ(HeaderOf(name_, 37).nextName, "f.edb1");
}

TEST_F(HugeFileTest, GrowingAndShrinkingAddAndDeleteParts) {
    TESFSHugeFile f(name_, false, false, false, 380);
    ASSERT_TRUE(f.Open(true, false));
    std::string data = ContainerData(8, 3);
    f.WriteBuffer(data.data(), 8);
    f.SetSize(250);
    // SetSize also moves the position to the new end, so code that goes on writing elsewhere must
    // seek first.
    EXPECT_EQ(f.GetPosition(), 250);
    EXPECT_EQ(f.PartCount(), 3);
    EXPECT_EQ(fs::file_size(name_ + "2"), 330u);
    EXPECT_EQ(ReadLogical(f), data + std::string(242, '\0'));

    // Writing past the end first grows the file with zeros.
    f.Seek(soFromEnd, 60);
    // The write begins at 250 + 60 = 310 and ends at 314. From offset 240 that reads as 10 zeros
    // left by SetSize, 60 from the gap, then the text.
    f.WriteBuffer("tail", 4);
    EXPECT_EQ(f.GetSize(), 314);
    EXPECT_EQ(ReadLogical(f).substr(240), std::string(70, '\0') + "tail");

    f.SetSize(50);
    EXPECT_EQ(f.PartCount(), 1);
    EXPECT_EQ(Files(), std::vector<std::string>{"f.edb"});
    EXPECT_EQ(HeaderOf(name_).nextName, "");
    EXPECT_EQ(fs::file_size(name_), 330u);
    f.SetSize(100);  // exactly one full part: the next part holds only its header
    EXPECT_EQ(f.PartCount(), 2);
    EXPECT_EQ(fs::file_size(name_ + "1"), 280u);
    f.Close();

    // A chain whose last part has no data must open again as a sound one, with its size still 100.
    TESFSHugeFile g(name_, false, false, false, -1);
    ASSERT_TRUE(g.Open(false, false)) << g.LastError();
    EXPECT_EQ(g.GetSize(), 100);
    EXPECT_EQ(ReadLogical(g).substr(0, 8), data);
}

TEST_F(HugeFileTest, PartSizeBelowTheMinimumIsRefused) {
    try {
        // The limit is enforced by the constructor, before any file is touched. 379 would leave 99
        // data bytes, one below the minimum of 100.
        TESFSHugeFile f(name_, false, false, false, 379);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "File part size is too small. Minimal part size is 380");
    }
    TESFSHugeFile ok(name_, false, false, false, 380);
    EXPECT_EQ(ok.DataPerPart(), 100);
}

TEST_F(HugeFileTest, CreatingOverAnOldChainDeletesItsPartsAndNothingElse) {
    MakeChain(ContainerData(250, 4));
    // This name looks like a part of the chain, but no header leads to it. It survives because old
    // parts are found by following next names, not by matching file names.
    Put(name_ + "9", "unrelated");
    Put(Path("other"), "other");
    TESFSHugeFile f(name_, false, false, false, 380);
    ASSERT_TRUE(f.Open(true, false));
    f.Close();
    EXPECT_EQ(Files(), (std::vector<std::string>{"f.edb", "f.edb9", "other"}));
    EXPECT_EQ(fs::file_size(name_), 280u);

    // A chain that names files which are not its parts, or lie elsewhere.
    fs::create_directory(Path("sub"));
    Put(Path("victim"), "victim");
    Put(Path("sub/g"), "foreign, no part header");
    // Seen from the folder sub, this name leads to the victim file one level up. It breaks the
    // part name rules, so creating over the chain must not follow it.
    std::string part0 = HeaderBytes(380, "../victim");
    Put(Path("sub/a.edb"), part0 + std::string(100, 'x'));
    // This next name is well formed and the file exists, but it does not start with a part header.
    // A valid name alone is therefore not enough for a file to be deleted.
    std::string chain0 = HeaderBytes(380, "g");
    Put(Path("sub/b.edb"), chain0 + std::string(100, 'x'));
    for (const char* n : {"sub/a.edb", "sub/b.edb"}) {
        TESFSHugeFile h(Path(n), false, false, false, 380);
        ASSERT_TRUE(h.Open(true, false));
    }
    EXPECT_EQ(Get(Path("victim")), "victim");
    EXPECT_EQ(Get(Path("sub/g")), "foreign, no part header");
}

TEST_F(HugeFileTest, DamagedChainsAreReportedAndLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(HugeFileTest&)> damage;
        const char* error;
        int64_t partialSize;  // -1: refused even when a partial chain is accepted
    };
    // Overwrites bytes in place and keeps the file length, so a case damages one thing and does
    // not trip the length checks as well.
    auto patch = [](HugeFileTest& t, const std::string& path, size_t at, const std::string& bytes) {
        std::string s = t.Get(path);
        s.replace(at, bytes.size(), bytes);
        t.Put(path, s);
    };
    // Replaces the whole 280-byte header with a well-formed one, so only the given part size or
    // next name is wrong and the data behind it stays.
    auto rehead = [&](HugeFileTest& t, const std::string& path, int64_t partSize, const std::string& next) {
        patch(t, path, 0, HeaderBytes(partSize, next));
    };
    // The partial size is the data in front of the damage. With parts of 100, 100 and 50 bytes, a
    // fault in part 1 or in the link to it leaves 100, and one in part 2 or its link leaves 200. A
    // part 0 cut to 300 bytes keeps its 300 - 280 = 20. Without a usable header in part 0 there is
    // nothing to accept, hence -1.
    const Case cases[] = {
        {"part 0 without signature", [&](HugeFileTest& t) { patch(t, t.name_, 0, "X"); }, "no part header", -1},
        {"part 0 part size too small", [&](HugeFileTest& t) { rehead(t, t.name_, 100, "f.edb1"); },
         "invalid part size 100", -1},
        {"part 1 truncated",
         [](HugeFileTest& t) { fs::resize_file(t.name_ + "1", 100); }, "too short", 100},
        {"part 1 without signature", [&](HugeFileTest& t) { patch(t, t.name_ + "1", 3, "Q"); }, "no part header",
         100},
        {"next name leaves the folder", [&](HugeFileTest& t) { rehead(t, t.name_, 380, "../f.edb1"); },
         "invalid next part \"../f.edb1\"", 100},
        {"next name with a drive", [&](HugeFileTest& t) { rehead(t, t.name_, 380, "C:f.edb1"); },
         "invalid next part", 100},
        {"chain loops back", [&](HugeFileTest& t) { rehead(t, t.name_ + "1", 380, "f.edb"); },
         "already in the chain", 200},
        {"part sizes differ", [&](HugeFileTest& t) { rehead(t, t.name_ + "1", 400, "f.edb2"); },
         "has part size 400", 100},
        {"last part missing", [](HugeFileTest& t) { fs::remove(t.name_ + "2"); }, "cannot be opened", 200},
        {"next name not terminated",
         [&](HugeFileTest& t) { patch(t, t.name_, 16, std::string(kESFSPartNameSize, 'n')); },
         "damaged next-part name", 100},
        {"last part too long",
         [](HugeFileTest& t) { fs::resize_file(t.name_ + "2", 381); }, "longer than its part size", 200},
        {"short part names a next part", [](HugeFileTest& t) { fs::resize_file(t.name_, 300); },
         "shorter than its part size", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        MakeChain(ContainerData(250, 5));
        c.damage(*this);
        // Snapshot of names and contents, taken after the damage and before both opens, so that a
        // repair, deletion or truncation by either shows up.
        std::vector<std::pair<std::string, std::string>> before;
        for (const std::string& n : Files()) before.emplace_back(n, Get(Path(n)));

        // Asks for write access, so unchanged files prove that opening itself leaves them alone
        // and not merely that writing was forbidden.
        TESFSHugeFile f(name_, false, false, false, -1);
        EXPECT_FALSE(f.Open(false, false));
        EXPECT_FALSE(f.IsOpen());
        EXPECT_NE(f.LastError().find(c.error), std::string::npos) << f.LastError();
        // Parts that were read without trouble before the fault are dropped too: a failed open
        // leaves no half-built chain behind.
        EXPECT_EQ(f.PartCount(), 0);

        TESFSHugeFile p(name_, false, false, false, -1);
        // The same files with partial chains accepted. What can be read must equal the front of
        // the original data, not just have the right length.
        bool opened = p.Open(false, true);
        EXPECT_EQ(opened, c.partialSize >= 0);
        if (opened) {
            EXPECT_EQ(p.GetSize(), c.partialSize);
            EXPECT_EQ(ReadLogical(p), ContainerData(250, 5).substr(0, static_cast<size_t>(c.partialSize)));
        }
        p.Close();
        std::vector<std::pair<std::string, std::string>> after;
        for (const std::string& n : Files()) after.emplace_back(n, Get(Path(n)));
        EXPECT_TRUE(before == after) << "opening changed the files";
    }
}

TEST_F(HugeFileTest, PrefixIsFoundAcrossTheScanChunkBoundary) {
    // The signature starts two bytes before the end of the first 65,535-byte
    // chunk; a decoy part header without the container signature comes first.
    const int64_t prefixLength = kESFSPrefixScanChunk - 2;
    std::string prefix = Pattern(static_cast<size_t>(prefixLength), 6);
    std::string decoy = HeaderBytes(200000, "");
    // Replaces as many bytes as it inserts, so the prefix length stays 65,533. Pattern bytes
    // follow the decoy, so a scan that accepted a header by itself would report a prefix of 1000.
    prefix.replace(1000, decoy.size(), decoy);
    Put(name_, prefix + HeaderBytes(200000, "") + kESFSContainerMagic);

    std::string data = ContainerData(300000, 7);
    {
        TESFSHugeFile f(name_, false, false, false, -1);
        ASSERT_TRUE(f.Open(false, false)) << f.LastError();
        EXPECT_EQ(f.Prefix(), prefixLength);
        EXPECT_EQ(f.PartSize(), 200000);
        f.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
        // Part 0 has room for 200000 - 65533 - 280 = 134187 data bytes. The remaining 165813 fit
        // into one further part, which can hold 199720.
        EXPECT_EQ(f.PartCount(), 2);
        f.Close();
    }
    EXPECT_EQ(fs::file_size(name_), 200000u);
    EXPECT_EQ(Get(name_).substr(0, prefix.size()), prefix);
    TESFSHugeFile f(name_, true, false, false, -1);
    ASSERT_TRUE(f.Open(false, false)) << f.LastError();
    EXPECT_EQ(f.Prefix(), prefixLength);
    EXPECT_EQ(ReadLogical(f), data);
}

TEST_F(HugeFileTest, InMemoryFilesNeverWriteToDisk) {
    std::string data = ContainerData(250, 8);
    MakeChain(data);
    std::vector<std::string> files = Files();
    std::string part0 = Get(name_), part1 = Get(name_ + "1"), part2 = Get(name_ + "2");

    // The fourth argument keeps changes in memory: the existing parts are read from disk, but
    // writes, growth and shrinking must stay off it.
    TESFSHugeFile f(name_, false, false, true, -1);
    ASSERT_TRUE(f.Open(false, false)) << f.LastError();
    EXPECT_EQ(ReadLogical(f), data);
    std::string more = Pattern(500, 9);
    // Overwrites 240 of the 250 bytes and appends 260 more, so the size becomes 510 and the change
    // both alters old parts and needs new ones.
    f.Seek(soFromBeginning, 10);
    f.WriteBuffer(more.data(), 500);
    EXPECT_EQ(f.GetSize(), 510);
    f.Close();
    // The memory parts survive Close.
    ASSERT_TRUE(f.Open(false, false));
    EXPECT_EQ(f.GetSize(), 510);
    EXPECT_EQ(ReadLogical(f), data.substr(0, 10) + more);
    // On a disk chain this would delete parts 1 and 2. Here both files must still exist unchanged
    // afterwards.
    f.SetSize(20);
    f.Close();

    EXPECT_EQ(Files(), files);
    EXPECT_EQ(Get(name_), part0);
    EXPECT_EQ(Get(name_ + "1"), part1);
    EXPECT_EQ(Get(name_ + "2"), part2);
}

TEST_F(HugeFileTest, InjectedVolumeLimitRollsPartsOver) {
    // Held in an optional so that the limit can be lifted in the middle of the test instead of at
    // the end of the scope.
    std::optional<rtl::ScopedHook<&SetVolumeMaxFileSizeOverride>> parts(std::in_place, 64 * 1024);
    EXPECT_EQ(GetVolumeMaxFileSize(name_), 65536);
    TESFSHugeFile f(name_, false, false, false, -1);
    // With -1 and no chain yet, the constructor takes the part size from the volume limit, before
    // Open.
    EXPECT_EQ(f.PartSize(), 65536);
    ASSERT_TRUE(f.Open(true, false));
    std::string data = ContainerData(200000, 10);
    f.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    // A part holds 65536 - 280 = 65256 data bytes. Three take 195768 of the 200000, and the last
    // 4232 need a fourth.
    EXPECT_EQ(f.PartCount(), 4);
    f.Close();
    parts.reset();
    // The part size is the chain's own, whatever the volume says now.
    TESFSHugeFile g(name_, false, false, false, -1);
    ASSERT_TRUE(g.Open(false, false)) << g.LastError();
    EXPECT_EQ(g.PartSize(), 65536);
    EXPECT_EQ(ReadLogical(g), data);
}

TEST_F(HugeFileTest, PositionAndAccessErrors) {
    MakeChain(ContainerData(150, 11));
    TESFSHugeFile f(name_, true, false, false, -1);
    ASSERT_TRUE(f.Open(false, false));
    try {
        // The refused second open must leave the first one usable, as the rest of the test goes on
        // with the same handle.
        f.Open(false, false);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TESFSHugeFile.InternalOpen - File is already open.");
    }
    try {
        f.Seek(soFromBeginning, -1);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TESFSHugeFile.Seek - Offset < 0 from file beginning.");
    }
    f.Seek(soFromBeginning, 5);
    EXPECT_THROW(f.Seek(soFromCurrent, -6), rtl::Exception);
    EXPECT_THROW(f.Seek(soFromEnd, -151), rtl::Exception);
    // Both seeks would land at -1, from 5 - 6 and from 150 - 151. A refused seek leaves the
    // position where it was.
    EXPECT_EQ(f.GetPosition(), 5);
    // Seeking behind the end is allowed, even on a read-only file; it is the read from there that
    // throws.
    EXPECT_EQ(f.Seek(soFromEnd, 10), 160);
    try {
        char c;
        f.Read(&c, 1);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TESFSHugeFile.Read - Stream read error.");
    }
    f.Seek(soFromBeginning, 140);
    char buf[20];
    // A read that starts inside the data and runs over the end is no error: it returns the 10
    // bytes from 140 to 149.
    EXPECT_EQ(f.Read(buf, 20), 10);
    try {
        f.Seek(soFromBeginning, 0);
        f.WriteBuffer("x", 1);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TESFSHugeFile.WriteBuffer - Stream write error");
    }
    f.Close();
    // The refused write was aimed at logical offset 0, which is byte 280 of part 0, so the
    // signature there must be intact.
    EXPECT_EQ(Get(name_).substr(280, 8), kESFSContainerMagic);

    // Two opens of one chain: an exclusive one keeps others out.
    TESFSHugeFile a(name_, false, true, false, -1), b(name_, true, false, false, -1);
    ASSERT_TRUE(a.Open(false, false));
    EXPECT_FALSE(b.Open(false, false));
    a.Close();
    // The handle whose open failed can be used again as soon as the exclusive one is closed.
    EXPECT_TRUE(b.Open(false, false));
}

TEST(PartHeader, GoldenBytesAndNameRules) {
    // The eight bytes of this part size all differ, so the check below fixes the byte order on
    // disk: least significant first.
    std::string raw = HeaderBytes(0x0102030405060708LL, "MyMedia.edb1");
    ASSERT_EQ(raw.size(), 280u);
    EXPECT_EQ(raw.substr(0, 8), "EMMVHFSS");
    EXPECT_EQ(raw.substr(8, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    // The length is given because a string built from the literal alone would stop at the zero
    // byte. The name field starts at 16 and its 12 characters plus terminator end at 29, leaving
    // 280 - 29 = 251 zero bytes.
    EXPECT_EQ(raw.substr(16, 13), std::string("MyMedia.edb1\0", 13));
    EXPECT_EQ(raw.substr(29), std::string(251, '\0'));
    // Separators, a colon or two dots in a row could lead out of the chain's own folder. The dots
    // are refused inside a longer name as well.
    for (const char* bad : {"", "a/b", "a\\b", "c:x", "..", "x..y"}) EXPECT_FALSE(IsValidPartName(bad)) << bad;
    EXPECT_TRUE(IsValidPartName("MyMedia.edb12"));
}

}  // namespace
}  // namespace ember
