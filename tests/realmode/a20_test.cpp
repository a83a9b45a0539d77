/*
 * Runs a20_enable and kbc_drain against fake ports, a scripted BIOS and a simulated machine, and
 * checks both the result and the way it was reached. Each test starts with the gate off; a handler
 * on a BIOS call or a port write sets machine().a20 when the expected step happens, which the code
 * under test can then notice. The port log and the BIOS call counts show which ways were tried:
 * the BIOS service first, then the keyboard controller on ports 0x64 and 0x60, then the fast gate
 * on port 0x92.
 */
#include <algorithm>
#include <string>

#include "arch/x86/boot/a20.h"
#include "arch/x86/boot/protected_mode.h"
#include "arch/x86/boot/setup.h"
#include "tests/realmode/realmode_test.h"
#include "tests/support/halt_catcher.h"

namespace {

class A20Gate : public realmode_test {
  protected:
    A20Gate() {
        machine().a20 = false;
        machine().memory[0x200] = 0x5a;  // the test word, which must survive
    }

    // Counts reads as well as writes, so a sum of 0 means that the port was not even polled.
    std::size_t accesses_to(u16 port) const {
        return std::count_if(ports.log().begin(), ports.log().end(),
                             [&](const port_access& a) { return a.port == port; });
    }
    // Keeps the order of the log but drops 8-bit reads and unwatched ports, so status polling and
    // the writes to port 0x80 do not disturb a comparison.
    std::vector<port_access> writes_to(std::initializer_list<u16> watched) const {
        std::vector<port_access> out;
        for (const auto& a : ports.log())
            if (a.op != port_access::kind::read8 && std::find(watched.begin(), watched.end(), a.port) != watched.end())
                out.push_back(a);
        return out;
    }
};

TEST_F(A20Gate, AlreadyOnNeedsNoBiosControllerOrFastGate) {
    machine().a20 = true;
    EXPECT_EQ(a20_enable(), setup_result::ok);
    EXPECT_TRUE(bios.calls().empty());
    EXPECT_EQ(accesses_to(0x60) + accesses_to(0x64) + accesses_to(0x92), 0u);
    EXPECT_EQ(machine().memory[0x200], 0x5a);
}

TEST_F(A20Gate, TheBiosServiceTurnsItOn) {
    bios.on_ax(BIOS_SYSTEM, 0x2401, [](bios_register_block&) { machine().a20 = true; });
    EXPECT_EQ(a20_enable(), setup_result::ok);
    EXPECT_EQ(bios.count(BIOS_SYSTEM, 0x2401), 1u);
    EXPECT_EQ(accesses_to(0x60) + accesses_to(0x64) + accesses_to(0x92), 0u);
    EXPECT_EQ(machine().memory[0x200], 0x5a);
}

TEST_F(A20Gate, ABiosThatNeedsAMomentIsCaughtAfterTheDrain) {
    // Stays 0 until the BIOS call sets it to 40, so writes to port 0x80 before that call do not
    // count. The gate then opens on the 40th such write, after the service has already returned.
    int pauses = 0;
    bios.on_ax(BIOS_SYSTEM, 0x2401, [&](bios_register_block&) { pauses = 40; });
    ports.set_value(0x64, 0x00);
    ports.on_write = [&](u16 port, u16) {
        if (port == 0x80 && pauses > 0 && --pauses == 0)
            machine().a20 = true;
    };
    EXPECT_EQ(a20_enable(), setup_result::ok);
    EXPECT_TRUE(writes_to({0x60, 0x64, 0x92}).empty());  // no controller command was needed
}

TEST_F(A20Gate, TheKeyboardControllerOutputPortTurnsItOn) {
    ports.set_value(0x64, 0x00);  // input buffer empty
    // Ties the data byte to its command: 0xdf on port 0x60 opens the gate only if the latest
    // command was 0xd1, which writes the controller's output port.
    u16 last_command = 0;
    ports.on_write = [&](u16 port, u16 value) {
        if (port == 0x64)
            last_command = value;
        if (port == 0x60 && last_command == 0xd1 && value == 0xdf)
            machine().a20 = true;
    };
    EXPECT_EQ(a20_enable(), setup_result::ok);
    const std::vector<port_access> expected = {
        {port_access::kind::write8, 0x64, 0xd1},
        {port_access::kind::write8, 0x60, 0xdf},
        {port_access::kind::write8, 0x64, 0xff},
    };
    EXPECT_EQ(writes_to({0x60, 0x64, 0x92}), expected);
    EXPECT_EQ(machine().memory[0x200], 0x5a);
}

TEST_F(A20Gate, AnAbsentControllerGivesWayToTheFastGate) {
    ports.set_value(0x64, 0xff);  // nothing answers
    ports.set_value(0x92, 0x01);
    ports.on_write = [&](u16 port, u16 value) {
        if (port == 0x92 && (value & 0x02))
            machine().a20 = true;
    };
    EXPECT_EQ(a20_enable(), setup_result::ok);
    // One drain, ended at the 32nd 0xFF status; each tolerated one drained the data port.
    EXPECT_EQ(ports.reads_of(0x64), 32u);
    EXPECT_EQ(ports.reads_of(0x60), 31u);
    // From 0x01, setting bit 1 and clearing bit 0 gives 0x02. No write to 0x64 is listed, so the
    // controller must be passed over without a command.
    const std::vector<port_access> expected = {{port_access::kind::write8, 0x92, 0x02}};  // reset bit cleared
    EXPECT_EQ(writes_to({0x60, 0x64, 0x92}), expected);
}

TEST_F(A20Gate, KbcDrainEmptiesTheOutputBufferThenWaitsForInputToDrain) {
    // The two 0x01 values report a full output buffer and cost one read of port 0x60 each; the two
    // 0x02 values report a full input buffer and only cause another poll; 0x00 ends the drain.
    ports.queue_values(0x64, {0x01, 0x01, 0x02, 0x02, 0x00});
    EXPECT_EQ(kbc_drain(), setup_result::ok);
    EXPECT_EQ(ports.reads_of(0x60), 2u);
    EXPECT_EQ(ports.reads_of(0x64), 5u);
}

TEST_F(A20Gate, AStuckControllerEndsTheDrainAfterItsPollLimit) {
    ports.set_value(0x64, 0x02);  // input buffer full for ever
    EXPECT_EQ(kbc_drain(), setup_result::failed);
    EXPECT_EQ(ports.reads_of(0x64), 100000u);
}

// Stops the enable loop at the start of its second attempt.
struct second_attempt {};

// No handler opens the gate, so one attempt must run through all the ways. The second BIOS call
// marks the start of the next attempt, and throwing there leaves exactly one attempt in the log.
TEST_F(A20Gate, EveryWayFailsInOneAttemptInOrder) {
    ports.set_value(0x64, 0x00);
    ports.set_value(0x92, 0x00);
    int bios_calls = 0;
    bios.on_ax(BIOS_SYSTEM, 0x2401, [&](bios_register_block&) {
        if (++bios_calls == 2)
            throw second_attempt{};
    });
    EXPECT_THROW(static_cast<void>(a20_enable()), second_attempt);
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
