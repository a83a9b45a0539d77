// Fixed facts of the image's layout that the setup, the heads, the decompressor and the tools all rely on.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

// The protected-mode part's file bytes end with this tail: the load marker, then the CRC trailer. A loader
// that stopped short of the file's end leaves the marker missing, which the setup and the heads check before
// anything in .data is used. (A signature appended after the file leaves the tail where it is.)
inline constexpr u32 IMAGE_LOAD_MARKER = 0x6c696154;  // "Tail"
inline constexpr u32 IMAGE_TAIL_SIZE = 8;             // the marker lies this far before the end of the file bytes

inline constexpr u64 KERNEL_LINK_BASE = 0x1000000;     // physical address the kernel proper is linked for
inline constexpr u64 KERNEL_SEGMENT_ALIGN = 0x200000;  // alignment unit of its load segments
