// UEFI variables the stub reads for the kernel proper: the Secure Boot state, and the memory-overwrite
// request it sets on platforms that offer one.
#pragma once

#include "efi-stub/shared/efi_types.h"

// GetVariable of the runtime services. data_size: in the buffer's size, out the variable's size.
efi_status read_firmware_variable(const efi_char16* name, const efi_guid* vendor, u32* attributes, u64* data_size,
                                  void* data);

// SECURE_BOOT_UNREADABLE (reported), SECURE_BOOT_DISABLED or SECURE_BOOT_ENABLED (announced).
u8 query_secure_boot();

// Sets MemoryOverwriteRequestControl to 1 when the platform has that variable.
void request_memory_overwrite();
