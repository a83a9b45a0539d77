// The steps of the real-mode setup's main sequence that stand on their own.
#include "arch/x86/boot/setup.h"

#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/platform.h"
#include "arch/x86/boot/compressed/shared/boot_cmdline.h"
#include "arch/x86/boot/setup_console.h"

boot_params setup_boot_params;
constinit setup_heap_state setup_heap{};

namespace {

u16 loaded_word(u16 offset) {
    return static_cast<u16>(setup_loaded_part[offset] | (setup_loaded_part[offset + 1] << 8));
}

}  // namespace

void copy_loaded_header() {
    const u8* from = setup_loaded_part + BOOT_HEADER_OFFSET;
    u8* to = reinterpret_cast<u8*>(&setup_boot_params.hdr);
    for (u32 i = 0; i < sizeof(boot_header); ++i)
        to[i] = from[i];
}

void take_old_cmdline() {
    boot_header& hdr = setup_boot_params.hdr;
    if (hdr.cmdline_addr_lo != 0 || loaded_word(OLD_CMDLINE_MAGIC_OFFSET) != OLD_CMDLINE_MAGIC)
        return;
    u16 offset = loaded_word(OLD_CMDLINE_OFFSET_OFFSET);
    u16 segment = offset < hdr.setup_move_limit ? setup_segment() : OLD_CMDLINE_HIGH_SEGMENT;
    hdr.cmdline_addr_lo = u32{segment} * 16 + offset;
}

u32 setup_cmdline_address() {
    u32 line = setup_boot_params.hdr.cmdline_addr_lo;
    return line >= CMDLINE_ABOVE_REACH ? 0 : line;
}

void announce_early_console() {
    u32 line = setup_boot_params.hdr.cmdline_addr_lo;
    if (line >= CMDLINE_ABOVE_REACH || boot_cmdline_word_pos("debug") != 0)
        setup::puts("early console in setup code\n");
}

void set_heap_bounds() {
    const boot_header& hdr = setup_boot_params.hdr;
    const u32 storage_end = setup_storage_end();
    if (!(hdr.loader_flags & LOADER_FLAG_HEAP_END_VALID)) {
        setup::puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
        setup_heap.setup_heap_limit = storage_end;
        return;
    }
    // Signed throughout: a loader's stack pointer below the stack's own size must cap the heap at nothing,
    // not wrap into a bound beyond the segment.
    i32 limit = i32{hdr.setup_heap_end} + static_cast<i32>(REALMODE_OFFSET_BIAS);
    i32 below_stack = static_cast<i32>(current_stack_pointer()) - static_cast<i32>(SETUP_STACK_SIZE);
    if (below_stack < limit)
        limit = below_stack;
    // A loader heap end (or a stack) below the setup's own end leaves no heap at all, never a bound that the
    // signed free-space checks would read as a huge heap.
    if (limit < static_cast<i32>(storage_end))
        limit = static_cast<i32>(storage_end);
    setup_heap.setup_heap_limit = static_cast<u32>(limit);
}

void setup_heap_align() { setup_heap.setup_heap_next = (setup_heap.setup_heap_next + 1) & ~1u; }

void* setup_heap_take(u32 bytes) {
    setup_heap_align();
    if (setup_heap_free() < static_cast<i32>(bytes))
        return nullptr;
    void* p = setup_pointer(setup_heap.setup_heap_next);
    setup_heap.setup_heap_next += bytes;
    return p;
}

void query_keyboard_and_speedstep() {
    bios_register_block in, out;
    clear_register_block(in);
    in.set_ah(0x02);  // shift state
    bios_call(BIOS_KEYBOARD, &in, &out);
    setup_boot_params.keyboard_flags = out.al();

    clear_register_block(in);
    in.set_ax(0x0305);  // typematic rate: 250 ms delay, 30 characters per second
    in.set_bx(0);
    bios_call(BIOS_KEYBOARD, &in, nullptr);

    clear_register_block(in);
    in.eax = 0xe980;  // speed-step query
    in.edx = 0x47534943;
    bios_call(BIOS_SYSTEM, &in, &out);
    setup_boot_params.bios_e980_regs[0] = out.eax;
    setup_boot_params.bios_e980_regs[1] = out.ebx;
    setup_boot_params.bios_e980_regs[2] = out.ecx;
    setup_boot_params.bios_e980_regs[3] = out.edx;
}
