/*
 * Builds one seed table from up to three sources laid end to end: RNG bytes, the EFI variable,
 * then the previous table's bytes. Room for all of them is reserved first, and filled marks how
 * much has really arrived, so a source that fails leaves no gap before the next one. An earlier
 * table is only added to fresh bytes and never causes a new table by itself. Once the new table is
 * allocated, failures that end the work meet at one label that wipes and frees it.
 */
#include "efi-stub/random_seed.h"

#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/config_table.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/shared/kernel_tables.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr efi_char16 SEED_VARIABLE[] = u"RandomSeed";

efi_status get_rng(fw_ref<efi_rng> rng, const efi_guid* algorithm, u64 size, u8* out) {
    return protocol_call(rng, EFI_MEMBER(get_rng), algorithm, size, out);
}

// The reference is set whatever the status, so callers must test the status before they use rng.
efi_status locate_rng(fw_ref<efi_rng>& rng) {
    void* interface = nullptr;
    efi_status status =
        firmware_call(stub_boot_services(), EFI_MEMBER(locate_protocol), &EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
    rng = {reinterpret_cast<u64>(interface)};
    return status;
}

void warn_previous_kept(const void* previous) {
    if (previous)
        efi_log_print(STUB_LEVEL_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

efi_status firmware_random_bytes(u64 size, void* out) {
    fw_ref<efi_rng> rng;
    efi_status status = locate_rng(rng);
    if (status != EFI_SUCCESS)
        return status;
    return get_rng(rng, nullptr, size, static_cast<u8*>(out));
}

efi_status hand_over_random_seed() {
    auto boot_services = stub_boot_services();
    auto runtime_services = stub_runtime_services();
    fw_ref<efi_rng> rng;
    efi_status status = locate_rng(rng);
    u64 rng_bytes = status == EFI_SUCCESS ? RANDOM_SEED_RNG_BYTES : 0;
    u64 variable_size = 0;
    // A call with size 0 and no buffer only asks for the length. Its status is not needed:
    // variable_size stays 0 when there is nothing to read.
    firmware_call(runtime_services, EFI_MEMBER(get_variable), SEED_VARIABLE, &RANDOM_SEED_TABLE_GUID,
                  static_cast<u32*>(nullptr), &variable_size, static_cast<void*>(nullptr));
    // With no RNG, status still holds the failure of locate_rng, and that is what the caller gets.
    if (rng_bytes == 0 && variable_size == 0)
        return status;

    auto* previous = static_cast<random_seed_header*>(find_config_table(RANDOM_SEED_TABLE_GUID));
    // A taken-over table is freed once the new one is installed, an empty one too: it would otherwise stay
    // allocated with nothing pointing at it.
    bool take_over = previous && previous->size <= RANDOM_SEED_PREVIOUS_MAX;
    u64 previous_bytes = take_over ? previous->size : 0;
    u64 table_size;
    void* table = nullptr;
    // Only the length reported for the variable can overflow the sum, as the other parts come to
    // at most 4 + 32 + 512 = 548 bytes.
    if (__builtin_add_overflow(sizeof(random_seed_header) + rng_bytes + previous_bytes, variable_size, &table_size) ||
        !fits_firmware_word(table_size))
        status = EFI_OUT_OF_RESOURCES;
    else
        status = firmware_call(boot_services, EFI_MEMBER(allocate_pool), EFI_ACPI_RECLAIM_MEMORY, table_size, &table);
    if (status != EFI_SUCCESS) {
        efi_log_print(STUB_LEVEL_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_previous_kept(previous);
        return status;
    }
    // Pool memory may hold anything; the table is cleared before a seed byte goes into it.
    boot::memset(table, 0, table_size);
    auto* seed = static_cast<random_seed_header*>(table);
    u8* bytes = static_cast<u8*>(table) + sizeof(random_seed_header);
    u64 filled = 0;

    if (rng_bytes) {
        status = get_rng(rng, &EFI_RNG_ALGORITHM_RAW, RANDOM_SEED_RNG_BYTES, bytes);
        // Firmware need not offer the raw algorithm; a null algorithm then asks for its default
        // one.
        if (status == EFI_UNSUPPORTED)
            status = get_rng(rng, nullptr, RANDOM_SEED_RNG_BYTES, bytes);
        if (status == EFI_SUCCESS)
            filled = RANDOM_SEED_RNG_BYTES;
    }
    // With a variable still to read, an RNG failure is not final.
    if ((rng_bytes == 0 || status != EFI_SUCCESS) && variable_size == 0)
        goto failed;
    if (variable_size) {
        u64 size = variable_size;
        // The variable lands behind the RNG bytes, or right after the header when the RNG gave
        // none.
        status = firmware_call(runtime_services, EFI_MEMBER(get_variable), SEED_VARIABLE, &RANDOM_SEED_TABLE_GUID,
                               static_cast<u32*>(nullptr), &size, static_cast<void*>(bytes + filled));
        // A length beyond the room it was given would have the table claim bytes past its end: a failed read.
        if (status == EFI_SUCCESS && size > variable_size)
            status = EFI_BUFFER_TOO_SMALL;
        // The variable's bytes count only once they can no longer be handed out a second time.
        if (status == EFI_SUCCESS)
            status = firmware_call(runtime_services, EFI_MEMBER(set_variable), SEED_VARIABLE, &RANDOM_SEED_TABLE_GUID,
                                   u32{0}, u64{0}, static_cast<const void*>(nullptr));
        if (status == EFI_SUCCESS)
            filled += size;
        else
            boot::memset(bytes + filled, 0, variable_size);
        // Neither fresh source delivered, so the old table is left in place instead of being
        // copied into a new one.
        if (filled == 0)
            goto failed;
    }
    if (previous_bytes) {
        boot::memcpy(bytes + filled, previous + 1, previous_bytes);
        filled += previous_bytes;
    }
    // The count covers only what arrived, so it can be smaller than the room allocated; the rest
    // of the table stays zero.
    seed->size = u32(filled);
    status = firmware_call(boot_services, EFI_MEMBER(install_configuration_table), &RANDOM_SEED_TABLE_GUID, table);
    if (status != EFI_SUCCESS)
        goto failed;
    // The old table goes only after the install succeeded. Freed earlier, it would leave the
    // configuration table pointing at released memory if the install failed.
    if (take_over) {
        boot::memset(previous, 0, sizeof(random_seed_header) + previous_bytes);
        firmware_call(boot_services, EFI_MEMBER(free_pool), static_cast<void*>(previous));
    }
    return EFI_SUCCESS;

// Every jump here comes after the allocation and before the old table is touched, so table is
// valid to free and previous is still intact.
failed:
    boot::memset(table, 0, table_size);
    firmware_call(boot_services, EFI_MEMBER(free_pool), table);
    efi_log_print(STUB_LEVEL_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_previous_kept(previous);
    return status;
}
