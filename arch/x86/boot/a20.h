// The A20 gate: a wrap test of low memory against its alias 1 MiB higher, and the enable loop that tries the
// BIOS, the keyboard controller and the fast gate in turn.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"
#include "arch/x86/boot/setup_result.h"

inline constexpr int A20_ATTEMPTS = 255;
inline constexpr int A20_SHORT_TEST = 32;
inline constexpr int A20_LONG_TEST = 0x200000;

// ok when the 8042's input buffer is empty, failed when the controller does not answer.
setup_result kbc_drain();
// Non-zero when A20 is on (the test word and its alias differ).
int a20_probe(int loops);
// ok when A20 is on, failed after every attempt.
[[nodiscard]] setup_result a20_enable();
// Writes 0 to the unused port 0x80: a short bus pause.
void port_delay();
