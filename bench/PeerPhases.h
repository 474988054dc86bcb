#pragma once
// The side-by-side benchmarks that time named phases of the same work in
// Ember and in SQLite: their runs for each size and their closing tables.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

// Registers the SQLite and then the Ember run of Fn (its argument: true for
// Ember) at 10,000 rows and, unless quick, at 100,000; each run reports the
// time it measured itself.
template <class Fn>
void RegisterPeerRuns(const char* what, Fn fn, bool quick) {
    for (int size : {10000, 100000}) {
        if (quick && size > 10000) continue;
        for (bool ember : {false, true})
            benchmark::RegisterBenchmark((std::string(ember ? "Ember/" : "SQLite/") + what).c_str(), fn, ember)
                ->Arg(size)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

// Prints, per size, the Ember/SQLite ratio of every phase, then both times in
// milliseconds. Outcomes maps rows to "Ember"/"SQLite" to something whose
// `seconds` maps a phase name to its time.
template <class Outcomes>
void PrintPeerPhases(Outcomes& outcomes, const std::vector<std::string>& phases, const char* noun) {
    std::printf("\nEmber/SQLite time ratio per %s\n%-8s", noun, "rows");
    for (const std::string& p : phases) std::printf("%22s", p.c_str());
    std::printf("\n");
    for (auto& [size, engines] : outcomes) {
        std::printf("%-8d", size);
        for (const std::string& p : phases) {
            const double e = engines["Ember"].seconds[p], s = engines["SQLite"].seconds[p];
            std::printf("%22.2f", s > 0 ? e / s : 0.0);
        }
        std::printf("\n");
    }
    std::printf("\nmilliseconds per %s, Ember / SQLite\n%-8s", noun, "rows");
    for (const std::string& p : phases) std::printf("%22s", p.c_str());
    std::printf("\n");
    for (auto& [size, engines] : outcomes) {
        std::printf("%-8d", size);
        for (const std::string& p : phases) {
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.3f / %.3f", engines["Ember"].seconds[p] * 1e3,
                          engines["SQLite"].seconds[p] * 1e3);
            std::printf("%22s", cell);
        }
        std::printf("\n");
    }
}
