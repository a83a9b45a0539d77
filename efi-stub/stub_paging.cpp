#include "efi-stub/stub_paging.h"

#include "arch/x86/boot/compressed/paging_trampoline.h"
#include "arch/x86/boot/compressed/processor.h"
#include "arch/x86/boot/compressed/shared/string.h"
#include "efi-stub/firmware_call.h"
#include "efi-stub/kernel_placement.h"
#include "efi-stub/stub_options.h"
#include "efi-stub/stub_pages.h"
#include "efi-stub/stub_processor.h"
#include "efi-stub/stub_state.h"

namespace {

constexpr u64 BELOW_4G = 0xFFFFFFFF;
constexpr u64 PAGE = 0x1000;
constexpr u8 CODE_PADDING = 0x90;
constexpr u64 NEW_TOP_ENTRY_FLAGS = 0x67;  // present, writable, user, accessed, dirty
constexpr u64 TABLE_ADDRESS_BITS = 0x000FFFFFFFFFF000;
constexpr u16 NULL_SELECTOR = 0;

// Null, then 32-bit and 64-bit code at the selectors the trampoline switches through (0x08, 0x10).
alignas(8) constexpr u64 stub_switch_gdt[3] = {0, 0x00CF9B000000FFFF, 0x00AF9B000000FFFF};

bool processor_has_la57() {
    if (cpuid(0, 0).eax < 7)
        return false;
    return (cpuid(7, 0).ecx & CPUID_LEAF7_ECX_LA57) != 0;
}

}  // namespace

efi_status efi_setup_5level_paging() {
    if (!firmware_is_64bit || !processor_has_la57())
        return EFI_SUCCESS;
    u64 area = 0;
    efi_status status = alloc_pages_below(2 * PAGE, &area, BELOW_4G);
    if (efi_error(status))
        return status;

    auto* code = reinterpret_cast<u8*>(area);
    boot::memcpy(code, trampoline_block, TRAMPOLINE_CODE_SIZE);
    boot::memset(code + TRAMPOLINE_CODE_SIZE, CODE_PADDING, PAGE - TRAMPOLINE_CODE_SIZE);
    u32 far_jump;
    __builtin_memcpy(&far_jump, code + TRAMPOLINE_FIXUP_FIELD, sizeof far_jump);
    far_jump += u32(area);
    __builtin_memcpy(code + TRAMPOLINE_FIXUP_FIELD, &far_jump, sizeof far_jump);
    stub_state.paging_trampoline_copy = area;

    make_range_executable(area, PAGE);
    return EFI_SUCCESS;
}

void switch_stub_paging() {
    bool have5 = (read_cr4() & CR4_LA57) != 0;
    bool want5 = stub_options.refuse_5level == 0;
    if (want5 == have5 || stub_state.paging_trampoline_copy == 0)
        return;

    disable_interrupts();
    auto* table = reinterpret_cast<u64*>(stub_state.paging_trampoline_copy + PAGE);
    u64 top;
    if (!have5) {
        // The current top-level table becomes the only entry of a new fifth level.
        boot::memset(table, 0, PAGE);
        table[0] = (read_cr3() & TABLE_ADDRESS_BITS) | NEW_TOP_ENTRY_FLAGS;
        top = reinterpret_cast<u64>(table);
    } else {
        // The table under entry 0 becomes the top level; the trampoline can load only an address below 4 GiB.
        top = reinterpret_cast<const u64*>(read_cr3() & TABLE_ADDRESS_BITS)[0] & TABLE_ADDRESS_BITS;
        if (top > BELOW_4G) {
            boot::memcpy(table, reinterpret_cast<const void*>(top), PAGE);
            top = reinterpret_cast<u64>(table);
        }
    }

    load_gdt({sizeof stub_switch_gdt - 1, reinterpret_cast<u64>(stub_switch_gdt)});
    // The firmware's data selectors may lie beyond the new table's limit.
    load_data_segments(NULL_SELECTOR);
    call_paging_trampoline(stub_state.paging_trampoline_copy, top);
}
