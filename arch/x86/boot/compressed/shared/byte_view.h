// A run of bytes in memory as one value: where it starts and how many bytes it holds. The size is unsigned,
// so a view never has a negative length to guard against.
#pragma once

#include "arch/x86/boot/compressed/shared/types.h"

struct byte_view {
    u8* data;
    u64 size;
};
