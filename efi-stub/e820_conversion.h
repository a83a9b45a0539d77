// The firmware's memory map as an e820 table: boot_params holds 128 ranges, a setup_data node of kind
// SETUP_KIND_E820_MORE the rest.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "efi-stub/shared/efi_types.h"

// The e820 kind of an EFI memory type; 0 for a type that gives no range.
u32 e820_kind_of_memory_type(u32 type);

// Bytes to reserve for the extension node before the final map is read, for a map of descriptor_count
// descriptors now (0: no node needed). Leaves room for 32 descriptors more than that count.
u64 e820_extension_room(u64 descriptor_count);

// Converts the map that bp's efi_boot_block describes into bp's e820 table, merging a range with the one just
// before it when the kinds match and they touch. Ranges beyond 128 go into extension (room bytes reserved
// earlier), which is then linked at the end of the setup_data chain. Runs without the firmware. Fails with
// EFI_BUFFER_TOO_SMALL when the extension cannot hold what is left, and with EFI_LOAD_ERROR when the chain
// has no end to link it to (a loop) or the descriptor stride is shorter than a descriptor; bp's table is
// then incomplete.
efi_status convert_memory_map_to_e820(boot_params& bp, setup_data* extension, u64 room);
