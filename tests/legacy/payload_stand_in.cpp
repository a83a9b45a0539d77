// Defines the image's payload symbols without their constant declaration in sight (image_layout.h), so that
// tests can write them.
#include "tests/legacy/payload_stand_in.h"

extern "C" {
alignas(16) u8 input_data[LEGACY_TEST_PAYLOAD_CAPACITY];
image_size_block image_sizes;
}

image_size_block& legacy_test_image_sizes = image_sizes;
