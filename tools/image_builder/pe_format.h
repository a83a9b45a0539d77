// The MZ and PE32+ records at the start of the image file, as UEFI firmware and PE tools read them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arch/x86/boot/compressed/shared/image_constants.h"  // PE_SECTION_ALIGNMENT, PE_FILE_ALIGNMENT

namespace image_builder {

inline constexpr uint16_t MZ_MAGIC = 0x5a4d;
inline constexpr uint32_t PE_STUB_MAGIC = 0x818223cd;
inline constexpr uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr uint32_t PE_HEADER_OFFSET = 0x40;
inline constexpr uint16_t PE_MACHINE_X86_64 = 0x8664;
inline constexpr uint16_t PE_MACHINE_I386 = 0x014c;
// Executable image, line numbers stripped, debug information stripped.
inline constexpr uint16_t PE_IMAGE_CHARACTERISTICS = 0x0206;
inline constexpr uint16_t PE32_PLUS_MAGIC = 0x020b;
inline constexpr uint16_t PE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr uint16_t PE_DLL_NX_COMPATIBLE = 0x0100;
inline constexpr uint32_t PE_SIZE_OF_HEADERS = 0x1000;
inline constexpr uint32_t PE_DATA_DIRECTORIES = 6;

inline constexpr uint32_t SECTION_DISCARDABLE_DATA = 0x42000040;  // initialised data, discardable, readable
inline constexpr uint32_t SECTION_CODE = 0x60000020;              // code, executable, readable
inline constexpr uint32_t SECTION_WRITABLE_DATA = 0xc0000040;     // initialised data, readable, writable

struct [[gnu::packed]] mz_header {
    uint16_t e_magic;
    uint8_t unused_02[0x36];
    uint32_t pe_stub_magic;
    uint32_t e_lfanew;
};
static_assert(sizeof(mz_header) == 0x40);
static_assert(offsetof(mz_header, pe_stub_magic) == 0x38);
static_assert(offsetof(mz_header, e_lfanew) == 0x3c);

struct [[gnu::packed]] coff_header {
    uint16_t machine;
    uint16_t number_of_sections;
    uint32_t time_date_stamp;
    uint32_t pointer_to_symbol_table;
    uint32_t number_of_symbols;
    uint16_t size_of_optional_header;
    uint16_t characteristics;
};
static_assert(sizeof(coff_header) == 20);

struct [[gnu::packed]] pe32_plus_optional_header {
    uint16_t magic;
    uint8_t major_linker_version;
    uint8_t minor_linker_version;
    uint32_t size_of_code;
    uint32_t size_of_initialized_data;
    uint32_t size_of_uninitialized_data;
    uint32_t address_of_entry_point;
    uint32_t base_of_code;
    uint64_t image_base;
    uint32_t section_alignment;
    uint32_t file_alignment;
    uint16_t major_operating_system_version;
    uint16_t minor_operating_system_version;
    uint16_t major_image_version;
    uint16_t minor_image_version;
    uint16_t major_subsystem_version;
    uint16_t minor_subsystem_version;
    uint32_t win32_version_value;
    uint32_t size_of_image;
    uint32_t size_of_headers;
    uint32_t check_sum;
    uint16_t subsystem;
    uint16_t dll_characteristics;
    uint64_t size_of_stack_reserve;
    uint64_t size_of_stack_commit;
    uint64_t size_of_heap_reserve;
    uint64_t size_of_heap_commit;
    uint32_t loader_flags;
    uint32_t number_of_rva_and_sizes;
    uint64_t data_directories[PE_DATA_DIRECTORIES];  // address and size each; all zero
};
static_assert(sizeof(pe32_plus_optional_header) == 0xa0);
static_assert(offsetof(pe32_plus_optional_header, address_of_entry_point) == 16);
static_assert(offsetof(pe32_plus_optional_header, image_base) == 24);
static_assert(offsetof(pe32_plus_optional_header, size_of_image) == 56);
static_assert(offsetof(pe32_plus_optional_header, subsystem) == 68);
static_assert(offsetof(pe32_plus_optional_header, number_of_rva_and_sizes) == 108);

struct [[gnu::packed]] pe_section_header {
    char name[8];
    uint32_t virtual_size;
    uint32_t virtual_address;
    uint32_t size_of_raw_data;
    uint32_t pointer_to_raw_data;
    uint32_t pointer_to_relocations;
    uint32_t pointer_to_linenumbers;
    uint16_t number_of_relocations;
    uint16_t number_of_linenumbers;
    uint32_t characteristics;
};
static_assert(sizeof(pe_section_header) == 40);

inline constexpr unsigned PE_SECTION_COUNT = 4;

// The whole header block from the MZ magic to the end of the section table.
struct [[gnu::packed]] pe_headers {
    mz_header mz;
    uint32_t signature;
    coff_header coff;
    pe32_plus_optional_header optional;
    pe_section_header sections[PE_SECTION_COUNT];
};
static_assert(offsetof(pe_headers, signature) == 0x40);
static_assert(offsetof(pe_headers, coff) == 0x44);
static_assert(offsetof(pe_headers, optional) == 0x58);
static_assert(offsetof(pe_headers, sections) == 0xf8);
static_assert(sizeof(pe_headers) == 0x198);

// An entry of the .compat section: where a loader of another machine type finds its entry point. The
// list ends at a zero record_kind.
inline constexpr uint8_t COMPAT_KIND_ENTRY_POINT = 1;
struct [[gnu::packed]] compat_record {
    uint8_t record_kind;
    uint8_t record_size;
    uint16_t entry_machine;
    uint32_t entry_rva;
};
static_assert(sizeof(compat_record) == 8);

}  // namespace image_builder
