// The real-mode setup's main sequence: take over the loader's header, ask the BIOS what only it can tell, check
// the processor, choose the video mode and enter the 32-bit head.
#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/compressed/shared/port_io.h"
#include "arch/x86/boot/cpu_check.h"
#include "arch/x86/boot/image_check.h"
#include "arch/x86/boot/memory_probe.h"
#include "arch/x86/boot/platform.h"
#include "arch/x86/boot/protected_mode.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/compressed/shared/early_serial.h"
#include "arch/x86/boot/setup_console.h"
#include "arch/x86/boot/video.h"

namespace {

void announce_long_mode() {
    bios_register_block in;
    clear_register_block(in);
    in.set_ax(0xec00);
    in.set_bx(2);  // the kernel will run in long mode
    bios_call(BIOS_SYSTEM, &in, nullptr);
}

}  // namespace

extern "C" void setup_main() {
    install_port_io();
    copy_loaded_header();
    take_old_cmdline();
    serial_console_from_cmdline();
    announce_early_console();
    set_heap_bounds();
    if (check_cpu_and_report() != setup_result::ok) {
        setup::puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }
    announce_long_mode();
    probe_memory();
    check_image_loaded_whole();
    check_memory_for_image();
    query_keyboard_and_speedstep();
    video_setup();
    enter_protected_mode();
}
