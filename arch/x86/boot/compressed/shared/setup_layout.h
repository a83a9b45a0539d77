// The real-mode part of the image: one 64 KiB segment that starts at offset 0 of the file. The boot sector
// area and boot_header come first, then the setup's code, the .compat records of the PE view, the setup's
// data ending with its signature, its zeroed storage, its heap and its stack. The setup's link, its entry,
// the image builder and the tests place and check these areas by the values below.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"

// The loader's jump lands directly after boot_header.
inline constexpr u32 SETUP_ENTRY_OFFSET = BOOT_HEADER_OFFSET + sizeof(boot_header);
// The setup's code stays below the .compat records; its initialised data starts after their room.
inline constexpr u32 COMPAT_OFFSET = 0x4000;
inline constexpr u32 COMPAT_AREA_SIZE = 0x20;
inline constexpr u32 SETUP_DATA_OFFSET = COMPAT_OFFSET + COMPAT_AREA_SIZE;
inline constexpr u32 REALMODE_SEGMENT_SIZE = 0x10000;

// Ends the setup's initialised data: a load cut short leaves it missing.
inline constexpr u32 SETUP_SIGNATURE = 0x5a5aaa55;
inline constexpr u32 SETUP_STACK_SIZE = 0x400;
// The header's setup_heap_end and version_text_offset count from the start of the setup sectors, this far
// into the segment.
inline constexpr u32 REALMODE_OFFSET_BIAS = 0x200;

static_assert(SETUP_ENTRY_OFFSET == 0x26c);
