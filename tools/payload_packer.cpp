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
// no more of them than its memory size; the entry point lies inside the placed kernel; no two segments share
// memory; moving the segments in table order never overwrites the file bytes of a later segment; and no
// writable segment lies inside the text span (which the UEFI road makes read-only). The packed stream is
// decoded again with the image's own decoder and must give back the kernel byte for byte.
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
#include "tools/kernel_check.h"

// The decoder's heap may stop the boot; in this tool that is a failed verification.
void cpu_halt_forever() {
    std::fputs("payload_packer: the image's decoder stopped\n", stderr);
    std::exit(1);
}

namespace {

using bytes = std::vector<u8>;
constexpr int PACK_LEVEL = 9;

[[noreturn]] void refuse(const std::string& kernel, const std::string& problem) {
    std::fprintf(stderr, "payload_packer: %s: %s\n", kernel.c_str(), problem.c_str());
    std::exit(1);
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
    i64 n = decode_payload_stream({input.data(), input.size()}, {area.data(), area.size()}, note_message);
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

    const kernel_check check = check_kernel(elf);
    if (!check.problem.empty())
        refuse(name, check.problem);
    image_size_block sizes = check.sizes;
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
