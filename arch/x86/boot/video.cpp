/*
 * Takes the setup from the loader's mode request to a working video mode. video_setup records the
 * text mode, saves the screen to the setup heap and probes the cards marked 0, then calls
 * apply_video_mode until it succeeds, asking through the menu after a failure. The functions share
 * setup_video and the screen_info in setup_boot_params. The order matters: recording must come
 * before saving, which takes its size from screen_info, and saving before any mode set that could
 * wipe the text.
 */
#include "arch/x86/boot/video.h"

#include "arch/x86/boot/bios.h"
#include "arch/x86/boot/keyboard.h"
#include "arch/x86/boot/platform.h"
#include "arch/x86/boot/setup.h"
#include "arch/x86/boot/setup_console.h"
#include "arch/x86/boot/video_adapters.h"

constinit video_state setup_video{};

namespace {

constexpr u16 TEXT_SEGMENT_MONOCHROME = 0xb000;
constexpr u16 TEXT_SEGMENT_COLOUR = 0xb800;
constexpr u16 BLANK_CELL = 0x0720;  // a space in attribute 7
constexpr i32 SCREEN_SAVE_HEADROOM = 512;

bool entry_visible(const video_mode_entry& e) { return e.entry_width != 0 || e.entry_height != 0; }

u16 resolution_key(const video_mode_entry& e) { return static_cast<u16>((e.entry_height << 8) + e.entry_width); }

// Keeps the text and cursor for restore_screen, with the size they had, since the new mode may
// have other dimensions.
void save_screen() {
    const screen_info& si = setup_boot_params.screen_info;
    setup_video.saved_cols = si.text_cols;
    setup_video.saved_rows = si.text_rows;
    setup_video.saved_cursor_col = si.cursor_col;
    setup_video.saved_cursor_row = si.cursor_row;
    // Two bytes a cell, character and attribute: 80 by 25 needs 4000 bytes.
    const i32 bytes = setup_video.saved_cols * setup_video.saved_rows * 2;
    // The headroom leaves heap for the mode lists the probes build afterwards. If the copy does
    // not fit, saved_cells stays 0 and restore_screen does nothing.
    if (setup_heap_free() < bytes + SCREEN_SAVE_HEADROOM)
        return;
    void* copy = setup_heap_take(static_cast<u32>(bytes));
    setup_video.saved_cells = setup_offset(copy);
    far_read_fs(copy, setup_video.text_screen_segment, 0, static_cast<u16>(bytes));
}

// Reprograms the last displayed scan line from rows times font height. With 25 rows of 16 lines it
// is 399 (0x18f): 0x8f goes to register 0x12, and bits 8 and 9 go to the overflow register 0x07.
void recompute_display_end() {
    const u32 font = far_read8(0, BDA_CHAR_HEIGHT);
    const u32 rows =
        setup_video.forced_rows ? static_cast<u32>(setup_video.forced_rows) : far_read8(0, BDA_TEXT_ROWS_LESS_1) + 1u;
    const u32 lines = rows * font - 1;
    const u16 crtc = vga_crtc_port();
    vga_write_indexed(vga_read_indexed(crtc, 0x11) & 0x7f, crtc, 0x11);  // unlock CRTC registers 0-7
    vga_write_indexed(static_cast<u8>(lines), crtc, 0x12);
    // The mask 0xbd clears only bits 1 and 6, where bits 8 and 9 of the line number belong, and
    // keeps the other timing bits. For 399, bit 1 is set and bit 6 stays clear.
    vga_write_indexed(
        static_cast<u8>((vga_read_indexed(crtc, 0x07) & 0xbd) | ((lines >> 7) & 0x02) | ((lines >> 3) & 0x40)), crtc,
        0x07);
}

}  // namespace

// Runs before the mode choice and again after it. Sizes forced by a card's set operation win over
// those in the BIOS data area.
void record_text_mode() {
    save_cursor_state();
    screen_info& si = setup_boot_params.screen_info;
    bios_register_block in, out;
    clear_register_block(in);
    in.set_ah(0x0f);
    bios_call(BIOS_VIDEO, &in, &out);
    si.video_mode = out.al() & 0x7f;
    si.video_page = out.bh();
    setup_video.text_screen_segment = si.video_mode == 7 ? TEXT_SEGMENT_MONOCHROME : TEXT_SEGMENT_COLOUR;
    si.font_height = far_read16(0, BDA_CHAR_HEIGHT);
    const i32 cols = setup_video.forced_cols ? setup_video.forced_cols : far_read16(0, BDA_TEXT_COLUMNS);
    // A CGA-class adapter gets a fixed 25 rows, because the row count in the BIOS data area came
    // only with EGA.
    const i32 rows = setup_video.forced_rows                           ? setup_video.forced_rows
                     : setup_video.video_adapter == adapter_class::cga ? 25
                                                                       : far_read8(0, BDA_TEXT_ROWS_LESS_1) + 1;
    si.text_cols = static_cast<u8>(cols);
    si.text_rows = static_cast<u8>(rows);
}

// The argument is both the card_unsafe value to select and an index into cards_probed, so it must
// be 0 or 1. Each group is probed once; a repeated "scan" adds nothing.
void probe_video_cards(int unsafe) {
    if (setup_video.cards_probed[unsafe])
        return;
    setup_video.cards_probed[unsafe] = 1;
    for (video_card& card : setup_video.video_card_table)
        if (card.card_unsafe == unsafe)
            card.card_mode_count = card.card_probe ? card.card_probe() : 0;
}

// A number can match a listed entry by its position among the visible ones, by its entry_id, or by
// its resolution: 0x1950 is 80 by 25. The first match in table order wins.
setup_result apply_video_mode(u16 number) {
    if (number == VIDEO_MODE_KEEP)
        return setup_result::ok;
    // The request aliases are resolved before the recalc bit is stripped, since 0xffff and 0xfffe
    // have that bit set too.
    const u16 n = number == VIDEO_REQUEST_NORMAL     ? VIDEO_MODE_80X25
                  : number == VIDEO_REQUEST_EXTENDED ? VIDEO_MODE_8POINT
                                                     : number;
    const u16 key = n & ~VIDEO_MODE_RECALC;

    setup_result result = setup_result::failed;
    bool found = false;
    u16 position = 0;
    for (video_card& card : setup_video.video_card_table) {
        for (i32 i = 0; i < card.card_mode_count && !found; ++i) {
            video_mode_entry entry = card.card_modes[i];
            const bool visible = entry_visible(entry);
            if ((visible && position == key) || entry.entry_id == key || resolution_key(entry) == key) {
                result = card.card_set(&entry);
                // A match ends the search even when the set fails, so the failure is returned and
                // no other card is tried.
                found = true;
            } else if (visible) {
                // The position runs on across the cards and skips entries whose width and height
                // are both 0.
                ++position;
            }
        }
        if (found)
            break;
    }
    if (!found) {
        for (video_card& card : setup_video.video_card_table) {
            // Numbers that no entry matched can still go to a card that claims their range: 0x200
            // to 0x3ff for VESA, 0x100 to 0x17f for BIOS.
            if (key >= card.card_extra_first && key - card.card_extra_first < card.card_extra_count) {
                video_mode_entry entry = {key, 0, 0, 0};
                result = card.card_set(&entry);
                found = true;
                break;
            }
        }
        if (!found)
            return setup_result::failed;
    }
    if (result != setup_result::ok)
        return result;
    if (n & VIDEO_MODE_RECALC)
        recompute_display_end();
    return setup_result::ok;
}

// Needs screen_info and the text segment to describe the new mode already, so record_text_mode has
// to run first.
void restore_screen() {
    if (setup_video.graphics_mode_set || setup_video.saved_cells == 0)
        return;
    const screen_info& si = setup_boot_params.screen_info;
    const i32 cols = si.text_cols, rows = si.text_rows;
    const u8* saved = static_cast<const u8*>(setup_pointer(setup_video.saved_cells));
    const u16 blank = BLANK_CELL;
    u16 dst = 0;
    for (i32 y = 0; y < rows; ++y) {
        i32 copied = 0;
        if (y < setup_video.saved_rows) {
            // Rows are cropped or padded to the new width: 80 saved columns on a 132-column screen
            // give 80 copied cells and 52 blanks. Rows beyond the saved ones are all blank.
            copied = setup_video.saved_cols < cols ? setup_video.saved_cols : cols;
            far_write_fs(setup_video.text_screen_segment, dst, saved + y * setup_video.saved_cols * 2,
                         static_cast<u16>(copied * 2));
        }
        for (i32 x = copied; x < cols; ++x)
            far_write_fs(setup_video.text_screen_segment, static_cast<u16>(dst + x * 2), &blank, 2);
        dst = static_cast<u16>(dst + cols * 2);
    }
    // The cursor is pulled inside the new screen when the mode has fewer columns or rows than the
    // old one.
    if (setup_video.saved_cursor_col >= cols)
        setup_video.saved_cursor_col = cols - 1;
    if (setup_video.saved_cursor_row >= rows)
        setup_video.saved_cursor_row = rows - 1;

    bios_register_block in;
    clear_register_block(in);
    in.set_ah(0x02);
    in.set_bh(0);
    in.set_dx(static_cast<u16>((setup_video.saved_cursor_row << 8) | (setup_video.saved_cursor_col & 0xff)));
    bios_call(BIOS_VIDEO, &in, nullptr);
    save_cursor_state();
}

void video_setup() {
    u16 number = setup_boot_params.hdr.video_mode_request;
    // Restarts the heap at the end of the setup's storage, so pointers taken from it earlier are
    // no longer valid.
    setup_heap.setup_heap_next = setup_storage_end();
    if (!setup_video.graphics_mode_set)
        record_text_mode();
    save_screen();
    probe_video_cards(0);

    bool ask = number == VIDEO_REQUEST_ASK;
    for (;;) {
        if (ask)
            number = video_menu();
        if (apply_video_mode(number) == setup_result::ok)
            break;
        setup::printf("Undefined video mode number: %x\n", number);
        // After a failed request the menu is asked each time, whatever the loader wanted.
        ask = true;
    }
    // Stores the number that worked, which may be the menu's choice and not the loader's request.
    setup_boot_params.hdr.video_mode_request = number;
    read_edid_block();
    if (!setup_video.graphics_mode_set)
        record_text_mode();
    if (setup_video.screen_needs_restore)
        restore_screen();
}
