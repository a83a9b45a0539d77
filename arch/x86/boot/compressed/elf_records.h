// The ELF records the image and its build tools read: the file header, program headers, section headers and
// symbols, in both classes (the kernel proper and the protected-mode link are ELF64, the real-mode setup is
// linked as ELF32). Each record is the file's own little-endian layout, so one checked copy reads it on
// this little-endian machine. Freestanding: the unpacker reads the kernel proper with it before any library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace elf {

inline constexpr std::uint8_t magic[4] = {0x7f, 'E', 'L', 'F'};
// The ident bytes sit at the same place in both classes, so a reader can check class and byte
// order here before it chooses between header64 and header32.
inline constexpr std::size_t ident_class = 4;
inline constexpr std::size_t ident_data = 5;
inline constexpr std::uint8_t class_32 = 1;
inline constexpr std::uint8_t class_64 = 2;
inline constexpr std::uint8_t data_little_endian = 1;
inline constexpr std::uint16_t type_executable = 2;

// Compared with a program header's type, whereas the next two are bits of its flags; the equal
// values of segment_load and segment_executable are unrelated.
inline constexpr std::uint32_t segment_load = 1;
inline constexpr std::uint32_t segment_executable = 1;
inline constexpr std::uint32_t segment_writable = 2;

inline constexpr std::uint32_t section_symbol_table = 2;
// Such a section has a size in memory but occupies nothing in the file, so its offset and size
// must not be used to read file bytes.
inline constexpr std::uint32_t section_no_file_bytes = 8;
// A bit to test in a section's flags, not a section type, although it has the same value as
// section_symbol_table.
inline constexpr std::uint64_t section_allocated = 2;
// A symbol whose shndx is this value is only referenced in the file, not defined there.
inline constexpr std::uint16_t section_index_undefined = 0;

// The fields fall on their natural alignment, so the struct has no padding and needs no packed
// attribute; the assertions below stop the build if a change breaks that. The table positions
// phoff and shoff are file offsets, while entry is a virtual address.
struct header64 {
    std::uint8_t ident[16];
    std::uint16_t type;
    std::uint16_t machine;
    std::uint32_t version;
    std::uint64_t entry;
    std::uint64_t phoff;
    std::uint64_t shoff;
    std::uint32_t flags;
    std::uint16_t ehsize;
    std::uint16_t phentsize;
    std::uint16_t phnum;
    // Entry i of the section table starts at shoff + i * shentsize; the stride comes from the
    // file, not from sizeof.
    std::uint16_t shentsize;
    std::uint16_t shnum;
    // Index of the section that holds the section names; each section's name field is a byte
    // offset into it.
    std::uint16_t shstrndx;
};
static_assert(sizeof(header64) == 64);
static_assert(offsetof(header64, type) == 16);
static_assert(offsetof(header64, machine) == 18);
static_assert(offsetof(header64, version) == 20);
static_assert(offsetof(header64, entry) == 24);
static_assert(offsetof(header64, phoff) == 32);
static_assert(offsetof(header64, shoff) == 40);
static_assert(offsetof(header64, flags) == 48);
static_assert(offsetof(header64, ehsize) == 52);
static_assert(offsetof(header64, phentsize) == 54);
static_assert(offsetof(header64, phnum) == 56);
static_assert(offsetof(header64, shentsize) == 58);
static_assert(offsetof(header64, shnum) == 60);
static_assert(offsetof(header64, shstrndx) == 62);

// Describes one segment: filesz bytes at offset in the file go to memory, where the segment takes
// memsz bytes. For a loadable segment the part beyond filesz reads as zero, so filesz 0x1000 with
// memsz 0x1800 leaves 0x800 bytes to clear.
struct program_header64 {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint64_t offset;
    std::uint64_t vaddr;
    std::uint64_t paddr;
    std::uint64_t filesz;
    std::uint64_t memsz;
    std::uint64_t align;
};
static_assert(sizeof(program_header64) == 56);
static_assert(offsetof(program_header64, type) == 0);
static_assert(offsetof(program_header64, flags) == 4);
static_assert(offsetof(program_header64, offset) == 8);
static_assert(offsetof(program_header64, vaddr) == 16);
static_assert(offsetof(program_header64, paddr) == 24);
static_assert(offsetof(program_header64, filesz) == 32);
static_assert(offsetof(program_header64, memsz) == 40);
static_assert(offsetof(program_header64, align) == 48);

struct section_header64 {
    std::uint32_t name;
    std::uint32_t type;
    std::uint64_t flags;
    std::uint64_t addr;
    std::uint64_t offset;
    std::uint64_t size;
    // The meaning depends on type: for a symbol table it is the index of the section holding the
    // symbols' names.
    std::uint32_t link;
    std::uint32_t info;
    std::uint64_t addralign;
    std::uint64_t entsize;
};
static_assert(sizeof(section_header64) == 64);
static_assert(offsetof(section_header64, type) == 4);
static_assert(offsetof(section_header64, flags) == 8);
static_assert(offsetof(section_header64, addr) == 16);
static_assert(offsetof(section_header64, offset) == 24);
static_assert(offsetof(section_header64, size) == 32);
static_assert(offsetof(section_header64, link) == 40);
static_assert(offsetof(section_header64, info) == 44);
static_assert(offsetof(section_header64, addralign) == 48);
static_assert(offsetof(section_header64, entsize) == 56);

// The small fields come before value and size here, which keeps the 64-bit ones aligned; symbol32
// has another order, so the two cannot share one layout.
struct symbol64 {
    std::uint32_t name;
    // Two values in one byte: binding in the upper four bits, type in the lower four.
    std::uint8_t info;
    std::uint8_t other;
    std::uint16_t shndx;
    std::uint64_t value;
    std::uint64_t size;
};
static_assert(sizeof(symbol64) == 24);
static_assert(offsetof(symbol64, info) == 4);
static_assert(offsetof(symbol64, shndx) == 6);
static_assert(offsetof(symbol64, value) == 8);
static_assert(offsetof(symbol64, size) == 16);

// Only entry, phoff and shoff are narrower than in header64, 12 bytes in total, which is why 64
// shrinks to 52 and every field after entry moves.
struct header32 {
    std::uint8_t ident[16];
    std::uint16_t type;
    std::uint16_t machine;
    std::uint32_t version;
    std::uint32_t entry;
    std::uint32_t phoff;
    std::uint32_t shoff;
    std::uint32_t flags;
    std::uint16_t ehsize;
    std::uint16_t phentsize;
    std::uint16_t phnum;
    std::uint16_t shentsize;
    std::uint16_t shnum;
    std::uint16_t shstrndx;
};
static_assert(sizeof(header32) == 52);
static_assert(offsetof(header32, shoff) == 32);
static_assert(offsetof(header32, shentsize) == 46);
static_assert(offsetof(header32, shnum) == 48);
static_assert(offsetof(header32, shstrndx) == 50);

// Same field order as the 64-bit record, but flags, addr, offset, size, addralign and entsize are
// 32 bits wide.
struct section_header32 {
    std::uint32_t name;
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t addr;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t link;
    std::uint32_t info;
    std::uint32_t addralign;
    std::uint32_t entsize;
};
static_assert(sizeof(section_header32) == 40);
static_assert(offsetof(section_header32, flags) == 8);
static_assert(offsetof(section_header32, addr) == 12);
static_assert(offsetof(section_header32, offset) == 16);
static_assert(offsetof(section_header32, size) == 20);
static_assert(offsetof(section_header32, link) == 24);

// Value and size precede info, other and shndx, unlike in symbol64.
struct symbol32 {
    std::uint32_t name;
    std::uint32_t value;
    std::uint32_t size;
    std::uint8_t info;
    std::uint8_t other;
    std::uint16_t shndx;
};
static_assert(sizeof(symbol32) == 16);
static_assert(offsetof(symbol32, value) == 4);
static_assert(offsetof(symbol32, size) == 8);
static_assert(offsetof(symbol32, shndx) == 14);

// True when [offset, offset + length) lies inside the first `size` bytes; no sum can wrap.
constexpr bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // The first test keeps the subtraction from going below zero. Offset 60 with length 8 in 64
    // bytes fails, as only 4 remain; an empty range at offset 64 passes.
    return offset <= size && length <= size - offset;
}

// Copies the record at `offset` of a file of `size` bytes; false, leaving `out` alone, when it does not
// lie wholly inside the file.
template <class Record>
bool read(const std::uint8_t* file, std::uint64_t size, std::uint64_t offset, Record& out) {
    // The check covers the whole record, so a header64 at offset 0 of a 63-byte file is refused.
    if (!inside(offset, sizeof(Record), size))
        return false;
    // Copying byte by byte allows an offset of any alignment and calls no library function; Record
    // must be a plain layout struct like those above.
    auto* to = reinterpret_cast<std::uint8_t*>(&out);
    for (std::size_t i = 0; i < sizeof(Record); ++i)
        to[i] = file[offset + i];
    return true;
}

// Whether the file starts with the ELF magic.
inline bool has_magic(const std::uint8_t* file, std::uint64_t size) {
    // The size test comes first, so a file shorter than four bytes is never indexed.
    return size >= sizeof(magic) && file[0] == magic[0] && file[1] == magic[1] && file[2] == magic[2] &&
           file[3] == magic[3];
}

}  // namespace elf
