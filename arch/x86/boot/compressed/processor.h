// The privileged processor operations of the legacy road (control registers, CPUID, the interrupt-table
// register, the paging trampoline call), each behind one typed function. The image links processor.cpp (the
// instructions themselves); host tests link a model whose registers they set and read.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

// The bits the paging trampoline, the heads and the 32-bit firmware thunk flip in assembly, which reaches them
// through the offsets header.
inline constexpr u32 MSR_EFER = 0xc0000080;
inline constexpr u32 EFER_LME_BIT = 8;
inline constexpr u32 CR0_PG_BIT = 31;
inline constexpr u32 CR4_LA57_BIT = 12;
inline constexpr u64 CR4_LA57 = 1ull << CR4_LA57_BIT;

u64 read_cr2();
u64 read_cr3();
void write_cr3(u64 value);
u64 read_cr4();

struct cpuid_result {
    u32 eax, ebx, ecx, edx;
};
cpuid_result cpuid(u32 leaf, u32 subleaf);

inline constexpr u32 CPUID_LEAF7_ECX_LA57 = 1u << 16;

// The operand of LIDT: a 16-bit limit and the 64-bit linear base of the gate array.
struct [[gnu::packed]] idt_descriptor {
    u16 limit;
    u64 base;
};
static_assert(sizeof(idt_descriptor) == 10);

void load_idt(const idt_descriptor& descriptor);

// Calls the copy of the paging-mode trampoline at code_address with the new top-level table's address;
// on return the processor runs with the other number of paging levels and CR3 = top_table.
void call_paging_trampoline(u64 code_address, u64 top_table);
