/*
 * Shuts off whatever could interrupt the mode switch, then passes control and the linear address
 * of setup_boot_params to the 32-bit entry. A20 is dealt with while BIOS output can still report a
 * failure. The GDT pointer is filled at run time, since its base depends on the segment the setup
 * was loaded at.
 */
#include "arch/x86/boot/protected_mode.h"

#include "arch/x86/boot/a20.h"
#include "arch/x86/boot/compressed/shared/port_io.h"
#include "arch/x86/boot/platform.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_console.h"
#include "arch/x86/boot/setup_gdt_selectors.h"

// null, unused null, flat 4 GiB code (SETUP_SEL_CODE32), flat 4 GiB data (SETUP_SEL_DATA), and a 104-byte TSS at
// 0x1000 (SETUP_SEL_TSS).
alignas(8) const u8 setup_gdt_table[5 * 8] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x9b, 0xcf, 0x00, 0xff, 0xff, 0x00, 0x00,
    0x00, 0x93, 0xcf, 0x00, 0x67, 0x00, 0x00, 0x10, 0x00, 0x89, 0x00, 0x00,
};

static_assert(sizeof setup_gdt_table == SETUP_SEL_TSS + 8);  // the TSS is the last entry

descriptor_table_pointer setup_gdt_pointer;

namespace {

constexpr u16 CMOS_INDEX = 0x70;
constexpr u8 CMOS_NMI_MASKED = 0x80;
constexpr u16 FPU_CLEAR_BUSY = 0xf0;
constexpr u16 FPU_RESET = 0xf1;
constexpr u16 PIC_SECONDARY_MASK = 0xa1;
constexpr u16 PIC_PRIMARY_MASK = 0x21;
constexpr u8 PIC_ALL_BUT_CASCADE = 0xfb;

// Segment 0x1000 with offset 0x200 gives 0x10200.
u32 linear_address(const void* p) { return u32{setup_segment()} * 16 + setup_offset(p); }

}  // namespace

void enter_protected_mode() {
    const u32 hook = setup_boot_params.hdr.realmode_hook;
    // A hook takes the place of the CLI and the NMI mask, which are not repeated after it, so it
    // must return with both kinds of interrupt off.
    if (hook != 0) {
        call_realmode_hook(hook);
    } else {
        disable_interrupts();
        port_io.write8(CMOS_NMI_MASKED, CMOS_INDEX);
        port_delay();
    }

    if (a20_enable() != setup_result::ok) {
        setup::puts("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }

    port_io.write8(0, FPU_CLEAR_BUSY);
    port_delay();
    port_io.write8(0, FPU_RESET);
    port_delay();

    port_io.write8(0xff, PIC_SECONDARY_MASK);
    port_delay();
    port_io.write8(PIC_ALL_BUT_CASCADE, PIC_PRIMARY_MASK);
    port_delay();

    load_null_idt();
    // The limit is the offset of the last byte: 40 - 1 = 39.
    setup_gdt_pointer.limit = sizeof(setup_gdt_table) - 1;
    setup_gdt_pointer.base = linear_address(setup_gdt_table);
    load_setup_gdt(&setup_gdt_pointer);

    switch_to_pm32(setup_boot_params.hdr.entry32_address, linear_address(&setup_boot_params));
}
