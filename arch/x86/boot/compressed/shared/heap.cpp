/*
 * Hands out memory by moving boot_heap_next upwards and takes it back by counting: boot_heap_live
 * rises with each successful allocation, so each one needs exactly one release. The fatal stop
 * prints through boot_warning before it halts.
 */
#include "arch/x86/boot/compressed/shared/heap.h"

#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/cpu.h"

alignas(8) u8 boot_heap_area[BOOT_HEAP_SIZE];
boot_heap_state boot_heap;

void boot_heap_setup() {
    boot_heap.boot_heap_base = reinterpret_cast<uintptr_t>(boot_heap_area);
    boot_heap.boot_heap_limit = boot_heap.boot_heap_base + BOOT_HEAP_SIZE;
}

void* boot_heap_alloc(i32 size) {
    if (size < 0)
        return nullptr;
    uintptr_t start = boot_heap.boot_heap_next != 0 ? boot_heap.boot_heap_next : boot_heap.boot_heap_base;
    // Rounds up to a multiple of 8: 0x1001 becomes 0x1008, and 0x1008 stays.
    start = (start + 7) & ~uintptr_t{7};
    boot_heap.boot_heap_next = start + static_cast<uintptr_t>(size);
    // Reaching the limit counts as full, so a fresh heap grants at most 0x3fffff bytes.
    if (boot_heap.boot_heap_limit != 0 && boot_heap.boot_heap_next >= boot_heap.boot_heap_limit)
        return nullptr;
    ++boot_heap.boot_heap_live;
    return reinterpret_cast<void*>(start);
}

void boot_heap_release(void*) {
    if (--boot_heap.boot_heap_live == 0)
        boot_heap.boot_heap_next = boot_heap.boot_heap_base;
}

void boot_warning(const char* message) {
    console_put_text("\n\n");
    console_put_text(message);
    console_put_text("\n\n");
}

void boot_fatal(const char* message) {
    boot_warning(message);
    console_put_text(" -- System halted");
    cpu_halt_forever();
}
