// The random seed the kernel proper finds as a configuration table: bytes from the firmware's RNG, the
// "RandomSeed" variable (deleted as it is taken) and a seed table a boot loader left.
#pragma once

#include "efi-stub/shared/efi_types.h"

// The table under RANDOM_SEED_TABLE_GUID: a count, then the seed bytes.
struct random_seed_header {
    u32 size;
};
inline constexpr u32 RANDOM_SEED_RNG_BYTES = 32;
inline constexpr u32 RANDOM_SEED_PREVIOUS_MAX = 512;

// 0 when a new table was installed, else the failing step's status (warned). Seed bytes are never printed,
// and memory that held them is cleared before it is freed.
efi_status hand_over_random_seed();

// size bytes from the firmware's RNG (its default algorithm) into out.
efi_status firmware_random_bytes(u64 size, void* out);
