#include "efi-stub/stub_main.h"

#include "arch/x86/boot/compressed/shared/cpu.h"
#include "arch/x86/boot/compressed/payload.h"
#include "efi-stub/config_table.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/apple_quirks.h"
#include "efi-stub/event_log.h"
#include "efi-stub/firmware_variables.h"
#include "efi-stub/initrd.h"
#include "efi-stub/kernel_placement.h"
#include "efi-stub/leave_boot_services.h"
#include "efi-stub/pci_option_roms.h"
#include "efi-stub/random_seed.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_pages.h"
#include "efi-stub/stub_paging.h"
#include "efi-stub/stub_processor.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr u64 FIRMWARE32_LIMIT = 0xFFFFFFFF;
constexpr u32 PLACEMENT_SEED = 0;

boot_params sanitise_scratch;

// The failure path of the steps that run with boot services: the step's own message (if any), the path's
// closing one, and Exit with the step's status.
[[noreturn]] void fail(efi_handle image, const char* message, efi_status status) {
    if (message)
        efi_log_print(message);
    efi_log_print(STUB_LEVEL_ERROR "ERROR: efi_stub_entry() failed!\n");
    return_to_firmware(image, status);
}

void find_firmware_services() {
    stub_state.dxe_services = {u64(find_config_table(DXE_SERVICES_TABLE_GUID))};
    if (stub_state.dxe_services &&
        firmware_read(stub_state.dxe_services, EFI_MEMBER(hdr.signature)) != DXE_SERVICES_SIGNATURE) {
        efi_log_print(STUB_LEVEL_WARNING "WARNING: Ignoring DXE services table: invalid signature\n");
        stub_state.dxe_services = {};
    }
    void* interface = nullptr;
    firmware_call(stub_boot_services(), EFI_MEMBER(locate_protocol), &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
                  &interface);
    stub_state.memattr_protocol = {reinterpret_cast<u64>(interface)};
}

// Places and unpacks the kernel proper and lifts the protection of its text. Returns its region's address
// and entry offset, or the status of the failing part.
efi_status place_kernel(u64* region, u64* entry_offset) {
    u64 size = kernel_output_area_size(image_sizes);
    u64 max_address = firmware_is_64bit ? ~u64{0} : FIRMWARE32_LIMIT;
    efi_status status = seeded_aligned_alloc(size, IMAGE_ALIGNMENT, region, PLACEMENT_SEED, EFI_LOADER_CODE,
                                             KERNEL_LINK_BASE, max_address);
    if (efi_error(status))
        return status;
    *entry_offset = unpack_kernel_payload(reinterpret_cast<u8*>(*region), KERNEL_LINK_BASE, efi_unpack_warning);
    if (*entry_offset == UNPACK_FAILED) {
        free_stub_pages(size, *region);
        return EFI_LOAD_ERROR;
    }
    return make_range_executable(*region, image_sizes.kernel_text_span);
}

}  // namespace

void return_to_firmware(efi_handle image, efi_status status) {
    // 32-bit firmware cannot start this x64 image itself, so on its road the 32-bit entry was called
    // directly, by a loader or by the firmware's own fallback. For such an image Exit either refuses (the
    // image is not the one running) or unloads it under the running stub and returns into freed memory;
    // the entry's caller gets the status back instead, as from any application's entry point. The image
    // stays loaded for whatever enters it next, which parses its own options: this boot's go back to their
    // defaults, as the way back puts the rest of the image back as the entry found it.
    if (!firmware_is_64bit) {
        stub_options = {};
        mixed_mode_return32(narrow_status64(status));
    }
    firmware_call(stub_boot_services(), EFI_MEMBER(exit), image, efi_status_arg{status}, u64{0},
                  static_cast<efi_char16*>(nullptr));
    cpu_halt_forever();
}

void efi_stub_entry(efi_handle image, void* system_table, boot_params* bp) {
    // A handover loader that did not clear its record (one that filled it with the image file's first
    // sectors, say) leaves bytes of its own in fields such as the high address halves: the record is
    // sanitised, as on the legacy road, before any of its fields is read. The PE entry's record is clear.
    if (bp->uncleared_flag != 0)
        sanitize_boot_params(*bp, sanitise_scratch);
    active_boot_params = bp;
    stub_state.system_table = {reinterpret_cast<u64>(system_table)};
    if (firmware_read(stub_state.system_table, EFI_MEMBER(hdr.signature)) != EFI_SYSTEM_TABLE_SIGNATURE)
        cpu_halt_forever();

    find_firmware_services();

    efi_status status = efi_setup_5level_paging();
    if (efi_error(status))
        fail(image, STUB_LEVEL_ERROR "ERROR: efi_setup_5level_paging() failed!\n", status);

    status = parse_stub_options(reinterpret_cast<const char*>(boot_params_cmdline_address(*bp)));
    if (efi_error(status))
        fail(image, STUB_LEVEL_ERROR "ERROR: Failed to parse options\n", status);

    if (stub_options.mem_encrypt_request > 0)
        bp->hdr.image_flags |= IMAGE_FLAG_MEM_ENCRYPT;

    u64 region = 0, entry_offset = 0;
    status = place_kernel(&region, &entry_offset);
    if (efi_error(status))
        fail(image, STUB_LEVEL_ERROR "ERROR: Failed to decompress kernel\n", status);

    // fetch_initrd reports its own failure; the path adds only its closing message.
    initrd_location* initrd = nullptr;
    status = fetch_initrd(stub_state.loaded_image, bp->hdr.initrd_limit, ~u64{0}, &initrd);
    if (efi_error(status))
        fail(image, nullptr, status);
    if (initrd && initrd->size) {
        bp->hdr.initrd_addr_lo = u32(initrd->base);
        bp->initrd_addr_hi = u32(initrd->base >> 32);
        bp->hdr.initrd_size_lo = u32(initrd->size);
        bp->initrd_size_hi = u32(initrd->size >> 32);
    }

    bp->secure_boot_state = settle_secure_boot_state(bp->secure_boot_state);

    // None of these can fail the boot; each reports its own problems.
    request_memory_overwrite();
    hand_over_random_seed();
    hand_over_event_log();
    set_up_screen_info(bp->screen_info);
    hand_over_pci_option_roms(bp);
    apply_apple_quirks(bp);

    status = exit_boot(image, bp);
    if (efi_error(status))
        fail(image, STUB_LEVEL_ERROR "ERROR: exit_boot() failed!\n", status);

    switch_stub_paging();
    enter_kernel_proper(region + entry_offset, bp);
}
