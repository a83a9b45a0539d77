#include "arch/x86/boot/compressed/kernel_placement.h"

#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/elf_records.h"
#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/shared/string.h"

namespace {

u64 placement_failed(payload_error_callback error, const char* message) {
    if (error != nullptr)
        error(message);
    return UNPACK_FAILED;
}

bool overlaps(u64 a, u64 a_size, u64 b, u64 b_size) {
    return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

// A load segment as the placement sees it: offsets into the area, every range already inside it.
struct load_range {
    u64 source, target, file_size, memory_size;
};

// Reads load segment `ph` into `out`; the failure message when it cannot be placed inside the area.
const char* load_range_of(const elf::program_header64& ph, u64 area_size, load_range& out) {
    if ((ph.align & (KERNEL_SEGMENT_ALIGN - 1)) != 0)
        return "Alignment of LOAD segment isn't multiple of 2MB";
    out.source = ph.offset;
    out.target = ph.paddr - KERNEL_LINK_BASE;
    out.file_size = ph.filesz;
    out.memory_size = ph.memsz > ph.filesz ? ph.memsz : ph.filesz;
    if (!elf::inside(out.source, out.file_size, area_size) || !elf::inside(out.target, out.memory_size, area_size))
        return "LOAD segment lies outside the kernel area";
    return nullptr;
}

// Checks every load segment before any moves, so that a refused kernel leaves nothing half placed. Segments
// move in table order: one may not land on another's memory, nor on the file bytes of a later one.
const char* check_load_segments(const elf::program_header64* phdrs, u64 phnum, u64 area_size) {
    for (u64 i = 0; i < phnum; ++i) {
        load_range a;
        if (phdrs[i].type != elf::segment_load)
            continue;
        if (const char* failure = load_range_of(phdrs[i], area_size, a))
            return failure;
        for (u64 j = i + 1; j < phnum; ++j) {
            load_range b;
            if (phdrs[j].type != elf::segment_load)
                continue;
            if (const char* failure = load_range_of(phdrs[j], area_size, b))
                return failure;
            if (overlaps(a.target, a.memory_size, b.target, b.memory_size) ||
                overlaps(a.target, a.file_size, b.source, b.file_size))
                return "LOAD segments overlap";
        }
    }
    return nullptr;
}

}  // namespace

u64 place_kernel_segments(byte_view area, payload_error_callback error) {
    elf::header64 header;
    if (!elf::has_magic(area.data, area.size) || !elf::read(area.data, area.size, 0, header))
        return placement_failed(error, "Kernel is not a valid ELF file");

    console_put_text("Parsing ELF... ");

    const u64 table_size = sizeof(elf::program_header64) * header.phnum;
    if (!elf::inside(header.phoff, table_size, area.size))
        return placement_failed(error, "Kernel is not a valid ELF file");
    auto* phdrs = static_cast<elf::program_header64*>(boot_heap_alloc(static_cast<i32>(table_size)));
    if (phdrs == nullptr)
        return placement_failed(error, "Failed to allocate space for phdrs");
    boot::memcpy(phdrs, area.data + header.phoff, table_size);

    // An entry outside the area would be a jump nobody placed code for (and one just below the link base
    // would read as the failure value).
    const char* failure = elf::inside(header.entry - KERNEL_LINK_BASE, 1, area.size)
                              ? check_load_segments(phdrs, header.phnum, area.size)
                              : "Kernel entry point lies outside the kernel area";
    for (u64 i = 0; i < header.phnum && failure == nullptr; ++i) {
        load_range r;
        if (phdrs[i].type == elf::segment_load && load_range_of(phdrs[i], area.size, r) == nullptr)
            boot::memmove(area.data + r.target, area.data + r.source, r.file_size);
    }

    boot_heap_release(phdrs);
    if (failure != nullptr)
        return placement_failed(error, failure);
    return header.entry - KERNEL_LINK_BASE;
}
