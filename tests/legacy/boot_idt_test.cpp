/*
 * Checks the interrupt tables the boot code builds, without loading them into the processor that
 * runs the tests. The fixture clears the fake processor, the gate array and the handler state
 * before each test. A test then calls an install function and compares the table registers
 * recorded in fake_cpu and the gates byte by byte; the NMI handler is called directly as a plain
 * function.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "arch/x86/boot/compressed/boot_idt.h"
#include "tests/support/fake_processor.h"

namespace {

class BootIdt : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_cpu = {};
        std::memset(decomp_idt_gates, 0, sizeof(decomp_idt_gates));
        decomp_idt = {BOOT_IDT_LIMIT, 0};
        boot_idt = {};
    }

    static std::array<std::uint8_t, 16> bytes_of(const idt_gate& gate) {
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), &gate, 16);
        return b;
    }
    static bool gate_is_empty(int vector) {
        return bytes_of(decomp_idt_gates[vector]) == std::array<std::uint8_t, 16>{};
    }
};

TEST_F(BootIdt, TrapGateBytesFollowTheProcessorLayout) {
    // The handler address 0x123456780 is split in three: 0x6780 in bytes 0-1, 0x2345 in bytes 6-7
    // and 0x1 in bytes 8-11, low byte first. Between them stand the code selector 0x10 and 0x8f, a
    // present trap gate.
    std::array<std::uint8_t, 16> expected = {0x80, 0x67, 0x10, 0x00, 0x00, 0x8f, 0x45, 0x23,
                                             0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytes_of(boot_trap_gate(0x123456780)), expected);
}

TEST_F(BootIdt, StageOneLoadsThirtyTwoAbsentGates) {
    install_empty_idt();
    ASSERT_EQ(fake_cpu.loaded_idts.size(), 1u);
    // 32 gates of 16 bytes take 512 bytes, and the limit is the offset of the last byte, 511.
    EXPECT_EQ(fake_cpu.loaded_idts[0].limit, 0x1ff);
    EXPECT_EQ(fake_cpu.loaded_idts[0].base, reinterpret_cast<std::uint64_t>(decomp_idt_gates));
    for (int v = 0; v < BOOT_IDT_GATES; ++v)
        EXPECT_TRUE(gate_is_empty(v)) << v;
}

TEST_F(BootIdt, StageTwoPresentsOnlyThePageFaultAndNmiGates) {
    install_boot_gates();
    ASSERT_EQ(fake_cpu.loaded_idts.size(), 1u);
    EXPECT_EQ(fake_cpu.loaded_idts[0].limit, 0x1ff);
    EXPECT_EQ(fake_cpu.loaded_idts[0].base, reinterpret_cast<std::uint64_t>(decomp_idt_gates));
    EXPECT_EQ(bytes_of(decomp_idt_gates[14]),
              bytes_of(boot_trap_gate(reinterpret_cast<std::uint64_t>(fault_entry_stub))));
    EXPECT_EQ(bytes_of(decomp_idt_gates[2]), bytes_of(boot_trap_gate(reinterpret_cast<std::uint64_t>(nmi_entry_stub))));
    for (int v = 0; v < BOOT_IDT_GATES; ++v) {
        if (v != 2 && v != 14) {
            EXPECT_TRUE(gate_is_empty(v)) << v;
        }
    }
}

TEST_F(BootIdt, TheNullTableHasLimitAndBaseZero) {
    install_boot_gates();
    install_null_idt();
    ASSERT_EQ(fake_cpu.loaded_idts.size(), 2u);
    // Entry 0 is the load made by install_boot_gates.
    EXPECT_EQ(fake_cpu.loaded_idts[1].limit, 0);
    EXPECT_EQ(fake_cpu.loaded_idts[1].base, 0u);
}

TEST_F(BootIdt, NmisAreCountedAndTheFrameIsLeftAlone) {
    boot_exception_frame frame;
    std::memset(&frame, 0x5a, sizeof(frame));
    boot_exception_frame before = frame;
    for (int i = 0; i < 3; ++i)
        boot_nmi_handler(&frame, 0);
    EXPECT_EQ(boot_idt.early_nmi_count, 3u);
    EXPECT_EQ(std::memcmp(&frame, &before, sizeof(frame)), 0);
}

}  // namespace
