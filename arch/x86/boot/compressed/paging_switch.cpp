#include "arch/x86/boot/compressed/paging_switch.h"

#include "arch/x86/boot/compressed/bios_data_area.h"
#include "arch/x86/boot/compressed/shared/boot_cmdline.h"
#include "arch/x86/boot/compressed/ident_map.h"
#include "arch/x86/boot/compressed/paging_trampoline.h"
#include "arch/x86/boot/compressed/phys_mem.h"
#include "arch/x86/boot/compressed/processor.h"
#include "arch/x86/boot/compressed/shared/string.h"

namespace {

u8 trampoline_save_area[TRAMPOLINE_AREA_SIZE];
boot_params sanitise_scratch;

constexpr u64 PAGE_MASK_4K = ~(PAGE_SIZE_4K - 1);
constexpr u64 NEW_TOP_ENTRY_FLAGS = 0x67;  // present, writable, user, accessed, dirty

bool firmware_is_uefi(const boot_params& bp) {
    const char* signature = bp.efi_boot_block.loader_signature;
    return boot::bytes_differ(signature, EFI_LOADER_SIGNATURE_32, 4) == 0 ||
           boot::bytes_differ(signature, EFI_LOADER_SIGNATURE_64, 4) == 0;
}

// The top of the conventional memory the area may use: below the EBDA and the firmware's reserved memory.
u64 low_memory_limit(const boot_params& bp) {
    // Under UEFI firmware the BIOS data area holds nothing to go by.
    if (firmware_is_uefi(bp))
        return TRAMPOLINE_AREA_CEILING;
    u64 limit = u64{phys_read<u16>(BDA_BASE_MEMORY_KIB)} << 10;
    if (limit < LOW_MEMORY_FLOOR || limit > TRAMPOLINE_AREA_CEILING)
        limit = TRAMPOLINE_AREA_CEILING;
    u64 ebda = u64{phys_read<u16>(BDA_EBDA_SEGMENT)} << 4;
    if (ebda > LOW_MEMORY_FLOOR && ebda < limit)
        limit = ebda;
    return limit & PAGE_MASK_4K;
}

// Without a command line at all the answer is -1, which keeps 4 levels as "no5lvl" does.
bool want_5_levels() {
    if (boot_cmdline_word_pos("no5lvl") != 0)
        return false;
    if (cpuid(0, 0).eax < 7)
        return false;
    return (cpuid(7, 0).ecx & CPUID_LEAF7_ECX_LA57) != 0;
}

void copy_trampoline(u64 area) {
    u64 code = area + TRAMPOLINE_CODE_PAGE;
    boot::memcpy(phys_ptr(code), trampoline_block, TRAMPOLINE_BLOCK_SIZE);
    u16 fixup;
    __builtin_memcpy(&fixup, trampoline_block + TRAMPOLINE_FIXUP_WORD, sizeof(fixup));
    phys_write<u32>(code + fixup, phys_read<u32>(code + fixup) + static_cast<u32>(code));
}

}  // namespace

u64 place_trampoline_area() {
    const boot_params& bp = *active_boot_params;
    u64 limit = low_memory_limit(bp);

    // The count is a loader's byte; the array holds no more than E820_MAX_RANGES entries.
    int count = bp.e820_count > E820_MAX_RANGES ? E820_MAX_RANGES : bp.e820_count;
    for (int i = count - 1; i >= 0; --i) {
        const e820_range& range = bp.e820_ranges[i];
        if (range.range_base >= limit || range.range_kind != E820_KIND_USABLE)
            continue;
        u64 top = range.range_base + range.range_length;
        u64 candidate = (top < limit ? top : limit) & PAGE_MASK_4K;
        if (candidate - TRAMPOLINE_AREA_SIZE < range.range_base)
            continue;
        if (candidate - TRAMPOLINE_AREA_SIZE <= limit)
            limit = candidate;
        break;
    }
    return limit - TRAMPOLINE_AREA_SIZE;
}

void switch_paging_levels(boot_params* bp, u64 spare_page) {
    if (bp->uncleared_flag != 0)
        sanitize_boot_params(*bp, sanitise_scratch);
    active_boot_params = bp;

    bool want5 = want_5_levels();
    if (want5) {
        paging.pgtable_l5_enabled = 1;
        paging.pgdir_shift = 48;
        paging.ptrs_per_p4d = 512;
    }
    bool have5 = (read_cr4() & CR4_LA57) != 0;
    if (want5 == have5)
        return;

    u64 area = place_trampoline_area();
    paging.trampoline_32bit = area;

    // The area is borrowed: whatever lies there is saved and put back after the switch.
    boot::memcpy(trampoline_save_area, phys_ptr(area), TRAMPOLINE_AREA_SIZE);
    boot::memset(phys_ptr(area), 0, TRAMPOLINE_AREA_SIZE);
    copy_trampoline(area);

    u64 new_top = area + TRAMPOLINE_TABLE_PAGE;
    u64 cr3 = read_cr3();
    if (want5) {
        // The current top-level table becomes the only P4D table.
        phys_write<u64>(new_top, cr3 | NEW_TOP_ENTRY_FLAGS);
    } else {
        // The one P4D table under the current top level is the 4-level top table.
        u64 p4d = phys_read<u64>(cr3 & PTE_ADDRESS_MASK) & PTE_ADDRESS_MASK;
        boot::memcpy(phys_ptr(new_top), phys_ptr(p4d), PAGE_SIZE_4K);
    }

    call_paging_trampoline(area + TRAMPOLINE_CODE_PAGE, new_top);

    boot::memcpy(phys_ptr(spare_page), phys_ptr(new_top), PAGE_SIZE_4K);
    write_cr3(spare_page);
    boot::memcpy(phys_ptr(area), trampoline_save_area, TRAMPOLINE_AREA_SIZE);
}
