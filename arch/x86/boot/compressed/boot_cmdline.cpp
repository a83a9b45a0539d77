#include "arch/x86/boot/compressed/shared/boot_cmdline.h"

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/ident_map.h"
#include "arch/x86/boot/compressed/paging_state.h"
#include "arch/x86/boot/compressed/phys_mem.h"

u8 cmdline_byte(cmdline_address unit, u32 offset) { return *static_cast<const volatile u8*>(phys_ptr(unit + offset)); }

u64 boot_cmdline_address() {
    u64 line = boot_params_cmdline_address(*active_boot_params);
    // A line beyond the identity map's reach is no line: reading it would fault or read another page.
    return line < identity_map_limit() - CMDLINE_MAP_SIZE ? line : 0;
}

int boot_cmdline_value(const char* option, char* buffer, int size) {
    return cmdline_value(boot_cmdline_address(), option, buffer, size);
}

int boot_cmdline_word_pos(const char* word) { return cmdline_word_pos(boot_cmdline_address(), word); }
