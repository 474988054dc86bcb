#pragma once
// String helpers of the program.

#include <string>
#include <string_view>

class TStringUtils {
public:
    TStringUtils() = delete;

    // The N-th piece (counted from 1) of S, where pieces are separated by
    // occurrences of Delimiter (of any length). Empty when S or Delimiter is
    // empty, N is below 1, or S has fewer than N pieces. The last piece runs
    // to the end of S.
    static std::string GetField(std::string_view S, std::string_view Delimiter, int N);
};
