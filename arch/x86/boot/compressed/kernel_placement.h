// Placing the decoded kernel proper: its ELF64 load segments move from where the decoded file holds them to
// their places relative to the start of the output area.
#pragma once

#include "arch/x86/boot/compressed/payload.h"
#include "arch/x86/boot/compressed/shared/byte_view.h"

// Places the load segments of the ELF file at the start of area and returns the entry point's offset from the
// area's start, or UNPACK_FAILED after reporting the reason through error. Every read
// and write stays inside the area, and no segment is written over another: neither over another's place
// in memory nor over the file bytes of one still to be moved.
u64 place_kernel_segments(byte_view area, payload_error_callback error);
