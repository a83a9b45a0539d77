// Fuzz target: the input is a decoded kernel file in an output area of fixed size, placed as the boot places
// the kernel proper. Either the placement fails with exactly one message and leaves the area as it was, or
// every load segment's file bytes lie at their place and no byte outside them changed (a write outside the
// area is AddressSanitizer's to catch); the boot heap is given back either way.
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

namespace {

constexpr std::size_t AREA = 0x8000;

int messages;
void count(const char*) { ++messages; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    size = std::min(size, AREA);
    std::vector<std::uint8_t> before(AREA, 0xcc);
    std::copy(data, data + size, before.begin());
    const std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[AREA]);
    std::copy(before.begin(), before.end(), area.get());

    boot_heap = {};
    boot_heap_setup();
    messages = 0;
    const u64 entry = place_kernel_segments({area.get(), AREA}, count);
    if (boot_heap.boot_heap_live != 0)
        std::abort();
    if (entry == UNPACK_FAILED) {
        if (messages != 1 || !std::equal(before.begin(), before.end(), area.get()))
            std::abort();
        return 0;
    }
    if (messages != 0)
        std::abort();

    // What the area must hold now: each load segment's file bytes, taken from the file as it was, at its
    // place. Overlaps are refused, so the order of the copies does not matter.
    std::vector<std::uint8_t> expected = before;
    elf::header64 header;
    if (!elf::read(before.data(), AREA, 0, header))
        std::abort();
    for (u64 i = 0; i < header.phnum; ++i) {
        elf::program_header64 ph;
        if (!elf::read(before.data(), AREA, header.phoff + i * sizeof ph, ph))
            std::abort();
        if (ph.type != elf::segment_load)
            continue;
        const u64 target = ph.paddr - KERNEL_LINK_BASE;
        if (!elf::inside(target, ph.filesz, AREA) || !elf::inside(ph.offset, ph.filesz, AREA))
            std::abort();
        std::memcpy(expected.data() + target, before.data() + ph.offset, ph.filesz);
    }
    if (!std::equal(expected.begin(), expected.end(), area.get()))
        std::abort();
    return 0;
}
