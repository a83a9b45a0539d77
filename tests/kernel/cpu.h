// Processor access of the test kernel: ports, control registers and the way out of QEMU.
#pragma once

#include "tests/kernel/ports.h"

inline u64 read_cr0() {
    u64 v;
    asm volatile("mov %%cr0, %0" : "=r"(v));
    return v;
}
inline u64 read_cr2() {
    u64 v;
    asm volatile("mov %%cr2, %0" : "=r"(v));
    return v;
}
inline u64 read_cr3() {
    u64 v;
    asm volatile("mov %%cr3, %0" : "=r"(v));
    return v;
}
inline u64 read_cr4() {
    u64 v;
    asm volatile("mov %%cr4, %0" : "=r"(v));
    return v;
}
inline u64 read_msr(u32 msr) {
    u32 lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    return (u64{hi} << 32) | lo;
}
inline u16 read_cs() {
    u16 v;
    asm volatile("mov %%cs, %0" : "=r"(v));
    return v;
}

inline constexpr u32 MSR_EFER = 0xc0000080;
inline constexpr u64 CR4_LA57 = 1u << 12;

// Leaves QEMU through isa-debug-exit; halts should the device be missing.
[[noreturn]] void kernel_exit(u8 value);
