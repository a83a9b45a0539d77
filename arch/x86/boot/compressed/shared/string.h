// Memory, string and number primitives of the freestanding image. They live in namespace boot so that host
// tests link them beside the C library; the image also gets the C names the compiler may call (c_names.cpp).
#pragma once

#include "arch/x86/boot/compressed/shared/errors.h"
#include "arch/x86/boot/compressed/shared/types.h"

namespace boot {

void* memset(void* dst, int c, u64 n);
void* memmove(void* dst, const void* src, u64 n);
// Like memmove, but a forward overlap (src < dst < src + n) is reported through boot_warning first.
void* memcpy(void* dst, const void* src, u64 n);
// 0 when the n bytes are equal, 1 when any differs.
int bytes_differ(const void* a, const void* b, u64 n);

int strcmp(const char* a, const char* b);
// -1, 0 or 1, never the byte difference.
int strncmp(const char* a, const char* b, u64 n);
u64 strlen(const char* s);
u64 strnlen(const char* s, u64 max);
const char* strstr(const char* haystack, const char* needle);
const char* strchr(const char* s, int c);

// Unsigned parse; base 0 detects 0x (only when a hex digit follows) and a leading 0 (octal). Wraps
// silently. *end, when given, receives where reading stopped.
u64 text_to_u64(const char* s, const char** end, u32 base);
i64 text_to_s64(const char* s, const char** end, u32 base);
u32 digits_to_u32(const char* s);

// Whole-text parse with overflow detection: 0, ERR_RANGE or ERR_INVALID; *result is written only on 0.
int parse_u64_strict(const char* s, u32 base, u64* result);

}  // namespace boot
