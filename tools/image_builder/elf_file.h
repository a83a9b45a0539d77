// Just enough of an ELF reader for the image builder: the allocated sections of a linked file (32- or
// 64-bit, little-endian) with their bytes, and its symbol table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace image_builder {

struct elf_section {
    std::string name;
    uint64_t address = 0;
    uint64_t size = 0;
    bool has_file_bytes = false;  // false for zero-initialised (NOBITS) sections
    std::vector<uint8_t> bytes;   // the section's contents when it has file bytes
};

struct elf_file {
    std::vector<elf_section> allocated;       // sections that occupy memory, in file order
    std::map<std::string, uint64_t> symbols;  // defined symbols by name

    std::optional<uint64_t> symbol(const std::string& name) const;
};

// Reads a linked ELF file; throws image_error with the file's name on anything malformed.
elf_file read_elf_file(const std::string& path);
elf_file parse_elf(const std::vector<uint8_t>& data, const std::string& what);

}  // namespace image_builder
