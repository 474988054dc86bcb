/*
 * Keeps the program's folder path, file-type list, splash window and single-instance lock, and
 * sets them up and frees them around the life of the main window. InitializeApplication settles
 * the path first, because the folder functions build their names from it on each call; then it
 * opens the catalog and loads the file types that FileTypeOf searches. FinalizeApplication frees
 * the objects made at start-up, while the lock stays with the process. The other functions turn
 * paths, sizes, seconds and filters into text or make file system calls whose failures show only
 * as a neutral result or not at all.
 */
#include "app/uApplication.h"

#include "app/uFrmSplash.h"
#include "app/uMessages.h"
#include "app/uTMyMediaDB.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Random.h"

#include <QDesktopServices>
#include <QFile>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

rtl::TStringList* FileTypes = nullptr;
TfrmSplash* frmSplash = nullptr;

namespace {

std::string& AppPathStore() {
    // Built at the first call, so it does not depend on the order in which other files' static
    // objects are initialised.
    static std::string path;
    return path;
}

// The lock file's descriptor, open for the rest of the process once taken.
int instanceLock = -1;

// The result is a view into the argument, so the caller's string must outlive it. A path that ends
// in "/" gives an empty name.
std::string_view FileNamePart(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Two decimals, rounded, with the given separator.
std::string Fixed2(double value, char separator) {
    char buf[64];
    // std::to_chars ignores the locale and writes "." as the separator, which the loop below
    // replaces. The largest 64-bit size in megabytes has 13 digits before the point, so the buffer
    // has ample room.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    std::string s(buf, r.ptr);
    for (char& c : s)
        if (c == '.') c = separator;
    return s;
}

}  // namespace

const std::string& AppPath() {
    return AppPathStore();
}

void SetAppPath(const std::string& Path) {
    // "/srv/lum//" is stored as "/srv/lum". The size test keeps a lone "/" from shrinking to
    // nothing, which InitializeApplication would take as not set.
    std::string p = Path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    AppPathStore() = p;
}

std::string DefaultAppPath() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/Lumetra";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/Lumetra";
    return "/tmp/Lumetra-" + std::to_string(getuid());
}

std::string DataFolder() { return AppPath() + "/Data"; }
std::string PostersFolder() { return AppPath() + "/Posters"; }
std::string TempFolder() { return AppPath() + "/Temp"; }
std::string DefaultPosterPath() { return DataFolder() + "/defaultposter.jpg"; }

void CreateFolder(const std::string& Folder) {
    std::error_code ec;
    // With an error_code, file system errors are not thrown; a folder that already exists is not
    // an error.
    std::filesystem::create_directories(Folder, ec);
}

void InitFileTypes() {
    if (FileTypes == nullptr)
        FileTypes = new rtl::TStringList;
    else
        FileTypes->Clear();
    LoadFileTypes();
}

void DoneFileTypes() {
    delete FileTypes;
    // The null makes a second call harmless, and FileTypeOf and AddFileTypes do nothing until the
    // list is made again.
    FileTypes = nullptr;
}

void AddFileTypes(std::span<const std::string_view> Extensions, const std::string& Category) {
    if (FileTypes == nullptr) return;
    for (std::string_view e : Extensions) FileTypes->Add(std::string(e) + ":" + Category);
}

void LoadFileTypes() {
    AddFileTypes(VideoExtensions, "Video");
}

std::int64_t FileSizeOf(const std::string& Path) {
    struct stat st {};
    // stat follows links, so a link to a video gives the size of its target; folders and devices
    // give 0.
    if (Path.empty() || ::stat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return st.st_size;
}

std::string TitleFromFileName(const std::string& Path) {
    std::string_view name = FileNamePart(Path);
    std::size_t dot = name.rfind('.');
    // Only the last extension goes: "a.b.avi" gives "a.b", and ".avi" gives an empty title.
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string FileTypeOf(const std::string& Path) {
    if (FileTypes == nullptr) return {};
    std::string_view name = FileNamePart(Path);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
    std::string ext = rtl::LowerFileName(std::string(name.substr(dot + 1)));
    // The colon belongs to the search text so that whole extensions are compared: "mpe:" matches
    // the entry "mpe:Video" but not "mpeg:Video".
    const std::string prefix = ext + ":";
    for (int i = 0, n = FileTypes->Count(); i < n; ++i) {
        const std::string& entry = (*FileTypes)[i];
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    }
    return {};
}

std::string SizeText(std::int64_t Bytes, const rtl::TFormatSettings& Settings) {
    if (Bytes < 1024) return rtl::IntToStr(Bytes) + " bytes";
    // 1536 bytes give 1.50 KB. The limit is tested before rounding, so 1,023,999 bytes still read
    // 1000.00 KB, while 1,024,000 read 1.00 MB.
    if (Bytes < 1024000) return Fixed2(static_cast<double>(Bytes) / 1024.0, Settings.DecimalSeparator) + " KB";
    return Fixed2(static_cast<double>(Bytes) / 1024000.0, Settings.DecimalSeparator) + " MB";
}

std::string SizeText(std::int64_t Bytes) {
    return SizeText(Bytes, rtl::FormatSettings());
}

std::string DurationText(int Seconds) {
    return rtl::Format("%.2d:%.2d:%.2d", {Seconds / 3600, (Seconds / 60) % 60, Seconds % 60});
}

void EmptyFolder(const std::string& Folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(Folder.c_str()), closedir);
    if (!dir) return;
    // The descriptor belongs to dir and is closed with it. Names resolved against it stay in the
    // folder that was opened, even if its path changes meanwhile.
    int fd = dirfd(dir.get());
    while (dirent* e = readdir(dir.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Links are not followed: a link to a folder is not itself a folder, so the link is
        // removed and its target is left alone.
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        unlinkat(fd, e->d_name, 0);
    }
}

std::string ExtensionMask(std::span<const std::string_view> Extensions) {
    std::string mask;
    for (std::string_view e : Extensions) {
        if (!mask.empty()) mask += ';';
        mask += "*." + rtl::UpperCase(e);
    }
    return mask;
}

std::string OpenDialogFilter() {
    return "Video Files|" + ExtensionMask(VideoExtensions) + "|All Files|*.*";
}

std::string DialogFilterForQt(const std::string& Filter) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= Filter.size()) {
        // Each turn takes one caption and its masks: "Video Files|*.AVI;*.MPG|All Files|*.*"
        // becomes "Video Files (*.AVI *.MPG);;All Files (*)". A caption with no "|" after it is
        // dropped.
        std::size_t bar = Filter.find('|', pos);
        if (bar == std::string::npos) break;
        std::string caption = Filter.substr(pos, bar - pos);
        std::size_t end = Filter.find('|', bar + 1);
        std::string masks = Filter.substr(bar + 1, end == std::string::npos ? std::string::npos : end - bar - 1);
        std::string qtMasks;
        std::size_t m = 0;
        while (m <= masks.size()) {
            std::size_t semi = masks.find(';', m);
            std::string one = masks.substr(m, semi == std::string::npos ? std::string::npos : semi - m);
            if (one == "*.*") one = "*";
            if (!one.empty()) qtMasks += (qtMasks.empty() ? "" : " ") + one;
            if (semi == std::string::npos) break;
            m = semi + 1;
        }
        if (!out.empty()) out += ";;";
        out += caption + " (" + qtMasks + ")";
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

std::string InstanceLockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/Lumetra.lock";
    return "/tmp/Lumetra-" + std::to_string(getuid()) + ".lock";
}

bool IsAlreadyRunning() {
    std::string path = InstanceLockPath();
    // No links: in a shared /tmp another user could point one elsewhere.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct stat st {};
    // Only a regular file owned by this user is used as the lock; for anything else the answer is
    // that no other instance runs.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        close(fd);
        return false;
    }
    int rc;
    do {
        // The system drops the lock when the process ends, even by a crash, so a lock file left
        // behind does not block the next start.
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is read before close, which may change it. Errors other than a held lock count as
        // no other instance.
        bool held = errno == EWOULDBLOCK;
        close(fd);
        return held;
    }
    if (instanceLock >= 0) close(instanceLock);
    instanceLock = fd;
    return false;
}

bool InitializeApplication() {
    // The engine's generated table and index names draw on the generator.
    rtl::Randomize();
    if (AppPath().empty()) SetAppPath(DefaultAppPath());
    delete frmSplash;
    frmSplash = new TfrmSplash;
    CreateFolder(DataFolder());
    delete MyMediaDB;
    // Cleared before the new catalog is opened: if Open throws, the unique_ptr frees the new
    // object and FinalizeApplication finds null, not a freed pointer.
    MyMediaDB = nullptr;
    auto catalog = std::make_unique<TMyMediaDB>();
    catalog->Open(DataFolder() + "/MyMedia.edb");
    MyMediaDB = catalog.release();
    CreateFolder(PostersFolder());
    CreateFolder(TempFolder());
    InitFileTypes();
    if (IsAlreadyRunning()) {
        ShowAlreadyRunning();
        // What was made so far stays in place; main calls FinalizeApplication after this result
        // too.
        return false;
    }
    return true;
}

void FinalizeApplication() noexcept {
    delete frmSplash;
    frmSplash = nullptr;
    // After the main window and the worker, before the engine stops.
    delete MyMediaDB;
    MyMediaDB = nullptr;
    DoneFileTypes();
}

void ShowAlreadyRunning() {
    AppMessageBox("Lumetra is already running", "Information", TMsgIcon::Information);
}

void ShowSplash() {
    if (frmSplash == nullptr) return;
    frmSplash->StartCloseTimer();
    frmSplash->show();
    // show alone would wait for the event loop, which main enters only after the main window has
    // been built.
    frmSplash->repaint();
}

void OpenHomePage() {
    ShellOpen(std::string(HomePageURL));
}

void ShellOpen(const std::string& Target) {
    // A web address begins with its scheme; "://" elsewhere may belong to a
    // Linux name.
    const std::size_t sep = Target.find("://");
    const bool address = sep != std::string::npos && sep > 0 &&
                         std::isalpha(static_cast<unsigned char>(Target[0])) &&
                         std::all_of(Target.begin(), Target.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                         });
    // StrictMode makes a malformed address invalid, and it is then not opened. Local names are
    // decoded as file name bytes, not as UTF-8 text.
    const QUrl url = address ? QUrl(QString::fromStdString(Target), QUrl::StrictMode)
                         : QUrl::fromLocalFile(QFile::decodeName(QByteArray::fromStdString(Target)));
    if (url.isValid()) QDesktopServices::openUrl(url);
}
