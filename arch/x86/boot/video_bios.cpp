// Plain BIOS modes 0x14-0x7F: probed only on request, because probing switches through them on screen.
#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/platform.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/video_adapters.h"

namespace {

constexpr u8 FIRST_PROBED_MODE = 0x14;
constexpr u8 LAST_PROBED_MODE = 0x7f;
constexpr u16 VGA_ATTRIBUTE = 0x3c0;
constexpr u16 VGA_GRAPHICS = 0x3ce;
constexpr u8 ATTRIBUTE_MODE_CONTROL = 0x10;
constexpr u8 GRAPHICS_MISC = 0x06;
constexpr u8 CRTC_CURSOR_LOW = 0x0f;

}  // namespace

// Looks only at entries already counted in card_mode_count. A card's own count is stored after its
// probe returns, so a first probe does not see the entries it is adding.
int mode_id_listed(u16 id) {
    for (const video_card& card : setup_video.video_card_table)
        for (i32 i = 0; i < card.card_mode_count; ++i)
            if (card.card_modes[i].entry_id == id)
                return 1;
    return 0;
}

// The BIOS set call reports no status, so success is judged by reading the current mode back and
// comparing it.
setup_result bios_switch_mode(u8 mode) {
    bios_register_block in, out;
    clear_register_block(in);
    in.set_al(mode);  // AH 0: set mode
    bios_call(BIOS_VIDEO, &in, nullptr);
    in.set_ah(0x0f);
    bios_call(BIOS_VIDEO, &in, &out);
    const u8 now = out.al() & 0x7f;
    // Set even when the switch fails, because the attempt itself may have cleared the screen.
    setup_video.screen_needs_restore = 1;
    if (now == mode)
        return setup_result::ok;
    const u8 recorded = setup_boot_params.screen_info.video_mode;
    // The BIOS landed in some third mode, so go back to the one recorded in screen_info.
    if (now != recorded) {
        clear_register_block(in);
        in.set_ax(recorded);
        bios_call(BIOS_VIDEO, &in, nullptr);
    }
    return setup_result::failed;
}

int bios_card_probe() {
    if (setup_video.video_adapter == adapter_class::cga)
        return 0;
    const u8 first_mode = setup_boot_params.screen_info.video_mode;
    const u16 crtc = vga_crtc_port();
    setup_heap_align();
    // The list grows in place at the heap's next free address. Entries are 8 bytes, so successive
    // takes stay contiguous as long as nothing else takes heap during the loop.
    setup_video.video_card_table[2].card_modes =
        static_cast<video_mode_entry*>(setup_pointer(setup_heap.setup_heap_next));

    int added = 0;
    for (u32 m = FIRST_PROBED_MODE; m <= LAST_PROBED_MODE; ++m) {
        if (setup_heap_free() < static_cast<i32>(sizeof(video_mode_entry)))
            break;
        // Mode 0x14 is listed as 0x114; a number already in the table is not tried on screen
        // again.
        if (mode_id_listed(static_cast<u16>(BIOS_MODE_BASE + m)))
            continue;
        if (bios_switch_mode(static_cast<u8>(m)) != setup_result::ok)
            continue;
        if (vga_read_indexed(VGA_ATTRIBUTE, ATTRIBUTE_MODE_CONTROL) & 1)
            continue;  // graphics
        if (vga_read_indexed(VGA_GRAPHICS, GRAPHICS_MISC) & 1)
            continue;  // graphics
        if (vga_read_indexed(crtc, CRTC_CURSOR_LOW) != 0)
            continue;
        // The size comes from the BIOS data area, which describes the mode just switched to.
        video_mode_entry entry = {static_cast<u16>(BIOS_MODE_BASE + m), far_read16(0, BDA_TEXT_COLUMNS),
                                  static_cast<u16>(far_read8(0, BDA_TEXT_ROWS_LESS_1) + 1), 0};
        *static_cast<video_mode_entry*>(setup_heap_take(sizeof(video_mode_entry))) = entry;
        ++added;
    }
    // Undoes the last trial switch, so the probe ends in the mode it started from.
    bios_switch_mode(first_mode);
    return added;
}

// The cast drops the 0x100 base: entry 0x114 sets mode 0x14.
setup_result bios_card_set(video_mode_entry* entry) { return bios_switch_mode(static_cast<u8>(entry->entry_id)); }
