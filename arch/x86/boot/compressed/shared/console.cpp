/*
 * Writes text to a UART and to VGA text memory, as the shared console state directs. Numbers are
 * turned into digits and passed to console_put_text, which sends the whole string to the serial
 * port before it draws on the screen. The screen part loads the cursor from the active
 * boot_params, moves it while drawing and stores it back, so active_boot_params must be set before
 * text is put with a screen configured.
 */
#include "arch/x86/boot/compressed/shared/console.h"

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/shared/cpu.h"
#include "arch/x86/boot/compressed/shared/string.h"

// In initialised data, so that clearing the zero-initialised area does not reset the devices in use.
[[gnu::section(".data")]] console_state console = {};
port_io_table port_io;

void console_use_screen(const screen_info& si) {
    bool mono = si.video_mode == VIDEO_MODE_MONOCHROME;
    console.console_text_buffer = reinterpret_cast<volatile u8*>(mono ? TEXT_BUFFER_MONOCHROME : TEXT_BUFFER_COLOUR);
    console.console_crtc_port = mono ? CRTC_INDEX_MONOCHROME : CRTC_INDEX_COLOUR;
    console.console_cols = si.text_cols;
    console.console_rows = si.text_rows;
}

void serial_put_byte(u8 c) {
    u16 base = static_cast<u16>(console.console_serial_port);
    for (u32 polls = 0; polls < UART_READY_POLLS; ++polls) {
        if (port_io.read8(base + UART_LINE_STATUS) & UART_LSR_TRANSMIT_EMPTY)
            break;
        cpu_relax();
    }
    // Sent whether or not the UART said it was ready: a dead port costs a bounded wait, never a hang.
    port_io.write8(c, base + UART_TRANSMIT);
}

// On an 80 by 25 screen a row is 160 bytes and 3840 bytes move one row towards the start; source
// and destination overlap, hence memmove. Only the character bytes of the last row are blanked, so
// its attribute bytes stay.
void vga_scroll_up() {
    u64 row_bytes = static_cast<u64>(console.console_cols) * 2;
    auto* text = const_cast<u8*>(console.console_text_buffer);
    boot::memmove(text, text + row_bytes, static_cast<u64>(console.console_rows - 1) * row_bytes);
    volatile u8* last_row = console.console_text_buffer + static_cast<u64>(console.console_rows - 1) * row_bytes;
    for (i32 x = 0; x < console.console_cols; ++x)
        last_row[x * 2] = ' ';
}

void console_put_text(const char* s) {
    if (console.console_serial_port != 0) {
        for (const char* p = s; *p != 0; ++p) {
            if (*p == '\n')
                serial_put_byte('\r');
            serial_put_byte(static_cast<u8>(*p));
        }
    }
    if (console.console_rows == 0 || console.console_cols == 0)
        return;

    screen_info& si = active_boot_params->screen_info;
    // A loader may leave a cursor outside the screen; writing there would land outside text memory.
    i32 x = si.cursor_col < console.console_cols ? si.cursor_col : console.console_cols - 1;
    i32 y = si.cursor_row < console.console_rows ? si.cursor_row : console.console_rows - 1;

    // On the last row y stays put and the text moves up instead, so y remains below console_rows.
    auto next_row = [&] {
        if (y + 1 < console.console_rows)
            ++y;
        else
            vga_scroll_up();
    };
    for (const char* p = s; *p != 0; ++p) {
        if (*p == '\n') {
            x = 0;
            next_row();
            continue;
        }
        console.console_text_buffer[(y * console.console_cols + x) * 2] = static_cast<u8>(*p);
        if (++x == console.console_cols) {
            x = 0;
            next_row();
        }
    }
    si.cursor_col = static_cast<u8>(x);
    si.cursor_row = static_cast<u8>(y);

    // The CRTC counts cells, not bytes: row 24, column 0 of an 80-column screen is 1920 (0x780),
    // sent as 0x07 and 0x80. Each index write selects the register that the following data write
    // fills.
    u32 pos = static_cast<u32>(y * console.console_cols + x);
    u16 index = static_cast<u16>(console.console_crtc_port);
    port_io.write8(CRTC_CURSOR_HIGH, index);
    port_io.write8(static_cast<u8>(pos >> 8), index + 1);
    port_io.write8(CRTC_CURSOR_LOW, index);
    port_io.write8(static_cast<u8>(pos), index + 1);
}

void console_put_number(u64 value, u32 base, i32 min_digits) {
    constexpr i32 max_digits = 79;
    if (base < 2)
        base = 2;
    if (base > 16)
        base = 16;
    if (min_digits > max_digits)
        min_digits = max_digits;

    char digits[max_digits + 1];
    char* p = digits + max_digits;
    *p = 0;
    i32 count = 0;
    // Digits are filled in from the end backwards, so 255 in base 16 with min_digits 4 becomes
    // "00ff". The body runs before the test, so 0 still prints one digit.
    do {
        u32 d = static_cast<u32>(value % base);
        value /= base;
        *--p = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        ++count;
    } while ((value != 0 || count < min_digits) && count < max_digits);
    console_put_text(p);
}

void console_put_hex(u64 value) { console_put_number(value, 16, 16); }

void console_put_decimal(u64 value) { console_put_number(value, 10, 1); }
