/*
 * Checks the boot code's own memory, string and number-parsing routines, called through the boot
 * namespace so that they are not mixed up with the host library's. The memory tests work on small
 * arrays with known contents and compare whole arrays, so stray writes outside the requested range
 * show up too; where ranges overlap, std::memmove supplies the expected result. The parsing tests
 * run tables of text, base and expected result. The memcpy tests also need a serial port on the
 * global console, since its overlap warning is read back from there.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <string>

#include "arch/x86/boot/compressed/shared/string.h"
#include "tests/support/fake_ports.h"
#include "arch/x86/boot/compressed/shared/console.h"

namespace {

std::array<std::uint8_t, 32> counting() {
    std::array<std::uint8_t, 32> a;
    std::iota(a.begin(), a.end(), 0);
    return a;
}

TEST(Memmove, OverlapsInBothDirectionsWithoutSmearing) {
    // The shifts lie on both sides of the 8-byte word size. With 10 bytes starting at index 10,
    // they reach from index 1 to 28 and stay inside the 32-byte array, and even a shift of 9
    // overlaps by one byte.
    for (int shift : {1, -1, 7, -7, 9, -9}) {
        SCOPED_TRACE(testing::Message() << "shift " << shift);
        auto buf = counting();
        auto want = counting();
        std::uint8_t* src = buf.data() + 10;
        std::memmove(want.data() + 10 + shift, want.data() + 10, 10);
        EXPECT_EQ(boot::memmove(src + shift, src, 10), src + shift);
        EXPECT_EQ(buf, want);
    }
}

TEST(Memmove, CopiesEveryLengthAroundTheWordSize) {
    for (std::uint64_t n = 0; n <= 20; ++n) {
        // Destination and source start at different offsets, so dst[i] must equal src[i + 2]. The
        // copied values start at 3, so they cannot be mistaken for the zero fill around them.
        std::array<std::uint8_t, 24> dst{};
        auto src = counting();
        boot::memmove(dst.data() + 1, src.data() + 3, n);
        for (std::uint64_t i = 0; i < dst.size(); ++i)
            EXPECT_EQ(dst[i], i >= 1 && i < 1 + n ? src[i + 2] : 0) << "n " << n << " byte " << i;
    }
}

class Memcpy : public ::testing::Test {
  protected:
    void SetUp() override { console.console_serial_port = 0x3f8; }
    void TearDown() override { console = {}; }
    fake_ports ports_;
};

TEST_F(Memcpy, ForwardOverlapWarnsOnceAndCopiesLikeMemmove) {
    auto buf = counting();
    auto want = counting();
    std::memmove(want.data() + 4, want.data(), 16);
    // The destination starts 4 bytes into the 16-byte source, where a plain forward copy would
    // overwrite bytes before reading them.
    boot::memcpy(buf.data() + 4, buf.data(), 16);
    EXPECT_EQ(buf, want);
    EXPECT_EQ(ports_.written_to(0x3f8), "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");
}

TEST_F(Memcpy, AdjacentOrBackwardCopiesAreSilent) {
    auto buf = counting();
    // The distance equals the length, so the ranges touch without overlapping. In the next call
    // they do overlap, but with the destination below the source, which draws no warning.
    boot::memcpy(buf.data() + 16, buf.data(), 16);
    boot::memcpy(buf.data(), buf.data() + 4, 16);
    EXPECT_EQ(ports_.written_to(0x3f8), "");
}

TEST(Memset, StoresTheLowByte) {
    std::array<std::uint8_t, 8> buf{};
    EXPECT_EQ(boot::memset(buf.data() + 1, 0x1ab, 6), buf.data() + 1);
    // The value is cut to its low byte, 0x1ab to 0xab, and the zero at either end shows that the
    // fill kept to its 6 bytes.
    EXPECT_EQ(buf, (std::array<std::uint8_t, 8>{0, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0}));
}

TEST(Memset, FillsExactlyTheRangeWhateverItsAlignment) {
    for (std::size_t offset = 0; offset < 9; ++offset) {
        for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 40}) {
            SCOPED_TRACE("offset " + std::to_string(offset) + ", length " + std::to_string(n));
            // The alignment makes offset the true misalignment, so offsets 0 to 8 cover each
            // position within a word and the start of the next. The furthest fill ends at 48 of 64
            // bytes.
            alignas(8) std::array<std::uint8_t, 64> buf{};
            boot::memset(buf.data() + offset, 0x5c, n);
            for (std::size_t i = 0; i < buf.size(); ++i)
                ASSERT_EQ(buf[i], i >= offset && i < offset + n ? 0x5c : 0) << "byte " << i;
        }
    }
}

// The result says whether the bytes differ, not which is greater, so it cannot be used for
// sorting.
TEST(BytesDiffer, IsZeroOrOneWithoutOrdering) {
    EXPECT_EQ(boot::bytes_differ("abc", "abc", 3), 0);
    EXPECT_EQ(boot::bytes_differ("abc", "abd", 3), 1);
    EXPECT_EQ(boot::bytes_differ("abd", "abc", 3), 1);
    EXPECT_EQ(boot::bytes_differ("abc", "abd", 2), 0);
}

TEST(Strings, CompareAndMeasure) {
    // strcmp returns the difference of the first unequal bytes, here the terminator minus 'b', 0 -
    // 98. strncmp returns just -1, 0 or 1: "az" against "ab" gives 1, not 24.
    EXPECT_EQ(boot::strcmp("a", "ab"), -98);
    EXPECT_EQ(boot::strcmp("b", "a"), 1);
    EXPECT_EQ(boot::strcmp("same", "same"), 0);
    EXPECT_EQ(boot::strcmp("\xff", "a"), 0xff - 'a');  // bytes compare unsigned
    EXPECT_EQ(boot::strncmp("ab", "ac", 0), 0);
    EXPECT_EQ(boot::strncmp("ab", "ac", 1), 0);
    EXPECT_EQ(boot::strncmp("ab", "ac", 2), -1);
    EXPECT_EQ(boot::strncmp("az", "ab", 2), 1);
    EXPECT_EQ(boot::strncmp("a", "a", 100), 0);
    EXPECT_EQ(boot::strncmp("\x80", "a", 1), 1);
    EXPECT_EQ(boot::strlen(""), 0u);
    EXPECT_EQ(boot::strlen("four"), 4u);
    EXPECT_EQ(boot::strnlen("four", 0), 0u);
    EXPECT_EQ(boot::strnlen("four", 2), 2u);
    EXPECT_EQ(boot::strnlen("four", 9), 4u);
}

TEST(Strings, Search) {
    const char* hay = "console=ttyS0";
    EXPECT_EQ(boot::strstr(hay, ""), hay);
    EXPECT_EQ(boot::strstr("", "a"), nullptr);
    EXPECT_EQ(boot::strstr(hay, "ttyS"), hay + 8);
    EXPECT_EQ(boot::strstr(hay, "ttyS1"), nullptr);
    EXPECT_EQ(boot::strchr(hay, '='), hay + 7);
    // Searching for 0 finds the terminator, at index 13 of this 13-character text.
    EXPECT_EQ(boot::strchr(hay, 0), hay + 13);
    EXPECT_EQ(boot::strchr(hay, 'q'), nullptr);
}

TEST(TextToU64, BaseDetectionAndWhereReadingStops) {
    // Base 0 picks 16 only if a hex digit follows the 0x; otherwise "0x" is read as octal 0 and
    // reading stops at the x. An explicit base 16 skips the prefix regardless, so it stops at 2.
    // In "019" the 0 selects octal, and the 9 ends the number at value 1.
    struct {
        const char* text;
        std::uint32_t base;
        std::uint64_t value;
        int stop;
    } cases[] = {
        {"0x1f", 0, 31, 4}, {"0X1F", 0, 31, 4},
        {"017", 0, 15, 3},  {"0x", 0, 0, 1},
        {"0xg", 0, 0, 1},   {"12ab", 0, 12, 2},
        {"", 0, 0, 0},      {"0x", 16, 0, 2},
        {"0xzz", 16, 0, 2}, {"ff", 16, 255, 2},
        {"019", 0, 1, 2},   {"109", 8, 8, 2},
        {"-1", 10, 0, 0},   {" 1", 10, 0, 0},
        {"0", 0, 0, 1},     {"18446744073709551616", 10, 0, 20},  // wraps silently
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " base " << c.base);
        const char* end = nullptr;
        EXPECT_EQ(boot::text_to_u64(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.stop);
        EXPECT_EQ(boot::text_to_u64(c.text, nullptr, c.base), c.value);
    }
}

TEST(TextToS64, LeadingMinusNegates) {
    EXPECT_EQ(boot::text_to_s64("-5", nullptr, 10), -5);
    EXPECT_EQ(boot::text_to_s64("5", nullptr, 10), 5);
    EXPECT_EQ(boot::text_to_s64("-0x10", nullptr, 0), -16);
    // The magnitude, 2 to the 63rd, is one more than a signed 64-bit value can hold, so it has to
    // be read as unsigned before it is negated.
    EXPECT_EQ(boot::text_to_s64("-9223372036854775808", nullptr, 10), INT64_MIN);
}

TEST(DigitsToU32, LeadingDecimalDigitsModulo2To32) {
    EXPECT_EQ(boot::digits_to_u32("123abc"), 123u);
    EXPECT_EQ(boot::digits_to_u32("x1"), 0u);
    // 4294967297 is 2 to the 32nd plus 1, which leaves 1.
    EXPECT_EQ(boot::digits_to_u32("4294967297"), 1u);
}

TEST(ParseU64Strict, WholeTextWithOverflowDetection) {
    // Unlike text_to_u64, this parser accepts nothing after the number except one newline, and
    // needs at least one digit after an optional plus sign or prefix.
    struct {
        const char* text;
        std::uint32_t base;
        int result;
        std::uint64_t value;
    } cases[] = {
        {"18446744073709551615", 0, 0, UINT64_MAX},
        {"18446744073709551616", 0, ERR_RANGE, 0},
        {"99999999999999999999999", 10, ERR_RANGE, 0},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX},
        {"0x10000000000000000", 0, ERR_RANGE, 0},
        {"", 0, ERR_INVALID, 0},
        {"+", 0, ERR_INVALID, 0},
        {"12\n", 0, 0, 12},
        {"12\n\n", 0, ERR_INVALID, 0},
        {"12 ", 0, ERR_INVALID, 0},
        {"+7", 0, 0, 7},
        {"0x", 16, ERR_INVALID, 0},
        {"010", 0, 0, 8},
        {"99999999999999999999x", 10, ERR_RANGE, 0},  // overflow outranks trailing junk
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " base " << c.base);
        // A marker that no case expects as its value: finding it unchanged after an error proves
        // that the parser stores a result on success alone.
        std::uint64_t value = 0xabad1dea;
        EXPECT_EQ(boot::parse_u64_strict(c.text, c.base, &value), c.result) << c.text;
        EXPECT_EQ(value, c.result == 0 ? c.value : 0xabad1dea) << c.text;
    }
}

}  // namespace
