// The processor operations the EFI stub needs beyond those of the legacy road (processor.h): the last steps
// before the kernel proper, after boot services are gone. The image links stub_processor.cpp and the jump in
// efi_handover.S; host tests link models of their own.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"

// The operand of LGDT.
struct [[gnu::packed]] gdt_descriptor {
    u16 limit;
    u64 base;
};
static_assert(sizeof(gdt_descriptor) == 10);

void disable_interrupts();
void load_gdt(const gdt_descriptor& descriptor);
// Loads DS, ES, FS, GS and SS with selector.
void load_data_segments(u16 selector);

extern "C" {
// Jumps (never returns) to address with RSI = bp, the kernel proper's only argument.
[[noreturn]] void enter_kernel_proper(u64 address, boot_params* bp);
}
