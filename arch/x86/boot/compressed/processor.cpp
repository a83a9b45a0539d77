/*
 * Issues control-register, CPUID and LIDT instructions through volatile inline assembly, and
 * enters the trampoline through a function pointer.
 */
#include "arch/x86/boot/compressed/processor.h"

u64 read_cr2() {
    u64 value;
    asm volatile("mov %%cr2, %0" : "=r"(value));
    return value;
}

u64 read_cr3() {
    u64 value;
    asm volatile("mov %%cr3, %0" : "=r"(value));
    return value;
}

// The memory clobber makes the compiler complete earlier page-table stores before the new root is
// loaded.
void write_cr3(u64 value) { asm volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

u64 read_cr4() {
    u64 value;
    asm volatile("mov %%cr4, %0" : "=r"(value));
    return value;
}

cpuid_result cpuid(u32 leaf, u32 subleaf) {
    cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

void load_idt(const idt_descriptor& descriptor) { asm volatile("lidt %0" : : "m"(descriptor) : "memory"); }

// The System V calling convention passes top_table in RDI, where the trampoline expects it.
void call_paging_trampoline(u64 code_address, u64 top_table) {
    reinterpret_cast<void (*)(u64)>(code_address)(top_table);
}
