// The poster search reads item ids out of a page a web server sent; every id
// it returns becomes a file name, so each must be a valid id, listed once.

#include "app/uPosterSearch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string page(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> ids = ItemIdsOfPage(page);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!IsValidItemId(ids[i])) std::abort();
        if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
            ids.begin() + static_cast<std::ptrdiff_t>(i))
            std::abort();
    }
    return 0;
}
