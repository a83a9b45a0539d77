/*
 * Replaces the stub's processor operations with entries in one global record, where events
 * accumulate until a test clears them.
 */
#include "tests/efi/support/fake_stub_processor.h"

#include "efi-stub/firmware_call.h"
#include "tests/support/halt_catcher.h"

fake_stub_processor fake_stub_cpu;

void disable_interrupts() { fake_stub_cpu.events.push_back("cli"); }

void load_gdt(const gdt_descriptor& descriptor) {
    fake_stub_cpu.events.push_back("lgdt");
    fake_stub_cpu.gdt_limit = descriptor.limit;
    auto* table = reinterpret_cast<const u8*>(descriptor.base);
    // The limit is the offset of the last byte, so a limit of 23 copies 24 bytes, three 8-byte
    // entries.
    fake_stub_cpu.gdt.assign(table, table + descriptor.limit + 1);
}

void load_data_segments(u16 selector) {
    fake_stub_cpu.events.push_back("segments");
    fake_stub_cpu.data_selector = selector;
}

void enter_kernel_proper(u64 address, boot_params* bp) { throw kernel_entered{address, bp}; }

void mixed_mode_return32(u32 status) {
    fake_stub_cpu.returned32 = status;
    throw boot_halted{};
}
