// libFuzzer target for the text readers (Base64, hexadecimal, UU, XX): any
// text is either refused with EStringFormat or decoded within bounds, and the
// bytes a format writes read back unchanged. Not part of the CMake build; run
// by hand from the project root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     fuzz/TextFormatsFuzz.cpp storage/ETblFormats.cpp -o /tmp/fuzz_formats
//   /tmp/fuzz_formats -max_total_time=10
#include "storage/ETblFormats.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ember;
    static constexpr int kIds[] = {1, 16, 1016, 4196, 21845, 22616};
    for (int id : kIds) {
        try {
            (void)StrToFormat(data, std::ptrdiff_t(size), id);
        } catch (const EStringFormat&) {
        }
        // Decoding without validation must stay in bounds too.
        try {
            (void)GetStringFormat(id)->StrToBin(reinterpret_cast<const char*>(data), size);
        } catch (const EStringFormat&) {
        }
        const std::string text = FormatToStr(data, std::ptrdiff_t(size), id);
        if (StrToFormat(text, id) != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
    }
    return 0;
}
