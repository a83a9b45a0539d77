// Where the kernel proper goes under UEFI: a free, aligned region found in the memory map, and the text
// protection lifted over its code.
#pragma once

#include "efi-stub/shared/efi_types.h"

// Allocates size bytes (whole pages) of memory_type at an address aligned to alignment (a power of two, at
// least a page) within [min_address, max_address], in conventional memory that is not hot-pluggable. The
// aligned starting places ("slots") of all such regions are counted, mirrored regions alone when any offers
// one, and the slot (seed * total) >> 32 in firmware order is taken. EFI_OUT_OF_RESOURCES when there is none;
// a refused allocation is not retried elsewhere.
efi_status seeded_aligned_alloc(u64 size, u64 alignment, u64* address, u32 seed, u32 memory_type, u64 min_address,
                                u64 max_address);

// The error callback the unpacker reports decoding failures through.
void efi_unpack_warning(const char* message);

// Makes the whole pages of [start, start + size) executable and read-only through the memory-attribute
// protocol (its refusal is returned), or lifts read-only and no-execute through the DXE services (problems
// are only warned about), or does nothing when the firmware has neither.
efi_status make_range_executable(u64 start, u64 size);
