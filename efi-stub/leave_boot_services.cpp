#include "efi-stub/leave_boot_services.h"

#include "arch/x86/boot/compressed/shared/cpu.h"
#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/e820_conversion.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/pci_quiesce.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_state.h"

namespace {

// Boot services are gone (or were asked to go) and nothing may report: the processor stops here rather than
// enter the kernel proper with a wrong memory map.
[[noreturn]] void halt_without_firmware() { cpu_halt_forever(); }

// The memory reported above 1 MiB in the old field, which the kernel proper no longer reads for its size.
constexpr u32 MEM_ABOVE_1M_KIB = 0x8000;

}  // namespace

efi_status fill_efi_boot_block(memory_map_snapshot* map, void* context) {
    efi_boot_block& block = *static_cast<exit_boot_context*>(context)->boot_block;
    boot::memcpy(block.loader_signature, firmware_is_64bit ? EFI_LOADER_SIGNATURE_64 : EFI_LOADER_SIGNATURE_32, 4);
    block.system_table_lo = u32(stub_state.system_table.address);
    block.system_table_hi = u32(stub_state.system_table.address >> 32);
    block.descriptor_bytes = u32(map->entry_size);
    block.descriptor_rev = map->entry_version;
    u64 entries = reinterpret_cast<u64>(map->entries);
    block.memory_map_lo = u32(entries);
    block.memory_map_hi = u32(entries >> 32);
    block.memory_map_size = u32(map->filled_bytes);
    return EFI_SUCCESS;
}

efi_status leave_boot_services(efi_handle image, void* context, exit_boot_callback callback) {
    if (stub_options.quiesce_pci_dma)
        quiesce_pci_devices();

    memory_map_snapshot* map = nullptr;
    efi_status status = snapshot_memory_map(&map, true);
    if (efi_error(status))
        return status;
    status = callback(map, context);
    if (efi_error(status))
        return status;

    auto boot = stub_boot_services();
    status = firmware_call(boot, EFI_MEMBER(exit_boot_services), image, map->snapshot_key);
    if (status == EFI_SUCCESS)
        return status;
    if (status != EFI_INVALID_PARAMETER)
        halt_without_firmware();

    // The map changed since the snapshot. GetMemoryMap is the one service still allowed before the second
    // and last attempt.
    map->filled_bytes = map->capacity_bytes;
    status = firmware_call(boot, EFI_MEMBER(get_memory_map), &map->filled_bytes, static_cast<void*>(map->entries),
                           &map->snapshot_key, &map->entry_size, &map->entry_version);
    if (efi_error(status) || !descriptor_stride_usable(map->entry_size) || efi_error(callback(map, context)))
        halt_without_firmware();
    status = firmware_call(boot, EFI_MEMBER(exit_boot_services), image, map->snapshot_key);
    if (status != EFI_SUCCESS)
        halt_without_firmware();
    return status;
}

efi_status exit_boot(efi_handle image, boot_params* bp) {
    exit_boot_context context{bp, &bp->efi_boot_block};

    memory_map_snapshot* map = nullptr;
    efi_status status = snapshot_memory_map(&map, false);
    if (efi_error(status))
        return status;
    u64 room = e820_extension_room(snapshot_descriptor_count(*map));
    void* extension = nullptr;
    if (room)
        status = firmware_call(stub_boot_services(), EFI_MEMBER(allocate_pool), EFI_LOADER_DATA, room, &extension);
    free_stub_pool(map);
    if (efi_error(status))
        return status;

    status = leave_boot_services(image, &context, fill_efi_boot_block);
    if (efi_error(status))
        return status;

    bp->mem_above_1m_kib = MEM_ABOVE_1M_KIB;
    if (efi_error(convert_memory_map_to_e820(*bp, static_cast<setup_data*>(extension), room)))
        halt_without_firmware();
    return EFI_SUCCESS;
}
