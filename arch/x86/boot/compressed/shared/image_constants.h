// Fixed facts of the image's layout that the setup, the heads, the decompressor and the tools all rely on.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

// The protected-mode part's file bytes end with this tail: the load marker, then the CRC trailer. A loader
// that stopped short of the file's end leaves the marker missing, which the setup and the heads check before
// anything in .data is used. (A signature appended after the file leaves the tail where it is.)
inline constexpr u32 IMAGE_LOAD_MARKER = 0x6c696154;  // "Tail"
inline constexpr u32 CRC_TRAILER_SIZE = 4;
// The marker lies this far before the end of the file bytes.
inline constexpr u32 IMAGE_TAIL_SIZE = sizeof(IMAGE_LOAD_MARKER) + CRC_TRAILER_SIZE;

// Loaders enter the 64-bit head this far from the 32-bit one at the part's start; the 64-bit handover entry
// lies as far from the 32-bit one.
inline constexpr u64 HEAD64_OFFSET = 0x200;
inline constexpr u64 HANDOVER64_DISTANCE = 0x200;

// The image's PE view: .data starts a section, and the protected-mode part's file bytes fill whole file
// alignment units. The part's link keeps both.
inline constexpr u32 PE_SECTION_ALIGNMENT = 0x1000;
inline constexpr u32 PE_FILE_ALIGNMENT = 0x200;

inline constexpr u64 KERNEL_LINK_BASE = 0x1000000;  // physical address the kernel proper is linked for
// The alignment the header announces (image_alignment) for the place the kernel is decoded at; the EFI stub
// allocates that place on it too.
inline constexpr u64 IMAGE_ALIGNMENT = 0x1000000;
inline constexpr u64 KERNEL_SEGMENT_ALIGN = 0x200000;  // alignment unit of its load segments
