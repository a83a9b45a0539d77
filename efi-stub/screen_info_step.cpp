/*
 * Fills the screen description from the graphics output protocol, or from the older UGA protocol
 * when that gives no result. The structure is cleared first, so if both roads fail it stays all
 * zero. Each road starts with a size-only handle query, whose EFI_BUFFER_TOO_SMALL answer is the
 * sign that handles exist. The UGA road then picks one device's size and adds a fixed pixel
 * layout.
 */
#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/shared/efi_protocols.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/graphics_output.h"
#include "efi-stub/memory_map.h"
#include "efi-stub/stub_main.h"
#include "efi-stub/stub_state.h"

namespace {

// What a UGA device's mode says about the framebuffer: 32 bits per pixel, x8r8g8b8.
constexpr u16 UGA_BITS_PER_PIXEL = 32;

// The size of the first UGA handle that has PCI I/O, else that of the first whose GetMode answered.
void size_from_uga(const u8* handles, u64 count, u32* width, u32* height) {
    auto boot = stub_boot_services();
    bool first_marked = false;
    for (u64 i = 0; i < count; ++i) {
        efi_handle handle = nullptr;
        // Handles are 4 bytes wide in 32-bit firmware, so the array is stepped by the firmware's
        // width. The null start value leaves the upper half zero when only 4 bytes are copied.
        boot::memcpy(&handle, handles + i * (firmware_is_64bit ? 8 : 4), firmware_is_64bit ? 8 : 4);
        void* uga = nullptr;
        if (efi_error(firmware_call(boot, EFI_MEMBER(handle_protocol), handle, &EFI_UGA_DRAW_PROTOCOL_GUID, &uga)))
            continue;
        void* pci_io = nullptr;
        // The status is ignored because only whether pci_io was set matters below.
        firmware_call(boot, EFI_MEMBER(handle_protocol), handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_io);
        u32 w = 0, h = 0, depth = 0, refresh = 0;
        fw_ref<efi_uga_draw> draw{reinterpret_cast<u64>(uga)};
        if (efi_error(protocol_call(draw, EFI_MEMBER(get_mode), &w, &h, &depth, &refresh)))
            continue;
        // Once a size is held, only a device with PCI I/O may replace it. For handles A and B
        // without it and C with it, A is stored, B is passed over and C wins.
        if (first_marked && !pci_io)
            continue;
        *width = w;
        *height = h;
        if (pci_io)
            return;
        first_marked = true;
    }
}

void fill_from_uga(screen_info& si) {
    auto boot = stub_boot_services();
    u64 size = 0;
    if (firmware_call(boot, EFI_MEMBER(locate_handle), EFI_LOCATE_BY_PROTOCOL, &EFI_UGA_DRAW_PROTOCOL_GUID, nullptr,
                      &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return;
    void* handles = nullptr;
    if (efi_error(firmware_call(boot, EFI_MEMBER(allocate_pool), EFI_LOADER_DATA, size, &handles)))
        return;
    if (!efi_error(firmware_call(boot, EFI_MEMBER(locate_handle), EFI_LOCATE_BY_PROTOCOL, &EFI_UGA_DRAW_PROTOCOL_GUID,
                                 nullptr, &size, handles))) {
        u32 width = 0, height = 0;
        // The second query updates size, so the count comes from what was really written: 24 bytes
        // are 3 handles on 64-bit firmware and 6 on 32-bit.
        size_from_uga(static_cast<const u8*>(handles), size / (firmware_is_64bit ? 8 : 4), &width, &height);
        // Both are still 0 when no device answered, and the structure then stays cleared.
        if (width || height) {
            si.video_kind = VIDEO_KIND_EFI_FB;
            si.gfx_width = u16(width);
            si.gfx_height = u16(height);
            si.gfx_bpp = UGA_BITS_PER_PIXEL;
            si.red_bits = 8;
            si.red_shift = 16;
            si.green_bits = 8;
            si.green_shift = 8;
            si.blue_bits = 8;
            si.blue_shift = 0;
            si.spare_bits = 8;
            si.spare_shift = 24;
        }
    }
    free_stub_pool(handles);
}

}  // namespace

void set_up_screen_info(screen_info& si) {
    boot::memset(&si, 0, sizeof si);
    u64 size = 0;
    efi_status status = firmware_call(stub_boot_services(), EFI_MEMBER(locate_handle), EFI_LOCATE_BY_PROTOCOL,
                                      &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL)
        status = configure_graphics_output(&si, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    if (status == EFI_SUCCESS)
        return;
    fill_from_uga(si);
}
