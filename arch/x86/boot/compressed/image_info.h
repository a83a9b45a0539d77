// The 16-byte record the image carries in its read-only data for boot loaders and the kernel proper,
// found through the boot header's info_block_offset. Nothing in the image reads it.
#pragma once

#include <cstddef>

#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr char IMAGE_INFO_MAGIC[4] = {'Q', 'v', 'R', 'z'};
// Bit 31 set, and the highest setup_data kind this image knows in the low bits.
inline constexpr u32 IMAGE_INFO_MAX_SETUP_TYPE = 0x80000009;

struct image_info_record {
    char info_magic[4];
    u32 info_fixed_size;
    u32 info_total_size;
    u32 max_setup_type;
};
static_assert(sizeof(image_info_record) == 16);
static_assert(offsetof(image_info_record, info_magic) == 0);
static_assert(offsetof(image_info_record, info_fixed_size) == 4);
static_assert(offsetof(image_info_record, info_total_size) == 8);
static_assert(offsetof(image_info_record, max_setup_type) == 12);

extern "C" const image_info_record image_info_block;
