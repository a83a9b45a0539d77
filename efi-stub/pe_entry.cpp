#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/load_options.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_main.h"
#include "efi-stub/stub_pages.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr u16 ROOT_READONLY = 1;
constexpr u8 LOADER_ID_EFI_STUB = 0x21;
constexpr u32 INITRD_LIMIT = 0x7fffffff;

}  // namespace

efi_status efi_image_entry(efi_handle image, void* system_table) {
    stub_state.system_table = {reinterpret_cast<u64>(system_table)};
    // A table that is not what it claims to be is no way back either: its Exit is not called. The status goes
    // back to the caller as from any application's entry point (on the 32-bit road, to the 32-bit entry's).
    if (firmware_read(stub_state.system_table, EFI_MEMBER(hdr.signature)) != EFI_SYSTEM_TABLE_SIGNATURE) {
        if (!firmware_is_64bit)
            mixed_mode_return32(narrow_status64(EFI_INVALID_PARAMETER));
        return EFI_INVALID_PARAMETER;
    }

    void* interface = nullptr;
    efi_status status = firmware_call(stub_boot_services(), EFI_MEMBER(handle_protocol), image,
                                      &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    if (efi_error(status)) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        return_to_firmware(image, status);
    }
    stub_state.loaded_image = {reinterpret_cast<u64>(interface)};

    u64 record = 0;
    status = alloc_pages_below(sizeof(boot_params), &record, ~u64{0});
    if (efi_error(status))
        return_to_firmware(image, status);
    auto* bp = reinterpret_cast<boot_params*>(record);
    boot::memset(bp, 0, sizeof(boot_params));
    bp->hdr.loader_id = LOADER_ID_EFI_STUB;
    bp->hdr.root_readonly = ROOT_READONLY;
    bp->hdr.video_mode_request = VIDEO_MODE_NORMAL;
    bp->hdr.initrd_limit = INITRD_LIMIT;

    int length = 0;
    char* cmdline = load_options_to_cmdline(stub_state.loaded_image, &length);
    if (!cmdline) {
        free_stub_pages(sizeof(boot_params), record);
        return_to_firmware(image, EFI_OUT_OF_RESOURCES);
    }
    u64 address = reinterpret_cast<u64>(cmdline);
    bp->hdr.cmdline_addr_lo = u32(address);
    bp->cmdline_addr_hi = u32(address >> 32);

    efi_stub_entry(image, system_table, bp);
}
