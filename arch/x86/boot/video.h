// Video-mode selection: the loader's request, the cards that offer modes, the interactive menu, and the text
// screen kept across a mode change.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"
#include "arch/x86/boot/setup_result.h"

inline constexpr u16 VIDEO_REQUEST_NORMAL = 0xffff;
inline constexpr u16 VIDEO_REQUEST_EXTENDED = 0xfffe;
inline constexpr u16 VIDEO_REQUEST_ASK = 0xfffd;
inline constexpr u16 VIDEO_MODE_KEEP = 0x0f04;
inline constexpr u16 VIDEO_MODE_80X25 = 0x0f00;
inline constexpr u16 VIDEO_MODE_8POINT = 0x0f01;
inline constexpr u16 VIDEO_MODE_RECALC = 0x8000;  // recompute the vertical display end after the set
inline constexpr u32 VIDEO_MENU_SCAN_VALUE = 0x1ccb7;

struct video_mode_entry {
    u16 entry_id;  // 0: (height << 8) + width
    u16 entry_width;
    u16 entry_height;
    u16 entry_depth;  // bits per pixel; 0 for text
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_card {
    const char* card_label;
    setup_result (*card_set)(video_mode_entry* entry);
    int (*card_probe)();  // number of entries listed
    const video_mode_entry* card_modes;
    i32 card_mode_count;
    i32 card_unsafe;  // 1: probed only after "scan", because probing switches modes on screen
    u16 card_extra_first;
    u16 card_extra_count;  // mode numbers the card takes even when no probed entry has them
};

// The display adapter class the VGA card's probe found; its value indexes that card's name and mode tables.
enum class adapter_class : i32 { cga = 0, ega = 1, vga = 2 };  // cga: also MDA and HGC

inline constexpr u16 VESA_MODE_BASE = 0x200;
inline constexpr u16 BIOS_MODE_BASE = 0x100;

int vga_card_probe();
setup_result vga_card_set(video_mode_entry* entry);
int vesa_card_probe();
setup_result vesa_card_set(video_mode_entry* entry);
int bios_card_probe();
setup_result bios_card_set(video_mode_entry* entry);

inline constexpr int VIDEO_CARD_COUNT = 3;

// Everything the video code changes while it chooses a mode. Its start values are those the image is loaded
// with, so a test starts the stage over with `setup_video = {};`.
struct video_state {
    // In the order the menu lists the cards and mode numbers are matched. The probes fill in each card's
    // entries; the VGA card's probe names the adapter it found.
    video_card video_card_table[VIDEO_CARD_COUNT] = {
        {"VGA", vga_card_set, vga_card_probe, nullptr, 0, 0, 0, 0},
        {"VESA", vesa_card_set, vesa_card_probe, nullptr, 0, 0, VESA_MODE_BASE, 0x200},
        {"BIOS", bios_card_set, bios_card_probe, nullptr, 0, 1, BIOS_MODE_BASE, 0x80},
    };
    adapter_class video_adapter = adapter_class::cga;
    u16 text_screen_segment = 0;
    i32 forced_cols = 0, forced_rows = 0;
    i32 graphics_mode_set = 0;
    i32 screen_needs_restore = 0;
    u8 cards_probed[2] = {};
    i32 saved_cols = 0, saved_rows = 0, saved_cursor_col = 0, saved_cursor_row = 0;
    u32 saved_cells = 0;  // heap offset of the saved text screen; 0: nothing saved
};
extern video_state setup_video;

// BIOS data area, segment 0.
inline constexpr u16 BDA_TEXT_COLUMNS = 0x44a;      // u16
inline constexpr u16 BDA_TEXT_ROWS_LESS_1 = 0x484;  // u8
inline constexpr u16 BDA_CHAR_HEIGHT = 0x485;       // u16

void video_setup();
void record_text_mode();
void probe_video_cards(int unsafe);
[[nodiscard]] setup_result apply_video_mode(u16 number);
// The menu: lists the modes, reads a choice and returns the number to try.
u16 video_menu();
// Parses the characters typed at the prompt (at most 4): 0x0F04 when empty, else base-16 digits extended
// through 'z'; the result before cutting to 16 bits.
u32 menu_entry_value(const char* text, int length);
void restore_screen();
