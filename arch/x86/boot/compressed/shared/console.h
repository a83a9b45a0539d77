// Early console: every byte goes to the configured UART, then to the VGA text screen when its geometry is
// known. The cursor lives in the active boot_params' screen_info, so the kernel proper carries on where the
// image stopped. Nothing is configured on the UEFI road, where all of this is silent.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_records.h"
#include "arch/x86/boot/compressed/shared/port_io.h"

// Where the console's output goes; all zero (silent) until set up, so a test starts over with console = {}.
struct console_state {
    i32 console_cols;         // 0: no screen output
    i32 console_rows;         // 0: no screen output
    i32 console_serial_port;  // UART base; 0: no serial output
    volatile u8* console_text_buffer;
    u32 console_crtc_port;  // CRTC index port; the data port is one above
};
extern console_state console;

inline constexpr uintptr_t TEXT_BUFFER_COLOUR = 0xb8000;
inline constexpr uintptr_t TEXT_BUFFER_MONOCHROME = 0xb0000;
inline constexpr u16 CRTC_INDEX_COLOUR = 0x3d4;
inline constexpr u16 CRTC_INDEX_MONOCHROME = 0x3b4;
inline constexpr u8 CRTC_CURSOR_HIGH = 14;
inline constexpr u8 CRTC_CURSOR_LOW = 15;

inline constexpr u16 UART_TRANSMIT = 0;
inline constexpr u16 UART_LINE_STATUS = 5;
inline constexpr u8 UART_LSR_TRANSMIT_EMPTY = 0x20;
inline constexpr u32 UART_READY_POLLS = 65535;

// Takes the screen geometry, text memory and CRTC port from the mode the loader left.
void console_use_screen(const screen_info& si);

void console_put_text(const char* s);
// Lower-case digits, zero-padded to at least min_digits; base is held to 2..16 and min_digits to 0..79.
void console_put_number(u64 value, u32 base, i32 min_digits);
void console_put_hex(u64 value);  // exactly 16 hex digits
void console_put_decimal(u64 value);
void serial_put_byte(u8 c);
void vga_scroll_up();
