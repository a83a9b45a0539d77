#include <cstring>
#include <string>

#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/early_serial.h"
#include "arch/x86/boot/setup.h"
#include "tests/realmode/realmode_test.h"

namespace {

class SetupSteps : public realmode_test {
  protected:
    template <typename T>
    void loaded(u32 offset, T value) {
        std::memcpy(setup_loaded_part + offset, &value, sizeof value);
    }
    boot_header& hdr() { return setup_boot_params.hdr; }
};

TEST_F(SetupSteps, TheLoadedHeaderIsCopiedToTheSameOffsets) {
    for (u32 i = BOOT_HEADER_OFFSET; i < BOOT_HEADER_OFFSET + sizeof(boot_header); ++i)
        setup_loaded_part[i] = static_cast<u8>(i * 7);
    setup_loaded_part[0x1f0] = 0xee;
    setup_loaded_part[0x26c] = 0xee;
    copy_loaded_header();
    const u8* bp = reinterpret_cast<const u8*>(&setup_boot_params);
    for (u32 i = BOOT_HEADER_OFFSET; i < BOOT_HEADER_OFFSET + sizeof(boot_header); ++i)
        ASSERT_EQ(bp[i], static_cast<u8>(i * 7)) << i;
    EXPECT_EQ(bp[0x1f0], 0);
    EXPECT_EQ(bp[0x26c], 0);
}

TEST_F(SetupSteps, OldCommandLineProtocol) {
    struct {
        u32 cmdline;
        u16 magic, offset;
        u32 expected;
    } cases[] = {
        {0, 0xa33f, 0x0100, FAKE_SETUP_SEGMENT * 16u + 0x100},  // below setup_move_limit: our segment
        {0, 0xa33f, 0x9000, 0x99000},                           // at or above it: segment 0x9000
        {0, 0xa33f, 0x8000, 0x98000},
        {0, 0x1234, 0x0100, 0},              // no magic
        {0x20000, 0xa33f, 0x0100, 0x20000},  // the new protocol wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        reset_setup_state();
        loaded<u16>(0x20, c.magic);
        loaded<u16>(0x22, c.offset);
        hdr().setup_move_limit = 0x8000;
        hdr().cmdline_addr_lo = c.cmdline;
        take_old_cmdline();
        EXPECT_EQ(hdr().cmdline_addr_lo, c.expected) << std::hex << c.offset;
    }
}

TEST_F(SetupSteps, EarlyConsoleLineForDebugAnAbsentLineOrOneOutOfReach) {
    struct {
        u32 address;
        const char* line;
        bool printed;
    } cases[] = {
        {0, nullptr, true},         {0x20000, "quiet debug", true}, {0x20000, "debugx", false},
        {0x20000, "xdebug", false}, {0x20000, "debug=1", false},    {0x20000, "", false},
        {0x100000, nullptr, true},  // not read: real mode does not reach it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        reset_setup_state();
        bios.clear();
        if (c.line)
            machine().put_text(c.address, c.line);
        hdr().cmdline_addr_lo = c.address;
        announce_early_console();
        EXPECT_EQ(bios.teletype(), c.printed ? "early console in setup code\r\n" : "") << (c.line ? c.line : "-");
    }
}

TEST_F(SetupSteps, TheLineIsReadWithinOne64kWindowOfItsSegment) {
    // A line starting 8 bytes into its paragraph near the end of a window: the word that would continue past
    // the window's end is never seen whole.
    const u32 at = 0x2fff8;
    hdr().cmdline_addr_lo = at;
    machine().put_text(at, "a debug");
    announce_early_console();
    EXPECT_EQ(bios.teletype(), "early console in setup code\r\n");

    reset_setup_state();
    bios.clear();
    const u32 near_end = 0x30000 - 5;  // "debug" ends exactly at the window's end
    hdr().cmdline_addr_lo = 0x20008;
    std::memset(machine().memory.data() + 0x20008, 'x', near_end - 0x20008);
    machine().memory[near_end - 1] = ' ';
    std::memcpy(machine().memory.data() + near_end, "debug", 5);
    machine().memory[near_end + 5] = 0;
    announce_early_console();
    EXPECT_EQ(bios.teletype(), "");
}

TEST_F(SetupSteps, SerialMirrorFromTheCommandLine) {
    struct {
        u32 address;
        const char* line;
        u32 port;
    } cases[] = {
        {0x20000, "earlyprintk=serial,ttyS1,115200", 0x2f8},
        {0x20000, "console=uart8250,io,0x3f8,38400", 0x3f8},
        {0x20000, "quiet", 0},
        {0x100000, nullptr, 0},  // beyond real mode's reach: neither option is looked at
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        reset_setup_state();
        if (c.line)
            machine().put_text(c.address, c.line);
        hdr().cmdline_addr_lo = c.address;
        serial_console_from_cmdline();
        EXPECT_EQ(static_cast<u32>(console.console_serial_port), c.port) << (c.line ? c.line : "-");
    }
}

TEST_F(SetupSteps, HeapBounds) {
    struct {
        u8 flags;
        u16 heap_end;
        u32 stack_pointer;
        u32 limit;
    } cases[] = {
        {0x81, 0xfe00, 0xfff0, 0xfff0 - 0x400},    // QEMU's loader: the stack is the lower bound
        {0x81, 0x7000, 0xfff0, 0x7200},            // the loader's end, plus the 0x200 bias
        {0x81, 0x5000, 0xfff0, FAKE_STORAGE_END},  // an end below our own storage: no heap at all
        {0x81, 0x7000, 0x6100, FAKE_STORAGE_END},  // a stack too low for any heap
        {0x01, 0x7000, 0xfff0, FAKE_STORAGE_END},  // no heap end given
        // A loader stack below the stack's own size: the cap must not wrap around into a heap past 64 KiB.
        {0x81, 0xfe00, 0x3f0, FAKE_STORAGE_END},
        {0x81, 0xffff, 0x0, FAKE_STORAGE_END},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        reset_setup_state();
        bios.clear();
        hdr().loader_flags = c.flags;
        hdr().setup_heap_end = c.heap_end;
        machine().stack_pointer = c.stack_pointer;
        set_heap_bounds();
        EXPECT_EQ(setup_heap.setup_heap_limit, c.limit) << std::hex << c.heap_end;
        EXPECT_GE(setup_heap_free(), 0);
        EXPECT_LE(setup_heap.setup_heap_limit, 0x10000u);
        EXPECT_EQ(bios.teletype(), (c.flags & 0x80) ? ""
                                                    : "WARNING: Ancient bootloader, some functionality may be "
                                                      "limited!\r\n");
    }
}

TEST_F(SetupSteps, KeyboardFlagsAndSpeedstepRegistersAreStoredWhateverTheCarry) {
    bios.on_ah(BIOS_KEYBOARD, 0x02, [](bios_register_block& r) { r.set_ax(0x0220); });
    bios.on_ax(BIOS_SYSTEM, 0xe980, [](bios_register_block& r) {
        EXPECT_EQ(r.edx, 0x47534943u);
        r.eax = 1;
        r.ebx = 2;
        r.ecx = 3;
        r.edx = 4;  // carry stays set
    });
    query_keyboard_and_speedstep();
    EXPECT_EQ(setup_boot_params.keyboard_flags, 0x20);
    EXPECT_EQ(setup_boot_params.bios_e980_regs[0], 1u);
    EXPECT_EQ(setup_boot_params.bios_e980_regs[3], 4u);
    EXPECT_EQ(bios.count(BIOS_KEYBOARD, 0x0305), 1u);
    EXPECT_EQ(bios.calls()[1].in.bx(), 0);
}

}  // namespace
