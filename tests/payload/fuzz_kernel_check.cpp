// Fuzz target: the payload packer's checks on a kernel file. A refusal names its problem on one line. A kernel
// the packer accepts must be one the boot can place: its sizes cover every load segment, and the placement
// into an output area of the size the image reserves succeeds, puts every segment's file bytes at its place
// and returns the entry point.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "arch/x86/boot/compressed/elf_records.h"
#include "arch/x86/boot/compressed/kernel_placement.h"
#include "arch/x86/boot/compressed/shared/heap.h"
#include "tools/kernel_check.h"

namespace {

// Accepted kernels whose output area would be larger are checked for their sizes only.
constexpr u64 LARGEST_AREA = 8 * KERNEL_SEGMENT_ALIGN;

void refuse_silently(const char*) { std::abort(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<u8> file(data, data + size);
    const kernel_check check = check_kernel(file);
    if (!check.problem.empty()) {
        if (check.problem.find('\n') != std::string::npos)
            std::abort();
        return 0;
    }

    elf::header64 header;
    if (!elf::read(file.data(), file.size(), 0, header) || check.sizes.output_len != size ||
        check.sizes.kernel_text_span % KERNEL_SEGMENT_ALIGN != 0)
        std::abort();
    std::vector<elf::program_header64> loads;
    for (u64 i = 0; i < header.phnum; ++i) {
        elf::program_header64 ph;
        if (!elf::read(file.data(), file.size(), header.phoff + i * sizeof ph, ph))
            std::abort();
        if (ph.type != elf::segment_load)
            continue;
        if (ph.paddr < KERNEL_LINK_BASE || ph.paddr - KERNEL_LINK_BASE + ph.memsz > check.sizes.kernel_total_size)
            std::abort();
        loads.push_back(ph);
    }

    const u64 area_size = kernel_output_area_size(check.sizes);
    if (area_size > LARGEST_AREA)
        return 0;
    const std::unique_ptr<u8[]> area(new u8[area_size]);
    std::copy(file.begin(), file.end(), area.get());
    boot_heap = {};
    boot_heap_setup();
    if (place_kernel_segments({area.get(), area_size}, refuse_silently) != header.entry - KERNEL_LINK_BASE)
        std::abort();
    for (const elf::program_header64& ph : loads)
        if (std::memcmp(area.get() + (ph.paddr - KERNEL_LINK_BASE), file.data() + ph.offset, ph.filesz) != 0)
            std::abort();
    return 0;
}
