// The decoding stage of unpack_kernel_payload on its own, for callers that hold a stream elsewhere (the
// payload packer verifies its output through it).
#pragma once

#include "arch/x86/boot/compressed/payload.h"
#include "arch/x86/boot/compressed/shared/byte_view.h"

inline constexpr char MESSAGE_DATA_INTEGRITY[] = "Data integrity error when decompressing.";

// Decodes the bzip2 stream that fills input into at most output.size bytes at output, checking every
// block CRC and the stream CRC. The number of bytes decoded, or -1 on failure. Uses the boot heap (it must
// be set up) for the decoder state, the output stage's record and the block entries, and releases them.
i64 decode_payload_stream(byte_view input, byte_view output, payload_error_callback error);
