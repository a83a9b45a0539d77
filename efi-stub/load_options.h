// The image's load options: unwrapping an EFI_LOAD_OPTION record that some firmware passes whole, and the
// conversion of the UTF-16 options into the UTF-8 command line.
#pragma once

#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"

// When the size bytes at *options form a whole EFI_LOAD_OPTION record, replaces both by its OptionalData
// (null and 0 when it has none) and warns once per boot; otherwise leaves both untouched.
void unwrap_load_option(const void** options, u32* size);

// Measures the options as given, unwraps them and converts them (up to a NUL or line feed) to a
// NUL-terminated UTF-8 command line of at most 2047 bytes, cut at the last unquoted blank when longer.
// Returns the line in pool memory and stores its allocated length (text and NUL) through length, or returns
// null when the pool allocation fails.
char* load_options_to_cmdline(fw_ref<efi_loaded_image> image, int* length);
