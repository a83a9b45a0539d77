#include <gtest/gtest.h>

#include <array>
#include <string>

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "tests/support/fake_ports.h"

namespace {

constexpr std::uint16_t COM1 = 0x3f8;

// An 80x25 colour text screen in host memory, with every attribute byte set so that tests can see the
// console never touches them.
class EarlyConsole : public ::testing::Test {
  protected:
    static constexpr int cols = 80, rows = 25;
    static constexpr std::uint8_t attribute = 0x1e;

    void SetUp() override {
        active_boot_params = &params_;
        params_ = {};
        params_.screen_info.text_cols = cols;
        params_.screen_info.text_rows = rows;
        console_use_screen(params_.screen_info);
        for (int i = 0; i < cols * rows; ++i) {
            screen_[i * 2] = '.';
            screen_[i * 2 + 1] = attribute;
        }
        // This must follow console_use_screen, which sets the buffer to the fixed address of video
        // memory; in the other order the tests would write there instead of into screen_.
        console.console_text_buffer = screen_.data();
    }
    void TearDown() override {
        // The global would otherwise keep a pointer into screen_, which dies with the fixture, and
        // carry the serial port into the next test.
        console = {};
        active_boot_params = nullptr;
    }

    void place_cursor(int col, int row) {
        params_.screen_info.cursor_col = static_cast<std::uint8_t>(col);
        params_.screen_info.cursor_row = static_cast<std::uint8_t>(row);
    }
    // Each cell is a character byte followed by its attribute byte, hence the doubling: cell (79,
    // 24) is at (24 * 80 + 79) * 2 = 3998.
    char cell(int col, int row) const { return static_cast<char>(screen_[(row * cols + col) * 2]); }
    std::string row_text(int row) const {
        std::string s;
        for (int x = 0; x < cols; ++x)
            s += cell(x, row);
        return s;
    }
    bool attributes_untouched() const {
        for (int i = 0; i < cols * rows; ++i)
            if (screen_[i * 2 + 1] != attribute)
                return false;
        return true;
    }
    int cursor_col() const { return params_.screen_info.cursor_col; }
    int cursor_row() const { return params_.screen_info.cursor_row; }

    // The console takes the cursor position from here and stores the new one back, through
    // active_boot_params.
    boot_params params_;
    std::array<std::uint8_t, cols * rows * 2> screen_{};
    fake_ports ports_;
};

TEST_F(EarlyConsole, SerialSendsCarriageReturnBeforeEachLineFeed) {
    console.console_serial_port = COM1;
    console_put_text("ab\ncd");
    EXPECT_EQ(ports_.written_to(COM1), "ab\r\ncd");
}

TEST_F(EarlyConsole, WholeTextReachesSerialBeforeTheScreen) {
    console.console_serial_port = COM1;
    console_put_text("hi");
    const auto& log = ports_.log();
    ASSERT_GE(log.size(), 2u);
    // log.size() stands for "no CRTC access seen yet", so the loop keeps the first CRTC access but
    // the last serial one.
    std::size_t last_serial = 0, first_crtc = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].port == COM1)
            last_serial = i;
        if (log[i].port == CRTC_INDEX_COLOUR && first_crtc == log.size())
            first_crtc = i;
    }
    EXPECT_LT(last_serial, first_crtc);
}

TEST_F(EarlyConsole, UartWaitIsBoundedAndTheByteIsSentAnyway) {
    console.console_serial_port = COM1;
    ports_.set_value(COM1 + UART_LINE_STATUS, 0x00);  // never ready
    serial_put_byte('x');
    // A port that never reports ready costs exactly UART_READY_POLLS status reads, so a missing or
    // stuck UART cannot hang the boot.
    EXPECT_EQ(ports_.reads_of(COM1 + UART_LINE_STATUS), UART_READY_POLLS);
    EXPECT_EQ(ports_.written_to(COM1), "x");
}

TEST_F(EarlyConsole, UartWaitEndsWhenTheTransmitterEmpties) {
    console.console_serial_port = COM1;
    // The second value has a bit set, but not the transmitter's, so the wait must test that one
    // bit and go on to the third read.
    ports_.queue_values(COM1 + UART_LINE_STATUS, {0x00, 0x01, UART_LSR_TRANSMIT_EMPTY});
    serial_put_byte('y');
    EXPECT_EQ(ports_.reads_of(COM1 + UART_LINE_STATUS), 3u);
    EXPECT_EQ(ports_.log().back(), (port_access{port_access::kind::write8, COM1, 'y'}));
}

TEST_F(EarlyConsole, WritesCharactersAtTheCursorAndMovesIt) {
    place_cursor(3, 2);
    console_put_text("ok\nnext");
    EXPECT_EQ(cell(3, 2), 'o');
    EXPECT_EQ(cell(4, 2), 'k');
    // The line feed also returns to column 0, so "next" fills columns 0 to 3 of row 3, and the dot
    // after it shows that nothing beyond the text was written.
    EXPECT_EQ(row_text(3).substr(0, 5), "next.");
    EXPECT_EQ(cursor_col(), 4);
    EXPECT_EQ(cursor_row(), 3);
    EXPECT_TRUE(attributes_untouched());
}

TEST_F(EarlyConsole, LastCellWritesScrollsOnceAndLeavesTheCursorAtTheLastRowStart) {
    place_cursor(79, 24);
    console_put_text("Z");
    // Z goes into (79, 24), the cursor runs off the end of the screen, and the scroll carries Z up
    // to row 23 and blanks row 24.
    EXPECT_EQ(cell(79, 23), 'Z');
    EXPECT_EQ(row_text(24), std::string(80, ' '));
    EXPECT_EQ(cursor_col(), 0);
    EXPECT_EQ(cursor_row(), 24);
    EXPECT_TRUE(attributes_untouched());
}

TEST_F(EarlyConsole, LineFeedOnTheLastRowScrollsAndBlanksIt) {
    place_cursor(0, 24);
    console_put_text("bottom\n");
    EXPECT_EQ(row_text(23).substr(0, 7), "bottom.");
    EXPECT_EQ(row_text(24), std::string(80, ' '));
    EXPECT_EQ(row_text(0), std::string(80, '.'));
    EXPECT_TRUE(attributes_untouched());
}

TEST_F(EarlyConsole, MovesTheHardwareCursorThroughTheCrtc) {
    place_cursor(0, 3);
    console_put_text("");  // an empty text still places the cursor
    // The position counts cells, not bytes: 240, sent as high byte 0x00 and low byte 0xf0.
    // Comparing the whole log also fixes the order, since each index write selects the register
    // for the data write after it.
    const std::uint16_t pos = 3 * 80;
    const std::vector<port_access> expected = {
        {port_access::kind::write8, CRTC_INDEX_COLOUR, CRTC_CURSOR_HIGH},
        {port_access::kind::write8, CRTC_INDEX_COLOUR + 1, pos >> 8},
        {port_access::kind::write8, CRTC_INDEX_COLOUR, CRTC_CURSOR_LOW},
        {port_access::kind::write8, CRTC_INDEX_COLOUR + 1, pos & 0xff},
    };
    EXPECT_EQ(ports_.log(), expected);
}

TEST_F(EarlyConsole, NoScreenGeometryMeansSerialOnlyAndNoCursorChange) {
    console.console_serial_port = COM1;
    // Zero rows switches off the screen part altogether: the text still goes to serial, but
    // neither the cursor fields nor the CRTC are touched.
    console.console_rows = 0;
    place_cursor(5, 5);
    console_put_text("quiet");
    EXPECT_EQ(ports_.written_to(COM1), "quiet");
    EXPECT_EQ(cursor_col(), 5);
    EXPECT_EQ(cursor_row(), 5);
    EXPECT_EQ(ports_.written_to(CRTC_INDEX_COLOUR), "");
}

TEST_F(EarlyConsole, CursorOutsideTheScreenIsClamped) {
    // Column 200 is held to 79 and row 90 to 24, so the x is treated like a character printed in
    // the last cell.
    place_cursor(200, 90);
    console_put_text("x");
    EXPECT_EQ(cell(79, 24), ' ');  // written at the last cell, then scrolled up a row
    EXPECT_EQ(cell(79, 23), 'x');
    EXPECT_EQ(cursor_col(), 0);
    EXPECT_EQ(cursor_row(), 24);
}

TEST_F(EarlyConsole, NumbersInBases) {
    console.console_serial_port = COM1;
    // The digits field is a minimum, padded with zeros: 5 in base 2 with 8 digits gives 00000101,
    // while 0 digits still prints one. In base 16, 35 is 2 * 16 + 3, hence "23".
    struct {
        std::uint64_t value;
        std::uint32_t base;
        std::int32_t digits;
        std::string text;
    } cases[] = {
        {255, 10, 1, "255"},
        {0, 16, 4, "0000"},
        {0, 10, 0, "0"},
        {0xdeadbeef, 16, 1, "deadbeef"},
        {5, 2, 8, "00000101"},
        {~0ull, 10, 1, "18446744073709551615"},
        {~0ull, 2, 1, std::string(64, '1')},
        {35, 36, 1, "23"},  // base above 16 is held to 16
        {9, 0, 1, "1001"},  // base below 2 is held to 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The log builds up over the cases, so without this each comparison would also see the
        // earlier numbers.
        ports_.clear_log();
        console_put_number(c.value, c.base, c.digits);
        EXPECT_EQ(ports_.written_to(COM1), c.text) << c.value << " base " << c.base;
    }
}

TEST_F(EarlyConsole, HexIsAlwaysSixteenDigits) {
    console.console_serial_port = COM1;
    console_put_hex(0x1234);
    EXPECT_EQ(ports_.written_to(COM1), "0000000000001234");
}

TEST_F(EarlyConsole, DigitCountIsHeldToTheBuffer) {
    console.console_serial_port = COM1;
    console_put_number(7, 10, 500);
    // A request for 500 digits yields 79 characters, 78 zeros and the 7.
    EXPECT_EQ(ports_.written_to(COM1), std::string(78, '0') + "7");
}

// Runs without the fixture, whose SetUp replaces the buffer address under test. The addresses are
// compared but never written through, because on the host no video memory lies there.
TEST(EarlyConsoleScreen, MonochromeModeUsesItsOwnMemoryAndCrtc) {
    struct {
        std::uint8_t mode;
        std::uintptr_t buffer;
        std::uint32_t crtc;
    } cases[] = {
        {7, TEXT_BUFFER_MONOCHROME, CRTC_INDEX_MONOCHROME},
        {3, TEXT_BUFFER_COLOUR, CRTC_INDEX_COLOUR},
        {0, TEXT_BUFFER_COLOUR, CRTC_INDEX_COLOUR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "video mode " << int(c.mode));
        screen_info si{};
        si.video_mode = c.mode;
        si.text_cols = 80;
        si.text_rows = 50;
        console_use_screen(si);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(console.console_text_buffer), c.buffer);
        EXPECT_EQ(console.console_crtc_port, c.crtc);
        EXPECT_EQ(console.console_cols, 80);
        EXPECT_EQ(console.console_rows, 50);
    }
    console = {};
}

}  // namespace
