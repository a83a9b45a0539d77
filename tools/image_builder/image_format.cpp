/*
 * Builds the boot image in memory from the two linked parts. assemble_image checks the
 * protected-mode part and measures the real-mode part; the resulting rm_size is both the file
 * position and the image address of protected-mode offset 0, so the PE addresses are derived from
 * it. The headers, setup pieces, .compat record and protected-mode bytes then go into one
 * zero-filled buffer, and the CRC over them comes last. The header builders subtract offsets
 * without testing them and depend on those first checks.
 */
#include "tools/image_builder/image_format.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "arch/x86/boot/compressed/shared/boot_params.h"
#include "arch/x86/boot/compressed/image_info.h"
#include "arch/x86/boot/compressed/payload.h"
#include "tools/image_builder/image_error.h"
#include "tools/image_builder/pe_format.h"
#include "tools/support/text_and_numbers.h"

namespace image_builder {
namespace {

using tools::hex;
using tools::round_up;

uint32_t as_u32(uint64_t v, const char* what) {
    if (v > UINT32_MAX)
        throw image_error(std::string(what) + " " + hex(v) + " does not fit the 32-bit header field");
    return static_cast<uint32_t>(v);
}

// The caller builds the message before the call, even when the relation holds, so the expressions
// in it must be valid for bad input too.
void refuse_unless(bool holds, const std::string& relation) {
    if (!holds)
        throw image_error("layout refused: " + relation);
}

// Order matters: the first failing relation throws, and later ones rely on earlier ones to keep
// their subtractions from wrapping and their reads inside file_bytes.
void check_protected_mode_part(const protected_mode_part& pm) {
    const uint64_t size = pm.file_bytes.size();
    refuse_unless(
        pm.head64_start == HEAD64_OFFSET,
        "head64_start is at " + hex(pm.head64_start) + ", it must be at offset " + hex(HEAD64_OFFSET) + " of the part");
    // The boot header carries only efi_handover32, as handover_entry_offset; a loader finds the
    // 64-bit entry by adding the fixed distance.
    refuse_unless(pm.efi_handover64 == pm.efi_handover32 + HANDOVER64_DISTANCE,
                  "efi_handover64 (" + hex(pm.efi_handover64) + ") must lie " + hex(HANDOVER64_DISTANCE) +
                      " bytes after efi_handover32 (" + hex(pm.efi_handover32) + ")");
    refuse_unless(
        pm.data_offset % PE_SECTION_ALIGNMENT == 0,
        ".data starts at " + hex(pm.data_offset) + ", not on the " + hex(PE_SECTION_ALIGNMENT) + " section alignment");
    // The offset is compared with the size before the difference is used, as that would wrap. The
    // std::min in the message does the same job: it reports 0 when .data starts past the file
    // bytes.
    refuse_unless(pm.data_offset < size && (size - pm.data_offset) % PE_FILE_ALIGNMENT == 0 &&
                      size - pm.data_offset >= CRC_TRAILER_SIZE,
                  ".data's file bytes (" + hex(size - std::min(size, pm.data_offset)) +
                      ") must be a non-empty multiple of the " + hex(PE_FILE_ALIGNMENT) + " file alignment");
    // Both sizes go into 32-bit header fields (inplace_size, SizeOfImage); larger ones would wrap the sums.
    refuse_unless(pm.kernel_total_size <= UINT32_MAX,
                  "kernel_total_size " + hex(pm.kernel_total_size) + " does not fit the 32-bit inplace_size");
    refuse_unless(pm.memory_size <= UINT32_MAX,
                  "image_memory_size " + hex(pm.memory_size) + " does not fit the 32-bit SizeOfImage");
    refuse_unless(pm.memory_size % PE_SECTION_ALIGNMENT == 0 && pm.memory_size >= size,
                  "image_memory_size " + hex(pm.memory_size) + " must cover the file bytes and end on the " +
                      hex(PE_SECTION_ALIGNMENT) + " section alignment");
    // The length is compared with the room left before .data, not added to the offset, so a huge
    // length fails here instead of wrapping.
    refuse_unless(pm.payload_offset >= pm.head64_start && pm.payload_offset <= pm.data_offset &&
                      pm.payload_length <= pm.data_offset - pm.payload_offset,
                  "the payload must lie between the heads and .data");
    refuse_unless(
        pm.payload_length == pm.input_len,
        "the payload is " + hex(pm.payload_length) + " bytes but image_size_block's input_len is " + hex(pm.input_len));
    refuse_unless(pm.payload_length >= CRC_TRAILER_SIZE, "the payload has no size trailer");
    refuse_unless(pm.relocated_start == pm.payload_offset + pm.payload_length,
                  "relocated_start (" + hex(pm.relocated_start) + ") must directly follow the payload (end " +
                      hex(pm.payload_offset + pm.payload_length) + ")");
    for (auto [name, at] :
         {std::pair{"efi_image_entry", pm.efi_image_entry}, std::pair{"efi_image_entry32", pm.efi_image_entry32},
          std::pair{"efi_handover32", pm.efi_handover32}, std::pair{"efi_handover64", pm.efi_handover64}})
        refuse_unless(at >= pm.relocated_start && at < pm.data_offset,
                      std::string(name) + " must lie in the code, between the payload and .data");
    refuse_unless(pm.info_block_offset <= pm.data_offset &&
                      sizeof(image_info_record) <= pm.data_offset - pm.info_block_offset &&
                      std::memcmp(pm.file_bytes.data() + pm.info_block_offset, IMAGE_INFO_MAGIC, 4) == 0,
                  "image_info_block at " + hex(pm.info_block_offset) + " does not hold \"QvRz\"");
}

// Returns the real-mode part's size in the file, in whole PE sections. Setup bytes may lie in the
// code area, from SETUP_ENTRY_OFFSET up to COMPAT_OFFSET, or from SETUP_DATA_OFFSET on;
// assemble_image fills the areas between and before them itself.
uint32_t realmode_part_size(const realmode_setup& setup) {
    // Starting here rather than at 0 keeps the .compat area in the file even when the setup has no
    // pieces.
    uint64_t file_end = SETUP_DATA_OFFSET;
    for (const auto& [at, bytes] : setup.pieces) {
        const uint64_t end = uint64_t{at} + bytes.size();
        const bool in_code = at >= SETUP_ENTRY_OFFSET && end <= COMPAT_OFFSET;
        const bool in_data = at >= SETUP_DATA_OFFSET;
        refuse_unless(bytes.empty() || in_code || in_data, "real-mode bytes at " + hex(at) + ".." + hex(end) +
                                                               " overlap the header (below " + hex(SETUP_ENTRY_OFFSET) +
                                                               ") or the .compat records (" + hex(COMPAT_OFFSET) +
                                                               ".." + hex(SETUP_DATA_OFFSET - 1) + ")");
        file_end = std::max(file_end, end);
    }
    // Zero-initialised setup data counts against the segment but takes no room in the file, so
    // memory_end does not enter the size below.
    refuse_unless(std::max<uint64_t>(file_end, setup.memory_end) <= REALMODE_SEGMENT_SIZE,
                  "the real-mode setup ends at " + hex(std::max<uint64_t>(file_end, setup.memory_end)) +
                      ", beyond its 64 KiB segment");
    const uint64_t size = round_up(file_end, PE_SECTION_ALIGNMENT);
    // The first sector is not counted: a part of 0x4000 bytes has 32 sectors and stores 31 in the
    // one-byte setup_sector_count.
    refuse_unless(size / SECTOR_SIZE - 1 <= MAX_SETUP_SECTORS,
                  "the real-mode part needs " + hex(size / SECTOR_SIZE - 1) + " setup sectors, more than 0xff");
    if (setup.version_text)
        refuse_unless(*setup.version_text >= REALMODE_OFFSET_BIAS && *setup.version_text < size,
                      "the version text at " + hex(*setup.version_text) + " lies outside the setup");
    return static_cast<uint32_t>(size);
}

template <typename T>
void put(std::vector<uint8_t>& out, uint64_t at, const T& record) {
    std::memcpy(out.data() + at, &record, sizeof record);
}

// Protected-mode offsets are stored as linked, counted from _head, without the rm_size that the PE
// addresses include. Fields not set here stay zero.
boot_header make_boot_header(const protected_mode_part& pm, const realmode_setup& setup, uint32_t rm_size,
                             uint32_t inplace) {
    boot_header h{};
    h.setup_sector_count = static_cast<u8>(rm_size / SECTOR_SIZE - 1);
    h.root_readonly = 1;
    h.image_paragraphs = as_u32(pm.file_bytes.size() / 16, "image_paragraphs");
    h.video_mode_request = VIDEO_MODE_NORMAL;
    h.boot_signature = BOOT_SECTOR_SIGNATURE;
    // A short jump over the rest of the header to the setup's entry.
    h.setup_jump[0] = 0xeb;
    // A short jump's displacement counts from the byte after the two-byte instruction, here the
    // start of header_magic.
    h.setup_jump[1] = SETUP_ENTRY_OFFSET - (BOOT_HEADER_OFFSET + offsetof(boot_header, header_magic));
    h.header_magic = BOOT_HEADER_MAGIC;
    h.protocol_version = BOOT_PROTOCOL_VERSION;
    h.legacy_load_segment = 0x1000;
    h.version_text_offset = setup.version_text ? static_cast<u16>(*setup.version_text - REALMODE_OFFSET_BIAS) : 0;
    h.loader_flags = LOADER_FLAG_LOADED_HIGH;
    h.setup_move_limit = 0x8000;
    h.entry32_address = 0x100000;
    const uint32_t setup_end = std::max(setup.memory_end, SETUP_DATA_OFFSET);
    h.setup_heap_end = static_cast<u16>(setup_end + SETUP_STACK_SIZE - REALMODE_OFFSET_BIAS);
    h.initrd_limit = 0x7fffffff;
    h.image_alignment = IMAGE_ALIGNMENT;
    h.relocatable = 1;
    h.min_align_log2 = 21;
    h.image_flags = 0x006f;
    h.cmdline_max = 0x7ff;
    h.packed_payload_offset = as_u32(pm.payload_offset, "packed_payload_offset");
    h.packed_payload_length = as_u32(pm.payload_length, "packed_payload_length");
    h.preferred_load_addr = KERNEL_LINK_BASE;
    h.inplace_size = inplace;
    h.handover_entry_offset = as_u32(pm.efi_handover32, "handover_entry_offset");
    h.info_block_offset = as_u32(pm.info_block_offset, "info_block_offset");
    return h;
}

// Describes the file to UEFI firmware as four sections. With rm_size 0x4000 and data_offset
// 0x900000, .text covers 0x4000 up to 0x904000, where .data starts, both in the file and in the
// image.
pe_headers make_pe_headers(const protected_mode_part& pm, uint32_t rm_size) {
    const uint32_t text_size = as_u32(pm.data_offset, ".text size");
    const uint32_t data_file_size = as_u32(pm.file_bytes.size() - pm.data_offset, ".data size");
    const uint32_t data_memory_size = as_u32(pm.memory_size - pm.data_offset, ".data memory size");

    pe_headers p{};
    p.mz.e_magic = MZ_MAGIC;
    p.mz.pe_stub_magic = PE_STUB_MAGIC;
    p.mz.e_lfanew = PE_HEADER_OFFSET;
    p.signature = PE_SIGNATURE;
    p.coff.machine = PE_MACHINE_X86_64;
    p.coff.number_of_sections = PE_SECTION_COUNT;
    p.coff.number_of_symbols = 1;
    p.coff.size_of_optional_header = sizeof(pe32_plus_optional_header);
    p.coff.characteristics = PE_IMAGE_CHARACTERISTICS;

    auto& o = p.optional;
    o.magic = PE32_PLUS_MAGIC;
    o.major_linker_version = 2;
    o.minor_linker_version = 0x14;
    o.size_of_code = text_size;
    o.size_of_initialized_data = data_memory_size;
    o.address_of_entry_point = as_u32(rm_size + pm.efi_image_entry, "AddressOfEntryPoint");
    o.base_of_code = rm_size;
    o.section_alignment = PE_SECTION_ALIGNMENT;
    o.file_alignment = PE_FILE_ALIGNMENT;
    o.major_image_version = 3;
    // Added in 64 bits, so as_u32 sees an overflow. Once this passes, the 32-bit sum rm_size +
    // text_size below fits too, since .data starts inside the part's memory.
    o.size_of_image = as_u32(rm_size + pm.memory_size, "SizeOfImage");
    o.size_of_headers = PE_SIZE_OF_HEADERS;
    o.subsystem = PE_SUBSYSTEM_EFI_APPLICATION;
    o.dll_characteristics = PE_DLL_NX_COMPATIBLE;
    o.number_of_rva_and_sizes = PE_DATA_DIRECTORIES;

    // File offsets map one to one onto image addresses.
    struct view {
        const char* name;
        uint32_t start, file_size, memory_size, characteristics;
    };
    // Each section after the first starts where the one before ends. .compat runs on to the end of
    // the real-mode part and so takes in the setup's data; .text takes in the heads and the
    // payload. Only .data can need more memory than it has file bytes.
    const std::array<view, PE_SECTION_COUNT> views = {{
        {".setup", PE_SIZE_OF_HEADERS, COMPAT_OFFSET - PE_SIZE_OF_HEADERS, COMPAT_OFFSET - PE_SIZE_OF_HEADERS,
         SECTION_DISCARDABLE_DATA},
        {".compat", COMPAT_OFFSET, rm_size - COMPAT_OFFSET, rm_size - COMPAT_OFFSET, SECTION_DISCARDABLE_DATA},
        {".text", rm_size, text_size, text_size, SECTION_CODE},
        {".data", rm_size + text_size, data_file_size, data_memory_size, SECTION_WRITABLE_DATA},
    }};
    for (unsigned i = 0; i < PE_SECTION_COUNT; ++i) {
        pe_section_header& s = p.sections[i];
        std::strncpy(s.name, views[i].name, sizeof s.name);
        s.virtual_size = views[i].memory_size;
        s.virtual_address = views[i].start;
        s.size_of_raw_data = views[i].file_size;
        s.pointer_to_raw_data = views[i].start;
        s.characteristics = views[i].characteristics;
    }
    return p;
}

}  // namespace

// Works bit by bit, lowest bit first. The subtraction turns a low bit of 1 into the mask
// 0xffffffff and 0 into 0, so the polynomial is applied only when a set bit is shifted out.
uint32_t image_crc(const uint8_t* data, size_t length, uint32_t crc) {
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc;
}

// For a decoded area of 0x1234567, memory_size 0x900000 and 0x880000 file bytes, the
// zero-initialised size is 0x80000; the area is larger, rounds up to 0x1235000, and the result is
// 0x1b35000. memory_size must not be below the file size, or the subtraction wraps; assemble_image
// checks this before calling.
uint64_t choose_inplace_size(const protected_mode_part& pm) {
    image_size_block sizes{};
    sizes.output_len = pm.output_len;
    sizes.kernel_total_size = pm.kernel_total_size;
    const uint64_t decoded = kernel_output_area_size(sizes);
    const uint64_t zero_initialised = pm.memory_size - pm.file_bytes.size();
    return round_up(std::max(decoded, zero_initialised), PAGE_SIZE_4K) + pm.memory_size;
}

assembled_image assemble_image(const protected_mode_part& pm, const realmode_setup& setup) {
    check_protected_mode_part(pm);
    const uint32_t rm_size = realmode_part_size(setup);
    const uint32_t inplace = as_u32(choose_inplace_size(pm), "inplace_size");

    std::vector<uint8_t> image(rm_size + pm.file_bytes.size(), 0);
    put(image, 0, make_pe_headers(pm, rm_size));
    std::fill(image.begin() + sizeof(pe_headers), image.begin() + BOOT_HEADER_OFFSET, 0xff);
    put(image, BOOT_HEADER_OFFSET, make_boot_header(pm, setup, rm_size, inplace));
    // realmode_part_size has refused pieces that overlap the header or .compat areas and sized the
    // part to hold the rest.
    for (const auto& [at, bytes] : setup.pieces)
        std::copy(bytes.begin(), bytes.end(), image.begin() + at);
    put(image, COMPAT_OFFSET,
        compat_record{COMPAT_KIND_ENTRY_POINT, sizeof(compat_record), PE_MACHINE_I386,
                      as_u32(rm_size + pm.efi_image_entry32, "compat entry")});

    std::copy(pm.file_bytes.begin(), pm.file_bytes.end() - CRC_TRAILER_SIZE, image.begin() + rm_size);
    // Must follow all other writes to the buffer: a header field changed later would no longer
    // match the trailer.
    const uint32_t crc = image_crc(image.data(), image.size() - CRC_TRAILER_SIZE);
    // Stored lowest byte first, 0x11223344 as 44 33 22 11. With no final inversion, image_crc over
    // the whole file, trailer included, gives 0.
    for (unsigned i = 0; i < CRC_TRAILER_SIZE; ++i)
        image[image.size() - CRC_TRAILER_SIZE + i] = static_cast<uint8_t>(crc >> (8 * i));

    return {std::move(image), {rm_size, static_cast<uint32_t>(pm.file_bytes.size()), inplace, crc}};
}

}  // namespace image_builder
