// Small synthetic ELF64 files for placement and packer tests: a header, a program-header table and segment
// bytes with a pattern that differs at every file offset, so a misplaced byte shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace elf_image {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t PT_LOAD = 1;
constexpr std::uint32_t PT_NOTE = 4;
constexpr std::uint32_t PT_GNU_STACK = 0x6474e551;
constexpr std::uint32_t PF_X = 1;
constexpr std::uint32_t PF_W = 2;
constexpr std::uint32_t PF_R = 4;
constexpr std::uint64_t BASE = 0x1000000;
constexpr std::uint64_t MIB2 = 0x200000;

struct segment {
    std::uint32_t type = PT_LOAD;
    std::uint32_t flags = PF_R | PF_X;
    std::uint64_t offset = 0;
    std::uint64_t paddr = BASE;
    std::uint64_t filesz = 0;
    std::uint64_t memsz = 0;  // 0: same as filesz
    std::uint64_t align = MIB2;
};

struct spec {
    std::uint64_t entry = BASE;
    std::vector<segment> segments;
    std::uint64_t phoff = 64;
    std::uint16_t phnum_override = 0xffff;  // 0xffff: the number of segments
    std::uint8_t elf_class = 2;             // ELFCLASS64
    std::uint8_t data = 1;                  // little-endian
    std::uint16_t type = 2;                 // ET_EXEC
    std::uint64_t file_size = 0;            // 0: up to the end of the last segment or table
    bool magic = true;
};

// The byte the pattern puts at a file offset.
inline std::uint8_t pattern(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset * 131 + (offset >> 8) * 7 + 1) & 0xff);
}

inline void put(bytes& b, std::uint64_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i)
        b.at(at + static_cast<std::uint64_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

inline bytes build(const spec& s) {
    std::uint64_t size = s.phoff + 56 * s.segments.size();
    size = size < 64 ? 64 : size;
    for (const auto& seg : s.segments)
        if (seg.offset + seg.filesz > size)
            size = seg.offset + seg.filesz;
    if (s.file_size != 0)
        size = s.file_size;
    bytes b(size);
    for (std::uint64_t i = 0; i < size; ++i)
        b[i] = pattern(i);
    std::uint64_t header_end = s.phoff + 56 * s.segments.size();
    for (std::uint64_t i = 0; i < 64 && i < size; ++i)
        b[i] = 0;
    if (s.magic) {
        b[0] = 0x7f;
        b[1] = 'E';
        b[2] = 'L';
        b[3] = 'F';
    }
    b[4] = s.elf_class;
    b[5] = s.data;
    b[6] = 1;
    put(b, 16, s.type, 2);
    put(b, 18, 62, 2);  // x86-64
    put(b, 20, 1, 4);
    put(b, 24, s.entry, 8);
    put(b, 32, s.phoff, 8);
    put(b, 52, 64, 2);
    put(b, 54, 56, 2);
    put(b, 56, s.phnum_override != 0xffff ? s.phnum_override : s.segments.size(), 2);
    for (std::size_t i = 0; i < s.segments.size() && header_end <= size; ++i) {
        const auto& seg = s.segments[i];
        std::uint64_t at = s.phoff + 56 * i;
        put(b, at + 0, seg.type, 4);
        put(b, at + 4, seg.flags, 4);
        put(b, at + 8, seg.offset, 8);
        put(b, at + 16, seg.paddr + 0xffffffff80000000ull - BASE, 8);
        put(b, at + 24, seg.paddr, 8);
        put(b, at + 32, seg.filesz, 8);
        put(b, at + 40, seg.memsz != 0 ? seg.memsz : seg.filesz, 8);
        put(b, at + 48, seg.align, 8);
    }
    return b;
}

}  // namespace elf_image
