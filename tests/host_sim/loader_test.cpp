// The loader refuses module files it must not run, each with the reason a host gives, and never crashes on
// a damaged file. Faults are planted in a copy of the dummy module file.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "tests/host_sim/loader.h"

namespace {

using host_sim::host;
using host_sim::load_module_bytes;
using host_sim::module_load;
using host_sim::read_module_file;
using bytes = std::vector<std::uint8_t>;

#if defined(__x86_64__)
using Ehdr = Elf64_Ehdr;
using Shdr = Elf64_Shdr;
using Reloc = Elf64_Rela;
constexpr unsigned reloc_section = SHT_RELA;
constexpr unsigned unsupported_type = R_X86_64_GOTPCREL;
// Rebuilds r_info with the old symbol index, so the type is the only thing wrong with the entry.
void set_type(Reloc& r, unsigned type) { r.r_info = ELF64_R_INFO(ELF64_R_SYM(r.r_info), type); }
void set_symbol(Reloc& r, unsigned symbol) { r.r_info = ELF64_R_INFO(symbol, ELF64_R_TYPE(r.r_info)); }
#else
using Ehdr = Elf32_Ehdr;
using Shdr = Elf32_Shdr;
using Reloc = Elf32_Rel;
constexpr unsigned reloc_section = SHT_REL;
// A genuine relocation type of this machine that the loader's switch does not handle, so it ends
// in the default case.
constexpr unsigned unsupported_type = R_386_GOT32;
void set_type(Reloc& r, unsigned type) { r.r_info = ELF32_R_INFO(ELF32_R_SYM(r.r_info), type); }
// An ELF32 symbol index has 24 bits, so the 0xFFFFF planted below is stored unshortened in either
// class.
void set_symbol(Reloc& r, unsigned symbol) { r.r_info = ELF32_R_INFO(symbol, ELF32_R_TYPE(r.r_info)); }
#endif

// Each call reads the file again, so a fault planted in one copy does not reach the next case.
bytes dummy_file() { return read_module_file(DUMMY_MODULE_FILE); }

// Searches the raw bytes without regard to sections, so the caller picks the first or the last
// occurrence according to which table it wants to damage.
std::size_t find_text(const bytes& b, std::string_view text, bool last = false) {
    const auto* begin = reinterpret_cast<const char*>(b.data());
    const std::string_view all(begin, b.size());
    const std::size_t at = last ? all.rfind(text) : all.find(text);
    EXPECT_NE(at, std::string_view::npos) << text;
    return at;
}

Ehdr elf_header(const bytes& b) {
    Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof(eh));
    return eh;
}

Shdr section_header(const bytes& b, std::size_t i) {
    Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof(eh));
    Shdr sh;
    std::memcpy(&sh, b.data() + eh.e_shoff + i * sizeof(Shdr), sizeof(sh));
    return sh;
}

// Finds the header table through the ELF header in b, so a case that also changes e_shoff has to
// do so after this call.
void put_section_header(bytes& b, std::size_t i, const Shdr& sh) {
    std::memcpy(b.data() + elf_header(b).e_shoff + i * sizeof(Shdr), &sh, sizeof(sh));
}

std::size_t section_named(const bytes& b, std::string_view name) {
    const Ehdr eh = elf_header(b);
    const Shdr names = section_header(b, eh.e_shstrndx);
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        // Comparing a C string with a string_view compares whole names, so ".text" does not match
        // ".text.unlikely".
        if (reinterpret_cast<const char*>(b.data() + names.sh_offset + section_header(b, i).sh_name) == name)
            return i;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
}

// Gives a section another type and file offset, as a damaged file may.
void retype_section(bytes& b, std::string_view name, unsigned type, std::size_t offset) {
    const std::size_t i = section_named(b, name);
    Shdr sh = section_header(b, i);
    // The size stays as it was. An offset of 0x7FFFFFF0 therefore points far beyond the file's end
    // for any type whose bytes the loader checks.
    sh.sh_type = type;
    sh.sh_offset = offset;
    put_section_header(b, i, sh);
}

// Edits the first relocation that applies to a placed section.
template <class Edit>
void edit_first_relocation(bytes& b, Edit edit) {
    const Ehdr eh = elf_header(b);
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        const Shdr sh = section_header(b, i);
        // The loader passes over relocations of unplaced sections before reading their entries, so
        // a fault planted there would go unnoticed.
        if (sh.sh_type != reloc_section || (section_header(b, sh.sh_info).sh_flags & SHF_ALLOC) == 0)
            continue;
        Reloc r;
        std::memcpy(&r, b.data() + sh.sh_offset, sizeof(r));
        edit(r);
        std::memcpy(b.data() + sh.sh_offset, &r, sizeof(r));
        return;
    }
}

// The status must match exactly, while the error need only contain the given text. The plant
// functions are plain pointers, so their lambdas cannot capture anything.
struct refusal_case {
    const char* what;
    void (*plant)(bytes&);
    int status;
    const char* error;
};

// The first case alters the last occurrence of the import's name, the one in the symbol names, and
// leaves its version entry intact. The ether_setup cases alter the first occurrence, in the
// version list, where the checksum word stands directly before the name: subtracting sizeof(word)
// reaches the checksum, and adding 10 reaches the final 'p'. In "vermagic=", 9 is the length of
// the key with its '=', so the first character of the value changes.
const refusal_case refusal_cases[] = {
    {"import the host lacks",
     [](bytes& b) { b[find_text(b, std::string_view("alloc_netdev_mqs\0", 17), true) + 15] = 'z'; }, -2,
     "unknown symbol alloc_netdev_mqz"},
    {"version magic of another host", [](bytes& b) { b[find_text(b, "vermagic=") + 9] = '9'; }, -8, "version magic"},
    {"checksum that disagrees", [](bytes& b) { b[find_text(b, "ether_setup") - sizeof(host_abi::word)] ^= 1; },
     -host_abi::error_invalid, "disagrees about version of symbol ether_setup"},
    {"import without version entry", [](bytes& b) { b[find_text(b, "ether_setup") + 10] = 'q'; },
     -host_abi::error_invalid, "no symbol version for ether_setup"},
    {"layout checksum that disagrees",
     [](bytes& b) { b[find_text(b, "module_layout") - sizeof(host_abi::word)] ^= 0x80; }, -host_abi::error_invalid,
     "disagrees about version of symbol module_layout"},
    {"object of the other bitness", [](bytes& b) { b[EI_CLASS] = b[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64; },
     -host_abi::error_no_exec, "not a relocatable module for this host"},
    {"module record of the wrong size",
     [](bytes& b) {
         Ehdr eh;
         std::memcpy(&eh, b.data(), sizeof(eh));
         for (std::size_t i = 0; i < eh.e_shnum; ++i) {
             Shdr sh = section_header(b, i);
             // Recognises the module record by type and size, without using its name. The loader
             // finds it by name and then compares the size, so 8 bytes less is enough for a
             // refusal.
             if (sh.sh_type == SHT_PROGBITS && sh.sh_size == sizeof(module_record)) {
                 sh.sh_size -= 8;
                 std::memcpy(b.data() + eh.e_shoff + i * sizeof(Shdr), &sh, sizeof(sh));
             }
         }
     },
     -host_abi::error_no_exec, "module record"},
    {"relocation type the loader does not apply",
     [](bytes& b) { edit_first_relocation(b, [](Reloc& r) { set_type(r, unsupported_type); }); }, -8,
     "relocation type"},
    {"section outside the file",
     [](bytes& b) {
         const Ehdr eh = elf_header(b);
         Shdr sh = section_header(b, 1);
         // An offset equal to the file size is still a valid position, but no bytes remain after
         // it, so a section with any content fails the check.
         sh.sh_offset = b.size();
         std::memcpy(b.data() + eh.e_shoff + sizeof(Shdr), &sh, sizeof(sh));
     },
     -host_abi::error_no_exec, "outside the file"},
    {"allocated section of type NULL outside the file",
     [](bytes& b) { retype_section(b, ".text", SHT_NULL, 0x7FFFFFF0); }, -host_abi::error_no_exec, "outside the file"},
    {"module information of type NULL outside the file",
     [](bytes& b) { retype_section(b, ".modinfo", SHT_NULL, 0x7FFFFFF0); }, -host_abi::error_no_exec,
     "outside the file"},
    {"module information without file bytes", [](bytes& b) { retype_section(b, ".modinfo", SHT_NOBITS, 0x7FFFFFF0); },
     -host_abi::error_no_exec, "no module information"},
    {"zero-initialised section reaching the top of the address space",
     [](bytes& b) {
         const std::size_t i = section_named(b, ".bss");
         Shdr sh = section_header(b, i);
         // Wraps to 4096 below the top of the address space. The file check skips .bss for its
         // type, so the placement check must stop it: added to a total of 0x3000, this size would
         // wrap round to 0x2000.
         sh.sh_size = -std::size_t{0x1000};
         put_section_header(b, i, sh);
     },
     -host_abi::error_no_exec, "more than the low 2 GiB"},
    {"section headers beyond the file",
     [](bytes& b) {
         Ehdr eh = elf_header(b);
         // Leaves room for exactly one header, so header 0 can be read and header 1 is the one cut
         // off.
         eh.e_shoff = b.size() - sizeof(Shdr);
         std::memcpy(b.data(), &eh, sizeof(eh));
     },
     -host_abi::error_no_exec, "section headers cut off"},
    {"section name table index out of range",
     [](bytes& b) {
         Ehdr eh = elf_header(b);
         // 65520 is larger than the module's section count, and the loader must notice before it
         // uses the index to fetch the name table.
         eh.e_shstrndx = 0xFFF0;
         std::memcpy(b.data(), &eh, sizeof(eh));
     },
     -host_abi::error_no_exec, "no section name table"},
    {"relocation naming a symbol beyond the table",
     [](bytes& b) { edit_first_relocation(b, [](Reloc& r) { set_symbol(r, 0xFFFFF); }); }, -8,
     "relocation names no symbol"},
    {"relocation beyond its section",
     [](bytes& b) { edit_first_relocation(b, [](Reloc& r) { r.r_offset = 0xFFFFF0; }); }, -8,
     "relocation outside its section"},
};

TEST(ModuleLoader, RefusesFilesItMustNotRunWithTheReason) {
    for (const refusal_case& c : refusal_cases) {
        SCOPED_TRACE(c.what);
        host h;
        bytes file = dummy_file();
        c.plant(file);
        // Passes a copy without parameters, so the refusal can only come from the planted fault.
        const module_load m = load_module_bytes(h, file);
        EXPECT_EQ(m.status, c.status);
        EXPECT_THAT(m.error, ::testing::HasSubstr(c.error));
        EXPECT_EQ(m.module, nullptr);
        // Together with the empty lock record, this shows that the refusal came before the
        // module's initialisation could register anything.
        EXPECT_FALSE(h.link_kind_registered("dummy"));
        EXPECT_TRUE(h.lock_events().empty()) << "the module never ran";
    }
}

TEST(ModuleLoader, RefusesEveryTruncatedFile) {
    const bytes good = dummy_file();
    // Starts with the empty file. Since 61 is odd, the cuts at 0, 61, 122 and so on fall at
    // shifting positions within the structures, not just on their boundaries. The complete file is
    // excluded.
    for (std::size_t keep = 0; keep < good.size(); keep += 61) {
        host h;
        const module_load m = load_module_bytes(h, bytes(good.begin(), good.begin() + keep));
        // One status fits all cuts, because the section headers and section bounds are checked
        // before versions and symbols.
        EXPECT_EQ(m.status, -host_abi::error_no_exec) << keep;
    }
}

TEST(ModuleLoader, BadParameterValueFailsTheLoadBeforeInit) {
    // Covers text that is no number, an empty value, a missing value (a null pointer for the
    // setter) and a number too large for 32 bits.
    for (const char* option : {"numdummies=abc", "numdummies=", "numdummies", "numdummies=99999999999"}) {
        SCOPED_TRACE(option);
        host h;
        const module_load m = load_module_bytes(h, dummy_file(), {option});
        EXPECT_EQ(m.status, -host_abi::error_invalid);
        // Parameters are applied before the initialisation routine is called, so a bad one leaves
        // nothing registered.
        EXPECT_FALSE(h.link_kind_registered("dummy"));
    }
}

TEST(ModuleLoader, UnknownParameterIsIgnoredWithAMessage) {
    host h;
    // The first name is misspelt and must not stop the second from taking effect. The second also
    // shows that hexadecimal values are accepted: 0x2 gives the two devices expected below.
    module_load m = load_module_bytes(h, dummy_file(), {"numdummie=4", "numdummies=0x2"});
    ASSERT_EQ(m.status, 0) << m.error;
    EXPECT_EQ(h.devices().size(), 2u);
    EXPECT_EQ(h.log(), "dummy: unknown parameter 'numdummie' ignored\n");
    // The host is declared before the load result, so it outlives the module and is still there
    // when the exit routine runs.
    m.module->unload();
}

// The one module with exports: its table is published by name, each entry resolving to the module's own
// definition, with the checksum of this host's build of the module.
TEST(ModuleLoader, PublishesTheExportTable) {
    host h;
    module_load m = host_sim::load_module(h, NS8390_MODULE_FILE);
    ASSERT_EQ(m.status, 0) << m.error;
    const auto& exports = m.module->exports();
    ASSERT_EQ(exports.size(), 10u);
    for (std::size_t i = 0; i < exports.size(); ++i) {
        SCOPED_TRACE(exports[i].name);
        if (i > 0) {
            // Strict order also rules out duplicate names.
            EXPECT_LT(exports[i - 1].name, exports[i].name);
        }
        // The two addresses come by separate ways, one from the relocated offset in the export
        // table and one from the symbol table, so agreement checks the relocation too.
        EXPECT_EQ(exports[i].address, m.module->symbol(exports[i].name));
        EXPECT_NE(exports[i].checksum, 0u);
        EXPECT_EQ(m.module->exported(exports[i].name), exports[i].address);
    }
    EXPECT_NE(m.module->exported("ei_interrupt"), nullptr);
    EXPECT_EQ(m.module->exported("ei_receive"), nullptr) << "internal routines stay private";
    m.module->unload();
    // Checked after unloading, so faults recorded during the exit routine count as well.
    EXPECT_THAT(h.faults(), ::testing::IsEmpty());
}

// An export entry holds offsets from its own fields. Taking away the relocation of one field leaves the
// file's bytes there: the farthest negative offset, which must be refused, not followed.
TEST(ModuleLoader, RefusesExportOffsetsThatLeaveTheModule) {
    // The field numbers are byte offsets within the first export entry: 0 is the value offset and
    // 4 the name offset.
    const struct {
        std::size_t field;
        const char* error;
    } cases[] = {{0, "export value outside the module"}, {4, "export name outside __ksymtab_strings"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        bytes file = read_module_file(NS8390_MODULE_FILE);
        const Shdr table = section_header(file, section_named(file, "__ksymtab"));
        const Shdr relocations =
            section_header(file, section_named(file, reloc_section == SHT_RELA ? ".rela__ksymtab" : ".rel__ksymtab"));
        for (std::size_t at = relocations.sh_offset; at < relocations.sh_offset + relocations.sh_size;
             at += sizeof(Reloc)) {
            Reloc r;
            std::memcpy(&r, file.data() + at, sizeof(r));
            // Points the field's relocation at the entry's third field, which the loader does not
            // read. The relocation itself stays valid and in range, so the load gets as far as the
            // export checks.
            if (r.r_offset == c.field) {
                r.r_offset = 8;
                std::memcpy(file.data() + at, &r, sizeof(r));
            }
        }
        // 2 GiB below the field lies before the module's start, because the loader keeps the whole
        // module smaller than that.
        const std::int32_t farthest = std::numeric_limits<std::int32_t>::min();
        std::memcpy(file.data() + table.sh_offset + c.field, &farthest, sizeof(farthest));
        host h;
        const module_load m = load_module_bytes(h, file);
        EXPECT_EQ(m.status, -host_abi::error_no_exec);
        EXPECT_THAT(m.error, ::testing::HasSubstr(c.error));
    }
}

TEST(ModuleLoaderDeathTest, InitTextIsUnusableAfterInit) {
    // The threadsafe style runs the test binary anew for the child process, which does not depend
    // on the state of threads in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every path that does not fault leaves through _Exit(0), which a death test counts as a
    // failure. A refused load, an unsealed module and a call that returns normally therefore all
    // fail the test, and only a fault with the expected message passes.
    EXPECT_DEATH(
        {
            host h;
            module_load m = load_module_bytes(h, dummy_file(), {"numdummies=0"});
            if (m.status != 0 || !m.module->init_text_sealed())
                std::_Exit(0);
            reinterpret_cast<module_init_fn>(m.module->symbol("init_module"))();
            std::_Exit(0);
        },
        "memory fault at instruction");
}

}  // namespace
