#include "app/uTFileUtils.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

bool TFileUtils::SaveStringToFile(const std::string& FileName, const std::string& Data) {
    if (FileName.empty()) return false;
    if (unlink(FileName.c_str()) != 0 && errno != ENOENT) return false;
    // O_EXCL: a name that reappeared between the two calls (a link planted
    // by someone else) is refused rather than followed.
    int fd = open(FileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const char* p = Data.data();
    std::size_t left = Data.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) ok = false;
    if (!ok) unlink(FileName.c_str());
    return ok;
}
