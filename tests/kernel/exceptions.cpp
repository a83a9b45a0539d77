// The kernel's interrupt table: every processor exception is unexpected here, so each one is reported and
// ends the run with KERNEL_EXIT_EXCEPTION.
#include "tests/kernel/exceptions.h"

#include "tests/kernel/cpu.h"
#include "tests/kernel/exit_status.h"
#include "tests/kernel/report.h"

extern "C" char exception_stubs[];
extern "C" char __kernel_base[];

namespace {

constexpr int EXCEPTION_VECTORS = 32;
// The assembly stubs must keep this spacing, since the address of stub v is computed as
// exception_stubs + 16 * v.
constexpr u64 EXCEPTION_STUB_BYTES = 16;
constexpr u8 GATE_INTERRUPT_PRESENT = 0x8e;

struct [[gnu::packed]] idt_gate {
    u16 offset_low;
    u16 selector;
    u8 ist;
    u8 type;
    u16 offset_middle;
    u32 offset_high;
    u32 reserved;
};
static_assert(sizeof(idt_gate) == 16);

struct [[gnu::packed]] idt_descriptor {
    u16 limit;
    u64 base;
};

// Gates from 32 up stay zero and thus not present.
alignas(16) idt_gate interrupt_table[256];
bool in_exception;

}  // namespace

// The processor wants each handler address in three pieces: 0xffffffff81000120 is stored as
// 0x0120, 0x8100 and 0xffffffff.
void install_interrupt_table() {
    u16 cs = read_cs();
    for (int v = 0; v < EXCEPTION_VECTORS; ++v) {
        u64 handler = reinterpret_cast<u64>(exception_stubs) + EXCEPTION_STUB_BYTES * static_cast<u64>(v);
        interrupt_table[v] = {
            static_cast<u16>(handler),       cs, 0, GATE_INTERRUPT_PRESENT, static_cast<u16>(handler >> 16),
            static_cast<u32>(handler >> 32), 0};
    }
    // The limit is the offset of the last byte, 0xfff for 256 gates of 16 bytes. The descriptor
    // may live on the stack because lidt copies it into the register.
    idt_descriptor descriptor{sizeof(interrupt_table) - 1, reinterpret_cast<u64>(interrupt_table)};
    asm volatile("lidt %0" ::"m"(descriptor));
}

extern "C" [[noreturn]] void kernel_exception(const exception_frame* frame) {
    // A fault while reporting a fault must not loop.
    if (in_exception)
        kernel_exit(KERNEL_EXIT_EXCEPTION);
    in_exception = true;
    // Read before any output, as a further page fault would overwrite CR2.
    u64 cr2 = read_cr2();
    // Ends a report line the fault may have cut short, so the lines below start cleanly.
    put_text("\n");
    report_decimal("exception.vector", frame->vector);
    report_hex("exception.error", frame->error_code);
    report_hex("exception.rip", frame->rip);
    report_hex("exception.rip_offset", frame->rip - reinterpret_cast<u64>(__kernel_base));
    report_hex("exception.cr2", cr2);
    report_text("report", "exception", 9);
    put_text("Test kernel: unexpected exception ");
    put_decimal(frame->vector);
    put_text(" at RIP ");
    put_hex(frame->rip);
    put_text(", CR2 ");
    put_hex(cr2);
    put_text("\n");
    kernel_exit(KERNEL_EXIT_EXCEPTION);
}
