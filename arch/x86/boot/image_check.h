// What the setup checks before it leaves real mode, while it can still tell someone: that the loader put the
// whole protected-mode part in memory, and that the memory map has RAM wherever the 32-bit head and the
// decompressor are about to write. Either failure stops the boot with a message instead of a silent fault.
#pragma once

#include "arch/x86/boot/compressed/shared/boot_records.h"

// The BIOS's extended-memory copy (int 15h AH 87h) takes a table of six descriptors; the source and the
// destination are the third and fourth.
struct [[gnu::packed]] bios_copy_descriptor {
    u16 limit;
    u16 base_low;
    u8 base_mid;
    u8 access;
    u8 limit_high_flags;
    u8 base_high;
};
static_assert(sizeof(bios_copy_descriptor) == 8);

struct [[gnu::packed]] bios_copy_table {
    bios_copy_descriptor slot[6];
};
static_assert(sizeof(bios_copy_table) == 48);
inline constexpr int BIOS_COPY_SOURCE = 2;
inline constexpr int BIOS_COPY_DESTINATION = 3;

// The table and the buffer the copy fills; in the zeroed storage, so tests' BIOS can find them.
struct high_copy_buffers {
    bios_copy_table high_copy_table;
    u32 high_copy_word;
};
extern high_copy_buffers setup_high_copy;

// The first address of [start, end) that no usable range of the setup's memory map holds, or end when every
// byte is held. Without an e820 map the E801 and 88h sizes stand for one range from 1 MiB; with neither,
// nothing is known and end is the answer.
u64 first_address_without_ram(u64 start, u64 end);

// Stop with "Boot image is truncated..." when the load marker that ends the protected-mode part's file bytes
// is not where the header says the part ends. A BIOS that cannot copy from extended memory leaves the
// question open and the boot goes on.
void check_image_loaded_whole();

// Stop, naming the range, when RAM is missing where the moved image will lie: from the relocation target
// the 32-bit head computes to that plus inplace_size.
void check_memory_for_image();
