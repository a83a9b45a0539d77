// The processor's page sizes, which the identity map, the heads' first tables and the build tools' rounding
// of the kernel's extent all count in.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr u64 PAGE_SIZE_4K = 0x1000;
inline constexpr u64 PAGE_SIZE_2M = 0x200000;
inline constexpr u64 PAGE_SIZE_1G = 0x40000000;
