// The protected-mode part the image builder's unit tests and its fuzz target start from: heads, a 0x100-byte
// payload at 0x240, code, the info block, a 0x200-byte .data at 0x1000, and 0x30000 bytes of memory in all.
#pragma once

#include <cstring>

#include "tools/image_builder/image_format.h"

inline image_builder::protected_mode_part well_formed_part() {
    image_builder::protected_mode_part pm;
    pm.file_bytes.assign(0x1200, 0);
    pm.memory_size = 0x30000;
    pm.head64_start = 0x200;
    pm.payload_offset = 0x240;
    pm.payload_length = 0x100;
    pm.input_len = 0x100;
    pm.output_len = 0x1234;
    pm.kernel_total_size = 0x500000;
    pm.relocated_start = 0x340;
    pm.efi_image_entry = 0x400;
    pm.efi_image_entry32 = 0x410;
    pm.efi_handover32 = 0x600;
    pm.efi_handover64 = 0x800;
    pm.data_offset = 0x1000;
    pm.info_block_offset = 0xf00;
    std::memcpy(pm.file_bytes.data() + 0xf00, "QvRz", 4);
    return pm;
}
