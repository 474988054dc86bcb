/*
 * Checks the measuring calls of TMMSystem against clips that the shared Clips object makes on
 * first use, and requires zeros wherever a file cannot be measured.
 */
#include "app/uTMMSystem.h"

#include "MediaClips.h"
#include "support/FileBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <vector>

namespace {

using app_test::Clip;
using app_test::Clips;
using app_test::kClips;

// Broken and missing files are added to the good clips with zeros as the expected result, so one
// loop covers both.
TEST(MediaInfo, MeasuresGeneratedClipsAndRefusesBrokenFiles) {
    Clips& clips = Clips::Get();
    ASSERT_TRUE(clips.Ready()) << "the ffmpeg tool could not make the test clips";
    std::vector<Clip> cases(std::begin(kClips), std::end(kClips));
    for (const char* broken : {"truncated.avi", "notvideo.avi", "empty.mpg", "missing.avi"})
        cases.push_back({broken, 0, 0, 0});
    for (const Clip& c : cases) {
        // Starting from -1 shows that a zero was really written and not left over.
        int seconds = -1, width = -1, height = -1;
        TMMSystem::GetMediaInfo(clips.Path(c.name), seconds, width, height);
        EXPECT_EQ(seconds, c.seconds) << c.name;
        EXPECT_EQ(width, c.width) << c.name;
        EXPECT_EQ(height, c.height) << c.name;
        int duration = -1;
        TMMSystem::GetDuration(clips.Path(c.name), duration);
        EXPECT_EQ(duration, c.seconds) << c.name;
    }
}

TEST(MediaInfo, NamesAreLocalFilesOnly) {
    Clips& clips = Clips::Get();
    ASSERT_TRUE(clips.Ready());
    // A colon in a Linux name is not a protocol, and a URL is not a file.
    std::string colon = clips.Path("a:b.avi");
    ember_test::WriteFileBytes(colon, ember_test::ReadFileBytes(clips.Path("silent.avi")));
    int seconds = 0, width = 0, height = 0;
    TMMSystem::GetMediaInfo(colon, seconds, width, height);
    EXPECT_EQ(width, 176);
    // The variables still hold the clip's values, 176 among them, so the call has to overwrite all
    // three with zeros.
    TMMSystem::GetMediaInfo("http://127.0.0.1:1/movie.avi", seconds, width, height);
    EXPECT_EQ(seconds + width + height, 0);
}

TEST(MediaInfo, AnAbortedMeasurementGivesZero) {
    Clips& clips = Clips::Get();
    ASSERT_TRUE(clips.Ready());
    // Set before the call, so the measurement is already cancelled when it begins.
    std::atomic<bool> cancel{true};
    int seconds = -1, width = -1, height = -1;
    TMMSystem::GetMediaInfo(clips.Path("movie.mpg"), seconds, width, height, &cancel);
    EXPECT_EQ(seconds + width + height, 0);
}

}  // namespace
