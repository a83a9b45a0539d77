/*
 * Backs the processor functions with the global fake_cpu: a test sets registers and CPUID leaves
 * beforehand and inspects the recorded calls afterwards.
 */
#include "tests/support/fake_processor.h"

#include "arch/x86/boot/compressed/paging_trampoline.h"
#include "arch/x86/boot/compressed/phys_mem.h"

fake_processor fake_cpu;

u64 read_cr2() { return fake_cpu.cr2; }
u64 read_cr3() { return fake_cpu.cr3; }
u64 read_cr4() { return fake_cpu.cr4; }

void write_cr3(u64 value) {
    fake_cpu.cr3 = value;
    fake_cpu.cr3_writes.push_back(value);
}

cpuid_result cpuid(u32 leaf, u32 subleaf) {
    auto it = fake_cpu.cpuid_leaves.find({leaf, subleaf});
    return it == fake_cpu.cpuid_leaves.end() ? cpuid_result{} : it->second;
}

void load_idt(const idt_descriptor& descriptor) { fake_cpu.loaded_idts.push_back(descriptor); }

void call_paging_trampoline(u64 code_address, u64 top_table) {
    trampoline_call call{code_address, top_table, {}, {}};
    auto* code = static_cast<const std::uint8_t*>(phys_ptr(code_address));
    // The bytes are copied, so the record still shows them if the memory changes after the call.
    call.code.assign(code, code + TRAMPOLINE_BLOCK_SIZE);
    auto* top = static_cast<const std::uint64_t*>(phys_ptr(top_table));
    call.new_top.assign(top, top + 512);
    fake_cpu.trampoline_calls.push_back(std::move(call));
    // CR3 is set directly, so this switch does not appear in cr3_writes.
    fake_cpu.cr3 = top_table;
    fake_cpu.cr4 ^= CR4_LA57;
}
