/*
 * Checks the boot heap's bump allocator and the routines that print a fatal message or warning.
 * The heap tests share the global boot_heap, which the fixture resets and sets up anew for each
 * test; they follow its position and its count of live allocations through allocate and release
 * calls. The message tests set a serial port on the global console, read the framed text back from
 * fake_ports and clear the console again. Halting arrives as a boot_halted exception, so a test
 * can go on after a fatal stop.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/fatal_format.h"
#include "arch/x86/boot/compressed/shared/heap.h"
#include "tests/support/fake_ports.h"
#include "tests/support/halt_catcher.h"

namespace {

class BootHeap : public ::testing::Test {
  protected:
    void SetUp() override {
        boot_heap = {};
        boot_heap_setup();
    }
    static std::uintptr_t addr(void* p) { return reinterpret_cast<std::uintptr_t>(p); }
};

TEST_F(BootHeap, HandsOutEightByteAlignedMemoryInOrder) {
    void* a = boot_heap_alloc(3);
    void* b = boot_heap_alloc(3);
    EXPECT_EQ(addr(a), boot_heap.boot_heap_base);
    // The position is rounded up to 8 on each request: after 3 bytes at the base, the next block
    // starts at base + 8.
    EXPECT_EQ(addr(b) - addr(a), 8u);
    EXPECT_EQ(boot_heap.boot_heap_live, 2);
}

TEST_F(BootHeap, ZeroBytesReturnsTheAlignedPositionAndCountsAsLive) {
    boot_heap_alloc(5);
    void* p = boot_heap_alloc(0);
    EXPECT_EQ(addr(p), boot_heap.boot_heap_base + 8);
    EXPECT_EQ(boot_heap.boot_heap_live, 2);
}

TEST_F(BootHeap, NegativeSizeFailsAndChangesNothing) {
    boot_heap_alloc(16);
    std::uintptr_t next = boot_heap.boot_heap_next;
    EXPECT_EQ(boot_heap_alloc(-1), nullptr);
    EXPECT_EQ(boot_heap.boot_heap_next, next);
    EXPECT_EQ(boot_heap.boot_heap_live, 1);
}

TEST_F(BootHeap, RequestEndingExactlyAtTheLimitFails) {
    EXPECT_EQ(boot_heap_alloc(static_cast<std::int32_t>(BOOT_HEAP_SIZE)), nullptr);
    // A failed request leaves the heap refusing later ones, so the position is put back by hand;
    // from 0 the allocator starts again at the base. One byte less than the heap size then fits,
    // because the end must stay below the limit.
    boot_heap.boot_heap_next = 0;
    EXPECT_NE(boot_heap_alloc(static_cast<std::int32_t>(BOOT_HEAP_SIZE) - 1), nullptr);
}

TEST_F(BootHeap, FailureSticksUntilTheLastLiveAllocationIsReleased) {
    void* a = boot_heap_alloc(64);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(boot_heap_alloc(static_cast<std::int32_t>(BOOT_HEAP_SIZE)), nullptr);
    EXPECT_EQ(boot_heap_alloc(1), nullptr);
    boot_heap_release(a);
    // The two failed requests were not counted as live, so this single release brings the count to
    // 0 and resets the position.
    EXPECT_EQ(boot_heap.boot_heap_live, 0);
    EXPECT_EQ(addr(boot_heap_alloc(1)), boot_heap.boot_heap_base);
}

TEST_F(BootHeap, ReleaseReclaimsOnlyWhenNothingIsLive) {
    void* a = boot_heap_alloc(8);
    void* b = boot_heap_alloc(8);
    boot_heap_release(a);
    EXPECT_EQ(addr(boot_heap_alloc(8)), addr(b) + 8);
    boot_heap_release(b);
    // Release goes by the count and not by the pointer: three allocations are matched by three
    // releases, and the null one still counts, taking the count from 1 to 0 and making the space
    // available again.
    boot_heap_release(nullptr);
    EXPECT_EQ(addr(boot_heap_alloc(8)), boot_heap.boot_heap_base);
}

TEST_F(BootHeap, UnboundedWhenNoLimitIsSet) {
    // Before set-up (base and limit 0) nothing bounds the allocator; it just counts from base.
    boot_heap.boot_heap_base = 0x1000;
    boot_heap.boot_heap_limit = 0;
    // This is the largest size the signed parameter can hold. The address is only compared, as no
    // memory stands behind it.
    EXPECT_EQ(addr(boot_heap_alloc(0x7fffffff)), 0x1000u);
}

TEST(BootFatal, PrintsFramedMessageThenHalts) {
    fake_ports ports;
    console.console_serial_port = 0x3f8;
    EXPECT_THROW(boot_fatal("Kernel is not a valid ELF file"), boot_halted);
    console = {};
    EXPECT_EQ(ports.written_to(0x3f8), "\r\n\r\nKernel is not a valid ELF file\r\n\r\n -- System halted");
}

TEST(BootWarning, FramesTheMessageInBlankLines) {
    fake_ports ports;
    console.console_serial_port = 0x2f8;
    boot_warning("careful");
    console = {};
    EXPECT_EQ(ports.written_to(0x2f8), "\r\n\r\ncareful\r\n\r\n");
}

TEST(BootFatalFormat, DropsOneTrailingNewlineOfAMessageThatFits) {
    // Longer than the 1023 characters that are kept. The cut also removes the newline at the end
    // of the last case, so there is none left to drop and the final x must stay.
    std::string long_text(1100, 'x');
    struct {
        const char* name;
        std::function<void()> stop;
        std::string message;
    } cases[] = {
        {"trailing newline", [] { boot_fatal_format("Bad ELF class %d\n", 3); }, "Bad ELF class 3"},
        {"no newline", [] { boot_fatal_format("code %x", 0xbeef); }, "code beef"},
        {"only one of two newlines", [] { boot_fatal_format("twice\n\n"); }, "twice\r\n"},
        {"empty", [] { boot_fatal_format("%s", ""); }, ""},
        {"cut text keeps its end", [&] { boot_fatal_format("%s\n", long_text.c_str()); }, std::string(1023, 'x')},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ports ports;
        console.console_serial_port = 0x3f8;
        EXPECT_THROW(c.stop(), boot_halted);
        console = {};
        EXPECT_EQ(ports.written_to(0x3f8), "\r\n\r\n" + c.message + "\r\n\r\n -- System halted");
    }
}

}  // namespace
