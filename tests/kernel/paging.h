// Read-only walk of the page tables in force. The kernel runs on an identity map, so every table is read at
// its physical address; the walk never writes an entry.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

struct page_lookup {
    bool mapped;
    u64 leaf_size;  // 4 KiB, 2 MiB or 1 GiB when mapped
    bool writable;
};

int paging_levels();  // 4 or 5, from CR4.LA57
page_lookup look_up_page(u64 address);
// True when every byte of [address, address + length) is mapped; an empty or wrapping range is not.
bool range_mapped(u64 address, u64 length);
