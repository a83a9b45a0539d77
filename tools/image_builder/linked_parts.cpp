/*
 * Fills protected_mode_part and realmode_setup from parsed ELF files. For the protected-mode part,
 * the sizes are bounded first, then the sections are copied into one flat buffer, and only then
 * are the image_sizes values read out of that buffer. The setup keeps its sections as separate
 * pieces. Missing names and ranges that would break the copying throw here; the relations between
 * the offsets are left to assemble_image.
 */
#include "tools/image_builder/linked_parts.h"

#include <algorithm>
#include <cstring>

#include "arch/x86/boot/compressed/shared/boot_records.h"
#include "arch/x86/boot/compressed/image_info.h"
#include "tools/image_builder/image_error.h"
#include "tools/support/text_and_numbers.h"

namespace image_builder {
namespace {

using tools::hex;

uint64_t required(const elf_file& elf, const char* name) {
    auto value = elf.symbol(name);
    if (!value)
        throw image_error(std::string("protected-mode link: no symbol ") + name);
    return *value;
}

// The reference points into elf, so it is valid only as long as elf is. With duplicate names the
// first section wins.
const elf_section& section(const elf_file& elf, const char* name) {
    for (const elf_section& s : elf.allocated)
        if (s.name == name)
            return s;
    throw image_error(std::string("protected-mode link: no section ") + name);
}

// True when [at, at + size) lies inside the first `end` bytes; written so that no sum can wrap.
bool inside(uint64_t at, uint64_t size, uint64_t end) { return at <= end && size <= end - at; }

}  // namespace

protected_mode_part protected_mode_part_from_elf(const elf_file& elf) {
    protected_mode_part pm;
    if (required(elf, "_head") != 0)
        throw image_error("protected-mode link: _head must be at address 0");
    const uint64_t file_end = required(elf, "zero_init_start");
    pm.memory_size = required(elf, "image_end");
    // The file bytes lie inside the part's memory, which SizeOfImage bounds: a link beyond either is broken,
    // and is refused before a buffer of its size is allocated.
    if (pm.memory_size > MAX_PROTECTED_MODE_MEMORY)
        throw image_error("protected-mode link: image_end " + hex(pm.memory_size) + " lies beyond " +
                          hex(MAX_PROTECTED_MODE_MEMORY) + ", the most the 32-bit SizeOfImage leaves for the part");
    if (file_end > pm.memory_size)
        throw image_error("protected-mode link: zero_init_start " + hex(file_end) + " lies beyond image_end " +
                          hex(pm.memory_size));
    // Gaps between sections keep this zero fill. As _head is at address 0, a section's address is
    // also its index here.
    pm.file_bytes.assign(file_end, 0);
    for (const elf_section& s : elf.allocated) {
        if (!s.has_file_bytes || s.size == 0)
            continue;
        // Only the size is tested against the buffer, while the copy goes by s.bytes, so the two
        // must agree in length.
        if (!inside(s.address, s.size, file_end))
            throw image_error("protected-mode link: section " + s.name + " has file bytes beyond .data");
        std::copy(s.bytes.begin(), s.bytes.end(), pm.file_bytes.begin() + static_cast<std::ptrdiff_t>(s.address));
    }

    pm.head64_start = required(elf, "head64_start");
    pm.payload_offset = required(elf, "input_data");
    // A payload_end below input_data wraps to a huge length, which check_protected_mode_part
    // refuses because it exceeds the room before .data.
    pm.payload_length = required(elf, "payload_end") - pm.payload_offset;
    pm.relocated_start = required(elf, "relocated_start");
    pm.data_offset = section(elf, ".data").address;
    pm.efi_image_entry = required(elf, "efi_image_entry");
    pm.efi_image_entry32 = required(elf, "efi_image_entry32");
    pm.efi_handover32 = required(elf, "efi_handover32");
    pm.efi_handover64 = required(elf, "efi_handover64");
    pm.info_block_offset = required(elf, "image_info_block");
    if (!inside(pm.info_block_offset, sizeof(image_info_record), file_end))
        throw image_error("protected-mode link: image_info_block lies outside the file bytes");

    // Must come after the section copy, since the block is read from file_bytes. The memcpy avoids
    // any demand on its alignment.
    const uint64_t sizes_at = required(elf, "image_sizes");
    if (!inside(sizes_at, sizeof(image_size_block), file_end))
        throw image_error("protected-mode link: image_sizes lies outside the file bytes");
    image_size_block sizes;
    std::memcpy(&sizes, pm.file_bytes.data() + sizes_at, sizeof sizes);
    pm.kernel_total_size = sizes.kernel_total_size;
    pm.input_len = sizes.input_len;
    pm.output_len = sizes.output_len;
    return pm;
}

realmode_setup realmode_setup_from_elf(const elf_file& elf) {
    realmode_setup setup;
    for (const elf_section& s : elf.allocated) {
        // Testing the address first keeps the subtraction from wrapping, and together the tests
        // make the 32-bit sum below exact. The tighter segment limit is applied later, by
        // realmode_part_size.
        if (s.address > UINT32_MAX || s.size > UINT32_MAX - s.address)
            throw image_error("real-mode setup: section " + s.name + " lies outside its segment");
        // Taken before the file-bytes test so that zero-initialised sections count as well.
        // Without allocated sections it stays 0.
        setup.memory_end = std::max<uint32_t>(setup.memory_end, static_cast<uint32_t>(s.address + s.size));
        if (s.has_file_bytes && s.size != 0)
            setup.pieces.emplace_back(static_cast<uint32_t>(s.address), s.bytes);
    }
    if (auto text = elf.symbol("version_text")) {
        if (*text > UINT32_MAX)
            throw image_error("real-mode setup: version_text lies outside its segment");
        setup.version_text = static_cast<uint32_t>(*text);
    }
    return setup;
}

}  // namespace image_builder
