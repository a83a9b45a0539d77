#include "arch/x86/boot/compressed/ident_map.h"

#include "arch/x86/boot/compressed/shared/boot_cmdline.h"
#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/image_layout.h"
#include "arch/x86/boot/compressed/paging_state.h"
#include "arch/x86/boot/compressed/phys_mem.h"
#include "arch/x86/boot/compressed/processor.h"
#include "arch/x86/boot/compressed/setup_data_chain.h"
#include "arch/x86/boot/compressed/shared/string.h"

ident_map_state ident_map;

namespace {

u64* table_at(u64 entry) { return static_cast<u64*>(phys_ptr(entry & PTE_ADDRESS_MASK)); }

// The end of the span of size (a power of two) that holds addr, but no further than end. Written so that a
// span at the top of the address space, whose end wraps to 0, still stops at end.
u64 span_end(u64 addr, u64 size, u64 end) {
    u64 next = (addr & ~(size - 1)) + size;
    return next - 1 < end - 1 ? next : end;
}

void pmd_fill(const ident_map_request& r, u64* pmd, u64 addr, u64 end) {
    for (addr &= ~(PAGE_SIZE_2M - 1); addr < end; addr += PAGE_SIZE_2M) {
        u64& entry = pmd[(addr >> 21) & 511];
        if ((entry & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL)) == 0)
            entry = (addr - r.virt_offset) | r.leaf_flags;
        if (addr + PAGE_SIZE_2M < addr)
            break;
    }
}

int pud_fill(const ident_map_request& r, u64* pud, u64 addr, u64 end) {
    while (addr < end) {
        u64& entry = pud[(addr >> 30) & 511];
        u64 next = span_end(addr, PAGE_SIZE_1G, end);
        if (entry & PTE_LARGE) {
            // A 1 GiB leaf already covers this span.
        } else if (r.allow_1g_pages && (addr & (PAGE_SIZE_1G - 1)) == 0 && (next & (PAGE_SIZE_1G - 1)) == 0) {
            if (!(entry & PTE_PRESENT))
                entry = (addr - r.virt_offset) | r.leaf_flags;
            else
                pmd_fill(r, table_at(entry), addr, next);
        } else if (entry & PTE_PRESENT) {
            pmd_fill(r, table_at(entry), addr, next);
        } else {
            u64 pmd = r.alloc_table(r.alloc_context);
            if (pmd == 0)
                return ERR_NO_MEMORY;
            pmd_fill(r, table_at(pmd), addr, next);
            entry = pmd | r.table_flags;
        }
        addr = next;
    }
    return 0;
}

// With 4-level paging the P4D level is folded: p4d is then the top-level slot itself, a one-entry table.
int p4d_fill(const ident_map_request& r, u64* p4d, u64 addr, u64 end) {
    while (addr < end) {
        u64& entry = p4d[(addr >> 39) & (paging.ptrs_per_p4d - 1)];
        u64 next = span_end(addr, P4D_SPAN, end);
        if (entry & PTE_PRESENT) {
            if (int result = pud_fill(r, table_at(entry), addr, next); result != 0)
                return result;
        } else {
            u64 pud = r.alloc_table(r.alloc_context);
            if (pud == 0)
                return ERR_NO_MEMORY;
            if (int result = pud_fill(r, table_at(pud), addr, next); result != 0)
                return result;
            entry = pud | r.table_flags | PTE_BIT58;
        }
        addr = next;
    }
    return 0;
}

void print_pool_state(const pgt_pool& pool) {
    console_put_text("pages->pgt_buf_offset: 0x");
    console_put_hex(pool.pgt_buf_offset);
    console_put_text("\n");
    console_put_text("pages->pgt_buf_size: 0x");
    console_put_hex(pool.pgt_buf_size);
    console_put_text("\n");
}

u64 pool_alloc_callback(void* context) { return pool_alloc_table(static_cast<pgt_pool*>(context)); }

void report_unreachable_node(u64 node) {
    console_put_text("setup_data node at 0x");
    console_put_hex(node);
    console_put_text(" lies beyond the identity map's reach; the rest of the chain is not mapped\n");
}

void map_setup_data_chain(const boot_params& bp) {
    u64 unreachable = 0;
    u64 stopped_at = walk_setup_data_chain(bp.hdr.setup_data_head, [&unreachable](u64 node) {
        // The length is read before the node is mapped; a fault on that read maps it (the map is live).
        u32 length = phys_read<u32>(node + offsetof(setup_data, item_len));
        u64 end = node + sizeof(setup_data) + length;
        if (end > identity_map_limit()) {
            unreachable = node;
            return false;
        }
        ident_map_range(node, end);
        return true;
    });
    if (stopped_at != 0)
        unreachable = stopped_at;
    if (unreachable != 0)
        report_unreachable_node(unreachable);
}

}  // namespace

int kernel_ident_mapping_init(ident_map_request* request, u64 top, u64 pstart, u64 pend) {
    ident_map_request& r = *request;
    u64 addr = pstart + r.virt_offset;
    u64 end = pend + r.virt_offset;
    if (r.table_flags == 0)
        r.table_flags = PTE_TABLE_FLAGS;

    u64* top_table = table_at(top);
    while (addr < end) {
        u64& slot = top_table[(addr >> paging.pgdir_shift) & 511];
        u64 next = span_end(addr, u64{1} << paging.pgdir_shift, end);
        int result;
        if (!paging.pgtable_l5_enabled) {
            result = p4d_fill(r, &slot, addr, next);
        } else if (slot & PTE_PRESENT) {
            result = p4d_fill(r, table_at(slot), addr, next);
        } else {
            u64 p4d = r.alloc_table(r.alloc_context);
            if (p4d == 0)
                return ERR_NO_MEMORY;
            result = p4d_fill(r, table_at(p4d), addr, next);
            if (result == 0)
                slot = p4d | r.table_flags | PTE_BIT58;
        }
        if (result != 0)
            return result;
        addr = next;
    }
    return 0;
}

u64 pool_alloc_table(pgt_pool* pool) {
    if (pool->pgt_buf_offset >= pool->pgt_buf_size) {
        console_put_text("out of pgt_buf in arch/x86/boot/compressed/ident_map_64!?\n");
        print_pool_state(*pool);
        return 0;
    }
    if (pool->pgt_buf_offset == PGT_POOL_LOW_WATER) {
        console_put_text("pgt_buf running low in arch/x86/boot/compressed/ident_map_64\n");
        console_put_text("Need to raise BOOT_PGT_SIZE?\n");
        print_pool_state(*pool);
    }
    u64 table = pool->pgt_buf + pool->pgt_buf_offset;
    pool->pgt_buf_offset += PAGE_SIZE_4K;
    return table;
}

void ident_map_range(u64 start, u64 end) {
    start &= ~(PAGE_SIZE_2M - 1);
    end = ((end - 1) | (PAGE_SIZE_2M - 1)) + 1;
    if (start >= end)
        return;
    if (kernel_ident_mapping_init(&ident_map.ident_request, ident_map.top_level_table, start, end) != 0)
        boot_fatal("Error: kernel_ident_mapping_init() failed\n");
}

void build_boot_ident_map(boot_params* bp) {
    ident_map.ident_request.alloc_table = pool_alloc_callback;
    ident_map.ident_request.alloc_context = &ident_map.pages;
    ident_map.ident_request.leaf_flags = PTE_LEAF_FLAGS;
    ident_map.ident_request.table_flags = PTE_TABLE_FLAGS;
    ident_map.pages.pgt_buf_offset = 0;

    ident_map.top_level_table = read_cr3() & PTE_ADDRESS_MASK;
    u64 probe = ident_map.top_level_table;
    if (paging.pgtable_l5_enabled)
        probe = phys_read<u64>(ident_map.top_level_table) & PTE_ADDRESS_MASK;

    u64 area = phys_address(page_table_area);
    if (probe == area) {
        // head32_start's 4 GiB map is in force: keep it and give the rest of the area to the pool.
        ident_map.pages.pgt_buf = area + HEAD32_MAP_SIZE;
        ident_map.pages.pgt_buf_size = BOOT_PGT_SIZE - HEAD32_MAP_SIZE;
        boot::memset(phys_ptr(ident_map.pages.pgt_buf), 0, ident_map.pages.pgt_buf_size);
    } else {
        // A loader's tables are in force: build a fresh tree from the whole area.
        ident_map.pages.pgt_buf = area;
        ident_map.pages.pgt_buf_size = BOOT_PGT_SIZE;
        boot::memset(phys_ptr(ident_map.pages.pgt_buf), 0, ident_map.pages.pgt_buf_size);
        ident_map.top_level_table = pool_alloc_table(&ident_map.pages);
    }

    ident_map_range(phys_address(_head), phys_address(image_end));
    active_boot_params = bp;
    ident_map_range(phys_address(bp), phys_address(bp) + sizeof(boot_params));
    u64 cmdline = boot_cmdline_address();
    ident_map_range(cmdline, cmdline + CMDLINE_MAP_SIZE);

    // The setup_data nodes can lie anywhere, and reading a node's header may fault. The fault handler maps
    // into ident_map.top_level_table, so that table must be the one the processor walks before the chain is read;
    // on the fresh-tree road it is not live yet, but it already maps the image, its stack and bp.
    write_cr3(ident_map.top_level_table);
    map_setup_data_chain(*bp);
    write_cr3(ident_map.top_level_table);
}

void boot_fault_handler(boot_exception_frame* frame, u64 error_code) {
    constexpr u64 PF_UNEXPECTED = 0x0d;  // protection fault, user access, reserved bit set
    u64 address = read_cr2() & ~(PAGE_SIZE_2M - 1);
    // An address beyond the identity map's reach (the region at the very top of the address space among
    // them, whose end would wrap to 0) cannot be mapped: the access would fault again for ever.
    bool unreachable = address >= identity_map_limit();
    if ((error_code & PF_UNEXPECTED) != 0 || unreachable) {
        console_put_text("Unexpected page-fault:");
        console_put_text("\nError Code: ");
        console_put_hex(error_code);
        console_put_text("\nCR2: 0x");
        console_put_hex(address);
        console_put_text("\nRIP relative to _head: 0x");
        console_put_hex(frame->rip - reinterpret_cast<u64>(_head));
        console_put_text("\n");
        boot_fatal("Stopping.\n");
    }
    ident_map_range(address, address + PAGE_SIZE_2M);
}
