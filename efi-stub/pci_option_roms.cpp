/*
 * Copies the option ROM images that the firmware exposes for PCI functions into pool nodes and
 * appends them to the boot parameters. hand_over_pci_option_roms walks the PCI I/O handles and
 * rom_node builds one node for each usable ROM. A function that yields no node is passed over, so
 * it does not stop the others.
 */
#include "efi-stub/pci_option_roms.h"

#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/pci_handles.h"
#include "efi-stub/setup_data_append.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

namespace {

// One function's ROM as a node, or 0 when it has none or a step failed (reported where the step has a
// message).
u64 rom_node(fw_ref<efi_pci_io> io) {
    u64 rom_size = firmware_read(io, EFI_MEMBER(rom_size));
    u64 rom_image = firmware_read(io, EFI_MEMBER(rom_image));
    if (!rom_image || rom_size == 0 || rom_size > PCI_ROM_MAX)
        return 0;
    auto boot_services = stub_boot_services();
    void* memory = nullptr;
    if (firmware_call(boot_services, EFI_MEMBER(allocate_pool), EFI_LOADER_DATA, rom_size + sizeof(pci_rom_record),
                      &memory) != EFI_SUCCESS) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
        return 0;
    }
    auto* rom = static_cast<pci_rom_record*>(memory);
    // Only the record is cleared; the bytes behind it are filled by the copy at the end.
    boot::memset(rom, 0, sizeof *rom);
    rom->item_kind = SETUP_KIND_PCI_ROM;
    // The length leaves out the setup_data header but counts the other record fields and the
    // image.
    rom->item_len = u32(rom_size + sizeof(pci_rom_record) - sizeof(setup_data));
    rom->rom_length = rom_size;
    // Set by the first step that fails, and later steps are then not tried. One cleanup below
    // serves them all, so a node with missing fields is never returned.
    const char* failure = nullptr;
    if (pci_read16(io, PCI_VENDOR_ID, &rom->vendor) != EFI_SUCCESS)
        failure = STUB_LEVEL_ERROR "ERROR: Failed to read rom->vendor\n";
    else if (pci_read16(io, PCI_DEVICE_ID, &rom->devid) != EFI_SUCCESS)
        failure = STUB_LEVEL_ERROR "ERROR: Failed to read rom->devid\n";
    else if (protocol_call(io, EFI_MEMBER(get_location), &rom->rom_segment, &rom->rom_bus, &rom->rom_device,
                           &rom->rom_function) != EFI_SUCCESS)
        failure = "";
    if (failure) {
        if (*failure)
            efi_log_print(failure);
        firmware_call(boot_services, EFI_MEMBER(free_pool), memory);
        return 0;
    }
    // The image goes directly behind the record, so record and ROM form a single allocation.
    boot::memcpy(rom + 1, reinterpret_cast<const void*>(rom_image), rom_size);
    return reinterpret_cast<u64>(rom);
}

}  // namespace

void hand_over_pci_option_roms(boot_params* params) {
    pci_handle_list list;
    pci_list_step failed;
    // Nothing needs freeing here, since a failed listing has already released its buffer. The
    // function returns nothing, so the caller does not learn of the failure.
    if (locate_pci_handles(&list, &failed) != EFI_SUCCESS) {
        if (failed == pci_list_step::allocation)
            efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    for (u64 i = 0; i < list.count; ++i) {
        fw_ref<efi_pci_io> io = pci_io_of(list.at(i));
        // A handle without a PCI I/O interface is skipped.
        if (!io)
            continue;
        if (u64 node = rom_node(io))
            append_pool_node(params, node);
    }
    // Only the handle buffer is released. The appended nodes stay allocated because the boot
    // parameters now lead to them.
    free_pci_handles(list);
}
