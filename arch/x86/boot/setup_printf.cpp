// The setup's formatted print. All arguments are 32 bits wide; there is no floating point and no 64-bit
// conversion.
#include "arch/x86/boot/setup_console.h"

namespace setup {

namespace {

const char digit_table[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

char printf_buffer[PRINTF_BUFFER_SIZE];

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Advances the caller's pointer to the first character that is not a digit.
int read_decimal(const char*& s) {
    int n = 0;
    while (is_digit(*s))
        n = n * 10 + (*s++ - '0');
    return n;
}

// A negative max means no limit. The limit is tested before the byte is read, so a string printed
// with a precision needs no ending zero within it.
int bounded_length(const char* s, int max) {
    int n = 0;
    while ((max < 0 || n < max) && s[n] != 0)
        ++n;
    return n;
}

}  // namespace

// Writes no ending zero and returns the position after the last character. Width serves as a
// budget: sign, prefix and digits are taken off, and the rest is padding. For 255 in base 16 with
// width 8 and the zero, alternate and lower flags, 8 - 2 - 2 leaves 4 zeros: 0x0000ff.
char* format_number(char* out, u32 value, int base, int width, int precision, int flags) {
    // 0x20 is the ASCII lower-case bit; the characters 0 to 9 already contain it, so the OR
    // changes only letters.
    const char lower = (flags & FMT_LOWER) ? 0x20 : 0;
    if (flags & FMT_LEFT)
        flags &= ~FMT_ZERO_PAD;
    const char pad = (flags & FMT_ZERO_PAD) ? '0' : ' ';

    char sign = 0;
    if (flags & FMT_SIGNED) {
        if (static_cast<i32>(value) < 0) {
            sign = '-';
            // Unsigned negation also handles the smallest i32: 0x80000000 maps to itself and
            // prints as 2147483648 after the sign.
            value = 0 - value;
        } else if (flags & FMT_PLUS) {
            sign = '+';
        } else if (flags & FMT_SPACE) {
            sign = ' ';
        }
    }
    if (sign)
        --width;
    if (flags & FMT_ALTERNATE) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            --width;
    }

    // Room for a full u32 in base 2; digits are stored lowest first.
    char digits[32];
    int count = 0;
    if (value == 0) {
        digits[count++] = '0';
    } else {
        while (value != 0) {
            digits[count++] = static_cast<char>(digit_table[value % static_cast<u32>(base)] | lower);
            value /= static_cast<u32>(base);
        }
    }
    // Raising precision to the digit count means a long number is never cut.
    if (precision < count)
        precision = count;
    width -= precision;

    // Spaces go before the sign, zeros after it: -5 in width 4 is "  -5" or "-005". This loop
    // leaves width negative, so the later padding loops then do nothing.
    if (!(flags & (FMT_ZERO_PAD | FMT_LEFT)))
        while (width-- > 0)
            *out++ = ' ';
    if (sign)
        *out++ = sign;
    if (flags & FMT_ALTERNATE) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = static_cast<char>('X' | lower);
        }
    }
    if (!(flags & FMT_LEFT))
        while (width-- > 0)
            *out++ = pad;
    // With 2 digits and precision 4 this writes two zeros.
    while (count < precision--)
        *out++ = '0';
    while (count-- > 0)
        *out++ = digits[count];
    while (width-- > 0)
        *out++ = ' ';
    return out;
}

// The text and its ending zero must fit in buffer, as no size is passed.
int vsprintf(char* buffer, const char* format, va_list args) {
    char* out = buffer;
    for (; *format; ++format) {
        if (*format != '%') {
            *out++ = *format;
            continue;
        }

        int flags = 0;
        // The first step skips the percent sign. A leading 0 is taken as a flag here, so "%08x"
        // yields zero padding and then width 8.
        for (bool more = true; more;) {
            switch (*++format) {
            case '-':
                flags |= FMT_LEFT;
                break;
            case '+':
                flags |= FMT_PLUS;
                break;
            case ' ':
                flags |= FMT_SPACE;
                break;
            case '#':
                flags |= FMT_ALTERNATE;
                break;
            case '0':
                flags |= FMT_ZERO_PAD;
                break;
            default:
                more = false;
            }
        }

        // -1 marks a width that was not given, which the p conversion tests for.
        int width = -1;
        if (is_digit(*format)) {
            width = read_decimal(format);
        } else if (*format == '*') {
            ++format;
            width = va_arg(args, int);
            if (width < 0) {
                width = -width;
                flags |= FMT_LEFT;
            }
        }

        int precision = -1;
        if (*format == '.') {
            ++format;
            if (is_digit(*format)) {
                precision = read_decimal(format);
            } else if (*format == '*') {
                ++format;
                precision = va_arg(args, int);
            } else {
                // A dot without a number means 0, so "%.s" prints nothing.
                precision = 0;
            }
            if (precision < 0)
                precision = 0;
        }

        // Only h has an effect later; l and L are skipped, since arguments are 32 bits wide
        // anyway.
        char qualifier = 0;
        if (*format == 'h' || *format == 'l' || *format == 'L')
            qualifier = *format++;

        int base = 10;
        switch (*format) {
        case 'c':
            // Decrementing first reserves a column for the character: width 3 gives two spaces.
            if (!(flags & FMT_LEFT))
                while (--width > 0)
                    *out++ = ' ';
            *out++ = static_cast<char>(va_arg(args, int));
            while (--width > 0)
                *out++ = ' ';
            continue;
        case 's': {
            const char* s = va_arg(args, const char*);
            int len = bounded_length(s, precision);
            if (!(flags & FMT_LEFT))
                while (len < width--)
                    *out++ = ' ';
            for (int i = 0; i < len; ++i)
                *out++ = *s++;
            while (len < width--)
                *out++ = ' ';
            continue;
        }
        case 'p':
            // Without a width, 0x7c00 prints as 00007C00.
            if (width == -1) {
                width = 8;
                flags |= FMT_ZERO_PAD;
            }
            out = format_number(out, static_cast<u32>(reinterpret_cast<uintptr_t>(va_arg(args, void*))), 16, width,
                                precision, flags);
            continue;
        case 'n':
            *va_arg(args, int*) = static_cast<int>(out - buffer);
            continue;
        case '%':
            *out++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= FMT_LOWER;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= FMT_SIGNED;
            break;
        case 'u':
            break;
        default:
            *out++ = '%';
            // At the end of the format, stepping back makes the loop's increment land on the
            // ending zero again instead of beyond it.
            if (*format)
                *out++ = *format;
            else
                --format;
            continue;
        }

        u32 value = va_arg(args, u32);
        // Cut to 16 bits, 0xffff prints as -1 with "%hd" and as 65535 with "%hu".
        if (qualifier == 'h')
            value = (flags & FMT_SIGNED) ? static_cast<u32>(static_cast<i32>(static_cast<i16>(value)))
                                         : static_cast<u16>(value);
        out = format_number(out, value, base, width, precision, flags);
    }
    *out = 0;
    return static_cast<int>(out - buffer);
}

int sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsprintf(buffer, format, args);
    va_end(args);
    return n;
}

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The buffer is shared by all calls, so each one overwrites the text of the last.
    int n = vsprintf(printf_buffer, format, args);
    va_end(args);
    puts(printf_buffer);
    return n;
}

}  // namespace setup
