/*
 * Joins the two address halves from efi_boot_block and dumps the map as raw bytes. An unmapped map
 * omits its line, while the table address is reported either way.
 */
#include "tests/kernel/efi_map_report.h"

#include "efi-stub/shared/kernel_tables.h"
#include "tests/kernel/efi_config_table.h"
#include "tests/kernel/report.h"

void report_efi_memory_map(const kernel_context& ctx) {
    const efi_boot_block& e = ctx.bp->efi_boot_block;
    u64 map = (u64{e.memory_map_hi} << 32) | e.memory_map_lo;
    const void* bytes = map ? readable(map, e.memory_map_size) : nullptr;
    if (bytes)
        report_bytes("efi.map.hex", bytes, e.memory_map_size);
    report_hex("efi.memmap_table", find_efi_config_table(ctx, BOOT_MEMMAP_TABLE_GUID));
}
