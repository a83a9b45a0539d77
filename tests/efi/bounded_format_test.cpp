#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "efi-stub/shared/bounded_format.h"

namespace {

struct formatted {
    std::string text;  // the buffer up to its terminator, or the whole result for NUL-bearing output
    int result;
};

// Formats into 512 bytes and returns text and result together. The buffer is filled with a
// non-zero byte first, so the terminator found afterwards must have been written by the formatter.
template <class... A>
formatted format(const char* fmt, A... args) {
    char buf[512];
    std::memset(buf, 0x7E, sizeof buf);
    int n = bounded_format_v(buf, sizeof buf, fmt, args...);
    // When the result fits, the length comes from it, so a NUL inside the output is kept. When the
    // output was cut, the result exceeds what is in the buffer and strlen finds the end instead.
    size_t length = n >= 0 && size_t(n) < sizeof buf ? size_t(n) : std::strlen(buf);
    return {std::string(buf, length), n};
}

TEST(BoundedFormat, EdgeCases) {
    // Static, so that the lambdas in the table can use these arrays without capturing them. In
    // UTF-8 the first takes 1 + 3 bytes and the second 1 + 2 + 3.
    static const char16_t a_euro[] = u"a\u20ac";
    static const char16_t a_e_euro[] = u"a\u00e9\u20ac";
    // Some expected values come from narrowing: %hhd of 200 is 200 - 256 = -56, and %hu of 0x12345
    // keeps 0x2345, which is 9029. Precision counts UTF-8 bytes for wide strings: with 5, "a" and
    // the two-byte character use 3, and the three-byte euro sign no longer fits. An unsupported
    // conversion ends the output there, and the result counts just what came before it.
    struct {
        const char* name;
        // Wrapped in a function because each row passes its own argument types to the variadic
        // helper.
        std::function<formatted()> run;
        std::string text;
        // In the row with two widths of 2147483647, the true length would overflow an int, so the
        // result stays at 0x7FFFFFFF while the buffer holds 511 spaces and a terminator.
        int result;
    } cases[] = {
        {"percent after a width ends the output", [] { return format("ab%5%cd"); }, "ab", 2},
        {"z modifier ends the output", [] { return format("x%zu", size_t{1}); }, "x", 1},
        {"n ends the output", [] { return format("x%ny"); }, "x", 1},
        {"floating point ends the output", [] { return format("x%fy"); }, "x", 1},
        {"a lone percent at the end", [] { return format("x%"); }, "x", 1},
        {"double percent", [] { return format("%%"); }, "%", 1},
        {"zero", [] { return format("%d", 0); }, "0", 1},
        {"zero with precision 0", [] { return format("%.0d", 0); }, "", 0},
        {"plus and precision 0 on zero", [] { return format("%+.0d", 0); }, "+", 1},
        {"alternate hex of zero", [] { return format("%#x", 0); }, "0x0", 3},
        {"alternate octal of zero", [] { return format("%#o", 0); }, "0", 1},
        {"alternate octal of eight", [] { return format("%#o", 8); }, "010", 3},
        {"alternate zero-padded hex", [] { return format("%#010x", 0x1234); }, "0x00001234", 10},
        {"zero-padded negative", [] { return format("%05d", -42); }, "-0042", 5},
        {"left-justify drops zero-pad", [] { return format("%-05d|", 7); }, "7    |", 6},
        {"plus on unsigned", [] { return format("%+u", 5u); }, "5", 1},
        {"pointer", [] { return format("%p", reinterpret_cast<void*>(0x1234)); }, "0000000000001234", 16},
        {"alternate pointer", [] { return format("%#p", reinterpret_cast<void*>(0xab)); }, "0x00000000000000ab", 18},
        {"hh signed", [] { return format("%hhd", 200); }, "-56", 3},
        {"hh unsigned", [] { return format("%hhu", 0x1FF); }, "255", 3},
        {"h unsigned", [] { return format("%hu", 0x12345); }, "9029", 4},
        {"null string", [] { return format("%s", static_cast<char*>(nullptr)); }, "(null)", 6},
        {"null string, precision 3", [] { return format("%.3s", static_cast<char*>(nullptr)); }, "", 0},
        {"null string, precision 10", [] { return format("%.10s", static_cast<char*>(nullptr)); }, "(null)", 6},
        {"null wide string", [] { return format("%ls", static_cast<char16_t*>(nullptr)); }, "(null)", 6},
        {"wide surrogate char", [] { return format("%lc", 0xD800); }, "\xEF\xBF\xBD", 3},
        {"wide char 0", [] { return format("[%lc]", 0); }, "[]", 2},
        {"wide char e-acute, width 4", [] { return format("%4lc", 0xE9); }, "  \xC3\xA9", 4},
        {"negative star width", [] { return format("%*d|", -6, 1); }, "1     |", 7},
        {"negative star precision means none", [] { return format("%.*d", -1, 0); }, "0", 1},
        {"largest 64-bit decimal", [] { return format("%llu", ~0ull); }, "18446744073709551615", 20},
        {"most negative 64-bit", [] { return format("%lld", -0x7FFFFFFFFFFFFFFFll - 1); }, "-9223372036854775808", 20},
        {"precision limits wide bytes", [] { return format("%.*ls", 5, a_e_euro); }, "a\xC3\xA9", 3},
        {"wide string a-euro", [] { return format("%ls", a_euro); }, "a\xE2\x82\xAC", 4},
        {"width counts wide bytes", [] { return format("%-6ls|", a_euro); }, "a\xE2\x82\xAC  |", 7},
        {"length past the largest int is held there", [] { return format("%2147483647d%2147483647d", 1, 2); },
         std::string(511, ' '), 0x7FFFFFFF},
        {"unknown conversion after text", [] { return format("ok %d %y %d", 1, 2); }, "ok 1 ", 5},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        formatted f = c.run();
        EXPECT_EQ(f.text, c.text);
        EXPECT_EQ(f.result, c.result);
    }
}

TEST(BoundedFormat, NarrowCharZeroIsOneCountedNulByte) {
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(bounded_format_v(buf, sizeof buf, "a%cb", 0), 3);
    // Compared as raw bytes, terminator included, because a string comparison would stop at the
    // embedded NUL.
    EXPECT_EQ(std::memcmp(buf, "a\0b\0", 4), 0);
}

TEST(BoundedFormat, SizeZeroWritesNothing) {
    char buf[4] = {'q', 'q', 'q', 'q'};
    // The result is still the full length, so a caller can measure the output with size 0 before
    // providing a buffer.
    EXPECT_EQ(bounded_format_v(buf, 0, "%s", "hello"), 5);
    EXPECT_EQ(std::string(buf, 4), "qqqq");
}

TEST(BoundedFormat, MultiByteCharacterNeverReachesTheLastByte) {
    static const char16_t a_euro[] = u"a\u20ac";
    char buf[6];
    std::memset(buf, 'q', sizeof buf);
    // The text needs 4 bytes plus a terminator, one more than the size given. The euro sign would
    // have to fill bytes 1 to 3, leaving no place for the terminator, so it is dropped whole.
    EXPECT_EQ(bounded_format_v(buf, 4, "%ls", a_euro), 4);
    EXPECT_EQ(buf[0], 'a');
    // Two terminators are required: one directly after the text that was kept, and one in the last
    // byte of the given size.
    EXPECT_EQ(buf[1], '\0');
    EXPECT_EQ(buf[3], '\0');
    EXPECT_EQ(std::string(buf + 4, 2), "qq");
}

TEST(BoundedFormat, CallersArgumentListIsLeftWhereItWas) {
    // Formats twice from a single va_list without restarting it. This works because bounded_format
    // leaves the caller's list unadvanced, unlike vsnprintf, after which the list may not be read
    // again; if it did advance, the second pass would read past the arguments.
    auto twice = [](const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        char a[32], b[32];
        bounded_format(a, sizeof a, fmt, args);
        bounded_format(b, sizeof b, fmt, args);
        va_end(args);
        return std::string(a) + "|" + b;
    };
    EXPECT_EQ(twice("%d-%s", 12, "x"), "12-x|12-x");
}

TEST(BoundedFormat, Utf16Surrogates) {
    struct {
        const char* name;
        std::u16string text;
        // The limit is in UTF-8 bytes. A valid pair takes 4, and U+FFFD, which stands in for a
        // lone surrogate, takes 3. A high surrogate is still dropped with just 3 bytes of room,
        // even when it turns out to be alone, whereas a lone low one is written.
        int precision;  // -1: none
        std::string utf8;
    } cases[] = {
        {"pair", u"\xD83D\xDE00", -1, "\xF0\x9F\x98\x80"},
        {"lone high", u"\xD83D", -1, "\xEF\xBF\xBD"},
        {"lone low", u"\xDE00", -1, "\xEF\xBF\xBD"},
        {"high then text", u"\xD83Dx", -1, "\xEF\xBF\xBDx"},
        {"two highs", u"\xD83D\xD83D", -1, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"low then high then low", u"\xDE00\xD83D\xDE00", -1, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"pair with 3 bytes of room", u"\xD83D\xDE00", 3, ""},
        {"pair with 4 bytes of room", u"\xD83D\xDE00", 4, "\xF0\x9F\x98\x80"},
        {"lone high with exactly 3 bytes of room", u"\xD83D", 3, ""},
        {"lone high with 4 bytes of room", u"\xD83D", 4, "\xEF\xBF\xBD"},
        {"lone low with exactly 3 bytes of room", u"\xDE00", 3, "\xEF\xBF\xBD"},
        {"ascii, two-byte and three-byte", u"A\u00e9\u20ac", -1, "A\xC3\xA9\xE2\x82\xAC"},
        {"U+07FF and U+0800", u"\u07ff\u0800", -1, "\xDF\xBF\xE0\xA0\x80"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        formatted f = c.precision < 0 ? format("%ls", c.text.c_str()) : format("%.*ls", c.precision, c.text.c_str());
        EXPECT_EQ(f.text, c.utf8);
        // The result counts UTF-8 bytes, not UTF-16 units: a pair is two units and gives 4.
        EXPECT_EQ(f.result, int(c.utf8.size()));
    }
}

// The byte offsets at which a UTF-8 text may be cut without splitting a character.
std::vector<size_t> boundaries(const std::string& s) {
    std::vector<size_t> out;
    // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character. The
    // end of the text counts as a cut too: "a" followed by a euro sign gives 0, 1 and 4.
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || (u8(s[i]) & 0xC0) != 0x80)
            out.push_back(i);
    return out;
}

TEST(BoundedFormat, EveryBufferSizeGivesAWholeCharacterPrefixAndATerminator) {
    // Mixes characters of one to four UTF-8 bytes with a lone surrogate, 16 bytes in all. The
    // complete output is 35 bytes, so size 36 is the first that holds it with its terminator.
    static const char16_t wide[] = u"x\u00e9y\u20ac\xD83D\xDE00z\xD800!";
    const char* fmt = "[%5d|%-3s|%ls|%#x]";
    formatted full = format(fmt, -42, "ab", wide, 0xbeef);
    std::vector<size_t> cuts = boundaries(full.text);
    constexpr size_t GUARD = 16;
    // Going two past the text length covers the first size that fits and one with a byte to spare.
    for (size_t size = 0; size <= full.text.size() + 2; ++size) {
        // The guard bytes belong to the vector, so a write beyond the given size lands in valid
        // memory and is reported by the check below.
        std::vector<char> buf(size + GUARD, '\x55');
        int n = bounded_format_v(buf.data(), size, fmt, -42, "ab", wide, 0xbeef);
        EXPECT_EQ(n, full.result) << size;
        for (size_t g = size; g < size + GUARD; ++g)
            ASSERT_EQ(buf[g], '\x55') << "guard byte " << g - size << " written at size " << size;
        if (size == 0)
            continue;
        // Finds the largest cut that leaves a byte for the terminator; cuts ascend, so the last
        // match wins. At size 14 the limit is 13, but the two-byte character occupies offsets 12
        // and 13, so 12 is expected.
        size_t expected = 0;
        for (size_t c : cuts)
            if (c <= size - 1)
                expected = c;
        EXPECT_EQ(std::string(buf.data(), std::strlen(buf.data())), full.text.substr(0, expected)) << size;
        // With truncated output this is the last byte of the buffer, which must be NUL even if
        // dropping a character ended the text earlier. Otherwise it is the byte right after the
        // text.
        EXPECT_EQ(buf[std::min(size - 1, size_t(n))], '\0') << size;
    }
}

// Formats where this formatter and the C library agree by rule: integers of every width with every flag the
// C library defines for them, 8-bit strings and characters with width and precision.
TEST(BoundedFormat, AgreesWithTheCLibraryOnTheCommonSubset) {
    // The fixed seed makes the sequence repeatable, so a failing round fails again on the next
    // run.
    std::mt19937_64 rng(20240601);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    // Values around changes in digit count and around the limits of the 8-, 16-, 32- and 64-bit
    // types, where a conversion is most likely to be off by one.
    const u64 edges[] = {0,
                         1,
                         7,
                         8,
                         9,
                         10,
                         99,
                         100,
                         127,
                         128,
                         255,
                         256,
                         9999,
                         10000,
                         65535,
                         65536,
                         99999999,
                         100000000,
                         0x7FFFFFFF,
                         0x80000000,
                         0xFFFFFFFF,
                         0x100000000,
                         9999999999999999999ull,
                         10000000000000000000ull,
                         0x7FFFFFFFFFFFFFFF,
                         0x8000000000000000,
                         ~0ull};
    const char* strings[] = {"", "a", "hello", "0123456789abcdef"};
    int compared = 0;
    for (int round = 0; round < 40000; ++round) {
        const char conversions[] = "diuoxXcs";
        char conv = conversions[pick(8)];
        bool integer = conv != 'c' && conv != 's';
        std::string fmt = pick(3) == 0 ? "<" : "";
        fmt += '%';
        for (char flag : std::string("-+ #0")) {
            if (pick(3) != 0)
                continue;
            // The flag filters keep to combinations the C standard defines; outside them
            // snprintf's output would be no reference. Characters and strings take just '-', the
            // sign flags need d or i, and '#' needs o, x or X.
            if (!integer && flag != '-')
                continue;
            if ((flag == '+' || flag == ' ') && conv != 'd' && conv != 'i')
                continue;
            if (flag == '#' && conv != 'o' && conv != 'x' && conv != 'X')
                continue;
            fmt += flag;
        }
        int star_width = 0, star_precision = 0;
        bool uses_star_width = false, uses_star_precision = false;
        switch (pick(3)) {
        case 1:
            fmt += std::to_string(pick(25));
            break;
        case 2:
            fmt += '*';
            uses_star_width = true;
            // Ranges from -25 to 24. A negative width passed through '*' means left-justified with
            // the absolute value.
            star_width = int(pick(50)) - 25;
            break;
        }
        // C leaves a precision on %c undefined, so none is generated for it.
        if (conv != 'c') {
            switch (pick(4)) {
            case 1:
                fmt += "." + std::to_string(pick(25));
                break;
            case 2:
                // A point without digits means precision 0, which is different from having no
                // precision.
                fmt += ".";
                break;
            case 3:
                fmt += ".*";
                uses_star_precision = true;
                // Ranges from -5 to 24; a negative precision argument counts as if none had been
                // given.
                star_precision = int(pick(30)) - 5;
                break;
            }
        }
        int modifier = integer ? int(pick(5)) : 0;
        const char* modifiers[] = {"", "hh", "h", "l", "ll"};
        fmt += modifiers[modifier];
        fmt += conv;
        if (pick(3) == 0)
            fmt += ">";

        // Half of the values are edge cases. The others are shifted right by 0 to 63 bits, so
        // short numbers turn up as well as long ones.
        u64 value = pick(2) ? edges[pick(std::size(edges))] : rng() >> pick(64);
        // The zero test looks at the value after narrowing by the length modifier: 0x100 with hh
        // is 0 as a byte, so it becomes 0x101 and prints as 0x1.
        if (fmt.find('#') != std::string::npos && (conv == 'x' || conv == 'X')) {
            // The one integer rule that differs: "%#x" of 0 prints "0x0" here, "0" in the C library.
            if ((modifier == 0 && u32(value) == 0) || (modifier == 1 && u8(value) == 0) ||
                (modifier == 2 && u16(value) == 0) || value == 0)
                value |= 1;
        }
        const char* text = strings[pick(std::size(strings))];

        // Makes the same call on either formatter. Star arguments must precede the value, width
        // before precision, and the number passed must match the format, hence the four call
        // shapes.
        auto run = [&](auto formatter, char* buf, size_t size) -> int {
            auto with = [&](auto v) {
                if (uses_star_width && uses_star_precision)
                    return formatter(buf, size, fmt.c_str(), star_width, star_precision, v);
                if (uses_star_width)
                    return formatter(buf, size, fmt.c_str(), star_width, v);
                if (uses_star_precision)
                    return formatter(buf, size, fmt.c_str(), star_precision, v);
                return formatter(buf, size, fmt.c_str(), v);
            };
            if (conv == 's')
                return with(text);
            // Maps to 32 through 126, the printable ASCII characters, so no NUL or byte above 127
            // comes up here.
            if (conv == 'c')
                return with(int(u8(value % 95 + 32)));
            // Both l and ll get a long long, which matches %ld just where long is 64 bits wide.
            if (modifier >= 3)
                return with(static_cast<long long>(value));
            // Variadic arguments narrower than int are promoted to int anyway; with h and hh the
            // formatter does the narrowing itself.
            return with(static_cast<int>(value));
        };
        char ours[256], theirs[256];
        // Equal filling lets the memcmp cover all 256 bytes: the text, the terminator and
        // everything behind it that must remain untouched.
        std::memset(ours, 1, sizeof ours);
        std::memset(theirs, 1, sizeof theirs);
        // One round in four uses a size from 0 to 39, which brings in truncation and the size that
        // permits no write at all.
        size_t size = pick(4) == 0 ? pick(40) : sizeof ours;
        int a = run([](auto... x) { return bounded_format_v(x...); }, ours, size);
        int b = run([](auto... x) { return std::snprintf(x...); }, theirs, size);
        ASSERT_EQ(a, b) << fmt << " value " << value << " size " << size;
        ASSERT_EQ(std::memcmp(ours, theirs, sizeof ours), 0) << fmt << " value " << value << " size " << size;
        ++compared;
    }
    EXPECT_EQ(compared, 40000);
}

}  // namespace
