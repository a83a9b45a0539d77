// Values the test programs write to the isa-debug-exit port. QEMU exits with (value << 1) | 1, so every
// status a test sees is odd and none of them is 0, which is what a triple fault or a firmware shutdown gives.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr u16 DEBUG_EXIT_PORT = 0xf4;

inline constexpr u8 KERNEL_EXIT_OK = 0x10;              // status 33: the report is complete
inline constexpr u8 KERNEL_EXIT_EXCEPTION = 0x11;       // status 35: an unexpected exception was reported
inline constexpr u8 KERNEL_EXIT_NO_BOOT_PARAMS = 0x12;  // status 37: RSI points at unmapped memory
inline constexpr u8 LOADER_EXIT_REFUSED = 0x18;         // status 49: the test loader refused its input

inline constexpr u32 debug_exit_status(u8 value) { return (u32{value} << 1) | 1; }
