// Places and facts that only the image link knows. The linker script and the image build define these
// symbols; host tests define stand-ins of their own. They are plain (unmangled) names so that assembly and
// the linker script can define them.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_records.h"

// The protected-mode part's file bytes end with this tail: the load marker, then the CRC trailer. A loader
// that stopped short of the file's end leaves the marker missing, which the setup and the heads check before
// anything in .data is used. (A signature appended after the file leaves the tail where it is.)
inline constexpr u32 IMAGE_LOAD_MARKER = 0x6c696154;  // "Tail"
inline constexpr u32 IMAGE_TAIL_SIZE = 8;             // the marker lies this far before the end of the file bytes

// page_table_area holds BOOT_PGT_SIZE bytes of page tables; one spare page follows it and ends the image.
inline constexpr u64 BOOT_PGT_SIZE = 0x20000;

extern "C" {
extern u8 _head[];            // start of the protected-mode part (head32_start), as the image now runs
extern u8 image_end[];        // end of the spare page after page_table_area: _head + image_memory_size
extern u8 page_table_area[];  // page-aligned, BOOT_PGT_SIZE bytes
extern u8 input_data[];       // the packed payload (bzip2 stream and its size trailer)

// The kernel proper's sizes, written into the image when it is built.
extern const image_size_block image_sizes;
}
