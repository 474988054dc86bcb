// Container format: header and page bytes, free-space maps, directory entries
// and per-file page maps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ESFSTestUtil.h"
#include "platform/Exceptions.h"
#include "support/ErrorCode.h"

namespace ember {
namespace {

using namespace ember::testing;

// Joins the four bytes low byte first by shifting, so the result depends neither on the host's
// byte order nor on alignment: 58 02 00 00 gives 600. The index is not checked, so the caller must
// keep off + 3 inside the vector.
uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

using ember_test::MessageOf;

// Creation alone stores 256 bytes, less than one 600-byte page; the offsets below pin the header's
// layout, so moving a field breaks existing containers as well as this test.
TEST(ESFSHeader, NewContainerIsOnlyTheHeaderWithItsChecksum) {
    Image b = NewBytes();
    CreateMem(b, 600, 2);
    ASSERT_EQ(b->size(), 256u);
    EXPECT_EQ(std::string(b->begin(), b->begin() + 8), "EMSFSSGN");
    EXPECT_EQ(U32(*b, 12), 0x4007AE14u);
    EXPECT_EQ(U32(*b, 16), 600u);
    EXPECT_EQ(U32(*b, 20), 2u);
    EXPECT_EQ(U32(*b, 24), 1u);
    EXPECT_EQ(U32(*b, 48), 1u);
    EXPECT_EQ((*b)[224], 0);
    uint32_t x = 0;
    // The checksum at offset 8 is the XOR of the 61 words from 12 to 255. The signature before it
    // and the checksum itself stay out of the sum.
    for (size_t off = 12; off < 256; off += 4) x ^= U32(*b, off);
    EXPECT_EQ(U32(*b, 8), x);
    for (size_t i = 52; i < 256; ++i) EXPECT_EQ((*b)[i], 0) << i;
}

TEST(ESFSHeader, OneChangedByteGivesTheCorruptedHeaderError) {
    Image b = NewBytes();
    CreateMem(b, 4096, 8);
    // All four offsets lie in the summed range 12 to 255. The last two fall in bytes that are zero
    // in a new container, so damage to unused header space is caught too.
    for (size_t off : {12u, 16u, 100u, 255u}) {
        // Image is a shared pointer, so assigning it would only alias b; a new vector keeps the
        // damage of one round out of the next.
        Image copy = std::make_shared<std::vector<uint8_t>>(*b);
        (*copy)[off] ^= 0x40;
        EXPECT_EQ(MessageOf([&] { OpenMem(copy); }),
                  "TESingleFileSystem.LoadHeader - Invalid ESFS file, header is corrupted.")
            << off;
    }
    // The version is written but not verified.
    Image copy = std::make_shared<std::vector<uint8_t>>(*b);
    (*copy)[12] ^= 1;
    (*copy)[8] ^= 1;
    // Flipping the same bit in the word at 12 and in the stored XOR keeps the two in agreement, so
    // the open gets past the checksum with a changed version.
    EXPECT_NO_THROW(OpenMem(copy));
}

TEST(ESFSHeader, GeometryLimits) {
    // The limits are tested from just below: 599 and 0 are refused here, while 600 and 1 are the
    // accepted minimum used further down.
    EXPECT_EQ(MessageOf([] { CreateMem(NewBytes(), 599, 2); }),
              "TPageFileManager.Create - page size should be >= 600bytes .");
    EXPECT_EQ(MessageOf([] { CreateMem(NewBytes(), 600, 0); }),
              "TPageFileManager.Create - extent page count should be >= 1 Page.");
    Image b = NewBytes();
    // With both values at their minimum, 5000 bytes at 568 per page take nine data pages, so the
    // file spans several one-page extents.
    auto fs = CreateMem(b, 600, 1);
    WriteAll(*fs, "a", Pattern(5000, 1));
    EXPECT_EQ(ReadAll(*fs, "a"), Pattern(5000, 1));
    CheckConsistency(*fs);
}

TEST(ESFSHeader, ForgedCountsWithAValidChecksumAreRefused) {
    Image b = NewBytes();
    {
        // The file system is destroyed at the end of this block, before any copy is taken, so the
        // copies start from a finished container.
        auto fs = CreateMem(b, 600, 2);
        WriteAll(*fs, "a", "hello");
    }
    // Each case overwrites one 32-bit header field, by its byte offset; 16 is the page size and 20
    // the pages per extent. 0x80000000 turns negative when read as a signed number, so a plain
    // upper limit would not catch it.
    struct Case { int offset; uint32_t value; } cases[] = {
        {16, 100000000}, {16, 0x80000000u}, {20, 0}, {20, 0x7FFFFFFF}, {28, 0x7FFFFFFF}, {32, 0x7FFFFFFF},
        {36, 0x7FFFFFFF}, {40, 0}, {40, 0x7FFFFFFF}, {44, 1000}, {48, 0x7FFFFFFF}, {48, 0}, {24, 5},
    };
    for (const auto& c : cases) {
        Image copy = std::make_shared<std::vector<uint8_t>>(*b);
        std::memcpy(copy->data() + c.offset, &c.value, 4);
        // The checksum is computed again after the change. Without this each case would be refused
        // for its checksum and the checks of the single fields would go untested.
        uint32_t x = 0;
        for (size_t off = 12; off < 256; off += 4) x ^= U32(*copy, off);
        std::memcpy(copy->data() + 8, &x, 4);
        EXPECT_THROW(OpenMem(copy), rtl::Exception) << c.offset << " " << c.value;
    }
}

TEST(ESFSPages, PageHeaderLayoutAndOneWritePerPage) {
    Image b = NewBytes();
    auto storage = std::make_unique<TCrashStorage>(b, -1);
    // Ownership of the storage moves into pfm on the next line; this raw pointer is kept to read
    // the write counter and is valid only while pfm lives.
    TCrashStorage* s = storage.get();
    TPageFileManager pfm(std::move(storage), ESFS_OPEN_CREATE, "", "", "", 600, 2);
    ASSERT_TRUE(pfm.AddPages(3));
    TESFSPage page;
    pfm.InitPage(page);
    // A 600-byte page keeps 32 bytes for its header, which leaves 568 for data.
    ASSERT_EQ(page.Data.size(), 568u);
    for (size_t i = 0; i < page.Data.size(); ++i) page.Data[i] = uint8_t(i);
    page.Header.NextPageNo = 7;
    page.Header.PageType = ptData;
    // Taken after AddPages and InitPage, so that only WritePage is counted. Header and data must
    // go out in a single write, or a crash between two writes could leave a new header over old
    // data.
    const long before = s->Writes;
    ASSERT_TRUE(pfm.WritePage(page, 2, -1, ""));
    EXPECT_EQ(s->Writes - before, 1);
    // Page 2 starts at 2 * 600; page 0 is the one that begins with the container header.
    const size_t at = 1200;
    EXPECT_EQ(U32(*b, at), 7u);
    // The page checksum covers the 142 data words and not the page header, so a changed page type
    // does not show in it and has to be caught by comparing types.
    uint32_t x = 0;
    for (size_t i = 0; i + 4 <= 568; i += 4) x ^= U32(*b, at + 32 + i);
    EXPECT_EQ(U32(*b, at + 4), x);
    EXPECT_EQ((*b)[at + 8], 6);
    EXPECT_EQ((*b)[at + 9], 0);
    EXPECT_EQ((*b)[at + 10], 0);
    EXPECT_EQ((*b)[at + 32 + 5], 5);

    TESFSPage back;
    pfm.InitPage(back);
    ASSERT_TRUE(pfm.ReadPage(back, 2, -1, "", false, ptData));
    EXPECT_EQ(back.Data, page.Data);
    // The bytes are intact here and only the expected type differs, yet the error is the same -11
    // that a bad checksum gives.
    EXPECT_FALSE(pfm.ReadPage(back, 2, -1, "", false, ptDIR));
    EXPECT_EQ(pfm.LastError, -11);
    (*b)[at + 32 + 100] ^= 1;
    // No expected type is passed in this call, so it is the checksum that has to reject the
    // flipped data bit.
    EXPECT_FALSE(pfm.ReadPage(back, 2, -1, "", false));
    EXPECT_EQ(pfm.LastError, -11);
    // Page 0 carries the container header and page 4 lies past the pages added above, so both ends
    // of the range must be refused.
    EXPECT_FALSE(pfm.ReadPage(back, 0, -1, "", false));
    EXPECT_FALSE(pfm.ReadPage(back, 4, -1, "", false));
}

// One changed byte in a stored page (its data, its checksum or its page type)
// is found when the page is read, with the message of the page's reader.
TEST(ESFSPages, OneChangedByteInAPageGivesItsReadersError) {
    Image base = NewBytes();
    int32_t dirPage = 0, mapPage = 0, dataPage = 0;
    const std::string data = Pattern(1000, 5);
    {
        auto fs = CreateMem(base, 600, 2);
        WriteAll(*fs, "f", data);
        // The page numbers are asked from the managers, since the allocator decides where they
        // land. The 1000 bytes need two data pages of 568 and one map page; the second data page
        // is the one damaged later.
        dirPage = fs->DirManager().DIRPages[0];
        TDIRItem item = fs->DirManager().Item(0);
        std::shared_ptr<TIntegerArray> mp, dp;
        fs->PageMapManager().GetMaps(item, mp, dp);
        ASSERT_EQ(mp->size(), 1u);
        ASSERT_EQ(dp->size(), 2u);
        mapPage = (*mp)[0];
        dataPage = (*dp)[1];
    }
    const std::string dirError = "TDIRManager.Load - can not load page, pageNo = " + std::to_string(dirPage);
    struct Case {
        int32_t page;
        size_t offset;  // inside the page: 4..7 checksum, 8 page type, 32.. data
        std::string openError;  // "" when the container opens
    } cases[] = {
        {1, 32, "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 1"},
        {1, 8, "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 1"},
        {2, 40, "TFreeSpaceManager.LoadGAM - can not load page, pageNo = 2"},
        {dirPage, 32 + 520, ""},  // past the 512 stored bytes of a compact DIR page: no meaning
        {3, 33, "TFreeSpaceManager.LoadGAM - can not load SGAM page, pageNo = 3"},
        {dirPage, 32 + 224, dirError},
        {dirPage, 5, dirError},
        {dirPage, 8, dirError},
        {mapPage, 32, ""},
        {dataPage, 32 + 100, ""},
    };
    for (const auto& c : cases) {
        Image copy = std::make_shared<std::vector<uint8_t>>(*base);
        (*copy)[size_t(c.page) * 600 + c.offset] ^= 0x10;
        // Several expectations below share this loop, so the trace tells which page and offset a
        // failure belongs to.
        SCOPED_TRACE("page " + std::to_string(c.page) + " offset " + std::to_string(c.offset));
        if (!c.openError.empty()) {
            EXPECT_EQ(MessageOf([&] { OpenMem(copy); }), c.openError);
            continue;
        }
        auto fs = OpenMem(copy);
        // The only directory case that reaches this point damages a byte behind the 512-byte
        // entry, so the file must still be found and read whole.
        if (c.page == dirPage) {
            EXPECT_EQ(ReadAll(*fs, "f"), data);
        } else if (c.page == mapPage) {
            EXPECT_EQ(MessageOf([&] { ReadAll(*fs, "f"); }),
                      "TUserFilePageMapManager.GetMaps - Error on reading map page.");
        } else {
            // The data page's checksum fails: the read stops before it.
            int32_t h = fs->FileOpen("f", 2);
            std::string buf(1000, '\0');
            // The first page's 568 bytes are still delivered and the failure of the second shows
            // as a short count with LastError set, not as an exception as for a map page.
            EXPECT_EQ(fs->FileRead(h, buf.data(), 1000), 568);
            EXPECT_EQ(fs->LastError, -11);
            EXPECT_EQ(buf.substr(0, 568), data.substr(0, 568));
            fs->FileClose(h);
        }
    }
}

TEST(ESFSChecksum, XorIgnoresTrailingBytesAndCrc16IsArc) {
    const uint8_t data[] = {1, 0, 0, 0, 2, 0, 0, 0, 0xFF};
    // Nine bytes hold two whole words, 1 and 2, whose XOR is 3; the ninth byte, 0xFF, is left out.
    // Three bytes hold no whole word and give 0.
    EXPECT_EQ(CalcChecksum(data, 9, 0), 3u);
    EXPECT_EQ(CalcChecksum(data, 3, 0), 0u);
    // 0xBB3D is the published check value of CRC-16/ARC for these nine digits.
    EXPECT_EQ(CalcChecksum("123456789", 9, 1), 0xBB3Du);
    // A checksum type that is not known gives 0, and verification then accepts whatever value is
    // stored.
    EXPECT_EQ(CalcChecksum(data, 9, 7), 0u);
    EXPECT_TRUE(VerifyChecksum(data, 9, 7, 12345));
}

// The XOR checksum taken in wide steps equals the word-by-word XOR for every
// length, at every alignment.
TEST(ESFSChecksum, XorOfWordsAtAnyLengthAndAlignment) {
    // The buffer must reach past the largest start plus the longest length, 8 + 4067 = 4075 bytes.
    std::vector<uint8_t> bytes(4200);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(4064);
    for (auto& b : bytes) b = uint8_t(rng());
    // The lengths sit around whole words and 32-byte blocks: 31, 32 and 33 need different tails
    // after a wide step, and 4067 adds three ignored bytes to a full page's data of 4064.
    for (int32_t size : {0, 1, 4, 7, 31, 32, 33, 64, 100, 568, 4064, 4067}) {
        for (int32_t at : {0, 1, 3, 8}) {
            // The expected value is built from single bytes, so it needs no aligned reads and
            // cannot share a mistake with the wide loop.
            uint32_t expected = 0;
            for (int32_t i = 0; i + 4 <= size; i += 4)
                expected ^= uint32_t(bytes[at + i]) | uint32_t(bytes[at + i + 1]) << 8 |
                            uint32_t(bytes[at + i + 2]) << 16 | uint32_t(bytes[at + i + 3]) << 24;
            EXPECT_EQ(CalcChecksum(bytes.data() + at, size, 0), expected) << size << " bytes at " << at;
        }
    }
}

TEST(ESFSFreeSpace, FirstAllocationPlacesTheMapPages) {
    for (int epc : {2, 8}) {
        Image b = NewBytes();
        auto fs = CreateMem(b, epc == 2 ? 600 : 4096, epc);
        auto& fsm = fs->FreeSpaceManager();
        TIntegerArray pages;
        // The map pages come into being with the first request: pages 1, 2 and 3 go to the maps,
        // so the pages handed out must all lie above 3.
        ASSERT_TRUE(fsm.GetPages(3, 1, false, pages));
        EXPECT_EQ(fsm.PFSPageMap, TIntegerArray({1}));
        EXPECT_EQ(fsm.GAMPageMap, TIntegerArray({2}));
        for (int32_t p : pages) EXPECT_GT(p, 3);
        EXPECT_TRUE(fsm.IsMapPage(3));
        fsm.FreePages(pages);
        for (int32_t p : pages) EXPECT_TRUE(fsm.IsPageFree(p));
        // Reloaded maps say the same.
        auto again = OpenMem(b);
        // The second file system reads its maps from the same bytes, which shows that freeing was
        // stored and not just noted in memory. Page 3 must stay taken, or a file could overwrite a
        // map.
        for (int32_t p : pages) EXPECT_TRUE(again->FreeSpaceManager().IsPageFree(p));
        EXPECT_FALSE(again->FreeSpaceManager().IsPageFree(3));
    }
}

TEST(ESFSFreeSpace, CompactGeometryLargeFileThenSmallFile) {
    // With two pages per extent the SGAM page sits in the next extent; that
    // extent must not count as wholly free.
    Image b = NewBytes();
    auto fs = CreateMem(b, 600, 2);
    int32_t h = fs->FileOpen("big", ESFS_OPEN_CREATE);
    // 9013 pages of 568 bytes make 5119384 bytes. SetFileSize reserves them without the test
    // writing any content, which keeps the large case quick.
    ASSERT_EQ(fs->SetFileSize(h, int64_t(9013) * 568), int64_t(9013) * 568);
    fs->FileClose(h);
    h = fs->FileOpen("small", ESFS_OPEN_CREATE);
    // Six pages are three whole extents here, so the allocator is led to look for wholly free
    // extents, where one wrongly counted as free would be offered.
    ASSERT_EQ(fs->SetFileSize(h, 6 * 568), 6 * 568);
    fs->FileClose(h);
    CheckConsistency(*fs);
    auto again = OpenMem(b);
    CheckConsistency(*again);
}

TEST(ESFSFreeSpace, AContainerThatCannotGrowReportsNoRoom) {
    Image b = NewBytes();
    auto fs = std::make_unique<TESingleFileSystem>(std::make_unique<TCrashStorage>(b, -1), ESFS_OPEN_CREATE, "",
                                                   "", "", 600, 2);
    WriteAll(*fs, "a", Pattern(3000, 3));
    // Forge a full volume: further growth fails.
    struct FullStorage : TESFSMemoryStorage {
        using TESFSMemoryStorage::TESFSMemoryStorage;
        // Growth is dropped without an error, so the caller can notice it only by finding the size
        // unchanged. Shrinking and keeping the size still pass through.
        void SetSize(int64_t n) override {
            if (n > GetSize()) return;
            TESFSMemoryStorage::SetSize(n);
        }
    };
    // This opens the same bytes a second time; fs stays alive but is not used from here on, as its
    // maps in memory would not follow the changes made through full.
    auto full = std::make_unique<TESingleFileSystem>(std::make_unique<FullStorage>(b), 2, "");
    bool noSpace = false;
    full->OnNoSpace = [&](TESingleFileSystem&) { noSpace = true; };
    int32_t h = full->FileOpen("b", ESFS_OPEN_CREATE);
    // Creating the entry may itself need a new page and fail, so a negative handle is accepted;
    // the callback must have been called in either case.
    if (h >= 0) {
        std::string big = Pattern(100000, 4);
        // The write is refused as a whole: 0 bytes are reported rather than the part that might
        // have fitted.
        EXPECT_EQ(full->FileWrite(h, big.data(), int32_t(big.size())), 0);
        EXPECT_EQ(full->LastError, -17);
        full->FileClose(h);
    }
    EXPECT_TRUE(noSpace);
    EXPECT_EQ(ReadAll(*full, "a"), Pattern(3000, 3));
    CheckConsistency(*full);
}

TEST(ESFSDirectory, CompactPagesHoldOneEntryAndDeletedEntriesAreReused) {
    Image b = NewBytes();
    auto fs = CreateMem(b, 600, 2);
    // The 568 data bytes of a page hold one 512-byte entry, so five files need five directory
    // pages.
    for (int i = 0; i < 5; ++i) ASSERT_GE(fs->FileCreate("f" + std::to_string(i)), 0);
    EXPECT_EQ(fs->PageFileManager().Header.DIRPageCount(), 5);
    EXPECT_EQ(fs->PageFileManager().Header.DIRItemCount(), 5);
    ASSERT_TRUE(fs->DeleteFile("f2"));
    // The new entry takes number 2, left by f2, and the item count stays at 5, as it counts places
    // in the directory and not live files.
    EXPECT_EQ(fs->FileCreate("new"), 2);
    EXPECT_EQ(fs->PageFileManager().Header.DIRItemCount(), 5);
    auto again = OpenMem(b);
    EXPECT_TRUE(again->FileExists("NEW"));
    EXPECT_FALSE(again->FileExists("f2"));
    CheckConsistency(*again);
}

TEST(ESFSDirectory, PathsResolveWithoutRegardToCaseAndWithEitherSeparator) {
    Image b = NewBytes();
    auto fs = CreateMem(b, 4096, 8);
    ASSERT_TRUE(fs->ForceDirectories("Data\\Sub"));
    WriteAll(*fs, "Data/Sub/Table.DAT", "x");
    // A doubled or trailing separator makes the path fail, a leading one is ignored, and \"..\" at
    // the root stays at the root. A folder counts as existing too.
    struct Case { const char* path; bool exists; } cases[] = {
        {"data\\sub\\table.dat", true}, {"/DATA/SUB/TABLE.dat", true}, {"\\Data/Sub\\Table.DAT", true},
        {"Data\\\\Sub\\Table.DAT", false}, {"Data\\Sub\\Table.DAT\\", false}, {"Sub\\Table.DAT", false},
        {"Data\\Sub\\..\\Sub\\Table.DAT", true}, {"..\\Data\\Sub\\Table.DAT", true}, {"Data", true},
    };
    for (const auto& c : cases) EXPECT_EQ(fs->FileExists(c.path), c.exists) << c.path;
    EXPECT_EQ(ReadAll(*fs, "DATA\\SUB\\TABLE.DAT"), "x");
}

TEST(ESFSDirectory, LongNamesAreCut) {
    Image b = NewBytes();
    auto fs = CreateMem(b, 4096, 8);
    const std::string name(300, 'n');
    ASSERT_GE(fs->FileCreate(name), 0);
    EXPECT_EQ(fs->DirManager().Item(0).Name(), std::string(259, 'n'));
    // The full 300-character name is still found, so a lookup has to cut its name to 259
    // characters just as creation does.
    EXPECT_TRUE(fs->FileExists(name));
    EXPECT_TRUE(fs->FileExists(std::string(259, 'N')));
}

TEST(ESFSDirectory, EntryBytes) {
    Image b = NewBytes();
    auto fs = CreateMem(b, 600, 2);
    WriteAll(*fs, "Abc.dat", "12345");
    const TDIRItem& it = fs->DirManager().Item(0);
    // Pages 1 to 3 belong to the free-space maps, so 4 is the lowest page a file can own.
    EXPECT_GE(it.FirstMapPageNo(), 4);
    EXPECT_EQ(it.Size(), 5);
    EXPECT_EQ(it.Attributes(), 0);
    EXPECT_EQ(it.ParentID(), -1);
    EXPECT_EQ(it.Raw[220], 0);
    EXPECT_EQ(it.Raw[221], 0);
    EXPECT_EQ(it.Raw[222], 0);
    // The string is built up to the first zero byte, so the name at offset 224 must be stored with
    // a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(it.Raw + 224)), "Abc.dat");
    // File times count units of 100 nanoseconds, so two seconds are 20000000 units.
    EXPECT_EQ(it.WriteTime() % 20000000, 0);  // 2-second resolution
    for (int i = 48; i < 220; ++i) EXPECT_EQ(it.Raw[i], 0);
    // The stored DIR page holds the same 512 bytes.
    const int32_t p = fs->DirManager().DIRPages[0];
    EXPECT_EQ(std::memcmp(b->data() + size_t(p) * 600 + 32, it.Raw, 512), 0);
}

TEST(ESFSDirectory, AFailedDirectoryPageWriteNamesItsOperation) {
    // 4096-byte pages hold seven entries: the second file's entry goes into
    // the page the first one already uses.
    for (bool add : {true, false}) {
        Image b = NewBytes();
        {
            auto fs = CreateMem(b, 4096, 8);
            WriteAll(*fs, "first", "1");
            if (!add) WriteAll(*fs, "second", "2");
        }
        // A budget of 0 makes the first write fail while reads go on working, so the container
        // opens and the error comes from the directory update itself.
        TESingleFileSystem fs(std::make_unique<TCrashStorage>(b, 0), 2, "", "", "", 4096, 8);
        const int32_t page = fs.DirManager().DIRPages[0];
        // Both paths save the same page; the message has to tell adding an entry from rewriting
        // one.
        if (add) {
            EXPECT_EQ(MessageOf([&] { fs.FileCreate("second"); }),
                      "TDIRManager.AddItem - can not save page, pageNo = " + std::to_string(page));
        } else {
            EXPECT_EQ(MessageOf([&] { fs.RenameFile("second", "third"); }),
                      "TDIRManager.WriteItem - can not save page, pageNo = " + std::to_string(page));
        }
    }
}

// An entry written again as it is leaves its page alone, unless the page's
// last write failed: the entry in memory is then not on the disk yet.
TEST(ESFSDirectory, AnEntryWrittenAgainUnchangedIsWrittenOnlyAfterAFailedWrite) {
    Image b = NewBytes();
    {
        auto fs = CreateMem(b, 4096, 8);
        WriteAll(*fs, "first", "1");
    }
    // The budget object is shared with the storage, so the test can lift the failure later
    // although the file system owns the storage.
    auto budget = std::make_shared<TCrashBudget>(0);
    auto storage = std::make_unique<TCrashStorage>(b, budget);
    TCrashStorage& disk = *storage;
    TESingleFileSystem fs(std::move(storage), 2, "", "", "", 4096, 8);
    TDIRManager& dir = fs.DirManager();
    const int32_t n = dir.FindItem("first");
    ASSERT_GE(n, 0);
    TDIRItem item;
    dir.ReadItem(n, item);
    // Flipping a bit makes the entry differ from the stored one; an unchanged entry would be
    // skipped and no write would fail.
    item.SetAttributes(item.Attributes() ^ 1);
    EXPECT_THROW(dir.WriteItem(n, item), rtl::Exception);
    budget->Left = -1;
    // The memory already holds this entry after the failed call, so comparing contents alone would
    // skip the write and lose the change. The page must be remembered as unsaved.
    dir.WriteItem(n, item);
    EXPECT_EQ(disk.Writes, 1);
    // The page has now been saved and the entry is the same, so the counter must stand still.
    dir.WriteItem(n, item);
    EXPECT_EQ(disk.Writes, 1);
    auto again = OpenMem(b);
    TDIRItem stored;
    again->DirManager().ReadItem(again->DirManager().FindItem("first"), stored);
    EXPECT_EQ(stored.Attributes(), item.Attributes());
}

// Write times are asked for on every write, so the answer for one second is
// kept; it must stay what the direct computation gives, in zones with
// daylight saving changes and with an odd-second offset, and follow a zone
// change within the same second.
TEST(ESFSDirectory, WriteTimesAreTheLocalClockAtTwoSecondGrain) {
    struct TZone {
        explicit TZone(const char* Value) {
            // The value is copied at once, because the pointer from getenv may no longer be valid
            // after setenv. Had keeps an unset variable apart from one set to an empty text.
            if (const char* old = std::getenv("TZ")) Saved = old;
            Had = std::getenv("TZ") != nullptr;
            Set(Value);
        }
        // The zone belongs to the whole process, so it is put back even when an ASSERT leaves the
        // test early; later tests would otherwise run in the last zone set.
        ~TZone() {
            if (Had) ::setenv("TZ", Saved.c_str(), 1);
            else ::unsetenv("TZ");
            ::tzset();
        }
        // tzset must follow setenv, since localtime_r is not required to look at TZ again by
        // itself.
        static void Set(const char* Value) {
            ::setenv("TZ", Value, 1);
            ::tzset();
        }
        std::string Saved;
        bool Had = false;
    } restore("UTC0");
    // Reference computation: the low bit of the local seconds is cleared and the result converted
    // back. With tm_isdst at -1 mktime decides about daylight saving, also in the hour that occurs
    // twice in autumn. 11644473600 seconds lead from 1970 back to 1601, where file times start.
    auto direct = [](std::time_t now) {
        std::tm local{};
        localtime_r(&now, &local);
        local.tm_sec &= ~1;
        local.tm_isdst = -1;
        std::time_t back = mktime(&local);
        if (back == std::time_t(-1)) back = now & ~std::time_t(1);
        return (int64_t(back) + 11644473600LL) * 10000000LL;
    };
    const char* zones[] = {"UTC0", "ODD-0:00:01", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"};
    // Around the spring and autumn changes of 2026 in Europe and America.
    const std::time_t changes[] = {1774746000, 1792890000, 1773558000, 1793512800};
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        TZone::Set(zone);
        for (std::time_t change : changes)
            for (std::time_t t = change - 7200; t <= change + 7200; t += 7) {
                // The first call may compute the time and the second, for the same second, may
                // answer from the kept value; both must agree with the reference.
                const int64_t want = direct(t);
                ASSERT_EQ(GetFileTimeAt(t), want) << t;
                ASSERT_EQ(GetFileTimeAt(t), want) << t << " again";
            }
    }
    // The same second in another zone: an odd-second offset moves the grain.
    const std::time_t t = 1781000001;
    // In UTC this time ends in second 21 and is cut to 20. One second further east it reads 22,
    // already even, and stays as it is, so the results differ by one second. A value kept by the
    // second alone would be wrong after the switch.
    TZone::Set("UTC0");
    const int64_t even = GetFileTimeAt(t);
    TZone::Set("ODD-0:00:01");
    const int64_t odd = GetFileTimeAt(t);
    EXPECT_EQ(odd, direct(t));
    EXPECT_NE(odd, even);
    TZone::Set("UTC0");
    EXPECT_EQ(GetFileTimeAt(t), even);
    // The three values are taken from left to right. The clock may tick between them, so the
    // middle one may match either neighbour.
    const int64_t before = direct(std::time(nullptr)), now = GetNowFileTime(), after = direct(std::time(nullptr));
    EXPECT_TRUE(now == before || now == after);
}

TEST(ESFSDirectory, MatchesMask) {
    // \"*.*\" also matches a name without a dot, while a dot elsewhere stands only for itself.
    // \"@\" and \"`\" differ by the same bit as upper and lower case letters, so ignoring case
    // must be limited to letters.
    struct Case { const char* name; const char* mask; bool ic; bool result; } cases[] = {
        {"abc", "*.*", false, true},   {"a.dat", "*.dat", false, true}, {"a.DAT", "*.dat", true, true},
        {"a.DAT", "*.dat", false, false}, {"aNdat", "a.dat", true, false}, {"a.dat", "a?dat", false, true},
        {"abc", "a*", false, true},   {"abc", "ab", false, false},     {"ab", "abc", false, false},
        {"x.idx", "*.dat", true, false}, {"tbl.dat", "t*l.d*", false, true}, {"@", "`", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask, c.ic), c.result) << c.name << " " << c.mask;
}

TEST(ESFSDirectory, SearchListsFilesOfOneFolder) {
    Image b = NewBytes();
    auto fs = CreateMem(b, 600, 2);
    for (const char* n : {"a.dat", "B.DAT", "c.idx", "d"}) WriteAll(*fs, n, "x");
    ASSERT_TRUE(fs->ForceDirectories("sub"));
    WriteAll(*fs, "sub\\e.dat", "x");
    // A set is used because the order in which a search returns its entries is not part of the
    // check.
    std::set<std::string> names;
    TESFSSearchRec sr;
    for (int r = fs->FindFirst("\\*.dat", 63, sr); r == 0; r = fs->FindNext(sr)) names.insert(sr.Name);
    fs->FindClose(sr);
    EXPECT_EQ(names, (std::set<std::string>{"a.dat", "B.DAT"}));
    // A missing folder gives -2, while a folder without a matching entry gives -5.
    EXPECT_EQ(fs->FindFirst("nothere\\*", 63, sr), -2);
    EXPECT_EQ(fs->FindFirst("*.zzz", 63, sr), -5);
    // A search that finds nothing keeps no slot: the next one gets slot 0.
    TESFSSearchRec first;
    ASSERT_EQ(fs->FindFirst("*.dat", 63, first), 0);
    EXPECT_EQ(first.FindHandle, 0);
    fs->FindClose(first);
    names.clear();
    for (int r = fs->FindFirst("sub\\*", 0, sr); r == 0; r = fs->FindNext(sr)) names.insert(sr.Name);
    fs->FindClose(sr);
    EXPECT_EQ(names, (std::set<std::string>{"e.dat"}));
}

TEST(ESFSDirectory, RenameRules) {
    Image b = NewBytes();
    auto fs = CreateMem(b, 600, 2);
    WriteAll(*fs, "a", "A");
    WriteAll(*fs, "b", "B");
    // Names are compared without case, so \"B\" is already taken by the other file. The next call
    // changes only the case of the entry's own name, which must not count as a clash.
    EXPECT_FALSE(fs->RenameFile("a", "B"));
    EXPECT_TRUE(fs->RenameFile("a", "A"));
    // The missing folders dir1 and dir2 are created on the way.
    EXPECT_TRUE(fs->RenameFile("A", "dir1\\dir2\\c"));
    EXPECT_EQ(ReadAll(*fs, "dir1/dir2/c"), "A");
    // An open handle blocks both renaming and deletion until FileClose.
    int32_t h = fs->FileOpen("b", 2);
    EXPECT_FALSE(fs->RenameFile("b", "bb"));
    EXPECT_FALSE(fs->DeleteFile("b"));
    fs->FileClose(h);
    // A folder moves with its files but never into itself.
    EXPECT_FALSE(fs->RenameFile("dir1", "dir1\\dir2\\x"));
    EXPECT_TRUE(fs->RenameFile("dir1", "top"));
    EXPECT_EQ(ReadAll(*fs, "top\\dir2\\c"), "A");
    // A folder with files is not deleted.
    EXPECT_FALSE(fs->DeleteFile("top\\dir2"));
    auto again = OpenMem(b);
    EXPECT_EQ(ReadAll(*again, "TOP\\DIR2\\C"), "A");
    CheckConsistency(*again);
}

TEST(ESFSDirectory, UpdatedEntriesAreFoundUnderTheirNameAndFolderAlone) {
    // Entries of equal names in two folders; each step updates one entry
    // (keeping or changing its name, folder or deletion) and every lookup
    // must then find exactly the live entries as they now are.
    TDIRArray table(8);
    auto entry = [](const std::string& name, int32_t parent, int64_t size) {
        TDIRItem it;
        SetItemName(name, it);
        it.SetParentID(parent);
        it.SetSize(size);
        return it;
    };
    // The second number is the parent; -1 is the root. \"m\" and \"M\" are equal names but lie in
    // folders -1, 5 and 7, so a lookup that ignored the folder would return the wrong entry.
    const std::vector<std::pair<std::string, int32_t>> start = {{"m", -1}, {"m", 5}, {"a", -1}, {"z", 5}, {"M", 7}};
    for (size_t n = 0; n < start.size(); ++n) table.Add(entry(start[n].first, start[n].second, int64_t(n)));
    struct Step {
        int32_t n;
        const char* name;
        int32_t parent;
        bool deleted;
    } steps[] = {
        {0, "m", -1, false},  // a new size only
        {1, "M", 5, false},   // its name's letter case
        {2, "a", 5, false},   // its folder
        {3, "b", 5, false},   // its name
        {4, "M", 7, true},    // deleted
        {4, "q", 7, true},    // deleted still
        {4, "m", 7, false},   // live again
        {0, "m", -1, false},  // a new size again
    };
    // A plain copy of the names and deletion marks is kept beside the table; searching it from end
    // to end gives the expected answers without using an index.
    std::vector<std::pair<std::string, int32_t>> now = start;
    std::vector<bool> deleted(start.size(), false);
    for (const Step& s : steps) {
        TDIRItem it = entry(s.name, s.parent, 100 + s.n);
        it.SetDeleted(s.deleted);
        table.UpdateItem(it, s.n);
        now[size_t(s.n)] = {s.name, s.parent};
        deleted[size_t(s.n)] = s.deleted;
        for (const char* name : {"m", "a", "z", "b", "q"})
            for (int32_t parent : {-1, 5, 7}) {
                // No step leaves two live entries with one name in one folder, so the search has
                // at most one match and -1 means none.
                int32_t want = -1;
                for (size_t n = 0; n < now.size(); ++n)
                    if (!deleted[n] && now[n].second == parent && CompareNames(now[n].first, name) == 0)
                        want = int32_t(n);
                EXPECT_EQ(table.FindChild(parent, name), want) << s.n << " " << name << " in " << parent;
            }
        for (int32_t parent : {-1, 5, 7}) {
            bool live = false;
            for (size_t n = 0; n < now.size(); ++n) live = live || (!deleted[n] && now[n].second == parent);
            // Entry 4 is the only one in folder 7, so this answer turns false when it is deleted
            // and true again when it is revived.
            EXPECT_EQ(table.HasLiveChildren(parent), live) << parent;
        }
        int32_t liveCount = 0;
        for (bool d : deleted) liveCount += d ? 0 : 1;
        // Deleted entries must leave the index: the count falls from 5 to 4 at the fifth step,
        // stays there while the deleted entry is renamed, and returns to 5 at the seventh.
        EXPECT_EQ(table.IndexedCount(), liveCount);
    }
}

TEST(ESFSPageMaps, BoundaryOfOneMapPage) {
    Image b = NewBytes();
    auto fs = CreateMem(b, 4096, 8);
    auto& ufm = fs->PageMapManager();
    // A map page holds 4-byte page numbers: 4064 / 4 = 1016.
    EXPECT_EQ(ufm.EntriesPerMapPage, 1016);
    int32_t h = fs->FileOpen("f", ESFS_OPEN_CREATE);
    ASSERT_EQ(fs->SetFileSize(h, 1016 * 4064), 1016 * 4064);
    TDIRItem item = fs->DirManager().Item(0);
    std::shared_ptr<TIntegerArray> mp, dp;
    ufm.GetMaps(item, mp, dp);
    EXPECT_EQ(mp->size(), 1u);
    EXPECT_EQ(dp->size(), 1016u);
    ASSERT_EQ(fs->SetFileSize(h, 1016 * 4064 + 1), 1016 * 4064 + 1);
    // Item 0 is read again because the copy taken before the resize still describes the smaller
    // file.
    item = fs->DirManager().Item(0);
    ufm.GetMaps(item, mp, dp);
    EXPECT_EQ(mp->size(), 2u);
    EXPECT_EQ(dp->size(), 1017u);
    fs->FileSeek(h, 0, 1016 * 4064);
    ASSERT_EQ(fs->FileWrite(h, "Z", 1), 1);
    fs->FileClose(h);
    auto again = OpenMem(b);
    TDIRItem it2 = again->DirManager().Item(0);
    again->PageMapManager().GetMaps(it2, mp, dp);
    EXPECT_EQ(mp->size(), 2u);
    h = again->FileOpen("f", 2);
    // The read starts one byte before the boundary, so its two bytes come from data pages listed
    // in different map pages. The first was never written and must read as zero.
    again->FileSeek(h, 0, 1016 * 4064 - 1);
    char two[2];
    ASSERT_EQ(again->FileRead(h, two, 2), 2);
    EXPECT_EQ(two[0], 0);
    EXPECT_EQ(two[1], 'Z');
    // Cutting the file to nothing must also release both map pages, which the entry shows as -1.
    ASSERT_EQ(again->SetFileSize(h, 0), 0);
    EXPECT_EQ(again->DirManager().Item(0).FirstMapPageNo(), -1);
    again->FileClose(h);
    CheckConsistency(*again);
}

TEST(ESFSPageMaps, ManyFilesKeepTheirPagesPastTheCacheLimit) {
    // The caches are emptied past 100 files; that must never make a file
    // take its pages twice.
    Image b = NewBytes();
    auto fs = CreateMem(b, 600, 2);
    // Sizes run from 700 to 2377 bytes, two to five pages each, and every file has its own
    // pattern, so pages mixed up between files show when read back.
    for (int i = 0; i < 130; ++i) WriteAll(*fs, "f" + std::to_string(i), Pattern(700 + i * 13, i));
    CheckConsistency(*fs);
    for (int i = 0; i < 130; ++i) ASSERT_EQ(ReadAll(*fs, "f" + std::to_string(i)), Pattern(700 + i * 13, i)) << i;
    auto again = OpenMem(b);
    CheckConsistency(*again);
    for (int i = 0; i < 130; i += 7) ASSERT_EQ(ReadAll(*again, "f" + std::to_string(i)), Pattern(700 + i * 13, i));
}

// A page built in a buffer that an earlier write used (a directory page, a
// page map, a file's new page written in part) holds zeros wherever the new
// contents end, never the bytes the earlier page left there.
TEST(ESFSPages, WrittenPagesHoldNoBytesOfThePagesWrittenBefore) {
    Image b = NewBytes();
    auto fs = CreateMem(b, 4096, 8);
    const size_t page = 4096, data = 4064;
    // From and To count from the start of the page's data, behind the 32-byte header, and To is
    // not included. The stored bytes are examined directly, since a normal read stops at the end
    // of the file.
    auto zerosAfter = [&](int32_t PageNo, size_t From, size_t To) {
        for (size_t i = From; i < To; ++i)
            if ((*b)[size_t(PageNo) * page + 32 + i] != 0) return false;
        return true;
    };
    // Seven entries fill the first directory page; the eighth starts another.
    for (int i = 0; i < 8; ++i) WriteAll(*fs, "f" + std::to_string(i), std::string(size_t(3 - i % 3) * data, 'a'));
    // Seven entries fit into 4064 bytes, so the second page holds one; the space of the other six
    // must be zero and not show entries of the first page.
    ASSERT_EQ(fs->DirManager().DIRPages.size(), 2u);
    EXPECT_TRUE(zerosAfter(fs->DirManager().DIRPages[1], 512, 7 * 512));
    // f0 has three pages in its map, f2 one.
    TDIRItem two = fs->DirManager().Item(2);
    std::shared_ptr<TIntegerArray> mp, dp;
    fs->PageMapManager().GetMaps(two, mp, dp);
    // f2 has one data page, so its map uses 4 bytes. The longer map of f0 was written earlier and
    // could show through behind them.
    ASSERT_EQ(dp->size(), 1u);
    EXPECT_TRUE(zerosAfter(two.FirstMapPageNo(), 4, data));
    // A part of a page written, then a byte at 100 of a new file.
    int32_t h = fs->FileOpen("x", ESFS_OPEN_CREATE);
    ASSERT_EQ(fs->FileWrite(h, std::string(1000, 'x').data(), 1000), 1000);
    fs->FileClose(h);
    h = fs->FileOpen("y", ESFS_OPEN_CREATE);
    // Bytes 0 to 99 are skipped and must read as zero, although the write before filled its page
    // with \"x\" up to 1000.
    fs->FileSeek(h, 0, 100);
    ASSERT_EQ(fs->FileWrite(h, "y", 1), 1);
    fs->FileClose(h);
    EXPECT_EQ(ReadAll(*fs, "y"), std::string(100, '\0') + "y");
    TDIRItem y = fs->DirManager().Item(fs->DirManager().FindItem("y"));
    fs->PageMapManager().GetMaps(y, mp, dp);
    ASSERT_EQ(dp->size(), 1u);
    // The file ends at 101 bytes, so leftovers behind that point would not show in ReadAll and are
    // looked for in the page itself.
    EXPECT_TRUE(zerosAfter((*dp)[0], 101, data));
    CheckConsistency(*OpenMem(b));
}

}  // namespace
}  // namespace ember
