#include "tests/kernel/efi_map_report.h"

#include "efi-stub/shared/efi_tables.h"
#include "efi-stub/shared/kernel_tables.h"
#include "tests/kernel/report.h"

namespace {

bool same_guid(const efi_guid& a, const efi_guid& b) {
    const u8* x = reinterpret_cast<const u8*>(&a);
    const u8* y = reinterpret_cast<const u8*>(&b);
    for (u64 i = 0; i < sizeof(efi_guid); ++i)
        if (x[i] != y[i])
            return false;
    return true;
}

// The configuration tables of a 64-bit system table; 0 when anything on the way is unmapped.
template <class Layout>
u64 find_table(u64 system_table, const efi_guid& guid) {
    auto st = static_cast<const efi_system_table<Layout>*>(readable(system_table, sizeof(efi_system_table<Layout>)));
    if (!st)
        return 0;
    u64 count = st->number_of_table_entries;
    using entry = efi_config_entry<Layout>;
    auto entries = static_cast<const entry*>(readable(st->configuration_table, count * sizeof(entry)));
    if (!entries)
        return 0;
    for (u64 i = 0; i < count; ++i)
        if (same_guid(entries[i].vendor_guid, guid))
            return entries[i].vendor_table;
    return 0;
}

}  // namespace

void report_efi_memory_map(const kernel_context& ctx) {
    const efi_boot_block& e = ctx.bp->efi_boot_block;
    u64 map = (u64{e.memory_map_hi} << 32) | e.memory_map_lo;
    const void* bytes = map ? readable(map, e.memory_map_size) : nullptr;
    if (bytes)
        report_bytes("efi.map.hex", bytes, e.memory_map_size);
    u64 system_table = (u64{e.system_table_hi} << 32) | e.system_table_lo;
    bool is64 = e.loader_signature[2] == '6';
    u64 table = 0;
    if (system_table)
        table = is64 ? find_table<efi_layout64>(system_table, BOOT_MEMMAP_TABLE_GUID)
                     : find_table<efi_layout32>(system_table, BOOT_MEMMAP_TABLE_GUID);
    report_hex("efi.memmap_table", table);
}
