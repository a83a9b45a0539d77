/*
 * Wraps CLI, LGDT and the data-segment loads in inline assembly.
 */
#include "efi-stub/stub_processor.h"

void disable_interrupts() { asm volatile("cli" ::: "memory"); }

// Segment registers keep their cached descriptors until reloaded, so load_data_segments has to
// come after this.
void load_gdt(const gdt_descriptor& descriptor) { asm volatile("lgdt %0" : : "m"(descriptor) : "memory"); }

void load_data_segments(u16 selector) {
    asm volatile(
        "movw %0, %%ds\n\t"
        "movw %0, %%es\n\t"
        "movw %0, %%fs\n\t"
        "movw %0, %%gs\n\t"
        "movw %0, %%ss"
        :
        : "r"(selector)
        : "memory");
}
