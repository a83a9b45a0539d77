// A model of the processor state the legacy road reads and writes, for host tests: control registers,
// CPUID answers, the interrupt-table register and the paging trampoline. Reset it with fake_cpu = {}.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "arch/x86/boot/compressed/processor.h"

struct trampoline_call {
    std::uint64_t code_address;
    std::uint64_t top_table;
    std::vector<std::uint8_t> code;      // the copy's bytes as the call found them
    std::vector<std::uint64_t> new_top;  // the new top-level table as the call found it
};

struct fake_processor {
    std::uint64_t cr2 = 0;
    std::uint64_t cr3 = 0;
    std::uint64_t cr4 = 0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, cpuid_result> cpuid_leaves;  // absent leaves read 0
    std::vector<idt_descriptor> loaded_idts;
    std::vector<std::uint64_t> cr3_writes;
    // Each call records what it found, then loads CR3 and toggles CR4.LA57 as the real code does.
    std::vector<trampoline_call> trampoline_calls;

    void offer_la57() {
        cpuid_leaves[{0, 0}].eax = 7;
        cpuid_leaves[{7, 0}].ecx |= CPUID_LEAF7_ECX_LA57;
    }
};

extern fake_processor fake_cpu;
