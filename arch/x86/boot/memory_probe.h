// Memory detection: the BIOS's address-range map (E820h), its size above 1 MiB (E801h) and its extended
// memory size (88h), all stored unchecked into the setup's boot_params.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_records.h"

inline constexpr u32 E820_SIGNATURE = 0x534d4150;  // "SMAP"

// Every E820h call returns its entry here (ES:DI); zero before the first call, not cleared between calls.
extern e820_range e820_buffer;

void probe_memory();
