// Decoding speed of the image's decoder (compiled with the boot64 flags) against libbz2, on the same streams
// in the same run: MB/s of decoded output for each (counters ours_MB/s, libbz2_MB/s) and their ratio. A
// benchmark, not a test.
//
//   build/default/tests/bzip2/bzip2_benchmark
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/heap.h"
#include "arch/x86/boot/compressed/payload_stream.h"
#include "tests/bzip2/stream_oracles.h"

// The boot64 heap object may stop the boot; nothing here should get there.
void cpu_halt_forever() {
    std::fputs("bzip2_benchmark: the decoder stopped the boot\n", stderr);
    std::abort();
}

namespace {

struct sample {
    std::string name;
    bytes original;
    int iterations;
    bytes stream;
};

// Programs installed on this machine, in name order, up to n bytes: binaries like a kernel proper.
bytes installed_binaries(std::size_t n) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/bin"))
        if (entry.is_regular_file())
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    bytes out;
    for (const auto& p : paths) {
        std::ifstream f(p, std::ios::binary);
        out.insert(out.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (out.size() >= n)
            break;
    }
    out.resize(std::min(out.size(), n));
    return out;
}

std::vector<sample>& samples() {
    static std::vector<sample> all = [] {
        std::vector<sample> s = {
            {"binaries 16 MiB", installed_binaries(16 << 20), 12, {}},
            {"text 8 MiB", repetitive_text(8 << 20), 12, {}},
            {"random 2 MiB", random_bytes(2 << 20, 9), 12, {}},
            {"zeros 32 MiB", bytes(32 << 20, 0), 12, {}},
        };
        for (auto& x : s)
            x.stream = compress_libbz2(x.original, 9);
        return s;
    }();
    return all;
}

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One iteration decodes the sample once with each decoder, alternately, so that both meet the same load on a
// shared machine; each side keeps its best (shortest) processor time over the iterations.
void decode_both(benchmark::State& state, std::size_t index) {
    sample& s = samples()[index];
    bytes input = s.stream;
    bytes output(s.original.size() + 4096);
    boot_heap_setup();
    double best_ours = 1e30, best_libbz2 = 1e30;
    for (auto _ : state) {
        double t0 = thread_seconds();
        i64 n =
            decode_payload_stream(input.data(), static_cast<i64>(input.size()), output.data(), output.size(), nullptr);
        double t1 = thread_seconds();
        if (n != static_cast<i64>(s.original.size()) ||
            std::memcmp(output.data(), s.original.data(), s.original.size()) != 0) {
            state.SkipWithError("our decoder failed");
            return;
        }
        unsigned int size = static_cast<unsigned int>(output.size());
        double t2 = thread_seconds();
        int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(output.data()), &size,
                                            reinterpret_cast<char*>(input.data()),
                                            static_cast<unsigned int>(input.size()), 0, 0);
        double t3 = thread_seconds();
        if (rc != BZ_OK || size != s.original.size()) {
            state.SkipWithError("libbz2 failed");
            return;
        }
        best_ours = std::min(best_ours, t1 - t0);
        best_libbz2 = std::min(best_libbz2, t3 - t2);
    }
    double mb = static_cast<double>(s.original.size()) / 1e6;
    state.counters["ours_MB/s"] = mb / best_ours;
    state.counters["libbz2_MB/s"] = mb / best_libbz2;
    state.counters["ratio"] = best_libbz2 / best_ours;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (std::size_t i = 0; i < samples().size(); ++i)
        benchmark::RegisterBenchmark(samples()[i].name.c_str(), decode_both, i)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(samples()[i].iterations);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
