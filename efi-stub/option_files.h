// Files named in the load options after a prefix ("initrd=" for the initrd), read into one run of pages.
#pragma once

#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"

// Reads every file the options name after prefix (raw bytes, prefix_bytes long), concatenated in order into
// pages below soft_limit (when it lies below hard_limit, falling back to hard_limit when there is no room)
// or below hard_limit. A name is a device-path text leading to a file system, or a path on the image's own
// volume. EFI_SUCCESS: *address and *size hold the contents; EFI_NOT_READY: no such option or only empty
// files, 0 and 0 stored; EFI_INVALID_PARAMETER: a place to store is missing. Any other status is the
// failing step's, reported, with every page of this call released and nothing stored.
efi_status load_option_files(fw_ref<efi_loaded_image> image, const efi_char16* prefix, int prefix_bytes, u64 soft_limit,
                             u64 hard_limit, u64* address, u64* size);
