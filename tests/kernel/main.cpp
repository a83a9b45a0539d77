// The test kernel proper: stands where the real kernel proper will stand, reports what it was handed over
// COM1 and leaves QEMU with a status that says how the run ended.
#include "tests/kernel/cpu.h"
#include "tests/kernel/exceptions.h"
#include "tests/kernel/exit_status.h"
#include "tests/kernel/kernel.h"
#include "tests/kernel/paging.h"
#include "tests/kernel/report.h"
#include "tests/kernel/sections.h"

extern "C" char __kernel_base[];
extern "C" char _start[];

const char report_prefix[] = "KREPORT";

namespace {

char command_line_copy[COMMAND_LINE_LIMIT + 1];

// Copies the command line page by page, so that an unmapped tail ends the copy instead of faulting.
bool copy_command_line(u64 address) {
    u64 n = 0;
    while (n < COMMAND_LINE_LIMIT) {
        if (!readable(address + n, 1))
            return false;
        char c = *reinterpret_cast<const char*>(address + n);
        command_line_copy[n++] = c;
        if (!c)
            return true;
    }
    command_line_copy[n] = 0;
    return true;
}

// kfault=ADDR: read ADDR after the report, to show how an unexpected exception ends the run.
void touch_requested_fault(const kernel_context& ctx) {
    u64 length, address;
    const char* text = command_line_option(ctx, "kfault", &length);
    if (!text || !parse_number(text, length, &address))
        return;
    report_hex("fault.addr", address);
    u64 value = *reinterpret_cast<const volatile u64*>(address);
    report_hex("fault.value", value);
}

// kspin=N: after the report, spin N rounds before leaving, so that a test can act on the running machine
// (an NMI it injects arrives as an unexpected exception).
void spin_if_asked(const kernel_context& ctx) {
    u64 length, rounds;
    const char* text = command_line_option(ctx, "kspin", &length);
    if (!text || !parse_number(text, length, &rounds))
        return;
    report_text("spin", "begin", 5);
    for (u64 i = 0; i < rounds; ++i)
        asm volatile("pause" ::: "memory");
    report_text("spin", "end", 3);
}

}  // namespace

extern "C" [[noreturn]] void kernel_main(u64 boot_params_address, u64 entry_rflags, u64 entry_idt_base,
                                         u64 entry_idt_limit) {
    serial_init();
    install_interrupt_table();
    put_text("\n");
    report_text("report", "begin", 5);

    kernel_context ctx{};
    ctx.load_address = reinterpret_cast<u64>(__kernel_base);
    ctx.entry_address = reinterpret_cast<u64>(_start);
    ctx.boot_params_address = boot_params_address;
    ctx.entry_rflags = entry_rflags;
    ctx.entry_idt_base = entry_idt_base;
    ctx.entry_idt_limit = entry_idt_limit;
    ctx.bp = static_cast<const boot_params*>(readable(boot_params_address, sizeof(boot_params)));
    if (!ctx.bp) {
        report_hex("boot_params.unmapped", boot_params_address);
        report_text("report", "no_boot_params", 14);
        kernel_exit(KERNEL_EXIT_NO_BOOT_PARAMS);
    }
    ctx.command_line_address = boot_params_cmdline_address(*ctx.bp);
    if (ctx.command_line_address) {
        ctx.command_line_mapped = copy_command_line(ctx.command_line_address);
        if (ctx.command_line_mapped)
            ctx.command_line = command_line_copy;
    }

    for (u8 s = 0; s < static_cast<u8>(report_section::count); ++s) {
        auto section = static_cast<report_section>(s);
        report_text("section", report_section_name(section), 32);
        run_report_section(section, ctx);
    }
    touch_requested_fault(ctx);
    spin_if_asked(ctx);
    print_summary(ctx);
    report_text("report", "end", 3);
    kernel_exit(KERNEL_EXIT_OK);
}
