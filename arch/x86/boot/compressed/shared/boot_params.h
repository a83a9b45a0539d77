// boot_params: the 4096-byte record that travels from the boot loader or firmware through every stage of the
// image to the kernel proper, and boot_header, the 123 bytes the image file carries at offset 0x1f1 and that
// sit at the same offset of the record. Loaders, the EFI stub and the kernel proper address both by offset.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_records.h"

inline constexpr u32 BOOT_HEADER_OFFSET = 0x1f1;
inline constexpr u32 BOOT_HEADER_MAGIC = 0x53726448;  // "HdrS"
inline constexpr u16 BOOT_PROTOCOL_VERSION = 0x020f;
inline constexpr u16 BOOT_SECTOR_SIGNATURE = 0xaa55;

inline constexpr u16 VIDEO_MODE_NORMAL = 0xffff;
inline constexpr u16 VIDEO_MODE_EXTENDED = 0xfffe;
inline constexpr u16 VIDEO_MODE_ASK = 0xfffd;

inline constexpr u8 LOADER_FLAG_LOADED_HIGH = 1u << 0;
inline constexpr u8 LOADER_FLAG_QUIET = 1u << 1;  // cleared by extract_kernel
inline constexpr u8 LOADER_FLAG_HEAP_END_VALID = 1u << 7;

inline constexpr u16 IMAGE_FLAG_MEM_ENCRYPT = 0x80;

struct [[gnu::packed]] boot_header {
    u8 setup_sector_count;
    u16 root_readonly;
    u32 image_paragraphs;
    u16 legacy_ram_word;
    u16 video_mode_request;
    u16 root_volume;
    u16 boot_signature;
    u8 setup_jump[2];
    u32 header_magic;
    u16 protocol_version;
    u32 realmode_hook;
    u16 legacy_load_segment;
    u16 version_text_offset;
    u8 loader_id;
    u8 loader_flags;
    u16 setup_move_limit;
    u32 entry32_address;
    u32 initrd_addr_lo;
    u32 initrd_size_lo;
    u32 legacy_bootsect_word;
    u16 setup_heap_end;
    u8 loader_version_ext;
    u8 loader_type_ext;
    u32 cmdline_addr_lo;
    u32 initrd_limit;
    u32 image_alignment;
    u8 relocatable;
    u8 min_align_log2;
    u16 image_flags;
    u32 cmdline_max;
    u32 platform_kind;
    u64 platform_extra;
    u32 packed_payload_offset;
    u32 packed_payload_length;
    u64 setup_data_head;
    u64 preferred_load_addr;
    u32 inplace_size;
    u32 handover_entry_offset;
    u32 info_block_offset;
};

// Offsets here are those of the record (and of the file), so the header's own offsets read as the
// protocol gives them.
#define BOOT_HEADER_AT(field, offset) static_assert(BOOT_HEADER_OFFSET + offsetof(boot_header, field) == (offset))
static_assert(sizeof(boot_header) == 123);
BOOT_HEADER_AT(setup_sector_count, 0x1f1);
BOOT_HEADER_AT(root_readonly, 0x1f2);
BOOT_HEADER_AT(image_paragraphs, 0x1f4);
BOOT_HEADER_AT(legacy_ram_word, 0x1f8);
BOOT_HEADER_AT(video_mode_request, 0x1fa);
BOOT_HEADER_AT(root_volume, 0x1fc);
BOOT_HEADER_AT(boot_signature, 0x1fe);
BOOT_HEADER_AT(setup_jump, 0x200);
BOOT_HEADER_AT(header_magic, 0x202);
BOOT_HEADER_AT(protocol_version, 0x206);
BOOT_HEADER_AT(realmode_hook, 0x208);
BOOT_HEADER_AT(legacy_load_segment, 0x20c);
BOOT_HEADER_AT(version_text_offset, 0x20e);
BOOT_HEADER_AT(loader_id, 0x210);
BOOT_HEADER_AT(loader_flags, 0x211);
BOOT_HEADER_AT(setup_move_limit, 0x212);
BOOT_HEADER_AT(entry32_address, 0x214);
BOOT_HEADER_AT(initrd_addr_lo, 0x218);
BOOT_HEADER_AT(initrd_size_lo, 0x21c);
BOOT_HEADER_AT(legacy_bootsect_word, 0x220);
BOOT_HEADER_AT(setup_heap_end, 0x224);
BOOT_HEADER_AT(loader_version_ext, 0x226);
BOOT_HEADER_AT(loader_type_ext, 0x227);
BOOT_HEADER_AT(cmdline_addr_lo, 0x228);
BOOT_HEADER_AT(initrd_limit, 0x22c);
BOOT_HEADER_AT(image_alignment, 0x230);
BOOT_HEADER_AT(relocatable, 0x234);
BOOT_HEADER_AT(min_align_log2, 0x235);
BOOT_HEADER_AT(image_flags, 0x236);
BOOT_HEADER_AT(cmdline_max, 0x238);
BOOT_HEADER_AT(platform_kind, 0x23c);
BOOT_HEADER_AT(platform_extra, 0x240);
BOOT_HEADER_AT(packed_payload_offset, 0x248);
BOOT_HEADER_AT(packed_payload_length, 0x24c);
BOOT_HEADER_AT(setup_data_head, 0x250);
BOOT_HEADER_AT(preferred_load_addr, 0x258);
BOOT_HEADER_AT(inplace_size, 0x260);
BOOT_HEADER_AT(handover_entry_offset, 0x264);
BOOT_HEADER_AT(info_block_offset, 0x268);
#undef BOOT_HEADER_AT

inline constexpr int E820_MAX_RANGES = 128;

inline constexpr u8 SECURE_BOOT_UNSET = 0;
inline constexpr u8 SECURE_BOOT_UNREADABLE = 1;
inline constexpr u8 SECURE_BOOT_DISABLED = 2;
inline constexpr u8 SECURE_BOOT_ENABLED = 3;

// Bytes named opaque_XXX belong to loaders and the kernel proper; this system keeps them when it sanitises
// and reads nothing in them. Bytes named unused_XXX are cleared by sanitising.
struct [[gnu::packed]] boot_params {
    struct screen_info screen_info;
    u8 opaque_040[20];
    u8 unused_054[4];
    u8 opaque_058[8];
    u32 bios_e980_regs[4];  // EAX, EBX, ECX, EDX of int 15h AX=E980h
    u64 rsdp_address;       // 0: none
    u8 unused_078[8];
    u8 opaque_080[64];
    u32 initrd_addr_hi;
    u32 initrd_size_hi;
    u32 cmdline_addr_hi;
    u8 unused_0cc[0x13c - 0xcc];
    u8 opaque_13c[4];
    struct edid_info edid_info;
    struct efi_boot_block efi_boot_block;
    u32 mem_above_1m_kib;
    u32 scratch_word;  // head32_start's stack starts just above it
    u8 e820_count;
    u8 opaque_1e9;
    u8 opaque_1ea;
    u8 keyboard_flags;
    u8 secure_boot_state;
    u8 unused_1ed[2];
    u8 uncleared_flag;  // non-zero: the loader did not clear the record, so it is sanitised
    u8 unused_1f0;
    struct boot_header hdr;
    u8 unused_26c[0x290 - 0x26c];
    u8 opaque_290[64];
    e820_range e820_ranges[E820_MAX_RANGES];
    u8 unused_cd0[0xd00 - 0xcd0];
    u8 opaque_d00[492];
    u8 unused_eec[0x1000 - 0xeec];
};

static_assert(sizeof(boot_params) == 4096);
static_assert(offsetof(boot_params, screen_info) == 0x000);
static_assert(offsetof(boot_params, opaque_040) == 0x040);
static_assert(offsetof(boot_params, opaque_058) == 0x058);
static_assert(offsetof(boot_params, bios_e980_regs) == 0x060);
static_assert(offsetof(boot_params, rsdp_address) == 0x070);
static_assert(offsetof(boot_params, opaque_080) == 0x080);
static_assert(offsetof(boot_params, initrd_addr_hi) == 0x0c0);
static_assert(offsetof(boot_params, initrd_size_hi) == 0x0c4);
static_assert(offsetof(boot_params, cmdline_addr_hi) == 0x0c8);
static_assert(offsetof(boot_params, opaque_13c) == 0x13c);
static_assert(offsetof(boot_params, edid_info) == 0x140);
static_assert(offsetof(boot_params, efi_boot_block) == 0x1c0);
static_assert(offsetof(boot_params, mem_above_1m_kib) == 0x1e0);
static_assert(offsetof(boot_params, scratch_word) == 0x1e4);
static_assert(offsetof(boot_params, e820_count) == 0x1e8);
static_assert(offsetof(boot_params, opaque_1e9) == 0x1e9);
static_assert(offsetof(boot_params, opaque_1ea) == 0x1ea);
static_assert(offsetof(boot_params, keyboard_flags) == 0x1eb);
static_assert(offsetof(boot_params, secure_boot_state) == 0x1ec);
static_assert(offsetof(boot_params, uncleared_flag) == 0x1ef);
static_assert(offsetof(boot_params, hdr) == BOOT_HEADER_OFFSET);
static_assert(offsetof(boot_params, opaque_290) == 0x290);
static_assert(offsetof(boot_params, e820_ranges) == 0x2d0);
static_assert(offsetof(boot_params, opaque_d00) == 0xd00);
static_assert(offsetof(boot_params, e820_ranges) + sizeof(e820_range) * E820_MAX_RANGES == 0xcd0);

// The record in use; set by whichever road took the record over, read by the console (cursor), the
// command-line scanner, the identity map and the firmware-table search.
extern boot_params* active_boot_params;

// The 64-bit command-line address, 0 when there is none.
inline u64 boot_params_cmdline_address(const boot_params& bp) {
    return (u64{bp.cmdline_addr_hi} << 32) | bp.hdr.cmdline_addr_lo;
}

// Zeroes every byte of bp outside boot_params_keep_list, building the result in scratch first (the legacy
// driver, the paging switch and the EFI stub's main path each bring their own scratch record from the image's
// zero-initialised data).
void sanitize_boot_params(boot_params& bp, boot_params& scratch);
