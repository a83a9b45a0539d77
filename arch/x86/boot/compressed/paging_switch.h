// The legacy road's choice between 4- and 5-level paging, made once by head64_start before the image moves,
// and the level globals the identity map reads. A change of depth runs in the paging-mode trampoline, copied
// into two borrowed pages of conventional memory that are given back afterwards.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"

// In initialised data: the image moves after they are set and its zero-initialised data is cleared then.
extern u32 pgtable_l5_enabled;  // 0 or 1
extern u32 pgdir_shift;         // 39, or 48 with 5 levels
extern u32 ptrs_per_p4d;        // 1, or 512 with 5 levels
extern u64 trampoline_32bit;    // the borrowed area's address; 0 when no switch was made

// One past the highest address an identity map can hold at the depth in force. The address is its own
// virtual address, so it must be canonical with the sign bit clear (bit 47, or 56 with 5 levels), and its
// own frame, so within the 52 bits an entry holds. A larger one would be indexed by its low bits alone and
// map low virtual memory onto a wrong frame.
inline constexpr u64 FRAME_ADDRESS_LIMIT = u64{1} << 52;
inline u64 identity_map_limit() {
    u64 lower_half = u64{1} << (pgdir_shift + 8);
    return lower_half < FRAME_ADDRESS_LIMIT ? lower_half : FRAME_ADDRESS_LIMIT;
}

inline constexpr u64 TRAMPOLINE_AREA_CEILING = 0x9f000;
inline constexpr u64 LOW_MEMORY_FLOOR = 0x20000;

// The area's address: below the firmware's reserved low memory, in the highest usable e820 range that has
// room for it. Reads active_boot_params.
u64 place_trampoline_area();

extern "C" {
// Sanitises bp when asked to, decides the depth ("no5lvl", CPUID LA57) and switches when the processor runs
// the other one; a switch leaves the final top-level table in spare_page and CR3 pointing to it.
void switch_paging_levels(boot_params* bp, u64 spare_page);
}
