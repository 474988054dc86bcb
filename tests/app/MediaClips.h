#pragma once
// Short clips made by the ffmpeg command-line tool, once per test program,
// for the measuring and the media worker's tests.

#include "support/FileBytes.h"
#include "support/TempFolder.h"

#include <cstdlib>
#include <string>

namespace app_test {

struct Clip {
    const char* name;
    int seconds;
    int width;
    int height;
};

// Made by the ffmpeg command-line tool once for the suites below; lengths
// lie half-way between whole seconds, so rounding down is unambiguous.
const Clip kClips[] = {
    {"audio.avi", 3, 320, 240},
    {"movie.mpg", 5, 352, 288},
    {"movie.wmv", 2, 640, 360},
    {"silent.avi", 4, 176, 144},
};

class Clips {
public:
    static Clips& Get() {
        static Clips clips;  // made once, removed at exit
        return clips;
    }
    const std::string& Folder() const { return dir_.Path(); }
    std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
    bool Ready() const { return ready_; }

private:
    Clips() {
        const std::string d = dir_.Path();
        const std::string f = "ffmpeg -nostdin -v error -y ";
        auto video = [](const char* size, const char* secs) {
            return std::string("-f lavfi -i testsrc=size=") + size + ":rate=25:duration=" + secs + " ";
        };
        auto tone = [](const char* secs) { return std::string("-f lavfi -i sine=duration=") + secs + " "; };
        ready_ =
            std::system((f + video("320x240", "3.5") + tone("3.5") + "-c:v mpeg4 -c:a mp2 -shortest " + d +
                         "/audio.avi").c_str()) == 0 &&
            std::system((f + video("352x288", "5.5") + tone("5.5") + "-c:v mpeg1video -c:a mp2 -f mpeg " + d +
                         "/movie.mpg").c_str()) == 0 &&
            std::system((f + video("640x360", "2.5") + tone("2.5") + "-c:v wmv2 -c:a wmav2 " + d + "/movie.wmv")
                            .c_str()) == 0 &&
            std::system((f + video("176x144", "4.5") + "-an -c:v mpeg4 " + d + "/silent.avi").c_str()) == 0;
        // Cut inside its header: the container cannot even be opened.
        ember_test::WriteFileBytes(d + "/truncated.avi", ember_test::ReadFileBytes(d + "/audio.avi").substr(0, 300));
        ember_test::WriteFileBytes(d + "/notvideo.avi", "This is a text file, not a movie.\n");
        ember_test::WriteFileBytes(d + "/empty.mpg", "");
    }
    ember_test::TempFolder dir_;
    bool ready_ = false;
};

}  // namespace app_test
