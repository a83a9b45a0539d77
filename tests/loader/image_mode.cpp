// Image mode: the boot image file as module 0. Its protected-mode part goes to load= (default 1 MiB), the
// record starts from the image's own header, and the loader enters head32_start (offset 0) in flat 32-bit
// protected mode or head64_start (offset 0x200) in long mode on its own identity map.
#include "tests/kernel/report.h"
#include "tests/loader/loader.h"

namespace {

constexpr u64 DEFAULT_LOAD = 0x100000;
constexpr u64 FOUR_GIB = 0x100000000ull;
constexpr u64 HEAD64_OFFSET = 0x200;
constexpr u64 KERNEL_ALIGN_MIN = 0x1000000;  // the heads never relocate below 16 MiB
constexpr u32 SECTOR_BYTES = 512;
constexpr u32 PE_OFFSET_FIELD = 0x3c;
constexpr u32 PE_SIZE_OF_IMAGE = 24 + 56;  // from "PE\0\0": COFF header, then the optional header field
constexpr u64 LOW_MEMORY_END = 0x100000;

u32 read_u32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// The image's memory span from _head: SizeOfImage of its PE header less the real-mode part; without a PE
// header, what the file holds.
u64 image_memory_size(const loaded_module& m, u32 part_offset) {
    u64 file_part = m.size - part_offset;
    if (m.size < 0x40 || m.bytes[0] != 'M' || m.bytes[1] != 'Z')
        return file_part;
    u32 pe = read_u32(m.bytes + PE_OFFSET_FIELD);
    if (pe > m.size - PE_SIZE_OF_IMAGE - 4 || read_u32(m.bytes + pe) != 0x00004550)
        return file_part;
    u32 size_of_image = read_u32(m.bytes + pe + PE_SIZE_OF_IMAGE);
    if (size_of_image < part_offset + file_part)
        loader_refuse("SizeOfImage smaller than the file");
    return size_of_image - part_offset;
}

// Memory as another system left it: [start, end) holds word over and over (start 8-byte aligned).
void fill_words(u64 start, u64 end, u64 word) {
    auto* p = reinterpret_cast<u32*>(static_cast<u32>(start));
    for (u64 n = (end - start) / 8; n > 0; --n) {
        *p++ = static_cast<u32>(word);
        *p++ = static_cast<u32>(word >> 32);
    }
}

}  // namespace

void boot_image_module(const loader_options& o, const multiboot_info& mbi, boot_params& bp) {
    loaded_module m = module_at(0);
    if (m.size < BOOT_HEADER_OFFSET + sizeof(boot_header))
        loader_refuse("image shorter than its header");
    boot_header header;
    const u8* header_bytes = m.bytes + BOOT_HEADER_OFFSET;
    for (u32 i = 0; i < sizeof(header); ++i)
        reinterpret_cast<u8*>(&header)[i] = header_bytes[i];
    if (header.header_magic != BOOT_HEADER_MAGIC)
        loader_refuse("image has no HdrS header");
    u32 part_offset = (u32{header.setup_sector_count} + 1) * SECTOR_BYTES;
    if (part_offset >= m.size)
        loader_refuse("image has no protected-mode part");
    u64 part_size = m.size - part_offset;
    u64 memory_size = image_memory_size(m, part_offset);

    u64 load = o.load_given ? o.load : DEFAULT_LOAD;
    if (load >= FOUR_GIB || memory_size > FOUR_GIB - load)
        loader_refuse_at("load= beyond 4 GiB:", load);
    // Where the heads will decode and move to, computed as they compute it, so that nothing of the loader's
    // lies there.
    u64 alignment = header.image_alignment ? header.image_alignment : 1;
    u64 relocation_target = (load + alignment - 1) & ~(alignment - 1);
    if (relocation_target < KERNEL_ALIGN_MIN)
        relocation_target = KERNEL_ALIGN_MIN;
    u64 run_end = relocation_target + header.inplace_size;
    u64 copy_target = relocation_target + static_cast<u32>(header.inplace_size - static_cast<u32>(memory_size));
    // Before it moves itself the image runs where it was loaded and uses its own zero-initialised data
    // there (the 32-bit head's stack, the paging switch's buffers): its whole memory span is taken.
    claim_range(load, load + memory_size, "image");
    if (run_end <= FOUR_GIB)
        claim_range(relocation_target, run_end, "image relocation range");

    if (o.dirty_word != 0) {
        // From the lower start to the higher end of the two spans, with what lies between them: memory the
        // image must not touch keeps the pattern too.
        u64 start = load < relocation_target ? load : relocation_target;
        u64 end = load + memory_size;
        if (run_end <= FOUR_GIB && run_end > end)
            end = run_end;
        claim_range(start, end, "dirty memory");
        fill_words(start, end, o.dirty_word);
    }

    build_boot_params(bp, o, mbi, &header);
    u8* dst = reinterpret_cast<u8*>(static_cast<u32>(load));
    const u8* src = m.bytes + part_offset;
    for (u64 n = 0; n < part_size; ++n)
        dst[n] = src[n];

    report_text("mode", "image", 5);
    report_hex("load", load);
    report_hex("image_memory_size", memory_size);
    report_hex("relocation_target", relocation_target);
    report_hex("copy_target", copy_target);
    report_crc_ranges(o);

    if (o.entry_bits == 32) {
        report_text("loader", "enter32", 7);
        enter_protected32(static_cast<u32>(load), reinterpret_cast<u32>(&bp));
    }
    map_reset(o.levels);
    if (o.minimal_map) {
        // What head64_start touches before the image maps for itself: the loader (code, tables, record and
        // command line), the image as loaded, the moved image, and the low memory of the paging switch.
        map_range(reinterpret_cast<u32>(__loader_start), reinterpret_cast<u32>(__loader_end));
        map_range(load, load + memory_size);
        map_range(copy_target, copy_target + memory_size);
        map_range(0, LOW_MEMORY_END);
    } else {
        map_range(0, FOUR_GIB);
    }
    enter_64(load + HEAD64_OFFSET, bp);
}
