// The one road through the EFI stub: every UEFI start of the image ends in efi_stub_entry, which prepares what
// the kernel proper needs while boot services are there, leaves them, and enters the kernel proper.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "efi-stub/shared/efi_types.h"

extern "C" {
// Called with the System V convention by the PE entry, efi_handover_start and the 32-bit road's continuation.
// bp is the PE entry's fresh record or the boot loader's own. A failure ends in return_to_firmware; a system
// table without its signature, which cannot be trusted for Exit, halts the processor.
[[noreturn]] void efi_stub_entry(efi_handle image, void* system_table, boot_params* bp);

// The PE/COFF entry point, called by 64-bit firmware (Microsoft x64 convention) with nothing but the image
// handle and the system table: builds a boot_params record and a command line, then runs efi_stub_entry.
// Returns only EFI_INVALID_PARAMETER, for a system table without its signature.
__attribute__((ms_abi)) efi_status efi_image_entry(efi_handle image, void* system_table);
}

// Boot Services Exit(image, status); should it return, the processor halts. On 32-bit firmware the status
// goes back to the caller of the 32-bit entry instead.
[[noreturn]] void return_to_firmware(efi_handle image, efi_status status);

// The graphics step: clears screen_info, then fills it from the graphics output protocol or, failing that,
// from the first usable UGA device.
void set_up_screen_info(screen_info& si);
