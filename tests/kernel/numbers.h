// Number parsing and CRC-32, shared by the test kernel and the test loader.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

// Parses a 0x-prefixed hex or a decimal number from [text, text + length); false on anything else,
// overflow included.
bool parse_number(const char* text, u64 length, u64* value);

// Standard CRC-32 (reflected 0xEDB88320, initial and final inversion), as Python's zlib.crc32 computes it.
u32 crc32(const void* bytes, u64 n);
