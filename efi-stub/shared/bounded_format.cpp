/*
 * Formats text by copying plain characters and handing each directive to convert, which reads
 * flags, width, precision and length in that order and then picks a printing routine. All of them
 * write through one output object that goes on counting after the buffer is full, which is how the
 * full length becomes known. Numbers are turned into digits at the end of a scratch array, then
 * padded. Wide strings are measured first and encoded second, and the two steps must agree on the
 * byte count.
 */
#include "efi-stub/shared/bounded_format.h"

#include "arch/x86/boot/compressed/shared/string.h"

namespace {

// LOWER and WIDE are not flag characters: convert sets them from the conversion letter and the
// length modifier.
enum : u32 {
    LEFT = 1u << 0,
    ZERO_PAD = 1u << 1,
    PLUS = 1u << 2,
    SPACE = 1u << 3,
    ALTERNATE = 1u << 4,
    SIGNED = 1u << 5,
    LOWER = 1u << 6,
    WIDE = 1u << 7,
};

enum class length { none, hh, h, l, ll };

constexpr i32 NO_PRECISION = -1;
constexpr u64 UNBOUNDED_TEXT = 0x7FFFFFFF;

// pos is the length wanted so far, not the bytes stored, and may run past size. Each write must
// therefore be checked against size.
struct output {
    char* buf;
    u64 size;
    u64 pos;

    void byte(char c) {
        if (pos < size)
            buf[pos] = c;
        ++pos;
    }
    // Padding past the end of the buffer is only counted, so a huge width costs no time.
    void repeat(char c, i64 n) {
        for (; n > 0 && pos < size; --n)
            byte(c);
        if (n > 0)
            pos += u64(n);
    }
    // A multi-byte character is stored whole or not at all; when it does not fit, the terminator takes its
    // place so the text never ends inside it.
    void sequence(const u8* bytes, int n) {
        // The strict comparison keeps one byte for the terminator. With size 8 and pos 5, a 3-byte
        // character is not stored: buf[5] becomes NUL and pos moves to 8.
        if (pos + u64(n) < size) {
            for (int i = 0; i < n; ++i)
                buf[pos + u64(i)] = char(bytes[i]);
        } else if (pos < size) {
            buf[pos] = '\0';
        }
        pos += u64(n);
    }
};

// A width or precision: a run of decimal digits (wrapping in 32 bits), '*' for the next int argument, or 0.
i32 read_format_count(const char*& fmt, va_list& args) {
    if (*fmt == '*') {
        ++fmt;
        return va_arg(args, int);
    }
    u32 n = 0;
    while (*fmt >= '0' && *fmt <= '9')
        n = n * 10 + u32(*fmt++ - '0');
    // A run that wraps to a negative value is treated in convert like a negative '*' argument.
    return i32(n);
}

// Four decimal digits of r (below 10000), most significant first, without division.
void write_digit_group(u32 r, char* out) {
    for (int i = 3; i > 0; --i) {
        // 0xCCD / 2^15 is slightly more than 1/10, close enough for exact quotients in this range:
        // 9999 * 3277 >> 15 is 999, which leaves the digit 9.
        u32 q = (r * 0xCCD) >> 15;
        out[i] = char('0' + (r - 10 * q));
        r = q;
    }
    out[0] = char('0' + r);
}

// Splits a running sum into its carry (sum / 10000) and the group below it.
u32 split_digit_group(u32 sum, u32& group) {
    // The multiplier is 2^43 / 10000 rounded up, and the product needs 64 bits. A sum of 25536
    // gives carry 2 and group 5536.
    u32 carry = u32((u64{sum} * 0x346DC5D7) >> 43);
    group = sum - 10000 * carry;
    return carry;
}

// The decimal digits of v without leading zeros, ending at end; returns their count. The value is taken as
// five base-10000 groups computed from its four 16-bit pieces.
int decimal_digits(u64 v, char* end) {
    u32 d0 = u32(v & 0xFFFF), d1 = u32((v >> 16) & 0xFFFF), d2 = u32((v >> 32) & 0xFFFF), d3 = u32(v >> 48);
    u32 groups[5];
    // The factors are the base-10000 groups of the powers of 2^16: 65536 is 6|5536, 2^32 is
    // 42|9496|7296 and 2^48 is 281|4749|7671|0656. The largest sum, 65535 * 13489, still fits in
    // 32 bits.
    u32 carry = split_digit_group(d0 + 5536 * d1 + 7296 * d2 + 656 * d3, groups[0]);
    carry = split_digit_group(carry + 6 * d1 + 9496 * d2 + 7671 * d3, groups[1]);
    carry = split_digit_group(carry + 42 * d2 + 4749 * d3, groups[2]);
    carry = split_digit_group(carry + 281 * d3, groups[3]);
    groups[4] = carry;
    char all[20];
    for (int g = 0; g < 5; ++g)
        write_digit_group(groups[g], all + 16 - 4 * g);
    // Zero has no digits at all here; put_number's default precision of 1 supplies the single '0',
    // and a precision of 0 prints none.
    int first = 0;
    while (first < 20 && all[first] == '0')
        ++first;
    int n = 20 - first;
    for (int i = 0; i < n; ++i)
        end[i - n] = all[first + i];
    return n;
}

int power_of_two_digits(u64 v, int shift, bool lower, char* end) {
    int n = 0;
    for (; v != 0; v >>= shift) {
        // Setting bit 0x20 turns 'A' into 'a' and leaves the digits unchanged, as they already
        // have it.
        char c = "0123456789ABCDEF"[v & ((1u << shift) - 1)];
        *--end = lower ? char(c | 0x20) : c;
        ++n;
    }
    return n;
}

struct directive {
    u32 flags;
    i64 width;
    i32 precision;
    length len;
};

void put_number(output& out, directive d, u64 value, int base, bool pointer) {
    char sign = 0;
    if (d.flags & SIGNED) {
        if (i64(value) < 0) {
            // Negating as unsigned also works for the most negative value, whose magnitude 2^63
            // does not fit in an i64.
            value = 0 - value;
            sign = '-';
        } else if (d.flags & PLUS) {
            sign = '+';
        } else if (d.flags & SPACE) {
            sign = ' ';
        }
    }
    // 22 characters hold the longest case, a 64-bit value in octal.
    char scratch[22];
    char* end = scratch + sizeof scratch;
    int digits = base == 10 ? decimal_digits(value, end)
                            : power_of_two_digits(value, base == 16 ? 4 : 3, (d.flags & LOWER) != 0, end);

    // From here on precision is the number of digits to print, leading zeros included. Pointers
    // default to all 16.
    i64 precision = d.precision >= 0 ? d.precision : (pointer ? 16 : 1);
    if (precision < digits)
        precision = digits;
    const char* prefix = nullptr;
    if (d.flags & ALTERNATE) {
        // Octal gets a leading zero only if the precision does not already bring one: 8 with "%#o"
        // prints 010.
        if (base == 8 && precision == digits)
            ++precision;
        // The prefix takes two columns of the width, so 255 with "%#6x" prints two spaces and then
        // 0xff.
        if (base == 16 && precision > 0) {
            prefix = (d.flags & LOWER) ? "0x" : "0X";
            d.width -= 2;
        }
    }
    i64 sign_columns = sign ? 1 : 0;
    // Zero padding is done by raising the precision, which puts the zeros after the sign: -42 with
    // "%05d" gets precision 4 and prints -0042.
    if ((d.flags & ZERO_PAD) && precision < d.width - sign_columns)
        precision = d.width - sign_columns;

    // This is negative when the number is wider than the field; repeat then does nothing.
    i64 remaining = d.width - sign_columns - precision;
    if (!(d.flags & LEFT))
        out.repeat(' ', remaining);
    if (sign)
        out.byte(sign);
    if (prefix) {
        out.byte(prefix[0]);
        out.byte(prefix[1]);
    }
    out.repeat('0', precision - digits);
    for (char* p = end - digits; p < end; ++p)
        out.byte(*p);
    if (d.flags & LEFT)
        out.repeat(' ', remaining);
}

bool high_surrogate(u32 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool low_surrogate(u32 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The UTF-8 length of the character at s, and how many units it takes.
int utf8_length(const u16* s, int& units) {
    units = 1;
    u32 u = s[0];
    if (u <= 0x7F)
        return 1;
    if (u <= 0x7FF)
        return 2;
    if (high_surrogate(u) && low_surrogate(s[1])) {
        units = 2;
        return 4;
    }
    return 3;
}

// How many UTF-8 bytes of s fit in limit, whole characters only. Nothing past the limit is read: the text
// may end there without a NUL (load options are sized, not terminated).
u64 count_utf16(const u16* s, u64 limit) {
    u64 bytes = 0;
    while (bytes < limit && *s) {
        int units;
        int n = utf8_length(s, units);
        if (u64(n) > limit - bytes)
            break;
        if (high_surrogate(*s) && limit - bytes == 3)
            break;
        bytes += u64(n);
        s += units;
    }
    return bytes;
}

// bytes must come from count_utf16 for the same text. Each step subtracts what utf8_length says,
// so another value could pass zero and wrap.
void emit_utf16(output& out, const u16* s, u64 bytes) {
    while (bytes > 0) {
        int units;
        int n = utf8_length(s, units);
        u32 cp = s[0];
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A lone surrogate becomes
        // U+FFFD, which takes the same 3 bytes that were counted for it.
        if (units == 2)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (u32(s[1]) - 0xDC00);
        else if (high_surrogate(cp) || low_surrogate(cp))
            cp = 0xFFFD;
        s += units;
        bytes -= u64(n);
        if (n == 1) {
            out.byte(char(cp));
            continue;
        }
        static constexpr u8 lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
        u8 seq[4];
        // The bytes are filled from the last to the first, six bits at a time: U+20AC becomes E2
        // 82 AC.
        for (int i = n - 1; i > 0; --i) {
            seq[i] = u8(0x80 | (cp & 0x3F));
            cp >>= 6;
        }
        seq[0] = u8(lead[n] | cp);
        out.sequence(seq, n);
    }
}

void put_text(output& out, const directive& d, const char* s, const u16* wide, u64 length) {
    // length is in bytes, so a width pads by UTF-8 bytes and not by characters.
    i64 remaining = d.width - i64(length);
    if (!(d.flags & LEFT))
        out.repeat(' ', remaining);
    if (wide) {
        emit_utf16(out, wide, length);
    } else {
        for (u64 i = 0; i < length; ++i)
            out.byte(s[i]);
    }
    if (d.flags & LEFT)
        out.repeat(' ', remaining);
}

void put_string(output& out, const directive& d, const void* arg) {
    if (arg && (d.flags & WIDE)) {
        const u16* s = static_cast<const u16*>(arg);
        u64 limit = d.precision >= 0 ? u64(d.precision) : UNBOUNDED_TEXT;
        put_text(out, d, nullptr, s, count_utf16(s, limit));
        return;
    }
    const char* s = static_cast<const char*>(arg);
    // A precision below 6 would cut "(null)" short, so nothing is printed instead. Null wide
    // strings come this way too.
    if (!s)
        s = (d.precision >= 0 && d.precision <= 5) ? "" : "(null)";
    u64 limit = d.precision >= 0 ? u64(d.precision) : UNBOUNDED_TEXT;
    put_text(out, d, s, nullptr, boot::strnlen(s, limit));
}

// Narrow types arrive promoted to int, so the cast back restores their range: 255 with "%hhd"
// prints -1.
u64 signed_argument(length len, va_list& args) {
    switch (len) {
    case length::hh:
        return u64(i64(i8(va_arg(args, int))));
    case length::h:
        return u64(i64(i16(va_arg(args, int))));
    case length::none:
        return u64(i64(va_arg(args, int)));
    default:
        return u64(va_arg(args, i64));
    }
}

u64 unsigned_argument(length len, va_list& args) {
    switch (len) {
    case length::hh:
        return u8(va_arg(args, unsigned));
    case length::h:
        return u16(va_arg(args, unsigned));
    case length::none:
        return va_arg(args, unsigned);
    default:
        return va_arg(args, u64);
    }
}

// Parses and prints one directive after its '%'; false ends the whole formatting.
bool convert(output& out, const char*& fmt, va_list& args) {
    directive d{0, 0, NO_PRECISION, length::none};
    // continue moves on to the next flag character, while anything else leaves the switch and
    // reaches the break that ends the loop.
    for (;; ++fmt) {
        switch (*fmt) {
        case '-':
            d.flags |= LEFT;
            continue;
        case '+':
            d.flags |= PLUS;
            continue;
        case ' ':
            d.flags |= SPACE;
            continue;
        case '#':
            d.flags |= ALTERNATE;
            continue;
        case '0':
            d.flags |= ZERO_PAD;
            continue;
        }
        break;
    }
    d.width = read_format_count(fmt, args);
    // The width is 64 bits wide, so even the smallest int can be negated here.
    if (d.width < 0) {
        d.flags |= LEFT;
        d.width = -d.width;
    }
    if (d.flags & LEFT)
        d.flags &= ~ZERO_PAD;
    // A '.' without digits means precision 0, while a negative '*' counts as no precision and
    // keeps zero padding.
    if (*fmt == '.') {
        ++fmt;
        d.precision = read_format_count(fmt, args);
        if (d.precision < 0)
            d.precision = NO_PRECISION;
        else
            d.flags &= ~ZERO_PAD;
    }
    if (*fmt == 'h') {
        d.len = fmt[1] == 'h' ? length::hh : length::h;
        fmt += d.len == length::hh ? 2 : 1;
    } else if (*fmt == 'l') {
        d.len = fmt[1] == 'l' ? length::ll : length::l;
        fmt += d.len == length::ll ? 2 : 1;
    }
    bool wide = d.len == length::l || d.len == length::ll;

    switch (*fmt++) {
    case 'c':
        // The character becomes a one-unit string so that it shares the UTF-8 path. Its precision
        // is dropped, as it could otherwise suppress the character.
        if (wide) {
            u16 unit[2] = {u16(va_arg(args, int)), 0};
            d.precision = NO_PRECISION;
            d.flags |= WIDE;
            put_string(out, d, unit);
        } else {
            char c = char(va_arg(args, int));
            put_text(out, d, &c, nullptr, 1);
        }
        return true;
    case 's':
        if (wide)
            d.flags |= WIDE;
        put_string(out, d, va_arg(args, const void*));
        return true;
    case 'd':
    case 'i':
        d.flags = (d.flags | SIGNED) & ~ALTERNATE;
        put_number(out, d, signed_argument(d.len, args), 10, false);
        return true;
    case 'u':
        d.flags &= ~ALTERNATE;
        put_number(out, d, unsigned_argument(d.len, args), 10, false);
        return true;
    case 'o':
        put_number(out, d, unsigned_argument(d.len, args), 8, false);
        return true;
    case 'x':
        d.flags |= LOWER;
        put_number(out, d, unsigned_argument(d.len, args), 16, false);
        return true;
    case 'X':
        put_number(out, d, unsigned_argument(d.len, args), 16, false);
        return true;
    case 'p':
        d.flags |= LOWER;
        put_number(out, d, va_arg(args, u64), 16, true);
        return true;
    // The letter has already been consumed, and it may have been the format's final NUL. The
    // caller must stop without reading fmt again.
    default:
        return false;
    }
}

}  // namespace

int bounded_format(char* buf, size_t size, const char* fmt, va_list caller_args) {
    va_list args;
    // The local copy is also needed for the call below: on x86-64 a va_list parameter is a pointer
    // and could not bind to convert's va_list reference.
    va_copy(args, caller_args);
    output out{buf, size, 0};
    while (*fmt) {
        if (*fmt != '%') {
            out.byte(*fmt++);
            continue;
        }
        ++fmt;
        if (*fmt == '%') {
            out.byte(*fmt++);
            continue;
        }
        if (!convert(out, fmt, args))
            break;
    }
    va_end(args);
    // A full buffer has its last byte overwritten by the NUL.
    if (size > 0)
        buf[out.pos < size ? out.pos : size - 1] = '\0';
    // Huge widths can take the length past what an int holds; it is held at the largest int rather than
    // wrapped, so a caller still sees that its buffer was too small.
    return out.pos > 0x7FFFFFFF ? 0x7FFFFFFF : int(out.pos);
}

int bounded_format_v(char* buf, size_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = bounded_format(buf, size, fmt, args);
    va_end(args);
    return n;
}
