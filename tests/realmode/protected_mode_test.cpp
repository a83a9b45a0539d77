#include <cstring>
#include <string>
#include <vector>

#include "arch/x86/boot/protected_mode.h"
#include "arch/x86/boot/setup.h"
#include "tests/realmode/realmode_test.h"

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

}  // namespace
