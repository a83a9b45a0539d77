/*
 * Picks a graphics adapter, chooses and sets its mode, and records the resulting frame buffer in
 * screen_info. configure_graphics_output fetches the handles, choose_adapter settles on one,
 * chosen_mode answers the request in graphics_request with a mode number, and describe reads back
 * the mode in force. It has to run after set_mode, because the firmware's mode record changes with
 * the mode. A request that cannot be met falls back to the current mode, which choose_adapter has
 * already found usable.
 */
#include "efi-stub/graphics_output.h"

#include "efi-stub/shared/efi_guids.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/graphics_request.h"
#include "efi-stub/key_wait.h"
#include "efi-stub/stub_console.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr i32 PIXEL_RGB = 0;
constexpr i32 PIXEL_BIT_MASK = 2;
constexpr i32 PIXEL_BLT_ONLY = 3;
constexpr u64 LIST_WAIT_MICROSECONDS = 10000000;

// Format 3, blt only, offers no linear frame buffer for the kernel to draw in.
bool usable(u32 pixel_format) { return i32(pixel_format) <= PIXEL_BIT_MASK; }

// Both bit helpers need a non-zero value, as the builtins are undefined for 0; mask_bits and
// pixel_depth test for it first.
int lowest_bit(u32 v) { return __builtin_ctz(v); }
int highest_bit(u32 v) { return 31 - __builtin_clz(v); }

fw_ref<efi_graphics_output_mode> mode_of(fw_ref<efi_graphics_output> gop) {
    return {firmware_read(gop, EFI_MEMBER(mode))};
}

u32 current_mode(fw_ref<efi_graphics_output> gop) { return u32(firmware_read(mode_of(gop), EFI_MEMBER(mode))); }
u32 max_mode(fw_ref<efi_graphics_output> gop) { return u32(firmware_read(mode_of(gop), EFI_MEMBER(max_mode))); }
// Returns a reference into the firmware's own record, unlike query_mode's copy, so it must not be
// freed or kept across a mode change.
const efi_graphics_output_mode_information& current_info(fw_ref<efi_graphics_output> gop) {
    return *reinterpret_cast<const efi_graphics_output_mode_information*>(
        firmware_read(mode_of(gop), EFI_MEMBER(info)));
}

// A copy of one mode's information; the firmware's record is freed.
efi_status query_mode(fw_ref<efi_graphics_output> gop, u32 mode, efi_graphics_output_mode_information& out) {
    u64 size = 0;
    void* info = nullptr;
    efi_status status = protocol_call(gop, EFI_MEMBER(query_mode), mode, &size, &info);
    // out stays unwritten on failure, so callers have to test the status before they read it.
    if (status != EFI_SUCCESS)
        return status;
    out = *static_cast<const efi_graphics_output_mode_information*>(info);
    firmware_call(stub_boot_services(), EFI_MEMBER(free_pool), info);
    return EFI_SUCCESS;
}

u8 depth_of(const efi_graphics_output_mode_information& m) { return pixel_depth(m.pixel_format, m.pixel_information); }

// The adapter whose current mode is usable, on the console if one is; 0 when none.
fw_ref<efi_graphics_output> choose_adapter(const u8* handles, u64 count, const efi_guid* gop_guid) {
    auto boot_services = stub_boot_services();
    // Handles are packed at the firmware's pointer width and joined low byte first: under 32-bit
    // firmware 78 56 34 12 becomes 0x12345678.
    u64 word = firmware_is_64bit ? 8 : 4;
    fw_ref<efi_graphics_output> first{};
    for (u64 i = 0; i < count; ++i) {
        u64 handle = 0;
        for (u64 b = 0; b < word; ++b)
            handle |= u64(handles[i * word + b]) << (8 * b);
        void* interface = nullptr;
        if (firmware_call(boot_services, EFI_MEMBER(handle_protocol), reinterpret_cast<efi_handle>(handle), gop_guid,
                          &interface) != EFI_SUCCESS)
            continue;
        fw_ref<efi_graphics_output> gop{reinterpret_cast<u64>(interface)};
        if (!usable(current_info(gop).pixel_format))
            continue;
        void* console = nullptr;
        // The console GUID on the same handle marks an adapter the console uses, which ends the
        // search; otherwise the first usable one is remembered.
        if (firmware_call(boot_services, EFI_MEMBER(handle_protocol), reinterpret_cast<efi_handle>(handle),
                          &CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS)
            return gop;
        if (!first)
            first = gop;
    }
    return first;
}

u32 requested_mode_number(fw_ref<efi_graphics_output> gop) {
    u32 current = current_mode(gop);
    u32 wanted = graphics_request.mode;
    // The current mode needs no query, having passed the usable test in choose_adapter.
    if (wanted == current)
        return current;
    if (wanted >= max_mode(gop)) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    efi_graphics_output_mode_information info;
    if (query_mode(gop, wanted, info) != EFI_SUCCESS) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!usable(info.pixel_format)) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

bool matches_resolution(const efi_graphics_output_mode_information& m) {
    const graphics_request_record& r = graphics_request;
    // A negative pixel_format and a depth of 0 in the request match anything; width and height
    // must be equal.
    return m.horizontal_resolution == r.width && m.vertical_resolution == r.height &&
           (r.pixel_format < 0 || i32(m.pixel_format) == r.pixel_format) && (r.depth == 0 || depth_of(m) == r.depth);
}

u32 requested_resolution(fw_ref<efi_graphics_output> gop) {
    u32 current = current_mode(gop);
    // A current mode that fits wins over lower-numbered ones and spares a mode switch.
    if (matches_resolution(current_info(gop)))
        return current;
    u32 count = max_mode(gop);
    for (u32 mode = 0; mode < count; ++mode) {
        efi_graphics_output_mode_information info;
        if (mode == current || query_mode(gop, mode, info) != EFI_SUCCESS || !usable(info.pixel_format))
            continue;
        if (matches_resolution(info))
            return mode;
    }
    efi_log_print(STUB_LEVEL_ERROR "ERROR: Couldn't find requested mode\n");
    return current;
}

// The largest area, then the deepest pixels; ties keep the current mode, then the lower number.
u32 best_mode(fw_ref<efi_graphics_output> gop) {
    u32 current = current_mode(gop);
    const auto& now = current_info(gop);
    u32 best = current;
    u32 best_area = now.horizontal_resolution * now.vertical_resolution;
    u8 best_depth = depth_of(now);
    u32 count = max_mode(gop);
    for (u32 mode = 0; mode < count; ++mode) {
        efi_graphics_output_mode_information info;
        if (mode == current || query_mode(gop, mode, info) != EFI_SUCCESS || !usable(info.pixel_format))
            continue;
        u32 area = info.horizontal_resolution * info.vertical_resolution;
        u8 depth = depth_of(info);
        // Strict comparisons keep the earlier choice on a tie. From 1024x768 (786432 pixels) a
        // 1920x1080 mode (2073600) takes over whatever its depth; a second 1920x1080 mode does so
        // only with deeper pixels.
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = mode;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

const char* format_text(u32 pixel_format) {
    switch (i32(pixel_format)) {
    case PIXEL_RGB:
        return "rgb";
    case 1:
        return "bgr";
    case PIXEL_BIT_MASK:
        return "";
    case PIXEL_BLT_ONLY:
        return "blt";
    default:
        return "xxx";
    }
}

u32 list_modes(fw_ref<efi_graphics_output> gop) {
    u32 current = current_mode(gop);
    u32 count = max_mode(gop);
    efi_log_print("Available graphics modes are 0-%u\n", count - 1);
    stub_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (u32 mode = 0; mode < count; ++mode) {
        efi_graphics_output_mode_information info;
        if (query_mode(gop, mode, info) != EFI_SUCCESS)
            continue;
        // The named formats get depth 0, which the precision in %.0hhu prints as nothing, as in
        // C's printf.
        u8 depth = i32(info.pixel_format) == PIXEL_BIT_MASK ? depth_of(info) : 0;
        efi_log_print("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ',
                      usable(info.pixel_format) ? ' ' : '-', info.horizontal_resolution, info.vertical_resolution,
                      format_text(info.pixel_format), depth);
    }
    stub_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key key;
    efi_status status = wait_key_or_timeout(LIST_WAIT_MICROSECONDS, &key);
    // A key and a timeout both mean go on; after another failure the stall gives the reader the
    // same 10 seconds.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        efi_log_print(STUB_LEVEL_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        firmware_call(stub_boot_services(), EFI_MEMBER(stall), LIST_WAIT_MICROSECONDS);
    }
    // Listing changes nothing, so the boot goes on in the current mode.
    return current;
}

u32 chosen_mode(fw_ref<efi_graphics_output> gop) {
    switch (graphics_request.kind) {
    case GRAPHICS_MODE_NUMBER:
        return requested_mode_number(gop);
    case GRAPHICS_RESOLUTION:
        return requested_resolution(gop);
    case GRAPHICS_AUTO:
        return best_mode(gop);
    case GRAPHICS_LIST:
        return list_modes(gop);
    default:
        return current_mode(gop);
    }
}

void describe(screen_info* si, fw_ref<efi_graphics_output> gop) {
    const auto& m = current_info(gop);
    u64 base = firmware_read(mode_of(gop), EFI_MEMBER(frame_buffer_base));
    si->video_kind = VIDEO_KIND_EFI_FB;
    si->gfx_width = u16(m.horizontal_resolution);
    si->gfx_height = u16(m.vertical_resolution);
    si->gfx_base_lo = u32(base);
    si->gfx_base_hi = u32(base >> 32);
    // A base of 0x4C0000000 splits into low 0xC0000000 and high 4, and the non-zero high half sets
    // the extra flag.
    si->gfx_caps = GFX_CAPS_SET_BY_EFI | (si->gfx_base_hi ? GFX_CAPS_BASE_ABOVE_4G : 0);
    si->gfx_page_count = 1;
    mask_field red, green, blue, spare;
    u32 bpp;
    u32 stride;
    if (i32(m.pixel_format) == PIXEL_BIT_MASK) {
        red = mask_bits(m.pixel_information.red_mask);
        green = mask_bits(m.pixel_information.green_mask);
        blue = mask_bits(m.pixel_information.blue_mask);
        spare = mask_bits(m.pixel_information.reserved_mask);
        // Depth here is the sum of the mask widths: 5, 6, 5 and 0 give 16, and 1024 pixels per
        // scan line make a stride of 2048 bytes.
        bpp = u32(red.bits) + green.bits + blue.bits + spare.bits;
        stride = bpp * m.pixels_per_scan_line / 8;
    } else {
        bool rgb = i32(m.pixel_format) == PIXEL_RGB;
        // Shifts count from the pixel's low bit, so red in the first byte has shift 0 and in the
        // third 16.
        red = {u8(rgb ? 0 : 16), 8};
        green = {8, 8};
        blue = {u8(rgb ? 16 : 0), 8};
        spare = {24, 8};
        bpp = 32;
        // Scan lines may be longer than the visible width: 1366 pixels shown with 1376 per line
        // take 5504 bytes.
        stride = m.pixels_per_scan_line * 4;
    }
    si->gfx_bpp = u16(bpp);
    si->gfx_stride = u16(stride);
    // Uses the stored 16-bit stride and height, so the three fields agree.
    si->gfx_size = u32(si->gfx_stride) * si->gfx_height;
    si->red_bits = red.bits;
    si->red_shift = red.shift;
    si->green_bits = green.bits;
    si->green_shift = green.shift;
    si->blue_bits = blue.bits;
    si->blue_shift = blue.shift;
    si->spare_bits = spare.bits;
    si->spare_shift = spare.shift;
}

}  // namespace

u8 pixel_depth(u32 pixel_format, const efi_pixel_bitmask& masks) {
    if (i32(pixel_format) != PIXEL_BIT_MASK)
        return 32;
    u32 all = masks.red_mask | masks.green_mask | masks.blue_mask | masks.reserved_mask;
    if (all == 0)
        return 0;
    // Spans the lowest to the highest bit of all masks together, gaps included: 0xF800, 0x07E0 and
    // 0x001F join to 0xFFFF, giving 15 + 1 - 0 = 16.
    return u8(highest_bit(all) + 1 - lowest_bit(all));
}

mask_field mask_bits(u32 mask) {
    if (mask == 0)
        return {0, 0};
    // Shift first, then width: 0x07E0 has its lowest bit at 5 and its highest at 10, giving {5,
    // 6}.
    return {u8(lowest_bit(mask)), u8(highest_bit(mask) + 1 - lowest_bit(mask))};
}

efi_status configure_graphics_output(screen_info* info, const efi_guid* gop_guid, u64 handles_size) {
    auto boot_services = stub_boot_services();
    void* handles = nullptr;
    efi_status status =
        firmware_call(boot_services, EFI_MEMBER(allocate_pool), EFI_LOADER_DATA, handles_size, &handles);
    if (status != EFI_SUCCESS)
        return status;
    // handles_size goes in as the buffer's size and comes back as the bytes filled, from which the
    // handle count is taken.
    status = firmware_call(boot_services, EFI_MEMBER(locate_handle), EFI_LOCATE_BY_PROTOCOL, gop_guid,
                           static_cast<void*>(nullptr), &handles_size, handles);
    if (status == EFI_SUCCESS) {
        fw_ref<efi_graphics_output> gop =
            choose_adapter(static_cast<const u8*>(handles), handles_size / (firmware_is_64bit ? 8 : 4), gop_guid);
        if (gop) {
            u32 mode = chosen_mode(gop);
            // A refused mode is only reported, and describe then records whatever mode is current.
            if (mode != current_mode(gop) && protocol_call(gop, EFI_MEMBER(set_mode), mode) != EFI_SUCCESS)
                efi_log_print(STUB_LEVEL_ERROR "ERROR: Failed to set requested mode\n");
            describe(info, gop);
        } else {
            status = EFI_NOT_FOUND;
        }
    }
    firmware_call(boot_services, EFI_MEMBER(free_pool), handles);
    return status;
}
