// The firmware's final memory map as the EFI stub handed it over, for tests that convert it themselves.
#pragma once

#include "tests/kernel/kernel.h"

// efi.map.hex: the descriptors efi_boot_block points at, in memory order; efi.memmap_table: the address of
// the boot memory-map configuration table the system table lists (0 when absent).
void report_efi_memory_map(const kernel_context& ctx);
