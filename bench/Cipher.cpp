// Record protection throughput: AES (mode 0, 32-byte key from a key string)
// enciphering and deciphering, the engine's road of one new cipher per record
// against one cipher reused over a large buffer, and our CRC-32 against
// zlib's crc32 on the same bytes. Each runs over a text corpus and random data.

#include "storage/ETblCipher.h"
#include "storage/ETblHash.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 1 << 16;
// The buffer holds 65536 / 256 = 256 whole records, so BM_AesPerRecord makes 256 ciphers in each
// iteration.
constexpr std::size_t kRecordSize = 256;
const char* const kKeyString = "a table password";

// 0: text (words of a movie catalog), 1: random bytes.
std::string Corpus(int kind) {
    // The fixed seed gives the same bytes on every call, so the benchmarks that are compared work
    // on equal data.
    std::mt19937 rng(7);
    std::string s;
    s.reserve(kBufferSize);
    if (kind == 0) {
        static const char* const words[] = {"movie", "title", "director", "the", "of", "and", "poster", "genre",
                                            "drama", "comedy", "1999", "C:\\Videos\\", ".avi", "night", "return"};
        while (s.size() < kBufferSize) {
            s += words[rng() % (sizeof words / sizeof words[0])];
            s += ' ';
        }
        // The last word may run past the end; the cut makes both corpora equally long.
        s.resize(kBufferSize);
    } else {
        while (s.size() < kBufferSize) s += static_cast<char>(rng());
    }
    return s;
}

const char* CorpusName(int kind) { return kind == 0 ? "text" : "random"; }

void BM_AesEncipher(benchmark::State& state) {
    std::string data = Corpus(static_cast<int>(state.range(0)));
    // Made outside the loop, so the setup from the key string is not part of the measured time.
    ember::TCipher_Rijndael cipher(kKeyString);
    for (auto _ : state) {
        cipher.Done();
        // Works in place: from the second iteration on, the input is the output of the one before,
        // at the same length.
        cipher.EncodeBuffer(data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    // Lets the library report bytes per second; each iteration handles the whole buffer once.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.SetLabel(CorpusName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_AesEncipher)->Arg(0)->Arg(1);

void BM_AesDecipher(benchmark::State& state) {
    std::string data = Corpus(static_cast<int>(state.range(0)));
    ember::TCipher_Rijndael cipher(kKeyString);
    for (auto _ : state) {
        cipher.Done();
        // The corpus is deciphered as it stands, without having been enciphered first: only the
        // time counts here, and the result is not checked.
        cipher.DecodeBuffer(data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.SetLabel(CorpusName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_AesDecipher)->Arg(0)->Arg(1);

// The engine's road: every record gets a new cipher made from the key string.
void BM_AesPerRecord(benchmark::State& state) {
    std::string data = Corpus(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Takes whole records only, at offsets 0, 256 and so on up to 65280.
        for (std::size_t i = 0; i + kRecordSize <= data.size(); i += kRecordSize) {
            // Constructed inside the loop on purpose: this setup per record is the cost that sets
            // this benchmark apart from BM_AesEncipher.
            ember::TCipher_Rijndael cipher(kKeyString);
            cipher.EncodeBuffer(data.data() + i, data.data() + i, kRecordSize);
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.SetLabel(CorpusName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_AesPerRecord)->Arg(0)->Arg(1);

void BM_Crc32(benchmark::State& state) {
    const std::string data = Corpus(static_cast<int>(state.range(0)));
    // The start value of all ones and the final inversion are applied here by the caller; zlib's
    // crc32 does both inside, which is why it starts from 0 below.
    for (auto _ : state) benchmark::DoNotOptimize(~ember::CRC32(0xFFFFFFFFu, data.data(), data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.SetLabel(CorpusName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Crc32)->Arg(0)->Arg(1);

void BM_ZlibCrc32(benchmark::State& state) {
    const std::string data = Corpus(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
    state.SetLabel(CorpusName(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ZlibCrc32)->Arg(0)->Arg(1);

// Console output plus the time of every benchmark, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // The base class still prints the usual table. Times are stored under the full name, such as
    // "BM_Crc32/0"; runs with an error are left out, and a name reported again overwrites its
    // earlier time.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (!r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

// Prints time(num) / time(den).
void PrintRatio(const RatioReporter& r, const std::string& num, const std::string& den, const char* what) {
    // A benchmark that was filtered out on the command line or failed has no entry, and its ratio
    // is silently left out. Times of 300 and 100 print as 3.00: the first benchmark takes three
    // times as long.
    auto a = r.times.find(num), b = r.times.find(den);
    if (a == r.times.end() || b == r.times.end() || b->second <= 0) return;
    std::printf("%s: %.2f (%s / %s)\n", what, a->second / b->second, num.c_str(), den.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own options, such as a filter, out of the arguments before the
    // benchmarks run.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The library appends these suffixes for Arg(0) and Arg(1), so they have to match the kinds
    // that Corpus knows.
    for (const char* arg : {"/0", "/1"}) {
        const std::string corpus = arg[1] == '0' ? "text" : "random";
        PrintRatio(reporter, std::string("BM_Crc32") + arg, std::string("BM_ZlibCrc32") + arg,
                   ("CRC-32 time per zlib crc32, " + corpus).c_str());
        // Both handle the same 65536 bytes per iteration, so their times can be divided directly.
        PrintRatio(reporter, std::string("BM_AesPerRecord") + arg, std::string("BM_AesEncipher") + arg,
                   ("AES new cipher per 256-byte record, time per one reused cipher, " + corpus).c_str());
    }
    benchmark::Shutdown();
    return 0;
}
