// The handles that carry the PCI I/O protocol, in one pool buffer, and PCI configuration access through it.
#pragma once

#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"

struct pci_handle_list {
    void* buffer;
    u64 count;
    efi_handle at(u64 i) const;
};

enum class pci_list_step { probe, allocation, listing };

// The PCI I/O handles into *list. On failure *failed names the step: the size probe (any answer but
// EFI_BUFFER_TOO_SMALL; a success there is EFI_NOT_FOUND), the buffer's allocation, or the listing (the
// buffer then freed).
efi_status locate_pci_handles(pci_handle_list* list, pci_list_step* failed);
void free_pci_handles(pci_handle_list& list);

// The handle's PCI I/O interface, or 0.
fw_ref<efi_pci_io> pci_io_of(efi_handle handle);

inline constexpr u32 PCI_VENDOR_ID = 0x00;
inline constexpr u32 PCI_DEVICE_ID = 0x02;
inline constexpr u32 PCI_COMMAND = 0x04;
inline constexpr u32 PCI_CLASS_WORD = 0x0A;
inline constexpr u16 PCI_COMMAND_BUS_MASTER = 0x0004;
inline constexpr u16 PCI_CLASS_VGA = 0x0300;
inline constexpr u16 PCI_CLASS_BRIDGE_PCI = 0x0604;

efi_status pci_read16(fw_ref<efi_pci_io> io, u32 offset, u16* value);
efi_status pci_write16(fw_ref<efi_pci_io> io, u32 offset, u16* value);
