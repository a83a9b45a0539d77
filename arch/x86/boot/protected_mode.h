// The last step of the setup: interrupts and NMI off, A20 on, coprocessor reset, interrupt controllers
// masked, an empty IDT and the setup's GDT, then the far jump into the 32-bit head.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

struct [[gnu::packed]] descriptor_table_pointer {
    u16 limit;
    u32 base;
};
static_assert(sizeof(descriptor_table_pointer) == 6);

extern const u8 setup_gdt_table[5 * 8];
extern descriptor_table_pointer setup_gdt_pointer;

// Everything before the jump; host tests stop it at switch_to_pm32.
[[noreturn]] void enter_protected_mode();
