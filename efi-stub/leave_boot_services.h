// The last dealings with the firmware: the final memory map, ExitBootServices, and the e820 table built from
// that map for the kernel proper.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "efi-stub/memory_map.h"

// What exit_boot hands to the callback of leave_boot_services.
struct exit_boot_context {
    boot_params* params;
    efi_boot_block* boot_block;
};

// Runs once the final snapshot is taken and again after a retry's re-read; must not call the firmware.
using exit_boot_callback = efi_status (*)(memory_map_snapshot* map, void* context);

// Quiesces PCI DMA unless "efi=no_disable_early_pci_dma" was given, installs a snapshot as boot_memmap_table, runs the callback and calls
// ExitBootServices, once more after a re-read when the firmware answers EFI_INVALID_PARAMETER (the map changed).
// A failure before the first ExitBootServices call is returned with every boot service still usable. Once
// ExitBootServices has been called, successful or not, no other boot service may be used: a failure from
// then on halts the processor instead of returning.
efi_status leave_boot_services(efi_handle image, void* context, exit_boot_callback callback);

// The callback: describes the final map in the context's efi_boot_block.
efi_status fill_efi_boot_block(memory_map_snapshot* map, void* context);

// The main path's exit step: sizes the e820 extension from the current map, leaves boot services, then
// converts the final map into bp's e820 table (and the extension node, linked last in the setup_data chain).
// Returns a failure only while boot services are still there; after leaving them every failure halts.
efi_status exit_boot(efi_handle image, boot_params* bp);
