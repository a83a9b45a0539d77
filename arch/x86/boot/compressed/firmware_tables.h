// Where the ACPI tables are: the RSDP address the loader gave, the one a UEFI configuration table names, or
// the one the classic BIOS memory scan finds. UEFI data comes from the efi_boot_block the EFI stub (or a UEFI
// boot loader) left in boot_params.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/shared/errors.h"
#include "efi-stub/shared/efi_tables.h"

// ACPI 2.0 and later, then ACPI 1.0.
inline constexpr efi_guid EFI_ACPI_20_TABLE_GUID = make_guid(0x8868e871, 0xe4f1, 0x11d3, 0xbc22, 0x0080c73c8881);
inline constexpr efi_guid ACPI_TABLE_GUID = make_guid(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a16, 0x0090273fc14d);

// Where this search reads the system table in each firmware width.
inline constexpr u64 EFI_SYSTEM_TABLE_X64_TABLE_COUNT = offsetof(efi_system_table_x64, number_of_table_entries);
inline constexpr u64 EFI_SYSTEM_TABLE_X64_CONFIG_TABLE = offsetof(efi_system_table_x64, configuration_table);
inline constexpr u64 EFI_SYSTEM_TABLE_IA32_TABLE_COUNT = offsetof(efi_system_table_ia32, number_of_table_entries);
inline constexpr u64 EFI_SYSTEM_TABLE_IA32_CONFIG_TABLE = offsetof(efi_system_table_ia32, configuration_table);

// The u64 at this content offset of a SETUP_KIND_EFI_KEXEC node replaces the configuration-table address.
inline constexpr u32 EFI_KEXEC_CONFIG_TABLE_OFFSET = 0x10;

// The firmware the loader's efi_boot_block names.
enum class firmware_kind : int { efi64 = 0, efi32 = 1, none = 2 };

// BIOS side of the search.
inline constexpr u64 BIOS_EBDA_SEARCH_SIZE = 0x400;
inline constexpr u64 BIOS_ROM_START = 0xe0000;
inline constexpr u64 BIOS_ROM_END = 0x100000;
inline constexpr u64 RSDP_ALIGNMENT = 16;
inline constexpr char RSDP_SIGNATURE[] = "RSD PTR ";
inline constexpr u32 RSDP_V1_LENGTH = 20;
inline constexpr u32 RSDP_V2_LENGTH = 36;
inline constexpr u32 RSDP_REVISION_OFFSET = 15;

// The RSDP's physical address, 0 when none is found; a non-zero rsdp_address in active_boot_params wins.
u64 find_rsdp_address();

// efi64 for "EL64", efi32 for "EL32", else none (with a message).
firmware_kind efi_firmware_kind(const boot_params* bp);
// The system table's address from the efi_boot_block; 0 (with a message) when there is none.
u64 efi_system_table_address(const boot_params* bp);
// 0 with the configuration table's address and entry count, or ERR_INVALID.
[[nodiscard]] int efi_config_table_location(const boot_params* bp, u64* table, u32* count);
// VendorTable of the first of count entries whose GUID is guid; 0 when none matches.
u64 efi_lookup_vendor_table(const boot_params* bp, u64 table, u32 count, const efi_guid& guid);
