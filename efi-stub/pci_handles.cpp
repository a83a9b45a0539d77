/*
 * Lists the handles that carry the PCI I/O protocol and reads or writes 16-bit configuration
 * registers through it. locate_pci_handles asks for the size, allocates a pool buffer and fills
 * it; the caller then walks it with at, turns each handle into an interface with pci_io_of, and
 * ends with free_pci_handles.
 */
#include "efi-stub/pci_handles.h"

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/stub_state.h"

efi_handle pci_handle_list::at(u64 i) const {
    const u8* p = static_cast<const u8*>(buffer);
    // The buffer holds handles in the firmware's own word size. On 32-bit firmware, handle 2 is
    // bytes 8 to 11, and the upper half of the result stays 0.
    u64 word = firmware_is_64bit ? 8 : 4;
    u64 handle = 0;
    for (u64 b = 0; b < word; ++b)
        handle |= u64(p[i * word + b]) << (8 * b);
    return reinterpret_cast<efi_handle>(handle);
}

// *failed is set ahead of each step, so it names the last one begun. It reads listing after a
// success too, so check the status first. *list is written only on success.
efi_status locate_pci_handles(pci_handle_list* list, pci_list_step* failed) {
    auto boot_services = stub_boot_services();
    u64 size = 0;
    *failed = pci_list_step::probe;
    efi_status status =
        firmware_call(boot_services, EFI_MEMBER(locate_handle), EFI_LOCATE_BY_PROTOCOL, &EFI_PCI_IO_PROTOCOL_GUID,
                      static_cast<void*>(nullptr), &size, static_cast<void*>(nullptr));
    // A probe that succeeds with an empty buffer found no handles.
    if (status == EFI_SUCCESS)
        return EFI_NOT_FOUND;
    if (status != EFI_BUFFER_TOO_SMALL)
        return status;
    *failed = pci_list_step::allocation;
    void* buffer = nullptr;
    status = firmware_call(boot_services, EFI_MEMBER(allocate_pool), EFI_LOADER_DATA, size, &buffer);
    if (status != EFI_SUCCESS)
        return status;
    *failed = pci_list_step::listing;
    // size goes in as the buffer's room and comes back as the bytes used, and the count is taken
    // from that: 40 bytes are 5 handles on 64-bit firmware and 10 on 32-bit.
    status = firmware_call(boot_services, EFI_MEMBER(locate_handle), EFI_LOCATE_BY_PROTOCOL, &EFI_PCI_IO_PROTOCOL_GUID,
                           static_cast<void*>(nullptr), &size, buffer);
    if (status != EFI_SUCCESS) {
        firmware_call(boot_services, EFI_MEMBER(free_pool), buffer);
        return status;
    }
    *list = {buffer, size / (firmware_is_64bit ? 8 : 4)};
    return EFI_SUCCESS;
}

// For a list that locate_pci_handles filled, and only once: the pointer is not cleared.
void free_pci_handles(pci_handle_list& list) {
    firmware_call(stub_boot_services(), EFI_MEMBER(free_pool), list.buffer);
}

fw_ref<efi_pci_io> pci_io_of(efi_handle handle) {
    void* interface = nullptr;
    if (firmware_call(stub_boot_services(), EFI_MEMBER(handle_protocol), handle, &EFI_PCI_IO_PROTOCOL_GUID,
                      &interface) != EFI_SUCCESS)
        return {};
    return {reinterpret_cast<u64>(interface)};
}

efi_status pci_read16(fw_ref<efi_pci_io> io, u32 offset, u16* value) {
    return protocol_call(io, EFI_MEMBER(pci_read), EFI_PCI_IO_WIDTH_UINT16, offset, u64{1}, static_cast<void*>(value));
}

// The value is passed by pointer because the protocol takes a buffer for writes as well; the count
// of 1 makes it a single 16-bit access.
efi_status pci_write16(fw_ref<efi_pci_io> io, u32 offset, u16* value) {
    return protocol_call(io, EFI_MEMBER(pci_write), EFI_PCI_IO_WIDTH_UINT16, offset, u64{1}, static_cast<void*>(value));
}
