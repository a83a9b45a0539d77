// The boot command-line finders. One source serves two builds: this decompressor (64-bit, the line read
// through physical memory) and the real-mode setup (16-bit, the line read through a segment register). Each
// build supplies cmdline_byte; nothing here is wider than the build's own address type.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

// A command-line address: 64 bits in the decompressor, 32 bits (below 1 MiB) in the real-mode setup.
using cmdline_address = unsigned long;

// The scan window: 64 KiB from the 16-byte unit holding the line's first byte, which is exactly what one
// real-mode segment reaches.
inline constexpr u32 CMDLINE_WINDOW_SIZE = 0x10000;

// The byte at offset (below CMDLINE_WINDOW_SIZE) from unit, a 16-byte aligned address. Supplied by the build.
u8 cmdline_byte(cmdline_address unit, u32 offset);

// The full length of the value of the last word "option=value", or -1 when no word has that form or line is
// 0. When size is not 0, buffer receives the value cut to size - 1 bytes and a NUL (an empty text when no
// word matched); for line 0 it is not touched.
int cmdline_value(cmdline_address line, const char* option, char* buffer, int size);

// 1-based byte position of the first word equal to word; 0 when there is none, -1 when line is 0.
int cmdline_word_pos(cmdline_address line, const char* word);
