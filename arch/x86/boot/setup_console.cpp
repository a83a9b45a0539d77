/*
 * Prints through the BIOS teletype call and repeats each character on the serial port when a port
 * base is set. Strings go through putchar one byte at a time, so both outputs get the same line
 * ends.
 */
#include "arch/x86/boot/setup_console.h"

#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/cpu.h"
#include "arch/x86/boot/compressed/shared/port_io.h"

namespace setup {

namespace {

void serial_put(u8 c) {
    u16 base = static_cast<u16>(console.console_serial_port);
    // The wait is bounded: a port that never reports ready delays the character but cannot hang
    // the boot.
    for (u32 i = 0; i < UART_READY_POLLS; ++i) {
        if (port_io.read8(static_cast<u16>(base + UART_LINE_STATUS)) & UART_LSR_TRANSMIT_EMPTY)
            break;
        cpu_relax();
    }
    port_io.write8(c, base + UART_TRANSMIT);
}

}  // namespace

int putchar(int c) {
    // A line feed alone keeps the column, so a carriage return goes out first.
    if (c == '\n')
        putchar('\r');
    bios_register_block in;
    clear_register_block(in);
    in.set_bx(0x0007);  // page 0, colour 7
    in.set_cx(1);
    in.set_ah(0x0e);  // teletype
    in.set_al(static_cast<u8>(c));
    bios_call(BIOS_VIDEO, &in, nullptr);
    if (console.console_serial_port != 0)
        serial_put(static_cast<u8>(c));
    return c;
}

int puts(const char* s) {
    while (*s)
        putchar(static_cast<unsigned char>(*s++));
    return 0;
}

}  // namespace setup
