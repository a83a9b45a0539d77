// Decoding speed of the image's decoder (compiled with the boot64 flags) against libbz2, on the same streams
// in the same run: MB/s of decoded output for each (counters ours_MB/s, libbz2_MB/s) and their ratio, on the
// machine's own programs and libraries and its manual pages (read through zcat) beside made-up inputs. The
// decoder's stages are timed apart in a third decoding: block decoding (symbols and links), the survey of
// the links and the writing pass (gathering, run expansion, CRC), each in ns per output byte. A benchmark,
// not a test.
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

#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/payload_stream.h"
#include "tests/bzip2/decode_stages.h"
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

// Regular files of a directory in name order, appended until n bytes: binaries like a kernel proper.
void append_files(bytes& out, const char* directory, std::size_t n) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.is_regular_file())
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::size_t limit = out.size() + n;
    for (const auto& p : paths) {
        if (out.size() >= limit)
            break;
        std::ifstream f(p, std::ios::binary);
        out.insert(out.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    out.resize(std::min(out.size(), limit));
}

bytes installed_binaries(std::size_t n) {
    bytes out;
    append_files(out, "/usr/bin", n);
    return out;
}

bytes programs_and_libraries(std::size_t n) {
    bytes out;
    append_files(out, "/usr/bin", n / 2);
    append_files(out, "/usr/lib/x86_64-linux-gnu", n - out.size());
    return out;
}

// The installed manual pages, unpacked, in name order, up to n bytes.
bytes manual_pages(std::size_t n) {
    std::string command =
        "find /usr/share/man -name '*.gz' -print0 | sort -z | xargs -0 zcat 2>/dev/null | head -c " + std::to_string(n);
    bytes out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[1 << 16];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.insert(out.end(), buffer, buffer + got);
        pclose(pipe);
    }
    return out;
}

std::vector<sample>& samples() {
    static std::vector<sample> all = [] {
        std::vector<sample> s = {
            {"programs and libraries 24 MiB", programs_and_libraries(24 << 20), 8, {}},
            {"manual pages 8 MiB", manual_pages(8 << 20), 8, {}},
            {"binaries 16 MiB", installed_binaries(16 << 20), 8, {}},
            {"text 8 MiB", repetitive_text(8 << 20), 8, {}},
            {"random 2 MiB", random_bytes(2 << 20, 9), 8, {}},
            {"zeros 32 MiB", bytes(32 << 20, 0), 8, {}},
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

// One iteration decodes the sample with each decoder, alternately, so that both meet the same load on a shared
// machine, then once more by stages; each side and each stage keeps its best (shortest) processor time over
// the iterations.
void decode_both(benchmark::State& state, std::size_t index) {
    sample& s = samples()[index];
    bytes input = s.stream;
    bytes output(s.original.size() + 4096);
    boot_heap_setup();
    double best_ours = 1e30, best_libbz2 = 1e30;
    stage_seconds best{1e30, 1e30, 1e30};
    for (auto _ : state) {
        double t0 = thread_seconds();
        i64 n = decode_payload_stream({input.data(), input.size()}, {output.data(), output.size()}, nullptr);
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
        stage_seconds stages;
        if (!decode_by_stages(input, output, stages)) {
            state.SkipWithError("our decoder failed when timed by stages");
            return;
        }
        best_ours = std::min(best_ours, t1 - t0);
        best_libbz2 = std::min(best_libbz2, t3 - t2);
        best.blocks = std::min(best.blocks, stages.blocks);
        best.survey = std::min(best.survey, stages.survey);
        best.writing = std::min(best.writing, stages.writing);
    }
    double bytes_out = static_cast<double>(s.original.size());
    state.counters["ours_MB/s"] = bytes_out / 1e6 / best_ours;
    state.counters["libbz2_MB/s"] = bytes_out / 1e6 / best_libbz2;
    state.counters["ratio"] = best_libbz2 / best_ours;
    state.counters["blocks_ns/B"] = best.blocks * 1e9 / bytes_out;
    state.counters["survey_ns/B"] = best.survey * 1e9 / bytes_out;
    state.counters["write_ns/B"] = best.writing * 1e9 / bytes_out;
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
