/*
 * Extracts the allocated sections and the defined, named symbols from an ELF file held in memory.
 * read_elf_file loads the bytes, parse_elf checks the identification and picks the record layout,
 * and parse walks the section headers with the same code for either class. Reads at offsets taken
 * from the file go through reader, which throws image_error when they lead outside the data.
 */
#include "tools/image_builder/elf_file.h"

#include "arch/x86/boot/compressed/elf_records.h"
#include "tools/image_builder/image_error.h"
#include "tools/support/files.h"

namespace image_builder {
namespace {

// Bounds-checked access to the file's bytes. It holds a reference to the vector, which must
// therefore outlive it, and puts what_ in front of each error message.
class reader {
  public:
    reader(const std::vector<uint8_t>& data, std::string what) : data_(data), what_(std::move(what)) {}

    template <class Record>
    Record record(uint64_t offset) const {
        Record r;
        if (!elf::read(data_.data(), data_.size(), offset, r))
            fail("truncated");
        return r;
    }

    std::vector<uint8_t> bytes(uint64_t offset, uint64_t size) const {
        if (!elf::inside(offset, size, data_.size()))
            fail("a section runs past the end of the file");
        return {data_.begin() + static_cast<std::ptrdiff_t>(offset),
                data_.begin() + static_cast<std::ptrdiff_t>(offset + size)};
    }

    // The NUL-terminated text at `at` of the string table at `table`.
    std::string text(uint64_t table, uint64_t at) const {
        std::string s;
        // Keeps table + at from wrapping to a low offset that would pass the size check in the
        // loop.
        if (at > UINT64_MAX - table)
            fail("a name runs past the end of the file");
        for (uint64_t i = table + at;; ++i) {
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

// The section header fields the builder reads, from either class.
struct section_header {
    // Fields of 32-bit records widen to 64 bits here, so the code that uses the headers need not
    // know the class.
    uint64_t name, type, flags, address, offset, size, link;
};

// The records of one ELF class.
struct class64 {
    using header = elf::header64;
    using section = elf::section_header64;
    using symbol = elf::symbol64;
};
struct class32 {
    using header = elf::header32;
    using section = elf::section_header32;
    using symbol = elf::symbol32;
};

template <class Class>
elf_file parse(const reader& r) {
    const auto header = r.record<typename Class::header>(0);
    // Entries may be larger than the record, because the loop below steps by shentsize, but not
    // smaller. The check on shstrndx makes the later index into headers valid.
    if (header.shnum == 0 || header.shentsize < sizeof(typename Class::section) || header.shstrndx >= header.shnum)
        r.fail("no usable section table");

    // All headers are collected before any is used, because a symbol table refers to its string
    // table by index and that section may come later.
    std::vector<section_header> headers;
    for (uint64_t i = 0; i < header.shnum; ++i) {
        const auto h = r.record<typename Class::section>(header.shoff + i * header.shentsize);
        headers.push_back({h.name, h.type, h.flags, h.addr, h.offset, h.size, h.link});
    }
    const uint64_t names = headers[header.shstrndx].offset;

    elf_file file;
    for (const section_header& h : headers) {
        if (h.flags & elf::section_allocated) {
            elf_section s;
            s.name = r.text(names, h.name);
            s.address = h.address;
            s.size = h.size;
            // A section such as .bss takes up memory but no file space, so it keeps its size while
            // its bytes are not read; its size may well exceed what the file holds.
            s.has_file_bytes = h.type != elf::section_no_file_bytes;
            if (s.has_file_bytes)
                s.bytes = r.bytes(h.offset, h.size);
            file.allocated.push_back(std::move(s));
        }
        if (h.type == elf::section_symbol_table) {
            if (h.link >= headers.size())
                r.fail("symbol table without a string table");
            const uint64_t strings = headers[h.link].offset;
            const uint64_t entry = sizeof(typename Class::symbol);
            // The division drops an incomplete last record: 50 bytes of 24-byte records give two
            // symbols.
            for (uint64_t i = 0; i < h.size / entry; ++i) {
                // Rearranged from h.offset + i * entry so that the test itself cannot overflow; a
                // wrapped offset could land on unrelated bytes inside the file.
                if (i > (UINT64_MAX - h.offset) / entry)
                    r.fail("truncated");
                const auto sym = r.record<typename Class::symbol>(h.offset + i * entry);
                // Undefined symbols are only references to something defined elsewhere, so they
                // have no address to offer.
                if (sym.name == 0 || sym.shndx == elf::section_index_undefined)
                    continue;
                file.symbols.emplace(r.text(strings, sym.name), sym.value);
            }
        }
    }
    return file;
}

}  // namespace

// An absent name gives nullopt, which keeps it distinct from a symbol whose value is 0.
std::optional<uint64_t> elf_file::symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end())
        return std::nullopt;
    return it->second;
}

elf_file parse_elf(const std::vector<uint8_t>& data, const std::string& what) {
    const reader r(data, what);
    // The length check must come before the class and data bytes are indexed below, since a file
    // may end right after the magic.
    if (!elf::has_magic(data.data(), data.size()) || data.size() < 16)
        r.fail("no ELF magic");
    const uint8_t elf_class = data[elf::ident_class];
    if ((elf_class != elf::class_32 && elf_class != elf::class_64) || data[elf::ident_data] != elf::data_little_endian)
        r.fail("not a little-endian ELF32 or ELF64 file");
    return elf_class == elf::class_64 ? parse<class64>(r) : parse<class32>(r);
}

elf_file read_elf_file(const std::string& path) {
    const auto data = tools::read_file(path);
    if (!data)
        throw image_error(path + ": cannot be read");
    return parse_elf(*data, path);
}

}  // namespace image_builder
