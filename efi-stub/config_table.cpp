/*
 * Walks the firmware's configuration table from its first entry and returns the table address of
 * the first GUID match, so a later duplicate is not seen.
 */
#include "efi-stub/config_table.h"

#include "arch/x86/boot/compressed/shared/string.h"
#include <type_traits>

#include "efi-stub/firmware_call.h"
#include "efi-stub/stub_state.h"

void* find_config_table(efi_guid guid) {
    return firmware_visit(stub_state.system_table, [&](auto& table) -> void* {
        // The count is used as a 32-bit number under both widths.
        u32 count = u32(table.number_of_table_entries);
        using entry = efi_config_entry<typename std::remove_cvref_t<decltype(table)>::layout>;
        // The braces let only a widening conversion compile, so either width's address reaches the
        // cast zero-extended.
        auto* entries = reinterpret_cast<const entry*>(u64{table.configuration_table});
        for (u32 i = 0; i < count; ++i) {
            if (!boot::bytes_differ(&entries[i].vendor_guid, &guid, sizeof(efi_guid)))
                return reinterpret_cast<void*>(u64{entries[i].vendor_table});
        }
        return nullptr;
    });
}
