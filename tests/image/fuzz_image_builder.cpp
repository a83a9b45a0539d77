// Fuzz target: the image builder on a damaged linked part, in process. The input is read as an ELF file and
// offered twice: as the protected-mode part (on its own), and as the real-mode setup in front of a fixed
// well-formed protected-mode part. Each either stops with the builder's one error (image_error, a message) or
// gives an image whose CRC checks and whose protected-mode part follows the real-mode part byte for byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/image_builder/elf_file.h"
#include "tools/image_builder/image_error.h"
#include "tools/image_builder/image_format.h"
#include "tools/image_builder/linked_parts.h"
#include "tests/image/well_formed_part.h"

namespace {

using namespace image_builder;

// Parts laid out larger than this are left out: building them only costs memory.
constexpr uint64_t LARGEST_PART = 1 << 24;

void check(const assembled_image& image, const protected_mode_part& pm) {
    const image_figures& f = image.figures;
    if (image.bytes.size() != uint64_t{f.realmode_size} + f.protected_mode_size ||
        f.protected_mode_size != pm.file_bytes.size() || image_crc(image.bytes.data(), image.bytes.size()) != 0 ||
        !std::equal(pm.file_bytes.begin(), pm.file_bytes.end() - CRC_TRAILER_SIZE,
                    image.bytes.begin() + f.realmode_size))
        std::abort();
}

template <class Build>
void build_or_refuse(Build build) {
    try {
        build();
    } catch (const image_error& e) {
        if (e.what()[0] == '\0')
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    build_or_refuse([&] {
        const elf_file elf = parse_elf(file, "input");
        const auto file_end = elf.symbol("zero_init_start");
        if (!file_end || *file_end <= LARGEST_PART) {
            build_or_refuse([&] {
                const protected_mode_part pm = protected_mode_part_from_elf(elf);
                check(assemble_image(pm, {}), pm);
            });
        }
        const protected_mode_part pm = well_formed_part();
        check(assemble_image(pm, realmode_setup_from_elf(elf)), pm);
    });
    return 0;
}
