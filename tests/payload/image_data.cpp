// What the image link provides beside the unpacker, for host tests: room for a packed payload and its sizes.
// The image declares the sizes constant (they are written when it is built); here they are set per test,
// through test_image_sizes, so this file defines them without that declaration in sight.
#include "tests/payload/image_data.h"

extern "C" {
alignas(16) u8 input_data[TEST_PAYLOAD_CAPACITY];
image_size_block image_sizes;
}

image_size_block& test_image_sizes = image_sizes;
