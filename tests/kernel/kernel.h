// What every report section of the test kernel reads: where the kernel runs and what it was handed.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "tests/kernel/numbers.h"

inline constexpr u64 KERNEL_LINK_BASE = 0x1000000;
inline constexpr u64 COMMAND_LINE_LIMIT = 4096;

struct kernel_context {
    u64 load_address;   // run-time address of the link base
    u64 entry_address;  // run-time address of _start
    u64 boot_params_address;
    u64 entry_rflags;    // as the kernel was entered
    u64 entry_idt_base;  // the interrupt table in force at entry
    u64 entry_idt_limit;
    const boot_params* bp;
    u64 command_line_address;  // 0: none given
    bool command_line_mapped;
    const char* command_line;  // the kernel's own NUL-terminated copy; null when none could be read
};

// The text after "name=" of the first command-line word that starts so, up to the next space; null when
// absent. *length receives the value's length.
const char* command_line_option(const kernel_context& ctx, const char* name, u64* length);

// Memory the kernel may read: mapped and reachable without a fault.
const void* readable(u64 address, u64 length);
