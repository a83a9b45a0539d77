/*
 * Writes the report to COM1 by polling, with no interrupts and no buffer of its own, so a line's
 * characters have been handed to the port when the call returns. put_char is the path every
 * character takes; the put_* functions format values on top of it, and the report_* functions wrap
 * those into one prefixed line. serial_init has to run first to set speed and format.
 */
#include "tests/kernel/report.h"

#include "tests/kernel/ports.h"

namespace {

constexpr u16 UART_DATA = 0, UART_INTERRUPT_ENABLE = 1, UART_FIFO_CONTROL = 2, UART_LINE_CONTROL = 3,
              UART_MODEM_CONTROL = 4, UART_LINE_STATUS = 5;
constexpr u8 LINE_CONTROL_DLAB = 0x80, LINE_CONTROL_8N1 = 0x03, LSR_TRANSMIT_EMPTY = 0x20;
constexpr u16 DIVISOR_115200 = 1;
// Bounded so that a missing UART costs time, never the boot.
constexpr u32 TRANSMIT_POLLS = 100000;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

void serial_init() {
    outb(COM1_BASE + UART_INTERRUPT_ENABLE, 0);
    // While DLAB is set, the data and interrupt-enable offsets reach the divisor latch instead, so
    // the divisor must be written before the 8N1 write clears the bit again.
    outb(COM1_BASE + UART_LINE_CONTROL, LINE_CONTROL_DLAB);
    outb(COM1_BASE + UART_DATA, DIVISOR_115200 & 0xff);
    outb(COM1_BASE + UART_INTERRUPT_ENABLE, DIVISOR_115200 >> 8);
    outb(COM1_BASE + UART_LINE_CONTROL, LINE_CONTROL_8N1);
    outb(COM1_BASE + UART_FIFO_CONTROL, 0xc7);
    outb(COM1_BASE + UART_MODEM_CONTROL, 0x03);
}

void put_char(char c) {
    for (u32 i = 0; i < TRANSMIT_POLLS && !(inb(COM1_BASE + UART_LINE_STATUS) & LSR_TRANSMIT_EMPTY); ++i) {}
    outb(COM1_BASE + UART_DATA, static_cast<u8>(c));
}

void put_text(const char* s) {
    while (*s)
        put_char(*s++);
}

void put_hex(u64 value) {
    // Sixteen digits hold any u64. They are produced lowest first and printed backwards; the do
    // loop makes 0 print as 0x0.
    char digits[16];
    int n = 0;
    do {
        digits[n++] = HEX_DIGITS[value & 0xf];
        value >>= 4;
    } while (value);
    put_text("0x");
    while (n)
        put_char(digits[--n]);
}

void put_decimal(u32 value) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n)
        put_char(digits[--n]);
}

void put_escaped(const char* s, u64 n) {
    for (u64 i = 0; i < n && s[i]; ++i) {
        u8 c = static_cast<u8>(s[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            put_char(static_cast<char>(c));
        } else {
            // Escaping keeps a value on its own line: a newline comes out as \x0a.
            put_text("\\x");
            put_char(HEX_DIGITS[c >> 4]);
            put_char(HEX_DIGITS[c & 0xf]);
        }
    }
}

report_key& report_key::append(const char* text) {
    // Keeps one byte for the NUL, so a key is cut at 63 characters.
    while (*text && used_ + 1 < sizeof(buffer_))
        buffer_[used_++] = *text++;
    buffer_[used_] = 0;
    return *this;
}

report_key& report_key::append_decimal(u32 value) {
    char digits[11] = {};
    int n = 10;
    do {
        digits[--n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    return append(digits + n);
}

report_key& report_key::append_hex(u64 value) {
    // Room for "0x", 16 digits and the NUL. Filling from the end leaves digits + n at the first
    // character.
    char digits[19] = {};
    int n = 18;
    do {
        digits[--n] = HEX_DIGITS[value & 0xf];
        value >>= 4;
    } while (value);
    digits[--n] = 'x';
    digits[--n] = '0';
    return append(digits + n);
}

void report_line_start(const char* key) {
    put_text(report_prefix);
    put_char(' ');
    put_text(key);
    put_char('=');
}

void report_line_end() { put_char('\n'); }

void report_hex(const char* key, u64 value) {
    report_line_start(key);
    put_hex(value);
    report_line_end();
}

void report_decimal(const char* key, u32 value) {
    report_line_start(key);
    put_decimal(value);
    report_line_end();
}

void report_text(const char* key, const char* text, u64 max_len) {
    report_line_start(key);
    put_escaped(text, max_len);
    report_line_end();
}

void report_bytes(const char* key, const void* bytes, u64 n) {
    report_line_start(key);
    const u8* p = static_cast<const u8*>(bytes);
    for (u64 i = 0; i < n; ++i) {
        put_char(HEX_DIGITS[p[i] >> 4]);
        put_char(HEX_DIGITS[p[i] & 0xf]);
    }
    report_line_end();
}
