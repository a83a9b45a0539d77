/*
 * Runs two independent steps once the firmware vendor string has matched. The first asks a
 * firmware protocol for its property blob, copies it behind a setup_data header in pool memory and
 * links that node to the boot parameters. The second, on 64-bit firmware only, looks up the SMBIOS
 * product name and, for a listed model, reports a Mac OS identity to the firmware. A missing
 * protocol ends its own step quietly, and the other step is unaffected.
 */
#include "efi-stub/apple_quirks.h"

#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/setup_data_append.h"
#include "efi-stub/smbios.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr efi_char16 APPLE_VENDOR[] = u"Apple";

// Each model name padded into a fixed slot: read-only data without pointers.
struct model_names {
    // The longest name takes 15 bytes with its terminator. The slot count must match the list: an
    // unfilled slot would be an empty string and match an empty product name.
    char name[8][16];
};
constexpr model_names SET_OS_MODELS = {{
    "MacBookPro11,3",
    "MacBookPro11,5",
    "MacBookPro13,3",
    "MacBookPro14,3",
    "MacBookPro15,1",
    "MacBookPro15,3",
    "MacBookPro16,1",
    "MacBookPro16,4",
}};

bool is_apple_firmware() {
    const void* vendor =
        reinterpret_cast<const void*>(firmware_read(stub_state.system_table, EFI_MEMBER(firmware_vendor)));
    // The size covers the terminating zero, 12 bytes in all, so a longer name that merely begins
    // with "Apple" does not match.
    return vendor && !boot::bytes_differ(vendor, APPLE_VENDOR, sizeof APPLE_VENDOR);
}

void hand_over_properties(boot_params* params) {
    auto boot_services = stub_boot_services();
    void* interface = nullptr;
    if (firmware_call(boot_services, EFI_MEMBER(locate_protocol), &APPLE_DEVICE_PROPERTIES_GUID, nullptr, &interface) !=
        EFI_SUCCESS)
        return;
    fw_ref<apple_device_properties> properties{reinterpret_cast<u64>(interface)};
    if (firmware_read(properties, EFI_MEMBER(version)) != APPLE_PROPERTIES_VERSION) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Unsupported properties proto version\n");
        return;
    }
    u32 size = 0;
    // With no buffer and a size of 0, this call only learns the blob's size; its status is not
    // needed, and a size still 0 skips the loop.
    protocol_call(properties, EFI_MEMBER(get_all), static_cast<void*>(nullptr), &size);
    // A blob that keeps growing is asked for a bounded number of times; the node is added only once the
    // firmware has filled it.
    for (int tries = 0; size != 0 && tries < APPLE_PROPERTIES_TRIES; ++tries) {
        void* node = nullptr;
        // Under 32-bit firmware a node size of 4 GiB or more would reach the firmware cut to its low half.
        u64 node_size = u64{size} + sizeof(setup_data);
        if (!fits_firmware_word(node_size) ||
            firmware_call(boot_services, EFI_MEMBER(allocate_pool), EFI_LOADER_DATA, node_size, &node) != EFI_SUCCESS) {
            efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        // The call overwrites size, so the room allocated is kept for comparison. If room is 100
        // and size returns as 120, the node is freed and the next try allocates for 120.
        u32 room = size;
        efi_status status = protocol_call(properties, EFI_MEMBER(get_all),
                                          static_cast<void*>(static_cast<u8*>(node) + sizeof(setup_data)), &size);
        if (status == EFI_BUFFER_TOO_SMALL || size > room) {
            firmware_call(boot_services, EFI_MEMBER(free_pool), node);
            continue;
        }
        if (status != EFI_SUCCESS) {
            firmware_call(boot_services, EFI_MEMBER(free_pool), node);
            return;
        }
        auto* header = static_cast<setup_data*>(node);
        header->chain_next = 0;
        header->item_kind = SETUP_KIND_APPLE_PROPS;
        // The length counts the blob alone, without the header in front of it.
        header->item_len = size;
        // From here the node belongs to the boot parameters' list, so it is not freed.
        append_pool_node(params, reinterpret_cast<u64>(node));
        return;
    }
}

bool is_set_os_model(const char* product) {
    for (const auto& model : SET_OS_MODELS.name)
        if (boot::strcmp(product, model) == 0)
            return true;
    return false;
}

void apple_set_os_identity() {
    const smbios_header* record = smbios_find_record(SMBIOS_SYSTEM_INFORMATION);
    if (!record)
        return;
    const char* product = smbios_record_string(record, reinterpret_cast<const u8*>(record) + SMBIOS_PRODUCT_NAME_AT);
    if (!product || !is_set_os_model(product))
        return;
    void* interface = nullptr;
    if (firmware_call(stub_boot_services(), EFI_MEMBER(locate_protocol), &APPLE_SET_OS_GUID, nullptr, &interface) !=
        EFI_SUCCESS)
        return;
    fw_ref<apple_set_os> set_os{reinterpret_cast<u64>(interface)};
    u64 version = firmware_read(set_os, EFI_MEMBER(version));
    // Version 1 of the protocol takes only the OS version, version 2 and up also the vendor, and
    // version 0 neither. A failed vendor call is logged and the version call still follows.
    if (version >= 2 && firmware_call(set_os, EFI_MEMBER(set_os_vendor), "Apple Inc.") != EFI_SUCCESS)
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to set OS vendor via apple_set_os\n");
    if (version != 0 && firmware_call(set_os, EFI_MEMBER(set_os_version), "Mac OS X 10.9") != EFI_SUCCESS)
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to set OS version via apple_set_os\n");
}

}  // namespace

void apply_apple_quirks(boot_params* params) {
    if (!is_apple_firmware())
        return;
    hand_over_properties(params);
    if (firmware_is_64bit)
        apple_set_os_identity();
}
