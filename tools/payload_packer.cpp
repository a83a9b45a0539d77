// Packs the kernel proper into the payload the boot image carries, after checking that the unpacker can
// place it safely.
//
//   payload_packer KERNEL PAYLOAD SIZES_BIN SIZES_HEADER
//
// KERNEL        the kernel proper: an ELF64 little-endian executable linked at 16 MiB
// PAYLOAD       written: one bzip2 stream (level 9), then the decoded length as a u32 little-endian
// SIZES_BIN     written: the image's image_size_block, 24 bytes little-endian (kernel_total_size u64,
//               kernel_text_span u64, input_len u32, output_len u32)
// SIZES_HEADER  written: the same four values as #defines (PAYLOAD_KERNEL_TOTAL_SIZE,
//               PAYLOAD_KERNEL_TEXT_SPAN, PAYLOAD_INPUT_LEN, PAYLOAD_OUTPUT_LEN) for C++ and assembly
//
// The kernel is refused, with one line naming the problem, unless: it is an ELF64 little-endian executable
// with 56-byte program headers inside the file; it has an executable load segment; every load segment has a
// p_align that is 0 or a multiple of 2 MiB, a p_paddr at or above 16 MiB, its file bytes inside the file and
// no more of them than its memory size; the entry point lies inside the placed kernel; moving the segments in
// table order never overwrites the file bytes of a later segment; and no writable segment lies inside the
// text span (which the UEFI road makes read-only). The packed stream is decoded again with the image's own
// decoder and must give back the kernel byte for byte.
#include <bzlib.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arch/x86/boot/compressed/shared/boot_records.h"
#include "arch/x86/boot/compressed/shared/cpu.h"
#include "arch/x86/boot/compressed/shared/heap.h"
#include "arch/x86/boot/compressed/payload.h"
#include "arch/x86/boot/compressed/payload_stream.h"
#include "tools/support/files.h"
#include "tools/support/text_and_numbers.h"

// The decoder's heap may stop the boot; in this tool that is a failed verification.
void cpu_halt_forever() {
    std::fputs("payload_packer: the image's decoder stopped\n", stderr);
    std::exit(1);
}

namespace {

using bytes = std::vector<u8>;
using tools::hex;
using tools::round_up;

constexpr u32 PT_LOAD = 1;
constexpr u32 PF_X = 1;
constexpr u32 PF_W = 2;
constexpr u64 PAGE = 0x1000;
constexpr int PACK_LEVEL = 9;

struct load_segment {
    u32 flags;
    u64 offset, paddr, filesz, memsz, align;
};

[[noreturn]] void refuse(const std::string& kernel, const std::string& problem) {
    std::fprintf(stderr, "payload_packer: %s: %s\n", kernel.c_str(), problem.c_str());
    std::exit(1);
}

u64 read_le(const bytes& b, u64 at, int size) {
    u64 v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = v << 8 | b[at + static_cast<u64>(i)];
    return v;
}

bool overlaps(u64 a, u64 a_size, u64 b, u64 b_size) {
    return a_size != 0 && b_size != 0 && a < b + b_size && b < a + a_size;
}

// Checks the kernel and works out the sizes the image records; refuses (and exits) on the first problem.
image_size_block validate(const std::string& name, const bytes& elf) {
    if (elf.size() < 64 || std::memcmp(elf.data(),
                                       "\x7f"
                                       "ELF",
                                       4) != 0)
        refuse(name, "not an ELF file");
    if (elf[4] != 2)
        refuse(name, "not a 64-bit ELF file");
    if (elf[5] != 1)
        refuse(name, "not a little-endian ELF file");
    if (read_le(elf, 16, 2) != 2)
        refuse(name, "not an executable ELF file (e_type is not ET_EXEC)");
    if (elf.size() > 0xffffffffu)
        refuse(name, "larger than 4 GiB");
    u64 phoff = read_le(elf, 32, 8);
    u64 phnum = read_le(elf, 56, 2);
    if (read_le(elf, 54, 2) != 56)
        refuse(name, "program header entries are not 56 bytes");
    if (phoff > elf.size() || phnum * 56 > elf.size() - phoff)
        refuse(name, "program headers lie outside the file");

    std::vector<load_segment> loads;
    for (u64 i = 0; i < phnum; ++i) {
        u64 at = phoff + 56 * i;
        if (read_le(elf, at, 4) != PT_LOAD)
            continue;
        load_segment s{static_cast<u32>(read_le(elf, at + 4, 4)),
                       read_le(elf, at + 8, 8),
                       read_le(elf, at + 24, 8),
                       read_le(elf, at + 32, 8),
                       read_le(elf, at + 40, 8),
                       read_le(elf, at + 48, 8)};
        std::string which = "LOAD segment " + std::to_string(loads.size()) + " ";
        if (s.align % KERNEL_SEGMENT_ALIGN != 0)
            refuse(name, which + "has p_align " + hex(s.align) + ", not a multiple of 2 MiB");
        if (s.paddr < KERNEL_LINK_BASE)
            refuse(name, which + "has p_paddr " + hex(s.paddr) + ", below 16 MiB");
        if (s.offset > elf.size() || s.filesz > elf.size() - s.offset)
            refuse(name, which + "has file bytes outside the file");
        if (s.filesz > s.memsz)
            refuse(name, which + "has p_filesz above p_memsz");
        if (s.memsz > 0xffffffffu || s.paddr - KERNEL_LINK_BASE > 0xffffffffu)
            refuse(name, which + "lies more than 4 GiB above 16 MiB");
        loads.push_back(s);
    }

    u64 end = 0, text_end = 0;
    for (const auto& s : loads) {
        end = std::max(end, s.paddr + s.memsz - KERNEL_LINK_BASE);
        if (s.flags & PF_X)
            text_end = std::max(text_end, s.paddr + s.memsz - KERNEL_LINK_BASE);
    }
    if (text_end == 0)
        refuse(name, "no executable LOAD segment");
    image_size_block sizes{};
    sizes.kernel_total_size = round_up(end, PAGE);
    sizes.kernel_text_span = round_up(text_end, KERNEL_SEGMENT_ALIGN);
    sizes.output_len = static_cast<u32>(elf.size());

    u64 entry = read_le(elf, 24, 8);
    if (entry < KERNEL_LINK_BASE || entry - KERNEL_LINK_BASE >= end)
        refuse(name, "entry point " + hex(entry) + " lies outside the placed kernel");

    for (std::size_t i = 0; i < loads.size(); ++i) {
        u64 target = loads[i].paddr - KERNEL_LINK_BASE;
        for (std::size_t j = i + 1; j < loads.size(); ++j)
            if (overlaps(target, loads[i].filesz, loads[j].offset, loads[j].filesz))
                refuse(name, "placing LOAD segment " + std::to_string(i) +
                                 " overwrites the file bytes of LOAD segment " + std::to_string(j));
        if ((loads[i].flags & PF_W) && overlaps(target, loads[i].memsz, 0, sizes.kernel_text_span))
            refuse(name, "writable LOAD segment " + std::to_string(i) + " lies inside the text span (first " +
                             hex(sizes.kernel_text_span) + " bytes)");
    }
    return sizes;
}

bytes pack(const bytes& elf) {
    unsigned int size = static_cast<unsigned int>(elf.size() + elf.size() / 100 + 4096);
    bytes out(size);
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                      const_cast<char*>(reinterpret_cast<const char*>(elf.data())),
                                      static_cast<unsigned int>(elf.size()), PACK_LEVEL, 0, 0);
    if (rc != BZ_OK) {
        std::fprintf(stderr, "payload_packer: libbz2 failed (%d)\n", rc);
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string decoder_message;
void note_message(const char* message) { decoder_message = message; }

// Decodes the stream as the image will, into an area of the size the image reserves.
void verify(const bytes& stream, const bytes& elf, const image_size_block& sizes) {
    bytes area(kernel_output_area_size(sizes));
    bytes input = stream;
    boot_heap_setup();
    i64 n = decode_payload_stream(input.data(), static_cast<i64>(input.size()), area.data(), area.size(), note_message);
    if (n != static_cast<i64>(elf.size()) || std::memcmp(area.data(), elf.data(), elf.size()) != 0) {
        std::fprintf(stderr, "payload_packer: the packed kernel does not decode back to itself%s%s\n",
                     decoder_message.empty() ? "" : ": ", decoder_message.c_str());
        std::exit(1);
    }
}

void write_file(const std::string& path, const void* data, std::size_t size) {
    if (!tools::write_file(path, data, size)) {
        std::fprintf(stderr, "payload_packer: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs(
            "usage: payload_packer KERNEL PAYLOAD SIZES_BIN SIZES_HEADER\n"
            "  packs the kernel proper (ELF64 executable) as one bzip2 stream at level 9 followed by its\n"
            "  u32 little-endian length (PAYLOAD), and writes the image's image_size_block as 24 bytes\n"
            "  (SIZES_BIN: kernel_total_size u64, kernel_text_span u64, input_len u32, output_len u32) and\n"
            "  as #defines PAYLOAD_KERNEL_TOTAL_SIZE, PAYLOAD_KERNEL_TEXT_SPAN, PAYLOAD_INPUT_LEN,\n"
            "  PAYLOAD_OUTPUT_LEN (SIZES_HEADER)\n",
            stderr);
        return 2;
    }
    std::string name = argv[1];
    const auto file = tools::read_file(name);
    if (!file)
        refuse(name, "cannot be read");
    const bytes& elf = *file;

    image_size_block sizes = validate(name, elf);
    bytes payload = pack(elf);
    verify(payload, elf, sizes);
    if (payload.size() + PAYLOAD_TRAILER_SIZE > 0xffffffffu)
        refuse(name, "packs to more than 4 GiB");
    u32 length = sizes.output_len;
    for (int i = 0; i < 4; ++i)
        payload.push_back(static_cast<u8>(length >> (8 * i)));
    sizes.input_len = static_cast<u32>(payload.size());

    write_file(argv[2], payload.data(), payload.size());
    u8 block[sizeof(image_size_block)];
    std::memcpy(block, &sizes, sizeof block);  // the host is little-endian, like the image
    write_file(argv[3], block, sizeof block);
    char header[512];
    int n = std::snprintf(header, sizeof header,
                          "/* Sizes of the packed kernel proper, written by payload_packer. */\n"
                          "#define PAYLOAD_KERNEL_TOTAL_SIZE 0x%llx\n"
                          "#define PAYLOAD_KERNEL_TEXT_SPAN 0x%llx\n"
                          "#define PAYLOAD_INPUT_LEN 0x%x\n"
                          "#define PAYLOAD_OUTPUT_LEN 0x%x\n",
                          static_cast<unsigned long long>(sizes.kernel_total_size),
                          static_cast<unsigned long long>(sizes.kernel_text_span), sizes.input_len, sizes.output_len);
    write_file(argv[4], header, static_cast<std::size_t>(n));
    return 0;
}
