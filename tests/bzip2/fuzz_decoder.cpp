// libFuzzer target: any input, taken as a whole packed stream, is decoded as the image decodes its payload
// into an output area of fixed size. It must end with success or a failure code, never read or write outside
// its buffers (AddressSanitizer) or overflow (UndefinedBehaviorSanitizer), and a success must reproduce what
// libbz2 makes of the same stream.
//
// The suite runs it briefly (fuzz_smoke); by hand, longer:
//   build/default/tests/bzip2/bzip2_fuzzer -max_total_time=600 /tmp/corpus tests/bzip2/fuzz_seeds
// Inputs that ever fail go into tests/bzip2/fuzz_regressions, which the suite replays.
#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/payload_stream.h"

void cpu_halt_forever() {
    std::fputs("bzip2_fuzzer: the decoder stopped the boot\n", stderr);
    std::abort();
}

namespace {

constexpr std::size_t AREA = 1 << 20;

void ignore(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::uint8_t> area(AREA);
    static std::vector<char> reference(AREA + 1);
    if (boot_heap.boot_heap_base == 0)
        boot_heap_setup();
    // An exactly sized copy, so that any read past the stream is caught.
    std::vector<std::uint8_t> input(data, data + size);
    i64 n = decode_payload_stream({input.data(), input.size()}, {area.data(), area.size()}, ignore);
    if (boot_heap.boot_heap_live != 0)
        std::abort();
    if (n > 0) {
        unsigned int length = static_cast<unsigned int>(reference.size());
        int rc = BZ2_bzBuffToBuffDecompress(reference.data(), &length, reinterpret_cast<char*>(input.data()),
                                            static_cast<unsigned int>(input.size()), 0, 0);
        // libbz2 reads on past the first stream (trailing data is an error to it); compare only when it
        // finished cleanly.
        if (rc == BZ_OK &&
            (length != static_cast<unsigned int>(n) || std::memcmp(reference.data(), area.data(), length) != 0))
            std::abort();
    }
    return 0;
}
