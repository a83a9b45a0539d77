/*
 * Each routine goes through one helper that zeroes a register block, makes the BIOS call and hands
 * back the registers it left. The timed read polls for a key and uses the clock's seconds byte as
 * its only timer.
 */
#include "arch/x86/boot/keyboard.h"

#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/setup.h"

namespace {

constexpr u8 SCREEN_FLAG_NO_CURSOR = 0x01;
constexpr u8 CURSOR_DISABLED = 0x20;  // CH bit 5
constexpr u8 CURSOR_LINE_MASK = 0x1f;

bios_register_block ask(u8 vector, u8 function) {
    bios_register_block in, out;
    clear_register_block(in);
    in.set_ah(function);
    bios_call(vector, &in, &out);
    return out;
}

}  // namespace

int key_waiting() { return (ask(BIOS_KEYBOARD, 0x01).eflags & EFLAGS_ZERO) ? 0 : 1; }

int read_key() { return ask(BIOS_KEYBOARD, 0x00).al(); }

void flush_keys() {
    while (key_waiting())
        read_key();
}

u8 rtc_seconds() { return ask(BIOS_CLOCK, 0x02).dh(); }

int read_key_timeout() {
    int count = KEY_TIMEOUT_SECONDS;
    u8 last = rtc_seconds();
    for (;;) {
        if (key_waiting())
            return read_key();
        u8 now = rtc_seconds();
        // Only a change of the byte counts, so the wait lasts 29 to 30 seconds: the first second
        // is already partly over.
        if (now != last && --count == 0)
            return 0;
        last = now;
    }
}

void save_cursor_state() {
    bios_register_block out = ask(BIOS_VIDEO, 0x03);  // page 0: BH is 0
    screen_info& si = setup_boot_params.screen_info;
    si.cursor_col = out.dl();
    si.cursor_row = out.dh();
    // A start line below the end line on screen, such as CH 0x0e with CL 0x0d, also counts as no
    // cursor.
    if ((out.ch() & CURSOR_DISABLED) || (out.cl() & CURSOR_LINE_MASK) < (out.ch() & CURSOR_LINE_MASK))
        si.screen_flags |= SCREEN_FLAG_NO_CURSOR;
}
