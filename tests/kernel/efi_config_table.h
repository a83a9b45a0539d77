// The configuration tables of the system table the EFI stub left in efi_boot_block.
#pragma once

#include "efi-stub/shared/efi_types.h"
#include "tests/kernel/kernel.h"

// The address of the table listed under guid; 0 when it is absent or anything on the way is unmapped.
u64 find_efi_config_table(const kernel_context& ctx, const efi_guid& guid);
