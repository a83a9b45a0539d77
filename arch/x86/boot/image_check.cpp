/*
 * Stops the boot early when the loader left the image incomplete or when RAM is lacking where the
 * kernel is to be decoded. The load check fetches the marker near the image's end through the BIOS
 * block copy, which works on the buffers in setup_high_copy. The memory check asks
 * first_address_without_ram for the first gap in the target range, judged by the e820 ranges or,
 * when there are none, by the older size fields.
 */
#include "arch/x86/boot/image_check.h"

#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/compressed/shared/image_constants.h"
#include "arch/x86/boot/platform.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_console.h"

constinit high_copy_buffers setup_high_copy{};

namespace {

constexpr u8 BIOS_COPY_DATA_ACCESS = 0x93;  // present, writable data
constexpr u32 MIB = 0x100000;

// Splits the base over three fields: 0x12345678 becomes low 0x5678, mid 0x34 and high 0x12.
void describe(bios_copy_descriptor& d, u32 base) {
    d.limit = 0xffff;
    d.base_low = static_cast<u16>(base);
    d.base_mid = static_cast<u8>(base >> 16);
    d.access = BIOS_COPY_DATA_ACCESS;
    d.limit_high_flags = 0;
    d.base_high = static_cast<u8>(base >> 24);
}

// The 32-bit word at a linear address beyond the segment's reach, through the BIOS; false when it refused.
bool read_linear_word(u32 address, u32* word) {
    setup_high_copy.high_copy_table = {};
    describe(setup_high_copy.high_copy_table.slot[BIOS_COPY_SOURCE], address);
    // The descriptor holds a linear address, so the buffer's segment and offset are combined.
    describe(setup_high_copy.high_copy_table.slot[BIOS_COPY_DESTINATION],
             u32{setup_segment()} * 16 + setup_offset(&setup_high_copy.high_copy_word));
    bios_register_block in, out;
    clear_register_block(in);
    in.set_ah(0x87);
    in.set_cx(sizeof(u32) / 2);  // words
    in.esi = setup_offset(&setup_high_copy.high_copy_table);
    bios_call(BIOS_SYSTEM, &in, &out);
    if ((out.eflags & EFLAGS_CARRY) || out.ah() != 0)
        return false;
    *word = setup_high_copy.high_copy_word;
    return true;
}

// The usable range that holds address, or none (length 0).
const e820_range* usable_range_holding(u64 address) {
    const boot_params& bp = setup_boot_params;
    u32 count = bp.e820_count < E820_MAX_RANGES ? bp.e820_count : E820_MAX_RANGES;
    for (u32 i = 0; i < count; ++i) {
        const e820_range& r = bp.e820_ranges[i];
        // Subtracting avoids base + length, which could wrap. A range at 0x100000 of length
        // 0x100000 holds 0x1fffff but not 0x200000.
        if (r.range_kind == E820_KIND_USABLE && r.range_base <= address && address - r.range_base < r.range_length)
            return &r;
    }
    return nullptr;
}

}  // namespace

u64 first_address_without_ram(u64 start, u64 end) {
    const boot_params& bp = setup_boot_params;
    if (bp.e820_count == 0) {
        u32 kib = bp.mem_above_1m_kib > bp.screen_info.ext_mem_kib ? bp.mem_above_1m_kib : bp.screen_info.ext_mem_kib;
        // With no size known at all, the memory is taken to be there.
        if (kib == 0)
            return end;
        // 64512 KiB gives a top of 0x4000000.
        u64 top = MIB + u64{kib} * 1024;
        if (start < MIB)
            return start;
        if (end <= top)
            return end;
        return start > top ? start : top;
    }
    // Each step leaves a usable range behind, so adjoining ranges in any order are followed to their end.
    u64 address = start;
    // With usable ranges 0x1000000-0x2000000 and 0x2000000-0x3000000, a start of 0x1000000 moves
    // to 0x2000000, then to 0x3000000; an end of 0x2800000 is thus covered and is returned.
    for (u32 step = 0; address < end && step <= E820_MAX_RANGES; ++step) {
        const e820_range* r = usable_range_holding(address);
        if (r == nullptr)
            return address;
        u64 range_end = r->range_base + r->range_length;
        address = range_end < r->range_base ? end : range_end;  // a range to the top of the address space
    }
    return address < end ? address : end;
}

void check_image_loaded_whole() {
    const boot_header& hdr = setup_boot_params.hdr;
    u64 part_bytes = u64{hdr.image_paragraphs} * 16;
    // An entry at 0x100000 with 0x80000 paragraphs puts the marker at 0x900000 - 8 = 0x8ffff8.
    u64 marker_at = u64{hdr.entry32_address} + part_bytes - IMAGE_TAIL_SIZE;
    u32 marker = 0;
    // A part too short or a marker beyond 4 GiB leaves marker at 0 and so counts as truncated; a
    // BIOS that refuses the copy proves nothing, and the boot goes on.
    if (part_bytes >= IMAGE_TAIL_SIZE && marker_at < (u64{1} << 32) &&
        !read_linear_word(static_cast<u32>(marker_at), &marker))
        return;
    if (marker == IMAGE_LOAD_MARKER)
        return;
    setup::puts("Boot image is truncated: the loader did not load it whole.\n");
    setup_halt();
}

void check_memory_for_image() {
    const boot_header& hdr = setup_boot_params.hdr;
    // The relocation target as the 32-bit head computes it, in 32 bits.
    u32 mask = hdr.image_alignment - 1;
    // The mask works for a power of two: with alignment 0x1000000, 0x100000 moves up to 0x1000000.
    u32 target = (hdr.entry32_address + mask) & ~mask;
    if (target < KERNEL_LINK_BASE)
        target = KERNEL_LINK_BASE;
    u64 end = u64{target} + hdr.inplace_size;
    u64 missing = first_address_without_ram(target, end);
    if (missing == end)
        return;
    setup::printf("Not enough memory to boot: the image needs RAM from 0x%08x to 0x%08x, and has none at 0x%08x.\n",
                  target, static_cast<u32>(end - 1), static_cast<u32>(missing));
    setup_halt();
}
