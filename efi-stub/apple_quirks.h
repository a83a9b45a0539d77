// What Apple firmware needs from a starting kernel: its device-property blob handed over as a setup_data
// node, and, on some models, being told which operating system starts.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"

inline constexpr u64 APPLE_PROPERTIES_VERSION = 0x10000;
inline constexpr int APPLE_PROPERTIES_TRIES = 8;

// Does nothing unless the firmware vendor is exactly "Apple". Reports what fails; never stops the boot.
void apply_apple_quirks(boot_params* params);
