// The setup's console: BIOS teletype output mirrored to a UART once the command line named one (the UART base
// is console.console_serial_port, which the serial set-up shared with the decompressor writes), and a small
// formatted print. The names are the C library's, so they live in namespace setup.
#pragma once

#include <cstdarg>

#include "arch/x86/boot/compressed/shared/types.h"

namespace setup {

int putchar(int c);
int puts(const char* s);
int printf(const char* format, ...) [[gnu::format(printf, 1, 2)]];
int sprintf(char* buffer, const char* format, ...) [[gnu::format(printf, 2, 3)]];
int vsprintf(char* buffer, const char* format, va_list args);

// Flag bits of format_number.
inline constexpr int FMT_ZERO_PAD = 1;
inline constexpr int FMT_SIGNED = 2;
inline constexpr int FMT_PLUS = 4;
inline constexpr int FMT_SPACE = 8;
inline constexpr int FMT_LEFT = 16;
inline constexpr int FMT_LOWER = 32;
inline constexpr int FMT_ALTERNATE = 64;

char* format_number(char* out, u32 value, int base, int width, int precision, int flags);

// printf's buffer: it does not fit on the setup's 1 KiB stack, so it lives in the zeroed storage.
inline constexpr int PRINTF_BUFFER_SIZE = 1024;

}  // namespace setup
