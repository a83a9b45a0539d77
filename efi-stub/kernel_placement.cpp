/*
 * Chooses an aligned address for an allocation by counting the possible starts in a memory map
 * snapshot and letting the seed pick one. The first pass stores a count in each descriptor, and
 * the second walks the same descriptors in the same order until the chosen slot falls inside one.
 * The snapshot is freed once the firmware has answered or no slot was found.
 */
#include "efi-stub/kernel_placement.h"

#include "efi-stub/firmware_call.h"
#include "efi-stub/memory_map.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr u64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr u64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;

// The mask works only for a power of two: 0x12345 with alignment 0x1000 becomes 0x13000.
u64 round_up(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }
u64 round_down(u64 value, u64 alignment) { return value & ~(alignment - 1); }

// The number of aligned starts for size bytes the descriptor offers; the first one in *first.
u64 slots_in(const efi_memory_descriptor& d, u64 size, u64 alignment, u64 min_address, u64 max_address, u64* first) {
    if (d.type != EFI_CONVENTIONAL_MEMORY || (d.attribute & EFI_MEMORY_HOT_PLUGGABLE) || d.number_of_pages == 0)
        return 0;
    // This is the last byte of the region, not the one after it.
    u64 end = d.physical_start + d.number_of_pages * EFI_PAGE_SIZE - 1;
    if (end > max_address)
        end = max_address;
    // Keeps the subtraction below from wrapping.
    if (end < size)
        return 0;
    u64 start = round_up(d.physical_start > min_address ? d.physical_start : min_address, alignment);
    // For the region 0x100000 to 0x5FFFFF with size and alignment 0x200000, start is 0x200000 and
    // last is 0x400000, which makes two slots.
    u64 last = round_down(end - size + 1, alignment);
    if (last < start)
        return 0;
    *first = start;
    return ((last - start) >> __builtin_ctzll(alignment)) + 1;
}

}  // namespace

efi_status seeded_aligned_alloc(u64 size, u64 alignment, u64* address, u32 seed, u32 memory_type, u64 min_address,
                                u64 max_address) {
    memory_map_snapshot* map = nullptr;
    efi_status status = snapshot_memory_map(&map, false);
    if (efi_error(status))
        return status;

    if (alignment < EFI_PAGE_SIZE)
        alignment = EFI_PAGE_SIZE;
    // Keeps address zero from being offered as a slot.
    if (min_address == 0)
        min_address = alignment;
    size = round_up(size, EFI_PAGE_SIZE);

    // The slot counts live in the snapshot's own VirtualStart fields, which nothing else reads.
    u64 n = snapshot_descriptor_count(*map);
    u64 total = 0, mirrored = 0;
    for (u64 i = 0; i < n; ++i) {
        efi_memory_descriptor d = snapshot_descriptor(*map, i);
        u64 first = 0;
        d.virtual_start = slots_in(d, size, alignment, min_address, max_address, &first);
        store_snapshot_descriptor(*map, i, d);
        total += d.virtual_start;
        if (d.attribute & EFI_MEMORY_MORE_RELIABLE)
            mirrored += d.virtual_start;
    }
    if (mirrored)
        total = mirrored;

    // The seed acts as a fraction of 2^32: 0x80000000 with 6 slots gives 3. With no slots the
    // target is 0, every descriptor is passed over and EFI_OUT_OF_RESOURCES remains.
    u64 target = (u64{seed} * total) >> 32;
    status = EFI_OUT_OF_RESOURCES;
    for (u64 i = 0; i < n; ++i) {
        efi_memory_descriptor d = snapshot_descriptor(*map, i);
        if (mirrored && !(d.attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        // With counts 2 and 4, target 3 skips the first descriptor and becomes slot 1 of the
        // second.
        if (target >= d.virtual_start) {
            target -= d.virtual_start;
            continue;
        }
        u64 first = 0;
        // Only the count was stored, so the first start is worked out again from the same
        // arguments.
        slots_in(d, size, alignment, min_address, max_address, &first);
        efi_u64 place{first + target * alignment};
        status = firmware_call(stub_boot_services(), EFI_MEMBER(allocate_pages), EFI_ALLOCATE_ADDRESS, memory_type,
                               size / EFI_PAGE_SIZE, &place);
        if (!efi_error(status))
            *address = place.value;
        break;
    }
    free_stub_pool(map);
    return status;
}

void efi_unpack_warning(const char* message) {
    efi_log_print(STUB_LEVEL_WARNING "WARNING: Decompression failed: %s\n", message);
}
