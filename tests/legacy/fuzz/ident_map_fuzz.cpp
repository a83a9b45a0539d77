// Fuzz target: requests to the identity map as its callers make them (ranges of the set-up, page faults at
// any address with any error code, direct builder calls) under 4 or 5 levels, from the page-table pool of the
// image. Afterwards every table must lie in the pool and every leaf must map the very address its indices
// name, within the identity map's reach: nothing maps low memory onto another frame, nothing is mapped
// beyond the reach, and every range that was mapped without a fatal stop is mapped whole.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "arch/x86/boot/compressed/boot_idt.h"
#include "arch/x86/boot/compressed/ident_map.h"
#include "arch/x86/boot/compressed/image_layout.h"
#include "arch/x86/boot/compressed/paging_state.h"
#include "arch/x86/boot/compressed/phys_mem.h"
#include "tests/support/fake_processor.h"
#include "tests/support/fuzz_input.h"
#include "tests/support/halt_catcher.h"
#include "tests/support/paging_levels.h"

// Page tables are host memory here; nothing else is read through physical addresses.
void* phys_ptr(u64 address) { return reinterpret_cast<void*>(address); }
u64 phys_address(const void* p) { return reinterpret_cast<u64>(p); }

namespace {

const u64 POOL_START = reinterpret_cast<u64>(page_table_area);

u64* table_at(u64 entry) {
    u64 address = entry & PTE_ADDRESS_MASK;
    check(address >= POOL_START && address < POOL_START + BOOT_PGT_SIZE && address % PAGE_SIZE_4K == 0);
    return reinterpret_cast<u64*>(address);
}

// Walks every present entry below a table; `level` 4 is a P4D table (or, with 4 levels, the folded slot),
// 3 a PUD table, 2 a PMD table. `base` is the virtual address the indices so far name.
void check_tree(u64* table, int level, u64 base, int entries) {
    const int shift = 12 + 9 * (level - 1);
    for (int i = 0; i < entries; ++i) {
        u64 entry = table[i];
        if (!(entry & PTE_PRESENT))
            continue;
        u64 address = base + (u64(i) << shift);
        check(address < identity_map_limit());
        if (level == 2 || (entry & PTE_LARGE)) {
            check(level == 2);  // 1 GiB leaves are not requested
            check(entry == (address | PTE_LEAF_FLAGS));
        } else {
            check_tree(table_at(entry), level - 1, address, PTES_PER_TABLE);
        }
    }
}

void check_whole_tree() {
    u64* top = table_at(ident_map.top_level_table);
    for (int slot = 0; slot < PTES_PER_TABLE; ++slot) {
        if (!(top[slot] & PTE_PRESENT))
            continue;
        u64 base = u64(slot) << paging.pgdir_shift;
        check(base < identity_map_limit());
        if (paging.pgtable_l5_enabled)
            check_tree(table_at(top[slot]), 4, base, PTES_PER_TABLE);
        else
            check_tree(&top[slot], 4, base, 1);
    }
}

// The leaf the processor finds for address, or 0.
u64 leaf_for(u64 address) {
    u64* table = table_at(ident_map.top_level_table);
    if (paging.pgtable_l5_enabled) {
        u64 entry = table[(address >> 48) & 511];
        if (!(entry & PTE_PRESENT))
            return 0;
        table = table_at(entry);
    }
    for (int shift : {39, 30, 21}) {
        u64 entry = table[(address >> shift) & 511];
        if (!(entry & PTE_PRESENT))
            return 0;
        if (shift == 21)
            return entry;
        table = table_at(entry);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_input in{data, size};
    const u8 flags = in.take<u8>();
    paging = paging_at_levels(flags & 1 ? 5 : 4);
    fake_cpu = {};
    std::memset(page_table_area, 0, BOOT_PGT_SIZE);
    ident_map = {};
    ident_map.pages = {POOL_START, BOOT_PGT_SIZE, 0};
    ident_map.ident_request.alloc_table = [](void* pool) { return pool_alloc_table(static_cast<pgt_pool*>(pool)); };
    ident_map.ident_request.alloc_context = &ident_map.pages;
    ident_map.ident_request.leaf_flags = PTE_LEAF_FLAGS;
    ident_map.ident_request.table_flags = PTE_TABLE_FLAGS;
    ident_map.top_level_table = pool_alloc_table(&ident_map.pages);

    std::vector<std::pair<u64, u64>> mapped;
    try {
        while (in.size > 0) {
            const u8 kind = in.take<u8>();
            u64 a = in.take<u64>();
            u64 b = in.take<u64>();
            switch (kind % 3) {
            case 0: {  // a range of the set-up: its callers keep it within reach
                u64 end = a + (b & 0xfffffffff);
                if (a < end && end <= identity_map_limit()) {
                    ident_map_range(a, end);
                    mapped.push_back({a, end});
                }
                break;
            }
            case 1: {  // a page fault anywhere
                fake_cpu.cr2 = a;
                boot_exception_frame frame{};
                boot_fault_handler(&frame, b & 0xf);
                check((b & 0xd) == 0 && a < identity_map_limit());  // anything else must have stopped
                mapped.push_back({a, a + 1});
                break;
            }
            default:  // the builder itself, on 2 MiB multiples as ident_map_range hands them over
                a &= ~(PAGE_SIZE_2M - 1);
                u64 end = a + ((b & 0xfffffffff) | (PAGE_SIZE_2M - 1)) + 1;
                if (a < end && end <= identity_map_limit() &&
                    kernel_ident_mapping_init(&ident_map.ident_request, ident_map.top_level_table, a, end) == 0)
                    mapped.push_back({a, end});
                break;
            }
        }
    } catch (const boot_halted&) {}

    check_whole_tree();
    for (auto [start, end] : mapped)
        for (u64 address : {start, end - 1})
            check(leaf_for(address) == ((address & ~(PAGE_SIZE_2M - 1)) | PTE_LEAF_FLAGS));
    return 0;
}
