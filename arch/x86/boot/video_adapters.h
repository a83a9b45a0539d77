// The three video cards (VGA/EGA/CGA text modes, VESA, plain BIOS modes), the VGA register routines and the
// VBE records they read.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"
#include "arch/x86/boot/video.h"

// VBE controller information block (function 0x4F00), as the VESA BIOS Extensions lay it out.
struct [[gnu::packed]] vbe_controller_info {
    char signature[4];  // "VESA"
    u16 version;        // BCD, 0x0102 = 1.2
    u32 oem_string;
    u32 capabilities;  // bit 0: DAC switchable to 8 bits
    u16 mode_list_offset;
    u16 mode_list_segment;  // u16 mode numbers ended by 0xFFFF
    u16 total_memory;       // 64 KiB units
    u8 reserved[236];
};
static_assert(sizeof(vbe_controller_info) == 256);
static_assert(offsetof(vbe_controller_info, version) == 4);
static_assert(offsetof(vbe_controller_info, capabilities) == 10);
static_assert(offsetof(vbe_controller_info, mode_list_offset) == 14);
static_assert(offsetof(vbe_controller_info, total_memory) == 18);

// VBE mode information block (function 0x4F01).
struct [[gnu::packed]] vbe_mode_info {
    u16 attributes;
    u8 window_a_attributes, window_b_attributes;
    u16 window_granularity, window_size, window_a_segment, window_b_segment;
    u32 window_function;
    u16 bytes_per_scan_line;
    u16 x_resolution, y_resolution;
    u8 x_char_size, y_char_size;
    u8 planes;
    u8 bits_per_pixel;
    u8 banks;
    u8 memory_model;
    u8 bank_size;
    u8 image_pages;
    u8 reserved_1e;
    u8 red_size, red_position;
    u8 green_size, green_position;
    u8 blue_size, blue_position;
    u8 rsvd_size, rsvd_position;
    u8 direct_colour_info;
    u32 phys_base;
    u8 reserved[212];
};
static_assert(sizeof(vbe_mode_info) == 256);
static_assert(offsetof(vbe_mode_info, bytes_per_scan_line) == 16);
static_assert(offsetof(vbe_mode_info, x_resolution) == 18);
static_assert(offsetof(vbe_mode_info, planes) == 24);
static_assert(offsetof(vbe_mode_info, memory_model) == 27);
static_assert(offsetof(vbe_mode_info, image_pages) == 29);
static_assert(offsetof(vbe_mode_info, red_size) == 31);
static_assert(offsetof(vbe_mode_info, rsvd_position) == 38);
static_assert(offsetof(vbe_mode_info, phys_base) == 40);

inline constexpr u16 VBE_OK = 0x004f;
inline constexpr u16 VBE_MODE_ATTR_SUPPORTED = 0x01;
inline constexpr u16 VBE_MODE_ATTR_BIOS_OUTPUT = 0x04;
inline constexpr u16 VBE_MODE_ATTR_COLOUR = 0x08;
inline constexpr u16 VBE_MODE_ATTR_GRAPHICS = 0x10;
inline constexpr u16 VBE_MODE_ATTR_LINEAR = 0x80;
inline constexpr u16 VBE_MODE_LINEAR_FRAMEBUFFER = 0x4000;

// The blocks the VBE calls fill (ES:DI); in the zeroed storage, apart from the video state, because they are
// too large to ride in the initialised data.
struct vbe_buffers {
    vbe_controller_info vbe_controller_block;
    vbe_mode_info vbe_mode_block;
};
extern vbe_buffers setup_vbe;

void read_edid_block();
setup_result bios_switch_mode(u8 mode);
int mode_id_listed(u16 id);

u16 vga_crtc_port();
u8 vga_read_indexed(u16 port, u8 index);
void vga_write_indexed(u8 value, u16 port, u8 index);
void load_8x8_font();
void load_8x14_font();
void program_480_lines();
void set_display_end(u32 lines);
