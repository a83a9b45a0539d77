// Kernel mode: places an ELF64 kernel's load segments at p_paddr (shifted by load= - 16 MiB) and enters it in
// long mode with RSI = boot_params, the way the image hands over to the kernel proper.
#include "tests/kernel/report.h"
#include "tests/loader/loader.h"

namespace {

// Loads an ELF64 executable from module 0 in two passes over its program headers. The first checks
// and claims every load segment, and only then does the second copy, zero and, with minimal_map,
// map them, so a bad segment is refused before any segment is written. Both passes and the entry
// point use the same shift, load minus KERNEL_LINK_BASE. Control leaves through enter_64.
constexpr u64 KERNEL_LINK_BASE = 0x1000000;
constexpr u64 FOUR_GIB = 0x100000000ull;
constexpr u32 PT_LOAD = 1;
constexpr u16 ET_EXEC = 2, EM_X86_64 = 62;

// Laid directly over the module's bytes, so field order and widths are the file format itself; the
// size assertion catches padding or a changed field.
struct elf64_header {
    u8 ident[16];
    u16 type;
    u16 machine;
    u32 version;
    u64 entry;
    u64 phoff;
    u64 shoff;
    u32 flags;
    u16 ehsize;
    u16 phentsize;
    u16 phnum;
    u16 shentsize;
    u16 shnum;
    u16 shstrndx;
};
static_assert(sizeof(elf64_header) == 64);

struct elf64_segment {
    u32 type;
    u32 flags;
    u64 offset;
    u64 vaddr;
    u64 paddr;
    // filesz bytes come from the module; the rest up to memsz is zeroed, which is how the kernel
    // gets its .bss.
    u64 filesz;
    u64 memsz;
    u64 align;
};
static_assert(sizeof(elf64_segment) == 56);

const elf64_header& check_elf(const loaded_module& m) {
    if (m.size < sizeof(elf64_header))
        loader_refuse("kernel module shorter than an ELF header");
    auto& h = *reinterpret_cast<const elf64_header*>(m.bytes);
    // After the magic, ident[4] of 2 means 64-bit and ident[5] of 1 little-endian.
    if (h.ident[0] != 0x7f || h.ident[1] != 'E' || h.ident[2] != 'L' || h.ident[3] != 'F' || h.ident[4] != 2 ||
        h.ident[5] != 1 || h.type != ET_EXEC || h.machine != EM_X86_64)
        loader_refuse("kernel module is not an x86-64 ELF64 executable");
    // phoff is tested first so that the subtraction cannot wrap. A 0x1000-byte module with phoff
    // 0x40 has 4032 bytes left, room for 72 headers.
    if (h.phentsize != sizeof(elf64_segment) || h.phoff > m.size ||
        u64{h.phnum} * sizeof(elf64_segment) > m.size - h.phoff)
        loader_refuse("kernel program headers lie outside the module");
    return h;
}

}  // namespace

void boot_kernel_module(const loader_options& o, const multiboot_info& mbi, boot_params& bp) {
    build_boot_params(bp, o, mbi, nullptr);
    loaded_module m = module_at(0);
    const elf64_header& h = check_elf(m);
    u64 load = o.load_given ? o.load : KERNEL_LINK_BASE;
    if (load & 0xfff)
        loader_refuse_at("load= is not 4 KiB-aligned:", load);
    auto segments = reinterpret_cast<const elf64_segment*>(m.bytes + h.phoff);

    for (u32 i = 0; i < h.phnum; ++i) {
        const elf64_segment& s = segments[i];
        if (s.type != PT_LOAD)
            continue;
        if (s.filesz > s.memsz || s.offset > m.size || s.filesz > m.size - s.offset)
            loader_refuse_at("kernel segment outside the module, segment", i);
        if (s.paddr < KERNEL_LINK_BASE)
            loader_refuse_at("kernel segment below 16 MiB, segment", i);
        // With load 0x2000000, a segment at paddr 0x1200000 goes to 0x2200000.
        u64 start = load + (s.paddr - KERNEL_LINK_BASE);
        // start < load catches a wrapped 64-bit sum, and comparing memsz with the room left avoids
        // a second one.
        if (start < load || start >= FOUR_GIB || s.memsz > FOUR_GIB - start)
            loader_refuse_at("kernel segment beyond 4 GiB, segment", i);
        // A segment over the modules or the loader would destroy the copy's source or the running
        // code.
        claim_range(start, start + s.memsz, "kernel segment");
    }
    map_reset(o.levels);
    for (u32 i = 0; i < h.phnum; ++i) {
        const elf64_segment& s = segments[i];
        if (s.type != PT_LOAD)
            continue;
        u64 start = load + (s.paddr - KERNEL_LINK_BASE);
        u8* dst = reinterpret_cast<u8*>(static_cast<u32>(start));
        const u8* src = m.bytes + s.offset;
        for (u64 n = 0; n < s.filesz; ++n)
            dst[n] = src[n];
        for (u64 n = s.filesz; n < s.memsz; ++n)
            dst[n] = 0;
        if (o.minimal_map)
            map_range(start, start + s.memsz);
    }
    // The loader stays mapped because it is still executing when paging comes on, and the
    // boot_params record lies inside it.
    if (o.minimal_map)
        map_range(reinterpret_cast<u32>(__loader_start), reinterpret_cast<u32>(__loader_end));
    else
        map_range(0, FOUR_GIB);

    // Below the link base the unsigned subtraction that follows would wrap.
    if (h.entry < KERNEL_LINK_BASE)
        loader_refuse("kernel entry below 16 MiB");
    u64 entry = load + (h.entry - KERNEL_LINK_BASE);
    report_text("mode", "kernel", 6);
    report_hex("load", load);
    report_hex("entry", entry);
    report_crc_ranges(o);
    enter_64(entry, bp);
}
