// The identity map of the legacy road: a builder that adds identity-mapped 2 MiB leaves to a 4- or 5-level
// tree, the page-table pool it takes tables from, the set-up that relocated_start runs once, and the page-fault
// body that maps 2 MiB on demand. The map only grows; the kernel proper starts on it.
#pragma once

#include "arch/x86/boot/compressed/boot_idt.h"
#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/shared/errors.h"
#include "arch/x86/boot/compressed/shared/page_sizes.h"

inline constexpr u64 P4D_SPAN = 0x8000000000;  // 512 GiB per P4D entry
inline constexpr u64 PTE_ADDRESS_MASK = 0x000ffffffffff000;
inline constexpr int PTES_PER_TABLE = 512;

inline constexpr u64 PTE_PRESENT = 1ull << 0;
inline constexpr u64 PTE_LARGE = 1ull << 7;
inline constexpr u64 PTE_GLOBAL = 1ull << 8;
inline constexpr u64 PTE_BIT58 = 1ull << 58;  // ignored by the processor; marks entries this builder made
inline constexpr u64 PTE_LEAF_FLAGS = 0x1e3;  // present, writable, accessed, dirty, large, global
inline constexpr u64 PTE_TABLE_FLAGS = 0x63;  // present, writable, accessed, dirty

// head32_start's identity map of the first HEAD32_MAP_GIB GiB occupies the first pages of page_table_area:
// the top-level table, one table of 1 GiB entries, then one table of 2 MiB leaves per GiB. The pool is what
// is left after it.
inline constexpr u64 HEAD32_MAP_GIB = 4;
inline constexpr u64 HEAD32_MAP_SIZE = (2 + HEAD32_MAP_GIB) * PAGE_SIZE_4K;
inline constexpr u64 HEAD32_TABLE_FLAGS = 0x007;  // present, writable, user
inline constexpr u64 HEAD32_LEAF_FLAGS = 0x183;   // present, writable, 2 MiB page, global
// The pool warns once when this many bytes have been handed out.
inline constexpr u64 PGT_POOL_LOW_WATER = 0x1c000;
inline constexpr u64 CMDLINE_MAP_SIZE = 0x800;

// Which tables to allocate and how to fill entries. Table addresses are physical; 0 is "none".
struct ident_map_request {
    u64 (*alloc_table)(void* context);  // a zeroed 4 KiB table, or 0
    void (*free_table)(u64 table, void* context);
    void* alloc_context;
    u64 leaf_flags;
    u64 virt_offset;  // mapped address = physical address + virt_offset
    bool allow_1g_pages;
    u64 table_flags;  // 0 means PTE_TABLE_FLAGS
};

// 4 KiB tables handed out in address order from [pgt_buf, pgt_buf + pgt_buf_size), never returned.
struct pgt_pool {
    u64 pgt_buf;
    u64 pgt_buf_size;
    u64 pgt_buf_offset;
};

// The map in force and what it grows from; zero until build_boot_ident_map, so a test starts over with
// ident_map = {}.
struct ident_map_state {
    ident_map_request ident_request;
    pgt_pool pages;
    u64 top_level_table;  // physical address of the top-level table in force
};
extern ident_map_state ident_map;

// Maps [pstart + virt_offset, pend + virt_offset) onto [pstart, pend) under top: 0, or ERR_NO_MEMORY when
// a table could not be had (what was built so far stays).
[[nodiscard]] int kernel_ident_mapping_init(ident_map_request* request, u64 top, u64 pstart, u64 pend);

// The pool's next page, or 0 (after a report) when it is used up.
u64 pool_alloc_table(pgt_pool* pool);

// Adds [start, end), widened to 2 MiB boundaries, to the map under top_level_table; fatal on failure.
void ident_map_range(u64 start, u64 end);

// Clears clear_mask in the 4 KiB entry that maps address under top_level_table, first splitting the 2 MiB
// leaf around it into 512 4 KiB entries; 0, ERR_NO_MEMORY when no table could be had for the split, or
// ERR_INVALID when the address is not mapped down to the 2 MiB level.
[[nodiscard]] int ident_clear_page_bits(u64 address, u64 clear_mask);
// The 2 MiB region around address mapped by 4 KiB entries, nothing else changed.
[[nodiscard]] int ident_split_page(u64 address);
// The 4 KiB page at address no longer present.
[[nodiscard]] int ident_unmap_page(u64 address);
// Gives every table of the tree under top back through request->free_table, children before parents.
void ident_map_free(ident_map_request* request, u64 top);

extern "C" {
// Chooses the top-level table and the pool, maps the image, bp, the command line and every setup_data node,
// and loads CR3. Called once by relocated_start, after install_boot_gates.
void build_boot_ident_map(boot_params* bp);
}
