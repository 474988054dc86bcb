// A file handle whose syncs run on a helper thread (OSFile::StartFlush)
// while it goes on writing, resizing, moving and closing.

#include "platform/Files.h"
#include "support/FileBytes.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// The helper syncs through its own open of the file: the bytes, the
// handle's share modes and its count of syncs are what they are without
// it, and nothing of it outlives the handle.
TEST(FilesThreads, HelperSyncsLeaveTheBytesTheShareModesAndNoDescriptorBehind) {
    char tmpl[] = "/tmp/lumetra-flush-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    const std::string path = dir + "f.bin", gone = dir + "gone.bin";
    const int descriptors = OpenDescriptors();
    std::string expected;
    {
        rtl::OSFile f;
        ASSERT_EQ(f.Open(path, true, false, rtl::ShareMode::Exclusive), 0);
        const std::uint64_t syncs = rtl::FileSyncCount();
        for (int k = 0; k < 48; ++k) {
            const std::string piece(std::size_t{40} << 10, static_cast<char>('a' + k % 26));
            ASSERT_EQ(f.Write(piece.data(), static_cast<std::int32_t>(piece.size())), static_cast<std::int32_t>(piece.size()));
            expected += piece;
            f.StartFlush();
            if (k == 20) {  // cut while a sync may run
                ASSERT_EQ(f.Seek(12345, 0), 12345);
                ASSERT_EQ(f.SetEndOfFile(), 0);
                expected.resize(12345);
            }
            if (k == 30) f = rtl::OSFile(std::move(f));  // the helper moves with the handle
        }
        EXPECT_EQ(rtl::FileSyncCount(), syncs);
        rtl::OSFile other;
        EXPECT_EQ(other.Open(path, false, true, rtl::ShareMode::DenyNone), EBUSY);
        EXPECT_EQ(f.Flush(), 0);
        f.StartFlush();
        f.Close();  // waits for a sync under way

        rtl::OSFile temporary;
        ASSERT_EQ(temporary.Open(gone, true, false, rtl::ShareMode::Exclusive, true), 0);
        ASSERT_EQ(temporary.Write("x", 1), 1);
        temporary.StartFlush();
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(ember_test::ReadFileBytes(path), expected);
    EXPECT_FALSE(rtl::FileExists(gone));
    rtl::OSFile again;
    EXPECT_EQ(again.Open(path, false, false, rtl::ShareMode::Exclusive), 0);
    again.Close();
    std::filesystem::remove_all(dir);
}

}  // namespace
