// The machine emulates the privileged instructions module code executes, against device models attached to
// ports and interrupt lines. The instructions run here exactly as they would inside a module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host_sim/host.h"

namespace {

using host_sim::host;
using host_sim::port_access;

// A device model with one register per port: writes store, reads return what was stored.
class register_file : public host_sim::port_device {
  public:
    // Reading a port that was never written creates its entry and returns zero. The width is
    // ignored here because the machine trims the value itself.
    std::uint32_t port_read(std::uint16_t port, unsigned) override { return values[port]; }
    void port_write(std::uint16_t port, std::uint32_t value, unsigned) override { values[port] = value; }
    std::map<std::uint16_t, std::uint32_t> values;
};

// Runs the byte, word and doubleword forms through DX and the byte form with an immediate port,
// then checks both the values read back and the exact access log.
TEST(Machine, EmulatesPortInstructionsOfEveryWidthAndAddressing) {
    host h;
    register_file board;
    h.cpu().attach(0x300, 0x20, board);
    // An immediate port is one byte, so this one has to lie below 0x100, apart from the board's
    // main range.
    h.cpu().attach(0x80, 1, board);
    std::uint16_t port = 0x300;
    std::uint8_t byte = 0xA5;
    // The constraint allows an 8-bit constant or DX; 0x300 does not fit in eight bits, so the port
    // travels in DX.
    asm volatile("outb %0, %1" : : "a"(byte), "Nd"(port));
    std::uint16_t word = 0xBEEF;
    port = 0x302;
    asm volatile("outw %0, %1" : : "a"(word), "Nd"(port));
    std::uint32_t dword = 0x12345678;
    port = 0x304;
    asm volatile("outl %0, %1" : : "a"(dword), "Nd"(port));
    // The literal port forces the two-byte immediate encoding, which emulate decodes separately.
    asm volatile("outb %0, $0x80" : : "a"(byte));

    std::uint8_t in_byte = 0;
    port = 0x300;
    asm volatile("inb %1, %0" : "=a"(in_byte) : "Nd"(port));
    std::uint16_t in_word = 0;
    port = 0x302;
    asm volatile("inw %1, %0" : "=a"(in_word) : "Nd"(port));
    std::uint32_t in_dword = 0;
    port = 0x304;
    asm volatile("inl %1, %0" : "=a"(in_dword) : "Nd"(port));
    std::uint8_t in_immediate = 0;
    asm volatile("inb $0x80, %0" : "=a"(in_immediate));

    EXPECT_EQ(in_byte, 0xA5);
    EXPECT_EQ(in_word, 0xBEEF);
    EXPECT_EQ(in_dword, 0x12345678u);
    EXPECT_EQ(in_immediate, 0xA5);
    // The order matters as well as the content: four writes, then four reads, each with the width
    // of its instruction.
    EXPECT_THAT(h.cpu().port_log(),
                ::testing::ElementsAre(port_access{true, 0x300, 1, 0xA5}, port_access{true, 0x302, 2, 0xBEEF},
                                       port_access{true, 0x304, 4, 0x12345678}, port_access{true, 0x80, 1, 0xA5},
                                       port_access{false, 0x300, 1, 0xA5}, port_access{false, 0x302, 2, 0xBEEF},
                                       port_access{false, 0x304, 4, 0x12345678}, port_access{false, 0x80, 1, 0xA5}));
    EXPECT_THAT(h.cpu().take_faults(), ::testing::IsEmpty());
}

TEST(Machine, ByteReadKeepsTheRestOfTheRegister) {
    host h;
    register_file board;
    board.values[0x310] = 0x7E;
    h.cpu().attach(0x310, 1, board);
    std::uint32_t eax = 0x11223344;
    std::uint16_t port = 0x310;
    // The operand is both input and output, so the compiler loads the full 32-bit value first and
    // the upper three bytes can be compared after the byte read.
    asm volatile("inb %w1, %b0" : "+a"(eax) : "Nd"(port));
    EXPECT_EQ(eax, 0x1122337Eu);
}

TEST(Machine, UnclaimedPortsReadAllOnesAndAreReported) {
    host h;
    std::uint8_t value = 0;
    std::uint16_t port = 0x2F0;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
    EXPECT_EQ(value, 0xFF);
    // One report for the read and one for the write; neither access stops the program.
    EXPECT_EQ(h.cpu().take_faults().size(), 2u);
}

// The handler is a plain function pointer, so its observations go into globals.
int handled_calls = 0;
void* handled_dev = nullptr;
// Starts as true, so the later check for false passes only if the handler ran and stored what it
// saw.
bool flag_inside_handler = true;
HOST_CALL int count_interrupt(int line, void* dev) {
    ++handled_calls;
    handled_dev = dev;
    flag_inside_handler = host::current().cpu().interrupts_enabled();
    // The result depends on the line number, so a return of 1 from raise shows both that the
    // number reached the handler and that its result came back.
    return line == 5 ? 1 : 0;
}

TEST(Machine, InterruptLinesDeliverWhenUnmaskedAndEnabled) {
    host h;
    int device_token = 0;
    host_sim::irq_line& line = h.cpu().irq(5);
    line.request(count_interrupt, &device_token);
    handled_calls = 0;

    // Unmasked and with the flag set, the line delivers inside raise itself.
    EXPECT_EQ(line.raise(), 1);
    EXPECT_EQ(handled_calls, 1);
    EXPECT_EQ(handled_dev, &device_token);
    EXPECT_FALSE(flag_inside_handler) << "handlers run with interrupts off";
    EXPECT_TRUE(h.cpu().interrupts_enabled());

    // Masked by the module: pending until the line is enabled again.
    h.cpu().disable_irq(5);
    EXPECT_EQ(line.raise(), -1);
    EXPECT_TRUE(line.pending());
    // The depth drops from 1 to 0 with an interrupt pending, so the handler runs before this call
    // returns.
    h.cpu().enable_irq(5);
    EXPECT_EQ(handled_calls, 2);
    EXPECT_FALSE(line.pending());

    // Interrupt flag cleared by CLI: pending until STI.
    asm volatile("cli");
    EXPECT_FALSE(h.cpu().interrupts_enabled());
    // The line is unmasked here; only the cleared flag holds the interrupt back.
    EXPECT_EQ(line.raise(), -1);
    EXPECT_EQ(handled_calls, 2);
    // The instruction traps, the flag is set, and the fault handler then delivers the pending
    // line, so the count is already 3 at the next check.
    asm volatile("sti");
    EXPECT_TRUE(h.cpu().interrupts_enabled());
    EXPECT_EQ(handled_calls, 3);

    // The depth is already zero, so this extra enable is reported and leaves the depth unchanged.
    h.cpu().enable_irq(5);
    EXPECT_THAT(h.cpu().take_faults(), ::testing::ElementsAre("enable_irq of line 5 that is not disabled"));
}

// An interrupt taken at STI runs inside the machine's fault handler; the handler's own port accesses and
// interrupt-flag changes must trap and be emulated there as well.
HOST_CALL int acknowledge_through_port(int, void*) {
    std::uint8_t status = 0;
    std::uint16_t port = 0x320;
    // Executed while the fault handler for the STI is still on the stack, so this is a nested
    // trap.
    asm volatile("inb %1, %0" : "=a"(status) : "Nd"(port));
    asm volatile("outb %0, %1" : : "a"(status), "Nd"(port));
    // Leaves the flag clear on return, which lets the test check that deliver puts back the
    // earlier state.
    asm volatile("cli");
    return 1;
}

TEST(Machine, HandlerTakenAtStiMayItselfUsePorts) {
    host h;
    register_file board;
    board.values[0x320] = 0x42;
    h.cpu().attach(0x320, 1, board);
    host_sim::irq_line& line = h.cpu().irq(9);
    line.request(acknowledge_through_port, nullptr);
    asm volatile("cli");
    // Returns without running the handler because the flag is clear; the interrupt waits for the
    // STI below.
    line.raise();
    asm volatile("sti");
    EXPECT_EQ(line.delivered(), 1);
    EXPECT_TRUE(h.cpu().interrupts_enabled()) << "the flag the interrupted code had is restored";
    // Exactly one read and one write prove that the handler ran once and that both nested accesses
    // were emulated.
    EXPECT_THAT(h.cpu().port_log(),
                ::testing::ElementsAre(port_access{false, 0x320, 1, 0x42}, port_access{true, 0x320, 1, 0x42}));
    EXPECT_THAT(h.faults(), ::testing::IsEmpty());
}

}  // namespace
