// Files inside a single-file container (4096-byte pages, with and without a
// password) against plain disk files: write a file of 4 KB to 64 MB in 64 KB
// pieces, then read it back. Prints the time ratio container / plain per size.
// Each round writes other bytes than the one before (as a save does), so that
// neither side may find its write already done.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "storage/ESingleFileSystem.h"
#include "storage/ETblFileManage.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kChunk = 65536;
const int64_t kSizes[] = {4 << 10, 256 << 10, 4 << 20, 64 << 20};

std::string Folder() {
    const fs::path p = fs::temp_directory_path() / "ember_bench_esfs";
    fs::create_directories(p);
    return p.string() + "/";
}

std::vector<char> Chunk() {
    std::vector<char> b(kChunk);
    for (size_t i = 0; i < b.size(); ++i) b[i] = char(i * 131 + 7);
    return b;
}

// Marks every kilobyte of the chunk with the round, so that every page of
// the file changes from round to round.
void Stamp(std::vector<char>& Chunk, uint64_t Round) {
    for (size_t i = 0; i < Chunk.size(); i += 1024) Chunk[i] = char(Round);
}

void BM_Container(benchmark::State& state) {
    const int64_t size = state.range(0);
    const std::string password = state.range(1) ? "bench password" : "";
    const std::string name = Folder() + (password.empty() ? "plain.edb" : "secret.edb");
    ember::TESingleFileSystem container(name, ember::ESFS_OPEN_CREATE, false, password, "", "", 0, 4096, 8, -1);
    std::vector<char> chunk = Chunk();
    std::vector<char> back(kChunk);
    uint64_t round = 0;
    for (auto _ : state) {
        Stamp(chunk, ++round);
        const int32_t h = container.FileOpen("table.dat", ember::ESFS_OPEN_CREATE);
        for (int64_t done = 0; done < size; done += kChunk)
            container.FileWrite(h, chunk.data(), int32_t(std::min<int64_t>(kChunk, size - done)));
        container.FileSeek(h, 0, 0);
        for (int64_t done = 0; done < size; done += kChunk)
            benchmark::DoNotOptimize(container.FileRead(h, back.data(), kChunk));
        container.FileClose(h);
        container.Flush();
    }
    state.SetBytesProcessed(state.iterations() * size * 2);
}
BENCHMARK(BM_Container)->ArgsProduct({{kSizes[0], kSizes[1], kSizes[2], kSizes[3]}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_Plain(benchmark::State& state) {
    const int64_t size = state.range(0);
    ember::TDiskPlainFileSystem store(Folder(), ember::fsmFolder);
    std::vector<char> chunk = Chunk();
    std::vector<char> back(kChunk);
    uint64_t round = 0;
    for (auto _ : state) {
        Stamp(chunk, ++round);
        ember::TAbstractFile* f = store.OpenFile("table.dat", true, false, false);
        for (int64_t done = 0; done < size; done += kChunk)
            f->Write(chunk.data(), int32_t(std::min<int64_t>(kChunk, size - done)));
        f->SetPosition(0);
        for (int64_t done = 0; done < size; done += kChunk) benchmark::DoNotOptimize(f->Read(back.data(), kChunk));
        f->Flush();
        store.CloseFile(f);
    }
    state.SetBytesProcessed(state.iterations() * size * 2);
}
BENCHMARK(BM_Plain)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])->Arg(kSizes[3])->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ember::SetPasswordVerifyDelay(0);  // opening is not what is measured
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int64_t size : kSizes) {
        const std::string s = std::to_string(size);
        auto plain = reporter.times.find("BM_Plain/" + s + "_mean");
        if (plain == reporter.times.end()) plain = reporter.times.find("BM_Plain/" + s);
        if (plain == reporter.times.end() || plain->second <= 0) continue;
        for (const char* pw : {"0", "1"}) {
            auto c = reporter.times.find("BM_Container/" + s + "/" + pw);
            if (c == reporter.times.end()) continue;
            std::printf("%lld bytes%s: container / plain time %.2f\n", static_cast<long long>(size),
                        pw[0] == '1' ? " with password" : "", c->second / plain->second);
        }
    }
    benchmark::Shutdown();
    fs::remove_all(fs::temp_directory_path() / "ember_bench_esfs");
    return 0;
}
