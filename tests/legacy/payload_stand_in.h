// Host stand-ins for the payload the image carries: room for a packed stream and its sizes, which the
// image declares constant and tests set through legacy_test_image_sizes.
#pragma once

#include <cstdint>

#include "arch/x86/boot/compressed/shared/boot_records.h"

inline constexpr std::uint64_t LEGACY_TEST_PAYLOAD_CAPACITY = 1 << 20;

extern image_size_block& legacy_test_image_sizes;
