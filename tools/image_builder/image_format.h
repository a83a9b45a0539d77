// Assembles the boot image file: the real-mode part (MZ/PE32+ headers, boot_header, setup code, .compat
// record, setup data) and the protected-mode part (heads, payload, code, read-only data, .data), ended by
// the CRC-32 trailer. Every layout-derived header value is computed here from the two linked parts, and a
// layout that breaks one of the format's fixed relations is refused with a message that names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch/x86/boot/compressed/shared/image_constants.h"
#include "arch/x86/boot/compressed/shared/page_sizes.h"
#include "arch/x86/boot/compressed/shared/setup_layout.h"

namespace image_builder {

// Real-mode part: the places of setup_layout.h, counted in sectors by the header.
inline constexpr uint32_t SECTOR_SIZE = 512;
inline constexpr uint32_t MAX_SETUP_SECTORS = 0xff;
// The smallest real-mode part: its fixed areas up to the setup's data, in whole sections.
inline constexpr uint64_t MIN_REALMODE_PART_SIZE =
    (SETUP_DATA_OFFSET + PE_SECTION_ALIGNMENT - 1) / PE_SECTION_ALIGNMENT * PE_SECTION_ALIGNMENT;
// SizeOfImage, a 32-bit field, covers the real-mode part and the protected-mode part's memory: no part can
// span more than what is left beside the smallest real-mode part.
inline constexpr uint64_t MAX_PROTECTED_MODE_MEMORY = UINT32_MAX - MIN_REALMODE_PART_SIZE;

// The protected-mode part as linked (at address 0, so every address is an offset from _head).
struct protected_mode_part {
    std::vector<uint8_t> file_bytes;  // from _head to the end of .data; the last 4 bytes take the CRC
    uint64_t memory_size = 0;         // image_memory_size: to the end of the spare page
    uint64_t head64_start = 0;
    uint64_t payload_offset = 0;
    uint64_t payload_length = 0;
    uint64_t relocated_start = 0;
    uint64_t data_offset = 0;  // start of .data
    uint64_t efi_image_entry = 0;
    uint64_t efi_image_entry32 = 0;
    uint64_t efi_handover32 = 0;
    uint64_t efi_handover64 = 0;
    uint64_t info_block_offset = 0;
    // From the image's image_size_block, as the payload packer filled it.
    uint64_t kernel_total_size = 0;
    uint32_t input_len = 0;
    uint32_t output_len = 0;
};

// The real-mode setup as linked at offset 0 of the real-mode part; empty when the image has none.
struct realmode_setup {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pieces;  // file bytes at their offsets
    uint32_t memory_end = 0;               // end of the setup in memory, zero-initialised data included
    std::optional<uint32_t> version_text;  // offset of the version text
};

// Figures of one assembled image, for the build log and the tests.
struct image_figures {
    uint32_t realmode_size = 0;
    uint32_t protected_mode_size = 0;
    uint32_t inplace_size = 0;
    uint32_t crc = 0;
};

struct assembled_image {
    std::vector<uint8_t> bytes;
    image_figures figures;
};

assembled_image assemble_image(const protected_mode_part& pm, const realmode_setup& setup);

// The bytes to reserve from the relocation target: the decoded kernel below the moved image, never under
// it, and the moved image at least its own zero-initialised size above the relocation target.
uint64_t choose_inplace_size(const protected_mode_part& pm);

// CRC-32 with the reflected polynomial 0xedb88320, no final inversion; start with 0xffffffff.
uint32_t image_crc(const uint8_t* data, size_t length, uint32_t crc = 0xffffffff);

}  // namespace image_builder
