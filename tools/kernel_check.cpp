/*
 * Decides whether a kernel ELF file can be unpacked in place and works out the sizes that describe
 * it. check_kernel tests the header, collects the LOAD segments with their individual limits,
 * measures how far they reach, and finally compares them in pairs. The first problem found ends
 * the check with its text and zeroed sizes; an empty text means the kernel was accepted.
 */
#include "tools/kernel_check.h"

#include <algorithm>

#include "arch/x86/boot/compressed/elf_records.h"
#include "arch/x86/boot/compressed/shared/page_sizes.h"
#include "arch/x86/boot/compressed/payload.h"
#include "tools/support/text_and_numbers.h"

namespace {

using tools::hex;
using tools::round_up;

kernel_check refusal(std::string problem) { return {{}, std::move(problem)}; }

// Ranges are half-open, so ones that merely touch do not overlap, and an empty range overlaps
// nothing. The sums must not wrap; the limits in check_kernel ensure that.
bool overlaps(u64 a, u64 a_size, u64 b, u64 b_size) {
    return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

}  // namespace

kernel_check check_kernel(const std::vector<u8>& elf) {
    elf::header64 header;
    if (!elf::has_magic(elf.data(), elf.size()) || !elf::read(elf.data(), elf.size(), 0, header))
        return refusal("not an ELF file");
    if (header.ident[elf::ident_class] != elf::class_64)
        return refusal("not a 64-bit ELF file");
    if (header.ident[elf::ident_data] != elf::data_little_endian)
        return refusal("not a little-endian ELF file");
    if (header.type != elf::type_executable)
        return refusal("not an executable ELF file (e_type is not ET_EXEC)");
    if (elf.size() > 0xffffffffu)
        return refusal("larger than 4 GiB");
    if (header.phentsize != sizeof(elf::program_header64))
        return refusal("program header entries are not 56 bytes");
    if (!elf::inside(header.phoff, u64{header.phnum} * sizeof(elf::program_header64), elf.size()))
        return refusal("program headers lie outside the file");

    std::vector<elf::program_header64> loads;
    for (u64 i = 0; i < header.phnum; ++i) {
        elf::program_header64 s;
        if (!elf::read(elf.data(), elf.size(), header.phoff + i * sizeof s, s))
            return refusal("program headers lie outside the file");
        if (s.type != elf::segment_load)
            continue;
        std::string which = "LOAD segment " + std::to_string(loads.size()) + " ";
        if (s.align % KERNEL_SEGMENT_ALIGN != 0)
            return refusal(which + "has p_align " + hex(s.align) + ", not a multiple of 2 MiB");
        if (s.paddr < KERNEL_LINK_BASE)
            return refusal(which + "has p_paddr " + hex(s.paddr) + ", below 16 MiB");
        if (!elf::inside(s.offset, s.filesz, elf.size()))
            return refusal(which + "has file bytes outside the file");
        if (s.filesz > s.memsz)
            return refusal(which + "has p_filesz above p_memsz");
        // The subtraction relies on the p_paddr test above. Bounding both values here keeps the
        // 64-bit sums further down from wrapping.
        if (s.memsz > 0xffffffffu || s.paddr - KERNEL_LINK_BASE > 0xffffffffu)
            return refusal(which + "lies more than 4 GiB above 16 MiB");
        loads.push_back(s);
    }

    // Both ends count from KERNEL_LINK_BASE. An executable segment at 0x1200000 with p_memsz
    // 0x345678 ends at 0x545678, giving a kernel_total_size of 0x546000 and a text span of
    // 0x600000.
    u64 end = 0, text_end = 0;
    for (const auto& s : loads) {
        end = std::max(end, s.paddr + s.memsz - KERNEL_LINK_BASE);
        if (s.flags & elf::segment_executable)
            text_end = std::max(text_end, s.paddr + s.memsz - KERNEL_LINK_BASE);
    }
    if (text_end == 0)
        return refusal("no executable LOAD segment");
    image_size_block sizes{};
    sizes.kernel_total_size = round_up(end, PAGE_SIZE_4K);
    sizes.kernel_text_span = round_up(text_end, KERNEL_SEGMENT_ALIGN);
    sizes.output_len = static_cast<u32>(elf.size());

    if (header.entry < KERNEL_LINK_BASE || header.entry - KERNEL_LINK_BASE >= end)
        return refusal("entry point " + hex(header.entry) + " lies outside the placed kernel");

    for (std::size_t i = 0; i < loads.size(); ++i) {
        u64 target = loads[i].paddr - KERNEL_LINK_BASE;
        for (std::size_t j = i + 1; j < loads.size(); ++j) {
            // Two segments sharing memory would leave one of them overwritten by the other.
            if (overlaps(target, loads[i].memsz, loads[j].paddr - KERNEL_LINK_BASE, loads[j].memsz))
                return refusal("LOAD segments " + std::to_string(i) + " and " + std::to_string(j) +
                               " overlap in memory");
            // Targets and file offsets are compared as positions from the same start, because the
            // segments are placed over the memory that holds the ELF file. Only later segments
            // matter, as earlier ones have been moved by then.
            if (overlaps(target, loads[i].filesz, loads[j].offset, loads[j].filesz))
                return refusal("placing LOAD segment " + std::to_string(i) +
                               " overwrites the file bytes of LOAD segment " + std::to_string(j));
        }
        // The span is rounded up to 2 MiB, so a writable segment can be refused without touching
        // the code: with text ending at 0x545678, one at 0x580000 still lies inside the first
        // 0x600000 bytes. A non-empty segment that is both writable and executable is refused as
        // well.
        if ((loads[i].flags & elf::segment_writable) && overlaps(target, loads[i].memsz, 0, sizes.kernel_text_span))
            return refusal("writable LOAD segment " + std::to_string(i) + " lies inside the text span (first " +
                           hex(sizes.kernel_text_span) + " bytes)");
    }
    return {sizes, ""};
}
