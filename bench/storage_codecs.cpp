// Throughput of the storage codecs on an English-like text corpus and on
// random data: AES-256 encipher and decipher, CRC-32, and compression at every
// level with its ratio. The zlib level also runs Debian's zlib directly on the
// same buffer (compress2/uncompress at level 1); the wrapper/raw time ratio
// is printed after the run.
//
//   bench_storage_codecs [--benchmark_min_time=0.05] [--benchmark_filter=...]

#include "storage/ETblCipher.h"
#include "storage/ETblCompress.h"
#include "storage/ETblHash.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace ember;

namespace {

using Bytes = std::vector<uint8_t>;

// Measures ciphers, checksums and compressors over two fixed corpora of this size, one text-like
// and one random. Main registers every benchmark under a name built from operation, corpus and,
// for the wrapper's compression, level. RatioReporter stores the time of each finished run under
// that name, and PrintRatios looks up pairs of names afterwards. The names are thus the only link
// between registration and ratios: renaming a benchmark in one place silently drops its ratio
// line.
constexpr size_t CorpusSize = 1 << 20;  // crosses the first PPM chunk boundary

// Sentences of words drawn with a skewed distribution, capitalised and
// punctuated: close enough to prose for a compressor, and the same every run.
Bytes EnglishText(size_t n) {
    // Every word must start with a lowercase letter, since capitalising works by shifting that
    // letter from 'a' to 'A'.
    static constexpr const char* words[] = {
        "the",    "of",      "and",     "to",     "a",        "in",      "is",     "that",
        "it",     "was",     "for",     "on",     "with",     "as",      "his",    "they",
        "at",     "be",      "this",    "from",   "have",     "or",      "by",     "one",
        "had",    "not",     "but",     "what",   "all",      "were",    "when",   "we",
        "there",  "can",     "an",      "your",   "which",    "their",   "said",   "if",
        "movie",  "film",    "director", "scene", "camera",   "actor",   "story",  "night",
        "city",   "people",  "between", "without", "remember", "because", "through", "window",
        "catalog", "picture", "evening", "silence", "question", "morning", "answer", "river"};
    constexpr size_t count = sizeof words / sizeof *words;
    std::mt19937 rng(20261212);
    std::string out;
    // The loop can overshoot n by at most 9 bytes (an 8-letter word and a two-byte separator added
    // at n - 1), so this reserve avoids any reallocation.
    out.reserve(n + 32);
    bool capital = true;
    while (out.size() < n) {
        // Low indexes far more often than high ones.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        // Cubing u pulls the index towards 0: u = 0.5 gives 0.125 * 64 = 8, "it", and u = 0.9
        // gives 46, "story". Any u below 0.25 gives "the", about a quarter of all words. The
        // remainder keeps the index inside the table should rounding make u equal to 1.
        std::string w = words[static_cast<size_t>(u * u * u * count) % count];
        if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        out += w;
        // Of 20 equally likely values, 0 and 1 end the sentence and capitalise the next word, 2
        // adds a comma, and the other 17 add a plain space.
        const uint32_t r = rng() % 20;
        capital = r < 2;
        out += r == 0 ? ". " : r == 1 ? ".\n" : r == 2 ? ", " : " ";
    }
    // Cuts the overshoot, possibly in the middle of a word, so that the corpus has exactly n
    // bytes.
    out.resize(n);
    return Bytes(out.begin(), out.end());
}

Bytes RandomData(size_t n) {
    std::mt19937 rng(4242);
    Bytes b(n);
    // Keeps the low byte of each 32-bit draw; the fixed seed makes the bytes the same in every
    // run.
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// The first call builds both corpora, whichever is asked for, and later calls return the same
// objects. The benchmarks call this before their timing loop, so generation is not measured. Any
// name other than "text" selects the random data.
const Bytes& Corpus(const std::string& name) {
    static const Bytes text = EnglishText(CorpusSize);
    static const Bytes random = RandomData(CorpusSize);
    return name == "text" ? text : random;
}

// The result becomes the last part of a benchmark name, and PrintRatios searches for "clFastest"
// literally.
const char* LevelName(TCompressionLevel level) {
    switch (level) {
        case clNone: return "clNone";
        case clFastest: return "clFastest";
        case clDefault: return "clDefault";
        default: return "clMax";
    }
}

// Must be called after the timing loop, when the iteration count is final. Both factors are
// widened first: 5,000 iterations over 1 MiB are already 5,242,880,000 bytes, more than 32 bits
// hold.
void SetThroughput(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// ----- AES-256 (a key string digested to 32 bytes, as the engine keys it) -----

void BM_AesEncipher(benchmark::State& state, std::string corpus) {
    // A private copy, because the cipher works in place and the shared corpus must stay unchanged
    // for the other benchmarks. Each iteration enciphers the output of the one before.
    Bytes buf = Corpus(corpus);
    TCipher_Rijndael cipher("a table password");
    for (auto _ : state) {
        cipher.EncodeBuffer(buf.data(), buf.data(), buf.size());
        benchmark::DoNotOptimize(buf.data());
    }
    SetThroughput(state, buf.size());
}

void BM_AesDecipher(benchmark::State& state, std::string corpus) {
    Bytes buf = Corpus(corpus);
    TCipher_Rijndael cipher("a table password");
    for (auto _ : state) {
        // The buffer starts as the plain corpus, not as output of the encipher run, so the result
        // has no meaning and only the time counts.
        cipher.DecodeBuffer(buf.data(), buf.data(), buf.size());
        benchmark::DoNotOptimize(buf.data());
    }
    SetThroughput(state, buf.size());
}

// The engine's road: every 256-byte record gets a new cipher made from the
// key string, so key setup counts as much as the block function.
void BM_AesPerRecord(benchmark::State& state, std::string corpus) {
    constexpr size_t recordSize = 256;
    Bytes buf = Corpus(corpus);
    for (auto _ : state) {
        // The corpus divides evenly into 4,096 records, so the throughput below, which counts the
        // whole buffer, matches the bytes processed. With another corpus size a shorter tail would
        // be skipped but still counted.
        for (size_t i = 0; i + recordSize <= buf.size(); i += recordSize) {
            TCipher_Rijndael cipher("a table password");
            cipher.EncodeBuffer(buf.data() + i, buf.data() + i, recordSize);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    SetThroughput(state, buf.size());
}

// ----- CRC-32: the table routine, the engine's check text, and zlib's -----

void BM_Crc32(benchmark::State& state, std::string corpus) {
    const Bytes& buf = Corpus(corpus);
    // Passing the result to DoNotOptimize keeps the compiler from dropping a checksum that nobody
    // reads.
    for (auto _ : state) benchmark::DoNotOptimize(CRC32(0xFFFFFFFFu, buf.data(), buf.size()));
    SetThroughput(state, buf.size());
}

void BM_Crc32Text(benchmark::State& state, std::string corpus) {
    const Bytes& buf = Corpus(corpus);
    for (auto _ : state)
        benchmark::DoNotOptimize(THash::CalcBuffer(THash_CRC32::Class(), buf.data(), buf.size()));
    SetThroughput(state, buf.size());
}

void BM_Crc32Zlib(benchmark::State& state, std::string corpus) {
    const Bytes& buf = Corpus(corpus);
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, buf.data(), static_cast<uInt>(buf.size())));
    SetThroughput(state, buf.size());
}

// ----- compression at every level -----

void BM_Compress(benchmark::State& state, std::string corpus, TCompressionLevel level) {
    const Bytes& in = Corpus(corpus);
    // The output buffer outlives the iterations, whereas BM_ZlibRawCompress makes a new one each
    // time; keep this in mind when reading the ratio between them.
    Bytes out;
    int size = 0;
    for (auto _ : state) {
        if (!emCompressBuffer(in.data(), static_cast<int>(in.size()), out, size, level)) {
            state.SkipWithError("compression failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    SetThroughput(state, in.size());
    // Packed size over original size, so smaller is better: 524,288 bytes left of 1,048,576 would
    // show as 0.5.
    state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(in.size());
}

void BM_Decompress(benchmark::State& state, std::string corpus, TCompressionLevel level) {
    const Bytes& in = Corpus(corpus);
    Bytes packed;
    int packedSize = 0;
    // Packing happens once, before the loop, so only unpacking is timed.
    if (!emCompressBuffer(in.data(), static_cast<int>(in.size()), packed, packedSize, level)) {
        state.SkipWithError("compression failed");
        return;
    }
    // Level clNone has no decompression of its own: copying is what reading
    // an uncompressed value costs.
    Bytes out;
    for (auto _ : state) {
        if (level == clNone) {
            out.assign(packed.begin(), packed.end());
        } else {
            // The size is passed by reference and checked after the call, so it is set to the
            // expected length anew in each iteration. The check covers the length, not the
            // content.
            int size = static_cast<int>(in.size());
            if (!emDecompressBuffer(packed.data(), packedSize, out, size, level) ||
                size != static_cast<int>(in.size())) {
                state.SkipWithError("decompression failed");
                break;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    SetThroughput(state, in.size());
    state.counters["ratio"] = static_cast<double>(packedSize) / static_cast<double>(in.size());
}

// The peer: the system zlib called directly, with its own output buffer per
// call as a caller of the library would have.
void BM_ZlibRawCompress(benchmark::State& state, std::string corpus) {
    const Bytes& in = Corpus(corpus);
    uLongf size = 0;
    for (auto _ : state) {
        // compressBound gives zlib's worst-case output length, so incompressible input still fits.
        // Allocating and zero-filling the vector is part of the measured time.
        Bytes out(compressBound(static_cast<uLong>(in.size())));
        // compress2 reads the capacity from this variable and overwrites it with the packed
        // length, so it must be set again before each call.
        size = static_cast<uLongf>(out.size());
        if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 1) != Z_OK) {
            state.SkipWithError("compress2 failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    SetThroughput(state, in.size());
    state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(in.size());
}

void BM_ZlibRawDecompress(benchmark::State& state, std::string corpus) {
    const Bytes& in = Corpus(corpus);
    Bytes packed(compressBound(static_cast<uLong>(in.size())));
    uLongf packedSize = static_cast<uLongf>(packed.size());
    compress2(packed.data(), &packedSize, in.data(), static_cast<uLong>(in.size()), 1);
    for (auto _ : state) {
        // The zlib stream is unpacked into a buffer of exactly the original length, which the
        // caller has to know beforehand.
        Bytes out(in.size());
        uLongf size = static_cast<uLongf>(out.size());
        if (uncompress(out.data(), &size, packed.data(), packedSize) != Z_OK) {
            state.SkipWithError("uncompress failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    SetThroughput(state, in.size());
    state.counters["ratio"] = static_cast<double>(packedSize) / static_cast<double>(in.size());
}

// Keeps the time per iteration of every run, to print wrapper/raw ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        // Aggregate rows such as mean or median are left out, as are failed runs. With
        // repetitions, the last one overwrites the earlier ones. The adjusted time is per
        // iteration and in the benchmark's own display unit, so two entries may be divided only if
        // both were registered with the same unit.
        for (const Run& r : reports)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        // The base class prints the normal console table; without this call the results would not
        // be shown.
        ConsoleReporter::ReportRuns(reports);
    }
    void PrintRatio(const std::string& num, const std::string& den, const char* what) const {
        const auto a = times_.find(num), b = times_.find(den);
        // A benchmark left out by a filter or failed has no entry, so its line is skipped. The
        // last test prevents a division by zero.
        if (a == times_.end() || b == times_.end() || b->second <= 0) return;
        std::printf("  %-52s %.2f\n", what, a->second / b->second);
    }
    void PrintRatios() const {
        std::printf("\nTime ratios\n");
        for (const std::string corpus : {"text", "random"}) {
            PrintRatio("crc32/" + corpus, "crc32_zlib/" + corpus, ("CRC-32 / zlib crc32, " + corpus).c_str());
            PrintRatio("aes256_per_record/" + corpus, "aes256_encipher/" + corpus,
                       ("AES new cipher per record / one cipher, " + corpus).c_str());
        }
        std::printf("\nzlib level: wrapper time / raw zlib time (1.00 = no overhead)\n");
        for (const char* corpus : {"text", "random"}) {
            for (const char* dir : {"compress", "decompress"}) {
                // For "compress" and "text" this divides the time of "compress/text/clFastest" by
                // that of "zlib_raw_compress/text".
                const std::string wrapper = std::string(dir) + "/" + corpus + "/clFastest";
                const std::string raw = std::string("zlib_raw_") + dir + "/" + corpus;
                const auto w = times_.find(wrapper), p = times_.find(raw);
                if (w == times_.end() || p == times_.end() || p->second <= 0) continue;
                std::printf("  %-10s %-6s %.2f\n", dir, corpus, w->second / p->second);
            }
        }
    }

private:
    // Filled while the benchmarks run and read only afterwards. The const readers use find because
    // operator[] would insert missing names.
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    InitCipherRegistry();
    // Registers 16 benchmarks per corpus: six for ciphers and checksums, two for each of the four
    // levels, and two for raw zlib. The corpus name is handed to each one as a stored argument.
    for (const std::string corpus : {"text", "random"}) {
        benchmark::RegisterBenchmark(("aes256_encipher/" + corpus).c_str(), BM_AesEncipher, corpus);
        benchmark::RegisterBenchmark(("aes256_decipher/" + corpus).c_str(), BM_AesDecipher, corpus);
        benchmark::RegisterBenchmark(("aes256_per_record/" + corpus).c_str(), BM_AesPerRecord, corpus);
        benchmark::RegisterBenchmark(("crc32/" + corpus).c_str(), BM_Crc32, corpus);
        benchmark::RegisterBenchmark(("crc32_base64_text/" + corpus).c_str(), BM_Crc32Text, corpus);
        benchmark::RegisterBenchmark(("crc32_zlib/" + corpus).c_str(), BM_Crc32Zlib, corpus);
        for (TCompressionLevel level : {clNone, clFastest, clDefault, clMax}) {
            const std::string suffix = corpus + "/" + LevelName(level);
            benchmark::RegisterBenchmark(("compress/" + suffix).c_str(), BM_Compress, corpus, level)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("decompress/" + suffix).c_str(), BM_Decompress, corpus, level)
                ->Unit(benchmark::kMillisecond);
        }
        // Uses milliseconds like the wrapper benchmarks above, which the ratio between the two
        // depends on.
        benchmark::RegisterBenchmark(("zlib_raw_compress/" + corpus).c_str(), BM_ZlibRawCompress, corpus)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("zlib_raw_decompress/" + corpus).c_str(), BM_ZlibRawDecompress, corpus)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    // An unknown option ends the program before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The ratios need the times of all runs, so they are printed only after the run has finished.
    reporter.PrintRatios();
    benchmark::Shutdown();
    DoneCipherRegistry();
    return 0;
}
