// What the setup's own build adds to the shared sources: the port table and the console record the console
// and the serial set-up use, the C names the compiler may call, and the string routines the shared sources name.
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/port_io.h"
#include "arch/x86/boot/compressed/shared/string.h"

port_io_table port_io;
console_state console;

extern "C" {

// Four-byte words, then the rest, forwards; the setup never copies onto an overlap.
void* memcpy(void* dst, const void* src, size_t n) {
    u32* dw = static_cast<u32*>(dst);
    const u32* sw = static_cast<const u32*>(src);
    size_t words = n / 4;
    for (size_t i = 0; i < words; ++i)
        dw[i] = sw[i];
    u8* db = reinterpret_cast<u8*>(dw + words);
    const u8* sb = reinterpret_cast<const u8*>(sw + words);
    for (size_t i = 0; i < n % 4; ++i)
        db[i] = sb[i];
    return dst;
}

void* memset(void* dst, int c, size_t n) {
    u8* d = static_cast<u8*>(dst);
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<u8>(c);
    return dst;
}
}

namespace boot {

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 16;
}

}  // namespace

u64 text_to_u64(const char* s, const char** end, u32 base) {
    if (base == 0) {
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16)
            base = 16;
        else if (s[0] == '0')
            base = 8;
        else
            base = 10;
    }
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    u64 value = 0;
    for (int d; (d = digit_value(*s)) < static_cast<int>(base); ++s)
        value = value * base + static_cast<u32>(d);
    if (end)
        *end = s;
    return value;
}

}  // namespace boot
