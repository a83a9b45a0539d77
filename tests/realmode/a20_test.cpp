#include <algorithm>
#include <string>

#include "arch/x86/boot/a20.h"
#include "arch/x86/boot/protected_mode.h"
#include "arch/x86/boot/setup.h"
#include "tests/realmode/realmode_test.h"
#include "tests/support/halt_catcher.h"

namespace {

class a20_gate : public realmode_test {
  protected:
    a20_gate() {
        machine().a20 = false;
        machine().memory[0x200] = 0x5a;  // the test word, which must survive
    }

    std::size_t accesses_to(u16 port) const {
        return std::count_if(ports.log().begin(), ports.log().end(),
                             [&](const port_access& a) { return a.port == port; });
    }
    std::vector<port_access> writes_to(std::initializer_list<u16> watched) const {
        std::vector<port_access> out;
        for (const auto& a : ports.log())
            if (a.op != port_access::kind::read8 && std::find(watched.begin(), watched.end(), a.port) != watched.end())
                out.push_back(a);
        return out;
    }
};

TEST_F(a20_gate, already_on_needs_no_bios_controller_or_fast_gate) {
    machine().a20 = true;
    EXPECT_EQ(a20_enable(), 0);
    EXPECT_TRUE(bios.calls().empty());
    EXPECT_EQ(accesses_to(0x60) + accesses_to(0x64) + accesses_to(0x92), 0u);
    EXPECT_EQ(machine().memory[0x200], 0x5a);
}

TEST_F(a20_gate, the_bios_service_turns_it_on) {
    bios.on_ax(BIOS_SYSTEM, 0x2401, [](bios_register_block&) { machine().a20 = true; });
    EXPECT_EQ(a20_enable(), 0);
    EXPECT_EQ(bios.count(BIOS_SYSTEM, 0x2401), 1u);
    EXPECT_EQ(accesses_to(0x60) + accesses_to(0x64) + accesses_to(0x92), 0u);
    EXPECT_EQ(machine().memory[0x200], 0x5a);
}

TEST_F(a20_gate, a_bios_that_needs_a_moment_is_caught_after_the_drain) {
    int pauses = 0;
    bios.on_ax(BIOS_SYSTEM, 0x2401, [&](bios_register_block&) { pauses = 40; });
    ports.set_value(0x64, 0x00);
    ports.on_write = [&](u16 port, u16) {
        if (port == 0x80 && pauses > 0 && --pauses == 0)
            machine().a20 = true;
    };
    EXPECT_EQ(a20_enable(), 0);
    EXPECT_TRUE(writes_to({0x60, 0x64, 0x92}).empty());  // no controller command was needed
}

TEST_F(a20_gate, the_keyboard_controller_output_port_turns_it_on) {
    ports.set_value(0x64, 0x00);  // input buffer empty
    u16 last_command = 0;
    ports.on_write = [&](u16 port, u16 value) {
        if (port == 0x64)
            last_command = value;
        if (port == 0x60 && last_command == 0xd1 && value == 0xdf)
            machine().a20 = true;
    };
    EXPECT_EQ(a20_enable(), 0);
    const std::vector<port_access> expected = {
        {port_access::kind::write8, 0x64, 0xd1},
        {port_access::kind::write8, 0x60, 0xdf},
        {port_access::kind::write8, 0x64, 0xff},
    };
    EXPECT_EQ(writes_to({0x60, 0x64, 0x92}), expected);
    EXPECT_EQ(machine().memory[0x200], 0x5a);
}

TEST_F(a20_gate, an_absent_controller_gives_way_to_the_fast_gate) {
    ports.set_value(0x64, 0xff);  // nothing answers
    ports.set_value(0x92, 0x01);
    ports.on_write = [&](u16 port, u16 value) {
        if (port == 0x92 && (value & 0x02))
            machine().a20 = true;
    };
    EXPECT_EQ(a20_enable(), 0);
    // One drain, ended at the 32nd 0xFF status; each tolerated one drained the data port.
    EXPECT_EQ(ports.reads_of(0x64), 32u);
    EXPECT_EQ(ports.reads_of(0x60), 31u);
    const std::vector<port_access> expected = {{port_access::kind::write8, 0x92, 0x02}};  // reset bit cleared
    EXPECT_EQ(writes_to({0x60, 0x64, 0x92}), expected);
}

TEST_F(a20_gate, kbc_drain_empties_the_output_buffer_then_waits_for_input_to_drain) {
    ports.queue_values(0x64, {0x01, 0x01, 0x02, 0x02, 0x00});
    EXPECT_EQ(kbc_drain(), 0);
    EXPECT_EQ(ports.reads_of(0x60), 2u);
    EXPECT_EQ(ports.reads_of(0x64), 5u);
}

TEST_F(a20_gate, a_stuck_controller_ends_the_drain_after_its_poll_limit) {
    ports.set_value(0x64, 0x02);  // input buffer full for ever
    EXPECT_EQ(kbc_drain(), -1);
    EXPECT_EQ(ports.reads_of(0x64), 100000u);
}

// Stops the enable loop at the start of its second attempt.
struct second_attempt {};

TEST_F(a20_gate, every_way_fails_in_one_attempt_in_order) {
    ports.set_value(0x64, 0x00);
    ports.set_value(0x92, 0x00);
    int bios_calls = 0;
    bios.on_ax(BIOS_SYSTEM, 0x2401, [&](bios_register_block&) {
        if (++bios_calls == 2)
            throw second_attempt{};
    });
    EXPECT_THROW(a20_enable(), second_attempt);
    EXPECT_EQ(machine().memory[0x200], 0x5a);
    const std::vector<port_access> expected = {
        {port_access::kind::write8, 0x64, 0xd1},
        {port_access::kind::write8, 0x60, 0xdf},
        {port_access::kind::write8, 0x64, 0xff},
        {port_access::kind::write8, 0x92, 0x02},
    };
    EXPECT_EQ(writes_to({0x60, 0x64, 0x92}), expected);
}

}  // namespace
