// Handing the kernel proper over in the paging depth the command line asks for: 5 levels when the processor
// has them and "no5lvl" was not given, else 4. The firmware may run with either, so a copy of the paging
// trampoline is prepared below 4 GiB while the firmware can still allocate, and used after boot services are
// gone.
#pragma once

#include "efi-stub/shared/efi_types.h"

// Prepares the copy on 64-bit firmware with an LA57 processor. Fails only when no two pages below 4 GiB can
// be had (the allocation's status).
efi_status efi_setup_5level_paging();

// Switches to the wanted depth through the prepared copy, if it differs from the current one. Runs without
// boot services, immediately before the kernel proper is entered; CS is then selector 0x10 of the stub's own
// descriptor table.
void switch_stub_paging();
