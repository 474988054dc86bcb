#pragma once
// The side-by-side benchmarks that time named phases of the same work in
// Ember and in SQLite: their runs for each size and their closing tables.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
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

// The outcomes of every run, by rows and then engine ("Ember", "SQLite").
template <class Outcome>
std::map<int, std::map<std::string, Outcome>>& PeerOutcomes() {
    static std::map<int, std::map<std::string, Outcome>> outcomes;
    return outcomes;
}

// Reports the sum of the run's phase times as its time and keeps its
// outcome; the outcomes of this size so far.
template <class Outcome>
std::map<std::string, Outcome>& KeepPeerRun(benchmark::State& state, int size, bool ember, Outcome outcome) {
    double total = 0;
    for (const auto& [name, s] : outcome.seconds) total += s;
    state.SetIterationTime(total);
    auto& both = PeerOutcomes<Outcome>()[size];
    both[ember ? "Ember" : "SQLite"] = std::move(outcome);
    return both;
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
