// The C names the compiler may emit calls to (struct copies and clears), for the image only: host tests keep
// the C library's.
#include "arch/x86/boot/compressed/shared/string.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return boot::memcpy(dst, src, n); }
void* memmove(void* dst, const void* src, size_t n) { return boot::memmove(dst, src, n); }
void* memset(void* dst, int c, size_t n) { return boot::memset(dst, c, n); }
}
