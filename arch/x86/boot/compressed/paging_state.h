// The paging depth the legacy road runs at, chosen once by the paging switch before the image moves, and the
// reach of an identity map at that depth, which the identity map and every check of a loader-given address
// read.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

// Starts at 4 levels; a test starts over with paging = {}.
struct paging_state {
    u32 pgtable_l5_enabled = 0;  // 0 or 1
    u32 pgdir_shift = 39;        // 39, or 48 with 5 levels
    u32 ptrs_per_p4d = 1;        // 1, or 512 with 5 levels
    u64 trampoline_32bit = 0;    // the borrowed area's address; 0 when no switch was made
};
extern paging_state paging;

// One past the highest address an identity map can hold at the depth in force. The address is its own
// virtual address, so it must be canonical with the sign bit clear (bit 47, or 56 with 5 levels), and its
// own frame, so within the 52 bits an entry holds. A larger one would be indexed by its low bits alone and
// map low virtual memory onto a wrong frame.
inline constexpr u64 FRAME_ADDRESS_LIMIT = u64{1} << 52;
inline u64 identity_map_limit() {
    u64 lower_half = u64{1} << (paging.pgdir_shift + 8);
    return lower_half < FRAME_ADDRESS_LIMIT ? lower_half : FRAME_ADDRESS_LIMIT;
}
