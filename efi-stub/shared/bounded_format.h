// The system's formatted print: printf-style conversions (c d i o u x X p s, flags - + space # 0, width,
// precision, hh h l ll) into a caller's buffer that is never overrun. UTF-16 strings ("%ls", "%lc") are
// converted to UTF-8 and never cut inside a character. Uses no 64-bit division, keeps no state.
#pragma once

#include <stdarg.h>

#include "arch/x86/boot/compressed/shared/types.h"

// Formats into buf (at most size - 1 bytes and a NUL; nothing at all when size is 0) and returns the length
// the whole output has, so a result of size or more means the text was cut. An unsupported conversion ends
// the output where it stands. A length beyond the largest int is reported as that int. The caller's
// argument list is left where it was.
int bounded_format(char* buf, size_t size, const char* fmt, va_list args);
int bounded_format_v(char* buf, size_t size, const char* fmt, ...);
