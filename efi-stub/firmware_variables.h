// UEFI variables the stub reads for the kernel proper: the Secure Boot state, and the memory-overwrite
// request it sets on platforms that offer one.
#pragma once

#include "efi-stub/shared/efi_types.h"

// GetVariable of the runtime services. data_size: in the buffer's size, out the variable's size.
efi_status read_firmware_variable(const efi_char16* name, const efi_guid* vendor, u32* attributes, u64* data_size,
                                  void* data);

// SECURE_BOOT_UNREADABLE (reported), SECURE_BOOT_DISABLED or SECURE_BOOT_ENABLED (announced).
u8 query_secure_boot();

// The state the record goes on with, given the one it arrived with: a state the loader determined stays;
// SECURE_BOOT_UNSET, and a byte that is none of the states (a loader that filled the record with the image's
// header bytes), counts as not determined yet and is asked of the firmware with query_secure_boot.
u8 settle_secure_boot_state(u8 arrived);

// Sets MemoryOverwriteRequestControl to 1 when the platform has that variable.
void request_memory_overwrite();
