// The report, one section at a time. A new section is one more enumerator, one function and one case in
// run_report_section; the harness sees it as more keys.
#pragma once

#include "tests/kernel/kernel.h"

enum class report_section : u8 {
    where,   // load and entry addresses, entry RFLAGS and interrupt table
    header,  // boot_header fields and the whole record in hex
    command_line,
    memory_map,  // e820 table
    screen,      // screen_info
    edid,
    efi,             // efi_boot_block
    efi_memory_map,  // the final firmware memory map it points at
    efi_data,        // the random seed and event-log tables
    setup_data,      // the chain: kind, length, address and CRC-32 of each node
    initrd,
    acpi,    // rsdp_address and what it points at
    pci,     // PCI-to-PCI bridges on bus 0 and their command registers
    paging,  // CR0, CR3, CR4, EFER, levels, and kprobe= addresses
    memory,  // kcrc=, kdump= and kdirty= ranges
    count
};

const char* report_section_name(report_section section);
void run_report_section(report_section section, const kernel_context& ctx);

// The short summary for people, printed after the report.
void print_summary(const kernel_context& ctx);
