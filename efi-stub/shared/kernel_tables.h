// The configuration tables through which the stub hands records to the kernel proper: the contract that the
// test kernel reads too, so the GUIDs are defined here once. ORVEK_EFI_INITRD_MEDIA_GUID and
// RANDOM_SEED_TABLE_GUID carry established values; BOOT_MEMMAP_TABLE_GUID and EVENT_LOG_TABLE_GUID are this
// system's own.
#pragma once

#include "efi-stub/shared/efi_types.h"

inline constexpr efi_guid ORVEK_EFI_INITRD_MEDIA_GUID = make_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac74, 0xca555231cc68);
inline constexpr efi_guid RANDOM_SEED_TABLE_GUID = make_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81e5, 0x8aadf180f57b);
inline constexpr efi_guid BOOT_MEMMAP_TABLE_GUID = make_guid(0xe482987b, 0x35c7, 0x4400, 0xa8c2, 0x9a17e41f07cc);
inline constexpr efi_guid EVENT_LOG_TABLE_GUID = make_guid(0x0a1db903, 0x3f09, 0x47fe, 0x9ce2, 0xd571a875587d);
