/*
 * Turns the EFI memory map into e820 ranges in two stages. e820_extension_room sizes the overflow
 * node from an early descriptor count; convert_memory_map_to_e820 later fills the fixed table,
 * spills into that node once the table is full, and links the node when it was used. The node must
 * already be reserved by then, since the conversion allocates nothing.
 */
#include "efi-stub/e820_conversion.h"

#include "efi-stub/memory_map.h"
#include "efi-stub/setup_data_append.h"
#include "efi-stub/shared/efi_tables.h"

namespace {

// The count at the snapshot before leaving boot services above which an extension is reserved, and the
// extension's header room.
constexpr u64 EXTENSION_THRESHOLD = 96;
constexpr u64 EXTENSION_HEADER = sizeof(setup_data);
constexpr u32 HIGHEST_CONVERTED_TYPE = 14;

}  // namespace

u32 e820_kind_of_memory_type(u32 type) {
    switch (type) {
    case 1:  // loader code
    case 2:  // loader data
    case 3:  // boot services code
    case 4:  // boot services data
    case 7:  // conventional memory
        return E820_KIND_USABLE;
    case 8:
        return E820_KIND_UNUSABLE;
    case 9:
        return E820_KIND_ACPI;
    case 10:
        return E820_KIND_NVS;
    case 14:
        return E820_KIND_PERSISTENT;
    case 0:   // reserved
    case 5:   // runtime services code
    case 6:   // runtime services data
    case 11:  // memory-mapped I/O
    case 12:  // memory-mapped I/O port space
    case 13:  // PAL code
        return E820_KIND_RESERVED;
    default:
        return 0;
    }
}

u64 e820_extension_room(u64 descriptor_count) {
    if (descriptor_count <= EXTENSION_THRESHOLD)
        return 0;
    // With 100 descriptors this gives the header and 4 ranges. Should the map then grow by 32 to
    // 132, at most 4 ranges fall beyond the table's 128.
    return (descriptor_count - EXTENSION_THRESHOLD) * sizeof(e820_range) + EXTENSION_HEADER;
}

efi_status convert_memory_map_to_e820(boot_params& bp, setup_data* extension, u64 room) {
    const efi_boot_block& block = bp.efi_boot_block;
    u64 stride = block.descriptor_bytes;
    if (!descriptor_stride_usable(stride))
        return EFI_LOAD_ERROR;
    u64 n = block.memory_map_size / stride;
    auto* map = reinterpret_cast<const u8*>((u64{block.memory_map_hi} << 32) | block.memory_map_lo);

    e820_range* out = bp.e820_ranges;
    e820_range* previous = nullptr;
    u64 count = 0;
    for (u64 i = 0; i < n; ++i) {
        const efi_memory_descriptor d = read_memory_descriptor(map + i * stride);
        if (d.type > HIGHEST_CONVERTED_TYPE)
            continue;
        u32 kind = e820_kind_of_memory_type(d.type);
        u64 length = d.number_of_pages * EFI_PAGE_SIZE;
        // Merging comes before the capacity test, so a descriptor that extends the 128th range
        // needs no extension.
        if (previous && previous->range_kind == kind &&
            previous->range_base + previous->range_length == d.physical_start) {
            previous->range_length += length;
            continue;
        }
        if (count == E820_MAX_RANGES) {
            // Tested once, on the 129th range: each descriptor left, this one included, gives at
            // most one range, so no later write needs a check.
            if (!extension || room < (n - i) * sizeof(e820_range) + EXTENSION_HEADER)
                return EFI_BUFFER_TOO_SMALL;
            out = reinterpret_cast<e820_range*>(extension->item_bytes);
        }
        *out = {d.physical_start, length, kind};
        previous = out++;
        ++count;
    }

    if (count > E820_MAX_RANGES) {
        extension->chain_next = 0;
        extension->item_kind = SETUP_KIND_E820_MORE;
        // The length covers the ranges alone, without the node's header.
        extension->item_len = u32((count - E820_MAX_RANGES) * sizeof(e820_range));
        if (!append_setup_data(&bp, reinterpret_cast<u64>(extension)))
            return EFI_LOAD_ERROR;
        // bp's count covers only its own table.
        count = E820_MAX_RANGES;
    }
    bp.e820_count = u8(count);
    return EFI_SUCCESS;
}
