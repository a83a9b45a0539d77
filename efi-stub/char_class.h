// The stub's character classes, one byte per byte value. Only the white-space bit is consulted; 0xA0 counts
// as white space even inside a UTF-8 character.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr u8 CHAR_CLASS_SPACE = 0x20;

struct char_class_bytes {
    u8 of[256];
};
extern const char_class_bytes char_class_table;

inline bool is_stub_space(char c) { return (char_class_table.of[u8(c)] & CHAR_CLASS_SPACE) != 0; }
