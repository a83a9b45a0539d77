#include "arch/x86/boot/compressed/shared/early_serial.h"

#include "arch/x86/boot/compressed/shared/boot_cmdline.h"
#include "arch/x86/boot/compressed/shared/boot_records.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/string.h"

namespace {

constexpr int EARLYPRINTK_VALUE_SIZE = 32;
constexpr int CONSOLE_VALUE_SIZE = 64;

// Register addresses wrap in the 16-bit port space; formed unsigned, so no base can overflow an int.
u16 uart_register(int port, u16 offset) { return static_cast<u16>(static_cast<u32>(port) + offset); }

// A base the text names must be a port at all: a larger number is as malformed as no number.
bool is_port(u64 given) { return given <= IO_PORT_MAX; }

// True when s begins with prefix; never reads past the end of s.
bool starts_with(const char* s, const char* prefix) {
    for (; *prefix != 0; ++s, ++prefix)
        if (*s != *prefix)
            return false;
    return true;
}

// The port and speed of an "earlyprintk" value: "serial" (optionally ",0x<port>"), "ttyS<n>", and a speed
// after them. Sets the UART up when the value names a port.
void serial_from_earlyprintk(const char* value) {
    int port = 0;
    int pos = 0;
    bool port_written_out = false;  // "serial,0x...": the port is given and "ttyS" is not looked for
    if (starts_with(value, "serial")) {
        port = SERIAL_PORT_BASES.first;
        pos = 6;
        if (value[6] == ',') {
            pos = 7;
            if (value[7] == '0' && value[8] == 'x') {
                port_written_out = true;
                const char* end;
                u64 given = boot::text_to_u64(value + 7, &end, 16);
                if (given != 0 && end != value + 9) {
                    if (!is_port(given))
                        return;
                    port = static_cast<int>(given);
                    pos = static_cast<int>(end - value);
                }
            }
        }
    } else if (value[0] == ',') {
        pos = 1;
    }

    if (!port_written_out && starts_with(value + pos, "ttyS")) {
        pos += 4;
        port = value[pos] == '1' ? SERIAL_PORT_BASES.second : SERIAL_PORT_BASES.first;
        if (value[pos] != 0)
            ++pos;
    }

    if (value[pos] == ',')
        ++pos;
    const char* end;
    int baud = static_cast<int>(boot::text_to_u64(value + pos, &end, 0));
    if (baud == 0 || end == value + pos)
        baud = UART_DEFAULT_BAUD;

    if (port != 0)
        uart_setup(port, baud);
}

// The speed the UART runs at now, from its divisor latch; a latch that reads 0 gives the default speed
// rather than a division by zero.
int current_uart_baud(int port) {
    u16 lcr = uart_register(port, UART_LINE_CONTROL);
    u8 c = port_io.read8(lcr);
    port_io.write8(c | UART_LCR_DIVISOR_LATCH, lcr);
    u32 low = port_io.read8(uart_register(port, UART_DIVISOR_LOW));
    u32 high = port_io.read8(uart_register(port, UART_DIVISOR_HIGH));
    port_io.write8(c, lcr);
    u32 divisor = high << 8 | low;
    if (divisor == 0)
        return UART_DEFAULT_BAUD;
    return static_cast<int>(static_cast<u32>(UART_CLOCK_BAUD) / divisor);
}

// A "console" value "uart8250,io,<port>[,<speed>]" or "uart,io,<port>[,<speed>]"; without a speed the
// UART keeps the one it has.
void serial_from_console_option(const char* value) {
    const char* rest;
    if (starts_with(value, "uart8250,io,"))
        rest = value + 12;
    else if (starts_with(value, "uart,io,"))
        rest = value + 8;
    else
        return;

    const char* end;
    u64 given = boot::text_to_u64(rest, &end, 0);
    if (given == 0 || !is_port(given))
        return;
    int port = static_cast<int>(given);
    int baud;
    if (*end == ',')
        baud = static_cast<int>(boot::text_to_u64(end + 1, &end, 0));
    else
        baud = current_uart_baud(port);
    uart_setup(port, baud);
}

}  // namespace

void uart_setup(int port, int baud) {
    // A speed of 0 ("console=uart,io,0x3f8,0" or a non-number after the comma) must not reach the division.
    if (baud == 0)
        baud = UART_DEFAULT_BAUD;

    u16 lcr = uart_register(port, UART_LINE_CONTROL);
    port_io.write8(UART_LCR_8N1, lcr);
    port_io.write8(0x00, uart_register(port, UART_INTERRUPT_ENABLE));
    port_io.write8(0x00, uart_register(port, UART_FIFO_CONTROL));
    port_io.write8(UART_MCR_DTR_RTS, uart_register(port, UART_MODEM_CONTROL));

    int divisor = UART_CLOCK_BAUD / baud;
    u8 c = port_io.read8(lcr);
    port_io.write8(c | UART_LCR_DIVISOR_LATCH, lcr);
    port_io.write8(static_cast<u8>(divisor), uart_register(port, UART_DIVISOR_LOW));
    port_io.write8(static_cast<u8>(divisor >> 8), uart_register(port, UART_DIVISOR_HIGH));
    port_io.write8(c & ~UART_LCR_DIVISOR_LATCH, lcr);

    console.console_serial_port = port;
}

void serial_console_from_cmdline() {
    char value[CONSOLE_VALUE_SIZE];
    if (boot_cmdline_value("earlyprintk", value, EARLYPRINTK_VALUE_SIZE) > 0)
        serial_from_earlyprintk(value);
    // A port from "earlyprintk" takes precedence over "console".
    if (console.console_serial_port != 0)
        return;
    if (boot_cmdline_value("console", value, CONSOLE_VALUE_SIZE) > 0)
        serial_from_console_option(value);
}
