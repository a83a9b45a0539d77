/*
 * Builds a graphics output protocol from a protocol record, a mode record and one information
 * block in low memory. The callbacks capture the object itself, so it must stay at the same
 * address while the firmware may call them. Queries answer from the mode list, and a successful
 * mode set goes through show, which rewrites the mode record and the shared block in place.
 */
#include "tests/efi/support/fake_graphics.h"

#include <cstring>

#include "efi-stub/shared/efi_guids.h"

efi_graphics_output_mode_information gop_mode(u32 width, u32 height, u32 format, efi_pixel_bitmask masks,
                                              u32 pixels_per_line) {
    // Zero means scan lines without padding: a width of 800 then gives 800 pixels per line, while
    // an explicit 832 is kept.
    return {0, width, height, format, masks, pixels_per_line ? pixels_per_line : width};
}

fake_gop::fake_gop(fake_firmware& fw, std::vector<efi_graphics_output_mode_information> all, u32 current,
                   bool on_console, u64 frame_buffer)
    : modes(std::move(all)), fw_(fw) {
    handle = fw.new_handle();
    auto gop = fw.new_record<efi_graphics_output>();
    mode_ = fw.new_record<efi_graphics_output_mode>();
    info_ = fw.low_alloc(sizeof(efi_graphics_output_mode_information));
    firmware_visit(mode_, [&](auto& m) {
        m.max_mode = u32(modes.size());
        m.info = decltype(m.info)(info_);
        m.size_of_info = sizeof(efi_graphics_output_mode_information);
        m.frame_buffer_base = frame_buffer;
        return 0;
    });
    // Needs mode_ and info_ set up above, and a current that is a valid index, because show does
    // not check it.
    show(current);
    fw.write(gop, EFI_MEMBER(mode), mode_.address);
    fw.set(gop, EFI_MEMBER(query_mode), [this](void*, u32 mode, u64* size, void** info) -> efi_status {
        if (mode >= modes.size())
            return EFI_INVALID_PARAMETER;
        // A failing query still hands out the mode's information, as a careless firmware may: only the
        // status tells that it is no answer (and that nothing is the caller's to free).
        if (failing_queries.count(mode)) {
            *size = sizeof(efi_graphics_output_mode_information);
            *info = reinterpret_cast<void*>(fw_.low_copy(&modes[mode], sizeof modes[mode]));
            return EFI_DEVICE_ERROR;
        }
        // Each successful query gets its own pool copy, which the caller has to free.
        u64 copy = fw_.firmware_pool(sizeof(efi_graphics_output_mode_information));
        std::memcpy(reinterpret_cast<void*>(copy), &modes[mode], sizeof modes[mode]);
        *size = sizeof(efi_graphics_output_mode_information);
        *info = reinterpret_cast<void*>(copy);
        return EFI_SUCCESS;
    });
    fw.set(gop, EFI_MEMBER(set_mode), [this](void*, u32 mode) -> efi_status {
        // Recorded ahead of the checks, so refused calls appear in modes_set too.
        modes_set.push_back(mode);
        if (set_mode_status != EFI_SUCCESS)
            return set_mode_status;
        if (mode >= modes.size())
            return EFI_UNSUPPORTED;
        show(mode);
        return EFI_SUCCESS;
    });
    fw.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, gop.address);
    if (on_console)
        fw.install_protocol(handle, CONSOLE_OUT_DEVICE_GUID, 0);
}

void fake_gop::show(u32 mode) {
    const auto& m = modes[mode];
    // Overwriting in place keeps the pointer in the mode record valid.
    std::memcpy(reinterpret_cast<void*>(info_), &m, sizeof m);
    firmware_visit(mode_, [&](auto& record) {
        record.mode = mode;
        // Four bytes per pixel, padding included: 832 pixels per line and 600 lines give 1996800
        // bytes.
        record.frame_buffer_size =
            decltype(record.frame_buffer_size)(m.pixels_per_scan_line * 4 * m.vertical_resolution);
        return 0;
    });
}

// The current mode is held only in the record, so a refused set_mode leaves this answer unchanged.
u32 fake_gop::current() const { return u32(firmware_read(mode_, EFI_MEMBER(mode))); }
