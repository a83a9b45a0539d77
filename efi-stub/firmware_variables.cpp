/*
 * Reads and sets UEFI variables through the runtime services. settle_secure_boot_state falls back
 * on query_secure_boot, which combines up to three one-byte variables, and
 * request_memory_overwrite probes for its variable before it writes.
 */
#include "efi-stub/firmware_variables.h"

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr u32 MEMORY_OVERWRITE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

u8 read_byte_variable(const efi_char16* name, const efi_guid* vendor, u32* attributes, efi_status* status) {
    u8 value = 0;
    // One byte of room: a longer variable fails with EFI_BUFFER_TOO_SMALL, and callers have to
    // look at status before using the value.
    u64 size = 1;
    *status = read_firmware_variable(name, vendor, attributes, &size, &value);
    return value;
}

}  // namespace

efi_status read_firmware_variable(const efi_char16* name, const efi_guid* vendor, u32* attributes, u64* data_size,
                                  void* data) {
    return firmware_call(stub_runtime_services(), EFI_MEMBER(get_variable), name, vendor, attributes, data_size, data);
}

u8 query_secure_boot() {
    efi_status status;
    u8 secure = read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &status);
    if (status == EFI_NOT_FOUND)
        return SECURE_BOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNREADABLE;
    }
    u8 setup = read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &status);
    // An unreadable SetupMode counts as 0, so SecureBoot alone decides so far.
    if (status != EFI_SUCCESS)
        setup = 0;
    if (secure == 0 || setup == 1)
        return SECURE_BOOT_DISABLED;
    // A volatile MokSBStateRT of 1 is the shim telling that its own verification is off.
    u32 attributes = 0;
    u8 mok = read_byte_variable(u"MokSBStateRT", &SHIM_VENDOR_GUID, &attributes, &status);
    // A missing or non-volatile copy is ignored, and the state stays enabled.
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok == 1)
        return SECURE_BOOT_DISABLED;
    efi_log_print(STUB_LEVEL_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

u8 settle_secure_boot_state(u8 arrived) {
    // Both ends are included; whatever lies outside, SECURE_BOOT_UNSET among it, leads to a query.
    if (arrived >= SECURE_BOOT_UNREADABLE && arrived <= SECURE_BOOT_ENABLED)
        return arrived;
    return query_secure_boot();
}

void request_memory_overwrite() {
    static constexpr efi_char16 NAME[] = u"MemoryOverwriteRequestControl";
    // With no buffer and size 0, an existing variable that holds data answers
    // EFI_BUFFER_TOO_SMALL, so the probe learns of it without reading it.
    u64 size = 0;
    efi_status status =
        read_firmware_variable(NAME, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &size, static_cast<void*>(nullptr));
    // The variable exists only when the size probe succeeds (it is too small a buffer for it). A failed read
    // says nothing about the platform, so nothing is created then.
    if (status != EFI_BUFFER_TOO_SMALL && status != EFI_SUCCESS)
        return;
    u8 one = 1;
    // The status is dropped: a refused write does not hold up the boot.
    firmware_call(stub_runtime_services(), EFI_MEMBER(set_variable), NAME, &MEMORY_ONLY_RESET_CONTROL_GUID,
                  MEMORY_OVERWRITE_ATTRIBUTES, u64{1}, static_cast<const void*>(&one));
}
