// The processor and memory behind platform.h for host tests of the real-mode setup: a 64 KiB setup segment,
// the first 1 MiB + 64 KiB of physical memory with an A20 gate, a scriptable CPU, and the protected-mode
// switch stopped at its far jump.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/shared/types.h"
#include "arch/x86/boot/platform.h"

inline constexpr u16 FAKE_SETUP_SEGMENT = 0x1000;
inline constexpr u32 FAKE_STORAGE_END = 0x6000;  // setup_bss_end of the fake segment

// Thrown by the fake switch_to_pm32.
struct pm32_jump {
    u32 entry;
    u32 boot_params_linear;
};

struct fake_cpu {
    bool ac_toggles = true;
    bool id_toggles = true;
    u16 fpu_status = 0;
    u16 fpu_control = 0x037f;
    std::map<u32, cpuid_result> leaves;  // subleaf 0
    std::map<u32, u64> msrs;
    std::vector<std::pair<u32, u64>> msr_writes;
    // Runs after each MSR write, so a test can change what CPUID reports from then on.
    std::function<void(u32 index, u64 value)> on_msr_write;
};

struct fake_machine {
    std::vector<u8> segment = std::vector<u8>(0x10000);  // the setup segment
    std::vector<u8> memory = std::vector<u8>(0x110000);  // physical memory below 1 MiB + 64 KiB
    bool a20 = true;
    u32 stack_pointer = 0xfff0;
    fake_cpu cpu;
    // Protected-mode switch, as the setup drove it.
    int interrupts_disabled = 0;
    std::vector<u32> hook_calls;
    bool null_idt_loaded = false;
    std::vector<u8> gdt_loaded;  // the descriptor-table pointer's 6 bytes
    // Events in order: "cli", "hook", "idt", "gdt".
    std::vector<std::string> events;

    u32 linear(u16 seg, u16 off) const {
        u32 a = u32{seg} * 16 + off;
        return a20 ? a : (a & ~0x100000u);
    }
    void put_text(u32 linear_address, const std::string& text) {
        for (std::size_t i = 0; i <= text.size(); ++i)
            memory[linear_address + i] = i < text.size() ? static_cast<u8>(text[i]) : 0;
    }
    void put16(u32 linear_address, u16 v) {
        memory[linear_address] = static_cast<u8>(v);
        memory[linear_address + 1] = static_cast<u8>(v >> 8);
    }
};

// The machine the seams use; each test makes a fresh one with reset_setup_state().
fake_machine& machine();
// Fresh machine, every setup global back to its state after the entry cleared the storage, and the loaded
// real-mode part zeroed.
void reset_setup_state();
