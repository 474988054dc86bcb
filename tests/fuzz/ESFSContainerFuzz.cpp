// libFuzzer target: opens an arbitrary byte image as a container and uses
// everything in it. Damaged or hostile images must end in rtl::Exception,
// never in a crash, a hang or a sanitizer report. Not part of the CMake
// build; run by hand from the project root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     tests/fuzz/ESFSContainerFuzz.cpp storage/*.cpp platform/*.cpp -lz -o /tmp/fuzz_esfs
//   /tmp/fuzz_esfs -max_total_time=60
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "storage/ESingleFileSystem.h"

namespace {

void Use(ember::TESingleFileSystem& fs) {
    ember::TESFSSearchRec sr;
    std::vector<std::string> names;
    for (int r = fs.FindFirst("\\*", 63, sr); r == 0; r = fs.FindNext(sr)) names.push_back(sr.Name);
    fs.FindClose(sr);
    for (const auto& name : names) {
        const int32_t h = fs.FileOpen(name, 2);
        if (h < 0) continue;
        char buf[4096];
        while (fs.FileRead(h, buf, sizeof buf) > 0) {
        }
        fs.FileSeek(h, 2, 0);
        fs.FileWrite(h, "tail", 4);
        fs.SetFileSize(h, 3);
        fs.FileClose(h);
    }
    const int32_t h = fs.FileOpen("fuzz\\new", ember::ESFS_OPEN_CREATE);
    if (h >= 0) {
        std::string data(9000, 'x');
        fs.FileWrite(h, data.data(), int32_t(data.size()));
        fs.FileClose(h);
    }
    if (!names.empty()) {
        fs.RenameFile(names[0], "renamed");
        fs.DeleteFile("renamed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ember::SetPasswordVerifyDelay(0);
    auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
    try {
        ember::TESingleFileSystem fs(std::make_unique<ember::TESFSMemoryStorage>(bytes), 2, "");
        Use(fs);
    } catch (const rtl::Exception&) {
    }
    return 0;
}
