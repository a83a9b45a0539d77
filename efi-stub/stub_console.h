// The stub's console: UTF-8 text to the firmware's ConOut, and the leveled, formatted messages every stub
// step prints. A message format may begin with a level marker: the byte 0x01 and '0'..'7' (a level, shown
// with "EFI stub: " when below stub_options.log_level), or 0x01 and 'c' (a continuation, shown without
// prefix).
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"
#include "efi-stub/shared/efi_types.h"

#define STUB_LEVEL_ERROR   "\0013"
#define STUB_LEVEL_WARNING "\0014"
#define STUB_LEVEL_INFO    "\0016"
#define STUB_CONTINUATION  "\001c"

// Formats (bounded_format) and prints one message. Returns 0 when suppressed, the formatted length (prefix
// not counted) when printed, -1 when the text was cut at 255 bytes.
int efi_log_print(const char* fmt, ...);

// Writes NUL-terminated UTF-8 text, LF as CR LF, in chunks of at most 127 UTF-16 units. A byte that does
// not begin a well-formed character is shown as the character of its own value.
void stub_write_utf8(const char* s);

// Hands one UTF-16 string to ConOut's OutputString.
efi_status stub_write_ucs2(const efi_char16* s);
