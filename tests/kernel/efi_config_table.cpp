/*
 * Looks up a vendor table by GUID by following guest memory from the boot parameters to the system
 * table and on to its entry array. Each range goes through readable() before it is used, and a
 * null result ends the search with 0. The walk is written once as a template, since pointer widths
 * differ between 32-bit and 64-bit firmware.
 */
#include "tests/kernel/efi_config_table.h"

#include "efi-stub/shared/efi_tables.h"

namespace {

// More entries than this is a damaged table, not a firmware's list.
constexpr u64 CONFIG_TABLE_ENTRY_LIMIT = 4096;

bool same_guid(const efi_guid& a, const efi_guid& b) {
    const u8* x = reinterpret_cast<const u8*>(&a);
    const u8* y = reinterpret_cast<const u8*>(&b);
    for (u64 i = 0; i < sizeof(efi_guid); ++i)
        if (x[i] != y[i])
            return false;
    return true;
}

template <class Layout>
u64 find_table(u64 system_table, const efi_guid& guid) {
    auto st = static_cast<const efi_system_table<Layout>*>(readable(system_table, sizeof(efi_system_table<Layout>)));
    if (!st)
        return 0;
    u64 count = st->number_of_table_entries;
    // Also keeps the size computed for readable() small, as the count comes from memory that may
    // be damaged.
    if (count > CONFIG_TABLE_ENTRY_LIMIT)
        return 0;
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

u64 find_efi_config_table(const kernel_context& ctx, const efi_guid& guid) {
    const efi_boot_block& e = ctx.bp->efi_boot_block;
    u64 system_table = (u64{e.system_table_hi} << 32) | e.system_table_lo;
    if (!system_table)
        return 0;
    // The signature is "EL64" or "EL32", so the third character tells them apart.
    bool is64 = e.loader_signature[2] == '6';
    return is64 ? find_table<efi_layout64>(system_table, guid) : find_table<efi_layout32>(system_table, guid);
}
