// The boot interrupt table of the legacy road and the C++ side of its two entries. The entry stubs
// (assembly) save the general registers as boot_exception_frame and call boot_fault_handler (vector 14) or
// boot_nmi_handler (vector 2) with the frame and the error-code word; the bodies return to the stubs, which
// restore the registers and return with IRETQ.
//
// Stages: install_empty_idt (head64_start, before the paging switch; no gate present), install_boot_gates
// (relocated_start, after the zero-initialised data is cleared; page fault and NMI), install_null_idt
// (extract_kernel, just before it hands back the kernel's entry; limit 0).
#pragma once

#include "arch/x86/boot/compressed/processor.h"
#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr int BOOT_IDT_GATES = 32;
inline constexpr u8 VECTOR_NMI = 2;
inline constexpr u8 VECTOR_PAGE_FAULT = 14;
inline constexpr u16 BOOT_CODE64_SELECTOR = 0x10;  // the 64-bit code segment of decomp_gdt
inline constexpr u8 GATE_PRESENT_TRAP64 = 0x8f;    // present, ring 0, 64-bit trap gate

// The processor's 64-bit interrupt-table gate.
struct [[gnu::packed]] idt_gate {
    u16 offset_low;
    u16 selector;
    u8 stack_index;  // bits 2..0; 0 = no stack switch
    u8 attributes;
    u16 offset_mid;
    u32 offset_high;
    u32 reserved;
};
static_assert(sizeof(idt_gate) == 16);
static_assert(offsetof(idt_gate, selector) == 2);
static_assert(offsetof(idt_gate, stack_index) == 4);
static_assert(offsetof(idt_gate, attributes) == 5);
static_assert(offsetof(idt_gate, offset_mid) == 6);
static_assert(offsetof(idt_gate, offset_high) == 8);
static_assert(offsetof(idt_gate, reserved) == 12);

inline constexpr u16 BOOT_IDT_LIMIT = BOOT_IDT_GATES * sizeof(idt_gate) - 1;

// What a handler body sees, from the lowest address up: the registers the stub pushed (RDI first, so R15
// lies lowest), the error code (the processor's, or 0 pushed by the NMI stub), then the processor's frame.
struct boot_exception_frame {
    u64 r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8, rax, rcx, rdx, rsi, rdi;
    u64 error_code;
    u64 rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(boot_exception_frame) == 21 * 8);
static_assert(offsetof(boot_exception_frame, rdi) == 14 * 8);
static_assert(offsetof(boot_exception_frame, error_code) == 15 * 8);
static_assert(offsetof(boot_exception_frame, rip) == 16 * 8);
static_assert(offsetof(boot_exception_frame, ss) == 20 * 8);

// The table itself, in initialised data so that stage 1 finds every gate absent before any clearing.
extern idt_descriptor decomp_idt;
extern idt_gate decomp_idt_gates[BOOT_IDT_GATES];

// In the zero-initialised data; a test starts over with boot_idt = {}.
struct boot_idt_state {
    u32 early_nmi_count;  // NMIs taken between stage 2 and the null table
};
extern boot_idt_state boot_idt;

// A present 64-bit trap gate to handler through the 64-bit code segment.
idt_gate boot_trap_gate(u64 handler);

extern "C" {
void install_empty_idt();
void install_boot_gates();
void install_null_idt();

void boot_nmi_handler(boot_exception_frame* frame, u64 error_code);
void boot_fault_handler(boot_exception_frame* frame, u64 error_code);  // ident_map.cpp

// The assembly entry stubs the gates point to.
void fault_entry_stub();
void nmi_entry_stub();
}
