/*
 * Cuts one piece out of delimited text by stepping from delimiter to delimiter, without building
 * the pieces before it.
 */
#include "app/uTStringUtils.h"

std::string TStringUtils::GetField(std::string_view S, std::string_view Delimiter, int N) {
    if (S.empty() || Delimiter.empty() || N < 1) return {};
    std::size_t start = 0;
    for (int k = 1;; ++k) {
        std::size_t p = S.find(Delimiter, start);
        if (k == N) return std::string(S.substr(start, p == std::string_view::npos ? S.npos : p - start));
        if (p == std::string_view::npos) return {};
        // For "a::b", "::" and N = 2, start becomes 3 and "b" is returned.
        start = p + Delimiter.size();
    }
}
