// PCI option ROM images the firmware holds, handed to the kernel proper as setup_data nodes.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"

// The node of one ROM: its function's IDs and location, then the image.
struct pci_rom_record {
    u64 chain_next;
    u32 item_kind;
    u32 item_len;
    u16 vendor;
    u16 devid;
    u32 reserved;
    u64 rom_length;
    u64 rom_segment;
    u64 rom_bus;
    u64 rom_device;
    u64 rom_function;
};
static_assert(sizeof(pci_rom_record) == 64);
static_assert(__builtin_offsetof(pci_rom_record, item_kind) == 0x08);
static_assert(__builtin_offsetof(pci_rom_record, vendor) == 0x10);
static_assert(__builtin_offsetof(pci_rom_record, devid) == 0x12);
static_assert(__builtin_offsetof(pci_rom_record, rom_length) == 0x18);
static_assert(__builtin_offsetof(pci_rom_record, rom_segment) == 0x20);
static_assert(__builtin_offsetof(pci_rom_record, rom_function) == 0x38);

inline constexpr u64 PCI_ROM_MAX = 0x1000000;

// Appends a node per ROM of 1 byte to 16 MiB, in handle order, after the nodes the chain holds. Reports
// and skips what fails; never stops the boot.
void hand_over_pci_option_roms(boot_params* params);
