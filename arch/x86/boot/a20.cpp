/*
 * Opens the A20 gate and counts only a passing wrap test as success, whatever a method itself
 * reports. a20_enable probes before the first method and again after each one, returning at the
 * first pass, so a gate that is already open costs one short probe. The controller path calls
 * kbc_drain before each byte it sends, so that the controller has room to take it.
 */
#include "arch/x86/boot/a20.h"

#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/compressed/shared/port_io.h"
#include "arch/x86/boot/platform.h"

namespace {

constexpr u16 PORT_DELAY = 0x80;
constexpr u16 KBC_DATA = 0x60;
constexpr u16 KBC_STATUS = 0x64;  // read: status; write: command
constexpr u16 SYSTEM_CONTROL_A = 0x92;
constexpr u8 KBC_OUTPUT_FULL = 0x01;
constexpr u8 KBC_INPUT_FULL = 0x02;
constexpr u8 KBC_WRITE_OUTPUT_PORT = 0xd1;
constexpr u8 KBC_OUTPUT_PORT_A20_ON = 0xdf;
constexpr u8 KBC_NULL_COMMAND = 0xff;
constexpr u8 FAST_A20 = 0x02;
constexpr u8 FAST_RESET = 0x01;
constexpr int KBC_POLLS = 100000;
constexpr int KBC_ABSENT_STATUS_LIMIT = 32;

// The test word at linear 0x200 and its alias at 0x100200.
constexpr u16 LOW_SEGMENT = 0x0000, LOW_OFFSET = 0x200;
// 0xffff * 16 + 0x210 = 0x100200; with address bit 20 forced to zero the same access lands on
// 0x200.
constexpr u16 HIGH_SEGMENT = 0xffff, HIGH_OFFSET = 0x210;

int a20_through_kbc() {
    kbc_drain();
    port_io.write8(KBC_WRITE_OUTPUT_PORT, KBC_STATUS);
    kbc_drain();
    port_io.write8(KBC_OUTPUT_PORT_A20_ON, KBC_DATA);
    kbc_drain();
    port_io.write8(KBC_NULL_COMMAND, KBC_STATUS);
    kbc_drain();
    return a20_probe(A20_LONG_TEST);
}

int a20_through_fast_gate() {
    u8 value = port_io.read8(SYSTEM_CONTROL_A);
    // Bit 0 of this port resets the machine when written as 1, so it is masked out whatever was
    // read: 0x0d becomes 0x0e.
    port_io.write8(static_cast<u8>((value & ~FAST_RESET) | FAST_A20), SYSTEM_CONTROL_A);
    return a20_probe(A20_LONG_TEST);
}

}  // namespace

void port_delay() { port_io.write8(0, PORT_DELAY); }

setup_result kbc_drain() {
    int absent = 0;
    for (int i = 0; i < KBC_POLLS; ++i) {
        port_delay();
        u8 status = port_io.read8(KBC_STATUS);
        // The count is of all 0xff reads, not consecutive ones; the 32nd gives up long before the
        // poll limit.
        if (status == 0xff && ++absent == KBC_ABSENT_STATUS_LIMIT)
            return setup_result::failed;
        if (status & KBC_OUTPUT_FULL) {
            port_delay();
            port_io.read8(KBC_DATA);
        } else if (!(status & KBC_INPUT_FULL)) {
            return setup_result::ok;
        }
    }
    return setup_result::failed;
}

int a20_probe(int loops) {
    const u32 saved = far_read32(LOW_SEGMENT, LOW_OFFSET);
    u32 counter = saved;
    u32 differs = 0;
    while (loops-- > 0) {
        // A new value each step keeps a chance match in high memory from passing for a wrap.
        far_write32(LOW_SEGMENT, LOW_OFFSET, ++counter);
        port_delay();
        differs = far_read32(HIGH_SEGMENT, HIGH_OFFSET) ^ counter;
        if (differs)
            break;
    }
    // The word lies in the real-mode interrupt vector table, so the BIOS needs its old value back.
    far_write32(LOW_SEGMENT, LOW_OFFSET, saved);
    return differs != 0;
}

setup_result a20_enable() {
    for (int attempt = 0; attempt < A20_ATTEMPTS; ++attempt) {
        if (a20_probe(A20_SHORT_TEST))
            return setup_result::ok;

        bios_register_block in;
        clear_register_block(in);
        in.set_ax(0x2401);
        bios_call(BIOS_SYSTEM, &in, nullptr);
        if (a20_probe(A20_SHORT_TEST))
            return setup_result::ok;

        // A failed drain only skips the controller method; the fast gate is still tried.
        const setup_result kbc = kbc_drain();
        if (a20_probe(A20_SHORT_TEST))
            return setup_result::ok;
        if (kbc == setup_result::ok && a20_through_kbc())
            return setup_result::ok;

        if (a20_through_fast_gate())
            return setup_result::ok;
    }
    return setup_result::failed;
}
