#pragma once
// Whole files as byte strings, for tests that place or inspect file contents.

#include <fstream>
#include <iterator>
#include <string>

namespace ember_test {

// The bytes of the file at path; empty when it cannot be read.
inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file at path with bytes (NULs included).
inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace ember_test
