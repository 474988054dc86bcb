/*
 * Checks the application's helpers: texts for sizes, durations, titles and dialog filters, known
 * file types, file sizes, folder emptying, the instance lock and the data folders. The text tests
 * run tables of inputs and expected results; the file tests work in temporary folders. The
 * file-type list, the application path and the environment belong to the whole process, so tests
 * that change them undo it before they end. Where that is done by hand, the checks before it are
 * EXPECTs, since a failed ASSERT would leave the test at once.
 */
#include "app/uApplication.h"

#include "support/FileBytes.h"
#include "support/GermanSettings.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// From 1024 bytes the unit is 1024, from 1,024,000 it is 1,024,000: 1048576 / 1024000 = 1.024,
// shown as 1.02 MB. No larger unit follows, so 5 TiB is still given in MB.
TEST(ApplicationTexts, SizeTextTable) {
    rtl::TFormatSettings english;
    const rtl::TFormatSettings german = ember_test::GermanFormatSettings();
    struct Case {
        std::int64_t bytes;
        const char* english;
        const char* german;
    } cases[] = {
        {0, "0 bytes", "0 bytes"},
        {1023, "1023 bytes", "1023 bytes"},
        {1024, "1.00 KB", "1,00 KB"},
        {1536, "1.50 KB", "1,50 KB"},
        {1023999, "1000.00 KB", "1000,00 KB"},  // 999.999... rounds up
        {1024000, "1.00 MB", "1,00 MB"},         // the program's megabyte is 1,024,000 bytes
        {1048576, "1.02 MB", "1,02 MB"},
        {std::int64_t{3} << 30, "3145.73 MB", "3145,73 MB"},  // 3 GiB stays positive
        {std::int64_t{5} << 40, "5368709.12 MB", "5368709,12 MB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SizeText(c.bytes, english), c.english) << c.bytes;
        EXPECT_EQ(SizeText(c.bytes, german), c.german) << c.bytes;
    }
}

// Hours are not carried into days and may take a third digit: 360000 / 3600 = 100.
TEST(ApplicationTexts, DurationTextTable) {
    struct Case {
        int seconds;
        const char* text;
    } cases[] = {
        {0, "00:00:00"}, {59, "00:00:59"}, {60, "00:01:00"}, {3599, "00:59:59"},
        {3661, "01:01:01"}, {86399, "23:59:59"}, {360000, "100:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(DurationText(c.seconds), c.text) << c.seconds;
}

// Just the last extension goes, so The.Movie.mpeg keeps its first full stop. A path ending in a
// slash has no name and gives an empty title.
TEST(ApplicationTexts, TitleFromFileNameTable) {
    struct Case {
        const char* path;
        const char* title;
    } cases[] = {
        {"/movies/The.Movie.mpeg", "The.Movie"},
        {"/movies/Movie", "Movie"},
        {"/movies.old/Movie", "Movie"},      // a full stop in the folder is not an extension
        {"/movies/a:b\\c.avi", "a:b\\c"},    // ":" and "\" belong to Linux names
        {"Movie.AVI", "Movie"},
        {"/movies/Am\xC3\xA9lie.avi", "Am\xC3\xA9lie"},
        {"/movies/", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(TitleFromFileName(c.path), c.title) << c.path;
}

class ApplicationFileTypes : public ::testing::Test {
protected:
    void SetUp() override { InitFileTypes(); }
    void TearDown() override { DoneFileTypes(); }
};

// An unknown extension, an empty one after a final full stop and a name without a full stop, such
// as avi, all give an empty type.
TEST_F(ApplicationFileTypes, FileTypeOfTable) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/m/Movie.AVI", "Video"}, {"/m/Movie.avi", "Video"}, {"/m/a.WvX", "Video"},
        {"/m/a.b.mpeg", "Video"},  {"/m/Movie", ""},          {"/m/Movie.mkv", ""},
        {"/m.avi/Movie", ""},      {"/m/Movie.", ""},         {"/m/avi", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(FileTypeOf(c.path), c.type) << c.path;
    // An ASSERT, because with fewer than seven entries index 6 below would lie past the end of the
    // list.
    ASSERT_EQ(FileTypes->Count(), 7);
    EXPECT_EQ((*FileTypes)[0], "avi:Video");
    EXPECT_EQ((*FileTypes)[6], "wvx:Video");
}

TEST(ApplicationTexts, OpenDialogFilters) {
    EXPECT_EQ(OpenDialogFilter(), "Video Files|*.AVI;*.DIVX;*.MPE;*.MPG;*.MPEG;*.WMV;*.WVX|All Files|*.*");
    // Qt wants the patterns in parentheses, parted by blanks, and ;; between filters. The pattern
    // *.* becomes *, which also matches names without a full stop.
    EXPECT_EQ(DialogFilterForQt(OpenDialogFilter()),
              "Video Files (*.AVI *.DIVX *.MPE *.MPG *.MPEG *.WMV *.WVX);;All Files (*)");
}

// 3 GiB + 5 is 3221225477, more than a signed 32-bit integer holds.
TEST(ApplicationFiles, FileSizeOfReportsLargeFilesWhole) {
    ember_test::TempFolder dir;
    std::string big = dir.Path() + "/big.avi";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t{3} << 30) + 5), 0);  // sparse: no disk space needed
    close(fd);
    EXPECT_EQ(FileSizeOf(big), (std::int64_t{3} << 30) + 5);
    ember_test::WriteFileBytes(dir.Path() + "/small.avi", "12345");
    EXPECT_EQ(FileSizeOf(dir.Path() + "/small.avi"), 5);
    EXPECT_EQ(FileSizeOf(dir.Path() + "/missing.avi"), 0);
    // A folder answers 0 just as a missing file does, so the size alone does not tell them apart.
    EXPECT_EQ(FileSizeOf(dir.Path()), 0);
}

TEST(ApplicationFiles, EmptyFolderDeletesFilesAndKeepsSubFolders) {
    ember_test::TempFolder dir, outside;
    std::string temp = dir.Sub("Temp");
    ember_test::WriteFileBytes(temp + "/a.jpg", "a");
    ember_test::WriteFileBytes(temp + "/.hidden", "h");
    ember_test::WriteFileBytes(outside.Path() + "/target.jpg", "keep");
    std::filesystem::create_symlink(outside.Path() + "/target.jpg", temp + "/link.jpg");
    std::filesystem::create_symlink(outside.Path(), temp + "/linked-folder");
    std::string sub = dir.Sub("Temp/sub");
    ember_test::WriteFileBytes(sub + "/inner.jpg", "i");
    EmptyFolder(temp);
    EXPECT_FALSE(std::filesystem::exists(temp + "/a.jpg"));
    EXPECT_FALSE(std::filesystem::exists(temp + "/.hidden"));
    // is_symlink looks at the link itself; exists would follow it and answer for the target, which
    // must survive.
    EXPECT_FALSE(std::filesystem::is_symlink(temp + "/link.jpg"));
    EXPECT_FALSE(std::filesystem::is_symlink(temp + "/linked-folder"));
    EXPECT_EQ(ember_test::ReadFileBytes(outside.Path() + "/target.jpg"), "keep");
    EXPECT_EQ(ember_test::ReadFileBytes(sub + "/inner.jpg"), "i");
    EmptyFolder(dir.Path() + "/missing");  // nothing, no error
}

// IsAlreadyRunning also takes the lock when it is free, so the order of the calls matters. The
// replaced runtime folder keeps a running copy of the program out of the test.
TEST(ApplicationInstance, ASecondInstanceSeesTheFirstAndLeavesItsLockAlone) {
    ember_test::TempFolder runtime;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied because setenv may invalidate the text getenv points to; after that, old just tells
    // whether the variable was set.
    std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    std::string lock = InstanceLockPath();
    EXPECT_EQ(lock, runtime.Path() + "/Lumetra.lock");
    EXPECT_FALSE(IsAlreadyRunning());  // the first instance takes the lock
    // Another process cannot take it while this one runs.
    std::string probe = "flock -n -E 42 '" + lock + "' true";
    // With -n flock gives up at once, and -E 42 is its exit code for a lock held elsewhere, which
    // sets that case apart from other failures, such as 127 from the shell for a missing command.
    int status = std::system(probe.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    // A second look (as a second instance would take it) finds it held and
    // does not release it.
    EXPECT_TRUE(IsAlreadyRunning());
    status = std::system(probe.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    // Restored before the last check, which expects the path that the surrounding environment
    // gives.
    if (old)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(InstanceLockPath(), old ? saved + "/Lumetra.lock" : "/tmp/Lumetra-" + std::to_string(getuid()) + ".lock");
}

}  // namespace

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // A null value removes the variable for the scope. The name is kept as a pointer and must
    // outlive the object, as string literals do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        // An unset variable and an empty one both leave old_ empty; this flag lets the destructor
        // restore them differently.
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string old_;
};

// XDG_DATA_HOME counts when it is an absolute path; unset, empty or relative, it gives way to
// .local/share under HOME.
TEST(ApplicationFolders, AppPathIsTheUsersDataFolderWhereverTheProgramLies) {
    struct Case {
        const char* xdgData;
        const char* home;
        const char* appPath;
    } cases[] = {
        {"/x/data", "/home/u", "/x/data/Lumetra"},
        {nullptr, "/home/u", "/home/u/.local/share/Lumetra"},
        {"", "/home/u", "/home/u/.local/share/Lumetra"},
        {"relative", "/home/u", "/home/u/.local/share/Lumetra"},
    };
    for (const Case& c : cases) {
        ScopedEnv data("XDG_DATA_HOME", c.xdgData), home("HOME", c.home);
        // This test program lies in a writable build folder: that folder is
        // not chosen.
        EXPECT_EQ(DefaultAppPath(), c.appPath) << (c.xdgData ? c.xdgData : "(unset)");
    }
    ScopedEnv data("XDG_DATA_HOME", nullptr), home("HOME", nullptr);
    EXPECT_EQ(DefaultAppPath(), "/tmp/Lumetra-" + std::to_string(getuid()));
}

TEST(ApplicationFolders, FoldersHangOffAppPath) {
    ember_test::TempFolder dir;
    // The path is shared by the process, so it is put back at the end for the tests that follow.
    std::string saved = AppPath();
    SetAppPath(dir.Path() + "/share/Lumetra/");
    EXPECT_EQ(AppPath(), dir.Path() + "/share/Lumetra");
    EXPECT_EQ(DataFolder(), AppPath() + "/Data");
    EXPECT_EQ(PostersFolder(), AppPath() + "/Posters");
    EXPECT_EQ(TempFolder(), AppPath() + "/Temp");
    EXPECT_EQ(DefaultPosterPath(), AppPath() + "/Data/defaultposter.jpg");
    // TempFolder() is the program's own function here, not the helper class
    // ember_test::TempFolder.
    for (const std::string& f : {DataFolder(), PostersFolder(), TempFolder()}) {
        CreateFolder(f);  // parents included
        EXPECT_TRUE(std::filesystem::is_directory(f)) << f;
    }
    ember_test::WriteFileBytes(dir.Path() + "/file", "x");
    CreateFolder(dir.Path() + "/file/sub");  // cannot be made: not reported
    SetAppPath(saved);
}

}  // namespace
