/*
 * Parks the processor for good, re-entering hlt after each wake-up.
 */
#include "arch/x86/boot/compressed/shared/cpu.h"

void cpu_halt_forever() {
    for (;;)
        asm volatile("hlt");
}
