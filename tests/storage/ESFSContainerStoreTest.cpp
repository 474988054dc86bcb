// The container as a file store: TESFSFile and TESFSPlainFileSystem behind
// the store manager, on disk and in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <optional>
#include <unistd.h>

#include "ESFSTestUtil.h"
#include "platform/Exceptions.h"
#include "platform/ScopedHook.h"
#include "storage/ESFSContainerStore.h"
#include "storage/ESFSFileCtrl.h"
#include "storage/ESFSPassword.h"
#include "storage/ESingleFileSystem.h"
#include "support/FileBytes.h"

namespace ember {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, named after the test, under the system's temporary
// directory. The password setup inherited from FastPasswords wraps the test body more closely than
// the folder does: it starts last and ends first.
class ESFSContainerStore : public testing::FastPasswords {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("esfs_store_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was aborted leaves its folder behind, and tests that expect a missing
        // container would then find an old one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        FastPasswords::SetUp();
    }
    void TearDown() override {
        FastPasswords::TearDown();
        fs::remove_all(dir_);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    static std::string FileBytes(const std::string& path) { return ember_test::ReadFileBytes(path); }
    fs::path dir_;
};

// Follows one container through its life: absent, created, opened, filled, released and opened
// again. The second opening must find the data the first one wrote.
TEST_F(ESFSContainerStore, CreateOpenWriteReadThroughTheManager) {
    TPFSManager manager(CreateESFSContainerStore);
    const std::string db = Path("MyMedia.edb");
    bool readOnly = false;
    // Asking for a store does not create its file: a missing container gives null and leaves
    // nothing registered.
    EXPECT_EQ(manager.GetPFSHandle(db, "", fsmContainer, readOnly, false, dfmCompact), nullptr);
    EXPECT_TRUE(manager.Stores().empty());
    ASSERT_TRUE(manager.CreateSingleFile(db, "", false, dfmCompact));
    // Creating the file registers no store either; that takes a successful GetPFSHandle.
    EXPECT_TRUE(manager.Stores().empty());
    const std::string bytes = FileBytes(db);
    // An assertion that ends the test, because substr below throws when its start lies past the
    // end of a short file.
    ASSERT_GE(bytes.size(), 280u + 256u);
    EXPECT_EQ(bytes.substr(0, 8), "EMMVHFSS");
    EXPECT_EQ(bytes.substr(280, 8), "EMSFSSGN");
    EXPECT_FALSE(IsESFSFileEncrypted(db));
    // A container without a password accepts whatever password is offered.
    EXPECT_TRUE(CheckESFSFilePassword(db, "any password"));

    TAbstractPlainFileSystem* store = manager.GetPFSHandle(db, "", fsmContainer, readOnly, false, dfmNormal);
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(readOnly);
    TAbstractFile* f = store->OpenFile("tMedia.dat", true, false, false);
    const std::string data(5000, 'm');
    f->WriteBuffer(data.data(), int32_t(data.size()));
    EXPECT_EQ(f->GetSize(), 5000);
    // Writing left the position at the end, so it is moved back inside the 5000 bytes before
    // reading.
    f->SetPosition(10);
    char four[4];
    f->ReadBuffer(four, 4);
    EXPECT_EQ(std::string(four, 4), "mmmm");
    try {
        // The name differs from the open file's only in case and still counts as the same file.
        // The message repeats the spelling of this call, not the stored one.
        store->OpenFile("TMEDIA.DAT", false, false, false);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TESFSPlainFileSystem.OpenFile - File \"TMEDIA.DAT\" is already open.");
    }
    store->CloseFile(f);
    // Opening with the create flag and closing at once leaves an empty file, enough for the
    // listing and renaming below.
    store->CloseFile(store->OpenFile("tMedia.idx", true, false, false));
    store->CloseFile(store->OpenFile("other.DAT", true, false, false));
    std::vector<std::string> names;
    // The extension matches in either case and is cut from the names, so other.DAT is listed as
    // "other" while tMedia.idx is left out. Sorting keeps the check independent of the listing
    // order.
    store->GetFileNames(".dat", names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other", "tMedia"}));
    EXPECT_TRUE(store->RenameFile("other.DAT", "renamed.dat"));
    EXPECT_TRUE(store->DeleteFile("renamed.dat"));
    EXPECT_FALSE(store->FileExists("renamed.dat"));
    // Without the create flag a missing name raises an exception; no null file comes back.
    EXPECT_THROW(store->OpenFile("missing.dat", false, false, false), rtl::Exception);
    // Unregisters the store, so the pointers obtained from it are finished with; both are assigned
    // anew below.
    manager.ReleasePFS(db, false);
    EXPECT_TRUE(manager.Stores().empty());

    // The existing container keeps its own geometry.
    store = manager.GetPFSHandle(db, "", fsmContainer, readOnly, false, dfmLarge);
    ASSERT_NE(store, nullptr);
    // The cast relies on the manager having been built with CreateESFSContainerStore, whose stores
    // are of this class.
    auto* container = static_cast<TESFSPlainFileSystem*>(store);
    // Created as dfmCompact and opened here as dfmLarge, the container still reports its page size
    // of 600: the mode argument shapes only new files.
    EXPECT_EQ(container->Container().PageFileManager().Header.PageSize(), 600);
    f = store->OpenFile("tmedia.dat", false, false, false);
    EXPECT_EQ(f->GetSize(), 5000);
    std::string back(5000, '\0');
    f->ReadBuffer(back.data(), 5000);
    EXPECT_EQ(back, data);
}

TEST_F(ESFSContainerStore, PasswordAndDamagedContainersGiveNoStore) {
    TPFSManager manager(CreateESFSContainerStore);
    const std::string db = Path("secret.edb");
    ASSERT_TRUE(manager.CreateSingleFile(db, "pw", false, dfmNormal));
    EXPECT_TRUE(IsESFSFileEncrypted(db));
    EXPECT_TRUE(CheckESFSFilePassword(db, "pw"));
    EXPECT_FALSE(CheckESFSFilePassword(db, "nope"));
    bool readOnly = false;
    // A wrong password gives null, as a missing file does, and raises nothing.
    EXPECT_EQ(manager.GetPFSHandle(db, "nope", fsmContainer, readOnly, false, dfmNormal), nullptr);
    TAbstractPlainFileSystem* store = manager.GetPFSHandle(db, "pw", fsmContainer, readOnly, false, dfmNormal);
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(static_cast<TESFSPlainFileSystem*>(store)->AcceptsPassword("pw"));
    EXPECT_FALSE(static_cast<TESFSPlainFileSystem*>(store)->AcceptsPassword("nope"));
    // The registered store is handed out only for the right password.
    EXPECT_EQ(manager.GetPFSHandle(db, "nope", fsmContainer, readOnly, false, dfmNormal), nullptr);
    // Asking again with the right password returns the very same store, not a second one on the
    // same file.
    EXPECT_EQ(manager.GetPFSHandle(db, "pw", fsmContainer, readOnly, false, dfmNormal), store);
    manager.ReleasePFS(db, false);

    const std::string bad = Path("bad.edb");
    {
        std::ofstream out(bad, std::ios::binary);
        out << "not a container at all";
    }
    // The manager answers a damaged file with null, while IsESFSFileEncrypted raises for a damaged
    // file and for a missing one, since it has no other way to say that there is no answer.
    EXPECT_EQ(manager.GetPFSHandle(bad, "", fsmContainer, readOnly, false, dfmNormal), nullptr);
    EXPECT_THROW(IsESFSFileEncrypted(bad), rtl::Exception);
    EXPECT_THROW(IsESFSFileEncrypted(Path("none.edb")), rtl::Exception);
}

TEST_F(ESFSContainerStore, InMemoryContainerLeavesTheDiskFileAlone) {
    TPFSManager manager(CreateESFSContainerStore);
    const std::string db = Path("mem.edb");
    ASSERT_TRUE(manager.CreateSingleFile(db, "", false, dfmCompact));
    const std::string before = FileBytes(db);
    bool readOnly = false;
    // The in-memory flag is given here and again to ReleasePFS, which must name the same kind of
    // store.
    TAbstractPlainFileSystem* store = manager.GetPFSHandle(db, "", fsmContainer, readOnly, true, dfmCompact);
    ASSERT_NE(store, nullptr);
    TAbstractFile* f = store->OpenFile("t.dat", true, false, false);
    f->WriteBuffer("abc", 3);
    store->CloseFile(f);
    manager.ReleasePFS(db, true);
    // Compared inside EXPECT_TRUE so that a failure does not print two whole binary files.
    EXPECT_TRUE(FileBytes(db) == before);
}

// The file's read-only attribute decides, not whether the caller could write
// it anyway (root can): the store is read-only either way.
TEST_F(ESFSContainerStore, ReadOnlyContainerFile) {
    TPFSManager manager(CreateESFSContainerStore);
    const std::string db = Path("ro.edb");
    ASSERT_TRUE(manager.CreateSingleFile(db, "", false, dfmCompact));
    fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    bool readOnly = false;
    TAbstractPlainFileSystem* store = manager.GetPFSHandle(db, "", fsmContainer, readOnly, false, dfmCompact);
    ASSERT_NE(store, nullptr);
    // The argument is also a result: it went in as false and comes back true, which is how a
    // caller learns that the store cannot be written.
    EXPECT_TRUE(readOnly);
    EXPECT_THROW(store->OpenFile("t.dat", true, false, false), rtl::Exception);
    fs::permissions(db, fs::perms::owner_all);
}

// A byte space whose flush fails and which cannot grow past a limit, as a
// full or failing volume would behave.
class TFailingStorage : public TESFSMemoryStorage {
public:
    bool FailFlush = false;
    // The largest size SetSize grants. Shrinking or keeping the size passes as long as the new
    // size is within it.
    int64_t Limit = INT64_MAX;
    void Flush() override {
        if (FailFlush) throw rtl::EInOutError("flush failed", 5);
    }
    void SetSize(int64_t NewSize) override {
        // Returns without an error, so a caller notices the failure only by comparing the size
        // afterwards.
        if (NewSize > Limit) return;  // the volume is full: the size stays
        TESFSMemoryStorage::SetSize(NewSize);
    }
};

TEST_F(ESFSContainerStore, FileCloseReleasesTheEntryAndSizeFailuresRaise) {
    auto storage = std::make_unique<TFailingStorage>();
    // The container takes ownership of the storage, and this plain pointer stays usable for
    // switching failures on as long as the container lives.
    TFailingStorage* s = storage.get();
    TESingleFileSystem container(std::move(storage), ESFS_OPEN_CREATE, "", "", "", 600, 2);
    {
        TESFSFile f(&container, nullptr, "t.dat", false, false);
        f.Open(true);
        f.WriteBuffer("abc", 3);
        // A failed flush still closes the container handle: otherwise the
        // entry would count as open for the life of the container.
        s->FailFlush = true;
        EXPECT_THROW(f.Close(), rtl::Exception);
        s->FailFlush = false;
        // The exception reached the caller, yet the handle was given up first.
        EXPECT_EQ(f.Handle(), -1);
    }
    // Renaming and deleting succeed, which shows that the container no longer holds the entry
    // open.
    EXPECT_TRUE(container.RenameFile("t.dat", "u.dat"));
    EXPECT_TRUE(container.DeleteFile("u.dat"));

    // Growing a file in a container that cannot grow is reported, not
    // passed over as success.
    TESFSFile g(&container, nullptr, "g.dat", false, false);
    g.Open(true);
    // Freezes the container at its present size, so any growth from here on fails.
    s->Limit = s->GetSize();
    try {
        g.SetSize(1000000);
        FAIL() << "a size that could not be set was reported as set";
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "TESFSFile.SetSize - Cannot set the size of file \"g.dat\".");
    }
    // The failed call left the new file at its old size of 0.
    EXPECT_EQ(g.GetSize(), 0);
    // Asking for the size the file already has needs no growth, so the full volume does not
    // matter.
    EXPECT_NO_THROW(g.SetSize(0));
}

TEST_F(ESFSContainerStore, ATooLongPasswordLeavesTheOldContainerAlone) {
    TPFSManager manager(CreateESFSContainerStore);
    const std::string db = Path("keep.edb");
    ASSERT_TRUE(manager.CreateSingleFile(db, "", false, dfmCompact));
    bool readOnly = false;
    TAbstractPlainFileSystem* store = manager.GetPFSHandle(db, "", fsmContainer, readOnly, false, dfmCompact);
    ASSERT_NE(store, nullptr);
    TAbstractFile* f = store->OpenFile("t.dat", true, false, false);
    f->WriteBuffer("precious", 8);
    store->CloseFile(f);
    manager.ReleasePFS(db, false);
    const std::string before = FileBytes(db);
    try {
        // Create mode would replace the existing file, so the 33-character password has to be
        // refused before the file is touched.
        TESingleFileSystem fs(db, ESFS_OPEN_CREATE, false, std::string(33, 'p'), "", "", 0, 600, 2, -1);
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_EQ(e.Message(), "Password length should be shorter then 32");
    }
    // The manager turns the same refusal into false instead of letting the exception through.
    EXPECT_FALSE(manager.CreateSingleFile(db, std::string(40, 'p'), false, dfmCompact));
    // One comparison after both attempts: neither the constructor nor the manager may have changed
    // a byte.
    EXPECT_TRUE(FileBytes(db) == before);
}

TEST_F(ESFSContainerStore, HostilePartChainsOfAContainerFileFailCleanly) {
    // Parts of 2,048 bytes: a container of a few pages spans several part files.
    std::optional<rtl::ScopedHook<&SetVolumeMaxFileSizeOverride>> parts(std::in_place, 2048);
    const std::string db = Path("parts.edb");
    {
        TESingleFileSystem fs(db, ESFS_OPEN_CREATE, false, "", "", "", 0, 600, 2, -1);
        const int32_t h = fs.FileOpen("t.dat", ESFS_OPEN_CREATE);
        const std::string data(5000, 'd');
        // The 5000 bytes alone exceed two parts of 2048 (4096), so the container needs at least
        // three part files.
        ASSERT_EQ(fs.FileWrite(h, data.data(), 5000), 5000);
        fs.FileClose(h);
    }
    parts.reset();
    ASSERT_TRUE(fs::exists(db + "1"));
    // Read after the block above has destroyed the container, so the part is complete on disk.
    const std::string part0 = FileBytes(db);
    {
        std::ofstream out(Path("victim"), std::ios::binary);
        out << "victim";
    }
    auto withNext = [&](const std::string& next) {
        std::string bytes = part0;
        // Bytes 16 to 276 of the first part name the next part. All 261 are cleared first, so a
        // name shorter than the old one leaves no tail behind. Starting from part0 each time keeps
        // one case from affecting the next.
        std::fill(bytes.begin() + 16, bytes.begin() + 277, '\0');
        std::copy(next.begin(), next.end(), bytes.begin() + 16);
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the container is opened.
        std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
    };
    // In turn: a way out of the folder, the first part itself, which would make the chain a loop,
    // an absolute path, and a name with a backslash as separator.
    for (const std::string next : {"../victim", "parts.edb", "/etc/passwd", "sub\\x"}) {
        SCOPED_TRACE(next);
        withNext(next);
        EXPECT_THROW(TESingleFileSystem(db, 34, false, "", "", "", 0, 600, 2, -1), rtl::Exception);
    }
    // Creating over the hostile chain replaces the named file only.
    withNext("../victim");
    { TESingleFileSystem fs(db, ESFS_OPEN_CREATE, false, "", "", "", 0, 600, 2, -1); }
    EXPECT_EQ(FileBytes(Path("victim")), "victim");
    EXPECT_TRUE(fs::exists(db + "1"));  // not named by the new chain's first part: left alone
}

}  // namespace
}  // namespace ember
