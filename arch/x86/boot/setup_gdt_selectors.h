// The selectors of the setup's GDT (setup_gdt_table, protected_mode.cpp), for switch_to_pm32.S, which loads
// them on the way into the 32-bit head.
#pragma once

#define SETUP_SEL_CODE32 0x10
#define SETUP_SEL_DATA   0x18
#define SETUP_SEL_TSS    0x20
