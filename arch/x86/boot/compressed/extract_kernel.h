// The legacy road's decompression driver: prepares boot_params for the kernel proper, brings up the early
// console, checks where the kernel will be placed, unpacks it and returns its entry address.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"

// The kernel proper is mapped from its link base up to this address; the placed kernel must end below it.
inline constexpr u64 KERNEL_MAPPING_END = 0x20000000;
// The boot heap must lie below this address (64 TiB).
inline constexpr u32 HEAP_ADDRESS_BITS = 46;

extern "C" {
// Called once by relocated_start with the record it was given and the relocation target (2 MiB aligned);
// every failure ends in boot_fatal.
u64 extract_kernel(boot_params* bp, u8* output);
}
