#pragma once
// The benchmarks' start: --quick (or EMBER_BENCH_QUICK=1) asks for the
// small sizes only; every other argument goes to Google Benchmark.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

// Initialises Google Benchmark with the arguments other than --quick and
// says whether the quick run was asked for.
inline bool InitializeQuick(int argc, char** argv) {
    bool quick = std::getenv("EMBER_BENCH_QUICK") != nullptr;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        else args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    return quick;
}
