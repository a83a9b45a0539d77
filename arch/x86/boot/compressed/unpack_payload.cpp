#include "arch/x86/boot/compressed/shared/console.h"
#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/payload.h"
#include "arch/x86/boot/compressed/payload_stream.h"
#include "arch/x86/boot/compressed/shared/string.h"

namespace {

// The ELF64 fields the placement reads (standard offsets; nothing else of the image is examined).
constexpr u64 ELF_HEADER_SIZE = 64;
constexpr u64 ELF_ENTRY = 24;
constexpr u64 ELF_PHOFF = 32;
constexpr u64 ELF_PHNUM = 56;
constexpr u64 PHDR_SIZE = 56;
constexpr u64 PHDR_TYPE = 0;
constexpr u64 PHDR_OFFSET = 8;
constexpr u64 PHDR_PADDR = 24;
constexpr u64 PHDR_FILESZ = 32;
constexpr u64 PHDR_ALIGN = 48;
constexpr u32 PT_LOAD = 1;

u64 read_le(const u8* p, int bytes) {
    u64 v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// True when [offset, offset + length) lies inside an area of area bytes.
bool inside(u64 offset, u64 length, u64 area) { return offset <= area && length <= area - offset; }

u64 placement_failed(payload_error_callback error, const char* message) {
    if (error != nullptr)
        error(message);
    return UNPACK_FAILED;
}

// Moves each load segment from its place in the decoded file to its place relative to the link base. Every
// read and write stays inside the output area: a header table or a segment reaching outside it fails the
// unpacking instead of touching memory nobody reserved. A failure is reported through error as a decoding
// failure is, so each road ends it as it ends those.
u64 place_kernel_segments(u8* output, u64 area, payload_error_callback error) {
    u8 header[ELF_HEADER_SIZE];
    if (area < ELF_HEADER_SIZE)
        return placement_failed(error, "Kernel is not a valid ELF file");
    boot::memcpy(header, output, ELF_HEADER_SIZE);
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        return placement_failed(error, "Kernel is not a valid ELF file");

    console_put_text("Parsing ELF... ");

    u64 phoff = read_le(header + ELF_PHOFF, 8);
    u64 phnum = read_le(header + ELF_PHNUM, 2);
    u64 table_size = PHDR_SIZE * phnum;
    if (!inside(phoff, table_size, area))
        return placement_failed(error, "Kernel is not a valid ELF file");
    auto* phdrs = static_cast<u8*>(boot_heap_alloc(static_cast<i32>(table_size)));
    if (phdrs == nullptr)
        return placement_failed(error, "Failed to allocate space for phdrs");
    boot::memcpy(phdrs, output + phoff, table_size);

    const char* failure = nullptr;
    for (u64 i = 0; i < phnum && failure == nullptr; ++i) {
        const u8* ph = phdrs + i * PHDR_SIZE;
        if (read_le(ph + PHDR_TYPE, 4) != PT_LOAD)
            continue;
        if ((read_le(ph + PHDR_ALIGN, 8) & (KERNEL_SEGMENT_ALIGN - 1)) != 0) {
            failure = "Alignment of LOAD segment isn't multiple of 2MB";
            continue;
        }
        u64 source = read_le(ph + PHDR_OFFSET, 8);
        u64 target = read_le(ph + PHDR_PADDR, 8) - KERNEL_LINK_BASE;
        u64 size = read_le(ph + PHDR_FILESZ, 8);
        if (!inside(source, size, area) || !inside(target, size, area)) {
            failure = "LOAD segment lies outside the kernel area";
            continue;
        }
        boot::memmove(output + target, output + source, size);
    }

    boot_heap_release(phdrs);
    if (failure != nullptr)
        return placement_failed(error, failure);
    return read_le(header + ELF_ENTRY, 8) - KERNEL_LINK_BASE;
}

}  // namespace

u64 unpack_kernel_payload(u8* output, u64, payload_error_callback error) {
    if (boot_heap_base == 0)
        boot_heap_setup();
    i64 input_length = static_cast<i64>(image_sizes.input_len) - static_cast<i64>(PAYLOAD_TRAILER_SIZE);
    if (output == nullptr) {
        if (error != nullptr)
            error("Could not allocate output buffer");
        return UNPACK_FAILED;
    }
    u64 area = kernel_output_area_size(image_sizes);
    if (decode_payload_stream(input_data, input_length, output, area, error) < 0)
        return UNPACK_FAILED;
    return place_kernel_segments(output, area, error);
}
