// The fatal stop with a formatted message, for the parts of the decompressor that report values.
#pragma once

// Formats the message (bounded_format, at most 1023 bytes) and stops through boot_fatal. A message that fit
// loses one trailing newline, since boot_fatal frames it with its own.
[[noreturn]] void boot_fatal_format(const char* format, ...);
