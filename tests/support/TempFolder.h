#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ember_test {

class TempFolder {
public:
    // In parent when given, else in the system's temporary folder.
    explicit TempFolder(const std::filesystem::path& parent = std::filesystem::path()) {
        std::string pattern =
            ((parent.empty() ? std::filesystem::temp_directory_path() : parent) / "ember-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    // A sub-folder, created.
    std::string Sub(const std::string& name) const {
        std::string p = path_ + "/" + name;
        std::filesystem::create_directories(p);
        return p;
    }

private:
    std::string path_;
};

}  // namespace ember_test
