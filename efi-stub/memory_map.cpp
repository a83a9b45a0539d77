/*
 * Takes a snapshot of the firmware's memory map with two GetMemoryMap calls, the first to learn
 * the size and stride, the second to fill a pool buffer. Whatever a failing step leaves behind is
 * undone before returning.
 */
#include "efi-stub/memory_map.h"

#include "efi-stub/firmware_call.h"
#include "efi-stub/shared/kernel_tables.h"
#include "efi-stub/stub_state.h"

void free_stub_pool(void* buffer) { firmware_call(stub_boot_services(), EFI_MEMBER(free_pool), buffer); }

efi_status snapshot_memory_map(memory_map_snapshot** out, bool install) {
    auto boot = stub_boot_services();
    u64 size = 0, key = 0, descriptor_size = 0;
    u32 version = 0;
    efi_status status =
        firmware_call(boot, EFI_MEMBER(get_memory_map), &size, nullptr, &key, &descriptor_size, &version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    // With a stride of 48 bytes the spare room is 32 * 48 = 1536 bytes.
    u64 capacity = size + SNAPSHOT_SPARE_DESCRIPTORS * descriptor_size;
    void* buffer = nullptr;
    status = firmware_call(boot, EFI_MEMBER(allocate_pool), install ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA,
                           sizeof(memory_map_snapshot) + capacity, &buffer);
    if (efi_error(status))
        return status;
    auto* map = static_cast<memory_map_snapshot*>(buffer);

    // Installed before the map is read, because installing a table may itself change the map and
    // would make the entries and key stale.
    if (install) {
        status = firmware_call(boot, EFI_MEMBER(install_configuration_table), &BOOT_MEMMAP_TABLE_GUID, buffer);
        if (efi_error(status)) {
            free_stub_pool(buffer);
            return status;
        }
    }

    // filled_bytes goes in as the room available and comes back as the bytes written;
    // capacity_bytes keeps the room.
    map->filled_bytes = capacity;
    map->capacity_bytes = capacity;
    status = firmware_call(boot, EFI_MEMBER(get_memory_map), &map->filled_bytes, static_cast<void*>(map->entries),
                           &map->snapshot_key, &map->entry_size, &map->entry_version);
    if (!efi_error(status) && !descriptor_stride_usable(map->entry_size))
        status = EFI_LOAD_ERROR;
    if (efi_error(status)) {
        // Installing null removes the table. This comes before the free, so the table never points
        // at released memory.
        if (install)
            firmware_call(boot, EFI_MEMBER(install_configuration_table), &BOOT_MEMMAP_TABLE_GUID, nullptr);
        free_stub_pool(buffer);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}
