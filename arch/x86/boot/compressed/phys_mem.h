// Physical memory as the boot code reaches it: firmware tables, the BIOS data area, page tables, the
// setup_data chain and the command line are all named by physical address. In the image every such address
// is identity-mapped (or mapped on first touch by the page-fault handler), so these are plain conversions
// (phys_mem.cpp); host tests link a fake physical memory instead.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

void* phys_ptr(u64 address);
u64 phys_address(const void* p);

// Unaligned reads and writes of one value; firmware records are packed.
template <typename T>
T phys_read(u64 address) {
    T value;
    __builtin_memcpy(&value, phys_ptr(address), sizeof(T));
    return value;
}

template <typename T>
void phys_write(u64 address, T value) {
    __builtin_memcpy(phys_ptr(address), &value, sizeof(T));
}
