// The real-mode setup's shared state: its copy of boot_params, the loaded real-mode part it was started from,
// and the bounds of its heap. Offsets are offsets in the setup segment.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/shared/setup_layout.h"

inline constexpr u16 OLD_CMDLINE_MAGIC = 0xa33f;
inline constexpr u16 OLD_CMDLINE_MAGIC_OFFSET = 0x20;
inline constexpr u16 OLD_CMDLINE_OFFSET_OFFSET = 0x22;
inline constexpr u16 OLD_CMDLINE_HIGH_SEGMENT = 0x9000;
inline constexpr u32 CMDLINE_ABOVE_REACH = 0x100000;  // a line at or above 1 MiB is not read in real mode

// The record handed to the 32-bit entry; it lies in the zeroed storage.
extern boot_params setup_boot_params;

// The first bytes of the loaded real-mode part as the loader left them (boot sector area and boot_header).
// The image resolves this to offset 0 of the setup segment.
extern "C" u8 setup_loaded_part[];

// The end of the zeroed storage (setup_bss_end): the heap starts here.
u32 setup_storage_end();

// Heap bounds: first offset beyond the heap and next free offset. Both are set to the end of the zeroed
// storage or beyond before the heap is used.
struct setup_heap_state {
    u32 setup_heap_limit;
    u32 setup_heap_next;
};
extern setup_heap_state setup_heap;
// Bytes left in the heap, as a signed number: negative or zero when there is none.
inline i32 setup_heap_free() { return static_cast<i32>(setup_heap.setup_heap_limit - setup_heap.setup_heap_next); }
// Aligns the next free offset to an even value; setup_heap_take does so first, then returns null when fewer
// than `bytes` are left.
void setup_heap_align();
void* setup_heap_take(u32 bytes);

extern "C" [[noreturn]] void setup_main();

// Steps of setup_main, apart for tests.
void copy_loaded_header();
void take_old_cmdline();
void announce_early_console();
void set_heap_bounds();
void query_keyboard_and_speedstep();
// The command-line address as the 16-bit finders take it; 0 when the line is absent or out of reach.
u32 setup_cmdline_address();
