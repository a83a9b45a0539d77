// Decoding speed of the image's decoder (compiled with the boot64 flags) against libbz2, on the same streams
// in the same run: MB/s of decoded output for each, then the ratio. A benchmark, not a test.
//
//   build/default/tests/bzip2/bzip2_benchmark
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
    bytes stream;
};

// Shared libraries of this machine, in name order, up to n bytes: binaries like a kernel proper.
bytes installed_binaries(std::size_t n) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu"))
        if (entry.is_regular_file() && entry.path().string().find(".so") != std::string::npos)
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
            {"binaries 24 MiB", installed_binaries(24 << 20), {}},
            {"text 16 MiB", repetitive_text(16 << 20), {}},
            {"random 4 MiB", random_bytes(4 << 20, 9), {}},
            {"zeros 32 MiB", bytes(32 << 20, 0), {}},
        };
        for (auto& x : s)
            x.stream = compress_libbz2(x.original, 9);
        return s;
    }();
    return all;
}

void bench_ours(benchmark::State& state, std::size_t index) {
    sample& s = samples()[index];
    bytes input = s.stream;
    bytes output(s.original.size() + 4096);
    boot_heap_setup();
    for (auto _ : state) {
        i64 n = decode_payload_stream(input.data(), static_cast<i64>(input.size()), output.data(), output.size(),
                                      nullptr);
        if (n != static_cast<i64>(s.original.size())) {
            state.SkipWithError("our decoder failed");
            return;
        }
    }
    if (std::memcmp(output.data(), s.original.data(), s.original.size()) != 0)
        state.SkipWithError("our decoder produced other bytes");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.original.size()));
}

void bench_libbz2(benchmark::State& state, std::size_t index) {
    sample& s = samples()[index];
    bytes output(s.original.size() + 4096);
    for (auto _ : state) {
        unsigned int size = static_cast<unsigned int>(output.size());
        int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(output.data()), &size,
                                            reinterpret_cast<char*>(s.stream.data()),
                                            static_cast<unsigned int>(s.stream.size()), 0, 0);
        if (rc != BZ_OK || size != s.original.size()) {
            state.SkipWithError("libbz2 failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.original.size()));
}

// Prints the usual table, then one line per input with both speeds and their ratio. The machine is shared, so
// repetitions of all benchmarks run interleaved and each side is taken at its best repetition.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Aggregate && r.aggregate_name == "best")
                seconds_[r.run_name.function_name] = r.GetAdjustedCPUTime() / 1e3;  // milliseconds
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-18s %12s %12s %8s\n", "input", "ours MB/s", "libbz2 MB/s", "ratio");
        for (const auto& s : samples()) {
            double ours = rate(s, "ours/"), theirs = rate(s, "libbz2/");
            if (ours > 0 && theirs > 0)
                std::printf("%-18s %12.1f %12.1f %7.2fx\n", s.name.c_str(), ours, theirs, ours / theirs);
        }
    }

private:
    // MB/s of decoded output at the best repetition's CPU time.
    double rate(const sample& s, const std::string& side) {
        double t = seconds_[side + s.name];
        return t > 0 ? static_cast<double>(s.original.size()) / t / 1e6 : 0;
    }
    std::map<std::string, double> seconds_;
};

// The best of the repetitions: the shortest time.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(8)->ReportAggregatesOnly(true);
    b->ComputeStatistics("best", best, benchmark::StatisticUnit::kTime);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    for (std::size_t i = 0; i < samples().size(); ++i) {
        configure(benchmark::RegisterBenchmark(("ours/" + samples()[i].name).c_str(), bench_ours, i));
        configure(benchmark::RegisterBenchmark(("libbz2/" + samples()[i].name).c_str(), bench_libbz2, i));
    }
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
