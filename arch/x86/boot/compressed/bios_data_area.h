// Words of the BIOS data area (physical page 0) that the legacy road reads.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr u64 BDA_EBDA_SEGMENT = 0x40e;     // u16: segment of the extended BIOS data area
inline constexpr u64 BDA_BASE_MEMORY_KIB = 0x413;  // u16: conventional memory in KiB
