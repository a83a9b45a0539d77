/*
 * Implements the setup's platform functions on ordinary host memory and a scriptable CPU. Far
 * accesses go through the machine's address calculation, CPU queries read its tables, and the
 * steps of the protected-mode switch are logged in order. Everything works on one global machine,
 * which reset_setup_state replaces together with clearing the setup's globals. The final jump and
 * the halt leave by exception, so a test can regain control.
 */
#include "tests/realmode/fake_machine.h"

#include <cstring>
#include <memory>

#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/cpu_check.h"
#include "arch/x86/boot/image_check.h"
#include "arch/x86/boot/memory_probe.h"
#include "arch/x86/boot/protected_mode.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/video.h"
#include "arch/x86/boot/video_adapters.h"
#include "tests/support/halt_catcher.h"

namespace {

std::unique_ptr<fake_machine> the_machine = std::make_unique<fake_machine>();

}  // namespace

extern "C" {
u8 setup_loaded_part[0x280];
}

fake_machine& machine() { return *the_machine; }

void reset_setup_state() {
    // Destroys the old machine, so references and pointers taken from machine() or setup_pointer
    // before this are dead afterwards.
    the_machine = std::make_unique<fake_machine>();
    std::memset(setup_loaded_part, 0, sizeof setup_loaded_part);
    setup_boot_params = {};
    // Next and limit are equal, so the heap starts empty until its bounds are set.
    setup_heap = {FAKE_STORAGE_END, FAKE_STORAGE_END};
    e820_buffer = {};
    setup_high_copy = {};
    setup_cpu_check = {};
    setup_video = {};
    setup_vbe = {};
    console = {};
}

u32 setup_storage_end() { return FAKE_STORAGE_END; }

u16 setup_segment() { return FAKE_SETUP_SEGMENT; }

u32 current_stack_pointer() { return machine().stack_pointer; }

void* setup_pointer(u32 offset) { return machine().segment.data() + offset; }

// Inside the fake segment this is the inverse of setup_pointer. Setup globals live elsewhere in
// host memory and yield the low 16 bits of their address, which fake_bios::setup_buffer matches
// again.
u16 setup_offset(const void* p) {
    const u8* b = static_cast<const u8*>(p);
    const u8* base = machine().segment.data();
    if (b >= base && b < base + machine().segment.size())
        return static_cast<u16>(b - base);
    return static_cast<u16>(reinterpret_cast<uintptr_t>(p));
}

// The highest pair, ffff:ffff, gives 0x10ffef, inside the 0x110000 bytes of memory. With A20 off,
// ffff:0010 wraps from 0x100000 to 0.
u8 far_read8(u16 segment, u16 offset) { return machine().memory[machine().linear(segment, offset)]; }

u16 far_read16(u16 segment, u16 offset) {
    // The offset wraps within its segment: a read at 0xffff takes its high byte from offset 0.
    return static_cast<u16>(far_read8(segment, offset) | far_read8(segment, static_cast<u16>(offset + 1)) << 8);
}

u32 far_read32(u16 segment, u16 offset) {
    u32 v = 0;
    // Goes from the highest byte down, so bytes 78 56 34 12 give 0x12345678.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | far_read8(segment, static_cast<u16>(offset + i));
    return v;
}

void far_write32(u16 segment, u16 offset, u32 value) {
    for (int i = 0; i < 4; ++i)
        machine().memory[machine().linear(segment, static_cast<u16>(offset + i))] = static_cast<u8>(value >> (8 * i));
}

void far_read_fs(void* dst, u16 segment, u16 offset, u16 count) {
    for (u16 i = 0; i < count; ++i)
        static_cast<u8*>(dst)[i] = far_read8(segment, static_cast<u16>(offset + i));
}

void far_write_fs(u16 segment, u16 offset, const void* src, u16 count) {
    for (u16 i = 0; i < count; ++i)
        machine().memory[machine().linear(segment, static_cast<u16>(offset + i))] = static_cast<const u8*>(src)[i];
}

int eflags_bit_toggles(u32 mask) {
    const fake_cpu& cpu = machine().cpu;
    // 0x40000 is the AC flag and 0x200000 the ID flag; other bits count as fixed.
    return ((mask & 0x40000) && cpu.ac_toggles) || ((mask & 0x200000) && cpu.id_toggles);
}

cpuid_result cpuid_query(u32 leaf, u32) {
    const auto& leaves = machine().cpu.leaves;
    auto it = leaves.find(leaf);
    // A leaf the test did not set reads as all zeros.
    return it == leaves.end() ? cpuid_result{} : it->second;
}

void fpu_probe(u16& status, u16& control) {
    status = machine().cpu.fpu_status;
    control = machine().cpu.fpu_control;
}

// Reading an MSR that was never set gives 0 and creates its entry.
u64 read_msr(u32 index) { return machine().cpu.msrs[index]; }

void write_msr(u32 index, u64 value) {
    fake_cpu& cpu = machine().cpu;
    cpu.msrs[index] = value;
    // Stored and logged before the hook runs, so the hook already sees the new value.
    cpu.msr_writes.emplace_back(index, value);
    if (cpu.on_msr_write)
        cpu.on_msr_write(index, value);
}

void call_realmode_hook(u32 far_address) {
    machine().hook_calls.push_back(far_address);
    machine().events.push_back("hook");
}

void disable_interrupts() {
    ++machine().interrupts_disabled;
    machine().events.push_back("cli");
}

void load_null_idt() {
    machine().null_idt_loaded = true;
    machine().events.push_back("idt");
}

void load_setup_gdt(const void* gdt_pointer) {
    const u8* p = static_cast<const u8*>(gdt_pointer);
    // Copies the 16-bit limit and 32-bit base, so the record does not depend on the caller's
    // storage.
    machine().gdt_loaded.assign(p, p + 6);
    machine().events.push_back("gdt");
}

extern "C" void switch_to_pm32(u32 entry, u32 boot_params_linear) { throw pm32_jump{entry, boot_params_linear}; }

extern "C" void setup_halt() { throw boot_halted{}; }
