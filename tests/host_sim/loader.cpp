/*
 * Turns the bytes of a relocatable ELF file into a running module. place_module checks the
 * structures, copies the allocated sections into one mapping, computes symbol values, applies
 * relocations into the copies and only then sets page protections and reads the export and
 * parameter tables from the relocated memory. load_module_bytes takes that result, applies the
 * parameters, calls the initialisation routine and seals its code. The loaded_module object owns
 * the mapping, so dropping it on a failure path unmaps what was placed. A refusal travels back as
 * a negative status with a null module.
 */
#include "tests/host_sim/loader.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace host_sim {
namespace {

#if defined(__x86_64__)
using Ehdr = Elf64_Ehdr;
using Shdr = Elf64_Shdr;
using Sym = Elf64_Sym;
using Reloc = Elf64_Rela;
constexpr unsigned char elf_class = ELFCLASS64;
constexpr unsigned elf_machine = EM_X86_64;
// RELA records carry the addend in the record itself, so the bytes at the relocated place are
// overwritten without being read.
constexpr unsigned reloc_section_type = SHT_RELA;
constexpr int low_memory = MAP_32BIT;  // so that 32-bit sign-extended and PC-relative references reach
// The 64-bit r_info holds the symbol index in its upper half and the type in its lower half, so
// both results fit 32 bits.
std::uint32_t reloc_symbol(const Reloc& r) { return static_cast<std::uint32_t>(ELF64_R_SYM(r.r_info)); }
std::uint32_t reloc_type(const Reloc& r) { return static_cast<std::uint32_t>(ELF64_R_TYPE(r.r_info)); }
#else
using Ehdr = Elf32_Ehdr;
using Shdr = Elf32_Shdr;
using Sym = Elf32_Sym;
using Reloc = Elf32_Rel;
constexpr unsigned char elf_class = ELFCLASS32;
constexpr unsigned elf_machine = EM_386;
// REL records have no addend field; the addend is whatever the section's bytes already hold at the
// relocated place, which is why the 32-bit branch below reads before it writes.
constexpr unsigned reloc_section_type = SHT_REL;
constexpr int low_memory = 0;  // a 32-bit process has nothing but low memory
// Here r_info is 32 bits wide with the type in the low 8 bits: 0x501 is symbol 5, type 1.
std::uint32_t reloc_symbol(const Reloc& r) { return ELF32_R_SYM(r.r_info); }
std::uint32_t reloc_type(const Reloc& r) { return ELF32_R_TYPE(r.r_info); }
#endif

// Module code reaches its own sections and the host with 32-bit references: all of it lies in the low 2 GiB.
constexpr std::size_t low_memory_limit = std::size_t{1} << 31;

// Statuses are negated host error numbers, so a refusal looks the same to a caller as a failing
// initialisation routine, whose result is also negative.
constexpr int refused_file = -host_abi::error_no_exec;
constexpr int unknown_symbol = -host_abi::error_not_found;
constexpr int disagreement = -host_abi::error_invalid;

struct refusal {
    int status;
    std::string text;
};

// Reads the file's structures with every offset checked against its size.
class elf_file {
  public:
    explicit elf_file(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    // Copies a T out with memcpy, because a file offset need not be aligned for T. On false, out
    // keeps its former contents.
    template <class T>
    bool read(std::size_t offset, T& out) const {
        // Testing the offset first keeps the subtraction from wrapping, and subtracting instead of
        // adding keeps a huge offset from wrapping. With 100 bytes, offset 90 and a 16-byte T, 10
        // < 16 refuses.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
            return false;
        std::memcpy(&out, bytes_.data() + offset, sizeof(T));
        return true;
    }
    bool span(std::size_t offset, std::size_t size) const {
        return offset <= bytes_.size() && bytes_.size() - offset >= size;
    }
    // A NUL-terminated text inside [table_offset, table_offset + table_size).
    bool text(std::size_t table_offset, std::size_t table_size, std::size_t at, std::string& out) const {
        // The position must lie strictly inside the table, so an empty table has no texts, not
        // even an empty one.
        if (!span(table_offset, table_size) || at >= table_size)
            return false;
        const auto* start = reinterpret_cast<const char*>(bytes_.data() + table_offset + at);
        const std::size_t n = strnlen(start, table_size - at);
        // strnlen stopping at the limit means the table ended before a NUL was found, so the text
        // is unterminated and refused.
        if (n == table_size - at)
            return false;
        out.assign(start, n);
        return true;
    }
    // Does no check of its own: call it only for a range that span() has already accepted.
    const std::uint8_t* at(std::size_t offset) const { return bytes_.data() + offset; }

  private:
    // Held by reference, so the vector must outlive this object and keep its size.
    const std::vector<std::uint8_t>& bytes_;
};

// Rounds up to a multiple of align, which must not be zero. With align 4096, 4097 gives 8192,
// while 4096 and 0 stay as they are. The caller keeps value far enough below the maximum that the
// sum cannot wrap.
std::size_t align_up(std::size_t value, std::size_t align) { return (value + align - 1) / align * align; }

// Module information texts "key=value".
std::vector<std::pair<std::string, std::string>> module_info(const std::uint8_t* data, std::size_t size) {
    // Pairs keep file order and repeated keys stay as separate entries, so the reader of the list
    // decides which one counts.
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (i < size) {
        const auto* start = reinterpret_cast<const char*>(data + i);
        // The length is bounded by what is left of the section, so a last text without a NUL ends
        // at the section's end.
        const std::size_t n = strnlen(start, size - i);
        std::string text(start, n);
        const std::size_t eq = text.find('=');
        // Splits at the first '=', so a value may itself contain one. Texts without '=' are
        // dropped, which also disposes of the empty texts that padding NULs produce.
        if (eq != std::string::npos)
            out.emplace_back(text.substr(0, eq), text.substr(eq + 1));
        i += n + 1;
    }
    return out;
}

#if defined(__x86_64__)
// Tells whether the low 32 bits of v, sign-extended, give v back. 0x7FFFFFFF fits and 0x80000000
// does not.
bool fits_signed32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}
#endif

}  // namespace

// A path that cannot be opened yields an empty vector, which place_module then refuses because no
// ELF header can be read from it.
std::vector<std::uint8_t> read_module_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

module_load load_module(host& h, const std::string& path, const std::vector<std::string>& params) {
    return load_module_bytes(h, read_module_file(path), params);
}

// The steps depend on each other: the bounds checks come first because later steps read the file
// without repeating them, symbol values need the final addresses, relocation needs the symbol
// values and writable pages, and the export table makes sense only once relocated.
module_load place_module(std::vector<std::uint8_t> bytes) {
    module_load result;
    std::unique_ptr<loaded_module> m(new loaded_module);
    const elf_file file(bytes);
    // Builds the refusal in result and moves it out, so each call must be returned at once. The
    // half-built module in m is destroyed on that return, which unmaps its memory if it had been
    // mapped.
    auto refuse = [&](int status, std::string text) {
        result.status = status;
        result.error = std::move(text);
        result.module.reset();
        return std::move(result);
    };

    Ehdr eh{};
    // A file too short for the header fails the read, and the || then skips the field tests. The
    // entry size must equal sizeof(Shdr) because the headers are indexed with that stride below.
    if (!file.read(0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != elf_class ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_type != ET_REL || eh.e_machine != elf_machine ||
        eh.e_shentsize != sizeof(Shdr)) {
        return refuse(refused_file, "not a relocatable module for this host");
    }
    std::vector<Shdr> sections(eh.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (!file.read(eh.e_shoff + i * sizeof(Shdr), sections[i]))
            return refuse(refused_file, "section headers cut off");
        // Every section but a zero-initialised one is read from the file, whatever its type claims.
        const Shdr& s = sections[i];
        // This one check is what lets later steps use file.at() and ignore the result of
        // file.read() for section contents. Zero-initialised sections are exempt since their
        // offset and size describe no file bytes.
        if (s.sh_type != SHT_NOBITS && !file.span(s.sh_offset, s.sh_size)) {
            return refuse(refused_file, "section " + std::to_string(i) + " lies outside the file");
        }
    }
    if (eh.e_shstrndx >= sections.size())
        return refuse(refused_file, "no section name table");
    const Shdr& names = sections[eh.e_shstrndx];
    std::vector<std::string> section_names(sections.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (!file.text(names.sh_offset, names.sh_size, sections[i].sh_name, section_names[i])) {
            return refuse(refused_file, "bad section name");
        }
    }
    // Returns the first section of that name, or -1. Callers test the sign before using it as an
    // index.
    auto find_section = [&](std::string_view name) -> int {
        for (std::size_t i = 0; i < sections.size(); ++i) {
            if (section_names[i] == name)
                return static_cast<int>(i);
        }
        return -1;
    };

    // The module record and the module information come first: a file without them is no module.
    const int record_index = find_section(".gnu.linkonce.this_module");
    // The record is later used through a module_record pointer, so its size must match this host's
    // layout exactly.
    if (record_index < 0 || sections[record_index].sh_size != sizeof(module_record)) {
        return refuse(refused_file, "module record missing or of the wrong size for this host");
    }
    const int info_index = find_section(".modinfo");
    // A zero-initialised section skipped the bounds check above, so its offset must not be handed
    // to file.at().
    if (info_index < 0 || sections[info_index].sh_type == SHT_NOBITS)
        return refuse(refused_file, "no module information");
    const auto info = module_info(file.at(sections[info_index].sh_offset), sections[info_index].sh_size);
    std::string vermagic;
    // A key that occurs twice takes its last value.
    for (const auto& [key, value] : info) {
        if (key == "vermagic")
            vermagic = value;
        if (key == "name")
            m->name_ = value;
    }
    if (vermagic != host_abi::vermagic) {
        return refuse(refused_file, "version magic '" + vermagic + "' should be '" + host_abi::vermagic + "'");
    }

    // Version list.
    std::vector<std::pair<std::string, host_abi::word>> versions;
    if (const int v = find_section("__versions"); v >= 0) {
        // Only whole entries are read; a shorter remainder at the end is ignored.
        for (std::size_t off = 0; off + sizeof(version_entry) <= sections[v].sh_size; off += sizeof(version_entry)) {
            version_entry e{};
            file.read(sections[v].sh_offset + off, e);
            // The symbol text is a fixed-size field that may be filled without a NUL, so strnlen
            // bounds it by the field.
            versions.emplace_back(std::string(e.symbol_text, strnlen(e.symbol_text, sizeof(e.symbol_text))), e.sig_crc);
        }
    }
    // Returns the reason for a disagreement, or an empty text when the checksum matches. The first
    // entry of that name decides, and a name without an entry is a refusal too.
    auto check_version = [&](const std::string& name) -> std::string {
        for (const auto& [symbol, crc] : versions) {
            if (symbol == name) {
                return crc == host_abi::host_checksum(name.c_str()) ? "" : "disagrees about version of symbol " + name;
            }
        }
        return "no symbol version for " + name;
    };
    // module_layout stands for no import of its own here, so it is checked explicitly, before any
    // symbol is looked at.
    if (std::string why = check_version("module_layout"); !why.empty())
        return refuse(disagreement, why);

    // Placement: every allocated section on its own pages, so that each gets its own protection.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<std::size_t> place(sections.size(), 0);
    std::size_t total = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Shdr& s = sections[i];
        // Skipped sections keep place 0, which is also the place of the first placed section. Code
        // that follows place[] must therefore know that its section was placed.
        if ((s.sh_flags & SHF_ALLOC) == 0 || s.sh_size == 0)
            continue;
        // Sections start on page boundaries, which satisfies any alignment up to a page but none
        // beyond it.
        if (s.sh_addralign > page)
            return refuse(refused_file, "section " + section_names[i] + " over-aligned");
        // Sizes come from the file: a sum that wrapped would lay sections over each other.
        if (s.sh_size > low_memory_limit - total - page)
            return refuse(refused_file, "sections need more than the low 2 GiB");
        // With 4096-byte pages, sections of 100 and 5000 bytes get places 0 and 4096, and total
        // ends at 12288. The check above keeps total at least one page below the limit, so its
        // subtraction cannot wrap on the next round.
        place[i] = total;
        total = align_up(total + s.sh_size, page);
    }
    // Mapped writable and not executable at first, because the copying and relocating below must
    // write into every section, code included. Protections follow at the end.
    void* memory = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | low_memory, -1, 0);
    if (memory == MAP_FAILED)
        return refuse(-host_abi::error_no_memory, "no low memory for the module");
    m->memory_ = static_cast<std::uint8_t*>(memory);
    m->memory_size_ = total;
    auto section_address = [&](std::size_t i) { return reinterpret_cast<std::uintptr_t>(m->memory_ + place[i]); };
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Shdr& s = sections[i];
        // Anonymous pages start out as zeros, so a zero-initialised section needs no copy.
        if ((s.sh_flags & SHF_ALLOC) != 0 && s.sh_size != 0 && s.sh_type != SHT_NOBITS) {
            std::memcpy(m->memory_ + place[i], file.at(s.sh_offset), s.sh_size);
        }
    }

    // Symbols: the module's own, and its imports from the host's exports.
    int symtab_index = -1;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // If there are several symbol tables, the last one is used.
        if (sections[i].sh_type == SHT_SYMTAB)
            symtab_index = static_cast<int>(i);
    }
    if (symtab_index < 0 || sections[symtab_index].sh_link >= sections.size()) {
        return refuse(refused_file, "no symbol table");
    }
    const Shdr& symtab = sections[symtab_index];
    const Shdr& strtab = sections[symtab.sh_link];
    const std::size_t symbol_count = symtab.sh_size / sizeof(Sym);
    // Entry 0 is the reserved null symbol and keeps the value 0, so a relocation against it yields
    // its addend alone.
    std::vector<std::uintptr_t> values(symbol_count, 0);
    for (std::size_t i = 1; i < symbol_count; ++i) {
        Sym sym{};
        file.read(symtab.sh_offset + i * sizeof(Sym), sym);
        std::string name;
        if (!file.text(strtab.sh_offset, strtab.sh_size, sym.st_name, name))
            return refuse(refused_file, "bad symbol name");
        // The export lookup comes before the version check, so a name the host lacks is reported
        // as unknown even if it has a version entry. Binding is not looked at: a weak import must
        // resolve as well.
        if (sym.st_shndx == SHN_UNDEF) {
            const void* address = exported_symbol(name);
            if (address == nullptr)
                return refuse(unknown_symbol, "unknown symbol " + name);
            if (std::string why = check_version(name); !why.empty())
                return refuse(disagreement, why);
            values[i] = reinterpret_cast<std::uintptr_t>(address);
        } else if (sym.st_shndx == SHN_ABS) {
            values[i] = sym.st_value;
        } else if (sym.st_shndx == SHN_COMMON || sym.st_shndx >= sections.size()) {
            return refuse(refused_file, "symbol " + name + " has no section the loader places");
        } else {
            values[i] = section_address(sym.st_shndx) + sym.st_value;
            // Section and file symbols serve the linker, not lookups by name, so symbol() does not
            // find them. The type sits in the low four bits of st_info in both ELF classes, so the
            // 64-bit macro serves both.
            if (!name.empty() && ELF64_ST_TYPE(sym.st_info) != STT_SECTION && ELF64_ST_TYPE(sym.st_info) != STT_FILE) {
                m->symbols_.emplace_back(name, reinterpret_cast<void*>(values[i]));
            }
        }
    }

    // Relocations of the placed sections.
    for (std::size_t r = 0; r < sections.size(); ++r) {
        const Shdr& rs = sections[r];
        if (rs.sh_type == SHT_REL || rs.sh_type == SHT_RELA) {
            // Reading one kind with the other's record size would misparse each entry after the
            // first, so the whole file is refused.
            if (rs.sh_type != reloc_section_type)
                return refuse(refused_file, "relocation section of the other kind");
            if (rs.sh_info >= sections.size())
                return refuse(refused_file, "relocation of no section");
        } else {
            continue;
        }
        const Shdr& target = sections[rs.sh_info];
        // Relocations for sections that were not placed, debug information for instance, have no
        // memory to write to.
        if ((target.sh_flags & SHF_ALLOC) == 0)
            continue;
        for (std::size_t off = 0; off + sizeof(Reloc) <= rs.sh_size; off += sizeof(Reloc)) {
            Reloc rel{};
            file.read(rs.sh_offset + off, rel);
            const std::uint32_t type = reloc_type(rel);
            const std::uint32_t symbol = reloc_symbol(rel);
            if (symbol >= symbol_count)
                return refuse(refused_file, "relocation names no symbol");
            // Type number 1 is R_X86_64_64 on one machine and R_386_32 on the other, so the class
            // is tested as well to choose between 8 and 4 bytes.
            const unsigned width = type == R_X86_64_64 && elf_class == ELFCLASS64 ? 8 : 4;
            // The whole field must fit, not just its first byte: in a 100-byte section a 4-byte
            // field may start at 96 but not at 97.
            if (rel.r_offset > target.sh_size || target.sh_size - rel.r_offset < width) {
                return refuse(refused_file, "relocation outside its section");
            }
            std::uint8_t* where = m->memory_ + place[rs.sh_info] + rel.r_offset;
            const auto p = reinterpret_cast<std::uintptr_t>(where);
            const std::uintptr_t s = values[symbol];
#if defined(__x86_64__)
            const std::int64_t a = rel.r_addend;
            std::int64_t v = 0;
            switch (type) {
            // The only 8-byte field. It stores the full sum and continues the loop, bypassing the
            // 32-bit range check and store below.
            case R_X86_64_64: {
                const std::uint64_t full = s + static_cast<std::uint64_t>(a);
                std::memcpy(where, &full, 8);
                continue;
            }
            case R_X86_64_PC32:
            case R_X86_64_PLT32:
                // PLT32 is treated like PC32: no jump table is built, so the target must be within
                // 2 GiB of the field. With s = 0x40003000, a = -4 and p = 0x40001010, v is 0x1FEC.
                v = static_cast<std::int64_t>(s + a - p);
                break;
            case R_X86_64_32S:
                v = static_cast<std::int64_t>(s + a);
                break;
            case R_X86_64_32:
                v = static_cast<std::int64_t>(s + a);
                // The processor zero-extends this field, so its range is 0 to 0xFFFFFFFF and the
                // signed check below leaves it out.
                if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
                    return refuse(refused_file, "relocation overflow");
                break;
            default:
                return refuse(refused_file, "relocation type " + std::to_string(type) + " not supported");
            }
            if (type != R_X86_64_32 && !fits_signed32(v))
                return refuse(refused_file, "relocation overflow");
            const auto word32 = static_cast<std::uint32_t>(v);
            std::memcpy(where, &word32, 4);
#else
            // The addend has to be read before the store replaces it, so each place may be
            // relocated only once.
            std::uint32_t a = 0;
            std::memcpy(&a, where, 4);
            std::uint32_t v = 0;
            switch (type) {
            case R_386_32:
                v = s + a;
                break;
            case R_386_PC32:
            case R_386_PLT32:
                // Arithmetic wraps modulo 2^32, as addresses do in a 32-bit process, so any
                // distance can be expressed and no overflow check is needed.
                v = s + a - p;
                break;
            default:
                return refuse(refused_file, "relocation type " + std::to_string(type) + " not supported");
            }
            std::memcpy(where, &v, 4);
#endif
        }
    }

    // Protections by section flags.
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const Shdr& s = sections[i];
        if ((s.sh_flags & SHF_ALLOC) == 0 || s.sh_size == 0)
            continue;
        int protection = PROT_READ;
        if ((s.sh_flags & SHF_EXECINSTR) != 0)
            protection |= PROT_EXEC;
        if ((s.sh_flags & SHF_WRITE) != 0)
            protection |= PROT_WRITE;
        // Comes after the relocations because code and read-only data lose write access here.
        // Rounding up to a page cannot touch a neighbour, since each section has its pages to
        // itself.
        mprotect(m->memory_ + place[i], align_up(s.sh_size, page), protection);
        if (section_names[i] == ".init.text") {
            m->init_text_ = m->memory_ + place[i];
            m->init_text_size_ = align_up(s.sh_size, page);
        }
    }
    m->record_ = reinterpret_cast<module_record*>(m->memory_ + place[record_index]);
    // The tables below are read where the module was placed, so they must be placed sections.
    auto placed = [&](int i) { return (sections[i].sh_flags & SHF_ALLOC) != 0; };

    // Exports: each entry holds offsets relative to its own fields, already relocated. The offsets come from
    // the file, so where they lead is worked out in integers and checked before it becomes a pointer.
    if (const int t = find_section("__ksymtab"); t >= 0) {
        const int c = find_section("__kcrctab");
        const int n = find_section("__ksymtab_strings");
        const std::size_t count = sections[t].sh_size / sizeof(host_abi::s32[3]);
        // Checksums are matched to exports by index, so the two tables must have the same number
        // of entries.
        if (c < 0 || sections[c].sh_size != count * sizeof(std::uint32_t)) {
            return refuse(refused_file, "export table without one checksum per export");
        }
        if (!placed(t) || !placed(c) || (n >= 0 && !placed(n)))
            return refuse(refused_file, "export table not placed in memory");
        const auto module_start = reinterpret_cast<std::uintptr_t>(m->memory_);
        const std::uintptr_t strings = n < 0 ? 0 : section_address(static_cast<std::size_t>(n));
        const std::size_t strings_size = n < 0 ? 0 : sections[n].sh_size;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uintptr_t entry = section_address(static_cast<std::size_t>(t)) + i * sizeof(host_abi::s32[3]);
            host_abi::s32 offsets[3];
            std::memcpy(offsets, reinterpret_cast<const void*>(entry), sizeof(offsets));
            // Offsets from the fields as 64-bit integers: a 32-bit offset then cannot wrap past either end.
            const std::int64_t value_at = static_cast<std::int64_t>(entry) + offsets[0];
            // The name offset counts from its own field, 4 bytes into the entry. For an entry at
            // 0x40000000, an offset of -0x80000000 gives a negative number here, where 32-bit
            // arithmetic would have wrapped to 0xC0000000.
            const std::int64_t name_at = static_cast<std::int64_t>(entry) + 4 + offsets[1];
            if (value_at < static_cast<std::int64_t>(module_start) ||
                value_at >= static_cast<std::int64_t>(module_start + m->memory_size_)) {
                return refuse(refused_file, "export value outside the module");
            }
            // For a name below the strings this subtraction turns into a huge unsigned number. The
            // next test refuses that case before the value is used.
            const auto name_offset = static_cast<std::uint64_t>(name_at - static_cast<std::int64_t>(strings));
            if (n < 0 || name_at < static_cast<std::int64_t>(strings) || name_offset >= strings_size)
                return refuse(refused_file, "export name outside __ksymtab_strings");
            const char* name = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(name_at));
            // The name must end inside the strings section, or building a std::string from it
            // would read on past the section.
            if (strnlen(name, strings_size - name_offset) == strings_size - name_offset)
                return refuse(refused_file, "export name outside __ksymtab_strings");
            std::uint32_t checksum = 0;
            std::memcpy(&checksum, m->memory_ + place[c] + i * sizeof(checksum), sizeof(checksum));
            m->exports_.push_back({name, reinterpret_cast<void*>(static_cast<std::uintptr_t>(value_at)), checksum});
        }
        for (std::size_t i = 1; i < m->exports_.size(); ++i) {
            // Strictly ascending order is required, so a name exported twice is refused as well.
            if (!(m->exports_[i - 1].name < m->exports_[i].name)) {
                return refuse(refused_file, "export table not sorted by name at " + m->exports_[i].name);
            }
        }
    }

    if (const int p = find_section("__param"); p >= 0) {
        if (!placed(p))
            return refuse(refused_file, "parameter records not placed in memory");
        // The records are used in place, so they are valid only as long as the module's memory is
        // mapped.
        m->params_ = reinterpret_cast<const param_record*>(m->memory_ + place[p]);
        m->param_count_ = sections[p].sh_size / sizeof(param_record);
    }
    result.module = std::move(m);
    return result;
}

module_load load_module_bytes(host& h, std::vector<std::uint8_t> bytes, const std::vector<std::string>& params) {
    module_load result = place_module(std::move(bytes));
    if (result.status != 0)
        return result;
    // The module leaves result here, so each early return below hands back a null module and
    // destroys m. That unmaps the memory without calling the exit routine.
    std::unique_ptr<loaded_module> m = std::move(result.module);

    // Parameters, through the module's parameter records.
    for (const std::string& option : params) {
        const std::size_t eq = option.find('=');
        const std::string key = option.substr(0, eq);
        // Without '=' the key is the whole option and the value is null, which differs from the
        // empty text of "key=". "numdummies=0x2" has eq = 10 and the value "0x2". The pointer
        // leads into the caller's option text.
        const char* value = eq == std::string::npos ? nullptr : option.c_str() + eq + 1;
        const param_record* match = nullptr;
        for (std::size_t i = 0; i < m->param_count_; ++i) {
            if (key == m->params_[i].param_name)
                match = &m->params_[i];
        }
        if (match == nullptr) {
            // An unknown name is only logged; a known name with a bad value fails the load.
            h.log_text(m->name_ + ": unknown parameter '" + key + "' ignored\n");
            continue;
        }
        if (const int err = match->value_ops->set(value, match); err < 0) {
            result.status = err;
            result.error = "parameter " + key + ": bad value";
            return result;
        }
    }

    // Initialisation through the module record; afterwards its code is taken away.
    if (m->record_->init_fn != nullptr) {
        const int err = m->record_->init_fn();
        // Only a negative result is a failure. The error text stays empty then, because the status
        // is the module's own.
        if (err < 0) {
            result.status = err;
            return result;
        }
    }
    if (m->init_text_ != nullptr) {
        // The pages are closed but stay mapped, so a stray call faults instead of reaching
        // something mapped there later, and the final munmap still covers one whole range.
        mprotect(m->init_text_, m->init_text_size_, PROT_NONE);
        m->init_sealed_ = true;
    }
    result.module = std::move(m);
    return result;
}

// Frees the memory but does not run the exit routine; a module that was initialised needs unload()
// first.
loaded_module::~loaded_module() { release_memory(); }

void loaded_module::release_memory() {
    if (memory_ != nullptr)
        munmap(memory_, memory_size_);
    // Makes a second call harmless: unload() releases the memory and the destructor calls this
    // again.
    memory_ = nullptr;
}

void loaded_module::unload() {
    if (unloaded_)
        return;
    // Set before the exit routine runs, so a repeated call does not run it twice. The record lies
    // in the module's own memory, so release has to come last.
    unloaded_ = true;
    if (record_->exit_fn != nullptr)
        record_->exit_fn();
    release_memory();
}

void* loaded_module::exported(std::string_view name) const {
    for (const module_export& e : exports_) {
        if (e.name == name)
            return e.address;
    }
    return nullptr;
}

void* loaded_module::symbol(std::string_view name) const {
    for (const auto& [n, address] : symbols_) {
        if (n == name)
            return address;
    }
    return nullptr;
}

}  // namespace host_sim
