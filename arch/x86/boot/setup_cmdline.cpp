// The setup's view of the boot command line: the line of its own boot_params, read through a segment register,
// and only below 1 MiB, where real mode reaches.
#include "arch/x86/boot/compressed/shared/boot_cmdline.h"
#include "arch/x86/boot/platform.h"
#include "arch/x86/boot/setup.h"

u8 cmdline_byte(cmdline_address unit, u32 offset) {
    return far_read8(static_cast<u16>(unit >> 4), static_cast<u16>(offset));
}

u64 boot_cmdline_address() { return setup_cmdline_address(); }

int boot_cmdline_value(const char* option, char* buffer, int size) {
    return cmdline_value(setup_cmdline_address(), option, buffer, size);
}

int boot_cmdline_word_pos(const char* word) { return cmdline_word_pos(setup_cmdline_address(), word); }
