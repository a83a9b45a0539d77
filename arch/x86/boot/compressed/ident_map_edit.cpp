// Changes to an identity map after it is built: splitting a 2 MiB leaf to change one 4 KiB page, and giving
// a whole tree back.
#include "arch/x86/boot/compressed/ident_map.h"

#include "arch/x86/boot/compressed/paging_state.h"
#include "arch/x86/boot/compressed/phys_mem.h"
#include "arch/x86/boot/compressed/processor.h"

namespace {

u64* table_at(u64 entry) { return static_cast<u64*>(phys_ptr(entry & PTE_ADDRESS_MASK)); }

// The 2 MiB-level entry that maps address, or null when a level above it is absent or a 1 GiB leaf.
u64* pmd_entry_of(u64 address) {
    u64* table = table_at(ident_map.top_level_table);
    if (paging.pgtable_l5_enabled) {
        u64 entry = table[(address >> 48) & 511];
        if (!(entry & PTE_PRESENT))
            return nullptr;
        table = table_at(entry);
    }
    u64 p4d = table[(address >> 39) & 511];
    if (!(p4d & PTE_PRESENT))
        return nullptr;
    u64 pud = table_at(p4d)[(address >> 30) & 511];
    if (!(pud & PTE_PRESENT) || (pud & PTE_LARGE))
        return nullptr;
    return &table_at(pud)[(address >> 21) & 511];
}

bool points_to_table(u64 entry) { return (entry & PTE_PRESENT) && !(entry & PTE_LARGE); }

void free_pmd(const ident_map_request& r, u64 pmd) {
    u64* entries = table_at(pmd);
    for (int i = 0; i < PTES_PER_TABLE; ++i) {
        // Any of these bits marks an entry in use; without the large bit it names a 4 KiB table.
        if ((entries[i] & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL)) != 0 && !(entries[i] & PTE_LARGE))
            r.free_table(entries[i] & PTE_ADDRESS_MASK, r.alloc_context);
    }
    r.free_table(pmd & PTE_ADDRESS_MASK, r.alloc_context);
}

void free_pud(const ident_map_request& r, u64 pud) {
    u64* entries = table_at(pud);
    for (int i = 0; i < PTES_PER_TABLE; ++i)
        if (points_to_table(entries[i]))
            free_pmd(r, entries[i]);
    r.free_table(pud & PTE_ADDRESS_MASK, r.alloc_context);
}

// With 4-level paging p4d is a top-level slot standing for a one-entry P4D table.
void free_p4d_entries(const ident_map_request& r, const u64* p4d, u32 count) {
    for (u32 i = 0; i < count; ++i)
        if (p4d[i] & PTE_PRESENT)
            free_pud(r, p4d[i]);
}

}  // namespace

int ident_clear_page_bits(u64 address, u64 clear_mask) {
    // Touching the address first gets it mapped by the fault handler when it is not yet.
    const volatile u8* bytes = static_cast<const volatile u8*>(phys_ptr(address));
    for (int i = 0; i < 8; ++i)
        (void)bytes[i];

    u64* pmd_entry = pmd_entry_of(address);
    if (pmd_entry == nullptr || !(*pmd_entry & PTE_PRESENT))
        return ERR_INVALID;
    if (*pmd_entry & PTE_LARGE) {
        u64 table = ident_map.ident_request.alloc_table(ident_map.ident_request.alloc_context);
        if (table == 0)
            return ERR_NO_MEMORY;
        u64* pages_4k = table_at(table);
        u64 base = address & ~(PAGE_SIZE_2M - 1);
        for (int i = 0; i < PTES_PER_TABLE; ++i)
            pages_4k[i] = (base + u64(i) * PAGE_SIZE_4K) | (ident_map.ident_request.leaf_flags & ~PTE_LARGE);
        *pmd_entry = table | ident_map.ident_request.table_flags;
        write_cr3(ident_map.top_level_table);
    }
    table_at(*pmd_entry)[(address >> 12) & 511] &= ~clear_mask;
    write_cr3(ident_map.top_level_table);
    return 0;
}

int ident_split_page(u64 address) { return ident_clear_page_bits(address, 0); }

int ident_unmap_page(u64 address) { return ident_clear_page_bits(address, PTE_PRESENT); }

void ident_map_free(ident_map_request* request, u64 top) {
    const ident_map_request& r = *request;
    u64* slots = table_at(top);
    for (int i = 0; i < PTES_PER_TABLE; ++i) {
        if (!paging.pgtable_l5_enabled) {
            free_p4d_entries(r, &slots[i], 1);
        } else if (slots[i] & PTE_PRESENT) {
            free_p4d_entries(r, table_at(slots[i]), paging.ptrs_per_p4d);
            r.free_table(slots[i] & PTE_ADDRESS_MASK, r.alloc_context);
        }
    }
    r.free_table(top & PTE_ADDRESS_MASK, r.alloc_context);
}
