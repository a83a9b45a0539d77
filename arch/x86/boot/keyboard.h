// The setup's BIOS keyboard, clock and cursor routines, used by the video menu.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr int KEY_TIMEOUT_SECONDS = 30;

int key_waiting();
int read_key();
void flush_keys();
u8 rtc_seconds();
// The code of a keystroke, or 0 when none came within 30 changes of the clock's seconds byte.
int read_key_timeout();
// Cursor position and the no-cursor flag into the setup's screen_info.
void save_cursor_state();
