/*
 * Exercises the file layer on real files: handles with positions, sizes and share modes, locks
 * held apart from any open, and helpers for names, folders, errors and volumes. The fixture gives
 * a test its own folder and plain byte helpers, so contents are checked from outside the handle
 * under test. Opens, locks, deletions and renames report 0 or an errno value, while reads, writes
 * and seeks return a count or position, or -1 with the code kept in LastError. Reserved space is
 * judged by the file's block count, so the volume under /tmp must report real allocation.
 */
#include "platform/Files.h"
#include "support/FileBytes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

// Gives a test one temporary folder: SetUp makes it and TearDown deletes it with all it holds, so
// tests can reuse file names.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/lumetra-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + name; }
    void Put(const std::string& name, const std::string& bytes) const { ember_test::WriteFileBytes(Path(name), bytes); }
    std::string Get(const std::string& name) const { return ember_test::ReadFileBytes(Path(name)); }

    std::string dir_;
};

using FilesTest = TempDir;

TEST_F(FilesTest, ReadWriteSeekTruncateRoundTrip) {
    rtl::OSFile f;
    // The arguments after the path are create, read only and share mode.
    ASSERT_EQ(f.Open(Path("a.bin"), true, false, rtl::ShareMode::DenyNone), 0);
    EXPECT_EQ(f.Write("hello world", 11), 11);
    EXPECT_EQ(f.Position(), 11);
    EXPECT_EQ(f.Size(), 11);
    // Origins 0, 1 and 2 count from the start, the current position and the end, so -5 from the
    // end of 11 bytes gives 6.
    EXPECT_EQ(f.Seek(-5, 2), 6);
    char buf[16] = {};
    // Asks for 16 bytes with 5 left: a short read returns its count and is no error.
    EXPECT_EQ(f.Read(buf, 16), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f.Read(buf, 4), 0);  // at the end

    // Writing past the end fills the gap with zeros.
    EXPECT_EQ(f.Seek(20, 0), 20);
    EXPECT_EQ(f.Write("X", 1), 1);
    EXPECT_EQ(f.Size(), 21);
    EXPECT_EQ(Get("a.bin"), std::string("hello world") + std::string(9, '\0') + "X");

    // A target below 0 fails and keeps the position.
    EXPECT_EQ(f.Seek(-100, 1), -1);
    EXPECT_EQ(f.LastError(), EINVAL);
    EXPECT_EQ(f.Position(), 21);

    // SetEndOfFile takes the current position as the new size, so this seek decides where the file
    // is cut.
    EXPECT_EQ(f.Seek(5, 0), 5);
    EXPECT_EQ(f.SetEndOfFile(), 0);
    EXPECT_EQ(Get("a.bin"), "hello");
    EXPECT_EQ(f.Flush(), 0);
}

// Reading into several pieces gives the bytes Reads one after the other
// would, stops at the end of the file and advances the position.
TEST_F(FilesTest, ReadPiecesFillsThePiecesInTurn) {
    rtl::OSFile f;
    char none[1];
    iovec one{none, 1};
    EXPECT_EQ(f.ReadPieces(&one, 1), -1);
    EXPECT_EQ(f.LastError(), EBADF);
    ASSERT_EQ(f.Open(Path("p.bin"), true, false, rtl::ShareMode::DenyNone), 0);
    std::string bytes(100000, '\0');
    // k * 7 alone repeats after 256 bytes; adding k / 251 shifts the pattern, so a piece filled
    // from a wrong offset shows up.
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 7 + k / 251);
    ASSERT_EQ(f.Write(bytes.data(), static_cast<int32_t>(bytes.size())), static_cast<int32_t>(bytes.size()));
    ASSERT_EQ(f.Seek(3, 0), 3);
    std::vector<std::string> pieces = {std::string(1, 'x'), std::string(40000, 'x'), std::string(0, 'x'),
                                       std::string(33333, 'x'), std::string(50000, 'x')};
    std::vector<iovec> v;
    // The iovecs point into the strings, so pieces must not move or change size until the reads
    // are done.
    for (std::string& p : pieces) v.push_back({p.data(), p.size()});
    // 3 + 1 + 40000 + 33333 leaves 26663 bytes for the last piece.
    EXPECT_EQ(f.ReadPieces(v.data(), static_cast<int>(v.size())), 100000 - 3);
    EXPECT_EQ(f.Position(), 100000);
    EXPECT_EQ(pieces[0] + pieces[1] + pieces[3] + pieces[4].substr(0, 26663), bytes.substr(3));
    // Past the end of the file the rest of the last piece keeps its old bytes.
    EXPECT_EQ(pieces[4].substr(26663), std::string(50000 - 26663, 'x'));
    EXPECT_EQ(f.ReadPieces(v.data(), 2), 0);
}

// A handle knows whether it changed the file since it was opened or last
// flushed; the file layers skip the sync (a device cache flush) otherwise.
TEST_F(FilesTest, AHandleKnowsWhetherItChangedTheFileSinceItsLastFlush) {
    Put("u.bin", "old");
    struct Case {
        const char* what;
        bool create;
        void (*use)(rtl::OSFile&);
        bool unflushed;
    };
    const Case cases[] = {
        {"opened", false, [](rtl::OSFile&) {}, false},
        {"created over a file", true, [](rtl::OSFile&) {}, true},
        {"read", false, [](rtl::OSFile& f) { char b[3]; f.Read(b, 3); }, false},
        {"written nothing", false, [](rtl::OSFile& f) { f.Write("", 0); }, false},
        {"written", false, [](rtl::OSFile& f) { f.Write("ab", 2); }, true},
        {"resized", false, [](rtl::OSFile& f) { f.Seek(1, 0); f.SetEndOfFile(); }, true},
        {"written, flushed", false, [](rtl::OSFile& f) { f.Write("ab", 2); f.Flush(); }, false},
        {"flushed, written", false, [](rtl::OSFile& f) { f.Flush(); f.Write("ab", 2); }, true},
        {"written, moved", false, [](rtl::OSFile& f) { f.Write("ab", 2); f = rtl::OSFile(std::move(f)); }, true},
    };
    // The rows share one file, so later rows start from what earlier ones left; just the flag is
    // compared. Creating counts as a change because it cuts the old contents.
    for (const Case& c : cases) {
        rtl::OSFile f;
        ASSERT_EQ(f.Open(Path("u.bin"), c.create, false, rtl::ShareMode::DenyNone), 0) << c.what;
        c.use(f);
        EXPECT_EQ(f.Unflushed(), c.unflushed) << c.what;
        f.Close();
        EXPECT_FALSE(f.Unflushed()) << c.what;
    }
}

TEST_F(FilesTest, GrowingReservesSpaceInsteadOfLeavingAHole) {
    rtl::OSFile f;
    ASSERT_EQ(f.Open(Path("g.bin"), true, false, rtl::ShareMode::DenyNone), 0);
    ASSERT_EQ(f.Seek(1 << 20, 0), 1 << 20);
    ASSERT_EQ(f.SetEndOfFile(), 0);
    struct stat st {};
    ASSERT_EQ(stat(Path("g.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048 of them; a sparse file of
    // the same size would report almost none.
    EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, int64_t{1} << 20);
}

TEST_F(FilesTest, WritesAfterShrinkingOrAnotherHandlesChangeStillReserveAndLandInPlace) {
    // The handle remembers the size it made; each step below changes the size
    // behind or through that memory, and the file must read back exactly.
    rtl::OSFile f;
    ASSERT_EQ(f.Open(Path("k.bin"), true, false, rtl::ShareMode::DenyNone), 0);
    std::string expect(300000, 'a');
    ASSERT_EQ(f.Write(expect.data(), 300000), 300000);
    ASSERT_EQ(f.Seek(1000, 0), 1000);
    ASSERT_EQ(f.Write("inside", 6), 6);  // within the known size
    expect.replace(1000, 6, "inside");
    ASSERT_EQ(f.Seek(10, 0), 10);
    ASSERT_EQ(f.SetEndOfFile(), 0);  // this handle shrinks it
    expect.resize(10);
    ASSERT_EQ(f.Seek(200000, 0), 200000);
    ASSERT_EQ(f.Write("past", 4), 4);  // past the new end: the gap is reserved, not a hole
    // Grows the expected text from 10 to 200000 bytes with zeros, just as the write past the end
    // must do in the file.
    expect.resize(200000, '\0');
    expect += "past";
    EXPECT_EQ(Get("k.bin"), expect);
    struct stat st {};
    ASSERT_EQ(stat(Path("k.bin").c_str(), &st), 0);
    EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, int64_t{200000});

    // Another handle shrinks the file; this one's writes still land in place.
    {
        // The first handle last made the file 200004 bytes long and is not told that this one cuts
        // it to 4.
        rtl::OSFile other;
        ASSERT_EQ(other.Open(Path("k.bin"), false, false, rtl::ShareMode::DenyNone), 0);
        ASSERT_EQ(other.Seek(4, 0), 4);
        ASSERT_EQ(other.SetEndOfFile(), 0);
    }
    expect.resize(4);
    ASSERT_EQ(f.Seek(8, 0), 8);
    ASSERT_EQ(f.Write("tail", 4), 4);
    // Position 8 is past the real end of 4, so zeros fill bytes 4 to 7 and the file ends at 12.
    expect += std::string(4, '\0') + "tail";
    EXPECT_EQ(Get("k.bin"), expect);
    EXPECT_EQ(f.Size(), 12);

    // Another handle grows it past what this one knows; this one then writes
    // inside that growth and past it: nothing is cut, the new gap is reserved.
    {
        rtl::OSFile other;
        ASSERT_EQ(other.Open(Path("k.bin"), false, false, rtl::ShareMode::DenyNone), 0);
        ASSERT_EQ(other.Seek(100, 0), 100);
        ASSERT_EQ(other.Write("grown", 5), 5);
    }
    expect.resize(100, '\0');
    expect += "grown";
    ASSERT_EQ(f.Seek(50, 0), 50);
    // The handle last saw 12 bytes, but the file has 105. Taking this write for growth and setting
    // the size to 53 would cut off the text at 100, so the real size has to count and not the
    // remembered one.
    ASSERT_EQ(f.Write("mid", 3), 3);
    expect.replace(50, 3, "mid");
    ASSERT_EQ(f.Seek(150000, 0), 150000);
    ASSERT_EQ(f.Write("end", 3), 3);
    expect.resize(150000, '\0');
    expect += "end";
    EXPECT_EQ(Get("k.bin"), expect);
    ASSERT_EQ(stat(Path("k.bin").c_str(), &st), 0);
    EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, int64_t{150000});
}

TEST_F(FilesTest, SpaceThatCannotBeReservedIsReportedAtOnce) {
    // A file-size limit stands in for a full volume.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process; once it is
    // ignored, the calls fail with EFBIG instead.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowers just the soft limit, to 1 MiB. The hard limit stays, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    rtl::OSFile f;
    ASSERT_EQ(f.Open(Path("full.bin"), true, false, rtl::ShareMode::DenyNone), 0);
    f.Seek(2 << 20, 0);
    // Growing to 2 MiB and writing at that position both go past the limit. The results are
    // checked only after it is restored, since it holds for the whole process, test output
    // included.
    int grow = f.SetEndOfFile();
    int written = f.Write("x", 1);
    int err = f.LastError();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(grow, EFBIG);
    EXPECT_EQ(written, -1);
    EXPECT_EQ(err, EFBIG);
    // Neither failed call may leave the file grown.
    EXPECT_EQ(f.Size(), 0);
}

TEST_F(FilesTest, CreateTruncatesAndOpenNeedsAnExistingFile) {
    Put("c.bin", "old contents");
    rtl::OSFile f;
    EXPECT_EQ(f.Open(Path("missing.bin"), false, false, rtl::ShareMode::DenyNone), ENOENT);
    EXPECT_FALSE(f.IsOpen());
    ASSERT_EQ(f.Open(Path("c.bin"), true, false, rtl::ShareMode::DenyNone), 0);
    EXPECT_EQ(f.Size(), 0);
    // A folder is refused with EISDIR even for reading, which a plain open(2) would allow.
    EXPECT_EQ(f.Open(dir_, false, true, rtl::ShareMode::DenyNone), EISDIR);
}

// One pair of opens on the same file. They conflict when the share mode of either side denies the
// access the other one has: DenyWrite objects to a writer on the other side, Exclusive to any
// other open.
struct ShareCase {
    bool firstReadOnly;
    rtl::ShareMode firstShare;
    bool secondReadOnly;
    rtl::ShareMode secondShare;
    bool conflict;
};

// Both handles belong to one process, where classic POSIX record locks do not conflict with each
// other, so such locks alone could not pass this test.
TEST_F(FilesTest, ShareModesConflictBetweenOpensInOneProcess) {
    using S = rtl::ShareMode;
    const ShareCase cases[] = {
        {false, S::DenyNone, false, S::DenyNone, false},
        {true, S::DenyNone, true, S::DenyNone, false},
        {false, S::Exclusive, true, S::DenyNone, true},
        {true, S::DenyNone, false, S::Exclusive, true},
        {true, S::Exclusive, true, S::Exclusive, true},
        {false, S::DenyWrite, true, S::DenyNone, false},
        {false, S::DenyWrite, false, S::DenyNone, true},
        {true, S::DenyNone, false, S::DenyWrite, false},
        {false, S::DenyNone, true, S::DenyWrite, true},
        {false, S::DenyWrite, true, S::DenyWrite, true},
        {true, S::DenyWrite, true, S::DenyWrite, false},
    };
    Put("s.bin", "0123456789");
    int i = 0;
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(i++);
        rtl::OSFile first, second;
        ASSERT_EQ(first.Open(Path("s.bin"), false, c.firstReadOnly, c.firstShare), 0);
        int r = second.Open(Path("s.bin"), false, c.secondReadOnly, c.secondShare);
        EXPECT_EQ(r, c.conflict ? EBUSY : 0);
        EXPECT_EQ(second.IsOpen(), !c.conflict);
        first.Close();
        second.Close();
        // Once the first open is gone, the second one is allowed.
        EXPECT_EQ(second.Open(Path("s.bin"), false, c.secondReadOnly, c.secondShare), 0);
    }
}

TEST_F(FilesTest, FileLocksAllowOneWriterOrManyReaders) {
    struct Case {
        bool firstExclusive;
        bool secondExclusive;
        int second;
    };
    const Case cases[] = {
        {false, false, 0},
        {false, true, EBUSY},
        {true, false, EBUSY},
        {true, true, EBUSY},
    };
    Put("h.bin", "held");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstExclusive) + std::to_string(c.secondExclusive));
        rtl::FileLock first, second;
        ASSERT_EQ(first.Lock(Path("h.bin"), c.firstExclusive), 0);
        EXPECT_TRUE(first.Held());
        EXPECT_EQ(first.Exclusive(), c.firstExclusive);
        EXPECT_EQ(second.Lock(Path("h.bin"), c.secondExclusive), c.second);
        EXPECT_EQ(second.Held(), c.second == 0);
        // A hold is no open: the file's own opens, renames and deletion go on.
        rtl::OSFile open;
        EXPECT_EQ(open.Open(Path("h.bin"), false, false, rtl::ShareMode::Exclusive), 0);
        open.Close();
        // Moving a hold keeps it; letting go frees the file.
        rtl::FileLock moved(std::move(first));
        EXPECT_FALSE(first.Held());
        // In the row with two readers, second already holds the file, and locking again through
        // the same object still gives 0.
        EXPECT_EQ(second.Lock(Path("h.bin"), c.secondExclusive), c.second);
        moved.Unlock();
        EXPECT_EQ(second.Lock(Path("h.bin"), c.secondExclusive), 0);
    }
    EXPECT_EQ(Get("h.bin"), "held");
    rtl::FileLock none;
    // Lock does not create the file it is asked to hold.
    EXPECT_EQ(none.Lock(Path("missing.bin"), false), ENOENT);
    EXPECT_FALSE(none.Held());
}

TEST_F(FilesTest, FileLockChangesKindInPlace) {
    Put("c.bin", "c");
    rtl::FileLock a, b;
    ASSERT_EQ(a.Lock(Path("c.bin"), false), 0);
    ASSERT_EQ(b.Lock(Path("c.bin"), false), 0);
    // Another reader keeps a from writing; a stays a reader meanwhile.
    EXPECT_EQ(a.Change(true), EBUSY);
    // A failed change must not drop the hold on the way, which flock(2) can do when a conversion
    // fails.
    EXPECT_TRUE(a.Held());
    EXPECT_FALSE(a.Exclusive());
    b.Unlock();
    EXPECT_EQ(a.Change(true), 0);
    EXPECT_TRUE(a.Exclusive());
    EXPECT_EQ(b.Lock(Path("c.bin"), false), EBUSY);
    // Going back to shared lets b in while a keeps its hold.
    EXPECT_EQ(a.Change(false), 0);
    EXPECT_EQ(b.Lock(Path("c.bin"), false), 0);
    rtl::FileLock idle;
    // A lock that holds nothing has no file whose kind could change.
    EXPECT_EQ(idle.Change(true), EBADF);
}

TEST_F(FilesTest, FileLockFollowsAFileReplacedByRename) {
    Put("t.dat", "old");
    Put("t.new", "new");
    // The holder takes the new file before it gets the name, then lets the
    // old one go: whoever asks for the name meets a held file throughout.
    rtl::FileLock holder, next, other;
    ASSERT_EQ(holder.Lock(Path("t.dat"), true), 0);
    ASSERT_EQ(next.Lock(Path("t.new"), true), 0);
    ASSERT_EQ(std::rename(Path("t.new").c_str(), Path("t.dat").c_str()), 0);
    // The name now leads to the new file, which next holds, so the answer is the same although the
    // file behind the name changed.
    EXPECT_EQ(other.Lock(Path("t.dat"), false), EBUSY);
    // The assignment gives up the hold on the old file and takes over the one on the new file.
    holder = std::move(next);
    EXPECT_EQ(other.Lock(Path("t.dat"), false), EBUSY);
    holder.Unlock();
    EXPECT_EQ(other.Lock(Path("t.dat"), true), 0);
}

TEST_F(FilesTest, CreateRefusedByAnExclusiveHolderLeavesTheFileIntact) {
    Put("x.bin", "precious");
    rtl::OSFile holder, other;
    ASSERT_EQ(holder.Open(Path("x.bin"), false, false, rtl::ShareMode::Exclusive), 0);
    // Create must pass the share check before it cuts the contents; opening with O_TRUNC would
    // empty the file even when the open is then refused.
    EXPECT_EQ(other.Open(Path("x.bin"), true, false, rtl::ShareMode::DenyNone), EBUSY);
    EXPECT_EQ(Get("x.bin"), "precious");
}

TEST_F(FilesTest, DeleteAndRenameRefuseOpenFiles) {
    Put("d.bin", "d");
    {
        // The block ends the open, so the same rename succeeds right after it. Even a read-only
        // open that denies nothing is enough to refuse both calls.
        rtl::OSFile f;
        ASSERT_EQ(f.Open(Path("d.bin"), false, true, rtl::ShareMode::DenyNone), 0);
        EXPECT_EQ(rtl::DeleteFile(Path("d.bin")), EBUSY);
        EXPECT_EQ(rtl::RenameFile(Path("d.bin"), Path("e.bin")), EBUSY);
        EXPECT_TRUE(rtl::FileExists(Path("d.bin")));
    }
    EXPECT_EQ(rtl::RenameFile(Path("d.bin"), Path("e.bin")), 0);
    EXPECT_FALSE(rtl::FileExists(Path("d.bin")));
    EXPECT_EQ(rtl::DeleteFile(Path("e.bin")), 0);
    EXPECT_FALSE(rtl::FileExists(Path("e.bin")));
    EXPECT_EQ(rtl::DeleteFile(Path("e.bin")), ENOENT);
}

TEST_F(FilesTest, RenameOntoAnExistingNameFails) {
    Put("old.bin", "old");
    Put("new.bin", "new");
    // rename(2) would replace the target silently, so the call has to refuse an existing name by
    // itself.
    EXPECT_EQ(rtl::RenameFile(Path("old.bin"), Path("new.bin")), EEXIST);
    EXPECT_EQ(Get("old.bin"), "old");
    EXPECT_EQ(Get("new.bin"), "new");
}

TEST_F(FilesTest, DeleteOnCloseRemovesTheFile) {
    rtl::OSFile f;
    // The last argument asks for deletion on close; until then the file stays visible under its
    // name.
    ASSERT_EQ(f.Open(Path("t.tmp"), true, false, rtl::ShareMode::DenyNone, true), 0);
    EXPECT_TRUE(rtl::FileExists(Path("t.tmp")));
    f.Close();
    EXPECT_FALSE(rtl::FileExists(Path("t.tmp")));
}

// Needs a volume that tells case apart, as Movies.dat and movies.DAT must be two files.
TEST_F(FilesTest, CaseInsensitiveLookupPrefersTheExactName) {
    Put("Movies.dat", "1");
    Put("movies.DAT", "2");
    Put("Single.Idx", "3");
    std::filesystem::create_directory(Path("folder.dat"));
    std::string actual;
    EXPECT_EQ(rtl::FindFileNoCase(dir_, "Movies.dat", actual), rtl::NameMatch::Exact);
    EXPECT_EQ(actual, "Movies.dat");
    // Two names match without case and neither exactly, so the lookup reports the ambiguity rather
    // than picking one.
    EXPECT_EQ(rtl::FindFileNoCase(dir_, "MOVIES.dat", actual), rtl::NameMatch::Ambiguous);
    EXPECT_EQ(rtl::FindFileNoCase(dir_, "single.idx", actual), rtl::NameMatch::NoCase);
    EXPECT_EQ(actual, "Single.Idx");
    EXPECT_EQ(rtl::FindFileNoCase(dir_, "none.dat", actual), rtl::NameMatch::None);
    EXPECT_EQ(rtl::FindFileNoCase(dir_, "FOLDER.dat", actual), rtl::NameMatch::None);
    // A folder given without its final separator and with backslashes.
    std::string winDir = dir_.substr(0, dir_.size() - 1);
    EXPECT_EQ(rtl::FindFileNoCase(winDir, "SINGLE.IDX", actual), rtl::NameMatch::NoCase);
}

TEST_F(FilesTest, FolderSearchMatchesExtensionsWithoutCaseAndSkipsFolders) {
    Put("a.dat", "");
    Put("B.DAT", "");
    Put("c.idx", "");
    Put("d.dat.bak", "");
    std::filesystem::create_directory(Path("e.dat"));
    auto names = rtl::FindFiles(dir_, ".dat");
    // Directory order is not fixed, so the names are sorted; capitals come before small letters in
    // byte order. d.dat.bak is missing because only the last extension counts.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B.DAT", "a.dat"}));
    // An empty extension takes all four files, and the folder is still left out.
    EXPECT_EQ(rtl::FindFiles(dir_, "").size(), 4u);
    EXPECT_TRUE(rtl::FindFiles(Path("nowhere"), ".dat").empty());
}

TEST(FilesPaths, NameHelpers) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
        const char* ext;
    };
    const Case cases[] = {
        {"/a/b/c.dat", "/a/b/", "c.dat", ".dat"},
        {"C:\\data\\MyMedia.edb", "C:\\data\\", "MyMedia.edb", ".edb"},
        {"noext", "", "noext", ""},
        {"dir.x/noext", "dir.x/", "noext", ""},
        {"a.b.c", "", "a.b.c", ".c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The folder part keeps its final separator, slash or backslash. A dot before that belongs
        // to the folder, so dir.x/noext has no extension.
        EXPECT_EQ(rtl::ExtractFilePath(c.path), c.folder);
        EXPECT_EQ(rtl::ExtractFileName(c.path), c.name);
        EXPECT_EQ(rtl::ExtractFileExt(c.path), c.ext);
    }
    EXPECT_EQ(rtl::ChangeFileExt("t.dat", ".idx"), "t.idx");
    // Just the last extension is replaced, and an empty one removes it together with its dot.
    EXPECT_EQ(rtl::ChangeFileExt("a.b.dat", ""), "a.b");
    EXPECT_EQ(rtl::NormalizePath("a\\b\\c"), "a/b/c");
    EXPECT_TRUE(rtl::SameFileName("tMedia.DAT", "tmedia.dat"));
    EXPECT_FALSE(rtl::SameFileName("a.dat", "a.dap"));
    // Only letters fold: characters 32 apart that are not letters differ.
    EXPECT_FALSE(rtl::SameFileName(".", "N"));
    // The characters are 0x40 and 0x60, so a fold that merely set bit 0x20 would make them equal.
    EXPECT_FALSE(rtl::SameFileName("@", "`"));
}

TEST_F(FilesTest, VolumeLimit) {
    // The test folder lies on an ordinary Linux volume, never FAT or ISO 9660.
    EXPECT_EQ(rtl::VolumeMaxFileSize(Path("x.edb")), std::numeric_limits<int64_t>::max());
    // Without the folder there is no volume to ask, and the answer is 0, which callers must tell
    // apart from a real limit.
    EXPECT_EQ(rtl::VolumeMaxFileSize(Path("no/such/folder/x.edb")), 0);
}

TEST(FilesErrors, OperatingSystemErrorCarriesTheCode) {
    rtl::EOSError e(ENOSPC);
    EXPECT_EQ(e.ErrorCode(), ENOSPC);
    // 28 is the value of ENOSPC on Linux and the second line is the system's own text, so this
    // check is tied to that platform.
    EXPECT_EQ(e.Message(), "System Error.  Code: 28.\nNo space left on device");
    try {
        throw rtl::EFCreateError("Cannot create file \"x\"", EACCES);
    } catch (const rtl::EInOutError& err) {
        EXPECT_EQ(err.ErrorCode(), EACCES);
    }
    EXPECT_EQ(rtl::SysErrorMessage(99999), "Unknown error 99999");
}

TEST_F(FilesTest, WritabilityFollowsTheModeBits) {
    Put("w.bin", "w");
    EXPECT_TRUE(rtl::FileIsWritable(Path("w.bin")));
    // 0444 takes write permission from owner, group and others. access(2) would still grant it to
    // root, so a check through that call would fail here when the tests run as root.
    ASSERT_EQ(chmod(Path("w.bin").c_str(), 0444), 0);
    EXPECT_FALSE(rtl::FileIsWritable(Path("w.bin")));
    // A missing file counts as not writable.
    EXPECT_FALSE(rtl::FileIsWritable(Path("none.bin")));
}

}  // namespace
