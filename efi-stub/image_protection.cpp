/*
 * Splits the image at code_size and sets the protection of the two parts through one protocol
 * instance. The attributes read for the whole allocation decide the second step: either the code
 * loses its no-execute bit or the remainder gains one.
 */
#include "efi-stub/image_protection.h"

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

void remap_image_protection(u64 image_base, u32 allocation_size, u64 code_size) {
    void* interface = nullptr;
    if (firmware_call(stub_boot_services(), EFI_MEMBER(locate_protocol), &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                      &interface) != EFI_SUCCESS ||
        !interface)
        return;
    fw_ref<efi_memory_attribute> protocol{reinterpret_cast<u64>(interface)};
    efi_u64 attributes{0};
    efi_status status = protocol_call(protocol, EFI_MEMBER(get_memory_attributes), efi_u64{image_base},
                                      efi_u64{allocation_size}, &attributes);
    // Nothing has been changed yet at this point, so giving up leaves the image's protection as it
    // was.
    if (status != EFI_SUCCESS) {
        efi_log_print(STUB_LEVEL_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                      status);
        return;
    }
    // The code cannot reach past the image's allocation; taken literally, the data part's length would wrap.
    bool clamped = code_size > allocation_size;
    if (clamped)
        code_size = allocation_size;
    // Read-only comes before execute permission is granted, so this function does not open code
    // that is still writable; if it is refused, the execute bits stay untouched.
    if (protocol_call(protocol, EFI_MEMBER(set_memory_attributes), efi_u64{image_base}, efi_u64{code_size},
                      efi_u64{EFI_MEMORY_RO}) != EFI_SUCCESS) {
        efi_log_print(STUB_LEVEL_WARNING "WARNING: Failed to remap code region read-only\n");
        return;
    }
    // No-execute was reported for the whole allocation, so the data part already has it and only
    // the code needs a change.
    if (attributes.value & EFI_MEMORY_XP) {
        if (protocol_call(protocol, EFI_MEMBER(clear_memory_attributes), efi_u64{image_base}, efi_u64{code_size},
                          efi_u64{EFI_MEMORY_XP}) != EFI_SUCCESS)
            efi_log_print(STUB_LEVEL_WARNING "WARNING: Failed to remap code region executable\n");
    } else if (!clamped) {
        // With base 0x100000, allocation 0x5000 and code 0x3000, this covers 0x2000 bytes from
        // 0x103000. A clamped image has no data part and skips it.
        if (protocol_call(protocol, EFI_MEMBER(set_memory_attributes), efi_u64{image_base + code_size},
                          efi_u64{allocation_size - code_size}, efi_u64{EFI_MEMORY_XP}) != EFI_SUCCESS)
            efi_log_print(STUB_LEVEL_WARNING "WARNING: Failed to remap data region non-executable\n");
    }
}
