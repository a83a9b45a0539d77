// Host stand-ins for the image's payload symbols (input_data, image_sizes).
#pragma once

#include <cstdint>

#include "arch/x86/boot/compressed/shared/boot_records.h"

inline constexpr std::uint64_t TEST_PAYLOAD_CAPACITY = 32 << 20;

// The image's image_sizes, writable for tests.
extern image_size_block& test_image_sizes;
