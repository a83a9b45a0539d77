#include "tools/image_builder/elf_file.h"

#include <cstring>

#include "tools/image_builder/image_error.h"
#include "tools/support/files.h"

namespace image_builder {
namespace {

constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint64_t SHF_ALLOC = 2;
constexpr uint16_t SHN_UNDEF = 0;

class reader {
  public:
    reader(const std::vector<uint8_t>& data, std::string what) : data_(data), what_(std::move(what)) {}

    uint64_t read(uint64_t offset, unsigned width) const {
        if (offset > data_.size() || width > data_.size() - offset)
            fail("truncated");
        uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i)
            value |= uint64_t{data_[offset + i]} << (8 * i);
        return value;
    }

    std::vector<uint8_t> bytes(uint64_t offset, uint64_t size) const {
        if (offset > data_.size() || size > data_.size() - offset)
            fail("a section runs past the end of the file");
        return {data_.begin() + static_cast<std::ptrdiff_t>(offset),
                data_.begin() + static_cast<std::ptrdiff_t>(offset + size)};
    }

    std::string text(uint64_t offset) const {
        std::string s;
        for (uint64_t i = offset;; ++i) {
            if (i >= data_.size())
                fail("a name runs past the end of the file");
            if (data_[i] == 0)
                return s;
            s.push_back(static_cast<char>(data_[i]));
        }
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw image_error(what_ + ": not a usable ELF file: " + why);
    }

  private:
    const std::vector<uint8_t>& data_;
    std::string what_;
};

struct section_header {
    uint64_t name, type, flags, address, offset, size, link;
};

}  // namespace

std::optional<uint64_t> elf_file::symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end())
        return std::nullopt;
    return it->second;
}

elf_file parse_elf(const std::vector<uint8_t>& data, const std::string& what) {
    reader r(data, what);
    if (data.size() < 16 || std::memcmp(data.data(),
                                        "\x7f"
                                        "ELF",
                                        4) != 0)
        r.fail("no ELF magic");
    const bool wide = data[4] == 2;
    if ((data[4] != 1 && data[4] != 2) || data[5] != 1)
        r.fail("not a little-endian ELF32 or ELF64 file");

    const unsigned word = wide ? 8 : 4;
    const uint64_t shoff = r.read(wide ? 0x28 : 0x20, word);
    const uint64_t shentsize = r.read(wide ? 0x3a : 0x2e, 2);
    const uint64_t shnum = r.read(wide ? 0x3c : 0x30, 2);
    const uint64_t shstrndx = r.read(wide ? 0x3e : 0x32, 2);
    if (shnum == 0 || shentsize < (wide ? 64u : 40u) || shstrndx >= shnum)
        r.fail("no usable section table");

    std::vector<section_header> headers;
    for (uint64_t i = 0; i < shnum; ++i) {
        const uint64_t at = shoff + i * shentsize;
        section_header h{};
        h.name = r.read(at, 4);
        h.type = r.read(at + 4, 4);
        h.flags = r.read(at + 8, word);
        h.address = r.read(at + 8 + word, word);
        h.offset = r.read(at + 8 + 2 * word, word);
        h.size = r.read(at + 8 + 3 * word, word);
        h.link = r.read(at + 8 + 4 * word, 4);
        headers.push_back(h);
    }
    const uint64_t names = headers[shstrndx].offset;

    elf_file file;
    for (const section_header& h : headers) {
        if (h.flags & SHF_ALLOC) {
            elf_section s;
            s.name = r.text(names + h.name);
            s.address = h.address;
            s.size = h.size;
            s.has_file_bytes = h.type != SHT_NOBITS;
            if (s.has_file_bytes)
                s.bytes = r.bytes(h.offset, h.size);
            file.allocated.push_back(std::move(s));
        }
        if (h.type == SHT_SYMTAB) {
            if (h.link >= headers.size())
                r.fail("symbol table without a string table");
            const uint64_t strings = headers[h.link].offset;
            const uint64_t entry = wide ? 24 : 16;
            for (uint64_t at = h.offset; at + entry <= h.offset + h.size; at += entry) {
                const uint64_t name = r.read(at, 4);
                const uint64_t value = r.read(wide ? at + 8 : at + 4, word);
                const uint64_t shndx = r.read(wide ? at + 6 : at + 14, 2);
                if (name == 0 || shndx == SHN_UNDEF)
                    continue;
                file.symbols.emplace(r.text(strings + name), value);
            }
        }
    }
    return file;
}

elf_file read_elf_file(const std::string& path) {
    const auto data = tools::read_file(path);
    if (!data)
        throw image_error(path + ": cannot be read");
    return parse_elf(*data, path);
}

}  // namespace image_builder
