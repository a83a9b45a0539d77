// The boot heap: a bump allocator over a fixed 4 MiB area; and the warning printer and fatal stop.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

inline constexpr u64 BOOT_HEAP_SIZE = 0x400000;

extern u8 boot_heap_area[BOOT_HEAP_SIZE];

// The allocator's position; all zero before set-up, so a test starts over with boot_heap = {}.
struct boot_heap_state {
    uintptr_t boot_heap_base;   // 0: not set up
    uintptr_t boot_heap_limit;  // 0: no bound
    uintptr_t boot_heap_next;   // 0: start at boot_heap_base
    i32 boot_heap_live;
};
extern boot_heap_state boot_heap;

// Points the heap at boot_heap_area, bounded by its size.
void boot_heap_setup();

// 8-byte aligned memory, or null for a negative size or when the area is used up. A failed request leaves
// the heap stuck: every later one fails too until the last live allocation is released.
void* boot_heap_alloc(i32 size);
// Ends one live allocation; the whole heap is reclaimed when none is left. The pointer is not looked at.
void boot_heap_release(void* p);

// Prints the message between blank lines on the early console.
void boot_warning(const char* message);
// Prints as boot_warning does, then " -- System halted", and halts for good.
[[noreturn]] void boot_fatal(const char* message);
