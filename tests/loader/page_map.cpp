// The loader's identity map for the 64-bit entries: 2 MiB leaves, 4 or 5 levels, tables from a pool inside
// the loader (so they never lie where the image relocates to or in the low pages its paging switch borrows).
#include "tests/loader/loader.h"

namespace {

constexpr u32 POOL_PAGES = 64;
constexpr u64 TABLE_FLAGS = 0x007;  // present, writable, user
constexpr u64 LEAF_FLAGS = 0x083;   // present, writable, 2 MiB page
constexpr u64 ADDRESS_BITS = 0x000ffffffffff000ull;
constexpr u64 TWO_MIB = 0x200000;

alignas(4096) u64 table_pool[POOL_PAGES][512];
u32 pool_used;
u32 levels_in_use;
u64* top_table;

u64* new_table() {
    if (pool_used == POOL_PAGES)
        loader_refuse("identity map needs more than 64 tables");
    u64* table = table_pool[pool_used++];
    for (int i = 0; i < 512; ++i)
        table[i] = 0;
    return table;
}

void map_2mib(u64 address) {
    u64* table = top_table;
    for (u32 level = levels_in_use; level > 2; --level) {
        u64& entry = table[(address >> (12 + 9 * (level - 1))) & 511];
        if (!(entry & 1))
            entry = reinterpret_cast<u32>(new_table()) | TABLE_FLAGS;
        table = reinterpret_cast<u64*>(static_cast<u32>(entry & ADDRESS_BITS));
    }
    table[(address >> 21) & 511] = address | LEAF_FLAGS;
}

bool processor_has_la57() {
    u32 a, b, c, d;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0), "c"(0));
    if (a < 7)
        return false;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
    return c & (1u << 16);
}

}  // namespace

void map_reset(u32 levels) {
    if (levels == 5 && !processor_has_la57())
        loader_refuse("levels=5 needs a processor with LA57");
    pool_used = 0;
    levels_in_use = levels;
    top_table = new_table();
}

void map_range(u64 start, u64 end) {
    for (u64 address = start & ~(TWO_MIB - 1); address < end; address += TWO_MIB)
        map_2mib(address);
}

u32 map_top_table() { return reinterpret_cast<u32>(top_table); }
u32 map_levels() { return levels_in_use; }
