// Places and facts that only the image link knows. The linker script and the image build define these
// symbols; host tests define stand-ins of their own. They are plain (unmangled) names so that assembly and
// the linker script can define them.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_records.h"
#include "arch/x86/boot/compressed/shared/image_constants.h"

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
