// Fuzz target: boot_params and low memory as a loader and the firmware might leave them. The setup_data walk
// must end (a loop included) without reading past the identity map's reach; the RSDP search must answer the
// loader's value, a table a firmware record names, or a valid RSDP the BIOS scan found, and read nothing out
// of reach either; sanitising must keep exactly the kept ranges and be idempotent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "arch/x86/boot/compressed/bios_data_area.h"
#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/firmware_tables.h"
#include "arch/x86/boot/compressed/paging_state.h"
#include "arch/x86/boot/compressed/phys_mem.h"
#include "arch/x86/boot/compressed/setup_data_chain.h"
#include "tests/support/fuzz_input.h"
#include "tests/support/halt_catcher.h"
#include "tests/support/paging_levels.h"

namespace {

// Physical memory: the first 1 MiB + 64 KiB are backed by the input; any other reachable address reads as
// zero, as untouched RAM would. A walk across the address space ends in the image when the identity map's
// pool runs out; here a bounded number of such reads stands for that end, so each run stays short.
constexpr u64 LOW_MEMORY = 0x110000;
constexpr u64 FAR_READS = 4096;
std::vector<u8> low_memory(LOW_MEMORY + 64);
alignas(16) u8 zero_page[64];
u64 far_reads;

}  // namespace

void* phys_ptr(u64 address) {
    check(address < identity_map_limit());
    if (address < LOW_MEMORY)
        return low_memory.data() + address;
    if (++far_reads > FAR_READS)
        throw boot_halted{};
    std::memset(zero_page, 0, sizeof zero_page);
    return zero_page;
}
u64 phys_address(const void* p) { return reinterpret_cast<u64>(p); }

namespace {

bool valid_rsdp(u64 at) {
    if (at + 36 > LOW_MEMORY || at % RSDP_ALIGNMENT != 0 || std::memcmp(&low_memory[at], RSDP_SIGNATURE, 8) != 0)
        return false;
    u8 sum = 0;
    for (int i = 0; i < 20; ++i)
        sum = static_cast<u8>(sum + low_memory[at + i]);
    return sum == 0;
}

void check_sanitising(const boot_params& original) {
    static boot_params bp, scratch, again;
    bp = original;
    sanitize_boot_params(bp, scratch);
    std::vector<bool> kept(sizeof(boot_params));
    for (const boot_params_keep_range& keep : boot_params_keep_list)
        for (u32 i = 0; i < keep.keep_length; ++i)
            kept[keep.keep_offset + i] = true;
    auto* before = reinterpret_cast<const u8*>(&original);
    auto* after = reinterpret_cast<const u8*>(&bp);
    for (size_t i = 0; i < sizeof(boot_params); ++i)
        check(after[i] == (kept[i] ? before[i] : 0));
    again = bp;
    sanitize_boot_params(again, scratch);
    check(std::memcmp(&again, &bp, sizeof bp) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_input in{data, size};
    static std::vector<std::pair<u32, u32>> written;  // cleared again at the next run, not the whole MiB
    for (auto [at, length] : written)
        std::memset(&low_memory[at], 0, length);
    written.clear();
    far_reads = 0;

    static boot_params bp;
    bp = {};
    const u8 flags = in.take<u8>();
    paging = paging_at_levels(flags & 1 ? 5 : 4);
    const char* signatures[] = {"EL64", "EL32", "NONE", "EL64"};
    std::memcpy(bp.efi_boot_block.loader_signature, signatures[(flags >> 1) & 3], 4);
    bp.hdr.setup_data_head = in.take<u64>();
    if (flags & 8)
        bp.rsdp_address = in.take<u64>();
    u64 system_table = in.take<u64>();
    bp.efi_boot_block.system_table_lo = static_cast<u32>(system_table);
    bp.efi_boot_block.system_table_hi = static_cast<u32>(system_table >> 32);
    // The rest: pieces of low memory, each an address, a length and its bytes.
    while (in.size > 4) {
        u32 at = in.take<u32>() % LOW_MEMORY;
        u32 length = in.take<u8>();
        written.push_back({at, length < LOW_MEMORY - at ? length : static_cast<u32>(LOW_MEMORY - at)});
        for (u32 i = 0; i < length && in.size > 0 && at + i < LOW_MEMORY; ++i)
            low_memory[at + i] = in.take<u8>();
    }
    active_boot_params = &bp;

    // The walk: every node it hands out is reachable, and it ends.
    u64 visits = 0;
    try {
        u64 stopped = walk_setup_data_chain(bp.hdr.setup_data_head, [&visits](u64 node) {
            check(node != 0 && node < identity_map_limit() - sizeof(setup_data));
            check(++visits < 100000);
            return true;
        });
        check(stopped == 0 || stopped >= identity_map_limit() - sizeof(setup_data));
    } catch (const boot_halted&) {}

    far_reads = 0;
    try {
        u64 rsdp = find_rsdp_address();
        if (bp.rsdp_address != 0)
            check(rsdp == bp.rsdp_address);
        else if ((flags >> 1 & 3) == 2)
            check(rsdp == 0 || valid_rsdp(rsdp));
    } catch (const boot_halted&) {}

    check_sanitising(bp);
    active_boot_params = nullptr;
    return 0;
}
