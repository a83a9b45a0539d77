// Page protection of a loaded image through the memory-attribute protocol: its code read-only and
// executable, the rest not executable.
#pragma once

#include "efi-stub/shared/efi_types.h"

// Does nothing without the protocol; failures are warnings. A code size beyond the allocation is taken as
// the whole allocation.
void remap_image_protection(u64 image_base, u32 allocation_size, u64 code_size);
