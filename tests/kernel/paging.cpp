/*
 * Answers whether an address can be read by walking the live page tables down from CR3.
 * look_up_page resolves one address to its leaf, and range_mapped crosses a range by calling it
 * once per leaf. Nothing is cached, so a call sees the tables as they stand.
 */
#include "tests/kernel/paging.h"

#include "tests/kernel/cpu.h"

namespace {

constexpr u64 ENTRY_PRESENT = 1u << 0;
constexpr u64 ENTRY_WRITABLE = 1u << 1;
constexpr u64 ENTRY_LARGE = 1u << 7;
constexpr u64 ADDRESS_BITS = 0x000ffffffffff000ull;
constexpr u64 PAGE_SIZE = 0x1000;

// A non-canonical address is never mapped, whatever the tables hold.
bool canonical(u64 address, int levels) {
    int bits = 12 + 9 * levels;
    // Copies the top translated bit upwards: with 4 levels bits is 48, so bits 63 to 48 must equal
    // bit 47.
    i64 extended = static_cast<i64>(address << (64 - bits)) >> (64 - bits);
    return static_cast<u64>(extended) == address;
}

}  // namespace

int paging_levels() { return (read_cr4() & CR4_LA57) ? 5 : 4; }

page_lookup look_up_page(u64 address) {
    int levels = paging_levels();
    if (!canonical(address, levels))
        return {false, 0, false};
    u64 table = read_cr3() & ADDRESS_BITS;
    bool writable = true;
    for (int level = levels; level >= 1; --level) {
        int shift = 12 + 9 * (level - 1);
        u64 entry = reinterpret_cast<const volatile u64*>(table)[(address >> shift) & 511];
        if (!(entry & ENTRY_PRESENT))
            return {false, 0, false};
        writable = writable && (entry & ENTRY_WRITABLE);
        bool leaf = level == 1 || ((level == 2 || level == 3) && (entry & ENTRY_LARGE));
        if (leaf)
            return {true, u64{1} << shift, writable};
        table = entry & ADDRESS_BITS;
    }
    return {false, 0, false};
}

bool range_mapped(u64 address, u64 length) {
    if (length == 0 || address + length < address)
        return false;
    u64 last = address + length - 1;
    u64 page = address & ~(PAGE_SIZE - 1);
    while (true) {
        page_lookup found = look_up_page(page);
        if (!found.mapped)
            return false;
        // Rounds down to the leaf's start first, as a range may begin inside a large page:
        // 0x2ff000 in a 2 MiB leaf moves on to 0x400000. The sum wraps to 0 after the last leaf.
        u64 next = (page & ~(found.leaf_size - 1)) + found.leaf_size;
        if (next == 0 || next > last)
            return true;
        page = next;
    }
}
