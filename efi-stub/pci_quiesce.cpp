/*
 * Walks one list of PCI I/O handles twice, first to disconnect drivers and then to switch off DMA
 * at the bridges. Each pass looks the protocol up again from the handle, so a handle that yields
 * none by the second pass is skipped. A failed lookup returns before either pass, and the list is
 * freed after both.
 */
#include "efi-stub/pci_quiesce.h"

#include "efi-stub/pci_handles.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

void quiesce_pci_devices() {
    pci_handle_list list;
    pci_list_step failed;
    efi_status status = locate_pci_handles(&list, &failed);
    if (status != EFI_SUCCESS) {
        if (failed == pci_list_step::allocation)
            efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        else if (failed == pci_list_step::listing || status != EFI_NOT_FOUND)
            efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }
    auto boot_services = stub_boot_services();
    // Every disconnect is asked for before the first bridge stops forwarding its devices' DMA.
    for (u64 i = 0; i < list.count; ++i) {
        efi_handle handle = list.at(i);
        fw_ref<efi_pci_io> io = pci_io_of(handle);
        if (!io)
            continue;
        u64 segment = 0, bus = 0, device = 0, function = 0;
        // A function on bus 0 is not behind a bridge, so its driver stays connected.
        if (protocol_call(io, EFI_MEMBER(get_location), &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
            continue;
        u16 class_word = 0;
        if (pci_read16(io, PCI_CLASS_WORD, &class_word) != EFI_SUCCESS || class_word == PCI_CLASS_VGA)
            continue;
        // Two null handles ask for all drivers and all children of the controller. The status is
        // ignored, so a refusal does not end the pass.
        firmware_call(boot_services, EFI_MEMBER(disconnect_controller), handle, efi_handle{nullptr},
                      efi_handle{nullptr});
    }
    for (u64 i = 0; i < list.count; ++i) {
        fw_ref<efi_pci_io> io = pci_io_of(list.at(i));
        if (!io)
            continue;
        u16 class_word = 0;
        if (pci_read16(io, PCI_CLASS_WORD, &class_word) != EFI_SUCCESS || class_word != PCI_CLASS_BRIDGE_PCI)
            continue;
        u16 command = 0;
        if (pci_read16(io, PCI_COMMAND, &command) != EFI_SUCCESS || !(command & PCI_COMMAND_BUS_MASTER))
            continue;
        // The other command bits go back as read: 0x0007 becomes 0x0003.
        command &= u16(~PCI_COMMAND_BUS_MASTER);
        if (pci_write16(io, PCI_COMMAND, &command) != EFI_SUCCESS)
            efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
    free_pci_handles(list);
}
