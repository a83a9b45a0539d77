/*
 * Decodes the built-in payload into the output area, then lets place_kernel_segments work on that
 * same area and returns its result. The trailer is left out of the stream, and a failure before
 * placement gives UNPACK_FAILED.
 */
#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/kernel_placement.h"
#include "arch/x86/boot/compressed/payload.h"
#include "arch/x86/boot/compressed/payload_stream.h"

u64 unpack_kernel_payload(u8* output, u64, payload_error_callback error) {
    // A heap already set up keeps its bounds and position.
    if (boot_heap.boot_heap_base == 0)
        boot_heap_setup();
    // A length that does not even cover the trailer leaves no stream at all.
    const u64 stream_length =
        image_sizes.input_len > PAYLOAD_TRAILER_SIZE ? image_sizes.input_len - PAYLOAD_TRAILER_SIZE : 0;
    if (output == nullptr) {
        if (error != nullptr)
            error("Could not allocate output buffer");
        return UNPACK_FAILED;
    }
    const byte_view area{output, kernel_output_area_size(image_sizes)};
    if (decode_payload_stream({input_data, stream_length}, area, error) < 0)
        return UNPACK_FAILED;
    return place_kernel_segments(area, error);
}
