// The test loader: starts the test kernel (kernel mode) or the boot image's heads (image mode) the way a
// 32/64-bit boot loader would, with a boot_params built from its own command line.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "tests/loader/multiboot.h"

inline constexpr u32 MAX_SETUP_NODES = 8;
inline constexpr u32 MAX_EFI_ENTRIES = 8;
inline constexpr u32 MAX_CRC_RANGES = 4;
inline constexpr u32 LOADER_COMMAND_LINE_MAX = 4096;

enum class loader_mode : u8 { kernel, image };

// ACPI table kinds of the fake UEFI configuration table; other is an unrelated GUID.
enum class efi_entry_kind : u8 { acpi10, acpi20, other };

struct loader_options {
    loader_mode mode = loader_mode::kernel;
    bool load_given = false;
    u64 load = 0;
    u32 entry_bits = 32;       // image mode: head32_start or head64_start
    u32 levels = 4;            // 64-bit entries: 4- or 5-level identity map
    bool minimal_map = false;  // map only what the entered code needs before it maps for itself
    u32 setup_count = 0;       // nodes the loader builds: kind and content length
    u32 setup_kind[MAX_SETUP_NODES] = {};
    u32 setup_len[MAX_SETUP_NODES] = {};
    u64 setup_at = 0;       // a node already in memory (QEMU -device loader), chained last
    u32 initrd_module = 0;  // 0: none
    u64 rsdp = 0;           // preset rsdp_address
    u32 efi_bits = 0;       // 0: no fake UEFI hand-over; 64 ("EL64") or 32 ("EL32")
    u32 efi_count = 0;
    efi_entry_kind efi_kind[MAX_EFI_ENTRIES] = {};
    u64 efi_table[MAX_EFI_ENTRIES] = {};
    i32 ebda_rsdp_revision = -1;  // >= 0: plant a valid RSDP of that revision in the EBDA
    u32 screen_cols = 0;          // non-zero: screen_info describes a VGA text screen of this size
    u32 screen_rows = 0;
    bool garbage = false;  // fill every byte sanitising must clear, and set uncleared_flag
    u64 dirty_word = 0;    // non-zero: image mode first fills the image's spans and the gap between with it
    u32 crc_count = 0;
    u64 crc_address[MAX_CRC_RANGES] = {};
    u64 crc_length[MAX_CRC_RANGES] = {};
    const char* command_line = nullptr;  // the text after "--"; null: no command line at all
};

// Parses the loader's own command line (modified in place); refuses through loader_refuse on a bad word.
void parse_loader_options(char* text, loader_options& options);

[[noreturn]] void loader_refuse(const char* message);
[[noreturn]] void loader_refuse_at(const char* message, u64 value);

// Refuses when [start, end) overlaps the loader or one of the modules, or lies beyond 4 GiB.
void claim_range(u64 start, u64 end, const char* what);

struct loaded_module {
    const u8* bytes;
    u32 size;
};
loaded_module module_at(u32 index);

// Fills bp from the options and the multiboot information, starting from the image's own header when one is
// given (image mode) or from a minimal header of the loader's (kernel mode).
void build_boot_params(boot_params& bp, const loader_options& options, const multiboot_info& mbi,
                       const boot_header* image_header);
// The loader's own identity map for the 64-bit entries: map_reset starts an empty tree of 4 or 5 levels,
// map_range adds 2 MiB leaves covering [start, end).
void map_reset(u32 levels);
void map_range(u64 start, u64 end);
u32 map_top_table();
u32 map_levels();

// The modes.
[[noreturn]] void boot_kernel_module(const loader_options& options, const multiboot_info& mbi, boot_params& bp);
[[noreturn]] void boot_image_module(const loader_options& options, const multiboot_info& mbi, boot_params& bp);

// multiboot.S
extern "C" [[noreturn]] void enter_protected32(u32 entry, u32 esi);
extern "C" [[noreturn]] void enter_long_mode(u32 cr3, u32 cr4);
extern "C" u64 long_mode_target;
extern "C" u64 long_mode_rsi;
extern "C" char __loader_start[];
extern "C" char __loader_end[];

// Enters 64-bit code at entry with RSI = bp on the loader's map (built by the caller).
[[noreturn]] void enter_64(u64 entry, const boot_params& bp);

// Prints the CRC-32 of the crc= ranges as LREPORT lines.
void report_crc_ranges(const loader_options& options);
