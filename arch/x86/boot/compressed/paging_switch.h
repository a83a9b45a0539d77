// The legacy road's choice between 4- and 5-level paging, made once by head64_start before the image moves
// and kept in paging (paging_state.h). A change of depth runs in the paging-mode trampoline, copied into two
// borrowed pages of conventional memory that are given back afterwards.
#pragma once

#include "arch/x86/boot/compressed/paging_state.h"
#include "arch/x86/boot/compressed/shared/boot_params.h"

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
