// What the real-mode setup's logic needs from the processor beyond the BIOS gate and the port table: its own
// segment, memory outside its segment, and the instructions around the switch to protected mode. The image
// links platform16.cpp; host tests link a fake that models the segment, low memory and the processor state.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

// The setup segment (DS = CS = SS once the entry has run).
u16 setup_segment();
// The stack pointer now, as an offset in the setup segment.
u32 current_stack_pointer();
// Offsets in the setup segment and pointers to the same bytes. In the image the two are the same number.
void* setup_pointer(u32 offset);
u16 setup_offset(const void* p);

// Memory outside the setup segment, by segment and offset (the command line, the BIOS data area, the text
// screen, firmware lists and the A20 wrap test).
u8 far_read8(u16 segment, u16 offset);
u16 far_read16(u16 segment, u16 offset);
u32 far_read32(u16 segment, u16 offset);
void far_write32(u16 segment, u16 offset, u32 value);
// Copies between the setup segment and another one; count stays within both 64 KiB windows.
void far_read_fs(void* dst, u16 segment, u16 offset, u16 count);
void far_write_fs(u16 segment, u16 offset, const void* src, u16 count);

// The processor's identification and control instructions the CPU check needs.
struct cpuid_result {
    u32 eax, ebx, ecx, edx;
};
// 1 when any EFLAGS bit of mask can be flipped.
int eflags_bit_toggles(u32 mask);
cpuid_result cpuid_query(u32 leaf, u32 subleaf);
// Clears CR0.EM and CR0.TS, runs FNINIT and reports the FPU status and control words it left (0xFFFF each
// when no FPU wrote them).
void fpu_probe(u16& status, u16& control);
u64 read_msr(u32 index);
void write_msr(u32 index, u64 value);

// The switch to protected mode.
void call_realmode_hook(u32 far_address);  // far call, offset in the low 16 bits, segment in the high
void disable_interrupts();
void load_null_idt();
void load_setup_gdt(const void* gdt_pointer);
// Far jump into 32-bit code: never returns (switch_to_pm32.S).
extern "C" [[noreturn]] void switch_to_pm32(u32 entry, u32 boot_params_linear);

// HLT forever (setup_entry.S in the image).
extern "C" [[noreturn]] void setup_halt();
