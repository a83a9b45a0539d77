// Whole pages of EfiLoaderData for the stub's own buffers (the initrd, files named on the command line, the
// paging trampoline) and their release.
#pragma once

#include "efi-stub/shared/efi_types.h"

// Pages for size bytes, ending at or below max_address: under 32-bit firmware the limit is lowered to
// 0xffffffff first, and the firmware is given the last byte of the highest whole page at or below it. A limit
// below the first whole page, or a size of 4 GiB or more under 32-bit firmware, leaves no room:
// EFI_OUT_OF_RESOURCES without a firmware call. On success
// *address holds the firmware's choice.
efi_status alloc_pages_below(u64 size, u64* address, u64 max_address);

// Releases the pages of a size-byte allocation; a size of 0 releases nothing.
void free_stub_pages(u64 size, u64 address);
