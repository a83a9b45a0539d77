// A model of the processor operations the EFI stub adds (stub_processor.h) for host tests: what was loaded,
// in order, the jump into the kernel proper as an exception the test catches, and the 32-bit road's return to
// the entry's caller as a halt. The legacy road's
// operations (CR3, CR4, CPUID, the trampoline call) come from tests/support/fake_processor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "efi-stub/stub_processor.h"

// Thrown by enter_kernel_proper: where the stub jumped and with which record.
struct kernel_entered {
    u64 address;
    boot_params* bp;
};

struct fake_stub_processor {
    std::vector<std::string> events;  // "cli", "lgdt", "segments"
    std::vector<u8> gdt;              // the table the last LGDT loaded (limit + 1 bytes)
    u16 gdt_limit = 0;
    u16 data_selector = 0xFFFF;
    // The status a failed boot on the 32-bit road gave back to the entry's caller (mixed_mode_return32).
    std::optional<u32> returned32;
};

extern fake_stub_processor fake_stub_cpu;
