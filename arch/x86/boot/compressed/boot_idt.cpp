/*
 * Builds the boot interrupt table and switches the processor between its three states. Each
 * install function first updates the shared descriptor and then loads it, and the gates are
 * written before the load that makes them reachable.
 */
#include "arch/x86/boot/compressed/boot_idt.h"

#include "arch/x86/boot/compressed/shared/string.h"

[[gnu::section(".data")]] idt_descriptor decomp_idt = {BOOT_IDT_LIMIT, 0};
[[gnu::section(".data")]] alignas(16) idt_gate decomp_idt_gates[BOOT_IDT_GATES] = {};
boot_idt_state boot_idt;

idt_gate boot_trap_gate(u64 handler) {
    idt_gate gate;
    boot::memset(&gate, 0, sizeof(gate));
    // The address is split over three fields: 0x123456789abc gives low 0x9abc, mid 0x5678 and high
    // 0x1234.
    gate.offset_low = static_cast<u16>(handler);
    gate.selector = BOOT_CODE64_SELECTOR;
    gate.attributes = GATE_PRESENT_TRAP64;
    gate.offset_mid = static_cast<u16>(handler >> 16);
    gate.offset_high = static_cast<u32>(handler >> 32);
    return gate;
}

namespace {

void point_at_gates() {
    decomp_idt.limit = BOOT_IDT_LIMIT;
    decomp_idt.base = reinterpret_cast<u64>(decomp_idt_gates);
}

void set_gate(u8 vector, void (*stub)()) {
    idt_gate gate = boot_trap_gate(reinterpret_cast<u64>(stub));
    boot::memcpy(&decomp_idt_gates[vector], &gate, sizeof(gate));
}

}  // namespace

void install_empty_idt() {
    point_at_gates();
    load_idt(decomp_idt);
}

void install_boot_gates() {
    point_at_gates();
    set_gate(VECTOR_PAGE_FAULT, fault_entry_stub);
    set_gate(VECTOR_NMI, nmi_entry_stub);
    load_idt(decomp_idt);
}

void install_null_idt() {
    // With limit 0 no gate can be fetched, so any later exception ends in a triple fault.
    decomp_idt.limit = 0;
    decomp_idt.base = 0;
    load_idt(decomp_idt);
}

void boot_nmi_handler(boot_exception_frame*, u64) { ++boot_idt.early_nmi_count; }
