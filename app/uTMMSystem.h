#pragma once
// Running time and frame size of a video file, read from its container with
// libavformat. Only local files are opened: no network protocol is allowed,
// also not for files that a playlist-like container names.

#include <atomic>
#include <string>

class TMMSystem {
public:
    TMMSystem() = delete;

    // Seconds (whole, rounded down), Width and Height of the file's main
    // video stream. All three are 0 when the file cannot be opened or read
    // as media; a file without video keeps its running time and gets 0 x 0.
    // Cancel, when given, aborts a measurement that is under way as soon as
    // it becomes true (the results are then 0). Safe from any thread.
    static void GetMediaInfo(const std::string& FileName, int& Seconds, int& Width, int& Height,
                             const std::atomic<bool>* Cancel = nullptr);
    // The running time alone.
    static void GetDuration(const std::string& FileName, int& Seconds, const std::atomic<bool>* Cancel = nullptr);
};
