#include <cstring>
#include <vector>

#include "arch/x86/boot/memory_probe.h"
#include "arch/x86/boot/setup.h"
#include "tests/realmode/realmode_test.h"

namespace {

class MemoryProbe : public realmode_test {
  protected:
    // An E820h BIOS that hands out `ranges` one per call, with continuation values 1, 2, ...; `last_ebx_zero`
    // ends the map with EBX 0 on the last entry, otherwise the call after it fails with carry set.
    void e820_bios(int ranges, bool last_ebx_zero, int lose_signature_at = -1) {
        bios.on_ax(BIOS_SYSTEM, 0xe820, [=, this](bios_register_block& r) {
            const u32 index = r.ebx;
            ASSERT_EQ(r.edx, E820_SIGNATURE);
            ASSERT_EQ(r.ecx, 20u);
            ++e820_calls;
            if (static_cast<int>(index) >= ranges) {
                set_carry(r, true);
                return;
            }
            auto* entry = static_cast<e820_range*>(fake_bios::setup_buffer(r));
            ASSERT_EQ(entry, &e820_buffer);
            *entry = {u64{index} << 20, 0x1000, static_cast<u32>(1 + index % 4)};
            set_carry(r, false);
            r.eax = static_cast<int>(index) == lose_signature_at ? 0 : E820_SIGNATURE;
            r.ecx = 20;
            r.ebx = (last_ebx_zero && static_cast<int>(index) == ranges - 1) ? 0 : index + 1;
        });
    }
    int e820_calls = 0;
};

TEST_F(MemoryProbe, E820MapIsStoredAsTheBiosReturnsIt) {
    struct {
        int ranges;
        bool last_ebx_zero;
        int lose_signature_at;
        int count;
        int calls;
    } cases[] = {
        {7, false, -1, 7, 8},        // ends with carry on the call after the last entry
        {7, true, -1, 7, 7},         // EBX 0 together with the last entry
        {7, true, 4, 0, 5},          // the fifth call loses the signature: the whole map is dropped
        {0, false, -1, 0, 1},        // no E820h at all
        {200, false, -1, 128, 128},  // more than fit: the rest is never asked for
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        reset_setup_state();
        bios.clear();
        e820_calls = 0;
        e820_bios(c.ranges, c.last_ebx_zero, c.lose_signature_at);
        probe_memory();
        EXPECT_EQ(setup_boot_params.e820_count, c.count) << c.ranges << " " << c.lose_signature_at;
        EXPECT_EQ(e820_calls, c.calls) << c.ranges << " " << c.lose_signature_at;
        for (int i = 0; i < c.count; ++i) {
            EXPECT_EQ(setup_boot_params.e820_ranges[i].range_base, u64(i) << 20);
            EXPECT_EQ(setup_boot_params.e820_ranges[i].range_kind, u32(1 + i % 4));
        }
    }
}

TEST_F(MemoryProbe, E801And88Sizes) {
    struct {
        bool carry;
        u16 ax, bx, cx, dx;
        u32 expected;
    } cases[] = {
        {false, 0x3c00, 0x100, 0, 0, 0x7c00},  // all 15 MiB below 16 MiB: the blocks above count
        {false, 0x1000, 0x100, 0, 0, 0x1000},  // a hole below 16 MiB: nothing above is counted
        {false, 0x3c01, 0x100, 0, 0, 0},       // impossible value: nothing written
        {false, 0, 0, 0x3c00, 0x40, 0x4c00},   // CX/DX take the place of AX/BX
        // One of CX/DX non-zero is enough for the pair to replace AX/BX, the zero one included.
        {false, 0x1000, 0x100, 0x3c00, 0, 0x3c00},  // CX alone: the whole 15 MiB, no blocks above
        {false, 0x3c00, 0x100, 0, 0x40, 0},         // DX alone: CX's zero is the size below 16 MiB
        {true, 0x3c00, 0x100, 0, 0, 0},             // failed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        reset_setup_state();
        bios.on_ax(BIOS_SYSTEM, 0xe801, [&](bios_register_block& r) {
            set_carry(r, c.carry);
            r.set_ax(c.ax);
            r.set_bx(c.bx);
            r.set_cx(c.cx);
            r.set_dx(c.dx);
        });
        bios.on_ah(BIOS_SYSTEM, 0x88, [](bios_register_block& r) { r.set_ax(0xfc00); });
        probe_memory();
        EXPECT_EQ(setup_boot_params.mem_above_1m_kib, c.expected) << c.ax << " " << c.cx;
        EXPECT_EQ(setup_boot_params.screen_info.ext_mem_kib, 0xfc00);
    }
}

}  // namespace
