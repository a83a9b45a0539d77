/*
 * Checks the setup's text formatter and its console output on the host. The formatter tests
 * compare the rendered text and the returned length with fixed expectations. The console tests
 * send text through puts, printf and putchar, then read back what the scripted BIOS and the fake
 * serial ports received.
 */
#include <string>

#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/setup_console.h"
#include "tests/realmode/realmode_test.h"

namespace {

template <typename... Args>
std::string format(const char* f, Args... args) {
    char buffer[256];
    // The expansion and its terminator must fit the 256 bytes; the returned count leaves the
    // terminator out.
    int n = setup::sprintf(buffer, f, args...);
    EXPECT_EQ(n, static_cast<int>(std::string(buffer).size())) << f;
    return buffer;
}

TEST(SetupPrintf, ConversionsFlagsWidthAndPrecision) {
    EXPECT_EQ(format("%03X", 0xab), "0AB");
    // The # prefix stays on a zero value, giving 0x0 and 00 where standard C prints a plain 0.
    EXPECT_EQ(format("%#x", 0), "0x0");
    EXPECT_EQ(format("%#o", 0), "00");
    EXPECT_EQ(format("%#X", 0x1f), "0X1F");
    EXPECT_EQ(format("%-4d|", 5), "5   |");
    EXPECT_EQ(format("%+d", 7), "+7");
    EXPECT_EQ(format("% d", -7), "-7");
    EXPECT_EQ(format("% d", 7), " 7");
    EXPECT_EQ(format("%d", -2147483647 - 1), "-2147483648");
    EXPECT_EQ(format("%u", 0xffffffffu), "4294967295");
    EXPECT_EQ(format("%o", 8), "10");
    EXPECT_EQ(format("%5.3d", 7), "  007");
    // A negative width taken from the arguments means left-justify: -4 pads "1" on the right to
    // four columns.
    EXPECT_EQ(format("%*d", -4, 1), "1   ");
    EXPECT_EQ(format("%.*s", 2, "abc"), "ab");
    EXPECT_EQ(format("%p", reinterpret_cast<void*>(0x1234)), "00001234");
    EXPECT_EQ(format("%.2s", "abc"), "ab");
    EXPECT_EQ(format("%-5s|", "ab"), "ab   |");
    EXPECT_EQ(format("%5c", 'x'), "    x");
    EXPECT_EQ(format("%-3c|", 'x'), "x  |");
    // The h modifier keeps the low 16 bits: 0x18000 becomes 0x8000, which is -32768 signed and
    // 32768 unsigned.
    EXPECT_EQ(format("%hd", 0x18000), "-32768");
    EXPECT_EQ(format("%hu", 0x18000), "32768");
    EXPECT_EQ(format("%lx", 0xbeef), "beef");
    // An unknown conversion and a lone percent sign at the end are copied out unchanged.
    EXPECT_EQ(format("%q"), "%q");
    EXPECT_EQ(format("100%"), "100%");
    EXPECT_EQ(format("%%d"), "%d");
    EXPECT_EQ(format("%c %03X %4dx%-7s %-6s", '0', 0xf00, 80, "25", "VGA"), "0 F00   80x25      VGA   ");
}

TEST(SetupPrintf, NStoresTheCountSoFar) {
    char buffer[32];
    int at = -1;
    setup::sprintf(buffer, "abc%nde", &at);
    EXPECT_EQ(at, 3);
    EXPECT_STREQ(buffer, "abcde");
}

using SetupConsole = realmode_test;

TEST_F(SetupConsole, LineFeedReachesScreenAndUartAsCrLf) {
    console.console_serial_port = 0x3f8;
    // The line status register sits at the port base + 5; bit 5 set means the transmitter can take
    // a byte.
    ports.set_value(0x3fd, 0x20);
    setup::puts("a\nb");
    EXPECT_EQ(bios.teletype(), "a\r\nb");
    EXPECT_EQ(ports.written_to(0x3f8), "a\r\nb");
    // Teletype on page 0 in colour 7, one character at a time.
    const bios_register_block& in = bios.calls().front().in;
    EXPECT_EQ(in.bx(), 0x0007);
    EXPECT_EQ(in.cx(), 1);
    EXPECT_FALSE(bios.calls().front().wants_output);
}

TEST_F(SetupConsole, NoUartBeforeOneIsConfigured) {
    setup::printf("%d\n", 42);
    EXPECT_EQ(bios.teletype(), "42\r\n");
    // The log must hold no status reads either, not just no writes.
    EXPECT_TRUE(ports.log().empty());
}

TEST_F(SetupConsole, AStuckUartGetsTheByteAfterThePollLimit) {
    console.console_serial_port = 0x2f8;
    // The ready bit never comes up, so the poll limit alone ends the wait and the byte is still
    // sent.
    ports.set_value(0x2fd, 0x00);
    setup::putchar('x');
    EXPECT_EQ(ports.reads_of(0x2fd), UART_READY_POLLS);
    EXPECT_EQ(ports.written_to(0x2f8), "x");
}

}  // namespace
