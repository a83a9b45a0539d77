/*
 * Asks the BIOS about memory in three ways and stores each answer in its own field of
 * setup_boot_params, so a query that fails leaves the others usable. The map arrives one entry at
 * a time in e820_buffer and is copied on from there.
 */
#include "arch/x86/boot/memory_probe.h"

#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/platform.h"
#include "arch/x86/boot/setup.h"

e820_range e820_buffer;

namespace {

constexpr u16 E801_FULL_BELOW_16M = 0x3c00;  // KiB between 1 MiB and 16 MiB

void probe_e820() {
    bios_register_block in, out;
    clear_register_block(in);
    in.eax = 0xe820;
    in.ecx = sizeof(e820_range);
    in.edx = E820_SIGNATURE;
    in.set_di(setup_offset(&e820_buffer));
    in.ebx = 0;

    int count = 0;
    for (;;) {
        bios_call(BIOS_SYSTEM, &in, &out);
        in.ebx = out.ebx;  // the BIOS's continuation value
        if (out.eflags & EFLAGS_CARRY)
            break;
        if (out.eax != E820_SIGNATURE) {
            count = 0;  // a BIOS that loses the signature mid-way has given no usable map
            break;
        }
        setup_boot_params.e820_ranges[count++] = e820_buffer;
        // The last entry comes together with a zero continuation value, so it is stored before
        // this test.
        if (out.ebx == 0 || count >= E820_MAX_RANGES)
            break;
    }
    setup_boot_params.e820_count = static_cast<u8>(count);
}

void probe_e801() {
    bios_register_block in, out;
    clear_register_block(in);
    in.set_ax(0xe801);
    bios_call(BIOS_SYSTEM, &in, &out);
    if (out.eflags & EFLAGS_CARRY)
        return;
    u16 below_16m = out.ax(), above_16m = out.bx();
    // Some BIOSes answer in CX and DX instead of AX and BX.
    if (out.cx() != 0 || out.dx() != 0) {
        below_16m = out.cx();
        above_16m = out.dx();
    }
    if (below_16m > E801_FULL_BELOW_16M)
        return;
    // Blocks above 16 MiB count only when the part below is full, as the field describes one
    // unbroken run: 0x100 blocks give 256 * 64 + 15360 = 31744 KiB.
    if (below_16m == E801_FULL_BELOW_16M)
        setup_boot_params.mem_above_1m_kib = u32{above_16m} * 64 + E801_FULL_BELOW_16M;
    else
        setup_boot_params.mem_above_1m_kib = below_16m;
}

void probe_88() {
    bios_register_block in, out;
    clear_register_block(in);
    in.set_ah(0x88);
    bios_call(BIOS_SYSTEM, &in, &out);
    setup_boot_params.screen_info.ext_mem_kib = out.ax();
}

}  // namespace

void probe_memory() {
    probe_e820();
    probe_e801();
    probe_88();
}
