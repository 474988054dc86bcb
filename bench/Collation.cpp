// Collation compares through the weight table against the locale's own
// comparison (the fallback path, here glibc's C.UTF-8 collation), and LIKE
// matching on a long string.

#include "bench/RatioReporter.h"
#include "platform/Exceptions.h"
#include "platform/Locale.h"
#include "storage/ETblCollation.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The fixed seed gives both comparison benchmarks the same 1024 keys. The 12 characters of "Movie
// title " are common to all of them, so a comparison passes over equal text before it reaches the
// random letters.
std::vector<std::string> Keys() {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::vector<std::string> keys(1024);
    for (auto& k : keys) {
        k = "Movie title ";
        for (int i = 0; i < 12; ++i) k += static_cast<char>(letter(rng));
    }
    return keys;
}

template <class Compare>
void RunCompares(benchmark::State& state, Compare compare) {
    const auto keys = Keys();
    std::size_t i = 0;
    for (auto _ : state) {
        // Masking with 1023 wraps the indexes, as 1024 is a power of two. The two positions differ
        // by 6i + 3, an odd number, so a key never meets itself: i = 1 compares keys 1 and 10.
        benchmark::DoNotOptimize(compare(keys[i & 1023], keys[(i * 7 + 3) & 1023]));
        ++i;
    }
}

void BM_WeightTableIComp(benchmark::State& state) {
    ember::DoneCollation();  // byte order tables: the weight path
    RunCompares(state, [](const std::string& a, const std::string& b) { return ember::CollateStrIComp(a, b); });
}
BENCHMARK(BM_WeightTableIComp);

void BM_LocaleIComp(benchmark::State& state) {
    std::unique_ptr<rtl::TLocaleProvider> loc;
    try {
        loc = rtl::CreateNamedLocale("C.UTF-8");
    } catch (const rtl::Exception&) {
        // Returning here skips the timing loop, and RatioReporter keeps no time for a run in
        // error, so the ratio for this pair is left out.
        state.SkipWithError("C.UTF-8 is not installed");
        return;
    }
    RunCompares(state, [&](const std::string& a, const std::string& b) { return loc->CompareAnsi(a, b, true); });
}
BENCHMARK(BM_LocaleIComp);

void BM_StrLikeLongString(benchmark::State& state) {
    ember::DoneCollation();
    // With no 'b' in the text the pattern cannot match, whatever the four '%a' parts take.
    const std::string s(100000, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(ember::StrLike(s, "%a%a%a%a%b", false));
}
BENCHMARK(BM_StrLikeLongString);

// One full search without a hit over the same text, the unit in which the LIKE time is expressed.
void BM_MemchrLongString(benchmark::State& state) {
    const std::string s(100000, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(s.find('b'));
}
BENCHMARK(BM_MemchrLongString);

// Prints time(num) / time(den).
void PrintRatio(const RatioReporter& r, const char* num, const char* den, const char* what) {
    // A name is missing when its benchmark was filtered out or failed; nothing is printed then.
    auto a = r.times.find(num), b = r.times.find(den);
    if (a == r.times.end() || b == r.times.end() || b->second <= 0) return;
    std::printf("%s: %.1f (%s / %s)\n", what, a->second / b->second, num, den);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatio(reporter, "BM_LocaleIComp", "BM_WeightTableIComp", "locale comparison time per weight-table compare");
    PrintRatio(reporter, "BM_StrLikeLongString", "BM_MemchrLongString", "LIKE '%a%a%a%a%b' on 100,000 characters, in memchr scans");
    benchmark::Shutdown();
    return 0;
}
