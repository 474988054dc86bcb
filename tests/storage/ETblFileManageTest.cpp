/*
 * Tests the stores, which open, list, rename and delete files in a folder, in memory or as
 * temporary files, and the manager that hands out one shared store per name and mode. Each test
 * works in its own fresh folder, removed afterwards. A common read and write contract runs against
 * the three kinds first, followed by the points where the kinds differ: sharing, letter case,
 * syncing and file lifetime. The manager tests come last and plug in a fake container store
 * through a factory function, so that locking and registration can be checked without a real
 * container.
 */
#include "storage/ETblFileManage.h"

#include "platform/Files.h"

#include "support/FileBytes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace ember {
namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/lumetra-stores-XXXXXX";
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // unset folder.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    void Put(const std::string& name, const std::string& bytes) const { ember_test::WriteFileBytes(Path(name), bytes); }
    std::string Get(const std::string& name) const { return ember_test::ReadFileBytes(Path(name)); }
    // The mode picks the class and is also passed on to it. The memory store gets a plain name in
    // place of the folder, as it needs no path.
    std::unique_ptr<TAbstractPlainFileSystem> MakeStore(uint8_t mode) const {
        switch (mode) {
            case fsmFolder: return std::make_unique<TDiskPlainFileSystem>(dir_, mode);
            case fsmMemory: return std::make_unique<TMemoryPlainFileSystem>("MEMORY", mode);
            default: return std::make_unique<TTemporaryPlainFileSystem>(dir_, mode);
        }
    }

    std::string dir_;
};

// Reads the whole file from its start, wherever the position was, and leaves the position at the
// end. Tests that care about the position must set it again afterwards.
std::string ReadAll(TAbstractFile& f) {
    std::string s(static_cast<size_t>(f.GetSize()), '\0');
    f.SetPosition(0);
    f.ReadBuffer(s.data(), static_cast<int32_t>(s.size()));
    return s;
}

// The same contract on disk, memory and temporary files.
class FileKindTest : public StoreTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(FileKindTest, ReadWriteSizeRoundTrip) {
    auto store = MakeStore(GetParam());
    // The three flags after the name are create, exclusive and read-only, in that order.
    TAbstractFile* f = store->OpenFile("t.dat", true, false, false);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetSize(), 0);
    f->WriteBuffer("0123456789", 10);
    EXPECT_EQ(f->GetPosition(), 10);

    f->SetPosition(3);
    EXPECT_EQ(f->GetSize(), 10);
    EXPECT_EQ(f->GetPosition(), 3);  // GetSize keeps the position
    char buf[4];
    f->ReadBuffer(buf, 4);
    EXPECT_EQ(std::string(buf, 4), "3456");

    // Writing after a seek past the end leaves a zero-filled gap.
    EXPECT_EQ(f->Seek(4, soFromEnd), 14);
    // The size is 10, so the seek lands on 14. The one byte goes there, bytes 10 to 13 read as
    // zero and the size becomes 15.
    f->WriteBuffer("Z", 1);
    EXPECT_EQ(ReadAll(*f), std::string("0123456789") + std::string(4, '\0') + "Z");

    f->SetSize(5);
    EXPECT_EQ(f->GetSize(), 5);
    EXPECT_EQ(ReadAll(*f), "01234");
    // Growing from 5 back to 8 must give zeros and not the old "567", so shrinking may not simply
    // leave the cut bytes to reappear.
    f->SetSize(8);
    EXPECT_EQ(ReadAll(*f), std::string("01234") + std::string(3, '\0'));

    // Count 0 never fails and moves nothing.
    f->SetPosition(2);
    f->ReadBuffer(nullptr, 0);
    f->WriteBuffer(nullptr, 0);
    EXPECT_EQ(f->GetPosition(), 2);

    // Only two of the eight bytes remain from position 6, so a request for four is short and has
    // to raise an error instead of returning part of the data.
    f->SetPosition(6);
    try {
        f->ReadBuffer(buf, 4);
        // FAIL records the failure and returns from the test, so the handler below cannot swallow
        // it.
        FAIL() << "short read not reported";
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TAbstractFile.ReadBuffer - Stream read error");
    }
    // A seek to before the start is reported by the return value and not by an exception.
    EXPECT_EQ(f->Seek(-1, soFromBeginning), -1);
}

TEST_P(FileKindTest, CopyFromWholeSourceInSeveralChunks) {
    auto store = MakeStore(GetParam());
    TAbstractFile* src = store->OpenFile("src.dat", true, false, false);
    std::string data(150000, '\0');
    // 7 * i alone repeats every 256 bytes when cut to a char. The slowly growing i / 251 makes
    // neighbouring blocks differ, so a chunk that is repeated, skipped or swapped shows up in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    src->WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    TAbstractFile* dst = store->OpenFile("dst.dat", true, false, false);
    dst->WriteBuffer("head", 4);
    // A count of 0 means the whole source. The source stands at its end after the write above, so
    // CopyFrom has to rewind it first; the target is written from its own position, after "head".
    EXPECT_EQ(dst->CopyFrom(*src, 0), 150000);
    EXPECT_EQ(ReadAll(*dst), "head" + data);

    TAbstractFile* empty = store->OpenFile("empty.dat", true, false, false);
    // Position 0 makes this check strict: a raw Write of no bytes cuts a disk file at its
    // position, so CopyFrom must not pass an empty chunk on, or the 150004 bytes would be lost.
    dst->SetPosition(0);
    EXPECT_EQ(dst->CopyFrom(*empty, 0), 0);
    EXPECT_EQ(dst->GetSize(), 150004);

    // A counted copy runs from the source's position.
    TAbstractFile* part = store->OpenFile("part.dat", true, false, false);
    src->SetPosition(100);
    // Copies source bytes 100 to 70099. Unlike a count of 0, a positive count must not rewind the
    // source.
    EXPECT_EQ(part->CopyFrom(*src, 70000), 70000);
    EXPECT_EQ(ReadAll(*part), data.substr(100, 70000));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileKindTest, ::testing::Values(fsmFolder, fsmMemory, fsmTemporary),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             // The returned word becomes the last part of the test's name, so it
                             // has to be unique for each mode and made of letters, digits or
                             // underscores.
                             return info.param == fsmFolder ? "Folder" : info.param == fsmMemory ? "Memory" : "Temporary";
                         });

TEST_F(StoreTest, WriteOfNothingTruncatesDiskFilesOnly) {
    TDiskPlainFileSystem disk(dir_, fsmFolder);
    TMemoryPlainFileSystem mem("MEMORY", fsmMemory);
    for (TAbstractPlainFileSystem* store : {static_cast<TAbstractPlainFileSystem*>(&disk),
                                            static_cast<TAbstractPlainFileSystem*>(&mem)}) {
        TAbstractFile* f = store->OpenFile("w.dat", true, false, false);
        f->WriteBuffer("abcdef", 6);
        f->SetPosition(2);
        // With the position at 2, the empty Write cuts the disk file from 6 bytes to 2, while the
        // memory file keeps its 6. Code shared by both kinds must therefore not call Write with a
        // count it has not checked for zero.
        EXPECT_EQ(f->Write("", 0), 0);
        EXPECT_EQ(f->GetSize(), store == &disk ? 2 : 6);
    }
}

TEST_F(StoreTest, DiskFilesPersistAndCloseThroughTheStore) {
    TDiskPlainFileSystem store(dir_, fsmFolder);
    EXPECT_EQ(store.Folder(), dir_ + "/");
    TAbstractFile* f = store.OpenFile("t.dat", true, false, false);
    f->WriteBuffer("data", 4);
    EXPECT_EQ(store.OpenFiles().size(), 1u);
    // Closing takes a disk file off the store's list, so f is assigned again before its next use.
    store.CloseFile(f);
    EXPECT_TRUE(store.OpenFiles().empty());
    EXPECT_EQ(Get("t.dat"), "data");

    f = store.OpenFile("t.dat", false, false, true);
    EXPECT_TRUE(f->ReadOnly());
    EXPECT_EQ(ReadAll(*f), "data");
    // A read-only file refuses changes in three ways: Write returns -1, WriteBuffer turns that
    // into an exception, and SetSize raises an operating system error.
    EXPECT_EQ(f->Write("x", 1), -1);
    EXPECT_THROW(f->WriteBuffer("x", 1), rtl::Exception);
    EXPECT_THROW(f->SetSize(1), rtl::EOSError);
    delete f;  // freeing the object closes it and takes it off the list
    EXPECT_TRUE(store.OpenFiles().empty());
}

TEST_F(StoreTest, FolderStoreOpenErrors) {
    TDiskPlainFileSystem store(dir_, fsmFolder);
    try {
        store.OpenFile("none.dat", false, false, false);
        FAIL();
    } catch (const rtl::EFOpenError& e) {
        EXPECT_EQ(e.Message(), "Cannot open file \"" + Path("none.dat") + "\"");
        EXPECT_EQ(e.ErrorCode(), ENOENT);
    }
    // A failed open must leave no entry behind, or a later open of that name would be refused as
    // already open.
    EXPECT_TRUE(store.OpenFiles().empty());
    TDiskPlainFileSystem noFolder(dir_ + "/missing", fsmFolder);
    try {
        noFolder.OpenFile("t.dat", true, false, false);
        FAIL();
    } catch (const rtl::EFCreateError& e) {
        EXPECT_EQ(e.Message(), "Cannot create file \"" + dir_ + "/missing/t.dat\"");
    }
    store.OpenFile("t.dat", true, false, false);
    try {
        // The check against the open files ignores letter case, so this spelling meets the file
        // opened as t.dat. The message quotes the name as the caller wrote it.
        store.OpenFile("T.DAT", false, false, false);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TDiskPlainFileSystem.OpenFile - File \"" + Path("T.DAT") + "\" is already open.");
    }
}

TEST_F(StoreTest, ShareModesBetweenTwoStoresOfOneFolder) {
    Put("t.dat", "1234");
    TDiskPlainFileSystem a(dir_, fsmFolder);
    // Each store lists only the files it opened itself, so the refusals below have to come from
    // the hold on the file and not from the list.
    TDiskPlainFileSystem b(dir_, fsmFolder);
    TAbstractFile* held = a.OpenFile("t.dat", false, true, false);
    EXPECT_THROW(b.OpenFile("t.dat", false, false, false), rtl::EFOpenError);
    EXPECT_THROW(b.OpenFile("t.dat", false, false, true), rtl::EFOpenError);
    // Creation would empty the file, so it must be refused before anything is cut. The contents
    // check on the next line depends on that order.
    EXPECT_THROW(b.OpenFile("t.dat", true, false, false), rtl::EFCreateError);
    EXPECT_EQ(Get("t.dat"), "1234");

    // Giving up exclusivity reopens the file and lets others in.
    held->SetPosition(3);
    held->SetExclusive(false);
    // The reopened handle would start at 0, so the position has to be carried over.
    EXPECT_EQ(held->GetPosition(), 3);
    TAbstractFile* shared = b.OpenFile("t.dat", false, false, false);
    EXPECT_FALSE(shared->ReadOnly());
    b.CloseFile(shared);
    a.CloseFile(held);
}

TEST_F(StoreTest, OpenRetriesReadOnlyWhenAnotherOpenDeniesWriting) {
    Put("t.dat", "abcd");
    rtl::OSFile other;
    ASSERT_EQ(other.Open(Path("t.dat"), false, true, rtl::ShareMode::DenyWrite), 0);
    TDiskPlainFileSystem store(dir_, fsmFolder);
    // Read-write access is asked for and read-only access is given without an error, so a caller
    // that means to write must look at ReadOnly() after opening.
    TAbstractFile* f = store.OpenFile("t.dat", false, false, false);
    EXPECT_TRUE(f->ReadOnly());
    EXPECT_EQ(ReadAll(*f), "abcd");
    store.CloseFile(f);
    // Once nobody denies writing, a reopen for writing succeeds again.
    other.Close();
    f = store.OpenFile("t.dat", false, false, false);
    EXPECT_FALSE(f->ReadOnly());
}

TEST_F(StoreTest, FolderStoreFindsNamesWithoutRegardToCase) {
    Put("Movies.DAT", "movies");
    TDiskPlainFileSystem store(dir_, fsmFolder);
    EXPECT_TRUE(store.FileExists("movies.dat"));
    TAbstractFile* f = store.OpenFile("MOVIES.dat", false, false, false);
    EXPECT_EQ(ReadAll(*f), "movies");
    store.CloseFile(f);

    // Creating under another letter case replaces the one file.
    f = store.OpenFile("movies.Dat", true, false, false);
    f->WriteBuffer("new", 3);
    store.CloseFile(f);
    std::vector<std::string> names;
    store.GetFileNames(".dat", names);
    // The listing gives the name without its extension and in the spelling on disk, which shows
    // that creating as movies.Dat reused Movies.DAT.
    EXPECT_EQ(names, std::vector<std::string>{"Movies"});
    EXPECT_EQ(Get("Movies.DAT"), "new");

    // Two files that differ only in case: the exact name wins, any other
    // spelling is ambiguous.
    Put("movies.dat", "second");
    f = store.OpenFile("movies.dat", false, false, false);
    EXPECT_EQ(ReadAll(*f), "second");
    store.CloseFile(f);
    EXPECT_THROW(store.OpenFile("MOVIES.DAT", false, false, false), rtl::EFOpenError);
    EXPECT_THROW(store.OpenFile("MOVIES.DAT", true, false, false), rtl::EFCreateError);
    // An ambiguous name still counts as existing, while opening, creating and deleting refuse to
    // choose between the two files. Both contents are checked afterwards to show that neither was
    // touched.
    EXPECT_TRUE(store.FileExists("MOVIES.DAT"));
    EXPECT_FALSE(store.DeleteFile("MOVIES.DAT"));
    EXPECT_EQ(Get("Movies.DAT"), "new");
    EXPECT_EQ(Get("movies.dat"), "second");
}

// Closing flushes what the handle wrote since its last flush, and nothing
// else: a sync of an unchanged file still costs the device a cache flush.
TEST_F(StoreTest, DiskFileSyncsAtCloseOnlyWhatItChanged) {
    Put("old.dat", "old");
    TDiskPlainFileSystem store(dir_, fsmFolder);
    struct Case {
        const char* what;
        bool create;
        std::function<void(TAbstractFile&)> use;
        // Syncs expected from CloseFile alone, not counting those made while the file was in use.
        std::uint64_t closeSyncs;
    };
    const Case cases[] = {
        {"opened and read", false, [](TAbstractFile& f) { EXPECT_EQ(ReadAll(f), "old"); }, 0},
        {"written", false, [](TAbstractFile& f) { f.WriteBuffer("new", 3); }, 1},
        {"resized", false, [](TAbstractFile& f) { f.SetSize(1); }, 1},
        {"written, then flushed", false, [](TAbstractFile& f) { f.WriteBuffer("new", 3); f.Flush(); }, 0},
        {"flushed, then written", false, [](TAbstractFile& f) { f.Flush(); f.WriteBuffer("new", 3); }, 1},
        {"created", true, [](TAbstractFile&) {}, 1},
    };
    // The cases share one file and change it in turn. The case that expects "old" must stay first,
    // before the others overwrite the contents.
    for (const Case& c : cases) {
        TAbstractFile* f = store.OpenFile("old.dat", c.create, false, false);
        c.use(*f);
        // The counter keeps running across files, so only the difference matters. It is read after
        // the case's own work, which leaves an explicit Flush out of the result.
        const std::uint64_t before = rtl::FileSyncCount();
        store.CloseFile(f);
        EXPECT_EQ(rtl::FileSyncCount() - before, c.closeSyncs) << c.what;
    }
}

TEST_F(StoreTest, FolderStoreRenameAndDelete) {
    Put("a.dat", "a");
    Put("B.dat", "b");
    TDiskPlainFileSystem store(dir_, fsmFolder);
    EXPECT_FALSE(store.RenameFile("a.dat", "B.dat"));
    EXPECT_FALSE(store.RenameFile("a.dat", "b.DAT"));  // taken under another case
    EXPECT_FALSE(store.RenameFile("none.dat", "c.dat"));
    EXPECT_EQ(Get("a.dat"), "a");
    EXPECT_EQ(Get("B.dat"), "b");

    EXPECT_TRUE(store.RenameFile("A.DAT", "c.dat"));
    // Looking for the new name without regard to case finds the source file itself, and that must
    // not count as the name being taken.
    EXPECT_TRUE(store.RenameFile("c.dat", "C.dat"));  // only the case changes
    EXPECT_EQ(Get("C.dat"), "a");

    TAbstractFile* f = store.OpenFile("c.dat", false, false, false);
    EXPECT_FALSE(store.DeleteFile("C.dat"));  // the store holds it open
    EXPECT_FALSE(store.RenameFile("C.dat", "d.dat"));
    store.CloseFile(f);
    EXPECT_TRUE(store.DeleteFile("c.DAT"));
    EXPECT_FALSE(store.FileExists("C.dat"));
    EXPECT_FALSE(store.DeleteFile("C.dat"));

    // A file held open by another store cannot be deleted either.
    TDiskPlainFileSystem other(dir_, fsmFolder);
    // Even a read-only open in another store is enough to block the delete.
    f = other.OpenFile("B.dat", false, false, true);
    EXPECT_FALSE(store.DeleteFile("B.dat"));
    other.CloseFile(f);
    EXPECT_TRUE(store.DeleteFile("B.dat"));
}

TEST_F(StoreTest, FolderStoreListsFilesByExtension) {
    Put("one.dat", "");
    Put("Two.DAT", "");
    Put("three.idx", "");
    Put("x.dat.old", "");
    // A directory whose name ends in the extension must be left out, just like x.dat.old, which
    // has .dat only in the middle.
    std::filesystem::create_directory(Path("dir.dat"));
    TDiskPlainFileSystem store(dir_, fsmFolder);
    // The old entry shows that the list is replaced and not added to, also when nothing matches.
    std::vector<std::string> names{"stale"};
    store.GetFileNames(".dat", names);
    // Both letter cases of the extension match. "one" comes before "Two", which a plain byte
    // comparison would put the other way round.
    EXPECT_EQ(names, (std::vector<std::string>{"one", "Two"}));
    store.GetFileNames(".bdf", names);
    EXPECT_TRUE(names.empty());
}

TEST_F(StoreTest, FolderPathsAcceptBackslashes) {
    std::filesystem::create_directory(Path("sub"));
    TDiskPlainFileSystem store(dir_ + "\\sub\\", fsmFolder);
    // Backslashes become slashes and the folder ends in exactly one, so a file name can be
    // appended directly.
    EXPECT_EQ(store.Folder(), dir_ + "/sub/");
    EXPECT_EQ(store.GetFullFileName("t.dat"), dir_ + "/sub/t.dat");
    store.CloseFile(store.OpenFile("t.dat", true, false, false));
    EXPECT_TRUE(std::filesystem::exists(Path("sub/t.dat")));
    TDiskPlainFileSystem empty("", fsmFolder);
    EXPECT_EQ(empty.Folder(), "");
}

TEST_F(StoreTest, MemoryStoreKeepsFilesForItsLifetime) {
    TMemoryPlainFileSystem store("MEMORY", fsmMemory);
    try {
        store.OpenFile("t.dat", false, false, false);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TMemoryFile.Open - File cannot be open, only creation is available.");
    }
    // The refused open must not leave an empty file object on the list.
    EXPECT_TRUE(store.OpenFiles().empty());

    TAbstractFile* f = store.OpenFile("t.dat", true, false, false);
    f->WriteBuffer("contents", 8);
    store.CloseFile(f);
    EXPECT_TRUE(store.FileExists("T.DAT"));
    TAbstractFile* again = store.OpenFile("T.dat", false, false, true);
    // Closing a memory file keeps the object and its bytes in the store. Opening it again returns
    // the same pointer with the position at 0 and the read-only flag of the new call.
    EXPECT_EQ(again, f);
    EXPECT_EQ(again->GetPosition(), 0);
    EXPECT_TRUE(again->ReadOnly());
    EXPECT_EQ(ReadAll(*again), "contents");
    // Creating over a file that is still open empties the same object here, where a folder store
    // would report that it is already open.
    again = store.OpenFile("t.dat", true, false, false);
    EXPECT_EQ(again->GetSize(), 0);

    // Renaming may give two files one name; lookups take the first.
    TAbstractFile* g = store.OpenFile("u.idx", true, false, false);
    EXPECT_TRUE(store.RenameFile("u.idx", "t.dat"));
    EXPECT_EQ(store.FindOpenFile("t.dat"), f);
    EXPECT_FALSE(store.RenameFile("none", "x"));
    std::vector<std::string> names;
    store.GetFileNames(".DAT", names);
    EXPECT_EQ(names, (std::vector<std::string>{"t", "t"}));

    EXPECT_TRUE(store.DeleteFile("t.dat"));
    // The first delete removed f, the first of the two files named t.dat, so the lookup now
    // reaches g. From here on f must not be used.
    EXPECT_EQ(store.FindOpenFile("t.dat"), g);
    EXPECT_TRUE(store.DeleteFile("t.dat"));
    EXPECT_FALSE(store.DeleteFile("t.dat"));
    EXPECT_TRUE(store.OpenFiles().empty());
}

TEST_F(StoreTest, TemporaryStoreDeletesItsFiles) {
    {
        // The inner block ends the store's life before the last check, as its destructor is what
        // removes w.dat.
        TTemporaryPlainFileSystem store(dir_, fsmTemporary);
        TAbstractFile* f = store.OpenFile("w.dat", true, false, false);
        EXPECT_TRUE(f->Temporary());
        f->WriteBuffer("abc", 3);
        store.CloseFile(f);  // stays open
        EXPECT_TRUE(std::filesystem::exists(Path("w.dat")));
        // The file was never really closed, so opening it again gives the same object, and
        // creating it again empties it.
        EXPECT_EQ(store.OpenFile("w.dat", false, false, false), f);
        EXPECT_EQ(ReadAll(*f), "abc");
        EXPECT_EQ(store.OpenFile("w.dat", true, false, false)->GetSize(), 0);

        store.OpenFile("gone.dat", true, false, false);
        EXPECT_TRUE(store.DeleteFile("gone.dat"));
        EXPECT_FALSE(std::filesystem::exists(Path("gone.dat")));
    }
    EXPECT_FALSE(std::filesystem::exists(Path("w.dat")));
}

// A stand-in for the container store, made through the manager's hook. As
// the container does (TPageFileManager), one opened for writing on disk
// holds its file exclusively, and is refused while another open holds it.
class FakeContainerStore : public TMemoryPlainFileSystem {
public:
    // The lock is moved into the store, so the file is held for exactly as long as the store lives
    // and is let go when the manager releases it.
    FakeContainerStore(const std::string& name, bool readOnly, bool create, rtl::FileLock hold)
        : TMemoryPlainFileSystem(name, fsmContainer), create_(create), readOnly_(readOnly), hold_(std::move(hold)) {}
    bool GetReadOnly() const override { return readOnly_; }
    bool create_;

private:
    bool readOnly_;
    rtl::FileLock hold_;
};

// Lets a test tell a refusal by the manager from one by the factory. It is shared by the tests in
// this file, so a test that reads it sets it to 0 first.
int gFactoryCalls = 0;

std::unique_ptr<TAbstractPlainFileSystem> MakeFakeContainer(const std::string& name, const std::string& password,
                                                            uint8_t, TDatabaseFileMode, bool readOnly, bool inMemory,
                                                            bool create) {
    ++gFactoryCalls;
    // This password makes the factory fail on demand. The manager is expected to turn the
    // exception into a null store or a false result.
    if (password == "wrong") throw rtl::Exception("bad password");
    rtl::FileLock hold;
    // Only a writer on an existing disk file takes the exclusive lock. A file yet to be created
    // has nothing to lock, and readers are left to the manager.
    if (!readOnly && !inMemory && rtl::FileExists(name) && hold.Lock(name, true) == EBUSY)
        throw rtl::EFOpenError("in use", EBUSY);
    // Opening the stream cuts an existing file to nothing, so this has to come after the lock. A
    // refused creation then leaves the old bytes in place.
    if (create) std::ofstream(name, std::ios::binary) << "container";
    return std::make_unique<FakeContainerStore>(name, readOnly, create, std::move(hold));
}

// A container store holds its file against other holders (another process
// in real use) for as long as it is registered: one writer (held by the
// container itself) or any number of readers (held by the manager).
// In-memory containers are the process's own and hold nothing.
TEST_F(StoreTest, ContainerStoresHoldTheirFileAgainstOtherProcesses) {
    TPFSManager manager(&MakeFakeContainer);
    Put("db.edb", "original");
    struct Case {
        bool otherExclusive;
        bool wantReadOnly;
        bool opens;
        bool readOnlyAfter;
    };
    const Case cases[] = {
        {true, false, false, false},   // another writer: refused
        {true, true, false, true},     // another writer: refused to readers too
        {false, false, true, true},    // another reader: read-only here
        {false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.otherExclusive ? "writer" : "reader") + (c.wantReadOnly ? ", read-only" : ""));
        // Declared inside the loop so that each round's lock is gone before the next round takes
        // its own.
        rtl::FileLock other;
        ASSERT_EQ(other.Lock(Path("db.edb"), c.otherExclusive), 0);
        // The flag works both ways: it carries the wish in and the store's real state out. In the
        // third case it goes in as false and comes back true.
        bool readOnly = c.wantReadOnly;
        TAbstractPlainFileSystem* s = manager.GetPFSHandle(Path("db.edb"), "", fsmContainer, readOnly, false, dfmNormal);
        EXPECT_EQ(s != nullptr, c.opens);
        if (s != nullptr) {
            EXPECT_EQ(readOnly, c.readOnlyAfter);
        }
        // Creating a new container over a file in use is refused.
        EXPECT_FALSE(manager.CreateSingleFile(Path("db.edb"), "", false, dfmNormal));
        // Also runs in the rounds where opening was refused, so releasing a name that is not
        // registered must do no harm.
        manager.ReleasePFS(Path("db.edb"), false);
        EXPECT_EQ(Get("db.edb"), "original");
    }

    // A writing store keeps every other holder out until it is released.
    bool readOnly = false;
    ASSERT_NE(manager.GetPFSHandle(Path("db.edb"), "", fsmContainer, readOnly, false, dfmNormal), nullptr);
    EXPECT_FALSE(readOnly);
    // The probe sits in the same process as the store, so the lock has to conflict between two
    // holders there too, and not only between processes.
    rtl::FileLock probe;
    EXPECT_EQ(probe.Lock(Path("db.edb"), false), EBUSY);
    manager.ReleasePFS(Path("db.edb"), false);
    EXPECT_EQ(probe.Lock(Path("db.edb"), true), 0);
    // In memory nothing is held.
    readOnly = false;
    // The probe still has its exclusive lock from the line above. That the store opens all the
    // same shows that the in-memory path takes no lock.
    EXPECT_NE(manager.GetPFSHandle(Path("db.edb"), "", fsmContainer, readOnly, true, dfmNormal), nullptr);
}

TEST_F(StoreTest, ManagerSharesOneStorePerNameAndMode) {
    TPFSManager manager;
    bool readOnly = false;
    // A store is registered under its name and mode together. Asking again gives the same pointer,
    // while another mode for the same folder gives a separate store.
    TAbstractPlainFileSystem* a = manager.GetPFSHandle(dir_ + "/DB", "", fsmFolder, readOnly, false, dfmNormal);
    TAbstractPlainFileSystem* b = manager.GetPFSHandle(dir_ + "/DB", "", fsmFolder, readOnly, false, dfmNormal);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // Paths differing in letter case name two folders on Linux.
    TAbstractPlainFileSystem* other = manager.GetPFSHandle(dir_ + "/db", "", fsmFolder, readOnly, false, dfmNormal);
    EXPECT_NE(other, a);
    TAbstractPlainFileSystem* m = manager.GetPFSHandle(dir_ + "/DB", "", fsmMemory, readOnly, false, dfmNormal);
    EXPECT_NE(m, a);
    EXPECT_EQ(manager.FindPFS(dir_ + "/DB", fsmMemory, true), m);
    // A name that is a path keeps its case-sensitive comparison even for a memory store; only a
    // plain name such as MEMORY is matched in any case.
    EXPECT_EQ(manager.FindPFS(dir_ + "/db", fsmMemory, true), nullptr);
    // The in-memory store's plain name matches in any case.
    TAbstractPlainFileSystem* mem = manager.GetPFSHandle("MEMORY", "", fsmMemory, readOnly, false, dfmNormal);
    EXPECT_EQ(manager.FindPFS("memory", fsmMemory, true), mem);
    EXPECT_EQ(manager.FindPFS(dir_ + "/db", fsmTemporary, false), nullptr);
    EXPECT_NE(dynamic_cast<TTemporaryPlainFileSystem*>(
                  manager.GetPFSHandle(dir_, "", fsmTemporary, readOnly, false, dfmNormal)),
              nullptr);
    // A mode the manager does not know gives null instead of an exception, and nothing is
    // registered.
    EXPECT_EQ(manager.GetPFSHandle(dir_, "", 7, readOnly, false, dfmNormal), nullptr);
    // Without the container unit's hook no container store can be made.
    Put("c.edb", "x");
    EXPECT_EQ(manager.GetPFSHandle(Path("c.edb"), "", fsmContainer, readOnly, false, dfmNormal), nullptr);
    EXPECT_FALSE(manager.CreateSingleFile(Path("n.edb"), "", false, dfmNormal));
    // The five are the folder stores DB and db, the memory stores DB and MEMORY, and the temporary
    // store. The repeated and the refused requests added none.
    EXPECT_EQ(manager.Stores().size(), 5u);
    // The depth must be back at 0 after refusals as well as successes, or the manager would stay
    // locked.
    EXPECT_EQ(manager.LockDepth(), 0);
}

TEST_F(StoreTest, ManagerMakesContainerStoresThroughTheHook) {
    gFactoryCalls = 0;
    TPFSManager manager(&MakeFakeContainer);
    bool readOnly = false;
    // A missing container file is refused before the factory is called, which the unchanged
    // counter shows.
    EXPECT_EQ(manager.GetPFSHandle(Path("none.edb"), "", fsmContainer, readOnly, false, dfmNormal), nullptr);
    EXPECT_EQ(gFactoryCalls, 0);
    EXPECT_TRUE(manager.Stores().empty());

    Put("db.edb", "x");
    EXPECT_EQ(manager.GetPFSHandle(Path("db.edb"), "wrong", fsmContainer, readOnly, false, dfmNormal), nullptr);
    EXPECT_TRUE(manager.Stores().empty());

    // A file another open holds for writing gives a read-only store.
    {
        rtl::OSFile writer;
        ASSERT_EQ(writer.Open(Path("db.edb"), false, false, rtl::ShareMode::DenyNone), 0);
        TAbstractPlainFileSystem* s =
            manager.GetPFSHandle(Path("db.edb"), "", fsmContainer, readOnly, false, dfmNormal);
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(readOnly);
        EXPECT_TRUE(s->GetReadOnly());
        // Asking again returns the registered store and its read-only state.
        bool again = false;
        // The store is found by name and mode, so the different password plays no part once it is
        // registered, and the factory is not needed.
        EXPECT_EQ(manager.GetPFSHandle(Path("db.edb"), "other", fsmContainer, again, false, dfmNormal), s);
        EXPECT_TRUE(again);
    }
    manager.ReleasePFS(Path("db.edb"), false);
    EXPECT_TRUE(manager.Stores().empty());
    // The earlier call set the flag to true. Left that way, it would ask for a read-only store.
    readOnly = false;
    TAbstractPlainFileSystem* s = manager.GetPFSHandle(Path("db.edb"), "", fsmContainer, readOnly, false, dfmNormal);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(readOnly);

    // Creating over a registered container whose files are open is refused.
    s->OpenFile("t.dat", true, false, false);
    EXPECT_FALSE(manager.CreateSingleFile(Path("db.edb"), "", false, dfmNormal));
    EXPECT_EQ(manager.FindPFS(Path("db.edb"), fsmContainer, false), s);
    // The fake inherits from the memory store, where closing keeps a file on the list, so the
    // delete is needed as well before the container counts as unused.
    s->CloseFile(s->FindOpenFile("t.dat"));
    s->DeleteFile("t.dat");

    // A disk container is closed again after creation; an in-memory one stays.
    EXPECT_TRUE(manager.CreateSingleFile(Path("db.edb"), "", false, dfmNormal));
    EXPECT_EQ(manager.FindPFS(Path("db.edb"), fsmContainer, false), nullptr);
    EXPECT_TRUE(manager.CreateSingleFile(Path("mem.edb"), "", true, dfmCompact));
    auto* mem = dynamic_cast<FakeContainerStore*>(manager.FindPFS(Path("mem.edb"), fsmContainer, true));
    ASSERT_NE(mem, nullptr);
    // The cast gives access to create_, which shows that the store was made by the creating call
    // and not by a later open.
    EXPECT_TRUE(mem->create_);
    EXPECT_FALSE(manager.CreateSingleFile(Path("x.edb"), "wrong", false, dfmNormal));
    // Only mem.edb is left: the disk container was closed after its creation and the failed one
    // was never registered.
    EXPECT_EQ(manager.Stores().size(), 1u);
    EXPECT_EQ(manager.LockDepth(), 0);
}

}  // namespace
}  // namespace ember
