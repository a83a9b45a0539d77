// The C names the compiler may call for aggregate copies and clears, for the test kernel and the test loader.
#include "arch/x86/boot/compressed/shared/types.h"

extern "C" void* memset(void* dst, int c, size_t n) {
    u8* d = static_cast<u8*>(dst);
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<u8>(c);
    return dst;
}

extern "C" void* memcpy(void* dst, const void* src, size_t n) {
    u8* d = static_cast<u8*>(dst);
    const u8* s = static_cast<const u8*>(src);
    for (size_t i = 0; i < n; ++i)
        d[i] = s[i];
    return dst;
}
