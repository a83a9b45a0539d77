// Turns the two linked ELF files into the parts the image format is assembled from.
#pragma once

#include "tools/image_builder/elf_file.h"
#include "tools/image_builder/image_format.h"

namespace image_builder {

// The protected-mode link (protected_mode.ld.S): bytes up to the end of .data and the symbols the headers
// name. Refuses a link that lacks one of them.
protected_mode_part protected_mode_part_from_elf(const elf_file& elf);

// The real-mode setup, linked at offset 0 of the real-mode part: its file bytes at their offsets, its end
// in memory and the optional version_text symbol.
realmode_setup realmode_setup_from_elf(const elf_file& elf);

}  // namespace image_builder
