// The multiboot (version 1) information QEMU hands the loader.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr u32 MULTIBOOT_BOOT_MAGIC = 0x2badb002;
inline constexpr u32 MULTIBOOT_INFO_MEMORY = 1u << 0;
inline constexpr u32 MULTIBOOT_INFO_CMDLINE = 1u << 2;
inline constexpr u32 MULTIBOOT_INFO_MODULES = 1u << 3;
inline constexpr u32 MULTIBOOT_INFO_MEMORY_MAP = 1u << 6;

struct multiboot_info {
    u32 flags;
    u32 mem_lower_kib;
    u32 mem_upper_kib;
    u32 boot_device;
    u32 cmdline;
    u32 mods_count;
    u32 mods_addr;
    u32 syms[4];
    u32 mmap_length;
    u32 mmap_addr;
};
static_assert(offsetof(multiboot_info, mmap_addr) == 48);

struct multiboot_module {
    u32 mod_start;
    u32 mod_end;
    u32 string;
    u32 reserved;
};
static_assert(sizeof(multiboot_module) == 16);

// Entries are `size` + 4 bytes apart; the range kinds are the ACPI ones e820 uses.
struct [[gnu::packed]] multiboot_memory_range {
    u32 size;
    u64 base;
    u64 length;
    u32 kind;
};
static_assert(sizeof(multiboot_memory_range) == 24);
