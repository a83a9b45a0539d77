/*
 * Moves, fills, compares and searches bytes and turns text into numbers without a C library.
 * Copies pick their direction from one overlap test, and memcpy leaves the work itself to memmove.
 * The parsers that take a base share digit_value and skip_base_prefix; the loose ones stop at the
 * first character that is no digit, while parse_u64_strict must account for the whole text.
 */
#include "arch/x86/boot/compressed/shared/string.h"

#include "arch/x86/boot/compressed/shared/heap.h"

namespace boot {

// Volatile stores keep the compiler from turning the loops back into a call to memset. Whole aligned words
// between the ragged ends: clearing a large record byte by byte costs more than the work that follows it.
void* memset(void* dst, int c, u64 n) {
    auto* d = static_cast<volatile u8*>(dst);
    const u8 byte = static_cast<u8>(c);
    u64 i = 0;
    // With dst ending in 5 and n = 20, 3 bytes reach the boundary, two words cover 16 and 1 byte
    // is left.
    for (; i < n && (reinterpret_cast<uintptr_t>(d + i) & 7) != 0; ++i)
        d[i] = byte;
    auto* words = reinterpret_cast<volatile u64*>(d + i);
    const u64 pattern = byte * 0x0101010101010101ull;
    for (; n - i >= 8; i += 8)
        *words++ = pattern;
    for (; i < n; ++i)
        d[i] = byte;
    return dst;
}

namespace {

// Tells whether an upward copy would overwrite source bytes before reading them. With src 0x1000
// and n 0x10, dst 0x1008 would (8 < 0x10) and 0x1010 would not; nor would equal pointers.
bool dst_inside_src(const void* dst, const void* src, u64 n) {
    auto d = reinterpret_cast<uintptr_t>(dst);
    auto s = reinterpret_cast<uintptr_t>(src);
    return s < d && d - s < n;
}

// Also serves a dst below an overlapping src: each word is loaded whole before its store, which
// then reaches only source bytes already read. The 8-byte built-in copies allow unaligned
// pointers.
void copy_forward(u8* d, const u8* s, u64 n) {
    u64 words = n / 8;
    for (u64 i = 0; i < words; ++i) {
        u64 w;
        __builtin_memcpy(&w, s + i * 8, 8);
        __builtin_memcpy(d + i * 8, &w, 8);
    }
    for (u64 i = words * 8; i < n; ++i)
        d[i] = s[i];
}

}  // namespace

void* memmove(void* dst, const void* src, u64 n) {
    auto* d = static_cast<u8*>(dst);
    const auto* s = static_cast<const u8*>(src);
    if (dst_inside_src(dst, src, n)) {
        // A volatile store keeps the compiler from turning the loop back into a call to memmove.
        for (u64 i = n; i-- > 0;)
            static_cast<volatile u8*>(d)[i] = s[i];
    } else {
        copy_forward(d, s, n);
    }
    return dst;
}

void* memcpy(void* dst, const void* src, u64 n) {
    if (dst_inside_src(dst, src, n))
        boot_warning("Avoiding potentially unsafe overlapping memcpy()!");
    return memmove(dst, src, n);
}

int bytes_differ(const void* a, const void* b, u64 n) {
    const auto* x = static_cast<const u8*>(a);
    const auto* y = static_cast<const u8*>(b);
    for (u64 i = 0; i < n; ++i)
        if (x[i] != y[i])
            return 1;
    return 0;
}

int strcmp(const char* a, const char* b) {
    const auto* x = reinterpret_cast<const u8*>(a);
    const auto* y = reinterpret_cast<const u8*>(b);
    for (;; ++x, ++y) {
        if (*x != *y)
            return *x - *y;
        if (*x == 0)
            return 0;
    }
}

int strncmp(const char* a, const char* b, u64 n) {
    const auto* x = reinterpret_cast<const u8*>(a);
    const auto* y = reinterpret_cast<const u8*>(b);
    for (u64 i = 0; i < n; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
        if (x[i] == 0)
            return 0;
    }
    return 0;
}

u64 strlen(const char* s) {
    u64 n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

u64 strnlen(const char* s, u64 max) {
    u64 n = 0;
    // The bound is tested first, so s[max] is not read.
    while (n < max && s[n] != 0)
        ++n;
    return n;
}

const char* strstr(const char* haystack, const char* needle) {
    u64 len = strlen(needle);
    if (len == 0)
        return haystack;
    for (const char* p = haystack; *p != 0; ++p)
        if (strncmp(p, needle, len) == 0)
            return p;
    return nullptr;
}

const char* strchr(const char* s, int c) {
    for (;; ++s) {
        // Compared before the end test, so a search for 0 finds the terminator.
        if (*s == static_cast<char>(c))
            return s;
        if (*s == 0)
            return nullptr;
    }
}

namespace {

// The digit's value, or 16 for anything that is not a hex digit.
u32 digit_value(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<u32>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<u32>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<u32>(c - 'A' + 10);
    // No base up to 16 accepts this value, so it ends the digit loops, at the terminator too.
    return 16;
}

bool is_hex_prefix(const char* s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Chooses the base for base 0 and steps over a 0x prefix where one applies.
const char* skip_base_prefix(const char* s, u32* base) {
    if (*base == 0) {
        // "0x1f" selects base 16; "0xg" falls to base 8, where the 0 is read and the x ends the
        // number.
        if (is_hex_prefix(s) && digit_value(s[2]) < 16) {
            *base = 16;
            return s + 2;
        }
        *base = s[0] == '0' ? 8 : 10;
        return s;
    }
    if (*base == 16 && is_hex_prefix(s))
        return s + 2;
    return s;
}

}  // namespace

u64 text_to_u64(const char* s, const char** end, u32 base) {
    s = skip_base_prefix(s, &base);
    u64 value = 0;
    for (u32 d; (d = digit_value(*s)) < base; ++s)
        value = value * base + d;
    if (end != nullptr)
        *end = s;
    return value;
}

i64 text_to_s64(const char* s, const char** end, u32 base) {
    // "-5" parses 5, and 0 - 5 wraps to the bit pattern of -5.
    if (*s == '-')
        return static_cast<i64>(0 - text_to_u64(s + 1, end, base));
    return static_cast<i64>(text_to_u64(s, end, base));
}

u32 digits_to_u32(const char* s) {
    u32 value = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        value = value * 10 + static_cast<u32>(*s - '0');
    return value;
}

int parse_u64_strict(const char* s, u32 base, u64* result) {
    if (*s == '+')
        ++s;
    s = skip_base_prefix(s, &base);
    const char* start = s;
    u64 value = 0;
    bool overflow = false;
    for (u32 d; (d = digit_value(*s)) < base; ++s) {
        // Up to 0x0fffffffffffffff, value * 16 + 15 still fits, so the division is skipped. In
        // base 10, 1844674407370955161 followed by 5 just fits; followed by 6 it exceeds (~0 - 6)
        // / 10 = 1844674407370955160.
        if (value > 0x0fffffffffffffffull && value > (~u64{0} - d) / base)
            overflow = true;
        value = value * base + d;
    }
    // Tested before the trailing text, so a number too large with junk after it gives ERR_RANGE.
    if (overflow)
        return ERR_RANGE;
    if (s == start)
        return ERR_INVALID;
    // A single closing newline is accepted; anything after it is not.
    if (*s == '\n')
        ++s;
    if (*s != 0)
        return ERR_INVALID;
    *result = value;
    return 0;
}

}  // namespace boot
