/*
 * Holds the active record's pointer and sanitises a record by copying its listed ranges through
 * zeroed scratch, which clears everything else.
 */
#include "arch/x86/boot/compressed/shared/boot_params.h"

#include "arch/x86/boot/compressed/shared/string.h"

boot_params* active_boot_params;

void sanitize_boot_params(boot_params& bp, boot_params& scratch) {
    auto* from = reinterpret_cast<u8*>(&bp);
    auto* to = reinterpret_cast<u8*>(&scratch);
    // scratch must not be bp itself, or this would wipe the ranges to keep.
    boot::memset(to, 0, sizeof(boot_params));
    for (const boot_params_keep_range& keep : boot_params_keep_list)
        boot::memcpy(to + keep.keep_offset, from + keep.keep_offset, keep.keep_length);
    boot::memcpy(from, to, sizeof(boot_params));
}
