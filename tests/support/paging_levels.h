// The paging state the paging switch leaves at a depth of 4 or 5 levels, for tests that run the identity map
// or the address checks at either depth without the switch.
#pragma once

#include "arch/x86/boot/compressed/paging_state.h"

inline paging_state paging_at_levels(int levels) {
    if (levels == 5)
        return {.pgtable_l5_enabled = 1, .pgdir_shift = 48, .ptrs_per_p4d = 512};
    return {};
}
