// The firmware's SMBIOS records through its SMBIOS protocol.
#pragma once

#include "efi-stub/shared/efi_types.h"

struct smbios_header {
    u8 type;
    u8 length;
    u16 handle;
};
static_assert(sizeof(smbios_header) == 4);

inline constexpr u8 SMBIOS_SYSTEM_INFORMATION = 1;
inline constexpr u8 SMBIOS_PRODUCT_NAME_AT = 5;

// The first record of the type, or null.
const smbios_header* smbios_find_record(u8 type);
// The string whose number is at *number in the record's string area (0 and 1 both the first), or null when
// the area ends before it.
const char* smbios_record_string(const smbios_header* record, const u8* number);
