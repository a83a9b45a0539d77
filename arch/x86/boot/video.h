// Video-mode selection: the loader's request, the cards that offer modes, the interactive menu, and the text
// screen kept across a mode change.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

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
    int (*card_set)(video_mode_entry* entry);  // 0: set
    int (*card_probe)();                       // number of entries listed
    const video_mode_entry* card_modes;
    i32 card_mode_count;
    i32 card_unsafe;  // 1: probed only after "scan", because probing switches modes on screen
    u16 card_extra_first;
    u16 card_extra_count;  // mode numbers the card takes even when no probed entry has them
};

inline constexpr int VIDEO_CARD_COUNT = 3;
extern video_card video_card_table[VIDEO_CARD_COUNT];

// Video variables of the setup.
// The display adapter class the VGA card's probe found; its value indexes that card's name and mode tables.
enum class adapter_class : i32 { cga = 0, ega = 1, vga = 2 };  // cga: also MDA and HGC
extern adapter_class video_adapter;
extern u16 text_screen_segment;
extern i32 forced_cols, forced_rows;
extern i32 graphics_mode_set;
extern i32 screen_needs_restore;
extern u8 cards_probed[2];
extern i32 saved_cols, saved_rows, saved_cursor_col, saved_cursor_row;
extern u32 saved_cells;  // heap offset of the saved text screen; 0: nothing saved

// BIOS data area, segment 0.
inline constexpr u16 BDA_TEXT_COLUMNS = 0x44a;      // u16
inline constexpr u16 BDA_TEXT_ROWS_LESS_1 = 0x484;  // u8
inline constexpr u16 BDA_CHAR_HEIGHT = 0x485;       // u16

void video_setup();
void record_text_mode();
void probe_video_cards(int unsafe);
[[nodiscard]] int apply_video_mode(u16 number);
// The menu: lists the modes, reads a choice and returns the number to try.
u16 video_menu();
// Parses the characters typed at the prompt (at most 4): 0x0F04 when empty, else base-16 digits extended
// through 'z'; the result before cutting to 16 bits.
u32 menu_entry_value(const char* text, int length);
void restore_screen();

// Heap of the setup: aligns the next free offset to an even value; returns null when fewer than `bytes` are
// left.
void* setup_heap_take(u32 bytes);
void setup_heap_align();
