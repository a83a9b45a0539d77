// The initial RAM disk: from the firmware's LoadFile2 provider on the initrd media device path, or else
// from the files named by "initrd=" options, published as a configuration table for the kernel proper.
#pragma once

#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"

// The configuration table under ORVEK_EFI_INITRD_MEDIA_GUID, as the kernel proper reads it.
struct initrd_location {
    u64 base;
    u64 size;
};
static_assert(sizeof(initrd_location) == 16);

// The vendor media node that names the initrd, and the end node.
struct [[gnu::packed]] initrd_device_path_record {
    u8 type;
    u8 sub_type;
    u16 length;
    efi_guid vendor;
    u8 end_type;
    u8 end_sub_type;
    u16 end_length;
};
static_assert(sizeof(initrd_device_path_record) == 24);
static_assert(__builtin_offsetof(initrd_device_path_record, vendor) == 4);
static_assert(__builtin_offsetof(initrd_device_path_record, end_type) == 20);
extern const initrd_device_path_record initrd_media_device_path;

// Loads the initrd (nothing with "noinitrd"). image is the loaded-image protocol, or none on the handover
// entries (then only the device path is tried). EFI_SUCCESS with an initrd: the record is installed and
// stored through location (when given); without one nothing is stored. Any other status was reported with
// "Failed to load initrd", and everything this call obtained is released.
efi_status fetch_initrd(fw_ref<efi_loaded_image> image, u64 soft_limit, u64 hard_limit, initrd_location** location);
