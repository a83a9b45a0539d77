/*
 * Asks the firmware's SMBIOS protocol for the first record of a type, and finds a numbered string
 * in the area behind a record.
 */
#include "efi-stub/smbios.h"

#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/stub_state.h"

namespace {
constexpr u16 SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;  // start the search
}

const smbios_header* smbios_find_record(u8 type) {
    void* interface = nullptr;
    if (firmware_call(stub_boot_services(), EFI_MEMBER(locate_protocol), &EFI_SMBIOS_PROTOCOL_GUID, nullptr,
                      &interface) != EFI_SUCCESS)
        return nullptr;
    fw_ref<efi_smbios> smbios{reinterpret_cast<u64>(interface)};
    u16 handle = SMBIOS_HANDLE_PI_RESERVED;
    void* record = nullptr;
    if (protocol_call(smbios, EFI_MEMBER(get_next), &handle, &type, &record, static_cast<efi_handle*>(nullptr)) !=
        EFI_SUCCESS)
        return nullptr;
    return static_cast<const smbios_header*>(record);
}

const char* smbios_record_string(const smbios_header* record, const u8* number) {
    if (!record)
        return nullptr;
    // The strings begin where the fixed part ends, and the record gives that size itself in
    // length.
    const char* s = reinterpret_cast<const char*>(record) + record->length;
    // Strings lie back to back, each with its NUL, so number 3 steps over two of them. Having to
    // step over an empty string means the area has ended, and gives null.
    for (u8 current = 1; *number > current; ++current) {
        u64 length = boot::strlen(s);
        if (length == 0)
            return nullptr;
        s += length + 1;
    }
    return s;
}
