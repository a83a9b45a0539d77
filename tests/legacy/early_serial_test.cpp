/*
 * Checks how the early serial console is chosen from the command line and how its UART is
 * programmed. A test puts a line into a boot record, lets serial_console_from_cmdline parse it,
 * then looks at the port stored in console and at the registers kept by uart_bank, which stands in
 * for the port functions while it exists. The exact order of accesses is checked apart, against
 * the log of fake_ports.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/early_serial.h"
#include "tests/support/fake_ports.h"

namespace {

// 8250 UARTs as far as the set-up sees them: line control with its divisor-latch bit routing offsets 0 and
// 1 to the divisor, the other control registers, and a transmitter that is always ready.
class uart_bank {
  public:
    // Interrupt enable and FIFO control start at 0xff, so finding 0 there later shows that the
    // set-up wrote them. touched is set by byte writes only, not by reads.
    struct uart {
        std::uint8_t lcr = 0, dll = 0, dlm = 0, ier = 0xff, fcr = 0xff, mcr = 0;
        bool touched = false;
        // The speed is 115200 divided by this, so a divisor of 12 means 9600.
        unsigned divisor() const { return unsigned{dlm} << 8 | dll; }
    };

    // The port functions are plain pointers without an object argument, so they reach the bank
    // through current_. Only one bank can therefore be active at a time. The old table is put back
    // on destruction.
    uart_bank() {
        current_ = this;
        saved_ = port_io;
        port_io = {read8, write8, write16};
    }
    ~uart_bank() {
        port_io = saved_;
        current_ = nullptr;
    }
    // Looking up a new base creates a UART with the starting values, which lets a test preset
    // registers before the set-up runs.
    uart& at(std::uint16_t base) { return uarts_[base]; }
    bool touched(std::uint16_t base) const { return uarts_.count(base) != 0 && uarts_.at(base).touched; }

  private:
    // Every UART sits on an 8-port boundary.
    static uart& owner(std::uint16_t port) { return current_->uarts_[port & ~7]; }
    static bool latch(const uart& u) { return u.lcr & 0x80; }

    static std::uint8_t read8(std::uint16_t port) {
        uart& u = owner(port);
        switch (port & 7) {
        case 0:
            return latch(u) ? u.dll : 0;
        case 1:
            return latch(u) ? u.dlm : u.ier;
        case 3:
            return u.lcr;
        case 5:
            // Line status with the transmitter-empty bit set, so code that waits for it before
            // sending goes on at once.
            return 0x20;
        default:
            return 0;
        }
    }
    static void write8(std::uint8_t value, std::uint16_t port) {
        uart& u = owner(port);
        u.touched = true;
        switch (port & 7) {
        case 0:
            // With the latch closed this is a character being sent, which is dropped; it must not
            // change the divisor.
            if (latch(u))
                u.dll = value;
            break;
        case 1:
            (latch(u) ? u.dlm : u.ier) = value;
            break;
        case 2:
            u.fcr = value;
            break;
        case 3:
            u.lcr = value;
            break;
        case 4:
            u.mcr = value;
            break;
        }
    }
    static void write16(std::uint16_t, std::uint16_t) {}

    static uart_bank* current_;
    port_io_table saved_{};
    std::map<std::uint16_t, uart> uarts_;
};
uart_bank* uart_bank::current_;

class SerialSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        bp_ = {};
        active_boot_params = &bp_;
        console = {};
    }
    void TearDown() override {
        console = {};
        active_boot_params = nullptr;
    }
    // The record holds only an address, so the text is kept in line_ for as long as the fixture
    // lives. The address is split into the two 32-bit halves the record has for it.
    void use_line(const std::string& text) {
        line_ = text;
        auto address = reinterpret_cast<std::uint64_t>(line_.c_str());
        bp_.hdr.cmdline_addr_lo = static_cast<std::uint32_t>(address);
        bp_.cmdline_addr_hi = static_cast<std::uint32_t>(address >> 32);
    }

    boot_params bp_;
    std::string line_;
};

struct serial_case {
    const char* line;
    std::uint16_t port;  // 0: no serial console
    unsigned divisor;
};

void PrintTo(const serial_case& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class SerialGrammar : public SerialSetup, public ::testing::WithParamInterface<serial_case> {};

TEST_P(SerialGrammar, ProgramsTheNamedUartAtTheNamedSpeed) {
    const serial_case& c = GetParam();
    // The bank must exist before the set-up runs, or the port accesses would not reach it.
    uart_bank bank;
    use_line(c.line);
    serial_console_from_cmdline();

    EXPECT_EQ(console.console_serial_port, c.port);
    if (c.port == 0) {
        EXPECT_FALSE(bank.touched(0x3f8));
        EXPECT_FALSE(bank.touched(0x2f8));
        return;
    }
    const auto& uart = bank.at(c.port);
    EXPECT_EQ(uart.divisor(), c.divisor);
    // 8 data bits, no parity, one stop bit. The clear top bit also shows that the divisor latch
    // was closed again.
    EXPECT_EQ(uart.lcr, 0x03);
    EXPECT_EQ(uart.ier, 0x00);
    EXPECT_EQ(uart.fcr, 0x00);
    EXPECT_EQ(uart.mcr, 0x03);
}

// earlyprintk comes first and console= is used only when it yields no port, as with vga or a port
// out of range. Unknown parts fall back to 0x3f8 and 9600: ttyS2 gives 0x3f8, and speed 0 gives
// divisor 12. For 38400 the divisor is 115200 / 38400 = 3. Cut to 16 bits, 0x1000003f8 would turn
// into 0x3f8, which is why it must be refused.
INSTANTIATE_TEST_SUITE_P(
    Options, SerialGrammar,
    ::testing::Values(
        serial_case{"earlyprintk=serial", 0x3f8, 12}, serial_case{"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        serial_case{"earlyprintk=ttyS1", 0x2f8, 12}, serial_case{"earlyprintk=ttyS2", 0x3f8, 12},
        serial_case{"earlyprintk=ttyS", 0x3f8, 12}, serial_case{"earlyprintk=,ttyS1", 0x2f8, 12},
        serial_case{"earlyprintk=serial,0x2e8,57600", 0x2e8, 2}, serial_case{"earlyprintk=serial,0x", 0x3f8, 12},
        serial_case{"earlyprintk=serial,0x2e8,0", 0x2e8, 12}, serial_case{"earlyprintk=serial,115200", 0x3f8, 1},
        serial_case{"earlyprintk=serial19200", 0x3f8, 6},
        serial_case{"earlyprintk=serial earlyprintk=ttyS1", 0x2f8, 12},
        serial_case{"earlyprintk=vga console=uart8250,io,0x3f8,38400", 0x3f8, 3},
        serial_case{"earlyprintk=ttyS0 console=uart,io,0x2f8", 0x3f8, 12},
        serial_case{"console=uart,io,1016,19200", 0x3f8, 6}, serial_case{"console=uart8250,io,0x2f8,0", 0x2f8, 12},
        serial_case{"console=uart,io,0x2f8,fast", 0x2f8, 12}, serial_case{"console=uart,io,0", 0, 0},
        serial_case{"console=ttyS0", 0, 0}, serial_case{"console=uart8250,mmio,0x3f8", 0, 0},
        serial_case{"earlyprintk=vga", 0, 0}, serial_case{"earlyprintk=", 0, 0}, serial_case{"quiet", 0, 0},
        // A port beyond the 16-bit port space names no UART, however the number would narrow.
        serial_case{"earlyprintk=serial,0x7ffffffe", 0, 0}, serial_case{"earlyprintk=serial,0x1000003f8", 0, 0},
        serial_case{"earlyprintk=serial,0x10000,9600 console=uart,io,0x2f8,115200", 0x2f8, 1},
        serial_case{"console=uart,io,0x7fffffff,9600", 0, 0}, serial_case{"console=uart8250,io,65536", 0, 0},
        serial_case{"console=uart,io,0xfff8,9600", 0xfff8, 12}));

TEST_F(SerialSetup, ConsoleWithoutASpeedKeepsTheDivisorTheUartHas) {
    uart_bank bank;
    bank.at(0x3f8).lcr = 0x03;
    bank.at(0x3f8).dll = 6;
    // The leading 0 makes the number octal: 01770 is 1016, or 0x3f8. The preset divisor 6 stands
    // for 19200 and has to survive.
    use_line("console=uart8250,io,01770");
    serial_console_from_cmdline();
    EXPECT_EQ(console.console_serial_port, 0x3f8);
    EXPECT_EQ(bank.at(0x3f8).divisor(), 6u);
    EXPECT_EQ(bank.at(0x3f8).lcr, 0x03);
}

TEST_F(SerialSetup, ConsoleWithoutASpeedAndADivisorOfZeroFallsBackTo9600) {
    uart_bank bank;  // the latch reads 0, as on some hardware
    use_line("console=uart,io,0x3f8");
    serial_console_from_cmdline();
    EXPECT_EQ(console.console_serial_port, 0x3f8);
    EXPECT_EQ(bank.at(0x3f8).divisor(), 12u);
}

TEST_F(SerialSetup, NoCommandLineSetsNothingUp) {
    uart_bank bank;
    // SetUp cleared the record, so both halves of the line's address are 0.
    serial_console_from_cmdline();
    EXPECT_EQ(console.console_serial_port, 0);
    EXPECT_FALSE(bank.touched(0x3f8));
}

TEST_F(SerialSetup, UartSetupWritesTheRegistersInOrder) {
    fake_ports ports;
    ports.set_value(0x2fb, 0x03);
    uart_setup(0x2f8, 57600);
    // Interrupts are switched off at 0x2f9 before the latch opens, because that port then becomes
    // the divisor's high byte. The read of line control returns the preset 0x03, and 0x83 is that
    // value with the latch bit added. 115200 / 57600 = 2 goes in low byte first, and the last
    // write closes the latch.
    std::vector<port_access> expected = {
        {port_access::kind::write8, 0x2fb, 0x03}, {port_access::kind::write8, 0x2f9, 0x00},
        {port_access::kind::write8, 0x2fa, 0x00}, {port_access::kind::write8, 0x2fc, 0x03},
        {port_access::kind::read8, 0x2fb, 0x03},  {port_access::kind::write8, 0x2fb, 0x83},
        {port_access::kind::write8, 0x2f8, 0x02}, {port_access::kind::write8, 0x2f9, 0x00},
        {port_access::kind::write8, 0x2fb, 0x03},
    };
    EXPECT_EQ(ports.log(), expected);
    EXPECT_EQ(console.console_serial_port, 0x2f8);
}

TEST_F(SerialSetup, AZeroSpeedNeverReachesTheDivision) {
    uart_bank bank;
    uart_setup(0x3f8, 0);
    // Speed 0 is treated as 9600, hence 12.
    EXPECT_EQ(bank.at(0x3f8).divisor(), 12u);
}

}  // namespace
