// The packer's checks of the kernel proper: what the unpacker needs to place it safely, and the sizes the
// image records for it.
#pragma once

#include <string>
#include <vector>

#include "arch/x86/boot/compressed/shared/boot_records.h"
#include "arch/x86/boot/compressed/shared/types.h"

struct kernel_check {
    image_size_block sizes;  // kernel_total_size, kernel_text_span and output_len when accepted
    std::string problem;     // one line naming the first problem; empty when the kernel is accepted
};

kernel_check check_kernel(const std::vector<u8>& elf);
