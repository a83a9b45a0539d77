/*
 * Obtains the initrd from one of two sources and hands it on as a configuration table. The
 * LoadFile2 provider is tried first, and only EFI_NOT_FOUND from that attempt leads to the option
 * files. Either source fills an initrd_pages, which publish then takes over: it installs a record
 * pointing at the pages or releases them. After success the pages and the record stay allocated,
 * because the table refers to them.
 */
#include "efi-stub/initrd.h"

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/kernel_tables.h"
#include "efi-stub/measurement.h"
#include "efi-stub/option_files.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_pages.h"
#include "efi-stub/stub_state.h"

// The lengths count whole nodes: 20 is the 4-byte header plus the 16-byte GUID, and 4 is an end
// node with a header alone.
const initrd_device_path_record initrd_media_device_path = {
    0x04, 0x03, 20, ORVEK_EFI_INITRD_MEDIA_GUID, 0x7F, 0xFF, 4,
};

namespace {

constexpr efi_char16 INITRD_PREFIX[] = u"initrd=";
// Seven UTF-16 units of 2 bytes each, without the terminator that sizeof includes.
constexpr int INITRD_PREFIX_BYTES = 14;
static_assert(sizeof(INITRD_PREFIX) == INITRD_PREFIX_BYTES + 2);

// The initrd's pages: size is what the kernel gets, allocated what the pages were obtained for (and are
// released with).
struct initrd_pages {
    u64 address = 0;
    u64 size = 0;
    u64 allocated = 0;
};

// Reads the initrd through LoadFile2. EFI_NOT_FOUND (no provider, or no pages) sends the caller to the
// files of the load options.
efi_status load_from_device_path(u64 hard_limit, initrd_pages& pages) {
    auto boot_services = stub_boot_services();
    // The firmware advances this pointer past the part of the path it matched, so the later
    // load_file calls get the remaining path. Only the local pointer changes, not the constant
    // record.
    void* path = const_cast<initrd_device_path_record*>(&initrd_media_device_path);
    efi_handle handle = nullptr;
    efi_status status =
        firmware_call(boot_services, EFI_MEMBER(locate_device_path), &EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS)
        return status;
    void* interface = nullptr;
    status =
        firmware_call(boot_services, EFI_MEMBER(handle_protocol), handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
    if (status != EFI_SUCCESS)
        return status;
    fw_ref<efi_load_file2> load_file{reinterpret_cast<u64>(interface)};
    u64 size = 0;
    // A call without a buffer asks for the size. EFI_BUFFER_TOO_SMALL is the one useful answer;
    // any other, even success, becomes EFI_LOAD_ERROR, which does not lead to the option files.
    status = protocol_call(load_file, EFI_MEMBER(load_file), path, u8{0}, &size, static_cast<void*>(nullptr));
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    u64 address = 0;
    status = alloc_pages_below(size, &address, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    // The second call can change size, so the page count needed for the release is kept apart.
    u64 allocated = size;
    status = protocol_call(load_file, EFI_MEMBER(load_file), path, u8{0}, &size, reinterpret_cast<void*>(address));
    // A provider that claims more bytes than it was given room for has written past the pages, or would have
    // the kernel read past them.
    if (status != EFI_SUCCESS || size > allocated) {
        free_stub_pages(allocated, address);
        return EFI_LOAD_ERROR;
    }
    pages = {address, size, allocated};
    efi_log_print(STUB_LEVEL_INFO "Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path\n");
    // An empty initrd is not measured, and a failed measurement only omits the message; the load
    // still succeeds.
    if (size != 0 && measure_tagged_data(address, size, TAGGED_EVENT_INITRD) == EFI_SUCCESS)
        efi_log_print(STUB_LEVEL_INFO "Measured initrd data into PCR 9\n");
    return EFI_SUCCESS;
}

// Takes over the pages: each failure path frees them, so the caller must not release them again.
efi_status publish(const initrd_pages& pages, initrd_location** location) {
    auto boot_services = stub_boot_services();
    void* record = nullptr;
    efi_status status =
        firmware_call(boot_services, EFI_MEMBER(allocate_pool), EFI_LOADER_DATA, u64{sizeof(initrd_location)}, &record);
    if (status != EFI_SUCCESS) {
        free_stub_pages(pages.allocated, pages.address);
        return status;
    }
    auto* table = static_cast<initrd_location*>(record);
    // The record is filled before it is installed, so the table is complete once it can be found.
    table->base = pages.address;
    table->size = pages.size;
    status =
        firmware_call(boot_services, EFI_MEMBER(install_configuration_table), &ORVEK_EFI_INITRD_MEDIA_GUID, record);
    if (status != EFI_SUCCESS) {
        firmware_call(boot_services, EFI_MEMBER(free_pool), record);
        free_stub_pages(pages.allocated, pages.address);
        return status;
    }
    if (location)
        *location = table;
    return EFI_SUCCESS;
}

}  // namespace

efi_status fetch_initrd(fw_ref<efi_loaded_image> image, u64 soft_limit, u64 hard_limit, initrd_location** location) {
    if (stub_options.skip_initrd)
        return EFI_SUCCESS;
    initrd_pages pages;
    efi_status status = load_from_device_path(hard_limit, pages);
    // Other failures of the provider are final, so a broken provider is reported rather than
    // hidden by the option files.
    if (status == EFI_NOT_FOUND) {
        if (!image)
            return EFI_SUCCESS;
        status = load_option_files(image, INITRD_PREFIX, INITRD_PREFIX_BYTES, soft_limit, hard_limit, &pages.address,
                                   &pages.size);
        // These two results count as having no initrd: the caller sees success and location stays
        // untouched.
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
            return EFI_SUCCESS;
        if (status == EFI_SUCCESS) {
            // The file loader reports a single size, so publish uses it for a release as well.
            pages.allocated = pages.size;
            efi_log_print(STUB_LEVEL_INFO "Loaded initrd from command line option\n");
        }
    }
    if (status == EFI_SUCCESS)
        status = publish(pages, location);
    if (status != EFI_SUCCESS)
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
    return status;
}
