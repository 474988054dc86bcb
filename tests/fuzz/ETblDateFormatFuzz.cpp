// libFuzzer target for the date-format engine: the input is a format, a NUL
// and a text. Any format gives texts no longer than its GetMaxLength; any
// text either parses or is refused with a conversion or engine error.
// Built by scripts/fuzz.
#include "platform/DateUtils.h"
#include "platform/Exceptions.h"
#include "sql/ETblDateFormat.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ember;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string format = input.substr(0, split);
    const std::string text = split == std::string::npos ? std::string() : input.substr(split + 1);

    const rtl::TFormatSettings fs;
    const TDateFormater formater(format, fs);
    const std::size_t maxLength = static_cast<std::size_t>(formater.GetMaxLength());
    static const TDateTime values[] = {0.0, 38418.54524, -36522.25, 2958465.99998, 1.0 - rtl::DateDelta};
    for (TDateTime v : values)
        if (formater.FormatDate(v).size() > maxLength) std::abort();
    try {
        (void)formater.ParseDate(text);
    } catch (const rtl::Exception&) {
    }
    return 0;
}
