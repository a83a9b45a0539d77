// Unpacking the kernel proper: the packed payload the image carries (one bzip2 stream followed by its u32
// little-endian decoded length) is decoded into the caller's output area, then the decoded ELF image's load
// segments are moved to their places relative to that area. Both boot roads call this.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_records.h"
#include "arch/x86/boot/compressed/image_layout.h"  // input_data, image_sizes
#include "arch/x86/boot/compressed/shared/image_constants.h"
#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr u64 PAYLOAD_TRAILER_SIZE = 4;  // the u32 decoded length after the stream
inline constexpr u64 UNPACK_FAILED = ~u64{0};

// Receives the messages of the decoding stage; it may return.
using payload_error_callback = void (*)(const char* message);

// The output area both callers reserve: the larger of output_len and kernel_total_size, up to a multiple of
// 2 MiB. Decoding and placement stay inside it.
constexpr u64 kernel_output_area_size(const image_size_block& sizes) {
    u64 larger = sizes.output_len > sizes.kernel_total_size ? sizes.output_len : sizes.kernel_total_size;
    return (larger + KERNEL_SEGMENT_ALIGN - 1) & ~(KERNEL_SEGMENT_ALIGN - 1);
}

// Decodes input_data into output (2 MiB aligned, kernel_output_area_size bytes), places the ELF load
// segments and returns the entry point's offset from output, or UNPACK_FAILED after a decoding or placement
// failure (some decoding failures are not reported through error; placement failures always are).
// link_base is KERNEL_LINK_BASE on both roads and is not read.
u64 unpack_kernel_payload(u8* output, u64 link_base, payload_error_callback error);
