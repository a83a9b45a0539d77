// build_image: writes the boot image file from the linked protected-mode part and, when given, the linked
// real-mode setup.
//
//   build_image --protected-mode PART.elf [--realmode SETUP.elf] --output IMAGE [--figures FILE]
//
// --figures writes the layout figures (part sizes, inplace_size, CRC) as "name value" lines.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "tools/image_builder/image_error.h"
#include "tools/image_builder/linked_parts.h"
#include "tools/support/files.h"

namespace {

// Returns 2, which lets a caller tell a bad command line from a failed build, which ends with 1.
int usage() {
    std::fprintf(stderr,
                 "usage: build_image --protected-mode PART.elf [--realmode SETUP.elf] --output IMAGE "
                 "[--figures FILE]\n");
    return 2;
}

// Turns a false result into image_error, so a failed write reaches the same cleanup in main as a
// bad input file.
void write_file(const std::string& path, const void* data, size_t size) {
    if (!tools::write_file(path, data, size))
        throw image_builder::image_error(path + ": cannot be written");
}

}  // namespace

int main(int argc, char** argv) {
    std::string protected_mode, realmode, output, figures;
    for (int i = 1; i < argc; ++i) {
        // An option in last place has no value, so it matches no branch and ends in usage(). A
        // repeated option keeps its last value.
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--protected-mode") == 0 && has_value)
            protected_mode = argv[++i];
        else if (std::strcmp(argv[i], "--realmode") == 0 && has_value)
            realmode = argv[++i];
        else if (std::strcmp(argv[i], "--output") == 0 && has_value)
            output = argv[++i];
        else if (std::strcmp(argv[i], "--figures") == 0 && has_value)
            figures = argv[++i];
        else
            return usage();
    }
    if (protected_mode.empty() || output.empty())
        return usage();

    try {
        using namespace image_builder;
        // Both parts are read and the whole image is laid out in memory before anything is
        // written.
        const protected_mode_part pm = protected_mode_part_from_elf(read_elf_file(protected_mode));
        const realmode_setup setup =
            realmode.empty() ? realmode_setup{} : realmode_setup_from_elf(read_elf_file(realmode));
        const assembled_image image = assemble_image(pm, setup);
        write_file(output, image.bytes.data(), image.bytes.size());
        if (!figures.empty()) {
            const image_figures& f = image.figures;
            char text[256];
            // With every number at full width the text takes 163 characters, so it fits the buffer
            // and n is the exact length to write.
            const int n = std::snprintf(
                text, sizeof text,
                "realmode_size 0x%x\nprotected_mode_size 0x%x\npayload_length 0x%llx\n"
                "beyond_payload 0x%llx\ninplace_size 0x%x\ncrc 0x%08x\n",
                f.realmode_size, f.protected_mode_size, static_cast<unsigned long long>(pm.payload_length),
                static_cast<unsigned long long>(image.bytes.size() - pm.payload_length), f.inplace_size, f.crc);
            write_file(figures, text, static_cast<size_t>(n));
        }
    } catch (const image_builder::image_error& e) {
        std::fprintf(stderr, "build_image: %s\n", e.what());
        // The output goes even when it was written completely and only the figures failed, so a
        // failed run does not leave an image that looks finished. A file already at that path from
        // an earlier run is removed too.
        std::remove(output.c_str());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "build_image: not enough memory to lay out the image\n");
        std::remove(output.c_str());
        return 1;
    }
    return 0;
}
