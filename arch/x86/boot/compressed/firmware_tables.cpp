/*
 * Finds the ACPI RSDP by trying sources in order: an address already in boot_params, the EFI
 * configuration table, then a scan of BIOS memory. The EFI path goes from the loader signature to
 * the system table, then to the configuration table, whose entries are matched by GUID. A kexec
 * node in the setup_data chain can replace the configuration table's address. Table addresses are
 * physical and 0 stands for "not found" throughout, so callers test for it before going on.
 */
#include "arch/x86/boot/compressed/firmware_tables.h"

#include "arch/x86/boot/compressed/bios_data_area.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/paging_state.h"
#include "arch/x86/boot/compressed/phys_mem.h"
#include "arch/x86/boot/compressed/setup_data_chain.h"
#include "arch/x86/boot/compressed/shared/string.h"

namespace {

// Firmware records are found by addresses a loader handed over; one beyond the identity map's reach would
// fault (or read another page) instead of being read, so it counts as absent.
bool reachable(u64 address, u64 size) {
    // Subtracting from the limit, rather than adding size to address, means a huge address or size
    // cannot wrap round and pass. The first test keeps the subtraction from going below zero.
    return address < identity_map_limit() && size <= identity_map_limit() - address;
}

// Compares exactly four bytes, so the field needs no terminating NUL.
bool signature_is(const boot_params* bp, const char* signature) {
    return boot::bytes_differ(bp->efi_boot_block.loader_signature, signature, 4) == 0;
}

// The table a previous kernel left in a SETUP_KIND_EFI_KEXEC node, walking the chain for the first such
// node that is long enough to hold the address. Returns false when there is none.
bool kexec_config_table(const boot_params* bp, u64* table) {
    u64 found = 0;
    // The callback returns true to go on to the next node and false to stop; found stays 0 if no
    // node qualifies.
    walk_setup_data_chain(bp->hdr.setup_data_head, [&found](u64 node) {
        if (phys_read<u32>(node + offsetof(setup_data, item_kind)) != SETUP_KIND_EFI_KEXEC)
            return true;
        // A node too short for the address would have us read past its end: it is not one.
        if (phys_read<u32>(node + offsetof(setup_data, item_len)) < EFI_KEXEC_CONFIG_TABLE_OFFSET + sizeof(u64))
            return true;
        found = node;
        return false;
    });
    if (found == 0)
        return false;
    *table = phys_read<u64>(found + sizeof(setup_data) + EFI_KEXEC_CONFIG_TABLE_OFFSET);
    // True means only that a node was found; the address read from it may still be 0, which the
    // caller handles.
    return true;
}

// The sum wraps modulo 256, so a valid table adds up to 0: bytes 0xf0 and 0x10, for example, give
// 0x100, which is kept as 0.
u8 byte_sum(u64 address, u32 length) {
    u8 sum = 0;
    for (u32 i = 0; i < length; ++i)
        sum = static_cast<u8>(sum + phys_read<u8>(address + i));
    return sum;
}

// Revisions 0 and 1 need only the 20-byte checksum. From revision 2 on, the full 36 bytes must sum
// to 0 as well.
bool is_rsdp(u64 p) {
    char signature[sizeof(RSDP_SIGNATURE)] = {};
    for (u32 i = 0; i < 8; ++i)
        signature[i] = static_cast<char>(phys_read<u8>(p + i));
    if (boot::strncmp(signature, RSDP_SIGNATURE, 8) != 0)
        return false;
    if (byte_sum(p, RSDP_V1_LENGTH) != 0)
        return false;
    return phys_read<u8>(p + RSDP_REVISION_OFFSET) <= 1 || byte_sum(p, RSDP_V2_LENGTH) == 0;
}

// Only multiples of 16 from start are tried, so start must itself be 16-byte aligned. The first
// valid match wins.
u64 scan_for_rsdp(u64 start, u64 end) {
    for (u64 p = start; p < end; p += RSDP_ALIGNMENT)
        if (is_rsdp(p))
            return p;
    return 0;
}

u64 bios_rsdp_address() {
    u64 ebda = u64{phys_read<u16>(BDA_EBDA_SEGMENT)};
    // The BIOS data area holds a real-mode segment, so the address is the value times 16: 0x9fc0
    // gives a scan of 0x9fc00 up to 0xa0000. Values up to 0x40 are not taken as an EBDA, and the
    // search goes straight to the ROM range.
    if (ebda > 0x40) {
        u64 address = scan_for_rsdp(ebda << 4, (ebda << 4) + BIOS_EBDA_SEARCH_SIZE);
        if (address != 0)
            return address;
    }
    return scan_for_rsdp(BIOS_ROM_START, BIOS_ROM_END);
}

}  // namespace

firmware_kind efi_firmware_kind(const boot_params* bp) {
    if (signature_is(bp, EFI_LOADER_SIGNATURE_64))
        return firmware_kind::efi64;
    if (signature_is(bp, EFI_LOADER_SIGNATURE_32))
        return firmware_kind::efi32;
    console_put_text("No EFI environment detected.\n");
    return firmware_kind::none;
}

u64 efi_system_table_address(const boot_params* bp) {
    // The shift binds tighter than the OR, so the halves join as intended: high 0x1 and low
    // 0x7f000000 give 0x17f000000.
    u64 address = u64{bp->efi_boot_block.system_table_lo} | u64{bp->efi_boot_block.system_table_hi} << 32;
    // The x64 structure's size is used for the reach test with either signature.
    if (address == 0 || !reachable(address, sizeof(efi_system_table_x64))) {
        console_put_text("EFI system table not found.");
        return 0;
    }
    return address;
}

int efi_config_table_location(const boot_params* bp, u64* table, u32* count) {
    if (table == nullptr || count == nullptr)
        return ERR_INVALID;
    u64 system_table = efi_system_table_address(bp);
    if (system_table == 0)
        return ERR_INVALID;

    if (signature_is(bp, EFI_LOADER_SIGNATURE_64)) {
        u64 own_table = phys_read<u64>(system_table + EFI_SYSTEM_TABLE_X64_CONFIG_TABLE);
        // Set only when kexec_config_table returns true, and read only on that path. A node
        // holding 0 falls back to the system table's own address. The entry count comes from the
        // system table in every case, even when the kexec address is used.
        u64 kexec_table;
        if (!kexec_config_table(bp, &kexec_table)) {
            *table = own_table;
        } else if (kexec_table == 0) {
            console_put_text("kexec EFI environment missing valid configuration table.\n");
            *table = own_table;
        } else {
            *table = kexec_table;
        }
        *count = phys_read<u32>(system_table + EFI_SYSTEM_TABLE_X64_TABLE_COUNT);
        return 0;
    }
    if (signature_is(bp, EFI_LOADER_SIGNATURE_32)) {
        *table = phys_read<u32>(system_table + EFI_SYSTEM_TABLE_IA32_CONFIG_TABLE);
        *count = phys_read<u32>(system_table + EFI_SYSTEM_TABLE_IA32_TABLE_COUNT);
        return 0;
    }
    console_put_text("No EFI environment detected.\n");
    return ERR_INVALID;
}

u64 efi_lookup_vendor_table(const boot_params* bp, u64 table, u32 count, const efi_guid& guid) {
    if (count == 0)
        return 0;
    const firmware_kind kind = efi_firmware_kind(bp);
    if (kind == firmware_kind::none)
        return 0;
    // The stride must follow the firmware width, since a 16-byte GUID is followed by an 8-byte or
    // a 4-byte pointer: entry 3 lies at table + 72 on efi64 but at table + 60 on efi32.
    u64 entry_size = kind == firmware_kind::efi64 ? sizeof(efi_config_entry_x64) : sizeof(efi_config_entry_ia32);
    for (u32 i = 0; i < count; ++i) {
        u64 entry = table + i * entry_size;
        // Entries are contiguous, so once one is out of reach the later ones are too, and the
        // search ends.
        if (!reachable(entry, entry_size))
            return 0;
        if (boot::bytes_differ(phys_ptr(entry), &guid, sizeof(efi_guid)) != 0)
            continue;
        if (kind == firmware_kind::efi64)
            return phys_read<u64>(entry + offsetof(efi_config_entry_x64, vendor_table));
        return phys_read<u32>(entry + offsetof(efi_config_entry_ia32, vendor_table));
    }
    return 0;
}

u64 find_rsdp_address() {
    const boot_params* bp = active_boot_params;
    if (bp->rsdp_address != 0)
        return bp->rsdp_address;

    if (efi_firmware_kind(bp) != firmware_kind::none) {
        // Once EFI is advertised, a missing system or configuration table is fatal. A
        // configuration table that merely lacks both ACPI GUIDs is not: that case prints a message
        // and falls through to the BIOS scan.
        if (efi_system_table_address(bp) == 0)
            boot_fatal("EFI support advertised, but unable to locate system table.");
        u64 table = 0;
        u32 count = 0;
        if (efi_config_table_location(bp, &table, &count) != 0 || table == 0)
            boot_fatal("EFI config table not found.");
        // The ACPI 2.0 entry is tried first, so the ACPI 1.0 one is used only when the newer is
        // absent or holds 0.
        u64 address = efi_lookup_vendor_table(bp, table, count, EFI_ACPI_20_TABLE_GUID);
        if (address == 0)
            address = efi_lookup_vendor_table(bp, table, count, ACPI_TABLE_GUID);
        if (address != 0)
            return address;
        console_put_text("Error getting RSDP address.\n");
    }
    return bios_rsdp_address();
}
