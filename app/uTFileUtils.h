#pragma once
// File helpers of the program.

#include <string>

class TFileUtils {
public:
    TFileUtils() = delete;

    // Replaces the file FileName by one holding exactly the bytes of Data:
    // an existing file (or link) is removed first and a new file is made in
    // its place. True when every byte was written; False when any step
    // failed, never an exception. A half-written file is removed again.
    static bool SaveStringToFile(const std::string& FileName, const std::string& Data);
};
