/*
 * Splits a list of names at semicolons and commas in one pass and trims each name.
 */
#include "engine/ETblFieldNames.h"

namespace ember {

namespace {

bool IsSeparator(char c) { return c == ';' || c == ','; }

std::string Trimmed(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

std::vector<std::string> emSplitFieldNameList(std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    bool inSeparators = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsSeparator(text[i])) {
            // Only the first separator of a run ends a name: "a;,b" gives two names, but ";a"
            // gives an empty one, then "a".
            if (!inSeparators) names.push_back(Trimmed(text.substr(start, i - start)));
            inSeparators = true;
        } else if (inSeparators) {
            start = i;
            inSeparators = false;
        }
    }
    // Adds the name that no separator ends; after a trailing separator there is none.
    if (!text.empty() && !inSeparators) names.push_back(Trimmed(text.substr(start)));
    return names;
}

}  // namespace ember
