// The display, memory-map and hand-over records that sit inside boot_params or hang off it. Loaders, the EFI
// stub and the kernel proper address these bytes directly, so every offset below is part of the boot protocol.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

struct [[gnu::packed]] screen_info {
    u8 cursor_col;
    u8 cursor_row;
    u16 ext_mem_kib;
    u16 video_page;
    u8 video_mode;  // 7: monochrome adapter
    u8 text_cols;
    u8 screen_flags;  // bit 0: no visible cursor
    u8 unused_09;
    u16 ega_info_bx;
    u8 unused_0c[2];
    u8 text_rows;
    u8 video_kind;
    u16 font_height;
    u16 gfx_width;
    u16 gfx_height;
    u16 gfx_bpp;
    u32 gfx_base_lo;
    u32 gfx_size;
    u8 unused_20[4];
    u16 gfx_stride;
    u8 red_bits;
    u8 red_shift;
    u8 green_bits;
    u8 green_shift;
    u8 blue_bits;
    u8 blue_shift;
    u8 spare_bits;
    u8 spare_shift;
    u16 vbe_pm_segment;
    u16 vbe_pm_offset;
    u16 gfx_page_count;
    u16 vbe_mode_attrs;
    u32 gfx_caps;
    u32 gfx_base_hi;
    u8 unused_3e[2];
};

inline constexpr u8 VIDEO_MODE_MONOCHROME = 7;
inline constexpr u8 VIDEO_KIND_OTHER_TEXT = 0x00;
inline constexpr u8 VIDEO_KIND_VGA_TEXT = 0x01;
inline constexpr u8 VIDEO_KIND_VESA_LFB = 0x23;
inline constexpr u8 VIDEO_KIND_EFI_FB = 0x70;
inline constexpr u32 GFX_CAPS_SET_BY_EFI = 1u << 0;
inline constexpr u32 GFX_CAPS_BASE_ABOVE_4G = 1u << 1;

static_assert(sizeof(screen_info) == 64);
static_assert(offsetof(screen_info, cursor_col) == 0x00);
static_assert(offsetof(screen_info, cursor_row) == 0x01);
static_assert(offsetof(screen_info, ext_mem_kib) == 0x02);
static_assert(offsetof(screen_info, video_page) == 0x04);
static_assert(offsetof(screen_info, video_mode) == 0x06);
static_assert(offsetof(screen_info, text_cols) == 0x07);
static_assert(offsetof(screen_info, screen_flags) == 0x08);
static_assert(offsetof(screen_info, ega_info_bx) == 0x0a);
static_assert(offsetof(screen_info, text_rows) == 0x0e);
static_assert(offsetof(screen_info, video_kind) == 0x0f);
static_assert(offsetof(screen_info, font_height) == 0x10);
static_assert(offsetof(screen_info, gfx_width) == 0x12);
static_assert(offsetof(screen_info, gfx_height) == 0x14);
static_assert(offsetof(screen_info, gfx_bpp) == 0x16);
static_assert(offsetof(screen_info, gfx_base_lo) == 0x18);
static_assert(offsetof(screen_info, gfx_size) == 0x1c);
static_assert(offsetof(screen_info, gfx_stride) == 0x24);
static_assert(offsetof(screen_info, red_bits) == 0x26);
static_assert(offsetof(screen_info, red_shift) == 0x27);
static_assert(offsetof(screen_info, green_bits) == 0x28);
static_assert(offsetof(screen_info, green_shift) == 0x29);
static_assert(offsetof(screen_info, blue_bits) == 0x2a);
static_assert(offsetof(screen_info, blue_shift) == 0x2b);
static_assert(offsetof(screen_info, spare_bits) == 0x2c);
static_assert(offsetof(screen_info, spare_shift) == 0x2d);
static_assert(offsetof(screen_info, vbe_pm_segment) == 0x2e);
static_assert(offsetof(screen_info, vbe_pm_offset) == 0x30);
static_assert(offsetof(screen_info, gfx_page_count) == 0x32);
static_assert(offsetof(screen_info, vbe_mode_attrs) == 0x34);
static_assert(offsetof(screen_info, gfx_caps) == 0x36);
static_assert(offsetof(screen_info, gfx_base_hi) == 0x3a);

// The display's EDID block as VBE function 0x4F15 returns it. The real-mode VESA code fills it with
// EDID_ABSENT_FILL before asking, so an adapter without EDID leaves that pattern.
struct [[gnu::packed]] edid_info {
    u8 bytes[128];
};
inline constexpr u8 EDID_ABSENT_FILL = 0x13;
static_assert(sizeof(edid_info) == 128);

struct [[gnu::packed]] efi_boot_block {
    char loader_signature[4];  // EFI_LOADER_SIGNATURE_64 or EFI_LOADER_SIGNATURE_32
    u32 system_table_lo;
    u32 descriptor_bytes;
    u32 descriptor_rev;
    u32 memory_map_lo;
    u32 memory_map_size;
    u32 system_table_hi;
    u32 memory_map_hi;
};
inline constexpr char EFI_LOADER_SIGNATURE_64[] = "EL64";
inline constexpr char EFI_LOADER_SIGNATURE_32[] = "EL32";

static_assert(sizeof(efi_boot_block) == 32);
static_assert(offsetof(efi_boot_block, loader_signature) == 0x00);
static_assert(offsetof(efi_boot_block, system_table_lo) == 0x04);
static_assert(offsetof(efi_boot_block, descriptor_bytes) == 0x08);
static_assert(offsetof(efi_boot_block, descriptor_rev) == 0x0c);
static_assert(offsetof(efi_boot_block, memory_map_lo) == 0x10);
static_assert(offsetof(efi_boot_block, memory_map_size) == 0x14);
static_assert(offsetof(efi_boot_block, system_table_hi) == 0x18);
static_assert(offsetof(efi_boot_block, memory_map_hi) == 0x1c);

struct [[gnu::packed]] e820_range {
    u64 range_base;
    u64 range_length;
    u32 range_kind;
};

// ACPI address-range types.
inline constexpr u32 E820_KIND_USABLE = 1;
inline constexpr u32 E820_KIND_RESERVED = 2;
inline constexpr u32 E820_KIND_ACPI = 3;
inline constexpr u32 E820_KIND_NVS = 4;
inline constexpr u32 E820_KIND_UNUSABLE = 5;
inline constexpr u32 E820_KIND_PERSISTENT = 7;

static_assert(sizeof(e820_range) == 20);
static_assert(offsetof(e820_range, range_base) == 0);
static_assert(offsetof(e820_range, range_length) == 8);
static_assert(offsetof(e820_range, range_kind) == 16);

// A node of the physically addressed chain that starts at boot_header::setup_data_head; item_len content
// bytes follow the header.
struct [[gnu::packed]] setup_data {
    u64 chain_next;  // 0: last node
    u32 item_kind;
    u32 item_len;
    u8 item_bytes[];
};

inline constexpr u32 SETUP_KIND_E820_MORE = 1;
inline constexpr u32 SETUP_KIND_PCI_ROM = 3;
inline constexpr u32 SETUP_KIND_EFI_KEXEC = 4;
inline constexpr u32 SETUP_KIND_APPLE_PROPS = 5;
inline constexpr u32 SETUP_KIND_HIGHEST_KNOWN = 9;  // announced in image_info_block

static_assert(sizeof(setup_data) == 16);
static_assert(offsetof(setup_data, chain_next) == 0x00);
static_assert(offsetof(setup_data, item_kind) == 0x08);
static_assert(offsetof(setup_data, item_len) == 0x0c);
static_assert(offsetof(setup_data, item_bytes) == 0x10);

// One range of boot_params that survives sanitising.
struct boot_params_keep_range {
    u32 keep_offset;
    u32 keep_length;
};
static_assert(sizeof(boot_params_keep_range) == 8);

inline constexpr int BOOT_PARAMS_KEEP_COUNT = 20;

// The ranges in the order the image carries them; screen_info through the opaque tail at 0xd00.
inline constexpr boot_params_keep_range boot_params_keep_list[BOOT_PARAMS_KEEP_COUNT] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},  {0x060, 0x10},  {0x080, 0x10},  {0x090, 0x10}, {0x0a0, 0x10},
    {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x4},  {0x1e4, 0x4},   {0x1e8, 0x1},   {0x1e9, 0x1},  {0x1ea, 0x1},
    {0x290, 0x40}, {0x1ec, 0x1},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
};

// Build-time facts about the kernel proper carried as constant data in the image; the image builder
// writes the values, the decompressor and the EFI stub read them.
struct image_size_block {
    u64 kernel_total_size;  // from the 16 MiB base to the end of the last load segment in memory
    u64 kernel_text_span;   // bytes from the placed kernel's start that the UEFI road makes read-only
    u32 input_len;          // packed payload length including its 4-byte size trailer
    u32 output_len;         // decoded payload length (equals the trailer)
};
static_assert(sizeof(image_size_block) == 24);
static_assert(offsetof(image_size_block, kernel_total_size) == 0x00);
static_assert(offsetof(image_size_block, kernel_text_span) == 0x08);
static_assert(offsetof(image_size_block, input_len) == 0x10);
static_assert(offsetof(image_size_block, output_len) == 0x14);

// The two UART base ports the serial console options name; the image carries them right after
// image_size_block.
struct serial_port_bases {
    u32 first;  // the default
    u32 second;
};
inline constexpr serial_port_bases SERIAL_PORT_BASES = {0x3f8, 0x2f8};
static_assert(sizeof(serial_port_bases) == 8);
