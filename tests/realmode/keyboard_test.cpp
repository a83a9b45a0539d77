/*
 * Runs the setup's key reading, key flushing and cursor query against a scripted BIOS. The fixture
 * serves the key calls from one queue and the clock call from a read counter, so time passes only
 * when the code under test looks at the clock. Tests fill the queue or install a cursor answer,
 * call the setup, then check the result, the counter or the boot parameters.
 */
#include <deque>

#include "arch/x86/boot/keyboard.h"
#include "arch/x86/boot/setup.h"
#include "tests/realmode/realmode_test.h"

namespace {

// A keyboard with queued keys and a clock whose seconds byte advances every `ticks_per_second` reads.
class Keyboard : public realmode_test {
  protected:
    Keyboard() {
        bios.on_ah(BIOS_KEYBOARD, 0x01, [this](bios_register_block& r) {
            // The zero flag means no key is waiting; asking leaves the key in the queue.
            r.eflags = keys.empty() ? (r.eflags | EFLAGS_ZERO) : (r.eflags & ~EFLAGS_ZERO);
        });
        bios.on_ah(BIOS_KEYBOARD, 0x00, [this](bios_register_block& r) {
            r.set_ax(keys.empty() ? 0 : keys.front());
            if (!keys.empty())
                keys.pop_front();
        });
        bios.on_ah(BIOS_CLOCK, 0x02, [this](bios_register_block& r) {
            ++clock_reads;
            // Seconds travel in DH, hence the shift: reads 1 and 2 give 0, read 3 gives 1.
            r.set_dx(static_cast<u16>((clock_reads / ticks_per_second) % 60) << 8);
        });
    }
    std::deque<u16> keys;
    int clock_reads = 0;
    int ticks_per_second = 3;
};

TEST_F(Keyboard, AWaitingKeyIsReturnedAtOnce) {
    // Scan code 0x1c, character 0x0d: only the low byte is returned.
    keys = {0x1c0d};
    EXPECT_EQ(read_key_timeout(), 13);
    EXPECT_EQ(clock_reads, 1);
}

TEST_F(Keyboard, TimeoutEndsAtThe30thChangeOfTheSecondsByte) {
    EXPECT_EQ(read_key_timeout(), 0);
    // The seconds byte reads 0 at first and changes every third read: the 30th change is seen on read 90.
    EXPECT_EQ(clock_reads, 30 * ticks_per_second);
}

TEST_F(Keyboard, KeysWithoutACharacterReadAs0AndFlushEmptiesTheQueue) {
    keys = {0x4800, 0x1e61, 0x3920};
    EXPECT_EQ(read_key(), 0);
    flush_keys();
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(key_waiting(), 0);
}

TEST_F(Keyboard, CursorStateAndTheNoCursorFlag) {
    struct {
        u16 cx;
        bool no_cursor;
    } cases[] = {{0x0607, false}, {0x0706, true}, {0x2607, true}, {0x0e0f, false}};
    // A start line past the end line (7 > 6) or bit 5 of CH (0x26) means no cursor.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cursor shape " << std::hex << c.cx);
        reset_setup_state();
        bios.on_ah(BIOS_VIDEO, 0x03, [&](bios_register_block& r) {
            r.set_cx(c.cx);
            r.set_dx(0x1704);
        });
        save_cursor_state();
        EXPECT_EQ(setup_boot_params.screen_info.cursor_col, 4);
        EXPECT_EQ(setup_boot_params.screen_info.cursor_row, 0x17);
        EXPECT_EQ(setup_boot_params.screen_info.screen_flags & 1, c.no_cursor ? 1 : 0) << std::hex << c.cx;
    }
}

}  // namespace
