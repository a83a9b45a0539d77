#include <cstring>
#include <string>
#include <vector>

#include "arch/x86/boot/protected_mode.h"
#include "arch/x86/boot/setup.h"
#include "tests/realmode/realmode_test.h"
#include "tests/support/halt_catcher.h"

namespace {

class ProtectedMode : public realmode_test {
  protected:
    ProtectedMode() { setup_boot_params.hdr.entry32_address = 0x100000; }

    pm32_jump run() {
        try {
            enter_protected_mode();
        } catch (const pm32_jump& j) {
            return j;
        }
        ADD_FAILURE() << "no jump";
        return {};
    }
    std::vector<port_access> writes() const {
        std::vector<port_access> out;
        for (const auto& a : ports.log())
            if (a.op == port_access::kind::write8 && a.port != 0x80)
                out.push_back(a);
        return out;
    }
};

TEST_F(ProtectedMode, MasksEverythingThenJumpsWithBootParamsInEsi) {
    const pm32_jump jump = run();
    EXPECT_EQ(jump.entry, 0x100000u);
    EXPECT_EQ(jump.boot_params_linear, FAKE_SETUP_SEGMENT * 16u + setup_offset(&setup_boot_params));
    EXPECT_EQ(machine().interrupts_disabled, 1);
    EXPECT_EQ(machine().events, (std::vector<std::string>{"cli", "idt", "gdt"}));
    const std::vector<port_access> expected = {
        {port_access::kind::write8, 0x70, 0x80},                                           // NMI masked
        {port_access::kind::write8, 0xf0, 0x00},                                           // coprocessor reset
        {port_access::kind::write8, 0xf1, 0x00}, {port_access::kind::write8, 0xa1, 0xff},  // every line but the cascade
        {port_access::kind::write8, 0x21, 0xfb},
    };
    EXPECT_EQ(writes(), expected);
    // limit 0x27, base: the table's linear address
    u16 limit;
    u32 base;
    std::memcpy(&limit, machine().gdt_loaded.data(), 2);
    std::memcpy(&base, machine().gdt_loaded.data() + 2, 4);
    EXPECT_EQ(limit, 0x27);
    EXPECT_EQ(base, FAKE_SETUP_SEGMENT * 16u + setup_offset(setup_gdt_table));
}

TEST_F(ProtectedMode, TheGdtHoldsFlatCodeFlatDataAndTheTss) {
    const u8 expected[40] = {0, 0,    0,    0, 0,    0,    0, 0, 0, 0,    0,    0, 0,    0, 0, 0,    0xff, 0xff, 0, 0,
                             0, 0x9b, 0xcf, 0, 0xff, 0xff, 0, 0, 0, 0x93, 0xcf, 0, 0x67, 0, 0, 0x10, 0,    0x89, 0, 0};
    EXPECT_EQ(std::memcmp(setup_gdt_table, expected, sizeof expected), 0);
}

TEST_F(ProtectedMode, ALoaderHookReplacesCliAndTheNmiMask) {
    setup_boot_params.hdr.realmode_hook = 0x9000'0123;
    run();
    EXPECT_EQ(machine().hook_calls, std::vector<u32>{0x9000'0123});
    EXPECT_EQ(machine().interrupts_disabled, 0);
    EXPECT_EQ(writes().front().port, 0xf0);  // nothing before the coprocessor reset
    for (const auto& a : ports.log())
        EXPECT_NE(a.port, 0x70);
}

// A machine whose A20 gate stays shut whatever is tried, with a keyboard controller that does not answer.
// Its ports only count: all 255 attempts make some 500 million pauses, far too many to log.
struct shut_gate_ports {
    static inline std::size_t fast_gate_writes = 0;
    static u8 read8(u16 port) { return port == 0x92 ? 0x00 : 0xff; }
    static void write8(u8, u16 port) { fast_gate_writes += port == 0x92; }
    static void write16(u16, u16) {}
};

TEST_F(ProtectedMode, AnA20GateThatNeverOpensStopsTheBootAfterEveryAttempt) {
#if defined(__SANITIZE_ADDRESS__)
    // Every attempt ends in a 2-million-round wrap test: some 20 s of fake memory in the normal build, beyond
    // ten minutes under the sanitizers, which the other gate tests already take through the same code.
    GTEST_SKIP() << "the full run of attempts is left to the normal build";
#endif
    machine().a20 = false;
    machine().memory[0x200] = 0x5a;
    shut_gate_ports::fast_gate_writes = 0;
    port_io = {shut_gate_ports::read8, shut_gate_ports::write8, shut_gate_ports::write16};
    EXPECT_THROW(enter_protected_mode(), boot_halted);
    EXPECT_EQ(bios.count(BIOS_SYSTEM, 0x2401), 255u);
    EXPECT_EQ(shut_gate_ports::fast_gate_writes, 255u);
    EXPECT_EQ(bios.teletype(), "A20 gate not responding, unable to boot...\r\n");
    EXPECT_EQ(machine().events, std::vector<std::string>{"cli"});  // no descriptor table was loaded
    EXPECT_EQ(machine().memory[0x200], 0x5a);
}

}  // namespace
