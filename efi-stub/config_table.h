// Lookup of a firmware configuration table by GUID, under either firmware width.
#pragma once

#include "efi-stub/shared/efi_types.h"

// The VendorTable of the first entry of stub_state.system_table's configuration table whose GUID equals guid
// (a 32-bit VendorTable zero-extended), or null.
void* find_config_table(efi_guid guid);
