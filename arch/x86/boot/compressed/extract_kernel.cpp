/*
 * Drives the boot from the loader's boot_params to an unpacked kernel. The record is published
 * through active_boot_params first, because later steps read it from there, and is then adjusted
 * and, if flagged, sanitised. Console output is set up next, so that the RSDP search and the steps
 * after it can report. Placement is checked before the payload is unpacked over the output area,
 * and the kernel's entry address is returned.
 */
#include "arch/x86/boot/compressed/extract_kernel.h"

#include "arch/x86/boot/compressed/shared/boot_cmdline.h"
#include "arch/x86/boot/compressed/boot_idt.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/early_serial.h"
#include "arch/x86/boot/compressed/firmware_tables.h"
#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/paging_state.h"
#include "arch/x86/boot/compressed/payload.h"
#include "arch/x86/boot/compressed/phys_mem.h"
#include "arch/x86/boot/compressed/shared/port_io.h"

namespace {

// Static storage keeps a whole spare boot_params off the stack.
boot_params sanitise_scratch;

void print_debug_line(const char* label, u64 value) {
    console_put_text(label);
    console_put_hex(value);
    console_put_text("\n");
}

// Memory encryption is asked for when "mem_encrypt=on" stands on the line after any "mem_encrypt=off".
bool memory_encryption_requested() {
    int on = boot_cmdline_word_pos("mem_encrypt=on");
    int off = boot_cmdline_word_pos("mem_encrypt=off");
    return on > off;
}

// Each failed test stops the boot. The second one looks at the boot heap's address, not at output;
// the third adds needed_size to the link base, and a sum equal to KERNEL_MAPPING_END still passes.
void check_placement(u64 output, u64 needed_size) {
    if ((output & (KERNEL_SEGMENT_ALIGN - 1)) != 0)
        boot_fatal("Destination physical address inappropriately aligned");
    if ((phys_address(boot_heap_area) >> HEAP_ADDRESS_BITS) != 0)
        boot_fatal("Destination address too large");
    if (KERNEL_LINK_BASE + needed_size > KERNEL_MAPPING_END)
        boot_fatal("Destination virtual address is beyond the kernel mapping area");
}

}  // namespace

u64 extract_kernel(boot_params* bp, u8* output) {
    bp->hdr.loader_flags &= ~LOADER_FLAG_QUIET;
    active_boot_params = bp;

    // Read before sanitising, from the command-line address as the loader left it.
    if (memory_encryption_requested())
        bp->hdr.image_flags |= IMAGE_FLAG_MEM_ENCRYPT;
    if (active_boot_params->uncleared_flag != 0)
        sanitize_boot_params(*bp, sanitise_scratch);

    console_use_screen(active_boot_params->screen_info);
    install_port_io();
    serial_console_from_cmdline();
    active_boot_params->rsdp_address = find_rsdp_address();
    console_put_text("early console in extract_kernel\n");

    boot_heap_setup();
    u64 needed_size = kernel_output_area_size(image_sizes);
    u64 output_address = phys_address(output);

    // Printed ahead of check_placement, so the values are already out if it stops the boot.
    print_debug_line("input_data: 0x", phys_address(input_data));
    print_debug_line("input_len: 0x", image_sizes.input_len);
    print_debug_line("output: 0x", output_address);
    print_debug_line("output_len: 0x", image_sizes.output_len);
    print_debug_line("kernel_total_size: 0x", image_sizes.kernel_total_size);
    print_debug_line("needed_size: 0x", needed_size);
    print_debug_line("trampoline_32bit: 0x", paging.trampoline_32bit);

    check_placement(output_address, needed_size);

    console_put_text("\nDecompressing Orvek... ");
    u64 entry_offset = unpack_kernel_payload(output, KERNEL_LINK_BASE, boot_fatal);
    // Only UNPACK_FAILED means failure; an offset of 0 is accepted and makes the entry the first
    // byte of output.
    if (entry_offset == UNPACK_FAILED)
        boot_fatal("Failed to decompress kernel");
    console_put_text("done.\nBooting the kernel (entry_offset: 0x");
    console_put_hex(entry_offset);
    console_put_text(").\n");

    install_null_idt();
    if (boot_idt.early_nmi_count != 0) {
        console_put_text("Spurious early NMIs ignored: ");
        console_put_number(boot_idt.early_nmi_count, 10, 1);
        console_put_text("\n");
    }
    return output_address + entry_offset;
}
