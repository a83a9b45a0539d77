// The decompressor's view of the boot command line: the line of active_boot_params.
#pragma once

#include "arch/x86/boot/compressed/shared/cmdline.h"

// cmdline_addr_lo | cmdline_addr_hi << 32 of active_boot_params; 0 when there is no line or the identity
// map cannot reach it.
u64 boot_cmdline_address();
int boot_cmdline_value(const char* option, char* buffer, int size);
int boot_cmdline_word_pos(const char* word);
